// The floor subject: hand-written ODBC calls, as fast as correct ODBC code
// gets, against which every other subject is judged. It runs on any
// connection definition that reaches an ODBC driver (DriverID ODBC, MSSQL, or
// MySQL through the MariaDB ODBC driver).
//
// What makes it the floor: every command is prepared once per cell and its
// parameters and short columns are bound once; a fetch of all rows without
// long text moves blocks of 1000 rows column-wise; a long text is read with
// one SQLGetData(SQL_C_CHAR) per value into a buffer whose capacity is kept;
// the array test sends all its rows as parameter arrays in one SQLExecute.
//
// Thread safety: like every subject, one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/QKSpeedBase.h"
#include "benchmark/QKSpeedGenData.h"
#include "phys/odbc/nzQKPhysODBCWrapper.h"

namespace qk {

// The ODBC connection string of a definition: DSN=... (parameter
// "DataSource") or DRIVER={...} (parameter "ODBCDriver"; "SQL Server" for
// DriverID MSSQL, "MariaDB Unicode" for DriverID MySQL), SERVER, PORT,
// DATABASE ($(NAME) references expanded), UID, PWD, then the parameter
// "ODBCAdvanced" as given. Holds the password: never log or show it.
std::string QKSpeedODBCConnectionString(const TQKSpeedConnectionDef& def);

// The connection object of the floor subject: an ODBC environment and
// connection handle, opened from a definition.
class TQKSpeedRawODBCConnection : public TQKSpeedConnectionObject {
 public:
  TQKSpeedRawODBCConnection();
  ~TQKSpeedRawODBCConnection() override;

  // Closes, then connects with the definition's values.
  void Open(const TQKSpeedConnectionDef& def);
  void Close() noexcept;
  bool Connected() const noexcept { return conn_ && conn_->Connected(); }
  // The connection handle; raises EQKSpeedError when not connected.
  TODBCConnection& Handle();
  TQKSpeedDialect Dialect() const noexcept { return dialect_; }

  // Autocommit off .. commit or rollback, autocommit on.
  void StartTransaction();
  void Commit();
  void Rollback();

  // DBMS and driver names and versions read at connect.
  const std::vector<std::pair<std::string, std::string>>& Info() const noexcept { return info_; }

 private:
  TODBCLib* lib_ = nullptr;
  std::unique_ptr<TODBCEnvironment> env_;
  std::unique_ptr<TODBCConnection> conn_;
  TQKSpeedDialect dialect_ = TQKSpeedDialect::unknown;
  std::vector<std::pair<std::string, std::string>> info_;
};

class TQKSpeedRawODBCStatement;

// The floor subject. Its component is the statement itself seen through the
// neutral dataset interface.
class TQKSpeedRawODBCQuery : public TQKSpeedCustomDataSet {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedRawODBCQuery)
  TQKSpeedRawODBCQuery();
  ~TQKSpeedRawODBCQuery() override;

  static std::string GetName() { return "Raw ODBC"; }
  static std::string GetDescription() { return "Hand-written ODBC calls (the floor)"; }
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection();
  static void Connect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def);
  static void Disconnect(TQKSpeedConnectionObject* connection);
  // Available when the ODBC driver manager can be loaded.
  static bool Available(std::string* reason);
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

 private:
  TQKSpeedRawODBCStatement* stmt_;  // owned through the component
};

// The generator's session over an open floor connection.
class TQKSpeedRawODBCGenSession : public IQKSpeedGenSession {
 public:
  explicit TQKSpeedRawODBCGenSession(TQKSpeedRawODBCConnection& c) : conn_(c) {}
  TQKSpeedDialect Dialect() const override { return conn_.Dialect(); }
  void ExecSQL(const std::string& sql) override;
  int64_t CountRows(const std::string& table) override;
  std::unique_ptr<IQKSpeedGenStatement> Prepare(const std::string& sql) override;
  void StartTransaction() override { conn_.StartTransaction(); }
  void Commit() override { conn_.Commit(); }
  void Rollback() override { conn_.Rollback(); }

 private:
  TQKSpeedRawODBCConnection& conn_;
};

}  // namespace qk
