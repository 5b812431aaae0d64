// The command component.
#include "comp/nzQKCompCommand.h"

#include <exception>

#include "comp/nzQKCompClientPrivate.h"
#include "comp/nzQKCompDispatcher.h"
#include "comp/nzQKCompManager.h"
#include "phys/nzQKPhysCmdPreprocessor.h"
#include "phys/nzQKPhysConnMeta.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

using namespace comp_detail;

// The completion handler. `pending` and `thread` are set by the owning
// thread before an operation starts and read by whichever thread reports
// its end; `cmd` is written and read on the owning thread only.
class TQKCustomCommand::TCompletion final : public TQKComObject, public IQKStanAsyncHandler {
 public:
  // Keeps a plain back-pointer to its command. The command's destructor sets it to nullptr, so a
  // report that arrives after destruction finds no command.
  explicit TCompletion(TQKCustomCommand* c) : cmd(c) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanAsyncHandler);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ClassName() const override { return "TQKCustomCommand.TCompletion"; }

  // The exchange clears the pending mark and reads it in one step, so only one of this handler and
  // Finish can get pcOpen or pcExecute. The other sees pcNone and does nothing. On the thread that
  // called Start, the completion runs at once. On any other thread it is posted to the main-thread
  // dispatcher.
  void HandleFinished(IQKStanObject*, uint8_t state) override {
    TPending p = pending.exchange(TPending::pcNone, std::memory_order_acq_rel);
    if (p == TPending::pcNone) return;
    if (std::this_thread::get_id() == thread.load(std::memory_order_acquire)) {
      if (cmd) cmd->DoFinished(p, state);
      return;
    }
    // The counted reference keeps this handler alive until the posted task runs, even if the
    // command is destroyed first. The task checks cmd again for that reason.
    TQKPtr<TCompletion> self(this);
    TQKCompDispatcher::Instance().Post([self, p, state] {
      if (self->cmd) self->cmd->DoFinished(p, state);
    });
  }

  std::atomic<TPending> pending{TPending::pcNone};
  std::atomic<std::thread::id> thread{};
  TQKCustomCommand* cmd;
};

// While unprepared, params_ points at the component's own list. Any change to the macros re-runs
// the preprocessor through MacrosChanged.
TQKCustomCommand::TQKCustomCommand()
    : ownParams_(std::make_unique<TQKParams>()), completion_(new TCompletion(this)) {
  params_ = ownParams_.get();
  macros_.OnChanged = [this] { MacrosChanged(); };
}

TQKCustomCommand::~TQKCustomCommand() {
  // Clearing cmd and the pending mark before Disconnect means a completion reported late does
  // nothing. Disconnect errors are swallowed, and ForceDrop then releases whatever the failed
  // unprepare left behind.
  BeginDestroy();
  completion_->cmd = nullptr;
  completion_->pending.store(TPending::pcNone);
  try {
    Disconnect(true);
  } catch (...) {
    QKHandleException();
  }
  ForceDrop();
  macros_.OnChanged = nullptr;
}

// usedConnection_ is cleared before the release, so the command no longer refers to the connection
// while the manager handles it. The free notification is removed only when the connection is not
// also the bound one, because the bound connection still needs it.
void TQKCustomCommand::ForceDrop() noexcept {
  if (TQKCustomConnection* c = usedConnection_) {
    c->Detach(*this);
    if (c != connection_) RemoveFreeNotification(*c);
    TQKCustomManager* m = c->Manager();
    usedConnection_ = nullptr;
    try {
      (m ? *m : QKManager()).ReleaseConnection(c);
    } catch (...) {
      QKHandleException();
    }
  }
  InternalUnprepare();
  if (phys_) {
    phys_->SetAsyncHandler(nullptr);
    phys_->SetErrorHandler(nullptr);
    phys_->SetOptions(nullptr);
    phys_.Reset();
  }
}

