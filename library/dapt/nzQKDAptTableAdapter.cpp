// The table adapter: names, table and command slots, reference counting,
// the mapping answers, and the row request loop (ProcessRequest) with its
// command generation, execution, refresh and transaction bookkeeping.
#include "dapt/nzQKDAptTableAdapter.h"

#include <cstdio>

#include "dapt/nzQKDAptJournal.h"
#include "dapt/nzQKDAptPrivate.h"
#include "dapt/nzQKDAptSchemaAdapter.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

// Commands of these kinds are opened and their result read into a scratch table by Execute; every
// other kind is executed and judged by its affected row count.
bool IsSelectKind(TQKPhysCommandKind k) noexcept {
  return k == skSelect || k == skSelectForUpdate || k == skStoredProcWithCrs;
}

// Requests whose DBMS errors stay on the row for reconciling.
bool KeepsRowError(TQKPhysRequest r) noexcept {
  // Used in Execute's error path: for these requests, when a row is given, the engine error (or
  // the adapter's record-locked or record-changed error) is stored on the row before it
  // propagates; other requests, such as arFetchRow, only rethrow.
  return r == arInsert || r == arUpdate || r == arDelete || r == arLock || r == arUnlock || r == arUpdateHBlobs;
}

// Every name comparison in this file goes through here, so matching ignores letter case.
bool SameName(std::string_view a, std::string_view b) { return QKSameTextNoCase(a, b); }

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle and reference counting
// ---------------------------------------------------------------------------
TQKDAptTableAdapter::TQKDAptTableAdapter() : proxy_(new TQKDAptHandlerProxy(this)) {}

// Detaches the handler proxy first, then unhooks and drops every slot's command, releases or
// destroys the held table through DropTable, and finally releases the manager share taken in
// SetDatSManager.
TQKDAptTableAdapter::~TQKDAptTableAdapter() {
  proxy_->Detach();
  for (TSlot& s : slots_) {
    if (s.command) DetachHandlers(s.command.Get());
    s.command.Reset();
  }
  DropTable();
  if (manager_) {
    // The field is cleared before the release, so nothing can reach the manager through this
    // adapter during or after it.
    TQKDatSManager* m = std::exchange(manager_, nullptr);
    m->RefCounter().Release();
  }
}

void* TQKDAptTableAdapter::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKDAptTableAdapter);
  QK_QI(IQKPhysMappingHandler);
  QK_QI(IQKStanErrorHandler);
  QK_QI(IQKStanObject);
  return TQKComObject::QueryInterface(iid);
}

int32_t TQKDAptTableAdapter::AddRef() noexcept {
  // Counts the adapter's own reference and forwards one to the schema adapter, so a reference to a
  // member keeps the whole schema alive; the value returned is the member's own count.
  int32_t r = own_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (TQKDAptSchemaAdapter* s = Schema()) s->AddRef();
  return r;
}

int32_t TQKDAptTableAdapter::Release() noexcept {
  // The schema is read before the decrement, while the adapter is certainly alive.
  TQKDAptSchemaAdapter* s = Schema();
  int32_t r = own_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (s) {
    // A member is freed by its list; the schema adapter's last release
    // frees the list and with it this adapter, so nothing is touched after.
    s->Release();
    return r;
  }
  // Only an adapter without a schema is freed by its own count; a member at zero stays alive until
  // its list frees it.
  if (r == 0) delete this;
  return r;
}

void TQKDAptTableAdapter::DestroyMember() noexcept {
  // Clearing the schema first means the destructor no longer reaches the schema adapter that is
  // freeing its list: ErrorHandler() in DetachHandlers, for example, stops falling back to it.
  SetSchema(nullptr);
  delete this;
}

// ---------------------------------------------------------------------------
// Names, table, manager
// ---------------------------------------------------------------------------
void TQKDAptTableAdapter::SetSourceRecordSetID(int32_t v) {
  sourceID_ = v;
  // A source ID and a source name are kept apart: a nonnegative ID clears the name, while a
  // negative ID leaves the name as it was.
  if (v >= 0) sourceName_.clear();
}

std::string TQKDAptTableAdapter::SourceRecordSetName() {
  if (!sourceName_.empty()) return sourceName_;
  // Falls back to the source object of the select command; Command() returns only a user-set
  // command, so with none set the name is empty.
  TQKPtr<IQKPhysCommand> c = Command(arSelect);
  return c ? c->SourceObjectName() : std::string();
}

void TQKDAptTableAdapter::SetSourceRecordSetName(std::string_view v) {
  sourceName_ = v;
  // A non-empty name resets the ID to -1, so mkSourceID matching no longer applies to this
  // adapter.
  if (!sourceName_.empty()) sourceID_ = -1;
}

std::string TQKDAptTableAdapter::UpdateTableName() {
  // Without its own update table name, the adapter writes to the source record set it reads from.
  return updateTableName_.empty() ? SourceRecordSetName() : updateTableName_;
}

std::string TQKDAptTableAdapter::DatSTableName() {
  // Resolved in order: the explicit name, then the held table's name, then the source record set
  // name.
  if (!datSTableName_.empty()) return datSTableName_;
  if (table_) return table_->Name();
  return SourceRecordSetName();
}

void TQKDAptTableAdapter::SetDatSTableName(std::string_view v) {
  // The held table is dropped so that DatSTable() looks the table up again under the new name.
  DropTable();
  datSTableName_ = v;
}

TQKDatSTable* TQKDAptTableAdapter::DatSTable() {
  // Without a held table, the table is found by name in the schema adapter's manager, and only
  // when that manager already exists; the adapter's own manager_ is not searched, so a standalone
  // adapter answers nullptr here.
  if (table_) return table_;
  if (TQKDAptSchemaAdapter* s = Schema()) {
    if (TQKDatSManager* m = s->ManagerNoCreate()) return m->Tables().FindTable(DatSTableName());
  }
  return nullptr;
}

