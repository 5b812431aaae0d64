// Constraints (unique and primary keys, check conditions, foreign keys with
// cascading rules), the all-or-nothing frame of cascades, and relations.
#include <algorithm>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

namespace {
// Error 5, 15, 16 or 17 with the constraint's own text when it has one.
[[noreturn]] void RaiseViolation(TQKErrorCode code, const std::string& name, const std::string& message) {
  // With no text of its own the numbered error is raised through QKDatSError with the constraint's
  // name as its argument; otherwise the constraint's text is thrown as it stands under the same
  // code, so callers can catch the code either way.
  if (message.empty()) QKDatSError(code, {name});
  QKThrowError({QK_DATS_COMPONENT}, {message, 0}, code);
}
}  // namespace

// ---------------------------------------------------------------------------
// Cascade frame
// ---------------------------------------------------------------------------
namespace {
// One snapshot of a row taken before a cascade changes it: the state pair, private copies of the
// three version buffers (null where the row had none), the row's journal sequence, and whether the
// row was later taken out of the table and at which index.
struct TUndo {
  TQKDatSRow* row;
  TQKDatSRow::TQKStateSave state;
  uint8_t* original;
  uint8_t* current;
  uint8_t* proposed;
  int64_t jSeq;
  bool removed;
  int index;
};
// Entries are kept in the order they were recorded; depth counts the scopes open on this thread,
// but only the outermost scope creates and deletes the log.
struct TCascadeLog {
  std::vector<TUndo> entries;
  int depth = 0;
};
// Each thread has its own frame; null means no cascade scope is open, so Record and RecordRemoved
// do nothing and InScope is false.
thread_local TCascadeLog* tLog = nullptr;
}  // namespace

// The row side of the frame (the row's internals are private to it).
struct TQKDatSRowUndo {
  // The copy is made by the row itself, so the snapshot owns memory that later edits of the row
  // cannot reach; a missing buffer stays null.
  static uint8_t* Copy(TQKDatSRow* r, uint8_t* b) { return b ? r->CopyBuffer(b) : nullptr; }
  // All three pointers are nulled before any copy is made, so that when a later copy throws, Drop
  // frees only the copies already made; the error then goes on and nothing is logged.
  static void Snapshot(TQKDatSRow* r, TUndo& u) {
    u.row = r;
    u.state = {r->state_, r->prevState_};
    u.original = u.current = u.proposed = nullptr;
    try {
      u.original = Copy(r, r->original_);
      u.current = Copy(r, r->current_);
      u.proposed = Copy(r, r->proposed_);
    } catch (...) {
      Drop(u);
      throw;
    }
    // The sequence is read last; a negative value means the row was not in the updates journal,
    // which Restore uses to put the journal back as it was.
    u.jSeq = r->JournalSequence();
  }
  // Restore nulls these pointers after handing the copies to the row, so the Drop that follows in
  // the scope's destructor does not free buffers the row now owns.
  static void Drop(TUndo& u) noexcept {
    u.row->FreeBuffer(u.original);
    u.row->FreeBuffer(u.current);
    u.row->FreeBuffer(u.proposed);
  }
  // Puts a row back as the snapshot saw it, with nothing allowed to escape: a row removed during
  // the cascade that is still owned by the table goes back into the row list first, then buffers,
  // state, journal membership and observers follow.
  static void Restore(TUndo& u) noexcept {
    TQKDatSRow* r = u.row;
    TQKDatSTable* t = r->table_;
    if (u.removed && r->owner_ == t) {
      // Back into the table where it was.
      auto& items = t->rows_.items_;
      // The saved index is clamped into the list: a negative index becomes 0 and one past the end
      // becomes the end, so an index of 7 in a list that shrank to 5 rows inserts at 5.
      size_t at = std::min(size_t(std::max(u.index, 0)), items.size());
      // When the list cannot grow, the snapshot is dropped and the row is left out of the list
      // with its present buffers, since this method may not throw.
      try {
        items.insert(items.begin() + ptrdiff_t(at), r);
      } catch (...) {
        Drop(u);
        return;
      }
      r->owner_ = &t->rows_;
    }
    // The row's present buffers are freed and the snapshot copies become the row's buffers;
    // nulling the snapshot's pointers right after moves the ownership.
    r->FreeBuffer(r->original_);
    r->FreeBuffer(r->current_);
    r->FreeBuffer(r->proposed_);
    r->original_ = u.original;
    r->current_ = u.current;
    r->proposed_ = u.proposed;
    u.original = u.current = u.proposed = nullptr;
    r->RestoreState(u.state);
    TQKDatSUpdatesJournal& j = t->Journal();
    // Journal membership is made to match the snapshot: a row not journaled then is unregistered,
    // a row journaled then but dropped since is registered again; a failed registration is only
    // reported.
    if (u.jSeq < 0) {
      r->Unregister();
    } else if (r->JournalSequence() < 0) {
      try {
        j.Register(r);
      } catch (...) {
        DatSReportCaught("putting a row a failed cascade restored back into the journal");
      }
    }
    // A row put back into the list is announced as added to it; any other restored row is
    // announced as changed. Observer errors are reported, not thrown.
    try {
      if (u.removed)
        t->rows_.Notify(nkAdded, &t->rows_, r);
      else
        r->NotifyChanged();
    } catch (...) {
      DatSReportCaught("telling observers of a row a failed cascade restored");
    }
  }
};

// The first scope opened on a thread finds no log, becomes the outer scope and creates one; scopes
// opened inside it share that log and only raise the depth.
TQKDatSCascadeScope::TQKDatSCascadeScope() : outer_(tLog == nullptr) {
  if (outer_) tLog = new TCascadeLog();
  ++tLog->depth;
}

// Only the outer scope acts on its end. The thread's log pointer is cleared before the entries are
// processed, so anything run while restoring or destroying rows sees no open scope and records
// nothing into the log being processed.
TQKDatSCascadeScope::~TQKDatSCascadeScope() {
  TCascadeLog* log = tLog;
  --log->depth;
  if (!outer_) return;
  tLog = nullptr;
  // On success the snapshots are discarded, and rows that a cascade deleted but kept alive (still
  // owned by the table, out of its list) are destroyed now.
  if (committed_) {
    for (TUndo& u : log->entries) {
      TQKDatSRowUndo::Drop(u);
      if (u.removed && u.row->Owner() == u.row->Table()) u.row->Destroy();
    }
  } else {
    // On failure entries are restored newest first, so a row recorded twice ends with its first
    // snapshot: recorded before change A and again before change B, it is set back to its pre-B
    // state, then to its pre-A state.
    for (auto it = log->entries.rbegin(); it != log->entries.rend(); ++it) TQKDatSRowUndo::Restore(*it);
    for (TUndo& u : log->entries) TQKDatSRowUndo::Drop(u);
  }
  delete log;
}

// A scope only keeps its changes when Commit runs before it is destroyed; leaving it by an
// exception or without Commit rolls back every recorded row.
void TQKDatSCascadeScope::Commit() noexcept { committed_ = true; }

bool TQKDatSCascadeScope::InScope() noexcept { return tLog != nullptr; }

// Outside a scope this does nothing. Each call adds a new snapshot even for a row already
// recorded; a failed append frees the copies and lets the error go on.
void TQKDatSCascadeScope::Record(TQKDatSRow* row) {
  if (!tLog) return;
  TUndo u{};
  TQKDatSRowUndo::Snapshot(row, u);
  u.removed = false;
  u.index = -1;
  try {
    tLog->entries.push_back(u);
  } catch (...) {
    TQKDatSRowUndo::Drop(u);
    throw;
  }
}

