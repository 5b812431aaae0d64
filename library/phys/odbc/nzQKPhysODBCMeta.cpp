// Dialect metadata of the ODBC drivers.
#include "phys/odbc/nzQKPhysODBCMeta.h"

#include <cctype>

#include "stan/nzQKStanUtil.h"

namespace qk {

namespace odbc_dialect {

// An index past the last argument yields an empty string instead of throwing, so callers can use
// fixed positions such as Arg(e, 3) on a short escape.
std::string Arg(const TQKPhysEscapeData& e, size_t i) {
  return i < e.args.size() ? std::string(QKTrimBlanks(e.args[i])) : std::string();
}

// Each argument is trimmed of blanks and joined with ", "; an escape with no arguments gives
// "name()".
std::string Call(std::string_view name, const TQKPhysEscapeData& e) {
  std::string r(name);
  r += '(';
  for (size_t i = 0; i < e.args.size(); ++i) {
    if (i) r += ", ";
    r += QKTrimBlanks(e.args[i]);
  }
  return r + ")";
}

std::string Decode(const TQKPhysEscapeData& e) {
  // The first argument is the tested value; after it the arguments are taken in WHEN/THEN pairs.
  std::string r = "CASE " + Arg(e, 0);
  size_t i = 1;
  for (; i + 1 < e.args.size(); i += 2) r += " WHEN " + Arg(e, i) + " THEN " + Arg(e, i + 1);
  // An odd argument left over after the pairs becomes the ELSE branch. For example, args (x, 1,
  // 'a', 2, 'b', 'z') give "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'z' END".
  if (i < e.args.size()) r += " ELSE " + Arg(e, i);
  return r + " END";
}

std::string Unit(const std::string& arg) {
  std::string u(QKTrimBlanks(arg));
  // Only one pair of single quotes around the whole word is removed, so "'day'" becomes DAY and an
  // unquoted day also becomes DAY.
  if (u.size() >= 2 && u.front() == '\'' && u.back() == '\'') u = u.substr(1, u.size() - 2);
  return QKUpperAscii(u);
}

}  // namespace odbc_dialect

using namespace odbc_dialect;

// ---------------------------------------------------------------------------
// Server information
// ---------------------------------------------------------------------------
TQKODBCServerInfo TQKODBCServerInfo::Read(TODBCConnection& c) {
  TQKODBCServerInfo i;
  // These four string reads sit outside the try, so they do not stop the reads below; only the
  // checked reads inside it can leave later fields at their defaults.
  i.dbmsName = c.InfoStrUnchecked(SQL_DBMS_NAME);
  i.dbmsVersion = c.InfoStrUnchecked(SQL_DBMS_VER);
  i.driverName = c.InfoStrUnchecked(SQL_DRIVER_NAME);
  i.driverVersion = c.InfoStrUnchecked(SQL_DRIVER_VER);
  // The first failing call ends the block. Fields assigned before it keep their new values and the
  // rest keep their defaults: if SQL_CATALOG_USAGE fails, txCapable, multipleActiveTx and
  // maxColumnNameLength are set but the DML flags, the identifier cases, the quote and the cancel
  // flag are not.
  try {
    i.txCapable = c.InfoSmallInt(SQL_TXN_CAPABLE) != 0;
    // This information is a "Y" or "N" string, so anything other than exactly "Y" counts as false.
    i.multipleActiveTx = c.InfoStrUnchecked(SQL_MULTIPLE_ACTIVE_TXN) == "Y";
    i.maxColumnNameLength = int32_t(c.InfoSmallInt(SQL_MAX_COLUMN_NAME_LEN));
    i.catalogInDML = (c.InfoInt(SQL_CATALOG_USAGE) & SQL_CU_DML_STATEMENTS) != 0;
    i.schemaInDML = (c.InfoInt(SQL_SCHEMA_USAGE) & SQL_SU_DML_STATEMENTS) != 0;
    i.identifierCase = c.InfoSmallInt(SQL_IDENTIFIER_CASE);
    i.quotedIdentifierCase = c.InfoSmallInt(SQL_QUOTED_IDENTIFIER_CASE);
    i.identifierQuote = c.InfoStrUnchecked(SQL_IDENTIFIER_QUOTE_CHAR);
    i.cancelSupported = c.FunctionSupported(SQL_API_SQLCANCEL);
  } catch (const EQKError&) {
    // A driver that does not answer keeps the defaults.
  }
  return i;
}

int64_t ODBCPackVersion(std::string_view text) noexcept {
  // The first run of dot-separated numbers, up to four parts.
  size_t p = 0;
  while (p < text.size() && !std::isdigit(static_cast<unsigned char>(text[p]))) ++p;
  int64_t parts[4] = {0, 0, 0, 0};
  int n = 0;
  // At most four numeric parts are read; any text after the run ends is ignored.
  while (p < text.size() && n < 4) {
    int64_t v = 0;
    bool any = false;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
      v = v * 10 + (text[p] - '0');
      any = true;
      ++p;
    }
    // A dot that is not followed by a digit ends the run, so "8.x" packs as 8 alone.
    if (!any) break;
    // The first three parts keep two digits and the build keeps four, so the parts cannot spill
    // into each other: "123.4" packs 23 as the major part.
    parts[n] = n == 3 ? v % 10000 : v % 100;
    ++n;
    if (p < text.size() && text[p] == '.') ++p;
    else break;
  }
  if (n == 0) return 0;
  // "10.11.6-MariaDB" stops at '-' with parts 10, 11, 6, 0: ((10*100+11)*100+6)*10000 + 0 =
  // 1011060000.
  return ((parts[0] * 100 + parts[1]) * 100 + parts[2]) * 10000 + parts[3];
}

