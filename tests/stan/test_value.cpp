// The value type, decimals and the date module.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanValue.h"

using namespace qk;

namespace {
// Parses with '.' as separator and returns "ERR" when the reader refuses, else the writer's text,
// so one table can check accepted and rejected input alike as strings.
std::string Bcd(std::string_view text) {
  TQKBcd b;
  if (!QKBcdFromText(text, '.', b)) return "ERR";
  return QKBcdToText(b);
}
// Records a non-fatal failure naming the input when parsing fails, but still returns the record,
// so the calling test keeps running.
TQKBcd B(std::string_view t) {
  TQKBcd b;
  EXPECT_TRUE(QKBcdFromText(t, '.', b)) << t;
  return b;
}
}  // namespace

// The table shows the reader's rules: empty text reads as zero, surrounding spaces are dropped, an
// exponent is applied ("1.5E3" gives 1500), negative zero writes as "0", and trailing fraction
// zeros are not written.
TEST(Bcd, ReadAndWriteText) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0"},          {"", "0"},           {"12.50", "12.5"},  {" -0042.10 ", "-42.1"},
      {"+7", "7"},         {"1.5E3", "1500"},   {"2.5e-3", "0.0025"}, {"-0.000", "0"},
      {"abc", "ERR"},      {"1.2.3", "ERR"},    {"1e", "ERR"},      {"12x", "ERR"},
      {"99999999999999999999999999999999999999999999999999999999999999.5",  // 62 integer digits
       "99999999999999999999999999999999999999999999999999999999999999.5"},
      // 65 integer digits do not fit the record: an error, never an overflow.
      {"12345678901234567890123456789012345678901234567890123456789012345", "ERR"},
      // Fraction digits beyond 64 are rounded away.
      {"1.23456789012345678901234567890123456789012345678901234567890123456789",
       "1.234567890123456789012345678901234567890123456789012345678901235"},
  };
  for (auto& c : cases) EXPECT_EQ(Bcd(c.in), c.out) << c.in;
  TQKBcd z = B("0");
  EXPECT_EQ(z.precision, 8);
  EXPECT_EQ(z.Scale(), 2);
  // "12.50" keeps the zero as written: digits 1,2,5,0 give precision 4 and scale 2, even though
  // the text form is "12.5".
  TQKBcd t = B("12.50");
  EXPECT_EQ(t.precision, 4);
  EXPECT_EQ(t.Scale(), 2);
  // The writer's second argument is the separator it puts between integer and fraction digits.
  EXPECT_EQ(QKBcdToText(B("1234.5"), ','), "1234,5");
}

// Worked cases: "007.25" drops the two leading zeros, leaving 7,2,5 (precision 3, scale 2).
// "2.5e-3" becomes 0.0025, whose four fraction digits 0,0,2,5 give precision 4 and scale 4.
TEST(Bcd, ReaderPrecisionCountsTheDigitsAsWritten) {
  // Leading zeros of the integer part are not counted; zeros after the
  // separator are. The value reads back the same either way.
  struct {
    const char* in;
    int precision, scale;
    const char* text;
  } cases[] = {
      {"0.5", 1, 1, "0.5"},     {"0.05", 2, 2, "0.05"},   {"-0.5", 1, 1, "-0.5"},
      {"007.25", 3, 2, "7.25"}, {"12.50", 4, 2, "12.5"},  {".5", 1, 1, "0.5"},
      {"00", 1, 0, "0"},        {"2.5e-3", 4, 4, "0.0025"},
  };
  for (const auto& c : cases) {
    TQKBcd b = B(c.in);
    EXPECT_EQ(b.precision, c.precision) << c.in;
    EXPECT_EQ(b.Scale(), c.scale) << c.in;
    EXPECT_EQ(QKBcdToText(b), c.text) << c.in;
  }
}

