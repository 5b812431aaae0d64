// The client components against the test bed's real databases: SQLite,
// PostgreSQL and MariaDB through ODBC, and MariaDB through the native MySQL
// driver. One fixture, parameterised over the four routes; every test makes
// its own small tables (prefix qk_live_, a suffix per route) and drops them.
//
// What it shows: connecting by definition and by driver name, transactions,
// pooled definitions, the errors of a failed login; TQKQuery with parameters
// and macros, every common column type, edits posted through generated SQL,
// refresh of server-computed values, cached updates applied, committed,
// cancelled and reconciled, array execution, master-detail, and an index,
// a filter and a range over fetched rows.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comp/nzQKCompClient.h"
#include "comp/nzQKCompCommand.h"
#include "comp/nzQKCompQuery.h"
#include "dapt/nzQKDAptIntf.h"
#include "phys/mysql/nzQKPhysMySQLDriver.h"
#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysODBC.h"
#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanPool.h"
#include "support/qk_db_defs.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;

// The client route a case connects through: the generic ODBC driver or the native MySQL driver.
// DefName, DriverParams and DriverID each switch on it.
enum class TRoute { ODBC, MySQL };

// One instantiation of the suite. db picks the database and route the driver. name is the printed
// test name. tag is appended to every table and procedure name, so the two MariaDB routes never
// share tables on the same server.
struct LiveCase {
  TQKTestDB db;
  TRoute route;
  const char* name;
  const char* tag;  // table-name suffix: each route has its own tables
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Printing the case's
// name keeps failure messages readable instead of a byte dump of the struct.
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

// Returns the ErrorCode of an EQKException thrown by f, or 0 when f returns normally. Any other
// exception type passes through to the test. Tests compare the result with catalogue constants
// such as ecCompConnActive or ecCompCannotPool.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// The name of the definition of the native MySQL driver on the test bed.
constexpr const char* kMySQLDef = "qk_live_mysql";

// Registers the layers once, points the process-wide driver manager at
// definition files that do not exist (nothing of the machine is read) and
// adds the test bed's definitions.
void StartLibrary() {
  // SetUpTestSuite may run more than once in a process. The once_flag makes registration, library
  // start and the added definitions happen exactly once.
  static std::once_flag once;
  std::call_once(once, [] {
    // Every layer is registered before QKLibraryStart. The manager fetched after it is the
    // process-wide one whose definition lists the following lines configure.
    QKStanPoolRegister();
    QKStanDefRegister();
    QKStanAsyncRegister();
    QKDAptRegister();
    QKPhysRegister();
    QKPhysODBCRegister();
    QKPhysMySQLRegister();
    QKLibraryStart();
    TQKPtr<IQKPhysManager> m = QKPhysManager();
    // An empty global file name plus a path that does not exist means only definitions added in
    // code are visible. This holds for both driver and connection definitions.
    m->DriverDefs()->GetStorage()->SetGlobalFileName("");
    m->DriverDefs()->GetStorage()->SetFileName("/nonexistent/qk_live_drivers.ini");
    TQKPtr<IQKStanConnectionDefs> defs = m->ConnectionDefs();
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName("/nonexistent/qk_live_connections.ini");
    // The ODBC definitions come from the test bed helper. The native definition is built from
    // MySQLDefinitionParams key/value pairs turned into "key=value" lines, so it carries the same
    // server, user and password.
    test::QKTestAddODBCDefinitions(*defs);
    auto info = QKTestDatabase(TQKTestDB::MariaDB);
    TQKPtr<IQKStanConnectionDef> d = defs->AddConnectionDef();
    std::vector<std::string> lines;
    for (auto& [k, v] : info.MySQLDefinitionParams()) lines.push_back(k + "=" + v);
    d->SetParams(lines);
    // This name is what DefName returns for the MySQL route, and what SetConnectionDefName and
    // FindConnection look up.
    d->SetName(kMySQLDef);
  });
}

// Each test gets conn_ already open to its case's database. It creates tables only through T or
// Items, so TearDown can drop every one of them. No table survives a test, and tests can run in
// any order.
class QueryLive : public ::testing::TestWithParam<LiveCase> {
 protected:
  static void SetUpTestSuite() { StartLibrary(); }

  void SetUp() override {
    // When the database is not reachable, GTEST_SKIP leaves SetUp before conn_ is made. TearDown
    // therefore checks conn_ for null before touching it.
    info_ = QKTestDatabase(GetParam().db);
    if (!info_.available) GTEST_SKIP() << info_.skipReason;
    conn_ = std::make_unique<TQKConnection>();
    conn_->SetConnectionDefName(DefName());
    // With the prompt off, a failed login throws from Open instead of waiting for input.
    conn_->SetLoginPrompt(false);
    conn_->Open();
  }
  void TearDown() override {
    if (!conn_) return;
    // A test that failed mid-transaction leaves it open. Rolling back first discards its
    // uncommitted rows, so the drops below run outside it.
    if (conn_->Connected() && conn_->InTransaction()) conn_->Rollback();
    // Drop swallows errors, so a table that was never created does not fail TearDown.
    for (const std::string& t : tables_) Drop(t);
    conn_.reset();
  }

  bool Lite() const { return GetParam().db == TQKTestDB::SQLite; }
  bool Pg() const { return GetParam().db == TQKTestDB::PostgreSQL; }
  bool My() const { return GetParam().db == TQKTestDB::MariaDB; }
  // The native route uses the definition added in StartLibrary. The ODBC routes use the test bed's
  // definition for their database.
  std::string DefName() const {
    return GetParam().route == TRoute::MySQL ? std::string(kMySQLDef) : test::QKTestODBCDefinitionName(GetParam().db);
  }
  // The definition's lines without DriverID (for connecting by driver name).
  std::vector<std::string> DriverParams() const {
    std::vector<std::string> lines;
    // The native parameters come as key/value pairs, while ODBC lines are already "key=value"
    // strings. For the latter, rfind with position 0 is a starts-with test that filters out the
    // DriverID line.
    if (GetParam().route == TRoute::MySQL) {
      for (auto& [k, v] : info_.MySQLDefinitionParams())
        if (k != "DriverID") lines.push_back(k + "=" + v);
    } else {
      for (const std::string& l : test::QKTestODBCDefinitionLines(GetParam().db))
        if (l.rfind("DriverID=", 0) != 0) lines.push_back(l);
    }
    return lines;
  }
  // The driver name used when connecting by driver name, and in the DriverID line of the pooled
  // definition.
  const char* DriverID() const { return GetParam().route == TRoute::MySQL ? "MySQL" : "ODBC"; }

  // A table name of this test (dropped before and after it).
  std::string T(const std::string& n) {
    // Example: T("edit") on the PostgreSQL case gives qk_live_edit_pg. Dropping first removes a
    // leftover from an aborted earlier run. Recording the name makes TearDown drop it again;
    // repeated names are harmless because Drop ignores failures.
    std::string t = "qk_live_" + n + "_" + GetParam().tag;
    Drop(t);
    tables_.push_back(t);
    return t;
  }
  // Each dialect's spelling of a server-generated integer key. The MariaDB form is the fallback
  // for both MariaDB routes.
  std::string AutoIncKey() const {
    if (Lite()) return "INTEGER PRIMARY KEY AUTOINCREMENT";
    if (Pg()) return "SERIAL PRIMARY KEY";
    return "INT AUTO_INCREMENT PRIMARY KEY";
  }
  // PostgreSQL has no BLOB or plain DOUBLE type, so BYTEA and DOUBLE PRECISION are used. MariaDB
  // gets LONGBLOB and DATETIME. SQLite takes the generic names.
  std::string BlobType() const { return Pg() ? "BYTEA" : (My() ? "LONGBLOB" : "BLOB"); }
  std::string DoubleType() const { return Pg() ? "DOUBLE PRECISION" : "DOUBLE"; }
  std::string TimeStampType() const { return My() ? "DATETIME" : "TIMESTAMP"; }

