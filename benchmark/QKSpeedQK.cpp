/*
 * Adapts the library's own query component to the benchmark's neutral subject operations, and to
 * the data generator's session. QKSpeedQKStartLibrary registers the drivers and starts the library
 * once. NewConnection makes a connection component, and Connect fills it with a driver and the
 * "name=value" lines that QKSpeedQKConnectParams builds from a definition. TQKSpeedQKQuery owns a
 * TQKSpeedQKDataSet through SetDataSetComponent; the dataset's embedded TQKQuery receives the SQL,
 * the parameter rows, Prepared and the array executions, and the fetch tests read its fields
 * through pointers cached at each Open. On the generator side, "?" markers become :P1, :P2 ...,
 * and each batch of rows goes out as one array execution of a TQKGenStatement's own query.
 */
#include "benchmark/QKSpeedQK.h"

#include <mutex>

#include "comp/nzQKCompManager.h"
#include "comp/nzQKCompQuery.h"
#include "phys/mysql/nzQKPhysMySQLDriver.h"
#include "phys/nzQKPhysConnMeta.h"
#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysODBC.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

// std::call_once runs the registrations and the start once, even when several threads call at the
// same time. If the lambda throws, the flag stays unset, so the next call tries the whole sequence
// again.
void QKSpeedQKStartLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    QKStanDefRegister();
    QKPhysODBCRegister();
    QKPhysMySQLRegister();
    QKLibraryStart();
  });
}

// ---------------------------------------------------------------------------
// The query seen through the neutral dataset interface
// ---------------------------------------------------------------------------

// Field reads go straight to the query's fields, whose pointers are taken
// once per open (the fields survive reopens of a prepared query).
class TQKSpeedQKDataSet : public IQKSpeedDataSet {
 public:
  TQKQuery query;

  // After the query opens, this caches one field pointer per column and a flag saying whether that
  // column's bytes are copied raw. For example, columns ftString, ftInteger and ftBlob give bytes_
  // = {true, false, true}. Both vectors are resized on every Open, so a changed column count is
  // picked up.
  void Open() override {
    query.Open();
    fields_.resize(size_t(query.FieldCount()));
    bytes_.resize(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      fields_[i] = &query.Fields(int(i));
      const TQKFieldType t = fields_[i]->DataType();
      // Texts stored as 8-bit characters are read without a conversion.
      bytes_[i] = t == ftString || t == ftFixedChar || t == ftMemo || t == ftBlob || t == ftBytes ||
                  t == ftVarBytes || t == ftGraphic;
    }
  }
  void Close() override { query.Close(); }
  bool Active() const override { return query.Active(); }
  bool Eof() const override { return query.Eof(); }
  void Next() override { query.Next(); }
  int FieldCount() const override { return query.FieldCount(); }
  TQKFieldType FieldDataType(int field) const override { return query.Fields(field).DataType(); }

  // For columns flagged in bytes_, GetData copies exactly `length` bytes into out with no
  // conversion, and out is cleared when GetData reports no data. Every other type goes through
  // AsString.
  void FieldAsString(int field, std::string& out) override {
    const TQKField& f = Field(field);
    if (bytes_[size_t(field)]) {
      const void* data = nullptr;
      uint32_t length = 0;
      if (f.GetData(data, length)) out.assign(static_cast<const char*>(data), length);
      else out.clear();
      return;
    }
    out = f.AsString();
  }
  int32_t FieldAsInteger(int field) override { return Field(field).AsInteger(); }
  bool FieldAsBoolean(int field) override { return Field(field).AsBoolean(); }
  double FieldAsFloat(int field) override { return Field(field).AsFloat(); }
  int64_t FieldAsCurrency(int field) override { return Field(field).AsCurrency(); }
  TQKBcd FieldAsBcd(int field) override { return Field(field).AsBCD(); }
  double FieldAsDateTime(int field) override { return Field(field).AsDateTime(); }
  int64_t FieldAsLargeInt(int field) override { return Field(field).AsLargeInt(); }
  TQKTimeStamp FieldAsSQLTimeStamp(int field) override { return Field(field).AsSQLTimeStamp(); }

