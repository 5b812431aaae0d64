/*
 * Runs the benchmark's SOCI subject, either through SOCI's ODBC backend or through a native
 * postgresql, mysql or sqlite3 backend chosen from the connection definition. The connection keeps
 * a generation count that goes up on each successful open, so a dataset can tell when its prepared
 * statement belongs to an earlier session. The dataset describes a query's columns once with a
 * dynamic row, then binds a typed into vector per column and a use value or vector per parameter
 * to one prepared soci::statement. The query class forwards each call of the neutral interface to
 * that dataset.
 */
#include "benchmark/QKSpeedSOCI.h"

// SOCI's Boost integration (optional, fusion, date_time conversions) is
// header-only and unused here; turning it off spares the Boost headers.
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/soci.h>
#if QK_SPEED_SOCI_ODBC
#include <soci/odbc/soci-odbc.h>
#endif
#if QK_SPEED_SOCI_POSTGRESQL
#include <soci/postgresql/soci-postgresql.h>
#endif
#if QK_SPEED_SOCI_MYSQL
#include <soci/mysql/soci-mysql.h>
#endif
#if QK_SPEED_SOCI_SQLITE3
#include <soci/sqlite3/soci-sqlite3.h>
#endif

#include <cctype>
#include <ctime>

#include "benchmark/QKSpeedForeign.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

// Rows per fetch when all rows are fetched without long text; every other fetch moves one row.
constexpr size_t kBlockRows = 1000;

