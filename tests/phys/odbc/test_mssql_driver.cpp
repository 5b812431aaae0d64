// The SQL Server driver: its definition parameters and connection strings,
// registration, a connect through FreeTDS to a closed port (a clear error,
// records intact, no password), and the live tests that run against the
// server named by QK_MSSQL_CONNECTION (skipped without one).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysASA.h"
#include "phys/odbc/nzQKPhysDB2.h"
#include "phys/odbc/nzQKPhysMSAcc.h"
#include "phys/odbc/nzQKPhysMSSQL.h"
#include "phys/odbc/nzQKPhysODBC.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"
#include "phys/odbc/dialect_support.h"
#include "phys/odbc/odbc_fake_dm.h"
#include "support/qk_db.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;

// Tests the SQL Server driver and its sibling ODBC dialect drivers at three levels. First come
// pure definition checks: connection strings built from definition lines, parameter metadata and
// the dialect chosen before any connect. Next, the call layer runs against the scripted driver
// manager, whose SQLSetConnectAttr outcomes decide which exceptions are raised. Last, the live
// tests run on a real server; each test's fixture opens one connection, recreates a per-process
// table and drops it again in TearDown. Def builds the standalone definition that every test hands
// to the manager's CreateConnection.
TQKPtr<IQKStanConnectionDef> Def(const std::vector<std::string>& lines) {
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  d->SetName("qk_mssql_test");
  d->SetParams(lines);
  return d;
}

// Each test gets its own manager, with only the MSSQL driver class registered; conn_ holds the
// last connection a test created.
class MSSQLDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    QKStanDefRegister();
    mgr_ = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 600000, 5000}));
    mgr_->RegisterDriverClass(QKPhysMakeDriverClass<TQKPhysODBCMSSQLDriver, TQKPhysODBCMSSQLConnection>(
        std::string(QK_MSSQL_DRIVER_ID)));
    mgr_->Open();
  }
  void TearDown() override {
    // The connection is released before the manager closes, so no connection reference outlives
    // Close(true).
    conn_ = nullptr;
    mgr_->Close(true);
  }
  // Each call replaces conn_ with a new connection; a non-ODBC connection yields a marker text, so
  // EXPECT_EQ reports a readable mismatch instead of dereferencing null.
  std::string ConnectionString(const std::vector<std::string>& lines) {
    conn_ = mgr_->CreateConnection(Def(lines).Get());
    auto* c = dynamic_cast<TQKPhysODBCConnectionBase*>(conn_.Get());
    return c ? c->BuildConnectionString() : std::string("<no ODBC connection>");
  }
  TQKPtr<TQKPhysManager> mgr_;
  TQKPtr<IQKPhysConnection> conn_;
};

