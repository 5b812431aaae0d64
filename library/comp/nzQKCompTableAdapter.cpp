// The table adapter component.
#include "comp/nzQKCompTableAdapter.h"

#include "comp/nzQKCompQuery.h"
#include "phys/nzQKPhysCommand.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {
// Raised both when the data adapter cannot be created and when Define finds no select command.
[[noreturn]] void RaiseNoAdapter() { QKThrowError(QK_COMP_DS_COMPONENTS, {}, ecDSAdapterRequired); }
// Gives the error wrapped by the row update exception when it is an EQKException, and the row
// update exception itself otherwise, so the dispatcher always receives an EQKException.
const EQKException& CauseOf(const EQKDAptRowUpdateException& e) noexcept {
  const auto* c = dynamic_cast<const EQKException*>(&e.Exception());
  return c ? *c : e;
}
// Converts by number through uint8_t, so the dataset and physical request enums must list their
// kinds in the same order.
TQKPhysRequest PhysRequestOf(TQKDataSetRequest r) noexcept { return static_cast<TQKPhysRequest>(uint8_t(r)); }
TQKPhysUpdateRowOptions PhysOptionsOf(TQKDataSetRowOptions o) noexcept {
  return TQKPhysUpdateRowOptions::FromBits(o.ToBits());
}
}  // namespace

// A failed creation raises before any handler is installed; after that, the data adapter calls
// back into this object for errors, row updates and column descriptions.
TQKCustomTableAdapter::TQKCustomTableAdapter() : dapt_(QKDAptCreateTableAdapter()) {
  if (!dapt_) RaiseNoAdapter();
  dapt_->SetErrorHandler(this);
  dapt_->SetUpdateHandler(this);
  dapt_->SetDescribeHandler(this);
}

void* TQKCustomTableAdapter::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanErrorHandler);
  QK_QI(IQKDAptUpdateHandler);
  QK_QI(IQKPhysDescribeHandler);
  return TQKInterfacedComponent::QueryInterface(iid);
}

// BeginDestroy comes first. The data adapter's slots and handlers are cleared inside a try, so a
// failure goes to QKHandleException instead of escaping the destructor.
TQKCustomTableAdapter::~TQKCustomTableAdapter() {
  BeginDestroy();
  try {
    for (int i = 0; i < kSlotCount; ++i) dapt_->SetCommand(static_cast<TQKPhysRequest>(int(arSelect) + i), nullptr);
    dapt_->SetErrorHandler(nullptr);
    dapt_->SetUpdateHandler(nullptr);
    dapt_->SetDescribeHandler(nullptr);
    dapt_->SetDatSManager(nullptr);
  } catch (...) {
    QKHandleException();
  }
  if (dataSet_) {
    try {
      dataSet_->SetAdapter(nullptr);
    } catch (...) {
      QKHandleException();
    }
  }
  // Free notifications were set up only for commands this component does not own, so only those
  // are removed.
  for (TQKCustomCommand*& c : commands_) {
    if (c && c->Owner() != this) RemoveFreeNotification(*c);
    c = nullptr;
  }
}

// Maps a request to a slot index: arSelect gives 0 and arFetchRow gives 6. A request outside that
// range gives -1.
int TQKCustomTableAdapter::SlotOf(TQKDataSetRequest request) noexcept {
  int i = int(request) - int(TQKDataSetRequest::arSelect);
  return i >= 0 && i < kSlotCount ? i : -1;
}

TQKCustomCommand* TQKCustomTableAdapter::Command(TQKDataSetRequest request) const noexcept {
  int i = SlotOf(request);
  return i < 0 ? nullptr : commands_[size_t(i)];
}

void TQKCustomTableAdapter::SetCommand(TQKDataSetRequest request, TQKCustomCommand* command) {
  int i = SlotOf(request);
  // Requests with no slot raise here, while Command answers nullptr for them.
  if (i < 0) throw EQKDatabaseError("No command slot for request " + std::string(QKDataSetRequestName(request)));
  TQKCustomCommand*& slot = commands_[size_t(i)];
  if (slot == command) return;
  // Replacing the select command closes the dataset first, because its open cursor belongs to the
  // old command.
  if (i == 0 && dataSet_) dataSet_->Close();
  if (slot && slot->Owner() != this) {
    bool elsewhere = false;
    for (TQKCustomCommand* c : commands_) elsewhere |= (c == slot && &c != &slot);
    if (!elsewhere) RemoveFreeNotification(*slot);
  }
  // The old select command stops routing errors here and leaves the dataset.
  if (i == 0 && slot) {
    slot->OnError = nullptr;
    if (dataSet_) slot->SetOwnerDataSet(nullptr);
  }
  slot = command;
  if (command) {
    if (command->Owner() != this) FreeNotification(*command);
    if (i == 0) {
      // Only the select command's errors are routed through HandleCommandError.
      command->OnError = [this](TQKCustomCommand&, IQKStanObject* init, std::unique_ptr<EQKError>& e) {
        HandleCommandError(init, e);
      };
      if (dataSet_) command->SetOwnerDataSet(dataSet_);
    }
  }
  // A new or removed select command invalidates the remembered table, so the next Define describes
  // the result again.
  if (i == 0) Outdate();
}

