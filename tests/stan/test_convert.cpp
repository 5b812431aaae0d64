// Value conversion: every allowed pair's main cases, the forbidden pairs,
// overflow and rounding, texts between UTF-8 and UTF-16, and the buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "stan/nzQKStanConvert.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanValue.h"

using namespace qk;

namespace {

// Converts a fixed-size value to a fixed-size value.
template <typename D, typename S>
D Cv(TQKDataType st, TQKDataType dt, const S& v) {
  // The value-initialised target matters for cases that only partly fill it; every caller's D must
  // be large enough for the target type, because the capacity passed is sizeof out.
  D out{};
  void* p = &out;
  size_t len = 0;
  QKConvertValue(st, dt, &v, sizeof v, p, sizeof out, len);
  // Conversions may point p at the source instead of writing (see the same-type and shared-text
  // cases below), so this check requires that a fixed-size pair fills the given target.
  EXPECT_EQ(p, static_cast<void*>(&out));
  return out;
}

// Converts a fixed-size value to 8-bit text.
template <typename S>
std::string ToAnsi(TQKDataType st, const S& v, const TQKFormatSettings& fs = QKDefaultFormatSettings()) {
  char buf[300];
  // Pre-filling with 'x' means a missing terminator shows up as 'x' rather than as a zero left in
  // memory; the check at buf[len] also needs len below 300.
  std::memset(buf, 'x', sizeof buf);
  void* p = buf;
  size_t len = 0;
  QKConvertValue(st, dtAnsiString, &v, sizeof v, p, sizeof buf, len, fs);
  EXPECT_EQ(buf[len], '\0');
  return std::string(buf, len);
}

// Converts 8-bit text to a fixed-size value.
template <typename D>
D FromAnsi(TQKDataType dt, std::string_view text, const TQKFormatSettings& fs = QKDefaultFormatSettings()) {
  D out{};
  void* p = &out;
  size_t len = 0;
  // The length passed is the character count of the view, so the text needs no terminator and may
  // hold embedded spaces.
  QKConvertValue(dtAnsiString, dt, text.data(), text.size(), p, sizeof out, len, fs);
  return out;
}

TQKBcd Bcd(std::string_view s) {
  TQKBcd b;
  // The text is parsed with '.' as the decimal separator; a failed parse reports the offending
  // text and still returns the record.
  EXPECT_TRUE(QKBcdFromText(s, '.', b)) << s;
  return b;
}
std::string BcdText(const TQKBcd& b) { return QKBcdToText(b, '.'); }

// Booleans are 16-bit values with all bits set for true, so true reads as -1 when signed and as
// 255 in a byte.
int16_t kTrue = -1, kFalse = 0;

}  // namespace

// ---------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------
TEST(StanConvert, ForbiddenPairsRaiseError19AndAllowedPairsAnswerSizeQueries) {
  // Every source and target pair is visited; a null source with length 5 and a null target make
  // each call a size query, so only the pair's permission is exercised.
  for (int s = 0; s < QK_DATA_TYPE_COUNT; ++s)
    for (int d = 0; d < QK_DATA_TYPE_COUNT; ++d) {
      auto st = TQKDataType(s), dt = TQKDataType(d);
      void* dst = nullptr;
      // Seven is a sentinel: a forbidden pair must throw before touching the length, which the
      // catch branch checks.
      size_t len = 7;
      // Same-type pairs count as allowed whatever the table says, matching the sharing behaviour
      // tested below.
      bool allowed = s == d || QKConversionAllowed(st, dt);
      if (allowed) {
        EXPECT_NO_THROW(QKConvertValue(st, dt, nullptr, 5, dst, 100, len))
            << QKDataTypeName(st) << " -> " << QKDataTypeName(dt);
      } else {
        try {
          QKConvertValue(st, dt, nullptr, 5, dst, 100, len);
          ADD_FAILURE() << QKDataTypeName(st) << " -> " << QKDataTypeName(dt) << " converted";
        } catch (const EQKException& e) {
          EXPECT_EQ(e.ErrorCode(), ecStanConversionNotSupported);
          EXPECT_STREQ(e.what(), "[Qorvik][Stan]-19. Data type conversion is not supported");
          EXPECT_EQ(len, 7u) << "nothing may be written before the error";
        }
      }
    }
}

TEST(StanConvert, AllowedTableFollowsTheTypeGroups) {
  struct Row {
    TQKDataType s, d;
    bool allowed;
  } rows[] = {
      {dtUnknown, dtUnknown, true},     {dtUnknown, dtInt32, false},
      {dtBoolean, dtDouble, false},     {dtBoolean, dtCurrency, false},  {dtBoolean, dtFmtBCD, true},
      {dtInt32, dtBoolean, true},       {dtUInt64, dtCurrency, true},    {dtInt16, dtDate, false},
      {dtDouble, dtBoolean, false},     {dtCurrency, dtBCD, true},       {dtDouble, dtGUID, false},
      {dtBCD, dtBoolean, true},         {dtTime, dtDate, false},         {dtDate, dtTime, false},
      {dtDateTime, dtTime, true},       {dtDateTimeStamp, dtDate, true}, {dtDate, dtWideString, true},
      {dtAnsiString, dtHBFile, true},   {dtWideString, dtGUID, true},    {dtAnsiString, dtRowSetRef, false},
      {dtByteString, dtWideMemo, true}, {dtByteString, dtInt32, false},  {dtBlob, dtAnsiString, false},
      {dtWideHMemo, dtBlob, true},      {dtRowSetRef, dtCursorRef, true}, {dtRowRef, dtArrayRef, false},
      {dtObject, dtObject, true},       {dtGUID, dtByteString, false},   {dtGUID, dtWideString, true},
  };
  // Each row checks one entry of the permission table, including refusals inside groups, such as
  // Time to Date, as well as across them.
  for (auto& r : rows)
    EXPECT_EQ(QKConversionAllowed(r.s, r.d), r.allowed) << QKDataTypeName(r.s) << " -> " << QKDataTypeName(r.d);
}