  // Runs a statement through a throwaway command on conn_. Parameter and macro creation are
  // switched off, so the text is sent as written without the command creating parameters or macros
  // from it.
  void Exec(const std::string& sql) {
    TQKCommand c;
    c.SetConnection(conn_.get());
    c.ResourceOptions()->SetParamCreate(false);
    c.ResourceOptions()->SetMacroCreate(false);
    c.SetCommandText(sql);
    c.Execute();
  }
  // Any std::exception is ignored. Drop runs both before a table exists and at teardown after a
  // test may already have dropped it.
  void Drop(const std::string& t) {
    try {
      Exec("DROP TABLE " + t);
    } catch (const std::exception&) {
    }
  }
  // Returns the first column of the first row as a 64-bit integer. An empty result records a
  // failure and returns -1, so the caller's comparison also fails visibly.
  int64_t Scalar(const std::string& sql) {
    TQKQuery q;
    q.SetConnection(conn_.get());
    q.SetSQL(sql);
    q.Open();
    EXPECT_FALSE(q.IsEmpty()) << sql;
    return q.IsEmpty() ? -1 : q.Fields(0).AsLargeInt();
  }
  // Example: Count(t, "id = 1") runs "select count(*) from t where id = 1". An empty where counts
  // every row.
  int64_t Count(const std::string& t, const std::string& where = {}) {
    return Scalar("select count(*) from " + t + (where.empty() ? "" : " where " + where));
  }
  std::string NameOf(const std::string& t, int id) {
    TQKQuery q;
    q.SetConnection(conn_.get());
    q.SetSQL("select name from " + t + " where id = " + std::to_string(id));
    q.Open();
    return q.IsEmpty() ? std::string("<none>") : (q.Fields(0).IsNull() ? "<null>" : q.Fields(0).AsString());
  }
  // Builds a query that is not yet open. live=true asks for an updatable result; every test that
  // calls Edit, Append or Delete passes it.
  std::unique_ptr<TQKQuery> Query(const std::string& sql, bool live = false) {
    auto q = std::make_unique<TQKQuery>();
    q->SetConnection(conn_.get());
    q->SetSQL(sql);
    if (live) q->SetRequestLive(true);
    return q;
  }
  // id (key), name, amount; rows 1..n with name "n<id>" and amount id * 1.5.
  std::string Items(const std::string& n, int rows) {
    std::string t = T(n);
    // id is the primary key, which the generated update and delete statements need to find a row
    // again. std::to_string of a double prints six decimals, so rows=2 gives "(1, 'n1',
    // 1.500000),(2, 'n2', 3.000000)".
    Exec("CREATE TABLE " + t + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(30), amount " + DoubleType() + ")");
    // With rows 0 the INSERT is skipped entirely, because "VALUES " followed by nothing is not
    // valid SQL. The table is then left empty.
    if (rows > 0) {
      std::string v;
      for (int i = 1; i <= rows; ++i)
        v += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                                   std::to_string(i * 1.5) + ")");
      Exec("INSERT INTO " + t + " (id, name, amount) VALUES " + v);
    }
    return t;
  }

  // info_ holds the case's connection details, including the password and the skip reason. conn_
  // stays null when the case is skipped. tables_ lists every table name handed out, for TearDown.
  test::TQKTestDBInfo info_;
  std::unique_ptr<TQKConnection> conn_;
  std::vector<std::string> tables_;
};

// ---------------------------------------------------------------------------
// The connection component
// ---------------------------------------------------------------------------

TEST_P(QueryLive, ConnectsByDefinitionAndByDriverName) {
  // SetUp opened conn_ through the definition name, so the component reports that name back.
  EXPECT_TRUE(conn_->Connected());
  EXPECT_EQ(conn_->ConnectionDefName(), DefName());

  // A second connection with no definition at all: just the driver name and the definition's lines
  // minus DriverID. Only the non-SQLite cases check that ParamsText hides the password, since
  // SQLite has no login.
  TQKConnection byDriver;
  byDriver.SetDriverName(DriverID());
  byDriver.SetParams(DriverParams());
  byDriver.SetLoginPrompt(false);
  byDriver.Open();
  EXPECT_TRUE(byDriver.Connected());
  EXPECT_EQ(byDriver.DriverName(), DriverID());
  if (!Lite()) {
    EXPECT_EQ(byDriver.ParamsText().find(info_.password), std::string::npos) << "the password is masked";
  }

  // Prepare, execute and the affected rows through a command on it.
  const std::string t = T("cmd");
  TQKCommand c;
  c.SetConnection(&byDriver);
  c.SetCommandText("CREATE TABLE " + t + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(10))");
  c.Execute();
  // The command creates the :id and :name parameters from this text, which is why ParamByName
  // finds them below.
  c.SetCommandText("INSERT INTO " + t + " (id, name) VALUES (:id, :name)");
  // The values give the parameters their types, which the prepare needs.
  c.Params().ParamByName("id").SetAsInteger(0);
  c.Params().ParamByName("name").SetAsString("");
  // Prepared once and executed three times with new values. Each insert affects exactly one row.
  c.Prepare();
  EXPECT_TRUE(c.Prepared());
  for (int i = 1; i <= 3; ++i) {
    c.Params().ParamByName("id").SetAsInteger(i);
    c.Params().ParamByName("name").SetAsString("r" + std::to_string(i));
    c.Execute();
    EXPECT_EQ(c.RowsAffected(), 1);
  }
  // Unprepare releases the insert statement before the text changes. The UPDATE then matches ids 2
  // and 3, so RowsAffected is 2.
  c.Unprepare();
  c.SetCommandText("UPDATE " + t + " SET name = 'x' WHERE id >= 2");
  c.Execute();
  EXPECT_EQ(c.RowsAffected(), 2);
  EXPECT_EQ(Count(t, "name = 'x'"), 2);
  // byDriver's table is dropped later through conn_, because T registered it in tables_.
  byDriver.Close();
  EXPECT_FALSE(byDriver.Connected());
}

TEST_P(QueryLive, QueryByDefinitionNameUsesATemporaryConnection) {
  // Two rows, ids 1 and 2.
  const std::string t = Items("tmp", 2);
  {
    TQKQuery q;
    q.SetConnectionName(DefName());  // no component of that name: a temporary one
    q.SetSQL("select id from " + t + " order by id");
    q.Open();
    // The manager finds the temporary connection by the definition's name. Temporary and a
    // positive UsageCount show that the open query holds it.
    TQKCustomConnection* c = QKManager().FindConnection(DefName());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->Temporary());
    EXPECT_GT(c->UsageCount(), 0);
    // Open leaves the cursor on the first row, id 1 under the ORDER BY. FetchAll comes before
    // RecordCount so that both rows are counted, even if Open fetched only part of them.
    EXPECT_EQ(q.FieldByName("id").AsInteger(), 1);
    q.FetchAll();
    EXPECT_EQ(q.RecordCount(), 2);
  }
  // The temporary connection went with its last user (or is kept closed for
  // the next one); either way no component of that name is left in use.
  TQKCustomConnection* left = QKManager().FindConnection(DefName());
  // A null result is acceptable too: the connection may be gone entirely.
  if (left) {
    EXPECT_EQ(left->UsageCount(), 0);
  }
}

