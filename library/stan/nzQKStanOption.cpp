/*
 * Maps between the library's data types and the dataset layer's field types, checks allowed type
 * conversions, and implements the option groups (fetch, format, update, resource, transaction)
 * with their text form. The first four groups keep one assigned bit per property and may sit under
 * parent levels: Snapshot walks the chain from the top level down, and later levels in that walk
 * override earlier ones for the properties they assigned. Assign and ToText handle only assigned
 * properties. Text is one Name=Value line per property; LoadFromText feeds each line to the
 * group's SetPropText, which parses it with the helpers in the anonymous namespace. Map rules live
 * in a locked collection that tells its owner before and after each change, and Resolve returns
 * the first matching rule.
 */
#include "stan/nzQKStanOption.h"

#include <charconv>
#include <stdexcept>

#include "stan/nzQKStanConvert.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

// ---------------------------------------------------------------------------
// Allowed conversions
// ---------------------------------------------------------------------------
void QKRaiseConversionNotSupported() { QKThrowError({"Stan"}, {}, ecStanConversionNotSupported); }

// Throws through QKRaiseConversionNotSupported (error ecStanConversionNotSupported) when
// QKConversionAllowed rejects the pair and returns quietly otherwise; map-rule Add and the type
// setters use it to reject a pair the converter refuses.
void QKCheckConversion(TQKDataType source, TQKDataType target) {
  if (!QKConversionAllowed(source, target)) QKRaiseConversionNotSupported();
}

// ---------------------------------------------------------------------------
// Type maps
// ---------------------------------------------------------------------------
TQKFieldTypeDesc QKFieldTypeOfDataType(TQKDataType t, TQKDataAttributes attrs, uint32_t size,
                                       int32_t precision, int32_t scale, uint32_t maxStringSize,
                                       int32_t maxBcdPrecision, int32_t maxBcdScale) noexcept {
  // Fields the switch does not set keep the defaults of TQKFieldTypeDesc, so only the string,
  // byte-string, numeric, decimal and GUID cases carry a size or precision.
  TQKFieldTypeDesc r;
  switch (t) {
    case dtUnknown: r.FieldType = ftUnknown; break;
    case dtBoolean: r.FieldType = ftBoolean; break;
    case dtSByte: case dtInt16: r.FieldType = ftSmallint; break;
    // The caAutoInc attribute is the only thing that marks an auto-increment 32-bit column;
    // QKDataTypeOfFieldType maps ftAutoInc back to dtInt32 with caAutoInc, so this pair
    // round-trips.
    case dtInt32: r.FieldType = attrs.Has(caAutoInc) ? ftAutoInc : ftInteger; break;
    // A signed 32-bit field would turn values above 2^31-1 negative.
    case dtUInt32: r.FieldType = ftLargeint; break;
    case dtInt64: r.FieldType = ftLargeint; break;
    // A signed 64-bit field would turn values of 2^63 and more negative: an
    // exact decimal of 20 digits holds every unsigned 64-bit value.
    case dtUInt64: r.FieldType = ftFMTBcd; r.Precision = 20; r.Scale = 0; break;
    // ftWord maps back to dtUInt16, so dtByte comes back as dtUInt16 rather than dtByte.
    case dtByte: case dtUInt16: r.FieldType = ftWord; break;
    case dtDouble: r.FieldType = ftFloat; r.Precision = precision; break;
    case dtCurrency: r.FieldType = ftCurrency; r.Precision = precision; break;
    case dtBCD:
      // ftBCD is taken only when the precision leaves 4 digits of headroom below maxBcdPrecision
      // and the scale fits maxBcdScale; otherwise the case falls through to the exact ftFMTBcd.
      // With maxBcdPrecision 18 and maxBcdScale 4, precision 14 and scale 2 give ftBCD, while
      // precision 15 gives ftFMTBcd. The subtraction is done in 64 bits so a very small
      // maxBcdPrecision cannot overflow.
      if (int64_t(precision) <= int64_t(maxBcdPrecision) - 4 && scale <= maxBcdScale) {
        r.FieldType = ftBCD;
        r.Precision = precision;
        r.Scale = scale;
        break;
      }
      [[fallthrough]];
    case dtFmtBCD: r.FieldType = ftFMTBcd; r.Precision = precision; r.Scale = scale; break;
    case dtDateTime: r.FieldType = ftDateTime; break;
    case dtTime: r.FieldType = ftTime; break;
    case dtDate: r.FieldType = ftDate; break;
    case dtDateTimeStamp: r.FieldType = ftTimeStamp; break;
    case dtAnsiString:
      r.Size = size;
      // A string longer than maxStringSize becomes a memo; otherwise caFixedLen chooses between
      // fixed and variable text. With maxStringSize 32767, size 40000 gives ftMemo and size 20
      // with caFixedLen gives ftFixedChar. The size is kept in every branch.
      r.FieldType = size > maxStringSize ? ftMemo : attrs.Has(caFixedLen) ? ftFixedChar : ftString;
      break;
    case dtWideString:
      r.Size = size;
      // Wide strings have no fixed-length form here; an oversize wide string becomes ftFmtMemo,
      // which QKDataTypeOfFieldType turns back into dtWideMemo.
      r.FieldType = size > maxStringSize ? ftFmtMemo : ftWideString;
      break;
    case dtByteString:
      r.Size = size;
      // Same rule as dtAnsiString for raw bytes: oversize becomes ftBlob, otherwise caFixedLen
      // picks ftBytes over ftVarBytes.
      r.FieldType = size > maxStringSize ? ftBlob : attrs.Has(caFixedLen) ? ftBytes : ftVarBytes;
      break;
    case dtBlob: r.FieldType = ftBlob; break;
    case dtMemo: r.FieldType = ftMemo; break;
    case dtWideMemo: r.FieldType = ftFmtMemo; break;
    // Handle-based types share the two ora field types, so dtHBFile and dtWideHMemo come back as
    // dtHBlob and dtHMemo; ResolveParamType uses a hint to restore them.
    case dtHBlob: case dtHBFile: r.FieldType = ftOraBlob; break;
    case dtHMemo: case dtWideHMemo: r.FieldType = ftOraClob; break;
    case dtRowSetRef: r.FieldType = ftDataSet; break;
    case dtCursorRef: r.FieldType = ftCursor; break;
    case dtRowRef: r.FieldType = ftADT; break;
    case dtArrayRef: r.FieldType = ftArray; break;
    case dtParentRowRef: r.FieldType = ftReference; break;
    // 38 is the length of the braced text form that TQKGUID::ToString produces.
    case dtGUID: r.FieldType = ftGuid; r.Size = 38; break;
    case dtObject: r.FieldType = ftInterface; break;
  }
  return r;
}

