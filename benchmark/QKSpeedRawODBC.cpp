/*
 * Runs benchmark statements straight against an ODBC driver manager through the call layer. A
 * statement object turns ":name" markers into "?", binds each parameter as a column-wise array so
 * one SQLExecute runs every array row, and binds result columns in blocks of rows or reads them
 * per row. Calls go in the order SetConnection, SetSQL, DefineParam for each marker, SetParamValue
 * per row, then Execute or Open, Next and the field readers. The connection class builds a
 * connection string from a definition and owns library, environment and connection in that order.
 * A generator session runs direct SQL, row counts and array inserts from generator data.
 */
#include "benchmark/QKSpeedRawODBC.h"

#include <dlfcn.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanUtil.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

// Compares case-insensitively but folds only ASCII A to Z, so other bytes must match exactly and
// texts of different length never match. It matches parameter names and driver IDs.
bool SameText(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A statement handle of the call layer.
class TStmtHandle : public TODBCHandle {
 public:
  // The handle is allocated here, on the connection's library, so a TStmtHandle is ready to use
  // from construction on and lives as long as this object.
  explicit TStmtHandle(TODBCConnection& c) : TODBCHandle(SQL_HANDLE_STMT, c.Lib(), &c, nullptr) { Allocate(); }
  ~TStmtHandle() override = default;

 protected:
  // Reads the statement attribute as an unsigned integer; any failure of SQLGetStmtAttr goes
  // through Check.
  SQLULEN GetIntAttr(SQLINTEGER attr) override {
    SQLULEN v = 0;
    Check(Fns().SQLGetStmtAttr(Handle(), attr, &v, SQL_IS_UINTEGER, nullptr));
    return v;
  }
  // Statement string attributes are not read here: the result is always empty.
  std::string GetStrAttr(SQLINTEGER) override { return {}; }
  // Strings are passed as null-terminated (SQL_NTS); every other value is passed as
  // SQL_IS_POINTER.
  void SetAttr(SQLINTEGER attr, SQLPOINTER value, bool isString) override {
    Check(Fns().SQLSetStmtAttr(Handle(), attr, value, isString ? SQL_NTS : SQL_IS_POINTER));
  }
};

// Rows per SQLFetch when all rows are to be fetched and no column needs SQLGetData.
constexpr SQLULEN kBlockRows = 1000;
// The generator also uses this bound to pick SQL_LONGVARCHAR for long text parameters.
constexpr SQLULEN kLongThreshold = 4000;  // longer text columns are read with SQLGetData

// ":name" markers become "?"; quoted text, quoted names and "::" stay.
std::string ToMarkers(const std::string& sql, std::vector<std::string>& names) {
  // Names come back in marker order, duplicates kept. Example: "SELECT x::int FROM t WHERE a = :id
  // AND b = ':no'" becomes "SELECT x::int FROM t WHERE a = ? AND b = ':no'" with names {"id"}.
  names.clear();
  std::string out;
  out.reserve(sql.size());
  const size_t n = sql.size();
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = sql[i];
    // A quoted part is copied up to the next closing character. A doubled quote simply closes and
    // reopens, which copies the same text, and an unclosed quote copies the rest of the text.
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t e = sql.find(close, i + 1);
      if (e == std::string::npos) e = n - 1;
      out.append(sql, i, e - i + 1);
      i = e;
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      out += "::";
      ++i;
    } else if (c == ':' && i + 1 < n && ident(sql[i + 1])) {
      size_t e = i + 1;
      while (e < n && ident(sql[e])) ++e;
      names.emplace_back(sql, i + 1, e - i - 1);
      out += '?';
      // One short of the end, because the loop's ++i moves past the name.
      i = e - 1;
    } else {
      out += c;
    }
  }
  return out;
}

SQL_TIMESTAMP_STRUCT ToODBC(const TQKTimeStamp& t) noexcept {
  SQL_TIMESTAMP_STRUCT s{};
  s.year = t.year;
  s.month = t.month;
  s.day = t.day;
  s.hour = t.hour;
  s.minute = t.minute;
  s.second = t.second;
  // Example: a fraction of 250 becomes 250000000.
  s.fraction = t.fraction * 1000000u;  // milliseconds -> nanoseconds
  return s;
}

TQKTimeStamp FromODBC(const SQL_TIMESTAMP_STRUCT& s) noexcept {
  TQKTimeStamp t;
  t.year = s.year;
  t.month = s.month;
  t.day = s.day;
  t.hour = s.hour;
  t.minute = s.minute;
  t.second = s.second;
  // Anything below a millisecond is dropped: 123456789 becomes 123.
  t.fraction = s.fraction / 1000000u;
  return t;
}

// One parameter: column-wise arrays bound once.
struct TParam {
  std::string name;
  SQLSMALLINT cType = SQL_C_CHAR;
  SQLSMALLINT sqlType = SQL_VARCHAR;
  SQLULEN columnSize = 0;
  SQLSMALLINT digits = 0;
  // Zero means the parameter has no data type yet; BindParams refuses such a parameter.
  SQLLEN width = 0;          // bytes per row
  std::vector<char> data;    // rows x width
  std::vector<SQLLEN> ind;   // rows
};

// One result column.
struct TColumn {
  // The kind picks the C type and the read path; only longText is never bound and lives in `big`.
  enum class TKind : uint8_t { integer, float64, decimal, stamp, text, longText };
  TKind kind = TKind::text;
  TQKFieldType fieldType = ftString;
  SQLSMALLINT cType = SQL_C_CHAR;
  SQLLEN width = 0;
  bool bound = true;          // false: read with SQLGetData per row
  std::vector<char> data;     // block rows x width (bound) or 1 x width
  std::vector<SQLLEN> ind;
  std::vector<char> big;      // long text of the current row (capacity kept)
  // Byte length of the text in `big`; 0 for NULL.
  SQLLEN bigLen = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The statement: prepared command, parameter arrays, bound result columns
// ---------------------------------------------------------------------------
class TQKSpeedRawODBCStatement : public IQKSpeedDataSet {
 public:
  // Set by SetConnection; Prepare throws while it is null.
  TQKSpeedRawODBCConnection* conn = nullptr;
  // With true, and no column needing SQLGetData, Describe binds 1000-row blocks. ConfigureFetch
  // unprepares when this changes, so the next Describe uses the new block size.
  bool fetchAll = false;