// Only the earliest entry of the row is marked, since it holds the row as it was before the whole
// operation; rollback then puts the row back at index. Returns false when there is no scope or the
// row was never recorded.
bool TQKDatSCascadeScope::RecordRemoved(TQKDatSRow* row, int index) {
  if (!tLog) return false;
  // The first record of the row says what it was before; mark it removed.
  for (TUndo& u : tLog->entries)
    if (u.row == row) {
      u.removed = true;
      u.index = index;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------
// Constraint base and list
// ---------------------------------------------------------------------------
TQKDatSTable* TQKDatSConstraintBase::Table() const noexcept {
  // A constraint belongs to a table only through a constraint list; a constraint outside such a
  // list has no table.
  auto* l = dynamic_cast<TQKDatSConstraintList*>(owner_);
  return l ? l->Table() : nullptr;
}

// Stores the request and recomputes whether the constraint is active; when activation fails,
// UpdateActivity turns the flag back off and the error reaches the caller.
void TQKDatSConstraintBase::SetEnforce(bool v) {
  if (v == enforce_) return;
  enforce_ = v;
  UpdateActivity();
}

// A constraint is active only when its own flag, its list's flag and, if the table has a manager,
// the manager's global flag are all on, and it sits in a constraint list. Nothing runs when the
// result is unchanged.
void TQKDatSConstraintBase::UpdateActivity() {
  auto* l = dynamic_cast<TQKDatSConstraintList*>(owner_);
  TQKDatSTable* t = l ? l->Table() : nullptr;
  TQKDatSManager* m = t ? t->Manager() : nullptr;
  bool a = enforce_ && l && l->Enforce() && (!m || m->EnforceConstraints());
  if (a == active_) return;
  // Activation resolves the definition and can fail; the constraint then switches its own flag
  // off, releases whatever the partial activation set up, and rethrows the first error with
  // active_ still false.
  if (a) {
    try {
      ActivityChanged(true);
    } catch (...) {
      enforce_ = false;
      try {
        ActivityChanged(false);
      } catch (...) {
        DatSReportCaught("releasing a constraint that failed to activate");
      }
      throw;
    }
    active_ = true;
  } else {
    // active_ is cleared before the release so the constraint counts as inactive even if releasing
    // throws.
    active_ = false;
    ActivityChanged(false);
  }
}

// Called by setters before a definition changes: the constraint is switched off, so the new
// definition is resolved only when SetEnforce(true) is called again. Already off, nothing happens.
void TQKDatSConstraintBase::Invalidate() {
  if (!enforce_) return;
  enforce_ = false;
  UpdateActivity();
}

void TQKDatSConstraintBase::AfterAdded(TQKDatSList*) { UpdateActivity(); }

// Relations holding this constraint as their parent or child key forget it before it leaves the
// list.
void TQKDatSConstraintBase::BeforeRemoved(TQKDatSList*) {
  if (TQKDatSManager* m = OwningManager())
    for (int i = 0; i < m->Relations().Count(); ++i) m->Relations()[i]->ConstraintRemoved(this);
}

// A removed constraint releases what activation set up; a failure there is reported, since the
// removal has already happened.
void TQKDatSConstraintBase::AfterRemoved(TQKDatSList*) {
  if (active_) {
    active_ = false;
    try {
      ActivityChanged(false);
    } catch (...) {
      DatSReportCaught("releasing a removed constraint");
    }
  }
}

// Sources of another kind are ignored; the flag goes through SetEnforce so activity follows the
// copied value.
void TQKDatSConstraintBase::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSConstraintBase*>(&source);
  if (!s) return;
  TQKDatSNamedObject::Assign(source);
  SetEnforce(s->enforce_);
}

bool TQKDatSConstraintBase::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSConstraintBase*>(other);
  return o && TQKDatSNamedObject::IsEqual(other) && o->enforce_ == enforce_;
}

TQKDatSTable* TQKDatSConstraintList::Table() const noexcept { return dynamic_cast<TQKDatSTable*>(owner_); }

void TQKDatSConstraintList::SetEnforce(bool v) {
  if (v == enforce_) return;
  enforce_ = v;
  UpdateActivity();
}

// Every constraint is updated even after one fails; the first error is rethrown once all have run,
// so one bad constraint does not leave the others in the old state.
void TQKDatSConstraintList::UpdateActivity() {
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

// Runs the active constraints of the asked level (column-level during a column change, row-level
// otherwise) that accept the row; nothing runs while the list is switched off.
void TQKDatSConstraintList::CheckRow(TQKDatSRow* row, TQKDatSCheckKind kind, bool columnLevel) {
  if (!enforce_) return;
  TQKDatSTable* t = Table();
  for (int i = 0; i < Count(); ++i) {
    TQKDatSConstraintBase* c = (*this)[i];
    // A foreign key to its own table runs as the parent side only (the
    // check of the rows referring to a table does that).
    if (!columnLevel && t && c->RelatedTable() == t) continue;
    if (c->Active() && c->ColumnLevel() == columnLevel && c->AcceptsRow(row)) c->Check(row, kind);
  }
}

// Lets callers skip column-change checks entirely when no active column-level constraint exists.
bool TQKDatSConstraintList::HasColumnLevel() const noexcept {
  if (!enforce_) return false;
  for (int i = 0; i < Count(); ++i)
    if ((*this)[i]->Active() && (*this)[i]->ColumnLevel()) return true;
  return false;
}

// The constraint is inserted switched off and then switched on; when activation fails it is
// removed again and the error goes on, so the list never keeps a constraint added this way that
// could not activate.
template <typename T>
T* TQKDatSConstraintList::AddEnabled(TQKDatSOwned<T> owned) {
  if (owned) owned->enforce_ = false;
  T* c = Insert(std::move(owned));
  try {
    c->SetEnforce(true);
  } catch (...) {
    Remove(c);
    throw;
  }
  return c;
}

TQKDatSConstraintBase* TQKDatSConstraintList::AddOwned(TQKDatSOwned<TQKDatSConstraintBase> constraint) {
  return AddEnabled(std::move(constraint));
}

// An empty name leaves the name the constructor set and nameAssigned_ unset; the primary option is
// set before activation so activation can make the key columns not nullable.
TQKDatSUniqueConstraint* TQKDatSConstraintList::AddUK(std::string_view name, std::string_view columns,
                                                      bool primary) {
  TQKDatSOwned<TQKDatSUniqueConstraint> c(new TQKDatSUniqueConstraint());
  c->columnNames_ = std::string(columns);
  if (primary) c->options_.Include(soPrimary);
  c->enforce_ = false;
  if (!name.empty()) c->name_ = std::string(name), c->nameAssigned_ = true;
  return AddEnabled(std::move(c));
}

// A null column gives an empty column text for the key.
TQKDatSUniqueConstraint* TQKDatSConstraintList::AddUK(std::string_view name, TQKDatSColumn* column, bool primary) {
  return AddUK(name, column ? std::string_view(column->Name()) : std::string_view(), primary);
}

TQKDatSCheckConstraint* TQKDatSConstraintList::AddCheck(std::string_view name, std::string_view expression,
                                                        bool columnLevel, std::string_view message) {
  TQKDatSOwned<TQKDatSCheckConstraint> c(new TQKDatSCheckConstraint());
  c->expression_ = std::string(expression);
  c->columnLevel_ = columnLevel;
  c->message_ = std::string(message);
  c->enforce_ = false;
  if (!name.empty()) c->name_ = std::string(name), c->nameAssigned_ = true;
  return AddEnabled(std::move(c));
}

TQKDatSForeignKeyConstraint* TQKDatSConstraintList::AddFK(std::string_view name, TQKDatSTable* parent,
                                                          std::string_view parentColumns,
                                                          std::string_view childColumns) {
  TQKDatSOwned<TQKDatSForeignKeyConstraint> c(new TQKDatSForeignKeyConstraint());
  c->relatedTable_ = parent;
  c->relatedColumnNames_ = std::string(parentColumns);
  c->columnNames_ = std::string(childColumns);
  c->enforce_ = false;
  if (!name.empty()) c->name_ = std::string(name), c->nameAssigned_ = true;
  return AddEnabled(std::move(c));
}

// Matches the column text with DatSSameText and returns the first unique or primary key found, or
// null.
TQKDatSUniqueConstraint* TQKDatSConstraintList::FindUnique(std::string_view columns) const noexcept {
  for (int i = 0; i < Count(); ++i)
    if (auto* u = dynamic_cast<TQKDatSUniqueConstraint*>((*this)[i]); u && DatSSameText(u->ColumnNames(), columns))
      return u;
  return nullptr;
}

// Keeps a single-column key in step with a column's unique switch: on, an existing key on that
// column text is re-enabled or a new one is added under a name built from "_QK_UC_" and the column
// name; off, the found key is removed.
void TQKDatSConstraintList::UniqueColumnChanged(TQKDatSColumn* column, bool unique) {
  TQKDatSUniqueConstraint* u = FindUnique(column->Name());
  if (unique) {
    if (u)
      u->SetEnforce(true);
    else
      AddUK(BuildUniqueName("_QK_UC_" + column->Name()), column->Name(), false);
  } else if (u) {
    Remove(u);
  }
}

// Self-assignment and other kinds are ignored. The list is switched off while its items are
// copied, then takes the source's flag, which activates the copied constraints together.
void TQKDatSConstraintList::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSConstraintList*>(&source);
  if (!s || s == this) return;
  SetEnforce(false);
  TQKDatSList::Assign(source);
  SetEnforce(s->enforce_);
}

