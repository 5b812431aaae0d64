// The dataset's view machinery over storage with fake sources: indexes by
// fields and by name, filters (expression and event), status filter, key
// ranges, locate and lookup, and master-detail with and without cached
// details (fetches counted per master value).
#include <gtest/gtest.h>

#include <map>

#include "comp/comp_test_support.h"

namespace qk::test {
namespace {

// Runs f and returns the ErrorCode of the EQKException it throws, or 0 when f returns normally;
// any other exception type passes straight through to the test.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Walks from First to Eof and collects each record's ID, so it leaves the cursor at the end; the
// list shows whatever index, filter, range or master link is in force.
std::vector<int> Ids(TQKDataSet& ds) {
  std::vector<int> out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("ID").AsInteger());
  return out;
}

// Checks whether any view's name starts with prefix; substr clamps when a name is shorter than the
// prefix, so such a name just compares unequal.
bool HasView(TQKDatSTable* t, std::string_view prefix) {
  for (int i = 0; i < t->Views().Count(); ++i)
    if (std::string_view(t->Views()[i]->Name()).substr(0, prefix.size()) == prefix) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Indexes
// ---------------------------------------------------------------------------
TEST(DataSetIndex, FieldNamesOnAnOnDemandDatasetFetchAllAndSortOnce) {
  // The asserts below show the source offers 30 rows while Open loads only the first rowset of 10.
  TSourcedDataSet s(30, 10);
  s.ds.Open();
  ASSERT_EQ(s.source.table->Rows().Count(), 10);
  // Sorting needs every row, so setting the index fetches the remaining 20 before the view is
  // built.
  s.ds.SetIndexFieldNames("Name");
  EXPECT_EQ(s.source.table->Rows().Count(), 30) << "every remaining row is fetched first";
  ASSERT_NE(s.ds.IndexView(), nullptr);
  // rfind at position 0 tests that the view name starts with the prefix; the streamed name shows
  // it on failure.
  EXPECT_EQ(s.ds.IndexView()->Name().rfind("_QK_IND_Name", 0), 0u) << s.ds.IndexView()->Name();
  s.ds.First();
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "item 1");
  s.ds.Next();
  // Text order puts "item 10" directly after "item 1" and before "item 2", because names compare
  // by characters, not by number.
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "item 10") << "sorted as text";
  // Snapshot of fetch count, view and view count, to prove the repeated assignment below fetches
  // and builds nothing.
  int fetches = s.source.fetchCalls;
  TQKDatSView* v = s.ds.IndexView();
  int views = s.source.table->Views().Count();
  s.ds.SetIndexFieldNames("Name");
  EXPECT_EQ(s.ds.IndexView(), v) << "the same value again is a no-op";
  EXPECT_EQ(s.source.fetchCalls, fetches);
  EXPECT_EQ(s.source.table->Views().Count(), views);
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "item 10") << "the cursor stays";
  // Clearing the field names drops the index, and the view the dataset made for it is removed from
  // the table, while the current row is kept.
  s.ds.SetIndexFieldNames("");
  EXPECT_EQ(s.ds.IndexView(), nullptr);
  EXPECT_FALSE(HasView(s.source.table, "_QK_IND_")) << "the own index view is released";
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "item 10") << "the cursor stays on its row";
}

TEST(DataSetIndex, ByNameRaises207And201AndClearsTheProperty) {
  TQKDatSManager m;
  TQKDatSTable* t = DefineItems(m);
  // i = 1..4 adds IDs 4, 3, 2, 1 with names n1..n4, so insertion order is the reverse of ID order.
  for (int i = 1; i <= 4; ++i) AddItem(t, 5 - i, "n" + std::to_string(i));
  TQKDatSView* sorted = TQKDatSView::Create(t, "ByID");
  sorted->AddSort("ID");
  sorted->SetActive(true);
  // This view has a filter but no sort, so it exists by name yet cannot serve as an index.
  TQKDatSView* plain = TQKDatSView::Create(t, "Plain");
  plain->AddFilter("ID > 0");
  plain->SetActive(true);
  TQKDataSet ds;
  ds.SetTable(t);
  ds.Open();
  // Each refused assignment leaves IndexName empty rather than keeping the rejected name.
  EXPECT_EQ(CodeOf([&] { ds.SetIndexName("Missing"); }), ecDSIndexNotFound);
  EXPECT_EQ(ds.IndexName(), "");
  EXPECT_EQ(CodeOf([&] { ds.SetIndexName("Plain"); }), ecDSViewNotSorted);
  EXPECT_EQ(ds.IndexName(), "");
  EXPECT_EQ(Ids(ds), (std::vector<int>{4, 3, 2, 1}));
  ds.SetIndexName("ByID");
  EXPECT_EQ(ds.IndexView(), sorted);
  EXPECT_EQ(Ids(ds), (std::vector<int>{1, 2, 3, 4}));
  // Closing releases only views the dataset created itself; "ByID" was made by the test, so the
  // table keeps it.
  ds.Close();
  EXPECT_EQ(t->Views().FindByName("ByID"), sorted) << "a view the dataset did not make stays";
  // The unknown column is accepted while closed; the error only surfaces at Open, which then
  // leaves the dataset inactive.
  ds.SetIndexFieldNames("NoSuchColumn");
  EXPECT_THROW(ds.Open(), EQKError);
  EXPECT_FALSE(ds.Active());
}

