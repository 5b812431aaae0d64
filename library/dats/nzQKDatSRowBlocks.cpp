// The row block list of a view: rows in blocks indexed by a Fenwick tree
// of the block sizes, with per-row aggregate slots, and the read-only
// span and the sequential cursor over it.
#include <algorithm>
#include <cmath>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// ---------------------------------------------------------------------------
// Row list with aggregate slots
// ---------------------------------------------------------------------------
TQKDatSRowListWithAggregates::~TQKDatSRowListWithAggregates() { Clear(); }

// Finds the block that holds row `i` through Locate, then records that block's row array and its
// index range in the span before returning the row. The range runs from blockLo_ (inclusive) to
// blockHi_ (exclusive). For example, a block that starts at row 128 and holds 64 rows gives
// blockLo_ 128 and blockHi_ 192, and row 130 is then blockRows_[2].
TQKDatSRow* TQKDatSRowSpan::ListRow(int i) const noexcept {
  int start;
  size_t b = list_->Locate(i, start);
  const auto& blk = list_->blocks_[b];
  blockRows_ = blk.rows.data();
  blockLo_ = start;
  blockHi_ = blockLo_ + int(blk.rows.size());
  return blockRows_[i - blockLo_];
}

// Copies the list's stamp_ so the cursor can compare it with the list's later changes. An index
// before the start leaves the cursor at index -1 and block 0. An index past the end leaves it at
// Count() and blocks_.size(). In both of these cases all three row pointers stay null.
void TQKDatSViewCursor::Place(int i) noexcept {
  const TQKDatSRowListWithAggregates& rows = *list_;
  stamp_ = rows.stamp_;
  cur_ = begin_ = end_ = nullptr;
  if (i < 0 || i >= rows.Count()) {
    index_ = i < 0 ? -1 : rows.Count();
    block_ = i < 0 ? 0 : rows.blocks_.size();
    return;
  }
  int first;
  // Locate also returns the index of the block's first row. For example, with a first block of 64
  // rows, i = 70 gives block 1 with first = 64, so cur_ is begin_ + 6.
  block_ = rows.Locate(i, first);
  const auto& blk = rows.blocks_[block_];
  begin_ = blk.rows.data();
  end_ = begin_ + blk.rows.size();
  cur_ = begin_ + (i - first);
  index_ = i;
}

// Steps to the first non-empty block after block_ and places cur_ on its first row. Empty blocks
// are skipped because TakeOut keeps one empty block when it empties the only block. Past the last
// block, block_ equals blocks_.size() and the pointers are null.
void TQKDatSViewCursor::NextBlock() noexcept {
  const auto& blocks = list_->blocks_;
  while (++block_ < blocks.size()) {
    if (blocks[block_].rows.empty()) continue;
    cur_ = begin_ = blocks[block_].rows.data();
    end_ = cur_ + blocks[block_].rows.size();
    return;
  }
  cur_ = begin_ = end_ = nullptr;
}

void TQKDatSViewCursor::PriorBlock() noexcept {
  const auto& blocks = list_->blocks_;
  // The decrement is a post-decrement on an unsigned index, so a test at 0 still wraps block_
  // around. The reset after the loop puts it back to 0.
  while (block_-- > 0) {
    if (blocks[block_].rows.empty()) continue;
    begin_ = blocks[block_].rows.data();
    end_ = begin_ + blocks[block_].rows.size();
    // Moving backwards, the cursor enters a block at its last row, not its first.
    cur_ = end_ - 1;
    return;
  }
  block_ = 0;
  cur_ = begin_ = end_ = nullptr;
}

// Gives the rows in list order, one block after another, in a single allocation sized by count_.
std::vector<TQKDatSRow*> TQKDatSRowListWithAggregates::ToVector() const {
  std::vector<TQKDatSRow*> out;
  out.reserve(size_t(count_));
  for (const TBlock& b : blocks_) out.insert(out.end(), b.rows.begin(), b.rows.end());
  return out;
}

// A linear scan over all blocks. `start` accumulates the sizes of the blocks already passed,
// turning a position in a block into a list index. Returns -1 when the row is absent.
int TQKDatSRowListWithAggregates::IndexOf(const TQKDatSRow* row) const noexcept {
  int start = 0;
  for (const TBlock& b : blocks_) {
    auto it = std::find(b.rows.begin(), b.rows.end(), row);
    if (it != b.rows.end()) return start + int(it - b.rows.begin());
    start += int(b.rows.size());
  }
  return -1;
}