TEST_P(QueryLive, TransactionsCommitAndRollback) {
  // Items with 0 rows gives the table with no rows.
  const std::string t = Items("tx", 0);
  EXPECT_FALSE(conn_->InTransaction());
  conn_->StartTransaction();
  EXPECT_TRUE(conn_->InTransaction());
  Exec("INSERT INTO " + t + " (id, name) VALUES (1, 'a')");
  // Rollback discards the insert of id 1, so the count is 0. The next block commits id 2, so the
  // count is 1.
  conn_->Rollback();
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(Count(t), 0) << "rolled back";

  conn_->StartTransaction();
  Exec("INSERT INTO " + t + " (id, name) VALUES (2, 'b')");
  conn_->Commit();
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(Count(t), 1) << "committed";

  // A dataset post inside the application's transaction stays in it.
  auto q = Query("select id, name, amount from " + t + " order by id", true);
  q->Open();
  conn_->StartTransaction();
  q->Append();
  q->FieldByName("id").SetAsInteger(3);
  q->FieldByName("name").SetAsString("c");
  q->Post();
  q->First();
  q->Edit();
  q->FieldByName("name").SetAsString("bb");
  q->Post();
  EXPECT_TRUE(conn_->InTransaction()) << "the post did not end the application's transaction";
  conn_->Rollback();
  EXPECT_EQ(Count(t), 1);
  EXPECT_EQ(NameOf(t, 2), "b");

  // A closed connection refuses a transaction with 505.
  TQKConnection closed;
  // This component is given a definition but never opened. StartTransaction on it must fail with
  // ecCompConnActive.
  closed.SetConnectionDefName(DefName());
  EXPECT_EQ(CodeOf([&] { closed.StartTransaction(); }), ecCompConnActive);
}

TEST_P(QueryLive, WrongPasswordGivesACatalogueErrorWithoutThePassword) {
  if (Lite()) GTEST_SKIP() << "SQLite has no login";
  // A distinctive value makes a search for it in the error text and in the parameters unambiguous.
  const std::string secret = "qk-Wrong-Secret-4711";
  TQKConnection c;
  c.SetConnectionDefName(DefName());
  c.SetLoginPrompt(false);
  // Overrides only the password on top of the definition's parameters, so Open reaches the server
  // and fails at login.
  c.SetParamValue("Password", secret);
  std::string text;
  int code = 0;
  // A library error records its catalogue code. Any other std::exception records -1, which fails
  // the EXPECT_GT below with the text attached.
  try {
    c.Open();
  } catch (const EQKException& e) {
    text = e.what();
    code = e.ErrorCode();
  } catch (const std::exception& e) {
    text = e.what();
    code = -1;
  }
  EXPECT_GT(code, 0) << "a library error with its catalogue number: " << text;
  EXPECT_NE(text.find("[Qorvik]"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << "the password never appears in the text";
  EXPECT_EQ(c.ParamsText().find(secret), std::string::npos);
  // A failed Open leaves the component neither connected nor counted as in use.
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.UsageCount(), 0);

  // The right password (the definition's) connects the same component.
  std::vector<std::string> keep;
  // Dropping the Password line removes the override, so the definition's own password applies on
  // the second Open.
  for (const std::string& l : c.Params())
    if (l.rfind("Password=", 0) != 0) keep.push_back(l);
  c.SetParams(keep);
  c.Open();
  EXPECT_TRUE(c.Connected());
}

TEST_P(QueryLive, PooledDefinitionHandsOutWorkingConnections) {
  TQKPtr<IQKStanConnectionDefs> defs = QKPhysManager()->ConnectionDefs();
  const std::string name = DefName() + "_pooled";
  // Connection definitions are process-wide and outlive the test. Looking the name up first lets
  // the next case with the same route, or a repeated run, reuse the pooled definition instead of
  // adding a duplicate.
  TQKPtr<IQKStanConnectionDef> d = defs->FindConnectionDef(name);
  if (!d) {
    d = defs->AddConnectionDef();
    std::vector<std::string> lines;
    lines.push_back(std::string("DriverID=") + DriverID());
    for (const std::string& l : DriverParams()) lines.push_back(l);
    // The same driver lines as DriverParams, plus Pooled=True.
    lines.push_back("Pooled=True");
    d->SetParams(lines);
    d->SetName(name);
  }
  const std::string t = Items("pool", 3);
  // Round 1 opens after both components of round 0 were destroyed at the end of the loop body. The
  // same checks therefore run again on connections handed out a second time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TQKConnection a, b;
    for (TQKConnection* c : {&a, &b}) {
      c->SetConnectionDefName(name);
      c->SetLoginPrompt(false);
      c->Open();
      ASSERT_TRUE(c->Connected());
      TQKQuery q;
      q.SetConnection(c);
      q.SetSQL("select count(*) from " + t);
      q.Open();
      EXPECT_EQ(q.Fields(0).AsInteger(), 3);
    }
    // While both components are open at once they must hold different physical connections.
    EXPECT_NE(a.ConnectionIntf().Get(), b.ConnectionIntf().Get());
  }
  // A pooled definition with parameters of the component's own: 507.
  TQKConnection own;
  own.SetConnectionDefName(name);
  own.SetLoginPrompt(false);
  // Any parameter set on the component itself, here ReadOnly, conflicts with a pooled definition.
  // Open refuses it with ecCompCannotPool, and the component stays closed.
  own.SetParamValue("ReadOnly", "True");
  EXPECT_EQ(CodeOf([&] { own.Open(); }), ecCompCannotPool);
  EXPECT_FALSE(own.Connected());
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

TEST_P(QueryLive, ParametersAndMacrosSelectTheRows) {
  const std::string t = Items("par", 6);
  // &tab is a macro replaced by the table name in the text. :lo and :skip are bound parameters.
  // With lo=2 and skip "n5", ids above 2 minus id 5 leave 3, 4 and 6.
  auto q = Query("select id, name from &tab where id > :lo and name <> :skip order by id");
  q->Macros().MacroByName("tab").SetValue(TQKValue(t));
  q->Params().ParamByName("lo").SetAsInteger(2);
  q->Params().ParamByName("skip").SetAsString("n5");
  q->Open();
  std::vector<int> ids;
  for (; !q->Eof(); q->Next()) ids.push_back(q->FieldByName("id").AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 6}));
  q->Close();
  // New values, the same prepared statement.
  q->Params().ParamByName("lo").SetAsInteger(4);
  q->Open();
  // The RecordCount guard avoids reading a field of an empty result and yields -1 instead.
  EXPECT_EQ(q->RecordCount() > 0 ? q->FieldByName("id").AsInteger() : -1, 6);
  q->FetchAll();
  EXPECT_EQ(q->RecordCount(), 1);
}