bool TQKDatSConstraintList::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSConstraintList*>(other);
  return o && o->enforce_ == enforce_ && TQKDatSList::IsEqual(other);
}

// The manager-wide switch: each table's constraints re-evaluate their activity, every table is
// visited even after a failure, and the first error is rethrown at the end.
void TQKDatSManager::SetEnforceConstraints(bool v) {
  if (v == enforceConstraints_) return;
  enforceConstraints_ = v;
  std::exception_ptr err;
  for (int i = 0; i < tables_.Count(); ++i) {
    try {
      tables_[i]->Constraints().UpdateActivity();
    } catch (...) {
      if (!err) err = std::current_exception();
    }
  }
  if (err) std::rethrow_exception(err);
}

namespace {
// A column of the constraint's table is being removed, or was renamed: the
// constraint's resolved columns no longer hold.
bool ColumnGoesOrRenamed(TQKDatSTable* t, TQKDatSNotifyKind kind, TQKDatSObject* sender,
                         TQKDatSObject* item) noexcept {
  // A removal is announced by the table's column list as sender; a rename is announced by the
  // renamed column itself, so sender and item are the same object.
  return (kind == nkRemoving && sender == &t->Columns()) || (kind == nkRenamed && sender == item);
}
// Runs a step inside a notification, where nothing may escape.
template <typename F>
void Quietly(F f) noexcept {
  // Notifications may not throw, so a failure here is only reported and the caller goes on.
  try {
    f();
  } catch (...) {
    DatSReportCaught("a constraint step inside a notification");
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Unique
// ---------------------------------------------------------------------------
TQKDatSUniqueConstraint::TQKDatSUniqueConstraint() : cols_(std::make_unique<TQKDatSColumnSublist>()) {
  name_ = "TQKDatSUniqueConstraint";
}

TQKDatSUniqueConstraint::~TQKDatSUniqueConstraint() = default;

// The same text changes nothing; otherwise the key is switched off first and stays off until
// SetEnforce(true) resolves the new columns.
void TQKDatSUniqueConstraint::SetColumnNames(std::string_view s) {
  if (s == columnNames_) return;
  Invalidate();
  columnNames_ = std::string(s);
}

void TQKDatSUniqueConstraint::SetOptions(TQKSortOptions o) {
  if (o == options_) return;
  Invalidate();
  options_ = o;
}

// Activation resolves the column text against the table and refuses a key with no columns. A
// primary key makes each of its columns that is not auto-increment refuse NULL; every key column
// is marked coInKey directly, bypassing the column's setter.
void TQKDatSUniqueConstraint::ActivityChanged(bool active) {
  TQKDatSTable* t = Table();
  if (active) {
    cols_->Clear();
    if (t) cols_->Fill(t, columnNames_);
    if (cols_->Count() == 0) QKDatSError(ecDatSInvalidUniqueKey, {name_});
    for (int i = 0; i < cols_->Count(); ++i) {
      TQKDatSColumn* c = (*cols_)[i];
      if (Primary() && !c->Attributes().Has(caAutoInc)) {
        TQKDataAttributes a = c->Attributes();
        a.Exclude(caAllowNull);
        c->SetAttributes(a);
      }
      TQKDataOptions o = c->Options();
      if (!o.Has(coInKey)) {
        o.Include(coInKey);
        c->options_ = o;
      }
    }
  } else {
    // Deactivation undoes the activation: primary key columns that are not auto-increment allow
    // NULL again (a refusal is only reported), coInKey is taken off every resolved column and the
    // resolved list is emptied.
    for (int i = 0; i < cols_->Count(); ++i) {
      TQKDatSColumn* c = (*cols_)[i];
      if (Primary() && !c->Attributes().Has(caAutoInc)) {
        TQKDataAttributes a = c->Attributes();
        a.Include(caAllowNull);
        try {
          c->SetAttributes(a);
        } catch (...) {
          DatSReportCaught("restoring a column's attributes after a unique key");
        }
      }
      c->options_.Exclude(coInKey);
    }
    cols_->Clear();
  }
}

TQKDatSView* TQKDatSUniqueConstraint::IndexView() {
  TQKDatSTable* t = Table();
  // The index is sorted without soUnique: a unique view fails to build on
  // duplicates loaded with the constraints off and would leave nothing to
  // search, letting every later duplicate through.
  TQKSortOptions want = options_ & TQKSortOptions{soNoCase};
  TQKSortOptions excl = options_.Has(soNoCase) ? TQKSortOptions{} : TQKSortOptions{soNoCase};
  for (int i = 0; i < t->Views().Count(); ++i) {
    auto* v = dynamic_cast<TQKDatSView*>(t->Views()[i]);
    // Only valid, usable views that do not read from another view and carry at most two mechanisms
    // can serve as the index.
    if (!v || !v->Valid() || !v->Usable() || v->Mechanisms().Count() > 2 || v->SourceView()) continue;
    // Only a sort, or a sort with the default row-state filter.
    TQKDatSMechSort* s = nullptr;
    bool ok = true;
    for (int k = 0; k < v->Mechanisms().Count(); ++k) {
      TQKDatSMechBase* m = v->Mechanisms()[k];
      if (auto* ms = dynamic_cast<TQKDatSMechSort*>(m)) {
        s = ms;
      } else if (auto* rs = dynamic_cast<TQKDatSMechRowState*>(m)) {
        ok = ok && rs->RowStates() == QK_DATS_DEFAULT_ROW_STATES;
      } else {
        ok = false;
      }
    }
    // The sort must be active, match the column text and options, be the view's current sort and
    // cover exactly as many columns as the key has resolved.
    if (ok && s && s->EffectiveActive() && s->Matches(columnNames_, want, excl) && v->CurrentSort() == s &&
        s->ColumnsList().Count() == cols_->Count())
      return v;
  }
  // Without a matching view, the key's own view named "_QK_UC_" plus the key name is reused or
  // created, sorted with NULLs first and the default row-state filter; a view whose setup fails is
  // removed again.
  std::string name = "_QK_UC_" + name_;
  if (auto* v = dynamic_cast<TQKDatSView*>(t->Views().FindByName(name))) return v;
  TQKDatSView* v = TQKDatSView::Create(t, name, 0, false);
  try {
    v->AddSort(columnNames_, want.Empty() ? TQKSortOptions{soNullLess} : want | TQKSortOptions{soNullLess});
    v->AddStateFilter(QK_DATS_DEFAULT_ROW_STATES);
    v->SetActive(true);
  } catch (...) {
    t->Views().Remove(v);
    throw;
  }
  return v;
}

// Only inserts and updates can make a duplicate; deletes, accepts and rejects pass.
void TQKDatSUniqueConstraint::Check(TQKDatSRow* row, TQKDatSCheckKind kind) {
  if (kind != ckInsert && kind != ckUpdate) return;
  CheckVersion(row, rvDefault);
}

void TQKDatSUniqueConstraint::CheckVersion(TQKDatSRow* row, TQKDatSRowVersion version) {
  // The row is searched for in the key's index view, skipping the row itself, so any hit is
  // another row with the same key values in that version.
  TQKDatSView* v = IndexView();
  int i = -1;
  if (v->Search(row, static_cast<const TQKDatSColumnSublist*>(nullptr), version, {sfSkipSelf}, -1,
                options_.Has(soNoCase), i))
    RaiseViolation(ecDatSDuplicateKey, name_, message_);
}

// When one of the key's resolved columns is removed or renamed, the key switches itself off; the
// error, if any, is swallowed because this runs inside a notification.
void TQKDatSUniqueConstraint::HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender,
                                                 TQKDatSObject* item, intptr_t) {
  TQKDatSTable* t = Table();
  if (!t) return;
  if (ColumnGoesOrRenamed(t, kind, sender, item) && cols_->Contains(static_cast<TQKDatSColumn*>(item)))
    Quietly([this] { Invalidate(); });
}

void TQKDatSUniqueConstraint::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSUniqueConstraint*>(&source);
  if (!s) return;
  // The source's flag is saved first; this key is switched off while its definition is replaced,
  // then takes the flag, so activation resolves the copied columns.
  bool e = s->enforce_;
  SetEnforce(false);
  TQKDatSNamedObject::Assign(source);
  columnNames_ = s->columnNames_;
  options_ = s->options_;
  SetEnforce(e);
}

bool TQKDatSUniqueConstraint::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSUniqueConstraint*>(other);
  return o && TQKDatSConstraintBase::IsEqual(other) && DatSSameText(o->columnNames_, columnNames_) &&
         o->options_ == options_;
}

