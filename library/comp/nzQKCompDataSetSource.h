// The source of a dataset: what a dataset asks of whatever fills its storage
// table and writes its changes back (prepare, open, fetch a row set, fetch one
// row's BLOBs or details, post one row request, execute). The dataset core
// (nzQKCompDataSet) knows only this interface; the adapted dataset and query
// implement it over the data adapter and the physical command.
//
// The request kinds and row options mirror the physical layer's request
// enumeration by name and order, so an implementation maps them one to one.
// They are scoped (no `using enum`) so that both enumerations can be seen in
// one translation unit.
//
// Threading: a source is called on the dataset's thread only.
#pragma once

#include <cstdint>

#include "dats/nzQKDatSManager.h"
#include "stan/nzQKStanOption.h"

namespace qk {

// What one row request asks the source to do.
enum class TQKDataSetRequest : uint8_t {
  arNone, arFromRow, arSelect, arInsert, arUpdate, arDelete, arLock, arUnlock, arFetchRow,
  arUpdateHBlobs, arDeleteAll
};
std::string_view QKDataSetRequestName(TQKDataSetRequest r) noexcept;

// How a row request is carried out.
enum class TQKDataSetRowOption : uint8_t {
  uoCancelUnlock,   // release a lock and roll back what it protected
  uoImmediateUpd,   // sent while the user edits (held back under cached updates)
  uoDeferedLock,    // the lock taken at post time, not when the edit begins
  uoOneMomLock,     // a lock held only for the moment of a delete
  uoNoSrvRecord,    // the row does not exist on the server (yet)
  uoNoClntRecord    // the row does not exist in the client table (yet)
};
using TQKDataSetRowOptions = TQKSet<TQKDataSetRowOption, uint8_t>;

// The answer of a reconcile handler for a row whose cached change failed.
enum class TQKDataSetReconcileAction : uint8_t { raSkip, raAbort, raMerge, raCorrect, raCancel, raRefresh };

class TQKDataSet;

// The source operations. Defaults do nothing (or return 0 / nullptr), so a
// dataset over a table filled by hand needs no source at all.
class IQKDataSetSource {
 public:
  virtual ~IQKDataSetSource() = default;

  // Life cycle of the source's command.
  virtual void SourcePrepare() {}
  virtual void SourceUnprepare() {}
  // The table the dataset shows: defined from the result description or
  // reused. nullptr: no table (the open fails with error 206).
  virtual TQKDatSTable* SourceAttachTable() { return nullptr; }
  // Empties the table the dataset shows (close at design time, refresh,
  // unidirectional row sets).
  virtual void SourceClearTable(TQKDatSTable* table) { table->Clear(); }
  virtual void SourceOpen() {}
  virtual void SourceClose() {}
  // Fetches one row set (or, with `all`, everything left) into `table`;
  // returns the number of rows added, 0 or less when the source is
  // exhausted.
  virtual int SourceFetch(TQKDatSTable* /*table*/, bool /*all*/) { return 0; }
  // Asked after a fetch that added rows: true when the source already knows
  // that a further fetch would add none (its cursor reached the end and was
  // closed), which spares the dataset that fetch.
  virtual bool SourceExhausted() { return false; }
  // Fetches the missing values of one row: its BLOB values (fiBlobs in
  // `items`) and / or its nested details (fiDetails). `column` -1 is every
  // column of those kinds.
  virtual void SourceFetchRow(TQKDatSRow* /*row*/, int /*column*/, TQKFetchItems /*items*/) {}
  // Carries out one row request. `row` is the dataset's row concerned
  // (nullptr for the lock at the start of an insert, before the new row
  // exists, and for the unlock after a delete whose row the source already
  // removed). Under cached updates the core never sends requests flagged
  // uoImmediateUpd, except arLock without uoDeferedLock. Raises on failure.
  virtual void SourcePostRequest(TQKDatSRow* /*row*/, TQKDataSetRequest /*request*/,
                                 TQKDataSetRowOptions /*options*/) {}
  // Executes the command `times` times from array row `offset`.
  virtual void SourceExecute(int /*times*/, int /*offset*/) {}
  // Applies the cached changes; returns the number of errors.
  virtual int SourceApplyUpdates(int /*maxErrors*/) { return 0; }
  // Master-detail: the link description and the master's parameter values.
  virtual void SourceDescribeDetailLink() {}
  virtual void SourceAssignMasterParams(TQKDataSet& /*master*/) {}
  virtual bool SourceMasterParamsPresent(TQKDataSet& /*master*/) { return false; }
  // Abandons a running fetch and closes.
  virtual void SourceDisconnect(bool /*abort*/) {}
  // The option objects the dataset works with; nullptr: the dataset's own.
  virtual TQKFetchOptions* SourceFetchOptions() { return nullptr; }
  virtual TQKFormatOptions* SourceFormatOptions() { return nullptr; }
  virtual TQKUpdateOptions* SourceUpdateOptions() { return nullptr; }
  virtual TQKResourceOptions* SourceResourceOptions() { return nullptr; }
};

}  // namespace qk
