// In-memory data storage: managers, tables, typed columns, rows with their
// versions and states, and the updates journal.
//
// The object tree: a manager owns its tables (and relations); a table owns
// its columns, its rows, its views and its constraints. Values of a row live
// in packed version buffers (one per version) laid out once per table by the
// column list: fixed offsets, a NULL bitmap, inline strings up to a limit and
// pointer-sized slots for out-of-line BLOBs and object references. Rows and
// version buffers come from per-table block pools.
//
// Views, sorting, constraints, relations with keys and aggregates build on
// the hooks kept here: every change of a row travels as a notification to its
// table, which hands it to the items of its view and constraint lists, and
// the row checks call the constraint list.
//
// Single-threaded: one thread at a time uses a manager and everything under it.
#pragma once

#include <cstdint>
#include <cstring>
#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanConvert.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanValue.h"

namespace qk {

class TQKDatSObject;
class TQKDatSList;
class TQKDatSManager;
class TQKDatSTable;
class TQKDatSColumn;
class TQKDatSColumnList;
class TQKDatSRow;
class TQKDatSTableRowList;
class TQKDatSNestedRowList;
class TQKDatSUpdatesJournal;
class TQKDatSRelation;
class TQKDatSColumnSublist;
class TQKDatSView;
class TQKDatSViewList;
class TQKDatSConstraintList;
class TQKDatSRelationList;
class TQKDatSRefCounter;
class TQKDatSTableExpressionDS;

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------
enum class TQKDatSNotifyKind : uint8_t {
  nkAdding, nkAdded, nkRemoving, nkRemoved, nkStructureChanged, nkRenamed,
  nkMechanismChanged, nkViewChanged, nkRowChanged, nkRowErrorChanged
};
using enum TQKDatSNotifyKind;

enum class TQKDatSRowState : uint8_t {
  rsInitializing, rsDetached, rsInserted, rsDeleted, rsModified, rsUnchanged,
  rsEditing, rsCalculating, rsChecking, rsDestroying, rsForceWrite,
  rsImportingCurent, rsImportingOriginal, rsImportingProposed
};
using enum TQKDatSRowState;
using TQKDatSRowStates = TQKSet<TQKDatSRowState, uint16_t>;
std::string_view QKDatSRowStateName(TQKDatSRowState s) noexcept;

enum class TQKDatSRowVersion : uint8_t { rvDefault, rvCurrent, rvOriginal, rvPrevious, rvProposed };
using enum TQKDatSRowVersion;

// The flag of nkRowChanged: what observers can still read of the values
// they saw before the change (views and aggregates use it to find the
// row's old place and take its old contribution out without a scan).
inline constexpr intptr_t QK_DATS_ROWCHANGE_UNKNOWN = 0;   // gone: find and recompute from the list
inline constexpr intptr_t QK_DATS_ROWCHANGE_PREVIOUS = 1;  // readable as rvPrevious during the notice
inline constexpr intptr_t QK_DATS_ROWCHANGE_SAME = 2;      // the values did not change (state only)

enum class TQKDatSLoadMode : uint8_t { ldNone, ldFetch, ldFetchAll, ldClearing, ldRefresh };
using enum TQKDatSLoadMode;

enum class TQKDatSCheckKind : uint8_t {
  ckRemove, ckInsert, ckDelete, ckUpdate, ckAccept, ckColumnChange, ckReject
};
using enum TQKDatSCheckKind;

// Options of a sort (views, unique keys).
enum class TQKSortOption : uint8_t { soNoCase, soNullLess, soDescending, soUnique, soPrimary };
using enum TQKSortOption;
using TQKSortOptions = TQKSet<TQKSortOption, uint8_t>;

// Comparison flags of CompareColumn / CompareRows.
inline constexpr int QK_DATS_CMP_NOCASE = 1;
inline constexpr int QK_DATS_CMP_PARTIAL = 2;
inline constexpr int QK_DATS_CMP_NULLFIRST = 4;
inline constexpr int QK_DATS_CMP_DESC = 8;
inline constexpr int QK_DATS_CMP_CACHE = 16;

// The component name of every storage error.
inline constexpr const char* QK_DATS_COMPONENT = "DatS";
// Raises the catalogued storage error `code`.
[[noreturn]] void QKDatSError(int code, const TQKFmtArgs& args = {});

// ---------------------------------------------------------------------------
// Wide-string collation hook
// ---------------------------------------------------------------------------
// Compares two UTF-16 strings over their whole lengths (the caller applies the
// partial and length rules): <0, 0, >0. `noCase` asks for a case-insensitive
// order, `locale` is the table's locale id. The default is the collation
// layer (QKDatSCollationCompare, below); QKDatSDefaultWideCompare orders by
// code point and folds only ASCII letters.
using TQKDatSWideCompare = int (*)(const char16_t* a, size_t la, const char16_t* b, size_t lb,
                                   bool noCase, uint32_t locale);
void QKDatSSetWideCompare(TQKDatSWideCompare proc) noexcept;  // nullptr restores the default
TQKDatSWideCompare QKDatSWideCompareProc() noexcept;
int QKDatSDefaultWideCompare(const char16_t* a, size_t la, const char16_t* b, size_t lb,
                             bool noCase, uint32_t locale) noexcept;

// ---------------------------------------------------------------------------
// Expressions: what a compiled expression needs from a table and what the
// table needs from a compiled expression.
// ---------------------------------------------------------------------------
// The table's side: columns by name and the values of a current row.
class IQKDatSExpressionDS {
 public:
  virtual ~IQKDatSExpressionDS() = default;
  virtual int VarIndex(std::string_view name) const = 0;  // column index, -1 if none
  virtual TQKDataType VarType(int index) const = 0;
  virtual TQKValue GetVarData(int index) const = 0;       // current row, rvDefault
  virtual void SetVarData(int index, const TQKValue& v) = 0;
  virtual TQKDatSRow* Position() const = 0;
  virtual void SetPosition(TQKDatSRow* row) = 0;
  virtual int RowNum() const = 0;  // position of the row in its list + 1; 0 without
  // The version of the current row that column reads see (rvDefault unless
  // the owner asks for another one, as aggregates do for a row's previous
  // values).
  virtual TQKDatSRowVersion Version() const { return TQKDatSRowVersion::rvDefault; }
  // Accumulated value of sub-aggregate i (aggregate data sources); Null here.
  virtual void GetSubAggregateValue(int /*index*/, TQKValue& value) const { value = TQKValue::Null(); }
};

// A compiled expression evaluated against its data source's current row.
class IQKDatSEvaluator {
 public:
  virtual ~IQKDatSEvaluator() = default;
  virtual TQKValue Evaluate() = 0;
  // Filters and checks: true only for a Boolean true (Null is false).
  virtual bool EvaluateCondition() {
    TQKValue v = Evaluate();
    return !v.IsEmpty() && v.AsBoolean();
  }
  // Aggregate expressions: the aggregate calls in the order written, their
  // kind (0 SUM, 1 AVG, 2 COUNT, 3 MIN, 4 MAX) and the argument of call i
  // for the current row ("*" for COUNT(*)).
  virtual int SubAggregateCount() { return 0; }
  virtual int SubAggregateKind(int /*index*/) { return 0; }
  virtual TQKValue EvaluateSubAggregateArg(int /*index*/) { return TQKValue::Null(); }
  // The type of the result when the compiler knows it (dtUnknown: any).
  virtual TQKDataType ResultType() { return dtUnknown; }
};

// Compiles `expression` against `ds`; `target` is the column whose value the
// expression computes (nullptr for filters and checks); `kindFlags` as the
// expression engine defines them (0 for column expressions).
using TQKDatSExpressionCompiler = std::function<std::unique_ptr<IQKDatSEvaluator>(
    const std::string& expression, IQKDatSExpressionDS& ds, TQKDatSColumn* target, int kindFlags)>;
// The process-wide compiler. Without one installed (nullptr restores that),
// column expressions compile with the library's expression engine
// (QKDatSEngineCompile).
void QKDatSSetExpressionCompiler(TQKDatSExpressionCompiler c);
const TQKDatSExpressionCompiler& QKDatSExpressionCompiler();
std::unique_ptr<IQKDatSEvaluator> QKDatSEngineCompile(const std::string& expression, IQKDatSExpressionDS& ds,
                                                      TQKDatSColumn* target, int kindFlags);

// ---------------------------------------------------------------------------
// Block pool: fixed-size blocks carved from large chunks.
// ---------------------------------------------------------------------------
class TQKDatSPool {
 public:
  TQKDatSPool() noexcept = default;
  ~TQKDatSPool();
  TQKDatSPool(const TQKDatSPool&) = delete;
  TQKDatSPool& operator=(const TQKDatSPool&) = delete;

  // Sets the block size (rounded up to 8); only while no block is live.
  void Init(size_t blockSize);
  size_t BlockSize() const noexcept { return blockSize_; }
  size_t LiveCount() const noexcept { return live_; }
  size_t BytesReserved() const noexcept { return reserved_; }

  void* Alloc() {
    if (free_) {
      FreeNode* n = free_;
      free_ = n->next;
      ++live_;
      return n;
    }
    // Compared as a distance: before the first chunk both ends are null and
    // adding to a null pointer is undefined.
    if (size_t(bumpEnd_ - bump_) >= blockSize_) {
      void* p = bump_;
      bump_ += blockSize_;
      ++live_;
      return p;
    }
    return AllocSlow();
  }
  void Free(void* p) noexcept {
    auto* n = static_cast<FreeNode*>(p);
    n->next = free_;
    free_ = n;
    --live_;
  }
  // Calls f(block) for every live block (slow: for clean-up only).
  void ForEachLive(const std::function<void(void*)>& f) const;
  // Frees every chunk; the caller guarantees that no block is in use.
  void Release() noexcept;

 private:
  struct FreeNode { FreeNode* next; };
  void* AllocSlow();
  std::vector<std::pair<char*, size_t>> chunks_;
  FreeNode* free_ = nullptr;
  char* bump_ = nullptr;
  char* bumpEnd_ = nullptr;
  size_t blockSize_ = 0;
  size_t live_ = 0;
  size_t reserved_ = 0;
};

// Freed large pool chunks are kept for reuse up to a limit (64 MiB by
// default, none under AddressSanitizer); these set the limit and free them.
void QKDatSSetChunkCacheLimit(size_t bytes);
void QKDatSTrimChunkCache();

// ---------------------------------------------------------------------------
// Object base, lists, names
// ---------------------------------------------------------------------------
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
  // lists); nullptr when the class cannot be copied.
  virtual TQKDatSObject* Clone() const { return nullptr; }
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

// ---------------------------------------------------------------------------
// Views and constraints: the hooks the table keeps for them
// ---------------------------------------------------------------------------
// Base of the objects in a table's view list. The table hands every
// notification that passes it to the views (HandleNotification); loads
// suspend them and rebuild them at the end.
class TQKDatSViewBase : public TQKDatSNamedObject {
 public:
  std::string ClassName() const override { return "TQKDatSViewBase"; }
  virtual void Invalidate() {}
  virtual void Rebuild() {}
  virtual bool Usable() const { return false; }
  // False while the row list must be rebuilt.
  virtual bool Valid() const { return false; }
  // Called when the view list is enabled or disabled (loads).
  virtual void ListEnabledChanged(bool /*enabled*/) {}
  // The table's columns, case rule or locale changed: whatever the view
  // resolved against them is resolved again and the rows rebuilt.
  virtual void ReapplyMechanisms() { Rebuild(); }
};

class TQKDatSViewList : public TQKDatSListOf<TQKDatSViewBase, TQKDatSNamedList> {
 public:
  TQKDatSViewList() noexcept : TQKDatSListOf(true) {}
  bool Enabled() const noexcept { return disabled_ == 0; }
  void Disable();
  // Re-enables; when enabled, every view is told and rebuilt. Errors of the
  // rebuild are swallowed when `swallowErrors` (end of a load).
  void Enable(bool swallowErrors = false);
  void RebuildAll();
  // ReapplyMechanisms on every usable view; the first error propagates
  // after all were tried.
  void ReapplyAll();
  // The first valid, usable view of the table's own rows whose only
  // mechanism is a sort (a row-state filter with the default states aside)
  // matching `columns` under `options` / `excluded` (see
  // IQKDataMechSort::Matches: the text A matches a sort on A;B, not on
  // AB;C); nullptr when none.
  TQKDatSView* FindSortedView(std::string_view columns, TQKSortOptions options = {},
                              TQKSortOptions excluded = {}) const;
  std::string ClassName() const override { return "TQKDatSViewList"; }

