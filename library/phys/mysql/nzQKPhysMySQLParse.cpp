/*
 * Turns MySQL's text forms of dates, date-times, times, decimals and doubles into records using
 * fixed-position digit checks. The date and time readers share the Digits, D2/D4 and Fraction
 * helpers and reset their output first. MySQLParseDecimal packs digits straight into a TQKBcd and
 * hands any text it does not recognise to QKBcdFromText.
 */
#include "phys/mysql/nzQKPhysMySQLParse.h"

#include "phys/nzQKPhysMySQLMeta.h"

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

// Exactly `len` digits at p.
// (len is at most 9 here: the value adds up in 64 bits.)
template <class T>
bool Digits(const char* p, size_t len, T& out) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned d = unsigned(p[i]) - unsigned('0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  // Empty input fails, and so does a value above T's maximum, for example 300 read into a uint8_t.
  if (len == 0 || v > uint64_t(std::numeric_limits<T>::max())) return false;
  out = T(v);
  return true;
}

// ".f{1,6}" at p..e (or nothing); microseconds.
bool Fraction(const char* p, const char* e, uint32_t& micro) noexcept {
  micro = 0;
  if (p == e) return true;
  if (*p != '.') return false;
  ++p;
  const size_t len = size_t(e - p);
  if (len == 0 || len > 6) return false;
  if (!Digits(p, len, micro)) return false;
  // Pads the fraction to microseconds: ".5" reads as 5 and becomes 500000, while ".123456" stays
  // 123456.
  for (size_t i = len; i < 6; ++i) micro *= 10;
  return true;
}

bool Sep(const char* p, char c) noexcept { return *p == c; }

// Two-digit years: 69 becomes 2069 and 70 becomes 1970.
int32_t Century(int32_t yy) noexcept { return yy < 70 ? 2000 + yy : 1900 + yy; }

}  // namespace

namespace {

// Two and four digits at p (false for any other character).
inline bool D2(const char* p, uint8_t& out) noexcept {
  const unsigned a = unsigned(p[0]) - unsigned('0'), b = unsigned(p[1]) - unsigned('0');
  out = uint8_t(a * 10 + b);
  return a <= 9 && b <= 9;
}
inline bool D4(const char* p, int32_t& out) noexcept {
  uint8_t hi, lo;
  if (!D2(p, hi) || !D2(p + 2, lo)) return false;
  out = int32_t(hi) * 100 + lo;
  return true;
}

}  // namespace

bool MySQLParseDate(const char* p, size_t n, TMySQLDateTime& out) noexcept {
  out = TMySQLDateTime();
  // The text must be exactly ten characters with dashes at offsets 4 and 7. Month and day have no
  // range check, so MySQL's zero date "0000-00-00" still reads.
  if (n != 10 || !Sep(p + 4, '-') || !Sep(p + 7, '-')) return false;
  return D4(p, out.year) && D2(p + 5, out.month) && D2(p + 8, out.day);
}

bool MySQLParseDateTime(const char* p, size_t n, TMySQLDateTime& out) noexcept {
  out = TMySQLDateTime();
  const char* e = p + n;
  // A dash at offset 4 selects the dashed layout. A time part needs at least 19 characters, with a
  // space at offset 10 and colons at 13 and 16.
  if (n >= 5 && p[4] == '-') {
    if (n < 10 || !MySQLParseDate(p, 10, out)) return false;
    if (n == 10) return true;
    if (n < 19 || p[10] != ' ' || !Sep(p + 13, ':') || !Sep(p + 16, ':')) return false;
    return D2(p + 11, out.hour) && D2(p + 14, out.minute) && D2(p + 17, out.second) &&
           Fraction(p + 19, e, out.micro);
  }
  // Compact layout: the digits run to the end or to the fraction.
  size_t len = 0;
  while (len < n && p[len] != '.') ++len;
  // The fraction is checked before the digit count. For example, "991231.5" has six digits and
  // reads as year 1999, month 12, day 31, micro 500000.
  if (!Fraction(p + len, e, out.micro)) return false;
  size_t at = 0;
  if (len == 14 || len == 8) {
    if (!Digits(p, 4, out.year)) return false;
    at = 4;
  } else if (len == 12 || len == 10 || len == 6 || len == 4 || len == 2) {
    int32_t yy = 0;
    if (!Digits(p, 2, yy)) return false;
    out.year = Century(yy);
    at = 2;
  } else {
    return false;
  }
  // Parts are filled in order until the digits run out. "9912" sets only year 1999 and month 12,
  // leaving day and time at zero.
  uint8_t* parts[] = {&out.month, &out.day, &out.hour, &out.minute, &out.second};
  for (uint8_t* part : parts) {
    if (at >= len) break;
    if (!Digits(p + at, 2, *part)) return false;
    at += 2;
  }
  return true;
}