// ---------------------------------------------------------------------------
// Filters and status filter
// ---------------------------------------------------------------------------
TEST(DataSetFilter, ExpressionEventAndFailingRebuild) {
  TSourcedDataSet s(10, 10);
  s.ds.Open();
  // Filtered on with neither text nor handler must not create a filter view.
  s.ds.SetFiltered(true);
  EXPECT_FALSE(HasView(s.source.table, "_QK_FLT")) << "Filtered with neither text nor event adds nothing";
  // With Filtered already on, the text applies at once: of IDs 1..10 only 8, 9 and 10 pass.
  s.ds.SetFilter("ID > 7");
  EXPECT_EQ(Ids(s.ds), (std::vector<int>{8, 9, 10}));
  EXPECT_TRUE(HasView(s.source.table, "_QK_FLT"));

  // The new text names an unknown column, so the rebuild throws and the dataset turns Filtered
  // off, showing all 10 rows again.
  EXPECT_THROW(s.ds.SetFilter("NoSuchColumn > 1"), EQKError);
  EXPECT_FALSE(s.ds.Filtered()) << "a failing rebuild switches Filtered off";
  EXPECT_EQ(Ids(s.ds).size(), 10u);

  s.ds.SetFilter("");
  // The handler accepts even IDs and throws for ID 3; the expected 2, 3, 4, 6, 8, 10 shows the
  // throwing row is kept and the build goes on.
  s.ds.SetOnFilterRecord([](TQKDataSet& ds, bool& accept) {
    int id = ds.FieldByName("ID").AsInteger();
    if (id == 3) throw EQKDatabaseError("handler failed");
    accept = id % 2 == 0;
  });
  s.ds.SetFiltered(true);
  EXPECT_EQ(Ids(s.ds), (std::vector<int>{2, 3, 4, 6, 8, 10})) << "a throwing handler keeps its row";
  // Turning Filtered off both restores all rows and removes the filter view from the table.
  s.ds.SetFiltered(false);
  EXPECT_EQ(Ids(s.ds).size(), 10u);
  EXPECT_FALSE(HasView(s.source.table, "_QK_FLT"));
}

TEST(DataSetFilter, StatusFilterNeedsCachedUpdatesAndShowsChosenStates) {
  TSourcedDataSet s(4, 10);
  // Setting a status filter before cached updates are on is refused.
  EXPECT_EQ(CodeOf([&] { s.ds.SetStatusFilter({usModified}); }), ecCompNotCachedUpdates);
  s.ds.SetCachedUpdates(true);
  s.ds.Open();
  // First then Next puts the cursor on ID 2, the row that gets modified.
  s.ds.First();
  s.ds.Next();
  s.ds.Edit();
  s.ds.FieldByName("Name").SetAsString("changed");
  s.ds.Post();
  // Only the modified row, ID 2, passes; adding the unmodified and inserted states shows all 4
  // again.
  s.ds.SetStatusFilter({usModified});
  EXPECT_EQ(Ids(s.ds), (std::vector<int>{2}));
  s.ds.SetStatusFilter({usUnmodified, usModified, usInserted});
  EXPECT_EQ(Ids(s.ds).size(), 4u);
}

// ---------------------------------------------------------------------------
// Ranges
// ---------------------------------------------------------------------------
class DataSetRange : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so m exists when DefineItems(m) runs for t.
  TQKDatSManager m;
  TQKDatSTable* t = DefineItems(m);
  TQKDataSet ds;
  void SetUp() override {
    // IDs 1..5 get names a, a, b, b, c, so the (Name, ID) keys are (a,1), (a,2), (b,3), (b,4),
    // (c,5).
    const char* names[] = {"a", "a", "b", "b", "c"};
    for (int i = 0; i < 5; ++i) AddItem(t, i + 1, names[i]);
    ds.SetTable(t);
    ds.Open();
  }
};

