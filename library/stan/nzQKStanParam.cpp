/*
 * Stores bind parameters and text macros for SQL statements. A TQKParam keeps one TQKValue cell
 * for a scalar or several for an array binding, infers or fixes a field type, and converts between
 * its cells and native buffers in that type's layout, one row or one column run at a time. One
 * parameter can use another's values: SetValueLink points it at the other, and Cell, MutableCell
 * and the column setters all go through Target(). TQKParams owns its parameters, finds them by
 * case-insensitive name, links same-named ones and reads a binary stream without touching the list
 * if the read fails. TQKMacro renders its value as SQL text by type, and TQKMacros holds back
 * change notifications between BeginUpdate and EndUpdate.
 */
#include "stan/nzQKStanParam.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {
// Uppercases ASCII letters only; any other byte, including non-ASCII, is returned unchanged.
char Up(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
// Name comparison used for parameter and macro lookup: lengths must match, then bytes are compared
// after Up, so "id" matches "ID".
bool SameText(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Up(a[i]) != Up(b[i])) return false;
  return true;
}
// Formats a message pattern with a single string argument, filling the '%s' in the error texts
// below.
std::string Fmt(std::string_view pattern, const std::string& arg) {
  std::string out;
  QKFormat(pattern, {TQKFmtArg(arg)}, out);
  return out;
}
// Types whose native value is character data; SetData accepts a negative size, meaning
// NUL-terminated, only for these.
bool IsTextField(TQKFieldType t) noexcept {
  return t == ftString || t == ftFixedChar || t == ftWideString || t == ftFmtMemo || t == ftMemo ||
         t == ftOraClob || t == ftADT;
}
// Types that hold UTF-16 text; SetValue converts narrow strings to wide for these and wide strings
// to narrow for all others.
bool IsWideField(TQKFieldType t) noexcept { return t == ftWideString || t == ftFmtMemo; }
// Put and Get copy through memcpy, so native buffers may be unaligned and values are read and
// written in host byte order.
void Put(void* buf, const void* src, size_t n) { std::memcpy(buf, src, n); }
template <typename T> T Get(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

// Narrows a cell to 16 bits for ftSmallint output: for example 40000 is outside -32768..32767 and
// throws EQKOverflow rather than wrapping.
template <> int16_t QKParamCellAs<int16_t>(const TQKValue& v) {
  int32_t x = v.AsInt32();
  if (x < INT16_MIN || x > INT16_MAX) throw EQKOverflow("Value " + std::to_string(x) + " is out of range for a 16-bit integer");
  return int16_t(x);
}

// ---------------------------------------------------------------------------
// TQKParam
// ---------------------------------------------------------------------------
TQKParam::TQKParam(TQKParams* owner) : owner_(owner) { values_.push_back(TQKValue::Null()); }

// Detaches from the parameter this one links to, then clears link_ in every parameter linked to
// this one, so no other parameter keeps a pointer to it.
TQKParam::~TQKParam() {
  SetValueLink(nullptr);
  for (TQKParam* p : linkedFrom_) p->link_ = nullptr;
}

// Name used in error messages; an unnamed parameter is reported as "Param".
std::string TQKParam::DisplayName() const { return Name.empty() ? std::string("Param") : Name; }

// Keeps link_ and the target's linkedFrom_ list in step, so the destructor can find and unlink
// every follower.
void TQKParam::SetValueLink(TQKParam* p) {
  if (p) p = p->link_ ? p->link_ : p;  // no chains: link to the owner of the values
  // Linking to itself, even through the target's own link, means no link.
  if (p == this) p = nullptr;
  if (link_ == p) return;
  if (link_) std::erase(link_->linkedFrom_, this);
  link_ = p;
  if (link_) link_->linkedFrom_.push_back(this);
}

// Throws the row-out-of-range error, naming the parameter.
void TQKParam::BadRow() const { QKThrowError({"Stan"}, {TQKFmtArg(DisplayName())}, ecStanBadParamRow); }

// Maps a row to a cell index. Rows -1 and 0 always give cell 0, even for a scalar; any other row
// needs an array type and must be below the array size. With 3 cells, row 2 gives 2 and row 3
// throws; on a scalar, row 1 throws.
size_t TQKParam::Index(int32_t row) const {
  if (row == -1 || row == 0) return 0;
  const TQKParam* t = Target();
  if (row < -1 || t->arrayType_ == atScalar || size_t(row) >= t->values_.size()) BadRow();
  return size_t(row);
}

// Checks that the run first..first+count-1 lies inside the cells; the sum is taken in 64 bits so
// large counts cannot wrap. With 4 cells, first 2 and count 3 reach 5 and throw.
void TQKParam::CheckRun(int32_t first, int32_t count) const {
  if (first < 0 || count < 0 || int64_t(first) + count > int64_t(Target()->values_.size())) BadRow();
}

// Row checking happens here, before callers change anything, so a bad row throws while the
// parameter is still untouched.
TQKValue& TQKParam::MutableCell(int32_t row) {
  size_t i = Index(row);
  return Target()->values_[i];
}
const TQKValue& TQKParam::Cell(int32_t row) const { return Target()->values_[Index(row)]; }

// Sizes below 1 become 1, since at least one cell always exists. Growing adds null cells and keeps
// existing ones; a size above 1 also switches the parameter to an array. Shrinking to 1 leaves the
// array type as it is.
void TQKParam::SetArraySize(int32_t n) {
  TQKParam* t = Target();
  if (n < 1) n = 1;
  if (size_t(n) == t->values_.size()) return;
  if (n > 1) t->arrayType_ = atArray;
  t->values_.resize(size_t(n), TQKValue::Null());
}

// Changing the array type drops every cell but the first, so row 0 keeps its value.
void TQKParam::SetArrayType(TQKParamArrayType a) {
  TQKParam* t = Target();
  if (t->arrayType_ == a) return;
  t->arrayType_ = a;
  t->values_.resize(1);
}

bool TQKParam::IsNull(int32_t row) const { return Cell(row).IsEmpty(); }
TQKValue TQKParam::GetValue(int32_t row) const { return Cell(row); }

// Stores a value in one row and, while DataType is still ftUnknown, picks the field type from the
// value's kind. An explicit type is never replaced here.
void TQKParam::SetValue(const TQKValue& v, int32_t row) {
  TQKValue& cell = MutableCell(row);
  TQKParam* t = Target();
  // An unassigned value on a scalar leaves the bound flag unchanged; any other store marks the
  // parameter bound.
  if (t->arrayType_ != atScalar || !v.IsUnassigned()) t->bound_ = true;
  if (t->DataType == ftUnknown) {
    switch (v.Kind()) {
      case vkSByte: case vkInt16: case vkByte: t->DataType = ftSmallint; break;
      case vkInt32: case vkUInt16: t->DataType = ftInteger; break;
      // The field types have no unsigned 32-bit type: the 64-bit one holds
      // every such value, so values of 2^31 and more bind as they are.
      case vkUInt32: case vkInt64: case vkUInt64: t->DataType = ftLargeint; break;
      case vkDouble: t->DataType = ftFloat; break;
      case vkCurrency: t->DataType = ftCurrency; break;
      case vkDateTime: t->DataType = ftDateTime; break;
      case vkString: case vkWideString: t->DataType = ftString; break;
      case vkBoolean: t->DataType = ftBoolean; break;
      case vkTimeStamp: t->DataType = ftTimeStamp; break;
      case vkBCD: t->DataType = ftFMTBcd; break;
      default: break;
    }
  }
  // Makes the stored string width match the field type: a narrow string given to an ftWideString
  // parameter is stored wide, and a wide string given to any non-wide type is stored narrow.
  if (IsWideField(t->DataType) && v.Kind() == vkString) cell = TQKValue(v.AsWideString());
  else if (!IsWideField(t->DataType) && v.Kind() == vkWideString) cell = TQKValue(v.AsString());
  else cell = v;
}

// Row -1 nulls every cell of the array; any other row is checked by MutableCell and nulls just
// that cell. The field type and bound flag stay as they are.
void TQKParam::Clear(int32_t row) {
  TQKParam* t = Target();
  if (row == -1) {
    for (TQKValue& c : t->values_) c.SetNull();
  } else {
    MutableCell(row).SetNull();
  }
}

// Shared path for the SetAs setters: fixes the field type, marks the parameter bound and stores
// the value. The cell is fetched first, so a bad row throws before the type changes.
void TQKParam::StoreTyped(TQKFieldType type, TQKValue v, int32_t row) {
  TQKValue& cell = MutableCell(row);
  TQKParam* t = Target();
  t->DataType = type;
  t->bound_ = true;
  cell = std::move(v);
}

void TQKParam::SetAsBoolean(bool v, int32_t row) { StoreTyped(ftBoolean, TQKValue(v), row); }
void TQKParam::SetAsSmallInt(int16_t v, int32_t row) { TQKValue x; x.SetInt16(v); StoreTyped(ftSmallint, x, row); }
void TQKParam::SetAsInteger(int32_t v, int32_t row) { StoreTyped(ftInteger, TQKValue(v), row); }
void TQKParam::SetAsWord(uint16_t v, int32_t row) { TQKValue x; x.SetUInt16(v); StoreTyped(ftWord, x, row); }
void TQKParam::SetAsLargeInt(int64_t v, int32_t row) { StoreTyped(ftLargeint, TQKValue(v), row); }
void TQKParam::SetAsFloat(double v, int32_t row) { StoreTyped(ftFloat, TQKValue(v), row); }
void TQKParam::SetAsCurrency(int64_t c, int32_t row) { StoreTyped(ftCurrency, TQKValue::Currency(c), row); }
// Holds a currency value under ftBCD; GetData and GetDataSize turn it into a 34-byte BCD only on
// output.
void TQKParam::SetAsBCD(int64_t c, int32_t row) { StoreTyped(ftBCD, TQKValue::Currency(c), row); }
void TQKParam::SetAsFMTBCD(const TQKBcd& v, int32_t row) { StoreTyped(ftFMTBcd, TQKValue(v), row); }
void TQKParam::SetAsSQLTimeStamp(const TQKTimeStamp& v, int32_t row) { StoreTyped(ftTimeStamp, TQKValue(v), row); }
void TQKParam::SetAsDate(double c, int32_t row) { StoreTyped(ftDate, TQKValue::DateTime(c), row); }
void TQKParam::SetAsTime(double c, int32_t row) { StoreTyped(ftTime, TQKValue::DateTime(c), row); }
void TQKParam::SetAsDateTime(double c, int32_t row) { StoreTyped(ftDateTime, TQKValue::DateTime(c), row); }
// A parameter already typed ftFixedChar stays fixed-char; every other type becomes ftString.
void TQKParam::SetAsString(std::string_view v, int32_t row) {
  StoreTyped(Target()->DataType == ftFixedChar ? ftFixedChar : ftString, TQKValue(v), row);
}
void TQKParam::SetAsWideString(std::u16string_view v, int32_t row) { StoreTyped(ftWideString, TQKValue(v), row); }
// Keeps ftOraClob if the parameter already has it, otherwise the type becomes ftMemo.
void TQKParam::SetAsMemo(std::string_view v, int32_t row) {
  StoreTyped(Target()->DataType == ftOraClob ? ftOraClob : ftMemo, TQKValue(v), row);
}
// A GUID is stored as its text form; GetData converts it back to the 16-byte GUID through AsGUID.
void TQKParam::SetAsGUID(const TQKGUID& v, int32_t row) { StoreTyped(ftGuid, TQKValue(v.ToString()), row); }
// Keeps ftVarBytes when it is already set; every other type, including the blob types, becomes
// ftBytes.
void TQKParam::SetAsBytes(const void* p, size_t n, int32_t row) {
  TQKFieldType t = Target()->DataType;
  StoreTyped(t == ftBytes || t == ftVarBytes ? t : ftBytes, TQKValue::Bytes(p, n), row);
}

// Each getter returns a zero or empty value for a null cell instead of converting it, so a null
// integer reads as 0 and a null string as "".
bool TQKParam::AsBoolean(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? false : c.AsBoolean(); }
int32_t TQKParam::AsInteger(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? 0 : c.AsInt32(); }
int64_t TQKParam::AsLargeInt(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? 0 : c.AsInt64(); }
double TQKParam::AsFloat(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? 0 : c.AsDouble(); }
int64_t TQKParam::AsCurrency(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? 0 : c.AsCurrency(); }
TQKBcd TQKParam::AsFMTBCD(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? TQKBcd{} : c.AsBcd(); }
TQKTimeStamp TQKParam::AsSQLTimeStamp(int32_t row) const {
  const TQKValue& c = Cell(row);
  return c.IsEmpty() ? TQKTimeStamp{} : c.AsTimeStamp();
}
double TQKParam::AsDateTime(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? 0 : c.AsDateTime(); }
std::string TQKParam::AsString(int32_t row) const {
  const TQKValue& c = Cell(row);
  if (c.IsEmpty()) return std::string();
  // Boolean parameters read as the words "True" and "False", whatever the text form of the stored
  // value would be.
  if (Target()->DataType == ftBoolean) return c.AsBoolean() ? "True" : "False";
  return c.AsString();
}
std::u16string TQKParam::AsWideString(int32_t row) const {
  const TQKValue& c = Cell(row);
  return c.IsEmpty() ? std::u16string() : c.AsWideString();
}
TQKGUID TQKParam::AsGUID(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? TQKGUID{} : c.AsGUID(); }
std::string TQKParam::AsBytes(int32_t row) const { const TQKValue& c = Cell(row); return c.IsEmpty() ? std::string() : c.AsBytes(); }

// Number of bytes GetData writes for this row under the current field type; callers size their
// buffer from it.
int64_t TQKParam::GetDataSize(int32_t row) const {
  const TQKValue& c = Cell(row);
  switch (Target()->DataType) {
    case ftString: case ftFixedChar: case ftADT:
      // Narrow text counts its terminator: "abc" needs 4 bytes and a null needs 1.
      return int64_t(c.IsEmpty() ? 0 : c.AsString().size()) + 1;
    case ftWideString: case ftFmtMemo:
      // Wide text counts UTF-16 units plus a terminator, two bytes each: "abc" needs (3 + 1) * 2 =
      // 8.
      return (int64_t(c.IsEmpty() ? 0 : c.AsWideString().size()) + 1) * 2;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftFloat: case ftCurrency: case ftDateTime: case ftLargeint: return 8;
    // Both BCD types are written as a 34-byte BCD structure.
    case ftBCD: case ftFMTBcd: return 34;
    case ftGuid: case ftTimeStamp: return 16;
    case ftBytes: case ftVarBytes:
    case ftBlob: case ftMemo: case ftGraphic: case ftParadoxOle: case ftDBaseOle:
    case ftTypedBinary: case ftOraBlob: case ftOraClob:
      // Binary and blob types use the raw byte length with no terminator, so a null or empty value
      // needs 0 bytes and GetData writes nothing.
      return int64_t(c.IsEmpty() ? 0 : c.AsBytes().size());
    // These types have no inline value; a size of 0 makes GetData return without writing.
    case ftCursor: case ftArray: case ftReference: case ftDataSet: return 0;
    case ftUnknown:
      throw EQKDatabaseError(Fmt("Field '%s' is of an unknown type", DisplayName()));
    default:
      throw EQKDatabaseError(Fmt("Field '%s' is of an unsupported type", DisplayName()));
  }
}

// Writes the row's value in the native layout of the field type; buf must hold at least
// GetDataSize(row) bytes, and the size step also rejects unknown and unsupported types before
// anything is written.
void TQKParam::GetData(void* buf, int32_t row) const {
  const TQKValue& c = Cell(row);
  const int64_t size = GetDataSize(row);
  if (size == 0) return;
  switch (Target()->DataType) {
    case ftString: case ftFixedChar: case ftADT: {
      std::string s = c.IsEmpty() ? std::string() : c.AsString();
      // Copies the terminator as well, matching the size computed above.
      Put(buf, s.c_str(), s.size() + 1);
      break;
    }
    case ftWideString: case ftFmtMemo: {
      std::u16string s = c.IsEmpty() ? std::u16string() : c.AsWideString();
      Put(buf, s.c_str(), (s.size() + 1) * 2);
      break;
    }
    case ftBoolean: { int16_t v = c.IsEmpty() ? 0 : (c.AsBoolean() ? 1 : 0); Put(buf, &v, 2); break; }
    // Goes through QKParamCellAs so values outside 16 bits throw EQKOverflow instead of being
    // truncated.
    case ftSmallint: { int16_t v = c.IsEmpty() ? 0 : QKParamCellAs<int16_t>(c); Put(buf, &v, 2); break; }
    // Values outside 0..65535 throw: 70000 or -1 cannot be written as a word.
    case ftWord: {
      int32_t x = AsInteger(row);
      if (x < 0 || x > 65535) throw EQKOverflow(Fmt("Value of field '%s' is out of range", DisplayName()));
      uint16_t v = uint16_t(x);
      Put(buf, &v, 2);
      break;
    }
    case ftInteger: case ftAutoInc: { int32_t v = AsInteger(row); Put(buf, &v, 4); break; }
    case ftFloat: { double v = AsFloat(row); Put(buf, &v, 8); break; }
    case ftCurrency: { int64_t v = AsCurrency(row); Put(buf, &v, 8); break; }
    // The cell holds currency (see SetAsBCD), so it is converted to BCD only here.
    case ftBCD: { TQKBcd v = QKBcdFromCurrency(AsCurrency(row)); Put(buf, &v, 34); break; }
    case ftFMTBcd: { TQKBcd v = AsFMTBCD(row); Put(buf, &v, 34); break; }
    case ftLargeint: { int64_t v = AsLargeInt(row); Put(buf, &v, 8); break; }
    // Date and time go out as 32-bit numbers (a day number or milliseconds) obtained from the
    // value's timestamp form; a null writes 0.
    case ftDate: { int32_t v = c.IsEmpty() ? 0 : QKTimeStampToDayNumber(c.AsTimeStamp()); Put(buf, &v, 4); break; }
    case ftTime: { int32_t v = c.IsEmpty() ? 0 : QKTimeStampToMSecs(c.AsTimeStamp()); Put(buf, &v, 4); break; }
    case ftDateTime: { double v = c.IsEmpty() ? 0 : QKTimeStampToDateTime(c.AsTimeStamp()); Put(buf, &v, 8); break; }
    case ftGuid: { TQKGUID v = AsGUID(row); Put(buf, &v, 16); break; }
    case ftTimeStamp: { TQKTimeStamp v = AsSQLTimeStamp(row); Put(buf, &v, 16); break; }
    // Every remaining type, such as bytes and blobs, is copied as raw bytes, exactly as many as
    // GetDataSize reported.
    default: {
      std::string b = c.IsEmpty() ? std::string() : c.AsBytes();
      Put(buf, b.data(), b.size());
    }
  }
}

// Decodes a native buffer in the layout of the current field type into one row; a null buf nulls
// the cell. The row is checked first, and the cell and bound flag change only after decoding
// succeeds, so a throw leaves the value as it was.
void TQKParam::SetData(const void* buf, int64_t size, int32_t row) {
  TQKValue& cell = MutableCell(row);
  TQKParam* t = Target();
  if (!buf) {
    cell.SetNull();
    return;
  }
  const TQKFieldType ft = t->DataType;
  // A negative size skips this length check; it is allowed only for text types, where it means
  // NUL-terminated.
  auto need = [&](int64_t n) {
    if (size >= 0 && size < n)
      throw EQKDatabaseError(Fmt("Field '%s': native value is too short", DisplayName()));
  };
  // Non-text values have no terminator, so their length cannot be found without a size.
  if (size < 0 && !IsTextField(ft))
    throw EQKDatabaseError(Fmt("Field '%s': the size of a binary value must be given", DisplayName()));
  TQKValue v;
  switch (ft) {
    case ftString: case ftFixedChar: case ftADT: case ftMemo: case ftOraClob: {
      const char* p = static_cast<const char*>(buf);
      // When the given size ends in a NUL, the text is cut at its first NUL: "ab\0\0" with size 4
      // becomes "ab". A size of exactly 0 gives an empty string without reading p.
      size_t n = size < 0 ? std::strlen(p) : size_t(size);
      if (size > 0 && p[n - 1] == '\0') n = strnlen(p, n);
      v = TQKValue(std::string_view(p, n));
      break;
    }
    case ftWideString: case ftFmtMemo: {
      // Stream data may put a wide string at an odd address: each unit is
      // copied out, never loaded through a misaligned pointer.
      const auto* b = static_cast<const unsigned char*>(buf);
      auto unit = [b](size_t i) {
        char16_t c;
        std::memcpy(&c, b + 2 * i, sizeof c);
        return c;
      };
      size_t n = 0;
      // A negative size scans for a zero unit; otherwise size is halved, so an odd trailing byte
      // is dropped (size 7 gives 3 units).
      if (size < 0) {
        while (unit(n) != 0) ++n;
      } else {
        n = size_t(size) / 2;
      }
      while (size > 0 && n > 0 && unit(n - 1) == 0) --n;
      std::u16string w(n, u'\0');
      if (n > 0) std::memcpy(w.data(), b, n * sizeof(char16_t));
      v = TQKValue(std::u16string_view(w));
      break;
    }
    // Every fixed-size type first checks that the given size covers its native width, so a short
    // buffer throws instead of reading past its end.
    case ftBoolean: need(2); v = TQKValue(Get<int16_t>(buf) != 0); break;
    case ftSmallint: need(2); v.SetInt16(Get<int16_t>(buf)); break;
    case ftWord: need(2); v.SetUInt16(Get<uint16_t>(buf)); break;
    case ftInteger: case ftAutoInc: need(4); v = TQKValue(Get<int32_t>(buf)); break;
    case ftFloat: need(8); v = TQKValue(Get<double>(buf)); break;
    case ftCurrency: need(8); v = TQKValue::Currency(Get<int64_t>(buf)); break;
    // Native BCD is kept as currency; a BCD that currency cannot hold throws EQKOverflow.
    case ftBCD: {
      need(34);
      int64_t c;
      if (!QKBcdToCurrency(Get<TQKBcd>(buf), c))
        throw EQKOverflow(Fmt("Value of field '%s' is out of range", DisplayName()));
      v = TQKValue::Currency(c);
      break;
    }
    case ftFMTBcd: need(34); v = TQKValue(Get<TQKBcd>(buf)); break;
    case ftLargeint: need(8); v = TQKValue(Get<int64_t>(buf)); break;
    case ftDate: need(4); v = TQKValue::DateTime(QKDayNumberToCalendar(Get<int32_t>(buf))); break;
    case ftTime: need(4); v = TQKValue::DateTime(QKMSecsToCalendar(Get<int32_t>(buf))); break;
    case ftDateTime:
      need(8);
      v = TQKValue::DateTime(QKTimeStampToCalendar(QKDateTimeToTimeStamp(Get<double>(buf))));
      break;
    // GUIDs are stored in text form, as SetAsGUID does.
    case ftGuid: need(16); v = TQKValue(Get<TQKGUID>(buf).ToString()); break;
    case ftTimeStamp: need(16); v = TQKValue(Get<TQKTimeStamp>(buf)); break;
    case ftUnknown:
      throw EQKDatabaseError(Fmt("Field '%s' is of an unknown type", DisplayName()));
    case ftVariant: case ftInterface: case ftIDispatch:
      throw EQKDatabaseError(Fmt("Field '%s' is of an unsupported type", DisplayName()));
    // Any other type, such as bytes and blobs, keeps exactly size raw bytes.
    default: v = TQKValue::Bytes(buf, size_t(size)); break;
  }
  t->bound_ = true;
  cell = std::move(v);
}

// Gives direct access to the row's bytes for text, binary and blob types; other types throw
// ecStanBlobAccess. A null cell yields an empty string and 0.
size_t TQKParam::GetBlobRawData(const char*& data, int32_t row) {
  const TQKFieldType ft = Target()->DataType;
  if (!(IsTextField(ft) || ft == ftBytes || ft == ftVarBytes || QKIsBlobFieldType(ft)))
    QKThrowError({"Stan"}, {}, ecStanBlobAccess);
  TQKValue& cell = MutableCell(row);
  if (cell.IsEmpty()) {
    data = "";
    return 0;
  }
  // Values of other kinds are turned into a string in the cell itself, so the returned pointer
  // refers to the cell's storage rather than to a temporary that would die on return.
  if (cell.Kind() != vkString && cell.Kind() != vkBytes) cell = TQKValue(cell.AsString());
  std::string_view s = cell.StrView();
  data = s.data();
  return s.size();
}

// Reads the stream to its end; text types store the bytes as a string and all others as binary,
// and the given type replaces the parameter's type.
void TQKParam::LoadFromStream(std::istream& in, TQKFieldType type, int32_t row) {
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (IsTextField(type)) StoreTyped(type, TQKValue(bytes), row);
  else StoreTyped(type, TQKValue::Bytes(bytes.data(), bytes.size()), row);
}

// Column setters write a run of rows without changing widths: each entry of nulls that is set
// nulls its row, and a null nulls pointer means no row is null. The run is checked before any row
// is written, and the type is inferred only while it is still ftUnknown.
void TQKParam::SetInt32Column(int32_t first, int32_t count, const int32_t* v, const bool* nulls) {
  CheckRun(first, count);
  TQKParam* t = Target();
  TQKValue* c = t->values_.data() + first;
  for (int32_t i = 0; i < count; ++i) {
    if (nulls && nulls[i]) c[i].SetNull(); else c[i].SetInt32(v[i]);
  }
  // 32-bit integers infer ftInteger, unlike SetValue, which would also pick ftInteger for an int32
  // value but ftSmallint for smaller kinds.
  if (t->DataType == ftUnknown) t->DataType = ftInteger;
  t->bound_ = true;
}
void TQKParam::SetInt64Column(int32_t first, int32_t count, const int64_t* v, const bool* nulls) {
  CheckRun(first, count);
  TQKParam* t = Target();
  TQKValue* c = t->values_.data() + first;
  for (int32_t i = 0; i < count; ++i) {
    if (nulls && nulls[i]) c[i].SetNull(); else c[i].SetInt64(v[i]);
  }
  if (t->DataType == ftUnknown) t->DataType = ftLargeint;
  t->bound_ = true;
}
void TQKParam::SetDoubleColumn(int32_t first, int32_t count, const double* v, const bool* nulls) {
  CheckRun(first, count);
  TQKParam* t = Target();
  TQKValue* c = t->values_.data() + first;
  for (int32_t i = 0; i < count; ++i) {
    if (nulls && nulls[i]) c[i].SetNull(); else c[i].SetDouble(v[i]);
  }
  if (t->DataType == ftUnknown) t->DataType = ftFloat;
  t->bound_ = true;
}
void TQKParam::SetStringColumn(int32_t first, int32_t count, const std::string_view* v, const bool* nulls) {
  CheckRun(first, count);
  TQKParam* t = Target();
  TQKValue* c = t->values_.data() + first;
  for (int32_t i = 0; i < count; ++i) {
    if (nulls && nulls[i]) c[i].SetNull(); else c[i].SetString(v[i]);
  }
  if (t->DataType == ftUnknown) t->DataType = ftString;
  t->bound_ = true;
}

namespace {
// One setter loop for every column kind: `put` stores one value in a cell.
template <typename T, typename Put>
void FillColumn(TQKValue* c, int32_t count, const T* v, const bool* nulls, Put put) {
  // Shared by the remaining column setters; v must hold count entries and nulls, when given, count
  // flags.
  for (int32_t i = 0; i < count; ++i) {
    if (nulls && nulls[i]) c[i].SetNull(); else put(c[i], v[i]);
  }
}
}  // namespace

// The column setters below behave like the ones above, inferring ftWideString, ftVarBytes,
// ftTimeStamp or ftFMTBcd respectively.
void TQKParam::SetWideStringColumn(int32_t first, int32_t count, const std::u16string_view* v,
                                   const bool* nulls) {
  CheckRun(first, count);
  TQKParam* t = Target();
  FillColumn(t->values_.data() + first, count, v, nulls,
             [](TQKValue& c, std::u16string_view x) { c.SetWideString(x); });
  if (t->DataType == ftUnknown) t->DataType = ftWideString;
  t->bound_ = true;
}
void TQKParam::SetBytesColumn(int32_t first, int32_t count, const std::string_view* v, const bool* nulls) {
  CheckRun(first, count);
  TQKParam* t = Target();
  FillColumn(t->values_.data() + first, count, v, nulls,
             [](TQKValue& c, std::string_view x) { c.SetBytes(x.data(), x.size()); });
  if (t->DataType == ftUnknown) t->DataType = ftVarBytes;
  t->bound_ = true;
}
void TQKParam::SetTimeStampColumn(int32_t first, int32_t count, const TQKTimeStamp* v, const bool* nulls) {
  CheckRun(first, count);
  TQKParam* t = Target();
  FillColumn(t->values_.data() + first, count, v, nulls,
             [](TQKValue& c, const TQKTimeStamp& x) { c.SetTimeStamp(x); });
  if (t->DataType == ftUnknown) t->DataType = ftTimeStamp;
  t->bound_ = true;
}
void TQKParam::SetBcdColumn(int32_t first, int32_t count, const TQKBcd* v, const bool* nulls) {
  CheckRun(first, count);
  TQKParam* t = Target();
  FillColumn(t->values_.data() + first, count, v, nulls, [](TQKValue& c, const TQKBcd& x) { c.SetBcd(x); });
  if (t->DataType == ftUnknown) t->DataType = ftFMTBcd;
  t->bound_ = true;
}

// Fills count fixed slots of width bytes each. Every slot gets a NUL-terminated copy cut to
// width-1 bytes, while ind receives the full length so a caller can spot truncation: with width 4,
// "hello" gives "hel" and an indicator of 5. A null gives an empty slot and QK_NULL_INDICATOR.
void TQKParam::GetStringColumn(int32_t first, int32_t count, char* buf, size_t width, int64_t* ind) const {
  CheckRun(first, count);
  const TQKValue* c = Cells() + first;
  std::string tmp;
  for (int32_t i = 0; i < count; ++i) {
    char* slot = buf + size_t(i) * width;
    // Blank the slot first so a null row leaves an empty string instead of earlier contents; a
    // width of 0 never touches buf.
    if (width > 0) slot[0] = '\0';
    if (c[i].IsEmpty()) {
      if (ind) ind[i] = QK_NULL_INDICATOR;
      continue;
    }
    std::string_view s;
    if (c[i].Kind() == vkString || c[i].Kind() == vkBytes) {
      s = c[i].StrView();  // no copy on the common path
    } else {
      tmp = c[i].AsString();
      s = tmp;
    }
    if (width > 0) {
      // Leaves room for the terminator written after the copied bytes.
      size_t n = std::min(s.size(), width - 1);
      std::memcpy(slot, s.data(), n);
      slot[n] = '\0';
    }
    if (ind) ind[i] = int64_t(s.size());
  }
}

// Same slot rules as the narrow version, with width counted in UTF-16 units and the indicator in
// bytes: "hello" reports 10.
void TQKParam::GetWideStringColumn(int32_t first, int32_t count, char16_t* buf, size_t width,
                                   int64_t* ind) const {
  CheckRun(first, count);
  const TQKValue* c = Cells() + first;
  std::u16string tmp;
  for (int32_t i = 0; i < count; ++i) {
    char16_t* slot = buf + size_t(i) * width;
    if (width > 0) slot[0] = u'\0';
    if (c[i].IsEmpty()) {
      if (ind) ind[i] = QK_NULL_INDICATOR;
      continue;
    }
    std::u16string_view s;
    if (c[i].Kind() == vkWideString) {
      s = c[i].WideView();
    } else {
      tmp = c[i].AsWideString();
      s = tmp;
    }
    if (width > 0) {
      size_t n = std::min(s.size(), width - 1);
      std::memcpy(slot, s.data(), n * sizeof(char16_t));
      slot[n] = u'\0';
    }
    if (ind) ind[i] = int64_t(s.size() * sizeof(char16_t));
  }
}

// Copies up to width raw bytes per slot with no terminator; a null row leaves its slot untouched,
// and ind gets the full length, so a value longer than width shows up as an indicator above width.
void TQKParam::GetBytesColumn(int32_t first, int32_t count, uint8_t* buf, size_t width, int64_t* ind) const {
  CheckRun(first, count);
  const TQKValue* c = Cells() + first;
  std::string tmp;
  for (int32_t i = 0; i < count; ++i) {
    if (c[i].IsEmpty()) {
      if (ind) ind[i] = QK_NULL_INDICATOR;
      continue;
    }
    std::string_view s;
    if (c[i].Kind() == vkString || c[i].Kind() == vkBytes) {
      s = c[i].StrView();
    } else {
      tmp = c[i].AsBytes();
      s = tmp;
    }
    size_t n = std::min(s.size(), width);
    if (n > 0) std::memcpy(buf + size_t(i) * width, s.data(), n);
    if (ind) ind[i] = int64_t(s.size());
  }
}

// Copies metadata and values from src. The parameter type is taken only when this one's is still
// ptUnknown, so a declared direction survives assignment. Values move between the two Targets, so
// a linked parameter writes into the parameter it is linked to.
void TQKParam::Assign(const TQKParam& src) {
  if (&src == this) return;
  DataType = src.DataType;
  QKDataType = src.QKDataType;
  Name = src.Name;
  if (ParamType == ptUnknown) ParamType = src.ParamType;
  Size = src.Size;
  Precision = src.Precision;
  NumericScale = src.NumericScale;
  Active = src.Active;
  Position = src.Position;
  IsCaseSensitive = src.IsCaseSensitive;
  TQKParam* t = Target();
  const TQKParam* s = src.Target();
  t->bound_ = s->bound_;
  t->arrayType_ = s->arrayType_;
  t->values_ = s->values_;
}

// Equal only if every property, the array shape, the bound flag and each cell compared with SameAs
// all match.
bool TQKParam::IsEqual(const TQKParam& o) const {
  if (Name != o.Name || DataType != o.DataType || QKDataType != o.QKDataType ||
      ParamType != o.ParamType || Size != o.Size || Precision != o.Precision ||
      NumericScale != o.NumericScale || Position != o.Position ||
      IsCaseSensitive != o.IsCaseSensitive || Active != o.Active || ArrayType() != o.ArrayType() ||
      Bound() != o.Bound() || ArraySize() != o.ArraySize() || IsNull(0) != o.IsNull(0))
    return false;
  const TQKValue* a = Cells();
  const TQKValue* b = o.Cells();
  for (int32_t i = 0; i < ArraySize(); ++i)
    if (!a[i].SameAs(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// TQKParams
// ---------------------------------------------------------------------------
int32_t TQKParams::ActiveCount() const noexcept {
  int32_t n = 0;
  for (auto& p : items_) n += p->Active ? 1 : 0;
  return n;
}

// The new parameter is owned by the list and refers to it as owner; the returned reference stays
// valid until the parameter is deleted or the list cleared.
TQKParam& TQKParams::Add() {
  items_.push_back(std::make_unique<TQKParam>(this));
  return *items_.back();
}

TQKParam& TQKParams::Add(std::string_view name, TQKFieldType type, TQKParamType kind) {
  TQKParam& p = Add();
  p.Name = std::string(name);
  p.DataType = type;
  p.ParamType = kind;
  return p;
}

// Throws EQKError for an index outside 0..Count()-1.
TQKParam& TQKParams::Items(int32_t i) const {
  if (i < 0 || i >= Count()) throw EQKError("List index out of bounds (" + std::to_string(i) + ")");
  return *items_[size_t(i)];
}

// Validates the index through Items, which throws, before erasing.
void TQKParams::Delete(int32_t i) {
  Items(i);
  items_.erase(items_.begin() + i);  // the destructor drops every link to it
}

void TQKParams::Clear() { items_.clear(); }

// First parameter whose name matches case-insensitively, or null if there is none.
TQKParam* TQKParams::FindParam(std::string_view name) const {
  for (auto& p : items_)
    if (SameText(p->Name, name)) return p.get();
  return nullptr;
}

// Like FindParam but throws EQKDatabaseError naming the missing parameter.
TQKParam& TQKParams::ParamByName(std::string_view name) const {
  TQKParam* p = FindParam(name);
  if (!p) throw EQKDatabaseError(Fmt("Parameter '%s' not found", std::string(name)));
  return *p;
}

// Applies the same array size to every parameter; each one clamps and grows as
// TQKParam::SetArraySize does.
void TQKParams::SetArraySize(int32_t n) {
  for (auto& p : items_) p->SetArraySize(n);
}

// Replaces the whole list with copies of src's parameters and takes src's binding mode.
void TQKParams::Assign(const TQKParams& src) {
  if (&src == this) return;
  BindByPosition = src.BindByPosition;
  items_.clear();
  for (auto& s : src.items_) Add().Assign(*s);
}

// Copies values, array type and bound flag only, leaving names and types alone; pairs that already
// share one Target are skipped.
void TQKParams::AssignValues(const TQKParams& src) {
  auto copy = [](TQKParam& d, const TQKParam& s) {
    TQKParam* t = d.Target();
    const TQKParam* st = s.Target();
    if (t == st) return;
    t->values_ = st->values_;
    t->arrayType_ = st->arrayType_;
    t->bound_ = st->bound_;
  };
  // By position, the first min(Count, src.Count) parameters are paired and extra ones are ignored.
  if (BindByPosition) {
    int32_t n = std::min(Count(), src.Count());
    for (int32_t i = 0; i < n; ++i) copy(*items_[size_t(i)], *src.items_[size_t(i)]);
  } else {
    // By name, src is walked backwards and copied into every matching parameter, so when src
    // repeats a name its earliest entry is copied last and wins: src A=1 at 0 and A=2 at 2 leave
    // every A here at 1.
    for (size_t i = src.items_.size(); i-- > 0;)
      for (auto& d : items_)
        if (SameText(d->Name, src.items_[i]->Name)) copy(*d, *src.items_[i]);
  }
}

// Rebuilds value sharing from scratch: all links are dropped, and when binding by name each later
// parameter links to the earliest parameter with the same name. Names A, B, a link item 2 to item
// 0. Positional binding keeps every parameter separate.
void TQKParams::LinkDuplicates() {
  for (auto& p : items_) p->SetValueLink(nullptr);
  if (BindByPosition) return;
  for (size_t i = 0; i < items_.size(); ++i) {
    // A parameter already linked to an earlier one is not used as a target, so every link points
    // at the first of its name.
    if (items_[i]->link_) continue;
    for (size_t j = i + 1; j < items_.size(); ++j)
      if (!items_[j]->link_ && SameText(items_[i]->Name, items_[j]->Name))
        items_[j]->SetValueLink(items_[i].get());
  }
}

bool TQKParams::IsEqual(const TQKParams& o) const {
  if (Count() != o.Count()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i]->IsEqual(*o.items_[i])) return false;
  return true;
}

// Reads the binary parameter format: a 16-bit version of at most 2 and a count, then per parameter
// a name length and name, a kind byte, a field type byte, a value length and value when the type
// is non-zero, a null flag and a bound flag. Version 2 widens the count and lengths to 32 bits;
// all numbers are host byte order.
void TQKParams::ReadLegacyData(const uint8_t* data, size_t size) {
  const char* kBad = "Unable to load bind parameters";
  size_t pos = 0;
  // Hands out the next n bytes or throws; comparing n with size - pos cannot overflow, because pos
  // never passes size.
  auto take = [&](size_t n) -> const uint8_t* {
    if (n > size - pos) throw EQKDatabaseError(kBad);
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  };
  auto u8 = [&] { return *take(1); };
  auto u16 = [&] { return Get<uint16_t>(take(2)); };
  auto u32 = [&] { return Get<uint32_t>(take(4)); };
  // A null buffer is treated as empty, so the first read throws instead of dereferencing it.
  if (!data) size = 0;
  uint16_t version = u16();
  if (version > 2) throw EQKDatabaseError(kBad);
  uint32_t count = version == 2 ? u32() : u16();
  // Read into a list of its own: the parameters change only when the whole
  // stream was read, and any failure (a short stream, a value out of range)
  // leaves them as they were.
  TQKParams fresh;
  try {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t nameLen = version == 2 ? u32() : u8();
      const uint8_t* name = take(nameLen);
      TQKParam& p = fresh.Add();
      p.Name.assign(reinterpret_cast<const char*>(name), nameLen);
      uint8_t kind = u8();
      uint8_t ft = u8();
      // Kind and field type bytes beyond the highest known value are rejected before they are
      // cast.
      if (kind > uint8_t(ptResult) || ft > uint8_t(ftFMTBcd)) throw EQKDatabaseError(kBad);
      p.ParamType = TQKParamType(kind);
      p.DataType = TQKFieldType(ft);
      if (ft != 0) {
        uint32_t n = version == 2 ? u32() : u16();
        const uint8_t* v = take(n);
        // A zero-length value leaves the cell null; otherwise it is decoded by SetData with the
        // field type just read.
        if (n > 0) p.SetData(v, int64_t(n), 0);
      }
      // The null flag is applied after the value, clearing whatever SetData stored.
      if (u8() != 0) p.Clear(0);
      p.SetBound(u8() != 0);
    }
  } catch (const EQKError&) {
    throw EQKDatabaseError(kBad);
  }
  // Reached only when every parameter was read, so the old list is replaced in one step.
  Clear();
  for (int32_t i = 0; i < fresh.Count(); ++i) {
    TQKParam& p = Add();
    // ParamType is set first because Assign copies it only into a parameter whose type is still
    // unknown.
    p.ParamType = fresh[i].ParamType;
    p.Assign(fresh[i]);
  }
}

// ---------------------------------------------------------------------------
// Macros
// ---------------------------------------------------------------------------
void TQKMacro::Changed() {
  if (owner_) owner_->Notify();
}

// Every change to a macro's name, type or value notifies its owning list, which may defer the
// notice during an update.
void TQKMacro::SetName(std::string_view n) {
  name_ = std::string(n);
  Changed();
}

std::string TQKMacro::DisplayName() const { return name_.empty() ? std::string("Macro") : name_; }

// Setting the same type again changes nothing and sends no notification.
void TQKMacro::SetDataType(TQKMacroDataType t) {
  if (type_ == t) return;
  type_ = t;
  Changed();
}

// A value equal by SameAs is ignored without notifying. While the type is mdUnknown it is inferred
// from the value's kind, with every integer kind becoming mdInteger and currency and BCD becoming
// mdFloat.
void TQKMacro::SetValue(const TQKValue& v) {
  if (value_.SameAs(v)) return;
  value_ = v;
  if (type_ == mdUnknown) {
    switch (v.Kind()) {
      case vkSByte: case vkInt16: case vkInt32: case vkInt64: case vkByte: case vkUInt16:
      case vkUInt32: case vkUInt64:
        type_ = mdInteger; break;
      case vkDouble: case vkCurrency: case vkBCD: type_ = mdFloat; break;
      case vkDateTime: case vkTimeStamp: type_ = mdDateTime; break;
      case vkString: case vkWideString: type_ = mdString; break;
      case vkBoolean: type_ = mdBoolean; break;
      default: break;
    }
  }
  Changed();
}

// Skips only when the value is the same and there is no type left to fill in; the same value with
// a known t still sets an unknown type. A type already set is never replaced by t.
void TQKMacro::SetValue(const TQKValue& v, TQKMacroDataType t) {
  if (value_.SameAs(v) && (type_ != mdUnknown || t == mdUnknown)) return;
  value_ = v;
  if (type_ == mdUnknown) type_ = t;
  Changed();
}

namespace {
// Two decimal digits of v; only the last two are kept, so 5 gives "05".
std::string Two(int v) { return std::string(1, char('0' + v / 10 % 10)) + char('0' + v % 10); }
// Rejects years outside 1..9999, then writes the year as two pairs: 987 gives "09" + "87", so the
// date text reads like "0987-03-04".
std::string DateText(const TQKTimeStamp& ts, const std::string& macro) {
  if (ts.year < 1 || ts.year > 9999)
    throw EQKDatabaseError("Macro [" + macro + "] date is out of range");
  return Two(ts.year / 100) + Two(ts.year % 100) + "-" + Two(ts.month) + "-" + Two(ts.day);
}
std::string TimeText(const TQKTimeStamp& ts) {
  return Two(ts.hour) + ":" + Two(ts.minute) + ":" + Two(ts.second);
}
// Rejects bytes below 0x20 and DEL, which would break the quoting used for the identifier.
void RejectControl(std::string_view s, const std::string& macro, const char* what) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F)
      throw EQKDatabaseError("Macro [" + macro + "] " + what + " contains a control character");
}
// Copies s and doubles each q, and each backslash when asked, so "it's" with q '\'' becomes
// "it''s".
std::string Doubled(std::string_view s, char q, bool backslash) {
  std::string r;
  r.reserve(s.size() + 2);
  for (char c : s) {
    r += c;
    if (c == q || (backslash && c == '\\')) r += c;
  }
  return r;
}
}  // namespace

