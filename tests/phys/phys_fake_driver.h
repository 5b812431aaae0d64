// A fake driver for tests of the physical layer: a driver, connection and
// command that run in-process, record what the layer asked of them and fail
// on request. Register it with a manager under any BaseDriverID:
//
//   auto script = std::make_shared<TFakeScript>();
//   mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
//
// The script is shared by everything the class makes; its flags may be
// changed between calls, its counters read at any time (thread-safe).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "phys/nzQKPhysIntfUnits.h"
#include "phys/nzQKPhysManager.h"

namespace qk::test {

// Shared state for every driver, connection and command made from one driver class. The fail flags
// are read at the moment of each call, so a test can switch them on or off between calls. Every
// counter is atomic, and only the text log goes through the mutex.
struct TFakeScript {
  // Transaction abilities the fake DBMS reports.
  TQKPhysTxCaps caps;
  // When a flag is set, the matching call throws an EQKException with its own code (9994 to 9999),
  // so a test can tell which step failed from the error code alone.
  std::atomic<bool> failConnect{false};
  std::atomic<bool> failCreateConnection{false};  // the connection's constructor raises
  std::atomic<bool> failCommit{false};
  std::atomic<bool> failRollback{false};
  std::atomic<bool> failDisconnect{false};
  std::atomic<bool> failExecute{false};
  // The savepoint operations are the layer's defaults (error 303).
  std::atomic<bool> baseSavepoints{false};

  // driversMade only ever goes up. The three Live and count fields pair each constructor or
  // successful call with its destructor or counterpart, so a test can compare them before and
  // after and spot objects that were never destroyed.
  std::atomic<int> driversMade{0};
  std::atomic<int> driversLive{0};
  std::atomic<int> connectionsLive{0};
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};

  // "begin 1", "commit 1", "savepoint SP_1", "rollback-sp SP_1", ...
  std::vector<std::string> Log() {
    std::lock_guard g(m);
    return log;
  }
  void Clear() {
    std::lock_guard g(m);
    log.clear();
  }
  // Takes the string by value and moves it into the log, which keeps the time spent holding the
  // lock short.
  void Add(std::string s) {
    std::lock_guard g(m);
    log.push_back(std::move(s));
  }

 private:
  // Guards only the log vector. The atomic flags and counters are used without it.
  std::mutex m;
  std::vector<std::string> log;
};
using TFakeScriptPtr = std::shared_ptr<TFakeScript>;

// TFakeCommand holds a pointer to this class before the class is complete. For that reason, the
// command's methods that call into the connection are defined further down, after TFakeConnection.
class TFakeConnection;

class TFakeDriver : public TQKPhysDriver {
 public:
  // Both counters go up here and only driversLive goes down in the destructor, so driversMade
  // minus driversLive is the number of drivers already destroyed.
  TFakeDriver(const std::shared_ptr<TQKPhysDriverHost>& host, TFakeScriptPtr s)
      : TQKPhysDriver(host), script(std::move(s)) {
    ++script->driversMade;
    ++script->driversLive;
  }
  std::string Description() override { return "Fake Driver"; }
  // Public so that TFakeConnection's constructor can copy the same script pointer from the driver
  // it is given.
  TFakeScriptPtr script;

 protected:
  ~TFakeDriver() override { --script->driversLive; }
};