// Only the definition and the flag are copied; the clone resolves its own columns when it
// activates in a list.
TQKDatSOwned<TQKDatSObject> TQKDatSUniqueConstraint::Clone() const {
  TQKDatSOwned<TQKDatSUniqueConstraint> c(new TQKDatSUniqueConstraint());
  c->name_ = name_;
  c->nameAssigned_ = nameAssigned_;
  c->columnNames_ = columnNames_;
  c->options_ = options_;
  c->enforce_ = enforce_;
  return c;
}

// ---------------------------------------------------------------------------
// Check
// ---------------------------------------------------------------------------
TQKDatSCheckConstraint::TQKDatSCheckConstraint() { name_ = "TQKDatSCheckConstraint"; }
TQKDatSCheckConstraint::~TQKDatSCheckConstraint() = default;

void TQKDatSCheckConstraint::SetExpression(std::string_view e) {
  if (e == expression_) return;
  Invalidate();
  expression_ = std::string(e);
}

// Activation compiles the expression as a condition against a data source bound to the table; the
// source is kept in ds_ only after compiling succeeds, and Check positions it on the row the
// evaluator reads.
void TQKDatSCheckConstraint::ActivityChanged(bool active) {
  if (active) {
    auto ds = std::make_unique<TQKDatSTableExpressionDS>(Table());
    evaluator_ = DatSCompile(expression_, *ds, {pfCondition});
    ds_ = std::move(ds);
  } else {
    evaluator_.reset();
    ds_.reset();
  }
}

void TQKDatSCheckConstraint::Check(TQKDatSRow* row, TQKDatSCheckKind kind) {
  // Column-level checks run on column changes only, row-level checks on inserts and updates only;
  // an inactive constraint has no evaluator and passes every row.
  bool wanted = columnLevel_ ? kind == ckColumnChange : (kind == ckInsert || kind == ckUpdate);
  if (!wanted || !evaluator_) return;
  ds_->SetPosition(row);
  bool ok;
  try {
    // A condition without a value (NULL) counts as violated.
    ok = evaluator_->EvaluateCondition();
  } catch (...) {
    // The source is taken off the row on both the error path and the normal path, so it never
    // keeps pointing at a row after the check.
    ds_->SetPosition(nullptr);
    throw;
  }
  ds_->SetPosition(nullptr);
  if (!ok) RaiseViolation(ecDatSCheckViolated, name_, message_);
}

void TQKDatSCheckConstraint::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSCheckConstraint*>(&source);
  if (!s) return;
  // The source's flag is applied only after the expression is copied, so activation compiles the
  // new expression.
  bool e = s->enforce_;
  SetEnforce(false);
  TQKDatSNamedObject::Assign(source);
  expression_ = s->expression_;
  SetEnforce(e);
}

bool TQKDatSCheckConstraint::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSCheckConstraint*>(other);
  return o && TQKDatSConstraintBase::IsEqual(other) && o->expression_ == expression_;
}

TQKDatSOwned<TQKDatSObject> TQKDatSCheckConstraint::Clone() const {
  TQKDatSOwned<TQKDatSCheckConstraint> c(new TQKDatSCheckConstraint());
  c->name_ = name_;
  c->nameAssigned_ = nameAssigned_;
  c->expression_ = expression_;
  c->enforce_ = enforce_;
  return c;
}

// ---------------------------------------------------------------------------
// Foreign key
// ---------------------------------------------------------------------------
TQKDatSForeignKeyConstraint::TQKDatSForeignKeyConstraint()
    : cols_(std::make_unique<TQKDatSColumnSublist>()), relCols_(std::make_unique<TQKDatSColumnSublist>()) {
  name_ = "TQKDatSForeignKeyConstraint";
}

TQKDatSForeignKeyConstraint::~TQKDatSForeignKeyConstraint() = default;

void TQKDatSForeignKeyConstraint::SetColumnNames(std::string_view s) {
  if (s == columnNames_) return;
  Invalidate();
  columnNames_ = std::string(s);
}

// Setting a table directly also drops any table name waiting to be resolved, so the given pointer
// wins on the next activation.
void TQKDatSForeignKeyConstraint::SetRelatedTable(TQKDatSTable* t) {
  if (t == relatedTable_) return;
  Invalidate();
  relatedTable_ = t;
  pendingTableName_.clear();
}

void TQKDatSForeignKeyConstraint::SetRelatedColumnNames(std::string_view s) {
  if (s == relatedColumnNames_) return;
  Invalidate();
  relatedColumnNames_ = std::string(s);
}

// When the parent table is removed, the key switches off and forgets the table; a failure while
// switching off is only reported.
void TQKDatSForeignKeyConstraint::TableRemoved(TQKDatSTable* t) noexcept {
  if (t != relatedTable_) return;
  try {
    Invalidate();
  } catch (...) {
    DatSReportCaught("forgetting the related table of a foreign key");
  }
  relatedTable_ = nullptr;
}