void TQKDAptTableAdapter::SetDatSTable(TQKDatSTable* t) {
  // Setting the same table again returns early, leaving datSTableName_ and ownTable_ as they were.
  if (t == table_) return;
  DropTable();
  datSTableName_.clear();
  table_ = t;
  if (t) t->RefCounter().AddRef();
}

void TQKDAptTableAdapter::DropTable() noexcept {
  if (!table_) return;
  TQKDatSTable* t = std::exchange(table_, nullptr);
  // A table that Define created without a manager is owned: it is destroyed here. A table that has
  // since joined a manager, or one that was only borrowed, gives back its share instead.
  if (ownTable_) {
    ownTable_ = false;
    if (!t->Manager()) {
      t->Destroy();
      return;
    }
  }
  t->RefCounter().Release();
}

TQKDatSManager* TQKDAptTableAdapter::DatSManager() {
  // A member takes the schema adapter's manager, and its own manager_ is ignored while it has a
  // schema.
  if (TQKDAptSchemaAdapter* s = Schema()) return s->DatSManager();
  return manager_;
}

void TQKDAptTableAdapter::SetDatSManager(TQKDatSManager* m) {
  // Same pointer: returning early keeps the share count from being released and taken again.
  if (m == manager_) return;
  if (manager_) manager_->RefCounter().Release();
  manager_ = m;
  if (m) m->RefCounter().AddRef();
}

TQKPtr<IQKDAptSchemaAdapter> TQKDAptTableAdapter::SchemaAdapter() {
  TQKDAptSchemaAdapter* s = Schema();
  return s ? TQKPtr<IQKDAptSchemaAdapter>(static_cast<IQKDAptSchemaAdapter*>(s)) : nullptr;
}

// ---------------------------------------------------------------------------
// Commands and handlers
// ---------------------------------------------------------------------------
TQKPtr<IQKPhysCommand> TQKDAptTableAdapter::Command(TQKPhysRequest request) {
  std::lock_guard g(lock_);
  // Generated commands also sit in the slot, but only a user-set command is returned.
  TSlot& s = slots_[size_t(request)];
  return s.user ? s.command : nullptr;
}

void TQKDAptTableAdapter::SetCommand(TQKPhysRequest request, IQKPhysCommand* command) {
  TQKPtr<IQKPhysCommand> old;
  {
    std::lock_guard g(lock_);
    TSlot& s = slots_[size_t(request)];
    // The old command is taken out under the lock, and its handlers are changed after the lock is
    // released. The bind plan is dropped because it was built for the old command's parameters. A
    // null command marks the slot as free for generation again.
    old = std::move(s.command);
    s.command = TQKPtr<IQKPhysCommand>(command);
    s.user = command != nullptr;
    s.plan.reset();
  }
  // The same command set again is not detached, because it is attached again on the next line.
  if (old && old.Get() != command) DetachHandlers(old.Get());
  if (command) AttachHandlers(command);
}

void TQKDAptTableAdapter::AttachHandlers(IQKPhysCommand* c) {
  // Commands get the proxy as their mapping handler, not this adapter, and get the effective error
  // handler, either the adapter's own or the schema's.
  c->SetMappingHandler(static_cast<IQKPhysMappingHandler*>(proxy_.Get()));
  if (TQKPtr<IQKStanErrorHandler> h = ErrorHandler()) c->SetErrorHandler(h.Get());
}

void TQKDAptTableAdapter::DetachHandlers(IQKPhysCommand* c) noexcept {
  try {
    // Only handlers that are still the ones this adapter set are cleared, so handlers installed by
    // others stay. Exceptions turn into warnings because the destructor calls this.
    if (c->MappingHandler().Get() == static_cast<IQKPhysMappingHandler*>(proxy_.Get())) c->SetMappingHandler(nullptr);
    if (c->ErrorHandler() && c->ErrorHandler() == ErrorHandler()) c->SetErrorHandler(nullptr);
  } catch (const std::exception& e) {
    QKShowWarning(std::string("Table adapter: detaching a command failed: ") + e.what());
  }
}

IQKStanOptions* TQKDAptTableAdapter::Options() {
  // Options come from the user-set select command; with none set the result is nullptr, and
  // ProcessRequest then works with default update options.
  TQKPtr<IQKPhysCommand> c = Command(arSelect);
  return c ? c->Options() : nullptr;
}

TQKPtr<IQKStanErrorHandler> TQKDAptTableAdapter::ErrorHandler() {
  // The adapter's own handler wins; otherwise the schema adapter's handler is used; standalone
  // with none set, the result is empty.
  if (errorHandler_) return errorHandler_;
  if (TQKDAptSchemaAdapter* s = Schema()) return s->ErrorHandler();
  return {};
}

void TQKDAptTableAdapter::SetErrorHandler(IQKStanErrorHandler* h) {
  errorHandler_ = TQKPtr<IQKStanErrorHandler>(h);
  std::lock_guard g(lock_);
  // The new effective handler is pushed to user-set commands only.
  for (TSlot& s : slots_)
    if (s.user && s.command) s.command->SetErrorHandler(ErrorHandler().Get());
}

TQKPtr<IQKDAptUpdateHandler> TQKDAptTableAdapter::UpdateHandler() {
  // Same fallback as ErrorHandler: own handler first, then the schema adapter's.
  if (updateHandler_) return updateHandler_;
  if (TQKDAptSchemaAdapter* s = Schema()) return s->UpdateHandler();
  return {};
}

void TQKDAptTableAdapter::SetUpdateHandler(IQKDAptUpdateHandler* h) {
  updateHandler_ = TQKPtr<IQKDAptUpdateHandler>(h);
}

TQKPtr<IQKDAptUpdateHandler> TQKDAptTableAdapter::EffectiveUpdateHandler() { return UpdateHandler(); }

void TQKDAptTableAdapter::SetDescribeHandler(IQKPhysDescribeHandler* h) {
  describeHandler_ = TQKPtr<IQKPhysDescribeHandler>(h);
  // Discards generated commands so the next request builds them with the new describe handler.
  Reset();
}

