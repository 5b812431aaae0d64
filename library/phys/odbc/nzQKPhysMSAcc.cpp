// The MS Access driver and dialect.
#include "phys/odbc/nzQKPhysMSAcc.h"

#include "phys/odbc/nzQKPhysMSSQLMeta.h"
#include "phys/odbc/nzQKPhysODBCMeta.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

using namespace odbc_dialect;

namespace {

// Connection strings start from the Access ODBC driver with ExtendedAnsiSQL=1, and definition
// parameters map onto its keys as listed, for example Database onto DBQ, User_Name onto UID and
// Password onto PWD.
const TQKODBCDialectTable kMSAccDialect{
    "MSAcc",
    "MS Access Driver",
    "DRIVER={Microsoft Access Driver (*.mdb)};ExtendedAnsiSQL=1",
    {"Database=DBQ", "SystemDB", "ReadOnly", "=DRIVER", "=ExtendedAnsiSQL", "User_Name=UID", "Password=PWD"},
    {{"SystemDB", "@S"}, {"ReadOnly", "@L"}},
    2,
};

// Maps the ODBC unit, with any SQL_TSI_ prefix removed, to the interval string of DATEPART,
// DATEADD and DATEDIFF; for example SQL_TSI_MINUTE becomes MINUTE and then 'N'. Any other unit
// raises EscapeFunctionUnknown naming the escape function.
std::string Interval(const TQKPhysEscapeData& e) {
  const std::string u = IntervalUnit(Arg(e, 0));
  if (u == "YEAR") return "'yyyy'";
  if (u == "QUARTER") return "'Q'";
  if (u == "MONTH") return "'m'";
  if (u == "WEEK") return "'ww'";
  if (u == "DAY") return "'d'";
  if (u == "HOUR") return "'H'";
  if (u == "MINUTE") return "'N'";
  if (u == "SECOND") return "'S'";
  QKPhysSQLThrow(TQKPhysSQLError::EscapeFunctionUnknown, {e.functionName});
}

}  // namespace

std::string TQKPhysMSAccMetadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  const std::string a1 = Arg(e, 0), a2 = Arg(e, 1), a3 = Arg(e, 2);
  switch (code) {
    case efREPLACE: return Call("REPLACE", e);
    case efDECODE: {
      // IIF(a1 = v1, r1, IIF(a1 = v2, r2, default))
      std::string r, close;
      size_t i = 1;
      // Arguments are a1, then (value, result) pairs, then an optional default; DECODE(x, 1, 'a',
      // 2, 'b', 'z') leaves the loop at i = 5 and yields IIF(x = 1, 'a', IIF(x = 2, 'b', 'z')).
      for (; i + 1 < e.args.size(); i += 2) {
        if (i > 1) r += ", ";
        r += "IIF(" + a1 + " = " + Arg(e, i) + ", " + Arg(e, i + 1);
        close += ")";
      }
      if (i < e.args.size()) r += ", " + Arg(e, i);
      return r + close;
    }
    case efBIT_LENGTH: return "(LEN(" + a1 + ") * 8)";
    case efCHAR_LENGTH:
    case efLENGTH:
    case efOCTET_LENGTH: return "LEN(" + a1 + ")";
    // INSERT(s, start, len, new) keeps s before start, adds new, then resumes at start + len;
    // INSERT('abcdef', 2, 3, 'X') gives 'a' & 'X' & 'ef'.
    case efINSERT:
      return "MID(" + a1 + ", 1, (" + a2 + ") - 1) & " + Arg(e, 3) + " & MID(" + a1 + ", (" + a2 + ") + (" + a3 +
             "), LEN(" + a1 + "))";
    // INSTR takes the searched string before the sought one, so POSITION's two arguments swap
    // places.
    case efPOSITION: return "INSTR(1, " + a2 + ", " + a1 + ")";
    case efDEGREES: return "(180 * (" + a1 + ") / 3.141592653589)";
    case efLOG10: return "(LOG(" + a1 + ") / LOG(10))";
    case efPI: return "3.141592653589";
    case efRADIANS: return "(3.141592653589 * (" + a1 + ") / 180)";
    case efTRUNCATE: return "INT(" + a1 + ")";
    case efEXTRACT: return "DATEPART(" + Interval(e) + ", " + a2 + ")";
    case efTIMESTAMPADD: return "DATEADD(" + Interval(e) + ", " + a2 + ", " + a3 + ")";
    case efTIMESTAMPDIFF: return "DATEDIFF(" + Interval(e) + ", " + a2 + ", " + a3 + ")";
    case efCATALOG: return "{fn DATABASE()}";
    case efSCHEMA: return "{fn USER()}";
    case efIFNULL: return "IIF(" + a1 + " IS NULL, " + a2 + ", " + a1 + ")";
    case efIF: return Call("IIF", e);
    case efCONVERT: {
      // The target type may come with or without the SQL_ prefix and is always written with it:
      // VARCHAR and SQL_VARCHAR both become SQL_VARCHAR.
      std::string t = Unit(a2);
      if (t.rfind("SQL_", 0) == 0) t = t.substr(4);
      return "{fn CONVERT(" + a1 + ", SQL_" + t + ")}";
    }
    // Functions without an Access form are left for the ODBC driver to translate.
    default: return "{fn " + Call(e.functionName, e) + "}";
  }
}

