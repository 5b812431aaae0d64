// Row states and versions: edit, delete, accept, reject, the row checks, the
// table's row list, nested row lists and the updates journal.
//
// Order of every state change: the checks that can fail run first; then the
// row's buffers, state and journal entry are committed; observers are told
// last, so an observer that throws cannot lose a change or leave half-applied
// state behind.
#include <algorithm>
#include <new>
#include <typeinfo>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// ---------------------------------------------------------------------------
// Life of a row
// ---------------------------------------------------------------------------
TQKDatSRow::TQKDatSRow(TQKDatSTable* t) noexcept : table_(t) { owner_ = t; }

// The release of a row's parts happens in Destroy, which runs this destructor explicitly and then
// returns the memory to the column list's row pool.
TQKDatSRow::~TQKDatSRow() = default;

// Only a row held by a table's row list has a position; a detached row (owner_ is its table) gives
// -1.
int TQKDatSRow::Index() const {
  if (auto* rl = dynamic_cast<TQKDatSTableRowList*>(owner_)) return rl->IndexOfRow(this);
  return -1;
}

// Allocated on first need. The allocation can throw, which is why state changes call Ext() before
// they commit anything.
TQKDatSRowExt& TQKDatSRow::Ext() {
  if (!ext_) ext_ = new TQKDatSRowExt();
  return *ext_;
}

// Frees the extension once it carries nothing: no pending value, no error, no lock and no journal
// entry.
void TQKDatSRow::TrimExt() noexcept {
  if (ext_ && ext_->Empty()) {
    delete ext_;
    ext_ = nullptr;
  }
}

// Example: a Modified row that enters rsChecking gets prevState_ Modified. If it then enters
// rsCalculating, its state is already transient, so prevState_ stays Modified. Each saved pair
// must be restored in the reverse order of entering.
TQKDatSRow::TQKStateSave TQKDatSRow::EnterState(TQKDatSRowState s) noexcept {
  TQKStateSave save{state_, prevState_};
  // Nested transient states keep the base state in PrevState.
  if (!DatSIsTransient(state_)) prevState_ = state_;
  state_ = s;
  return save;
}

void TQKDatSRow::Destroy() noexcept {
  // The one path that frees a row: whatever list, journal or parent holds it
  // lets go of it here.
  if (state_ == rsEditing) {
    FreeBuffer(proposed_);
    state_ = prevState_;
  }
  prevState_ = state_;
  state_ = rsDestroying;
  if (auto* rl = dynamic_cast<TQKDatSTableRowList*>(owner_)) {
    try {
      // keep is true because this method frees the row itself. The list's Delete sees rsDestroying
      // and skips the state checks and the buffer moves.
      rl->Delete(rl->IndexOfRow(this), true);
    } catch (...) {
      // An observer failed: the row leaves the list all the same.
      int i = rl->IndexOfRow(this);
      if (i >= 0) rl->items_.erase(rl->items_.begin() + i);
    }
    // From here on the row counts as detached, so it sends no more notifications.
    owner_ = table_;
  }
  Unregister();
  DestroyRefs();
  UnlinkFromParent();
  delete ext_;
  ext_ = nullptr;
  FreeBuffer(original_);
  FreeBuffer(current_);
  FreeBuffer(proposed_);
  // The pool reference is taken before the destructor runs, because table_ cannot be read after
  // it.
  TQKDatSPool& pool = table_->columns_.rowPool_;
  this->~TQKDatSRow();
  pool.Free(this);
}

void TQKDatSRow::NotifyChanged(TQKDatSNotifyKind kind, intptr_t flag) {
  // A row tells its observers only while a list holds it.
  if (owner_ != table_) Notify(kind, this, this, flag);
}

void TQKDatSRow::Register() {
  // Only attached rows enter the journal.
  if (owner_ != table_)
    table_->Journal().Register(this);
  else
    TrimExt();  // an extension reserved for links not needed
}

void TQKDatSRow::Unregister() noexcept {
  if (JournalSequence() < 0) return;
  table_->Journal().Unregister(this);
  TrimExt();
}

