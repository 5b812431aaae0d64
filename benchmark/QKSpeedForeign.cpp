/*
 * Serves libraries other than the benchmark's own. QKSpeedNativeTargetOf classifies a definition
 * with QKSpeedNativeDBMSOf and gathers its host, port, database and credentials.
 * QKSpeedPositionalSQL rewrites :name markers and records their names, which QKSpeedParamIndex
 * later maps back to positions. TQKSpeedCellDataSet has its subclass fill the reused member cell_
 * on every read, then converts by the cell's kind; text time stamps go through
 * QKSpeedParseTimeStamp.
 */
#include "benchmark/QKSpeedForeign.h"

#include <charconv>
#include <cmath>

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanUtil.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// A decimal number in text (a library that hands numbers over as text).
double ParseDouble(std::string_view s) noexcept {
  // Only a leading number is read: "12abc" gives 12. Text with no number, or one out of range,
  // gives 0.
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)p;
  return ec == std::errc() ? v : 0.0;
}

}  // namespace

// DriverID MySQL is checked first; otherwise the ODBCDriver prefix decides, without case. For
// example, "PostgreSQL Unicode" gives postgresql and "MariaDB Unicode" gives mysql. MSSQL_Demo,
// with no ODBCDriver, gives unknown.
TQKSpeedNativeDBMS QKSpeedNativeDBMSOf(const TQKSpeedConnectionDef& def) {
  if (SameText(def.Param("DriverID"), "MySQL")) return TQKSpeedNativeDBMS::mysql;
  const std::string driver = def.Param("ODBCDriver");
  if (StartsNoCase(driver, "PostgreSQL")) return TQKSpeedNativeDBMS::postgresql;
  if (StartsNoCase(driver, "SQLite")) return TQKSpeedNativeDBMS::sqlite;
  if (StartsNoCase(driver, "MariaDB") || StartsNoCase(driver, "MySQL")) return TQKSpeedNativeDBMS::mysql;
  return TQKSpeedNativeDBMS::unknown;
}

std::string_view QKSpeedNativeDBMSName(TQKSpeedNativeDBMS d) noexcept {
  switch (d) {
    case TQKSpeedNativeDBMS::sqlite: return "SQLite";
    case TQKSpeedNativeDBMS::postgresql: return "PostgreSQL";
    case TQKSpeedNativeDBMS::mysql: return "MySQL";
    default: return "unknown";
  }
}

TQKSpeedNativeTarget QKSpeedNativeTargetOf(const TQKSpeedConnectionDef& def) {
  TQKSpeedNativeTarget t;
  t.dbms = QKSpeedNativeDBMSOf(def);
  if (t.dbms == TQKSpeedNativeDBMS::unknown)
    throw EQKSpeedError("Definition [" + def.name + "] reaches no database that a native backend can open");
  // MySQL-style definitions name their server "Host".
  t.host = def.server.empty() ? def.Param("Host") : def.server;
  const std::string port = def.Param("Port");
  // No Port keeps 0. Otherwise the whole text must parse as an integer in 0..65535: "55432"
  // passes, while "5x", "-1" or "70000" raise.
  if (!port.empty()) {
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (ec != std::errc() || p != port.data() + port.size() || t.port < 0 || t.port > 65535)
      throw EQKSpeedError("Definition [" + def.name + "]: Port '" + port + "' is not a valid port");
  }
  t.database = QKExpandVariables(def.database);
  t.userName = def.userName;
  t.password = def.password;
  return t;
}

// Skips leading spaces, tabs, CR and LF. The next six characters must then spell select in any
// case and be followed by the end or a non-identifier character. "  SELECT*" is a query;
// "selected" and "with x as (select 1)" are not.
bool QKSpeedIsQuery(std::string_view sql) noexcept {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n')) ++i;
  static constexpr char kSelect[] = "select";
  for (size_t k = 0; k < 6; ++k) {
    if (i + k >= sql.size()) return false;
    char c = sql[i + k];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kSelect[k]) return false;
  }
  return i + 6 == sql.size() || !((sql[i + 6] >= 'a' && sql[i + 6] <= 'z') || (sql[i + 6] >= 'A' && sql[i + 6] <= 'Z') ||
                                 (sql[i + 6] >= '0' && sql[i + 6] <= '9') || sql[i + 6] == '_');
}

