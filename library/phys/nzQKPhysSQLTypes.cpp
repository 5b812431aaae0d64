// Name tables of the physical layer's SQL enumerations and the catalog
// table layouts.
#include "phys/nzQKPhysSQLTypes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

// Copies each argument into the format list and raises through QKThrowError under the physical
// component, using the enum's value as the error code.
void QKPhysSQLThrow(TQKPhysSQLError code, std::initializer_list<std::string_view> args) {
  TQKFmtArgs a;
  for (std::string_view s : args) a.emplace_back(s);
  QKThrowError({QK_PHYS_COMPONENT}, a, TQKErrorCode(code));
}

namespace {
// The table is indexed by the enum value, and index 0 carries no name.
constexpr std::array<std::string_view, QK_RDBMS_KIND_COUNT> kKindNames = {
    "", "ORACLE", "MSSQL", "MSACCESS", "MYSQL", "DB2", "ASA", "OTHER", "POSTGRESQL", "SQLITE"};
}  // namespace

std::string_view QKRDBMSKindName(TQKRDBMSKind k) noexcept {
  size_t i = size_t(k);
  // Any value outside the table gives an empty view.
  return i < kKindNames.size() ? kKindNames[i] : std::string_view();
}

std::optional<TQKRDBMSKind> QKRDBMSKindByName(std::string_view name) noexcept {
  if (name.empty()) return std::nullopt;
  // The search starts at 1, so index 0 never matches. The comparison ignores case, so "mysql"
  // finds the entry MYSQL.
  for (size_t i = 1; i < kKindNames.size(); ++i)
    if (QKSameTextNoCase(name, kKindNames[i])) return TQKRDBMSKind(i);
  return std::nullopt;
}

namespace {
// Several names share one code (CURDATE and CURRENT_DATE, NOW and CURRENT_TIMESTAMP, IIF and IF),
// so the table maps names to codes in one direction only.
struct TFunctionName {
  std::string_view name;
  TQKPhysEscapeFunction code;
};
// Sorted by name for a binary search.
constexpr TFunctionName kFunctions[] = {
    {"ABS", efABS}, {"ACOS", efACOS}, {"ASCII", efASCII}, {"ASIN", efASIN}, {"ATAN", efATAN},
    {"BIT_LENGTH", efBIT_LENGTH}, {"CATALOG", efCATALOG}, {"CEILING", efCEILING}, {"CHAR", efCHAR},
    {"CHARACTER_LENGTH", efCHAR_LENGTH}, {"CHAR_LENGTH", efCHAR_LENGTH}, {"CONCAT", efCONCAT},
    {"CONVERT", efCONVERT}, {"COS", efCOS}, {"CURDATE", efCURRENT_DATE},
    {"CURRENT_DATE", efCURRENT_DATE}, {"CURRENT_TIME", efCURRENT_TIME},
    {"CURRENT_TIMESTAMP", efCURRENT_TIMESTAMP}, {"CURTIME", efCURRENT_TIME},
    {"DAYNAME", efDAYNAME}, {"DAYOFMONTH", efDAYOFMONTH}, {"DAYOFWEEK", efDAYOFWEEK},
    {"DAYOFYEAR", efDAYOFYEAR}, {"DECODE", efDECODE}, {"DEGREES", efDEGREES},
    {"DIFFERENCE", efDIFFERENCE}, {"EXP", efEXP}, {"EXTRACT", efEXTRACT}, {"FLOOR", efFLOOR},
    {"HOUR", efHOUR}, {"IF", efIF}, {"IFNULL", efIFNULL}, {"IIF", efIF}, {"INSERT", efINSERT},
    {"LCASE", efLCASE}, {"LEFT", efLEFT}, {"LENGTH", efLENGTH}, {"LOCATE", efLOCATE},
    {"LOG", efLOG}, {"LOG10", efLOG10}, {"LTRIM", efLTRIM}, {"MINUTE", efMINUTE}, {"MOD", efMOD},
    {"MONTH", efMONTH}, {"MONTHNAME", efMONTHNAME}, {"NOW", efCURRENT_TIMESTAMP},
    {"OCTET_LENGTH", efOCTET_LENGTH}, {"PI", efPI}, {"POSITION", efPOSITION}, {"POWER", efPOWER},
    {"QUARTER", efQUARTER}, {"RADIANS", efRADIANS}, {"RANDOM", efRANDOM}, {"REPEAT", efREPEAT},
    {"REPLACE", efREPLACE}, {"RIGHT", efRIGHT}, {"ROUND", efROUND}, {"RTRIM", efRTRIM},
    {"SCHEMA", efSCHEMA}, {"SECOND", efSECOND}, {"SIGN", efSIGN}, {"SIN", efSIN},
    {"SOUNDEX", efSOUNDEX}, {"SPACE", efSPACE}, {"SQRT", efSQRT}, {"SUBSTRING", efSUBSTRING},
    {"TAN", efTAN}, {"TIMESTAMPADD", efTIMESTAMPADD}, {"TIMESTAMPDIFF", efTIMESTAMPDIFF},
    {"TRUNCATE", efTRUNCATE}, {"UCASE", efUCASE}, {"WEEK", efWEEK}, {"YEAR", efYEAR},
};
}  // namespace

