// The Adaptive Server Anywhere driver and dialect; the registration of the
// MS Access, DB2 and ASA drivers.
#include "phys/odbc/nzQKPhysASA.h"

#include <mutex>

#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysMSAcc.h"
#include "phys/odbc/nzQKPhysMSSQLMeta.h"
#include "phys/odbc/nzQKPhysODBCMeta.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

using namespace odbc_dialect;

namespace {

// The ASA driver's constructor hands this one static table to TQKPhysODBCDialectDriver, so every
// ASA driver instance shares it; it names the dialect and gives its base connection string and its
// connection parameters.
const TQKODBCDialectTable kASADialect{
    "ASA",
    "Sybase ASA Driver",
    "DRIVER={Adaptive Server Anywhere 8.0};CommLinks=ShMem,TCP",
    {"User_Name=UID", "Password=PWD", "EngineName", "Database=DatabaseName", "DatabaseFile",
     "OSAuthent=Integrated", "App=AppInfo", "Compress", "Encrypt=Encryption", "=DRIVER", "=COMMLINKS"},
    {{"EngineName", "@S", 3},
     {"DatabaseFile", "@S"},
     {"OSAuthent", "@Y", 2},
     {"App", "@S"},
     {"Compress", "@Y"},
     {"Encrypt", "@S"},
     {"MetaDefSchema", "@S"},
     {"MetaDefCatalog", "@S"}},
    4,
};

}  // namespace

// Boolean escapes go through OneZero, the same helper the DB2 metadata uses.
std::string TQKPhysASAMetadata::BooleanLiteral(const std::string& text) { return OneZero(text); }

// The header routes DateTimeLiteral here too, so date and datetime escapes both become the same
// CONVERT call around the quoted text.
std::string TQKPhysASAMetadata::DateLiteral(const std::string& text) {
  return "CONVERT(DATETIME, " + QuoteString(text) + ", 20)";
}

std::string TQKPhysASAMetadata::TimeLiteral(const std::string& text) {
  return "CONVERT(DATETIME, " + QuoteString(text) + ", 114)";
}

// Codes with no case here fall to MSSQLEscape with this metadata, so they get the SQL Server
// translation built with ASA's literals. The first two arguments are fetched up front and come
// back as given when absent.
std::string TQKPhysASAMetadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  const std::string a1 = Arg(e, 0), a2 = Arg(e, 1);
  switch (code) {
    case efMOD: return Call("MOD", e);
    // Counts bits as the byte length times eight.
    case efBIT_LENGTH: return "(LENGTH(" + a1 + ") * 8)";
    case efCHAR_LENGTH:
    case efOCTET_LENGTH: return Call("LENGTH", e);
    // RTRIM runs first, so trailing blanks are not counted, unlike CHAR_LENGTH just above.
    case efLENGTH: return "LENGTH(RTRIM(" + a1 + "))";
    // The escape's first two arguments are swapped for ASA's LOCATE. A third argument (the start
    // position) is passed on only when the escape has one.
    case efLOCATE: return "LOCATE(" + a2 + ", " + a1 + (e.args.size() > 2 ? ", " + Arg(e, 2) : "") + ")";
    // ASA's own words where the SQL Server forms do not exist here.
    case efTRUNCATE: return "TRUNCNUM(" + a1 + ", " + (a2.empty() ? std::string("0") : a2) + ")";
    // ASA has no separate schema here, so the current user name stands in for it.
    case efSCHEMA: return "CURRENT USER";
    default: return MSSQLEscape(code, e, *this);
  }
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------
TQKPhysODBCASADriver::TQKPhysODBCASADriver(std::shared_ptr<TQKPhysDriverHost> host)
    : TQKPhysODBCDialectDriver(std::move(host), kASADialect) {}

namespace {

// "... near 'token'" + 4 characters + context: the token's place in the
// command, or -1.
int32_t SyntaxErrorOffset(const std::string& message, const std::string& command) {
  // The token is what lies between "near '" and the next quote. The context starts four characters
  // after that quote, with square brackets dropped and leading and trailing dots cut off. For
  // example, "near 'FRM' in [SELECT * FRM t]" gives token FRM and context "SELECT * FRM t". If the
  // command is that same text, the context is found at 0 and the token at 9, so the result is 9.
  static constexpr std::string_view kNear = "near '";
  size_t p = message.find(kNear);
  if (p == std::string::npos) return -1;
  p += kNear.size();
  size_t q = message.find('\'', p);
  if (q == std::string::npos) return -1;
  const std::string token = message.substr(p, q - p);
  // An empty token, or a message that ends too soon to hold the four skipped characters, gives -1.
  if (token.empty() || q + 1 + 4 > message.size()) return -1;
  std::string context;
  for (char c : std::string_view(message).substr(q + 1 + 4))
    if (c != '[' && c != ']') context += c;
  size_t b = context.find_first_not_of('.');
  size_t e = context.find_last_not_of('.');
  // A context of nothing but dots, or of nothing at all, gives -1.
  if (b == std::string::npos) return -1;
  context = context.substr(b, e - b + 1);
  // Both searches take the first occurrence, so a token or context that repeats earlier resolves
  // to that earlier place.
  size_t inCommand = command.find(context);
  size_t inContext = context.find(token);
  if (inCommand == std::string::npos || inContext == std::string::npos) return -1;
  return int32_t(inCommand + inContext);
}

}  // namespace

