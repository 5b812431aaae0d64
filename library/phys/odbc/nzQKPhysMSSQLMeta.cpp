// The SQL Server dialect.
#include "phys/odbc/nzQKPhysMSSQLMeta.h"

#include "phys/odbc/nzQKPhysODBCMeta.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace odbc_dialect {

std::string CaseIf(const TQKPhysEscapeData& e) {
  return "CASE WHEN " + Arg(e, 0) + " THEN " + Arg(e, 1) + " ELSE " + Arg(e, 2) + " END";
}

std::string CaseIfNull(const TQKPhysEscapeData& e) {
  return "CASE WHEN " + Arg(e, 0) + " IS NULL THEN " + Arg(e, 1) + " ELSE " + Arg(e, 0) + " END";
}

std::string ExtractAsFunction(const TQKPhysEscapeData& e, IQKPhysConnectionMetadata& self) {
  TQKPhysEscapeData f;
  f.kind = ekFunction;
  f.functionName = Unit(Arg(e, 0));
  if (f.functionName == "DAY") f.functionName = "DAYOFMONTH";
  // EXTRACT of EXTRACT would never end.
  if (f.functionName == "EXTRACT") QKPhysSQLThrow(TQKPhysSQLError::EscapeFunctionUnknown, {"EXTRACT"});
  f.args.push_back(Arg(e, 1));
  return self.TranslateEscapeSequence(f);
}

std::string QuotedObjectName(const std::string& message, char quote) {
  size_t a = message.find(quote);
  if (a == std::string::npos) return {};
  size_t b = message.find(quote, a + 1);
  if (b == std::string::npos) return {};
  return message.substr(a + 1, b - a - 1);
}

std::string IntervalUnit(const std::string& arg) {
  std::string u = Unit(arg);
  return u.rfind("SQL_TSI_", 0) == 0 ? u.substr(8) : u;
}

std::string OneZero(const std::string& text) { return QKSameTextNoCase(QKTrimBlanks(text), "True") ? "1" : "0"; }

std::string MSSQLEscape(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e, IQKPhysConnectionMetadata& self) {
  const std::string a1 = Arg(e, 0), a2 = Arg(e, 1);
  auto datePart = [&](const char* part) { return std::string("DATEPART(") + part + ", " + a1 + ")"; };
  // DATEADD and DATEDIFF name the unit as a bare word: the ODBC form
  // SQL_TSI_DAY is DAY, and FRAC_SECOND (microseconds in ODBC) MICROSECOND.
  auto unitFirst = [&](const char* fn) {
    TQKPhysEscapeData c = e;
    if (!c.args.empty()) {
      c.args[0] = IntervalUnit(c.args[0]);
      if (c.args[0] == "FRAC_SECOND") c.args[0] = "MICROSECOND";
    }
    return Call(fn, c);
  };
  switch (code) {
    case efMOD: return "((" + a1 + ") % (" + a2 + "))";
    case efROUND: return e.args.size() > 1 ? Call(e.functionName, e) : e.functionName + "(" + a1 + ", 0)";
    case efDECODE: return Decode(e);
    // Octets, not characters: DATALENGTH counts trailing blanks and two
    // bytes per character of national text.
    case efBIT_LENGTH: return "(DATALENGTH(" + a1 + ") * 8)";
    case efOCTET_LENGTH: return Call("DATALENGTH", e);
    case efCHAR_LENGTH: return Call("LEN", e);
    case efCONCAT: return "(" + a1 + " + " + a2 + ")";
    case efINSERT: return Call("STUFF", e);
    case efLCASE: return Call("LOWER", e);
    case efLENGTH: return "LEN(RTRIM(" + a1 + "))";
    case efLOCATE: return "CHARINDEX(" + a1 + ", " + a2 + (e.args.size() > 2 ? ", " + Arg(e, 2) : "") + ")";
    case efPOSITION: return Call("CHARINDEX", e);
    case efREPEAT: return Call("REPLICATE", e);
    case efUCASE: return Call("UPPER", e);
    case efRADIANS: return e.functionName + "(" + a1 + " + 0.0)";
    case efRANDOM: return Call("RAND", e);
    // Truncation to a2 decimals (ROUND's third argument truncates).
    case efTRUNCATE: return "ROUND(" + a1 + ", " + (a2.empty() ? std::string("0") : a2) + ", 1)";
    case efCURRENT_DATE:
    case efCURRENT_TIME:
    case efCURRENT_TIMESTAMP: return "GETDATE()";
    case efDAYNAME: return "DATENAME(WEEKDAY, " + a1 + ")";
    case efDAYOFMONTH: return datePart("DAY");
    case efDAYOFWEEK: return datePart("WEEKDAY");
    case efDAYOFYEAR: return datePart("DAYOFYEAR");
    case efEXTRACT: return ExtractAsFunction(e, self);
    case efHOUR: return datePart("HOUR");
    case efMINUTE: return datePart("MINUTE");
    case efMONTH: return datePart("MONTH");
    case efQUARTER: return datePart("QUARTER");
    case efSECOND: return datePart("SECOND");
    case efWEEK: return datePart("WEEK");
    case efYEAR: return datePart("YEAR");
    case efMONTHNAME: return "DATENAME(MONTH, " + a1 + ")";
    case efTIMESTAMPADD: return unitFirst("DATEADD");
    case efTIMESTAMPDIFF: return unitFirst("DATEDIFF");
    case efCATALOG: return "''";
    // The schema of the session (CURRENT_USER is a user, and no function).
    case efSCHEMA: return "SCHEMA_NAME()";
    case efIFNULL: return CaseIfNull(e);
    case efIF: return CaseIf(e);
    case efCONVERT: return "CONVERT(" + a2 + ", " + a1 + ")";
    default: return Call(e.functionName, e);
  }
}

}  // namespace odbc_dialect

