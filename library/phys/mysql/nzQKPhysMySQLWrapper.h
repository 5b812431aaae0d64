// The MySQL client library layer: the client library (MariaDB Connector/C or
// libmysqlclient) loaded at run time by file name, its entry points in a
// replaceable table, and thin objects over its connection handle, result
// sets and column descriptions. Library errors become EMySQLNativeException
// (family code 1100) with one item carrying the server's error number.
//
// The client library is never linked: it is opened by file name and every
// entry point is looked up by name. The C declarations of the installed
// client headers give the types of the entry points and the layout of the
// column description of every client of the 4.1.1 generation and later
// (Connector/C, libmysqlclient 5.x and 8.x share it).
//
// Client generations. A client reports its version through
// mysql_get_client_info, packed as QKVersionNumber does ("5.0.96" ->
// 500960000). Connector/C reports its own numbering (3.x); it implements the
// whole modern interface, so it counts as the 5.0 generation: every decision
// below ("multi-results", flags, column layout) reads Generation(), never
// the raw number. libmysqlclient 3.20 and later is accepted at its own
// version; older clients raise 1101.
//
// Text: a session talks utf8mb4 (set through MYSQL_SET_CHARSET_NAME before
// connecting and checked afterwards); strings are escaped only with
// mysql_real_escape_string, which knows the connection's character set.
#pragma once

#include <mariadb/mysql.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stan/nzQKStanError.h"

namespace qk {

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

// Every entry point the layer may resolve, in resolve order. Which ones are
// required depends on the client generation (see TMySQLLib).
#define QK_MYSQL_ENTRY_POINTS(X)                                                            \
  X(mysql_get_client_info) X(mysql_num_fields) X(mysql_fetch_field_direct)                  \
  X(mysql_affected_rows) X(mysql_insert_id) X(mysql_errno) X(mysql_error)                   \
  X(mysql_warning_count) X(mysql_info) X(mysql_character_set_name) X(mysql_init)            \
  X(mysql_ssl_set) X(mysql_real_connect) X(mysql_close) X(mysql_select_db)                  \
  X(mysql_real_query) X(mysql_kill) X(mysql_ping) X(mysql_stat) X(mysql_get_server_info)    \
  X(mysql_get_host_info) X(mysql_get_proto_info) X(mysql_list_processes)                    \
  X(mysql_store_result) X(mysql_use_result) X(mysql_options) X(mysql_free_result)           \
  X(mysql_fetch_row) X(mysql_fetch_lengths) X(mysql_real_escape_string)                     \
  X(mysql_thread_safe) X(mysql_more_results) X(mysql_next_result)                           \
  X(mysql_set_character_set) X(mysql_get_ssl_cipher) X(mariadb_get_infov)                   \
  X(mysql_server_init) X(mysql_server_end) X(mysql_thread_init) X(mysql_thread_end)           \
  X(mysql_stmt_init) X(mysql_stmt_prepare) X(mysql_stmt_param_count) X(mysql_stmt_attr_set)   \
  X(mysql_stmt_bind_param) X(mysql_stmt_execute) X(mysql_stmt_affected_rows)                 \
  X(mysql_stmt_errno) X(mysql_stmt_error) X(mysql_stmt_close) X(mysql_stmt_result_metadata)     \
  X(mysql_stmt_bind_result) X(mysql_stmt_store_result) X(mysql_stmt_fetch)                    \
  X(mysql_stmt_fetch_column) X(mysql_stmt_free_result) X(mysql_stmt_num_rows)

// The entry-point table: one function pointer per entry point, typed as the
// client headers declare it. Tests replace pointers to play a client of any
// generation. Once a TMySQLLib holds the table no pointer is null: an entry
// point the client lacks is bound to a stub that raises 315 when called.
struct TMySQLEntryPoints {
#define QK_MYSQL_EP_FIELD(name) decltype(&::name) name = nullptr;
  QK_MYSQL_ENTRY_POINTS(QK_MYSQL_EP_FIELD)
#undef QK_MYSQL_EP_FIELD

