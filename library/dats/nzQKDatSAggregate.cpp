// Aggregates of a view: SUM, AVG, COUNT, MIN and MAX in an expression, per
// group of rows equal on leading sort columns (or over the whole view),
// kept current as rows enter, leave and move within the view.
#include <algorithm>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

namespace {
// Positions the aggregate's data source on a row for one evaluation and
// clears the position however the evaluation ends.
class TPositionGuard {
 public:
  // Sets the row on the data source for the guard's lifetime; the destructor clears it again, so
  // an exception thrown by the evaluator cannot leave the source pointing at a row.
  TPositionGuard(TQKDatSAggregateExpressionDS* ds, TQKDatSRow* row) : ds_(ds) { ds_->SetPosition(row); }
  ~TPositionGuard() { ds_->SetPosition(nullptr); }
  TPositionGuard(const TPositionGuard&) = delete;
  TPositionGuard& operator=(const TPositionGuard&) = delete;

 private:
  // Not owned: the aggregate keeps the data source in ds_, which outlives each guard.
  TQKDatSAggregateExpressionDS* ds_;
};
}  // namespace



// ---------------------------------------------------------------------------
// Data source
// ---------------------------------------------------------------------------
TQKDatSAggregateExpressionDS::TQKDatSAggregateExpressionDS(TQKDatSAggregate* a)
    : TQKDatSTableExpressionDS(a->View() ? a->View()->Table() : nullptr), agg_(a) {}

// Answers the evaluator's request for one sub-aggregate's result from current_, which is set only
// while Finish runs. It yields NULL when no value is current, the index is out of range or the
// accumulator is empty. AVG divides its sum by its count: a sum of 10 over a count of 4 gives 2.5.
void TQKDatSAggregateExpressionDS::GetSubAggregateValue(int index, TQKValue& value) const {
  const TQKDatSAggregateValue* v = agg_->current_;
  if (!v || index < 0 || size_t(index) >= agg_->subs_.size()) {
    value = TQKValue::Null();
    return;
  }
  const TQKDatSAggregate::TSub& s = agg_->subs_[size_t(index)];
  const TQKValue& acc = v->acc[size_t(s.acc)];
  if (acc.IsEmpty()) {
    value = TQKValue::Null();
    return;
  }
  if (s.kind == akAvg) {
    const TQKValue& cnt = v->acc[size_t(s.count)];
    if (cnt.IsEmpty()) {
      value = TQKValue::Null();
      return;
    }
    // Real division: the locale-free value arithmetic divides as doubles
    // (BCD stays BCD).
    value = QKValueDiv(acc, cnt);
    return;
  }
  value = acc;
}

// currentRow_ is the 0-based position in the view's row list set by Accumulate, Finish and
// Arguments, so this reports it 1-based. A Finish with rowIndex -1 reports 0.
int TQKDatSAggregateExpressionDS::RowNum() const { return agg_->currentRow_ + 1; }

// ---------------------------------------------------------------------------
// Aggregate
// ---------------------------------------------------------------------------
TQKDatSAggregate::TQKDatSAggregate() : refCounter_(std::make_unique<TQKDatSRefCounter>(this)) {
  name_ = "TQKDatSAggregate";
}

// Unprepare frees the row-list slot while the view is still reachable.
TQKDatSAggregate::~TQKDatSAggregate() { Unprepare(); }

TQKDatSRefCounter& TQKDatSAggregate::RefCounter() noexcept { return *refCounter_; }

// owner_ is the aggregate list and the list's owner is the view; the result is nullptr when the
// aggregate is in no list or the list's owner is not a view.
TQKDatSView* TQKDatSAggregate::View() const noexcept {
  return owner_ ? dynamic_cast<TQKDatSView*>(owner_->Owner()) : nullptr;
}

// Callers must only use this while the aggregate sits in a view's list.
TQKDatSRowListWithAggregates& TQKDatSAggregate::List() const { return View()->rows_; }

// A new expression takes the aggregate out of effect, which drops the compiled evaluator; it is
// compiled again only when activity is turned back on.
void TQKDatSAggregate::SetExpression(std::string_view e) {
  if (e == expression_) return;
  SetActive(false);
  expression_ = std::string(e);
}

