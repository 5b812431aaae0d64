// The expression object and the evaluation of its tree: values, comparison,
// LIKE and the operators.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#include "expr/nzQKStanExprPriv.h"

namespace qk {
namespace exprimpl {

namespace {

// Process-wide hook for the current time. It is stored with release order by QKExprSetNowProc and
// loaded with acquire order in NowCalendar. While it is null, QKNow supplies the time.
std::atomic<TQKExprNowProc> gNowProc{nullptr};

// Quotes at most the first 200 bytes of the offending text, so a huge input does not produce a
// huge message. The function always throws EQKConvertError.
[[noreturn]] void ThrowConvert(std::string_view text, std::string_view what) {
  std::string m = "'";
  m.append(text.substr(0, 200));
  m += "' is not a valid ";
  m += what;
  throw EQKConvertError(std::move(m));
}

// Only space, tab, CR and LF count as blanks. Any other whitespace is kept and then makes the text
// fail to parse.
bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a narrower view of the same characters without copying. Text made only of blanks gives
// an empty view.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  return s;
}

// Converts UTF-16 to UTF-8 and appends it to out. A high surrogate followed by a low one becomes
// one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without
// its partner becomes U+FFFD.
void Utf16Append(std::string& out, std::u16string_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(w[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    QKUtf8Append(out, c);
  }
}

// Returns 2 when the operands are unordered, which happens when either is NaN. RelationHolds
// accepts 2 only for "not equal".
int Sign3(double a, double b) { return a < b ? -1 : (a > b ? 1 : (a == b ? 0 : 2)); }

// Text comparison by code points, optionally ignoring case.
int CompareText(std::string_view a, std::string_view b, bool noCase) {
  // Comparing UTF-8 bytes gives the same order as comparing code points, so the case-sensitive
  // path needs no decoding.
  if (!noCase) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Both sides are decoded in step and upper-cased code point by code point. Invalid bytes decode
  // to 0x110000 + byte, so they sort above every valid character and compare consistently.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x = QKExprUpperChar(QKUtf8Decode(a, i));
    uint32_t y = QKExprUpperChar(QKUtf8Decode(b, j));
    if (x != y) return x < y ? -1 : 1;
  }
  // Once the common part is equal, the shorter text sorts first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Recognises TRUE and FALSE in any ASCII case after trimming. Otherwise it parses a number with
// '.' as the decimal separator, where any non-zero value is true: " 0.0 " gives false, while "yes"
// fails and returns false.
bool TextToBool(std::string_view s, bool& out) {
  s = TrimBlanks(s);
  auto ieq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (char(s[i] & ~0x20) != w[i]) return false;
    return true;
  };
  if (ieq("TRUE")) { out = true; return true; }
  if (ieq("FALSE")) { out = false; return true; }
  double d;
  if (QKDoubleFromText(s, '.', d)) { out = d != 0; return true; }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------
void QKExprThrow(TQKErrorCode code, const TQKFmtArgs& args) { QKThrowError({"Stan", "Eval"}, args, code); }

// Takes the size as 64 bits so that the sum of two string sizes is checked before any buffer is
// allocated.
void QKExprCheckLength(uint64_t bytes) {
  if (bytes > QK_EXPR_MAX_STRING)
    throw EQKOutOfMemory("String result of " + std::to_string(bytes) +
                         " bytes exceeds the limit of " + std::to_string(QK_EXPR_MAX_STRING) + " bytes");
}

// ---------------------------------------------------------------------------
// UTF-8 and case
// ---------------------------------------------------------------------------
uint32_t QKUtf8Decode(std::string_view s, size_t& pos) noexcept {
  // Precondition: pos < s.size(). On return pos has moved past the decoded sequence. A bad lead
  // byte, a truncated sequence, a bad continuation byte, an overlong form, a surrogate or a value
  // above 0x10FFFF consumes exactly one byte and yields 0x110000 + that byte.
  uint8_t b = uint8_t(s[pos]);
  if (b < 0x80) { ++pos; return b; }
  int len = 0;
  uint32_t cp = 0;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, so the range starts at C2.
  // Bytes F5 and above, and stray continuation bytes, leave len at 0.
  if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
  else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; }
  else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; }
  if (len == 0 || pos + size_t(len) > s.size()) { ++pos; return 0x110000u + b; }
  for (int k = 1; k < len; ++k) {
    uint8_t c = uint8_t(s[pos + size_t(k)]);
    if ((c & 0xC0) != 0x80) { ++pos; return 0x110000u + b; }
    // Example: E2 82 AC starts with cp = 2. The second byte gives (2 << 6) | 0x02 = 0x82, and the
    // third gives (0x82 << 6) | 0x2C = 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // These checks reject three-byte overlongs and surrogates, and four-byte overlongs and values
  // past U+10FFFF. Two-byte overlongs were already excluded by the C2 lower bound.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    ++pos;
    return 0x110000u + b;
  }
  pos += size_t(len);
  return cp;
}

// Inverse of QKUtf8Decode. Because an invalid byte decoded as 0x110000 + b is written back as the
// single byte b, malformed input survives a decode and re-encode unchanged.
void QKUtf8Append(std::string& out, uint32_t c) {
  if (c < 0x80) out += char(c);
  else if (c >= 0x110000) out += char(c - 0x110000);  // an invalid byte kept as it was
  else if (c < 0x800) { out += char(0xC0 | (c >> 6)); out += char(0x80 | (c & 0x3F)); }
  else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18)); out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
  }
}

// Counts code points. Each invalid byte counts as one character, so "a" followed by C3 A9 counts
// as 2.
size_t QKUtf8Length(std::string_view s) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (uint8_t(s[i]) < 0x80) ++i;
    else QKUtf8Decode(s, i);
    ++n;
  }
  return n;
}

// Returns the byte offset reached after skipping the given number of characters. It stops at
// s.size() if the text is shorter.
size_t QKUtf8Offset(std::string_view s, size_t chars) noexcept {
  size_t i = 0;
  while (chars > 0 && i < s.size()) {
    if (uint8_t(s[i]) < 0x80) ++i;
    else QKUtf8Decode(s, i);
    --chars;
  }
  return i;
}