 private:
  int disabled_ = 0;
};

// Base of the objects in a table's constraint list. A constraint is active
// while its own Enforce, its list's Enforce and the manager's
// EnforceConstraints are all on; only active constraints take part in row
// checks.
class TQKDatSConstraintBase : public TQKDatSNamedObject {
 public:
  std::string ClassName() const override { return "TQKDatSConstraintBase"; }
  bool Enforce() const noexcept { return enforce_; }
  // Re-evaluates the activity; an error while becoming active switches
  // Enforce off again and propagates.
  virtual void SetEnforce(bool v);
  bool Active() const noexcept { return active_; }
  bool ColumnLevel() const noexcept { return columnLevel_; }
  void SetColumnLevel(bool v) noexcept { columnLevel_ = v; }
  // Replaces the default text of the violation error when set.
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string_view m) { message_ = std::string(m); }
  // Checks a row (raises on violation).
  virtual void Check(TQKDatSRow* row, TQKDatSCheckKind kind) = 0;
  virtual bool AcceptsRow(TQKDatSRow* /*row*/) { return true; }
  // For foreign keys: the parent table; nullptr for other constraints.
  virtual TQKDatSTable* RelatedTable() const { return nullptr; }
  // Recomputes the activity (see the class comment).
  void UpdateActivity();
  // The table of the list that owns the constraint.
  TQKDatSTable* Table() const noexcept;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;

 protected:
  // Prepares (active) or releases (inactive) what the checks need.
  virtual void ActivityChanged(bool /*active*/) {}
  void AfterAdded(TQKDatSList* list) override;
  void BeforeRemoved(TQKDatSList* list) override;
  void AfterRemoved(TQKDatSList* former) override;
  // Switches Enforce off after a definition change (the owner switches it
  // on again).
  void Invalidate();
  friend class TQKDatSConstraintList;
  bool enforce_ = true;
  bool active_ = false;
  bool columnLevel_ = false;
  std::string message_;
};

class TQKDatSUniqueConstraint;
class TQKDatSCheckConstraint;
class TQKDatSForeignKeyConstraint;

class TQKDatSConstraintList : public TQKDatSListOf<TQKDatSConstraintBase, TQKDatSNamedList> {
 public:
  TQKDatSConstraintList() noexcept : TQKDatSListOf(true) {}
  bool Enforce() const noexcept { return enforce_; }
  // Re-evaluates every constraint's activity; the first error propagates
  // after all were tried.
  virtual void SetEnforce(bool v);
  // Runs every active constraint whose column level matches.
  void CheckRow(TQKDatSRow* row, TQKDatSCheckKind kind, bool columnLevel);
  bool HasColumnLevel() const noexcept;
  // Hook of the column option coUnique (a unique constraint per column).
  virtual void UniqueColumnChanged(TQKDatSColumn* column, bool unique);
  void UpdateActivity();
  TQKDatSTable* Table() const noexcept;

  // Constraints created here are enabled at once.
  TQKDatSUniqueConstraint* AddUK(std::string_view name, std::string_view columns, bool primary = false);
  TQKDatSUniqueConstraint* AddUK(std::string_view name, TQKDatSColumn* column, bool primary = false);
  TQKDatSCheckConstraint* AddCheck(std::string_view name, std::string_view expression,
                                   bool columnLevel = false, std::string_view message = {});
  TQKDatSForeignKeyConstraint* AddFK(std::string_view name, TQKDatSTable* parent,
                                     std::string_view parentColumns, std::string_view childColumns);
  // The unique constraint whose ColumnNames equal `columns` (no case).
  TQKDatSUniqueConstraint* FindUnique(std::string_view columns) const noexcept;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  std::string ClassName() const override { return "TQKDatSConstraintList"; }

 private:
  template <typename T>
  T* AddEnabled(T* c);
  bool enforce_ = true;
};

// ---------------------------------------------------------------------------
// Relations
// ---------------------------------------------------------------------------
// A parent-child link between two tables of one manager: nested (a
// reference column of the parent and the dtParentRowRef column of the
// child) or by key columns, optionally backed by a unique constraint of
// the parent and a foreign key of the child. Every setter validates and
// resets what it set on a violation (error 36).
class TQKDatSRelation : public TQKDatSNamedObject {
 public:
  TQKDatSRelation();
  ~TQKDatSRelation() override;
  std::string ClassName() const override { return "TQKDatSRelation"; }
  TQKDatSTable* ParentTable() const noexcept { return parentTable_; }
  TQKDatSTable* ChildTable() const noexcept { return childTable_; }
  const std::string& ParentColumnNames() const noexcept { return parentColumnNames_; }
  const std::string& ChildColumnNames() const noexcept { return childColumnNames_; }
  bool Nested() const noexcept { return nested_; }
  TQKDatSUniqueConstraint* ParentKeyConstraint() const noexcept { return parentKey_; }
  TQKDatSForeignKeyConstraint* ChildKeyConstraint() const noexcept { return childKey_; }
  void SetParentTable(TQKDatSTable* t);
  void SetChildTable(TQKDatSTable* t);
  void SetParentColumnNames(std::string_view s);
  void SetChildColumnNames(std::string_view s);
  void SetNested(bool v);
  void SetParentKeyConstraint(TQKDatSUniqueConstraint* c);
  void SetChildKeyConstraint(TQKDatSForeignKeyConstraint* c);
  // Resolved columns of each side.
  const TQKDatSColumnSublist& ParentColumns() const noexcept;
  const TQKDatSColumnSublist& ChildColumns() const noexcept;
  // Both tables, both column texts and both resolved lists are set.
  bool Complete() const noexcept;
  // The single column of a side (nullptr when it names none or several).
  TQKDatSColumn* ParentColumn() const;
  TQKDatSColumn* ChildColumn() const;
  // Forgets a table that goes away.
  void TableRemoved(TQKDatSTable* t) noexcept;
  // Forgets a constraint that goes away; clears a side whose column is
  // removed or renamed.
  void ConstraintRemoved(TQKDatSConstraintBase* c) noexcept;
  void ColumnChanged(TQKDatSColumn* c) noexcept;
  // Follows a column rename in the side's column text.
  void ColumnRenamed(TQKDatSColumn* c) noexcept;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSObject* Clone() const override;

 private:
  void Resolve() noexcept;
  void Validate();
  TQKDatSTable* parentTable_ = nullptr;
  TQKDatSTable* childTable_ = nullptr;
  std::string parentColumnNames_, childColumnNames_;
  bool nested_ = false;
  TQKDatSUniqueConstraint* parentKey_ = nullptr;
  TQKDatSForeignKeyConstraint* childKey_ = nullptr;
  std::unique_ptr<TQKDatSColumnSublist> parentCols_, childCols_;
};

class TQKDatSRelationList : public TQKDatSListOf<TQKDatSRelation, TQKDatSNamedList> {
 public:
  TQKDatSRelationList() noexcept : TQKDatSListOf(true) {}
  // Adds a nested relation from a parent's reference column to a child's
  // dtParentRowRef column.
  TQKDatSRelation* AddNested(std::string_view name, TQKDatSTable* parent, std::string_view parentColumn,
                             TQKDatSTable* child, std::string_view childColumn);
  // Adds a key relation (error 36 when invalid).
  TQKDatSRelation* AddKeyed(std::string_view name, TQKDatSTable* parent, std::string_view parentColumns,
                            TQKDatSTable* child, std::string_view childColumns);
  // Prefers a complete relation, else the first match.
  TQKDatSRelation* FindRelation(const TQKDatSTable* parent, const TQKDatSTable* child,
                                bool nestedOnly) const noexcept;
  TQKDatSRelation* FindNestedOfParent(const TQKDatSTable* parent, const TQKDatSColumn* column) const noexcept;
  TQKDatSRelation* FindNestedOfChild(const TQKDatSTable* child) const noexcept;
  std::vector<TQKDatSRelation*> ChildRelations(const TQKDatSTable* parent) const;
  std::vector<TQKDatSRelation*> ParentRelations(const TQKDatSTable* child) const;
  // Removes the relations in which the table is parent or child.
  void RemoveTable(TQKDatSTable* t);
  std::string ClassName() const override { return "TQKDatSRelationList"; }
};

// ---------------------------------------------------------------------------
// Columns
// ---------------------------------------------------------------------------
// How a column's value is stored in a version buffer.
enum class TQKDatSStorage : uint8_t {
  skFixed,     // fixed-size value
  skAnsi,      // 16-bit length, chars, zero byte
  skWide,      // 16-bit length, UTF-16 chars, zero word
  skBytes,     // 16-bit length, bytes
  skBlob,      // pointer + 32-bit length (out-of-line block)
  skObject,    // interface pointer (counted)
  skRef        // reference slot of the row (not in the buffers)
};
using enum TQKDatSStorage;

// Prepared layout of one column (what the hot paths read).
struct TQKDatSColumnLayout {
  uint32_t offset = 0;     // data offset in a version buffer
  uint32_t size = 0;       // Size of string columns (max characters / bytes)
  uint32_t nullByte = 0;   // offset of the NULL byte in a version buffer
  uint16_t storage = 0;    // bytes in a version buffer
  uint8_t nullMask = 0;
  TQKDataType type = dtUnknown;
  TQKDatSStorage kind = skFixed;
  uint8_t charSize = 1;    // 2 for wide strings and memos
  bool blobTerminator = false;  // BLOB blocks end with a zero char
  int16_t refSlot = -1;
};

class TQKDatSColumn : public TQKDatSBindedObject {
 public:
  TQKDatSColumn();
  ~TQKDatSColumn() override;
  std::string ClassName() const override { return "TQKDatSColumn"; }
  TQKDatSObject* Clone() const override;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;

  TQKDatSColumnList* ColumnList() const noexcept;
  TQKDatSTable* Table() const noexcept;
  // Index in the column list (cached while prepared).
  int Index() const override;

