// The client library layer against the test bed's MariaDB through the real
// Connector/C library.
#include <gtest/gtest.h>

#include "phys/mysql/nzQKPhysMySQLParse.h"
#include "phys/mysql/nzQKPhysMySQLText.h"
#include "phys/mysql/nzQKPhysMySQLWrapper.h"
#include "support/qk_db.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;

// A function-local static, so one library object is built on the first call and is then shared by
// every fixture, session and test in the process.
TMySQLLib& Lib() {
  static TMySQLLib lib("", nullptr);
  return lib;
}

// Copies the test bed's connection fields one to one and narrows the port to uint32_t; every other
// field keeps its default, which lets the tests below change only the password or only useSSL.
TMySQLConnectParams Params(const test::TQKTestDBInfo& db) {
  TMySQLConnectParams p;
  p.host = db.host;
  p.port = uint32_t(db.port);
  p.user = db.user;
  p.password = db.password;
  p.database = db.database;
  return p;
}

class MySQLLive : public ::testing::Test {
 protected:
  void SetUp() override {
    db = QKTestDatabase(TQKTestDB::MariaDB);
    // Skipping before the session is made means Lib() is never called on a machine without the
    // test bed; a failing Connect throws out of SetUp, so the test fails before its body runs.
    if (!db.available) GTEST_SKIP() << db.skipReason;
    session = std::make_unique<TMySQLSession>(Lib(), nullptr);
    session->Connect(Params(db));
  }
  // The first column of the first row of a query.
  std::string Scalar(const std::string& sql) {
    // Returns the markers "<no row>" and "<null>" instead of failing, so an EXPECT_EQ on the
    // result prints what came back; a false from GetData is read as SQL NULL.
    auto r = session->Open(sql, nullptr);
    if (!r || !r->Fetch()) return "<no row>";
    const char* p;
    size_t n;
    return r->GetData(0, p, n) ? std::string(p, n) : "<null>";
  }
  test::TQKTestDBInfo db;
  std::unique_ptr<TMySQLSession> session;
};

TEST_F(MySQLLive, ConnectsAsAModernClientWithUtf8mb4) {
  // The loaded client must be Connector/C of the V500 generation under a libmariadb file name, and
  // the session must use utf8mb4 both by its own report and by the server's connection variable.
  EXPECT_TRUE(Lib().IsConnectorC());
  EXPECT_EQ(Lib().Generation(), QK_MYSQL_V500);
  EXPECT_NE(Lib().Path().find("libmariadb"), std::string::npos) << Lib().Path();
  EXPECT_GE(session->ServerVersion(), 1000000000);
  EXPECT_EQ(session->CharacterSetName(), "utf8mb4");
  EXPECT_EQ(Scalar("SELECT @@character_set_connection"), "utf8mb4");
  EXPECT_EQ(Scalar("SELECT DATABASE()"), db.database);
}

TEST_F(MySQLLive, WrongPasswordGivesNumberKindAndText) {
  TMySQLSession s(Lib(), nullptr);
  TMySQLConnectParams p = Params(db);
  p.password = "not-the-password-qk";
  try {
    s.Connect(p);
    FAIL() << "connected with a wrong password";
  } catch (const EMySQLNativeException& e) {
    EXPECT_EQ(e.ErrorCode(), efMySQL);
    ASSERT_EQ(e.ErrorCount(), 1);
    EXPECT_EQ(e.Errors(0).errorCode, 1045);
    EXPECT_EQ(e.Errors(0).kind, dkLoginInvalid);
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(e.Message().rfind("[Qorvik][Phys][MySQL][LIBMYSQL] Access denied for user '" + db.user + "'", 0),
              0u)
        << e.Message();
    EXPECT_EQ(e.Message().find(p.password), std::string::npos);
  }
  EXPECT_FALSE(s.Connected());
}

