// The driver manager, its shared core, connection hosts and the idle thread.
#include "phys/nzQKPhysManager.h"

#include <algorithm>
#include <random>

#include "phys/nzQKPhysIntfUnits.h"
#include "stan/nzQKStanFactory.h"

namespace qk {

namespace {
// Error category handed to every QKThrowError call in this file, as a one-element list.
const std::vector<std::string> kPhys{"Phys"};

// Raises ecPhysManagerStateRequired with the name of the state the caller needed, "Active" or
// "Inactive". Being noreturn lets callers such as DriverCount end without a return after it.
[[noreturn]] void RaiseManagerState(const char* need) {
  QKThrowError(kPhys, {TQKFmtArg(need)}, ecPhysManagerStateRequired);
}


// Draws a value in 0..2147483646 from one process-wide generator, seeded once from random_device.
// The mutex serializes the draws because mt19937 has no internal locking. Connection hosts use the
// value as their owner key in Lock calls on a definition. The values are random, not guaranteed
// distinct.
int32_t DrawHostID() {
  static std::mutex m;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard g(m);
  return int32_t(std::uniform_int_distribution<int32_t>(0, 2147483646)(rng));
}
}  // namespace

// ---------------------------------------------------------------------------
// Options holder: the top of the options chain. Counted, so connections keep
// their parent options alive even after the manager object is gone.
// ---------------------------------------------------------------------------
class TQKPhysManager::TOptionsHolder : public TQKComObject, public IQKStanOptions {
 public:
  // Each options block is built with this holder as its owner, so all four belong to the same
  // top-level options object.
  TOptionsHolder() : fetch_(this), format_(this), update_(this), resource_(this) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanOptions);
    return TQKComObject::QueryInterface(iid);
  }
  TQKFetchOptions* FetchOptions() override { return &fetch_; }
  TQKFormatOptions* FormatOptions() override { return &format_; }
  TQKUpdateOptions* UpdateOptions() override { return &update_; }
  TQKResourceOptions* ResourceOptions() override { return &resource_; }
  // Always clears parent and returns false, so any walk up the options chain stops at this holder.
  bool ParentOptions(IQKStanOptions*& parent) override {
    parent = nullptr;
    return false;
  }

 private:
  TQKFetchOptions fetch_;
  TQKFormatOptions format_;
  TQKUpdateOptions update_;
  TQKTopResourceOptions resource_;
};

// ---------------------------------------------------------------------------
// The idle thread
// ---------------------------------------------------------------------------
class TQKPhysManager::TIdleThread : public TQKThread {
 public:
  // Keeps a raw pointer. This holds up because the manager resets thread_ in its destructor before
  // its other members go.
  explicit TIdleThread(TQKPhysManager* m) noexcept : m_(m) {}
  // Stop(true) runs on destruction, so no Tick call can outlive the manager that owns this thread.
  ~TIdleThread() override { Stop(true); }

 protected:
  // Runs every IdleInterval (the manager's tickInterval) or sooner after Wakeup. Host sweeping and
  // the end of Close both happen inside Tick.
  void DoIdle() override { m_->Tick(); }

 private:
  TQKPhysManager* m_;  // owns the thread and joins it before going
};

// ---------------------------------------------------------------------------
// TQKPhysManagerCore
// ---------------------------------------------------------------------------
TQKPhysManagerCore::TQKPhysManagerCore(TQKPhysManagerTimings t, IQKStanOptions* opts)
    : timings(t), options(opts) {}

// The result is a snapshot and may be stale once the lock is released. Callers that act on it
// check again under lock_, as Open and CreateConnection do.
TQKPhysManagerState TQKPhysManagerCore::State() const {
  std::lock_guard g(lock_);
  return state_;
}

// Copies the IDs in host order under the lock. The state is not checked, so this also answers
// while inactive.
std::vector<std::string> TQKPhysManagerCore::DriverIDList() const {
  std::lock_guard g(lock_);
  std::vector<std::string> out;
  for (auto& h : hosts_) out.push_back(h->DriverID());
  return out;
}

