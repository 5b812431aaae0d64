// The data adapter's interfaces: the table adapter (one storage table tied to
// its select command and to the commands that post its rows back), the
// schema adapter (several table adapters over one storage manager whose
// tables share one updates journal), the list of a schema adapter's table
// adapters, and the update handler that the owning component implements.
//
// Also here: the kinds the adapter shares with its users (match kinds,
// reconcile actions), the row update exception handed to error handlers, the
// adapter's catalogue numbers and the result of a dataset-level apply.
//
// Threads: adapters are used from one thread at a time. Only reference
// counting and the command slots of a table adapter may be touched from
// other threads (commands running asynchronously drop their references
// there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysCmdGenerator.h"
#include "phys/nzQKPhysIntf.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanOption.h"

namespace qk {

// ---------------------------------------------------------------------------
// Kinds
// ---------------------------------------------------------------------------

// How a table or column is looked up: any, by source position, by source
// name, by storage name, or by the storage object itself (or its ids and
// names). Names compare without regard to case.
enum class TQKDAptMatchKind : uint8_t { mkAny, mkSourceID, mkSourceName, mkDatSName, mkDatSObject };
// Scoped: the catalog kinds of the physical layer use the same short names.

// What the reconcile handler decides for a row whose change failed.
enum class TQKDAptReconcileAction : uint8_t { raSkip, raAbort, raMerge, raCorrect, raCancel, raRefresh };
using enum TQKDAptReconcileAction;

// The adapter's catalogue errors (component "DApt"), by the catalogue names.
enum class TQKDAptError : int32_t {
  RecordChanged = ecDAptRecordChanged,
  RecordLocked = ecDAptRecordLocked,
  NoSelectCommand = ecDAptNoSelectCommand,
  UpdatePostFailed = ecDAptUpdatePostFailed,
  EditingDisabled = ecDAptEditingDisabled,
  InsertingDisabled = ecDAptInsertingDisabled,
  DeletingDisabled = ecDAptDeletingDisabled,
};
inline constexpr const char* QK_DAPT_COMPONENT = "DApt";

// The word error 400 uses for a request ("Inserted", "Updated", ...).
std::string_view QKDAptRequestWord(TQKPhysRequest r) noexcept;

// Handed to an adapter's error handler when a row request failed. The
// handler sets Action: eaRetry runs the request again, eaSkip leaves the row
// unposted without an error, eaApplied counts it as posted, eaFail (or
// eaDefault) re-raises the underlying error.
class EQKDAptRowUpdateException : public EQKException {
 public:
  EQKDAptRowUpdateException(TQKPhysRequest request, const EQKError& cause, TQKErrorAction action,
                            TQKDatSRow* row);
  TQKErrorAction Action = eaFail;
  TQKPhysRequest Request = arNone;
  TQKDatSRow* Row = nullptr;  // not owned
  const EQKError& Exception() const noexcept { return *cause_; }
  QK_EXCEPTION_CLASS(EQKDAptRowUpdateException)

 private:
  std::shared_ptr<EQKError> cause_;
};

// What a dataset-level apply did (ApplyAndAccept).
struct TQKDAptApplyResult {
  int32_t errors = 0;    // rows that failed (each carries its error as row error)
  int32_t applied = 0;   // rows posted without error
  int32_t accepted = 0;  // applied rows whose changes were accepted afterwards
};

struct IQKDAptSchemaAdapter;
struct IQKDAptTableAdapters;

// ---------------------------------------------------------------------------
// Update handler (implemented by the component that owns the adapter)
// ---------------------------------------------------------------------------
struct IQKDAptUpdateHandler : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2304);
  // Decides what becomes of a row whose cached change failed.
  virtual void ReconcileRow(TQKDatSRow* row, TQKDAptReconcileAction& action) = 0;
  // Called before each pass of a row request. Leaving eaDefault lets the
  // adapter run its command; any other action replaces it (eaApplied: the
  // handler posted the row itself).
  virtual void UpdateRow(TQKDatSRow* row, TQKPhysRequest request, TQKErrorAction& action,
                         TQKPhysUpdateRowOptions options) = 0;
};

