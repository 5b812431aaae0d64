// The Sybase Adaptive Server Anywhere driver, DriverID "ASA", and its
// dialect: schema-qualified double-quoted names, literals and escape
// functions of the Transact-SQL family (the SQL Server translations with
// ASA's own string functions), @@IDENTITY, FOR UPDATE row locks,
// savepoints, error classification (with the offset of a syntax error
// found from the server's message) and size limits.
//
// Thread safety: metadata answers are fixed at construction; a generator is
// used by one thread at a time.
#pragma once

#include "phys/odbc/nzQKPhysDB2.h"

namespace qk {

class TQKPhysASAMetadata : public TQKPhysConnectionMetadata {
 public:
  explicit TQKPhysASAMetadata(std::string definitionName = {})
      : TQKPhysConnectionMetadata(std::move(definitionName)) {}
  std::string ClassName() const override { return "TQKPhysASAMetadata"; }
  TQKRDBMSKind Kind() const override { return rkASA; }
  bool TxSavepoints() const override { return true; }
  int32_t MaxNameLength() const override { return 128; }
  TQKPhysNameParts NameParts() const override { return {npSchema, npBaseObject, npObject}; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override { return {}; }
  bool IdentityInsertWrapper() const override { return true; }
  bool AsyncAbortSupported() const override { return true; }

 protected:
  ~TQKPhysASAMetadata() override = default;
  std::string BooleanLiteral(const std::string& text) override;
  std::string DateLiteral(const std::string& text) override;
  std::string DateTimeLiteral(const std::string& text) override { return DateLiteral(text); }
  std::string TimeLiteral(const std::string& text) override;
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;
};

class TQKPhysASACommandGenerator : public TQKPhysDb2CommandGenerator {
 public:
  using TQKPhysDb2CommandGenerator::TQKPhysDb2CommandGenerator;
  std::string ClassName() const override { return "TQKPhysASACommandGenerator"; }

 protected:
  ~TQKPhysASACommandGenerator() override = default;
  std::string IdentityExpression() override { return "@@IDENTITY"; }
  std::string SavepointText(std::string_view name) override { return "SAVEPOINT " + Metadata().QuoteName(name); }
  std::string CommitSavepointText(std::string_view) override { return {}; }
};

class TQKPhysODBCASADriver : public TQKPhysODBCDialectDriver {
 public:
  explicit TQKPhysODBCASADriver(std::shared_ptr<TQKPhysDriverHost> host);
  std::string ClassName() const override { return "TQKPhysODBCASADriver"; }

 protected:
  ~TQKPhysODBCASADriver() override = default;
};

class TQKPhysODBCASAConnection : public TQKPhysODBCConnectionBase {
 public:
  TQKPhysODBCASAConnection(TQKPhysODBCASADriver& d, std::shared_ptr<TQKPhysConnectionHost> h)
      : TQKPhysODBCConnectionBase(d, std::move(h)) {}
  std::string ClassName() const override { return "TQKPhysODBCASAConnection"; }

 protected:
  ~TQKPhysODBCASAConnection() override = default;
  void AfterConnect() override { ODBCConnection().SetRDBMSKind(rkASA); }
  void ClassifyError(TODBCErrorRecord& rec) override;
  void GetSizeLimits(SQLSMALLINT cType, bool fixedLen, bool numeric, SQLULEN& maxCol, SQLLEN& maxBuf) override;
  TQKPtr<TQKPhysConnectionMetadata> MakeMetadata() override;
  TQKPtr<IQKPhysCommandGenerator> MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                TQKPhysNameDefaults defaults) override;
};

// Sets kind and object name by native code; for a syntax error (-131) the
// 0-based offset of the offending token in the command text, -1 when the
// message or the text does not show where.
void QKASAClassifyError(TODBCErrorRecord& rec);

// Registers the MS Access, DB2 and ASA drivers with the process-wide driver
// manager at library start. Idempotent.
void QKPhysODBCDialectsRegister();

}  // namespace qk
