// The SQL Server driver over a scripted driver manager: the whole driver
// (connection base, commands, statements) runs on the call layer's
// entry-point table, whose statement entry points below behave as SQL
// Server's driver does where the driver depends on it: the cursor of the
// default result set, a procedure call with a return value and an output
// parameter, the row counts under SET NOCOUNT ON, the records of an array
// execution whose sets fail one by one, and the connection string with the
// password kept out of every error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysMSSQL.h"
#include "phys/odbc/nzQKPhysODBCCommand.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"
#include "phys/odbc/odbc_fake_dm.h"

namespace qk {
namespace {

using test::FakeDiag;
using test::FakeDM;

// One statement of the scripted driver (the fake hands out one statement
// handle; the driver runs one statement at a time here).
struct FakeStmt {
  struct Bound {
    SQLSMALLINT io = 0, cType = 0, sqlType = 0;
    SQLULEN size = 0;
    SQLPOINTER data = nullptr;
    SQLLEN bufLen = 0;
    SQLLEN* ind = nullptr;
  };
  std::map<SQLINTEGER, SQLULEN> attrs;  // the value last set per attribute
  std::vector<SQLINTEGER> attrsSet;     // attributes in the order they were set
  std::string prepared;
  std::map<SQLUSMALLINT, Bound> params;
  // What an execution does (the default: succeeds).
  std::function<SQLRETURN()> onExecute;
  SQLLEN rowCount = -1;
  int noCount = -1;  // SQL_SOPT_SS_NOCOUNT_STATUS; -1: the driver does not know it
  std::vector<SQLLEN> diagRows;  // SQL_DIAG_ROW_NUMBER of each current record

  static FakeStmt& Get() {
    static FakeStmt s;
    return s;
  }
  static void Reset() { Get() = FakeStmt(); }

  template <typename T>
  T* Attr(SQLINTEGER a) {
    return reinterpret_cast<T*>(attrs[a]);
  }

  static SQLRETURN SetStmtAttr(SQLHSTMT, SQLINTEGER attr, SQLPOINTER v, SQLINTEGER) {
    SQLRETURN rc = FakeDM::Enter("SQLSetStmtAttr");
    if (rc == SQL_SUCCESS) {
      Get().attrs[attr] = reinterpret_cast<SQLULEN>(v);
      Get().attrsSet.push_back(attr);
    }
    return rc;
  }
  static SQLRETURN GetStmtAttr(SQLHSTMT, SQLINTEGER attr, SQLPOINTER v, SQLINTEGER, SQLINTEGER*) {
    SQLRETURN rc = FakeDM::Enter("SQLGetStmtAttr");
    if (attr == QK_MSSQL_NOCOUNT_STATUS) {
      if (Get().noCount < 0) {
        FakeDM::Get().diags = {{"HY092", 0, "Invalid attribute/option identifier"}};
        return SQL_ERROR;
      }
      *static_cast<SQLUINTEGER*>(v) = SQLUINTEGER(Get().noCount);
      return rc;
    }
    auto it = Get().attrs.find(attr);
    *static_cast<SQLULEN*>(v) = it == Get().attrs.end() ? 0 : it->second;
    return rc;
  }
  static SQLRETURN Prepare(SQLHSTMT, SQLCHAR* text, SQLINTEGER) {
    Get().prepared = reinterpret_cast<const char*>(text);
    return FakeDM::Enter("SQLPrepare");
  }
  static SQLRETURN BindParameter(SQLHSTMT, SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT cType, SQLSMALLINT sqlType,
                                 SQLULEN size, SQLSMALLINT, SQLPOINTER data, SQLLEN bufLen, SQLLEN* ind) {
    Get().params[n] = {io, cType, sqlType, size, data, bufLen, ind};
    return FakeDM::Enter("SQLBindParameter");
  }
  static SQLRETURN Run() {
    FakeStmt& s = Get();
    s.diagRows.clear();
    if (s.onExecute) return s.onExecute();
    return SQL_SUCCESS;
  }
  static SQLRETURN Execute(SQLHSTMT) {
    SQLRETURN rc = FakeDM::Enter("SQLExecute");
    return rc == SQL_SUCCESS ? Run() : rc;
  }
  static SQLRETURN ExecDirect(SQLHSTMT, SQLCHAR* text, SQLINTEGER) {
    Get().prepared = reinterpret_cast<const char*>(text);
    SQLRETURN rc = FakeDM::Enter("SQLExecDirect");
    return rc == SQL_SUCCESS ? Run() : rc;
  }
  static SQLRETURN RowCount(SQLHSTMT, SQLLEN* n) {
    *n = Get().rowCount;
    return FakeDM::Enter("SQLRowCount");
  }
  static SQLRETURN NumResultCols(SQLHSTMT, SQLSMALLINT* n) {
    *n = 0;
    return FakeDM::Enter("SQLNumResultCols");
  }
  static SQLRETURN MoreResults(SQLHSTMT) {
    FakeDM::Enter("SQLMoreResults");
    return SQL_NO_DATA;
  }
  static SQLRETURN FreeStmt(SQLHSTMT, SQLUSMALLINT) { return FakeDM::Enter("SQLFreeStmt"); }
  static SQLRETURN GetDiagField(SQLSMALLINT, SQLHANDLE, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER v, SQLSMALLINT,
                                SQLSMALLINT*) {
    const std::vector<SQLLEN>& rows = Get().diagRows;
    if (field != SQL_DIAG_ROW_NUMBER || rec < 1 || size_t(rec) > FakeDM::Get().diags.size()) return SQL_ERROR;
    *static_cast<SQLLEN*>(v) = size_t(rec) <= rows.size() ? rows[size_t(rec - 1)] : SQL_NO_ROW_NUMBER;
    return SQL_SUCCESS;
  }

