// The schema adapter over a real connection (the generic ODBC driver on the
// test bed's SQLite, PostgreSQL and MariaDB): cached changes of two related
// tables, made in the order B, A, B, reach the server in that order (a log
// table filled by triggers records what the server ran), the journal is
// empty after an apply that accepts; maxErrors 0 stops after the first
// failed row, -1 visits every row.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dapt/nzQKDAptIntf.h"
#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysODBC.h"
#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanPool.h"
#include "support/qk_db.h"
#include "support/qk_db_defs.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;

// One parameter set per server: db selects the test bed database, name becomes the test name
// suffix through the instantiation's lambda, and tag is appended to every table, trigger and
// function name.
struct DBCase {
  TQKTestDB db;
  const char* name;
  const char* tag;  // name suffix: each database has its own objects
};

// Each test starts with fresh tables a_, b_ and log_ plus their logging triggers, seeded with A
// row 1 and B row 2, which points at A row 1.
class SchemaAdapterLive : public ::testing::TestWithParam<DBCase> {
 protected:
  void SetUp() override {
    auto info = QKTestDatabase(GetParam().db);
    // GTEST_SKIP returns from SetUp before anything is registered or opened, so conn_ stays null
    // and TearDown returns early.
    if (!info.available) GTEST_SKIP() << info.skipReason;
    QKStanPoolRegister();
    QKStanDefRegister();
    QKStanAsyncRegister();
    QKDAptRegister();
    QKLibraryStart();
    // The ODBC driver class is registered on the manager under QK_ODBC_DRIVER_ID before Open, and
    // the connection is created from the test bed's definition after that.
    mgr_ = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 600000, 5000}));
    mgr_->RegisterDriverClass(
        QKPhysMakeDriverClass<TQKPhysODBCDriver, TQKPhysODBCConnection>(std::string(QK_ODBC_DRIVER_ID)));
    mgr_->Open();
    def_ = test::QKTestODBCDefinition(GetParam().db);
    conn_ = mgr_->CreateConnection(def_.Get());
    conn_->Open();
    // For example, tag "pg" gives qk_c19sa_a_pg, qk_c19sa_b_pg, qk_c19sa_log_pg and
    // qk_c19sa_fn_pg.
    const std::string tag = GetParam().tag;
    a_ = "qk_c19sa_a_" + tag;
    b_ = "qk_c19sa_b_" + tag;
    log_ = "qk_c19sa_log_" + tag;
    fn_ = "qk_c19sa_fn_" + tag;
    // DropAll runs before creation so objects left by an earlier run that stopped part way do not
    // make the CREATE statements fail; missing objects are ignored by Try.
    DropAll();
    // seq is assigned in insert order in every dialect, and Log() sorts by it, so the log reads in
    // the order the server ran the statements.
    const std::string logKey = Pg()   ? "SERIAL PRIMARY KEY"
                               : My() ? "INT AUTO_INCREMENT PRIMARY KEY"
                                      : "INTEGER PRIMARY KEY AUTOINCREMENT";
    Exec("CREATE TABLE " + log_ + " (seq " + logKey + ", e VARCHAR(20))");
    Exec("CREATE TABLE " + a_ + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20))");
    // b references a, so a is created first, and DropAll drops b before a.
    Exec("CREATE TABLE " + b_ + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20), a_id INTEGER REFERENCES " +
         a_ + " (id))");
    // The seed rows are inserted before Triggers runs, so the log starts empty and holds only what
    // the adapter sends.
    Exec("INSERT INTO " + a_ + " (id, name) VALUES (1, 'a1')");
    Exec("INSERT INTO " + b_ + " (id, name, a_id) VALUES (2, 'b2', 1)");
    Triggers();
  }
  // The schema adapter is released first, the tables are dropped over the still open connection,
  // and the connection reference is cleared before the manager closes.
  void TearDown() override {
    if (!conn_) return;
    schema_.Reset();
    DropAll();
    conn_ = nullptr;
    mgr_->Close(true);
  }

  bool Pg() const { return GetParam().db == TQKTestDB::PostgreSQL; }
  bool My() const { return GetParam().db == TQKTestDB::MariaDB; }

  // Each statement runs on its own command with parameter and macro creation turned off, and the
  // command is disconnected after Execute.
  void Exec(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
    c->Options()->ResourceOptions()->SetParamCreate(false);
    c->Options()->ResourceOptions()->SetMacroCreate(false);
    c->SetCommandText(sql);
    c->Execute();
    c->Disconnect();
  }
  // Any std::exception is swallowed; this is used only for drops of objects that may not exist.
  void Try(const std::string& sql) {
    try {
      Exec(sql);
    } catch (const std::exception&) {
    }
  }
  void DropAll() {
    for (const std::string& t : {b_, a_, log_}) Try("DROP TABLE " + t);
    // On PostgreSQL the triggers call the function, so it is dropped only after the tables that
    // own those triggers are gone.
    if (Pg()) Try("DROP FUNCTION " + fn_ + "()");
  }
  // Every insert, update and delete of both tables appends "<table><op><id>"
  // to the log, op "+", "~" or "-", in the order the server runs them.
  void Triggers() {
    // SQLite and MariaDB get one trigger per table and event from this loop; PostgreSQL skips it
    // and uses the shared function below.
    for (const auto& [table, letter] : {std::pair{a_, std::string("A")}, std::pair{b_, std::string("B")}}) {
      if (Pg()) continue;
      for (const auto& [event, op, row] : {std::tuple{"INSERT", "+", "NEW"}, std::tuple{"UPDATE", "~", "NEW"},
                                           std::tuple{"DELETE", "-", "OLD"}}) {
        // For example, table qk_c19sa_a_sl with event INSERT gives trigger qk_c19sa_a_sl_INS.
        const std::string name = table + "_" + std::string(event).substr(0, 3);
        // MariaDB concatenates with CONCAT and SQLite with ||; letter "B", op "+" and NEW.id 3
        // both give the entry "B+3".
        const std::string value = My() ? "CONCAT('" + letter + op + "', " + row + ".id)"
                                       : "'" + letter + op + "' || " + row + ".id";
        const std::string insert = "INSERT INTO " + log_ + " (e) VALUES (" + value + ")";
        // MariaDB takes the single INSERT directly after FOR EACH ROW, while SQLite needs it
        // inside BEGIN ... END.
        Exec("CREATE TRIGGER " + name + " AFTER " + event + " ON " + table +
             (My() ? " FOR EACH ROW " + insert : " BEGIN " + insert + "; END"));
      }
    }
    if (!Pg()) return;
    // One plpgsql function serves both tables, and the table letter arrives as TG_ARGV[0]. Quotes
    // inside the body are doubled because the body is itself a quoted string. A delete logs OLD.id
    // and returns OLD; an insert or update logs NEW.id with "+" or "~".
    Exec("CREATE FUNCTION " + fn_ +
         "() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN "
         "IF TG_OP = ''DELETE'' THEN INSERT INTO " + log_ + " (e) VALUES (TG_ARGV[0] || ''-'' || OLD.id); RETURN OLD; END IF; "
         "INSERT INTO " + log_ + " (e) VALUES (TG_ARGV[0] || CASE TG_OP WHEN ''INSERT'' THEN ''+'' ELSE ''~'' END || NEW.id); "
         "RETURN NEW; END'");
    // Each table gets one row trigger for all three events, passing 'A' or 'B' to the function.
    for (const auto& [table, letter] : {std::pair{a_, "A"}, std::pair{b_, "B"}})
      Exec("CREATE TRIGGER " + table + "_log AFTER INSERT OR UPDATE OR DELETE ON " + table +
           " FOR EACH ROW EXECUTE PROCEDURE " + fn_ + "('" + letter + "')");
  }
  // The log's entries in the server's order.
  std::vector<std::string> Log() {
    TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
    c->SetCommandText("SELECT e FROM " + log_ + " ORDER BY seq");
    c->Prepare();
    c->Open();
    TQKDatSManager m;
    // Define builds a storage table for the result in a local manager; when it returns null, the
    // result is an empty vector.
    TQKDatSTable* t = c->Define(&m, nullptr);
    std::vector<std::string> out;
    if (t) {
      // Each fetched row's first column is one log entry such as "A~1".
      c->Fetch(t, true);
      for (int i = 0; i < t->Rows().Count(); ++i) out.push_back(t->Rows()[i]->GetValue(0).AsString());
    }
    c->Disconnect();
    return out;
  }

  // The schema adapter with an adapter per table; the storage tables hold
  // the server's rows as unchanged rows.
  void MakeSchema() {
    // Storage tables and columns carry the server names as source names; only id and name are
    // described, so B's a_id is never part of the storage rows.
    schema_ = QKDAptCreateSchemaAdapter();
    TQKDatSManager& m = *schema_->DatSManager();
    for (const std::string& name : {a_, b_}) {
      TQKDatSTable* t = m.Tables().Add(name);
      t->SetSourceName(name);
      TQKDatSColumn* id = t->Columns().Add("id", dtInt32);
      id->SetSourceName("id");
      id->SetSourceDataType(dtInt32);
      id->SetAttributes({caSearchable});
      // id is the key and name is also in the WHERE list, so updates and deletes compare both
      // original values.
      id->SetOptions({coInKey, coInWhere, coInUpdate});
      TQKDatSColumn* nm = t->Columns().Add("name", dtAnsiString, 20);
      nm->SetSourceName("name");
      nm->SetSourceDataType(dtAnsiString);
      nm->SetAttributes({caSearchable, caAllowNull});
      nm->SetOptions({coInUpdate, coInWhere, coAllowNull});
      // Each table has its own adapter whose select runs on the fixture's connection; auto refresh
      // is off so that an apply sends only the change statements and no refresh query.
      TQKPtr<IQKDAptTableAdapter> ad = schema_->TableAdapters()->Add(name, name, name);
      TQKPtr<IQKPhysCommand> sel = conn_->CreateCommand();
      sel->SetCommandText("SELECT id, name FROM " + name);
      ad->SetSelectCommand(sel.Get());
      ad->Options()->UpdateOptions()->SetAutoRefresh(false);
      (name == a_ ? ta_ : tb_) = t;
    }
    // The storage rows mirror the seed rows as unchanged, so only the edits made by the test are
    // journaled.
    AddUnchanged(ta_, 1, "a1");
    AddUnchanged(tb_, 2, "b2");
  }
  // The row is added as inserted and then accepted, which leaves it unchanged.
  static TQKDatSRow* AddUnchanged(TQKDatSTable* t, int32_t id, const std::string& name) {
    TQKDatSRow* r = AddInserted(t, id, name);
    r->AcceptChanges();
    return r;
  }
  static TQKDatSRow* AddInserted(TQKDatSTable* t, int32_t id, const std::string& name) {
    // Values are set by column position: 0 is id and 1 is name.
    TQKDatSRow* r = t->NewRow(false);
    r->SetValue(0, TQKValue(id));
    r->SetValue(1, TQKValue(name));
    t->AddRow(r);
    return r;
  }
  // Linear search by id that returns null when no row matches; callers assert the result is not
  // null.
  static TQKDatSRow* Find(TQKDatSTable* t, int32_t id) {
    for (int i = 0; i < t->Rows().Count(); ++i)
      if (t->Rows()[i]->GetValue(0).AsInt32() == id) return t->Rows()[i];
    return nullptr;
  }

  TQKPtr<TQKPhysManager> mgr_;
  TQKPtr<IQKStanConnectionDef> def_;
  TQKPtr<IQKPhysConnection> conn_;
  TQKPtr<IQKDAptSchemaAdapter> schema_;
  // ta_ and tb_ point into schema_'s manager and are valid only while schema_ lives.
  TQKDatSTable* ta_ = nullptr;
  TQKDatSTable* tb_ = nullptr;
  std::string a_, b_, log_, fn_;
};