  // The same text on a prepared handle keeps the prepared command. Any other text unprepares and
  // resets every parameter to untyped (width 0), so each marker must be defined again before
  // Prepare can bind.
  void SetSQL(const std::string& text) {
    if (text == sql_ && handle_) return;
    Unprepare();
    sql_ = text;
    odbcSql_ = ToMarkers(text, names_);
    // A name used twice gets two slots with the same name; DefineParam's loop types both.
    params_.assign(names_.size(), TParam());
    for (size_t i = 0; i < names_.size(); ++i) params_[i].name = names_[i];
    paramsDefined_ = false;
  }
  const std::string& SQL() const noexcept { return sql_; }

  // Types every parameter whose name matches, ignoring case, and gives it `rows` cells that all
  // start as NULL. Example: ftString, size 20, rows 3 gives columnSize 20 and width 21, so data is
  // 63 bytes. Size 0 gives 255 and width 256. A rows value below 1 counts as 1.
  void DefineParam(const std::string& name, TQKFieldType type, int32_t size, int rows) {
    bool found = false;
    for (TParam& p : params_) {
      if (!SameText(p.name, name)) continue;
      found = true;
      switch (type) {
        case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint:
          p.cType = SQL_C_SBIGINT; p.sqlType = SQL_BIGINT; p.width = sizeof(int64_t); break;
        case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd:
          p.cType = SQL_C_DOUBLE; p.sqlType = SQL_DOUBLE; p.width = sizeof(double); break;
        case ftDate: case ftTime: case ftDateTime: case ftTimeStamp:
          // 23 characters and 3 fractional digits describe a timestamp with millisecond precision.
          p.cType = SQL_C_TYPE_TIMESTAMP; p.sqlType = SQL_TYPE_TIMESTAMP; p.columnSize = 23; p.digits = 3;
          p.width = sizeof(SQL_TIMESTAMP_STRUCT); break;
        default:
          p.cType = SQL_C_CHAR; p.sqlType = SQL_VARCHAR;
          p.columnSize = SQLULEN(size > 0 ? size : 255);
          p.width = SQLLEN(p.columnSize) + 1;
          break;
      }
      const size_t n = size_t(rows < 1 ? 1 : rows);
      p.data.assign(n * size_t(p.width), 0);
      p.ind.assign(n, SQL_NULL_DATA);
    }
    if (!found) throw EQKSpeedError("Parameter \"" + name + "\" not found");
    rows_ = rows < 1 ? 1 : rows;
    // assign may have moved the buffers, so a prepared handle is bound again to the new addresses.
    if (handle_) BindParams();
  }

  // Writes one cell of the bound arrays in place, so the next SQLExecute sends it without
  // rebinding. NULL and empty values only set the indicator. A text must be shorter than the
  // width: with width 21, 20 bytes fit and 21 throw. The indicator holds the byte length, and a
  // terminator is written after the text.
  void SetParamValue(int index, int row, const TQKValue& v) {
    if (index < 0 || size_t(index) >= params_.size())
      throw EQKSpeedError("Parameter index " + std::to_string(index) + " out of bounds");
    TParam& p = params_[size_t(index)];
    if (row < 0 || size_t(row) >= p.ind.size())
      throw EQKSpeedError("Parameter row " + std::to_string(row) + " out of bounds");
    char* cell = p.data.data() + size_t(row) * size_t(p.width);
    if (v.IsNull() || v.IsEmpty()) {
      p.ind[size_t(row)] = SQL_NULL_DATA;
      return;
    }
    switch (p.cType) {
      case SQL_C_SBIGINT: { const int64_t x = v.AsInt64(); std::memcpy(cell, &x, sizeof x); p.ind[size_t(row)] = 0; break; }
      case SQL_C_DOUBLE: { const double x = v.AsDouble(); std::memcpy(cell, &x, sizeof x); p.ind[size_t(row)] = 0; break; }
      case SQL_C_TYPE_TIMESTAMP: {
        const SQL_TIMESTAMP_STRUCT s = ToODBC(QKCalendarToTimeStamp(v.AsDateTime()));
        std::memcpy(cell, &s, sizeof s);
        p.ind[size_t(row)] = 0;
        break;
      }
      default: {
        const std::string s = v.AsString();
        if (SQLLEN(s.size()) >= p.width)
          throw EQKSpeedError("Value of parameter \"" + p.name + "\" is longer than " +
                              std::to_string(p.width - 1) + " bytes");
        std::memcpy(cell, s.data(), s.size());
        cell[s.size()] = 0;
        p.ind[size_t(row)] = SQLLEN(s.size());
      }
    }
  }

  // at() throws on a bad index. A row past the array, or a NULL cell, gives Null. Text is read
  // back by its indicator length.
  TQKValue ParamValue(int index, int row) const {
    const TParam& p = params_.at(size_t(index));
    if (size_t(row) >= p.ind.size() || p.ind[size_t(row)] == SQL_NULL_DATA) return TQKValue::Null();
    const char* cell = p.data.data() + size_t(row) * size_t(p.width);
    switch (p.cType) {
      case SQL_C_SBIGINT: { int64_t x; std::memcpy(&x, cell, sizeof x); return TQKValue(x); }
      case SQL_C_DOUBLE: { double x; std::memcpy(&x, cell, sizeof x); return TQKValue(x); }
      case SQL_C_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT s; std::memcpy(&s, cell, sizeof s);
        return TQKValue::DateTime(QKTimeStampToCalendar(FromODBC(s)));
      }
      default: return TQKValue(std::string(cell, size_t(p.ind[size_t(row)])));
    }
  }