TEST_F(MSSQLDriver, ConnectionStringsAndParameters) {
  struct TCase {
    std::vector<std::string> lines;
    const char* text;
  };
  // The expected texts pin the keyword order: user and password come before Server and Database.
  // OSAuthent=Yes becomes Trusted_Connection=Yes, and MetaDefSchema does not appear. A "}" inside
  // the driver name is doubled, so "x};UID=evil" becomes "{x}};UID=evil}" and stays one value
  // rather than adding a UID keyword. ODBCAdvanced is appended as written.
  const TCase cases[] = {
      {{"DriverID=MSSQL", "Server=S", "User_Name=U", "Password=P", "Database=D"},
       "DRIVER={SQL Server};UID=U;PWD=P;Server=S;Database=D"},
      {{"DriverID=MSSQL", "Server=S", "OSAuthent=Yes", "Workstation=W", "MetaDefSchema=dbo", "App=qk"},
       "DRIVER={SQL Server};Server=S;Trusted_Connection=Yes;WSID=W;App=qk"},
      {{"DriverID=MSSQL", "ODBCDriver=ODBC Driver 18 for SQL Server", "Server=S", "Encrypt=No"},
       "DRIVER={ODBC Driver 18 for SQL Server};Server=S;Encrypt=No"},
      {{"DriverID=MSSQL", "ODBCDriver=x};UID=evil", "Server=S"}, "DRIVER={x}};UID=evil};Server=S"},
      {{"DriverID=MSSQL", "Server=S", "ODBCAdvanced=TDS_Version=7.4"},
       "DRIVER={SQL Server};Server=S;TDS_Version=7.4"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConnectionString(c.lines), c.text);
  }
  // The driver object is checked apart from connections: its description and the login positions
  // of Server (3) and Database (4).
  TQKPtr<IQKPhysDriver> d = mgr_->CreateDriver("MSSQL");
  ASSERT_TRUE(d);
  auto* drv = dynamic_cast<TQKPhysODBCMSSQLDriver*>(d.Get());
  ASSERT_NE(drv, nullptr);
  EXPECT_EQ(drv->Description(), "MSSQL Driver");
  std::vector<std::string> names;
  for (int32_t i = 0; i < drv->ConnParamCount(nullptr); ++i) {
    TQKPhysConnParamInfo p = drv->ConnParams(nullptr, i);
    if (p.name == "Database") {
      EXPECT_EQ(p.loginIndex, 4);
    } else if (p.name == "Server") {
      EXPECT_EQ(p.loginIndex, 3);
    } else if (p.name == "OSAuthent") {
      EXPECT_EQ(p.type, "@Y");
    }
    names.push_back(p.name);
  }
  // Only the presence of each name is checked, not the order of the parameters.
  for (const char* n : {"Server", "Network", "Address", "OSAuthent", "Workstation", "App", "Language", "Encrypt",
                        "MetaDefSchema", "MetaDefCatalog", "ODBCDriver"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // The dialect is known before connecting.
  conn_ = mgr_->CreateConnection(Def({"DriverID=MSSQL", "Server=S"}).Get());
  // The metadata comes from a connection that was never opened, so the kind must come from the
  // definition alone.
  TQKPtr<IQKPhysConnectionMetadata> m = conn_->CreateMetadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind(), rkMSSQL);
  // An empty text means committing a savepoint generates no statement for this dialect.
  EXPECT_EQ(conn_->CreateCommandGenerator(nullptr)->GenerateCommitSavepoint("SP_1"), "");
}

// The other dialects' drivers: the ODBC driver clause first, then the
// definition's pairs in keyword order under their ODBC names.
TEST_F(MSSQLDriver, ConnectionStringsOfTheOtherDialects) {
  // These classes are registered in this test's manager only, next to the MSSQL class that SetUp
  // added.
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDriver, TQKPhysODBCConnection>(std::string(QK_ODBC_DRIVER_ID)));
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCMSAccessDriver, TQKPhysODBCMSAccessConnection>(std::string("MSAcc")));
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDB2Driver, TQKPhysODBCDB2Connection>(std::string("DB2")));
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCASADriver, TQKPhysODBCASAConnection>(std::string("ASA")));
  struct TCase {
    std::vector<std::string> lines;
    const char* text;
  };
  // The generic driver emits DSN and drops RDBMS. MSAccess and DB2 put fixed keywords right after
  // the driver clause. The definition names are renamed: DB2 sends Database as DBALIAS, and ASA
  // sends Database as DatabaseName, OSAuthent as Integrated, App as AppInfo and Encrypt as
  // Encryption.
  const TCase cases[] = {
      {{"DriverID=ODBC", "DataSource=dsn", "User_Name=U", "Password=P", "RDBMS=MSSQL"}, "DSN=dsn;UID=U;PWD=P"},
      {{"DriverID=MSAcc", "Database=/d/db.mdb", "User_Name=U", "Password=P", "SystemDB=/d/s.mdw", "ReadOnly=True"},
       "DRIVER={Microsoft Access Driver (*.mdb)};ExtendedAnsiSQL=1;DBQ=/d/db.mdb;SystemDB=/d/s.mdw;ReadOnly=True;"
       "UID=U;PWD=P"},
      {{"DriverID=DB2", "Database=SAMPLE", "User_Name=U", "Password=P", "MetaDefSchema=S"},
       "DRIVER={IBM DB2 ODBC DRIVER};IGNOREWARNINGS=1;DBALIAS=SAMPLE;UID=U;PWD=P"},
      {{"DriverID=ASA", "User_Name=U", "Password=P", "EngineName=E", "Database=D", "OSAuthent=Yes", "App=A",
        "Compress=Yes", "Encrypt=X"},
       "DRIVER={Adaptive Server Anywhere 8.0};CommLinks=ShMem,TCP;UID=U;PWD=P;EngineName=E;DatabaseName=D;"
       "Integrated=Yes;AppInfo=A;Compress=Yes;Encryption=X"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConnectionString(c.lines), c.text);
  }
  // A driver can be created by each registered id, and it reports the same id back.
  for (const char* id : {"MSAcc", "DB2", "ASA"}) {
    SCOPED_TRACE(id);
    TQKPtr<IQKPhysDriver> d = mgr_->CreateDriver(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->DriverID(), id);
  }
}