// Changes are made in the order B, A, B, so a journal sorted by table would send A first; the
// expected log checks that the first change order wins.
TEST_P(SchemaAdapterLive, AppliesTwoTablesInFirstChangeOrder) {
  MakeSchema();
  // B first, then A, then B again: an insert, an update and a delete.
  AddInserted(tb_, 3, "b3");
  TQKDatSRow* a1 = Find(ta_, 1);
  ASSERT_NE(a1, nullptr);
  a1->BeginEdit();
  a1->SetValue(1, TQKValue(std::string("a1 changed")));
  a1->EndEdit();
  TQKDatSRow* b2 = Find(tb_, 2);
  ASSERT_NE(b2, nullptr);
  b2->Delete();
  // One journal entry for each changed row: insert B3, update A1 and delete B2.
  EXPECT_EQ(schema_->DatSManager()->Journal().Count(), 3);
  EXPECT_TRUE(Log().empty()) << "nothing reaches the server before the apply";

  const TQKDAptApplyResult r = schema_->ApplyAndAccept(-1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.applied, 3);
  // The trigger letters and ops confirm the statement kind, the table and the key for each of the
  // three changes.
  EXPECT_EQ(Log(), (std::vector<std::string>{"B+3", "A~1", "B-2"}));
  EXPECT_EQ(schema_->DatSManager()->Journal().Count(), 0);
  EXPECT_FALSE(schema_->DatSManager()->Journal().HasChanges());
  EXPECT_FALSE(conn_->InTransaction());
  // A second apply sends nothing.
  EXPECT_EQ(schema_->ApplyUpdates(-1), 0);
  EXPECT_EQ(Log().size(), 3u);
}