  void Prepare() {
    // Preparing an already prepared statement does nothing.
    if (handle_) return;
    TODBCConnection& c = conn ? conn->Handle() : throw EQKSpeedError("The dataset has no connection");
    handle_ = std::make_unique<TStmtHandle>(c);
    if (!handle_->Check(Fns().SQLPrepare(handle_->Handle(), (SQLCHAR*)odbcSql_.data(), SQLINTEGER(odbcSql_.size()))))
      return;
    // Columns are described again on the first Open after each prepare.
    described_ = false;
    // Binding needs every parameter to have a data type; BindParams throws otherwise.
    if (!params_.empty()) BindParams();
  }

  // Frees the handle and the column plan, so the next Prepare and Open start again from scratch.
  // Parameter arrays and their types are kept and bound again at the next Prepare.
  void Unprepare() noexcept {
    CloseCursor();
    handle_.reset();
    described_ = false;
    cols_.clear();
  }

  // Executes a command that returns no rows for all `rows` parameter rows.
  void ExecuteRows() {
    // Prepares on demand; an open cursor is closed so the handle can execute again.
    if (!handle_) Prepare();
    CloseCursor();
    SQLRETURN rc = Fns().SQLExecute(handle_->Handle());
    // SQL_NO_DATA is accepted: ODBC returns it for an update or delete that touches no rows.
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA && !handle_->Check(rc)) return;
    // Rows are checked only up to the count the driver reports as processed; the row number in the
    // message counts from 0.
    for (SQLULEN i = 0; i < processed_ && i < status_.size(); ++i)
      if (status_[i] == SQL_PARAM_ERROR)
        throw EQKSpeedError("Row " + std::to_string(i) + " of the parameter array failed");
    // A result the command produced (row counts of a batch) is discarded.
    Fns().SQLFreeStmt(handle_->Handle(), SQL_CLOSE);
  }

  // IQKSpeedDataSet
  void Open() override {
    // An open result is kept as it is; Close must come first before running the command again.
    if (active_) return;
    if (!handle_) Prepare();
    SQLRETURN rc = Fns().SQLExecute(handle_->Handle());
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA && !handle_->Check(rc)) return;
    active_ = true;
    cursorOpen_ = true;
    // The columns are described once, after the first execution, when the result exists.
    if (!described_) Describe();
    // An empty result sets Eof at once and gives its cursor back.
    FetchBlock();
  }
  void Close() override { CloseCursor(); }
  bool Active() const override { return active_; }
  bool Eof() const override { return eof_; }
  // Within a block only pos_ moves. Example with 1000-row blocks: pos_ 999 goes to 1000, which
  // reaches fetched_, so the next block is fetched. With one-row blocks every Next fetches, and
  // FetchBlock loads the unbound columns itself.
  void Next() override {
    if (eof_) return;
    if (++pos_ >= fetched_) FetchBlock();
    else LoadUnbound();
  }
  int FieldCount() const override { return int(cols_.size()); }
  TQKFieldType FieldDataType(int f) const override { return Col(f).fieldType; }

  // NULL gives an empty string. Text and decimal values are copied by indicator length, decimals
  // as the driver's text, and numbers and stamps are formatted through TQKValue.
  void FieldAsString(int f, std::string& out) override {
    const TColumn& c = Col(f);
    const SQLLEN ind = Ind(c);
    if (ind == SQL_NULL_DATA) { out.clear(); return; }
    switch (c.kind) {
      case TColumn::TKind::longText: out.assign(c.big.data(), size_t(c.bigLen)); return;
      case TColumn::TKind::text: case TColumn::TKind::decimal: out.assign(Cell(c), size_t(ind)); return;
      case TColumn::TKind::integer: out = std::to_string(Int(c)); return;
      case TColumn::TKind::float64: out = TQKValue(Dbl(c)).AsString(); return;
      case TColumn::TKind::stamp: out = TQKValue(Stamp(c)).AsString(); return;
    }
  }
  // Goes through FieldAsLargeInt, so floats and text are rounded first and then narrowed to 32
  // bits.
  int32_t FieldAsInteger(int f) override { return int32_t(FieldAsLargeInt(f)); }
  // Any nonzero value is true, after the same rounding as FieldAsLargeInt.
  bool FieldAsBoolean(int f) override { return FieldAsLargeInt(f) != 0; }
  // NULL gives 0. A stamp gives its calendar number, and text is parsed by TQKValue.
  double FieldAsFloat(int f) override {
    const TColumn& c = Col(f);
    if (Ind(c) == SQL_NULL_DATA) return 0;
    switch (c.kind) {
      case TColumn::TKind::float64: return Dbl(c);
      case TColumn::TKind::integer: return double(Int(c));
      case TColumn::TKind::decimal: return QKBcdToDouble(FieldAsBcd(f));
      case TColumn::TKind::stamp: return QKTimeStampToCalendar(Stamp(c));
      default: { std::string s; FieldAsString(f, s); return TQKValue(s).AsDouble(); }
    }
  }
  // Scaled by 10000: integer 7 gives 70000, and float 1.23456 gives 12345.6, which rounds to
  // 12346. Decimals go through BCD, so their digits avoid binary rounding.
  int64_t FieldAsCurrency(int f) override {
    const TColumn& c = Col(f);
    if (Ind(c) == SQL_NULL_DATA) return 0;
    if (c.kind == TColumn::TKind::decimal) { int64_t v = 0; QKBcdToCurrency(FieldAsBcd(f), v); return v; }
    if (c.kind == TColumn::TKind::integer) return Int(c) * 10000;
    return int64_t(std::nearbyint(FieldAsFloat(f) * 10000.0));
  }
  // Decimal text is parsed with '.' as separator, and text that fails throws EQKConvertError
  // quoting it. NULL gives a default TQKBcd.
  TQKBcd FieldAsBcd(int f) override {
    const TColumn& c = Col(f);
    const SQLLEN ind = Ind(c);
    TQKBcd b;
    if (ind == SQL_NULL_DATA) return b;
    if (c.kind == TColumn::TKind::decimal) {
      if (!QKBcdFromText(std::string_view(Cell(c), size_t(ind)), '.', b))
        throw EQKConvertError("'" + std::string(Cell(c), size_t(ind)) + "' is not a valid BCD value");
      return b;
    }
    if (c.kind == TColumn::TKind::integer) return QKBcdFromInt64(Int(c));
    QKBcdFromDouble(FieldAsFloat(f), b);
    return b;
  }
  double FieldAsDateTime(int f) override { return QKTimeStampToCalendar(FieldAsSQLTimeStamp(f)); }
  // Other kinds go through FieldAsFloat and nearbyint, so 2.7 gives 3 in the default rounding
  // mode.
  int64_t FieldAsLargeInt(int f) override {
    const TColumn& c = Col(f);
    if (Ind(c) == SQL_NULL_DATA) return 0;
    if (c.kind == TColumn::TKind::integer) return Int(c);
    return int64_t(std::nearbyint(FieldAsFloat(f)));
  }
  // A stamp column is returned directly; any other kind is formatted as text and parsed, and NULL
  // gives a default TQKTimeStamp.
  TQKTimeStamp FieldAsSQLTimeStamp(int f) override {
    const TColumn& c = Col(f);
    if (Ind(c) == SQL_NULL_DATA) return TQKTimeStamp();
    if (c.kind == TColumn::TKind::stamp) return Stamp(c);
    std::string s;
    FieldAsString(f, s);
    return TQKValue(s).AsTimeStamp();
  }
  // There are no controls to switch, so both calls do nothing.
  void DisableControls() override {}
  void EnableControls() override {}

 private:
  // Goes through conn->Handle(), which throws while the connection is not open.
  TODBCEntryPoints& Fns() const { return conn->Handle().Fns(); }

  // Parameter i is bound as number i + 1, which follows the order of the markers. The paramset
  // size of rows_ lets one SQLExecute send every array row.
  void BindParams() {
    TODBCEntryPoints& fns = Fns();
    for (size_t i = 0; i < params_.size(); ++i) {
      TParam& p = params_[i];
      if (p.width == 0) throw EQKSpeedError("Parameter \"" + p.name + "\" has no data type");
      if (!handle_->Check(fns.SQLBindParameter(handle_->Handle(), SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, p.cType,
                                               p.sqlType, p.columnSize, p.digits, p.data.data(), p.width,
                                               p.ind.data())))
        return;
    }
    // status_ is sized before its address is handed to the driver; the driver writes into it and
    // into processed_ during SQLExecute.
    status_.assign(size_t(rows_), 0);
    processed_ = 0;
    handle_->SetIntAttribute(SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN);
    handle_->SetIntAttribute(SQL_ATTR_PARAMSET_SIZE, SQLULEN(rows_));
    handle_->SetPtrAttribute(SQL_ATTR_PARAM_STATUS_PTR, status_.data());
    handle_->SetPtrAttribute(SQL_ATTR_PARAMS_PROCESSED_PTR, &processed_);
  }

  // The result description, read once per prepared command: a plan and a
  // binding per column.
  void Describe() {
    // Runs after execution, so SQLNumResultCols sees the result's columns.
    TODBCEntryPoints& fns = Fns();
    SQLSMALLINT n = 0;
    if (!handle_->Check(fns.SQLNumResultCols(handle_->Handle(), &n))) return;
    cols_.assign(size_t(n), TColumn());
    bool anyLong = false;
    for (SQLSMALLINT i = 0; i < n; ++i) {
      SQLCHAR name[256];
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!handle_->Check(fns.SQLDescribeCol(handle_->Handle(), SQLUSMALLINT(i + 1), name, sizeof name, &nameLen,
                                             &type, &size, &digits, &nullable)))
        return;
      TColumn& c = cols_[size_t(i)];
      switch (type) {
        case SQL_BIT: c.kind = TColumn::TKind::integer; c.fieldType = ftBoolean; break;
        case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER:
          c.kind = TColumn::TKind::integer; c.fieldType = ftInteger; break;
        case SQL_BIGINT: c.kind = TColumn::TKind::integer; c.fieldType = ftLargeint; break;
        case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE:
          c.kind = TColumn::TKind::float64; c.fieldType = ftFloat; break;
        case SQL_NUMERIC: case SQL_DECIMAL:
          c.kind = TColumn::TKind::decimal; c.fieldType = ftFMTBcd;
          // Example: NUMERIC(10,2) gives 13 bytes; a size of 0, or 64 and above, gives 67.
          c.width = SQLLEN(size > 0 && size < 64 ? size : 64) + 3;
          break;
        case SQL_TYPE_DATE: case SQL_TYPE_TIME: case SQL_TYPE_TIMESTAMP: case SQL_DATE: case SQL_TIME:
        case SQL_TIMESTAMP:
          c.kind = TColumn::TKind::stamp; c.fieldType = ftTimeStamp; break;
        case SQL_CHAR: case SQL_VARCHAR: case SQL_WCHAR: case SQL_WVARCHAR:
          // A size of 0 (unknown) or above 4000 makes the column long text. VARCHAR(100) gets 401
          // bytes.
          if (size > 0 && size <= kLongThreshold) {
            c.kind = TColumn::TKind::text;
            c.fieldType = ftString;
            c.width = SQLLEN(size) * 4 + 1;  // UTF-8: up to four bytes a character
            break;
          }
          [[fallthrough]];
        default:
          c.kind = TColumn::TKind::longText;
          c.fieldType = ftMemo;
          break;
      }
      // Every integer kind is read as a 64-bit value whatever its SQL width; text, decimal and
      // long text are read as characters.
      switch (c.kind) {
        case TColumn::TKind::integer: c.cType = SQL_C_SBIGINT; c.width = sizeof(int64_t); break;
        case TColumn::TKind::float64: c.cType = SQL_C_DOUBLE; c.width = sizeof(double); break;
        case TColumn::TKind::stamp: c.cType = SQL_C_TYPE_TIMESTAMP; c.width = sizeof(SQL_TIMESTAMP_STRUCT); break;
        default: c.cType = SQL_C_CHAR; break;
      }
      // SQLGetData reads columns in ascending order after the bound ones:
      // from the first long column on, every column is read per row.
      if (c.kind == TColumn::TKind::longText) anyLong = true;
      // Example: (id INT, note TEXT, n INT) binds id; note and n are read with SQLGetData, in that
      // order, for every row.
      c.bound = !anyLong;
    }
    // A block of rows only where no column needs SQLGetData.
    block_ = (fetchAll && !anyLong) ? kBlockRows : 1;
    for (size_t i = 0; i < cols_.size(); ++i) {
      TColumn& c = cols_[i];
      // Unbound columns get buffers for one row; long text gets no data buffer, because `big`
      // holds its value.
      const size_t rows = c.bound ? size_t(block_) : 1;
      if (c.kind != TColumn::TKind::longText) c.data.assign(rows * size_t(c.width), 0);
      c.ind.assign(rows, SQL_NULL_DATA);
      if (c.bound &&
          !handle_->Check(fns.SQLBindCol(handle_->Handle(), SQLUSMALLINT(i + 1), c.cType, c.data.data(), c.width,
                                         c.ind.data())))
        return;
    }
    // Column-wise binding with block_ rows; after each SQLFetch the driver writes the number of
    // rows into fetched_.
    handle_->SetIntAttribute(SQL_ATTR_ROW_BIND_TYPE, SQL_BIND_BY_COLUMN);
    handle_->SetIntAttribute(SQL_ATTR_ROW_ARRAY_SIZE, block_);
    handle_->SetPtrAttribute(SQL_ATTR_ROWS_FETCHED_PTR, &fetched_);
    described_ = true;
  }

  void FetchBlock() {
    pos_ = 0;
    fetched_ = 0;
    const SQLRETURN rc = Fns().SQLFetch(handle_->Handle());
    // SQL_NO_DATA, or success with no rows, ends the result.
    if (rc == SQL_NO_DATA || (rc == SQL_SUCCESS && fetched_ == 0)) {
      // A program that has read every row gives the result set back at once,
      // as the library's datasets do: on SQLite that also ends the read.
      eof_ = true;
      ReleaseCursor();
      return;
    }
    // Other codes, SQL_SUCCESS_WITH_INFO among them, go through Check, and rows load only when it
    // accepts.
    if (rc != SQL_SUCCESS && !handle_->Check(rc)) return;
    eof_ = fetched_ == 0;
    if (!eof_) LoadUnbound();
  }

  // The unbound columns of the current row (a block of one row), in order.
  void LoadUnbound() {
    TODBCEntryPoints& fns = Fns();
    for (size_t i = 0; i < cols_.size(); ++i) {
      TColumn& c = cols_[i];
      if (c.bound) continue;
      const SQLUSMALLINT col = SQLUSMALLINT(i + 1);
      // Non-long unbound columns are read into their one-row buffer, with the indicator in ind[0].
      if (c.kind != TColumn::TKind::longText) {
        const SQLRETURN rc = fns.SQLGetData(handle_->Handle(), col, c.cType, c.data.data(), c.width, c.ind.data());
        if (rc != SQL_SUCCESS && !handle_->Check(rc)) return;
        continue;
      }
      // One call when the kept capacity holds the value; otherwise the rest
      // is read into the grown buffer.
      if (c.big.size() < 4096) c.big.resize(4096);
      SQLLEN ind = 0;
      SQLRETURN rc = fns.SQLGetData(handle_->Handle(), col, SQL_C_CHAR, c.big.data(), SQLLEN(c.big.size()), &ind);
      // SQL_NO_DATA means the value has already been read, and it counts as empty.
      if (rc == SQL_NO_DATA) ind = 0;
      else if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && !handle_->Check(rc)) return;
      // ind[0] only marks NULL or not; the length goes to bigLen.
      c.ind[0] = ind == SQL_NULL_DATA ? SQL_NULL_DATA : 0;
      if (ind == SQL_NULL_DATA) { c.bigLen = 0; continue; }
      // Example: a 10000-byte value with a 4096-byte buffer. The first call gives 4095 bytes and
      // ind 10000; the buffer grows to 10001, and the second call writes the remaining 5905 bytes
      // at offset 4095, so bigLen becomes 10000.
      if (rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind >= SQLLEN(c.big.size()))) {
        size_t have = c.big.size() - 1;  // the terminator
        for (;;) {
          // When the driver gives no total, the buffer doubles on each round.
          const size_t want = ind == SQL_NO_TOTAL ? c.big.size() * 2 : size_t(ind) + 1;
          if (c.big.size() < want) c.big.resize(want);
          SQLLEN part = 0;
          rc = fns.SQLGetData(handle_->Handle(), col, SQL_C_CHAR, c.big.data() + have,
                              SQLLEN(c.big.size() - have), &part);
          if (rc == SQL_NO_DATA) break;
          if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && !handle_->Check(rc)) return;
          if (rc == SQL_SUCCESS) { have += size_t(part); break; }
          // Still cut short: everything up to the terminator is data, and part carries the new
          // total or SQL_NO_TOTAL.
          have = c.big.size() - 1;
          ind = part;
        }
        c.bigLen = SQLLEN(have);
      } else {
        // The value fit in one call, so the indicator is its length.
        c.bigLen = ind;
      }
    }
  }

  // Frees the cursor at most once. active_ and eof_ stay as they are, so after the last row Active
  // stays true with Eof set.
  void ReleaseCursor() noexcept {
    if (cursorOpen_ && handle_) Fns().SQLFreeStmt(handle_->Handle(), SQL_CLOSE);
    cursorOpen_ = false;
  }

  // Resets the cursor state completely; afterwards Eof is true and field reads throw.
  void CloseCursor() noexcept {
    ReleaseCursor();
    active_ = false;
    eof_ = true;
    pos_ = fetched_ = 0;
  }

  // With no current row, the "No current record" message wins over an index check.
  const TColumn& Col(int f) const {
    if (f < 0 || size_t(f) >= cols_.size() || eof_)
      throw EQKSpeedError(eof_ ? "No current record" : "Field index " + std::to_string(f) + " out of bounds");
    return cols_[size_t(f)];
  }
  // Bound columns are read at pos_ within the block; unbound ones always hold one row, at index 0.
  size_t Row(const TColumn& c) const noexcept { return c.bound ? size_t(pos_) : 0; }
  SQLLEN Ind(const TColumn& c) const noexcept { return c.ind[Row(c)]; }
  const char* Cell(const TColumn& c) const noexcept { return c.data.data() + Row(c) * size_t(c.width); }
  // memcpy reads from the char buffer without assuming any alignment.
  int64_t Int(const TColumn& c) const noexcept { int64_t v; std::memcpy(&v, Cell(c), sizeof v); return v; }
  double Dbl(const TColumn& c) const noexcept { double v; std::memcpy(&v, Cell(c), sizeof v); return v; }
  TQKTimeStamp Stamp(const TColumn& c) const noexcept {
    SQL_TIMESTAMP_STRUCT s; std::memcpy(&s, Cell(c), sizeof s); return FromODBC(s);
  }

  std::string sql_, odbcSql_;
  std::vector<std::string> names_;
  std::vector<TParam> params_;
  bool paramsDefined_ = false;
  // Parameter array rows, from the latest DefineParam; it sets SQL_ATTR_PARAMSET_SIZE.
  int rows_ = 1;
  std::vector<SQLUSMALLINT> status_;
  // Filled by the driver during SQLExecute.
  SQLULEN processed_ = 0;
  std::unique_ptr<TStmtHandle> handle_;
  bool described_ = false;
  std::vector<TColumn> cols_;
  SQLULEN block_ = 1;
  SQLULEN fetched_ = 0;
  SQLULEN pos_ = 0;
  bool active_ = false;
  // True while SQLFreeStmt(SQL_CLOSE) is still due; it goes false at the end of the result, while
  // active_ stays true until Close.
  bool cursorOpen_ = false;
  bool eof_ = true;
};

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

