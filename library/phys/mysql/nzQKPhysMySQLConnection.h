// A physical connection to a MySQL or MariaDB server through the client
// library: connect from the connection definition, transactions and
// savepoints as statements, the password change of the current account,
// the MySQL metadata and command generator, and the catalog source that
// answers the metadata's catalog queries with SHOW statements.
//
// Definition parameters: Host, Port (3306), Database, User_Name, Password,
// Compress, UseSSL (TLS required, server certificate verified), LoginTimeout,
// ResultMode (Store, Use, Choose), CharacterSet (given to the client
// library; utf8mb4 by default), AutoCommit, TransIsolation, PreparedSelects
// (True: reused SELECT commands read binary rows of a server-side prepared
// statement where the server has them; False keeps statement texts). Text always
// travels as UTF-8: wide strings are converted, never sent as UCS-2.
//
// Threads: the base connection's rules. Statements on the session are
// serialised by the session; a statement while a use-mode result still
// holds the session raises 1105 "Connection is busy".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "phys/mysql/nzQKPhysMySQLWrapper.h"
#include "phys/nzQKPhysConnection.h"
#include "phys/nzQKPhysMySQLMeta.h"

namespace qk {

class TQKPhysMySQLDriver;

enum class TQKMySQLResultMode : uint8_t { rmStore = 0, rmUse = 1, rmChoose = 2 };

class TQKPhysMySQLConnection : public TQKPhysConnection {
 public:
  TQKPhysMySQLConnection(TQKPhysMySQLDriver& driver, std::shared_ptr<TQKPhysConnectionHost> host);
  std::string ClassName() const override { return "TQKPhysMySQLConnection"; }

  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override;
  TQKPtr<IQKPhysCommandGenerator> CreateCommandGenerator(IQKPhysCommand* command) override;

  // --- For the command -----------------------------------------------------
  // The open session (302 when not connected).
  TMySQLSession& Session();
  TMySQLLib& Lib() noexcept { return lib_; }
  TQKMySQLResultMode ResultMode() const noexcept { return resultMode_; }
  int64_t ServerVersion() const noexcept { return serverVersion_; }
  int64_t ClientVersion() const noexcept { return clientVersion_; }
  // The server's max_allowed_packet: the longest statement it accepts.
  size_t MaxStatementBytes() const noexcept { return maxStatementBytes_; }
  // Reused SELECTs may go through server-side prepared statements.
  bool PreparedSelects() const noexcept { return preparedSelects_; }
  // Notes that a statement text was opened; answers what the connection
  // knew of it before (by any command): kTextNew, kTextSeen, or
  // kTextPrefersTexts (see PreferTexts). Remembers at most a few thousand
  // texts (by hash; forgets them all when full). Thread-safe.
  static constexpr uint8_t kTextNew = 0, kTextSeen = 1, kTextPrefersTexts = 2;
  uint8_t NoteOpened(std::string_view text);
  // The text's rows are read faster as texts (many rows with long values:
  // binary rows copy every long value once more).
  void PreferTexts(std::string_view text);
  // The server reads a backslash in a string literal as an escape (no
  // NO_BACKSLASH_ESCAPES in sql_mode).
  bool BackslashEscapes() const noexcept { return backslashEscapes_; }
  TQKMySQLNameCase NameCase() const noexcept { return nameCase_; }
  // Runs a connection-level statement (no command as error context).
  void RunText(std::string_view text, bool secret = false);

 protected:
  ~TQKPhysMySQLConnection() override;

  const EQKError* GetCliObj() override;
  void InternalConnect() override;
  void InternalDisconnect() override;
  TQKPtr<IQKPhysCommand> InternalCreateCommand() override;
  void InternalTxBegin(uint32_t txID) override;
  void InternalTxCommit(uint32_t txID) override;
  void InternalTxRollback(uint32_t txID) override;
  void InternalTxSetSavepoint(const std::string& name) override;
  void InternalTxRollbackSavepoint(const std::string& name) override;
  void InternalTxChanged() override;
  void InternalChangePassword(const std::string& user, const std::string& oldPassword,
                              const std::string& newPassword) override;
  TQKPhysTxCaps TxCaps() override;
  void DropMetadataCache() override;

 private:
  class TSource;
  void ReadServerSettings();

  TMySQLLib& lib_;
  std::unique_ptr<TMySQLSession> session_;
  int64_t serverVersion_ = 0;
  int64_t clientVersion_ = 0;
  TQKMySQLResultMode resultMode_ = TQKMySQLResultMode::rmStore;
  size_t maxStatementBytes_ = 16u << 20;
  bool backslashEscapes_ = true;
  bool preparedSelects_ = true;
  std::mutex openedLock_;
  std::unordered_map<size_t, uint8_t> opened_;  // hashes of texts opened
  TQKMySQLNameCase nameCase_ = TQKMySQLNameCase::ncSensitive;

  std::mutex metaLock_;  // meta_, source_
  TQKPtr<TQKPhysMySQLMetadata> meta_;
  TQKPtr<TSource> source_;
};

}  // namespace qk
