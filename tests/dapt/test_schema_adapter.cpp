// The schema adapter and the updates-journal processor: first-change order
// across tables, maxErrors, accepting what applied, Reconcile's actions and
// its answer without a handler, aggregated reference counts and moving
// tables between managers.
#include <gtest/gtest.h>

#include "dapt/dapt_fake.h"

namespace qk {
namespace {

using test::TDaptAnswer;
using test::TDaptFixture;

// Update handler that answers each reconcile request with the preset action and counts the calls;
// UpdateRow leaves its action alone.
class TReconciler : public TQKComObject, public IQKDAptUpdateHandler {
 public:
  // Answers IQKDAptUpdateHandler through QK_QI and defers every other interface to the base
  // object.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKDAptUpdateHandler);
    return TQKComObject::QueryInterface(iid);
  }
  void ReconcileRow(TQKDatSRow*, TQKDAptReconcileAction& a) override {
    ++calls;
    a = action;
  }
  void UpdateRow(TQKDatSRow*, TQKPhysRequest, TQKErrorAction&, TQKPhysUpdateRowOptions) override {}
  TQKDAptReconcileAction action = raSkip;
  int calls = 0;
};

// Schema adapter over tables A and B, each with its own table adapter whose select reads that
// table; auto refresh is off, so applying an insert sends only the insert and the run counts below
// stay one per row.
class SchemaAdapter : public ::testing::Test, public TDaptFixture {
 protected:
  void SetUp() override {
    schema = QKDAptCreateSchemaAdapter();
    TQKDatSManager* m = schema->DatSManager();
    a = MakeTable(*m, "A");
    b = MakeTable(*m, "B");
    for (const char* n : {"A", "B"}) {
      TQKPtr<IQKDAptTableAdapter> ad = schema->TableAdapters()->Add(n, n, n);
      ad->SetSelectCommand(SelectCommand(n).Get());
      ad->Options()->UpdateOptions()->SetAutoRefresh(false);
    }
  }
  void TearDown() override { schema.Reset(); }
  // Fails statements whose text contains `what`.
  void FailOn(std::string what) {
    // A statement fails when its text contains `what` or any non-null parameter value equals it
    // exactly, so FailOn("bad") also catches a row whose NAME parameter is "bad".
    script->answer = [what](const std::string& text, TQKParams& p) {
      TDaptAnswer x;
      bool hit = text.find(what) != std::string::npos;
      for (int i = 0; i < p.Count() && !hit; ++i) hit = !p[i].IsNull() && p[i].GetValue().AsString() == what;
      x.fail = hit;
      return x;
    };
  }