std::string TQKPhysMSAccMetadata::LikeEscape(char esc, const std::string& pattern) {
  // Only the inside of a quoted pattern is rewritten; its quotes stay.
  std::string_view in = pattern;
  const bool quoted = in.size() >= 2 && in.front() == '\'' && in.back() == '\'';
  if (quoted) in = in.substr(1, in.size() - 2);
  std::string r = quoted ? "'" : "";
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != esc || i + 1 >= in.size()) {
      r += in[i];
      continue;
    }
    ++i;
    // A doubled quote is one character of the literal.
    size_t n = quoted && in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'' ? 2 : 1;
    r += '[';
    r.append(in.substr(i, n));
    r += ']';
    i += n - 1;
  }
  if (quoted) r += '\'';
  return r;
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------
TQKPhysODBCMSAccessDriver::TQKPhysODBCMSAccessDriver(std::shared_ptr<TQKPhysDriverHost> host)
    : TQKPhysODBCDialectDriver(std::move(host), kMSAccDialect) {}

// Access native codes map to kinds; any other code counts as aborted only under SQLSTATE HY008.
void QKMSAccClassifyError(TODBCErrorRecord& rec) {
  switch (rec.nativeError) {
    case -1905: rec.kind = dkLoginInvalid; return;
    case -1613: rec.kind = dkForeignKeyViolated; return;
    case -1605: rec.kind = dkUniqueViolated; return;
    case -1305:
      rec.kind = dkObjectMissing;
      // The missing object's name is the text between the first two single quotes of the message.
      rec.objName = QuotedObjectName(rec.message, '\'');
      return;
    case -1102: rec.kind = dkRecordLocked; return;
    default: rec.kind = rec.state == "HY008" ? dkAborted : dkOther; return;
  }
}

void TQKPhysODBCMSAccessConnection::ClassifyError(TODBCErrorRecord& rec) { QKMSAccClassifyError(rec); }

void TQKPhysODBCMSAccessConnection::GetSizeLimits(SQLSMALLINT cType, bool, bool, SQLULEN& maxCol, SQLLEN& maxBuf) {
  switch (cType) {
    case SQL_C_CHAR: maxCol = 255; maxBuf = 255; return;
    case SQL_C_BINARY: maxCol = 510; maxBuf = 510; return;
    // 255 characters of two bytes each fill a 510-byte buffer.
    case SQL_C_WCHAR: maxCol = 255; maxBuf = 510; return;
    default:
      // Other C types leave maxCol and maxBuf as they were.
      if (QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), {"Phys", "MSAcc"})) return;
  }
}

TQKPtr<TQKPhysConnectionMetadata> TQKPhysODBCMSAccessConnection::MakeMetadata() {
  TQKPtr<IQKStanConnectionDef> def = Definition();
  // The metadata takes the definition's name, or an empty one when the connection has no
  // definition.
  return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysMSAccMetadata(def ? def->GetName() : std::string()));
}

TQKPtr<IQKPhysCommandGenerator> TQKPhysODBCMSAccessConnection::MakeGenerator(
    TQKPtr<IQKPhysConnectionMetadata> meta, TQKPhysNameDefaults defaults) {
  return TQKPtr<IQKPhysCommandGenerator>(static_cast<IQKPhysCommandGenerator*>(
      new TQKPhysMSAccCommandGenerator(std::move(meta), std::move(defaults))));
}

}  // namespace qk
