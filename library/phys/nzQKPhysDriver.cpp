// Driver hosts and the driver base.
#include "phys/nzQKPhysDriver.h"

#include <algorithm>

#include "phys/nzQKPhysConnection.h"
#include "phys/nzQKPhysManager.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {
const std::vector<std::string> kPhys{"Phys"};

// Raises ecPhysBadState with the verb as the only format argument; being noreturn, callers need no
// value after it.
[[noreturn]] void RaiseState(const char* verb) { QKThrowError(kPhys, {TQKFmtArg(verb)}, ecPhysBadState); }
}  // namespace

// ---------------------------------------------------------------------------
// TQKPhysDriverHost
// ---------------------------------------------------------------------------
TQKPhysDriverHost::TQKPhysDriverHost(std::weak_ptr<TQKPhysManagerCore> core, std::string driverID,
                                     std::string baseDriverID, TQKPtr<IQKStanDefinition> definition)
    : core_(std::move(core)), driverID_(std::move(driverID)), baseDriverID_(std::move(baseDriverID)),
      definition_(std::move(definition)) {}

TQKPhysDriverState TQKPhysDriverHost::State() const {
  std::lock_guard g(lock_);
  return state_;
}

TQKPhysDriverClassPtr TQKPhysDriverHost::DriverClass() const {
  std::lock_guard g(lock_);
  return cls_;
}

// Callers hold lock_; notify_all wakes AcquireDriver threads waiting for the host to leave
// drsInitializing or drsFinalizing.
void TQKPhysDriverHost::SetState(TQKPhysDriverState s) {
  state_ = s;
  changed_.notify_all();
}

void TQKPhysDriverHost::Register(TQKPhysDriverClassPtr cls) {
  {
    std::lock_guard g(lock_);
    // Only a host in drsLoaded accepts a class; success leaves cls empty, so a still-set cls below
    // means the state refused it, and the error is raised after the lock is released.
    if (state_ == drsLoaded) {
      cls_ = std::move(cls);
      SetState(drsRegistered);
      cls.reset();
    }
  }
  if (cls) RaiseState("register driver");
  // The state callback runs outside lock_ and only after a successful registration.
  if (auto c = Core(); c && c->onDriverHostStateChange) c->onDriverHostStateChange(*this);
}

TQKPtr<IQKPhysDriver> TQKPhysDriverHost::AcquireDriver() {
  TQKPhysDriverClassPtr cls;
  {
    std::unique_lock g(lock_);
    // A transition in progress on another thread ends soon; wait for it.
    changed_.wait(g, [&] { return state_ != drsInitializing && state_ != drsFinalizing; });
    // drsActive hands out another reference; drsIdle becomes active again; drsRegistered claims
    // creation by moving to drsInitializing, so other callers block in the wait above until it
    // ends.
    switch (state_) {
      case drsActive:
        return TQKPtr<IQKPhysDriver>(driver_.Get());
      case drsIdle:
        SetState(drsActive);
        return TQKPtr<IQKPhysDriver>(driver_.Get());
      case drsRegistered:
        SetState(drsInitializing);
        cls = cls_;
        break;
      case drsLoaded: {
        // The lock is released before raising the not-linked error.
        g.unlock();
        QKThrowError(kPhys,
                     {TQKFmtArg(driverID_),
                      TQKFmtArg("driver [" + baseDriverID_ + "] main unit is not linked")},
                     ecPhysDriverEntryNotRegistered);
      }
      default:
        g.unlock();
        RaiseState("create driver interface");
    }
  }
  // The driver's constructor runs outside the host's lock.
  TQKPtr<TQKPhysDriver> made;
  try {
    // The driver gets the host's shared pointer, so the host stays alive at least as long as the
    // driver.
    made = cls->createDriver(shared_from_this());
  } catch (...) {
    std::lock_guard g(lock_);
    // A failed constructor puts the host back to drsRegistered, and the notify wakes the threads
    // that were waiting.
    SetState(drsRegistered);  // the next request tries again
    throw;
  }
  // The caller's reference is built before made moves into driver_, which then holds the host's
  // own reference.
  TQKPtr<IQKPhysDriver> result(static_cast<IQKPhysDriver*>(made.Get()));
  {
    std::lock_guard g(lock_);
    driver_ = std::move(made);
    SetState(drsActive);
  }
  if (auto c = Core(); c && c->onDriverHostStateChange) c->onDriverHostStateChange(*this);
  return result;
}

