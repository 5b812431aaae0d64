// Tables (new rows, loads, clearing, import), the table list and the manager.
#include <algorithm>
#include <new>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// ---------------------------------------------------------------------------
// BLOB cache
// ---------------------------------------------------------------------------
void* TQKDatSBlobCache::Alloc(size_t bytes) {
  // A zero-byte request is served as a one-byte block. live_ counts blocks handed out and not yet
  // given back, and Free lowers it again.
  void* p = ::operator new(bytes ? bytes : 1);
  ++live_;
  return p;
}

void TQKDatSBlobCache::Free(void* p) noexcept {
  // A null pointer returns before the count changes, so live_ drops only for a real block.
  if (!p) return;
  ::operator delete(p);
  --live_;
}

// ---------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------
TQKDatSTable::TQKDatSTable(std::string_view name)
    : columns_(this), rows_(this), exprDS_(this), refCounter_(this) {
  // The type name is the default name. Only a non-empty name replaces it and sets nameAssigned_.
  name_ = "TQKDatSTable";
  if (!name.empty()) {
    name_ = std::string(name);
    nameAssigned_ = true;
  }
  // views_ and constraints_ get their owner only here, since the member initializers above set
  // just the other four members.
  columns_.owner_ = this;
  rows_.owner_ = this;
  views_.owner_ = this;
  constraints_.owner_ = this;
}

// Each step of the teardown is guarded on its own. A failure is reported and the next step still
// runs, so a throwing view or constraint never leaves the rows behind.
TQKDatSTable::~TQKDatSTable() {
  // Views and constraints go first, then every row in any state.
  try {
    views_.Clear();
  } catch (...) {
    DatSReportCaught("freeing a table's views");
  }
  try {
    constraints_.Clear();
  } catch (...) {
    DatSReportCaught("freeing a table's constraints");
  }
  // The rows go under a clearing load with notifications held, after the views are already freed.
  loadMode_ = ldClearing;
  LockNotify();
  try {
    rows_.Clear();
  } catch (...) {
    DatSReportCaught("freeing a table's rows");
  }
  // Once the list is empty, what is still live in the row pool are rows that never reached it. The
  // journal is detached last, after every row that could be registered in it is gone.
  DestroyDetachedRows();
  ownJournal_.Detach();
}

void TQKDatSTable::DestroyDetachedRows() noexcept {
  // Rows that were never added (or were removed and kept) belong to the
  // table too: their blocks and values go with it.
  try {
    // ForEachLive visits each row block the pool still holds and destroys it in place.
    columns_.rowPool_.ForEachLive([](void* p) { static_cast<TQKDatSRow*>(p)->Destroy(); });
  } catch (...) {
    DatSReportCaught("freeing a table's detached rows");
  }
}

// Structure changes need LiveRowCount() to be zero. Otherwise CheckStructureChange raises
// ecDatSTableHasRows with the table's name.
bool TQKDatSTable::CanChangeStructure() const noexcept { return LiveRowCount() == 0; }

void TQKDatSTable::CheckStructureChange() const {
  if (!CanChangeStructure()) QKDatSError(ecDatSTableHasRows, {name_});
}

TQKDatSUpdatesJournal& TQKDatSTable::Journal() noexcept {
  // The manager's shared journal is used only when the table belongs to a manager whose
  // UpdatesRegistry is on. AfterAdded and AfterRemoved move entries between the two journals when
  // this choice changes.
  return manager_ && manager_->UpdatesRegistry() ? manager_->Journal() : ownJournal_;
}

bool TQKDatSTable::EnforcesConstraints() const noexcept {
  // Both the table's own flag and, inside a manager, the manager's flag must be set.
  return constraints_.Enforce() && (!manager_ || manager_->EnforceConstraints());
}

