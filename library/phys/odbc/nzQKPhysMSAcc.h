// The MS Access driver, DriverID "MSAcc", and its dialect: names in
// brackets without schema, no savepoints, literals through DATEVALUE,
// CDATE and TIMEVALUE, LIKE escapes as bracketed characters, escape
// functions in Access's own words (others left to the ODBC driver as
// {fn ...}), error classification and size limits.
//
// Thread safety: metadata answers are fixed at construction; a generator is
// used by one thread at a time.
#pragma once

#include "phys/odbc/nzQKPhysODBCDialect.h"

namespace qk {

class TQKPhysMSAccMetadata : public TQKPhysConnectionMetadata {
 public:
  explicit TQKPhysMSAccMetadata(std::string definitionName = {})
      : TQKPhysConnectionMetadata(std::move(definitionName)) {}
  std::string ClassName() const override { return "TQKPhysMSAccMetadata"; }
  TQKRDBMSKind Kind() const override { return rkMSAccess; }
  int32_t MaxNameLength() const override { return 30; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override { return {}; }
  char NameQuoteOpen() const override { return '['; }
  char NameQuoteClose() const override { return ']'; }
  bool TruncateSupported() const override { return false; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override { return idNullColumn; }
  bool AsyncAbortSupported() const override { return true; }

 protected:
  ~TQKPhysMSAccMetadata() override = default;
  std::string DateLiteral(const std::string& text) override { return "DATEVALUE(" + QuoteString(text) + ")"; }
  std::string DateTimeLiteral(const std::string& text) override { return "CDATE(" + QuoteString(text) + ")"; }
  std::string TimeLiteral(const std::string& text) override { return "TIMEVALUE(" + QuoteString(text) + ")"; }
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape) override;
  // Each escape character is dropped and the character after it written
  // in brackets; one at the very end of the pattern stays as it is.
  std::string LikeEscape(char escapeChar, const std::string& pattern) override;
};

class TQKPhysMSAccCommandGenerator : public TQKPhysCommandGenerator {
 public:
  using TQKPhysCommandGenerator::TQKPhysCommandGenerator;
  std::string ClassName() const override { return "TQKPhysMSAccCommandGenerator"; }

 protected:
  ~TQKPhysMSAccCommandGenerator() override = default;
  std::string IdentityExpression() override { return "@@IDENTITY"; }
};

class TQKPhysODBCMSAccessDriver : public TQKPhysODBCDialectDriver {
 public:
  explicit TQKPhysODBCMSAccessDriver(std::shared_ptr<TQKPhysDriverHost> host);
  std::string ClassName() const override { return "TQKPhysODBCMSAccessDriver"; }

 protected:
  ~TQKPhysODBCMSAccessDriver() override = default;
};

class TQKPhysODBCMSAccessConnection : public TQKPhysODBCConnectionBase {
 public:
  TQKPhysODBCMSAccessConnection(TQKPhysODBCMSAccessDriver& d, std::shared_ptr<TQKPhysConnectionHost> h)
      : TQKPhysODBCConnectionBase(d, std::move(h)) {}
  std::string ClassName() const override { return "TQKPhysODBCMSAccessConnection"; }

 protected:
  ~TQKPhysODBCMSAccessConnection() override = default;
  void AfterConnect() override { ODBCConnection().SetRDBMSKind(rkMSAccess); }
  void ClassifyError(TODBCErrorRecord& rec) override;
  void GetSizeLimits(SQLSMALLINT cType, bool fixedLen, bool numeric, SQLULEN& maxCol, SQLLEN& maxBuf) override;
  TQKPtr<TQKPhysConnectionMetadata> MakeMetadata() override;
  TQKPtr<IQKPhysCommandGenerator> MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                TQKPhysNameDefaults defaults) override;
};

void QKMSAccClassifyError(TODBCErrorRecord& rec);

}  // namespace qk
