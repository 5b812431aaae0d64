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
#include <optional>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysASA.h"
#include "phys/odbc/nzQKPhysDB2.h"
#include "phys/odbc/nzQKPhysMSAcc.h"
#include "phys/odbc/nzQKPhysMSSQL.h"
#include "phys/odbc/nzQKPhysODBC.h"
#include "phys/odbc/nzQKPhysODBCCommand.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"
#include "stan/nzQKStanUtil.h"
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
  // The result of a query: its columns and rows (values as text, nullopt
  // for NULL); `next` rows fetched so far.
  struct Column {
    std::string name;
    SQLSMALLINT sqlType = SQL_INTEGER;
    SQLULEN size = 10;
  };
  std::vector<Column> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  size_t next = 0;
  std::map<SQLUSMALLINT, Bound> cols;     // bound result columns
  std::map<SQLUSMALLINT, size_t> served;  // bytes of the current row's column handed out by SQLGetData
  std::vector<std::string> prepares;      // every SQLPrepare text, in order
  int executions = 0;
  int refusedGetData = 0;  // out-of-order reads refused on the default result set
  std::vector<std::string> catalogArgs;  // catalog, schema, procedure of SQLProcedureColumns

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
    Get().prepares.push_back(Get().prepared);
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
    ++s.executions;
    s.next = 0;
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
    *n = SQLSMALLINT(Get().columns.size());
    return FakeDM::Enter("SQLNumResultCols");
  }
  static SQLRETURN DescribeCol(SQLHSTMT, SQLUSMALLINT n, SQLCHAR* name, SQLSMALLINT size, SQLSMALLINT* len,
                               SQLSMALLINT* type, SQLULEN* colSize, SQLSMALLINT* digits, SQLSMALLINT* nullable) {
    SQLRETURN rc = FakeDM::Enter("SQLDescribeCol");
    if (n < 1 || n > Get().columns.size()) return SQL_ERROR;
    const Column& c = Get().columns[n - 1];
    FakeDM::Out(c.name, name, size, len);
    *type = c.sqlType;
    *colSize = c.size;
    *digits = 0;
    *nullable = SQL_NULLABLE;
    return rc;
  }
  static SQLRETURN ColAttribute(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*,
                                SQLLEN* num) {
    if (num) *num = 0;
    return FakeDM::Enter("SQLColAttribute");
  }
  static SQLRETURN GetCursorName(SQLHSTMT, SQLCHAR* name, SQLSMALLINT size, SQLSMALLINT* len) {
    FakeDM::Out("SQL_CUR1", name, size, len);
    return FakeDM::Enter("SQLGetCursorName");
  }
  static SQLRETURN BindCol(SQLHSTMT, SQLUSMALLINT n, SQLSMALLINT cType, SQLPOINTER data, SQLLEN bufLen,
                           SQLLEN* ind) {
    Get().cols[n] = {0, cType, 0, 0, data, bufLen, ind};
    return FakeDM::Enter("SQLBindCol");
  }
  // Writes one value into a buffer of C type `cType` the ODBC way; false
  // for a C type this fake does not convert to.
  static bool Put(const std::string& v, SQLSMALLINT cType, SQLPOINTER data, SQLLEN bufLen, SQLLEN* ind) {
    if (cType == SQL_C_SLONG) {
      *static_cast<int32_t*>(data) = int32_t(std::stol(v));
      *ind = 4;
      return true;
    }
    if (cType == SQL_C_SSHORT) {
      *static_cast<int16_t*>(data) = int16_t(std::stoi(v));
      *ind = 2;
      return true;
    }
    if (cType != SQL_C_CHAR) return false;
    FakeDM::Out(v, data, bufLen, ind);
    return true;
  }
  static SQLRETURN Fetch(SQLHSTMT) {
    FakeStmt& s = Get();
    SQLRETURN rc = FakeDM::Enter("SQLFetch");
    if (rc != SQL_SUCCESS) return rc;
    if (s.next >= s.rows.size()) return SQL_NO_DATA;
    // A rowset of SQL_ATTR_ROW_ARRAY_SIZE rows, bound column-wise.
    const size_t want = std::max<SQLULEN>(s.attrs.count(SQL_ATTR_ROW_ARRAY_SIZE) ? s.attrs[SQL_ATTR_ROW_ARRAY_SIZE] : 1, 1);
    size_t got = 0;
    s.served.clear();
    for (; got < want && s.next < s.rows.size(); ++got) {
      const auto& row = s.rows[s.next++];
      for (auto& [n, b] : s.cols) {
        const SQLLEN width = b.cType == SQL_C_SLONG ? 4 : b.cType == SQL_C_SSHORT ? 2 : b.bufLen;
        char* data = static_cast<char*>(b.data) + SQLLEN(got) * width;
        const std::optional<std::string>& v = row[n - 1];
        if (!v) b.ind[got] = SQL_NULL_DATA;
        else if (!Put(*v, b.cType, data, b.bufLen, &b.ind[got])) return SQL_ERROR;
      }
      if (SQLUSMALLINT* status = s.Attr<SQLUSMALLINT>(SQL_ATTR_ROW_STATUS_PTR)) status[got] = SQL_ROW_SUCCESS;
    }
    if (SQLULEN* fetched = s.Attr<SQLULEN>(SQL_ATTR_ROWS_FETCHED_PTR)) *fetched = got;
    return SQL_SUCCESS;
  }
  // The default result set (no server cursor) hands a row's values over in
  // column order: a column before a bound one cannot be read any more.
  static SQLRETURN GetData(SQLHSTMT, SQLUSMALLINT n, SQLSMALLINT cType, SQLPOINTER data, SQLLEN bufLen,
                           SQLLEN* ind) {
    FakeStmt& s = Get();
    SQLRETURN rc = FakeDM::Enter("SQLGetData");
    if (rc != SQL_SUCCESS) return rc;
    if (s.next == 0 || n < 1 || n > s.columns.size()) return SQL_ERROR;
    const bool serverCursor = s.attrs.count(SQL_ATTR_CURSOR_TYPE) && s.attrs[SQL_ATTR_CURSOR_TYPE] != SQL_CURSOR_FORWARD_ONLY;
    if (!serverCursor && !s.cols.empty() && s.cols.rbegin()->first > n) {
      ++s.refusedGetData;
      FakeDM::Get().diags = {{"07009", 0, "[Microsoft][ODBC Driver 18 for SQL Server]Invalid Descriptor Index"}};
      return SQL_ERROR;
    }
    const std::optional<std::string>& v = s.rows[s.next - 1][n - 1];
    if (!v) {
      *ind = SQL_NULL_DATA;
      return SQL_SUCCESS;
    }
    size_t& off = s.served[n];
    if (off > 0 && off >= v->size()) return SQL_NO_DATA;
    if (cType != SQL_C_CHAR || bufLen < 1) return SQL_ERROR;
    const std::string rest = v->substr(off);
    FakeDM::Out(rest, data, bufLen, ind);
    const size_t put = std::min(rest.size(), size_t(bufLen - 1));
    off += std::max<size_t>(put, 1);
    return put < rest.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  }
  static SQLRETURN MoreResults(SQLHSTMT) {
    FakeDM::Enter("SQLMoreResults");
    return SQL_NO_DATA;
  }
  // The catalog's arguments of a procedure: the result is the columns and
  // rows the test put in place.
  static SQLRETURN ProcedureColumns(SQLHSTMT, SQLCHAR* cat, SQLSMALLINT catLen, SQLCHAR* schem,
                                    SQLSMALLINT schemLen, SQLCHAR* proc, SQLSMALLINT procLen, SQLCHAR*,
                                    SQLSMALLINT) {
    auto text = [](SQLCHAR* p, SQLSMALLINT n) {
      if (!p) return std::string("<null>");
      return n == SQL_NTS ? std::string(reinterpret_cast<const char*>(p))
                          : std::string(reinterpret_cast<const char*>(p), size_t(n));
    };
    Get().catalogArgs = {text(cat, catLen), text(schem, schemLen), text(proc, procLen)};
    Get().next = 0;
    return FakeDM::Enter("SQLProcedureColumns");
  }
  static SQLRETURN FreeStmt(SQLHSTMT, SQLUSMALLINT option) {
    if (option == SQL_UNBIND) Get().cols.clear();
    return FakeDM::Enter("SQLFreeStmt");
  }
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
    t.SQLDescribeCol = &DescribeCol;
    t.SQLColAttribute = &ColAttribute;
    t.SQLGetCursorName = &GetCursorName;
    t.SQLBindCol = &BindCol;
    t.SQLFetch = &Fetch;
    t.SQLGetData = &GetData;
    t.SQLProcedureColumns = &ProcedureColumns;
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

