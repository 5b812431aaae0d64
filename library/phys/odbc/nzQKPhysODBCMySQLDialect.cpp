// The MySQL / MariaDB dialect.
#include "phys/odbc/nzQKPhysODBCMySQLDialect.h"

#include "stan/nzQKStanUtil.h"

namespace qk {

using namespace odbc_dialect;

TQKPhysMySQLMetadata::TQKPhysMySQLMetadata(std::string definitionName, int64_t serverVersion, bool mariaDB)
    : TQKPhysConnectionMetadata(std::move(definitionName)), serverVersion_(serverVersion), mariaDB_(mariaDB) {}

TQKSQLQuoting TQKPhysMySQLMetadata::SQLQuoting() const {
  TQKSQLQuoting q = TQKPhysConnectionMetadata::SQLQuoting();
  // The server's default mode reads backslashes in strings as escapes.
  q.backslashEscapes = true;
  return q;
}

bool TQKPhysMySQLMetadata::LockNoWait() const {
  // NOWAIT: MariaDB from 10.3, MySQL from 8.0.
  return mariaDB_ ? serverVersion_ >= 1003000000 : serverVersion_ >= 800000000;
}

std::string TQKPhysMySQLMetadata::BooleanLiteral(const std::string& text) {
  // The ternary binds looser than ||, so "True" in any letter case or "1" gives TRUE; anything
  // else, including an empty text or "yes", gives FALSE.
  return QKSameTextNoCase(text, "True") || text == "1" ? "TRUE" : "FALSE";
}

std::string TQKPhysMySQLMetadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  switch (code) {
    case efCHAR_LENGTH: return Call("CHAR_LENGTH", e);
    // Both length escapes count characters, not bytes, because both go to CHAR_LENGTH.
    case efLENGTH: return Call("CHAR_LENGTH", e);
    case efLCASE: return Call("LOWER", e);
    case efUCASE: return Call("UPPER", e);
    case efSUBSTRING: return Call("SUBSTRING", e);
    // The needle and the haystack keep their order, so POSITION(a, b) becomes LOCATE(a, b).
    case efPOSITION: return "LOCATE(" + Arg(e, 0) + ", " + Arg(e, 1) + ")";
    case efRANDOM: return Call("RAND", e);
    // A one-argument TRUNCATE gets an explicit 0 digits: TRUNCATE(x) becomes TRUNCATE(x, 0).
    case efTRUNCATE: return e.args.size() > 1 ? Call("TRUNCATE", e) : "TRUNCATE(" + Arg(e, 0) + ", 0)";
    case efCURRENT_DATE: return "CURRENT_DATE";
    case efCURRENT_TIME: return "CURRENT_TIME";
    case efCURRENT_TIMESTAMP: return "CURRENT_TIMESTAMP";
    case efTIMESTAMPADD: return "TIMESTAMPADD(" + Unit(Arg(e, 0)) + ", " + Arg(e, 1) + ", " + Arg(e, 2) + ")";
    case efTIMESTAMPDIFF: return "TIMESTAMPDIFF(" + Unit(Arg(e, 0)) + ", " + Arg(e, 1) + ", " + Arg(e, 2) + ")";
    case efEXTRACT: return "EXTRACT(" + Arg(e, 0) + ")";
    case efCATALOG: return "DATABASE()";
    case efSCHEMA: return "DATABASE()";
    case efIFNULL: return Call("IFNULL", e);
    case efIF: return Call("IF", e);
    case efDECODE: return Decode(e);
    case efCONVERT: {
      // The target type is normalised in steps. An SQL_ prefix is dropped, then the name is mapped
      // onto a CAST target. For example, SQL_VARCHAR becomes CHAR and SQL_BIGINT becomes SIGNED. A
      // name that matches no rule, such as DATE, is passed through unchanged.
      std::string t = Unit(Arg(e, 1));
      if (t.rfind("SQL_", 0) == 0) t = t.substr(4);
      // The CHAR test runs first, so a name containing both CHAR and BINARY, such as VARCHAR
      // BINARY, casts as CHAR.
      if (t.find("CHAR") != std::string::npos) t = "CHAR";
      else if (t == "INTEGER" || t == "SMALLINT" || t == "TINYINT" || t == "BIGINT") t = "SIGNED";
      else if (t == "DOUBLE" || t == "FLOAT" || t == "REAL") t = "DOUBLE";
      else if (t == "NUMERIC") t = "DECIMAL";
      else if (t == "TIMESTAMP") t = "DATETIME";
      else if (t.find("BINARY") != std::string::npos) t = "BINARY";
      return "CAST(" + Arg(e, 0) + " AS " + t + ")";
    }
    // Any escape without its own case is called under the function name the escape carried.
    default: return Call(e.functionName, e);
  }
}

TQKPhysCommandKind TQKPhysMySQLMetadata::CommandKindOfUnknownWord(std::string_view w) const {
  // A command starting with WITH, SHOW, DESCRIBE, DESC or EXPLAIN returns rows, so it is treated
  // as a select.
  if (w == "SHOW" || w == "DESCRIBE" || w == "DESC" || w == "EXPLAIN" || w == "WITH") return skSelect;
  if (w == "CALL") return skStoredProc;
  if (w == "REPLACE") return skInsert;
  return skOther;
}

}  // namespace qk
