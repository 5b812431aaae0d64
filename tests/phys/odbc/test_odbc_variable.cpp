// Variable sizing, value representations and the type tables, on statements
// of a real SQLite connection (binding needs a live statement handle).
#include <gtest/gtest.h>

#include <cstring>

#include "odbc_stmt_support.h"

namespace qk {
namespace {

using namespace qk::test;

class ODBCVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    info_ = QKTestDatabase(TQKTestDB::SQLite);
    if (!info_.available) GTEST_SKIP() << info_.skipReason;
    c_ = std::make_unique<TStmtConn>(StmtLib(), info_, TQKTestDB::SQLite);
    st_ = std::make_unique<TODBCCommandStatement>(*c_->conn, nullptr);
  }
  void TearDown() override {
    st_.reset();
    if (c_) c_->conn->OnGetSizeLimits = nullptr;
    c_.reset();
  }
  TODBCVariable& Column(SQLSMALLINT sqlType, SQLLEN size, SQLSMALLINT cType) {
    return st_->AddColumn(1, sqlType, size, cType);
  }
  TQKTestDBInfo info_;
  std::unique_ptr<TStmtConn> c_;
  std::unique_ptr<TODBCCommandStatement> st_;
};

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

TEST_F(ODBCVariable, ParameterValuesAsTheDriverGetsThem) {
  TODBCVariable& dec = st_->AddParam(1, QK_ODBC_VAR_INPUT, SQL_DECIMAL, 10, 2, SQL_C_CHAR);
  TODBCVariable& ts = st_->AddParam(2, QK_ODBC_VAR_INPUT, SQL_TIMESTAMP, 0, 0, SQL_C_TIMESTAMP);
  TODBCVariable& s = st_->AddParam(3, QK_ODBC_VAR_INPUT, SQL_VARCHAR, 5, 0, SQL_C_CHAR);
  TODBCVariable& day = st_->AddParam(4, QK_ODBC_VAR_INPUT, SQL_TYPE_DATE, 0, 0, SQL_C_TYPE_DATE);
  st_->LayoutParams(2);

  TQKBcd bcd;
  ASSERT_TRUE(QKBcdFromText("123.45", '.', bcd));
  dec.SetValue(0, &bcd, sizeof bcd);
  EXPECT_STREQ(dec.Data(0), "123.45");
  EXPECT_EQ(*dec.Indicator(0), 6);

  TQKTimeStamp t = QKMakeTimeStamp(2024, 2, 29, 13, 14, 15, 250);
  ts.SetValue(0, &t, sizeof t);
  SQL_TIMESTAMP_STRUCT raw;
  std::memcpy(&raw, ts.Data(0), sizeof raw);
  EXPECT_EQ(raw.fraction, 250000000u);
  EXPECT_EQ(raw.year, 2024);
  EXPECT_EQ(raw.second, 15);

  st_->EmptyAsNull = true;
  s.SetValue(0, "", 0);
  EXPECT_EQ(*s.Indicator(0), SQLLEN(SQL_NULL_DATA));
  st_->EmptyAsNull = false;
  s.SetValue(1, "", 0);
  EXPECT_EQ(*s.Indicator(1), 0);
  EXPECT_THROW(s.SetValue(0, "too long", SQL_NTS), EQKException);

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
  QKSetDefaultFormatSettings(comma);  // must not leak into the parameter text
  for (const auto& c : cases) {
    TQKBcd bcd;
    ASSERT_TRUE(QKBcdFromText(c.in, '.', bcd)) << c.in;
    c_->conn->ParamDecimalSeparator = c.separator;
    dec.SetValue(0, &bcd, sizeof bcd);
    EXPECT_STREQ(dec.Data(0), c.sent) << c.in;
    EXPECT_EQ(*dec.Indicator(0), SQLLEN(std::strlen(c.sent))) << c.in;
  }
  QKSetDefaultFormatSettings(saved);
  c_->conn->ParamDecimalSeparator = '.';
  TQKBcd wide;
  ASSERT_TRUE(QKBcdFromText("12345678.5", '.', wide));
  EXPECT_THROW(narrow.SetValue(0, &wide, sizeof wide), EQKException);
}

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
    EXPECT_EQ(ODBCColumnType(c.sql, c.size, c.digits, 18, 4).dataType, c.type);
  }
  EXPECT_TRUE(ODBCColumnType(SQL_LONGVARCHAR, 0, 0, 18, 4).attrs.Has(caBlobData));
  EXPECT_FALSE(ODBCColumnType(SQL_LONGVARCHAR, 0, 0, 18, 4).attrs.Has(caSearchable));
  EXPECT_TRUE(ODBCColumnType(SQL_CHAR, 5, 0, 18, 4).attrs.Has(caFixedLen));
  EXPECT_EQ(ODBCColumnType(SQL_DOUBLE, 53, 0, 18, 4).precision, 16);
  EXPECT_EQ(ODBCSQLTypeOf(dtBCD), SQL_DECIMAL);
  EXPECT_EQ(ODBCSQLTypeOf(dtBCD, rkMSAccess), SQL_NUMERIC);
  EXPECT_EQ(ODBCSQLTypeOf(dtBoolean, rkDB2), SQL_DECIMAL);
  EXPECT_EQ(ODBCSQLTypeOf(dtRowSetRef), QK_ODBC_NO_TYPE);
  EXPECT_EQ(ODBCCTypeOf(dtMemo), SQL_C_CHAR);
  EXPECT_EQ(ODBCCTypeOf(dtByte), SQL_C_UTINYINT);
  EXPECT_EQ(ODBCParamDirection(ptResult), SQL_PARAM_OUTPUT);
  EXPECT_EQ(ODBCParamDirection(ptUnknown), SQL_PARAM_INPUT);
}

}  // namespace
}  // namespace qk