// name='value' for the native backends' connection strings.
void AddKey(std::string& s, const char* key, const std::string& value) {
  // An empty value leaves the key out, so the backend uses its own default; an unset port reaches
  // here as an empty string for this reason.
  if (value.empty()) return;
  if (!s.empty()) s += ' ';
  s += key;
  s += "='";
  for (char c : value) {
    // Quotes and backslashes are escaped with a backslash: the value O'N becomes key='O\'N'.
    if (c == '\'' || c == '\\') s += '\\';
    s += c;
  }
  s += '\'';
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------
class TQKSpeedSOCIConnection : public TQKSpeedConnectionObject {
 public:
  // native_ is fixed for the object's life: false opens the ODBC backend, true the backend
  // matching the definition's DBMS.
  explicit TQKSpeedSOCIConnection(bool native) : native_(native) {}

  void Open(const TQKSpeedConnectionDef& def) {
    // Closing first lets the same object be reopened with another definition.
    Close();
    if (!native_) {
#if QK_SPEED_SOCI_ODBC
      session.open(*soci::factory_odbc(), QKSpeedODBCConnectionString(def));
      backend_ = "odbc";
      // The ODBC path returns early, so it counts the new generation here; an exception from open
      // skips the increment.
      ++generation_;
      return;
#else
      throw EQKSpeedError("SOCI's ODBC backend is not built in");
#endif
    }
    const TQKSpeedNativeTarget t = QKSpeedNativeTargetOf(def);
    std::string cs;
    const std::string port = t.port > 0 ? std::to_string(t.port) : std::string();
    switch (t.dbms) {
      case TQKSpeedNativeDBMS::postgresql:
#if QK_SPEED_SOCI_POSTGRESQL
        AddKey(cs, "host", t.host);
        AddKey(cs, "port", port);
        AddKey(cs, "dbname", t.database);
        AddKey(cs, "user", t.userName);
        AddKey(cs, "password", t.password);
        session.open(*soci::factory_postgresql(), cs);
        backend_ = "postgresql";
        break;
#else
        throw EQKSpeedError("SOCI's postgresql backend is not built in");
#endif
      case TQKSpeedNativeDBMS::mysql:
#if QK_SPEED_SOCI_MYSQL
        AddKey(cs, "host", t.host);
        AddKey(cs, "port", port);
        AddKey(cs, "db", t.database);
        AddKey(cs, "user", t.userName);
        AddKey(cs, "password", t.password);
        // The character set is always sent as utf8mb4, whatever the definition holds.
        AddKey(cs, "charset", "utf8mb4");
        session.open(*soci::factory_mysql(), cs);
        backend_ = "mysql";
        break;
#else
        throw EQKSpeedError("SOCI's mysql backend is not built in");
#endif
      // Any DBMS other than postgresql or mysql lands here and treats the definition's database as
      // an SQLite file name.
      default:
#if QK_SPEED_SOCI_SQLITE3
        // The sqlite3 backend reads a value in double quotes (it knows no
        // other quoting); a file name with one cannot be passed.
        if (t.database.find('"') != std::string::npos)
          throw EQKSpeedError("SOCI's sqlite3 backend cannot open a file whose name holds '\"'");
        // A database of a.db gives the string db="a.db".
        cs = "db=\"" + t.database + "\"";
        session.open(*soci::factory_sqlite3(), cs);
        backend_ = "sqlite3";
        break;
#else
        throw EQKSpeedError("SOCI's sqlite3 backend is not built in");
#endif
    }
    ++generation_;
  }
  void Close() {
    // Closing keeps backend_ and the generation, so a later open still moves the generation on.
    if (session.is_connected()) session.close();
  }
  // Both a backend object and an open connection are required.
  bool Connected() { return session.get_backend() != nullptr && session.is_connected(); }
  soci::session& Session() {
    if (!Connected()) throw EQKSpeedError("The SOCI session is not open");
    return session;
  }
  // Datasets compare this count with the one stored at Prepare; a difference forces a new
  // statement.
  int Generation() const noexcept { return generation_; }
  const std::string& Backend() const noexcept { return backend_; }

  soci::session session;

 private:
  bool native_;
  int generation_ = 0;
  std::string backend_;
};

// ---------------------------------------------------------------------------
// The component: a prepared statement with typed into and use vectors
// ---------------------------------------------------------------------------
class TQKSpeedSOCIDataSet : public TQKSpeedCellDataSet {
 public:
  TQKSpeedSOCIConnection* conn = nullptr;
  bool fetchAll = false;
  bool withBlobs = true;

  void SetSQL(const std::string& text) {
    // Same text with a live statement is a no-op, keeping its bindings and parameter values.
    if (text == sql_ && stmt_) return;
    Unprepare();
    sql_ = text;
    std::vector<std::string> names;
    QKSpeedPositionalSQL(text, names);
    names_ = names;
    // Parameters restart with no kind and one row; DefineParam must give each a kind before
    // Prepare accepts them.
    params_.assign(names.size(), TParam());
    rows_ = 1;
  }
  const std::string& SQL() const noexcept { return sql_; }

  void DefineParam(const std::string& name, TQKFieldType type, int rows) {
    // The bindings depend on each parameter's kind and row count, so a prepared statement is
    // dropped first.
    if (stmt_) Unprepare();
    TParam& p = params_[size_t(QKSpeedParamIndex(names_, name))];
    switch (type) {
      // Integer-like types become long long, numeric ones double, date and time types std::tm, and
      // every other type text.
      case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint: p.kind = TParam::integer; break;
      case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd: p.kind = TParam::real; break;
      case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: p.kind = TParam::stamp; break;
      default: p.kind = TParam::text; break;
    }
    // Row counts below one are raised to one; more than one turns the parameters into arrays at
    // BindUses.
    rows_ = rows < 1 ? 1 : rows;
  }

  void SetParam(int index, int row, const TQKValue& v) {
    if (index < 0 || size_t(index) >= params_.size())
      throw EQKSpeedError("Parameter index " + std::to_string(index) + " out of bounds");
    TParam& p = params_[size_t(index)];
    // Sizing comes before the row check, so a changed row count resets the vectors before the
    // bound is tested.
    Size(p);
    if (row < 0 || row >= rows_) throw EQKSpeedError("Parameter row " + std::to_string(row) + " out of bounds");
    const size_t r = size_t(row);
    // A null sets only the indicator; the typed value left in the slot is not cleared.
    if (v.IsEmpty()) { p.ind[r] = soci::i_null; return; }
    p.ind[r] = soci::i_ok;
    switch (p.kind) {
      case TParam::integer: p.ints[r] = static_cast<long long>(v.AsInt64()); break;
      case TParam::real: p.reals[r] = v.AsDouble(); break;
      case TParam::stamp: {
        const TQKTimeStamp ts = QKCalendarToTimeStamp(v.AsDateTime());
        std::tm t{};
        // std::tm counts years from 1900 and months from 0, and has no field for fractions of a
        // second, which are dropped.
        t.tm_year = ts.year - 1900;
        t.tm_mon = ts.month - 1;
        t.tm_mday = ts.day;
        t.tm_hour = ts.hour;
        t.tm_min = ts.minute;
        t.tm_sec = ts.second;
        p.stamps[r] = t;
        break;
      }
      default: p.texts[r] = v.AsString(); break;
    }
  }

  TQKValue Param(int index, int row) const {
    const TParam& p = params_.at(size_t(index));
    const size_t r = size_t(row);
    // A row beyond the sized vectors, or one marked null, reads back as Null; a bad index throws
    // from at().
    if (r >= p.ind.size() || p.ind[r] == soci::i_null) return TQKValue::Null();
    switch (p.kind) {
      case TParam::integer: return TQKValue(int64_t(p.ints[r]));
      case TParam::real: return TQKValue(p.reals[r]);
      case TParam::stamp: {
        const std::tm& t = p.stamps[r];
        return TQKValue(QKMakeTimeStamp(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec));
      }
      default: return TQKValue(p.texts[r]);
    }
  }

  void Prepare() {
    // A statement is reused only while the connection has not been reopened since it was prepared.
    if (stmt_ && generation_ == Conn().Generation()) return;
    Unprepare();
    soci::session& s = Conn().Session();
    for (TParam& p : params_) {
      if (p.kind == TParam::none) throw EQKSpeedError("A parameter has no data type");
      Size(p);
    }
    // Only queries are described; for other statements cols_ stays empty and no into vectors are
    // bound.
    if (QKSpeedIsQuery(sql_)) DescribeColumns(s);
    auto st = std::make_unique<soci::statement>(s);
    for (TColumn& c : cols_) {
      // Each into vector gets block_ slots, which sets how many rows one fetch can deliver.
      c.Resize(block_);
      switch (c.kind) {
        case TColumn::integer: st->exchange(soci::into(c.ints, c.ind)); break;
        case TColumn::unsignedInt: st->exchange(soci::into(c.uints, c.ind)); break;
        case TColumn::real: st->exchange(soci::into(c.reals, c.ind)); break;
        default: st->exchange(soci::into(c.texts, c.ind)); break;
      }
    }
    // Into elements are exchanged before use elements, then the statement is allocated, prepared
    // and its elements defined and bound in that order.
    BindUses(*st);
    st->alloc();
    st->prepare(sql_);
    st->define_and_bind();
    stmt_ = std::move(st);
    generation_ = Conn().Generation();
  }

  void Unprepare() noexcept {
    // Resetting the flags makes Eof true and forces Open to execute again.
    active_ = false;
    eof_ = true;
    // Any exception from destroying the statement is swallowed so this noexcept method can always
    // finish.
    try {
      stmt_.reset();
    } catch (...) {
    }
    // Clearing the columns makes the next Prepare describe the query again.
    cols_.clear();
  }

  void Exec() {
    Prepare();
    active_ = false;
    // With array parameters one execute carries every row of the use vectors.
    stmt_->execute(true);
  }

  void Begin() { Conn().Session().begin(); }
  void Rollback() { Conn().Session().rollback(); }

  // IQKSpeedDataSet
  void Open() override {
    // An open dataset is not executed again until Close or Unprepare clears active_.
    if (active_) return;
    Prepare();
    // Fetched reads the size of the first indicator vector, which a fetch leaves at the rows
    // delivered; restoring the full block size before executing gives the next fetch room for
    // block_ rows.
    for (TColumn& c : cols_) c.Resize(block_);
    active_ = true;
    pos_ = 0;
    // Eof is set when execute reports no data or the first block holds no rows.
    eof_ = !stmt_->execute(true) || Fetched() == 0;
  }
  void Close() override {
    active_ = false;
    eof_ = true;
  }
  bool Active() const override { return active_; }
  bool Eof() const override { return eof_; }
  void Next() override {
    if (eof_) return;
    // Rows within the current block are stepped through without a call; with a block of 1000,
    // position 999 moves to 1000, equals Fetched, and a new block is fetched from position 0.
    if (++pos_ < Fetched()) return;
    pos_ = 0;
    eof_ = !stmt_->fetch() || Fetched() == 0;
  }
  int FieldCount() const override { return int(cols_.size()); }
  TQKFieldType FieldDataType(int f) const override { return Col(f).fieldType; }

 protected:
  void ReadCell(int f, TQKSpeedCell& cell) override {
    if (eof_) throw EQKSpeedError("No current record");
    const TColumn& c = Col(f);
    // Null is decided by the indicator before the typed slot is read.
    if (c.ind[pos_] == soci::i_null) { cell.kind = TQKSpeedCell::TKind::null; return; }
    switch (c.kind) {
      case TColumn::integer: cell.kind = TQKSpeedCell::TKind::integer; cell.i = c.ints[pos_]; return;
      // Unsigned values are handed on through a cast to int64_t.
      case TColumn::unsignedInt: cell.kind = TQKSpeedCell::TKind::integer; cell.i = int64_t(c.uints[pos_]); return;
      case TColumn::real: cell.kind = TQKSpeedCell::TKind::real; cell.d = c.reals[pos_]; return;
      default: cell.kind = TQKSpeedCell::TKind::text; cell.s = c.texts[pos_]; return;
    }
  }

 private:
  // Only the vector matching kind is sized and used; ind runs parallel to it, one indicator per
  // row.
  struct TParam {
    enum TKind : uint8_t { none, integer, real, stamp, text };
    TKind kind = none;
    std::vector<long long> ints;
    std::vector<double> reals;
    std::vector<std::tm> stamps;
    std::vector<std::string> texts;
    std::vector<soci::indicator> ind;
  };
  // Columns default to text, the fallback for every SOCI type not mapped in DescribeColumns.
  struct TColumn {
    enum TKind : uint8_t { integer, unsignedInt, real, text };
    TKind kind = text;
    TQKFieldType fieldType = ftString;
    std::vector<long long> ints;
    std::vector<unsigned long long> uints;
    std::vector<double> reals;
    std::vector<std::string> texts;
    std::vector<soci::indicator> ind;
    void Resize(size_t n) {
      switch (kind) {
        case integer: ints.resize(n); break;
        case unsignedInt: uints.resize(n); break;
        case real: reals.resize(n); break;
        default: texts.resize(n); break;
      }
      ind.resize(n);
    }
  };

  TQKSpeedSOCIConnection& Conn() const {
    if (!conn) throw EQKSpeedError("The dataset has no connection");
    return *conn;
  }
  const TColumn& Col(int f) const {
    if (f < 0 || size_t(f) >= cols_.size()) throw EQKSpeedError("Field index " + std::to_string(f) + " out of bounds");
    return cols_[size_t(f)];
  }
  // With no columns the count is zero, which Open and Next take as the end.
  size_t Fetched() const noexcept { return cols_.empty() ? 0 : cols_[0].ind.size(); }

  void Size(TParam& p) const {
    const size_t n = size_t(rows_);
    // Vectors are rebuilt only when the row count changed, so repeated calls keep the values
    // already set.
    if (p.ind.size() == n) return;
    // Fresh rows start null, with zero or empty values behind them.
    p.ind.assign(n, soci::i_null);
    switch (p.kind) {
      case TParam::integer: p.ints.assign(n, 0); break;
      case TParam::real: p.reals.assign(n, 0); break;
      case TParam::stamp: p.stamps.assign(n, std::tm{}); break;
      default: p.texts.assign(n, std::string()); break;
    }
  }

  // Vectors for parameter arrays; single values otherwise (SOCI's postgresql
  // and mysql backends send the first values again on every execution of a
  // one-row vector use).
  void BindUses(soci::statement& st) {
    for (TParam& p : params_) {
      // A single row binds element 0 by reference; that address stays valid because the vectors
      // are only resized after DefineParam, which unprepares first.
      if (rows_ == 1) {
        switch (p.kind) {
          case TParam::integer: st.exchange(soci::use(p.ints[0], p.ind[0])); break;
          case TParam::real: st.exchange(soci::use(p.reals[0], p.ind[0])); break;
          case TParam::stamp: st.exchange(soci::use(p.stamps[0], p.ind[0])); break;
          default: st.exchange(soci::use(p.texts[0], p.ind[0])); break;
        }
        continue;
      }
      switch (p.kind) {
        case TParam::integer: st.exchange(soci::use(p.ints, p.ind)); break;
        case TParam::real: st.exchange(soci::use(p.reals, p.ind)); break;
        case TParam::stamp: st.exchange(soci::use(p.stamps, p.ind)); break;
        default: st.exchange(soci::use(p.texts, p.ind)); break;
      }
    }
  }

  // The result columns as the backend describes them, from one untimed
  // execution of the query with a dynamic row; a typed vector per column
  // follows from it.
  void DescribeColumns(soci::session& s) {
    // The row receives the column count, types and, for sqlite3, the first row's values.
    soci::row r;
    {
      // The describe statement is scoped so it is destroyed before the typed statement is created
      // on the same session.
      soci::statement d(s);
      d.exchange(soci::into(r));
      // Parameters are bound so the query runs with the values already set.
      BindUses(d);
      d.alloc();
      d.prepare(sql_);
      d.define_and_bind();
      d.execute(true);
    }
    cols_.assign(r.size(), TColumn());
    for (size_t i = 0; i < r.size(); ++i) {
      TColumn& c = cols_[i];
      switch (r.get_properties(i).get_data_type()) {
        case soci::dt_integer: c.kind = TColumn::integer; c.fieldType = ftInteger; break;
        case soci::dt_long_long: c.kind = TColumn::integer; c.fieldType = ftLargeint; break;
        case soci::dt_unsigned_long_long: c.kind = TColumn::unsignedInt; c.fieldType = ftLargeint; break;
        case soci::dt_double: c.kind = TColumn::real; c.fieldType = ftFloat; break;
        // std::tm has no fractions of a second: read as text, which keeps them.
        case soci::dt_date: c.kind = TColumn::text; c.fieldType = ftTimeStamp; break;
        default: c.kind = TColumn::text; c.fieldType = ftString; break;
      }
      // The sqlite3 backend reports SQLite's time stamps (text) as strings.
      if (c.fieldType == ftString && Conn().Backend() == "sqlite3" && r.get_indicator(i) == soci::i_ok &&
          r.get_properties(i).get_data_type() == soci::dt_string && QKSpeedIsTimeStampText(r.get<std::string>(i)))
        c.fieldType = ftTimeStamp;
    }
    // The block size depends on the fetch mode, which is why ConfigureFetch unprepares when the
    // mode changes.
    block_ = fetchAll && !withBlobs ? kBlockRows : 1;
  }

  std::string sql_;
  std::vector<std::string> names_;
  std::vector<TParam> params_;
  int rows_ = 1;
  std::unique_ptr<soci::statement> stmt_;
  int generation_ = -1;
  std::vector<TColumn> cols_;
  size_t block_ = 1;
  size_t pos_ = 0;
  bool active_ = false;
  bool eof_ = true;
};

// ---------------------------------------------------------------------------
// Subject
// ---------------------------------------------------------------------------

TQKSpeedSOCIQuery::TQKSpeedSOCIQuery() {
  // ds_ is a raw pointer into the component, which owns the dataset for the query's life.
  auto ds = std::make_unique<TQKSpeedSOCIDataSet>();
  ds_ = ds.get();
  SetDataSetComponent(std::move(ds));
}

TQKSpeedSOCIQuery::~TQKSpeedSOCIQuery() = default;

std::unique_ptr<TQKSpeedConnectionObject> TQKSpeedSOCIQuery::NewConnection(bool native) {
  // The flag picks the ODBC or the native path inside Open.
  return std::make_unique<TQKSpeedSOCIConnection>(native);
}

void TQKSpeedSOCIQuery::DoConnect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def) {
  QKSpeedCastConnection<TQKSpeedSOCIConnection>(connection).Open(def);
}