// The in-place writer gives the same text as the string form for every
// valid decimal: odd and even precisions, zero and negative zero, scales
// from none to all digits, 64 digits, either separator. Raw records with
// padded precision (leading and trailing zero digits) too.
TEST(Bcd, CharsWriterMatchesTheText) {
  std::vector<TQKBcd> values;
  for (const char* t : {"0", "-0.000", "1", "-1", "0.5", "-0.0001", "10", "100.00", "123.45", "99999999999999.9999",
                        "-12345678901234567.8", "0.000000000000000000001",
                        "1234567890123456789012345678901234567890123456789012345678901234",
                        "0.1234567890123456789012345678901234567890123456789012345678901234"})
    values.push_back(B(t));
  // Padded records as a driver or a rescale leaves them: 18 digits, scale 4.
  auto raw = [](std::string_view digits, int scale, bool negative) {
    // Builds a record directly: precision is the digit count, the low bits of signScale hold the
    // scale and 0x80 marks a negative value. For example, ("000000000000072500", 4, false) holds
    // 7.25 with padding on both sides.
    TQKBcd r{};
    r.precision = uint8_t(digits.size());
    r.signScale = uint8_t(scale | (negative ? 0x80 : 0));
    for (size_t i = 0; i < digits.size(); ++i) r.SetDigit(int(i), digits[i] - '0');
    return r;
  };
  values.push_back(raw("000000000000072500", 4, false));
  // Every digit is zero but the sign bit is set: a padded negative zero, which must still write
  // the same as the string form.
  values.push_back(raw("000000000000000000", 4, true));
  values.push_back(raw("000000000000005000", 4, true));
  values.push_back(raw("123456789012340000", 4, false));
  // A single digit with scale 1, so every digit is a fraction digit: 0.1, where the writer must
  // add the leading "0".
  values.push_back(raw("1", 1, false));
  // A fixed seed for a linear congruential generator makes the 500 random records the same on
  // every run.
  uint32_t seed = 12345;
  for (int k = 0; k < 500; ++k) {
    seed = seed * 1103515245u + 12345u;
    TQKBcd r{};
    // Precision from 1 to 64.
    r.precision = uint8_t(1 + seed % 64);
    seed = seed * 1103515245u + 12345u;
    // Scale from 0 to min(precision, 63), so it fits below the sign bit; bit 16 of the seed picks
    // the sign. For example, precision 5 gives a scale from 0 to 5.
    r.signScale = uint8_t((seed % (std::min<uint32_t>(r.precision, 63) + 1u)) | ((seed >> 16) & 1 ? 0x80 : 0));
    for (int i = 0; i < r.precision; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Each digit comes from bits 8 and up of the seed, reduced to 0..9.
      r.SetDigit(i, int((seed >> 8) % 10));
    }
    values.push_back(r);
  }
  for (const TQKBcd& v : values) {
    for (char sep : {'.', ','}) {
      // QKBcdToChars writes no terminator; its return value is taken as the length of the text it
      // wrote into this buffer.
      char out[68];
      const size_t n = QKBcdToChars(v, sep, out);
      EXPECT_EQ(std::string(out, n), QKBcdToText(v, sep));
    }
  }
}

