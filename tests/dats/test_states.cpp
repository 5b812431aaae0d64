// Row states, version lookups, edits, delete, accept/reject, the journal and
// the order of state changes and notifications.
#include <functional>

#include "dats_test_support.h"

namespace qk::test {
namespace {

// Which buffer every version names, as the id it holds (-1: none).
struct Versions {
  int32_t def, cur, orig, prev, prop;
};
Versions VersionsOf(const TQKDatSRow* r) {
  auto id = [&](TQKDatSRowVersion v) { return r->HasVersion(v) ? IdOf(r, v) : -1; };
  return {id(rvDefault), id(rvCurrent), id(rvOriginal), id(rvPrevious), id(rvProposed)};
}
void ExpectVersions(const TQKDatSRow* r, Versions e) {
  Versions a = VersionsOf(r);
  EXPECT_EQ(a.def, e.def) << "rvDefault";
  EXPECT_EQ(a.cur, e.cur) << "rvCurrent";
  EXPECT_EQ(a.orig, e.orig) << "rvOriginal";
  EXPECT_EQ(a.prev, e.prev) << "rvPrevious";
  EXPECT_EQ(a.prop, e.prop) << "rvProposed";
}
void SetId(TQKDatSRow* r, int32_t id) { r->SetData(0, &id); }

TEST(DatSRowStates, FetchedRowThroughEditAcceptAndReject) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* r = FetchRow(t, 1, "a", 1.0);
  EXPECT_EQ(r->State(), rsUnchanged);
  ExpectVersions(r, {1, 1, 1, 1, -1});
  EXPECT_FALSE(t->Journal().HasChanges());
  EXPECT_EQ(ErrorCode([&] { SetId(r, 5); }), ecDatSRowNotEditable);

  // An edit of an unchanged row: original and previous are the row's own
  // buffer (there is no separate current one).
  r->BeginEdit();
  EXPECT_EQ(r->State(), rsEditing);
  SetId(r, 2);
  ExpectVersions(r, {2, 2, 1, 1, 2});
  r->EndEdit();
  EXPECT_EQ(r->State(), rsModified);
  ExpectVersions(r, {2, 2, 1, 1, -1});
  EXPECT_EQ(t->Journal().Count(), 1);
  int64_t seq = r->JournalSequence();

  // A second edit: same journal place; during the change notification
  // rvPrevious shows the first edit's values.
  TRecordingView* v = AddRecorder(t);
  int32_t seenPrevious = 0;
  v->onEvent = [&](TQKDatSNotifyKind k, TQKDatSObject* item) {
    if (k == nkRowChanged && item == r && r->State() == rsModified) seenPrevious = IdOf(r, rvPrevious);
  };
  r->BeginEdit();
  ExpectVersions(r, {2, 2, 1, 2, 2});
  SetId(r, 3);
  r->EndEdit();
  EXPECT_EQ(seenPrevious, 2);
  ExpectVersions(r, {3, 3, 1, 1, -1});
  EXPECT_EQ(r->JournalSequence(), seq);
  EXPECT_EQ(t->Journal().Count(), 1);

  r->RejectChanges();
  EXPECT_EQ(r->State(), rsUnchanged);
  ExpectVersions(r, {1, 1, 1, 1, -1});
  EXPECT_EQ(t->Journal().Count(), 0);