// Copies the callback under lock_ and calls it after the lock is released. The wake target
// therefore never runs with lock_ held, and clearing wake_ in the destructor only affects later
// calls.
void TQKPhysManagerCore::Wakeup() noexcept {
  std::function<void()> w;
  {
    std::lock_guard g(lock_);
    w = wake_;
  }
  if (w) w();
}

// Matches case-insensitively and returns the first host in list order. When the manager is not
// Active it raises if checkActive is set, and otherwise returns null. When it is Active and no
// host matches, it raises ecPhysDriverNotRegistered whatever checkActive says.
std::shared_ptr<TQKPhysDriverHost> TQKPhysManagerCore::FindDriverHost(std::string_view driverID,
                                                                      bool checkActive) {
  std::shared_ptr<TQKPhysDriverHost> host;
  bool active;
  {
    std::lock_guard g(lock_);
    active = state_ == msActive;
    if (active)
      for (auto& h : hosts_)
        if (QKSameTextNoCase(h->DriverID(), driverID)) {
          host = h;
          break;
        }
  }
  // Both errors are raised only after lock_ has been released.
  if (!active) {
    if (checkActive) RaiseManagerState("Active");
    return {};
  }
  if (!host) QKThrowError(kPhys, {TQKFmtArg(driverID)}, ecPhysDriverNotRegistered);
  return host;
}

// A null result only means the manager was inactive and checkActive was false. An unknown ID
// raises inside FindDriverHost.
TQKPtr<IQKPhysDriver> TQKPhysManagerCore::CreateDriver(std::string_view driverID, bool checkActive) {
  std::shared_ptr<TQKPhysDriverHost> host = FindDriverHost(driverID, checkActive);
  if (!host) return {};
  return host->AcquireDriver();
}

// ---------------------------------------------------------------------------
// TQKPhysConnectionHost
// ---------------------------------------------------------------------------
TQKPhysConnectionHost::TQKPhysConnectionHost(std::weak_ptr<TQKPhysManagerCore> core,
                                             TQKPtr<IQKStanConnectionDef> def)
    : core_(std::move(core)),
      def_(std::move(def)),
      pooled_(def_ && def_->GetPooled()),
      private_(!def_ || def_->GetStyle() == stPrivate),
      hostID_(DrawHostID()) {}

// Runs once per host and is skipped for private definitions or when there is no definition. A
// pooled host blocks change and delete for its whole life. An unpooled host blocks delete only,
// and ConnectionCreated tightens that while connections exist.
void TQKPhysConnectionHost::MarkDefinition() {
  // The definition is in use: no delete, and no change while pooled.
  if (private_ || marked_) return;
  def_->Lock(hostID_, pooled_ ? TQKDefinitionLocks{dlChange, dlDelete} : TQKDefinitionLocks{dlDelete});
  marked_ = true;
}

// The pool is closed first so the pooled connections go before the definition lock is lifted. An
// empty lock set then releases what hostID_ held.
TQKPhysConnectionHost::~TQKPhysConnectionHost() {
  ClosePool();
  if (marked_) {
    try {
      def_->Lock(hostID_, {});
    } catch (...) {
      // Another owner took the definition meanwhile; its lock stays.
    }
  }
}

// Answers only IQKStanObjectHost and returns null for every other IID, with no base-class
// fallback.
void* TQKPhysConnectionHost::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanObjectHost);
  return nullptr;
}

// A definition named "Main" gives "connection Main"; a missing or unnamed definition gives
// "connection".
std::string TQKPhysConnectionHost::ObjectKindName() {
  std::string name = def_ ? def_->GetName() : std::string();
  return name.empty() ? std::string("connection") : "connection " + name;
}

// The pool opened in StartPool receives this host as its object host. Unlike NewConnection, this
// returns null instead of raising when the core is gone or not Active.
TQKPtr<IQKStanObject> TQKPhysConnectionHost::CreateObject() {
  auto core = core_.lock();
  if (!core || core->State() != msActive) return {};
  TQKPtr<IQKPhysConnection> c = NewConnection();
  return QKSupports<IQKStanObject>(c);
}

