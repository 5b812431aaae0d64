// The ODBC call layer against the test bed's real databases through the
// real unixODBC driver manager: SQLite, PostgreSQL (Unicode and ANSI
// drivers) and MariaDB; SQL Server only when QK_MSSQL_CONNECTION names one.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "phys/odbc/nzQKPhysODBCWrapper.h"
#include "support/qk_db.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;
using test::TQKTestDBInfo;

// The driver manager of the test bed, loaded once for the program.
TODBCLib& Lib() {
  // The function-local static runs Acquire only on the first call; every test after that shares
  // the same driver-manager object.
  static TODBCLib* lib = TODBCLib::Acquire("", nullptr);
  return *lib;
}

// Maps the login failures of the test-bed drivers (as a driver's error
// classification does).
void ClassifyLogin(TODBCErrorRecord& r) {
  // Sets the kind to dkLoginInvalid when any one of three signs is present: SQL state 28000,
  // native error 1045, or PostgreSQL's "password authentication failed" text. A MariaDB record
  // with state 28000 and native 1045 matches on both of the first two tests. Any other record
  // keeps the kind it already had.
  if (r.state == "28000" || r.nativeError == 1045 ||
      r.message.find("password authentication failed") != std::string::npos)
    r.kind = dkLoginInvalid;
}

// Looks for the text in the summary message and in each of the ErrorCount diagnostic records, so a
// password cannot hide in any single record.
bool Mentions(const EODBCNativeException& e, const std::string& text) {
  if (e.Message().find(text) != std::string::npos) return true;
  for (int i = 0; i < e.ErrorCount(); ++i)
    if (e.Errors(i).message.find(text) != std::string::npos) return true;
  return false;
}

TEST(ODBCLive, EnumeratesTheTestBedsDriversAndDataSources) {
  std::string why;
  // Skips the whole test when the test bed's ODBC registry is not set up; `why` holds the reason
  // to report.
  if (!test::QKTestODBCRegistry(&why)) GTEST_SKIP() << why;
  TODBCEnvironment env(&Lib(), nullptr);
  // The environment is expected to have asked the driver manager for ODBC 3 behaviour.
  EXPECT_EQ(env.IntAttribute(SQL_ATTR_ODBC_VERSION), SQLULEN(SQL_OV_ODBC3));

  std::vector<std::string> drivers;
  std::string desc, attrs, sqlServerAttrs;
  // DriverFirst starts the listing and DriverNext continues it, both filling desc and attrs; the
  // loop stops at the first false.
  for (bool ok = env.DriverFirst(desc, attrs); ok; ok = env.DriverNext(desc, attrs)) {
    drivers.push_back(desc);
    // Keeps the attributes of the "SQL Server" entry for the FreeTDS library check below.
    if (desc == "SQL Server") sqlServerAttrs = attrs;
  }
  for (const char* want : {"SQLite3", "PostgreSQL Unicode", "PostgreSQL ANSI", "MariaDB", "FreeTDS",
                           "SQL Server"})
    EXPECT_NE(std::find(drivers.begin(), drivers.end(), want), drivers.end()) << want;
  // DRIVER={SQL SERVER} is served by FreeTDS.
  EXPECT_NE(sqlServerAttrs.find("libtdsodbc.so"), std::string::npos) << sqlServerAttrs;

  std::vector<std::string> sources;
  std::string name;
  // Lists data sources with the same First/Next pattern; desc is reused only as a scratch output.
  for (bool ok = env.DataSourceFirst(name, desc); ok; ok = env.DataSourceNext(name, desc))
    sources.push_back(name);
  for (TQKTestDB db : {TQKTestDB::SQLite, TQKTestDB::PostgreSQL, TQKTestDB::PostgreSQLAnsi,
                       TQKTestDB::MariaDB}) {
    const std::string dsn = QKTestDatabase(db).dsn;
    if (dsn.empty()) continue;  // not set up: reported by the tests below
    EXPECT_NE(std::find(sources.begin(), sources.end(), dsn), sources.end()) << dsn;
  }
}

// One row of the parameter table: dbmsName must equal SQL_DBMS_NAME exactly, while driverFile need
// only appear inside DriverName().
struct LiveCase {
  TQKTestDB db;
  const char* name;
  const char* dbmsName;      // SQL_DBMS_NAME
  const char* driverFile;    // SQL_DRIVER_NAME holds it
  TQKRDBMSKind kind;
};

