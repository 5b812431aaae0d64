// The ODBC driver base: the driver object every ODBC driver derives from
// (the shared driver manager library, one environment, the keyword list of
// its connection strings) and the connection base (connect with a
// connection string built from the definition, transactions through the
// ODBC connection, the cached dialect metadata and its catalog source).
//
// A concrete driver supplies its driver clause, keywords, per-driver
// connection defaults and its dialect objects; see nzQKPhysODBC.h for the
// generic driver registered under DriverID "ODBC".
//
// Threads. The driver's library, environment and keyword list are set up
// once (guarded by a once flag) and read-only afterwards. A connection's
// ODBC handle is used by the physical connection's callers, which the base
// serialises (connect, transactions) or which belong to one command each;
// the metadata cache has its own mutex. Connection strings hold passwords:
// they are never logged, traced or put into an error text, and every error
// the driver passes on has the definition's secrets redacted.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "phys/nzQKPhysCmdGenerator.h"
#include "phys/nzQKPhysConnMeta.h"
#include "phys/nzQKPhysConnection.h"
#include "phys/nzQKPhysDriver.h"
#include "phys/odbc/nzQKPhysODBCStatement.h"
#include "phys/odbc/nzQKPhysODBCWrapper.h"

namespace qk {

class TQKPhysODBCConnectionBase;

// Definition parameters every ODBC driver adds.
inline constexpr std::string_view QK_ODBC_PARAM_ADVANCED = "ODBCAdvanced";
inline constexpr std::string_view QK_ODBC_PARAM_LOGIN_TIMEOUT = "LoginTimeout";

class TQKPhysODBCDriverBase : public TQKPhysDriver {
 public:
  explicit TQKPhysODBCDriverBase(std::shared_ptr<TQKPhysDriverHost> host);
  std::string ClassName() const override { return "TQKPhysODBCDriverBase"; }

  // The driver manager and the environment (loaded on first use; errors
  // 314/315 of the call layer when the library cannot be loaded).
  TODBCLib& Lib();
  TODBCEnvironment& Environment();
  // Lines "name" or "name=alias" in connection-string order.
  const std::vector<std::string>& Keywords();
  // "DRIVER={...}" or empty.
  virtual std::string ODBCDriverClause() { return {}; }
  // Runs this driver over a call layer the caller made (a scripted table of
  // entry points in unit tests) instead of the shared driver manager. Takes
  // effect only before the driver's first use (false afterwards); `lib`
  // must outlive the driver and is not released by it.
  bool UseCallLayer(TODBCLib* lib);

  int32_t ConnParamCount(IQKStanDefinition* def) override;
  TQKPhysConnParamInfo ConnParams(IQKStanDefinition* def, int32_t index) override;

 protected:
  ~TQKPhysODBCDriverBase() override;
  // Fills the keyword list; the base adds "User_Name=UID" and "Password=PWD".
  virtual void FillKeywords(std::vector<std::string>& list);

 private:
  void Setup();
  std::once_flag setup_;
  std::mutex setupLock_;  // guards callLayer_ against a concurrent first use
  TODBCLib* callLayer_ = nullptr;  // not owned; the shared library when null
  bool setupDone_ = false;
  TODBCLib* lib_ = nullptr;
  std::unique_ptr<TODBCEnvironment> env_;
  std::vector<std::string> keywords_;
};

// Which ODBC driver serves a data source (learnt at connect).
enum class TQKODBCDriverFamily : uint8_t { dfOther, dfPsqlODBC, dfSQLiteODBC, dfMariaDBODBC };
using enum TQKODBCDriverFamily;
TQKODBCDriverFamily ODBCDriverFamily(std::string_view driverFileName) noexcept;

class TQKPhysODBCConnectionBase : public TQKPhysConnection {
 public:
  TQKPhysODBCConnectionBase(TQKPhysODBCDriverBase& driver, std::shared_ptr<TQKPhysConnectionHost> host);
  std::string ClassName() const override { return "TQKPhysODBCConnectionBase"; }