void TQKDAptTableAdapter::Reset() {
  std::lock_guard g(lock_);
  for (TSlot& s : slots_) {
    // User-set commands and their bind plans survive a reset.
    if (s.user) continue;
    s.command.Reset();
    s.plan.reset();
  }
}

void TQKDAptTableAdapter::HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) {
  if (TQKPtr<IQKStanErrorHandler> h = ErrorHandler()) h->HandleError(initiator, exception);
}

std::string TQKDAptTableAdapter::ObjectName() {
  char addr[32];
  // The address is printed as at least eight hexadecimal digits, giving a name such as "<source
  // name>: <class name>($<hex address>)".
  std::snprintf(addr, sizeof addr, "%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  return SourceRecordSetName() + ": " + ClassName() + "($" + addr + ")";
}

TQKPtr<IQKStanObject> TQKDAptTableAdapter::ParentObject() {
  TQKDAptSchemaAdapter* s = Schema();
  // The parent is the schema adapter, or none for a standalone adapter.
  return s ? TQKPtr<IQKStanObject>(static_cast<IQKStanObject*>(s)) : nullptr;
}

TQKPtr<IQKPhysConnection> TQKDAptTableAdapter::Connection() {
  TQKPtr<IQKPhysCommand> c = Command(arSelect);
  return c ? c->Connection() : nullptr;
}

// ---------------------------------------------------------------------------
// Mapping
// ---------------------------------------------------------------------------
bool TQKDAptTableAdapter::MatchesTable(TQKDAptMatchKind kind, int32_t id, std::string_view name,
                                       const TQKDatSTable* object) {
  switch (kind) {
    case TQKDAptMatchKind::mkAny: return true;
    // A negative ID never matches, even when the requested id is also negative, and an empty name
    // never matches either.
    case TQKDAptMatchKind::mkSourceID: return sourceID_ >= 0 && sourceID_ == id;
    case TQKDAptMatchKind::mkSourceName: {
      std::string n = SourceRecordSetName();
      return !n.empty() && SameName(n, name);
    }
    case TQKDAptMatchKind::mkDatSName: {
      std::string n = DatSTableName();
      return !n.empty() && SameName(n, name);
    }
    case TQKDAptMatchKind::mkDatSObject: {
      // With no object nothing matches. A table that is the one held here matches; otherwise the
      // table matches when its source ID, source name or storage name equals the object's.
      if (!object) return false;
      if (table_ == object) return true;
      std::string sn = SourceRecordSetName(), dn = DatSTableName();
      return (sourceID_ >= 0 && sourceID_ == object->SourceID()) ||
             (!sn.empty() && SameName(sn, object->SourceName())) || (!dn.empty() && SameName(dn, object->Name()));
    }
  }
  return false;
}

namespace {
TQKDAptMatchKind KindOf(TQKPhysMappingMatch m) noexcept {
  // The conversion goes by numeric value, so the two enumerations must list their kinds in the
  // same order.
  return static_cast<TQKDAptMatchKind>(static_cast<uint8_t>(m));
}
}  // namespace

TQKPhysMappingResult TQKDAptTableAdapter::OwnMapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out) {
  if (!MatchesTable(KindOf(table.match), table.sourceID, table.name,
                    static_cast<const TQKDatSTable*>(table.object)))
    return mrNotFound;
  out.sourceID = sourceID_;
  out.sourceName = SourceRecordSetName();
  out.datSName = DatSTableName();
  out.updateName = UpdateTableName();
  out.datSTable = DatSTable();
  // Before the select command is prepared no source name is known: the
  // storage table's own source name is the table to write.
  const TQKDatSTable* t = out.datSTable ? out.datSTable : static_cast<const TQKDatSTable*>(table.object);
  // If the source name is still empty it is filled in from a table, and so is an empty update
  // name. Example: no select command, no names set, and the key's object has source name "T": both
  // sourceName and updateName become "T".
  if (t && out.sourceName.empty()) out.sourceName = t->SourceName();
  if (t && out.updateName.empty()) out.updateName = t->SourceName();
  return mrMapped;
}

TQKPhysMappingResult TQKDAptTableAdapter::OwnMapColumn(const TQKPhysMappingKey& table,
                                                       const TQKPhysMappingKey& column, TQKPhysColumnMapping& out) {
  if (!MatchesTable(KindOf(table.match), table.sourceID, table.name,
                    static_cast<const TQKDatSTable*>(table.object)))
    return mrNotFound;
  // A table that matches but has no column mappings at all answers mrNoMapping. A table with
  // mappings that has none for this column answers mrNotFound.
  if (mappings_.Count() == 0) return mrNoMapping;
  const TQKDAptColumnMapping* m = mappings_.Lookup(KindOf(column.match), column.sourceID, column.name,
                                                   static_cast<const TQKDatSColumn*>(column.object));
  if (!m) return mrNotFound;
  out.sourceID = m->SourceColumnID();
  out.sourceName = m->SourceColumnName();
  out.updateName = m->UpdateColumnName();
  out.datSName = m->DatSColumnName();
  // The column object that came in with the key is handed back as the storage column.
  out.datSColumn = const_cast<TQKDatSColumn*>(static_cast<const TQKDatSColumn*>(column.object));
  return mrMapped;
}

TQKPhysMappingResult TQKDAptTableAdapter::MapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out) {
  // With a schema, every kind except mmAny goes to the schema adapter. An mmAny key, or any key on
  // a standalone adapter, is answered by this adapter alone.
  if (TQKDAptSchemaAdapter* s = Schema(); s && table.match != mmAny) return s->MapTable(table, out);
  return OwnMapTable(table, out);
}

TQKPhysMappingResult TQKDAptTableAdapter::MapColumn(const TQKPhysMappingKey& table,
                                                    const TQKPhysMappingKey& column, TQKPhysColumnMapping& out) {
  if (TQKDAptSchemaAdapter* s = Schema(); s && table.match != mmAny) return s->MapColumn(table, column, out);
  return OwnMapColumn(table, column, out);
}