// Negative levels become 0, and level 0 makes the whole view one group.
void TQKDatSAggregate::SetGroupingLevel(int level) {
  if (level == groupingLevel_) return;
  SetActive(false);
  groupingLevel_ = level < 0 ? 0 : level;
}

void TQKDatSAggregate::SetActive(bool v) {
  if (v == active_) return;
  active_ = v;
  UpdateActivity();
}

// The flags are cleared directly rather than through SetActive, and the prepared state is dropped
// so the slot is returned while the view can still be found.
void TQKDatSAggregate::AfterRemoved(TQKDatSList*) {
  active_ = false;
  inEffect_ = false;
  Unprepare();
}

// In effect means active and attached to a usable view. With no change, it only recalculates when
// in effect, invalid and the view is valid. On a change, it always drops the prepared state first,
// then calculates again if it is now in effect.
void TQKDatSAggregate::UpdateActivity() {
  TQKDatSView* v = View();
  bool e = active_ && v && v->Usable();
  if (e == inEffect_) {
    if (e && !valid_ && v->Valid()) Calculate();
    return;
  }
  inEffect_ = e;
  Unprepare();
  if (e && v->Valid()) Calculate();
}

// The grouping level may not exceed the sort's key count: the number of columns for a column sort,
// 1 for an expression sort, 0 with no sort. A 2-column sort with level 3 raises the error before
// anything is compiled.
void TQKDatSAggregate::Prepare() {
  TQKDatSView* v = View();
  IQKDataMechSort* s = v->CurrentSort();
  int max = 0;
  if (s) {
    TQKDatSSortKind kind = s->SortKind();
    max = kind == skColumns ? s->ColumnsList().Count() : (kind == skExpression ? 1 : 0);
  }
  if (groupingLevel_ > max) QKDatSError(ecDatSGroupingLevelTooHigh, {name_});
  try {
    auto ds = std::make_unique<TQKDatSAggregateExpressionDS>(this);
    // The data source reaches ds_ only after compiling succeeds; the move keeps its address, which
    // the evaluator was compiled against.
    evaluator_ = DatSCompile(expression_, *ds, {pfAggregate, pfValue});
    ds_ = std::move(ds);
    subs_.clear();
    accCount_ = 0;
    hasMinMax_ = false;
    // Accumulators are laid out in order: for SUM(a)/COUNT(b)+MIN(c), SUM takes 0 with its count
    // at 1, COUNT takes 2 and MIN takes 3, giving accCount_ 4.
    int n = evaluator_->SubAggregateCount();
    for (int i = 0; i < n; ++i) {
      TSub sub{evaluator_->SubAggregateKind(i), accCount_++, -1};
      // SUM keeps a count of its non-null values as AVG does, so that a
      // group that loses its last value goes back to NULL.
      if (sub.kind == akAvg || sub.kind == akSum) sub.count = accCount_++;
      if (sub.kind == akMin || sub.kind == akMax) hasMinMax_ = true;
      subs_.push_back(sub);
    }
    // Reserves a per-row slot in the view's row list; every row in a group holds a pointer to the
    // same value object there.
    slot_ = List().TakeSlot();
  } catch (...) {
    Unprepare();
    throw;
  }
}

// Resets everything Prepare built and marks the values invalid, so the next Calculate or
// UpdateActivity starts from scratch.
void TQKDatSAggregate::Unprepare() noexcept {
  if (slot_ >= 0) {
    if (TQKDatSView* v = View()) v->rows_.FreeSlot(slot_);
    slot_ = -1;
  }
  evaluator_.reset();
  ds_.reset();
  subs_.clear();
  accCount_ = 0;
  valid_ = false;
  current_ = nullptr;
}

// Indexes out of range are never in the same group. With no grouping level or no sort, all rows
// form one group; otherwise rows match when their first groupingLevel_ sort keys compare equal.
bool TQKDatSAggregate::SameGroup(int a, int b) const {
  TQKDatSView* v = View();
  const TQKDatSRowListWithAggregates& l = v->rows_;
  if (a < 0 || b < 0 || a >= l.Count() || b >= l.Count()) return false;
  IQKDataMechSort* s = v->CurrentSort();
  if (groupingLevel_ <= 0 || !s) return true;
  return s->CompareRows(l[a], l[b], {}, groupingLevel_) == 0;
}