// Renders the value as SQL text by macro type. A null is NULL, except identifiers and raw text,
// which become empty. Identifiers use the given quote characters or, with no quoting, the {id
// '...'} escape form; floats use a '.' separator.
std::string TQKMacro::Text(const TQKSQLQuoting* q) const {
  if (value_.IsEmpty()) return (type_ == mdIdentifier || type_ == mdRaw) ? std::string() : "NULL";
  switch (type_) {
    case mdIdentifier: {
      std::string s = value_.AsString();
      RejectControl(s, DisplayName(), "identifier");
      // Only the closing quote is doubled inside the name: with '[' and ']', a]b becomes [a]]b].
      if (q) return std::string(1, q->idOpen) + Doubled(s, q->idClose, false) + q->idClose;
      // The escape form: a brace would end the escape sequence early.
      if (s.find_first_of("{}") != std::string::npos)
        throw EQKDatabaseError("Macro [" + DisplayName() + "] identifier contains a brace");
      return "{id '" + Doubled(s, '\'', false) + "'}";
    }
    case mdInteger: return std::to_string(value_.AsInt64());
    case mdBoolean: return value_.AsBoolean() ? "{l True}" : "{l False}";
    case mdFloat: {
      double d = value_.AsDouble();
      // NaN and infinities have no SQL literal form, so they throw.
      if (!std::isfinite(d))
        throw EQKDatabaseError("Macro [" + DisplayName() + "] value is not a finite number");
      return "{e " + QKDoubleToText(d, '.') + "}";
    }
    case mdDate: return "{d '" + DateText(value_.AsTimeStamp(), DisplayName()) + "'}";
    case mdTime: return "{t '" + TimeText(value_.AsTimeStamp()) + "'}";
    case mdDateTime: {
      TQKTimeStamp ts = value_.AsTimeStamp();
      return "{dt '" + DateText(ts, DisplayName()) + " " + TimeText(ts) + "'}";
    }
    // Raw macros are inserted as is, with no quoting or checks.
    case mdRaw: return value_.AsString();
    // Strings and untyped values become a quoted literal; an embedded NUL throws, and backslashes
    // are doubled only when the quoting says the server treats them as escapes.
    case mdString:
    case mdUnknown:
    default: {
      std::string s = value_.AsString();
      if (s.find('\0') != std::string::npos)
        throw EQKDatabaseError("Macro [" + DisplayName() + "] string contains a NUL character");
      return "'" + Doubled(s, '\'', q && q->backslashEscapes) + "'";
    }
  }
}