// ---------------------------------------------------------------------------
// Define, fetch, bulk operations
// ---------------------------------------------------------------------------
void TQKDAptTableAdapter::CheckSelectCommand() {
  if (!Command(arSelect)) {
    // The abort is thrown only when QKDAptRaise returns true; otherwise the caller goes on without
    // a select command.
    if (QKDAptRaise(static_cast<IQKDAptTableAdapter*>(this), TQKDAptError::NoSelectCommand)) throw EQKAbort();
  }
}

TQKDatSTable* TQKDAptTableAdapter::Define() {
  CheckSelectCommand();
  TQKPtr<IQKPhysCommand> cmd = Command(arSelect);
  // Any existing table is handed to Define so the command defines into it. A newly made table is
  // adopted: its explicit name is saved across SetDatSTable, which clears it, and the table is
  // owned when it has no manager, so DropTable destroys it.
  TQKDatSTable* had = DatSTable();
  TQKDatSTable* t = cmd->Define(DatSManager(), had, mergeMode_);
  if (!had && t) {
    std::string name = datSTableName_;
    SetDatSTable(t);
    datSTableName_ = name;
    ownTable_ = t->Manager() == nullptr;
  }
  return t;
}

int64_t TQKDAptTableAdapter::Fetch(bool all) {
  // One look at the slot: a missing select command is reported (a handler
  // that swallows the report leaves nothing to fetch).
  TQKPtr<IQKPhysCommand> cmd = Command(arSelect);
  if (!cmd) {
    CheckSelectCommand();
    return 0;
  }
  TQKDatSTable* t = DatSTable();
  // The first fetch into a missing table defines it from the select command.
  if (!t) t = Define();
  if (cmd->State() != cmdOpen) cmd->Open();
  // A command that did not open yields no rows and fetches nothing.
  if (cmd->State() != cmdOpen) return 0;
  cmd->Fetch(t, all);
  return cmd->RowsAffected();
}

int32_t TQKDAptTableAdapter::ApplyUpdates(int32_t maxErrors) {
  CheckSelectCommand();
  // The processor runs over this adapter's journal; only its error count is returned here, while
  // ApplyAndAccept sets the second flag and returns the whole result.
  return TQKDAptUpdatesJournalProcessor(*this).Apply(maxErrors, false).errors;
}

TQKDAptApplyResult TQKDAptTableAdapter::ApplyAndAccept(int32_t maxErrors) {
  CheckSelectCommand();
  return TQKDAptUpdatesJournalProcessor(*this).Apply(maxErrors, true);
}

bool TQKDAptTableAdapter::Reconcile() {
  CheckSelectCommand();
  return TQKDAptUpdatesJournalProcessor(*this).Reconcile();
}

// ---------------------------------------------------------------------------
// Row requests
// ---------------------------------------------------------------------------
void TQKDAptTableAdapter::FetchRow(TQKDatSRow* row, TQKErrorAction& action, TQKPhysSelectColumns columns,
                                   int32_t column) {
  // A row fetch carries the column and the select columns but no update options.
  ProcessRequest(row, action, column, columns, {}, arFetchRow);
}

void TQKDAptTableAdapter::Update(TQKDatSRow* row, TQKErrorAction& action, TQKPhysRequest request,
                                 TQKPhysUpdateRowOptions options) {
  // arFromRow picks the request from the row state, for example rsModified becomes arUpdate. A
  // null row, or a row in any other state, counts as applied without anything being sent.
  if (request == arFromRow) {
    action = eaApplied;
    if (!row) return;
    switch (row->State()) {
      case rsInserted: request = arInsert; break;
      case rsDeleted: request = arDelete; break;
      case rsModified: request = arUpdate; break;
      default: return;
    }
  }
  ProcessRequest(row, action, -1, QK_PHYS_ALL_SELECT_COLUMNS, options, request);
}

void TQKDAptTableAdapter::Lock(TQKDatSRow* row, TQKErrorAction& action, TQKPhysUpdateRowOptions options) {
  ProcessRequest(row, action, -1, TQKPhysSelectColumns::FromBits(39), options, arLock);
}

void TQKDAptTableAdapter::Unlock(TQKDatSRow* row, TQKErrorAction& action, TQKPhysUpdateRowOptions options) {
  ProcessRequest(row, action, -1, QK_PHYS_ALL_SELECT_COLUMNS, options, arUnlock);
}

bool TQKDAptTableAdapter::CachingAllowed(TQKPhysRequest request, const TQKUpdateOptionValues& uo) const {
  // Generated commands outlive one row only when command caching is on and the lock mode is
  // lmRely. An update also needs both the key-only where clause and full-field updates. Every
  // other request is rebuilt on every call.
  if (!uo.CacheUpdateCommands || uo.LockMode != lmRely) return false;
  switch (request) {
    case arDelete: return uo.UpdateMode == upWhereKeyOnly;
    case arInsert: return !uo.UpdateChangedFields;
    case arUpdate: return uo.UpdateMode == upWhereKeyOnly && !uo.UpdateChangedFields;
    default: return false;
  }
}

void TQKDAptTableAdapter::EndLockTransaction(bool commit) noexcept {
  // Ends the transaction with serial pendingLockTx_ when it is still the
  // connection's current one.
  int32_t serial = std::exchange(pendingLockTx_, 0);
  // Zero means no pending transaction.
  if (!serial) return;
  try {
    TQKPtr<IQKPhysConnection> c = Connection();
    // A transaction is ended only while it is still the connection's current one, judged by its
    // serial, so a later transaction is not committed or rolled back by mistake.
    if (c && c->InTransaction() && c->TxSerialID() == serial) {
      if (commit) c->Commit();
      else c->Rollback();
    }
  } catch (const std::exception& e) {
    QKShowWarning(std::string("Table adapter: ending the lock transaction failed: ") + e.what());
  }
}