void TQKSpeedSOCIQuery::Disconnect(TQKSpeedConnectionObject* connection) {
  QKSpeedCastConnection<TQKSpeedSOCIConnection>(connection).Close();
}

bool TQKSpeedSOCIODBCQuery::Available(std::string* reason) {
#if QK_SPEED_SOCI_ODBC
  (void)reason;
  return true;
#else
  if (reason) *reason = "SOCI's ODBC backend was not found at build time";
  return false;
#endif
}

bool TQKSpeedSOCINativeQuery::Available(std::string* reason) {
#if QK_SPEED_SOCI_POSTGRESQL || QK_SPEED_SOCI_MYSQL || QK_SPEED_SOCI_SQLITE3
  (void)reason;
  return true;
#else
  if (reason) *reason = "none of SOCI's native backends was found at build time";
  return false;
#endif
}

std::vector<std::pair<std::string, std::string>> TQKSpeedSOCIQuery::DescribeConnection(
    TQKSpeedConnectionObject* connection) {
  // A connection of another type, or one not connected, gives an empty description.
  auto* c = dynamic_cast<TQKSpeedSOCIConnection*>(connection);
  if (!c || !c->Connected()) return {};
  return {{"SOCI backend", c->Backend()}};
}

void TQKSpeedSOCIQuery::SetConnection(TQKSpeedConnectionObject* connection) {
  TQKSpeedCustomDataSet::SetConnection(connection);
  // Dropping the statement first keeps a statement of the old session from running on the new one.
  ds_->Unprepare();
  ds_->conn = connection ? &QKSpeedCastConnection<TQKSpeedSOCIConnection>(connection) : nullptr;
}

