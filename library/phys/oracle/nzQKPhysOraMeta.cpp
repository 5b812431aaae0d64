// The Oracle dialect.
#include "phys/oracle/nzQKPhysOraMeta.h"

#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

// Pi as SQL literal text, pasted into the PI, DEGREES and RADIANS translations; it carries twelve
// decimals, so those results are only that precise.
constexpr const char* kPi = "3.141592653589";
// Server versions at or above this value (the threshold InsertDefaultsKind also uses) get CASE for
// IF, CAST(... AS DATE) in CONVERT and DBMS_RANDOM.VALUE for RANDOM.
constexpr int64_t kV9 = 900010101;

// A missing argument becomes an empty string, so a translation that reads past the given arguments
// pastes empty text rather than failing; e.g. LOCATE with two arguments sees c as "".
std::string Arg(const TQKPhysEscapeData& e, size_t i) {
  return i < e.args.size() ? std::string(QKTrimBlanks(e.args[i])) : std::string();
}

// name(args), or the bare name without arguments.
std::string Call(std::string_view name, const TQKPhysEscapeData& e) {
  std::string r(name);
  if (e.args.empty()) return r;
  r += '(';
  // Arguments are trimmed and joined with ", ", so SUBSTR with " x" and "1 " gives "SUBSTR(x, 1)".
  for (size_t i = 0; i < e.args.size(); ++i) {
    if (i) r += ", ";
    r += QKTrimBlanks(e.args[i]);
  }
  return r + ")";
}

// Normalizes a unit or type argument: one pair of surrounding quotes is dropped, the rest is
// trimmed and upper-cased, then SQL_TSI_ and SQL_ prefixes are removed. So "'sql_tsi_month'" gives
// "MONTH" and "SQL_VARCHAR" gives "VARCHAR".
std::string Unit(const std::string& arg) {
  std::string u(QKTrimBlanks(arg));
  if (u.size() >= 2 && u.front() == '\'' && u.back() == '\'') u = u.substr(1, u.size() - 2);
  u = QKUpperAscii(QKTrimBlanks(u));
  // SQL_TSI_ must be tested first; stripping SQL_ first would leave "TSI_MONTH", which matches no
  // unit.
  if (u.rfind("SQL_TSI_", 0) == 0) u = u.substr(8);
  if (u.rfind("SQL_", 0) == 0) u = u.substr(4);
  return u;
}

// [[noreturn]] lets the switch cases below end on this call without a return statement.
[[noreturn]] void Unsupported(const TQKPhysEscapeData& e) {
  QKPhysSQLThrow(TQKPhysSQLError::EscapeFunctionUnknown, {e.functionName});
}

}  // namespace

std::string TQKPhysOraMetadata::BooleanLiteral(const std::string& text) {
  // Only "True" in any case, after trimming, gives 1; "yes", "1" or empty text all give 0.
  return QKSameTextNoCase(QKTrimBlanks(text), "True") ? "1" : "0";
}

std::string TQKPhysOraMetadata::DateLiteral(const std::string& text) {
  return "TO_DATE(" + QuoteString(text) + ", 'YYYY-MM-DD')";
}

std::string TQKPhysOraMetadata::DateTimeLiteral(const std::string& text) {
  return "TO_DATE(" + QuoteString(text) + ", 'YYYY-MM-DD HH24:MI:SS')";
}

std::string TQKPhysOraMetadata::TimeLiteral(const std::string& text) {
  const std::string t = "TO_DATE(" + QuoteString(text) + ", 'HH24:MI:SS')";
  // The time-only TO_DATE lands on some default day; subtracting its TRUNC keeps just the fraction
  // of the day, which is added to 1900-01-01. So '13:30:00' becomes 1900-01-01 13:30:00. The
  // expression t appears twice in the output.
  return "(TO_DATE('1900-01-01', 'YYYY-MM-DD') + (" + t + " - TRUNC(" + t + ")))";
}

