// Fake physical objects for the client component tests: a driver manager,
// connections and commands that run in-process, count what the components
// asked of them and fail on request. The manager is handed out by the
// object factory under the driver manager's id, as the real one is.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "phys/nzQKPhysCmdGenerator.h"
#include "phys/nzQKPhysConnMeta.h"
#include "phys/nzQKPhysIntf.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanFactory.h"

namespace qk::comptest {

// What the fakes do and what they saw. Flags may change between calls.
struct TFakePhysScript {
  // When set, Open raises code 9998 through the error handler after passwordAtOpen is recorded, so
  // connects is not counted and the state stays csDisconnected unless the handler swallows the
  // error.
  bool failConnect = false;
  // When set, Prepare raises 9993 on an inactive command after the connection check, so prepares
  // is not counted and the command stays cmdInactive.
  bool failPrepare = false;
  // When set, Execute raises 9994 before any row runs or any worker starts, so executes, rows and
  // executedRowValues keep their values; lastTimes and lastOffset are already written by then.
  bool failExecute = false;
  bool recordRows = true;  // keep executedRowValues (benchmarks turn it off)
  // connectionsMade counts constructed connection objects, while connects and disconnects count
  // only real state changes in Open and Close.
  int connects = 0, disconnects = 0, connectionsMade = 0;
  // unprepares counts only Unprepare calls that leave a non-inactive state, so a second Unprepare,
  // or Disconnect on an inactive command, adds nothing.
  int prepares = 0, unprepares = 0, executes = 0, opens = 0;
  int txStarts = 0, commits = 0, rollbacks = 0;
  // These stay -1 until the first Execute, then hold times and offset exactly as passed, before
  // run clamps them.
  int32_t lastTimes = -1, lastOffset = -1;
  // Written on every connection Open, also one that then fails.
  std::string passwordAtOpen;
  // Not owned; it is only compared by address with a definition the caller holds.
  IQKStanConnectionDef* defUsed = nullptr;  // the definition CreateConnection got
  // One entry per executed row, params[0].AsString(row), and only while recordRows is set and at
  // least one parameter exists.
  std::vector<std::string> executedRowValues;  // first parameter, each row run
};
using TFakePhysScriptPtr = std::shared_ptr<TFakePhysScript>;

// Raises `code` through `handler` (which may replace or swallow it).
inline void FakeRaise(IQKStanErrorHandler* handler, int code, const std::string& msg) {
  // The error sits in a unique_ptr so the handler can replace it or reset it; only what is left
  // afterwards is raised.
  std::unique_ptr<EQKError> e = std::make_unique<EQKException>(code, msg);
  // The handler gets a null initiator.
  if (handler) handler->HandleError(nullptr, e);
  // If the handler reset the pointer, nothing is raised and the caller carries on as if the step
  // had succeeded, e.g. Open still counts the connect and goes csConnected.
  if (e) e->Raise();
}

// Declared ahead because the command holds a TQKPtr to the connection, and its members that touch
// the connection are defined after the connection class.
class TFakePhysConnection;

// A physical command whose Prepare, Open and Execute only move its state and bump the script's
// counters; Execute runs on a worker thread when the options ask for async mode.
class TFakePhysCommand final : public TQKComObject, public IQKPhysCommand {
 public:
  TFakePhysCommand(TQKPtr<TFakePhysConnection> c, TFakePhysScriptPtr s);
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKPhysCommand);
    return TQKComObject::QueryInterface(iid);
  }
  std::string SchemaName() override { return schema; }
  std::string CatalogName() override { return catalog; }
  std::string BaseObjectName() override { return base; }
  TQKPtr<IQKPhysConnection> Connection() override;
  IQKStanOptions* Options() override { return options; }
  // The state is atomic because the async worker writes it while the caller may read it.
  TQKPhysCommandState State() override { return state.load(); }
  std::string CommandText() override { return text; }
  TQKPhysCommandKind CommandKind() override { return kind; }
  TQKParams& Params() override { return params; }
  TQKMacros& Macros() override { return macros; }
  // The bind mode has no field of its own; it reads and writes params.BindByPosition.
  bool ParamBindMode() override { return params.BindByPosition; }
  uint16_t Overload() override { return overload; }
  bool NextRecordSet() override { return false; }
  TQKPtr<IQKStanErrorHandler> ErrorHandler() override { return errorHandler; }
  std::string SourceObjectName() override { return {}; }
  std::string SourceRecordSetName() override { return {}; }
  TQKPtr<IQKStanAsyncHandler> AsyncHandler() override { return asyncHandler; }
  int64_t RowsAffected() override { return rows; }
  bool RowsAffectedReal() override { return true; }
  TQKErrorAction ErrorAction() override { return eaExitSuccess; }
  TQKPtr<IQKPhysMappingHandler> MappingHandler() override { return {}; }
  bool CommandTextGenerated() override { return false; }
  void SetSchemaName(std::string_view v) override { schema = v; }
  void SetCatalogName(std::string_view v) override { catalog = v; }
  void SetBaseObjectName(std::string_view v) override { base = v; }
  void SetOptions(IQKStanOptions* h) override { options = h; }
  void SetCommandText(std::string_view v) override { text = v; }
  void SetCommandKind(TQKPhysCommandKind v) override { kind = v; }
  void SetCommandTextGenerated(bool) override {}
  void SetSourceObjectName(std::string_view) override {}
  void SetSourceRecordSetName(std::string_view) override {}
  void SetNextRecordSet(bool) override {}
  void SetErrorHandler(IQKStanErrorHandler* v) override { errorHandler = TQKPtr<IQKStanErrorHandler>(v); }
  void SetParamBindMode(bool v) override { params.BindByPosition = v; }
  void SetOverload(uint16_t v) override { overload = v; }
  void SetAsyncHandler(IQKStanAsyncHandler* v) override { asyncHandler = TQKPtr<IQKStanAsyncHandler>(v); }
  void SetMappingHandler(IQKPhysMappingHandler*) override {}
  // Aborting only waits for the worker to finish; a running execute is not cut short.
  void AbortJob(bool) override { Join(); }
  void Close() override {
    // Only an open command steps back to cmdPrepared; an executing or inactive command keeps its
    // state.
    if (state == cmdOpen) state = cmdPrepared;
  }
  void CheckAsyncProgress() override {
    TQKPhysCommandState s = state.load();
    // Raises while an async execute is still running; the worker sets cmdPrepared when it is done.
    if (s == cmdExecuting || s == cmdFetching) QKThrowError({"Phys"}, {}, ecPhysActionInProgress);
  }
  void Disconnect() override {
    // Close runs first, so an open command ends inactive with exactly one unprepare counted.
    Close();
    Unprepare();
  }
  TQKDatSTable* Define(TQKDatSManager*, TQKDatSTable*, TQKPhysMetaInfoMergeMode) override { return nullptr; }
  TQKDatSTable* Define(TQKDatSTable*, TQKPhysMetaInfoMergeMode) override { return nullptr; }
  void Execute(int32_t times, int32_t offset) override;
  void Fetch(TQKDatSTable*, bool) override {}
  void Fetch(TQKDatSManager*, TQKPhysMetaInfoMergeMode) override {}
  void Open() override {
    // An inactive command is prepared with empty text, which keeps the current text.
    if (state == cmdInactive) Prepare({});
    ++script->opens;
    state = cmdOpen;
  }
  void Prepare(std::string_view t) override;
  void Unprepare() override {
    // The exchange reads and resets the state in one atomic step, so only the call that actually
    // left a prepared or open state counts.
    if (state.exchange(cmdInactive) != cmdInactive) ++script->unprepares;
  }
  uint32_t ActivityCount() override { return 0; }

  // Can be called any number of times; once joined, or when no worker was ever started, the thread
  // is not joinable and nothing happens.
  void Join() {
    if (worker.joinable()) worker.join();
  }

  // A strong reference, so the connection outlives every command it made.
  TQKPtr<TFakePhysConnection> conn;
  TFakePhysScriptPtr script;
  std::atomic<TQKPhysCommandState> state{cmdInactive};
  std::string text, schema, catalog, base;
  TQKPhysCommandKind kind = skUnknown;
  uint16_t overload = 0;
  TQKParams params;
  TQKMacros macros;
  // Not owned; Execute dereferences it only when it is non-null.
  IQKStanOptions* options = nullptr;
  TQKPtr<IQKStanErrorHandler> errorHandler;
  TQKPtr<IQKStanAsyncHandler> asyncHandler;
  int64_t rows = 0;
  // At most one worker per command; Execute joins the previous one before it starts the next.
  std::thread worker;

 protected:
  // The worker's closure uses this, so the destructor waits for it before the members go.
  ~TFakePhysCommand() override { Join(); }
};