  r->BeginEdit();
  SetId(r, 4);
  r->CancelEdit();
  EXPECT_EQ(r->State(), rsUnchanged);
  EXPECT_EQ(IdOf(r), 1);
  r->BeginEdit();
  SetId(r, 4);
  r->AcceptChanges();
  EXPECT_EQ(r->State(), rsUnchanged);
  ExpectVersions(r, {4, 4, 4, 4, -1});
  EXPECT_EQ(t->Journal().Count(), 0);
}

// A row's first version lives in its own block; further versions come from
// the version pool and go back when the row holds one version again. A long
// text (out of line) rides along through every move.
TEST(DatSRowStates, RowBlockKeepsOneVersionAndEditsBorrowFromThePool) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  t->Columns().Add("Note", dtAnsiString, 9000);  // longer than inline: a BLOB block
  TQKDatSPool& pool = t->Columns().VersionPool();
  const std::string note(100, 'n');
  auto noteOf = [&](TQKDatSRow* r, TQKDatSRowVersion v = rvDefault) {
    TQKValue x = r->GetValue(3, v);
    return x.IsNull() ? std::string("<null>") : x.AsString();
  };
  t->BeginLoad(ldFetch);
  TQKDatSRow* r = t->NewRow(false);
  int32_t id = 1;
  r->SetData(0, &id);
  r->SetData(1, nullptr);  // NULL through the fetch's direct store
  r->SetData(3, note.data(), note.size());
  std::string tooLong(21, 'x');
  EXPECT_EQ(ErrorCode([&] { r->SetData(1, tooLong.data(), tooLong.size()); }), ecDatSVarLengthOverflow);
  int64_t wrongSize = 0;
  EXPECT_EQ(ErrorCode([&] { r->SetData(0, &wrongSize, sizeof wrongSize); }), ecDatSFixedLengthMismatch);
  EXPECT_TRUE(r->Fetched(0));
  EXPECT_TRUE(r->Fetched(1));
  EXPECT_FALSE(r->Fetched(2));
  t->AddRow(r);
  t->EndLoad();
  EXPECT_EQ(NameOf(r), "<null>");
  EXPECT_EQ(pool.LiveCount(), 0u);

  struct Step {
    const char* what;
    std::function<void()> run;
    size_t poolLive;
    int32_t id, originalId;
  };
  const Step steps[] = {
      {"begin edit", [&] { r->BeginEdit(); id = 2; r->SetData(0, &id); }, 1, 2, 1},
      {"end edit", [&] { r->EndEdit(); }, 1, 2, 1},
      {"accept", [&] { r->AcceptChanges(); }, 0, 2, 2},
      {"edit again", [&] { r->BeginEdit(); id = 3; r->SetData(0, &id); r->EndEdit(); }, 1, 3, 2},
      {"reject", [&] { r->RejectChanges(); }, 0, 2, 2},
      {"edit, cancel", [&] { r->BeginEdit(); id = 9; r->SetData(0, &id); r->CancelEdit(); }, 0, 2, 2},
  };
  for (const Step& s : steps) {
    s.run();
    EXPECT_EQ(pool.LiveCount(), s.poolLive) << s.what;
    EXPECT_EQ(IdOf(r), s.id) << s.what;
    EXPECT_EQ(IdOf(r, rvOriginal), s.originalId) << s.what;
    EXPECT_EQ(noteOf(r), note) << s.what;
    EXPECT_EQ(noteOf(r, rvOriginal), note) << s.what;
    EXPECT_EQ(r->CheckInvariants(), "") << s.what;
  }

  // An inserted row keeps its values in its block too, and accepting it
  // borrows nothing.
  TQKDatSRow* ins = t->NewRow();
  id = 7;
  ins->SetData(0, &id);
  ins->SetData(3, note.data(), note.size());
  t->AddRow(ins);
  EXPECT_EQ(pool.LiveCount(), 0u);
  ins->AcceptChanges();
  EXPECT_EQ(pool.LiveCount(), 0u);
  EXPECT_EQ(noteOf(ins), note);
  r->Free();
  ins->Free();
  EXPECT_EQ(t->LiveRowCount(), 0);
  EXPECT_EQ(t->BlobCache().LiveBlocks(), 0);
}