// Inverse of QKFieldTypeOfDataType, though not an exact one: ftSmallint always yields dtInt16,
// ftLargeint dtInt64 and ftFMTBcd dtFmtBCD, so dtSByte, dtUInt32 and dtUInt64 come back as wider
// signed or decimal types. Only numeric field types copy precision and scale, and only sized ones
// copy the size.
TQKDataTypeDesc QKDataTypeOfFieldType(TQKFieldType ft, uint32_t size, int32_t precision,
                                      int32_t scale) noexcept {
  TQKDataTypeDesc r;
  // The lambdas keep the switch short: numeric copies precision and scale, sized copies the size,
  // blob marks the result with caBlobData.
  auto numeric = [&](TQKDataType t) {
    r.DataType = t;
    r.Precision = precision;
    r.Scale = scale;
  };
  auto sized = [&](TQKDataType t) {
    r.DataType = t;
    r.Size = size;
  };
  auto blob = [&](TQKDataType t) {
    r.DataType = t;
    r.Attrs.Include(caBlobData);
  };
  switch (ft) {
    case ftString: sized(dtAnsiString); break;
    case ftFixedChar: sized(dtAnsiString); r.Attrs.Include(caFixedLen); break;
    case ftWideString: sized(dtWideString); break;
    case ftSmallint: r.DataType = dtInt16; break;
    case ftInteger: r.DataType = dtInt32; break;
    case ftAutoInc: r.DataType = dtInt32; r.Attrs.Include(caAutoInc); break;
    case ftWord: r.DataType = dtUInt16; break;
    case ftLargeint: r.DataType = dtInt64; break;
    case ftBoolean: r.DataType = dtBoolean; break;
    case ftFloat: numeric(dtDouble); break;
    case ftCurrency: numeric(dtCurrency); break;
    case ftBCD: numeric(dtBCD); break;
    case ftFMTBcd: numeric(dtFmtBCD); break;
    case ftDate: r.DataType = dtDate; break;
    case ftTime: r.DataType = dtTime; break;
    case ftDateTime: r.DataType = dtDateTime; break;
    case ftTimeStamp: r.DataType = dtDateTimeStamp; break;
    case ftBytes: sized(dtByteString); r.Attrs.Include(caFixedLen); break;
    case ftVarBytes: sized(dtByteString); break;
    case ftMemo: blob(dtMemo); break;
    case ftFmtMemo: blob(dtWideMemo); break;
    case ftOraBlob: blob(dtHBlob); break;
    case ftOraClob: blob(dtHMemo); break;
    case ftBlob: case ftGraphic: case ftParadoxOle: case ftDBaseOle: case ftTypedBinary:
      blob(dtBlob);
      break;
    case ftCursor: r.DataType = dtCursorRef; break;
    case ftDataSet: r.DataType = dtRowSetRef; break;
    case ftADT: r.DataType = dtRowRef; break;
    case ftArray: r.DataType = dtArrayRef; break;
    case ftInterface: case ftIDispatch: r.DataType = dtObject; break;
    case ftGuid: r.DataType = dtGUID; break;
    // Field types with no data type counterpart yield dtUnknown rather than an error.
    case ftReference: case ftVariant: case ftUnknown: r.DataType = dtUnknown; break;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Names and text forms
// ---------------------------------------------------------------------------
namespace {
// Each table is indexed by the enum's ordinal: EnumName reads names[ordinal] and ParseEnum returns
// E(index), so an entry's position must match its enumerator, and the spelling here is both the
// written and the accepted text form.
constexpr std::string_view kFetchModeNames[] = {"fmManual", "fmOnDemand", "fmAll", "fmExactRecsMax"};
constexpr std::string_view kFetchItemNames[] = {"fiBlobs", "fiDetails", "fiMeta"};
constexpr std::string_view kUpdateModeNames[] = {"upWhereAll", "upWhereChanged", "upWhereKeyOnly"};
constexpr std::string_view kLockModeNames[] = {"lmPessimistic", "lmOptimistic", "lmRely"};
constexpr std::string_view kLockPointNames[] = {"lpImmediate", "lpDeferred"};
constexpr std::string_view kAsyncModeNames[] = {"amBlocking", "amNonBlocking", "amCancelDialog", "amAsync"};
constexpr std::string_view kDisconnectNames[] = {"xdNone", "xdCommmit", "xdRollback"};
constexpr std::string_view kIsolationNames[] = {"xiDirtyRead", "xiReadCommitted", "xiRepeatableRead",
                                                "xiSerializible"};

// An ordinal outside the table gives an empty view instead of reading past the array.
template <typename E, size_t N>
std::string_view EnumName(E v, const std::string_view (&names)[N]) noexcept {
  auto i = size_t(v);
  return i < N ? names[i] : std::string_view();
}

// Strips every byte up to and including space, so tabs, the CR of CR-LF text and other control
// bytes go too; the unsigned cast keeps bytes at 0x80 and above from counting as whitespace.
std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The value is cut to 64 characters to keep the message short for long input; callers rely on it
// never returning.
[[noreturn]] void BadValue(std::string_view name, std::string_view value) {
  std::string v(value.substr(0, 64));
  throw EQKConvertError("Invalid value '" + v + "' for option " + std::string(name));
}
[[noreturn]] void UnknownOption(const char* cls, std::string_view name) {
  throw EQKConvertError(std::string(cls) + " has no option named '" + std::string(name.substr(0, 64)) + "'");
}

// The match is case-insensitive on the whole trimmed text, prefix included: "fmall" is accepted
// for fmAll but "All" is not. No match throws through BadValue.
template <typename E, size_t N>
E ParseEnum(std::string_view name, std::string_view value, const std::string_view (&names)[N]) {
  value = Trim(value);
  for (size_t i = 0; i < N; ++i)
    if (QKSameTextNoCase(value, names[i])) return E(i);
  BadValue(name, value);
}

// Only the first character decides: T, t, Y or y mean true and any other non-empty text means
// false, so "True", "yes" and "t" are true while "0", "no" and "x" are false. Empty or blank text
// throws. LineBool writes True or False, which read back correctly.
bool ParseBool(std::string_view name, std::string_view value) {
  value = Trim(value);
  if (value.empty()) BadValue(name, value);
  char c = value[0];
  return c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

// One leading plus sign is dropped and the rest must be a complete decimal number within the range
// of I: " +42 " gives 42, while "42x", empty text or a value beyond the type's range throws
// through BadValue.
template <typename I>
I ParseInt(std::string_view name, std::string_view value) {
  value = Trim(value);
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  // Unsigned options accept -1 for "all bits set".
  if constexpr (std::is_unsigned_v<I>) {
    // For unsigned options "-1" means all bits set, so ParseInt<uint32_t> of "-1" gives
    // 4294967295; any other negative text fails in from_chars and throws.
    if (value == "-1") return I(-1);
  }
  I v{};
  auto r = std::from_chars(value.data(), value.data() + value.size(), v);
  // r.ptr must reach the end, so trailing characters are an error rather than being ignored.
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) BadValue(name, value);
  return v;
}

// Reads the bracketed set form ItemsText writes, e.g. "[fiBlobs, fiMeta]"; the brackets are
// required, "[]" or "[ ]" gives the empty set, a repeated item is harmless, and an empty item
// between two commas throws.
TQKFetchItems ParseItems(std::string_view name, std::string_view value) {
  std::string_view s = Trim(value);
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') BadValue(name, value);
  s = s.substr(1, s.size() - 2);
  TQKFetchItems r;
  // The loop stops on an empty remainder, so a trailing comma as in "[fiBlobs,]" is accepted.
  while (!Trim(s).empty()) {
    size_t comma = s.find(',');
    std::string_view item = Trim(s.substr(0, comma));
    r.Include(ParseEnum<TQKFetchItem>(name, item, kFetchItemNames));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return r;
}

// Writes items in ordinal order without spaces, e.g. {fiMeta, fiBlobs} becomes "[fiBlobs,fiMeta]";
// the bound 3 matches the entries of kFetchItemNames. r.size() > 1 means an item already follows
// the bracket, so a comma is needed first.
std::string ItemsText(TQKFetchItems v) {
  std::string r = "[";
  for (int i = 0; i < 3; ++i)
    if (v.Has(TQKFetchItem(i))) {
      if (r.size() > 1) r += ',';
      r += kFetchItemNames[i];
    }
  return r + "]";
}

// Emits one Name=Value line ending in '\n', the format LoadFromText splits on.
void Line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += '=';
  out += value;
  out += '\n';
}
void LineBool(std::string& out, std::string_view name, bool v) {
  Line(out, name, std::string_view(v ? "True" : "False"));
}
void LineInt(std::string& out, std::string_view name, int64_t v) { Line(out, name, std::to_string(v)); }

// Assign calls this when the source belongs to a different option class.
[[noreturn]] void CannotAssign(const char* from, const char* to) {
  throw EQKConvertError(std::string("Cannot assign a ") + from + " to a " + to);
}
}  // namespace

// Each returns an empty view for an ordinal outside its table.
std::string_view QKFetchModeName(TQKFetchMode v) noexcept { return EnumName(v, kFetchModeNames); }
std::string_view QKUpdateModeName(TQKUpdateMode v) noexcept { return EnumName(v, kUpdateModeNames); }
std::string_view QKLockModeName(TQKLockMode v) noexcept { return EnumName(v, kLockModeNames); }
std::string_view QKLockPointName(TQKLockPoint v) noexcept { return EnumName(v, kLockPointNames); }
std::string_view QKAsyncModeName(TQKStanAsyncMode v) noexcept { return EnumName(v, kAsyncModeNames); }
std::string_view QKTxDisconnectActionName(TQKTxDisconnectAction v) noexcept { return EnumName(v, kDisconnectNames); }
std::string_view QKTxIsolationName(TQKTxIsolation v) noexcept { return EnumName(v, kIsolationNames); }

// Case-insensitive lookup over all QK_DATA_TYPE_COUNT ordinals by their QKDataTypeName text; on
// failure out is left unchanged and false is returned, which MapRule parsing turns into BadValue.
bool QKDataTypeFromName(std::string_view name, TQKDataType& out) noexcept {
  name = Trim(name);
  for (int i = 0; i < QK_DATA_TYPE_COUNT; ++i)
    if (QKSameTextNoCase(name, QKDataTypeName(TQKDataType(i)))) {
      out = TQKDataType(i);
      return true;
    }
  return false;
}

// Builds a fresh default instance and marks all of its bits as assigned, so its ToText writes
// every property at its default instead of the empty text an untouched object gives. A class whose
// NewDefault returns nullptr yields empty text.
std::string TQKCustomOptions::DefaultsText() const {
  std::unique_ptr<TQKCustomOptions> d = NewDefault();
  if (!d) return std::string();
  d->assigned_.store(UINT32_MAX, std::memory_order_relaxed);  // every property, at its default
  return d->ToText();
}

// Lines are applied in order through SetPropText, so a later line for the same property wins, and
// an error stops the load with the earlier lines already applied. Blank lines are skipped and
// CR-LF endings are trimmed away.
void TQKCustomOptions::LoadFromText(std::string_view text) {
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // A non-blank line without '=' is reported with the whole line as the option name.
    if (eq == std::string_view::npos) BadValue(line, "");
    // Only the name is trimmed here; the value goes raw because every parser trims it itself.
    SetPropText(Trim(line.substr(0, eq)), line.substr(eq + 1));
  }
}

// ---------------------------------------------------------------------------
// Fetch options
// ---------------------------------------------------------------------------
int32_t TQKFetchOptionValues::ActualRowsetSize() const noexcept {
  // In fmExactRecsMax mode a non-negative RecsMax replaces RowsetSize, and the result is never
  // below 1: RecsMax 0 gives 1, RecsMax -1 falls back to RowsetSize, and RowsetSize 0 in another
  // mode also gives 1.
  int32_t r = Mode == fmExactRecsMax && RecsMax >= 0 ? RecsMax : RowsetSize;
  return r < 1 ? 1 : r;
}

// Values are written straight into the fields, not through the setters, so the assigned bits
// cleared first stay clear and every property is inherited again.
void TQKFetchOptions::RestoreDefaults() {
  ClearAllBits();
  TQKFetchOptionValues d;
  mode_ = d.Mode;
  items_ = d.Items;
  recsMax_ = d.RecsMax;
  rowsetSize_ = d.RowsetSize;
  cache_ = d.Cache;
  autoClose_ = d.AutoClose;
}

TQKFetchOptionValues TQKFetchOptions::Snapshot() const {
  const TQKFetchOptions* chain[kMaxDepth];
  // Chain fills at most kMaxDepth entries and returns their count; the loop below treats entry n-1
  // as the top level.
  int n = Chain(this, chain);
  TQKFetchOptionValues v;
  // From the top down: the top's local values, then every assigned value below.
  for (int i = n - 1; i >= 0; --i) {
    const TQKFetchOptions* o = chain[i];
    // The top level's value is taken even when unassigned so every field starts from a real value;
    // each later entry then overrides only what it assigned. Example: top holds RowsetSize 50
    // unassigned and a lower level assigned 100, so the snapshot has 100.
    bool top = i == n - 1;
    constexpr auto r = std::memory_order_relaxed;
    if (top || o->Assigned(bMode)) v.Mode = o->mode_.load(r);
    if (top || o->Assigned(bItems)) v.Items = o->items_.load(r);
    if (top || o->Assigned(bRecsMax)) v.RecsMax = o->recsMax_.load(r);
    if (top || o->Assigned(bRowsetSize)) v.RowsetSize = o->rowsetSize_.load(r);
    if (top || o->Assigned(bCache)) v.Cache = o->cache_.load(r);
    if (top || o->Assigned(bAutoClose)) v.AutoClose = o->autoClose_.load(r);
  }
  return v;
}

// Copies only the properties assigned in the source, through the setters; properties the source
// merely inherits leave this object's values and bits alone. A source of another class throws.
void TQKFetchOptions::Assign(const TQKCustomOptions& source) {
  if (&source == this) return;
  auto* s = dynamic_cast<const TQKFetchOptions*>(&source);
  if (!s) CannotAssign(source.ClassName(), ClassName());
  constexpr auto r = std::memory_order_relaxed;
  if (s->Assigned(bMode)) SetMode(s->mode_.load(r));
  if (s->Assigned(bItems)) SetItems(s->items_.load(r));
  if (s->Assigned(bRecsMax)) SetRecsMax(s->recsMax_.load(r));
  if (s->Assigned(bRowsetSize)) SetRowsetSize(s->rowsetSize_.load(r));
  if (s->Assigned(bCache)) SetCache(s->cache_.load(r));
  if (s->Assigned(bAutoClose)) SetAutoClose(s->autoClose_.load(r));
}

// Writes only assigned properties, so inherited values are not frozen into the text; DefaultsText
// marks every bit to get the full list.
std::string TQKFetchOptions::ToText() const {
  std::string out;
  constexpr auto r = std::memory_order_relaxed;
  if (Assigned(bMode)) Line(out, "Mode", QKFetchModeName(mode_.load(r)));
  if (Assigned(bItems)) Line(out, "Items", ItemsText(items_.load(r)));
  if (Assigned(bRecsMax)) LineInt(out, "RecsMax", recsMax_.load(r));
  if (Assigned(bRowsetSize)) LineInt(out, "RowsetSize", rowsetSize_.load(r));
  if (Assigned(bCache)) Line(out, "Cache", ItemsText(cache_.load(r)));
  if (Assigned(bAutoClose)) LineBool(out, "AutoClose", autoClose_.load(r));
  return out;
}

// Names are matched case-insensitively and each value is parsed by the matching helper; an unknown
// name throws through UnknownOption.
void TQKFetchOptions::SetPropText(std::string_view name, std::string_view value) {
  if (QKSameTextNoCase(name, "Mode")) SetMode(ParseEnum<TQKFetchMode>(name, value, kFetchModeNames));
  else if (QKSameTextNoCase(name, "Items")) SetItems(ParseItems(name, value));
  else if (QKSameTextNoCase(name, "RecsMax")) SetRecsMax(ParseInt<int32_t>(name, value));
  else if (QKSameTextNoCase(name, "RowsetSize")) SetRowsetSize(ParseInt<int32_t>(name, value));
  else if (QKSameTextNoCase(name, "Cache")) SetCache(ParseItems(name, value));
  else if (QKSameTextNoCase(name, "AutoClose")) SetAutoClose(ParseBool(name, value));
  else UnknownOption(ClassName(), name);
}

// ---------------------------------------------------------------------------
// Map rules
// ---------------------------------------------------------------------------
bool TQKMapRuleData::Matches(TQKDataType t, uint32_t size, int32_t prec, int32_t scale,
                             TQKMapDirection dir) const noexcept {
  // In mdSourceToTarget the rule's SourceDataType must equal t, otherwise its TargetDataType. A
  // limit of UINT32_MAX or -1 means no limit, and a query size of 0, precision of 0 or less, or
  // negative scale skips that limit. Example: a rule with SizeMin 1 and SizeMax 255 rejects size
  // 300 but accepts size 0.
  if ((dir == mdSourceToTarget ? SourceDataType : TargetDataType) != t) return false;
  if (SizeMin != UINT32_MAX && size != 0 && size < SizeMin) return false;
  if (SizeMax != UINT32_MAX && size != 0 && size > SizeMax) return false;
  if (PrecMin != -1 && prec > 0 && prec < PrecMin) return false;
  if (PrecMax != -1 && prec > 0 && prec > PrecMax) return false;
  if (ScaleMin != -1 && scale >= 0 && scale < ScaleMin) return false;
  if (ScaleMax != -1 && scale >= 0 && scale > ScaleMax) return false;
  return true;
}

// A rule outside a collection is read without locking; one in a collection is copied under the
// collection's lock so a concurrent Change is never seen half-written.
TQKMapRuleData TQKMapRule::Data() const {
  if (!collection_) return d_;
  std::lock_guard g(collection_->lock_);
  return d_;
}

// A free-standing rule is simply overwritten with no checks or notices. In a collection the type
// pair is checked first when asked and both types are set, an unchanged value returns without
// notifying, and the write sits under the lock between the before and after notices.
void TQKMapRule::Change(const TQKMapRuleData& d, bool checkTypes) {
  if (!collection_) {
    d_ = d;
    return;
  }
  // A rule of a collection must name an allowed pair once both types are set.
  if (checkTypes && d.SourceDataType != dtUnknown && d.TargetDataType != dtUnknown)
    QKCheckConversion(d.SourceDataType, d.TargetDataType);
  if (Data() == d) return;
  // Notify runs outside lock_, so owner handlers that read the collection back through Count,
  // Items or Data do not try to take the lock while it is held.
  collection_->Notify(true);
  {
    std::lock_guard g(collection_->lock_);
    d_ = d;
  }
  collection_->Notify(false);
}

// SetData always asks for the conversion check.
void TQKMapRule::SetData(const TQKMapRuleData& d) { Change(d, true); }
// Each setter reads the whole rule, changes one field and writes it back through Change; only the
// two type setters ask for the conversion check, since limits cannot make a pair invalid. Setting
// SourceDataType while TargetDataType is still dtUnknown passes unchecked.
#define QK_RULE_SETTER(Name, T, check)  \
  void TQKMapRule::Set##Name(T v) {     \
    TQKMapRuleData d = Data();          \
    d.Name = v;                         \
    Change(d, check);                   \
  }
