// The base class of every driver's connection: open and close, transactions
// with nesting emulated by savepoints, automatic commit around statements, the
// list of commands made on it, the cap on prepared commands, its definition,
// options and error handler. Drivers supply the DBMS work through the
// Internal* operations.
//
// Threads. Any thread may call; one mutex guards the state, the command list,
// the transaction stack and the counters. Driver calls (Internal*) run outside
// that mutex except the transaction calls, which run under it so that the
// stack and the server agree. Open and Close mark the state
// (csConnecting/csDisconnecting) so that a second Open or Close is refused
// while the first runs.
//
// A driver's connection destructor ends a session that is still open (the
// base cannot call the driver from its own destructor).
//
// Invariants: the transaction stack holds one entry per open level, the
// innermost last; a real transaction's id is never 0 (ids start at 1, and 0
// means "no automatic transaction"); the automatic-commit id is 0 or the id of
// a real transaction on the stack.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "phys/nzQKPhysDriver.h"

namespace qk {

class TQKPhysConnectionHost;

// Transaction abilities of the DBMS (the connection metadata's answers).
struct TQKPhysTxCaps {
  bool supported = true;
  bool nested = false;
  bool savepoints = false;
  bool autoCommit = true;  // the DBMS commits every statement by itself
};

class TQKPhysConnection : public TQKComObject,
                          public IQKPhysConnection,
                          public IQKStanErrorHandler,
                          public IQKStanOptions,
                          public IQKStanObject {
 public:
  TQKPhysConnection(TQKPhysDriver& driver, std::shared_ptr<TQKPhysConnectionHost> host);
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  int32_t AddRef() noexcept override { return ObjAddRef(1); }
  // A release that leaves only the pool's reference returns a pooled
  // connection to its pool.
  int32_t Release() noexcept override;
  std::string ClassName() const override { return "TQKPhysConnection"; }

  // IQKPhysConnection
  int32_t RefCount() override { return TQKComObject::RefCount(); }
  TQKPtr<IQKPhysDriver> Driver() override { return driverIntf_; }
  TQKPhysConnectionState State() override { return state_.load(std::memory_order_acquire); }
  IQKStanOptions* Options() override;
  TQKTxOptions* TxOptions() override;
  bool InTransaction() override { return txDepth_.load(std::memory_order_acquire) > 0; }
  int32_t TxSerialID() override { return txSerial_.load(std::memory_order_acquire); }
  int32_t CommandCount() override;
  TQKPtr<IQKPhysCommand> Commands(int32_t index) override;
  TQKPtr<IQKStanErrorHandler> ErrorHandler() override;
  TQKPtr<IQKUnknown> LoginDialog() override;
  TQKPtr<IQKStanConnectionDef> ConnectionDef() override;
  bool LoginPrompt() override { return loginPrompt_.load(); }
  const EQKError* CliObj() override { return GetCliObj(); }
  void SetOptions(IQKStanOptions* holder) override;
  void SetTxOptions(TQKTxOptions* external) override;
  void SetErrorHandler(IQKStanErrorHandler* handler) override;
  void SetLoginDialog(IQKUnknown* dialog) override;
  void SetLoginPrompt(bool value) override { loginPrompt_.store(value); }
  TQKPtr<IQKPhysCommand> CreateCommand() override;
  TQKPtr<IQKPhysCommand> CreateMetaInfoCommand() override;
  void ForceDisconnect() override;
  void Open() override;
  void Close() override;
  int32_t StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  void ChangePassword(std::string_view newPassword) override;
  // CreateMetadata and CreateCommandGenerator stay with the driver class
  // until the metadata and generator types are linked in.

  // IQKStanErrorHandler: passes the error on to the client's handler.
  void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) override;

  // IQKStanOptions: the connection's own options (parent: the manager's).
  TQKFetchOptions* FetchOptions() override;
  TQKFormatOptions* FormatOptions() override;
  TQKUpdateOptions* UpdateOptions() override;
  TQKResourceOptions* ResourceOptions() override;
  bool ParentOptions(IQKStanOptions*& parent) override;

  // IQKStanObject
  std::string ObjectName() override { return moni_.ObjectName(); }
  TQKPtr<IQKStanObject> ParentObject() override { return moni_.ParentObject(); }
  // Opens a closed connection and clears the in-pool flag.
  void TakenFromPool() override;
  // Unprepares the commands and rolls back every open transaction level (a
  // connection whose rollback fails is disconnected, so the next user starts
  // clean); resets options, transaction options and error handler.
  void ReturnedToPool() override;
  void AttachOwner(IQKUnknown* owner, std::string_view role) override;

  // --- Used by the command base -------------------------------------------
  // Commands list and unlist themselves (not counted).
  void AddCommand(IQKPhysCommand* command);
  void RemoveCommand(IQKPhysCommand* command) noexcept;
  // Cursor cap: a command registers when it is prepared and unregisters when
  // it is unprepared. Registering may unprepare other, less active,
  // disconnectable commands first.
  void RegisterCursor(IQKPhysCommand* command);
  void UnregisterCursor(IQKPhysCommand* command) noexcept;
  int32_t OpenCursors();
  // Automatic commit around one statement: phase 0 before it runs, 1 after it
  // succeeded, 2 after it failed.
  void TxAutoCommitPhase(int phase);