TEST(DatSRowStates, InsertedRowVersionsAndDelete) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* r = t->NewRow();
  EXPECT_EQ(r->State(), rsDetached);
  SetId(r, 7);
  ExpectVersions(r, {7, 7, -1, 7, 7});
  EXPECT_EQ(ErrorCode([&] { r->Delete(); }), ecDatSCannotDeleteRow);
  t->AddRow(r);
  EXPECT_EQ(r->State(), rsInserted);
  ExpectVersions(r, {7, 7, -1, 7, -1});
  EXPECT_EQ(t->Journal().Count(), 1);
  r->BeginEdit();
  SetId(r, 8);
  ExpectVersions(r, {8, 8, -1, 7, 8});
  r->EndEdit();
  EXPECT_EQ(r->State(), rsInserted);
  ExpectVersions(r, {8, 8, -1, 8, -1});
  r->Delete();
  EXPECT_EQ(t->Rows().Count(), 0);
  EXPECT_EQ(t->Journal().Count(), 0);
  EXPECT_EQ(t->LiveRowCount(), 0);
}

TEST(DatSRowStates, DeletingAnInsertedRowInEditRemovesItEntirely) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* r = InsertRow(t, 1, "new", 0);
  r->BeginEdit();
  SetId(r, 2);
  r->Delete();
  // Nothing is left that a server DELETE could be built from.
  EXPECT_EQ(t->Rows().Count(), 0);
  EXPECT_EQ(t->Journal().Count(), 0);
  EXPECT_EQ(t->LiveRowCount(), 0);
  // Kept: detached with its last values.
  TQKDatSRow* k = InsertRow(t, 3, "kept", 0);
  k->BeginEdit();
  k->Delete(true);
  EXPECT_EQ(k->State(), rsDetached);
  EXPECT_EQ(IdOf(k), 3);
  EXPECT_EQ(t->Journal().Count(), 0);
  k->Free();
}

TEST(DatSRowStates, DeletedRowsVersionsAcceptAndReject) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* u = FetchRow(t, 1, "u", 0);
  u->Delete();
  EXPECT_EQ(u->State(), rsDeleted);
  // Deleted from Unchanged: previous values are the original ones.
  ExpectVersions(u, {1, -1, 1, 1, -1});
  EXPECT_EQ(ErrorCode([&] { u->BeginEdit(); }), ecDatSCannotBeginEdit);

  TQKDatSRow* md = FetchRow(t, 2, "m", 0);
  md->BeginEdit();
  SetId(md, 20);
  md->EndEdit();
  md->Delete();
  ExpectVersions(md, {2, -1, 2, 20, -1});
  md->RejectChanges();
  EXPECT_EQ(md->State(), rsUnchanged);
  EXPECT_EQ(IdOf(md), 2);

  u->AcceptChanges();
  EXPECT_EQ(t->Rows().Count(), 1);
  EXPECT_EQ(t->Rows()[0], md);
  EXPECT_EQ(t->Journal().Count(), 0);
  EXPECT_EQ(t->LiveRowCount(), 1);
}

TEST(DatSRowStates, NotNullCheckKeepsTheEditOpen) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* r = FetchRow(t, 1, "a", 0);
  r->BeginEdit();
  r->SetData(0, nullptr);
  EXPECT_EQ(ErrorCode([&] { r->EndEdit(); }), ecDatSValueRequired);
  EXPECT_EQ(r->State(), rsEditing);
  EXPECT_TRUE(r->IsNull(0));
  EXPECT_EQ(t->Journal().Count(), 0);
  SetId(r, 9);
  r->EndEdit();
  EXPECT_EQ(r->State(), rsModified);
  // Inserting with a NULL key fails and leaves the row detached.
  TQKDatSRow* n = t->NewRow();
  EXPECT_EQ(ErrorCode([&] { t->Rows().Insert(n); }), ecDatSValueRequired);
  EXPECT_EQ(n->State(), rsDetached);
  n->Free();
  // Read-only columns: writable only while initialising or calculating.
  t->Columns()[2]->SetOptions(t->Columns()[2]->Options().Include(coReadOnly));
  r->BeginEdit();
  double x = 1;
  EXPECT_EQ(ErrorCode([&] { r->SetData(2, &x); }), ecDatSColumnReadOnly);
  r->CancelEdit();
}

