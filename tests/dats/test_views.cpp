// Views: following inserts, edits, deletes and state filters; multi-column
// sorts with descending, no-case and nulls-first; search with partial keys
// and ranges; loads; unique sorts; the sort's robustness on large inputs.
#include <random>

#include "dats_test_support.h"

namespace qk::test {
namespace {

std::vector<int32_t> Ids(TQKDatSView* v) {
  std::vector<int32_t> r;
  for (int i = 0; i < v->Rows().Count(); ++i) r.push_back(IdOf(v->Rows()[i]));
  return r;
}

void SetName(TQKDatSRow* r, std::string_view n) {
  r->BeginEdit();
  if (n == "<null>")
    r->SetData(1, nullptr, 0);
  else
    r->SetData(1, n.data(), n.size());
  r->EndEdit();
}

void SetAmount(TQKDatSRow* r, double a) {
  r->BeginEdit();
  r->SetData(2, &a);
  r->EndEdit();
}

TEST(DatSView, DefaultViewFollowsInsertsDeletesAndStates) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* a = FetchRow(t, 1, "a", 1);
  FetchRow(t, 2, "b", 2);
  TQKDatSView* v = t->DefaultView();
  EXPECT_EQ(v, t->DefaultView());
  EXPECT_EQ(v->Name(), "_QK_ADF");
  EXPECT_EQ(v->CreatorTag(), 4);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{1, 2}));
  TQKDatSRow* c = InsertRow(t, 3, "c", 3);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(v->IndexOf(c), 2);
  a->Delete();  // Unchanged -> Deleted: not in the default set
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 3}));
  a->RejectChanges();
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{1, 2, 3}));
  c->Delete();  // an inserted row goes away entirely
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{1, 2}));

  // A view of deleted rows only.
  TQKDatSView* del = t->Select({}, {}, {rsDeleted});
  EXPECT_EQ(del->Name(), "_QK_SEL");
  EXPECT_EQ(del->CreatorTag(), 7);
  EXPECT_TRUE(Ids(del).empty());
  a->Delete();
  EXPECT_EQ(Ids(del), (std::vector<int32_t>{1}));
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2}));
}

TEST(DatSView, SortedViewFollowsEditsAndKeepsEditedRowInPlace) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  for (int i = 1; i <= 5; ++i) FetchRow(t, i, std::string(1, char('a' + i)), i * 10);
  TQKDatSView* v = t->Select({}, "Amount");
  ASSERT_EQ(Ids(v), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  TQKDatSRow* r2 = t->Rows()[1];
  r2->BeginEdit();
  double big = 100;
  r2->SetData(2, &big);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{1, 2, 3, 4, 5}));  // still editing
  r2->EndEdit();
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{1, 3, 4, 5, 2}));
  SetAmount(t->Rows()[4], 0);  // id 5 to the front
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{5, 1, 3, 4, 2}));
  InsertRow(t, 6, "x", 35);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{5, 1, 3, 6, 4, 2}));
  // Rejecting a change moves the row back (its previous values are gone,
  // the view still finds it).
  t->Rows()[1]->RejectChanges();
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{5, 1, 2, 3, 6, 4}));
  // Equal keys keep their arrival order.
  InsertRow(t, 7, "y", 35);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{5, 1, 2, 3, 6, 7, 4}));
  for (int i = 0; i < v->Rows().Count(); ++i) EXPECT_EQ(v->IndexOf(v->Rows()[i]), i);
}

