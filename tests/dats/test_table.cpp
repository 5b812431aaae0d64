// Tables: auto-increment, calculated and default columns, load modes,
// clearing, nested rows, import and the manager's settings.
#include "dats_test_support.h"
#include "expr/nzQKStanExpr.h"

namespace qk::test {
namespace {

// K uses full auto-increment, so besides caAutoInc its options lose coInUpdate and gain
// coAfterInsChanged. D uses plain auto-increment with seed 100 and step 10.
TEST(DatSTable, AutoIncrementValues) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  TQKDatSColumn* k = t->Columns().Add("K", dtInt32);
  k->SetAutoIncrementFull(true);
  EXPECT_TRUE(k->Attributes().Has(caAutoInc));
  EXPECT_FALSE(k->Options().Has(coInUpdate));
  EXPECT_TRUE(k->Options().Has(coAfterInsChanged));
  TQKDatSColumn* d = t->Columns().Add("D", dtBCD);
  d->SetAutoIncrement(true);
  d->SetAutoIncrementSeed(100);
  d->SetAutoIncrementStep(10);
  // Two added rows get their values in order. K counts down from -1, giving -1 then -2. D starts
  // at the seed and adds the step, giving 100 then 110.
  TQKDatSRow* r1 = t->AddRow(t->NewRow());
  TQKDatSRow* r2 = t->AddRow(t->NewRow());
  EXPECT_EQ(r1->GetValue(0).AsInt32(), -1);
  EXPECT_EQ(r2->GetValue(0).AsInt32(), -2);
  EXPECT_EQ(r1->GetValue(1).AsInt32(), 100);
  EXPECT_EQ(r2->GetValue(1).AsInt32(), 110);
  // Not initialised rows and fetched rows get no generated values.
  TQKDatSRow* r3 = t->NewRow(false);
  // A row made with NewRow(false) is not initialised, so K stays NULL here.
  EXPECT_TRUE(r3->IsNull(0));
  r3->Free();
  // After the rename, the lookup with "key" still finds the column, so column names match without
  // regard to case.
  k->SetName("Key");
  EXPECT_EQ(r2->GetValue("key").AsInt32(), -2);
}

// Sum has an expression and no source id, so it becomes calculated and read-only. Def has a source
// id 4, so its expression only supplies a default for new initialised rows.
TEST(DatSTable, CalculatedAndDefaultColumnsWithAStandIn) {
  TStandInCompiler standIn;
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  t->Columns().Add("A", dtInt32);
  t->Columns().Add("B", dtInt32);
  TQKDatSColumn* sum = t->Columns().Add("Sum", dtInt64);
  // After the add: 2 + 3 + 1 = 6. After B is edited to 10: 2 + 10 + 1 = 13.
  sum->SetExpression("A + B + 1");
  TQKDatSColumn* def = t->Columns().Add("Def", dtAnsiString, 10);
  def->SetSourceID(4);  // a fetched column: its expression is a default
  def->SetExpression("'dflt'");
  EXPECT_TRUE(sum->Attributes().Has(caCalculated));
  EXPECT_FALSE(def->Attributes().Has(caCalculated));
  int handlerCalls = 0;
  // The handler runs once when the row is added and once at EndEdit, which makes the 2 checked
  // below.
  t->Columns().OnCalculateRow = [&](TQKDatSRow*) { ++handlerCalls; };

  TQKDatSRow* r = t->NewRow();
  // The default is already in place right after NewRow, before any value is set or the row is
  // added.
  EXPECT_EQ(r->GetValue(3).AsString(), "dflt");
  int32_t a = 2, b = 3;
  r->SetData(0, &a);
  r->SetData(1, &b);
  // A calculated column refuses direct writes with ecDatSColumnReadOnly.
  EXPECT_EQ(ErrorCode([&] { int64_t x = 0; r->SetData(2, &x); }), ecDatSColumnReadOnly);
  t->AddRow(r);
  EXPECT_EQ(r->GetValue(2).AsInt64(), 6);
  r->BeginEdit();
  b = 10;
  r->SetData(1, &b);
  r->EndEdit();
  EXPECT_EQ(r->GetValue(2).AsInt64(), 13);
  EXPECT_EQ(handlerCalls, 2);
  // Editing a row that is still rsInserted leaves it rsInserted.
  EXPECT_EQ(r->State(), rsInserted);

  // Rows fetched get their calculated values as they arrive.
  t->BeginLoad(ldFetchAll);
  // A fetched row is calculated on arrival (2 + 2 + 1 = 5). It does not get Def's default, so
  // column 3 stays NULL.
  TQKDatSRow* f = t->NewRow(false);
  f->SetData(0, &a);
  f->SetData(1, &a);
  t->AddRow(f);
  t->EndLoad();
  EXPECT_EQ(f->GetValue(2).AsInt64(), 5);
  EXPECT_TRUE(f->IsNull(3));
}

TEST(DatSTable, CalculatedColumnWithTheExpressionEngine) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  t->Columns().Add("Price", dtCurrency);
  t->Columns().Add("Qty", dtInt32);
  t->Columns().Add("Name", dtAnsiString, 20);
  TQKDatSColumn* total = t->Columns().Add("Total", dtCurrency);
  total->SetExpression("Price * Qty");
  TQKDatSColumn* up = t->Columns().Add("Up", dtAnsiString, 20);
  up->SetExpression("Upper(Name)");
  TQKDatSRow* r = t->NewRow();
  r->SetValue(0, TQKValue::Currency(25000));  // 2.5
  r->SetValue(1, TQKValue(int32_t(4)));
  r->SetValue(2, TQKValue("abc"));
  t->AddRow(r);
  // Currency holds the value times 10000. 25000 × 4 = 100000, which is 10.0.
  EXPECT_EQ(r->GetValue(3).AsCurrency(), 100000);
  EXPECT_EQ(r->GetValue(4).AsString(), "ABC");
  // A broken expression fails the layout, which stays unprepared.
  TQKDatSTable* u = m.Tables().Add("U");
  // The layout is prepared at the first NewRow. A broken expression makes that throw and leaves
  // Columns().Prepared() false.
  u->Columns().Add("X", dtInt32)->SetExpression("1 +");
  EXPECT_THROW(u->NewRow(), EQKException);
  EXPECT_FALSE(u->Columns().Prepared());
}

