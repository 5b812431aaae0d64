// Decimal (BCD), currency, double text and UTF-8/UTF-16 routines of the
// value module.
#include <charconv>
#include <cmath>
#include <cstring>

#include "stan/nzQKStanValue.h"

namespace qk {

namespace {
// An unsigned decimal magnitude, most significant digit first, with a scale.
struct Mag {
  static constexpr int Cap = 200;
  int n = 0;
  int scale = 0;
  bool neg = false;
  uint8_t d[Cap];

  void TrimLeading() noexcept {
    int k = 0;
    while (k < n - scale - 1 && d[k] == 0) ++k;
    if (k) {
      std::memmove(d, d + k, size_t(n - k));
      n -= k;
    }
  }
  bool IsZero() const noexcept {
    for (int i = 0; i < n; ++i)
      if (d[i]) return false;
    return true;
  }
  // Appends zeros to reach scale s (s >= scale).
  bool ExtendScale(int s) noexcept {
    int add = s - scale;
    if (n + add > Cap) return false;
    std::memset(d + n, 0, size_t(add));
    n += add;
    scale = s;
    return true;
  }
};

Mag FromBcd(const TQKBcd& b) noexcept {
  Mag m;
  m.n = b.precision > 64 ? 64 : b.precision;
  m.scale = b.Scale() > m.n ? m.n : b.Scale();
  m.neg = b.Negative();
  for (int i = 0; i < m.n; ++i) m.d[i] = uint8_t(b.Digit(i));
  if (m.n == 0) {
    m.n = 1;
    m.d[0] = 0;
    m.scale = 0;
  }
  return m;
}

// Rounds the fraction away (half away from zero) until the magnitude fits
// 64 digits and scale 63. False when the integer part is too long.
bool ToBcd(Mag m, TQKBcd& out) noexcept {
  m.TrimLeading();
  // Drop excess fraction digits with rounding.
  int drop = 0;
  if (m.n > 64) drop = m.n - 64;
  if (m.scale - drop > 63) drop = m.scale - 63;
  if (drop > m.scale) return false;
  if (drop > 0) {
    bool up = m.d[m.n - drop] >= 5;
    m.n -= drop;
    m.scale -= drop;
    if (up) {
      int i = m.n - 1;
      while (i >= 0 && m.d[i] == 9) m.d[i--] = 0;
      if (i >= 0) {
        ++m.d[i];
      } else {
        if (m.n + 1 > Mag::Cap) return false;
        std::memmove(m.d + 1, m.d, size_t(m.n));
        m.d[0] = 1;
        ++m.n;
      }
    }
    m.TrimLeading();
    if (m.n > 64) {
      // The carry made it longer: only possible when all digits are integer.
      if (m.scale == 0) return false;
      return ToBcd(m, out);
    }
  }
  TQKBcd b;
  b.precision = uint8_t(m.n);
  b.signScale = uint8_t(m.scale & 0x3F);
  bool zero = m.IsZero();
  if (m.neg && !zero) b.signScale |= 0x80;
  for (int i = 0; i < m.n; ++i) b.SetDigit(i, m.d[i]);
  out = b;
  return true;
}

int CmpMag(const Mag& a0, const Mag& b0) noexcept {
  // Compare magnitudes ignoring sign, aligning scales.
  int ai = a0.n - a0.scale, bi = b0.n - b0.scale;
  // Skip leading zeros of integer parts.
  int pa = 0, pb = 0;
  while (ai - pa > 0 && a0.d[pa] == 0) ++pa;
  while (bi - pb > 0 && b0.d[pb] == 0) ++pb;
  int la = ai - pa, lb = bi - pb;
  if (la != lb) return la < lb ? -1 : 1;
  int fs = a0.scale > b0.scale ? a0.scale : b0.scale;
  for (int k = 0; k < la + fs; ++k) {
    int da = pa + k < a0.n ? a0.d[pa + k] : 0;
    int db = pb + k < b0.n ? b0.d[pb + k] : 0;
    if (da != db) return da < db ? -1 : 1;
  }
  return 0;
}

// |a| + |b| or |a| - |b| (|a| >= |b|), same scale assumed.
void AddMag(const Mag& a, const Mag& b, Mag& r) noexcept {
  int n = (a.n > b.n ? a.n : b.n) + 1;
  r.n = n;
  r.scale = a.scale;
  int carry = 0;
  for (int i = 0; i < n; ++i) {
    int ia = a.n - 1 - i, ib = b.n - 1 - i;
    int s = (ia >= 0 ? a.d[ia] : 0) + (ib >= 0 ? b.d[ib] : 0) + carry;
    r.d[n - 1 - i] = uint8_t(s % 10);
    carry = s / 10;
  }
}
void SubMag(const Mag& a, const Mag& b, Mag& r) noexcept {
  int n = a.n > b.n ? a.n : b.n;
  r.n = n;
  r.scale = a.scale;
  int borrow = 0;
  for (int i = 0; i < n; ++i) {
    int ia = a.n - 1 - i, ib = b.n - 1 - i;
    int s = (ia >= 0 ? a.d[ia] : 0) - (ib >= 0 ? b.d[ib] : 0) - borrow;
    borrow = s < 0;
    if (s < 0) s += 10;
    r.d[n - 1 - i] = uint8_t(s);
  }
}

bool AddSigned(Mag a, Mag b, bool negateB, TQKBcd& out) noexcept {
  if (negateB) b.neg = !b.neg;
  int s = a.scale > b.scale ? a.scale : b.scale;
  if (!a.ExtendScale(s) || !b.ExtendScale(s)) return false;
  Mag r;
  if (a.neg == b.neg) {
    AddMag(a, b, r);
    r.neg = a.neg;
  } else if (CmpMag(a, b) >= 0) {
    SubMag(a, b, r);
    r.neg = a.neg;
  } else {
    SubMag(b, a, r);
    r.neg = b.neg;
  }
  return ToBcd(r, out);
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) < '!'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

bool QKBcdFromText(std::string_view text, char sep, TQKBcd& out) noexcept {
  std::string_view s = Trim(text);
  if (s.empty() || s == "0") {
    TQKBcd z;
    z.precision = 8;
    z.signScale = 2;
    out = z;
    return true;
  }
  Mag m;
  size_t i = 0;
  if (s[i] == '-' || s[i] == '+') m.neg = s[i++] == '-';
  bool any = false, sepSeen = false;
  int frac = 0;
  m.n = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (m.n == 0 && c == '0' && !sepSeen) continue;  // leading zeros
      if (m.n >= Mag::Cap - 2) {
        // Only more fraction digits can be dropped; the rounding digit is kept.
        if (!sepSeen) return false;
        continue;
      }
      m.d[m.n++] = uint8_t(c - '0');
      if (sepSeen) ++frac;
    } else if ((c == sep || c == '.') && !sepSeen) {
      sepSeen = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  long exp = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      exp = exp * 10 + (s[i] - '0');
      if (exp > 1000) return false;
    }
    if (eneg) exp = -exp;
  }
  long scale = long(frac) - exp;
  if (scale < 0) {
    if (m.n - scale > Mag::Cap) {
      // Only zeros can be this long and still fit.
      bool allZero = true;
      for (int k = 0; k < m.n; ++k) allZero = allZero && m.d[k] == 0;
      if (!allZero) return false;
      m.n = 0;
      scale = 0;
    }
    for (long k = 0; k < -scale; ++k) m.d[m.n++] = 0;
    scale = 0;
  }
  if (scale > Mag::Cap - 2) {
    // Very small numbers: keep at most the representable fraction.
    return false;
  }
  // The record holds the digits as written, leading zeros of the integer
  // part dropped: "0.5" has precision 1, "0.05" precision 2. Zeros are put
  // in front only where the digits are fewer than the scale (after an
  // exponent) or when no digit is left at all.
  const long want = scale > 0 ? scale : 1;
  if (m.n < want) {
    int pad = int(want) - m.n;
    std::memmove(m.d + pad, m.d, size_t(m.n));
    std::memset(m.d, 0, size_t(pad));
    m.n += pad;
  }
  m.scale = int(scale);
  return ToBcd(m, out);
}