void TQKSpeedSOCIQuery::SetParamValue(int index, const TQKValue& value) {
  // ArrayIndex selects the parameter row that the value fills.
  ds_->SetParam(index, ArrayIndex(), value);
}
void TQKSpeedSOCIQuery::GetParamValue(int index, TQKValue& value) { value = ds_->Param(index, ArrayIndex()); }
void TQKSpeedSOCIQuery::GetSQL(std::string& text) { text = ds_->SQL(); }
void TQKSpeedSOCIQuery::SetSQL(const std::string& text) { ds_->SetSQL(text); }
void TQKSpeedSOCIQuery::Prepare() { ds_->Prepare(); }
void TQKSpeedSOCIQuery::Unprepare() { ds_->Unprepare(); }

void TQKSpeedSOCIQuery::Execute() {
  // Exec runs only when StepArrayRow returns true.
  if (StepArrayRow()) ds_->Exec();
}

void TQKSpeedSOCIQuery::StartTransaction() { ds_->Begin(); }
void TQKSpeedSOCIQuery::Rollback() { ds_->Rollback(); }

void TQKSpeedSOCIQuery::ConfigureFetch(bool fetchAll, bool withBlobs, bool readOnly) {
  (void)readOnly;
  // Only a change of mode forces a new describe and block size.
  if (ds_->fetchAll != fetchAll || ds_->withBlobs != withBlobs) ds_->Unprepare();
  ds_->fetchAll = fetchAll;
  ds_->withBlobs = withBlobs;
}

void TQKSpeedSOCIQuery::DefineParam(const std::string& name, TQKFieldType dataType, int32_t size,
                                    TQKParamType direction) {
  (void)size;       // SOCI sizes values itself
  (void)direction;  // the tests bind input parameters only
  // ArraySize becomes the parameter row count, so array tests bind use vectors of that length.
  ds_->DefineParam(name, dataType, ArraySize());
}

}  // namespace qk