void* TQKCustomCommand::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanAsyncHandler);
  QK_QI(IQKStanObject);
  QK_QI(IQKStanErrorHandler);
  QK_QI(IQKStanOptions);
  return TQKComObject::QueryInterface(iid);
}

// Only the two codes that name something get an argument. SafeName masks a connection string that
// is used as a name.
bool TQKCustomCommand::RaiseComp(TQKErrorCode code, std::string_view arg) {
  TQKFmtArgs args;
  if (code == ecCompConnNotFound || code == ecPhysArraySizeTooSmall) args.emplace_back(SafeName(arg));
  return QKRaiseError(static_cast<IQKStanErrorHandler*>(this), CompClnt(), args, code);
}

// ---------------------------------------------------------------------------
// Text, macros, names
// ---------------------------------------------------------------------------

void TQKCustomCommand::SetCommandText(std::string_view text) {
  // While loading, the text is only stored. inTextChange_ stops MacrosChanged, or a nested call,
  // from starting another disconnect and preprocess round. On failure the flag is reset and
  // OnCommandChanged does not fire.
  if (text_ == text) return;
  text_ = std::string(text);
  if (Loading() || inTextChange_) return;
  inTextChange_ = true;
  try {
    Disconnect(false);
    Preprocess(true);
  } catch (...) {
    inTextChange_ = false;
    throw;
  }
  inTextChange_ = false;
  if (OnCommandChanged) OnCommandChanged(*this);
}

// Preprocess(false) collects neither parameters nor macros. It re-runs the preprocessor on the
// current text and macro values, which can change only the detected kind.
void TQKCustomCommand::MacrosChanged() {
  if (text_.empty() || Loading() || inTextChange_) return;
  inTextChange_ = true;
  try {
    Disconnect(false);
    Preprocess(false);
  } catch (...) {
    inTextChange_ = false;
    throw;
  }
  inTextChange_ = false;
  if (OnCommandChanged) OnCommandChanged(*this);
}

// Parameters and macros are collected only when collect is set and the resource option allows it.
// Otherwise np and nm stay null and the existing lists are left untouched.
void TQKCustomCommand::Preprocess(bool collect) {
  const bool pc = collect && resource_.ParamCreate();
  const bool mc = collect && resource_.MacroCreate();
  std::unique_ptr<TQKParams> np;
  std::unique_ptr<TQKMacros> nm;
  if (pc) {
    np = std::make_unique<TQKParams>();
    np->BindByPosition = params_->BindByPosition;
  }
  if (mc) nm = std::make_unique<TQKMacros>();

  // The connection's dialect when one is open, else the generic one.
  TQKPtr<IQKPhysConnectionMetadata> meta;
  // The metadata comes from the first available source: the bound or found connection's interface,
  // then the physical manager's default, then a generic object.
  if (TQKCustomConnection* c = GetConnection(false))
    if (c->ConnectionIntf()) meta = c->ConnectionIntf()->CreateMetadata();
  if (!meta)
    if (TQKPtr<IQKPhysManager> pm = QKManager().PhysManager(false)) meta = pm->CreateDefaultConnectionMetadata();
  if (!meta) meta = TQKPtr<IQKPhysConnectionMetadata>(new TQKPhysConnectionMetadata());

  TQKPhysPreprocessor pp;
  pp.ConnMetadata = meta.Get();
  pp.Params = np.get();
  pp.MacrosToFill = nm.get();
  pp.MacroValues = &macros_;
  if (pc) pp.Instructions.Include(piCreateParams);
  if (mc) pp.Instructions.Include(piCreateMacros);
  pp.Source = text_;
  pp.Execute();
  if (!kindExplicit_) kind_ = pp.DetectedKind();

  // Each new parameter takes the settings of the old one with the same name before the list is
  // replaced. For example, with old names {A, C} and new names {A, B}, A keeps its values, B is
  // fresh and C is dropped.
  if (np) {
    for (int32_t i = 0; i < np->Count(); ++i) {
      TQKParam& p = np->Items(i);
      if (const TQKParam* old = params_->FindParam(p.Name)) p.Assign(*old);
    }
    params_->Assign(*np);
  }
  // Macro values carry over by name in the same way. The guard against re-entering MacrosChanged
  // depends on inTextChange_, which the callers set.
  if (nm) {
    nm->AssignValues(macros_);
    macros_.Assign(*nm);
  }
}

