// The SQL Server dialect: connection metadata (names in brackets, four name
// parts, savepoints, identity insert, refresh in the same batch) and the
// command generator (identity, identity-insert wrapper, row lock with table
// hints, savepoints that never touch the outer transaction). Used by the
// SQL Server driver and by the generic ODBC driver for SQL Server sources.
//
// Thread safety: metadata answers are fixed at construction; a generator is
// used by one thread at a time.
#pragma once

#include <string>

#include "phys/nzQKPhysCmdGenerator.h"
#include "phys/nzQKPhysConnMeta.h"

namespace qk {

class TQKPhysMSSQLMetadata : public TQKPhysConnectionMetadata {
 public:
  explicit TQKPhysMSSQLMetadata(std::string definitionName = {})
      : TQKPhysConnectionMetadata(std::move(definitionName)) {}
  std::string ClassName() const override { return "TQKPhysMSSQLMetadata"; }
  TQKRDBMSKind Kind() const override { return rkMSSQL; }
  bool TxSavepoints() const override { return true; }
  int32_t MaxNameLength() const override { return 128; }
  TQKPhysNameParts NameParts() const override { return {npCatalog, npSchema, npBaseObject, npObject}; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override { return {}; }
  char NameQuoteOpen() const override { return '['; }
  char NameQuoteClose() const override { return ']'; }
  bool IdentityInsertWrapper() const override { return true; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override { return idDefaultValues; }
  bool RefreshInBatch() const override { return true; }
  bool LockNoWait() const override { return true; }
  bool AsyncAbortSupported() const override { return true; }

 protected:
  ~TQKPhysMSSQLMetadata() override = default;
  std::string BooleanLiteral(const std::string& text) override;
  std::string DateLiteral(const std::string& text) override;
  std::string DateTimeLiteral(const std::string& text) override;
  std::string TimeLiteral(const std::string& text) override;
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;
  TQKPhysCommandKind CommandKindOfUnknownWord(std::string_view word) const override;
};

class TQKPhysMSSQLCommandGenerator : public TQKPhysCommandGenerator {
 public:
  using TQKPhysCommandGenerator::TQKPhysCommandGenerator;
  std::string ClassName() const override { return "TQKPhysMSSQLCommandGenerator"; }

 protected:
  ~TQKPhysMSSQLCommandGenerator() override = default;
  // The statement, "; ", the refresh select (the statement alone without one).
  std::string WrapWithRefresh(std::string statement, TQKPhysSelectColumns select) override;
  std::string WrapIdentityInsert(std::string statement) override;
  std::string IdentityExpression() override { return "@@IDENTITY"; }
  // SELECT ... WITH(ROWLOCK,UPDLOCK[,NOWAIT]) WHERE ...: the no-wait form is
  // a table hint of this statement alone (a session lock time-out would
  // outlive it).
  std::string LockStatement() override;
  // A savepoint inside the open transaction (beginning it first when the
  // server has none open yet); rolling back to it keeps the outer work;
  // committing a savepoint is nothing on this server.
  std::string SavepointText(std::string_view name) override;
  std::string RollbackToSavepointText(std::string_view name) override;
  std::string CommitSavepointText(std::string_view) override { return {}; }
};

// Helpers shared by the dialects of this folder.
namespace odbc_dialect {
// The SQL Server translation of an escape function (the base of the ASA
// dialect too). `self` re-translates EXTRACT's function.
std::string MSSQLEscape(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e,
                        IQKPhysConnectionMetadata& self);
// "CASE WHEN a1 THEN a2 ELSE a3 END" and the IFNULL form over CASE.
std::string CaseIf(const TQKPhysEscapeData& e);
std::string CaseIfNull(const TQKPhysEscapeData& e);
// EXTRACT as the function its unit names ("DAY" is DAYOFMONTH) with the
// second argument; 327 when the unit names no function.
std::string ExtractAsFunction(const TQKPhysEscapeData& e, IQKPhysConnectionMetadata& self);
// The text between the first two `quote` characters of a message ("" when
// there are not two).
std::string QuotedObjectName(const std::string& message, char quote);
// "1" for "True" (any case), else "0".
std::string OneZero(const std::string& text);
// The unit of TIMESTAMPADD and TIMESTAMPDIFF: unquoted, upper case, without
// the ODBC prefix SQL_TSI_ (SQL_TSI_DAY is DAY).
std::string IntervalUnit(const std::string& arg);
}  // namespace odbc_dialect

}  // namespace qk