std::string TQKMacro::SQL() const { return Text(nullptr); }
std::string TQKMacro::SQL(const TQKSQLQuoting& q) const { return Text(&q); }

// Inside an update, the notice is only recorded in pending_; otherwise OnChanged runs at once when
// set.
void TQKMacros::Notify() {
  if (updating_ > 0) {
    pending_ = true;
    return;
  }
  if (OnChanged) OnChanged();
}

// Only the EndUpdate that brings the nesting count to zero acts: it clears pending_ and calls
// OnChanged; calls with no update open do nothing.
void TQKMacros::EndUpdate() {
  if (updating_ > 0 && --updating_ == 0) {
    pending_ = false;
    if (OnChanged) OnChanged();
  }
}

TQKMacro& TQKMacros::Add() {
  items_.push_back(std::make_unique<TQKMacro>(this));
  Notify();
  return *items_.back();
}

// The fields are set directly inside an update, so adding a filled-in macro raises one
// notification rather than one per field.
TQKMacro& TQKMacros::Add(std::string_view name, const TQKValue& v, TQKMacroDataType t) {
  BeginUpdate();
  TQKMacro& m = Add();
  m.name_ = std::string(name);
  m.type_ = t;
  m.value_ = v;
  EndUpdate();
  return m;
}

// Throws EQKError for an index outside 0..Count()-1.
TQKMacro& TQKMacros::Items(int32_t i) const {
  if (i < 0 || i >= Count()) throw EQKError("List index out of bounds (" + std::to_string(i) + ")");
  return *items_[size_t(i)];
}

