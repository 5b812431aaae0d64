/*
 * Runs the POCO Data subjects: a connection object opens a Poco::Data::Session over ODBC or over a
 * native connector and counts its openings, and a dataset keeps the SQL text, column-wise
 * parameter vectors and one Statement prepared on that session. Preparing is lazy: SetParam, Exec
 * and Open prepare whenever there is no statement or the connection's generation has moved on
 * since the last prepare. A query either extracts all rows into a RecordSet at each execution, or,
 * over ODBC with BLOBs wished for, extracts one row per execution into single values, one per
 * column. TQKSpeedPOCOQuery forwards the subject calls to its dataset, taking the parameter row
 * from ArrayIndex and the array size from ArraySize.
 */
#include "benchmark/QKSpeedPOCO.h"

#include <Poco/DateTime.h>
#include <Poco/Data/BulkBinding.h>
#include <Poco/Data/LOB.h>
#include <Poco/Data/RecordSet.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Data/ODBC/Connector.h>
#include <Poco/Exception.h>
#if QK_SPEED_POCO_SQLITE
#include <Poco/Data/SQLite/Connector.h>
#endif
#if QK_SPEED_POCO_POSTGRESQL
#include <Poco/Data/PostgreSQL/Connector.h>
#endif
#if QK_SPEED_POCO_MYSQL
#include <Poco/Data/MySQL/Connector.h>
#endif

#include <deque>
#include <mutex>

#include "benchmark/QKSpeedForeign.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace PD = Poco::Data;
using namespace Poco::Data::Keywords;

namespace {

// 16 << 20 = 16 x 1048576 = 16777216 bytes (16 MiB); Open sets it as the ODBC session's
// maxFieldSize, the bound on a value read whole in row-by-row mode.
constexpr size_t kMaxFieldSize = 16u << 20;
// POCO's bulk marker for parameter vectors (the function overload that
// BulkBinding takes).
const PD::BulkFnType kBulk = &PD::Keywords::bulk;

// call_once registers each compiled-in connector a single time per process, however many
// connections are opened; every Open calls this before building a Session by connector name.
void RegisterConnectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    PD::ODBC::Connector::registerConnector();
#if QK_SPEED_POCO_SQLITE
    PD::SQLite::Connector::registerConnector();
#endif
#if QK_SPEED_POCO_POSTGRESQL
    PD::PostgreSQL::Connector::registerConnector();
#endif
#if QK_SPEED_POCO_MYSQL
    PD::MySQL::Connector::registerConnector();
#endif
  });
}

// Runs f; a POCO exception becomes a library error with its display text.
template <typename F>
decltype(auto) Guard(F&& f) {
  // Exceptions other than Poco::Exception, such as the EQKSpeedError thrown inside Open's switch,
  // pass through unchanged; only POCO's are rewrapped, so the message carries className and
  // displayText instead of POCO's bare what().
  try {
    return f();
  } catch (const Poco::Exception& e) {
    throw EQKSpeedPOCOError(std::string(e.className()) + ": " + e.displayText());
  }
}