  TQKDataType DataType() const noexcept { return dataType_; }
  void SetDataType(TQKDataType t);
  TQKDataType SourceDataType() const noexcept { return sourceDataType_; }
  void SetSourceDataType(TQKDataType t);
  TQKDataAttributes Attributes() const noexcept { return attributes_; }
  void SetAttributes(TQKDataAttributes a);
  TQKDataOptions Options() const noexcept { return options_; }
  void SetOptions(TQKDataOptions o);
  // Options after the table's callback adjusted them.
  TQKDataOptions ActualOptions() const;
  int32_t Size() const noexcept { return size_; }
  void SetSize(int32_t v);
  int32_t Precision() const noexcept { return precision_; }
  void SetPrecision(int32_t v);
  int32_t Scale() const noexcept { return scale_; }
  void SetScale(int32_t v);
  int32_t SourceSize() const noexcept { return sourceSize_; }
  void SetSourceSize(int32_t v);
  int32_t SourcePrecision() const noexcept { return sourcePrecision_; }
  void SetSourcePrecision(int32_t v);
  int32_t SourceScale() const noexcept { return sourceScale_; }
  void SetSourceScale(int32_t v);
  bool AutoIncrement() const noexcept { return autoIncrement_; }
  void SetAutoIncrement(bool v);
  // The dataset's switch: also sets caAutoInc, caAllowNull, the options and
  // the seed/step -1 (client keys -1, -2, ...), or undoes all of it.
  void SetAutoIncrementFull(bool v);
  int32_t AutoIncrementSeed() const noexcept { return seed_; }
  void SetAutoIncrementSeed(int32_t v);
  int32_t AutoIncrementStep() const noexcept { return step_; }
  void SetAutoIncrementStep(int32_t v);
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);
  const std::string& OriginColName() const noexcept { return originColName_; }
  void SetOriginColName(std::string_view s);

  bool AllowNull() const noexcept { return attributes_.Has(caAllowNull); }
  bool IsBlob() const noexcept { return attributes_.Has(caBlobData); }
  bool IsReference() const noexcept { return dataType_ >= dtRowSetRef && dataType_ <= dtParentRowRef; }
  bool IsCalculated() const noexcept { return attributes_.Has(caCalculated); }
  IQKDatSEvaluator* Evaluator() const noexcept { return evaluator_.get(); }
  // The prepared layout (valid while the column list is prepared).
  const TQKDatSColumnLayout& Layout() const;
  // Last generated auto-increment value.
  int64_t LastAutoIncValue() const noexcept { return lastAutoInc_; }
  void SetLastAutoIncValue(int64_t v) noexcept { lastAutoInc_ = v; }

  static bool AutoIncrementAllowed(TQKDataType t) noexcept;

 protected:
  void Renamed(const std::string& oldName) override;

 private:
  friend class TQKDatSColumnList;
  friend class TQKDatSTable;
  friend class TQKDatSRow;
  friend class TQKDatSUniqueConstraint;
  // Refuses a change while the table has rows (error 38).
  void CheckChange() const;
  void Changed();
  void ApplyTypeRules();
  void ApplyAttributeRules(TQKDataAttributes old);

  TQKDataType dataType_ = dtUnknown;
  TQKDataType sourceDataType_ = dtUnknown;
  TQKDataAttributes attributes_{caAllowNull};
  TQKDataOptions options_{coAllowNull, coInUpdate, coInWhere};
  int32_t size_ = 0, precision_ = 0, scale_ = 0;
  int32_t sourceSize_ = 0, sourcePrecision_ = 0, sourceScale_ = 0;
  bool autoIncrement_ = false;
  int32_t seed_ = 1, step_ = 1;
  std::string expression_;
  std::string originColName_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
  int index_ = -1;
  int64_t lastAutoInc_ = 0;
};

// The table's expression data source.
class TQKDatSTableExpressionDS : public IQKDatSExpressionDS {
 public:
  explicit TQKDatSTableExpressionDS(TQKDatSTable* t) noexcept : table_(t) {}
  int VarIndex(std::string_view name) const override;
  TQKDataType VarType(int index) const override;
  TQKValue GetVarData(int index) const override;
  void SetVarData(int index, const TQKValue& v) override;
  TQKDatSRow* Position() const override { return row_; }
  void SetPosition(TQKDatSRow* row) override { row_ = row; }
  int RowNum() const override;
  TQKDatSRowVersion Version() const override { return version_; }
  void SetVersion(TQKDatSRowVersion v) noexcept { version_ = v; }
  TQKDatSTable* Table() const noexcept { return table_; }

 private:
  TQKDatSTable* table_;
  TQKDatSRow* row_ = nullptr;
  TQKDatSRowVersion version_ = TQKDatSRowVersion::rvDefault;
};

using TQKDatSCalculateRowHandler = std::function<void(TQKDatSRow* row)>;

class TQKDatSColumnList : public TQKDatSListOf<TQKDatSColumn, TQKDatSNamedList> {
 public:
  explicit TQKDatSColumnList(TQKDatSTable* table);
  ~TQKDatSColumnList() override;
  std::string ClassName() const override { return "TQKDatSColumnList"; }

  TQKDatSTable* Table() const noexcept { return table_; }
  // Adds a new column (named and typed; Size for string types).
  TQKDatSColumn* Add(std::string_view name, TQKDataType type, int32_t size = -1);
  TQKDatSColumn* ColumnByName(std::string_view name) const;     // error 2 when missing
  TQKDatSColumn* FindColumn(std::string_view name) const noexcept;
  // The first column with this source name (no case) / source id; nullptr.
  TQKDatSColumn* FindColumnBySourceName(std::string_view sourceName) const noexcept;
  TQKDatSColumn* FindColumnBySourceID(int32_t sourceID) const noexcept;

  uint16_t MaxInlineStringSize() const noexcept { return maxInline_; }
  void SetMaxInlineStringSize(uint16_t v);

  bool Prepared() const noexcept { return prepared_; }
  // Lays the columns out (error 3, 4, 21; compile errors propagate). On
  // failure the layout stays discarded.
  void Prepare();
  void Unprepare() noexcept;

  // Layout facts (valid while prepared).
  uint32_t DataSize() const noexcept { return dataSize_; }
  uint32_t BufferSize() const noexcept { return bufferSize_; }
  uint32_t NullBytes() const noexcept { return nullBytes_; }
  int RefCount() const noexcept { return refCount_; }
  uint32_t RefSlotsOffset() const noexcept { return refOffset_; }
  int ParentRowRefColumn() const noexcept { return parentRefColumn_; }
  int ParentTableColumn() const noexcept { return parentTableColumn_; }
  bool HasCalculated() const noexcept { return hasCalculated_; }
  bool HasDefaults() const noexcept { return hasDefaults_; }
  bool HasExpressionsOrAutoInc() const noexcept { return hasExprOrAutoInc_; }
  bool HasReferences() const noexcept { return refCount_ > 0; }
  bool NeedsCleanup() const noexcept { return needsCleanup_; }
  const TQKDatSColumnLayout* Layouts() const noexcept { return layouts_.data(); }
  TQKDatSPool& RowPool() noexcept { return rowPool_; }
  TQKDatSPool& VersionPool() noexcept { return versionPool_; }

  TQKDatSCalculateRowHandler OnCalculateRow;

 protected:
  void ActOnNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                         intptr_t flag) override;

 private:
  friend class TQKDatSTable;
  friend class TQKDatSRow;
  friend class TQKDatSTableRowList;
  friend class TQKDatSNestedRowList;
  friend class TQKDatSRowWriter;
  TQKDatSTable* table_;
  uint16_t maxInline_ = 8000;
  bool prepared_ = false;
  bool hasCalculated_ = false, hasDefaults_ = false, hasExprOrAutoInc_ = false;
  bool needsCleanup_ = false;
  uint32_t dataSize_ = 0, bufferSize_ = 0, nullBytes_ = 0, refOffset_ = 0;
  int refCount_ = 0;
  int parentRefColumn_ = -1, parentTableColumn_ = -1;
  std::vector<TQKDatSColumnLayout> layouts_;
  std::vector<int> autoIncColumns_;
  TQKDatSPool rowPool_;
  TQKDatSPool versionPool_;
};

// A list of columns of one table (sort keys, compared columns).
class TQKDatSColumnSublist {
 public:
  TQKDatSColumnSublist() = default;
  // Resolves ";"-separated names ("*" all columns); error 2 for a missing name.
  void Fill(TQKDatSTable* table, std::string_view names);
  void Add(TQKDatSColumn* c) { columns_.push_back(c); }
  void Clear() noexcept { columns_.clear(); }
  int Count() const noexcept { return int(columns_.size()); }
  TQKDatSColumn* operator[](int i) const noexcept { return columns_[size_t(i)]; }
  bool Contains(const TQKDatSColumn* c) const noexcept;
  std::string Names() const;

 private:
  std::vector<TQKDatSColumn*> columns_;
};

// Per-column cache of the other row's values in CompareRows (flag 16).
struct TQKDatSCompareRowsCache {
  struct Entry {
    const void* data = nullptr;
    uint32_t length = 0;
    bool isNull = false;
    bool filled = false;
  };
  std::vector<Entry> entries;
  void Reset() noexcept { entries.clear(); }
};

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------
// Extra parts of a row that most rows never need.
struct TQKDatSRowExt {
  int pendingColumn = -1;
  const void* pendingData = nullptr;
  uint32_t pendingLength = 0;
  std::unique_ptr<EQKError> error;
  bool locked = false;
  int64_t lockSerial = 0;
  bool Empty() const noexcept { return pendingColumn < 0 && !error && !locked; }
};

class TQKDatSRow final : public TQKDatSObject {
 public:
  std::string ClassName() const override { return "TQKDatSRow"; }
  TQKDatSTable* Table() const noexcept { return table_; }
  TQKDatSRowState State() const noexcept { return state_; }
  TQKDatSRowState PrevState() const noexcept { return prevState_; }
  int32_t RowID() const noexcept { return rowID_; }
  int Index() const override;
  // Frees the row: removes it from its list (views and journal are told),
  // unlinks it from its parent and frees its versions.
  void Destroy() noexcept override;
  void Free() noexcept { Destroy(); }

  // The buffer a version means in the current state (nullptr when none).
  uint8_t* GetBuffer(TQKDatSRowVersion v) const noexcept;
  bool HasVersion(TQKDatSRowVersion v) const noexcept { return GetBuffer(v) != nullptr; }
  // The cell of a fixed-size column (`l` its layout) in version `v`;
  // nullptr for NULL. The read of plans chosen once (sort keys, filters):
  // no type checks, inline for the common states.
  inline const uint8_t* FixedCell(const TQKDatSColumnLayout& l, int column,
                                  TQKDatSRowVersion v = rvDefault) const noexcept;

  // ---- values ----
  bool IsNull(int column, TQKDatSRowVersion v = rvDefault) const;
  // Pointer form: false for NULL; strings point to the first character with
  // the length in characters; BLOBs to the block and its length.
  // `expectedLength` (non-zero) must equal the fixed size of the type (error 10).
  bool GetData(int column, TQKDatSRowVersion v, const void*& data, uint32_t& length,
               uint32_t expectedLength = 0) const;
  // Copy form: copies into `dest` of `capacity` bytes (strings and BLOBs with
  // their terminator); error 32 when it does not fit.
  bool GetDataCopy(int column, TQKDatSRowVersion v, void* dest, size_t capacity, uint32_t& length) const;
  // Stores a value into the rvDefault version; nullptr stores NULL. Lengths
  // are in characters for strings, bytes otherwise (0 for fixed-size types).
  void SetData(int column, const void* data, size_t length = 0);
  // Through the value type.
  TQKValue GetValue(int column, TQKDatSRowVersion v = rvDefault) const;
  TQKValue GetValue(std::string_view column, TQKDatSRowVersion v = rvDefault) const;
  void SetValue(int column, const TQKValue& value);
  void SetValue(std::string_view column, const TQKValue& value);
  // Fetched-columns bitmap.
  bool Fetched(int column) const noexcept;
  void SetFetched(int column, bool v = true) noexcept;
  // BLOBs (error 9 for a column without caBlobData). SetBlobLength replaces
  // the value by a block of `length` units for the caller to fill.
  void* SetBlobLength(int column, size_t length);
  bool GetBlobData(int column, TQKDatSRowVersion v, const void*& data, uint32_t& length) const;

  // ---- references ----
  TQKDatSNestedRowList* NestedRows(int column) const;     // error 26
  TQKDatSRow* NestedRow(int column) const;                // error 25
  void SetNestedRow(int column, TQKDatSRow* row);         // error 25
  TQKDatSRow* ParentRow() const;                          // error 24
  void SetParentRow(TQKDatSRow* parent);                  // errors 23, 24

  // ---- comparison ----
  int CompareColumn(int column, const void* data1, int flags, uint32_t length1, const void* data2,
                    uint32_t length2) const;
  int CompareRows(const TQKDatSColumnSublist* columns, const TQKDatSColumnSublist* descColumns,
                  const TQKDatSColumnSublist* noCaseColumns, TQKDatSRowVersion version, int flags,
                  int count, TQKDatSRow* other, const TQKDatSColumnSublist* otherColumns = nullptr,
                  TQKDatSCompareRowsCache* cache = nullptr) const;