TEST(DatSRowStates, LocksErrorsAndIllegalStates) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* r = FetchRow(t, 1, "a", 0);
  EXPECT_EQ(ErrorCode([&] { r->Unlock(); }), ecDatSRowNotLocked);
  r->Lock();
  EXPECT_EQ(ErrorCode([&] { r->Lock(); }), ecDatSRowAlreadyLocked);
  EXPECT_TRUE(r->Locked());
  r->BeginEdit();
  SetId(r, 2);
  r->AcceptChanges();
  EXPECT_FALSE(r->Locked());
  // The lock carries the transaction serial it was taken in, until it goes.
  r->Lock(7);
  EXPECT_EQ(r->LockSerial(), 7);
  EXPECT_EQ(ErrorCode([&] { r->Lock(8); }), ecDatSRowAlreadyLocked);
  EXPECT_EQ(r->LockSerial(), 7);
  r->Unlock();
  EXPECT_EQ(r->LockSerial(), 0);
  r->Lock(9);
  r->BeginEdit();
  SetId(r, 3);
  r->RejectChanges();
  EXPECT_FALSE(r->Locked());
  EXPECT_EQ(r->LockSerial(), 0);
  r->Lock();
  EXPECT_EQ(r->LockSerial(), 0);
  r->Unlock();
  TRecordingView* v = AddRecorder(t);
  r->SetRowError(std::make_unique<EQKException>(1, "bad"));
  EXPECT_TRUE(r->HasErrors());
  r->ClearRowError();
  EXPECT_FALSE(r->HasErrors());
  EXPECT_EQ(v->Count(nkRowErrorChanged), 2);
  r->SetStateRaw(rsCalculating, rsUnchanged);
  EXPECT_EQ(ErrorCode([&] { r->AcceptChanges(); }), ecDatSBadRowState);
  EXPECT_EQ(ErrorCode([&] { r->RejectChanges(); }), ecDatSBadRowState);
  r->SetStateRaw(rsUnchanged, rsDetached);
}

TEST(DatSJournal, OrderOfFirstChangeAcrossTwoTables) {
  TQKDatSManager m;
  m.SetUpdatesRegistry(true);
  TQKDatSTable* a = MakeSimpleTable(m, "A");
  TQKDatSTable* b = MakeSimpleTable(m, "B");
  TQKDatSRow* a1 = FetchRow(a, 1, "a1", 0);
  TQKDatSRow* a2 = FetchRow(a, 2, "a2", 0);
  TQKDatSRow* b1 = FetchRow(b, 3, "b1", 0);
  a2->Delete();
  TQKDatSRow* b2 = InsertRow(b, 4, "b2", 0);
  a1->BeginEdit();
  SetId(a1, 10);
  a1->EndEdit();
  b1->BeginEdit();
  SetId(b1, 30);
  b1->EndEdit();
  a1->BeginEdit();  // a second change keeps the first place
  SetId(a1, 11);
  a1->EndEdit();
  std::vector<TQKDatSRow*> all, onlyB;
  TQKDatSUpdatesJournal& j = m.Journal();
  for (TQKDatSRow* r = j.FirstChange(); r; r = j.NextChange(r)) all.push_back(r);
  for (TQKDatSRow* r = j.FirstChange({b, nullptr}); r; r = j.NextChange(r, {b, nullptr})) onlyB.push_back(r);
  EXPECT_EQ(all, (std::vector<TQKDatSRow*>{a2, b2, a1, b1}));
  EXPECT_EQ(onlyB, (std::vector<TQKDatSRow*>{b2, b1}));
  EXPECT_TRUE(a2->JournalSequence() < b2->JournalSequence());
  EXPECT_TRUE(a->HasChanges());
  EXPECT_EQ(ErrorCode([&] { m.SetUpdatesRegistry(false); }), ecDatSCannotChangeUpdatesRegistry);
  j.AcceptChanges({a, nullptr});
  EXPECT_FALSE(a->HasChanges());
  EXPECT_EQ(a->Rows().Count(), 1);
  EXPECT_EQ(j.Count(), 2);
  j.AcceptChanges();
  EXPECT_EQ(j.Count(), 0);
  m.SetUpdatesRegistry(false);
  InsertRow(a, 5, "own", 0);
  EXPECT_EQ(m.Journal().Count(), 0);
  EXPECT_TRUE(a->Journal().HasChanges(a));
}