// Doubles and integers become the same record the text reader makes of
// their shortest text, byte for byte: plain and exponent forms, negative
// zero, tiny and huge magnitudes, integer limits.
TEST(Bcd, NumbersReadAsTheirText) {
  // Compares raw bytes, padding included, so the fast path must fill every byte exactly as the
  // text reader does.
  auto same = [](const TQKBcd& a, const TQKBcd& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  // std::to_chars gives the shortest text that reads back as the same number; parsing it with the
  // text reader yields the reference record.
  auto viaText = [](auto v, TQKBcd& out) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return QKBcdFromText(std::string_view(buf, size_t(r.ptr - buf)), '.', out);
  };
  std::vector<double> doubles = {0.0, -0.0, 1.0, -1.0, 0.5, -0.05, 2.5, 100.0, 1e15, 1e16, 1e21, 1e22, 1e-5, 1e-7,
                                 123.456, -98765.4321, 0.1, 0.30000000000000004, 5e-324, 1.7976931348623157e308,
                                 -2.2250738585072014e-308, 9007199254740993.0, 4503599627370496.5};
  // A 64-bit linear congruential generator with a fixed seed: 3000 repeatable random doubles.
  uint64_t seed = 99;
  for (int k = 0; k < 3000; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // whole is 0..999, frac lies in [0, 1), shift is -20..20 and the low bit picks the sign. For
    // example, whole 500, frac 0.5 and shift -3 give 0.25.
    const double whole = double((seed >> 20) % 1000);
    const double frac = double((seed >> 8) % 1000003) / 1000003.0;
    const int shift = int((seed >> 40) % 41) - 20;
    doubles.push_back((seed & 1 ? -1 : 1) * whole * frac * std::pow(10.0, shift));
  }
  for (double d : doubles) {
    TQKBcd fast, ref;
    // Both paths must agree on failure as well. 1.7976931348623157e308 has 309 integer digits,
    // more than a record holds, so the text reader rejects it and the fast path must reject it
    // too.
    const bool okFast = QKBcdFromDouble(d, fast), okRef = viaText(d, ref);
    ASSERT_EQ(okFast, okRef) << d;
    if (okRef) {
      EXPECT_TRUE(same(fast, ref)) << d;
    }
  }
  // Both limits are included; INT64_MIN's magnitude is one more than INT64_MAX, so its digits
  // cannot come from plain negation.
  for (int64_t i : {int64_t(0), int64_t(1), int64_t(-1), int64_t(10), int64_t(-100), int64_t(1234567890123LL),
                    INT64_MIN, INT64_MAX}) {
    TQKBcd ref;
    ASSERT_TRUE(viaText(i, ref));
    EXPECT_TRUE(same(QKBcdFromInt64(i), ref)) << i;
  }
  TQKBcd ref;
  // UINT64_MAX exceeds every int64, so it has its own converter.
  ASSERT_TRUE(viaText(UINT64_MAX, ref));
  EXPECT_TRUE(same(QKBcdFromUInt64(UINT64_MAX), ref));
}

TEST(Bcd, Arithmetic) {
  TQKBcd r;
  // Decimal addition is exact: 0.1 + 0.2 gives 0.3, with none of the binary double's error.
  ASSERT_TRUE(QKBcdAdd(B("0.1"), B("0.2"), r));
  EXPECT_EQ(QKBcdToText(r), "0.3");
  ASSERT_TRUE(QKBcdSub(B("1"), B("1.0001"), r));
  EXPECT_EQ(QKBcdToText(r), "-0.0001");
  ASSERT_TRUE(QKBcdMul(B("-1.5"), B("2.25"), r));
  EXPECT_EQ(QKBcdToText(r), "-3.375");
  // The third argument is the number of fraction digits kept. 1/3 at 5 digits gives 0.33333, and
  // 2/3 at 2 digits gives 0.67, rounded up.
  ASSERT_TRUE(QKBcdDiv(B("1"), B("3"), 5, r));
  EXPECT_EQ(QKBcdToText(r), "0.33333");
  ASSERT_TRUE(QKBcdDiv(B("2"), B("3"), 2, r));
  EXPECT_EQ(QKBcdToText(r), "0.67");
  // Division by zero reports false instead of throwing.
  EXPECT_FALSE(QKBcdDiv(B("1"), B("0"), 2, r));
  std::string big(40, '9');
  EXPECT_FALSE(QKBcdMul(B(big), B(big), r));  // 80 digits do not fit
  EXPECT_EQ(QKBcdCompare(B("-2"), B("1")), -1);
  // Equal values compare equal whatever their scale: 1.50 and 1.5.
  EXPECT_EQ(QKBcdCompare(B("1.50"), B("1.5")), 0);
  EXPECT_EQ(QKBcdCompare(B("10"), B("9.99")), 1);
  EXPECT_EQ(QKBcdCompare(B("-10"), B("-9.99")), -1);
  int64_t c;
  // Currency is the value times 10^4 as an integer: 1.23456 becomes 12345.6, which rounds to
  // 12346.
  ASSERT_TRUE(QKBcdToCurrency(B("1.23456"), c));
  EXPECT_EQ(c, 12346);
  int64_t i;
  // 9223372036854775808 is one above INT64_MAX and fails, while its negative is exactly INT64_MIN.
  EXPECT_FALSE(QKBcdToInt64(B("9223372036854775808"), i));
  ASSERT_TRUE(QKBcdToInt64(B("-9223372036854775808"), i));
  EXPECT_EQ(i, INT64_MIN);
  // -12345 / 10^4 = -1.2345.
  EXPECT_EQ(QKBcdToText(QKBcdFromCurrency(-12345)), "-1.2345");
  EXPECT_EQ(QKBcdToText(QKBcdFromUInt64(UINT64_MAX)), "18446744073709551615");
}

