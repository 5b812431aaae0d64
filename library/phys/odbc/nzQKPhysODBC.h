// The generic ODBC driver, DriverID "ODBC": any ODBC data source, with the
// dialect objects of the DBMS it finds (PostgreSQL, SQLite, MySQL/MariaDB;
// the generic metadata read with SQLGetInfo for others). The DBMS comes
// from the definition's "RDBMS" value, else from the ODBC driver's file
// name (psqlodbc, libsqlite3odbc, libmaodbc, ...), else from SQL_DBMS_NAME;
// versions are the server's own (SQL_DBMS_VER).
//
// Registration is explicit: QKPhysODBCRegister() (idempotent, thread-safe)
// adds a start hook that registers the driver with the process-wide
// manager when the library starts (at once when it runs already).
//
// Definition keywords (in connection-string order): Driver, DataSource
// (sent as DSN), Database (sent as Database, which psqlODBC, MariaDB's and
// SQLite's drivers all read), User_Name (UID), Password (PWD); then
// "ODBCAdvanced" as given. psqlODBC gets UseServerSidePrepare=1 and
// Protocol=7.4-0 unless the definition sets them.
#pragma once

#include "phys/odbc/nzQKPhysODBCDriverBase.h"
#include "phys/odbc/nzQKPhysODBCMeta.h"

namespace qk {

inline constexpr std::string_view QK_ODBC_DRIVER_ID = "ODBC";

class TQKPhysODBCDriver : public TQKPhysODBCDriverBase {
 public:
  explicit TQKPhysODBCDriver(std::shared_ptr<TQKPhysDriverHost> host)
      : TQKPhysODBCDriverBase(std::move(host)) {}
  std::string ClassName() const override { return "TQKPhysODBCDriver"; }
  std::string Description() override { return "ODBC Driver"; }
  int32_t ConnParamCount(IQKStanDefinition* def) override;
  TQKPhysConnParamInfo ConnParams(IQKStanDefinition* def, int32_t index) override;

 protected:
  ~TQKPhysODBCDriver() override = default;
  void FillKeywords(std::vector<std::string>& list) override;
};

class TQKPhysODBCConnection : public TQKPhysODBCConnectionBase {
 public:
  TQKPhysODBCConnection(TQKPhysODBCDriver& driver, std::shared_ptr<TQKPhysConnectionHost> host)
      : TQKPhysODBCConnectionBase(driver, std::move(host)) {}
  std::string ClassName() const override { return "TQKPhysODBCConnection"; }
  // The DBMS kind: the definition's RDBMS, else what the open connection
  // detected; rkUnknown before either is known.
  TQKRDBMSKind DetectedKind() const noexcept { return kind_; }
  const TQKODBCServerInfo& ServerInfo() const noexcept { return info_; }

 protected:
  ~TQKPhysODBCConnection() override;
  void InternalConnect() override;
  void AfterConnect() override;
  std::vector<std::pair<std::string, std::string>> DriverDefaults() override;
  TQKPtr<TQKPhysConnectionMetadata> MakeMetadata() override;
  TQKPtr<IQKPhysCommandGenerator> MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                TQKPhysNameDefaults defaults) override;

 private:
  TQKRDBMSKind KindFromDefinition();
  TQKRDBMSKind kind_ = rkUnknown;
  bool connectedInfo_ = false;
  TQKODBCServerInfo info_;
};

// Registers the generic ODBC driver (BaseDriverID "ODBC") with the
// process-wide driver manager at library start. Idempotent.
void QKPhysODBCRegister();

}  // namespace qk