  // The dataset has no attached controls here: a counter only.
  void DisableControls() override { ++disabled_; }
  // The counter never drops below zero, so an EnableControls with no matching DisableControls is
  // ignored.
  void EnableControls() override {
    if (disabled_ > 0) --disabled_;
  }

 private:
  // Indexes inside the cached list use the cached pointer. Before the first Open the list is
  // empty, so every index goes to query.Fields instead.
  const TQKField& Field(int field) const {
    if (size_t(field) < fields_.size()) return *fields_[size_t(field)];
    return query.Fields(field);  // raises for a bad index
  }

  // Pointers into the query's own fields, refreshed by each Open; bytes_ runs parallel to this
  // list.
  std::vector<TQKField*> fields_;
  std::vector<bool> bytes_;
  int disabled_ = 0;
};

// ---------------------------------------------------------------------------
// Connection object and parameters
// ---------------------------------------------------------------------------

TQKSpeedQKConnection::TQKSpeedQKConnection() : conn_(std::make_unique<TQKConnection>()) {}

TQKSpeedQKConnection::~TQKSpeedQKConnection() = default;

namespace {

// Returns true when name equals any entry of names, ignoring case. It keeps definition parameters
// that were already mapped, or that only ODBC uses, from being added a second time.
bool Named(const std::string& name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (QKSameTextNoCase(name, n)) return true;
  return false;
}

}  // namespace

// An empty DriverID means ODBC. For example, an ODBC definition with server db1, Port 1433 and
// ODBCAdvanced "Encrypt=no" yields an ODBCAdvanced line of SERVER and PORT, each value passed
// through QKQuoteConnValue, joined by ';' and followed by Encrypt=no.
TQKSpeedQKConnectParams QKSpeedQKConnectParams(const TQKSpeedConnectionDef& def) {
  TQKSpeedQKConnectParams r;
  r.driverID = def.Param("DriverID");
  if (r.driverID.empty()) r.driverID = "ODBC";
  // Empty values are skipped, so an unset definition field never produces a bare "Name=" line.
  auto add = [&r](std::string_view name, const std::string& value) {
    if (!value.empty()) r.lines.push_back(std::string(name) + "=" + value);
  };
  // The driver test ignores case, so "odbc" also takes this branch. This branch returns before any
  // other definition parameter is copied.
  if (QKSameTextNoCase(r.driverID, "ODBC")) {
    // The library's ODBC driver knows Driver, DataSource, Database, the
    // login and ODBCAdvanced; server and port travel in ODBCAdvanced.
    add("Driver", def.Param("ODBCDriver"));
    add("DataSource", def.Param("DataSource"));
    add("Database", def.database);
    add("User_Name", def.userName);
    add("Password", def.password);
    std::string advanced;
    // Each non-empty value is quoted and joined to the previous pair with ';'.
    auto pair = [&advanced](std::string_view key, const std::string& value) {
      if (value.empty()) return;
      if (!advanced.empty()) advanced += ';';
      advanced += std::string(key) + "=" + QKQuoteConnValue(value);
    };
    pair("SERVER", def.server);
    pair("PORT", def.Param("Port"));
    const std::string own = def.Param("ODBCAdvanced");
    // The definition's own ODBCAdvanced text is appended unquoted, after SERVER and PORT.
    if (!own.empty()) advanced += (advanced.empty() ? "" : ";") + own;
    add("ODBCAdvanced", advanced);
    add("LoginTimeout", def.Param("LoginTimeout"));
    add("RDBMS", def.Param("RDBMS"));
    return r;
  }
  // Other drivers take the definition's parameters by their own names.
  add("Server", def.server);
  add("Database", def.database);
  add("User_Name", def.userName);
  add("Password", def.password);
  // Every remaining definition parameter passes under its own name, except the listed ones, which
  // are either mapped above or mean something only to ODBC.
  for (const auto& [name, value] : def.params)
    if (!Named(name, {"DriverID", "Server", "Database", "User_Name", "User name", "Password", "ODBCDriver",
                      "ODBCAdvanced", "DataSource"}))
      add(name, value);
  return r;
}