// Groups are contiguous because the rows are sorted, so it walks outward from index while the
// neighbours match. With level-1 keys A A B B B C and index 3, the result is first 2, last 4.
void TQKDatSAggregate::GroupRange(int index, int& first, int& last) const {
  first = last = index;
  const int n = View()->rows_.Count();
  if (groupingLevel_ <= 0 || !View()->CurrentSort()) {
    first = 0;
    last = n - 1;
    return;
  }
  while (first > 0 && SameGroup(first - 1, index)) --first;
  while (last + 1 < n && SameGroup(last + 1, index)) ++last;
}

// Evaluates each sub-aggregate's argument on the row and folds it into the accumulators, skipping
// NULLs. For SUM over 3, NULL, 5, this gives acc 8 with count 2.
void TQKDatSAggregate::Accumulate(int rowIndex, TQKDatSAggregateValue* v) {
  TQKDatSRow* row = List()[rowIndex];
  TPositionGuard guard(ds_.get(), row);
  currentRow_ = rowIndex;
  for (size_t i = 0; i < subs_.size(); ++i) {
    const TSub& s = subs_[i];
    TQKValue x = evaluator_->EvaluateSubAggregateArg(int(i));
    TQKValue& acc = v->acc[size_t(s.acc)];
    bool xNull = x.IsEmpty();
    switch (s.kind) {
      case akSum:
      case akAvg:
        if (!xNull) {
          acc = acc.IsEmpty() ? x : QKValueAdd(acc, x);
          TQKValue& c = v->acc[size_t(s.count)];
          c = c.IsEmpty() ? TQKValue(int64_t(1)) : TQKValue(int64_t(c.AsInt64() + 1));
        }
        break;
      case akCount:
        if (!xNull) acc = acc.IsEmpty() ? TQKValue(int64_t(1)) : TQKValue(int64_t(acc.AsInt64() + 1));
        break;
      case akMin:
      case akMax:
        if (!xNull) {
          if (acc.IsEmpty()) {
            acc = x;
          } else {
            TQKValueRelation r = QKValueCompare(x, acc);
            if ((s.kind == akMin && r == vrLessThan) || (s.kind == akMax && r == vrGreaterThan)) acc = x;
          }
        }
        break;
      default:
        break;
    }
  }
}

// Undoes Accumulate for SUM, AVG and COUNT only. MIN and MAX cannot be undone, so RowRemoving
// rebuilds the group when hasMinMax_ is set. With SUM acc 8 and count 2, removing 5 leaves 3 and
// 1; removing that 3 makes both NULL again.
void TQKDatSAggregate::Subtract(int rowIndex, TQKDatSAggregateValue* v) {
  TQKDatSRow* row = List()[rowIndex];
  TPositionGuard guard(ds_.get(), row);
  currentRow_ = rowIndex;
  for (size_t i = 0; i < subs_.size(); ++i) {
    const TSub& s = subs_[i];
    TQKValue x = evaluator_->EvaluateSubAggregateArg(int(i));
    TQKValue& acc = v->acc[size_t(s.acc)];
    // A NULL argument was never accumulated, and an empty accumulator has nothing left to take
    // out.
    if (acc.IsEmpty() || x.IsEmpty()) continue;
    switch (s.kind) {
      case akSum:
      case akAvg: {
        TQKValue& c = v->acc[size_t(s.count)];
        int64_t n = c.IsEmpty() ? 0 : c.AsInt64() - 1;
        if (n <= 0) {
          acc.SetNull();
          c.SetNull();
        } else {
          acc = QKValueSub(acc, x);
          c = TQKValue(n);
        }
        break;
      }
      case akCount: {
        int64_t n = acc.AsInt64() - 1;
        if (n <= 0)
          acc.SetNull();
        else
          acc = TQKValue(n);
        break;
      }
      default:
        break;
    }
  }
}

