// The MySQL dialect: the connection metadata of MySQL and MariaDB servers
// (naming, quoting, case rules, literals, escape functions, command kinds)
// and the reading of the column type texts that SHOW COLUMNS reports.
//
// It lives in the physical layer's core, not in a driver folder, because two
// drivers speak it: the native MySQL driver (phys/mysql) and the generic
// ODBC driver when its data source is MySQL or MariaDB (phys/odbc). Each
// driver makes one object per connection with the server's version and the
// server's name case rule, and hands in its own catalog source.
//
// Case of names. The server's @@lower_case_table_names decides: 0 (Linux's
// default) stores and compares table and database names as written, so
// names are case-sensitive and never folded; 1 stores them in lower case and
// 2 compares them in lower case, so names are folded to lower case.
//
// Thread safety: dialect answers are read-only after construction (see
// TQKPhysConnectionMetadata for the catalog cache).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "phys/nzQKPhysConnMeta.h"

namespace qk {

// How a server treats the case of table and database names.
enum class TQKMySQLNameCase : uint8_t {
  ncSensitive,  // lower_case_table_names = 0
  ncLower,      // 1 or 2: compared (and with 1 stored) in lower case
};
// The rule of a @@lower_case_table_names value (unknown values: ncLower).
TQKMySQLNameCase QKMySQLNameCaseOf(int64_t lowerCaseTableNames) noexcept;

class TQKPhysMySQLMetadata : public TQKPhysConnectionMetadata {
 public:
  // Versions packed as QKVersionNumber does (5.0.1 -> 500010000).
  TQKPhysMySQLMetadata(std::string definitionName, TQKPtr<IQKPhysMetaInfoSource> source,
                       int64_t serverVersion, int64_t clientVersion,
                       TQKMySQLNameCase nameCase = TQKMySQLNameCase::ncSensitive,
                       bool backslashEscapes = true);
  std::string ClassName() const override { return "TQKPhysMySQLMetadata"; }

  TQKRDBMSKind Kind() const override { return rkMySQL; }
  int64_t ClientVersion() const override { return clientVersion_; }
  int64_t ServerVersion() const override { return serverVersion_; }
  bool TxSupported() const override { return true; }
  bool TxNested() const override { return false; }
  bool TxSavepoints() const override;
  bool TxAutoCommit() const override { return true; }
  int32_t MaxNameLength() const override { return 64; }
  TQKPhysNameParts NameParts() const override { return {npCatalog, npBaseObject, npObject}; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override;
  TQKPhysNameParts UnquotedCaseSensitiveParts() const override;
  TQKPhysNameParts LowerCaseParts() const override;
  char NameQuoteOpen() const override { return '`'; }
  char NameQuoteClose() const override { return '`'; }
  TQKSQLQuoting SQLQuoting() const override;
  TQKPhysParamMarkerKind ParamMarkerKind() const override { return pmQuestion; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override;
  bool CommentHints() const override { return true; }
  bool RefreshInBatch() const override { return false; }
  // SELECT ... FOR UPDATE NOWAIT: MariaDB from 10.3, MySQL from 8.0.
  bool LockNoWait() const override;

  TQKMySQLNameCase NameCase() const noexcept { return nameCase_; }
  bool BackslashEscapes() const noexcept { return backslashEscapes_; }

 protected:
  std::string DateLiteral(const std::string& text) override;
  std::string DateTimeLiteral(const std::string& text) override;
  std::string TimeLiteral(const std::string& text) override;
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;
  std::string LikeEscape(char escapeChar, const std::string& pattern) override;
  TQKPhysCommandKind CommandKindOfUnknownWord(std::string_view word) const override;

 private:
  std::string CastLiteral(const std::string& text, const char* type) const;
  int64_t serverVersion_;
  int64_t clientVersion_;
  TQKMySQLNameCase nameCase_;
  bool backslashEscapes_;
};

// ---------------------------------------------------------------------------
// Column type texts (the "Type" column of SHOW COLUMNS)
// ---------------------------------------------------------------------------

// What a type text such as "int(10) unsigned" or "enum('Y','N')" says.
struct TQKMySQLColumnType {
  TQKDataType dataType = dtUnknown;
  int32_t precision = 0;
  int32_t scale = 0;
  int64_t length = 0;
  TQKDataAttributes attributes{caSearchable};
  bool isUnsigned = false;
};
// Reads a type text. DECIMAL(M,0) maps to the integer type that can hold
// every M-digit value (wider ones stay BCD); TINYINT(1) stays an integer
// (it holds any value from -128 to 127); BIT(1) is a boolean, wider BIT
// values are bytes.
TQKMySQLColumnType QKMySQLParseColumnType(std::string_view typeText, int32_t maxBcdPrecision,
                                          int32_t maxBcdScale);
// DECIMAL(M,0) as an integer type: unsigned <= 2 digits dtByte, <= 4
// dtUInt16, <= 9 dtUInt32, <= 19 dtUInt64; signed <= 2 dtSByte, <= 4
// dtInt16, <= 9 dtInt32, <= 18 dtInt64; longer: dtUnknown (BCD).
TQKDataType QKMySQLDecimalIntType(uint32_t digits, bool isUnsigned) noexcept;

}  // namespace qk
