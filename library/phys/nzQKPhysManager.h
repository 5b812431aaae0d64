// The driver manager: the single entry point of the physical layer. It knows
// every registered driver, keeps one host per DriverID (from the driver
// definitions file and the registrations), makes driver objects on first use
// and releases them after a period of disuse, and turns connection
// definitions into physical connections, directly or through a resource pool.
//
// Ownership. The manager's shared state lives in a TQKPhysManagerCore held by
// the manager object and (weakly) by the hosts; driver objects keep their
// host alive, connections keep their driver and connection host alive, so a
// late release never touches freed memory.
//
// Threads. Any thread may call. The core's mutex guards the state and the
// host lists; each driver host has its own mutex. Locks are taken manager
// first, then host, and never held around driver code, callbacks or the pool.
// State changes take the exclusive lock and re-check the state under it. The
// idle thread ticks every TickInterval ms (and when woken) and releases
// drivers idle for DriverIdleTimeout ms; while stopping it finishes the close.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "phys/nzQKPhysConnection.h"
#include "phys/nzQKPhysDriver.h"
#include "phys/nzQKPhysIntf.h"
#include "stan/nzQKStanPool.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

inline constexpr std::string_view QK_DRIVER_DEF_FILE = "QorvikDrivers.ini";

// Intervals of the manager (milliseconds). Tests shorten them.
struct TQKPhysManagerTimings {
  uint32_t tickInterval = 1000;        // idle thread period
  uint32_t driverIdleTimeout = 20000;  // a driver unused this long is released
  uint32_t shutdownTimeout = 10000;    // Close(wait) gives up after this
};

// Serves one connection-definition object: counts its connections, marks the
// definition as in use, and owns the pool of a pooled definition. Its
// reference counting is a no-op: the manager's core owns it.
class TQKPhysConnectionHost : public IQKStanObjectHost,
                              public std::enable_shared_from_this<TQKPhysConnectionHost> {
 public:
  TQKPhysConnectionHost(std::weak_ptr<TQKPhysManagerCore> core, TQKPtr<IQKStanConnectionDef> def);
  ~TQKPhysConnectionHost() override;
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

  // IQKStanObjectHost: "connection" + " " + the definition's name.
  std::string ObjectKindName() override;
  // A new connection while the manager is active, else nil. Errors propagate
  // (the pool reports their text).
  TQKPtr<IQKStanObject> CreateObject() override;

  const TQKPtr<IQKStanConnectionDef>& Definition() const noexcept { return def_; }
  bool Pooled() const noexcept { return pooled_; }
  int32_t HostID() const noexcept { return hostID_; }
  int32_t LiveConnections() const noexcept { return live_.load(); }
  // A connection for a client: from the pool, or a new one.
  TQKPtr<IQKPhysConnection> AcquireConnection();
  // Marks a persistent definition as in use by this host (after the host won
  // its place in the manager's list).
  void MarkDefinition();
  // Makes the pool of a pooled definition (outside the manager's lock).
  void StartPool();
  void ClosePool() noexcept;
  TQKPtr<IQKStanObjectFactory> Pool();
  // Connections count themselves here.
  void ConnectionCreated() noexcept;
  void ConnectionDestroyed() noexcept;

 private:
  TQKPtr<IQKPhysConnection> NewConnection();
  const std::weak_ptr<TQKPhysManagerCore> core_;
  const TQKPtr<IQKStanConnectionDef> def_;
  const bool pooled_;
  const bool private_;
  const int32_t hostID_;
  std::atomic<int32_t> live_{0};
  std::atomic<bool> marked_{false};
  std::mutex poolLock_;
  bool poolStarted_ = false;
  TQKPtr<IQKStanObjectFactory> pool_;
};

class TQKPhysManager;

// The manager's shared state (see the file comment).
class TQKPhysManagerCore {
 public:
  TQKPhysManagerCore(TQKPhysManagerTimings t, IQKStanOptions* options);
  const TQKPhysManagerTimings timings;
  // The manager's options (top of the chain); counted, so connections keep it.
  const TQKPtr<IQKStanOptions> options;

  TQKPhysManagerState State() const;
  std::vector<std::string> DriverIDList() const;
  // Finds the host; raises 320 (with checkActive) or returns nil when the
  // manager is not active, 300 when no host has the id.
  std::shared_ptr<TQKPhysDriverHost> FindDriverHost(std::string_view driverID, bool checkActive);
  TQKPtr<IQKPhysDriver> CreateDriver(std::string_view driverID, bool checkActive);
  // Wakes the idle thread (a driver went idle while stopping).
  void Wakeup() noexcept;
  // Fired with the host on every driver-host state change (outside locks).
  std::function<void(TQKPhysDriverHost&)> onDriverHostStateChange;

