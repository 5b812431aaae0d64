// The function library of the expression engine and its table.
#include <algorithm>
#include "stan/nzQKStanUtil.h"
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "expr/nzQKStanExprPriv.h"

#if __has_include(<pcre2.h>)
// The 8-bit code unit width has to be defined before the header is included, so that the plain
// pcre2_* names used below refer to the UTF-8 variants.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
// Turns on the compiled-pattern members of TQKRegexCache and the body of FnRegexpLike; when it is
// not defined, REGEXP_LIKE raises on every call.
#define QK_HAVE_PCRE2 1
#endif

namespace qk {
namespace exprimpl {

// Compiled regular expression of one REGEXP_LIKE call: the constant pattern,
// or the last pattern seen when the pattern varies.
struct TQKRegexCache {
  // The text that code was compiled from; each call compares its own pattern with it to decide
  // whether to recompile.
  std::string pattern;
  // Set only after compiling and creating the match data both succeed; it is cleared before a
  // recompile, so a pattern that fails to compile leaves the cache to be rebuilt on the next call.
  bool valid = false;
#ifdef QK_HAVE_PCRE2
  // The three PCRE2 objects are owned by the cache and released only by its destructor or by a
  // recompile.
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  // Holds only the match limits, so it is created once and kept across recompiles, unlike code and
  // match.
  pcre2_match_context* mctx = nullptr;
  // Each object is freed only when it was created, so a cache whose compile failed can be
  // destroyed as well.
  ~TQKRegexCache() {
    if (match) pcre2_match_data_free(match);
    if (code) pcre2_code_free(code);
    if (mctx) pcre2_match_context_free(mctx);
  }
#endif
};

// Defaulted here, after TQKRegexCache is a complete type.
TQKExpressionNode::TQKExpressionNode() = default;
TQKExpressionNode::~TQKExpressionNode() = default;

namespace {

// Degrees in one radian (180 / pi); DEGREES multiplies by it and RADIANS divides by it.
constexpr double kDegPerRad = 57.29577951308232;

// Each argument slot has its own scratch string in n.argbuf, which grows on demand, so the views
// of two arguments of one call never share a buffer. The view may point into that slot or
// elsewhere, and it stays valid only until the same slot of the same node is converted again.
std::string_view Txt(TQKExpression& e, TNode& n, const TEV& v, int slot) {
  if (n.argbuf.size() <= size_t(slot)) n.argbuf.resize(size_t(slot) + 1);
  return QKExprToText(v, n.argbuf[size_t(slot)], e.Settings());
}
// Integer reading of any value, with whatever errors QKExprToInt64 raises.
int64_t I(const TEV& v) { return QKExprToInt64(v); }
// Positions and counts: values beyond the integer range saturate (they are
// out of every text anyway).
int64_t Pos(const TEV& v) {
  // Integers pass through exactly; only other kinds go through a double.
  if (v.k == TEK::Int) return v.i;
  double d = QKExprToDouble(v);
  // NaN has no position, so it raises instead of being cast.
  if (std::isnan(d)) throw EQKInvalidCast("Invalid floating point operation");
  // The literal rounds to 2^63 as a double, so every value at or above it saturates; below -2^63 +
  // 1 the result is INT64_MIN + 1.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775807.0) return INT64_MIN + 1;
  // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  return int64_t(d);
}
double D(const TEV& v) { return QKExprToDouble(v); }
// Dates are read with the expression's own format settings, so a text date follows its separators
// and formats.
double Dt(TQKExpression& e, const TEV& v) { return QKExprToDate(v, e.Settings()); }
TQKTimeStamp Ts(TQKExpression& e, const TEV& v) { return QKCalendarToTimeStamp(Dt(e, v)); }

// A finished string result in the node's buffer; "text or Null" results
// pass nullIfEmpty.
void OutBuf(TNode& n, TEV& out, bool wide, bool nullIfEmpty) {
  // With nullIfEmpty an empty result becomes Null; without it an empty text stays a text.
  if (nullIfEmpty && n.buf.empty()) out = TEV::Null();
  else out = TEV::Str(n.buf, wide);
}
void OutView(std::string_view s, TEV& out, bool wide, bool nullIfEmpty) {
  if (nullIfEmpty && s.empty()) out = TEV::Null();
  else out = TEV::Str(s, wide);
}

// Infinities and NaN raise instead of being returned, so POWER(0, -1) fails rather than yielding
// infinity.
double Checked(double r) {
  if (!std::isfinite(r)) throw EQKInvalidCast("Invalid floating point operation");
  return r;
}

// On overflow the sign of b tells the direction: INT64_MAX - 1 plus 5 gives INT64_MAX.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Byte offset of the 1-based character position p (clamped to the text).
size_t OffsetOfPos(std::string_view s, int64_t p) {
  // Positions of 1 or less all map to the first byte.
  if (p <= 1) return 0;
  // Clamping to s.size() characters is enough because no text has more characters than bytes; in
  // "héllo" position 3 is 2 characters in, which is byte 3 since é takes two bytes.
  return QKUtf8Offset(s, size_t(std::min<int64_t>(p - 1, int64_t(s.size()))));
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------
void FnUpper(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  // The result keeps the wide flag of the input text.
  QKExprUpper(Txt(e, n, a[0], 0), n.buf);
  OutBuf(n, out, a[0].wide, false);
}
void FnLower(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  QKExprLower(Txt(e, n, a[0], 0), n.buf);
  OutBuf(n, out, a[0].wide, false);
}

// SUBSTRING('abcdef', -2, 5): len 6, p becomes 5, end is min(7, 10) = 7, giving "ef".
// SUBSTRING('abc', 0, 2): end is 0 + 2 = 2 and start is raised to 1, giving "a", because the count
// runs from p even when p is below 1.
void FnSubstring(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0);
  int64_t len = int64_t(QKUtf8Length(s));
  int64_t p = Pos(a[1]);
  // A negative start counts from the end: -1 is the last character.
  if (p < 0) p = p + len + 1;
  int64_t end = len + 1;  // exclusive
  if (argc > 2) {
    int64_t cnt = Pos(a[2]);
    // A count of zero or less gives Null, not an empty text.
    if (cnt <= 0) { out = TEV::Null(); return; }
    // SatAdd keeps p + cnt from overflowing when Pos saturated a huge count.
    end = std::min(end, SatAdd(p, cnt));
  }
  int64_t start = std::max<int64_t>(p, 1);
  // An empty range gives Null, and an empty slice also becomes Null through nullIfEmpty.
  if (start >= end) { out = TEV::Null(); return; }
  size_t b1 = OffsetOfPos(s, start), b2 = OffsetOfPos(s, end);
  OutView(s.substr(b1, b2 - b1), out, a[0].wide, true);
}

// Trims the characters of `set` (whole UTF-8 characters) from either end.
std::string_view TrimSet(std::string_view s, std::string_view set, bool left, bool right) {
  // A character counts as in the set when its bytes occur anywhere in set, so a multi-byte
  // character is tested as one piece.
  auto inSet = [&](std::string_view ch) { return set.find(ch) != std::string_view::npos; };
  if (left) {
    while (!s.empty()) {
      size_t p = 0;
      // QKUtf8Decode moves p past one character, so p becomes that character's byte length.
      QKUtf8Decode(s, p);
      if (!inSet(s.substr(0, p))) break;
      s.remove_prefix(p);
    }
  }
  if (right) {
    while (!s.empty()) {
      // Steps back over at most three continuation bytes to find where the last character starts.
      size_t st = s.size() - 1;
      while (st > 0 && s.size() - st < 4 && (uint8_t(s[st]) & 0xC0) == 0x80) --st;
      size_t p = st;
      QKUtf8Decode(s, p);
      // When decoding from st does not end exactly at the end of the text, only the last byte is
      // tested and removed.
      if (p != s.size()) st = s.size() - 1;  // not one whole character: take the last byte
      if (!inSet(s.substr(st))) break;
      s.remove_suffix(s.size() - st);
    }
  }
  return s;
}
template <bool L, bool R>
void FnTrim(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0);
  // Without a second argument, only blanks are trimmed.
  std::string_view set = argc > 1 ? Txt(e, n, a[1], 1) : std::string_view(" ");
  OutView(TrimSet(s, set, L, R), out, a[0].wide, true);
}

template <bool Left>
void FnPad(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  // LPAD('ab', 5, 'xy'): len 2, need 3, pad has 2 characters, so reps 1 and rem 1, and the result
  // is "xy" + "x" + "ab" = "xyxab".
  std::string_view s = Txt(e, n, a[0], 0);
  int64_t target = Pos(a[1]);
  std::string_view pad = argc > 2 ? Txt(e, n, a[2], 2) : std::string_view(" ");
  // A target of zero or less gives Null.
  if (target <= 0) { out = TEV::Null(); return; }
  int64_t len = int64_t(QKUtf8Length(s));
  // A text already at the target length or longer comes back whole; it is never shortened.
  if (len >= target) { OutView(s, out, a[0].wide, true); return; }
  int64_t need = target - len;
  // An oversized count goes to QKExprCheckLength before reps * pad.size() is formed.
  if (uint64_t(need) > QK_EXPR_MAX_STRING) QKExprCheckLength(uint64_t(need));
  int64_t padChars = int64_t(QKUtf8Length(pad));
  int64_t reps = need / padChars, rem = need % padChars;
  size_t remBytes = QKUtf8Offset(pad, size_t(rem));
  // The full byte size is checked before anything is appended.
  QKExprCheckLength(s.size() + uint64_t(reps) * pad.size() + remBytes);
  n.buf.clear();
  if (!Left) n.buf.append(s);
  for (int64_t k = 0; k < reps; ++k) n.buf.append(pad);
  n.buf.append(pad.substr(0, remBytes));
  if (Left) n.buf.append(s);
  OutBuf(n, out, a[0].wide, true);
}

void FnConcat(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  // CONCAT handles its own Nulls: one Null argument returns the other argument as it is, including
  // its kind.
  bool n0 = a[0].CountsAsNull(), n1 = a[1].CountsAsNull();
  if (n0 && n1) { out = TEV::Null(); return; }
  if (n1) { out = a[0]; return; }
  if (n0) { out = a[1]; return; }
  std::string_view x = Txt(e, n, a[0], 0), y = Txt(e, n, a[1], 1);
  // The sum is formed in 64 bits and checked before building.
  QKExprCheckLength(uint64_t(x.size()) + y.size());
  n.buf.assign(x);
  n.buf.append(y);
  OutBuf(n, out, a[0].wide, false);
}

// Only ASCII letters change, and only the first letter of the whole text is raised; every later
// letter is lowered, so "hELLO wORLD" becomes "Hello world".
void FnInitCap(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0);
  n.buf.assign(s);
  bool first = true;
  for (char& c : n.buf) {
    bool up = c >= 'A' && c <= 'Z', lo = c >= 'a' && c <= 'z';
    if (!up && !lo) continue;
    if (first) { if (lo) c = char(c - 32); first = false; }
    else if (up) c = char(c + 32);
  }
  OutBuf(n, out, a[0].wide, false);
}

// A Null source gives Null, a Null search text returns the source unchanged, and a missing or Null
// replacement deletes each match.
void FnReplace(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  if (a[0].CountsAsNull()) { out = TEV::Null(); return; }
  if (a[1].CountsAsNull()) { out = a[0]; return; }
  std::string_view s = Txt(e, n, a[0], 0), from = Txt(e, n, a[1], 1);
  std::string_view to = (argc > 2 && !a[2].CountsAsNull()) ? Txt(e, n, a[2], 2) : std::string_view();
  n.buf.clear();
  size_t p = 0;
  for (;;) {
    size_t q = s.find(from, p);
    if (q == std::string_view::npos) break;
    n.buf.append(s.substr(p, q - p));
    n.buf.append(to);
    // Checked after each replacement, so growth stops once the limit is passed.
    QKExprCheckLength(n.buf.size());
    // The search resumes after the match and never rescans replaced text: REPLACE('aaa', 'aa',
    // 'b') gives "ba".
    p = q + from.size();
  }
  n.buf.append(s.substr(p));
  OutBuf(n, out, a[0].wide, true);
}

// TRANSLATE('abc', 'ab', 'x'): 'a' is index 0 and becomes 'x', 'b' is index 1 with no character at
// that index in `to` and is dropped, 'c' is not in `from` and is kept, giving "xc".
void FnTranslate(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0), from = Txt(e, n, a[1], 1), to = Txt(e, n, a[2], 2);
  n.buf.clear();
  for (size_t i = 0; i < s.size();) {
    uint32_t c = QKUtf8Decode(s, i);
    // Index of c in `from`, then the character at that index in `to`.
    size_t idx = 0, j = 0;
    bool found = false;
    while (j < from.size()) {
      if (QKUtf8Decode(from, j) == c) { found = true; break; }
      ++idx;
    }
    // Characters missing from `from` are copied unchanged.
    if (!found) { QKUtf8Append(n.buf, c); continue; }
    size_t k = 0, t = 0;
    while (k < to.size() && t < idx) { QKUtf8Decode(to, k); ++t; }
    // When `to` is shorter than the index, nothing is appended and the character is removed.
    if (k < to.size()) QKUtf8Append(n.buf, QKUtf8Decode(to, k));
  }
  OutBuf(n, out, a[0].wide, true);
}