// The cell is found at (row - start) * stride_ + slot within the block's slot array. The early
// return when the pointer is already there avoids a Release that could free the value before it is
// re-stored. AddRef comes before Release for the same reason.
void TQKDatSRowListWithAggregates::SetValue(int row, int slot, TQKDatSAggregateValue* v) noexcept {
  int start;
  size_t b = Locate(row, start);
  TQKDatSAggregateValue*& p = blocks_[b].slots[size_t(row - start) * size_t(stride_) + size_t(slot)];
  if (p == v) return;
  if (v) v->AddRef();
  if (p) p->Release();
  p = v;
}

// Takes the lowest clear bit of used_, so a freed slot is reused before new room is added. When
// all 64 bits are set, an error is raised.
int TQKDatSRowListWithAggregates::TakeSlot() {
  int s = 0;
  while (s < 64 && (used_ >> s) & 1u) ++s;
  if (s >= 64) QKDatSError(ecDatSTooManyAggregates);
  if (s >= stride_) {
    // Room for a few more (never beyond the 64 slots: a row's slots are
    // copied through fixed arrays of 64 when it moves).
    const size_t ns = std::min(size_t(s) + 4, size_t(64));
    // New arrays first, so that a failed allocation changes nothing.
    std::vector<std::vector<TQKDatSAggregateValue*>> fresh(blocks_.size());
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const TBlock& blk = blocks_[b];
      fresh[b].assign(blk.rows.size() * ns, nullptr);
      for (size_t r = 0; r < blk.rows.size(); ++r)
        for (int k = 0; k < stride_; ++k) fresh[b][r * ns + size_t(k)] = blk.slots[r * size_t(stride_) + size_t(k)];
    }
    // The swaps cannot throw, so once every new array exists, the layout change commits without
    // any partial state.
    for (size_t b = 0; b < blocks_.size(); ++b) blocks_[b].slots.swap(fresh[b]);
    stride_ = int(ns);
  }
  used_ |= uint64_t(1) << s;
  // A reused slot may still hold values from its previous use; ClearSlot releases them so the new
  // aggregate starts empty.
  ClearSlot(s);
  return s;
}

void TQKDatSRowListWithAggregates::ClearSlot(int slot) noexcept {
  // A slot at or beyond stride_ has no storage yet, so there is nothing to release.
  if (slot < 0 || slot >= stride_) return;
  for (TBlock& blk : blocks_)
    for (size_t r = 0; r < blk.rows.size(); ++r) {
      TQKDatSAggregateValue*& p = blk.slots[r * size_t(stride_) + size_t(slot)];
      if (p) p->Release();
      p = nullptr;
    }
}

void TQKDatSRowListWithAggregates::FreeSlot(int slot) noexcept {
  // FreeSlot checks against 64 rather than stride_ because a slot bit can only be 0 to 63.
  // ClearSlot ignores any slot that has no storage.
  if (slot < 0 || slot >= 64) return;
  ClearSlot(slot);
  used_ &= ~(uint64_t(1) << slot);
}

// Builds the tree in one linear pass. Each tree_[k] starts as the size of block k-1 and then adds
// its total into its parent k + (k & -k); ~k + 1 is the two's-complement negation of k. Example:
// block sizes 3, 5 and 2 give tree [0, 3, 8, 2], and the first three blocks sum to tree[3] +
// tree[2] = 10.
void TQKDatSRowListWithAggregates::Reindex() noexcept {
  const size_t nb = blocks_.size();
  tree_.resize(nb + 1);  // within the reserved capacity
  tree_[0] = 0;
  for (size_t k = 1; k <= nb; ++k) tree_[k] = int(blocks_[k - 1].rows.size());
  for (size_t k = 1; k <= nb; ++k) {
    size_t parent = k + (k & (~k + 1));
    if (parent <= nb) tree_[parent] += tree_[k];
  }
}

