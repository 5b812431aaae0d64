// Views: the row list with aggregate slots, the mechanisms (row states,
// expression filter, sort, range, nested rows), sorting and searching, and
// the view that keeps an ordered, filtered list of a table's rows in step
// with the table.
#include <algorithm>
#include <cmath>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// ---------------------------------------------------------------------------
// Row list with aggregate slots
// ---------------------------------------------------------------------------
TQKDatSRowListWithAggregates::~TQKDatSRowListWithAggregates() { Clear(); }

TQKDatSRow* TQKDatSRowSpan::ListRow(int i) const noexcept {
  int start;
  size_t b = list_->Locate(i, start);
  const auto& blk = list_->blocks_[b];
  blockRows_ = blk.rows.data();
  blockLo_ = start;
  blockHi_ = blockLo_ + int(blk.rows.size());
  return blockRows_[i - blockLo_];
}

TQKDatSViewCursor::TQKDatSViewCursor(const TQKDatSRowListWithAggregates& rows, int start) noexcept
    : list_(&rows) {
  if (start < 0 || start >= rows.Count()) {
    index_ = rows.Count();
    block_ = rows.blocks_.size();
    return;
  }
  int first;
  block_ = rows.Locate(start, first);
  const auto& blk = rows.blocks_[block_];
  cur_ = blk.rows.data() + (start - first);
  end_ = blk.rows.data() + blk.rows.size();
  index_ = start;
}

void TQKDatSViewCursor::NextBlock() noexcept {
  const auto& blocks = list_->blocks_;
  while (++block_ < blocks.size()) {
    if (blocks[block_].rows.empty()) continue;
    cur_ = blocks[block_].rows.data();
    end_ = cur_ + blocks[block_].rows.size();
    return;
  }
  cur_ = end_ = nullptr;
}

std::vector<TQKDatSRow*> TQKDatSRowListWithAggregates::ToVector() const {
  std::vector<TQKDatSRow*> out;
  out.reserve(size_t(count_));
  for (const TBlock& b : blocks_) out.insert(out.end(), b.rows.begin(), b.rows.end());
  return out;
}

int TQKDatSRowListWithAggregates::IndexOf(const TQKDatSRow* row) const noexcept {
  int start = 0;
  for (const TBlock& b : blocks_) {
    auto it = std::find(b.rows.begin(), b.rows.end(), row);
    if (it != b.rows.end()) return start + int(it - b.rows.begin());
    start += int(b.rows.size());
  }
  return -1;
}

void TQKDatSRowListWithAggregates::SetValue(int row, int slot, TQKDatSAggregateValue* v) noexcept {
  int start;
  size_t b = Locate(row, start);
  TQKDatSAggregateValue*& p = blocks_[b].slots[size_t(row - start) * size_t(stride_) + size_t(slot)];
  if (p == v) return;
  if (v) v->AddRef();
  if (p) p->Release();
  p = v;
}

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
    for (size_t b = 0; b < blocks_.size(); ++b) blocks_[b].slots.swap(fresh[b]);
    stride_ = int(ns);
  }
  used_ |= uint64_t(1) << s;
  ClearSlot(s);
  return s;
}

void TQKDatSRowListWithAggregates::ClearSlot(int slot) noexcept {
  if (slot < 0 || slot >= stride_) return;
  for (TBlock& blk : blocks_)
    for (size_t r = 0; r < blk.rows.size(); ++r) {
      TQKDatSAggregateValue*& p = blk.slots[r * size_t(stride_) + size_t(slot)];
      if (p) p->Release();
      p = nullptr;
    }
}

void TQKDatSRowListWithAggregates::FreeSlot(int slot) noexcept {
  if (slot < 0 || slot >= 64) return;
  ClearSlot(slot);
  used_ &= ~(uint64_t(1) << slot);
}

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

void TQKDatSRowListWithAggregates::InsertRaw(int index, TQKDatSRow* row, TQKDatSAggregateValue* const* slots) {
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
  if (index == count_) {
    b = blocks_.size() - 1;
    start = count_ - int(blocks_.back().rows.size());
  } else {
    b = Locate(index, start);
  }
  size_t off = size_t(index - start);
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
  dst.slots.insert(dst.slots.begin() + ptrdiff_t(off * st), slots, slots + st);
  try {
    dst.rows.insert(dst.rows.begin() + ptrdiff_t(off), row);
  } catch (...) {
    dst.slots.erase(dst.slots.begin() + ptrdiff_t(off * st), dst.slots.begin() + ptrdiff_t((off + 1) * st));
    throw;
  }
  ++count_;
  AddToBlock(b, 1);
}

TQKDatSRow* TQKDatSRowListWithAggregates::TakeOut(int index, TQKDatSAggregateValue** slots) noexcept {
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
  if (blk.rows.empty() && blocks_.size() > 1) {
    blocks_.erase(blocks_.begin() + ptrdiff_t(b));
    Reindex();
  } else {
    AddToBlock(b, -1);
  }
  return row;
}

void TQKDatSRowListWithAggregates::Insert(int index, TQKDatSRow* row) {
  TQKDatSAggregateValue* none[64] = {};
  InsertRaw(index, row, none);
}

void TQKDatSRowListWithAggregates::Erase(int index) noexcept {
  TQKDatSAggregateValue* slots[64];
  TakeOut(index, slots);
  for (int k = 0; k < stride_; ++k)
    if (slots[k]) slots[k]->Release();
}

void TQKDatSRowListWithAggregates::Move(int from, int to) {
  if (from == to) return;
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
  TQKDatSRow* row = TakeOut(from, slots);
  try {
    InsertRaw(to, row, slots);
  } catch (...) {
    // Put the row back where it was (its block kept its capacity unless
    // it was the block's only row, then a fresh one-row block is made).
    try {
      InsertRaw(from, row, slots);
    } catch (...) {
      for (int k = 0; k < stride_; ++k)
        if (slots[k]) slots[k]->Release();
    }
    throw;
  }
}

void TQKDatSRowListWithAggregates::Clear() noexcept {
  for (TBlock& blk : blocks_)
    for (TQKDatSAggregateValue* p : blk.slots)
      if (p) p->Release();
  blocks_.clear();
  tree_.clear();
  count_ = 0;
}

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
      blk.rows.reserve(kBlockMax);
      blk.rows.assign(rows.begin() + ptrdiff_t(i), rows.begin() + ptrdiff_t(e));
      blk.slots.assign((e - i) * st, nullptr);
      blocks_.push_back(std::move(blk));
    }
    count_ = int(rows.size());
    Reindex();
  } catch (...) {
    Clear();
    throw;
  }
  rows.clear();
}

// ---------------------------------------------------------------------------
// Mechanism base
// ---------------------------------------------------------------------------
TQKDatSView* TQKDatSMechBase::View() const noexcept {
  return owner_ ? dynamic_cast<TQKDatSView*>(owner_->Owner()) : nullptr;
}

bool TQKDatSMechBase::IsUsable() const {
  TQKDatSView* v = View();
  return active_ && v && v->Usable();
}

void TQKDatSMechBase::SetActive(bool v) {
  if (v == active_) return;
  active_ = v;
  UpdateActivity();
}

void TQKDatSMechBase::SetNavigationOnly(bool v) {
  if (v == navigationOnly_) return;
  DefinitionChanged();
  navigationOnly_ = v;
}

void TQKDatSMechBase::UpdateActivity() {
  bool u = IsUsable();
  if (u == effective_) return;
  try {
    ApplyActivation(u);
  } catch (...) {
    effective_ = false;
    if (u) active_ = false;
    throw;
  }
}

void TQKDatSMechBase::ApplyActivation(bool active) {
  effective_ = active;
  if (TQKDatSView* v = View()) Notify(nkMechanismChanged, this, v);
}

void TQKDatSMechBase::DefinitionChanged() { SetActive(false); }

// ---------------------------------------------------------------------------
// Row-state filter
// ---------------------------------------------------------------------------
void TQKDatSMechRowState::SetRowStates(TQKDatSRowStates s) {
  if (s == states_) return;
  DefinitionChanged();
  states_ = s;
}