void FnChr(TQKExpression&, TNode& n, const TEV* a, int, TEV& out) {
  // Negative codes, codes above U+10FFFF and the surrogate range D800 to DFFF raise instead of
  // being encoded.
  int64_t c = I(a[0]);
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    throw EQKInvalidCast("Character code " + std::to_string(c) + " is out of range");
  n.buf.clear();
  QKUtf8Append(n.buf, uint32_t(c));
  OutBuf(n, out, false, false);
}
void FnAscii(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0);
  size_t p = 0;
  uint32_t c = QKUtf8Decode(s, p);
  out = TEV::Int(c >= 0x110000 ? c - 0x110000 : c);
}
// Counts characters, not bytes.
void FnLength(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  out = TEV::Int(int64_t(QKUtf8Length(Txt(e, n, a[0], 0))));
}
// Narrow texts report their byte count. Wide texts report UTF-16 bytes, with characters at or
// above U+10000 taking two units: "a€" plus one such character is 1 + 1 + 2 = 4 units, so 8.
void FnOctetLength(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0);
  if (!a[0].wide) { out = TEV::Int(int64_t(s.size())); return; }
  int64_t units = 0;
  for (size_t i = 0; i < s.size();) units += (QKUtf8Decode(s, i) >= 0x10000) ? 2 : 1;
  out = TEV::Int(units * 2);
}

// Position (1-based characters, 0 when absent) of the nth occurrence of sub
// in s, searching forwards from `start`, or backwards when start < 0.
int64_t Instr(std::string_view s, std::string_view sub, int64_t start, int64_t nth) {
  int64_t len = int64_t(QKUtf8Length(s));
  // A start of 0 or an occurrence number of 0 or less finds nothing.
  if (start == 0 || nth <= 0) return 0;
  auto charPos = [&](size_t off) { return int64_t(QKUtf8Length(s.substr(0, off))) + 1; };
  if (start > 0) {
    // A start beyond the last character finds nothing.
    if (start > len) return 0;
    size_t p = OffsetOfPos(s, start);
    for (;;) {
      size_t q = s.find(sub, p);
      if (q == std::string_view::npos) return 0;
      if (--nth == 0) return charPos(q);
      // The next search starts one character after the match start, so overlapping matches count:
      // INSTR('aaa', 'aa', 1, 2) is 2.
      p = q + 1;
      while (p < s.size() && (uint8_t(s[p]) & 0xC0) == 0x80) ++p;
    }
  }
  // With start -1, from is len, the last character; -2 is the one before.
  int64_t from = len + start + 1;  // last position where a match may start
  if (from < 1) return 0;
  size_t p = OffsetOfPos(s, from);
  for (;;) {
    // rfind returns a match starting at or before byte p, so a match may run past the position
    // start names.
    size_t q = s.rfind(sub, p);
    if (q == std::string_view::npos) return 0;
    if (--nth == 0) return charPos(q);
    // A match at byte 0 was the last possible one; this also keeps q - 1 from wrapping.
    if (q == 0) return 0;
    p = q - 1;
  }
}
void FnInstr(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0), sub = Txt(e, n, a[1], 1);
  int64_t start = argc > 2 ? Pos(a[2]) : 1;
  int64_t nth = argc > 3 ? Pos(a[3]) : 1;
  // An occurrence number of zero or less gives Null here, while Instr itself would return 0.
  if (nth <= 0) { out = TEV::Null(); return; }
  out = TEV::Int(Instr(s, sub, start, nth));
}
void FnPosition(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  // POSITION takes the search text first and the text second, the reverse of INSTR.
  out = TEV::Int(Instr(Txt(e, n, a[1], 1), Txt(e, n, a[0], 0), 1, 1));
}
void FnLocate(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  // Starts below 1 are raised to 1, so LOCATE never searches backwards.
  int64_t start = argc > 2 ? std::max<int64_t>(Pos(a[2]), 1) : 1;
  out = TEV::Int(Instr(Txt(e, n, a[1], 1), Txt(e, n, a[0], 0), start, 1));
}
void FnLeft(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0);
  int64_t k = Pos(a[1]);
  // Empty text, not Null, for k of zero or less; SatAdd keeps k + 1 from overflowing, and
  // OffsetOfPos clamps to the whole text.
  out = TEV::Str(k <= 0 ? std::string_view() : s.substr(0, OffsetOfPos(s, SatAdd(k, 1))));
}
void FnRight(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0);
  int64_t k = Pos(a[1]), len = int64_t(QKUtf8Length(s));
  if (k <= 0) { out = TEV::Str({}); return; }
  if (k >= len) { out = TEV::Str(s); return; }
  // RIGHT('abcde', 2): len 5, the slice starts at position 4, giving "de".
  out = TEV::Str(s.substr(OffsetOfPos(s, len - k + 1)));
}
void FnInsert(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  // Any Null among the first three arguments gives Null; a Null insertion text counts as empty.
  for (int k = 0; k < 3; ++k)
    if (a[k].CountsAsNull()) { out = TEV::Null(); return; }
  std::string_view s = Txt(e, n, a[0], 0);
  std::string_view t = a[3].CountsAsNull() ? std::string_view() : Txt(e, n, a[3], 3);
  int64_t len = int64_t(QKUtf8Length(s));
  // The position is clamped to 1 through len + 1 and the count so that p + cnt never passes len +
  // 1. INSERT('abcdef', 2, 3, 'X') cuts bytes 1 to 4 and gives "aXef".
  int64_t p = std::clamp<int64_t>(Pos(a[1]), 1, len + 1);
  int64_t cnt = std::clamp<int64_t>(Pos(a[2]), 0, len - p + 1);
  size_t b1 = OffsetOfPos(s, p), b2 = OffsetOfPos(s, p + cnt);
  // Checks the whole source plus the insertion, an upper bound on the result.
  QKExprCheckLength(uint64_t(s.size()) + t.size());
  n.buf.assign(s.substr(0, b1));
  n.buf.append(t);
  n.buf.append(s.substr(b2));
  OutBuf(n, out, false, false);
}
void FnRepeat(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  if (a[0].CountsAsNull()) { out = TEV::Null(); return; }
  // A Null count returns the text unchanged.
  if (a[1].CountsAsNull()) { out = a[0]; return; }
  std::string_view s = Txt(e, n, a[0], 0);
  int64_t k = Pos(a[1]);
  n.buf.clear();
  if (k > 0) {
    // The product is formed only when k itself is within the limit, so it cannot overflow; a count
    // above the limit is refused even for an empty text.
    if (uint64_t(k) > QK_EXPR_MAX_STRING || uint64_t(k) * s.size() > QK_EXPR_MAX_STRING)
      QKExprCheckLength(uint64_t(k) > QK_EXPR_MAX_STRING ? uint64_t(k) : uint64_t(k) * s.size());
    for (int64_t i = 0; i < k; ++i) n.buf.append(s);
  }
  OutBuf(n, out, false, false);
}
void FnSpace(TQKExpression&, TNode& n, const TEV* a, int, TEV& out) {
  // A count of zero or less gives an empty text.
  int64_t k = Pos(a[0]);
  n.buf.clear();
  if (k > 0) {
    QKExprCheckLength(uint64_t(k));
    n.buf.assign(size_t(k), ' ');
  }
  OutBuf(n, out, false, false);
}

