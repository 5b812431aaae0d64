/*
 * Converts field values between data types. A compile-time table, indexed by source and target
 * type, holds one instantiated `Conv<S, D>` per allowed pair. Each one receives a `Call` that
 * carries the source pointer and length, a pointer to the target pointer, the target capacity, the
 * length out-parameter and the format settings. A null source or a null target pointer makes most
 * converters report a length instead of converting. For text and binary pairs, and for BCD to BCD,
 * the target pointer is redirected to the source, so nothing is copied. `QKConvertValue` looks up
 * and runs the converter in one call, while `TQKConvertPlan::For` looks it up once for repeated
 * use; display texts and the growing conversion buffer complete the file.
 */
#include "stan/nzQKStanConvert.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

using Call = TQKConvertPlan::Call;
using Proc = TQKConvertPlan::Proc;

// ---------------------------------------------------------------------------
// Type groups
// ---------------------------------------------------------------------------
constexpr bool IsInt(TQKDataType t) { return t >= dtSByte && t <= dtUInt64; }
// Both BCD kinds share one binary layout here, so BCD to BCD only needs pointer sharing.
constexpr bool IsBcd(TQKDataType t) { return t == dtBCD || t == dtFmtBCD; }
// Relies on the enum order: booleans, integers, floats, currency and BCD form one contiguous run
// ending at `dtFmtBCD`.
constexpr bool IsNum(TQKDataType t) { return t >= dtBoolean && t <= dtFmtBCD; }
constexpr bool IsDateT(TQKDataType t) { return t >= dtDateTime && t <= dtDateTimeStamp; }
constexpr bool IsTextT(TQKDataType t) { return t == dtAnsiString || t == dtWideString; }
// 8-bit texts, UTF-16 texts and binaries as far as text/binary sharing goes.
constexpr bool IsA8(TQKDataType t) { return t == dtAnsiString || t == dtMemo || t == dtHMemo; }
// Wide texts store UTF-16 code units, so their lengths are in units and their capacities in bytes,
// halved where compared.
constexpr bool IsW(TQKDataType t) { return t == dtWideString || t == dtWideMemo || t == dtWideHMemo; }
// Reference types are never measured or cut; their length passes through unchanged.
constexpr bool IsRef(TQKDataType t) { return t == dtRowSetRef || t == dtCursorRef; }

// Booleans are stored as 16-bit integers, -1 for true and 0 for false. Non-numeric types map to
// void and must never reach `Load<CType<...>>`.
template <TQKDataType T> struct CTypeOf { using type = void; };
template <> struct CTypeOf<dtBoolean> { using type = int16_t; };
template <> struct CTypeOf<dtSByte> { using type = int8_t; };
template <> struct CTypeOf<dtInt16> { using type = int16_t; };
template <> struct CTypeOf<dtInt32> { using type = int32_t; };
template <> struct CTypeOf<dtInt64> { using type = int64_t; };
template <> struct CTypeOf<dtByte> { using type = uint8_t; };
template <> struct CTypeOf<dtUInt16> { using type = uint16_t; };
template <> struct CTypeOf<dtUInt32> { using type = uint32_t; };
template <> struct CTypeOf<dtUInt64> { using type = uint64_t; };
template <TQKDataType T> using CType = typename CTypeOf<T>::type;