// Quoted runs ('', "", `` and []) are copied whole, an unclosed one up to the end, so markers
// inside them stay. Every marker gets its own position: "a=:A or b=:a" with dollar gives "a=$1 or
// b=$2" and names {A, a}.
std::string QKSpeedPositionalSQL(const std::string& sql, std::vector<std::string>& names, bool dollar) {
  names.clear();
  std::string out;
  out.reserve(sql.size() + 8);
  const size_t n = sql.size();
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t e = sql.find(close, i + 1);
      if (e == std::string::npos) e = n - 1;
      out.append(sql, i, e - i + 1);
      i = e;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      // This is checked before markers, so a cast such as x::int is not read as a marker named
      // int.
      out += "::";
      ++i;
    } else if (c == ':' && i + 1 < n && ident(sql[i + 1])) {
      size_t e = i + 1;
      while (e < n && ident(sql[e])) ++e;
      names.emplace_back(sql, i + 1, e - i - 1);
      if (dollar) {
        out += '$';
        out += std::to_string(names.size());
      } else {
        out += '?';
      }
      i = e - 1;
    } else {
      out += c;
    }
  }
  return out;
}

// The first match wins, so for a name repeated in the text only its first position is returned.
int QKSpeedParamIndex(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (SameText(names[i], name)) return int(i);
  throw EQKSpeedError("Parameter \"" + std::string(name) + "\" not found");
}