TEST(DatSView, SortOptionsAndNullOrder) {
  struct Case {
    const char* columns;
    TQKSortOptions options;
    const char* desc;
    const char* noCase;
    std::vector<int32_t> order;
  };
  // Names: 1 "b", 2 NULL, 3 "A", 4 "a", 5 "C"; amounts 1 10, 2 20, 3 10, 4 20, 5 NULL.
  const Case cases[] = {
      {"Name", {}, "", "", {3, 5, 4, 1, 2}},                        // case-sensitive, NULL last
      {"Name", {soNullLess}, "", "", {2, 3, 5, 4, 1}},              // NULL first
      {"Name", {soDescending}, "", "", {1, 4, 5, 3, 2}},            // descending: NULL still last
      {"Name", {soDescending, soNullLess}, "", "", {1, 4, 5, 3, 2}},
      {"Name", {soNoCase}, "", "", {3, 4, 1, 5, 2}},                // A/a equal: arrival order
      {"Name", {}, "", "Name", {3, 4, 1, 5, 2}},                    // no-case by column
      {"Amount;Name", {}, "", "", {3, 1, 4, 2, 5}},
      {"Amount;Name", {}, "Amount", "", {4, 2, 3, 1, 5}},           // Amount descending, then Name
      {"#", {}, "", "", {1, 2, 3, 4, 5}},                           // by RowID
      {"#", {soDescending}, "", "", {5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.columns) + " desc=" + c.desc + " nocase=" + c.noCase +
                 " opts=" + std::to_string(c.options.ToBits()));
    TQKDatSManager m;
    TQKDatSTable* t = MakeSimpleTable(m, "T");
    FetchRow(t, 1, "b", 10);
    TQKDatSRow* r2 = FetchRow(t, 2, "x", 20);
    FetchRow(t, 3, "A", 10);
    FetchRow(t, 4, "a", 20);
    TQKDatSRow* r5 = FetchRow(t, 5, "C", 0);
    t->BeginLoad(ldFetch);  // fetched values may be written directly
    r2->SetData(1, nullptr, 0);
    r5->SetData(2, nullptr, 0);
    t->EndLoad();
    TQKDatSView* v = TQKDatSView::Create(t, "V");
    v->AddSort(c.columns, c.options, c.desc, c.noCase);
    v->SetActive(true);
    EXPECT_EQ(Ids(v), c.order);
    // The same order when the rows arrive one by one.
    TQKDatSManager m2;
    TQKDatSTable* t2 = MakeSimpleTable(m2, "T");
    TQKDatSView* v2 = TQKDatSView::Create(t2, "V");
    v2->AddSort(c.columns, c.options, c.desc, c.noCase);
    v2->SetActive(true);
    for (int i = 0; i < 5; ++i) t2->Import(t->Rows()[i]);
    EXPECT_EQ(Ids(v2), c.order);
  }
}

TEST(DatSView, NotCaseSensitiveTableSortsWithoutCaseUnlessOptionsSet) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  t->SetCaseSensitive(false);
  FetchRow(t, 1, "b", 0);
  FetchRow(t, 2, "B", 0);
  FetchRow(t, 3, "a", 0);
  TQKDatSView* v = t->Select({}, "Name");
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{3, 1, 2}));
  TQKDatSView* w = TQKDatSView::Create(t, "W");
  w->AddSort("Name", {soNullLess});
  w->SetActive(true);
  EXPECT_EQ(Ids(w), (std::vector<int32_t>{2, 3, 1}));
}

TEST(DatSView, FilterMechanismsWithTheExpressionEngine) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  for (int i = 1; i <= 6; ++i) FetchRow(t, i, i % 2 ? "odd" : "even", i * 10);
  TQKDatSView* v = t->Select("Amount > 20 and Name = 'even'", "ID");
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{4, 6}));
  SetAmount(t->Rows()[1], 25);  // id 2 now qualifies
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 4, 6}));
  SetName(t->Rows()[3], "x");  // id 4 leaves
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 6}));
  InsertRow(t, 8, "even", 80);
  InsertRow(t, 9, "even", 5);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 6, 8}));

  // Setting the same text does not rebuild; a new text does.
  TQKDatSMechFilter* f = dynamic_cast<TQKDatSMechFilter*>(v->Mechanisms()[1]);
  ASSERT_NE(f, nullptr);
  const TQKDatSRow* first = v->Rows()[0];
  v->SetFilter("Amount > 20 and Name = 'even'");
  EXPECT_EQ(v->Rows()[0], first);
  EXPECT_EQ(v->Filter(), "Amount > 20 and Name = 'even'");
  v->SetFilter("ID >= 8");
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{8, 9}));

  // A callback decides after the expression.
  TQKDatSView* cb = TQKDatSView::Create(t, "CB");
  cb->AddFilter("ID > 1", {}, [](TQKDatSMechFilter*, TQKDatSRow* r, int) { return IdOf(r) % 3 == 0; });
  cb->SetActive(true);
  EXPECT_EQ(Ids(cb), (std::vector<int32_t>{3, 6, 9}));

  // A bad expression: the engine's error, the mechanism stays inactive.
  TQKDatSView* bad = TQKDatSView::Create(t, "Bad", 0, true);
  EXPECT_THROW(bad->AddFilter("Nope > 1"), EQKException);
  EXPECT_EQ(bad->Mechanisms().Count(), 0);
}

