// The dataset framework's small vocabulary: dataset states and data events,
// field definitions, field objects with typed accessors, data links and
// check constraints. The dataset itself (nzQKCompDataSet) fills and binds
// them.
//
// A data field reads straight from the storage row the dataset has made
// current: the dataset keeps one active record (row, version buffer) and
// every bound field keeps a copy of its column's layout and a reader chosen
// once at open for the column's storage type. Reading a value is a NULL-bit
// test plus one call through that reader; nothing is copied or allocated for
// fixed-size values, and AsStringView / GetData hand out the stored bytes.
// Views and raw pointers are valid until the record changes or is edited.
//
// Threading: a dataset and its fields are used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dats/nzQKDatSManager.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanValue.h"

namespace qk {

class TQKDataSet;
class TQKField;

enum class TQKDataSetState : uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue,
  dsOldValue, dsInternalCalc, dsOpening
};
using enum TQKDataSetState;
std::string_view QKDataSetStateName(TQKDataSetState s) noexcept;

// What a data link hears. `info` is the field for deFieldChange, the scroll
// distance for deDataSetScroll, 0 otherwise.
enum class TQKDataEvent : uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange,
  deUpdateRecord, deUpdateState, deCheckBrowseMode, deParentScroll, deActiveChange
};
using enum TQKDataEvent;

enum class TQKFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
using enum TQKFieldKind;

// How the update commands use a field.
enum class TQKProviderFlag : uint8_t { pfInUpdate, pfInWhere, pfInKey, pfHidden };
using enum TQKProviderFlag;
using TQKProviderFlags = TQKSet<TQKProviderFlag, uint8_t>;

// Who gives a field its value when a row is inserted.
enum class TQKAutoGenerateValue : uint8_t { agNone, agAutoInc, agDefault };
using enum TQKAutoGenerateValue;

enum class TQKFieldAttribute : uint8_t { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using enum TQKFieldAttribute;
using TQKFieldAttributes = TQKSet<TQKFieldAttribute, uint8_t>;

// Update status of a record.
enum class TQKUpdateStatus : uint8_t { usUnmodified, usModified, usInserted, usDeleted };
using enum TQKUpdateStatus;
using TQKUpdateStatusSet = TQKSet<TQKUpdateStatus, uint8_t>;

// ---------------------------------------------------------------------------
// Field definitions
// ---------------------------------------------------------------------------
// One definition per storage column (nested row and array columns carry their
// child columns as child definitions).
class TQKFieldDef {
 public:
  std::string Name;
  TQKFieldType DataType = ftUnknown;
  uint32_t Size = 0;
  int32_t Precision = 0;
  int FieldNo = 0;  // 1-based, running over every definition
  TQKFieldAttributes Attributes;
  bool InternalCalcField = false;
  TQKFieldDef* Parent = nullptr;
  std::vector<std::unique_ptr<TQKFieldDef>> ChildDefs;
};

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------
struct TQKFieldReader;

// The record the fields read: the row and its version buffer for the state.
// Kept by the dataset; `buffer` is nullptr when there is no record.
struct TQKActiveRecord {
  TQKDatSRow* row = nullptr;
  const uint8_t* buffer = nullptr;
  TQKDatSRowVersion version = rvDefault;
};

class TQKField {
 public:
  using TQKFieldNotify = std::function<void(TQKField& sender)>;

  TQKField(std::string name, TQKFieldKind kind, TQKFieldType type, uint32_t size = 0);
  ~TQKField();
  TQKField(const TQKField&) = delete;
  TQKField& operator=(const TQKField&) = delete;

  TQKDataSet* DataSet() const noexcept { return ds_; }
  const std::string& FieldName() const noexcept { return name_; }
  TQKFieldKind FieldKind() const noexcept { return kind_; }
  TQKFieldType DataType() const noexcept { return type_; }
  uint32_t Size() const noexcept { return size_; }
  int32_t Precision() const noexcept { return precision_; }
  // Definition number (1-based) of a data field; 0 for calculated fields.
  int FieldNo() const noexcept { return fieldNo_; }
  // Index in the dataset's field list.
  int Index() const noexcept { return index_; }
  bool IsBlob() const noexcept { return QKIsBlobFieldType(type_); }
  // Created by the dataset from the definitions (not by the user).
  bool IsDefault() const noexcept { return default_; }
  // The storage column (data fields while bound), its index and type.
  TQKDatSColumn* Column() const noexcept { return column_; }
  int ColumnIndex() const noexcept { return colIndex_; }
  TQKDataType StorageType() const noexcept { return layout_.type; }
  TQKField* ParentField() const noexcept { return parent_; }
  const std::vector<TQKField*>& ChildFields() const noexcept { return children_; }

