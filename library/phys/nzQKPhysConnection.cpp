// The physical connection base.
#include "phys/nzQKPhysConnection.h"

#include <algorithm>
#include <charconv>

#include "phys/nzQKPhysManager.h"
#include "phys/nzQKPhysIntfUnits.h"
#include "stan/nzQKStanFactory.h"

namespace qk {

namespace {
// Context list passed with every error and capability report raised in this file.
const std::vector<std::string> kPhys{"Phys"};
}  // namespace

TQKPhysConnection::TQKPhysConnection(TQKPhysDriver& driver, std::shared_ptr<TQKPhysConnectionHost> host)
    : driver_(&driver),
      driverIntf_(static_cast<IQKPhysDriver*>(&driver)),
      host_(std::move(host)),
      moni_(this, static_cast<IQKStanObject*>(&driver)) {
  // A pooled host makes the connection start flagged as in the pool and with the login prompt off;
  // a non-pooled host starts it out of the pool and with the prompt on.
  const bool pooled = host_->Pooled();
  inPool_.store(pooled);
  loginPrompt_.store(!pooled);
  // ParentOptions later reports false when the driver's host had no core at construction.
  if (auto core = driver.Host()->Core()) parentOptions_ = core->options;
  fetch_ = std::make_unique<TQKFetchOptions>(this);
  format_ = std::make_unique<TQKFormatOptions>(this);
  update_ = std::make_unique<TQKUpdateOptions>(this);
  resource_ = std::make_unique<TQKTopResourceOptions>(this);
  const TQKPtr<IQKStanConnectionDef>& hostDef = host_->Definition();
  // When the host's definition is not private, the connection gets its own standalone definition
  // whose parent is the host's, and ConnectionDef returns that one from then on.
  if (hostDef && hostDef->GetStyle() != stPrivate) {
    TQKPtr<IQKStanConnectionDef> own(new TQKConnectionDefStandalone());
    own->SetParent(hostDef.Get());
    ownDef_ = std::move(own);
  }
  // This runs after all four option objects exist, because ReadOptions fills them from whichever
  // definition ConnectionDef picks.
  if (TQKPtr<IQKStanConnectionDef> def = ConnectionDef())
    def->ReadOptions(format_.get(), update_.get(), resource_.get(), fetch_.get());
  // The driver and host hear of the connection only once it is fully built; the destructor undoes
  // these two steps.
  driver.AddConnection(this);
  host_->ConnectionCreated();
}

TQKPhysConnection::~TQKPhysConnection() {
  // Commands hold the connection, so none is left here. A driver's own
  // destructor ends a session that is still open.
  driver_->RemoveConnection(this);
  host_->ConnectionDestroyed();
}

void* TQKPhysConnection::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKPhysConnection);
  QK_QI(IQKStanErrorHandler);
  QK_QI(IQKStanOptions);
  QK_QI(IQKStanObject);
  return TQKComObject::QueryInterface(iid);
}