// ---------------------------------------------------------------------------
// TQKSpeedQKQuery
// ---------------------------------------------------------------------------

TQKSpeedQKQuery::TQKSpeedQKQuery() {
  // The raw pointer is taken before ownership moves into the base class, and it stays valid as
  // long as the base holds the component.
  auto ds = std::make_unique<TQKSpeedQKDataSet>();
  ds_ = ds.get();
  SetDataSetComponent(std::move(ds));
}

TQKSpeedQKQuery::~TQKSpeedQKQuery() = default;

TQKQuery& TQKSpeedQKQuery::Query() const noexcept { return ds_->query; }

TQKConnection& TQKSpeedQKQuery::ConnectionOf(TQKSpeedConnectionObject* connection) {
  return QKSpeedCastConnection<TQKSpeedQKConnection>(connection).Connection();
}

// The library is started before any component is created. SetSilentMode acts on the manager that
// QKManager returns, not only on this connection. fiMeta is removed from the connection's fetch
// items.
std::unique_ptr<TQKSpeedQKConnection> TQKSpeedQKQuery::NewConnection() {
  QKSpeedQKStartLibrary();
  auto c = std::make_unique<TQKSpeedQKConnection>();
  TQKConnection& conn = c->Connection();
  TQKFetchOptions& fo = *conn.FetchOptions();
  fo.SetItems(TQKFetchItems(fo.Items()).Exclude(fiMeta));
  // No wait cursor or dialog from the library during a run.
  QKManager().SetSilentMode(true);
  conn.SetLoginPrompt(false);
  return c;
}

std::unique_ptr<TQKSpeedConnectionObject> TQKSpeedQKQuery::CreateConnection() { return NewConnection(); }

// The connection is closed first, so the driver and its parameters change only on a closed
// connection; it is then reopened with the new values.
void TQKSpeedQKQuery::Connect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def) {
  TQKConnection& conn = ConnectionOf(connection);
  conn.SetConnected(false);
  const TQKSpeedQKConnectParams p = QKSpeedQKConnectParams(def);
  conn.SetParams(p.lines);
  conn.SetDriverName(p.driverID);
  conn.SetConnected(true);
}

void TQKSpeedQKQuery::Disconnect(TQKSpeedConnectionObject* connection) {
  ConnectionOf(connection).SetConnected(false);
}

// Uses dynamic_cast rather than ConnectionOf, so a connection of another class, or a closed one,
// yields an empty list instead of an exception.
std::vector<std::pair<std::string, std::string>> TQKSpeedQKQuery::DescribeConnection(
    TQKSpeedConnectionObject* connection) {
  auto* c = dynamic_cast<TQKSpeedQKConnection*>(connection);
  if (!c || !c->Connection().Connected()) return {};
  return {{"Qorvik driver", c->Connection().DriverName()}};
}

// The connection component is resolved before anything changes, so an object of the wrong class
// raises before the base or the query is touched. A null connection detaches the query.
void TQKSpeedQKQuery::SetConnection(TQKSpeedConnectionObject* connection) {
  TQKConnection* conn = connection ? &ConnectionOf(connection) : nullptr;
  TQKSpeedCustomDataSet::SetConnection(connection);
  Query().SetConnection(conn);
}

void TQKSpeedQKQuery::GetSQL(std::string& text) { text = Query().SQL(); }

void TQKSpeedQKQuery::SetSQL(const std::string& text) { Query().SetSQL(text); }