// A generic ODBC definition naming its DBMS gets that DBMS's dialect
// before it connects.
TEST_F(MSSQLDriver, GenericODBCDriverPicksTheDialectByRDBMS) {
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDriver, TQKPhysODBCConnection>(std::string(QK_ODBC_DRIVER_ID)));
  const std::pair<const char*, TQKRDBMSKind> cases[] = {
      {"MSSQL", rkMSSQL}, {"ORACLE", rkOracle}, {"MSACCESS", rkMSAccess}, {"DB2", rkDB2}, {"ASA", rkASA},
      {"OTHER", rkOther}};
  // Each RDBMS value must map to its own kind, and every kind, rkOther included, must still give a
  // command generator.
  for (auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    TQKPtr<IQKPhysConnection> c =
        mgr_->CreateConnection(Def({"DriverID=ODBC", "DataSource=x", std::string("RDBMS=") + name}).Get());
    EXPECT_EQ(c->CreateMetadata()->Kind(), kind);
    EXPECT_TRUE(c->CreateCommandGenerator(nullptr));
    if (kind == rkOracle) {
      // Oracle's dialect with client and server version 0: the oldest forms.
      TQKPtr<IQKPhysConnectionMetadata> m = c->CreateMetadata();
      EXPECT_EQ(m->ClientVersion(), 0);
      EXPECT_EQ(m->ServerVersion(), 0);
      EXPECT_TRUE(m->LocatorBlobLiterals());
      EXPECT_EQ(m->InsertDefaultsKind(), idNullColumn);
      EXPECT_EQ(m->ParamMarkerKind(), pmNamed);
    }
  }
}

TEST(MSSQLDriverRegistration, RegistersWithTheProcessManager) {
  QKStanDefRegister();
  QKPhysMSSQLRegister();
  // A second registration must not fail or break the later lookups.
  QKPhysMSSQLRegister();  // idempotent
  QKPhysODBCDialectsRegister();
  QKLibraryStart();
  TQKPtr<IQKPhysManager> m = QKPhysManager();
  // An empty global file name and a path that cannot exist keep Open from loading stored driver
  // definitions, so only the registered classes are found.
  m->DriverDefs()->GetStorage()->SetGlobalFileName("");
  m->DriverDefs()->GetStorage()->SetFileName("/nonexistent/qk_mssql_drivers.ini");
  m->Open();
  for (const char* id : {"MSSQL", "MSAcc", "DB2", "ASA"}) {
    TQKPtr<IQKPhysDriver> d = m->CreateDriver(id);
    ASSERT_TRUE(d) << id;
    EXPECT_EQ(d->DriverID(), id);
  }
  m->Close(true);
}