void TQKDAptTableAdapter::ProcessRequest(TQKDatSRow* row, TQKErrorAction& action, int32_t column,
                                         TQKPhysSelectColumns select, TQKPhysUpdateRowOptions options,
                                         TQKPhysRequest request) {
  // If CheckSelectCommand throws, the caller is left with eaExitFailure.
  action = eaExitFailure;
  CheckSelectCommand();
  action = eaApplied;
  IQKStanOptions* opts = Options();
  const TQKUpdateOptionValues uo = opts && opts->UpdateOptions() ? opts->UpdateOptions()->Snapshot()
                                                                  : TQKUpdateOptionValues{};
  if (request == arLock) {
    // Lock-point filter: with lpImmediate a deferred-only lock is skipped, and with lpDeferred a
    // non-deferred lock is skipped. A one-moment lock always goes through. A skipped lock returns
    // eaApplied.
    const bool deferred = options.Has(uoDeferedLock), oneMoment = options.Has(uoOneMomLock);
    if (uo.LockPoint == lpImmediate && deferred && !oneMoment) return;
    if (uo.LockPoint == lpDeferred && !deferred && !oneMoment) return;
  }
  // eaDefault means nothing is decided yet; the update handler may replace it.
  action = eaDefault;

  TSlot& slot = slots_[size_t(request)];
  const bool userCommand = slot.user && slot.command;
  bool cache = !userCommand && CachingAllowed(request, uo);
  // A generated command without caching is discarded before the request, so it is built for this
  // row, and TDropGenerated discards it again on exit.
  if (!userCommand && !cache) {
    std::lock_guard g(lock_);
    slot.command.Reset();
    slot.plan.reset();
  }
  // The transaction a generated lock started (0: none) and whether a row
  // took it over with its client lock.
  int32_t txSerial = 0;
  bool txStarted = false, txRecorded = false;
  auto endOwnTx = [&](bool commit) {
    // The transaction is ended only when this call started it and no row or pending record took it
    // over. The serial is stored so that EndLockTransaction can check it against the connection
    // and clear it.
    if (txStarted && !txRecorded) {
      pendingLockTx_ = txSerial;
      EndLockTransaction(commit);
      txStarted = false;
    }
  };
  struct TDropGenerated {
    TQKDAptTableAdapter* a;
    TSlot& s;
    bool user;
    bool& cache;
    // Runs on every exit, exceptions included. cache is held by reference, so a handler decision
    // that turns caching off also makes the generated command be dropped here.
    ~TDropGenerated() {
      if (user || cache) return;
      std::lock_guard g(a->lock_);
      s.command.Reset();
      s.plan.reset();
    }
  } dropGenerated{this, slot, userCommand, cache};

  // Each pass runs the handler, then the command, then the lock, unlock and refresh steps. A pass
  // repeats only when an error handler answers eaRetry.
  do {
    bool ranCommand = false;
    try {
      // a. the update handler
      if (TQKPtr<IQKDAptUpdateHandler> h = EffectiveUpdateHandler(); h && !inUpdateHandler_) {
        // The flag stops re-entry: when the handler calls back into the adapter, the nested
        // request skips the handler and goes straight to the command. TReset clears the flag even
        // when the handler throws.
        inUpdateHandler_ = true;
        struct TReset {
          bool& f;
          ~TReset() { f = false; }
        } reset{inUpdateHandler_};
        h->UpdateRow(row, request, action, options);
        // A request the handler decided is not left cached.
        if (action != eaDefault) cache = false;
      }
      // b. the command
      if (action == eaDefault || action == eaRetry) {
        // A retry runs the command again with a clean action.
        action = eaDefault;
        // A slot that already holds a user-set or cached command is reused, and nothing is
        // generated.
        if (!slot.command) Generate(slot, row, column, select, options, request, uo, txSerial, txStarted);
        if (!slot.command) {
          // Nothing to send: an insert or delete without a statement has not
          // reached the server.
          action = request == arInsert || request == arDelete ? eaFail : eaApplied;
        } else {
          // Affected rows are counted only for updates and deletes.
          Execute(slot, row, request == arUpdate || request == arDelete, select, options, request, uo);
          ranCommand = true;
        }
      }
      // c. the client lock
      if (request == arLock && action != eaFail && row && !options.Has(uoNoClntRecord) && uo.LockMode != lmRely &&
          !row->Locked()) {
        if (txStarted) {
          row->Lock(txSerial);
          txRecorded = true;
        } else {
          row->Lock();
        }
      }
      // A lock statement that ran without a client record: the next unlock
      // ends its transaction.
      if (request == arLock && txStarted && !txRecorded && action != eaFail) {
        pendingLockTx_ = txSerial;
        txRecorded = true;
      }
      // d. unlock
      if (request == arUnlock && action != eaFail && !options.Has(uoNoClntRecord) && row) {
        const bool cancel = options.Has(uoCancelUnlock);
        // The lock state and serial are read before Unlock clears them.
        const bool wasLocked = row->Locked();
        const int64_t serial = row->LockSerial();
        if (wasLocked) row->Unlock();
        if (options.Has(uoImmediateUpd)) {
          // With immediate updates the unlock also accepts the row's changes, or rejects them on a
          // cancel.
          if (cancel) row->RejectChanges(true);
          else row->AcceptChanges(true);
          row = nullptr;  // a rejected insert is gone
        }
        // A row locked inside a transaction ends that transaction: committed, or rolled back when
        // the unlock is cancelled.
        if (wasLocked && serial != 0) {
          pendingLockTx_ = int32_t(serial);
          EndLockTransaction(!cancel);
        }
      }
      // Also ends a transaction left pending by a lock that ran without a client record.
      if (request == arUnlock && action != eaFail && pendingLockTx_) EndLockTransaction(!options.Has(uoCancelUnlock));
      // e. refresh after insert and update
      if ((request == arInsert || request == arUpdate) && ranCommand && uo.AutoRefresh && row) {
        TQKPhysSelectColumns sc = QKDAptFetchSelectColumns(opts);
        sc.Include(request == arInsert ? scAfterInsert : scAfterUpdate);
        TQKErrorAction refresh = eaDefault;
        ProcessRequest(row, refresh, -1, sc, {}, arFetchRow);
      }
      // g. a pass that ran its command applied the row; otherwise the
      // action of the handler or of step b stands.
      if (ranCommand || action == eaDefault) action = eaApplied;
    } catch (const EQKException& e) {
      // f. the error handler decides
      TQKPtr<IQKStanErrorHandler> eh = ErrorHandler();
      if (eh) {
        // The wrapper carries the request, the action and the row to the handler. The handler may
        // clear it, meaning skip; keep it and set its Action; or replace it, in which case the
        // replacement is raised after any lock transaction started here is ended.
        std::unique_ptr<EQKError> wrapped(new EQKDAptRowUpdateException(request, e, action, row));
        EQKError* mine = wrapped.get();
        eh->HandleError(static_cast<IQKStanObject*>(this), wrapped);
        if (!wrapped) {
          action = eaSkip;
        } else if (wrapped.get() == mine) {
          action = static_cast<EQKDAptRowUpdateException*>(mine)->Action;
        } else {
          endOwnTx(false);
          wrapped->Raise();
        }
      } else {
        action = eaFail;
      }
      // An undecided error counts as a failure, and a failure rethrows the original exception.
      if (action == eaDefault) action = eaFail;
      if (action == eaFail) {
        endOwnTx(false);
        throw;
      }
      // Skip and other outcomes roll back a lock transaction started here; a retry keeps it open
      // for the next pass.
      if (action != eaRetry && action != eaApplied) endOwnTx(false);
    } catch (...) {
      // Exceptions that are not EQKException roll back the lock transaction started here and
      // propagate unchanged.
      endOwnTx(false);
      throw;
    }
  } while (action == eaRetry);

  // eaFail here comes only from the update handler's decision or from an insert or delete that had
  // no statement, because a failure in the catch has already thrown. It is reported through
  // QKDAptRaise, and the call returns either way.
  if (action == eaFail) {
    endOwnTx(false);
    if (QKDAptRaise(static_cast<IQKDAptTableAdapter*>(this), TQKDAptError::UpdatePostFailed)) return;
  }
}