class TFakePhysConnection final : public TQKComObject, public IQKPhysConnection {
 public:
  // Each construction counts in connectionsMade, whether or not Open ever succeeds.
  TFakePhysConnection(TQKPtr<IQKStanConnectionDef> d, TFakePhysScriptPtr s) : def(std::move(d)), script(std::move(s)) {
    ++script->connectionsMade;
  }
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKPhysConnection);
    return TQKComObject::QueryInterface(iid);
  }
  int32_t RefCount() override { return TQKComObject::RefCount(); }
  TQKPtr<IQKPhysDriver> Driver() override { return {}; }
  TQKPhysConnectionState State() override { return state; }
  IQKStanOptions* Options() override { return options; }
  TQKTxOptions* TxOptions() override { return tx; }
  // Each StartTransaction deepens the nesting; Commit and Rollback each undo one level.
  bool InTransaction() override { return depth > 0; }
  int32_t TxSerialID() override { return serial; }
  int32_t CommandCount() override { return 0; }
  TQKPtr<IQKPhysCommand> Commands(int32_t) override { return {}; }
  TQKPtr<IQKStanErrorHandler> ErrorHandler() override { return errorHandler; }
  TQKPtr<IQKUnknown> LoginDialog() override { return {}; }
  TQKPtr<IQKStanConnectionDef> ConnectionDef() override { return def; }
  bool LoginPrompt() override { return loginPrompt; }
  const EQKError* CliObj() override { return nullptr; }
  void SetOptions(IQKStanOptions* h) override { options = h; }
  void SetTxOptions(TQKTxOptions* t) override { tx = t; }
  void SetErrorHandler(IQKStanErrorHandler* h) override { errorHandler = TQKPtr<IQKStanErrorHandler>(h); }
  void SetLoginDialog(IQKUnknown*) override {}
  void SetLoginPrompt(bool v) override { loginPrompt = v; }
  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override { return {}; }
  TQKPtr<IQKPhysCommandGenerator> CreateCommandGenerator(IQKPhysCommand*) override { return {}; }
  TQKPtr<IQKPhysCommand> CreateCommand() override {
    // The new command takes a strong reference to this connection and shares the script, so its
    // counters land in the same record.
    return TQKPtr<IQKPhysCommand>(new TFakePhysCommand(TQKPtr<TFakePhysConnection>(this), script));
  }
  TQKPtr<IQKPhysCommand> CreateMetaInfoCommand() override { return CreateCommand(); }
  // A forced disconnect is the same as Close, counted once and only when connected.
  void ForceDisconnect() override { Close(); }
  void Open() override {
    // The password is captured before the failure check, so even a refused connect shows what the
    // login handed to the driver.
    script->passwordAtOpen = def->GetPassword();
    if (script->failConnect) FakeRaise(errorHandler.Get(), 9998, "fake: connect refused");
    ++script->connects;
    state = csConnected;
  }
  void Close() override {
    // Closing a connection that is not connected changes nothing and counts nothing.
    if (state != csConnected) return;
    ++script->disconnects;
    state = csDisconnected;
    // Open transactions are dropped without counting any rollback.
    depth = 0;
  }
  int32_t StartTransaction() override {
    ++script->txStarts;
    ++depth;
    // The serial is never reset, not even by Close; the first start on a new connection returns 1.
    return ++serial;
  }
  void Commit() override {
    // Without an active transaction this raises before anything is counted.
    if (depth == 0) QKThrowError({"Phys"}, {}, ecPhysTransactionMustBeActive);
    ++script->commits;
    --depth;
  }
  void Rollback() override {
    // Same rule as Commit: no active transaction, no count, an error instead.
    if (depth == 0) QKThrowError({"Phys"}, {}, ecPhysTransactionMustBeActive);
    ++script->rollbacks;
    --depth;
  }
  void ChangePassword(std::string_view) override {}

  TQKPtr<IQKStanConnectionDef> def;
  TFakePhysScriptPtr script;
  TQKPhysConnectionState state = csDisconnected;
  IQKStanOptions* options = nullptr;
  TQKTxOptions* tx = nullptr;
  TQKPtr<IQKStanErrorHandler> errorHandler;
  bool loginPrompt = true;
  int depth = 0, serial = 0;
};