  static TODBCEntryPoints Table() {
    TODBCEntryPoints t = FakeDM::Table();
    t.SQLSetStmtAttr = &SetStmtAttr;
    t.SQLGetStmtAttr = &GetStmtAttr;
    t.SQLPrepare = &Prepare;
    t.SQLBindParameter = &BindParameter;
    t.SQLExecute = &Execute;
    t.SQLExecDirect = &ExecDirect;
    t.SQLRowCount = &RowCount;
    t.SQLNumResultCols = &NumResultCols;
    t.SQLMoreResults = &MoreResults;
    t.SQLFreeStmt = &FreeStmt;
    t.SQLGetDiagField = &GetDiagField;
    return t;
  }
};

// The call layer every test's driver runs on (never unloaded: drivers of
// finished tests may still free their handles through it).
TODBCLib& ScriptedLib() {
  static TODBCLib* lib = new TODBCLib(FakeStmt::Table());
  return *lib;
}

class MSSQLScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    QKStanDefRegister();
    FakeDM::Reset();
    FakeStmt::Reset();
    FakeDM::Get().driverName = "libtdsodbc.so";
    FakeDM::Get().dbmsName = "Microsoft SQL Server";
    mgr_ = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 600000, 5000}));
    mgr_->RegisterDriverClass(QKPhysMakeDriverClass<TQKPhysODBCMSSQLDriver, TQKPhysODBCMSSQLConnection>(
        std::string(QK_MSSQL_DRIVER_ID)));
    mgr_->Open();
    driver_ = mgr_->CreateDriver("MSSQL");
    auto* d = dynamic_cast<TQKPhysODBCDriverBase*>(driver_.Get());
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->UseCallLayer(&ScriptedLib()));
  }
  void TearDown() override {
    conn_ = nullptr;
    driver_ = nullptr;
    mgr_->Close(true);
  }
  TQKPtr<IQKStanConnectionDef> Def(const std::vector<std::string>& lines) {
    TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
    d->SetName("qk_mssql_scripted");
    d->SetParams(lines);
    return d;
  }
  void Open(const std::vector<std::string>& lines = {"DriverID=MSSQL", "Server=S", "User_Name=U",
                                                     "Password=P", "Database=D"}) {
    conn_ = mgr_->CreateConnection(Def(lines).Get());
    conn_->Open();
  }
  TQKPtr<IQKPhysCommand> Cmd(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
    c->SetCommandText(sql);
    c->Options()->ResourceOptions()->SetParamCreate(false);
    return c;
  }
  TQKPtr<TQKPhysManager> mgr_;
  TQKPtr<IQKPhysDriver> driver_;
  TQKPtr<IQKPhysConnection> conn_;
};