void TQKDatSForeignKeyConstraint::ActivityChanged(bool active) {
  // Deactivation empties both resolved lists and the list of children in process.
  if (!active) {
    cols_->Clear();
    relCols_->Clear();
    inProcess_.clear();
    return;
  }
  TQKDatSTable* t = Table();
  TQKDatSManager* m = t ? t->Manager() : nullptr;
  // A table name taken from another manager by Assign or Clone is resolved here by name; the name
  // is dropped whether or not a table was found.
  if (!pendingTableName_.empty() && m) {
    if (TQKDatSTable* rt = m->Tables().FindTable(pendingTableName_)) relatedTable_ = rt;
    pendingTableName_.clear();
  }
  auto bad = [&] { QKDatSError(ecDatSInvalidForeignKey, {name_}); };
  // The key needs a parent table in the same manager as its own table; both column texts must
  // resolve, with errors from resolving turned into the key's own error.
  if (!relatedTable_ || !t || relatedTable_->Manager() != m) bad();
  try {
    cols_->Fill(t, columnNames_);
    relCols_->Fill(relatedTable_, relatedColumnNames_);
  } catch (const EQKException&) {
    bad();
  }
  // Both sides need the same non-zero column count and pairwise equal data types.
  if (cols_->Count() == 0 || cols_->Count() != relCols_->Count()) bad();
  bool same = relatedTable_ == t;
  for (int i = 0; i < cols_->Count(); ++i) {
    if ((*cols_)[i]->DataType() != (*relCols_)[i]->DataType()) bad();
    if (same && (*cols_)[i] != (*relCols_)[i]) same = false;
  }
  // On one table the two sides must differ: child "ParentID" to parent "ID" is valid, "ID" to "ID"
  // is refused.
  if (same) bad();
}

bool TQKDatSForeignKeyConstraint::AcceptsRow(TQKDatSRow*) {
  // A row this key is changing is refused only as a child (see Check): as
  // a parent its own children must still follow, or a cascade in a table
  // that refers to itself would stop one level deep.
  return true;
}

namespace {
// The first valid view of `t` sorted by exactly `columns` (no options,
// soNoCase excluded), else a new one named `name`.
TQKDatSView* KeyView(TQKDatSTable* t, const std::string& columns, const std::string& name, int count) {
  // An existing view sorted by exactly these columns is used when its current sort covers at least
  // count columns; otherwise a view with the given name is reused if usable, or a new one is built
  // with NULLs first and the default row-state filter.
  if (TQKDatSView* v = t->Views().FindSortedView(columns, {}, {soNoCase});
      v && v->CurrentSort()->ColumnsList().Count() >= count)
    return v;
  if (auto* v = dynamic_cast<TQKDatSView*>(t->Views().FindByName(name)); v && v->Usable()) return v;
  TQKDatSView* v = TQKDatSView::Create(t, name, 0, false);
  try {
    v->AddSort(columns, {soNullLess});
    v->AddStateFilter(QK_DATS_DEFAULT_ROW_STATES);
    v->SetActive(true);
  } catch (...) {
    t->Views().Remove(v);
    throw;
  }
  return v;
}
}  // namespace

// The child side is searched through a view of this table sorted by the child columns.
TQKDatSView* TQKDatSForeignKeyConstraint::ChildView() {
  return KeyView(Table(), columnNames_, "_QK_FKC_" + name_, cols_->Count());
}

// The parent side is searched through a view of the parent table sorted by the parent columns.
TQKDatSView* TQKDatSForeignKeyConstraint::ParentView() {
  return KeyView(relatedTable_, relatedColumnNames_, "_QK_FKM_" + name_, relCols_->Count());
}

// True when any key column of the row is NULL in that version.
bool TQKDatSForeignKeyConstraint::KeyHasNull(TQKDatSRow* row, const TQKDatSColumnSublist& cols,
                                             TQKDatSRowVersion v) const {
  for (int i = 0; i < cols.Count(); ++i)
    if (row->IsNull(cols[i]->Index(), v)) return true;
  return false;
}

void TQKDatSForeignKeyConstraint::RaiseChildRows() const {
  if (childRowsMessage_.empty()) QKDatSError(ecDatSChildRowsFound, {name_});
  QKThrowError({QK_DATS_COMPONENT}, {childRowsMessage_, 0}, ecDatSChildRowsFound);
}

// Children are found by the parent's key values in the given version: the search gives the first
// match in the child view, and since equal keys sit together in the sort, the scan forward stops
// at the first row that compares different. A parent lacking the version has no children.
std::vector<TQKDatSRow*> TQKDatSForeignKeyConstraint::FindChildren(TQKDatSRow* parent, TQKDatSRowVersion version) {
  std::vector<TQKDatSRow*> out;
  if (!parent->HasVersion(version)) return out;
  TQKDatSView* v = ChildView();
  IQKDataMechSort* sort = v->CurrentSort();
  if (!sort) return out;
  int i = -1;
  int n = relCols_->Count();
  if (!sort->Search(v->Rows(), parent, relCols_.get(), version, {}, n, i)) return out;
  for (; i < v->Rows().Count(); ++i) {
    TQKDatSRow* r = v->Rows()[i];
    if (sort->CompareKeyed(r, rvDefault, parent, version, relCols_.get(), {}, n) != 0) break;
    out.push_back(r);
  }
  return out;
}

void TQKDatSForeignKeyConstraint::Check(TQKDatSRow* row, TQKDatSCheckKind kind) {
  // A row of the parent table always runs the parent side, also on a table referring to itself;
  // the child side runs for inserts and updates of this table's rows only when the parent table is
  // another one and the row is not being changed by this key's own cascade.
  if (row->Table() == relatedTable_) CheckParentRow(row, kind);
  bool inProcess = std::find(inProcess_.begin(), inProcess_.end(), row) != inProcess_.end();
  if (row->Table() == Table() && relatedTable_ != Table() && !inProcess && (kind == ckInsert || kind == ckUpdate))
    CheckChildRow(row);
}

void TQKDatSForeignKeyConstraint::CheckChildRow(TQKDatSRow* row) {
  // A child with a NULL in its key passes when NULL keys are skipped; otherwise its key must be
  // found among the parent table's rows, or the no-parent error is raised.
  if (KeyHasNull(row, *cols_, rvDefault)) {
    if (skipNullKeys_) return;
  }
  TQKDatSView* pv = ParentView();
  IQKDataMechSort* sort = pv->CurrentSort();
  int i = -1;
  if (!sort || !sort->Search(pv->Rows(), row, cols_.get(), rvDefault, {}, cols_->Count(), i))
    RaiseViolation(ecDatSNoParentRow, name_, message_);
}

