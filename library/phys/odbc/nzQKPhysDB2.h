// The IBM DB2 driver, DriverID "DB2", and its dialect: schema-qualified
// double-quoted names, DATE/TIME/TIMESTAMP_FORMAT literals, DB2 escape
// functions (labelled-duration arithmetic for TIMESTAMPADD, the interval
// code of TIMESTAMPDIFF), IDENTITY_VAL_LOCAL(), FOR UPDATE row locks,
// savepoints, error classification, size limits, and the decimal
// separator of column values asked from the server after connecting.
//
// Thread safety: metadata answers are fixed at construction; a generator is
// used by one thread at a time.
#pragma once

#include "phys/odbc/nzQKPhysODBCDialect.h"

namespace qk {

class TQKPhysDb2Metadata : public TQKPhysConnectionMetadata {
 public:
  explicit TQKPhysDb2Metadata(std::string definitionName = {})
      : TQKPhysConnectionMetadata(std::move(definitionName)) {}
  std::string ClassName() const override { return "TQKPhysDb2Metadata"; }
  TQKRDBMSKind Kind() const override { return rkDB2; }
  bool TxSavepoints() const override { return true; }
  int32_t MaxNameLength() const override { return 128; }
  TQKPhysNameParts NameParts() const override { return {npSchema, npBaseObject, npObject}; }
  bool TruncateSupported() const override { return false; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override { return idDefaultColumn; }
  bool IdentityInRefreshSelect() const override { return false; }
  bool AsyncAbortSupported() const override { return true; }

 protected:
  ~TQKPhysDb2Metadata() override = default;
  std::string BooleanLiteral(const std::string& text) override;
  std::string DateLiteral(const std::string& text) override { return "DATE(" + QuoteString(text) + ")"; }
  std::string DateTimeLiteral(const std::string& text) override {
    return "TIMESTAMP_FORMAT(" + QuoteString(text) + ", 'YYYY-MM-DD HH24:MI:SS')";
  }
  std::string TimeLiteral(const std::string& text) override { return "TIME(" + QuoteString(text) + ")"; }
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;
};

// SELECT ... FOR UPDATE locks, savepoints with RELEASE (shared with ASA,
// whose savepoints differ only in their texts).
class TQKPhysDb2CommandGenerator : public TQKPhysCommandGenerator {
 public:
  using TQKPhysCommandGenerator::TQKPhysCommandGenerator;
  std::string ClassName() const override { return "TQKPhysDb2CommandGenerator"; }

 protected:
  ~TQKPhysDb2CommandGenerator() override = default;
  std::string IdentityExpression() override { return "IDENTITY_VAL_LOCAL()"; }
  std::string LockStatement() override;
  std::string SavepointText(std::string_view name) override;
  std::string RollbackToSavepointText(std::string_view name) override;
  std::string CommitSavepointText(std::string_view name) override;
};

class TQKPhysODBCDB2Driver : public TQKPhysODBCDialectDriver {
 public:
  explicit TQKPhysODBCDB2Driver(std::shared_ptr<TQKPhysDriverHost> host);
  std::string ClassName() const override { return "TQKPhysODBCDB2Driver"; }

 protected:
  ~TQKPhysODBCDB2Driver() override = default;
};

class TQKPhysODBCDB2Connection : public TQKPhysODBCConnectionBase {
 public:
  TQKPhysODBCDB2Connection(TQKPhysODBCDB2Driver& d, std::shared_ptr<TQKPhysConnectionHost> h)
      : TQKPhysODBCConnectionBase(d, std::move(h)) {}
  std::string ClassName() const override { return "TQKPhysODBCDB2Connection"; }

 protected:
  ~TQKPhysODBCDB2Connection() override = default;
  void AfterConnect() override { ODBCConnection().SetRDBMSKind(rkDB2); }
  void SetDecimalSeparators() override;
  void ClassifyError(TODBCErrorRecord& rec) override;
  void GetSizeLimits(SQLSMALLINT cType, bool fixedLen, bool numeric, SQLULEN& maxCol, SQLLEN& maxBuf) override;
  TQKPtr<TQKPhysConnectionMetadata> MakeMetadata() override;
  TQKPtr<IQKPhysCommandGenerator> MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                TQKPhysNameDefaults defaults) override;
};

void QKDB2ClassifyError(TODBCErrorRecord& rec);
// The decimal separator in the server's text of 12.34 (its third
// character); "." when the text is too short or odd.
char QKDB2DecimalSeparator(std::string_view text) noexcept;

}  // namespace qk
