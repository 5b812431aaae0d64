// The physical command base: state machine, preprocessing, the open /
// execute / fetch workers, array execution recovery and the definition of
// storage tables from result descriptions.
#include "phys/nzQKPhysCommand.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysCmdPreprocessor.h"
#include "phys/nzQKPhysConnMeta.h"
#include "phys/nzQKPhysConnection.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

// The error path that every QKRaiseError call in this file passes along. It is a function-local
// static, so it is built once on first use and then shared by all calls.
const std::vector<std::string>& PhysPath() {
  static const std::vector<std::string> path{"Phys"};
  return path;
}

// A worker owns the command in these three states. Busy, WaitIdle, AbortJob and CheckInvariants
// all test this same set.
bool IsBusyState(TQKPhysCommandState s) noexcept {
  return s == cmdExecuting || s == cmdFetching || s == cmdAborting;
}

// These are column types that carry a result set, cursor, row or array. DefineTable builds a child
// table for each column of such a type, and skips result-set and cursor columns when fiDetails is
// not fetched.
bool IsNestedType(TQKDataType t) noexcept {
  return t == dtRowSetRef || t == dtCursorRef || t == dtRowRef || t == dtArrayRef;
}

// A name not yet used by a table of the manager, derived from `base`.
std::string UniqueTableName(TQKDatSManager* manager, const std::string& base) {
  // An empty base falls back to "Table". Without a manager any name is free, so the root is
  // returned as it is. Example: if "Orders" and "Orders_1" are both taken, the loop returns
  // "Orders_2".
  std::string root = base.empty() ? std::string("Table") : base;
  if (!manager || !manager->Tables().FindTable(root)) return root;
  for (int i = 1;; ++i) {
    std::string n = root + "_" + std::to_string(i);
    if (!manager->Tables().FindTable(n)) return n;
  }
}

// Works like UniqueTableName, but over the columns of one table. The table must not be null, and
// an empty base becomes "Column".
std::string UniqueColumnName(TQKDatSTable* table, const std::string& base) {
  std::string root = base.empty() ? std::string("Column") : base;
  if (!table->Columns().FindColumn(root)) return root;
  for (int i = 1;; ++i) {
    std::string n = root + "_" + std::to_string(i);
    if (!table->Columns().FindColumn(n)) return n;
  }
}

// The source name wins: all tables are searched case-insensitively by name first. The id pass runs
// only when no name matched. An empty name skips the name pass, and an id of 0 skips the id pass,
// so both empty gives null.
TQKDatSTable* FindTableBySource(TQKDatSManager* manager, const std::string& name, int32_t id) {
  if (!manager) return nullptr;
  TQKDatSTableList& tables = manager->Tables();
  if (!name.empty()) {
    for (int i = 0; i < tables.Count(); ++i) {
      TQKDatSTable* t = tables.Items(i);
      if (QKSameTextNoCase(t->SourceName(), name)) return t;
    }
  }
  if (id != 0) {
    for (int i = 0; i < tables.Count(); ++i) {
      TQKDatSTable* t = tables.Items(i);
      if (t->SourceID() == id) return t;
    }
  }
  return nullptr;
}

// Follows the same two-pass rule as FindTableBySource: the case-insensitive source name first,
// then the non-zero source id, over the columns of one table.
TQKDatSColumn* FindColumnBySource(TQKDatSTable* table, const std::string& name, int32_t id) {
  TQKDatSColumnList& cols = table->Columns();
  if (!name.empty()) {
    for (int i = 0; i < cols.Count(); ++i) {
      TQKDatSColumn* c = cols.Items(i);
      if (QKSameTextNoCase(c->SourceName(), name)) return c;
    }
  }
  if (id != 0) {
    for (int i = 0; i < cols.Count(); ++i) {
      TQKDatSColumn* c = cols.Items(i);
      if (c->SourceID() == id) return c;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// EQKPhysArrayExecuteError
// ---------------------------------------------------------------------------
EQKPhysArrayExecuteError::EQKPhysArrayExecuteError(int32_t times, int32_t offset,
                                                   const EQKError& cause)
    : EQKException(0, cause.Message()), Times(times), Offset(offset),
      cause_(std::shared_ptr<EQKError>(cause.Clone())) {
  // The cause is cloned, so the wrapper holds its own copy after the catch block ends. The error
  // code is copied only when the cause is an EQKException; any other cause leaves the code at 0.
  if (auto* e = dynamic_cast<const EQKException*>(&cause)) SetErrorCode(e->ErrorCode());
}

// ---------------------------------------------------------------------------
// The asynchronous operation: runs one worker of the command in the executor.
// ---------------------------------------------------------------------------
class TQKPhysCommand::TAsyncOp final : public TQKComObject, public IQKStanAsyncOperation {
 public:
  // cmd_ is a counted reference, so the command stays alive while the executor still holds the
  // operation.
  TAsyncOp(TQKPhysCommand* cmd, TWork work) noexcept : cmd_(cmd), work_(work) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanAsyncOperation);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ClassName() const override {
    // wFetch falls to the default branch.
    switch (work_) {
      case TWork::wOpen: return "TQKPhysCommandAsyncOpen";
      case TWork::wExecute: return "TQKPhysCommandAsyncExecute";
      default: return "TQKPhysCommandAsyncFetch";
    }
  }
  // Runs on whatever thread the executor chooses. The worker then reads the work inputs that Open,
  // Fetch or Execute stored on the command before starting it.
  void Execute() override {
    switch (work_) {
      case TWork::wOpen: cmd_->OpenWorker(); break;
      case TWork::wExecute: cmd_->ExecuteWorker(); break;
      case TWork::wFetch: cmd_->FetchWorker(); break;
    }
  }
  // AbortJob(false) only marks the command cmdAborting and asks the driver to cancel. When the
  // driver raises an EQKError instead, AbortJob has already put the previous busy state back, so
  // there is nothing to wait for.
  void AbortJob() override {
    try {
      cmd_->AbortJob(false);
    } catch (const EQKError&) {
      return;  // not cancellable: the executor reports its time-out
    }
    // Returns when the worker noticed the request (left cmdAborting).
    TQKPhysCommandState s = cmd_->state_.load(std::memory_order_acquire);
    // atomic wait blocks until state_ differs from s. The value is loaded again because a single
    // wake-up may see a state that is still cmdAborting.
    while (s == cmdAborting) {
      cmd_->state_.wait(s, std::memory_order_acquire);
      s = cmd_->state_.load(std::memory_order_acquire);
    }
  }
  // This is the command's own answer. The executor uses it to decide whether it can call AbortJob
  // on a time-out.
  bool AbortSupported() override { return cmd_->InternalAbortSupported(); }

 private:
  TQKPtr<TQKPhysCommand> cmd_;
  TWork work_;
};

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------
TQKPhysCommand::TQKPhysCommand(TQKPhysConnection& connection)
    : conn_(&connection),
      moni_(this, static_cast<IQKStanObject*>(&connection)),
      params_(std::make_unique<TQKParams>()),
      macros_(std::make_unique<TQKMacros>()),
      fetch_(std::make_unique<TQKFetchOptions>(this)),
      format_(std::make_unique<TQKFormatOptions>(this)),
      update_(std::make_unique<TQKUpdateOptions>(this)),
      resource_(std::make_unique<TQKResourceOptions>(this)) {
  // The connection keeps a list of its commands. The destructor removes the entry, so the pairing
  // holds for the whole lifetime of the object.
  conn_->AddCommand(this);
}

TQKPhysCommand::~TQKPhysCommand() {
  // The driver part is gone here: Release disconnected while it existed.
  if (registeredCursor_) conn_->UnregisterCursor(this);
  // The connection must still exist here; conn_ is only dereferenced, never checked.
  conn_->RemoveCommand(this);
}

// DisconnectNoThrow swallows every error, so Release stays noexcept even when the teardown fails.
int32_t TQKPhysCommand::Release() noexcept {
  // The last reference: disconnect while the driver's part of the object
  // still exists (a destructor cannot reach it).
  if (RefCount() == 1) DisconnectNoThrow();
  return ObjRelease(1);
}

// These five interfaces are answered here; any other iid goes on to TQKComObject.
void* TQKPhysCommand::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKPhysCommand);
  QK_QI(IQKPhysMetaInfoCommand);
  QK_QI(IQKStanErrorHandler);
  QK_QI(IQKStanOptions);
  QK_QI(IQKStanObject);
  return TQKComObject::QueryInterface(iid);
}