void TQKDatSForeignKeyConstraint::CheckParentRow(TQKDatSRow* row, TQKDatSCheckKind kind) {
  // Deletes and removals use the delete rule, updates the update rule; accepts and rejects go to
  // the children only when cascadeAcceptReject_ is set, and other kinds pass.
  bool isDelete = kind == ckRemove || kind == ckDelete;
  bool isAcceptReject = kind == ckAccept || kind == ckReject;
  if (!isDelete && kind != ckUpdate && !isAcceptReject) return;
  if (isAcceptReject && !cascadeAcceptReject_) return;
  TQKDatSConstraintRule rule = isDelete ? deleteRule_ : updateRule_;
  bool parentKeyNull = KeyHasNull(row, *relCols_, rvDefault);

  // The children: by the key each version of the parent has (a modified
  // parent may have children under its current key as well as under its
  // original one).
  auto collect = [&](std::initializer_list<TQKDatSRowVersion> versions) {
    // Children under several versions are merged without duplicates, in the order they were found.
    std::vector<TQKDatSRow*> all;
    for (TQKDatSRowVersion v : versions)
      for (TQKDatSRow* c : FindChildren(row, v))
        if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    return all;
  };
  auto keyChanged = [&] {
    // Compares the previous and current key of the parent: a NULL on one side only counts as a
    // change; a parent key going from 5 to 7 counts as changed; without a previous version the key
    // counts as unchanged.
    if (!row->HasVersion(rvPrevious)) return false;
    for (int i = 0; i < relCols_->Count(); ++i) {
      int c = relCols_->operator[](i)->Index();
      const void* d1;
      const void* d2;
      uint32_t l1 = 0, l2 = 0;
      bool h1 = row->GetData(c, rvPrevious, d1, l1);
      bool h2 = row->GetData(c, rvDefault, d2, l2);
      if (h1 != h2) return true;
      if (h1 && row->CompareColumn(c, d1, {}, l1, d2, l2) != 0) return true;
    }
    return false;
  };

  if (isAcceptReject) {
    // Accept and reject follow the children under the parent's current key.
    std::vector<TQKDatSRow*> kids = collect({rvDefault});
    // A child in an open edit is missing from a child view rebuilt during
    // the edit: those are looked up in the child table.
    if (TQKDatSView* cv = ChildView(); cv->EditingRowsLeftOut() > 0)
      if (IQKDataMechSort* sort = cv->CurrentSort()) {
        TQKDatSTable* ct = Table();
        int n = relCols_->Count();
        for (int i = 0; i < ct->Rows().Count(); ++i) {
          TQKDatSRow* r = ct->Rows()[i];
          if (r->State() == rsEditing && std::find(kids.begin(), kids.end(), r) == kids.end() &&
              sort->CompareKeyed(r, rvDefault, row, rvDefault, relCols_.get(), {}, n) == 0)
            kids.push_back(r);
        }
      }
    // A child still being checked means the cascade has come round to a row already in process;
    // the loop error is raised before any child is touched.
    for (TQKDatSRow* c : kids)
      if (c->State() == rsChecking) QKDatSError(ecDatSCascadeLoop, {name_});
    // Each child is marked in process while it accepts or rejects, so its own check as a child of
    // this key is skipped; the mark is removed on the error path too.
    for (TQKDatSRow* c : kids) {
      inProcess_.push_back(c);
      try {
        if (kind == ckAccept)
          c->AcceptChanges(true);
        else
          c->RejectChanges(true);
      } catch (...) {
        inProcess_.erase(std::find(inProcess_.begin(), inProcess_.end(), c));
        throw;
      }
      inProcess_.erase(std::find(inProcess_.begin(), inProcess_.end(), c));
    }
    return;
  }

  // Restrict refuses a delete when children exist under any of the parent's versions, and an
  // update only when the key changed and children exist under the previous key; a NULL parent key
  // passes when NULL keys are skipped.
  if (rule == rlRestrict) {
    if (skipNullKeys_ && parentKeyNull) return;
    if (isDelete) {
      if (!collect({rvDefault, rvPrevious, rvOriginal}).empty()) RaiseChildRows();
    } else if (keyChanged() && !collect({rvPrevious}).empty()) {
      RaiseChildRows();
    }
    return;
  }
  // Other rules act on an update only when the parent key actually changed.
  if (kind == ckUpdate && !keyChanged()) return;

  // Children are gathered and checked for loops before any is changed; children being initialized,
  // detached or deleted are left out.
  std::vector<TQKDatSRow*> kids =
      isDelete ? collect({rvPrevious, rvDefault, rvOriginal}) : collect({rvPrevious});
  // Every child that will be touched, checked first.
  std::vector<TQKDatSRow*> work;
  for (TQKDatSRow* c : kids) {
    TQKDatSRowState s = c->State();
    if (s == rsChecking) QKDatSError(ecDatSCascadeLoop, {name_});
    if (s == rsInitializing || s == rsDetached || s == rsDeleted) continue;
    work.push_back(c);
  }
  for (TQKDatSRow* c : work) {
    if (c->State() == rsDeleted || c->State() == rsDetached) continue;  // an earlier cascade reached it
    inProcess_.push_back(c);
    try {
      // Each child is snapshotted before it changes, so an enclosing cascade scope can put it back
      // if the whole operation fails.
      TQKDatSCascadeScope::Record(c);
      if (isDelete && rule == rlCascade) {
        // A child that was inserted, or is being edited after being inserted, is within a scope
        // deleted but kept alive and marked removed with its index, so a rollback reinserts it
        // where it was and a commit destroys it.
        bool inserted = c->State() == rsInserted || (c->State() == rsEditing && c->PrevState() == rsInserted);
        int index = inserted ? c->Index() : -1;
        if (inserted && TQKDatSCascadeScope::InScope()) {
          // Kept alive until the whole operation succeeded.
          c->Delete(true);
          TQKDatSCascadeScope::RecordRemoved(c, index);
        } else {
          c->Delete(false);
        }
      } else {
        // Every other case edits the child's key columns, opening an edit only when none is open:
        // rlSetNull writes NULL into non-NULL columns; any other rule copies the parent's current
        // value, so a parent key going from 5 to 7 writes 7 into each child. An edit opened here
        // is cancelled on failure.
        bool wasEditing = c->State() == rsEditing;
        if (!wasEditing) c->BeginEdit();
        try {
          for (int i = 0; i < cols_->Count(); ++i) {
            int ci = (*cols_)[i]->Index();
            if (rule == rlSetNull) {
              if (!c->IsNull(ci)) c->SetData(ci, nullptr, 0);
            } else {
              int pi = (*relCols_)[i]->Index();
              c->SetValue(ci, row->GetValue(pi, rvDefault));
            }
          }
          if (!wasEditing) c->EndEdit();
        } catch (...) {
          if (!wasEditing) c->CancelEdit();
          throw;
        }
      }
    } catch (...) {
      // The in-process mark is removed whether the child's change succeeded or failed.
      auto it = std::find(inProcess_.begin(), inProcess_.end(), c);
      if (it != inProcess_.end()) inProcess_.erase(it);
      throw;
    }
    auto it = std::find(inProcess_.begin(), inProcess_.end(), c);
    if (it != inProcess_.end()) inProcess_.erase(it);
  }
}

void TQKDatSForeignKeyConstraint::HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender,
                                                     TQKDatSObject* item, intptr_t) {
  TQKDatSTable* t = Table();
  if (!t) return;
  // Removing a column from this table's column list, or renaming a resolved column on either side,
  // switches the key off; the error is swallowed since this runs inside a notification.
  if (ColumnGoesOrRenamed(t, kind, sender, item) &&
      (cols_->Contains(static_cast<TQKDatSColumn*>(item)) || relCols_->Contains(static_cast<TQKDatSColumn*>(item))))
    Quietly([this] { Invalidate(); });
}

void TQKDatSForeignKeyConstraint::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSForeignKeyConstraint*>(&source);
  if (!s) return;
  bool e = s->enforce_;
  SetEnforce(false);
  TQKDatSNamedObject::Assign(source);
  columnNames_ = s->columnNames_;
  relatedColumnNames_ = s->relatedColumnNames_;
  deleteRule_ = s->deleteRule_;
  updateRule_ = s->updateRule_;
  cascadeAcceptReject_ = s->cascadeAcceptReject_;
  childRowsMessage_ = s->childRowsMessage_;
  skipNullKeys_ = s->skipNullKeys_;
  // The parent table is carried by name, not pointer: a source pointing at a table named "Orders"
  // leaves "Orders" pending, resolved in this key's own manager on activation.
  relatedTable_ = nullptr;
  pendingTableName_ = s->relatedTable_ ? s->relatedTable_->Name() : s->pendingTableName_;
  SetEnforce(e);
}

bool TQKDatSForeignKeyConstraint::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSForeignKeyConstraint*>(other);
  return o && TQKDatSConstraintBase::IsEqual(other) && DatSSameText(o->columnNames_, columnNames_) &&
         DatSSameText(o->relatedColumnNames_, relatedColumnNames_) && o->relatedTable_ == relatedTable_ &&
         o->deleteRule_ == deleteRule_ && o->updateRule_ == updateRule_ &&
         o->cascadeAcceptReject_ == cascadeAcceptReject_ && o->childRowsMessage_ == childRowsMessage_ &&
         o->skipNullKeys_ == skipNullKeys_;
}

TQKDatSOwned<TQKDatSObject> TQKDatSForeignKeyConstraint::Clone() const {
  TQKDatSOwned<TQKDatSForeignKeyConstraint> c(new TQKDatSForeignKeyConstraint());
  c->name_ = name_;
  c->nameAssigned_ = nameAssigned_;
  c->columnNames_ = columnNames_;
  c->relatedColumnNames_ = relatedColumnNames_;
  c->deleteRule_ = deleteRule_;
  c->updateRule_ = updateRule_;
  c->cascadeAcceptReject_ = cascadeAcceptReject_;
  c->childRowsMessage_ = childRowsMessage_;
  c->skipNullKeys_ = skipNullKeys_;
  // The clone carries the parent table by name, resolved when the clone activates.
  c->pendingTableName_ = relatedTable_ ? relatedTable_->Name() : pendingTableName_;
  c->enforce_ = enforce_;
  return c;
}