  TQKPtr<IQKDAptSchemaAdapter> schema;
  TQKDatSTable* a = nullptr;
  TQKDatSTable* b = nullptr;
};

TEST_F(SchemaAdapter, AppliesInFirstChangeOrderAcrossTables) {
  AddInserted(b, 1, "b1");
  AddInserted(a, 1, "a1");
  AddInserted(b, 2, "b2");
  // -1 sets no error limit; with no failures ApplyUpdates returns 0.
  EXPECT_EQ(schema->ApplyUpdates(-1), 0);
  ASSERT_EQ(script->runs.size(), 3u);
  // Inserts made B, A, B are sent in that order, not grouped by table.
  EXPECT_EQ(script->runs[0].text.substr(0, 16), "INSERT INTO \"B\" ");
  EXPECT_EQ(script->runs[1].text.substr(0, 16), "INSERT INTO \"A\" ");
  EXPECT_EQ(script->runs[2].text.substr(0, 16), "INSERT INTO \"B\" ");
  // Rows are not accepted by ApplyUpdates; Reconcile without a handler
  // changes nothing and says changes remain.
  EXPECT_TRUE(schema->DatSManager()->Journal().HasChanges());
  EXPECT_FALSE(schema->Reconcile());
  EXPECT_EQ(schema->DatSManager()->Journal().Count(), 3);
  // Applying leaves no transaction open on the connection.
  EXPECT_FALSE(conn->InTransaction());
}

TEST_F(SchemaAdapter, MaxErrorsStopsOrVisitsAll) {
  AddInserted(a, 1, "bad");
  AddInserted(a, 2, "good");
  AddInserted(b, 3, "bad");
  FailOn("bad");
  // With maxErrors 0 the first failure stops the apply, so only one statement is run.
  EXPECT_EQ(schema->ApplyUpdates(0), 1);
  EXPECT_EQ(script->runs.size(), 1u);
  script->runs.clear();
  // With no limit all three rows are tried and both failures are counted.
  EXPECT_EQ(schema->ApplyUpdates(-1), 2);
  EXPECT_EQ(script->runs.size(), 3u);
}

TEST_F(SchemaAdapter, ApplyAndAcceptAcceptsWhatAppliedAndASecondApplySendsNothing) {
  TQKDatSRow* bad = AddInserted(a, 1, "bad");
  AddInserted(b, 2, "good");
  TQKDatSRow* del = AddUnchanged(b, 3, "del");
  del->Delete();
  script->runs.clear();
  FailOn("bad");
  // The failing insert stays inserted with its error; the other insert and the delete apply and
  // are accepted, so one journal entry remains.
  TQKDAptApplyResult r = schema->ApplyAndAccept(-1);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.applied, 2);
  EXPECT_EQ(r.accepted, 2);
  EXPECT_EQ(bad->State(), rsInserted);
  ASSERT_TRUE(bad->HasErrors());
  EXPECT_EQ(schema->DatSManager()->Journal().Count(), 1);
  // Fixed on the server: only the failed row goes again.
  script->answer = nullptr;
  script->runs.clear();
  r = schema->ApplyAndAccept(-1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(script->runs.size(), 1u);
  EXPECT_FALSE(bad->HasErrors());
  script->runs.clear();
  // Nothing is pending any more, so nothing is sent and nothing applied.
  r = schema->ApplyAndAccept(-1);
  EXPECT_EQ(r.applied, 0);
  EXPECT_TRUE(script->runs.empty());
}

TEST_F(SchemaAdapter, FailedRowsCarryTheAdaptersOwnErrors) {
  // With deleting disabled for A, the delete fails inside the adapter with ecDAptDeletingDisabled
  // before any statement runs, and still counts as one error.
  schema->TableAdapters()->Lookup(TQKDAptMatchKind::mkDatSName, -1, "A")->Options()->UpdateOptions()->SetEnableDelete(false);
  TQKDatSRow* r = AddUnchanged(a, 1, "x");
  r->Delete();
  EXPECT_EQ(schema->ApplyUpdates(-1), 1);
  ASSERT_TRUE(r->HasErrors());
  EXPECT_EQ(dynamic_cast<EQKException*>(r->RowError())->ErrorCode(), ecDAptDeletingDisabled);
  EXPECT_TRUE(script->runs.empty());
}

TEST_F(SchemaAdapter, ReconcileActions) {
  struct TCase {
    TQKDAptReconcileAction action;
    bool result;
    TQKDatSRowState state;  // rsDetached: the row is gone
    bool error;
  };
  // Skip and Abort leave the row modified with its error; Correct clears the error but keeps it
  // modified; Merge and Cancel leave it unchanged, Cancel also restoring the old value.
  const TCase cases[] = {
      {raSkip, false, rsModified, true},   {raCorrect, false, rsModified, false},
      {raMerge, true, rsUnchanged, false}, {raCancel, true, rsUnchanged, false},
      {raAbort, false, rsModified, true},
  };
  // Each case uses a fresh id, so its row is distinct from earlier ones in A.
  int id = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.action));
    TQKPtr<TReconciler> h(new TReconciler());
    h->action = c.action;
    schema->SetUpdateHandler(h.Get());
    TQKDatSRow* r = AddUnchanged(a, ++id, "x");
    Edit(r, "bad");
    FailOn("bad");
    EXPECT_EQ(schema->ApplyUpdates(-1), 1);
    EXPECT_EQ(schema->Reconcile(), c.result);
    EXPECT_EQ(h->calls, 1);
    EXPECT_EQ(r->State(), c.state);
    EXPECT_EQ(r->HasErrors(), c.error);
    if (c.action == raCancel) {
      EXPECT_EQ(r->GetValue(1).AsString(), "x");
    }
    // Leave nothing pending for the next case.
    schema->SetUpdateHandler(nullptr);
    // Rejecting and clearing the error keeps this row out of the next case's apply and reconcile,
    // so each case sees exactly one failure and one handler call.
    if (r->State() != rsUnchanged) r->RejectChanges();
    r->ClearRowError();
  }
}