// Simple case mapping: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
uint32_t QKExprUpperChar(uint32_t c) noexcept {
  // Each branch handles one script range, and anything outside these ranges is returned unchanged.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // Latin-1 lower-case letters sit 32 above their capitals. F7 is the division sign and has no
  // case.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // The upper case of 0xFF lies outside Latin-1, at 0x178.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // In these Latin Extended-A runs the capital is the even code point, so clearing bit 0 maps
    // the lower case to it.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~1u;
    // In these runs the capital is odd and the small letter is the following even code point. For
    // example, 0x13A maps to 0x139. Code points 0x138, 0x149 and 0x17F fall through unchanged.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    return c;
  }
  // Greek small letters are 32 above their capitals. Final sigma 0x3C2 maps to capital sigma
  // 0x3A3, because 0x3A2 is unassigned.
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  // Cyrillic 0x450–0x45F map 80 down to 0x400–0x40F.
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

uint32_t QKExprLowerChar(uint32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // D7 is the multiplication sign and has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    // Setting bit 0 maps an even capital to its odd small letter. This mirrors the upper-case
    // mapping.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1u;
    // Odd capitals in these runs map to the next code point.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    return c;
  }
  // 0x3A2 is skipped because it is unassigned.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Overwrites out. ASCII bytes take a fast path without decoding, and other sequences pass through
// the code-point mapping. Invalid bytes are copied through as they are.
void QKExprUpper(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    uint8_t b = uint8_t(s[i]);
    if (b < 0x80) { out += char(b >= 'a' && b <= 'z' ? b - 32 : b); ++i; }
    else QKUtf8Append(out, QKExprUpperChar(QKUtf8Decode(s, i)));
  }
}

// Lower-case counterpart of QKExprUpper, with the same fast path and overwrite behaviour.
void QKExprLower(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    uint8_t b = uint8_t(s[i]);
    if (b < 0x80) { out += char(b >= 'A' && b <= 'Z' ? b + 32 : b); ++i; }
    else QKUtf8Append(out, QKExprLowerChar(QKUtf8Decode(s, i)));
  }
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------
double QKExprToDouble(const TEV& v) {
  switch (v.k) {
    // NULL counts as zero in numeric contexts.
    case TEK::Null: return 0;
    // True converts to -1, not 1.
    case TEK::Bool: return v.b ? -1 : 0;
    case TEK::Int: return double(v.i);
    case TEK::Dbl:
    case TEK::Date: return v.d;
    case TEK::Str: {
      double d;
      // Strings are trimmed and always parsed with '.' as the decimal separator, whatever the
      // format settings say. Text that does not parse throws.
      if (!QKDoubleFromText(TrimBlanks(v.s), '.', d)) ThrowConvert(v.s, "floating point value");
      return d;
    }
    case TEK::Var: return v.v->AsDouble();
  }
  return 0;
}

int64_t QKExprToInt64(const TEV& v) {
  switch (v.k) {
    // Int and Bool need no range check.
    case TEK::Int: return v.i;
    case TEK::Bool: return v.b ? -1 : 0;
    case TEK::Var:
      // Integer and Boolean variants are read directly, so 64-bit values keep precision that a
      // detour through double would lose. Other variants fall through to the double path.
      if (v.v->IsInteger() || v.v->Kind() == vkBoolean) return v.v->AsInt64();
      [[fallthrough]];
    default: {
      double d = QKExprToDouble(v);
      // The negated form also rejects NaN, because every comparison with NaN is false. The upper
      // bound is exclusive because 2^63 does not fit in int64.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw EQKInvalidCast("Value " + QKDoubleToText(d) + " is out of the integer range");
      // Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3.
      return int64_t(d);
    }
  }
}

double QKExprToDate(const TEV& v, const TQKFormatSettings& fs) {
  switch (v.k) {
    case TEK::Date: return v.d;
    case TEK::Str: {
      TQKTimeStamp ts;
      std::string_view t = TrimBlanks(v.s);
      // The first attempt uses the caller's settings. If it fails, the same text is retried with a
      // year/month/day short date format.
      if (!QKTryParseDateTime(t, fs, ts)) {
        // ISO form regardless of the settings' field order.
        TQKFormatSettings iso = fs;
        iso.shortDateFormat = "yyyy/mm/dd";
        if (!QKTryParseDateTime(t, iso, ts)) ThrowConvert(v.s, "date and time");
      }
      return QKTimeStampToCalendar(ts);
    }
    case TEK::Var:
      if (v.v->IsDate()) return v.v->AsDateTime();
      return v.v->AsDouble();
    // Numbers are taken as the day value that a Date TEV holds in d.
    default: return QKExprToDouble(v);
  }
}

// The returned view may point into buf, into v's own text, into the variant's storage or into a
// string literal. It is valid only while those stay unchanged. NULL gives an empty view, which
// cannot be told apart from an empty string.
std::string_view QKExprToText(const TEV& v, std::string& buf, const TQKFormatSettings& fs) {
  switch (v.k) {
    case TEK::Null: return {};
    case TEK::Str: return v.s;
    case TEK::Bool: return v.b ? "True" : "False";
    case TEK::Int: {
      // 24 bytes hold any int64: at most 19 digits plus a sign.
      char tmp[24];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, v.i);
      buf.assign(tmp, r.ptr);
      return buf;
    }
    case TEK::Dbl: buf = QKDoubleToText(v.d); return buf;
    case TEK::Date: buf = QKDateTimeToText(QKCalendarToTimeStamp(v.d), fs); return buf;
    case TEK::Var:
      if (v.v->Kind() == vkString || v.v->Kind() == vkBytes) return v.v->StrView();
      if (v.v->IsDate()) {
        buf = QKDateTimeToText(QKCalendarToTimeStamp(v.v->AsDateTime()), fs);
        return buf;
      }
      buf = v.v->AsString();
      return buf;
  }
  return {};
}