std::optional<TQKPhysEscapeFunction> QKPhysEscapeFunctionByName(std::string_view name) noexcept {
  // The comparison is byte-wise, so the table must be ordered byte-wise: CHARACTER_LENGTH precedes
  // CHAR_LENGTH because 'A' sorts before '_'. Lookups are case-sensitive, so "abs" finds nothing.
  auto it = std::lower_bound(std::begin(kFunctions), std::end(kFunctions), name,
                             [](const TFunctionName& f, std::string_view n) { return f.name < n; });
  // lower_bound returns the first entry not less than the name, and only an exact match counts. A
  // prefix such as LOG1 lands on LOG10 and yields nullopt.
  if (it != std::end(kFunctions) && it->name == name) return it->code;
  return std::nullopt;
}

std::string_view QKPhysMetaInfoKindWord(TQKPhysMetaInfoKind kind) noexcept {
  // Each kind has its own word. mkNone, and any value outside the enum, give an empty view.
  switch (kind) {
    case mkTables: return "#TABLES";
    case mkTableFields: return "#TABLEFIELDS";
    case mkIndexes: return "#INDEXES";
    case mkIndexFields: return "#INDEXFIELDS";
    case mkPrimaryKey: return "#PRIMARYKEYS";
    case mkPrimaryKeyFields: return "#PRIMARYKEYFIELDS";
    case mkPackages: return "#PACKAGES";
    case mkProcs: return "#PROCS";
    case mkProcArgs: return "#PROCARGS";
    case mkNone: break;
  }
  return {};
}

std::vector<TQKPhysMetaInfoColumn> QKPhysMetaInfoLayout(TQKPhysMetaInfoKind kind) {
  // Short aliases for the four column types used in the layouts below.
  constexpr TQKDataType s = dtAnsiString, i16 = dtInt16, i32 = dtInt32, u32 = dtUInt32;
  switch (kind) {
    // Every layout starts with RECNO followed by the catalog and schema names, and each call
    // returns a new vector.
    case mkTables:
      return {{"RECNO", i32}, {"CATALOG_NAME", s}, {"SCHEMA_NAME", s}, {"TABLE_NAME", s},
              {"TABLE_TYPE", i16}, {"TABLE_SCOPE", i16}};
    case mkTableFields:
      return {{"RECNO", i32}, {"CATALOG_NAME", s}, {"SCHEMA_NAME", s}, {"TABLE_NAME", s},
              {"COLUMN_NAME", s}, {"COLUMN_POSITION", i16}, {"COLUMN_DATATYPE", i16},
              {"COLUMN_TYPENAME", s}, {"COLUMN_ATTRIBUTES", u32}, {"COLUMN_PRECISION", i16},
              {"COLUMN_SCALE", i16}, {"COLUMN_LENGTH", i32}};
    // Indexes and primary keys share one layout, and so do their field lists below.
    case mkIndexes:
    case mkPrimaryKey:
      return {{"RECNO", i32}, {"CATALOG_NAME", s}, {"SCHEMA_NAME", s}, {"TABLE_NAME", s},
              {"INDEX_NAME", s}, {"PKEY_NAME", s}, {"INDEX_TYPE", i16}};
    case mkIndexFields:
    case mkPrimaryKeyFields:
      return {{"RECNO", i32}, {"CATALOG_NAME", s}, {"SCHEMA_NAME", s}, {"TABLE_NAME", s},
              {"INDEX_NAME", s}, {"COLUMN_NAME", s}, {"COLUMN_POSITION", i16},
              {"SORT_ORDER", s}, {"FILTER", s}};
    case mkPackages:
      return {{"RECNO", i32}, {"CATALOG_NAME", s}, {"SCHEMA_NAME", s}, {"PACKAGE_NAME", s},
              {"PACKAGE_SCOPE", i16}};
    case mkProcs:
      return {{"RECNO", i32}, {"CATALOG_NAME", s}, {"SCHEMA_NAME", s}, {"PACK_NAME", s},
              {"PROC_NAME", s}, {"OVERLOAD", i16}, {"PROC_TYPE", i16}, {"PROC_SCOPE", i16},
              {"IN_PARAMS", i16}, {"OUT_PARAMS", i16}};
    case mkProcArgs:
      return {{"RECNO", i32}, {"CATALOG_NAME", s}, {"SCHEMA_NAME", s}, {"PACK_NAME", s},
              {"PROC_NAME", s}, {"OVERLOAD", i16}, {"PARAM_NAME", s}, {"PARAM_POSITION", i16},
              {"PARAM_TYPE", i16}, {"PARAM_DATATYPE", i16}, {"PARAM_TYPENAME", s},
              {"PARAM_ATTRIBUTES", u32}, {"PARAM_PRECISION", i16}, {"PARAM_SCALE", i16},
              {"PARAM_LENGTH", i32}};
    case mkNone: break;
  }
  // mkNone, or a value outside the enum, gives no columns.
  return {};
}

}  // namespace qk