// Reached from Release when the count falls to 1, which leaves only driver_ holding the driver.
void TQKPhysDriverHost::DriverReleasedToOne() noexcept {
  bool wake = false;
  TQKPtr<TQKPhysDriver> orphan;
  {
    std::lock_guard g(lock_);
    // Re-check under the lock: a CreateDriver may have taken a new reference.
    if (!driver_ || driver_->RefCount() != 1) return;
    if (core_.expired()) {
      // The manager is gone: no tick will come; the driver goes now.
      SetState(drsRegistered);
      orphan = std::move(driver_);
    } else if (state_ == drsActive) {
      SetState(drsIdle);
      idleSince_ = QKGetTickCount();
    } else if (state_ == drsStopping) {
      SetState(drsIdle);
      wake = true;
    }
  }
  // The orphaned driver's destructor runs here, after lock_ is released.
  orphan.Reset();  // outside the lock
  if (wake)
    if (auto c = Core()) c->Wakeup();
}

bool TQKPhysDriverHost::Sweep(bool stopping, uint32_t now, uint32_t idleTimeout) {
  TQKPtr<TQKPhysDriver> release;
  {
    std::lock_guard g(lock_);
    bool idle = state_ == drsIdle;
    // When stopping, loaded and registered hosts count as handled too, so they can be
    // unregistered; active, stopping and transitional hosts are skipped.
    bool handled = (stopping && (idle || state_ == drsLoaded || state_ == drsRegistered)) ||
                   (idle && uint32_t(now - idleSince_) >= idleTimeout);
    if (!handled) return false;
    if (idle) {
      // drsFinalizing makes AcquireDriver wait until the driver's destructor has finished.
      SetState(drsFinalizing);
      release = std::move(driver_);
    }
  }
  release.Reset();  // the driver's destructor runs outside the lock
  bool removable = false;
  {
    std::lock_guard g(lock_);
    // The state is reset only if no other transition replaced drsFinalizing while the lock was
    // released.
    if (state_ == drsFinalizing) {
      SetState(drsRegistered);
      idleSince_ = 0;
    }
    if (stopping) {
      // Stopping drops the registered class and returns the host to drsLoaded, the only state
      // reported as removable.
      if (state_ == drsRegistered) {
        cls_.reset();
        SetState(drsLoaded);
      }
      removable = state_ == drsLoaded;
    }
  }
  if (auto c = Core(); c && c->onDriverHostStateChange) c->onDriverHostStateChange(*this);
  return removable;
}

TQKPtr<TQKPhysDriver> TQKPhysDriverHost::BeginStop() {
  std::lock_guard g(lock_);
  // Only an active driver is told to stop; the returned reference lets the caller run
  // CloseConnections outside the host's lock.
  if (state_ != drsActive) return {};
  SetState(drsStopping);
  return driver_;
}

// ---------------------------------------------------------------------------
// TQKPhysDriver
// ---------------------------------------------------------------------------
TQKPhysDriver::TQKPhysDriver(std::shared_ptr<TQKPhysDriverHost> host) : host_(std::move(host)) {}

TQKPhysDriver::~TQKPhysDriver() = default;

void* TQKPhysDriver::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKPhysDriver);
  QK_QI(IQKPhysDriverMetadata);
  QK_QI(IQKStanObject);
  return TQKComObject::QueryInterface(iid);
}

int32_t TQKPhysDriver::Release() noexcept {
  // The host outlives this call even when the object goes.
  std::shared_ptr<TQKPhysDriverHost> host = host_;
  // A result of 1 means only the host's reference remains, so the host may mark the driver idle.
  int32_t r = ObjRelease(1);
  if (r == 1) host->DriverReleasedToOne();
  return r;
}

void TQKPhysDriver::AddConnection(TQKPhysConnection* c) {
  std::lock_guard g(connLock_);
  connections_.push_back(c);
}