TEST(DatSView, LoadModes) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSView* v = t->Select({}, "Name");
  t->BeginLoad(ldFetchAll);
  FetchRow(t, 1, "b", 0);
  FetchRow(t, 2, "a", 0);
  EXPECT_EQ(v->Rows().Count(), 0);  // suspended until the end
  t->EndLoad();
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 1}));
  t->BeginLoad(ldFetch);
  FetchRow(t, 3, "0", 0);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{3, 2, 1}));  // live
  t->EndLoad();
  t->Clear();
  EXPECT_EQ(v->Rows().Count(), 0);
  EXPECT_TRUE(v->Valid());
}

// A load or a clear keeps the views whose mechanisms depend on the table's
// definition only (sorts, filters, state filters) in effect and rebuilds their
// rows at the end; the others are suspended as before. Either way every view
// shows exactly the rows of the new load.
TEST(DatSView, ClearAndReloadShowsExactlyTheNewRows) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSView* def = t->DefaultView();
  TQKDatSView* sorted = t->Select({}, "Name;ID");
  TQKDatSView* filtered = TQKDatSView::Create(t, {}, "ID", "Amount >= 10");
  TQKDatSView* unique = TQKDatSView::Create(t, "U");
  unique->AddSort("ID", {soUnique});
  unique->SetActive(true);
  TQKDatSView* derived = TQKDatSView::Create(t, "D");
  derived->AddFilter("ID < 13");
  derived->SetSourceView(sorted);
  derived->SetActive(true);
  TQKDatSView* withSum = t->Select({}, "ID");
  TQKDatSAggregate* sum = withSum->Aggregates().Add("S", "Sum(Amount)");
  EXPECT_TRUE(sorted->KeepsAcrossLoad());
  EXPECT_TRUE(filtered->KeepsAcrossLoad());
  EXPECT_FALSE(unique->KeepsAcrossLoad());
  EXPECT_FALSE(derived->KeepsAcrossLoad());
  EXPECT_FALSE(withSum->KeepsAcrossLoad());
  auto load = [&](int32_t first, int n) {
    t->Clear();
    for (TQKDatSView* v : {def, sorted, filtered, unique, derived, withSum}) {
      EXPECT_EQ(v->Rows().Count(), 0) << v->Name();
      EXPECT_TRUE(v->Valid()) << v->Name();
    }
    t->BeginLoad(ldFetchAll);
    for (int i = 0; i < n; ++i) FetchRow(t, first + i, i % 2 ? "a" : "b", double(i * 10));
    EXPECT_EQ(sorted->Rows().Count(), 0);  // suspended until the end
    t->EndLoad();
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    load(11, 4);  // ids 11..14: names b a b a, amounts 0 10 20 30
    EXPECT_EQ(Ids(def), (std::vector<int32_t>{11, 12, 13, 14}));
    EXPECT_EQ(Ids(sorted), (std::vector<int32_t>{12, 14, 11, 13}));
    EXPECT_EQ(Ids(filtered), (std::vector<int32_t>{12, 13, 14}));
    EXPECT_EQ(Ids(unique), (std::vector<int32_t>{11, 12, 13, 14}));
    EXPECT_EQ(Ids(derived), (std::vector<int32_t>{12, 11}));
    EXPECT_EQ(sum->Value(0).AsDouble(), 60);
    load(21, 2);  // ids 21, 22: amounts 0 10
    EXPECT_EQ(Ids(def), (std::vector<int32_t>{21, 22}));
    EXPECT_EQ(Ids(sorted), (std::vector<int32_t>{22, 21}));
    EXPECT_EQ(Ids(filtered), (std::vector<int32_t>{22}));
    EXPECT_EQ(Ids(unique), (std::vector<int32_t>{21, 22}));
    EXPECT_EQ(Ids(derived), (std::vector<int32_t>{}));
    EXPECT_EQ(sum->Value(0).AsDouble(), 10);
  }
  // A duplicate in a load: whatever the unique sort makes of it, the load
  // ends and the views that keep show every row.
  t->Clear();
  t->BeginLoad(ldFetchAll);
  FetchRow(t, 5, "x", 50);
  FetchRow(t, 5, "y", 50);
  try {
    t->EndLoad();
  } catch (const EQKException&) {
  }
  EXPECT_EQ(t->LoadMode(), ldNone);
  EXPECT_EQ(Ids(sorted), (std::vector<int32_t>{5, 5}));
  unique->Mechanisms()[0]->SetActive(false);
  // A mechanism changed in the middle of a load: the view it rebuilt from
  // the rows so far is rebuilt again at the end.
  t->Clear();
  t->BeginLoad(ldFetchAll);
  FetchRow(t, 1, "a", 10);
  filtered->SetFilter("Amount > 5");
  FetchRow(t, 2, "b", 20);
  t->EndLoad();
  EXPECT_EQ(Ids(filtered), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(filtered->KeepsAcrossLoad());
  // A clear inside a live load: kept views empty and follow the load.
  t->BeginLoad(ldFetch);
  t->Clear();
  EXPECT_EQ(filtered->Rows().Count(), 0);
  FetchRow(t, 7, "c", 70);
  t->EndLoad();
  EXPECT_EQ(Ids(filtered), (std::vector<int32_t>{7}));
  EXPECT_EQ(Ids(sorted), (std::vector<int32_t>{7}));
  EXPECT_EQ(t->CheckInvariants(), "");
}