TEST(StanConvert, SameTypeSharesTheSourceAndSizeQueryTouchesNothing) {
  int32_t v = 5;
  void* dst = nullptr;
  size_t len = 0;
  QKConvertValue(dtInt32, dtInt32, &v, 4, dst, 4, len);
  // A same-type conversion copies nothing: the target pointer is redirected to the source and the
  // length is the source length.
  EXPECT_EQ(dst, &v);
  EXPECT_EQ(len, 4u);

  char untouched[4] = {'a', 'b', 'c', 'd'};
  dst = untouched;
  // With a null source the call only reports the longest text Int32 can produce; the target
  // pointer and its bytes must stay as they were.
  QKConvertValue(dtInt32, dtAnsiString, nullptr, 0, dst, sizeof untouched, len);
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(dst, static_cast<void*>(untouched));
  EXPECT_EQ(std::string(untouched, 4), "abcd");

  struct {
    TQKDataType t;
    size_t len;
  } sizes[] = {{dtBoolean, 1}, {dtSByte, 5}, {dtInt16, 7}, {dtInt64, 22}, {dtUInt64, 22}, {dtByte, 4},
               {dtUInt16, 6}, {dtUInt32, 11}, {dtDouble, 24}, {dtCurrency, 22}, {dtBCD, 67}, {dtGUID, 38}};
  // Capacity 0 with a null source gives each type's fixed upper bound for its text, independent of
  // any value; the 24 for Double equals the longest double text checked later, and the 38 for GUID
  // equals the braced form's length.
  for (auto& s : sizes) {
    QKConvertValue(s.t, dtWideString, nullptr, 0, dst, 0, len);
    EXPECT_EQ(len, s.len) << QKDataTypeName(s.t);
  }
  // Dates: the default text of 2002-09-29 23:59:59.999.
  QKConvertValue(dtDateTime, dtAnsiString, nullptr, 0, dst, 0, len);
  EXPECT_EQ(len, std::string("2002-09-29 23:59:59.999").size());
}

TEST(StanConvert, PlanChosenOnceMatchesTheDirectCall) {
  // The plan resolves the pair once, so a forbidden pair raises at For rather than at Run, as the
  // last check shows.
  auto plan = TQKConvertPlan::For(dtInt32, dtDouble);
  int32_t v = -7;
  double d = 0;
  void* p = &d;
  size_t len = 0;
  // Running the plan fills the target and reports the 8 bytes of a double, as a direct call would.
  plan.Run(&v, 4, p, 8, len);
  EXPECT_EQ(d, -7.0);
  EXPECT_EQ(len, 8u);
  EXPECT_THROW(TQKConvertPlan::For(dtTime, dtDate), EQKException);
}

// ---------------------------------------------------------------------------
// Numbers among themselves
// ---------------------------------------------------------------------------
TEST(StanConvert, IntegersNarrowSilentlyAndWidenBySign) {
  // 65536 has no bits in its low 16, so it narrows to 0; 70000 is 65536 + 4464 and keeps 4464.
  EXPECT_EQ((Cv<int16_t>(dtInt32, dtInt16, int32_t(65536))), 0);
  EXPECT_EQ((Cv<int16_t>(dtInt32, dtInt16, int32_t(70000))), 4464);
  EXPECT_EQ((Cv<uint16_t>(dtInt32, dtUInt16, int32_t(-1))), 65535);
  // A signed source is sign-extended: int8 -1 becomes all 64 bits set, which is UINT64_MAX.
  EXPECT_EQ((Cv<uint64_t>(dtSByte, dtUInt64, int8_t(-1))), UINT64_MAX);
  // An unsigned 32-bit source is zero-extended, so 4000000000 stays positive in Int64.
  EXPECT_EQ((Cv<int64_t>(dtUInt32, dtInt64, uint32_t(4000000000u))), 4000000000LL);
  // Narrowing keeps the low bits only: the low 32 bits of UINT64_MAX are all ones, which is -1 as
  // int32.
  EXPECT_EQ((Cv<int32_t>(dtUInt64, dtInt32, UINT64_MAX)), -1);
  EXPECT_EQ((Cv<int8_t>(dtByte, dtSByte, uint8_t(255))), -1);
}

TEST(StanConvert, BooleansAndIntegers) {
  // Any nonzero value is true, 65536 included (its low 16 bits are zero).
  EXPECT_EQ((Cv<int16_t>(dtInt32, dtBoolean, int32_t(65536))), kTrue);
  // Truncating 1 << 40 to 16 bits would give zero, so this case shows the whole value is tested
  // for nonzero.
  EXPECT_EQ((Cv<int16_t>(dtUInt64, dtBoolean, uint64_t(1) << 40)), kTrue);
  EXPECT_EQ((Cv<int16_t>(dtInt32, dtBoolean, int32_t(0))), kFalse);
  // True is -1, whose low byte is 255; widening to Int32 keeps the sign and gives -1.
  EXPECT_EQ((Cv<uint8_t>(dtBoolean, dtByte, kTrue)), 255);
  EXPECT_EQ((Cv<int32_t>(dtBoolean, dtInt32, kTrue)), -1);
  EXPECT_EQ((Cv<uint64_t>(dtBoolean, dtUInt64, kFalse)), 0u);
  EXPECT_EQ(BcdText(Cv<TQKBcd>(dtBoolean, dtBCD, kTrue)), "-1");
}