QK_RULE_SETTER(PrecMax, int32_t, false)
QK_RULE_SETTER(PrecMin, int32_t, false)
QK_RULE_SETTER(ScaleMax, int32_t, false)
QK_RULE_SETTER(ScaleMin, int32_t, false)
QK_RULE_SETTER(SizeMax, uint32_t, false)
QK_RULE_SETTER(SizeMin, uint32_t, false)
QK_RULE_SETTER(SourceDataType, TQKDataType, true)
QK_RULE_SETTER(TargetDataType, TQKDataType, true)
#undef QK_RULE_SETTER

std::string TQKMapRule::DisplayName() const {
  // Shows "source -> target" by type name, or the class name when both types are unset.
  TQKMapRuleData d = Data();
  if (d.SourceDataType == dtUnknown && d.TargetDataType == dtUnknown) return "TQKMapRule";
  std::string r(QKDataTypeName(d.SourceDataType));
  r += " -> ";
  r += QKDataTypeName(d.TargetDataType);
  return r;
}

// A collection without owner_ changes silently.
void TQKMapRules::Notify(bool before) {
  if (!owner_) return;
  if (before) owner_->DoBeforeChange();
  else owner_->DoAfterChange();
}

int TQKMapRules::Count() const {
  std::lock_guard g(lock_);
  return int(items_.size());
}