TQKDatSRow* TQKDatSTable::NewRow(bool initialize) {
  // The columns are prepared first, so the layout sizes used below (nullBytes_, refCount_,
  // layouts_) are known.
  columns_.Prepare();
  void* mem = columns_.rowPool_.Alloc();
  auto* r = new (mem) TQKDatSRow(this);
  // A row made during a fetch starts with every bit of this mask clear. Any other row starts with
  // every bit set.
  std::memset(r->FetchedBits(), InFetch() ? 0 : 0xFF, columns_.nullBytes_);
  r->InlineInUse() = 0;
  if (columns_.refCount_) {
    // The reference slots are zeroed before anything that can throw, so Destroy in the handler
    // finds only null slots or lists it created.
    std::memset(r->RefSlots(), 0, sizeof(void*) * size_t(columns_.refCount_));
  }
  try {
    r->proposed_ = r->AllocBuffer(true);
    if (columns_.refCount_)
      for (int i = 0; i < columns_.Count(); ++i) {
        const TQKDatSColumnLayout& l = columns_.layouts_[size_t(i)];
        if (l.type == dtRowSetRef || l.type == dtCursorRef)
          r->RefSlots()[l.refSlot] = new TQKDatSNestedRowList(r, i);
      }
    // Auto-increment and default values are set only when asked for and outside a fetch. Fetched
    // rows bring their own values.
    if (initialize && columns_.hasExprOrAutoInc_ && !InFetch()) r->InitAutoIncAndDefaults();
  } catch (...) {
    r->Destroy();
    throw;
  }
  return r;
}

TQKDatSRow* TQKDatSTable::AddRow(TQKDatSRow* row) {
  try {
    rows_.Insert(row);
  } catch (...) {
    // If Insert throws, a row of this table that did not reach rsInserted or rsUnchanged is
    // destroyed before rethrowing, so the caller must not use it afterwards. A null row only
    // rethrows.
    if (row && row->owner_ == this && row->state_ != rsInserted && row->state_ != rsUnchanged)
      row->Destroy();
    throw;
  }
  return row;
}

bool TQKDatSTable::MayHaveNestedTables() const noexcept {
  // Prepared columns know whether any column refers to other rows.
  return manager_ && (!columns_.Prepared() || columns_.HasReferences());
}

void TQKDatSTable::ForEachNestedTable(const std::function<void(TQKDatSTable*)>& f) const {
  if (!MayHaveNestedTables()) return;
  for (int i = 0; i < columns_.Count(); ++i) {
    TQKDatSColumn* c = columns_[i];
    // Types from dtRowSetRef to dtArrayRef are the reference types. Other columns are skipped.
    if (c->DataType() < dtRowSetRef || c->DataType() > dtArrayRef) continue;
    if (TQKDatSRelation* r = manager_->Relations().FindNestedOfParent(this, c))
      if (r->ChildTable() && r->ChildTable() != this) f(r->ChildTable());
  }
}

void TQKDatSTable::BeginLoad(TQKDatSLoadMode mode) {
  // Loads do not nest. A call while any load is active, or with ldNone, does nothing.
  if (loadMode_ != ldNone || mode == ldNone) return;
  columns_.Prepare();
  // Only fetch and clearing loads hold notifications and disable the views. Refresh keeps both
  // live.
  bool suspend = mode == ldFetchAll || mode == ldClearing;
  if (suspend) {
    LockNotify();
    views_.Disable();
  }
  // Every mode but ldRefresh saves the enforcement flag and turns enforcement off. EndLoad
  // restores it under the same condition.
  if (mode != ldRefresh) constraintsSaved_ = constraints_.Enforce(), constraints_.SetEnforce(false);
  loadMode_ = mode;
  // Nested tables enter the same mode. Each of them ignores the call if it is already loading.
  if (MayHaveNestedTables()) ForEachNestedTable([mode](TQKDatSTable* t) { t->BeginLoad(mode); });
}

