// Variable sizing, value representations and the type tables, on statements
// of a real SQLite connection (binding needs a live statement handle).
#include <gtest/gtest.h>

#include <cstring>

#include "odbc_stmt_support.h"

namespace qk {
namespace {

using namespace qk::test;

// Each test gets a fresh SQLite connection with one command statement on it, and the test is
// skipped when that database is not available.
class ODBCVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    info_ = QKTestDatabase(TQKTestDB::SQLite);
    if (!info_.available) GTEST_SKIP() << info_.skipReason;
    // The statement takes the connection by reference, so it is created after the connection and
    // destroyed before it in TearDown.
    c_ = std::make_unique<TStmtConn>(StmtLib(), info_, TQKTestDB::SQLite);
    st_ = std::make_unique<TODBCCommandStatement>(*c_->conn, nullptr);
  }
  void TearDown() override {
    st_.reset();
    // Clears the size-limit hook one test installs, so the lambda does not outlive the test on
    // this connection object.
    if (c_) c_->conn->OnGetSizeLimits = nullptr;
    c_.reset();
  }
  // Adds a result column at position 1; the tests only read back the sizing the statement derives
  // from the SQL type, size and C type.
  TODBCVariable& Column(SQLSMALLINT sqlType, SQLLEN size, SQLSMALLINT cType) {
    return st_->AddColumn(1, sqlType, size, cType);
  }
  TQKTestDBInfo info_;
  std::unique_ptr<TStmtConn> c_;
  std::unique_ptr<TODBCCommandStatement> st_;
};

// Text gets one terminator byte (VARCHAR 10 gives 11), wide text two bytes per character plus a
// two-byte terminator (WVARCHAR 10 gives 22), and binary its exact size. A declared size whose
// buffer would pass 8000 bytes turns the column long with buffer 0.
TEST_F(ODBCVariable, ColumnBufferSizesAndTheInlineLimit) {
  struct Case {
    SQLSMALLINT sqlType;
    SQLLEN size;
    SQLSMALLINT cType;
    SQLLEN buffer;  // 0 for long
    bool isLong;
  } cases[] = {
      {SQL_VARCHAR, 10, SQL_C_CHAR, 11, false},
      {SQL_VARCHAR, 0, SQL_C_CHAR, 0, true},  // the maximum string size 8192 + 1 is above 8000
      {SQL_VARCHAR, 8000, SQL_C_CHAR, 8001, false},
      {SQL_VARCHAR, 8001, SQL_C_CHAR, 0, true},
      {SQL_VARCHAR, 9000, SQL_C_CHAR, 0, true},
      {SQL_WVARCHAR, 10, SQL_C_WCHAR, 22, false},
      {SQL_VARBINARY, 16, SQL_C_BINARY, 16, false},
      {SQL_LONGVARCHAR, 5, SQL_C_CHAR, 0, true},
      {SQL_DECIMAL, 19, SQL_C_CHAR, 22, false},
      {SQL_TYPE_TIMESTAMP, 0, SQL_C_TIMESTAMP, 16, false},
      {SQL_INTEGER, 0, SQL_C_SLONG, 4, false},
      {SQL_BIGINT, 0, SQL_C_SBIGINT, 8, false},
      {SQL_TYPE_DATE, 0, SQL_C_TYPE_DATE, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sqlType) + " size " + std::to_string(c.size));
    TODBCVariable& v = Column(c.sqlType, c.size, c.cType);
    EXPECT_EQ(v.IsLong(), c.isLong);
    EXPECT_EQ(v.BufferLength(), c.buffer);
  }
}

// The hook caps the column size at 254 and leaves the buffer limit at 0; a declared size of 10
// keeps its 11-byte buffer, while 3000 is cut down to 254.
TEST_F(ODBCVariable, AMaximumColumnSizeReplacesOnlyUnknownOrLargerSizes) {
  c_->conn->OnGetSizeLimits = [](SQLSMALLINT, bool, bool, SQLULEN& maxCol, SQLLEN& maxBuf) {
    maxCol = 254;
    maxBuf = 0;
  };
  EXPECT_EQ(Column(SQL_VARCHAR, 10, SQL_C_CHAR).ColumnSize(), 10u);
  EXPECT_EQ(Column(SQL_VARCHAR, 10, SQL_C_CHAR).BufferLength(), 11);
  EXPECT_EQ(Column(SQL_VARCHAR, 3000, SQL_C_CHAR).ColumnSize(), 254u);
  // Size 0 first becomes the maximum string size, which is above the limit.
  EXPECT_EQ(Column(SQL_VARCHAR, 0, SQL_C_CHAR).ColumnSize(), 254u);
}

