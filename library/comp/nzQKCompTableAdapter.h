// The table adapter component: the link between an adapted dataset and the
// commands that fill its storage table and write its changes back. It holds
// seven command slots (select, insert, update, delete, lock, unlock, fetch
// row, in the order of the row request kinds) and carries out the
// operations the dataset asks for: define the storage table from the select
// command's result description, fetch row sets into it, fetch one row's
// missing values, post one row request, apply cached updates.
//
// One path. Every define and fetch of an adapted dataset goes through
// Define / Fetch here; nothing else talks to the select command's cursor.
// Until the data adapter is available these run on the select command's
// physical command directly; posting and applying need the data adapter and
// raise 202 "Adapter interface must be supplied" without it (never a silent
// success).
//
// Reuse of the table. Define remembers the table it made and the physical
// command it made it from. While that command stays prepared (same object,
// no unprepare in between: Outdate is called at every prepare and unprepare)
// a new Define only empties the table's rows and hands it back: no
// re-description, no new columns, so the dataset keeps its fields. Options
// that change column types take effect at the next prepare.
//
// Error routing. Errors of the select command reach the attached dataset
// first (an array execution error goes to its array-execute error event and
// the action it chooses is stored back into the error; any other error to
// its error event), then this component's OnError.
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
#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysIntf.h"

namespace qk {

class TQKAdaptedDataSet;

class TQKCustomTableAdapter : public TQKInterfacedComponent {
 public:
  using TQKErrorEvent =
      std::function<void(TQKCustomTableAdapter& sender, IQKStanObject* initiator, std::unique_ptr<EQKError>& e)>;

  // The slots, in request order (arSelect .. arFetchRow).
  static constexpr int kSlotCount = 7;

  TQKCustomTableAdapter() = default;
  // Leaves its dataset and every command it was given.
  ~TQKCustomTableAdapter() override;
  std::string ClassName() const override { return "TQKCustomTableAdapter"; }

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
  const std::string& UpdateTableName() const noexcept { return updateTableName_; }
  void SetUpdateTableName(std::string_view v) { updateTableName_ = std::string(v); }
  const std::string& DatSTableName() const noexcept { return datSTableName_; }
  void SetDatSTableName(std::string_view v);
  const std::string& SourceRecordSetName() const noexcept { return sourceRecordSetName_; }
  void SetSourceRecordSetName(std::string_view v) { sourceRecordSetName_ = std::string(v); }
  int32_t SourceRecordSetID() const noexcept { return sourceRecordSetID_; }
  void SetSourceRecordSetID(int32_t v) noexcept { sourceRecordSetID_ = v; }
  TQKPhysMetaInfoMergeMode MetaInfoMergeMode() const noexcept { return mergeMode_; }
  void SetMetaInfoMergeMode(TQKPhysMetaInfoMergeMode v) noexcept { mergeMode_ = v; }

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
  // Posts one row request; 202 while no data adapter is available.
  void Update(TQKDatSRow* row, TQKDataSetRequest request, TQKDataSetRowOptions options);
  // Applies the cached changes; returns the error count. 202 likewise.
  int ApplyUpdates(int maxErrors);
  // The remembered table no longer matches the select command (its
  // prepare or unprepare): the next Define describes the result again.
  void Outdate() noexcept { definedFor_ = nullptr; }
  // Prepares the command of `request` when it has text and is not prepared.
  void MakeReady(TQKDataSetRequest request);

  // Routes an error of the select command (see the file comment).
  void HandleCommandError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e);

  TQKErrorEvent OnError;

 protected:
  void Notification(TQKComponent& component, TQKComponentOperation op) override;

 private:
  friend class TQKAdaptedDataSet;
  static int SlotOf(TQKDataSetRequest request) noexcept;

  std::array<TQKCustomCommand*, kSlotCount> commands_{};
  std::string updateTableName_, datSTableName_, sourceRecordSetName_;
  int32_t sourceRecordSetID_ = -1;
  TQKPhysMetaInfoMergeMode mergeMode_ = mmReset;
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
