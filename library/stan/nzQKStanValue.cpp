/*
 * Implements TQKValue, a tagged value kept in the fixed byte buffer raw_. Byte 0 holds the kind
 * and the payload starts at offset 8, except BCD, which starts at offset 2. String, WideString and
 * Bytes store a pointer to a Rep block that is shared and reference-counted, and Interface holds a
 * counted IQKUnknown pointer. Every setter clears the old payload first; copying adds a reference,
 * and moving takes the payload and leaves the source Unassigned. The As* readers coerce between
 * kinds and throw cast, convert or overflow errors, while QKValueCompare and the arithmetic
 * functions handle empty, text and date operands before promoting numbers to a common class.
 */
#include "stan/nzQKStanValue.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stan/nzQKStanError.h"

namespace qk {

// Shared immutable text or byte block.
struct TQKValue::Rep {
  // Counts the values sharing this block; the Clear that drops it from 1 to 0 frees the block.
  std::atomic<int32_t> refs;
  uint32_t pad;
  size_t len;  // bytes, without the terminator
  // Trailing storage: NewRep allocates offsetof(data) plus the payload plus the terminator, so the
  // data runs past this declared single byte.
  alignas(8) char data[1];
};

namespace {


// QKValueKindName indexes this by the kind's numeric value, so entry i must name the kind whose
// value is i.
constexpr std::string_view kKindNames[] = {
    "Unassigned", "Null",     "Boolean",    "SByte", "Int16",  "Int32", "Int64",
    "Byte",       "UInt16",   "UInt32",     "UInt64", "Double", "Currency", "BCD",
    "TimeStamp",  "DateTime", "String",     "WideString", "Bytes", "GUID", "Interface"};

// Only these three kinds own a Rep; Clear, copying and HasRep all decide by this test.
bool KindHasRep(TQKValueKind k) noexcept { return k == vkString || k == vkWideString || k == vkBytes; }

[[noreturn]] void ThrowCast(TQKValueKind from, std::string_view to) {
  throw EQKInvalidCast("Could not convert variant of type (" + std::string(QKValueKindName(from)) +
                       ") into type (" + std::string(to) + ")");
}
// Raises EQKConvertError with the offending text quoted in the message.
[[noreturn]] void ThrowConvert(std::string_view text, std::string_view what) {
  // The quoted text is cut to 200 bytes so that a huge input does not end up whole in the message.
  std::string t(text.substr(0, 200));
  throw EQKConvertError("'" + t + "' is not a valid " + std::string(what));
}
[[noreturn]] void ThrowOverflow(std::string_view to) {
  throw EQKOverflow("Value out of range for type (" + std::string(to) + ")");
}

// Rounds to the nearest integer with ties to even, so 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
// ok is false for NaN, for infinities and for values outside int64, and the result is then 0.
int64_t RoundHalfEven(double v, bool& ok) noexcept {
  ok = std::isfinite(v) && v > -9223372036854775808.0 - 1.0 && v < 9223372036854775808.0;
  if (!ok) return 0;
  double r = std::nearbyint(v);  // default rounding mode: ties to even
  // A double just below 2^63 can round up to exactly 2^63, which int64 cannot hold, so the range
  // is checked again after rounding.
  if (r >= 9223372036854775808.0) { ok = false; return 0; }
  return int64_t(r);
}

// Builds date, optional time and optional fraction, and each part is printed at a fixed width; a
// fraction of 7 appears as ".007".
std::string TimeStampText(const TQKTimeStamp& ts) {
  // Locale-free ISO form; the time is left out at midnight, the milliseconds
  // when zero.
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ts.year), unsigned(ts.month), unsigned(ts.day));
  std::string r(buf, size_t(n));
  if (ts.hour || ts.minute || ts.second || ts.fraction) {
    n = std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", unsigned(ts.hour), unsigned(ts.minute),
                      unsigned(ts.second));
    r.append(buf, size_t(n));
    if (ts.fraction) {
      n = std::snprintf(buf, sizeof buf, ".%03u", unsigned(ts.fraction));
      r.append(buf, size_t(n));
    }
  }
  return r;
}

// Strips every byte up to and including the space character, which covers controls; bytes at or
// above 0x80 are kept because the test is unsigned.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Parses a whole trimmed text as int64. An optional '+' is skipped, and from_chars itself accepts
// '-'. Trailing text such as "12a" fails, as does a value out of range (from_chars reports an
// error).
bool ParseInt64(std::string_view s, int64_t& out) {
  s = TrimView(s);
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;  // one sign only: "+-5" is no number
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
}  // namespace