// ---------------------------------------------------------------------------
// Relations
// ---------------------------------------------------------------------------
TQKDatSRelation::TQKDatSRelation()
    : parentCols_(std::make_unique<TQKDatSColumnSublist>()), childCols_(std::make_unique<TQKDatSColumnSublist>()) {
  name_ = "TQKDatSRelation";
}

TQKDatSRelation::~TQKDatSRelation() = default;

const TQKDatSColumnSublist& TQKDatSRelation::ParentColumns() const noexcept { return *parentCols_; }
const TQKDatSColumnSublist& TQKDatSRelation::ChildColumns() const noexcept { return *childCols_; }

// Both sides are refilled from their texts; a missing table, an empty text or a text that fails to
// resolve leaves that side empty, and nothing escapes.
void TQKDatSRelation::Resolve() noexcept {
  auto fill = [](TQKDatSColumnSublist& l, TQKDatSTable* t, const std::string& names) {
    l.Clear();
    if (!t || names.empty()) return;
    try {
      l.Fill(t, names);
    } catch (...) {
      l.Clear();
    }
  };
  fill(*parentCols_, parentTable_, parentColumnNames_);
  fill(*childCols_, childTable_, childColumnNames_);
}

// Complete only with both tables, both texts and at least one resolved column on each side.
bool TQKDatSRelation::Complete() const noexcept {
  return parentTable_ && childTable_ && !parentColumnNames_.empty() && !childColumnNames_.empty() &&
         parentCols_->Count() > 0 && childCols_->Count() > 0;
}

// Partial definitions pass so the properties can be set one at a time; a text naming a missing
// column is refused.
void TQKDatSRelation::Validate() {
  Resolve();
  // A text naming a missing column is invalid too.
  if ((parentTable_ && !parentColumnNames_.empty() && parentCols_->Count() == 0) ||
      (childTable_ && !childColumnNames_.empty() && childCols_->Count() == 0))
    QKDatSError(ecDatSInvalidRelation, {name_});
  // Nested relations join two different tables, the child through at most one parent-row reference
  // column and the parent through at most one reference column in the range from dtRowSetRef to
  // dtArrayRef.
  auto isRef = [](TQKDataType t) { return t >= dtRowSetRef && t <= dtArrayRef; };
  if (nested_) {
    if (parentTable_ && parentTable_ == childTable_) QKDatSError(ecDatSInvalidRelation, {name_});
    if (childCols_->Count() > 1 || (childCols_->Count() == 1 && (*childCols_)[0]->DataType() != dtParentRowRef))
      QKDatSError(ecDatSInvalidRelation, {name_});
    if (parentCols_->Count() > 1 || (parentCols_->Count() == 1 && !isRef((*parentCols_)[0]->DataType())))
      QKDatSError(ecDatSInvalidRelation, {name_});
  } else {
    // Keyed relations refuse reference columns on either side, and on one table the two column
    // lists may not be the same columns in the same order.
    for (int i = 0; i < childCols_->Count(); ++i)
      if ((*childCols_)[i]->DataType() == dtParentRowRef) QKDatSError(ecDatSInvalidRelation, {name_});
    for (int i = 0; i < parentCols_->Count(); ++i)
      if ((*parentCols_)[i]->IsReference()) QKDatSError(ecDatSInvalidRelation, {name_});
    if (parentTable_ && parentTable_ == childTable_ && parentCols_->Count() > 0 && childCols_->Count() > 0) {
      bool same = parentCols_->Count() == childCols_->Count();
      for (int i = 0; same && i < parentCols_->Count(); ++i) same = (*parentCols_)[i] == (*childCols_)[i];
      if (same) QKDatSError(ecDatSInvalidRelation, {name_});
    }
  }
}

namespace {
// Stores a value, validates, and puts the old value back on a violation.
template <typename T, typename V>
void SetChecked(TQKDatSRelation* r, T& field, V value, void (TQKDatSRelation::*validate)()) {
  T old = field;
  field = T(value);
  try {
    (r->*validate)();
  } catch (...) {
    field = old;
    throw;
  }
}
}  // namespace

namespace {
// Assigns a relation property and validates the relation; a failed check puts
// the old value back and re-resolves before the error goes on.
template <typename T, typename Check, typename Undo>
void AssignChecked(T& field, T value, Check check, Undo undo) {
  // The old value is moved aside; when validation fails it is put back and the resolved columns
  // are rebuilt to match it before the error goes on.
  T old = std::move(field);
  field = std::move(value);
  try {
    check();
  } catch (...) {
    field = std::move(old);
    undo();
    throw;
  }
}
}  // namespace

void TQKDatSRelation::SetParentTable(TQKDatSTable* t) {
  if (t == parentTable_) return;
  AssignChecked(parentTable_, t, [this] { Validate(); }, [this] { Resolve(); });
}

void TQKDatSRelation::SetChildTable(TQKDatSTable* t) {
  if (t == childTable_) return;
  AssignChecked(childTable_, t, [this] { Validate(); }, [this] { Resolve(); });
}

// Column texts are always reassigned and revalidated, even when unchanged.
void TQKDatSRelation::SetParentColumnNames(std::string_view s) {
  AssignChecked(parentColumnNames_, std::string(s), [this] { Validate(); }, [this] { Resolve(); });
}

void TQKDatSRelation::SetChildColumnNames(std::string_view s) {
  AssignChecked(childColumnNames_, std::string(s), [this] { Validate(); }, [this] { Resolve(); });
}

void TQKDatSRelation::SetNested(bool v) {
  if (v == nested_) return;
  AssignChecked(nested_, v, [this] { Validate(); }, [this] { Resolve(); });
}

// The relation copies both tables and both column texts from the foreign key, becomes keyed, and
// is validated.
void TQKDatSRelation::SetChildKeyConstraint(TQKDatSForeignKeyConstraint* c) {
  childKey_ = c;
  if (!c) return;
  nested_ = false;
  childTable_ = c->Table();
  childColumnNames_ = c->ColumnNames();
  parentTable_ = c->RelatedTable();
  parentColumnNames_ = c->RelatedColumnNames();
  Validate();
}

// Only the parent side is taken from the unique key; the child side stays as it was.
void TQKDatSRelation::SetParentKeyConstraint(TQKDatSUniqueConstraint* c) {
  parentKey_ = c;
  if (!c) return;
  nested_ = false;
  parentTable_ = c->Table();
  parentColumnNames_ = c->ColumnNames();
  Validate();
}

TQKDatSColumn* TQKDatSRelation::ParentColumn() const {
  // A single column only: a text with several names such as "A;B" gives null, as does a missing
  // table or column.
  if (!parentTable_ || parentColumnNames_.find(';') != std::string::npos) return nullptr;
  return parentTable_->Columns().FindColumn(parentColumnNames_);
}

TQKDatSColumn* TQKDatSRelation::ChildColumn() const {
  if (!childTable_ || childColumnNames_.find(';') != std::string::npos) return nullptr;
  return childTable_->Columns().FindColumn(childColumnNames_);
}

// Tables and keys belonging to the removed table are forgotten and the column lists are resolved
// again, leaving the relation incomplete.
void TQKDatSRelation::TableRemoved(TQKDatSTable* t) noexcept {
  if (parentTable_ == t) parentTable_ = nullptr;
  if (childTable_ == t) childTable_ = nullptr;
  if (parentKey_ && parentKey_->Table() == t) parentKey_ = nullptr;
  if (childKey_ && childKey_->Table() == t) childKey_ = nullptr;
  Resolve();
}