// Four-character Soundex code; empty when the text has no letter.
std::string Soundex(std::string_view s) {
  // One code digit per letter A to Z; a '0' entry is never written to the result.
  static const char codes[27] = "01230120022455012623010202";
  std::string r;
  char last = 0;
  for (char c : s) {
    // Only ASCII letters are coded; every other character is skipped.
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c < 'A' || c > 'Z') continue;
    char code = codes[c - 'A'];
    // The first letter is kept as a letter and seeds `last`, so a following letter with the same
    // code adds nothing.
    if (r.empty()) {
      r += c;
      last = code;
      continue;
    }
    // A code equal to the one before is not repeated, and '0' codes are never written.
    if (code != '0' && code != last) {
      r += code;
      if (r.size() == 4) break;
    }
    // H and W leave `last` unchanged, so equal codes on both sides of them collapse into one;
    // other letters, including '0'-coded ones, reset it.
    if (c != 'H' && c != 'W') last = code;
  }
  // Short codes are filled with '0' up to four characters; a text with no letter stays empty.
  if (!r.empty())
    while (r.size() < 4) r += '0';
  return r;
}
void FnSoundex(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  // Only blanks are stripped before coding; an empty code becomes Null through nullIfEmpty.
  std::string_view s = Txt(e, n, a[0], 0);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  n.buf = Soundex(s);
  OutBuf(n, out, false, true);
}
int64_t SoundexValue(const std::string& c) {
  // A code shorter than four characters, from a text without letters, counts as 0.
  if (c.size() < 4) return 0;
  int64_t v = int64_t(c[0] - 'A') * 26 + (c[1] - '0');
  v = v * 7 + (c[2] - '0');
  v = v * 7 + (c[3] - '0');
  return v * 9 + 4;
}
void FnDifference(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  // Subtracts the two codes folded into integers, so the sign follows the order of the arguments.
  out = TEV::Int(SoundexValue(Soundex(Txt(e, n, a[0], 0))) - SoundexValue(Soundex(Txt(e, n, a[1], 1))));
}

void FnRegexpLike(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view s = Txt(e, n, a[0], 0), pat = Txt(e, n, a[1], 1);
#ifdef QK_HAVE_PCRE2
  // The cache belongs to the node, so each REGEXP_LIKE call in the expression compiles its own
  // pattern.
  if (!n.regex) n.regex = std::make_unique<TQKRegexCache>();
  TQKRegexCache& rc = *n.regex;
  // A constant pattern is compiled once; a varying one is recompiled only when it differs from the
  // previous call.
  if (!rc.valid || rc.pattern != pat) {
    // The old code and match data are freed and valid is cleared before compiling, so a compile
    // error leaves nothing stale behind.
    if (rc.match) { pcre2_match_data_free(rc.match); rc.match = nullptr; }
    if (rc.code) { pcre2_code_free(rc.code); rc.code = nullptr; }
    rc.valid = false;
    rc.pattern.assign(pat);
    int err = 0;
    PCRE2_SIZE off = 0;
    // Perl syntax, case-sensitive, greedy; "." matches line breaks and "$"
    // anchors only at the very end of the text.
    rc.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(),
                            PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err,
                            &off, nullptr);
    // The error carries the offset in the pattern where compilation stopped.
    if (!rc.code) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw EQKConvertError("Invalid regular expression at offset " + std::to_string(off) + ": " +
                            reinterpret_cast<const char*>(msg));
    }
    // Match data sized from the pattern's capture groups, reused for every match with this code.
    rc.match = pcre2_match_data_create_from_pattern(rc.code, nullptr);
    // The limits cap backtracking steps, recursion depth and heap use; a match that hits one fails
    // with an error instead of running on.
    if (!rc.mctx) {
      rc.mctx = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(rc.mctx, 1000000);
      pcre2_set_depth_limit(rc.mctx, 10000);
      pcre2_set_heap_limit(rc.mctx, 20000);  // KiB
    }
    rc.valid = true;
  }
  // Start offset 0 and no options: the search is unanchored, so REGEXP_LIKE('abc', 'b') is true.
  int r = pcre2_match(rc.code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, rc.match, rc.mctx);
  if (r >= 0) { out = TEV::Bool(true); return; }
  // Any result other than a match or no match, such as a limit being hit, raises below rather than
  // counting as false.
  if (r == PCRE2_ERROR_NOMATCH) { out = TEV::Bool(false); return; }
  PCRE2_UCHAR msg[256];
  pcre2_get_error_message(r, msg, sizeof msg);
  throw EQKError(std::string("Regular expression match failed: ") + reinterpret_cast<const char*>(msg));
#else
  (void)s;
  (void)pat;
  (void)out;
  // The same error on every call, after the arguments have been converted.
  throw EQKError("Regular expressions are not available in this build");
#endif
}

// ---------------------------------------------------------------------------
// Math
// ---------------------------------------------------------------------------
void FnAbs(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  // INT64_MIN is kept off the integer path because negating it overflows; it goes through the
  // double path and returns 9.223372036854775808e18.
  if (a[0].k == TEK::Int && a[0].i != INT64_MIN) { out = TEV::Int(a[0].i < 0 ? -a[0].i : a[0].i); return; }
  out = TEV::Dbl(std::fabs(D(a[0])));
}
// An integral double as an integer when it fits, else as a double.
void IntegralOut(double r, TEV& out) {
  Checked(r);
  // The bounds are -2^63 and 2^63, both exact as doubles; 1e19 stays a double.
  if (r >= -9223372036854775808.0 && r < 9223372036854775808.0) out = TEV::Int(int64_t(r));
  else out = TEV::Dbl(r);
}
void FnCeil(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  // Integers are already whole and are returned unchanged.
  if (a[0].k == TEK::Int) { out = a[0]; return; }
  IntegralOut(std::ceil(D(a[0])), out);
}
void FnFloor(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  if (a[0].k == TEK::Int) { out = a[0]; return; }
  IntegralOut(std::floor(D(a[0])), out);
}

