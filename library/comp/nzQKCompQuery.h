// Datasets over a database: TQKAdaptedDataSet supplies the dataset core's
// source operations through a table adapter component; TQKRdbmsDataSet makes
// that adapter and its select command for itself; TQKQuery is the finished
// SQL dataset (text, parameters, macros, options, prepare, open, execute).
//
//   TQKConnection conn;  conn.SetConnectionDefName("SQLite_Demo");
//   TQKQuery q;          q.SetConnection(&conn);
//   q.SetSQL("select * from t where id > :id");
//   q.Params().ParamByName("id").SetAsInteger(10);
//   q.Open();  for (; !q.Eof(); q.Next()) ... q.FieldByName("name").AsString() ...
//   q.Close();
//
// Cost of a reopen. While the select command stays prepared, Open reuses the
// storage table (emptied) and the field definitions and fields made at the
// first open; nothing is prepared again and nothing is described again.
// Prepare once (SetPrepared(true)) before a loop of Open / Close.
//
// Property mapping: SQL is the select command's text; Params and Macros its
// lists (Params is the physical command's own list while prepared: do not
// keep the reference across Prepare / Unprepare); ParamCheck / MacroCheck
// its resource options ParamCreate / MacroCreate; the fetch, format, update
// and resource options are the select command's objects (they inherit from
// the connection and the manager); CacheBlobs is fiBlobs in the fetch
// options' Cache; UpdateMode / AutoRefresh are the update options' values;
// RequestLive is fiMeta in the fetch options' Items together with writable
// update options.
//
// Threads. One thread uses a query, like every dataset and component.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "comp/nzQKCompCommand.h"
#include "comp/nzQKCompDataSet.h"
#include "comp/nzQKCompTableAdapter.h"

namespace qk {

class TQKAdaptedDataSet : public TQKDataSet, public IQKDataSetSource, protected IQKCompCommandOwner {
 public:
  // Sender, times, offset, the failed row's error, the action (in: eaFail;
  // eaSkip goes on after the row, eaApplied counts it done, eaRetry runs it
  // again, eaExitSuccess / eaExitFailure stop).
  using TQKExecuteErrorEvent =
      std::function<void(TQKAdaptedDataSet& sender, int times, int offset, const EQKError& e, TQKErrorAction& action)>;
  // May replace the error (assign another) or swallow it (reset it).
  using TQKErrorEvent =
      std::function<void(TQKAdaptedDataSet& sender, IQKStanObject* initiator, std::unique_ptr<EQKError>& e)>;

  TQKAdaptedDataSet();
  // Closes and leaves the adapter (derived classes close first).
  ~TQKAdaptedDataSet() override;

  // The table adapter this dataset uses (not owned); nullptr detaches.
  TQKCustomTableAdapter* Adapter() const noexcept { return adapter_; }
  void SetAdapter(TQKCustomTableAdapter* adapter);
  // The dataset's own storage manager.
  TQKDatSManager& DatSManager() noexcept { return manager_; }
  // Rows affected by the last execution, or rows added by the last fetch;
  // -1 before either.
  int64_t RowsAffected() const noexcept { return rowsAffected_; }

  // Cached updates: ApplyUpdates (the core's) posts the journal through the
  // adapter and accepts what posted; CommitUpdates accepts every change
  // left; CancelUpdates rolls every change back (newest first) and moves to
  // the first record; Reconcile hands failed rows to OnReconcileError.
  void CommitUpdates();
  void CancelUpdates();
  bool Reconcile();

  TQKExecuteErrorEvent OnExecuteError;
  TQKErrorEvent OnError;

  // --- IQKDataSetSource ------------------------------------------------------
  void SourcePrepare() override;
  void SourceUnprepare() override;
  TQKDatSTable* SourceAttachTable() override;
  void SourceOpen() override;
  void SourceClose() override;
  int SourceFetch(TQKDatSTable* table, bool all) override;
  bool SourceExhausted() override;
  void SourceFetchRow(TQKDatSRow* row, int column, TQKFetchItems items) override;
  void SourcePostRequest(TQKDatSRow* row, TQKDataSetRequest request, TQKDataSetRowOptions options) override;
  void SourceExecute(int times, int offset) override;
  int SourceApplyUpdates(int maxErrors) override;
  void SourceAssignMasterParams(TQKDataSet& master) override;
  bool SourceMasterParamsPresent(TQKDataSet& master) override;
  void SourceDisconnect(bool abort) override;
  TQKFetchOptions* SourceFetchOptions() override;
  TQKFormatOptions* SourceFormatOptions() override;
  TQKUpdateOptions* SourceUpdateOptions() override;
  TQKResourceOptions* SourceResourceOptions() override;