// Adopts the stride_ pointers in `slots` as they are, without an AddRef: the caller hands over its
// references. An index out of range appends. Bumping stamp_ makes every cursor placed earlier see
// a different stamp.
void TQKDatSRowListWithAggregates::InsertRaw(int index, TQKDatSRow* row, TQKDatSAggregateValue* const* slots) {
  ++stamp_;
  if (index < 0 || index > count_) index = count_;
  const size_t st = size_t(stride_);
  if (blocks_.empty()) {
    TBlock blk;
    blk.rows.reserve(64);
    blk.rows.push_back(row);
    blk.slots.assign(slots, slots + st);
    tree_.reserve(8);
    blocks_.reserve(4);
    blocks_.push_back(std::move(blk));
    count_ = 1;
    Reindex();
    return;
  }
  // The block that holds `index` (the last one for an append).
  int start = 0;
  size_t b;
  // An append goes to the last block directly, because Locate covers only existing indexes 0 to
  // count_ - 1.
  if (index == count_) {
    b = blocks_.size() - 1;
    start = count_ - int(blocks_.back().rows.size());
  } else {
    b = Locate(index, start);
  }
  size_t off = size_t(index - start);
  // A full block is split into two halves, and the new row goes to whichever half holds its
  // offset. With 2h rows, offset h + 3 becomes offset 3 in the upper block, while offset h stays
  // at the end of the lower block.
  if (blocks_[b].rows.size() >= kBlockMax) {
    // Split a full block in two halves; everything that can fail is
    // allocated before the list changes.
    tree_.reserve(blocks_.size() + 2);
    blocks_.reserve(blocks_.size() + 1);
    TBlock& blk = blocks_[b];
    const size_t half = blk.rows.size() / 2;
    TBlock upper;
    upper.rows.reserve(kBlockMax);
    upper.slots.reserve(kBlockMax * st);
    upper.rows.assign(blk.rows.begin() + ptrdiff_t(half), blk.rows.end());
    upper.slots.assign(blk.slots.begin() + ptrdiff_t(half * st), blk.slots.end());
    blk.rows.resize(half);
    blk.slots.resize(half * st);
    blocks_.insert(blocks_.begin() + ptrdiff_t(b) + 1, std::move(upper));
    Reindex();
    if (off > half) {
      ++b;
      off -= half;
    }
  }
  TBlock& dst = blocks_[b];
  // The slots go in before the row. If the row insert throws, the erase below takes the slots back
  // out, so rows and slots stay aligned at stride_ cells per row.
  dst.slots.insert(dst.slots.begin() + ptrdiff_t(off * st), slots, slots + st);
  try {
    dst.rows.insert(dst.rows.begin() + ptrdiff_t(off), row);
  } catch (...) {
    dst.slots.erase(dst.slots.begin() + ptrdiff_t(off * st), dst.slots.begin() + ptrdiff_t((off + 1) * st));
    throw;
  }
  ++count_;
  // Only block b's size changed here. A full Reindex is needed only when blocks are added or
  // removed.
  AddToBlock(b, 1);
}

// The index must be valid; it is not checked. The row's stride_ slot pointers are copied out to
// the caller, who then owns those references. Only the list's copies are erased, so nothing is
// released here.
TQKDatSRow* TQKDatSRowListWithAggregates::TakeOut(int index, TQKDatSAggregateValue** slots) noexcept {
  ++stamp_;
  const size_t st = size_t(stride_);
  int start;
  size_t b = Locate(index, start);
  TBlock& blk = blocks_[b];
  size_t off = size_t(index - start);
  TQKDatSRow* row = blk.rows[off];
  auto s0 = blk.slots.begin() + ptrdiff_t(off * st);
  std::copy(s0, s0 + ptrdiff_t(st), slots);
  blk.slots.erase(s0, s0 + ptrdiff_t(st));
  blk.rows.erase(blk.rows.begin() + ptrdiff_t(off));
  --count_;
  // An emptied block is dropped only while other blocks remain. The last block stays, even when
  // empty.
  if (blk.rows.empty() && blocks_.size() > 1) {
    blocks_.erase(blocks_.begin() + ptrdiff_t(b));
    Reindex();
  } else {
    AddToBlock(b, -1);
  }
  return row;
}

void TQKDatSRowListWithAggregates::Insert(int index, TQKDatSRow* row) {
  // 64 entries cover any stride, because TakeSlot never grows stride_ beyond 64.
  TQKDatSAggregateValue* none[64] = {};
  InsertRaw(index, row, none);
}