int32_t TQKPhysConnection::Release() noexcept {
  // Keep the host: it owns the pool the connection may go back to.
  std::shared_ptr<TQKPhysConnectionHost> host = host_;
  // ObjRelease returns the count left, so 1 means only the pool's reference remains. The exchange
  // lets only the first such release hand the object back; later ones see inPool_ already true
  // until TakenFromPool clears it.
  int32_t r = ObjRelease(1);
  if (r == 1 && host->Pooled() && !inPool_.exchange(true)) {
    // Only the pool's reference is left: give the connection back.
    if (TQKPtr<IQKStanObjectFactory> pool = host->Pool()) {
      try {
        pool->ReleaseObject(static_cast<IQKStanObject*>(this));
      } catch (...) {
        // The pool is closing; it frees the object itself.
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Options, handlers, definition
// ---------------------------------------------------------------------------
IQKStanOptions* TQKPhysConnection::Options() {
  // A holder set through SetOptions overrides the connection's own options; a null holder falls
  // back to this object.
  IQKStanOptions* ext = externalOptions_.load(std::memory_order_acquire);
  return ext ? ext : this;
}

TQKTxOptions* TQKPhysConnection::TxOptions() {
  TQKTxOptions* ext = externalTx_.load(std::memory_order_acquire);
  return ext ? ext : &ownTx_;
}

// Both setters store raw pointers and take no reference; ReturnedToPool sets both back to null.
void TQKPhysConnection::SetOptions(IQKStanOptions* holder) { externalOptions_.store(holder); }
void TQKPhysConnection::SetTxOptions(TQKTxOptions* external) { externalTx_.store(external); }

TQKFetchOptions* TQKPhysConnection::FetchOptions() { return fetch_.get(); }
TQKFormatOptions* TQKPhysConnection::FormatOptions() { return format_.get(); }
TQKUpdateOptions* TQKPhysConnection::UpdateOptions() { return update_.get(); }
TQKResourceOptions* TQKPhysConnection::ResourceOptions() { return resource_.get(); }
bool TQKPhysConnection::ParentOptions(IQKStanOptions*& parent) {
  parent = parentOptions_.Get();
  return parent != nullptr;
}

TQKPtr<IQKStanErrorHandler> TQKPhysConnection::ErrorHandler() {
  std::lock_guard g(refLock_);
  return errorHandler_;
}

// `keep` is declared before the guard, so the old handler it receives from Swap is released after
// the mutex unlocks. A null handler clears the current one.
void TQKPhysConnection::SetErrorHandler(IQKStanErrorHandler* handler) {
  TQKPtr<IQKStanErrorHandler> keep(handler);
  std::lock_guard g(refLock_);
  errorHandler_.Swap(keep);
}

TQKPtr<IQKUnknown> TQKPhysConnection::LoginDialog() {
  std::lock_guard g(refLock_);
  return loginDialog_;
}

void TQKPhysConnection::SetLoginDialog(IQKUnknown* dialog) {
  // Same order as SetErrorHandler: the previous dialog is released outside refLock_.
  TQKPtr<IQKUnknown> keep(dialog);
  std::lock_guard g(refLock_);
  loginDialog_.Swap(keep);
}

TQKPtr<IQKStanConnectionDef> TQKPhysConnection::ConnectionDef() {
  // May return null when there is no own definition and the host has none.
  return ownDef_ ? ownDef_ : host_->Definition();
}

void TQKPhysConnection::HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) {
  // The handler is copied under refLock_ and called outside it. With no handler set the error is
  // left untouched in `exception`.
  if (TQKPtr<IQKStanErrorHandler> h = ErrorHandler()) h->HandleError(initiator, exception);
}

void TQKPhysConnection::AttachOwner(IQKUnknown* owner, std::string_view role) {
  moni_.AttachOwner(owner, nullptr, role);
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------
TQKPtr<IQKPhysCommand> TQKPhysConnection::CreateCommand() { return InternalCreateCommand(); }

// Builds the same command as CreateCommand, through InternalCreateCommand.
TQKPtr<IQKPhysCommand> TQKPhysConnection::CreateMetaInfoCommand() { return InternalCreateCommand(); }

void TQKPhysConnection::AddCommand(IQKPhysCommand* command) {
  // The cast runs before the lock; a command that is not a TQKComObject is listed with a null obj
  // and later handed out without a try-add-ref.
  auto* obj = dynamic_cast<TQKComObject*>(command);
  std::lock_guard g(lock_);
  commands_.push_back({command, obj});
}

void TQKPhysConnection::RemoveCommand(IQKPhysCommand* command) noexcept {
  std::lock_guard g(lock_);
  // Matching is by interface pointer and only the first match is erased; an unlisted command is a
  // no-op.
  auto it = std::find_if(commands_.begin(), commands_.end(),
                         [&](const CommandEntry& e) { return e.intf == command; });
  if (it != commands_.end()) commands_.erase(it);
}

int32_t TQKPhysConnection::CommandCount() {
  std::lock_guard g(lock_);
  return int32_t(commands_.size());
}

TQKPtr<IQKPhysCommand> TQKPhysConnection::Commands(int32_t index) {
  std::lock_guard g(lock_);
  // An out-of-range index yields an empty pointer, and so does a command whose ObjTryAddRef fails.
  if (index < 0 || size_t(index) >= commands_.size()) return {};
  const CommandEntry& e = commands_[size_t(index)];
  // After a successful ObjTryAddRef the pointer is built with false, since the reference is
  // already taken; entries without obj pass true instead.
  if (e.obj && !e.obj->ObjTryAddRef()) return {};
  return TQKPtr<IQKPhysCommand>(e.intf, e.obj == nullptr);
}

// Copies references under lock_ so callers can call into the commands without holding it; commands
// whose ObjTryAddRef fails are skipped.
std::vector<TQKPtr<IQKPhysCommand>> TQKPhysConnection::SnapshotCommands() {
  std::vector<TQKPtr<IQKPhysCommand>> out;
  std::lock_guard g(lock_);
  out.reserve(commands_.size());
  for (const CommandEntry& e : commands_) {
    if (e.obj && !e.obj->ObjTryAddRef()) continue;
    out.emplace_back(e.intf, e.obj == nullptr);
  }
  return out;
}

void TQKPhysConnection::UnprepareAll(std::exception_ptr& first) {
  // Every command is unprepared even after one throws; only the first exception is kept for the
  // caller.
  for (auto& c : SnapshotCommands()) {
    try {
      c->Unprepare();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
}

// ---------------------------------------------------------------------------
// Cursor cap
// ---------------------------------------------------------------------------
void TQKPhysConnection::RegisterCursor(IQKPhysCommand* command) {
  // The cap comes from the connection's own resource options unless an external holder supplies
  // TQKTopResourceOptions, whose MaxCursors then wins. A cap of 0 or less turns eviction off.
  int32_t maxCursors = resource_->MaxCursors();
  if (IQKStanOptions* ext = externalOptions_.load()) {
    if (auto* top = dynamic_cast<TQKTopResourceOptions*>(ext->ResourceOptions())) maxCursors = top->MaxCursors();
  }
  struct Cand {
    TQKPtr<IQKPhysCommand> cmd;
    bool disconnectable;
    uint32_t activity;
  };
  // Declared outside the lock: releasing a reference may destroy a command,
  // which unlists itself under the lock.
  std::vector<Cand> all;
  std::vector<TQKPtr<IQKPhysCommand>> victims;
  {
    std::lock_guard g(lock_);
    // Example: with maxCursors 10 and 10 cursors open, 11 > 10 starts eviction; with 9 open,
    // nothing is evicted.
    if (maxCursors > 0 && openCursors_ + 1 > maxCursors) {
      for (const CommandEntry& e : commands_) {
        if (e.obj && !e.obj->ObjTryAddRef()) continue;
        TQKPtr<IQKPhysCommand> c(e.intf, e.obj == nullptr);
        bool disc = false;
        if (IQKStanOptions* o = c->Options())
          if (TQKResourceOptions* r = o->ResourceOptions()) disc = r->Disconnectable();
        uint32_t act = c->ActivityCount();
        all.push_back({std::move(c), disc, act});
      }
      // Disconnectable commands first, each group by descending activity;
      // the walk from the end meets the least active disconnectable ones.
      std::stable_sort(all.begin(), all.end(), [](const Cand& a, const Cand& b) {
        // When the flags differ, the disconnectable entry sorts first.
        if (a.disconnectable != b.disconnectable) return a.disconnectable;
        return a.activity > b.activity;
      });
      // Example: maxCursors 10 gives a quota of 8 victims; maxCursors 3 gives 240 / 100 = 2.
      const int64_t quota = int64_t(maxCursors) * 80 / 100;
      // The registering command and inactive commands are never picked; the walk stops at the
      // quota or at the first entry of the non-disconnectable group.
      for (auto it = all.rbegin(); it != all.rend() && int64_t(victims.size()) < quota; ++it)
        if (it->disconnectable && it->cmd.Get() != command &&
            it->cmd->State() != cmdInactive)
          victims.push_back(it->cmd);
    }
  }
  // Non-victim candidates are released here, outside the lock, so a command destroyed by the
  // release can unlist itself.
  all.clear();
  // Unpreparing calls back into UnregisterCursor: outside the lock.
  for (auto& v : victims) v->Unprepare();
  // Victims are released before lock_ is taken again, for the same reason.
  victims.clear();
  std::lock_guard g(lock_);
  // The count grows even when nothing could be evicted, so it can exceed maxCursors.
  ++openCursors_;
}

void TQKPhysConnection::UnregisterCursor(IQKPhysCommand*) noexcept {
  std::lock_guard g(lock_);
  // The count never drops below zero, even for an unmatched unregister.
  if (openCursors_ > 0) --openCursors_;
}

int32_t TQKPhysConnection::OpenCursors() {
  std::lock_guard g(lock_);
  return openCursors_;
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------
void TQKPhysConnection::Open() {
  bool closed;
  {
    std::lock_guard g(lock_);
    // The check and the move to csConnecting share the lock, so of two concurrent Opens only one
    // sees csDisconnected.
    closed = state_.load() == csDisconnected;
    if (closed) state_.store(csConnecting, std::memory_order_release);
  }
  if (!closed) {
    // A true result from QKRaiseError makes Open return without connecting.
    if (QKRaiseError(static_cast<IQKPhysConnection*>(this), kPhys, {}, ecPhysConnectionMustBeInactive)) return;
  }
  try {
    InternalConnect();
    if (TQKPtr<IQKStanConnectionDef> def = ConnectionDef()) {
      // Default schema and catalog are read from the definition only after the session is up.
      defaultSchema_ = def->GetAsString("MetaDefSchema");
      defaultCatalog_ = def->GetAsString("MetaDefCatalog");
    }
    DropMetadataCache();
  } catch (...) {
    // Any failure in connecting or reading the definition puts the state back to csDisconnected
    // before the exception goes on.
    state_.store(csDisconnected, std::memory_order_release);
    throw;
  }
  std::lock_guard g(lock_);
  // The serial restarts at 0 on every successful Open, so the first StartTransaction afterwards
  // returns 1.
  txSerial_.store(0);
  state_.store(csConnected, std::memory_order_release);
}

void TQKPhysConnection::Close() {
  {
    std::unique_lock g(lock_);
    if (state_.load() != csConnected) {
      // The lock is dropped before raising; a true result returns with the state unchanged.
      g.unlock();
      if (QKRaiseError(static_cast<IQKPhysConnection*>(this), kPhys, {}, ecPhysConnectionMustBeActive)) return;
    }
    // csDisconnecting makes Open and a second Close refuse, while Commit and Rollback still accept
    // it.
    state_.store(csDisconnecting, std::memory_order_release);
  }
  std::exception_ptr first;
  // Commands are unprepared before any transaction level is ended.
  UnprepareAll(first);
  {
    std::lock_guard g(lock_);
    const TQKPhysTxCaps caps = TxCaps();
    const TQKTxDisconnectAction action = TxOptions()->DisconnectAction();
    // Each TxEndLocked pops one level even when it throws, so the loop ends. Any action other than
    // xdCommmit rolls back; xdNone ends nothing and the clear below just drops the levels.
    while (!tx_.empty() && action != xdNone) {
      try {
        TxEndLocked(caps, action == xdCommmit);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    tx_.clear();
    txDepth_.store(0);
    autoCommitID_ = 0;
    openCursors_ = 0;
  }
  // The disconnect completes even after a failed commit; the error follows.
  try {
    // The session is ended even when a transaction end failed; the first error is rethrown only
    // after the state reaches csDisconnected.
    InternalDisconnect();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  DropMetadataCache();
  state_.store(csDisconnected, std::memory_order_release);
  if (first) std::rethrow_exception(first);
}

void TQKPhysConnection::ForceDisconnect() {
  for (auto& c : SnapshotCommands()) {
    try {
      TQKPhysCommandState s = c->State();
      // Running work is aborted before the unprepare; errors from either are dropped.
      if (s == cmdExecuting || s == cmdFetching) c->AbortJob(true);
      c->Unprepare();
    } catch (...) {
      // The connection goes down below whatever the command's state.
    }
  }
  // Close runs only when connected, so a connection that is already down raises no error here.
  if (state_.load() == csConnected) Close();
}

void TQKPhysConnection::TakenFromPool() {
  // Reopens a session that ReturnedToPool ended after a failed rollback. If Open throws, inPool_
  // stays true, since the store comes after it.
  if (state_.load() == csDisconnected) Open();
  inPool_.store(false, std::memory_order_release);
}

void TQKPhysConnection::ReturnedToPool() {
  inPool_.store(true, std::memory_order_release);
  std::exception_ptr ignored;
  // Unprepare errors are discarded: returning to the pool does not fail on them.
  UnprepareAll(ignored);
  bool failed = false;
  {
    std::lock_guard g(lock_);
    const TQKPhysTxCaps caps = TxCaps();
    // The next user must not inherit a server transaction: every level is
    // rolled back whatever DisconnectAction says.
    while (!tx_.empty()) {
      try {
        TxEndLocked(caps, false);
      } catch (...) {
        failed = true;
      }
    }
    txDepth_.store(0);
    autoCommitID_ = 0;
    openCursors_ = 0;
  }
  if (failed && state_.load() == csConnected) {
    // The server may still hold the transaction: end the session; the next
    // TakenFromPool reconnects.
    try {
      InternalDisconnect();
    } catch (...) {
      QKShowCaught("Connection: ending the session after a failed transaction end");
    }
    // The state goes to csDisconnected even when InternalDisconnect threw, so TakenFromPool will
    // call Open.
    state_.store(csDisconnected, std::memory_order_release);
  }
  externalTx_.store(nullptr);
  // Transaction options return to their defaults with no pending change, so the next user's first
  // transaction applies none.
  ownTx_.Assign(TQKTxOptions());
  ownTx_.ClearChanged();
  externalOptions_.store(nullptr);
  SetErrorHandler(nullptr);
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------
void TQKPhysConnection::CheckTxSupported(const TQKPhysTxCaps& caps) {
  if (!caps.supported && QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), kPhys)) return;
}

uint32_t TQKPhysConnection::NextTxID() noexcept {
  // Ids start at 1: 0 stands for "no automatic transaction".
  if (++lastTxID_ == 0 || lastTxID_ > 2147483646u) lastTxID_ = 1;
  return lastTxID_;
}

uint32_t TQKPhysConnection::InnermostTxIDLocked() const noexcept {
  // Savepoint entries carry id 0 and are skipped; the result is the innermost real transaction's
  // id, or 0 when there is none.
  for (auto it = tx_.rbegin(); it != tx_.rend(); ++it)
    if (it->id != 0) return it->id;
  return 0;
}

void TQKPhysConnection::ApplyTxChangesLocked() {
  TQKTxOptions* o = TxOptions();
  // Pending changes are applied only when a real transaction is about to begin or, under
  // auto-commit DBMSs, between statements.
  if (o->Changed() == 0) return;
  InternalTxChanged();
  o->ClearChanged();
}

bool TQKPhysConnection::TxStartLocked(const TQKPhysTxCaps& caps) {
  // Example without nesting but with savepoints: a stack of one entry gets savepoint "SP_1",
  // pushed with id 0; the next one gets "SP_2". Without savepoints, a swallowed error returns
  // false with nothing pushed.
  if (!tx_.empty() && !caps.nested) {
    if (!caps.savepoints) {
      if (QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), kPhys)) return false;
    }
    std::string name = "SP_" + std::to_string(tx_.size());
    InternalTxSetSavepoint(name);
    tx_.push_back({0, std::move(name)});
  } else {
    ApplyTxChangesLocked();
    uint32_t id = NextTxID();
    InternalTxBegin(id);
    tx_.push_back({id, {}});
  }
  // txDepth_ mirrors the stack size so InTransaction can be read without the lock.
  txDepth_.store(int32_t(tx_.size()), std::memory_order_release);
  return true;
}

void TQKPhysConnection::TxEndLocked(const TQKPhysTxCaps& caps, bool commit) {
  // A level is a real transaction when it is the last one left or the DBMS nests; otherwise it is
  // a savepoint.
  const bool real = tx_.size() == 1 || caps.nested;
  const TxEntry level = tx_.back();
  try {
    if (real) {
      uint32_t id = InnermostTxIDLocked();
      if (commit)
        InternalTxCommit(id);
      else
        InternalTxRollback(id);
    } else {
      // For a stack of two, this rebuilds "SP_1", the name TxStartLocked gave when the stack held
      // one entry.
      std::string name = "SP_" + std::to_string(tx_.size() - 1);
      if (commit)
        InternalTxCommitSavepoint(name);
      else
        InternalTxRollbackSavepoint(name);
    }
  } catch (...) {
    if (commit) {
      // The server may still hold the level open: roll it back, then report
      // the commit's error.
      try {
        if (real)
          InternalTxRollback(InnermostTxIDLocked());
        else
          InternalTxRollbackSavepoint("SP_" + std::to_string(tx_.size() - 1));
      } catch (...) {
        QKShowCaught("Connection: rolling back after a failed commit");
      }
    }
    // Whether the end succeeds or fails, the level is popped and an automatic-commit id pointing
    // at it is cleared, keeping autoCommitID_ on a level that exists.
    if (level.id != 0 && level.id == autoCommitID_) autoCommitID_ = 0;
    tx_.pop_back();
    txDepth_.store(int32_t(tx_.size()), std::memory_order_release);
    throw;
  }
  if (level.id != 0 && level.id == autoCommitID_) autoCommitID_ = 0;
  tx_.pop_back();
  txDepth_.store(int32_t(tx_.size()), std::memory_order_release);
}

int32_t TQKPhysConnection::StartTransaction() {
  if (state_.load() != csConnected) {
    // A true result returns the current serial unchanged.
    if (QKRaiseError(static_cast<IQKPhysConnection*>(this), kPhys, {}, ecPhysConnectionMustBeActive)) return txSerial_.load();
  }
  const TQKPhysTxCaps caps = TxCaps();
  if (!caps.supported) {
    CheckTxSupported(caps);
    return txSerial_.load();
  }
  std::lock_guard g(lock_);
  if (!TxStartLocked(caps)) return txSerial_.load();
  // The serial rises only when a level was pushed: after Open the first call returns 1, the next
  // 2.
  return txSerial_.fetch_add(1) + 1;
}

void TQKPhysConnection::Commit() {
  TQKPhysConnectionState s = state_.load();
  // csDisconnecting is accepted as well as csConnected.
  if (s != csConnected && s != csDisconnecting) {
    if (QKRaiseError(static_cast<IQKPhysConnection*>(this), kPhys, {}, ecPhysConnectionMustBeActive)) return;
  }
  const TQKPhysTxCaps caps = TxCaps();
  if (!caps.supported) {
    CheckTxSupported(caps);
    return;
  }
  std::unique_lock g(lock_);
  // An empty stack is reported after unlocking; a true result returns without ending anything.
  if (tx_.empty()) {
    g.unlock();
    if (QKRaiseError(static_cast<IQKPhysConnection*>(this), kPhys, {}, ecPhysTransactionMustBeActive)) return;
  }
  TxEndLocked(caps, true);
}

void TQKPhysConnection::Rollback() {
  TQKPhysConnectionState s = state_.load();
  if (s != csConnected && s != csDisconnecting) {
    if (QKRaiseError(static_cast<IQKPhysConnection*>(this), kPhys, {}, ecPhysConnectionMustBeActive)) return;
  }
  const TQKPhysTxCaps caps = TxCaps();
  if (!caps.supported) {
    CheckTxSupported(caps);
    return;
  }
  std::unique_lock g(lock_);
  if (tx_.empty()) {
    g.unlock();
    if (QKRaiseError(static_cast<IQKPhysConnection*>(this), kPhys, {}, ecPhysTransactionMustBeActive)) return;
  }
  TxEndLocked(caps, false);
}

void TQKPhysConnection::TxAutoCommitPhase(int phase) {
  const TQKPhysTxCaps caps = TxCaps();
  if (!caps.supported) return;
  TQKTxOptions* o = TxOptions();
  if (caps.autoCommit) {
    // The DBMS commits by itself: only pending option changes, and no lock
    // unless there is one.
    if (phase == 0 && o->Changed() != 0 && txDepth_.load(std::memory_order_acquire) == 0) {
      std::lock_guard g(lock_);
      if (tx_.empty()) ApplyTxChangesLocked();
    }
    return;
  }
  // Without the AutoCommit option the statement runs in whatever transaction the user opened, or
  // none.
  if (!o->AutoCommit()) return;
  std::lock_guard g(lock_);
  if (phase == 0) {
    if (tx_.empty()) {
      // Phase 0 on an empty stack opens a real transaction and remembers its id; if a transaction
      // is already open, the statement joins it and no automatic id is kept.
      if (TxStartLocked(caps)) autoCommitID_ = tx_.back().id;
    } else {
      autoCommitID_ = 0;
    }
  } else if (autoCommitID_ != 0 && !tx_.empty() && InnermostTxIDLocked() == autoCommitID_ &&
             tx_.back().id == autoCommitID_) {
    TxEndLocked(caps, phase == 1);
  }
}

std::vector<std::string> TQKPhysConnection::TxStack() {
  std::lock_guard g(lock_);
  std::vector<std::string> out;
  // Example: a real transaction 3 with one savepoint gives {"3", "SP_1"}.
  for (const TxEntry& e : tx_) out.push_back(e.id != 0 ? std::to_string(e.id) : e.name);
  return out;
}

uint32_t TQKPhysConnection::AutoCommitID() {
  std::lock_guard g(lock_);
  return autoCommitID_;
}

// ---------------------------------------------------------------------------
// Defaults of the driver operations
// ---------------------------------------------------------------------------
// These cannot tell their caller that they did nothing: when an error
// handler swallows the error they abort silently, so the caller never
// records a savepoint, a rollback to one or a password change that did not
// happen.
void TQKPhysConnection::InternalTxSetSavepoint(const std::string&) {
  // The abort is thrown only when the report was swallowed, so the caller never records a
  // savepoint that was not set.
  if (QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), kPhys)) throw EQKAbort();
}

void TQKPhysConnection::InternalTxRollbackSavepoint(const std::string&) {
  if (QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), kPhys)) throw EQKAbort();
}

void TQKPhysConnection::InternalChangePassword(const std::string&, const std::string&,
                                               const std::string&) {
  if (QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), kPhys)) throw EQKAbort();
}

void TQKPhysConnection::ChangePassword(std::string_view newPassword) {
  TQKPtr<IQKStanConnectionDef> def = ConnectionDef();
  // Without a definition, empty strings go in as user and old password.
  InternalChangePassword(def ? def->GetUserName() : std::string(), def ? def->GetPassword() : std::string(),
                         std::string(newPassword));
}

}  // namespace qk
