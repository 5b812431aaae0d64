// The view: an ordered, filtered list of a table's rows kept in step with
// the table by its mechanisms, with positioning, searching and the view
// list's lookup of a sorted view.
#include <algorithm>
#include <cmath>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// ---------------------------------------------------------------------------
// View
// ---------------------------------------------------------------------------
namespace {
bool TableInRowIDOrder(TQKDatSTable* t) noexcept { return t && t->Rows().InRowIDOrder(); }
}  // namespace

// Heap-allocates the aggregate list and the ref counter, then points the mechanism and aggregate
// lists back at this view so their members can reach it; the name stays "TQKDatSView" until Create
// gives a unique one.
TQKDatSView::TQKDatSView()
    : aggregates_(std::make_unique<TQKDatSAggregateList>()),
      refCounter_(std::make_unique<TQKDatSRefCounter>(this)) {
  name_ = "TQKDatSView";
  mechs_.owner_ = this;
  aggregates_->owner_ = this;
}

// The destructor reports errors instead of throwing. Notifications are locked so tearing down
// mechanisms and aggregates announces nothing to observers of a view that is going away.
TQKDatSView::~TQKDatSView() {
  // Deactivated first: mechanisms and aggregates let go of what they hold.
  active_ = false;
  // Clearing both flags first makes each mechanism's UpdateActivity see an inactive, unusable
  // view, so each one releases what it holds.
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

// The view is inserted into the table's list before any activation, because Table() resolves
// through the owning list and UpdateUsable needs it. An empty name keeps the default from the
// constructor; any other name is made unique within the view list.
TQKDatSView* TQKDatSView::Create(TQKDatSTable* table, std::string_view name, uint8_t creatorTag, bool activate) {
  TQKDatSOwned<TQKDatSView> owned(new TQKDatSView());
  owned->creatorTag_ = creatorTag;
  if (!name.empty()) owned->name_ = table->Views().BuildUniqueName(name);
  TQKDatSView* v = table->Views().Insert(std::move(owned));
  if (activate) v->SetActive(true);
  return v;
}

// Mechanisms are added while the view is inactive, so each AddMech only marks it invalid and the
// single rebuild happens at SetActive. An empty state set means the default set. On any failure
// the half-built view is removed from the list and the error rethrown.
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

// owner_ is the view list and its owner the table; nullptr when the view is in no list or the
// list's owner is not a table.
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
  // Rejects a cycle. If A's source is B and B's source is set to A, A->InSourceChain(B) finds B
  // and raises; a view can never be its own source.
  if (v && (v == this || v->InSourceChain(this))) QKDatSError(ecDatSInvalidRelation, {name_});
  source_ = v;
  invalid_ = true;
  UpdateCurrentSort();
  UpdateUsable();
  // The view was marked invalid above, so it is rebuilt here only if it is usable after the
  // change.
  if (usable_ && invalid_) Rebuild();
}

bool TQKDatSView::InSourceChain(const TQKDatSView* v) const noexcept {
  for (const TQKDatSView* s = source_; s; s = s->source_)
    if (s == v) return true;
  return false;
}

// Disabling makes the view unusable, which empties its rows. Enabling recomputes usability but
// leaves the rebuild to the list, which rebuilds every view once all have been told.
void TQKDatSView::ListEnabledChanged(bool enabled) {
  listEnabled_ = enabled;
  if (!enabled) {
    UpdateUsable();
    return;
  }
  // Rebuilt by the list after every view was told.
  bool keep = invalid_;
  // Cleared so that UpdateUsable does not rebuild here; a rebuild inside UpdateUsable happens only
  // when invalid_ is set.
  invalid_ = false;
  try {
    UpdateUsable();
  } catch (...) {
    invalid_ = true;
    throw;
  }
  // A view kept across the load may have been rebuilt in it from the rows
  // so far (a mechanism changed): it is rebuilt again in any case.
  invalid_ = keep || invalid_ || usable_;
}

bool TQKDatSView::KeepsAcrossLoad() const {
  // Only a usable view without a source view and without aggregates can be kept, and only if every
  // mechanism agrees.
  if (!usable_ || source_ || aggregates_->Count() > 0) return false;
  for (int i = 0; i < mechs_.Count(); ++i)
    if (!mechs_[i]->KeepsAcrossLoad()) return false;
  return true;
}

