/*
 * Runs the benchmark's neutral operations on Qt's SQL module. TQKSpeedQtConnection keeps one named
 * entry in Qt's database registry per connection object: either QODBC given a whole ODBC
 * connection string, or a native driver chosen from the definition. TQKSpeedQtDataSet holds the
 * SQL, the parameter names and types, and a forward-only QSqlQuery; it rebuilds that query when
 * the connection's generation has moved on. TQKSpeedQtQuery forwards each operation to the
 * dataset: results are read cell by cell through ReadCell, and each Execute call runs one
 * execution. Values cross between TQKValue and QVariant according to the declared parameter type,
 * and SQLite time stamps travel as text.
 */
#include "benchmark/QKSpeedQt.h"

#include <QtCore/QDateTime>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlField>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <atomic>

#include "benchmark/QKSpeedForeign.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

// Exactly s.size() bytes are converted, so the text needs no terminating NUL.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Qt's error text is appended after ": " only when it is non-empty; the function never returns.
[[noreturn]] void Fail(const std::string& what, const QSqlError& e) {
  std::string text = what;
  const QString t = e.text();
  if (!t.isEmpty()) text += ": " + t.toStdString();
  throw EQKSpeedQtError(text);
}

// fraction holds milliseconds, the unit QTime gives; for example, 10:00:00.250 yields fraction
// 250.
TQKTimeStamp StampOf(const QDateTime& dt) {
  TQKTimeStamp ts;
  const QDate d = dt.date();
  const QTime t = dt.time();
  ts.year = int16_t(d.year());
  ts.month = uint16_t(d.month());
  ts.day = uint16_t(d.day());
  ts.hour = uint16_t(t.hour());
  ts.minute = uint16_t(t.minute());
  ts.second = uint16_t(t.second());
  ts.fraction = uint32_t(t.msec());
  return ts;
}