void QKExprToValue(const TEV& v, TQKDataType type, TQKValue& out) {
  switch (v.k) {
    case TEK::Null: out.SetNull(); return;
    case TEK::Bool: out.SetBoolean(v.b); return;
    case TEK::Int:
      // The type only narrows the result: an Int goes into Int16 or Int32 when it fits the range.
      // Otherwise it is stored as Int64, and dtDouble converts it to a double.
      switch (type) {
        case dtDouble: out.SetDouble(double(v.i)); return;
        case dtInt16:
          if (v.i >= INT16_MIN && v.i <= INT16_MAX) { out.SetInt16(int16_t(v.i)); return; }
          break;
        case dtInt32:
          if (v.i >= INT32_MIN && v.i <= INT32_MAX) { out.SetInt32(int32_t(v.i)); return; }
          break;
        default: break;
      }
      out.SetInt64(v.i);
      return;
    case TEK::Dbl:
      // A whole double within about ±9.2e18 is re-entered as an Int so that the integer range
      // checks above apply. For example, 5.0 with dtInt16 becomes SetInt16(5), while 5.5 stays a
      // double.
      if ((type == dtInt32 || type == dtInt16 || type == dtInt64) && std::trunc(v.d) == v.d &&
          v.d >= -9.2e18 && v.d <= 9.2e18) {
        TEV i = TEV::Int(int64_t(v.d));
        QKExprToValue(i, type, out);
        return;
      }
      out.SetDouble(v.d);
      return;
    case TEK::Date: out.SetDateTime(v.d); return;
    case TEK::Str:
      // The result is a wide string when the text came from one or when the target type is wide.
      if (v.wide || type == dtWideString || type == dtWideMemo) out.SetWideString(QKUtf8ToUtf16(v.s));
      else out.SetString(v.s);
      return;
    case TEK::Var: out = *v.v; return;
  }
}

// The returned TEV may refer to v (its text or the variant itself) or to storage for converted
// wide text. Both must outlive it.
TEV QKExprFromValue(const TQKValue& v, std::string& storage) {
  switch (v.Kind()) {
    case vkUnassigned:
    case vkNull: return TEV::Null();
    case vkBoolean: return TEV::Bool(v.RawBoolean());
    case vkSByte: case vkInt16: case vkInt32: case vkInt64:
    case vkByte: case vkUInt16: case vkUInt32: return TEV::Int(v.RawInt64());
    case vkUInt64:
      // RawInt64 is negative exactly when the top bit of the unsigned value is set. Only those
      // values stay as a variant reference; the rest become plain Int.
      if (v.RawInt64() >= 0) return TEV::Int(v.RawInt64());
      return TEV::Var(&v);
    case vkDouble: return TEV::Dbl(v.RawDouble());
    case vkDateTime: return TEV::Date(v.RawDouble());
    case vkTimeStamp: return TEV::Date(QKTimeStampToCalendar(v.RawTimeStamp()));
    case vkString:
    case vkBytes: return TEV::Str(v.StrView());
    case vkWideString:
      storage.clear();
      Utf16Append(storage, v.WideView());
      return TEV::Str(storage, true);
    // Kinds with no TEV form, such as currency or BCD, are handled by reference through the
    // variant routines.
    default: return TEV::Var(&v);
  }
}