// SQL Server's default result set reads a row's values in column order
// only, so a long column (read with SQLGetData) before a bound ordinary one
// cannot be read: the scripted driver refuses it as SQL Server does. The
// query then runs again under a server cursor and every row comes back
// whole; the text keeps the cursor at its next open. Long columns last, or
// a fetch that takes a server cursor anyway, run once.
TEST_F(MSSQLScripted, LongColumnBeforeOrdinaryReadsThroughAServerCursor) {
  Open();
  const std::string memo(10000, 'm');
  using Col = FakeStmt::Column;
  const Col id{"id", SQL_INTEGER, 10}, note{"note", SQL_LONGVARCHAR, 2147483647}, name{"name", SQL_VARCHAR, 20};
  struct TCase {
    const char* what;
    std::vector<Col> columns;
    TQKFetchMode mode;
    int executions;      // SQLExecute calls of the first open
    size_t prepares;     // SQLPrepare calls of the first open
    SQLULEN cursor;      // the cursor the rows came through
  };
  const TCase cases[] = {
      {"long column before an ordinary one", {id, note, name}, fmAll, 2, 2, SQL_CURSOR_STATIC},
      {"long column first", {note, id, name}, fmExactRecsMax, 2, 2, SQL_CURSOR_STATIC},
      {"long column last", {id, name, note}, fmAll, 1, 1, SQL_CURSOR_FORWARD_ONLY},
      {"server cursor from the start", {id, note, name}, fmOnDemand, 1, 1, SQL_CURSOR_STATIC},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStmt::Reset();
    FakeStmt& s = FakeStmt::Get();
    s.columns = c.columns;
    // Row values by column name: 1..3, the long one NULL in row 2.
    for (int r = 1; r <= 3; ++r) {
      std::vector<std::optional<std::string>> row;
      for (const Col& col : c.columns) {
        if (col.name == "id") row.emplace_back(std::to_string(r));
        else if (col.name == "name") row.emplace_back("n" + std::to_string(r));
        else if (r == 2) row.emplace_back(std::nullopt);
        else row.emplace_back(memo + std::to_string(r));
      }
      s.rows.push_back(std::move(row));
    }
    std::string select = "SELECT ";
    for (size_t k = 0; k < c.columns.size(); ++k) select += (k ? ", " : "") + c.columns[k].name;
    select += " FROM t";
    TQKPtr<IQKPhysCommand> cmd = Cmd(select);
    TQKFetchOptions* fo = cmd->Options()->FetchOptions();
    fo->SetMode(c.mode);
    TQKFetchItems items = fo->Items();
    items.Include(fiBlobs);
    fo->SetItems(items);
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE("open " + std::to_string(open + 1));
      const int executionsBefore = s.executions;
      const size_t preparesBefore = s.prepares.size();
      TQKDatSManager m;
      cmd->Open();
      TQKDatSTable* t = cmd->Define(&m, nullptr);
      ASSERT_NE(t, nullptr);
      cmd->Fetch(t, true);
      // The second open keeps the statement and the cursor of the first.
      EXPECT_EQ(s.executions - executionsBefore, open == 0 ? c.executions : 1);
      EXPECT_EQ(s.prepares.size() - preparesBefore, open == 0 ? c.prepares : 0u);
      for (const std::string& text : s.prepares) EXPECT_EQ(text, select);
      EXPECT_EQ(s.attrs[SQL_ATTR_CURSOR_TYPE], c.cursor);
      EXPECT_EQ(s.refusedGetData, 0) << "a long value was read out of order on the default result set";
      ASSERT_EQ(t->Rows().Count(), 3);
      for (int r = 0; r < 3; ++r) {
        TQKDatSRow* row = t->Rows()[r];
        EXPECT_EQ(row->GetValue("id").AsInt64(), r + 1);
        EXPECT_EQ(row->GetValue("name").AsString(), "n" + std::to_string(r + 1));
        TQKValue v = row->GetValue("note");
        if (r == 1) EXPECT_TRUE(v.IsNull());
        else EXPECT_EQ(v.AsString(), memo + std::to_string(r + 1));
      }
      cmd->Close();
    }
    cmd->Disconnect();
  }
  // The scripted driver does refuse what the driver now avoids: a long
  // column before a bound one, read on the default result set.
  FakeStmt::Reset();
  FakeStmt& s = FakeStmt::Get();
  s.columns = {id, note, name};
  s.rows = {{std::string("1"), memo, std::string("n1")}};
  s.attrs[SQL_ATTR_CURSOR_TYPE] = SQL_CURSOR_FORWARD_ONLY;
  s.cols[3] = {};
  ++s.next;
  char buf[64];
  SQLLEN ind = 0;
  EXPECT_EQ(FakeStmt::GetData(nullptr, 2, SQL_C_CHAR, buf, sizeof buf, &ind), SQL_ERROR);
  EXPECT_EQ(s.refusedGetData, 1);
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
  EXPECT_EQ(s.prepared, "{? = CALL DBO.ADD_TWO(?, ?)}");
  ASSERT_EQ(s.params.size(), 3u);
  EXPECT_EQ(s.params[1].io, SQL_PARAM_OUTPUT);
  EXPECT_EQ(s.params[2].io, SQL_PARAM_INPUT);
  EXPECT_EQ(s.params[3].io, SQL_PARAM_OUTPUT);
  for (const std::string& call : FakeDM::Get().calls) EXPECT_NE(call, "SQLSetDescField") << "a parameter name was bound";
  EXPECT_EQ(ps.ParamByName("Result").GetValue().AsInt32(), 0);
  EXPECT_EQ(ps.ParamByName("@sum").GetValue().AsInt32(), 42);
  c->Disconnect();
}

