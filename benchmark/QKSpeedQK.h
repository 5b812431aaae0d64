// The native subject: the library's own query component (TQKQuery) on a
// TQKConnection, measured through the same neutral operations as every
// other subject.
//
// TQKSpeedQKQuery implements the instance operations and, as a registered
// class, connects through the driver the chosen connection definition names:
// DriverID "ODBC" through the library's ODBC driver (the definition's ODBC
// driver, data source, server and port become its parameters), "MySQL"
// through the library's native MySQL driver, any other DriverID as given.
// TQKSpeedDirMssqlQKQuery is the SQL Server flavour: its connection always
// uses the library's MSSQL driver and takes only server, database, user
// name and password from the definition.
//
// How the operations reach the query: the SQL text and parameters are the
// query's; Prepare / Unprepare switch its Prepared; the fetch tests open,
// walk and close the query itself (fields read straight from the storage
// row); Execute collects ArraySize parameter rows and sends them in one
// array execution of the query (ArraySize 1: one execution per call).
//
// Thread safety: like every subject, one thread at a time. The connection
// object belongs to the manager and is shared by the subject instances of
// its class.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/QKSpeedBase.h"
#include "benchmark/QKSpeedGenData.h"
#include "comp/nzQKCompConnection.h"

namespace qk {

class TQKQuery;
class TQKSpeedQKDataSet;

// Registers the definition factories and the ODBC and MySQL drivers and
// starts the library. Idempotent; every class operation that creates a
// connection calls it.
void QKSpeedQKStartLibrary();

// The connection object of the native subjects: a TQKConnection with no
// owner, made by CreateConnection and owned by the test manager.
class TQKSpeedQKConnection : public TQKSpeedConnectionObject {
 public:
  TQKSpeedQKConnection();
  ~TQKSpeedQKConnection() override;
  TQKConnection& Connection() noexcept { return *conn_; }

 private:
  std::unique_ptr<TQKConnection> conn_;
};

// The parameters of the library connection for a definition, as
// "name=value" lines, and the driver (DriverID) to use. Holds the password:
// never log or show the lines.
struct TQKSpeedQKConnectParams {
  std::string driverID;
  std::vector<std::string> lines;
};
TQKSpeedQKConnectParams QKSpeedQKConnectParams(const TQKSpeedConnectionDef& def);

// Precision of the decimal parameters DefineParam makes of ftFloat (scale 2).
inline constexpr int32_t kQKSpeedFloatPrecision = 18;

class TQKSpeedQKQuery : public TQKSpeedCustomDataSet {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedQKQuery)
  TQKSpeedQKQuery();
  ~TQKSpeedQKQuery() override;

  static std::string GetName() { return "Qorvik TQKQuery"; }
  static std::string GetDescription() { return "Qorvik TQKQuery on the definition's driver (ODBC or MySQL)"; }
  // A TQKConnection with no owner: fiMeta left out of its fetch items, no
  // login prompt, the library's manager silent. No driver yet.
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection();
  // Closes, takes the driver and its parameters from the definition
  // (QKSpeedQKConnectParams) and opens.
  static void Connect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def);
  static void Disconnect(TQKSpeedConnectionObject* connection);
  static std::vector<std::pair<std::string, std::string>> DescribeConnection(
      TQKSpeedConnectionObject* connection);

  void SetConnection(TQKSpeedConnectionObject* connection) override;
  void SetParamValue(int index, const TQKValue& value) override;
  void GetParamValue(int index, TQKValue& value) override;
  void GetSQL(std::string& text) override;
  void SetSQL(const std::string& text) override;
  void Prepare() override;
  void Unprepare() override;
  void Execute() override;
  void StartTransaction() override;
  void Rollback() override;
  void ConfigureFetch(bool fetchAll, bool withBlobs, bool readOnly) override;
  void DefineParam(const std::string& name, TQKFieldType dataType, int32_t size,
                   TQKParamType direction) override;

  // The query component itself.
  TQKQuery& Query() const noexcept;

 protected:
  // The connection component of a connection object; EQKInvalidCast for an
  // object of another library.
  static TQKConnection& ConnectionOf(TQKSpeedConnectionObject* connection);
  // What both classes' CreateConnection do before naming a driver.
  static std::unique_ptr<TQKSpeedQKConnection> NewConnection();

 private:
  TQKSpeedQKDataSet* ds_;  // owned through the component
};

class TQKSpeedDirMssqlQKQuery : public TQKSpeedQKQuery {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedDirMssqlQKQuery)

  static std::string GetName() { return "TQKQuery"; }
  static std::string GetDescription() { return "MSSQL Direct Qorvik TQKQuery"; }
  // As the base's, with DriverName "MSSQL" and the parameters Server,
  // User_Name, Password and Database present and empty.
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection();
  // Closes, sets Server, User_Name, Password and Database from the
  // definition, opens.
  static void Connect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def);
  // Available when the library has an MSSQL driver registered.
  static bool Available(std::string* reason);
  // Its driver is SQL Server's: other definitions are not its to run.
  static std::string FixedDriverID() { return "MSSQL"; }
};

// The generator's session over an open TQKConnection: statements are
// TQKQuery components ("?" markers become parameters :P1, :P2 ...), and
// Execute sends its rows as one array execution of the query.
class TQKSpeedQKGenSession : public IQKSpeedGenSession {
 public:
  explicit TQKSpeedQKGenSession(TQKConnection& c) : conn_(c) {}
  // From the connection's metadata (the connection must be open).
  TQKSpeedDialect Dialect() const override;
  void ExecSQL(const std::string& sql) override;
  int64_t CountRows(const std::string& table) override;
  std::unique_ptr<IQKSpeedGenStatement> Prepare(const std::string& sql) override;
  void StartTransaction() override { conn_.StartTransaction(); }
  void Commit() override { conn_.Commit(); }
  void Rollback() override { conn_.Rollback(); }

 private:
  TQKConnection& conn_;
};

// "?" markers outside quoted text and quoted names as ":P1", ":P2" ...
std::string QKSpeedNamedMarkers(const std::string& sql);

}  // namespace qk
