// Storage interface, part: columns and their layouts.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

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
  TQKDatSOwned<TQKDatSObject> Clone() const override;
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
  TQKDatSTable* SourceTable() const override { return table_; }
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
  // A serial unique to this preparation of the layouts (0 while unprepared):
  // plans made from the layouts hold it and stand only while it is current.
  uint64_t LayoutSerial() const noexcept { return layoutSerial_; }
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
  uint64_t layoutSerial_ = 0;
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

}  // namespace qk