namespace {
// Materialises a TEV as a variant with no type hint, so that it can be passed to the QKValue
// routines next to a real variant.
TQKValue ToTemp(const TEV& v) {
  TQKValue t;
  QKExprToValue(v, dtUnknown, t);
  return t;
}
}  // namespace

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------
int QKExprCompare(const TEV& a, const TEV& b, bool noCase) {
  // Returns -1, 0 or 1, or 2 when the operands are unordered. NULL sorts below every value, and
  // two NULLs are equal.
  bool an = a.IsNull(), bn = b.IsNull();
  if (an || bn) return (an && bn) ? 0 : (an ? -1 : 1);
  if (a.k == TEK::Var || b.k == TEK::Var) {
    TQKValueRelation r = a.k == TEK::Var && b.k == TEK::Var ? QKValueCompare(*a.v, *b.v, noCase)
                         : a.k == TEK::Var                  ? QKValueCompare(*a.v, ToTemp(b), noCase)
                                                            : QKValueCompare(ToTemp(a), *b.v, noCase);
    // Any other relation from QKValueCompare is reported as unordered.
    switch (r) {
      case vrLessThan: return -1;
      case vrEqual: return 0;
      case vrGreaterThan: return 1;
      default: return 2;
    }
  }
  if (a.k == TEK::Str && b.k == TEK::Str) return CompareText(a.s, b.s, noCase);
  // When either side is Boolean, the other side is converted. Text goes through TextToBool and
  // throws if unrecognised; numbers count as true when non-zero. False sorts below true, so
  // Bool(true) against Int 0 gives 1.
  if (a.k == TEK::Bool || b.k == TEK::Bool) {
    bool x, y;
    if (a.k == TEK::Bool) x = a.b;
    else if (a.k == TEK::Str) { if (!TextToBool(a.s, x)) ThrowConvert(a.s, "Boolean value"); }
    else x = QKExprToDouble(a) != 0;
    if (b.k == TEK::Bool) y = b.b;
    else if (b.k == TEK::Str) { if (!TextToBool(b.s, y)) ThrowConvert(b.s, "Boolean value"); }
    else y = QKExprToDouble(b) != 0;
    return x == y ? 0 : (x ? 1 : -1);
  }
  // Two Ints compare exactly, without passing through double.
  if (a.k == TEK::Int && b.k == TEK::Int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  // A string next to a Date is parsed as a date with the default format settings, not with the
  // expression's own settings.
  if (a.k == TEK::Date && b.k == TEK::Str)
    return Sign3(a.d, QKExprToDate(b, QKDefaultFormatSettings()));
  if (a.k == TEK::Str && b.k == TEK::Date)
    return Sign3(QKExprToDate(a, QKDefaultFormatSettings()), b.d);
  // All remaining pairs compare as doubles. A string that is not numeric throws here.
  return Sign3(QKExprToDouble(a), QKExprToDouble(b));
}

// Always case-sensitive, whatever the expression options are.
bool QKExprEqual(const TEV& a, const TEV& b) { return QKExprCompare(a, b, false) == 0; }

// ---------------------------------------------------------------------------
// LIKE
// ---------------------------------------------------------------------------
void QKLikeCompile(std::string_view pattern, uint32_t escape, bool noCase, TQKLikePattern& out) {
  // Rebuilds the pattern from scratch, so a TQKLikePattern can be reused for each new pattern.
  out.items.clear();
  out.noCase = noCase;
  out.empty = pattern.empty();
  // A lone "%" matches everything, including an empty value.
  out.matchAll = pattern == "%";
  for (size_t i = 0; i < pattern.size();) {
    uint32_t c = QKUtf8Decode(pattern, i);
    // The escape makes the next code point literal. An escape at the very end of the pattern has
    // nothing to escape and is handled as an ordinary character.
    if (c == escape && i < pattern.size()) {
      uint32_t lit = QKUtf8Decode(pattern, i);
      out.items.push_back({TQKLikePattern::pkChar, noCase ? QKExprUpperChar(lit) : lit});
    } else if (c == '%') {
      // Consecutive "%" collapse into one item, because they match the same set of values.
      if (out.items.empty() || out.items.back().kind != TQKLikePattern::pkAny)
        out.items.push_back({TQKLikePattern::pkAny, 0});
    } else if (c == '_') {
      out.items.push_back({TQKLikePattern::pkOne, 0});
    } else {
      // With noCase, literals are stored upper-cased, and QKLikeMatch upper-cases value characters
      // before comparing.
      out.items.push_back({TQKLikePattern::pkChar, noCase ? QKExprUpperChar(c) : c});
    }
  }
  // 'abc%': every item a literal but the last, which is "%".
  out.prefixOnly = false;
  out.prefix.clear();
  const size_t n = out.items.size();
  // The prefix shortcut is used only when case matters, because it compares raw bytes. At least
  // two items are required, so at least one literal precedes the "%".
  if (!noCase && n >= 2 && out.items[n - 1].kind == TQKLikePattern::pkAny) {
    bool literal = true;
    for (size_t i = 0; i + 1 < n && literal; ++i) literal = out.items[i].kind == TQKLikePattern::pkChar;
    if (literal) {
      // Escaped literals count as well. With escape '\', the pattern 'a\%%' gives the prefix "a%".
      for (size_t i = 0; i + 1 < n; ++i) QKUtf8Append(out.prefix, out.items[i].cp);
      out.prefixOnly = true;
    }
  }
}

// Iterative wildcard match: on a mismatch the last "%" absorbs one more value
// character, so the cost is bounded by value length times pattern length.
bool QKLikeMatch(const TQKLikePattern& p, std::string_view v) {
  // The two shortcuts run before the empty checks, so an empty value can match only through them.
  if (p.matchAll) return true;
  if (p.prefixOnly) return v.size() >= p.prefix.size() && v.compare(0, p.prefix.size(), p.prefix) == 0;
  // Past the shortcuts, an empty value or an empty pattern never matches.
  if (v.empty() || p.empty) return false;
  const size_t n = p.items.size();
  size_t vi = 0, pi = 0;
  // starP == SIZE_MAX means no "%" has been passed yet, so a mismatch fails at once. starV is
  // where that "%" began absorbing value characters.
  size_t starP = SIZE_MAX, starV = 0;
  while (vi < v.size()) {
    if (pi < n) {
      const TQKLikePattern::Item& it = p.items[pi];
      if (it.kind == TQKLikePattern::pkAny) {
        starP = pi++;
        starV = vi;
        continue;
      }
      size_t next = vi;
      uint32_t c;
      // ASCII bytes are read without calling the decoder.
      if (uint8_t(v[vi]) < 0x80) { c = uint8_t(v[vi]); next = vi + 1; }
      else c = QKUtf8Decode(v, next);
      if (it.kind == TQKLikePattern::pkOne || (p.noCase ? QKExprUpperChar(c) : c) == it.cp) {
        vi = next;
        ++pi;
        continue;
      }
    }
    // Backtracking: the pattern restarts just after the last "%", and the "%" swallows one more
    // value character. Example: 'a%c' against "abc". After 'a', "%" is recorded at value index 1;
    // 'c' fails against 'b', so starV moves to 2, and 'c' then matches.
    if (starP == SIZE_MAX) return false;
    pi = starP + 1;
    if (uint8_t(v[starV]) < 0x80) ++starV;
    else QKUtf8Decode(v, starV);
    vi = starV;
  }
  while (pi < n && p.items[pi].kind == TQKLikePattern::pkAny) ++pi;
  return pi == n;
}

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The expression
// ---------------------------------------------------------------------------
TQKExpression::TQKExpression(TQKExpressionOptions options, IQKStanExpressionDataSource* source)
    : options_(options), source_(source), settings_(QKDefaultFormatSettings()) {}

// nodes_ owns every node through unique_ptr. The raw TNode pointers held elsewhere only borrow
// them.
TQKExpression::~TQKExpression() = default;

void* TQKExpression::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanExpressionEvaluator);
  // Interface IDs other than the evaluator's fall back to the base object's lookup.
  return TQKComObject::QueryInterface(iid);
}

TQKAggregateKind TQKExpression::GetSubAggregateKind(int32_t index) {
  // The index is checked before it selects an aggregate node. The node's function index then picks
  // the aggregate kind from the function table.
  if (index < 0 || size_t(index) >= aggregates_.size())
    throw EQKError("Sub-aggregate index " + std::to_string(index) + " is out of range");
  return QKExprFunctions()[size_t(aggregates_[size_t(index)]->funcIndex)].aggKind;
}

TQKDataType TQKExpression::ResultType() {
  if (!root_) return dtUnknown;
  // For an assignment, the result is the value written, so its type comes from the left side
  // rather than from the assignment node.
  if (root_->kind == nkOper && root_->op == opAssign) return root_->left->type;
  return root_->type;
}

// Node pointers stay valid as nodes_ grows, because only the unique_ptrs move, not the nodes.
TNode* TQKExpression::NewNode(uint8_t kind) {
  nodes_.push_back(std::make_unique<TNode>());
  TNode* n = nodes_.back().get();
  n->kind = kind;
  return n;
}

// Turns the node into a constant in place. cval may refer to n->value or to n->cstr, which is why
// both are kept on the same node.
void TQKExpression::SetConst(TNode* n, TQKValue v) {
  n->kind = nkConst;
  n->value = std::move(v);
  n->cstr.clear();
  n->cval = QKExprFromValue(n->value, n->cstr);
  n->scope = scConst;
}

double TQKExpression::NowCalendar() {
  // The time is read at most once per evaluation, because Evaluate, EvaluateCondition and
  // EvaluateSubAggregateArg clear haveNow_. Every use within one row therefore sees the same
  // instant.
  if (!haveNow_) {
    TQKExprNowProc p = gNowProc.load(std::memory_order_acquire);
    now_ = QKTimeStampToCalendar(p ? p() : QKNow());
    haveNow_ = true;
  }
  return now_;
}

// NULL is false, and non-zero numbers and dates are true. Text must read as a Boolean or a number,
// or this throws.
bool TQKExpression::Truth(const TEV& v) {
  switch (v.k) {
    case TEK::Null: return false;
    case TEK::Bool: return v.b;
    case TEK::Int: return v.i != 0;
    case TEK::Dbl:
    case TEK::Date: return v.d != 0;
    case TEK::Str: {
      bool r;
      if (!TextToBool(v.s, r)) ThrowConvert(v.s, "Boolean value");
      return r;
    }
    case TEK::Var: return v.v->AsBoolean();
  }
  return false;
}