// Auto-increment columns each advance their counter by their step, even for a type not handled
// below. The value is then narrowed to the column's width. For example, last 9 with step 1 stores
// 10 as a uint16_t in an Int16 column. Default expressions are evaluated with the table's
// expression dataset on this row, and its old position comes back on both paths.
void TQKDatSRow::InitAutoIncAndDefaults() {
  TQKDatSColumnList& cl = table_->columns_;
  TQKStateSave save = EnterState(rsInitializing);
  try {
    for (int i : cl.autoIncColumns_) {
      TQKDatSColumn* c = cl[i];
      c->lastAutoInc_ += c->step_;
      int64_t v = c->lastAutoInc_;
      alignas(8) uint8_t buf[40];
      switch (cl.layouts_[size_t(i)].type) {
        case dtSByte: case dtByte: DatSStore(buf, uint8_t(v)); break;
        case dtInt16: case dtUInt16: DatSStore(buf, uint16_t(v)); break;
        case dtInt32: case dtUInt32: DatSStore(buf, uint32_t(v)); break;
        case dtInt64: case dtUInt64: DatSStore(buf, v); break;
        case dtDouble: DatSStore(buf, double(v)); break;
        case dtBCD: case dtFmtBCD: DatSStore(buf, QKBcdFromInt64(v)); break;
        default: continue;
      }
      // Length 0 tells SetData that the value has the column type's fixed size.
      SetData(i, buf, 0);
    }
    if (cl.hasDefaults_) {
      TQKStateSave calc = EnterState(rsCalculating);
      TQKDatSTableExpressionDS& ds = table_->exprDS_;
      TQKDatSRow* oldPos = ds.Position();
      try {
        for (int i = 0; i < cl.Count(); ++i) {
          TQKDatSColumn* c = cl[i];
          if (!c->evaluator_) continue;
          ds.SetPosition(this);
          TQKValue v = c->evaluator_->Evaluate();
          SetValue(i, v);
        }
      } catch (...) {
        ds.SetPosition(oldPos);
        RestoreState(calc);
        throw;
      }
      ds.SetPosition(oldPos);
      RestoreState(calc);
    }
  } catch (...) {
    RestoreState(save);
    throw;
  }
  RestoreState(save);
}

// Does nothing when the table has neither calculated columns nor a calculate-row handler. Only
// columns that are flagged caCalculated and have an evaluator are computed, and the handler runs
// after them. The row's state and the dataset position are restored also when something throws.
void TQKDatSRow::Calculate() {
  TQKDatSColumnList& cl = table_->columns_;
  if (!cl.hasCalculated_ && !cl.OnCalculateRow) return;
  TQKStateSave save = EnterState(rsCalculating);
  TQKDatSTableExpressionDS& ds = table_->exprDS_;
  TQKDatSRow* oldPos = ds.Position();
  try {
    if (cl.hasCalculated_)
      for (int i = 0; i < cl.Count(); ++i) {
        TQKDatSColumn* c = cl[i];
        if (!c->evaluator_ || !c->attributes_.Has(caCalculated)) continue;
        ds.SetPosition(this);
        TQKValue v = c->evaluator_->Evaluate();
        SetValue(i, v);
      }
    if (cl.OnCalculateRow) cl.OnCalculateRow(this);
  } catch (...) {
    ds.SetPosition(oldPos);
    RestoreState(save);
    throw;
  }
  ds.SetPosition(oldPos);
  RestoreState(save);
}

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------
void TQKDatSRow::CheckRow(TQKDatSCheckKind kind) {
  // Skipped for a detached row, during loads other than ldNone and ldRefresh, and when the row is
  // already in a check. The last case stops the recursion through cascades that reach this row
  // again.
  if (owner_ == table_ || !owner_) return;
  TQKDatSLoadMode mode = table_->loadMode_;
  if (mode != ldNone && mode != ldRefresh) return;
  if (state_ == rsChecking) return;
  TQKDatSColumnList& cl = table_->columns_;
  TQKDatSManager* m = table_->manager_;
  // Cascades of this check (and of the checks they cause) are undone as a
  // whole when it fails.
  TQKDatSCascadeScope cascade;
  TQKStateSave save = EnterState(rsChecking);
  try {
    // 1. the parent row of a nested row
    if (cl.parentRefColumn_ >= 0) {
      // The parent is read from the row's reference slot of the parent-reference column, not
      // through SetParentRow's checks.
      auto* parent = static_cast<TQKDatSRow*>(RefSlots()[cl.layouts_[size_t(cl.parentRefColumn_)].refSlot]);
      if (kind == ckInsert) {
        bool attached = parent && parent->owner_ != parent->table_;
        // A nested row can be inserted only under a parent that is in a list and not deleted.
        if (!attached || parent->state_ == rsDeleted) QKDatSError(ecDatSCannotInsertRow);
      }
      // An Unchanged parent is put into edit, so that the change of one of its nested rows also
      // marks the parent as changed.
      if (parent && parent->state_ == rsUnchanged &&
          (kind == ckInsert || kind == ckUpdate || kind == ckDelete || kind == ckRemove))
        parent->BeginEdit();
    }
    // 2. nested rows follow their parent
    if (cl.refCount_ > 0) {
      // Nested rows follow the operation. Insert and update attach detached children and end open
      // edits. Delete deletes each child. Remove deletes each child with keep set, so the children
      // survive as detached rows.
      ForEachNested([&](TQKDatSRow* child) {
        switch (kind) {
          case ckInsert:
          case ckUpdate:
            if (child->state_ == rsDetached)
              child->table_->rows_.Insert(child);
            else if (child->state_ == rsEditing)
              child->EndEdit();
            break;
          case ckDelete:
            if (child->state_ != rsDeleted && child->state_ != rsDetached) child->Delete(false);
            break;
          case ckRemove:
            if (child->state_ != rsDeleted && child->state_ != rsDetached) child->Delete(true);
            break;
          default:
            break;
        }
      });
    }
    // 3. NOT NULL and the table's own constraints
    if (kind != ckAccept && kind != ckReject && table_->EnforcesConstraints()) {
      // NOT NULL is checked only for inserts and updates, on the default version. Reference
      // columns are skipped.
      if (kind == ckInsert || kind == ckUpdate)
        for (int i = 0; i < cl.Count(); ++i) {
          const TQKDatSColumnLayout& l = cl.layouts_[size_t(i)];
          if (l.kind == skRef) continue;
          if (!cl[i]->ActualOptions().Has(coAllowNull) && IsNull(i, rvDefault))
            QKDatSError(ecDatSValueRequired, {cl[i]->Name()});
        }
      table_->constraints_.CheckRow(this, kind, false);
    }
    // 4. foreign keys of other tables that refer to this one
    if (m && m->EnforceConstraints()) {
      for (int t = 0; t < m->Tables().Count(); ++t) {
        TQKDatSConstraintList& cs = m->Tables()[t]->Constraints();
        if (!cs.Enforce()) continue;
        for (int i = 0; i < cs.Count(); ++i) {
          TQKDatSConstraintBase* c = cs[i];
          if (c->RelatedTable() == table_ && c->Active() && !c->ColumnLevel() && c->AcceptsRow(this))
            c->Check(this, kind);
        }
      }
    }
  } catch (...) {
    RestoreState(save);
    throw;
  }
  RestoreState(save);
  // The state is restored before the cascade commits; the commit is reached only when every step
  // passed.
  cascade.Commit();
}