// The driver ID comes from the definition, or is "DBX" when there is none. FindDriverHost is
// called with checkActive true, so it raises when the manager is inactive or the ID is unknown,
// and a host is returned otherwise.
TQKPtr<IQKPhysConnection> TQKPhysConnectionHost::NewConnection() {
  auto core = core_.lock();
  if (!core) RaiseManagerState("Active");
  std::string id = def_ ? def_->GetDriverID() : std::string("DBX");
  std::shared_ptr<TQKPhysDriverHost> dh = core->FindDriverHost(id, true);
  TQKPtr<IQKPhysDriver> driver = dh->AcquireDriver();
  TQKPhysDriverClassPtr cls = dh->DriverClass();
  if (!cls) QKThrowError(kPhys, {TQKFmtArg("create driver interface")}, ecPhysBadState);
  auto* obj = dynamic_cast<TQKPhysDriver*>(driver.Get());
  // The connection receives the concrete driver and a shared reference to this host, which keeps
  // the host alive after the manager drops it from connHosts_. This requires the host to be owned
  // by a shared_ptr, as CreateConnection's make_shared ensures.
  TQKPtr<TQKPhysConnection> c = cls->createConnection(*obj, shared_from_this());
  return TQKPtr<IQKPhysConnection>(static_cast<IQKPhysConnection*>(c.Get()));
}

// Idempotent under poolLock_. The flag is set before Open, so a failed Open is not retried: pool_
// stays null and AcquireConnection raises the Active-state error.
void TQKPhysConnectionHost::StartPool() {
  if (!pooled_) return;
  std::lock_guard g(poolLock_);
  if (poolStarted_) return;
  poolStarted_ = true;
  TQKPtr<IQKStanObjectFactory> pool = QKCreateInterface<IQKStanObjectFactory>();
  pool->Open(this, def_.Get());
  pool_ = std::move(pool);
}

// Moves the pool out under the lock and closes it after the lock is released, so Close never runs
// under poolLock_. A second call finds pool_ empty and returns. Because poolStarted_ stays set, a
// closed pool is not reopened.
void TQKPhysConnectionHost::ClosePool() noexcept {
  TQKPtr<IQKStanObjectFactory> pool;
  {
    std::lock_guard g(poolLock_);
    pool = std::move(pool_);
  }
  if (!pool) return;
  try {
    pool->Close();
  } catch (...) {
    // Closing frees the pooled connections; nothing else to undo.
  }
}

// Returns a counted copy, so the caller can keep using the pool after ClosePool clears pool_.
TQKPtr<IQKStanObjectFactory> TQKPhysConnectionHost::Pool() {
  std::lock_guard g(poolLock_);
  return pool_;
}

// An unpooled host makes a fresh connection on every call. A pooled host opens its pool on first
// use. A null pool here means it was closed or failed to open.
TQKPtr<IQKPhysConnection> TQKPhysConnectionHost::AcquireConnection() {
  if (!pooled_) return NewConnection();
  StartPool();
  TQKPtr<IQKStanObjectFactory> pool = Pool();
  if (!pool) RaiseManagerState("Active");
  TQKPtr<IQKStanObject> o = pool->Acquire();
  return QKSupports<IQKPhysConnection>(o);
}

// live_ counts this host's connections. The first one (0 to 1) of a marked, unpooled host widens
// the lock to change plus delete; pooled hosts hold both already. Failures are reported rather
// than thrown, because the method is noexcept.
void TQKPhysConnectionHost::ConnectionCreated() noexcept {
  if (live_.fetch_add(1) == 0 && marked_ && !pooled_) {
    try {
      def_->Lock(hostID_, {dlChange, dlDelete});
    } catch (...) {
      QKShowCaught("Driver manager: locking the definition of a live connection");
    }
  }
}

