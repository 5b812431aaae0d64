// The storage's invariants as code: every operation of a row's life leaves
// the rows, the journal and the views sound, and each check fires on a
// structure broken by hand (then mended before it is freed).
#include "dats_test_support.h"

namespace qk {

// Friend of the checked structures: breaks and mends their fields.
struct TQKDatSInvariantProbe {
  static int& TreeEntry(TQKDatSRowListWithAggregates& l, size_t k) { return l.tree_[k]; }
  static int& Count(TQKDatSRowListWithAggregates& l) { return l.count_; }
  static void Insert(TQKDatSRowListWithAggregates& l, int index, TQKDatSRow* r) { l.Insert(index, r); }
  static int& Count(TQKDatSUpdatesJournal& j) { return j.count_; }
  static int64_t& Counter(TQKDatSUpdatesJournal& j) { return j.counter_; }
  static TQKDatSRowState& State(TQKDatSRow& r) { return r.state_; }
};

namespace test {
namespace {

using P = TQKDatSInvariantProbe;

TEST(DatSInvariants, EveryStepOfARowsLifeLeavesTheStorageSound) {
  for (bool registry : {false, true}) {
    SCOPED_TRACE(registry ? "updates registry on" : "updates registry off");
    TQKDatSManager m;
    m.SetUpdatesRegistry(registry);
    TQKDatSTable* t = MakeSimpleTable(m, "T");
    TQKDatSView* v = t->Select("Amount >= 0", "Name");
    v->Aggregates().Add("S", "Sum(Amount)", 0);
    for (int i = 0; i < 40; ++i) FetchRow(t, i, "n" + std::to_string(i % 7), double(i));
    QK_DATS_ASSERT_INVARIANTS(*t);
    TQKDatSRow* ins = InsertRow(t, 100, "a", 5);
    QK_DATS_ASSERT_INVARIANTS(*t);
    TQKDatSRow* r = t->Rows()[3];
    r->BeginEdit();
    std::string n = "zz";
    r->SetData(1, n.data(), n.size());
    QK_DATS_ASSERT_INVARIANTS(*t);  // an open edit
    r->EndEdit();
    QK_DATS_ASSERT_INVARIANTS(*t);
    t->Rows()[5]->Delete();
    QK_DATS_ASSERT_INVARIANTS(*t);
    r->RejectChanges();
    QK_DATS_ASSERT_INVARIANTS(*t);
    ins->AcceptChanges();
    QK_DATS_ASSERT_INVARIANTS(*t);
    t->Journal().AcceptChanges();
    QK_DATS_ASSERT_INVARIANTS(*t);
    EXPECT_EQ(t->CheckInvariants(), "");
    EXPECT_EQ(v->CheckInvariants(), "");
  }
}

TEST(DatSInvariants, TheBlockListCheckFiresOnABrokenIndexOrCount) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  for (int i = 0; i < 3; ++i) FetchRow(t, i, "x", 1);
  TQKDatSRowListWithAggregates l;
  for (int i = 0; i < 3; ++i) P::Insert(l, i, t->Rows()[i]);
  EXPECT_EQ(l.CheckInvariants(), "");
  P::Count(l) += 1;
  EXPECT_EQ(l.CheckInvariants(), "count differs from the rows in the blocks");
  P::Count(l) -= 1;
  P::TreeEntry(l, 1) += 1;
  EXPECT_EQ(l.CheckInvariants(), "block index disagrees with the block sizes (at 0)");
  P::TreeEntry(l, 1) -= 1;
  EXPECT_EQ(l.CheckInvariants(), "");
}

TEST(DatSInvariants, TheJournalCheckFiresOnABrokenCountOrSequence) {
  TQKDatSManager m;
  m.SetUpdatesRegistry(true);
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  InsertRow(t, 1, "a", 1);
  InsertRow(t, 2, "b", 2);
  TQKDatSUpdatesJournal& j = t->Journal();
  EXPECT_EQ(j.CheckInvariants(), "");
  P::Count(j) += 1;
  EXPECT_EQ(j.CheckInvariants(), "fewer linked rows than the count");
  P::Count(j) -= 2;
  EXPECT_EQ(j.CheckInvariants(), "more linked rows than the count");
  P::Count(j) += 1;
  int64_t saved = P::Counter(j);
  P::Counter(j) = 1;
  EXPECT_EQ(j.CheckInvariants(), "sequence number not yet handed out (at 1)");
  P::Counter(j) = saved;
  EXPECT_EQ(j.CheckInvariants(), "");
}

TEST(DatSInvariants, TheRowCheckFiresWhenStateAndBuffersDisagree) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* fetched = FetchRow(t, 1, "a", 1);
  TQKDatSRow* inserted = InsertRow(t, 2, "b", 2);
  EXPECT_EQ(fetched->CheckInvariants(), "");
  EXPECT_EQ(inserted->CheckInvariants(), "");
  // An unchanged row said to be modified has no current buffer.
  P::State(*fetched) = rsModified;
  EXPECT_EQ(fetched->CheckInvariants(), "modified without both an original and a current buffer");
  // An inserted row said to be unchanged has no original buffer.
  P::State(*inserted) = rsUnchanged;
  EXPECT_EQ(inserted->CheckInvariants(), "unchanged without an original buffer");
  P::State(*inserted) = rsInserted;
  // An unchanged row said to be deleted keeps its buffers but is not journaled.
  P::State(*fetched) = rsDeleted;
  EXPECT_EQ(fetched->CheckInvariants(), "a changed row missing from the journal");
  P::State(*fetched) = rsUnchanged;
  EXPECT_EQ(t->CheckInvariants(), "");
}

}  // namespace
}  // namespace test
}  // namespace qk