TEST_F(MySQLLive, UseSSLFailsWhenTLSCannotBeVerified) {
  TMySQLSession s(Lib(), nullptr);
  TMySQLConnectParams p = Params(db);
  p.useSSL = true;
  // The test server has no certificate a client could verify (or no TLS at
  // all): the connection must not be made in clear.
  EXPECT_THROW(s.Connect(p), EMySQLNativeException);
  EXPECT_FALSE(s.Connected());
}

TEST_F(MySQLLive, FourByteCharactersRoundTripThroughEscaping) {
  session->Execute(
      "CREATE TEMPORARY TABLE qk_mysqlwrap_text (id INT PRIMARY KEY, s VARCHAR(40) CHARACTER SET utf8mb4, "
      "b BLOB)",
      nullptr);
  // The text mixes four-byte and two-byte UTF-8 with a quote, a backslash, double quotes and a
  // question mark; it is 21 characters: the emoji, " O'Brien " (9), backslash, space, "q" in
  // quotes (3), space, the umlaut, space, "?", space, and the last four-byte symbol.
  const std::string text = "\xF0\x9F\x98\x80 O'Brien \\ \"q\" \xC3\xA4 ? \xF0\x9D\x84\x9E";
  const std::string bytes("\0\x01'\\\xff", 5);
  const TMySQLTextPlan plan = MySQLPlanText("INSERT INTO qk_mysqlwrap_text VALUES (1, ?, ?)");
  ASSERT_EQ(plan.MarkerCount(), 2u);
  const TMySQLEscaper esc = MySQLSessionEscaper(*session);
  std::string sql;
  // Marker 0 goes through the session's escaper as a quoted string and marker 1 as a binary
  // literal; the "?" inside the text is part of a value, so it is never scanned as a marker.
  MySQLSubstitute(plan, sql, [&](std::string& o, size_t i) {
    if (i == 0) MySQLAppendString(o, text, esc);
    else MySQLAppendBinary(o, bytes);
  });
  EXPECT_EQ(session->Execute(sql, nullptr), 1);

  auto r = session->Open("SELECT s, b, CHAR_LENGTH(s) FROM qk_mysqlwrap_text WHERE id = 1", nullptr);
  ASSERT_TRUE(r && r->Fetch());
  const char* p;
  size_t n;
  ASSERT_TRUE(r->GetData(0, p, n));
  EXPECT_EQ(std::string(p, n), text);
  ASSERT_TRUE(r->GetData(1, p, n));
  EXPECT_EQ(std::string(p, n), bytes);
  ASSERT_TRUE(r->GetData(2, p, n));
  // CHAR_LENGTH counts characters, not bytes, so 21 shows each four-byte character was stored
  // whole.
  EXPECT_EQ(std::string(p, n), "21");
}

TEST_F(MySQLLive, MultiStatementTextThenAnotherStatement) {
  EXPECT_EQ(session->Execute("CREATE TEMPORARY TABLE qk_mysqlwrap_multi (a INT); "
                             "INSERT INTO qk_mysqlwrap_multi VALUES (1), (2); SELECT 1; "
                             "UPDATE qk_mysqlwrap_multi SET a = a + 1",
                             nullptr),
            0);
  // The inserted rows 1 and 2 become 2 and 3 after the UPDATE in the same text, so the sum is 5.
  EXPECT_EQ(Scalar("SELECT SUM(a) FROM qk_mysqlwrap_multi"), "5");
  {
    auto r = session->Open("SELECT 1; SELECT 2; SELECT 3", nullptr);
    ASSERT_TRUE(r);
  }  // freed with two results unread
  // Passes only if freeing a result with unread result sets still leaves the connection ready for
  // the next query.
  EXPECT_EQ(Scalar("SELECT 4"), "4");
  {
    auto r = session->Open("SELECT 1; DO 0; SELECT 'x'", nullptr);
    // NextResultSet passes over DO 0, which yields no result set, and lands on the 'x' result.
    r = session->NextResultSet(std::move(r), nullptr);
    ASSERT_TRUE(r && r->Fetch());
    const char* p;
    size_t n;
    ASSERT_TRUE(r->GetData(0, p, n));
    EXPECT_EQ(std::string(p, n), "x");
  }
  // An error in a later statement is reported, and the session stays usable.
  try {
    session->Execute("DO 1; SELECT * FROM qk_mysqlwrap_no_such_table", nullptr);
    FAIL();
  } catch (const EMySQLNativeException& e) {
    EXPECT_EQ(e.Errors(0).errorCode, 1146);
  }
  EXPECT_EQ(Scalar("SELECT 5"), "5");
}