// The reference is returned after the lock is released; it stays valid until that rule is deleted
// or the collection replaced, because rules are held by unique_ptr and do not move when the vector
// grows. A bad index throws std::out_of_range.
TQKMapRule& TQKMapRules::Items(int index) {
  std::lock_guard g(lock_);
  if (index < 0 || size_t(index) >= items_.size()) throw std::out_of_range("map rule index out of range");
  return *items_[size_t(index)];
}
// Shares the bounds check and locking of the non-const overload.
const TQKMapRule& TQKMapRules::Items(int index) const {
  return const_cast<TQKMapRules*>(this)->Items(index);
}

TQKMapRule& TQKMapRules::Add() { return Add(TQKMapRuleData{}); }
TQKMapRule& TQKMapRules::Add(TQKDataType source, TQKDataType target) {
  TQKMapRuleData d;
  d.SourceDataType = source;
  d.TargetDataType = target;
  return Add(d);
}
// The conversion check runs before any notice, so a rejected pair throws without telling the owner
// anything; a rule with an unset type is added unchecked. Returns the new rule, which the
// collection owns.
TQKMapRule& TQKMapRules::Add(const TQKMapRuleData& d) {
  if (d.SourceDataType != dtUnknown && d.TargetDataType != dtUnknown)
    QKCheckConversion(d.SourceDataType, d.TargetDataType);
  auto rule = std::make_unique<TQKMapRule>(d);
  // The back pointer makes later edits through the returned rule lock this collection and notify
  // its owner.
  rule->collection_ = this;
  TQKMapRule* p = rule.get();
  Notify(true);
  {
    std::lock_guard g(lock_);
    items_.push_back(std::move(rule));
  }
  Notify(false);
  return *p;
}

void TQKMapRules::Delete(int index) {
  // The removed rule is moved into gone and freed only when the method returns, after the lock is
  // released and after the after-change notice.
  std::unique_ptr<TQKMapRule> gone;
  Notify(true);
  {
    std::lock_guard g(lock_);
    if (index < 0 || size_t(index) >= items_.size()) throw std::out_of_range("map rule index out of range");
    gone = std::move(items_[size_t(index)]);
    items_.erase(items_.begin() + index);
  }
  Notify(false);
}

// Empties the collection through ReplaceNoNotify, wrapped in the two notices it does not send
// itself.
void TQKMapRules::Clear() {
  Notify(true);
  ReplaceNoNotify({});
  Notify(false);
}

// Returns copies, so callers can use them without holding the lock and do not see later changes.
std::vector<TQKMapRuleData> TQKMapRules::Items() const {
  std::lock_guard g(lock_);
  std::vector<TQKMapRuleData> r;
  r.reserve(items_.size());
  for (auto& i : items_) r.push_back(i->d_);
  return r;
}

// Rebuilds rules from plain data with no conversion check and no notices; callers that need
// notices wrap the call themselves. The new rules are built before the lock is taken.
void TQKMapRules::ReplaceNoNotify(std::vector<TQKMapRuleData> items) {
  std::vector<std::unique_ptr<TQKMapRule>> fresh;
  fresh.reserve(items.size());
  for (auto& d : items) {
    fresh.push_back(std::make_unique<TQKMapRule>(d));
    fresh.back()->collection_ = this;
  }
  // The guard is declared after fresh and so destroyed first: the old rules swapped into fresh are
  // freed after the lock is released.
  std::lock_guard g(lock_);
  items_.swap(fresh);
}

// The source's items are copied under the source's lock before this collection notifies and takes
// its own lock, so the two locks are never held together.
void TQKMapRules::Assign(const TQKMapRules& source) {
  if (&source == this) return;
  std::vector<TQKMapRuleData> items = source.Items();
  Notify(true);
  ReplaceNoNotify(std::move(items));
  Notify(false);
}