size_t QKBcdToChars(const TQKBcd& v, char sep, char* out) noexcept {
  // Digits above 9 (not valid, but possible in a raw record) print as their
  // value modulo 10 and count as non-zero, as the converters always did.
  static constexpr char kDigit[17] = "0123456789012345";
  const int prec = v.precision > TQKBcd::MaxDigits ? TQKBcd::MaxDigits : v.precision;
  const int scale = v.Scale() > prec ? prec : v.Scale();
  uint8_t nib[TQKBcd::MaxDigits + 2];
  const int bytes = (prec + 1) / 2;
  for (int b = 0; b < bytes; ++b) {
    nib[2 * b] = uint8_t(v.digits[b] >> 4);
    nib[2 * b + 1] = uint8_t(v.digits[b] & 0x0F);
  }
  const int intDigits = prec - scale;
  int first = 0;  // the first non-zero digit
  while (first < prec && nib[first] == 0) ++first;
  char* p = out;
  if (v.Negative() && first < prec) *p++ = '-';
  int i = first < intDigits ? first : intDigits;
  if (i == intDigits) *p++ = '0';
  for (; i < intDigits; ++i) *p++ = kDigit[nib[i]];
  int last = prec;
  while (last > intDigits && nib[last - 1] == 0) --last;
  if (last > intDigits) {
    *p++ = sep;
    for (int k = intDigits; k < last; ++k) *p++ = kDigit[nib[k]];
  }
  return size_t(p - out);
}

