// Storage interface, part: object base, lists and names.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Object base, lists, names
// ---------------------------------------------------------------------------
// Frees a storage object the way its owning list would, through Destroy()
// (rows go back to their pool; counted objects are never deleted by hand).
// Takes over the default deleter of a std::unique_ptr, so a caller's
// std::make_unique result converts to an owning storage pointer.
struct TQKDatSDestroyer {
  TQKDatSDestroyer() noexcept = default;
  template <typename U>
  TQKDatSDestroyer(std::default_delete<U>) noexcept {}  // NOLINT(implicit)
  void operator()(TQKDatSObject* o) const noexcept;
};
// A storage object owned by no list yet (a clone, a new list item).
template <typename T>
using TQKDatSOwned = std::unique_ptr<T, TQKDatSDestroyer>;

class TQKDatSObject {
 public:
  TQKDatSObject() noexcept = default;
  virtual ~TQKDatSObject();
  TQKDatSObject(const TQKDatSObject&) = delete;
  TQKDatSObject& operator=(const TQKDatSObject&) = delete;

  TQKDatSObject* Owner() const noexcept { return owner_; }
  // The owner when it is a list, else nullptr.
  TQKDatSList* OwnerList() const noexcept;
  // First manager / table up the owner chain (the object itself included).
  TQKDatSManager* OwningManager() const noexcept;
  TQKDatSTable* OwningTable() const noexcept;

  // Notifications. Send walks up the owner chain: every level acts on it
  // (ActOnNotification) and the root handles it (HandleNotification). A
  // locked level drops it.
  void Notify(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item, intptr_t flag = 0);
  virtual void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                                  intptr_t flag);
  void LockNotify() noexcept { ++notifyLock_; }
  void UnlockNotify() noexcept { if (notifyLock_ > 0) --notifyLock_; }
  bool NotifyLocked() const noexcept { return notifyLock_ > 0; }

  // List hooks (called by an owning list for its own items).
  virtual void BeforeAdded(TQKDatSList* list);
  virtual void AfterAdded(TQKDatSList* list);
  virtual void BeforeRemoved(TQKDatSList* list);
  virtual void AfterRemoved(TQKDatSList* former);

  // Position in the owning list; -1 when free.
  virtual int Index() const;
  virtual void Assign(const TQKDatSObject& source);
  virtual bool IsEqual(const TQKDatSObject* other) const;
  virtual int IndexOfChild(const TQKDatSObject* child) const;
  virtual std::string ClassName() const { return "TQKDatSObject"; }
  // A new object of the same class with the same definition (for Assign of
  // lists); empty when the class cannot be copied.
  virtual TQKDatSOwned<TQKDatSObject> Clone() const;
  // Frees the object (rows return to their pool). Never throws.
  virtual void Destroy() noexcept;

 protected:
  // Called for every notification passing through this object.
  virtual void ActOnNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                                 intptr_t flag);

  TQKDatSObject* owner_ = nullptr;
  uint16_t notifyLock_ = 0;
  friend class TQKDatSList;
  friend class TQKDatSTableRowList;
  friend class TQKDatSTable;
  friend class TQKDatSManager;
  friend class TQKDatSView;
  friend class TQKDatSMechBase;
  friend class TQKDatSAggregateList;
  friend class TQKDatSConstraintList;
  friend struct TQKDatSRowUndo;
};

inline void TQKDatSDestroyer::operator()(TQKDatSObject* o) const noexcept {
  if (o) o->Destroy();
}

// Keeps an object's notifications locked for a scope.
class TQKDatSNotifyLock {
 public:
  explicit TQKDatSNotifyLock(TQKDatSObject* o) noexcept : o_(o) { if (o_) o_->LockNotify(); }
  ~TQKDatSNotifyLock() { if (o_) o_->UnlockNotify(); }
  TQKDatSNotifyLock(const TQKDatSNotifyLock&) = delete;
  TQKDatSNotifyLock& operator=(const TQKDatSNotifyLock&) = delete;

 private:
  TQKDatSObject* o_;
};

class TQKDatSNamedObject : public TQKDatSObject {
 public:
  TQKDatSNamedObject() = default;
  const std::string& Name() const noexcept { return name_; }
  // Renames; error 1 when another item of the owning named list has the name.
  void SetName(std::string_view name);
  // The name before the rename in progress (during nkRenamed).
  const std::string& OldName() const noexcept { return oldName_; }
  // True once a name was given explicitly (else the class name is used).
  bool NameAssigned() const noexcept { return nameAssigned_; }
  std::string ClassName() const override { return "TQKDatSNamedObject"; }
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;

 protected:
  virtual void Renamed(const std::string& oldName);
  std::string name_;
  std::string oldName_;
  bool nameAssigned_ = false;
  friend class TQKDatSNamedList;
};

class TQKDatSBindedObject : public TQKDatSNamedObject {
 public:
  const std::string& SourceName() const noexcept { return sourceName_; }
  void SetSourceName(std::string_view s) { sourceName_ = s; }
  int32_t SourceID() const noexcept { return sourceID_; }
  void SetSourceID(int32_t id) { sourceID_ = id; }
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;