void TQKDatSTable::EndLoad() {
  // Nested tables are ended first. Only the first error of any step is kept, and it is rethrown
  // after every step has run, so the table never stays in its load mode.
  if (loadMode_ == ldNone) return;
  std::exception_ptr error;
  if (MayHaveNestedTables())
    ForEachNestedTable([&](TQKDatSTable* t) {
      try {
        t->EndLoad();
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    });
  TQKDatSLoadMode mode = loadMode_;
  // The mode is cleared before the notifications are released and the views rebuilt, so the
  // rebuild sees a table outside any load.
  loadMode_ = ldNone;
  bool suspended = mode == ldFetchAll || mode == ldClearing;
  if (suspended) {
    UnlockNotify();
    views_.Enable(true);  // rebuilds; errors do not keep the table in the load
  }
  if (mode != ldRefresh) {
    try {
      constraints_.SetEnforce(constraintsSaved_);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

bool TQKDatSTable::ClearKeepsViews() const {
  // Views can be kept only when the columns are prepared, no nested tables can be involved and the
  // views are enabled. A view that is not usable does not block this.
  if (!columns_.Prepared() || MayHaveNestedTables() || !views_.Enabled()) return false;
  for (int i = 0; i < views_.Count(); ++i) {
    const TQKDatSViewBase* v = views_[i];
    if (v->Usable() && !v->KeepsAcrossLoad()) return false;
  }
  return true;
}

void TQKDatSTable::ClearKeepingViews() {
  // A clearing load without suspending the views: with the notifications
  // held no view hears the rows go, and an empty table leaves every view
  // kept across loads empty, so none needs a rebuild afterwards.
  LockNotify();
  // Unlike BeginLoad, the views stay enabled here and only notifications are held.
  constraintsSaved_ = constraints_.Enforce();
  std::exception_ptr error;
  try {
    constraints_.SetEnforce(false);
    loadMode_ = ldClearing;
    rows_.Clear();
  } catch (...) {
    error = std::current_exception();
  }
  // The load mode and the notification lock are undone whether or not the clear threw.
  loadMode_ = ldNone;
  UnlockNotify();
  if (error) {
    // Rows may be left: the views are built again from what remains.
    for (int i = 0; i < views_.Count(); ++i) views_[i]->Invalidate();
    try {
      // A rebuild failure is swallowed, so the error from the clear is the one rethrown.
      views_.RebuildAll();
    } catch (...) {
    }
  } else {
    // Each view learns of the clear once, instead of once per row.
    for (int i = 0; i < views_.Count(); ++i) views_[i]->TableCleared();
  }
  try {
    constraints_.SetEnforce(constraintsSaved_);
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
}

// Five paths: an empty table does nothing; a clearing load just clears; outside any load, views
// that can be kept use ClearKeepingViews; otherwise a clearing load is wrapped around the clear;
// inside any other load it runs as a clearing load for the moment, then resumes that load.
void TQKDatSTable::Clear() {
  if (rows_.Count() == 0) return;
  if (loadMode_ == ldClearing) {
    rows_.Clear();
    return;
  }
  if (loadMode_ == ldNone && ClearKeepsViews()) {
    ClearKeepingViews();
    return;
  }
  if (loadMode_ == ldNone) {
    BeginLoad(ldClearing);
    try {
      rows_.Clear();
    } catch (...) {
      EndLoad();
      throw;
    }
    EndLoad();
    return;
  }
  // Inside another load: clear as if clearing, then resume that load.
  TQKDatSLoadMode saved = loadMode_;
  // Constraint enforcement is left as the outer load set it. Only the mode, the notifications and
  // the views are switched for the clear.
  loadMode_ = ldClearing;
  LockNotify();
  views_.Disable();
  try {
    rows_.Clear();
  } catch (...) {
    loadMode_ = saved;
    UnlockNotify();
    views_.Enable(true);
    throw;
  }
  loadMode_ = saved;
  UnlockNotify();
  views_.Enable(true);
}

void TQKDatSTable::Reset() {
  TQKDatSLoadMode saved = loadMode_;
  // Reset empties everything: constraints, views, rows, detached rows, this table's relations and
  // its columns.
  loadMode_ = ldClearing;
  try {
    constraints_.Clear();
    views_.Clear();
    {
      // The lock object holds notifications only while the rows go and releases them on any exit.
      TQKDatSNotifyLock lock(this);
      rows_.Clear();
    }
    DestroyDetachedRows();
    if (manager_) manager_->Relations().RemoveTable(this);
    columns_.Clear();
    columns_.Unprepare();
  } catch (...) {
    // On failure the earlier load mode returns, except that a clearing mode becomes ldNone. On
    // success the mode is always ldNone, whatever it was before.
    loadMode_ = saved == ldClearing ? ldNone : saved;
    throw;
  }
  loadMode_ = ldNone;
}

bool TQKDatSTable::HasChanges(TQKDatSRowStates states) const {
  // A table with its own journal answers from that journal when asked for exactly the three change
  // states. Any other set of states is found by scanning the rows.
  if (!(manager_ && manager_->UpdatesRegistry()) &&
      states == TQKDatSRowStates{rsInserted, rsDeleted, rsModified})
    return ownJournal_.HasChanges(this);
  for (int i = 0; i < rows_.Count(); ++i) {
    TQKDatSRow* r = rows_[i];
    TQKDatSRowState s = r->State();
    // An editing or transient row counts by its previous state. For example, an rsEditing row
    // whose PrevState is rsModified matches {rsModified}.
    if (s == rsEditing || DatSIsTransient(s)) s = r->PrevState();
    if (states.Has(s)) return true;
  }
  return false;
}

void TQKDatSTable::SetCaseSensitive(bool v) {
  // Setting the current value does nothing. A new value makes every view apply its order and
  // filter again.
  if (v == caseSensitive_) return;
  caseSensitive_ = v;
  views_.ReapplyAll();
}

void TQKDatSTable::SetLocale(uint32_t v) {
  if (v == locale_) return;
  locale_ = v;
  views_.ReapplyAll();
}

void TQKDatSTable::SetMinRowCapacity(int32_t v) {
  // The value is stored and passed to the row list without a range check, and it is kept for
  // Assign and IsEqual.
  minCapacity_ = v;
  rows_.SetCapacity(v);
}

void TQKDatSTable::ActOnNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                                     intptr_t flag) {
  // Views hear every notification while they are enabled.
  if (views_.Enabled())
    for (int i = 0; i < views_.Count(); ++i) views_[i]->HandleNotification(kind, sender, item, flag);
  // Constraints hear only notifications that are not about rows: no row change, no row error
  // change, nothing sent by the row list and no view change.
  bool rowEvent = kind == nkRowChanged || kind == nkRowErrorChanged || sender == &rows_ ||
                  kind == nkViewChanged;
  if (!rowEvent)
    for (int i = 0; i < constraints_.Count(); ++i)
      constraints_[i]->HandleNotification(kind, sender, item, flag);
}

namespace {
// Moves the journal entries of a table's rows, oldest first.
void MoveJournal(TQKDatSTable* t, TQKDatSUpdatesJournal& from, TQKDatSUpdatesJournal& to) {
  // Moving a journal onto itself does nothing.
  if (&from == &to) return;
  std::vector<TQKDatSRow*> rows;
  // The rows are collected before any is moved, so the walk over `from` ends before an entry
  // leaves it. They reach `to` in the same oldest-first order.
  for (TQKDatSRow* r = from.FirstChange({t, nullptr}); r; r = from.NextChange(r, {t, nullptr}))
    rows.push_back(r);
  for (TQKDatSRow* r : rows) {
    from.Unregister(r);
    to.Register(r);
  }
}
}  // namespace

void TQKDatSTable::AfterAdded(TQKDatSList* list) {
  // Only a list owned by a manager binds the table. Its case and locale are then assigned
  // directly, so the views are not reapplied here.
  auto* m = dynamic_cast<TQKDatSManager*>(list->Owner());
  if (!m) return;
  manager_ = m;
  caseSensitive_ = m->CaseSensitive();
  locale_ = m->Locale();
  if (m->UpdatesRegistry()) MoveJournal(this, ownJournal_, m->Journal());
}

void TQKDatSTable::AfterRemoved(TQKDatSList* former) {
  TQKDatSManager* m = manager_;
  // Only removal from this manager's table list unbinds the table. manager_ is cleared last,
  // because every step before it goes through the manager.
  if (!m || former != &m->Tables()) return;
  if (m->UpdatesRegistry()) MoveJournal(this, m->Journal(), ownJournal_);
  for (int i = 0; i < m->Relations().Count(); ++i) m->Relations()[i]->TableRemoved(this);
  // Foreign keys of the other tables lose this table as their parent.
  for (int t = 0; t < m->Tables().Count(); ++t) {
    TQKDatSConstraintList& cs = m->Tables()[t]->Constraints();
    for (int i = 0; i < cs.Count(); ++i)
      if (auto* fk = dynamic_cast<TQKDatSForeignKeyConstraint*>(cs[i])) fk->TableRemoved(this);
  }
  manager_ = nullptr;
}

TQKDatSOwned<TQKDatSObject> TQKDatSTable::Clone() const {
  // The clone gets the structure and settings through Assign, not the rows.
  TQKDatSOwned<TQKDatSTable> t(new TQKDatSTable());
  t->Assign(*this);
  return t;
}

void TQKDatSTable::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSTable*>(&source);
  // A source that is not a table, or this same table, is ignored. A table with live rows raises
  // ecDatSTableHasRows before anything changes.
  if (!s || s == this) return;
  CheckStructureChange();
  TQKDatSBindedObject::Assign(source);
  columns_.Assign(s->columns_);
  // The inline string size limit is copied on its own, after the column definitions.
  columns_.SetMaxInlineStringSize(s->columns_.MaxInlineStringSize());
  views_.Assign(s->views_);
  constraints_.Assign(s->constraints_);
  caseSensitive_ = s->caseSensitive_;
  locale_ = s->locale_;
  SetMinRowCapacity(s->minCapacity_);
}

bool TQKDatSTable::IsEqual(const TQKDatSObject* other) const {
  auto* s = dynamic_cast<const TQKDatSTable*>(other);
  // Names are compared with DatSSameText. Views are not compared.
  return s && DatSSameText(s->name_, name_) && columns_.IsEqual(&s->columns_) &&
         constraints_.IsEqual(&s->constraints_) && locale_ == s->locale_ &&
         caseSensitive_ == s->caseSensitive_ && minCapacity_ == s->minCapacity_ &&
         constraints_.Enforce() == s->constraints_.Enforce();
}

// ---------------------------------------------------------------------------
// Import
// ---------------------------------------------------------------------------
TQKDatSRow* TQKDatSTable::Import(TQKDatSRow* source, TQKDatSRow* target) {
  // A null source returns the target untouched. Without a target a new initialized row is made and
  // destroyed if the import fails. A target the caller gave stays as far as it was written.
  if (!source) return target;
  if (target && target->table_ != this) QKDatSError(ecDatSCannotInsertRow);
  bool newTarget = !target;
  if (newTarget) target = NewRow(true);
  try {
    TQKDatSTable* st = source->table_;
    bool same = st == this;
    // Column map: target column -> source column (-1: none).
    std::vector<int> map(size_t(columns_.Count()), -1);
    for (int i = 0; i < columns_.Count(); ++i) {
      if (same) {
        map[size_t(i)] = i;
      } else if (TQKDatSColumn* c = st->columns_.FindColumn(columns_[i]->Name())) {
        map[size_t(i)] = st->columns_.IndexOf(c);
      }
    }
    struct Ver {
      TQKDatSRowState state;
      uint8_t* TQKDatSRow::*buf;
    };
    // Each of the three buffers is copied under its importing state, so GetData, SetData, GetValue
    // and SetValue work on that buffer of both rows.
    const Ver vers[] = {{rsImportingCurent, &TQKDatSRow::current_},
                        {rsImportingOriginal, &TQKDatSRow::original_},
                        {rsImportingProposed, &TQKDatSRow::proposed_}};
    for (const Ver& v : vers)
      if (!(source->*v.buf)) target->FreeBuffer(target->*v.buf);
    for (const Ver& v : vers) {
      if (!(source->*v.buf)) continue;
      if (!(target->*v.buf)) target->*v.buf = target->AllocBuffer(true);
      TQKDatSRow::TQKStateSave ss = source->EnterState(v.state);
      TQKDatSRow::TQKStateSave ts = target->EnterState(v.state);
      try {
        for (int i = 0; i < columns_.Count(); ++i) {
          int j = map[size_t(i)];
          if (j < 0) continue;
          const TQKDatSColumnLayout& tl = columns_.layouts_[size_t(i)];
          if (tl.kind == skRef) continue;
          // With the same type, the raw data is copied. Fixed and object kinds pass length 0, and
          // a missing value passes a null pointer. A different type goes through a value
          // conversion. Reference columns are never copied here.
          if (st->columns_[j]->DataType() == tl.type && st->columns_[j]->IsReference() == false) {
            const void* d;
            uint32_t len;
            bool has = source->GetData(j, rvDefault, d, len);
            bool fixed = tl.kind == skFixed || tl.kind == skObject;
            target->SetData(i, has ? d : nullptr, fixed ? 0 : len);
          } else if (!st->columns_[j]->IsReference()) {
            target->SetValue(i, source->GetValue(j, rvDefault));
          }
        }
      } catch (...) {
        // Both rows leave the importing state before the error goes on, the target first.
        target->RestoreState(ts);
        source->RestoreState(ss);
        throw;
      }
      target->RestoreState(ts);
      source->RestoreState(ss);
    }
    // Nested rows come along into the nested tables.
    if (manager_ && columns_.refCount_)
      for (int i = 0; i < columns_.Count(); ++i) {
        const TQKDatSColumnLayout& tl = columns_.layouts_[size_t(i)];
        int j = map[size_t(i)];
        if (j < 0 || (tl.type != dtRowSetRef && tl.type != dtCursorRef && tl.type != dtRowRef &&
                      tl.type != dtArrayRef))
          continue;
        const TQKDatSColumnLayout& sl = st->columns_.Layouts()[j];
        if (sl.type != tl.type) continue;
        TQKDatSRelation* rel = manager_->Relations().FindNestedOfParent(this, columns_[i]);
        if (!rel || !rel->ChildTable()) continue;
        std::vector<TQKDatSRow*> children;
        if (tl.type == dtRowSetRef || tl.type == dtCursorRef) {
          TQKDatSNestedRowList* nl = source->NestedRows(j);
          for (int k = 0; nl && k < nl->Count(); ++k) children.push_back((*nl)[k]);
        } else if (TQKDatSRow* c = source->NestedRow(j)) {
          children.push_back(c);
        }
        for (TQKDatSRow* c : children) {
          TQKDatSRow* nc = rel->ChildTable()->Import(c, nullptr);
          nc->SetParentRow(target);
        }
      }
    // A row counts as attached when its owner_ is something other than its table.
    bool sourceAttached = source->owner_ != source->table_;
    bool targetAttached = target->owner_ != this;
    if (sourceAttached && !targetAttached) {
      // A deleted or unchanged source joins the list under the original buffer's importing state.
      // Any other state joins under the current buffer's state. The target's own state returns if
      // the insert fails.
      TQKDatSRowState ins = (source->state_ == rsDeleted || source->state_ == rsUnchanged)
                                ? rsImportingOriginal
                                : rsImportingCurent;
      TQKDatSRow::TQKStateSave save{target->state_, target->prevState_};
      target->state_ = ins;
      try {
        rows_.Insert(target);
      } catch (...) {
        target->RestoreState(save);
        throw;
      }
      targetAttached = true;
    }
    // The target then takes the source's exact states, except that a destroying source gives a
    // detached target.
    target->state_ = source->state_;
    target->prevState_ = source->prevState_;
    if (target->state_ == rsDestroying) target->state_ = rsDetached;
    // The row error is cloned, or a stale one is cleared and the extra data trimmed.
    if (EQKError* e = source->RowError()) {
      target->Ext().error = e->Clone();
    } else if (target->ext_) {
      target->ext_->error.reset();
      target->TrimExt();
    }
    // The proposed buffer survives only for editing, detached or transient rows.
    if (target->state_ != rsEditing && target->state_ != rsDetached && !DatSIsTransient(target->state_))
      target->FreeBuffer(target->proposed_);
    if (targetAttached) {
      TQKDatSRowState s = target->state_;
      if (s == rsEditing) s = target->prevState_;
      // An attached target is registered when its state is a change state, with an editing row
      // judged by its previous state. A detached target is neither registered nor notified.
      if (s == rsInserted || s == rsDeleted || s == rsModified) target->Register();
      if (target->state_ != rsInserted) target->NotifyChanged();
      if (target->RowError()) target->NotifyChanged(nkRowErrorChanged);
    }
  } catch (...) {
    if (newTarget) target->Destroy();
    throw;
  }
  return target;
}

// ---------------------------------------------------------------------------
// Table list
// ---------------------------------------------------------------------------
TQKDatSTable* TQKDatSTableList::Add(std::string_view name) {
  // The list takes ownership of the new table.
  return Insert(std::make_unique<TQKDatSTable>(name));
}

TQKDatSTable* TQKDatSTableList::TableByName(std::string_view name) const {
  return static_cast<TQKDatSTable*>(ItemByName(name));
}

TQKDatSTable* TQKDatSTableList::FindTable(std::string_view name) const noexcept {
  return static_cast<TQKDatSTable*>(FindByName(name));
}

TQKDatSTable* TQKDatSTableList::FindTableBySourceName(std::string_view sourceName) const noexcept {
  // An empty source name never matches, and names are compared with DatSSameText.
  if (sourceName.empty()) return nullptr;
  for (int i = 0; i < Count(); ++i)
    if (DatSSameText((*this)[i]->SourceName(), sourceName)) return (*this)[i];
  return nullptr;
}

TQKDatSTable* TQKDatSTableList::FindTableBySourceID(int32_t sourceID) const noexcept {
  // Any negative ID returns null without a search.
  if (sourceID < 0) return nullptr;  // -1: not bound to a source
  for (int i = 0; i < Count(); ++i)
    if ((*this)[i]->SourceID() == sourceID) return (*this)[i];
  return nullptr;
}

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------
TQKDatSManager::TQKDatSManager() : refCounter_(this) {
  name_ = "TQKDatSManager";
  tables_.owner_ = this;
  relations_.owner_ = this;
}

TQKDatSManager::~TQKDatSManager() {
  // Notifications are held for the whole teardown. Relations go before tables, and each step is
  // guarded on its own. The journal is detached last.
  LockNotify();
  try {
    relations_.Clear();
  } catch (...) {
    DatSReportCaught("freeing a manager's relations");
  }
  try {
    tables_.Clear();
  } catch (...) {
    DatSReportCaught("freeing a manager's tables");
  }
  journal_.Detach();
}

void TQKDatSManager::Clear() {
  // Relations are cleared before tables, the same order the destructor uses.
  relations_.Clear();
  tables_.Clear();
}

void TQKDatSManager::SetUpdatesRegistry(bool v) {
  if (v == updatesRegistry_) return;
  // The switch is refused while any table has inserted, deleted or modified rows. Journal()
  // changes with this flag, so no pending entry has to cross between the manager's journal and a
  // table's own journal.
  for (int i = 0; i < tables_.Count(); ++i)
    if (tables_[i]->HasChanges({rsInserted, rsDeleted, rsModified})) QKDatSError(ecDatSCannotChangeUpdatesRegistry, {name_});
  updatesRegistry_ = v;
}

void TQKDatSManager::SetCaseSensitive(bool v) {
  // The value is stored and forwarded to each table, and a table that already has it does nothing.
  caseSensitive_ = v;
  for (int i = 0; i < tables_.Count(); ++i) tables_[i]->SetCaseSensitive(v);
}

void TQKDatSManager::SetLocale(uint32_t v) {
  locale_ = v;
  for (int i = 0; i < tables_.Count(); ++i) tables_[i]->SetLocale(v);
}

void TQKDatSManager::HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                                        intptr_t) {
  // Relations follow the columns they name: a removed column clears its
  // side, a renamed one is renamed in the side's text.
  if ((kind != nkRemoving && kind != nkRenamed) || !item || relations_.Count() == 0) return;
  auto* col = dynamic_cast<TQKDatSColumn*>(item);
  if (!col) return;
  // A removal counts only when it is sent by the column's owner, and a rename only when it is sent
  // by the column itself. Each relation then updates its own side.
  if (kind == nkRemoving && sender == col->Owner())
    for (int i = 0; i < relations_.Count(); ++i) relations_[i]->ColumnChanged(col);
  else if (kind == nkRenamed && sender == item)
    for (int i = 0; i < relations_.Count(); ++i) relations_[i]->ColumnRenamed(col);
}

}  // namespace qk