// ---------------------------------------------------------------------------
// Edits
// ---------------------------------------------------------------------------
void TQKDatSRow::BeginEdit() {
  // Only resting Inserted, Modified or Unchanged rows can be edited. A detached row passes the
  // check but does not enter rsEditing. The proposed buffer starts as a copy of the current
  // version.
  if (state_ != rsInserted && state_ != rsModified && state_ != rsUnchanged) QKDatSError(ecDatSCannotBeginEdit);
  if (owner_ == table_) return;
  proposed_ = CopyBuffer(GetBuffer(rvCurrent));
  prevState_ = state_;
  state_ = rsEditing;
  NotifyChanged(nkRowChanged, QK_DATS_ROWCHANGE_SAME);
}

// Nested edits are cancelled before this row's edit, then the proposed values are dropped and the
// resting state returns.
void TQKDatSRow::DoCancelEdit(bool notify) {
  if (state_ != rsEditing) return;
  ForEachNested([](TQKDatSRow* child) {
    if (child->state_ == rsEditing) child->CancelEdit();
  });
  FreeBuffer(proposed_);
  state_ = prevState_;
  if (notify) NotifyChanged(nkRowChanged, QK_DATS_ROWCHANGE_SAME);
}

void TQKDatSRow::CancelEdit() { DoCancelEdit(true); }

// Once CheckRow passes, the edit is committed even when Calculate fails. Its error is kept and
// rethrown only after observers were told, so they always see the committed row.
void TQKDatSRow::EndEdit() {
  if (state_ != rsEditing) return;
  TQKDatSRowState prev = prevState_;
  CheckRow(ckUpdate);  // a failure leaves the edit open
  Ext();                // the journal links, before any state changes
  std::exception_ptr calcError;
  // Example: a Modified row with original O, current C and proposed P. During the notification
  // original_ is C and current_ is P, while O is set aside. Afterwards C is freed and O returns,
  // leaving O as the original and P as the current version.
  if (prev == rsInserted || prev == rsModified) {
    // Rotate: the pre-edit values stay readable as rvPrevious during the
    // notification; the original (if any) is set aside meanwhile.
    uint8_t* aside = original_;
    original_ = current_;
    current_ = proposed_;
    proposed_ = nullptr;
    state_ = prev;
    prevState_ = prev == rsInserted ? rsDetached : rsUnchanged;
    Register();
    try {
      Calculate();
    } catch (...) {
      calcError = std::current_exception();
    }
    try {
      NotifyChanged(nkRowChanged, QK_DATS_ROWCHANGE_PREVIOUS);
    } catch (...) {
      // If the notification fails, the same buffer restore runs before rethrowing; the committed
      // change stays.
      FreeBuffer(original_);
      original_ = aside;
      throw;
    }
    FreeBuffer(original_);
    original_ = aside;
  } else {
    // From Unchanged: the original keeps the fetched values.
    current_ = proposed_;
    proposed_ = nullptr;
    state_ = rsModified;
    prevState_ = rsUnchanged;
    Register();
    try {
      Calculate();
    } catch (...) {
      calcError = std::current_exception();
    }
    NotifyChanged(nkRowChanged, QK_DATS_ROWCHANGE_PREVIOUS);
  }
  if (calcError) std::rethrow_exception(calcError);
}

