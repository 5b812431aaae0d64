// The generic ODBC driver.
#include "phys/odbc/nzQKPhysODBC.h"

#include <map>
#include <mutex>

#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysODBCGenerator.h"
#include "phys/odbc/nzQKPhysMSSQLMeta.h"
#include "phys/odbc/nzQKPhysMSAcc.h"
#include "phys/odbc/nzQKPhysDB2.h"
#include "phys/odbc/nzQKPhysASA.h"
#include "phys/oracle/nzQKPhysOraMeta.h"
#include "phys/nzQKPhysMySQLMeta.h"
#include "phys/nzQKPhysMySQLMetaGenerator.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------
void TQKPhysODBCDriver::FillKeywords(std::vector<std::string>& list) {
  list.push_back("Driver");
  list.push_back("DataSource=DSN");
  list.push_back("Database");
  TQKPhysODBCDriverBase::FillKeywords(list);
}

int32_t TQKPhysODBCDriver::ConnParamCount(IQKStanDefinition* def) {
  return TQKPhysODBCDriverBase::ConnParamCount(def) + 5;
}

TQKPhysConnParamInfo TQKPhysODBCDriver::ConnParams(IQKStanDefinition* def, int32_t index) {
  const int32_t base = TQKPhysODBCDriverBase::ConnParamCount(def);
  if (index < base) return TQKPhysODBCDriverBase::ConnParams(def, index);
  TQKPhysConnParamInfo p;
  auto joined = [this](bool drivers) {
    std::string r;
    try {
      TODBCEnvironment& env = Environment();
      std::string a, b;
      for (bool ok = drivers ? env.DriverFirst(a, b) : env.DataSourceFirst(a, b); ok;
           ok = drivers ? env.DriverNext(a, b) : env.DataSourceNext(a, b)) {
        if (!r.empty()) r += ';';
        r += a.find_first_of("[]{}(),;?*=!@") != std::string::npos ? "{" + a + "}" : a;
      }
    } catch (const EQKError&) {
      // No driver manager: an empty list.
    }
    return r;
  };
  switch (index - base) {
    case 0: p.name = "Driver"; p.type = joined(true); break;
    case 1: p.name = "DataSource"; p.type = joined(false); p.loginIndex = 2; break;
    case 2: p.name = "MetaDefSchema"; p.type = "@S"; break;
    case 3: p.name = "MetaDefCatalog"; p.type = "@S"; break;
    default:
      p.name = "RDBMS";
      p.type = "ORACLE;MSSQL;MSACCESS;MYSQL;DB2;ASA;OTHER;POSTGRESQL;SQLITE";
      break;
  }
  p.caption = p.name;
  return p;
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------
TQKPhysODBCConnection::~TQKPhysODBCConnection() = default;

TQKRDBMSKind TQKPhysODBCConnection::KindFromDefinition() {
  TQKPtr<IQKStanConnectionDef> def = Definition();
  if (!def) return rkUnknown;
  std::optional<TQKRDBMSKind> k = QKRDBMSKindByName(QKUpperAscii(def->GetAsString("RDBMS")));
  return k ? *k : rkUnknown;
}

void TQKPhysODBCConnection::InternalConnect() {
  // Worked out again for every connect.
  kind_ = rkUnknown;
  connectedInfo_ = false;
  TQKPhysODBCConnectionBase::InternalConnect();
}

void TQKPhysODBCConnection::AfterConnect() {
  TODBCConnection& c = ODBCConnection();
  info_ = TQKODBCServerInfo::Read(c);
  connectedInfo_ = true;
  TQKRDBMSKind k = KindFromDefinition();
  if (k == rkUnknown) {
    switch (DriverFamily()) {
      case dfPsqlODBC: k = rkPostgreSQL; break;
      case dfSQLiteODBC: k = rkSQLite; break;
      case dfMariaDBODBC: k = rkMySQL; break;
      default: {
        k = c.RDBMSKind();  // from the driver's file name
        if (k == rkUnknown || k == rkOther) k = ODBCKindFromDBMSName(info_.dbmsName);
      }
    }
  }
  kind_ = k;
  c.SetRDBMSKind(k);
}

std::vector<std::pair<std::string, std::string>> TQKPhysODBCConnection::DriverDefaults() {
  // The driver is not known before the connect: the defaults go by the
  // driver the definition names (Driver keyword, or the data source's
  // registry entry as the driver manager reports it).
  TQKPtr<IQKStanConnectionDef> def = Definition();
  if (!def) return {};
  std::string driver = def->GetAsString("Driver");
  if (driver.empty()) {
    std::string dsn = def->GetAsString("DataSource");
    if (!dsn.empty()) {
      // The driver manager's data source list leaks a little memory on
      // every walk (unixODBC), so each data source is looked up once per
      // process; a data source's driver rarely changes while it runs.
      static std::mutex lock;
      static std::map<std::string, std::string> drivers;
      const std::string key = QKUpperAscii(dsn);
      std::lock_guard g(lock);
      if (auto it = drivers.find(key); it != drivers.end()) {
        driver = it->second;
      } else {
        try {
          TODBCEnvironment& env = ODBCDriver().Environment();
          std::string name, desc;
          for (bool ok = env.DataSourceFirst(name, desc); ok; ok = env.DataSourceNext(name, desc))
            if (QKSameTextNoCase(name, dsn)) driver = desc;
          drivers.emplace(key, driver);
        } catch (const EQKError&) {
        }
      }
    }
  }
  const std::string d = QKUpperAscii(driver);
  if (d.find("POSTGRES") != std::string::npos || d.find("PSQLODBC") != std::string::npos) {
    // Server-side prepare (one parse per prepared statement); statement
    // errors leave the transaction to the library (no savepoint per
    // statement, no silent rollback of the whole transaction).
    return {{"UseServerSidePrepare", "1"}, {"Protocol", "7.4-0"}};
  }
  return {};
}

TQKPtr<TQKPhysConnectionMetadata> TQKPhysODBCConnection::MakeMetadata() {
  TQKPtr<IQKStanConnectionDef> def = Definition();
  const std::string name = def ? def->GetName() : std::string();
  TQKRDBMSKind k = kind_ != rkUnknown ? kind_ : KindFromDefinition();
  const bool open = connectedInfo_ && ODBCConnection().Connected();
  const int64_t version = open ? ODBCPackVersion(info_.dbmsVersion) : 0;
  switch (k) {
    case rkPostgreSQL:
      return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysPgMetadata(name, version));
    case rkSQLite:
      return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysSQLiteMetadata(name, version));
    case rkMySQL:
      // The dialect the native MySQL driver speaks too; the catalog comes
      // through ODBC's catalog functions, so no SHOW-based source here.
      return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysMySQLMetadata(name, nullptr, version, 0));
    // The dedicated drivers' dialects; Oracle's without versions.
    case rkOracle: return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysOraMetadata(name, 0, 0));
    case rkMSSQL: return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysMSSQLMetadata(name));
    case rkMSAccess: return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysMSAccMetadata(name));
    case rkDB2: return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysDb2Metadata(name));
    case rkASA: return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysASAMetadata(name));
    default:
      return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysODBCMetadata(name, open ? &info_ : nullptr));
  }
}

