// The table adapter component: the link between an adapted dataset and the
// commands that fill its storage table and write its changes back. It holds
// seven command slots (select, insert, update, delete, lock, unlock, fetch
// row, in the order of the row request kinds) and carries out the
// operations the dataset asks for: define the storage table from the select
// command's result description, fetch row sets into it, fetch one row's
// missing values, post one row request, apply cached updates.
//
// One path. Every define, fetch, row request and apply of an adapted
// dataset goes through this component to the data adapter's table adapter
// (IQKDAptTableAdapter, made at construction and owned by reference). Before
// an operation the commands it involves are made ready: prepared when they
// have text and are not, and their physical commands handed to the data
// adapter's slots (a slot without a command component is generated).
//
// Define describes the result on the select physical command itself (into
// the dataset's manager) and gives the table to the data adapter: a
// stand-alone data adapter without a result-set position would answer the
// command's lookup by position with "not found".
//
// Reuse of the table. Define remembers the table it made and the physical
// command it made it from. While that command stays prepared (same object,
// no unprepare in between: Outdate is called at every prepare and unprepare)
// a new Define only empties the table's rows and hands it back: no
// re-description, no new columns, so the dataset keeps its fields. Options
// that change column types take effect at the next prepare.
//
// Error routing. Errors of the commands and the data adapter reach the
// attached dataset first (a row update error goes to its update-error
// dispatcher and the action it returns is stored back into the error; an
// array execution error to its array-execute error event, likewise; any
// other error to its error event), then this component's OnError, then the
// connection's handler. Update-row and reconcile callbacks go to the
// dataset's dispatchers.
//
// Threads. Used from the owning thread only, like every component.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "comp/nzQKCompCommand.h"
#include "comp/nzQKCompComponent.h"
#include "comp/nzQKCompDataSetSource.h"
#include "dapt/nzQKDAptIntf.h"
#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysIntf.h"