// The driver connects with the string built from the definition; a failed
// login keeps its records and kind, and the password never shows, even
// where the driver's own message repeats it.
TEST_F(MSSQLScripted, ConnectsWithTheDefinitionsStringAndHidesThePassword) {
  Open();
  EXPECT_EQ(FakeDM::Get().connectString, "DRIVER={SQL Server};UID=U;PWD=P;Server=S;Database=D");
  EXPECT_EQ(conn_->State(), csConnected);
  EXPECT_EQ(conn_->CreateMetadata()->Kind(), rkMSSQL);
  conn_->Close();

  const std::string secret = "s3cr3t-}{;pw";
  TQKPtr<IQKStanConnectionDef> def = Def({"DriverID=MSSQL", "Server=S", "User_Name=U", "Database=D"});
  def->SetAsString("Password", secret);
  FakeDM::Get().script["SQLDriverConnect"] = {
      {SQL_ERROR,
       {{"28000", 18456, "Login failed for user 'U'."},
        {"01S00", 0, "Invalid connection string attribute PWD=" + secret}}}};
  TQKPtr<IQKPhysConnection> c = mgr_->CreateConnection(def.Get());
  try {
    c->Open();
    FAIL() << "the scripted login succeeded";
  } catch (const EQKDBEngineException& e) {
    // Braced, as a value holding ";" and "}" must be.
    EXPECT_NE(FakeDM::Get().connectString.find("PWD={s3cr3t-}}{;pw}"), std::string::npos)
        << "the driver got the password";
    EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    ASSERT_EQ(e.ErrorCount(), 2);
    EXPECT_EQ(e.Kind(), dkLoginInvalid);
    EXPECT_EQ(e.Errors(0).errorCode, 18456);
    for (int i = 0; i < e.ErrorCount(); ++i) EXPECT_EQ(e.Errors(i).message.find(secret), std::string::npos);
  }
  EXPECT_EQ(c->State(), csDisconnected);
}

// Fetches that read every row take SQL Server's default result set (a
// forward-only stream); others a server cursor (static). Statements that
// return no rows keep the driver's defaults.
TEST_F(MSSQLScripted, DefaultResultSetForFetchesOfEveryRow) {
  Open();
  struct TCase {
    const char* sql;
    TQKFetchMode mode;
    SQLULEN cursor;
    bool select;  // cursor, scanning off and read-only set at all
  };
  const TCase cases[] = {
      {"SELECT id FROM t", fmAll, SQL_CURSOR_FORWARD_ONLY, true},
      {"SELECT id FROM t", fmExactRecsMax, SQL_CURSOR_FORWARD_ONLY, true},
      {"SELECT id FROM t", fmOnDemand, SQL_CURSOR_STATIC, true},
      {"SELECT id FROM t", fmManual, SQL_CURSOR_STATIC, true},
      {"UPDATE t SET a = 1", fmAll, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " mode " + std::to_string(int(c.mode)));
    FakeStmt::Reset();
    TQKPtr<IQKPhysCommand> cmd = Cmd(c.sql);
    cmd->Options()->FetchOptions()->SetMode(c.mode);
    cmd->Prepare();
    FakeStmt& s = FakeStmt::Get();
    EXPECT_EQ(s.prepared, c.sql);
    auto set = [&](SQLINTEGER a) { return s.attrs.count(a) ? s.attrs[a] : SQLULEN(0); };
    for (SQLINTEGER a : {SQL_ATTR_CURSOR_TYPE, SQL_ATTR_NOSCAN, SQL_ATTR_CONCURRENCY})
      EXPECT_EQ(s.attrs.count(a), c.select ? 1u : 0u) << "attribute " << a;
    EXPECT_EQ(set(SQL_ATTR_CURSOR_TYPE), c.cursor);
    EXPECT_EQ(set(SQL_ATTR_NOSCAN), c.select ? SQLULEN(SQL_NOSCAN_ON) : SQLULEN(0));
    EXPECT_EQ(set(SQL_ATTR_CONCURRENCY), c.select ? SQLULEN(SQL_CONCUR_READ_ONLY) : SQLULEN(0));
    cmd->Disconnect();
  }
}