// Evaluates the whole expression with current_ set to v, so GetSubAggregateValue reads this
// group's accumulators. The result goes into v->value, which every row of the group shares. An
// out-of-range rowIndex positions the source on no row.
void TQKDatSAggregate::Finish(int rowIndex, TQKDatSAggregateValue* v) {
  TQKDatSRow* row = rowIndex >= 0 && rowIndex < List().Count() ? List()[rowIndex] : nullptr;
  TPositionGuard guard(ds_.get(), row);
  current_ = v;
  currentRow_ = rowIndex;
  try {
    v->value = evaluator_->Evaluate();
  } catch (...) {
    current_ = nullptr;
    throw;
  }
  current_ = nullptr;
}

// Full rebuild. The first call prepares; later calls clear the slot. A new value object starts at
// each group boundary and the following rows share its pointer. Each group is finished once, on
// its first row, after every row has been accumulated.
void TQKDatSAggregate::Calculate() {
  if (!inEffect_) return;
  if (slot_ < 0)
    Prepare();
  else
    List().ClearSlot(slot_);
  valid_ = false;
  TQKDatSRowListWithAggregates& l = List();
  const int n = l.Count();
  std::vector<std::pair<int, TQKDatSAggregateValue*>> groups;
  for (int i = 0; i < n; ++i) {
    if (i == 0 || !SameGroup(i - 1, i)) {
      auto* v = new TQKDatSAggregateValue(accCount_);
      l.SetValue(i, slot_, v);
      v->Release();  // the row holds it
      groups.emplace_back(i, v);
    } else {
      l.SetValue(i, slot_, l.Value(i - 1, slot_));
    }
    Accumulate(i, l.Value(i, slot_));
  }
  for (auto& [first, v] : groups) Finish(first, v);
  // valid_ becomes true only after every group is finished; an exception on the way leaves it
  // false.
  valid_ = true;
}

// Rebuilds first..last without the row at skip. It reuses the value object of the first row that
// is not skipped, so rows outside the range that share the pointer see the new result. If no row
// remains, a fresh object is made and freed again.
void TQKDatSAggregate::RecalculateGroup(int first, int last, int skip) {
  TQKDatSRowListWithAggregates& l = List();
  // One value object for the group (a fresh one when the rows had none).
  TQKDatSAggregateValue* v = nullptr;
  for (int i = first; i <= last && !v; ++i)
    if (i != skip) v = l.Value(i, slot_);
  if (v) {
    // The extra reference keeps v alive while SetValue reassigns rows; Reset clears the
    // accumulators before they are summed again.
    v->AddRef();
    v->Reset();
  } else {
    v = new TQKDatSAggregateValue(accCount_);
  }
  int firstRow = -1;
  try {
    for (int i = first; i <= last; ++i) {
      if (i == skip) continue;
      l.SetValue(i, slot_, v);
      Accumulate(i, v);
      if (firstRow < 0) firstRow = i;
    }
    // With every row skipped there is no row to finish on, so the value is left reset.
    if (firstRow >= 0) Finish(firstRow, v);
  } catch (...) {
    v->Release();
    valid_ = false;
    throw;
  }
  v->Release();
}

// Incremental insert: the row joins the group of its previous neighbour, then its next neighbour,
// or else starts a new group. Only this row is accumulated before finishing. When not prepared,
// the values are just marked invalid.
void TQKDatSAggregate::RowInserted(int index) {
  if (!inEffect_ || slot_ < 0) {
    valid_ = false;
    return;
  }
  TQKDatSRowListWithAggregates& l = List();
  TQKDatSAggregateValue* v = nullptr;
  if (index > 0 && SameGroup(index - 1, index))
    v = l.Value(index - 1, slot_);
  else if (index + 1 < l.Count() && SameGroup(index + 1, index))
    v = l.Value(index + 1, slot_);
  if (v) {
    l.SetValue(index, slot_, v);
  } else {
    v = new TQKDatSAggregateValue(accCount_);
    l.SetValue(index, slot_, v);
    v->Release();
  }
  try {
    Accumulate(index, v);
    Finish(index, v);
  } catch (...) {
    valid_ = false;
    throw;
  }
}

