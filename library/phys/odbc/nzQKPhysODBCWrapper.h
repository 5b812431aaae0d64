// The ODBC call layer: the driver manager loaded at run time, its entry
// points in a replaceable table, the environment / connection handles, the
// return-code screen and the exception that carries every diagnostic record.
//
// The driver manager is never linked: the library is opened by file name
// ("libodbc.so.2" by default) and every entry point is looked up by name.
// Only the 8-bit character entry points are used; text is UTF-8 (the
// process runs the driver manager under a UTF-8 locale).
//
// Lengths, indicators and counts are SQLLEN / SQLULEN exactly as the
// driver manager's own headers define them (64-bit on 64-bit platforms).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "phys/nzQKPhysSQLTypes.h"
#include "stan/nzQKStanError.h"

namespace qk {


// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

// Every entry point of the driver manager the ODBC layer calls, in the order
// they are resolved.
#define QK_ODBC_ENTRY_POINTS(X)                                                          \
  X(SQLAllocHandle) X(SQLBindCol) X(SQLBindParameter) X(SQLCancel) X(SQLColAttribute)    \
  X(SQLColumns) X(SQLDataSources) X(SQLDescribeCol) X(SQLDisconnect) X(SQLDescribeParam) \
  X(SQLDriverConnect) X(SQLDrivers) X(SQLEndTran) X(SQLExecDirect) X(SQLExecute)         \
  X(SQLFetch) X(SQLForeignKeys) X(SQLFreeHandle) X(SQLFreeStmt) X(SQLGetConnectAttr)     \
  X(SQLGetCursorName) X(SQLGetData) X(SQLGetDescField) X(SQLGetDescRec)                 \
  X(SQLGetDiagField) X(SQLGetDiagRec) X(SQLGetEnvAttr) X(SQLGetFunctions) X(SQLGetInfo)  \
  X(SQLGetStmtAttr) X(SQLGetTypeInfo)                                                    \
  X(SQLMoreResults) X(SQLNumParams) X(SQLNumResultCols) X(SQLParamData) X(SQLPrepare)    \
  X(SQLPrimaryKeys) X(SQLProcedureColumns) X(SQLProcedures) X(SQLPutData) X(SQLRowCount) \
  X(SQLSetConnectAttr) X(SQLSetCursorName) X(SQLSetDescField) X(SQLSetDescRec)           \
  X(SQLSetEnvAttr) X(SQLSetPos) X(SQLSetStmtAttr) X(SQLSpecialColumns) X(SQLStatistics)  \
  X(SQLTablePrivileges) X(SQLTables)

// The entry-point table: one plain function pointer per entry point, typed
// exactly as the driver manager's headers declare the function. Tests (and
// hosts with their own driver manager) may replace any pointer. A pointer is
// never null once a TODBCLib holds the table: an entry point the library
// does not export is bound to a stub that raises error 315 when called.
struct TODBCEntryPoints {
#define QK_ODBC_EP_FIELD(name) decltype(&::name) name = nullptr;
  QK_ODBC_ENTRY_POINTS(QK_ODBC_EP_FIELD)
#undef QK_ODBC_EP_FIELD

  static constexpr size_t Count = 52;
  // Name of entry point i (0-based, resolve order).
  static std::string_view Name(size_t i) noexcept;
  // A table whose every entry is the stub of a missing entry point.
  static TODBCEntryPoints Missing() noexcept;
  // True when entry point i is bound to its missing-entry-point stub.
  bool IsMissing(size_t i) const noexcept;
  // Fills every null pointer with its stub.
  void BindMissing() noexcept;
};

// ---------------------------------------------------------------------------
// The loaded driver manager
// ---------------------------------------------------------------------------

class TODBCLib {
 public:
  static constexpr std::string_view DefaultLibrary = "libodbc.so.2";