// Native codes of both signs appear in this switch. Object names are read from the single-quoted
// text of the message.
void QKASAClassifyError(TODBCErrorRecord& rec) {
  switch (rec.nativeError) {
    case 208:
    case 3701:
    case -265:
    case -141:
      rec.kind = dkObjectMissing;
      rec.objName = QuotedObjectName(rec.message, '\'');
      return;
    // This code only sets a kind and name when the upper-cased message mentions FOREIGN KEY.
    // Otherwise it returns with rec as it came.
    case 547:
      if (QKUpperAscii(rec.message).find("FOREIGN KEY") != std::string::npos) {
        rec.kind = dkForeignKeyViolated;
        rec.objName = QuotedObjectName(rec.message, '\'');
      }
      return;
    case 1204:
    case 1222: rec.kind = dkRecordLocked; return;
    case 2601:
    case 2627:
      rec.kind = dkUniqueViolated;
      rec.objName = QuotedObjectName(rec.message, '\'');
      return;
    case 18456: rec.kind = dkLoginInvalid; return;
    case -131:
      rec.kind = dkOther;
      rec.offset = SyntaxErrorOffset(rec.message, rec.commandText);
      return;
    // HY008 is the ODBC state for a cancelled operation.
    default: rec.kind = rec.state == "HY008" ? dkAborted : dkOther; return;
  }
}

void TQKPhysODBCASAConnection::ClassifyError(TODBCErrorRecord& rec) { QKASAClassifyError(rec); }

// Neither fixedLen nor numeric is read. Wide characters take two bytes each, so 16383 columns fill
// the same 32766-byte buffer. For any other C type, QKCapabilityNotSupported is called, and maxCol
// and maxBuf keep the values they came in with.
void TQKPhysODBCASAConnection::GetSizeLimits(SQLSMALLINT cType, bool, bool, SQLULEN& maxCol, SQLLEN& maxBuf) {
  switch (cType) {
    case SQL_C_CHAR:
    case SQL_C_BINARY: maxCol = 32766; maxBuf = 32766; return;
    case SQL_C_WCHAR: maxCol = 16383; maxBuf = 32766; return;
    default:
      if (QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), {"Phys", "ASA"})) return;
  }
}

// Without a connection definition, the metadata gets an empty name.
TQKPtr<TQKPhysConnectionMetadata> TQKPhysODBCASAConnection::MakeMetadata() {
  TQKPtr<IQKStanConnectionDef> def = Definition();
  return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysASAMetadata(def ? def->GetName() : std::string()));
}

// The ASA generator inherits DB2's lock statement and rollback text, and replaces only the
// savepoint texts and the identity expression.
TQKPtr<IQKPhysCommandGenerator> TQKPhysODBCASAConnection::MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                                        TQKPhysNameDefaults defaults) {
  return TQKPtr<IQKPhysCommandGenerator>(static_cast<IQKPhysCommandGenerator*>(
      new TQKPhysASACommandGenerator(std::move(meta), std::move(defaults))));
}

// ---------------------------------------------------------------------------
// Registration of the MS Access, DB2 and ASA drivers
// ---------------------------------------------------------------------------
namespace {
// Each driver class is registered under the DriverID passed here.
void RegisterDialectDrivers() {
  QKPhysRegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCMSAccessDriver, TQKPhysODBCMSAccessConnection>("MSAcc"));
  QKPhysRegisterDriverClass(QKPhysMakeDriverClass<TQKPhysODBCDB2Driver, TQKPhysODBCDB2Connection>("DB2"));
  QKPhysRegisterDriverClass(QKPhysMakeDriverClass<TQKPhysODBCASADriver, TQKPhysODBCASAConnection>("ASA"));
}
}  // namespace

// QKPhysRegister runs before the hook is added. Later calls find the once_flag set and do nothing.
// The three drivers are registered only when the startup hook runs.
void QKPhysODBCDialectsRegister() {
  static std::once_flag once;
  std::call_once(once, [] {
    QKPhysRegister();
    QKAddStartupHook(&RegisterDialectDrivers);
  });
}

}  // namespace qk
