// Readers of MySQL's text result values.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "phys/mysql/nzQKPhysMySQLParse.h"
#include "stan/nzQKStanValue.h"

namespace qk {
namespace {

// One expected parse; when ok is false the date fields are never compared.
struct DTCase {
  const char* text;
  bool ok;
  int year, month, day, hour, minute, second;
  uint32_t micro;
};

// Accepted: dashed date and time with one to six fraction digits, date only, and compact forms of
// 14, 12, 10, 8, 6 and 4 digits; two-digit years 24 and 69 read as 2024 and 2069, 70 and 99 as
// 1970 and 1999. Rejected: no seconds, a "T" separator, seven fraction digits, a bare dot, a
// letter, 13 digits and empty text.
TEST(MySQLParse, DateTimeLayouts) {
  const DTCase cases[] = {
      {"2024-02-29 13:14:15", true, 2024, 2, 29, 13, 14, 15, 0},
      {"2024-02-29 13:14:15.123456", true, 2024, 2, 29, 13, 14, 15, 123456},
      {"2024-02-29 13:14:15.5", true, 2024, 2, 29, 13, 14, 15, 500000},
      {"2024-02-29", true, 2024, 2, 29, 0, 0, 0, 0},
      {"0000-00-00 00:00:00", true, 0, 0, 0, 0, 0, 0, 0},
      {"20240229131415", true, 2024, 2, 29, 13, 14, 15, 0},
      {"20240229131415.250", true, 2024, 2, 29, 13, 14, 15, 250000},
      {"240229131415", true, 2024, 2, 29, 13, 14, 15, 0},
      {"9902281314", true, 1999, 2, 28, 13, 14, 0, 0},
      {"20240229", true, 2024, 2, 29, 0, 0, 0, 0},
      {"690101", true, 2069, 1, 1, 0, 0, 0, 0},
      {"7001", true, 1970, 1, 0, 0, 0, 0, 0},
      {"2024-02-29 13:14", false, 0, 0, 0, 0, 0, 0, 0},
      {"2024-02-29T13:14:15", false, 0, 0, 0, 0, 0, 0, 0},
      {"2024-02-29 13:14:15.1234567", false, 0, 0, 0, 0, 0, 0, 0},
      {"2024-02-29 13:14:15.", false, 0, 0, 0, 0, 0, 0, 0},
      {"2024-0a-29", false, 0, 0, 0, 0, 0, 0, 0},
      {"2024022913141", false, 0, 0, 0, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const DTCase& c : cases) {
    TMySQLDateTime v;
    // Parse from a buffer with no terminator after the value.
    std::string buf = std::string(c.text) + "99";
    ASSERT_EQ(MySQLParseDateTime(buf.data(), std::strlen(c.text), v), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v.year, c.year) << c.text;
    EXPECT_EQ(v.month, c.month) << c.text;
    EXPECT_EQ(v.day, c.day) << c.text;
    EXPECT_EQ(v.hour, c.hour) << c.text;
    EXPECT_EQ(v.minute, c.minute) << c.text;
    EXPECT_EQ(v.second, c.second) << c.text;
    EXPECT_EQ(v.micro, c.micro) << c.text;
  }
  TMySQLDateTime z;
  ASSERT_TRUE(MySQLParseDateTime("0000-00-00 00:00:00", 19, z));
  EXPECT_TRUE(z.IsZero());
}

TEST(MySQLParse, DateAndTimeStampRecord) {
  TMySQLDateTime d;
  EXPECT_TRUE(MySQLParseDate("1999-12-31", 10, d));
  EXPECT_EQ(d.year, 1999);
  // MySQLParseDate accepts only a date, not a date followed by a time.
  EXPECT_FALSE(MySQLParseDate("1999-12-31 00:00:00", 19, d));
  ASSERT_TRUE(MySQLParseDateTime("2024-12-31 23:59:59.999600", 26, d));
  // 999600 microseconds is 999.6 ms, which rounds up to 1000 ms; the carry runs through seconds,
  // minutes, hours, day and month into 2025-01-01 with fraction 0.
  TQKTimeStamp ts = MySQLToTimeStamp(d);  // rounds to the next millisecond: a new year
  EXPECT_EQ(ts.year, 2025);
  EXPECT_EQ(ts.month, 1);
  EXPECT_EQ(ts.fraction, 0u);
}

// TIME values run past 24 hours, up to 838, and a leading minus negates the whole value, fraction
// included, as -00:00:01.5 gives -1500000; the rejects are a missing seconds field, minute 60,
// dashes and a lone sign.
TEST(MySQLParse, TimeBeyondADayAndNegative) {
  struct Case {
    const char* text;
    bool ok;
    int64_t micro;
  } cases[] = {
      {"12:34:56", true, ((12 * 60 + 34) * 60 + 56) * 1000000LL},
      {"00:00:00.000001", true, 1},
      {"123:00:01", true, (123 * 3600 + 1) * 1000000LL},
      {"838:59:59.999999", true, ((838LL * 60 + 59) * 60 + 59) * 1000000LL + 999999},
      {"-838:59:59", true, -((838LL * 60 + 59) * 60 + 59) * 1000000LL},
      {"-00:00:01.5", true, -1500000},
      {"12:34", false, 0},
      {"12:60:00", false, 0},
      {"12-34-56", false, 0},
      {"-", false, 0},
  };
  for (const Case& c : cases) {
    TMySQLTime t;
    ASSERT_EQ(MySQLParseTime(c.text, std::strlen(c.text), t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t.TotalMicro(), c.micro) << c.text;
    }
  }
  TMySQLTime t;
  ASSERT_TRUE(MySQLParseTime("-100:00:00.0019", 15, t));
  // The value is -360000001900 microseconds; TotalMSecs gives -360000001, so the 0.9 ms beyond
  // whole milliseconds is dropped toward zero rather than rounded.
  EXPECT_EQ(t.TotalMSecs(), -360000001);
}

TEST(MySQLParse, IntegersAndDoubles) {
  int8_t i8 = 0;
  // Each width is range-checked: 128 overflows int8_t, one past UINT64_MAX overflows, and a minus
  // sign is refused for an unsigned target.
  EXPECT_TRUE(MySQLParseInt("-128", 4, i8));
  EXPECT_EQ(i8, -128);
  EXPECT_FALSE(MySQLParseInt("128", 3, i8));
  uint64_t u64 = 0;
  EXPECT_TRUE(MySQLParseInt("18446744073709551615", 20, u64));
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_FALSE(MySQLParseInt("18446744073709551616", 20, u64));
  EXPECT_FALSE(MySQLParseInt("-1", 2, u64));
  EXPECT_FALSE(MySQLParseInt("12a", 3, u64));
  EXPECT_FALSE(MySQLParseInt("", 0, u64));
  int64_t i64 = 0;
  EXPECT_TRUE(MySQLParseInt("-999999999999999999", 19, i64));
  double d;
  EXPECT_TRUE(MySQLParseDouble("-1.25e-3", 8, d));
  EXPECT_DOUBLE_EQ(d, -1.25e-3);
  // A comma is not read as a decimal point.
  EXPECT_FALSE(MySQLParseDouble("1,5", 3, d));
}

// The integer reader answers what std::from_chars answers (after a leading
// "+"), for every width, at the boundaries, with leading zeros and junk.
template <class I>
void ExpectIntLikeFromChars(const std::string& t) {
  I got{}, want{};
  const char* b = t.data();
  const char* e = b + t.size();
  // std::from_chars takes no plus sign, so one leading "+" is dropped before it reads; for "+-7"
  // the reference then reads "-7" and the parser is held to that answer.
  const char* f = b < e && *b == '+' ? b + 1 : b;
  const auto r = std::from_chars(f, e, want);
  // The reference succeeds only for non-empty text read to its very end without a range error, so
  // " 1", "1a" and "1.5" fail.
  const bool wantOk = !t.empty() && r.ec == std::errc() && r.ptr == e;
  EXPECT_EQ(MySQLParseInt(t.data(), t.size(), got), wantOk) << t << " as " << sizeof(I) << " bytes";
  if (wantOk) {
    EXPECT_EQ(got, want) << t;
  }
}

TEST(MySQLParse, IntegersReadAsFromCharsReadsThem) {
  const char* texts[] = {"0", "-0", "+7", "+-7", "-", "+", "", "1a", " 1", "127", "128", "-128", "-129", "255",
                         "256", "32767", "-32768", "65535", "65536", "2147483647", "-2147483648", "2147483648",
                         "4294967295", "4294967296", "9223372036854775807", "-9223372036854775808",
                         "9223372036854775808", "-9223372036854775809", "18446744073709551615",
                         "18446744073709551616", "99999999999999999999", "-0000000000000000000000042",
                         "0000000000000000000000000255", "00000000000000000000000000256", "1.5", "--1"};
  for (const char* c : texts) {
    const std::string t = c;
    // Every text is checked at all eight widths, since the same text can be in range for one and
    // out of range for another, as 255 is for uint8_t against int8_t.
    ExpectIntLikeFromChars<int8_t>(t);
    ExpectIntLikeFromChars<uint8_t>(t);
    ExpectIntLikeFromChars<int16_t>(t);
    ExpectIntLikeFromChars<uint16_t>(t);
    ExpectIntLikeFromChars<int32_t>(t);
    ExpectIntLikeFromChars<uint32_t>(t);
    ExpectIntLikeFromChars<int64_t>(t);
    ExpectIntLikeFromChars<uint64_t>(t);
  }
}

// DECIMAL texts become the very record QKBcdFromText makes (precision,
// scale, sign and digits), including the texts it reads its own way.
TEST(MySQLParse, DecimalsAreTheLibrarysRecord) {
  std::vector<std::string> texts = {"0", "-0", "00", "0.00", "-0.00", "0.5", "-0.5", "0.05", ".5", "5.", "1",
                                    "-1", "100", "100.5", "-123.4500", "0001.10", "12345678901234567890.0123456789",
                                    "9223372036854775807", "-9223372036854775808", "1e3", "+5", "", "-", "1.2.3",
                                    "12a", " 1"};
  // Long texts: 64 and 65 digits, scales 63 and 64.
  texts.push_back(std::string(64, '9'));
  texts.push_back(std::string(65, '9'));
  texts.push_back("-" + std::string(30, '7') + "." + std::string(34, '1'));
  texts.push_back("0." + std::string(63, '3'));
  texts.push_back("0." + std::string(64, '3'));
  texts.push_back("1." + std::string(63, '0'));
  for (const std::string& t : texts) {
    TQKBcd got, want;
    // Texts QKBcdFromText refuses must be refused by the parser too, and accepted texts must give
    // the same record.
    const bool wantOk = QKBcdFromText(t, '.', want);
    ASSERT_EQ(MySQLParseDecimal(t.data(), t.size(), got), wantOk) << t;
    if (!wantOk) continue;
    EXPECT_EQ(got.precision, want.precision) << t;
    EXPECT_EQ(got.signScale, want.signScale) << t;
    // memcmp over the whole digits array means unused digit slots must agree as well as the used
    // ones.
    EXPECT_EQ(std::memcmp(got.digits, want.digits, sizeof got.digits), 0) << t;
  }
}

TEST(MySQLParse, DecimalScaleZeroNeverOverflowsItsInteger) {
  struct Case {
    uint32_t digits;
    bool isUnsigned;
    TQKDataType type;
  } cases[] = {
      {1, true, dtByte},     {2, true, dtByte},      {3, true, dtUInt16},  {4, true, dtUInt16},
      {5, true, dtUInt32},   {9, true, dtUInt32},    {10, true, dtUInt64}, {19, true, dtUInt64},
      {20, true, dtUnknown}, {2, false, dtSByte},    {3, false, dtInt16},  {4, false, dtInt16},
      {5, false, dtInt32},   {9, false, dtInt32},    {10, false, dtInt64}, {18, false, dtInt64},
      {19, false, dtUnknown}, {65, false, dtUnknown},
  };
  // Unsigned: up to 2 digits fit a byte, 4 a UInt16, 9 a UInt32 and 19 a UInt64; signed: 2 for
  // SByte, 4 for Int16, 9 for Int32 and 18 for Int64, since 19 nines exceed INT64_MAX; past that
  // no integer type is given.
  for (const Case& c : cases)
    EXPECT_EQ(MySQLDecimalIntType(c.digits, c.isUnsigned), c.type)
        << c.digits << (c.isUnsigned ? " unsigned" : " signed");
  // The largest values of those digit counts fit their types.
  int64_t i64 = 0;
  EXPECT_TRUE(MySQLParseInt("-999999999999999999", 19, i64));
  uint64_t u64;
  EXPECT_TRUE(MySQLParseInt("9999999999999999999", 19, u64));
  uint8_t u8;
  EXPECT_TRUE(MySQLParseInt("99", 2, u8));
  // Display lengths: DECIMAL(19,0) signed is 20 characters, unsigned 19;
  // DECIMAL(19,4) signed is 21.
  EXPECT_EQ(MySQLDecimalPrecision(20, 0, false), 19u);
  EXPECT_EQ(MySQLDecimalPrecision(19, 0, true), 19u);
  EXPECT_EQ(MySQLDecimalPrecision(21, 4, false), 19u);
}

}  // namespace
}  // namespace qk
