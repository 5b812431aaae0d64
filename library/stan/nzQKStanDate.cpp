/*
 * Provides calendar arithmetic on day numbers (1 = 0001-01-01) and TQKTimeStamp values,
 * conversions to millisecond totals, doubles and calendar values, and the date and time texts.
 * DaysFromCivil and CivilFromDays count days from 1970-01-01, and kUnixDayNumber shifts them onto
 * the day-number scale. Most conversions to a timestamp go through FromDayAndMs, which folds any
 * millisecond count into a day plus a time of day. Formatting compiles a format string once into a
 * TFmtPlan (BuildPlan), keeps it in a per-thread cache (PlanFor) and writes it with RunPlan into a
 * buffer sized by the plan's maxLength. Parsing takes its field order from fs.shortDateFormat.
 */
#include "stan/nzQKStanDate.h"

#include "stan/nzQKStanUtil.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace qk {

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date (exact for all years).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
  // Counts the year from March so a leap day falls at the end of the year. Trace for 1970-01-01: y
  // = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // doy is the day within the March-based year; (153 * monthIndex + 2) / 5 sums the month lengths
  // from March, so January (index 10) starts at day 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}
// The inverse of DaysFromCivil: z = 0 gives 1970-01-01. The era is found by floor division so
// negative day counts also work.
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

// NaN gives 0. Values at or beyond ±9.2e18 are clamped first, because that is just inside the
// int64 range and llround could not represent anything larger.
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
  // The day is clamped before the carry is added. The carry is at most about 1.1e11 days, so the
  // sum stays far inside int64.
  dayNumber = std::clamp<int64_t>(dayNumber, -kDayLimit, kDayLimit) + carry;
  ms = rest;
  TQKTimeStamp ts;
  int y, m, d;
  CivilFromDays(dayNumber - kUnixDayNumber, y, m, d);
  ts.year = int16_t(y);
  ts.month = uint16_t(m);
  ts.day = uint16_t(d);
  // rest is below one day here, so the hour is 0..23 and the other fields are in range.
  ts.hour = uint16_t(ms / 3600000);
  ts.minute = uint16_t(ms / 60000 % 60);
  ts.second = uint16_t(ms / 1000 % 60);
  ts.fraction = uint32_t(ms % 1000);
  return ts;
}
}  // namespace

