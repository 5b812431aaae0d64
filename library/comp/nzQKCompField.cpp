// Fields: the readers chosen once per storage type, the typed accessors and
// the write entry points (which hand the value to the dataset), and data
// links.
#include "comp/nzQKCompField.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "comp/nzQKCompDataSet.h"

namespace qk {

// Maps a state to its enumerator name by the state's position in the enum, so dsEdit, at index 2,
// gives "dsEdit"; any value past the table's end falls back to "dsInactive".
std::string_view QKDataSetStateName(TQKDataSetState s) noexcept {
  static constexpr std::string_view kNames[] = {
      "dsInactive", "dsBrowse", "dsEdit", "dsInsert", "dsSetKey", "dsCalcFields",
      "dsFilter", "dsNewValue", "dsOldValue", "dsInternalCalc", "dsOpening"};
  auto i = static_cast<size_t>(s);
  return i < std::size(kNames) ? kNames[i] : std::string_view("dsInactive");
}

// ---------------------------------------------------------------------------
// Readers: one table of conversions per storage type, chosen at bind time.
// `s` is the value's slot in the version buffer (or, for calculated fields,
// the TQKValue itself); it is never nullptr (NULL is handled before).
// ---------------------------------------------------------------------------
struct TQKFieldReader {
  // One function pointer per typed accessor; each gets the field (for its layout and name) and the
  // non-NULL slot, and does the whole conversion itself.
  int64_t (*asInt64)(const TQKField&, const uint8_t*);
  double (*asDouble)(const TQKField&, const uint8_t*);
  int64_t (*asCurrency)(const TQKField&, const uint8_t*);
  TQKBcd (*asBcd)(const TQKField&, const uint8_t*);
  TQKTimeStamp (*asTimeStamp)(const TQKField&, const uint8_t*);
  double (*asDateTime)(const TQKField&, const uint8_t*);
  std::string (*asString)(const TQKField&, const uint8_t*);
  std::u16string (*asWide)(const TQKField&, const uint8_t*);
  // The accessors without an entry of their own (AsBoolean, AsVariant and the non-byte cases of
  // AsBytes) go through this one.
  TQKValue (*asValue)(const TQKField&, const uint8_t*);
};

// Builds the reader tables: each constexpr table starts from Generic and replaces only the entries
// its storage type can serve by loading the slot directly.
struct TQKFieldReaders {
  template <typename T>
  static T Load(const uint8_t* p) noexcept {
    // memcpy reads the slot's bytes without requiring them to be aligned for T.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // The stored bytes of a slot by its storage kind (byte strings bounded by
  // the field's size).
  static void Decode(const TQKField& f, const uint8_t* s, const void*& data, uint32_t& len) noexcept {
    // Inline texts and byte strings keep a 16-bit length before their characters, and the length
    // counts characters (UTF-16 units for wide texts), not bytes. A stored length of 300 in a
    // column of size 200 is cut to 200.
    const TQKDatSColumnLayout& l = f.layout_;
    switch (l.kind) {
      case skAnsi:
      case skWide:
      case skBytes: {
        len = Load<uint16_t>(s);
        if (len > l.size) len = l.size;
        data = s + 2;
        return;
      }
      case skBlob: {
        // A BLOB slot holds a pointer at its start and a 32-bit length at byte 8; a null pointer
        // becomes a static empty buffer of length 0, so callers never receive nullptr as data.
        const void* p = Load<const void*>(s);
        len = Load<uint32_t>(s + 8);
        static const char16_t kEmpty[1] = {0};
        data = p ? p : kEmpty;
        if (!p) len = 0;
        return;
      }
      default:
        // Fixed-size values are the slot itself, with the column's storage width as their length.
        data = s;
        len = l.storage;
        return;
    }
  }
  static TQKValue Value(const TQKField& f, const uint8_t* s) {
    const void* d;
    uint32_t len;
    Decode(f, s, d, len);
    // A TQKValue is built from the decoded bytes and the column's storage type on each call; every
    // generic accessor pays for this.
    return QKValueFromRaw(f.layout_.type, d, len);
  }
  // Every accessor through the value (the fallback of each table).
  static int64_t VInt(const TQKField& f, const uint8_t* s) { return Value(f, s).AsInt64(); }
  static double VDouble(const TQKField& f, const uint8_t* s) { return Value(f, s).AsDouble(); }
  static int64_t VCurrency(const TQKField& f, const uint8_t* s) { return Value(f, s).AsCurrency(); }
  static TQKBcd VBcd(const TQKField& f, const uint8_t* s) { return Value(f, s).AsBcd(); }
  static TQKTimeStamp VTimeStamp(const TQKField& f, const uint8_t* s) { return Value(f, s).AsTimeStamp(); }
  static double VDateTime(const TQKField& f, const uint8_t* s) { return Value(f, s).AsDateTime(); }
  static std::string VString(const TQKField& f, const uint8_t* s) { return Value(f, s).AsString(); }
  static std::u16string VWide(const TQKField& f, const uint8_t* s) { return Value(f, s).AsWideString(); }

  // Storage types without a specialised table use this one unchanged, converting through a
  // TQKValue each time.
  static constexpr TQKFieldReader Generic() {
    return {&VInt, &VDouble, &VCurrency, &VBcd, &VTimeStamp, &VDateTime, &VString, &VWide, &Value};
  }

  // Integers.
  template <typename T>
  static int64_t IInt(const TQKField&, const uint8_t* s) { return int64_t(Load<T>(s)); }
  template <typename T>
  static double IDouble(const TQKField&, const uint8_t* s) { return double(Load<T>(s)); }
  template <typename T>
  static std::string IString(const TQKField&, const uint8_t* s) {
    // 24 characters hold the decimal form of any 64-bit integer, whose longest form, the minimum
    // with its sign, is 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, Load<T>(s));
    return std::string(buf, r.ptr);
  }
  template <typename T>
  static constexpr TQKFieldReader Integer() {
    // Only the integer, double and string accessors are direct; currency, BCD and the date
    // accessors still convert through the value.
    TQKFieldReader r = Generic();
    r.asInt64 = &IInt<T>;
    r.asDouble = &IDouble<T>;
    r.asString = &IString<T>;
    return r;
  }
  // Doubles.
  static double DDouble(const TQKField&, const uint8_t* s) { return Load<double>(s); }
  static constexpr TQKFieldReader Float() {
    TQKFieldReader r = Generic();
    r.asDouble = &DDouble;
    return r;
  }
  // Currency: ten-thousandths; as a double divided by 10000.
  static int64_t CCurrency(const TQKField&, const uint8_t* s) { return Load<int64_t>(s); }
  // The stored integer counts ten-thousandths: 12345 reads as 1.2345.
  static double CDouble(const TQKField&, const uint8_t* s) { return double(Load<int64_t>(s)) / 10000.0; }
  static constexpr TQKFieldReader Currency() {
    // AsCurrency hands back the stored ten-thousandths unchanged, and AsDouble divides them.
    TQKFieldReader r = Generic();
    r.asCurrency = &CCurrency;
    r.asDouble = &CDouble;
    return r;
  }
  // BCD at full precision.
  static TQKBcd BBcd(const TQKField&, const uint8_t* s) { return Load<TQKBcd>(s); }
  // The text comes straight from the BCD, so it keeps all its stored digits.
  static std::string BString(const TQKField&, const uint8_t* s) { return QKBcdToText(Load<TQKBcd>(s)); }
  static constexpr TQKFieldReader Bcd() {
    TQKFieldReader r = Generic();
    r.asBcd = &BBcd;
    r.asString = &BString;
    return r;
  }
  // SQL time stamps.
  static TQKTimeStamp TTimeStamp(const TQKField&, const uint8_t* s) { return Load<TQKTimeStamp>(s); }
  static double TDateTime(const TQKField&, const uint8_t* s) {
    // The stored time stamp is converted to the calendar double that AsDateTime returns.
    return QKTimeStampToCalendar(Load<TQKTimeStamp>(s));
  }
  static constexpr TQKFieldReader TimeStamp() {
    TQKFieldReader r = Generic();
    r.asTimeStamp = &TTimeStamp;
    r.asDateTime = &TDateTime;
    return r;
  }
  // 8-bit texts (inline or BLOB).
  static std::string SString(const TQKField& f, const uint8_t* s) {
    // Used for 8-bit texts inline or in a BLOB; the length comes from Decode, so an inline text
    // never exceeds the field's size.
    const void* d;
    uint32_t len;
    Decode(f, s, d, len);
    return std::string(static_cast<const char*>(d), len);
  }
  static constexpr TQKFieldReader Ansi() {
    TQKFieldReader r = Generic();
    r.asString = &SString;
    return r;
  }
  // UTF-16 texts.
  static std::u16string WWide(const TQKField& f, const uint8_t* s) {
    const void* d;
    uint32_t len;
    Decode(f, s, d, len);
    // Decode's length is a count of UTF-16 units, which is what the u16string constructor expects.
    return std::u16string(static_cast<const char16_t*>(d), len);
  }
  static std::string WString(const TQKField& f, const uint8_t* s) {
    const void* d;
    uint32_t len;
    Decode(f, s, d, len);
    // AsString on a wide field converts the stored UTF-16 to UTF-8.
    return QKUtf16ToUtf8(std::u16string_view(static_cast<const char16_t*>(d), len));
  }
  static constexpr TQKFieldReader Wide() {
    TQKFieldReader r = Generic();
    r.asWide = &WWide;
    r.asString = &WString;
    return r;
  }
  // Calculated fields: the slot is the TQKValue.
  static const TQKValue& CV(const uint8_t* s) { return *reinterpret_cast<const TQKValue*>(s); }
  // For calculated fields SlowSlot returns the address of the field's TQKValue in the dataset's
  // calculated values, so each entry reads that value directly without Decode.
  static constexpr TQKFieldReader Calculated() {
    return {[](const TQKField&, const uint8_t* s) { return CV(s).AsInt64(); },
            [](const TQKField&, const uint8_t* s) { return CV(s).AsDouble(); },
            [](const TQKField&, const uint8_t* s) { return CV(s).AsCurrency(); },
            [](const TQKField&, const uint8_t* s) { return CV(s).AsBcd(); },
            [](const TQKField&, const uint8_t* s) { return CV(s).AsTimeStamp(); },
            [](const TQKField&, const uint8_t* s) { return CV(s).AsDateTime(); },
            [](const TQKField&, const uint8_t* s) { return CV(s).AsString(); },
            [](const TQKField&, const uint8_t* s) { return CV(s).AsWideString(); },
            [](const TQKField&, const uint8_t* s) { return CV(s); }};
  }
  // Reference columns: only whether the nested rows exist.
  [[noreturn]] static void NoValue(const TQKField& f) {
    // Every typed read of a reference column raises this, naming the field.
    throw EQKInvalidCast("Field '" + f.FieldName() + "' has no value of its own");
  }
  static constexpr TQKFieldReader Reference() {
    // The slot of a reference column is only a presence marker from SlowSlot, so IsNull tells
    // whether the nested rows exist. AsVariant yields an empty TQKValue when they do, and
    // TQKValue::Null() when they do not.
    return {[](const TQKField& f, const uint8_t*) -> int64_t { NoValue(f); },
            [](const TQKField& f, const uint8_t*) -> double { NoValue(f); },
            [](const TQKField& f, const uint8_t*) -> int64_t { NoValue(f); },
            [](const TQKField& f, const uint8_t*) -> TQKBcd { NoValue(f); },
            [](const TQKField& f, const uint8_t*) -> TQKTimeStamp { NoValue(f); },
            [](const TQKField& f, const uint8_t*) -> double { NoValue(f); },
            [](const TQKField& f, const uint8_t*) -> std::string { NoValue(f); },
            [](const TQKField& f, const uint8_t*) -> std::u16string { NoValue(f); },
            [](const TQKField&, const uint8_t*) { return TQKValue(); }};
  }

  // The tables are static constexpr and built once; each field keeps a pointer to one of them.
  // dtBCD and dtFmtBCD share a table, as do the three 8-bit and the three wide text types, and any
  // type not listed here uses the generic table.
  static const TQKFieldReader* For(TQKDataType t) noexcept {
    static constexpr TQKFieldReader kGeneric = Generic();
    static constexpr TQKFieldReader kSByte = Integer<int8_t>(), kInt16 = Integer<int16_t>(),
                                    kInt32 = Integer<int32_t>(), kInt64 = Integer<int64_t>(),
                                    kByte = Integer<uint8_t>(), kUInt16 = Integer<uint16_t>(),
                                    kUInt32 = Integer<uint32_t>();
    static constexpr TQKFieldReader kFloat = Float(), kCurrency = Currency(), kBcd = Bcd(),
                                    kTimeStamp = TimeStamp(), kAnsi = Ansi(), kWide = Wide(),
                                    kRef = Reference();
    switch (t) {
      case dtSByte: return &kSByte;
      case dtInt16: return &kInt16;
      case dtInt32: return &kInt32;
      case dtInt64: return &kInt64;
      case dtByte: return &kByte;
      case dtUInt16: return &kUInt16;
      case dtUInt32: return &kUInt32;
      case dtDouble: return &kFloat;
      case dtCurrency: return &kCurrency;
      case dtBCD: case dtFmtBCD: return &kBcd;
      case dtDateTimeStamp: return &kTimeStamp;
      case dtAnsiString: case dtMemo: case dtHMemo: return &kAnsi;
      case dtWideString: case dtWideMemo: case dtWideHMemo: return &kWide;
      case dtRowSetRef: case dtCursorRef: case dtRowRef: case dtArrayRef: case dtParentRowRef:
        return &kRef;
      default: return &kGeneric;
    }
  }
  static const TQKFieldReader* ForCalculated() noexcept {
    static constexpr TQKFieldReader kCalc = Calculated();
    return &kCalc;
  }
};

// ---------------------------------------------------------------------------
// Field
// ---------------------------------------------------------------------------
TQKField::TQKField(std::string name, TQKFieldKind kind, TQKFieldType type, uint32_t size)
    : name_(std::move(name)), kind_(kind), type_(type), size_(size) {
  // Non-data fields are never bound to a column, so they get the calculated-value reader here;
  // data fields keep nullptr until BindColumn.
  if (kind_ != fkData) reader_ = TQKFieldReaders::ForCalculated();
}

TQKField::~TQKField() = default;

void TQKField::Bind(TQKDataSet* ds, const TQKActiveRecord* rec) {
  // The field keeps a pointer to the dataset's active record rather than a copy, so a change of
  // the current row or version is seen without rebinding.
  ds_ = ds;
  rec_ = rec;
}

void TQKField::BindColumn(TQKDatSColumn* column, int columnIndex, std::vector<int> path) {
  column_ = column;
  colIndex_ = columnIndex;
  path_ = std::move(path);
  // The layout is copied so that Slot can test the NULL bit and find the offset without going
  // through the column.
  layout_ = column->Layout();
  reader_ = TQKFieldReaders::For(layout_.type);
  // Only a top-level data field that is neither a BLOB nor a reference can be read by the inline
  // test in Slot. Nested paths, BLOB fetching and presence markers need SlowSlot.
  direct_ = kind_ == fkData && path_.empty() && layout_.kind != skBlob && layout_.kind != skRef;
}

void TQKField::Unbind() noexcept {
  column_ = nullptr;
  colIndex_ = -1;
  direct_ = false;
  // Calculated fields keep their reader. An unbound data field reads as NULL through SlowSlot
  // (column_ is null), while AsVariant raises because its reader is gone.
  if (kind_ == fkData) reader_ = nullptr;
}

const uint8_t* TQKField::SlowSlot() const {
  if (!rec_ || !ds_) return nullptr;
  if (kind_ != fkData) {
    // A calculated index outside the dataset's values, or an empty value, reads as NULL.
    if (calcIndex_ < 0 || size_t(calcIndex_) >= ds_->calcValues_.size()) return nullptr;
    const TQKValue& v = ds_->calcValues_[size_t(calcIndex_)];
    return v.IsEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(&v);
  }
  TQKDatSRow* row = rec_->row;
  if (!row || !column_) return nullptr;
  const uint8_t* b = rec_->buffer;
  if (!path_.empty()) {
    // Each reference column on the path leads one level deeper. A missing nested row at any level
    // makes the field NULL, and the nested row's buffer is taken for the record's version.
    for (int refColumn : path_) {
      row = row->NestedRow(refColumn);
      if (!row) return nullptr;
    }
    b = row->GetBuffer(rec_->version);
  } else if (layout_.kind == skBlob) {
    // BLOB contents are fetched on first read; the buffer is taken from the active record only
    // after the fetch.
    ds_->FetchBlobsOnDemand(row, colIndex_);
    b = rec_->buffer;
  }
  if (layout_.kind == skRef) {
    static const uint8_t kPresent = 1;
    // The static byte only marks presence: the reference readers never look at it.
    return row->IsNull(colIndex_, rec_->version) ? nullptr : &kPresent;
  }
  // A set NULL bit marks a present value; a clear bit, or no buffer, reads as NULL.
  if (b && (b[layout_.nullByte] & layout_.nullMask)) return b + layout_.offset;
  return nullptr;
}

namespace {
[[noreturn]] void RaiseUnbound(const TQKField& f) {
  throw EQKDatabaseError("Field '" + f.FieldName() + "' is not bound to a dataset");
}
}  // namespace

bool TQKField::IsNull() const { return Slot() == nullptr; }

bool TQKField::AsBoolean() const {
  const uint8_t* s = Slot();
  // NULL reads as false.
  if (!s) return false;
  return reader_->asValue(*this, s).AsBoolean();
}

int32_t TQKField::AsInteger() const {
  const uint8_t* s = Slot();
  if (!s) return 0;
  int64_t v = reader_->asInt64(*this, s);
  // The value is read as 64 bits and range-checked: a stored 3000000000 raises EQKOverflow, and
  // NULL gives 0.
  if (v < INT32_MIN || v > INT32_MAX) throw EQKOverflow("Value of field '" + name_ + "' is out of the Integer range");
  return int32_t(v);
}

int64_t TQKField::AsLargeInt() const {
  const uint8_t* s = Slot();
  return s ? reader_->asInt64(*this, s) : 0;
}

double TQKField::AsFloat() const {
  const uint8_t* s = Slot();
  return s ? reader_->asDouble(*this, s) : 0.0;
}

int64_t TQKField::AsCurrency() const {
  const uint8_t* s = Slot();
  return s ? reader_->asCurrency(*this, s) : 0;
}

TQKBcd TQKField::AsBCD() const {
  const uint8_t* s = Slot();
  return s ? reader_->asBcd(*this, s) : TQKBcd{};
}

double TQKField::AsDateTime() const {
  const uint8_t* s = Slot();
  return s ? reader_->asDateTime(*this, s) : 0.0;
}

TQKTimeStamp TQKField::AsSQLTimeStamp() const {
  const uint8_t* s = Slot();
  return s ? reader_->asTimeStamp(*this, s) : TQKTimeStamp{};
}

std::string TQKField::AsString() const {
  const uint8_t* s = Slot();
  return s ? reader_->asString(*this, s) : std::string();
}

std::string_view TQKField::AsStringView() const {
  const uint8_t* s = Slot();
  if (!s) return {};
  // A calculated field gives a view into its TQKValue only when that value is a string or bytes. A
  // data field gives one for inline 8-bit texts, byte strings and BLOBs of one-byte characters.
  // Everything else raises, wide texts included.
  if (kind_ != fkData) {
    const TQKValue& v = TQKFieldReaders::CV(s);
    if (v.Kind() == vkString || v.Kind() == vkBytes) return v.StrView();
  } else if (layout_.kind == skAnsi || layout_.kind == skBytes ||
             (layout_.kind == skBlob && layout_.charSize == 1)) {
    const void* d;
    uint32_t len;
    TQKFieldReaders::Decode(*this, s, d, len);
    return std::string_view(static_cast<const char*>(d), len);
  }
  throw EQKInvalidCast("Field '" + name_ + "' does not hold 8-bit text");
}

std::u16string TQKField::AsWideString() const {
  const uint8_t* s = Slot();
  return s ? reader_->asWide(*this, s) : std::u16string();
}

std::string TQKField::AsBytes() const {
  const uint8_t* s = Slot();
  if (!s) return {};
  if (kind_ == fkData && layout_.kind != skRef) {
    const void* d;
    uint32_t len;
    TQKFieldReaders::Decode(*this, s, d, len);
    // Decode's length counts characters, so wide and BLOB data are scaled by the character size: 5
    // UTF-16 units with charSize 2 give 10 bytes.
    size_t bytes = size_t(len) * ((layout_.kind == skWide || layout_.kind == skBlob) ? layout_.charSize : 1);
    return std::string(static_cast<const char*>(d), bytes);
  }
  // Calculated fields and reference columns convert through the value.
  return reader_->asValue(*this, s).AsBytes();
}

TQKValue TQKField::AsVariant() const {
  // Only a data field without a column has no reader, so only it raises here; NULL on a bound
  // field gives TQKValue::Null().
  if (!reader_) RaiseUnbound(*this);
  const uint8_t* s = Slot();
  return s ? reader_->asValue(*this, s) : TQKValue::Null();
}

bool TQKField::GetData(const void*& data, uint32_t& length) const {
  const uint8_t* s = Slot();
  // NULL, calculated fields and reference columns all report no data, with data nullptr and length
  // 0.
  if (!s || kind_ != fkData || layout_.kind == skRef) {
    data = nullptr;
    length = 0;
    return false;
  }
  TQKFieldReaders::Decode(*this, s, data, length);
  return true;
}

size_t TQKField::CopyData(void* dest, size_t capacity) const {
  const void* d;
  uint32_t len;
  if (!GetData(d, len)) return 0;
  size_t unit = (layout_.kind == skWide || layout_.kind == skBlob) ? layout_.charSize : 1;
  // Fixed-size values copy their full storage width; others copy length times unit. For example, 4
  // wide units of charSize 2 into a capacity of 6 copy 6 bytes, cut short, with no terminator
  // added.
  size_t bytes = layout_.kind == skFixed ? layout_.storage : size_t(len) * unit;
  if (bytes > capacity) bytes = capacity;
  if (bytes) std::memcpy(dest, d, bytes);
  return bytes;
}

// ---- writing: every setter hands a value to the dataset ----
namespace {
TQKDataSet& DataSetOf(const TQKField& f) {
  // Writing needs the dataset, so an unbound field raises instead of doing nothing.
  if (!f.DataSet()) RaiseUnbound(f);
  return *f.DataSet();
}
}  // namespace

// Every setter only wraps the value in a TQKValue. State checks, validation and conversion to the
// column's type are left to WriteFieldValue.
void TQKField::Clear() { DataSetOf(*this).WriteFieldValue(*this, TQKValue::Null()); }
void TQKField::SetAsBoolean(bool v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue(v)); }
void TQKField::SetAsInteger(int32_t v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue(v)); }
void TQKField::SetAsLargeInt(int64_t v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue(v)); }
void TQKField::SetAsFloat(double v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue(v)); }
// Wrapped as currency so that the dataset reads the integer as ten-thousandths; SetAsLargeInt
// passes the same int64 as a plain integer.
void TQKField::SetAsCurrency(int64_t v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue::Currency(v)); }
void TQKField::SetAsBCD(const TQKBcd& v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue(v)); }
// Wrapped as a date-time, whereas SetAsFloat passes the same double as a plain number.
void TQKField::SetAsDateTime(double v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue::DateTime(v)); }
void TQKField::SetAsSQLTimeStamp(const TQKTimeStamp& v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue(v)); }
void TQKField::SetAsString(std::string_view v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue(v)); }
void TQKField::SetAsWideString(std::u16string_view v) { DataSetOf(*this).WriteFieldValue(*this, TQKValue(v)); }
void TQKField::SetAsBytes(std::string_view b) {
  // Wrapped as bytes, whereas SetAsString wraps its text as a string.
  DataSetOf(*this).WriteFieldValue(*this, TQKValue::Bytes(b.data(), b.size()));
}
void TQKField::SetAsVariant(const TQKValue& v) { DataSetOf(*this).WriteFieldValue(*this, v); }

// ---------------------------------------------------------------------------
// Data links
// ---------------------------------------------------------------------------
TQKDataLink::~TQKDataLink() {
  if (ds_) {
    // The link removes itself from the dataset's list, so the dataset never calls a destroyed
    // link.
    auto& l = ds_->links_;
    std::erase(l, this);
  }
}

void TQKDataLink::SetDataSet(TQKDataSet* ds) {
  // Setting the same dataset again returns early, which keeps the link from being added to that
  // dataset's list twice.
  if (ds_ == ds) return;
  // The link leaves its old dataset's list before joining the new one, so it is in at most one
  // list.
  if (ds_) std::erase(ds_->links_, this);
  ds_ = ds;
  if (ds_) ds_->links_.push_back(this);
}

// False when detached as well as when the dataset is closed.
bool TQKDataLink::Active() const { return ds_ && ds_->Active(); }

}  // namespace qk
