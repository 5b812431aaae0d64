// Storage object base, lists with name index, reference counter, block pool,
// the view/constraint list hooks and the nested relations.
#include <algorithm>
#include <mutex>
#include <new>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"
#include "stan/nzQKStanFactory.h"

namespace qk {

// Never throws: if showing the caught error fails, a short warning is shown instead.
void DatSReportCaught(const std::string& where) noexcept {
  try {
    QKShowCaught("Storage: " + where);
  } catch (...) {
    QKShowWarning("Storage: an error was dropped");
  }
}

// ---------------------------------------------------------------------------
// Errors and process-wide hooks
// ---------------------------------------------------------------------------
void QKDatSError(TQKErrorCode code, const TQKFmtArgs& args) {
  // Raises the error code tagged with the storage component, passing the format arguments along.
  QKThrowError({QK_DATS_COMPONENT}, args, code);
}

std::string_view QKDatSRowStateName(TQKDatSRowState s) noexcept {
  // Names are looked up by the state's position, so this order must follow the enum order.
  // Out-of-range values give "rs?".
  static constexpr std::string_view kNames[] = {
      "rsInitializing", "rsDetached", "rsInserted", "rsDeleted", "rsModified",
      "rsUnchanged", "rsEditing", "rsCalculating", "rsChecking", "rsDestroying",
      "rsForceWrite", "rsImportingCurent", "rsImportingOriginal", "rsImportingProposed"};
  size_t i = size_t(s);
  return i < std::size(kNames) ? kNames[i] : std::string_view("rs?");
}

namespace {
TQKDatSWideCompare gWideCompare = nullptr;
// A function-local static, so the slot exists on first use whenever that happens.
TQKDatSExpressionCompiler& CompilerSlot() {
  static TQKDatSExpressionCompiler c;
  return c;
}
}  // namespace

// Passing nullptr makes QKDatSWideCompareProc return QKDatSCollationCompare again.
void QKDatSSetWideCompare(TQKDatSWideCompare proc) noexcept { gWideCompare = proc; }
TQKDatSWideCompare QKDatSWideCompareProc() noexcept {
  return gWideCompare ? gWideCompare : &QKDatSCollationCompare;
}

// The no-case option folds ASCII a-z only, and the locale is ignored.
int QKDatSDefaultWideCompare(const char16_t* a, size_t la, const char16_t* b, size_t lb, bool noCase,
                             uint32_t /*locale*/) noexcept {
  // Code point order: UTF-16 code units order like code points except that
  // surrogates (D800-DFFF) must sort above E000-FFFF.
  auto fix = [](char16_t c) -> uint32_t {
    // Examples: 0xE000 maps to 0xD800, 0xFFFF to 0xF7FF, and 0xD800 to 0xF800, so every surrogate
    // ends up above every other unit.
    if (c >= 0xD800) return c >= 0xE000 ? uint32_t(c) - 0x800 : uint32_t(c) + 0x2000;
    return c;
  };
  size_t n = std::min(la, lb);
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (x == y) continue;
    if (noCase) {
      if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
      if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
      if (x == y) continue;
    }
    return fix(x) < fix(y) ? -1 : 1;
  }
  // With an equal common part, the shorter string sorts first.
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

void QKDatSSetExpressionCompiler(TQKDatSExpressionCompiler c) { CompilerSlot() = std::move(c); }
const TQKDatSExpressionCompiler& QKDatSExpressionCompiler() { return CompilerSlot(); }

std::string DatSUpper(std::string_view s) {
  // Only ASCII letters change; this upper-cased form is the key of the named-list index.
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return r;
}

bool DatSSameText(std::string_view a, std::string_view b) noexcept {
  // Different lengths never match; ASCII letters compare case-insensitively.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
TQKDatSPool::~TQKDatSPool() { Release(); }

void TQKDatSPool::Init(size_t blockSize) {
  // Rounds up to a multiple of 8 and to at least one free-list node. Example: 13 becomes 16. The
  // same size is a no-op. A new size throws while blocks are live; otherwise every chunk is
  // released first.
  blockSize = (std::max<size_t>(blockSize, sizeof(FreeNode)) + 7) & ~size_t(7);
  if (blockSize == blockSize_) return;
  if (live_ != 0) throw EQKError("Storage pool: block size changed while blocks are in use");
  Release();
  blockSize_ = blockSize;
}

namespace {
// Large pool chunks all have one size, and freed ones are kept for the next
// table (up to a limit) instead of going back to the system: a table that
// is loaded, freed and loaded again reuses memory that is already mapped.
// 256 KiB keeps the unused tail of a pool's last chunk small beside its
// rows (a table of ten thousand rows no longer reserves a mebibyte chunk
// per pool for its last few hundred).
constexpr size_t kBigChunk = size_t(256) << 10;
// One cache is shared by all pools, with access serialised by lock.
struct TChunkCache {
  std::mutex lock;
  std::vector<char*> chunks;
#if defined(__SANITIZE_ADDRESS__)
  size_t limit = 0;  // every chunk goes back, so use-after-free stays visible
#else
  size_t limit = size_t(64) << 20;
#endif
};
TChunkCache& ChunkCache() {
  // Heap-allocated and never deleted, so no destructor runs for it at process exit.
  static TChunkCache* c = new TChunkCache();  // lives until the process ends
  return *c;
}
char* TakeChunk(size_t bytes) {
  // Only big chunks come from the cache; any other size, or an empty cache, uses operator new,
  // which can throw.
  if (bytes == kBigChunk) {
    TChunkCache& c = ChunkCache();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.chunks.empty()) {
      char* p = c.chunks.back();
      c.chunks.pop_back();
      return p;
    }
  }
  return static_cast<char*>(::operator new(bytes));
}
void GiveChunk(char* p, size_t bytes) noexcept {
  if (bytes == kBigChunk) {
    TChunkCache& c = ChunkCache();
    std::lock_guard<std::mutex> g(c.lock);
    // A chunk is kept only while the cached total stays within limit. If the push fails, it is
    // reported and the chunk is freed.
    if ((c.chunks.size() + 1) * kBigChunk <= c.limit) {
      try {
        c.chunks.push_back(p);
        return;
      } catch (...) {
        DatSReportCaught("keeping a freed chunk for reuse");
      }
    }
  }
  ::operator delete(p);
}
}  // namespace

void QKDatSSetChunkCacheLimit(size_t bytes) {
  TChunkCache& c = ChunkCache();
  std::lock_guard<std::mutex> g(c.lock);
  c.limit = bytes;
  // Lowering the limit frees cached chunks until the total fits; a limit of 0 frees them all.
  while (c.chunks.size() * kBigChunk > c.limit) {
    ::operator delete(c.chunks.back());
    c.chunks.pop_back();
  }
}

void QKDatSTrimChunkCache() {
  TChunkCache& c = ChunkCache();
  std::lock_guard<std::mutex> g(c.lock);
  // Frees every cached chunk; chunks that pools still hold are not affected.
  for (char* p : c.chunks) ::operator delete(p);
  c.chunks.clear();
}

void* TQKDatSPool::AllocSlow() {
  if (blockSize_ == 0) throw EQKError("Storage pool: block size not set");
  // Chunks double from 16 blocks up to the big chunk size (or 16 blocks of
  // a very large row).
  size_t bytes = 16 * blockSize_;
  // Example with 64-byte blocks: chunks of 1 KiB, 2 KiB, 4 KiB and so on. Once the size reaches
  // 128 KiB it becomes 256 KiB, or 16 blocks when that is larger.
  if (!chunks_.empty()) bytes = std::max(bytes, chunks_.back().second * 2);
  if (bytes >= kBigChunk / 2) bytes = std::max(kBigChunk, 16 * blockSize_);
  char* c = TakeChunk(bytes);
  try {
    // If the chunk cannot be recorded, it goes straight back so nothing leaks.
    chunks_.emplace_back(c, bytes);
  } catch (...) {
    GiveChunk(c, bytes);
    throw;
  }
  reserved_ += bytes;
  // The chunk's first block is returned and bumping continues after it. bumpEnd_ drops the tail
  // that is too small for a whole block.
  bump_ = c + blockSize_;
  bumpEnd_ = c + (bytes / blockSize_) * blockSize_;
  ++live_;
  return c;
}

void TQKDatSPool::ForEachLive(const std::function<void(void*)>& f) const {
  // Every block slot below the bump point is walked, and those on the free list are left out. The
  // free list is sorted once so each slot is a binary search. f runs only after the whole walk.
  if (live_ == 0) return;
  std::vector<const void*> freeSet;
  for (FreeNode* n = free_; n; n = n->next) freeSet.push_back(n);
  std::sort(freeSet.begin(), freeSet.end());
  std::vector<void*> live;
  for (const auto& [c, bytes] : chunks_) {
    char* end = c + (bytes / blockSize_) * blockSize_;
    // In the chunk still being bumped, only slots below bump_ were ever handed out.
    if (bump_ >= c && bump_ <= end) end = bump_;
    for (char* p = c; p + blockSize_ <= end; p += blockSize_)
      if (!std::binary_search(freeSet.begin(), freeSet.end(), static_cast<const void*>(p)))
        live.push_back(p);
  }
  for (void* p : live) f(p);
}

// Returns every chunk and resets all counters. Blocks still handed out become invalid.
void TQKDatSPool::Release() noexcept {
  // Newest first: when the cache fills up, the chunks it keeps are the ones
  // taken last (at the heap's top, where the system allocator would return
  // freed memory to the system), and the older ones freed below them stay
  // with the allocator for the next large table without new page faults.
  for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) GiveChunk(it->first, it->second);
  chunks_.clear();
  free_ = nullptr;
  bump_ = bumpEnd_ = nullptr;
  live_ = 0;
  reserved_ = 0;
}

