// Invariants as code: the checks of the row block list, the updates
// journal, rows, views and tables, and the assertion that reports a broken
// one (QK_DATS_ASSERT_INVARIANTS).
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// An empty string means the invariant holds and nothing happens. Otherwise the report goes to
// stderr as file:line and the process aborts, so no exception escapes.
void DatSAssertInvariants(const std::string& broken, const char* what, const char* file, int line) noexcept {
  if (broken.empty()) return;
  std::fprintf(stderr, "%s:%d: invariant of %s broken: %s\n", file, line, what, broken.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {
// Tags a message with a position: At("empty block", 3) gives "empty block (at 3)".
std::string At(std::string_view what, int64_t index) {
  return std::string(what) + " (at " + std::to_string(index) + ")";
}
}  // namespace

// ---------------------------------------------------------------------------
// Row block list
// ---------------------------------------------------------------------------
std::string TQKDatSRowListWithAggregates::CheckInvariants() const {
  const size_t nb = blocks_.size();
  // The Fenwick index is 1-based, so nb blocks need at least nb + 1 entries with entry 0 unused.
  if (tree_.size() < nb + 1) return "block index shorter than the block list";
  int64_t total = 0;
  for (size_t b = 0; b < nb; ++b) {
    const TBlock& bl = blocks_[b];
    // An empty block is allowed only as the single block of an empty list.
    if (bl.rows.empty() && !(nb == 1 && count_ == 0)) return At("empty block", int64_t(b));
    if (bl.rows.size() > kBlockMax) return At("block over its maximum size", int64_t(b));
    // Each row owns stride_ slots, so a block of 4 rows with stride 3 needs 12.
    if (bl.slots.size() != bl.rows.size() * size_t(stride_)) return At("slot array not one stride per row", int64_t(b));
    for (TQKDatSRow* r : bl.rows)
      if (!r) return At("null row in block", int64_t(b));
    total += int64_t(bl.rows.size());
    // The Fenwick prefix sum up to this block equals the sizes so far.
    int64_t prefix = 0;
    // k & (~k + 1) is k's lowest set bit. For b = 5 the walk adds tree_[6], then tree_[4], and
    // stops at 0, which covers blocks 0 to 5.
    for (size_t k = b + 1; k > 0; k -= k & (~k + 1)) prefix += tree_[k];
    if (prefix != total) return At("block index disagrees with the block sizes", int64_t(b));
  }
  if (total != count_) return "count differs from the rows in the blocks";
  if (stride_ < 0 || stride_ > 64) return "stride outside 0..64";
  // The shift is skipped at 64, where every slot bit may be in use; with stride 3 only bits 0 to 2
  // of used_ may be set.
  if (stride_ < 64 && (used_ >> stride_) != 0) return "a slot in use beyond the stride";
  return {};
}

// ---------------------------------------------------------------------------
// Updates journal
// ---------------------------------------------------------------------------
std::string TQKDatSUpdatesJournal::CheckInvariants() const {
  // Both ends are null exactly when the count is zero.
  if ((oldest_ == nullptr) != (count_ == 0) || (newest_ == nullptr) != (count_ == 0))
    return "ends and count disagree";
  if (count_ < 0) return "negative count";
  int n = 0;
  int64_t lastSeq = -1;
  const TQKDatSRow* prev = nullptr;
  for (const TQKDatSRow* r = oldest_; r; r = r->ext_ ? r->ext_->jNext : nullptr) {
    // Counting before the checks stops the walk on a cycle: it ends as soon as more rows are seen
    // than the count.
    if (++n > count_) return "more linked rows than the count";
    if (!r->ext_) return At("linked row without its links", n - 1);
    if (r->ext_->jPrev != prev) return At("back link does not point to the row before", n - 1);
    // Sequence numbers rise strictly from oldest to newest, and all lie below counter_, the next
    // one to hand out.
    if (r->ext_->jSeq <= lastSeq) return At("sequence numbers not rising", n - 1);
    if (r->ext_->jSeq >= counter_) return At("sequence number not yet handed out", n - 1);
    lastSeq = r->ext_->jSeq;
    prev = r;
  }
  if (n != count_) return "fewer linked rows than the count";
  if (prev != newest_) return "the last linked row is not the newest";
  return {};
}

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------
std::string TQKDatSRow::CheckInvariants() const {
  // The three version buffers must be distinct where present; several may be null.
  if ((original_ && (original_ == current_ || original_ == proposed_)) || (current_ && current_ == proposed_))
    return "one buffer shared by two versions";
  // A transient state is judged by the state beneath it, and that one may not be transient.
  TQKDatSRowState s = DatSIsTransient(state_) ? prevState_ : state_;
  if (DatSIsTransient(s)) return "a transient state over a transient state";
  if (s == rsEditing) {
    if (!proposed_) return "editing without a proposed buffer";
    // Only inserted, modified, unchanged or detached rows can be under edit; the buffer checks
    // below then apply to that underlying state.
    if (prevState_ != rsInserted && prevState_ != rsModified && prevState_ != rsUnchanged && prevState_ != rsDetached)
      return "editing over a state that cannot be edited";
    s = prevState_;
  } else if (proposed_ && s != rsDetached && !DatSIsImporting(s)) {
    // Outside an edit a proposed buffer is allowed only for detached or importing rows.
    return "a proposed buffer outside an edit";
  }
  // Unchanged rows hold an original buffer and no current one, inserted rows need a current one,
  // modified rows both, and deleted rows an original one; other states have no buffer rule.
  switch (s) {
    case rsUnchanged:
      if (!original_) return "unchanged without an original buffer";
      if (current_) return "unchanged with a current buffer";
      break;
    case rsInserted:
      if (!current_) return "inserted without a current buffer";
      break;
    case rsModified:
      if (!original_ || !current_) return "modified without both an original and a current buffer";
      break;
    case rsDeleted:
      if (!original_) return "deleted without an original buffer";
      break;
    default:
      break;
  }
  // Rows of a table's list journal their changes; nested and detached rows do not.
  if (table_ && owner_ == &table_->rows_ && state_ != rsEditing && !DatSIsTransient(state_)) {
    bool changed = s == rsInserted || s == rsModified || s == rsDeleted;
    bool journaled = JournalSequence() >= 0;
    // Only for rows owned by the table's own list and not under edit or in a transient state: a
    // changed row needs a journal sequence of 0 or more, and an unchanged one a negative sequence.
    if (changed && !journaled) return "a changed row missing from the journal";
    if (!changed && journaled) return "an unchanged row in the journal";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Views and tables
// ---------------------------------------------------------------------------
std::string TQKDatSView::CheckInvariants() {
  // The block structure is checked first, because the cursor walk below relies on it.
  std::string b = rows_.CheckInvariants();
  if (!b.empty()) return "row blocks: " + b;
  TQKDatSTable* t = Table();
  TQKDatSRow* prev = nullptr;
  for (TQKDatSViewCursor c(rows_); c.Valid(); c.Next()) {
    TQKDatSRow* r = c.Row();
    if (t && r->Table() != t) return At("a row of another table", c.Index());
    if (r->State() == rsEditing) {
      prev = nullptr;  // an open edit may sit anywhere until it ends
      continue;
    }
    // Order is checked only for a usable view with a current sort; neighbours that compare equal
    // are allowed.
    if (usable_ && currentSort_ && prev &&
        currentSort_->CompareKeyed(prev, rvDefault, r, rvDefault, nullptr, {}, -1) > 0)
      return At("rows out of the sort's order", c.Index());
    prev = r;
  }
  return {};
}

std::string TQKDatSTable::CheckInvariants() {
  // Tracks the row pointers seen so far to catch a row listed twice.
  std::unordered_set<const TQKDatSRow*> seen;
  for (int i = 0; i < rows_.Count(); ++i) {
    TQKDatSRow* r = rows_[i];
    if (!r) return At("null row in the table", i);
    if (r->Table() != this) return At("a row of another table", i);
    if (!seen.insert(r).second) return At("a row twice in the table", i);
    std::string b = r->CheckInvariants();
    if (!b.empty()) return At("row: " + b, i);
  }
  std::string j = Journal().CheckInvariants();
  if (!j.empty()) return "journal: " + j;
  for (int i = 0; i < views_.Count(); ++i) {
    // Items that are not views, and views that are not usable, are skipped.
    auto* v = dynamic_cast<TQKDatSView*>(views_[i]);
    if (!v || !v->Usable()) continue;
    std::string b = v->CheckInvariants();
    // Stops at the first broken view and names it.
    if (!b.empty()) return "view " + v->Name() + ": " + b;
  }
  return {};
}

}  // namespace qk
