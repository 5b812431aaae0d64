// The IBM DB2 driver and dialect.
#include "phys/odbc/nzQKPhysDB2.h"

#include "phys/odbc/nzQKPhysMSSQLMeta.h"
#include "phys/odbc/nzQKPhysODBCMeta.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

using namespace odbc_dialect;

namespace {

// The DB2 driver's constructor hands over this static table, so every DB2 driver instance shares
// it.
const TQKODBCDialectTable kDB2Dialect{
    "DB2",
    "IBM DB2 Driver",
    "DRIVER={IBM DB2 ODBC DRIVER};IGNOREWARNINGS=1",
    {"Database=DBALIAS", "=DRIVER", "=IGNOREWARNINGS", "User_Name=UID", "Password=PWD"},
    {{"MetaDefSchema", "@S"}},
    2,
};

// Called when a unit or type in an escape has no DB2 form. It throws with the escape's upper-case
// function name, so control never returns to the switch.
[[noreturn]] void Unsupported(const TQKPhysEscapeData& e) {
  QKPhysSQLThrow(TQKPhysSQLError::EscapeFunctionUnknown, {e.functionName});
}

}  // namespace

std::string TQKPhysDb2Metadata::BooleanLiteral(const std::string& text) { return OneZero(text); }

std::string TQKPhysDb2Metadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  const std::string a1 = Arg(e, 0), a2 = Arg(e, 1), a3 = Arg(e, 2);
  switch (code) {
    // A one-argument ROUND gets an explicit zero scale. For example, {fn ROUND(x)} becomes
    // ROUND(x, 0), while two arguments pass through unchanged.
    case efROUND: return e.args.size() > 1 ? Call(e.functionName, e) : e.functionName + "(" + a1 + ", 0)";
    case efDECODE: return Decode(e);
    case efBIT_LENGTH: return "(LENGTH(" + a1 + ") * 8)";
    case efCHAR: return Call("CHR", e);
    case efCHAR_LENGTH:
    case efOCTET_LENGTH: return Call("LENGTH", e);
    // POSITION(s IN t) reaches here as arguments s and t, and POSSTR wants them as (t, s).
    case efPOSITION: return "POSSTR(" + a2 + ", " + a1 + ")";
    case efSUBSTRING: return Call("SUBSTR", e);
    case efPI: return "3.141592653589";
    case efRANDOM: return Call("RAND", e);
    // A missing second argument becomes 0 decimal places.
    case efTRUNCATE: return e.functionName + "(" + a1 + ", " + (a2.empty() ? std::string("0") : a2) + ")";
    case efCURRENT_DATE: return "CURRENT_DATE";
    case efCURRENT_TIME: return "CURRENT_TIME";
    case efCURRENT_TIMESTAMP: return "CURRENT_TIMESTAMP";
    case efDAYOFMONTH: return Call("DAY", e);
    case efEXTRACT: return ExtractAsFunction(e, *this);
    // The result is a date plus a labeled duration. QUARTER and WEEK are turned into months and
    // days by multiplying the count. For unit QUARTER, count 2 and date d, the output is ((d) +
    // (((2) * 3)) MONTH). Units outside the accepted list throw.
    case efTIMESTAMPADD: {
      std::string u = IntervalUnit(a1), count = a2;
      if (u == "QUARTER") u = "MONTH", count = "((" + a2 + ") * 3)";
      else if (u == "WEEK") u = "DAY", count = "((" + a2 + ") * 7)";
      else if (u == "FRAC_SECOND") u = "MICROSECOND";
      else if (u != "YEAR" && u != "MONTH" && u != "DAY" && u != "HOUR" && u != "MINUTE" && u != "SECOND")
        Unsupported(e);
      return "((" + a3 + ") + (" + count + ") " + u + ")";
    }
    // Each unit maps to the code beside it in the table, and the difference is taken as the third
    // argument minus the second. For unit DAY with timestamps a and b, the output is
    // TIMESTAMPDIFF(16, CHAR((b) - (a))).
    case efTIMESTAMPDIFF: {
      static const std::pair<const char*, const char*> codes[] = {
          {"YEAR", "256"}, {"QUARTER", "128"}, {"MONTH", "64"}, {"WEEK", "32"}, {"DAY", "16"},
          {"HOUR", "8"},   {"MINUTE", "4"},    {"SECOND", "2"}, {"FRAC_SECOND", "1"}};
      const std::string u = IntervalUnit(a1);
      for (auto& [name, c] : codes)
        if (u == name) return std::string("TIMESTAMPDIFF(") + c + ", CHAR((" + a3 + ") - (" + a2 + ")))";
      Unsupported(e);
    }
    // An empty string literal stands for the catalog name.
    case efCATALOG: return "''";
    case efSCHEMA: return "CURRENT_SCHEMA";
    case efIFNULL: return CaseIfNull(e);
    case efIF: return CaseIf(e);
    // The type name loses a leading SQL_ and is mapped to a DB2 type, which is then applied in
    // function form. For example, SQL_WVARCHAR with x gives VARCHAR(x). Types outside the final
    // list throw.
    case efCONVERT: {
      std::string t = Unit(a2);
      if (t.rfind("SQL_", 0) == 0) t = t.substr(4);
      if (t == "LONGVARCHAR" || t == "WLONGVARCHAR") t = "LONG_VARCHAR";
      else if (t == "WCHAR") t = "CHAR";
      else if (t == "WVARCHAR") t = "VARCHAR";
      else if (t == "DATETIME") t = "TIMESTAMP";
      else if (t == "NUMERIC") t = "DECIMAL";
      else if (t == "TINYINT") t = "SMALLINT";
      else if (t == "VARBINARY" || t == "BINARY" || t == "LONGVARBINARY") t = "BLOB";
      else if (!(t == "BIGINT" || t == "CHAR" || t == "INTEGER" || t == "REAL" || t == "SMALLINT" || t == "DATE" ||
                 t == "TIME" || t == "TIMESTAMP" || t == "VARCHAR" || t == "DECIMAL" || t == "DOUBLE" ||
                 t == "FLOAT"))
        Unsupported(e);
      return t + "(" + a1 + ")";
    }
    // Any other code is emitted as a call of the same name with its arguments.
    default: return Call(e.functionName, e);
  }
}