  static constexpr size_t Count = 57;
  static std::string_view Name(size_t i) noexcept;
  // True when entry point i is null or bound to its missing-entry stub.
  bool IsMissing(size_t i) const noexcept;
  bool IsMissing(std::string_view name) const noexcept;
};

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// A failed client call: error code 1100, one TQKDBError with the library's
// error number (or, for an information text, error number 0).
class EMySQLNativeException : public EQKDBEngineException {
 public:
  EMySQLNativeException() : EQKDBEngineException(efMySQL, std::string()) {}
  explicit EMySQLNativeException(std::string msg) : EQKDBEngineException(efMySQL, std::move(msg)) {}
  QK_EXCEPTION_CLASS(EMySQLNativeException)
};

// Builds the exception for a library error (number and text), as raised by
// TMySQLSession::Check:
//   message "[Qorvik][Phys][MySQL][LIBMYSQL] " + text;
//   kind by number (1045 login, 1051/1146 missing object, 1062 unique,
//   1205 locked, 1216/1217/1451/1452 foreign key, other);
//   offset (1-based, -1 unknown) for a syntax error 1064 located in
//   `commandText`: the "near '...'" fragment's position, else the start of
//   the "at line N" line (lines end at CR, LF or CR LF).
// `secret`: the statement held a secret (a password); the server's "near"
// fragment is replaced by "near '(hidden)'" and no offset is given.
std::unique_ptr<EMySQLNativeException> MySQLBuildException(uint32_t errorNumber,
                                                           std::string_view errorText,
                                                           std::string_view commandText,
                                                           bool secret = false);
// The 1-based offset of a syntax error message in a command text, or -1.
int32_t MySQLErrorOffset(std::string_view message, std::string_view commandText);
TQKDBErrorKind MySQLErrorKind(uint32_t errorNumber) noexcept;

// Client error numbers the layer raises on its own.
inline constexpr uint32_t QK_MYSQL_CR_SSL_CONNECTION_ERROR = 2026;
inline constexpr uint32_t QK_MYSQL_CR_COMMANDS_OUT_OF_SYNC = 2014;

// ---------------------------------------------------------------------------
// The loaded client library
// ---------------------------------------------------------------------------

// Packed generations (QKVersionNumber form).
inline constexpr int64_t QK_MYSQL_V320 = 320000000;
inline constexpr int64_t QK_MYSQL_V400 = 400000000;
inline constexpr int64_t QK_MYSQL_V410 = 401000000;
inline constexpr int64_t QK_MYSQL_V411 = 401010000;
inline constexpr int64_t QK_MYSQL_V500 = 500000000;

// Thread safety: constructed once, then only read; shared by every session
// of a driver. ConnectLock() serialises connect and close process-wide (the
// client's connect and close are not safe to run concurrently).
class TMySQLLib {
 public:
  // Default file names tried in order when no file name is given.
  static constexpr std::string_view DefaultLibraries[] = {
      "libmariadb.so.3", "libmysqlclient.so.21", "libmysqlclient.so.18", "libmysqlclient.so"};

  // Loads the client: vendorHome + "/" + vendorLib when a name is given,
  // else the default names in turn (first that loads). None loads: 314 with
  // the first candidate's name. Then Resolve().
  TMySQLLib(std::string_view vendorHome, IQKUnknown* initiator, std::string_view vendorLib = {});
  // Runs over a caller-made table (no library is loaded); `fileName` stands
  // for the loaded file's name (embedded detection, Connector/C detection).
  // Resolve() runs exactly as for a loaded library: null entries count as
  // "not exported".
  TMySQLLib(const TMySQLEntryPoints& table, IQKUnknown* initiator,
            std::string_view fileName = "libmariadb.so.3");
  ~TMySQLLib();  // ends a started embedded server, unloads the library
  TMySQLLib(const TMySQLLib&) = delete;
  TMySQLLib& operator=(const TMySQLLib&) = delete;

  // The candidate file names for a home folder and explicit name.
  static std::vector<std::string> Candidates(std::string_view vendorHome, std::string_view vendorLib);
  // True when a file name (any folder) names an embedded-server library:
  // the character before the first "." of the base name is "d" or "D".
  static bool IsEmbeddedFileName(std::string_view fileName) noexcept;

  TMySQLEntryPoints& Fns() noexcept { return fns_; }
  const TMySQLEntryPoints& Fns() const noexcept { return fns_; }
  const std::string& Path() const noexcept { return path_; }  // loaded file (full name)
  bool Loaded() const noexcept { return module_ != nullptr; }
  IQKUnknown* Initiator() const noexcept { return initiator_; }