// Through the call layer (a scripted driver manager): SQL Server's records
// keep their order and texts and get their kinds; a batch that ends with
// 3621 after its own error is a failure even as "success with info".
TEST(MSSQLCallLayer, RecordsAreClassifiedByNativeCode) {
  using test::FakeDM;
  // The fake driver manager is a process-wide singleton, so scripts, positions and diagnostics
  // left by earlier tests are cleared first.
  FakeDM::Reset();
  TODBCLib lib{FakeDM::Table()};
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  conn.SetRDBMSKind(rkMSSQL);
  // Without this hook the records would not get SQL Server kinds such as dkUniqueViolated.
  conn.OnClassifyError = &QKMSSQLClassifyError;
  // The two outcomes are used in order, one per round. Round 0 is a plain SQL_ERROR. Round 1
  // reports SQL_SUCCESS_WITH_INFO, but its first record is an error followed by 3621, so it must
  // still raise.
  FakeDM::Get().script["SQLSetConnectAttr"] = {
      {SQL_ERROR,
       {{"23000", 2627, "Violation of PRIMARY KEY constraint 'PK_T'. Cannot insert duplicate key."},
        {"01000", 3621, "The statement has been terminated."}}},
      {SQL_SUCCESS_WITH_INFO,
       {{"23000", 547, "conflicted with the FOREIGN KEY constraint 'FK_D'"},
        {"01000", 3621, "The statement has been terminated."}}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    try {
      conn.SetIntAttribute(SQL_ATTR_QUERY_TIMEOUT, 1);
      FAIL() << "no error raised";
    } catch (const EODBCNativeException& e) {
      // Two errors mean both diagnostic records were read until the fake returned SQL_NO_DATA,
      // including the 3621 record.
      ASSERT_EQ(e.ErrorCount(), 2);
      EXPECT_EQ(e.Kind(), round == 0 ? dkUniqueViolated : dkForeignKeyViolated);
      // The constraint name is taken from the quoted name in the first record's message: PK_T in
      // round 0 and FK_D in round 1.
      EXPECT_EQ(e.Errors(0).objName, round == 0 ? "PK_T" : "FK_D");
      EXPECT_EQ(e.Errors(1).errorCode, 3621);
      // The 3621 record keeps its place and code but gets no kind of its own; the exception's kind
      // comes from the first record.
      EXPECT_EQ(e.Errors(1).kind, dkOther);
    }
  }
}

// FreeTDS serves DRIVER={SQL Server} in the test bed: a closed port fails
// at once with the driver's records and without the password.
TEST_F(MSSQLDriver, ClosedPortFailsClearlyWithoutThePassword) {
  std::string why;
  // Without a usable ODBC driver registry the test cannot reach a driver at all, so it is skipped
  // with the reason given.
  if (!test::QKTestODBCRegistry(&why)) GTEST_SKIP() << why;
  // The password holds "}", "{" and ";", so it also needs the braces quoting when the connection
  // string is built.
  const std::string secret = "qk-secret-pw-}{;x";
  // LoginTimeout=2 bounds the wait, and the port and TDS version reach the driver only through
  // ODBCAdvanced.
  TQKPtr<IQKStanConnectionDef> def = Def({"DriverID=MSSQL", "Server=127.0.0.1", "User_Name=sa",
                                          "Database=master", "LoginTimeout=2",
                                          "ODBCAdvanced=Port=1;TDS_Version=7.4"});
  // The password is set apart from the parameter lines so that it never appears in the trace text.
  def->SetAsString("Password", secret);
  conn_ = mgr_->CreateConnection(def.Get());
  try {
    conn_->Open();
    FAIL() << "a closed port connected";
  } catch (const EQKDBEngineException& e) {
    const std::string text = e.what();
    // Both the exception text and every record's message are searched, so the password can leak
    // through neither.
    EXPECT_EQ(text.find(secret), std::string::npos);
    ASSERT_GE(e.ErrorCount(), 1) << text;
    for (int i = 0; i < e.ErrorCount(); ++i) {
      EXPECT_FALSE(e.Errors(i).message.empty());
      EXPECT_EQ(e.Errors(i).message.find(secret), std::string::npos);
    }
    // The library's bracketed prefix shows that the error was wrapped by the library rather than
    // passed through raw.
    EXPECT_NE(text.find("[Qorvik]"), std::string::npos) << text;
    // The driver was found and tried the server (not "driver not found").
    EXPECT_EQ(text.find("IM002"), std::string::npos) << text;
  }
  // A failed Open must leave the connection disconnected, not half open.
  EXPECT_EQ(conn_->State(), csDisconnected);
}

// ---------------------------------------------------------------------------
// Live: a SQL Server named by QK_MSSQL_CONNECTION.
// ---------------------------------------------------------------------------
class MSSQLLive : public MSSQLDriver {
 protected:
  // The skip comes before the base SetUp, so a skipped test creates no manager; TearDown therefore
  // checks mgr_ before closing it.
  void SetUp() override {
    auto info = QKTestDatabase(TQKTestDB::MSSQL);
    if (!info.available) GTEST_SKIP() << info.skipReason;
    MSSQLDriver::SetUp();
    conn_ = mgr_->CreateConnection(Def({"DriverID=MSSQL", "ODBCDriver=" + info.mssqlDriver, "LoginTimeout=5",
                                        "ODBCAdvanced=" + info.mssqlConnection})
                                       .Get());
    conn_->Open();
    // Dropping first removes a table left by an earlier run that had the same process id.
    Drop();
    Exec("CREATE TABLE " + table_ + " (id INT NOT NULL PRIMARY KEY, name VARCHAR(30), memo VARCHAR(MAX))");
  }
  void TearDown() override {
    // Dropping needs a live connection; after a failed Open only the manager is closed.
    if (conn_ && conn_->State() == csConnected) Drop();
    if (mgr_) MSSQLDriver::TearDown();
  }
  TQKPtr<IQKPhysCommand> Cmd(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
    c->SetCommandText(sql);
    c->Options()->ResourceOptions()->SetParamCreate(false);
    return c;
  }
  // Each statement is disconnected right after it runs, so its server resources are freed before
  // the next helper call.
  void Exec(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = Cmd(sql);
    c->Execute();
    c->Disconnect();
  }
  // Errors are swallowed, so cleanup cannot fail a test whose real outcome was already decided.
  void Drop() {
    try {
      Exec("IF OBJECT_ID('" + table_ + "') IS NOT NULL DROP TABLE " + table_);
    } catch (const std::exception&) {
    }
  }
  // Each row becomes its columns joined by "|", with NULL shown as "<null>"; for example "3|name
  // 3|20000". A statement without a result set gives an empty list.
  std::vector<std::string> Rows(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = Cmd(sql);
    TQKDatSManager m;
    c->Prepare();
    c->Open();
    TQKDatSTable* t = c->Define(&m, nullptr);
    std::vector<std::string> out;
    if (!t) return out;
    c->Fetch(t, true);
    for (int i = 0; i < t->Rows().Count(); ++i) {
      std::string s;
      for (int k = 0; k < t->Columns().Count(); ++k) {
        TQKValue v = t->Rows()[i]->GetValue(k);
        s += (k ? "|" : "") + (v.IsNull() ? std::string("<null>") : v.AsString());
      }
      out.push_back(s);
    }
    c->Disconnect();
    return out;
  }
  std::string table_ = "qk_mssql_t_" + std::to_string(::getpid());
};

TEST_F(MSSQLLive, ArrayInsertFetchAndErrors) {
  EXPECT_EQ(conn_->CreateMetadata()->Kind(), rkMSSQL);
  TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO " + table_ + " (id, name, memo) VALUES (:id, :name, :memo)");
  TQKParams& p = ins->Params();
  p[0].DataType = ftInteger;
  p[1].DataType = ftString;
  p[1].Size = 30;
  p[2].DataType = ftMemo;
  const int n = 20;
  // All three parameters must carry the same array size, n, before any value is set.
  for (int k = 0; k < 3; ++k) p[k].SetArraySize(n);
  const std::string big(20000, 'm');
  for (int i = 0; i < n; ++i) {
    p[0].SetAsInteger(i, i);
    p[1].SetAsString("name " + std::to_string(i), i);
    // Only row 3 gets the 20000-character memo, so one long value travels inside an array of short
    // ones.
    p[2].SetAsString(i == 3 ? big : "m", i);
  }
  ins->Execute(n, 0);
  EXPECT_EQ(ins->RowsAffected(), n);
  ins->Disconnect();
  // LEN(memo) checks the long value's length without fetching it; the full text is compared on its
  // own below.
  auto rows = Rows("SELECT id, name, LEN(memo) FROM " + table_ + " ORDER BY id");
  ASSERT_EQ(rows.size(), size_t(n));
  EXPECT_EQ(rows[3], "3|name 3|20000");
  auto memo = Rows("SELECT memo FROM " + table_ + " WHERE id = 3");
  ASSERT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo[0], big);
  try {
    // Id 1 already came from the array insert, so this insert must fail as a unique violation.
    Exec("INSERT INTO " + table_ + " (id) VALUES (1)");
    FAIL() << "a duplicate key was inserted";
  } catch (const EQKDBEngineException& e) {
    EXPECT_EQ(e.Kind(), dkUniqueViolated) << e.what();
  }
  try {
    Exec("SELECT * FROM qk_mssql_no_such_table");
    FAIL();
  } catch (const EQKDBEngineException& e) {
    EXPECT_EQ(e.Kind(), dkObjectMissing) << e.what();
  }
}