std::string QKBcdToText(const TQKBcd& v, char sep) {
  Mag m = FromBcd(v);
  std::string r;
  r.reserve(70);
  if (v.Negative()) r += '-';
  int intDigits = m.n - m.scale;
  int k = 0;
  while (k < intDigits && m.d[k] == 0) ++k;
  if (k == intDigits) r += '0';
  for (; k < intDigits; ++k) r += char('0' + m.d[k]);
  if (m.scale > 0) {
    size_t mark = r.size();
    r += sep;
    for (int j = intDigits; j < m.n; ++j) r += char('0' + m.d[j]);
    while (r.size() > mark + 1 && r.back() == '0') r.pop_back();
    if (r.size() == mark + 1) r.pop_back();
  }
  if (r == "-0") r = "0";
  return r;
}

namespace {
// The record QKBcdFromText makes of a plain number text as std::to_chars
// writes one ("-" , digits, optionally "." and digits; no blanks, no
// exponent), without the general reader's working copy. False, `out`
// unchanged, for any other text, for "0" and for texts beyond 64 digits or
// scale 63: the general reader takes those.
bool BcdFromPlainText(std::string_view s, TQKBcd& out) noexcept {
  if (s.empty() || s == "0") return false;
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool neg = *p == '-';
  if (neg) ++p;
  const char* const digitsFrom = p;
  while (p < end && *p == '0') ++p;  // leading zeros of the integer part
  // The digits: the integer part, then the fraction after one point.
  // `d` starts with room for the zeros the scale may put in front.
  uint8_t d[2 * TQKBcd::MaxDigits + 2] = {};
  uint8_t* const first = d + TQKBcd::MaxDigits;
  int n = 0, frac = 0;
  bool any = p > digitsFrom, point = false;
  uint8_t nonZero = 0;
  for (; p < end; ++p) {
    const unsigned v = unsigned(*p) - '0';
    if (v <= 9) {
      if (n == TQKBcd::MaxDigits) return false;
      first[n++] = uint8_t(v);
      nonZero |= uint8_t(v);
      frac += point;
      any = true;
    } else if (*p == '.' && !point) {
      point = true;  // zeros after it count ("0.05" has two digits)
    } else {
      return false;  // an exponent or anything else
    }
  }
  if (!any || frac > 63) return false;
  // Zeros in front where the digits are fewer than the scale, or when no
  // digit is left ("-0", "0.0"), as the general reader pads.
  const int want = frac > 0 ? frac : 1;
  const int pad = n < want ? want - n : 0;
  const int total = n + pad;
  if (total > TQKBcd::MaxDigits) return false;
  const uint8_t* from = first - pad;  // zeros before `first`
  TQKBcd b;
  b.precision = uint8_t(total);
  b.signScale = uint8_t(frac & 0x3F);
  if (neg && nonZero) b.signScale |= 0x80;
  // Two digits a byte; an odd count leaves the last low half zero (the
  // digit after the last is a zero of `d`).
  for (int k = 0; k < total; k += 2) b.digits[k >> 1] = uint8_t(from[k] << 4 | from[k + 1]);
  out = b;
  return true;
}

template <typename I>
TQKBcd BcdFromInteger(I v) noexcept {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view t(buf, size_t(res.ptr - buf));
  TQKBcd b;
  if (!BcdFromPlainText(t, b)) QKBcdFromText(t, '.', b);
  return b;
}

// The integer digits (all digits when the scale is 0) as a signed 64-bit
// value; false when out of range.
bool IntegerDigits(const TQKBcd& v, bool allDigits, int64_t& out) noexcept {
  Mag m = FromBcd(v);
  int n = allDigits ? m.n : m.n - m.scale;
  unsigned __int128 acc = 0;
  for (int i = 0; i < n; ++i) {
    acc = acc * 10 + m.d[i];
    if (acc > (unsigned __int128)(INT64_MAX) + 1) return false;
  }
  if (v.Negative()) {
    out = int64_t(-(__int128)acc);
    return true;
  }
  if (acc > INT64_MAX) return false;
  out = int64_t(acc);
  return true;
}
}  // namespace

