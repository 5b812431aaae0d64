// Dates and times. Everything is computed on integers: a day number
// (1 = 0001-01-01, proleptic Gregorian calendar) and milliseconds of the day.
// The representations the rest of the library exchanges:
//   - TQKTimeStamp: the record, fraction in milliseconds;
//   - dtDateTime: double = day number * 86 400 000 + milliseconds of the day;
//   - dtDate: int32 day number; dtTime: int32 milliseconds since midnight;
//   - the calendar double: days since 1899-12-30 with the time as fraction;
//     dates before 1899-12-30 are negative with the time fraction added as a
//     positive magnitude (-1.25 = 1899-12-29 06:00).
// Conversions from floating values round to the nearest millisecond.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stan/nzQKStanIntf.h"

namespace qk {

inline constexpr int64_t QK_MSECS_PER_DAY = 86400000;
// Day number of 1899-12-30, the calendar double's day 0.
inline constexpr int32_t QK_DATE_DELTA = 693594;

bool QKIsLeapYear(int year) noexcept;
int QKDaysInMonth(int year, int month) noexcept;
bool QKIsValidDate(int year, int month, int day) noexcept;
bool QKIsValidTimeStamp(const TQKTimeStamp& ts) noexcept;
// Day number of a date (no validation).
int32_t QKEncodeDayNumber(int year, int month, int day) noexcept;
void QKDecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day) noexcept;
// 1 = Sunday .. 7 = Saturday.
int QKDayOfWeek(int32_t dayNumber) noexcept;

TQKTimeStamp QKMakeTimeStamp(int year, int month, int day, int hour = 0, int minute = 0,
                             int second = 0, int msec = 0) noexcept;
// A time stamp from a fraction in nanoseconds (ODBC), rounded to the nearest
// millisecond with the carry propagated into the seconds, days, and so on.
TQKTimeStamp QKTimeStampFromNanos(int year, int month, int day, int hour, int minute, int second,
                                  uint32_t nanos) noexcept;

int32_t QKTimeStampToDayNumber(const TQKTimeStamp& ts) noexcept;
TQKTimeStamp QKDayNumberToTimeStamp(int32_t dayNumber) noexcept;
// Milliseconds of the day of a time stamp record (fraction + seconds ...).
int32_t QKTimeStampToMSecs(const TQKTimeStamp& ts) noexcept;
// 1899-12-30 plus the milliseconds (which may exceed one day).
TQKTimeStamp QKMSecsToTimeStamp(int64_t msecs) noexcept;

// dtDateTime <-> time stamp.
double QKTimeStampToDateTime(const TQKTimeStamp& ts) noexcept;
TQKTimeStamp QKDateTimeToTimeStamp(double dt) noexcept;
// The dtDateTime value as an exact integer.
int64_t QKTimeStampToTotalMSecs(const TQKTimeStamp& ts) noexcept;
TQKTimeStamp QKTotalMSecsToTimeStamp(int64_t total) noexcept;

// Calendar double <-> time stamp, day number and milliseconds.
double QKTimeStampToCalendar(const TQKTimeStamp& ts) noexcept;
TQKTimeStamp QKCalendarToTimeStamp(double v) noexcept;
int32_t QKCalendarToDayNumber(double v) noexcept;
double QKDayNumberToCalendar(int32_t dayNumber) noexcept;
int32_t QKCalendarToMSecs(double v) noexcept;  // v is a time of day
double QKMSecsToCalendar(int64_t msecs) noexcept;

// The current local time.
TQKTimeStamp QKNow() noexcept;

// Formats with the tokens yyyy, yy, m, mm, mmm, mmmm, d, dd, ddd, dddd, h, hh,
// n, nn, s, ss, z, zzz, am/pm; "/" and ":" stand for the settings' date and
// time separators; text in quotes is copied.
std::string QKFormatDateTime(std::string_view format, const TQKTimeStamp& ts,
                             const TQKFormatSettings& fs);
// Short date, a blank and the long time; the time is left out at midnight.
std::string QKDateTimeToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs);
std::string QKDateToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs);
std::string QKTimeToText(const TQKTimeStamp& ts, const TQKFormatSettings& fs);
// Reads a date, a time, or a date and a time, in the order of the settings'
// short date format (numeric fields; a 2-digit year is taken in 1950-2049),
// the time as h[:n[:s[.z]]] with optional AM/PM. False for invalid text.
bool QKTryParseDateTime(std::string_view text, const TQKFormatSettings& fs, TQKTimeStamp& out) noexcept;

}  // namespace qk