bool TQKDatSMechRowState::AcceptRow(TQKDatSRow* row) { return states_.Has(row->State()); }

TQKDatSObject* TQKDatSMechRowState::Clone() const {
  auto* m = new TQKDatSMechRowState(states_);
  m->navigationOnly_ = navigationOnly_;
  m->active_ = active_;
  return m;
}

bool TQKDatSMechRowState::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSMechRowState*>(other);
  return o && o->states_ == states_ && o->navigationOnly_ == navigationOnly_;
}

// ---------------------------------------------------------------------------
// Expression filter
// ---------------------------------------------------------------------------
TQKDatSMechFilter::~TQKDatSMechFilter() = default;

void TQKDatSMechFilter::SetExpression(std::string_view e) {
  if (e == expression_) return;
  DefinitionChanged();
  expression_ = std::string(e);
}

void TQKDatSMechFilter::SetOptions(TQKExpressionOptions o) {
  if (o == options_) return;
  DefinitionChanged();
  options_ = o;
}

void TQKDatSMechFilter::SetCallback(TQKDatSFilterCallback cb) {
  DefinitionChanged();
  callback_ = std::move(cb);
}

void TQKDatSMechFilter::ApplyActivation(bool active) {
  if (active) {
    TQKDatSTable* t = View()->Table();
    if (!expression_.empty()) {
      auto ds = std::make_unique<TQKDatSTableExpressionDS>(t);
      evaluator_ = DatSCompile(expression_, *ds, 1, options_);
      ds_ = std::move(ds);
    }
  } else {
    evaluator_.reset();
    ds_.reset();
  }
  TQKDatSMechBase::ApplyActivation(active);
}

bool TQKDatSMechFilter::AcceptRow(TQKDatSRow* row) {
  bool ok = true;
  if (evaluator_) {
    ds_->SetPosition(row);
    try {
      ok = evaluator_->EvaluateCondition();
    } catch (...) {
      ds_->SetPosition(nullptr);
      throw;
    }
    ds_->SetPosition(nullptr);
  }
  if (ok && callback_) ok = callback_(this, row, 0);
  return ok;
}

TQKDatSObject* TQKDatSMechFilter::Clone() const {
  auto* m = new TQKDatSMechFilter();
  m->expression_ = expression_;
  m->options_ = options_;
  m->callback_ = callback_;
  m->navigationOnly_ = navigationOnly_;
  m->active_ = active_;
  return m;
}

bool TQKDatSMechFilter::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSMechFilter*>(other);
  return o && o->expression_ == expression_ && o->options_ == options_ && o->navigationOnly_ == navigationOnly_;
}