// A simple command: prepare/unprepare, execute with the automatic-commit
// phases, and an activity counter. Open, fetch and define are not scripted.
class TFakeCommand : public TQKComObject, public IQKPhysCommand, public IQKStanOptions {
 public:
  // The constructor registers the command with the connection (see its definition below), so
  // building a command has an effect on the connection.
  explicit TFakeCommand(TFakeConnection* c);
  // Answers for both interfaces this class implements, then leaves any other interface id to
  // TQKComObject.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKPhysCommand);
    QK_QI(IQKStanOptions);
    return TQKComObject::QueryInterface(iid);
  }

  std::string SchemaName() override { return {}; }
  std::string CatalogName() override { return {}; }
  std::string BaseObjectName() override { return {}; }
  TQKPtr<IQKPhysConnection> Connection() override;
  IQKStanOptions* Options() override { return this; }
  TQKPhysCommandState State() override { return state_.load(); }
  std::string CommandText() override { return text_; }
  TQKPhysCommandKind CommandKind() override { return skOther; }
  TQKParams& Params() override { return params_; }
  TQKMacros& Macros() override { return macros_; }
  bool ParamBindMode() override { return false; }
  uint16_t Overload() override { return 0; }
  bool NextRecordSet() override { return false; }
  TQKPtr<IQKStanErrorHandler> ErrorHandler() override { return {}; }
  std::string SourceObjectName() override { return {}; }
  std::string SourceRecordSetName() override { return {}; }
  TQKPtr<IQKStanAsyncHandler> AsyncHandler() override { return {}; }
  // Stays 0 until an Execute succeeds, then reads 1. A failed Execute leaves it as it was.
  int64_t RowsAffected() override { return rows_; }
  bool RowsAffectedReal() override { return true; }
  TQKErrorAction ErrorAction() override { return eaExitSuccess; }
  TQKPtr<IQKPhysMappingHandler> MappingHandler() override { return {}; }
  bool CommandTextGenerated() override { return false; }
  void SetSchemaName(std::string_view) override {}
  void SetCatalogName(std::string_view) override {}
  void SetBaseObjectName(std::string_view) override {}
  void SetOptions(IQKStanOptions*) override {}
  void SetCommandText(std::string_view v) override { text_ = std::string(v); }
  void SetCommandKind(TQKPhysCommandKind) override {}
  void SetCommandTextGenerated(bool) override {}
  void SetSourceObjectName(std::string_view) override {}
  void SetSourceRecordSetName(std::string_view) override {}
  void SetNextRecordSet(bool) override {}
  void SetErrorHandler(IQKStanErrorHandler*) override {}
  void SetParamBindMode(bool) override {}
  void SetOverload(uint16_t) override {}
  void SetAsyncHandler(IQKStanAsyncHandler*) override {}
  void SetMappingHandler(IQKPhysMappingHandler*) override {}
  void AbortJob(bool) override {}
  void Close() override {}
  void CheckAsyncProgress() override {}
  // Disconnecting only unprepares the command, which takes it off the connection's cursor list if
  // it was prepared.
  void Disconnect() override { Unprepare(); }
  TQKDatSTable* Define(TQKDatSManager*, TQKDatSTable*, TQKPhysMetaInfoMergeMode) override { return nullptr; }
  TQKDatSTable* Define(TQKDatSTable*, TQKPhysMetaInfoMergeMode) override { return nullptr; }
  void Execute(int32_t times, int32_t offset) override;
  void Fetch(TQKDatSTable*, bool) override {}
  void Fetch(TQKDatSManager*, TQKPhysMetaInfoMergeMode) override {}
  // Opening fetches nothing. It only bumps the counter that ActivityCount reports.
  void Open() override { ++activity_; }
  void Prepare(std::string_view text) override;
  void Unprepare() override;
  uint32_t ActivityCount() override { return activity_.load(); }

  // IQKStanOptions: own options under the connection's.
  TQKFetchOptions* FetchOptions() override { return &fetch_; }
  TQKFormatOptions* FormatOptions() override { return &format_; }
  TQKUpdateOptions* UpdateOptions() override { return &update_; }
  TQKResourceOptions* ResourceOptions() override { return &resource_; }
  // Always reports a parent: the owning connection's options. This chains the command's options
  // under the connection's.
  bool ParentOptions(IQKStanOptions*& parent) override;

  // Lets a test set the activity count directly, without opening or executing.
  void SetActivity(uint32_t n) { activity_.store(n); }

 protected:
  ~TFakeCommand() override;

 private:
  // The destructor calls RemoveCommand through this pointer, so the connection must still be alive
  // when the command is destroyed.
  TQKPtr<TFakeConnection> conn_;
  std::atomic<TQKPhysCommandState> state_{cmdInactive};
  std::atomic<uint32_t> activity_{0};
  std::string text_;
  int64_t rows_ = 0;
  TQKParams params_;
  TQKMacros macros_;
  // Each options object is built with the command as its owner.
  TQKFetchOptions fetch_{this};
  TQKFormatOptions format_{this};
  TQKUpdateOptions update_{this};
  TQKResourceOptions resource_{this};
};

class TFakeConnection : public TQKPhysConnection {
 public:
  TFakeConnection(TFakeDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h)
      : TQKPhysConnection(d, h), script(d.script) {
    // The check comes after the base constructor has run but before connectionsLive goes up, so a
    // refused construction leaves that count unchanged.
    if (script->failCreateConnection) throw EQKException(9999, "fake: cannot make a connection");
    ++script->connectionsLive;
  }
  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override { return {}; }
  TQKPtr<IQKPhysCommandGenerator> CreateCommandGenerator(IQKPhysCommand*) override { return {}; }
  TFakeScriptPtr script;