// ftFloat becomes an 18-digit decimal with scale 2, ftDateTime becomes ftTimeStamp, and every
// other type passes through unchanged.
void TQKSpeedQKQuery::DefineParam(const std::string& name, TQKFieldType dataType, int32_t size,
                                  TQKParamType direction) {
  (void)size;  // the library sizes parameters from their values
  TQKParam& p = Query().Params().ParamByName(name);
  if (dataType == ftFloat) {
    // Two decimals, and room for the whole part of every value the tests
    // send (ten-digit ids and prices): with only 8 digits the library
    // rightly refuses them as too large for the parameter.
    p.DataType = ftFMTBcd;
    p.Precision = kQKSpeedFloatPrecision;
    p.NumericScale = 2;
  } else if (dataType == ftDateTime) {
    p.DataType = ftTimeStamp;
  } else {
    p.DataType = dataType;
  }
  p.ParamType = direction;
  // Each parameter holds one slot per array row. An ArraySize of 0 or below still gives one slot.
  p.SetArraySize(ArraySize() < 1 ? 1 : ArraySize());
}

void TQKSpeedQKQuery::SetParamValue(int index, const TQKValue& value) {
  TQKParam& p = Query().Params()[index];
  const int32_t row = ArrayIndex();
  if (p.DataType == ftFMTBcd) {
    if (value.IsInteger()) {
      // Whole numbers go over exactly (also beyond a double's 53 bits).
      if (value.Kind() == vkUInt64) p.SetAsFMTBCD(QKBcdFromUInt64(value.AsUInt64()), row);
      else p.SetAsFMTBCD(QKBcdFromInt64(value.AsInt64()), row);
      return;
    }
    if (value.Kind() == vkCurrency) {
      p.SetAsFMTBCD(QKBcdFromCurrency(value.AsCurrency()), row);
      return;
    }
    if (value.Kind() == vkDouble) {
      TQKBcd b;
      if (!QKBcdFromDouble(value.AsDouble(), b))
        throw EQKConvertError("'" + value.AsString() + "' is not a valid BCD value");
      p.SetAsFMTBCD(b, row);
      return;
    }
    p.SetValue(value, row);
    return;
  }
  if (p.DataType == ftTimeStamp) {
    // Parameters reach ftTimeStamp through DefineParam's ftDateTime mapping; the calendar value is
    // turned into the library's time stamp structure.
    p.SetAsSQLTimeStamp(QKCalendarToTimeStamp(value.AsDateTime()), row);
    return;
  }
  p.SetValue(value, row);
}

void TQKSpeedQKQuery::GetParamValue(int index, TQKValue& value) {
  // Reads the same row slot that SetParamValue writes.
  value = Query().Params()[index].GetValue(ArrayIndex());
}

void TQKSpeedQKQuery::Prepare() { Query().SetPrepared(true); }

void TQKSpeedQKQuery::Unprepare() { Query().SetPrepared(false); }

void TQKSpeedQKQuery::Execute() {
  // Rows are collected until ArraySize of them are there; then one
  // execution sends them all.
  if (StepArrayRow()) Query().Execute(ArraySize() < 1 ? 1 : ArraySize(), 0);
}

// The transaction runs on the query's connection, not on a connection object, and a query with no
// connection raises.
void TQKSpeedQKQuery::StartTransaction() {
  TQKCustomConnection* c = Query().Connection();
  if (!c) throw EQKSpeedError("The dataset has no connection");
  c->StartTransaction();
}

void TQKSpeedQKQuery::Rollback() {
  TQKCustomConnection* c = Query().Connection();
  if (!c) throw EQKSpeedError("The dataset has no connection");
  c->Rollback();
}

// fetchAll fetches 100 rows per round trip and otherwise 1; the mode is fmAll either way.
// withBlobs adds or removes fiBlobs, and readOnly turns RequestLive off.
void TQKSpeedQKQuery::ConfigureFetch(bool fetchAll, bool withBlobs, bool readOnly) {
  TQKQuery& q = Query();
  TQKFetchOptions& fo = q.FetchOptions();
  fo.SetRowsetSize(fetchAll ? 100 : 1);
  fo.SetMode(fmAll);
  TQKFetchItems items = fo.Items();
  if (withBlobs) items.Include(fiBlobs);
  else items.Exclude(fiBlobs);
  fo.SetItems(items);
  q.SetRequestLive(!readOnly);
}