// ---------------------------------------------------------------------------
// Sort
// ---------------------------------------------------------------------------
namespace {
int SortFlags(TQKSortOptions o) noexcept {
  int f = 0;
  if (o.Has(soNoCase)) f |= QK_DATS_CMP_NOCASE;
  if (o.Has(soNullLess)) f |= QK_DATS_CMP_NULLFIRST;
  if (o.Has(soDescending)) f |= QK_DATS_CMP_DESC;
  return f;
}

// The NULL rules of row comparison: ascending, NULLs after all values
// unless nulls-first; descending, NULLs always after.
inline int NullOrder(bool has1, bool has2, int f) noexcept {
  if (!has1 && !has2) return 0;
  bool nullSmaller = (f & QK_DATS_CMP_NULLFIRST) && !(f & QK_DATS_CMP_DESC);
  return !has1 ? (nullSmaller ? -1 : 1) : (nullSmaller ? 1 : -1);
}

// Fixed-width key kinds a sort plan compares inline (the same orders as
// TQKDatSRow::CompareColumn).
enum : uint8_t { kFastNone, kFastI16, kFastI32, kFastI64, kFastU32, kFastU64, kFastDouble };

uint8_t FastKind(TQKDataType t) noexcept {
  switch (t) {
    case dtInt16: return kFastI16;
    case dtInt32: case dtTime: case dtDate: return kFastI32;
    case dtInt64: case dtCurrency: return kFastI64;
    case dtUInt32: return kFastU32;
    case dtUInt64: return kFastU64;
    case dtDouble: case dtDateTime: return kFastDouble;
    default: return kFastNone;
  }
}

template <typename T>
inline int Cmp3Of(const uint8_t* a, const uint8_t* b) noexcept {
  T x = DatSLoad<T>(a), y = DatSLoad<T>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

inline int FastCompare(uint8_t kind, const uint8_t* a, const uint8_t* b) noexcept {
  switch (kind) {
    case kFastI16: return Cmp3Of<int16_t>(a, b);
    case kFastI32: return Cmp3Of<int32_t>(a, b);
    case kFastI64: return Cmp3Of<int64_t>(a, b);
    case kFastU32: return Cmp3Of<uint32_t>(a, b);
    case kFastU64: return Cmp3Of<uint64_t>(a, b);
    default: {
      double x = DatSLoad<double>(a), y = DatSLoad<double>(b);
      double d = x - y;
      return std::fabs(d) <= 1e-13 ? 0 : (x < y ? -1 : (x > y ? 1 : 0));
    }
  }
}
}  // namespace

TQKDatSMechSort::TQKDatSMechSort()
    : TQKDatSMechBase(QK_DATS_MECH_SORT),
      cols_(std::make_unique<TQKDatSColumnSublist>()),
      desc_(std::make_unique<TQKDatSColumnSublist>()),
      noCase_(std::make_unique<TQKDatSColumnSublist>()) {}

TQKDatSMechSort::~TQKDatSMechSort() { Release(); }

void TQKDatSMechSort::SetColumns(std::string_view c) {
  if (c == columns_ && expression_.empty()) return;
  DefinitionChanged();
  columns_ = std::string(c);
  expression_.clear();
}

void TQKDatSMechSort::SetDescColumns(std::string_view c) {
  if (c == descColumns_) return;
  DefinitionChanged();
  descColumns_ = std::string(c);
}

void TQKDatSMechSort::SetNoCaseColumns(std::string_view c) {
  if (c == noCaseColumns_) return;
  DefinitionChanged();
  noCaseColumns_ = std::string(c);
}

void TQKDatSMechSort::SetExpression(std::string_view e) {
  if (e == expression_) return;
  DefinitionChanged();
  expression_ = std::string(e);
  columns_.clear();
  descColumns_.clear();
  noCaseColumns_.clear();
}

void TQKDatSMechSort::SetSortOptions(TQKSortOptions o) {
  if (optionsSet_ && o == options_) return;
  DefinitionChanged();
  options_ = o;
  optionsSet_ = true;
}

const TQKDatSColumnSublist& TQKDatSMechSort::ColumnsList() const { return *cols_; }
const TQKDatSColumnSublist& TQKDatSMechSort::NoCaseColumnsList() const { return *noCase_; }
const TQKDatSColumnSublist& TQKDatSMechSort::DescColumnsList() const { return *desc_; }

int TQKDatSMechSort::SortKind() const {
  if (effective_) return kind_;
  if (!expression_.empty()) return 1;
  size_t b = columns_.find_first_not_of(' ');
  if (b == std::string::npos || columns_.substr(b, columns_.find_last_not_of(' ') - b + 1) == "#") return 2;
  return 0;
}

void TQKDatSMechSort::Release() noexcept {
  cols_->Clear();
  desc_->Clear();
  noCase_->Clear();
  plan_.clear();
  evaluator_.reset();
  ds_.reset();
  if (TQKDatSUniqueConstraint* c = ownConstraint_) {
    ownConstraint_ = nullptr;
    try {
      if (TQKDatSList* l = c->OwnerList())
        l->Remove(c, false);
      else
        delete c;
    } catch (...) {
      DatSReportCaught("dropping a sort's own unique constraint");
    }
  }
}

void TQKDatSMechSort::ApplyActivation(bool active) {
  if (!active) {
    Release();
    effOptions_ = options_;
    TQKDatSMechBase::ApplyActivation(false);
    return;
  }
  TQKDatSView* v = View();
  TQKDatSTable* t = v->Table();
  try {
    effOptions_ = options_;
    if (!optionsSet_ && !t->CaseSensitive()) effOptions_.Include(soNoCase);
    baseFlags_ = SortFlags(effOptions_);
    int kind = SortKind();
    kind_ = kind;
    if (kind == 0) {
      cols_->Fill(t, columns_);
      desc_->Fill(t, descColumns_);
      noCase_->Fill(t, noCaseColumns_);
      for (int i = 0; i < cols_->Count(); ++i) {
        TQKDatSColumn* c = (*cols_)[i];
        if (c->IsReference()) continue;
        int f = baseFlags_;
        if (desc_->Contains(c)) f |= QK_DATS_CMP_DESC;
        if (noCase_->Contains(c)) f |= QK_DATS_CMP_NOCASE;
        // Fixed-width types are stored inline (their layout is read at
        // compare time: the table may prepare it after this).
        plan_.push_back({c->Index(), f, FastKind(c->DataType())});
      }
      if (effOptions_.Has(soUnique) || effOptions_.Has(soPrimary)) {
        if (!t->Constraints().FindUnique(columns_)) {
          auto* uc = new TQKDatSUniqueConstraint();
          uc->SetColumnNames(columns_);
          uc->SetOptions(effOptions_);
          std::string name = t->Constraints().BuildUniqueName("_QK_UC_" + v->Name());
          uc->SetName(name);
          ownConstraint_ = uc;
          t->Constraints().Insert(uc);
          uc->SetEnforce(true);
        }
      }
    } else if (kind == 1) {
      auto ds = std::make_unique<TQKDatSTableExpressionDS>(t);
      evaluator_ = DatSCompile(expression_, *ds, 4);
      ds_ = std::move(ds);
    }
  } catch (...) {
    Release();
    throw;
  }
  TQKDatSMechBase::ApplyActivation(true);
}

TQKValue TQKDatSMechSort::ExprValue(TQKDatSRow* row, TQKDatSRowVersion) {
  if (!evaluator_) return TQKValue::Null();
  ds_->SetPosition(row);
  TQKValue v;
  try {
    v = evaluator_->Evaluate();
  } catch (...) {
    ds_->SetPosition(nullptr);
    throw;
  }
  ds_->SetPosition(nullptr);
  return v;
}

int TQKDatSMechSort::CompareExprValues(const TQKValue& a, const TQKValue& b, int flags) const {
  bool e1 = a.IsEmpty(), e2 = b.IsEmpty();
  if (e1 || e2) return NullOrder(!e1, !e2, flags);
  TQKValueRelation r = QKValueCompare(a, b, flags & QK_DATS_CMP_NOCASE);
  int c = r == vrGreaterThan ? 1 : (r == vrLessThan ? -1 : 0);
  return (flags & QK_DATS_CMP_DESC) ? -c : c;
}

int TQKDatSMechSort::CompareKeyed(TQKDatSRow* a, TQKDatSRowVersion va, TQKDatSRow* b, TQKDatSRowVersion vb,
                                  const TQKDatSColumnSublist* bColumns, int flags, int count) {
  if (!effective_) return 0;
  if (kind_ == 1) {
    if (count == 0) return 0;
    return CompareExprValues(ExprValue(a, va), ExprValue(b, vb), baseFlags_ | flags);
  }
  if (kind_ == 2) {
    int r = a->RowID() < b->RowID() ? -1 : (a->RowID() > b->RowID() ? 1 : 0);
    return (baseFlags_ & QK_DATS_CMP_DESC) ? -r : r;
  }
  int n = int(plan_.size());
  if (count >= 0 && count < n) n = count;
  bool other = bColumns || b->Table() != a->Table();
  if (other && bColumns && bColumns->Count() < n) n = bColumns->Count();
  const auto& layouts = a->Table()->Columns().Layouts();
  for (int i = 0; i < n; ++i) {
    const TPlanItem& p = plan_[size_t(i)];
    int ib = p.column;
    if (p.fast && !other) {
      // A fixed-width key of the same table: read and compared inline.
      const TQKDatSColumnLayout& l = layouts[size_t(p.column)];
      const uint8_t* x = a->FixedCell(l, p.column, va);
      const uint8_t* y = b->FixedCell(l, p.column, vb);
      int f = p.flags | flags;
      int r;
      if (x && y) {
        r = FastCompare(p.fast, x, y);
        if (f & QK_DATS_CMP_DESC) r = -r;
      } else {
        r = NullOrder(x != nullptr, y != nullptr, f);
      }
      if (r != 0) return r;
      continue;
    }
    if (other) {
      TQKDatSColumn* bc = bColumns ? (*bColumns)[i] : nullptr;
      if (!bc || bc->DataType() != (*cols_)[i]->DataType()) QKDatSError(ecDatSCannotCompareRows);
      ib = bc->Index();
    }
    const void* d1;
    const void* d2;
    uint32_t l1 = 0, l2 = 0;
    bool h1 = a->GetData(p.column, va, d1, l1);
    bool h2 = b->GetData(ib, vb, d2, l2);
    int f = p.flags | flags;
    int r = (h1 && h2) ? a->CompareColumn(p.column, d1, f, l1, d2, l2) : NullOrder(h1, h2, f);
    if (r != 0) return r;
  }
  return 0;
}

int TQKDatSMechSort::CompareRows(TQKDatSRow* a, TQKDatSRow* b, int flags, int count) {
  return CompareKeyed(a, rvDefault, b, rvDefault, nullptr, flags, count);
}

int TQKDatSMechSort::CompareRows(TQKDatSRow* a, TQKDatSRow* b) {
  return CompareKeyed(a, rvDefault, b, rvDefault, nullptr, 0, -1);
}

void TQKDatSMechSort::SortList(std::vector<TQKDatSRow*>& rows, const std::string& owner) {
  if (!effective_ || rows.size() < 2) return;
  int kind = SortKind();
  if (kind == 1) {
    // Each row's value once, then sorted by value.
    std::vector<std::pair<TQKValue, TQKDatSRow*>> keyed;
    keyed.reserve(rows.size());
    for (TQKDatSRow* r : rows) keyed.emplace_back(ExprValue(r, rvDefault), r);
    DatSStableSort(keyed.data(), keyed.size(), [&](const auto& x, const auto& y) {
      return CompareExprValues(x.first, y.first, baseFlags_);
    });
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
    if (effOptions_.Has(soUnique) || effOptions_.Has(soPrimary))
      for (size_t i = 1; i < keyed.size(); ++i)
        if (CompareExprValues(keyed[i - 1].first, keyed[i].first, baseFlags_) == 0) QKDatSError(ecDatSDuplicateKey, {owner});
    return;
  }
  if (kind == 0 && !plan_.empty()) {
    SortByKeys(rows);
  } else {
    DatSStableSort(rows.data(), rows.size(), [&](TQKDatSRow* x, TQKDatSRow* y) { return CompareRows(x, y); });
  }
  if (kind == 0 && (effOptions_.Has(soUnique) || effOptions_.Has(soPrimary)))
    for (size_t i = 1; i < rows.size(); ++i)
      if (CompareRows(rows[i - 1], rows[i]) == 0) QKDatSError(ecDatSDuplicateKey, {owner});
}

// Sorting by columns reads the first sort column of every row once into a
// contiguous key array (small fixed values copied, strings as pointer,
// length and an 8-byte prefix), so most comparisons touch neither the row
// nor its buffer; equal first keys fall back to the full row comparison.
void TQKDatSMechSort::SortByKeys(std::vector<TQKDatSRow*>& rows) {
  struct TKey {
    TQKDatSRow* row;
    const void* data;
    uint64_t prefix;  // strings: first bytes, big-endian; fixed: the value's bytes
    uint32_t len;
    bool has;
  };
  const TPlanItem p0 = plan_[0];
  TQKDatSRow* any = rows[0];
  const TQKDatSColumnLayout& l = any->Table()->Columns().Layouts()[p0.column];
  const bool inlineFixed = l.kind == skFixed && l.storage <= 8;
  const bool bytePrefix = (l.kind == skAnsi || l.kind == skBytes || (l.kind == skBlob && l.charSize == 1 &&
                                                                      !QKIsWideType(l.type))) &&
                          !(p0.flags & QK_DATS_CMP_NOCASE);
  std::vector<TKey> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    TKey& k = keys[i];
    k.row = rows[i];
    k.prefix = 0;
    k.has = rows[i]->GetData(p0.column, rvDefault, k.data, k.len);
    if (!k.has) continue;
    if (inlineFixed) {
      std::memcpy(&k.prefix, k.data, l.storage);
    } else if (bytePrefix) {
      auto* b = static_cast<const uint8_t*>(k.data);
      uint32_t n = k.len < 8 ? k.len : 8;
      for (uint32_t j = 0; j < n; ++j) k.prefix |= uint64_t(b[j]) << (56 - 8 * j);
    }
  }
  const bool single = plan_.size() == 1;
  const bool desc = p0.flags & QK_DATS_CMP_DESC;
  auto cmp = [&](const TKey& x, const TKey& y) -> int {
    int r;
    if (!x.has || !y.has) {
      r = NullOrder(x.has, y.has, p0.flags);
    } else if (bytePrefix && x.prefix != y.prefix) {
      r = x.prefix < y.prefix ? -1 : 1;
      if (desc) r = -r;
    } else {
      r = any->CompareColumn(p0.column, inlineFixed ? static_cast<const void*>(&x.prefix) : x.data, p0.flags,
                             x.len, inlineFixed ? static_cast<const void*>(&y.prefix) : y.data, y.len);
    }
    if (r != 0 || single) return r;
    return CompareKeyed(x.row, rvDefault, y.row, rvDefault, nullptr, 0, -1);
  };
  DatSStableSort(keys.data(), keys.size(), cmp);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = keys[i].row;
}

