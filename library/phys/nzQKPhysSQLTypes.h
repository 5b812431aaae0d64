// Enumerations and small records of the physical layer's SQL side: DBMS
// kinds, object-name parts, escape sequences and their function codes,
// command kinds, catalog kinds with their table layouts, the preprocessor's
// instructions and the generator's flags. Plain values, no behaviour beyond
// name tables; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"

namespace qk {

// Catalogue numbers of the errors raised by the preprocessor, the metadata
// and the generator.
enum class TQKPhysSQLError : int32_t {
  CapabilityNotSupported = ecPhysCapabilityNotSupported,
  CharacterMissed = ecPhysCharacterMissed,
  PreprocessorInputs = ecPhysPreprocessorInputs,
  IdentifierTooLong = ecPhysIdentifierTooLong,
  UnknownEscape = ecPhysUnknownEscape,
  EscapeFunctionUnknown = ecPhysEscapeFunctionUnknown,
  WhereEmpty = ecPhysWhereEmpty,
  UpdateTableUndefined = ecPhysUpdateTableUndefined,
  BadObjectName = ecPhysBadObjectName,
  EscapeFunctionSyntax = ecPhysEscapeFunctionSyntax,
  MetaInfoSourceMissing = ecPhysConnectionMustBeActive,
  MacroTooDeep = ecPhysMacroTooDeep,
};
inline constexpr const char* QK_PHYS_COMPONENT = "Phys";

// Raises a catalogued error of the physical layer (always throws).
[[noreturn]] void QKPhysSQLThrow(TQKPhysSQLError code, std::initializer_list<std::string_view> args = {});

// ---------------------------------------------------------------------------
// DBMS kinds
// ---------------------------------------------------------------------------
// The DBMS a connection talks to. The first values are fixed (they are the
// numbers conditional escapes and user code see); new dialects are appended.
// Code asks the metadata object for dialect answers instead of switching on
// a kind.
enum class TQKRDBMSKind : uint8_t {
  rkUnknown = 0,
  rkOracle = 1,
  rkMSSQL = 2,
  rkMSAccess = 3,
  rkMySQL = 4,
  rkDB2 = 5,
  rkASA = 6,
  rkOther = 7,
  rkPostgreSQL = 8,
  rkSQLite = 9,
};
using enum TQKRDBMSKind;
inline constexpr int QK_RDBMS_KIND_COUNT = 10;
// "ORACLE", "MSSQL", ... ("" for Unknown).
std::string_view QKRDBMSKindName(TQKRDBMSKind k) noexcept;
// The kind a name stands for (ASCII case ignored); nothing for other words.
std::optional<TQKRDBMSKind> QKRDBMSKindByName(std::string_view name) noexcept;

// ---------------------------------------------------------------------------
// Object names
// ---------------------------------------------------------------------------
enum class TQKPhysNamePart : uint8_t { npCatalog, npSchema, npDBLink, npBaseObject, npObject };
using enum TQKPhysNamePart;
using TQKPhysNameParts = TQKSet<TQKPhysNamePart, uint8_t>;

// A parsed object name: catalog.schema.baseObject.object@link.
struct TQKPhysParsedName {
  std::string catalog;
  std::string schema;
  std::string baseObject;  // a package or other container of the object
  std::string object;
  std::string link;
  bool operator==(const TQKPhysParsedName&) const = default;
};

// Defaults that complete a parsed name: the command's catalog, schema and
// base object (the connection adds its own defaults through its catalog
// source).
struct TQKPhysNameDefaults {
  std::string catalog;
  std::string schema;
  std::string baseObject;
};

// Flags of DecodeObjName / EncodeObjName.
enum class TQKPhysNameFlag : uint8_t { nfUnquote, nfNormalize, nfWholeObject, nfQuote };
using enum TQKPhysNameFlag;
using TQKPhysNameFlags = TQKSet<TQKPhysNameFlag, uint8_t>;

// ---------------------------------------------------------------------------
// Escape sequences
// ---------------------------------------------------------------------------
enum class TQKPhysEscapeKind : uint8_t {
  ekFloat, ekDate, ekTime, ekDateTime, ekIdentifier, ekBoolean, ekFunction, ekIf, ekLikeEscape
};
using enum TQKPhysEscapeKind;

// One escape sequence as the preprocessor read it. Arguments keep their
// leading white space.
struct TQKPhysEscapeData {
  TQKPhysEscapeKind kind = ekFloat;
  std::string functionName;  // ekFunction: the name, upper case
  std::vector<std::string> args;
};

// Function codes of {fn ...} escapes. 37 and 38 are not assigned.
enum class TQKPhysEscapeFunction : uint8_t {
  efASCII = 0, efLTRIM, efREPLACE, efRTRIM, efSOUNDEX, efABS, efCOS, efEXP, efFLOOR, efMOD,
  efPOWER, efROUND, efSIGN, efSIN, efSQRT, efTAN, efDECODE, efBIT_LENGTH, efCHAR,
  efCHAR_LENGTH, efCONCAT, efDIFFERENCE, efINSERT, efLCASE, efLEFT, efLENGTH, efLOCATE,
  efOCTET_LENGTH, efPOSITION, efREPEAT, efRIGHT, efSPACE, efSUBSTRING, efUCASE, efACOS,
  efASIN, efATAN,
  efCEILING = 39, efDEGREES, efLOG, efLOG10, efPI, efRADIANS, efRANDOM, efTRUNCATE,
  efCURRENT_DATE, efCURRENT_TIME, efCURRENT_TIMESTAMP, efDAYNAME, efDAYOFMONTH, efDAYOFWEEK,
  efDAYOFYEAR, efEXTRACT, efHOUR, efMINUTE, efMONTH, efMONTHNAME, efQUARTER, efSECOND,
  efTIMESTAMPADD, efTIMESTAMPDIFF, efWEEK, efYEAR, efCATALOG, efSCHEMA, efIFNULL, efIF,
  efCONVERT
};
using enum TQKPhysEscapeFunction;
// The code of an escape function name (exact upper-case words, synonyms
// included: CHARACTER_LENGTH, CURDATE, CURTIME, NOW, IIF); nothing when unknown.
std::optional<TQKPhysEscapeFunction> QKPhysEscapeFunctionByName(std::string_view name) noexcept;

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------
enum class TQKPhysCommandKind : uint8_t {
  skUnknown, skSelect, skSelectForUpdate, skDelete, skInsert, skUpdate, skCreate, skAlter,
  skDrop, skStoredProc, skStoredProcWithCrs, skStoredProcNoCrs, skOther
};
using enum TQKPhysCommandKind;

// How parameter markers are written for the DBMS.
enum class TQKPhysParamMarkerKind : uint8_t {
  pmQuestion = 0,  // "?" for every parameter
  pmNamed = 1,     // ":" + name as written
  pmNumbered = 2,  // the parameter number in decimal
};
using enum TQKPhysParamMarkerKind;

// How a row without column values is inserted.
enum class TQKPhysInsertDefaultsKind : uint8_t {
  idNullColumn = 0,     // "(" nullable column ") VALUES (NULL)"
  idDefaultValues = 1,  // "DEFAULT VALUES"
  idDefaultColumn = 2,  // "(" nullable column ") VALUES (DEFAULT)"
};
using enum TQKPhysInsertDefaultsKind;

// Row options handed from the dataset through the adapter to the generator.
enum class TQKPhysUpdateRowOption : uint8_t {
  uoCancelUnlock, uoImmediateUpd, uoDeferedLock, uoOneMomLock, uoNoSrvRecord, uoNoClntRecord
};
using enum TQKPhysUpdateRowOption;
using TQKPhysUpdateRowOptions = TQKSet<TQKPhysUpdateRowOption, uint8_t>;

// ---------------------------------------------------------------------------
// Catalog
// ---------------------------------------------------------------------------
enum class TQKPhysMetaInfoKind : uint8_t {
  mkNone, mkTables, mkTableFields, mkIndexes, mkIndexFields, mkPrimaryKey, mkPrimaryKeyFields,
  mkPackages, mkProcs, mkProcArgs
};
using enum TQKPhysMetaInfoKind;
enum class TQKPhysTableKind : uint8_t { tkSynonym, tkTable, tkView, tkTempTable, tkLocalTable };
using enum TQKPhysTableKind;
using TQKPhysTableKinds = TQKSet<TQKPhysTableKind, uint8_t>;
enum class TQKPhysObjectScope : uint8_t { osMy, osOther, osSystem };
using enum TQKPhysObjectScope;
using TQKPhysObjectScopes = TQKSet<TQKPhysObjectScope, uint8_t>;

// One column of a catalog table layout.
struct TQKPhysMetaInfoColumn {
  const char* name;
  TQKDataType type;
};
// The fixed columns of a catalog kind (empty for mkNone).
std::vector<TQKPhysMetaInfoColumn> QKPhysMetaInfoLayout(TQKPhysMetaInfoKind kind);
// "#TABLES", "#TABLEFIELDS", ... ("" for mkNone).
std::string_view QKPhysMetaInfoKindWord(TQKPhysMetaInfoKind kind) noexcept;

// ---------------------------------------------------------------------------
// Preprocessor instructions
// ---------------------------------------------------------------------------
enum class TQKPhysPreprocessorInstruction : uint8_t {
  piCreateParams,    // add parameters for markers to Params
  piCreateMacros,    // add macros for markers to MacrosToFill
  piExpandMacros,    // replace macro markers by their values
  piExpandParams,    // rewrite parameter markers into the DBMS form
  piExpandEscapes,   // translate escape sequences
  piParseSQL,        // balance check; with macros and escapes also the analysis
  piGeneratedText,   // the text is final SQL from the command generator: copied
                     // as it is, nothing in it is interpreted
};
using enum TQKPhysPreprocessorInstruction;
using TQKPhysPreprocessorInstructions = TQKSet<TQKPhysPreprocessorInstruction, uint8_t>;

// ---------------------------------------------------------------------------
// Generator flags
// ---------------------------------------------------------------------------
enum class TQKPhysGenOption : uint8_t {
  goQuoteTable,        // quote the table name
  goUnquoteTable,      // unquote the table name before normalizing it
  goQuoteColumns,      // quote column names
  goUnquoteColumns,    // unquote column names before normalizing them
  goParamsByColumn,    // parameters named after columns
  goLineBreaks,        // clauses on their own lines, lists wrapped at 60 characters
};
using enum TQKPhysGenOption;
using TQKPhysGenOptions = TQKSet<TQKPhysGenOption, uint8_t>;

enum class TQKPhysSelectColumn : uint8_t {
  scBlobs,           // BLOB columns
  scNestedRows,      // nested-rows columns
  scOthers,          // every other column
  scAfterInsert,     // only columns refreshed after insert
  scAfterUpdate,     // only columns refreshed after update
  scWhereOnly,       // only columns usable in WHERE
};
using enum TQKPhysSelectColumn;
using TQKPhysSelectColumns = TQKSet<TQKPhysSelectColumn, uint8_t>;
inline constexpr TQKPhysSelectColumns QK_PHYS_ALL_SELECT_COLUMNS =
    TQKPhysSelectColumns::FromBits(0x7F);

}  // namespace qk