TEST(DatSTable, LoadModes) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TRecordingView* v = AddRecorder(t);
  // ldFetchAll disables the views for the whole load. Rows added during it end up unchanged and
  // are not journaled.
  t->BeginLoad(ldFetchAll);
  EXPECT_FALSE(t->Views().Enabled());
  TQKDatSRow* r = t->NewRow();
  // Each column's fetched flag turns on only when SetData writes it during the load, so column 1,
  // never written, stays false.
  EXPECT_FALSE(r->Fetched(0));
  int32_t id = 1;
  r->SetData(0, &id);
  EXPECT_TRUE(r->Fetched(0));
  EXPECT_FALSE(r->Fetched(1));
  t->AddRow(r);
  // A second BeginLoad while a load is open changes nothing, and the single EndLoad below closes
  // the load.
  t->BeginLoad(ldFetch);  // loads do not nest
  EXPECT_EQ(t->LoadMode(), ldFetchAll);
  t->EndLoad();
  EXPECT_EQ(t->LoadMode(), ldNone);
  EXPECT_EQ(r->State(), rsUnchanged);
  EXPECT_EQ(t->Journal().Count(), 0);
  // Views heard nothing during the load and were rebuilt once at its end.
  EXPECT_EQ(v->Count(nkAdded), 0);
  EXPECT_EQ(v->rebuilds, 1);

  // ldFetch keeps views live.
  FetchRow(t, 2, "b", 0);
  EXPECT_EQ(v->Count(nkAdded), 1);
  EXPECT_EQ(t->Rows().Count(), 2);
  // Row ids follow the order of adding, starting at 0, so the second row has id 1. Appending at
  // the end keeps Rows() in row-id order.
  EXPECT_EQ(t->Rows()[1]->RowID(), 1);
  EXPECT_TRUE(t->Rows().InRowIDOrder());
  EXPECT_EQ(t->Rows().IndexOfRow(t->Rows()[1]), 1);

  // Clear removes rows in any state and restarts the row ids.
  InsertRow(t, 3, "c", 0);
  // Row 0 is left open in an edit to show that Clear removes rows in the middle of an edit as
  // well.
  t->Rows()[0]->BeginEdit();
  t->Clear();
  EXPECT_EQ(t->Rows().Count(), 0);
  EXPECT_EQ(t->Journal().Count(), 0);
  EXPECT_EQ(t->LiveRowCount(), 0);
  TQKDatSRow* again = FetchRow(t, 4, "d", 0);
  // Clear restarted the row ids, so the first row fetched afterwards gets id 0 again.
  EXPECT_EQ(again->RowID(), 0);
  // Removing an unchanged row outside clearing is refused.
  EXPECT_EQ(ErrorCode([&] { t->Rows().Delete(0); }), ecDatSCannotDeleteRow);
  // Inserting elsewhere than at the end leaves RowID order.
  TQKDatSRow* first = t->NewRow();
  id = 5;
  first->SetData(0, &id);
  // Inserting at index 0 puts a newer row id ahead of an older one, which breaks row-id order and
  // pushes `again` to index 1.
  t->Rows().Insert(first, 0);
  EXPECT_FALSE(t->Rows().InRowIDOrder());
  EXPECT_EQ(t->Rows().IndexOfRow(again), 1);
  // A row that is already in the table cannot be inserted a second time.
  EXPECT_EQ(ErrorCode([&] { t->Rows().Insert(first); }), ecDatSCannotInsertRow);
}

