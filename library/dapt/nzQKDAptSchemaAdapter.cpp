// The schema adapter and its list of table adapters: aggregated reference
// counts, moving member tables into the shared manager, mapping answers.
#include "dapt/nzQKDAptSchemaAdapter.h"

#include <algorithm>
#include <cstdio>

#include "dapt/nzQKDAptJournal.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

// Takes a table out of its manager's list without freeing it.
void DetachTable(TQKDatSTable* t) {
  // A table with no manager is left as it is; callers add the table to the target manager right
  // after, so it never sits in two managers' lists.
  if (TQKDatSManager* m = t->Manager()) m->Tables().Remove(t, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------
TQKDAptTableAdapterList::~TQKDAptTableAdapterList() { Clear(); }

// Only the list interface is answered; any other id gives nullptr with no fallback to a base
// object.
void* TQKDAptTableAdapterList::QueryInterface(const TQKGUID& iid) noexcept {
  if (iid == IQKDAptTableAdapters::IID) return static_cast<IQKDAptTableAdapters*>(this);
  return nullptr;
}

// Counting is forwarded to the owning schema adapter, so holding the list keeps the owner alive; a
// list without an owner counts nothing and returns -1.
int32_t TQKDAptTableAdapterList::AddRef() noexcept { return owner_ ? owner_->AddRef() : -1; }
int32_t TQKDAptTableAdapterList::Release() noexcept { return owner_ ? owner_->Release() : -1; }

// An index out of range gives an empty pointer rather than raising.
TQKPtr<IQKDAptTableAdapter> TQKDAptTableAdapterList::Items(int32_t index) {
  if (index < 0 || index >= Count()) return {};
  return TQKPtr<IQKDAptTableAdapter>(static_cast<IQKDAptTableAdapter*>(items_[size_t(index)]));
}

// A linear scan in list order: when two members match the same key, the earlier one answers.
// Returns a raw pointer with no reference added.
TQKDAptTableAdapter* TQKDAptTableAdapterList::Find(TQKDAptMatchKind kind, int32_t id, std::string_view name,
                                                  const TQKDatSTable* object) {
  for (TQKDAptTableAdapter* a : items_)
    if (a->MatchesTable(kind, id, name, object)) return a;
  return nullptr;
}

TQKPtr<IQKDAptTableAdapter> TQKDAptTableAdapterList::Lookup(TQKDAptMatchKind kind, int32_t id,
                                                            std::string_view name, const TQKDatSTable* object) {
  TQKDAptTableAdapter* a = Find(kind, id, name, object);
  return a ? TQKPtr<IQKDAptTableAdapter>(static_cast<IQKDAptTableAdapter*>(a)) : nullptr;
}

// The names are set before the adapter joins the list; setting the storage name drops any table it
// held, so nothing has been moved into the manager yet.
TQKPtr<IQKDAptTableAdapter> TQKDAptTableAdapterList::Add(std::string_view sourceRecordSetName,
                                                         std::string_view datSTableName,
                                                         std::string_view updateTableName) {
  TQKPtr<IQKDAptTableAdapter> a = QKDAptCreateTableAdapter();
  a->SetSourceRecordSetName(sourceRecordSetName);
  a->SetDatSTableName(datSTableName);
  a->SetUpdateTableName(updateTableName);
  Add(a.Get());
  return a;
}

// Adapters of another class or already in this list are ignored silently.
void TQKDAptTableAdapterList::Add(IQKDAptTableAdapter* adapter) {
  auto* a = dynamic_cast<TQKDAptTableAdapter*>(adapter);
  if (!a || std::find(items_.begin(), items_.end(), a) != items_.end()) return;
  // Keeps the adapter alive while it changes lists.
  TQKPtr<IQKDAptTableAdapter> hold(adapter);
  // Leaving the other schema adapter releases that owner's share of the adapter's references
  // before this owner takes them.
  if (TQKDAptSchemaAdapter* other = a->Schema()) other->List().Remove(adapter);
  items_.push_back(a);
  if (TQKDatSTable* t = a->TableNoCreate()) {
    // Asking for the manager creates it on first use, so a member's table always ends up in this
    // schema's manager.
    TQKDatSManager* m = owner_->DatSManager();
    if (t->Manager() != m) {
      DetachTable(t);
      m->Tables().Add(t);
    }
  }
  a->SetSchema(owner_);
  // References on the member count toward the owner: an adapter held twice from outside raises the
  // owner's count by two, and Remove gives the same amount back.
  owner_->ObjAddRef(a->OwnRefCount());
}

void TQKDAptTableAdapterList::Remove(IQKDAptTableAdapter* adapter) {
  auto* a = dynamic_cast<TQKDAptTableAdapter*>(adapter);
  auto it = std::find(items_.begin(), items_.end(), a);
  if (!a || it == items_.end()) return;
  items_.erase(it);
  // The no-create lookup keeps a removal from building a manager just to compare against it.
  if (TQKDatSTable* t = a->TableNoCreate(); t && owner_->ManagerNoCreate() && t->Manager() == owner_->ManagerNoCreate())
    DetachTable(t);
  a->SetSchema(nullptr);
  // The caller's reference keeps the schema adapter alive through this.
  int32_t n = a->OwnRefCount();
  // Nothing is released when the adapter's count is zero or below.
  if (n > 0) owner_->ObjRelease(n);
}

// Members go last-added first, and each leaves the list before it is destroyed, so the list never
// holds a destroyed adapter.
void TQKDAptTableAdapterList::Clear() noexcept {
  while (!items_.empty()) {
    TQKDAptTableAdapter* a = items_.back();
    items_.pop_back();
    a->DestroyMember();
  }
}

// ---------------------------------------------------------------------------
// The schema adapter
// ---------------------------------------------------------------------------
TQKDAptSchemaAdapter::TQKDAptSchemaAdapter() : list_(this) {}

// The manager goes first so member tables leave it before Clear destroys the adapters; a failure
// is only shown as a warning because the destructor must not throw.
TQKDAptSchemaAdapter::~TQKDAptSchemaAdapter() {
  try {
    SetDatSManager(nullptr);
  } catch (const std::exception& e) {
    QKShowWarning(std::string("Schema adapter: releasing the manager failed: ") + e.what());
  }
  list_.Clear();
}

void* TQKDAptSchemaAdapter::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKDAptSchemaAdapter);
  QK_QI(IQKPhysMappingHandler);
  QK_QI(IQKStanObject);
  // The embedded list is handed out, so references taken through it count on this object.
  if (iid == IQKDAptTableAdapters::IID) return static_cast<IQKDAptTableAdapters*>(&list_);
  return TQKComObject::QueryInterface(iid);
}