void TQKPhysDriver::RemoveConnection(TQKPhysConnection* c) noexcept {
  std::lock_guard g(connLock_);
  auto it = std::find(connections_.begin(), connections_.end(), c);
  if (it != connections_.end()) connections_.erase(it);
}

std::vector<TQKPtr<TQKPhysConnection>> TQKPhysDriver::SnapshotConnections() {
  std::vector<TQKPtr<TQKPhysConnection>> out;
  std::lock_guard g(connLock_);
  out.reserve(connections_.size());
  for (TQKPhysConnection* c : connections_)
    if (c->ObjTryAddRef()) out.emplace_back(c, false);
  return out;
}

int32_t TQKPhysDriver::ConnectionCount() {
  std::lock_guard g(connLock_);
  return int32_t(connections_.size());
}

TQKPtr<IQKPhysConnection> TQKPhysDriver::Connections(int32_t index) {
  std::lock_guard g(connLock_);
  // An out-of-range index yields nil instead of an error, just as a connection that is going away
  // does.
  if (index < 0 || size_t(index) >= connections_.size()) return {};
  TQKPhysConnection* c = connections_[size_t(index)];
  if (!c->ObjTryAddRef()) return {};
  return TQKPtr<IQKPhysConnection>(TQKPtr<TQKPhysConnection>(c, false));
}

void TQKPhysDriver::CloseConnections() {
  auto list = SnapshotConnections();
  std::exception_ptr first;
  // Walks last to first and keeps going after failures; only the first exception is rethrown, once
  // every connection has been tried.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    try {
      (*it)->ForceDisconnect();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  // The snapshot references are released before any rethrow.
  list.clear();
  if (first) std::rethrow_exception(first);
}

TQKPtr<IQKPhysDriverMetadata> TQKPhysDriver::CreateMetadata() {
  return TQKPtr<IQKPhysDriverMetadata>(this);
}

int32_t TQKPhysDriver::ConnParamCount(IQKStanDefinition* def) {
  // A pooled definition adds the six POOL_ parameters, at indices 6 to 11, after the six base ones
  // at 0 to 5.
  if (def && QKSameTextNoCase(def->GetAsString("Pooled"), "True")) return 12;
  return 6;
}

TQKPhysConnParamInfo TQKPhysDriver::ConnParams(IQKStanDefinition* def, int32_t index) {
  TQKPhysConnParamInfo p;
  auto set = [&](const char* name, std::string type, std::string def0, int32_t login,
                 const char* caption) {
    p.name = name;
    p.type = std::move(type);
    p.defaultValue = std::move(def0);
    p.loginIndex = login;
    // A null caption falls back to the parameter name.
    p.caption = caption ? caption : name;
  };
  switch (index) {
    case 0: {
      // The DriverID choices are every DriverID the manager knows, joined with ';' (for example
      // "A;B"), or an empty list when the manager is gone; the default is this host's own id.
      std::string ids;
      if (auto c = host_->Core())
        for (auto& id : c->DriverIDList()) {
          if (!ids.empty()) ids += ';';
          ids += id;
        }
      set("DriverID", ids, host_->DriverID(), -1, nullptr);
      break;
    }
    case 1: set("Pooled", "@L", "False", -1, nullptr); break;
    case 2: set("Database", "@S", "", -1, nullptr); break;
    case 3: set("User_Name", "@S", "", 0, "User name"); break;
    case 4: set("Password", "@S", "", 1, nullptr); break;
    case 5: set("MonitorBy", "FlatFile;Indy", "", -1, nullptr); break;
    case 6: set("POOL_WorkerTimeout", "@I", "100", -1, nullptr); break;
    case 7: set("POOL_MaxWaitForItemTime", "@I", "10000", -1, nullptr); break;
    case 8: set("POOL_GCLatencyPeriod", "@I", "30000", -1, nullptr); break;
    case 9: set("POOL_MaximumItems", "@I", "50", -1, nullptr); break;
    case 10: set("POOL_OptimalItems", "@I", "10", -1, nullptr); break;
    case 11: set("POOL_PoolGrowDelta", "@I", "10", -1, nullptr); break;
    // An unknown index returns a default record: empty name and loginIndex -1.
    default: break;
  }
  (void)def;
  return p;
}

}  // namespace qk