TEST_F(MSSQLLive, SavepointsKeepTheOuterWork) {
  conn_->StartTransaction();
  Exec("INSERT INTO " + table_ + " (id) VALUES (1)");
  // The second StartTransaction within an open transaction is a savepoint; its Rollback undoes
  // only the insert of id 2.
  conn_->StartTransaction();  // a savepoint
  Exec("INSERT INTO " + table_ + " (id) VALUES (2)");
  conn_->Rollback();
  conn_->StartTransaction();
  Exec("INSERT INTO " + table_ + " (id) VALUES (3)");
  conn_->Commit();  // a savepoint's commit: nothing
  // Only the outer commit makes ids 1 and 3 durable.
  conn_->Commit();
  EXPECT_EQ(Rows("SELECT id FROM " + table_ + " ORDER BY id"), (std::vector<std::string>{"1", "3"}));
  // A savepoint before any statement of the transaction.
  conn_->StartTransaction();
  // Both rollbacks run: the inner one undoes the DELETE and the outer one ends the transaction, so
  // both rows remain and the count is 2.
  conn_->StartTransaction();
  Exec("DELETE FROM " + table_);
  conn_->Rollback();
  conn_->Rollback();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + table_), (std::vector<std::string>{"2"}));
}

// {? = CALL name(?, ?)} against the server: the return value and the
// output parameter come back.
TEST_F(MSSQLLive, ProcedureReturnValueAndOutputParameter) {
  const std::string proc = "qk_mssql_p_" + std::to_string(::getpid());
  Exec("IF OBJECT_ID('" + proc + "') IS NOT NULL DROP PROCEDURE " + proc);
  // The procedure sets @sum to @a + 2 and returns 7; with @a = 40, @sum comes back as 42.
  Exec("CREATE PROCEDURE " + proc + " @a INT, @sum INT OUTPUT AS BEGIN SET NOCOUNT ON; SET @sum = @a + 2; RETURN 7 END");
  TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
  c->SetCommandKind(skStoredProc);
  TQKFetchOptions* fo = c->Options()->FetchOptions();
  TQKFetchItems items = fo->Items();
  items.Exclude(fiMeta);
  fo->SetItems(items);
  c->SetCommandText(proc);
  TQKParams& ps = c->Params();
  // The result parameter is added first, matching the return-value marker that comes first in {? =
  // CALL name(?, ?)}.
  ps.Add("Result", ftInteger, ptResult);
  ps.Add("@a", ftInteger, ptInput).SetAsInteger(40);
  ps.Add("@sum", ftInteger, ptOutput);
  c->Execute();
  EXPECT_EQ(ps.ParamByName("Result").GetValue().AsInt32(), 7);
  EXPECT_EQ(ps.ParamByName("@sum").GetValue().AsInt32(), 42);
  c->Disconnect();
  Exec("DROP PROCEDURE " + proc);
}