void TQKDAptSchemaAdapter::SetErrorHandler(IQKStanErrorHandler* h) {
  if (h == errorHandler_.Get()) return;
  errorHandler_ = TQKPtr<IQKStanErrorHandler>(h);
}

void TQKDAptSchemaAdapter::SetUpdateHandler(IQKDAptUpdateHandler* h) {
  updateHandler_ = TQKPtr<IQKDAptUpdateHandler>(h);
}

// The new manager starts at count zero and SetDatSManager adds the single share. With the updates
// registry on, all member tables write into one journal.
TQKDatSManager* TQKDAptSchemaAdapter::DatSManager() {
  if (!manager_) {
    auto* m = new TQKDatSManager();
    m->RefCounter().SetCount(0);
    m->SetUpdatesRegistry(true);
    SetDatSManager(m);
  }
  return manager_;
}

// Member tables of the old manager leave it and those of the new one join it; setting nullptr
// leaves every member table in no manager.
void TQKDAptSchemaAdapter::SetDatSManager(TQKDatSManager* m) {
  if (m == manager_) return;
  if (TQKDatSManager* old = std::exchange(manager_, nullptr)) {
    for (TQKDAptTableAdapter* a : list_.Members())
      if (TQKDatSTable* t = a->TableNoCreate(); t && t->Manager() == old) DetachTable(t);
    old->RefCounter().Release();
  }
  manager_ = m;
  if (!m) return;
  m->RefCounter().AddRef();
  for (TQKDAptTableAdapter* a : list_.Members()) {
    TQKDatSTable* t = a->TableNoCreate();
    if (!t || t->Manager() == m) continue;
    DetachTable(t);
    m->Tables().Add(t);
  }
}

