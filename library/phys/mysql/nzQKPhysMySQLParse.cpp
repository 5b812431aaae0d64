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
  for (size_t i = len; i < 6; ++i) micro *= 10;
  return true;
}

bool Sep(const char* p, char c) noexcept { return *p == c; }

int32_t Century(int32_t yy) noexcept { return yy < 70 ? 2000 + yy : 1900 + yy; }

}  // namespace

bool MySQLParseDate(const char* p, size_t n, TMySQLDateTime& out) noexcept {
  out = TMySQLDateTime();
  if (n != 10 || !Sep(p + 4, '-') || !Sep(p + 7, '-')) return false;
  return Digits(p, 4, out.year) && Digits(p + 5, 2, out.month) && Digits(p + 8, 2, out.day);
}

bool MySQLParseDateTime(const char* p, size_t n, TMySQLDateTime& out) noexcept {
  out = TMySQLDateTime();
  const char* e = p + n;
  if (n >= 5 && p[4] == '-') {
    if (n < 10 || !MySQLParseDate(p, 10, out)) return false;
    if (n == 10) return true;
    if (n < 19 || p[10] != ' ' || !Sep(p + 13, ':') || !Sep(p + 16, ':')) return false;
    return Digits(p + 11, 2, out.hour) && Digits(p + 14, 2, out.minute) &&
           Digits(p + 17, 2, out.second) && Fraction(p + 19, e, out.micro);
  }
  // Compact layout: the digits run to the end or to the fraction.
  size_t len = 0;
  while (len < n && p[len] != '.') ++len;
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
  const bool negative = q < e && *q == '-';
  if (negative) ++q;
  while (q < e && *q == '0') ++q;
  TQKBcd b;
  int count = 0, frac = 0;
  bool point = false, nonZero = false, ok = q < e || (n > 1 && !negative);
  for (; q < e && ok; ++q) {
    const unsigned d = unsigned(*q) - unsigned('0');
    if (d <= 9) {
      if (count == TQKBcd::MaxDigits) {
        ok = false;
        break;
      }
      b.SetDigit(count++, int(d));
      nonZero = nonZero || d != 0;
      if (point) ++frac;
    } else if (*q == '.' && !point && q + 1 < e) {
      point = true;
    } else {
      ok = false;
    }
  }
  if (!ok || count == 0 || frac > 63) return QKBcdFromText(std::string_view(p, n), '.', out);
  b.precision = uint8_t(count);
  b.signScale = uint8_t(frac | (negative && nonZero ? 0x80 : 0));
  out = b;
  return true;
}

bool MySQLParseDouble(const char* p, size_t n, double& out) noexcept {
  if (n == 0) return false;
  const char* e = p + n;
  if (*p == '+') ++p;
  auto r = std::from_chars(p, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

TQKDataType MySQLDecimalIntType(uint32_t digits, bool isUnsigned) noexcept {
  return QKMySQLDecimalIntType(digits, isUnsigned);
}

uint32_t MySQLDecimalPrecision(uint64_t length, uint32_t decimals, bool isUnsigned) noexcept {
  uint64_t d = length;
  if (decimals > 0 && d > 0) --d;
  if (!isUnsigned && d > 0) --d;
  return uint32_t(d);
}

}  // namespace qk