TQKBcd QKBcdFromInt64(int64_t v) noexcept { return BcdFromInteger(v); }
TQKBcd QKBcdFromUInt64(uint64_t v) noexcept { return BcdFromInteger(v); }
TQKBcd QKBcdFromCurrency(int64_t c) noexcept {
  TQKBcd b;
  uint64_t u = c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c);
  b.precision = 20;
  b.signScale = uint8_t(4 | (c < 0 ? 0x80 : 0));
  for (int i = 19; i >= 0; --i) {
    b.SetDigit(i, int(u % 10));
    u /= 10;
  }
  return b;
}
bool QKBcdFromDouble(double v, TQKBcd& out) noexcept {
  if (!std::isfinite(v)) return false;
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  if (res.ec != std::errc()) return false;
  const std::string_view t(buf, size_t(res.ptr - buf));
  return BcdFromPlainText(t, out) || QKBcdFromText(t, '.', out);
}
double QKBcdToDouble(const TQKBcd& v) noexcept {
  std::string t = QKBcdToText(v, '.');
  double d = 0;
  std::from_chars(t.data(), t.data() + t.size(), d);
  return d;
}
bool QKBcdToUInt64(const TQKBcd& v, uint64_t& out) noexcept {
  Mag m = FromBcd(v);
  unsigned __int128 acc = 0;
  for (int i = 0; i < m.n - m.scale; ++i) {
    acc = acc * 10 + m.d[i];
    if (acc > UINT64_MAX) return false;
  }
  if (v.Negative() && acc != 0) return false;
  out = uint64_t(acc);
  return true;
}
bool QKBcdToInt64(const TQKBcd& v, int64_t& out) noexcept { return IntegerDigits(v, false, out); }
bool QKBcdRescale(const TQKBcd& a, int scale, TQKBcd& out) noexcept {
  if (scale < 0 || scale > 63) return false;
  Mag m = FromBcd(a);
  if (scale >= m.scale) {
    if (!m.ExtendScale(scale)) return false;
    return ToBcd(m, out);
  }
  int drop = m.scale - scale;
  bool up = m.d[m.n - drop] >= 5;
  m.n -= drop;
  m.scale = scale;
  if (m.n == 0) {
    m.d[0] = 0;
    m.n = 1;
  }
  if (up) {
    int i = m.n - 1;
    while (i >= 0 && m.d[i] == 9) m.d[i--] = 0;
    if (i >= 0) {
      ++m.d[i];
    } else {
      std::memmove(m.d + 1, m.d, size_t(m.n));
      m.d[0] = 1;
      ++m.n;
    }
  }
  return ToBcd(m, out);
}
bool QKBcdToCurrency(const TQKBcd& v, int64_t& out) noexcept {
  TQKBcd r;
  if (!QKBcdRescale(v, 4, r)) return false;
  return IntegerDigits(r, true, out);
}
bool QKBcdIsZero(const TQKBcd& v) noexcept { return FromBcd(v).IsZero(); }
int QKBcdCompare(const TQKBcd& a, const TQKBcd& b) noexcept {
  Mag x = FromBcd(a), y = FromBcd(b);
  bool xz = x.IsZero(), yz = y.IsZero();
  bool xn = x.neg && !xz, yn = y.neg && !yz;
  if (xn != yn) return xn ? -1 : 1;
  int c = CmpMag(x, y);
  return xn ? -c : c;
}
bool QKBcdAdd(const TQKBcd& a, const TQKBcd& b, TQKBcd& out) noexcept {
  return AddSigned(FromBcd(a), FromBcd(b), false, out);
}
bool QKBcdSub(const TQKBcd& a, const TQKBcd& b, TQKBcd& out) noexcept {
  return AddSigned(FromBcd(a), FromBcd(b), true, out);
}
bool QKBcdMul(const TQKBcd& a, const TQKBcd& b, TQKBcd& out) noexcept {
  Mag x = FromBcd(a), y = FromBcd(b);
  x.TrimLeading();
  y.TrimLeading();
  Mag r;
  r.n = x.n + y.n;
  if (r.n > Mag::Cap) return false;
  int tmp[Mag::Cap] = {};
  for (int i = x.n - 1; i >= 0; --i)
    for (int j = y.n - 1; j >= 0; --j) tmp[i + j + 1] += x.d[i] * y.d[j];
  for (int k = r.n - 1; k > 0; --k) {
    tmp[k - 1] += tmp[k] / 10;
    tmp[k] %= 10;
  }
  for (int k = 0; k < r.n; ++k) r.d[k] = uint8_t(tmp[k]);
  r.scale = x.scale + y.scale;
  r.neg = x.neg != y.neg;
  return ToBcd(r, out);
}
bool QKBcdDiv(const TQKBcd& a, const TQKBcd& b, int scale, TQKBcd& out) noexcept {
  if (scale < 0 || scale > 63) return false;
  Mag x = FromBcd(a), y = FromBcd(b);
  if (y.IsZero()) return false;
  x.TrimLeading();
  y.TrimLeading();
  // Quotient digits of (x * 10^k) / y as integers, k chosen for the wanted
  // scale plus one rounding digit.
  int k = scale + 1 + y.scale - x.scale;
  // Dividend digits: x's digits followed by k zeros (k may be negative: drop digits).
  uint8_t num[Mag::Cap * 2];
  int nn = x.n;
  std::memcpy(num, x.d, size_t(x.n));
  if (k >= 0) {
    if (nn + k > int(sizeof num)) return false;
    std::memset(num + nn, 0, size_t(k));
    nn += k;
  } else {
    nn += k;
    if (nn <= 0) {
      nn = 1;
      num[0] = 0;
    }
  }
  // Divisor as digits without leading zeros.
  int ys = 0;
  while (ys < y.n - 1 && y.d[ys] == 0) ++ys;
  const uint8_t* dv = y.d + ys;
  int dn = y.n - ys;
  uint8_t rem[Mag::Cap * 2 + 1];
  int rn = 0;
  Mag q;
  q.n = 0;
  for (int i = 0; i < nn; ++i) {
    // rem = rem * 10 + num[i]
    if (rn == 1 && rem[0] == 0) rn = 0;
    rem[rn++] = num[i];
    int digit = 0;
    for (;;) {
      // compare rem with dv
      int c = 0;
      if (rn != dn) c = rn < dn ? -1 : 1;
      else
        for (int t = 0; t < rn && !c; ++t)
          if (rem[t] != dv[t]) c = rem[t] < dv[t] ? -1 : 1;
      if (c < 0) break;
      // rem -= dv
      int borrow = 0;
      for (int t = 0; t < rn; ++t) {
        int ir = rn - 1 - t, id = dn - 1 - t;
        int s = rem[ir] - (id >= 0 ? dv[id] : 0) - borrow;
        borrow = s < 0;
        rem[ir] = uint8_t(s < 0 ? s + 10 : s);
      }
      int lead = 0;
      while (lead < rn - 1 && rem[lead] == 0) ++lead;
      if (lead) {
        std::memmove(rem, rem + lead, size_t(rn - lead));
        rn -= lead;
      }
      ++digit;
    }
    if (q.n >= Mag::Cap) return false;
    q.d[q.n++] = uint8_t(digit);
  }
  q.scale = scale + 1;
  if (q.n < q.scale + 1) {
    int pad = q.scale + 1 - q.n;
    std::memmove(q.d + pad, q.d, size_t(q.n));
    std::memset(q.d, 0, size_t(pad));
    q.n += pad;
  }
  q.neg = x.neg != y.neg;
  TQKBcd tmp;
  if (!ToBcd(q, tmp)) return false;
  return QKBcdRescale(tmp, scale, out);
}
TQKBcd QKBcdNegate(const TQKBcd& a) noexcept {
  TQKBcd r = a;
  if (!QKBcdIsZero(a)) r.signScale ^= 0x80;
  return r;
}