// When the last connection goes (1 to 0), the lock drops back to delete-only, matching what
// MarkDefinition set for unpooled hosts.
void TQKPhysConnectionHost::ConnectionDestroyed() noexcept {
  if (live_.fetch_sub(1) == 1 && marked_ && !pooled_) {
    try {
      def_->Lock(hostID_, {dlDelete});
    } catch (...) {
      QKShowCaught("Driver manager: relaxing the lock of a definition");
    }
  }
}

// ---------------------------------------------------------------------------
// TQKPhysManager
// ---------------------------------------------------------------------------
TQKPhysManager::TQKPhysManager(TQKPhysManagerTimings timings) : opts_(new TOptionsHolder()) {
  // The core gets a raw pointer to the options holder, whose counted reference opts_ keeps.
  core_ = std::make_shared<TQKPhysManagerCore>(timings, opts_.Get());
}

TQKPhysManager::~TQKPhysManager() {
  // Final release: stop what runs, give the drivers the shut-down time to
  // go, then join the thread. Nothing here raises.
  try {
    // Copies of the lists are taken so StopWork can run without lock_.
    std::vector<std::shared_ptr<TQKPhysConnectionHost>> pools;
    std::vector<std::shared_ptr<TQKPhysDriverHost>> hosts;
    {
      // shutdown_ serializes this teardown with Open, Close and Tick.
      std::lock_guard sd(shutdown_);
      {
        std::lock_guard g(core_->lock_);
        // Only an Active manager has pools and hosts to stop. Any other state just moves to
        // Terminating.
        bool wasActive = core_->state_ == msActive;
        core_->state_ = msTerminating;
        if (wasActive) {
          pools = core_->connHosts_;
          hosts = core_->hosts_;
        }
      }
      StopWork(pools, hosts);
    }
    // Drops the local references, so hosts that Tick erases from hosts_ are actually freed.
    pools.clear();
    hosts.clear();
    // Wakes the idle thread so a sweep happens soon. In the Terminating state, Tick notifies
    // closed_ once hosts_ is empty.
    if (thread_) thread_->Wakeup();
    // The wait ends early when hosts_ empties, or after shutdownTimeout milliseconds. Running out
    // of time is not an error here.
    std::unique_lock g(core_->lock_);
    core_->closed_.wait_for(g, std::chrono::milliseconds(core_->timings.shutdownTimeout),
                            [&] { return core_->hosts_.empty(); });
  } catch (...) {
    QKShowCaught("Driver manager: waiting for the connections to close");
  }
  {
    // wake_ is cleared before the thread is destroyed, so a later Core::Wakeup from anything still
    // holding the core cannot reach a freed thread.
    std::lock_guard g(core_->lock_);
    core_->wake_ = nullptr;
  }
  thread_.reset();  // stops and joins
  // Hosts still held by drivers in use stay alive through those drivers.
  std::vector<std::shared_ptr<TQKPhysConnectionHost>> conn;
  {
    // Both lists are emptied under the lock, and the taken pools are closed after it is released.
    std::lock_guard g(core_->lock_);
    conn.swap(core_->connHosts_);
    core_->hosts_.clear();
  }
  for (auto& h : conn) h->ClosePool();
}

// The four option getters forward to the holder, so the manager and the core see the same option
// objects.
TQKFetchOptions* TQKPhysManager::FetchOptions() { return opts_->FetchOptions(); }
TQKFormatOptions* TQKPhysManager::FormatOptions() { return opts_->FormatOptions(); }
TQKUpdateOptions* TQKPhysManager::UpdateOptions() { return opts_->UpdateOptions(); }
TQKResourceOptions* TQKPhysManager::ResourceOptions() { return opts_->ResourceOptions(); }

void* TQKPhysManager::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKPhysManager);
  QK_QI(IQKPhysManagerMetadata);
  QK_QI(IQKStanOptions);
  QK_QI(IQKStanObject);
  return TQKComObject::QueryInterface(iid);
}

