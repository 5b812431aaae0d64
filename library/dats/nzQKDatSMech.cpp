// The view mechanisms other than the sort: the base every mechanism builds
// on, the row-state filter, the expression filter, the key range over the
// current sort and the nested rows of a parent.
#include <algorithm>
#include <cmath>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"
#include "expr/nzQKStanExpr.h"

namespace qk {

// ---------------------------------------------------------------------------
// Mechanism base
// ---------------------------------------------------------------------------
TQKDatSView* TQKDatSMechBase::View() const noexcept {
  // The view is the owner of the list that holds the mechanism; null when the mechanism is in no
  // list or that owner is not a view.
  return owner_ ? dynamic_cast<TQKDatSView*>(owner_->Owner()) : nullptr;
}

// A mechanism works only when it is active, sits in a view and that view is usable.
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
  // Switches the mechanism off before storing the new value, so the deactivation still runs with
  // the old definition. It then stays inactive until SetActive(true) is called.
  DefinitionChanged();
  navigationOnly_ = v;
}

// Acts only when usability differs from the activation in effect. If applying it throws, the
// mechanism is left without effect, and inactive too when it was being switched on, so later calls
// do not retry on their own; the exception then goes on.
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
  // Records the new effect and tells the view, if there is one, that a mechanism changed.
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

// A row passes when its current state is in the chosen set.
bool TQKDatSMechRowState::AcceptRow(TQKDatSRow* row) { return states_.Has(row->State()); }

// The copy takes the definition and the active flag but not effective_.
TQKDatSOwned<TQKDatSObject> TQKDatSMechRowState::Clone() const {
  TQKDatSOwned<TQKDatSMechRowState> m(new TQKDatSMechRowState(states_));
  m->navigationOnly_ = navigationOnly_;
  m->active_ = active_;
  return m;
}

bool TQKDatSMechRowState::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSMechRowState*>(other);
  // Compares definition and navigation-only alone, not whether either one is active.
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
  // Callbacks are not compared, so setting any callback deactivates the mechanism, even the same
  // one.
  DefinitionChanged();
  callback_ = std::move(cb);
}

// Switching on compiles the expression as a condition against the view's table; an empty
// expression leaves no evaluator, so only the callback filters. View() is used unchecked here,
// which holds on the path from UpdateActivity because activation needs IsUsable().
void TQKDatSMechFilter::ApplyActivation(bool active) {
  if (active) {
    TQKDatSTable* t = View()->Table();
    if (!expression_.empty()) {
      auto ds = std::make_unique<TQKDatSTableExpressionDS>(t);
      evaluator_ = DatSCompile(expression_, *ds, {pfCondition}, options_);
      rowFilter_ = evaluator_->RowFilter();
      rowVersion_ = ds->Version();
      // Moving the unique_ptr keeps the data source at the same address, so the evaluator's
      // reference to *ds stays valid.
      ds_ = std::move(ds);
    }
  } else {
    // The row filter and evaluator are dropped before the data source they point into.
    rowFilter_ = nullptr;
    evaluator_.reset();
    ds_.reset();
  }
  // The base call comes last, so the effect flag is set and the view notified only after compiling
  // succeeded.
  TQKDatSMechBase::ApplyActivation(active);
}

// The fast path needs a compiled row filter, a plain buffer for the compiled version and a layout
// serial unchanged since compiling; otherwise the evaluator is positioned on the row.
bool TQKDatSMechFilter::AcceptRow(TQKDatSRow* row) {
  bool ok = true;
  const uint8_t* b;
  if (rowFilter_ && (b = row->PlainBuffer(rowVersion_)) != nullptr &&
      row->Table()->Columns().LayoutSerial() == rowFilter_->Layout()) {
    // The compiled condition on the row's buffer: no positioning, no calls.
    ok = rowFilter_->Matches(b);
  } else if (evaluator_) {
    ds_->SetPosition(row);
    try {
      ok = evaluator_->EvaluateCondition();
    } catch (...) {
      // The position is cleared on both the normal and the throwing path, so the data source never
      // keeps the row.
      ds_->SetPosition(nullptr);
      throw;
    }
    ds_->SetPosition(nullptr);
  }
  // The callback sees only rows the expression accepted, so it can only refuse more.
  if (ok && callback_) ok = callback_(this, row, 0);
  return ok;
}