// {? = CALL name(?, ?)}: the return value binds as the first marker and by
// position (SQL Server takes no parameter names); it and the output
// parameter come back after the execution.
TEST_F(MSSQLScripted, ProcedureCallWithReturnValueAndOutputParameter) {
  Open();
  TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
  c->SetCommandKind(skStoredProc);
  TQKFetchOptions* fo = c->Options()->FetchOptions();
  TQKFetchItems items = fo->Items();
  items.Exclude(fiMeta);
  fo->SetItems(items);
  c->SetCommandText("DBO.ADD_TWO");
  TQKParams& ps = c->Params();
  ps.Add("Result", ftInteger, ptResult);
  ps.Add("@a", ftInteger, ptInput).SetAsInteger(40);
  ps.Add("@sum", ftInteger, ptOutput);
  FakeStmt::Get().onExecute = []() -> SQLRETURN {
    FakeStmt& s = FakeStmt::Get();
    for (SQLUSMALLINT n : {SQLUSMALLINT(1), SQLUSMALLINT(3)}) {
      FakeStmt::Bound& b = s.params[n];
      if (!b.data || !b.ind) return SQL_ERROR;
    }
    const int32_t a = *static_cast<int32_t*>(s.params[2].data);
    *static_cast<int32_t*>(s.params[1].data) = 0;
    *s.params[1].ind = 4;
    *static_cast<int32_t*>(s.params[3].data) = a + 2;
    *s.params[3].ind = 4;
    return SQL_SUCCESS;
  };
  c->Prepare();
  c->Execute();
  FakeStmt& s = FakeStmt::Get();
  EXPECT_EQ(s.prepared, "{? = CALL [DBO].[ADD_TWO](?, ?)}");
  ASSERT_EQ(s.params.size(), 3u);
  EXPECT_EQ(s.params[1].io, SQL_PARAM_OUTPUT);
  EXPECT_EQ(s.params[2].io, SQL_PARAM_INPUT);
  EXPECT_EQ(s.params[3].io, SQL_PARAM_OUTPUT);
  for (const std::string& call : FakeDM::Get().calls) EXPECT_NE(call, "SQLSetDescField") << "a parameter name was bound";
  EXPECT_EQ(ps.ParamByName("Result").GetValue().AsInt32(), 0);
  EXPECT_EQ(ps.ParamByName("@sum").GetValue().AsInt32(), 42);
  c->Disconnect();
}

// Under SET NOCOUNT ON the server sends no counts: the count is not known
// (never the number of sets run); otherwise the driver's count stands.
TEST_F(MSSQLScripted, RowCountsUnderNoCount) {
  Open();
  struct TCase {
    SQLLEN driverCount;
    int noCount;  // -1: a driver without the attribute
    bool known;
    int64_t rows;
  };
  const TCase cases[] = {
      {3, 0, true, 3}, {-1, 1, false, 0}, {0, 1, false, 0}, {5, -1, true, 5}, {0, 0, true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.driverCount) + ", NOCOUNT status " + std::to_string(c.noCount));
    FakeStmt::Reset();
    FakeStmt::Get().rowCount = c.driverCount;
    FakeStmt::Get().noCount = c.noCount;
    TQKPtr<IQKPhysCommand> cmd = Cmd("UPDATE t SET a = 1");
    cmd->Execute();
    EXPECT_EQ(cmd->RowsAffectedReal(), c.known);
    EXPECT_EQ(cmd->RowsAffected(), c.rows);
    cmd->Disconnect();
  }
}