// Four parameters laid out for two rows, so rows 0 and 1 are both valid cells for each variable.
TEST_F(ODBCVariable, ParameterValuesAsTheDriverGetsThem) {
  TODBCVariable& dec = st_->AddParam(1, QK_ODBC_VAR_INPUT, SQL_DECIMAL, 10, 2, SQL_C_CHAR);
  TODBCVariable& ts = st_->AddParam(2, QK_ODBC_VAR_INPUT, SQL_TIMESTAMP, 0, 0, SQL_C_TIMESTAMP);
  TODBCVariable& s = st_->AddParam(3, QK_ODBC_VAR_INPUT, SQL_VARCHAR, 5, 0, SQL_C_CHAR);
  TODBCVariable& day = st_->AddParam(4, QK_ODBC_VAR_INPUT, SQL_TYPE_DATE, 0, 0, SQL_C_TYPE_DATE);
  st_->LayoutParams(2);

  // A BCD given to a SQL_C_CHAR decimal parameter is stored as text; the indicator is the text
  // length, 6 for "123.45".
  TQKBcd bcd;
  ASSERT_TRUE(QKBcdFromText("123.45", '.', bcd));
  dec.SetValue(0, &bcd, sizeof bcd);
  EXPECT_STREQ(dec.Data(0), "123.45");
  EXPECT_EQ(*dec.Indicator(0), 6);

  // The 250 milliseconds become 250 * 1,000,000 = 250,000,000 nanoseconds in the ODBC fraction
  // field.
  TQKTimeStamp t = QKMakeTimeStamp(2024, 2, 29, 13, 14, 15, 250);
  ts.SetValue(0, &t, sizeof t);
  SQL_TIMESTAMP_STRUCT raw;
  std::memcpy(&raw, ts.Data(0), sizeof raw);
  EXPECT_EQ(raw.fraction, 250000000u);
  EXPECT_EQ(raw.year, 2024);
  EXPECT_EQ(raw.second, 15);

  // The statement's EmptyAsNull decides what an empty text becomes: a NULL indicator when true, a
  // zero length when false.
  st_->EmptyAsNull = true;
  s.SetValue(0, "", 0);
  EXPECT_EQ(*s.Indicator(0), SQLLEN(SQL_NULL_DATA));
  st_->EmptyAsNull = false;
  s.SetValue(1, "", 0);
  EXPECT_EQ(*s.Indicator(1), 0);
  // "too long" is 8 characters against a bound size of 5, so SetValue throws instead of
  // truncating.
  EXPECT_THROW(s.SetValue(0, "too long", SQL_NTS), EQKException);

  // Dates go in as the encoded day number and GetValue hands the same int32 back; row 0 of this
  // variable was never set, so it reads as NULL.
  int32_t dn = QKEncodeDayNumber(1999, 12, 31);
  day.SetValue(1, &dn, 4);
  TODBCValueScratch sc;
  SQLLEN len = 0;
  const void* back = day.GetValue(1, sc, len);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*static_cast<const int32_t*>(back), dn);
  EXPECT_EQ(day.GetValue(0, sc, len), nullptr) << "cells start NULL";
}

