// Parameters and macros of a command.
//
// A parameter keeps the values of all its rows in one contiguous column of
// TQKValue cells (one cell for a scalar parameter, ArraySize cells for an
// array). The column accessors below copy a run of rows into a typed buffer
// with an indicator array, so a driver binds N rows without a call per cell.
//
// Macros turn their values into SQL text. Identifier and string values are
// always quoted (quote characters doubled), numbers and dates are written
// from their typed value, so data never becomes SQL; only mdRaw macros are
// copied as they are, and they must be given trusted text only.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanValue.h"

namespace qk {

enum class TQKParamArrayType : uint8_t { atScalar, atArray, atPLSQLTable };
using enum TQKParamArrayType;

// Indicator of a null row in the column accessors (the ODBC SQL_NULL_DATA).
inline constexpr int64_t QK_NULL_INDICATOR = -1;

class TQKParams;

// Converts one cell to a column element type (no virtual dispatch).
template <typename T> T QKParamCellAs(const TQKValue& v);
template <> inline bool QKParamCellAs<bool>(const TQKValue& v) { return v.AsBoolean(); }
template <> int16_t QKParamCellAs<int16_t>(const TQKValue& v);
template <> inline int32_t QKParamCellAs<int32_t>(const TQKValue& v) {
  return v.Kind() == vkInt32 ? int32_t(v.RawInt64()) : v.AsInt32();
}
template <> inline int64_t QKParamCellAs<int64_t>(const TQKValue& v) {
  return v.Kind() == vkInt64 ? v.RawInt64() : v.AsInt64();
}
template <> inline double QKParamCellAs<double>(const TQKValue& v) {
  return v.Kind() == vkDouble ? v.RawDouble() : v.AsDouble();
}
template <> inline TQKBcd QKParamCellAs<TQKBcd>(const TQKValue& v) { return v.AsBcd(); }
template <> inline TQKTimeStamp QKParamCellAs<TQKTimeStamp>(const TQKValue& v) { return v.AsTimeStamp(); }
template <> inline TQKGUID QKParamCellAs<TQKGUID>(const TQKValue& v) { return v.AsGUID(); }

class TQKParam {
 public:
  explicit TQKParam(TQKParams* owner = nullptr);
  TQKParam(const TQKParam&) = delete;
  TQKParam& operator=(const TQKParam&) = delete;
  ~TQKParam();

  // Published properties.
  std::string Name;
  TQKFieldType DataType = ftUnknown;
  TQKDataType QKDataType = dtUnknown;
  TQKParamType ParamType = ptUnknown;
  uint32_t Size = 0;
  int32_t Precision = 0;
  int32_t NumericScale = 0;
  int32_t Position = 0;
  bool IsCaseSensitive = false;
  bool Active = true;

  TQKParams* Collection() const noexcept { return owner_; }
  std::string DisplayName() const;
  bool Bound() const noexcept { return Target()->bound_; }
  void SetBound(bool v) noexcept { Target()->bound_ = v; }
  int32_t ArraySize() const noexcept { return int32_t(Target()->values_.size()); }
  void SetArraySize(int32_t n);
  TQKParamArrayType ArrayType() const noexcept { return Target()->arrayType_; }
  void SetArrayType(TQKParamArrayType t);
  // The parameter whose values this one shares (nullptr: its own).
  TQKParam* ValueLink() const noexcept { return link_; }
  void SetValueLink(TQKParam* p);

  // Values. row -1 is the default row (row 0). Raises 707 for a bad row.
  bool IsNull(int32_t row = -1) const;
  TQKValue GetValue(int32_t row = -1) const;
  const TQKValue& Cell(int32_t row = -1) const;
  void SetValue(const TQKValue& v, int32_t row = -1);
  void Clear(int32_t row = -1);

  void SetAsBoolean(bool v, int32_t row = -1);
  void SetAsSmallInt(int16_t v, int32_t row = -1);
  void SetAsInteger(int32_t v, int32_t row = -1);
  void SetAsWord(uint16_t v, int32_t row = -1);
  void SetAsLargeInt(int64_t v, int32_t row = -1);
  void SetAsFloat(double v, int32_t row = -1);
  void SetAsCurrency(int64_t tenThousandths, int32_t row = -1);
  void SetAsBCD(int64_t tenThousandths, int32_t row = -1);  // kept as currency
  void SetAsFMTBCD(const TQKBcd& v, int32_t row = -1);
  void SetAsSQLTimeStamp(const TQKTimeStamp& v, int32_t row = -1);
  void SetAsDate(double calendar, int32_t row = -1);
  void SetAsTime(double calendar, int32_t row = -1);
  void SetAsDateTime(double calendar, int32_t row = -1);
  void SetAsString(std::string_view v, int32_t row = -1);
  void SetAsWideString(std::u16string_view v, int32_t row = -1);
  void SetAsMemo(std::string_view v, int32_t row = -1);
  void SetAsGUID(const TQKGUID& v, int32_t row = -1);
  void SetAsBytes(const void* p, size_t n, int32_t row = -1);