TEST_F(MySQLLive, SyntaxErrorCarriesItsOffset) {
  try {
    session->Execute("SELECT *\nFORM qk_mysqlwrap_x", nullptr);
    FAIL();
  } catch (const EMySQLNativeException& e) {
    EXPECT_EQ(e.Errors(0).errorCode, 1064);
    EXPECT_NE(e.Message().find("near 'FORM qk_mysqlwrap_x' at line 2"), std::string::npos) << e.Message();
    // The test pins the offset at 10 for the FORM token, which follows the eight characters of
    // "SELECT *" and the newline.
    EXPECT_EQ(e.Errors(0).commandTextOffset, 10);
  }
}

TEST_F(MySQLLive, UseModeResultMakesTheConnectionBusy) {
  // In use mode, while rows are still unread, any other statement on the session is refused with
  // ecMySQLConnectionBusy, raised as a plain EQKException rather than a native one.
  auto r = session->Open("SELECT seq FROM seq_1_to_1000", nullptr, TMySQLResultMode::rmUse);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Fetch());
  try {
    session->Execute("DO 1", nullptr);
    FAIL();
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecMySQLConnectionBusy);
  }
  r.reset();  // reads the rest
  EXPECT_EQ(Scalar("SELECT 6"), "6");
}

TEST_F(MySQLLive, TextValuesParse) {
  auto r = session->Open(
      "SELECT CAST('2024-02-29 13:14:15.123456' AS DATETIME(6)), CAST('-123:04:05.5' AS TIME(1)), "
      "CAST(-999999999999999999 AS DECIMAL(18,0)), CAST('1999-12-31' AS DATE)",
      nullptr);
  ASSERT_TRUE(r && r->Fetch());
  const char* const* row = r->Row();
  const unsigned long* len = r->Lengths();
  TMySQLDateTime dt;
  // Row() and Lengths() are parallel per-column arrays of raw text and byte length.
  ASSERT_TRUE(MySQLParseDateTime(row[0], len[0], dt));
  EXPECT_EQ(dt.micro, 123456u);
  TMySQLTime t;
  ASSERT_TRUE(MySQLParseTime(row[1], len[1], t));
  // -123:04:05.5 is 123*3600 + 4*60 + 5 = 443045 seconds plus half a second, negated:
  // -443045500000 microseconds.
  EXPECT_EQ(t.TotalMicro(), -((123LL * 60 + 4) * 60 + 5) * 1000000 - 500000);
  TMySQLFieldInfo info;
  r->Fields(2).GetInfo(info);
  // The precision is recovered from display length, decimals and the unsigned flag; 18 signed
  // digits still fit int64.
  EXPECT_EQ(MySQLDecimalIntType(MySQLDecimalPrecision(info.length, info.decimals,
                                                      info.flags & UNSIGNED_FLAG),
                                info.flags & UNSIGNED_FLAG),
            dtInt64);
  int64_t v;
  ASSERT_TRUE(MySQLParseInt(row[2], len[2], v));
  EXPECT_EQ(v, -999999999999999999);
  ASSERT_TRUE(MySQLParseDate(row[3], len[3], dt));
  EXPECT_EQ(dt.year, 1999);
}

}  // namespace
}  // namespace qk
