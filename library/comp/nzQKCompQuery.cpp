// The adapted dataset, the RDBMS dataset and the query.
#include "comp/nzQKCompQuery.h"

#include "phys/nzQKPhysCommand.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

// ---------------------------------------------------------------------------
// TQKAdaptedDataSet
// ---------------------------------------------------------------------------

TQKAdaptedDataSet::TQKAdaptedDataSet() { SetSource(this); }

// Sets destroying_ before anything else so OwnerDestroying already reports true while Close and
// the detach run. Each step has its own try block: a failed Close still lets the adapter be
// detached, and no exception leaves the destructor because every one goes to QKHandleException.
TQKAdaptedDataSet::~TQKAdaptedDataSet() {
  destroying_ = true;
  try {
    Close();
  } catch (...) {
    QKHandleException();
  }
  if (adapter_) {
    try {
      SetAdapter(nullptr);
    } catch (...) {
      QKHandleException();
    }
  }
}

// Close comes first because the open cursor belongs to the old adapter's select command. The old
// adapter is then unhooked completely (owner dataset, back pointer, storage manager) before the
// new one is wired the same way in reverse.
void TQKAdaptedDataSet::SetAdapter(TQKCustomTableAdapter* adapter) {
  if (adapter_ == adapter) return;
  Close();
  if (TQKCustomTableAdapter* old = adapter_) {
    if (TQKCustomCommand* sel = old->SelectCommand()) sel->SetOwnerDataSet(nullptr);
    old->dataSet_ = nullptr;
    old->SetDatSManager(nullptr);
    adapter_ = nullptr;
  }
  if (adapter) {
    // An adapter serves one dataset at a time: when another dataset holds it, that dataset
    // detaches it first, which also closes that dataset.
    if (adapter->dataSet_) adapter->dataSet_->SetAdapter(nullptr);
    adapter->SetDatSManager(&manager_);
    adapter->dataSet_ = this;
    if (TQKCustomCommand* sel = adapter->SelectCommand()) sel->SetOwnerDataSet(this);
    adapter_ = adapter;
  }
}

void TQKAdaptedDataSet::OutdateDefinitions() noexcept {
  if (adapter_) adapter_->Outdate();
}

IQKUnknown* TQKAdaptedDataSet::OwnerObject() noexcept { return adapter_ ? adapter_->ComponentProxy() : nullptr; }

void TQKAdaptedDataSet::OwnerDisconnect() noexcept {
  try {
    Close();
  } catch (...) {
    QKHandleException();
  }
}

// Array-execute errors go only to OnExecuteError. The handler edits a copy of the action, and the
// result is written back into the error. Without that handler the error stays as it is and OnError
// is not called for it. Every other error goes to OnError, which may replace or reset `e`.
void TQKAdaptedDataSet::AdapterError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) {
  if (auto* ae = dynamic_cast<EQKPhysArrayExecuteError*>(e.get())) {
    if (OnExecuteError) {
      TQKErrorAction action = ae->Action;
      OnExecuteError(*this, ae->Times, ae->Offset, ae->Exception(), action);
      ae->Action = action;
    }
    return;
  }
  if (OnError) OnError(*this, initiator, e);
}

void TQKAdaptedDataSet::CommitUpdates() {
  CheckActiveForUpdates();
  TQKDatSTable* t = Table();
  // An edit or insert still pending is posted first so it is in the journal when the changes are
  // accepted.
  if (State() == dsEdit || State() == dsInsert) Post();
  t->Journal().AcceptChanges(TQKDatSJournalFilter{t, nullptr});
  DataEvent(deDataSetChange);
}

void TQKAdaptedDataSet::CancelUpdates() {
  CheckActiveForUpdates();
  if (State() == dsEdit || State() == dsInsert) Cancel();
  TQKDatSTable* t = Table();
  std::vector<TQKDatSRow*> rows;
  TQKDatSJournalFilter f{t, nullptr};
  // Rows are gathered before any is rejected, so no rejection runs during the journal walk.
  // Walking the list backwards then undoes the newest change first.
  for (TQKDatSRow* r = t->Journal().FirstChange(f); r; r = t->Journal().NextChange(r, f)) rows.push_back(r);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) (*it)->RejectChanges();
  First();
}