// fraction is read back as milliseconds, the same unit StampOf writes, so a round trip keeps it.
QDateTime DateTimeOf(const TQKTimeStamp& ts) {
  // Fields as they are: no time zone enters the value.
  return QDateTime(QDate(ts.year, ts.month, ts.day), QTime(ts.hour, ts.minute, ts.second, int(ts.fraction)),
                   Qt::UTC);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection: one named QSqlDatabase per connection object
// ---------------------------------------------------------------------------
class TQKSpeedQtConnection : public TQKSpeedConnectionObject {
 public:
  // The shared atomic counter gives every object its own registry name, such as qkspeed-qt-1 and
  // qkspeed-qt-2, so entries never collide in Qt's global registry.
  explicit TQKSpeedQtConnection(bool native) : native_(native) {
    static std::atomic<int> counter{0};
    name_ = QStringLiteral("qkspeed-qt-%1").arg(++counter);
  }
  // Closes and removes this object's registry entry.
  ~TQKSpeedQtConnection() override { Drop(); }

  // Closes, then opens with the definition's values. The database object is
  // made anew when the driver changes; `Generation` tells queries built on
  // the previous one to build again.
  void Open(const TQKSpeedConnectionDef& def) {
    Close();
    // QODBC is used unless the connection is native. Native targets map postgresql to QPSQL, mysql
    // to QMYSQL, and anything else to QSQLITE.
    QString driver = QStringLiteral("QODBC");
    TQKSpeedNativeTarget t;
    if (native_) {
      t = QKSpeedNativeTargetOf(def);
      switch (t.dbms) {
        case TQKSpeedNativeDBMS::postgresql: driver = QStringLiteral("QPSQL"); break;
        case TQKSpeedNativeDBMS::mysql: driver = QStringLiteral("QMYSQL"); break;
        default: driver = QStringLiteral("QSQLITE"); break;
      }
    }
    // An existing entry is reused only when its driver matches. Otherwise it is dropped and
    // re-added, and the generation is raised; for example, going from QPSQL to a MySQL definition
    // moves the generation from 1 to 2, and the dataset's next Prepare builds a new query.
    if (!QSqlDatabase::contains(name_) || QSqlDatabase::database(name_, false).driverName() != driver) {
      Drop();
      if (!QSqlDatabase::isDriverAvailable(driver))
        throw EQKSpeedQtError("Qt's SQL driver " + driver.toStdString() + " is not installed");
      QSqlDatabase::addDatabase(driver, name_);
      ++generation_;
    }
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    if (native_) {
      db.setHostName(Q(t.host));
      // A port of 0 or below is passed as -1, Qt's value for no port set.
      db.setPort(t.port > 0 ? t.port : -1);
      db.setDatabaseName(Q(t.database));
      db.setUserName(Q(t.userName));
      db.setPassword(Q(t.password));
    } else {
      // QODBC takes a whole ODBC connection string as its database name; it
      // carries server, database, user and password. Qt 6.4 passes the
      // string's terminating NUL inside its length: after a closing ';' that
      // NUL is a key of its own, which MariaDB's driver refuses ("Error while
      // parsing DSN"), while at the end of the last value every driver reads
      // it as the value's end. So the string ends without ';'.
      std::string cs = QKSpeedODBCConnectionString(def);
      while (!cs.empty() && cs.back() == ';') cs.pop_back();
      db.setDatabaseName(Q(cs));
      db.setUserName(QString());
      db.setPassword(QString());
    }
    // On failure, the password is cleared from the stored entry, and so is the ODBC connection
    // string, which carries it, before the error is thrown.
    if (!db.open()) {
      const QSqlError e = db.lastError();
      db.setPassword(QString());
      if (!native_) db.setDatabaseName(QString());
      Fail("Cannot open the " + driver.toStdString() + " connection", e);
    }
    // The driver name is recorded only after a successful open.
    driver_ = driver.toStdString();
  }

  // Close keeps the registry entry so the next Open can reuse it; only Drop removes it.
  void Close() {
    if (QSqlDatabase::contains(name_)) QSqlDatabase::database(name_, false).close();
  }
  bool Connected() const { return QSqlDatabase::contains(name_) && QSqlDatabase::database(name_, false).isOpen(); }
  // Throws unless the entry exists and is open.
  QSqlDatabase Database() const {
    if (!Connected()) throw EQKSpeedQtError("The Qt connection is not open");
    return QSqlDatabase::database(name_, false);
  }
  // Counts driver changes: it starts at 0, and the first Open makes it 1. A dataset's own
  // generation starts at -1, so the two never match before the first Prepare.
  int Generation() const noexcept { return generation_; }
  const std::string& Driver() const noexcept { return driver_; }

 private:
  // The entry is closed before its name is removed, so a later Open adds it afresh.
  void Drop() {
    if (!QSqlDatabase::contains(name_)) return;
    QSqlDatabase::database(name_, false).close();
    QSqlDatabase::removeDatabase(name_);
  }

  bool native_;
  QString name_;
  int generation_ = 0;
  std::string driver_;
};

// ---------------------------------------------------------------------------
// The component: a forward-only QSqlQuery
// ---------------------------------------------------------------------------
class TQKSpeedQtDataSet : public TQKSpeedCellDataSet {
 public:
  TQKSpeedQtConnection* conn = nullptr;

  // The same text on an already prepared query does nothing. Otherwise the query is released, and
  // every parameter type returns to ftUnknown until DefineParam sets it again.
  void SetSQL(const std::string& text) {
    if (text == sql_ && query_) return;
    Unprepare();
    sql_ = text;
    QKSpeedPositionalSQL(text, names_);  // the names in order, for DefineParam
    types_.assign(names_.size(), ftUnknown);
  }
  const std::string& SQL() const noexcept { return sql_; }

  // The name is located by QKSpeedParamIndex. SetParam later converts values by this type, and a
  // parameter never defined stays ftUnknown and is bound as a string.
  void DefineParam(const std::string& name, TQKFieldType type) {
    types_[size_t(QKSpeedParamIndex(names_, name))] = type;
  }

  void Prepare() {
    // Nothing is done when a query exists for the connection's current generation.
    if (query_ && generation_ == Conn().Generation()) return;
    Unprepare();
    // A new forward-only query is built on the database, which throws if the connection is closed.
    auto q = std::make_unique<QSqlQuery>(Conn().Database());
    q->setForwardOnly(true);
    if (!q->prepare(Q(sql_))) Fail("Cannot prepare the command", q->lastError());
    // The query is stored only after a successful prepare, so after a failure query_ stays empty
    // and the next call tries again.
    query_ = std::move(q);
    generation_ = Conn().Generation();
    // Clearing described_ makes the next Open read the field types again, and the driver name
    // decides the SQLite handling.
    described_ = false;
    sqlite_ = Conn().Driver() == "QSQLITE";
  }

  // Any open result is closed before the query is released.
  void Unprepare() noexcept {
    Close();
    query_.reset();
    described_ = false;
  }

  // The query is prepared lazily, and the index is checked against the parameter names. An empty
  // TQKValue binds a null QVariant. Integer types go as qlonglong and every decimal type as
  // double, so ftBCD 12.34 is bound as the double 12.34.
  void SetParam(int index, const TQKValue& v) {
    if (!query_) Prepare();
    if (index < 0 || size_t(index) >= types_.size())
      throw EQKSpeedError("Parameter index " + std::to_string(index) + " out of bounds");
    QVariant q;
    if (!v.IsEmpty()) {
      switch (types_[size_t(index)]) {
        case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint:
          q = QVariant(qlonglong(v.AsInt64())); break;
        case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd: q = QVariant(v.AsDouble()); break;
        case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: {
          const QDateTime dt = DateTimeOf(QKCalendarToTimeStamp(v.AsDateTime()));
          // QSQLITE writes a QDateTime in ISO form with a time zone
          // ("...T10:00:00.000Z"); SQLite's time stamps are the text
          // "YYYY-MM-DD HH:MM:SS.fff", which it gets as such.
          q = sqlite_ ? QVariant(dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))) : QVariant(dt);
          break;
        }
        default: q = QVariant(Q(v.AsString())); break;
      }
    }
    query_->bindValue(index, q);
  }

  // Reads back the bound QVariant; no query or a null value gives Null. A SQLite time stamp, bound
  // as text, comes back as a string rather than as a date-time.
  TQKValue Param(int index) const {
    if (!query_) return TQKValue::Null();
    const QVariant q = query_->boundValue(index);
    if (q.isNull()) return TQKValue::Null();
    switch (q.typeId()) {
      case QMetaType::LongLong: return TQKValue(int64_t(q.toLongLong()));
      case QMetaType::Double: return TQKValue(q.toDouble());
      case QMetaType::QDateTime: return TQKValue::DateTime(QKTimeStampToCalendar(StampOf(q.toDateTime())));
      default: return TQKValue(q.toString().toStdString());
    }
  }

  // Prepare is a no-op when the query is current. Close ends any open result first, and finish
  // releases the statement's result after the execution.
  void Exec() {
    Prepare();
    Close();
    if (!query_->exec()) Fail("Cannot execute the command", query_->lastError());
    query_->finish();
  }

  QSqlDatabase Database() { return Conn().Database(); }

  // IQKSpeedDataSet
  void Open() override {
    // A second Open on an active dataset does nothing.
    if (active_) return;
    Prepare();
    if (!query_->exec()) Fail("Cannot open the query", query_->lastError());
    active_ = true;
    // Describe runs after the first next(), so the SQLite check can look at the first row's
    // values.
    eof_ = !query_->next();
    if (!described_) Describe();
  }
  void Close() override {
    // finish is called only for an active result; the dataset is then always inactive and at its
    // end.
    if (active_ && query_) query_->finish();
    active_ = false;
    eof_ = true;
  }
  bool Active() const override { return active_; }
  bool Eof() const override { return eof_; }
  void Next() override {
    // At the end, Next does nothing.
    if (!eof_) eof_ = !query_->next();
  }
  // Comes from the last Describe, so it is 0 before the first Open.
  int FieldCount() const override { return int(fieldTypes_.size()); }
  TQKFieldType FieldDataType(int f) const override {
    if (f < 0 || size_t(f) >= fieldTypes_.size())
      throw EQKSpeedError("Field index " + std::to_string(f) + " out of bounds");
    return fieldTypes_[size_t(f)];
  }

 protected:
  // Checks the current row and the field index, the latter through FieldDataType, which throws
  // when out of range. Integer-like types, including bool and char, become integer cells; a QDate
  // becomes a stamp at midnight. Text and bytes are kept in bytes_, so the returned view stays
  // valid only until the next text cell is read.
  void ReadCell(int f, TQKSpeedCell& c) override {
    if (eof_) throw EQKSpeedError("No current record");
    (void)FieldDataType(f);
    const QVariant v = query_->value(f);
    if (v.isNull()) { c.kind = TQKSpeedCell::TKind::null; return; }
    switch (v.typeId()) {
      case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
      case QMetaType::Short: case QMetaType::UShort: case QMetaType::Bool: case QMetaType::Char:
        c.kind = TQKSpeedCell::TKind::integer; c.i = v.toLongLong(); return;
      case QMetaType::Double: case QMetaType::Float:
        c.kind = TQKSpeedCell::TKind::real; c.d = v.toDouble(); return;
      case QMetaType::QDateTime: case QMetaType::QDate: case QMetaType::QTime: {
        const QDateTime dt = v.typeId() == QMetaType::QDate ? QDateTime(v.toDate(), QTime(0, 0))
                             : v.typeId() == QMetaType::QTime ? QDateTime(QDate(), v.toTime())
                                                              : v.toDateTime();
        c.kind = TQKSpeedCell::TKind::stamp; c.ts = StampOf(dt); return;
      }
      case QMetaType::QByteArray: bytes_ = v.toByteArray(); break;
      default: bytes_ = v.toString().toUtf8(); break;
    }
    c.kind = TQKSpeedCell::TKind::text;
    c.s = std::string_view(bytes_.constData(), size_t(bytes_.size()));
  }

 private:
  // Throws when SetConnection has given the dataset no connection.
  TQKSpeedQtConnection& Conn() const {
    if (!conn) throw EQKSpeedError("The dataset has no connection");
    return *conn;
  }

  // The field types as Qt's driver describes them, read once per prepared
  // command.
  void Describe() {
    const QSqlRecord r = query_->record();
    // Every column starts as ftString, and unmapped Qt types stay ftString.
    fieldTypes_.assign(size_t(r.count()), ftString);
    for (int i = 0; i < r.count(); ++i) {
      TQKFieldType t = ftString;
      switch (r.field(i).metaType().id()) {
        case QMetaType::Bool: t = ftBoolean; break;
        case QMetaType::Int: case QMetaType::UInt: case QMetaType::Short: case QMetaType::UShort: t = ftInteger; break;
        case QMetaType::LongLong: case QMetaType::ULongLong: t = ftLargeint; break;
        case QMetaType::Double: case QMetaType::Float: t = ftFloat; break;
        case QMetaType::QDateTime: case QMetaType::QDate: case QMetaType::QTime: t = ftTimeStamp; break;
        case QMetaType::QByteArray: t = ftBlob; break;
        default: t = ftString; break;
      }
      // QSQLITE reports SQLite's time stamps (text) as strings; the first
      // row, when there is one, tells them.
      if (t == ftString && sqlite_ && !eof_ && QKSpeedIsTimeStampText(query_->value(i).toString().toStdString()))
        t = ftTimeStamp;
      // With no first row, a SQLite time stamp column stays ftString until the next prepare
      // describes it again.
      fieldTypes_[size_t(i)] = t;
    }
    described_ = true;
  }

  std::string sql_;
  std::vector<std::string> names_;
  std::vector<TQKFieldType> types_;
  std::unique_ptr<QSqlQuery> query_;
  int generation_ = -1;
  bool described_ = false;
  bool sqlite_ = false;  // Qt's SQLite driver
  std::vector<TQKFieldType> fieldTypes_;
  QByteArray bytes_;  // the last text read (capacity kept)
  bool active_ = false;
  bool eof_ = true;
};