  // ---- states ----
  void BeginEdit();
  void EndEdit();
  void CancelEdit();
  void Delete(bool keep = false);
  void AcceptChanges(bool cascade = true);
  void RejectChanges(bool cascade = true);
  void ClearValues(bool initialize);
  // The row lock of pessimistic locking (error 40 when locked already).
  // `txSerial` is the connection's transaction serial when the lock was
  // taken: at unlock the adapter commits or rolls back only when the
  // connection's serial still equals it. Unlock and the accept or reject
  // of the row's changes drop the lock and its serial.
  void Lock();
  void Lock(int64_t txSerial);
  void Unlock();
  bool Locked() const noexcept { return ext_ && ext_->locked; }
  // The serial the lock was taken with; 0 when unlocked or locked without.
  int64_t LockSerial() const noexcept { return ext_ && ext_->locked ? ext_->lockSerial : 0; }
  EQKError* RowError() const noexcept { return ext_ ? ext_->error.get() : nullptr; }
  void SetRowError(std::unique_ptr<EQKError> e);
  void ClearRowError();
  bool HasErrors() const noexcept { return RowError() != nullptr; }
  // Runs the checks of an operation (constraints, NOT NULL, nested rows).
  void CheckRow(TQKDatSCheckKind kind);
  // Evaluates the calculated columns (and the calculate-row handler).
  void Calculate();

  // ---- journal ----
  int64_t JournalSequence() const noexcept { return jSeq_; }
  TQKDatSRow* JournalNext() const noexcept { return jNext_; }
  TQKDatSRow* JournalPrev() const noexcept { return jPrev_; }

  // State changes that run one operation (restore with the saved pair).
  struct TQKStateSave { TQKDatSRowState state, prev; };
  TQKStateSave EnterState(TQKDatSRowState s) noexcept;
  void RestoreState(TQKStateSave s) noexcept { state_ = s.state; prevState_ = s.prev; }
  // Cascade of an accept or reject to referencing rows, and the lock's release.
  void ResolveReferencing(TQKDatSCheckKind kind, bool cascade);
  // Sets the state directly (the dataset's rsForceWrite working rows).
  void SetStateRaw(TQKDatSRowState s, TQKDatSRowState prev) noexcept { state_ = s; prevState_ = prev; }

 private:
  friend class TQKDatSTable;
  friend class TQKDatSTableRowList;
  friend class TQKDatSNestedRowList;
  friend class TQKDatSUpdatesJournal;
  friend class TQKDatSRowWriter;
  friend struct TQKDatSRowUndo;
  explicit TQKDatSRow(TQKDatSTable* t) noexcept;
  ~TQKDatSRow() override;

  const TQKDatSColumnLayout& L(int column) const;
  uint8_t* FetchedBits() const noexcept { return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(this + 1)); }
  void** RefSlots() const noexcept;
  uint8_t* AllocBuffer(bool zero) const;
  uint8_t* CopyBuffer(const uint8_t* src) const;
  void FreeBuffer(uint8_t*& b) const noexcept;
  void EmptyBuffer(uint8_t* b) const noexcept;
  // Stores into buffer `b` without state checks.
  void StoreData(uint8_t* b, int column, const TQKDatSColumnLayout& l, const void* data, size_t length);
  void StoreValue(int column, const TQKValue& value);
  void ColumnChangeCheck(int column, const void* data, size_t length);
  TQKDatSRowExt& Ext();
  void TrimExt() noexcept;
  // `flag` (nkRowChanged): one of QK_DATS_ROWCHANGE_*.
  void NotifyChanged(TQKDatSNotifyKind kind = nkRowChanged, intptr_t flag = QK_DATS_ROWCHANGE_UNKNOWN);
  void Register();
  void Unregister() noexcept;
  void InitAutoIncAndDefaults();
  void ResetFetched(bool all) noexcept;
  void DestroyRefs() noexcept;
  void UnlinkFromParent() noexcept;
  void DoCancelEdit(bool notify);
  void RemoveFromTable(bool keep);
  void RemoveInScope();
  void CheckRejectKeys();
  void ForEachNested(const std::function<void(TQKDatSRow*)>& f) const;

  // The small fields first: they fill the tail of the object base.
  int32_t rowID_ = -1;
  TQKDatSRowState state_ = rsDetached;
  TQKDatSRowState prevState_ = rsDetached;
  TQKDatSTable* table_;
  uint8_t* original_ = nullptr;
  uint8_t* current_ = nullptr;
  uint8_t* proposed_ = nullptr;
  TQKDatSRow* jNext_ = nullptr;
  TQKDatSRow* jPrev_ = nullptr;
  int64_t jSeq_ = -1;
  TQKDatSRowExt* ext_ = nullptr;
  // The row block continues with the fetched bitmap and the reference slots.
};

// ---------------------------------------------------------------------------
// Row lists
// ---------------------------------------------------------------------------
// A list of rows that does not own them.
class TQKDatSRowListBase : public TQKDatSListOf<TQKDatSRow> {
 public:
  TQKDatSRowListBase() noexcept : TQKDatSListOf(false) {}
  explicit TQKDatSRowListBase(bool owns) noexcept : TQKDatSListOf(owns) {}
  std::string ClassName() const override { return "TQKDatSRowListBase"; }
};

// The table's rows: owns them and numbers them.
class TQKDatSTableRowList final : public TQKDatSRowListBase {
 public:
  explicit TQKDatSTableRowList(TQKDatSTable* t) noexcept : TQKDatSRowListBase(true), table_(t) {}
  ~TQKDatSTableRowList() override;
  std::string ClassName() const override { return "TQKDatSTableRowList"; }
  TQKDatSTable* Table() const noexcept { return table_; }
  // Adds a row of this table (state rules and checks as the row's state
  // machine says); -1 appends.
  void Insert(TQKDatSObject* item, int index = -1) override;
  void Delete(int index, bool keep = false) override;
  void Clear() override;
  // Position of a row: binary search on RowID while rows were only appended.
  int IndexOfRow(const TQKDatSRow* row) const noexcept;
  bool InRowIDOrder() const noexcept { return inOrder_; }
  int32_t RowCounter() const noexcept { return counter_; }

 private:
  friend class TQKDatSTable;
  friend class TQKDatSRow;
  TQKDatSTable* table_;
  int32_t counter_ = 0;
  bool inOrder_ = true;
};

// The nested rows of one parent row (does not own them).
class TQKDatSNestedRowList final : public TQKDatSRowListBase {
 public:
  TQKDatSNestedRowList(TQKDatSRow* parent, int column) noexcept : parent_(parent), column_(column) {}
  ~TQKDatSNestedRowList() override;
  std::string ClassName() const override { return "TQKDatSNestedRowList"; }
  TQKDatSRow* ParentRow() const noexcept { return parent_; }
  int Column() const noexcept { return column_; }
  // Adding links the row's parent reference; removing unlinks it.
  void Insert(TQKDatSObject* item, int index = -1) override;
  void Delete(int index, bool keep = false) override;
  void Clear() override;

 private:
  friend class TQKDatSRow;
  TQKDatSRow* parent_;
  int column_;
};

// ---------------------------------------------------------------------------
// Updates journal
// ---------------------------------------------------------------------------
// A filter of the journal walk: nothing, a table or a manager.
struct TQKDatSJournalFilter {
  const TQKDatSTable* table = nullptr;
  const TQKDatSManager* manager = nullptr;
  bool Matches(const TQKDatSRow* row) const noexcept;
};

class TQKDatSUpdatesJournal {
 public:
  TQKDatSUpdatesJournal() = default;
  ~TQKDatSUpdatesJournal();
  TQKDatSUpdatesJournal(const TQKDatSUpdatesJournal&) = delete;
  TQKDatSUpdatesJournal& operator=(const TQKDatSUpdatesJournal&) = delete;

  int64_t Register(TQKDatSRow* row) noexcept;
  void Unregister(TQKDatSRow* row) noexcept;
  TQKDatSRow* FirstChange(TQKDatSJournalFilter filter = {}) const noexcept;
  TQKDatSRow* NextChange(const TQKDatSRow* row, TQKDatSJournalFilter filter = {}) const noexcept;
  // Accepts every matching row, oldest first, with cascade.
  void AcceptChanges(TQKDatSJournalFilter filter = {});
  bool HasChanges(const TQKDatSTable* table = nullptr) const noexcept;
  int Count() const noexcept { return count_; }
  TQKDatSRow* Oldest() const noexcept { return oldest_; }
  TQKDatSRow* Newest() const noexcept { return newest_; }
  // Unlinks every row (the journal goes away before them).
  void Detach() noexcept;

 private:
  TQKDatSRow* oldest_ = nullptr;
  TQKDatSRow* newest_ = nullptr;
  int64_t counter_ = 0;
  int count_ = 0;
};

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------
// Lets the owner of a table adjust a column's effective options.
class IQKDataTableCallback {
 public:
  virtual ~IQKDataTableCallback() = default;
  virtual void ColumnOptions(TQKDatSColumn* column, TQKDataOptions& options) = 0;
};

// Allocator of out-of-line BLOB blocks.
class TQKDatSBlobCache {
 public:
  void* Alloc(size_t bytes);
  void Free(void* p) noexcept;
  int64_t LiveBlocks() const noexcept { return live_; }

 private:
  int64_t live_ = 0;
};

class TQKDatSTable : public TQKDatSBindedObject {
 public:
  explicit TQKDatSTable(std::string_view name = {});
  ~TQKDatSTable() override;
  std::string ClassName() const override { return "TQKDatSTable"; }
  TQKDatSObject* Clone() const override;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;

  TQKDatSManager* Manager() const noexcept { return manager_; }
  TQKDatSColumnList& Columns() noexcept { return columns_; }
  const TQKDatSColumnList& Columns() const noexcept { return columns_; }
  TQKDatSTableRowList& Rows() noexcept { return rows_; }
  const TQKDatSTableRowList& Rows() const noexcept { return rows_; }
  TQKDatSViewList& Views() noexcept { return views_; }
  TQKDatSConstraintList& Constraints() noexcept { return constraints_; }
  TQKDatSRefCounter& RefCounter() noexcept { return refCounter_; }

  // A detached row (error 4 etc. when the layout cannot be prepared);
  // `initialize` assigns auto-increment values and defaults.
  TQKDatSRow* NewRow(bool initialize = true);
  // Convenience: appends a detached row to Rows (frees it when that fails).
  TQKDatSRow* AddRow(TQKDatSRow* row);

  // The default view ("_QK_ADF", creator tag 4): every attached row that is
  // not deleted, in Rows order; created on first request.
  TQKDatSView* DefaultView();
  // A new active view ("_QK_SEL", creator tag 7) with a sort on `sort`
  // (";"-separated columns, if any), a filter (if any) and a row-state
  // filter (the default set when `states` is empty).
  TQKDatSView* Select(std::string_view filter = {}, std::string_view sort = {},
                      TQKDatSRowStates states = {});

  TQKDatSLoadMode LoadMode() const noexcept { return loadMode_; }
  bool InFetch() const noexcept {
    return loadMode_ == ldFetch || loadMode_ == ldFetchAll || loadMode_ == ldRefresh;
  }
  void BeginLoad(TQKDatSLoadMode mode);
  void EndLoad();
  void Clear();
  void Reset();
  bool HasChanges(TQKDatSRowStates states = {rsInserted, rsDeleted, rsModified}) const;
  // Copies a row (of this or another table) into this table; returns the target.
  TQKDatSRow* Import(TQKDatSRow* source, TQKDatSRow* target = nullptr);

  bool CaseSensitive() const noexcept { return caseSensitive_; }
  void SetCaseSensitive(bool v);
  uint32_t Locale() const noexcept { return locale_; }
  void SetLocale(uint32_t v);
  int32_t MinRowCapacity() const noexcept { return minCapacity_; }
  void SetMinRowCapacity(int32_t v);
  IQKDataTableCallback* Callback() const noexcept { return callback_; }
  void SetCallback(IQKDataTableCallback* c) noexcept { callback_ = c; }
  TQKDatSBlobCache& BlobCache() noexcept { return blobCache_; }
  TQKDatSTableExpressionDS& ExpressionDS() noexcept { return exprDS_; }
  // The journal rows of this table register in.
  TQKDatSUpdatesJournal& Journal() noexcept;
  bool EnforcesConstraints() const noexcept;