bool TQKDatSMechSort::Matches(std::string_view columns, TQKSortOptions options, TQKSortOptions excluded) const {
  if (SortKind() != 0) return false;
  if (columns.size() > columns_.size()) return false;
  for (size_t i = 0; i < columns.size(); ++i) {
    char x = columns[i], y = columns_[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  if (columns.size() < columns_.size() && columns_[columns.size()] != ';') return false;
  TQKSortOptions have = effective_ ? effOptions_ : options_;
  auto norm = [](TQKSortOptions o) {
    if (o.Has(soPrimary)) o.Include(soUnique).Exclude(soPrimary);
    return o;
  };
  TQKSortOptions h = norm(have), want = norm(options), ex = norm(excluded);
  if ((h & want) != want) return false;
  return (h & ex).Empty();
}

bool TQKDatSMechSort::Search(TQKDatSRowSpan rows, TQKDatSRow* key,
                             const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version, int flags,
                             int count, int& index) {
  int cf = 0;
  if (flags & QK_DATS_SRCH_PARTIAL) cf |= QK_DATS_CMP_PARTIAL;
  if (flags & QK_DATS_SRCH_NOCASE) cf |= QK_DATS_CMP_NOCASE;
  bool last = flags & QK_DATS_SRCH_LAST;
  bool skipSelf = flags & QK_DATS_SRCH_SKIPSELF;
  const int total = rows.Count();
  // A binary search over the list without the key row (when skipping it):
  // when a probe meets the key row its index becomes known and the search
  // starts again over the list with that index left out.
  int self = -1;
  for (;;) {
    int n = total - (self >= 0 ? 1 : 0);
    auto at = [&](int j) { return rows[self >= 0 && j >= self ? j + 1 : j]; };
    auto real = [&](int j) { return self >= 0 && j >= self ? j + 1 : j; };
    bool restart = false;
    auto cmp = [&](int j) -> int {
      TQKDatSRow* r = at(j);
      if (skipSelf && r == key && self < 0) {
        self = real(j);
        restart = true;
        return 0;
      }
      return TQKDatSMechSort::CompareKeyed(r, rvDefault, key, version, keyColumns, cf, count);
    };
    int lo = 0, hi = n;
    while (lo < hi && !restart) {
      int mid = lo + (hi - lo) / 2;
      int c = cmp(mid);
      if (restart) break;
      if (last ? c <= 0 : c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (restart) continue;
    bool found;
    int idx;
    if (!last) {
      found = lo < n && cmp(lo) == 0;
      if (restart) continue;
      idx = lo;
    } else {
      found = lo > 0 && cmp(lo - 1) == 0;
      if (restart) continue;
      idx = found ? lo - 1 : lo;
    }
    if (found) {
      index = real(idx);
    } else if (flags & QK_DATS_SRCH_INSERTPOS) {
      index = (self >= 0 && idx > self) ? idx + 1 : idx;
    } else {
      index = -1;
    }
    return found;
  }
}

TQKDatSObject* TQKDatSMechSort::Clone() const {
  auto* m = new TQKDatSMechSort();
  m->columns_ = columns_;
  m->descColumns_ = descColumns_;
  m->noCaseColumns_ = noCaseColumns_;
  m->expression_ = expression_;
  m->options_ = options_;
  m->optionsSet_ = optionsSet_;
  m->navigationOnly_ = navigationOnly_;
  m->active_ = active_;
  return m;
}

bool TQKDatSMechSort::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSMechSort*>(other);
  return o && DatSSameText(o->columns_, columns_) && DatSSameText(o->descColumns_, descColumns_) &&
         DatSSameText(o->noCaseColumns_, noCaseColumns_) && o->expression_ == expression_ &&
         o->options_ == options_;
}

// ---------------------------------------------------------------------------
// Range
// ---------------------------------------------------------------------------
void TQKDatSMechRange::SetBounds(TQKDatSRow* start, TQKDatSRow* end, bool startExclusive, bool endExclusive,
                                 int startCount, int endCount) {
  DefinitionChanged();
  start_ = start;
  end_ = end;
  startExcl_ = startExclusive;
  endExcl_ = endExclusive;
  startCount_ = startCount;
  endCount_ = endCount;
}

IQKDataMechSort* TQKDatSMechRange::Sort() const {
  TQKDatSView* v = View();
  return v ? v->CurrentSort() : nullptr;
}

void TQKDatSMechRange::NarrowRange(const std::vector<TQKDatSRow*>& src, int& lo, int& hi) {
  IQKDataMechSort* s = Sort();
  if (!s || navigationOnly_ || (!start_ && !end_)) return;
  int base = QK_DATS_SRCH_PARTIAL | QK_DATS_SRCH_INSERTPOS;
  if (s->SortOptions().Has(soNoCase)) base |= QK_DATS_SRCH_NOCASE;
  // Rows equal to an exclusive bound are refused by AcceptRow.
  if (start_) {
    int i = 0;
    s->Search(src, start_, nullptr, rvDefault, base, startCount_, i);
    if (i >= 0) lo = std::max(lo, i);
  }
  if (end_) {
    int i = 0;
    bool found = s->Search(src, end_, nullptr, rvDefault, base | QK_DATS_SRCH_LAST, endCount_, i);
    if (found) ++i;
    if (i >= 0) hi = std::min(hi, i);
  }
  if (hi < lo) hi = lo;
}

bool TQKDatSMechRange::AcceptRow(TQKDatSRow* row) {
  IQKDataMechSort* s = Sort();
  auto* ms = dynamic_cast<TQKDatSMechSort*>(s);
  if (!ms) return true;
  if (start_) {
    int c = ms->CompareKeyed(row, rvDefault, start_, rvDefault, nullptr, QK_DATS_CMP_PARTIAL, startCount_);
    if (c < 0 || (c == 0 && startExcl_)) return false;
  }
  if (end_) {
    int c = ms->CompareKeyed(row, rvDefault, end_, rvDefault, nullptr, QK_DATS_CMP_PARTIAL, endCount_);
    if (c > 0 || (c == 0 && endExcl_)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Nested rows of a parent
// ---------------------------------------------------------------------------
void TQKDatSMechChilds::SetParent(TQKDatSRow* parent, int column) {
  DefinitionChanged();
  parent_ = parent;
  column_ = column;
}

const std::vector<TQKDatSRow*>* TQKDatSMechChilds::SourceList() {
  temp_.clear();
  if (!parent_ || column_ < 0) return &temp_;
  TQKDataType t = parent_->Table()->Columns()[column_]->DataType();
  if (t == dtRowSetRef || t == dtCursorRef) {
    if (TQKDatSNestedRowList* nl = parent_->NestedRows(column_))
      for (int i = 0; i < nl->Count(); ++i) temp_.push_back((*nl)[i]);
  } else if (t == dtRowRef || t == dtArrayRef) {
    if (TQKDatSRow* r = parent_->NestedRow(column_)) temp_.push_back(r);
  }
  return &temp_;
}

bool TQKDatSMechChilds::AcceptRow(TQKDatSRow* row) {
  if (!parent_ || column_ < 0) return false;
  TQKDataType t = parent_->Table()->Columns()[column_]->DataType();
  if (t == dtRowSetRef || t == dtCursorRef) {
    TQKDatSNestedRowList* nl = parent_->NestedRows(column_);
    return nl && nl->IndexOf(row) >= 0;
  }
  if (t == dtRowRef || t == dtArrayRef) return parent_->NestedRow(column_) == row;
  return false;
}

// ---------------------------------------------------------------------------
// View
// ---------------------------------------------------------------------------
namespace {
bool TableInRowIDOrder(TQKDatSTable* t) noexcept { return t && t->Rows().InRowIDOrder(); }
}  // namespace

TQKDatSView::TQKDatSView()
    : aggregates_(std::make_unique<TQKDatSAggregateList>()),
      refCounter_(std::make_unique<TQKDatSRefCounter>(this)) {
  name_ = "TQKDatSView";
  mechs_.owner_ = this;
  aggregates_->owner_ = this;
}

TQKDatSView::~TQKDatSView() {
  // Deactivated first: mechanisms and aggregates let go of what they hold.
  active_ = false;
  usable_ = false;
  LockNotify();
  try {
    for (int i = 0; i < mechs_.Count(); ++i) mechs_[i]->UpdateActivity();
  } catch (...) {
    DatSReportCaught("deactivating the mechanisms of a freed view");
  }
  try {
    aggregates_->UpdateActivity();
    aggregates_->Clear();
  } catch (...) {
    DatSReportCaught("freeing the aggregates of a freed view");
  }
  rows_.Clear();
}

TQKDatSRefCounter& TQKDatSView::RefCounter() noexcept { return *refCounter_; }

TQKDatSView* TQKDatSView::Create(TQKDatSTable* table, std::string_view name, uint8_t creatorTag, bool activate) {
  auto* v = new TQKDatSView();
  v->creatorTag_ = creatorTag;
  try {
    if (!name.empty()) v->name_ = table->Views().BuildUniqueName(name);
    table->Views().Insert(v);
  } catch (...) {
    if (!v->owner_) delete v;
    throw;
  }
  if (activate) v->SetActive(true);
  return v;
}

TQKDatSView* TQKDatSView::Create(TQKDatSTable* table, TQKDatSRowStates states, std::string_view sortColumns,
                                 std::string_view filter) {
  TQKDatSView* v = Create(table, {}, 0, false);
  try {
    if (!sortColumns.empty()) v->AddSort(sortColumns);
    if (!filter.empty()) v->AddFilter(filter);
    v->AddStateFilter(states.Empty() ? QK_DATS_DEFAULT_ROW_STATES : states);
    v->SetActive(true);
  } catch (...) {
    table->Views().Remove(v);
    throw;
  }
  return v;
}

TQKDatSTable* TQKDatSView::Table() const noexcept {
  return owner_ ? dynamic_cast<TQKDatSTable*>(owner_->Owner()) : nullptr;
}

void TQKDatSView::SetActive(bool v) {
  if (v == active_) return;
  active_ = v;
  UpdateUsable();
}

void TQKDatSView::SetSourceView(TQKDatSView* v) {
  if (v == source_) return;
  if (v && (v == this || v->InSourceChain(this))) QKDatSError(ecDatSInvalidRelation, {name_});
  source_ = v;
  invalid_ = true;
  UpdateCurrentSort();
  UpdateUsable();
  if (usable_ && invalid_) Rebuild();
}

bool TQKDatSView::InSourceChain(const TQKDatSView* v) const noexcept {
  for (const TQKDatSView* s = source_; s; s = s->source_)
    if (s == v) return true;
  return false;
}

void TQKDatSView::ListEnabledChanged(bool enabled) {
  listEnabled_ = enabled;
  if (!enabled) {
    UpdateUsable();
    return;
  }
  // Rebuilt by the list after every view was told.
  bool keep = invalid_;
  invalid_ = false;
  try {
    UpdateUsable();
  } catch (...) {
    invalid_ = true;
    throw;
  }
  invalid_ = keep || invalid_;
}

void TQKDatSView::UpdateUsable() {
  TQKDatSTable* t = Table();
  bool u = active_ && t && listEnabled_ && t->Views().Enabled() &&
           (!source_ || (source_->usable_ && source_->Table() == t));
  if (u == usable_) return;
  usable_ = u;
  std::exception_ptr err;
  {
    TQKDatSNotifyLock lock(this);
    auto update = [&](bool sorts) {
      for (int i = 0; i < mechs_.Count(); ++i) {
        TQKDatSMechBase* m = mechs_[i];
        if (((m->Roles() & QK_DATS_MECH_SORT) != 0) != sorts) continue;
        try {
          m->UpdateActivity();
        } catch (...) {
          if (!err) err = std::current_exception();
        }
      }
    };
    update(true);
    UpdateCurrentSort();
    update(false);
  }
  if (!usable_) {
    invalid_ = true;
    rows_.Clear();
  }
  try {
    aggregates_->UpdateActivity();
  } catch (...) {
    if (!err) err = std::current_exception();
  }
  // Views built on this one follow.
  if (t)
    for (int i = 0; i < t->Views().Count(); ++i)
      if (auto* d = dynamic_cast<TQKDatSView*>(t->Views()[i]); d && d->source_ == this) d->UpdateUsable();
  if (usable_ && invalid_ && listEnabled_) {
    try {
      Rebuild();
    } catch (...) {
      if (!err) err = std::current_exception();
    }
  }
  if (err) std::rethrow_exception(err);
}

void TQKDatSView::ReapplyMechanisms() {
  if (!usable_) return;
  std::exception_ptr err;
  {
    TQKDatSNotifyLock lock(this);
    std::vector<TQKDatSMechBase*> on;
    for (int i = 0; i < mechs_.Count(); ++i)
      if (mechs_[i]->EffectiveActive()) on.push_back(mechs_[i]);
    // Off in reverse, on again sorts first (filters may narrow by the sort).
    for (auto it = on.rbegin(); it != on.rend(); ++it) {
      try {
        (*it)->ApplyActivation(false);
      } catch (...) {
        (*it)->effective_ = false;
        if (!err) err = std::current_exception();
      }
    }
    currentSort_ = nullptr;
    for (int pass = 0; pass < 2; ++pass)
      for (TQKDatSMechBase* m : on) {
        if (((m->Roles() & QK_DATS_MECH_SORT) != 0) != (pass == 0)) continue;
        try {
          m->UpdateActivity();
        } catch (...) {
          if (!err) err = std::current_exception();
        }
        if (pass == 0) UpdateCurrentSort();
      }
    UpdateCurrentSort();
  }
  invalid_ = true;
  try {
    Rebuild();
  } catch (...) {
    if (!err) err = std::current_exception();
  }
  if (err) std::rethrow_exception(err);
}

void TQKDatSView::UpdateCurrentSort() noexcept {
  IQKDataMechSort* s = nullptr;
  for (int i = 0; i < mechs_.Count(); ++i) {
    auto* m = dynamic_cast<TQKDatSMechSort*>(mechs_[i]);
    if (m && m->EffectiveActive() && !m->NavigationOnly()) s = m;
  }
  if (!s && source_) s = source_->currentSort_;
  currentSort_ = s;
}

bool TQKDatSView::HasUsableSort() const noexcept { return currentSort_ != nullptr; }

void TQKDatSView::AddMech(TQKDatSMechBase* m) {
  try {
    mechs_.Insert(m);
  } catch (...) {
    if (!m->Owner()) delete m;
    throw;
  }
  try {
    m->SetActive(true);
  } catch (...) {
    mechs_.Remove(m);
    throw;
  }
  if (!usable_) invalid_ = true;
}

TQKDatSMechFilter* TQKDatSView::AddFilter(std::string_view expression, TQKExpressionOptions options,
                                          TQKDatSFilterCallback callback) {
  auto* m = new TQKDatSMechFilter();
  m->expression_ = std::string(expression);
  m->options_ = options;
  m->callback_ = std::move(callback);
  AddMech(m);
  return m;
}

TQKDatSMechSort* TQKDatSView::AddSort(std::string_view columns, TQKSortOptions options,
                                      std::string_view descColumns, std::string_view noCaseColumns) {
  auto* m = new TQKDatSMechSort();
  m->columns_ = std::string(columns);
  m->descColumns_ = std::string(descColumns);
  m->noCaseColumns_ = std::string(noCaseColumns);
  m->options_ = options;
  m->optionsSet_ = !options.Empty();
  AddMech(m);
  return m;
}

TQKDatSMechSort* TQKDatSView::AddSortExpression(std::string_view expression, TQKSortOptions options) {
  auto* m = new TQKDatSMechSort();
  m->expression_ = std::string(expression);
  m->options_ = options;
  m->optionsSet_ = !options.Empty();
  AddMech(m);
  return m;
}

TQKDatSMechRowState* TQKDatSView::AddStateFilter(TQKDatSRowStates states) {
  auto* m = new TQKDatSMechRowState(states);
  AddMech(m);
  return m;
}

TQKDatSMechRange* TQKDatSView::AddRange(TQKDatSRow* start, TQKDatSRow* end, bool startExclusive,
                                        bool endExclusive) {
  auto* m = new TQKDatSMechRange();
  m->SetBounds(start, end, startExclusive, endExclusive);
  AddMech(m);
  return m;
}

TQKDatSMechChilds* TQKDatSView::AddChilds(TQKDatSRow* parent, int column) {
  auto* m = new TQKDatSMechChilds();
  m->SetParent(parent, column);
  AddMech(m);
  return m;
}

bool TQKDatSView::Accepts(TQKDatSRow* row) {
  // A row in a check stays: the check ends without a notification, so a
  // row left out now would be missing from the view for good (an index
  // view built during the check of one of its rows).
  if (row->State() == rsDestroying) return false;
  for (int i = 0; i < mechs_.Count(); ++i) {
    TQKDatSMechBase* m = mechs_[i];
    if ((m->Roles() & QK_DATS_MECH_FILTER) && !m->NavigationOnly() && m->EffectiveActive() &&
        !m->AcceptRow(row))
      return false;
  }
  return true;
}

void TQKDatSView::Invalidate() {
  invalid_ = true;
  rows_.Clear();
  if (aggregates_) aggregates_->UpdateActivity();
}

void TQKDatSView::Rebuild() {
  TQKDatSTable* t = Table();
  if (!t) return;
  rows_.Clear();
  invalid_ = true;
  cachedPos_ = -1;
  if (!usable_) return;
  try {
    if (source_ && !source_->Valid()) source_->Rebuild();
    const std::vector<TQKDatSRow*>* src = nullptr;
    std::vector<TQKDatSRow*> tableRows, sourceRows;
    if (source_) {
      sourceRows = source_->rows_.ToVector();
      src = &sourceRows;
    } else {
      tableRows.reserve(size_t(t->Rows().Count()));
      for (int i = 0; i < t->Rows().Count(); ++i) tableRows.push_back(t->Rows()[i]);
      src = &tableRows;
    }
    int lo = 0, hi = int(src->size());
    // Binary narrowing needs a source list in the order of the current
    // sort (a source view sorted the same way); in any other list the
    // filters alone decide.
    bool ordered = source_ && currentSort_ && source_->currentSort_ == currentSort_;
    for (int i = 0; i < mechs_.Count(); ++i) {
      TQKDatSMechBase* m = mechs_[i];
      if (!m->EffectiveActive()) continue;
      if (m->Roles() & QK_DATS_MECH_SOURCE) {
        src = m->SourceList();
        lo = 0;
        hi = int(src->size());
        break;
      }
      if ((m->Roles() & QK_DATS_MECH_FILTER) && !m->NavigationOnly() && ordered) m->NarrowRange(*src, lo, hi);
    }
    std::vector<TQKDatSRow*> list;
    list.reserve(size_t(hi - lo));
    editingLeftOut_ = 0;
    for (int i = lo; i < hi; ++i) {
      TQKDatSRow* r = (*src)[size_t(i)];
      if (r->State() == rsEditing) {
        ++editingLeftOut_;
        continue;
      }
      if (Accepts(r)) list.push_back(r);
    }
    for (int i = 0; i < mechs_.Count(); ++i)
      if (auto* s = dynamic_cast<TQKDatSMechSort*>(mechs_[i]); s && s->EffectiveActive() && !s->NavigationOnly())
        s->SortList(list, name_);
    rows_.Assign(std::move(list));
    invalid_ = false;
    aggregates_->RecalculateAll();
  } catch (...) {
    rows_.Clear();
    invalid_ = true;
    throw;
  }
  // Views built on this one are rebuilt too.
  for (int i = 0; i < t->Views().Count(); ++i)
    if (auto* d = dynamic_cast<TQKDatSView*>(t->Views()[i]); d && d->source_ == this && d->usable_) d->Rebuild();
}

namespace {
// The first position whose row has a RowID not below `id` (rows in RowID order).
int LowerBoundRowID(const TQKDatSRowListWithAggregates& rows, int32_t id) noexcept {
  int lo = 0, hi = rows.Count();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (rows[mid]->RowID() < id) lo = mid + 1; else hi = mid;
  }
  return lo;
}
}  // namespace

int TQKDatSView::IndexOf(TQKDatSRow* row, TQKDatSRowVersion version) {
  if (!row) return -1;
  const int n = rows_.Count();
  if (creatorTag_ == QK_DATS_TAG_DEFAULT_VIEW && row->RowID() >= 0 && row->RowID() < n &&
      rows_[row->RowID()] == row)
    return row->RowID();
  if (currentSort_ && row->Table() == Table()) {
    // A binary search for the first row not before `row`'s `version` key.
    // The row itself sits in its slot under that key (it was placed by
    // those values), so it compares as equal to itself whatever its other
    // versions hold; the walk then passes only the rows of an equal key.
    try {
      TQKDatSRowSpan span(rows_);
      auto cmp = [&](TQKDatSRow* r) {
        return r == row ? 0 : currentSort_->CompareKeyed(r, rvDefault, row, version, nullptr, 0, -1);
      };
      int lo = 0, hi = n;
      while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (cmp(span[mid]) < 0) lo = mid + 1; else hi = mid;
      }
      for (int i = lo; i < n; ++i) {
        TQKDatSRow* r = span[i];
        if (r == row) return i;
        if (cmp(r) != 0) break;
      }
    } catch (...) {
      // A key that cannot be compared: the scan below decides.
    }
  } else if (!currentSort_ && !source_ && Table() && Table()->Rows().InRowIDOrder()) {
    // Without a sort a table view keeps the table's (RowID) order.
    int i = LowerBoundRowID(rows_, row->RowID());
    if (i < n && rows_[i] == row) return i;
  }
  return rows_.IndexOf(row);
}

int TQKDatSView::FindPosition(TQKDatSRow* row, TQKDatSRowVersion version) {
  if (cachedPos_ >= 0 && cachedPos_ < rows_.Count() && rows_[cachedPos_] == row) return cachedPos_;
  return IndexOf(row, version);
}

void TQKDatSView::Announce(TQKDatSViewChange::TKind kind, TQKDatSRow* row, int newIndex, int oldIndex,
                           intptr_t how) {
  TQKDatSViewChange c{kind, newIndex, oldIndex, how};
  Notify(nkViewChanged, this, row, reinterpret_cast<intptr_t>(&c));
}

void TQKDatSView::RemoveRowAt(int index, TQKDatSRow* row, bool changed, intptr_t how) {
  cachedPos_ = index;
  aggregates_->RowRemoving(index, changed, how);
  rows_.Erase(index);
  cachedPos_ = -1;
  Announce(TQKDatSViewChange::vcRemoved, row, -1, index, how);
}

bool TQKDatSView::StaysAt(TQKDatSRow* row, int index) {
  const int n = rows_.Count();
  if (index > 0 && currentSort_->CompareKeyed(rows_[index - 1], rvDefault, row, rvDefault, nullptr, 0, -1) > 0)
    return false;
  return index + 1 >= n ||
         currentSort_->CompareKeyed(rows_[index + 1], rvDefault, row, rvDefault, nullptr, 0, -1) > 0;
}

void TQKDatSView::PositionRow(TQKDatSRow* row, bool changed, intptr_t how) {
  // The row's old place: found by the values it was placed with.
  int old = -1;
  if (changed) {
    old = FindPosition(row, how == QK_DATS_ROWCHANGE_PREVIOUS ? rvPrevious : rvDefault);
  }
  if (!changed && rows_.Count() > 0 && rows_.Last() == row) return;
  if (!Accepts(row)) {
    if (old >= 0) RemoveRowAt(old, row, true, how);
    return;
  }
  int pos;
  if (!currentSort_) {
    if (old >= 0) {
      aggregates_->RowChanged(old, old, how);
      Announce(TQKDatSViewChange::vcMoved, row, old, old, how);
      return;
    }
    if (source_) {
      // Keep the source's order: the rows before it in the source.
      int si = source_->IndexOf(row);
      pos = 0;
      if (si >= 0) {
        int lo = 0, hi = rows_.Count();
        while (lo < hi) {
          int mid = (lo + hi) / 2;
          int mi = source_->IndexOf(rows_[mid]);
          if (mi < si) lo = mid + 1; else hi = mid;
        }
        pos = lo;
      } else {
        pos = rows_.Count();
      }
    } else if (TableInRowIDOrder(Table())) {
      // The table's order: by RowID while rows were only appended.
      pos = LowerBoundRowID(rows_, row->RowID());
    } else {
      pos = rows_.Count();
    }
  } else if (old >= 0 && StaysAt(row, old)) {
    pos = old + 1;  // in order where it is: no search
  } else {
    int flags = QK_DATS_SRCH_INSERTPOS | QK_DATS_SRCH_LAST | QK_DATS_SRCH_SKIPSELF;
    int i = 0;
    bool found = currentSort_->Search(rows_, row, nullptr, rvDefault, flags, -1, i);
    pos = found ? i + 1 : i;
    if (pos < 0) pos = rows_.Count();
  }
  if (old >= 0) {
    int to = pos > old ? pos - 1 : pos;
    if (to > rows_.Count() - 1) to = rows_.Count() - 1;
    rows_.Move(old, to);
    cachedPos_ = to;
    aggregates_->RowChanged(to, old, how);
    cachedPos_ = -1;
    Announce(TQKDatSViewChange::vcMoved, row, to, old, how);
  } else {
    rows_.Insert(pos, row);
    cachedPos_ = pos;
    aggregates_->RowInserted(pos);
    cachedPos_ = -1;
    Announce(TQKDatSViewChange::vcAdded, row, pos, -1);
  }
}

void TQKDatSView::HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                                     intptr_t flag) {
  TQKDatSTable* t = Table();
  if (!t) return;
  switch (kind) {
    case nkAdded:
    case nkRemoved:
    case nkStructureChanged:
      if (sender == &t->Columns() || (kind == nkStructureChanged && item && item->Owner() == &t->Columns())) {
        // Column positions and types changed under the mechanisms.
        if (usable_) {
          try {
            ReapplyMechanisms();
          } catch (...) {
            DatSReportCaught("view [" + name_ + "] after a column change");
          }
        }
        return;
      }
      if (kind != nkAdded) return;
      if (sender == &t->Rows() && !source_) {
        if (usable_ && !invalid_)
          PositionRow(static_cast<TQKDatSRow*>(item), false);
        else
          invalid_ = true;
      }
      return;
    case nkRemoving:
      if (sender == &t->Rows() && !source_) {
        if (usable_ && !invalid_) {
          auto* row = static_cast<TQKDatSRow*>(item);
          int i = FindPosition(row, rvDefault);
          if (i >= 0) RemoveRowAt(i, row, false);
        }
      } else if (sender == &t->Views() && item == source_ && item != this) {
        source_ = nullptr;
        invalid_ = true;
        UpdateCurrentSort();
        UpdateUsable();
        if (usable_) Rebuild();
      }
      return;
    case nkRowChanged:
    case nkRowErrorChanged: {
      if (source_) return;
      auto* row = dynamic_cast<TQKDatSRow*>(item);
      if (!row || row->Table() != t) return;
      TQKDatSRowState s = row->State();
      if (s == rsEditing || s == rsChecking) return;
      if (kind == nkRowChanged && (s == rsImportingCurent || s == rsImportingOriginal || s == rsImportingProposed))
        return;
      if (usable_ && !invalid_)
        PositionRow(row, true, kind == nkRowErrorChanged ? QK_DATS_ROWCHANGE_SAME : flag);
      else
        invalid_ = true;
      return;
    }
    case nkViewChanged: {
      if (sender != source_ || !source_ || !flag) return;
      if (!usable_ || invalid_) {
        invalid_ = true;
        return;
      }
      auto* c = reinterpret_cast<const TQKDatSViewChange*>(flag);
      auto* row = static_cast<TQKDatSRow*>(item);
      if (c->kind == TQKDatSViewChange::vcRemoved) {
        int i = FindPosition(row, c->rowChange == QK_DATS_ROWCHANGE_PREVIOUS ? rvPrevious : rvDefault);
        if (i >= 0) RemoveRowAt(i, row, c->rowChange != QK_DATS_ROWCHANGE_SAME, c->rowChange);
      } else if (c->kind == TQKDatSViewChange::vcAdded && c->rowChange == QK_DATS_ROWCHANGE_UNKNOWN) {
        // A row new to the source (an add): not here yet.
        PositionRow(row, rows_.IndexOf(row) >= 0);
      } else {
        PositionRow(row, true, c->rowChange);
      }
      return;
    }
    case nkMechanismChanged: {
      auto* v = dynamic_cast<TQKDatSView*>(item);
      if (!v || (v != this && !InSourceChain(v))) return;
      UpdateCurrentSort();
      invalid_ = true;
      if (usable_) Rebuild();
      return;
    }
    default:
      return;
  }
}

bool TQKDatSView::Search(TQKDatSRow* keyRow, std::string_view columns, TQKDatSRowVersion version, int flags,
                         int count, bool noCase, int& index) {
  if (columns.empty()) return Search(keyRow, static_cast<const TQKDatSColumnSublist*>(nullptr), version, flags,
                                     count, noCase, index);
  TQKDatSColumnSublist kc;
  kc.Fill(keyRow->Table(), columns);
  return Search(keyRow, &kc, version, flags, count, noCase, index);
}

bool TQKDatSView::Search(TQKDatSRow* keyRow, const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version,
                         int flags, int count, bool noCase, int& index) {
  index = -1;
  if (!keyRow) QKDatSError(ecDatSCannotCompareRows);
  if (noCase) flags |= QK_DATS_SRCH_NOCASE;
  TQKDatSTable* t = Table();
  auto* sort = dynamic_cast<TQKDatSMechSort*>(currentSort_);
  bool useSort = false;
  if (currentSort_ && !keyColumns) {
    useSort = true;
  } else if (sort && sort->SortKind() == 0 && keyColumns) {
    const TQKDatSColumnSublist& sc = sort->ColumnsList();
    useSort = keyColumns->Count() <= sc.Count();
    for (int i = 0; useSort && i < keyColumns->Count(); ++i)
      useSort = DatSSameText((*keyColumns)[i]->Name(), sc[i]->Name());
  }
  if (useSort) {
    int n = keyColumns ? keyColumns->Count() : -1;
    if (count >= 0 && (n < 0 || count < n)) n = count;
    const TQKDatSColumnSublist* kc = keyColumns;
    TQKDatSColumnSublist mapped;
    if (!kc && keyRow->Table() != t && sort && sort->SortKind() == 0) {
      // The key row of another table: its columns of the same names.
      for (int i = 0; i < sort->ColumnsList().Count(); ++i)
        mapped.Add(keyRow->Table()->Columns().ColumnByName(sort->ColumnsList()[i]->Name()));
      kc = &mapped;
    }
    return currentSort_->Search(rows_, keyRow, kc, version, flags, n, index);
  }
  // A scan in view order on the given columns.
  TQKDatSColumnSublist own;
  if (keyColumns) {
    for (int i = 0; i < keyColumns->Count(); ++i) own.Add(t->Columns().ColumnByName((*keyColumns)[i]->Name()));
  } else {
    own.Fill(t, "*");
  }
  TQKDatSColumnSublist keyAll;
  if (!keyColumns) keyAll.Fill(keyRow->Table(), "*");
  const TQKDatSColumnSublist* kc = keyColumns ? keyColumns : &keyAll;
  int cf = 0;
  if (flags & QK_DATS_SRCH_PARTIAL) cf |= QK_DATS_CMP_PARTIAL;
  if (flags & QK_DATS_SRCH_NOCASE) cf |= QK_DATS_CMP_NOCASE;
  int n = rows_.Count();
  bool last = flags & QK_DATS_SRCH_LAST;
  for (int k = 0; k < n; ++k) {
    int i = last ? n - 1 - k : k;
    TQKDatSRow* r = rows_[i];
    if (r == keyRow && (flags & QK_DATS_SRCH_SKIPSELF)) continue;
    // List rows at rvDefault, the key row at `version`.
    bool equal = true;
    for (int c = 0; equal && c < own.Count() && (count < 0 || c < count); ++c) {
      TQKDatSColumn* a = own[c];
      TQKDatSColumn* b = (*kc)[c];
      if (a->IsReference()) continue;
      if (a->DataType() != b->DataType()) QKDatSError(ecDatSCannotCompareRows);
      const void* d1;
      const void* d2;
      uint32_t l1 = 0, l2 = 0;
      bool h1 = r->GetData(a->Index(), rvDefault, d1, l1);
      bool h2 = keyRow->GetData(b->Index(), version, d2, l2);
      equal = (h1 && h2) ? r->CompareColumn(a->Index(), d1, cf, l1, d2, l2) == 0 : (!h1 && !h2);
    }
    if (equal) {
      index = i;
      return true;
    }
  }
  if (flags & QK_DATS_SRCH_INSERTPOS) index = n;
  return false;
}

int TQKDatSView::FindNext(int position, bool forward, bool restart) {
  int n = rows_.Count();
  int i = restart ? (forward ? 0 : n - 1) : (forward ? position + 1 : position - 1);
  for (; i >= 0 && i < n; i += forward ? 1 : -1) {
    TQKDatSRow* r = rows_[i];
    bool ok = true;
    for (int k = 0; ok && k < mechs_.Count(); ++k) {
      TQKDatSMechBase* m = mechs_[k];
      if (m->NavigationOnly() && m->EffectiveActive()) ok = m->AcceptRow(r);
    }
    if (ok) return i;
  }
  return -1;
}

std::string TQKDatSView::Filter() const {
  for (int i = 0; i < mechs_.Count(); ++i)
    if (auto* f = dynamic_cast<TQKDatSMechFilter*>(mechs_[i])) return f->Expression();
  return {};
}

void TQKDatSView::SetFilter(std::string_view expression) {
  for (int i = 0; i < mechs_.Count(); ++i)
    if (auto* f = dynamic_cast<TQKDatSMechFilter*>(mechs_[i])) {
      if (f->Expression() == expression && f->Active()) return;
      f->SetExpression(expression);
      f->SetActive(true);
      return;
    }
  AddFilter(expression);
}

void TQKDatSView::AfterAdded(TQKDatSList*) { UpdateUsable(); }

void TQKDatSView::BeforeRemoved(TQKDatSList*) {
  bool was = active_;
  active_ = false;
  try {
    UpdateUsable();
  } catch (...) {
    DatSReportCaught("a view leaving its table");
  }
  active_ = was;
  // Views built on this one lose their source.
  if (TQKDatSTable* t = Table())
    for (int i = 0; i < t->Views().Count(); ++i)
      if (auto* d = dynamic_cast<TQKDatSView*>(t->Views()[i]); d && d->source_ == this) {
        d->source_ = nullptr;
        d->invalid_ = true;
        d->UpdateCurrentSort();
      }
}

void TQKDatSView::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSView*>(&source);
  if (!s || s == this) return;
  SetActive(false);
  TQKDatSNamedObject::Assign(source);
  creatorTag_ = s->creatorTag_;
  if (s->source_ && s->source_->Table() == Table()) source_ = s->source_;
  mechs_.Clear();
  for (int i = 0; i < s->mechs_.Count(); ++i) {
    TQKDatSObject* c = s->mechs_[i]->Clone();
    if (!c) continue;
    auto* m = static_cast<TQKDatSMechBase*>(c);
    bool act = m->active_;
    m->active_ = false;
    mechs_.Insert(m);
    m->active_ = act;
  }
  UpdateCurrentSort();
  invalid_ = true;
  SetActive(s->active_);
}

bool TQKDatSView::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSView*>(other);
  return o && DatSSameText(o->name_, name_) && o->source_ == source_ && mechs_.IsEqual(&o->mechs_);
}

TQKDatSObject* TQKDatSView::Clone() const {
  auto* v = new TQKDatSView();
  v->name_ = name_;
  v->nameAssigned_ = nameAssigned_;
  v->creatorTag_ = creatorTag_;
  for (int i = 0; i < mechs_.Count(); ++i)
    if (TQKDatSObject* c = mechs_[i]->Clone()) {
      auto* m = static_cast<TQKDatSMechBase*>(c);
      bool act = m->active_;
      m->active_ = false;
      v->mechs_.Insert(m);
      m->active_ = act;
    }
  v->active_ = active_;
  return v;
}

// ---------------------------------------------------------------------------
// The table's default and select views
// ---------------------------------------------------------------------------
TQKDatSView* TQKDatSViewList::FindSortedView(std::string_view columns, TQKSortOptions options,
                                             TQKSortOptions excluded) const {
  for (int i = 0; i < Count(); ++i) {
    auto* v = dynamic_cast<TQKDatSView*>((*this)[i]);
    if (!v || !v->Valid() || !v->Usable() || v->SourceView()) continue;
    TQKDatSMechSort* sort = nullptr;
    bool only = true;
    for (int k = 0; k < v->Mechanisms().Count() && only; ++k) {
      TQKDatSMechBase* m = v->Mechanisms()[k];
      if (auto* ms = dynamic_cast<TQKDatSMechSort*>(m))
        only = !sort && (sort = ms) != nullptr;
      else if (auto* rs = dynamic_cast<TQKDatSMechRowState*>(m))
        only = rs->RowStates() == QK_DATS_DEFAULT_ROW_STATES;
      else
        only = false;
    }
    if (only && sort && v->CurrentSort() == sort && sort->Matches(columns, options, excluded)) return v;
  }
  return nullptr;
}

TQKDatSView* TQKDatSTable::DefaultView() {
  for (int i = 0; i < views_.Count(); ++i)
    if (auto* v = dynamic_cast<TQKDatSView*>(views_[i]); v && v->CreatorTag() == QK_DATS_TAG_DEFAULT_VIEW)
      return v;
  TQKDatSView* v = TQKDatSView::Create(this, "_QK_ADF", QK_DATS_TAG_DEFAULT_VIEW, false);
  try {
    v->AddStateFilter(QK_DATS_DEFAULT_ROW_STATES);
    v->SetActive(true);
  } catch (...) {
    views_.Remove(v);
    throw;
  }
  return v;
}

TQKDatSView* TQKDatSTable::Select(std::string_view filter, std::string_view sort, TQKDatSRowStates states) {
  TQKDatSView* v = TQKDatSView::Create(this, "_QK_SEL", QK_DATS_TAG_SELECT_VIEW, false);
  try {
    if (!sort.empty()) v->AddSort(sort);
    if (!filter.empty()) v->AddFilter(filter);
    v->AddStateFilter(states.Empty() ? QK_DATS_DEFAULT_ROW_STATES : states);
    v->SetActive(true);
  } catch (...) {
    views_.Remove(v);
    throw;
  }
  return v;
}

}  // namespace qk
