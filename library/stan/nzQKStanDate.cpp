#include "stan/nzQKStanDate.h"

#include "stan/nzQKStanUtil.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace qk {

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date (exact for all years).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}
void CivilFromDays(int64_t z, int& y, int& m, int& d) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yy + (m <= 2));
}
// Day number (1 = 0001-01-01) of 1970-01-01.
const int64_t kUnixDayNumber = -DaysFromCivil(1, 1, 1) + 1;

int64_t RoundToInt64(double v) noexcept {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return std::llround(v);
}

// Day numbers beyond this many days either side are clamped: far outside
// every representable year, and far inside the 64-bit range, so the
// arithmetic below never overflows.
constexpr int64_t kDayLimit = int64_t(1) << 40;

TQKTimeStamp FromDayAndMs(int64_t dayNumber, int64_t ms) noexcept {
  // Normalise ms into [0, day) by floor division, without negating or
  // multiplying values that may be at the ends of the 64-bit range.
  int64_t carry = ms / QK_MSECS_PER_DAY;
  int64_t rest = ms % QK_MSECS_PER_DAY;
  if (rest < 0) {
    rest += QK_MSECS_PER_DAY;
    --carry;
  }
  dayNumber = std::clamp<int64_t>(dayNumber, -kDayLimit, kDayLimit) + carry;
  ms = rest;
  TQKTimeStamp ts;
  int y, m, d;
  CivilFromDays(dayNumber - kUnixDayNumber, y, m, d);
  ts.year = int16_t(y);
  ts.month = uint16_t(m);
  ts.day = uint16_t(d);
  ts.hour = uint16_t(ms / 3600000);
  ts.minute = uint16_t(ms / 60000 % 60);
  ts.second = uint16_t(ms / 1000 % 60);
  ts.fraction = uint32_t(ms % 1000);
  return ts;
}
}  // namespace

bool QKIsLeapYear(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int QKDaysInMonth(int y, int m) noexcept {
  static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return k[m - 1] + (m == 2 && QKIsLeapYear(y));
}
bool QKIsValidDate(int y, int m, int d) noexcept {
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= QKDaysInMonth(y, m);
}
bool QKIsValidTimeStamp(const TQKTimeStamp& ts) noexcept {
  return QKIsValidDate(ts.year, ts.month, ts.day) && ts.hour < 24 && ts.minute < 60 &&
         ts.second < 60 && ts.fraction < 1000;
}
int32_t QKEncodeDayNumber(int y, int m, int d) noexcept {
  return int32_t(DaysFromCivil(y, unsigned(m), unsigned(d)) + kUnixDayNumber);
}
void QKDecodeDayNumber(int32_t dn, int& y, int& m, int& d) noexcept {
  CivilFromDays(int64_t(dn) - kUnixDayNumber, y, m, d);
}
int QKDayOfWeek(int32_t dn) noexcept {
  // 0001-01-01 was a Monday (2).
  int64_t r = (int64_t(dn) - 1) % 7;
  if (r < 0) r += 7;
  return int((r + 1) % 7) + 1;
}

TQKTimeStamp QKMakeTimeStamp(int y, int mo, int d, int h, int mi, int s, int ms) noexcept {
  TQKTimeStamp ts;
  ts.year = int16_t(y);
  ts.month = uint16_t(mo);
  ts.day = uint16_t(d);
  ts.hour = uint16_t(h);
  ts.minute = uint16_t(mi);
  ts.second = uint16_t(s);
  ts.fraction = uint32_t(ms);
  return ts;
}

TQKTimeStamp QKTimeStampFromNanos(int y, int mo, int d, int h, int mi, int s, uint32_t nanos) noexcept {
  int64_t ms = int64_t(h) * 3600000 + int64_t(mi) * 60000 + int64_t(s) * 1000 + (int64_t(nanos) + 500000) / 1000000;
  return FromDayAndMs(QKEncodeDayNumber(y, mo, d), ms);
}

int32_t QKTimeStampToDayNumber(const TQKTimeStamp& ts) noexcept {
  return QKEncodeDayNumber(ts.year, ts.month, ts.day);
}
TQKTimeStamp QKDayNumberToTimeStamp(int32_t dn) noexcept { return FromDayAndMs(dn, 0); }
int32_t QKTimeStampToMSecs(const TQKTimeStamp& ts) noexcept {
  return int32_t(ts.fraction + ts.second * 1000u + ts.minute * 60000u + ts.hour * 3600000u);
}
TQKTimeStamp QKMSecsToTimeStamp(int64_t ms) noexcept { return FromDayAndMs(QK_DATE_DELTA, ms); }

int64_t QKTimeStampToTotalMSecs(const TQKTimeStamp& ts) noexcept {
  return int64_t(QKTimeStampToDayNumber(ts)) * QK_MSECS_PER_DAY + QKTimeStampToMSecs(ts);
}
TQKTimeStamp QKTotalMSecsToTimeStamp(int64_t total) noexcept { return FromDayAndMs(0, total); }
double QKTimeStampToDateTime(const TQKTimeStamp& ts) noexcept { return double(QKTimeStampToTotalMSecs(ts)); }
TQKTimeStamp QKDateTimeToTimeStamp(double dt) noexcept { return FromDayAndMs(0, RoundToInt64(dt)); }

double QKTimeStampToCalendar(const TQKTimeStamp& ts) noexcept {
  int64_t days = int64_t(QKTimeStampToDayNumber(ts)) - QK_DATE_DELTA;
  double frac = double(QKTimeStampToMSecs(ts)) / double(QK_MSECS_PER_DAY);
  return days >= 0 ? double(days) + frac : double(days) - frac;
}

TQKTimeStamp QKCalendarToTimeStamp(double v) noexcept {
  if (!std::isfinite(v)) return QKDayNumberToTimeStamp(QK_DATE_DELTA);
  double ip = std::trunc(v);
  double frac = std::fabs(v - ip);
  int64_t ms = RoundToInt64(frac * double(QK_MSECS_PER_DAY));
  // A day count no 64-bit integer holds is clamped before the conversion.
  const double lim = double(kDayLimit);
  int64_t days = ip >= lim ? kDayLimit : ip <= -lim ? -kDayLimit : int64_t(ip);
  return FromDayAndMs(days + QK_DATE_DELTA, ms);
}
int32_t QKCalendarToDayNumber(double v) noexcept { return QKTimeStampToDayNumber(QKCalendarToTimeStamp(v)); }
double QKDayNumberToCalendar(int32_t dn) noexcept { return double(int64_t(dn) - QK_DATE_DELTA); }
int32_t QKCalendarToMSecs(double v) noexcept { return QKTimeStampToMSecs(QKCalendarToTimeStamp(v)); }
double QKMSecsToCalendar(int64_t ms) noexcept { return QKTimeStampToCalendar(QKMSecsToTimeStamp(ms)); }

TQKTimeStamp QKNow() noexcept {
  timespec tsp{};
  clock_gettime(CLOCK_REALTIME, &tsp);
  std::tm tm{};
  localtime_r(&tsp.tv_sec, &tm);
  return QKMakeTimeStamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, int(tsp.tv_nsec / 1000000));
}

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------
namespace {
const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

void Num(std::string& out, int v, int width) {
  char buf[16];
  int n = 0;
  unsigned u = v < 0 ? unsigned(-v) : unsigned(v);
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n) out += buf[--n];
}
}  // namespace