// The kind is chosen in this order: the explicit kind, then the physical command's kind while one
// exists, then the kind the preprocessor detected.
TQKPhysCommandKind TQKCustomCommand::CommandKind() {
  if (kindExplicit_) return kind_;
  if (phys_) return phys_->CommandKind();
  return kind_;
}

void TQKCustomCommand::SetCommandKind(TQKPhysCommandKind kind) {
  Unprepare();
  kind_ = kind;
  kindExplicit_ = kind != skUnknown;
}

// The parameters depend on the object named, so outside loading they are cleared for the next
// prepare to rebuild. The next three setters follow the same rule.
void TQKCustomCommand::SetBaseObjectName(std::string_view v) {
  Unprepare();
  baseObjectName_ = std::string(v);
  if (!Loading()) params_->Clear();
}

void TQKCustomCommand::SetSchemaName(std::string_view v) {
  Unprepare();
  schemaName_ = std::string(v);
  if (!Loading()) params_->Clear();
}

void TQKCustomCommand::SetCatalogName(std::string_view v) {
  Unprepare();
  catalogName_ = std::string(v);
  if (!Loading()) params_->Clear();
}

void TQKCustomCommand::SetOverload(uint16_t v) {
  Unprepare();
  overload_ = v;
  if (!Loading()) params_->Clear();
}

// ---------------------------------------------------------------------------
// Connection binding
// ---------------------------------------------------------------------------

void TQKCustomCommand::SetConnection(TQKCustomConnection* c) {
  // The old connection keeps its free notification while it is also the used one, because the
  // prepared command must still hear when it is freed.
  if (c == connection_) return;
  Unprepare();
  if (connection_ && connection_ != usedConnection_) RemoveFreeNotification(*connection_);
  connection_ = c;
  if (c) FreeNotification(*c);
}

void TQKCustomCommand::SetConnectionName(std::string_view name) {
  if (connectionName_ == name) return;
  Unprepare();
  connectionName_ = std::string(name);
}

// The lookup order is bound object, then acquired connection, then the manager's connection of
// that name. An empty name does no lookup. Either way, the result is nullptr when nothing is
// found.
TQKCustomConnection* TQKCustomCommand::GetConnection(bool required) {
  if (connection_) return connection_;
  if (usedConnection_) return usedConnection_;
  TQKCustomConnection* c = nullptr;
  if (!connectionName_.empty()) c = QKManager().FindConnection(connectionName_);
  if (!c && required && RaiseComp(ecCompConnNotFound, connectionName_)) return nullptr;
  return c;
}

// Only the removal of the bound or the used connection matters here. ForceDrop clears
// usedConnection_, and the bound pointer is cleared last.
void TQKCustomCommand::Notification(TQKComponent& component, TQKComponentOperation op) {
  if (op != opRemove) return;
  if (&component != connection_ && &component != usedConnection_) return;
  try {
    Disconnect(true);
  } catch (...) {
    QKHandleException();
  }
  ForceDrop();  // whatever unprepare could not finish
  if (&component == connection_) connection_ = nullptr;
}

// ---------------------------------------------------------------------------
// Prepare and unprepare
// ---------------------------------------------------------------------------

bool TQKCustomCommand::Prepared() { return phys_ && phys_->State() != cmdInactive; }

// While loading, only the wish is recorded, and Loaded applies it.
void TQKCustomCommand::SetPrepared(bool v) {
  if (Loading()) {
    streamedPrepared_ = v;
    return;
  }
  if (v) {
    if (!Prepared()) DoPrepare();
  } else if (phys_) {
    DoUnprepare();
  }
}