  // The version the client reports, packed; the generation the layer treats
  // it as (Connector/C: at least 5.0).
  int64_t ClientVersion() const noexcept { return clientVersion_; }
  int64_t Generation() const noexcept { return generation_; }
  const std::string& ClientInfo() const noexcept { return clientInfo_; }
  bool IsConnectorC() const noexcept { return connectorC_; }
  bool Embedded() const noexcept { return embedded_; }
  bool ServerStarted() const noexcept { return serverStarted_; }
  // mysql_more_results / mysql_next_result resolved (4.1.1 generation on).
  bool HasMultiResults() const noexcept { return generation_ >= QK_MYSQL_V411; }

  // Client flags for mysql_real_connect: found rows, long flags, connect
  // with database (when a database is given), SSL; from 4.1 the 4.1 protocol
  // and transactions; from 5.0 also multiple statements and results.
  uint32_t ConnectFlags(bool useSSL, bool withDatabase) const noexcept;

  static std::mutex& ConnectLock() noexcept;

 private:
  void Load(std::string_view vendorHome, std::string_view vendorLib);
  void Resolve(void* module);

  TMySQLEntryPoints fns_;
  std::string path_;
  std::string clientInfo_;
  void* module_ = nullptr;
  IQKUnknown* initiator_ = nullptr;  // not counted: the driver manager outlives it
  int64_t clientVersion_ = 0;
  int64_t generation_ = 0;
  bool connectorC_ = false;
  bool embedded_ = false;
  bool serverStarted_ = false;
};

// ---------------------------------------------------------------------------
// Column descriptions
// ---------------------------------------------------------------------------

// What a column description says, read by the client generation's layout.
// The views point into the result's memory: valid while the result lives.
struct TMySQLFieldInfo {
  std::string_view name;
  std::string_view origName;   // the name when the client has none or it is empty
  std::string_view table;      // original table name (table name before 4.1)
  enum_field_types type = MYSQL_TYPE_NULL;
  uint64_t length = 0;         // the larger of declared and longest value
  uint32_t flags = 0;
  uint32_t decimals = 0;
  uint32_t charsetNr = 0;      // 0 before 4.1 (63 = binary)
};

class TMySQLResult;

// One reusable description reader per result (never allocates).
class TMySQLField {
 public:
  explicit TMySQLField(TMySQLResult& result) noexcept : result_(result) {}
  void PointAt(const void* field) noexcept { field_ = field; }
  // Reads the description the field points at.
  void GetInfo(TMySQLFieldInfo& out) const noexcept;

 private:
  TMySQLResult& result_;
  const void* field_ = nullptr;
};

// ---------------------------------------------------------------------------
// Session (one connection handle)
// ---------------------------------------------------------------------------

class TMySQLSession;
class TMySQLStatement;

// What a connect needs. Holds the password: never log or show it.
struct TMySQLConnectParams {
  std::string host = "127.0.0.1";
  std::string user;
  std::string password;
  std::string database;
  uint32_t port = 3306;
  bool compress = false;
  int32_t loginTimeout = -1;     // seconds; < 0 = the client's default
  bool useSSL = false;           // TLS required and the server certificate verified
  std::string sslCA, sslCAPath, sslCert, sslKey;
  // Connection character set given through the client API; utf8mb4 unless
  // the definition names another one.
  std::string characterSet = "utf8mb4";
};

enum class TMySQLResultMode : uint8_t { rmStore, rmUse };

// One connection handle.
// Thread safety: one statement at a time. Statements go through Open /
// Execute (or hold a TStatementGuard around Query and the result calls):
// a statement waits for another thread's statement that is being sent, and
// raises 1105 "connection busy" at once when the session is held by an
// open use-mode result or when the same thread re-enters. Never deadlocks.
class TMySQLSession {
 public:
  TMySQLSession(TMySQLLib& lib, IQKUnknown* owner) noexcept : lib_(lib), owner_(owner) {}
  ~TMySQLSession();  // Disconnect, never throws
  TMySQLSession(const TMySQLSession&) = delete;
  TMySQLSession& operator=(const TMySQLSession&) = delete;

  TMySQLLib& Lib() const noexcept { return lib_; }
  const TMySQLEntryPoints& Fns() const noexcept { return lib_.Fns(); }
  MYSQL* Handle() const noexcept { return handle_; }
  IQKUnknown* Owner() const noexcept { return owner_; }