// A RefCount above one means other rows still share the group value, so the group must be updated;
// otherwise clearing the slot drops the value with the row. MIN/MAX, or a request to recalculate,
// rebuilds the group; otherwise it subtracts the row and finishes on a neighbour.
void TQKDatSAggregate::RowRemoving(int index, bool recalculate) {
  if (!inEffect_ || slot_ < 0) {
    valid_ = false;
    return;
  }
  TQKDatSRowListWithAggregates& l = List();
  TQKDatSAggregateValue* v = l.Value(index, slot_);
  if (!v) return;
  if (v->RefCount() > 1) {
    if (hasMinMax_ || recalculate) {
      // The group is the run of rows holding the value (the leaving row's
      // default values may not be the ones it was grouped by).
      int first, last;
      if (RowsHolding(v, index, index, first, last)) RecalculateGroup(first, last, index);
    } else {
      try {
        Subtract(index, v);
        // The neighbour still holding the value: the previous row if it shares it, else the next
        // row.
        int other = index > 0 && l.Value(index - 1, slot_) == v ? index - 1 : index + 1;
        Finish(other, v);
      } catch (...) {
        valid_ = false;
        throw;
      }
    }
  }
  l.SetValue(index, slot_, nullptr);
}

// The row already stands at newIndex. Its old group is found among the rows within one of oldIndex
// and rebuilt without it. Then the group at the new position is rebuilt in full, this row
// included.
void TQKDatSAggregate::RowMoved(int newIndex, int oldIndex) {
  if (!inEffect_ || slot_ < 0) {
    valid_ = false;
    return;
  }
  TQKDatSRowListWithAggregates& l = List();
  // The row leaves its old group: that group is computed again without it
  // (the row's new values are not the ones it accumulated).
  TQKDatSAggregateValue* old = l.Value(newIndex, slot_);
  l.SetValue(newIndex, slot_, nullptr);
  if (old) {
    // The other rows of the old group (positions after the move).
    int probe = -1;
    for (int i = std::max(0, oldIndex - 1); i <= std::min(l.Count() - 1, oldIndex + 1) && probe < 0; ++i)
      if (i != newIndex && l.Value(i, slot_) == old) probe = i;
    if (probe >= 0) {
      int first = probe, last = probe;
      while (first > 0 && l.Value(first - 1, slot_) == old) --first;
      while (last + 1 < l.Count() && l.Value(last + 1, slot_) == old) ++last;
      RecalculateGroup(first, last, newIndex);
    }
  }
  int first, last;
  GroupRange(newIndex, first, last);
  RecalculateGroup(first, last, -1);
}

// Evaluates every sub-aggregate argument for one version of the row, such as the values it held
// before an edit. The default version is restored on every path.
void TQKDatSAggregate::Arguments(int rowIndex, TQKDatSRowVersion version, std::vector<TQKValue>& out) {
  out.resize(subs_.size());
  TQKDatSRow* row = List()[rowIndex];
  TPositionGuard guard(ds_.get(), row);
  currentRow_ = rowIndex;
  ds_->SetVersion(version);
  try {
    for (size_t i = 0; i < subs_.size(); ++i) out[i] = evaluator_->EvaluateSubAggregateArg(int(i));
  } catch (...) {
    ds_->SetVersion(rvDefault);
    throw;
  }
  ds_->SetVersion(rvDefault);
}