// A detached row has no list to leave: it is destroyed unless keep is set.
void TQKDatSRow::RemoveFromTable(bool keep) {
  auto* rl = dynamic_cast<TQKDatSTableRowList*>(owner_);
  if (!rl) {
    if (!keep) Destroy();
    return;
  }
  rl->Delete(rl->IndexOfRow(this), keep);
}

// An Inserted row, including one being edited, leaves the table entirely. Modified, Unchanged,
// editing, destroying and importing rows become Deleted with their buffers kept. Any other state
// is an error. The checks run before the open edit is cancelled, so a failed check leaves the edit
// open.
void TQKDatSRow::Delete(bool keep) {
  TQKDatSRowState s = state_;
  // A row inserted here and now being edited never reached a server: it
  // goes away entirely, as an inserted row does.
  if (s == rsEditing && prevState_ == rsInserted) {
    DoCancelEdit(false);
    s = state_;
  }
  if (s == rsInserted) {
    RemoveFromTable(keep);
    return;
  }
  bool deletable = s == rsModified || s == rsUnchanged || s == rsEditing || s == rsDestroying ||
                   DatSIsImporting(s);
  if (!deletable) QKDatSError(ecDatSCannotDeleteRow);
  CheckRow(ckDelete);
  {
    TQKDatSNotifyLock lock(this);
    if (state_ == rsEditing) DoCancelEdit(false);
  }
  Ext();  // the journal links, before the state changes
  prevState_ = state_;
  state_ = rsDeleted;
  // Registering a Deleted row puts it in the journal so that its deletion can be posted.
  Register();
  NotifyChanged(nkRowChanged, QK_DATS_ROWCHANGE_PREVIOUS);
}

// Runs the foreign keys of other tables that refer to this row's table.
static void CascadeReferencing(TQKDatSRow* row, TQKDatSCheckKind kind) {
  TQKDatSManager* m = row->Table()->Manager();
  if (!m || !m->EnforceConstraints()) return;
  for (int t = 0; t < m->Tables().Count(); ++t) {
    TQKDatSConstraintList& cs = m->Tables()[t]->Constraints();
    if (!cs.Enforce()) continue;
    for (int i = 0; i < cs.Count(); ++i) {
      TQKDatSConstraintBase* c = cs[i];
      if (c->RelatedTable() == row->Table() && c->Active() && c->AcceptsRow(row)) c->Check(row, kind);
    }
  }
}

// Before a row's changes are accepted or rejected: cascades the decision to
// the rows that refer to it (under the checking state) and drops its lock.
void TQKDatSRow::ResolveReferencing(TQKDatSCheckKind kind, bool cascade) {
  // Referencing rows are cascaded only for an attached row, under rsChecking so that re-entrant
  // checks of this row are skipped.
  if (cascade && owner_ != table_) {
    TQKStateSave save = EnterState(rsChecking);
    try {
      CascadeReferencing(this, kind);
    } catch (...) {
      RestoreState(save);
      throw;
    }
    RestoreState(save);
  }
  if (ext_ && ext_->locked) {
    ext_->locked = false;
    ext_->lockSerial = 0;
    TrimExt();
  }
}

// Nested rows are accepted first and an open edit is ended. Then the current version becomes the
// original: an Inserted row keeps its buffer, while a Modified row frees its old original and
// moves the new one back inline. A Deleted row is removed. Any other resting state only leaves the
// journal.
void TQKDatSRow::AcceptChanges(bool cascade) {
  // A row reached by a cascade is recorded first; the outermost row's own
  // change comes last, after everything that can fail.
  TQKDatSCascadeScope::Record(this);
  TQKDatSCascadeScope scope;
  ForEachNested([](TQKDatSRow* child) { child->AcceptChanges(true); });
  if (state_ == rsEditing) EndEdit();
  if (DatSIsTransient(state_)) QKDatSError(ecDatSBadRowState);
  ResolveReferencing(ckAccept, cascade);
  switch (state_) {
    case rsInserted:
      Unregister();
      original_ = current_;
      current_ = nullptr;
      prevState_ = rsInserted;
      state_ = rsUnchanged;
      NotifyChanged(nkRowChanged, QK_DATS_ROWCHANGE_SAME);
      break;
    case rsDeleted:
      // Removal unregisters the row after its own checks passed.
      RemoveInScope();
      break;
    case rsModified:
      Unregister();
      FreeBuffer(original_);
      original_ = current_;
      current_ = nullptr;
      MoveInline(original_);
      prevState_ = rsModified;
      state_ = rsUnchanged;
      NotifyChanged(nkRowChanged, QK_DATS_ROWCHANGE_SAME);
      break;
    default:
      Unregister();
      break;
  }
  scope.Commit();
}