 protected:
  ~TFakeConnection() override { --script->connectionsLive; }
  // The throw comes before the counter, so connects counts only connections that succeeded.
  void InternalConnect() override {
    if (script->failConnect) throw EQKException(9998, "fake: connect refused");
    ++script->connects;
  }
  // Unlike connect, the count comes first, so disconnects includes attempts that then fail.
  void InternalDisconnect() override {
    ++script->disconnects;
    if (script->failDisconnect) throw EQKException(9997, "fake: disconnect failed");
  }
  TQKPtr<IQKPhysCommand> InternalCreateCommand() override {
    // Each new command registers itself with this connection in its own constructor.
    return TQKPtr<IQKPhysCommand>(new TFakeCommand(this));
  }
  // The log text carries the transaction id, e.g. "begin 1". Commit and rollback log their line
  // before they may throw, so the log also records failed attempts.
  void InternalTxBegin(uint32_t id) override { script->Add("begin " + std::to_string(id)); }
  void InternalTxCommit(uint32_t id) override {
    script->Add("commit " + std::to_string(id));
    if (script->failCommit) throw EQKException(9996, "fake: commit failed");
  }
  void InternalTxRollback(uint32_t id) override {
    script->Add("rollback " + std::to_string(id));
    if (script->failRollback) throw EQKException(9995, "fake: rollback failed");
  }
  void InternalTxSetSavepoint(const std::string& n) override {
    // With baseSavepoints set, nothing is logged and the base class's own handling runs instead.
    if (script->baseSavepoints) return TQKPhysConnection::InternalTxSetSavepoint(n);
    script->Add("savepoint " + n);
  }
  void InternalTxRollbackSavepoint(const std::string& n) override {
    if (script->baseSavepoints) return TQKPhysConnection::InternalTxRollbackSavepoint(n);
    script->Add("rollback-sp " + n);
  }
  // This has no baseSavepoints branch. It shares failCommit with InternalTxCommit, so setting that
  // flag makes both plain commits and savepoint commits fail with code 9996.
  void InternalTxCommitSavepoint(const std::string& n) override {
    script->Add("commit-sp " + n);
    if (script->failCommit) throw EQKException(9996, "fake: commit failed");
  }
  void InternalTxChanged() override { script->Add("tx-changed"); }
  // Reads the script on every call, so changes a test makes to caps apply to the next query.
  TQKPhysTxCaps TxCaps() override { return script->caps; }
};

inline TFakeCommand::TFakeCommand(TFakeConnection* c) : conn_(c) {
  conn_->AddCommand(this);
}

// Reverses what Prepare and the constructor did, in reverse order: first the cursor registration,
// and only if the command is not inactive, then the command registration.
inline TFakeCommand::~TFakeCommand() {
  if (state_.load() != cmdInactive) conn_->UnregisterCursor(this);
  conn_->RemoveCommand(this);
}

inline TQKPtr<IQKPhysConnection> TFakeCommand::Connection() {
  // Converts the stored pointer to the connection interface type for callers of the interface.
  return TQKPtr<IQKPhysConnection>(static_cast<IQKPhysConnection*>(conn_.Get()));
}

inline bool TFakeCommand::ParentOptions(IQKStanOptions*& parent) {
  parent = conn_->Options();
  return true;
}

// A non-empty text is stored even when the command is already prepared. Empty text keeps the
// earlier text, which is what Execute relies on. A second Prepare returns before registering the
// cursor again. On a connection that is not connected, the method throws and the state stays
// inactive.
inline void TFakeCommand::Prepare(std::string_view text) {
  if (!text.empty()) text_ = std::string(text);
  if (state_.load() != cmdInactive) return;
  if (conn_->State() != csConnected) QKThrowError({"Phys"}, {}, ecPhysConnectionMustBeActive);
  conn_->RegisterCursor(this);
  state_.store(cmdPrepared);
}

// The exchange makes this idempotent: only the call that actually moves the state away from
// something other than inactive unregisters the cursor and resets the activity count.
inline void TFakeCommand::Unprepare() {
  if (state_.exchange(cmdInactive) == cmdInactive) return;
  conn_->UnregisterCursor(this);
  activity_.store(0);
}

// The times and offset arguments are ignored. Execute prepares first if needed, then reports phase
// 0. On a scripted failure it reports phase 2 before throwing. On success it logs, counts and
// reports phase 1, so the phases seen are 0 then 1, or 0 then 2.
inline void TFakeCommand::Execute(int32_t, int32_t) {
  Prepare({});
  conn_->TxAutoCommitPhase(0);
  if (conn_->script->failExecute) {
    conn_->TxAutoCommitPhase(2);
    throw EQKException(9994, "fake: execute failed");
  }
  conn_->script->Add("exec " + text_);
  ++activity_;
  rows_ = 1;
  conn_->TxAutoCommitPhase(1);
}

// The driver class for a manager's registration.
inline TQKPhysDriverClassPtr FakeDriverClass(std::string baseDriverID, TFakeScriptPtr script) {
  // The createDriver lambda captures the script by value, so the class keeps the script alive as
  // long as the class exists.
  auto c = std::make_shared<TQKPhysDriverClass>();
  c->baseDriverID = std::move(baseDriverID);
  c->createDriver = [script](const std::shared_ptr<TQKPhysDriverHost>& h) {
    return TQKPtr<TQKPhysDriver>(new TFakeDriver(h, script));
  };
  // The static_cast assumes the driver passed in came from this class's own createDriver.
  c->createConnection = [](TQKPhysDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h) {
    return TQKPtr<TQKPhysConnection>(new TFakeConnection(static_cast<TFakeDriver&>(d), h));
  };
  return c;
}

}  // namespace qk::test