TQKRDBMSKind ODBCKindFromDBMSName(std::string_view dbmsName) noexcept {
  try {
    // Every test below runs on the upper-cased name, so the tests ignore case. The first match
    // wins, and rkOther is the result when none matches.
    const std::string n = QKUpperAscii(dbmsName);
    if (n.find("POSTGRES") != std::string::npos) return rkPostgreSQL;
    if (n.find("SQLITE") != std::string::npos) return rkSQLite;
    if (n.find("MYSQL") != std::string::npos || n.find("MARIADB") != std::string::npos) return rkMySQL;
    if (n.find("ORACLE") != std::string::npos) return rkOracle;
    if (n.find("SQL SERVER") != std::string::npos) return rkMSSQL;
    // ACCESS must be the whole name, DB2 only a prefix, and the others may appear anywhere in the
    // name.
    if (n == "ACCESS") return rkMSAccess;
    if (n.rfind("DB2", 0) == 0) return rkDB2;
    if (n.find("ADAPTIVE SERVER ANYWHERE") != std::string::npos) return rkASA;
  } catch (...) {
    // Only an allocation can fail here: a name that cannot be read is no
    // DBMS we know.
  }
  return rkOther;
}

// ---------------------------------------------------------------------------
// Generic
// ---------------------------------------------------------------------------
TQKPhysODBCMetadata::TQKPhysODBCMetadata(std::string definitionName, const TQKODBCServerInfo* info)
    : TQKPhysConnectionMetadata(std::move(definitionName)) {
  // Without server information every answer keeps the member defaults: no version, a 32-character
  // name limit, quoted names case-sensitive and '"' as the quote.
  if (!info) return;
  serverVersion_ = ODBCPackVersion(info->dbmsVersion);
  txSupported_ = info->txCapable;
  txNested_ = info->multipleActiveTx;
  // 0 from the driver means "no limit (or unknown)".
  maxNameLength_ = info->maxColumnNameLength;
  // Catalog and schema parts are added to the object parts only when the driver says they can
  // appear in DML statements.
  if (info->catalogInDML) nameParts_.Include(npCatalog);
  if (info->schemaInDML) nameParts_.Include(npSchema);
  const TQKPhysNameParts all{npCatalog, npSchema, npDBLink, npBaseObject, npObject};
  // Each case rule applies to all name parts or to none. Lower case is set only for SQL_IC_LOWER,
  // so SQL_IC_UPPER and SQL_IC_MIXED leave lowerCase_ empty.
  quotedCase_ = info->quotedIdentifierCase == SQL_IC_SENSITIVE ? all : TQKPhysNameParts{};
  unquotedCase_ = info->identifierCase == SQL_IC_SENSITIVE ? all : TQKPhysNameParts{};
  lowerCase_ = info->identifierCase == SQL_IC_LOWER ? all : TQKPhysNameParts{};
  std::string q(QKTrimBlanks(info->identifierQuote));
  // An empty answer matches no branch and keeps the default '"'. A non-empty answer that trims to
  // nothing switches quoting off with 0.
  if (q.empty() && !info->identifierQuote.empty()) {
    // A blank answer: the data source has no quoted identifiers.
    quoteOpen_ = quoteClose_ = 0;
  } else if (q.size() >= 2) {
    // Two or more characters give separate opening and closing quotes from the first two, so "[]"
    // gives '[' and ']'.
    quoteOpen_ = q[0];
    quoteClose_ = q[1];
  } else if (q.size() == 1) {
    quoteOpen_ = quoteClose_ = q[0];
  }
  asyncAbort_ = info->cancelSupported;
}

