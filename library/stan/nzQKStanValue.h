// TQKValue: the library's one value type (a variant). Scalars, decimals, time
// stamps and GUIDs live inline (no heap allocation); strings and bytes are
// shared, immutable, reference-counted blocks, so copies are cheap.
//
// Also the decimal (BCD) routines every layer uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanIntf.h"

namespace qk {

enum class TQKValueKind : uint8_t {
  vkUnassigned,  // no value at all (an empty variant)
  vkNull,        // SQL NULL
  vkBoolean,
  vkSByte, vkInt16, vkInt32, vkInt64,
  vkByte, vkUInt16, vkUInt32, vkUInt64,
  vkDouble,
  vkCurrency,    // int64 of ten-thousandths
  vkBCD,         // TQKBcd
  vkTimeStamp,   // TQKTimeStamp record
  vkDateTime,    // calendar double (days since 1899-12-30)
  vkString,      // UTF-8
  vkWideString,  // UTF-16
  vkBytes,
  vkGUID,
  vkInterface    // TQKPtr<IQKUnknown>
};
using enum TQKValueKind;
std::string_view QKValueKindName(TQKValueKind k) noexcept;

// ---------------------------------------------------------------------------
// Decimal routines
// ---------------------------------------------------------------------------

// Reads decimal text: optional blanks, sign, digits with one separator and an
// optional exponent (e/E). Leading zeros do not count towards the precision;
// fraction digits beyond 64 significant digits are rounded half away from
// zero. False (out unchanged) for text that is not a number or whose integer
// part needs more than 64 digits.
bool QKBcdFromText(std::string_view text, char separator, TQKBcd& out) noexcept;
// The BCD text: sign, integer digits ("0" when none), separator, scale digits
// with trailing zeros (and a trailing separator) removed.
std::string QKBcdToText(const TQKBcd& v, char separator = '.');
// The same text as BcdToChars in the converters, written into `out` (room
// for 68 bytes, no terminator): sign (none for zero), integer digits without
// leading zeros ("0" when none), then the separator and the scale digits up
// to the last non-zero one. Returns the length. Nothing allocated.
size_t QKBcdToChars(const TQKBcd& v, char separator, char* out) noexcept;
TQKBcd QKBcdFromInt64(int64_t v) noexcept;
TQKBcd QKBcdFromUInt64(uint64_t v) noexcept;
// Currency (ten-thousandths) exactly: precision 20, scale 4.
TQKBcd QKBcdFromCurrency(int64_t c) noexcept;
// Shortest text that reads back as the same double (17 significant digits at most).
bool QKBcdFromDouble(double v, TQKBcd& out) noexcept;
double QKBcdToDouble(const TQKBcd& v) noexcept;
// Truncates the fraction; false when the integer part is out of range.
bool QKBcdToInt64(const TQKBcd& v, int64_t& out) noexcept;
bool QKBcdToUInt64(const TQKBcd& v, uint64_t& out) noexcept;
// Rounds to four decimals (half away from zero); false on overflow.
bool QKBcdToCurrency(const TQKBcd& v, int64_t& out) noexcept;
bool QKBcdIsZero(const TQKBcd& v) noexcept;
int QKBcdCompare(const TQKBcd& a, const TQKBcd& b) noexcept;  // -1, 0, 1
// Exact sum, difference and product (false when the result needs more than
// 64 digits); quotient rounded to `scale` decimals (false on division by zero).
bool QKBcdAdd(const TQKBcd& a, const TQKBcd& b, TQKBcd& out) noexcept;
bool QKBcdSub(const TQKBcd& a, const TQKBcd& b, TQKBcd& out) noexcept;
bool QKBcdMul(const TQKBcd& a, const TQKBcd& b, TQKBcd& out) noexcept;
bool QKBcdDiv(const TQKBcd& a, const TQKBcd& b, int scale, TQKBcd& out) noexcept;
TQKBcd QKBcdNegate(const TQKBcd& a) noexcept;
// Rounds (half away from zero) or pads to `scale` decimals.
bool QKBcdRescale(const TQKBcd& a, int scale, TQKBcd& out) noexcept;

// Currency text: up to four decimals, trailing zeros removed.
std::string QKCurrencyToText(int64_t c, char separator = '.');
bool QKCurrencyFromText(std::string_view text, char separator, int64_t& out) noexcept;

// Round-trip text of a double (shortest form that reads back exactly).
std::string QKDoubleToText(double v, char separator = '.');
bool QKDoubleFromText(std::string_view text, char separator, double& out) noexcept;

// UTF-8 <-> UTF-16. Invalid input is replaced by U+FFFD, never cut.
std::u16string QKUtf8ToUtf16(std::string_view s);
std::string QKUtf16ToUtf8(std::u16string_view s);

// ---------------------------------------------------------------------------
// The value
// ---------------------------------------------------------------------------
class TQKValue {
 public:
  TQKValue() noexcept { raw_[0] = uint8_t(vkUnassigned); }
  TQKValue(const TQKValue& o) noexcept;
  TQKValue(TQKValue&& o) noexcept;
  TQKValue& operator=(const TQKValue& o) noexcept;
  TQKValue& operator=(TQKValue&& o) noexcept;
  ~TQKValue() { Clear(); }