  // Published properties.
  bool Required = false;
  bool ReadOnly = false;
  bool Visible = true;
  std::string Origin;
  TQKProviderFlags ProviderFlags{pfInUpdate, pfInWhere};
  TQKAutoGenerateValue AutoGenerateValue = agNone;
  std::string CustomConstraint;
  std::string ImportedConstraint;
  std::string ConstraintErrorMessage;
  std::string DefaultExpression;
  // Before a value is stored (may raise to refuse it) and after.
  TQKFieldNotify OnValidate;
  TQKFieldNotify OnChange;

  // ---- reading ----
  bool IsNull() const;
  bool AsBoolean() const;
  int32_t AsInteger() const;    // EQKOverflow outside the 32-bit range
  int64_t AsLargeInt() const;
  double AsFloat() const;
  int64_t AsCurrency() const;   // ten-thousandths
  TQKBcd AsBCD() const;
  double AsDateTime() const;    // calendar double
  TQKTimeStamp AsSQLTimeStamp() const;
  std::string AsString() const;
  // The stored characters of an 8-bit text or byte field without a copy
  // (other types: EQKInvalidCast); valid until the record changes.
  std::string_view AsStringView() const;
  std::u16string AsWideString() const;
  std::string AsBytes() const;
  TQKValue AsVariant() const;
  // The stored bytes (texts: characters, wide texts: UTF-16 units, BLOBs:
  // the block) without a copy; false for NULL. Byte-string lengths never
  // exceed the field's size.
  bool GetData(const void*& data, uint32_t& length) const;
  // Copies the stored bytes into `dest`, at most `capacity` bytes; returns
  // the bytes copied (0 for NULL).
  size_t CopyData(void* dest, size_t capacity) const;

  // ---- writing (edit, insert and the other writable states) ----
  void Clear();
  void SetAsBoolean(bool v);
  void SetAsInteger(int32_t v);
  void SetAsLargeInt(int64_t v);
  // Currency fields: raises EQKOverflow beyond the currency range.
  void SetAsFloat(double v);
  void SetAsCurrency(int64_t tenThousandths);
  void SetAsBCD(const TQKBcd& v);
  void SetAsDateTime(double calendar);
  void SetAsSQLTimeStamp(const TQKTimeStamp& v);
  void SetAsString(std::string_view v);
  void SetAsWideString(std::u16string_view v);
  void SetAsBytes(std::string_view bytes);
  void SetAsVariant(const TQKValue& v);

 private:
  friend class TQKDataSet;
  friend struct TQKFieldReaders;
  // The stored value's slot in the active buffer, or nullptr for NULL.
  const uint8_t* Slot() const {
    if (direct_) {
      const uint8_t* b = rec_->buffer;
      if (b && (b[layout_.nullByte] & layout_.nullMask)) return b + layout_.offset;
      return nullptr;
    }
    return SlowSlot();
  }
  const uint8_t* SlowSlot() const;
  void Bind(TQKDataSet* ds, const TQKActiveRecord* rec);
  void BindColumn(TQKDatSColumn* column, int columnIndex, std::vector<int> path);
  void Unbind() noexcept;

  std::string name_;
  TQKFieldKind kind_;
  TQKFieldType type_;
  uint32_t size_;
  int32_t precision_ = 0;
  int fieldNo_ = 0;
  int index_ = -1;
  int calcIndex_ = -1;
  bool default_ = false;
  bool direct_ = false;  // a top-level, non-BLOB data field read straight from the buffer
  TQKDataSet* ds_ = nullptr;
  const TQKActiveRecord* rec_ = nullptr;
  TQKDatSColumn* column_ = nullptr;
  int colIndex_ = -1;
  std::vector<int> path_;  // reference columns from the record's row to the nested row
  TQKDatSColumnLayout layout_;
  const TQKFieldReader* reader_ = nullptr;
  TQKField* parent_ = nullptr;
  std::vector<TQKField*> children_;
};

// ---------------------------------------------------------------------------
// Data links
// ---------------------------------------------------------------------------
// Follows a dataset: a grid, a master-detail link. Detaches itself when
// destroyed; the dataset detaches its links when it goes first.
class TQKDataLink {
 public:
  TQKDataLink() = default;
  virtual ~TQKDataLink();
  TQKDataLink(const TQKDataLink&) = delete;
  TQKDataLink& operator=(const TQKDataLink&) = delete;

  TQKDataSet* DataSet() const noexcept { return ds_; }
  void SetDataSet(TQKDataSet* ds);
  bool Active() const;
  // Called for every data event of the dataset.
  virtual void DataEvent(TQKDataEvent /*event*/, intptr_t /*info*/) {}

 private:
  friend class TQKDataSet;
  TQKDataSet* ds_ = nullptr;
};

// A record-level check: the expression must hold for every posted row.
struct TQKCheckConstraint {
  std::string CustomConstraint;
  std::string ImportedConstraint;
  std::string ErrorMessage;
};

}  // namespace qk