// Rounds (halves to even) or truncates x to `digits` decimals, working on the
// shortest decimal form of x so that 2.675 is treated as written.
double RoundDecimal(double x, int64_t digits, bool truncate) {
  // Zero, NaN and infinities come back unchanged.
  if (!std::isfinite(x) || x == 0) return x;
  digits = std::clamp<int64_t>(digits, -400, 400);
  bool neg = x < 0;
  char buf[64];
  // The shortest scientific form of |x|: 2.675 gives "2.675e+00", not the binary expansion
  // slightly below it.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view t(buf, size_t(r.ptr - buf));
  size_t ePos = t.find('e');
  int exp10 = 0;
  // The '+' of the exponent is skipped because from_chars does not accept a leading plus.
  std::from_chars(t.data() + ePos + 1 + (t[ePos + 1] == '+' ? 1 : 0), t.data() + t.size(), exp10);
  std::string dig;
  for (char c : t.substr(0, ePos))
    if (c != '.') dig += c;
  // value = 0.dig * 10^(exp10 + 1)
  int64_t keep = exp10 + 1 + digits;
  // Already no more digits than asked for, so x is exact as it is.
  if (keep >= int64_t(dig.size())) return x;
  bool up = false;
  std::string kept;
  // Rounding at a place above the leading digit leaves nothing, and the result is 0.
  if (keep < 0) {
    kept.clear();
  } else {
    kept = dig.substr(0, size_t(keep));
    std::string_view rest = std::string_view(dig).substr(size_t(keep));
    if (!truncate) {
      // Half to even: for 2.675 kept is "267" and rest "5" with nothing after it; 7 is odd, so it
      // rounds up to "268". 2.665 stays at 2.66.
      if (rest[0] > '5') up = true;
      else if (rest[0] == '5') {
        bool more = rest.find_first_not_of('0', 1) != std::string_view::npos;
        int lastDigit = kept.empty() ? 0 : kept.back() - '0';
        up = more || (lastDigit % 2 == 1);
      }
    }
  }
  if (up) {
    int i = int(kept.size()) - 1;
    while (i >= 0 && kept[size_t(i)] == '9') kept[size_t(i--)] = '0';
    if (i >= 0) ++kept[size_t(i)];
    else kept.insert(kept.begin(), '1'), ++exp10, ++keep;
  }
  // An all-zero result is returned as plain 0.0, so the sign of a negative x is dropped.
  if (kept.empty() || kept.find_first_not_of('0') == std::string::npos) return 0.0;
  // "268" with exp10 0 and keep 3 becomes "268e-2", read back as 2.68.
  std::string text = kept + "e" + std::to_string(exp10 + 1 - keep);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return neg ? -v : v;
}
template <bool Trunc>
void FnRound(TQKExpression&, TNode&, const TEV* a, int argc, TEV& out) {
  int64_t digits = argc > 1 ? I(a[1]) : 0;
  // Integers with non-negative digits are only turned into doubles. Negative digits round through
  // the decimal path: ROUND(1250, -2) keeps "12", the rest "5" is an exact half, 2 is even, so
  // 1200.
  if (a[0].k == TEK::Int && digits >= 0) { out = TEV::Dbl(double(a[0].i)); return; }
  out = TEV::Dbl(RoundDecimal(D(a[0]), digits, Trunc));
}
void FnSign(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  double d = D(a[0]);
  // Read as a double, so NaN gives 0.
  out = TEV::Int(d > 0 ? 1 : (d < 0 ? -1 : 0));
}
void FnMod(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  int64_t x = I(a[0]), y = I(a[1]);
  // A zero divisor returns the dividend instead of raising.
  if (y == 0) { out = TEV::Int(x); return; }
  if (y == -1) { out = TEV::Int(0); return; }  // also for the smallest integer
  // C++ % truncates toward zero, so MOD(-7, 3) is -1.
  out = TEV::Int(x % y);
}
void FnPower(TQKExpression&, TNode&, const TEV* a, int, TEV& out) { out = TEV::Dbl(Checked(std::pow(D(a[0]), D(a[1])))); }
template <double (*F)(double)>
void FnMath1(TQKExpression&, TNode&, const TEV* a, int, TEV& out) { out = TEV::Dbl(Checked(F(D(a[0])))); }
// The std:: math functions are overloaded, so each one is wrapped in a plain function whose
// address can be the template argument of FnMath1.
double Exp(double x) { return std::exp(x); }
double Ln(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Sqrt(double x) { return std::sqrt(x); }
double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Tan(double x) { return std::tan(x); }
double Sinh(double x) { return std::sinh(x); }
double Cosh(double x) { return std::cosh(x); }
double Tanh(double x) { return std::tanh(x); }
double Atan(double x) { return std::atan(x); }
double Degrees(double x) { return x * kDegPerRad; }
double Radians(double x) { return x / kDegPerRad; }
void FnLog(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  double base = D(a[0]), x = D(a[1]);
  // LOG(base, x) is ln x / ln base; base 1 gives ln base = 0 and raises, and a non-finite quotient
  // raises through Checked.
  double lb = std::log(base);
  if (lb == 0) throw EQKInvalidCast("Division by zero");
  out = TEV::Dbl(Checked(std::log(x) / lb));
}
template <bool Cos>
void FnArc(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  double x = D(a[0]);
  // The negated test also sends NaN to Null along with values outside -1 to 1.
  if (!(x >= -1 && x <= 1)) { out = TEV::Null(); return; }
  out = TEV::Dbl(Cos ? std::acos(x) : std::asin(x));
}
void FnAtan2(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  double x = D(a[0]), y = D(a[1]);
  // The first argument is x and the second y, the reverse of std::atan2; x = 0 gives Null even
  // when y is not 0.
  if (x == 0) { out = TEV::Null(); return; }
  out = TEV::Dbl(Checked(std::atan2(y, x)));
}
void FnCot(TQKExpression&, TNode&, const TEV* a, int, TEV& out) {
  double t = std::tan(D(a[0]));
  // A tangent of exactly zero gives Null instead of an infinite cotangent.
  if (t == 0) { out = TEV::Null(); return; }
  out = TEV::Dbl(Checked(1 / t));
}
void FnPi(TQKExpression&, TNode&, const TEV*, int, TEV& out) { out = TEV::Dbl(3.14159265358979323846); }

// Serialises every use of the one generator shared by all expressions, since std::mt19937_64 has
// no locking of its own.
std::mutex gRandLock;
std::mt19937_64& RandGen() {
  // Seeded once from std::random_device on first use; the function-local static is initialised
  // once even with concurrent callers.
  static std::mt19937_64 gen(std::random_device{}());
  return gen;
}
void FnRand(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  std::lock_guard<std::mutex> g(gRandLock);
  std::mt19937_64& gen = RandGen();
  // No arguments: a double in [0, 1).
  if (argc == 0) { out = TEV::Dbl(std::uniform_real_distribution<double>(0.0, 1.0)(gen)); return; }
  // A text argument returns cnt characters drawn from it with repetition, each chosen uniformly by
  // character position.
  if (a[0].k == TEK::Str || (a[0].k == TEK::Var && a[0].v->IsText())) {
    std::string_view s = Txt(e, n, a[0], 0);
    int64_t cnt = argc > 1 ? I(a[1]) : 1;
    n.buf.clear();
    size_t chars = QKUtf8Length(s);
    if (cnt > 0) {
      // Four bytes is the longest UTF-8 character, so cnt * 4 bounds the result; 0 is passed when
      // that bound is within the limit.
      QKExprCheckLength(uint64_t(cnt) * 4 > QK_EXPR_MAX_STRING ? uint64_t(cnt) * 4 : 0);
      std::uniform_int_distribution<size_t> pick(0, chars - 1);
      for (int64_t k = 0; k < cnt; ++k) {
        size_t p = QKUtf8Offset(s, pick(gen));
        QKUtf8Append(n.buf, QKUtf8Decode(s, p));
      }
    }
    OutBuf(n, out, a[0].wide, false);
    return;
  }
  int64_t m = I(a[0]);
  // A numeric argument m returns an integer from 0 to m - 1 and needs m of at least 1.
  if (m <= 0) throw EQKInvalidCast("RAND needs a positive range");
  out = TEV::Int(std::uniform_int_distribution<int64_t>(0, m - 1)(gen));
}

// ---------------------------------------------------------------------------
// Date and time
// ---------------------------------------------------------------------------
void CheckYear(int64_t y) {
  // Years outside 1 to 9999 raise.
  if (y < 1 || y > 9999) throw EQKInvalidCast("Date is out of range (year " + std::to_string(y) + ")");
}
double CalOf(const TQKTimeStamp& ts) { return QKTimeStampToCalendar(ts); }
TQKTimeStamp AddMonths(TQKTimeStamp ts, int64_t months) {
  // 200000 months is over 16000 years, beyond any valid result, so such counts raise before any
  // arithmetic.
  if (months > 200000 || months < -200000) CheckYear(months > 0 ? 10000 : 0);
  int64_t total = int64_t(ts.year) * 12 + (ts.month - 1) + months;
  // Floor division, so a negative month total still yields month 1 to 12 on the next line.
  int64_t y = total >= 0 ? total / 12 : -((-total + 11) / 12);
  int64_t m = total - y * 12 + 1;
  CheckYear(y);
  ts.year = int16_t(y);
  ts.month = uint16_t(m);
  int dim = QKDaysInMonth(int(y), int(m));
  // The day is clamped to the new month: 31 January 2024 plus one month is 29 February 2024.
  if (ts.day > dim) ts.day = uint16_t(dim);
  return ts;
}

enum DatePart { dpYear, dpMonth, dpDay, dpHour, dpMinute, dpSecond };
template <DatePart P>
void FnDatePart(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  TQKTimeStamp ts = Ts(e, a[0]);
  switch (P) {
    case dpYear: out = TEV::Int(ts.year); break;
    case dpMonth: out = TEV::Int(ts.month); break;
    case dpDay: out = TEV::Int(ts.day); break;
    case dpHour: out = TEV::Int(ts.hour); break;
    case dpMinute: out = TEV::Int(ts.minute); break;
    case dpSecond: out = TEV::Int(ts.second); break;
  }
}
void FnQuarter(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  // Months 1 to 3 give quarter 1, 4 to 6 give 2, and so on.
  out = TEV::Int((Ts(e, a[0]).month - 1) / 3 + 1);
}
void FnDayOfWeek(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  out = TEV::Int(QKDayOfWeek(QKTimeStampToDayNumber(Ts(e, a[0]))));
}
// Day numbers counted from 1 January of the same year, which is day 1.
int DayOfYear(const TQKTimeStamp& ts) { return QKTimeStampToDayNumber(ts) - QKEncodeDayNumber(ts.year, 1, 1) + 1; }
void FnDayOfYear(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) { out = TEV::Int(DayOfYear(Ts(e, a[0]))); }
// Week of the year: weeks start on Sunday; the week holding 1 January is week 1.
void FnWeek(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  TQKTimeStamp ts = Ts(e, a[0]);
  int jan1 = QKDayOfWeek(QKEncodeDayNumber(ts.year, 1, 1));
  out = TEV::Int((DayOfYear(ts) + jan1 - 2) / 7 + 1);
}
template <bool Day>
void FnName(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  // Full day or month name as the formatter writes it under the expression's settings.
  n.buf = QKFormatDateTime(Day ? "dddd" : "mmmm", Ts(e, a[0]), e.Settings());
  OutBuf(n, out, false, false);
}
TQKTimeStamp DatePartOf(TQKTimeStamp ts) {
  // Clears the time of day, leaving midnight of the same date.
  ts.hour = ts.minute = ts.second = 0;
  ts.fraction = 0;
  return ts;
}
void FnDate(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) { out = TEV::Date(CalOf(DatePartOf(Ts(e, a[0])))); }
void FnTime(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  // Only the time of day, as a fraction of a day with no date part.
  out = TEV::Date(double(QKTimeStampToMSecs(Ts(e, a[0]))) / double(QK_MSECS_PER_DAY));
}
void FnNow(TQKExpression& e, TNode&, const TEV*, int, TEV& out) { out = TEV::Date(e.NowCalendar()); }
void FnCurDate(TQKExpression& e, TNode&, const TEV*, int, TEV& out) {
  // Today at midnight, from the expression's NowCalendar.
  out = TEV::Date(CalOf(DatePartOf(QKCalendarToTimeStamp(e.NowCalendar()))));
}
void FnCurTime(TQKExpression& e, TNode&, const TEV*, int, TEV& out) {
  out = TEV::Date(double(QKTimeStampToMSecs(QKCalendarToTimeStamp(e.NowCalendar()))) / double(QK_MSECS_PER_DAY));
}
void FnAddMonths(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  out = TEV::Date(CalOf(AddMonths(Ts(e, a[0]), I(a[1]))));
}
void FnMonthsBetween(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  TQKTimeStamp x = Ts(e, a[0]), y = Ts(e, a[1]);
  // Each month counts as 31 days: from 2024-01-20 to 2024-03-15 is (3*31 + 15) - (1*31 + 20) = 57,
  // and 57 / 31 = 1. The result is negative when the first date is earlier, truncating toward
  // zero.
  int64_t vx = int64_t(x.year) * 372 + x.month * 31 + x.day, vy = int64_t(y.year) * 372 + y.month * 31 + y.day;
  out = TEV::Int((vx - vy) / 31);
}
void FnLastDay(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  TQKTimeStamp ts = Ts(e, a[0]);
  // Moves to the last day of the month and keeps the time of day.
  ts.day = uint16_t(QKDaysInMonth(ts.year, ts.month));
  out = TEV::Date(CalOf(ts));
}
// The first day of the month at midnight.
void FnFirstDay(TQKExpression& e, TNode&, const TEV* a, int, TEV& out) {
  TQKTimeStamp ts = DatePartOf(Ts(e, a[0]));
  ts.day = 1;
  out = TEV::Date(CalOf(ts));
}
// Looks at the seven days strictly after the date, comparing each day name case-insensitively with
// the argument; the time of day is kept, and an unknown name gives Null.
void FnNextDay(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  TQKTimeStamp ts = Ts(e, a[0]);
  std::string_view name = Txt(e, n, a[1], 1);
  int32_t day = QKTimeStampToDayNumber(ts);
  for (int k = 1; k <= 7; ++k) {
    TQKTimeStamp d = QKDayNumberToTimeStamp(day + k);
    if (QKSameTextNoCase(QKFormatDateTime("dddd", d, e.Settings()), name)) {
      d.hour = ts.hour;
      d.minute = ts.minute;
      d.second = ts.second;
      d.fraction = ts.fraction;
      out = TEV::Date(CalOf(d));
      return;
    }
  }
  out = TEV::Null();
}
void FnExtract(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view part = Txt(e, n, a[0], 0);
  TQKTimeStamp ts = Ts(e, a[1]);
  // The part name is matched case-insensitively.
  if (QKSameTextNoCase(part, "YEAR")) out = TEV::Int(ts.year);
  else if (QKSameTextNoCase(part, "MONTH")) out = TEV::Int(ts.month);
  else if (QKSameTextNoCase(part, "DAY")) out = TEV::Int(ts.day);
  else if (QKSameTextNoCase(part, "HOUR")) out = TEV::Int(ts.hour);
  else if (QKSameTextNoCase(part, "MINUTE")) out = TEV::Int(ts.minute);
  else if (QKSameTextNoCase(part, "SECOND")) out = TEV::Int(ts.second);
  else throw EQKConvertError("Unknown date part '" + std::string(part.substr(0, 64)) + "'");
}

// Units of TIMESTAMPADD / TIMESTAMPDIFF: milliseconds per unit, or months
// per unit (negative entries).
int64_t UnitOf(std::string_view u, bool& months) {
  months = false;
  struct U { const char* name; int64_t ms; bool months; };
  static const U units[] = {{"FRAC_SECOND", 0, false}, {"SECOND", 1000, false}, {"MINUTE", 60000, false},
                            {"HOUR", 3600000, false},  {"DAY", 86400000, false}, {"WEEK", 604800000, false},
                            {"MONTH", 1, true},        {"QUARTER", 3, true},     {"YEAR", 12, true}};
  std::string_view x = u;
  // Each prefix is stripped at most once, SQL_ before TSI_, so SQL_TSI_DAY becomes DAY; the size
  // test leaves a bare "SQL_" as it is.
  if (x.size() > 4 && QKSameTextNoCase(x.substr(0, 4), "SQL_")) x.remove_prefix(4);
  if (x.size() > 4 && QKSameTextNoCase(x.substr(0, 4), "TSI_")) x.remove_prefix(4);
  // A zero millisecond count marks FRAC_SECOND; month-based units return their month count with
  // months set.
  for (const U& e : units)
    if (QKSameTextNoCase(x, e.name)) { months = e.months; return e.ms; }
  throw EQKConvertError("Unknown interval unit '" + std::string(u.substr(0, 64)) + "'");
}
void FnTimestampAdd(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  bool months;
  // Arguments are unit, count, timestamp.
  int64_t unit = UnitOf(Txt(e, n, a[0], 0), months);
  TQKTimeStamp ts = Ts(e, a[2]);
  if (months) {
    int64_t k;
    // An overflowing month count raises as a date out of range.
    if (__builtin_mul_overflow(I(a[1]), unit, &k)) CheckYear(0);
    out = TEV::Date(CalOf(AddMonths(ts, k)));
    return;
  }
  int64_t delta;
  // FRAC_SECOND counts are divided by 1000 with truncation, so 999 adds nothing.
  if (unit == 0) delta = I(a[1]) / 1000;  // FRAC_SECOND counts thousandths of a millisecond
  else if (__builtin_mul_overflow(I(a[1]), unit, &delta)) CheckYear(0);
  int64_t total;
  if (__builtin_add_overflow(QKTimeStampToTotalMSecs(ts), delta, &total)) CheckYear(0);
  // Totals below one day of milliseconds raise as out of range.
  if (total < QK_MSECS_PER_DAY) CheckYear(0);
  TQKTimeStamp r = QKTotalMSecsToTimeStamp(total);
  CheckYear(r.year);
  out = TEV::Date(CalOf(r));
}
void FnTimestampDiff(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  bool months;
  int64_t unit = UnitOf(Txt(e, n, a[0], 0), months);
  TQKTimeStamp x = Ts(e, a[1]), y = Ts(e, a[2]);
  if (months) {
    // Counted from the second timestamp to the third by calendar months first, then corrected.
    int64_t m = (int64_t(y.year) * 12 + y.month) - (int64_t(x.year) * 12 + x.month);
    // Whole months only: step back when the last month is not complete.
    int64_t rest = QKTimeStampToTotalMSecs(y) - QKTimeStampToTotalMSecs(AddMonths(x, m));
    if (m > 0 && rest < 0) --m;
    else if (m < 0 && rest > 0) ++m;
    // Quarters and years truncate toward zero: 23 months is 1 year.
    out = TEV::Int(m / unit);
    return;
  }
  int64_t diff = QKTimeStampToTotalMSecs(y) - QKTimeStampToTotalMSecs(x);
  // FRAC_SECOND multiplies milliseconds by 1000; the other units truncate toward zero.
  out = TEV::Int(unit == 0 ? diff * 1000 : diff / unit);
}

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------
// A date/time format of the engine: the formatter's tokens (yyyy, mm, dd,
// hh, nn, ss, zzz, am/pm), "MI" also meaning minutes; the first of blank,
// "-", ".", "/" and ":" in the format is the separator "/" stands for.
std::string DateFormat(std::string_view fmt, TQKFormatSettings& fs) {
  std::string f;
  for (size_t i = 0; i < fmt.size(); ++i) {
    // "MI" in any letter case becomes "nn"; "mm" stays as it is.
    if (i + 1 < fmt.size() && (fmt[i] | 0x20) == 'm' && (fmt[i + 1] | 0x20) == 'i') {
      f += "nn";
      ++i;
    } else {
      f += fmt[i];
    }
  }
  // fs is the caller's copy, so the separator change stays with that call.
  size_t p = fmt.find_first_of(" -./:");
  if (p != std::string_view::npos) fs.dateSeparator = fmt[p];
  return f;
}

// Number format: "0" a digit, "#" an optional digit, "." the decimal point,
// "," thousands grouping; other characters before and after are copied.
std::string FormatNumber(double v, std::string_view fmt) {
  // Formats without any of "0#.," are returned as they stand, with no number in them.
  size_t first = fmt.find_first_of("0#.,"), last = fmt.find_last_of("0#.,");
  // Example: 1234.5 with "#,##0.00" has maxDec and minDec 2 and minInt 1, becomes "1234.50", then
  // groups to "1,234.50".
  if (first == std::string_view::npos) return std::string(fmt);
  std::string_view prefix = fmt.substr(0, first), body = fmt.substr(first, last - first + 1),
                   suffix = fmt.substr(last + 1);
  size_t dot = body.find('.');
  std::string_view ip = body.substr(0, dot), fp = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
  int maxDec = 0, minDec = 0, minInt = 0;
  for (char c : fp) {
    // minDec ends at the last '0' after the point, so "0#0" keeps at least 3 decimals.
    if (c == '0') { ++maxDec; minDec = maxDec; }
    else if (c == '#') ++maxDec;
  }
  for (char c : ip)
    if (c == '0') ++minInt;
  bool group = ip.find(',') != std::string_view::npos;
  char buf[400];
  // Digits are rounded to maxDec decimals by to_chars; if they do not fit the buffer,
  // QKDoubleToText is used instead.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, maxDec);
  std::string num = r.ec == std::errc() ? std::string(buf, r.ptr) : QKDoubleToText(std::fabs(v));
  std::string ipart = num, fpart;
  size_t d = num.find('.');
  if (d != std::string::npos) { ipart = num.substr(0, d); fpart = num.substr(d + 1); }
  while (int(fpart.size()) > minDec && !fpart.empty() && fpart.back() == '0') fpart.pop_back();
  // A lone zero integer part is dropped when the format has no '0' before the point: 0.5 with
  // "#.##" gives ".5".
  if (ipart == "0" && minInt == 0) ipart.clear();
  while (int(ipart.size()) < minInt) ipart.insert(ipart.begin(), '0');
  if (group) {
    std::string g;
    for (size_t i = 0; i < ipart.size(); ++i) {
      if (i > 0 && (ipart.size() - i) % 3 == 0) g += ',';
      g += ipart[i];
    }
    ipart = g;
  }
  std::string res(prefix);
  // A minus appears only when some non-zero digit is shown, so -0.001 with "0.00" gives "0.00".
  bool negative = v < 0 && (ipart.find_first_not_of("0,") != std::string::npos ||
                            fpart.find_first_not_of('0') != std::string::npos);
  if (negative) res += '-';
  // A number that printed no digits at all is shown as "0".
  res += ipart.empty() && fpart.empty() ? "0" : ipart;
  if (!fpart.empty()) { res += '.'; res += fpart; }
  res.append(suffix);
  return res;
}

void FnToChar(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  if (argc < 2 || a[1].CountsAsNull()) {
    std::string_view t = QKExprToText(a[0], n.buf, e.Settings());
    // Copies the text into n.buf when the conversion returned a view elsewhere, so the output
    // always refers to the node's buffer.
    if (t.data() != n.buf.data()) n.buf.assign(t);
    OutBuf(n, out, false, false);
    return;
  }
  std::string_view fmt = Txt(e, n, a[1], 1);
  // Dates are told apart before numbers, so a date value is formatted with date tokens rather than
  // as a number.
  bool isDate = a[0].k == TEK::Date || (a[0].k == TEK::Var && a[0].v->IsDate());
  if (isDate) {
    TQKFormatSettings fs = e.Settings();
    std::string f = DateFormat(fmt, fs);
    n.buf = QKFormatDateTime(f, Ts(e, a[0]), fs);
  } else if (a[0].IsNumber()) {
    n.buf = FormatNumber(D(a[0]), fmt);
  } else {
    // A text is returned unchanged; the format is ignored.
    std::string_view t = Txt(e, n, a[0], 0);
    n.buf.assign(t);
  }
  OutBuf(n, out, false, false);
}

void FnToDate(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out) {
  // A date value passes through unchanged, with any format argument ignored.
  if (a[0].k == TEK::Date) { out = a[0]; return; }
  std::string_view s = Txt(e, n, a[0], 0);
  TQKFormatSettings fs = e.Settings();
  // The format replaces the short date format and may also change the date separator through
  // DateFormat.
  if (argc > 1) fs.shortDateFormat = DateFormat(Txt(e, n, a[1], 1), fs);
  TQKTimeStamp ts;
  std::string_view t = s;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (!QKTryParseDateTime(t, fs, ts))
    throw EQKConvertError("'" + std::string(s.substr(0, 200)) + "' is not a valid date");
  out = TEV::Date(CalOf(ts));
}
void FnToNumber(TQKExpression&, TNode&, const TEV* a, int, TEV& out) { out = TEV::Dbl(D(a[0])); }

void FnConvert(TQKExpression& e, TNode& n, const TEV* a, int, TEV& out) {
  std::string_view tn = Txt(e, n, a[1], 1);
  // Type names are matched case-insensitively, with one optional SQL_ prefix.
  if (tn.size() > 4 && QKSameTextNoCase(tn.substr(0, 4), "SQL_")) tn.remove_prefix(4);
  auto is = [&](const char* x) { return QKSameTextNoCase(tn, x); };
  // Reads the value as a 64-bit integer, then raises when it falls outside the named type's range.
  auto intRange = [&](int64_t lo, int64_t hi) {
    int64_t v = I(a[0]);
    if (v < lo || v > hi) throw EQKInvalidCast("Value " + std::to_string(v) + " is out of range for " + std::string(tn));
    out = TEV::Int(v);
  };
  const TQKFormatSettings& fs = e.Settings();
  if (is("BIGINT")) { out = TEV::Int(I(a[0])); return; }
  if (is("INTEGER")) { intRange(INT32_MIN, INT32_MAX); return; }
  if (is("SMALLINT")) { intRange(INT16_MIN, INT16_MAX); return; }
  if (is("TINYINT")) { intRange(INT8_MIN, INT8_MAX); return; }
  if (is("BIT")) { out = TEV::Bool(e.Truth(a[0])); return; }
  if (is("CHAR") || is("VARCHAR") || is("LONGVARCHAR") || is("BINARY") || is("VARBINARY") ||
      is("LONGVARBINARY") || is("WCHAR") || is("WVARCHAR") || is("WLONGVARCHAR")) {
    std::string_view t = QKExprToText(a[0], n.buf, fs);
    // Names starting with W give a wide text.
    out = TEV::Str(t, tn[0] == 'W' || tn[0] == 'w');
    return;
  }
  if (is("DECIMAL") || is("NUMERIC")) {
    if (a[0].k == TEK::Str) {
      TQKBcd b;
      // Texts are parsed with '.' as decimal point regardless of settings; the result lives in the
      // node's own variant n.var.
      if (!QKBcdFromText(a[0].s, '.', b))
        throw EQKConvertError("'" + std::string(a[0].s.substr(0, 200)) + "' is not a valid decimal value");
      n.var.SetBcd(b);
    } else if (a[0].k == TEK::Var) {
      n.var.SetBcd(a[0].v->AsBcd());
    } else if (a[0].k == TEK::Int) {
      n.var.SetBcd(QKBcdFromInt64(a[0].i));
    } else {
      TQKBcd b;
      if (!QKBcdFromDouble(D(a[0]), b)) throw EQKInvalidCast("Value cannot be converted to a decimal");
      n.var.SetBcd(b);
    }
    out = TEV::Var(&n.var);
    return;
  }
  if (is("DOUBLE") || is("FLOAT")) { out = TEV::Dbl(D(a[0])); return; }
  // Rounds through a float: 0.1 becomes 0.10000000149011612.
  if (is("REAL")) { out = TEV::Dbl(double(float(D(a[0])))); return; }
  if (is("GUID")) {
    TQKGUID g;
    // A GUID value is taken as is; any other value is parsed from its text, and both are returned
    // as the GUID's string form.
    if (a[0].k == TEK::Var && a[0].v->Kind() == vkGUID) g = a[0].v->RawGUID();
    else {
      std::string_view t = Txt(e, n, a[0], 0);
      if (!TQKGUID::TryParse(t, g)) throw EQKConvertError("'" + std::string(t.substr(0, 200)) + "' is not a valid GUID");
    }
    n.buf = g.ToString();
    out = TEV::Str(n.buf);
    return;
  }
  if (is("DATE")) { out = TEV::Date(CalOf(DatePartOf(Ts(e, a[0])))); return; }
  if (is("TIME")) { out = TEV::Date(double(QKTimeStampToMSecs(Ts(e, a[0]))) / double(QK_MSECS_PER_DAY)); return; }
  if (is("TIMESTAMP")) { out = TEV::Date(Dt(e, a[0])); return; }
  // Single INTERVAL_ parts return one field of the timestamp; combined parts format with fixed '-'
  // and ':' separators whatever the settings are.
  if (tn.size() > 9 && QKSameTextNoCase(tn.substr(0, 9), "INTERVAL_")) {
    TQKTimeStamp ts = Ts(e, a[0]);
    std::string_view part = tn.substr(9);
    auto p = [&](const char* x) { return QKSameTextNoCase(part, x); };
    if (p("YEAR")) { out = TEV::Int(ts.year); return; }
    if (p("MONTH")) { out = TEV::Int(ts.month); return; }
    if (p("DAY")) { out = TEV::Int(ts.day); return; }
    if (p("HOUR")) { out = TEV::Int(ts.hour); return; }
    if (p("MINUTE")) { out = TEV::Int(ts.minute); return; }
    if (p("SECOND")) { out = TEV::Int(ts.second); return; }
    TQKFormatSettings f = fs;
    f.dateSeparator = '-';
    f.timeSeparator = ':';
    const char* form = p("YEAR_TO_MONTH")    ? "yyyy-mm"
                       : p("DAY_TO_HOUR")      ? "d hh"
                       : p("DAY_TO_MINUTE")    ? "d hh:nn"
                       : p("DAY_TO_SECOND")    ? "d hh:nn:ss"
                       : p("HOUR_TO_MINUTE")   ? "hh:nn"
                       : p("HOUR_TO_SECOND")   ? "hh:nn:ss"
                       : p("MINUTE_TO_SECOND") ? "nn:ss"
                                               : nullptr;
    if (form) {
      n.buf = QKFormatDateTime(form, ts, f);
      out = TEV::Str(n.buf);
      return;
    }
  }
  // Also reached by INTERVAL_ names with no known part; the message is cut at 64 characters.
  throw EQKConvertError("Unknown type name '" + std::string(tn.substr(0, 64)) + "'");
}

// ---------------------------------------------------------------------------
// Choice and null handling (these evaluate their own arguments)
// ---------------------------------------------------------------------------
void FnDecode(TQKExpression& e, TNode& n, const TEV*, int argc, TEV& out) {
  // DECODE evaluates its own arguments: DECODE(2, 1, 'a', 2, 'b', 'z') evaluates searches until 2
  // matches and returns 'b', never evaluating 'z'.
  TEV first, x;
  e.Eval(n.args[0], first);
  // A Null first value gives Null without evaluating any search.
  if (first.CountsAsNull()) { out = TEV::Null(); return; }
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    e.Eval(n.args[size_t(i)], x);
    if (QKExprEqual(first, x)) { e.Eval(n.args[size_t(i) + 1], out); return; }
  }
  // An odd count after the first value means a trailing default; with none, the first value is
  // returned: DECODE(3, 1, 'a') is 3.
  if ((argc - 1) % 2 == 1) e.Eval(n.args[size_t(argc) - 1], out);
  else out = first;
}
void FnIif(TQKExpression& e, TNode& n, const TEV*, int, TEV& out) {
  TEV c;
  e.Eval(n.args[0], c);
  // A Null condition gives Null, and only the chosen branch is evaluated.
  if (c.CountsAsNull()) { out = TEV::Null(); return; }
  e.Eval(n.args[e.Truth(c) ? 1 : 2], out);
}
void FnNvl(TQKExpression& e, TNode& n, const TEV*, int, TEV& out) {
  e.Eval(n.args[0], out);
  // The second argument is evaluated only when the first is Null.
  if (out.CountsAsNull()) e.Eval(n.args[1], out);
}
template <bool Greatest>
void FnExtreme(TQKExpression&, TNode&, const TEV* a, int argc, TEV& out) {
  int best = 0;
  for (int i = 1; i < argc; ++i) {
    // Only a result of exactly 1 or -1 replaces the current best, so ties keep the earliest
    // argument.
    int r = QKExprCompare(a[i], a[best], false);
    if (Greatest ? r == 1 : r == -1) best = i;
  }
  out = a[best];
}
// Evaluated directly an aggregate gives Null.
void FnAggregate(TQKExpression&, TNode&, const TEV*, int, TEV& out) { out = TEV::Null(); }
void FnRowNum(TQKExpression& e, TNode&, const TEV*, int, TEV& out) {
  // 0 when the expression has no source.
  out = TEV::Int(e.Source() ? e.Source()->GetRowNum() : 0);
}