// ---------------------------------------------------------------------------
// Object base
// ---------------------------------------------------------------------------
TQKDatSObject::~TQKDatSObject() = default;

TQKDatSList* TQKDatSObject::OwnerList() const noexcept {
  // Null when there is no owner, or when the owner is not a list.
  return dynamic_cast<TQKDatSList*>(owner_);
}

TQKDatSManager* TQKDatSObject::OwningManager() const noexcept {
  // The walk starts at this object, so a manager finds itself.
  for (const TQKDatSObject* o = this; o; o = o->owner_)
    if (auto* m = dynamic_cast<const TQKDatSManager*>(o)) return const_cast<TQKDatSManager*>(m);
  return nullptr;
}

TQKDatSTable* TQKDatSObject::OwningTable() const noexcept {
  // Like OwningManager: this object counts, then each owner up the chain.
  for (const TQKDatSObject* o = this; o; o = o->owner_)
    if (auto* t = dynamic_cast<const TQKDatSTable*>(o)) return const_cast<TQKDatSTable*>(t);
  return nullptr;
}

void TQKDatSObject::Notify(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                           intptr_t flag) {
  // Each object up the owner chain acts on the notification, and the root also handles it. An
  // object whose notifyLock_ is set stops the walk before acting, and the root is then not
  // reached.
  for (TQKDatSObject* o = this; o; o = o->owner_) {
    if (o->notifyLock_) return;
    o->ActOnNotification(kind, sender, item, flag);
    if (!o->owner_) {
      o->HandleNotification(kind, sender, item, flag);
      return;
    }
  }
}