// ---------------------------------------------------------------------------
// Subject
// ---------------------------------------------------------------------------

TQKSpeedQtQuery::TQKSpeedQtQuery() {
  auto ds = std::make_unique<TQKSpeedQtDataSet>();
  // The raw pointer is taken before ownership moves into the base class.
  ds_ = ds.get();
  SetDataSetComponent(std::move(ds));
}

TQKSpeedQtQuery::~TQKSpeedQtQuery() = default;

std::unique_ptr<TQKSpeedConnectionObject> TQKSpeedQtQuery::NewConnection(bool native) {
  // native chooses between the definition's own DBMS driver and QODBC.
  return std::make_unique<TQKSpeedQtConnection>(native);
}

void TQKSpeedQtQuery::DoConnect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def) {
  QKSpeedCastConnection<TQKSpeedQtConnection>(connection).Open(def);
}

void TQKSpeedQtQuery::Disconnect(TQKSpeedConnectionObject* connection) {
  // Closes the connection but keeps its registry entry for the next Connect.
  QKSpeedCastConnection<TQKSpeedQtConnection>(connection).Close();
}

// Reports availability for one named Qt driver; the reason is set only when it is missing.
bool TQKSpeedQtQuery::DriverAvailable(const char* driver, std::string* reason) {
  if (QSqlDatabase::isDriverAvailable(QString::fromLatin1(driver))) return true;
  if (reason) *reason = std::string("Qt's SQL driver ") + driver + " is not installed";
  return false;
}