// Validates the index through Items before erasing, then notifies.
void TQKMacros::Delete(int32_t i) {
  Items(i);
  items_.erase(items_.begin() + i);
  Notify();
}

void TQKMacros::Clear() {
  items_.clear();
  Notify();
}

// First macro whose name matches case-insensitively, or null if there is none.
TQKMacro* TQKMacros::FindMacro(std::string_view name) const {
  for (auto& m : items_)
    if (SameText(m->name_, name)) return m.get();
  return nullptr;
}

// Like FindMacro but throws ecStanMacroNotFound naming the macro.
TQKMacro& TQKMacros::MacroByName(std::string_view name) const {
  TQKMacro* m = FindMacro(name);
  if (!m) QKThrowError({"Stan"}, {TQKFmtArg(std::string(name))}, ecStanMacroNotFound);
  return *m;
}

// Rebuilds the list from "name=value" lines, splitting at the first '=': "a=b=c" gives name a and
// value "b=c", and a line without '=' becomes a name with an empty string value. The changes end
// in one notification.
void TQKMacros::AssignLines(const std::vector<std::string>& lines) {
  BeginUpdate();
  items_.clear();
  for (const auto& l : lines) {
    size_t eq = l.find('=');
    TQKMacro& m = Add();
    m.name_ = l.substr(0, eq);
    m.value_ = TQKValue(eq == std::string::npos ? std::string() : l.substr(eq + 1));
  }
  pending_ = true;
  EndUpdate();
}

