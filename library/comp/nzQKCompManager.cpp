// The manager component and the process-wide manager accessor.
#include "comp/nzQKCompManager.h"

#include <algorithm>
#include <mutex>

#include "comp/nzQKCompClientPrivate.h"
#include "comp/nzQKCompConnection.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

using namespace comp_detail;

namespace {
// The process-wide manager (placed or automatic) and the automatic one,
// which the library owns. Both are touched by the owning thread only.
TQKCustomManager* gManager = nullptr;
// Owns only the automatic manager. gManager is set by the constructor's Register and not by this
// holder.
std::unique_ptr<TQKCustomManager> gAuto;
}  // namespace

TQKCustomManager& QKManager() {
  // The new manager registers itself as gManager in its constructor, so gManager is set once reset
  // returns.
  if (!gManager) gAuto.reset(new TQKCustomManager(TQKCustomManager::TAutoTag{}));
  return *gManager;
}

TQKCustomManager* QKManagerIfExists() noexcept { return gManager; }

// Frees only the automatic manager, whose destructor clears gManager; a placed manager is left as
// it is.
void QKCompFreeManager() noexcept { gAuto.reset(); }

TQKCustomManager::TQKCustomManager() { Register(); }

TQKCustomManager::TQKCustomManager(TAutoTag) {
  autoCreated_ = true;
  Register();
}

void TQKCustomManager::Register() {
  format_.SetOwnMapRules(true);
  // The first manager becomes the process-wide one. A second manager raises ecCompSingleManager
  // unless the current one was created automatically, in which case it is taken over.
  TQKCustomManager* old = gManager;
  if (!old) {
    gManager = this;
    return;
  }
  if (!old->autoCreated_) QKThrowError(CompClnt(), {}, ecCompSingleManager);
  // Take over the automatic manager: its registry, the temporary
  // connections it owns, and its settings. Every connection's options now
  // inherit from this manager's.
  {
    std::unique_lock g(old->lock_);
    connections_ = std::move(old->connections_);
    // The moved-from vector is in a valid but unspecified state, so it is cleared to leave the old
    // manager an empty registry.
    old->connections_.clear();
  }
  for (TQKCustomConnection* c : connections_) c->manager_ = this;
  while (old->ComponentCount() > 0) InsertComponent(old->RemoveComponent(old->Components(0)));
  keepConnections_ = old->keepConnections_;
  fetch_.Assign(old->fetch_);
  format_.Assign(old->format_);
  update_.Assign(old->update_);
  resource_.Assign(old->resource_);
  // Marks the old manager so that its destructor leaves alone the connections it no longer holds.
  old->takenOver_ = true;
  gManager = this;
  // gManager already points here, so the automatic manager's destructor, run by this reset, does
  // not clear it.
  if (old == gAuto.get()) gAuto.reset();
}

TQKCustomManager::~TQKCustomManager() {
  BeginDestroy();
  if (!takenOver_) {
    std::vector<TQKCustomConnection*> list;
    {
      std::shared_lock g(lock_);
      // The registry is copied under the lock and walked without it, because freeing a temporary
      // connection unregisters it through RemoveConnection, which takes the lock exclusively.
      list = connections_;
    }
    // Connections are handled in reverse registration order. Temporary ones owned here are freed;
    // every other one is disconnected and detached.
    for (size_t i = list.size(); i-- > 0;) {
      TQKCustomConnection* c = list[i];
      if (c->temporary_ && c->Owner() == this) {
        FreeComponent(*c);  // unregisters itself
      } else {
        c->DoDisconnect();
        c->manager_ = nullptr;
      }
    }
    std::unique_lock g(lock_);
    connections_.clear();
  }
  if (gManager == this) gManager = nullptr;
}

void* TQKCustomManager::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanOptions);
  return TQKComObject::QueryInterface(iid);
}

// ---------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------

TQKPtr<IQKPhysManager> TQKCustomManager::PhysManager(bool raise) {
  return QKCreateInterface<IQKPhysManager>(raise);
}

bool TQKCustomManager::Active() {
  std::shared_lock g(lock_);
  TQKPtr<IQKPhysManager> m = PhysManager(false);
  return m && m->State() == msActive;
}

void TQKCustomManager::SetActive(bool value) {
  // While loading, the wanted state is only stored; Loaded applies it.
  if (Loading()) {
    streamedActive_ = value;
    return;
  }
  if (value) DoOpen();
  else DoClose();
}

void TQKCustomManager::DoOpen() {
  TQKPtr<IQKPhysManager> m;
  {
    std::unique_lock g(lock_);
    m = PhysManager(false);
    if (m && m->State() == msActive) {
      // The lock is released before the error is raised. When QKRaiseError returns true the call
      // ends; otherwise the open goes on.
      g.unlock();
      if (QKRaiseError(nullptr, CompClnt(), {}, ecCompManagerInactive)) return;
    }
    // With raise set, creating the physical manager is allowed to fail with an error instead of
    // returning null.
    if (!m) m = PhysManager(true);
  }
  m->Open();
  if (OnStartup) OnStartup(*this);
}

void TQKCustomManager::DoClose() {
  TQKPtr<IQKPhysManager> m = PhysManager(false);
  if (!m || m->State() != msActive) {
    if (QKRaiseError(nullptr, CompClnt(), {}, ecCompManagerActive)) return;
  }
  std::vector<TQKCustomConnection*> list;
  {
    std::shared_lock g(lock_);
    list = connections_;
  }
  for (size_t i = list.size(); i-- > 0;) {
    // Temporary connections with an owner are freed by it and the others only closed, all in
    // reverse order, before the physical manager itself closes.
    TQKCustomConnection* c = list[i];
    if (c->temporary_ && c->Owner()) c->Owner()->FreeComponent(*c);
    else c->Close();
  }
  m->Close(true);
  if (OnShutdown) OnShutdown(*this);
}