// A view that counts its rebuilds and says whether it keeps across loads.
class TCountingView : public TRecordingView {
 public:
  bool keeps = true;
  int cleared = 0;
  bool KeepsAcrossLoad() const override { return keeps; }
  void TableCleared() override { ++cleared; }
};

// A clear of a table whose usable views all keep across loads leaves them
// empty and valid without a rebuild; one usable view that does not keep
// sends the clear through the suspending path, which rebuilds every view.
// Either way the next load shows exactly its rows, and a view that was not
// usable during the clear is built from the new rows once it is.
TEST(DatSView, ClearWithoutRebuildWhenEveryUsableViewKeeps) {
  struct Case {
    bool otherKeeps;    // the counting view keeps across loads
    int rebuilds;       // its rebuilds during one clear
    int tableCleared;   // its TableCleared calls during one clear
  };
  for (Case c : {Case{true, 0, 1}, Case{false, 1, 0}}) {
    SCOPED_TRACE(c.otherKeeps);
    TQKDatSManager m;
    TQKDatSTable* t = MakeSimpleTable(m, "T");
    TQKDatSView* def = t->DefaultView();
    TQKDatSView* sorted = t->Select({}, "Name;ID");
    TQKDatSView* filtered = TQKDatSView::Create(t, {}, "ID", "Amount >= 10");
    TQKDatSView* later = TQKDatSView::Create(t, "L");
    later->AddSort("ID", {soDescending});
    auto* counting = new TCountingView();
    counting->keeps = c.otherKeeps;
    t->Views().Insert(counting);
    for (int i = 0; i < 3; ++i) FetchRow(t, 1 + i, "n", double(i * 10));
    ASSERT_EQ(Ids(sorted), (std::vector<int32_t>{1, 2, 3}));
    counting->rebuilds = 0;
    t->Clear();
    EXPECT_EQ(counting->rebuilds, c.rebuilds);
    EXPECT_EQ(counting->cleared, c.tableCleared);
    EXPECT_EQ(t->Rows().Count(), 0);
    for (TQKDatSView* v : {def, sorted, filtered}) {
      EXPECT_EQ(v->Rows().Count(), 0) << v->Name();
      EXPECT_TRUE(v->Valid()) << v->Name();
    }
    EXPECT_FALSE(later->Usable());
    EXPECT_FALSE(later->Valid()) << "a view not usable during the clear is built when it becomes usable";
    // A fetch-all load and a live row after it.
    t->BeginLoad(ldFetchAll);
    FetchRow(t, 12, "b", 5);
    FetchRow(t, 11, "a", 20);
    t->EndLoad();
    FetchRow(t, 13, "a", 30);
    EXPECT_EQ(Ids(def), (std::vector<int32_t>{12, 11, 13}));
    EXPECT_EQ(Ids(sorted), (std::vector<int32_t>{11, 13, 12}));
    EXPECT_EQ(Ids(filtered), (std::vector<int32_t>{11, 13}));
    later->SetActive(true);
    EXPECT_EQ(Ids(later), (std::vector<int32_t>{13, 12, 11}));
    // Cleared again with every view usable, then an application insert.
    t->Clear();
    for (TQKDatSView* v : {def, sorted, filtered, later}) EXPECT_EQ(v->Rows().Count(), 0) << v->Name();
    InsertRow(t, 40, "z", 40);
    for (TQKDatSView* v : {def, sorted, filtered, later}) EXPECT_EQ(Ids(v), (std::vector<int32_t>{40})) << v->Name();
    EXPECT_EQ(t->CheckInvariants(), "");
  }
}