// Without an adapter there is nothing to reconcile, and the result is true.
bool TQKAdaptedDataSet::Reconcile() {
  CheckActiveForUpdates();
  if (!adapter_) return true;
  bool done = adapter_->Reconcile();
  First();
  return done;
}

void TQKAdaptedDataSet::CheckActiveForUpdates() const {
  // The closed-dataset check comes before the cached-updates check, so a closed dataset always
  // reports the first error.
  if (!Active()) throw EQKDatabaseError("Cannot perform this operation on a closed dataset");
  if (!CachedUpdates()) QKThrowError({"Comp", "Clnt"}, {}, ecCompNotCachedUpdates);
}

// --- source operations -------------------------------------------------------

void TQKAdaptedDataSet::SourcePrepare() {
  TQKCustomCommand* sel = SelectCommand();
  // An already prepared command is left as it is, so nothing is prepared or described again on a
  // reopen.
  if (!sel || sel->Prepared()) return;
  OutdateDefinitions();
  sel->Prepare();
}

void TQKAdaptedDataSet::SourceUnprepare() {
  // A nested call returns at once. The flag is cleared on both the normal and the exception path
  // so later calls still work.
  if (inUnprepare_) return;
  inUnprepare_ = true;
  try {
    TQKCustomCommand* sel = SelectCommand();
    if (sel && sel->Prepared()) {
      OutdateDefinitions();
      sel->Unprepare();
    }
    // The definitions are outdated even when the command was not prepared.
    OutdateDefinitions();
  } catch (...) {
    inUnprepare_ = false;
    throw;
  }
  inUnprepare_ = false;
}

TQKDatSTable* TQKAdaptedDataSet::SourceAttachTable() {
  // Opening needs an adapter; its Define supplies the storage table.
  if (!adapter_) QKThrowError(QK_COMP_DS_COMPONENTS, {}, ecDSAdapterRequired);
  return adapter_->Define();
}

void TQKAdaptedDataSet::SourceOpen() {
  TQKCustomCommand* sel = SelectCommand();
  if (sel && sel->Prepared() && !sel->Active()) sel->Open();
}

void TQKAdaptedDataSet::SourceClose() {
  TQKCustomCommand* sel = SelectCommand();
  if (sel && sel->Active()) sel->Close();
}

int TQKAdaptedDataSet::SourceFetch(TQKDatSTable* table, bool all) {
  if (!adapter_) return 0;
  // Zero is set before the fetch, so if Fetch throws, RowsAffected reads 0 and not the previous
  // count.
  rowsAffected_ = 0;
  int n = adapter_->Fetch(table, all);
  rowsAffected_ = n;
  return n;
}

bool TQKAdaptedDataSet::SourceExhausted() {
  // The table adapter fetches only from an open cursor (see
  // TQKCustomTableAdapter::Fetch): once it is closed nothing more comes.
  TQKCustomCommand* sel = SelectCommand();
  // No select command, or no physical command behind it, counts as exhausted.
  IQKPhysCommand* pc = sel ? sel->CommandIntf().Get() : nullptr;
  return !pc || pc->State() != cmdOpen;
}

void TQKAdaptedDataSet::SourceFetchRow(TQKDatSRow* row, int column, TQKFetchItems items) {
  if (!adapter_) return;
  // The adapter readies the row-fetch command before each row fetch.
  adapter_->MakeReady(TQKDataSetRequest::arFetchRow);
  adapter_->FetchRow(row, column, items);
}