void TQKExpression::ReadColumn(TNode* n, TEV& out) {
  using K = TQKExprColumnPlan::TKind;
  // The typed path reads straight from the row buffer using the plan that Finish chose. Without a
  // row buffer or a plan, the source is asked for a cell, and failing that for a full variant.
  if (rowBuf_ && n->plan.kind != K::None) {
    const TQKExprColumnPlan& pl = n->plan;
    // A set bit means a value is present; a clear bit means NULL.
    if (!(rowBuf_[pl.nullByte] & pl.nullMask)) {
      out = TEV::Null();
      return;
    }
    const uint8_t* p = rowBuf_ + pl.offset;
    // memcpy allows unaligned offsets. The type that is loaded follows the argument passed to the
    // lambda.
    auto load = [p](auto v) {
      std::memcpy(&v, p, sizeof v);
      return v;
    };
    switch (pl.kind) {
      case K::Bool16: out = TEV::Bool(load(int16_t()) != 0); return;
      case K::Int8: out = TEV::Int(load(int8_t())); return;
      case K::Int16: out = TEV::Int(load(int16_t())); return;
      case K::Int32: out = TEV::Int(load(int32_t())); return;
      case K::Int64: out = TEV::Int(load(int64_t())); return;
      case K::UInt8: out = TEV::Int(load(uint8_t())); return;
      case K::UInt16: out = TEV::Int(load(uint16_t())); return;
      case K::UInt32: out = TEV::Int(load(uint32_t())); return;
      case K::Double: out = TEV::Dbl(load(double())); return;
      case K::Text16:
        // A two-byte length comes before the text. The view points into the row buffer, so it is
        // valid only for the current row.
        out = TEV::Str(std::string_view(reinterpret_cast<const char*>(p + 2), load(uint16_t())));
        return;
      case K::Date32:
      case K::Time32:
      case K::DateTimeMs:
      case K::Stamp: out = TEV::Date(QKExprPlanDate(pl.kind, p)); return;
      case K::None: break;
    }
  }
  TQKExprCell cell;
  // Values that have no plain TEV form are stored in the node's own variant and referenced from
  // there. These are UInt64 values above the int64 range, currency, BCD and GUID.
  if (source_->GetVarCell(n->colIndex, cell)) {
    switch (cell.kind) {
      case vkUnassigned:
      case vkNull: out = TEV::Null(); return;
      case vkBoolean: out = TEV::Bool(cell.b); return;
      case vkSByte: case vkInt16: case vkInt32: case vkInt64:
      case vkByte: case vkUInt16: case vkUInt32: out = TEV::Int(cell.i); return;
      case vkUInt64:
        if (cell.i >= 0) { out = TEV::Int(cell.i); return; }
        n->var.SetUInt64(uint64_t(cell.i));
        out = TEV::Var(&n->var);
        return;
      case vkDouble: out = TEV::Dbl(cell.d); return;
      case vkDateTime: out = TEV::Date(cell.d); return;
      case vkTimeStamp: out = TEV::Date(QKTimeStampToCalendar(cell.ts)); return;
      case vkString:
      case vkBytes: out = TEV::Str(cell.str); return;
      case vkWideString:
        // Wide text is converted into the node's buffer. The TEV refers to that buffer, so it is
        // valid until this node is read again.
        n->buf.clear();
        Utf16Append(n->buf, cell.wide);
        out = TEV::Str(n->buf, true);
        return;
      case vkCurrency: n->var.SetCurrency(cell.i); out = TEV::Var(&n->var); return;
      case vkBCD: n->var.SetBcd(cell.bcd); out = TEV::Var(&n->var); return;
      case vkGUID: n->var.SetGUID(cell.guid); out = TEV::Var(&n->var); return;
      default: break;
    }
  }
  // Last resort: a full variant copy, kept on the node because the returned TEV may refer to it.
  source_->GetVarData(n->colIndex, n->var);
  out = QKExprFromValue(n->var, n->buf);
}

void TQKExpression::Eval(TNode* n, TEV& out) {
  switch (n->kind) {
    // Constants and columns are handled outside the try block, so their errors are not wrapped.
    case nkConst: out = n->cval; return;
    case nkColumn: ReadColumn(n, out); return;
    default: break;
  }
  try {
    if (n->kind == nkOper) EvalOper(n, out);
    else EvalFunc(n, out);
  } catch (const std::exception& e) {
    // Each operator and function level wraps the error once more.
    const EQKError* qe = dynamic_cast<const EQKError*>(&e);
    // EQKError's own message is preferred over what(), so the wrapped text is the inner message
    // itself.
    std::string inner = qe ? qe->Message() : std::string(e.what());
    throw EQKException(ecExprEvalError, QKBuildErrorMessage({"Stan", "Eval"}, {TQKFmtArg(inner)}, ecExprEvalError));
  }
}

namespace {

// The relation 2 (unordered) satisfies only "not equal".
bool RelationHolds(uint8_t op, int rel) {
  switch (op) {
    case opEQ: return rel == 0;
    case opNE: return rel != 0;
    case opGE: return rel == 0 || rel == 1;
    case opLE: return rel == 0 || rel == -1;
    case opGT: return rel == 1;
    case opLT: return rel == -1;
    default: return false;
  }
}

bool IsTextValue(const TEV& v) {
  return v.k == TEK::Str || (v.k == TEK::Var && v.v->IsText());
}

}  // namespace