TEST(DatSView, SearchPartialKeysAndRanges) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  const char* names[] = {"apple", "apricot", "banana", "blueberry", "cherry", "apple"};
  for (int i = 0; i < 6; ++i) FetchRow(t, i + 1, names[i], i);
  TQKDatSView* v = t->Select({}, "Name;ID");
  ASSERT_EQ(Ids(v), (std::vector<int32_t>{1, 6, 2, 3, 4, 5}));
  TQKDatSRow* key = t->NewRow(false);
  auto setKey = [&](std::string_view n) { key->SetData(1, n.data(), n.size()); };
  int idx = -1;
  setKey("ap");
  EXPECT_FALSE(v->Search(key, "Name", rvDefault, {}, -1, false, idx));
  EXPECT_TRUE(v->Search(key, "Name", rvDefault, {sfPartial}, -1, false, idx));
  EXPECT_EQ(idx, 0);
  EXPECT_TRUE(v->Search(key, "Name", rvDefault, TQKDatSSearchFlags{sfPartial, sfLast}, -1, false, idx));
  EXPECT_EQ(idx, 2);  // apricot
  setKey("APPLE");
  EXPECT_FALSE(v->Search(key, "Name", rvDefault, {}, -1, false, idx));
  EXPECT_TRUE(v->Search(key, "Name", rvDefault, {}, -1, true, idx));  // no case: a scan
  EXPECT_EQ(idx, 0);
  setKey("c");
  EXPECT_FALSE(v->Search(key, "Name", rvDefault, {sfInsertPos}, -1, false, idx));
  EXPECT_EQ(idx, 5);
  setKey("zzz");
  EXPECT_FALSE(v->Search(key, "Name", rvDefault, {sfInsertPos}, -1, false, idx));
  EXPECT_EQ(idx, 6);
  // A column that is not a leading sort column: a scan.
  int32_t id = 4;
  key->SetData(0, &id);
  EXPECT_TRUE(v->Search(key, "ID", rvDefault, {}, -1, false, idx));
  EXPECT_EQ(IdOf(v->Rows()[idx]), 4);

  // Ranges over the current sort (partial keys, exclusive ends).
  TQKDatSRow* lo = t->NewRow(false);
  TQKDatSRow* hi = t->NewRow(false);
  lo->SetData(1, "apr", 3);
  hi->SetData(1, "bl", 2);
  TQKDatSView* r = TQKDatSView::Create(t, "R");
  r->AddSort("Name");
  TQKDatSMechRange* range = r->AddRange(lo, hi);
  r->SetActive(true);
  EXPECT_EQ(Ids(r), (std::vector<int32_t>{2, 3, 4}));
  range->SetBounds(lo, hi, false, true);
  range->SetActive(true);
  EXPECT_EQ(Ids(r), (std::vector<int32_t>{2, 3}));
  InsertRow(t, 7, "avocado", 0);
  InsertRow(t, 8, "zucchini", 0);
  EXPECT_EQ(Ids(r), (std::vector<int32_t>{2, 7, 3}));
  range->SetBounds(nullptr, lo, false, false);
  range->SetActive(true);
  EXPECT_EQ(Ids(r), (std::vector<int32_t>{1, 6, 2}));
  key->Free();
  lo->Free();
  hi->Free();
}