TEST_F(DataSetRange, NeedsAnIndex) {
  // With no index set there is no key to range over, so SetRange throws.
  EXPECT_THROW(ds.SetRange({TQKValue(1)}, {TQKValue(2)}), EQKDatabaseError);
}

TEST_F(DataSetRange, KeyFieldCountZeroAndMinusOneBothMeanAllFields) {
  ds.SetIndexFieldNames("Name;ID");
  struct Case {
    int count;
    std::vector<int> ids;
  };
  // With all key fields (-1 or 0) the bounds (a,2)..(b,3) keep IDs 2 and 3; with one key field
  // only Name counts, so a..b keeps IDs 1 to 4.
  for (Case c : {Case{-1, {2, 3}}, Case{0, {2, 3}}, Case{1, {1, 2, 3, 4}}}) {
    SCOPED_TRACE(c.count);
    ds.SetRange({TQKValue(std::string("a")), TQKValue(2)}, {TQKValue(std::string("b")), TQKValue(3)}, c.count);
    EXPECT_EQ(Ids(ds), c.ids);
  }
  ds.CancelRange();
  EXPECT_EQ(Ids(ds).size(), 5u);
}

TEST_F(DataSetRange, TheSameRangeAgainDoesNothing) {
  ds.SetIndexFieldNames("ID");
  ds.SetRange({TQKValue(2)}, {TQKValue(4)});
  // Kept to show the repeated range builds no new view.
  TQKDatSView* v = ds.CurrentView();
  // Last moves to ID 4, so a rebuild that reset the cursor to ID 2 would show.
  ds.Last();
  ds.SetRange({TQKValue(2)}, {TQKValue(4)});
  EXPECT_EQ(ds.CurrentView(), v);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 4) << "the cursor did not move";
  ds.SetIndexFieldNames("Name");
  EXPECT_FALSE(ds.RangeActive()) << "switching the index closes the range";
}

// ---------------------------------------------------------------------------
// Locate and lookup
// ---------------------------------------------------------------------------
TEST(DataSetLocate, FetchesEverythingFirstAndFindsByKey) {
  TSourcedDataSet s(30, 10);
  s.ds.Open();
  int scrolls = 0;
  // Counts scroll events to check that Locate scrolls once even though it fetches rows.
  s.ds.AfterScroll = [&](TQKDataSet&) { ++scrolls; };
  // ID 27 lies beyond the first rowset of 10, so Locate fetches all 30 rows before searching.
  EXPECT_TRUE(s.ds.Locate("ID", {TQKValue(27)}));
  EXPECT_EQ(s.source.table->Rows().Count(), 30);
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "item 27");
  EXPECT_EQ(scrolls, 1);
  // With both option flags on, the upper-case "ITEM 3" finds the row named "item 3", ID 3.
  EXPECT_TRUE(s.ds.Locate("Name", {TQKValue(std::string("ITEM 3"))}, true, true));
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 3);
  // Key fields are separated by ';'; ID 3 paired with "item 4" matches no row, so Locate returns
  // false and the cursor stays on ID 3.
  EXPECT_FALSE(s.ds.Locate("ID;Name", {TQKValue(3), TQKValue(std::string("item 4"))}));
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 3) << "not found: the cursor stays";
  // Lookup returns the result field of the matching row, or a null value when nothing matches,
  // without moving the cursor.
  EXPECT_EQ(s.ds.Lookup("ID", {TQKValue(5)}, "Name").AsString(), "item 5");
  EXPECT_TRUE(s.ds.Lookup("ID", {TQKValue(99)}, "Name").IsNull());
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 3) << "lookup does not move";
}

// ---------------------------------------------------------------------------
// Master-detail
// ---------------------------------------------------------------------------
// Serves two detail rows (ID = master ID) for the master value it was given.
class TDetailSource : public IQKDataSetSource {
 public:
  // The table handed out by SourceAttachTable, which the detail fills through SourceFetch.
  TQKDatSTable* table = nullptr;
  // The master ID last assigned through SourceAssignMasterParams; -1 until the detail first links.
  int masterID = -1;
  // Set by the first fetch after SourceOpen, so later fetches return 0 and end the data until the
  // next open.
  bool served = false;
  // Counts row-producing fetches per master ID, so a test can tell cached reuse from a refetch.
  std::map<int, int> fetchesPerMaster;
  TQKDatSTable* SourceAttachTable() override { return table; }
  void SourceOpen() override { served = false; }
  // Returns 2 on the first call after SourceOpen and 0 after; master 2 yields two rows with ID 2
  // named "d2-1" and "d2-2", loaded between BeginLoad and EndLoad.
  int SourceFetch(TQKDatSTable* t, bool) override {
    if (served) return 0;
    served = true;
    ++fetchesPerMaster[masterID];
    t->BeginLoad(ldFetch);
    for (int k = 1; k <= 2; ++k) AddItem(t, masterID, "d" + std::to_string(masterID) + "-" + std::to_string(k));
    t->EndLoad();
    return 2;
  }
  bool SourceMasterParamsPresent(TQKDataSet&) override { return true; }
  void SourceAssignMasterParams(TQKDataSet& master) override {
    masterID = master.FieldByName("ID").AsInteger();
  }
};

