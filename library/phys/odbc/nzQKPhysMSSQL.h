// The SQL Server driver, DriverID "MSSQL": connects through the ODBC driver
// the definition names in "ODBCDriver" ("SQL Server" when it names none;
// on Linux FreeTDS or Microsoft's ODBC driver registered under that name),
// with the SQL Server dialect (nzQKPhysMSSQLMeta.h), error classification
// by native error code and the server's size limits of text and binary
// values. The shared ODBC layer switches on the server's own behaviour
// (default result sets, NOCOUNT row counts, error 3621) by the DBMS kind.
//
// The list of available servers comes from a Windows automation object
// that does not exist here: `Server` is a plain text parameter.
//
// Registration is explicit: QKPhysMSSQLRegister() (idempotent, thread-safe)
// registers the driver with the process-wide manager at library start.
#pragma once

#include "phys/odbc/nzQKPhysODBCDialect.h"
#include "phys/odbc/nzQKPhysMSSQLMeta.h"

namespace qk {

inline constexpr std::string_view QK_MSSQL_DRIVER_ID = "MSSQL";

class TQKPhysODBCMSSQLDriver : public TQKPhysODBCDialectDriver {
 public:
  explicit TQKPhysODBCMSSQLDriver(std::shared_ptr<TQKPhysDriverHost> host);
  std::string ClassName() const override { return "TQKPhysODBCMSSQLDriver"; }

 protected:
  ~TQKPhysODBCMSSQLDriver() override = default;
};

class TQKPhysODBCMSSQLConnection : public TQKPhysODBCConnectionBase {
 public:
  TQKPhysODBCMSSQLConnection(TQKPhysODBCMSSQLDriver& driver, std::shared_ptr<TQKPhysConnectionHost> host)
      : TQKPhysODBCConnectionBase(driver, std::move(host)) {}
  std::string ClassName() const override { return "TQKPhysODBCMSSQLConnection"; }

 protected:
  ~TQKPhysODBCMSSQLConnection() override = default;
  std::string DriverClause() override;
  void AfterConnect() override;
  // Commands that tell a count SQL Server did not send (SET NOCOUNT ON)
  // from a real one (nzQKPhysMSSQL.cpp).
  TQKPtr<IQKPhysCommand> InternalCreateCommand() override;
  void ClassifyError(TODBCErrorRecord& rec) override;
  void GetSizeLimits(SQLSMALLINT cType, bool fixedLen, bool numeric, SQLULEN& maxCol, SQLLEN& maxBuf) override;
  TQKPtr<TQKPhysConnectionMetadata> MakeMetadata() override;
  TQKPtr<IQKPhysCommandGenerator> MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                TQKPhysNameDefaults defaults) override;
};

// The statement attribute that reads 1 while the session runs under SET
// NOCOUNT ON (then the server sends no row counts).
inline constexpr SQLINTEGER QK_MSSQL_NOCOUNT_STATUS = 1231;

// The kind and object name of one SQL Server diagnostic record by its
// native code; other codes are left to the ODBC base (HY008 aborted).
void QKMSSQLClassifyError(TODBCErrorRecord& rec);

// Registers the SQL Server driver (BaseDriverID "MSSQL") with the
// process-wide driver manager at library start. Idempotent.
void QKPhysMSSQLRegister();

}  // namespace qk