std::string QKSpeedODBCConnectionString(const TQKSpeedConnectionDef& def) {
  // Builds "KEY=value;" pairs, skips empty values and quotes each value with QKQuoteConnValue. A
  // data source name wins over a driver. Without either, the driver comes from DriverID, MSSQL or
  // MySQL, and any other ID throws.
  std::string s;
  auto add = [&s](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    s += key;
    s += '=';
    s += QKQuoteConnValue(value);
    s += ';';
  };
  const std::string driverId = def.Param("DriverID");
  std::string dsn = def.Param("DataSource");
  if (dsn.empty()) dsn = def.Param("DSN");
  if (!dsn.empty()) {
    add("DSN", dsn);
  } else {
    std::string driver = def.Param("ODBCDriver");
    if (driver.empty()) {
      if (SameText(driverId, "MSSQL")) driver = "SQL Server";
      else if (SameText(driverId, "MySQL")) driver = "MariaDB Unicode";
    }
    if (driver.empty()) throw EQKSpeedError("Definition [" + def.name + "] names no ODBC driver or data source");
    s += "DRIVER={" + driver + "};";
  }
  add("SERVER", def.server);
  add("PORT", def.Param("Port"));
  // Variables in the database name are expanded before quoting.
  add("DATABASE", QKExpandVariables(def.database));
  add("UID", def.userName);
  add("PWD", def.password);
  // ODBCAdvanced is appended as written, and a semicolon is added when missing.
  std::string adv = def.Param("ODBCAdvanced");
  if (!adv.empty()) {
    s += adv;
    if (adv.back() != ';') s += ';';
  }
  return s;
}