// Rules are tried in list order and the first match wins; no match returns t unchanged. Example:
// with one rule dtInt64 -> dtInt32, resolving dtInt64 source-to-target gives dtInt32, and
// resolving dtInt32 target-to-source gives dtInt64.
TQKDataType TQKMapRules::Resolve(TQKDataType t, uint32_t size, int32_t prec, int32_t scale,
                                 TQKMapDirection dir) const {
  std::lock_guard g(lock_);
  for (auto& i : items_)
    if (i->d_.Matches(t, size, prec, scale, dir))
      return dir == mdSourceToTarget ? i->d_.TargetDataType : i->d_.SourceDataType;
  return t;
}

// ---------------------------------------------------------------------------
// Format options
// ---------------------------------------------------------------------------
void TQKFormatOptions::RestoreDefaults() {
  ClearAllBits();
  // Own map rules are dropped together with the other values, and their bit is cleared with the
  // rest.
  rules_.ReplaceNoNotify({});
  TQKFormatOptionValues d;
  strsEmpty2Null_ = d.StrsEmpty2Null;
  strsTrim_ = d.StrsTrim;
  strsDivLen2_ = d.StrsDivLen2;
  maxStringSize_ = d.MaxStringSize;
  maxBcdPrecision_ = d.MaxBcdPrecision;
  maxBcdScale_ = d.MaxBcdScale;
  inlineDataSize_ = d.InlineDataSize;
}

// Switching own rules on copies the parent's rules in effect into this level, so lookups see the
// same rules until they are edited; switching off drops them. A level without a parent keeps its
// rules when switched off and only the bit is cleared.
void TQKFormatOptions::SetOwnMapRules(bool v) {
  if (v == OwnMapRules()) return;
  const TQKFormatOptions* parent = ParentOf(this);
  DoBeforeChange();
  if (v) {
    if (parent) rules_.ReplaceNoNotify(parent->MapRules().Items());
    SetBit(bMapRules);
  } else {
    if (parent) rules_.ReplaceNoNotify({});
    ClearBits(1u << bMapRules);
  }
  DoAfterChange();
}

// Returns the collection of the level RulesLevel picks, which need not be this object, so edits
// through this reference change that level.
TQKMapRules& TQKFormatOptions::MapRules() {
  return const_cast<TQKFormatOptions*>(RulesLevel())->rules_;
}
const TQKMapRules& TQKFormatOptions::MapRules() const { return RulesLevel()->rules_; }

// Copies the source's items first, then replaces this level's rules and marks them as its own.
void TQKFormatOptions::SetMapRules(const TQKMapRules& v) {
  std::vector<TQKMapRuleData> items = v.Items();
  DoBeforeChange();
  rules_.ReplaceNoNotify(std::move(items));
  SetBit(bMapRules);
  DoAfterChange();
}

TQKFormatOptionValues TQKFormatOptions::Snapshot() const {
  const TQKFormatOptions* chain[kMaxDepth];
  int n = Chain(this, chain);
  TQKFormatOptionValues v;
  for (int i = n - 1; i >= 0; --i) {
    const TQKFormatOptions* o = chain[i];
    bool top = i == n - 1;
    constexpr auto r = std::memory_order_relaxed;
    // MapRules points into a level's rules_, not a copy, so the snapshot's lookups see later edits
    // and need that options object to stay alive.
    if (top || o->Assigned(bMapRules)) v.MapRules = &o->rules_;
    if (top || o->Assigned(bStrsEmpty2Null)) v.StrsEmpty2Null = o->strsEmpty2Null_.load(r);
    if (top || o->Assigned(bStrsTrim)) v.StrsTrim = o->strsTrim_.load(r);
    if (top || o->Assigned(bStrsDivLen2)) v.StrsDivLen2 = o->strsDivLen2_.load(r);
    if (top || o->Assigned(bMaxStringSize)) v.MaxStringSize = o->maxStringSize_.load(r);
    if (top || o->Assigned(bMaxBcdPrecision)) v.MaxBcdPrecision = o->maxBcdPrecision_.load(r);
    if (top || o->Assigned(bMaxBcdScale)) v.MaxBcdScale = o->maxBcdScale_.load(r);
    if (top || o->Assigned(bInlineDataSize)) v.InlineDataSize = o->inlineDataSize_.load(r);
  }
  return v;
}

// Without a rules pointer the type passes unchanged.
TQKDataType TQKFormatOptionValues::ResolveDataType(TQKDataType t, uint32_t size, int32_t prec,
                                                   int32_t scale, TQKMapDirection dir) const {
  return MapRules ? MapRules->Resolve(t, size, prec, scale, dir) : t;
}

// Uses the snapshot's limits, so the field type agrees with the values captured together with
// them.
TQKFieldTypeDesc TQKFormatOptionValues::FieldTypeOf(TQKDataType t, TQKDataAttributes attrs,
                                                    uint32_t size, int32_t prec,
                                                    int32_t scale) const noexcept {
  return QKFieldTypeOfDataType(t, attrs, size, prec, scale, MaxStringSize, MaxBcdPrecision, MaxBcdScale);
}

// Reads the live rules rather than a snapshot.
TQKDataType TQKFormatOptions::ResolveDataType(TQKDataType t, uint32_t size, int32_t prec,
                                              int32_t scale, TQKMapDirection dir) const {
  return MapRules().Resolve(t, size, prec, scale, dir);
}

TQKFieldTypeDesc TQKFormatOptions::FieldTypeOf(TQKDataType t, TQKDataAttributes attrs, uint32_t size,
                                               int32_t prec, int32_t scale) const {
  return QKFieldTypeOfDataType(t, attrs, size, prec, scale, MaxStringSize(), MaxBcdPrecision(),
                               MaxBcdScale());
}

// Turns a field type plus a hint into a parameter's types in four steps: field type to data type,
// hint refinement, map rules, then back to a field type under this object's limits.
TQKParamTypeDesc TQKFormatOptions::ResolveParamType(TQKFieldType ft, TQKDataType hint,
                                                    TQKMapDirection dir, int32_t precision,
                                                    uint32_t size) const {
  TQKFormatOptionValues fo = Snapshot();
  // Scale is passed as -1 so that map-rule scale limits are skipped.
  TQKDataTypeDesc d = QKDataTypeOfFieldType(ft, size, precision, -1);
  TQKDataType t = d.DataType;
  // The field-type map folds several data types together; the hint restores the finer one only for
  // known pairs: ftOraClob with dtWideHMemo, ftOraBlob with dtHBFile, ftDateTime with
  // dtDateTimeStamp. Any other hint is ignored.
  if ((t == dtHMemo && hint == dtWideHMemo) || (t == dtHBlob && hint == dtHBFile) ||
      (t == dtDateTime && hint == dtDateTimeStamp))
    t = hint;
  t = fo.ResolveDataType(t, size, precision, -1, dir);
  TQKFieldTypeDesc f = fo.FieldTypeOf(t, d.Attrs, size, precision, 0);
  TQKParamTypeDesc r;
  r.DataType = t;
  r.Attrs = d.Attrs;
  r.FieldType = f.FieldType;
  // A zero from the field-type map falls back to the caller's size or precision. Example: ftString
  // with size 100 and MaxStringSize 50 gives dtAnsiString, field type ftMemo and Size 100.
  r.Size = f.Size ? f.Size : size;
  r.Precision = f.Precision ? f.Precision : precision;
  return r;
}

// Forwards to QKConvertValue with the caller's settings; none of this object's options take part.
void TQKFormatOptions::ConvertValue(TQKDataType srcType, TQKDataType dstType, const void* src,
                                    size_t srcLen, void*& dst, size_t dstCapacity, size_t& dstLen,
                                    const TQKFormatSettings& fs) const {
  QKConvertValue(srcType, dstType, src, srcLen, dst, dstCapacity, dstLen, fs);
}