// The order matters. Disconnect raises ecPhysActionInProgress on a busy command, so the command is
// first aborted with waiting, then WaitIdle covers a worker still marked running, and only then is
// it closed and unprepared. Failures become warnings and never leave the method.
void TQKPhysCommand::DisconnectNoThrow() noexcept {
  try {
    if (Busy()) {
      AbortJob(true);
    }
    WaitIdle();
    Disconnect();
  } catch (const std::exception& e) {
    QKShowWarning(std::string("Command teardown: ") + e.what());
  } catch (...) {
    QKShowWarning("Command teardown: unknown error");
  }
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------
bool TQKPhysCommand::Busy() const noexcept {
  // The acquire load pairs with the release stores in SetState and SwapState, so a caller that
  // sees an idle state also sees the worker's results.
  return IsBusyState(state_.load(std::memory_order_acquire));
}

// notify_all wakes every thread blocked in state_.wait, such as AbortJob with waiting,
// TAsyncOp::AbortJob and WaitIdle. Each of them re-checks the state after waking.
void TQKPhysCommand::SetState(TQKPhysCommandState s) noexcept {
  state_.store(s, std::memory_order_release);
  state_.notify_all();
}

// A compare-and-swap. When two threads race to leave the same state, only one of them succeeds,
// and the other gets false and raises. Nobody is woken unless the state really changed.
bool TQKPhysCommand::SwapState(TQKPhysCommandState from, TQKPhysCommandState to) noexcept {
  bool ok = state_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  if (ok) state_.notify_all();
  return ok;
}

// The loop ends as soon as either the state is idle or no worker is marked running. The Done
// guards clear workerRunning_ and notify, so this wait cannot miss the end of a worker.
void TQKPhysCommand::WaitIdle() noexcept {
  // A worker left running (time-out without abort support) ends by itself.
  TQKPhysCommandState s = state_.load(std::memory_order_acquire);
  while (IsBusyState(s) && workerRunning_.load(std::memory_order_acquire)) {
    state_.wait(s, std::memory_order_acquire);
    s = state_.load(std::memory_order_acquire);
  }
}

// Never returns normally: every path ends in a throw, so callers can put it in an if with nothing
// after it. args defaults to empty.
void TQKPhysCommand::RaisePhys(TQKErrorCode code, const TQKFmtArgs& args) {
  // Raised, or swallowed by a handler: the operation stops here all the same.
  static_cast<void>(QKRaiseError(static_cast<IQKPhysCommand*>(this), PhysPath(), args, code));
  throw EQKAbort();
}

// Public operations call this first, so none of them can overlap a running worker.
void TQKPhysCommand::CheckAsyncProgress() {
  if (Busy()) RaisePhys(ecPhysActionInProgress);
}

// Throws a plain EQKError carrying the rule text. It does not go through QKRaiseError, so an error
// handler cannot swallow it.
void TQKPhysCommand::CheckInvariants() const {
  TQKPhysCommandState s = state_.load(std::memory_order_acquire);
  auto fail = [](const char* rule) { throw EQKError(std::string("Command invariant broken: ") + rule); };
  if (s == cmdInactive) {
    if (!preparedText_.empty()) fail("inactive command holds a prepared text");
    if (registeredCursor_) fail("inactive command counted by the cursor cap");
  }
  // Open and fetching states need a current result set; recordSetIndex_ is 0 or more only once
  // OpenWorker has counted one.
  if ((s == cmdOpen || s == cmdFetching) && recordSetIndex_ < 0) fail("open without a result set");
  if (workerRunning_.load() && !IsBusyState(s)) fail("worker runs outside a busy state");
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------
TQKPtr<IQKPhysConnection> TQKPhysCommand::Connection() {
  // Hands out a new counted reference to the connection the command was created on.
  return TQKPtr<IQKPhysConnection>(static_cast<IQKPhysConnection*>(conn_.Get()));
}

// When an external holder is set, every option getter forwards to it; otherwise the command itself
// is the holder.
IQKStanOptions* TQKPhysCommand::Options() {
  return externalOptions_ ? externalOptions_ : static_cast<IQKStanOptions*>(this);
}

bool TQKPhysCommand::ParamBindMode() { return params_->BindByPosition; }

// Setting the same value does nothing. A change first disconnects the command, which raises while
// busy and otherwise closes and unprepares it, so the next use prepares with the new binding.
void TQKPhysCommand::SetParamBindMode(bool v) {
  if (params_->BindByPosition == v) return;
  Disconnect();
  params_->BindByPosition = v;
}

// Example: the object is "ORDERS" and no record-set name is set. The first set, index 0, gives
// "ORDERS", and the third, index 2, gives "ORDERS#2". An index of -1 also gives the plain base.
std::string TQKPhysCommand::SourceRecordSetName() {
  // Later result sets of one execution get "#n", also after the object
  // name, so that each set finds its own table.
  const std::string& base = sourceRecordSetName_.empty() ? sourceObjectName_ : sourceRecordSetName_;
  if (recordSetIndex_ > 0) return base + "#" + std::to_string(recordSetIndex_);
  return base;
}

// Every setter of this group follows the same rule: an equal value is a no-op, and any change
// disconnects first, so a prepared statement never outlives the name parts it was built from.
void TQKPhysCommand::SetSchemaName(std::string_view v) {
  if (schemaName_ == v) return;
  Disconnect();
  schemaName_ = v;
}
void TQKPhysCommand::SetCatalogName(std::string_view v) {
  if (catalogName_ == v) return;
  Disconnect();
  catalogName_ = v;
}
void TQKPhysCommand::SetBaseObjectName(std::string_view v) {
  if (baseObjectName_ == v) return;
  Disconnect();
  baseObjectName_ = v;
}
void TQKPhysCommand::SetOverload(uint16_t v) {
  if (overload_ == v) return;
  Disconnect();
  overload_ = v;
}
void TQKPhysCommand::SetMetaInfoKind(TQKPhysMetaInfoKind v) {
  if (metaKind_ == v) return;
  Disconnect();
  metaKind_ = v;
}
void TQKPhysCommand::SetTableKinds(TQKPhysTableKinds v) {
  if (tableKinds_ == v) return;
  Disconnect();
  tableKinds_ = v;
}
void TQKPhysCommand::SetWildcard(std::string_view v) {
  if (wildcard_ == v) return;
  Disconnect();
  wildcard_ = v;
}
void TQKPhysCommand::SetObjectScopes(TQKPhysObjectScopes v) {
  if (objectScopes_ == v) return;
  Disconnect();
  objectScopes_ = v;
}

// No disconnect is needed here. skUnknown hands the kind back to detection: kindByClient_ becomes
// false, so the next full preprocessing pass may overwrite kind_.
void TQKPhysCommand::SetCommandKind(TQKPhysCommandKind v) {
  kind_ = v;
  kindByClient_ = v != skUnknown;
}

// This decides whether SetCommandText and Preprocess scan the text or copy it as it is, so a
// change also disconnects.
void TQKPhysCommand::SetCommandTextGenerated(bool v) {
  if (generatedText_ == v) return;
  Disconnect();
  generatedText_ = v;
}

// Passing the command itself counts as null. An external holder drops the four own option objects.
// Going back to null builds fresh ones only where they are missing, so earlier own values are not
// restored.
void TQKPhysCommand::SetOptions(IQKStanOptions* holder) {
  if (holder == static_cast<IQKStanOptions*>(this)) holder = nullptr;
  if (holder) {
    externalOptions_ = holder;
    fetch_.reset();
    format_.reset();
    update_.reset();
    resource_.reset();
  } else {
    externalOptions_ = nullptr;
    if (!fetch_) fetch_ = std::make_unique<TQKFetchOptions>(this);
    if (!format_) format_ = std::make_unique<TQKFormatOptions>(this);
    if (!update_) update_ = std::make_unique<TQKUpdateOptions>(this);
    if (!resource_) resource_ = std::make_unique<TQKResourceOptions>(this);
  }
}

// This getter and the three below follow the same switch: the external holder's object, or the
// command's own.
TQKFetchOptions* TQKPhysCommand::FetchOptions() {
  return externalOptions_ ? externalOptions_->FetchOptions() : fetch_.get();
}
TQKFormatOptions* TQKPhysCommand::FormatOptions() {
  return externalOptions_ ? externalOptions_->FormatOptions() : format_.get();
}
TQKUpdateOptions* TQKPhysCommand::UpdateOptions() {
  return externalOptions_ ? externalOptions_->UpdateOptions() : update_.get();
}
TQKResourceOptions* TQKPhysCommand::ResourceOptions() {
  return externalOptions_ ? externalOptions_->ResourceOptions() : resource_.get();
}
// With own options, the parent in the options chain is the connection's options. It reports false
// when the connection has none.
bool TQKPhysCommand::ParentOptions(IQKStanOptions*& parent) {
  if (externalOptions_) return externalOptions_->ParentOptions(parent);
  parent = conn_->Options();
  return parent != nullptr;
}

// Without an assigned handler the exception is left untouched, and the raiser decides what happens
// next.
void TQKPhysCommand::HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) {
  if (errorHandler_) errorHandler_->HandleError(initiator, exception);
}

// The owner and role are recorded through the monitor object, which was created with the
// connection as its parent.
void TQKPhysCommand::AttachOwner(IQKUnknown* owner, std::string_view role) {
  IQKComponent* comp = nullptr;
  moni_.AttachOwner(owner, comp, role);
}

// ---------------------------------------------------------------------------
// Text and preprocessing
// ---------------------------------------------------------------------------
void TQKPhysCommand::SetCommandText(std::string_view v) {
  if (commandText_ == v) return;
  Disconnect();
  commandText_ = v;
  // Stored procedures, meta-info commands and generated texts are not scanned when set. Any other
  // text gets the light pass, which only builds the parameter and macro lists when the resource
  // options ask for them.
  if (!QKIsStoredProcKind(kind_) && !IsMetaInfo() && !generatedText_) Preprocess(false);
}

// Runs in two modes. full=false runs from the text setter and may rebuild the lists. full=true
// runs from Prepare and produces preparedText_, the command kind, the FROM object and the VALUES
// position, and it keeps the lists.
void TQKPhysCommand::Preprocess(bool full) {
  if (generatedText_) {
    // The generator's text is final SQL: it creates nothing, is copied as it
    // is, and the parameters the generator added stay as they are.
    if (!full) return;
    // With no ConnMetadata, Params or macros, the preprocessor copies the text. It sets no FROM
    // object and no VALUES position, so MarkKeyColumns never runs for generated texts.
    TQKPhysPreprocessor pp;
    pp.Source = commandText_;
    pp.Instructions.Include(piGeneratedText);
    pp.GeneratedKind = kind_;
    pp.Execute();
    preparedText_ = pp.TakeDestination();
    if (!kindByClient_ && kind_ == skUnknown) kind_ = pp.DetectedKind();
    sourceObjectName_.clear();
    valuesPos_ = 0;
    return;
  }
  // A single snapshot, so both creation flags come from one consistent set of option values.
  TQKResourceOptionValues res = ResourceOptions()->Snapshot();
  // Lists are created from the text when it is set; the full pass of
  // Prepare fills in the prepared text only and keeps them.
  bool createParams = !full && res.ParamCreate;
  bool createMacros = !full && res.MacroCreate;
  // meta keeps the metadata alive until the end of the method, which covers the whole of Execute
  // as the preprocessor requires.
  TQKPtr<IQKPhysConnectionMetadata> meta = conn_->CreateMetadata();

  TQKPhysPreprocessor pp;
  pp.ConnMetadata = meta.Get();
  pp.Source = commandText_;
  pp.MacroValues = macros_.get();
  std::unique_ptr<TQKParams> newParams;
  std::unique_ptr<TQKMacros> newMacros;
  if (createParams) {
    newParams = std::make_unique<TQKParams>();
    // The new list inherits the binding mode, because it replaces params_ below.
    newParams->BindByPosition = params_->BindByPosition;
    pp.Params = newParams.get();
    pp.Instructions.Include(piCreateParams);
  } else {
    // Without creation, the markers are matched against the current list.
    pp.Params = params_.get();
  }
  if (createMacros) {
    newMacros = std::make_unique<TQKMacros>();
    pp.MacrosToFill = newMacros.get();
    pp.Instructions.Include(piCreateMacros);
  }
  if (full) {
    // Only the full pass substitutes macros, rewrites markers, translates escapes and parses the
    // SQL.
    pp.Instructions.Include(piExpandMacros);
    pp.Instructions.Include(piExpandParams);
    pp.Instructions.Include(piExpandEscapes);
    pp.Instructions.Include(piParseSQL);
  }
  // A light pass with nothing to create does no work at all; the text is not scanned.
  if (!full && !createParams && !createMacros) return;
  pp.Execute();

  if (newMacros) {
    // The new list receives values from the old one before replacing it. Markers that disappeared
    // from the text go away with the old list.
    newMacros->AssignValues(*macros_);
    if (full) pp.MacroValues = nullptr;
    macros_ = std::move(newMacros);
  }
  if (newParams) {
    // Same as for macros: values pass from the old parameter list, then the new list takes its
    // place.
    newParams->AssignValues(*params_);
    params_ = std::move(newParams);
  }
  if (full) {
    preparedText_ = pp.TakeDestination();
    // The detected kind fills kind_ only while the client has not set one and no earlier detection
    // stuck.
    if (!kindByClient_ && kind_ == skUnknown) kind_ = pp.DetectedKind();
    sourceObjectName_ = pp.FromObject();
    valuesPos_ = pp.ValuesPosition();
  }
}

// Clears everything the full pass derived. A kind set by the client survives, while a detected
// kind goes back to skUnknown so the next Prepare detects it again.
void TQKPhysCommand::ResetAutoKind() noexcept {
  if (!kindByClient_) kind_ = skUnknown;
  sourceObjectName_.clear();
  preparedText_.clear();
  valuesPos_ = 0;
}

// ---------------------------------------------------------------------------
// Prepare / Unprepare / Close / Disconnect
// ---------------------------------------------------------------------------
void TQKPhysCommand::Prepare(std::string_view text) {
  // Drops any earlier preparation. On a busy command this raises ecPhysActionInProgress before
  // anything changes.
  Disconnect();
  // The command must be inactive before a new preparation can start.
  if (State() != cmdInactive) RaisePhys(ecPhysCannotChangeCommandState);
  if (!conn_) RaisePhys(ecPhysConnectionNotAssigned);
  if (conn_->State() != csConnected) {
    // Unlike RaisePhys, this raise stops the preparation only when QKRaiseError returns true. It
    // goes through the connection's error handling instead of the command's.
    if (QKRaiseError(static_cast<IQKPhysConnection*>(conn_.Get()), PhysPath(), {}, ecPhysConnectionMustBeActive)) throw EQKAbort();
  }
  // A new text creates its parameters and macros here (as the text setter
  // does); the full pass below keeps the lists and their types and values.
  if (!text.empty() && text != commandText_) SetCommandText(text);
  // Example: a text of "  \r\n" raises ecPhysCommandTextEmpty. Meta-info commands need no text.
  if (!IsMetaInfo() && commandText_.find_first_not_of(" \t\r\n") == std::string::npos) RaisePhys(ecPhysCommandTextEmpty);
  // The full pass fills preparedText_, kind_, sourceObjectName_ and valuesPos_ for the driver's
  // InternalPrepare.
  if (!QKIsStoredProcKind(kind_) && !IsMetaInfo()) Preprocess(true);
  params_->LinkDuplicates();
  convBuffer_.Reset();
  // -1 means no result set yet; OpenWorker raises it to 0 for the first set.
  recordSetIndex_ = -1;
  // The cursor registration comes before InternalPrepare, so a failure below must undo both the
  // registration and the flag.
  conn_->RegisterCursor(this);
  registeredCursor_ = true;
  // On failure the driver side is unprepared, the derived fields are reset and the state stays
  // inactive. The state becomes cmdPrepared only after InternalPrepare succeeds.
  try {
    InternalPrepare();
  } catch (...) {
    try {
      InternalUnprepare();
    } catch (...) {
      // The preparation's own error is the one the client needs.
    }
    conn_->UnregisterCursor(this);
    registeredCursor_ = false;
    ResetAutoKind();
    throw;
  }
  SetState(cmdPrepared);
}

// An inactive command returns quietly; a busy one raises.
void TQKPhysCommand::Unprepare() {
  if (State() == cmdInactive) return;
  CheckAsyncProgress();
  // The destructor runs on both paths after fin is built, so even a failing InternalUnprepare ends
  // inactive with the derived fields cleared.
  struct Finally {
    TQKPhysCommand* c;
    ~Finally() {
      c->ResetAutoKind();
      c->SetState(cmdInactive);
    }
  };
  // An open cursor is closed first; after that only cmdPrepared may go on.
  if (State() == cmdOpen) Close();
  if (State() != cmdPrepared) RaisePhys(ecPhysCannotChangeCommandState);
  Finally fin{this};
  convBuffer_.Reset();
  // The failure path repeats the cleanup before rethrowing, so the cursor registration and the
  // counters never outlive the preparation.
  try {
    InternalUnprepare();
  } catch (...) {
    if (registeredCursor_) conn_->UnregisterCursor(this);
    registeredCursor_ = false;
    activity_.store(0, std::memory_order_relaxed);
    fetchedTotal_ = 0;
    throw;
  }
  if (registeredCursor_) conn_->UnregisterCursor(this);
  registeredCursor_ = false;
  activity_.store(0, std::memory_order_relaxed);
  fetchedTotal_ = 0;
}

// A command that is not open returns quietly, unless a worker is busy, in which case it raises.
void TQKPhysCommand::Close() {
  TQKPhysCommandState s = State();
  if (s != cmdOpen) {
    if (IsBusyState(s)) RaisePhys(ecPhysActionInProgress);
    return;
  }
  struct Finally {
    TQKPhysCommand* c;
    ~Finally() {
      // While nextRecordSet_ is set, the index is kept so the next Open continues with the
      // following result set. Otherwise it drops to -1. The state becomes cmdPrepared even when
      // InternalClose throws.
      c->recordSetIndex_ = c->nextRecordSet_ ? c->recordSetIndex_ : -1;
      c->SetState(cmdPrepared);
    }
  } fin{this};
  InternalClose();
}

// Steps down one state at a time, first closing and then unprepaing. An inactive command is left
// as it is.
void TQKPhysCommand::Disconnect() {
  CheckAsyncProgress();
  if (State() == cmdOpen) Close();
  if (State() == cmdPrepared) Unprepare();
}

// ---------------------------------------------------------------------------
// Running workers
// ---------------------------------------------------------------------------
void TQKPhysCommand::RunWork(TWork work, bool forceBlocking) {
  TQKResourceOptionValues res = ResourceOptions()->Snapshot();
  TQKStanAsyncMode mode = res.AsyncCmdMode;
  uint32_t timeout = res.AsyncCmdTimeout;
  // forceBlocking only turns amAsync into amBlocking, and Define uses it because it needs the
  // result description at once. Other modes pass through unchanged.
  if (forceBlocking && mode == amAsync) mode = amBlocking;
  // The flag is set before the worker runs, and the Done guard clears it and notifies even when
  // the worker throws, so WaitIdle always wakes.
  auto runInline = [&] {
    workerRunning_.store(true, std::memory_order_release);
    struct Done {
      TQKPhysCommand* c;
      ~Done() { c->workerRunning_.store(false, std::memory_order_release); c->state_.notify_all(); }
    } done{this};
    switch (work) {
      case TWork::wOpen: OpenWorker(); break;
      case TWork::wExecute: ExecuteWorker(); break;
      case TWork::wFetch: FetchWorker(); break;
    }
  };
  // Only blocking mode with an infinite time-out runs on the calling thread. Any other combination
  // goes through an executor.
  if (mode == amBlocking && timeout == QK_INFINITE_TIMEOUT) {
    // The hot path: no executor, no thread, no allocation.
    runInline();
    return;
  }
  // Uses the executor the factory supplies, or the built-in TQKStanAsyncExecutor when none is
  // registered.
  TQKPtr<IQKStanAsyncExecutor> exec = QKCreateInterface<IQKStanAsyncExecutor>(false);
  if (!exec) exec = TQKPtr<IQKStanAsyncExecutor>(new TQKStanAsyncExecutor());
  TQKPtr<TAsyncOp> op(new TAsyncOp(this, work));
  // The worker marks itself running inside the executor's thread.
  class TTracked final : public TQKComObject, public IQKStanAsyncOperation {
   public:
    TTracked(TQKPhysCommand* c, TQKPtr<TAsyncOp> inner) : c_(c), inner_(std::move(inner)) {}
    void* QueryInterface(const TQKGUID& iid) noexcept override {
      QK_QI(IQKStanAsyncOperation);
      return TQKComObject::QueryInterface(iid);
    }
    void Execute() override {
      // Claimed by whoever comes first: this worker, or a caller whose Run
      // failed before the worker started (then nothing runs at all).
      if (claimed.exchange(true)) return;
      struct Done {
        TQKPhysCommand* c;
        ~Done() { c->workerRunning_.store(false, std::memory_order_release); c->state_.notify_all(); }
      } done{c_.Get()};
      inner_->Execute();
    }
    // Starts false; the first exchange to true wins.
    std::atomic<bool> claimed{false};
    void AbortJob() override { inner_->AbortJob(); }
    bool AbortSupported() override { return inner_->AbortSupported(); }

   private:
    TQKPtr<TQKPhysCommand> c_;
    TQKPtr<TAsyncOp> inner_;
  };
  TQKPtr<TTracked> tracked(new TTracked(this, op));
  // The flag is set before Run, so a worker that finishes quickly can never clear it before it was
  // set.
  workerRunning_.store(true, std::memory_order_release);
  try {
    exec->Setup(tracked.Get(), mode, asyncHandler_.Get(), timeout);
    exec->Run();
  } catch (...) {
    // A worker that never started cannot clear the flag itself.
    if (!tracked->claimed.exchange(true)) workerRunning_.store(false, std::memory_order_release);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------
void TQKPhysCommand::Open() {
  if (State() == cmdOpen) return;
  CheckAsyncProgress();
  if (State() == cmdInactive) Prepare();
  // The compare-and-swap claims the command. It fails when another thread got there first or the
  // state is anything but prepared.
  if (!SwapState(cmdPrepared, cmdExecuting)) RaisePhys(ecPhysCannotChangeCommandState);
  try {
    RunWork(TWork::wOpen, false);
  } catch (...) {
    // With no worker running, because it never started or has already ended, the state is put back
    // from a leftover busy value. A worker still running owns the state itself.
    if (!workerRunning_.load(std::memory_order_acquire)) {
      TQKPhysCommandState s = State();
      if (s == cmdExecuting || s == cmdAborting) SetState(cmdPrepared);
    }
    throw;
  }
}

void TQKPhysCommand::OpenWorker() {
  // An abort that arrived before the worker started runs nothing and goes back to prepared.
  if (State() == cmdAborting) {
    SetState(cmdPrepared);
    return;
  }
  bool cursor = false;
  try {
    // A following set of the same execution comes from the open statement; otherwise the statement
    // runs anew.
    if (nextRecordSet_ && recordSetIndex_ >= 0) {
      cursor = InternalNextRecordSet();
    } else {
      recordSetIndex_ = -1;
      // Phase 0 comes before the driver call, 1 after success and 2 on failure. The driver call is
      // always bracketed, so a start is always matched by an end.
      conn_->TxAutoCommitPhase(0);
      try {
        cursor = InternalOpen();
      } catch (...) {
        conn_->TxAutoCommitPhase(2);
        throw;
      }
      conn_->TxAutoCommitPhase(1);
    }
  } catch (...) {
    // Any error in opening returns to prepared before it propagates.
    SetState(cmdPrepared);
    throw;
  }
  // A cursor opened without an abort resets the fetch state and counts the set. The index goes -1
  // → 0 for the first set, then 1, 2 for later ones, which SourceRecordSetName turns into "#1" and
  // "#2".
  if (cursor && State() != cmdAborting) {
    convBuffer_.Reset();
    eof_ = false;
    firstFetch_ = true;
    fetchedTotal_ = 0;
    activity_.fetch_add(1, std::memory_order_relaxed);
    ++recordSetIndex_;
    SetState(cmdOpen);
  } else {
    // No cursor, or an abort during the open: a cursor that was opened is closed. Its error is
    // only shown, and the command goes back to prepared.
    if (cursor) {
      try {
        InternalClose();
      } catch (...) {
        QKShowCaught("Command: closing the cursor after the last result set");
      }
    }
    recordSetIndex_ = -1;
    SetState(cmdPrepared);
  }
}

// ---------------------------------------------------------------------------
// Fetch
// ---------------------------------------------------------------------------
void TQKPhysCommand::Fetch(TQKDatSTable* table, bool all) {
  // Cleared before any check, so a failed call reports 0 rows.
  rowsAffected_ = 0;
  CheckAsyncProgress();
  if (State() != cmdOpen) RaisePhys(ecPhysCommandMustBeOpen);
  // Past the end nothing runs and the state stays open.
  if (eof_) return;
  if (!SwapState(cmdOpen, cmdFetching)) RaisePhys(ecPhysActionInProgress);
  // The worker reads its inputs from these fields, because the executor calls it without
  // arguments.
  workTable_ = table;
  workAll_ = all;
  try {
    RunWork(TWork::wFetch, false);
  } catch (...) {
    if (!workerRunning_.load(std::memory_order_acquire)) {
      TQKPhysCommandState s = State();
      if (s == cmdFetching || s == cmdAborting) SetState(cmdOpen);
    }
    throw;
  }
  // At the end of the data the cursor is closed when AutoClose is set, except for stored-procedure
  // kinds, which stay open.
  if (eof_ && kind_ != skStoredProc && kind_ != skStoredProcWithCrs && State() == cmdOpen) {
    if (FetchOptions()->AutoClose()) Close();
  }
}

// Reads up to wanted rows in rowsets. Example: wanted INT32_MAX, rowset 50, recsMax 120, 0 fetched
// so far. n is 120, the rowsets are 50, 50 and 20, and eof comes from reaching 120 rows. A
// negative recsMax sets no cap.
int64_t TQKPhysCommand::FetchRows(TQKDatSTable* table, int64_t wanted, int32_t rowsetSize,
                                  int32_t recsMax) {
  int64_t n = wanted;
  // If fetchedTotal_ has already reached recsMax, n is 0 or less, the loop is skipped and eof is
  // set below.
  if (recsMax >= 0) n = std::min<int64_t>(n, int64_t(recsMax) - fetchedTotal_);
  if (rowsetSize < 1) rowsetSize = 1;
  int64_t sum = 0;
  while (sum < n) {
    int32_t r = int32_t(std::min<int64_t>(rowsetSize, n - sum));
    int32_t got = InternalFetchRowSet(table, nullptr, r);
    fetchedTotal_ += got;
    sum += got;
    // A short rowset means the driver has no more rows.
    if (got < r) {
      eof_ = true;
      break;
    }
    // An abort stops the loop between rowsets, not during one.
    if (State() != cmdFetching) break;
  }
  if (recsMax >= 0 && fetchedTotal_ >= recsMax) eof_ = true;
  return sum;
}

void TQKPhysCommand::FetchWorker() {
  int64_t count = 0;
  // Runs on every exit: the first fetch is over, the load this call began is ended, and the state
  // returns to open even after a raise.
  struct Finally {
    TQKPhysCommand* c;
    TQKDatSTable* t;
    bool loading;
    ~Finally() {
      c->firstFetch_ = false;
      if (loading && t) t->EndLoad();
      c->SetState(cmdOpen);
    }
  };
  // An abort that arrived before the worker started fetches nothing.
  if (State() == cmdAborting) {
    SetState(cmdOpen);
    rowsAffected_ = 0;
    return;
  }
  TQKFetchOptionValues fo = FetchOptions()->Snapshot();
  // Only the first fetch uses the option's mode. Later calls read everything or one more rowset.
  TQKFetchMode mode = firstFetch_ ? fo.Mode : (workAll_ ? fmAll : fmOnDemand);
  // An all-rows request uses fmExactRecsMax only on the first fetch; otherwise it uses fmAll.
  // Example: a second Fetch(t, true) with fmExactRecsMax runs as fmAll.
  if (workAll_) mode = fo.Mode == fmExactRecsMax && firstFetch_ ? fmExactRecsMax : fmAll;
  TQKDatSTable* table = workTable_;
  bool loading = false;
  // A table already loading is left as it is, and only a load begun here is ended by the guard.
  if (table && table->LoadMode() == ldNone) {
    table->BeginLoad(mode == fmAll || mode == fmExactRecsMax ? ldFetchAll : ldFetch);
    loading = true;
  }
  Finally fin{this, table, loading};
  switch (mode) {
    case fmManual:
    case fmOnDemand:
      // One rowset per call, which is how on-demand and manual fetching page through the data.
      count = FetchRows(table, fo.RowsetSize, fo.RowsetSize, fo.RecsMax);
      break;
    case fmAll:
      count = FetchRows(table, INT32_MAX, fo.RowsetSize, fo.RecsMax);
      break;
    case fmExactRecsMax: {
      // One row more than wanted is asked for, so that "too many" shows.
      int32_t cap = fo.RecsMax < 0 ? -1 : fo.RecsMax + 1;
      count = FetchRows(table, cap < 0 ? INT32_MAX : cap, fo.RowsetSize, cap);
      // Set before the raise, so the failed call still reports how many rows came.
      rowsAffected_ = count;
      if (fo.RecsMax >= 0 && count != fo.RecsMax) RaisePhys(ecPhysExactFetchMismatch);
      break;
    }
  }
  rowsAffected_ = count;
}

// Reads every result set of one execution into tables of the manager, one table per set. It
// prepares and opens on its own when needed.
void TQKPhysCommand::Fetch(TQKDatSManager* manager, TQKPhysMetaInfoMergeMode mode) {
  CheckAsyncProgress();
  if (State() == cmdInactive) Prepare();
  // The manager is emptied once; each set then merges in override mode.
  if (mode == mmReset) {
    if (manager) manager->Clear();
    mode = mmOverride;
  }
  // The caller's nextRecordSet_ comes back on every exit.
  bool savedNext = nextRecordSet_;
  bool autoClose = FetchOptions()->AutoClose();
  int64_t total = 0;
  struct Restore {
    TQKPhysCommand* c;
    bool v;
    ~Restore() { c->nextRecordSet_ = v; }
  } restore{this, savedNext};
  // The first set comes from a fresh execution unless one is open already.
  nextRecordSet_ = State() == cmdOpen;
  bool first = true;
  for (;;) {
    // After a set is closed the state is prepared again. Open then reads the next set through
    // OpenWorker, and once none remains, OpenWorker leaves the command prepared and the loop ends
    // at the next check.
    if (State() == cmdPrepared) {
      if (!first) nextRecordSet_ = true;
      Open();
    }
    first = false;
    if (State() != cmdOpen) break;
    TQKDatSTable* t = Define(manager, nullptr, mode);
    // A null table means the driver gave no description or a mapping handler skipped the set;
    // either way the whole loop stops.
    if (!t) break;
    // Later sets of the same execution come from the open cursor.
    nextRecordSet_ = true;
    while (State() == cmdOpen && !eof_) {
      Fetch(t, true);
      // rowsAffected_ holds only the last Fetch call's count, so the rows are summed here across
      // rowsets and sets.
      total += rowsAffected_;
    }
    if (State() == cmdOpen) Close();
  }
  rowsAffected_ = total;
  // A cursor still open after the loop is closed when AutoClose was set at the start.
  if (autoClose && State() == cmdOpen) {
    nextRecordSet_ = false;
    Close();
  }
}

// ---------------------------------------------------------------------------
// Execute
// ---------------------------------------------------------------------------
void TQKPhysCommand::Execute(int32_t times, int32_t offset) {
  // -1 means "no count yet", so the first addCount sets the value instead of adding to it.
  rowsAffected_ = -1;
  rowsAffectedReal_ = true;
  errorAction_ = eaExitSuccess;
  CheckAsyncProgress();
  if (State() == cmdInactive) Prepare();
  if (State() != cmdPrepared) RaisePhys(ecPhysCommandMustBePrepared);
  // Row-returning kinds must go through Open and Fetch instead.
  if (kind_ == skSelect || kind_ == skSelectForUpdate || kind_ == skStoredProcWithCrs ||
      IsMetaInfo()) {
    RaisePhys(ecPhysCannotExecuteRowSet);
  }
  // Every parameter must hold at least times values. Example: times 5 with an ArraySize of 3
  // raises, naming that parameter. The check runs before times is raised to at least 1.
  for (int32_t i = 0; i < params_->Count(); ++i) {
    TQKParam& p = params_->Items(i);
    if (p.ArraySize() < times) RaisePhys(ecPhysArraySizeTooSmall, {TQKFmtArg(p.Name)});
  }
  // Example: times 0 becomes 1, so one set runs. A negative offset becomes 0.
  times = std::max(times, 1);
  offset = std::max(offset, 0);
  // An offset at or beyond times runs nothing and reports 0 rows.
  if (offset >= times) {
    rowsAffected_ = 0;
    errorAction_ = eaExitSuccess;
    return;
  }
  if (!SwapState(cmdPrepared, cmdExecuting)) RaisePhys(ecPhysActionInProgress);
  workTimes_ = times;
  workOffset_ = offset;
  // Counts the executions that reach a worker.
  ++executionSerial_;
  try {
    RunWork(TWork::wExecute, false);
  } catch (...) {
    if (!workerRunning_.load(std::memory_order_acquire)) {
      TQKPhysCommandState s = State();
      if (s == cmdExecuting || s == cmdAborting) SetState(cmdPrepared);
    }
    throw;
  }
}

void TQKPhysCommand::ExecuteWorker() {
  if (State() == cmdAborting) {
    SetState(cmdPrepared);
    rowsAffected_ = 0;
    return;
  }
  const int32_t times = workTimes_;
  int32_t offset = workOffset_;
  // A negative count means the driver could not tell. It counts as 0 and rowsAffectedReal_ turns
  // false, while the sum and the activity counter still grow.
  auto addCount = [this](int64_t count) {
    if (count < 0) {
      rowsAffectedReal_ = false;
      count = 0;
    }
    if (rowsAffected_ < 0) rowsAffected_ = count;
    else rowsAffected_ += count;
    activity_.fetch_add(uint32_t(count), std::memory_order_relaxed);
  };
  // One transaction bracket covers every retry and skip of this call.
  conn_->TxAutoCommitPhase(0);
  try {
    for (;;) {
      errorAction_ = eaExitSuccess;
      TQKPhysExecuteResult res;
      try {
        // The driver runs sets offset to times-1 in one call; success means every one of them is
        // done.
        InternalExecute(times, offset, res);
        addCount(res.rowsAffected);
        offset = times;
      } catch (const EQKException& e) {
        addCount(res.rowsAffected);
        errorAction_ = eaFail;
        // Parameter sets before the failing one are done.
        int32_t done = res.processed >= 0 ? res.processed
                                          : int32_t(std::max<int64_t>(res.rowsAffected, 0));
        offset += done;
        // The handler sees a wrapper carrying times and the failing offset. It may drop the
        // wrapper (skip), set its Action, or replace it with another error, which is then raised.
        if (errorHandler_) {
          std::unique_ptr<EQKError> wrapped(new EQKPhysArrayExecuteError(times, offset, e));
          EQKError* mine = wrapped.get();
          errorHandler_->HandleError(static_cast<IQKStanObject*>(this), wrapped);
          if (!wrapped) {
            errorAction_ = eaSkip;  // swallowed: handled, go on after the row
          } else if (wrapped.get() == mine) {
            errorAction_ = static_cast<EQKPhysArrayExecuteError*>(mine)->Action;
          } else {
            wrapped->Raise();  // the handler replaced the error
          }
        }
        // With no handler the action stays eaFail and the original error is rethrown. eaSkip and
        // eaApplied move past the failing set, eaApplied counting it as one row. eaRetry runs it
        // again, and the two exits end the loop.
        switch (errorAction_) {
          case eaFail:
          case eaDefault: throw;
          case eaSkip: ++offset; break;
          case eaApplied:
            ++offset;
            addCount(1);
            break;
          case eaRetry: break;
          case eaExitSuccess:
          case eaExitFailure: break;
        }
      }
      // Once every set is consumed the call ends in success. Example: times 10, a skip at offset 9
      // makes 10, so success.
      if (offset >= times) errorAction_ = eaExitSuccess;
      if (errorAction_ == eaExitSuccess) {
        conn_->TxAutoCommitPhase(1);
        break;
      }
      if (errorAction_ == eaExitFailure) {
        conn_->TxAutoCommitPhase(2);
        break;
      }
      // An abort is honoured between driver calls and closes the bracket as a failure.
      if (State() == cmdAborting) {
        conn_->TxAutoCommitPhase(2);
        break;
      }
    }
  } catch (...) {
    // Any error leaves the command prepared, closes the bracket as a failure and reports at least
    // 0 rows.
    SetState(cmdPrepared);
    conn_->TxAutoCommitPhase(2);
    if (rowsAffected_ < 0) rowsAffected_ = 0;
    throw;
  }
  SetState(cmdPrepared);
  if (rowsAffected_ < 0) rowsAffected_ = 0;
}

// ---------------------------------------------------------------------------
// AbortJob
// ---------------------------------------------------------------------------
void TQKPhysCommand::AbortJob(bool wait) {
  TQKPhysCommandState s = state_.load(std::memory_order_acquire);
  bool marked = false;
  // The weak compare-and-swap retries after a spurious failure; on a real failure s takes the
  // current state. An abort already under way is not marked again, so the driver is asked only
  // once.
  while (s == cmdExecuting || s == cmdFetching) {
    if (state_.compare_exchange_weak(s, cmdAborting, std::memory_order_acq_rel)) {
      state_.notify_all();
      marked = true;
      break;
    }
  }
  if (marked) {
    try {
      InternalAbort();
    } catch (...) {
      // The driver cannot cancel: the worker runs on and ends by itself.
      TQKPhysCommandState aborting = cmdAborting;
      // The previous busy state is restored only if the state is still aborting. A worker that has
      // already ended keeps its own state.
      if (state_.compare_exchange_strong(aborting, s, std::memory_order_acq_rel)) state_.notify_all();
      throw;
    }
  }
  // With waiting, the call returns only when the worker has left every busy state.
  if (wait) {
    s = state_.load(std::memory_order_acquire);
    while (IsBusyState(s)) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
  }
}

// This base version always raises. AbortJob then restores the busy state and rethrows, and
// TAsyncOp::AbortJob treats that as "not cancellable".
void TQKPhysCommand::InternalAbort() { RaisePhys(ecPhysCapabilityNotSupported); }

// ---------------------------------------------------------------------------
// Define
// ---------------------------------------------------------------------------
TQKDatSTable* TQKPhysCommand::Define(TQKDatSManager* manager, TQKDatSTable* table,
                                     TQKPhysMetaInfoMergeMode mode) {
  CheckAsyncProgress();
  if (State() == cmdInactive) Prepare();
  if (State() == cmdInactive) RaisePhys(ecPhysCommandMustBePrepared);
  // Commands of other kinds must already have a cursor open to be defined.
  if (!IsMetaInfo() && State() != cmdOpen && kind_ != skSelect && kind_ != skSelectForUpdate &&
      kind_ != skStoredProc && kind_ != skStoredProcWithCrs) {
    RaisePhys(ecPhysCommandMustReturnRows);
  }

  // Meta-info tables are described by the metadata object, not by a cursor, and they support only
  // reset mode. A given table is reset; otherwise the manager is cleared and gets a new table, or
  // a free-standing table is made.
  if (IsMetaInfo()) {
    if (mode != mmReset) RaisePhys(ecPhysMetaInfoDefineOnly);
    TQKPtr<IQKPhysConnectionMetadata> meta = conn_->CreateMetadata();
    std::unique_ptr<TQKDatSTable> own;
    if (table) {
      table->Reset();
    } else {
      std::string name = meta->GetMetaInfoTableName(metaKind_);
      if (manager) {
        manager->Clear();
        table = manager->Tables().Add(UniqueTableName(manager, name));
      } else {
        own = std::make_unique<TQKDatSTable>(name);
        table = own.get();
      }
    }
    meta->DefineMetaInfoTable(*table, metaKind_);
    // A table made here without a manager passes to the caller; otherwise own is empty and release
    // does nothing.
    own.release();
    return table;
  }

  // The given table is emptied once; the merge then runs as override.
  if (mode == mmReset && table) {
    table->Reset();
    mode = mmOverride;
  }
  if (State() != cmdOpen) {
    // Defining needs the result description: open blocking.
    if (State() == cmdPrepared) {
      // Opens with blocking so the description is there on return. An open that produced no cursor
      // gives null.
      if (!SwapState(cmdPrepared, cmdExecuting)) RaisePhys(ecPhysActionInProgress);
      try {
        RunWork(TWork::wOpen, true);
      } catch (...) {
        if (!workerRunning_.load()) {
          TQKPhysCommandState s = State();
          if (s == cmdExecuting || s == cmdAborting) SetState(cmdPrepared);
        }
        throw;
      }
    }
    if (State() != cmdOpen) return nullptr;
  }
  TQKPhysDataTableInfo info;
  // Each set of one execution gets its own source name, so repeated calls find their own tables.
  info.sourceName = SourceRecordSetName();
  std::vector<TQKDatSObject*> created;
  // Collects every table and column made by the nested calls, so a failure can undo them.
  try {
    return DefineTable(manager, table, mode, info, true, created);
  } catch (...) {
    // Free what this call made, newest first.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      TQKDatSObject* o = *it;
      if (auto* c = dynamic_cast<TQKDatSColumn*>(o)) {
        if (TQKDatSColumnList* l = c->ColumnList()) l->Remove(c);
      } else if (auto* t = dynamic_cast<TQKDatSTable*>(o)) {
        if (t->Manager()) t->Manager()->Tables().Remove(t);
        else delete t;
      }
    }
    throw;
  }
}

TQKDatSTable* TQKPhysCommand::DefineTable(TQKDatSManager* manager, TQKDatSTable* table,
                                          TQKPhysMetaInfoMergeMode mode,
                                          TQKPhysDataTableInfo& info, bool topLevel,
                                          std::vector<TQKDatSObject*>& created) {
  // False means the driver has no column description, so nothing is defined.
  if (!InternalColInfoStart(info)) return nullptr;

  // Find the target table.
  TQKDatSTable* target = nullptr;
  std::string mappedName;
  // The handler answers: no mapping (look the table up as usual), mapped
  // (its table and name), or not found (the set is skipped).
  TQKPhysMappingResult mr = mrNoMapping;
  // The handler is asked by source id first and by source name only when the id gave no answer.
  if (mappingHandler_) {
    TQKPhysTableMapping m;
    TQKPhysMappingKey key;
    key.match = mmSourceID;
    key.sourceID = info.sourceID;
    mr = mappingHandler_->MapTable(key, m);
    if (mr == mrNoMapping) {
      key = TQKPhysMappingKey{};
      key.match = mmSourceName;
      key.name = info.sourceName;
      mr = mappingHandler_->MapTable(key, m);
    }
    if (mr == mrMapped) {
      // A table the caller passed in wins over the handler's table; the handler's name still
      // renames it below.
      target = table ? table : m.datSTable;
      mappedName = m.datSName;
    }
  }
  if (mr == mrNoMapping) {
    target = table ? table : FindTableBySource(manager, info.sourceName, info.sourceID);
  }
  // Rely mode only checks: finding some other table for this set raises.
  if (mode == mmRely && table && manager) {
    // Rely mode: a table of the manager that stands for this set must be the
    // given one.
    TQKDatSTable* found = FindTableBySource(manager, info.sourceName, info.sourceID);
    if (found && found != table) RaisePhys(ecPhysMetaInfoMismatch);
  }
  bool madeHere = false;
  // With no target, rely mode raises. A top-level set the handler did not find is skipped.
  // Otherwise a new table is made, named by the handler or uniquely from the source name, and it
  // is owned by the caller when there is no manager.
  if (!target) {
    if (mode == mmRely) RaisePhys(ecPhysMetaInfoMismatch);
    if (mr == mrNotFound && topLevel) return nullptr;
    std::string name = !mappedName.empty() ? mappedName : UniqueTableName(manager, info.sourceName);
    if (manager) {
      target = manager->Tables().Add(name);
    } else {
      target = new TQKDatSTable(name);
    }
    created.push_back(target);
    madeHere = true;
  }
  // A table made here starts empty, so override becomes reset for it; an existing table in reset
  // mode is emptied.
  if (madeHere && mode == mmOverride) mode = mmReset;
  else if (!madeHere && mode == mmReset) target->Reset();

  // Rely mode leaves an existing table's name and source details as they are.
  if (!(mode == mmRely && !madeHere)) {
    if (!madeHere) {
      std::string name = !mappedName.empty() ? mappedName : std::string();
      if (!name.empty() && name != target->Name()) target->SetName(name);
    }
    target->SetSourceName(info.sourceName);
    target->SetSourceID(info.sourceID);
    target->SetMinRowCapacity(FetchOptions()->RowsetSize());
  }

  TQKFormatOptionValues fmt = FormatOptions()->Snapshot();
  TQKFetchItems items = FetchOptions()->Items();
  TQKPhysDataColumnInfo col;
  while (true) {
    col = TQKPhysDataColumnInfo{};
    col.tableSourceID = info.sourceID;
    if (!InternalColInfoGet(col)) break;
    bool unnamed = col.name.empty();
    // Example: source id 3 gives the name "Unnamed3" with caUnnamed set.
    if (unnamed) {
      col.name = "Unnamed" + std::to_string(col.sourceID);
      col.attributes.Include(caUnnamed);
    }
    // Without fiDetails, result-set and cursor columns are left out; row and array columns are
    // always kept.
    if (IsNestedType(col.dataType) && !items.Has(fiDetails) &&
        (col.dataType == dtRowSetRef || col.dataType == dtCursorRef)) {
      continue;
    }
    TQKDatSColumn* c = nullptr;
    std::string colMapped;
    TQKPhysMappingResult cmr = mrNoMapping;
    // Columns are mapped per target table, by id first and then by name. A column the handler did
    // not find is skipped.
    if (mappingHandler_) {
      TQKPhysMappingKey tkey;
      tkey.match = mmDatSObject;
      tkey.object = target;
      TQKPhysColumnMapping m;
      TQKPhysMappingKey ckey;
      ckey.match = mmSourceID;
      ckey.sourceID = col.sourceID;
      cmr = mappingHandler_->MapColumn(tkey, ckey, m);
      if (cmr == mrNoMapping) {
        ckey = TQKPhysMappingKey{};
        ckey.match = mmSourceName;
        ckey.name = col.name;
        cmr = mappingHandler_->MapColumn(tkey, ckey, m);
      }
      if (cmr == mrNotFound) continue;
      if (cmr == mrMapped) {
        c = m.datSColumn;
        colMapped = m.datSName;
      }
    }
    if (!c && cmr == mrNoMapping) c = FindColumnBySource(target, col.name, col.sourceID);
    bool newColumn = false;
    if (!c) {
      // Rely mode never adds columns, so a column without a match is ignored.
      if (mode == mmRely) continue;
      TQKDataType t = fmt.ResolveDataType(col.dataType, uint32_t(std::max<int64_t>(col.size, 0)),
                                          col.precision, col.scale, mdSourceToTarget);
      std::string name = !colMapped.empty() ? colMapped : UniqueColumnName(target, col.name);
      c = target->Columns().Add(name, t);
      created.push_back(c);
      newColumn = true;
    }
    // In rely mode every column stops here, so the table's columns are checked but never changed.
    if (mode == mmRely && !newColumn) continue;
    // A reused unnamed column gets a free name again, unless the handler named it.
    if (unnamed && !newColumn && colMapped.empty()) c->SetName(UniqueColumnName(target, col.name));
    c->SetSourceName(col.name);
    c->SetSourceID(col.sourceID);
    c->SetSourceDataType(col.dataType);
    c->SetSourceSize(int32_t(std::min<int64_t>(col.size, INT32_MAX)));
    c->SetSourcePrecision(col.precision);
    c->SetSourceScale(col.scale);
    c->SetOriginColName(col.originName);
    TQKDataType t = fmt.ResolveDataType(col.dataType, uint32_t(std::max<int64_t>(col.size, 0)),
                                        col.precision, col.scale, mdSourceToTarget);
    if (c->DataType() != t) c->SetDataType(t);
    c->SetAttributes(col.attributes);
    // Only string types take a size, and a size of -1 leaves the column's size unchanged.
    if ((t == dtAnsiString || t == dtWideString || t == dtByteString) && col.size != -1) {
      c->SetSize(int32_t(std::min<int64_t>(col.size, INT32_MAX)));
    }
    if (t == dtDouble || t == dtCurrency || t == dtBCD || t == dtFmtBCD) {
      c->SetPrecision(col.precision);
      c->SetScale(col.scale);
    }
    // Forced options are added first and forced removals applied last, so a bit in both lists ends
    // up removed.
    TQKDataOptions o = c->Options();
    o = TQKDataOptions::FromBits((o | col.forceAddOpts).ToBits() &
                                 static_cast<decltype(o.ToBits())>(~col.forceRemoveOpts.ToBits()));
    c->SetOptions(o);
    // The child table is defined with topLevel false, so a handler's "not found" still creates it
    // and no key marking runs. Example: a column "ITEMS" of set "ORDERS" gives the child
    // "ORDERS.ITEMS".
    if (IsNestedType(col.dataType) && !(mode == mmRely)) {
      // A nested result set: its own table, linked through a hidden column.
      TQKPhysDataTableInfo child;
      child.sourceID = col.sourceID;
      child.sourceName = info.sourceName + "." + col.name;
      DefineTable(manager, nullptr, mode, child, false, created);
    }
  }
  // Keys are marked only for the top-level table, when the FROM object is known and fiMeta is
  // fetched.
  if (topLevel && !sourceObjectName_.empty() && items.Has(fiMeta)) MarkKeyColumns(target);
  return target;
}

// Rebuilds params_ from the catalog's argument list for the procedure named in the text. When the
// metadata gives no view, the list stays empty.
TQKPhysParsedName TQKPhysCommand::DescribeStoredProcParams() {
  TQKPtr<IQKPhysConnectionMetadata> meta = conn_->CreateMetadata();
  if (!meta) RaisePhys(ecPhysCapabilityNotSupported);
  TQKPhysNameFlags flags;
  flags.Include(nfUnquote);
  flags.Include(nfNormalize);
  // Only the command's own name parts complete the text: a part the client
  // left open matches whatever the catalog reports for it (drivers report
  // no catalog or schema where the DBMS has none).
  TQKPhysParsedName pn = meta->DecodeObjName(QKTrimBlanks(commandText_), flags, nullptr);
  // Name parts the text leaves out are taken from the command's own properties.
  if (pn.catalog.empty()) pn.catalog = catalogName_;
  if (pn.schema.empty()) pn.schema = schemaName_;
  if (pn.baseObject.empty()) pn.baseObject = baseObjectName_;
  if (pn.object.empty()) RaisePhys(ecPhysMetaArgumentUndefined, {TQKFmtArg(std::string("procedure name"))});
  TQKPtr<TQKPhysMetaInfoView> view =
      meta->GetProcArgs(pn.catalog, pn.schema, pn.baseObject, pn.object, {}, overload_);
  // The old list is cleared before the lookup's result is checked, so a missing view leaves no
  // parameters.
  params_->Clear();
  TQKDatSView* v = view ? view->View() : nullptr;
  TQKDatSTable* at = view ? view->Table() : nullptr;
  if (!v || !at) return pn;
  // A catalog column that is missing gives -1, and num then falls back to its default.
  auto col = [&](const char* name) {
    TQKDatSColumn* c = at->Columns().FindColumn(name);
    return c ? c->Index() : -1;
  };
  const int cName = col("PARAM_NAME"), cPos = col("PARAM_POSITION"), cType = col("PARAM_TYPE"),
            cData = col("PARAM_DATATYPE"), cAttrs = col("PARAM_ATTRIBUTES"), cPrec = col("PARAM_PRECISION"),
            cScale = col("PARAM_SCALE"), cLen = col("PARAM_LENGTH");
  auto num = [](TQKDatSRow* r, int c, int64_t def) {
    if (c < 0) return def;
    TQKValue x = r->GetValue(c);
    return x.IsNull() ? def : x.AsInt64();
  };
  const TQKFormatOptions& fmt = *FormatOptions();
  bool cursor = false;
  for (int i = 0; i < v->Rows().Count(); ++i) {
    TQKDatSRow* r = v->Rows().Items(i);
    TQKParam& p = params_->Add();
    p.Position = int32_t(num(r, cPos, 0));
    const int64_t pt = num(r, cType, 0);
    // A type code outside 0 to ptResult becomes ptUnknown.
    p.ParamType = pt >= 0 && pt <= int64_t(ptResult) ? TQKParamType(pt) : ptUnknown;
    TQKValue nm = cName >= 0 ? r->GetValue(cName) : TQKValue();
    // A nameless argument is named "Result".
    p.Name = nm.IsNull() || nm.AsString().empty() ? std::string("Result") : nm.AsString();
    const TQKDataType src = TQKDataType(num(r, cData, 0));
    const uint32_t size = uint32_t(std::max<int64_t>(num(r, cLen, 0), 0));
    const int32_t prec = int32_t(num(r, cPrec, 0)), scale = int32_t(num(r, cScale, 0));
    const TQKDataAttributes attrs =
        TQKDataAttributes::FromBits(decltype(TQKDataAttributes{}.ToBits())(num(r, cAttrs, 0)));
    const TQKDataType t = fmt.ResolveDataType(src, size, prec, scale, mdSourceToTarget);
    const TQKFieldTypeDesc fd = fmt.FieldTypeOf(t, attrs, size, prec, scale);
    p.QKDataType = t;
    p.DataType = fd.FieldType;
    p.Size = fd.Size;
    p.Precision = fd.Precision;
    // Only numeric field types carry a scale.
    if (fd.FieldType == ftFloat || fd.FieldType == ftCurrency || fd.FieldType == ftBCD ||
        fd.FieldType == ftFMTBcd)
      p.NumericScale = fd.Scale;
    if (fd.FieldType == ftCursor || fd.FieldType == ftDataSet) cursor = true;
  }
  // A cursor or dataset argument turns a plain stored procedure into one that returns a cursor.
  if (cursor && kind_ == skStoredProc) kind_ = skStoredProcWithCrs;
  return pn;
}

// Marks as key every column whose source name matches, case-insensitively, a primary-key column of
// the FROM object. If none matched, the first ROWID column becomes the key.
void TQKPhysCommand::MarkKeyColumns(TQKDatSTable* table) {
  TQKPtr<IQKPhysConnectionMetadata> meta = conn_->CreateMetadata();
  bool found = false;
  try {
    TQKPhysNameDefaults defaults{catalogName_, schemaName_, baseObjectName_};
    // Name parts missing from the object name are completed from the command's catalog, schema and
    // base object.
    TQKPhysParsedName pn = meta->DecodeObjName(sourceObjectName_, TQKPhysNameFlags{}, &defaults);
    TQKPtr<TQKPhysMetaInfoView> view =
        meta->GetTablePrimaryKeyFields(pn.catalog, pn.schema, pn.object, {});
    if (view && view->View()) {
      TQKDatSView* v = view->View();
      TQKDatSTable* kt = view->Table();
      TQKDatSColumn* nameCol = kt ? kt->Columns().FindColumn("COLUMN_NAME") : nullptr;
      if (nameCol) {
        for (int i = 0; i < v->Rows().Count(); ++i) {
          TQKValue val = v->Rows().Items(i)->GetValue(nameCol->Index());
          if (val.IsNull()) continue;
          std::string keyName = val.AsString();
          for (int k = 0; k < table->Columns().Count(); ++k) {
            TQKDatSColumn* c = table->Columns().Items(k);
            if (QKSameTextNoCase(c->SourceName(), keyName)) {
              TQKDataOptions o = c->Options();
              o.Include(coInKey);
              c->SetOptions(o);
              found = true;
            }
          }
        }
      }
    }
  } catch (const EQKError&) {
    // No key information is not an error of the fetch: the ROWID fallback
    // below still applies.
  }
  if (!found) {
    for (int k = 0; k < table->Columns().Count(); ++k) {
      TQKDatSColumn* c = table->Columns().Items(k);
      if (c->Attributes().Has(caROWID)) {
        TQKDataOptions o = c->Options();
        o.Include(coInKey);
        c->SetOptions(o);
        // Only the first ROWID column is marked.
        break;
      }
    }
  }
}

}  // namespace qk