// ---------------------------------------------------------------------------
// TQKSpeedDirMssqlQKQuery
// ---------------------------------------------------------------------------

std::unique_ptr<TQKSpeedConnectionObject> TQKSpeedDirMssqlQKQuery::CreateConnection() {
  std::unique_ptr<TQKSpeedQKConnection> c = NewConnection();
  TQKConnection& conn = c->Connection();
  conn.SetDriverName("MSSQL");
  // Each line ends in '=', so all four names exist with empty values before Connect fills them.
  conn.SetParams({"Server=", "User_Name=", "Password=", "Database="});
  return c;
}

// Unlike the base class, empty definition values are still written, replacing whatever an earlier
// Connect set.
void TQKSpeedDirMssqlQKQuery::Connect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def) {
  TQKConnection& conn = ConnectionOf(connection);
  conn.SetConnected(false);
  conn.SetParamValue("Server", def.server);
  conn.SetParamValue("User_Name", def.userName);
  conn.SetParamValue("Password", def.password);
  conn.SetParamValue("Database", def.database);
  conn.SetConnected(true);
}

// Starts the library and opens the manager if needed, then looks for "MSSQL", ignoring case, among
// the physical manager's driver IDs. Missing metadata leads to the "no MSSQL driver" reason, and
// any std::exception supplies its display text as the reason.
bool TQKSpeedDirMssqlQKQuery::Available(std::string* reason) {
  try {
    QKSpeedQKStartLibrary();
    TQKCustomManager& m = QKManager();
    if (!m.Active()) m.Open();
    TQKPtr<IQKPhysManagerMetadata> meta = m.PhysManager()->CreateMetadata();
    if (meta)
      for (int32_t i = 0; i < meta->DriverCount(); ++i)
        if (QKSameTextNoCase(meta->DriverIDs(i), "MSSQL")) return true;
    if (reason) *reason = "the library has no MSSQL driver in this build";
  } catch (const std::exception& e) {
    if (reason) *reason = QKExceptionDisplayText(e);
  }
  return false;
}

}  // namespace qk

// ---------------------------------------------------------------------------
// The generator's session through the components
// ---------------------------------------------------------------------------