TEST(Value, LayoutAndSharing) {
  // The value's size is fixed at compile time; any change to its fields that alters the size stops
  // the build here.
  static_assert(sizeof(TQKValue) == 40);
  TQKValue s("hello");
  TQKValue t = s;
  // A copy shares the string buffer. Reassigning the copy on the next line must leave the
  // original's text intact.
  EXPECT_EQ(s.StrView().data(), t.StrView().data());  // shared, not copied
  t = TQKValue(int32_t(5));
  EXPECT_EQ(s.StrView(), "hello");
  // A moved-from value becomes unassigned, a state distinct from Null, as the last two checks
  // show.
  TQKValue m = std::move(s);
  EXPECT_TRUE(s.IsUnassigned());
  EXPECT_EQ(m.AsString(), "hello");
  EXPECT_TRUE(TQKValue::Null().IsNull());
  EXPECT_FALSE(TQKValue::Null().IsUnassigned());
}

TEST(Value, Coercions) {
  EXPECT_EQ(TQKValue(" 42 ").AsInt32(), 42);
  // Double to integer rounds half to even: 2.5 gives 2 and 3.5 gives 4.
  EXPECT_EQ(TQKValue(2.5).AsInt64(), 2);   // ties to even
  EXPECT_EQ(TQKValue(3.5).AsInt64(), 4);
  EXPECT_EQ(TQKValue(uint64_t(UINT64_MAX)).AsString(), "18446744073709551615");
  EXPECT_EQ(TQKValue(uint64_t(UINT64_MAX)).AsDouble(), 18446744073709551615.0);
  EXPECT_THROW(TQKValue(uint64_t(UINT64_MAX)).AsInt64(), EQKOverflow);
  // 2^40 fits in int64 but not in int32, so the narrowing throws instead of truncating.
  EXPECT_THROW(TQKValue(int64_t(1) << 40).AsInt32(), EQKOverflow);
  EXPECT_THROW(TQKValue(1e300).AsCurrency(), EQKOverflow);
  // Currency holds the value times 10^4, so INT64_MAX cannot be scaled.
  EXPECT_THROW(TQKValue(int64_t(INT64_MAX)).AsCurrency(), EQKOverflow);
  EXPECT_THROW(TQKValue("x1").AsInt32(), EQKConvertError);
  // A double's text is its shortest round-trip form, not a fixed number of decimals.
  EXPECT_EQ(TQKValue(0.1).AsString(), "0.1");  // round-trip text, never two decimals
  EXPECT_EQ(TQKValue(1234.5).ToDisplayText(TQKFormatSettings{','}), "1234,5");
  // -27000 / 10^4 = -2.7, written without trailing zeros.
  EXPECT_EQ(TQKValue::Currency(-27000).AsString(), "-2.7");
  EXPECT_EQ(TQKValue("12.5").AsCurrency(), 125000);
  EXPECT_TRUE(TQKValue("TRUE").AsBoolean());
  // Any nonzero integer is true, 65536 included, though its low 16 bits are all zero.
  EXPECT_TRUE(TQKValue(int32_t(65536)).AsBoolean());
  EXPECT_EQ(TQKValue(u"Grüße").AsString(), "Grüße");
  EXPECT_EQ(TQKValue("Grüße").AsWideString(), u"Grüße");
  TQKGUID g = QKLibraryGUID(0x2001);
  EXPECT_EQ(TQKValue(g.ToString()).AsGUID(), g);
  EXPECT_EQ(TQKValue(QKMakeTimeStamp(2024, 2, 29, 13, 5, 7, 9)).AsString(), "2024-02-29 13:05:07.009");
  EXPECT_EQ(TQKValue("2024-02-29 13:05:07.009").AsTimeStamp(), QKMakeTimeStamp(2024, 2, 29, 13, 5, 7, 9));
  // 2023 is not a leap year, so February 29 is rejected rather than moved to March 1.
  EXPECT_THROW(TQKValue("2023-02-29").AsTimeStamp(), EQKConvertError);
}