void TQKDatSRowListWithAggregates::Erase(int index) noexcept {
  // TakeOut hands the references to this array; each one is released here because the row leaves
  // the list.
  TQKDatSAggregateValue* slots[64];
  TakeOut(index, slots);
  for (int k = 0; k < stride_; ++k)
    if (slots[k]) slots[k]->Release();
}

// `to` is the row's final index. Example: rows ABCDE within one block, moving from 1 to 3, gives
// ACDBE. The row's slots rotate by the same amount so they stay with it.
void TQKDatSRowListWithAggregates::Move(int from, int to) {
  if (from == to) return;
  ++stamp_;
  int start;
  size_t b = Locate(from, start);
  if (to >= start && to < start + int(blocks_[b].rows.size())) {
    // Within one block: a rotation, nothing allocated.
    TBlock& blk = blocks_[b];
    const size_t st = size_t(stride_);
    size_t f = size_t(from - start), t = size_t(to - start);
    auto rot = [](auto first, auto middle, auto last) { std::rotate(first, middle, last); };
    if (f < t) {
      rot(blk.rows.begin() + ptrdiff_t(f), blk.rows.begin() + ptrdiff_t(f + 1), blk.rows.begin() + ptrdiff_t(t + 1));
      rot(blk.slots.begin() + ptrdiff_t(f * st), blk.slots.begin() + ptrdiff_t((f + 1) * st),
          blk.slots.begin() + ptrdiff_t((t + 1) * st));
    } else {
      rot(blk.rows.begin() + ptrdiff_t(t), blk.rows.begin() + ptrdiff_t(f), blk.rows.begin() + ptrdiff_t(f + 1));
      rot(blk.slots.begin() + ptrdiff_t(t * st), blk.slots.begin() + ptrdiff_t(f * st),
          blk.slots.begin() + ptrdiff_t((f + 1) * st));
    }
    return;
  }
  TQKDatSAggregateValue* slots[64];
  // After TakeOut the list is one row shorter, so inserting at `to` lands the row exactly at its
  // final index.
  TQKDatSRow* row = TakeOut(from, slots);
  try {
    InsertRaw(to, row, slots);
  } catch (...) {
    // Put the row back where it was (its block kept its capacity unless
    // it was the block's only row, then a fresh one-row block is made).
    try {
      InsertRaw(from, row, slots);
    } catch (...) {
      // If even the re-insert fails, the slot references taken out are released so that no value
      // stays referenced by a row outside the list.
      for (int k = 0; k < stride_; ++k)
        if (slots[k]) slots[k]->Release();
    }
    throw;
  }
}

void TQKDatSRowListWithAggregates::Clear() noexcept {
  // Releases every slot value and drops all blocks. stride_ and used_ stay as they are, so slots
  // that were taken remain taken for the rows added later.
  ++stamp_;
  for (TBlock& blk : blocks_)
    for (TQKDatSAggregateValue* p : blk.slots)
      if (p) p->Release();
  blocks_.clear();
  tree_.clear();
  count_ = 0;
}

// Builds blocks of kFill rows each; nb is the rounded-up quotient. For example, with kFill = h, a
// list of 2h + 1 rows gives three blocks of h, h and 1 rows. Every slot starts null.
void TQKDatSRowListWithAggregates::Assign(std::vector<TQKDatSRow*>&& rows) {
  Clear();
  // Blocks start half full so that rows inserted later find room.
  constexpr size_t kFill = kBlockMax / 2;
  const size_t st = size_t(stride_);
  try {
    size_t nb = (rows.size() + kFill - 1) / kFill;
    blocks_.reserve(nb);
    tree_.reserve(nb + 1);
    for (size_t i = 0; i < rows.size(); i += kFill) {
      size_t e = std::min(rows.size(), i + kFill);
      TBlock blk;
      // A full start block gets its whole room at once; a short one (a small
      // view, the last block) only what it holds, so that rebuilding a small
      // view costs no large allocation.
      if (e - i == kFill) blk.rows.reserve(kBlockMax);
      blk.rows.assign(rows.begin() + ptrdiff_t(i), rows.begin() + ptrdiff_t(e));
      blk.slots.assign((e - i) * st, nullptr);
      blocks_.push_back(std::move(blk));
    }
    count_ = int(rows.size());
    Reindex();
  } catch (...) {
    // On failure the list ends up empty and `rows` is left untouched. `rows` is cleared only after
    // a success.
    Clear();
    throw;
  }
  rows.clear();
}

}  // namespace qk