// ---------------------------------------------------------------------------
// PostgreSQL
// ---------------------------------------------------------------------------
TQKPhysPgMetadata::TQKPhysPgMetadata(std::string definitionName, int64_t serverVersion)
    : TQKPhysConnectionMetadata(std::move(definitionName)), serverVersion_(serverVersion) {}

std::string TQKPhysPgMetadata::BooleanLiteral(const std::string& text) {
  // Only "True" in any case or "1" gives TRUE; every other text, including an empty one, gives
  // FALSE.
  return QKSameTextNoCase(text, "True") || text == "1" ? "TRUE" : "FALSE";
}

std::string TQKPhysPgMetadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  switch (code) {
    case efLCASE: return Call("LOWER", e);
    case efUCASE: return Call("UPPER", e);
    case efCHAR: return Call("CHR", e);
    case efCHAR_LENGTH:
    case efLENGTH: return Call("LENGTH", e);
    case efOCTET_LENGTH: return Call("OCTET_LENGTH", e);
    case efBIT_LENGTH: return Call("BIT_LENGTH", e);
    case efCONCAT: return "(" + Arg(e, 0) + " || " + Arg(e, 1) + ")";
    case efSUBSTRING: return Call("SUBSTR", e);
    // With a start position the search runs on SUBSTR from that start. The position found is then
    // shifted back: LOCATE('b', 'abcb', 3) searches 'cb', finds 2, and returns 2 + 3 - 1 = 4.
    case efLOCATE:
      if (e.args.size() > 2)
        return "(STRPOS(SUBSTR(" + Arg(e, 1) + ", " + Arg(e, 2) + "), " + Arg(e, 0) + ") + " + Arg(e, 2) + " - 1)";
      return "STRPOS(" + Arg(e, 1) + ", " + Arg(e, 0) + ")";
    case efPOSITION: return "STRPOS(" + Arg(e, 1) + ", " + Arg(e, 0) + ")";
    case efSPACE: return "REPEAT(' ', " + Arg(e, 0) + ")";
    case efINSERT:
      return "OVERLAY(" + Arg(e, 0) + " PLACING " + Arg(e, 3) + " FROM " + Arg(e, 1) + " FOR " + Arg(e, 2) + ")";
    case efRANDOM: return "RANDOM()";
    case efTRUNCATE: return Call("TRUNC", e);
    case efLOG: return Call("LN", e);
    case efLOG10: return "LOG(" + Arg(e, 0) + ")";
    case efPI: return "PI()";
    case efCURRENT_DATE: return "CURRENT_DATE";
    case efCURRENT_TIME: return "CURRENT_TIME";
    case efCURRENT_TIMESTAMP: return "CURRENT_TIMESTAMP";
    case efDAYNAME: return "TO_CHAR(" + Arg(e, 0) + ", 'FMDay')";
    case efMONTHNAME: return "TO_CHAR(" + Arg(e, 0) + ", 'FMMonth')";
    case efDAYOFMONTH: return "EXTRACT(DAY FROM " + Arg(e, 0) + ")";
    // EXTRACT(DOW) counts Sunday as 0; adding 1 gives the escape's range of 1 to 7.
    case efDAYOFWEEK: return "(EXTRACT(DOW FROM " + Arg(e, 0) + ") + 1)";
    case efDAYOFYEAR: return "EXTRACT(DOY FROM " + Arg(e, 0) + ")";
    // For these escapes the escape's own name is used as the EXTRACT field.
    case efYEAR: case efMONTH: case efHOUR: case efMINUTE: case efSECOND: case efQUARTER: case efWEEK:
      return "EXTRACT(" + e.functionName + " FROM " + Arg(e, 0) + ")";
    case efEXTRACT: return "EXTRACT(" + Arg(e, 0) + ")";
    case efTIMESTAMPADD:
      // The arguments are unit, count and timestamp. ('day', 3, ts) becomes "(ts + (3) * INTERVAL
      // '1 DAY')".
      return "(" + Arg(e, 2) + " + (" + Arg(e, 1) + ") * INTERVAL '1 " + Unit(Arg(e, 0)) + "')";
    case efTIMESTAMPDIFF: {
      std::string u = Unit(Arg(e, 0));
      // A DAY unit subtracts the two values cast to DATE. Every other unit takes EXTRACT(EPOCH
      // ...) of the difference, with the third argument minus the second.
      if (u == "DAY") return "(CAST(" + Arg(e, 2) + " AS DATE) - CAST(" + Arg(e, 1) + " AS DATE))";
      return "EXTRACT(EPOCH FROM (" + Arg(e, 2) + " - " + Arg(e, 1) + "))";
    }
    case efCATALOG: return "CURRENT_DATABASE()";
    case efSCHEMA: return "CURRENT_SCHEMA";
    case efIFNULL: return Call("COALESCE", e);
    case efIF: return "CASE WHEN " + Arg(e, 0) + " THEN " + Arg(e, 1) + " ELSE " + Arg(e, 2) + " END";
    case efDECODE: return Decode(e);
    case efCONVERT: {
      std::string t = Unit(Arg(e, 1));
      // An optional SQL_ prefix is dropped before mapping. A type name outside the mapped groups
      // goes into the CAST unchanged, so SQL_INTEGER gives INTEGER.
      if (t.rfind("SQL_", 0) == 0) t = t.substr(4);
      if (t == "VARCHAR" || t == "WVARCHAR" || t == "CHAR" || t == "WCHAR" || t == "LONGVARCHAR") t = "VARCHAR";
      else if (t == "DOUBLE" || t == "FLOAT") t = "DOUBLE PRECISION";
      else if (t == "DATETIME") t = "TIMESTAMP";
      else if (t == "TINYINT") t = "SMALLINT";
      else if (t == "VARBINARY" || t == "BINARY" || t == "LONGVARBINARY") t = "BYTEA";
      return "CAST(" + Arg(e, 0) + " AS " + t + ")";
    }
    // An escape without a dialect mapping keeps its name and its trimmed arguments.
    default: return Call(e.functionName, e);
  }
}