bool QKIsLeapYear(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// An invalid month gives 0, so QKIsValidDate rejects it because day >= 1 can then never hold.
int QKDaysInMonth(int y, int m) noexcept {
  static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return k[m - 1] + (m == 2 && QKIsLeapYear(y));
}
// Only years 1..9999 count as valid.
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
// Returns 1 for Sunday through 7 for Saturday. Example: dn = 1 gives r = 0 and (0 + 1) % 7 + 1 =
// 2, Monday. dn = 0 gives r = -1, corrected to 6, giving 1, Sunday.
int QKDayOfWeek(int32_t dn) noexcept {
  // 0001-01-01 was a Monday (2).
  int64_t r = (int64_t(dn) - 1) % 7;
  if (r < 0) r += 7;
  return int((r + 1) % 7) + 1;
}

// Stores the fields as given, without any check; QKIsValidTimeStamp is the check.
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

// Nanoseconds are rounded to the nearest millisecond and can carry. For example, 23:59:59 with
// 999600000 ns gives ms = 86400000, which FromDayAndMs turns into 00:00:00.000 of the next day.
TQKTimeStamp QKTimeStampFromNanos(int y, int mo, int d, int h, int mi, int s, uint32_t nanos) noexcept {
  int64_t ms = int64_t(h) * 3600000 + int64_t(mi) * 60000 + int64_t(s) * 1000 + (int64_t(nanos) + 500000) / 1000000;
  return FromDayAndMs(QKEncodeDayNumber(y, mo, d), ms);
}

int32_t QKTimeStampToDayNumber(const TQKTimeStamp& ts) noexcept {
  return QKEncodeDayNumber(ts.year, ts.month, ts.day);
}
TQKTimeStamp QKDayNumberToTimeStamp(int32_t dn) noexcept { return FromDayAndMs(dn, 0); }
// For a valid timestamp the result is at most 86399999, which fits in int32.
int32_t QKTimeStampToMSecs(const TQKTimeStamp& ts) noexcept {
  return int32_t(ts.fraction + ts.second * 1000u + ts.minute * 60000u + ts.hour * 3600000u);
}
// The base is day QK_DATE_DELTA. Counts beyond one day, or negative counts, move to later or
// earlier days.
TQKTimeStamp QKMSecsToTimeStamp(int64_t ms) noexcept { return FromDayAndMs(QK_DATE_DELTA, ms); }

// Total milliseconds from day number 0. QKTotalMSecsToTimeStamp reverses it by starting
// FromDayAndMs at day 0.
int64_t QKTimeStampToTotalMSecs(const TQKTimeStamp& ts) noexcept {
  return int64_t(QKTimeStampToDayNumber(ts)) * QK_MSECS_PER_DAY + QKTimeStampToMSecs(ts);
}
TQKTimeStamp QKTotalMSecsToTimeStamp(int64_t total) noexcept { return FromDayAndMs(0, total); }
double QKTimeStampToDateTime(const TQKTimeStamp& ts) noexcept { return double(QKTimeStampToTotalMSecs(ts)); }
// The double is rounded to whole milliseconds; NaN becomes 0, which is day 0 at midnight.
TQKTimeStamp QKDateTimeToTimeStamp(double dt) noexcept { return FromDayAndMs(0, RoundToInt64(dt)); }

// Days are counted relative to QK_DATE_DELTA. The time is added for day counts of zero or more and
// subtracted for negative ones, so the integer part is the day and the fraction's size is the
// time. Example: one day before at 06:00 gives -1.25.
double QKTimeStampToCalendar(const TQKTimeStamp& ts) noexcept {
  int64_t days = int64_t(QKTimeStampToDayNumber(ts)) - QK_DATE_DELTA;
  double frac = double(QKTimeStampToMSecs(ts)) / double(QK_MSECS_PER_DAY);
  return days >= 0 ? double(days) + frac : double(days) - frac;
}

// Reverses QKTimeStampToCalendar: trunc gives the day and the absolute fraction gives the time.
// -1.25 gives day -1 at 06:00. Values between -1 and 0 truncate to day 0, so -0.25 reads like
// 0.25.
TQKTimeStamp QKCalendarToTimeStamp(double v) noexcept {
  // Infinity and NaN give the QK_DATE_DELTA day at midnight.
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

// Uses local time, with milliseconds truncated from the nanoseconds.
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
// Names are fixed English and are not taken from the format settings.
const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A format string is read once into a plan of steps; the plans of the format
// strings a thread used last are kept per thread (no lock, no sharing), so a
// value is formatted by walking the steps into a stack buffer.
enum class TFmtStep : uint8_t {
  Literal, Year4, Year2, Month, MonthShort, MonthLong, Day, DayShort, DayLong,
  Hour, Minute, Second, Msec, AmPm, DateSep, TimeSep
};
// One step of a plan. A literal is a slice of TFmtPlan::text at offset, and width is the minimum
// number of digits a number is padded to.
struct TFmtOp {
  TFmtStep step;
  uint8_t width;     // digits of a number; for AmPm 1 = upper case
  uint16_t length;   // of a literal
  uint32_t offset;   // of a literal in the plan's text
};
// format is the key PlanFor compares against. maxLength is the sum of each step's worst case,
// which RunPlan relies on for buffer size.
struct TFmtPlan {
  std::string format;     // the key
  std::string text;       // the literals, back to back
  std::vector<TFmtOp> ops;
  size_t maxLength = 0;   // an upper bound of the output
  bool hour12 = false;
  bool needsWeekday = false;
};

// Adjacent literals merge into one op. Because length is 16-bit, a literal is split every 65535
// bytes; for example, 70000 bytes become ops of 65535 and 4465.
void AddLiteral(TFmtPlan& p, std::string_view s) {
  p.maxLength += s.size();
  while (!s.empty()) {
    TFmtOp* last = p.ops.empty() || p.ops.back().step != TFmtStep::Literal ? nullptr : &p.ops.back();
    // room is 0 when there is no preceding literal or it is full, which forces a new op.
    size_t room = last ? 0xFFFF - size_t(last->length) : 0;
    if (room == 0) {
      p.ops.push_back({TFmtStep::Literal, 0, 0, uint32_t(p.text.size())});
      last = &p.ops.back();
      room = 0xFFFF;
    }
    size_t take = std::min(room, s.size());
    p.text.append(s.substr(0, take));
    last->length = uint16_t(last->length + take);
    s.remove_prefix(take);
  }
}
void AddStep(TFmtPlan& p, TFmtStep step, int width, size_t maxLength) {
  p.ops.push_back({step, uint8_t(width), 0, 0});
  p.maxLength += maxLength;
}

// Every field is reset because PlanFor reuses cache slots. Any "am/pm" anywhere in the format, in
// any case, switches every hour field to 12-hour form.
void BuildPlan(TFmtPlan& p, std::string_view f) {
  p.format.assign(f);
  p.text.clear();
  p.ops.clear();
  p.maxLength = 0;
  p.hour12 = false;
  p.needsWeekday = false;
  for (size_t k = 0; k + 5 <= f.size(); ++k)
    if (QKSameTextNoCase(f.substr(k, 5), "am/pm")) { p.hour12 = true; break; }
  // After an "h", "m" means minutes (like "n").
  bool lastWasHour = false;
  size_t i = 0;
  // Worst case for a numeric field: a sign and the ten digits of an int.
  constexpr size_t kNum = 11;  // sign and digits of any field
  // Each pass consumes a run of the same letter, matched without regard to case, so "yyyy" is one
  // step; a non-letter character is a run of one.
  while (i < f.size()) {
    char c = f[i];
    char lc = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    size_t run = 1;
    while (i + run < f.size() && ((f[i + run] | 0x20) == lc) && lc >= 'a' && lc <= 'z') ++run;
    switch (lc) {
      // Text up to the matching quote is copied as is. An unterminated quote takes the rest of the
      // format, and i then moves past the end, which ends the loop.
      case '"':
      case '\'': {
        size_t j = f.find(c, i + 1);
        if (j == std::string_view::npos) j = f.size();
        AddLiteral(p, f.substr(i + 1, j - i - 1));
        i = j + 1;
        continue;
      }
      // One or two y give a two-digit year; three or more give four digits.
      case 'y': AddStep(p, run >= 3 ? TFmtStep::Year4 : TFmtStep::Year2, run >= 3 ? 4 : 2, kNum); break;
      // Right after an hour field, "m" or "mm" means minutes, as in "hh:mm". Otherwise one or two
      // give the month number, three the short name and four or more the long name; 9 is the
      // length of "September".
      case 'm':
        if (lastWasHour && run <= 2) AddStep(p, TFmtStep::Minute, run == 2 ? 2 : 1, kNum);
        else if (run <= 2) AddStep(p, TFmtStep::Month, int(run), kNum);
        else AddStep(p, run == 3 ? TFmtStep::MonthShort : TFmtStep::MonthLong, 0, 9);
        break;
      case 'd':
        if (run <= 2) AddStep(p, TFmtStep::Day, int(run), kNum);
        else {
          // Weekday names set needsWeekday so RunPlan computes the weekday only when a plan uses
          // it.
          AddStep(p, run == 3 ? TFmtStep::DayShort : TFmtStep::DayLong, 0, 9);
          p.needsWeekday = true;
        }
        break;
      case 'h': AddStep(p, TFmtStep::Hour, run >= 2 ? 2 : 1, kNum); break;
      case 'n': AddStep(p, TFmtStep::Minute, run >= 2 ? 2 : 1, kNum); break;
      case 's': AddStep(p, TFmtStep::Second, run >= 2 ? 2 : 1, kNum); break;
      // "z" and "zz" print milliseconds unpadded; "zzz" or longer pads them to three digits.
      case 'z': AddStep(p, TFmtStep::Msec, run >= 3 ? 3 : 1, kNum); break;
      case 'a':
        // "am/pm" becomes a two-letter marker, upper case when it is written with a capital A. A
        // lone "a" run is copied as text.
        if (i + 5 <= f.size() && QKSameTextNoCase(f.substr(i, 5), "am/pm")) {
          AddStep(p, TFmtStep::AmPm, f[i] == 'A' ? 1 : 0, 2);
          i += 5;
          continue;
        }
        AddLiteral(p, f.substr(i, run));
        break;
      // Separators are placeholders filled from fs when the plan runs, so one plan serves any
      // settings.
      case '/': AddStep(p, TFmtStep::DateSep, 0, 1); break;
      case ':': AddStep(p, TFmtStep::TimeSep, 0, 1); break;
      default: AddLiteral(p, f.substr(i, run)); break;
    }
    // Non-letters keep the hour context, so in "h:m" the "m" is still minutes; any other letter
    // clears it.
    lastWasHour = lc == 'h' || (lastWasHour && !(lc >= 'a' && lc <= 'z'));
    i += run;
  }
}

// The plan of `f` from this thread's cache (a few entries, replaced in turn).
const TFmtPlan& PlanFor(std::string_view f) {
  // A thread keeps its four latest plans. A returned reference stays valid only until this thread
  // builds another plan into that slot.
  constexpr size_t kEntries = 4;
  struct TCache {
    TFmtPlan plans[kEntries];
    bool used[kEntries] = {};
    size_t next = 0;
  };
  // thread_local gives each thread its own cache, so no lock is needed.
  thread_local TCache cache;
  for (size_t k = 0; k < kEntries; ++k)
    if (cache.used[k] && cache.plans[k].format == f) return cache.plans[k];
  // Slots are replaced in turn, from oldest to newest.
  size_t k = cache.next;
  cache.next = (k + 1) % kEntries;
  BuildPlan(cache.plans[k], f);
  cache.used[k] = true;
  return cache.plans[k];
}

// width is the minimum digit count and does not include the sign. Example: v = -5 with width 2
// misses the fast path, because unsigned(-5) is large, and writes "-05".
char* PutNum(char* out, int v, int width) {
  // The common fields: two or four digits, zero-padded.
  if (width == 2 && unsigned(v) < 100) {
    out[0] = char('0' + v / 10);
    out[1] = char('0' + v % 10);
    return out + 2;
  }
  if (width == 4 && unsigned(v) < 10000) {
    out[0] = char('0' + v / 1000);
    out[1] = char('0' + v / 100 % 10);
    out[2] = char('0' + v / 10 % 10);
    out[3] = char('0' + v % 10);
    return out + 4;
  }
  char buf[12];
  int n = 0;
  // 0u - unsigned(v) gives the magnitude without negating a signed value, which also handles
  // INT_MIN.
  unsigned u = v < 0 ? 0u - unsigned(v) : unsigned(v);
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *out++ = '-';
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n) *out++ = buf[--n];
  return out;
}
char* PutText(char* out, const char* s) {
  while (*s) *out++ = *s++;
  return out;
}

// Writes the value by the plan; `out` holds at least plan.maxLength bytes.
char* RunPlan(const TFmtPlan& p, char* out, const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  // QKDayOfWeek returns 1..7; subtracting 1 indexes tables that start at Sunday.
  int dow = p.needsWeekday ? QKDayOfWeek(QKTimeStampToDayNumber(ts)) - 1 : 0;
  // A month outside 1..12 writes no name instead of indexing outside the tables.
  bool monthOk = ts.month >= 1 && ts.month <= 12;
  for (const TFmtOp& op : p.ops) {
    switch (op.step) {
      case TFmtStep::Literal:
        std::memcpy(out, p.text.data() + op.offset, op.length);
        out += op.length;
        break;
      case TFmtStep::Year4: out = PutNum(out, ts.year, 4); break;
      case TFmtStep::Year2: out = PutNum(out, ts.year % 100, 2); break;
      case TFmtStep::Month: out = PutNum(out, ts.month, op.width); break;
      case TFmtStep::MonthShort: if (monthOk) out = PutText(out, kMonthShort[ts.month - 1]); break;
      case TFmtStep::MonthLong: if (monthOk) out = PutText(out, kMonthLong[ts.month - 1]); break;
      case TFmtStep::Day: out = PutNum(out, ts.day, op.width); break;
      case TFmtStep::DayShort: out = PutText(out, kDayShort[dow]); break;
      case TFmtStep::DayLong: out = PutText(out, kDayLong[dow]); break;
      case TFmtStep::Hour: {
        int h = ts.hour;
        // In 12-hour form, 0 becomes 12 and 13 becomes 1.
        if (p.hour12) { h %= 12; if (h == 0) h = 12; }
        out = PutNum(out, h, op.width);
        break;
      }
      case TFmtStep::Minute: out = PutNum(out, ts.minute, op.width); break;
      case TFmtStep::Second: out = PutNum(out, ts.second, op.width); break;
      case TFmtStep::Msec: out = PutNum(out, int(ts.fraction), op.width); break;
      // The marker depends on the 24-hour value, and width 1 chooses upper case.
      case TFmtStep::AmPm:
        *out++ = ts.hour < 12 ? (op.width ? 'A' : 'a') : (op.width ? 'P' : 'p');
        *out++ = op.width ? 'M' : 'm';
        break;
      case TFmtStep::DateSep: *out++ = fs.dateSeparator; break;
      case TFmtStep::TimeSep: *out++ = fs.timeSeparator; break;
    }
  }
  return out;
}
}  // namespace

