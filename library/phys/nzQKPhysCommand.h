// The base class of every driver's command: one statement, stored procedure
// call or catalog query on one physical connection. It owns the text, the
// parameters and macros, the statement kind and the state machine that
// decides which driver operation may run when; it moves result rows into
// storage tables, defines those tables from the result description and runs
// array executions with per-row error recovery. Drivers implement the ten
// Internal* operations.
//
// Threads. One client thread uses a command at a time. Open, Execute and
// Fetch may run their worker in the asynchronous executor's thread while the
// client waits; AbortJob may come from any thread. The state is an atomic
// byte changed only by compare-and-swap between the client and the worker;
// waiting for a state change uses the atomic's wait/notify, never a yield
// loop. A blocking operation without a time-out runs inline (no executor, no
// thread hop, no allocation).
//
// Invariants (CheckInvariants):
//   - cmdInactive: no prepared text is held, the command is not counted by
//     the connection's cursor cap, no result set is open;
//   - cmdOpen/cmdFetching: a result set is open (record-set index >= 0);
//   - fetched total <= RecsMax + 1 whenever RecsMax is set;
//   - a worker runs only in cmdExecuting, cmdFetching or cmdAborting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "phys/nzQKPhysCmdGenerator.h"
#include "phys/nzQKPhysIntf.h"
#include "stan/nzQKStanConvert.h"

namespace qk {

class TQKPhysConnection;
class TQKDatSRow;
class TQKDatSColumn;
class TQKDatSObject;

// ---------------------------------------------------------------------------
// Array execution failure
// ---------------------------------------------------------------------------

// Handed to the command's error handler when one row of an array execution
// failed. The handler sets Action: eaSkip goes on after the row, eaApplied
// counts the row as done, eaRetry runs it again, eaExitSuccess/eaExitFailure
// stop, eaFail/eaDefault re-raise the row's error. Carries no message of its
// own (the message is the row's error text).
class EQKPhysArrayExecuteError : public EQKException {
 public:
  EQKPhysArrayExecuteError(int32_t times, int32_t offset, const EQKError& cause);
  int32_t Times = 0;
  int32_t Offset = 0;
  TQKErrorAction Action = eaFail;
  const EQKError& Exception() const noexcept { return *cause_; }
  QK_EXCEPTION_CLASS(EQKPhysArrayExecuteError)

 private:
  std::shared_ptr<EQKError> cause_;
};

// What one driver execution reports. `processed` is the number of parameter
// sets (from offset) that the driver completed before it stopped; -1 when it
// cannot tell (the affected-row count is then taken instead).
struct TQKPhysExecuteResult {
  int64_t rowsAffected = 0;  // -1: the driver cannot tell
  int32_t processed = -1;
};

// ---------------------------------------------------------------------------
// The command
// ---------------------------------------------------------------------------
class TQKPhysCommand : public TQKComObject,
                       public IQKPhysMetaInfoCommand,
                       public IQKStanErrorHandler,
                       public IQKStanOptions,
                       public IQKStanObject {
 public:
  explicit TQKPhysCommand(TQKPhysConnection& connection);
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  // The last release disconnects the command (aborting and waiting for a
  // running worker) before it is destroyed; never throws.
  int32_t Release() noexcept override;
  std::string ClassName() const override { return "TQKPhysCommand"; }

  // IQKPhysCommand: properties
  std::string SchemaName() override { return schemaName_; }
  std::string CatalogName() override { return catalogName_; }
  std::string BaseObjectName() override { return baseObjectName_; }
  TQKPtr<IQKPhysConnection> Connection() override;
  IQKStanOptions* Options() override;
  TQKPhysCommandState State() override { return state_.load(std::memory_order_acquire); }
  std::string CommandText() override { return commandText_; }
  TQKPhysCommandKind CommandKind() override { return kind_; }
  TQKParams& Params() override { return *params_; }
  TQKMacros& Macros() override { return *macros_; }
  bool ParamBindMode() override;
  uint16_t Overload() override { return overload_; }
  bool NextRecordSet() override { return nextRecordSet_; }
  TQKPtr<IQKStanErrorHandler> ErrorHandler() override { return errorHandler_; }
  std::string SourceObjectName() override { return sourceObjectName_; }
  std::string SourceRecordSetName() override;
  TQKPtr<IQKStanAsyncHandler> AsyncHandler() override { return asyncHandler_; }
  int64_t RowsAffected() override { return rowsAffected_; }
  bool RowsAffectedReal() override { return rowsAffectedReal_; }
  TQKErrorAction ErrorAction() override { return errorAction_; }
  TQKPtr<IQKPhysMappingHandler> MappingHandler() override { return mappingHandler_; }
  bool CommandTextGenerated() override { return generatedText_; }

  void SetSchemaName(std::string_view v) override;
  void SetCatalogName(std::string_view v) override;
  void SetBaseObjectName(std::string_view v) override;
  void SetOptions(IQKStanOptions* holder) override;
  void SetCommandText(std::string_view v) override;
  void SetCommandKind(TQKPhysCommandKind v) override;
  void SetCommandTextGenerated(bool v) override;
  void SetSourceObjectName(std::string_view v) override { sourceObjectName_ = v; }
  void SetSourceRecordSetName(std::string_view v) override { sourceRecordSetName_ = v; }
  void SetNextRecordSet(bool v) override { nextRecordSet_ = v; }
  void SetErrorHandler(IQKStanErrorHandler* v) override { errorHandler_ = TQKPtr<IQKStanErrorHandler>(v); }
  void SetParamBindMode(bool v) override;
  void SetOverload(uint16_t v) override;
  void SetAsyncHandler(IQKStanAsyncHandler* v) override { asyncHandler_ = TQKPtr<IQKStanAsyncHandler>(v); }
  void SetMappingHandler(IQKPhysMappingHandler* v) override { mappingHandler_ = TQKPtr<IQKPhysMappingHandler>(v); }

  // IQKPhysCommand: operations
  void AbortJob(bool wait) override;
  void Close() override;
  void CheckAsyncProgress() override;
  void Disconnect() override;
  TQKDatSTable* Define(TQKDatSManager* manager, TQKDatSTable* table,
                       TQKPhysMetaInfoMergeMode mode = mmReset) override;
  TQKDatSTable* Define(TQKDatSTable* table, TQKPhysMetaInfoMergeMode mode = mmReset) override {
    return Define(nullptr, table, mode);
  }
  void Execute(int32_t times = 0, int32_t offset = 0) override;
  void Fetch(TQKDatSTable* table, bool all = false) override;
  void Fetch(TQKDatSManager* manager, TQKPhysMetaInfoMergeMode mode = mmReset) override;
  void Open() override;
  void Prepare(std::string_view text = {}) override;
  void Unprepare() override;
  uint32_t ActivityCount() override { return activity_.load(std::memory_order_relaxed); }

  // IQKPhysMetaInfoCommand
  TQKPhysMetaInfoKind MetaInfoKind() override { return metaKind_; }
  void SetMetaInfoKind(TQKPhysMetaInfoKind v) override;
  TQKPhysTableKinds TableKinds() override { return tableKinds_; }
  void SetTableKinds(TQKPhysTableKinds v) override;
  std::string Wildcard() override { return wildcard_; }
  void SetWildcard(std::string_view v) override;
  TQKPhysObjectScopes ObjectScopes() override { return objectScopes_; }
  void SetObjectScopes(TQKPhysObjectScopes v) override;

  // IQKStanErrorHandler: passes the error on to ErrorHandler.
  void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) override;