TQKPtr<IQKDAptTableAdapters> TQKDAptSchemaAdapter::TableAdapters() {
  return TQKPtr<IQKDAptTableAdapters>(static_cast<IQKDAptTableAdapters*>(&list_));
}

// A processor is built per call over the whole manager's journal; with no manager yet one is
// created, and its empty journal gives zero errors.
int32_t TQKDAptSchemaAdapter::ApplyUpdates(int32_t maxErrors) {
  return TQKDAptUpdatesJournalProcessor(DatSManager(), list_, updateHandler_).Apply(maxErrors, false).errors;
}

TQKDAptApplyResult TQKDAptSchemaAdapter::ApplyAndAccept(int32_t maxErrors) {
  return TQKDAptUpdatesJournalProcessor(DatSManager(), list_, updateHandler_).Apply(maxErrors, true);
}

bool TQKDAptSchemaAdapter::Reconcile() {
  return TQKDAptUpdatesJournalProcessor(DatSManager(), list_, updateHandler_).Reconcile();
}

namespace {
// Converts by numeric value, so both kinds must list their members in the same order.
TQKDAptMatchKind KindOf(TQKPhysMappingMatch m) noexcept {
  return static_cast<TQKDAptMatchKind>(static_cast<uint8_t>(m));
}
}  // namespace

// The member's own mapping is asked for under an any-key, and only fields it set (not -1, empty or
// nil) overwrite `out`. A member naming only its storage table changes out.datSName and leaves the
// caller's other fields.
TQKPhysMappingResult TQKDAptSchemaAdapter::MapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out) {
  TQKDAptTableAdapter* a =
      list_.Find(KindOf(table.match), table.sourceID, table.name, static_cast<const TQKDatSTable*>(table.object));
  if (!a) return mrNotFound;
  TQKPhysTableMapping m;
  a->OwnMapTable({mmAny, -1, {}, nullptr}, m);
  if (m.sourceID != -1) out.sourceID = m.sourceID;
  if (!m.sourceName.empty()) out.sourceName = m.sourceName;
  if (!m.datSName.empty()) out.datSName = m.datSName;
  if (!m.updateName.empty()) out.updateName = m.updateName;
  if (m.datSTable) out.datSTable = m.datSTable;
  return mrMapped;
}

// The table key finds the member; the column answer is entirely the member's own.
TQKPhysMappingResult TQKDAptSchemaAdapter::MapColumn(const TQKPhysMappingKey& table, const TQKPhysMappingKey& column,
                                                     TQKPhysColumnMapping& out) {
  TQKDAptTableAdapter* a =
      list_.Find(KindOf(table.match), table.sourceID, table.name, static_cast<const TQKDatSTable*>(table.object));
  if (!a) return mrNotFound;
  return a->OwnMapColumn({mmAny, -1, {}, nullptr}, column, out);
}

// Gives "ClassName($address)" with the address in hex, prefixed by "ManagerName: " when the
// manager has a name.
std::string TQKDAptSchemaAdapter::ObjectName() {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  std::string s = ClassName() + "($" + addr + ")";
  if (manager_ && !manager_->Name().empty()) s = manager_->Name() + ": " + s;
  return s;
}

}  // namespace qk
