// Aggregates of views: each kind through inserts, edits and deletes, groups
// on leading sort columns, NULL rules, limits.
#include "dats_test_support.h"

namespace qk::test {
namespace {

// The edit is bracketed by BeginEdit/EndEdit on column 2; a null pointer sets Amount to NULL.
void SetAmount(TQKDatSRow* r, const double* a) {
  r->BeginEdit();
  r->SetData(2, a);
  r->EndEdit();
}

// Empty values print as "NULL"; this is how an aggregate with no non-null input appears.
std::string Show(const TQKValue& v) { return v.IsEmpty() ? "NULL" : v.AsString(); }

// The view is unfiltered and ungrouped, so every aggregate is read at row 0.
TEST(DatSAggregate, EachKindThroughInsertsEditsAndDeletes) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSView* v = t->Select();
  TQKDatSAggregateList& ag = v->Aggregates();
  TQKDatSAggregate* sum = ag.Add("S", "Sum(Amount)");
  TQKDatSAggregate* avg = ag.Add("A", "Avg(Amount)");
  TQKDatSAggregate* cnt = ag.Add("C", "Count(*)");
  TQKDatSAggregate* mn = ag.Add("Mn", "Min(Amount)");
  TQKDatSAggregate* mx = ag.Add("Mx", "Max(Amount)");
  TQKDatSAggregate* expr = ag.Add("E", "Sum(Amount) / Count(*) + 1");
  auto all = [&] {
    if (v->Rows().Count() == 0) return std::string("empty");
    return Show(sum->Value(0)) + " " + Show(avg->Value(0)) + " " + Show(cnt->Value(0)) + " " +
           Show(mn->Value(0)) + " " + Show(mx->Value(0)) + " " +
           Show(expr->Value(0));
  };
  EXPECT_TRUE(sum->Value(0).IsUnassigned());  // no row
  TQKDatSRow* a = InsertRow(t, 1, "a", 10);
  EXPECT_EQ(all(), "10 10 1 10 10 11");
  TQKDatSRow* b = InsertRow(t, 2, "b", 30);
  TQKDatSRow* c = InsertRow(t, 3, "c", 20);
  EXPECT_EQ(all(), "60 20 3 10 30 21");
  double five = 5;
  SetAmount(b, &five);
  // b goes from 30 to 5: SUM 10+5+20 = 35, AVG 35/3, MIN 5, MAX 20, and E is 35/3 + 1.
  EXPECT_EQ(all(), "35 11.666666666666666 3 5 20 12.666666666666666");
  SetAmount(b, nullptr);  // NULL takes no part in SUM, AVG, MIN, MAX
  // With b NULL: SUM 30, AVG 30/2 = 15, Count(*) still 3, and E 30/3 + 1 = 11.
  EXPECT_EQ(all(), "30 15 3 10 20 11");
  a->Delete();  // the minimum leaves: MIN is computed again
  // Rows left are b (NULL) and c (20): SUM 20, Count(*) 2, and E 20/2 + 1 = 11.
  EXPECT_EQ(all(), "20 20 2 20 20 11");
  // The last value goes: SUM and AVG go back to NULL, not 0.
  SetAmount(c, nullptr);
  // Count(*) still counts both rows, and E is NULL because its SUM is NULL.
  EXPECT_EQ(all(), "NULL NULL 2 NULL NULL NULL");
  c->Delete();
  EXPECT_EQ(all(), "NULL NULL 1 NULL NULL NULL");
  b->Delete();
  EXPECT_EQ(all(), "empty");
}

TEST(DatSAggregate, SumOfRowsLeavingThroughAFilterUsesTheirAccumulatedValues) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  for (int i = 1; i <= 4; ++i) FetchRow(t, i, "n", i * 10);
  // The filter keeps amounts 20, 30 and 40, which sum to 90.
  TQKDatSView* v = t->Select("Amount > 15");
  TQKDatSAggregate* sum = v->Aggregates().Add("S", "Sum(Amount)");
  EXPECT_EQ(sum->Value(0).AsDouble(), 90);
  double one = 1;
  // Table row 3 drops from 40 to 1 and leaves the view: 20 + 30 = 50. Then row 0 rises from 10 to
  // 100 and enters: 150.
  SetAmount(t->Rows()[3], &one);  // 40 -> 1: leaves the view
  ASSERT_EQ(v->Rows().Count(), 2);
  EXPECT_EQ(sum->Value(0).AsDouble(), 50);
  double big = 100;
  SetAmount(t->Rows()[0], &big);  // 10 -> 100: enters
  EXPECT_EQ(sum->Value(0).AsDouble(), 150);
}