// The statements of the speed tester's six workloads on tables of its
// shape: one row and all rows, with and without the long column, then one
// row and an array of rows inserted with the workloads' parameter types.
TEST_F(MSSQLLive, WorkloadStatements) {
  const std::string pid = std::to_string(::getpid());
  const std::string cat = "qk_mssql_cat_" + pid, prod = "qk_mssql_prod_" + pid, det = "qk_mssql_det_" + pid;
  auto dropAll = [&] {
    for (const std::string& t : {cat, prod, det}) {
      try {
        Exec("IF OBJECT_ID('" + t + "') IS NOT NULL DROP TABLE " + t);
      } catch (const std::exception&) {
      }
    }
  };
  dropAll();
  Exec("CREATE TABLE " + cat +
       " (CategoryID INT NOT NULL PRIMARY KEY, CategoryName VARCHAR(15), Description VARCHAR(MAX))");
  Exec("CREATE TABLE " + prod +
       " (ProductID INT NOT NULL PRIMARY KEY, ProductName VARCHAR(100), FromDate DATETIME, SupplierID INT,"
       " CategoryID INT, QuantityPerUnit VARCHAR(20), UnitPrice NUMERIC(19,4), UnitsInStock INT,"
       " UnitsOnOrder INT, OnDate DATETIME)");
  Exec("CREATE TABLE " + det +
       " (OrderID INT, OnDate DATETIME, ProductID INT, UnitPrice NUMERIC(19,4), Quantity INT, Discount FLOAT,"
       " Notes VARCHAR(100))");
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    // The CAST to VARCHAR(MAX) lets REPLICATE build 9000 characters; on a plain VARCHAR its result
    // stops at 8000.
    Exec("INSERT INTO " + cat + " VALUES (" + n + ", 'c" + n + "', REPLICATE(CAST('d' AS VARCHAR(MAX)), 9000))");
    Exec("INSERT INTO " + prod + " VALUES (" + n + ", 'p" + n + "', '2024-01-02 03:04:05', 1, " + n +
         ", '10 boxes', 12.5, 3, 4, '2024-02-03')");
  }
  struct TFetch {
    std::string sql;
    TQKFetchMode mode;
    bool blobs;
    int rows;
  };
  // The cases cover single rows on demand and whole tables fetched at once, with long columns both
  // included and excluded.
  const TFetch fetches[] = {
      {"SELECT * FROM " + cat + " WHERE CategoryID = 0", fmOnDemand, true, 1},
      {"SELECT * FROM " + prod + " WHERE ProductID = 0", fmOnDemand, true, 1},
      {"SELECT * FROM " + cat, fmAll, true, 5},
      {"SELECT * FROM " + prod, fmAll, false, 5},
  };
  for (const TFetch& f : fetches) {
    SCOPED_TRACE(f.sql);
    TQKPtr<IQKPhysCommand> c = Cmd(f.sql);
    TQKFetchOptions* fo = c->Options()->FetchOptions();
    fo->SetMode(f.mode);
    TQKFetchItems items = fo->Items();
    if (f.blobs) items.Include(fiBlobs);
    else items.Exclude(fiBlobs);
    fo->SetItems(items);
    TQKDatSManager m;
    c->Open();
    TQKDatSTable* t = c->Define(&m, nullptr);
    ASSERT_NE(t, nullptr);
    c->Fetch(t, true);
    EXPECT_EQ(t->Rows().Count(), f.rows);
    // Only the category table has the long Description column, so the 9000-character check applies
    // to its fetch alone.
    if (f.blobs && f.sql.find(cat) != std::string::npos) {
      EXPECT_EQ(t->Rows()[0]->GetValue("Description").AsString().size(), 9000u);
    }
    c->Disconnect();
  }
  TQKPtr<IQKPhysCommand> ins =
      Cmd("insert into " + det + " (OrderID, OnDate, ProductID,  UnitPrice, Quantity, Discount, Notes) values "
          "(:f1, :f2, :f3, :f4, :f5, :f6, :f7)");
  TQKParams& p = ins->Params();
  ASSERT_EQ(p.Count(), 7);
  // The integer columns are bound as ftFloat, as the workloads bind them, so the server converts
  // them on insert.
  const TQKFieldType types[] = {ftFloat, ftDateTime, ftFloat, ftFloat, ftFloat, ftFloat, ftString};
  for (int k = 0; k < 7; ++k) p[k].DataType = types[k];
  p[6].Size = 100;
  const TQKTimeStamp when{2024, 5, 6, 7, 8, 9, 0};
  // The arrays are resized on every call, so the same command serves the one-row run and the
  // 100-row run.
  auto fill = [&](int rows) {
    for (int k = 0; k < 7; ++k) p[k].SetArraySize(rows);
    for (int i = 0; i < rows; ++i) {
      p[0].SetAsFloat(1000 + i, i);
      p[1].SetValue(TQKValue::DateTime(QKTimeStampToCalendar(when)), i);
      p[2].SetAsFloat(i, i);
      p[3].SetAsFloat(12.3456, i);
      p[4].SetAsFloat(7, i);
      p[5].SetAsFloat(0.25, i);
      p[6].SetAsString(std::string(50, char('a' + i % 26)), i);
    }
  };
  fill(1);
  ins->Execute();
  EXPECT_EQ(ins->RowsAffected(), 1);
  fill(100);
  ins->Execute(100, 0);
  EXPECT_EQ(ins->RowsAffected(), 100);
  ins->Disconnect();
  // The single row plus the array give 101 rows; each row has Quantity 7, so the sum is 101 × 7 =
  // 707.
  EXPECT_EQ(Rows("SELECT COUNT(*), SUM(Quantity) FROM " + det), (std::vector<std::string>{"101|707"}));
  dropAll();
}