// The call names the procedure as written: SQL Server compares names by
// the database's collation, case-sensitively under a binary one, so a name
// is never folded; parts quoted as written stay so, parts that are no plain
// identifier are quoted (an embedded close bracket doubled), plain ones go
// as they are.
TEST_F(MSSQLScripted, ProcedureNamesKeepTheirCase) {
  Open();
  struct TCase {
    const char* text;
    const char* call;
  };
  const TCase cases[] = {
      {"dbo.addTwo", "{CALL dbo.addTwo}"},
      {"  Sales.dbo.Add_Two$1 ", "{CALL Sales.dbo.Add_Two$1}"},
      {"[dbo].[Add Two]", "{CALL [dbo].[Add Two]}"},
      {"dbo.my-proc", "{CALL dbo.[my-proc]}"},
      {"dbo.[a]]b]", "{CALL dbo.[a]]b]}"},
      {"dbo.a]b", "{CALL dbo.[a]]b]}"},
      {"addTwo", "{CALL addTwo}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    FakeStmt::Reset();
    TQKPtr<IQKPhysCommand> cmd = conn_->CreateCommand();
    cmd->SetCommandKind(skStoredProc);
    TQKFetchOptions* fo = cmd->Options()->FetchOptions();
    TQKFetchItems items = fo->Items();
    items.Exclude(fiMeta);
    fo->SetItems(items);
    cmd->SetCommandText(c.text);
    cmd->Execute();
    EXPECT_EQ(FakeStmt::Get().prepared, c.call);
    cmd->Disconnect();
  }
}

// Described from the catalog: the arguments SQL Server reports under the
// procedure's name with its group number ("addTwo;1") are the procedure's,
// and the call names the procedure as written.
TEST_F(MSSQLScripted, ProcedureDescribedFromTheCatalogByItsNameAsWritten) {
  Open();
  struct TCase {
    const char* text;
    const char* schema;  // as the catalog reports it
    const char* proc;
    const char* call;
  };
  const TCase cases[] = {
      {"dbo.addTwo", "dbo", "addTwo", "{? = CALL dbo.addTwo(?, ?)}"},
      {"[Sales].[Add Two]", "Sales", "Add Two", "{? = CALL [Sales].[Add Two](?, ?)}"},
  };
  using Col = FakeStmt::Column;
  const std::vector<Col> columns = {
      {"PROCEDURE_CAT", SQL_VARCHAR, 128}, {"PROCEDURE_SCHEM", SQL_VARCHAR, 128}, {"PROCEDURE_NAME", SQL_VARCHAR, 134},
      {"COLUMN_NAME", SQL_VARCHAR, 128},   {"COLUMN_TYPE", SQL_SMALLINT, 5},      {"DATA_TYPE", SQL_SMALLINT, 5},
      {"TYPE_NAME", SQL_VARCHAR, 128},     {"COLUMN_SIZE", SQL_INTEGER, 10},      {"BUFFER_LENGTH", SQL_INTEGER, 10},
      {"DECIMAL_DIGITS", SQL_SMALLINT, 5}, {"NUM_PREC_RADIX", SQL_SMALLINT, 5},   {"NULLABLE", SQL_SMALLINT, 5},
      {"REMARKS", SQL_VARCHAR, 254}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    FakeStmt::Reset();
    FakeStmt& s = FakeStmt::Get();
    s.columns = columns;
    auto arg = [&](const char* name, int type) -> std::vector<std::optional<std::string>> {
      return {std::string("db"), std::string(c.schema), std::string(c.proc) + ";1", std::string(name),
              std::to_string(type), std::to_string(SQL_INTEGER), std::string("int"), std::string("10"),
              std::string("4"), std::string("0"), std::string("10"), std::string("1"), std::nullopt};
    };
    s.rows = {arg("@RETURN_VALUE", SQL_RETURN_VALUE), arg("@a", SQL_PARAM_INPUT),
              arg("@sum", SQL_PARAM_INPUT_OUTPUT)};
    TQKPtr<IQKPhysCommand> cmd = conn_->CreateCommand();
    cmd->SetCommandKind(skStoredProc);
    TQKFetchOptions* fo = cmd->Options()->FetchOptions();
    TQKFetchItems items = fo->Items();
    items.Include(fiMeta);
    fo->SetItems(items);
    cmd->SetCommandText(c.text);
    cmd->Prepare();
    // The catalog is asked with the dialect's folded name (SQL Server's
    // usual collations compare names without case).
    ASSERT_EQ(s.catalogArgs.size(), 3u);
    EXPECT_EQ(s.catalogArgs[1], QKUpperAscii(c.schema));
    EXPECT_EQ(s.catalogArgs[2], QKUpperAscii(c.proc));
    TQKParams& ps = cmd->Params();
    ASSERT_EQ(ps.Count(), 3);
    EXPECT_EQ(ps[0].ParamType, ptResult);
    EXPECT_EQ(ps[1].ParamType, ptInput);
    EXPECT_EQ(ps[2].ParamType, ptInputOutput);
    // The call itself returns no rows.
    s.columns.clear();
    s.rows.clear();
    ps[1].SetAsInteger(40);
    ps[2].SetAsInteger(0);
    cmd->Execute();
    EXPECT_EQ(s.prepared, c.call);
    cmd->Disconnect();
  }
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

// A generic ODBC definition without RDBMS learns its DBMS from the ODBC
// driver's file name once connected: FreeTDS and Microsoft's driver serve
// SQL Server, whose dialect and generator the connection then uses.
TEST_F(MSSQLScripted, GenericDriverRecognisesSQLServerAfterConnecting) {
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDriver, TQKPhysODBCConnection>(std::string(QK_ODBC_DRIVER_ID)));
  TQKPtr<IQKPhysDriver> odbc = mgr_->CreateDriver("ODBC");
  auto* d = dynamic_cast<TQKPhysODBCDriverBase*>(odbc.Get());
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->UseCallLayer(&ScriptedLib()));
  const std::pair<const char*, TQKRDBMSKind> cases[] = {{"libtdsodbc.so", rkMSSQL},
                                                        {"libmsodbcsql-18.3.so.2.1", rkMSSQL},
                                                        {"libfake.so", rkOther}};
  for (auto& [file, kind] : cases) {
    SCOPED_TRACE(file);
    FakeDM::Reset();
    FakeDM::Get().driverName = file;
    TQKPtr<IQKPhysConnection> c = mgr_->CreateConnection(Def({"DriverID=ODBC", "DataSource=x"}).Get());
    c->Open();
    EXPECT_EQ(FakeDM::Get().connectString, "DSN=x");
    EXPECT_EQ(c->CreateMetadata()->Kind(), kind);
    if (kind == rkMSSQL) {
      EXPECT_EQ(c->CreateMetadata()->QuoteName("a]b"), "[a]]b]");
      EXPECT_EQ(c->CreateCommandGenerator(nullptr)->GenerateRollbackToSavepoint("SP_1"),
                "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION [SP_1]");
    }
    c->Close();
  }
}