// Reset drops every column and every row, including the detached row and the Memo block it held in
// the blob cache.
TEST(DatSTable, ResetAndDetachedRowsGoWithTheTable) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  t->Columns().Add("Memo", dtMemo);
  FetchRow(t, 1, "a", 0);
  TQKDatSRow* loose = t->NewRow();
  loose->SetValue(3, TQKValue("text in a block"));
  t->Reset();
  EXPECT_EQ(t->Columns().Count(), 0);
  EXPECT_EQ(t->LiveRowCount(), 0);
  EXPECT_EQ(t->BlobCache().LiveBlocks(), 0);
  t->Columns().Add("New", dtInt32);
  // This row is never freed here; it goes when the table is destroyed.
  TQKDatSRow* r = t->NewRow();
  (void)r;  // freed with the table (checked by the leak sanitizer)
}

TEST(DatSTable, ClearValuesAndImport) {
  TQKDatSManager m;
  TQKDatSTable* a = MakeSimpleTable(m, "A");
  a->Columns().Add("Memo", dtMemo);
  TQKDatSTable* b = m.Tables().Add("B");
  b->Columns().Add("Memo", dtMemo);
  // B lists Memo first and ID second, and its ID has a different type than A's. Import therefore
  // has to match columns by name and convert through values.
  b->Columns().Add("ID", dtInt64);  // another type: through values

  TQKDatSRow* src = FetchRow(a, 7, "x", 1.5);
  src->BeginEdit();
  src->SetValue(3, TQKValue("memo"));
  src->EndEdit();  // Modified: original and current differ
  // A copy within the same table keeps the state and both versions. The memo exists only in the
  // current version, and the copy is journaled too, so the journal count is 2.
  TQKDatSRow* copy = a->Import(src);
  EXPECT_EQ(copy->State(), rsModified);
  EXPECT_EQ(copy->GetValue(3).AsString(), "memo");
  EXPECT_TRUE(copy->IsNull(3, rvOriginal));
  EXPECT_EQ(a->Rows().Count(), 2);
  EXPECT_EQ(a->Journal().Count(), 2);

  // Columns match by name despite the different order: B's ID (index 1) gets 7 and Memo (index 0)
  // gets "memo".
  TQKDatSRow* other = b->Import(src);
  EXPECT_EQ(other->State(), rsModified);
  EXPECT_EQ(other->GetValue(1).AsInt64(), 7);
  EXPECT_EQ(other->GetValue(0).AsString(), "memo");

  TQKDatSRow* detached = a->NewRow();
  detached->SetValue(1, TQKValue("d"));
  // Importing a detached row yields a detached copy that the caller must Free.
  TQKDatSRow* dcopy = a->Import(detached);
  EXPECT_EQ(dcopy->State(), rsDetached);
  EXPECT_EQ(NameOf(dcopy), "d");
  dcopy->Free();
  detached->Free();

  // ClearValues empties an attached row into a new insert.
  copy->ClearValues(false);
  // ClearValues(false) turns the Modified copy into an insert. Its original version is dropped,
  // but it keeps its place in the journal.
  EXPECT_EQ(copy->State(), rsInserted);
  EXPECT_TRUE(copy->IsNull(3));
  EXPECT_FALSE(copy->HasVersion(rvOriginal));
  EXPECT_GE(copy->JournalSequence(), 0);
}