// A short result is written to a 128-byte stack buffer. Otherwise a string of maxLength bytes is
// filled and trimmed to the bytes written.
std::string QKFormatDateTime(std::string_view f, const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  const TFmtPlan& p = PlanFor(f);
  char stack[128];
  if (p.maxLength <= sizeof stack) return std::string(stack, size_t(RunPlan(p, stack, ts, fs) - stack));
  std::string out(p.maxLength, '\0');
  out.resize(size_t(RunPlan(p, out.data(), ts, fs) - out.data()));
  return out;
}

std::string QKDateToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  return QKFormatDateTime(fs.shortDateFormat, ts, fs);
}
std::string QKTimeToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  return QKFormatDateTime(fs.longTimeFormat, ts, fs);
}
// The time is appended only when it is not midnight, so a midnight value shows as the date alone.
std::string QKDateTimeToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs) {
  std::string r = QKDateToText(ts, fs);
  if (ts.hour || ts.minute || ts.second || ts.fraction) {
    r += ' ';
    r += QKTimeToText(ts, fs);
  }
  return r;
}

// Accepts a date, a time, or a date followed by a time, with blanks around them. out is written
// only on success.
bool QKTryParseDateTime(std::string_view s, const TQKFormatSettings& fs, TQKTimeStamp& out) noexcept {
  size_t p = 0;
  auto skipBlanks = [&] { while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p; };
  auto readNum = [&](int& v, int& digits) {
    v = 0;
    digits = 0;
    // The read stops at nine digits, so the value never exceeds 999999999 and cannot overflow an
    // int.
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 9) {
      v = v * 10 + (s[p] - '0');
      ++p;
      ++digits;
    }
    return digits > 0;
  };
  // Field order of the short date format.
  char order[3];
  // Takes the first y, m and d runs of the short date format as the field order, so "dd/mm/yyyy"
  // gives d, m, y. If three are not found, year-month-day is used.
  int n = 0;
  for (char c : fs.shortDateFormat) {
    char lc = char(c | 0x20);
    if ((lc == 'y' || lc == 'm' || lc == 'd') && (n == 0 || order[n - 1] != lc) && n < 3) order[n++] = lc;
  }
  if (n != 3) { order[0] = 'y'; order[1] = 'm'; order[2] = 'd'; }

  // A text holding only a time keeps the QK_DATE_DELTA day.
  TQKTimeStamp ts = QKDayNumberToTimeStamp(QK_DATE_DELTA);
  skipBlanks();
  size_t start = p;
  int v0, d0;
  bool haveDate = false;
  // A date is tried only when the first number is followed by a date separator that is not also
  // the time separator, so "12:30" is read as a time. Otherwise parsing restarts at the same
  // place.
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
    // A year of two digits or fewer is put in a century: 49 becomes 2049 and 50 becomes 1950.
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
    // The hour is required, while minutes and seconds each follow only after a separator.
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
          // Any number of fraction digits is scaled to milliseconds: "5" gives 500, and "9999"
          // gives 999.9, which rounds to 1000 and is capped at 999.
          for (int k = 0; k < dg; ++k) f /= 10;
          // Rounded within its second: 23:59:59.9999 stays in that second
          // (and that day, and that year) instead of becoming midnight.
          ms = std::min(999, int(std::lround(f * 1000)));
        }
      }
    } else if (!haveDate) {
      // A bare number with no date and no time separator, such as "12", is rejected.
      return false;
    }
    skipBlanks();
    // 12 AM becomes hour 0 and 1 PM becomes 13; an hour of 12 or more is left unchanged by PM.
    if (p + 2 <= s.size() && QKSameTextNoCase(s.substr(p, 2), "AM")) { if (h == 12) h = 0; p += 2; }
    else if (p + 2 <= s.size() && QKSameTextNoCase(s.substr(p, 2), "PM")) { if (h < 12) h += 12; p += 2; }
    skipBlanks();
    // Trailing text, or an hour, minute or second out of range after the AM/PM adjustment, rejects
    // the whole input.
    if (p != s.size() || h > 23 || mi > 59 || sec > 59) return false;
    int64_t total = int64_t(h) * 3600000 + mi * 60000 + sec * 1000 + ms;
    // The time is added to the parsed date's day number.
    ts = FromDayAndMs(QKTimeStampToDayNumber(ts), total);
  } else if (!haveDate) {
    return false;
  }
  out = ts;
  return true;
}

}  // namespace qk