void TQKAdaptedDataSet::SourcePostRequest(TQKDatSRow* row, TQKDataSetRequest request,
                                          TQKDataSetRowOptions options) {
  if (!adapter_) return;
  // The core holds back immediate requests under cached updates already;
  // what arrives here is to be carried out now.
  switch (request) {
    case TQKDataSetRequest::arInsert:
    case TQKDataSetRequest::arUpdate:
    case TQKDataSetRequest::arDelete:
    case TQKDataSetRequest::arLock:
    case TQKDataSetRequest::arUnlock:
      adapter_->MakeReady(request);
      adapter_->Update(row, request, options);
      break;
    // For arFromRow the row itself decides which change to post, so all five modification commands
    // are readied first.
    case TQKDataSetRequest::arFromRow:
      for (auto r : {TQKDataSetRequest::arInsert, TQKDataSetRequest::arUpdate, TQKDataSetRequest::arDelete,
                     TQKDataSetRequest::arLock, TQKDataSetRequest::arUnlock})
        adapter_->MakeReady(r);
      adapter_->Update(row, request, options);
      break;
    // Any other request is ignored here.
    default:
      break;
  }
}

void TQKAdaptedDataSet::SourceExecute(int times, int offset) {
  TQKCustomCommand* sel = SelectCommand();
  if (!sel) QKThrowError(QK_COMP_DS_COMPONENTS, {}, ecDSAdapterRequired);
  // The value is -1 while the statement runs. RowsAffected is read on failure too, so the count of
  // a partly done array execution is kept before the exception goes on.
  rowsAffected_ = -1;
  try {
    sel->Execute(times, offset);
  } catch (...) {
    rowsAffected_ = sel->RowsAffected();
    throw;
  }
  rowsAffected_ = sel->RowsAffected();
}

int TQKAdaptedDataSet::SourceApplyUpdates(int maxErrors) {
  if (!adapter_) return 0;
  // Every command a journal entry may need is readied before the journal is posted, including the
  // row refresh (arFetchRow).
  for (auto r : {TQKDataSetRequest::arInsert, TQKDataSetRequest::arUpdate, TQKDataSetRequest::arDelete,
                 TQKDataSetRequest::arLock, TQKDataSetRequest::arUnlock, TQKDataSetRequest::arFetchRow})
    adapter_->MakeReady(r);
  return adapter_->ApplyUpdates(maxErrors);
}

void TQKAdaptedDataSet::SourceAssignMasterParams(TQKDataSet& master) {
  TQKCustomCommand* sel = SelectCommand();
  if (!sel) return;
  TQKParams& ps = sel->Params();
  // Parameters are matched to master fields by name; a field with no parameter of that name is
  // skipped. For example, master field "id" sets :id.
  for (int i = 0, n = master.FieldCount(); i < n; ++i) {
    TQKField& f = master.Fields(i);
    if (TQKParam* p = ps.FindParam(f.FieldName())) p->SetValue(f.AsVariant());
  }
}

bool TQKAdaptedDataSet::SourceMasterParamsPresent(TQKDataSet& master) {
  TQKCustomCommand* sel = SelectCommand();
  if (!sel) return false;
  TQKParams& ps = sel->Params();
  for (int i = 0, n = master.FieldCount(); i < n; ++i)
    if (ps.FindParam(master.Fields(i).FieldName())) return true;
  return false;
}

void TQKAdaptedDataSet::SourceDisconnect(bool abort) {
  TQKCustomCommand* sel = SelectCommand();
  if (!sel) return;
  // An abort stops a running job before the cursor is closed; closing comes before unpreparing.
  if (abort) sel->AbortJob();
  SourceClose();
  SourceUnprepare();
}

TQKFetchOptions* TQKAdaptedDataSet::SourceFetchOptions() {
  TQKCustomCommand* sel = SelectCommand();
  // The option objects are the select command's own; each is nullptr when the dataset has no
  // select command.
  return sel ? sel->FetchOptions() : nullptr;
}
TQKFormatOptions* TQKAdaptedDataSet::SourceFormatOptions() {
  TQKCustomCommand* sel = SelectCommand();
  return sel ? sel->FormatOptions() : nullptr;
}
TQKUpdateOptions* TQKAdaptedDataSet::SourceUpdateOptions() {
  TQKCustomCommand* sel = SelectCommand();
  return sel ? sel->UpdateOptions() : nullptr;
}
TQKResourceOptions* TQKAdaptedDataSet::SourceResourceOptions() {
  TQKCustomCommand* sel = SelectCommand();
  return sel ? sel->ResourceOptions() : nullptr;
}

// ---------------------------------------------------------------------------
// TQKRdbmsDataSet
// ---------------------------------------------------------------------------

