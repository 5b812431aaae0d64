// Storage interface, part: tables, and the inline hot paths of rows.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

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
  TQKDatSOwned<TQKDatSObject> Clone() const override;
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
  // Every row of the list sound and of this table, the journal sound, and
  // every usable view sound (see each CheckInvariants).
  std::string CheckInvariants();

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
  // False when no column can lead to a nested table (prepared columns
  // without references, or no manager).
  bool MayHaveNestedTables() const noexcept;
  // Clear without suspending the views: no nested tables and every usable
  // view kept across loads.
  bool ClearKeepsViews() const;
  void ClearKeepingViews();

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
// Inline hot paths
// ---------------------------------------------------------------------------
inline const TQKDatSColumnLayout& TQKDatSRow::L(int column) const {
  const TQKDatSColumnList& cl = table_->columns_;
  if (static_cast<unsigned>(column) >= cl.layouts_.size()) [[unlikely]]
    QKDatSError(ecDatSObjectNotFound, {std::to_string(column)});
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

inline bool TQKDatSRow::GetData(int column, TQKDatSRowVersion v, const void*& data, uint32_t& length,
                                uint32_t expectedLength) const {
  const TQKDatSColumnList& cl = table_->columns_;
  if (v == rvDefault && expectedLength == 0 && !ext_ && static_cast<unsigned>(column) < cl.layouts_.size()) {
    const TQKDatSColumnLayout& l = cl.layouts_[size_t(column)];
    const uint8_t* b = state_ == rsUnchanged ? original_
                       : (state_ == rsModified || state_ == rsInserted ? current_ : nullptr);
    if (b && l.kind == skFixed) [[likely]] {
      if (!(b[l.nullByte] & l.nullMask)) {
        data = nullptr;
        length = 0;
        return false;
      }
      data = b + l.offset;
      length = l.storage;
      return true;
    }
  }
  return GetDataSlow(column, v, data, length, expectedLength);
}

inline uint8_t* TQKDatSRow::InlineBuffer() const noexcept {
  const TQKDatSColumnList& cl = table_->columns_;
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(this)) + cl.refOffset_ +
         sizeof(void*) * size_t(cl.refCount_);
}

inline uint8_t& TQKDatSRow::InlineInUse() const noexcept { return FetchedBits()[table_->columns_.nullBytes_]; }

inline void** TQKDatSRow::RefSlots() const noexcept {
  return reinterpret_cast<void**>(
      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(this)) + table_->columns_.refOffset_);
}

}  // namespace qk