TQKSpeedRawODBCConnection::TQKSpeedRawODBCConnection() = default;
// Closing in the destructor frees the connection, environment and library.
TQKSpeedRawODBCConnection::~TQKSpeedRawODBCConnection() { Close(); }

void TQKSpeedRawODBCConnection::Open(const TQKSpeedConnectionDef& def) {
  // Opening again first releases whatever an earlier Open acquired.
  Close();
  const std::string cs = QKSpeedODBCConnectionString(def);
  // Library, environment and connection are created in that order; Close frees them in reverse.
  lib_ = TODBCLib::Acquire({}, nullptr);
  env_ = std::make_unique<TODBCEnvironment>(lib_, nullptr);
  conn_ = std::make_unique<TODBCConnection>(*env_, nullptr);
  conn_->DriverConnect(cs, false);
  info_.clear();
  // The DBMS name picks the dialect; these values are also kept for DescribeConnection.
  const std::string dbms = conn_->InfoStrUnchecked(SQL_DBMS_NAME);
  dialect_ = QKSpeedDialectFromDBMSName(dbms);
  info_.emplace_back("DBMS", dbms + " " + conn_->InfoStrUnchecked(SQL_DBMS_VER));
  info_.emplace_back("ODBC driver", conn_->InfoStrUnchecked(SQL_DRIVER_NAME) + " " +
                                        conn_->InfoStrUnchecked(SQL_DRIVER_VER));
  info_.emplace_back("ODBC driver manager", conn_->InfoStrUnchecked(SQL_DM_VER));
}