std::unique_ptr<TQKCustomTableAdapter> TQKRdbmsDataSet::CreateDefaultAdapter() {
  auto a = std::make_unique<TQKTableAdapter>();
  // The command is owned by the adapter, so it lives exactly as long as ownAdapter_.
  TQKCommand& cmd = a->CreateOwned<TQKCommand>();
  a->SetSelectCommand(&cmd);
  return a;
}

TQKRdbmsDataSet::TQKRdbmsDataSet() {
  ownAdapter_ = CreateDefaultAdapter();
  // command_ points into ownAdapter_ and must not outlive it.
  command_ = ownAdapter_->SelectCommand();
  SetAdapter(ownAdapter_.get());
  TQKFetchOptions& fo = *command_->FetchOptions();
  TQKFetchItems items = fo.Items();
  // fiMeta is removed, so a new dataset is read-only until SetRequestLive(true).
  items.Exclude(fiMeta);
  fo.SetItems(items);
}

TQKRdbmsDataSet::~TQKRdbmsDataSet() {
  destroying_ = true;
  try {
    Close();
  } catch (...) {
    QKHandleException();
  }
  try {
    // The select command is disconnected with abort before the adapter is detached and freed. The
    // adapter is freed last because it owns command_.
    command_->Disconnect(true);
  } catch (...) {
    QKHandleException();
  }
  try {
    SetAdapter(nullptr);
  } catch (...) {
    QKHandleException();
  }
  ownAdapter_.reset();
}

void TQKRdbmsDataSet::SetPrepared(bool v) {
  if (v) {
    SourcePrepare();
  } else {
    // The dataset is closed before the command is unprepared.
    Close();
    SourceUnprepare();
  }
}

// ---------------------------------------------------------------------------
// TQKCustomQuery
// ---------------------------------------------------------------------------

bool TQKCustomQuery::ParamCheck() { return Command().ResourceOptions()->ParamCreate(); }
void TQKCustomQuery::SetParamCheck(bool v) { Command().ResourceOptions()->SetParamCreate(v); }
bool TQKCustomQuery::MacroCheck() { return Command().ResourceOptions()->MacroCreate(); }
void TQKCustomQuery::SetMacroCheck(bool v) { Command().ResourceOptions()->SetMacroCreate(v); }

bool TQKCustomQuery::CacheBlobs() { return Command().FetchOptions()->Cache().Has(fiBlobs); }
// The Cache item set is copied, changed, and assigned back.
void TQKCustomQuery::SetCacheBlobs(bool v) {
  TQKFetchOptions& fo = *Command().FetchOptions();
  TQKFetchItems c = fo.Cache();
  v ? c.Include(fiBlobs) : c.Exclude(fiBlobs);
  fo.SetCache(c);
}

bool TQKCustomQuery::RequestLive() {
  // The query is live only when fiMeta is fetched and the update options are writable.
  return Command().FetchOptions()->Items().Has(fiMeta) && !Command().UpdateOptions()->ReadOnly();
}
void TQKCustomQuery::SetRequestLive(bool v) {
  TQKFetchOptions& fo = *Command().FetchOptions();
  TQKUpdateOptions& uo = *Command().UpdateOptions();
  TQKFetchItems items = fo.Items();
  v ? items.Include(fiMeta) : items.Exclude(fiMeta);
  fo.SetItems(items);
  // ReadOnly and UseProviderFlags both take the opposite of `v`. For example, true gives writable
  // options that ignore the provider flags.
  uo.SetReadOnly(!v);
  uo.SetUseProviderFlags(!v);
}

TQKUpdateMode TQKCustomQuery::UpdateMode() { return Command().UpdateOptions()->UpdateMode(); }
void TQKCustomQuery::SetUpdateMode(TQKUpdateMode v) { Command().UpdateOptions()->SetUpdateMode(v); }
bool TQKCustomQuery::AutoRefresh() { return Command().UpdateOptions()->AutoRefresh(); }
void TQKCustomQuery::SetAutoRefresh(bool v) { Command().UpdateOptions()->SetAutoRefresh(v); }

}  // namespace qk