// Clears every slot that holds the removed component. Losing the select command also closes the
// dataset and outdates the table, as SetCommand does.
void TQKCustomTableAdapter::Notification(TQKComponent& component, TQKComponentOperation op) {
  TQKComponent::Notification(component, op);
  if (op != opRemove) return;
  for (size_t i = 0; i < commands_.size(); ++i) {
    if (commands_[i] != &component) continue;
    if (i == 0) {
      if (dataSet_) dataSet_->Close();
      Outdate();
    }
    commands_[i] = nullptr;
  }
}

void TQKCustomTableAdapter::SetDatSTableName(std::string_view v) {
  if (dapt_->DatSTableName() == v) return;
  dapt_->SetDatSTableName(v);
  // The remembered table carries the old name, so it is dropped and the next Define makes a new
  // one.
  table_ = nullptr;
  Outdate();
}

void TQKCustomTableAdapter::SetDatSManager(TQKDatSManager* m) {
  if (manager_ == m) return;
  // The data adapter's table lives in the old manager, so it is detached before the manager
  // changes.
  dapt_->SetDatSTable(nullptr);
  dapt_->SetDatSManager(m);
  manager_ = m;
  table_ = nullptr;
  Outdate();
}

// Noexcept: a failure while clearing slots is passed to QKHandleException and the remaining slots
// are skipped.
void TQKCustomTableAdapter::Outdate() noexcept {
  definedFor_ = nullptr;
  // Let go of physical commands the components no longer use.
  try {
    for (int i = 0; i < kSlotCount; ++i) {
      auto r = static_cast<TQKPhysRequest>(int(arSelect) + i);
      TQKPtr<IQKPhysCommand> had = dapt_->Command(r);
      if (!had) continue;
      TQKCustomCommand* c = commands_[size_t(i)];
      // Drops a physical command when the slot has no component, or when the component now holds a
      // different physical command.
      if (!c || c->CommandIntf().Get() != had.Get()) dapt_->SetCommand(r, nullptr);
    }
  } catch (...) {
    QKHandleException();
  }
}

// Sets the data adapter's slot to the component's physical command, or to nullptr when there is
// none, and only when the slot differs.
void TQKCustomTableAdapter::HandOver(int slot) {
  TQKCustomCommand* c = commands_[size_t(slot)];
  IQKPhysCommand* pc = c ? c->CommandIntf().Get() : nullptr;
  auto r = static_cast<TQKPhysRequest>(int(arSelect) + slot);
  if (dapt_->Command(r).Get() != pc) dapt_->SetCommand(r, pc);
}

void TQKCustomTableAdapter::MakeReady(TQKDataSetRequest request) {
  int i = SlotOf(request);
  if (i < 0) return;
  TQKCustomCommand* c = commands_[size_t(i)];
  // A command with empty text is left unprepared but is still handed over below.
  if (c && !c->CommandText().empty() && !c->Prepared()) c->Prepare();
  HandOver(i);
}

TQKDatSTable* TQKCustomTableAdapter::Define() {
  TQKCustomCommand* sel = SelectCommand();
  if (!sel) RaiseNoAdapter();
  MakeReady(TQKDataSetRequest::arSelect);
  IQKPhysCommand* pc = sel->CommandIntf().Get();
  if (!pc) return nullptr;
  // Reuse needs three things: a remembered table, the same prepared physical command, and the data
  // adapter still holding that table.
  if (table_ && definedFor_ == pc && dapt_->DatSTable() == table_) {
    // Same prepared statement, same result shape: keep the columns.
    table_->Clear();
    return table_;
  }
  // Described here, not through the data adapter's Define: a stand-alone
  // data adapter without a result-set position answers the command's lookup
  // by position with "not found", so the command would define nothing. The
  // select slot is handed over again right after.
  if (dapt_->Command(arSelect)) dapt_->SetCommand(arSelect, nullptr);
  // Describes into the dataset's manager, filling the remembered table, or else the data adapter's
  // current one, under its merge mode.
  TQKDatSTable* t = pc->Define(manager_, table_ ? table_ : dapt_->DatSTable(), dapt_->MetaInfoMergeMode());
  if (t) {
    std::string name = dapt_->DatSTableName();
    if (!name.empty() && t->Name() != name) t->SetName(name);
    if (dapt_->DatSTable() != t) dapt_->SetDatSTable(t);
  }
  // Restores the select slot that was cleared for the description.
  HandOver(0);
  table_ = t;
  // A null result leaves nothing remembered, so the next Define describes the result again.
  definedFor_ = t ? pc : nullptr;
  return t;
}