TEST(Value, Compare) {
  struct {
    TQKValue a, b;
    TQKValueRelation r;
  } cases[] = {
      {TQKValue(int32_t(1)), TQKValue(1.0), vrEqual},
      {TQKValue(uint64_t(UINT64_MAX)), TQKValue(int64_t(-1)), vrGreaterThan},
      {TQKValue::Currency(15000), TQKValue(B("1.5")), vrEqual},
      {TQKValue::Currency(INT64_MAX), TQKValue::Currency(INT64_MAX - 1), vrGreaterThan},
      {TQKValue("abc"), TQKValue("abd"), vrLessThan},
      {TQKValue("ä"), TQKValue("z"), vrGreaterThan},  // code point order
      {TQKValue("10"), TQKValue(int32_t(9)), vrGreaterThan},
      {TQKValue::Null(), TQKValue::Null(), vrEqual},
      {TQKValue::Null(), TQKValue(int32_t(0)), vrNotEqual},
      {TQKValue::Bytes("\x80", 1), TQKValue::Bytes("\x7f", 1), vrGreaterThan},  // unsigned bytes
      {TQKValue(QKMakeTimeStamp(2000, 1, 1)), TQKValue::DateTime(QKTimeStampToCalendar(QKMakeTimeStamp(2000, 1, 1))), vrEqual},
      {TQKValue("x"), TQKValue(int32_t(1)), vrNotEqual},
  };
  for (auto& c : cases)
    EXPECT_EQ(QKValueCompare(c.a, c.b), c.r) << c.a.AsString() << " vs " << c.b.AsString();
  // The third argument makes the text comparison ignore case.
  EXPECT_EQ(QKValueCompare(TQKValue("ABC"), TQKValue("abc"), true), vrEqual);
}