// Memcpy-based access makes unaligned buffers safe to read and avoids aliasing problems with the
// raw field bytes.
template <typename T>
inline T Load(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void Store(void* p, const T& v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------------------
// Errors (cold)
// ---------------------------------------------------------------------------
[[noreturn, gnu::cold, gnu::noinline]] void RaiseOutOfRange(TQKDataType s, TQKDataType d) {
  // The error paths are cold and out of line so that the converters stay small on their hot path.
  throw EQKConvertError("Value out of range converting " + std::string(QKDataTypeName(s)) + " to " +
                        std::string(QKDataTypeName(d)));
}
[[noreturn, gnu::cold, gnu::noinline]] void RaiseBadText(std::string_view text, TQKDataType d) {
  // Only the first 64 characters are quoted, so huge inputs never make huge messages.
  std::string shown(text.substr(0, 64));
  if (text.size() > 64) shown += "...";
  throw EQKConvertError("'" + shown + "' is not a valid " + std::string(QKDataTypeName(d)) + " value");
}
[[noreturn, gnu::cold, gnu::noinline]] void RaiseTooLong(size_t need, size_t cap, TQKDataType d) {
  throw EQKConvertError("Text of " + std::to_string(need) + " characters does not fit the " +
                        std::string(QKDataTypeName(d)) + " target of " + std::to_string(cap) + " bytes");
}
[[noreturn, gnu::cold, gnu::noinline]] void RaiseBadDate(TQKDataType s) {
  throw EQKConvertError("Invalid " + std::string(QKDataTypeName(s)) + " value");
}

// ---------------------------------------------------------------------------
// UTF-8 / UTF-16, without allocation. Invalid input becomes U+FFFD exactly as
// QKUtf8ToUtf16 / QKUtf16ToUtf8 do it.
// ---------------------------------------------------------------------------
inline uint32_t DecodeUtf8(const uint8_t* s, size_t n, size_t& i) noexcept {
  // ASCII takes one byte. Lead bytes with 110, 1110 or 11110 prefixes start 2-, 3- or 4-byte
  // sequences, and any other lead byte, a stray continuation byte among them, becomes U+FFFD.
  // Every malformed case advances one byte only, so that decoding resyncs at the next byte.
  unsigned c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  uint32_t cp;
  int len;
  if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
  else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
  else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
  else { ++i; return 0xFFFD; }
  // A truncated sequence at the end of the text also advances one byte, so the remaining bytes are
  // decoded one at a time.
  if (i + size_t(len) > n) { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    unsigned cc = s[i + size_t(k)];
    if ((cc & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // These are the smallest code points for each length, which reject overlong forms. For example,
  // C0 80 decodes to 0, which is below 0x80 and so gives U+FFFD. Surrogates and values above
  // U+10FFFF are rejected as well.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += size_t(len);
  return cp;
}

// Units are read via memcpy because UTF-16 buffers may be at odd addresses.
inline char16_t LoadUnit(const uint8_t* p, size_t k) noexcept {
  char16_t u;
  std::memcpy(&u, p + 2 * k, 2);
  return u;
}
inline void StoreUnit(uint8_t* p, size_t k, char16_t u) noexcept { std::memcpy(p + 2 * k, &u, 2); }

inline uint32_t DecodeUtf16(const uint8_t* s, size_t n, size_t& i) noexcept {
  // A high surrogate followed by a low one combines. For example, D83D DE00 gives 0x10000 + (0x3D
  // << 10) + 0x200 = 0x1F600.
  uint32_t cp = LoadUnit(s, i++);
  if (cp >= 0xD800 && cp <= 0xDBFF && i < n) {
    uint32_t lo = LoadUnit(s, i);
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      ++i;
      return 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
  }
  // A lone surrogate, high or low, becomes U+FFFD after consuming one unit.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0xFFFD;
  return cp;
}

inline size_t Utf8Length(uint32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}
// `o` must have room for `Utf8Length(cp)` bytes; callers check this before the call.
inline uint8_t* EncodeUtf8(uint32_t cp, uint8_t* o) noexcept {
  if (cp < 0x80) {
    *o++ = uint8_t(cp);
  } else if (cp < 0x800) {
    *o++ = uint8_t(0xC0 | (cp >> 6));
    *o++ = uint8_t(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = uint8_t(0xE0 | (cp >> 12));
    *o++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    *o++ = uint8_t(0x80 | (cp & 0x3F));
  } else {
    *o++ = uint8_t(0xF0 | (cp >> 18));
    *o++ = uint8_t(0x80 | ((cp >> 12) & 0x3F));
    *o++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    *o++ = uint8_t(0x80 | (cp & 0x3F));
  }
  return o;
}

// UTF-8 -> UTF-16 into `out` (capUnits code units at most, whole characters
// only). Returns the units written; `needed` receives the units of the whole
// text when not null (then the whole text is scanned).
size_t Utf8ToUtf16(const uint8_t* s, size_t n, uint8_t* out, size_t capUnits) noexcept {
  // `i` counts source bytes and `w` counts target units.
  size_t i = 0, w = 0;
  while (i < n) {
    unsigned c = s[i];
    // This is the ASCII fast path, which skips the full decoder.
    if (c < 0x80) {
      if (w >= capUnits) break;
      StoreUnit(out, w++, char16_t(c));
      ++i;
      continue;
    }
    size_t save = i;
    uint32_t cp = DecodeUtf8(s, n, i);
    if (cp >= 0x10000) {
      // With no room for the whole character, `i` is restored and the loop stops, so a surrogate
      // pair is never split.
      if (w + 2 > capUnits) { i = save; break; }
      cp -= 0x10000;
      StoreUnit(out, w++, char16_t(0xD800 + (cp >> 10)));
      StoreUnit(out, w++, char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      if (w >= capUnits) { i = save; break; }
      StoreUnit(out, w++, char16_t(cp));
    }
  }
  return w;
}
// Counts without writing, for length queries; it decodes exactly as `Utf8ToUtf16` does, so the two
// always agree.
size_t Utf16UnitsOf(const uint8_t* s, size_t n) noexcept {
  size_t i = 0, w = 0;
  while (i < n) w += DecodeUtf8(s, n, i) >= 0x10000 ? 2 : 1;
  return w;
}

// UTF-16 -> UTF-8 into `out` (capBytes at most, whole characters only).
size_t Utf16ToUtf8(const uint8_t* s, size_t n, uint8_t* out, size_t capBytes) noexcept {
  size_t i = 0, w = 0;
  while (i < n) {
    size_t save = i;
    uint32_t cp = DecodeUtf16(s, n, i);
    size_t len = Utf8Length(cp);
    // As in `Utf8ToUtf16`, a character that would not fit ends the conversion, so no partial
    // sequence is written.
    if (w + len > capBytes) { i = save; break; }
    EncodeUtf8(cp, out + w);
    w += len;
  }
  return w;
}
size_t Utf8BytesOf(const uint8_t* s, size_t n) noexcept {
  size_t i = 0, w = 0;
  while (i < n) w += Utf8Length(DecodeUtf16(s, n, i));
  return w;
}

// The longest prefix of at most `len` bytes that does not end inside a UTF-8
// sequence.
size_t CutUtf8(const uint8_t* s, size_t n, size_t len) noexcept {
  // `s[len]` is the first byte dropped. While it is a continuation byte, the cut moves back, at
  // most three steps. For example, in 61 C3 A9 with len 2, s[2] is A9, so the cut moves to k = 1,
  // where C3 is a lead byte, and the result is 1.
  if (len >= n) return n;
  size_t k = len;
  while (k > 0 && (s[k] & 0xC0) == 0x80 && len - k < 3) --k;
  // If k still sits on a continuation byte after the allowed steps, the input is malformed and the
  // cut stays at `len`.
  return (s[k] & 0xC0) == 0x80 ? len : k;
}
// The same for UTF-16: a cut between a high and a low surrogate moves back.
size_t CutUtf16(const uint8_t* s, size_t n, size_t len) noexcept {
  // An empty cut stays 0, and a cut at or past the end is the whole text.
  if (len >= n || len == 0) return len < n ? len : n;
  char16_t last = LoadUnit(s, len - 1), next = LoadUnit(s, len);
  if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) return len - 1;
  return len;
}

bool Overlaps(const void* a, size_t an, const void* b, size_t bn) noexcept {
  // These are half-open ranges [a, a+an) and [b, b+bn). Touching ranges do not count as
  // overlapping.
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bn && pb < pa + an;
}

// Scratch for in-place text conversion: one block per thread that grows
// only, up to 1 MiB; larger texts use `big`, freed after the conversion.
uint8_t* Scratch(size_t bytes, std::vector<uint8_t>& big) {
  // Blocks up to 1 MiB reuse the thread's block. The returned pointer stays valid only until the
  // next `Scratch` call on the same thread.
  constexpr size_t kKeep = size_t(1) << 20;
  if (bytes > kKeep) {
    big.resize(bytes);
    return big.data();
  }
  thread_local std::vector<uint8_t> buf;
  if (buf.size() < bytes) buf.resize(bytes);
  return buf.data();
}

// ---------------------------------------------------------------------------
// Number texts
// ---------------------------------------------------------------------------
// The BCD text: sign, integer digits without leading zeros ("0" when none),
// separator and scale digits with trailing zeros (and a bare separator)
// removed. `out` needs 68 bytes.
size_t BcdToChars(const TQKBcd& v, char sep, char* out) noexcept { return QKBcdToChars(v, sep, out); }

// The 72-byte buffer covers the 68 bytes that `BcdToChars` needs. The text uses '.' because
// `from_chars` parses only that separator.
double BcdToDouble(const TQKBcd& v) noexcept {
  char buf[72];
  size_t n = BcdToChars(v, '.', buf);
  double d = 0;
  std::from_chars(buf, buf + n, d);
  return d;
}

// Round-trip text of a double.
size_t DoubleToChars(double v, char sep, char* out, size_t cap) noexcept {
  // Without a format argument, `to_chars` writes the shortest text that reads back to the same
  // double; only then is the separator localized.
  auto r = std::to_chars(out, out + cap, v);
  size_t n = size_t(r.ptr - out);
  if (sep != '.')
    for (size_t i = 0; i < n; ++i)
      if (out[i] == '.') out[i] = sep;
  return n;
}

// Currency text: up to four decimals, trailing zeros removed.
size_t CurrencyToChars(int64_t c, char sep, char* out) noexcept {
  char* p = out;
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN does not overflow. For example,
  // -15000 (that is, -1.5) gives "-" then "1". The fraction 5000 becomes the digits "5000", which
  // trim to "5", so the result is "-1.5".
  uint64_t u = c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c);
  if (c < 0) *p++ = '-';
  p = std::to_chars(p, p + 24, u / 10000).ptr;
  unsigned f = unsigned(u % 10000);
  if (f) {
    char d[4];
    for (int i = 3; i >= 0; --i) {
      d[i] = char('0' + f % 10);
      f /= 10;
    }
    // `f` is nonzero here, so at least one digit is nonzero and the trimming loop stops before n
    // reaches 0.
    int n = 4;
    while (d[n - 1] == '0') --n;
    *p++ = sep;
    for (int i = 0; i < n; ++i) *p++ = d[i];
  }
  return size_t(p - out);
}

// The integer reader: blanks (characters below "!") around the number, one
// sign, decimal digits. Unsigned targets ignore the sign. False for other
// characters; `range` set when the value does not fit T.
template <typename T>
bool ReadInteger(std::string_view s, T& out, bool& range) noexcept {
  size_t i = 0, n = s.size();
  range = false;
  while (i < n && static_cast<unsigned char>(s[i]) < '!') ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  uint64_t mag = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned d = unsigned(s[i] - '0');
    // Checks before multiplying, so `mag * 10 + d` cannot wrap. For example, with mag at
    // 1844674407370955161, any digit above 5 sets `range`.
    if (mag > (UINT64_MAX - d) / 10) {
      range = true;
      return false;
    }
    mag = mag * 10 + d;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < '!') ++i;
  // Anything left after the trailing blanks, such as a decimal point or a second sign, rejects the
  // text without setting `range`.
  if (i != n) return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (mag > std::numeric_limits<T>::max()) {
      range = true;
      return false;
    }
    out = T(mag);
  } else {
    // A negative value may reach one past the maximum. For int8_t, "-128" gives mag 128 and lim
    // 128, so it is accepted and stored as -128.
    uint64_t lim = uint64_t(std::numeric_limits<T>::max()) + (neg ? 1 : 0);
    if (mag > lim) {
      range = true;
      return false;
    }
    out = neg ? T(int64_t(uint64_t(0) - mag)) : T(mag);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Date texts
// ---------------------------------------------------------------------------
bool HasMillisToken(std::string_view f) noexcept {
  // 'z' or 'Z' anywhere in the format counts as a millisecond token, so the format already shows
  // milliseconds.
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i] == 'z' || f[i] == 'Z') return true;
  return false;
}
// The long time text; milliseconds are appended when the format ends with
// the seconds and the time has any, so that texts read back exactly.
std::string TimeText(const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  std::string t = QKTimeToText(ts, fs);
  const std::string& f = fs.longTimeFormat;
  // For example, fraction 45 under the format "hh:nn:ss" appends ".045". The dot is fixed and does
  // not follow the decimal separator.
  if (ts.fraction && !f.empty() && (f.back() == 's' || f.back() == 'S') && !HasMillisToken(f)) {
    char ms[4] = {'.', char('0' + ts.fraction / 100 % 10), char('0' + ts.fraction / 10 % 10),
                  char('0' + ts.fraction % 10)};
    t.append(ms, 4);
  }
  return t;
}
std::string DateTimeText(const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  std::string r = QKDateToText(ts, fs);
  // The time part appears only when some time field is nonzero, so pure dates print as dates.
  if (ts.hour || ts.minute || ts.second || ts.fraction) {
    r += ' ';
    r += TimeText(ts, fs);
  }
  return r;
}

constexpr int32_t kMaxDayNumber = 3652059;  // 9999-12-31

// Converts a stored date or time value to a timestamp and raises on values outside day numbers 1
// through `kMaxDayNumber`. `dtTime` is not range-checked here.
template <TQKDataType S>
TQKTimeStamp ToTimeStamp(const void* src) {
  if constexpr (S == dtDateTime) {
    double v = Load<double>(src);
    // The bounds are day 1 and the day after the last day, each shifted by half a unit, which
    // matches rounding to whole units. A NaN fails both comparisons and is rejected.
    if (!(v >= double(QK_MSECS_PER_DAY) - 0.5 && v < double(int64_t(kMaxDayNumber + 1) * QK_MSECS_PER_DAY) - 0.5))
      RaiseBadDate(S);
    return QKDateTimeToTimeStamp(v);
  } else if constexpr (S == dtTime) {
    int32_t ms = Load<int32_t>(src);
    return QKMSecsToTimeStamp(ms);
  } else if constexpr (S == dtDate) {
    int32_t dn = Load<int32_t>(src);
    if (dn < 1 || dn > kMaxDayNumber) RaiseBadDate(S);
    return QKDayNumberToTimeStamp(dn);
  } else {
    TQKTimeStamp ts = Load<TQKTimeStamp>(src);
    if (!QKIsValidTimeStamp(ts)) RaiseBadDate(S);
    return ts;
  }
}

template <TQKDataType D>
void StoreTimeStamp(void* out, const TQKTimeStamp& ts) noexcept {
  if constexpr (D == dtDateTime) Store<double>(out, QKTimeStampToDateTime(ts));
  else if constexpr (D == dtTime) Store<int32_t>(out, QKTimeStampToMSecs(ts));
  else if constexpr (D == dtDate) Store<int32_t>(out, QKTimeStampToDayNumber(ts));
  else Store<TQKTimeStamp>(out, ts);
}

// ---------------------------------------------------------------------------
// Writing a formatted text into a text target
// ---------------------------------------------------------------------------
template <TQKDataType D>
void PutText(Call& c, std::string_view text) {
  // A null target makes the call a length query: the length is reported in bytes for 8-bit text
  // and in units for UTF-16.
  void* dst = *c.dst;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  if constexpr (D == dtAnsiString) {
    size_t n = text.size();
    if (!dst) {
      *c.dstLen = n;
      return;
    }
    // Text that does not fit raises rather than being truncated. A terminator is written only when
    // the text leaves room for it.
    if (n > c.cap) RaiseTooLong(n, c.cap, D);
    std::memmove(dst, text.data(), n);
    if (n < c.cap) static_cast<char*>(dst)[n] = 0;
    *c.dstLen = n;
  } else {
    // The text is measured first so that the capacity check can raise before anything is written.
    size_t units = Utf16UnitsOf(s, text.size());
    if (!dst) {
      *c.dstLen = units;
      return;
    }
    // `cap` is in bytes and each UTF-16 unit takes two of them.
    if (units > c.cap / 2) RaiseTooLong(units, c.cap, D);
    auto* o = static_cast<uint8_t*>(dst);
    Utf8ToUtf16(s, text.size(), o, units);
    if (units < c.cap / 2) StoreUnit(o, units, 0);
    *c.dstLen = units;
  }
}

// ---------------------------------------------------------------------------
// Numbers among themselves
// ---------------------------------------------------------------------------
constexpr int64_t kMaxCurrencyUnits = INT64_MAX / 10000;
// These are 2^63 and 2^64 as exact doubles, used as exclusive upper bounds for 64-bit results.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

template <TQKDataType S, TQKDataType D>
void ConvNum(Call& c) {
  // BCD to BCD shares the source bytes, and the length stays at the width that the caller preset.
  if constexpr (IsBcd(S) && IsBcd(D)) {
    if (c.src) *c.dst = const_cast<void*>(c.src);
    return;
  } else {
    // A null source or target leaves nothing to write; `dstLen` keeps the target type's width.
    if (!c.src || !*c.dst) return;
    void* out = *c.dst;
    if constexpr (IsInt(S) || S == dtBoolean) {
      using ST = CType<S>;
      ST v = Load<ST>(c.src);
      if constexpr (IsInt(D)) {
        // Integer to integer is a plain cast, so out-of-range values wrap or truncate by C++
        // conversion rules rather than raising.
        Store<CType<D>>(out, static_cast<CType<D>>(v));
      } else if constexpr (D == dtBoolean) {
        // Any nonzero value is true (not only those with low 16 bits set).
        Store<int16_t>(out, v != 0 ? int16_t(-1) : int16_t(0));
      } else if constexpr (D == dtDouble) {
        // Values above 2^53 round to the nearest double.
        Store<double>(out, static_cast<double>(v));
      } else if constexpr (D == dtCurrency) {
        if constexpr (std::is_signed_v<ST>) {
          // Currency holds units times 10000, so the limit keeps the multiplication below
          // overflow. For example, 5 stores 50000.
          if (int64_t(v) > kMaxCurrencyUnits || int64_t(v) < -kMaxCurrencyUnits) RaiseOutOfRange(S, D);
        } else {
          if (uint64_t(v) > uint64_t(kMaxCurrencyUnits)) RaiseOutOfRange(S, D);
        }
        Store<int64_t>(out, int64_t(v) * 10000);
      } else if constexpr (IsBcd(D)) {
        if constexpr (std::is_signed_v<ST>) Store<TQKBcd>(out, QKBcdFromInt64(v));
        else Store<TQKBcd>(out, QKBcdFromUInt64(v));
      }
    } else if constexpr (S == dtDouble) {
      double v = Load<double>(c.src);
      if constexpr (IsInt(D)) {
        double t = std::trunc(v);
        if constexpr (D == dtUInt64) {
          // Negative values that fit int64 are stored as their two's-complement bit pattern, so
          // -1.7 truncates to -1 and stores 0xFFFFFFFFFFFFFFFF.
          if (t >= 0 && t < kTwo64) Store<uint64_t>(out, uint64_t(t));
          else if (t < 0 && t >= -kTwo63) Store<uint64_t>(out, uint64_t(int64_t(t)));
          else RaiseOutOfRange(S, D);
        } else {
          // Every other integer target is checked only against the int64 range, then cast down.
          if (!(t >= -kTwo63 && t < kTwo63)) RaiseOutOfRange(S, D);
          Store<CType<D>>(out, static_cast<CType<D>>(int64_t(t)));
        }
      } else if constexpr (D == dtCurrency) {
        // The default rounding mode gives ties to even.
        double r = std::nearbyint(v * 10000.0);  // ties to even
        if (!(r >= -kTwo63 && r < kTwo63)) RaiseOutOfRange(S, D);
        Store<int64_t>(out, int64_t(r));
      } else if constexpr (IsBcd(D)) {
        if (!std::isfinite(v)) RaiseOutOfRange(S, D);
        char buf[40];
        // Fifteen significant digits are used, so 0.1 becomes "0.1" instead of its full binary
        // expansion.
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
        TQKBcd b;
        if (!QKBcdFromText(std::string_view(buf, size_t(r.ptr - buf)), '.', b)) {
          // Too small for 64 digits: the nearest value is zero.
          if (std::fabs(v) >= 1) RaiseOutOfRange(S, D);
          QKBcdFromText("0", '.', b);
        }
        Store<TQKBcd>(out, b);
      }
    } else if constexpr (S == dtCurrency) {
      int64_t v = Load<int64_t>(c.src);
      // Integer division truncates toward zero, so -15000 (that is, -1.5) gives -1.
      if constexpr (IsInt(D)) Store<CType<D>>(out, static_cast<CType<D>>(v / 10000));
      else if constexpr (D == dtDouble) Store<double>(out, double(v) / 10000.0);
      else if constexpr (IsBcd(D)) Store<TQKBcd>(out, QKBcdFromCurrency(v));
    } else if constexpr (IsBcd(S)) {
      TQKBcd b = Load<TQKBcd>(c.src);
      if constexpr (IsInt(D)) {
        if constexpr (std::is_unsigned_v<CType<D>>) {
          // Like the integer reader, unsigned targets take the magnitude.
          uint64_t u;
          // The sign is dropped, so BCD -5 gives 5.
          if (!QKBcdToUInt64(b.Negative() ? QKBcdNegate(b) : b, u)) RaiseOutOfRange(S, D);
          Store<CType<D>>(out, static_cast<CType<D>>(u));
        } else {
          int64_t i;
          if (!QKBcdToInt64(b, i)) RaiseOutOfRange(S, D);
          Store<CType<D>>(out, static_cast<CType<D>>(i));
        }
      } else if constexpr (D == dtBoolean) {
        Store<int16_t>(out, QKBcdIsZero(b) ? int16_t(0) : int16_t(-1));
      } else if constexpr (D == dtDouble) {
        Store<double>(out, BcdToDouble(b));
      } else if constexpr (D == dtCurrency) {
        int64_t cur;
        if (!QKBcdToCurrency(b, cur)) RaiseOutOfRange(S, D);
        Store<int64_t>(out, cur);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Dates and times among themselves
// ---------------------------------------------------------------------------
template <TQKDataType S, TQKDataType D>
void ConvDate(Call& c) {
  // Every date pair passes through a timestamp, so the source validation in `ToTimeStamp` applies
  // to every date conversion.
  if (!c.src || !*c.dst) return;
  StoreTimeStamp<D>(*c.dst, ToTimeStamp<S>(c.src));
}

// ---------------------------------------------------------------------------
// Values to text
// ---------------------------------------------------------------------------
template <TQKDataType S, TQKDataType D>
void ToText(Call& c) {
  // A null source asks for the largest text that this source type can produce.
  if (!c.src) {
    *c.dstLen = QKMaxTextLength(S, *c.fs);
    return;
  }
  char buf[80];
  size_t n = 0;
  const char sep = c.fs->decimalSeparator;
  if constexpr (S == dtBoolean) {
    // The boolean text is a single 'T' or 'F'; `FromText` reads that first letter back.
    buf[0] = Load<int16_t>(c.src) != 0 ? 'T' : 'F';
    n = 1;
  } else if constexpr (IsInt(S)) {
    n = size_t(std::to_chars(buf, buf + sizeof buf, Load<CType<S>>(c.src)).ptr - buf);
  } else if constexpr (S == dtDouble) {
    n = DoubleToChars(Load<double>(c.src), sep, buf, sizeof buf);
  } else if constexpr (S == dtCurrency) {
    n = CurrencyToChars(Load<int64_t>(c.src), sep, buf);
  } else if constexpr (IsBcd(S)) {
    n = BcdToChars(Load<TQKBcd>(c.src), sep, buf);
  } else if constexpr (S == dtGUID) {
    // The GUID text is copied into `buf`; the 80-byte buffer must hold it.
    std::string g = Load<TQKGUID>(c.src).ToString();
    n = g.size();
    std::memcpy(buf, g.data(), n);
  } else if constexpr (IsDateT(S)) {
    // Date texts are built as strings and written directly, because their length depends on the
    // format settings.
    TQKTimeStamp ts = ToTimeStamp<S>(c.src);
    std::string t = S == dtTime   ? TimeText(ts, *c.fs)
                    : S == dtDate ? QKDateToText(ts, *c.fs)
                                  : DateTimeText(ts, *c.fs);
    PutText<D>(c, t);
    return;
  }
  PutText<D>(c, std::string_view(buf, n));
}

// ---------------------------------------------------------------------------
// Text to values
// ---------------------------------------------------------------------------
template <TQKDataType S, TQKDataType D>
void FromText(Call& c) {
  // The null check comes before any work, so a null source or target returns before the text is
  // decoded.
  if (!c.src || !*c.dst) return;
  // The whole source as UTF-8.
  std::string_view text;
  char small[256];
  std::string big;
  if constexpr (S == dtAnsiString) {
    text = std::string_view(static_cast<const char*>(c.src), c.srcLen);
  } else {
    const auto* s = static_cast<const uint8_t*>(c.src);
    // Each UTF-16 unit yields at most 3 UTF-8 bytes (a pair yields 4 for 2 units), so 3 bytes per
    // unit always suffices. Texts of up to 85 units fit the stack buffer; longer texts use the
    // heap.
    if (c.srcLen > (size_t(1) << 30)) RaiseTooLong(c.srcLen, sizeof small, D);
    size_t need = c.srcLen * 3;
    uint8_t* o = reinterpret_cast<uint8_t*>(small);
    if (need > sizeof small) {
      big.resize(need);
      o = reinterpret_cast<uint8_t*>(big.data());
    }
    text = std::string_view(reinterpret_cast<const char*>(o), Utf16ToUtf8(s, c.srcLen, o, need));
  }
  void* out = *c.dst;
  const char sep = c.fs->decimalSeparator;
  if constexpr (D == dtBoolean) {
    // Only the first character matters. 'T', 't', 'Y' and 'y' mean true, and anything else,
    // including empty text, means false.
    char f = text.empty() ? 0 : text[0];
    Store<int16_t>(out, (f == 'T' || f == 't' || f == 'Y' || f == 'y') ? int16_t(-1) : int16_t(0));
  } else if constexpr (IsInt(D)) {
    CType<D> v{};
    bool range;
    // `range` separates an overflowing number from text that is not a number, and each raises its
    // own error.
    if (!ReadInteger(text, v, range)) {
      if (range) RaiseOutOfRange(S, D);
      RaiseBadText(text, D);
    }
    Store<CType<D>>(out, v);
  } else if constexpr (D == dtDouble) {
    double v;
    if (!QKDoubleFromText(text, sep, v)) RaiseBadText(text, D);
    Store<double>(out, v);
  } else if constexpr (D == dtCurrency) {
    int64_t v;
    if (!QKCurrencyFromText(text, sep, v)) RaiseBadText(text, D);
    Store<int64_t>(out, v);
  } else if constexpr (IsBcd(D)) {
    TQKBcd b;
    if (!QKBcdFromText(text, sep, b)) RaiseBadText(text, D);
    Store<TQKBcd>(out, b);
  } else if constexpr (IsDateT(D)) {
    TQKTimeStamp ts;
    if (!QKTryParseDateTime(text, *c.fs, ts)) RaiseBadText(text, D);
    StoreTimeStamp<D>(out, ts);
  } else if constexpr (D == dtGUID) {
    // Blanks and control characters are trimmed at both ends, but the error message quotes the
    // untrimmed text.
    std::string_view t = text;
    while (!t.empty() && static_cast<unsigned char>(t.front()) <= ' ') t.remove_prefix(1);
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ') t.remove_suffix(1);
    TQKGUID g;
    if (!TQKGUID::TryParse(t, g)) RaiseBadText(text, D);
    Store<TQKGUID>(out, g);
  }
}

// ---------------------------------------------------------------------------
// Texts and binaries among themselves
// ---------------------------------------------------------------------------
template <TQKDataType S, TQKDataType D>
void ConvTextBin(Call& c) {
  // For converting pairs, a null source gives an upper bound on the length, a null target gives
  // the exact length, and otherwise the text is converted.
  const auto* s = static_cast<const uint8_t*>(c.src);
  if constexpr (IsA8(S) && IsW(D)) {
    if (!s) {
      *c.dstLen = c.srcLen;  // at most one unit per byte
      return;
    }
    if (!*c.dst) {
      *c.dstLen = Utf16UnitsOf(s, c.srcLen);
      return;
    }
    size_t capUnits = c.cap / 2;
    auto* o = static_cast<uint8_t*>(*c.dst);
    size_t w;
    // When the source and target share memory, the conversion goes through scratch space so that
    // writing units cannot overwrite bytes not yet read. The scratch room is capped by the source
    // length, since the unit count never exceeds it.
    if (Overlaps(s, c.srcLen, o, c.cap)) {
      size_t room = std::min(capUnits, c.srcLen);
      std::vector<uint8_t> big;
      uint8_t* tmp = Scratch(room * 2, big);
      w = Utf8ToUtf16(s, c.srcLen, tmp, room);
      std::memcpy(o, tmp, w * 2);
    } else {
      w = Utf8ToUtf16(s, c.srcLen, o, capUnits);
    }
    // A terminating zero unit is written only when there is room after the text.
    if (w < capUnits) StoreUnit(o, w, 0);
    *c.dstLen = w;
  } else if constexpr (IsW(S) && IsA8(D)) {
    if (!s) {
      *c.dstLen = c.srcLen > SIZE_MAX / 3 ? SIZE_MAX : c.srcLen * 3;
      return;
    }
    if (!*c.dst) {
      *c.dstLen = Utf8BytesOf(s, c.srcLen);
      return;
    }
    auto* o = static_cast<uint8_t*>(*c.dst);
    size_t w;
    // The overlap check needs the source size in bytes, which is two per unit.
    size_t srcBytes = c.srcLen > SIZE_MAX / 2 ? SIZE_MAX : c.srcLen * 2;
    if (Overlaps(s, srcBytes, o, c.cap)) {
      size_t room = std::min(c.cap, c.srcLen > SIZE_MAX / 3 ? SIZE_MAX : c.srcLen * 3);
      std::vector<uint8_t> big;
      uint8_t* tmp = Scratch(room, big);
      w = Utf16ToUtf8(s, c.srcLen, tmp, room);
      std::memcpy(o, tmp, w);
    } else {
      w = Utf16ToUtf8(s, c.srcLen, o, c.cap);
    }
    if (w < c.cap) o[w] = 0;
    *c.dstLen = w;
  } else {
    // Shared: the target points at the source; only the length is worked out.
    size_t len;
    if constexpr (IsRef(S)) {
      len = c.srcLen;
    } else if constexpr (IsW(S) && IsW(D)) {
      len = std::min(c.srcLen, c.cap / 2);
      // A UTF-16 cut moves back by one unit so that it does not split a surrogate pair.
      if (s) len = CutUtf16(s, c.srcLen, len);
    } else if constexpr (IsW(S)) {  // to binary: bytes
      // UTF-16 to binary exposes the raw bytes, two per unit, up to the capacity.
      len = std::min(c.srcLen > SIZE_MAX / 2 ? SIZE_MAX : c.srcLen * 2, c.cap);
    } else if constexpr (IsW(D)) {  // binary read as UTF-16
      // Binary read as UTF-16 drops an odd trailing byte.
      len = std::min(c.srcLen / 2, c.cap / 2);
    } else if constexpr (IsA8(S) && IsA8(D)) {
      len = std::min(c.srcLen, c.cap);
      // An 8-bit text cut moves back to a UTF-8 character boundary.
      if (s) len = CutUtf8(s, c.srcLen, len);
    } else {
      len = std::min(c.srcLen, c.cap);
    }
    *c.dstLen = len;
    // With no source, only the length is reported and the target pointer stays unchanged.
    if (s) *c.dst = const_cast<uint8_t*>(s);
  }
}

// ---------------------------------------------------------------------------
// The dispatch table
// ---------------------------------------------------------------------------
template <TQKDataType S, TQKDataType D>
void Conv(Call& c) {
  // The branches are tried in order. Any pair not matched by the first four, such as text to text,
  // text to binary or reference pairs, goes to `ConvTextBin`.
  if constexpr (IsNum(S) && IsNum(D)) ConvNum<S, D>(c);
  else if constexpr (IsDateT(S) && IsDateT(D)) ConvDate<S, D>(c);
  else if constexpr ((IsNum(S) || IsDateT(S) || S == dtGUID) && IsTextT(D)) ToText<S, D>(c);
  else if constexpr (IsTextT(S) && (IsNum(D) || IsDateT(D) || D == dtGUID)) FromText<S, D>(c);
  else ConvTextBin<S, D>(c);
}

// Same-type pairs and pairs that `QKConversionAllowed` rejects get null entries, so `Lookup`
// returns null for them.
template <int S, int D>
constexpr Proc Entry() {
  constexpr auto s = TQKDataType(S), d = TQKDataType(D);
  if constexpr (S == D || !QKConversionAllowed(s, d)) return nullptr;
  else return &Conv<s, d>;
}
template <size_t... I>
constexpr std::array<Proc, QK_DATA_TYPE_COUNT * QK_DATA_TYPE_COUNT> MakeTable(std::index_sequence<I...>) {
  return {{Entry<int(I / QK_DATA_TYPE_COUNT), int(I % QK_DATA_TYPE_COUNT)>()...}};
}
constexpr auto kTable = MakeTable(std::make_index_sequence<QK_DATA_TYPE_COUNT * QK_DATA_TYPE_COUNT>{});

inline Proc Lookup(TQKDataType s, TQKDataType d) noexcept {
  auto si = unsigned(s), di = unsigned(d);
  // Out-of-range enum values are treated as unsupported instead of reading past the table.
  if (si >= QK_DATA_TYPE_COUNT || di >= QK_DATA_TYPE_COUNT) return nullptr;
  return kTable[si * QK_DATA_TYPE_COUNT + di];
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points
// ---------------------------------------------------------------------------
void QKConvertValue(TQKDataType srcType, TQKDataType dstType, const void* src, size_t srcLen,
                    void*& dst, size_t dstCapacity, size_t& dstLen, const TQKFormatSettings& fs) {
  // Same-type conversion copies nothing: the target points at the source, and the length passes
  // through.
  if (srcType == dstType) {
    dstLen = srcLen;
    if (src) dst = const_cast<void*>(src);
    return;
  }
  Proc p = Lookup(srcType, dstType);
  if (!p) QKRaiseConversionNotSupported();
  // The target width is preset, and converters that store fixed-size values leave it as is.
  dstLen = size_t(QKDataTypeWidth(dstType));
  Call c{src, srcLen, &dst, dstCapacity, &dstLen, &fs};
  p(c);
}

TQKConvertPlan TQKConvertPlan::For(TQKDataType srcType, TQKDataType dstType) {
  TQKConvertPlan plan;
  plan.src_ = srcType;
  plan.dst_ = dstType;
  plan.width_ = QKDataTypeWidth(dstType);
  // Same-type plans get no converter here; only differing types are looked up, and unsupported
  // pairs raise immediately.
  if (srcType != dstType) {
    plan.proc_ = Lookup(srcType, dstType);
    if (!plan.proc_) QKRaiseConversionNotSupported();
  }
  return plan;
}

size_t QKMaxTextLength(TQKDataType t, const TQKFormatSettings& fs) {
  switch (t) {
    case dtBoolean: return 1;
    case dtSByte: return 5;
    case dtInt16: return 7;
    case dtInt32: return 12;
    case dtInt64: case dtUInt64: return 22;
    case dtByte: return 4;
    case dtUInt16: return 6;
    case dtUInt32: return 11;
    case dtDouble: return 24;  // "-2.2250738585072014e-308"
    case dtCurrency: return 22;
    case dtBCD: case dtFmtBCD: return 67;
    // The widths of date texts depend on the format settings, so they are measured on a sample.
    case dtDateTime: case dtTime: case dtDate: case dtDateTimeStamp: {
      // The text of a moment with every field at its widest.
      TQKTimeStamp ts = QKMakeTimeStamp(2002, 9, 29, 23, 59, 59, 999);
      // The largest of the three renderings is used, because date, time and date-time sources all
      // pass through this branch.
      return std::max({DateTimeText(ts, fs).size(), TimeText(ts, fs).size(), QKDateToText(ts, fs).size()});
    }
    case dtGUID: return 38;
    // Types without a text rendering report 0.
    default: return 0;
  }
}

std::string QKFloatToDisplayText(double v, const TQKFormatSettings& fs) {
  char buf[400];
  // Two fixed decimals are used. A 400-byte buffer holds the widest finite double, whose 309
  // integer digits plus sign, point and decimals stay below that size.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  // A failed `to_chars` yields an empty string.
  std::string s(buf, r.ec == std::errc() ? size_t(r.ptr - buf) : 0);
  for (char& ch : s)
    if (ch == '.') ch = fs.decimalSeparator;
  return s;
}

std::string QKCurrencyToDisplayText(int64_t c, const TQKFormatSettings& fs) {
  // Round half away from zero to hundredths, exactly.
  uint64_t u = c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c);
  // Rounding is done on the magnitude, so halves round away from zero. For example, 12345 (1.2345)
  // gives 123 cents, "1.23", and 12350 gives 124 cents, "1.24".
  uint64_t cents = u / 100 + (u % 100 >= 50 ? 1 : 0);
  // A negative value that rounds to zero prints without a minus sign.
  std::string s = c < 0 && cents ? "-" : "";
  s += std::to_string(cents / 100);
  s += fs.decimalSeparator;
  s += char('0' + cents / 10 % 10);
  s += char('0' + cents % 10);
  return s;
}

// ---------------------------------------------------------------------------
// Conversion buffer
// ---------------------------------------------------------------------------
void* TQKFormatConversionBuffer::Ensure(size_t size, size_t& outSize, TQKDataType srcType,
                                        TQKDataType dstType) {
  outSize = size;
  // Wide texts take two bytes per character. UTF-16 to 8-bit text takes up to three bytes per
  // unit, so the factor is 3.
  size_t factor = (QKIsWideType(srcType) || QKIsWideType(dstType)) ? 2 : 1;
  if (QKIsWideType(srcType) && IsA8(dstType)) factor = 3;
  // This overflow check guarantees that `size * factor + 2` cannot wrap.
  if (size > (SIZE_MAX - 2) / factor) throw EQKOutOfMemory("Conversion buffer size is too large");
  size_t needed = size * factor;
  // The two extra bytes leave room for a terminator of either width. For example, a size of 10
  // converted from wide to 8-bit text needs 30 bytes, so capacity 32.
  if (needed + 2 > capacity_) {
    void* p = std::realloc(data_, needed + 2);
    if (!p) throw EQKOutOfMemory("Out of memory");
    data_ = p;
    capacity_ = needed + 2;
  } else if (!data_) {
    data_ = std::malloc(capacity_);
    if (!data_) throw EQKOutOfMemory("Out of memory");
  }
  return data_;
}

// After a reset the capacity returns to the default, so the next `Ensure` allocates lazily through
// its `!data_` branch.
void TQKFormatConversionBuffer::Reset() noexcept {
  std::free(data_);
  data_ = nullptr;
  capacity_ = DefaultCapacity;
}

}  // namespace qk