// Two failing rows (keys the server already has) around one good one, in
// the order A(bad), B(good), B(bad): maxErrors 0 stops at the first
// failure, -1 runs every change and reports both failures.
TEST_P(SchemaAdapterLive, MaxErrorsZeroStopsAndMinusOneVisitsAll) {
  MakeSchema();
  // Keys 1 in A and 2 in B already exist on the server from the seed, so these two inserts fail on
  // the primary key, while B4 is new.
  TQKDatSRow* badA = AddInserted(ta_, 1, "dup");
  AddInserted(tb_, 4, "b4");
  TQKDatSRow* badB = AddInserted(tb_, 2, "dup");
  // With a limit of 0, the first change (badA) fails and the apply stops; the return value is 1,
  // the single failure.
  EXPECT_EQ(schema_->ApplyUpdates(0), 1);
  EXPECT_TRUE(Log().empty()) << "nothing after the first failure ran";
  EXPECT_FALSE(conn_->InTransaction());

  // With -1 the same three journal entries run again: both duplicates fail and B4 is applied and
  // accepted.
  const TQKDAptApplyResult r = schema_->ApplyAndAccept(-1);
  EXPECT_EQ(r.errors, 2);
  EXPECT_EQ(r.applied, 1);
  EXPECT_EQ(Log(), (std::vector<std::string>{"B+4"}));
  // The two failed rows keep their error, which gives the reconcile step something to read.
  EXPECT_EQ(schema_->DatSManager()->Journal().Count(), 2) << "the failed changes stay";
  EXPECT_TRUE(badA->HasErrors());
  EXPECT_TRUE(badB->HasErrors());
  EXPECT_FALSE(conn_->InTransaction());
}

// The test names end with the case name, for example
// TestBed/SchemaAdapterLive.AppliesTwoTablesInFirstChangeOrder/SQLite.
INSTANTIATE_TEST_SUITE_P(TestBed, SchemaAdapterLive,
                         ::testing::Values(DBCase{TQKTestDB::SQLite, "SQLite", "sl"},
                                           DBCase{TQKTestDB::PostgreSQL, "PostgreSQL", "pg"},
                                           DBCase{TQKTestDB::MariaDB, "MariaDB", "my"}),
                         [](const ::testing::TestParamInfo<DBCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qk