  // Structure may change: no row objects live (or the table is clearing).
  bool CanChangeStructure() const noexcept;
  void CheckStructureChange() const;  // error 38
  int64_t LiveRowCount() const noexcept { return int64_t(columns_.rowPool_.LiveCount()); }

 protected:
  void ActOnNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                         intptr_t flag) override;
  void AfterAdded(TQKDatSList* list) override;
  void AfterRemoved(TQKDatSList* former) override;

 private:
  friend class TQKDatSRow;
  friend class TQKDatSTableRowList;
  friend class TQKDatSColumn;
  friend class TQKDatSColumnList;
  friend class TQKDatSManager;
  friend class TQKDatSNestedRowList;
  friend class TQKDatSRowWriter;
  friend struct TQKDatSRowUndo;
  void DestroyDetachedRows() noexcept;
  void ForEachNestedTable(const std::function<void(TQKDatSTable*)>& f) const;

  TQKDatSManager* manager_ = nullptr;
  TQKDatSColumnList columns_;
  TQKDatSConstraintList constraints_;
  TQKDatSTableRowList rows_;
  TQKDatSViewList views_;
  TQKDatSUpdatesJournal ownJournal_;
  TQKDatSBlobCache blobCache_;
  TQKDatSTableExpressionDS exprDS_;
  TQKDatSRefCounter refCounter_;
  IQKDataTableCallback* callback_ = nullptr;
  TQKDatSLoadMode loadMode_ = ldNone;
  bool caseSensitive_ = true;
  bool constraintsSaved_ = true;
  uint32_t locale_ = 1024;
  int32_t minCapacity_ = 0;
};

class TQKDatSTableList : public TQKDatSListOf<TQKDatSTable, TQKDatSNamedList> {
 public:
  TQKDatSTableList() noexcept : TQKDatSListOf(true) {}
  std::string ClassName() const override { return "TQKDatSTableList"; }
  // Adds a new table with the name (error 1 when taken).
  TQKDatSTable* Add(std::string_view name);
  using TQKDatSListOf::Add;
  TQKDatSTable* TableByName(std::string_view name) const;  // error 2
  TQKDatSTable* FindTable(std::string_view name) const noexcept;
  // The first table with this source name (no case) / source id; nullptr.
  TQKDatSTable* FindTableBySourceName(std::string_view sourceName) const noexcept;
  TQKDatSTable* FindTableBySourceID(int32_t sourceID) const noexcept;
};

// ---------------------------------------------------------------------------
// Fast load: a block of fetched rows from column-wise driver buffers
// ---------------------------------------------------------------------------
// Length/indicator of one value, laid out as ODBC's 64-bit SQLLEN (and as
// the client library's unsigned long lengths): the value's length in bytes,
// or QK_DATS_NULL_DATA for NULL.
using TQKDatSLen = int64_t;
static_assert(sizeof(TQKDatSLen) == 8);
inline constexpr TQKDatSLen QK_DATS_NULL_DATA = -1;  // SQL_NULL_DATA

// One driver column of a block: where its values and lengths are and what
// they hold. Row r's value is at values + r * valueStride and its length at
// (const char*)lengths + r * lengthStride, so both ODBC binding modes fit:
// column-wise (stride = element size) and row-wise (stride = row size).
struct TQKDatSFetchColumn {
  int column = -1;               // target column index in the table
  // The buffer's values in the library's raw form of this type: integers,
  // double, currency, BCD, GUID and TQKTimeStamp as stored, dtAnsiString
  // UTF-8 text, dtWideString UTF-16 text, dtByteString bytes.
  TQKDataType type = dtUnknown;
  // Time stamps whose fraction is in nanoseconds (ODBC's
  // SQL_TIMESTAMP_STRUCT, the same 16-byte layout as TQKTimeStamp).
  bool nanoFraction = false;
  const void* values = nullptr;
  size_t valueStride = 0;        // 0: the type's width (fixed types only)
  const TQKDatSLen* lengths = nullptr;  // nullptr: every value present, fixed width
  size_t lengthStride = sizeof(TQKDatSLen);
  // The value slots hold pointers to the data (the client library's row
  // arrays); a null pointer is NULL.
  bool indirect = false;
};

// Appends whole blocks of fetched rows to a table: the hot path of every
// fetch into storage (ODBC block fetch, client-library row fetch).
//
// Use:
//   TQKDatSRowWriter w(table);            // table's columns defined
//   w.Bind({.column = 0, .type = dtInt32, .values = ids, .lengths = idInd});
//   w.Bind({.column = 1, .type = dtAnsiString, .values = names,
//           .valueStride = 41, .lengths = nameLen});
//   w.Prepare();                          // conversion plan, once
//   table.BeginLoad(ldFetchAll);
//   while (fetched = driver block fetch) w.Append(fetched);
//   table.EndLoad();                      // views rebuilt once
//
// Prepare chooses one step per bound column: a straight copy when the
// buffer holds the column's own representation, a length-prefixed copy for
// texts and bytes, the nanosecond time stamp step, else the library's
// conversion plan for the pair of types (TQKConvertPlan, error 19 when the
// pair is not supported). Append then makes the block's rows, fills them
// column by column (one step choice per column and block, no call per
// value, nothing allocated per value except out-of-line BLOB blocks) and
// adds them as fetched (Unchanged, not journaled) rows in order.
// Unbound columns stay NULL. Buffers may move between blocks
// (SetBuffers keeps the plan).
//
// Append raises on a value that does not fit its column (error 32 for a
// text longer than the column or than its buffer slot, a conversion error
// for an unreadable text) and on a negative length other than NULL; such a
// block adds no row (its rows are freed; earlier blocks stay). A row the
// table refuses while the block joins it (a calculated column or an
// observer failing) ends the block there: the rows before it stay, as
// rows fetched before an error do, and Appended() counts them.
// Outside a fetch load mode Append wraps the block in BeginLoad(ldFetchAll)
// / EndLoad itself. Single-threaded like the table; the writer must not
// outlive the table or a change of its columns (Prepare again after one).
class TQKDatSRowWriter {
 public:
  explicit TQKDatSRowWriter(TQKDatSTable& table) noexcept : table_(table) {}
  ~TQKDatSRowWriter();
  TQKDatSRowWriter(const TQKDatSRowWriter&) = delete;
  TQKDatSRowWriter& operator=(const TQKDatSRowWriter&) = delete;

  // Adds a bound column (before Prepare); returns its bind index.
  int Bind(const TQKDatSFetchColumn& c);
  int BindCount() const noexcept { return int(binds_.size()); }
  // Lays the table out and chooses every column's step (error 2 for a
  // column index out of range, 19 for an unsupported pair, 22 for a
  // reference column).
  void Prepare();
  bool Prepared() const noexcept { return prepared_; }
  // New buffers for bind `index` (same type and strides).
  void SetBuffers(int index, const void* values, const TQKDatSLen* lengths) noexcept;
  // Appends rows [0, count) of the bound buffers; returns count.
  size_t Append(size_t count);
  // Rows appended since construction.
  int64_t Appended() const noexcept { return appended_; }

 private:
  enum class TOp : uint8_t { opCopy, opText, opNanoStamp, opConvert, opBlob };
  struct TStep {
    TQKDatSFetchColumn src;
    TOp op = TOp::opCopy;
    uint32_t offset = 0, nullByte = 0, size = 0;
    uint16_t storage = 0;
    uint8_t nullMask = 0, charSize = 1;
    bool terminator = false;
    TQKDataType target = dtUnknown;
    TQKConvertPlan plan;
  };
  void Fill(const TStep& s, size_t count);
  void FreeBlock() noexcept;
  TQKDatSTable& table_;
  std::vector<TQKDatSFetchColumn> binds_;
  std::vector<TStep> steps_;
  std::vector<TQKDatSRow*> block_;
  std::vector<uint8_t> fetchedMask_;
  int64_t appended_ = 0;
  bool prepared_ = false;
};

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------
class TQKDatSManager : public TQKDatSNamedObject {
 public:
  TQKDatSManager();
  ~TQKDatSManager() override;
  std::string ClassName() const override { return "TQKDatSManager"; }

  TQKDatSTableList& Tables() noexcept { return tables_; }
  const TQKDatSTableList& Tables() const noexcept { return tables_; }
  TQKDatSRelationList& Relations() noexcept { return relations_; }
  TQKDatSUpdatesJournal& Journal() noexcept { return journal_; }
  TQKDatSRefCounter& RefCounter() noexcept { return refCounter_; }
  void Clear();

  bool UpdatesRegistry() const noexcept { return updatesRegistry_; }
  void SetUpdatesRegistry(bool v);  // error 29 while a table has changes
  bool EnforceConstraints() const noexcept { return enforceConstraints_; }
  // Re-evaluates the activity of every table's constraints.
  void SetEnforceConstraints(bool v);
  bool CaseSensitive() const noexcept { return caseSensitive_; }
  void SetCaseSensitive(bool v);
  uint32_t Locale() const noexcept { return locale_; }
  void SetLocale(uint32_t v);

  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                          intptr_t flag) override;

 private:
  TQKDatSTableList tables_;
  TQKDatSRelationList relations_;
  TQKDatSUpdatesJournal journal_;
  TQKDatSRefCounter refCounter_;
  bool updatesRegistry_ = false;
  bool enforceConstraints_ = true;
  bool caseSensitive_ = true;
  uint32_t locale_ = 1024;
};

// ---------------------------------------------------------------------------
// Views: sort options, mechanisms and the ordered, filtered row lists
// ---------------------------------------------------------------------------

// Search flags of the sort interface and of TQKDatSView::Search.
inline constexpr int QK_DATS_SRCH_PARTIAL = 1;    // compare strings as prefixes of the key
inline constexpr int QK_DATS_SRCH_INSERTPOS = 2;  // not found: the index is the insertion position
inline constexpr int QK_DATS_SRCH_NOCASE = 4;
inline constexpr int QK_DATS_SRCH_LAST = 8;       // the last equal row (else the first)
inline constexpr int QK_DATS_SRCH_SKIPSELF = 16;  // step over the key row itself

// Every row that is attached and not deleted.
inline constexpr TQKDatSRowStates QK_DATS_DEFAULT_ROW_STATES{
    rsInitializing, rsInserted, rsModified, rsUnchanged, rsEditing, rsCalculating, rsChecking};

// Creator tags of the storage's own views.
inline constexpr uint8_t QK_DATS_TAG_DEFAULT_VIEW = 4;
inline constexpr uint8_t QK_DATS_TAG_SELECT_VIEW = 7;

class TQKDatSRowListWithAggregates;

// Read-only random access to an ordered run of rows: a plain vector or a
// view's row list (searches run over either).
class TQKDatSRowSpan {
 public:
  TQKDatSRowSpan(const std::vector<TQKDatSRow*>& v) noexcept : vec_(&v) {}  // NOLINT(implicit)
  TQKDatSRowSpan(const TQKDatSRowListWithAggregates& l) noexcept : list_(&l) {}  // NOLINT(implicit)
  inline int Count() const noexcept;
  inline TQKDatSRow* operator[](int i) const noexcept;

 private:
  TQKDatSRow* ListRow(int i) const noexcept;
  const std::vector<TQKDatSRow*>* vec_ = nullptr;
  const TQKDatSRowListWithAggregates* list_ = nullptr;
  // The block of the list row read last (a search's probes close in on one
  // block); a span is a short-lived local, so the cache is not shared.
  mutable TQKDatSRow* const* blockRows_ = nullptr;
  mutable int blockLo_ = 0, blockHi_ = 0;
};

