// The connection component: one database connection as an application holds
// it. It names a connection definition or a driver, carries its own
// parameters (which extend and override the named definition), logs in,
// runs transactions, and counts the commands and datasets using it so that
// they can open and close it on demand.
//
// Usage counting. Acquiring (the manager) and attaching a client each count
// one use and open the connection when it is closed; detaching and releasing
// take one use off while the count is positive; a count that reaches 0
// closes the connection unless KeepConnection is set (a temporary
// connection is freed on its last release). Closing sets the count to 0.
//
// Secrets. The value of "Password" is never shown: ParamsText masks it, error
// texts carry names only, and a password entered during login is removed
// again on every path, failures included.
//
// Threads. Used from the owning thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comp/nzQKCompComponent.h"
#include "guix/nzQKGUIxIntf.h"
#include "phys/nzQKPhysIntf.h"
#include "stan/nzQKStanOption.h"

namespace qk {

class TQKCustomManager;

// What a connection asks of the commands and datasets attached to it.
struct IQKCompConnectionClient {
  // The connection is about to close: abort running work, close cursors,
  // unprepare. Must not throw.
  virtual void ConnectionClosing() noexcept = 0;

 protected:
  ~IQKCompConnectionClient() = default;
};

class TQKCustomConnection : public TQKInterfacedComponent,
                            public IQKStanObject,
                            public IQKStanErrorHandler,
                            public IQKStanOptions {
 public:
  using TQKConnectionNotify = std::function<void(TQKCustomConnection& sender)>;
  using TQKConnectionLogin = std::function<void(TQKCustomConnection& sender, IQKStanConnectionDef& def)>;
  using TQKConnectionError =
      std::function<void(TQKCustomConnection& sender, IQKStanObject* initiator, std::unique_ptr<EQKError>& e)>;

  // Registers with the process-wide manager (made when needed).
  TQKCustomConnection();
  // Closes (without raising), unregisters and frees its parts.
  ~TQKCustomConnection() override;
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKCustomConnection"; }

  // --- State ---------------------------------------------------------------
  // A physical connection exists and is csConnected.
  bool Connected();
  // Before-event, connect or disconnect, after-event. While loading only
  // remembered.
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  TQKActiveAtRunTime ConnectedAtRunTime() const noexcept { return connectedAtRunTime_; }
  void SetConnectedAtRunTime(TQKActiveAtRunTime v) noexcept { connectedAtRunTime_ = v; }
  // The physical connection (nil while closed).
  const TQKPtr<IQKPhysConnection>& ConnectionIntf() const noexcept { return phys_; }
  int32_t UsageCount() const noexcept { return usage_; }
  bool Temporary() const noexcept { return temporary_; }
  TQKCustomManager* Manager() const noexcept { return manager_; }

  // --- What to connect to -------------------------------------------------
  const std::string& ConnectionName() const noexcept { return connectionName_; }
  // 503 when another registered connection has the name (a temporary one
  // not in use is freed instead); 504 while connected.
  void SetConnectionName(std::string_view name);
  // One stored name: ConnectionDefName reads it when it names a
  // definition, DriverName when it names a driver. Setting either needs an
  // inactive connection (504).
  std::string ConnectionDefName() const;
  void SetConnectionDefName(std::string_view name);
  std::string DriverName() const;
  void SetDriverName(std::string_view name);
  // The own parameters as "name=value" lines (secrets included: for the
  // program, never for display). Setting them needs an inactive
  // connection (504).
  std::vector<std::string> Params();
  void SetParams(const std::vector<std::string>& lines);
  std::string ParamValue(std::string_view name);
  void SetParamValue(std::string_view name, std::string_view value);
  // The own parameters for display and logs: one line each, secret values
  // replaced by "***".
  std::string ParamsText();
  // The own definition (login handlers fill it in).
  IQKStanConnectionDef& ConnectionDef() const noexcept { return *ownDef_; }

  bool KeepConnection() const noexcept { return keepConnection_; }
  // false with no use counted closes the connection.
  void SetKeepConnection(bool v);
  bool LoginPrompt() const noexcept { return loginPrompt_; }
  void SetLoginPrompt(bool v) noexcept { loginPrompt_ = v; }
  const TQKPtr<IQKGUIxLoginDialog>& LoginDialog() const noexcept { return loginDialog_; }
  void SetLoginDialog(TQKPtr<IQKGUIxLoginDialog> d) noexcept { loginDialog_ = std::move(d); }

  // --- Transactions ---------------------------------------------------------
  // 505 with the display name when not connected.
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction();
  TQKTxOptions& TxOptions() noexcept { return tx_; }
  TQKTxIsolation TransIsolation() const noexcept { return tx_.Isolation(); }
  void SetTransIsolation(TQKTxIsolation v) noexcept { tx_.SetIsolation(v); }

  // --- Clients ----------------------------------------------------------------
  // Registers a command or dataset and counts a use (opening when closed).
  void Attach(IQKCompConnectionClient& client);
  // Unregisters it and takes a use off (closing at 0 without KeepConnection).
  void Detach(IQKCompConnectionClient& client) noexcept;
  int32_t ClientCount() const noexcept { return int32_t(clients_.size()); }

  // --- Options -------------------------------------------------------------
  TQKFetchOptions* FetchOptions() override { return &fetch_; }
  TQKFormatOptions* FormatOptions() override { return &format_; }
  TQKUpdateOptions* UpdateOptions() override { return &update_; }
  TQKResourceOptions* ResourceOptions() override { return &resource_; }
  // The manager's options.
  bool ParentOptions(IQKStanOptions*& parent) override;

  // --- IQKStanErrorHandler: the error dispatcher ---------------------------
  // OnError (sender, initiator or this connection, the exception) when set;
  // it may replace the exception or reset it to swallow the error.
  void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) override;