using namespace odbc_dialect;

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------
std::string TQKPhysMSSQLMetadata::BooleanLiteral(const std::string& text) { return OneZero(text); }

std::string TQKPhysMSSQLMetadata::DateLiteral(const std::string& text) {
  return "CONVERT(DATETIME, " + QuoteString(text) + ", 20)";
}

std::string TQKPhysMSSQLMetadata::DateTimeLiteral(const std::string& text) { return DateLiteral(text); }

std::string TQKPhysMSSQLMetadata::TimeLiteral(const std::string& text) {
  return "CONVERT(DATETIME, " + QuoteString(text) + ", 114)";
}

std::string TQKPhysMSSQLMetadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  return MSSQLEscape(code, e, *this);
}

TQKPhysCommandKind TQKPhysMSSQLMetadata::CommandKindOfUnknownWord(std::string_view w) const {
  if (w == "EXEC" || w == "EXECUTE") return skStoredProc;
  if (w == "WITH") return skSelect;
  return skOther;
}

// ---------------------------------------------------------------------------
// Generator
// ---------------------------------------------------------------------------
std::string TQKPhysMSSQLCommandGenerator::WrapWithRefresh(std::string statement, TQKPhysSelectColumns select) {
  std::string r = RefreshSelectText(select);
  return r.empty() ? statement : statement + "; " + r;
}

std::string TQKPhysMSSQLCommandGenerator::WrapIdentityInsert(std::string statement) {
  const std::string table = TableName();
  return "SET IDENTITY_INSERT " + table + " ON; " + statement + "; SET IDENTITY_INSERT " + table + " OFF";
}

std::string TQKPhysMSSQLCommandGenerator::LockStatement() {
  bool hasTable = false;
  std::string list = SelectList(hasTable);
  if (list.empty() || !hasTable) return {};
  IQKStanOptions* o = Options();
  const bool wait = o ? o->UpdateOptions()->LockWait() : false;
  std::string text = "SELECT " + list + Separator() + "FROM " + TableName() + " WITH(ROWLOCK,UPDLOCK" +
                     (wait ? ")" : ",NOWAIT)") + Separator() + "WHERE " + WhereClause(TWhere::wOriginal);
  SetCommandKind(skSelectForUpdate);
  return text;
}

std::string TQKPhysMSSQLCommandGenerator::SavepointText(std::string_view name) {
  // In manual-commit mode the server opens the transaction with the first
  // statement; a savepoint needs one open. It is begun with implicit
  // transactions off (else BEGIN would count twice) and the mode is set
  // back, so the commit or rollback of the outer transaction ends it.
  const std::string n = Metadata().QuoteName(name);
  return "IF @@TRANCOUNT = 0 BEGIN SET IMPLICIT_TRANSACTIONS OFF BEGIN TRANSACTION "
         "SET IMPLICIT_TRANSACTIONS ON END SAVE TRANSACTION " + n;
}

std::string TQKPhysMSSQLCommandGenerator::RollbackToSavepointText(std::string_view name) {
  // Back to the savepoint only; the outer work stays. When the server has
  // already ended the whole transaction there is nothing left to undo.
  return "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION " + Metadata().QuoteName(name);
}

}  // namespace qk