bool TQKSpeedQtNativeQuery::Available(std::string* reason) {
  // One installed driver is enough here. Which one is used depends on the definition, so a missing
  // driver shows up only when Open runs.
  for (const char* d : {"QPSQL", "QMYSQL", "QSQLITE"})
    if (QSqlDatabase::isDriverAvailable(QString::fromLatin1(d))) return true;
  if (reason) *reason = "none of Qt's SQL drivers QPSQL, QMYSQL, QSQLITE is installed";
  return false;
}

std::vector<std::pair<std::string, std::string>> TQKSpeedQtQuery::DescribeConnection(
    TQKSpeedConnectionObject* connection) {
  auto* c = dynamic_cast<TQKSpeedQtConnection*>(connection);
  if (!c || !c->Connected()) return {};
  // Reports the Qt runtime version from qVersion and the driver that opened.
  return {{"Qt", qVersion()}, {"Qt driver", c->Driver()}};
}

void TQKSpeedQtQuery::SetConnection(TQKSpeedConnectionObject* connection) {
  TQKSpeedCustomDataSet::SetConnection(connection);
  // The old query is released, so the next Prepare builds on the new connection's database.
  ds_->Unprepare();
  ds_->conn = connection ? &QKSpeedCastConnection<TQKSpeedQtConnection>(connection) : nullptr;
}

