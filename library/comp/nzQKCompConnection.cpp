// The connection component.
#include "comp/nzQKCompConnection.h"

#include <algorithm>

#include "comp/nzQKCompClientPrivate.h"
#include "comp/nzQKCompManager.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

using namespace comp_detail;

namespace {
// The name is the text before the first '=', or the whole line when there is none, compared
// without case: "password=x" and a bare "Password" both match, "Passwords=x" does not.
bool IsPasswordLine(const std::string& line) {
  size_t eq = line.find('=');
  std::string_view n = std::string_view(line).substr(0, eq);
  return QKSameTextNoCase(n, "Password");
}
}  // namespace

// When the interface factory yields no definition implementation, a standalone one is made, so
// ownDef_ is never null afterwards and every member may dereference it.
TQKCustomConnection::TQKCustomConnection() {
  ownDef_ = QKCreateInterface<IQKStanConnectionDef>(false);
  if (!ownDef_) ownDef_ = TQKPtr<IQKStanConnectionDef>(new TQKConnectionDefStandalone());
  QKManager().AddConnection(*this);
}

// DoDisconnect runs before the manager forgets this connection and, being noexcept, cannot stop
// the teardown; clients_ is then emptied without further calls to the clients.
TQKCustomConnection::~TQKCustomConnection() {
  BeginDestroy();  // bound commands unbind while this object is whole
  DoDisconnect();
  clients_.clear();
  if (manager_) manager_->RemoveConnection(*this);
  loginDialog_.Reset();
}

void* TQKCustomConnection::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanObject);
  QK_QI(IQKStanErrorHandler);
  QK_QI(IQKStanOptions);
  return TQKComObject::QueryInterface(iid);
}

// ecCompCannotPool carries no argument; every other code gets the argument passed through
// SafeName. The error goes through this connection's own HandleError, so OnError can swallow it,
// and the result is then true.
bool TQKCustomConnection::RaiseComp(TQKErrorCode code, std::string_view arg) {
  TQKFmtArgs args;
  if (code != ecCompCannotPool) args.emplace_back(SafeName(arg));
  return QKRaiseError(static_cast<IQKStanErrorHandler*>(this), CompClnt(), args, code);
}

