// Readers of MySQL's text result values for the fetch hot path: each takes
// the value pointer and length that mysql_fetch_row / mysql_fetch_lengths
// give (no terminator needed, no strlen), reads fixed positions with
// plain digit loops (std::from_chars where a text is long), allocates
// nothing and answers false for text that does not have the layout (the
// caller reports the conversion error).
//
// Thread safety: pure functions.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "stan/nzQKStanIntf.h"

namespace qk {

// DATE, DATETIME and TIMESTAMP values.
struct TMySQLDateTime {
  int32_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t micro = 0;  // fraction in microseconds
  // "0000-00-00 00:00:00" (MySQL's zero date): the caller maps it to null.
  bool IsZero() const noexcept {
    return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 && micro == 0;
  }
};

// TIME values: -838:59:59.999999 .. 838:59:59.999999 (hours may exceed 23).
struct TMySQLTime {
  bool negative = false;
  uint32_t hours = 0;
  uint8_t minute = 0, second = 0;
  uint32_t micro = 0;
  int64_t TotalMicro() const noexcept {
    int64_t v = ((int64_t(hours) * 60 + minute) * 60 + second) * 1000000 + micro;
    return negative ? -v : v;
  }
  // Milliseconds, the fraction truncated toward zero.
  int64_t TotalMSecs() const noexcept { return TotalMicro() / 1000; }
};

// "YYYY-MM-DD".
bool MySQLParseDate(const char* p, size_t n, TMySQLDateTime& out) noexcept;
// Dashed layout "YYYY-MM-DD[ HH:MM:SS[.f{1,6}]]" (character 5 is "-"), or
// the compact layout of old TIMESTAMP(n) columns: "YYYYMMDDHHMMSS",
// "YYMMDDHHMMSS", "YYMMDDHHMM", "YYYYMMDD", "YYMMDD", "YYMM", "YY", each
// optionally followed by ".f{1,6}". Two-digit years follow MySQL's rule:
// 70-99 are 1970-1999, 00-69 are 2000-2069.
bool MySQLParseDateTime(const char* p, size_t n, TMySQLDateTime& out) noexcept;
// "[-]H+:MM:SS[.f{1,6}]".
bool MySQLParseTime(const char* p, size_t n, TMySQLTime& out) noexcept;

// The time stamp record (fraction rounded to milliseconds, carry included).
TQKTimeStamp MySQLToTimeStamp(const TMySQLDateTime& v) noexcept;

// Whole decimal text into an integer type; false on overflow, a sign an
// unsigned type cannot take, or any other character.
template <class I>
inline bool MySQLParseInt(const char* p, size_t n, I& out) noexcept {
  static_assert(std::is_integral_v<I>);
  if (n == 0) return false;
  const char* e = p + n;
  if (*p == '+') ++p;  // MySQL never writes it; from_chars would refuse it
  const char* digits = p;
  bool negative = false;
  if constexpr (std::is_signed_v<I>) {
    if (digits < e && *digits == '-') {
      negative = true;
      ++digits;
    }
  }
  // Up to 19 digits add up in 64 bits without overflow; longer texts
  // (leading zeros) go through from_chars, which reads them the same way.
  if (digits == e || e - digits > 19) {
    auto r = std::from_chars(p, e, out);
    return r.ec == std::errc() && r.ptr == e;
  }
  uint64_t v = 0;
  for (const char* q = digits; q < e; ++q) {
    const unsigned d = unsigned(*q) - unsigned('0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  if (negative) {
    if (v > uint64_t(std::numeric_limits<I>::max()) + 1) return false;
    out = v == 0 ? I(0) : I(-int64_t(v - 1) - 1);
    return true;
  }
  if (v > uint64_t(std::numeric_limits<I>::max())) return false;
  out = I(v);
  return true;
}
// DECIMAL text "[-]digits[.digits]" as the record QKBcdFromText makes of
// it (other texts are read by QKBcdFromText itself); false when it is not
// a number that fits.
bool MySQLParseDecimal(const char* p, size_t n, TQKBcd& out) noexcept;
bool MySQLParseDouble(const char* p, size_t n, double& out) noexcept;

// DECIMAL(M,0) as an integer type by its digit count M (lengths a value of
// that many digits can never overflow): unsigned <= 2 dtByte, <= 4 dtUInt16,
// <= 9 dtUInt32, <= 19 dtUInt64; signed <= 2 dtSByte, <= 4 dtInt16, <= 9
// dtInt32, <= 18 dtInt64; longer: dtUnknown (the caller uses BCD).
TQKDataType MySQLDecimalIntType(uint32_t digits, bool isUnsigned) noexcept;
// The digits of a DECIMAL column from its display length: one character is
// the point when there are decimals, one the sign when signed.
uint32_t MySQLDecimalPrecision(uint64_t length, uint32_t decimals, bool isUnsigned) noexcept;

}  // namespace qk