// A long column before an ordinary one in a fetch of every row: the rows
// come whole through the server cursor the driver switches to.
TEST_F(MSSQLLive, LongColumnBeforeOrdinaryInAFetchOfEveryRow) {
  const std::string memo(12000, 'x');
  Exec("INSERT INTO " + table_ + " (id, name, memo) VALUES (1, 'a', REPLICATE(CAST('x' AS VARCHAR(MAX)), 12000))");
  Exec("INSERT INTO " + table_ + " (id, name, memo) VALUES (2, 'b', NULL)");
  TQKPtr<IQKPhysCommand> c = Cmd("SELECT id, memo, name FROM " + table_ + " ORDER BY id");
  TQKFetchOptions* fo = c->Options()->FetchOptions();
  fo->SetMode(fmAll);
  TQKFetchItems items = fo->Items();
  items.Include(fiBlobs);
  fo->SetItems(items);
  // The same command is opened twice, so the second Open also proves that Close left it reusable.
  for (int open = 0; open < 2; ++open) {
    TQKDatSManager m;
    c->Open();
    TQKDatSTable* t = c->Define(&m, nullptr);
    ASSERT_NE(t, nullptr);
    c->Fetch(t, true);
    ASSERT_EQ(t->Rows().Count(), 2);
    EXPECT_EQ(t->Rows()[0]->GetValue("memo").AsString(), memo);
    EXPECT_EQ(t->Rows()[0]->GetValue("name").AsString(), "a");
    // The NULL memo of row 2 must stay NULL even after row 1 carried a 12000-character value in
    // the same column.
    EXPECT_TRUE(t->Rows()[1]->GetValue("memo").IsNull());
    EXPECT_EQ(t->Rows()[1]->GetValue("name").AsString(), "b");
    c->Close();
  }
  c->Disconnect();
}