void TQKFormatOptions::Assign(const TQKCustomOptions& source) {
  if (&source == this) return;
  auto* s = dynamic_cast<const TQKFormatOptions*>(&source);
  if (!s) CannotAssign(source.ClassName(), ClassName());
  constexpr auto r = std::memory_order_relaxed;
  // The source's rules are copied only when the source owns them; inherited rules are not.
  if (s->Assigned(bMapRules)) SetMapRules(s->rules_);
  if (s->Assigned(bStrsEmpty2Null)) SetStrsEmpty2Null(s->strsEmpty2Null_.load(r));
  if (s->Assigned(bStrsTrim)) SetStrsTrim(s->strsTrim_.load(r));
  if (s->Assigned(bStrsDivLen2)) SetStrsDivLen2(s->strsDivLen2_.load(r));
  if (s->Assigned(bMaxStringSize)) SetMaxStringSize(s->maxStringSize_.load(r));
  if (s->Assigned(bMaxBcdPrecision)) SetMaxBcdPrecision(s->maxBcdPrecision_.load(r));
  if (s->Assigned(bMaxBcdScale)) SetMaxBcdScale(s->maxBcdScale_.load(r));
  if (s->Assigned(bInlineDataSize)) SetInlineDataSize(s->inlineDataSize_.load(r));
}

// A map rule's text: Source;Target;PrecMax;PrecMin;ScaleMax;ScaleMin;SizeMax;SizeMin
// (limits as signed numbers, -1 for none).
std::string TQKFormatOptions::ToText() const {
  std::string out;
  constexpr auto r = std::memory_order_relaxed;
  // Own rules are written as OwnMapRules=True followed by one MapRule line per rule, in list
  // order.
  if (Assigned(bMapRules)) {
    LineBool(out, "OwnMapRules", true);
    for (const TQKMapRuleData& d : rules_.Items()) {
      std::string v(QKDataTypeName(d.SourceDataType));
      v += ';';
      v += QKDataTypeName(d.TargetDataType);
      // Size limits go through int32 first so the no-limit value UINT32_MAX prints as -1, e.g.
      // "MapRule=dtInt64;dtInt32;-1;-1;-1;-1;-1;-1".
      for (int64_t n : {int64_t(d.PrecMax), int64_t(d.PrecMin), int64_t(d.ScaleMax), int64_t(d.ScaleMin),
                        int64_t(int32_t(d.SizeMax)), int64_t(int32_t(d.SizeMin))}) {
        v += ';';
        v += std::to_string(n);
      }
      Line(out, "MapRule", v);
    }
  }
  if (Assigned(bStrsEmpty2Null)) LineBool(out, "StrsEmpty2Null", strsEmpty2Null_.load(r));
  if (Assigned(bStrsTrim)) LineBool(out, "StrsTrim", strsTrim_.load(r));
  if (Assigned(bStrsDivLen2)) LineBool(out, "StrsDivLen2", strsDivLen2_.load(r));
  if (Assigned(bMaxStringSize)) LineInt(out, "MaxStringSize", maxStringSize_.load(r));
  if (Assigned(bMaxBcdPrecision)) LineInt(out, "MaxBcdPrecision", maxBcdPrecision_.load(r));
  if (Assigned(bMaxBcdScale)) LineInt(out, "MaxBcdScale", maxBcdScale_.load(r));
  if (Assigned(bInlineDataSize)) LineInt(out, "InlineDataSize", inlineDataSize_.load(r));
  return out;
}

void TQKFormatOptions::SetPropText(std::string_view name, std::string_view value) {
  if (QKSameTextNoCase(name, "OwnMapRules")) {
    SetOwnMapRules(ParseBool(name, value));
  } else if (QKSameTextNoCase(name, "MapRule")) {
    TQKMapRuleData d;
    std::string_view s = value;
    std::string_view parts[8];
    int n = 0;
    // At most 8 parts are cut on ';' and the last keeps any remaining text, so a ninth field makes
    // the eighth part fail to parse, while fewer than 8 parts fail the count check.
    while (n < 8) {
      size_t semi = s.find(';');
      parts[n++] = Trim(s.substr(0, semi));
      if (semi == std::string_view::npos) break;
      s.remove_prefix(semi + 1);
    }
    if (n != 8 || !QKDataTypeFromName(parts[0], d.SourceDataType) ||
        !QKDataTypeFromName(parts[1], d.TargetDataType))
      BadValue(name, value);
    d.PrecMax = ParseInt<int32_t>(name, parts[2]);
    d.PrecMin = ParseInt<int32_t>(name, parts[3]);
    d.ScaleMax = ParseInt<int32_t>(name, parts[4]);
    d.ScaleMin = ParseInt<int32_t>(name, parts[5]);
    // Parsed in 64 bits and truncated, so "-1" becomes the no-limit value UINT32_MAX and values up
    // to 4294967295 are kept.
    d.SizeMax = uint32_t(ParseInt<int64_t>(name, parts[6]));
    d.SizeMin = uint32_t(ParseInt<int64_t>(name, parts[7]));
    // The rule must land in this level's own collection, so a MapRule line switches own rules on
    // first; Add then checks the type pair.
    if (!OwnMapRules()) SetOwnMapRules(true);
    rules_.Add(d);
  } else if (QKSameTextNoCase(name, "StrsEmpty2Null")) SetStrsEmpty2Null(ParseBool(name, value));
  else if (QKSameTextNoCase(name, "StrsTrim")) SetStrsTrim(ParseBool(name, value));
  else if (QKSameTextNoCase(name, "StrsDivLen2")) SetStrsDivLen2(ParseBool(name, value));
  else if (QKSameTextNoCase(name, "MaxStringSize")) SetMaxStringSize(ParseInt<uint32_t>(name, value));
  else if (QKSameTextNoCase(name, "MaxBcdPrecision")) SetMaxBcdPrecision(ParseInt<int32_t>(name, value));
  else if (QKSameTextNoCase(name, "MaxBcdScale")) SetMaxBcdScale(ParseInt<int32_t>(name, value));
  else if (QKSameTextNoCase(name, "InlineDataSize")) SetInlineDataSize(ParseInt<int32_t>(name, value));
  else UnknownOption(ClassName(), name);
}

// ---------------------------------------------------------------------------
// Update options
// ---------------------------------------------------------------------------
void TQKUpdateOptions::RestoreDefaults() {
  // As in the other groups, defaults are stored directly and all assigned bits are cleared.
  ClearAllBits();
  TQKUpdateOptionValues d;
  enableDelete_ = d.EnableDelete;
  enableInsert_ = d.EnableInsert;
  enableUpdate_ = d.EnableUpdate;
  updateChangedFields_ = d.UpdateChangedFields;
  updateMode_ = d.UpdateMode;
  lockMode_ = d.LockMode;
  lockPoint_ = d.LockPoint;
  lockWait_ = d.LockWait;
  autoRefresh_ = d.AutoRefresh;
  countUpdatedRecords_ = d.CountUpdatedRecords;
  cacheUpdateCommands_ = d.CacheUpdateCommands;
  useProviderFlags_ = d.UseProviderFlags;
}

// ReadOnly is not stored: it is true only when all three Enable properties are false, and no
// ToText writes it, though SetPropText accepts it.
bool TQKUpdateOptions::ReadOnly() const { return !EnableDelete() && !EnableInsert() && !EnableUpdate(); }
// Sets all three at once, so SetReadOnly(false) enables delete, insert and update alike.
void TQKUpdateOptions::SetReadOnly(bool v) {
  SetEnableDelete(!v);
  SetEnableInsert(!v);
  SetEnableUpdate(!v);
}

// Derived from five properties; true only when each holds the value SetFastUpdates(true) gives it.
bool TQKUpdateOptions::FastUpdates() const {
  return !UpdateChangedFields() && UpdateMode() == upWhereKeyOnly && LockMode() == lmRely &&
         !AutoRefresh() && CacheUpdateCommands();
}

