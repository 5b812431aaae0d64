#include "phys/odbc/nzQKPhysODBCWrapper.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

const std::vector<std::string> kComponents{"Phys", "ODBC"};

// Diagnostic records read for one error at most: a driver that answers
// SQL_SUCCESS for every record number must not hang the error path.
constexpr SQLSMALLINT kMaxDiagRecords = 1000;

// ---------------------------------------------------------------------------
// Entry-point bookkeeping
// ---------------------------------------------------------------------------

enum EntryIndex : size_t {
#define QK_ODBC_EP_ENUM(name) ep_##name,
  QK_ODBC_ENTRY_POINTS(QK_ODBC_EP_ENUM)
#undef QK_ODBC_EP_ENUM
  ep_Count
};
static_assert(ep_Count == TODBCEntryPoints::Count);

[[noreturn]] void MissingEntryPointCalled(size_t index) {
  QKThrowError(kComponents,
               {TODBCEntryPoints::Name(index),
                "The ODBC driver manager does not export this entry point.\r\n"},
               ecPhysCannotGetEntryPoint);
}

// The stub bound to a missing entry point: raises 315 with the entry's name.
template <size_t I, typename F>
struct MissingStub;
template <size_t I, typename R, typename... A>
struct MissingStub<I, R (*)(A...)> {
  static R Call(A...) { MissingEntryPointCalled(I); }
};

struct EntryInfo {
  const char* name;
  void (*bind)(TODBCEntryPoints& t, void* symbol);
  void (*bindStub)(TODBCEntryPoints& t);
  bool (*isStub)(const TODBCEntryPoints& t);
  bool (*isNull)(const TODBCEntryPoints& t);
};