  // mysql_init with a new handle.
  void Init();
  // Sets the options (character set, compression, time-out, TLS with
  // certificate verification), then under the process-wide connect lock
  // mysql_real_connect with the generation's flags. Afterwards: a server
  // older than 3.20 raises 1101; with useSSL a connection without a cipher
  // raises 2026; a character set that did not take raises. Any failure
  // closes the handle (Init again to retry). Remembers the database.
  void Connect(const TMySQLConnectParams& params);
  // mysql_close (under the connect lock); drops the information exception.
  void Disconnect() noexcept;
  bool Connected() const noexcept { return connected_; }
  const std::string& Database() const noexcept { return database_; }
  // Counts successful connects: a prepared statement belongs to the connect
  // it was made on.
  uint64_t ConnectSerial() const noexcept { return connectSerial_; }
  // The server runs a prepared statement once for a whole parameter array
  // (MariaDB 10.2 and later, with its extended capability for bulk
  // operations) and the client exports the prepared-statement calls.
  bool BulkSupported() const noexcept { return bulkSupported_; }
  // The client exports the prepared-statement calls that read result rows
  // (Connector/C) and the server speaks the 4.1 protocol: a SELECT can be
  // prepared on the server and its rows read in binary form.
  bool PreparedRowsSupported() const noexcept { return preparedRows_; }

  // --- Statements ---------------------------------------------------------

  // Holds the session for one statement (see the class comment).
  class TStatementGuard {
   public:
    // `takeOver`: the caller owns the result that holds the session (the
    // advance to the next result of a multi-statement text).
    TStatementGuard(TMySQLSession& s, IQKUnknown* ctx, bool takeOver = false);
    ~TStatementGuard();
    TStatementGuard(const TStatementGuard&) = delete;
    TStatementGuard& operator=(const TStatementGuard&) = delete;
    bool Held() const noexcept { return held_; }

   private:
    TMySQLSession& s_;
    bool held_ = false;
  };

  // Runs one statement text and takes its result (store or use mode).
  // nullptr when the statement returns no rows. A use-mode result keeps the
  // session busy until it is destroyed. `offsetText` is the text the
  // "near" fragment of a syntax error is located in (default: `text`).
  std::unique_ptr<TMySQLResult> Open(std::string_view text, IQKUnknown* ctx,
                                     TMySQLResultMode mode = TMySQLResultMode::rmStore,
                                     std::string_view offsetText = {});
  // Runs a statement text for its effect: frees any rows, reads every
  // further result of a multi-statement text (raising the first error), and
  // answers the first statement's affected-row count (0 when it returned
  // rows). `secret`: the text holds a password (see MySQLBuildException).
  int64_t Execute(std::string_view text, IQKUnknown* ctx, std::string_view offsetText = {},
                  bool secret = false);
  // The next result of a multi-statement text: frees `current` without
  // draining, then mysql_more_results / mysql_next_result; nullptr when no
  // result set follows (statements without rows are skipped). Errors of
  // later statements are raised.
  std::unique_ptr<TMySQLResult> NextResultSet(std::unique_ptr<TMySQLResult> current,
                                              IQKUnknown* ctx,
                                              TMySQLResultMode mode = TMySQLResultMode::rmStore);

  // The raw calls (the caller holds a TStatementGuard).
  void Query(std::string_view text, IQKUnknown* ctx, std::string_view offsetText = {},
             bool secret = false);
  std::unique_ptr<TMySQLResult> StoreResult(IQKUnknown* ctx);
  std::unique_ptr<TMySQLResult> UseResult(IQKUnknown* ctx);
  // mysql_more_results; drops the information text (a new result begins).
  bool MoreResults() noexcept;
  // Advances to the next result: true when one follows, false at the end;
  // a failed statement raises.
  bool NextResult(IQKUnknown* ctx);
  // Reads and frees every further result; the first error is raised after
  // the rest were read, so the session is never left out of sync.
  void DrainResults(IQKUnknown* ctx);

