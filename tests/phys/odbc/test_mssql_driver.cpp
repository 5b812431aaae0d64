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
#include "phys/odbc/nzQKPhysMSSQL.h"
#include "phys/odbc/nzQKPhysODBC.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"
#include "phys/odbc/odbc_fake_dm.h"
#include "support/qk_db.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;

TQKPtr<IQKStanConnectionDef> Def(const std::vector<std::string>& lines) {
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  d->SetName("qk_mssql_test");
  d->SetParams(lines);
  return d;
}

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
    conn_ = nullptr;
    mgr_->Close(true);
  }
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
  for (const char* n : {"Server", "Network", "Address", "OSAuthent", "Workstation", "App", "Language", "Encrypt",
                        "MetaDefSchema", "MetaDefCatalog", "ODBCDriver"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // The dialect is known before connecting.
  conn_ = mgr_->CreateConnection(Def({"DriverID=MSSQL", "Server=S"}).Get());
  TQKPtr<IQKPhysConnectionMetadata> m = conn_->CreateMetadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind(), rkMSSQL);
  EXPECT_EQ(conn_->CreateCommandGenerator(nullptr)->GenerateCommitSavepoint("SP_1"), "");
}

// A generic ODBC definition naming its DBMS gets that DBMS's dialect
// before it connects.
TEST_F(MSSQLDriver, GenericODBCDriverPicksTheDialectByRDBMS) {
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDriver, TQKPhysODBCConnection>(std::string(QK_ODBC_DRIVER_ID)));
  const std::pair<const char*, TQKRDBMSKind> cases[] = {
      {"MSSQL", rkMSSQL}, {"ORACLE", rkOracle}, {"MSACCESS", rkMSAccess}, {"DB2", rkDB2}, {"ASA", rkASA},
      {"OTHER", rkOther}};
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
  QKPhysMSSQLRegister();  // idempotent
  QKPhysODBCDialectsRegister();
  QKLibraryStart();
  TQKPtr<IQKPhysManager> m = QKPhysManager();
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
  FakeDM::Reset();
  TODBCLib lib{FakeDM::Table()};
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  conn.SetRDBMSKind(rkMSSQL);
  conn.OnClassifyError = &QKMSSQLClassifyError;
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
      ASSERT_EQ(e.ErrorCount(), 2);
      EXPECT_EQ(e.Kind(), round == 0 ? dkUniqueViolated : dkForeignKeyViolated);
      EXPECT_EQ(e.Errors(0).objName, round == 0 ? "PK_T" : "FK_D");
      EXPECT_EQ(e.Errors(1).errorCode, 3621);
      EXPECT_EQ(e.Errors(1).kind, dkOther);
    }
  }
}

// FreeTDS serves DRIVER={SQL Server} in the test bed: a closed port fails
// at once with the driver's records and without the password.
TEST_F(MSSQLDriver, ClosedPortFailsClearlyWithoutThePassword) {
  std::string why;
  if (!test::QKTestODBCRegistry(&why)) GTEST_SKIP() << why;
  const std::string secret = "qk-secret-pw-}{;x";
  TQKPtr<IQKStanConnectionDef> def = Def({"DriverID=MSSQL", "Server=127.0.0.1", "User_Name=sa",
                                          "Database=master", "LoginTimeout=2",
                                          "ODBCAdvanced=Port=1;TDS_Version=7.4"});
  def->SetAsString("Password", secret);
  conn_ = mgr_->CreateConnection(def.Get());
  try {
    conn_->Open();
    FAIL() << "a closed port connected";
  } catch (const EQKDBEngineException& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find(secret), std::string::npos);
    ASSERT_GE(e.ErrorCount(), 1) << text;
    for (int i = 0; i < e.ErrorCount(); ++i) {
      EXPECT_FALSE(e.Errors(i).message.empty());
      EXPECT_EQ(e.Errors(i).message.find(secret), std::string::npos);
    }
    EXPECT_NE(text.find("[Qorvik]"), std::string::npos) << text;
    // The driver was found and tried the server (not "driver not found").
    EXPECT_EQ(text.find("IM002"), std::string::npos) << text;
  }
  EXPECT_EQ(conn_->State(), csDisconnected);
}