// ---------------------------------------------------------------------------
// Currency and double text
// ---------------------------------------------------------------------------
std::string QKCurrencyToText(int64_t c, char sep) {
  uint64_t u = c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c);
  std::string r;
  if (c < 0) r += '-';
  r += std::to_string(u / 10000);
  unsigned f = unsigned(u % 10000);
  if (f) {
    char buf[5];
    for (int i = 3; i >= 0; --i) {
      buf[i] = char('0' + f % 10);
      f /= 10;
    }
    int n = 4;
    while (n > 0 && buf[n - 1] == '0') --n;
    r += sep;
    r.append(buf, size_t(n));
  }
  return r;
}
bool QKCurrencyFromText(std::string_view text, char sep, int64_t& out) noexcept {
  TQKBcd b;
  if (Trim(text).empty()) return false;
  if (!QKBcdFromText(text, sep, b)) return false;
  return QKBcdToCurrency(b, out);
}

std::string QKDoubleToText(double v, char sep) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string r(buf, size_t(res.ptr - buf));
  if (sep != '.')
    for (char& c : r)
      if (c == '.') c = sep;
  return r;
}
bool QKDoubleFromText(std::string_view text, char sep, double& out) noexcept {
  std::string_view s = Trim(text);
  if (s.empty() || s.size() > 400) return false;
  char buf[401];
  size_t n = 0;
  size_t i = 0;
  if (s[0] == '+') {
    i = 1;
    if (s.size() > 1 && (s[1] == '-' || s[1] == '+')) return false;  // one sign only
  }
  for (; i < s.size(); ++i) buf[n++] = s[i] == sep ? '.' : s[i];
  double d;
  auto res = std::from_chars(buf, buf + n, d, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != buf + n || !std::isfinite(d)) return false;
  out = d;
  return true;
}