class MasterDetail : public ::testing::Test {
 protected:
  TQKDatSManager m;
  TQKDatSTable* mt = DefineItems(m, "Masters");
  TQKDatSTable* dt = DefineItems(m, "Details");
  TDetailSource src;  // before the datasets: the detail closes its source when it goes
  TQKDataSet master, detail;
  void SetUp() override {
    // Masters get IDs 1, 2 and 3 with names m1..m3.
    for (int i = 1; i <= 3; ++i) AddItem(mt, i, "m" + std::to_string(i));
    master.SetTable(mt);
    master.Open();
    src.table = dt;
    // The detail reads from src into dt and follows master through ID; each test opens it itself
    // after any option changes.
    detail.SetSource(&src);
    detail.SetMasterSource(&master);
    detail.SetMasterFields("ID");
  }
  // 1 -> 2 -> 3 -> 1.
  void Walk() {
    master.Next();
    master.Next();
    master.First();
  }
};

TEST_F(MasterDetail, CachedDetailsAreFetchedOncePerMaster) {
  // The cache set is copied, fiDetails added, and the copy stored back.
  TQKFetchItems c = detail.FetchOptions().Cache();
  c.Include(fiDetails);
  detail.FetchOptions().SetCache(c);
  detail.SetIndexFieldNames("ID");
  detail.Open();
  EXPECT_EQ(detail.FieldByName("Name").AsString(), "d1-1");
  // Walk visits masters 1, 2, 3 and back to 1; with details cached the return to 1 fetches
  // nothing, so each master counts once and all 6 rows stay.
  Walk();
  EXPECT_EQ((std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}), src.fetchesPerMaster);
  EXPECT_EQ(dt->Rows().Count(), 6) << "every master's details stay in the table";
  // Ids walks the detail only, so the master stays on row 1.
  EXPECT_EQ(Ids(detail), (std::vector<int>{1, 1})) << "scrolling back shows master 1's rows from the table";
  master.Next();
  EXPECT_EQ(Ids(detail), (std::vector<int>{2, 2}));
}

TEST_F(MasterDetail, UncachedDetailsAreFetchedAgainForEveryMasterRow) {
  detail.Open();
  Walk();
  // Uncached, returning to master 1 fetches it again, giving 1 → 2, and dt holds only the current
  // master's 2 rows.
  EXPECT_EQ((std::map<int, int>{{1, 2}, {2, 1}, {3, 1}}), src.fetchesPerMaster);
  EXPECT_EQ(dt->Rows().Count(), 2);
  EXPECT_EQ(Ids(detail), (std::vector<int>{1, 1}));
}

TEST_F(MasterDetail, PendingCachedChangesAreNeverClearedByAMasterScroll) {
  detail.SetCachedUpdates(true);
  detail.Open();
  // The detail is on master 1's first row; the posted change stays pending in the cache.
  detail.Edit();
  detail.FieldByName("Name").SetAsString("pending");
  detail.Post();
  // A master scroll would reload the detail and drop the pending change, so it throws instead and
  // the change and value remain.
  EXPECT_THROW(master.Next(), EQKDatabaseError);
  EXPECT_TRUE(dt->HasChanges()) << "the pending change is still there";
  EXPECT_EQ(detail.FieldByName("Name").AsString(), "pending");
}

TEST_F(MasterDetail, CircularLinksAreRefused204) {
  TQKDataSet third;
  // detail already follows master, so master following detail would form a loop.
  EXPECT_EQ(CodeOf([&] { master.SetMasterSource(&detail); }), ecDSCircularDataLinks);
  EXPECT_EQ(CodeOf([&] { detail.SetMasterSource(&detail); }), ecDSCircularDataLinks);
  // third follows detail, which follows master; master following third would close a three-step
  // loop, and after every refusal master still has no master.
  third.SetMasterSource(&detail);
  EXPECT_EQ(CodeOf([&] { master.SetMasterSource(&third); }), ecDSCircularDataLinks);
  EXPECT_EQ(master.MasterSource(), nullptr);
}

}  // namespace
}  // namespace qk::test