TEST(DatSTable, NestedRows) {
  TQKDatSManager m;
  TQKDatSTable* orders = m.Tables().Add("Orders");
  orders->Columns().Add("ID", dtInt32);
  orders->Columns().Add("Lines", dtRowSetRef);
  TQKDatSTable* lines = m.Tables().Add("Lines");
  lines->Columns().Add("Parent", dtParentRowRef);
  lines->Columns().Add("Qty", dtInt32);
  // The nested relation ties Orders' dtRowSetRef column to Lines' dtParentRowRef column. Naming
  // the Int32 ID column instead is refused with ecDatSInvalidRelation.
  m.Relations().AddNested("OrderLines", orders, "Lines", lines, "Parent");
  EXPECT_EQ(ErrorCode([&] { m.Relations().AddNested("Bad", orders, "ID", lines, "Parent"); }), ecDatSInvalidRelation);
  TQKDatSTable* bad = m.Tables().Add("Bad");
  bad->Columns().Add("P1", dtParentRowRef);
  bad->Columns().Add("P2", dtParentRowRef);
  // A table with two parent-row columns is rejected when its first row is made.
  EXPECT_EQ(ErrorCode([&] { bad->NewRow(); }), ecDatSSingleParentRowRef);

  // Loads reach the nested table.
  orders->BeginLoad(ldFetch);
  // BeginLoad on the parent table also opens the load on the nested table, and EndLoad closes
  // both.
  EXPECT_EQ(lines->LoadMode(), ldFetch);
  TQKDatSRow* o = orders->NewRow(false);
  int32_t id = 1;
  o->SetData(0, &id);
  orders->AddRow(o);
  for (int32_t q = 1; q <= 2; ++q) {
    TQKDatSRow* l = lines->NewRow(false);
    l->SetData(1, &q);
    l->SetParentRow(o);
    lines->AddRow(l);
  }
  o->SetFetched(1);
  orders->EndLoad();
  EXPECT_EQ(lines->LoadMode(), ldNone);
  EXPECT_EQ(o->NestedRows(1)->Count(), 2);
  TQKDatSRow* l0 = o->NestedRows(1)->Items(0);
  EXPECT_EQ(l0->ParentRow(), o);
  // A nested row that already has a parent cannot be given another one.
  EXPECT_EQ(ErrorCode([&] { l0->SetParentRow(orders->NewRow()); }), ecDatSCannotSetParentRow);

  // A new nested row needs an attached parent; adding it edits the parent.
  TQKDatSRow* orphan = lines->NewRow();
  int32_t q = 9;
  orphan->SetData(1, &q);
  // Inserting a nested row without a parent fails. Once it is given an attached parent, adding it
  // opens an edit on that parent, and EndEdit then makes the parent rsModified.
  EXPECT_EQ(ErrorCode([&] { lines->Rows().Insert(orphan); }), ecDatSCannotInsertRow);
  orphan->SetParentRow(o);
  lines->AddRow(orphan);
  EXPECT_EQ(o->State(), rsEditing);
  o->EndEdit();
  EXPECT_EQ(o->State(), rsModified);

  // Deleting the parent deletes its nested rows; destroying one unlinks it.
  l0->Free();
  // The count is still 2: two fetched lines, minus the freed l0, plus the inserted orphan.
  EXPECT_EQ(o->NestedRows(1)->Count(), 2);
  o->Delete();
  // Deleting the parent deletes its nested rows. The inserted line is removed entirely, and the
  // fetched one stays as rsDeleted.
  EXPECT_EQ(lines->Rows().Count(), 1);  // the inserted one went entirely
  EXPECT_EQ(lines->Rows()[0]->State(), rsDeleted);
  orders->Clear();
  // Clearing Orders removes the parent, and the remaining line is unlinked from it.
  EXPECT_EQ(lines->Rows()[0]->ParentRow(), nullptr);
}