#define QK_ODBC_EP_INFO(n)                                                                  \
  EntryInfo{                                                                                \
      #n,                                                                                   \
      [](TODBCEntryPoints& t, void* s) { t.n = reinterpret_cast<decltype(t.n)>(s); },       \
      [](TODBCEntryPoints& t) { t.n = &MissingStub<ep_##n, decltype(TODBCEntryPoints::n)>::Call; }, \
      [](const TODBCEntryPoints& t) {                                                       \
        return t.n == &MissingStub<ep_##n, decltype(TODBCEntryPoints::n)>::Call;            \
      },                                                                                    \
      [](const TODBCEntryPoints& t) { return t.n == nullptr; }},
constexpr EntryInfo kEntries[] = {QK_ODBC_ENTRY_POINTS(QK_ODBC_EP_INFO)};
#undef QK_ODBC_EP_INFO

// ---------------------------------------------------------------------------
// Output buffers
// ---------------------------------------------------------------------------

// The text a call wrote into `buf` of `bufSize` bytes, given the length it
// returned. The returned length is the full length of the value, which may
// exceed the buffer when the value was truncated: clamp it to what the buffer
// holds (its last byte is the terminator). `stopAtNul` also cuts at the first
// NUL byte (texts that cannot hold one).
std::string Clamped(const SQLCHAR* buf, SQLLEN returned, SQLLEN bufSize, bool stopAtNul) {
  if (bufSize <= 0 || returned <= 0) return {};
  size_t n = size_t(std::min<SQLLEN>(returned, bufSize - 1));
  const char* p = reinterpret_cast<const char*>(buf);
  if (stopAtNul) n = strnlen(p, n);
  return std::string(p, n);
}

bool Succeeded(SQLRETURN rc) noexcept { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Overwrites a buffer that held a secret (a completed connection string).
void Wipe(void* p, size_t n) noexcept {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

// One diagnostic record.
struct DiagRecord {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
  int32_t rowIndex = -1;  // 0-based parameter set or row the record names
};

// The parameter set (or rowset row) each statement record names, 0-based,
// from SQL_DIAG_ROW_NUMBER: SQL Server numbers the records of an array
// execution after their failing sets. Records that name none keep -1; a
// call layer without the entry point leaves them all so.
void ReadRowNumbers(TODBCEntryPoints& fns, SQLHANDLE h, std::vector<DiagRecord>& recs) noexcept {
  if (!h || fns.IsMissing(ep_SQLGetDiagField)) return;
  try {
    for (size_t i = 0; i < recs.size(); ++i) {
      SQLLEN row = SQL_NO_ROW_NUMBER;
      SQLRETURN r = fns.SQLGetDiagField(SQL_HANDLE_STMT, h, SQLSMALLINT(i + 1), SQL_DIAG_ROW_NUMBER, &row,
                                        SQL_IS_INTEGER, nullptr);
      if (Succeeded(r) && row >= 1 && row <= SQLLEN(INT32_MAX)) recs[i].rowIndex = int32_t(row - 1);
    }
  } catch (...) {
    // The records stand without their rows.
  }
}

// Reads every diagnostic record of a handle. Never throws a library error:
// a failing or missing SQLGetDiagRec ends the list.
std::vector<DiagRecord> ReadDiagnostics(TODBCEntryPoints& fns, SQLSMALLINT type, SQLHANDLE h) {
  std::vector<DiagRecord> recs;
  if (!h) return recs;
  try {
    for (SQLSMALLINT i = 1; i <= kMaxDiagRecords; ++i) {
      SQLCHAR state[6] = {};
      SQLINTEGER native = 0;
      SQLCHAR msg[512] = {};
      SQLSMALLINT len = 0;
      SQLRETURN r = fns.SQLGetDiagRec(type, h, i, state, &native, msg, SQLSMALLINT(sizeof msg), &len);
      if (!Succeeded(r)) break;
      DiagRecord rec;
      rec.state = Clamped(state, 5, 6, true);
      rec.native = native;
      rec.message = Clamped(msg, len, SQLSMALLINT(sizeof msg), true);
      if (len >= SQLSMALLINT(sizeof msg)) {
        // Truncated: the record can be read again whole.
        SQLSMALLINT size = len < 32767 ? SQLSMALLINT(len + 1) : SQLSMALLINT(32767);
        std::vector<SQLCHAR> big(size_t(size), 0);
        SQLSMALLINT len2 = 0;
        SQLCHAR state2[6] = {};
        SQLINTEGER native2 = 0;
        if (Succeeded(fns.SQLGetDiagRec(type, h, i, state2, &native2, big.data(), size, &len2)))
          rec.message = Clamped(big.data(), len2, size, true);
      }
      recs.push_back(std::move(rec));
    }
  } catch (const EQKError&) {
    // SQLGetDiagRec itself is missing: the records cannot be read.
  }
  return recs;
}

std::string HandleTypeName(SQLSMALLINT t) {
  switch (t) {
    case SQL_HANDLE_ENV: return "environment";
    case SQL_HANDLE_DBC: return "connection";
    case SQL_HANDLE_STMT: return "statement";
    case SQL_HANDLE_DESC: return "descriptor";
    default: return "handle " + std::to_string(t);
  }
}

std::string ReturnCodeText(SQLRETURN rc) {
  std::string_view n = ODBCReturnCodeName(rc);
  return n.empty() ? std::to_string(rc) : std::string(n);
}

void DefaultLog(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
}
std::atomic<TODBCLogProc> gLogProc{&DefaultLog};

std::mutex& SharedLock() {
  static std::mutex m;
  return m;
}
TODBCLib* gSharedLib = nullptr;
int gSharedCount = 0;

bool StartsWith(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TODBCEntryPoints
// ---------------------------------------------------------------------------

std::string_view TODBCEntryPoints::Name(size_t i) noexcept {
  return i < Count ? std::string_view(kEntries[i].name) : std::string_view();
}

TODBCEntryPoints TODBCEntryPoints::Missing() noexcept {
  TODBCEntryPoints t;
  t.BindMissing();
  return t;
}

bool TODBCEntryPoints::IsMissing(size_t i) const noexcept {
  return i < Count && (kEntries[i].isStub(*this) || kEntries[i].isNull(*this));
}

void TODBCEntryPoints::BindMissing() noexcept {
  for (const EntryInfo& e : kEntries)
    if (e.isNull(*this)) e.bindStub(*this);
}

// ---------------------------------------------------------------------------
// TODBCLib
// ---------------------------------------------------------------------------

TODBCLib::TODBCLib(std::string_view vendorHome, IQKUnknown* initiator, std::string_view vendorLib)
    : fns_(TODBCEntryPoints::Missing()),
      path_(LibraryPath(vendorHome, vendorLib)),
      initiator_(initiator) {
  Load();
}

TODBCLib::TODBCLib(const TODBCEntryPoints& table, IQKUnknown* initiator)
    : fns_(table), initiator_(initiator) {
  fns_.BindMissing();
}

TODBCLib::~TODBCLib() {
  if (module_) dlclose(module_);
}

std::string TODBCLib::LibraryPath(std::string_view vendorHome, std::string_view vendorLib) {
  std::string r;
  if (!vendorHome.empty()) {
    r = vendorHome;
    if (r.back() != '/' && r.back() != '\\') r += '/';
  }
  r += vendorLib.empty() ? DefaultLibrary : vendorLib;
  return r;
}

void TODBCLib::Load() {
  dlerror();
  module_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) {
    const char* err = dlerror();
    std::string text = err ? err : "unknown error";
    text += "\r\n";
    if (QKRaiseError(initiator_, kComponents, {path_, text}, ecPhysCannotLoadVendorLibrary))
      return;  // swallowed: every entry point stays a stub
  }
  for (size_t i = 0; i < TODBCEntryPoints::Count; ++i) {
    dlerror();
    void* sym = dlsym(module_, kEntries[i].name);
    if (sym) {
      kEntries[i].bind(fns_, sym);
      continue;
    }
    const char* err = dlerror();
    std::string text = err ? err : "symbol not found";
    text += "\r\n";
    try {
      // Each missing entry point is reported; none stops the load (the
      // entry stays a stub that raises when called).
      static_cast<void>(
          QKRaiseError(initiator_, kComponents, {kEntries[i].name, text}, ecPhysCannotGetEntryPoint));
    } catch (...) {
      QKHandleException();
    }
  }
}

TODBCLib* TODBCLib::Acquire(std::string_view vendorHome, IQKUnknown* initiator,
                            std::string_view vendorLib) {
  std::lock_guard<std::mutex> g(SharedLock());
  if (!gSharedLib) gSharedLib = new TODBCLib(vendorHome, initiator, vendorLib);
  ++gSharedCount;
  return gSharedLib;
}

void TODBCLib::Release(TODBCLib* lib) noexcept {
  TODBCLib* doomed = nullptr;
  {
    std::lock_guard<std::mutex> g(SharedLock());
    if (!lib || lib != gSharedLib || gSharedCount <= 0) return;
    if (--gSharedCount == 0) doomed = std::exchange(gSharedLib, nullptr);
  }
  delete doomed;
}

// ---------------------------------------------------------------------------
// Return codes, kinds, log
// ---------------------------------------------------------------------------

std::string_view ODBCReturnCodeName(SQLRETURN rc) noexcept {
  switch (rc) {
    case SQL_SUCCESS: return "SQL_SUCCESS";
    case SQL_SUCCESS_WITH_INFO: return "SQL_SUCCESS_WITH_INFO";
    case SQL_STILL_EXECUTING: return "SQL_STILL_EXECUTING";
    case SQL_NEED_DATA: return "SQL_NEED_DATA";
    case SQL_NO_DATA: return "SQL_NO_DATA";
    case SQL_INVALID_HANDLE: return "SQL_INVALID_HANDLE";
    case SQL_ERROR: return "SQL_ERROR";
    default: return {};
  }
}

TQKRDBMSKind ODBCKindFromDriverName(std::string_view driverName,
                                    const std::function<std::string()>& dbmsName) {
  // Drivers report a file name, sometimes with its folder.
  size_t slash = driverName.find_last_of("/\\");
  if (slash != std::string_view::npos) driverName.remove_prefix(slash + 1);
  const std::string n = QKUpperAscii(driverName);
  auto any = [&n](std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
      if (StartsWith(n, p)) return true;
    return false;
  };
  if (any({"SQLSRV", "IVSS", "IVMSSS", "LIBTDSODBC", "LIBMSODBCSQL", "MSODBCSQL"}) ||
      (StartsWith(n, "NTL") && n.size() >= 5 && n[4] == 'M'))
    return rkMSSQL;
  if (any({"DB2CLI", "LIBDB2", "IVDB2"})) return rkDB2;
  if (any({"MYODBC", "LIBMYODBC", "LIBMAODBC", "MAODBC"})) return rkMySQL;
  if (any({"SQORA", "MSORCL", "IVOR", "LIBSQORA"})) return rkOracle;
  if (StartsWith(n, "ODBCJT")) {
    std::string dbms = dbmsName ? dbmsName() : std::string();
    return QKSameTextNoCase(dbms, "ACCESS") ? rkMSAccess : rkOther;
  }
  if (any({"PSQLODBC"})) return rkPostgreSQL;
  if (any({"LIBSQLITE3ODBC", "SQLITE3ODBC"})) return rkSQLite;
  return rkOther;
}

void ODBCSetLogProc(TODBCLogProc proc) noexcept { gLogProc.store(proc ? proc : &DefaultLog); }

void ODBCLog(std::string_view text) noexcept {
  try {
    gLogProc.load()(text);
  } catch (...) {
    // A log proc that raises has nowhere to report to: the line is dropped.
  }
}

// ---------------------------------------------------------------------------
// TODBCHandle
// ---------------------------------------------------------------------------

TODBCHandle::~TODBCHandle() { FreeHandle(); }

void TODBCHandle::FreeHandle() noexcept {
  if (!handle_) return;
  SQLHANDLE h = std::exchange(handle_, nullptr);
  try {
    SQLRETURN rc = Fns().SQLFreeHandle(type_, h);
    if (Succeeded(rc)) return;
    // Not freed: the handle is still valid, so its diagnostics can be read.
    std::string text = QKErrorPrefix(kComponents) + " SQLFreeHandle of an ODBC " +
                       HandleTypeName(type_) + " handle returned " + ReturnCodeText(rc);
    for (const DiagRecord& r : ReadDiagnostics(Fns(), type_, h))
      text += "; SQL state: " + r.state + ". Native error: " + std::to_string(r.native) +
              ". Error message: " + r.message;
    ODBCLog(text);
  } catch (const std::exception& e) {
    ODBCLog(QKErrorPrefix(kComponents) + " SQLFreeHandle of an ODBC " + HandleTypeName(type_) +
            " handle failed: " + e.what());
  } catch (...) {
    ODBCLog(QKErrorPrefix(kComponents) + " SQLFreeHandle failed");
  }
}

TODBCConnection* TODBCHandle::OwningConnection() noexcept {
  for (TODBCHandle* h = this; h; h = h->parent_)
    if (h->type_ == SQL_HANDLE_DBC)
      if (auto* c = dynamic_cast<TODBCConnection*>(h)) return c;
  return nullptr;
}

void TODBCHandle::Allocate() {
  SQLHANDLE parentHandle = parent_ ? parent_->handle_ : SQL_NULL_HANDLE;
  SQLHANDLE h = SQL_NULL_HANDLE;
  SQLRETURN rc = Fns().SQLAllocHandle(type_, parentHandle, &h);
  if (Succeeded(rc)) handle_ = h;
  Check(rc);
}

bool TODBCHandle::CheckSlow(SQLRETURN rc) {
  switch (rc) {
    case SQL_SUCCESS_WITH_INFO: {
      TODBCConnection* conn = OwningConnection();
      if (!conn) return true;
      std::unique_ptr<EODBCNativeException> e = BuildException(rc);
      // SQL Server ends a batch that failed part-way with native error 3621
      // after the statement's own error: that is a failure.
      if (conn->RDBMSKind() == rkMSSQL && e->ErrorCount() > 1 &&
          e->Errors(e->ErrorCount() - 1).errorCode == 3621) {
        if (QKRaiseThrough(owner_, std::move(e))) return false;
      }
      conn->StoreInfo(std::move(e));
      return true;
    }
    case SQL_STILL_EXECUTING:
    case SQL_NEED_DATA:
    case SQL_NO_DATA:
    case SQL_INVALID_HANDLE:
    case SQL_ERROR:
      return !QKRaiseThrough(owner_, BuildException(rc));  // false: swallowed, the caller stops
    default:
      return true;
  }
}

std::unique_ptr<EODBCNativeException> TODBCHandle::BuildException(SQLRETURN rc) {
  const std::string codeName = ReturnCodeText(rc);
  const TQKDBErrorKind initialKind = rc == SQL_NO_DATA ? dkNoData : dkOther;

  // The diagnostics first: any other call on the handle would clear them.
  TODBCHandle* src = this;
  while (src && !src->handle_) src = src->parent_;
  std::vector<DiagRecord> recs;
  if (src) recs = ReadDiagnostics(Fns(), src->type_, src->handle_);

  // The driver's name was read when the connection was made; asking the
  // driver now would have wiped the records above.
  TODBCConnection* conn = OwningConnection();
  if (src && src->type_ == SQL_HANDLE_STMT && conn && conn->RDBMSKind() == rkMSSQL)
    ReadRowNumbers(Fns(), src->handle_, recs);
  std::string label = "CLI";
  if (conn && conn->Connected() && !conn->DriverName().empty()) label = conn->DriverName();

  auto e = std::make_unique<EODBCNativeException>(
      QKErrorPrefix({"Phys", "ODBC", std::string_view(label)}) + " " + codeName);
  e->SetReturnCode(rc);

  static const std::string kNoCommand;
  for (size_t i = 0; i < recs.size(); ++i) {
    const DiagRecord& r = recs[i];
    const int32_t recNo = int32_t(i + 1);
    std::string formatted;
    QKFormat("SQL state: %s. Native error: %d. Error message: \r\n%s",
             {r.state, int32_t(r.native), r.message}, formatted);
    if (recNo == 1) e->SetMessage(QKErrorPrefix(kComponents) + r.message);
    int32_t offset = -1;
    TQKDBErrorKind kind = dkOther;
    std::string objName;
    if (conn && conn->OnClassifyError) {
      TODBCErrorRecord rec{this,      recNo,     offset,   kind, objName,
                           conn->LastCommandText(), r.message, r.native, r.state};
      conn->OnClassifyError(rec);
    }
    e->Append(TQKDBError(recNo, offset, kind, std::move(objName), std::move(formatted), r.native));
    e->Errors(int(i)).rowIndex = r.rowIndex;
  }
  if (recs.empty()) e->Append(TQKDBError(1, -1, initialKind, std::string(), codeName, rc));
  return e;
}

// ---------------------------------------------------------------------------
// TODBCEnvironment
// ---------------------------------------------------------------------------

TODBCEnvironment::TODBCEnvironment(TODBCLib* lib, IQKUnknown* initiator)
    : TODBCHandle(SQL_HANDLE_ENV, lib, nullptr, initiator) {
  Allocate();
  if (!Handle()) return;  // the failure was swallowed
  SetIntAttribute(SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3);
}

SQLULEN TODBCEnvironment::GetIntAttr(SQLINTEGER attr) {
  SQLULEN v = 0;  // a pointer-sized slot; 32-bit attributes fill its low half
  if (!Check(Fns().SQLGetEnvAttr(Handle(), attr, &v, 0, nullptr))) return 0;
  return v;
}

std::string TODBCEnvironment::GetStrAttr(SQLINTEGER) {
  // Raised, or swallowed by an error handler: no text either way.
  static_cast<void>(QKCapabilityNotSupported(Owner(), kComponents));
  return {};
}

void TODBCEnvironment::SetAttr(SQLINTEGER attr, SQLPOINTER value, bool isString) {
  Check(Fns().SQLSetEnvAttr(Handle(), attr, value, isString ? SQL_NTS : 0));
}

bool TODBCEnvironment::Drivers(SQLUSMALLINT direction, std::string& description,
                               std::string& attributes) {
  SQLCHAR desc[255] = {};
  std::vector<SQLCHAR> attrs(4000, 0);
  SQLSMALLINT descLen = 0, attrLen = 0;
  SQLRETURN rc = Fns().SQLDrivers(Handle(), direction, desc, SQLSMALLINT(sizeof desc), &descLen,
                                  attrs.data(), SQLSMALLINT(attrs.size()), &attrLen);
  if (rc == SQL_NO_DATA) return false;
  if (!Check(rc)) return false;
  description = Clamped(desc, descLen, SQLSMALLINT(sizeof desc), true);
  // The attributes are "key=value" pairs each ended by a NUL byte.
  attributes = Clamped(attrs.data(), attrLen, SQLSMALLINT(attrs.size()), false);
  while (!attributes.empty() && attributes.back() == '\0') attributes.pop_back();
  return true;
}

bool TODBCEnvironment::DataSources(SQLUSMALLINT direction, std::string& name,
                                   std::string& description) {
  // A data source name may be SQL_MAX_DSN_LENGTH characters long: room for it
  // and its terminator.
  SQLCHAR nm[SQL_MAX_DSN_LENGTH + 1] = {};
  SQLCHAR desc[255] = {};
  SQLSMALLINT nameLen = 0, descLen = 0;
  SQLRETURN rc = Fns().SQLDataSources(Handle(), direction, nm, SQLSMALLINT(sizeof nm), &nameLen,
                                      desc, SQLSMALLINT(sizeof desc), &descLen);
  if (rc == SQL_NO_DATA) return false;
  if (!Check(rc)) return false;
  name = Clamped(nm, nameLen, SQLSMALLINT(sizeof nm), true);
  description = Clamped(desc, descLen, SQLSMALLINT(sizeof desc), true);
  return true;
}

// ---------------------------------------------------------------------------
// TODBCTransaction
// ---------------------------------------------------------------------------

void TODBCTransaction::EndTran(SQLSMALLINT completion, bool wholeEnv) {
  TODBCHandle* env = conn_.Parent();
  SQLRETURN rc = wholeEnv && env
                     ? conn_.Fns().SQLEndTran(SQL_HANDLE_ENV, env->Handle(), completion)
                     : conn_.Fns().SQLEndTran(SQL_HANDLE_DBC, conn_.Handle(), completion);
  conn_.Check(rc);
}

bool TODBCTransaction::AutoCommit() {
  return conn_.IntAttribute(SQL_ATTR_AUTOCOMMIT) == SQL_AUTOCOMMIT_ON;
}

void TODBCTransaction::SetAutoCommit(bool value) {
  conn_.SetIntAttribute(SQL_ATTR_AUTOCOMMIT, value ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
}

// ---------------------------------------------------------------------------
// TODBCConnection
// ---------------------------------------------------------------------------

TODBCConnection::TODBCConnection(TODBCEnvironment& env, IQKUnknown* owner)
    : TODBCHandle(SQL_HANDLE_DBC, env.Lib(), &env, owner) {
  Allocate();
}

TODBCConnection::~TODBCConnection() {
  if ((connected_ || disconnectFailed_) && Handle()) CloseForFree();
  FreeHandle();
}

void TODBCConnection::CloseForFree() noexcept {
  connected_ = false;
  disconnectFailed_ = false;
  auto logFailure = [this](const char* what, SQLRETURN rc) {
    std::string text = QKErrorPrefix(kComponents) + " " + what + " returned " + ReturnCodeText(rc);
    for (const DiagRecord& r : ReadDiagnostics(Fns(), SQL_HANDLE_DBC, Handle()))
      text += "; SQL state: " + r.state + ". Native error: " + std::to_string(r.native) +
              ". Error message: " + r.message;
    ODBCLog(text);
  };
  try {
    SQLRETURN rc = Fns().SQLDisconnect(Handle());
    if (Succeeded(rc)) return;
    logFailure("SQLDisconnect of a connection being destroyed", rc);
    // An open transaction is the usual reason a connection refuses to
    // close: roll it back and try once more, so the handle can be freed.
    rc = Fns().SQLEndTran(SQL_HANDLE_DBC, Handle(), SQL_ROLLBACK);
    if (!Succeeded(rc)) logFailure("SQLEndTran (rollback) of a connection being destroyed", rc);
    rc = Fns().SQLDisconnect(Handle());
    if (!Succeeded(rc)) logFailure("SQLDisconnect (second attempt) of a connection being destroyed", rc);
  } catch (const std::exception& e) {
    ODBCLog(QKErrorPrefix(kComponents) + " SQLDisconnect failed: " + e.what());
  } catch (...) {
    ODBCLog(QKErrorPrefix(kComponents) + " SQLDisconnect failed");
  }
}

bool TODBCConnection::DriverConnect(const std::string& connectionString, bool prompt,
                                    std::string* completed) {
  SQLCHAR out[1024];
  std::memset(out, 0, sizeof out);
  SQLSMALLINT outLen = 0;
  // There is no desktop window to parent a driver's prompt on this platform.
  SQLRETURN rc = Fns().SQLDriverConnect(
      Handle(), nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectionString.c_str())),
      SQL_NTS, out, SQLSMALLINT(sizeof out), &outLen,
      SQLUSMALLINT(prompt ? SQL_DRIVER_PROMPT : SQL_DRIVER_NOPROMPT));
  if (completed) {
    *completed = Clamped(out, outLen, SQLSMALLINT(sizeof out), false);
    while (!completed->empty() && completed->back() == '\0') completed->pop_back();
  }
  Wipe(out, sizeof out);
  if (!Check(rc)) {
    // Swallowed by an error handler: the connection is still not made.
    if (completed) completed->clear();
    return false;
  }
  connected_ = true;
  driverName_ = InfoStrUnchecked(SQL_DRIVER_NAME);
  kind_ = ODBCKindFromDriverName(driverName_, [this] { return InfoStrUnchecked(SQL_DBMS_NAME); });
  return true;
}

void TODBCConnection::Disconnect() {
  connected_ = false;
  driverName_.clear();
  SQLRETURN rc = Fns().SQLDisconnect(Handle());
  // A failed disconnect is remembered: destruction closes and frees anyway.
  disconnectFailed_ = !Succeeded(rc);
  Check(rc);
}

bool TODBCConnection::FunctionSupported(SQLUSMALLINT functionId) {
  SQLUSMALLINT supported = 0;
  if (!Check(Fns().SQLGetFunctions(Handle(), functionId, &supported))) return false;
  return supported != 0;
}

std::string TODBCConnection::InfoStr(SQLUSMALLINT infoType) {
  SQLCHAR buf[1024] = {};
  SQLSMALLINT len = 0;
  if (!Check(Fns().SQLGetInfo(Handle(), infoType, buf, SQLSMALLINT(sizeof buf), &len))) return {};
  if (len >= SQLSMALLINT(sizeof buf)) {
    // Truncated: ask again with room for the whole value.
    SQLSMALLINT size = len < 32767 ? SQLSMALLINT(len + 1) : SQLSMALLINT(32767);
    std::vector<SQLCHAR> big(size_t(size), 0);
    SQLSMALLINT len2 = 0;
    if (!Check(Fns().SQLGetInfo(Handle(), infoType, big.data(), size, &len2))) return {};
    return Clamped(big.data(), len2, size, true);
  }
  return Clamped(buf, len, SQLSMALLINT(sizeof buf), true);
}

std::string TODBCConnection::InfoStrUnchecked(SQLUSMALLINT infoType) noexcept {
  try {
    SQLCHAR buf[1024] = {};
    SQLSMALLINT len = 0;
    if (!Succeeded(Fns().SQLGetInfo(Handle(), infoType, buf, SQLSMALLINT(sizeof buf), &len)))
      return {};
    return Clamped(buf, len, SQLSMALLINT(sizeof buf), true);
  } catch (...) {
    return {};
  }
}

SQLUINTEGER TODBCConnection::InfoInt(SQLUSMALLINT infoType) {
  SQLUINTEGER v = 0;
  if (!Check(Fns().SQLGetInfo(Handle(), infoType, &v, SQLSMALLINT(sizeof v), nullptr))) return 0;
  return v;
}

SQLUSMALLINT TODBCConnection::InfoSmallInt(SQLUSMALLINT infoType) {
  SQLUSMALLINT v = 0;
  if (!Check(Fns().SQLGetInfo(Handle(), infoType, &v, SQLSMALLINT(sizeof v), nullptr))) return 0;
  return v;
}

SQLULEN TODBCConnection::GetIntAttr(SQLINTEGER attr) {
  SQLULEN v = 0;  // a pointer-sized slot; 32-bit attributes fill its low half
  if (!Check(Fns().SQLGetConnectAttr(Handle(), attr, &v, 0, nullptr))) return 0;
  return v;
}

std::string TODBCConnection::GetStrAttr(SQLINTEGER attr) {
  SQLCHAR buf[512] = {};
  SQLINTEGER len = 0;
  if (!Check(Fns().SQLGetConnectAttr(Handle(), attr, buf, SQLINTEGER(sizeof buf), &len))) return {};
  if (len >= SQLINTEGER(sizeof buf) && len < (1 << 20)) {
    std::vector<SQLCHAR> big(size_t(len) + 1, 0);
    SQLINTEGER len2 = 0;
    if (!Check(Fns().SQLGetConnectAttr(Handle(), attr, big.data(), SQLINTEGER(big.size()), &len2)))
      return {};
    return Clamped(big.data(), len2, SQLLEN(big.size()), true);
  }
  return Clamped(buf, len, SQLLEN(sizeof buf), true);
}

void TODBCConnection::SetAttr(SQLINTEGER attr, SQLPOINTER value, bool isString) {
  SQLINTEGER len = isString && value ? SQLINTEGER(std::strlen(static_cast<const char*>(value))) : 0;
  Check(Fns().SQLSetConnectAttr(Handle(), attr, value, len));
}

void TODBCConnection::SetStrAttribute(SQLINTEGER attr, std::string_view value) {
  std::string text(value);
  SetAttr(attr, text.data(), true);
}

}  // namespace qk