  // Loads the driver manager (vendor home + "/" + name; the default name when
  // `vendorLib` is empty) and resolves every entry point. A library that
  // cannot be loaded raises 314; each missing entry point raises 315 through
  // `initiator`, which is shown by the application's exception handler (or
  // dropped) and resolving goes on with the stub bound.
  TODBCLib(std::string_view vendorHome, IQKUnknown* initiator, std::string_view vendorLib = {});
  // Runs over a caller-made table (no library is loaded); null entries get
  // the missing-entry-point stub.
  explicit TODBCLib(const TODBCEntryPoints& table, IQKUnknown* initiator = nullptr);
  ~TODBCLib();  // unloads the library
  TODBCLib(const TODBCLib&) = delete;
  TODBCLib& operator=(const TODBCLib&) = delete;

  // The process-wide instance: the first acquirer creates it with its
  // arguments, later acquirers get the same instance whatever they ask for;
  // the last release frees it.
  static TODBCLib* Acquire(std::string_view vendorHome, IQKUnknown* initiator,
                           std::string_view vendorLib = {});
  static void Release(TODBCLib* lib) noexcept;

  // "home" + "/" (unless home already ends with a separator) + name.
  static std::string LibraryPath(std::string_view vendorHome, std::string_view vendorLib);

  TODBCEntryPoints& Fns() noexcept { return fns_; }
  const TODBCEntryPoints& Fns() const noexcept { return fns_; }
  const std::string& Path() const noexcept { return path_; }
  bool Loaded() const noexcept { return module_ != nullptr; }
  IQKUnknown* Initiator() const noexcept { return initiator_; }

 private:
  void Load();
  TODBCEntryPoints fns_;
  std::string path_;
  void* module_ = nullptr;
  IQKUnknown* initiator_ = nullptr;  // not counted: the driver manager outlives it
};

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

// A failed ODBC call: error code 1200, one TQKDBError per diagnostic record.
class EODBCNativeException : public EQKDBEngineException {
 public:
  EODBCNativeException() : EQKDBEngineException(efODBC, std::string()) {}
  explicit EODBCNativeException(std::string msg) : EQKDBEngineException(efODBC, std::move(msg)) {}
  // The ODBC return code the exception was built for.
  SQLRETURN ReturnCode() const noexcept { return rc_; }
  void SetReturnCode(SQLRETURN rc) noexcept { rc_ = rc; }
  QK_EXCEPTION_CLASS(EODBCNativeException)