TEST(Value, Arithmetic) {
  EXPECT_EQ(QKValueAdd(TQKValue(int32_t(2)), TQKValue(int32_t(3))).RawInt64(), 5);
  TQKValue big = QKValueAdd(TQKValue(int64_t(INT64_MAX)), TQKValue(int32_t(1)));
  // INT64_MAX + 1 does not fit int64; the result takes the unsigned 64-bit kind.
  EXPECT_EQ(big.Kind(), vkUInt64);  // overflow widens instead of wrapping
  EXPECT_EQ(QKValueAdd(TQKValue("a"), TQKValue("b")).AsString(), "ab");
  // Null in any operand makes the result Null.
  EXPECT_TRUE(QKValueAdd(TQKValue::Null(), TQKValue(1.0)).IsNull());
  // Currency(15000) is 1.5; 1.5 × 1.5 = 2.25 stays currency, stored as 22500.
  TQKValue c = QKValueMul(TQKValue::Currency(15000), TQKValue::Currency(15000));
  EXPECT_EQ(c.Kind(), vkCurrency);
  EXPECT_EQ(c.RawInt64(), 22500);
  TQKValue d = QKValueAdd(TQKValue(B("0.1")), TQKValue(B("0.2")));
  EXPECT_EQ(d.AsString(), "0.3");
  EXPECT_THROW(QKValueDiv(TQKValue(int32_t(1)), TQKValue(int32_t(0))), EQKZeroDivide);
  EXPECT_DOUBLE_EQ(QKValueDiv(TQKValue(int32_t(1)), TQKValue(int32_t(4))).RawDouble(), 0.25);
  TQKValue ts(QKMakeTimeStamp(2024, 2, 28, 12));
  // Adding 1.5 days to 2024-02-28 12:00 passes the leap day and lands on 2024-03-01 00:00.
  EXPECT_EQ(QKValueAdd(ts, TQKValue(1.5)).RawTimeStamp(), QKMakeTimeStamp(2024, 3, 1));
  EXPECT_DOUBLE_EQ(QKValueSub(TQKValue(QKMakeTimeStamp(2024, 3, 1)), ts).RawDouble(), 1.5);
  // Negating INT64_MIN gives 2^63, which only the unsigned kind holds.
  EXPECT_EQ(QKValueNeg(TQKValue(int64_t(INT64_MIN))).Kind(), vkUInt64);
}

TEST(Value, RawRoundTrip) {
  int16_t t = -1;
  // A raw boolean is a 16-bit integer; -1 reads as true.
  EXPECT_TRUE(QKValueFromRaw(dtBoolean, &t, 0).AsBoolean());
  uint32_t u = 4000000000u;
  EXPECT_EQ(QKValueFromRaw(dtUInt32, &u, 0).AsInt64(), 4000000000);
  char16_t w[] = u"ab";
  EXPECT_EQ(QKValueFromRaw(dtWideString, w, 2).AsString(), "ab");
  // A null data pointer gives a Null value whatever the field type.
  EXPECT_TRUE(QKValueFromRaw(dtInt32, nullptr, 0).IsNull());
  int32_t day = QKEncodeDayNumber(1899, 12, 30);
  // The day number of 1899-12-30 is the zero point of the calendar double.
  EXPECT_DOUBLE_EQ(QKValueFromRaw(dtDate, &day, 0).RawDouble(), 0.0);
}

TEST(Date, DayNumbersAndCalendar) {
  EXPECT_EQ(QKEncodeDayNumber(1, 1, 1), 1);
  EXPECT_EQ(QKEncodeDayNumber(1899, 12, 30), QK_DATE_DELTA);
  int y, m, d;
  QKDecodeDayNumber(QKEncodeDayNumber(2000, 2, 29), y, m, d);
  // Packing year, month and day into yyyymmdd checks all three in one comparison.
  EXPECT_EQ(y * 10000 + m * 100 + d, 20000229);
  EXPECT_EQ(QKDayOfWeek(QKEncodeDayNumber(2026, 12, 15)), 3);  // Tuesday
  // Calendar doubles, including dates before 1899-12-30.
  struct {
    TQKTimeStamp ts;
    double v;
  } cases[] = {
      {QKMakeTimeStamp(1899, 12, 30), 0.0},
      {QKMakeTimeStamp(1899, 12, 29, 6), -1.25},
      {QKMakeTimeStamp(1800, 1, 1, 18), -36522.75},
      {QKMakeTimeStamp(2002, 9, 29, 12), 37528.5},
  };
  for (auto& c : cases) {
    EXPECT_DOUBLE_EQ(QKTimeStampToCalendar(c.ts), c.v);
    EXPECT_EQ(QKCalendarToTimeStamp(c.v), c.ts) << c.v;
  }
}