// A DB2 connection asks the server for the text of 12.34 after it connects
// and takes the third character as the decimal separator of column values;
// any failure of the probe keeps ".".
TEST_F(MSSQLScripted, DB2DecimalSeparatorFromTheServersText) {
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDB2Driver, TQKPhysODBCDB2Connection>(std::string("DB2")));
  TQKPtr<IQKPhysDriver> db2 = mgr_->CreateDriver("DB2");
  auto* d = dynamic_cast<TQKPhysODBCDriverBase*>(db2.Get());
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->UseCallLayer(&ScriptedLib()));
  struct TCase {
    std::optional<std::string> answer;  // nullopt: the probe fails
    char separator;
  };
  const TCase cases[] = {{"12,34", ','}, {"12.34", '.'}, {" 12,34 ", ','}, {"12", '.'}, {std::nullopt, '.'}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.answer ? *c.answer : std::string("<error>"));
    FakeDM::Reset();
    FakeStmt::Reset();
    FakeStmt& s = FakeStmt::Get();
    s.columns = {{"1", SQL_DECIMAL, 4}};
    s.rows = {{c.answer}};
    if (!c.answer)
      s.onExecute = [] {
        FakeDM::Get().diags = {{"42704", -204, "\"SYSCAT.ROUTINES\" is an undefined name."}};
        return SQLRETURN(SQL_ERROR);
      };
    TQKPtr<IQKPhysConnection> c2 = mgr_->CreateConnection(Def({"DriverID=DB2", "Database=SAMPLE"}).Get());
    c2->Open();
    EXPECT_EQ(s.prepared, "SELECT 12.34 FROM SYSCAT.ROUTINES WHERE ROUTINENAME = 'EXP'");
    auto* oc = dynamic_cast<TQKPhysODBCConnectionBase*>(c2.Get());
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(oc->ODBCConnection().ColumnDecimalSeparator, c.separator);
    EXPECT_EQ(c2->State(), csConnected);
    c2->Close();
  }
}

