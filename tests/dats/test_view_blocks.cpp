// A view's row list is kept in blocks: views large enough to span many
// blocks, followed through inserts, moves across blocks, in-place edits and
// deletes (down to empty and back), with per-group and whole-view
// aggregates checked against sums computed from the rows themselves.
#include <map>
#include <random>

#include "dats_test_support.h"

namespace qk::test {
namespace {

std::string GroupName(uint32_t k) { return std::string("g").append(std::to_string(k % 23)); }

void Edit(TQKDatSRow* r, const std::string* name, const double* amount) {
  r->BeginEdit();
  if (name) r->SetData(1, name->data(), name->size());
  if (amount) r->SetData(2, amount);
  r->EndEdit();
}

// Checks order, positions and both aggregates of `v` against its table.
void CheckView(TQKDatSTable* t, TQKDatSView* v, TQKDatSMechSort* s, TQKDatSAggregate* per,
               TQKDatSAggregate* all) {
  QK_DATS_ASSERT_INVARIANTS(*t);
  int live = 0;
  std::map<std::string, double> sums;
  for (int i = 0; i < t->Rows().Count(); ++i) {
    TQKDatSRow* r = t->Rows()[i];
    if (r->State() == rsDeleted) continue;
    ++live;
    sums[NameOf(r)] += r->GetValue(2).AsDouble();
  }
  const auto& rows = v->Rows();
  ASSERT_EQ(rows.Count(), live);
  for (int i = 0; i < rows.Count(); ++i) {
    if (i > 0) {
      ASSERT_LE(s->CompareRows(rows[i - 1], rows[i]), 0) << "at " << i;
    }
    ASSERT_EQ(v->IndexOf(rows[i]), i);
    ASSERT_DOUBLE_EQ(per->Value(i).AsDouble(), sums[NameOf(rows[i])]) << "at " << i;
    ASSERT_EQ(all->Value(i).AsInt64(), live);
  }
  if (rows.Count() > 0) {
    EXPECT_EQ(rows.Last(), rows[rows.Count() - 1]);
    std::vector<TQKDatSRow*> copy = rows.ToVector();
    ASSERT_EQ(int(copy.size()), rows.Count());
    for (int i = 0; i < rows.Count(); i += 97) EXPECT_EQ(copy[size_t(i)], rows[i]);
  }
}

TEST(DatSViewBlocks, ManyBlocksFollowInsertsMovesEditsAndDeletes) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  std::mt19937 rng(11);
  // Rows fetched before the view exists: the view starts from a rebuild.
  for (int i = 0; i < 1500; ++i) FetchRow(t, i, GroupName(rng()), double(rng() % 100));
  TQKDatSView* v = t->Select({}, "Name");
  TQKDatSMechSort* s = nullptr;
  for (int i = 0; i < v->Mechanisms().Count() && !s; ++i) s = dynamic_cast<TQKDatSMechSort*>(v->Mechanisms()[i]);
  ASSERT_NE(s, nullptr);
  TQKDatSAggregate* per = v->Aggregates().Add("Per", "Sum(Amount)", 1);
  TQKDatSAggregate* all = v->Aggregates().Add("All", "Count(*)", 0);
  // A second view fed by the first keeps its order.
  TQKDatSView* child = TQKDatSView::Create(t, "Child", 0, false);
  child->SetSourceView(v);
  child->SetActive(true);
  CheckView(t, v, s, per, all);
  // Appends far beyond one block, all into few groups (long runs of equal
  // keys that span blocks).
  for (int i = 0; i < 3000; ++i) InsertRow(t, 10000 + i, GroupName(rng()), double(rng() % 100));
  CheckView(t, v, s, per, all);
  for (int step = 0; step < 1500; ++step) {
    TQKDatSRow* r = t->Rows()[int(rng() % uint32_t(t->Rows().Count()))];
    if (r->State() == rsDeleted) continue;
    switch (rng() % 4) {
      case 0: {  // to another group: a move, usually to another block
        std::string n = GroupName(rng());
        Edit(r, &n, nullptr);
        break;
      }
      case 1: {  // same place, new amount
        double a = double(rng() % 100);
        Edit(r, nullptr, &a);
        break;
      }
      case 2:
        r->Delete();
        break;
      default:
        InsertRow(t, 20000 + step, GroupName(rng()), double(rng() % 100));
        break;
    }
  }
  CheckView(t, v, s, per, all);
  ASSERT_EQ(child->Rows().Count(), v->Rows().Count());
  child->Rebuild();
  for (int i = 0; i < v->Rows().Count(); ++i) ASSERT_EQ(child->Rows()[i], v->Rows()[i]);
  // Down to nothing and back.
  for (int i = t->Rows().Count() - 1; i >= 0; --i)
    if (t->Rows()[i]->State() != rsDeleted) t->Rows()[i]->Delete();
  t->Journal().AcceptChanges();
  EXPECT_EQ(v->Rows().Count(), 0);
  EXPECT_EQ(v->Rows().Last(), nullptr);
  for (int i = 0; i < 700; ++i) InsertRow(t, 30000 + i, GroupName(rng()), double(rng() % 100));
  CheckView(t, v, s, per, all);
}

TEST(DatSViewBlocks, AllSixtyFourSlotsMoveWithTheirRows) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSView* v = t->Select({}, "Name");
  std::vector<TQKDatSAggregate*> aggs;
  for (int i = 0; i < 64; ++i)
    aggs.push_back(v->Aggregates().Add(std::string("A").append(std::to_string(i)), "Sum(Amount)", 1));
  std::mt19937 rng(5);
  std::vector<TQKDatSRow*> rows;
  for (int i = 0; i < 1200; ++i) rows.push_back(InsertRow(t, i, GroupName(rng() % 3), 1));
  for (int i = 0; i < 300; ++i) {
    std::string n = GroupName(rng() % 3);
    Edit(rows[size_t(rng() % rows.size())], &n, nullptr);
  }
  for (int i = 0; i < 300; ++i) {
    size_t k = rng() % rows.size();
    rows[k]->Delete();
    rows.erase(rows.begin() + ptrdiff_t(k));
  }
  std::map<std::string, double> sums;
  for (TQKDatSRow* r : rows) sums[NameOf(r)] += 1;
  ASSERT_EQ(v->Rows().Count(), int(rows.size()));
  for (int i = 0; i < v->Rows().Count(); i += 7)
    for (TQKDatSAggregate* a : aggs) ASSERT_DOUBLE_EQ(a->Value(i).AsDouble(), sums[NameOf(v->Rows()[i])]);
}

}  // namespace
}  // namespace qk::test