TEST(DatSView, FindSortedViewMatchRulesAndFindNext) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  t->Columns().Add("A", dtInt32);
  t->Columns().Add("AB", dtInt32);
  t->Columns().Add("B", dtInt32);
  t->Columns().Add("C", dtInt32);
  TQKDatSView* v1 = TQKDatSView::Create(t, "V1", 0, true);
  TQKDatSMechSort* s1 = v1->AddSort("AB;C");
  TQKDatSView* v2 = TQKDatSView::Create(t, "V2", 0, true);
  TQKDatSMechSort* s2 = v2->AddSort("A;B", {soPrimary, soNoCase});
  EXPECT_FALSE(s1->Matches("A", {}, {}));
  EXPECT_TRUE(s2->Matches("A", {}, {}));
  EXPECT_TRUE(s2->Matches("a;b", {soUnique}, {}));  // unique and primary count as one
  EXPECT_FALSE(s2->Matches("A", {}, {soNoCase}));
  EXPECT_FALSE(s2->Matches("A;B;C", {}, {}));
  EXPECT_TRUE(s1->Matches("AB", {}, {}));
  // The view list finds a view whose only mechanism is a matching sort.
  EXPECT_EQ(t->Views().FindSortedView("A"), v2);
  EXPECT_EQ(t->Views().FindSortedView("AB"), v1);
  EXPECT_EQ(t->Views().FindSortedView("AB;C"), v1);
  EXPECT_EQ(t->Views().FindSortedView("A", {}, {soNoCase}), nullptr);
  EXPECT_EQ(t->Views().FindSortedView("C"), nullptr);
  TQKDatSView* filtered = TQKDatSView::Create(t, "F", 0, true);
  filtered->AddSort("C");
  EXPECT_EQ(t->Views().FindSortedView("C"), filtered);
  filtered->AddFilter("C > 0");  // a second mechanism: no longer a plain sorted view
  EXPECT_EQ(t->Views().FindSortedView("C"), nullptr);
  filtered->SetActive(false);
  t->Views().Remove(filtered);
  // The primary sort made its columns a NOT NULL key; dropping the view
  // drops that constraint.
  EXPECT_FALSE(t->Columns()[2]->AllowNull());
  t->Views().Remove(v2);
  EXPECT_TRUE(t->Columns()[2]->AllowNull());
  EXPECT_EQ(t->Constraints().Count(), 0);

  // Navigation-only filters do not restrict; FindNext applies them.
  for (int i = 0; i < 5; ++i) {
    TQKDatSRow* r = t->NewRow();
    r->SetData(0, &i);
    t->AddRow(r);
  }
  TQKDatSView* n = t->Select();
  TQKDatSMechFilter* f = n->AddFilter("A >= 3");
  f->SetNavigationOnly(true);
  f->SetActive(true);
  EXPECT_EQ(n->Rows().Count(), 5);
  EXPECT_EQ(n->FindNext(0, true, true), 3);
  EXPECT_EQ(n->FindNext(3, true, false), 4);
  EXPECT_EQ(n->FindNext(4, true, false), -1);
  EXPECT_EQ(n->FindNext(0, false, true), 4);
}

TEST(DatSView, UniqueSortRaisesOnDuplicatesAndCreatesItsConstraint) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  FetchRow(t, 1, "a", 0);
  FetchRow(t, 2, "a", 0);
  TQKDatSView* v = TQKDatSView::Create(t, "U", 0, true);
  int code = ErrorCode([&] { v->AddSort("Name", {soUnique}); });
  EXPECT_EQ(code, ecDatSDuplicateKey);
  std::string message;
  try {
    TQKDatSView* w = TQKDatSView::Create(t, "W", 0, true);
    w->AddSort("Name", {soUnique});
  } catch (const EQKException& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("Constraint [W]"), std::string::npos) << "raised: [" << message << "]";
  t->Rows()[1]->Delete();
  t->Rows()[1]->AcceptChanges();
  TQKDatSView* u = TQKDatSView::Create(t, "UU", 0, true);
  TQKDatSMechSort* s = u->AddSort("Name", {soUnique});
  ASSERT_NE(s->OwnConstraint(), nullptr);
  EXPECT_EQ(s->OwnConstraint()->Name(), "_QK_UC_UU");
  EXPECT_EQ(ErrorCode([&] { InsertRow(t, 3, "a", 0); }), ecDatSDuplicateKey);
  s->SetActive(false);
  EXPECT_EQ(t->Constraints().FindUnique("Name"), nullptr);
}