void TQKDatSObject::HandleNotification(TQKDatSNotifyKind, TQKDatSObject*, TQKDatSObject*, intptr_t) {}
void TQKDatSObject::ActOnNotification(TQKDatSNotifyKind, TQKDatSObject*, TQKDatSObject*, intptr_t) {}
void TQKDatSObject::BeforeAdded(TQKDatSList*) {}
void TQKDatSObject::AfterAdded(TQKDatSList*) {}
void TQKDatSObject::BeforeRemoved(TQKDatSList*) {}
void TQKDatSObject::AfterRemoved(TQKDatSList*) {}

int TQKDatSObject::Index() const {
  TQKDatSList* l = OwnerList();
  return l ? l->IndexOf(this) : -1;
}

void TQKDatSObject::Assign(const TQKDatSObject&) {}

bool TQKDatSObject::IsEqual(const TQKDatSObject* other) const {
  return other && typeid(*other) == typeid(*this);
}

int TQKDatSObject::IndexOfChild(const TQKDatSObject*) const { return -1; }

TQKDatSOwned<TQKDatSObject> TQKDatSObject::Clone() const { return nullptr; }

// Uses delete this, so it applies only to heap objects no one else frees.
void TQKDatSObject::Destroy() noexcept { delete this; }

// ---------------------------------------------------------------------------
// Named objects
// ---------------------------------------------------------------------------
void TQKDatSNamedObject::SetName(std::string_view name) {
  // The current name only marks it as assigned, with no notification.
  if (name == name_) {
    nameAssigned_ = true;
    return;
  }
  auto* list = dynamic_cast<TQKDatSNamedList*>(owner_);
  if (list) {
    TQKDatSNamedObject* other = list->FindByName(name);
    // A case-insensitive clash with another item of the same list raises before anything changes.
    if (other && other != this) QKDatSError(ecDatSDuplicateName, {std::string(name)});
  }
  std::string old = name_;
  if (list) list->IndexRemove(this, old);
  name_ = std::string(name);
  nameAssigned_ = true;
  if (list) list->IndexAdd(this);
  // oldName_ holds the previous name only while Renamed and the nkRenamed notification run.
  oldName_ = old;
  Renamed(old);
  Notify(nkRenamed, this, this);
  oldName_.clear();
}