TEST(DatSJournal, ObserverFailureNeverLosesAChange) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* r = FetchRow(t, 1, "a", 0);
  TRecordingView* v = AddRecorder(t);
  v->throwOn = true;
  // The observer hears of the edit only after it was opened.
  EXPECT_THROW(r->BeginEdit(), EQKError);
  EXPECT_EQ(r->State(), rsEditing);
  v->throwOn = false;
  r->CancelEdit();
  r->BeginEdit();
  SetId(r, 2);
  v->throwOn = true;
  EXPECT_THROW(r->EndEdit(), EQKError);
  EXPECT_EQ(r->State(), rsModified);
  EXPECT_EQ(IdOf(r), 2);
  EXPECT_EQ(IdOf(r, rvOriginal), 1);
  EXPECT_EQ(t->Journal().Count(), 1);
  EXPECT_THROW(r->Delete(), EQKError);
  EXPECT_EQ(r->State(), rsDeleted);
  EXPECT_GE(r->JournalSequence(), 0);
  // An add is all or nothing: when nkAdded fails the row is taken back,
  // detached with its values and out of the journal.
  v->throwKind = nkAdded;
  TQKDatSRow* n = t->NewRow();
  SetId(n, 5);
  EXPECT_THROW(t->Rows().Insert(n), EQKError);
  EXPECT_EQ(n->State(), rsDetached);
  EXPECT_EQ(t->Rows().IndexOfRow(n), -1);
  EXPECT_EQ(t->Rows().Count(), 1);
  EXPECT_EQ(t->Journal().Count(), 1);
  EXPECT_EQ(IdOf(n), 5);
  v->throwOn = false;
  t->Rows().Insert(n);
  EXPECT_EQ(n->State(), rsInserted);
  EXPECT_EQ(t->Journal().Count(), 2);
}

TEST(DatSJournal, DestroyingARowUnlinksItEverywhere) {
  TQKDatSManager m;
  m.SetUpdatesRegistry(true);
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TRecordingView* v = AddRecorder(t);
  TQKDatSRow* r1 = InsertRow(t, 1, "a", 0);
  TQKDatSRow* r2 = FetchRow(t, 2, "b", 0);
  r2->BeginEdit();
  SetId(r2, 3);
  r2->EndEdit();
  TQKDatSRow* r3 = InsertRow(t, 4, "c", 0);
  r2->Free();  // Modified and journaled
  EXPECT_EQ(t->Rows().Count(), 2);
  EXPECT_EQ(m.Journal().Count(), 2);
  EXPECT_EQ(m.Journal().FirstChange(), r1);
  EXPECT_EQ(m.Journal().NextChange(r1), r3);
  EXPECT_EQ(v->Count(nkRemoving), 1);
  EXPECT_EQ(v->Count(nkRemoved), 1);
  // A throwing view does not keep a destroyed row alive.
  v->throwOn = true;
  v->throwKind = nkRemoved;
  r1->Free();
  EXPECT_EQ(t->Rows().Count(), 1);
  EXPECT_EQ(m.Journal().Count(), 1);
  v->throwOn = false;
  // Destroying the manager with journaled rows is clean.
}