// The index is taken before removal so that a failed cascade can re-attach the row where it was.
// RecordRemoved returning false means there is no frame to hold the row, so it is freed at once.
void TQKDatSRow::RemoveInScope() {
  // Inside a cascade frame the row is kept until the whole operation
  // succeeded (a failure re-attaches it); freed at the frame's commit.
  int index = Index();
  RemoveFromTable(true);
  if (!TQKDatSCascadeScope::RecordRemoved(this, index)) Destroy();
}

// Runs only for a Modified or Deleted base state with an original, while constraints are enforced.
// Each active unique constraint tests the original version.
void TQKDatSRow::CheckRejectKeys() {
  // The values a reject restores must not take a key another row holds now.
  TQKDatSRowState base = state_ == rsEditing ? prevState_ : state_;
  if ((base != rsModified && base != rsDeleted) || !original_ || !table_->EnforcesConstraints()) return;
  TQKDatSConstraintList& cs = table_->constraints_;
  for (int i = 0; i < cs.Count(); ++i)
    if (auto* uk = dynamic_cast<TQKDatSUniqueConstraint*>(cs[i]); uk && uk->Active())
      uk->CheckVersion(this, rvOriginal);
}

// The key check runs before any nested row or buffer changes, so a conflicting reject changes
// nothing. An Inserted row is removed. Deleted and Modified rows drop their current buffer and
// fall back to the original as Unchanged. The change flag is SAME for a row that was Deleted and
// UNKNOWN for a Modified one.
void TQKDatSRow::RejectChanges(bool cascade) {
  if (DatSIsTransient(state_)) QKDatSError(ecDatSBadRowState);
  CheckRejectKeys();
  TQKDatSCascadeScope::Record(this);
  TQKDatSCascadeScope scope;
  ForEachNested([](TQKDatSRow* child) { child->RejectChanges(true); });
  if (state_ == rsEditing) DoCancelEdit(true);
  if (DatSIsTransient(state_)) QKDatSError(ecDatSBadRowState);
  ResolveReferencing(ckReject, cascade);
  switch (state_) {
    case rsInserted:
      RemoveInScope();
      break;
    case rsDeleted:
    case rsModified:
      Unregister();
      FreeBuffer(current_);
      prevState_ = state_;
      state_ = rsUnchanged;
      NotifyChanged(nkRowChanged, prevState_ == rsDeleted ? QK_DATS_ROWCHANGE_SAME : QK_DATS_ROWCHANGE_UNKNOWN);
      break;
    default:
      Unregister();
      break;
  }
  scope.Commit();
}

// An attached row becomes Inserted and a detached one Detached; an rsForceWrite row keeps its
// states. One zeroed buffer is kept: current for Inserted, proposed for Detached, current
// otherwise. Every other buffer, the nested rows, the row error and the fetched bits go. Observers
// are told once, after the notify lock ends, except for rows that were initializing or detached.
void TQKDatSRow::ClearValues(bool initialize) {
  TQKDatSRowState was = state_, wasPrev = prevState_;
  {
    TQKDatSNotifyLock lock(this);
    if (state_ == rsEditing) DoCancelEdit(false);
    Unregister();
    bool attached = owner_ != table_;
    if (state_ != rsForceWrite) {
      prevState_ = rsDetached;
      state_ = attached ? rsInserted : rsDetached;
    }
    TQKDatSRowState base = DatSIsTransient(state_) ? prevState_ : state_;
    uint8_t*& keepBuf = base == rsInserted ? current_ : (base == rsDetached ? proposed_ : current_);
    if (keepBuf)
      EmptyBuffer(keepBuf);
    else
      keepBuf = AllocBuffer(true);
    if (&keepBuf != &proposed_) FreeBuffer(proposed_);
    if (&keepBuf != &current_) FreeBuffer(current_);
    FreeBuffer(original_);
    // Nested rows belong to the old values.
    std::vector<TQKDatSRow*> children;
    // The children are collected first because Destroy unlinks each child from the nested list
    // being walked.
    ForEachNested([&](TQKDatSRow* c) { children.push_back(c); });
    for (TQKDatSRow* c : children) c->Destroy();
    if (ext_) {
      ext_->error.reset();
      TrimExt();
    }
    ResetFetched(true);
    // An inserted row that is not in the journal would never be posted.
    if (state_ == rsInserted) Register();
    if (initialize && table_->columns_.hasExprOrAutoInc_) InitAutoIncAndDefaults();
  }
  bool quiet = was == rsInitializing || was == rsDetached || (was == rsForceWrite && wasPrev == rsDetached);
  if (!quiet) NotifyChanged();
}

void TQKDatSRow::Lock() { Lock(0); }

