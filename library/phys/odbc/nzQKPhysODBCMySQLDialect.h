// The MySQL / MariaDB dialect (metadata and command generator), used by the
// generic ODBC driver for data sources served by a MySQL or MariaDB server:
// back-quoted names, savepoints, SELECT ... FOR UPDATE [NOWAIT] (MariaDB
// 10.3 and MySQL 8 wait or not), LAST_INSERT_ID() after inserts, the
// escape functions MySQL spells differently, and "/*!" hints kept as code.
//
// Kept in a file of its own so that the native MySQL driver can share (or
// take over) the one dialect. Thread safety as every metadata object:
// answers fixed at construction.
#pragma once

#include <string>

#include "phys/odbc/nzQKPhysODBCGenerator.h"
#include "phys/odbc/nzQKPhysODBCMeta.h"

namespace qk {

class TQKPhysMySQLMetadata : public TQKPhysConnectionMetadata {
 public:
  // `mariaDB`: the server is MariaDB (its version numbers differ).
  TQKPhysMySQLMetadata(std::string definitionName, int64_t serverVersion, bool mariaDB);
  std::string ClassName() const override { return "TQKPhysMySQLMetadata"; }
  TQKRDBMSKind Kind() const override { return rkMySQL; }
  int64_t ServerVersion() const override { return serverVersion_; }
  bool IsMariaDB() const noexcept { return mariaDB_; }
  bool TxSavepoints() const override { return true; }
  int32_t MaxNameLength() const override { return 64; }
  TQKPhysNameParts NameParts() const override { return {npCatalog, npObject}; }
  // Database and table names follow the server's file names: case counts
  // (the default on Unix-like servers).
  TQKPhysNameParts QuotedCaseSensitiveParts() const override { return {npCatalog, npObject}; }
  TQKPhysNameParts UnquotedCaseSensitiveParts() const override { return {npCatalog, npObject}; }
  char NameQuoteOpen() const override { return '`'; }
  char NameQuoteClose() const override { return '`'; }
  TQKSQLQuoting SQLQuoting() const override;
  bool LockNoWait() const override;
  bool AsyncAbortSupported() const override { return true; }
  bool CommentHints() const override { return true; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override { return idDefaultColumn; }

 protected:
  ~TQKPhysMySQLMetadata() override = default;
  std::string BooleanLiteral(const std::string& text) override;
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;
  TQKPhysCommandKind CommandKindOfUnknownWord(std::string_view word) const override;

 private:
  int64_t serverVersion_;
  bool mariaDB_;
};

class TQKPhysMySQLCommandGenerator : public TQKPhysSQLStdCommandGenerator {
 public:
  using TQKPhysSQLStdCommandGenerator::TQKPhysSQLStdCommandGenerator;
  std::string ClassName() const override { return "TQKPhysMySQLCommandGenerator"; }

 protected:
  ~TQKPhysMySQLCommandGenerator() override = default;
  std::string IdentityExpression() override { return "LAST_INSERT_ID()"; }
  std::string LockStatement() override { return ForUpdateLock(); }
};

}  // namespace qk