void TQKDAptTableAdapter::Generate(TSlot& slot, TQKDatSRow* row, int32_t column, TQKPhysSelectColumns select,
                                   TQKPhysUpdateRowOptions options, TQKPhysRequest request,
                                   const TQKUpdateOptionValues& uo, int32_t& txSerial, bool& startedTx) {
  // Disabled inserts, updates and deletes throw before anything is built. Locks in lmRely mode and
  // unlocks never get a statement. A fetch needs a row in one of the four listed states. Any other
  // request builds nothing.
  switch (request) {
    case arInsert:
    case arUpdateHBlobs:
      if (!uo.EnableInsert) QKDAptThrow(TQKDAptError::InsertingDisabled);
      break;
    case arUpdate:
      if (!uo.EnableUpdate) QKDAptThrow(TQKDAptError::EditingDisabled);
      break;
    case arDelete:
      if (!uo.EnableDelete) QKDAptThrow(TQKDAptError::DeletingDisabled);
      break;
    case arLock:
      if (uo.LockMode == lmRely) return;
      break;
    case arUnlock: return;
    case arFetchRow:
      if (!row) return;
      switch (row->State()) {
        case rsInserted:
        case rsDeleted:
        case rsModified:
        case rsUnchanged: break;
        default: return;
      }
      break;
    default: return;
  }
  TQKPtr<IQKPhysConnection> conn = Connection();
  TQKDatSTable* table = row ? row->Table() : DatSTable();
  // Without a connection or a table the slot stays empty, and ProcessRequest then fails an insert
  // or a delete.
  if (!conn || !table) return;
  TQKPtr<IQKPhysConnectionMetadata> meta = conn->CreateMetadata();
  TQKPtr<IQKPhysCommand> cmd = conn->CreateCommand();
  IQKStanOptions* own = cmd->Options();
  // The generator fills the parameters itself, so none are created from the text and no macros are
  // created either.
  own->ResourceOptions()->SetParamCreate(false);
  own->ResourceOptions()->SetMacroCreate(false);
  TQKPtr<IQKPhysCommandGenerator> gen = conn->CreateCommandGenerator(cmd.Get());
  if (!gen) return;
  gen->SetOptions(Options());
  gen->SetTable(table);
  gen->SetRow(row);
  gen->SetParams(&cmd->Params());
  gen->SetMappingHandler(static_cast<IQKPhysMappingHandler*>(proxy_.Get()));
  gen->SetDescribeHandler(describeHandler_.Get());
  gen->SetUpdateRowOptions(options);
  // A column index that is out of range, or -1, passes no column to the generator.
  gen->SetColumn(column >= 0 && column < table->Columns().Count() ? table->Columns()[column] : nullptr);
  gen->SetSelectColumns(select);
  // Names from mappings, the update table name and column origins reach the
  // statement only through the dialect's quoting.
  TQKPhysGenOptions go = gen->GenOptions();
  go.Include(goQuoteTable);
  go.Include(goQuoteColumns);
  gen->SetGenOptions(go);

  std::string text;
  switch (request) {
    case arInsert: text = gen->GenerateInsert(); break;
    case arUpdate: text = gen->GenerateUpdate(); break;
    case arDelete: text = gen->GenerateDelete(); break;
    case arUpdateHBlobs: text = gen->GenerateUpdateHBlobs(); break;
    case arFetchRow: text = gen->GenerateSelect(); break;
    case arLock: {
      // A lock statement is generated only when a server record is wanted, and either no client
      // record is wanted or the row is not locked yet.
      if (!options.Has(uoNoSrvRecord) && row && (options.Has(uoNoClntRecord) || !row->Locked()))
        text = gen->GenerateLock();
      // A transaction only when a lock statement runs or a client lock is
      // recorded: anything else would stay open with nothing to end it.
      const bool recordsLock = row && !options.Has(uoNoClntRecord) && !row->Locked();
      // A transaction is started only when the DBMS supports transactions and either none is open
      // or nesting or savepoints allow another one.
      if ((!text.empty() || recordsLock) && meta && meta->TxSupported() &&
          (!conn->InTransaction() || meta->TxNested() || meta->TxSavepoints())) {
        txSerial = conn->StartTransaction();
        startedTx = true;
      }
      break;
    }
    default: break;
  }
  // No text means no command is stored; a transaction started for a client-only lock still stays
  // marked in startedTx.
  if (text.empty()) return;
  cmd->SetCommandKind(gen->CommandKind());
  // The generator's text is final SQL: it is sent as generated, so a name
  // holding "!", "&", ":" or "{" is never taken for a macro, a marker or an
  // escape. Markers named after columns are not in the DBMS's form yet and
  // still take the marker pass.
  cmd->SetCommandTextGenerated(!gen->GenOptions().Has(goParamsByColumn));
  cmd->SetCommandText(text);
  if (IQKStanOptions* src = Options()) {
    own->FormatOptions()->Assign(*src->FormatOptions());
    own->UpdateOptions()->Assign(*src->UpdateOptions());
  }
  TQKFetchOptions* fo = own->FetchOptions();
  // Exactly one record is expected; Execute counts on the mismatch error to learn about any other
  // number of rows.
  fo->SetMode(fmExactRecsMax);
  fo->SetRecsMax(1);
  TQKFetchItems items;
  if (select.Has(scBlobs)) items.Include(fiBlobs);
  if (select.Has(scNestedRows)) items.Include(fiDetails);
  fo->SetItems(items);
  fo->SetCache({});
  fo->SetAutoClose(true);
  TQKResourceOptions* ro = own->ResourceOptions();
  ro->SetDisconnectable(true);
  ro->SetAsyncCmdMode(amBlocking);
  // A pessimistic lock that must not wait, on a DBMS without a no-wait lock but able to abort
  // asynchronously, is given a command timeout instead.
  if (request == arLock && uo.LockMode == lmPessimistic && !uo.LockWait && meta && !meta->LockNoWait() &&
      meta->AsyncAbortSupported())
    ro->SetAsyncCmdTimeout(1000);
  std::lock_guard g(lock_);
  // The command and a fresh plan are stored under the lock; generated_ counts every command built.
  slot.command = std::move(cmd);
  slot.plan.reset();
  ++generated_;
}

