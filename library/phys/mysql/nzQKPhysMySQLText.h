// Statement texts for MySQL servers without server-side parameters: the
// marker scan that follows MySQL's lexer, literals of parameter values, and
// the multi-row INSERT form of an array insert.
//
// Scan rules (MySQL's lexer): '...' and "..." strings end at an undoubled
// quote, a backslash escapes the next byte (unless the server runs with
// NO_BACKSLASH_ESCAPES); `...` identifiers end at an undoubled back quote;
// "-- " (two dashes and a blank, a control character or the end), "#" and
// "/* */" comments. A "?" in any of them is text; every other "?" is a
// parameter marker. An unterminated string or comment runs to the end.
//
// The plan is made once per prepared text; substitution then writes into
// one caller-reserved buffer with no allocation per value.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"

namespace qk {

class TMySQLSession;

// ---------------------------------------------------------------------------
// Scan and plan
// ---------------------------------------------------------------------------

struct TMySQLTextPlan {
  std::string text;                // the prepared text
  std::vector<uint32_t> markers;   // byte offsets of the "?" markers, in order
  // The text starts with INSERT or REPLACE and its tail after the first
  // top-level VALUES is exactly one balanced tuple holding every marker
  // (blanks may follow; nothing else: no ON DUPLICATE KEY UPDATE, ";",
  // comment or second tuple). Only then may rows be sent as one statement.
  bool multiRow = false;
  uint32_t valuesPos = 0;          // offset of VALUES (0 = none found)
  uint32_t tupleBegin = 0;         // offset of the tuple's "("
  uint32_t tupleEnd = 0;           // one past its ")"
  size_t MarkerCount() const noexcept { return markers.size(); }
};

// Scans `sql` (see the rules above).
TMySQLTextPlan MySQLPlanText(std::string_view sql, bool backslashEscapes = true);
// Only the marker offsets.
void MySQLFindMarkers(std::string_view sql, std::vector<uint32_t>& out, bool backslashEscapes = true);

// The one table a single-table INSERT, REPLACE, UPDATE or DELETE writes:
// "INSERT [modifiers] [INTO] t ...", "UPDATE [modifiers] t SET ...",
// "DELETE [modifiers] FROM t" followed by WHERE, ORDER, LIMIT, RETURNING or
// the end; t a name or db.name, plain or in back quotes. False for every
// other form (aliases, joins, several tables, a leading comment).
bool MySQLTargetTable(std::string_view sql, std::string& db, std::string& table);

// Raises 1103 "Error in parameter [name] definition. ..." when the plan's
// marker count differs from the number of parameters given. `name` names
// the first parameter without a marker, or is empty when markers are left
// without a parameter. Returns false when an error handler swallowed it.
bool MySQLCheckMarkerCount(const TMySQLTextPlan& plan, size_t paramCount, std::string_view name,
                           IQKUnknown* ctx);

// Appends the text with marker i replaced by what writeParam(out, i) writes.
template <class WriteParam>
void MySQLSubstitute(const TMySQLTextPlan& plan, std::string& out, WriteParam&& writeParam) {
  size_t from = 0;
  for (size_t i = 0; i < plan.markers.size(); ++i) {
    out.append(plan.text, from, plan.markers[i] - from);
    writeParam(out, i);
    from = plan.markers[i] + 1;
  }
  out.append(plan.text, from, std::string::npos);
}

// Appends one multi-row INSERT (plan.multiRow must be true): the text up to
// the tuple, then the tuple for rows firstRow, firstRow + 1, ... separated by
// ",", with writeParam(out, row, markerIndex) for each marker; then the text
// after the tuple. Stops before a row whose tuple would take the statement
// past maxBytes (always at least one row). Returns the next row not sent.
template <class WriteParam>
size_t MySQLAppendMultiRow(const TMySQLTextPlan& plan, std::string& out, size_t firstRow,
                           size_t endRow, size_t maxBytes, WriteParam&& writeParam) {
  const std::string_view text(plan.text);
  const std::string_view tail = text.substr(plan.tupleEnd);
  out.append(text.substr(0, plan.tupleBegin));
  size_t row = firstRow;
  for (; row < endRow; ++row) {
    const size_t mark = out.size();
    if (row != firstRow) out += ',';
    size_t from = plan.tupleBegin;
    for (size_t i = 0; i < plan.markers.size(); ++i) {
      out.append(text.substr(from, plan.markers[i] - from));
      writeParam(out, row, i);
      from = plan.markers[i] + 1;
    }
    out.append(text.substr(from, plan.tupleEnd - from));
    if (row != firstRow && out.size() + tail.size() > maxBytes) {
      out.resize(mark);
      break;
    }
  }
  out.append(tail);
  return row;
}

// ---------------------------------------------------------------------------
// Literals (all locale-free)
// ---------------------------------------------------------------------------

// The string escaper of a connection: mysql_real_escape_string under the
// connection's character set. dst has room for 2 * len + 1 bytes.
struct TMySQLEscaper {
  void* ctx = nullptr;
  size_t (*fn)(void* ctx, char* dst, const char* src, size_t len) = nullptr;
  size_t operator()(char* dst, const char* src, size_t len) const { return fn(ctx, dst, src, len); }
};
TMySQLEscaper MySQLSessionEscaper(TMySQLSession& session) noexcept;

inline void MySQLAppendNull(std::string& out) { out.append("NULL", 4); }

template <class I>
inline void MySQLAppendInteger(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}
inline void MySQLAppendInt(std::string& out, int64_t v) { MySQLAppendInteger(out, v); }
inline void MySQLAppendUInt(std::string& out, uint64_t v) { MySQLAppendInteger(out, v); }

// Booleans: 1 / 0 suit BOOL, TINYINT(1) and BIT(1) columns and every
// sql_mode; 'Y' / 'N' suit only ENUM('Y','N') columns.
enum class TMySQLBoolStyle : uint8_t { bsNumber, bsYN };
inline void MySQLAppendBool(std::string& out, bool v, TMySQLBoolStyle style = TMySQLBoolStyle::bsNumber) {
  if (style == TMySQLBoolStyle::bsNumber) out += v ? '1' : '0';
  else out.append(v ? "'Y'" : "'N'", 3);
}

// Shortest round-trip text; false (nothing written) for NaN and infinities,
// which MySQL cannot store.
bool MySQLAppendDouble(std::string& out, double v);
// Currency: the 64-bit value in units of 1/10000.
void MySQLAppendCurrency(std::string& out, int64_t v);
void MySQLAppendBcd(std::string& out, const TQKBcd& v);
// The same decimal text written at `out`, which has room for
// kMySQLBcdTextMax bytes; answers the length written.
inline constexpr size_t kMySQLBcdTextMax = 68;  // the room QKBcdToChars asks for
size_t MySQLWriteBcd(char* out, const TQKBcd& v) noexcept;
// A decimal without fraction digits other than zeros whose value fits 64
// bits, as that integer (the number its text reads as); false otherwise.
bool MySQLBcdWhole(const TQKBcd& v, int64_t& out) noexcept;
// 'YYYY-MM-DD'; false for a year outside 0..9999.
bool MySQLAppendDate(std::string& out, int year, int month, int day);
// 'YYYY-MM-DD HH:MM:SS' with ".fff" when there are milliseconds.
bool MySQLAppendDateTime(std::string& out, const TQKTimeStamp& ts);
// 'YYYYMMDDHHMMSS' (the time-stamp literal of servers before 4.1).
bool MySQLAppendCompactTimeStamp(std::string& out, const TQKTimeStamp& ts);
// A TIME value from signed milliseconds: '[-]HH:MM:SS[.fff]', hours may
// exceed 23.
void MySQLAppendTime(std::string& out, int64_t msecs);
// 'escaped bytes' through the connection's escaper.
void MySQLAppendString(std::string& out, std::string_view bytes, const TMySQLEscaper& escape);
// `name` in back quotes with every back quote doubled (names in SHOW and
// savepoint statements).
void MySQLAppendIdentifier(std::string& out, std::string_view name);
// X'hex' (X'' when empty): bytes reach the server unchanged, zero bytes too.
void MySQLAppendBinary(std::string& out, std::string_view bytes);

}  // namespace qk