TEST_P(QueryLive, EveryColumnTypeReadsBack) {
  const std::string t = T("types");
  // One column per common type. Row 1 fills all of them except the BLOB; row 2 sets only id, so
  // every other column of it reads back as NULL.
  Exec("CREATE TABLE " + t + " (id INTEGER NOT NULL PRIMARY KEY, si SMALLINT, bi BIGINT, num NUMERIC(12,2), dbl " +
       DoubleType() + ", vc VARCHAR(20), ch CHAR(4), tx TEXT, dt DATE, ts " + TimeStampType() + ", bl " + BlobType() +
       ")");
  Exec("INSERT INTO " + t + " (id, si, bi, num, dbl, vc, ch, tx, dt, ts) VALUES (1, -123, 9000000000123, 12345.67,"
       " 2.5, 'h\xC3\xA9llo', 'ab', 'long text', '2024-02-29', '2024-02-29 13:14:15')");
  Exec("INSERT INTO " + t + " (id) VALUES (2)");
  // The BLOB goes in as a parameter (every server takes it so).
  {
    TQKCommand c;
    c.SetConnection(conn_.get());
    c.SetCommandText("UPDATE " + t + " SET bl = :b WHERE id = 1");
    // The bytes contain NULs, so the length-taking string constructor keeps all five of them. The
    // 600 bytes appended make 605 in all, longer than any short binary buffer.
    std::string bytes("\x00\x01\xFFx\x00", 5);
    bytes += std::string(600, 'b');
    c.Params().ParamByName("b").SetAsBytes(bytes.data(), bytes.size());
    c.Execute();
  }
  auto q = Query("select id, si, bi, num, dbl, vc, ch, tx, dt, ts, bl from " + t + " order by id");
  q->Open();
  ASSERT_EQ(q->FieldCount(), 11);
  EXPECT_EQ(q->FieldByName("si").AsInteger(), -123);
  EXPECT_EQ(q->FieldByName("bi").AsLargeInt(), 9000000000123LL);
  // NUMERIC(12,2) is checked both as a double and as its exact decimal text "12345.67".
  EXPECT_DOUBLE_EQ(q->FieldByName("num").AsFloat(), 12345.67);
  EXPECT_EQ(q->FieldByName("num").AsString(), "12345.67");
  EXPECT_DOUBLE_EQ(q->FieldByName("dbl").AsFloat(), 2.5);
  EXPECT_EQ(q->FieldByName("vc").AsString(), "h\xC3\xA9llo");
  // A CHAR(4) value may come back blank-padded to four characters, so only its first two are
  // compared.
  EXPECT_EQ(q->FieldByName("ch").AsString().substr(0, 2), "ab");
  EXPECT_EQ(q->FieldByName("tx").AsString(), "long text");
  TQKTimeStamp d = q->FieldByName("dt").AsSQLTimeStamp();
  // The date is packed as yyyymmdd: 2024*10000 + 2*100 + 29 = 20240229, which is a leap day.
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20240229);
  TQKTimeStamp ts = q->FieldByName("ts").AsSQLTimeStamp();
  EXPECT_EQ(ts.year * 10000 + ts.month * 100 + ts.day, 20240229);
  // The time is packed as hhmmss: 13*10000 + 14*100 + 15 = 131415.
  EXPECT_EQ(ts.hour * 10000 + ts.minute * 100 + ts.second, 131415);
  EXPECT_EQ(q->FieldByName("bl").AsBytes(), std::string("\x00\x01\xFFx\x00", 5) + std::string(600, 'b'));
  q->Next();
  ASSERT_FALSE(q->Eof());
  for (const char* f : {"si", "bi", "num", "dbl", "vc", "ch", "tx", "dt", "ts", "bl"})
    EXPECT_TRUE(q->FieldByName(f).IsNull()) << f;
}

// ---------------------------------------------------------------------------
// Writing back
// ---------------------------------------------------------------------------

TEST_P(QueryLive, EditInsertDeletePostThroughGeneratedSQL) {
  const std::string t = Items("edit", 3);
  auto q = Query("select id, name, amount from " + t + " order by id", true);
  q->Open();
  // Locate moves to the row whose key is 2. Posting from there sends a generated UPDATE for that
  // row only.
  ASSERT_TRUE(q->Locate("id", {TQKValue(2)}));
  q->Edit();
  q->FieldByName("name").SetAsString("two");
  q->Post();
  EXPECT_EQ(NameOf(t, 2), "two");
  // Whatever transaction the post used for itself, it is finished once Post returns.
  EXPECT_FALSE(conn_->InTransaction()) << "no transaction left open after a post";

  q->Append();
  q->FieldByName("id").SetAsInteger(10);
  q->FieldByName("name").SetAsString("ten");
  q->FieldByName("amount").SetAsFloat(0.25);
  q->Post();
  EXPECT_EQ(NameOf(t, 10), "ten");

  ASSERT_TRUE(q->Locate("id", {TQKValue(1)}));
  // The row count is 3 + 1 appended - 1 deleted = 3, both on the server and in the dataset.
  q->Delete();
  EXPECT_EQ(Count(t, "id = 1"), 0);
  EXPECT_EQ(Count(t), 3);
  EXPECT_EQ(q->RecordCount(), 3);
  EXPECT_FALSE(conn_->InTransaction());

  // A NULL written and read back.
  ASSERT_TRUE(q->Locate("id", {TQKValue(3)}));
  q->Edit();
  // Clear makes the field NULL. The generated UPDATE writes NULL, which NameOf reports as
  // "<null>".
  q->FieldByName("name").Clear();
  q->Post();
  EXPECT_EQ(NameOf(t, 3), "<null>");
}

TEST_P(QueryLive, BlobTextAndDatesPostAndReadBack) {
  const std::string t = T("blob");
  Exec("CREATE TABLE " + t + " (id INTEGER NOT NULL PRIMARY KEY, bl " + BlobType() + ", tx TEXT, ts " +
       TimeStampType() + ", num NUMERIC(12,2))");
  Exec("INSERT INTO " + t + " (id) VALUES (1)");
  // Longer than any short binary type a driver may report.
  std::string bytes("\x00\x01\xFE\xFFqk\x00", 7);
  // 7 fixed bytes, including NULs, followed by 1000 bytes whose values repeat every 256, for 1007
  // bytes in all.
  for (int i = 0; i < 1000; ++i) bytes += char(i * 7);
  const std::string text = "z\xC3\xBCrich " + std::string(3000, 'x');
  TQKTimeStamp when;
  when.year = 2023;
  when.month = 12;
  when.day = 31;
  when.hour = 23;
  when.minute = 59;
  when.second = 58;
  // Pass false edits row 1 through an UPDATE. Pass true appends row 2 through an INSERT. Both
  // carry the same values, so both kinds of generated statement are checked.
  for (bool insert : {false, true}) {
    SCOPED_TRACE(insert);
    auto q = Query("select id, bl, tx, ts, num from " + t + " order by id", true);
    q->Open();
    if (insert) {
      q->Append();
      q->FieldByName("id").SetAsInteger(2);
    } else {
      q->Edit();
    }
    q->FieldByName("bl").SetAsBytes(bytes);
    q->FieldByName("tx").SetAsString(text);
    q->FieldByName("ts").SetAsSQLTimeStamp(when);
    q->FieldByName("num").SetAsString("-1234.56");
    q->Post();
    // The dataset is closed, and a separate query reads the row back, so the values compared come
    // from the server.
    q->Close();
    auto r = Query("select bl, tx, ts, num from " + t + " where id = " + std::string(insert ? "2" : "1"));
    r->Open();
    ASSERT_FALSE(r->IsEmpty());
    EXPECT_EQ(r->FieldByName("bl").AsBytes(), bytes) << r->FieldByName("bl").AsBytes().size();
    EXPECT_EQ(r->FieldByName("tx").AsString(), text);
    TQKTimeStamp got = r->FieldByName("ts").AsSQLTimeStamp();
    // The fraction is cleared before the comparison, so only the date and the whole seconds decide
    // it.
    got.fraction = 0;
    EXPECT_TRUE(got == when);
    EXPECT_EQ(r->FieldByName("num").AsString(), "-1234.56");
  }
}