void TQKUpdateOptions::SetFastUpdates(bool v) {
  if (v) {
    SetUpdateChangedFields(false);
    SetUpdateMode(upWhereKeyOnly);
    SetLockMode(lmRely);
    SetAutoRefresh(false);
    SetCacheUpdateCommands(true);
    return;
  }
  // Switching off does not pick opposite values: the five properties go back to their defaults and
  // their bits are cleared, so they inherit from the parent again.
  TQKUpdateOptionValues d;
  updateChangedFields_ = d.UpdateChangedFields;
  updateMode_ = d.UpdateMode;
  lockMode_ = d.LockMode;
  autoRefresh_ = d.AutoRefresh;
  cacheUpdateCommands_ = d.CacheUpdateCommands;
  ClearBits((1u << bUpdateChangedFields) | (1u << bUpdateMode) | (1u << bLockMode) |
            (1u << bAutoRefresh) | (1u << bCacheUpdateCommands));
}

TQKUpdateOptionValues TQKUpdateOptions::Snapshot() const {
  const TQKUpdateOptions* chain[kMaxDepth];
  int n = Chain(this, chain);
  TQKUpdateOptionValues v;
  for (int i = n - 1; i >= 0; --i) {
    const TQKUpdateOptions* o = chain[i];
    bool top = i == n - 1;
    constexpr auto r = std::memory_order_relaxed;
    if (top || o->Assigned(bEnableDelete)) v.EnableDelete = o->enableDelete_.load(r);
    if (top || o->Assigned(bEnableInsert)) v.EnableInsert = o->enableInsert_.load(r);
    if (top || o->Assigned(bEnableUpdate)) v.EnableUpdate = o->enableUpdate_.load(r);
    if (top || o->Assigned(bUpdateChangedFields)) v.UpdateChangedFields = o->updateChangedFields_.load(r);
    if (top || o->Assigned(bUpdateMode)) v.UpdateMode = o->updateMode_.load(r);
    if (top || o->Assigned(bLockMode)) v.LockMode = o->lockMode_.load(r);
    if (top || o->Assigned(bLockPoint)) v.LockPoint = o->lockPoint_.load(r);
    if (top || o->Assigned(bLockWait)) v.LockWait = o->lockWait_.load(r);
    if (top || o->Assigned(bAutoRefresh)) v.AutoRefresh = o->autoRefresh_.load(r);
    if (top || o->Assigned(bCountUpdatedRecords)) v.CountUpdatedRecords = o->countUpdatedRecords_.load(r);
    if (top || o->Assigned(bCacheUpdateCommands)) v.CacheUpdateCommands = o->cacheUpdateCommands_.load(r);
    if (top || o->Assigned(bUseProviderFlags)) v.UseProviderFlags = o->useProviderFlags_.load(r);
  }
  return v;
}

void TQKUpdateOptions::Assign(const TQKCustomOptions& source) {
  if (&source == this) return;
  auto* s = dynamic_cast<const TQKUpdateOptions*>(&source);
  if (!s) CannotAssign(source.ClassName(), ClassName());
  constexpr auto r = std::memory_order_relaxed;
  if (s->Assigned(bEnableDelete)) SetEnableDelete(s->enableDelete_.load(r));
  if (s->Assigned(bEnableInsert)) SetEnableInsert(s->enableInsert_.load(r));
  if (s->Assigned(bEnableUpdate)) SetEnableUpdate(s->enableUpdate_.load(r));
  if (s->Assigned(bUpdateChangedFields)) SetUpdateChangedFields(s->updateChangedFields_.load(r));
  if (s->Assigned(bUpdateMode)) SetUpdateMode(s->updateMode_.load(r));
  if (s->Assigned(bLockMode)) SetLockMode(s->lockMode_.load(r));
  if (s->Assigned(bLockPoint)) SetLockPoint(s->lockPoint_.load(r));
  if (s->Assigned(bLockWait)) SetLockWait(s->lockWait_.load(r));
  if (s->Assigned(bAutoRefresh)) SetAutoRefresh(s->autoRefresh_.load(r));
  if (s->Assigned(bCountUpdatedRecords)) SetCountUpdatedRecords(s->countUpdatedRecords_.load(r));
  if (s->Assigned(bCacheUpdateCommands)) SetCacheUpdateCommands(s->cacheUpdateCommands_.load(r));
  if (s->Assigned(bUseProviderFlags)) SetUseProviderFlags(s->useProviderFlags_.load(r));
}

std::string TQKUpdateOptions::ToText() const {
  std::string out;
  constexpr auto r = std::memory_order_relaxed;
  if (Assigned(bEnableDelete)) LineBool(out, "EnableDelete", enableDelete_.load(r));
  if (Assigned(bEnableInsert)) LineBool(out, "EnableInsert", enableInsert_.load(r));
  if (Assigned(bEnableUpdate)) LineBool(out, "EnableUpdate", enableUpdate_.load(r));
  if (Assigned(bUpdateChangedFields)) LineBool(out, "UpdateChangedFields", updateChangedFields_.load(r));
  if (Assigned(bUpdateMode)) Line(out, "UpdateMode", QKUpdateModeName(updateMode_.load(r)));
  if (Assigned(bLockMode)) Line(out, "LockMode", QKLockModeName(lockMode_.load(r)));
  if (Assigned(bLockPoint)) Line(out, "LockPoint", QKLockPointName(lockPoint_.load(r)));
  if (Assigned(bLockWait)) LineBool(out, "LockWait", lockWait_.load(r));
  if (Assigned(bAutoRefresh)) LineBool(out, "AutoRefresh", autoRefresh_.load(r));
  if (Assigned(bCountUpdatedRecords)) LineBool(out, "CountUpdatedRecords", countUpdatedRecords_.load(r));
  if (Assigned(bCacheUpdateCommands)) LineBool(out, "CacheUpdateCommands", cacheUpdateCommands_.load(r));
  if (Assigned(bUseProviderFlags)) LineBool(out, "UseProviderFlags", useProviderFlags_.load(r));
  return out;
}

void TQKUpdateOptions::SetPropText(std::string_view name, std::string_view value) {
  auto is = [&](const char* n) { return QKSameTextNoCase(name, n); };
  if (is("EnableDelete")) SetEnableDelete(ParseBool(name, value));
  else if (is("EnableInsert")) SetEnableInsert(ParseBool(name, value));
  else if (is("EnableUpdate")) SetEnableUpdate(ParseBool(name, value));
  else if (is("UpdateChangedFields")) SetUpdateChangedFields(ParseBool(name, value));
  else if (is("UpdateMode")) SetUpdateMode(ParseEnum<TQKUpdateMode>(name, value, kUpdateModeNames));
  else if (is("LockMode")) SetLockMode(ParseEnum<TQKLockMode>(name, value, kLockModeNames));
  else if (is("LockPoint")) SetLockPoint(ParseEnum<TQKLockPoint>(name, value, kLockPointNames));
  else if (is("LockWait")) SetLockWait(ParseBool(name, value));
  else if (is("AutoRefresh")) SetAutoRefresh(ParseBool(name, value));
  else if (is("CountUpdatedRecords")) SetCountUpdatedRecords(ParseBool(name, value));
  else if (is("CacheUpdateCommands")) SetCacheUpdateCommands(ParseBool(name, value));
  else if (is("UseProviderFlags")) SetUseProviderFlags(ParseBool(name, value));
  else if (is("ReadOnly")) SetReadOnly(ParseBool(name, value));
  else if (is("FastUpdates")) SetFastUpdates(ParseBool(name, value));
  else UnknownOption(ClassName(), name);
}

// ---------------------------------------------------------------------------
// Resource options
// ---------------------------------------------------------------------------
void TQKResourceOptions::RestoreDefaults() {
  ClearAllBits();
  TQKResourceOptionValues d;
  paramCreate_ = d.ParamCreate;
  macroCreate_ = d.MacroCreate;
  disconnectable_ = d.Disconnectable;
  asyncCmdMode_ = d.AsyncCmdMode;
  asyncCmdTimeout_ = d.AsyncCmdTimeout;
  maxCursors_ = d.MaxCursors;
}