TEST(DatSAggregate, GroupsOnLeadingSortColumns) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  FetchRow(t, 1, "alice", 1);
  FetchRow(t, 2, "alice", 2);
  FetchRow(t, 3, "carol", 10);
  FetchRow(t, 4, "carol", 20);
  TQKDatSView* v = t->Select({}, "Name");
  // Level 1 groups on the first sort column, Name, and Per is read at each view row; level 0 spans
  // the whole view.
  TQKDatSAggregate* per = v->Aggregates().Add("Per", "Sum(Amount)", 1);
  TQKDatSAggregate* whole = v->Aggregates().Add("All", "Count(*)", 0);
  auto groups = [&] {
    std::string s;
    for (int i = 0; i < v->Rows().Count(); ++i) s += NameOf(v->Rows()[i]) + "=" + Show(per->Value(i)) + " ";
    return s + "| " + Show(whole->Value(0));
  };
  EXPECT_EQ(groups(), "alice=3 alice=3 carol=30 carol=30 | 4");
  TQKDatSRow* bob = InsertRow(t, 5, "bob", 7);
  EXPECT_EQ(groups(), "alice=3 alice=3 bob=7 carol=30 carol=30 | 5");
  InsertRow(t, 6, "carol", 5);
  EXPECT_EQ(groups(), "alice=3 alice=3 bob=7 carol=35 carol=35 carol=35 | 6");
  // Moving a row to another group updates both.
  bob->BeginEdit();
  bob->SetData(1, "alice", 5);
  bob->EndEdit();
  // Bob's 7 joins alice: 1 + 2 + 7 = 10, and the bob group disappears.
  EXPECT_EQ(groups(), "alice=10 alice=10 alice=10 carol=35 carol=35 carol=35 | 6");
  // Table row 0 is alice with amount 1: alice drops to 9 and the count to 5.
  t->Rows()[0]->Delete();
  EXPECT_EQ(groups(), "alice=9 alice=9 carol=35 carol=35 carol=35 | 5");
  // Grouping beyond the sort: error 31, the aggregate stays unprepared.
  EXPECT_EQ(ErrorCode([&] { v->Aggregates().Add("Bad", "Sum(Amount)", 2); }), ecDatSGroupingLevelTooHigh);
  // The failed Add leaves nothing under the name "Bad".
  EXPECT_EQ(v->Aggregates().FindByName("Bad"), nullptr);
  TQKDatSView* unsorted = t->Select();
  EXPECT_EQ(ErrorCode([&] { unsorted->Aggregates().Add("Bad", "Sum(Amount)", 1); }), ecDatSGroupingLevelTooHigh);
}

TEST(DatSAggregate, RebuildsLoadsAndLimits) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSView* v = t->Select();
  TQKDatSAggregate* sum = v->Aggregates().Add("S", "Sum(Amount)");
  t->BeginLoad(ldFetchAll);
  for (int i = 1; i <= 100; ++i) FetchRow(t, i, "n", i);
  t->EndLoad();
  // After the bulk load the sum is ready: 1 + ... + 100 = 5050, the same at row 99 because the
  // whole view is one group.
  EXPECT_EQ(sum->Value(99).AsDouble(), 5050);
  sum->SetExpression("Max(Amount) - Min(Amount)");
  // Changing the expression deactivates the aggregate until SetActive; then it gives 100 - 1 = 99.
  EXPECT_FALSE(sum->Active());
  sum->SetActive(true);
  EXPECT_EQ(sum->Value(0).AsDouble(), 99);
  // An expression that is not an aggregate: the engine's error.
  EXPECT_THROW(v->Aggregates().Add("N", "Amount"), EQKException);
  // 64 aggregates at a time per view.
  TQKDatSView* w = t->Select();
  for (int i = 0; i < 64; ++i) w->Aggregates().Add(std::string("A").append(std::to_string(i)), "Count(*)");
  EXPECT_EQ(ErrorCode([&] { w->Aggregates().Add("A64", "Count(*)"); }), ecDatSTooManyAggregates);
  w->Aggregates()[0]->SetActive(false);
  // Deactivating one aggregate frees a place for A65, whose Count(*) covers the 100 rows.
  EXPECT_EQ(w->Aggregates().Add("A65", "Count(*)")->Value(0).AsInt64(), 100);
}

}  // namespace
}  // namespace qk::test