// The journal links share the row's extension with the lock and the row
// error: dropping one of them keeps the others, with the registry off (the
// table's own journal) and on (the manager's).
TEST(DatSJournal, LinksLiveBesideLockAndErrorInTheRowExtension) {
  for (bool registry : {false, true}) {
    SCOPED_TRACE(registry ? "registry on" : "registry off");
    TQKDatSManager m;
    m.SetUpdatesRegistry(registry);
    TQKDatSTable* t = MakeSimpleTable(m, "T");
    TQKDatSRow* r[4];
    for (int i = 0; i < 4; ++i) r[i] = FetchRow(t, i + 1, "x", 0);
    TQKDatSUpdatesJournal& j = t->Journal();
    EXPECT_EQ(&j, registry ? &m.Journal() : &t->Journal());
    for (TQKDatSRow* row : r) EXPECT_EQ(row->JournalSequence(), -1);
    // Changes in the order r2, r0, r3 (r3 locked and with an error first).
    r[3]->Lock(7);
    r[3]->SetRowError(std::make_unique<EQKError>("row error"));
    r[2]->BeginEdit();
    SetId(r[2], 30);
    r[2]->EndEdit();
    r[0]->Delete();
    r[3]->BeginEdit();
    SetId(r[3], 40);
    r[3]->EndEdit();
    r[3]->Unlock();
    r[3]->ClearRowError();
    auto walk = [&] {
      std::vector<TQKDatSRow*> order;
      for (TQKDatSRow* x = j.FirstChange(); x; x = j.NextChange(x)) order.push_back(x);
      std::vector<TQKDatSRow*> back;
      for (TQKDatSRow* x = j.Newest(); x; x = x->JournalPrev()) back.insert(back.begin(), x);
      EXPECT_EQ(order, back);
      return order;
    };
    EXPECT_EQ(walk(), (std::vector<TQKDatSRow*>{r[2], r[0], r[3]}));
    EXPECT_FALSE(r[3]->Locked());
    EXPECT_EQ(r[3]->RowError(), nullptr);
    // An error set on a journaled row survives its leaving the journal.
    r[2]->SetRowError(std::make_unique<EQKError>("kept"));
    r[2]->RejectChanges();
    EXPECT_EQ(IdOf(r[2]), 3);
    EXPECT_EQ(r[2]->JournalSequence(), -1);
    ASSERT_NE(r[2]->RowError(), nullptr);
    EXPECT_EQ(r[2]->RowError()->Message(), "kept");
    EXPECT_EQ(walk(), (std::vector<TQKDatSRow*>{r[0], r[3]}));
    r[3]->AcceptChanges();
    EXPECT_EQ(IdOf(r[3]), 40);
    EXPECT_EQ(walk(), (std::vector<TQKDatSRow*>{r[0]}));
    j.AcceptChanges();
    EXPECT_EQ(j.Count(), 0);
    EXPECT_EQ(t->Rows().Count(), 3);
    for (int i = 0; i < t->Rows().Count(); ++i) EXPECT_EQ(t->Rows()[i]->JournalSequence(), -1);
    // A row changed again joins at the end.
    TQKDatSRow* n = InsertRow(t, 9, "n", 0);
    EXPECT_EQ(walk(), (std::vector<TQKDatSRow*>{n}));
  }
}

TEST(DatSJournal, TableMovesItsEntriesBetweenJournals) {
  TQKDatSManager m;
  m.SetUpdatesRegistry(true);
  auto* t = new TQKDatSTable("Loose");
  t->Columns().Add("ID", dtInt32);
  TQKDatSRow* r = t->NewRow();
  int32_t one = 1;
  r->SetData(0, &one);
  t->AddRow(r);
  EXPECT_EQ(ErrorCode([&] { t->Columns().Add("X", dtInt32); }), ecDatSTableHasRows);
  EXPECT_EQ(t->Journal().Count(), 1);
  m.Tables().Insert(t);
  EXPECT_EQ(m.Journal().Count(), 1);
  m.Tables().Remove(t, true);
  EXPECT_EQ(m.Journal().Count(), 0);
  EXPECT_EQ(t->Journal().Count(), 1);
  delete t;
}

}  // namespace
}  // namespace qk::test