void TQKDatSRelation::ConstraintRemoved(TQKDatSConstraintBase* c) noexcept {
  if (parentKey_ == c) parentKey_ = nullptr;
  if (childKey_ == c) childKey_ = nullptr;
}

// A side containing the changed column is forgotten entirely, text and resolved columns, so the
// relation becomes incomplete rather than keep a column whose definition changed.
void TQKDatSRelation::ColumnChanged(TQKDatSColumn* c) noexcept {
  bool parent = parentCols_->Contains(c), child = childCols_->Contains(c);
  if (!parent && !child) return;
  if (parent) {
    parentColumnNames_.clear();
    parentCols_->Clear();
  }
  if (child) {
    childColumnNames_.clear();
    childCols_->Clear();
  }
  Resolve();
}

// The column texts are rebuilt from the resolved columns, so they name the new column name.
void TQKDatSRelation::ColumnRenamed(TQKDatSColumn* c) noexcept {
  // The resolved columns still hold; the texts take the new name.
  try {
    if (parentCols_->Contains(c)) parentColumnNames_ = parentCols_->Names();
    if (childCols_->Contains(c)) childColumnNames_ = childCols_->Names();
  } catch (...) {
    // Out of memory while building a text: the side is forgotten instead.
    ColumnChanged(c);
  }
}

void TQKDatSRelation::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSRelation*>(&source);
  if (!s || s == this) return;
  TQKDatSNamedObject::Assign(source);
  parentColumnNames_ = s->parentColumnNames_;
  childColumnNames_ = s->childColumnNames_;
  nested_ = s->nested_;
  TQKDatSManager* mine = OwningManager();
  // Within one manager, or without one, tables and keys are copied as pointers; from another
  // manager they are looked up here by the source's names, and anything missing becomes null.
  if (!mine || mine == s->OwningManager()) {
    parentTable_ = s->parentTable_;
    childTable_ = s->childTable_;
    parentKey_ = s->parentKey_;
    childKey_ = s->childKey_;
  } else {
    parentTable_ = s->parentTable_ ? mine->Tables().FindTable(s->parentTable_->Name()) : nullptr;
    childTable_ = s->childTable_ ? mine->Tables().FindTable(s->childTable_->Name()) : nullptr;
    parentKey_ = s->parentKey_ && parentTable_
                     ? dynamic_cast<TQKDatSUniqueConstraint*>(
                           parentTable_->Constraints().FindByName(s->parentKey_->Name()))
                     : nullptr;
    childKey_ = s->childKey_ && childTable_
                    ? dynamic_cast<TQKDatSForeignKeyConstraint*>(
                          childTable_->Constraints().FindByName(s->childKey_->Name()))
                    : nullptr;
  }
  // The lists are resolved against whatever tables were found.
  Resolve();
}

// Names, column texts and the nested flag decide equality; the tables and keys are not compared.
bool TQKDatSRelation::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSRelation*>(other);
  return o && TQKDatSNamedObject::IsEqual(other) && DatSSameText(o->parentColumnNames_, parentColumnNames_) &&
         DatSSameText(o->childColumnNames_, childColumnNames_) && o->nested_ == nested_;
}

// The clone carries only the name, texts and nested flag; its tables must be set before it
// resolves.
TQKDatSOwned<TQKDatSObject> TQKDatSRelation::Clone() const {
  TQKDatSOwned<TQKDatSRelation> r(new TQKDatSRelation());
  r->name_ = name_;
  r->nameAssigned_ = nameAssigned_;
  r->parentColumnNames_ = parentColumnNames_;
  r->childColumnNames_ = childColumnNames_;
  r->nested_ = nested_;
  return r;
}

TQKDatSRelation* TQKDatSRelationList::AddNested(std::string_view name, TQKDatSTable* parent,
                                                std::string_view parentColumn, TQKDatSTable* child,
                                                std::string_view childColumn) {
  // Each setter validates the definition so far; a failure leaves the unique_ptr to discard the
  // relation before it reaches the list.
  auto r = std::make_unique<TQKDatSRelation>();
  if (!name.empty()) r->SetName(name);
  r->SetNested(true);
  r->SetParentTable(parent);
  r->SetChildTable(child);
  r->SetParentColumnNames(parentColumn);
  r->SetChildColumnNames(childColumn);
  TQKDatSColumn* pc = r->ParentColumn();
  TQKDatSColumn* cc = r->ChildColumn();
  // A nested relation needs both tables and one existing column on each side, so a text naming
  // several columns fails here.
  if (!parent || !child || !pc || !cc) QKDatSError(ecDatSInvalidRelation, {r->Name()});
  return Insert(std::move(r));
}

TQKDatSRelation* TQKDatSRelationList::AddKeyed(std::string_view name, TQKDatSTable* parent,
                                               std::string_view parentColumns, TQKDatSTable* child,
                                               std::string_view childColumns) {
  auto r = std::make_unique<TQKDatSRelation>();
  if (!name.empty()) r->SetName(name);
  r->SetParentTable(parent);
  r->SetChildTable(child);
  r->SetParentColumnNames(parentColumns);
  r->SetChildColumnNames(childColumns);
  // A keyed relation must be complete: both tables and at least one resolved column on each side.
  if (!r->Complete()) QKDatSError(ecDatSInvalidRelation, {r->Name()});
  return Insert(std::move(r));
}

// A complete relation between the two tables is returned first; failing that, the first incomplete
// one, or null.
TQKDatSRelation* TQKDatSRelationList::FindRelation(const TQKDatSTable* parent, const TQKDatSTable* child,
                                                   bool nestedOnly) const noexcept {
  TQKDatSRelation* first = nullptr;
  for (int i = 0; i < Count(); ++i) {
    TQKDatSRelation* r = (*this)[i];
    if (r->ParentTable() != parent || r->ChildTable() != child || (nestedOnly && !r->Nested())) continue;
    if (r->Complete()) return r;
    if (!first) first = r;
  }
  return first;
}

TQKDatSRelation* TQKDatSRelationList::FindNestedOfParent(const TQKDatSTable* parent,
                                                         const TQKDatSColumn* column) const noexcept {
  for (int i = 0; i < Count(); ++i) {
    TQKDatSRelation* r = (*this)[i];
    if (r->Nested() && r->ParentTable() == parent && r->ParentColumn() == column) return r;
  }
  return nullptr;
}

TQKDatSRelation* TQKDatSRelationList::FindNestedOfChild(const TQKDatSTable* child) const noexcept {
  for (int i = 0; i < Count(); ++i) {
    TQKDatSRelation* r = (*this)[i];
    if (r->Nested() && r->ChildTable() == child) return r;
  }
  return nullptr;
}

std::vector<TQKDatSRelation*> TQKDatSRelationList::ChildRelations(const TQKDatSTable* parent) const {
  std::vector<TQKDatSRelation*> v;
  for (int i = 0; i < Count(); ++i)
    if ((*this)[i]->ParentTable() == parent) v.push_back((*this)[i]);
  return v;
}

std::vector<TQKDatSRelation*> TQKDatSRelationList::ParentRelations(const TQKDatSTable* child) const {
  std::vector<TQKDatSRelation*> v;
  for (int i = 0; i < Count(); ++i)
    if ((*this)[i]->ChildTable() == child) v.push_back((*this)[i]);
  return v;
}

void TQKDatSRelationList::RemoveTable(TQKDatSTable* t) {
  // Only nested relations touching the table are deleted, walking backwards so a deletion does not
  // shift the entries still to visit; keyed relations stay.
  for (int i = Count() - 1; i >= 0; --i) {
    TQKDatSRelation* r = (*this)[i];
    if (r->Nested() && (r->ParentTable() == t || r->ChildTable() == t)) Delete(i);
  }
}

}  // namespace qk
