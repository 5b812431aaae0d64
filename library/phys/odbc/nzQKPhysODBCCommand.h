// The ODBC command: one prepared statement (or catalog call) of an ODBC
// connection, implementing the physical command's driver operations.
//
// Fetch into storage is the hot path: the result columns are described and
// bound once per prepare; a fetch plan chosen once per column and target
// table moves each rowset from the column-wise bound buffers into storage
// rows through the storage's row writer (fixed-width values straight from
// the buffers; texts, bytes and long values as pointers into the bound
// cells or the kept long-value buffers; dates, times, Booleans and decimals
// through a small kept staging array). Nothing is allocated per value.
//
// Parameters are bound once per prepare; an array execution goes to the
// driver in one call where it takes arrays. An array the driver failed as a
// whole (it cannot tell which set failed) is run again set by set, so that
// the command's error actions see the failing set (PostgreSQL additionally
// under a savepoint per set inside a transaction). A driver that runs every
// set of an array even after one failed (SQL Server) and marks each in the
// status array leaves nothing to run again: the command keeps that outcome,
// and when the engine comes back for the sets after a failing one (its
// error handler skipped, applied or retried it) walks the kept statuses
// instead of executing those sets a second time.
//
// Threads: as every physical command, one client thread at a time (the
// worker may run in the executor's thread; AbortJob may come from any
// thread and only calls SQLCancel).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysCommand.h"
#include "phys/odbc/nzQKPhysODBCStatement.h"

namespace qk {

class TQKPhysODBCConnectionBase;

class TQKPhysODBCCommand : public TQKPhysCommand {
 public:
  explicit TQKPhysODBCCommand(TQKPhysODBCConnectionBase& connection);
  std::string ClassName() const override { return "TQKPhysODBCCommand"; }

  // For tests and the benchmark.
  TODBCStatementBase* Statement() const noexcept { return stmt_.get(); }
  bool ParamArrays() const noexcept { return paramArrays_; }
  const std::vector<TQKODBCVarInfoRec>& ColumnInfos() const noexcept { return cols_; }

 protected:
  ~TQKPhysODBCCommand() override;

  void InternalAbort() override;
  void InternalPrepare() override;
  void InternalUnprepare() override;
  bool InternalOpen() override;
  bool InternalNextRecordSet() override;
  void InternalClose() override;
  void InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& result) override;
  bool InternalColInfoStart(TQKPhysDataTableInfo& info) override;
  bool InternalColInfoGet(TQKPhysDataColumnInfo& info) override;
  int32_t InternalFetchRowSet(TQKDatSTable* table, TQKDatSRow* parentRow, int32_t rowCount) override;

 private:
  // How one bound column reaches storage.
  enum class TPlanKind : uint8_t { pkDirect, pkPointer, pkStaged };
  struct TColumnPlan {
    TPlanKind kind = TPlanKind::pkDirect;
    size_t var = 0;       // index of the column variable
    int bind = -1;        // writer bind index
    TQKDataType type = dtUnknown;
    size_t width = 0;     // staged value width
    std::vector<const void*> ptrs;   // pkPointer
    std::vector<TQKDatSLen> lens;    // pkPointer, pkStaged
    std::vector<uint8_t> staged;     // pkStaged
    // pkPointer of a long variable: storage blocks the variable read values
    // into, offered to the writer (see TQKDatSFetchColumn::blocks); used
    // when `toBlocks` (the target column is a BLOB the writer takes over).
    std::vector<void*> blocks;
    bool toBlocks = false;
    bool plainText = false;  // pkPointer of bound, untrimmed UTF-8 text
  };
  // Gives the blocks the writer did not take back to the table's cache;
  // `stop`: the variables also stop reading into storage blocks.
  void ReleaseBlocks(bool stop) noexcept;