// The largest text and binary values each dialect's server takes (column
// size and buffer in bytes); other C types are not supported (303).
TEST_F(MSSQLScripted, SizeLimitsPerDialect) {
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCMSAccessDriver, TQKPhysODBCMSAccessConnection>(std::string("MSAcc")));
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDB2Driver, TQKPhysODBCDB2Connection>(std::string("DB2")));
  mgr_->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCASADriver, TQKPhysODBCASAConnection>(std::string("ASA")));
  struct TCase {
    const char* driver;
    SQLSMALLINT cType;
    bool fixedLen;
    SQLULEN maxCol;  // 0: raises 303
    SQLLEN maxBuf;
  };
  const TCase cases[] = {
      {"MSSQL", SQL_C_CHAR, false, 8000, 8000},    {"MSSQL", SQL_C_BINARY, true, 8000, 8000},
      {"MSSQL", SQL_C_WCHAR, false, 4000, 8000},   {"MSSQL", SQL_C_SLONG, false, 0, 0},
      {"MSAcc", SQL_C_CHAR, false, 255, 255},      {"MSAcc", SQL_C_BINARY, false, 510, 510},
      {"MSAcc", SQL_C_WCHAR, false, 255, 510},     {"MSAcc", SQL_C_DOUBLE, false, 0, 0},
      {"DB2", SQL_C_CHAR, true, 254, 254},         {"DB2", SQL_C_CHAR, false, 32672, 32672},
      {"DB2", SQL_C_BINARY, true, 254, 254},       {"DB2", SQL_C_WCHAR, true, 127, 254},
      {"DB2", SQL_C_WCHAR, false, 16336, 32672},   {"DB2", SQL_C_SLONG, false, 0, 0},
      {"ASA", SQL_C_CHAR, false, 32766, 32766},    {"ASA", SQL_C_BINARY, false, 32766, 32766},
      {"ASA", SQL_C_WCHAR, false, 16383, 32766},   {"ASA", SQL_C_TYPE_DATE, false, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " C type " + std::to_string(c.cType) + (c.fixedLen ? " fixed" : ""));
    TQKPtr<IQKPhysConnection> conn = mgr_->CreateConnection(Def({std::string("DriverID=") + c.driver}).Get());
    auto* oc = dynamic_cast<TQKPhysODBCConnectionBase*>(conn.Get());
    ASSERT_NE(oc, nullptr);
    ASSERT_TRUE(oc->ODBCConnection().OnGetSizeLimits);
    SQLULEN col = 0;
    SQLLEN buf = 0;
    if (c.maxCol == 0) {
      try {
        oc->ODBCConnection().OnGetSizeLimits(c.cType, c.fixedLen, false, col, buf);
        ADD_FAILURE() << "no error for an unsupported C type";
      } catch (const EQKException& e) {
        EXPECT_EQ(e.ErrorCode(), ecPhysCapabilityNotSupported) << e.what();
      }
      continue;
    }
    oc->ODBCConnection().OnGetSizeLimits(c.cType, c.fixedLen, false, col, buf);
    EXPECT_EQ(col, c.maxCol);
    EXPECT_EQ(buf, c.maxBuf);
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