  // The dialect metadata: one object, made on first use and kept until the
  // connection opens or closes (holders keep theirs alive).
  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override;
  TQKPtr<IQKPhysCommandGenerator> CreateCommandGenerator(IQKPhysCommand* command) override;

  TODBCConnection& ODBCConnection() noexcept { return *odbc_; }
  TQKPhysODBCDriverBase& ODBCDriver() const noexcept { return driver_; }
  TQKRDBMSKind RDBMSKind() const noexcept { return odbc_->RDBMSKind(); }
  TQKODBCDriverFamily DriverFamily() const noexcept { return family_; }
  bool BlockGetData() const noexcept { return blockGetData_; }
  bool PrimaryKeysSupported() const noexcept { return primaryKeys_; }

  // The connection string for the definition: driver clause, mapped pairs,
  // per-driver defaults the definition does not override, "ODBCAdvanced".
  // Holds the password: never log it.
  std::string BuildConnectionString();
  // Executes a text once on a temporary statement.
  void ExecuteDirect(const std::string& sql);
  // Rethrows the exception in flight with the definition's secrets hidden
  // from its text (and its items' messages).
  [[noreturn]] void RethrowRedacted();
  // The definition's secrets (QKDefinitionSecrets).
  std::vector<std::string> Secrets();

 protected:
  ~TQKPhysODBCConnectionBase() override;

  const EQKError* GetCliObj() override { return odbc_->InfoException(); }
  void InternalConnect() override;
  void InternalDisconnect() override;
  TQKPtr<IQKPhysCommand> InternalCreateCommand() override;
  void InternalTxBegin(uint32_t txID) override;
  void InternalTxCommit(uint32_t txID) override;
  void InternalTxRollback(uint32_t txID) override;
  void InternalTxSetSavepoint(const std::string& name) override;
  void InternalTxRollbackSavepoint(const std::string& name) override;
  void InternalTxCommitSavepoint(const std::string& name) override;
  void InternalTxChanged() override;
  TQKPhysTxCaps TxCaps() override;
  void DropMetadataCache() override;

  // Driver hooks.
  // Classifies one diagnostic record (base: HY008 aborted, else other).
  virtual void ClassifyError(TODBCErrorRecord& rec);
  // Size limits of text and binary variables (base: none).
  virtual void GetSizeLimits(SQLSMALLINT, bool, bool, SQLULEN&, SQLLEN&) {}
  virtual void SetDecimalSeparators();
  // Connection-string pairs this driver sends unless the definition (or
  // ODBCAdvanced) names the key itself.
  virtual std::vector<std::pair<std::string, std::string>> DriverDefaults() { return {}; }
  // The leading driver clause of the connection string (base: the driver's).
  virtual std::string DriverClause() { return driver_.ODBCDriverClause(); }
  // Runs after the native connect (kind, flags known); may read information.
  virtual void AfterConnect() {}
  // The dialect objects for the current kind.
  virtual TQKPtr<TQKPhysConnectionMetadata> MakeMetadata() = 0;
  virtual TQKPtr<IQKPhysCommandGenerator> MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                        TQKPhysNameDefaults defaults);
  TQKPtr<IQKStanConnectionDef> Definition() { return ConnectionDef(); }

 private:
  class TMetaSource;
  void ApplyIsolation();
  void DetachMetadata() noexcept;

  TQKPhysODBCDriverBase& driver_;
  std::unique_ptr<TODBCConnection> odbc_;
  TQKODBCDriverFamily family_ = dfOther;
  bool blockGetData_ = false;
  bool primaryKeys_ = false;
  SQLUINTEGER isolationMap_[4] = {0, 0, 0, 0};
  std::mutex metaLock_;
  TQKPtr<TQKPhysConnectionMetadata> meta_;
  TQKPtr<TMetaSource> source_;
  // The transaction capabilities, read from the metadata once and asked at
  // every execution: their bits with kTxCapsKnown, 0 until read (cleared
  // with the metadata cache).
  std::atomic<uint8_t> txCaps_{0};
};

}  // namespace qk