 private:
  SQLRETURN rc_ = SQL_SUCCESS;
};

// "SQL_SUCCESS", "SQL_ERROR", ...; empty for a code that has no name.
std::string_view ODBCReturnCodeName(SQLRETURN rc) noexcept;

// The DBMS kind of a driver from its SQL_DRIVER_NAME (the folder of a file
// name is ignored). `dbmsName` is asked only for drivers that serve several
// DBMSs (the desktop-database driver: "ACCESS" means MS Access).
TQKRDBMSKind ODBCKindFromDriverName(std::string_view driverName,
                                    const std::function<std::string()>& dbmsName = {});

// Where messages go that cannot be raised (a handle that fails to free in a
// destructor). Default: standard error. Never given connection strings.
using TODBCLogProc = void (*)(std::string_view text);
void ODBCSetLogProc(TODBCLogProc proc) noexcept;
void ODBCLog(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

class TODBCConnection;

class TODBCHandle {
 public:
  TODBCHandle(const TODBCHandle&) = delete;
  TODBCHandle& operator=(const TODBCHandle&) = delete;
  // Frees an allocated native handle; a failure is logged, never thrown.
  virtual ~TODBCHandle();

  SQLSMALLINT HandleType() const noexcept { return type_; }
  SQLHANDLE Handle() const noexcept { return handle_; }
  TODBCLib* Lib() const noexcept { return lib_; }
  TODBCEntryPoints& Fns() const noexcept { return lib_->Fns(); }
  TODBCHandle* Parent() const noexcept { return parent_; }
  IQKUnknown* Owner() const noexcept { return owner_; }
  void SetOwner(IQKUnknown* owner) noexcept { owner_ = owner; }
  // First TODBCConnection up the parent chain (this one included); nullptr.
  TODBCConnection* OwningConnection() noexcept;

  // The return-code screen. True when the call succeeded (possibly with an
  // informational message stored on the connection); false when an error
  // was delivered and an error handler swallowed it: the caller stops there.
  bool Check(SQLRETURN rc) {
    if (rc == SQL_SUCCESS) return true;
    return CheckSlow(rc);
  }
  // Builds the exception for `rc` from this handle's diagnostics (or the
  // nearest allocated parent's). Never raises itself.
  std::unique_ptr<EODBCNativeException> BuildException(SQLRETURN rc);

  // Attribute access through the virtual slots.
  SQLULEN IntAttribute(SQLINTEGER attr) { return GetIntAttr(attr); }
  std::string StrAttribute(SQLINTEGER attr) { return GetStrAttr(attr); }
  void SetIntAttribute(SQLINTEGER attr, SQLULEN value) {
    SetAttr(attr, reinterpret_cast<SQLPOINTER>(value), false);
  }
  void SetPtrAttribute(SQLINTEGER attr, SQLPOINTER value) { SetAttr(attr, value, false); }
  void SetSmallIntAttribute(SQLINTEGER attr, SQLUSMALLINT value) {
    SetAttr(attr, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(value)), false);
  }

 protected:
  TODBCHandle(SQLSMALLINT type, TODBCLib* lib, TODBCHandle* parent, IQKUnknown* owner) noexcept
      : type_(type), lib_(lib), parent_(parent), owner_(owner) {}

  // Virtual operations in slot order.
  virtual SQLULEN GetIntAttr(SQLINTEGER attr) = 0;
  virtual std::string GetStrAttr(SQLINTEGER attr) = 0;
  virtual void SetAttr(SQLINTEGER attr, SQLPOINTER value, bool isString) = 0;
  virtual void Allocate();

  // Frees the native handle now (noexcept; failures are logged).
  void FreeHandle() noexcept;

 private:
  bool CheckSlow(SQLRETURN rc);

  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
  TODBCLib* lib_;
  TODBCHandle* parent_;
  IQKUnknown* owner_;
};

class TODBCEnvironment : public TODBCHandle {
 public:
  // Allocates and asks for ODBC 3 behaviour.
  TODBCEnvironment(TODBCLib* lib, IQKUnknown* initiator);
  ~TODBCEnvironment() override = default;

  // Installed drivers: false at the end of the list.
  bool DriverFirst(std::string& description, std::string& attributes) {
    return Drivers(SQL_FETCH_FIRST, description, attributes);
  }
  bool DriverNext(std::string& description, std::string& attributes) {
    return Drivers(SQL_FETCH_NEXT, description, attributes);
  }
  // Data sources: false at the end of the list.
  bool DataSourceFirst(std::string& name, std::string& description) {
    return DataSources(SQL_FETCH_FIRST, name, description);
  }
  bool DataSourceNext(std::string& name, std::string& description) {
    return DataSources(SQL_FETCH_NEXT, name, description);
  }

 protected:
  SQLULEN GetIntAttr(SQLINTEGER attr) override;
  std::string GetStrAttr(SQLINTEGER attr) override;  // raises 303
  void SetAttr(SQLINTEGER attr, SQLPOINTER value, bool isString) override;

 private:
  bool Drivers(SQLUSMALLINT direction, std::string& description, std::string& attributes);
  bool DataSources(SQLUSMALLINT direction, std::string& name, std::string& description);
};

class TODBCTransaction {
 public:
  explicit TODBCTransaction(TODBCConnection& connection) noexcept : conn_(connection) {}
  // SQLEndTran on the connection, or on the environment when `wholeEnv`.
  void Commit(bool wholeEnv = false) { EndTran(SQL_COMMIT, wholeEnv); }
  void Rollback(bool wholeEnv = false) { EndTran(SQL_ROLLBACK, wholeEnv); }
  bool AutoCommit();
  void SetAutoCommit(bool value);
  TODBCConnection& Connection() const noexcept { return conn_; }