// Defined out of line because the connection type has to be complete first.
inline TFakePhysCommand::TFakePhysCommand(TQKPtr<TFakePhysConnection> c, TFakePhysScriptPtr s)
    : conn(std::move(c)), script(std::move(s)) {}

inline TQKPtr<IQKPhysConnection> TFakePhysCommand::Connection() {
  // The cast picks the IQKPhysConnection base of the fake, which also derives from TQKComObject.
  return TQKPtr<IQKPhysConnection>(static_cast<IQKPhysConnection*>(conn.Get()));
}

inline void TFakePhysCommand::Prepare(std::string_view t) {
  // Non-empty text replaces the current text even on a command that is already prepared, without
  // preparing it again; empty text keeps it.
  if (!t.empty()) text = t;
  // An already prepared or open command returns here without counting a prepare.
  if (state != cmdInactive) return;
  // Preparing needs a connected physical connection; the failPrepare check comes only after this.
  if (conn->state != csConnected) QKThrowError({"Phys"}, {}, ecPhysConnectionMustBeActive);
  if (script->failPrepare) FakeRaise(errorHandler.Get(), 9993, "fake: prepare failed");
  // For stored-procedure kinds, the parameter list is replaced with P1 integer and P2 string, the
  // way a server describe would; the component then carries values over by name.
  if (QKIsStoredProcKind(kind)) {
    // The "server" describes two parameters.
    params.Clear();
    params.Add("P1", ftInteger, ptInput);
    params.Add("P2", ftString, ptInput);
  } else if (kind == skUnknown) {
    // An unknown kind becomes skOther on the first prepare; stored-procedure kinds stay as they
    // are.
    kind = skOther;
  }
  ++script->prepares;
  state = cmdPrepared;
}