 private:
  friend class TQKPhysManager;
  mutable std::mutex lock_;
  std::condition_variable closed_;  // state reached msInactive
  TQKPhysManagerState state_ = msInactive;
  std::vector<std::shared_ptr<TQKPhysDriverHost>> hosts_;
  std::vector<std::shared_ptr<TQKPhysConnectionHost>> connHosts_;
  std::vector<TQKPhysDriverClassPtr> pending_;
  std::function<void()> wake_;  // set by the manager while its thread runs
};

// The manager object. Made by the factory as a singleton (QKPhysManager()),
// or directly (tests) with its own timings.
class TQKPhysManager : public TQKComObject,
                       public IQKPhysManager,
                       public IQKPhysManagerMetadata,
                       public IQKStanOptions,
                       public IQKStanObject {
 public:
  explicit TQKPhysManager(TQKPhysManagerTimings timings = {});
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKPhysManager"; }

  // IQKPhysManager
  TQKPtr<IQKStanDefinitions> DriverDefs() override;
  TQKPtr<IQKStanConnectionDefs> ConnectionDefs() override;
  IQKStanOptions* Options() override { return this; }
  TQKPhysManagerState State() override { return core_->State(); }
  TQKPtr<IQKPhysConnection> CreateConnection(IQKStanConnectionDef* def, bool checkActive = true) override;
  TQKPtr<IQKPhysConnection> CreateConnection(std::string_view defNameOrConnString,
                                             bool checkActive = true) override;
  TQKPtr<IQKPhysDriver> CreateDriver(std::string_view driverID, bool checkActive = true) override;
  TQKPtr<IQKPhysManagerMetadata> CreateMetadata() override { return TQKPtr<IQKPhysManagerMetadata>(this); }
  // The generic metadata object (nil until the metadata unit is linked in).
  TQKPtr<IQKPhysConnectionMetadata> CreateDefaultConnectionMetadata() override;
  void Open() override;
  void Close(bool wait) override;

  // IQKPhysManagerMetadata
  int32_t DriverCount() override;
  std::string DriverIDs(int32_t index) override;
  TQKPtr<IQKPhysDriverMetadata> CreateDriverMetadata(std::string_view driverID) override;

  // IQKStanOptions (the top of the chain)
  TQKFetchOptions* FetchOptions() override;
  TQKFormatOptions* FormatOptions() override;
  TQKUpdateOptions* UpdateOptions() override;
  TQKResourceOptions* ResourceOptions() override;
  bool ParentOptions(IQKStanOptions*& parent) override { parent = nullptr; return false; }

  // IQKStanObject
  std::string ObjectName() override { return ClassName(); }
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}

  // Registers a driver implementation; before Open it is kept until Open.
  // Raises 318 when a host of that id already has one.
  void RegisterDriverClass(TQKPhysDriverClassPtr cls);
  const TQKPhysManagerTimings& Timings() const noexcept { return core_->timings; }
  // Runs one pass of the idle thread's work at once (tests).
  void Tick();
  // Waits up to `ms` for the manager to become inactive.
  bool WaitInactive(uint32_t ms);
  // Fired (outside locks) on every manager state change.
  std::function<void(TQKPhysManager&)> OnStateChange;
  void SetOnDriverHostStateChange(std::function<void(TQKPhysDriverHost&)> f);
  const std::shared_ptr<TQKPhysManagerCore>& Core() const noexcept { return core_; }

 protected:
  // Final release: stops like Close(wait) without raising, waits at most the
  // shut-down time-out, joins the idle thread.
  ~TQKPhysManager() override;

 private:
  class TOptionsHolder;
  class TIdleThread;
  void StopWork(std::vector<std::shared_ptr<TQKPhysConnectionHost>>& pools,
                std::vector<std::shared_ptr<TQKPhysDriverHost>>& hosts);
  void FinishClose();
  void FireStateChange();
  void StartThread();

  std::mutex shutdown_;  // keeps Close, Open and the tick apart
  TQKPtr<TOptionsHolder> opts_;
  std::shared_ptr<TQKPhysManagerCore> core_;
  std::mutex defsLock_;
  TQKPtr<IQKStanDefinitions> driverDefs_;
  TQKPtr<IQKStanConnectionDefs> connDefs_;
  std::unique_ptr<TIdleThread> thread_;
};

// The process-wide manager (the factory's singleton, 2101), made on first use.
TQKPtr<IQKPhysManager> QKPhysManager();
// Registers a driver with the process-wide manager (made when needed).
void QKPhysRegisterDriverClass(TQKPhysDriverClassPtr cls);
// Adds the physical layer's start hook (the manager's factory). Idempotent.
void QKPhysRegister();

}  // namespace qk