  // Escapes `len` bytes for a quoted literal under the connection's
  // character set into dst (room for 2 * len + 1 bytes); answers the bytes
  // written. Raises when the client cannot escape (returns (ulong)-1).
  size_t Escape(char* dst, const char* src, size_t len);
  // Signed: (my_ulonglong)-1 (an error, or a statement that returned rows
  // being counted before they were read) is -1.
  int64_t AffectedRows() const noexcept;
  uint64_t InsertId() const noexcept;
  std::string ClientInfo() const;
  std::string ServerInfo() const;
  int64_t ServerVersion() const noexcept { return serverVersion_; }
  std::string CharacterSetName() const;
  // mysql_set_character_set: the server's and the client's escaping charset.
  void SetCharacterSet(std::string_view name, IQKUnknown* ctx);
  int SetOption(mysql_option option, const void* arg) noexcept;

  // The check rule: rc 0 is success; otherwise the library error is raised
  // when rc is not -1 or the library has an error number. Returns normally
  // when an error handler swallowed the error (the caller stops).
  void Check(int rc, IQKUnknown* ctx, std::string_view commandText = {}, bool secret = false);
  // Raises the library's current error (number and text); true when an error
  // handler swallowed it (the caller stops).
  [[nodiscard]] bool RaiseNative(IQKUnknown* ctx, std::string_view commandText = {}, bool secret = false);

  // The information text of the last statement as an exception (kept, not
  // raised), or nullptr.
  const EMySQLNativeException* InfoException() const noexcept { return info_.get(); }
  void ClearInfo() noexcept { info_.reset(); }

 private:
  friend class TMySQLResult;
  friend class TStatementGuard;
  friend class TMySQLStatement;
  void CloseHandle() noexcept;
  // Closes a prepared statement now when the session is free, else when the
  // next statement takes the session (closing sends a command).
  void CloseStatement(MYSQL_STMT* stmt) noexcept;
  void ClosePendingStatements() noexcept;  // the caller holds the session
  bool DetectBulk() noexcept;
  bool DetectPreparedRows() const noexcept;
  std::unique_ptr<TMySQLResult> TakeResult(IQKUnknown* ctx, TMySQLResultMode mode);
  void ReleaseUse() noexcept;
  bool HasMore() const noexcept;  // mysql_more_results, keeping the information text
  [[noreturn]] void RaiseBusy(IQKUnknown* ctx);

  TMySQLLib& lib_;
  IQKUnknown* owner_;
  MYSQL* handle_ = nullptr;
  bool connected_ = false;
  std::string database_;
  int64_t serverVersion_ = 0;
  uint64_t connectSerial_ = 0;
  bool bulkSupported_ = false;
  bool preparedRows_ = false;
  std::unique_ptr<EMySQLNativeException> info_;
  std::mutex pendingLock_;  // guards the two lists below
  std::vector<MYSQL_STMT*> pendingClose_;
  std::vector<TMySQLStatement*> statements_;

  // Statement serialisation.
  std::mutex stmtLock_;
  std::atomic<std::thread::id> stmtOwner_{};
  std::atomic<bool> useOpen_{false};
};

// ---------------------------------------------------------------------------
// Prepared statement (array execution)
// ---------------------------------------------------------------------------

// One server-side prepared statement of a session, used for array DML: the
// parameters are bound column-wise (fixed-size values in arrays, variable
// ones as arrays of pointers with lengths, NULL through indicator arrays)
// and the whole array goes in one execution; and for SELECTs: executed
// with one row of parameters, its rows stored on the client and read in
// binary form into bound buffers (long values column by column). Belongs to the connect it was
// prepared on (Valid()); the destructor closes it. The session knows its
// statements: closing the connection frees their handles, destroying the
// session detaches them (Valid() is false from then on).
// Not thread-safe (owned by one command); every call holds the session.
class TMySQLStatement {
 public:
  explicit TMySQLStatement(TMySQLSession& session);
  ~TMySQLStatement();
  TMySQLStatement(const TMySQLStatement&) = delete;
  TMySQLStatement& operator=(const TMySQLStatement&) = delete;