// A physical command that is still held but already inactive is dropped first. If the
// missing-connection error is swallowed, or the manager yields no connection, the call returns
// without preparing.
void TQKCustomCommand::DoPrepare() {
  if (phys_) DoUnprepare();  // a physical command unprepared underneath us
  if (BeforePrepare) BeforePrepare(*this);
  if (!connection_ && connectionName_.empty()) {
    if (RaiseComp(ecCompConnNotFound, connectionName_)) return;
  }
  TQKCustomConnection* c = QKManager().AcquireConnection(connection_, connectionName_);
  if (!c) return;
  usedConnection_ = c;
  FreeNotification(*c);
  try {
    phys_ = InternalCreateCommand(*c->ConnectionIntf());
    // InternalPrepare installed the handlers on the physical command, so they are removed before
    // it is released. The outer handler then restores the own parameter list and gives the
    // connection back.
    try {
      InternalPrepare();
    } catch (...) {
      params_ = ownParams_.get();
      phys_->SetAsyncHandler(nullptr);
      phys_->SetErrorHandler(nullptr);
      phys_->SetOptions(nullptr);
      phys_.Reset();
      throw;
    }
    rowsAffected_ = -1;
    // Attaching lets the connection call ConnectionClosing on this command.
    c->Attach(*this);
  } catch (...) {
    params_ = ownParams_.get();
    phys_.Reset();
    if (c != connection_) RemoveFreeNotification(*c);
    TQKCustomConnection* r = usedConnection_;
    usedConnection_ = nullptr;
    TQKCustomManager* m = r->Manager();
    (m ? *m : QKManager()).ReleaseConnection(r);
    throw;
  }
  // The asynchronous mode is read once here, not per execution.
  asyncPrepared_ = resource_.AsyncCmdMode() == amAsync;
  if (AfterPrepare) AfterPrepare(*this);
  if (ownerDataSet_ && !ownerDataSet_->OwnerDestroying()) ownerDataSet_->OwnerPropertyChanged();
}

TQKPtr<IQKPhysCommand> TQKCustomCommand::InternalCreateCommand(IQKPhysConnection& conn) {
  TQKPtr<IQKPhysCommand> cmd = conn.CreateCommand();
  if (TQKPtr<IQKStanObject> o = QKSupports<IQKStanObject>(cmd))
    o->AttachOwner(ownerDataSet_ ? ownerDataSet_->OwnerObject() : ComponentProxy(), "");
  return cmd;
}

// The handlers are installed before any property is set, so errors raised while setting properties
// or preparing reach this command.
void TQKCustomCommand::InternalPrepare() {
  IQKPhysCommand& pc = *phys_;
  pc.SetAsyncHandler(completion_.Get());
  pc.SetErrorHandler(this);
  pc.SetOptions(this);
  if (kindExplicit_) pc.SetCommandKind(kind_);
  pc.SetCatalogName(catalogName_);
  pc.SetSchemaName(schemaName_);
  pc.SetBaseObjectName(baseObjectName_);
  pc.Macros().Assign(macros_);
  pc.SetCommandText(text_);
  pc.SetOverload(overload_);
  pc.SetParamBindMode(params_->BindByPosition);
  // The kind used here is the explicit one, or else the kind the physical command reports.
  if (QKIsStoredProcKind(kindExplicit_ ? kind_ : pc.CommandKind())) {
    // The server describes the parameters; values set here survive by name.
    pc.Prepare();
    pc.Params().AssignValues(*params_);
  } else {
    pc.Params().Assign(*params_);
    pc.Prepare();
  }
  // From now on the physical command's list is the component's list.
  params_ = &pc.Params();
}

void TQKCustomCommand::InternalUnprepare() noexcept {
  // A copy of the values goes back to the component's own list.
  try {
    // A failed copy is reported and not thrown. params_ is reset either way, so it never points
    // into a released physical command.
    if (params_ != ownParams_.get()) ownParams_->Assign(*params_);
  } catch (...) {
    QKHandleException();
  }
  params_ = ownParams_.get();
}