namespace qk {

// Quoted text and quoted names are copied verbatim, and each other '?' is numbered in order. For
// example, SELECT '?', ? FROM [a?b] WHERE x = ? becomes SELECT '?', :P1 FROM [a?b] WHERE x = :P2.
std::string QKSpeedNamedMarkers(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t e = sql.find(close, i + 1);
      // An unterminated quote runs to the end of the text, so a '?' after it is never numbered.
      if (e == std::string::npos) e = sql.size() - 1;
      out.append(sql, i, e - i + 1);
      i = e;
    } else if (c == '?') {
      out += ":P" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

class TQKGenStatement : public IQKSpeedGenStatement {
 public:
  // The rewritten SQL gives the query named parameters, and Execute checks their count against the
  // rows it is given.
  TQKGenStatement(TQKConnection& c, const std::string& sql) {
    q_.SetConnection(&c);
    q_.SetSQL(QKSpeedNamedMarkers(sql));
  }
  // The statement is unprepared on destruction, and any exception is swallowed so the destructor
  // never throws.
  ~TQKGenStatement() override {
    try {
      q_.SetPrepared(false);
    } catch (...) {
    }
  }

  // rows must lie in 1..p.Rows(), and the parameter count must match. A change in row count
  // prepares anew: batches of 500, then 123, then 500 again cause three prepares, each setting
  // every array to that size.
  void Execute(const TQKSpeedGenParams& p, int rows) override {
    if (rows < 1 || rows > p.Rows()) throw EQKSpeedError("Row count " + std::to_string(rows) + " out of bounds");
    if (p.Count() != q_.Params().Count())
      throw EQKSpeedError("The command has " + std::to_string(q_.Params().Count()) + " parameters, " +
                          std::to_string(p.Count()) + " given");
    // Types and array sizes are set once; a change of either prepares anew.
    if (rows != rows_ || !q_.Prepared()) {
      q_.SetPrepared(false);
      TQKParams& ps = q_.Params();
      for (int i = 0; i < p.Count(); ++i) {
        TQKParam& par = ps[i];
        switch (p.Kind(i)) {
          case TQKSpeedGenParamKind::int64: par.DataType = ftLargeint; break;
          case TQKSpeedGenParamKind::float64: par.DataType = ftFloat; break;
          case TQKSpeedGenParamKind::timeStamp: par.DataType = ftTimeStamp; break;
          case TQKSpeedGenParamKind::text: par.DataType = ftString; break;
        }
        par.ParamType = ptInput;
        par.SetArraySize(rows);
      }
      rows_ = rows;
      q_.SetPrepared(true);
    }
    TQKParams& ps = q_.Params();
    // Column by column, each row's value goes into slot r of its parameter's array.
    for (int i = 0; i < p.Count(); ++i) {
      TQKParam& par = ps[i];
      switch (p.Kind(i)) {
        case TQKSpeedGenParamKind::int64:
          for (int r = 0; r < rows; ++r) par.SetAsLargeInt(p.Ints(i)[r], r);
          break;
        case TQKSpeedGenParamKind::float64:
          for (int r = 0; r < rows; ++r) par.SetAsFloat(p.Floats(i)[r], r);
          break;
        case TQKSpeedGenParamKind::timeStamp:
          for (int r = 0; r < rows; ++r) par.SetAsSQLTimeStamp(p.Stamps(i)[r], r);
          break;
        case TQKSpeedGenParamKind::text:
          for (int r = 0; r < rows; ++r) par.SetAsString(p.Texts(i)[r], r);
          break;
      }
    }
    // All rows are sent in one execution.
    q_.Execute(rows, 0);
  }

 private:
  TQKQuery q_;
  int rows_ = 0;
};

}  // namespace

// Returns unknown when there is no physical connection interface or no metadata; otherwise the
// DBMS kind maps to a dialect.
TQKSpeedDialect TQKSpeedQKGenSession::Dialect() const {
  const TQKPtr<IQKPhysConnection>& c = conn_.ConnectionIntf();
  if (!c) return TQKSpeedDialect::unknown;
  TQKPtr<IQKPhysConnectionMetadata> m = c->CreateMetadata();
  switch (m ? m->Kind() : rkUnknown) {
    case rkMSSQL: return TQKSpeedDialect::mssql;
    case rkSQLite: return TQKSpeedDialect::sqlite;
    case rkPostgreSQL: return TQKSpeedDialect::postgresql;
    case rkMySQL: return TQKSpeedDialect::mysql;
    default: return TQKSpeedDialect::unknown;
  }
}

// A fresh query serves each call, with parameter checking switched off for this one-off statement,
// which binds no values.
void TQKSpeedQKGenSession::ExecSQL(const std::string& sql) {
  TQKQuery q;
  q.SetConnection(&conn_);
  q.SetParamCheck(false);
  q.SetSQL(sql);
  q.ExecSQL();
}

// The table name is appended as given. Any library error on open gives -1, an empty result gives
// 0, and otherwise the first field is returned as a 64-bit count.
int64_t TQKSpeedQKGenSession::CountRows(const std::string& table) {
  // Called outside transactions (the generator counts before it writes).
  TQKQuery q;
  q.SetConnection(&conn_);
  q.SetSQL("SELECT COUNT(*) FROM " + table);
  try {
    q.Open();
  } catch (const EQKError&) {
    return -1;  // no such table
  }
  const int64_t n = q.Eof() ? 0 : q.Fields(0).AsLargeInt();
  q.Close();
  return n;
}

std::unique_ptr<IQKSpeedGenStatement> TQKSpeedQKGenSession::Prepare(const std::string& sql) {
  // Each statement's query is set to this session's connection.
  return std::make_unique<TQKGenStatement>(conn_, sql);
}

}  // namespace qk