 protected:
  // The select command of the adapter (nullptr without one).
  TQKCustomCommand* SelectCommand() const noexcept { return adapter_ ? adapter_->SelectCommand() : nullptr; }
  // Marks the definitions outdated (the adapter describes the result again).
  void OutdateDefinitions() noexcept;

  // IQKCompCommandOwner
  IQKUnknown* OwnerObject() noexcept override;
  void OwnerDisconnect() noexcept override;
  void OwnerPropertyChanged() override { OutdateDefinitions(); }
  bool OwnerDestroying() const noexcept override { return destroying_; }

  bool destroying_ = false;
  int64_t rowsAffected_ = -1;

 private:
  friend class TQKCustomTableAdapter;
  // Called by the adapter for errors of its commands.
  void AdapterError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e);
  void CheckActiveForUpdates() const;

  TQKDatSManager manager_;
  TQKCustomTableAdapter* adapter_ = nullptr;
  bool inUnprepare_ = false;
};

class TQKRdbmsDataSet : public TQKAdaptedDataSet {
 public:
  // Makes its table adapter with a new select command (both owned here);
  // fiMeta leaves the fetch items, so a new dataset is not live.
  TQKRdbmsDataSet();
  // Closes, disconnects the select command with abort, frees the adapter.
  ~TQKRdbmsDataSet() override;

  TQKCustomCommand& Command() const noexcept { return *command_; }

  // The select command's connection (by object or by name).
  TQKCustomConnection* Connection() const noexcept { return command_->Connection(); }
  void SetConnection(TQKCustomConnection* c) { command_->SetConnection(c); }
  const std::string& ConnectionName() const noexcept { return command_->ConnectionName(); }
  void SetConnectionName(std::string_view n) { command_->SetConnectionName(n); }

  bool Prepared() const { return command_->Prepared(); }
  // True prepares the select command (the connection is acquired then);
  // false closes the dataset and unprepares.
  void SetPrepared(bool v);
  void Prepare() { SetPrepared(true); }
  void Unprepare() { SetPrepared(false); }

  TQKParams& Params() noexcept { return command_->Params(); }
  TQKMacros& Macros() noexcept { return command_->Macros(); }

 protected:
  // The default adapter: a TQKTableAdapter with a TQKCommand as select command.
  virtual std::unique_ptr<TQKCustomTableAdapter> CreateDefaultAdapter();

 private:
  friend class TQKAdaptedDataSet;
  std::unique_ptr<TQKCustomTableAdapter> ownAdapter_;
  TQKCustomCommand* command_ = nullptr;  // owned by ownAdapter_
};

class TQKCustomQuery : public TQKRdbmsDataSet {
 public:
  const std::string& SQL() const noexcept { return Command().CommandText(); }
  // A different text closes and unprepares, and collects parameters and
  // macros anew (values of surviving names are kept).
  void SetSQL(std::string_view text) { Command().SetCommandText(text); }

  bool ParamCheck();
  void SetParamCheck(bool v);
  bool MacroCheck();
  void SetMacroCheck(bool v);
  bool CacheBlobs();
  void SetCacheBlobs(bool v);
  bool RequestLive();
  // True: fiMeta in the fetch items, writable, provider flags not used;
  // false: the opposite.
  void SetRequestLive(bool v);
  TQKUpdateMode UpdateMode();
  void SetUpdateMode(TQKUpdateMode v);
  bool AutoRefresh();
  void SetAutoRefresh(bool v);

  // Runs the statement once (the dataset must be closed).
  void ExecSQL() { Execute(0, 0); }

  TQKCustomCommand::TQKCommandNotify& OnCommandChanged() noexcept { return Command().OnCommandChanged; }
};

class TQKQuery : public TQKCustomQuery {};

}  // namespace qk