// The generator's own texts for a small table run on the server: insert
// with the identity read back, update, the lock without waiting inside a
// transaction, the refresh select and delete.
TEST_F(MSSQLLive, GeneratedStatementsRunOnTheServer) {
  const std::string g = "qk_mssql_g_" + std::to_string(::getpid());
  Exec("IF OBJECT_ID('" + g + "') IS NOT NULL DROP TABLE " + g);
  Exec("CREATE TABLE " + g + " (ID INT IDENTITY PRIMARY KEY, A VARCHAR(20), B VARCHAR(20))");
  const test::TGenTexts x = test::GenerateAll(conn_->CreateCommandGenerator(nullptr), g);
  // The markers filled with literals in order.
  auto fill = [](std::string text, const std::vector<std::string>& values) {
    size_t at = 0;
    for (const std::string& v : values) {
      at = text.find('?', at);
      if (at == std::string::npos) break;
      text.replace(at, 1, v);
      at += v.size();
    }
    return text;
  };
  Exec(fill(x.insert, {"'a'"}));
  // The IDENTITY column starts at 1 by default, so the first generated insert yields ID 1.
  EXPECT_EQ(Rows("SELECT ID, A FROM " + g), (std::vector<std::string>{"1|a"}));
  Exec(fill(x.update, {"'a2'", "1"}));
  // B was never set, so the refresh select returns it as NULL next to the updated A.
  EXPECT_EQ(Rows(fill(x.select, {"1"})), (std::vector<std::string>{"1|a2|<null>"}));
  conn_->StartTransaction();
  // The no-wait lock runs inside a transaction and must still return the one locked row.
  EXPECT_EQ(Rows(fill(x.lockNoWait, {"1"})).size(), 1u);
  conn_->Commit();
  Exec(fill(x.del, {"1"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + g), (std::vector<std::string>{"0"}));
  Exec("DROP TABLE " + g);
}

TEST_F(MSSQLLive, GeneratedLockDoesNotOutliveItsStatement) {
  Exec("INSERT INTO " + table_ + " (id, name) VALUES (1, 'a')");
  conn_->StartTransaction();
  // The NOWAIT hint applies only to this statement, not to the session.
  Exec("SELECT id FROM " + table_ + " WITH(ROWLOCK,UPDLOCK,NOWAIT) WHERE id = 1");
  conn_->Commit();
  // A later statement may still wait for locks: the session's time-out
  // was never changed.
  auto t = Rows("SELECT @@LOCK_TIMEOUT");
  ASSERT_EQ(t.size(), 1u);
  // A value of -1 is SQL Server's default lock timeout, meaning wait without limit, so the hint
  // did not change the session.
  EXPECT_EQ(t[0], "-1");
  // Both ODBC escape functions must be translated by the driver and return the single row.
  EXPECT_EQ(Rows("SELECT {fn UCASE(name)}, {fn SCHEMA()} FROM " + table_).size(), 1u);
}

}  // namespace
}  // namespace qk