// Taking a lock twice is an error. A serial of 0 means the lock was taken without a transaction
// serial.
void TQKDatSRow::Lock(int64_t txSerial) {
  if (Locked()) QKDatSError(ecDatSRowAlreadyLocked);
  TQKDatSRowExt& e = Ext();
  e.locked = true;
  e.lockSerial = txSerial;
}

void TQKDatSRow::Unlock() {
  if (!Locked()) QKDatSError(ecDatSRowNotLocked);
  ext_->locked = false;
  ext_->lockSerial = 0;
  TrimExt();
}

void TQKDatSRow::SetRowError(std::unique_ptr<EQKError> e) {
  // Clearing a row without an extension is a no-op that sends no notification. Otherwise the error
  // is stored or cleared, and observers are told either way.
  if (!e && !ext_) return;
  Ext().error = std::move(e);
  TrimExt();
  NotifyChanged(nkRowErrorChanged);
}

void TQKDatSRow::ClearRowError() {
  // Nested rows are cleared first. This row notifies only when it actually had an error.
  ForEachNested([](TQKDatSRow* child) { child->ClearRowError(); });
  if (!ext_ || !ext_->error) return;
  ext_->error.reset();
  TrimExt();
  NotifyChanged(nkRowErrorChanged);
}

// ---------------------------------------------------------------------------
// The table's rows
// ---------------------------------------------------------------------------
TQKDatSTableRowList::~TQKDatSTableRowList() {
  // The table clears its rows before its members go; this is the fallback.
  while (!items_.empty()) {
    auto* r = static_cast<TQKDatSRow*>(items_.back());
    items_.pop_back();
    r->owner_ = r->table_;
    r->Destroy();
  }
}

int TQKDatSTableRowList::IndexOfRow(const TQKDatSRow* row) const noexcept {
  if (!row) return -1;
  // While rows were only appended, RowIDs ascend along the list, so a binary search finds the
  // row's place. The pointer compare confirms it. Any miss falls back to the linear IndexOf.
  if (inOrder_) {
    int32_t id = row->rowID_;
    auto it = std::lower_bound(items_.begin(), items_.end(), id, [](TQKDatSObject* o, int32_t v) {
      return static_cast<TQKDatSRow*>(o)->rowID_ < v;
    });
    if (it != items_.end() && *it == row) return int(it - items_.begin());
  }
  return IndexOf(row);
}

void TQKDatSTableRowList::Insert(TQKDatSObject* item, int index) {
  // The row class is final: a type compare is the cast's whole test.
  auto* row = item && typeid(*item) == typeid(TQKDatSRow) ? static_cast<TQKDatSRow*>(item) : nullptr;
  // The row must belong to this table and be detached. Its state must be Initializing, Detached,
  // Inserted or importing. An index beyond Count() appends.
  if (!row || row->table_ != table_ || row->owner_ != table_) QKDatSError(ecDatSCannotInsertRow);
  TQKDatSRowState s = row->state_;
  bool importing = DatSIsImporting(s);
  if (s != rsInitializing && s != rsDetached && s != rsInserted && !importing) QKDatSError(ecDatSCannotInsertRow);
  if (index > Count()) index = -1;
  // owner_ is set before CheckRow because CheckRow skips rows whose owner is their table. On
  // failure it is reset and any extension reserved here is trimmed.
  row->owner_ = this;
  try {
    if (!importing && !table_->InFetch()) row->Ext();  // the journal links of an inserted row
    row->CheckRow(ckInsert);
    Notify(nkAdding, this, row);
  } catch (...) {
    row->owner_ = table_;
    row->TrimExt();
    throw;
  }
  InsertRaw(row, index);
  const TQKDatSRowState prev = row->prevState_;
  const int32_t oldID = row->rowID_;
  const bool oldInOrder = inOrder_;
  // A row without an ID takes the next counter value. Example: IDs 0 to 4, then a new row inserted
  // at index 2 gets ID 5. Its right neighbour holds 2, not more than 5, so inOrder_ turns false
  // and lookups fall back to the linear search.
  if (row->rowID_ < 0) row->rowID_ = counter_++;
  if (inOrder_) {
    size_t pos = index < 0 ? items_.size() - 1 : size_t(index);
    bool ordered = (pos == 0 || static_cast<TQKDatSRow*>(items_[pos - 1])->rowID_ < row->rowID_) &&
                   (pos + 1 == items_.size() || static_cast<TQKDatSRow*>(items_[pos + 1])->rowID_ > row->rowID_);
    if (!ordered) inOrder_ = false;
  }
  // The add is all or nothing: a calculated column or an observer (a view's
  // filter) that fails takes the row out again, detached with its values.
  auto backOut = [&](bool observersSawIt) noexcept {
    if (observersSawIt) {
      try {
        Notify(nkRemoving, this, row);
      } catch (...) {
        DatSReportCaught("taking back a row whose add failed");
      }
    }
    auto it = std::find(items_.begin(), items_.end(), row);
    if (it != items_.end()) items_.erase(it);
    row->Unregister();
    if (!importing) {
      uint8_t*& kept = table_->InFetch() ? row->original_ : row->current_;
      row->FreeBuffer(row->proposed_);
      row->proposed_ = kept;
      kept = nullptr;
    }
    row->state_ = s;
    row->prevState_ = prev;
    row->owner_ = table_;
    if (oldID < 0 && row->rowID_ == counter_ - 1) {
      --counter_;
      row->rowID_ = oldID;
    }
    inOrder_ = oldInOrder;
  };
  if (!importing) {
    // A fetched row's values become its original, Unchanged and outside the journal. Any other
    // added row keeps them as its current version and is journaled as Inserted. An importing row
    // keeps its buffers and state.
    if (table_->InFetch()) {
      // Fetched rows are the server's values: unchanged, not journaled.
      row->original_ = row->proposed_;
      row->proposed_ = nullptr;
      row->state_ = rsUnchanged;
      row->prevState_ = rsDetached;
    } else {
      row->current_ = row->proposed_;
      row->proposed_ = nullptr;
      row->state_ = rsInserted;
      row->prevState_ = rsDetached;
      table_->Journal().Register(row);
    }
  }
  if (table_->columns_.hasCalculated_ || table_->columns_.OnCalculateRow) {
    try {
      row->Calculate();
    } catch (...) {
      backOut(false);
      throw;
    }
  }
  try {
    Notify(nkAdded, this, row);
  } catch (...) {
    backOut(true);
    throw;
  }
}