void TQKSpeedRawODBCConnection::Close() noexcept {
  conn_.reset();  // disconnects
  env_.reset();
  if (lib_) TODBCLib::Release(lib_);
  lib_ = nullptr;
  // Freed in reverse order of Open: connection, environment, library.
  dialect_ = TQKSpeedDialect::unknown;
}

// Every statement call reaches the driver through here, so a closed connection fails with one
// message.
TODBCConnection& TQKSpeedRawODBCConnection::Handle() {
  if (!Connected()) throw EQKSpeedError("The ODBC connection is not open");
  return *conn_;
}

// A transaction is autocommit switched off; Commit and Rollback end it and switch autocommit back
// on.
void TQKSpeedRawODBCConnection::StartTransaction() { Handle().Transaction().SetAutoCommit(false); }

void TQKSpeedRawODBCConnection::Commit() {
  TODBCConnection& c = Handle();
  c.Transaction().Commit();
  c.Transaction().SetAutoCommit(true);
}

void TQKSpeedRawODBCConnection::Rollback() {
  TODBCConnection& c = Handle();
  c.Transaction().Rollback();
  c.Transaction().SetAutoCommit(true);
}

// ---------------------------------------------------------------------------
// Subject
// ---------------------------------------------------------------------------

TQKSpeedRawODBCQuery::TQKSpeedRawODBCQuery() {
  // The component owns the statement; stmt_ stays valid as long as the component does.
  auto s = std::make_unique<TQKSpeedRawODBCStatement>();
  stmt_ = s.get();
  SetDataSetComponent(std::move(s));
}