  // Converting constructors for the common C++ types.
  TQKValue(bool v) noexcept { SetBoolean(v); }
  TQKValue(int32_t v) noexcept { SetInt32(v); }
  TQKValue(int64_t v) noexcept { SetInt64(v); }
  TQKValue(uint32_t v) noexcept { SetUInt32(v); }
  TQKValue(uint64_t v) noexcept { SetUInt64(v); }
  TQKValue(double v) noexcept { SetDouble(v); }
  TQKValue(const char* s) : TQKValue(std::string_view(s ? s : "")) {}
  TQKValue(std::string_view s) { raw_[0] = 0; SetString(s); }
  TQKValue(const std::string& s) : TQKValue(std::string_view(s)) {}
  TQKValue(std::u16string_view s) { raw_[0] = 0; SetWideString(s); }
  TQKValue(const char16_t* s) : TQKValue(std::u16string_view(s ? s : u"")) {}
  // Any other pointer would silently become a Boolean.
  TQKValue(const void*) = delete;
  TQKValue(const TQKBcd& v) noexcept { SetBcd(v); }
  TQKValue(const TQKTimeStamp& v) noexcept { SetTimeStamp(v); }
  TQKValue(const TQKGUID& v) noexcept { SetGUID(v); }

  static TQKValue Null() noexcept { TQKValue v; v.raw_[0] = uint8_t(vkNull); return v; }
  static TQKValue Currency(int64_t tenThousandths) noexcept { TQKValue v; v.SetCurrency(tenThousandths); return v; }
  static TQKValue DateTime(double calendar) noexcept { TQKValue v; v.SetDateTime(calendar); return v; }
  static TQKValue Bytes(const void* p, size_t n) { TQKValue v; v.SetBytes(p, n); return v; }
  static TQKValue Interface(IQKUnknown* p) noexcept { TQKValue v; v.SetInterface(p); return v; }

  TQKValueKind Kind() const noexcept { return TQKValueKind(raw_[0]); }
  bool IsUnassigned() const noexcept { return Kind() == vkUnassigned; }
  bool IsNull() const noexcept { return Kind() == vkNull; }
  // Null or unassigned: "no value".
  bool IsEmpty() const noexcept { return Kind() <= vkNull; }
  bool IsNumeric() const noexcept { return Kind() >= vkBoolean && Kind() <= vkBCD; }
  bool IsInteger() const noexcept { return Kind() >= vkSByte && Kind() <= vkUInt64; }
  bool IsText() const noexcept { return Kind() == vkString || Kind() == vkWideString; }
  bool IsDate() const noexcept { return Kind() == vkTimeStamp || Kind() == vkDateTime; }

  void Clear() noexcept;
  void SetNull() noexcept { Clear(); raw_[0] = uint8_t(vkNull); }
  void SetBoolean(bool v) noexcept;
  void SetSByte(int8_t v) noexcept { SetInt(vkSByte, v); }
  void SetInt16(int16_t v) noexcept { SetInt(vkInt16, v); }
  void SetInt32(int32_t v) noexcept { SetInt(vkInt32, v); }
  void SetInt64(int64_t v) noexcept { SetInt(vkInt64, v); }
  void SetByte(uint8_t v) noexcept { SetInt(vkByte, v); }
  void SetUInt16(uint16_t v) noexcept { SetInt(vkUInt16, v); }
  void SetUInt32(uint32_t v) noexcept { SetInt(vkUInt32, v); }
  void SetUInt64(uint64_t v) noexcept { SetInt(vkUInt64, int64_t(v)); }
  void SetDouble(double v) noexcept;
  void SetCurrency(int64_t tenThousandths) noexcept { SetInt(vkCurrency, tenThousandths); }
  void SetBcd(const TQKBcd& v) noexcept;
  void SetTimeStamp(const TQKTimeStamp& v) noexcept;
  void SetDateTime(double calendar) noexcept;
  void SetString(std::string_view s);
  void SetWideString(std::u16string_view s);
  void SetBytes(const void* p, size_t n);
  void SetGUID(const TQKGUID& g) noexcept;
  void SetInterface(IQKUnknown* p) noexcept;