void TQKCustomManager::Loaded() {
  // Opens after loading when the streamed state or arActive asks for it and the manager is not
  // already active.
  if ((streamedActive_ || activeAtRunTime_ == arActive) && !Active()) DoOpen();
}

// ---------------------------------------------------------------------------
// Switches and definitions
// ---------------------------------------------------------------------------

TQKGUIxScreenCursor TQKCustomManager::WaitCursor() {
  TQKPtr<IQKGUIxWaitCursor> w = QKCreateInterface<IQKGUIxWaitCursor>(false);
  // Without a wait-cursor service, gcrDefault is returned and the setter does nothing.
  return w ? w->GetScreenCursor() : gcrDefault;
}

void TQKCustomManager::SetWaitCursor(TQKGUIxScreenCursor v) {
  if (TQKPtr<IQKGUIxWaitCursor> w = QKCreateInterface<IQKGUIxWaitCursor>(false)) w->SetScreenCursor(v);
}

std::string TQKCustomManager::ConnectionDefFileName() {
  return PhysManager()->ConnectionDefs()->GetStorage()->GetFileName();
}

void TQKCustomManager::SetConnectionDefFileName(std::string_view v) {
  PhysManager()->ConnectionDefs()->GetStorage()->SetFileName(v);
}

bool TQKCustomManager::ConnectionDefFileAutoLoad() { return PhysManager()->ConnectionDefs()->GetAutoLoad(); }

void TQKCustomManager::SetConnectionDefFileAutoLoad(bool v) { PhysManager()->ConnectionDefs()->SetAutoLoad(v); }

void TQKCustomManager::SetBeforeLoadConnectionDefFile(std::function<void()> e) {
  PhysManager()->ConnectionDefs()->SetBeforeLoad(std::move(e));
}

void TQKCustomManager::SetAfterLoadConnectionDefFile(std::function<void()> e) {
  PhysManager()->ConnectionDefs()->SetAfterLoad(std::move(e));
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

int32_t TQKCustomManager::ConnectionCount() const {
  std::shared_lock g(lock_);
  return int32_t(connections_.size());
}

TQKCustomConnection& TQKCustomManager::Connections(int32_t index) const {
  std::shared_lock g(lock_);
  // at raises std::out_of_range for a bad index; the reference is used after the lock is released.
  return *connections_.at(size_t(index));
}

TQKCustomConnection* TQKCustomManager::FindConnection(std::string_view name) const {
  std::shared_lock g(lock_);
  // Names compare case-insensitively, and the first match in registration order wins.
  for (TQKCustomConnection* c : connections_)
    if (QKSameTextNoCase(c->ConnectionName(), name)) return c;
  return nullptr;
}

void TQKCustomManager::AddConnection(TQKCustomConnection& conn) {
  {
    std::unique_lock g(lock_);
    // A connection added twice is registered once.
    if (std::find(connections_.begin(), connections_.end(), &conn) == connections_.end())
      connections_.push_back(&conn);
  }
  conn.manager_ = this;
}

void TQKCustomManager::RemoveConnection(TQKCustomConnection& conn) noexcept {
  std::unique_lock g(lock_);
  std::erase(connections_, &conn);
}

TQKCustomConnection* TQKCustomManager::AcquireConnection(TQKCustomConnection* conn, std::string_view name) {
  bool made = false;
  if (!conn) {
    conn = FindConnection(name);
    if (!conn) {
      // A connection that is neither given nor found by name is made as a temporary one owned by
      // the manager; if setting its name or options fails, it is freed again.
      TQKCustomConnection& t = CreateOwned<TQKCustomConnection>();
      try {
        t.temporary_ = true;
        t.SetConnectionName(name);
        t.SetKeepConnection(keepConnections_);
      } catch (...) {
        FreeComponent(t);
        throw;
      }
      conn = &t;
      made = true;
    }
  }
  try {
    if (!conn->Connected()) conn->Open();
  } catch (...) {
    // A temporary connection made for this call and never opened goes again.
    if (made) FreeComponent(*conn);
    throw;
  }
  // When an error handler swallowed the connect failure, the caller gets nullptr and no usage is
  // counted.
  if (!conn->Connected()) {  // an error handler swallowed the connect failure
    if (made) FreeComponent(*conn);
    return nullptr;
  }
  // Each successful acquire adds one use, which ReleaseConnection takes back.
  ++conn->usage_;
  return conn;
}

void TQKCustomManager::ReleaseConnection(TQKCustomConnection*& conn) {
  if (!conn) return;
  // The count never goes below zero. For example, with usage 2 a release leaves 1 and keeps the
  // connection. At 0 a connection with keepConnection_ stays open, a non-temporary one is closed,
  // and a temporary one is freed by its owner.
  if (conn->usage_ > 0) --conn->usage_;
  if (conn->usage_ > 0 || conn->keepConnection_) return;
  if (!conn->temporary_) {
    conn->Close();
    return;
  }
  // A temporary connection already being destroyed is left alone, and the caller's pointer is
  // kept.
  if (conn->Destroying()) return;
  TQKCustomConnection* c = conn;
  // The caller's pointer is cleared before the connection is freed.
  conn = nullptr;
  if (TQKComponent* o = c->Owner()) o->FreeComponent(*c);
}

}  // namespace qk
