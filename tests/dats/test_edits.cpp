// Edits of rows in sorted views with aggregates: after every edit the view
// must stay ordered, hold exactly the rows its filter accepts, find each of
// them by its key, and every aggregate must equal a computation from
// scratch. The edits take their incremental paths (old values taken out by
// their previous version, MIN/MAX recomputed only when the extreme leaves,
// the old place found by the previous key), so these compare them with the
// plain truth.
#include <cmath>
#include <map>
#include <random>

#include "dats_test_support.h"

namespace qk::test {
namespace {

std::string Show(const TQKValue& v) { return v.IsEmpty() ? "NULL" : v.AsString(); }

void SetAmount(TQKDatSRow* r, const double* a) {
  r->BeginEdit();
  r->SetData(2, a);
  r->EndEdit();
}

void SetName(TQKDatSRow* r, std::string_view n) {
  r->BeginEdit();
  r->SetData(1, n.data(), n.size());
  r->EndEdit();
}

// The aggregates of a view over (Name, ID), per Name group and over all.
struct TChecked {
  TQKDatSView* v;
  TQKDatSAggregate *gSum, *gCnt, *gAvg, *gMin, *gMax, *all;
  explicit TChecked(TQKDatSTable* t) {
    v = t->Select({}, "Name;ID");
    TQKDatSAggregateList& a = v->Aggregates();
    gSum = a.Add("GS", "Sum(Amount)", 1);
    gCnt = a.Add("GC", "Count(*)", 1);
    gAvg = a.Add("GA", "Avg(Amount)", 1);
    gMin = a.Add("GMin", "Min(Amount)", 1);
    gMax = a.Add("GMax", "Max(Amount)", 1);
    all = a.Add("All", "Max(Amount) - Min(Amount)", 0);
  }