TEST_P(QueryLive, DuplicateKeyInsertFailsClearlyAndKeepsTheRow) {
  const std::string t = Items("dup", 2);
  auto q = Query("select id, name, amount from " + t + " order by id", true);
  q->Open();
  q->Append();
  // Key 2 already exists, so the generated INSERT must fail on the primary key.
  q->FieldByName("id").SetAsInteger(2);
  q->FieldByName("name").SetAsString("again");
  // If Post throws nothing, code stays 0 and EXPECT_GT reports the missing error.
  TQKDBErrorKind kind = dkOther;
  int code = 0;
  try {
    q->Post();
  } catch (const EQKDBEngineException& e) {
    kind = e.Kind();
    code = e.ErrorCode();
  }
  EXPECT_GT(code, 0);
  // The native driver classifies the server's error; the generic ODBC
  // driver leaves other DBMSs' errors unclassified.
  if (GetParam().route == TRoute::MySQL) {
    EXPECT_EQ(kind, dkUniqueViolated);
  }
  // After the failure the row is still being inserted with the user's values. Changing the key to
  // 3 and posting again succeeds, giving three rows and no open transaction.
  EXPECT_EQ(q->State(), dsInsert) << "the new row stays for the user to correct";
  EXPECT_EQ(q->FieldByName("name").AsString(), "again");
  q->FieldByName("id").SetAsInteger(3);
  q->Post();
  EXPECT_EQ(NameOf(t, 3), "again");
  EXPECT_EQ(Count(t), 3);
  EXPECT_FALSE(conn_->InTransaction());
}

TEST_P(QueryLive, ConflictingUpdateFailsAndKeepsTheChange) {
  const std::string t = Items("conf", 2);
  auto q = Query("select id, name, amount from " + t + " order by id", true);
  q->Open();
  // Row 1 is changed through conn_ by another command while the dataset still holds "n1" as the
  // row's old value.
  Exec("UPDATE " + t + " SET name = 'server' WHERE id = 1");  // behind the dataset's back
  q->Edit();
  q->FieldByName("name").SetAsString("client");
  // The generated UPDATE finds the row no longer matching what was fetched and fails with
  // ecDAptRecordChanged. The server's "server" stays.
  int code = CodeOf([&] { q->Post(); });
  EXPECT_EQ(code, ecDAptRecordChanged) << "the row changed on the server";
  EXPECT_EQ(NameOf(t, 1), "server");
  EXPECT_EQ(q->State(), dsEdit) << "the edit stays for the user to decide";
  EXPECT_EQ(q->FieldByName("name").AsString(), "client");
  // Cancel drops the rejected edit locally; nothing was written.
  q->Cancel();
  EXPECT_FALSE(conn_->InTransaction());
}

TEST_P(QueryLive, AutoRefreshOfIdentityAndServerDefault) {
  const std::string t = T("auto");
  // The table is created empty. id is generated by the server, and note gets its default whenever
  // an insert leaves it out.
  Exec("CREATE TABLE " + t + " (id " + AutoIncKey() + ", name VARCHAR(20), note VARCHAR(20) DEFAULT 'dflt')");
  auto q = Query("select id, name, note from " + t + " order by id", true);
  q->Open();
  // The identity is known from the result's description; the default is
  // the application's knowledge, given by the field (its flags count with
  // UseProviderFlags, which a live query switches off).
  EXPECT_EQ(q->FieldByName("id").AutoGenerateValue, agAutoInc);
  q->UpdateOptions().SetUseProviderFlags(true);
  q->FieldByName("note").AutoGenerateValue = agDefault;
  // Each append leaves id and note empty. After Post both are refreshed from the server: id equals
  // max(id), which is the row just inserted, and note reads "dflt".
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    q->Append();
    q->FieldByName("name").SetAsString("a" + std::to_string(i));
    q->Post();
    ASSERT_FALSE(q->FieldByName("id").IsNull()) << "the identity came back";
    EXPECT_EQ(q->FieldByName("id").AsInteger(), Scalar("select max(id) from " + t));
    EXPECT_EQ(q->FieldByName("note").AsString(), "dflt") << "the server default came back";
  }
  EXPECT_EQ(Count(t), 2);
  // The refreshed key identifies the row for the next change.
  q->Edit();
  q->FieldByName("name").SetAsString("changed");
  q->Post();
  EXPECT_EQ(NameOf(t, q->FieldByName("id").AsInteger()), "changed");
}

TEST_P(QueryLive, CachedUpdatesApplyCommitAndCancel) {
  const std::string t = Items("cache", 4);
  auto q = Query("select id, name, amount from " + t + " order by id", true);
  // Cached updates are switched on before Open. Posts then go into the dataset's change log
  // instead of to the server.
  q->SetCachedUpdates(true);
  q->Open();
  ASSERT_TRUE(q->Locate("id", {TQKValue(2)}));
  q->Edit();
  q->FieldByName("name").SetAsString("two");
  q->Post();
  q->Append();
  q->FieldByName("id").SetAsInteger(20);
  q->FieldByName("name").SetAsString("twenty");
  q->Post();
  ASSERT_TRUE(q->Locate("id", {TQKValue(3)}));
  q->Delete();
  // Three changes are logged: an edit of id 2, the insert of id 20 and the delete of id 3. The
  // server still has four rows, with id 2 named n2.
  EXPECT_EQ(NameOf(t, 2), "n2") << "nothing reaches the server before ApplyUpdates";
  EXPECT_EQ(Count(t), 4);

  // ApplyUpdates returns the number of failed changes, 0 here. CommitUpdates then clears the log,
  // so the table has 4 - 1 + 1 = 4 rows and a second apply sends nothing.
  EXPECT_EQ(q->ApplyUpdates(), 0);
  q->CommitUpdates();
  EXPECT_EQ(NameOf(t, 2), "two");
  EXPECT_EQ(NameOf(t, 20), "twenty");
  EXPECT_EQ(Count(t, "id = 3"), 0);
  EXPECT_EQ(Count(t), 4);
  EXPECT_FALSE(q->Table()->HasChanges());
  EXPECT_EQ(q->ApplyUpdates(), 0) << "a second apply sends nothing";
  EXPECT_EQ(Count(t), 4);

  // Changes cancelled never reach the server and the rows come back.
  ASSERT_TRUE(q->Locate("id", {TQKValue(1)}));
  q->Edit();
  q->FieldByName("name").SetAsString("gone");
  q->Post();
  ASSERT_TRUE(q->Locate("id", {TQKValue(4)}));
  q->Delete();
  // CancelUpdates restores the edited name "n1" and the deleted id 4 locally. Nothing reached the
  // server, so the next apply has nothing to send.
  q->CancelUpdates();
  EXPECT_FALSE(q->Table()->HasChanges());
  ASSERT_TRUE(q->Locate("id", {TQKValue(1)}));
  EXPECT_EQ(q->FieldByName("name").AsString(), "n1");
  EXPECT_TRUE(q->Locate("id", {TQKValue(4)}));
  EXPECT_EQ(q->ApplyUpdates(), 0);
  EXPECT_EQ(NameOf(t, 1), "n1");
  EXPECT_EQ(Count(t), 4);
  EXPECT_FALSE(conn_->InTransaction());
}