// Lookup upper-cases ASCII letters before a binary search, so every name here must be uppercase
// and unique.
std::vector<TQKFuncDesc> BuildTable() {
  // name, scope (0: from argument), scope argument, fixed type, type argument,
  // minimum and maximum argument count, implementation, flags, aggregate kind.
  constexpr TQKDataType U = dtUnknown;
  const TQKFuncDesc t[] = {
      {"UPPER", 0, 0, U, 0, 1, 1, FnUpper, 0, akSum},
      {"UCASE", 0, 0, U, 0, 1, 1, FnUpper, 0, akSum},
      {"LOWER", 0, 0, U, 0, 1, 1, FnLower, 0, akSum},
      {"LCASE", 0, 0, U, 0, 1, 1, FnLower, 0, akSum},
      {"SUBSTRING", 0, 0, U, 0, 2, 3, FnSubstring, 0, akSum},
      {"SUBSTR", 0, 0, U, 0, 2, 3, FnSubstring, 0, akSum},
      {"TRIM", 0, 0, U, 0, 1, 2, FnTrim<true, true>, 0, akSum},
      {"TRIMLEFT", 0, 0, U, 0, 1, 2, FnTrim<true, false>, 0, akSum},
      {"LTRIM", 0, 0, U, 0, 1, 2, FnTrim<true, false>, 0, akSum},
      {"TRIMRIGHT", 0, 0, U, 0, 1, 2, FnTrim<false, true>, 0, akSum},
      {"RTRIM", 0, 0, U, 0, 1, 2, FnTrim<false, true>, 0, akSum},
      {"LPAD", 0, 0, U, 0, 2, 3, FnPad<true>, 0, akSum},
      {"RPAD", 0, 0, U, 0, 2, 3, FnPad<false>, 0, akSum},
      {"CONCAT", 0, 0, U, 0, 2, 2, FnConcat, ffOwnNulls, akSum},
      {"INITCAP", 0, 0, U, 0, 1, 1, FnInitCap, 0, akSum},
      {"REPLACE", 0, 0, U, 0, 2, 3, FnReplace, ffOwnNulls, akSum},
      {"TRANSLATE", 0, 0, U, 0, 3, 3, FnTranslate, 0, akSum},
      {"CHR", 0, 0, dtAnsiString, -1, 1, 1, FnChr, 0, akSum},
      {"CHAR", 0, 0, dtAnsiString, -1, 1, 1, FnChr, 0, akSum},
      {"ASCII", 0, 0, dtInt32, -1, 1, 1, FnAscii, 0, akSum},
      {"LENGTH", 0, 0, dtInt32, -1, 1, 1, FnLength, 0, akSum},
      {"CHAR_LENGTH", 0, 0, dtInt32, -1, 1, 1, FnLength, 0, akSum},
      {"CHARACTER_LENGTH", 0, 0, dtInt32, -1, 1, 1, FnLength, 0, akSum},
      {"OCTET_LENGTH", 0, 0, dtInt16, -1, 1, 1, FnOctetLength, 0, akSum},
      {"INSTR", 0, 0, dtInt32, -1, 2, 4, FnInstr, 0, akSum},
      {"POSITION", 0, 0, dtInt32, -1, 2, 2, FnPosition, 0, akSum},
      {"LOCATE", 0, 0, dtInt32, -1, 2, 3, FnLocate, 0, akSum},
      {"LEFT", 0, 0, dtAnsiString, -1, 2, 2, FnLeft, 0, akSum},
      {"RIGHT", 0, 0, dtAnsiString, -1, 2, 2, FnRight, 0, akSum},
      {"INSERT", 0, 0, dtAnsiString, -1, 4, 4, FnInsert, ffOwnNulls, akSum},
      {"REPEAT", 0, 0, dtAnsiString, -1, 2, 2, FnRepeat, ffOwnNulls, akSum},
      {"SPACE", 0, 0, dtAnsiString, -1, 1, 1, FnSpace, 0, akSum},
      {"SOUNDEX", 0, 0, dtAnsiString, -1, 1, 1, FnSoundex, 0, akSum},
      {"DIFFERENCE", 0, 0, dtInt16, -1, 2, 2, FnDifference, 0, akSum},
      {"REGEXP_LIKE", 0, 0, dtBoolean, -1, 2, 2, FnRegexpLike, 0, akSum},
      {"ABS", 0, 0, dtDouble, -1, 1, 1, FnAbs, 0, akSum},
      {"CEIL", 0, 0, dtInt32, -1, 1, 1, FnCeil, 0, akSum},
      {"CEILING", 0, 0, dtInt32, -1, 1, 1, FnCeil, 0, akSum},
      {"FLOOR", 0, 0, dtInt32, -1, 1, 1, FnFloor, 0, akSum},
      {"ROUND", 0, 0, dtDouble, -1, 1, 2, FnRound<false>, 0, akSum},
      {"TRUNC", 0, 0, dtDouble, -1, 1, 2, FnRound<true>, 0, akSum},
      {"TRUNCATE", 0, 0, dtDouble, -1, 1, 2, FnRound<true>, 0, akSum},
      {"SIGN", 0, 0, dtInt32, -1, 1, 1, FnSign, 0, akSum},
      {"MOD", 0, 0, dtInt32, -1, 2, 2, FnMod, 0, akSum},
      {"POWER", 0, 0, dtDouble, -1, 2, 2, FnPower, 0, akSum},
      {"EXP", 0, 0, dtDouble, -1, 1, 1, FnMath1<Exp>, 0, akSum},
      {"LN", 0, 0, dtDouble, -1, 1, 1, FnMath1<Ln>, 0, akSum},
      {"LOG10", 0, 0, dtDouble, -1, 1, 1, FnMath1<Log10>, 0, akSum},
      {"SQRT", 0, 0, dtDouble, -1, 1, 1, FnMath1<Sqrt>, 0, akSum},
      {"LOG", 0, 0, dtDouble, -1, 2, 2, FnLog, 0, akSum},
      {"SIN", 0, 0, dtDouble, -1, 1, 1, FnMath1<Sin>, 0, akSum},
      {"COS", 0, 0, dtDouble, -1, 1, 1, FnMath1<Cos>, 0, akSum},
      {"TAN", 0, 0, dtDouble, -1, 1, 1, FnMath1<Tan>, 0, akSum},
      {"SINH", 0, 0, dtDouble, -1, 1, 1, FnMath1<Sinh>, 0, akSum},
      {"COSH", 0, 0, dtDouble, -1, 1, 1, FnMath1<Cosh>, 0, akSum},
      {"TANH", 0, 0, dtDouble, -1, 1, 1, FnMath1<Tanh>, 0, akSum},
      {"ACOS", 0, 0, dtDouble, -1, 1, 1, FnArc<true>, 0, akSum},
      {"ASIN", 0, 0, dtDouble, -1, 1, 1, FnArc<false>, 0, akSum},
      {"ATAN", 0, 0, dtDouble, -1, 1, 1, FnMath1<Atan>, 0, akSum},
      {"ATAN2", 0, 0, dtDouble, -1, 2, 2, FnAtan2, 0, akSum},
      {"COT", 0, 0, dtDouble, -1, 1, 1, FnCot, 0, akSum},
      {"DEGREES", 0, 0, dtDouble, -1, 1, 1, FnMath1<Degrees>, 0, akSum},
      {"RADIANS", 0, 0, dtDouble, -1, 1, 1, FnMath1<Radians>, 0, akSum},
      {"PI", 3, -1, dtDouble, -1, 0, 0, FnPi, 0, akSum},
      {"RAND", 0, 0, U, 0, 0, 2, FnRand, ffVolatile, akSum},
      {"YEAR", 0, 0, dtInt16, -1, 1, 1, FnDatePart<dpYear>, 0, akSum},
      {"MONTH", 0, 0, dtInt16, -1, 1, 1, FnDatePart<dpMonth>, 0, akSum},
      {"DAY", 0, 0, dtInt16, -1, 1, 1, FnDatePart<dpDay>, 0, akSum},
      {"DAYOFMONTH", 0, 0, dtInt16, -1, 1, 1, FnDatePart<dpDay>, 0, akSum},
      {"HOUR", 0, 0, dtInt16, -1, 1, 1, FnDatePart<dpHour>, 0, akSum},
      {"MINUTE", 0, 0, dtInt16, -1, 1, 1, FnDatePart<dpMinute>, 0, akSum},
      {"SECOND", 0, 0, dtInt16, -1, 1, 1, FnDatePart<dpSecond>, 0, akSum},
      {"QUARTER", 0, 0, dtInt16, -1, 1, 1, FnQuarter, 0, akSum},
      {"DAYOFWEEK", 0, 0, dtInt16, -1, 1, 1, FnDayOfWeek, 0, akSum},
      {"DAYOFYEAR", 0, 0, dtInt16, -1, 1, 1, FnDayOfYear, 0, akSum},
      {"WEEK", 0, 0, dtInt16, -1, 1, 1, FnWeek, 0, akSum},
      {"DAYNAME", 0, 0, dtAnsiString, -1, 1, 1, FnName<true>, 0, akSum},
      {"MONTHNAME", 0, 0, dtAnsiString, -1, 1, 1, FnName<false>, 0, akSum},
      {"DATE", 0, 0, dtDateTime, -1, 1, 1, FnDate, 0, akSum},
      {"TIME", 0, 0, dtDateTime, -1, 1, 1, FnTime, 0, akSum},
      {"GETDATE", 3, -1, dtDateTime, -1, 0, 0, FnNow, ffVolatile, akSum},
      {"SYSDATE", 3, -1, dtDateTime, -1, 0, 0, FnNow, ffVolatile, akSum},
      {"NOW", 3, -1, dtDateTime, -1, 0, 0, FnNow, ffVolatile, akSum},
      {"CURRENT_TIMESTAMP", 3, -1, dtDateTime, -1, 0, 0, FnNow, ffVolatile, akSum},
      {"TODAY", 3, -1, dtDateTime, -1, 0, 0, FnNow, ffVolatile, akSum},
      {"CURRENT_DATE", 3, -1, dtDateTime, -1, 0, 0, FnCurDate, ffVolatile, akSum},
      {"CURDATE", 3, -1, dtDateTime, -1, 0, 0, FnCurDate, ffVolatile, akSum},
      {"CURRENT_TIME", 3, -1, dtDateTime, -1, 0, 0, FnCurTime, ffVolatile, akSum},
      {"CURTIME", 3, -1, dtDateTime, -1, 0, 0, FnCurTime, ffVolatile, akSum},
      {"ADD_MONTHS", 0, 0, dtDateTime, -1, 2, 2, FnAddMonths, 0, akSum},
      {"MONTHS_BETWEEN", 0, 0, dtInt32, -1, 2, 2, FnMonthsBetween, 0, akSum},
      {"LAST_DAY", 0, 0, dtDateTime, -1, 1, 1, FnLastDay, 0, akSum},
      {"FIRST_DAY", 0, 0, dtDateTime, -1, 1, 1, FnFirstDay, 0, akSum},
      {"NEXT_DAY", 0, 0, dtDateTime, -1, 2, 2, FnNextDay, 0, akSum},
      {"EXTRACT", 0, 1, dtInt32, -1, 2, 2, FnExtract, 0, akSum},
      {"TIMESTAMPADD", 0, 2, dtDateTime, -1, 3, 3, FnTimestampAdd, 0, akSum},
      {"TIMESTAMPDIFF", 0, 1, dtInt32, -1, 3, 3, FnTimestampDiff, 0, akSum},
      {"TO_CHAR", 0, 0, dtAnsiString, -1, 1, 2, FnToChar, 0, akSum},
      {"TO_DATE", 0, 0, dtDateTime, -1, 1, 2, FnToDate, 0, akSum},
      {"TO_NUMBER", 0, 0, dtDouble, -1, 1, 2, FnToNumber, 0, akSum},
      {"CONVERT", 0, 0, U, -1, 2, 2, FnConvert, 0, akSum},
      {"DECODE", 0, 2, U, 2, 3, -1, FnDecode, ffLazy, akSum},
      {"IIF", 0, 1, U, 1, 3, 3, FnIif, ffLazy, akSum},
      {"IF", 0, 1, U, 1, 3, 3, FnIif, ffLazy, akSum},
      {"NVL", 0, 0, U, 0, 2, 2, FnNvl, ffLazy, akSum},
      {"IFNULL", 0, 0, U, 0, 2, 2, FnNvl, ffLazy, akSum},
      {"GREATEST", 0, 0, U, 0, 1, -1, FnExtreme<true>, 0, akSum},
      {"LEAST", 0, 0, U, 0, 1, -1, FnExtreme<false>, 0, akSum},
      {"SUM", 2, -1, dtDouble, -1, 1, 1, FnAggregate, ffAggregate, akSum},
      {"AVG", 2, -1, dtDouble, -1, 1, 1, FnAggregate, ffAggregate, akAvg},
      {"MIN", 2, -1, U, 0, 1, 1, FnAggregate, ffAggregate, akMin},
      {"MAX", 2, -1, U, 0, 1, 1, FnAggregate, ffAggregate, akMax},
      {"COUNT", 2, -1, dtInt32, -1, 0, 0, FnAggregate, ffAggregate, akCount},
      {"ROWNUM", 1, -1, dtInt32, -1, 0, 0, FnRowNum, ffRowVarying, akSum},
  };
  std::vector<TQKFuncDesc> v(std::begin(t), std::end(t));
  // Sorted by name for the binary search in QKExprFindFunction; the order written above does not
  // matter.
  std::sort(v.begin(), v.end(), [](const TQKFuncDesc& x, const TQKFuncDesc& y) { return x.name < y.name; });
  // After sorting, duplicates are adjacent, so one pass finds them and raises when the table is
  // first built.
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i].name == v[i - 1].name)
      throw EQKError("Duplicate function name in the expression function table: " + std::string(v[i].name));
  return v;
}

}  // namespace

const std::vector<TQKFuncDesc>& QKExprFunctions() {
  // Built on first use; if BuildTable throws, the next call tries again.
  static const std::vector<TQKFuncDesc> table = BuildTable();
  return table;
}

int QKExprFindFunction(std::string_view name) {
  // Empty names and names over 32 characters are refused without a search, which keeps them within
  // the 33-byte buffer.
  if (name.empty() || name.size() > 32) return -1;
  char up[33];
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only ASCII letters are upper-cased; other bytes are compared as they are.
    up[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  }
  std::string_view u(up, name.size());
  const auto& t = QKExprFunctions();
  // Relies on the sort in BuildTable; the returned index is a position in QKExprFunctions().
  auto it = std::lower_bound(t.begin(), t.end(), u, [](const TQKFuncDesc& d, std::string_view k) { return d.name < k; });
  if (it == t.end() || it->name != u) return -1;
  return int(it - t.begin());
}

}  // namespace exprimpl
}  // namespace qk
