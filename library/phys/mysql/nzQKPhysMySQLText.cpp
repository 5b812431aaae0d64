/*
 * Scans MySQL statement texts and writes SQL literals and names for the command layer. One pass of
 * Scan skips quotes and comments while it records "?" markers, the first word and the first
 * top-level VALUES. MySQLPlanText builds on that pass to decide whether an INSERT or REPLACE ends
 * in a single marker tuple that can be repeated per row. The Append functions add quoted literals
 * to a growing statement string, and MySQLTargetTable reads the table an INSERT, UPDATE or DELETE
 * names at its head.
 */
#include "phys/mysql/nzQKPhysMySQLText.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "phys/mysql/nzQKPhysMySQLWrapper.h"
#include "stan/nzQKStanUtil.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

// Components passed to QKRaiseError with the marker-count error.
const std::vector<std::string> kComponents{"Phys", "MySQL"};

// Bytes from 0x80 up count as identifier characters, so a UTF-8 name scans as one word.
bool IsIdentChar(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}
bool IsBlank(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Index just past a quoted string or identifier opened at i.
size_t SkipQuoted(std::string_view s, size_t i, bool backslashEscapes) noexcept {
  const char q = s[i];
  // Backslash escapes apply only inside ' and " strings. A back-quoted name only ends at a single
  // backtick.
  const bool bs = backslashEscapes && q != '`';
  const size_t n = s.size();
  for (size_t j = i + 1; j < n; ++j) {
    const char c = s[j];
    if (bs && c == '\\') {
      ++j;
      continue;
    }
    if (c == q) {
      // A doubled quote character stays inside the string. An unterminated string runs to the end
      // of the text.
      if (j + 1 < n && s[j + 1] == q) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return n;
}

// When a comment starts at i: the index just past it; else i.
size_t SkipComment(std::string_view s, size_t i) noexcept {
  const size_t n = s.size();
  const char c = s[i];
  bool line = c == '#';
  // "--" starts a comment only when a blank, a control character or the end follows it, so "a--1"
  // stays arithmetic.
  if (c == '-' && i + 1 < n && s[i + 1] == '-' &&
      (i + 2 == n || static_cast<unsigned char>(s[i + 2]) <= ' '))
    line = true;
  if (line) {
    size_t e = s.find('\n', i);
    return e == std::string_view::npos ? n : e + 1;
  }
  // An unterminated block comment swallows the rest of the text.
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    size_t e = s.find("*/", i + 2);
    return e == std::string_view::npos ? n : e + 2;
  }
  return i;
}

// Index just past the ")" matching the "(" at i; npos when unbalanced.
size_t MatchParen(std::string_view s, size_t i, bool bs) noexcept {
  int depth = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t e = SkipQuoted(s, i, bs);
      // Quotes and comments are skipped, so parentheses inside them do not change the depth.
      if (e >= n) return std::string_view::npos;  // the ")" cannot follow
      i = e;
      continue;
    }
    size_t e = SkipComment(s, i);
    if (e != i) {
      i = e;
      continue;
    }
    if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

struct ScanOut {
  std::vector<uint32_t>* markers;
  std::string_view firstWord;
  size_t valuesPos = std::string_view::npos;
  size_t valuesLen = 0;
};

// Walks the text once, skipping strings and comments, so a "?" inside a quoted string is not taken
// as a marker.
void Scan(std::string_view s, bool bs, ScanOut& out) {
  const size_t n = s.size();
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(s, i, bs);
      continue;
    }
    // Only these three characters can start a comment, so every other character avoids the
    // SkipComment call.
    if (c == '#' || c == '-' || c == '/') {
      size_t e = SkipComment(s, i);
      if (e != i) {
        i = e;
        continue;
      }
    }
    if (c == '?') {
      if (out.markers) out.markers->push_back(uint32_t(i));
      ++i;
      continue;
    }
    if (IsIdentChar(c)) {
      size_t j = i + 1;
      while (j < n && IsIdentChar(static_cast<unsigned char>(s[j]))) ++j;
      std::string_view word = s.substr(i, j - i);
      if (out.firstWord.empty()) out.firstWord = word;
      // Only the first VALUES or VALUE at parenthesis depth 0 is kept. A preceding "." marks a
      // qualified name such as t.values, which is not a keyword.
      if (depth == 0 && out.valuesPos == std::string_view::npos && (i == 0 || s[i - 1] != '.') &&
          (QKSameTextNoCase(word, "VALUES") || QKSameTextNoCase(word, "VALUE"))) {
        out.valuesPos = i;
        out.valuesLen = word.size();
      }
      i = j;
      continue;
    }
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    ++i;
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

// Writes exactly two digits from the low end: 7 becomes "07". Append4 writes 2024 as "20" then
// "24".
void Append2(std::string& out, unsigned v) {
  out += char('0' + v / 10 % 10);
  out += char('0' + v % 10);
}
void Append4(std::string& out, unsigned v) {
  Append2(out, v / 100);
  Append2(out, v % 100);
}

// Adapts the session's Escape to the context-plus-function-pointer form of TMySQLEscaper.
size_t SessionEscape(void* ctx, char* dst, const char* src, size_t len) {
  return static_cast<TMySQLSession*>(ctx)->Escape(dst, src, len);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scan and plan
// ---------------------------------------------------------------------------

void MySQLFindMarkers(std::string_view sql, std::vector<uint32_t>& out, bool backslashEscapes) {
  ScanOut o;
  o.markers = &out;
  Scan(sql, backslashEscapes, o);
}

TMySQLTextPlan MySQLPlanText(std::string_view sql, bool backslashEscapes) {
  TMySQLTextPlan p;
  p.text = std::string(sql);
  ScanOut o;
  o.markers = &p.markers;
  Scan(sql, backslashEscapes, o);
  // valuesPos is recorded for any statement that has VALUES. multiRow further needs INSERT or
  // REPLACE.
  if (o.valuesPos == std::string_view::npos) return p;
  p.valuesPos = uint32_t(o.valuesPos);
  if (!QKSameTextNoCase(o.firstWord, "INSERT") && !QKSameTextNoCase(o.firstWord, "REPLACE")) return p;
  size_t i = o.valuesPos + o.valuesLen;
  while (i < sql.size() && IsBlank(static_cast<unsigned char>(sql[i]))) ++i;
  // The tuple must open right after VALUES, apart from blanks, and must close with nothing but
  // blanks after it.
  if (i >= sql.size() || sql[i] != '(') return p;
  const size_t end = MatchParen(sql, i, backslashEscapes);
  if (end == std::string_view::npos) return p;
  for (size_t j = end; j < sql.size(); ++j)
    if (!IsBlank(static_cast<unsigned char>(sql[j]))) return p;
  // Every marker must lie inside the tuple. "INSERT INTO t VALUES (?, ?)" plans a tuple, while a
  // trailing "ON DUPLICATE KEY UPDATE a = ?" keeps multiRow false.
  for (uint32_t m : p.markers)
    if (m < i || m >= end) return p;
  p.tupleBegin = uint32_t(i);
  p.tupleEnd = uint32_t(end);
  p.multiRow = true;
  return p;
}

bool MySQLCheckMarkerCount(const TMySQLTextPlan& plan, size_t paramCount, std::string_view name,
                           IQKUnknown* ctx) {
  if (plan.markers.size() == paramCount) return true;
  // The message gives both counts, for example "The command has 2 parameter markers, but 3
  // parameters are given".
  std::string text = "The command has " + std::to_string(plan.markers.size()) +
                     " parameter markers, but " + std::to_string(paramCount) +
                     " parameters are given";
  return !QKRaiseError(ctx, kComponents, {name, text}, ecMySQLParamDefinition);  // false: swallowed, stop
}

// ---------------------------------------------------------------------------
// Literals
// ---------------------------------------------------------------------------

TMySQLEscaper MySQLSessionEscaper(TMySQLSession& session) noexcept {
  return TMySQLEscaper{&session, &SessionEscape};
}

bool MySQLAppendDouble(std::string& out, double v) {
  // NaN and infinities have no SQL literal. to_chars writes the shortest text that reads back to
  // the same double.
  if (!std::isfinite(v)) return false;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
  return true;
}

void MySQLAppendCurrency(std::string& out, int64_t v) {
  // The value is fixed-point with four decimals. The magnitude is taken by unsigned negation, so
  // INT64_MIN also works. 123450 gives "12.345", -5 gives "-0.0005" and 20000 gives "2".
  uint64_t a = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  if (v < 0) out += '-';
  MySQLAppendUInt(out, a / 10000);
  unsigned frac = unsigned(a % 10000);
  if (frac) {
    out += '.';
    char d[4];
    for (int k = 3; k >= 0; --k, frac /= 10) d[k] = char('0' + frac % 10);
    size_t len = 4;
    while (len > 1 && d[len - 1] == '0') --len;
    out.append(d, len);
  }
}

size_t MySQLWriteBcd(char* out, const TQKBcd& v) noexcept {
  // The server reads decimals with a point whatever the client's locale.
  return QKBcdToChars(v, '.', out);
}

bool MySQLBcdWhole(const TQKBcd& v, int64_t& out) noexcept {
  const int n = v.precision > 64 ? 64 : v.precision;
  const int scale = v.Scale() > n ? n : v.Scale();
  const int intDigits = n - scale;
  // Any nonzero fraction digit means the value is not whole.
  for (int j = intDigits; j < n; ++j)
    if (v.Digit(j) != 0) return false;
  // Leading zeros a byte (two digits) at a time, then the digits.
  const uint8_t* d = v.digits;
  int k = 0;
  while (k + 2 <= intDigits && d[k >> 1] == 0) k += 2;
  while (k < intDigits && v.Digit(k) == 0) ++k;
  if (intDigits - k > 19) return false;
  uint64_t m = 0;
  // An odd k starts in a byte's low nibble, so one digit is taken alone. Trace of digits 1,2,3,0,0
  // with scale 2: the pair gives 12, then the last integer digit gives 123.
  if ((k & 1) && k < intDigits) m = unsigned(v.Digit(k++));
  for (; k + 2 <= intDigits; k += 2) m = m * 100 + unsigned(d[k >> 1] >> 4) * 10 + unsigned(d[k >> 1] & 0x0F);
  if (k < intDigits) m = m * 10 + unsigned(v.Digit(k));
  if (v.Negative()) {
    if (m > uint64_t(INT64_MAX) + 1) return false;
    // Negatives reach INT64_MIN by negating m - 1 and subtracting one, which avoids signed
    // overflow.
    out = m == 0 ? 0 : -int64_t(m - 1) - 1;
  } else {
    if (m > uint64_t(INT64_MAX)) return false;
    out = int64_t(m);
  }
  return true;
}

void MySQLAppendBcd(std::string& out, const TQKBcd& v) {
  char buf[kMySQLBcdTextMax];
  out.append(buf, MySQLWriteBcd(buf, v));
}

bool MySQLAppendDate(std::string& out, int year, int month, int day) {
  // Month and day 0 are allowed so that MySQL's zero date can be written.
  if (year < 0 || year > 9999 || month < 0 || month > 12 || day < 0 || day > 31) return false;
  out += '\'';
  Append4(out, unsigned(year));
  out += '-';
  Append2(out, unsigned(month));
  out += '-';
  Append2(out, unsigned(day));
  out += '\'';
  return true;
}

bool MySQLAppendDateTime(std::string& out, const TQKTimeStamp& ts) {
  if (!MySQLAppendDate(out, ts.year, ts.month, ts.day)) return false;
  if (ts.hour > 23 || ts.minute > 59 || ts.second > 59 || ts.fraction > 999) {
    // Removes the twelve characters of the quoted date just written, so a failure leaves out
    // unchanged.
    out.resize(out.size() - 12);
    return false;
  }
  // Drops the date's closing quote so the time can follow inside the same literal.
  out.pop_back();
  out += ' ';
  Append2(out, ts.hour);
  out += ':';
  Append2(out, ts.minute);
  out += ':';
  Append2(out, ts.second);
  // The fraction is taken as milliseconds and written as three digits: 50 becomes ".050".
  if (ts.fraction) {
    out += '.';
    out += char('0' + ts.fraction / 100);
    Append2(out, ts.fraction % 100);
  }
  out += '\'';
  return true;
}

// Writes fourteen digits with no separators and no fraction, the compact layout of old TIMESTAMP
// columns.
bool MySQLAppendCompactTimeStamp(std::string& out, const TQKTimeStamp& ts) {
  if (ts.year < 0 || ts.year > 9999 || ts.month > 12 || ts.day > 31 || ts.hour > 23 ||
      ts.minute > 59 || ts.second > 59)
    return false;
  out += '\'';
  Append4(out, unsigned(ts.year));
  for (unsigned v : {unsigned(ts.month), unsigned(ts.day), unsigned(ts.hour), unsigned(ts.minute),
                     unsigned(ts.second)})
    Append2(out, v);
  out += '\'';
  return true;
}

void MySQLAppendTime(std::string& out, int64_t msecs) {
  out += '\'';
  uint64_t a = msecs < 0 ? uint64_t(0) - uint64_t(msecs) : uint64_t(msecs);
  if (msecs < 0) out += '-';
  // Hours are not limited to 23. -3723004 ms gives h 1, m 2, s 3, ms 4, written as
  // '-01:02:03.004'.
  const uint64_t ms = a % 1000, s = a / 1000 % 60, m = a / 60000 % 60, h = a / 3600000;
  if (h < 10) out += '0';
  MySQLAppendUInt(out, h);
  out += ':';
  Append2(out, unsigned(m));
  out += ':';
  Append2(out, unsigned(s));
  if (ms) {
    out += '.';
    out += char('0' + ms / 100);
    Append2(out, unsigned(ms % 100));
  }
  out += '\'';
}

void MySQLAppendString(std::string& out, std::string_view bytes, const TMySQLEscaper& escape) {
  const size_t at = out.size();
  // Reserves room for two quotes plus twice the input, which covers an escaper that doubles every
  // byte. The string is then shrunk to the escaped length n plus two quotes.
  out.resize(at + 2 * bytes.size() + 3);
  char* p = out.data() + at;
  *p = '\'';
  const size_t n = escape(p + 1, bytes.data(), bytes.size());
  p[1 + n] = '\'';
  out.resize(at + n + 2);
}

void MySQLAppendIdentifier(std::string& out, std::string_view name) {
  out += '`';
  for (char c : name) {
    // A backtick inside the name is doubled, as MySQL reads it in a quoted identifier.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

void MySQLAppendBinary(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  // The space is sized exactly: X, two quotes and two hex digits per byte.
  out.resize(at + 2 * bytes.size() + 3);
  char* p = out.data() + at;
  *p++ = 'X';
  *p++ = '\'';
  for (unsigned char c : bytes) {
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
  *p = '\'';
}

// ---------------------------------------------------------------------------
// Target table
// ---------------------------------------------------------------------------
namespace {

// One token of a statement's head: a word or back-quoted name (unquoted),
// or one other character; empty at the end.
struct THeadScanner {
  std::string_view s;
  size_t pos = 0;
  bool quoted = false;
  // Returns the next token. A back-quoted name comes back with doubled backticks collapsed and
  // quoted set to true. An unterminated one returns "\0", which the name check in MySQLTargetTable
  // rejects.
  std::string Next() {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    quoted = false;
    if (pos >= s.size()) return {};
    const char c = s[pos];
    if (c == '`') {
      std::string out;
      ++pos;
      while (pos < s.size()) {
        if (s[pos] == '`') {
          if (pos + 1 < s.size() && s[pos + 1] == '`') {
            out += '`';
            pos += 2;
            continue;
          }
          ++pos;
          quoted = true;
          return out;
        }
        out += s[pos++];
      }
      return std::string(1, '\0');  // unterminated: no name
    }
    auto word = [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' ||
             static_cast<unsigned char>(ch) >= 0x80;
    };
    // Any other character is returned as a one-character token, such as "." or ",".
    if (!word(c)) return std::string(1, s[pos++]);
    const size_t from = pos;
    while (pos < s.size() && word(s[pos])) ++pos;
    return std::string(s.substr(from, pos - from));
  }
};

}  // namespace

bool MySQLTargetTable(std::string_view sql, std::string& db, std::string& table) {
  db.clear();
  table.clear();
  THeadScanner sc{sql};
  // A back-quoted word never counts as a keyword, so a table named `SET` is read as a name.
  auto is = [&](const std::string& t, const char* w) { return !sc.quoted && QKSameTextNoCase(t, w); };
  std::string verb = sc.Next();
  const bool insert = is(verb, "INSERT") || is(verb, "REPLACE");
  const bool update = is(verb, "UPDATE");
  const bool del = is(verb, "DELETE");
  if (!insert && !update && !del) return false;
  std::string t = sc.Next();
  // Priority and IGNORE/QUICK modifiers may appear in any order and any number before the table.
  while (is(t, "LOW_PRIORITY") || is(t, "DELAYED") || is(t, "HIGH_PRIORITY") || is(t, "IGNORE") ||
         is(t, "QUICK"))
    t = sc.Next();
  if (insert && is(t, "INTO")) t = sc.Next();
  if (del) {
    // A DELETE must reach FROM directly. "DELETE t FROM ..." and the multi-table forms are not
    // recognised.
    if (!is(t, "FROM")) return false;
    t = sc.Next();
  }
  auto name = [&](const std::string& n) {
    return !n.empty() && n[0] != '\0' && (sc.quoted || std::isalnum(static_cast<unsigned char>(n[0])) ||
                                          n[0] == '_' || n[0] == '$' || static_cast<unsigned char>(n[0]) >= 0x80);
  };
  if (!name(t) || (!sc.quoted && (is(t, "SET") || is(t, "WHERE")))) return false;
  std::string first = t;
  t = sc.Next();
  // A "." after the first name splits the head into database and table: "DELETE FROM `s`.`t` WHERE
  // x" gives db "s" and table "t".
  if (t == ".") {
    t = sc.Next();
    if (!name(t)) return false;
    db = first;
    table = t;
    t = sc.Next();
  } else {
    table = first;
  }
  if (insert) return true;
  // An UPDATE must go straight to SET, so "UPDATE a, b SET" fails at the comma.
  if (update) return is(t, "SET");
  if (t.empty()) return true;
  return is(t, "WHERE") || is(t, "ORDER") || is(t, "LIMIT") || is(t, "RETURNING");
}

}  // namespace qk