void TQKDAptTableAdapter::Execute(TSlot& slot, TQKDatSRow* row, bool countRows, TQKPhysSelectColumns select,
                                  TQKPhysUpdateRowOptions /*options*/, TQKPhysRequest request,
                                  const TQKUpdateOptionValues& uo) {
  IQKPhysCommand* cmd = slot.command.Get();
  // A command reused from an earlier row may still be open.
  if (cmd->State() == cmdOpen) cmd->Close();
  struct TCloseAtEnd {
    IQKPhysCommand* c;
    ~TCloseAtEnd() {
      try {
        if (c->State() == cmdOpen) c->Close();
      } catch (const std::exception& e) {
        QKShowWarning(std::string("Table adapter: closing a command failed: ") + e.what());
      }
    }
  } closeAtEnd{cmd};
  // Affected rows are checked only for updates and deletes, and only when CountUpdatedRecords is
  // on.
  const bool count = countRows && uo.CountUpdatedRecords;
  try {
    // A command is prepared once, so a cached command stays prepared from row to row.
    if (cmd->State() == cmdInactive) cmd->Prepare();
    TQKDatSTable* table = row ? row->Table() : nullptr;
    // The bind plan is rebuilt only when it is missing or no longer valid for the command's
    // parameters and the row's table, so cached commands reuse it.
    if (table && (!slot.plan || !slot.plan->ValidFor(cmd->Params(), table))) {
      auto plan = std::make_unique<TQKDAptBindPlan>();
      plan->Build(cmd->Params(), table, Options());
      slot.plan = std::move(plan);
    }
    if (slot.plan && row) slot.plan->Bind(cmd->Params(), row);
    if (IsSelectKind(cmd->CommandKind())) {
      cmd->Open();
      if (cmd->State() != cmdOpen) {
        // A select that did not open counts as zero rows changed, except for a row fetch.
        if (uo.CountUpdatedRecords && request != arFetchRow) QKDAptThrowChanged(request, 0);
        return;
      }
      // The scratch table takes the result as it is: no mapping applies.
      TQKDatSTable result("QK_DAPT_RESULT");
      // The mapping handler is taken off during Define, so the result columns keep the command's
      // own names. It is put back on both the normal path and the error path.
      TQKPtr<IQKPhysMappingHandler> mapping = cmd->MappingHandler();
      if (mapping) cmd->SetMappingHandler(nullptr);
      try {
        cmd->Define(nullptr, &result, mmReset);
      } catch (...) {
        if (mapping) cmd->SetMappingHandler(mapping.Get());
        throw;
      }
      if (mapping) cmd->SetMappingHandler(mapping.Get());
      try {
        cmd->Fetch(&result, true);
      } catch (const EQKException& e) {
        // The exact-count fetch reports a row count other than one; the
        // rows read tell which.
        if (e.ErrorCode() != ecPhysExactFetchMismatch) throw;
      }
      const int64_t n = result.Rows().Count();
      if (request == arLock) {
        // A lock succeeds only when one row comes back and each returned column found by name in
        // the row equals the row's original value, or its current value when there is no original
        // version; two empty values count as equal. Example: original price 10 while the server
        // returns 12 gives a record-changed error with count 1 when counting.
        bool same = n == 1 && row;
        if (same) {
          TQKDatSRow* got = result.Rows()[0];
          const TQKDatSRowVersion v = row->HasVersion(rvOriginal) ? rvOriginal : rvCurrent;
          for (int i = 0; same && i < result.Columns().Count(); ++i) {
            int k = row->Table()->Columns().IndexOfName(result.Columns()[i]->Name());
            if (k < 0) continue;
            TQKValue a = got->GetValue(i, rvCurrent), b = row->GetValue(k, v);
            if (a.IsEmpty() || b.IsEmpty()) same = a.IsEmpty() == b.IsEmpty();
            else same = QKValueCompare(a, b) == TQKValueRelation::vrEqual;
          }
        }
        if (!same && uo.CountUpdatedRecords) QKDAptThrowChanged(request, n);
      } else if (request == arInsert || request == arUpdate || request == arFetchRow) {
        if (n != 1 && uo.CountUpdatedRecords) QKDAptThrowChanged(request, n);
        // The first returned row refreshes the row. The empty flag in the select bits clears the
        // row's values first.
        if (n >= 1 && row) RefreshRow(row, result.Rows()[0], (select.ToBits() & QK_DAPT_SELECT_EMPTY_ROW) != 0);
      }
      if (cmd->State() == cmdOpen) cmd->Close();
    } else {
      cmd->Execute();
      const int64_t n = cmd->RowsAffected();
      // Only a real row count is checked. Example: an update that matched no row gives n = 0 and a
      // record-changed error.
      if (count && cmd->RowsAffectedReal() && n != 1) QKDAptThrowChanged(request, n);
      // Output parameters are written back to the row for inserts, updates, row fetches and blob
      // updates.
      if (slot.plan && slot.plan->hasOutput &&
          (request == arInsert || request == arUpdate || request == arFetchRow || request == arUpdateHBlobs))
        slot.plan->WriteOutput(cmd->Params(), row, (select.ToBits() & QK_DAPT_SELECT_EMPTY_ROW) != 0);
    }
  } catch (const EQKDBEngineException& e) {
    // Engine errors are rethrown unchanged unless the request keeps row errors and a row is given.
    if (!KeepsRowError(request) || !row) throw;
    // The row is missing or locked: the adapter's own errors, which stay on
    // the row for reconciling like the DBMS error itself would.
    std::unique_ptr<EQKError> err;
    // Record-locked and no-data engine errors are turned into the adapter's own errors, which are
    // stored on the row and raised in place of the engine error; the row-changed count is never
    // below zero.
    if (e.Kind() == dkRecordLocked) {
      err = std::make_unique<EQKException>(
          ecDAptRecordLocked,
          QKBuildErrorMessage({QK_DAPT_COMPONENT}, {}, ecDAptRecordLocked));
    } else if (e.Kind() == dkNoData) {
      int64_t n = std::max<int64_t>(cmd->RowsAffected(), 0);
      err = std::make_unique<EQKException>(
          ecDAptRecordChanged,
          QKBuildErrorMessage({QK_DAPT_COMPONENT}, {TQKFmtArg(QKDAptRequestWord(request)), TQKFmtArg(n)},
                              ecDAptRecordChanged));
    }
    if (err) {
      row->SetRowError(err->Clone());
      err->Raise();
    }
    // Any other engine error is stored on the row as it is and rethrown.
    row->SetRowError(e.Clone());
    throw;
  } catch (const EQKException& e) {
    // Record-changed errors raised inside the try are stored on the row as well.
    if (row && KeepsRowError(request) && e.ErrorCode() == ecDAptRecordChanged)
      row->SetRowError(e.Clone());
    throw;
  }
}