  // Compares the view with the table's accepted rows, computed from scratch.
  void Check(TQKDatSTable* t, const std::string& step) const {
    SCOPED_TRACE(step);
    QK_DATS_ASSERT_INVARIANTS(*t);
    std::vector<TQKDatSRow*> expect;
    for (int i = 0; i < t->Rows().Count(); ++i)
      if (t->Rows()[i]->State() != rsDeleted) expect.push_back(t->Rows()[i]);
    ASSERT_EQ(v->Rows().Count(), int(expect.size()));
    struct TGroup {
      double sum = 0;
      int64_t cnt = 0;   // non-NULL amounts
      int64_t rows = 0;
      double mn = INFINITY, mx = -INFINITY;
    };
    std::map<std::string, TGroup> groups;
    TGroup whole;
    for (TQKDatSRow* r : expect) {
      TQKValue a = r->GetValue(2);
      TGroup& g = groups[NameOf(r)];
      ++g.rows;
      if (a.IsEmpty()) continue;
      for (TGroup* x : {&g, &whole}) {
        x->sum += a.AsDouble();
        ++x->cnt;
        x->mn = std::min(x->mn, a.AsDouble());
        x->mx = std::max(x->mx, a.AsDouble());
      }
    }
    int i = 0;
    for (TQKDatSViewCursor c(v->Rows()); c.Valid(); c.Next(), ++i) {
      TQKDatSRow* r = c.Row();
      ASSERT_EQ(r, v->Rows()[i]);
      if (i > 0) {
        TQKDatSRow* p = v->Rows()[i - 1];
        ASSERT_TRUE(NameOf(p) < NameOf(r) || (NameOf(p) == NameOf(r) && IdOf(p) < IdOf(r)))
            << "order at " << i;
      }
      // Found by its key, and its position known.
      int at = -1;
      ASSERT_TRUE(v->Search(r, static_cast<const TQKDatSColumnSublist*>(nullptr), rvDefault, {}, -1, false, at));
      ASSERT_EQ(at, i);
      ASSERT_EQ(v->IndexOf(r), i);
      auto it = groups.find(NameOf(r));
      ASSERT_NE(it, groups.end());
      EXPECT_EQ(gCnt->Value(i).AsInt64(), it->second.rows) << i;
      if (it->second.cnt == 0) {
        EXPECT_EQ(Show(gSum->Value(i)), "NULL") << i;
        EXPECT_EQ(Show(gMin->Value(i)), "NULL") << i;
        EXPECT_EQ(Show(gMax->Value(i)), "NULL") << i;
        continue;
      }
      const TGroup& g = it->second;
      EXPECT_DOUBLE_EQ(gSum->Value(i).AsDouble(), g.sum) << i;
      EXPECT_DOUBLE_EQ(gAvg->Value(i).AsDouble(), g.sum / double(g.cnt)) << i;
      EXPECT_DOUBLE_EQ(gMin->Value(i).AsDouble(), g.mn) << i;
      EXPECT_DOUBLE_EQ(gMax->Value(i).AsDouble(), g.mx) << i;
    }
    EXPECT_EQ(i, int(expect.size()));
    if (!expect.empty() && whole.cnt > 0) {
      EXPECT_DOUBLE_EQ(all->Value(0).AsDouble(), whole.mx - whole.mn);
    }
  }
};

TEST(DatSEdits, ExtremesLeavingAndGroupBoundaries) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  FetchRow(t, 1, "a", 5);
  TQKDatSRow* aMax = FetchRow(t, 2, "a", 50);
  TQKDatSRow* aMin = FetchRow(t, 3, "a", 1);
  TQKDatSRow* b = FetchRow(t, 4, "b", 7);
  FetchRow(t, 5, "c", 9);
  TChecked c(t);
  c.Check(t, "start");
  double v = 20;
  SetAmount(aMax, &v);  // the maximum leaves, the group keeps its rows
  c.Check(t, "max lowered");
  v = 0.5;
  SetAmount(aMax, &v);  // a new minimum, and the old one is no longer it
  c.Check(t, "new min");
  aMin->Delete();  // not the extreme any more
  c.Check(t, "delete inner");
  aMax->Delete();  // the minimum leaves
  c.Check(t, "delete min");
  SetName(b, "a");  // b leaves its own group (which disappears) and joins a
  c.Check(t, "b joins a");
  SetName(b, "bb");  // a row alone in a new group between a and c
  c.Check(t, "b alone again");
  SetAmount(b, nullptr);
  c.Check(t, "b null");
  // A second edit of a modified row: its previous values are the first
  // edit's, not the fetched ones.
  SetName(b, "d");
  SetName(b, "0");
  c.Check(t, "modified twice");
}

TEST(DatSEdits, RandomEditsKeepViewsAndAggregatesExact) {
  for (bool registry : {false, true}) {
    SCOPED_TRACE(registry ? "updates registry on" : "updates registry off");
    TQKDatSManager m;
    m.SetUpdatesRegistry(registry);
    TQKDatSTable* t = MakeSimpleTable(m, "T");
    std::mt19937 rng(registry ? 5 : 6);
    const char* names[] = {"ann", "bob", "cy", "dee", "eve"};
    int32_t nextId = 1;
    t->BeginLoad(ldFetch);
    for (; nextId <= 60; ++nextId) FetchRow(t, nextId, names[rng() % 5], double(rng() % 100));
    t->EndLoad();
    TChecked c(t);
    c.Check(t, "loaded");
    for (int step = 0; step < 400; ++step) {
      std::vector<TQKDatSRow*> live;
      for (int i = 0; i < t->Rows().Count(); ++i)
        if (t->Rows()[i]->State() != rsDeleted) live.push_back(t->Rows()[i]);
      TQKDatSRow* r = live.empty() ? nullptr : live[rng() % live.size()];
      int op = int(rng() % 9);
      std::string what = "step " + std::to_string(step) + " op " + std::to_string(op);
      if (!r || op == 0) {
        InsertRow(t, nextId++, names[rng() % 5], double(rng() % 100));
      } else if (op == 1) {
        double a = double(rng() % 100);
        SetAmount(r, &a);
      } else if (op == 2) {
        SetAmount(r, nullptr);
      } else if (op == 3) {
        SetName(r, names[rng() % 5]);
      } else if (op == 4) {
        // The sort key and the aggregated value at once.
        int32_t id = nextId++;
        double a = double(rng() % 100);
        r->BeginEdit();
        r->SetData(0, &id);
        r->SetData(2, &a);
        r->EndEdit();
      } else if (op == 5) {
        r->Delete();
      } else if (op == 6) {
        r->RejectChanges();
      } else if (op == 7) {
        r->AcceptChanges();
      } else {
        // An edit given up: nothing changes.
        r->BeginEdit();
        double a = -1;
        r->SetData(2, &a);
        r->CancelEdit();
      }
      c.Check(t, what);
      if (::testing::Test::HasFailure()) return;
    }
    // Rows with changes are journaled, the others are not.
    int changed = 0;
    for (int i = 0; i < t->Rows().Count(); ++i) {
      TQKDatSRowState s = t->Rows()[i]->State();
      bool inJournal = t->Rows()[i]->JournalSequence() >= 0;
      EXPECT_EQ(inJournal, s != rsUnchanged) << i;
      changed += s != rsUnchanged;
    }
    EXPECT_EQ(t->Journal().Count(), changed);
  }
}

TEST(DatSEdits, ACursorWalksEveryBlockInOrder) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  t->BeginLoad(ldFetch);
  for (int i = 0; i < 3000; ++i) FetchRow(t, (i * 7919) % 3000, "n", i);
  t->EndLoad();
  TQKDatSView* v = t->Select({}, "ID");
  int expect = 0;
  for (TQKDatSViewCursor c(v->Rows()); c.Valid(); c.Next()) {
    ASSERT_EQ(c.Index(), expect);
    ASSERT_EQ(IdOf(c.Row()), expect++);
  }
  EXPECT_EQ(expect, 3000);
  // From the middle, and past the end.
  TQKDatSViewCursor mid(v->Rows(), 2999);
  ASSERT_TRUE(mid.Valid());
  EXPECT_EQ(IdOf(mid.Row()), 2999);
  mid.Next();
  EXPECT_FALSE(mid.Valid());
  EXPECT_FALSE(TQKDatSViewCursor(v->Rows(), 3000).Valid());
  TQKDatSView* empty = t->Select("ID < 0");
  EXPECT_FALSE(TQKDatSViewCursor(empty->Rows()).Valid());
}

}  // namespace
}  // namespace qk::test
