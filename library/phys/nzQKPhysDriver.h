// Drivers: the registration record a driver unit hands to the driver manager,
// the host record the manager keeps per DriverID, and the base class of every
// driver object.
//
// A driver unit registers itself explicitly (no static initialisers):
//
//   void QKPhysMyDbRegister() {
//     QKPhysRegisterDriverClass(QKPhysMakeDriverClass<TMyDbDriver, TMyDbConnection>("MYDB"));
//   }
//
// TMyDbDriver derives from TQKPhysDriver (constructor taking the host) and
// TMyDbConnection from TQKPhysConnection (constructor taking the driver and
// the connection host). Registration before the manager is open is kept and
// takes effect at Open.
//
// Threads. A host's fields are guarded by its own mutex; the driver's list of
// live connections by the driver's mutex. Locks are taken manager first, then
// host; driver code (constructors, destructors, CloseConnections) never runs
// under the manager's or a host's lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "phys/nzQKPhysIntf.h"

namespace qk {

class TQKPhysDriver;
class TQKPhysConnection;
class TQKPhysDriverHost;
class TQKPhysConnectionHost;
class TQKPhysManagerCore;

// What a driver unit registers: its BaseDriverID and how to make its driver
// and connection objects. Immutable once registered.
struct TQKPhysDriverClass {
  std::string baseDriverID;
  // Makes the driver object for a host (the host outlives the driver).
  std::function<TQKPtr<TQKPhysDriver>(const std::shared_ptr<TQKPhysDriverHost>& host)> createDriver;
  // Makes a connection of this driver for a connection host.
  std::function<TQKPtr<TQKPhysConnection>(TQKPhysDriver& driver,
                                          const std::shared_ptr<TQKPhysConnectionHost>& host)>
      createConnection;
};
using TQKPhysDriverClassPtr = std::shared_ptr<const TQKPhysDriverClass>;

template <typename TDriver, typename TConnection>
TQKPhysDriverClassPtr QKPhysMakeDriverClass(std::string baseDriverID) {
  auto c = std::make_shared<TQKPhysDriverClass>();
  c->baseDriverID = std::move(baseDriverID);
  c->createDriver = [](const std::shared_ptr<TQKPhysDriverHost>& h) {
    return TQKPtr<TQKPhysDriver>(new TDriver(h));
  };
  c->createConnection = [](TQKPhysDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h) {
    return TQKPtr<TQKPhysConnection>(new TConnection(static_cast<TDriver&>(d), h));
  };
  return c;
}

// One per DriverID. Owned by the manager's core (and kept alive by its driver
// object while that exists).
class TQKPhysDriverHost : public std::enable_shared_from_this<TQKPhysDriverHost> {
 public:
  TQKPhysDriverHost(std::weak_ptr<TQKPhysManagerCore> core, std::string driverID,
                    std::string baseDriverID, TQKPtr<IQKStanDefinition> definition);
  TQKPhysDriverHost(const TQKPhysDriverHost&) = delete;
  TQKPhysDriverHost& operator=(const TQKPhysDriverHost&) = delete;

  const std::string& DriverID() const noexcept { return driverID_; }
  const std::string& BaseDriverID() const noexcept { return baseDriverID_; }
  // The driver definition this host was made from, or nil (drivers read their
  // own settings, such as VendorHome and VendorLib, from it).
  const TQKPtr<IQKStanDefinition>& Definition() const noexcept { return definition_; }
  TQKPhysDriverState State() const;
  TQKPhysDriverClassPtr DriverClass() const;
  std::shared_ptr<TQKPhysManagerCore> Core() const noexcept { return core_.lock(); }

  // Manager side. Each raises 318 (with its verb) from a state that does
  // not allow the transition.
  void Register(TQKPhysDriverClassPtr cls);
  // The driver object, made when needed (333 when nothing is registered).
  TQKPtr<IQKPhysDriver> AcquireDriver();
  // A driver object's count fell to the host's own reference.
  void DriverReleasedToOne() noexcept;
  // Tick work: finalizes an idle driver (when idle long enough, or always
  // when `stopping`), and when stopping unregisters; true when the host may
  // be removed.
  bool Sweep(bool stopping, uint32_t now, uint32_t idleTimeout);
  // Close: tells an active driver to stop; returns it for CloseConnections.
  TQKPtr<TQKPhysDriver> BeginStop();

 private:
  void SetState(TQKPhysDriverState s);  // lock_ held
  const std::weak_ptr<TQKPhysManagerCore> core_;
  const std::string driverID_;
  const std::string baseDriverID_;
  const TQKPtr<IQKStanDefinition> definition_;

  mutable std::mutex lock_;
  std::condition_variable changed_;  // leaves drsInitializing / drsFinalizing
  TQKPhysDriverState state_ = drsLoaded;
  TQKPhysDriverClassPtr cls_;
  TQKPtr<TQKPhysDriver> driver_;  // the host's reference
  uint32_t idleSince_ = 0;
};

// Base of every driver. One object per host while drivers are in use; it
// keeps the list of its live connections (not counted: a connection leaves
// the list in its destructor).
class TQKPhysDriver : public TQKComObject,
                      public IQKPhysDriver,
                      public IQKPhysDriverMetadata,
                      public IQKStanObject {
 public:
  explicit TQKPhysDriver(std::shared_ptr<TQKPhysDriverHost> host);
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  int32_t AddRef() noexcept override { return ObjAddRef(1); }
  // A release leaving only the host's reference makes the host idle.
  int32_t Release() noexcept override;
  std::string ClassName() const override { return "TQKPhysDriver"; }

  // IQKPhysDriver
  std::string DriverID() override { return host_->DriverID(); }
  int32_t RefCount() override { return TQKComObject::RefCount(); }
  int32_t ConnectionCount() override;
  TQKPtr<IQKPhysConnection> Connections(int32_t index) override;
  TQKPhysDriverState State() override { return host_->State(); }
  void CloseConnections() override;
  TQKPtr<IQKPhysDriverMetadata> CreateMetadata() override;
  TQKPtr<IQKUnknown> ODBCDriver() override { return {}; }

  // IQKPhysDriverMetadata: the base parameters; drivers append theirs after
  // them (call the base, then add).
  std::string Description() override { return {}; }
  int32_t ConnParamCount(IQKStanDefinition* def) override;
  TQKPhysConnParamInfo ConnParams(IQKStanDefinition* def, int32_t index) override;

  // IQKStanObject: named by the BaseDriverID.
  std::string ObjectName() override { return host_->BaseDriverID(); }
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}

  const std::shared_ptr<TQKPhysDriverHost>& Host() const noexcept { return host_; }
  // Connections add and remove themselves.
  void AddConnection(TQKPhysConnection* c);
  void RemoveConnection(TQKPhysConnection* c) noexcept;

 protected:
  ~TQKPhysDriver() override;

 private:
  // Counted references to the live connections (entries going away skipped).
  std::vector<TQKPtr<TQKPhysConnection>> SnapshotConnections();
  const std::shared_ptr<TQKPhysDriverHost> host_;
  mutable std::mutex connLock_;
  std::vector<TQKPhysConnection*> connections_;
};

}  // namespace qk