// One comparison with the expression options applied.
static bool CompareWithOptions(TQKExpression& e, TNode* n, uint8_t op, TEV a, TEV b) {
  // Only when both options are set are text operands replaced by upper-cased copies before
  // comparing.
  bool noCase = e.Options().Has(ekNoCase), partial = e.Options().Has(ekPartial);
  if (noCase && partial) {
    // Upper-cased copies in the node's reused buffers (no allocation once warm).
    if (n->argbuf.size() < 4) n->argbuf.resize(4);
    if (IsTextValue(a)) {
      QKExprUpper(QKExprToText(a, n->argbuf[0], e.Settings()), n->argbuf[2]);
      a = TEV::Str(n->argbuf[2]);
    }
    if (IsTextValue(b)) {
      QKExprUpper(QKExprToText(b, n->argbuf[1], e.Settings()), n->argbuf[3]);
      b = TEV::Str(n->argbuf[3]);
    }
  }
  // With the partial option, a trailing "*" on either string turns equality into a prefix test.
  // After the stars are removed, the right text must be a prefix of the left text: "Smithson" =
  // "Smith*" holds, but "Smith*" = "Smithson" does not.
  if (partial && (op == opEQ || op == opNE)) {
    bool eq;
    if (a.k == TEK::Str && b.k == TEK::Str && !a.s.empty() && !b.s.empty()) {
      std::string_view x = a.s, y = b.s;
      bool part = false;
      if (x.back() == '*') { x.remove_suffix(1); part = true; }
      if (y.back() == '*') { y.remove_suffix(1); part = true; }
      if (part) eq = x.size() >= y.size() && CompareText(x.substr(0, y.size()), y, noCase) == 0;
      else eq = CompareText(x, y, noCase) == 0;
    } else {
      // Operands that are not two non-empty strings use ordinary equality.
      eq = QKExprCompare(a, b, false) == 0;
    }
    return op == opEQ ? eq : !eq;
  }
  return RelationHolds(op, QKExprCompare(a, b, false));
}

static void Arith(TQKExpression& e, TNode* n, uint8_t op, const TEV& a, const TEV& b, TEV& out) {
  // The order of the cases below matters. NULL on either side gives NULL before any conversion is
  // tried.
  if (a.IsNull() || b.IsNull()) { out = TEV::Null(); return; }
  if (a.k == TEK::Var || b.k == TEK::Var) {
    TQKValue x = a.k == TEK::Var ? *a.v : ToTemp(a);
    TQKValue y = b.k == TEK::Var ? *b.v : ToTemp(b);
    switch (op) {
      case opAdd: case opConcat: n->var = QKValueAdd(x, y); break;
      case opSub: n->var = QKValueSub(x, y); break;
      case opMul: n->var = QKValueMul(x, y); break;
      // Division is the only operator left in this switch. The divisor is checked as a double
      // before the variant division runs.
      default: {
        if (QKExprToDouble(b) == 0) throw EQKInvalidCast("Division by zero");
        n->var = QKValueDiv(x, y);
        break;
      }
    }
    // The result lives in n->var, so out is valid until this node is evaluated again.
    out = QKExprFromValue(n->var, n->buf);
    return;
  }
  if (a.k == TEK::Str && b.k == TEK::Str && (op == opAdd || op == opConcat)) {
    // The combined length is checked before the buffer grows. The result is marked wide if either
    // side was wide.
    QKExprCheckLength(uint64_t(a.s.size()) + b.s.size());
    n->buf.assign(a.s);
    n->buf.append(b.s);
    out = TEV::Str(n->buf, a.wide || b.wide);
    return;
  }
  const TQKFormatSettings& fs = e.Settings();
  // Division always yields a double, even for two Ints: 7 / 2 gives 3.5.
  if (op == opDiv) {
    double y = QKExprToDouble(b);
    if (y == 0) throw EQKInvalidCast("Division by zero");
    double r = (a.k == TEK::Date ? a.d : QKExprToDouble(a)) / y;
    if (!std::isfinite(r)) throw EQKInvalidCast("Floating point overflow");
    out = TEV::Dbl(r);
    return;
  }
  bool ad = a.k == TEK::Date, bd = b.k == TEK::Date;
  if (ad || bd) {
    // The difference of two dates, or of date strings, is a number of days as a double.
    if (op == opSub && (ad || a.k == TEK::Str) && (bd || b.k == TEK::Str)) {
      out = TEV::Dbl(QKExprToDate(a, fs) - QKExprToDate(b, fs));
      return;
    }
    // A number added to or subtracted from a date counts as days, so a date plus 1.5 moves it by a
    // day and a half.
    if ((op == opAdd || op == opConcat || op == opSub) && ad) {
      double days = QKExprToDouble(b);
      out = TEV::Date(op == opSub ? a.d - days : a.d + days);
      return;
    }
    if ((op == opAdd || op == opConcat) && bd) {
      out = TEV::Date(QKExprToDouble(a) + b.d);
      return;
    }
  }
  // Int arithmetic is checked for overflow. On overflow it falls through to doubles, so INT64_MAX
  // + 1 gives about 9.223372036854776e18.
  if (a.k == TEK::Int && b.k == TEK::Int) {
    int64_t r;
    bool ovf = op == opMul ? __builtin_mul_overflow(a.i, b.i, &r)
               : op == opSub ? __builtin_sub_overflow(a.i, b.i, &r)
                             : __builtin_add_overflow(a.i, b.i, &r);
    if (!ovf) { out = TEV::Int(r); return; }
  }
  double x = QKExprToDouble(a), y = QKExprToDouble(b), r;
  switch (op) {
    case opMul: r = x * y; break;
    case opSub: r = x - y; break;
    default: r = x + y; break;
  }
  // Overflow is reported only when finite inputs produce a non-finite result. Infinite or NaN
  // inputs pass through unchanged.
  if (!std::isfinite(r) && std::isfinite(x) && std::isfinite(y)) throw EQKInvalidCast("Floating point overflow");
  out = TEV::Dbl(r);
}