// The sort interface of a sort mechanism.
class IQKDataMechSort {
 public:
  virtual ~IQKDataMechSort() = default;
  virtual TQKSortOptions SortOptions() const = 0;
  virtual const TQKDatSColumnSublist& ColumnsList() const = 0;
  virtual const TQKDatSColumnSublist& NoCaseColumnsList() const = 0;
  virtual const TQKDatSColumnSublist& DescColumnsList() const = 0;
  // 0 by columns, 1 by expression, 2 by row id.
  virtual int SortKind() const = 0;
  // Sorts a row list (rvDefault values). With soUnique / soPrimary two equal
  // neighbours raise error 15 naming `owner`.
  virtual void SortList(std::vector<TQKDatSRow*>& rows, const std::string& owner) = 0;
  virtual bool Matches(std::string_view columns, TQKSortOptions options, TQKSortOptions excluded) const = 0;
  // Compares two rows (rvDefault) with extra comparison flags on the first
  // `count` sort columns (-1 all).
  virtual int CompareRows(TQKDatSRow* a, TQKDatSRow* b, int flags, int count) = 0;
  virtual int CompareRows(TQKDatSRow* a, TQKDatSRow* b) = 0;
  // Binary search of `key` (its `version` values; `keyColumns` when the key
  // row's columns differ from the sort's) in `rows` ordered by this sort.
  // Returns the found flag; `index` as the search flags say.
  virtual bool Search(TQKDatSRowSpan rows, TQKDatSRow* key,
                      const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version, int flags,
                      int count, int& index) = 0;
  // Compares row `a` (version va) with row `b` (version vb, its columns
  // `bColumns` or the sort's) on the first `count` sort columns (-1 all).
  virtual int CompareKeyed(TQKDatSRow* a, TQKDatSRowVersion va, TQKDatSRow* b, TQKDatSRowVersion vb,
                           const TQKDatSColumnSublist* bColumns, int flags, int count) = 0;
};

class TQKDatSAggregateValue;
class TQKDatSAggregate;
class TQKDatSAggregateList;

// A view's rows with, once an aggregate was prepared on the view, one array
// of group-value references per row (slot s of row i). The rows are kept in
// blocks of at most kBlockMax rows, indexed by a Fenwick tree of the block
// sizes: inserting, removing or moving one row shifts within one block and
// updates O(log blocks) counters instead of shifting the whole list, and
// reaching row i is one descent of the tree. Splitting a full block or
// dropping an empty one re-indexes the blocks (amortised over the rows
// that filled or emptied it).
class TQKDatSRowListWithAggregates {
 public:
  TQKDatSRowListWithAggregates() = default;
  ~TQKDatSRowListWithAggregates();
  TQKDatSRowListWithAggregates(const TQKDatSRowListWithAggregates&) = delete;
  TQKDatSRowListWithAggregates& operator=(const TQKDatSRowListWithAggregates&) = delete;

  int Count() const noexcept { return count_; }
  TQKDatSRow* operator[](int i) const noexcept {
    int start;
    size_t b = Locate(i, start);
    return blocks_[b].rows[size_t(i - start)];
  }
  TQKDatSRow* Items(int i) const noexcept { return (*this)[i]; }
  TQKDatSRow* Last() const noexcept { return count_ > 0 ? blocks_.back().rows.back() : nullptr; }
  // A copy of the rows in order.
  std::vector<TQKDatSRow*> ToVector() const;
  int IndexOf(const TQKDatSRow* row) const noexcept;

  // Slot values (nullptr when none).
  TQKDatSAggregateValue* Value(int row, int slot) const noexcept {
    if (stride_ <= slot) return nullptr;
    int start;
    size_t b = Locate(row, start);
    return blocks_[b].slots[size_t(row - start) * size_t(stride_) + size_t(slot)];
  }
  void SetValue(int row, int slot, TQKDatSAggregateValue* v) noexcept;  // takes a reference
  // Takes the first free of the 64 slots (error 30 when none) and empties it.
  int TakeSlot();
  void FreeSlot(int slot) noexcept;
  void ClearSlot(int slot) noexcept;
  int Stride() const noexcept { return stride_; }

  static constexpr size_t kBlockMax = 512;

 private:
  friend class TQKDatSView;
  friend class TQKDatSRowSpan;
  friend class TQKDatSViewCursor;
  struct TBlock {
    std::vector<TQKDatSRow*> rows;
    std::vector<TQKDatSAggregateValue*> slots;  // rows.size() * stride_
  };
  // The block holding row i (0 <= i < Count()) and its first row index.
  size_t Locate(int i, int& start) const noexcept {
    const size_t nb = blocks_.size();
    if (nb == 1) {
      start = 0;
      return 0;
    }
    size_t pos = 0;
    int rem = i;
    for (size_t step = std::bit_floor(nb); step; step >>= 1)
      if (pos + step <= nb && tree_[pos + step] <= rem) {
        pos += step;
        rem -= tree_[pos];
      }
    start = i - rem;
    return pos;
  }
  // Adds `delta` to the size of block b in the tree.
  void AddToBlock(size_t b, int delta) noexcept {
    for (size_t k = b + 1; k < tree_.size(); k += k & (~k + 1)) tree_[k] += delta;
  }
  // Builds the tree again from the block sizes (its capacity reserved).
  void Reindex() noexcept;
  // Inserts a row with its slot values (references taken over).
  void InsertRaw(int index, TQKDatSRow* row, TQKDatSAggregateValue* const* slots);
  // Takes row `index` out; its slot values go to `slots` (references kept).
  TQKDatSRow* TakeOut(int index, TQKDatSAggregateValue** slots) noexcept;
  void Insert(int index, TQKDatSRow* row);
  void Erase(int index) noexcept;
  void Move(int from, int to);
  void Clear() noexcept;
  void Assign(std::vector<TQKDatSRow*>&& rows);
  std::vector<TBlock> blocks_;
  std::vector<int> tree_;  // Fenwick tree of block sizes, 1-based
  int count_ = 0;
  int stride_ = 0;
  uint64_t used_ = 0;
};

// A forward cursor over a view's rows: it walks the row blocks in order, so
// each step is a pointer increment rather than a descent of the block
// index. Valid while the list does not change (an edit may move rows
// between blocks; take a new cursor after one). Not thread-safe, as the
// storage is not.
//   for (TQKDatSViewCursor c(view->Rows()); c.Valid(); c.Next()) use(c.Row());
class TQKDatSViewCursor {
 public:
  explicit TQKDatSViewCursor(const TQKDatSRowListWithAggregates& rows, int start = 0) noexcept;
  bool Valid() const noexcept { return cur_ != end_; }
  TQKDatSRow* Row() const noexcept { return *cur_; }
  TQKDatSRow* operator*() const noexcept { return *cur_; }
  int Index() const noexcept { return index_; }
  void Next() noexcept {
    ++index_;
    if (++cur_ == end_) NextBlock();
  }

 private:
  void NextBlock() noexcept;
  const TQKDatSRowListWithAggregates* list_;
  size_t block_ = 0;
  TQKDatSRow* const* cur_ = nullptr;
  TQKDatSRow* const* end_ = nullptr;
  int index_ = 0;
};

inline int TQKDatSRowSpan::Count() const noexcept { return vec_ ? int(vec_->size()) : list_->Count(); }
inline TQKDatSRow* TQKDatSRowSpan::operator[](int i) const noexcept {
  if (vec_) return (*vec_)[size_t(i)];
  if (i >= blockLo_ && i < blockHi_) return blockRows_[i - blockLo_];
  return ListRow(i);
}

// Roles of a mechanism.
inline constexpr uint8_t QK_DATS_MECH_FILTER = 1;
inline constexpr uint8_t QK_DATS_MECH_SORT = 2;
inline constexpr uint8_t QK_DATS_MECH_SOURCE = 4;

class TQKDatSMechBase : public TQKDatSObject {
 public:
  std::string ClassName() const override { return "TQKDatSMechBase"; }
  TQKDatSView* View() const noexcept;
  bool Active() const noexcept { return active_; }
  void SetActive(bool v);
  bool EffectiveActive() const noexcept { return effective_; }
  // A navigation-only mechanism does not restrict the rows; FindNext uses it.
  bool NavigationOnly() const noexcept { return navigationOnly_; }
  void SetNavigationOnly(bool v);
  uint8_t Roles() const noexcept { return roles_; }
  // Requested and the owning view usable.
  virtual bool IsUsable() const;
  // Source mechanisms replace the list the view starts from.
  virtual const std::vector<TQKDatSRow*>* SourceList() { return nullptr; }
  // Filters may narrow the index range [lo, hi) of the source list.
  virtual void NarrowRange(const std::vector<TQKDatSRow*>& /*src*/, int& /*lo*/, int& /*hi*/) {}
  virtual bool AcceptRow(TQKDatSRow* /*row*/) { return true; }
  // Re-evaluates the effective activity (the view calls it).
  void UpdateActivity();

 protected:
  explicit TQKDatSMechBase(uint8_t roles) noexcept : roles_(roles) {}
  // Called when the effective activity changes; the base announces
  // nkMechanismChanged to the view.
  virtual void ApplyActivation(bool active);
  // Setters: a changed definition deactivates the mechanism.
  void DefinitionChanged();
  friend class TQKDatSView;
  bool active_ = false;
  bool effective_ = false;
  bool navigationOnly_ = false;
  uint8_t roles_;
};

class TQKDatSViewMechList : public TQKDatSListOf<TQKDatSMechBase> {
 public:
  TQKDatSViewMechList() noexcept : TQKDatSListOf(true) {}
  std::string ClassName() const override { return "TQKDatSViewMechList"; }
};

class TQKDatSMechRowState : public TQKDatSMechBase {
 public:
  explicit TQKDatSMechRowState(TQKDatSRowStates states = QK_DATS_DEFAULT_ROW_STATES) noexcept
      : TQKDatSMechBase(QK_DATS_MECH_FILTER), states_(states) {}
  std::string ClassName() const override { return "TQKDatSMechRowState"; }
  TQKDatSRowStates RowStates() const noexcept { return states_; }
  void SetRowStates(TQKDatSRowStates s);
  bool AcceptRow(TQKDatSRow* row) override;
  TQKDatSObject* Clone() const override;
  bool IsEqual(const TQKDatSObject* other) const override;

 private:
  TQKDatSRowStates states_;
};

// Callback of a filter: (filter, row, flag) -> accept.
class TQKDatSMechFilter;
using TQKDatSFilterCallback = std::function<bool(TQKDatSMechFilter* filter, TQKDatSRow* row, int flag)>;

class TQKDatSMechFilter : public TQKDatSMechBase {
 public:
  TQKDatSMechFilter() noexcept : TQKDatSMechBase(QK_DATS_MECH_FILTER) {}
  ~TQKDatSMechFilter() override;
  std::string ClassName() const override { return "TQKDatSMechFilter"; }
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);
  TQKExpressionOptions Options() const noexcept { return options_; }
  void SetOptions(TQKExpressionOptions o);
  const TQKDatSFilterCallback& Callback() const noexcept { return callback_; }
  void SetCallback(TQKDatSFilterCallback cb);
  bool AcceptRow(TQKDatSRow* row) override;
  TQKDatSObject* Clone() const override;
  bool IsEqual(const TQKDatSObject* other) const override;

 protected:
  void ApplyActivation(bool active) override;

 private:
  friend class TQKDatSView;
  std::string expression_;
  TQKExpressionOptions options_;
  TQKDatSFilterCallback callback_;
  std::unique_ptr<TQKDatSTableExpressionDS> ds_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
};