// A date is expected only when the text has at least 10 characters and '-' at index 4; otherwise
// it must start with HH:MM:SS. Each field needs exactly its digit count. On false, out may hold
// the fields parsed before the failure.
bool QKSpeedParseTimeStamp(std::string_view s, TQKTimeStamp& out) noexcept {
  out = TQKTimeStamp();
  size_t pos = 0;
  auto num = [&](size_t digits, int& v) {
    if (pos + digits > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  auto sep = [&](char c) {
    if (pos < s.size() && s[pos] == c) { ++pos; return true; }
    return false;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const bool hasDate = s.size() >= 10 && s[4] == '-';
  if (hasDate) {
    if (!num(4, y) || !sep('-') || !num(2, mo) || !sep('-') || !num(2, d)) return false;
    out.year = int16_t(y);
    out.month = uint16_t(mo);
    out.day = uint16_t(d);
    if (pos == s.size()) return true;
    if (!sep(' ') && !sep('T')) return false;
  }
  if (!num(2, h) || !sep(':') || !num(2, mi) || !sep(':') || !num(2, sec)) return false;
  out.hour = uint16_t(h);
  out.minute = uint16_t(mi);
  out.second = uint16_t(sec);
  if (sep('.')) {
    // Fractions to the millisecond, rounded half up from the next digit.
    uint32_t ms = 0;
    // ".5" gives 500, ".1234" gives 123 and ".1235" gives 124. ".9996" reaches 1000 and is held at
    // 999. Digits after the fourth are skipped.
    size_t k = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++k) {
      if (k < 3) ms = ms * 10 + uint32_t(s[pos] - '0');
      else if (k == 3 && s[pos] >= '5') ms += 1;
    }
    for (; k < 3; ++k) ms *= 10;
    if (ms >= 1000) ms = 999;
    out.fraction = ms;
  }
  return true;  // a time zone suffix, if any, is not part of the value
}

// ---------------------------------------------------------------------------
// Cell dataset
// ---------------------------------------------------------------------------

void TQKSpeedCellDataSet::FieldAsString(int field, std::string& out) {
  // Null gives an empty string. Text is copied out of the cell's view, which lasts only until the
  // next read.
  ReadCell(field, cell_);
  switch (cell_.kind) {
    case TQKSpeedCell::TKind::null: out.clear(); return;
    case TQKSpeedCell::TKind::text: out.assign(cell_.s.data(), cell_.s.size()); return;
    case TQKSpeedCell::TKind::integer: out = std::to_string(cell_.i); return;
    case TQKSpeedCell::TKind::real: out = TQKValue(cell_.d).AsString(); return;
    case TQKSpeedCell::TKind::stamp: out = TQKValue(cell_.ts).AsString(); return;
  }
}

// A time stamp gives its calendar value; null gives 0.
double TQKSpeedCellDataSet::FieldAsFloat(int field) {
  ReadCell(field, cell_);
  switch (cell_.kind) {
    case TQKSpeedCell::TKind::real: return cell_.d;
    case TQKSpeedCell::TKind::integer: return double(cell_.i);
    case TQKSpeedCell::TKind::text: return ParseDouble(cell_.s);
    case TQKSpeedCell::TKind::stamp: return QKTimeStampToCalendar(cell_.ts);
    default: return 0;
  }
}

// Text is first tried as a whole integer: "42" gives 42, while "42.7" falls through to ParseDouble
// and rounds to 43. Reals round with nearbyint, ties to even in the default mode, so 2.5 gives 2.
// Null and time stamps give 0.
int64_t TQKSpeedCellDataSet::FieldAsLargeInt(int field) {
  ReadCell(field, cell_);
  switch (cell_.kind) {
    case TQKSpeedCell::TKind::integer: return cell_.i;
    case TQKSpeedCell::TKind::real: return int64_t(std::nearbyint(cell_.d));
    case TQKSpeedCell::TKind::text: {
      int64_t v = 0;
      const auto [p, ec] = std::from_chars(cell_.s.data(), cell_.s.data() + cell_.s.size(), v);
      if (ec == std::errc() && p == cell_.s.data() + cell_.s.size()) return v;
      return int64_t(std::nearbyint(ParseDouble(cell_.s)));
    }
    default: return 0;
  }
}

// Text is read with '.' as the decimal point whatever the locale, and invalid text raises. Null
// and time stamps give an empty TQKBcd.
TQKBcd TQKSpeedCellDataSet::FieldAsBcd(int field) {
  ReadCell(field, cell_);
  TQKBcd b;
  switch (cell_.kind) {
    case TQKSpeedCell::TKind::text:
      if (!QKBcdFromText(cell_.s, '.', b))
        throw EQKConvertError("'" + std::string(cell_.s) + "' is not a valid BCD value");
      return b;
    case TQKSpeedCell::TKind::integer: return QKBcdFromInt64(cell_.i);
    case TQKSpeedCell::TKind::real: QKBcdFromDouble(cell_.d, b); return b;
    default: return b;
  }
}

// Results are scaled by 10000: integer 3 gives 30000 and real 1.23456 gives 12346. Text goes
// through FieldAsBcd, which reads the cell again, so its decimal digits never pass through a
// double.
int64_t TQKSpeedCellDataSet::FieldAsCurrency(int field) {
  ReadCell(field, cell_);
  switch (cell_.kind) {
    case TQKSpeedCell::TKind::integer: return cell_.i * 10000;
    case TQKSpeedCell::TKind::real: return int64_t(std::nearbyint(cell_.d * 10000.0));
    case TQKSpeedCell::TKind::text: {
      int64_t v = 0;
      QKBcdToCurrency(FieldAsBcd(field), v);
      return v;
    }
    default: return 0;
  }
}

// Text that QKSpeedParseTimeStamp rejects raises. Null and integer cells give an empty
// TQKTimeStamp.
TQKTimeStamp TQKSpeedCellDataSet::FieldAsSQLTimeStamp(int field) {
  ReadCell(field, cell_);
  switch (cell_.kind) {
    case TQKSpeedCell::TKind::stamp: return cell_.ts;
    case TQKSpeedCell::TKind::text: {
      TQKTimeStamp ts;
      if (!QKSpeedParseTimeStamp(cell_.s, ts))
        throw EQKConvertError("'" + std::string(cell_.s) + "' is not a valid time stamp");
      return ts;
    }
    case TQKSpeedCell::TKind::real: return QKCalendarToTimeStamp(cell_.d);
    default: return TQKTimeStamp();
  }
}

double TQKSpeedCellDataSet::FieldAsDateTime(int field) { return QKTimeStampToCalendar(FieldAsSQLTimeStamp(field)); }

}  // namespace qk

namespace qk {

// The position checks come first because QKSpeedParseTimeStamp also accepts a date or a time
// alone. Here a full date and time of at least 19 characters is required.
bool QKSpeedIsTimeStampText(std::string_view text) noexcept {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':')
    return false;
  TQKTimeStamp ts;
  return QKSpeedParseTimeStamp(text, ts);
}

}  // namespace qk