  // Raw reads of the stored representation (the kind must match; integers of
  // any width read through RawInt64, unsigned 64-bit through RawUInt64).
  bool RawBoolean() const noexcept { return raw_[8] != 0; }
  int64_t RawInt64() const noexcept { int64_t v; __builtin_memcpy(&v, raw_ + 8, 8); return v; }
  uint64_t RawUInt64() const noexcept { return uint64_t(RawInt64()); }
  double RawDouble() const noexcept { double v; __builtin_memcpy(&v, raw_ + 8, 8); return v; }
  TQKBcd RawBcd() const noexcept { TQKBcd v; __builtin_memcpy(&v, raw_ + 2, sizeof v); return v; }
  TQKTimeStamp RawTimeStamp() const noexcept { TQKTimeStamp v; __builtin_memcpy(&v, raw_ + 8, sizeof v); return v; }
  TQKGUID RawGUID() const noexcept { TQKGUID v; __builtin_memcpy(&v, raw_ + 8, sizeof v); return v; }
  // Views of the shared text or bytes (valid while the value lives). The
  // texts are followed by a NUL character.
  std::string_view StrView() const noexcept;        // vkString and vkBytes
  std::u16string_view WideView() const noexcept;    // vkWideString
  IQKUnknown* RawInterface() const noexcept;

  // Coercing reads. A conversion that cannot be made raises EQKConvertError
  // (text that is not a number or date), EQKInvalidCast (incompatible kinds)
  // or EQKOverflow (a number out of the target's range). Empty values read as 0, false or
  // an empty text.
  bool AsBoolean() const;
  int32_t AsInt32() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  int64_t AsCurrency() const;
  TQKBcd AsBcd() const;
  TQKTimeStamp AsTimeStamp() const;
  double AsDateTime() const;  // calendar double
  std::string AsString() const;  // UTF-8; locale-free text forms
  std::u16string AsWideString() const;
  std::string AsBytes() const;
  TQKGUID AsGUID() const;
  // Text for display with the given format settings (decimal separator, date formats).
  std::string ToDisplayText(const TQKFormatSettings& fs = QKDefaultFormatSettings()) const;

  // Exact equality of kind and content (no coercion).
  bool SameAs(const TQKValue& o) const noexcept;

  struct Rep;  // shared text block (opaque)

 private:
  void SetInt(TQKValueKind k, int64_t v) noexcept;
  Rep* RepPtr() const noexcept { Rep* p; __builtin_memcpy(&p, raw_ + 8, sizeof p); return p; }
  bool HasRep() const noexcept;
  // Layout: [0] kind; BCD at [2..35]; everything else at [8..].
  alignas(8) uint8_t raw_[40] = {};
};
static_assert(sizeof(TQKValue) == 40);

using TQKVariantArray = std::vector<TQKValue>;

// ---------------------------------------------------------------------------
// Comparison, coercion and arithmetic (rules in ARCHITECTURE.md)
// ---------------------------------------------------------------------------
enum class TQKValueRelation : uint8_t { vrLessThan, vrEqual, vrGreaterThan, vrNotEqual };
using enum TQKValueRelation;

// Compares two values. Null (or unassigned) equals Null and is vrNotEqual to
// anything else; numbers compare by value across kinds (exactly for integers,
// currency and BCD); dates compare by moment; texts compare by code points
// (case-insensitively with ASCII folding when noCase); a text compared with a
// number or date is read as one; otherwise vrNotEqual.
TQKValueRelation QKValueCompare(const TQKValue& a, const TQKValue& b, bool noCase = false);

// Arithmetic. Any Null operand gives Null. Integers stay integers while exact
// (overflow moves to double), currency stays currency, BCD stays BCD, texts
// add by concatenation, date + number adds days, date - date gives days.
// Division gives a double (a BCD operand gives BCD); division by zero raises
// EQKZeroDivide.
TQKValue QKValueAdd(const TQKValue& a, const TQKValue& b);
TQKValue QKValueSub(const TQKValue& a, const TQKValue& b);
TQKValue QKValueMul(const TQKValue& a, const TQKValue& b);
TQKValue QKValueDiv(const TQKValue& a, const TQKValue& b);
TQKValue QKValueNeg(const TQKValue& a);

// Reads a value of a library data type from its raw representation (row and
// parameter buffers) and writes one back; strings are given with their length.
TQKValue QKValueFromRaw(TQKDataType t, const void* data, size_t len);
// The natural value kind of a library data type.
TQKValueKind QKValueKindOf(TQKDataType t) noexcept;

}  // namespace qk