// Created lazily under defsLock_. The default file name comes from QK_DRIVER_DEF_FILE and the
// global one from the "DriverFile" registry value. FinishClose clears the contents but keeps the
// object.
TQKPtr<IQKStanDefinitions> TQKPhysManager::DriverDefs() {
  std::lock_guard g(defsLock_);
  if (!driverDefs_) {
    TQKPtr<IQKStanDefinitions> d(new TQKDefinitions());
    d->GetStorage()->SetDefaultFileName(QK_DRIVER_DEF_FILE);
    d->GetStorage()->SetGlobalFileName(QKRegistryValue("DriverFile"));
    driverDefs_ = std::move(d);
  }
  return driverDefs_;
}

// Created lazily under defsLock_, like DriverDefs, and likewise only cleared by FinishClose.
TQKPtr<IQKStanConnectionDefs> TQKPhysManager::ConnectionDefs() {
  std::lock_guard g(defsLock_);
  if (!connDefs_) connDefs_ = TQKPtr<IQKStanConnectionDefs>(new TQKConnectionDefs());
  return connDefs_;
}

void TQKPhysManager::SetOnDriverHostStateChange(std::function<void(TQKPhysDriverHost&)> f) {
  // Stored on the core, which every driver host is constructed with.
  core_->onDriverHostStateChange = std::move(f);
}

// Every caller invokes this without lock_ held.
void TQKPhysManager::FireStateChange() {
  if (OnStateChange) OnStateChange(*this);
}

// Starts the thread once, and it persists across Close and Open cycles. wake_ is set only after
// Start, under lock_, so Core::Wakeup never sees a half-made callback.
void TQKPhysManager::StartThread() {
  if (thread_) return;
  thread_ = std::make_unique<TIdleThread>(this);
  thread_->IdleInterval = core_->timings.tickInterval;
  thread_->Start();
  TIdleThread* t = thread_.get();
  std::lock_guard g(core_->lock_);
  core_->wake_ = [t] { t->Wakeup(); };
}