void TQKDatSNamedObject::Renamed(const std::string&) {}

void TQKDatSNamedObject::Assign(const TQKDatSObject& source) {
  if (auto* s = dynamic_cast<const TQKDatSNamedObject*>(&source)) SetName(s->Name());
}

bool TQKDatSNamedObject::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSNamedObject*>(other);
  return o && TQKDatSObject::IsEqual(other) && DatSSameText(o->name_, name_);
}

void TQKDatSBindedObject::Renamed(const std::string& oldName) {
  // A source name that equalled the old name follows the rename.
  if (sourceName_ == oldName) sourceName_ = name_;
}

void TQKDatSBindedObject::Assign(const TQKDatSObject& source) {
  TQKDatSNamedObject::Assign(source);
  if (auto* s = dynamic_cast<const TQKDatSBindedObject*>(&source)) {
    sourceName_ = s->sourceName_;
    sourceID_ = s->sourceID_;
  }
}

bool TQKDatSBindedObject::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSBindedObject*>(other);
  return o && TQKDatSNamedObject::IsEqual(other) && o->sourceName_ == sourceName_ &&
         o->sourceID_ == sourceID_;
}

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------
TQKDatSList::~TQKDatSList() { ClearQuietly(); }

void TQKDatSList::ClearQuietly() noexcept {
  // Empties from the back. Owned items are detached and destroyed without hooks or notifications,
  // so this can run from the destructor.
  while (!items_.empty()) {
    TQKDatSObject* o = items_.back();
    items_.pop_back();
    if (owns_) {
      o->owner_ = nullptr;
      o->Destroy();
    }
  }
}

void TQKDatSList::Grow() {
  size_t c = items_.capacity();
  // Growth steps: capacity below 9 adds 4, up to 64 adds 16, and beyond that a quarter. Example:
  // 100 grows to 125.
  size_t add = c < 9 ? 4 : (c <= 64 ? 16 : c / 4);
  items_.reserve(c + add);
}

void TQKDatSList::SetCapacity(int c) {
  if (c > 0 && size_t(c) > items_.capacity()) items_.reserve(size_t(c));
}

void TQKDatSList::InsertRaw(TQKDatSObject* item, int index) {
  if (items_.size() == items_.capacity()) Grow();
  // A negative or past-the-end index appends.
  if (index < 0 || size_t(index) >= items_.size())
    items_.push_back(item);
  else
    items_.insert(items_.begin() + index, item);
}

void TQKDatSList::Insert(TQKDatSObject* item, int index) {
  if (!item) throw EQKError("Cannot insert a nil object into a storage list");
  if (index > Count()) index = -1;
  // An owned item is first removed from another owning list and kept alive there.
  if (owns_ && item->owner_ && item->owner_ != this) {
    if (TQKDatSList* old = item->OwnerList()) old->Remove(item, true);
  }
  item->BeforeAdded(this);
  if (owns_) Notify(nkAdding, this, item);
  InsertRaw(item, index);
  try {
    // When the subclass hook fails, the raw insertion is undone before rethrowing. The owner is
    // not set yet and no nkAdded is sent.
    ItemInserted(item);
  } catch (...) {
    items_.erase(items_.begin() + IndexOf(item));
    throw;
  }
  // Only owning lists set the owner and send notifications; other lists just hold the pointer.
  if (owns_) item->owner_ = this;
  item->AfterAdded(this);
  if (owns_) Notify(nkAdded, this, item);
}

void TQKDatSList::InsertOwned(TQKDatSObject* item, int index) {
  if (!owns_) throw EQKError("A storage list that does not own its items cannot take one over");
  Insert(item, index);
}