inline void TFakePhysCommand::Execute(int32_t times, int32_t offset) {
  // Executing an inactive command prepares it first, so failPrepare and the connection check also
  // apply here.
  if (state == cmdInactive) Prepare({});
  script->lastTimes = times;
  script->lastOffset = offset;
  // n is times raised to at least 1, and rows offset..n-1 run; e.g. times 10, offset 4 records
  // rows 4 to 9 and sets rows to 6, while times 0, offset 0 runs one row and sets rows to 1.
  auto run = [this, times, offset] {
    int32_t n = std::max(times, 1);
    for (int32_t row = std::max(offset, 0); row < n; ++row)
      if (script->recordRows && params.Count() > 0) script->executedRowValues.push_back(params[0].AsString(row));
    rows = n - std::max(offset, 0);
    ++script->executes;
  };
  // A failure raised here comes before both the synchronous run and the worker, so no state
  // changes.
  if (script->failExecute) FakeRaise(errorHandler.Get(), 9994, "fake: execute failed");
  // Async only when options are set and AsyncCmdMode is amAsync; otherwise run finishes on the
  // caller's thread and the state is left unchanged.
  bool async = options && options->ResourceOptions()->AsyncCmdMode() == amAsync;
  if (!async) {
    run();
    return;
  }
  // Assigning a new thread to a std::thread that is still joinable terminates the process, so the
  // previous worker is joined first.
  Join();
  // Set before the worker starts, so CheckAsyncProgress raises from here until the worker ends.
  state = cmdExecuting;
  TQKPtr<TFakePhysCommand> self(this);
  worker = std::thread([this, run] {
    // The short delay keeps the command executing long enough for the caller to see it running
    // before completion.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run();
    // The state returns to cmdPrepared before the async handler is told, and the handler runs on
    // the worker thread, not the caller's.
    state = cmdPrepared;
    if (asyncHandler) asyncHandler->HandleFinished(nullptr, 2);
  });
}