  // IQKStanOptions: own options, parent = the connection's options.
  TQKFetchOptions* FetchOptions() override;
  TQKFormatOptions* FormatOptions() override;
  TQKUpdateOptions* UpdateOptions() override;
  TQKResourceOptions* ResourceOptions() override;
  bool ParentOptions(IQKStanOptions*& parent) override;

  // IQKStanObject
  std::string ObjectName() override { return moni_.ObjectName(); }
  TQKPtr<IQKStanObject> ParentObject() override { return moni_.ParentObject(); }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown* owner, std::string_view role) override;

  // --- For the driver and the tests ----------------------------------------
  TQKPhysConnection& ConnectionObject() const noexcept { return *conn_; }
  // The text after preprocessing (what the driver sends).
  const std::string& PreparedText() const noexcept { return preparedText_; }
  // 1-based position of VALUES in the prepared text; 0 when none.
  size_t ValuesPosition() const noexcept { return valuesPos_; }
  bool IsMetaInfo() const noexcept { return metaKind_ != mkNone; }
  bool Aborting() const noexcept { return state_.load(std::memory_order_acquire) == cmdAborting; }
  // Rows fetched since the cursor was opened.
  int64_t FetchedTotal() const noexcept { return fetchedTotal_; }
  bool EndOfData() const noexcept { return eof_; }
  // Index of the current result set in the current execution (-1 none).
  int32_t RecordSetIndex() const noexcept { return recordSetIndex_; }
  TQKFormatConversionBuffer& ConversionBuffer() noexcept { return convBuffer_; }
  // Debug and test check of the invariants above; raises EQKError with the
  // broken rule.
  void CheckInvariants() const;


 protected:
  // Leaves the connection's list (Release disconnected already).
  ~TQKPhysCommand() override;

  // --- Driver operations, in slot order ------------------------------------
  // Cancels the running statement; the base raises 303.
  virtual void InternalAbort();
  virtual void InternalPrepare() = 0;
  virtual void InternalUnprepare() = 0;
  // Executes; true when a cursor resulted.
  virtual bool InternalOpen() = 0;
  // Moves to the next result set of the same execution; true when one exists.
  virtual bool InternalNextRecordSet() = 0;
  virtual void InternalClose() = 0;
  // Runs parameter sets offset .. times-1. After a failed set the engine
  // may call again for the same execution (ExecutionSerial() unchanged)
  // with a later offset, as an error handler decides.
  virtual void InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& result) = 0;
  // False when there is no result set; fills the table's source name and id.
  virtual bool InternalColInfoStart(TQKPhysDataTableInfo& info) = 0;
  // The next column; false after the last.
  virtual bool InternalColInfoGet(TQKPhysDataColumnInfo& info) = 0;
  // Appends up to rowCount rows to `table` (children of parentRow when
  // given) and returns their number.
  virtual int32_t InternalFetchRowSet(TQKDatSTable* table, TQKDatSRow* parentRow,
                                      int32_t rowCount) = 0;
  // Whether a running statement can be cancelled (the executor asks).
  virtual bool InternalAbortSupported() { return true; }

  // --- For drivers preparing a stored procedure ----------------------------
  // Clears the parameters and refills them from the procedure's arguments in
  // the connection's catalog (the command text names the procedure; the
  // command's catalog, schema and base object complete the name): position,
  // direction, name ("Result" for an unnamed one) and the type through the
  // format options' mapping. A skStoredProc with a cursor argument becomes
  // skStoredProcWithCrs. Returns the decoded procedure name.
  TQKPhysParsedName DescribeStoredProcParams();
  // Replaces the text sent to the driver (drivers that build a call text for
  // a stored procedure).
  void SetPreparedText(std::string text) { preparedText_ = std::move(text); }
  // A new number at every Execute call: the calls of InternalExecute for
  // the rest of one array (after a failed set) share it.
  uint64_t ExecutionSerial() const noexcept { return executionSerial_; }

 private:
  class TAsyncOp;
  friend class TAsyncOp;
  enum class TWork : uint8_t { wOpen, wExecute, wFetch };

  // State helpers.
  bool Busy() const noexcept;
  void SetState(TQKPhysCommandState s) noexcept;
  bool SwapState(TQKPhysCommandState from, TQKPhysCommandState to) noexcept;
  void WaitIdle() noexcept;
  [[noreturn]] void RaisePhys(TQKErrorCode code, const TQKFmtArgs& args = {});

  void Preprocess(bool full);
  void DisconnectNoThrow() noexcept;
  void ResetAutoKind() noexcept;

  // Runs a worker inline or through an executor per the resource options.
  void RunWork(TWork work, bool forceBlocking);
  void OpenWorker();
  void ExecuteWorker();
  void FetchWorker();
  int64_t FetchRows(TQKDatSTable* table, int64_t wanted, int32_t rowsetSize, int32_t recsMax);

  // Define helpers.
  TQKDatSTable* DefineTable(TQKDatSManager* manager, TQKDatSTable* table,
                            TQKPhysMetaInfoMergeMode mode, TQKPhysDataTableInfo& info,
                            bool topLevel, std::vector<TQKDatSObject*>& created);
  void MarkKeyColumns(TQKDatSTable* table);

  TQKPtr<TQKPhysConnection> conn_;
  TQKMoniAdapterHelper moni_;

  std::atomic<TQKPhysCommandState> state_{cmdInactive};
  std::atomic<bool> workerRunning_{false};

  std::string commandText_;
  std::string preparedText_;
  TQKPhysCommandKind kind_ = skUnknown;
  bool kindByClient_ = false;
  // The text is the generator's final SQL: no parameter or macro creation,
  // and Prepare copies it (piGeneratedText).
  bool generatedText_ = false;
  std::string catalogName_, schemaName_, baseObjectName_;
  uint16_t overload_ = 0;
  std::unique_ptr<TQKParams> params_;
  std::unique_ptr<TQKMacros> macros_;

  TQKPhysMetaInfoKind metaKind_ = mkNone;
  TQKPhysTableKinds tableKinds_{tkSynonym, tkTable, tkView};
  TQKPhysObjectScopes objectScopes_{osMy};
  std::string wildcard_;

  // Options: own objects, or an external holder (not counted).
  std::unique_ptr<TQKFetchOptions> fetch_;
  std::unique_ptr<TQKFormatOptions> format_;
  std::unique_ptr<TQKUpdateOptions> update_;
  std::unique_ptr<TQKResourceOptions> resource_;
  IQKStanOptions* externalOptions_ = nullptr;

  std::string sourceObjectName_;
  std::string sourceRecordSetName_;
  int32_t recordSetIndex_ = -1;
  bool nextRecordSet_ = false;

  TQKPtr<IQKStanErrorHandler> errorHandler_;
  TQKPtr<IQKStanAsyncHandler> asyncHandler_;
  TQKPtr<IQKPhysMappingHandler> mappingHandler_;

  int64_t rowsAffected_ = 0;
  bool rowsAffectedReal_ = true;
  TQKErrorAction errorAction_ = eaExitSuccess;
  size_t valuesPos_ = 0;
  std::atomic<uint32_t> activity_{0};
  int64_t fetchedTotal_ = 0;
  bool eof_ = false;
  bool firstFetch_ = false;
  bool registeredCursor_ = false;

  // Arguments of the running worker.
  TQKDatSTable* workTable_ = nullptr;
  bool workAll_ = false;
  int32_t workTimes_ = 0;
  int32_t workOffset_ = 0;
  uint64_t executionSerial_ = 0;

  TQKFormatConversionBuffer convBuffer_;
};

}  // namespace qk