  void SetupStatement(TODBCStatementBase& st, bool catalog);
  void PrepareCatalog();
  void BuildParams();
  // The ODBC call text of a stored procedure (its parameters described
  // from the catalog first when the fetch items ask for metadata).
  void PrepareStoredProcCall();
  // The procedure's name in the call: as written, non-plain parts quoted.
  static std::string ProcCallName(IQKPhysConnectionMetadata& meta, const TQKPhysParsedName& pn);
  [[nodiscard]] bool TransferParams(size_t first, size_t count, size_t bufferRow0);
  void ReadOutputParams(size_t rows);
  void Describe();
  void DescribeAndLayout();
  // A query whose fetched columns put a long one (read with SQLGetData)
  // before an ordinary bound one.
  bool LongColumnBeforeOrdinary();
  void DropFetchPlan() noexcept;
  void MakeFetchPlan(TQKDatSTable* table);
  int32_t FetchCatalogRows(TQKDatSTable* table, int32_t rowCount);
  bool RunCatalogCall();
  size_t ExecuteSets(size_t times, size_t offset, TQKPhysExecuteResult& result);
  void ExecuteOneByOne(size_t first, size_t times, TQKPhysExecuteResult& result, bool savepoints);
  // The kept outcome of a failed array (see the header comment).
  bool KeepArrayOutcome(size_t times, size_t offset, size_t failed, const EODBCNativeException& e);
  bool WalkArrayOutcome(size_t times, size_t offset, TQKPhysExecuteResult& result);
  void DropArrayOutcome() noexcept;
  // Raises the kept records of set `set` (counted from the array's first
  // set), their row index counted from set `from` (this call's first);
  // false when a handler swallowed them.
  bool RaiseKeptSetError(size_t set, size_t from);
  void CloseCursor(bool readOutput);
  [[noreturn]] void Fail();

  TQKPhysODBCConnectionBase& oconn_;
  std::unique_ptr<TODBCStatementBase> stmt_;
  TODBCCommandStatement* cmd_ = nullptr;  // stmt_ when an ordinary command
  TODBCMetaInfoStatement* catalog_ = nullptr;  // stmt_ when a catalog query
  std::vector<TQKODBCVarInfoRec> cols_;
  std::vector<TQKODBCVarInfoRec> params_;
  std::vector<int> paramIndex_;  // TQKParams index of each parameter variable
  std::vector<TODBCParamWriter> paramWriters_;  // how each parameter's values are written
  bool paramArrays_ = false;
  bool hasLongParam_ = false;
  // SQLite's driver takes the length of a bound binary parameter from its
  // indicator when the parameter is bound, not when the statement runs: such
  // parameters are bound again before every execution, set by set.
  bool bindTimeLengths_ = false;
  bool arraysProbed_ = false;
  bool firstExecution_ = false;
  bool cursorClosed_ = true;
  bool described_ = false;
  // SQL Server streams this statement's result (its default result set,
  // no server cursor).
  bool defaultResultSet_ = false;
  // The command text that needs SQL Server's server cursor: its result has
  // a long column before an ordinary one. Empty: none.
  std::string serverCursorText_;
  size_t rowsetRows_ = 1;
  int32_t colInfoIndex_ = 0;
  int32_t catalogRecNo_ = 0;

  // The fetch plan of the current target table, kept across opens of the
  // same description: valid while the table and its column layout serial
  // (planStamp_) and the rowset size it was made for stay the same.
  TQKDatSTable* planTable_ = nullptr;
  uint64_t planStamp_ = 0;
  size_t planRows_ = 0;
  std::unique_ptr<TQKDatSRowWriter> writer_;
  std::vector<TColumnPlan> plan_;
  TODBCValueScratch scratch_;

  // A failed array whose sets after the failing one the driver ran all
  // the same. Kept for one execution of the engine (ExecutionSerial) only;
  // `status` empty: nothing kept.
  struct TArrayOutcome {
    uint64_t execution = 0;
    size_t first = 0, times = 0;        // the array's sets first .. times-1
    std::vector<SQLUSMALLINT> status;   // one per set from `first`
    std::unique_ptr<EQKError> error;    // the array's error, every record
    size_t raised = 0;                  // the set whose error went out last
  };
  TArrayOutcome array_;
};

}  // namespace qk