// A driver manager that keeps its own definition collection and turns each definition it is given
// into a new fake connection sharing one script.
class TFakePhysManager final : public TQKComObject, public IQKPhysManager {
 public:
  explicit TFakePhysManager(TFakePhysScriptPtr s) : script(std::move(s)) {
    defs = QKMake<TQKConnectionDefs>();
    defs->SetAutoLoad(false);
  }
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKPhysManager);
    return TQKComObject::QueryInterface(iid);
  }
  TQKPtr<IQKStanDefinitions> DriverDefs() override { return {}; }
  TQKPtr<IQKStanConnectionDefs> ConnectionDefs() override { return defs; }
  IQKStanOptions* Options() override { return nullptr; }
  TQKPhysManagerState State() override { return state; }
  TQKPtr<IQKPhysConnection> CreateConnection(IQKStanConnectionDef* def, bool) override {
    // The raw definition is remembered so a test can check which definition a connection was
    // really built on.
    script->defUsed = def;
    // The bool argument is ignored, and every call makes a fresh connection.
    return TQKPtr<IQKPhysConnection>(new TFakePhysConnection(TQKPtr<IQKStanConnectionDef>(def), script));
  }
  TQKPtr<IQKPhysConnection> CreateConnection(std::string_view, bool) override { return {}; }
  TQKPtr<IQKPhysDriver> CreateDriver(std::string_view, bool) override { return {}; }
  TQKPtr<IQKPhysManagerMetadata> CreateMetadata() override { return {}; }
  TQKPtr<IQKPhysConnectionMetadata> CreateDefaultConnectionMetadata() override { return {}; }
  // Open and Close only flip the state; no connection is touched.
  void Open() override { state = msActive; }
  void Close(bool) override { state = msInactive; }

  // Adds a definition "name" of the fake driver.
  TQKPtr<IQKStanConnectionDef> AddDef(const std::string& name, const std::vector<std::string>& extra = {}) {
    // Each extra line is split at its first '='; e.g. "Database=db1" sets Database to db1.
    auto d = defs->AddConnectionDef();
    d->SetName(name);
    // Every definition made here names the FAKE driver.
    d->SetDriverID("FAKE");
    for (const auto& l : extra) {
      auto eq = l.find('=');
      d->SetAsString(l.substr(0, eq), l.substr(eq + 1));
    }
    return d;
  }

  TFakePhysScriptPtr script;
  TQKPtr<TQKConnectionDefs> defs;
  TQKPhysManagerState state = msInactive;
};

// Registers `mgr` as the process's driver manager.
inline void InstallFakePhysManager(const TQKPtr<TFakePhysManager>& mgr) {
  // A copy is captured by value, so the factory closure keeps the manager alive while it is
  // registered.
  TQKPtr<TFakePhysManager> m = mgr;
  // Every request for IQKPhysManager::IID gets this same manager object back, not a new one.
  QKRegisterFactory(IQKPhysManager::IID, "TFakePhysManager", fiMultiInstance,
                    [m] { return TQKPtr<IQKUnknown>(static_cast<IQKPhysManager*>(m.Get())); });
}

}  // namespace qk::comptest