// Lets gtest print a case by its name in failure messages instead of its raw bytes.
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class ODBCLiveDB : public ::testing::TestWithParam<LiveCase> {
 protected:
  // Runs before each parameterised test and skips it when the database is not reachable; info then
  // holds the DSN, password and connection string the test uses.
  void SetUp() override {
    info = QKTestDatabase(GetParam().db);
    if (!info.available) GTEST_SKIP() << info.skipReason;
  }
  TQKTestDBInfo info;
};

TEST_P(ODBCLiveDB, ConnectsAndReadsInformation) {
  const LiveCase& c = GetParam();
  TODBCEnvironment env(&Lib(), nullptr);
  TODBCConnection conn(env, nullptr);
  std::string completed;
  // `completed` receives the driver manager's completed connection string, which must contain
  // "DSN=" followed by the configured DSN.
  ASSERT_TRUE(conn.DriverConnect(info.OdbcConnectionString(), false, &completed));
  EXPECT_TRUE(conn.Connected());
  EXPECT_NE(completed.find("DSN=" + info.dsn), std::string::npos);

  EXPECT_NE(conn.DriverName().find(c.driverFile), std::string::npos) << conn.DriverName();
  EXPECT_EQ(conn.RDBMSKind(), c.kind);
  EXPECT_EQ(conn.InfoStr(SQL_DBMS_NAME), c.dbmsName);
  EXPECT_FALSE(conn.InfoStr(SQL_DBMS_VER).empty());
  EXPECT_EQ(conn.InfoStr(SQL_DATA_SOURCE_NAME), info.dsn);
  EXPECT_EQ(conn.InfoStr(SQL_DRIVER_NAME), conn.DriverName());
  EXPECT_FALSE(conn.InfoStr(SQL_DRIVER_ODBC_VER).empty());
  // SQL_TC_NONE would mean the driver offers no transactions at all.
  EXPECT_NE(conn.InfoSmallInt(SQL_TXN_CAPABLE), SQLUSMALLINT(SQL_TC_NONE));
  EXPECT_NE(conn.InfoInt(SQL_TXN_ISOLATION_OPTION), 0u);
  EXPECT_TRUE(conn.FunctionSupported(SQL_API_SQLPREPARE));
  EXPECT_TRUE(conn.FunctionSupported(SQL_API_SQLGETDIAGREC));

  // Transactions through the connection attribute and SQLEndTran.
  EXPECT_TRUE(conn.Transaction().AutoCommit());
  // Commit and Rollback are called with autocommit off and no work pending; neither may throw.
  // Autocommit is then restored and checked.
  conn.Transaction().SetAutoCommit(false);
  EXPECT_FALSE(conn.Transaction().AutoCommit());
  conn.Transaction().Commit();
  conn.Transaction().Rollback();
  conn.Transaction().SetAutoCommit(true);
  EXPECT_TRUE(conn.Transaction().AutoCommit());

  // Disconnect followed by a second DriverConnect on the same handle shows that the handle can be
  // reused.
  conn.Disconnect();
  EXPECT_FALSE(conn.Connected());
  // The handle can connect again.
  ASSERT_TRUE(conn.DriverConnect(info.OdbcConnectionString(), false));
  EXPECT_EQ(conn.RDBMSKind(), c.kind);
}