TQKPtr<IQKPhysCommandGenerator> TQKPhysODBCConnection::MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                                     TQKPhysNameDefaults defaults) {
  const TQKRDBMSKind k = meta ? meta->Kind() : rkOther;
  TQKPhysCommandGenerator* g;
  switch (k) {
    case rkPostgreSQL: g = new TQKPhysPgCommandGenerator(std::move(meta), std::move(defaults)); break;
    case rkSQLite: g = new TQKPhysSQLiteCommandGenerator(std::move(meta), std::move(defaults)); break;
    case rkMySQL: g = new TQKPhysMySQLCommandGenerator(std::move(meta), std::move(defaults)); break;
    case rkOracle: g = new TQKPhysOraCommandGenerator(std::move(meta), std::move(defaults)); break;
    case rkMSSQL: g = new TQKPhysMSSQLCommandGenerator(std::move(meta), std::move(defaults)); break;
    case rkMSAccess: g = new TQKPhysMSAccCommandGenerator(std::move(meta), std::move(defaults)); break;
    case rkDB2: g = new TQKPhysDb2CommandGenerator(std::move(meta), std::move(defaults)); break;
    case rkASA: g = new TQKPhysASACommandGenerator(std::move(meta), std::move(defaults)); break;
    default: g = new TQKPhysCommandGenerator(std::move(meta), std::move(defaults)); break;
  }
  return TQKPtr<IQKPhysCommandGenerator>(static_cast<IQKPhysCommandGenerator*>(g));
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------
namespace {
void RegisterODBCDriver() {
  QKPhysRegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDriver, TQKPhysODBCConnection>(std::string(QK_ODBC_DRIVER_ID)));
}
}  // namespace

void QKPhysODBCRegister() {
  static std::once_flag once;
  std::call_once(once, [] {
    QKPhysRegister();
    // Runs at library start (at once when the library runs already).
    QKAddStartupHook(&RegisterODBCDriver);
  });
}

}  // namespace qk