// Writes each macro as "name=value"; a null value is written as "name=", which AssignLines reads
// back as an empty string rather than null.
std::vector<std::string> TQKMacros::ToLines() const {
  std::vector<std::string> r;
  for (auto& m : items_) r.push_back(m->name_ + "=" + (m->value_.IsEmpty() ? std::string() : m->value_.AsString()));
  return r;
}

// Replaces every macro with copies of src's name, type and value, sending one notification for the
// whole copy.
void TQKMacros::Assign(const TQKMacros& src) {
  if (&src == this) return;
  BeginUpdate();
  items_.clear();
  for (auto& s : src.items_) {
    TQKMacro& m = Add();
    m.name_ = s->name_;
    m.type_ = s->type_;
    m.value_ = s->value_;
  }
  EndUpdate();
}

// Updates only macros that src also has, matched case-insensitively; macros of src with no match
// are ignored.
void TQKMacros::AssignValues(const TQKMacros& src) {
  BeginUpdate();
  for (auto& s : src.items_)
    if (TQKMacro* m = FindMacro(s->name_)) {
      // The name is copied too, so a match that differs only in case takes src's spelling.
      m->name_ = s->name_;
      m->type_ = s->type_;
      m->value_ = s->value_;
      pending_ = true;
    }
  EndUpdate();
}

// Compares macro by macro in order; names here are compared case-sensitively, unlike FindMacro.
bool TQKMacros::IsEqual(const TQKMacros& o) const {
  if (Count() != o.Count()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    const TQKMacro& a = *items_[i];
    const TQKMacro& b = *o.items_[i];
    if (a.name_ != b.name_ || a.type_ != b.type_ || !a.value_.SameAs(b.value_)) return false;
  }
  return true;
}

}  // namespace qk