std::string_view QKValueKindName(TQKValueKind k) noexcept {
  auto i = size_t(k);
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view("Unknown");
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------
bool TQKValue::HasRep() const noexcept { return KindHasRep(Kind()); }

// Releases the payload and leaves the kind Unassigned; the payload bytes are not overwritten, and
// readers rely on the kind byte alone.
void TQKValue::Clear() noexcept {
  TQKValueKind k = Kind();
  if (KindHasRep(k)) {
    Rep* r = RepPtr();
    // acq_rel ordering makes the other owners' accesses complete before the last owner frees the
    // block.
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(r);
  } else if (k == vkInterface) {
    if (IQKUnknown* p = RawInterface()) p->Release();
  }
  raw_[0] = uint8_t(vkUnassigned);
}

// The copy shares the Rep or AddRefs the interface. A relaxed increment is enough because the
// source already holds a reference for as long as the copy runs.
TQKValue::TQKValue(const TQKValue& o) noexcept {
  std::memcpy(raw_, o.raw_, sizeof raw_);
  if (HasRep()) RepPtr()->refs.fetch_add(1, std::memory_order_relaxed);
  else if (Kind() == vkInterface && RawInterface()) RawInterface()->AddRef();
}
TQKValue::TQKValue(TQKValue&& o) noexcept {
  std::memcpy(raw_, o.raw_, sizeof raw_);
  o.raw_[0] = uint8_t(vkUnassigned);
}
// Copies into a temporary before clearing, so o's Rep stays alive while this value's old payload
// is released, even when both share it.
TQKValue& TQKValue::operator=(const TQKValue& o) noexcept {
  if (this != &o) {
    TQKValue tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
// Clears this value's own payload first, then takes o's bytes. Marking o Unassigned keeps a later
// Clear of o from releasing the reference that moved here.
TQKValue& TQKValue::operator=(TQKValue&& o) noexcept {
  if (this != &o) {
    Clear();
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.raw_[0] = uint8_t(vkUnassigned);
  }
  return *this;
}

// All integer kinds store a full int64 at offset 8, and RawInt64 reads it back the same way for
// each of them.
void TQKValue::SetInt(TQKValueKind k, int64_t v) noexcept {
  Clear();
  raw_[0] = uint8_t(k);
  std::memcpy(raw_ + 8, &v, 8);
}
// Zeroes all 8 payload bytes before storing 0 or 1, so two Booleans with equal truth have
// identical payload bytes.
void TQKValue::SetBoolean(bool v) noexcept {
  Clear();
  raw_[0] = uint8_t(vkBoolean);
  std::memset(raw_ + 8, 0, 8);
  raw_[8] = v ? 1 : 0;
}
void TQKValue::SetDouble(double v) noexcept {
  Clear();
  raw_[0] = uint8_t(vkDouble);
  std::memcpy(raw_ + 8, &v, 8);
}
void TQKValue::SetBcd(const TQKBcd& v) noexcept {
  Clear();
  raw_[0] = uint8_t(vkBCD);
  std::memcpy(raw_ + 2, &v, sizeof v);
}
void TQKValue::SetTimeStamp(const TQKTimeStamp& v) noexcept {
  Clear();
  raw_[0] = uint8_t(vkTimeStamp);
  std::memcpy(raw_ + 8, &v, sizeof v);
}
void TQKValue::SetDateTime(double v) noexcept {
  Clear();
  raw_[0] = uint8_t(vkDateTime);
  std::memcpy(raw_ + 8, &v, 8);
}
void TQKValue::SetGUID(const TQKGUID& g) noexcept {
  Clear();
  raw_[0] = uint8_t(vkGUID);
  std::memcpy(raw_ + 8, &g, sizeof g);
}
// AddRef comes before Clear so that assigning the interface the value already holds cannot drop
// its count to zero in between.
void TQKValue::SetInterface(IQKUnknown* p) noexcept {
  if (p) p->AddRef();
  Clear();
  raw_[0] = uint8_t(vkInterface);
  std::memcpy(raw_ + 8, &p, sizeof p);
}
IQKUnknown* TQKValue::RawInterface() const noexcept {
  if (Kind() != vkInterface) return nullptr;
  IQKUnknown* p;
  std::memcpy(&p, raw_ + 8, sizeof p);
  return p;
}

namespace {
// The terminator is 1 byte for narrow data and 2 for UTF-16, so the data can be read as
// zero-terminated. For "abc" the block is offsetof(data)+3+1 bytes. A failed malloc throws
// EQKOutOfMemory.
TQKValue::Rep* NewRep(const void* data, size_t bytes, size_t termBytes) {
  size_t total = offsetof(TQKValue::Rep, data) + bytes + termBytes;
  auto* r = static_cast<TQKValue::Rep*>(std::malloc(total));
  if (!r) throw EQKOutOfMemory("Out of memory");
  // The atomic counter is constructed in place because malloc gives raw storage.
  new (&r->refs) std::atomic<int32_t>(1);
  r->pad = 0;
  r->len = bytes;
  if (bytes) std::memcpy(r->data, data, bytes);
  std::memset(r->data + bytes, 0, termBytes);
  return r;
}
}  // namespace

// The Rep is built before Clear. A throwing allocation then leaves the old value intact, and s may
// even view this value's own text, which Clear would free.
void TQKValue::SetString(std::string_view s) {
  Rep* r = NewRep(s.data(), s.size(), 1);
  Clear();
  raw_[0] = uint8_t(vkString);
  std::memcpy(raw_ + 8, &r, sizeof r);
}
void TQKValue::SetWideString(std::u16string_view s) {
  // The Rep's len counts bytes, twice the number of code units; WideView halves it again.
  Rep* r = NewRep(s.data(), s.size() * 2, 2);
  Clear();
  raw_[0] = uint8_t(vkWideString);
  std::memcpy(raw_ + 8, &r, sizeof r);
}
void TQKValue::SetBytes(const void* p, size_t n) {
  Rep* r = NewRep(p, n, 1);
  Clear();
  raw_[0] = uint8_t(vkBytes);
  std::memcpy(raw_ + 8, &r, sizeof r);
}

// String and Bytes share the narrow view; every other kind gives an empty view.
std::string_view TQKValue::StrView() const noexcept {
  if (Kind() != vkString && Kind() != vkBytes) return {};
  Rep* r = RepPtr();
  return std::string_view(r->data, r->len);
}
std::u16string_view TQKValue::WideView() const noexcept {
  if (Kind() != vkWideString) return {};
  Rep* r = RepPtr();
  return std::u16string_view(reinterpret_cast<const char16_t*>(r->data), r->len / 2);
}

// Exact identity with no coercion: Int32 5 and Int64 5 differ. In the default branch doubles
// compare bitwise, so 0.0 and -0.0 differ.
bool TQKValue::SameAs(const TQKValue& o) const noexcept {
  if (Kind() != o.Kind()) return false;
  switch (Kind()) {
    case vkUnassigned:
    case vkNull:
      return true;
    case vkBoolean:
      return RawBoolean() == o.RawBoolean();
    case vkBCD:
      return std::memcmp(raw_ + 2, o.raw_ + 2, sizeof(TQKBcd)) == 0;
    case vkTimeStamp:
    case vkGUID:
      // TimeStamp and GUID are compared byte by byte over the first 16 payload bytes.
      return std::memcmp(raw_ + 8, o.raw_ + 8, 16) == 0;
    case vkString:
    case vkBytes:
      return StrView() == o.StrView();
    case vkWideString:
      return WideView() == o.WideView();
    case vkInterface:
      return RawInterface() == o.RawInterface();
    default:
      return std::memcmp(raw_ + 8, o.raw_ + 8, 8) == 0;
  }
}

// ---------------------------------------------------------------------------
// Coercing reads
// ---------------------------------------------------------------------------
bool TQKValue::AsBoolean() const {
  // For text, "true" and "false" are accepted in any ASCII case after trimming (|0x20 folds
  // letters). Otherwise the text must parse as a number with '.' as separator, so " 0.0 " gives
  // false and "2" gives true; anything else throws.
  switch (Kind()) {
    case vkUnassigned:
    case vkNull:
      return false;
    case vkBoolean:
      return RawBoolean();
    case vkDouble:
    case vkDateTime:
      return RawDouble() != 0;
    case vkBCD:
      return !QKBcdIsZero(RawBcd());
    case vkString:
    case vkWideString: {
      std::string s = AsString();
      std::string_view t = TrimView(s);
      if (t.size() == 4 && (t[0] | 0x20) == 't' && (t[1] | 0x20) == 'r' && (t[2] | 0x20) == 'u' &&
          (t[3] | 0x20) == 'e')
        return true;
      if (t.size() == 5 && (t[0] | 0x20) == 'f' && (t[1] | 0x20) == 'a' && (t[2] | 0x20) == 'l' &&
          (t[3] | 0x20) == 's' && (t[4] | 0x20) == 'e')
        return false;
      double d;
      if (QKDoubleFromText(t, '.', d)) return d != 0;
      ThrowConvert(t, "Boolean value");
    }
    default:
      // Integers and Currency are true when their raw int64 is nonzero; GUID, Bytes, TimeStamp and
      // Interface throw a cast error.
      if (IsInteger() || Kind() == vkCurrency) return RawInt64() != 0;
      ThrowCast(Kind(), "Boolean");
  }
}

int64_t TQKValue::AsInt64() const {
  switch (Kind()) {
    case vkUnassigned:
    case vkNull:
      return 0;
    case vkBoolean:
      // A true Boolean maps to -1 here and in AsDouble, AsBcd and IntOf, and false maps to 0.
      return RawBoolean() ? -1 : 0;
    case vkUInt64:
      // A UInt64 above INT64_MAX cannot be returned as int64 and overflows.
      if (RawUInt64() > uint64_t(INT64_MAX)) ThrowOverflow("Int64");
      return RawInt64();
    case vkDouble:
    case vkDateTime: {
      bool ok;
      int64_t r = RoundHalfEven(RawDouble(), ok);
      if (!ok) ThrowOverflow("Int64");
      return r;
    }
    // Currency holds ten-thousandths, and C++ division truncates, so rem takes c's sign. 25000
    // gives q=2 and rem=5000, and 2 stays since it is even. 35000 gives 4, -25000 gives -2 and
    // 12345 gives 1.
    case vkCurrency: {
      int64_t c = RawInt64();
      int64_t q = c / 10000, rem = c % 10000;
      // Round half to even.
      if (rem > 5000 || (rem == 5000 && (q & 1))) ++q;
      else if (rem < -5000 || (rem == -5000 && (q & 1))) --q;
      return q;
    }
    case vkBCD: {
      TQKBcd r;
      int64_t v;
      if (!QKBcdRescale(RawBcd(), 0, r) || !QKBcdToInt64(r, v)) ThrowOverflow("Int64");
      return v;
    }
    // An exact integer parse comes first to keep digits beyond the precision of a double. Only
    // then is the text parsed as a double and rounded half to even, so "2.5" gives 2.
    case vkString:
    case vkWideString: {
      std::string s = AsString();
      int64_t v;
      if (ParseInt64(s, v)) return v;
      double d;
      if (QKDoubleFromText(s, '.', d)) {
        bool ok;
        v = RoundHalfEven(d, ok);
        if (!ok) ThrowOverflow("Int64");
        return v;
      }
      ThrowConvert(s, "integer value");
    }
    default:
      if (IsInteger()) return RawInt64();
      ThrowCast(Kind(), "Int64");
  }
}

int32_t TQKValue::AsInt32() const {
  int64_t v = AsInt64();
  if (v < INT32_MIN || v > INT32_MAX) ThrowOverflow("Int32");
  return int32_t(v);
}

// Kinds whose values can exceed INT64_MAX get their own paths here; all other kinds fall through
// to AsInt64, and a negative result is rejected.
uint64_t TQKValue::AsUInt64() const {
  switch (Kind()) {
    case vkUInt64:
      return RawUInt64();
    case vkBCD: {
      TQKBcd r;
      uint64_t v;
      if (!QKBcdRescale(RawBcd(), 0, r) || !QKBcdToUInt64(r, v)) ThrowOverflow("UInt64");
      return v;
    }
    case vkDouble: {
      double d = std::nearbyint(RawDouble());
      // The negated range test also rejects NaN, since every comparison with NaN is false.
      if (!(d >= 0 && d < 18446744073709551616.0)) ThrowOverflow("UInt64");
      return uint64_t(d);
    }
    case vkString:
    case vkWideString: {
      std::string s = AsString();
      std::string_view t = TrimView(s);
      // Unsigned from_chars rejects '-', so "-1" falls through to AsInt64 and then fails as
      // negative, while "+18446744073709551615" is read here.
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      uint64_t v;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty()) return v;
      break;
    }
    default:
      break;
  }
  int64_t v = AsInt64();
  if (v < 0) ThrowOverflow("UInt64");
  return uint64_t(v);
}

double TQKValue::AsDouble() const {
  switch (Kind()) {
    case vkUnassigned:
    case vkNull:
      return 0;
    case vkBoolean:
      return RawBoolean() ? -1 : 0;
    case vkUInt64:
      return double(RawUInt64());
    case vkDouble:
    case vkDateTime:
      return RawDouble();
    case vkCurrency:
      // 12345 ten-thousandths give 1.2345.
      return double(RawInt64()) / 10000.0;
    case vkBCD:
      return QKBcdToDouble(RawBcd());
    case vkTimeStamp:
      return QKTimeStampToCalendar(RawTimeStamp());
    case vkString:
    case vkWideString: {
      std::string s = AsString();
      double d;
      if (QKDoubleFromText(s, '.', d)) return d;
      ThrowConvert(s, "floating point value");
    }
    default:
      if (IsInteger()) return double(RawInt64());
      ThrowCast(Kind(), "Double");
  }
}

// Returns ten-thousandths: a Double 1.23456 becomes 12345.6 and rounds to 12346.
int64_t TQKValue::AsCurrency() const {
  switch (Kind()) {
    case vkUnassigned:
    case vkNull:
      return 0;
    case vkCurrency:
      return RawInt64();
    case vkDouble: {
      bool ok;
      int64_t r = RoundHalfEven(RawDouble() * 10000.0, ok);
      if (!ok) ThrowOverflow("Currency");
      return r;
    }
    case vkUInt64: {
      // The limit INT64_MAX/10000 guarantees the multiplication by 10000 fits in int64.
      if (RawUInt64() > uint64_t(INT64_MAX / 10000)) ThrowOverflow("Currency");
      return RawInt64() * 10000;
    }
    case vkBCD: {
      int64_t c;
      if (!QKBcdToCurrency(RawBcd(), c)) ThrowOverflow("Currency");
      return c;
    }
    case vkString:
    case vkWideString: {
      std::string s = AsString();
      TQKBcd b;
      // Empty or blank text is rejected before parsing, independent of what QKBcdFromText would do
      // with it.
      if (TrimView(s).empty() || !QKBcdFromText(s, '.', b)) ThrowConvert(s, "currency value");
      int64_t c;
      if (!QKBcdToCurrency(b, c)) ThrowOverflow("Currency");
      return c;
    }
    default:
      if (IsInteger() || Kind() == vkBoolean) {
        int64_t v = AsInt64(), r;
        // Booleans arrive here too, so true becomes -10000; the builtin reports an int64 overflow
        // of the product.
        if (__builtin_mul_overflow(v, int64_t(10000), &r)) ThrowOverflow("Currency");
        return r;
      }
      ThrowCast(Kind(), "Currency");
  }
}

TQKBcd TQKValue::AsBcd() const {
  switch (Kind()) {
    case vkUnassigned:
    case vkNull:
      return QKBcdFromInt64(0);
    case vkBCD:
      return RawBcd();
    case vkBoolean:
      return QKBcdFromInt64(RawBoolean() ? -1 : 0);
    case vkUInt64:
      return QKBcdFromUInt64(RawUInt64());
    case vkCurrency:
      return QKBcdFromCurrency(RawInt64());
    case vkDouble: {
      TQKBcd b;
      if (!QKBcdFromDouble(RawDouble(), b)) ThrowOverflow("BCD");
      return b;
    }
    case vkString:
    case vkWideString: {
      std::string s = AsString();
      TQKBcd b;
      if (TrimView(s).empty() || !QKBcdFromText(s, '.', b)) ThrowConvert(s, "BCD value");
      return b;
    }
    default:
      if (IsInteger()) return QKBcdFromInt64(RawInt64());
      ThrowCast(Kind(), "BCD");
  }
}

// Unassigned and Null become the calendar value 0.
TQKTimeStamp TQKValue::AsTimeStamp() const {
  switch (Kind()) {
    case vkTimeStamp:
      return RawTimeStamp();
    case vkDateTime:
    case vkDouble:
      return QKCalendarToTimeStamp(RawDouble());
    case vkUnassigned:
    case vkNull:
      return QKCalendarToTimeStamp(0);
    case vkString:
    case vkWideString: {
      std::string s = AsString();
      // Text is tried first with a year-month-day format using '-' as the date separator, then
      // with the default format settings, and it throws only when both fail.
      TQKFormatSettings iso;
      iso.shortDateFormat = "yyyy/mm/dd";
      iso.dateSeparator = '-';
      TQKTimeStamp ts;
      if (QKTryParseDateTime(s, iso, ts)) return ts;
      if (QKTryParseDateTime(s, QKDefaultFormatSettings(), ts)) return ts;
      ThrowConvert(s, "date and time");
    }
    default:
      // The remaining numeric kinds are read through AsDouble as a calendar number.
      if (IsNumeric()) return QKCalendarToTimeStamp(AsDouble());
      ThrowCast(Kind(), "Date");
  }
}

double TQKValue::AsDateTime() const {
  if (Kind() == vkDateTime) return RawDouble();
  return QKTimeStampToCalendar(AsTimeStamp());
}

// Every form is locale-free: Booleans give "True"/"False", and DateTime is converted to a
// TimeStamp so both share TimeStampText's form.
std::string TQKValue::AsString() const {
  switch (Kind()) {
    case vkUnassigned:
    case vkNull:
      return {};
    case vkBoolean:
      return RawBoolean() ? "True" : "False";
    case vkUInt64:
      return std::to_string(RawUInt64());
    case vkDouble:
      return QKDoubleToText(RawDouble());
    case vkCurrency:
      return QKCurrencyToText(RawInt64());
    case vkBCD:
      return QKBcdToText(RawBcd());
    case vkTimeStamp:
      return TimeStampText(RawTimeStamp());
    case vkDateTime:
      return TimeStampText(QKCalendarToTimeStamp(RawDouble()));
    case vkString:
    case vkBytes:
      return std::string(StrView());
    case vkWideString:
      return QKUtf16ToUtf8(WideView());
    case vkGUID:
      return RawGUID().ToString();
    default:
      if (IsInteger()) return std::to_string(RawInt64());
      ThrowCast(Kind(), "String");
  }
}

std::u16string TQKValue::AsWideString() const {
  if (Kind() == vkWideString) return std::u16string(WideView());
  return QKUtf8ToUtf16(AsString());
}

// A WideString yields its raw UTF-16 code units in host byte order, not UTF-8 text.
std::string TQKValue::AsBytes() const {
  if (Kind() == vkBytes || Kind() == vkString) return std::string(StrView());
  if (Kind() == vkWideString) {
    auto w = WideView();
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  }
  if (IsEmpty()) return {};
  ThrowCast(Kind(), "Bytes");
}

TQKGUID TQKValue::AsGUID() const {
  if (Kind() == vkGUID) return RawGUID();
  if (IsText()) {
    std::string s = AsString();
    TQKGUID g;
    if (TQKGUID::TryParse(TrimView(s), g)) return g;
    ThrowConvert(s, "GUID value");
  }
  ThrowCast(Kind(), "GUID");
}

// Only decimal and date kinds use the settings; all others give the same text as AsString.
std::string TQKValue::ToDisplayText(const TQKFormatSettings& fs) const {
  switch (Kind()) {
    case vkDouble:
      return QKDoubleToText(RawDouble(), fs.decimalSeparator);
    case vkCurrency:
      return QKCurrencyToText(RawInt64(), fs.decimalSeparator);
    case vkBCD:
      return QKBcdToText(RawBcd(), fs.decimalSeparator);
    case vkTimeStamp:
      return QKDateTimeToText(RawTimeStamp(), fs);
    case vkDateTime:
      return QKDateTimeToText(QKCalendarToTimeStamp(RawDouble()), fs);
    default:
      return AsString();
  }
}

// ---------------------------------------------------------------------------
// Comparison and arithmetic
// ---------------------------------------------------------------------------
namespace {
// Numeric classes, in the order a mixed operation promotes to.
enum NumClass { ncNone, ncInt, ncCurrency, ncBcd, ncDouble };

// Booleans count as integers (-1 or 0). Dates, text and the remaining kinds are not numbers for
// promotion.
NumClass ClassOf(const TQKValue& v) {
  switch (v.Kind()) {
    case vkBoolean:
    case vkSByte: case vkInt16: case vkInt32: case vkInt64:
    case vkByte: case vkUInt16: case vkUInt32: case vkUInt64:
      return ncInt;
    case vkCurrency: return ncCurrency;
    case vkBCD: return ncBcd;
    case vkDouble: return ncDouble;
    default: return ncNone;
  }
}

// __int128 holds every Int64 and UInt64 exactly, so mixed signed and unsigned operands compare and
// add without loss.
__int128 IntOf(const TQKValue& v) {
  if (v.Kind() == vkBoolean) return v.RawBoolean() ? -1 : 0;
  if (v.Kind() == vkUInt64) return (__int128)v.RawUInt64();
  return v.RawInt64();
}

TQKValueRelation Rel(int c) { return c < 0 ? vrLessThan : c > 0 ? vrGreaterThan : vrEqual; }

// Reads a text operand as a number of the class that fits it.
bool TextToNumber(const TQKValue& t, TQKValue& out) {
  std::string s = t.AsString();
  int64_t i;
  if (ParseInt64(s, i)) { out = TQKValue(i); return true; }
  double d;
  if (QKDoubleFromText(s, '.', d)) { out = TQKValue(d); return true; }
  return false;
}

// Two integers are compared exactly in 128 bits. Any Double makes both sides doubles, and two
// Currencies compare raw. Every other mix, such as Int with Currency or anything with BCD, is
// compared as BCD.
int CmpNumbers(const TQKValue& a, const TQKValue& b) {
  NumClass ca = ClassOf(a), cb = ClassOf(b);
  if (ca == ncInt && cb == ncInt) {
    __int128 x = IntOf(a), y = IntOf(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (ca == ncDouble || cb == ncDouble) {
    double x = a.AsDouble(), y = b.AsDouble();
    // NaN sorts below every number and is equal to another NaN.
    if (x != x || y != y) return x != x ? (y != y ? 0 : -1) : 1;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (ca == ncCurrency && cb == ncCurrency) {
    int64_t x = a.RawInt64(), y = b.RawInt64();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return QKBcdCompare(a.AsBcd(), b.AsBcd());
}

// Compares bytes as unsigned, folding only a-z when noCase is set. A prefix is smaller, so "ab"
// comes before "abc".
int CmpText(std::string_view a, std::string_view b, bool noCase) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (noCase) {
      if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// A TimeStamp converts directly. Other kinds go through AsDouble as a calendar number, which
// throws for text that is not a number.
int64_t MomentMs(const TQKValue& v) {
  if (v.Kind() == vkTimeStamp) return QKTimeStampToTotalMSecs(v.RawTimeStamp());
  return QKTimeStampToTotalMSecs(QKCalendarToTimeStamp(v.AsDouble()));
}
}  // namespace

// Checks run in this order: empty, both numeric, either a date, both text, text against a number,
// then Bytes, GUID and Interface pairs. vrNotEqual reports operands that cannot be ordered.
TQKValueRelation QKValueCompare(const TQKValue& a, const TQKValue& b, bool noCase) {
  // Null equals Null, and an empty value against anything else is NotEqual.
  if (a.IsEmpty() || b.IsEmpty()) return (a.IsEmpty() && b.IsEmpty()) ? vrEqual : vrNotEqual;
  NumClass ca = ClassOf(a), cb = ClassOf(b);
  if (ca != ncNone && cb != ncNone) return Rel(CmpNumbers(a, b));
  if (a.IsDate() || b.IsDate()) {
    try {
      // A date pairs with dates, numbers or text by comparing moments in milliseconds. A
      // conversion failure that is raised as an EQKError gives NotEqual.
      if ((a.IsDate() || ca != ncNone || a.IsText()) && (b.IsDate() || cb != ncNone || b.IsText()))
        return Rel(MomentMs(a) < MomentMs(b) ? -1 : MomentMs(a) > MomentMs(b) ? 1 : 0);
    } catch (const EQKError&) {
      return vrNotEqual;
    }
    return vrNotEqual;
  }
  if (a.IsText() && b.IsText()) {
    // Two narrow strings are compared in place without copying.
    if (a.Kind() == vkString && b.Kind() == vkString) return Rel(CmpText(a.StrView(), b.StrView(), noCase));
    return Rel(CmpText(a.AsString(), b.AsString(), noCase));
  }
  // The text side is parsed as Int64 or Double and compared numerically, so "10" against Int32 9
  // gives GreaterThan; unparseable text gives NotEqual.
  if ((a.IsText() && cb != ncNone) || (ca != ncNone && b.IsText())) {
    TQKValue n;
    if (a.IsText()) {
      if (!TextToNumber(a, n)) return vrNotEqual;
      return Rel(CmpNumbers(n, b));
    }
    if (!TextToNumber(b, n)) return vrNotEqual;
    return Rel(CmpNumbers(a, n));
  }
  if (a.Kind() == vkBytes && b.Kind() == vkBytes) {
    auto x = a.StrView(), y = b.StrView();
    return Rel(CmpText(x, y, false));  // unsigned byte order
  }
  if (a.Kind() == vkGUID && b.Kind() == vkGUID) {
    TQKGUID x = a.RawGUID(), y = b.RawGUID();
    return Rel(x == y ? 0 : x < y ? -1 : 1);
  }
  if (a.Kind() == vkInterface && b.Kind() == vkInterface)
    return a.RawInterface() == b.RawInterface() ? vrEqual : vrNotEqual;
  return vrNotEqual;
}

namespace {
enum Op { opAdd, opSub, opMul, opDiv };

// Picks the narrowest fitting kind: Int64, then UInt64 for large positives such as 2^63, then
// Double, which may round.
TQKValue IntResult(__int128 r) {
  if (r >= INT64_MIN && r <= INT64_MAX) return TQKValue(int64_t(r));
  if (r >= 0 && r <= (__int128)UINT64_MAX) return TQKValue(uint64_t(r));
  return TQKValue(double(r));
}

// Computes exact decimal arithmetic. When the BCD routine reports failure, the result falls back
// to double arithmetic on the converted operands.
TQKValue BcdOp(Op op, const TQKBcd& x, const TQKBcd& y) {
  TQKBcd r;
  bool ok = false;
  switch (op) {
    case opAdd: ok = QKBcdAdd(x, y, r); break;
    case opSub: ok = QKBcdSub(x, y, r); break;
    case opMul: ok = QKBcdMul(x, y, r); break;
    case opDiv: {
      if (QKBcdIsZero(y)) throw EQKZeroDivide("Division by zero");
      // The quotient scale is the larger operand scale plus 18, capped at 63; scales 2 and 4 give
      // 22.
      int s = x.Scale() > y.Scale() ? x.Scale() : y.Scale();
      ok = QKBcdDiv(x, y, s + 18 > 63 ? 63 : s + 18, r);
      break;
    }
  }
  if (ok) return TQKValue(r);
  double a = QKBcdToDouble(x), b = QKBcdToDouble(y);
  switch (op) {
    case opAdd: return TQKValue(a + b);
    case opSub: return TQKValue(a - b);
    case opMul: return TQKValue(a * b);
    default: return TQKValue(a / b);
  }
}

// The result class is the higher of the two, in the order Int, Currency, BCD, Double.
TQKValue NumOp(Op op, const TQKValue& a, const TQKValue& b) {
  NumClass ca = ClassOf(a), cb = ClassOf(b);
  NumClass c = ca > cb ? ca : cb;
  // Division outside BCD always yields a Double, so Int 7 divided by Int 2 gives 3.5, and a zero
  // divisor throws even for doubles.
  if (op == opDiv && c != ncBcd) {
    double y = b.AsDouble();
    if (y == 0) throw EQKZeroDivide("Division by zero");
    return TQKValue(a.AsDouble() / y);
  }
  switch (c) {
    case ncInt: {
      __int128 x = IntOf(a), y = IntOf(b);
      if (op == opMul) {
        // Two unsigned 64-bit values can multiply past 128 bits: the exact
        // product is then a decimal.
        __int128 r;
        if (__builtin_mul_overflow(x, y, &r)) return BcdOp(op, a.AsBcd(), b.AsBcd());
        return IntResult(r);
      }
      // A sum or difference of two 64-bit values always fits in 128 bits, so only the product
      // needs an overflow test.
      return IntResult(op == opAdd ? x + y : x - y);
    }
    case ncCurrency: {
      // Integer operands are scaled into ten-thousandths by AsCurrency.
      __int128 x = a.AsCurrency(), y = b.AsCurrency(), r;
      if (op == opAdd) r = x + y;
      else if (op == opSub) r = x - y;
      else {
        // (x/1e4)*(y/1e4) in ten-thousandths, rounded half away from zero.
        __int128 p = x * y;
        // 1.5 times 2.5 is 15000*25000 = 375000000. Adding 5000 and dividing by 10000 gives 37500,
        // which is 3.75; the bias of ±5000 followed by truncating division rounds half away from
        // zero.
        r = (p >= 0 ? p + 5000 : p - 5000) / 10000;
      }
      // A result outside int64 is redone in BCD from the original operands.
      if (r >= INT64_MIN && r <= INT64_MAX) return TQKValue::Currency(int64_t(r));
      return BcdOp(op, a.AsBcd(), b.AsBcd());
    }
    case ncBcd:
      return BcdOp(op, a.AsBcd(), b.AsBcd());
    default: {
      double x = a.AsDouble(), y = b.AsDouble();
      return TQKValue(op == opAdd ? x + y : op == opSub ? x - y : x * y);
    }
  }
}

// Empty operands give Null. Two texts are concatenated only for addition; other text operands are
// read as numbers, and dates take their own path before that.
TQKValue Arith(Op op, const TQKValue& a0, const TQKValue& b0) {
  if (a0.IsEmpty() || b0.IsEmpty()) return TQKValue::Null();
  // Text concatenation.
  if (op == opAdd && a0.IsText() && b0.IsText()) {
    // The result is wide when either side is wide, otherwise narrow.
    if (a0.Kind() == vkWideString || b0.Kind() == vkWideString)
      return TQKValue(std::u16string_view(a0.AsWideString() + b0.AsWideString()));
    std::string s(a0.StrView());
    s += b0.StrView();
    return TQKValue(std::string_view(s));
  }
  // Dates.
  if (a0.IsDate() || b0.IsDate()) {
    if (a0.IsDate() && b0.IsDate()) {
      if (op != opSub) throw EQKInvalidCast("Invalid date operation");
      // Date minus date yields a Double count of days, so 36 hours apart gives 1.5.
      return TQKValue(double(MomentMs(a0) - MomentMs(b0)) / double(QK_MSECS_PER_DAY));
    }
    if (op != opAdd && op != opSub) throw EQKInvalidCast("Invalid date operation");
    const TQKValue& d = a0.IsDate() ? a0 : b0;
    const TQKValue& n = a0.IsDate() ? b0 : a0;
    // A date plus a number and a number plus a date are accepted, as is a date minus a number; a
    // number minus a date is rejected.
    if (op == opSub && !a0.IsDate()) throw EQKInvalidCast("Invalid date operation");
    double days = n.AsDouble();
    double ms = double(MomentMs(d)) + (op == opAdd ? days : -days) * double(QK_MSECS_PER_DAY);
    // The new moment is rounded to a whole millisecond, and the result keeps the date operand's
    // kind.
    TQKTimeStamp ts = QKTotalMSecsToTimeStamp(std::llround(ms));
    if (d.Kind() == vkTimeStamp) return TQKValue(ts);
    return TQKValue::DateTime(QKTimeStampToCalendar(ts));
  }
  TQKValue a = a0, b = b0;
  if (a.IsText()) {
    // Reads from the untouched a0 while writing the parsed number into a.
    if (!TextToNumber(a0, a)) ThrowConvert(a0.AsString(), "number");
  }
  if (b.IsText()) {
    if (!TextToNumber(b0, b)) ThrowConvert(b0.AsString(), "number");
  }
  if (ClassOf(a) == ncNone) ThrowCast(a.Kind(), "number");
  if (ClassOf(b) == ncNone) ThrowCast(b.Kind(), "number");
  return NumOp(op, a, b);
}
}  // namespace

TQKValue QKValueAdd(const TQKValue& a, const TQKValue& b) { return Arith(opAdd, a, b); }
TQKValue QKValueSub(const TQKValue& a, const TQKValue& b) { return Arith(opSub, a, b); }
TQKValue QKValueMul(const TQKValue& a, const TQKValue& b) { return Arith(opMul, a, b); }
TQKValue QKValueDiv(const TQKValue& a, const TQKValue& b) { return Arith(opDiv, a, b); }

// Integers are negated in 128 bits, so -INT64_MIN becomes a UInt64 of 2^63 and a large UInt64
// becomes a negative Double. Text is computed as 0 minus the text.
TQKValue QKValueNeg(const TQKValue& a) {
  switch (ClassOf(a)) {
    case ncNone:
      if (a.IsEmpty()) return TQKValue::Null();
      if (a.IsText()) return QKValueSub(TQKValue(int64_t(0)), a);
      // ThrowCast never returns, so this case never reaches ncInt.
      ThrowCast(a.Kind(), "number");
    case ncInt:
      return IntResult(-IntOf(a));
    case ncCurrency:
      // The negation of INT64_MIN does not fit Currency, so it is returned as a negated BCD
      // instead.
      if (a.RawInt64() == INT64_MIN) return TQKValue(QKBcdNegate(a.AsBcd()));
      return TQKValue::Currency(-a.RawInt64());
    case ncBcd:
      return TQKValue(QKBcdNegate(a.RawBcd()));
    default:
      return TQKValue(-a.RawDouble());
  }
}

// ---------------------------------------------------------------------------
// Raw representations
// ---------------------------------------------------------------------------
TQKValueKind QKValueKindOf(TQKDataType t) noexcept {
  // FmtBCD shares BCD, and Time and Date both become DateTime. The reference types map to
  // Interface, and unlisted types map to Unassigned.
  switch (t) {
    case dtBoolean: return vkBoolean;
    case dtSByte: return vkSByte;
    case dtInt16: return vkInt16;
    case dtInt32: return vkInt32;
    case dtInt64: return vkInt64;
    case dtByte: return vkByte;
    case dtUInt16: return vkUInt16;
    case dtUInt32: return vkUInt32;
    case dtUInt64: return vkUInt64;
    case dtDouble: return vkDouble;
    case dtCurrency: return vkCurrency;
    case dtBCD: case dtFmtBCD: return vkBCD;
    case dtDateTime: case dtTime: case dtDate: return vkDateTime;
    case dtDateTimeStamp: return vkTimeStamp;
    case dtAnsiString: case dtMemo: case dtHMemo: return vkString;
    case dtWideString: case dtWideMemo: case dtWideHMemo: return vkWideString;
    case dtByteString: case dtBlob: case dtHBlob: case dtHBFile: return vkBytes;
    case dtGUID: return vkGUID;
    case dtObject: case dtRowSetRef: case dtCursorRef: case dtRowRef: case dtArrayRef:
    case dtParentRowRef:
      return vkInterface;
    default: return vkUnassigned;
  }
}

// data must hold the fixed-size raw form of t and is copied with memcpy, so it needs no alignment.
// len matters only for text and byte types, and for wide types it counts char16_t units, not
// bytes. A null pointer gives Null.
TQKValue QKValueFromRaw(TQKDataType t, const void* data, size_t len) {
  if (!data) return TQKValue::Null();
  auto rd = [&](auto v) {
    std::memcpy(&v, data, sizeof v);
    return v;
  };
  TQKValue r;
  switch (t) {
    // The raw Boolean is 16 bits wide, and any nonzero value is true.
    case dtBoolean: r.SetBoolean(rd(int16_t()) != 0); break;
    case dtSByte: r.SetSByte(rd(int8_t())); break;
    case dtInt16: r.SetInt16(rd(int16_t())); break;
    case dtInt32: r.SetInt32(rd(int32_t())); break;
    case dtInt64: r.SetInt64(rd(int64_t())); break;
    case dtByte: r.SetByte(rd(uint8_t())); break;
    case dtUInt16: r.SetUInt16(rd(uint16_t())); break;
    case dtUInt32: r.SetUInt32(rd(uint32_t())); break;
    case dtUInt64: r.SetUInt64(rd(uint64_t())); break;
    case dtDouble: r.SetDouble(rd(double())); break;
    case dtCurrency: r.SetCurrency(rd(int64_t())); break;
    case dtBCD: case dtFmtBCD: r.SetBcd(rd(TQKBcd())); break;
    // A raw DateTime passes through a TimeStamp into the calendar form that vkDateTime stores.
    case dtDateTime: r.SetDateTime(QKTimeStampToCalendar(QKDateTimeToTimeStamp(rd(double())))); break;
    // A raw Time is an int32 of milliseconds, and a raw Date an int32 day number.
    case dtTime: r.SetDateTime(QKMSecsToCalendar(rd(int32_t()))); break;
    case dtDate: r.SetDateTime(QKDayNumberToCalendar(rd(int32_t()))); break;
    case dtDateTimeStamp: r.SetTimeStamp(rd(TQKTimeStamp())); break;
    case dtAnsiString: case dtMemo: case dtHMemo:
      r.SetString(std::string_view(static_cast<const char*>(data), len));
      break;
    case dtWideString: case dtWideMemo: case dtWideHMemo:
      r.SetWideString(std::u16string_view(static_cast<const char16_t*>(data), len));
      break;
    case dtByteString: case dtBlob: case dtHBlob: case dtHBFile:
      r.SetBytes(data, len);
      break;
    case dtGUID: r.SetGUID(rd(TQKGUID())); break;
    // Reads a pointer, which SetInterface AddRefs; the other reference types fall to the default
    // branch and throw.
    case dtObject: r.SetInterface(rd(static_cast<IQKUnknown*>(nullptr))); break;
    default:
      throw EQKInvalidCast("Data type " + std::string(QKDataTypeName(t)) + " has no value form");
  }
  return r;
}

}  // namespace qk