// An unusable view just drops its rows. A usable one ends valid and empty, with the cached
// position and the editing count reset, because the cleared table has nothing to rebuild from.
void TQKDatSView::TableCleared() {
  if (!usable_) {
    Invalidate();
    return;
  }
  // No rows left in the table: a rebuild would find none (a view kept
  // across loads has no source view and no aggregates to recalculate).
  rows_.Clear();
  cachedPos_ = -1;
  editingLeftOut_ = 0;
  invalid_ = false;
}

void TQKDatSView::UpdateUsable() {
  TQKDatSTable* t = Table();
  // Usable needs the view active, inside a table, with its own list flag and the table's view list
  // both enabled. A source view, when set, must itself be usable and belong to the same table.
  bool u = active_ && t && listEnabled_ && t->Views().Enabled() &&
           (!source_ || (source_->usable_ && source_->Table() == t));
  if (u == usable_) return;
  usable_ = u;
  // Every step runs even after a failure: the first exception is kept and rethrown at the end, so
  // mechanisms, aggregates and dependent views never stay half updated.
  std::exception_ptr err;
  {
    TQKDatSNotifyLock lock(this);
    auto update = [&](bool sorts) {
      for (int i = 0; i < mechs_.Count(); ++i) {
        TQKDatSMechBase* m = mechs_[i];
        if (m->Roles().Has(mrSort) != sorts) continue;
        try {
          m->UpdateActivity();
        } catch (...) {
          if (!err) err = std::current_exception();
        }
      }
    };
    // Sorts change activity first and the current sort is picked before the other mechanisms, so
    // filters that narrow by the sort see it.
    update(true);
    UpdateCurrentSort();
    update(false);
  }
  if (!usable_) {
    // Becoming unusable drops the rows and marks the view invalid, so the next usable state
    // rebuilds it from scratch.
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
    for (int i = 0; i < t->Views().Count(); ++i) {
      TQKDatSViewBase* o = t->Views()[i];
      if (o == this) continue;  // never its own source
      if (auto* d = dynamic_cast<TQKDatSView*>(o); d && d->source_ == this) d->UpdateUsable();
    }
  // A rebuild is attempted only when the view is usable, out of date and its list is enabled.
  // During a load the list rebuilds the view later.
  if (usable_ && invalid_ && listEnabled_) {
    try {
      Rebuild();
    } catch (...) {
      if (!err) err = std::current_exception();
    }
  }
  if (err) std::rethrow_exception(err);
}

// Only mechanisms that are effectively active are cycled. Each is switched off in reverse order,
// then sorts are switched back on before the rest. The view is always rebuilt afterwards, and the
// first error is rethrown once everything has been tried.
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
        // A mechanism whose deactivation failed is forced off so it is not treated as active while
        // it is switched on again.
        if (!err) err = std::current_exception();
      }
    }
    // Reset so that a sort pointer from before the reapply is never used while the mechanisms
    // resolve again; it is recomputed after each sort is switched on.
    currentSort_ = nullptr;
    for (int pass = 0; pass < 2; ++pass)
      for (TQKDatSMechBase* m : on) {
        if (m->Roles().Has(mrSort) != (pass == 0)) continue;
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
  // The loop does not stop at the first match, so the last effectively active, non-navigation sort
  // in list order wins. Without one, the source view's current sort is inherited.
  IQKDataMechSort* s = nullptr;
  for (int i = 0; i < mechs_.Count(); ++i) {
    auto* m = dynamic_cast<TQKDatSMechSort*>(mechs_[i]);
    if (m && m->EffectiveActive() && !m->NavigationOnly()) s = m;
  }
  if (!s && source_) s = source_->currentSort_;
  currentSort_ = s;
}

bool TQKDatSView::HasUsableSort() const noexcept { return currentSort_ != nullptr; }