TEST_P(QueryLive, CachedUpdatesReconcileAFailedRow) {
  struct Case {
    TQKDataSetReconcileAction action;
    bool changesLeft;     // after Reconcile
    const char* local;    // the row's name afterwards
  };
  using enum TQKDataSetReconcileAction;
  // raSkip and raCorrect leave the change pending with the local "client". raCancel drops it and
  // restores the fetched "n1". raMerge drops it from the log but keeps "client" locally.
  for (Case c : {Case{raSkip, true, "client"}, Case{raCorrect, true, "client"}, Case{raCancel, false, "n1"},
                 Case{raMerge, false, "client"}}) {
    SCOPED_TRACE(int(c.action));
    // Each case calls Items again. T drops the previous case's table first, so every case starts
    // from freshly inserted rows.
    const std::string t = Items("rec", 2);
    auto q = Query("select id, name, amount from " + t + " order by id", true);
    q->SetCachedUpdates(true);
    q->Open();
    // The first row under the ORDER BY is id 1. Its change is the one that will conflict once the
    // server changes it.
    q->Edit();
    q->FieldByName("name").SetAsString("client");
    q->Post();
    ASSERT_TRUE(q->Locate("id", {TQKValue(2)}));
    q->Edit();
    q->FieldByName("name").SetAsString("fine");
    q->Post();
    Exec("UPDATE " + t + " SET name = 'server' WHERE id = 1");
    // With -1 the apply goes on after a failure. Row 2's change reaches the server, while row 1's
    // fails and stays in the log.
    EXPECT_EQ(q->ApplyUpdates(-1), 1) << "one row failed";
    EXPECT_EQ(NameOf(t, 2), "fine") << "the other applied";
    EXPECT_EQ(NameOf(t, 1), "server") << "the failed one did not";
    int calls = 0;
    // The handler is installed after the apply. Reconcile then calls it once for each failed
    // change, with the error that change got and the action to take.
    q->OnReconcileError = [&](TQKDataSet&, const EQKException& e, TQKDatSRowState, TQKDataSetReconcileAction& a) {
      ++calls;
      EXPECT_EQ(e.ErrorCode(), ecDAptRecordChanged);
      a = c.action;
    };
    // Reconcile returns true only when no change is left in the log, the inverse of changesLeft.
    EXPECT_EQ(q->Reconcile(), !c.changesLeft) << "true when no change is left";
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(q->Locate("id", {TQKValue(1)}));
    EXPECT_EQ(q->FieldByName("name").AsString(), c.local);
    EXPECT_EQ(q->Table()->HasChanges(), c.changesLeft);
    EXPECT_EQ(NameOf(t, 1), "server") << "reconciling writes nothing";
    EXPECT_FALSE(conn_->InTransaction());
  }
}

TEST_P(QueryLive, ApplyUpdatesStopsAfterMaxErrors) {
  struct Case {
    int maxErrors;
    int failed;            // ApplyUpdates' answer
    const char* lastRow;   // the server's name of row 4 afterwards
  };
  // Failures are 1 and 2 in that order, then row 4 would succeed. Apply stops once the failures
  // exceed maxErrors: 0 stops after row 1, 1 stops after row 2, and -1 never stops, so only then
  // does row 4 become "four".
  for (Case c : {Case{0, 1, "n4"}, Case{1, 2, "n4"}, Case{-1, 2, "four"}}) {
    SCOPED_TRACE(c.maxErrors);
    const std::string t = Items("maxe", 4);
    auto q = Query("select id, name, amount from " + t + " order by id", true);
    q->SetCachedUpdates(true);
    q->Open();
    // Changes in the order 1, 2, 4; rows 1 and 2 change on the server too.
    for (int id : {1, 2, 4}) {
      ASSERT_TRUE(q->Locate("id", {TQKValue(id)}));
      q->Edit();
      q->FieldByName("name").SetAsString(id == 4 ? "four" : "mine");
      q->Post();
    }
    // Changing rows 1 and 2 on the server after the local edits makes both of those updates
    // conflict.
    Exec("UPDATE " + t + " SET name = 'server' WHERE id <= 2");
    EXPECT_EQ(q->ApplyUpdates(c.maxErrors), c.failed);
    EXPECT_EQ(NameOf(t, 4), c.lastRow);
    EXPECT_FALSE(conn_->InTransaction());
    EXPECT_TRUE(q->Table()->HasChanges()) << "the failed changes stay";
  }
}

TEST_P(QueryLive, ArrayExecuteInsertsEveryRow) {
  const std::string t = Items("arr", 0);
  auto q = Query("INSERT INTO " + t + " (id, name, amount) VALUES (:id, :name, :amount)");
  TQKParams& ps = q->Params();
  // The array holds 1000 rows. The second argument of each setter is the row index, so row i
  // carries id i+1, "row" followed by i, and i*0.5.
  ps.SetArraySize(1000);
  for (int i = 0; i < 1000; ++i) {
    ps.ParamByName("id").SetAsInteger(i + 1, i);
    ps.ParamByName("name").SetAsString("row" + std::to_string(i), i);
    ps.ParamByName("amount").SetAsFloat(i * 0.5, i);
  }
  // One transaction: SQLite would otherwise sync its file once per row.
  conn_->StartTransaction();
  // All 1000 rows from index 0 in one call. sum(id) is 1000*1001/2 = 500500, and id 1000 is row
  // index 999.
  q->Execute(1000, 0);
  conn_->Commit();
  EXPECT_EQ(q->RowsAffected(), 1000);
  EXPECT_EQ(Count(t), 1000);
  EXPECT_EQ(Scalar("select sum(id) from " + t), 1000 * 1001 / 2);
  EXPECT_EQ(NameOf(t, 1000), "row999");
  // Beyond the array: refused before anything is bound.
  EXPECT_EQ(CodeOf([&] { q->Execute(1001, 0); }), ecPhysArraySizeTooSmall);
  EXPECT_EQ(Count(t), 1000);
}

// ---------------------------------------------------------------------------
// Stored procedures through the command component
// ---------------------------------------------------------------------------

// "name:direction:type" of each parameter, in order.
std::vector<std::string> Described(const TQKParams& ps) {
  // Example: a PostgreSQL function's return value appears as "result:result:int". Names are
  // lowercased, so the server's case of a name does not matter.
  std::vector<std::string> got;
  for (int i = 0; i < ps.Count(); ++i) {
    const TQKParam& p = ps.Items(i);
    const char* dir = p.ParamType == ptInput         ? "in"
                      : p.ParamType == ptOutput      ? "out"
                      : p.ParamType == ptInputOutput ? "inout"
                      : p.ParamType == ptResult      ? "result"
                                                     : "?";
    const bool text = p.DataType == ftString || p.DataType == ftWideString || p.DataType == ftFixedChar;
    const char* type = p.DataType == ftInteger ? "int" : text ? "text" : "other";
    got.push_back(QKLowerAscii(p.Name) + ":" + dir + ":" + type);
  }
  return got;
}