 private:
  void EndTran(SQLSMALLINT completion, bool wholeEnv);
  TODBCConnection& conn_;
};

// Asked for each diagnostic record of an error: may change the offset and
// kind and set the object name.
struct TODBCErrorRecord {
  TODBCHandle* handle;
  int32_t recordNo;
  int32_t& offset;
  TQKDBErrorKind& kind;
  std::string& objName;
  const std::string& commandText;  // the command last prepared on the connection
  const std::string& message;
  int32_t nativeError;
  const std::string& state;
};
using TODBCClassifyErrorProc = std::function<void(TODBCErrorRecord& rec)>;
// Asked for the size limits of text and binary variables: C type, whether
// the SQL type is fixed-length (CHAR, WCHAR, BINARY), whether it is NUMERIC
// or DECIMAL; answers the maximum column size and buffer size (0 = none).
using TODBCSizeLimitsProc = std::function<void(SQLSMALLINT cType, bool fixedLen, bool numeric,
                                               SQLULEN& maxColSize, SQLLEN& maxBufSize)>;

class TODBCConnection : public TODBCHandle {
 public:
  TODBCConnection(TODBCEnvironment& env, IQKUnknown* owner);
  // Disconnects a connected handle before freeing it; never throws.
  ~TODBCConnection() override;

  // SQLDriverConnect. The connection string and its completed form may hold
  // a password: neither ever goes into an exception text or a log. True when
  // connected; false when the failure was swallowed by an error handler.
  bool DriverConnect(const std::string& connectionString, bool prompt,
                     std::string* completed = nullptr);
  void Disconnect();
  bool Connected() const noexcept { return connected_; }

  bool FunctionSupported(SQLUSMALLINT functionId);
  std::string InfoStr(SQLUSMALLINT infoType);
  // Does not screen: empty text when the call fails (the diagnostics of the
  // failure are discarded).
  std::string InfoStrUnchecked(SQLUSMALLINT infoType) noexcept;
  SQLUINTEGER InfoInt(SQLUSMALLINT infoType);
  SQLUSMALLINT InfoSmallInt(SQLUSMALLINT infoType);
  void SetStrAttribute(SQLINTEGER attr, std::string_view value);

  // The informational exception of the last call that returned
  // SQL_SUCCESS_WITH_INFO (nullptr when none).
  const EODBCNativeException* InfoException() const noexcept { return info_.get(); }
  std::unique_ptr<EODBCNativeException> TakeInfoException() noexcept { return std::move(info_); }
  void ClearInfo() noexcept { info_.reset(); }

  TODBCTransaction& Transaction() noexcept { return tx_; }
  TQKRDBMSKind RDBMSKind() const noexcept { return kind_; }
  void SetRDBMSKind(TQKRDBMSKind k) noexcept { kind_ = k; }
  // SQL_DRIVER_NAME read once at connect (empty while not connected).
  const std::string& DriverName() const noexcept { return driverName_; }
  const std::string& LastCommandText() const noexcept { return lastCommand_; }
  void SetLastCommandText(std::string text) { lastCommand_ = std::move(text); }

  TODBCClassifyErrorProc OnClassifyError;
  TODBCSizeLimitsProc OnGetSizeLimits;
  char ParamDecimalSeparator = '.';
  char ColumnDecimalSeparator = '.';

 protected:
  SQLULEN GetIntAttr(SQLINTEGER attr) override;
  std::string GetStrAttr(SQLINTEGER attr) override;
  void SetAttr(SQLINTEGER attr, SQLPOINTER value, bool isString) override;

 private:
  friend class TODBCHandle;
  void StoreInfo(std::unique_ptr<EODBCNativeException> e) noexcept { info_ = std::move(e); }

  TODBCTransaction tx_{*this};
  std::unique_ptr<EODBCNativeException> info_;
  TQKRDBMSKind kind_ = rkUnknown;
  bool connected_ = false;
  // A disconnect failed: the native connection may still be open, and its
  // handle cannot be freed until it is closed.
  bool disconnectFailed_ = false;
  // Destruction: closes a connection that may still be open (rolling back
  // an open transaction that keeps it from closing), logging each failure,
  // so that the handle can be freed.
  void CloseForFree() noexcept;
  std::string driverName_;
  std::string lastCommand_;
};

}  // namespace qk