// The number goes to the server as quoted text and is converted by TO_NUMBER there.
std::string TQKPhysOraMetadata::FloatLiteral(const std::string& text) { return "TO_NUMBER(" + QuoteString(text) + ")"; }

std::string TQKPhysOraMetadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  const std::string a = Arg(e, 0), b = Arg(e, 1), c = Arg(e, 2), d = Arg(e, 3);
  const bool v9 = serverVersion_ >= kV9;
  // Extracts a date part as text with the given mask and converts it to a number; for a March date
  // "MM" gives '03', then 3.
  auto toNum = [&](const char* fmt) { return "TO_NUMBER(TO_CHAR(" + a + ", '" + fmt + "'))"; };
  switch (code) {
    case efASCII: case efLTRIM: case efREPLACE: case efRTRIM: case efSOUNDEX: case efABS: case efCOS:
    case efEXP: case efFLOOR: case efMOD: case efPOWER: case efROUND: case efSIGN: case efSIN: case efSQRT:
    case efTAN: case efDECODE: case efACOS: case efASIN: case efATAN:
      // These escapes are emitted under their own function name with their arguments unchanged.
      return Call(e.functionName, e);
    case efBIT_LENGTH: return "(LENGTHB(" + a + ") * 8)";
    case efCHAR: return Call("CHR", e);
    case efCHAR_LENGTH: return Call("LENGTH", e);
    case efCONCAT: return "(" + a + " || " + b + ")";
    case efINSERT:
      // INSERT(s, start, len, new) keeps the characters before start, appends new, then the rest
      // after start+len; 'abcdef', 2, 3, 'XY' gives 'a' || 'XY' || 'ef' = 'aXYef'.
      return "(SUBSTR(" + a + ", 1, (" + b + ") - 1) || " + d + " || SUBSTR(" + a + ", (" + b + " + " + c + ")))";
    case efLCASE: return Call("LOWER", e);
    case efLEFT: return "SUBSTR(" + a + ", 1, " + b + ")";
    // RTRIM keeps trailing blanks out of the count.
    case efLENGTH: return "LENGTH(RTRIM(" + a + "))";
    case efLOCATE:
      // LOCATE(needle, haystack[, start]) becomes INSTR(haystack, needle[, start]); the start
      // position is passed only when a third argument was given.
      return e.args.size() > 2 ? "INSTR(" + b + ", " + a + ", " + c + ")" : "INSTR(" + b + ", " + a + ")";
    case efOCTET_LENGTH: return Call("LENGTHB", e);
    case efPOSITION: return "INSTR(" + b + ", " + a + ")";
    // RPAD fills up to count times the length, using the string itself as padding: 'ab', 3 gives
    // RPAD('ab', 6, 'ab') = 'ababab'.
    case efREPEAT: return "RPAD(" + a + ", (" + b + ") * LENGTH(" + a + "), " + a + ")";
    // For 'abcdef' and 2 the start is 6 + 1 - 2 = 5, giving 'ef'.
    case efRIGHT: return "SUBSTR(" + a + ", LENGTH(" + a + ") + 1 - (" + b + "))";
    case efSPACE: return "RPAD(' ', " + a + ")";
    case efSUBSTRING: return Call("SUBSTR", e);
    case efUCASE: return Call("UPPER", e);
    case efCEILING: return Call("CEIL", e);
    case efDEGREES: return "(180 * (" + a + ") / " + kPi + ")";
    case efLOG: return Call("LN", e);
    case efLOG10: return "LOG(10, " + a + ")";
    case efPI: return kPi;
    case efRADIANS: return "((" + a + ") / 180 * " + kPi + ")";
    case efRANDOM:
      // Before v9 the result is the seconds since midnight modulo 1000, a clock-derived value from
      // 0 to 999.
      return v9 ? "DBMS_RANDOM.VALUE" : "MOD(TRUNC((SYSDATE - TRUNC(SYSDATE)) * 60 * 60 * 24), 1000)";
    case efTRUNCATE: return Call("TRUNC", e);
    case efCURRENT_DATE: return "TRUNC(SYSDATE)";
    // Same fixed-date technique as TimeLiteral: the current time of day is placed on 1900-01-01.
    case efCURRENT_TIME: return "(TO_DATE('1900-01-01', 'YYYY-MM-DD') + (SYSDATE - TRUNC(SYSDATE)))";
    case efCURRENT_TIMESTAMP: return "SYSDATE";
    // RTRIM removes the blanks Oracle pads the DAY and MONTH names with.
    case efDAYNAME: return "RTRIM(TO_CHAR(" + a + ", 'DAY'))";
    case efMONTHNAME: return "RTRIM(TO_CHAR(" + a + ", 'MONTH'))";
    case efDAYOFMONTH: return toNum("DD");
    case efDAYOFWEEK: return toNum("D");
    case efDAYOFYEAR: return toNum("DDD");
    case efHOUR: return toNum("HH24");
    case efMINUTE: return toNum("MI");
    case efMONTH: return toNum("MM");
    case efQUARTER: return toNum("Q");
    case efSECOND: return toNum("SS");
    case efWEEK: return toNum("WW");
    case efYEAR: return toNum("YYYY");
    case efEXTRACT: {
      TQKPhysEscapeData f;
      f.kind = ekFunction;
      // EXTRACT(unit, value) is rebuilt as an escape named after the unit and translated again;
      // e.g. 'SQL_TSI_DAY' becomes DAYOFMONTH(value). A unit of EXTRACT is rejected so the rebuild
      // cannot yield another EXTRACT.
      f.functionName = Unit(a);
      if (f.functionName == "DAY") f.functionName = "DAYOFMONTH";
      if (f.functionName == "EXTRACT") Unsupported(e);
      f.args.push_back(b);
      return TranslateEscapeSequence(f);
    }
    case efTIMESTAMPADD: {
      // TIMESTAMPADD(unit, count, ts): years and months go through ADD_MONTHS, and the other units
      // are day fractions added to the DATE. HOUR with 6 adds 6 / 24.0, a quarter day.
      const std::string u = Unit(a);
      if (u == "YEAR") return "ADD_MONTHS(" + c + ", 12 * (" + b + "))";
      if (u == "MONTH") return "ADD_MONTHS(" + c + ", " + b + ")";
      if (u == "WEEK") return "(" + c + " + 7 * (" + b + "))";
      if (u == "DAY") return "(" + c + " + " + b + ")";
      if (u == "HOUR") return "(" + c + " + (" + b + ") / 24.0)";
      if (u == "MINUTE") return "(" + c + " + (" + b + ") / (24.0 * 60.0))";
      if (u == "SECOND") return "(" + c + " + (" + b + ") / (24.0 * 60.0 * 60.0))";
      Unsupported(e);
    }
    case efTIMESTAMPDIFF: {
      // TIMESTAMPDIFF(unit, start, end): diff is end minus start in days. YEAR truncates months /
      // 12, so 30 months gives 2. HOUR with a 1.5-day diff gives 36.
      const std::string u = Unit(a), diff = "((" + c + ") - (" + b + "))";
      if (u == "YEAR") return "TRUNC(MONTHS_BETWEEN(" + c + ", " + b + ") / 12)";
      if (u == "MONTH") return "MONTHS_BETWEEN(" + c + ", " + b + ")";
      if (u == "WEEK") return "TRUNC(" + diff + " / 7)";
      if (u == "DAY") return diff;
      if (u == "HOUR") return "TRUNC(" + diff + " * 24.0)";
      if (u == "MINUTE") return "TRUNC(" + diff + " * (24.0 * 60.0))";
      if (u == "SECOND") return "TRUNC(" + diff + " * (24.0 * 60.0 * 60.0))";
      Unsupported(e);
    }
    case efCATALOG: return "''";
    // The catalog is an empty string literal; the schema is the connected user.
    case efSCHEMA: return "USER";
    case efIFNULL: return Call("NVL", e);
    case efIF:
      // CASE is only available from v9, so IF is refused on older servers.
      if (!v9) Unsupported(e);
      return "CASE WHEN " + a + " THEN " + b + " ELSE " + c + " END";
    case efCONVERT: {
      // The type goes through Unit, so SQL_VARCHAR and 'VARCHAR' reach the same branch.
      const std::string t = Unit(b);
      if (t == "CHAR" || t == "LONGVARCHAR" || t == "VARCHAR") return "TO_CHAR(" + a + ")";
      if (t == "WCHAR" || t == "WLONGVARCHAR" || t == "WVARCHAR") return "TO_NCHAR(" + a + ")";
      const std::string asDate = v9 ? "CAST(" + a + " AS DATE)" : "TO_DATE(" + a + ")";
      if (t == "DATE") return "TRUNC(" + asDate + ")";
      if (t == "DATETIME") return asDate;
      if (t == "TIME") return "(TO_DATE('1900-01-01', 'YYYY-MM-DD') + (" + asDate + " - TRUNC(" + asDate + ")))";
      if (t == "DECIMAL" || t == "DOUBLE" || t == "FLOAT" || t == "NUMERIC" || t == "REAL") return "TO_NUMBER(" + a + ")";
      // Integer targets truncate toward zero: '3.7' becomes 3.
      if (t == "INTEGER" || t == "SMALLINT" || t == "TINYINT" || t == "BIGINT") return "TRUNC(TO_NUMBER(" + a + "))";
      Unsupported(e);
    }
    default: Unsupported(e);
  }
}