namespace qk {

class TQKAdaptedDataSet;

class TQKCustomTableAdapter : public TQKInterfacedComponent,
                              public IQKStanErrorHandler,
                              public IQKDAptUpdateHandler,
                              public IQKPhysDescribeHandler {
 public:
  using TQKErrorEvent =
      std::function<void(TQKCustomTableAdapter& sender, IQKStanObject* initiator, std::unique_ptr<EQKError>& e)>;

  // The slots, in request order (arSelect .. arFetchRow).
  static constexpr int kSlotCount = 7;

  // Makes the data adapter and installs itself as its error, update and
  // describe handler.
  TQKCustomTableAdapter();
  // Leaves its dataset and every command it was given; removes itself from
  // the data adapter.
  ~TQKCustomTableAdapter() override;
  std::string ClassName() const override { return "TQKCustomTableAdapter"; }
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  // The data adapter's table adapter.
  IQKDAptTableAdapter& DataAdapter() const noexcept { return *dapt_; }

  // --- Command slots ------------------------------------------------------
  // `request` is one of arSelect .. arFetchRow; others give nullptr / raise.
  TQKCustomCommand* Command(TQKDataSetRequest request) const noexcept;
  // Not owning: the command stays its owner's (free notification clears the
  // slot when it goes). Changing the select command outdates the table.
  void SetCommand(TQKDataSetRequest request, TQKCustomCommand* command);
  TQKCustomCommand* SelectCommand() const noexcept { return Command(TQKDataSetRequest::arSelect); }
  void SetSelectCommand(TQKCustomCommand* c) { SetCommand(TQKDataSetRequest::arSelect, c); }
  TQKCustomCommand* InsertCommand() const noexcept { return Command(TQKDataSetRequest::arInsert); }
  void SetInsertCommand(TQKCustomCommand* c) { SetCommand(TQKDataSetRequest::arInsert, c); }
  TQKCustomCommand* UpdateCommand() const noexcept { return Command(TQKDataSetRequest::arUpdate); }
  void SetUpdateCommand(TQKCustomCommand* c) { SetCommand(TQKDataSetRequest::arUpdate, c); }
  TQKCustomCommand* DeleteCommand() const noexcept { return Command(TQKDataSetRequest::arDelete); }
  void SetDeleteCommand(TQKCustomCommand* c) { SetCommand(TQKDataSetRequest::arDelete, c); }
  TQKCustomCommand* LockCommand() const noexcept { return Command(TQKDataSetRequest::arLock); }
  void SetLockCommand(TQKCustomCommand* c) { SetCommand(TQKDataSetRequest::arLock, c); }
  TQKCustomCommand* UnLockCommand() const noexcept { return Command(TQKDataSetRequest::arUnlock); }
  void SetUnLockCommand(TQKCustomCommand* c) { SetCommand(TQKDataSetRequest::arUnlock, c); }
  TQKCustomCommand* FetchRowCommand() const noexcept { return Command(TQKDataSetRequest::arFetchRow); }
  void SetFetchRowCommand(TQKCustomCommand* c) { SetCommand(TQKDataSetRequest::arFetchRow, c); }

  // --- Data properties ------------------------------------------------------
  // Read and written straight through to the data adapter.
  std::string UpdateTableName() const { return dapt_->UpdateTableName(); }
  void SetUpdateTableName(std::string_view v) { dapt_->SetUpdateTableName(v); }
  std::string DatSTableName() const { return dapt_->DatSTableName(); }
  void SetDatSTableName(std::string_view v);
  std::string SourceRecordSetName() const { return dapt_->SourceRecordSetName(); }
  void SetSourceRecordSetName(std::string_view v) { dapt_->SetSourceRecordSetName(v); }
  int32_t SourceRecordSetID() const { return dapt_->SourceRecordSetID(); }
  void SetSourceRecordSetID(int32_t v) { dapt_->SetSourceRecordSetID(v); }
  TQKPhysMetaInfoMergeMode MetaInfoMergeMode() const { return dapt_->MetaInfoMergeMode(); }
  void SetMetaInfoMergeMode(TQKPhysMetaInfoMergeMode v) { dapt_->SetMetaInfoMergeMode(v); }

  // The storage manager tables are defined in (the dataset's); not owning.
  TQKDatSManager* DatSManager() const noexcept { return manager_; }
  void SetDatSManager(TQKDatSManager* m);
  // The table Define made last (nullptr before).
  TQKDatSTable* DatSTable() const noexcept { return table_; }
  TQKAdaptedDataSet* DataSet() const noexcept { return dataSet_; }

  // --- Operations ---------------------------------------------------------
  // The table of the select command's result: defined from its description,
  // or the remembered one emptied (see the file comment). Prepares the
  // select command when it has text and is not prepared.
  TQKDatSTable* Define();
  // Fetches one row set (all rows with `all`) when the select cursor is
  // open; returns the rows added (0: exhausted).
  int Fetch(TQKDatSTable* table, bool all);
  // A row's missing BLOB values or details (the fetch-row command's work).
  void FetchRow(TQKDatSRow* row, int column, TQKFetchItems items);
  // Posts one row request (insert, update, delete, lock, unlock, from-row).
  void Update(TQKDatSRow* row, TQKDataSetRequest request, TQKDataSetRowOptions options);
  // Applies the cached changes and accepts the rows that posted; returns
  // the error count (each failed row keeps its change and its row error).
  int ApplyUpdates(int maxErrors);
  // Hands the failed rows to the reconcile dispatcher; true when no change
  // is left.
  bool Reconcile();
  // The remembered table no longer matches the select command (its
  // prepare or unprepare): the next Define describes the result again.
  void Outdate() noexcept;
  // Prepares the command of `request` when it has text and is not prepared.
  void MakeReady(TQKDataSetRequest request);

  // Routes an error of the commands or the data adapter (see the file comment).
  void HandleCommandError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e);
  void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) override {
    HandleCommandError(initiator, e);
  }
  // IQKDAptUpdateHandler
  void ReconcileRow(TQKDatSRow* row, TQKDAptReconcileAction& action) override;
  void UpdateRow(TQKDatSRow* row, TQKPhysRequest request, TQKErrorAction& action,
                 TQKPhysUpdateRowOptions options) override;
  // IQKPhysDescribeHandler: the attached dataset's fields adjust what the
  // generated statements use of a column (see TQKDataSet::DescribeColumn).
  void DescribeColumn(TQKDatSColumn* column, std::string& updateName, TQKDataAttributes& attrs,
                      TQKDataOptions& options) override;
  void DescribeTable(TQKDatSTable* /*table*/, std::string& /*updateName*/) override {}

  using TQKUpdateRowEvent = std::function<void(TQKCustomTableAdapter& sender, TQKDatSRow* row,
                                               TQKPhysRequest request, TQKErrorAction& action)>;
  using TQKReconcileRowEvent =
      std::function<void(TQKCustomTableAdapter& sender, TQKDatSRow* row, TQKDAptReconcileAction& action)>;
  TQKErrorEvent OnError;
  TQKUpdateRowEvent OnUpdateRow;
  TQKReconcileRowEvent OnReconcileRow;

 protected:
  void Notification(TQKComponent& component, TQKComponentOperation op) override;

 private:
  friend class TQKAdaptedDataSet;
  static int SlotOf(TQKDataSetRequest request) noexcept;

  void HandOver(int slot);

  TQKPtr<IQKDAptTableAdapter> dapt_;
  std::array<TQKCustomCommand*, kSlotCount> commands_{};
  TQKDatSManager* manager_ = nullptr;    // not owning
  TQKDatSTable* table_ = nullptr;        // in manager_
  IQKPhysCommand* definedFor_ = nullptr; // identity only, never dereferenced
  TQKAdaptedDataSet* dataSet_ = nullptr; // not owning
};

class TQKTableAdapter : public TQKCustomTableAdapter {
 public:
  std::string ClassName() const override { return "TQKTableAdapter"; }
};

}  // namespace qk