void TQKExpression::EvalOper(TNode* n, TEV& out) {
  switch (n->op) {
    case opAssign: {
      // The right node is the target column. The value is converted to that column's type and
      // written through the source, and out then reflects the stored value.
      Eval(n->left, out);
      QKExprToValue(out, n->right->type, n->var);
      source_->SetVarData(n->right->colIndex, n->var);
      out = QKExprFromValue(n->var, n->buf);
      return;
    }
    case opOr:
    case opAnd: {
      // Evaluation short-circuits at the first operand whose truth equals isOr. With no operands,
      // AND is true and OR is false.
      bool isOr = n->op == opOr;
      TEV t;
      for (TNode* a : n->args) {
        Eval(a, t);
        if (Truth(t) == isOr) { out = TEV::Bool(isOr); return; }
      }
      out = TEV::Bool(!isOr);
      return;
    }
    case opNot: {
      TEV t;
      Eval(n->left, t);
      out = TEV::Bool(!Truth(t));
      return;
    }
    case opEQ: case opNE: case opGE: case opLE: case opGT: case opLT: {
      // fastCmp is set only by Finish, and only when there are no options, the column has a
      // numeric plan and the constant is an Int or a Double.
      if (n->fastCmp && rowBuf_) {
        // The same relation QKExprCompare gives: NULL below every value,
        // integers compared as integers, anything else as doubles.
        const TQKExprColumnPlan& pl = n->left->plan;
        const TEV& c = n->right->cval;
        int rel;
        if (!(rowBuf_[pl.nullByte] & pl.nullMask)) {
          // NULL gives -1, so LT, LE and NE hold while EQ, GE and GT do not.
          rel = -1;
        } else {
          TEV a;
          ReadColumn(n->left, a);
          rel = a.k == TEK::Int && c.k == TEK::Int ? (a.i < c.i ? -1 : (a.i > c.i ? 1 : 0))
                                                   : Sign3(QKExprToDouble(a), QKExprToDouble(c));
        }
        out = TEV::Bool(RelationHolds(n->op, rel));
        return;
      }
      TEV a, b;
      Eval(n->left, a);
      TNode* r = n->right;
      // ANY stops at the first true comparison and ALL at the first false one. An empty list gives
      // false for both.
      if (r->kind == nkOper && (r->op == opAny || r->op == opAll)) {
        bool any = r->op == opAny, res = false;
        for (TNode* el : r->args) {
          Eval(el, b);
          res = CompareWithOptions(*this, n, n->op, a, b);
          if (res == any) break;
        }
        out = TEV::Bool(res);
        return;
      }
      Eval(r, b);
      out = TEV::Bool(CompareWithOptions(*this, n, n->op, a, b));
      return;
    }
    case opLike:
    case opNotLike: {
      TEV a, b;
      Eval(n->left, a);
      Eval(n->right, b);
      bool neg = n->op == opNotLike;
      // NULL on either side makes LIKE false and NOT LIKE true.
      if (a.IsNull() || b.IsNull()) { out = TEV::Bool(neg); return; }
      if (n->argbuf.size() < 2) n->argbuf.resize(2);
      std::string_view value = QKExprToText(a, n->argbuf[0], settings_);
      if (!n->like) n->like = std::make_unique<TQKLikePattern>();
      if (n->value.IsUnassigned()) {  // the pattern is not precompiled
        // Tab is the escape when none is given. Otherwise the escape is the first code point of
        // the escape text, and empty escape text keeps the tab.
        uint32_t esc = '\t';
        if (!n->args.empty()) {
          TEV ev;
          Eval(n->args[0], ev);
          std::string eb;
          std::string_view et = QKExprToText(ev, eb, settings_);
          if (!et.empty()) { size_t p = 0; esc = QKUtf8Decode(et, p); }
        }
        // A pattern that is not constant is recompiled for every row into the node's reusable
        // pattern object.
        std::string_view pat = QKExprToText(b, n->argbuf[1], settings_);
        QKLikeCompile(pat, esc, options_.Has(ekNoCase), *n->like);
      }
      out = TEV::Bool(QKLikeMatch(*n->like, value) != neg);
      return;
    }
    case opIsNull:
    case opIsNotNull: {
      TEV t;
      Eval(n->left, t);
      out = TEV::Bool(t.CountsAsNull() == (n->op == opIsNull));
      return;
    }
    // Membership uses QKExprEqual, which is case-sensitive whatever the options. Since two NULLs
    // compare equal, a NULL left side is found in a list that holds NULL.
    case opIn:
    case opNotIn: {
      TEV a, b;
      Eval(n->left, a);
      bool found = false;
      for (TNode* el : n->args) {
        Eval(el, b);
        if (QKExprEqual(a, b)) { found = true; break; }
      }
      out = TEV::Bool(found == (n->op == opIn));
      return;
    }
    case opConcat: case opAdd: case opSub: case opMul: case opDiv: {
      TEV a, b;
      Eval(n->left, a);
      Eval(n->right, b);
      Arith(*this, n, n->op, a, b, out);
      return;
    }
    // Both bounds are inclusive, and the upper bound is evaluated only when the lower one holds. 5
    // BETWEEN 1 AND 10 gives 1 and then -1, so it holds. A NULL value sorts below the lower bound
    // and fails.
    case opBetween:
    case opNotBetween: {
      TEV a, b;
      Eval(n->left, a);
      Eval(n->args[0], b);
      int r = QKExprCompare(a, b, false);
      bool in = r == 0 || r == 1;
      if (in) {
        Eval(n->args[1], b);
        r = QKExprCompare(a, b, false);
        in = r == 0 || r == -1;
      }
      out = TEV::Bool(in == (n->op == opBetween));
      return;
    }
    // ANY and ALL nodes reach this point only when they are evaluated outside a comparison.
    default:
      throw EQKError("ANY, SOME and ALL lists may only follow a comparison");
  }
}

void TQKExpression::EvalFunc(TNode* n, TEV& out) {
  const TQKFuncDesc& f = QKExprFunctions()[size_t(n->funcIndex)];
  // Aggregate results are computed by the source and fetched by index. Without a source they are
  // NULL.
  if (f.flags & ffAggregate) {
    if (!source_) { out = TEV::Null(); return; }
    source_->GetSubAggregateValue(n->aggIndex, n->var);
    out = QKExprFromValue(n->var, n->buf);
    return;
  }
  int argc = int(n->args.size());
  // Lazy functions receive no evaluated arguments and evaluate their argument nodes themselves.
  if (f.flags & ffLazy) {
    f.impl(*this, *n, nullptr, argc, out);
    return;
  }
  // argv must already be sized by PrepareNode, which Finish calls for every node.
  TEV* a = n->argv.data();
  for (int i = 0; i < argc; ++i) Eval(n->args[size_t(i)], a[i]);
  // Unless the function handles NULLs itself, any NULL argument makes the result NULL without
  // calling the function.
  if (!(f.flags & ffOwnNulls))
    for (int i = 0; i < argc; ++i)
      if (a[i].CountsAsNull()) { out = TEV::Null(); return; }
  f.impl(*this, *n, a, argc, out);
}

void TQKExpression::PrepareNode(TNode* n) {
  if (n->kind == nkFunc) {
    n->argv.resize(n->args.size());
    // The node gets at least two scratch strings, even when the function has fewer arguments.
    n->argbuf.resize(std::max<size_t>(n->args.size(), 2));
  }
}