// The Before event and the progress check run only for an active physical command. The first error
// from close, unprepare or release is held back, and the remaining cleanup still runs.
void TQKCustomCommand::DoUnprepare() {
  if (!phys_) return;
  std::exception_ptr first;
  if (phys_->State() != cmdInactive) {
    phys_->CheckAsyncProgress();
    if (BeforeUnprepare) BeforeUnprepare(*this);
  }
  if (usedConnection_) usedConnection_->Detach(*this);
  // The parameters are copied back before Close and Unprepare, while the physical list is still
  // valid.
  InternalUnprepare();
  try {
    if (phys_->State() == cmdOpen) phys_->Close();
    if (phys_->State() == cmdPrepared) phys_->Unprepare();
  } catch (...) {
    first = std::current_exception();
  }
  phys_->SetAsyncHandler(nullptr);
  phys_->SetErrorHandler(nullptr);
  phys_->SetOptions(nullptr);
  if (ownerDataSet_) ownerDataSet_->OwnerDisconnect();
  if (OnCommandChanged && !Destroying()) OnCommandChanged(*this);
  if (TQKCustomConnection* c = usedConnection_) {
    if (c != connection_) RemoveFreeNotification(*c);
    TQKCustomManager* m = c->Manager();
    usedConnection_ = nullptr;
    try {
      (m ? *m : QKManager()).ReleaseConnection(c);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  phys_.Reset();
  // After an error, AfterUnprepare and the owner's property notice are skipped, but the physical
  // command and the connection are already gone.
  if (first) std::rethrow_exception(first);
  if (AfterUnprepare && !Destroying()) AfterUnprepare(*this);
  if (ownerDataSet_ && !ownerDataSet_->OwnerDestroying()) ownerDataSet_->OwnerPropertyChanged();
}

void TQKCustomCommand::Disconnect(bool abort) {
  if (!phys_) return;
  if (abort) AbortJob();
  if (Active()) SetActive(false);
  DoUnprepare();
}

void TQKCustomCommand::ConnectionClosing() noexcept {
  try {
    Disconnect(true);
  } catch (...) {
    QKHandleException();
  }
  ForceDrop();
}

void TQKCustomCommand::AbortJob() {
  if (!phys_) return;
  TQKPhysCommandState s = phys_->State();
  // Only executing or fetching work is aborted. Other states are left as they are.
  if (s == cmdExecuting || s == cmdFetching) phys_->AbortJob(true);
}

void TQKCustomCommand::Loaded() {
  // Prepare and open happen when the streamed value or arActive asks for them.
  if (streamedPrepared_ || activeAtRunTime_ == arActive) SetPrepared(true);
  if (streamedActive_ || activeAtRunTime_ == arActive) SetActive(true);
}

// ---------------------------------------------------------------------------
// Open, close, execute
// ---------------------------------------------------------------------------

bool TQKCustomCommand::Active() { return phys_ && phys_->State() == cmdOpen; }

void TQKCustomCommand::Start(TPending what) {
  // The thread is stored before the release store of pending. A reader that acquires the mark
  // therefore also sees the right thread.
  completion_->thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  completion_->pending.store(what, std::memory_order_release);
}

void TQKCustomCommand::Finish(TPending what) {
  // Blocking work that ran inline reported nothing: it finished. Work of an
  // executor reports through HandleFinished (which took the pending mark).
  if (asyncPrepared_) return;
  // A handler that was called during the operation has already taken the mark, so DoFinished runs
  // once either way.
  if (completion_->pending.exchange(TPending::pcNone, std::memory_order_acq_rel) == what)
    DoFinished(what, asFinished);
}

void TQKCustomCommand::SetActive(bool v) {
  if (Loading()) {
    streamedActive_ = v;
    return;
  }
  if (v) {
    if (Active()) return;
    if (!Prepared()) {
      DoPrepare();
      // DoPrepare can return without a physical command when no connection was acquired or an
      // error was swallowed.
      if (!phys_) return;
    }
    phys_->CheckAsyncProgress();
    if (BeforeOpen) BeforeOpen(*this);
    Start(TPending::pcOpen);
    try {
      phys_->Open();
    } catch (...) {
      // Clearing the mark stops a late report of a failed open from running AfterOpen.
      completion_->pending.store(TPending::pcNone);
      throw;
    }
    Finish(TPending::pcOpen);
  } else {
    if (!phys_) return;
    phys_->CheckAsyncProgress();
    if (BeforeClose) BeforeClose(*this);
    // The Before and After close events fire even when the command was only prepared and not open.
    if (phys_->State() == cmdOpen) phys_->Close();
    if (AfterClose) AfterClose(*this);
  }
}

void TQKCustomCommand::Execute(int32_t times, int32_t offset) {
  if (!phys_ || phys_->State() == cmdInactive) {
    DoPrepare();
    if (!phys_) return;
  }
  phys_->CheckAsyncProgress();
  // No row beyond a parameter's array is ever read.
  if (times > 1) {
    for (int32_t i = 0, n = params_->Count(); i < n; ++i) {
      const TQKParam& p = params_->Items(i);
      if (p.ArraySize() < times) {
        if (RaiseComp(ecPhysArraySizeTooSmall, p.Name)) return;
      }
    }
  }
  if (BeforeExecute) BeforeExecute(*this);
  rowsAffected_ = -1;
  Start(TPending::pcExecute);
  try {
    phys_->Execute(times, offset);
  } catch (...) {
    completion_->pending.store(TPending::pcNone);
    // The count comes from the physical command even after a failure.
    rowsAffected_ = phys_->RowsAffected();
    throw;
  }
  Finish(TPending::pcExecute);
}

void TQKCustomCommand::HandleFinished(IQKStanObject* initiator, uint8_t state) {
  completion_->HandleFinished(initiator, state);
}

void TQKCustomCommand::DoFinished(TPending what, uint8_t state) {
  // pcNone dispatches nothing.
  if (what == TPending::pcOpen) DoOpenFinished(state);
  else if (what == TPending::pcExecute) DoExecuteFinished(state);
}

void TQKCustomCommand::DoOpenFinished(uint8_t state) {
  if (state == asFinished && AfterOpen) AfterOpen(*this);
}

void TQKCustomCommand::DoExecuteFinished(uint8_t state) {
  // The row count is updated for every final state, but AfterExecute fires only on asFinished.
  rowsAffected_ = phys_ ? phys_->RowsAffected() : -1;
  if (state == asFinished && AfterExecute) AfterExecute(*this);
}

// ---------------------------------------------------------------------------
// Options and errors
// ---------------------------------------------------------------------------

bool TQKCustomCommand::ParentOptions(IQKStanOptions*& parent) {
  // The lookup order is bound, then used, then named connection, then the manager.
  // QKManagerIfExists is used, so asking for options creates no manager. The result is false when
  // nothing is found.
  TQKCustomConnection* c = connection_ ? connection_ : usedConnection_;
  if (!c && !connectionName_.empty())
    if (TQKCustomManager* m = QKManagerIfExists()) c = m->FindConnection(connectionName_);
  if (c) parent = c;
  else parent = QKManagerIfExists();
  return parent != nullptr;
}

void TQKCustomCommand::HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) {
  // OnError, when set, gets the error instead of the connection. When neither exists, the error
  // stays in e for the caller.
  if (!e) return;
  IQKStanObject* init = initiator ? initiator : static_cast<IQKStanObject*>(this);
  if (OnError) {
    OnError(*this, init, e);
    return;
  }
  TQKCustomConnection* c = connection_ ? connection_ : usedConnection_;
  if (!c && !connectionName_.empty())
    if (TQKCustomManager* m = QKManagerIfExists()) c = m->FindConnection(connectionName_);
  if (c) c->HandleError(init, e);
}

}  // namespace qk