// A command naming a stored procedure gets its parameters from the server
// at prepare (a PostgreSQL function with its return value, a MariaDB
// procedure with IN, OUT and INOUT parameters), runs it, and reads the
// results into the parameters; the values set survive an unprepare and the
// next prepare. The native MySQL driver runs no stored procedure (303).
TEST_P(QueryLive, StoredProcedureParametersDescribedByTheServer) {
  if (Lite()) GTEST_SKIP() << "SQLite has no stored procedures";
  const std::string proc = std::string("qk_live_cmdsp_") + GetParam().tag;
  // A PostgreSQL function is dropped by its name and argument types. The MariaDB procedure needs
  // only its name.
  const std::string drop = Pg() ? "DROP FUNCTION " + proc + "(integer, integer)" : "DROP PROCEDURE " + proc;
  // Run before creation to remove a leftover, and again at the end. A missing procedure is
  // ignored.
  auto dropProc = [&] {
    try {
      Exec(drop);
    } catch (const std::exception&) {
    }
  };
  dropProc();
  if (Pg())
    Exec("CREATE FUNCTION " + proc + "(a integer, b integer) RETURNS integer AS 'SELECT $1 + $2' LANGUAGE sql");
  else
    Exec("CREATE PROCEDURE " + proc +
         "(IN a INT, OUT r INT, INOUT t VARCHAR(20)) BEGIN SET r = a + 2; SET t = CONCAT(t, '!'); END");
  {
    TQKCommand c;
    c.SetConnection(conn_.get());
    c.SetCommandKind(skStoredProc);
    c.SetCommandText(proc);
    if (GetParam().route == TRoute::MySQL) {
      EXPECT_EQ(CodeOf([&] { c.Prepare(); }), ecPhysCapabilityNotSupported);
      EXPECT_FALSE(c.Prepared());
    } else {
      c.Prepare();
      TQKParams& ps = c.Params();
      if (Pg()) {
        EXPECT_EQ(Described(ps), (std::vector<std::string>{"result:result:int", "a:in:int", "b:in:int"}));
        // Each Execute writes a+b into the result parameter: 40+2 = 42, then -7+7 = 0.
        for (auto [a, b] : {std::pair{40, 2}, std::pair{-7, 7}}) {
          ps.ParamByName("a").SetAsInteger(a);
          ps.ParamByName("b").SetAsInteger(b);
          c.Execute();
          EXPECT_EQ(ps.ParamByName("Result").GetValue().AsInt32(), a + b);
        }
        // Unprepare and prepare again: the values survive by name.
        c.Unprepare();
        // After Unprepare, a keeps -7 from the last loop pass. With b set to 50 the next Execute
        // returns -7+50 = 43.
        EXPECT_EQ(c.Params().ParamByName("a").GetValue().AsInt32(), -7);
        c.Prepare();
        c.Params().ParamByName("b").SetAsInteger(50);
        c.Execute();
        EXPECT_EQ(c.Params().ParamByName("Result").GetValue().AsInt32(), 43);
      } else {
        EXPECT_EQ(Described(ps), (std::vector<std::string>{"a:in:int", "r:out:int", "t:inout:text"}));
        // r = a+2 gives 42, then 9. t is reset to "ab" before each run, so the INOUT value comes
        // back as "ab!" both times rather than growing.
        for (int a : {40, 7}) {
          ps.ParamByName("a").SetAsInteger(a);
          ps.ParamByName("t").SetAsString("ab");
          c.Execute();
          const TQKValue r = ps.ParamByName("r").GetValue();
          EXPECT_EQ(r.AsInt32(), a + 2) << "OUT integer";
          EXPECT_EQ(ps.ParamByName("t").GetValue().AsString(), "ab!") << "INOUT text";
        }
      }
      c.Unprepare();
    }
  }
  EXPECT_FALSE(conn_->InTransaction());
  dropProc();
}

// ---------------------------------------------------------------------------
// Views and master-detail
// ---------------------------------------------------------------------------

TEST_P(QueryLive, IndexFilterAndRangeOnFetchedRows) {
  const std::string t = T("view");
  Exec("CREATE TABLE " + t + " (id INTEGER NOT NULL PRIMARY KEY, grp VARCHAR(5), amount " + DoubleType() + ")");
  Exec("INSERT INTO " + t + " (id, grp, amount) VALUES (1, 'b', 5), (2, 'a', 7), (3, 'c', 1), (4, 'b', 3),"
       " (5, 'a', 2), (6, 'b', 9)");
  auto q = Query("select id, grp, amount from " + t);
  // Rows arrive two at a time. Setting an index must still fetch all six before sorting them.
  q->FetchOptions().SetRowsetSize(2);
  q->Open();
  auto ids = [&] {
    std::vector<int> v;
    for (q->First(); !q->Eof(); q->Next()) v.push_back(q->FieldByName("id").AsInteger());
    return v;
  };
  q->SetIndexFieldNames("amount");
  // Sorted by amount (1, 2, 3, 5, 7, 9), the ids come out as 3, 5, 4, 1, 2, 6.
  EXPECT_EQ(ids(), (std::vector<int>{3, 5, 4, 1, 2, 6})) << "every row fetched, then sorted";

  q->SetFilter("amount > 2.5 and grp <> 'c'");
  q->SetFiltered(true);
  // The filter drops id 3, whose grp is 'c' and amount 1, and id 5, whose amount 2 is below 2.5.
  EXPECT_EQ(ids(), (std::vector<int>{4, 1, 2, 6}));
  q->SetFiltered(false);

  // Ordered by grp then amount: a gives 5 and 2, b gives 4, 1 and 6, c gives 3. Every range below
  // is read in this order.
  q->SetIndexFieldNames("grp;amount");
  struct Case {
    std::vector<TQKValue> lo, hi;
    int keyCount;
    std::vector<int> want;
  };
  // One key, 'b'..'b', selects all of group b. Two keys (b,3)..(b,5) include both bounds and give
  // ids 4 and 1; keyCount -1 and 0 give those same rows. One key, 'a'..'b', spans groups a and b.
  for (const Case& c :
       {Case{{TQKValue("b")}, {TQKValue("b")}, 1, {4, 1, 6}},
        Case{{TQKValue("b"), TQKValue(3.0)}, {TQKValue("b"), TQKValue(5.0)}, -1, {4, 1}},
        Case{{TQKValue("b"), TQKValue(3.0)}, {TQKValue("b"), TQKValue(5.0)}, 0, {4, 1}},
        Case{{TQKValue("a")}, {TQKValue("b")}, 1, {5, 2, 4, 1, 6}}}) {
    SCOPED_TRACE(c.keyCount);
    q->SetRange(c.lo, c.hi, c.keyCount);
    EXPECT_EQ(ids(), c.want);
  }
  // Without the range all six rows show again. Lookup returns grp of the row whose id is 6.
  q->CancelRange();
  EXPECT_EQ(ids().size(), 6u);
  EXPECT_EQ(q->Lookup("id", {TQKValue(6)}, "grp").AsString(), "b");
}

TEST_P(QueryLive, MasterDetailFollowsTheMaster) {
  const std::string m = T("mst"), d = T("det");
  Exec("CREATE TABLE " + m + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(10))");
  Exec("CREATE TABLE " + d + " (id INTEGER NOT NULL PRIMARY KEY, mid INTEGER, name VARCHAR(10))");
  Exec("INSERT INTO " + m + " (id, name) VALUES (1, 'm1'), (2, 'm2'), (3, 'm3')");
  Exec("INSERT INTO " + d + " (id, mid, name) VALUES (11, 1, 'd11'), (12, 1, 'd12'), (21, 2, 'd21'),"
       " (31, 3, 'd31'), (32, 3, 'd32'), (33, 3, 'd33')");
  auto master = Query("select id, name from " + m + " order by id");
  // The :id parameter takes the master's current id through SetMasterFields. Each master row
  // therefore shows only its own details.
  auto detail = Query("select id, mid, name from " + d + " where mid = :id order by id", true);
  auto ids = [&] {
    std::vector<int> v;
    for (detail->First(); !detail->Eof(); detail->Next()) v.push_back(detail->FieldByName("id").AsInteger());
    return v;
  };
  detail->SetMasterSource(master.get());
  detail->SetMasterFields("id");
  master->Open();
  detail->Open();
  // Master rows 1, 2 and 3 give details {11, 12}, {21} and {31, 32, 33}. Going back to First shows
  // row 1's again.
  EXPECT_EQ(ids(), (std::vector<int>{11, 12}));
  master->Next();
  EXPECT_EQ(ids(), (std::vector<int>{21}));
  master->Next();
  EXPECT_EQ(ids(), (std::vector<int>{31, 32, 33}));
  master->First();
  EXPECT_EQ(ids(), (std::vector<int>{11, 12}));

  // A detail row inserted takes the master's key by hand and posts.
  detail->Append();
  detail->FieldByName("id").SetAsInteger(13);
  // mid is set by hand from the master's current id. The posted row therefore belongs to master 1.
  detail->FieldByName("mid").SetAsInteger(master->FieldByName("id").AsInteger());
  detail->FieldByName("name").SetAsString("d13");
  detail->Post();
  EXPECT_EQ(Count(d, "mid = 1"), 3);
  // Moving away and back makes the detail follow master 1 again, now with id 13 among its rows.
  master->Next();
  master->Prior();
  EXPECT_EQ(ids(), (std::vector<int>{11, 12, 13}));
}

