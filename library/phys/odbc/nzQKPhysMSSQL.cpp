// The SQL Server driver.
#include "phys/odbc/nzQKPhysMSSQL.h"

#include <mutex>

#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysODBCCommand.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

const TQKODBCDialectTable kMSSQLDialect{
    "MSSQL",
    "MSSQL Driver",
    "",  // made per connection from "ODBCDriver"
    {"User_Name=UID", "Password=PWD", "Server", "Network", "Address", "Database",
     "OSAuthent=Trusted_Connection", "Workstation=WSID", "App", "Language", "Encrypt", "=DRIVER"},
    {{"Server", "@S", 3},
     {"Network", "@S"},
     {"Address", "@S"},
     {"OSAuthent", "@Y", 2},
     {"Workstation", "@S"},
     {"App", "@S"},
     {"Language", "@S"},
     {"Encrypt", "@Y"},
     {"MetaDefSchema", "@S"},
     {"MetaDefCatalog", "@S"},
     {"ODBCDriver", "@S"}},
    4,
};

}  // namespace

TQKPhysODBCMSSQLDriver::TQKPhysODBCMSSQLDriver(std::shared_ptr<TQKPhysDriverHost> host)
    : TQKPhysODBCDialectDriver(std::move(host), kMSSQLDialect) {}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------
std::string TQKPhysODBCMSSQLConnection::DriverClause() {
  TQKPtr<IQKStanConnectionDef> def = Definition();
  std::string name = def ? std::string(QKTrimBlanks(def->GetAsString("ODBCDriver"))) : std::string();
  if (name.empty()) name = "SQL Server";
  // A brace in the name is doubled so that it cannot end the value.
  std::string r = "DRIVER={";
  for (char c : name) {
    r += c;
    if (c == '}') r += '}';
  }
  return r + "}";
}

void TQKPhysODBCMSSQLConnection::AfterConnect() {
  // Whatever driver file serves the connection, it speaks to SQL Server.
  ODBCConnection().SetRDBMSKind(rkMSSQL);
}

namespace {

// Under SET NOCOUNT ON the server sends no row counts: the driver answers
// -1 and the ODBC command falls back to the number of sets it ran, which
// says nothing about rows. Such a count is reported as not known.
class TQKPhysODBCMSSQLCommand final : public TQKPhysODBCCommand {
 public:
  using TQKPhysODBCCommand::TQKPhysODBCCommand;
  std::string ClassName() const override { return "TQKPhysODBCMSSQLCommand"; }

 protected:
  ~TQKPhysODBCMSSQLCommand() override = default;
  void InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& result) override {
    TQKPhysODBCCommand::InternalExecute(times, offset, result);
    if (NoCountOn()) result.rowsAffected = -1;
  }

 private:
  // Asked without raising: a driver that does not know the attribute
  // (FreeTDS) counts rows as usual.
  bool NoCountOn() noexcept {
    TODBCStatementBase* st = Statement();
    if (!st || st->Handle() == SQL_NULL_HANDLE) return false;
    SQLULEN v = 0;
    const SQLRETURN rc = st->Fns().SQLGetStmtAttr(st->Handle(), QK_MSSQL_NOCOUNT_STATUS, &v, 0, nullptr);
    return (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && v == 1;
  }
};

}  // namespace

TQKPtr<IQKPhysCommand> TQKPhysODBCMSSQLConnection::InternalCreateCommand() {
  return TQKPtr<IQKPhysCommand>(static_cast<IQKPhysCommand*>(new TQKPhysODBCMSSQLCommand(*this)));
}

void QKMSSQLClassifyError(TODBCErrorRecord& rec) {
  switch (rec.nativeError) {
    case 208:
    case 3701:
      rec.kind = dkObjectMissing;
      rec.objName = odbc_dialect::QuotedObjectName(rec.message, '\'');
      return;
    case 547:
      // Servers word it "COLUMN FOREIGN KEY constraint 'X'" or "the FOREIGN
      // KEY constraint "X"": a CHECK constraint stays dkOther.
      if (QKUpperAscii(rec.message).find("FOREIGN KEY") != std::string::npos) {
        rec.kind = dkForeignKeyViolated;
        rec.objName = odbc_dialect::QuotedObjectName(rec.message, '\'');
        if (rec.objName.empty()) rec.objName = odbc_dialect::QuotedObjectName(rec.message, '"');
      } else {
        rec.kind = dkOther;
      }
      return;
    case 1204:
    case 1222: rec.kind = dkRecordLocked; return;
    case 2601:
    case 2627:
      rec.kind = dkUniqueViolated;
      rec.objName = odbc_dialect::QuotedObjectName(rec.message, '\'');
      if (rec.objName.empty()) rec.objName = odbc_dialect::QuotedObjectName(rec.message, '"');
      return;
    case 18456: rec.kind = dkLoginInvalid; return;
    default: rec.kind = rec.state == "HY008" ? dkAborted : dkOther; return;
  }
}

void TQKPhysODBCMSSQLConnection::ClassifyError(TODBCErrorRecord& rec) { QKMSSQLClassifyError(rec); }

void TQKPhysODBCMSSQLConnection::GetSizeLimits(SQLSMALLINT cType, bool, bool, SQLULEN& maxCol, SQLLEN& maxBuf) {
  switch (cType) {
    case SQL_C_CHAR:
    case SQL_C_BINARY: maxCol = 8000; maxBuf = 8000; return;
    case SQL_C_WCHAR: maxCol = 4000; maxBuf = 8000; return;
    default:
      if (QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), {"Phys", "MSSQL"})) return;
  }
}

TQKPtr<TQKPhysConnectionMetadata> TQKPhysODBCMSSQLConnection::MakeMetadata() {
  TQKPtr<IQKStanConnectionDef> def = Definition();
  return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysMSSQLMetadata(def ? def->GetName() : std::string()));
}

TQKPtr<IQKPhysCommandGenerator> TQKPhysODBCMSSQLConnection::MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                                          TQKPhysNameDefaults defaults) {
  return TQKPtr<IQKPhysCommandGenerator>(static_cast<IQKPhysCommandGenerator*>(
      new TQKPhysMSSQLCommandGenerator(std::move(meta), std::move(defaults))));
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------
namespace {
void RegisterMSSQLDriver() {
  QKPhysRegisterDriverClass(QKPhysMakeDriverClass<TQKPhysODBCMSSQLDriver, TQKPhysODBCMSSQLConnection>(
      std::string(QK_MSSQL_DRIVER_ID)));
}
}  // namespace

void QKPhysMSSQLRegister() {
  static std::once_flag once;
  std::call_once(once, [] {
    QKPhysRegister();
    QKAddStartupHook(&RegisterMSSQLDriver);
  });
}

}  // namespace qk