// On activation failure the mechanism is removed again and the error rethrown. An unusable view is
// marked invalid so the new mechanism applies at the next rebuild.
void TQKDatSView::AddMech(TQKDatSOwned<TQKDatSMechBase> owned) {
  TQKDatSMechBase* m = mechs_.Insert(std::move(owned));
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
  auto owned = std::make_unique<TQKDatSMechFilter>();
  auto* m = owned.get();
  // Fields are filled before AddMech because AddMech activates the mechanism at once, and
  // activation reads them.
  m->expression_ = std::string(expression);
  m->options_ = options;
  m->callback_ = std::move(callback);
  AddMech(std::move(owned));
  return m;
}

TQKDatSMechSort* TQKDatSView::AddSort(std::string_view columns, TQKSortOptions options,
                                      std::string_view descColumns, std::string_view noCaseColumns) {
  auto owned = std::make_unique<TQKDatSMechSort>();
  auto* m = owned.get();
  m->columns_ = std::string(columns);
  m->descColumns_ = std::string(descColumns);
  m->noCaseColumns_ = std::string(noCaseColumns);
  m->options_ = options;
  // Records whether the caller gave options at all; an empty set counts as not given.
  m->optionsSet_ = !options.Empty();
  AddMech(std::move(owned));
  return m;
}

TQKDatSMechSort* TQKDatSView::AddSortExpression(std::string_view expression, TQKSortOptions options) {
  auto owned = std::make_unique<TQKDatSMechSort>();
  auto* m = owned.get();
  m->expression_ = std::string(expression);
  m->options_ = options;
  m->optionsSet_ = !options.Empty();
  AddMech(std::move(owned));
  return m;
}

TQKDatSMechRowState* TQKDatSView::AddStateFilter(TQKDatSRowStates states) {
  auto owned = std::make_unique<TQKDatSMechRowState>(states);
  auto* m = owned.get();
  AddMech(std::move(owned));
  return m;
}

TQKDatSMechRange* TQKDatSView::AddRange(TQKDatSRow* start, TQKDatSRow* end, bool startExclusive,
                                        bool endExclusive) {
  auto owned = std::make_unique<TQKDatSMechRange>();
  auto* m = owned.get();
  m->SetBounds(start, end, startExclusive, endExclusive);
  AddMech(std::move(owned));
  return m;
}

TQKDatSMechChilds* TQKDatSView::AddChilds(TQKDatSRow* parent, int column) {
  auto owned = std::make_unique<TQKDatSMechChilds>();
  auto* m = owned.get();
  m->SetParent(parent, column);
  AddMech(std::move(owned));
  return m;
}

bool TQKDatSView::Accepts(TQKDatSRow* row) {
  // A row in a check stays: the check ends without a notification, so a
  // row left out now would be missing from the view for good (an index
  // view built during the check of one of its rows).
  if (row->State() == rsDestroying) return false;
  // All filter mechanisms that are effectively active and not navigation-only must accept the row.
  // Navigation-only filters are applied by FindNext instead.
  for (int i = 0; i < mechs_.Count(); ++i) {
    TQKDatSMechBase* m = mechs_[i];
    if (m->Roles().Has(mrFilter) && !m->NavigationOnly() && m->EffectiveActive() &&
        !m->AcceptRow(row))
      return false;
  }
  return true;
}

void TQKDatSView::Invalidate() {
  invalid_ = true;
  rows_.Clear();
  // The aggregates see the emptied row list when their activity is re-evaluated.
  if (aggregates_) aggregates_->UpdateActivity();
}