TEST_P(QueryLive, CachedDetailKeepsPendingChangesAcrossMasterScrolls) {
  const std::string m = T("cmst"), d = T("cdet");
  Exec("CREATE TABLE " + m + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(10))");
  Exec("CREATE TABLE " + d + " (id INTEGER NOT NULL PRIMARY KEY, mid INTEGER, name VARCHAR(10))");
  Exec("INSERT INTO " + m + " (id, name) VALUES (1, 'm1'), (2, 'm2')");
  Exec("INSERT INTO " + d + " (id, mid, name) VALUES (11, 1, 'd11'), (12, 1, 'd12'), (21, 2, 'd21')");
  struct Case {
    bool index;  // details kept apart by an index (cached per master)
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.index);
    // Round one commits "pending" to id 12. Resetting every name first gives round two the same
    // starting data.
    Exec("UPDATE " + d + " SET name = 'orig'");
    auto master = Query("select id, name from " + m + " order by id");
    auto detail = Query("select id, mid, name from " + d + " where mid = :id order by id", true);
    detail->SetCachedUpdates(true);
    if (c.index) {
      // Caching details per master together with the index mid;id is the configuration in which
      // scrolling the master must succeed.
      TQKFetchItems cache = detail->FetchOptions().Cache();
      cache.Include(fiDetails);
      detail->FetchOptions().SetCache(cache);
      detail->SetIndexFieldNames("mid;id");
    }
    detail->SetMasterSource(master.get());
    detail->SetMasterFields("id");
    master->Open();
    detail->Open();
    ASSERT_TRUE(detail->Locate("id", {TQKValue(12)}));
    detail->Edit();
    detail->FieldByName("name").SetAsString("pending");
    detail->Post();
    // Scrolling the master either keeps the change (cached details) or is
    // refused; the pending change is never thrown away.
    bool moved = true;
    try {
      master->Next();
    } catch (const EQKDatabaseError&) {
      moved = false;
    }
    EXPECT_TRUE(detail->Table()->HasChanges());
    // With the detail cache a master scroll always moves. Without it, either outcome is accepted,
    // as long as the change survives.
    if (c.index) {
      EXPECT_TRUE(moved);
    }
    if (moved) {
      // After the move the detail shows master 2's only row, 21. First then returns to master 1,
      // where id 12 lives.
      EXPECT_EQ(detail->FieldByName("id").AsInteger(), 21);
      master->First();
    }
    ASSERT_TRUE(detail->Locate("id", {TQKValue(12)}));
    EXPECT_EQ(detail->FieldByName("name").AsString(), "pending");
    // The pending edit applies without failure, and CommitUpdates clears it from the log. The
    // server then reads "pending".
    EXPECT_EQ(detail->ApplyUpdates(), 0);
    detail->CommitUpdates();
    EXPECT_EQ(NameOf(d, 12), "pending");
  }
}

// A physical connection and command kept past their components (as pooled
// and asynchronous objects may be) reach the components only through the
// components' monitoring proxies: after the components are freed the proxies
// answer with the last names and no parent, and nothing reads freed memory
// (the sanitizer build proves the last part).
TEST_P(QueryLive, PhysicalObjectsOutliveTheirComponents) {
  auto conn = std::make_unique<TQKConnection>();
  conn->SetName("LiveConn");
  conn->SetConnectionDefName(DefName());
  conn->SetLoginPrompt(false);
  conn->Open();
  auto cmd = std::make_unique<TQKCommand>();
  cmd->SetName("LiveCmd");
  cmd->SetConnection(conn.get());
  cmd->ResourceOptions()->SetParamCreate(false);
  cmd->ResourceOptions()->SetMacroCreate(false);
  cmd->SetCommandText("select 1");
  cmd->Prepare();

  // QKSupports asks each physical interface for IQKStanObject. These references keep the physical
  // objects alive after their components are destroyed.
  TQKPtr<IQKStanObject> physConn = QKSupports<IQKStanObject>(conn->ConnectionIntf());
  TQKPtr<IQKStanObject> physCmd = QKSupports<IQKStanObject>(cmd->CommandIntf());
  ASSERT_TRUE(physConn);
  ASSERT_TRUE(physCmd);
  TQKPtr<IQKStanObject> connParent = physConn->ParentObject();
  TQKPtr<IQKStanObject> cmdParent = physCmd->ParentObject();
  ASSERT_TRUE(connParent);
  ASSERT_TRUE(cmdParent);
  EXPECT_EQ(connParent->ObjectName(), "LiveConn");
  EXPECT_EQ(cmdParent->ObjectName(), "LiveCmd");
  // The physical command's own name is saved, so it can be compared after the components are gone.
  const std::string cmdName = physCmd->ObjectName();

  // The command goes before the connection it was set to use.
  cmd.reset();
  conn.reset();

  // Held past the free: every monitoring call is answered from the proxies.
  ASSERT_TRUE(physConn->ParentObject());
  EXPECT_EQ(physConn->ParentObject()->ObjectName(), "LiveConn");
  ASSERT_TRUE(physCmd->ParentObject());
  EXPECT_EQ(physCmd->ParentObject()->ObjectName(), "LiveCmd");
  EXPECT_EQ(physCmd->ObjectName(), cmdName);
  EXPECT_EQ(cmdParent->ObjectName(), "LiveCmd");
  // The component proxies report no parent once the components are gone.
  EXPECT_FALSE(connParent->ParentObject());
  EXPECT_FALSE(cmdParent->ParentObject());
  // The physical objects go last; their releases touch no component.
  physCmd.Reset();
  physConn.Reset();
}

// Four cases: SQLite, PostgreSQL and MariaDB through ODBC, and MariaDB through the native driver.
// The name lambda makes each case's name its gtest suffix, such as QueryLive.X/SQLiteODBC.
INSTANTIATE_TEST_SUITE_P(TestBed, QueryLive,
                         ::testing::Values(LiveCase{TQKTestDB::SQLite, TRoute::ODBC, "SQLiteODBC", "sl"},
                                           LiveCase{TQKTestDB::PostgreSQL, TRoute::ODBC, "PostgreSQLODBC", "pg"},
                                           LiveCase{TQKTestDB::MariaDB, TRoute::ODBC, "MariaDBODBC", "mo"},
                                           LiveCase{TQKTestDB::MariaDB, TRoute::MySQL, "MariaDBNative", "mn"}),
                         [](const ::testing::TestParamInfo<LiveCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qk