void TQKDAptTableAdapter::RefreshRow(TQKDatSRow* row, TQKDatSRow* from, bool empty) {
  TQKDatSTable* t = row->Table();
  TQKDatSTable* ft = from->Table();
  const TQKDatSRowState st = row->State();
  const bool wasUnchanged = st == rsUnchanged;
  // Detached and force-write rows are overwritten directly, without an edit.
  const bool edit = st != rsDetached && st != rsForceWrite;
  // Refresh load mode is entered only when the table is not loading already, and only a load begun
  // here is ended here.
  const bool load = t->LoadMode() == ldNone;
  if (load) t->BeginLoad(ldRefresh);
  bool begun = false;
  try {
    if (edit) row->BeginEdit();
    // begun is set only after BeginEdit has succeeded, so a failed BeginEdit is never cancelled.
    begun = true;
    // Clearing first leaves empty any column that the result does not return.
    if (empty) row->ClearValues(false);
    TQKDatSColumnList& cols = t->Columns();
    for (int i = 0; i < ft->Columns().Count(); ++i) {
      const TQKDatSColumn* fc = ft->Columns()[i];
      // A result column is matched by its source name, or by its name when that is empty, against
      // each table column's source name or name, ignoring case. Failing that, the table column
      // with the same name is taken. Columns with no match are skipped.
      const std::string& name = fc->SourceName().empty() ? fc->Name() : fc->SourceName();
      int k = -1;
      for (int j = 0; j < cols.Count() && k < 0; ++j)
        if (SameName(cols[j]->SourceName().empty() ? cols[j]->Name() : cols[j]->SourceName(), name)) k = j;
      if (k < 0) k = cols.IndexOfName(fc->Name());
      if (k < 0) continue;
      row->SetValue(k, from->IsNull(i, rvCurrent) ? TQKValue::Null() : from->GetValue(i, rvCurrent));
    }
    if (edit) row->EndEdit();
  } catch (...) {
    if (begun && edit) {
      try {
        row->CancelEdit();
      } catch (const std::exception& e) {
        QKShowWarning(std::string("Table adapter: cancelling a refresh failed: ") + e.what());
      }
    }
    if (load) t->EndLoad();
    throw;
  }
  if (load) t->EndLoad();
  // A row that was unchanged before the refresh accepts the new values, so the refresh does not
  // look like a user edit.
  if (wasUnchanged) row->AcceptChanges(false);
}

}  // namespace qk