// ---------------------------------------------------------------------------
// Generator
// ---------------------------------------------------------------------------
std::string TQKPhysDb2CommandGenerator::LockStatement() {
  // SelectList reports through hasTable whether a table is known. With no columns or no table, the
  // result is empty and the command kind is left as it was. The kind becomes skSelectForUpdate
  // only when text is built; the WHERE clause uses the row's original values.
  bool hasTable = false;
  std::string list = SelectList(hasTable);
  if (list.empty() || !hasTable) return {};
  std::string text = "SELECT " + list + Separator() + "FROM " + TableName() + Separator() + "WHERE " +
                     WhereClause(TWhere::wOriginal) + Separator() + "FOR UPDATE";
  SetCommandKind(skSelectForUpdate);
  return text;
}

std::string TQKPhysDb2CommandGenerator::SavepointText(std::string_view name) {
  // ASA overrides this with a plain SAVEPOINT and an empty commit text.
  return "SAVEPOINT " + Metadata().QuoteName(name) + " ON ROLLBACK RETAIN CURSORS";
}

std::string TQKPhysDb2CommandGenerator::RollbackToSavepointText(std::string_view name) {
  return "ROLLBACK TO SAVEPOINT " + Metadata().QuoteName(name);
}

std::string TQKPhysDb2CommandGenerator::CommitSavepointText(std::string_view name) {
  return "RELEASE SAVEPOINT " + Metadata().QuoteName(name);
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------
TQKPhysODBCDB2Driver::TQKPhysODBCDB2Driver(std::shared_ptr<TQKPhysDriverHost> host)
    : TQKPhysODBCDialectDriver(std::move(host), kDB2Dialect) {}

// The text comes from the probe query's 12.34, so after trimming, the character at index 2 is the
// separator. "12,34" gives ','. Text shorter than five characters, or a digit at that place, gives
// '.'.
char QKDB2DecimalSeparator(std::string_view text) noexcept {
  text = QKTrimBlanks(text);
  if (text.size() < 5) return '.';
  const char c = text[2];
  return c >= '0' && c <= '9' ? '.' : c;
}

// The base class sets its separators first. The probe below can only overwrite the column
// separator, and only when a row comes back.
void TQKPhysODBCDB2Connection::SetDecimalSeparators() {
  TQKPhysODBCConnectionBase::SetDecimalSeparators();
  try {
    // No owner: a failing probe is not the application's error.
    TODBCCommandStatement st(ODBCConnection(), nullptr);
    // This query returns a row only if a routine named EXP is in the catalog. With no row, Fetch
    // returns no rows and the base value stays.
    const std::string sql = "SELECT 12.34 FROM SYSCAT.ROUTINES WHERE ROUTINENAME = 'EXP'";
    st.Execute(1, 0, &sql);
    // Read as plain text, not as a number (which would use the separator).
    TODBCVariable& v = st.AddColumn(1, SQL_VARCHAR, 32, SQL_C_CHAR);
    st.LayoutColumns(1);
    if (st.Fetch(1) > 0) {
      TODBCValueScratch sc;
      SQLLEN len = 0;
      // A null value also leaves the separator unchanged.
      if (const void* p = v.GetValue(0, sc, len))
        ODBCConnection().ColumnDecimalSeparator =
            QKDB2DecimalSeparator(std::string_view(static_cast<const char*>(p), size_t(len)));
    }
    st.CloseAndRelease();
  } catch (const std::exception&) {
    // Any failure keeps ".".
  }
}

// A login failure returns with no object name. The three violation and missing-object codes break
// out of the switch to read the name from the double-quoted text. Everything else returns as
// aborted or other.
void QKDB2ClassifyError(TODBCErrorRecord& rec) {
  switch (rec.nativeError) {
    case -30082: rec.kind = dkLoginInvalid; return;
    case -803: rec.kind = dkUniqueViolated; break;
    case -530: rec.kind = dkForeignKeyViolated; break;
    case -204: rec.kind = dkObjectMissing; break;
    default: rec.kind = rec.state == "HY008" ? dkAborted : dkOther; return;
  }
  rec.objName = QuotedObjectName(rec.message, '"');
}

void TQKPhysODBCDB2Connection::ClassifyError(TODBCErrorRecord& rec) { QKDB2ClassifyError(rec); }

// numeric is not read. The limit is 254 bytes for fixed-length types and 32672 otherwise. Wide
// characters get half as many columns, so a fixed-length wide column gives maxCol 127 and maxBuf
// 254. For other C types, both outputs are left as they came in.
void TQKPhysODBCDB2Connection::GetSizeLimits(SQLSMALLINT cType, bool fixedLen, bool, SQLULEN& maxCol,
                                             SQLLEN& maxBuf) {
  const SQLLEN limit = fixedLen ? 254 : 32672;
  switch (cType) {
    case SQL_C_CHAR:
    case SQL_C_BINARY: maxCol = SQLULEN(limit); maxBuf = limit; return;
    case SQL_C_WCHAR: maxCol = SQLULEN(limit / 2); maxBuf = limit; return;
    default:
      if (QKCapabilityNotSupported(static_cast<IQKPhysConnection*>(this), {"Phys", "DB2"})) return;
  }
}

// Without a connection definition, the metadata gets an empty name.
TQKPtr<TQKPhysConnectionMetadata> TQKPhysODBCDB2Connection::MakeMetadata() {
  TQKPtr<IQKStanConnectionDef> def = Definition();
  return TQKPtr<TQKPhysConnectionMetadata>(new TQKPhysDb2Metadata(def ? def->GetName() : std::string()));
}

// The generator gets the metadata and name defaults passed in by the caller.
TQKPtr<IQKPhysCommandGenerator> TQKPhysODBCDB2Connection::MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                                        TQKPhysNameDefaults defaults) {
  return TQKPtr<IQKPhysCommandGenerator>(static_cast<IQKPhysCommandGenerator*>(
      new TQKPhysDb2CommandGenerator(std::move(meta), std::move(defaults))));
}

}  // namespace qk