// Adds or removes one row's argument vector incrementally. It returns false when removing a MIN or
// MAX value that is not strictly inside the extreme: with MIN at 2, removing 5 works but removing
// 2 fails. Accumulators handled before the failure may already be changed, so callers rebuild the
// group after a false.
bool TQKDatSAggregate::Apply(TQKDatSAggregateValue* v, const std::vector<TQKValue>& args, bool add) {
  for (size_t i = 0; i < subs_.size(); ++i) {
    const TSub& s = subs_[i];
    const TQKValue& x = args[i];
    if (x.IsEmpty()) continue;
    TQKValue& acc = v->acc[size_t(s.acc)];
    switch (s.kind) {
      case akSum:
      case akAvg: {
        TQKValue& c = v->acc[size_t(s.count)];
        if (add) {
          acc = acc.IsEmpty() ? x : QKValueAdd(acc, x);
          c = TQKValue(int64_t(c.IsEmpty() ? 1 : c.AsInt64() + 1));
        } else {
          int64_t n = c.IsEmpty() ? 0 : c.AsInt64() - 1;
          if (n <= 0) {
            acc.SetNull();
            c.SetNull();
          } else {
            acc = QKValueSub(acc, x);
            c = TQKValue(n);
          }
        }
        break;
      }
      case akCount: {
        // COUNT falls back to NULL once it reaches zero, matching an empty group.
        int64_t n = (acc.IsEmpty() ? 0 : acc.AsInt64()) + (add ? 1 : -1);
        if (n <= 0)
          acc.SetNull();
        else
          acc = TQKValue(n);
        break;
      }
      case akMin:
      case akMax: {
        if (add) {
          if (acc.IsEmpty()) {
            acc = x;
          } else {
            TQKValueRelation r = QKValueCompare(x, acc);
            if ((s.kind == akMin && r == vrLessThan) || (s.kind == akMax && r == vrGreaterThan)) acc = x;
          }
        } else {
          // Only a value strictly inside the extreme can leave without a
          // look at the other rows.
          if (acc.IsEmpty()) return false;
          TQKValueRelation r = QKValueCompare(x, acc);
          if (!((s.kind == akMin && r == vrGreaterThan) || (s.kind == akMax && r == vrLessThan))) return false;
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Starts from a holder near `near`, then extends the run over rows holding v, stepping across
// skip, and trims skip off the ends. If rows 4 and 6 hold v and skip is 5, the result is 4..6. It
// returns false when no holder is found or the run is empty.
bool TQKDatSAggregate::RowsHolding(TQKDatSAggregateValue* v, int near, int skip, int& first, int& last) const {
  int probe = HolderNear(v, near, skip);
  if (probe < 0) return false;
  const TQKDatSRowListWithAggregates& l = List();
  first = last = probe;
  while (first > 0 && (first - 1 == skip || l.Value(first - 1, slot_) == v)) --first;
  while (last + 1 < l.Count() && (last + 1 == skip || l.Value(last + 1, slot_) == v)) ++last;
  if (first == skip) ++first;
  if (last == skip) --last;
  return first <= last;
}

// Checks distances 0, 1 and 2 on both sides, nearest first, and gives -1 when no row that close
// holds v.
int TQKDatSAggregate::HolderNear(TQKDatSAggregateValue* v, int near, int skip) const {
  const TQKDatSRowListWithAggregates& l = List();
  // The group is a contiguous run that held `near` (or its neighbours,
  // once the row at `skip` moved out of it).
  for (int d = 0; d <= 2; ++d)
    for (int i : {near - d, near + d})
      if (i >= 0 && i < l.Count() && i != skip && l.Value(i, slot_) == v) return i;
  return -1;
}

namespace {
// Two NULLs match and NULL never matches a value. Values of different kinds count as different
// even when they compare equal, which forces an update.
bool SameArgument(const TQKValue& a, const TQKValue& b) {
  bool ea = a.IsEmpty(), eb = b.IsEmpty();
  if (ea || eb) return ea == eb;
  return a.Kind() == b.Kind() && QKValueCompare(a, b) == vrEqual;
}
}  // namespace

// SAME, or no recalculation, means a plain removal. Any mode other than PREVIOUS, or a stale
// aggregate, takes the full-recalculation path. With PREVIOUS, the row's previous values, the ones
// it was accumulated with, are subtracted, falling back to a rebuild when MIN/MAX blocks it.
void TQKDatSAggregate::RowRemoving(int index, bool recalculate, intptr_t how) {
  if (!recalculate || how == QK_DATS_ROWCHANGE_SAME) return RowRemoving(index, false);
  if (how != QK_DATS_ROWCHANGE_PREVIOUS || !inEffect_ || slot_ < 0) return RowRemoving(index, true);
  TQKDatSRowListWithAggregates& l = List();
  TQKDatSAggregateValue* v = l.Value(index, slot_);
  if (!v) return;
  if (v->RefCount() > 1) {
    try {
      Arguments(index, rvPrevious, oldArgs_);
      int first, last;
      if (Apply(v, oldArgs_, false))
        Finish(HolderNear(v, index, index), v);
      else if (RowsHolding(v, index, index, first, last))
        RecalculateGroup(first, last, index);
    } catch (...) {
      valid_ = false;
      throw;
    }
  }
  l.SetValue(index, slot_, nullptr);
}

// Handles an edited row now at newIndex. UNKNOWN falls back to RowMoved. Otherwise the target
// group is the matching neighbour's, the row's own value when it holds it alone, or a fresh one.
void TQKDatSAggregate::RowChanged(int newIndex, int oldIndex, intptr_t how) {
  if (how == QK_DATS_ROWCHANGE_UNKNOWN) return RowMoved(newIndex, oldIndex);
  if (!inEffect_ || slot_ < 0) {
    valid_ = false;
    return;
  }
  TQKDatSRowListWithAggregates& l = List();
  const int n = l.Count();
  TQKDatSAggregateValue* old = l.Value(newIndex, slot_);
  // The group the sorted position gives: a neighbour's, or the row's own
  // group again when it is alone in it, or a fresh one.
  TQKDatSAggregateValue* target = nullptr;
  bool fresh = false;
  if (newIndex > 0 && SameGroup(newIndex - 1, newIndex))
    target = l.Value(newIndex - 1, slot_);
  else if (newIndex + 1 < n && SameGroup(newIndex + 1, newIndex))
    target = l.Value(newIndex + 1, slot_);
  else if (old && old->RefCount() == 1)
    target = old;
  else
    fresh = true;
  // A matching neighbour without a value gives nothing to join, so the full move handling is used.
  if (!fresh && !target) return RowMoved(newIndex, oldIndex);  // a neighbour without a value
  try {
    // With PREVIOUS, the accumulated arguments are read from the row's previous version; otherwise
    // from its default version.
    const TQKDatSRowVersion prev = how == QK_DATS_ROWCHANGE_PREVIOUS ? rvPrevious : rvDefault;
    // Staying in its group: if the arguments did not change, the value stays, otherwise the old
    // arguments are swapped for the new. A blocked MIN/MAX removal rebuilds the whole group at the
    // new position.
    if (target == old && old) {
      Arguments(newIndex, prev, oldArgs_);
      if (how == QK_DATS_ROWCHANGE_SAME) {
        newArgs_ = oldArgs_;
      } else {
        Arguments(newIndex, rvDefault, newArgs_);
      }
      bool same = true;
      for (size_t i = 0; i < subs_.size() && same; ++i) same = SameArgument(oldArgs_[i], newArgs_[i]);
      if (same) {
        // Only its place changed: the value stays (the expression may read
        // the row itself, so it is finished again when the row moved).
        if (newIndex != oldIndex) Finish(newIndex, old);
        return;
      }
      if (Apply(old, oldArgs_, false)) {
        Apply(old, newArgs_, true);
        Finish(newIndex, old);
      } else {
        int first, last;
        GroupRange(newIndex, first, last);
        RecalculateGroup(first, last, -1);
      }
      return;
    }
    // The row changes groups: out of the old one with its previous values.
    if (old) {
      // The extra reference keeps the old value alive after the slot is cleared; a RefCount still
      // above one then means other rows hold it.
      old->AddRef();
      l.SetValue(newIndex, slot_, nullptr);
      if (old->RefCount() > 1) {
        Arguments(newIndex, prev, oldArgs_);
        // Holders of the old group are looked for around the old position, skipping the moved row.
        int holder = HolderNear(old, oldIndex, newIndex);
        int first, last;
        if (holder < 0) {
          // Nobody holds it any more.
        } else if (Apply(old, oldArgs_, false)) {
          Finish(holder, old);
        } else if (RowsHolding(old, holder, newIndex, first, last)) {
          RecalculateGroup(first, last, -1);
        }
      }
      old->Release();
    }
    if (fresh) {
      target = new TQKDatSAggregateValue(accCount_);
      l.SetValue(newIndex, slot_, target);
      target->Release();  // the row holds it
    } else {
      l.SetValue(newIndex, slot_, target);
    }
    // The row's current values join its target group before that group is finished on this row.
    Accumulate(newIndex, target);
    Finish(newIndex, target);
  } catch (...) {
    valid_ = false;
    throw;
  }
}

// Returns an empty value when not prepared, not in a view or out of range, and NULL when the row
// holds no aggregate value.
TQKValue TQKDatSAggregate::Value(int rowIndex) const {
  TQKDatSView* v = View();
  if (slot_ < 0 || !v || rowIndex < 0 || rowIndex >= v->rows_.Count()) return TQKValue();
  if (v->rows_.Count() == 0) return TQKValue::Null();
  TQKDatSAggregateValue* a = v->rows_.Value(rowIndex, slot_);
  return a ? a->value : TQKValue::Null();
}

// Copies only the settings; the clone has no evaluator or slot and is not in effect until placed
// in a view.
TQKDatSOwned<TQKDatSObject> TQKDatSAggregate::Clone() const {
  TQKDatSOwned<TQKDatSAggregate> a(new TQKDatSAggregate());
  a->name_ = name_;
  a->nameAssigned_ = nameAssigned_;
  a->expression_ = expression_;
  a->groupingLevel_ = groupingLevel_;
  a->active_ = active_;
  return a;
}

// The name is compared with DatSSameText and the expression exactly; the active flag is not part
// of equality.
bool TQKDatSAggregate::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSAggregate*>(other);
  return o && DatSSameText(o->name_, name_) && o->expression_ == expression_ &&
         o->groupingLevel_ == groupingLevel_;
}

// ---------------------------------------------------------------------------
// Aggregate list
// ---------------------------------------------------------------------------
TQKDatSView* TQKDatSAggregateList::View() const noexcept { return dynamic_cast<TQKDatSView*>(owner_); }

// Inserts before activating, because activation needs the view. If activation throws, for example
// on a bad expression or a grouping level too high, the aggregate is removed again and the error
// passes on.
TQKDatSAggregate* TQKDatSAggregateList::Add(std::string_view name, std::string_view expression,
                                            int groupingLevel) {
  TQKDatSOwned<TQKDatSAggregate> owned(new TQKDatSAggregate());
  owned->expression_ = std::string(expression);
  owned->groupingLevel_ = groupingLevel < 0 ? 0 : groupingLevel;
  if (!name.empty()) owned->SetName(name);
  TQKDatSAggregate* a = Insert(std::move(owned));
  try {
    a->SetActive(true);
  } catch (...) {
    Remove(a);
    throw;
  }
  return a;
}

void TQKDatSAggregateList::RowInserted(int index) {
  for (int i = 0; i < Count(); ++i) (*this)[i]->RowInserted(index);
}

void TQKDatSAggregateList::RowRemoving(int index, bool recalculate) {
  for (int i = 0; i < Count(); ++i) (*this)[i]->RowRemoving(index, recalculate);
}

void TQKDatSAggregateList::RowMoved(int newIndex, int oldIndex) {
  for (int i = 0; i < Count(); ++i) (*this)[i]->RowMoved(newIndex, oldIndex);
}

void TQKDatSAggregateList::RowRemoving(int index, bool recalculate, intptr_t how) {
  for (int i = 0; i < Count(); ++i) (*this)[i]->RowRemoving(index, recalculate, how);
}

void TQKDatSAggregateList::RowChanged(int newIndex, int oldIndex, intptr_t how) {
  for (int i = 0; i < Count(); ++i) (*this)[i]->RowChanged(newIndex, oldIndex, how);
}

// Only aggregates in effect are rebuilt; the others stay unprepared.
void TQKDatSAggregateList::RecalculateAll() {
  for (int i = 0; i < Count(); ++i) {
    TQKDatSAggregate* a = (*this)[i];
    if (a->InEffect()) a->Calculate();
  }
}

// Every aggregate is updated even when one throws; the first exception is rethrown after the loop.
void TQKDatSAggregateList::UpdateActivity() {
  std::exception_ptr err;
  for (int i = 0; i < Count(); ++i) {
    try {
      (*this)[i]->UpdateActivity();
    } catch (...) {
      if (!err) err = std::current_exception();
    }
  }
  if (err) std::rethrow_exception(err);
}

}  // namespace qk