// A row being destroyed skips the checks and the buffer moves. Outside a clearing load, only
// Inserted or Deleted rows can leave. The index is looked up again after nkRemoving, and nothing
// more happens when the row is no longer listed.
void TQKDatSTableRowList::Delete(int index, bool keep) {
  if (index < 0 || index >= Count()) QKDatSError(ecDatSCannotDeleteRow);
  auto* row = static_cast<TQKDatSRow*>(items_[size_t(index)]);
  bool destroying = row->state_ == rsDestroying;
  if (!destroying) {
    if (row->state_ == rsEditing) row->DoCancelEdit(false);
    if (table_->loadMode_ != ldClearing && row->state_ != rsInserted && row->state_ != rsDeleted)
      QKDatSError(ecDatSCannotDeleteRow);
    row->CheckRow(ckRemove);
  }
  Notify(nkRemoving, this, row);
  index = IndexOfRow(row);
  if (index < 0) return;
  items_.erase(items_.begin() + index);
  if (!destroying) {
    // A removed row keeps its last values as a detached row.
    TQKDatSRowState s = row->state_;
    // The detached row's proposed buffer takes its last values: the original for an Unchanged row
    // or a Deleted row without a current version, the current version otherwise.
    uint8_t*& last = (s == rsDeleted && !row->current_) ? row->original_ : row->current_;
    if (s == rsUnchanged) {
      row->proposed_ = row->original_;
      row->original_ = nullptr;
    } else {
      row->FreeBuffer(row->proposed_);
      row->proposed_ = last;
      last = nullptr;
    }
    row->FreeBuffer(row->original_);
    row->FreeBuffer(row->current_);
    row->state_ = rsDetached;
    row->prevState_ = rsDetached;
    row->Unregister();
  }
  row->owner_ = table_;
  try {
    Notify(nkRemoved, this, row);
  } catch (...) {
    // The row is freed even when an observer of nkRemoved throws, unless the caller keeps it.
    if (!keep && !destroying) row->Destroy();
    throw;
  }
  if (!keep && !destroying) row->Destroy();
}

void TQKDatSTableRowList::Clear() {
  // Deletes from the end. The bound check guards against a delete whose cascades removed other
  // rows, too.
  for (int i = Count() - 1; i >= 0; --i) {
    if (i >= Count()) continue;
    Delete(i, false);
  }
  // The RowID counter and the order flag reset only when every row has left.
  if (items_.empty()) {
    counter_ = 0;
    inOrder_ = true;
  }
}

// ---------------------------------------------------------------------------
// Nested rows
// ---------------------------------------------------------------------------
TQKDatSNestedRowList::~TQKDatSNestedRowList() { items_.clear(); }

// Adding a row already linked to this parent and listed is a no-op. A row linked to another parent
// is refused. The slot is set after InsertRaw, so a failed insert leaves the row unlinked.
void TQKDatSNestedRowList::Insert(TQKDatSObject* item, int index) {
  auto* row = dynamic_cast<TQKDatSRow*>(item);
  if (!row) QKDatSError(ecDatSCannotSetParentRow);
  TQKDatSColumnList& cl = row->table_->columns_;
  if (!cl.prepared_ || cl.parentRefColumn_ < 0) QKDatSError(ecDatSRowNotNested);
  void*& slot = row->RefSlots()[cl.layouts_[size_t(cl.parentRefColumn_)].refSlot];
  if (slot == parent_ && IndexOf(row) >= 0) return;
  if (slot && slot != parent_) QKDatSError(ecDatSCannotSetParentRow);
  InsertRaw(row, index);
  slot = parent_;
}