// Decimal parameters are written as text in place, with the connection's
// parameter separator, whatever the process default separator is; a text
// that does not fit the bound size is refused, not cut.
TEST_F(ODBCVariable, DecimalParametersAsTextWithTheParameterSeparator) {
  // dec allows 64 digits with 10 after the point; narrow allows only 3 digits with 1 after the
  // point.
  TODBCVariable& dec = st_->AddParam(1, QK_ODBC_VAR_INPUT, SQL_NUMERIC, 64, 10, SQL_C_CHAR);
  TODBCVariable& narrow = st_->AddParam(2, QK_ODBC_VAR_INPUT, SQL_DECIMAL, 3, 1, SQL_C_CHAR);
  st_->LayoutParams(1);
  struct {
    const char* in;
    char separator;
    const char* sent;
  } cases[] = {
      {"123.45", '.', "123.45"}, {"123.45", ',', "123,45"}, {"-0.250", ',', "-0,25"},
      {"-0.000", '.', "0"},      {"100", ',', "100"},       {"0.0001", '.', "0.0001"},
      {"1234567890123456789012345678901234567890.0123456789", ',',
       "1234567890123456789012345678901234567890,0123456789"},
  };
  const TQKFormatSettings saved = QKDefaultFormatSettings();
  TQKFormatSettings comma = saved;
  comma.decimalSeparator = ',';
  // The process default is switched to a comma so that a '.' case would fail if SetValue used the
  // default instead of the connection's separator.
  QKSetDefaultFormatSettings(comma);  // must not leak into the parameter text
  for (const auto& c : cases) {
    TQKBcd bcd;
    ASSERT_TRUE(QKBcdFromText(c.in, '.', bcd)) << c.in;
    // The separator is read from the connection at each SetValue, so changing it between cases
    // changes the next text.
    c_->conn->ParamDecimalSeparator = c.separator;
    dec.SetValue(0, &bcd, sizeof bcd);
    EXPECT_STREQ(dec.Data(0), c.sent) << c.in;
    EXPECT_EQ(*dec.Indicator(0), SQLLEN(std::strlen(c.sent))) << c.in;
  }
  // Restored before the refusal check, because the process default is shared with every later
  // test.
  QKSetDefaultFormatSettings(saved);
  c_->conn->ParamDecimalSeparator = '.';
  TQKBcd wide;
  ASSERT_TRUE(QKBcdFromText("12345678.5", '.', wide));
  // 12345678.5 needs far more digits than the precision of 3 allows, so the value is refused.
  EXPECT_THROW(narrow.SetValue(0, &wide, sizeof wide), EQKException);
}