TQKSpeedRawODBCQuery::~TQKSpeedRawODBCQuery() = default;

std::unique_ptr<TQKSpeedConnectionObject> TQKSpeedRawODBCQuery::CreateConnection() {
  return std::make_unique<TQKSpeedRawODBCConnection>();
}

void TQKSpeedRawODBCQuery::Connect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def) {
  QKSpeedCastConnection<TQKSpeedRawODBCConnection>(connection).Open(def);
}

void TQKSpeedRawODBCQuery::Disconnect(TQKSpeedConnectionObject* connection) {
  QKSpeedCastConnection<TQKSpeedRawODBCConnection>(connection).Close();
}

// Only checks that the driver manager library can be loaded and closes it again; no driver or data
// source is tried.
bool TQKSpeedRawODBCQuery::Available(std::string* reason) {
  void* h = dlopen(std::string(TODBCLib::DefaultLibrary).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) {
    if (reason) *reason = "the ODBC driver manager " + std::string(TODBCLib::DefaultLibrary) + " is not installed";
    return false;
  }
  dlclose(h);
  return true;
}

std::vector<std::pair<std::string, std::string>> TQKSpeedRawODBCQuery::DescribeConnection(
    TQKSpeedConnectionObject* connection) {
  // A connection of another class, or a closed one, gives an empty list.
  auto* c = dynamic_cast<TQKSpeedRawODBCConnection*>(connection);
  if (!c || !c->Connected()) return {};
  return c->Info();
}

void TQKSpeedRawODBCQuery::SetConnection(TQKSpeedConnectionObject* connection) {
  TQKSpeedCustomDataSet::SetConnection(connection);
  // The statement handle belongs to the earlier connection, so it is freed first; a null
  // connection leaves the statement unconnected.
  stmt_->Unprepare();
  stmt_->conn = connection ? &QKSpeedCastConnection<TQKSpeedRawODBCConnection>(connection) : nullptr;
}

void TQKSpeedRawODBCQuery::SetParamValue(int index, const TQKValue& value) {
  // Writes into the parameter row ArrayIndex() returns.
  stmt_->SetParamValue(index, ArrayIndex(), value);
}

void TQKSpeedRawODBCQuery::GetParamValue(int index, TQKValue& value) {
  value = stmt_->ParamValue(index, ArrayIndex());
}

void TQKSpeedRawODBCQuery::GetSQL(std::string& text) { text = stmt_->SQL(); }
void TQKSpeedRawODBCQuery::SetSQL(const std::string& text) { stmt_->SetSQL(text); }
void TQKSpeedRawODBCQuery::Prepare() { stmt_->Prepare(); }
void TQKSpeedRawODBCQuery::Unprepare() { stmt_->Unprepare(); }

void TQKSpeedRawODBCQuery::Execute() {
  // The whole parameter array runs in one SQLExecute, only when StepArrayRow() returns true.
  if (StepArrayRow()) stmt_->ExecuteRows();
}

void TQKSpeedRawODBCQuery::StartTransaction() {
  QKSpeedCastConnection<TQKSpeedRawODBCConnection>(Connection()).StartTransaction();
}

void TQKSpeedRawODBCQuery::Rollback() {
  QKSpeedCastConnection<TQKSpeedRawODBCConnection>(Connection()).Rollback();
}

void TQKSpeedRawODBCQuery::ConfigureFetch(bool fetchAll, bool withBlobs, bool readOnly) {
  (void)withBlobs;
  (void)readOnly;
  // The block size is fixed in Describe, so a change of fetchAll needs a new prepare.
  if (stmt_->fetchAll != fetchAll) stmt_->Unprepare();
  stmt_->fetchAll = fetchAll;
}

void TQKSpeedRawODBCQuery::DefineParam(const std::string& name, TQKFieldType dataType, int32_t size,
                                       TQKParamType direction) {
  (void)direction;  // the tests bind input parameters only
  // Every parameter gets ArraySize() rows.
  stmt_->DefineParam(name, dataType, size, ArraySize());
}

// ---------------------------------------------------------------------------
// Generator session
// ---------------------------------------------------------------------------

namespace {

// Prepares once, when constructed; each Execute binds the generator's arrays again and sends
// `rows` of them in one SQLExecute.
class TGenStatement : public IQKSpeedGenStatement {
 public:
  TGenStatement(TQKSpeedRawODBCConnection& c, const std::string& sql)
      : conn_(c), handle_(std::make_unique<TStmtHandle>(c.Handle())) {
    // A prepare that fails is reported through Check.
    handle_->Check(c.Handle().Fns().SQLPrepare(handle_->Handle(), (SQLCHAR*)sql.data(), SQLINTEGER(sql.size())));
  }