TEST(StanConvert, IntegersToDoubleCurrencyAndBcdUseTheUnsignedValue) {
  // UINT64_MAX must be read as unsigned; reading it as signed would give -1. The literal rounds to
  // 2^64, the nearest double.
  EXPECT_EQ((Cv<double>(dtUInt64, dtDouble, UINT64_MAX)), 18446744073709551615.0);
  EXPECT_EQ((Cv<double>(dtInt64, dtDouble, INT64_MIN)), -9223372036854775808.0);
  EXPECT_EQ(BcdText(Cv<TQKBcd>(dtUInt64, dtBCD, UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(BcdText(Cv<TQKBcd>(dtInt64, dtFmtBCD, INT64_MIN)), "-9223372036854775808");
  // Currency holds ten-thousandths, so an integer is multiplied by 10000: -5 becomes -50000.
  EXPECT_EQ((Cv<int64_t>(dtInt32, dtCurrency, int32_t(-5))), -50000);
  // 922337203685477 * 10000 = 9223372036854770000, the largest such product that still fits below
  // INT64_MAX.
  EXPECT_EQ((Cv<int64_t>(dtInt64, dtCurrency, int64_t(922337203685477))), 9223372036854770000);
}

TEST(StanConvert, IntegerToCurrencyOverflowRaises) {
  // One more, 922337203685478 * 10000 = 9223372036854780000, exceeds INT64_MAX
  // (9223372036854775807) and must raise rather than wrap.
  EXPECT_THROW((Cv<int64_t>(dtInt64, dtCurrency, int64_t(922337203685478))), EQKConvertError);
  EXPECT_THROW((Cv<int64_t>(dtInt64, dtCurrency, INT64_MIN)), EQKConvertError);
  EXPECT_THROW((Cv<int64_t>(dtUInt64, dtCurrency, UINT64_MAX)), EQKConvertError);
}

TEST(StanConvert, DoubleToIntegerTruncatesAndRaisesBeyond64Bits) {
  // Fractions are truncated toward zero in both directions: -2.7 gives -2 and 2.9 gives 2.
  EXPECT_EQ((Cv<int32_t>(dtDouble, dtInt32, -2.7)), -2);
  EXPECT_EQ((Cv<int32_t>(dtDouble, dtInt32, 2.9)), 2);
  // Narrowing after the 64-bit step keeps the low-order bytes.
  EXPECT_EQ((Cv<int32_t>(dtDouble, dtInt32, 3e9)), int32_t(uint32_t(3000000000u)));
  // 1.8e19 is below 2^64 (about 1.8447e19), so it fits UInt64, while 2e19 further down does not.
  EXPECT_EQ((Cv<uint64_t>(dtDouble, dtUInt64, 1.8e19)), 18000000000000000000ull);
  EXPECT_EQ((Cv<int64_t>(dtDouble, dtInt64, -9223372036854775808.0)), INT64_MIN);
  // Each value falls outside Int64: 1e20 is too large, -1e19 is below INT64_MIN,
  // 9223372036854775808.0 is 2^63, one past INT64_MAX, and NaN and infinity have no integer value.
  for (double bad : {1e20, -1e19, 9223372036854775808.0, std::nan(""), double(INFINITY)})
    EXPECT_THROW((Cv<int64_t>(dtDouble, dtInt64, bad)), EQKConvertError) << bad;
  EXPECT_THROW((Cv<uint64_t>(dtDouble, dtUInt64, 2e19)), EQKConvertError);
}

TEST(StanConvert, DoubleToCurrencyRoundsTiesToEven) {
  // Scaling by 10000 gives -27000 for -2.7; 12345.6789 gives 123456789.
  EXPECT_EQ((Cv<int64_t>(dtDouble, dtCurrency, -2.7)), -27000);
  EXPECT_EQ((Cv<int64_t>(dtDouble, dtCurrency, 12345.6789)), 123456789);
  // Exact ties: 312.5 and 937.5 ten-thousandths.
  EXPECT_EQ((Cv<int64_t>(dtDouble, dtCurrency, 0.03125)), 312);
  EXPECT_EQ((Cv<int64_t>(dtDouble, dtCurrency, 0.09375)), 938);
  // Negative ties follow the same rule: -312.5 becomes -312, not -313.
  EXPECT_EQ((Cv<int64_t>(dtDouble, dtCurrency, -0.03125)), -312);
  // 1e300 times 10000 is far beyond Int64, and NaN has no value, so both raise instead of
  // producing an arbitrary count.
  EXPECT_THROW((Cv<int64_t>(dtDouble, dtCurrency, 1e300)), EQKConvertError);
  EXPECT_THROW((Cv<int64_t>(dtDouble, dtCurrency, std::nan(""))), EQKConvertError);
}

TEST(StanConvert, DoubleToBcdUses15SignificantDigitsAndReadsExponents) {
  struct {
    double v;
    const char* text;
  } cases[] = {{0.1, "0.1"}, {1.0 / 3, "0.333333333333333"}, {-2.5, "-2.5"}, {1e20, "100000000000000000000"},
               {1.5e-10, "0.00000000015"}, {0, "0"}, {1e-300, "0"}};
  for (auto& c : cases) EXPECT_EQ(BcdText(Cv<TQKBcd>(dtDouble, dtBCD, c.v)), c.text) << c.v;
  // 1e70 has more integer digits than BCD holds (64 fit, per the text-parsing case below), so it
  // raises.
  EXPECT_THROW((Cv<TQKBcd>(dtDouble, dtBCD, 1e70)), EQKConvertError);
  EXPECT_THROW((Cv<TQKBcd>(dtDouble, dtBCD, double(INFINITY))), EQKConvertError);
}

TEST(StanConvert, CurrencyToOtherNumbers) {
  // 27000 ten-thousandths is 2.7, truncated to 2 just as a double is; -27000 gives -2.
  EXPECT_EQ((Cv<int32_t>(dtCurrency, dtInt32, int64_t(27000))), 2);
  EXPECT_EQ((Cv<int32_t>(dtCurrency, dtInt32, int64_t(-27000))), -2);
  EXPECT_EQ((Cv<double>(dtCurrency, dtDouble, int64_t(-27000))), -2.7);
  // INT64_MIN has four fractional digits when scaled down, so the BCD keeps -922337203685477.5808
  // exactly.
  EXPECT_EQ(BcdText(Cv<TQKBcd>(dtCurrency, dtBCD, INT64_MIN)), "-922337203685477.5808");
  TQKBcd b = Cv<TQKBcd>(dtCurrency, dtFmtBCD, int64_t(12345));
  // A currency source produces a BCD of precision 20 with 4 decimals, whatever the value.
  EXPECT_EQ(b.precision, 20);
  EXPECT_EQ(b.Scale(), 4);
}

TEST(StanConvert, BcdToOtherNumbers) {
  // Fractions are truncated toward zero, as with doubles: 12.5 gives 12 and -12.9 gives -12.
  EXPECT_EQ((Cv<int32_t>(dtBCD, dtInt32, Bcd("12.5"))), 12);
  EXPECT_EQ((Cv<int32_t>(dtBCD, dtInt32, Bcd("-12.9"))), -12);
  // An unsigned target takes the magnitude, so -42 becomes 42, the same rule as for text to
  // unsigned.
  EXPECT_EQ((Cv<uint16_t>(dtBCD, dtUInt16, Bcd("-42"))), 42);
  EXPECT_EQ((Cv<int16_t>(dtBCD, dtInt16, Bcd("70000"))), 4464);  // narrowing as between integers
  EXPECT_EQ((Cv<uint64_t>(dtBCD, dtUInt64, Bcd("18446744073709551615"))), UINT64_MAX);
  // 1e30 is beyond 64 bits, so it raises rather than narrowing.
  EXPECT_THROW((Cv<int64_t>(dtBCD, dtInt64, Bcd("1e30"))), EQKConvertError);
  EXPECT_EQ((Cv<int16_t>(dtBCD, dtBoolean, Bcd("65536"))), kTrue);
  // A nonzero fraction alone counts as true, so the test is on the whole decimal, not on its
  // integer part.
  EXPECT_EQ((Cv<int16_t>(dtBCD, dtBoolean, Bcd("0.5"))), kTrue);
  EXPECT_EQ((Cv<int16_t>(dtFmtBCD, dtBoolean, Bcd("0"))), kFalse);
  EXPECT_EQ((Cv<double>(dtBCD, dtDouble, Bcd("0.1"))), 0.1);
  EXPECT_EQ((Cv<double>(dtBCD, dtDouble, Bcd("-123456789.125"))), -123456789.125);
  // 1.23456 is 12345.6 ten-thousandths, rounded to 12346.
  EXPECT_EQ((Cv<int64_t>(dtBCD, dtCurrency, Bcd("1.23456"))), 12346);
  EXPECT_THROW((Cv<int64_t>(dtBCD, dtCurrency, Bcd("1e20"))), EQKConvertError);
}

TEST(StanConvert, BcdAndFmtBcdShareTheRecord) {
  TQKBcd b = Bcd("1.5");
  void* dst = nullptr;
  size_t len = 0;
  // The two BCD types share one record layout, so the source is shared and the reported length is
  // the 34-byte record the sample code below also copies.
  QKConvertValue(dtBCD, dtFmtBCD, &b, sizeof b, dst, 34, len);
  EXPECT_EQ(dst, &b);
  EXPECT_EQ(len, 34u);
}

// ---------------------------------------------------------------------------
// Dates and times
// ---------------------------------------------------------------------------
TEST(StanConvert, DatesAndTimesGoThroughTheTimeStamp) {
  // 10:30 is 10 * 3600000 + 30 * 60000 = 37800000 milliseconds since midnight; a time alone lands
  // on 1899-12-30.
  int32_t time = 10 * 3600000 + 30 * 60000;
  EXPECT_EQ((Cv<TQKTimeStamp>(dtTime, dtDateTimeStamp, time)), QKMakeTimeStamp(1899, 12, 30, 10, 30));

  TQKTimeStamp ts = QKMakeTimeStamp(2002, 9, 29, 23, 59, 59, 999);
  double dt = Cv<double>(dtDateTimeStamp, dtDateTime, ts);
  // A DateTime is a double count of milliseconds: the day number times milliseconds per day, plus
  // 86399999 for 23:59:59.999.
  EXPECT_EQ(dt, double(int64_t(QKEncodeDayNumber(2002, 9, 29)) * QK_MSECS_PER_DAY + 86399999));
  EXPECT_EQ((Cv<TQKTimeStamp>(dtDateTime, dtDateTimeStamp, dt)), ts);
  // A millisecond count a hair below the whole value rounds to it.
  EXPECT_EQ((Cv<TQKTimeStamp>(dtDateTime, dtDateTimeStamp, dt - 0.4)), ts);

  // The date part is the day number alone; the time of day is dropped.
  int32_t day = Cv<int32_t>(dtDateTime, dtDate, dt);
  EXPECT_EQ(day, QKEncodeDayNumber(2002, 9, 29));
  EXPECT_EQ((Cv<TQKTimeStamp>(dtDate, dtDateTimeStamp, day)), QKMakeTimeStamp(2002, 9, 29));
  EXPECT_EQ((Cv<double>(dtDate, dtDateTime, day)), double(int64_t(day) * QK_MSECS_PER_DAY));
  // Only the time of day is kept: 86399999 milliseconds.
  EXPECT_EQ((Cv<int32_t>(dtDateTimeStamp, dtTime, ts)), 86399999);
  // Before 1899-12-30 too.
  TQKTimeStamp old = QKMakeTimeStamp(1700, 2, 28, 6, 0, 0, 1);
  // The round trip goes through DateTime and back and must return the same stamp, milliseconds
  // included.
  EXPECT_EQ((Cv<TQKTimeStamp>(dtDateTime, dtDateTimeStamp, Cv<double>(dtDateTimeStamp, dtDateTime, old))), old);
}

TEST(StanConvert, InvalidDatesRaise) {
  TQKTimeStamp bad = QKMakeTimeStamp(2002, 9, 29);
  // Month 13 is set after construction, so the stamp itself is invalid and the conversion, not the
  // constructor, must reject it.
  bad.month = 13;
  EXPECT_THROW((Cv<double>(dtDateTimeStamp, dtDateTime, bad)), EQKConvertError);
  EXPECT_THROW((Cv<TQKTimeStamp>(dtDateTime, dtDateTimeStamp, std::nan(""))), EQKConvertError);
  EXPECT_THROW((Cv<TQKTimeStamp>(dtDateTime, dtDateTimeStamp, -1e20)), EQKConvertError);
  // Day 0 is rejected; day numbers start at 1 for 0001-01-01, as the text-parsing case below
  // shows.
  EXPECT_THROW((Cv<TQKTimeStamp>(dtDate, dtDateTimeStamp, int32_t(0))), EQKConvertError);
}

// ---------------------------------------------------------------------------
// Values to text
// ---------------------------------------------------------------------------
TEST(StanConvert, NumbersToText) {
  EXPECT_EQ(ToAnsi(dtBoolean, kTrue), "T");
  EXPECT_EQ(ToAnsi(dtBoolean, kFalse), "F");
  // The most negative values of each width print with their full digits, with no overflow in
  // negation.
  EXPECT_EQ(ToAnsi(dtSByte, int8_t(-128)), "-128");
  EXPECT_EQ(ToAnsi(dtInt32, int32_t(-42)), "-42");
  EXPECT_EQ(ToAnsi(dtUInt32, uint32_t(4294967295u)), "4294967295");
  EXPECT_EQ(ToAnsi(dtUInt64, UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(ToAnsi(dtInt64, INT64_MIN), "-9223372036854775808");
  // Data paths keep every digit of a double (the two-decimal form is display only).
  EXPECT_EQ(ToAnsi(dtDouble, 1234.5), "1234.5");
  // The shortest text that reads back as the same double is used, so the binary error of 0.1 + 0.2
  // stays visible.
  EXPECT_EQ(ToAnsi(dtDouble, 0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(ToAnsi(dtDouble, 1e300), "1e+300");
  // "-2.2250738585072014e-308" is 24 characters, the longest double text and the size the Double
  // size query reports.
  EXPECT_EQ(ToAnsi(dtDouble, -2.2250738585072014e-308).size(), 24u);
  // Currency prints as ten-thousandths with trailing zeros dropped: 12345 is 1.2345 and -27000 is
  // -2.7.
  EXPECT_EQ(ToAnsi(dtCurrency, int64_t(12345)), "1.2345");
  EXPECT_EQ(ToAnsi(dtCurrency, int64_t(-27000)), "-2.7");
  EXPECT_EQ(ToAnsi(dtCurrency, INT64_MIN), "-922337203685477.5808");
  // Trailing fractional zeros of the BCD are dropped, and zero prints as "0".
  EXPECT_EQ(ToAnsi(dtBCD, Bcd("12.50")), "12.5");
  EXPECT_EQ(ToAnsi(dtBCD, Bcd("0")), "0");
  EXPECT_EQ(ToAnsi(dtFmtBCD, Bcd("-0.001")), "-0.001");
  TQKGUID g = QKLibraryGUID(0x2018);
  // A GUID prints in braces with hyphenated hex groups, 38 characters in all.
  EXPECT_EQ(ToAnsi(dtGUID, g), "{3E9B315B-F456-4175-A864-B2573C4A2018}");
}

TEST(StanConvert, TextFormsUseTheGivenSettings) {
  TQKFormatSettings fs;
  fs.decimalSeparator = ',';
  fs.dateSeparator = '.';
  // In the date format, the slash is a placeholder for dateSeparator, which is why the output
  // below uses dots.
  fs.shortDateFormat = "dd/mm/yyyy";
  EXPECT_EQ(ToAnsi(dtDouble, 1234.5, fs), "1234,5");
  EXPECT_EQ(ToAnsi(dtBCD, Bcd("-12.5"), fs), "-12,5");
  EXPECT_EQ(ToAnsi(dtCurrency, int64_t(15000), fs), "1,5");
  // Parsing uses the same settings, so "12,5" reads as 12.5 with the comma separator.
  EXPECT_EQ(FromAnsi<double>(dtDouble, "12,5", fs), 12.5);
  // BcdText prints with '.', so the comma read here appears as a point.
  EXPECT_EQ(BcdText(FromAnsi<TQKBcd>(dtBCD, "-0,25", fs)), "-0.25");
  TQKTimeStamp ts = QKMakeTimeStamp(2002, 9, 29, 8, 5, 0);
  EXPECT_EQ(ToAnsi(dtDateTimeStamp, ts, fs), "29.09.2002 08:05:00");
  EXPECT_EQ(FromAnsi<TQKTimeStamp>(dtDateTimeStamp, "29.09.2002 08:05:00", fs), ts);
  // Display text keeps the custom separator and pads to two decimals, unlike the data text
  // "1234,5" above.
  EXPECT_EQ(QKFloatToDisplayText(1234.5, fs), "1234,50");
}

TEST(StanConvert, DisplayTextsHaveTwoDecimals) {
  EXPECT_EQ(QKFloatToDisplayText(1234.5), "1234.50");
  // -0.005 rounds to -0.01, keeping its sign.
  EXPECT_EQ(QKFloatToDisplayText(-0.005), "-0.01");
  EXPECT_EQ(QKCurrencyToDisplayText(12345), "1.23");
  // -12350 is -1.235, which shows as -1.24.
  EXPECT_EQ(QKCurrencyToDisplayText(-12350), "-1.24");
  // -10 is -0.001, which rounds to zero and prints without a minus sign.
  EXPECT_EQ(QKCurrencyToDisplayText(-10), "0.00");
}

TEST(StanConvert, DatesToTextKeepMilliseconds) {
  TQKTimeStamp ts = QKMakeTimeStamp(2002, 9, 29, 23, 59, 59, 999);
  // Milliseconds are written when nonzero; a stamp at midnight prints the date alone.
  EXPECT_EQ(ToAnsi(dtDateTimeStamp, ts), "2002-09-29 23:59:59.999");
  EXPECT_EQ(ToAnsi(dtDateTimeStamp, QKMakeTimeStamp(2002, 9, 29)), "2002-09-29");
  EXPECT_EQ(ToAnsi(dtDate, QKEncodeDayNumber(1650, 1, 2)), "1650-01-02");
  // A time with no milliseconds drops the fraction, while one millisecond shows as .001.
  EXPECT_EQ(ToAnsi(dtTime, int32_t(10 * 3600000 + 30 * 60000)), "10:30:00");
  EXPECT_EQ(ToAnsi(dtTime, int32_t(1)), "00:00:00.001");
  // And read back to the same moment.
  double dt = Cv<double>(dtDateTimeStamp, dtDateTime, ts);
  // DateTime text written with the default settings must parse back to the exact same double.
  EXPECT_EQ(FromAnsi<double>(dtDateTime, ToAnsi(dtDateTime, dt)), dt);
}

TEST(StanConvert, FormattedTextThatDoesNotFitRaisesInsteadOfCutting) {
  int32_t v = -12345;
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  void* p = buf;
  size_t len = 0;
  // "-12345" needs 6 characters, so capacity 5 raises, and the buffer check requires that no
  // partial digits were written.
  EXPECT_THROW(QKConvertValue(dtInt32, dtAnsiString, &v, 4, p, 5, len), EQKConvertError);
  EXPECT_EQ(std::string(buf, 8), "########");
  // Exactly the characters: written without a terminator, nothing beyond.
  QKConvertValue(dtInt32, dtAnsiString, &v, 4, p, 6, len);
  EXPECT_EQ(len, 6u);
  // With room only for the characters, no terminator is written and the bytes after them stay as
  // they were.
  EXPECT_EQ(std::string(buf, 8), "-12345##");
  // UTF-16: capacity in bytes.
  double d = 0.125;
  char16_t wbuf[8];
  p = wbuf;
  // "0.125" is 5 UTF-16 units, 10 bytes, so 9 bytes of capacity is too few.
  EXPECT_THROW(QKConvertValue(dtDouble, dtWideString, &d, 8, p, 9, len), EQKConvertError);
  QKConvertValue(dtDouble, dtWideString, &d, 8, p, sizeof wbuf, len);
  EXPECT_EQ(std::u16string(wbuf, len), u"0.125");
  // With 16 bytes there is room for a terminator after the 5 units.
  EXPECT_EQ(wbuf[len], 0);
  // No target: measures only.
  p = nullptr;
  // A null target makes the call measure only, reporting the 6 characters it would write.
  QKConvertValue(dtInt32, dtAnsiString, &v, 4, p, 0, len);
  EXPECT_EQ(len, 6u);
}

// ---------------------------------------------------------------------------
// Text to values
// ---------------------------------------------------------------------------
TEST(StanConvert, TextToBooleanAndIntegers) {
  // These four spellings give true.
  for (auto t : {"yes", "Y", "true", "T"}) EXPECT_EQ(FromAnsi<int16_t>(dtBoolean, t), kTrue) << t;
  // Any other text gives false rather than raising, including an empty text, one with a leading
  // space, and "1".
  for (auto t : {"no", "false", "", " yes", "1"}) EXPECT_EQ(FromAnsi<int16_t>(dtBoolean, t), kFalse) << t;

  // Surrounding spaces and a leading plus or minus are accepted.
  EXPECT_EQ(FromAnsi<int32_t>(dtInt32, " -42"), -42);
  EXPECT_EQ(FromAnsi<int32_t>(dtInt32, "+42 "), 42);
  EXPECT_EQ(FromAnsi<uint16_t>(dtUInt16, "-42"), 42);  // unsigned targets ignore the sign
  EXPECT_EQ(FromAnsi<int64_t>(dtInt64, "-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(FromAnsi<uint64_t>(dtUInt64, "18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(FromAnsi<int8_t>(dtSByte, "-128"), -128);
  // An empty text reads as zero.
  EXPECT_EQ(FromAnsi<int32_t>(dtInt32, ""), 0);
  // Each fails a different rule: a trailing letter, an inner space, a decimal point, a hex prefix,
  // and a doubled sign.
  for (auto bad : {"12a", "1 2", "12.5", "0x10", "--1"})
    EXPECT_THROW(FromAnsi<int32_t>(dtInt32, bad), EQKConvertError) << bad;
  // Out of the target's range: an error, not a different number.
  EXPECT_THROW(FromAnsi<int16_t>(dtInt16, "70000"), EQKConvertError);
  EXPECT_THROW(FromAnsi<int8_t>(dtSByte, "128"), EQKConvertError);
  // 9223372036854775808 is INT64_MAX + 1 and raises; 99999999999999999999 exceeds UINT64_MAX.
  EXPECT_THROW(FromAnsi<int64_t>(dtInt64, "9223372036854775808"), EQKConvertError);
  EXPECT_THROW(FromAnsi<uint64_t>(dtUInt64, "99999999999999999999"), EQKConvertError);
}

TEST(StanConvert, TextToDecimalNumbers) {
  EXPECT_EQ(FromAnsi<double>(dtDouble, "12.5"), 12.5);
  EXPECT_EQ(FromAnsi<double>(dtDouble, "-1.5e3"), -1500);
  EXPECT_THROW(FromAnsi<double>(dtDouble, "twelve"), EQKConvertError);
  // Currency text is read as a decimal: 1.2345 becomes 12345 ten-thousandths.
  EXPECT_EQ(FromAnsi<int64_t>(dtCurrency, "1.2345"), 12345);
  EXPECT_THROW(FromAnsi<int64_t>(dtCurrency, "1x"), EQKConvertError);

  // Spaces around the text are skipped and trailing fractional zeros are not kept.
  EXPECT_EQ(BcdText(FromAnsi<TQKBcd>(dtBCD, "  -12.50 ")), "-12.5");
  EXPECT_EQ(BcdText(FromAnsi<TQKBcd>(dtBCD, "1.5E3")), "1500");  // exponent read, not packed
  EXPECT_EQ(BcdText(FromAnsi<TQKBcd>(dtBCD, "2.5e-3")), "0.0025");
  // An empty text gives zero with precision 8 and 2 decimals.
  TQKBcd zero = FromAnsi<TQKBcd>(dtBCD, "");
  EXPECT_EQ(zero.precision, 8);
  EXPECT_EQ(zero.Scale(), 2);
  // 64 integer digits fit; 65 do not, and 70 characters of text are no reason
  // to read zero.
  std::string d64(64, '9');
  EXPECT_EQ(BcdText(FromAnsi<TQKBcd>(dtBCD, d64)), d64);
  // A 65-digit integer part exceeds the record and raises.
  EXPECT_THROW(FromAnsi<TQKBcd>(dtBCD, std::string(65, '9')), EQKConvertError);
  EXPECT_THROW(FromAnsi<TQKBcd>(dtFmtBCD, "12.5abc"), EQKConvertError);
  std::string longFraction = "0." + std::string(68, '3');
  // "0." plus 68 threes is 70 characters; the fraction is cut to what fits, and the value is not
  // zero.
  EXPECT_EQ(BcdText(FromAnsi<TQKBcd>(dtBCD, longFraction)).substr(0, 10), "0.33333333");
}

TEST(StanConvert, TextToDatesAndGuids) {
  EXPECT_EQ(FromAnsi<TQKTimeStamp>(dtDateTimeStamp, "2002-09-29 23:59:59.999"),
            QKMakeTimeStamp(2002, 9, 29, 23, 59, 59, 999));
  // Text with a time part can fill a Date; the time is dropped.
  EXPECT_EQ(FromAnsi<int32_t>(dtDate, "2002-09-29 10:00"), QKEncodeDayNumber(2002, 9, 29));
  // A fraction of seconds is a decimal fraction: ".5" is 500 milliseconds.
  EXPECT_EQ(FromAnsi<int32_t>(dtTime, "10:30:00.5"), 10 * 3600000 + 30 * 60000 + 500);
  // 0001-01-01 is day number 1, so it is one day's worth of milliseconds.
  EXPECT_EQ(FromAnsi<double>(dtDateTime, "0001-01-01"), double(QK_MSECS_PER_DAY));
  // February 30 does not exist, so the date raises rather than rolling over to March.
  EXPECT_THROW(FromAnsi<int32_t>(dtDate, "2002-02-30"), EQKConvertError);
  // Surrounding spaces are skipped before the braced GUID is read.
  EXPECT_EQ(FromAnsi<TQKGUID>(dtGUID, " {3E9B315B-F456-4175-A864-B2573C4A2018} "), QKLibraryGUID(0x2018));
  EXPECT_THROW(FromAnsi<TQKGUID>(dtGUID, "{3E9B315B}"), EQKConvertError);
}

TEST(StanConvert, FailedParseLeavesTheTargetUnchanged) {
  int32_t target = 77;
  void* p = &target;
  size_t len = 0;
  std::string bad = "x1";
  EXPECT_THROW(QKConvertValue(dtAnsiString, dtInt32, bad.data(), bad.size(), p, 4, len), EQKConvertError);
  // Parsing finishes before anything is stored, so a failed parse leaves the 77 in place.
  EXPECT_EQ(target, 77);
}

TEST(StanConvert, WideTextToValues) {
  std::u16string s = u" -42";
  int32_t v = 0;
  void* p = &v;
  size_t len = 0;
  // For UTF-16 sources the length is in 16-bit units, not bytes.
  QKConvertValue(dtWideString, dtInt32, s.data(), s.size(), p, 4, len);
  EXPECT_EQ(v, -42);
  std::u16string d = u"2002-09-29";
  int32_t day = 0;
  p = &day;
  QKConvertValue(dtWideString, dtDate, d.data(), d.size(), p, 4, len);
  EXPECT_EQ(day, QKEncodeDayNumber(2002, 9, 29));
  std::u16string g = u"{3E9B315B-F456-4175-A864-B2573C4A2018}";
  TQKGUID guid;
  p = &guid;
  QKConvertValue(dtWideString, dtGUID, g.data(), g.size(), p, 16, len);
  EXPECT_EQ(guid, QKLibraryGUID(0x2018));
  // A long wide text still reads whole.
  std::u16string longNum = std::u16string(300, u' ') + u"123";
  p = &v;
  QKConvertValue(dtWideString, dtInt32, longNum.data(), longNum.size(), p, 4, len);
  EXPECT_EQ(v, 123);
}

// ---------------------------------------------------------------------------
// Texts and binaries
// ---------------------------------------------------------------------------
TEST(StanConvert, CompatibleTextsAndBinariesShareTheSource) {
  struct {
    TQKDataType s, d;
    size_t srcLen, cap, len;
  } cases[] = {
      {dtAnsiString, dtBlob, 10, 100, 10},     {dtAnsiString, dtByteString, 10, 4, 4},
      {dtAnsiString, dtMemo, 10, 100, 10},     {dtByteString, dtAnsiString, 7, 100, 7},
      {dtByteString, dtHBFile, 7, 5, 5},       {dtWideString, dtWideMemo, 6, 100, 6},
      {dtWideString, dtWideHMemo, 6, 8, 4},    {dtWideString, dtBlob, 6, 100, 12},
      {dtWideMemo, dtHBlob, 6, 10, 10},        {dtByteString, dtWideString, 7, 100, 3},
      {dtBlob, dtWideMemo, 8, 6, 3},           {dtHBlob, dtMemo, 9, 100, 9},
      {dtWideHMemo, dtWideMemo, 5, 100, 5},    {dtRowSetRef, dtCursorRef, 0, 0, 0},
  };
  char16_t data[16] = {u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h', u'i', u'j', u'k', u'l', u'm'};
  for (auto& c : cases) {
    void* dst = nullptr;
    size_t len = 99;
    QKConvertValue(c.s, c.d, data, c.srcLen, dst, c.cap, len);
    // Every compatible pair points the target at the source instead of copying it.
    EXPECT_EQ(dst, static_cast<void*>(data)) << QKDataTypeName(c.s) << " -> " << QKDataTypeName(c.d);
    EXPECT_EQ(len, c.len) << QKDataTypeName(c.s) << " -> " << QKDataTypeName(c.d);
  }
}

TEST(StanConvert, SharedTextIsNotCutInsideACharacter) {
  std::string s = "ab\xC3\xA9";  // "abé"
  void* dst = nullptr;
  size_t len = 0;
  // "abé" is 4 bytes; capacity 3 would split the two-byte é, so the shared length stops at 2.
  QKConvertValue(dtAnsiString, dtMemo, s.data(), s.size(), dst, 3, len);
  EXPECT_EQ(len, 2u);
  std::u16string w = u"a\U0001F600";
  // 'a' followed by a surrogate pair is 3 units; 4 bytes hold 2 units, which would split the pair,
  // so only 1 is kept.
  QKConvertValue(dtWideString, dtWideMemo, w.data(), w.size(), dst, 4, len);
  EXPECT_EQ(len, 1u);
}

TEST(StanConvert, Utf8ToUtf16KeepsEveryCharacterThatFits) {
  std::string s = "h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80";  // "héllo €😀"
  std::u16string expect = QKUtf8ToUtf16(s);
  // h, é, l, l, o, space and € are one unit each and the emoji is two: 9 units.
  ASSERT_EQ(expect.size(), 9u);
  char16_t buf[12];
  void* p = buf;
  size_t len = 0;
  // Room for exactly the text: the last character is kept, no terminator.
  std::fill(std::begin(buf), std::end(buf), u'#');
  // 18 bytes is exactly 9 units, so the text is whole and buf[9] keeps its '#'.
  QKConvertValue(dtAnsiString, dtWideString, s.data(), s.size(), p, 18, len);
  EXPECT_EQ(std::u16string(buf, len), expect);
  EXPECT_EQ(buf[9], u'#');
  // More room: terminated.
  QKConvertValue(dtAnsiString, dtWideMemo, s.data(), s.size(), p, sizeof buf, len);
  EXPECT_EQ(std::u16string(buf, len), expect);
  EXPECT_EQ(buf[9], 0);
  // Too little room: cut before the surrogate pair, never inside it.
  std::fill(std::begin(buf), std::end(buf), u'#');
  // 16 bytes is 8 units; the pair would occupy units 7 and 8, one more than fits, so the copy ends
  // at 7.
  QKConvertValue(dtHMemo, dtWideHMemo, s.data(), s.size(), p, 16, len);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(std::u16string(buf, len), expect.substr(0, 7));
  EXPECT_EQ(buf[8], u'#');
  // Measure and size query.
  p = nullptr;
  QKConvertValue(dtAnsiString, dtWideString, s.data(), s.size(), p, 0, len);
  EXPECT_EQ(len, 9u);
  // With a null source, the size query reports 40 units for 40 bytes: one UTF-8 byte never yields
  // more than one unit.
  QKConvertValue(dtAnsiString, dtWideString, nullptr, 40, p, 0, len);
  EXPECT_EQ(len, 40u);
}

TEST(StanConvert, Utf16ToUtf8NeverWritesPastTheCapacity) {
  std::u16string w = u"h\u00e9llo \u20ac\U0001F600";
  std::string expect = QKUtf16ToUtf8(w);
  ASSERT_EQ(expect.size(), 14u);
  // Byte counts at which a whole character ends.
  const size_t ends[] = {0, 1, 3, 4, 5, 6, 7, 10, 14};
  char buf[20];
  void* p = buf;
  size_t len = 0;
  // Every capacity from 0 to 20 is tried; for example, capacity 12 must stop at 10 because the
  // emoji needs bytes 11 to 14.
  for (size_t cap = 0; cap <= sizeof buf; ++cap) {
    std::memset(buf, '#', sizeof buf);
    QKConvertValue(dtWideString, dtAnsiString, w.data(), w.size(), p, cap, len);
    size_t fits = 0;
    for (size_t e : ends)
      if (e <= cap) fits = e;
    EXPECT_EQ(len, fits) << cap;
    EXPECT_EQ(std::string(buf, len), expect.substr(0, fits)) << cap;
    // No byte at or beyond the capacity may change, terminator included.
    for (size_t k = cap; k < sizeof buf; ++k) EXPECT_EQ(buf[k], '#') << "byte " << k << " cap " << cap;
    if (len < cap) {
      EXPECT_EQ(buf[len], 0) << cap;
    }
  }
}

TEST(StanConvert, TextConversionInPlace) {
  // UTF-8 in the buffer, converted to UTF-16 over itself, and back.
  TQKFormatConversionBuffer fb;
  std::string s = "Grüße, €uro ok";
  size_t n;
  // The block is sized for the UTF-16 result, which is larger than the UTF-8 source, so the same
  // memory can hold both.
  void* block = fb.Ensure(s.size(), n, dtAnsiString, dtWideString);
  std::memcpy(block, s.data(), s.size());
  void* p = block;
  size_t len = 0;
  // The source and target are the same block; the result must still equal the separate conversion.
  QKConvertValue(dtAnsiString, dtWideString, block, s.size(), p, fb.Capacity(), len);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(block), len), QKUtf8ToUtf16(s));
  size_t units = len;
  // For the way back, Ensure is asked again with the widened unit count, and its content is kept.
  block = fb.Ensure(units, n, dtWideString, dtAnsiString);
  p = block;
  QKConvertValue(dtWideString, dtAnsiString, block, units, p, fb.Capacity(), len);
  EXPECT_EQ(std::string(static_cast<char*>(block), len), s);
}

TEST(StanConvert, InvalidUtf8BecomesReplacementCharactersAsInTheValueModule) {
  // The fixed seed keeps the random texts the same on each run.
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    std::string s(size_t(rng() % 12), '\0');
    // Three bytes in four are 0x80 or above, so most texts contain invalid or cut-off UTF-8
    // sequences.
    for (char& c : s) c = char(rng() % 4 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
    std::u16string expect = QKUtf8ToUtf16(s);
    // Two units per byte plus two covers any result and its terminator.
    std::vector<char16_t> buf(s.size() * 2 + 2);
    void* p = buf.data();
    size_t len = 0;
    QKConvertValue(dtAnsiString, dtWideString, s.data(), s.size(), p, buf.size() * 2, len);
    ASSERT_EQ(std::u16string(buf.data(), len), expect) << round;
    // Three bytes per unit plus one covers the UTF-8 of any UTF-16 text and a terminator.
    std::string back(expect.size() * 3 + 1, '\0');
    p = back.data();
    QKConvertValue(dtWideString, dtAnsiString, expect.data(), expect.size(), p, back.size(), len);
    ASSERT_EQ(back.substr(0, len), QKUtf16ToUtf8(expect)) << round;
  }
}

// ---------------------------------------------------------------------------
// The conversion buffer
// ---------------------------------------------------------------------------
TEST(StanConvert, ConversionBufferGrowsOnlyAndKeepsItsContent) {
  TQKFormatConversionBuffer fb;
  // Nothing is allocated yet, but the capacity already reports the 134-byte minimum.
  EXPECT_EQ(fb.Data(), nullptr);
  EXPECT_EQ(fb.Capacity(), 134u);
  size_t out = 0;
  // A request within the minimum returns the asked length and leaves the capacity at 134.
  void* p = fb.Ensure(10, out, dtInt32, dtAnsiString);
  EXPECT_EQ(out, 10u);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(fb.Capacity(), 134u);
  std::memcpy(p, "keep", 4);
  fb.Ensure(100, out, dtAnsiString, dtWideString);  // 200 bytes + 2
  // 100 UTF-8 bytes can give 100 UTF-16 units, 200 bytes, plus 2 for a terminator: 202.
  EXPECT_EQ(fb.Capacity(), 202u);
  EXPECT_EQ(std::memcmp(fb.Data(), "keep", 4), 0);
  fb.Ensure(50, out, dtAnsiString, dtAnsiString);
  // A smaller request never shrinks the buffer.
  EXPECT_EQ(fb.Capacity(), 202u);
  // 100 UTF-16 units can take up to 300 UTF-8 bytes, plus 2: 302.
  fb.Ensure(100, out, dtWideString, dtAnsiString);  // UTF-8 of 100 units: up to 300 bytes
  EXPECT_EQ(fb.Capacity(), 302u);
  // Reset frees the block and returns to the unallocated state.
  fb.Reset();
  EXPECT_EQ(fb.Data(), nullptr);
  EXPECT_EQ(fb.Capacity(), 134u);
  // A size that cannot be allocated raises out of memory instead of returning a short block.
  EXPECT_THROW(fb.Ensure(SIZE_MAX / 2, out, dtWideString, dtAnsiString), EQKOutOfMemory);
}

// Every allowed non-text pair converts a sample value without error, in place
// in the conversion buffer.
TEST(StanConvert, EveryAllowedScalarPairConvertsInPlace) {
  // Writes a sample value of the type into out and returns its size; other types return 0 and
  // their pairs are skipped.
  auto sample = [](TQKDataType t, uint8_t* out) -> size_t {
    switch (t) {
      case dtBoolean: { int16_t v = -1; std::memcpy(out, &v, 2); return 2; }
      case dtSByte: case dtByte: out[0] = 7; return 1;
      case dtInt16: case dtUInt16: { uint16_t v = 7; std::memcpy(out, &v, 2); return 2; }
      case dtInt32: case dtUInt32: { uint32_t v = 7; std::memcpy(out, &v, 4); return 4; }
      // Currency shares the 64-bit sample, so 70000 stands for 7.0000.
      case dtInt64: case dtUInt64: case dtCurrency: { uint64_t v = 70000; std::memcpy(out, &v, 8); return 8; }
      case dtDouble: { double v = 7.25; std::memcpy(out, &v, 8); return 8; }
      case dtBCD: case dtFmtBCD: { TQKBcd b; QKBcdFromText("7.25", '.', b); std::memcpy(out, &b, 34); return 34; }
      case dtDateTime: { double v = double(int64_t(QKEncodeDayNumber(2001, 2, 3)) * QK_MSECS_PER_DAY + 5000); std::memcpy(out, &v, 8); return 8; }
      case dtTime: { int32_t v = 5000; std::memcpy(out, &v, 4); return 4; }
      case dtDate: { int32_t v = QKEncodeDayNumber(2001, 2, 3); std::memcpy(out, &v, 4); return 4; }
      case dtDateTimeStamp: { auto ts = QKMakeTimeStamp(2001, 2, 3, 4, 5, 6, 7); std::memcpy(out, &ts, 16); return 16; }
      case dtGUID: { auto g = QKLibraryGUID(0x2001); std::memcpy(out, &g, 16); return 16; }
      default: return 0;
    }
  };
  TQKFormatConversionBuffer fb;
  int converted = 0;
  // Both loops start at 1, so type 0 is never converted here.
  for (int s = 1; s < QK_DATA_TYPE_COUNT; ++s)
    for (int d = 1; d < QK_DATA_TYPE_COUNT; ++d) {
      auto st = TQKDataType(s), dt = TQKDataType(d);
      if (s == d || !QKConversionAllowed(st, dt)) continue;
      size_t n;
      // Each pair gets a fresh 134-byte block, which is the buffer's minimum size.
      auto* block = static_cast<uint8_t*>(fb.Ensure(134, n, st, dt));
      size_t srcLen = sample(st, block);
      if (!srcLen) continue;
      void* p = block;
      size_t len = 0;
      // The value is converted over itself, target in the same block as the source.
      ASSERT_NO_THROW(QKConvertValue(st, dt, block, srcLen, p, fb.Capacity(), len))
          << QKDataTypeName(st) << " -> " << QKDataTypeName(dt);
      // And back again where that is allowed, for text targets.
      if (QKIsStringType(dt) && QKConversionAllowed(dt, st)) {
        // The text is copied out because the block is the target and may be replaced by the next
        // Ensure; UTF-16 units count 2 bytes each.
        std::vector<uint8_t> copy(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + len * (dt == dtWideString ? 2 : 1));
        uint8_t back[40] = {};
        void* q = back;
        size_t blen = 0;
        ASSERT_NO_THROW(QKConvertValue(dt, st, copy.data(), len, q, sizeof back, blen))
            << QKDataTypeName(dt) << " -> " << QKDataTypeName(st);
        uint8_t orig[40] = {};
        sample(st, orig);
        // Only the first srcLen bytes are compared, so any padding beyond the value does not
        // matter.
        EXPECT_EQ(std::memcmp(back, orig, srcLen), 0)
              << QKDataTypeName(st) << " via " << QKDataTypeName(dt);
      }
      ++converted;
    }
  // More than 100 pairs must actually convert, so the scalar table cannot shrink silently.
  EXPECT_GT(converted, 100);
}

TEST(StanConvert, FormatOptionsForwardToTheConverter) {
  TQKFormatOptions fo;
  int32_t v = 12;
  double d = 0;
  void* p = &d;
  size_t len = 0;
  // The options object hands the pair and buffers to the converter unchanged.
  fo.ConvertValue(dtInt32, dtDouble, &v, 4, p, 8, len);
  EXPECT_EQ(d, 12.0);
  // GUID to Int32 is a forbidden pair, so the forwarded call raises.
  EXPECT_THROW(fo.ConvertValue(dtGUID, dtInt32, &v, 4, p, 8, len), EQKException);
}