// The per-value path: a value turned into the variable's representation,
// then SetValue. The column writers must leave exactly these bytes and
// indicators.
void SetThroughValue(TODBCVariable& v, size_t row, const TQKValue& c) {
  // NULL and unassigned values both reach SetValue as a null pointer with length 0, and the column
  // writers must produce the same indicator for them.
  if (c.IsEmpty()) {
    v.SetValue(row, nullptr, 0);
    return;
  }
  // String and byte values go in as their own bytes; any other kind is converted first.
  const bool text = c.Kind() == vkString || c.Kind() == vkBytes;
  switch (v.CType()) {
    case SQL_C_CHAR:
      // Numeric text columns take the BCD, so SetValue formats it with the connection's separator
      // as in the decimal tests above.
      if (v.IsNumericText()) {
        const TQKBcd b = c.AsBcd();
        v.SetValue(row, &b, sizeof b);
      } else {
        const std::string s = text ? std::string(c.StrView()) : c.AsString();
        v.SetValue(row, s.data(), SQLLEN(s.size()));
      }
      return;
    case SQL_C_WCHAR: {
      // Wide strings are used as they are, anything else is converted to UTF-16; the length passed
      // counts char16_t units, not bytes.
      const std::u16string w = c.Kind() == vkWideString ? std::u16string(c.WideView()) : c.AsWideString();
      v.SetValue(row, w.data(), SQLLEN(w.size()));
      return;
    }
    case SQL_C_BINARY: {
      const std::string s = text ? std::string(c.StrView()) : c.AsBytes();
      v.SetValue(row, s.data(), SQLLEN(s.size()));
      return;
    }
    case SQL_C_BIT: {
      const int16_t b = c.AsBoolean() ? 1 : 0;
      v.SetValue(row, &b, 2);
      return;
    }
    case SQL_C_STINYINT: {
      // The narrowing cast keeps only the low byte of the 32-bit value.
      const int8_t x = int8_t(c.AsInt32());
      v.SetValue(row, &x, 1);
      return;
    }
    case SQL_C_SSHORT: {
      const int16_t x = int16_t(c.AsInt32());
      v.SetValue(row, &x, 2);
      return;
    }
    case SQL_C_SLONG: {
      const int32_t x = c.AsInt32();
      v.SetValue(row, &x, 4);
      return;
    }
    case SQL_C_SBIGINT: {
      const int64_t x = c.AsInt64();
      v.SetValue(row, &x, 8);
      return;
    }
    case SQL_C_DOUBLE: {
      const double x = c.AsDouble();
      v.SetValue(row, &x, 8);
      return;
    }
    case SQL_C_TYPE_DATE: {
      const TQKTimeStamp t = c.AsTimeStamp();
      // Only the date part of the time stamp is used, encoded as the same day number the date test
      // reads back.
      const int32_t d = QKEncodeDayNumber(t.year, t.month, t.day);
      v.SetValue(row, &d, 4);
      return;
    }
    case SQL_C_TYPE_TIME: {
      const TQKTimeStamp t = c.AsTimeStamp();
      // Milliseconds since midnight, with the fraction taken as milliseconds: 23:59:59.999 gives
      // ((23*60+59)*60+59)*1000+999 = 86,399,999.
      const int32_t ms = ((int32_t(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + int32_t(t.fraction);
      v.SetValue(row, &ms, 4);
      return;
    }
    case SQL_C_TYPE_TIMESTAMP: {
      const TQKTimeStamp t = c.AsTimeStamp();
      v.SetValue(row, &t, sizeof t);
      return;
    }
    case SQL_C_GUID: {
      const TQKGUID g = c.AsGUID();
      v.SetValue(row, &g, sizeof g);
      return;
    }
    // FAIL returns from this void function, so an unhandled C type is reported without writing the
    // cell.
    default: FAIL() << "no reference for C type " << v.CType();
  }
}

// A text that does not parse is recorded as a non-fatal failure, and the BCD is returned
// regardless.
TQKBcd Dec(const char* t) {
  TQKBcd b;
  EXPECT_TRUE(QKBcdFromText(t, '.', b)) << t;
  return b;
}

// Every parameter type with values of its own kind and of other kinds,
// NULL and unassigned, boundaries, empty text, UTF-8 and UTF-16: the
// column writer chosen once per layout writes the same cells as the
// per-value path, with either decimal separator and either empty-text rule.
TEST_F(ODBCVariable, ColumnWritersWriteWhatTheValuePathWrites) {
  TQKGUID guid;
  // Fills the sixteen GUID bytes with 0, 17, 34 and so on up to 255.
  for (int i = 0; i < 16; ++i) reinterpret_cast<uint8_t*>(&guid)[i] = uint8_t(i * 17);
  const TQKTimeStamp leap = QKMakeTimeStamp(2024, 2, 29, 13, 14, 15, 250);
  struct Case {
    const char* name;
    SQLSMALLINT sqlType;
    SQLULEN size;
    SQLSMALLINT digits;
    SQLSMALLINT cType;
    TODBCParamWriter writer;
    std::vector<TQKValue> values;
  };
  // Each case lists values of its own kind, values of other kinds, boundaries, NULL, and the
  // unassigned TQKValue().
  const std::vector<Case> cases = {
      {"decimal", SQL_DECIMAL, 18, 4, SQL_C_CHAR, TODBCParamWriter::DecimalText,
       {TQKValue(Dec("123.45")), TQKValue(Dec("-0.0001")), TQKValue(Dec("0")), TQKValue(Dec("-0.000")),
        TQKValue(Dec("99999999999999.9999")), TQKValue(Dec("-12345678901234567.5")), TQKValue(2.5),
        TQKValue("7.25"), TQKValue(int64_t(-9000000000000000000LL)), TQKValue::Null(), TQKValue()}},
      {"text", SQL_VARCHAR, 20, 0, SQL_C_CHAR, TODBCParamWriter::Text,
       {TQKValue("abc"), TQKValue(""), TQKValue("Gr\xc3\xbc\xc3\x9f\xc3\x9f \xe2\x82\xac\xf0\x9d\x84\x9e"),
        TQKValue(u"\u65e5\u672c"), TQKValue(int32_t(42)), TQKValue(std::string(20, 'x')), TQKValue::Null(),
        TQKValue()}},
      {"wide text", SQL_WVARCHAR, 10, 0, SQL_C_WCHAR, TODBCParamWriter::WideText,
       {TQKValue(u"\u65e5\u672c\u8a9e"), TQKValue(u""), TQKValue("plain"), TQKValue(std::u16string(10, u'\u00fc')),
        TQKValue(u"\U0001D11E"), TQKValue::Null()}},
      {"bytes", SQL_VARBINARY, 8, 0, SQL_C_BINARY, TODBCParamWriter::Bytes,
       {TQKValue::Bytes("\0\1\2", 3), TQKValue::Bytes("", 0), TQKValue("text"), TQKValue::Bytes("12345678", 8),
        TQKValue::Null()}},
      {"bit", SQL_BIT, 0, 0, SQL_C_BIT, TODBCParamWriter::Bit,
       {TQKValue(true), TQKValue(false), TQKValue(int32_t(5)), TQKValue::Null()}},
      {"tiny", SQL_TINYINT, 0, 0, SQL_C_STINYINT, TODBCParamWriter::Int8,
       {TQKValue(int32_t(-128)), TQKValue(int32_t(127)), TQKValue("12"), TQKValue::Null()}},
      {"small", SQL_SMALLINT, 0, 0, SQL_C_SSHORT, TODBCParamWriter::Int16,
       {TQKValue(int32_t(-32768)), TQKValue(int32_t(32767)), TQKValue::Null()}},
      {"integer", SQL_INTEGER, 0, 0, SQL_C_SLONG, TODBCParamWriter::Int32,
       {TQKValue(INT32_MIN), TQKValue(INT32_MAX), TQKValue(Dec("17")), TQKValue("-5"), TQKValue::Null()}},
      {"bigint", SQL_BIGINT, 0, 0, SQL_C_SBIGINT, TODBCParamWriter::Int64,
       {TQKValue(INT64_MIN), TQKValue(INT64_MAX), TQKValue(int32_t(-1)), TQKValue::Null()}},
      {"double", SQL_DOUBLE, 0, 0, SQL_C_DOUBLE, TODBCParamWriter::Double,
       {TQKValue(1.5), TQKValue(-1e300), TQKValue(5e-324), TQKValue(int32_t(3)), TQKValue(Dec("0.1")),
        TQKValue::Null()}},
      {"date", SQL_TYPE_DATE, 0, 0, SQL_C_TYPE_DATE, TODBCParamWriter::Date,
       {TQKValue(leap), TQKValue(QKMakeTimeStamp(1, 1, 1, 0, 0, 0, 0)),
        TQKValue(QKMakeTimeStamp(9999, 12, 31, 23, 59, 59, 999)), TQKValue::DateTime(45000.75), TQKValue::Null()}},
      {"time", SQL_TYPE_TIME, 0, 0, SQL_C_TYPE_TIME, TODBCParamWriter::Time,
       {TQKValue(leap), TQKValue(QKMakeTimeStamp(2000, 1, 1, 23, 59, 59, 999)), TQKValue::DateTime(0.5),
        TQKValue::Null()}},
      {"time stamp", SQL_TYPE_TIMESTAMP, 0, 0, SQL_C_TYPE_TIMESTAMP, TODBCParamWriter::TimeStamp,
       {TQKValue(leap), TQKValue(QKMakeTimeStamp(9999, 12, 31, 23, 59, 59, 999)), TQKValue::DateTime(45000.125),
        TQKValue::Null(), TQKValue()}},
      {"guid", SQL_GUID, 0, 0, SQL_C_GUID, TODBCParamWriter::GUID, {TQKValue(guid), TQKValue::Null()}},
  };
  // Every case runs under both empty-text rules and both decimal separators, four combinations
  // each.
  for (const Case& c : cases) {
    for (const bool emptyAsNull : {true, false}) {
      for (const char sep : {'.', ','}) {
        SCOPED_TRACE(std::string(c.name) + (emptyAsNull ? ", empty as NULL" : "") + ", separator " + sep);
        // Clearing the parameters lets each combination start again with a single variable at
        // position 1.
        st_->Params().Clear();
        st_->EmptyAsNull = emptyAsNull;
        c_->conn->ParamDecimalSeparator = sep;
        TODBCVariable& v = st_->AddParam(1, QK_ODBC_VAR_INPUT, c.sqlType, c.size, c.digits, c.cType);
        ASSERT_EQ(ODBCParamWriterOf(v), c.writer);
        const size_t n = c.values.size();
        // Twice as many rows as values: the first half is written by the column writer, the second
        // half value by value.
        st_->LayoutParams(2 * n);
        // Rows 0 .. n-1 by the column writer, n .. 2n-1 value by value;
        // cells written before hold other data, as in a reused array.
        for (size_t r = 0; r < 2 * n; ++r) SetThroughValue(v, r, c.values[(r + 1) % n]);
        ASSERT_TRUE(ODBCWriteParamColumn(v, c.writer, c.values.data(), n, 0, "p"));
        for (size_t r = 0; r < n; ++r) SetThroughValue(v, n + r, c.values[r]);
        for (size_t r = 0; r < n; ++r) {
          SCOPED_TRACE("value " + std::to_string(r));
          EXPECT_EQ(*v.Indicator(r), *v.Indicator(n + r));
          // The whole buffer is compared, not just the value length, so stray bytes after the
          // value count as a difference.
          EXPECT_EQ(std::memcmp(v.Data(r), v.Data(n + r), size_t(v.BufferLength())), 0);
        }
        // The values land where they should, not only identically.
        if (c.writer == TODBCParamWriter::DecimalText) {
          EXPECT_EQ(std::string(v.Data(0)), sep == '.' ? "123.45" : "123,45");
          // Row 3 holds the negative zero "-0.000", which goes out as "0".
          EXPECT_EQ(std::string(v.Data(3)), "0");
          // Terminated texts for a driver that copies texts of a given
          // length: the same cells, SQL_NTS for every value, NULL kept.
          st_->DecimalTextNTS = true;
          ASSERT_TRUE(ODBCWriteParamColumn(v, c.writer, c.values.data(), n, 0, "p"));
          st_->DecimalTextNTS = false;
          for (size_t r = 0; r < n; ++r) {
            SCOPED_TRACE("terminated value " + std::to_string(r));
            EXPECT_EQ(*v.Indicator(r), c.values[r].IsEmpty() ? SQLLEN(SQL_NULL_DATA) : SQLLEN(SQL_NTS));
            EXPECT_EQ(std::memcmp(v.Data(r), v.Data(n + r), size_t(v.BufferLength())), 0);
          }
        }
      }
    }
  }
  // Puts back the separator and empty-text rule the fixture started with.
  c_->conn->ParamDecimalSeparator = '.';
  st_->EmptyAsNull = true;
}

// A value longer than its cell is refused with 1201, never cut: decimal
// text beyond the declared precision, a text or bytes beyond the bound size.
TEST_F(ODBCVariable, ColumnWritersRefuseValuesLongerThanTheirCells) {
  // Bound sizes: decimal 3 digits with 1 after the point, text 4, wide text 2 characters, bytes 2.
  TODBCVariable& dec = st_->AddParam(1, QK_ODBC_VAR_INPUT, SQL_DECIMAL, 3, 1, SQL_C_CHAR);
  TODBCVariable& txt = st_->AddParam(2, QK_ODBC_VAR_INPUT, SQL_VARCHAR, 4, 0, SQL_C_CHAR);
  TODBCVariable& wide = st_->AddParam(3, QK_ODBC_VAR_INPUT, SQL_WVARCHAR, 2, 0, SQL_C_WCHAR);
  TODBCVariable& bin = st_->AddParam(4, QK_ODBC_VAR_INPUT, SQL_VARBINARY, 2, 0, SQL_C_BINARY);
  st_->LayoutParams(2);
  struct {
    TODBCVariable* v;
    TQKValue fits, tooLong;
  } cases[] = {
      {&dec, TQKValue(Dec("-12.5")), TQKValue(Dec("12345678.5"))},
      {&txt, TQKValue("abcd"), TQKValue("abcde")},
      {&wide, TQKValue(u"ab"), TQKValue(u"abc")},
      {&bin, TQKValue::Bytes("ab", 2), TQKValue::Bytes("abc", 3)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.v->Position());
    // Writing only the first value must succeed; writing both must throw when it reaches the value
    // that is too long.
    const TQKValue values[] = {c.fits, c.tooLong};
    const TODBCParamWriter w = ODBCParamWriterOf(*c.v);
    EXPECT_TRUE(ODBCWriteParamColumn(*c.v, w, values, 1, 0, "p"));
    try {
      static_cast<void>(ODBCWriteParamColumn(*c.v, w, values, 2, 0, "p"));
      ADD_FAILURE() << "not refused";
    } catch (const EQKException& e) {
      EXPECT_EQ(e.ErrorCode(), int32_t(ecODBCDataTooLarge));
    }
  }
}

// Pure type-mapping functions that need no connection or statement.
TEST(ODBCTypes, ColumnTableAndBindingTypes) {
  struct Case {
    SQLSMALLINT sql;
    SQLLEN size;
    SQLSMALLINT digits;
    TQKDataType type;
  } cases[] = {
      {SQL_VARCHAR, 50, 0, dtAnsiString},   {SQL_VARCHAR, 9000, 0, dtMemo},
      {SQL_WVARCHAR, -1, 0, dtWideMemo},    {SQL_LONGVARBINARY, 0, 0, dtBlob},
      {SQL_DECIMAL, 18, 4, dtBCD},          {SQL_DECIMAL, 19, 4, dtFmtBCD},
      {SQL_NUMERIC, 10, 6, dtFmtBCD},       {SQL_INTEGER, 10, 0, dtInt32},
      {SQL_TYPE_DATE, 0, 0, dtDate},        {SQL_TYPE_TIMESTAMP, 23, 3, dtDateTimeStamp},
      {SQL_TYPE_TIME, 0, 0, dtTime},        {SQL_BIT, 1, 0, dtBoolean},
      {SQL_TINYINT, 3, 0, dtSByte},         {SQL_GUID, 36, 0, dtGUID},
      {-1234, 0, 0, dtUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Against the last two arguments 18 and 4, DECIMAL 18,4 maps to dtBCD while 19,4 and NUMERIC
    // 10,6 map to dtFmtBCD; an unknown SQL type code gives dtUnknown.
    EXPECT_EQ(ODBCColumnType(c.sql, c.size, c.digits, 18, 4).dataType, c.type);
  }
  EXPECT_TRUE(ODBCColumnType(SQL_LONGVARCHAR, 0, 0, 18, 4).attrs.Has(caBlobData));
  EXPECT_FALSE(ODBCColumnType(SQL_LONGVARCHAR, 0, 0, 18, 4).attrs.Has(caSearchable));
  EXPECT_TRUE(ODBCColumnType(SQL_CHAR, 5, 0, 18, 4).attrs.Has(caFixedLen));
  // A DOUBLE reported with size 53 is given a precision of 16 digits.
  EXPECT_EQ(ODBCColumnType(SQL_DOUBLE, 53, 0, 18, 4).precision, 16);
  EXPECT_EQ(ODBCSQLTypeOf(dtBCD), SQL_DECIMAL);
  // The optional second argument picks variants for a given database kind, here NUMERIC for Access
  // and DECIMAL for a DB2 boolean.
  EXPECT_EQ(ODBCSQLTypeOf(dtBCD, rkMSAccess), SQL_NUMERIC);
  EXPECT_EQ(ODBCSQLTypeOf(dtBoolean, rkDB2), SQL_DECIMAL);
  // A data type with no ODBC counterpart yields QK_ODBC_NO_TYPE, and an unknown parameter kind
  // falls back to an input parameter.
  EXPECT_EQ(ODBCSQLTypeOf(dtRowSetRef), QK_ODBC_NO_TYPE);
  EXPECT_EQ(ODBCCTypeOf(dtMemo), SQL_C_CHAR);
  EXPECT_EQ(ODBCCTypeOf(dtByte), SQL_C_UTINYINT);
  EXPECT_EQ(ODBCParamDirection(ptResult), SQL_PARAM_OUTPUT);
  EXPECT_EQ(ODBCParamDirection(ptUnknown), SQL_PARAM_INPUT);
}

}  // namespace
}  // namespace qk