TEST(DatSView, SourceViewsFollowTheirSource) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  for (int i = 1; i <= 6; ++i) FetchRow(t, i, "n", 7 - i);
  TQKDatSView* src = t->Select("ID > 1", "Amount");
  TQKDatSView* sub = TQKDatSView::Create(t, "Sub");
  sub->AddFilter("ID < 6");
  sub->SetSourceView(src);
  sub->SetActive(true);
  EXPECT_EQ(Ids(src), (std::vector<int32_t>{6, 5, 4, 3, 2}));
  EXPECT_EQ(Ids(sub), (std::vector<int32_t>{5, 4, 3, 2}));
  SetAmount(t->Rows()[2], 100);  // id 3 to the end
  EXPECT_EQ(Ids(sub), (std::vector<int32_t>{5, 4, 2, 3}));
  InsertRow(t, 0, "n", 3.5);
  InsertRow(t, 5, "n", 0);  // duplicate id: sub refuses none, src accepts
  EXPECT_EQ(Ids(src), (std::vector<int32_t>{5, 6, 5, 4, 2, 3}));
  t->Views().Remove(src);
  EXPECT_EQ(sub->SourceView(), nullptr);
}

// Sorted input is the worst case of a naive quicksort (recursion n deep);
// the sort must handle a large sorted and a reversed table.
TEST(DatSView, LargeSortedInputsSortWithoutDeepRecursion) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  const int n = 200000;
  t->BeginLoad(ldFetchAll);
  for (int i = 0; i < n; ++i) {
    TQKDatSRow* r = t->NewRow(false);
    int32_t id = i;
    double a = double(n - i) * 1e-14;  // differences inside the tolerance
    r->SetData(0, &id);
    r->SetData(2, &a);
    t->Rows().Insert(r);
  }
  t->EndLoad();
  TQKDatSView* up = t->Select({}, "ID");
  TQKDatSView* down = TQKDatSView::Create(t, "Down", 0, true);
  down->AddSort("ID", {soDescending});
  TQKDatSView* tol = t->Select({}, "Amount");
  ASSERT_EQ(up->Rows().Count(), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(IdOf(up->Rows()[i]), i);
    ASSERT_EQ(IdOf(down->Rows()[i]), n - 1 - i);
  }
  EXPECT_EQ(tol->Rows().Count(), n);
}

TEST(DatSView, RandomEditsKeepTheSortedOrder) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) FetchRow(t, i, "n", double(rng() % 50));
  TQKDatSView* v = TQKDatSView::Create(t, "V", 0, true);
  TQKDatSMechSort* s = v->AddSort("Amount;ID", {}, "Amount");
  v->AddStateFilter(QK_DATS_DEFAULT_ROW_STATES);
  for (int step = 0; step < 400; ++step) {
    TQKDatSRow* r = t->Rows()[int(rng() % uint32_t(t->Rows().Count()))];
    switch (rng() % 4) {
      case 0: if (r->State() != rsDeleted) SetAmount(r, double(rng() % 50)); break;
      case 1: InsertRow(t, 1000 + step, "n", double(rng() % 50)); break;
      case 2: if (r->State() != rsDeleted) r->Delete(); break;
      default: r->RejectChanges(); break;
    }
  }
  int live = 0;
  for (int i = 0; i < t->Rows().Count(); ++i) live += t->Rows()[i]->State() != rsDeleted;
  ASSERT_EQ(v->Rows().Count(), live);
  for (int i = 1; i < v->Rows().Count(); ++i) ASSERT_LE(s->CompareRows(v->Rows()[i - 1], v->Rows()[i]), 0);
}

}  // namespace
}  // namespace qk::test