std::string QKFormatDateTime(std::string_view f, const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  std::string out;
  bool ampm = false;
  for (size_t k = 0; k + 1 < f.size() + 1; ++k) {
    if (k + 5 <= f.size() && QKSameTextNoCase(f.substr(k, 5), "am/pm")) { ampm = true; break; }
  }
  // After an "h", "m" means minutes (like "n").
  bool lastWasHour = false;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    char lc = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    size_t run = 1;
    while (i + run < f.size() && ((f[i + run] | 0x20) == lc) && lc >= 'a' && lc <= 'z') ++run;
    switch (lc) {
      case '"':
      case '\'': {
        size_t j = f.find(c, i + 1);
        if (j == std::string_view::npos) j = f.size();
        out.append(f.substr(i + 1, j - i - 1));
        i = j + 1;
        continue;
      }
      case 'y':
        if (run >= 3) Num(out, ts.year, 4);
        else Num(out, ts.year % 100, 2);
        break;
      case 'm':
        if (lastWasHour && run <= 2) Num(out, ts.minute, run == 2 ? 2 : 1);
        else if (run == 1) Num(out, ts.month, 1);
        else if (run == 2) Num(out, ts.month, 2);
        else if (ts.month >= 1 && ts.month <= 12) out += run == 3 ? kMonthShort[ts.month - 1] : kMonthLong[ts.month - 1];
        break;
      case 'd': {
        int dow = QKDayOfWeek(QKTimeStampToDayNumber(ts)) - 1;
        if (run == 1) Num(out, ts.day, 1);
        else if (run == 2) Num(out, ts.day, 2);
        else if (run == 3) out += kDayShort[dow];
        else out += kDayLong[dow];
        break;
      }
      case 'h': {
        int h = ts.hour;
        if (ampm) { h %= 12; if (h == 0) h = 12; }
        Num(out, h, run >= 2 ? 2 : 1);
        break;
      }
      case 'n': Num(out, ts.minute, run >= 2 ? 2 : 1); break;
      case 's': Num(out, ts.second, run >= 2 ? 2 : 1); break;
      case 'z': Num(out, int(ts.fraction), run >= 3 ? 3 : 1); break;
      case 'a':
        if (i + 5 <= f.size() && QKSameTextNoCase(f.substr(i, 5), "am/pm")) {
          bool upper = f[i] == 'A';
          out += ts.hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
          i += 5;
          continue;
        }
        out.append(f.substr(i, run));
        break;
      case '/': out += fs.dateSeparator; break;
      case ':': out += fs.timeSeparator; break;
      default: out.append(f.substr(i, run)); break;
    }
    lastWasHour = lc == 'h' || (lastWasHour && !(lc >= 'a' && lc <= 'z'));
    i += run;
  }
  return out;
}