TEST(Date, MillisecondRoundTrips) {
  // Every millisecond of a few sample days survives the double forms.
  for (int32_t dn : {QKEncodeDayNumber(1, 1, 1), QKEncodeDayNumber(1850, 6, 15), QKEncodeDayNumber(2026, 12, 15),
                     QKEncodeDayNumber(9999, 12, 31)}) {
    // The step of 604794 ms is not a whole number of seconds, so about 143 samples per day fall at
    // varying milliseconds.
    for (int64_t ms = 0; ms < QK_MSECS_PER_DAY; ms += 86399 * 7 + 1) {
      TQKTimeStamp ts = QKTotalMSecsToTimeStamp(int64_t(dn) * QK_MSECS_PER_DAY + ms);
      ASSERT_EQ(QKCalendarToTimeStamp(QKTimeStampToCalendar(ts)), ts);
      // Each timestamp must survive both double forms, the calendar one and the date-time one.
      ASSERT_EQ(QKDateTimeToTimeStamp(QKTimeStampToDateTime(ts)), ts);
    }
  }
  // 10:30:00.001 as a calendar fraction is just below the exact value in
  // binary; rounding keeps the millisecond where truncation would lose it.
  TQKTimeStamp t = QKMakeTimeStamp(1899, 12, 30, 10, 30, 0, 1);
  EXPECT_EQ(QKCalendarToMSecs(QKTimeStampToCalendar(t)), QKTimeStampToMSecs(t));
  // Nanoseconds scale with rounding and carry.
  EXPECT_EQ(QKTimeStampFromNanos(2024, 12, 31, 23, 59, 59, 999600000), QKMakeTimeStamp(2025, 1, 1));
  // 1499999 ns is 1.499999 ms, which rounds down to 1 ms.
  EXPECT_EQ(QKTimeStampFromNanos(2024, 1, 1, 0, 0, 0, 1499999), QKMakeTimeStamp(2024, 1, 1, 0, 0, 0, 1));
  // Milliseconds count from 1899-12-30: one day plus 1000 ms is 1899-12-31 00:00:01.
  EXPECT_EQ(QKMSecsToTimeStamp(QK_MSECS_PER_DAY + 1000), QKMakeTimeStamp(1899, 12, 31, 0, 0, 1));
}

TEST(Date, TextForms) {
  TQKFormatSettings fs;
  fs.shortDateFormat = "dd/mm/yyyy";
  // The date separator replaces each '/' of the short date format, giving "29.09.2002".
  fs.dateSeparator = '.';
  TQKTimeStamp ts = QKMakeTimeStamp(2002, 9, 29, 23, 59, 59, 999);
  EXPECT_EQ(QKDateTimeToText(ts, fs), "29.09.2002 23:59:59");
  // At midnight the time part is left out of the text.
  EXPECT_EQ(QKDateTimeToText(QKMakeTimeStamp(2002, 9, 29), fs), "29.09.2002");
  EXPECT_EQ(QKFormatDateTime("yyyy-mm-dd hh:nn:ss.zzz dddd mmm", ts, fs), "2002-09-29 23:59:59.999 Sunday Sep");
  EXPECT_EQ(QKFormatDateTime("h:mm am/pm", ts, fs), "11:59 pm");
  TQKTimeStamp p;
  ASSERT_TRUE(QKTryParseDateTime("29.09.2002 23:59:59.999", fs, p));
  EXPECT_EQ(p, ts);
  ASSERT_TRUE(QKTryParseDateTime("10:30", fs, p));
  // Text holding only a time takes the date 1899-12-30.
  EXPECT_EQ(p, QKMakeTimeStamp(1899, 12, 30, 10, 30));
  for (const char* bad : {"", "31.02.2002", "29.09.2002 24:00", "x", "29.09.2002 10:30 junk"})
    EXPECT_FALSE(QKTryParseDateTime(bad, fs, p)) << bad;
}