  bool AsBoolean(int32_t row = -1) const;
  int32_t AsInteger(int32_t row = -1) const;
  int64_t AsLargeInt(int32_t row = -1) const;
  double AsFloat(int32_t row = -1) const;
  int64_t AsCurrency(int32_t row = -1) const;
  TQKBcd AsFMTBCD(int32_t row = -1) const;
  TQKTimeStamp AsSQLTimeStamp(int32_t row = -1) const;
  double AsDateTime(int32_t row = -1) const;
  std::string AsString(int32_t row = -1) const;
  std::u16string AsWideString(int32_t row = -1) const;
  TQKGUID AsGUID(int32_t row = -1) const;
  std::string AsBytes(int32_t row = -1) const;

  // Native form (by DataType). GetDataSize raises EQKDatabaseError for
  // unknown and unsupported types; GetData writes GetDataSize bytes.
  int64_t GetDataSize(int32_t row = -1) const;
  void GetData(void* buffer, int32_t row = -1) const;
  // size -1: zero-terminated text (text types only). A nil buffer clears.
  void SetData(const void* buffer, int64_t size, int32_t row = -1);
  // Raw text of string and large-object parameters (701 for other types).
  size_t GetBlobRawData(const char*& data, int32_t row = -1);
  void LoadFromStream(std::istream& in, TQKFieldType type, int32_t row = -1);

  // Contiguous cells of all rows (of the linked parameter when linked).
  const TQKValue* Cells() const noexcept { return Target()->values_.data(); }
  // Copies rows [first, first + count) into `out`; null rows get a zero
  // element and QK_NULL_INDICATOR, others sizeof(T). `ind` may be nullptr.
  template <typename T>
  void GetColumn(int32_t first, int32_t count, T* out, int64_t* ind) const {
    CheckRun(first, count);
    const TQKValue* c = Cells() + first;
    for (int32_t i = 0; i < count; ++i) {
      if (c[i].IsEmpty()) {
        out[i] = T{};
        if (ind) ind[i] = QK_NULL_INDICATOR;
      } else {
        out[i] = QKParamCellAs<T>(c[i]);
        if (ind) ind[i] = int64_t(sizeof(T));
      }
    }
  }
  // Stores `count` values from rows `first` on (nulls[i] true: Null).
  void SetInt32Column(int32_t first, int32_t count, const int32_t* v, const bool* nulls = nullptr);
  void SetInt64Column(int32_t first, int32_t count, const int64_t* v, const bool* nulls = nullptr);
  void SetDoubleColumn(int32_t first, int32_t count, const double* v, const bool* nulls = nullptr);
  void SetStringColumn(int32_t first, int32_t count, const std::string_view* v, const bool* nulls = nullptr);
  void SetWideStringColumn(int32_t first, int32_t count, const std::u16string_view* v,
                           const bool* nulls = nullptr);
  void SetBytesColumn(int32_t first, int32_t count, const std::string_view* v, const bool* nulls = nullptr);
  void SetTimeStampColumn(int32_t first, int32_t count, const TQKTimeStamp* v, const bool* nulls = nullptr);
  void SetBcdColumn(int32_t first, int32_t count, const TQKBcd* v, const bool* nulls = nullptr);

  // Variable-length columns into fixed-width slots, as array binding lays
  // them out: row i goes to buf + i * width. Text gets at most width - 1
  // units and a terminating zero; bytes at most width bytes. `ind` (may be
  // nullptr) gets QK_NULL_INDICATOR for a null row, otherwise the value's
  // whole length in bytes, so a value longer than its slot shows as
  // truncated. Time stamps and decimals use GetColumn<TQKTimeStamp> and
  // GetColumn<TQKBcd>.
  void GetStringColumn(int32_t first, int32_t count, char* buf, size_t width, int64_t* ind) const;
  void GetWideStringColumn(int32_t first, int32_t count, char16_t* buf, size_t width, int64_t* ind) const;
  void GetBytesColumn(int32_t first, int32_t count, uint8_t* buf, size_t width, int64_t* ind) const;

  void Assign(const TQKParam& src);
  bool IsEqual(const TQKParam& o) const;

 private:
  friend class TQKParams;
  const TQKParam* Target() const noexcept { return link_ ? link_ : this; }
  TQKParam* Target() noexcept { return link_ ? link_ : this; }
  size_t Index(int32_t row) const;
  void CheckRun(int32_t first, int32_t count) const;
  TQKValue& MutableCell(int32_t row);
  void StoreTyped(TQKFieldType t, TQKValue v, int32_t row);
  [[noreturn]] void BadRow() const;