TEST_P(ODBCLiveDB, FailedLoginKeepsItsDiagnostics) {
  const LiveCase& c = GetParam();
  TODBCEnvironment env(&Lib(), nullptr);
  TODBCConnection conn(env, nullptr);
  conn.OnClassifyError = &ClassifyLogin;
  // A distinctive wrong password, so any copy of it leaking into the diagnostics can be searched
  // for.
  const std::string badPassword = "not-the-password-93817";
  std::string connStr = info.OdbcConnectionString(badPassword);
  if (c.db == TQKTestDB::SQLite) {
    // SQLite has no login: a database in a folder that does not exist fails.
    connStr = "DSN=" + info.dsn + ";Database=/nonexistent-qorvik-dir/x/test.db;NoCreat=1;";
  }
  // The test fails if DriverConnect returns at all, whether with true or false. It passes only if
  // an EODBCNativeException is thrown.
  try {
    conn.DriverConnect(connStr, false);
    FAIL() << "connected with a wrong password";
  } catch (const EODBCNativeException& e) {
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(e.ErrorCode(), efODBC);
    ASSERT_GE(e.ErrorCount(), 1);
    const TQKDBError& first = e.Errors(0);
    EXPECT_EQ(first.level, 1);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(e.Message().rfind("[Qorvik][Phys][ODBC]", 0), 0u) << e.Message();
    EXPECT_GT(e.Message().size(), std::string("[Qorvik][Phys][ODBC]").size());
    EXPECT_EQ(first.message.rfind("SQL state: ", 0), 0u) << first.message;
    EXPECT_FALSE(Mentions(e, badPassword));
    // If the test-bed password is empty, searching for it would always match, because find("")
    // returns 0. In that case the wrong password is searched for again.
    EXPECT_FALSE(Mentions(e, info.password.empty() ? badPassword : info.password));
    switch (c.db) {
      case TQKTestDB::PostgreSQL:
      case TQKTestDB::PostgreSQLAnsi:
        EXPECT_NE(first.message.find("SQL state: 08001."), std::string::npos) << first.message;
        EXPECT_NE(first.message.find("password authentication failed"), std::string::npos);
        EXPECT_EQ(e.Kind(), dkLoginInvalid);
        break;
      case TQKTestDB::MariaDB:
        // The MariaDB record must begin with this exact prefix, and its driver text after "Error
        // message: " starts with a CR LF.
        EXPECT_EQ(first.message.rfind("SQL state: 28000. Native error: 1045. Error message: \r\n", 0), 0u)
            << first.message;
        EXPECT_EQ(first.errorCode, 1045);
        EXPECT_NE(first.message.find("Access denied"), std::string::npos);
        EXPECT_EQ(e.Kind(), dkLoginInvalid);
        break;
      default:
        // For SQLite the test expects ClassifyLogin to leave the error at dkOther.
        EXPECT_EQ(e.Kind(), dkOther);
        break;
    }
  }
  // The handle is still usable for a good login.
  if (c.db != TQKTestDB::SQLite) {
    // The same handle connects after the failed attempt.
    ASSERT_TRUE(conn.DriverConnect(info.OdbcConnectionString(), false));
    EXPECT_TRUE(conn.Connected());
  }
}

// The lambda names each instance after LiveCase.name, giving names such as
// TestBed/ODBCLiveDB.ConnectsAndReadsInformation/MariaDB. MariaDB is expected to be classified as
// rkMySQL.
INSTANTIATE_TEST_SUITE_P(
    TestBed, ODBCLiveDB,
    ::testing::Values(
        LiveCase{TQKTestDB::SQLite, "SQLite", "SQLite", "sqlite3odbc", rkSQLite},
        LiveCase{TQKTestDB::PostgreSQL, "PostgreSQLUnicode", "PostgreSQL", "psqlodbcw", rkPostgreSQL},
        LiveCase{TQKTestDB::PostgreSQLAnsi, "PostgreSQLAnsi", "PostgreSQL", "psqlodbca", rkPostgreSQL},
        LiveCase{TQKTestDB::MariaDB, "MariaDB", "MariaDB", "libmaodbc", rkMySQL}),
    [](const ::testing::TestParamInfo<LiveCase>& p) { return std::string(p.param.name); });

// Runs only against a real SQL Server named by QK_MSSQL_CONNECTION.
TEST(ODBCLiveMSSQL, ConnectsThroughTheSqlServerDriverName) {
  TQKTestDBInfo info = QKTestDatabase(TQKTestDB::MSSQL);
  // Skips the test when QK_MSSQL_CONNECTION does not name a server.
  if (!info.available) GTEST_SKIP() << info.skipReason;
  TODBCEnvironment env(&Lib(), nullptr);
  TODBCConnection conn(env, nullptr);
  ASSERT_TRUE(conn.DriverConnect(info.OdbcConnectionString(), false));
  // The driver name is printed on failure to show which driver reported the other kind.
  EXPECT_EQ(conn.RDBMSKind(), rkMSSQL) << conn.DriverName();
  EXPECT_NE(conn.InfoStr(SQL_DBMS_NAME).find("SQL Server"), std::string::npos);
  EXPECT_FALSE(conn.InfoStr(SQL_DBMS_VER).empty());
  conn.Disconnect();
}

}  // namespace
}  // namespace qk