class TQKDatSMechSort : public TQKDatSMechBase, public IQKDataMechSort {
 public:
  TQKDatSMechSort();
  ~TQKDatSMechSort() override;
  std::string ClassName() const override { return "TQKDatSMechSort"; }
  const std::string& Columns() const noexcept { return columns_; }
  void SetColumns(std::string_view c);  // clears Expression
  const std::string& DescColumns() const noexcept { return descColumns_; }
  void SetDescColumns(std::string_view c);
  const std::string& NoCaseColumns() const noexcept { return noCaseColumns_; }
  void SetNoCaseColumns(std::string_view c);
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);  // clears the column texts
  void SetSortOptions(TQKSortOptions o);
  TQKDatSUniqueConstraint* OwnConstraint() const noexcept { return ownConstraint_; }

  // IQKDataMechSort
  TQKSortOptions SortOptions() const override { return effOptions_; }
  const TQKDatSColumnSublist& ColumnsList() const override;
  const TQKDatSColumnSublist& NoCaseColumnsList() const override;
  const TQKDatSColumnSublist& DescColumnsList() const override;
  int SortKind() const override;
  void SortList(std::vector<TQKDatSRow*>& rows, const std::string& owner) override;
  bool Matches(std::string_view columns, TQKSortOptions options, TQKSortOptions excluded) const override;
  int CompareRows(TQKDatSRow* a, TQKDatSRow* b, int flags, int count) override;
  int CompareRows(TQKDatSRow* a, TQKDatSRow* b) override;
  bool Search(TQKDatSRowSpan rows, TQKDatSRow* key, const TQKDatSColumnSublist* keyColumns,
              TQKDatSRowVersion version, int flags, int count, int& index) override;

  TQKDatSObject* Clone() const override;
  bool IsEqual(const TQKDatSObject* other) const override;

  int CompareKeyed(TQKDatSRow* a, TQKDatSRowVersion va, TQKDatSRow* b, TQKDatSRowVersion vb,
                   const TQKDatSColumnSublist* bColumns, int flags, int count) override;

 protected:
  void ApplyActivation(bool active) override;

 private:
  friend class TQKDatSView;
  struct TPlanItem {
    int column;  // index in the sort table
    int flags;
    // Fixed-width keys compare inline (0: through CompareColumn).
    uint8_t fast = 0;
  };
  void Release() noexcept;
  void SortByKeys(std::vector<TQKDatSRow*>& rows);
  TQKValue ExprValue(TQKDatSRow* row, TQKDatSRowVersion v);
  int CompareExprValues(const TQKValue& a, const TQKValue& b, int flags) const;
  std::string columns_, descColumns_, noCaseColumns_, expression_;
  TQKSortOptions options_{};
  TQKSortOptions effOptions_{};
  bool optionsSet_ = false;
  std::unique_ptr<TQKDatSColumnSublist> cols_, desc_, noCase_;
  std::vector<TPlanItem> plan_;
  int baseFlags_ = 0;
  int kind_ = 0;  // SortKind() fixed at activation
  std::unique_ptr<TQKDatSTableExpressionDS> ds_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
  TQKDatSUniqueConstraint* ownConstraint_ = nullptr;
};

// A key range over the view's current sort: rows between a start and an
// end key row (either optional, either exclusive).
class TQKDatSMechRange : public TQKDatSMechBase {
 public:
  TQKDatSMechRange() noexcept : TQKDatSMechBase(QK_DATS_MECH_FILTER) {}
  std::string ClassName() const override { return "TQKDatSMechRange"; }
  // The key rows are not owned; they must outlive the mechanism's use.
  void SetBounds(TQKDatSRow* start, TQKDatSRow* end, bool startExclusive = false, bool endExclusive = false,
                 int startCount = -1, int endCount = -1);
  TQKDatSRow* StartRow() const noexcept { return start_; }
  TQKDatSRow* EndRow() const noexcept { return end_; }
  // No bounds: false (nothing narrows).
  virtual bool AcceptAll() const { return false; }
  void NarrowRange(const std::vector<TQKDatSRow*>& src, int& lo, int& hi) override;
  bool AcceptRow(TQKDatSRow* row) override;

 private:
  IQKDataMechSort* Sort() const;
  TQKDatSRow* start_ = nullptr;
  TQKDatSRow* end_ = nullptr;
  bool startExcl_ = false, endExcl_ = false;
  int startCount_ = -1, endCount_ = -1;
};

// The nested rows of one parent row (its reference column).
class TQKDatSMechChilds : public TQKDatSMechBase {
 public:
  TQKDatSMechChilds() noexcept : TQKDatSMechBase(QK_DATS_MECH_FILTER | QK_DATS_MECH_SOURCE) {}
  std::string ClassName() const override { return "TQKDatSMechChilds"; }
  void SetParent(TQKDatSRow* parent, int column);
  TQKDatSRow* ParentRow() const noexcept { return parent_; }
  const std::vector<TQKDatSRow*>* SourceList() override;
  bool AcceptRow(TQKDatSRow* row) override;

 private:
  TQKDatSRow* parent_ = nullptr;
  int column_ = -1;
  std::vector<TQKDatSRow*> temp_;
};

// Payload of nkViewChanged (passed as the flag): what happened to the row.
struct TQKDatSViewChange {
  enum TKind : uint8_t { vcAdded, vcMoved, vcRemoved } kind;
  int newIndex;
  int oldIndex;
  // The row change behind it (QK_DATS_ROWCHANGE_*), for views built on this one.
  intptr_t rowChange = QK_DATS_ROWCHANGE_UNKNOWN;
};

class TQKDatSView : public TQKDatSViewBase {
 public:
  TQKDatSView();
  ~TQKDatSView() override;
  std::string ClassName() const override { return "TQKDatSView"; }
  // A new view in `table`'s Views (name made unique).
  static TQKDatSView* Create(TQKDatSTable* table, std::string_view name, uint8_t creatorTag = 0,
                             bool activate = false);
  // A new active view with the given states, sort columns and filter.
  static TQKDatSView* Create(TQKDatSTable* table, TQKDatSRowStates states, std::string_view sortColumns,
                             std::string_view filter);

  TQKDatSTable* Table() const noexcept;
  bool Active() const noexcept { return active_; }
  void SetActive(bool v);
  bool Usable() const override { return usable_; }
  bool Valid() const override { return !invalid_; }
  TQKDatSView* SourceView() const noexcept { return source_; }
  void SetSourceView(TQKDatSView* v);
  uint8_t CreatorTag() const noexcept { return creatorTag_; }
  void SetCreatorTag(uint8_t t) noexcept { creatorTag_ = t; }
  TQKDatSRefCounter& RefCounter() noexcept;

  TQKDatSViewMechList& Mechanisms() noexcept { return mechs_; }
  // Adding activates the mechanism (the view applies it when usable).
  TQKDatSMechFilter* AddFilter(std::string_view expression, TQKExpressionOptions options = {},
                               TQKDatSFilterCallback callback = nullptr);
  TQKDatSMechSort* AddSort(std::string_view columns, TQKSortOptions options = {},
                           std::string_view descColumns = {}, std::string_view noCaseColumns = {});
  TQKDatSMechSort* AddSortExpression(std::string_view expression, TQKSortOptions options = {});
  TQKDatSMechRowState* AddStateFilter(TQKDatSRowStates states);
  TQKDatSMechRange* AddRange(TQKDatSRow* start, TQKDatSRow* end, bool startExclusive = false,
                             bool endExclusive = false);
  TQKDatSMechChilds* AddChilds(TQKDatSRow* parent, int column);
  // Adds a mechanism object created by the caller (taken over) and activates it.
  template <typename M>
  M* AddMechanism(M* m) {
    AddMech(m);
    return m;
  }

  const TQKDatSRowListWithAggregates& Rows() const noexcept { return rows_; }
  TQKDatSAggregateList& Aggregates() noexcept { return *aggregates_; }
  IQKDataMechSort* CurrentSort() const noexcept { return currentSort_; }

  int IndexOf(TQKDatSRow* row, TQKDatSRowVersion version = rvDefault);
  // Searches the rows for `keyRow` on `columns` (empty: the current sort's).
  bool Search(TQKDatSRow* keyRow, std::string_view columns, TQKDatSRowVersion version, int flags, int count,
              bool noCase, int& index);
  bool Search(TQKDatSRow* keyRow, const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version, int flags,
              int count, bool noCase, int& index);
  // Rows the last rebuild left out because they were in an edit (they join
  // when the edit ends).
  int EditingRowsLeftOut() const noexcept { return editingLeftOut_; }
  // The next row accepted by every usable navigation-only mechanism; -1.
  int FindNext(int position, bool forward, bool restart);
  void Rebuild() override;
  void Invalidate() override;
  // The expression of the first filter mechanism (one is added if needed).
  std::string Filter() const;
  void SetFilter(std::string_view expression);

  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSObject* Clone() const override;
  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                          intptr_t flag) override;
  void ListEnabledChanged(bool enabled) override;
  // Re-evaluates the usability (table, list, activity, source view).
  void UpdateUsable();
  // Deactivates and re-activates every effectively active mechanism (sort
  // plans take the columns' new positions and the table's case rule,
  // filters compile again) and rebuilds. A mechanism that cannot be
  // re-activated stays inactive; the first such error propagates.
  void ReapplyMechanisms() override;

 protected:
  void AfterAdded(TQKDatSList* list) override;
  void BeforeRemoved(TQKDatSList* list) override;

 private:
  friend class TQKDatSMechBase;
  friend class TQKDatSAggregate;
  friend class TQKDatSAggregateList;
  void AddMech(TQKDatSMechBase* m);
  void UpdateCurrentSort() noexcept;
  bool InSourceChain(const TQKDatSView* v) const noexcept;
  bool Accepts(TQKDatSRow* row);
  bool HasUsableSort() const noexcept;
  // `how`: QK_DATS_ROWCHANGE_* of a changed row.
  void PositionRow(TQKDatSRow* row, bool changed, intptr_t how = QK_DATS_ROWCHANGE_UNKNOWN);
  void RemoveRowAt(int index, TQKDatSRow* row, bool changed, intptr_t how = QK_DATS_ROWCHANGE_UNKNOWN);
  void Announce(TQKDatSViewChange::TKind kind, TQKDatSRow* row, int newIndex, int oldIndex,
                intptr_t how = QK_DATS_ROWCHANGE_UNKNOWN);
  int FindPosition(TQKDatSRow* row, TQKDatSRowVersion version);
  // True when `row` (at `index`) is in order there by its current values,
  // where a search with the last-of-equals rule would put it.
  bool StaysAt(TQKDatSRow* row, int index);

  TQKDatSViewMechList mechs_;
  TQKDatSRowListWithAggregates rows_;
  std::unique_ptr<TQKDatSAggregateList> aggregates_;
  std::unique_ptr<TQKDatSRefCounter> refCounter_;
  TQKDatSView* source_ = nullptr;
  IQKDataMechSort* currentSort_ = nullptr;
  int cachedPos_ = -1;
  int editingLeftOut_ = 0;
  uint8_t creatorTag_ = 0;
  bool active_ = false;
  bool usable_ = false;
  bool invalid_ = true;
  bool listEnabled_ = true;
};

// ---------------------------------------------------------------------------
// Aggregates
// ---------------------------------------------------------------------------
// The accumulators and the final value of one group; shared by its rows.
class TQKDatSAggregateValue {
 public:
  explicit TQKDatSAggregateValue(int accumulators) : acc(size_t(accumulators), TQKValue::Null()) {}
  void AddRef() noexcept { ++refs_; }
  void Release() noexcept {
    if (--refs_ == 0) delete this;
  }
  int RefCount() const noexcept { return refs_; }
  void Reset() noexcept {
    for (TQKValue& v : acc) v.SetNull();
    value.SetNull();
  }
  std::vector<TQKValue> acc;
  TQKValue value;

 private:
  int refs_ = 1;
};

class TQKDatSAggregateExpressionDS : public TQKDatSTableExpressionDS {
 public:
  explicit TQKDatSAggregateExpressionDS(TQKDatSAggregate* a);
  void GetSubAggregateValue(int index, TQKValue& value) const override;
  int RowNum() const override;

 private:
  TQKDatSAggregate* agg_;
};