void TQKDatSView::Rebuild() {
  TQKDatSTable* t = Table();
  if (!t) return;
  // The rows are emptied and the view marked invalid before any work, so an early return or a
  // failure leaves an empty, invalid view rather than stale rows.
  rows_.Clear();
  invalid_ = true;
  cachedPos_ = -1;
  if (!usable_) return;
  try {
    // An out-of-date source view is rebuilt first; its rows are the input here.
    if (source_ && !source_->Valid()) source_->Rebuild();
    // The table's own rows are read in place; a source view's are copied
    // out of its blocks.
    const TQKDatSTableRowList& tableRows = t->Rows();
    const std::vector<TQKDatSRow*>* src = nullptr;
    std::vector<TQKDatSRow*> sourceRows;
    if (source_) {
      sourceRows = source_->rows_.ToVector();
      src = &sourceRows;
    }
    int lo = 0, hi = src ? int(src->size()) : tableRows.Count();
    // Binary narrowing needs a source list in the order of the current
    // sort (a source view sorted the same way); in any other list the
    // filters alone decide.
    bool ordered = source_ && currentSort_ && source_->currentSort_ == currentSort_;
    // The first effectively active mechanism with a source role replaces the input list with its
    // own and resets the range. Narrowing done by earlier filters is discarded, and later
    // mechanisms are not consulted for narrowing.
    for (int i = 0; i < mechs_.Count(); ++i) {
      TQKDatSMechBase* m = mechs_[i];
      if (!m->EffectiveActive()) continue;
      if (m->Roles().Has(mrSource)) {
        src = m->SourceList();
        lo = 0;
        hi = int(src->size());
        break;
      }
      // Filters narrow [lo, hi) only over an ordered source view. The table's own rows are never
      // narrowed this way, since ordered needs a source view.
      if (m->Roles().Has(mrFilter) && !m->NavigationOnly() && ordered) m->NarrowRange(*src, lo, hi);
    }
    // A small view reuses the list of its last rebuild (a reopen rebuilds
    // the same few rows again).
    std::vector<TQKDatSRow*> list = std::move(rebuildScratch_);
    list.clear();
    list.reserve(size_t(hi - lo));
    editingLeftOut_ = 0;
    // Rows being edited are left out and counted in editingLeftOut_; every other row in range is
    // kept if Accepts says so.
    for (int i = lo; i < hi; ++i) {
      TQKDatSRow* r = src ? (*src)[size_t(i)] : tableRows[i];
      if (r->State() == rsEditing) {
        ++editingLeftOut_;
        continue;
      }
      if (Accepts(r)) list.push_back(r);
    }
    // Each effective, non-navigation sort mechanism sorts the whole list in turn, in mechanism
    // order.
    for (int i = 0; i < mechs_.Count(); ++i) {
      if (!mechs_[i]->Roles().Has(mrSort)) continue;
      if (auto* s = dynamic_cast<TQKDatSMechSort*>(mechs_[i]); s && s->EffectiveActive() && !s->NavigationOnly())
        s->SortList(list, name_);
    }
    rows_.Assign(std::move(list));
    // The scratch buffer is kept only while its capacity is within kRebuildScratchKept, so one
    // large rebuild does not pin its memory in the view.
    if (list.capacity() <= kRebuildScratchKept) {
      list.clear();
      rebuildScratch_ = std::move(list);
    }
    invalid_ = false;
    // Aggregates are recalculated only after the row list is complete and the view is valid.
    aggregates_->RecalculateAll();
  } catch (...) {
    rows_.Clear();
    invalid_ = true;
    throw;
  }
  // Views built on this one are rebuilt too.
  for (int i = 0; i < t->Views().Count(); ++i) {
    TQKDatSViewBase* o = t->Views()[i];
    if (o == this) continue;  // never its own source
    if (auto* d = dynamic_cast<TQKDatSView*>(o); d && d->source_ == this && d->usable_) d->Rebuild();
  }
}