// An invalid index is ignored, and so is keep. The parent slot is cleared only when it still
// points to this list's parent.
void TQKDatSNestedRowList::Delete(int index, bool) {
  if (index < 0 || index >= Count()) return;
  auto* row = static_cast<TQKDatSRow*>(items_[size_t(index)]);
  items_.erase(items_.begin() + index);
  TQKDatSColumnList& cl = row->table_->columns_;
  if (cl.prepared_ && cl.parentRefColumn_ >= 0) {
    void*& slot = row->RefSlots()[cl.layouts_[size_t(cl.parentRefColumn_)].refSlot];
    if (slot == parent_) slot = nullptr;
  }
}

void TQKDatSNestedRowList::Clear() {
  while (Count() > 0) Delete(Count() - 1);
}

// ---------------------------------------------------------------------------
// Updates journal
// ---------------------------------------------------------------------------
bool TQKDatSJournalFilter::Matches(const TQKDatSRow* row) const noexcept {
  // A table filter takes precedence over a manager filter; a filter with neither matches every
  // row.
  if (table) return row->Table() == table;
  if (manager) return row->Table()->Manager() == manager;
  return true;
}

TQKDatSUpdatesJournal::~TQKDatSUpdatesJournal() { Detach(); }

int64_t TQKDatSUpdatesJournal::Register(TQKDatSRow* row) {
  // Registering again returns the row's existing sequence. New entries go at the newest end, with
  // sequences that only increase.
  if (row->JournalSequence() >= 0) return row->ext_->jSeq;
  TQKDatSRowExt& e = row->Ext();  // the only step that may throw
  e.jSeq = counter_++;
  e.jPrev = newest_;
  e.jNext = nullptr;
  if (newest_)
    newest_->ext_->jNext = row;
  else
    oldest_ = row;
  newest_ = row;
  ++count_;
  return e.jSeq;
}

void TQKDatSUpdatesJournal::Unregister(TQKDatSRow* row) noexcept {
  if (row->JournalSequence() < 0) return;
  TQKDatSRowExt& e = *row->ext_;
  // A standard doubly-linked unlink; the ends move only when the row was the oldest or newest
  // entry.
  if (e.jPrev)
    e.jPrev->ext_->jNext = e.jNext;
  else if (oldest_ == row)
    oldest_ = e.jNext;
  if (e.jNext)
    e.jNext->ext_->jPrev = e.jPrev;
  else if (newest_ == row)
    newest_ = e.jPrev;
  e.jNext = e.jPrev = nullptr;
  e.jSeq = -1;
  --count_;
}

TQKDatSRow* TQKDatSUpdatesJournal::FirstChange(TQKDatSJournalFilter filter) const noexcept {
  TQKDatSRow* r = oldest_;
  while (r && !filter.Matches(r)) r = r->JournalNext();
  return r;
}

TQKDatSRow* TQKDatSUpdatesJournal::NextChange(const TQKDatSRow* row, TQKDatSJournalFilter filter) const noexcept {
  TQKDatSRow* r = row ? row->JournalNext() : nullptr;
  while (r && !filter.Matches(r)) r = r->JournalNext();
  return r;
}

void TQKDatSUpdatesJournal::AcceptChanges(TQKDatSJournalFilter filter) {
  // AcceptChanges normally takes the row out of the journal. If the same row is still first
  // afterwards, it is unregistered here so the loop always advances.
  while (TQKDatSRow* r = FirstChange(filter)) {
    r->AcceptChanges(true);
    if (r == FirstChange(filter)) {  // never loop on one row
      Unregister(r);
      r->TrimExt();
    }
  }
}

bool TQKDatSUpdatesJournal::HasChanges(const TQKDatSTable* table) const noexcept {
  if (!table) return count_ > 0;
  // Without a table, the count answers at once; otherwise the list is scanned for that table's
  // first entry.
  return FirstChange({table, nullptr}) != nullptr;
}

void TQKDatSUpdatesJournal::Detach() noexcept {
  TQKDatSRow* r = oldest_;
  while (r) {
    // The next link is read before TrimExt may free this row's extension. The rows' states are
    // left unchanged.
    TQKDatSRow* n = r->ext_->jNext;
    r->ext_->jNext = r->ext_->jPrev = nullptr;
    r->ext_->jSeq = -1;
    r->TrimExt();
    r = n;
  }
  oldest_ = newest_ = nullptr;
  count_ = 0;
}

}  // namespace qk