void TQKPhysManager::Open() {
  std::lock_guard sd(shutdown_);
  // Opening requires Inactive. A manager that is Stopping must finish first.
  if (core_->State() != msInactive) RaiseManagerState("Inactive");
  // Hosts from the driver definitions, in file order (read outside the lock).
  TQKPtr<IQKStanDefinitions> defs = DriverDefs();
  std::vector<std::shared_ptr<TQKPhysDriverHost>> made;
  // Each definition becomes one host. For example, an entry "MyPG" with BaseDriverID "PG" gets
  // host ID MyPG and base ID PG, and the "PG" definition becomes its parent if it has none. An
  // entry without a base uses its own name for both IDs.
  for (int32_t i = 0, n = defs->Count(); i < n; ++i) {
    TQKPtr<IQKStanDefinition> d = defs->Items(i);
    std::string id = d->GetName();
    std::string base = d->GetAsString("BaseDriverID");
    if (!base.empty() && !d->GetParent())
      if (TQKPtr<IQKStanDefinition> parent = defs->FindDefinition(base)) d->SetParent(parent.Get());
    made.push_back(std::make_shared<TQKPhysDriverHost>(core_, id, base.empty() ? id : base, d));
  }
  std::vector<TQKPhysDriverClassPtr> pending;
  {
    std::lock_guard g(core_->lock_);
    // The state is checked again under lock_ before the new hosts are installed.
    if (core_->state_ != msInactive) {
      // Re-checked under the exclusive lock.
    } else {
      core_->hosts_ = std::move(made);
      core_->state_ = msActive;
      pending.swap(core_->pending_);
      made.clear();
    }
  }
  // made is still non-empty only when that recheck failed.
  if (!made.empty()) RaiseManagerState("Inactive");
  StartThread();
  FireStateChange();
  // Every queued class is registered even if one fails. The first failure is rethrown at the end
  // and any later ones are dropped.
  std::exception_ptr first;
  for (auto& cls : pending) {
    try {
      RegisterDriverClass(cls);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// When the manager is not Active, the class is queued in pending_ for the next Open. Otherwise it
// goes to every host whose base ID matches case-insensitively. If none matches, a host with no
// definition is added, using the base ID for both IDs. Register runs after lock_ is released.
void TQKPhysManager::RegisterDriverClass(TQKPhysDriverClassPtr cls) {
  std::vector<std::shared_ptr<TQKPhysDriverHost>> matching;
  {
    std::lock_guard g(core_->lock_);
    if (core_->state_ != msActive) {
      core_->pending_.push_back(std::move(cls));
      return;
    }
    for (auto& h : core_->hosts_)
      if (QKSameTextNoCase(h->BaseDriverID(), cls->baseDriverID)) matching.push_back(h);
    if (matching.empty()) {
      auto h = std::make_shared<TQKPhysDriverHost>(core_, cls->baseDriverID, cls->baseDriverID,
                                                   TQKPtr<IQKStanDefinition>());
      core_->hosts_.push_back(h);
      matching.push_back(std::move(h));
    }
  }
  for (auto& h : matching) h->Register(cls);
}

TQKPtr<IQKPhysDriver> TQKPhysManager::CreateDriver(std::string_view driverID, bool checkActive) {
  return core_->CreateDriver(driverID, checkActive);
}

// A null definition raises ecPhysDriverNotRegistered with an empty argument. keep holds a
// reference for the whole call. Hosts are matched by definition object identity, not by name.
TQKPtr<IQKPhysConnection> TQKPhysManager::CreateConnection(IQKStanConnectionDef* def, bool checkActive) {
  if (!def) QKThrowError(kPhys, {TQKFmtArg("")}, ecPhysDriverNotRegistered);
  TQKPtr<IQKStanConnectionDef> keep(def);
  std::shared_ptr<TQKPhysConnectionHost> host;
  {
    std::lock_guard g(core_->lock_);
    if (core_->state_ == msActive)
      for (auto& h : core_->connHosts_)
        if (h->Definition().Get() == def) {
          host = h;
          break;
        }
    if (core_->state_ != msActive) {
      // fall through to the state check below, outside the lock
    }
  }
  // The state is read again, so a manager that stopped after the lookup is reported through
  // checkActive.
  TQKPhysManagerState st = core_->State();
  if (st != msActive) {
    if (checkActive) RaiseManagerState("Active");
    return {};
  }
  if (!host) {
    // Made outside the lock (the definition is marked in use), then
    // inserted unless another thread inserted one for the same object.
    auto made = std::make_shared<TQKPhysConnectionHost>(core_, keep);
    {
      std::lock_guard g(core_->lock_);
      for (auto& h : core_->connHosts_)
        if (h->Definition().Get() == def) {
          host = h;
          break;
        }
      // A host is inserted only while still Active. Otherwise made is left over and discarded.
      if (!host && core_->state_ == msActive) {
        core_->connHosts_.push_back(made);
        host = made;
        made.reset();
      }
    }
    // A leftover host with no match found means the state left Active between the two checks.
    if (made && !host) RaiseManagerState("Active");
    // A host that lost the race goes here, outside the lock; it never marked
    // the definition.
    if (!made) host->MarkDefinition();
  }
  return host->AcquireConnection();
}

// Text containing '=' is parsed into a new, unnamed definition object. Anything else is looked up
// as a definition name. Since hosts match by identity, each parsed text gets its own connection
// host.
TQKPtr<IQKPhysConnection> TQKPhysManager::CreateConnection(std::string_view text, bool checkActive) {
  TQKPhysManagerState st = core_->State();
  if (st != msActive) {
    if (checkActive) RaiseManagerState("Active");
    return {};
  }
  TQKPtr<IQKStanConnectionDefs> defs = ConnectionDefs();
  TQKPtr<IQKStanConnectionDef> def;
  if (text.find('=') != std::string_view::npos) {
    TQKPtr<IQKStanDefinition> d = defs->CreateDefinition();
    d->ParseString(text, nullptr, nullptr);
    def = QKSupports<IQKStanConnectionDef>(d);
  } else {
    def = defs->ConnectionDefByName(text);
  }
  return CreateConnection(def.Get(), checkActive);
}

// Always returns a null pointer.
TQKPtr<IQKPhysConnectionMetadata> TQKPhysManager::CreateDefaultConnectionMetadata() {
  return {};
}

// Returns the number of driver hosts while Active, and raises otherwise.
int32_t TQKPhysManager::DriverCount() {
  {
    std::lock_guard g(core_->lock_);
    if (core_->state_ == msActive) return int32_t(core_->hosts_.size());
  }
  RaiseManagerState("Active");
}

// An index out of range, or a manager that is not Active, gives an empty string instead of an
// error.
std::string TQKPhysManager::DriverIDs(int32_t index) {
  std::lock_guard g(core_->lock_);
  if (core_->state_ == msActive && index >= 0 && size_t(index) < core_->hosts_.size())
    return core_->hosts_[size_t(index)]->DriverID();
  return {};
}

TQKPtr<IQKPhysDriverMetadata> TQKPhysManager::CreateDriverMetadata(std::string_view driverID) {
  // Raises when the manager is inactive or the ID is unknown, because checkActive is true.
  TQKPtr<IQKPhysDriver> d = CreateDriver(driverID, true);
  return d ? d->CreateMetadata() : TQKPtr<IQKPhysDriverMetadata>();
}

// Closes the pools first. It then replaces pending_ with the class of each host that has one, so
// the next Open registers them again. Finally each host begins stopping and its driver's
// connections are closed.
void TQKPhysManager::StopWork(std::vector<std::shared_ptr<TQKPhysConnectionHost>>& pools,
                              std::vector<std::shared_ptr<TQKPhysDriverHost>>& hosts) {
  for (auto& p : pools) p->ClosePool();
  std::vector<TQKPhysDriverClassPtr> again;
  for (auto& h : hosts)
    if (TQKPhysDriverClassPtr c = h->DriverClass()) again.push_back(std::move(c));
  {
    std::lock_guard g(core_->lock_);
    core_->pending_ = std::move(again);
  }
  for (auto& h : hosts) {
    if (TQKPtr<TQKPhysDriver> d = h->BeginStop()) {
      try {
        d->CloseConnections();
      } catch (...) {
        // A connection that fails to close still goes when released.
      }
    }
  }
}

// From Active, the state becomes Stopping and there is work to stop. From Inactive, it becomes
// Stopping with nothing to stop, so the next Tick returns it to Inactive and fires a state change.
// Stopping or Terminating raises.
void TQKPhysManager::Close(bool wait) {
  {
    std::lock_guard sd(shutdown_);
    std::vector<std::shared_ptr<TQKPhysConnectionHost>> pools;
    std::vector<std::shared_ptr<TQKPhysDriverHost>> hosts;
    bool wrong = false;
    {
      std::lock_guard g(core_->lock_);
      if (core_->state_ == msActive) {
        core_->state_ = msStopping;
        pools = core_->connHosts_;
        hosts = core_->hosts_;
      } else if (core_->state_ == msInactive) {
        core_->state_ = msStopping;
      } else {
        wrong = true;
      }
    }
    if (wrong) RaiseManagerState("Active");
    StopWork(pools, hosts);
  }
  FireStateChange();
  // Without a thread (Open never ran), Tick runs here synchronously. With no hosts, it goes
  // straight to FinishClose.
  if (thread_)
    thread_->Wakeup();
  else
    Tick();
  // Without wait, this returns while stopping continues on the idle thread.
  if (!wait) return;
  // Raises ecPhysManagerShutdownTimeout if the manager is not Inactive within shutdownTimeout
  // milliseconds.
  if (!WaitInactive(core_->timings.shutdownTimeout)) QKThrowError(kPhys, {}, ecPhysManagerShutdownTimeout);
  std::this_thread::yield();
}

// Returns true once the state is Inactive, or false after ms milliseconds. FinishClose does the
// notifying.
bool TQKPhysManager::WaitInactive(uint32_t ms) {
  std::unique_lock g(core_->lock_);
  return core_->closed_.wait_for(g, std::chrono::milliseconds(ms),
                                 [&] { return core_->state_ == msInactive; });
}

// Sweeps a copy of the hosts in reverse order. A Sweep that returns true marks its host for
// removal, and removal matches by pointer under lock_. In Terminating it notifies the destructor;
// in Stopping, once no hosts are left, it finishes the Close.
void TQKPhysManager::Tick() {
  std::lock_guard sd(shutdown_);
  std::vector<std::shared_ptr<TQKPhysDriverHost>> hosts;
  TQKPhysManagerState st;
  {
    std::lock_guard g(core_->lock_);
    hosts = core_->hosts_;
    st = core_->state_;
  }
  const bool stopping = st == msStopping || st == msTerminating;
  // The same tick count and driverIdleTimeout are passed to every Sweep in this pass.
  const uint32_t now = QKGetTickCount();
  std::vector<TQKPhysDriverHost*> removed;
  for (auto it = hosts.rbegin(); it != hosts.rend(); ++it)
    if ((*it)->Sweep(stopping, now, core_->timings.driverIdleTimeout)) removed.push_back(it->get());
  bool empty = false;
  {
    std::lock_guard g(core_->lock_);
    if (!removed.empty())
      std::erase_if(core_->hosts_, [&](const std::shared_ptr<TQKPhysDriverHost>& h) {
        return std::find(removed.begin(), removed.end(), h.get()) != removed.end();
      });
    empty = core_->hosts_.empty();
    if (empty && st == msTerminating) core_->closed_.notify_all();
  }
  // The copies are released before FinishClose, so erased hosts are freed first.
  hosts.clear();
  if (stopping && empty && st == msStopping) FinishClose();
}

// Proceeds only while Stopping, so a repeated Tick or a Terminating manager returns at once.
// Definition contents are cleared but their objects are kept for the next Open. The switch to
// Inactive wakes WaitInactive.
void TQKPhysManager::FinishClose() {
  std::vector<std::shared_ptr<TQKPhysConnectionHost>> conn;
  {
    std::lock_guard g(core_->lock_);
    if (core_->state_ != msStopping) return;
    conn.swap(core_->connHosts_);
  }
  for (auto& h : conn) h->ClosePool();
  conn.clear();  // connection hosts go (connections still alive keep theirs)
  {
    std::lock_guard g(defsLock_);
    if (connDefs_) connDefs_->Clear();
    if (driverDefs_) driverDefs_->Clear();
  }
  {
    std::lock_guard g(core_->lock_);
    core_->state_ = msInactive;
    core_->closed_.notify_all();
  }
  FireStateChange();
}

// ---------------------------------------------------------------------------
// Process-wide entry points
// ---------------------------------------------------------------------------
TQKPtr<IQKPhysManager> QKPhysManager() { return QKCreateInterface<IQKPhysManager>(); }

// Forwards to the factory's manager. If that object is not a TQKPhysManager, nothing happens.
void QKPhysRegisterDriverClass(TQKPhysDriverClassPtr cls) {
  TQKPtr<IQKPhysManager> m = QKPhysManager();
  if (auto* impl = dynamic_cast<TQKPhysManager*>(m.Get())) impl->RegisterDriverClass(std::move(cls));
}

// call_once adds the startup hook at most once, however often this runs. The hook registers the
// factory for IQKPhysManager with fiSingleton.
void QKPhysRegister() {
  static std::once_flag once;
  std::call_once(once, [] {
    QKAddStartupHook([] {
      QKRegisterFactory(IQKPhysManager::IID, "TQKPhysManager", fiSingleton, [] {
        return TQKPtr<IQKUnknown>(static_cast<IQKPhysManager*>(new TQKPhysManager()));
      });
    });
  });
}

}  // namespace qk