  // Prepares `text` on the server. False (nothing raised) when the server
  // cannot prepare it (or the session has no prepared statements); the
  // caller then sends texts.
  bool Prepare(std::string_view text, IQKUnknown* ctx);
  bool Valid() const noexcept {
    return session_ && stmt_ && serial_ == session_->ConnectSerial() && session_->Connected();
  }
  bool BelongsTo(const TMySQLSession& s) const noexcept { return session_ == &s; }
  unsigned long ParamCount() const noexcept { return paramCount_; }
  // Binds `binds` (one per parameter, column-wise arrays of `rows` values)
  // and executes once. Returns the affected-row count of the whole array;
  // a server error raises EMySQLNativeException (syntax offsets located in
  // `offsetText`).
  int64_t ExecuteArray(MYSQL_BIND* binds, unsigned rows, IQKUnknown* ctx, std::string_view offsetText);

  // --- Result rows (the statement is a query) ------------------------------
  // Executes once with one row of parameters (`binds` null when there are
  // none) and stores the rows on the client, so the session is free again
  // on return. Answers the result's column descriptions (a result that
  // only describes: it has no rows of its own), or nullptr when the
  // statement returned no result set. Errors raise as ExecuteArray's.
  std::unique_ptr<TMySQLResult> ExecuteQuery(MYSQL_BIND* binds, IQKUnknown* ctx, std::string_view offsetText);
  // Binds the buffers the next rows are read into (one per column).
  void BindResult(MYSQL_BIND* binds, IQKUnknown* ctx);
  // Reads the next stored row into the bound buffers: true for a row (a
  // value longer than its buffer reports its full length and is read with
  // FetchColumn), false after the last.
  bool Fetch(IQKUnknown* ctx);
  // Copies column `column` of the current row into `bind` from `offset`.
  void FetchColumn(MYSQL_BIND& bind, unsigned column, unsigned long offset, IQKUnknown* ctx);
  // Frees the stored rows (client memory only; the statement stays prepared).
  void FreeResult() noexcept;
  // Rows of the stored result.
  uint64_t RowCount() const noexcept;

 private:
  friend class TMySQLSession;
  [[noreturn]] void Raise(IQKUnknown* ctx, std::string_view offsetText = {});
  TMySQLSession* session_;  // null once the session is gone
  MYSQL_STMT* stmt_ = nullptr;
  uint64_t serial_ = 0;
  unsigned long paramCount_ = 0;
};

// ---------------------------------------------------------------------------
// Result set
// ---------------------------------------------------------------------------

// One result set. Not thread-safe (owned by one command). The destructor
// frees the result (a use-mode result reads its remaining rows first) and
// reads every further result of a multi-statement text, so the next
// statement on the session is never "out of sync".
class TMySQLResult {
 public:
  // `describeOnly`: the column descriptions of a prepared statement's result
  // (mysql_stmt_result_metadata); it has no rows and never holds the session.
  TMySQLResult(TMySQLSession& session, MYSQL_RES* res, bool useMode, bool describeOnly = false) noexcept;
  ~TMySQLResult();
  TMySQLResult(const TMySQLResult&) = delete;
  TMySQLResult& operator=(const TMySQLResult&) = delete;

  unsigned FieldCount() const noexcept { return fieldCount_; }
  // The reusable field object pointed at column `index` (0-based).
  TMySQLField& Fields(unsigned index) noexcept;
  // Next row; false at the end (a library error at the end raises through
  // `ctx`, or the session's owner).
  bool Fetch(IQKUnknown* ctx = nullptr);
  // The value of column i of the current row: false for SQL NULL.
  bool GetData(unsigned i, const char*& data, size_t& len) const noexcept {
    const char* p = row_[i];
    if (!p) return false;
    data = p;
    len = size_t(lengths_[i]);
    return true;
  }
  // The current row's value pointers and lengths (the hot path).
  const char* const* Row() const noexcept { return row_; }
  const unsigned long* Lengths() const noexcept { return lengths_; }
  bool UseMode() const noexcept { return useMode_; }
  bool DescribeOnly() const noexcept { return describeOnly_; }
  TMySQLSession& Session() const noexcept { return session_; }
  MYSQL_RES* Handle() const noexcept { return res_; }
  int64_t Generation() const noexcept { return session_.Lib().Generation(); }

 private:
  friend class TMySQLSession;
  // Frees the library result; `drain` also reads the further results.
  void Free(bool drain) noexcept;

  TMySQLSession& session_;
  MYSQL_RES* res_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  unsigned fieldCount_ = 0;
  bool useMode_;
  bool describeOnly_ = false;
  bool holds_ = false;  // this result holds the session busy
  TMySQLField field_{*this};
};

}  // namespace qk