 protected:
  void Renamed(const std::string& oldName) override;
  std::string sourceName_;
  int32_t sourceID_ = -1;
};

// Growable list of objects; may own its items.
class TQKDatSList : public TQKDatSObject {
 public:
  explicit TQKDatSList(bool ownsItems) noexcept : owns_(ownsItems) {}
  ~TQKDatSList() override;

  int Count() const noexcept { return int(items_.size()); }
  TQKDatSObject* ItemI(int i) const noexcept { return items_[size_t(i)]; }
  bool OwnsItems() const noexcept { return owns_; }
  // Inserts at `index` (-1 appends). An owned item in another list is first
  // taken out of it (kept).
  virtual void Insert(TQKDatSObject* item, int index = -1);
  int Add(TQKDatSObject* item) { Insert(item, -1); return IndexOf(item); }
  // Takes `item` over and inserts it at `index` (-1 appends); returns it for
  // the caller to keep using. An owning list only. Once the list holds the
  // item it owns it, even when a later step of the insert failed; when the
  // insert fails before that, the item stays with `item` (and goes with it).
  template <typename T, typename D>
  T* Insert(std::unique_ptr<T, D>&& item, int index = -1) {
    T* raw = item.get();
    try {
      InsertOwned(raw, index);
    } catch (...) {
      if (raw && raw->Owner() == this) (void)item.release();
      throw;
    }
    (void)item.release();
    return raw;
  }
  // Deletes the item at `index`; an owned item is freed unless `keep`.
  virtual void Delete(int index, bool keep = false);
  void Remove(TQKDatSObject* item, bool keep = false);
  // Deletes from the last item to the first.
  virtual void Clear();
  int IndexOf(const TQKDatSObject* item) const noexcept;
  int IndexOfChild(const TQKDatSObject* child) const override { return IndexOf(child); }
  int Capacity() const noexcept { return int(items_.capacity()); }
  void SetCapacity(int c);
  std::string ClassName() const override { return "TQKDatSList"; }
  // Copies the items of another list of the same kind (through Clone).
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;

 protected:
  void Grow();
  void InsertRaw(TQKDatSObject* item, int index);
  void InsertOwned(TQKDatSObject* item, int index);
  // Called right after an item entered or left the array.
  virtual void ItemInserted(TQKDatSObject* /*item*/) {}
  virtual void ItemErased(TQKDatSObject* /*item*/) noexcept {}
  // Clear without notifications and exceptions (destructors).
  void ClearQuietly() noexcept;
  friend struct TQKDatSRowUndo;
  std::vector<TQKDatSObject*> items_;
  bool owns_;
};

// Typed view over a list's items.
template <typename T, typename Base = TQKDatSList>
class TQKDatSListOf : public Base {
 public:
  using Base::Base;
  T* operator[](int i) const noexcept { return static_cast<T*>(this->ItemI(i)); }
  T* Items(int i) const noexcept { return static_cast<T*>(this->ItemI(i)); }
};

// List with a case-insensitive name index.
class TQKDatSNamedList : public TQKDatSList {
 public:
  explicit TQKDatSNamedList(bool ownsItems) noexcept : TQKDatSList(ownsItems) {}
  using TQKDatSList::Insert;
  void Insert(TQKDatSObject* item, int index = -1) override;
  void Clear() override;
  // nullptr / -1 when missing.
  TQKDatSNamedObject* FindByName(std::string_view name) const noexcept;
  int IndexOfName(std::string_view name) const noexcept;
  // Error 2 when missing.
  TQKDatSNamedObject* ItemByName(std::string_view name) const;
  // base, base_1, base_2, ...: the first not in the list.
  std::string BuildUniqueName(std::string_view base) const;
  std::string ClassName() const override { return "TQKDatSNamedList"; }

 private:
  friend class TQKDatSNamedObject;
  void ItemInserted(TQKDatSObject* item) override;
  void ItemErased(TQKDatSObject* item) noexcept override;
  void IndexAdd(TQKDatSNamedObject* o);
  void IndexRemove(TQKDatSNamedObject* o, std::string_view name) noexcept;
  // Sorted by upper-cased name; duplicates accepted.
  std::vector<std::pair<std::string, TQKDatSNamedObject*>> index_;
};

// Counts the users of a shared object; -1 means not counted.
class TQKDatSRefCounter {
 public:
  explicit TQKDatSRefCounter(TQKDatSObject* owner) noexcept : owner_(owner) {}
  int32_t Count() const noexcept { return count_; }
  void SetCount(int32_t c) noexcept { count_ = c; }
  void AddRef() noexcept { if (count_ >= 0) ++count_; }
  // Frees the owner when the count falls to 0.
  void Release() noexcept;

 private:
  TQKDatSObject* owner_;
  int32_t count_ = -1;
};

}  // namespace qk