// ---------------------------------------------------------------------------
// Live: a SQL Server named by QK_MSSQL_CONNECTION.
// ---------------------------------------------------------------------------
class MSSQLLive : public MSSQLDriver {
 protected:
  void SetUp() override {
    auto info = QKTestDatabase(TQKTestDB::MSSQL);
    if (!info.available) GTEST_SKIP() << info.skipReason;
    MSSQLDriver::SetUp();
    conn_ = mgr_->CreateConnection(Def({"DriverID=MSSQL", "ODBCDriver=" + info.mssqlDriver, "LoginTimeout=5",
                                        "ODBCAdvanced=" + info.mssqlConnection})
                                       .Get());
    conn_->Open();
    Drop();
    Exec("CREATE TABLE " + table_ + " (id INT NOT NULL PRIMARY KEY, name VARCHAR(30), memo VARCHAR(MAX))");
  }
  void TearDown() override {
    if (conn_ && conn_->State() == csConnected) Drop();
    if (mgr_) MSSQLDriver::TearDown();
  }
  TQKPtr<IQKPhysCommand> Cmd(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
    c->SetCommandText(sql);
    c->Options()->ResourceOptions()->SetParamCreate(false);
    return c;
  }
  void Exec(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = Cmd(sql);
    c->Execute();
    c->Disconnect();
  }
  void Drop() {
    try {
      Exec("IF OBJECT_ID('" + table_ + "') IS NOT NULL DROP TABLE " + table_);
    } catch (const std::exception&) {
    }
  }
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
  for (int k = 0; k < 3; ++k) p[k].SetArraySize(n);
  const std::string big(20000, 'm');
  for (int i = 0; i < n; ++i) {
    p[0].SetAsInteger(i, i);
    p[1].SetAsString("name " + std::to_string(i), i);
    p[2].SetAsString(i == 3 ? big : "m", i);
  }
  ins->Execute(n, 0);
  EXPECT_EQ(ins->RowsAffected(), n);
  ins->Disconnect();
  auto rows = Rows("SELECT id, name, LEN(memo) FROM " + table_ + " ORDER BY id");
  ASSERT_EQ(rows.size(), size_t(n));
  EXPECT_EQ(rows[3], "3|name 3|20000");
  auto memo = Rows("SELECT memo FROM " + table_ + " WHERE id = 3");
  ASSERT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo[0], big);
  try {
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
  conn_->StartTransaction();  // a savepoint
  Exec("INSERT INTO " + table_ + " (id) VALUES (2)");
  conn_->Rollback();
  conn_->StartTransaction();
  Exec("INSERT INTO " + table_ + " (id) VALUES (3)");
  conn_->Commit();  // a savepoint's commit: nothing
  conn_->Commit();
  EXPECT_EQ(Rows("SELECT id FROM " + table_ + " ORDER BY id"), (std::vector<std::string>{"1", "3"}));
  // A savepoint before any statement of the transaction.
  conn_->StartTransaction();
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
  Exec("CREATE PROCEDURE " + proc + " @a INT, @sum INT OUTPUT AS BEGIN SET NOCOUNT ON; SET @sum = @a + 2; RETURN 7 END");
  TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
  c->SetCommandKind(skStoredProc);
  TQKFetchOptions* fo = c->Options()->FetchOptions();
  TQKFetchItems items = fo->Items();
  items.Exclude(fiMeta);
  fo->SetItems(items);
  c->SetCommandText(proc);
  TQKParams& ps = c->Params();
  ps.Add("Result", ftInteger, ptResult);
  ps.Add("@a", ftInteger, ptInput).SetAsInteger(40);
  ps.Add("@sum", ftInteger, ptOutput);
  c->Execute();
  EXPECT_EQ(ps.ParamByName("Result").GetValue().AsInt32(), 7);
  EXPECT_EQ(ps.ParamByName("@sum").GetValue().AsInt32(), 42);
  c->Disconnect();
  Exec("DROP PROCEDURE " + proc);
}

TEST_F(MSSQLLive, GeneratedLockDoesNotOutliveItsStatement) {
  Exec("INSERT INTO " + table_ + " (id, name) VALUES (1, 'a')");
  conn_->StartTransaction();
  Exec("SELECT id FROM " + table_ + " WITH(ROWLOCK,UPDLOCK,NOWAIT) WHERE id = 1");
  conn_->Commit();
  // A later statement may still wait for locks: the session's time-out
  // was never changed.
  auto t = Rows("SELECT @@LOCK_TIMEOUT");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], "-1");
  EXPECT_EQ(Rows("SELECT {fn UCASE(name)}, {fn SCHEMA()} FROM " + table_).size(), 1u);
}

}  // namespace
}  // namespace qk