void TQKSpeedQtQuery::SetParamValue(int index, const TQKValue& value) { ds_->SetParam(index, value); }
void TQKSpeedQtQuery::GetParamValue(int index, TQKValue& value) { value = ds_->Param(index); }
void TQKSpeedQtQuery::GetSQL(std::string& text) { text = ds_->SQL(); }
void TQKSpeedQtQuery::SetSQL(const std::string& text) { ds_->SetSQL(text); }
void TQKSpeedQtQuery::Prepare() { ds_->Prepare(); }
void TQKSpeedQtQuery::Unprepare() { ds_->Unprepare(); }
// No array execution: one execution per call.
void TQKSpeedQtQuery::Execute() { ds_->Exec(); }

void TQKSpeedQtQuery::StartTransaction() {
  // The transaction is started on the connection's database; Database throws when there is no
  // connection or it is closed.
  QSqlDatabase db = ds_->Database();
  if (!db.transaction()) Fail("Cannot start a transaction", db.lastError());
}

void TQKSpeedQtQuery::Rollback() {
  // Rolls back on the same database; a failure is thrown with Qt's error text.
  QSqlDatabase db = ds_->Database();
  if (!db.rollback()) Fail("Cannot roll back", db.lastError());
}

void TQKSpeedQtQuery::ConfigureFetch(bool fetchAll, bool withBlobs, bool readOnly) {
  // Every test walks its result once: forward-only whatever the wishes.
  (void)fetchAll;
  (void)withBlobs;
  (void)readOnly;
}

void TQKSpeedQtQuery::DefineParam(const std::string& name, TQKFieldType dataType, int32_t size,
                                  TQKParamType direction) {
  (void)size;       // Qt sizes values itself
  (void)direction;  // the tests bind input parameters only
  // Only the name and the type are kept, and SetParam binds values by that type.
  ds_->DefineParam(name, dataType);
}

}  // namespace qk