bool MySQLParseTime(const char* p, size_t n, TMySQLTime& out) noexcept {
  out = TMySQLTime();
  const char* e = p + n;
  if (p < e && *p == '-') {
    out.negative = true;
    ++p;
  }
  const char* colon = p;
  while (colon < e && *colon != ':') ++colon;
  const size_t hlen = size_t(colon - p);
  // The hours run up to the first colon and may have one to nine digits. At least ":MM:SS" must
  // follow. "-838:59:59.5" gives negative, 838, 59, 59 and micro 500000.
  if (hlen == 0 || hlen > 9 || e - colon < 6 || colon[3] != ':') return false;
  return Digits(p, hlen, out.hours) && Digits(colon + 1, 2, out.minute) &&
         Digits(colon + 4, 2, out.second) && out.minute < 60 && out.second < 60 &&
         Fraction(colon + 6, e, out.micro);
}

TQKTimeStamp MySQLToTimeStamp(const TMySQLDateTime& v) noexcept {
  return QKTimeStampFromNanos(v.year, v.month, v.day, v.hour, v.minute, v.second, v.micro * 1000u);
}

bool MySQLParseDecimal(const char* p, size_t n, TQKBcd& out) noexcept {
  // The server's layout, digits packed straight into the record: the
  // integer part's leading zeros dropped, every fraction digit kept,
  // precision = the digits kept, scale = the fraction digits. Anything
  // else (a bare "0", more than 64 digits, exponents) is QKBcdFromText's.
  const char* q = p;
  const char* e = p + n;
  // The sign and leading integer zeros are stripped first. A lone "0" leaves nothing to read, so
  // ok is false and QKBcdFromText reads it instead.
  const bool negative = q < e && *q == '-';
  if (negative) ++q;
  while (q < e && *q == '0') ++q;
  uint8_t d[TQKBcd::MaxDigits + 1];
  int count = 0, frac = 0;
  unsigned any = 0;
  bool ok = q < e || (n > 1 && !negative);
  const char* point = nullptr;
  for (; q < e; ++q) {
    const unsigned v = unsigned(*q) - unsigned('0');
    if (v <= 9) {
      if (count == TQKBcd::MaxDigits) {
        ok = false;
        break;
      }
      d[count++] = uint8_t(v);
      any |= v;
    } else if (*q == '.' && !point && q + 1 < e) {
      point = q;
      frac = -count;
    } else {
      ok = false;
      break;
    }
  }
  // Trace of "-012.50": the leading zero is stripped, the digits are 1,2,5,0, and frac = -2 + 4 =
  // 2. The result has precision 4, scale 2 and the sign bit.
  if (point) frac += count;
  if (!ok || count == 0 || frac > 63) return QKBcdFromText(std::string_view(p, n), '.', out);
  d[count] = 0;
  TQKBcd b;
  // Two digits go into each byte, high nibble first. With an odd count, the zero stored at
  // d[count] fills the last low nibble.
  for (int k = 0; k < count; k += 2) b.digits[k >> 1] = uint8_t((d[k] << 4) | d[k + 1]);
  b.precision = uint8_t(count);
  // A value whose digits are all zero, such as "-0.00", gets no sign bit.
  b.signScale = uint8_t(frac | (negative && any != 0 ? 0x80 : 0));
  out = b;
  return true;
}

bool MySQLParseDouble(const char* p, size_t n, double& out) noexcept {
  if (n == 0) return false;
  const char* e = p + n;
  // from_chars refuses a leading plus, so it is skipped here. The whole text must be consumed, so
  // "1.5x" fails.
  if (*p == '+') ++p;
  auto r = std::from_chars(p, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

TQKDataType MySQLDecimalIntType(uint32_t digits, bool isUnsigned) noexcept {
  return QKMySQLDecimalIntType(digits, isUnsigned);
}

uint32_t MySQLDecimalPrecision(uint64_t length, uint32_t decimals, bool isUnsigned) noexcept {
  uint64_t d = length;
  // Subtracts one character for the point and one for the sign. A signed DECIMAL(10,2) displays 12
  // characters and yields 10.
  if (decimals > 0 && d > 0) --d;
  if (!isUnsigned && d > 0) --d;
  return uint32_t(d);
}

}  // namespace qk