  // --- IQKStanObject ----------------------------------------------------------
  std::string ObjectName() override { return DisplayName(); }
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}

  // --- Events ------------------------------------------------------------------
  TQKConnectionNotify BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  TQKConnectionLogin OnLogin;
  TQKConnectionError OnError;

 protected:
  // The library's connect and disconnect steps.
  virtual void DoConnect();
  virtual void DoDisconnect() noexcept;
  // Login: OnLogin, the login dialog, or a plain open.
  virtual void DoLogin(IQKStanConnectionDef& def);
  void Loaded() override;
  // Raises a catalogued error of this layer through this connection's
  // dispatcher; true (stop) when a handler swallowed it.
  [[nodiscard]] bool RaiseComp(TQKErrorCode code, std::string_view arg = {});

 private:
  friend class TQKCustomManager;
  // Error 504 when connected; true when a handler swallowed it (stop).
  [[nodiscard]] bool CheckInactive();
  void OpenPhys();
  void StripLoginPassword() noexcept;
  void DropPhys() noexcept;
  void CloseAtZero();

  TQKPtr<IQKPhysConnection> phys_;
  std::string connectionName_;
  TQKPtr<IQKStanConnectionDef> ownDef_;
  TQKPtr<IQKStanConnectionDef> parentDef_;  // the named definition while connected
  int32_t usage_ = 0;
  bool keepConnection_ = true;
  bool temporary_ = false;
  bool loginPrompt_ = true;
  bool nameIsDriver_ = false;
  bool ownHadPassword_ = false;
  bool disconnecting_ = false;
  bool streamedConnected_ = false;
  std::string defOrDriver_;
  TQKActiveAtRunTime connectedAtRunTime_ = arDefault;
  TQKPtr<IQKGUIxLoginDialog> loginDialog_;
  TQKCustomManager* manager_ = nullptr;  // registered with; not owning
  std::vector<IQKCompConnectionClient*> clients_;  // not owning
  TQKFetchOptions fetch_{this};
  TQKFormatOptions format_{this};
  TQKUpdateOptions update_{this};
  TQKTopResourceOptions resource_{this};
  TQKTxOptions tx_;
};

class TQKConnection : public TQKCustomConnection {
 public:
  std::string ClassName() const override { return "TQKConnection"; }
};

}  // namespace qk