// ---------------------------------------------------------------------------
// UTF-8 <-> UTF-16
// ---------------------------------------------------------------------------
std::u16string QKUtf8ToUtf16(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned c = p[i];
    uint32_t cp;
    int len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else { r += char16_t(0xFFFD); ++i; continue; }
    if (i + size_t(len) > s.size()) { r += char16_t(0xFFFD); ++i; continue; }
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned cc = p[i + size_t(k)];
      if ((cc & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      r += char16_t(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      r += char16_t(0xD800 + (cp >> 10));
      r += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      r += char16_t(cp);
    }
    i += size_t(len);
  }
  return r;
}

std::string QKUtf16ToUtf8(std::u16string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      r += char(cp);
    } else if (cp < 0x800) {
      r += char(0xC0 | (cp >> 6));
      r += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      r += char(0xE0 | (cp >> 12));
      r += char(0x80 | ((cp >> 6) & 0x3F));
      r += char(0x80 | (cp & 0x3F));
    } else {
      r += char(0xF0 | (cp >> 18));
      r += char(0x80 | ((cp >> 12) & 0x3F));
      r += char(0x80 | ((cp >> 6) & 0x3F));
      r += char(0x80 | (cp & 0x3F));
    }
  }
  return r;
}

}  // namespace qk