TEST(DatSManager, TablesSettingsAndReferenceCounts) {
  auto* m = new TQKDatSManager();
  // Tables take the manager's locale and case setting. With case sensitivity off, "ITEMS" clashes
  // with "Items".
  m->SetLocale(1033);
  m->SetCaseSensitive(false);
  TQKDatSTable* t = m->Tables().Add("Items");
  EXPECT_EQ(t->Locale(), 1033u);
  EXPECT_FALSE(t->CaseSensitive());
  EXPECT_EQ(t->Manager(), m);
  EXPECT_EQ(ErrorCode([&] { m->Tables().Add("ITEMS"); }), ecDatSDuplicateName);
  EXPECT_EQ(m->Tables().TableByName("items"), t);
  EXPECT_EQ(ErrorCode([&] { m->Tables().TableByName("none"); }), ecDatSObjectNotFound);
  // A table shared by two users goes when the last one releases it.
  t->RefCounter().SetCount(2);
  t->RefCounter().Release();
  EXPECT_EQ(m->Tables().Count(), 1);
  t->RefCounter().Release();
  EXPECT_EQ(m->Tables().Count(), 0);
  // Assign copies the definition.
  TQKDatSTable* src = MakeSimpleTable(*m, "Src");
  // dst belongs to no manager. Assign copies the name and columns, and IsEqual compares the
  // definitions, so resizing one column makes them differ.
  TQKDatSTable dst;
  dst.Assign(*src);
  EXPECT_EQ(dst.Name(), "Src");
  EXPECT_EQ(dst.Columns().Count(), 3);
  EXPECT_TRUE(dst.IsEqual(src));
  dst.Columns()[1]->SetSize(21);
  EXPECT_FALSE(dst.IsEqual(src));
  // Within one manager the name stays unique.
  EXPECT_EQ(ErrorCode([&] { m->Tables().Add("Dst")->Assign(*src); }), ecDatSDuplicateName);
  delete m;
}

TEST(DatSTable, LookupBySourceNameAndSourceID) {
  TQKDatSManager m;
  TQKDatSTable* a = m.Tables().Add("A");
  TQKDatSTable* b = m.Tables().Add("B");
  b->SetSourceName("dbo.Orders");
  b->SetSourceID(2);
  // Source names match whole and without regard to case: "DBO.orders" finds b, while "Orders"
  // alone finds nothing.
  EXPECT_EQ(m.Tables().FindTableBySourceName("DBO.orders"), b);
  EXPECT_EQ(m.Tables().FindTableBySourceID(2), b);
  EXPECT_EQ(m.Tables().FindTableBySourceName("Orders"), nullptr);
  EXPECT_EQ(m.Tables().FindTableBySourceID(3), nullptr);
  EXPECT_EQ(m.Tables().FindTableBySourceName({}), nullptr);  // unbound tables are not found
  EXPECT_EQ(m.Tables().FindTableBySourceID(-1), nullptr);
  TQKDatSColumn* x = a->Columns().Add("X", dtInt32);
  TQKDatSColumn* y = a->Columns().Add("Y", dtInt32);
  x->SetSourceName("ORDER_ID");
  x->SetSourceID(1);
  y->SetSourceName("Total");
  y->SetSourceID(2);
  EXPECT_EQ(a->Columns().FindColumnBySourceName("order_id"), x);
  EXPECT_EQ(a->Columns().FindColumnBySourceID(2), y);
  // "X" is only the column's name, not its source name, so this source-name lookup finds nothing.
  EXPECT_EQ(a->Columns().FindColumnBySourceName("X"), nullptr);
  // A rename keeps a source name that differs from the old name.
  x->SetName("OrderID");
  EXPECT_EQ(a->Columns().FindColumnBySourceName("ORDER_ID"), x);
}

}  // namespace
}  // namespace qk::test