std::string QKDateToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  return QKFormatDateTime(fs.shortDateFormat, ts, fs);
}
std::string QKTimeToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  return QKFormatDateTime(fs.longTimeFormat, ts, fs);
}
std::string QKDateTimeToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  std::string r = QKDateToText(ts, fs);
  if (ts.hour || ts.minute || ts.second || ts.fraction) {
    r += ' ';
    r += QKTimeToText(ts, fs);
  }
  return r;
}

bool QKTryParseDateTime(std::string_view s, const TQKFormatSettings& fs, TQKTimeStamp& out) noexcept {
  size_t p = 0;
  auto skipBlanks = [&] { while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p; };
  auto readNum = [&](int& v, int& digits) {
    v = 0;
    digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 9) {
      v = v * 10 + (s[p] - '0');
      ++p;
      ++digits;
    }
    return digits > 0;
  };
  // Field order of the short date format.
  char order[3];
  int n = 0;
  for (char c : fs.shortDateFormat) {
    char lc = char(c | 0x20);
    if ((lc == 'y' || lc == 'm' || lc == 'd') && (n == 0 || order[n - 1] != lc) && n < 3) order[n++] = lc;
  }
  if (n != 3) { order[0] = 'y'; order[1] = 'm'; order[2] = 'd'; }

  TQKTimeStamp ts = QKDayNumberToTimeStamp(QK_DATE_DELTA);
  skipBlanks();
  size_t start = p;
  int v0, d0;
  bool haveDate = false;
  if (readNum(v0, d0) && p < s.size() &&
      (s[p] == fs.dateSeparator || s[p] == '/' || s[p] == '-' || s[p] == '.') &&
      !(s[p] == fs.timeSeparator)) {
    int vals[3] = {v0, 0, 0}, digs[3] = {d0, 0, 0};
    for (int k = 1; k < 3; ++k) {
      if (p >= s.size() || !(s[p] == fs.dateSeparator || s[p] == '/' || s[p] == '-' || s[p] == '.')) return false;
      ++p;
      if (!readNum(vals[k], digs[k])) return false;
    }
    int y = 0, m = 0, d = 0, ydig = 0;
    for (int k = 0; k < 3; ++k) {
      if (order[k] == 'y') { y = vals[k]; ydig = digs[k]; }
      else if (order[k] == 'm') m = vals[k];
      else d = vals[k];
    }
    if (ydig <= 2) y += y < 50 ? 2000 : 1900;
    if (!QKIsValidDate(y, m, d)) return false;
    ts = QKMakeTimeStamp(y, m, d);
    haveDate = true;
    skipBlanks();
    // ISO "T" between date and time.
    if (p < s.size() && (s[p] == 'T' || s[p] == 't')) ++p;
  } else {
    p = start;
  }
  if (p < s.size()) {
    int h, mi = 0, sec = 0, ms = 0, dg;
    if (!readNum(h, dg)) return false;
    if (p < s.size() && (s[p] == fs.timeSeparator || s[p] == ':')) {
      ++p;
      if (!readNum(mi, dg)) return false;
      if (p < s.size() && (s[p] == fs.timeSeparator || s[p] == ':')) {
        ++p;
        if (!readNum(sec, dg)) return false;
        if (p < s.size() && (s[p] == '.' || s[p] == fs.decimalSeparator)) {
          ++p;
          int frac;
          if (!readNum(frac, dg)) return false;
          // Scale any number of fraction digits to milliseconds, rounding.
          double f = frac;
          for (int k = 0; k < dg; ++k) f /= 10;
          // Rounded within its second: 23:59:59.9999 stays in that second
          // (and that day, and that year) instead of becoming midnight.
          ms = std::min(999, int(std::lround(f * 1000)));
        }
      }
    } else if (!haveDate) {
      return false;
    }
    skipBlanks();
    if (p + 2 <= s.size() && QKSameTextNoCase(s.substr(p, 2), "AM")) { if (h == 12) h = 0; p += 2; }
    else if (p + 2 <= s.size() && QKSameTextNoCase(s.substr(p, 2), "PM")) { if (h < 12) h += 12; p += 2; }
    skipBlanks();
    if (p != s.size() || h > 23 || mi > 59 || sec > 59) return false;
    int64_t total = int64_t(h) * 3600000 + mi * 60000 + sec * 1000 + ms;
    ts = FromDayAndMs(QKTimeStampToDayNumber(ts), total);
  } else if (!haveDate) {
    return false;
  }
  out = ts;
  return true;
}

}  // namespace qk