void TQKDatSList::Delete(int index, bool keep) {
  // Throws for an index outside 0..Count()-1.
  if (index < 0 || index >= Count())
    throw EQKError("List index out of bounds (" + std::to_string(index) + ")");
  TQKDatSObject* item = items_[size_t(index)];
  item->BeforeRemoved(this);
  if (owns_) Notify(nkRemoving, this, item);
  items_.erase(items_.begin() + index);
  // The item is out of the vector and the subclass index before the owner is cleared and
  // AfterRemoved runs.
  ItemErased(item);
  if (owns_) item->owner_ = nullptr;
  try {
    item->AfterRemoved(this);
    if (owns_) Notify(nkRemoved, this, item);
  } catch (...) {
    // keep false destroys an owned item even when AfterRemoved or the notification throws. keep
    // true leaves it to the caller.
    if (owns_ && !keep) item->Destroy();
    throw;
  }
  if (owns_ && !keep) item->Destroy();
}

void TQKDatSList::Remove(TQKDatSObject* item, bool keep) {
  int i = IndexOf(item);
  if (i >= 0) Delete(i, keep);
}

void TQKDatSList::Clear() {
  for (int i = Count() - 1; i >= 0; --i) {
    // Hooks may remove other items while Delete runs; indexes that are now past the end are
    // skipped.
    if (i >= Count()) continue;
    Delete(i, false);
  }
}

int TQKDatSList::IndexOf(const TQKDatSObject* item) const noexcept {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : int(it - items_.begin());
}

void TQKDatSList::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSList*>(&source);
  // Assigning a list to itself, or something that is not a list, changes nothing.
  if (!s || s == this) return;
  Clear();
  for (int i = 0; i < s->Count(); ++i) {
    // Items whose Clone returns null are skipped, so the copy can be shorter than the source.
    if (TQKDatSOwned<TQKDatSObject> c = s->ItemI(i)->Clone()) Insert(std::move(c));
  }
}

bool TQKDatSList::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSList*>(other);
  if (!o || o->Count() != Count()) return false;
  // Items are compared pairwise in order, so the same items in another order are not equal.
  for (int i = 0; i < Count(); ++i)
    if (!ItemI(i)->IsEqual(o->ItemI(i))) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Named list
// ---------------------------------------------------------------------------
void TQKDatSNamedList::IndexAdd(TQKDatSNamedObject* o) {
  std::string key = DatSUpper(o->name_);
  // upper_bound adds an equal key after any existing entries, keeping the index sorted by
  // upper-cased name.
  auto it = std::upper_bound(index_.begin(), index_.end(), key,
                             [](const std::string& k, const auto& e) { return k < e.first; });
  index_.insert(it, {std::move(key), o});
}