namespace {
// A subtree is pure when its value cannot change between rows. Columns, assignments, and functions
// flagged volatile, aggregate or row-varying make it impure.
bool IsPure(TNode* n) {
  switch (n->kind) {
    case nkConst: return true;
    case nkColumn: return false;
    case nkFunc: {
      const TQKFuncDesc& f = QKExprFunctions()[size_t(n->funcIndex)];
      if (f.flags & (ffVolatile | ffAggregate | ffRowVarying)) return false;
      break;
    }
    default:
      if (n->op == opAssign) return false;
      if (n->left && !IsPure(n->left)) return false;
      if (n->right && !IsPure(n->right)) return false;
      break;
  }
  for (TNode* a : n->args)
    if (!IsPure(a)) return false;
  return true;
}
}  // namespace

// Works top-down: each subtree is first tried as a whole. A pure subtree is evaluated once and its
// node becomes a constant. The detached children stay owned by nodes_. For 2*3+x, the root is
// impure, but 2*3 folds to 6.
void TQKExpression::Fold(TNode* n) {
  if (n->kind == nkConst || n->kind == nkColumn) return;
  // ANY and ALL lists cannot be evaluated alone, so they are never folded as a whole.
  bool isList = n->kind == nkOper && (n->op == opAny || n->op == opAll);
  if (!isList && IsPure(n)) {
    try {
      TEV r;
      Eval(n, r);
      TQKValue v;
      // The value is converted to the node's declared type before it becomes the constant.
      QKExprToValue(r, n->type, v);
      n->left = n->right = nullptr;
      n->args.clear();
      SetConst(n, std::move(v));
      return;
    } catch (const std::exception&) {
      // Left for evaluation time, where the error is reported.
    }
  }
  if (n->left) Fold(n->left);
  if (n->right) Fold(n->right);
  for (TNode* a : n->args) Fold(a);
}

void TQKExpression::Finish() {
  // The order is fixed: argument storage, column plans, fast comparisons, folding, LIKE
  // precompilation, then the row filter.
  for (auto& n : nodes_) PrepareNode(n.get());
  // Typed column reads, chosen once: every plan must follow one layout.
  planLayout_ = 0;
  if (source_) {
    bool ok = true;
    for (auto& up : nodes_) {
      TNode* n = up.get();
      if (n->kind != nkColumn || n->colIndex < 0) continue;
      uint64_t layout = 0;
      // A failed request or a zero layout leaves the column without a plan, so it is read through
      // the source.
      if (!source_->GetVarPlan(n->colIndex, n->plan, layout) || layout == 0) {
        n->plan = {};
        continue;
      }
      // All plans read one shared row buffer, so a second layout makes every plan unusable.
      if (planLayout_ && planLayout_ != layout) ok = false;
      planLayout_ = layout;
    }
    if (!ok) {
      planLayout_ = 0;
      for (auto& up : nodes_) up->plan = {};
    }
    using K = TQKExprColumnPlan::TKind;
    for (auto& up : nodes_) {
      TNode* n = up.get();
      // Fast comparisons run before folding, so only right operands that are already constants
      // qualify. Any option disables them, because the options change comparison semantics.
      if (n->kind != nkOper || n->op < opEQ || n->op > opLT || !options_.Empty()) continue;
      const TNode* l = n->left;
      const TNode* r = n->right;
      if (!l || !r || l->kind != nkColumn || r->kind != nkConst) continue;
      // Boolean and text plans are excluded because the fast path compares numbers only.
      if (l->plan.kind == K::None || l->plan.kind == K::Bool16 || l->plan.kind == K::Text16) continue;
      if (r->cval.k != TEK::Int && r->cval.k != TEK::Dbl) continue;
      n->fastCmp = true;
    }
  }
  if (root_) Fold(root_);
  // LIKE with a constant pattern (and escape): compile the pattern once. A
  // compiled pattern is marked by a non-empty `value` on the LIKE node.
  for (auto& up : nodes_) {
    TNode* n = up.get();
    if (n->kind != nkOper || (n->op != opLike && n->op != opNotLike)) continue;
    // Precompiling needs both the pattern and the escape to be constants. This runs after folding,
    // so folded constants count.
    if (n->right->kind != nkConst || (!n->args.empty() && n->args[0]->kind != nkConst)) continue;
    // A NULL pattern is left for run time, where it yields the NULL result of LIKE.
    if (n->right->cval.IsNull()) continue;
    uint32_t esc = '\t';
    std::string eb, pb;
    if (!n->args.empty()) {
      std::string_view et = QKExprToText(n->args[0]->cval, eb, settings_);
      if (!et.empty()) { size_t p = 0; esc = QKUtf8Decode(et, p); }
    }
    std::string_view pat = QKExprToText(n->right->cval, pb, settings_);
    n->like = std::make_unique<TQKLikePattern>();
    QKLikeCompile(pat, esc, options_.Has(ekNoCase), *n->like);
    n->value.SetBoolean(true);
  }
  BuildRowFilter();
}

void TQKExpression::Evaluate(TQKValue& result) {
  // The cached time is cleared so that this evaluation reads it afresh.
  haveNow_ = false;
  BeginRow();
  TEV r;
  Eval(root_, r);
  // The result is converted to the expression's result type; for an assignment, that is the type
  // of the value written.
  QKExprToValue(r, ResultType(), result);
}

bool TQKExpression::EvaluateCondition() {
  haveNow_ = false;
  BeginRow();
  // With a row buffer and a built filter, the condition is answered by the filter without walking
  // the tree.
  if (rowBuf_ && filter_) return filter_->Matches(rowBuf_);
  TEV r;
  Eval(root_, r);
  // A Boolean result is returned directly. Anything else goes through Truth, which may throw for
  // text.
  if (r.k == TEK::Bool) return r.b;
  return Truth(r);
}

void TQKExpression::EvaluateSubAggregateArg(int32_t index, TQKValue& result) {
  if (index < 0 || size_t(index) >= aggregates_.size())
    throw EQKError("Sub-aggregate index " + std::to_string(index) + " is out of range");
  TNode* a = aggregates_[size_t(index)];
  // An aggregate without arguments reports "*" instead of evaluating anything.
  if (a->args.empty()) { result.SetString("*"); return; }
  haveNow_ = false;
  BeginRow();
  TEV r;
  Eval(a->args[0], r);
  QKExprToValue(r, a->args[0]->type, result);
}

}  // namespace exprimpl

void QKExprSetNowProc(TQKExprNowProc proc) noexcept {
  // Release order pairs with the acquire load in NowCalendar. Passing null restores QKNow. The
  // change applies to every expression from its next evaluation on.
  exprimpl::gNowProc.store(proc, std::memory_order_release);
}

}  // namespace qk