namespace {
// The first position whose row has a RowID not below `id` (rows in RowID order).
int LowerBoundRowID(const TQKDatSRowListWithAggregates& rows, int32_t id) noexcept {
  // A lower bound over rows in RowID order: with RowIDs 2, 5, 9, an id of 5 gives 1 and an id of 6
  // gives 2.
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
  // In the default view a row's RowID is tried as its position. A row with RowID 3 found at
  // rows_[3] returns 3 with no search.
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
        // The row compares equal to itself, so a key that has changed still finds the row's own
        // slot when its neighbours are in order.
        return r == row ? 0 : currentSort_->CompareKeyed(r, rvDefault, row, version, nullptr, {}, -1);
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
  // Final fallback: a linear scan, also reached when the searches above miss or a comparison
  // throws.
  return rows_.IndexOf(row);
}

int TQKDatSView::FindPosition(TQKDatSRow* row, TQKDatSRowVersion version) {
  // cachedPos_ is set around aggregate calls in RemoveRowAt and PositionRow, so a lookup of the
  // row being handled costs nothing.
  if (cachedPos_ >= 0 && cachedPos_ < rows_.Count() && rows_[cachedPos_] == row) return cachedPos_;
  return IndexOf(row, version);
}

void TQKDatSView::Announce(TQKDatSViewChange::TKind kind, TQKDatSRow* row, int newIndex, int oldIndex,
                           intptr_t how) {
  // The change record lives on the stack and its address travels in the flag, so observers may
  // read it only during the Notify call.
  TQKDatSViewChange c{kind, newIndex, oldIndex, how};
  Notify(nkViewChanged, this, row, reinterpret_cast<intptr_t>(&c));
}

void TQKDatSView::RemoveRowAt(int index, TQKDatSRow* row, bool changed, intptr_t how) {
  cachedPos_ = index;
  // The aggregates are told while the row still sits at index, so they can read it there before it
  // is erased.
  aggregates_->RowRemoving(index, changed, how);
  rows_.Erase(index);
  cachedPos_ = -1;
  Announce(TQKDatSViewChange::vcRemoved, row, -1, index, how);
}

// The row stays when the row before it is not greater and the row after it is greater. With keys
// 1, 3, 5 and the row at index 1 now keyed 4, it stays. Keyed 5, the next key is not greater, so a
// search places it after its equals.
bool TQKDatSView::StaysAt(TQKDatSRow* row, int index) {
  const int n = rows_.Count();
  if (index > 0 && currentSort_->CompareKeyed(rows_[index - 1], rvDefault, row, rvDefault, nullptr, {}, -1) > 0)
    return false;
  return index + 1 >= n ||
         currentSort_->CompareKeyed(rows_[index + 1], rvDefault, row, rvDefault, nullptr, {}, -1) > 0;
}

void TQKDatSView::PositionRow(TQKDatSRow* row, bool changed, intptr_t how) {
  // The row's old place: found by the values it was placed with.
  int old = -1;
  if (changed) {
    // An existing row is looked up under the key it was placed with: its previous values when the
    // notice offers them.
    old = FindPosition(row, how == QK_DATS_ROWCHANGE_PREVIOUS ? rvPrevious : rvDefault);
  }
  // An added row that is already last needs no work.
  if (!changed && rows_.Count() > 0 && rows_.Last() == row) return;
  // A row that no longer passes the filters leaves the view if it was in it.
  if (!Accepts(row)) {
    if (old >= 0) RemoveRowAt(old, row, true, how);
    return;
  }
  int pos;
  if (!currentSort_) {
    // Without a sort an existing row keeps its place; only its aggregates and observers are told.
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
    // Chosen so that the move below computes to == old, because pos > old gives pos - 1.
    pos = old + 1;  // in order where it is: no search
  } else {
    TQKDatSSearchFlags flags{sfInsertPos, sfLast, sfSkipSelf};
    int i = 0;
    bool found = currentSort_->Search(rows_, row, nullptr, rvDefault, flags, -1, i);
    // With sfLast a found row goes after the last equal key (i + 1); otherwise i is the insertion
    // point. A negative result appends.
    pos = found ? i + 1 : i;
    if (pos < 0) pos = rows_.Count();
  }
  if (old >= 0) {
    // Corrects for the slot freed by the move. With old 2 and pos 5, the row lands at 4; with old
    // 5 and pos 2, it lands at 2.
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
      // Any column change reapplies the mechanisms. Errors are reported rather than thrown, so the
      // rest of the notification chain still runs.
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
      // Only a view over the table's own rows follows the row list; a view with a source follows
      // nkViewChanged instead. An out-of-date view is just marked invalid.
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
      // Rows being edited or checked are ignored here, as are value changes during an import.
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
      // Only changes announced by this view's own source view, with a change record attached, are
      // followed.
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
      // A change in this view's mechanisms, or in those of any view in its source chain, forces a
      // fresh current sort and a rebuild.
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

bool TQKDatSView::Search(TQKDatSRow* keyRow, std::string_view columns, TQKDatSRowVersion version,
                         TQKDatSSearchFlags flags, int count, bool noCase, int& index) {
  // Empty columns means the sort's whole key when the view is sorted, and every column in a scan.
  if (columns.empty()) return Search(keyRow, static_cast<const TQKDatSColumnSublist*>(nullptr), version, flags,
                                     count, noCase, index);
  TQKDatSColumnSublist kc;
  kc.Fill(keyRow->Table(), columns);
  return Search(keyRow, &kc, version, flags, count, noCase, index);
}

bool TQKDatSView::Search(TQKDatSRow* keyRow, const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version,
                         TQKDatSSearchFlags flags, int count, bool noCase, int& index) {
  index = -1;
  if (!keyRow) QKDatSError(ecDatSCannotCompareRows);
  if (noCase) flags.Include(sfNoCase);
  IQKDataMechSort* sort = currentSort_;
  bool useSort = false;
  // The sort is used when no key columns are given, or when the key columns name, in order, a
  // prefix of a column sort's columns. For example, A;B over a sort on A;B;C qualifies.
  if (currentSort_ && !keyColumns) {
    useSort = true;
  } else if (sort && sort->SortKind() == skColumns && keyColumns) {
    const TQKDatSColumnSublist& sc = sort->ColumnsList();
    useSort = keyColumns->Count() <= sc.Count();
    for (int i = 0; useSort && i < keyColumns->Count(); ++i)
      useSort = DatSSameText((*keyColumns)[i]->Name(), sc[i]->Name());
  }
  if (useSort) {
    int n = keyColumns ? keyColumns->Count() : -1;
    // The key length is the number of key columns, cut to count when count is smaller; -1 leaves
    // the sort's full key.
    if (count >= 0 && (n < 0 || count < n)) n = count;
    // A key row of another table is matched by column names in the sort.
    return currentSort_->Search(rows_, keyRow, keyColumns, version, flags, n, index);
  }
  TQKDatSTable* t = Table();
  // A scan in view order on the given columns.
  TQKDatSColumnSublist own;
  if (keyColumns) {
    // This table's columns are matched to the key columns by name, so the key row may come from
    // another table.
    for (int i = 0; i < keyColumns->Count(); ++i) own.Add(t->Columns().ColumnByName((*keyColumns)[i]->Name()));
  } else {
    own.Fill(t, "*");
  }
  TQKDatSColumnSublist keyAll;
  if (!keyColumns) keyAll.Fill(keyRow->Table(), "*");
  const TQKDatSColumnSublist* kc = keyColumns ? keyColumns : &keyAll;
  TQKDatSCompareFlags cf;
  if (flags.Has(sfPartial)) cf.Include(cfPartial);
  if (flags.Has(sfNoCase)) cf.Include(cfNoCase);
  int n = rows_.Count();
  bool last = flags.Has(sfLast);
  // With sfLast the scan runs backwards, so the last matching row is found first.
  for (TQKDatSViewCursor cur(rows_, last ? n - 1 : 0); cur.Valid(); last ? cur.Prior() : cur.Next()) {
    const int i = cur.Index();
    TQKDatSRow* r = cur.Row();
    if (r == keyRow && flags.Has(sfSkipSelf)) continue;
    // List rows at rvDefault, the key row at `version`.
    bool equal = true;
    for (int c = 0; equal && c < own.Count() && (count < 0 || c < count); ++c) {
      TQKDatSColumn* a = own[c];
      TQKDatSColumn* b = (*kc)[c];
      // Reference columns are skipped. Different data types raise an error. Two NULLs compare
      // equal, and a NULL never equals a value.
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
  // Without sfInsertPos a miss leaves index at -1; with it, the end of the view.
  if (flags.Has(sfInsertPos)) index = n;
  return false;
}

int TQKDatSView::FindNext(int position, bool forward, bool restart) {
  int n = rows_.Count();
  // With restart the walk starts at either end; otherwise at the neighbour of position. With 5
  // rows, position 4 going forward gives 5 and returns -1.
  int i = restart ? (forward ? 0 : n - 1) : (forward ? position + 1 : position - 1);
  if (i < 0 || i >= n) return -1;
  for (TQKDatSViewCursor cur(rows_, i); cur.Valid(); forward ? cur.Next() : cur.Prior()) {
    TQKDatSRow* r = cur.Row();
    bool ok = true;
    // Only effectively active, navigation-only mechanisms are tested; the other filters already
    // decided membership.
    for (int k = 0; ok && k < mechs_.Count(); ++k) {
      TQKDatSMechBase* m = mechs_[k];
      if (m->NavigationOnly() && m->EffectiveActive()) ok = m->AcceptRow(r);
    }
    if (ok) return cur.Index();
  }
  return -1;
}

std::string TQKDatSView::Filter() const {
  // The first filter mechanism's expression, whether or not that mechanism is active.
  for (int i = 0; i < mechs_.Count(); ++i)
    if (auto* f = dynamic_cast<TQKDatSMechFilter*>(mechs_[i])) return f->Expression();
  return {};
}

// The first filter mechanism is reused: unchanged if it already has this expression and is active,
// otherwise given the expression and switched on. A new one is added only when there is none.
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
  // The view is deactivated while still in the list, so Table() resolves and its mechanisms can
  // let go. The flag is then restored, so a later insert activates the view again.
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
        // Dependent views are detached and marked invalid without a rebuild; they rebuild once
        // usable again.
        d->source_ = nullptr;
        d->invalid_ = true;
        d->UpdateCurrentSort();
      }
}

void TQKDatSView::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSView*>(&source);
  if (!s || s == this) return;
  // The view is inactive while it is redefined, so no mechanism runs against a half-copied
  // definition.
  SetActive(false);
  TQKDatSNamedObject::Assign(source);
  creatorTag_ = s->creatorTag_;
  // The source view is copied only when it belongs to this view's table; otherwise the current
  // source is kept.
  if (s->source_ && s->source_->Table() == Table()) source_ = s->source_;
  mechs_.Clear();
  for (int i = 0; i < s->mechs_.Count(); ++i) {
    TQKDatSOwned<TQKDatSObject> c = s->mechs_[i]->Clone();
    if (!c) continue;
    auto* m = static_cast<TQKDatSMechBase*>(c.get());
    bool act = m->active_;
    // Each clone is inserted with its active flag off, so the insert does not activate it, and the
    // flag is restored afterwards. The final SetActive reruns UpdateUsable only when the activity
    // differs.
    m->active_ = false;
    mechs_.Insert(std::move(c));
    m->active_ = act;
  }
  UpdateCurrentSort();
  invalid_ = true;
  SetActive(s->active_);
}

bool TQKDatSView::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSView*>(other);
  // Compares the name, the identical source pointer and the mechanisms; activity and the creator
  // tag are not compared.
  return o && DatSSameText(o->name_, name_) && o->source_ == source_ && mechs_.IsEqual(&o->mechs_);
}

TQKDatSOwned<TQKDatSObject> TQKDatSView::Clone() const {
  // The clone has no source view and no aggregates. Its active flag is copied, but it takes effect
  // only once the clone is inserted and AfterAdded runs UpdateUsable.
  TQKDatSOwned<TQKDatSView> v(new TQKDatSView());
  v->name_ = name_;
  v->nameAssigned_ = nameAssigned_;
  v->creatorTag_ = creatorTag_;
  for (int i = 0; i < mechs_.Count(); ++i)
    if (TQKDatSOwned<TQKDatSObject> c = mechs_[i]->Clone()) {
      auto* m = static_cast<TQKDatSMechBase*>(c.get());
      bool act = m->active_;
      m->active_ = false;
      v->mechs_.Insert(std::move(c));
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
    // Views with a source view, out-of-date views and unusable views are skipped.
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
    // The match must have exactly one sort, only row-state filters with the default states besides
    // it, and that sort must be the view's current sort.
    if (only && sort && v->CurrentSort() == sort && sort->Matches(columns, options, excluded)) return v;
  }
  return nullptr;
}

TQKDatSView* TQKDatSTable::DefaultView() {
  // The default view is found by its creator tag, not by its name, so a rename does not make a
  // second one.
  for (int i = 0; i < views_.Count(); ++i)
    if (auto* v = dynamic_cast<TQKDatSView*>(views_[i]); v && v->CreatorTag() == QK_DATS_TAG_DEFAULT_VIEW)
      return v;
  // Created inactive and given its state filter first, so a single rebuild happens at activation;
  // a failure removes the view again.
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
  // Each call adds a new view under a name made unique by the view list; the caller's filter and
  // sort go in before activation.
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