class TQKDatSAggregate : public TQKDatSNamedObject {
 public:
  TQKDatSAggregate();
  ~TQKDatSAggregate() override;
  std::string ClassName() const override { return "TQKDatSAggregate"; }
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);
  int GroupingLevel() const noexcept { return groupingLevel_; }
  void SetGroupingLevel(int level);
  bool Active() const noexcept { return active_; }
  void SetActive(bool v);
  bool InEffect() const noexcept { return inEffect_; }
  bool Prepared() const noexcept { return slot_ >= 0; }
  bool ValuesValid() const noexcept { return valid_; }
  TQKDatSView* View() const noexcept;
  TQKDatSRefCounter& RefCounter() noexcept;
  // The value of the group of view row `rowIndex`; unassigned while not
  // prepared (or out of range).
  TQKValue Value(int rowIndex) const;
  TQKDatSObject* Clone() const override;
  bool IsEqual(const TQKDatSObject* other) const override;

  // Maintenance (the view calls these through its aggregate list).
  void UpdateActivity();
  void Calculate();
  void RowInserted(int index);
  // `recalculate`: the row's values are not the ones accumulated (it
  // changed), so its group is computed again without it.
  void RowRemoving(int index, bool recalculate);
  void RowMoved(int newIndex, int oldIndex);
  // A changed row leaves (`how`: QK_DATS_ROWCHANGE_*): with its previous
  // values readable, SUM, COUNT and AVG take them out; MIN and MAX compute
  // the group again only when the extreme leaves.
  void RowRemoving(int index, bool recalculate, intptr_t how);
  // A changed row now at `newIndex` (it was at `oldIndex`, the list has
  // already moved it). With its previous values readable (or unchanged)
  // its old contribution is taken out of its old group and its new one
  // added to the group its sorted position gives; nothing is computed
  // when neither its group nor its arguments changed.
  void RowChanged(int newIndex, int oldIndex, intptr_t how);

 protected:
  void AfterRemoved(TQKDatSList* former) override;

 private:
  friend class TQKDatSAggregateExpressionDS;
  friend class TQKDatSAggregateList;
  struct TSub {
    int kind;
    int acc;
    int count;  // the non-null counter (AVG and SUM), -1 otherwise
  };
  void Prepare();
  void Unprepare() noexcept;
  bool SameGroup(int a, int b) const;
  void GroupRange(int index, int& first, int& last) const;
  void Accumulate(int rowIndex, TQKDatSAggregateValue* v);
  void Subtract(int rowIndex, TQKDatSAggregateValue* v);
  // The sub-aggregate arguments of view row `rowIndex` at `version`.
  void Arguments(int rowIndex, TQKDatSRowVersion version, std::vector<TQKValue>& out);
  // Takes `args` out of (add false) or adds them to `v`; false when a MIN or
  // MAX lost its extreme (the group must be computed again).
  bool Apply(TQKDatSAggregateValue* v, const std::vector<TQKValue>& args, bool add);
  // The rows [first, last] around `near` that hold `v`; false when none does.
  bool RowsHolding(TQKDatSAggregateValue* v, int near, int skip, int& first, int& last) const;
  // Any row but `skip` holding `v` (for Finish); -1 when none.
  int HolderNear(TQKDatSAggregateValue* v, int near, int skip) const;
  void Finish(int rowIndex, TQKDatSAggregateValue* v);
  void RecalculateGroup(int first, int last, int skip);
  TQKDatSRowListWithAggregates& List() const;

  std::string expression_;
  int groupingLevel_ = 0;
  bool active_ = false;
  bool inEffect_ = false;
  bool valid_ = false;
  bool hasMinMax_ = false;
  int slot_ = -1;
  int accCount_ = 0;
  std::vector<TSub> subs_;
  std::unique_ptr<TQKDatSAggregateExpressionDS> ds_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
  std::unique_ptr<TQKDatSRefCounter> refCounter_;
  TQKDatSAggregateValue* current_ = nullptr;  // the group the data source reads
  int currentRow_ = -1;
  std::vector<TQKValue> oldArgs_, newArgs_;  // scratch of RowChanged
};

class TQKDatSAggregateList : public TQKDatSListOf<TQKDatSAggregate, TQKDatSNamedList> {
 public:
  TQKDatSAggregateList() noexcept : TQKDatSListOf(true) {}
  std::string ClassName() const override { return "TQKDatSAggregateList"; }
  TQKDatSView* View() const noexcept;
  // Creates an active aggregate.
  TQKDatSAggregate* Add(std::string_view name, std::string_view expression, int groupingLevel = 0);
  using TQKDatSListOf::Add;
  void RowInserted(int index);
  void RowRemoving(int index, bool recalculate);
  void RowMoved(int newIndex, int oldIndex);
  void RowRemoving(int index, bool recalculate, intptr_t how);
  void RowChanged(int newIndex, int oldIndex, intptr_t how);
  void RecalculateAll();
  void UpdateActivity();
};

// ---------------------------------------------------------------------------
// Constraints
// ---------------------------------------------------------------------------
class TQKDatSUniqueConstraint : public TQKDatSConstraintBase {
 public:
  TQKDatSUniqueConstraint();
  ~TQKDatSUniqueConstraint() override;
  std::string ClassName() const override { return "TQKDatSUniqueConstraint"; }
  const std::string& ColumnNames() const noexcept { return columnNames_; }
  void SetColumnNames(std::string_view s);
  TQKSortOptions Options() const noexcept { return options_; }
  void SetOptions(TQKSortOptions o);
  bool Primary() const noexcept { return options_.Has(soPrimary); }
  const TQKDatSColumnSublist& Columns() const noexcept { return *cols_; }
  void Check(TQKDatSRow* row, TQKDatSCheckKind kind) override;
  // Raises the violation when `row`'s `version` values equal another row's
  // key (a reject checks the values it would restore).
  void CheckVersion(TQKDatSRow* row, TQKDatSRowVersion version);
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSObject* Clone() const override;
  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                          intptr_t flag) override;

 protected:
  void ActivityChanged(bool active) override;

 private:
  friend class TQKDatSConstraintList;
  TQKDatSView* IndexView();
  std::string columnNames_;
  TQKSortOptions options_{soUnique};
  std::unique_ptr<TQKDatSColumnSublist> cols_;
};

class TQKDatSCheckConstraint : public TQKDatSConstraintBase {
 public:
  TQKDatSCheckConstraint();
  ~TQKDatSCheckConstraint() override;
  std::string ClassName() const override { return "TQKDatSCheckConstraint"; }
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);
  void Check(TQKDatSRow* row, TQKDatSCheckKind kind) override;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSObject* Clone() const override;

 protected:
  void ActivityChanged(bool active) override;

 private:
  friend class TQKDatSConstraintList;
  std::string expression_;
  std::unique_ptr<TQKDatSTableExpressionDS> ds_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
};

enum class TQKDatSConstraintRule : uint8_t { rlCascade, rlRestrict, rlSetNull };
using enum TQKDatSConstraintRule;

class TQKDatSForeignKeyConstraint : public TQKDatSConstraintBase {
 public:
  TQKDatSForeignKeyConstraint();
  ~TQKDatSForeignKeyConstraint() override;
  std::string ClassName() const override { return "TQKDatSForeignKeyConstraint"; }
  const std::string& ColumnNames() const noexcept { return columnNames_; }
  void SetColumnNames(std::string_view s);
  TQKDatSTable* RelatedTable() const override { return relatedTable_; }
  void SetRelatedTable(TQKDatSTable* t);
  const std::string& RelatedColumnNames() const noexcept { return relatedColumnNames_; }
  void SetRelatedColumnNames(std::string_view s);
  TQKDatSConstraintRule DeleteRule() const noexcept { return deleteRule_; }
  void SetDeleteRule(TQKDatSConstraintRule r) noexcept { deleteRule_ = r; }
  TQKDatSConstraintRule UpdateRule() const noexcept { return updateRule_; }
  void SetUpdateRule(TQKDatSConstraintRule r) noexcept { updateRule_ = r; }
  bool CascadeAcceptReject() const noexcept { return cascadeAcceptReject_; }
  void SetCascadeAcceptReject(bool v) noexcept { cascadeAcceptReject_ = v; }
  const std::string& ChildRowsMessage() const noexcept { return childRowsMessage_; }
  void SetChildRowsMessage(std::string_view m) { childRowsMessage_ = std::string(m); }
  bool SkipNullKeys() const noexcept { return skipNullKeys_; }
  void SetSkipNullKeys(bool v) noexcept { skipNullKeys_ = v; }
  const TQKDatSColumnSublist& Columns() const noexcept { return *cols_; }
  const TQKDatSColumnSublist& RelatedColumns() const noexcept { return *relCols_; }

  void Check(TQKDatSRow* row, TQKDatSCheckKind kind) override;
  bool AcceptsRow(TQKDatSRow* row) override;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSObject* Clone() const override;
  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                          intptr_t flag) override;
  // The related table goes away.
  void TableRemoved(TQKDatSTable* t) noexcept;

 protected:
  void ActivityChanged(bool active) override;

 private:
  friend class TQKDatSConstraintList;
  TQKDatSView* ChildView();
  TQKDatSView* ParentView();
  void CheckParentRow(TQKDatSRow* row, TQKDatSCheckKind kind);
  void CheckChildRow(TQKDatSRow* row);
  std::vector<TQKDatSRow*> FindChildren(TQKDatSRow* parent, TQKDatSRowVersion version);
  bool KeyHasNull(TQKDatSRow* row, const TQKDatSColumnSublist& cols, TQKDatSRowVersion v) const;
  [[noreturn]] void RaiseChildRows() const;

  std::string columnNames_, relatedColumnNames_, pendingTableName_, childRowsMessage_;
  TQKDatSTable* relatedTable_ = nullptr;
  TQKDatSConstraintRule deleteRule_ = rlCascade;
  TQKDatSConstraintRule updateRule_ = rlCascade;
  bool cascadeAcceptReject_ = true;
  bool skipNullKeys_ = false;
  std::unique_ptr<TQKDatSColumnSublist> cols_, relCols_;
  std::vector<TQKDatSRow*> inProcess_;
};

// ---------------------------------------------------------------------------
// Collation of wide strings
// ---------------------------------------------------------------------------
// Locale-aware comparison with the table's locale id: the platform default
// ids (0, 1024 user default, 2048 system default) mean the process's
// collation locale (its LC_COLLATE, or the name set below); other ids are
// Windows-style locale ids. "C" and "POSIX" locales (and C.UTF-8) order by
// code point. This is the storage's wide compare unless another one is
// installed with QKDatSSetWideCompare.
int QKDatSCollationCompare(const char16_t* a, size_t la, const char16_t* b, size_t lb, bool noCase,
                           uint32_t locale) noexcept;
// The locale name the default ids mean; empty: the process's LC_COLLATE.
void QKDatSSetDefaultCollationLocale(std::string_view name);
// The collation locale an id resolves to ("" for code point order).
std::string QKDatSCollationLocaleName(uint32_t locale);
// True when locale-aware collation is built in (else code point order).
bool QKDatSCollationAvailable() noexcept;
// Forgets resolved locales (call after changing the process locale).
void QKDatSResetCollation() noexcept;

// ---------------------------------------------------------------------------
// Inline hot paths
// ---------------------------------------------------------------------------
inline const TQKDatSColumnLayout& TQKDatSRow::L(int column) const {
  const TQKDatSColumnList& cl = table_->columns_;
  if (static_cast<unsigned>(column) >= cl.layouts_.size()) [[unlikely]]
    QKDatSError(2, {std::to_string(column)});
  return cl.layouts_[size_t(column)];
}

inline const uint8_t* TQKDatSRow::FixedCell(const TQKDatSColumnLayout& l, int column,
                                            TQKDatSRowVersion v) const noexcept {
  const uint8_t* b;
  if (v == rvDefault) {
    if (ext_ && ext_->pendingColumn == column) [[unlikely]]
      return static_cast<const uint8_t*>(ext_->pendingData);
    b = state_ == rsUnchanged ? original_
                              : (state_ == rsModified || state_ == rsInserted ? current_ : GetBuffer(v));
  } else {
    b = GetBuffer(v);
  }
  return b && (b[l.nullByte] & l.nullMask) ? b + l.offset : nullptr;
}

inline void** TQKDatSRow::RefSlots() const noexcept {
  return reinterpret_cast<void**>(
      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(this)) + table_->columns_.refOffset_);
}

}  // namespace qk
