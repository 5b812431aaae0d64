// The table adapter component.
#include "comp/nzQKCompTableAdapter.h"

#include "comp/nzQKCompQuery.h"
#include "phys/nzQKPhysCommand.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {
[[noreturn]] void RaiseNoAdapter() { QKThrowError(QK_COMP_DS_COMPONENTS, {}, 202); }
}  // namespace

TQKCustomTableAdapter::~TQKCustomTableAdapter() {
  BeginDestroy();
  if (dataSet_) {
    try {
      dataSet_->SetAdapter(nullptr);
    } catch (...) {
      QKHandleException();
    }
  }
  for (TQKCustomCommand*& c : commands_) {
    if (c && c->Owner() != this) RemoveFreeNotification(*c);
    c = nullptr;
  }
}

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
  if (i < 0) throw EQKDatabaseError("No command slot for request " + std::string(QKDataSetRequestName(request)));
  TQKCustomCommand*& slot = commands_[size_t(i)];
  if (slot == command) return;
  if (i == 0 && dataSet_) dataSet_->Close();
  if (slot && slot->Owner() != this) {
    bool elsewhere = false;
    for (TQKCustomCommand* c : commands_) elsewhere |= (c == slot && &c != &slot);
    if (!elsewhere) RemoveFreeNotification(*slot);
  }
  if (i == 0 && slot) {
    slot->OnError = nullptr;
    if (dataSet_) slot->SetOwnerDataSet(nullptr);
  }
  slot = command;
  if (command) {
    if (command->Owner() != this) FreeNotification(*command);
    if (i == 0) {
      command->OnError = [this](TQKCustomCommand&, IQKStanObject* init, std::unique_ptr<EQKError>& e) {
        HandleCommandError(init, e);
      };
      if (dataSet_) command->SetOwnerDataSet(dataSet_);
    }
  }
  if (i == 0) Outdate();
}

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
  if (datSTableName_ == v) return;
  datSTableName_ = std::string(v);
  Outdate();
}

void TQKCustomTableAdapter::SetDatSManager(TQKDatSManager* m) {
  if (manager_ == m) return;
  manager_ = m;
  table_ = nullptr;
  Outdate();
}

void TQKCustomTableAdapter::MakeReady(TQKDataSetRequest request) {
  TQKCustomCommand* c = Command(request);
  if (c && !c->CommandText().empty() && !c->Prepared()) c->Prepare();
}

TQKDatSTable* TQKCustomTableAdapter::Define() {
  TQKCustomCommand* sel = SelectCommand();
  if (!sel) RaiseNoAdapter();
  MakeReady(TQKDataSetRequest::arSelect);
  IQKPhysCommand* pc = sel->CommandIntf().Get();
  if (!pc) return nullptr;
  if (table_ && definedFor_ == pc) {
    // Same prepared statement, same result shape: keep the columns.
    table_->Clear();
    return table_;
  }
  TQKDatSTable* t = pc->Define(manager_, table_, mergeMode_);
  if (t && !datSTableName_.empty() && t->Name() != datSTableName_) t->SetName(datSTableName_);
  table_ = t;
  definedFor_ = t ? pc : nullptr;
  return t;
}

int TQKCustomTableAdapter::Fetch(TQKDatSTable* table, bool all) {
  TQKCustomCommand* sel = SelectCommand();
  if (!sel) return 0;
  IQKPhysCommand* pc = sel->CommandIntf().Get();
  if (!pc || pc->State() != cmdOpen) return 0;
  pc->Fetch(table, all);
  return int(pc->RowsAffected());
}

void TQKCustomTableAdapter::FetchRow(TQKDatSRow*, int, TQKFetchItems) {
  // A row's missing values come from the fetch-row command, which the data
  // adapter generates; without it there is nothing to fetch them with.
  RaiseNoAdapter();
}

void TQKCustomTableAdapter::Update(TQKDatSRow*, TQKDataSetRequest request, TQKDataSetRowOptions) {
  // Locks are a courtesy of the server; without the data adapter no lock is
  // taken, which is what the optimistic default does as well.
  if (request == TQKDataSetRequest::arLock || request == TQKDataSetRequest::arUnlock) return;
  RaiseNoAdapter();
}

int TQKCustomTableAdapter::ApplyUpdates(int) { RaiseNoAdapter(); }

void TQKCustomTableAdapter::HandleCommandError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) {
  if (!e) return;
  if (dataSet_) dataSet_->AdapterError(initiator, e);
  if (e && OnError) OnError(*this, initiator, e);
  // What nobody swallowed goes on to the connection, as a command's errors do.
  if (e) {
    if (TQKCustomCommand* sel = SelectCommand())
      if (TQKCustomConnection* c = sel->GetConnection(false)) c->HandleError(initiator, e);
  }
}

}  // namespace qk