// Walks up from this level until one has MaxCursors assigned or there is no parent, at most
// kMaxDepth steps; every parent on the way must be a top-level object, else EQKInvalidCast. With
// no level assigned, the last one reached supplies its stored value.
int32_t TQKTopResourceOptions::MaxCursors() const {
  const TQKResourceOptions* o = this;
  for (int depth = 0; depth < kMaxDepth && !o->Assigned(bMaxCursors); ++depth) {
    const TQKResourceOptions* p = ParentOf(o);
    if (!p) break;
    if (!p->IsTop()) throw EQKInvalidCast("Invalid class typecast");
    o = p;
  }
  // The cast holds because o is either this object or a parent that passed IsTop.
  return static_cast<const TQKTopResourceOptions*>(o)->maxCursors_.load(std::memory_order_relaxed);
}

TQKResourceOptionValues TQKResourceOptions::Snapshot() const {
  const TQKResourceOptions* chain[kMaxDepth];
  int n = Chain(this, chain);
  TQKResourceOptionValues v;
  for (int i = n - 1; i >= 0; --i) {
    const TQKResourceOptions* o = chain[i];
    bool top = i == n - 1;
    constexpr auto r = std::memory_order_relaxed;
    if (top || o->Assigned(bParamCreate)) v.ParamCreate = o->paramCreate_.load(r);
    if (top || o->Assigned(bMacroCreate)) v.MacroCreate = o->macroCreate_.load(r);
    if (top || o->Assigned(bDisconnectable)) v.Disconnectable = o->disconnectable_.load(r);
    if (top || o->Assigned(bAsyncCmdMode)) v.AsyncCmdMode = o->asyncCmdMode_.load(r);
    if (top || o->Assigned(bAsyncCmdTimeout)) v.AsyncCmdTimeout = o->asyncCmdTimeout_.load(r);
  }
  // MaxCursors exists only on top-level resource options; other levels leave the snapshot's
  // default.
  if (top_) v.MaxCursors = static_cast<const TQKTopResourceOptions*>(this)->MaxCursors();
  return v;
}

void TQKResourceOptions::Assign(const TQKCustomOptions& source) {
  if (&source == this) return;
  auto* s = dynamic_cast<const TQKResourceOptions*>(&source);
  if (!s) CannotAssign(source.ClassName(), ClassName());
  constexpr auto r = std::memory_order_relaxed;
  if (s->Assigned(bParamCreate)) SetParamCreate(s->paramCreate_.load(r));
  if (s->Assigned(bMacroCreate)) SetMacroCreate(s->macroCreate_.load(r));
  if (s->Assigned(bDisconnectable)) SetDisconnectable(s->disconnectable_.load(r));
  if (s->Assigned(bAsyncCmdMode)) SetAsyncCmdMode(s->asyncCmdMode_.load(r));
  if (s->Assigned(bAsyncCmdTimeout)) SetAsyncCmdTimeout(s->asyncCmdTimeout_.load(r));
  // MaxCursors is copied only between two top-level objects, through Put.
  if (top_ && s->top_ && s->Assigned(bMaxCursors))
    Put(bMaxCursors, maxCursors_, s->maxCursors_.load(r));
}

std::string TQKResourceOptions::ToText() const {
  std::string out;
  constexpr auto r = std::memory_order_relaxed;
  if (Assigned(bParamCreate)) LineBool(out, "ParamCreate", paramCreate_.load(r));
  if (Assigned(bMacroCreate)) LineBool(out, "MacroCreate", macroCreate_.load(r));
  if (Assigned(bDisconnectable)) LineBool(out, "Disconnectable", disconnectable_.load(r));
  if (top_ && Assigned(bMaxCursors)) LineInt(out, "MaxCursors", maxCursors_.load(r));
  if (Assigned(bAsyncCmdMode)) Line(out, "AsyncCmdMode", QKAsyncModeName(asyncCmdMode_.load(r)));
  if (Assigned(bAsyncCmdTimeout)) LineInt(out, "AsyncCmdTimeout", asyncCmdTimeout_.load(r));
  return out;
}

// MaxCursors is recognised only on a top-level object and is an unknown option elsewhere.
// AsyncCmdTimeout, parsed as uint32_t, also accepts -1.
void TQKResourceOptions::SetPropText(std::string_view name, std::string_view value) {
  auto is = [&](const char* n) { return QKSameTextNoCase(name, n); };
  if (is("ParamCreate")) SetParamCreate(ParseBool(name, value));
  else if (is("MacroCreate")) SetMacroCreate(ParseBool(name, value));
  else if (is("Disconnectable")) SetDisconnectable(ParseBool(name, value));
  else if (is("AsyncCmdMode")) SetAsyncCmdMode(ParseEnum<TQKStanAsyncMode>(name, value, kAsyncModeNames));
  else if (is("AsyncCmdTimeout")) SetAsyncCmdTimeout(ParseInt<uint32_t>(name, value));
  else if (top_ && is("MaxCursors")) Put(bMaxCursors, maxCursors_, ParseInt<int32_t>(name, value));
  else UnknownOption(ClassName(), name);
}

// ---------------------------------------------------------------------------
// Transaction options
// ---------------------------------------------------------------------------
void TQKTxOptions::SetAutoCommit(bool v) noexcept {
  // An unchanged value leaves changed_ alone; a real change stores it and adds cbAutoCommit to
  // changed_. The bits only accumulate here; nothing in this file clears them.
  if (autoCommit_.load(std::memory_order_relaxed) == v) return;
  autoCommit_.store(v, std::memory_order_relaxed);
  changed_.fetch_or(cbAutoCommit, std::memory_order_relaxed);
}

void TQKTxOptions::SetIsolation(TQKTxIsolation v) noexcept {
  if (isolation_.load(std::memory_order_relaxed) == v) return;
  isolation_.store(v, std::memory_order_relaxed);
  changed_.fetch_or(cbIsolation, std::memory_order_relaxed);
}

// Accepts the names in kNames, which carry no "xi" prefix, matched case-insensitively; index i is
// the TQKTxIsolation ordinal. An unknown name returns false and leaves the isolation unchanged.
bool TQKTxOptions::SetIsolationName(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {"DirtyRead", "ReadCommited", "RepeatableRead", "Serializible"};
  for (size_t i = 0; i < 4; ++i)
    if (QKSameTextNoCase(name, kNames[i])) {
      SetIsolation(TQKTxIsolation(i));
      return true;
    }
  return false;
}

// Goes through the setters, so only values that differ mark changed_ bits.
void TQKTxOptions::Assign(const TQKTxOptions& source) noexcept {
  if (&source == this) return;
  SetDisconnectAction(source.DisconnectAction());
  SetAutoCommit(source.AutoCommit());
  SetIsolation(source.Isolation());
}

// Transaction options have no assigned bits, so all three properties are always written.
std::string TQKTxOptions::ToText() const {
  std::string out;
  Line(out, "DisconnectAction", QKTxDisconnectActionName(DisconnectAction()));
  LineBool(out, "AutoCommit", AutoCommit());
  Line(out, "Isolation", QKTxIsolationName(Isolation()));
  return out;
}

// Isolation text here uses the prefixed names of kIsolationNames, not the names SetIsolationName
// takes.
void TQKTxOptions::SetPropText(std::string_view name, std::string_view value) {
  if (QKSameTextNoCase(name, "DisconnectAction"))
    SetDisconnectAction(ParseEnum<TQKTxDisconnectAction>(name, value, kDisconnectNames));
  else if (QKSameTextNoCase(name, "AutoCommit")) SetAutoCommit(ParseBool(name, value));
  else if (QKSameTextNoCase(name, "Isolation"))
    SetIsolation(ParseEnum<TQKTxIsolation>(name, value, kIsolationNames));
  else UnknownOption("TQKTxOptions", name);
}

}  // namespace qk