// Formats are read once and kept per thread; more formats than the cache
// holds, used in turn and from several threads, must each keep their result.
TEST(Date, FormatPlansKeepTheirResults) {
  TQKFormatSettings fs;
  fs.dateSeparator = '/';
  fs.timeSeparator = '.';
  const TQKTimeStamp ts = QKMakeTimeStamp(2024, 2, 5, 0, 7, 3, 45);
  // The time separator '.' replaces ':' in the output. Single 'h', 'm' and 's' drop leading zeros,
  // and hour 0 in 12-hour form writes as 12.
  const std::pair<const char*, const char*> cases[] = {
      {"yyyy-mm-dd hh:nn:ss", "2024-02-05 00.07.03"},
      {"d/m/yy", "5/2/24"},
      {"dd mmmm yyyy, ddd", "05 February 2024, Mon"},
      {"h:m:s.z AM/PM", "12.7.3.45 AM"},
      {"hh 'is hh' \"and mm\" mm", "00 is hh and mm 07"},
      {"zzz xyz", "045 x2445"},
      {"", ""},
      {"'unterminated", "unterminated"},
  };
  // Three rounds over the table make each format come back after the others have been used, so a
  // cached result must still be right.
  auto all = [&] {
    for (int round = 0; round < 3; ++round)
      for (const auto& [format, want] : cases)
        if (QKFormatDateTime(format, ts, fs) != want) return false;
    return true;
  };
  EXPECT_TRUE(all());
  for (const auto& [format, want] : cases) EXPECT_EQ(QKFormatDateTime(format, ts, fs), want) << format;
  std::string longText(300, 'q');
  // A 300-character quoted literal must appear whole in the output.
  EXPECT_EQ(QKFormatDateTime("\"" + longText + "\" yyyy", ts, fs), longText + " 2024");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Four threads run the rounds at once, and each must see every result right for the count to
  // reach 4.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { good += all() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(Date, ExtremeInputsStayDefinedAndInRange) {
  // The ends of the 64-bit range and doubles no integer holds: defined
  // results (the sanitizer build checks there is no overflow on the way).
  for (int64_t ms : {INT64_MIN, INT64_MIN + 1, INT64_MAX, int64_t(-1)}) {
    // Even the 64-bit limits and -1 must give an hour and a millisecond within their ranges.
    TQKTimeStamp ts = QKTotalMSecsToTimeStamp(ms);
    EXPECT_LE(ts.hour, 23u);
    EXPECT_LE(ts.fraction, 999u);
  }
  for (double v : {1e300, -1e300, 9.3e18, -9.3e18, 1e15})
    EXPECT_LE(QKCalendarToTimeStamp(v).hour, 23u) << v;
  // A fraction that rounds up stays within its second, day and year.
  TQKFormatSettings fs;
  fs.shortDateFormat = "yyyy/mm/dd";
  fs.dateSeparator = '-';
  TQKTimeStamp p;
  // .9999 s would round to 1000 ms; the parser keeps 999 instead of carrying into the next year.
  ASSERT_TRUE(QKTryParseDateTime("9999-12-31 23:59:59.9999", fs, p));
  EXPECT_EQ(p, QKMakeTimeStamp(9999, 12, 31, 23, 59, 59, 999));
  // .0004 s rounds down to 0 ms.
  ASSERT_TRUE(QKTryParseDateTime("2001-02-03 04:05:06.0004", fs, p));
  EXPECT_EQ(p, QKMakeTimeStamp(2001, 2, 3, 4, 5, 6, 0));
}

TEST(Value, OneSignOnly) {
  for (const char* bad : {"+-5", "+-0", "++5"}) {
    // EQKError is expected here, so any of its derived errors thrown for a doubled sign passes.
    EXPECT_THROW((void)TQKValue(bad).AsInt64(), EQKError) << bad;
    double d;
    // The double reader refuses a doubled sign in the same way.
    EXPECT_FALSE(QKDoubleFromText(bad, '.', d)) << bad;
  }
  EXPECT_EQ(TQKValue("+5").AsInt64(), 5);
  EXPECT_EQ(TQKValue("-5").AsInt64(), -5);
}
