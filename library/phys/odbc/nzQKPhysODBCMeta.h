// Dialect metadata of the ODBC drivers: the generic metadata of a data
// source of unknown DBMS (answers read once with SQLGetInfo), and the
// PostgreSQL and SQLite dialects (quoting, case rules, savepoints, row
// locks, escape functions, command kinds, server version).
//
// Thread safety: every answer is fixed at construction (read-only after);
// the catalog cache of the base is used by one thread at a time.
#pragma once

#include <string>

#include "phys/nzQKPhysConnMeta.h"
#include "phys/odbc/nzQKPhysODBCWrapper.h"

namespace qk {

// What an open connection tells about its DBMS, read once.
struct TQKODBCServerInfo {
  std::string dbmsName;     // SQL_DBMS_NAME
  std::string dbmsVersion;  // SQL_DBMS_VER
  std::string driverName;   // SQL_DRIVER_NAME
  std::string driverVersion;
  bool txCapable = true;
  bool multipleActiveTx = false;
  int32_t maxColumnNameLength = 0;  // 0: no limit known
  bool catalogInDML = false;
  bool schemaInDML = false;
  SQLUSMALLINT identifierCase = SQL_IC_UPPER;
  SQLUSMALLINT quotedIdentifierCase = SQL_IC_SENSITIVE;
  std::string identifierQuote = "\"";
  bool cancelSupported = true;
  // Reads everything from a connected handle (failures leave defaults).
  static TQKODBCServerInfo Read(TODBCConnection& c);
};

// "15.4" / "15.04.0000" / "10.11.6-MariaDB" → 1504000000 / 1011060000 (digit
// pairs and a four-digit build, as the metadata's versions are packed:
// 801000000 for 8.1); 0 when no number is found.
int64_t ODBCPackVersion(std::string_view text) noexcept;
// The DBMS kind a SQL_DBMS_NAME stands for (rkOther when unknown).
TQKRDBMSKind ODBCKindFromDBMSName(std::string_view dbmsName) noexcept;

// Generic metadata of a data source of unknown DBMS (kind OTHER).
class TQKPhysODBCMetadata : public TQKPhysConnectionMetadata {
 public:
  // `info` nullptr: the generic answers (not connected).
  TQKPhysODBCMetadata(std::string definitionName, const TQKODBCServerInfo* info);
  std::string ClassName() const override { return "TQKPhysODBCMetadata"; }
  int64_t ServerVersion() const override { return serverVersion_; }
  bool TxSupported() const override { return txSupported_; }
  bool TxNested() const override { return txNested_; }
  int32_t MaxNameLength() const override { return maxNameLength_; }
  TQKPhysNameParts NameParts() const override { return nameParts_; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override { return quotedCase_; }
  TQKPhysNameParts UnquotedCaseSensitiveParts() const override { return unquotedCase_; }
  TQKPhysNameParts LowerCaseParts() const override { return lowerCase_; }
  char NameQuoteOpen() const override { return quoteOpen_; }
  char NameQuoteClose() const override { return quoteClose_; }
  bool AsyncAbortSupported() const override { return asyncAbort_; }

 protected:
  ~TQKPhysODBCMetadata() override = default;

 private:
  int64_t serverVersion_ = 0;
  bool txSupported_ = true, txNested_ = false, asyncAbort_ = true;
  int32_t maxNameLength_ = 32;
  TQKPhysNameParts nameParts_{npBaseObject, npObject};
  TQKPhysNameParts quotedCase_{npCatalog, npSchema, npDBLink, npBaseObject, npObject};
  TQKPhysNameParts unquotedCase_{}, lowerCase_{};
  char quoteOpen_ = '"', quoteClose_ = '"';
};

// PostgreSQL.
class TQKPhysPgMetadata : public TQKPhysConnectionMetadata {
 public:
  TQKPhysPgMetadata(std::string definitionName, int64_t serverVersion);
  std::string ClassName() const override { return "TQKPhysPgMetadata"; }
  TQKRDBMSKind Kind() const override { return rkPostgreSQL; }
  int64_t ServerVersion() const override { return serverVersion_; }
  bool TxSavepoints() const override { return true; }
  int32_t MaxNameLength() const override { return 63; }
  TQKPhysNameParts NameParts() const override { return {npSchema, npObject}; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override { return {npCatalog, npSchema, npObject}; }
  TQKPhysNameParts UnquotedCaseSensitiveParts() const override { return {}; }
  TQKPhysNameParts LowerCaseParts() const override { return {npCatalog, npSchema, npObject}; }
  bool LockNoWait() const override { return true; }
  bool AsyncAbortSupported() const override { return true; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override { return idDefaultValues; }

 protected:
  ~TQKPhysPgMetadata() override = default;
  std::string BooleanLiteral(const std::string& text) override;
  std::string DateLiteral(const std::string& text) override { return "DATE " + QuoteString(text); }
  std::string DateTimeLiteral(const std::string& text) override { return "TIMESTAMP " + QuoteString(text); }
  std::string TimeLiteral(const std::string& text) override { return "TIME " + QuoteString(text); }
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;
  TQKPhysCommandKind CommandKindOfUnknownWord(std::string_view word) const override;

 private:
  int64_t serverVersion_;
};

// SQLite.
class TQKPhysSQLiteMetadata : public TQKPhysConnectionMetadata {
 public:
  TQKPhysSQLiteMetadata(std::string definitionName, int64_t serverVersion);
  std::string ClassName() const override { return "TQKPhysSQLiteMetadata"; }
  TQKRDBMSKind Kind() const override { return rkSQLite; }
  int64_t ServerVersion() const override { return serverVersion_; }
  bool TxSavepoints() const override { return true; }
  int32_t MaxNameLength() const override { return 0; }  // no limit
  TQKPhysNameParts NameParts() const override { return {npSchema, npObject}; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override { return {}; }
  TQKPhysNameParts UnquotedCaseSensitiveParts() const override { return {}; }
  bool AsyncAbortSupported() const override { return true; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override { return idDefaultValues; }

 protected:
  ~TQKPhysSQLiteMetadata() override = default;
  std::string BooleanLiteral(const std::string& text) override;
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;
  TQKPhysCommandKind CommandKindOfUnknownWord(std::string_view word) const override;

 private:
  int64_t serverVersion_;
};

// Helpers shared by the dialects of this folder.
namespace odbc_dialect {
// The escape's i-th argument, trimmed ("" when missing).
std::string Arg(const TQKPhysEscapeData& e, size_t i);
// name(args) with the arguments as written.
std::string Call(std::string_view name, const TQKPhysEscapeData& e);
// CASE a1 WHEN v THEN r ... [ELSE d] END.
std::string Decode(const TQKPhysEscapeData& e);
// The unit word of an interval argument: unquoted, upper case.
std::string Unit(const std::string& arg);
}  // namespace odbc_dialect

}  // namespace qk