TQKPhysCommandKind TQKPhysPgMetadata::CommandKindOfUnknownWord(std::string_view w) const {
  // The comparison is exact and case-sensitive. These leading words yield rows, so they count as
  // selects; CALL counts as a stored procedure call.
  if (w == "WITH" || w == "VALUES" || w == "SHOW" || w == "EXPLAIN" || w == "TABLE") return skSelect;
  if (w == "CALL") return skStoredProc;
  return skOther;
}

// ---------------------------------------------------------------------------
// SQLite
// ---------------------------------------------------------------------------
TQKPhysSQLiteMetadata::TQKPhysSQLiteMetadata(std::string definitionName, int64_t serverVersion)
    : TQKPhysConnectionMetadata(std::move(definitionName)), serverVersion_(serverVersion) {}

std::string TQKPhysSQLiteMetadata::BooleanLiteral(const std::string& text) {
  // The same truth test as the PostgreSQL dialect, answered with the integers 1 and 0.
  return QKSameTextNoCase(text, "True") || text == "1" ? "1" : "0";
}

std::string TQKPhysSQLiteMetadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  switch (code) {
    case efLCASE: return Call("LOWER", e);
    case efUCASE: return Call("UPPER", e);
    case efCHAR: return Call("CHAR", e);
    case efCHAR_LENGTH:
    case efLENGTH: return Call("LENGTH", e);
    // The cast to BLOB makes LENGTH count bytes rather than characters.
    case efOCTET_LENGTH: return "LENGTH(CAST(" + Arg(e, 0) + " AS BLOB))";
    case efCONCAT: return "(" + Arg(e, 0) + " || " + Arg(e, 1) + ")";
    case efSUBSTRING: return Call("SUBSTR", e);
    case efLOCATE:
    case efPOSITION: return "INSTR(" + Arg(e, 1) + ", " + Arg(e, 0) + ")";
    case efLEFT: return "SUBSTR(" + Arg(e, 0) + ", 1, " + Arg(e, 1) + ")";
    // A negative start counts from the end: RIGHT('abcde', 2) becomes SUBSTR('abcde', -(2)), which
    // gives 'de'.
    case efRIGHT: return "SUBSTR(" + Arg(e, 0) + ", -(" + Arg(e, 1) + "))";
    case efRANDOM: return "RANDOM()";
    case efCURRENT_DATE: return "CURRENT_DATE";
    case efCURRENT_TIME: return "CURRENT_TIME";
    case efCURRENT_TIMESTAMP: return "CURRENT_TIMESTAMP";
    // STRFTIME returns text, so each date part is cast to INTEGER.
    case efYEAR: return "CAST(STRFTIME('%Y', " + Arg(e, 0) + ") AS INTEGER)";
    case efMONTH: return "CAST(STRFTIME('%m', " + Arg(e, 0) + ") AS INTEGER)";
    case efDAYOFMONTH: return "CAST(STRFTIME('%d', " + Arg(e, 0) + ") AS INTEGER)";
    case efHOUR: return "CAST(STRFTIME('%H', " + Arg(e, 0) + ") AS INTEGER)";
    case efMINUTE: return "CAST(STRFTIME('%M', " + Arg(e, 0) + ") AS INTEGER)";
    case efSECOND: return "CAST(STRFTIME('%S', " + Arg(e, 0) + ") AS INTEGER)";
    // %w counts Sunday as 0; adding 1 gives the range of 1 to 7.
    case efDAYOFWEEK: return "(CAST(STRFTIME('%w', " + Arg(e, 0) + ") AS INTEGER) + 1)";
    case efDAYOFYEAR: return "CAST(STRFTIME('%j', " + Arg(e, 0) + ") AS INTEGER)";
    case efTIMESTAMPADD:
      // The count and the unit are joined at run time into a DATETIME modifier: ('day', 3, ts)
      // becomes "DATETIME(ts, (3) || ' DAY')".
      return "DATETIME(" + Arg(e, 2) + ", (" + Arg(e, 1) + ") || ' " + Unit(Arg(e, 0)) + "')";
    // Catalog and schema are both answered with the literal 'main'.
    case efCATALOG: return "'main'";
    case efSCHEMA: return "'main'";
    case efIFNULL: return Call("IFNULL", e);
    case efIF: return "CASE WHEN " + Arg(e, 0) + " THEN " + Arg(e, 1) + " ELSE " + Arg(e, 2) + " END";
    case efDECODE: return Decode(e);
    case efCONVERT: {
      std::string t = Unit(Arg(e, 1));
      if (t.rfind("SQL_", 0) == 0) t = t.substr(4);
      // The tests run in order on substrings. Any name containing CHAR maps to TEXT, and any
      // remaining name containing INT maps to INTEGER, including TINYINT and BIGINT.
      if (t.find("CHAR") != std::string::npos) t = "TEXT";
      else if (t == "DOUBLE" || t == "FLOAT" || t == "REAL") t = "REAL";
      else if (t.find("INT") != std::string::npos) t = "INTEGER";
      else if (t.find("BINARY") != std::string::npos) t = "BLOB";
      else if (t == "NUMERIC" || t == "DECIMAL") t = "NUMERIC";
      return "CAST(" + Arg(e, 0) + " AS " + t + ")";
    }
    default: return Call(e.functionName, e);
  }
}

// Unlike the PostgreSQL dialect, SHOW, TABLE and CALL are not recognised here and give skOther.
TQKPhysCommandKind TQKPhysSQLiteMetadata::CommandKindOfUnknownWord(std::string_view w) const {
  if (w == "WITH" || w == "VALUES" || w == "EXPLAIN") return skSelect;
  return skOther;
}

}  // namespace qk