// An array whose sets fail one by one: SQL Server runs every set, marks the
// failing ones SQL_PARAM_ERROR and numbers each record after its set; the
// closing 3621 notice makes "success with info" a failure. Each record
// names its set, with the key it violated.
TEST_F(MSSQLScripted, ArrayExecutionRecordsNameTheirSets) {
  Open();
  struct TCase {
    std::vector<int> failing;  // 0-based sets
    SQLRETURN rc;
  };
  const TCase cases[] = {{{1, 3}, SQL_SUCCESS_WITH_INFO}, {{0}, SQL_SUCCESS_WITH_INFO}, {{0, 1, 2, 3}, SQL_ERROR}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("failing sets " + std::to_string(c.failing.size()));
    FakeStmt::Reset();
    FakeStmt::Get().onExecute = [&c]() -> SQLRETURN {
      FakeStmt& s = FakeStmt::Get();
      const SQLULEN n = s.attrs[SQL_ATTR_PARAMSET_SIZE];
      SQLUSMALLINT* status = s.Attr<SQLUSMALLINT>(SQL_ATTR_PARAM_STATUS_PTR);
      if (SQLULEN* done = s.Attr<SQLULEN>(SQL_ATTR_PARAMS_PROCESSED_PTR)) *done = n;
      std::vector<FakeDiag> diags;
      for (SQLULEN i = 0; i < n; ++i) {
        const bool fails = std::find(c.failing.begin(), c.failing.end(), int(i)) != c.failing.end();
        if (status) status[i] = fails ? SQL_PARAM_ERROR : SQL_PARAM_SUCCESS;
        if (!fails) continue;
        diags.push_back({"23000", 2627, "Violation of PRIMARY KEY constraint 'PK_T'. Cannot insert duplicate key."});
        s.diagRows.push_back(SQLLEN(i + 1));
      }
      diags.push_back({"01000", 3621, "The statement has been terminated."});
      s.diagRows.push_back(SQL_NO_ROW_NUMBER);
      FakeDM::Get().diags = diags;
      return c.rc;
    };
    TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO t (id) VALUES (:id)");
    TQKParams& p = ins->Params();
    ASSERT_EQ(p.Count(), 1);
    p[0].DataType = ftInteger;
    p[0].SetArraySize(4);
    for (int i = 0; i < 4; ++i) p[0].SetAsInteger(i + 1, i);
    try {
      ins->Execute(4, 0);
      FAIL() << "the failing sets were not reported";
    } catch (const EQKDBEngineException& e) {
      EXPECT_EQ(FakeStmt::Get().attrs[SQL_ATTR_PARAMSET_SIZE], 4u) << "the array went in one call";
      ASSERT_EQ(e.ErrorCount(), int(c.failing.size()) + 1) << e.what();
      EXPECT_EQ(e.Kind(), dkUniqueViolated);
      for (size_t k = 0; k < c.failing.size(); ++k) {
        EXPECT_EQ(e.Errors(int(k)).kind, dkUniqueViolated);
        EXPECT_EQ(e.Errors(int(k)).objName, "PK_T");
        // A whole failed array may be named as such (-1) in its first record.
        if (!(c.rc == SQL_ERROR && k == 0)) {
          EXPECT_EQ(e.Errors(int(k)).rowIndex, c.failing[k]) << "record " << k;
        }
      }
      EXPECT_EQ(e.Errors(e.ErrorCount() - 1).errorCode, 3621);
      EXPECT_EQ(e.Errors(e.ErrorCount() - 1).rowIndex, -1);
    }
    ins->Disconnect();
  }
}

// Answers the array-error action for every failed set and notes what it saw.
class TArrayActionHandler : public TQKComObject, public IQKStanErrorHandler {
 public:
  explicit TArrayActionHandler(TQKErrorAction a) : action(a) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanErrorHandler);
    return TQKComObject::QueryInterface(iid);
  }
  void HandleError(IQKStanObject*, std::unique_ptr<EQKError>& e) override {
    auto* a = dynamic_cast<EQKPhysArrayExecuteError*>(e.get());
    if (!a) return;  // the driver's own error on its way: the engine asks next
    offsets.push_back(a->Offset);
    const auto* db = dynamic_cast<const EQKDBEngineException*>(&a->Exception());
    messages.push_back(db && db->ErrorCount() > 0 ? db->Errors(0).message : std::string());
    // A retry is answered once per set, so that a set failing for good ends.
    const bool again = std::count(offsets.begin(), offsets.end(), a->Offset) > 1;
    a->Action = action == eaRetry && again ? eaSkip : action;
  }
  TQKErrorAction action;
  std::vector<int32_t> offsets;
  std::vector<std::string> messages;
};