// Only a connected connection raises; a closed one returns false at once and the caller goes on.
bool TQKCustomConnection::CheckInactive() {
  return Connected() && RaiseComp(ecCompConnInactive, DisplayName());
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

bool TQKCustomConnection::Connected() { return phys_ && phys_->State() == csConnected; }

// While loading, only the wanted state is stored and Loaded applies it later. AfterConnect fires
// only when the connection really came up, since a handler may have swallowed a failure inside
// DoConnect; AfterDisconnect fires in every case.
void TQKCustomConnection::SetConnected(bool value) {
  if (Loading()) {
    streamedConnected_ = value;
    return;
  }
  if (value == Connected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    if (Connected() && AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

void TQKCustomConnection::Loaded() {
  // ConnectedAtRunTime decides first: arActive connects, arInactive stays closed, and arDefault
  // follows what SetConnected stored while loading. A connection that stays closed still makes the
  // physical manager exist.
  if (connectedAtRunTime_ == arActive || (connectedAtRunTime_ == arDefault && streamedConnected_)) {
    SetConnected(true);
  } else {
    (void)QKManager().PhysManager(true);
  }
}

void TQKCustomConnection::DoConnect() {
  if (Connected()) return;
  // The registered manager is used; an unregistered connection falls back to the process-wide one
  // and adds itself there before asking for the physical manager, which is opened when inactive.
  TQKCustomManager& mgr = manager_ ? *manager_ : QKManager();
  if (!manager_) mgr.AddConnection(*this);
  TQKPtr<IQKPhysManager> pm = mgr.PhysManager(true);
  if (pm->State() == msInactive) pm->Open();

  // Resolve the definition: a driver name goes into the own definition; a
  // definition name (or else ConnectionName) becomes its parent, so the own
  // Params override and extend it.
  const std::string name = defOrDriver_.empty() ? connectionName_ : defOrDriver_;
  const bool byDriver = nameIsDriver_ && !defOrDriver_.empty();
  // Whether the own parameters held a password before this connect decides what StripLoginPassword
  // may remove afterwards.
  ownHadPassword_ = ownDef_->OwnValue("Password");
  bool pooled = false;
  try {
    // Example: DriverName "X" fills the own definition's driver; ConnectionDefName "D" (or, with
    // it empty, ConnectionName) is looked up and becomes the parent, so own Params override D's. A
    // name that finds nothing raises ecDefNotFound, and a swallowed error stops here.
    if (byDriver) {
      ownDef_->SetDriverID(name);
    } else {
      TQKPtr<IQKStanConnectionDef> p;
      if (!name.empty()) p = pm->ConnectionDefs()->FindConnectionDef(name);
      if (!p) {
        if (RaiseComp(ecDefNotFound, name)) return;
      }
      ownDef_->SetParent(p.Get());
      parentDef_ = p;
    }
    pooled = ownDef_->GetPooled();
    // A pooled connection must come whole from a named definition: a driver name, no name, or own
    // parameters raise ecCompCannotPool; when that is swallowed the physical state is dropped and
    // the connect stops.
    if (pooled && (byDriver || name.empty() || !ownDef_->GetParams().empty())) {
      if (RaiseComp(ecCompCannotPool)) {
        DropPhys();
        return;
      }
    }

    // Pooled connections are made from the parent definition, others from the own one that carries
    // the overrides.
    phys_ = pm->CreateConnection(pooled ? static_cast<IQKStanConnectionDef*>(parentDef_.Get()) : ownDef_.Get(),
                                 true);
    if (TQKPtr<IQKStanObject> o = QKSupports<IQKStanObject>(phys_)) o->AttachOwner(ComponentProxy(), "");
    // The physical connection reports errors and asks for options through this object; DropPhys
    // clears these three links before releasing phys_.
    phys_->SetErrorHandler(this);
    phys_->SetOptions(this);
    ownDef_->ReadOptions(&format_, &update_, &resource_, &fetch_);
    phys_->SetTxOptions(&tx_);

    // No login step for pooled connections, a disabled GUI or LoginPrompt off; the open below runs
    // only when login did not already open the connection.
    if (loginPrompt_ && !pooled && !QKGUIDisabled()) DoLogin(*ownDef_);
    if (phys_ && phys_->State() == csDisconnected) OpenPhys();
  } catch (...) {
    DropPhys();
    StripLoginPassword();
    throw;
  }
  StripLoginPassword();
}

void TQKCustomConnection::DoLogin(IQKStanConnectionDef& def) {
  // A set OnLogin replaces the dialog completely; if it does not open the connection, the state
  // check in DoConnect afterwards opens it.
  if (OnLogin) {
    OnLogin(*this, def);
    return;
  }
  TQKPtr<IQKGUIxLoginDialog> dlg = loginDialog_;
  // The connection's own dialog is preferred, then one from the default provider; with neither,
  // the connection opens without asking.
  if (!dlg)
    if (auto prov = QKCreateInterface<IQKGUIxDefaultLoginDialogProvider>(false)) dlg = prov->CreateLoginDialog();
  if (!dlg) {
    OpenPhys();
    return;
  }
  std::vector<TQKGUIxLoginItem> items{{"User_Name", def.GetUserName(), false},
                                      {"Password", def.GetPassword(), true}};
  // The title is ConnectionName, or the display name when that is empty. A cancelled dialog raises
  // ecCompLoginCanceled; when swallowed, nothing is opened here.
  if (!dlg->Execute(connectionName_.empty() ? DisplayName() : connectionName_, items)) {
    if (RaiseComp(ecCompLoginCanceled, DisplayName())) return;
  }
  // Entered values go into the definition, password included; StripLoginPassword removes it again
  // when the own parameters had none before.
  for (const auto& it : items) def.SetAsString(it.name, it.value);
  OpenPhys();
}

void TQKCustomConnection::OpenPhys() {
  // The dialog has already run, so the physical layer is told not to prompt a second time.
  phys_->SetLoginPrompt(false);
  phys_->Open();
}

void TQKCustomConnection::StripLoginPassword() noexcept {
  // A password that was part of the own parameters before connecting belongs to the program and
  // stays.
  if (ownHadPassword_ || !ownDef_) return;
  try {
    std::vector<std::string> lines = ownDef_->GetParams();
    // Parameters are written back only when a password line exists, so an untouched definition is
    // not rewritten.
    if (std::none_of(lines.begin(), lines.end(), IsPasswordLine)) return;
    std::erase_if(lines, IsPasswordLine);
    ownDef_->SetParams(lines);
  } catch (...) {
    // A definition that refuses the change keeps nothing we could do more.
  }
}

void TQKCustomConnection::DropPhys() noexcept {
  // The handler and option links go first, so the released physical object can no longer call back
  // into this component.
  if (phys_) {
    phys_->SetErrorHandler(nullptr);
    phys_->SetOptions(nullptr);
    phys_->SetTxOptions(nullptr);
    phys_.Reset();
  }
  if (parentDef_) {
    // Detaching the parent may throw; the failure is shown and parentDef_ is released anyway,
    // since this method is noexcept.
    try {
      ownDef_->SetParent(nullptr);
    } catch (...) {
      QKShowCaught("Connection: detaching the parent definition");
    }
    parentDef_.Reset();
  }
}

void TQKCustomConnection::DoDisconnect() noexcept {
  // Re-entry guard: client callbacks that detach run with disconnecting_ set, so Detach does not
  // start a nested close.
  if (disconnecting_) return;
  disconnecting_ = true;
  if (phys_) {
    // Clients close and unprepare; their detaches do not close us again.
    std::vector<IQKCompConnectionClient*> list = clients_;
    for (size_t i = list.size(); i-- > 0;)
      if (std::find(clients_.begin(), clients_.end(), list[i]) != clients_.end()) list[i]->ConnectionClosing();
    if (phys_->State() == csConnected) {
      try {
        phys_->Close();
      } catch (...) {
        // The session is gone either way; the physical layer reported it.
      }
    }
  }
  DropPhys();
  // Closing resets the usage count to zero, whatever uses remained.
  usage_ = 0;
  disconnecting_ = false;
}

// ---------------------------------------------------------------------------
// Names and parameters
// ---------------------------------------------------------------------------

void TQKCustomConnection::SetConnectionName(std::string_view name) {
  // While loading the name is taken unchecked. Otherwise an equal name is a no-op, a connected
  // connection refuses, and a name held by another registered connection is taken over only when
  // that one is temporary, unused, clientless and owned, in which case its owner frees it; else
  // ecCompConnNameUnique is raised.
  if (Loading()) {
    connectionName_ = std::string(name);
    return;
  }
  if (connectionName_ == name) return;
  if (Connected()) {
    if (RaiseComp(ecCompConnInactive, DisplayName())) return;
  }
  if (!name.empty()) {
    TQKCustomManager& mgr = manager_ ? *manager_ : QKManager();
    TQKCustomConnection* other = mgr.FindConnection(name);
    if (other && other != this) {
      if (other->temporary_ && other->usage_ == 0 && other->clients_.empty() && other->Owner()) {
        other->Owner()->FreeComponent(*other);
      } else {
        if (RaiseComp(ecCompConnNameUnique, name)) return;
      }
    }
  }
  connectionName_ = std::string(name);
}

// One stored string serves both properties; nameIsDriver_ says which of them reads it, and the
// other reads empty.
std::string TQKCustomConnection::ConnectionDefName() const { return nameIsDriver_ ? std::string() : defOrDriver_; }

std::string TQKCustomConnection::DriverName() const { return nameIsDriver_ ? defOrDriver_ : std::string(); }

// Setting the definition name replaces a driver name set before, and SetDriverName does the
// reverse.
void TQKCustomConnection::SetConnectionDefName(std::string_view name) {
  if (Connected()) {
    if (RaiseComp(ecCompConnInactive, DisplayName())) return;
  }
  defOrDriver_ = std::string(name);
  nameIsDriver_ = false;
}

void TQKCustomConnection::SetDriverName(std::string_view name) {
  if (Connected()) {
    if (RaiseComp(ecCompConnInactive, DisplayName())) return;
  }
  defOrDriver_ = std::string(name);
  nameIsDriver_ = true;
}

std::vector<std::string> TQKCustomConnection::Params() { return ownDef_->GetParams(); }

void TQKCustomConnection::SetParams(const std::vector<std::string>& lines) {
  if (Connected()) {
    if (RaiseComp(ecCompConnInactive, DisplayName())) return;
  }
  ownDef_->SetParams(lines);
}

std::string TQKCustomConnection::ParamValue(std::string_view name) { return ownDef_->GetAsString(name); }

void TQKCustomConnection::SetParamValue(std::string_view name, std::string_view value) {
  if (Connected()) {
    if (RaiseComp(ecCompConnInactive, DisplayName())) return;
  }
  ownDef_->SetAsString(name, value);
}

// A line whose name QKIsSecretKey accepts keeps its name and shows "***" as its value; other
// lines, and lines without '=', are copied whole and joined with newlines. Example: {"Server=a",
// "Flag"} gives "Server=a\nFlag" when Server is no secret key.
std::string TQKCustomConnection::ParamsText() {
  std::string r;
  for (const std::string& l : ownDef_->GetParams()) {
    size_t eq = l.find('=');
    std::string_view n = std::string_view(l).substr(0, eq);
    if (!r.empty()) r += '\n';
    if (eq != std::string::npos && QKIsSecretKey(n)) {
      r.append(n);
      r += "=***";
    } else {
      r += l;
    }
  }
  return r;
}

void TQKCustomConnection::SetKeepConnection(bool v) {
  keepConnection_ = v;
  // Turning KeepConnection off closes an unused open connection at once; turning it on changes
  // nothing now.
  if (!v && usage_ == 0 && Connected()) Close();
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

void TQKCustomConnection::StartTransaction() {
  // A handler that swallows the not-connected error makes the call a no-op; the same holds for
  // Commit and Rollback.
  if (!Connected()) {
    if (RaiseComp(ecCompConnActive, DisplayName())) return;
  }
  phys_->StartTransaction();
}

void TQKCustomConnection::Commit() {
  if (!Connected()) {
    if (RaiseComp(ecCompConnActive, DisplayName())) return;
  }
  phys_->Commit();
}

void TQKCustomConnection::Rollback() {
  if (!Connected()) {
    if (RaiseComp(ecCompConnActive, DisplayName())) return;
  }
  phys_->Rollback();
}

bool TQKCustomConnection::InTransaction() { return Connected() && phys_->InTransaction(); }

// ---------------------------------------------------------------------------
// Clients and usage
// ---------------------------------------------------------------------------

void TQKCustomConnection::Attach(IQKCompConnectionClient& client) {
  // A failed open that a handler swallowed leaves the client unregistered and uncounted. Attaching
  // a client already in the list counts another use without adding it twice.
  if (!Connected()) Open();
  if (!Connected()) return;  // a handler swallowed the connect failure
  if (std::find(clients_.begin(), clients_.end(), &client) == clients_.end()) clients_.push_back(&client);
  ++usage_;
}

void TQKCustomConnection::Detach(IQKCompConnectionClient& client) noexcept {
  // Unknown clients change nothing. The count never goes below zero, and reaching zero closes the
  // connection unless KeepConnection is set or a disconnect is already running.
  auto it = std::find(clients_.begin(), clients_.end(), &client);
  if (it == clients_.end()) return;
  clients_.erase(it);
  if (usage_ > 0) --usage_;
  if (disconnecting_ || usage_ > 0 || keepConnection_) return;
  try {
    CloseAtZero();
  } catch (...) {
    // Detaching happens on teardown paths; a failing close was reported
    // through the error dispatcher already.
  }
}

void TQKCustomConnection::CloseAtZero() {
  if (Connected()) Close();
}

// ---------------------------------------------------------------------------
// Options and errors
// ---------------------------------------------------------------------------

bool TQKCustomConnection::ParentOptions(IQKStanOptions*& parent) {
  // The manager this connection is registered with is the next level of the option chain; without
  // one the chain ends here.
  parent = manager_ ? static_cast<IQKStanOptions*>(manager_) : nullptr;
  return parent != nullptr;
}

void TQKCustomConnection::HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) {
  // Without OnError, or with the exception already reset, nothing happens here; a null initiator
  // is reported as this connection.
  if (!OnError || !e) return;
  OnError(*this, initiator ? initiator : static_cast<IQKStanObject*>(this), e);
}

}  // namespace qk