  // Rows must lie from 1 to p.Rows(). Integer and float parameters are bound straight onto the
  // generator's arrays, while stamps and text are copied into buffers_. The buffers are members,
  // so they stay valid through SQLExecute.
  void Execute(const TQKSpeedGenParams& p, int rows) override {
    TODBCEntryPoints& fns = conn_.Handle().Fns();
    if (rows < 1 || rows > p.Rows()) throw EQKSpeedError("Row count " + std::to_string(rows) + " out of bounds");
    buffers_.resize(size_t(p.Count()));
    inds_.resize(size_t(p.Count()));
    for (int i = 0; i < p.Count(); ++i) {
      std::vector<char>& buf = buffers_[size_t(i)];
      std::vector<SQLLEN>& ind = inds_[size_t(i)];
      // Zero indicators mark values that are not NULL; for fixed-size C types the length is not
      // read.
      ind.assign(size_t(rows), 0);
      SQLSMALLINT cType = SQL_C_CHAR, sqlType = SQL_VARCHAR, digits = 0;
      SQLULEN colSize = 0;
      SQLLEN width = 0;
      const void* src = nullptr;
      switch (p.Kind(i)) {
        case TQKSpeedGenParamKind::int64:
          cType = SQL_C_SBIGINT; sqlType = SQL_INTEGER; width = sizeof(int64_t); src = p.Ints(i); break;
        case TQKSpeedGenParamKind::float64:
          cType = SQL_C_DOUBLE; sqlType = SQL_DOUBLE; width = sizeof(double); src = p.Floats(i); break;
        case TQKSpeedGenParamKind::timeStamp: {
          cType = SQL_C_TYPE_TIMESTAMP; sqlType = SQL_TYPE_TIMESTAMP; colSize = 23; digits = 3;
          width = sizeof(SQL_TIMESTAMP_STRUCT);
          buf.resize(size_t(rows) * size_t(width));
          for (int r = 0; r < rows; ++r) {
            const SQL_TIMESTAMP_STRUCT s = ToODBC(p.Stamps(i)[r]);
            std::memcpy(buf.data() + size_t(r) * size_t(width), &s, sizeof s);
          }
          break;
        }
        case TQKSpeedGenParamKind::text: {
          // Example: rows "ab" and "abcde" give width 6, column size 5, a 12-byte buffer and
          // indicators 2 and 5. All-empty rows give width 1 and column size 1.
          size_t longest = 0;
          for (int r = 0; r < rows; ++r) longest = std::max(longest, p.Texts(i)[r].size());
          width = SQLLEN(longest + 1);
          colSize = longest > 0 ? longest : 1;
          sqlType = longest > kLongThreshold ? SQL_LONGVARCHAR : SQL_VARCHAR;
          buf.resize(size_t(rows) * size_t(width));
          for (int r = 0; r < rows; ++r) {
            const std::string& t = p.Texts(i)[r];
            std::memcpy(buf.data() + size_t(r) * size_t(width), t.data(), t.size());
            ind[size_t(r)] = SQLLEN(t.size());
          }
          break;
        }
      }
      // Numeric kinds use the generator's own memory; the other kinds use this parameter's buffer.
      void* data = src ? const_cast<void*>(src) : static_cast<void*>(buf.data());
      if (!handle_->Check(fns.SQLBindParameter(handle_->Handle(), SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, cType,
                                               sqlType, colSize, digits, data, width, ind.data())))
        return;
    }
    status_.assign(size_t(rows), 0);
    processed_ = 0;
    // No bind type is set, so ODBC's default, column-wise, applies.
    handle_->SetIntAttribute(SQL_ATTR_PARAMSET_SIZE, SQLULEN(rows));
    handle_->SetPtrAttribute(SQL_ATTR_PARAM_STATUS_PTR, status_.data());
    handle_->SetPtrAttribute(SQL_ATTR_PARAMS_PROCESSED_PTR, &processed_);
    const SQLRETURN rc = fns.SQLExecute(handle_->Handle());
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA && !handle_->Check(rc)) return;
    for (SQLULEN r = 0; r < processed_ && r < status_.size(); ++r)
      if (status_[r] == SQL_PARAM_ERROR)
        throw EQKSpeedError("Row " + std::to_string(r) + " of the parameter array failed");
    // Any result the command left is closed, so the handle can execute again.
    fns.SQLFreeStmt(handle_->Handle(), SQL_CLOSE);
  }

 private:
  TQKSpeedRawODBCConnection& conn_;
  std::unique_ptr<TStmtHandle> handle_;
  std::vector<std::vector<char>> buffers_;
  std::vector<std::vector<SQLLEN>> inds_;
  std::vector<SQLUSMALLINT> status_;
  SQLULEN processed_ = 0;
};

}  // namespace

void TQKSpeedRawODBCGenSession::ExecSQL(const std::string& sql) {
  TODBCConnection& c = conn_.Handle();
  // A fresh statement handle per call, freed when it goes out of scope. SQL_NO_DATA, a command
  // touching no rows, counts as success.
  TStmtHandle h(c);
  const SQLRETURN rc = c.Fns().SQLExecDirect(h.Handle(), (SQLCHAR*)sql.data(), SQLINTEGER(sql.size()));
  if (rc != SQL_NO_DATA) h.Check(rc);
}

int64_t TQKSpeedRawODBCGenSession::CountRows(const std::string& table) {
  TODBCConnection& c = conn_.Handle();
  TStmtHandle h(c);
  // The table name is inserted as given, with no quoting.
  const std::string sql = "SELECT COUNT(*) FROM " + table;
  SQLRETURN rc = c.Fns().SQLExecDirect(h.Handle(), (SQLCHAR*)sql.data(), SQLINTEGER(sql.size()));
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;  // no such table
  int64_t n = 0;
  SQLLEN ind = 0;
  rc = c.Fns().SQLFetch(h.Handle());
  // When no row comes back, or the count is NULL, the result stays 0.
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
    h.Check(c.Fns().SQLGetData(h.Handle(), 1, SQL_C_SBIGINT, &n, sizeof n, &ind));
  return n;
}

std::unique_ptr<IQKSpeedGenStatement> TQKSpeedRawODBCGenSession::Prepare(const std::string& sql) {
  // Each call prepares a separate statement on this session's connection.
  return std::make_unique<TGenStatement>(conn_, sql);
}

}  // namespace qk