// SQL Server runs every set of an array even after one fails: the sets
// after a failing one are done when the error handler lets the execution go
// on, and are never sent a second time. A retried set alone runs again.
TEST_F(MSSQLScripted, ArrayErrorActionsNeverRunASetTwice) {
  Open();
  constexpr int kSets = 5;
  struct TCase {
    const char* name;
    std::vector<int> failing;    // 0-based sets that fail the first time they run
    bool handler;
    TQKErrorAction action;
    int executes;                // SQLExecute calls
    std::vector<int> runs;       // times each set went to the server
    std::vector<int32_t> seen;   // offsets the handler was asked about
    int64_t rows;
  };
  const TCase cases[] = {
      {"skip one", {2}, true, eaSkip, 1, {1, 1, 1, 1, 1}, {2}, 4},
      {"skip two", {1, 3}, true, eaSkip, 1, {1, 1, 1, 1, 1}, {1, 3}, 3},
      {"applied", {2}, true, eaApplied, 1, {1, 1, 1, 1, 1}, {2}, 5},
      {"retry", {2}, true, eaRetry, 2, {1, 1, 2, 1, 1}, {2}, 5},
      {"retry two", {1, 3}, true, eaRetry, 3, {1, 2, 1, 2, 1}, {1, 3}, 5},
      {"no handler", {2}, false, eaFail, 1, {1, 1, 1, 1, 1}, {}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStmt::Reset();
    int executes = 0;
    std::vector<int> runs(kSets, 0);
    FakeStmt::Get().onExecute = [&]() -> SQLRETURN {
      FakeStmt& s = FakeStmt::Get();
      ++executes;
      const SQLULEN n = std::max<SQLULEN>(s.attrs[SQL_ATTR_PARAMSET_SIZE], 1);
      SQLUSMALLINT* status = s.Attr<SQLUSMALLINT>(SQL_ATTR_PARAM_STATUS_PTR);
      if (SQLULEN* done = s.Attr<SQLULEN>(SQL_ATTR_PARAMS_PROCESSED_PTR)) *done = n;
      const FakeStmt::Bound& b = s.params[1];
      if (b.cType != SQL_C_SLONG || !b.data) return SQL_ERROR;
      std::vector<FakeDiag> diags;
      for (SQLULEN i = 0; i < n; ++i) {
        const int32_t id = static_cast<const int32_t*>(b.data)[i];
        if (id < 1 || id > kSets) return SQL_ERROR;
        const int set = id - 1;
        const bool fails = ++runs[size_t(set)] == 1 &&
                           std::find(c.failing.begin(), c.failing.end(), set) != c.failing.end();
        if (status) status[i] = fails ? SQL_PARAM_ERROR : SQL_PARAM_SUCCESS;
        if (!fails) continue;
        diags.push_back({"23000", 2627,
                         "Violation of PRIMARY KEY constraint 'PK_T'. Cannot insert duplicate key. "
                         "The duplicate key value is (" + std::to_string(id) + ")."});
        s.diagRows.push_back(SQLLEN(i + 1));
      }
      if (diags.empty()) return SQL_SUCCESS;
      diags.push_back({"01000", 3621, "The statement has been terminated."});
      s.diagRows.push_back(SQL_NO_ROW_NUMBER);
      FakeDM::Get().diags = diags;
      return SQL_SUCCESS_WITH_INFO;
    };
    TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO t (id) VALUES (:id)");
    TQKPtr<TArrayActionHandler> h(new TArrayActionHandler(c.action));
    if (c.handler) ins->SetErrorHandler(h.Get());
    TQKParams& p = ins->Params();
    ASSERT_EQ(p.Count(), 1);
    p[0].DataType = ftInteger;
    p[0].SetArraySize(kSets);
    for (int i = 0; i < kSets; ++i) p[0].SetAsInteger(i + 1, i);
    bool raised = false;
    try {
      ins->Execute(kSets, 0);
    } catch (const EQKDBEngineException& e) {
      raised = true;
      ASSERT_GT(e.ErrorCount(), 0);
      EXPECT_EQ(e.Errors(0).rowIndex, c.failing[0]);
    }
    EXPECT_EQ(raised, !c.handler);
    EXPECT_EQ(executes, c.executes);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(h->offsets, c.seen);
    // Each failed set's own record reaches the handler.
    for (size_t k = 0; k < h->messages.size() && k < c.seen.size(); ++k)
      EXPECT_NE(h->messages[k].find("(" + std::to_string(c.seen[k] + 1) + ")"), std::string::npos)
          << h->messages[k];
    if (c.handler) {
      EXPECT_EQ(ins->RowsAffected(), c.rows);
    }
    ins->Disconnect();
  }
}

}  // namespace
}  // namespace qk