// ---------------------------------------------------------------------------
// Table adapter
// ---------------------------------------------------------------------------
struct IQKDAptTableAdapter : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2301);
  // Result set mapped: position (-1 none) or name (empty: the select
  // command's source object). Setting one clears the other.
  virtual int32_t SourceRecordSetID() = 0;
  virtual void SetSourceRecordSetID(int32_t v) = 0;
  virtual std::string SourceRecordSetName() = 0;
  virtual void SetSourceRecordSetName(std::string_view v) = 0;
  // Table written by generated commands; empty: SourceRecordSetName.
  virtual std::string UpdateTableName() = 0;
  virtual void SetUpdateTableName(std::string_view v) = 0;
  // Storage table name; empty: SourceRecordSetName. Setting it drops the table.
  virtual std::string DatSTableName() = 0;
  virtual void SetDatSTableName(std::string_view v) = 0;
  // The storage table (held with its share counter); inside a schema
  // adapter, the table of DatSTableName in the schema's manager when none is set.
  virtual TQKDatSTable* DatSTable() = 0;
  virtual void SetDatSTable(TQKDatSTable* t) = 0;
  virtual TQKDatSManager* DatSManager() = 0;
  virtual void SetDatSManager(TQKDatSManager* m) = 0;
  virtual TQKPhysMetaInfoMergeMode MetaInfoMergeMode() = 0;
  virtual void SetMetaInfoMergeMode(TQKPhysMetaInfoMergeMode v) = 0;

  // Command slots. Setting a command marks the request user-commanded
  // (nil: generated); the adapter becomes the command's mapping handler and
  // passes its error handler on.
  virtual TQKPtr<IQKPhysCommand> Command(TQKPhysRequest request) = 0;
  virtual void SetCommand(TQKPhysRequest request, IQKPhysCommand* command) = 0;
  TQKPtr<IQKPhysCommand> SelectCommand() { return Command(arSelect); }
  void SetSelectCommand(IQKPhysCommand* c) { SetCommand(arSelect, c); }

  // The select command's options (nil without one).
  virtual IQKStanOptions* Options() = 0;
  virtual TQKPtr<IQKStanErrorHandler> ErrorHandler() = 0;
  virtual void SetErrorHandler(IQKStanErrorHandler* h) = 0;
  virtual TQKPtr<IQKDAptUpdateHandler> UpdateHandler() = 0;
  virtual void SetUpdateHandler(IQKDAptUpdateHandler* h) = 0;
  virtual TQKPtr<IQKPhysDescribeHandler> DescribeHandler() = 0;
  virtual void SetDescribeHandler(IQKPhysDescribeHandler* h) = 0;
  // The schema adapter the adapter belongs to (nil stand-alone).
  virtual TQKPtr<IQKDAptSchemaAdapter> SchemaAdapter() = 0;

  // Defines the table from the select command's result description.
  virtual TQKDatSTable* Define() = 0;
  // Fetches a row set (or all rows) into the table; returns the rows added.
  virtual int64_t Fetch(bool all) = 0;
  // Posts the table's journal; returns the number of failed rows. Rows are
  // not accepted (see ApplyAndAccept).
  virtual int32_t ApplyUpdates(int32_t maxErrors) = 0;
  // Posts the journal and accepts the rows that posted without error; every
  // failed row keeps its change and carries its error as row error.
  virtual TQKDAptApplyResult ApplyAndAccept(int32_t maxErrors) = 0;
  // Hands failed rows to the update handler; true when no change is left.
  virtual bool Reconcile() = 0;
  // Drops the cached generated commands.
  virtual void Reset() = 0;
  // Row requests. `action` receives the outcome; a final eaFail raises 404
  // (or the underlying error).
  virtual void FetchRow(TQKDatSRow* row, TQKErrorAction& action, TQKPhysSelectColumns columns,
                        int32_t column = -1) = 0;
  virtual void Update(TQKDatSRow* row, TQKErrorAction& action, TQKPhysRequest request,
                      TQKPhysUpdateRowOptions options) = 0;
  virtual void Lock(TQKDatSRow* row, TQKErrorAction& action, TQKPhysUpdateRowOptions options) = 0;
  virtual void Unlock(TQKDatSRow* row, TQKErrorAction& action, TQKPhysUpdateRowOptions options) = 0;
};

// ---------------------------------------------------------------------------
// A schema adapter's table adapters
// ---------------------------------------------------------------------------
// Reference counting is that of the schema adapter: a reference to the list
// keeps the schema adapter alive.
struct IQKDAptTableAdapters : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2305);
  virtual TQKPtr<IQKDAptTableAdapter> Items(int32_t index) = 0;
  virtual int32_t Count() = 0;
  // The first adapter matching the table rules (nil when none). `object` is
  // a TQKDatSTable* for mkDatSObject, else unused; `id` and `name` are the key.
  virtual TQKPtr<IQKDAptTableAdapter> Lookup(TQKDAptMatchKind kind, int32_t id, std::string_view name,
                                             const TQKDatSTable* object = nullptr) = 0;
  // A new member adapter with the three names set in that order.
  virtual TQKPtr<IQKDAptTableAdapter> Add(std::string_view sourceRecordSetName,
                                          std::string_view datSTableName,
                                          std::string_view updateTableName) = 0;
  // Adds an existing adapter (taken out of another list first); its table
  // moves into the schema adapter's manager without being copied or freed.
  virtual void Add(IQKDAptTableAdapter* adapter) = 0;
  // Removes an adapter; its table leaves the manager without being freed.
  virtual void Remove(IQKDAptTableAdapter* adapter) = 0;
};

// ---------------------------------------------------------------------------
// Schema adapter
// ---------------------------------------------------------------------------
struct IQKDAptSchemaAdapter : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2306);
  virtual TQKPtr<IQKStanErrorHandler> ErrorHandler() = 0;
  virtual void SetErrorHandler(IQKStanErrorHandler* h) = 0;
  // Created on first use with UpdatesRegistry on (the schema adapter holds
  // the only share).
  virtual TQKDatSManager* DatSManager() = 0;
  virtual void SetDatSManager(TQKDatSManager* m) = 0;
  virtual TQKPtr<IQKDAptTableAdapters> TableAdapters() = 0;
  virtual TQKPtr<IQKDAptUpdateHandler> UpdateHandler() = 0;
  virtual void SetUpdateHandler(IQKDAptUpdateHandler* h) = 0;
  // The whole manager's journal, in first-change order across tables.
  virtual int32_t ApplyUpdates(int32_t maxErrors) = 0;
  virtual TQKDAptApplyResult ApplyAndAccept(int32_t maxErrors) = 0;
  virtual bool Reconcile() = 0;
};

// New stand-alone objects (also registered with the object factory under
// their interface ids by QKDAptRegister).
TQKPtr<IQKDAptTableAdapter> QKDAptCreateTableAdapter();
TQKPtr<IQKDAptSchemaAdapter> QKDAptCreateSchemaAdapter();
// Adds the adapter's factories to the library's start-up (idempotent).
void QKDAptRegister();

}  // namespace qk