TQKDatSOwned<TQKDatSObject> TQKDatSMechFilter::Clone() const {
  TQKDatSOwned<TQKDatSMechFilter> m(new TQKDatSMechFilter());
  m->expression_ = expression_;
  m->options_ = options_;
  m->callback_ = callback_;
  m->navigationOnly_ = navigationOnly_;
  m->active_ = active_;
  return m;
}

bool TQKDatSMechFilter::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSMechFilter*>(other);
  // Clone copies the callback, but equality leaves it out.
  return o && o->expression_ == expression_ && o->options_ == options_ && o->navigationOnly_ == navigationOnly_;
}

// ---------------------------------------------------------------------------
// Range
// ---------------------------------------------------------------------------
void TQKDatSMechRange::SetBounds(TQKDatSRow* start, TQKDatSRow* end, bool startExclusive, bool endExclusive,
                                 int startCount, int endCount) {
  // New bounds always deactivate the range.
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

// Narrows the half-open window [lo, hi) of the sorted source to the bounds; nothing changes
// without a sort, with navigation-only set or with no bound. Example: with keys 1,2,2,3,5, start 2
// and end 3, the start search puts lo at 1. If the end search finds its last match at 3, i becomes
// 4 and hi is at most 4, leaving rows 1 to 3.
void TQKDatSMechRange::NarrowRange(const std::vector<TQKDatSRow*>& src, int& lo, int& hi) {
  IQKDataMechSort* s = Sort();
  if (!s || navigationOnly_ || (!start_ && !end_)) return;
  TQKDatSSearchFlags base{sfPartial, sfInsertPos};
  // A case-insensitive sort searches case-insensitively too.
  if (s->SortOptions().Has(soNoCase)) base.Include(sfNoCase);
  // Rows equal to an exclusive bound are refused by AcceptRow.
  if (start_) {
    int i = 0;
    s->Search(src, start_, nullptr, rvDefault, base, startCount_, i);
    if (i >= 0) lo = std::max(lo, i);
  }
  if (end_) {
    int i = 0;
    bool found = s->Search(src, end_, nullptr, rvDefault, base | TQKDatSSearchFlags{sfLast}, endCount_, i);
    if (found) ++i;
    if (i >= 0) hi = std::min(hi, i);
  }
  // Crossed bounds give an empty window rather than a negative one.
  if (hi < lo) hi = lo;
}

// Compares only the first startCount_ or endCount_ key columns, and equality fails only an
// exclusive bound. Without a sort every row passes.
bool TQKDatSMechRange::AcceptRow(TQKDatSRow* row) {
  IQKDataMechSort* ms = Sort();
  if (!ms) return true;
  if (start_) {
    int c = ms->CompareKeyed(row, rvDefault, start_, rvDefault, nullptr, {cfPartial}, startCount_);
    if (c < 0 || (c == 0 && startExcl_)) return false;
  }
  if (end_) {
    int c = ms->CompareKeyed(row, rvDefault, end_, rvDefault, nullptr, {cfPartial}, endCount_);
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

// temp_ is rebuilt on each call, so the returned list is valid only until the next call. Row-set
// and cursor columns give all their nested rows, row and array columns at most one, other columns
// none.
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
  // With no parent or no column, no row is accepted.
  if (!parent_ || column_ < 0) return false;
  TQKDataType t = parent_->Table()->Columns()[column_]->DataType();
  if (t == dtRowSetRef || t == dtCursorRef) {
    TQKDatSNestedRowList* nl = parent_->NestedRows(column_);
    return nl && nl->IndexOf(row) >= 0;
  }
  if (t == dtRowRef || t == dtArrayRef) return parent_->NestedRow(column_) == row;
  return false;
}

}  // namespace qk