  TQKParams* owner_;
  TQKParam* link_ = nullptr;
  std::vector<TQKParam*> linkedFrom_;
  bool bound_ = false;
  TQKParamArrayType arrayType_ = atScalar;
  TQKVariantArray values_;
};

class TQKParams {
 public:
  TQKParams() = default;
  TQKParams(const TQKParams&) = delete;
  TQKParams& operator=(const TQKParams&) = delete;

  bool BindByPosition = false;

  int32_t Count() const noexcept { return int32_t(items_.size()); }
  int32_t ActiveCount() const noexcept;
  TQKParam& Add();
  TQKParam& Add(std::string_view name, TQKFieldType type = ftUnknown, TQKParamType kind = ptUnknown);
  TQKParam& Items(int32_t i) const;
  TQKParam& operator[](int32_t i) const { return Items(i); }
  void Delete(int32_t i);
  void Clear();
  TQKParam* FindParam(std::string_view name) const;
  TQKParam& ParamByName(std::string_view name) const;  // EQKDatabaseError when missing
  int32_t ArraySize() const noexcept { return items_.empty() ? 1 : items_[0]->ArraySize(); }
  void SetArraySize(int32_t n);
  void Assign(const TQKParams& src);
  void AssignValues(const TQKParams& src);
  void LinkDuplicates();
  bool IsEqual(const TQKParams& o) const;
  // Reads the legacy "Data" stream (versions 0-2); raises "Unable to load
  // bind parameters" for later versions and for truncated data.
  void ReadLegacyData(const uint8_t* data, size_t size);

 private:
  std::vector<std::unique_ptr<TQKParam>> items_;
};

// ---------------------------------------------------------------------------
// Macros
// ---------------------------------------------------------------------------
enum class TQKMacroDataType : uint8_t {
  mdUnknown, mdString, mdIdentifier, mdInteger, mdBoolean, mdFloat, mdDate, mdTime,
  mdDateTime, mdRaw
};
using enum TQKMacroDataType;

// How a DBMS quotes identifiers and strings.
struct TQKSQLQuoting {
  char idOpen = '"';
  char idClose = '"';
  bool backslashEscapes = false;  // MySQL without NO_BACKSLASH_ESCAPES
};

class TQKMacros;

class TQKMacro {
 public:
  explicit TQKMacro(TQKMacros* owner = nullptr) : owner_(owner) {}
  TQKMacro(const TQKMacro&) = delete;
  TQKMacro& operator=(const TQKMacro&) = delete;

  const std::string& Name() const noexcept { return name_; }
  void SetName(std::string_view n);
  std::string DisplayName() const;
  const TQKValue& Value() const noexcept { return value_; }
  TQKMacroDataType DataType() const noexcept { return type_; }
  void SetDataType(TQKMacroDataType t);
  void SetValue(const TQKValue& v);
  void SetValue(const TQKValue& v, TQKMacroDataType t);
  // The value as SQL text in the library's escape syntax (a preprocessor
  // turns {id ...}, {d ...} and the like into the DBMS's syntax).
  std::string SQL() const;
  // The value as final SQL text of a DBMS: identifiers and strings quoted
  // with its rules, nothing left to scan again.
  std::string SQL(const TQKSQLQuoting& q) const;

 private:
  friend class TQKMacros;
  std::string Text(const TQKSQLQuoting* q) const;
  void Changed();
  TQKMacros* owner_;
  std::string name_;
  TQKValue value_ = TQKValue::Null();
  TQKMacroDataType type_ = mdRaw;
};

class TQKMacros {
 public:
  TQKMacros() = default;
  TQKMacros(const TQKMacros&) = delete;
  TQKMacros& operator=(const TQKMacros&) = delete;

  std::function<void()> OnChanged;
  int32_t Count() const noexcept { return int32_t(items_.size()); }
  TQKMacro& Add();
  TQKMacro& Add(std::string_view name, const TQKValue& v, TQKMacroDataType t);
  TQKMacro& Items(int32_t i) const;
  void Delete(int32_t i);
  void Clear();
  TQKMacro* FindMacro(std::string_view name) const;
  TQKMacro& MacroByName(std::string_view name) const;  // 706 when missing
  void BeginUpdate() noexcept { ++updating_; }
  void EndUpdate();
  // name=value lines (values as strings; the first "=" splits).
  void AssignLines(const std::vector<std::string>& lines);
  std::vector<std::string> ToLines() const;
  void Assign(const TQKMacros& src);
  void AssignValues(const TQKMacros& src);
  bool IsEqual(const TQKMacros& o) const;

 private:
  friend class TQKMacro;
  void Notify();
  std::vector<std::unique_ptr<TQKMacro>> items_;
  int updating_ = 0;
  bool pending_ = false;
};

}  // namespace qk
