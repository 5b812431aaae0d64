// The Oracle dialect: connection metadata (names up to 30 characters with
// schema and database link, double-quoted, upper-case folding; named
// ":" parameter markers; literals through TO_DATE/TO_NUMBER; escape
// functions) and the command generator (FOR UPDATE [NOWAIT] row locks,
// savepoints). Used by every connection to an Oracle server, the generic
// ODBC driver's included (which knows no versions and passes 0).
//
// Versions are packed as decimal digit pairs (801000000 for 8.1). A client
// below 8.1 writes BLOBs through locators; servers below 9.0.1.1 lack
// CASE, DEFAULT in VALUES, CAST to DATE and DBMS_RANDOM.
//
// An insert or update hands back, in a RETURNING ... INTO clause of its
// own, the columns the server may change (identity, defaults, row
// versions, calculated columns) and, for clients that write BLOBs through
// locators, the locators of the BLOB columns it just emptied; the values
// arrive in output parameters named after the columns' "NEW_" placeholders.
//
// Thread safety: metadata answers are fixed at construction; a generator is
// used by one thread at a time.
#pragma once

#include <string>

#include "phys/nzQKPhysCmdGenerator.h"
#include "phys/nzQKPhysConnMeta.h"

namespace qk {

class TQKPhysOraMetadata : public TQKPhysConnectionMetadata {
 public:
  TQKPhysOraMetadata(std::string definitionName, int64_t clientVersion, int64_t serverVersion)
      : TQKPhysConnectionMetadata(std::move(definitionName)),
        serverVersion_(serverVersion),
        clientVersion_(clientVersion) {}
  std::string ClassName() const override { return "TQKPhysOraMetadata"; }
  TQKRDBMSKind Kind() const override { return rkOracle; }
  int64_t ClientVersion() const override { return clientVersion_; }
  int64_t ServerVersion() const override { return serverVersion_; }
  bool TxSavepoints() const override { return true; }
  int32_t MaxNameLength() const override { return 30; }
  TQKPhysNameParts NameParts() const override { return {npSchema, npDBLink, npBaseObject, npObject}; }
  bool LocatorBlobLiterals() const override { return clientVersion_ < 801000000; }
  TQKPhysParamMarkerKind ParamMarkerKind() const override { return pmNamed; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override {
    return serverVersion_ < 900010101 ? idNullColumn : idDefaultColumn;
  }
  bool RefreshInBatch() const override { return true; }
  bool IdentityInRefreshSelect() const override { return false; }
  bool LockNoWait() const override { return true; }
  bool AsyncAbortSupported() const override { return true; }

 protected:
  ~TQKPhysOraMetadata() override = default;
  std::string BooleanLiteral(const std::string& text) override;
  std::string DateLiteral(const std::string& text) override;
  std::string DateTimeLiteral(const std::string& text) override;
  std::string TimeLiteral(const std::string& text) override;
  std::string FloatLiteral(const std::string& text) override;
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;

 private:
  int64_t serverVersion_;
  int64_t clientVersion_;
};

class TQKPhysOraCommandGenerator : public TQKPhysCommandGenerator {
 public:
  using TQKPhysCommandGenerator::TQKPhysCommandGenerator;
  std::string ClassName() const override { return "TQKPhysOraCommandGenerator"; }

 protected:
  ~TQKPhysOraCommandGenerator() override = default;
  // The statement + " RETURNING " + columns + " INTO " + output markers
  // (the statement alone when nothing comes back).
  std::string WrapWithRefresh(std::string statement, TQKPhysSelectColumns select) override;
  std::string LockStatement() override;
  std::string SavepointText(std::string_view name) override { return "SAVEPOINT " + std::string(name); }
  std::string RollbackToSavepointText(std::string_view name) override {
    return "ROLLBACK TO SAVEPOINT " + std::string(name);
  }
};

}  // namespace qk