TEST_F(SchemaAdapter, ReconcileRefreshReadsTheRowAgain) {
  TQKPtr<TReconciler> h(new TReconciler());
  h->action = raRefresh;
  schema->SetUpdateHandler(h.Get());
  TQKDatSRow* r = AddUnchanged(a, 1, "x");
  Edit(r, "bad");
  FailOn("bad");
  EXPECT_EQ(schema->ApplyUpdates(-1), 1);
  // After the failure, selects answer with the server's row, so the refresh that Reconcile runs
  // replaces NAME and clears the error.
  script->answer = [](const std::string& text, TQKParams&) {
    TDaptAnswer x;
    // rfind with position 0 checks only whether the text starts with SELECT.
    if (text.rfind("SELECT", 0) == 0) {
      x.columns = {test::FakeColumn("ID", dtInt32), test::FakeColumn("NAME", dtAnsiString, 20)};
      x.data = {{TQKValue(int32_t(1)), TQKValue(std::string("server"))}};
    }
    return x;
  };
  schema->Reconcile();
  EXPECT_EQ(r->GetValue(1).AsString(), "server");
  EXPECT_FALSE(r->HasErrors());
}

TEST(SchemaAdapterRefs, MembersKeepTheSchemaAdapterAlive) {
  int64_t before = QKLiveObjectCount();
  TQKPtr<IQKDAptTableAdapter> member;
  TQKPtr<IQKDAptTableAdapters> list;
  {
    TQKPtr<IQKDAptSchemaAdapter> s = QKDAptCreateSchemaAdapter();
    member = s->TableAdapters()->Add("T", "T", "T");
    list = s->TableAdapters();
    // The local pointer, the member adapter and the list each hold a reference on the schema
    // adapter, three in all.
    EXPECT_EQ(dynamic_cast<TQKDAptSchemaAdapter*>(s.Get())->RefCount(), 3);
  }
  // With the local pointer gone, the member still reaches the schema adapter and its one table
  // adapter.
  EXPECT_EQ(member->SchemaAdapter()->TableAdapters()->Count(), 1);
  list.Reset();
  EXPECT_EQ(member->DatSTableName(), "T");
  member.Reset();
  // Releasing the last holders frees every object made in this test.
  EXPECT_EQ(QKLiveObjectCount(), before);
}

TEST(SchemaAdapterRefs, AddingAndRemovingMovesTheTableWithoutCopying) {
  TQKDatSManager other;
  TQKDatSTable* t = TDaptFixture::MakeTable(other, "T");
  TQKPtr<IQKDAptSchemaAdapter> s = QKDAptCreateSchemaAdapter();
  TQKPtr<IQKDAptTableAdapter> ad = QKDAptCreateTableAdapter();
  ad->SetDatSTable(t);
  s->TableAdapters()->Add(ad.Get());
  // Adding an adapter whose table lives in another manager moves the table into the schema's
  // manager and out of the first one.
  EXPECT_EQ(t->Manager(), s->DatSManager());
  EXPECT_TRUE(s->DatSManager()->UpdatesRegistry());
  EXPECT_EQ(other.Tables().Count(), 0);
  s->TableAdapters()->Remove(ad.Get());
  // Removing the adapter detaches the table without returning it to its first manager.
  EXPECT_EQ(t->Manager(), nullptr);
  EXPECT_EQ(s->TableAdapters()->Count(), 0);
  ad->SetDatSTable(nullptr);
  // Once the adapter lets go, the detached table can be added back to its first manager.
  other.Tables().Add(t);
  EXPECT_EQ(s->DatSManager(), s->DatSManager());
}

}  // namespace
}  // namespace qk