void TQKDatSNamedList::IndexRemove(TQKDatSNamedObject* o, std::string_view name) noexcept {
  std::string key = DatSUpper(name);
  auto it = std::lower_bound(index_.begin(), index_.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  // Several entries can share a key, so this object's own entry is looked for among them.
  for (; it != index_.end() && it->first == key; ++it)
    if (it->second == o) {
      index_.erase(it);
      return;
    }
}

TQKDatSNamedObject* TQKDatSNamedList::FindByName(std::string_view name) const noexcept {
  std::string key = DatSUpper(name);
  // Case-insensitive lookup; when keys repeat, the first entry found is returned.
  auto it = std::lower_bound(index_.begin(), index_.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  return it != index_.end() && it->first == key ? it->second : nullptr;
}

int TQKDatSNamedList::IndexOfName(std::string_view name) const noexcept {
  TQKDatSNamedObject* o = FindByName(name);
  return o ? IndexOf(o) : -1;
}

TQKDatSNamedObject* TQKDatSNamedList::ItemByName(std::string_view name) const {
  TQKDatSNamedObject* o = FindByName(name);
  // A missing name raises ecDatSObjectNotFound rather than returning null.
  if (!o) QKDatSError(ecDatSObjectNotFound, {std::string(name)});
  return o;
}

std::string TQKDatSNamedList::BuildUniqueName(std::string_view base) const {
  if (!FindByName(base)) return std::string(base);
  // Tries base, then base_1, base_2 and so on until a name is free.
  for (int i = 1;; ++i) {
    std::string n = std::string(base) + "_" + std::to_string(i);
    if (!FindByName(n)) return n;
  }
}

void TQKDatSNamedList::Insert(TQKDatSObject* item, int index) {
  auto* o = dynamic_cast<TQKDatSNamedObject*>(item);
  if (!o) throw EQKError("Only named objects can be added to a named storage list");
  // An item arriving from elsewhere with a clashing name raises when its name was set explicitly.
  // Otherwise it is renamed to a free name before insertion.
  if (o->owner_ != this) {
    TQKDatSNamedObject* other = FindByName(o->name_);
    if (other && other != o) {
      if (o->nameAssigned_) QKDatSError(ecDatSDuplicateName, {o->name_});
      o->name_ = BuildUniqueName(o->name_);
    }
  }
  TQKDatSList::Insert(item, index);
}

void TQKDatSNamedList::ItemInserted(TQKDatSObject* item) {
  IndexAdd(static_cast<TQKDatSNamedObject*>(item));
}

void TQKDatSNamedList::ItemErased(TQKDatSObject* item) noexcept {
  auto* o = static_cast<TQKDatSNamedObject*>(item);
  IndexRemove(o, o->name_);
}

void TQKDatSNamedList::Clear() {
  TQKDatSList::Clear();
  // The index is emptied only when every item went, so the index and the items stay in step.
  if (items_.empty()) index_.clear();
}

// ---------------------------------------------------------------------------
// Reference counter
// ---------------------------------------------------------------------------
void TQKDatSRefCounter::Release() noexcept {
  // Does nothing when the count is already zero or below. When the count reaches zero, the owner
  // object is removed through its list, which frees it, or destroyed directly when it is in no
  // list.
  if (count_ <= 0 || --count_ != 0) return;
  if (TQKDatSList* l = owner_->OwnerList()) {
    try {
      l->Remove(owner_, false);  // the list frees it after telling observers
      return;
    } catch (...) {
      // An observer failed: the object still goes.
      if (l->IndexOf(owner_) >= 0) return;  // never free what a list still holds
    }
    return;
  }
  owner_->Destroy();
}

// ---------------------------------------------------------------------------
// View and constraint lists
// ---------------------------------------------------------------------------
void TQKDatSViewList::Disable() {
  // Disable calls nest: only the first one acts, and every view is invalidated then.
  if (disabled_++ == 0)
    for (int i = 0; i < Count(); ++i) {
      // A view kept across the load stays usable: its rows go now and come
      // back at Enable (notifications are held by the load meanwhile).
      if (!(*this)[i]->KeepsAcrossLoad()) (*this)[i]->ListEnabledChanged(false);
      (*this)[i]->Invalidate();
    }
}

void TQKDatSViewList::Enable(bool swallowErrors) {
  // Only the Enable that matches the first Disable acts.
  if (disabled_ == 0 || --disabled_ != 0) return;
  // Every view learns first (a view built on another follows its source),
  // then the invalid usable ones are rebuilt.
  std::exception_ptr err;
  for (int i = 0; i < Count(); ++i) {
    try {
      (*this)[i]->ListEnabledChanged(true);
    } catch (...) {
      // Only the first error is kept. Both passes still run for every view, and that error is
      // rethrown at the end unless swallowErrors is set.
      if (!err) err = std::current_exception();
    }
  }
  for (int i = 0; i < Count(); ++i) {
    try {
      if ((*this)[i]->Usable() && !(*this)[i]->Valid()) (*this)[i]->Rebuild();
    } catch (...) {
      if (!err) err = std::current_exception();
    }
  }
  if (err && !swallowErrors) std::rethrow_exception(err);
}

void TQKDatSViewList::ReapplyAll() {
  // Does nothing while the list is disabled. Every usable view is tried, and the first error is
  // rethrown after all have run.
  if (!Enabled()) return;
  std::exception_ptr err;
  for (int i = 0; i < Count(); ++i) {
    try {
      if ((*this)[i]->Usable()) (*this)[i]->ReapplyMechanisms();
    } catch (...) {
      if (!err) err = std::current_exception();
    }
  }
  if (err) std::rethrow_exception(err);
}

void TQKDatSViewList::RebuildAll() {
  if (!Enabled()) return;
  // Unlike ReapplyAll, the first failing rebuild stops the loop and propagates.
  for (int i = 0; i < Count(); ++i)
    if ((*this)[i]->Usable()) (*this)[i]->Rebuild();
}

}  // namespace qk