  // --- Introspection ------------------------------------------------------
  // Decimal ids of real transactions and "SP_n" for savepoints, outermost first.
  std::vector<std::string> TxStack();
  uint32_t AutoCommitID();
  const std::string& DefaultSchema() const noexcept { return defaultSchema_; }
  const std::string& DefaultCatalog() const noexcept { return defaultCatalog_; }
  bool InPool() const noexcept { return inPool_.load(std::memory_order_acquire); }
  TQKPhysDriver& DriverObject() const noexcept { return *driver_; }
  const std::shared_ptr<TQKPhysConnectionHost>& Host() const noexcept { return host_; }

 protected:
  ~TQKPhysConnection() override;

  // --- Driver operations --------------------------------------------------
  // The warnings of the last call, or nullptr.
  virtual const EQKError* GetCliObj() { return nullptr; }
  virtual void InternalConnect() = 0;
  virtual void InternalDisconnect() = 0;
  // A new command object bound to this connection.
  virtual TQKPtr<IQKPhysCommand> InternalCreateCommand() = 0;
  virtual void InternalTxBegin(uint32_t txID) = 0;
  virtual void InternalTxCommit(uint32_t txID) = 0;
  virtual void InternalTxRollback(uint32_t txID) = 0;
  virtual void InternalTxSetSavepoint(const std::string& name);
  virtual void InternalTxRollbackSavepoint(const std::string& name);
  virtual void InternalTxCommitSavepoint(const std::string&) {}
  // Applies changed transaction options (auto-commit, isolation).
  virtual void InternalTxChanged() {}
  virtual void InternalChangePassword(const std::string& user, const std::string& oldPassword,
                                      const std::string& newPassword);
  // The DBMS's transaction abilities (the generic answers by default).
  virtual TQKPhysTxCaps TxCaps() { return {}; }
  // Drops what the connection caches about the server (at open and close).
  virtual void DropMetadataCache() {}

 private:
  struct TxEntry {
    uint32_t id = 0;      // real transaction: its id (>= 1); savepoint: 0
    std::string name;     // savepoint name
  };
  struct CommandEntry {
    IQKPhysCommand* intf;
    TQKComObject* obj;
  };

  void CheckTxSupported(const TQKPhysTxCaps& caps);
  void ApplyTxChangesLocked();
  // Opens a real transaction or a savepoint (lock_ held).
  bool TxStartLocked(const TQKPhysTxCaps& caps);  // false: swallowed error
  // Ends the innermost level (lock_ held). A failed commit rolls that level
  // back (best effort) before the error goes on; the level is popped always.
  void TxEndLocked(const TQKPhysTxCaps& caps, bool commit);
  uint32_t InnermostTxIDLocked() const noexcept;
  uint32_t NextTxID() noexcept;
  std::vector<TQKPtr<IQKPhysCommand>> SnapshotCommands();
  // Unprepares every command; the first error is kept in `first`.
  void UnprepareAll(std::exception_ptr& first);

  TQKPtr<TQKPhysDriver> driver_;
  TQKPtr<IQKPhysDriver> driverIntf_;
  const std::shared_ptr<TQKPhysConnectionHost> host_;
  TQKMoniAdapterHelper moni_;

  std::mutex lock_;  // state transitions, commands_, tx_, counters below
  std::atomic<TQKPhysConnectionState> state_{csDisconnected};
  std::vector<CommandEntry> commands_;
  std::vector<TxEntry> tx_;
  std::atomic<int32_t> txDepth_{0};
  uint32_t autoCommitID_ = 0;
  uint32_t lastTxID_ = 0;
  std::atomic<int32_t> txSerial_{0};
  int32_t openCursors_ = 0;

  // Options: own objects, or an external holder (not counted).
  std::unique_ptr<TQKFetchOptions> fetch_;
  std::unique_ptr<TQKFormatOptions> format_;
  std::unique_ptr<TQKUpdateOptions> update_;
  std::unique_ptr<TQKTopResourceOptions> resource_;
  std::atomic<IQKStanOptions*> externalOptions_{nullptr};
  TQKTxOptions ownTx_;
  std::atomic<TQKTxOptions*> externalTx_{nullptr};
  TQKPtr<IQKStanOptions> parentOptions_;  // the manager's

  std::mutex refLock_;  // handler, dialog
  TQKPtr<IQKStanErrorHandler> errorHandler_;
  TQKPtr<IQKUnknown> loginDialog_;
  TQKPtr<IQKStanConnectionDef> ownDef_;
  std::atomic<bool> loginPrompt_{true};
  std::atomic<bool> inPool_{false};
  std::string defaultSchema_, defaultCatalog_;
};

}  // namespace qk