// Returns 0 without fetching when there is no select command, no physical command, or no open
// cursor. The table argument is not used.
int TQKCustomTableAdapter::Fetch(TQKDatSTable*, bool all) {
  TQKCustomCommand* sel = SelectCommand();
  if (!sel) return 0;
  IQKPhysCommand* pc = sel->CommandIntf().Get();
  // Only an open cursor is fetched from (the data adapter would reopen one).
  if (!pc || pc->State() != cmdOpen) return 0;
  HandOver(0);
  return int(dapt_->Fetch(all));
}

void TQKCustomTableAdapter::FetchRow(TQKDatSRow* row, int column, TQKFetchItems items) {
  MakeReady(TQKDataSetRequest::arFetchRow);
  TQKPhysSelectColumns cols;
  // Fetch items translate into physical select columns: blobs to BLOB columns and details to
  // nested rows.
  if (items.Has(fiBlobs)) cols.Include(scBlobs);
  if (items.Has(fiDetails)) cols.Include(scNestedRows);
  TQKErrorAction action = eaDefault;
  dapt_->FetchRow(row, action, cols, column);
}

void TQKCustomTableAdapter::Update(TQKDatSRow* row, TQKDataSetRequest request, TQKDataSetRowOptions options) {
  TQKErrorAction action = eaDefault;
  TQKPhysUpdateRowOptions o = PhysOptionsOf(options);
  switch (request) {
    // Lock and unlock have their own data adapter calls. Every other request is converted by
    // number.
    case TQKDataSetRequest::arLock: dapt_->Lock(row, action, o); break;
    case TQKDataSetRequest::arUnlock: dapt_->Unlock(row, action, o); break;
    default: dapt_->Update(row, action, PhysRequestOf(request), o); break;
  }
}

// Only the error count of the apply result is returned.
int TQKCustomTableAdapter::ApplyUpdates(int maxErrors) { return dapt_->ApplyAndAccept(maxErrors).errors; }

bool TQKCustomTableAdapter::Reconcile() { return dapt_->Reconcile(); }

void TQKCustomTableAdapter::ReconcileRow(TQKDatSRow* row, TQKDAptReconcileAction& action) {
  if (dataSet_ && row) {
    const EQKError* err = row->RowError();
    // Used when the row has no error or its error is not an EQKException.
    EQKException fallback(0, "Row update failed");
    const EQKException* e = dynamic_cast<const EQKException*>(err);
    TQKDataSetReconcileAction a = dataSet_->DoReconcileErrorHandler(row, e ? *e : fallback, row->State());
    // Converted by number, so both reconcile action enums share their order.
    action = static_cast<TQKDAptReconcileAction>(uint8_t(a));
  }
  // Runs after the dataset's handler and can change the action it chose.
  if (OnReconcileRow) OnReconcileRow(*this, row, action);
}

void TQKCustomTableAdapter::UpdateRow(TQKDatSRow* row, TQKPhysRequest request, TQKErrorAction& action,
                                      TQKPhysUpdateRowOptions options) {
  // The dataset decides the action only when its OnUpdateRecord is set. OnUpdateRow then sees that
  // action and may override it.
  if (dataSet_ && dataSet_->OnUpdateRecord) {
    action = dataSet_->DoUpdateRecordHandler(row, static_cast<TQKDataSetRequest>(uint8_t(request)),
                                             TQKDataSetRowOptions::FromBits(options.ToBits()));
  }
  if (OnUpdateRow) OnUpdateRow(*this, row, request, action);
}

void TQKCustomTableAdapter::HandleCommandError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) {
  if (!e) return;
  // A row update error goes to the dataset only when OnUpdateError is set. The action the dataset
  // returns replaces the one carried in the error.
  if (auto* ue = dynamic_cast<EQKDAptRowUpdateException*>(e.get())) {
    if (dataSet_ && dataSet_->OnUpdateError)
      ue->Action = dataSet_->DoUpdateErrorHandler(ue->Row, CauseOf(*ue),
                                                  static_cast<TQKDataSetRequest>(uint8_t(ue->Request)), ue->Action);
  } else if (dataSet_) {
    // The dataset may consume the error by resetting e, which stops the later stages.
    dataSet_->AdapterError(initiator, e);
  }
  // OnError and the connection are reached only while e is still set.
  if (e && OnError) OnError(*this, initiator, e);
  // What nobody swallowed goes on to the connection, as a command's errors do.
  if (e) {
    // The connection is reached through the select command, so without one the error stays with
    // the caller.
    if (TQKCustomCommand* sel = SelectCommand())
      if (TQKCustomConnection* c = sel->GetConnection(false)) c->HandleError(initiator, e);
  }
}

void TQKCustomTableAdapter::DescribeColumn(TQKDatSColumn* column, std::string& updateName, TQKDataAttributes& attrs,
                                           TQKDataOptions& options) {
  // Without a dataset, the name, attributes and options pass through unchanged.
  if (dataSet_) dataSet_->DescribeColumn(column, updateName, attrs, options);
}

}  // namespace qk