std::string TQKPhysOraCommandGenerator::WrapWithRefresh(std::string statement, TQKPhysSelectColumns select) {
  TQKDatSTable* table = Table();
  // Without a table there is nothing to refresh, and the statement is returned unchanged.
  if (!table) return statement;
  const bool afterInsert = select.Has(scAfterInsert);
  const bool locators = Metadata().LocatorBlobLiterals();
  TQKDatSRow* row = Row();
  std::string names, markers;
  TQKDatSColumnList& cols = table->Columns();
  for (int i = 0; i < cols.Count(); ++i) {
    TQKDatSColumn* c = cols[i];
    // Only columns this statement writes are considered; per the header, a BLOB the statement
    // wrote as an empty locator is one of them.
    if (!ColumnWritten(c)) continue;
    const TQKDataType t = c->DataType();
    // A BLOB the statement wrote as an empty locator comes back as that
    // locator, to be written through; a file locator is written by name.
    // Without a row every value counts as set.
    const bool locator = locators && IsLocatorBlobType(t) && t != dtHBFile &&
                         !(row && (!row->HasVersion(rvCurrent) || row->IsNull(i, rvCurrent)));
    // A non-locator column is returned only when RefreshedAfter says the server may change it on
    // this insert or update.
    if (!locator && !RefreshedAfter(c, afterInsert)) continue;
    // Names and markers are appended in step, so the n-th column pairs with the n-th output
    // marker. Row values are read by the same index i as the column list.
    if (!names.empty()) {
      names += ", ";
      markers += ", ";
    }
    names += StatementColumn(c);
    markers += OutputPlaceholder(c);
  }
  if (names.empty()) return statement;
  return statement + " RETURNING " + names + " INTO " + markers;
}

std::string TQKPhysOraCommandGenerator::LockStatement() {
  bool hasTable = false;
  std::string list = SelectList(hasTable);
  // No statement is produced when there is no select list or no table in it, and in that case the
  // command kind is left unchanged.
  if (list.empty() || !hasTable) return {};
  std::string text = "SELECT " + list + Separator() + "FROM " + TableName() + Separator() + "WHERE " +
                     WhereClause(TWhere::wOriginal) + Separator() + "FOR UPDATE";
  IQKStanOptions* o = Options();
  // NOWAIT is added unless options exist and ask to wait for locks; with no options at all, the
  // lock does not wait.
  if (!(o && o->UpdateOptions()->LockWait())) text += " NOWAIT";
  SetCommandKind(skSelectForUpdate);
  return text;
}

}  // namespace qk
