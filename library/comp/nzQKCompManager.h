// The manager component: one per application. It registers every connection
// component of the process, holds the root of the option inheritance chain
// (manager -> connection -> command), switches the physical driver manager on
// and off, and finds, acquires and releases connections for commands and
// datasets, making temporary connections by name on demand.
//
// The manager accessor QKManager() creates an automatic manager when the
// application placed none. A manager the application creates later takes
// over the automatic one's connections (their option chains are re-pointed
// at the new manager) and frees it; a second placed manager raises 500.
//
// Threads. The registry and activation are guarded by a many-readers/one-
// writer lock (never held while a connection opens or an event runs);
// everything else is used from the owning thread.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comp/nzQKCompComponent.h"
#include "guix/nzQKGUIxIntf.h"
#include "phys/nzQKPhysIntf.h"
#include "stan/nzQKStanOption.h"

namespace qk {

class TQKCustomConnection;

class TQKCustomManager : public TQKInterfacedComponent, public IQKStanOptions {
 public:
  using TQKManagerNotify = std::function<void(TQKCustomManager& sender)>;

  // Becomes the process-wide manager (see the file comment); raises 500
  // when a placed manager exists already.
  TQKCustomManager();
  // Placed managers: closes the registered connections, frees the
  // temporary ones and unregisters the rest; the physical driver manager
  // is left as it is. Never throws.
  ~TQKCustomManager() override;
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKCustomManager"; }

  // --- Activation ---------------------------------------------------------
  // The physical driver manager exists and is msActive.
  bool Active();
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TQKActiveAtRunTime ActiveAtRunTime() const noexcept { return activeAtRunTime_; }
  void SetActiveAtRunTime(TQKActiveAtRunTime v) noexcept { activeAtRunTime_ = v; }
  // The physical driver manager from the object factory (its missing-object
  // error when `raise`, else nil).
  TQKPtr<IQKPhysManager> PhysManager(bool raise = true);
  bool AutoCreated() const noexcept { return autoCreated_; }

  // --- Process-wide switches ----------------------------------------------
  bool SilentMode() const noexcept { return QKSilentMode(); }
  void SetSilentMode(bool v) noexcept { QKSetSilentMode(v); }
  TQKGUIxScreenCursor WaitCursor();
  void SetWaitCursor(TQKGUIxScreenCursor v);
  bool KeepConnections() const noexcept { return keepConnections_; }
  void SetKeepConnections(bool v) noexcept { keepConnections_ = v; }

  // --- Connection definitions (straight through to the driver manager) ----
  std::string ConnectionDefFileName();
  void SetConnectionDefFileName(std::string_view v);
  bool ConnectionDefFileAutoLoad();
  void SetConnectionDefFileAutoLoad(bool v);
  void SetBeforeLoadConnectionDefFile(std::function<void()> e);
  void SetAfterLoadConnectionDefFile(std::function<void()> e);

  // --- Connection registry ------------------------------------------------
  int32_t ConnectionCount() const;
  TQKCustomConnection& Connections(int32_t index) const;
  // The first registered connection whose ConnectionName equals `name`
  // ignoring case; nullptr when none.
  TQKCustomConnection* FindConnection(std::string_view name) const;
  // The connection `conn`, or the one named `name` (a temporary one owned by
  // this manager when none exists), opened and with one more use counted.
  // nullptr when an error handler swallowed the connect failure.
  TQKCustomConnection* AcquireConnection(TQKCustomConnection* conn, std::string_view name);
  // One use less; at 0 uses without KeepConnection a connection is closed,
  // a temporary one freed and `conn` cleared.
  void ReleaseConnection(TQKCustomConnection*& conn);
  // Used by the connections' constructors and destructors.
  void AddConnection(TQKCustomConnection& conn);
  void RemoveConnection(TQKCustomConnection& conn) noexcept;

  // --- Options: the top of the chain ---------------------------------------
  TQKFetchOptions* FetchOptions() override { return &fetch_; }
  TQKFormatOptions* FormatOptions() override { return &format_; }
  TQKUpdateOptions* UpdateOptions() override { return &update_; }
  TQKResourceOptions* ResourceOptions() override { return &resource_; }
  bool ParentOptions(IQKStanOptions*& parent) override {
    parent = nullptr;
    return false;
  }

  TQKManagerNotify OnStartup;
  TQKManagerNotify OnShutdown;

 protected:
  void Loaded() override;

 private:
  friend TQKCustomManager& QKManager();
  struct TAutoTag {};
  explicit TQKCustomManager(TAutoTag);
  void Register();
  void DoOpen();
  void DoClose();

  mutable std::shared_mutex lock_;
  std::vector<TQKCustomConnection*> connections_;  // registration order; not owning
  bool keepConnections_ = true;
  bool autoCreated_ = false;
  bool takenOver_ = false;  // an automatic manager whose list went to its successor
  bool streamedActive_ = false;
  TQKActiveAtRunTime activeAtRunTime_ = arDefault;
  TQKFetchOptions fetch_{this};
  TQKFormatOptions format_{this};
  TQKUpdateOptions update_{this};
  TQKTopResourceOptions resource_{this};
};

class TQKManager : public TQKCustomManager {
 public:
  std::string ClassName() const override { return "TQKManager"; }
};

// The process-wide manager, created automatically when none exists.
TQKCustomManager& QKManager();
// The process-wide manager or nullptr (never creates one).
TQKCustomManager* QKManagerIfExists() noexcept;
// Frees the automatically created manager (program end, tests); a placed
// manager is left to its holder.
void QKCompFreeManager() noexcept;

}  // namespace qk