// An empty value adds nothing, so optional keys (port 0, no password) are simply left out. With '
// ' as separator (libpq's keyword form) the value is quoted and backslash-escaped: host "db",
// password it's give "host='db' password='it\'s'". With ';' (MySQL) the value goes in raw, which
// is why Open refuses ';' in user name or password.
void AddKey(std::string& s, const char* key, const std::string& value, char sep) {
  if (value.empty()) return;
  if (!s.empty()) s += sep;
  s += key;
  s += '=';
  if (sep == ' ') {  // libpq's form: quoted
    s += '\'';
    for (char c : value) {
      if (c == '\'' || c == '\\') s += '\\';
      s += c;
    }
    s += '\'';
  } else {
    s += value;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------
class TQKSpeedPOCOConnection : public TQKSpeedConnectionObject {
 public:
  // native_ is fixed for the object's life: false always opens the ODBC connector, true the native
  // connector of the definition's DBMS.
  explicit TQKSpeedPOCOConnection(bool native) : native_(native) {}

  // Any session already open is closed first. generation_ grows only after a Session was built
  // successfully, so datasets whose generation differs know their statement belongs to an older
  // session and re-prepare. If building fails, session_ stays null and Connected() is false.
  void Open(const TQKSpeedConnectionDef& def) {
    Close();
    RegisterConnectors();
    Guard([&] {
      if (!native_) {
        // dbms_ is still taken from the definition over ODBC; Prepare reads it when rewriting the
        // parameter markers.
        session_ = std::make_unique<PD::Session>("ODBC", QKSpeedODBCConnectionString(def));
        // Without this the ODBC connector would cut long text at its small default field size.
        session_->setProperty("maxFieldSize", Poco::Any(std::size_t(kMaxFieldSize)));
        connector_ = "ODBC";
        dbms_ = QKSpeedNativeDBMSOf(def);
        ++generation_;
        return 0;
      }
      const TQKSpeedNativeTarget t = QKSpeedNativeTargetOf(def);
      // A port of 0 or below becomes an empty string, which AddKey leaves out of the connection
      // string.
      const std::string port = t.port > 0 ? std::to_string(t.port) : std::string();
      std::string cs;
      // The default branch covers SQLite and any DBMS not named, treating the definition's
      // database as SQLite's file path.
      switch (t.dbms) {
        case TQKSpeedNativeDBMS::postgresql:
#if QK_SPEED_POCO_POSTGRESQL
          AddKey(cs, "host", t.host, ' ');
          AddKey(cs, "port", port, ' ');
          AddKey(cs, "dbname", t.database, ' ');
          AddKey(cs, "user", t.userName, ' ');
          AddKey(cs, "password", t.password, ' ');
          connector_ = "PostgreSQL";
          break;
#else
          throw EQKSpeedError("POCO's PostgreSQL connector is not built in");
#endif
        case TQKSpeedNativeDBMS::mysql:
#if QK_SPEED_POCO_MYSQL
          // POCO's MySQL string is "key=value;..." without quoting, so a ';' inside a value would
          // end that pair early; refused before anything is built.
          if (t.password.find(';') != std::string::npos || t.userName.find(';') != std::string::npos)
            throw EQKSpeedError("POCO's MySQL connection string cannot carry a ';' in a user name or password");
          AddKey(cs, "host", t.host, ';');
          AddKey(cs, "port", port, ';');
          AddKey(cs, "db", t.database, ';');
          AddKey(cs, "user", t.userName, ';');
          AddKey(cs, "password", t.password, ';');
          connector_ = "MySQL";
          break;
#else
          throw EQKSpeedError("POCO's MySQL connector is not built in");
#endif
        default:
#if QK_SPEED_POCO_SQLITE
          cs = t.database;
          connector_ = "SQLite";
          break;
#else
          throw EQKSpeedError("POCO's SQLite connector is not built in");
#endif
      }
      // connector_ names the registered connector chosen above; dbms_ and the generation are
      // updated only once this constructor has succeeded.
      session_ = std::make_unique<PD::Session>(connector_, cs);
      dbms_ = t.dbms;
      ++generation_;
      return 0;
    });
  }
  // noexcept so Open and teardown can call it unconditionally: a failing close is swallowed and
  // the session object is dropped in every case.
  void Close() noexcept {
    try {
      if (session_) session_->close();
    } catch (...) {
    }
    session_.reset();
  }
  bool Connected() const { return session_ && session_->isConnected(); }
  // Every dataset operation reaches the session through here, so a closed or never-opened
  // connection fails with a library error before any POCO call.
  PD::Session& Session() {
    if (!Connected()) throw EQKSpeedError("The POCO session is not open");
    return *session_;
  }
  int Generation() const noexcept { return generation_; }
  const std::string& Connector() const noexcept { return connector_; }
  bool Native() const noexcept { return native_; }
  TQKSpeedNativeDBMS DBMS() const noexcept { return dbms_; }

 private:
  bool native_;
  std::unique_ptr<PD::Session> session_;
  int generation_ = 0;
  std::string connector_;
  TQKSpeedNativeDBMS dbms_ = TQKSpeedNativeDBMS::unknown;
};

// ---------------------------------------------------------------------------
// The component: a statement and its record set
// ---------------------------------------------------------------------------
class TQKSpeedPOCODataSet : public TQKSpeedCellDataSet {
 public:
  // Set by TQKSpeedPOCOQuery::SetConnection; null makes Conn() throw.
  TQKSpeedPOCOConnection* conn = nullptr;
  // Only read by Prepare: over ODBC, true puts queries into row-by-row mode.
  bool withBlobs = true;

  // The same text with a live statement is a no-op. Otherwise parameter names are re-read from the
  // text and every parameter returns to kind none with one row, so DefineParam must be called
  // again for each of them, or Prepare throws; this also happens for unchanged text once the
  // statement was dropped.
  void SetSQL(const std::string& text) {
    if (text == sql_ && stmt_) return;
    Unprepare();
    sql_ = text;
    QKSpeedPositionalSQL(text, names_);
    params_.assign(names_.size(), TParam());
    rows_ = 1;
  }
  const std::string& SQL() const noexcept { return sql_; }

  // Maps the field type onto one of four storage kinds, e.g. ftCurrency to real and ftMemo
  // (default) to text. rows_ is shared by all parameters, is clamped to at least 1, and the last
  // call sets it; the vectors are sized later by Prepare.
  void DefineParam(const std::string& name, TQKFieldType type, int rows) {
    if (stmt_) Unprepare();
    TParam& p = params_[size_t(QKSpeedParamIndex(names_, name))];
    switch (type) {
      case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint: p.kind = TParam::integer; break;
      case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd: p.kind = TParam::real; break;
      case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: p.kind = TParam::stamp; break;
      default: p.kind = TParam::text; break;
    }
    rows_ = rows < 1 ? 1 : rows;
  }

  // The index is checked before Prepare, the row only after, since Prepare sizes every vector to
  // rows_. Values are written into vectors the statement is already bound to by reference, so the
  // next execution sends them without rebinding.
  void SetParam(int index, int row, const TQKValue& v) {
    if (index < 0 || size_t(index) >= params_.size())
      throw EQKSpeedError("Parameter index " + std::to_string(index) + " out of bounds");
    if (!stmt_) Prepare();
    TParam& p = params_[size_t(index)];
    if (row < 0 || row >= rows_) throw EQKSpeedError("Parameter row " + std::to_string(row) + " out of bounds");
    if (v.IsEmpty()) throw EQKSpeedError("This subject binds no null parameter values");
    const size_t r = size_t(row);
    switch (p.kind) {
      case TParam::integer: p.ints[r] = v.AsInt64(); break;
      case TParam::real: p.reals[r] = v.AsDouble(); break;
      case TParam::stamp: {
        const TQKTimeStamp ts = QKCalendarToTimeStamp(v.AsDateTime());
        p.stamps[r].assign(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, int(ts.fraction));
        break;
      }
      default: p.texts[r] = v.AsString(); break;
    }
  }

  // A row beyond the stored vector gives Null, as before the first Prepare, when the vectors are
  // still empty. Stamps come back with millisecond precision, the finest Poco::DateTime part read
  // here.
  TQKValue Param(int index, int row) const {
    const TParam& p = params_.at(size_t(index));
    const size_t r = size_t(row);
    if (r >= p.Size()) return TQKValue::Null();
    switch (p.kind) {
      case TParam::integer: return TQKValue(int64_t(p.ints[r]));
      case TParam::real: return TQKValue(p.reals[r]);
      case TParam::stamp: {
        const Poco::DateTime& d = p.stamps[r];
        return TQKValue(QKMakeTimeStamp(d.year(), d.month(), d.day(), d.hour(), d.minute(), d.second(),
                                        d.millisecond()));
      }
      default: return TQKValue(p.texts[r]);
    }
  }

  // A reconnect raises the connection's generation, so a statement built on the previous session
  // is dropped and rebuilt here. Vectors are resized before binding and never afterwards, because
  // BindUses holds references to their elements; the record of the generation is taken only after
  // the whole build succeeded.
  void Prepare() {
    if (stmt_ && generation_ == Conn().Generation()) return;
    Unprepare();
    PD::Session& s = Conn().Session();
    const bool bulkRows = rows_ > 1;
    if (bulkRows && Conn().Native())
      throw EQKSpeedError("POCO's native connectors have no bulk binding");
    std::vector<std::string> names;
    // The flag asks QKSpeedPositionalSQL for the marker form of PostgreSQL's native connector;
    // over ODBC the text keeps its default form. The names it returns here are not used.
    const std::string text = QKSpeedPositionalSQL(sql_, names, Conn().DBMS() == TQKSpeedNativeDBMS::postgresql &&
                                                                   Conn().Native());
    for (TParam& p : params_) {
      if (p.kind == TParam::none) throw EQKSpeedError("A parameter has no data type");
      p.Resize(size_t(rows_));
    }
    // Row-by-row mode needs ODBC, BLOBs wished for and a query; native connectors and commands
    // without result rows always use the record set path.
    rowMode_ = !Conn().Native() && withBlobs && QKSpeedIsQuery(sql_);
    Guard([&] {
      if (rowMode_) DescribeForRows(s, text);
      auto st = std::make_unique<PD::Statement>(s);
      *st << text;
      BindUses(*st, bulkRows);
      if (rowMode_) {
        for (TOut& o : outs_) {
          switch (o.kind) {
            // Each extraction refers to a field of its TOut, so outs_ must not reallocate after
            // this loop; DescribeForRows sizes it once beforehand.
            case TOut::integer: o.ex = into(o.i); break;
            case TOut::real: o.ex = into(o.d); break;
            case TOut::stamp: o.ex = into(o.ts); break;
            case TOut::blob: o.ex = into(o.bytes); break;
            default: o.ex = into(o.clob); break;
          }
          *st, o.ex;
        }
        *st, range(0, 1);
      }
      stmt_ = std::move(st);
      return 0;
    });
    generation_ = Conn().Generation();
  }

  // The record set goes before the statement it was built on; exceptions from either destructor
  // are swallowed so the call can stay noexcept. Column types and extraction targets are cleared,
  // so the next Prepare describes the result again.
  void Unprepare() noexcept {
    active_ = false;
    eof_ = true;
    try {
      rs_.reset();
      stmt_.reset();
    } catch (...) {
    }
    types_.clear();
    outs_.clear();
    rowMode_ = false;
  }

  // The values stay in params_ after the statement is dropped, and the next SetParam or Exec
  // prepares a new one with the same vector sizes.
  void Exec() {
    Prepare();
    active_ = false;
    Guard([&] { return stmt_->execute(); });
    // POCO 1.11's ODBC binder frees the buffers of bulk-bound vectors a
    // second time when the same statement executes again (a crash): every
    // parameter array gets a statement of its own, prepared at the next
    // execution. The values stay in the parameter vectors.
    if (rows_ > 1) {
      try {
        stmt_.reset();
      } catch (...) {
      }
    }
  }

  // POCO's ODBC session opens a transaction only with auto-commit off (its
  // begin() refuses otherwise); auto-commit comes back on after the
  // rollback, so the commands outside a transaction commit as before. The
  // native connectors start their transaction themselves.
  void Begin() {
    // Over ODBC, auto-commit goes off first because begin() is refused otherwise; if begin() still
    // fails, auto-commit is restored before the error propagates, leaving the session as it was.
    Guard([&] {
      PD::Session& s = Conn().Session();
      if (Conn().Native()) {
        s.begin();
        return 0;
      }
      s.setFeature("autoCommit", false);
      try {
        s.begin();
      } catch (...) {
        RestoreAutoCommit(s);
        throw;
      }
      return 0;
    });
  }
  // Over ODBC, auto-commit is switched back on both after a successful rollback and, quietly, when
  // the rollback fails.
  void Rollback() {
    Guard([&] {
      PD::Session& s = Conn().Session();
      if (Conn().Native()) {
        s.rollback();
        return 0;
      }
      try {
        s.rollback();
      } catch (...) {
        RestoreAutoCommit(s);
        throw;
      }
      s.setFeature("autoCommit", true);
      return 0;
    });
  }

  // IQKSpeedDataSet
  void Open() override {
    // An active dataset returns at once; reopening needs Close first. The autoExtract feature is
    // set at each open because it is read when the statement compiles at its first execution.
    if (active_) return;
    Prepare();
    Guard([&] {
      // The ODBC connector binds result columns to buffers no longer than
      // the column size the driver reports (64 KiB for SQLite's text) and
      // cuts what is longer; its manual extraction (SQLGetData) of a string,
      // or of CLOBs into a vector, corrupts values longer than one chunk.
      // So with BLOBs wished for, the command extracts one row per
      // execution into single values (CLOBs for text), POCO's row-by-row
      // iteration, with manual extraction, which reads every value whole up
      // to maxFieldSize. The setting is taken when the statement compiles
      // at its first execution.
      if (!Conn().Native()) Conn().Session().setFeature("autoExtract", !rowMode_);
      if (rowMode_) {
        // A previous pass that stopped early is run to its end, so this execution yields the first
        // row again; eof_ turns true when no row came.
        if (!stmt_->done()) Drain();
        eof_ = stmt_->execute() == 0;
        return 0;
      }
      // The record set shares the statement; every execution extracts all
      // rows into the set's columns.
      stmt_->execute();
      // The record set is built once per statement and described then; later opens only
      // re-execute, and its row count is read afresh each time.
      if (!rs_) {
        rs_ = std::make_unique<PD::RecordSet>(*stmt_);
        Describe();
      }
      rowCount_ = rs_->rowCount();
      eof_ = rowCount_ == 0;
      return 0;
    });
    active_ = true;
    row_ = 0;
  }
  // Only the cursor flags change; statement, record set and column types stay for the next Open.
  void Close() override {
    active_ = false;
    eof_ = true;
  }
  bool Active() const override { return active_; }
  bool Eof() const override { return eof_; }
  // Row-by-row mode fetches the next row with one more execution; eof_ turns true once the
  // statement is done or an execution returns 0 rows. Record-set mode only moves the index: with
  // rowCount_ 3, rows 0, 1 and 2 are read and the third Next sets row_ to 3 and eof_.
  void Next() override {
    if (eof_) return;
    if (rowMode_) {
      eof_ = Guard([&] { return stmt_->done() || stmt_->execute() == 0; });
      return;
    }
    if (++row_ >= rowCount_) eof_ = true;
  }
  int FieldCount() const override { return int(types_.size()); }
  TQKFieldType FieldDataType(int f) const override { return Col(f).fieldType; }

 protected:
  // Text cells are views into buffers owned by the TOut values, the record set or text_, so they
  // hold only until the next fetch; a value converted by the default case holds only until the
  // next such cell is read.
  void ReadCell(int f, TQKSpeedCell& c) override {
    if (eof_) throw EQKSpeedError("No current record");
    const TColumn& col = Col(f);
    const size_t cf = size_t(f);
    if (rowMode_) {
      const TOut& o = outs_[cf];
      if (o.ex->isNull(0)) { c.kind = TQKSpeedCell::TKind::null; return; }
      switch (o.kind) {
        case TOut::integer: Int(c, o.i); return;
        case TOut::real: c.kind = TQKSpeedCell::TKind::real; c.d = o.d; return;
        case TOut::stamp:
          c.kind = TQKSpeedCell::TKind::stamp;
          c.ts = QKMakeTimeStamp(o.ts.year(), o.ts.month(), o.ts.day(), o.ts.hour(), o.ts.minute(), o.ts.second(),
                                 o.ts.millisecond());
          return;
        case TOut::blob:
          c.kind = TQKSpeedCell::TKind::text;
          c.s = std::string_view(reinterpret_cast<const char*>(o.bytes.rawContent()), o.bytes.size());
          return;
        default:
          c.kind = TQKSpeedCell::TKind::text;
          c.s = std::string_view(o.clob.rawContent(), o.clob.size());
          return;
      }
    }
    Guard([&] {
      if (rs_->isNull(cf, row_)) { c.kind = TQKSpeedCell::TKind::null; return 0; }
      using MC = PD::MetaColumn;
      switch (col.type) {
        case MC::FDT_BOOL: Int(c, rs_->value<bool>(cf, row_)); break;
        case MC::FDT_INT8: Int(c, rs_->value<Poco::Int8>(cf, row_)); break;
        case MC::FDT_UINT8: Int(c, rs_->value<Poco::UInt8>(cf, row_)); break;
        case MC::FDT_INT16: Int(c, rs_->value<Poco::Int16>(cf, row_)); break;
        case MC::FDT_UINT16: Int(c, rs_->value<Poco::UInt16>(cf, row_)); break;
        case MC::FDT_INT32: Int(c, rs_->value<Poco::Int32>(cf, row_)); break;
        case MC::FDT_UINT32: Int(c, rs_->value<Poco::UInt32>(cf, row_)); break;
        case MC::FDT_INT64: Int(c, rs_->value<Poco::Int64>(cf, row_)); break;
        case MC::FDT_UINT64: Int(c, int64_t(rs_->value<Poco::UInt64>(cf, row_))); break;
        case MC::FDT_FLOAT: c.kind = TQKSpeedCell::TKind::real; c.d = rs_->value<float>(cf, row_); break;
        case MC::FDT_DOUBLE: c.kind = TQKSpeedCell::TKind::real; c.d = rs_->value<double>(cf, row_); break;
        case MC::FDT_STRING: {
          const std::string& s = rs_->value<std::string>(cf, row_);
          c.kind = TQKSpeedCell::TKind::text;
          c.s = s;
          break;
        }
        case MC::FDT_CLOB: {
          const PD::CLOB& s = rs_->value<PD::CLOB>(cf, row_);
          c.kind = TQKSpeedCell::TKind::text;
          c.s = std::string_view(s.rawContent(), s.size());
          break;
        }
        case MC::FDT_BLOB: {
          const PD::BLOB& s = rs_->value<PD::BLOB>(cf, row_);
          c.kind = TQKSpeedCell::TKind::text;
          c.s = std::string_view(reinterpret_cast<const char*>(s.rawContent()), s.size());
          break;
        }
        case MC::FDT_TIMESTAMP: {
          const Poco::DateTime& d = rs_->value<Poco::DateTime>(cf, row_);
          c.kind = TQKSpeedCell::TKind::stamp;
          c.ts = QKMakeTimeStamp(d.year(), d.month(), d.day(), d.hour(), d.minute(), d.second(), d.millisecond());
          break;
        }
        default: {
          // Anything else through POCO's own conversion to text.
          text_ = rs_->value(cf, row_).convert<std::string>();
          c.kind = TQKSpeedCell::TKind::text;
          c.s = text_;
          break;
        }
      }
      return 0;
    });
  }

 private:
  // Only the vector matching kind is used; Size and Resize pick it by kind. Resize sends none to
  // the text vector, but Prepare throws on none before calling it.
  struct TParam {
    enum TKind : uint8_t { none, integer, real, stamp, text };
    TKind kind = none;
    std::vector<Poco::Int64> ints;
    std::vector<double> reals;
    std::vector<Poco::DateTime> stamps;
    std::vector<std::string> texts;
    size_t Size() const noexcept {
      switch (kind) {
        case integer: return ints.size();
        case real: return reals.size();
        case stamp: return stamps.size();
        case text: return texts.size();
        default: return 0;
      }
    }
    void Resize(size_t n) {
      switch (kind) {
        case integer: ints.resize(n); break;
        case real: reals.resize(n); break;
        case stamp: stamps.resize(n); break;
        default: texts.resize(n); break;
      }
    }
  };
  struct TColumn {
    PD::MetaColumn::ColumnDataType type = PD::MetaColumn::FDT_UNKNOWN;
    TQKFieldType fieldType = ftString;
  };
  // One value of the current row in row-by-row mode.
  struct TOut {
    // One target of the current row per result column; ex keeps its extraction so ReadCell can ask
    // isNull(0).
    enum TKind : uint8_t { integer, real, stamp, text, blob };
    TKind kind = text;
    Poco::Int64 i = 0;
    double d = 0;
    Poco::DateTime ts;
    PD::CLOB clob;
    PD::BLOB bytes;
    PD::AbstractExtraction::Ptr ex;
  };

  // Parameters bind in params_ order, the order of the markers found by QKSpeedPositionalSQL. Bulk
  // binds whole vectors (rows_ entries each); otherwise element 0 is bound by reference, so later
  // writes to it are seen at execution.
  void BindUses(PD::Statement& st, bool bulkRows) {
    for (TParam& p : params_) {
      if (bulkRows) {
        switch (p.kind) {
          case TParam::integer: st, use(p.ints, kBulk); break;
          case TParam::real: st, use(p.reals, kBulk); break;
          case TParam::stamp: st, use(p.stamps, kBulk); break;
          default: st, use(p.texts, kBulk); break;
        }
      } else {
        switch (p.kind) {
          case TParam::integer: st, use(p.ints[0]); break;
          case TParam::real: st, use(p.reals[0]); break;
          case TParam::stamp: st, use(p.stamps[0]); break;
          default: st, use(p.texts[0]); break;
        }
      }
    }
  }

  // The result columns from one untimed execution of the command limited
  // to one row (bound extraction: the values do not matter, the types do);
  // a single value per column follows from them.
  void DescribeForRows(PD::Session& s, const std::string& text) {
    using MC = PD::MetaColumn;
    // The one-row execution sends whatever row 0 of each parameter holds at this moment; on a
    // first Prepare started by SetParam these are the vectors' default values, as the new value is
    // written after Prepare returns.
    s.setFeature("autoExtract", true);
    PD::Statement d(s);
    d << text;
    BindUses(d, false);
    d, limit(1);
    d.execute();
    PD::RecordSet rs(d);
    // Any record set of an earlier statement is dropped, so Open's record set path cannot reuse
    // it.
    rs_.reset();
    types_.assign(rs.columnCount(), TColumn());
    // outs_ is built once here at the column count and not resized later, which keeps the
    // references taken by into() valid.
    outs_ = std::vector<TOut>(types_.size());
    for (size_t i = 0; i < types_.size(); ++i) {
      types_[i].type = rs.columnType(i);
      TOut& o = outs_[i];
      switch (types_[i].type) {
        case MC::FDT_BOOL: case MC::FDT_INT8: case MC::FDT_UINT8: case MC::FDT_INT16: case MC::FDT_UINT16:
        case MC::FDT_INT32: case MC::FDT_UINT32: case MC::FDT_INT64: case MC::FDT_UINT64:
          o.kind = TOut::integer; break;
        case MC::FDT_FLOAT: case MC::FDT_DOUBLE: o.kind = TOut::real; break;
        case MC::FDT_DATE: case MC::FDT_TIME: case MC::FDT_TIMESTAMP: o.kind = TOut::stamp; break;
        case MC::FDT_BLOB: o.kind = TOut::blob; break;
        default: o.kind = TOut::text; break;
      }
    }
    SetFieldTypes();
  }

  // Runs the row-by-row command to its end, so the next execution starts
  // from the first row.
  void Drain() {
    // Stops when the statement reports done or an execution extracts no row.
    while (!stmt_->done())
      if (stmt_->execute() == 0) break;
  }

  static void RestoreAutoCommit(PD::Session& s) noexcept {
    try {
      s.setFeature("autoCommit", true);
    } catch (...) {
    }
  }

  static void Int(TQKSpeedCell& c, int64_t v) noexcept {
    c.kind = TQKSpeedCell::TKind::integer;
    c.i = v;
  }

  // Throws when SetConnection gave no connection.
  TQKSpeedPOCOConnection& Conn() const {
    if (!conn) throw EQKSpeedError("The dataset has no connection");
    return *conn;
  }
  // Checks f against the columns described by the last Prepare or Open.
  const TColumn& Col(int f) const {
    if (f < 0 || size_t(f) >= types_.size()) throw EQKSpeedError("Field index " + std::to_string(f) + " out of bounds");
    return types_[size_t(f)];
  }

  // Reads the column types from the record set built in Open; used on the record set path only.
  void Describe() {
    types_.assign(rs_->columnCount(), TColumn());
    for (size_t i = 0; i < types_.size(); ++i) types_[i].type = rs_->columnType(i);
    SetFieldTypes();
  }

  // UINT32 goes to ftLargeint because values such as 4000000000 exceed an Int32's 2147483647;
  // smaller integer types fit ftInteger.
  void SetFieldTypes() {
    using MC = PD::MetaColumn;
    for (size_t i = 0; i < types_.size(); ++i) {
      TColumn& c = types_[i];
      switch (c.type) {
        case MC::FDT_BOOL: c.fieldType = ftBoolean; break;
        case MC::FDT_INT8: case MC::FDT_UINT8: case MC::FDT_INT16: case MC::FDT_UINT16: case MC::FDT_INT32:
          c.fieldType = ftInteger; break;
        case MC::FDT_UINT32: case MC::FDT_INT64: case MC::FDT_UINT64: c.fieldType = ftLargeint; break;
        case MC::FDT_FLOAT: case MC::FDT_DOUBLE: c.fieldType = ftFloat; break;
        case MC::FDT_DATE: case MC::FDT_TIME: case MC::FDT_TIMESTAMP: c.fieldType = ftTimeStamp; break;
        case MC::FDT_CLOB: c.fieldType = ftMemo; break;
        case MC::FDT_BLOB: c.fieldType = ftBlob; break;
        default: c.fieldType = ftString; break;
      }
    }
  }

  std::string sql_;
  // Parameter names in marker order; QKSpeedParamIndex looks names up here for DefineParam.
  std::vector<std::string> names_;
  std::vector<TParam> params_;
  // The parameter array size shared by all parameters; above 1 means bulk binding and a fresh
  // statement for each execution.
  int rows_ = 1;
  std::unique_ptr<PD::Statement> stmt_;
  std::unique_ptr<PD::RecordSet> rs_;
  // -1 never matches a connection's generation, and a dropped statement also fails Prepare's
  // check, so both lead to a full prepare.
  int generation_ = -1;
  std::vector<TColumn> types_;
  // Holds the text of a value converted by ReadCell's default case, since the cell only keeps a
  // view.
  std::string text_;
  std::vector<TOut> outs_;  // row-by-row mode: sized once before binding
  bool rowMode_ = false;
  // Record-set cursor: row_ is the current row, rowCount_ the rows of the last execution.
  size_t row_ = 0;
  size_t rowCount_ = 0;
  bool active_ = false;
  bool eof_ = true;
};

// ---------------------------------------------------------------------------
// Subject
// ---------------------------------------------------------------------------

TQKSpeedPOCOQuery::TQKSpeedPOCOQuery() {
  // ds_ is a raw pointer to the dataset the base class owns once SetDataSetComponent takes it.
  auto ds = std::make_unique<TQKSpeedPOCODataSet>();
  ds_ = ds.get();
  SetDataSetComponent(std::move(ds));
}

TQKSpeedPOCOQuery::~TQKSpeedPOCOQuery() = default;

std::unique_ptr<TQKSpeedConnectionObject> TQKSpeedPOCOQuery::NewConnection(bool native) {
  return std::make_unique<TQKSpeedPOCOConnection>(native);
}

void TQKSpeedPOCOQuery::DoConnect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def) {
  QKSpeedCastConnection<TQKSpeedPOCOConnection>(connection).Open(def);
}

void TQKSpeedPOCOQuery::Disconnect(TQKSpeedConnectionObject* connection) {
  QKSpeedCastConnection<TQKSpeedPOCOConnection>(connection).Close();
}

// True when at least one native connector was compiled in; otherwise reason, when given, receives
// why.
bool TQKSpeedPOCONativeQuery::Available(std::string* reason) {
#if QK_SPEED_POCO_SQLITE || QK_SPEED_POCO_POSTGRESQL || QK_SPEED_POCO_MYSQL
  (void)reason;
  return true;
#else
  if (reason) *reason = "none of POCO's native connectors was found at build time";
  return false;
#endif
}

std::vector<std::pair<std::string, std::string>> TQKSpeedPOCOQuery::DescribeConnection(
    TQKSpeedConnectionObject* connection) {
  // A connection of another type or one not open yields an empty list.
  auto* c = dynamic_cast<TQKSpeedPOCOConnection*>(connection);
  if (!c || !c->Connected()) return {};
  return {{"POCO connector", c->Connector()}};
}

// The statement is dropped before the pointer changes, since it was built on the previous
// connection's session.
void TQKSpeedPOCOQuery::SetConnection(TQKSpeedConnectionObject* connection) {
  TQKSpeedCustomDataSet::SetConnection(connection);
  ds_->Unprepare();
  ds_->conn = connection ? &QKSpeedCastConnection<TQKSpeedPOCOConnection>(connection) : nullptr;
}

void TQKSpeedPOCOQuery::SetParamValue(int index, const TQKValue& value) {
  // The row written is the parameter-array row the base class is currently at.
  ds_->SetParam(index, ArrayIndex(), value);
}
void TQKSpeedPOCOQuery::GetParamValue(int index, TQKValue& value) { value = ds_->Param(index, ArrayIndex()); }
void TQKSpeedPOCOQuery::GetSQL(std::string& text) { text = ds_->SQL(); }
void TQKSpeedPOCOQuery::SetSQL(const std::string& text) { ds_->SetSQL(text); }
void TQKSpeedPOCOQuery::Prepare() { ds_->Prepare(); }
void TQKSpeedPOCOQuery::Unprepare() { ds_->Unprepare(); }

void TQKSpeedPOCOQuery::Execute() {
  // The dataset executes only on the calls where StepArrayRow returns true.
  if (StepArrayRow()) ds_->Exec();
}

void TQKSpeedPOCOQuery::StartTransaction() { ds_->Begin(); }
void TQKSpeedPOCOQuery::Rollback() { ds_->Rollback(); }

void TQKSpeedPOCOQuery::ConfigureFetch(bool fetchAll, bool withBlobs, bool readOnly) {
  // A record set extracts every row of an execution; BLOBs choose the ODBC
  // connector's extraction (bound buffers or whole values), fixed when the
  // statement compiles.
  (void)fetchAll;
  (void)readOnly;
  // Row-by-row mode is chosen when the statement is prepared, so a change of withBlobs drops the
  // statement and the next Prepare decides again.
  if (ds_->withBlobs != withBlobs) ds_->Unprepare();
  ds_->withBlobs = withBlobs;
}

void TQKSpeedPOCOQuery::DefineParam(const std::string& name, TQKFieldType dataType, int32_t size,
                                    TQKParamType direction) {
  (void)size;
  (void)direction;
  // The base class's ArraySize gives the rows every parameter is sized to at the next Prepare.
  ds_->DefineParam(name, dataType, ArraySize());
}

}  // namespace qk
