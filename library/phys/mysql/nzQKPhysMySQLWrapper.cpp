// The client library layer. Design notes:
// - Connector/C reports 3.x from mysql_get_client_info although it speaks
//   the 5.0-and-later interface; it is recognised (mariadb_get_infov or a
//   "libmariadb" file name) and treated as the 5.0 generation. Clients of
//   any later generation (libmysqlclient 5.1 .. 8.x) are accepted.
// - mysql_connect (gone since 4.0) and mysql_escape_string (unsafe under
//   multi-byte character sets) are never resolved; mysql_real_escape_string
//   is required. mysql_ssl_set and mysql_kill are optional (newer clients
//   dropped them).
// - Results drain the further results of a multi-statement text when they
//   are freed; NextResult raises the error of a later statement.
// - Syntax-error offsets count lines ended by CR, LF or CR LF.
#include "phys/mysql/nzQKPhysMySQLWrapper.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

// Component names given to every error raised in this file, so each message carries the same
// prefix.
const std::vector<std::string> kComponents{"Phys", "MySQL"};

// One enumerator per entry point, in the order of QK_MYSQL_ENTRY_POINTS, so ep_x is the index of x
// in kEntries and in Resolve's missing array; ep_Count is their number.
enum EntryIndex : size_t {
#define QK_MYSQL_EP_ENUM(name) ep_##name,
  QK_MYSQL_ENTRY_POINTS(QK_MYSQL_EP_ENUM)
#undef QK_MYSQL_EP_ENUM
  ep_Count
};
// Keeps the enumeration and the table's Count in step: an entry point added to the list without a
// matching Count stops the build.
static_assert(ep_Count == TMySQLEntryPoints::Count);

// Every stub ends here: it reports the entry point by its table name and throws, so a call to an
// export the library lacks never returns and never calls through a null pointer.
[[noreturn]] void MissingEntryPointCalled(size_t index) {
  QKThrowError(kComponents,
               {TMySQLEntryPoints::Name(index), "The MySQL client library does not export this entry point.\r\n"},
               ecPhysCannotGetEntryPoint);
}

// Left undefined on purpose: only function-pointer member types match the specialisations below,
// so any other member type fails to compile.
template <size_t I, typename F>
struct MissingStub;
// One Call per (index, signature) pair. Because of the index, each entry gets its own function
// whose address identifies that entry's stub, and its error names that entry.
template <size_t I, typename R, typename... A>
struct MissingStub<I, R (*)(A...)> {
  static R Call(A...) { MissingEntryPointCalled(I); }
};
// The same for entry points declared with a trailing C ellipsis.
template <size_t I, typename R, typename... A>
struct MissingStub<I, R (*)(A..., ...)> {
  static R Call(A..., ...) { MissingEntryPointCalled(I); }
};

// Operations generated per entry point so Load and Resolve can walk every member of
// TMySQLEntryPoints by index without naming it.
struct EntryInfo {
  const char* name;
  void (*bind)(TMySQLEntryPoints& t, void* symbol);
  void (*bindStub)(TMySQLEntryPoints& t);
  // Compares with the address of this entry's own stub, which tells a bound stub from a real
  // export after Resolve.
  bool (*isStub)(const TMySQLEntryPoints& t);
  bool (*isNull)(const TMySQLEntryPoints& t);
};

// Expands to one EntryInfo per entry point; #n is the exported symbol name, used both by dlsym and
// in error texts.
#define QK_MYSQL_EP_INFO(n)                                                                      \
  EntryInfo{#n,                                                                                  \
            [](TMySQLEntryPoints& t, void* s) { t.n = reinterpret_cast<decltype(t.n)>(s); },     \
            [](TMySQLEntryPoints& t) {                                                           \
              t.n = &MissingStub<ep_##n, decltype(TMySQLEntryPoints::n)>::Call;                  \
            },                                                                                   \
            [](const TMySQLEntryPoints& t) {                                                     \
              return t.n == &MissingStub<ep_##n, decltype(TMySQLEntryPoints::n)>::Call;          \
            },                                                                                   \
            [](const TMySQLEntryPoints& t) { return t.n == nullptr; }},
// kEntries[i] describes entry ep_i because both are expanded from the same list in the same order.
constexpr EntryInfo kEntries[] = {QK_MYSQL_ENTRY_POINTS(QK_MYSQL_EP_INFO)};
#undef QK_MYSQL_EP_INFO

// Which entry points a client must export.
bool Required(size_t i, int64_t generation, bool embedded) noexcept {
  // For example, with a generation below QK_MYSQL_V411 a client without mysql_next_result still
  // loads. The server and thread init/end calls count only for embedded libraries. Every entry not
  // listed (ssl_set, kill, the stmt_ calls, ...) is optional and may stay a stub.
  switch (i) {
    case ep_mysql_get_client_info: case ep_mysql_num_fields: case ep_mysql_fetch_field_direct:
    case ep_mysql_affected_rows: case ep_mysql_insert_id: case ep_mysql_errno:
    case ep_mysql_error: case ep_mysql_info: case ep_mysql_init: case ep_mysql_real_connect:
    case ep_mysql_close: case ep_mysql_select_db: case ep_mysql_real_query: case ep_mysql_ping:
    case ep_mysql_stat: case ep_mysql_get_server_info: case ep_mysql_get_host_info:
    case ep_mysql_get_proto_info: case ep_mysql_list_processes: case ep_mysql_store_result:
    case ep_mysql_use_result: case ep_mysql_options: case ep_mysql_free_result:
    case ep_mysql_fetch_row: case ep_mysql_fetch_lengths: case ep_mysql_real_escape_string:
      return true;
    case ep_mysql_warning_count: case ep_mysql_more_results: case ep_mysql_next_result:
      return generation >= QK_MYSQL_V411;
    case ep_mysql_server_init: case ep_mysql_server_end: case ep_mysql_thread_init:
    case ep_mysql_thread_end:
      return embedded;
    default:
      return false;
  }
}

// Splits on either separator: "C:\lib\libmysqld.dll" gives "libmysqld.dll". A path without a
// separator is returned whole.
std::string_view BaseName(std::string_view path) noexcept {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Case-insensitive prefix test; a string shorter than the prefix never matches.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && QKSameTextNoCase(s.substr(0, prefix.size()), prefix);
}

// A null C string from the client becomes an empty view instead of being read.
std::string_view View(const char* p) noexcept { return p ? std::string_view(p) : std::string_view(); }
// Used for 4.1 fields, which carry their lengths; len is taken as given.
std::string_view View(const char* p, unsigned len) noexcept {
  return p ? std::string_view(p, len) : std::string_view();
}

// Column descriptions of the clients before 4.1, by their published C
// declarations.
struct FieldBefore40 {
  // GetInfo reads the client's field records through this struct, so member order and types must
  // follow the C declaration exactly, not just the names.
  char* name;
  char* table;
  char* def;
  enum_field_types type;
  unsigned int length;
  unsigned int max_length;
  unsigned int flags;
  unsigned int decimals;
};
// The 4.0 layout adds org_table and db before def, widens both lengths to unsigned long and moves
// type to the end.
struct Field40 {
  char* name;
  char* table;
  char* org_table;
  char* db;
  char* def;
  unsigned long length;
  unsigned long max_length;
  unsigned int flags;
  unsigned int decimals;
  enum_field_types type;
};

const std::string kNoText;

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

std::string_view TMySQLEntryPoints::Name(size_t i) noexcept {
  // An index past Count gives an empty name instead of reading past kEntries.
  return i < Count ? std::string_view(kEntries[i].name) : std::string_view();
}

bool TMySQLEntryPoints::IsMissing(size_t i) const noexcept {
  // An entry counts as missing when it is null (before Resolve binds stubs) or bound to its own
  // stub (after). An out-of-range index reports false.
  return i < Count && (kEntries[i].isStub(*this) || kEntries[i].isNull(*this));
}

bool TMySQLEntryPoints::IsMissing(std::string_view name) const noexcept {
  // A linear search by exported name. An unknown name reports missing, so callers treat it as
  // unavailable.
  for (size_t i = 0; i < Count; ++i)
    if (name == kEntries[i].name) return IsMissing(i);
  return true;
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

TQKDBErrorKind MySQLErrorKind(uint32_t n) noexcept {
  // Maps server error numbers to the kinds that generic callers test; every number not listed
  // becomes dkOther.
  switch (n) {
    case 1045: return dkLoginInvalid;
    case 1051: case 1146: return dkObjectMissing;
    case 1062: return dkUniqueViolated;
    case 1205: return dkRecordLocked;
    // 1216/1217 from the old table handlers, 1451/1452 from InnoDB.
    case 1216: case 1217: case 1451: case 1452: return dkForeignKeyViolated;
    default: return dkOther;
  }
}

int32_t MySQLErrorOffset(std::string_view message, std::string_view commandText) {
  size_t at = message.find("to use near '");
  if (at == std::string_view::npos) at = message.find("syntax near '");
  if (at != std::string_view::npos) {
    // 13 is the length of both "to use near '" and "syntax near '", so from is the first byte of
    // the quoted fragment.
    size_t from = at + 13;
    // The last quote of the whole message closes the fragment, so quotes inside the fragment are
    // kept. last > from rejects an empty fragment.
    size_t last = message.rfind('\'');
    if (last != std::string_view::npos && last > from) {
      std::string_view fragment = message.substr(from, last - from);
      size_t pos = commandText.find(fragment);
      // The first occurrence wins: a fragment that appears twice points at the earlier one. A
      // fragment not found falls through to the line search.
      if (pos != std::string_view::npos) return int32_t(pos + 1);
    }
  }
  // Fallback: only the line number is known, so the answer is where that line starts.
  size_t line = message.find("at line ");
  if (line == std::string_view::npos) return -1;
  // 8 is the length of "at line ", so p points at the line number.
  const char* p = message.data() + line + 8;
  const char* e = message.data() + message.size();
  uint64_t n = 0;
  auto r = std::from_chars(p, e, n);
  if (r.ec != std::errc() || n == 0) return -1;
  size_t pos = 0;
  for (uint64_t l = 1; l < n; ++l) {
    size_t end = commandText.find_first_of("\r\n", pos);
    // The text has fewer lines than the server reported: no offset.
    if (end == std::string_view::npos) return -1;
    pos = end + 1;
    if (commandText[end] == '\r' && pos < commandText.size() && commandText[pos] == '\n') ++pos;
  }
  return int32_t(pos + 1);
}

std::unique_ptr<EMySQLNativeException> MySQLBuildException(uint32_t errorNumber,
                                                           std::string_view errorText,
                                                           std::string_view commandText,
                                                           bool secret) {
  std::string text(errorText);
  // The server quotes the statement after "near '"; for secret statements that quote and
  // everything after it, "at line N" too, are replaced.
  if (secret) {
    size_t near = text.find("near '");
    if (near != std::string::npos) text = text.substr(0, near) + "near '(hidden)'";
  }
  auto e = std::make_unique<EMySQLNativeException>(
      QKErrorPrefix({"Phys", "MySQL", "LIBMYSQL"}) + " " + text);
  int32_t offset = -1;
  // Only syntax errors (1064) get an offset, and never for secret texts or when no text is known.
  if (errorNumber == 1064 && !secret && !commandText.empty())
    offset = MySQLErrorOffset(errorText, commandText);
  e->Append(TQKDBError(1, offset, MySQLErrorKind(errorNumber), std::string(), std::move(text),
                       int32_t(errorNumber)));
  return e;
}

// ---------------------------------------------------------------------------
// TMySQLLib
// ---------------------------------------------------------------------------

TMySQLLib::TMySQLLib(std::string_view vendorHome, IQKUnknown* initiator, std::string_view vendorLib)
    : initiator_(initiator) {
  // Searches the file system for the client library and binds its exports.
  Load(vendorHome, vendorLib);
}

// Uses a ready-made table with no module to unload. fileName still drives the embedded and
// Connector/C tests in Resolve.
TMySQLLib::TMySQLLib(const TMySQLEntryPoints& table, IQKUnknown* initiator, std::string_view fileName)
    : fns_(table), path_(fileName), initiator_(initiator) {
  Resolve(nullptr);
}

TMySQLLib::~TMySQLLib() {
  // mysql_server_end runs only when Resolve set serverStarted_. The catch keeps a throwing stub
  // from escaping the destructor.
  if (serverStarted_) {
    try {
      fns_.mysql_server_end();
    } catch (...) {
      QKShowCaught("MySQL client: ending the embedded server");
    }
  }
  // Unloaded last: every pointer in fns_ points into this module.
  if (module_) dlclose(module_);
}

std::mutex& TMySQLLib::ConnectLock() noexcept {
  // One mutex for all libraries and sessions of the process. It serialises mysql_real_connect and
  // mysql_close, and is created on first use.
  static std::mutex m;
  return m;
}

std::vector<std::string> TMySQLLib::Candidates(std::string_view vendorHome, std::string_view vendorLib) {
  std::string prefix;
  if (!vendorHome.empty()) {
    prefix = vendorHome;
    // A separator is added only when missing: "/opt/mysql" and "libx.so" give
    // "/opt/mysql/libx.so". An empty vendorHome leaves bare names to dlopen's own search.
    if (prefix.back() != '/' && prefix.back() != '\\') prefix += '/';
  }
  std::vector<std::string> r;
  // An explicit library name yields exactly one candidate; otherwise each of DefaultLibraries is
  // tried in order.
  if (!vendorLib.empty()) {
    r.push_back(prefix + std::string(vendorLib));
  } else {
    for (std::string_view n : DefaultLibraries) r.push_back(prefix + std::string(n));
  }
  return r;
}

bool TMySQLLib::IsEmbeddedFileName(std::string_view fileName) noexcept {
  // The byte before the first dot of the base name decides: "libmysqld.so.21" ends the stem in 'd'
  // (embedded), while "libmysqlclient.so" does not. Without a dot the last byte is used; a name
  // starting with a dot is never embedded.
  std::string_view base = BaseName(fileName);
  size_t dot = base.find('.');
  if (dot == std::string_view::npos) dot = base.size();
  return dot > 0 && (base[dot - 1] == 'd' || base[dot - 1] == 'D');
}

void TMySQLLib::Load(std::string_view vendorHome, std::string_view vendorLib) {
  std::vector<std::string> candidates = Candidates(vendorHome, vendorLib);
  std::string firstError;
  for (const std::string& c : candidates) {
    // Clears any earlier message so the dlerror below belongs to this dlopen.
    dlerror();
    // RTLD_NOW resolves the library's own dependencies at load time, so a broken library fails
    // here rather than at its first call. RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    module_ = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_) {
      path_ = c;
      link_map* lm = nullptr;
      // Prefers the name in the link map, the file the loader actually chose, so the embedded and
      // libmariadb name tests see the resolved path. The candidate name stays when dlinfo gives
      // none.
      if (dlinfo(module_, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && *lm->l_name)
        path_ = lm->l_name;
      break;
    }
    // Only the first failure's message is kept, and it is reported under the first candidate's
    // name.
    if (firstError.empty()) {
      const char* err = dlerror();
      firstError = err ? err : "unknown error";
    }
  }
  if (!module_) {
    if (QKRaiseError(initiator_, kComponents, {candidates.front(), firstError + "\r\n"},
                     ecPhysCannotLoadVendorLibrary)) {
      // swallowed: every entry point stays a stub
      fns_ = TMySQLEntryPoints();
      // Bound to stubs instead of left null, so later calls raise the missing-entry-point error.
      // Resolve is skipped.
      for (const EntryInfo& e : kEntries) e.bindStub(fns_);
      return;
    }
  }
  // Symbols the library does not export stay null here; Resolve turns them into stubs.
  for (const EntryInfo& e : kEntries) {
    void* sym = dlsym(module_, e.name);
    if (sym) e.bind(fns_, sym);
  }
  Resolve(module_);
}

void TMySQLLib::Resolve(void* /*module*/) {
  // Null entries are what the client does not export; remember them before
  // binding the stubs.
  bool missing[TMySQLEntryPoints::Count];
  // Recorded before the stubs are bound: afterwards no entry is null any more, and the null test
  // could not tell missing from present.
  for (size_t i = 0; i < TMySQLEntryPoints::Count; ++i) missing[i] = kEntries[i].isNull(fns_);
  for (const EntryInfo& e : kEntries)
    if (e.isNull(fns_)) e.bindStub(fns_);

  // A required entry point that is missing fails the load; when an error
  // handler swallows it, the load stops there and the missing entries stay
  // bound to their stubs.
  auto raiseMissing = [this](size_t i) {
    return QKRaiseError(initiator_, kComponents,
                 {kEntries[i].name, "The MySQL client library does not export this entry point.\r\n"},
                 ecPhysCannotGetEntryPoint);
  };

  // Embedded or not is judged by file name only, which decides Required for the init and end
  // calls.
  embedded_ = IsEmbeddedFileName(path_);
  if (missing[ep_mysql_get_client_info]) {
    if (QKRaiseError(initiator_, kComponents,
                 {"mysql_get_client_info", "The MySQL client library does not export this entry point.\r\n"},
                 ecPhysCannotGetEntryPoint)) return;
  }
  // The client's version text; every later generation test derives from it.
  clientInfo_ = View(fns_.mysql_get_client_info());
  clientVersion_ = QKVersionNumber(clientInfo_);
  // Connector/C is recognised by exporting mariadb_get_infov or by a "libmariadb" file name.
  connectorC_ = !missing[ep_mariadb_get_infov] || StartsWithNoCase(BaseName(path_), "libmariadb");
  // A Connector/C library that reports 3.x is lifted to QK_MYSQL_V500, so Required and
  // ConnectFlags treat it as 5.0; other clients keep their own reported version.
  generation_ = connectorC_ ? std::max<int64_t>(clientVersion_, QK_MYSQL_V500) : clientVersion_;
  if (generation_ < QK_MYSQL_V320) {
    if (QKRaiseError(initiator_, kComponents, {int64_t(clientVersion_)}, ecMySQLUnsupportedVersion)) return;
  }
  // Required entries are checked in index order; the first missing one is raised, and a swallowed
  // raise ends the load there.
  for (size_t i = 0; i < TMySQLEntryPoints::Count; ++i)
    if (missing[i] && Required(i, generation_, embedded_) && raiseMissing(i)) return;

  if (embedded_) {
    // Only when this error is swallowed is serverStarted_ set, which makes the destructor call
    // mysql_server_end.
    if (QKRaiseError(initiator_, kComponents, {}, ecMySQLEmbeddedInit)) {
      serverStarted_ = true;  // swallowed: the server end function runs at the end
      return;
    }
  }
}

uint32_t TMySQLLib::ConnectFlags(bool useSSL, bool withDatabase) const noexcept {
  // CLIENT_FOUND_ROWS makes affected-row counts report matched rows, not only changed ones.
  uint32_t f = CLIENT_FOUND_ROWS | CLIENT_LONG_FLAG;
  if (withDatabase) f |= CLIENT_CONNECT_WITH_DB;
  if (useSSL) f |= CLIENT_SSL;
  // A 5.0-or-later generation, Connector/C included, asks for multi-statement texts and multiple
  // results. 4.1 gets the 4.1 protocol and transactions. Older clients get neither.
  if (generation_ >= QK_MYSQL_V500)
    f |= CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS | CLIENT_PROTOCOL_41;
  else if (generation_ >= QK_MYSQL_V410)
    f |= CLIENT_PROTOCOL_41 | CLIENT_TRANSACTIONS;
  return f;
}

// ---------------------------------------------------------------------------
// TMySQLField
// ---------------------------------------------------------------------------

void TMySQLField::GetInfo(TMySQLFieldInfo& out) const noexcept {
  // Reset first, so a null field yields an empty description.
  out = TMySQLFieldInfo();
  if (!field_) return;
  // The client's generation, not the server's, decides which struct layout field_ points at.
  const int64_t gen = result_.Generation();
  if (gen >= QK_MYSQL_V410) {
    // 4.1.0 is read with the 4.1.1 layout: the members used here sit at the
    // same places.
    const auto* f = static_cast<const MYSQL_FIELD*>(field_);
    out.name = View(f->name, f->name_length);
    // The original column name falls back to the alias when the client gives none or an empty one.
    out.origName = f->org_name && f->org_name_length ? View(f->org_name, f->org_name_length) : out.name;
    // The underlying table, not an alias of it.
    out.table = View(f->org_table, f->org_table_length);
    out.type = f->type;
    // The larger of the declared width and the longest value actually in the result.
    out.length = std::max<uint64_t>(f->length, f->max_length);
    out.flags = f->flags;
    out.decimals = f->decimals;
    // Only the 4.1 layout has a character set number; the older branches leave the default.
    out.charsetNr = f->charsetnr;
  } else if (gen >= QK_MYSQL_V400) {
    const auto* f = static_cast<const Field40*>(field_);
    out.name = View(f->name);
    out.origName = out.name;
    out.table = View(f->org_table);
    out.type = f->type;
    out.length = std::max<uint64_t>(f->length, f->max_length);
    out.flags = f->flags;
    out.decimals = f->decimals;
  } else {
    const auto* f = static_cast<const FieldBefore40*>(field_);
    out.name = View(f->name);
    out.origName = out.name;
    out.table = View(f->table);
    out.type = f->type;
    out.length = std::max<uint64_t>(f->length, f->max_length);
    out.flags = f->flags;
    out.decimals = f->decimals;
  }
}

// ---------------------------------------------------------------------------
// TMySQLSession
// ---------------------------------------------------------------------------

TMySQLSession::~TMySQLSession() {
  // Statements are detached after the disconnect, so their destructors find session_ null and
  // leave this object alone.
  Disconnect();
  std::lock_guard<std::mutex> g(pendingLock_);
  for (TMySQLStatement* st : statements_) st->session_ = nullptr;
}

void TMySQLSession::Init() {
  // A second Init replaces the handle, with all the cleanup of CloseHandle.
  if (handle_) CloseHandle();
  handle_ = Fns().mysql_init(nullptr);
  // A null handle is reported as 2008. When that is swallowed, Connect sees no handle and returns.
  if (!handle_ &&
      QKRaiseThrough(owner_, MySQLBuildException(2008, "The client library could not create a connection handle (out of memory)", {})))
    return;  // swallowed: the session stays without a handle
}

void TMySQLSession::CloseHandle() noexcept {
  info_.reset();
  connected_ = false;
  bulkSupported_ = false;
  preparedRows_ = false;
  // handle_ is cleared before closing, so nothing reached from here sees a half-closed handle.
  MYSQL* h = std::exchange(handle_, nullptr);
  if (h) {
    try {
      // Under the same process-wide lock as mysql_real_connect.
      std::lock_guard<std::mutex> g(TMySQLLib::ConnectLock());
      Fns().mysql_close(h);
    } catch (...) {
      QKShowCaught("MySQL session: closing the connection");
    }
  }
  // Closing the connection detached its statements: closing them now only
  // frees their memory.
  ClosePendingStatements();
  // Statements of still-living TMySQLStatement objects are collected under the lock and closed
  // outside it. Their stmt_ becomes null, so they cannot be closed twice and must be prepared
  // again.
  std::vector<MYSQL_STMT*> open;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    for (TMySQLStatement* st : statements_)
      if (st->stmt_) open.push_back(std::exchange(st->stmt_, nullptr));
  }
  for (MYSQL_STMT* st : open) {
    try {
      Fns().mysql_stmt_close(st);
    } catch (...) {
      QKShowCaught("MySQL session: closing a statement");
    }
  }
}

void TMySQLSession::ClosePendingStatements() noexcept {
  std::vector<MYSQL_STMT*> pending;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    // The swap empties the shared list under the lock, and the closes run without it, so other
    // threads may queue more statements meanwhile.
    pending.swap(pendingClose_);
  }
  for (MYSQL_STMT* st : pending) {
    try {
      Fns().mysql_stmt_close(st);
    } catch (...) {
      QKShowCaught("MySQL session: closing a statement closed while busy");
    }
  }
}

void TMySQLSession::CloseStatement(MYSQL_STMT* stmt) noexcept {
  if (!stmt) return;
  try {
    std::lock_guard<std::mutex> g(pendingLock_);
    // Queued first: whoever next holds the session closes it, because a statement handle must not
    // be closed while the connection is busy.
    pendingClose_.push_back(stmt);
  } catch (...) {
    return;  // out of memory: the server frees it with the connection
  }
  // Free session (no statement running, no open result): close at once;
  // otherwise the next statement's guard does it.
  if (stmtOwner_.load() == std::this_thread::get_id()) return;
  // Never blocks: another thread running a statement leaves the statement queued.
  if (!stmtLock_.try_lock()) return;
  // An open result still holds the connection, so the queue stays until the result is freed.
  if (!useOpen_.load()) ClosePendingStatements();
  stmtLock_.unlock();
}

void TMySQLSession::Disconnect() noexcept { CloseHandle(); }

void TMySQLSession::Connect(const TMySQLConnectParams& p) {
  // The handle is created on first use. When Init's error was swallowed, there is no handle and
  // nothing to connect.
  if (!handle_) Init();
  if (!handle_) return;
  // Closes the handle before raising, so a failed connect leaves no half-set session. Returns true
  // when an error handler swallowed the error, and the caller then stops.
  auto fail = [this](std::unique_ptr<EMySQLNativeException> e) {
    CloseHandle();
    return QKRaiseThrough(owner_, std::move(e));
  };
  auto nativeError = [this] {
    return MySQLBuildException(Fns().mysql_errno(handle_), View(Fns().mysql_error(handle_)), {});
  };

  // Options must be set before mysql_real_connect to take effect.
  if (!p.characterSet.empty()) SetOption(MYSQL_SET_CHARSET_NAME, p.characterSet.c_str());
  if (p.compress) SetOption(MYSQL_OPT_COMPRESS, nullptr);
  // A negative timeout sets no option and keeps the client default; 0 is passed as is.
  if (p.loginTimeout >= 0) {
    unsigned int t = unsigned(p.loginTimeout);
    SetOption(MYSQL_OPT_CONNECT_TIMEOUT, &t);
  }
  if (p.useSSL) {
    // Only Connector/C's option numbers are known here: TLS is required and
    // the server certificate verified, or the connect does not happen.
    if (!lib_.IsConnectorC()) {
      // Other clients cannot be asked to enforce TLS, so the handle is closed before reporting the
      // capability as unsupported.
      CloseHandle();
      if (QKCapabilityNotSupported(owner_, kComponents)) return;
    }
    // Key and certificate files are passed only when the call is exported and at least one file is
    // named.
    if (!Fns().IsMissing(ep_mysql_ssl_set) &&
        (!p.sslKey.empty() || !p.sslCert.empty() || !p.sslCA.empty() || !p.sslCAPath.empty())) {
      // An empty setting becomes null, which tells the client it is not given.
      auto c = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
      Fns().mysql_ssl_set(handle_, c(p.sslKey), c(p.sslCert), c(p.sslCA), c(p.sslCAPath), nullptr);
    }
    my_bool on = 1;
    // Both options must be accepted; otherwise the connect is not attempted.
    if (SetOption(MYSQL_OPT_SSL_ENFORCE, &on) != 0 ||
        SetOption(MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on) != 0) {
      if (fail(MySQLBuildException(QK_MYSQL_CR_SSL_CONNECTION_ERROR,
                               "The client library cannot require TLS with a verified server certificate",
                               {}))) return;
    }
  }

  const uint32_t flags = lib_.ConnectFlags(p.useSSL, !p.database.empty());
  MYSQL* r;
  {
    std::lock_guard<std::mutex> g(TMySQLLib::ConnectLock());
    // An empty host becomes null, letting the client use its default host.
    r = Fns().mysql_real_connect(handle_, p.host.empty() ? nullptr : p.host.c_str(),
                                 p.user.c_str(), p.password.c_str(),
                                 p.database.empty() ? nullptr : p.database.c_str(), p.port,
                                 nullptr, flags);
  }
  if (!r) {
    if (fail(nativeError())) return;
  }
  // connectSerial_ grows with each successful connect; statements keep the serial they were
  // prepared under in serial_.
  connected_ = true;
  ++connectSerial_;
  database_ = p.database;
  serverVersion_ = QKVersionNumber(View(Fns().mysql_get_server_info(handle_)));
  // Both detections need a live connection: they read server capabilities and the server version.
  bulkSupported_ = DetectBulk();
  preparedRows_ = DetectPreparedRows();
  // The server's version is known only after connecting. It is saved before CloseHandle so the
  // error can report it.
  if (serverVersion_ < QK_MYSQL_V320) {
    int64_t v = serverVersion_;
    CloseHandle();
    if (QKRaiseError(owner_, kComponents, {v}, ecMySQLUnsupportedVersion)) return;
  }
  if (p.useSSL) {
    // TLS counts as in use only when the server agreed on a cipher; a missing cipher call counts
    // as not encrypted.
    const char* cipher = Fns().IsMissing(ep_mysql_get_ssl_cipher) ? nullptr
                                                                    : Fns().mysql_get_ssl_cipher(handle_);
    if (!cipher || !*cipher) {
      if (fail(MySQLBuildException(QK_MYSQL_CR_SSL_CONNECTION_ERROR,
                               "TLS was required (UseSSL) but the connection is not encrypted", {}))) return;
    }
  }
  if (!p.characterSet.empty()) {
    // Servers before 5.5.3 have no utf8mb4; their utf8 is the same encoding
    // limited to the basic plane.
    std::string want = p.characterSet;
    if (QKSameTextNoCase(want, "utf8mb4") && serverVersion_ < 505030000) want = "utf8";
    // The character set is changed only when the connection's current one differs. An empty
    // current name always differs.
    if (!QKSameTextNoCase(CharacterSetName(), want)) {
      if (Fns().IsMissing(ep_mysql_set_character_set)) {
        if (fail(MySQLBuildException(2019, "The client library cannot set the connection character set to " + want, {}))) return;
      }
      if (Fns().mysql_set_character_set(handle_, want.c_str()) != 0) {
        if (fail(nativeError())) return;
      }
    }
  }
}

bool TMySQLSession::DetectBulk() noexcept {
  // Connector/C's prepared-statement calls and bulk execution; MySQL
  // servers (CLIENT_MYSQL) and MariaDB before 10.2 lack the extended
  // capability.
  if (!lib_.IsConnectorC()) return false;
  // Every call of the bulk path must be exported, or the bulk path is off.
  for (size_t i : {size_t(ep_mysql_stmt_init), size_t(ep_mysql_stmt_prepare),
                   size_t(ep_mysql_stmt_param_count), size_t(ep_mysql_stmt_attr_set),
                   size_t(ep_mysql_stmt_bind_param), size_t(ep_mysql_stmt_execute),
                   size_t(ep_mysql_stmt_affected_rows), size_t(ep_mysql_stmt_errno),
                   size_t(ep_mysql_stmt_error), size_t(ep_mysql_stmt_close), size_t(ep_mariadb_get_infov)})
    if (Fns().IsMissing(i)) return false;
  try {
    unsigned long caps = 0;
    size_t extCaps = 0;
    if (Fns().mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) != 0) return false;
    // A server that reports CLIENT_MYSQL never gets bulk execution, whatever else it reports.
    if (caps & CLIENT_MYSQL) return false;
    if (Fns().mariadb_get_infov(handle_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extCaps) != 0)
      return false;
    // The extended word holds the upper half of the 64-bit capability flags, so the flag is
    // shifted down by 32 before the test.
    return (extCaps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
  } catch (...) {
    return false;
  }
}

bool TMySQLSession::DetectPreparedRows() const noexcept {
  // Connector/C's statement calls (the column layout of its binds is the
  // one of the installed headers) and a server of the 4.1 protocol.
  if (!lib_.IsConnectorC() || serverVersion_ < QK_MYSQL_V411) return false;
  // Every statement and result call of the prepared path must be exported; one missing call
  // disables it.
  for (size_t i : {size_t(ep_mysql_stmt_init), size_t(ep_mysql_stmt_prepare),
                   size_t(ep_mysql_stmt_param_count), size_t(ep_mysql_stmt_bind_param),
                   size_t(ep_mysql_stmt_execute), size_t(ep_mysql_stmt_errno), size_t(ep_mysql_stmt_error),
                   size_t(ep_mysql_stmt_close), size_t(ep_mysql_stmt_result_metadata),
                   size_t(ep_mysql_stmt_bind_result), size_t(ep_mysql_stmt_store_result),
                   size_t(ep_mysql_stmt_fetch), size_t(ep_mysql_stmt_fetch_column),
                   size_t(ep_mysql_stmt_free_result)})
    if (Fns().IsMissing(i)) return false;
  return true;
}

// --- Statement guard -------------------------------------------------------

void TMySQLSession::RaiseBusy(IQKUnknown* ctx) {
  // Raised or swallowed, the statement must not run: the abort below.
  static_cast<void>(QKRaiseError(ctx ? ctx : owner_, kComponents,
                                 {"A result set is still open on the connection (read it to its end or close it "
                                  "before running another statement)"},
                                 ecMySQLConnectionBusy));
  throw EQKAbort();
}

TMySQLSession::TStatementGuard::TStatementGuard(TMySQLSession& s, IQKUnknown* ctx, bool takeOver)
    : s_(s) {
  // The same thread already holding the lock would deadlock on it, so this is reported as busy
  // instead.
  if (s.stmtOwner_.load() == std::this_thread::get_id()) s.RaiseBusy(ctx);
  // A different thread blocks here until the running statement's guard is released.
  s.stmtLock_.lock();
  // The lock is released before RaiseBusy throws, so an open result never leaves the lock held.
  // takeOver skips this test for the owner of that result.
  if (!takeOver && s.useOpen_.load()) {
    s.stmtLock_.unlock();
    s.RaiseBusy(ctx);
  }
  // The owner id lets the reentry test above and CloseStatement recognise the holding thread.
  s.stmtOwner_.store(std::this_thread::get_id());
  held_ = true;
  // Deferred statement closes run only when no result is left open on the connection.
  if (!takeOver && !s.useOpen_.load()) s.ClosePendingStatements();
}

TMySQLSession::TStatementGuard::~TStatementGuard() {
  if (!held_) return;
  // The owner is cleared before unlocking, so the next holder never sees the previous thread's id.
  s_.stmtOwner_.store(std::thread::id());
  s_.stmtLock_.unlock();
}

// Called by TMySQLResult::Free when that result held the session.
void TMySQLSession::ReleaseUse() noexcept { useOpen_.store(false); }

// --- Statements ------------------------------------------------------------

void TMySQLSession::Check(int rc, IQKUnknown* ctx, std::string_view commandText, bool secret) {
  if (rc == 0) return;
  // A -1 with no error number raises nothing. Any other non-zero code, or -1 with an error number,
  // raises the native error.
  if ((rc != -1 || Fns().mysql_errno(handle_) != 0) && RaiseNative(ctx, commandText, secret)) return;
}

bool TMySQLSession::RaiseNative(IQKUnknown* ctx, std::string_view commandText, bool secret) {
  // Returns whether an error handler swallowed the error; a null ctx falls back to the session's
  // owner.
  return QKRaiseThrough(ctx ? ctx : owner_,
                 MySQLBuildException(Fns().mysql_errno(handle_), View(Fns().mysql_error(handle_)),
                                     commandText, secret));
}

void TMySQLSession::Query(std::string_view text, IQKUnknown* ctx, std::string_view offsetText,
                          bool secret) {
  // The previous statement's info text never survives into this one.
  info_.reset();
  if (!handle_ || !connected_) {
    if (QKRaiseError(ctx ? ctx : owner_, kComponents, {}, ecPhysConnectionMustBeActive)) throw EQKAbort();
  }
  // The length is passed along with the text, so zero bytes inside string literals reach the
  // server.
  int rc = Fns().mysql_real_query(handle_, text.data(), static_cast<unsigned long>(text.size()));
  if (rc != 0) {
    // When offsetText is given, the syntax-error offset is computed against it instead of the text
    // sent.
    Check(rc, ctx, offsetText.empty() ? text : offsetText, secret);
    throw EQKAbort();  // swallowed: the statement did not run
  }
  const char* infoText = Fns().mysql_info(handle_);
  // Kept as a one-entry error list the caller may read; an empty info text leaves info_ null.
  if (infoText && *infoText) {
    info_ = std::make_unique<EMySQLNativeException>(QKErrorPrefix(kComponents));
    info_->Append(TQKDBError(1, -1, dkOther, std::string(), infoText, 0));
  }
}

std::unique_ptr<TMySQLResult> TMySQLSession::TakeResult(IQKUnknown* ctx, TMySQLResultMode mode) {
  const bool use = mode == TMySQLResultMode::rmUse;
  // Use mode streams rows from the server; store mode reads all rows to the client before
  // returning.
  MYSQL_RES* res = use ? Fns().mysql_use_result(handle_) : Fns().mysql_store_result(handle_);
  if (!res) {
    // Swallowed: abort, so no caller reads on to a next result.
    if (Fns().mysql_errno(handle_) != 0 && RaiseNative(ctx)) throw EQKAbort();
    return nullptr;  // a statement without rows
  }
  auto r = std::make_unique<TMySQLResult>(*this, res, use);
  // A use-mode result, and a result followed by further results, hold the
  // session until they are freed.
  if (use || HasMore()) {
    r->holds_ = true;
    useOpen_.store(true);
  }
  return r;
}

std::unique_ptr<TMySQLResult> TMySQLSession::StoreResult(IQKUnknown* ctx) {
  return TakeResult(ctx, TMySQLResultMode::rmStore);
}

std::unique_ptr<TMySQLResult> TMySQLSession::UseResult(IQKUnknown* ctx) {
  return TakeResult(ctx, TMySQLResultMode::rmUse);
}

bool TMySQLSession::MoreResults() noexcept {
  info_.reset();
  return HasMore();
}

bool TMySQLSession::HasMore() const noexcept {
  // A client without the call, older than 4.1, never reports further results; a throwing stub
  // counts as none.
  if (!handle_ || Fns().IsMissing(ep_mysql_more_results)) return false;
  try {
    return Fns().mysql_more_results(handle_) != 0;
  } catch (...) {
    return false;
  }
}

bool TMySQLSession::NextResult(IQKUnknown* ctx) {
  info_.reset();
  if (!handle_ || Fns().IsMissing(ep_mysql_next_result)) return false;
  int rc = Fns().mysql_next_result(handle_);
  // 0 means a next result is ready, a positive value means a later statement failed, and -1 means
  // there are no more.
  if (rc == 0) return true;
  if (rc > 0) {
    if (RaiseNative(ctx)) throw EQKAbort();
  }
  return false;
}

void TMySQLSession::DrainResults(IQKUnknown* ctx) {
  // Only the first error is kept, and it is raised after the loop, so every remaining result is
  // read and freed first.
  std::unique_ptr<EMySQLNativeException> first;
  while (HasMore()) {
    int rc = Fns().mysql_next_result(handle_);
    if (rc > 0) {
      if (!first)
        first = MySQLBuildException(Fns().mysql_errno(handle_), View(Fns().mysql_error(handle_)), {});
      break;  // the server runs no statement after a failed one
    }
    // -1: no further results.
    if (rc != 0) break;
    MYSQL_RES* r = Fns().mysql_store_result(handle_);
    if (r) {
      Fns().mysql_free_result(r);
    } else if (Fns().mysql_errno(handle_) != 0 && !first) {
      first = MySQLBuildException(Fns().mysql_errno(handle_), View(Fns().mysql_error(handle_)), {});
    }
  }
  if (first) {
    if (QKRaiseThrough(ctx ? ctx : owner_, std::move(first))) throw EQKAbort();
  }
}

std::unique_ptr<TMySQLResult> TMySQLSession::Open(std::string_view text, IQKUnknown* ctx,
                                                  TMySQLResultMode mode, std::string_view offsetText) {
  TStatementGuard g(*this, ctx);
  Query(text, ctx, offsetText);
  // Statements without rows are skipped: for "UPDATE ...; SELECT ..." the SELECT's result is
  // returned. The guard ends with the call, and the result's holds_ keeps the session.
  for (;;) {
    std::unique_ptr<TMySQLResult> r = TakeResult(ctx, mode);
    if (r) return r;
    // A statement without rows: the first result set of a multi-statement
    // text may still follow.
    if (!MoreResults() || !NextResult(ctx)) return nullptr;
  }
}

int64_t TMySQLSession::Execute(std::string_view text, IQKUnknown* ctx, std::string_view offsetText,
                               bool secret) {
  TStatementGuard g(*this, ctx);
  Query(text, ctx, offsetText, secret);
  int64_t count = 0;
  // A statement that does return rows has them read and discarded, and the count stays 0.
  MYSQL_RES* r = Fns().mysql_store_result(handle_);
  if (r) {
    Fns().mysql_free_result(r);
  } else if (Fns().mysql_errno(handle_) != 0) {
    if (RaiseNative(ctx, {}, secret)) throw EQKAbort();
  } else {
    // Only the first statement's count is returned; -1 becomes 0, after raising when an error
    // number is set.
    count = AffectedRows();
    if (count < 0) {
      if (Fns().mysql_errno(handle_) != 0) {
        if (RaiseNative(ctx, {}, secret)) throw EQKAbort();
      }
      count = 0;
    }
  }
  // Further statements of a multi-statement text are drained, and an error among them is raised
  // after the count is known.
  DrainResults(ctx);
  return count;
}

std::unique_ptr<TMySQLResult> TMySQLSession::NextResultSet(std::unique_ptr<TMySQLResult> current,
                                                           IQKUnknown* ctx, TMySQLResultMode mode) {
  // The session is held by `current` (or by nobody): take it over for the
  // advance.
  TStatementGuard g(*this, ctx, true);
  if (current) {
    // Not drained: the following results are the ones wanted next.
    current->Free(false);
    current.reset();
  }
  // Results without rows are skipped until one has rows or none are left.
  while (MoreResults() && NextResult(ctx)) {
    std::unique_ptr<TMySQLResult> r = TakeResult(ctx, mode);
    if (r) return r;
  }
  return nullptr;
}

size_t TMySQLSession::Escape(char* dst, const char* src, size_t len) {
  // dst needs room for 2 * len + 1 bytes, the client's escaping rule.
  unsigned long n = Fns().mysql_real_escape_string(handle_, dst, src, static_cast<unsigned long>(len));
  // The client signals failure by returning unsigned -1.
  if (n == static_cast<unsigned long>(-1)) {
    if (QKRaiseThrough(owner_, MySQLBuildException(2000, "The client library could not escape a string value for the connection's character set", {}))) throw EQKAbort();
  }
  return size_t(n);
}

int64_t TMySQLSession::AffectedRows() const noexcept {
  my_ulonglong v = Fns().mysql_affected_rows(handle_);
  // The client's unsigned -1 becomes -1.
  return v == static_cast<my_ulonglong>(-1) ? -1 : static_cast<int64_t>(v);
}

uint64_t TMySQLSession::InsertId() const noexcept { return Fns().mysql_insert_id(handle_); }

std::string TMySQLSession::ClientInfo() const { return lib_.ClientInfo(); }

std::string TMySQLSession::ServerInfo() const {
  return handle_ ? std::string(View(Fns().mysql_get_server_info(handle_))) : std::string();
}

std::string TMySQLSession::CharacterSetName() const {
  // Without the call, or without a handle, the name is empty.
  if (!handle_ || Fns().IsMissing(ep_mysql_character_set_name)) return {};
  return std::string(View(Fns().mysql_character_set_name(handle_)));
}

void TMySQLSession::SetCharacterSet(std::string_view name, IQKUnknown* ctx) {
  if (Fns().IsMissing(ep_mysql_set_character_set)) {
    if (QKCapabilityNotSupported(ctx ? ctx : owner_, kComponents)) return;
  }
  // Taken after the capability check, so an unsupported call never waits on or holds the session.
  TStatementGuard g(*this, ctx);
  std::string n(name);
  if (Fns().mysql_set_character_set(handle_, n.c_str()) != 0 && RaiseNative(ctx)) return;
}

int TMySQLSession::SetOption(mysql_option option, const void* arg) noexcept {
  try {
    // Non-zero means the client rejected the option; a throwing stub also gives -1.
    return Fns().mysql_options(handle_, option, arg);
  } catch (...) {
    return -1;
  }
}

// ---------------------------------------------------------------------------
// TMySQLStatement
// ---------------------------------------------------------------------------

TMySQLStatement::TMySQLStatement(TMySQLSession& session) : session_(&session) {
  // Registered under the session's lock, so CloseHandle and the session destructor can reach this
  // statement.
  std::lock_guard<std::mutex> g(session.pendingLock_);
  session.statements_.push_back(this);
}

TMySQLStatement::~TMySQLStatement() {
  // A detached statement has nothing left to close.
  if (!session_) return;
  {
    std::lock_guard<std::mutex> g(session_->pendingLock_);
    auto& v = session_->statements_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  // Goes through CloseStatement, so the close is deferred while the connection is busy.
  if (stmt_) session_->CloseStatement(std::exchange(stmt_, nullptr));
}

bool TMySQLStatement::Prepare(std::string_view text, IQKUnknown* ctx) {
  if (!session_) return false;
  // A statement prepared before is dropped first, even when this prepare fails.
  if (stmt_) session_->CloseStatement(std::exchange(stmt_, nullptr));
  paramCount_ = 0;
  // False tells the caller that no server-side statement is available.
  if (!session_->BulkSupported() && !session_->PreparedRowsSupported()) return false;
  TMySQLSession::TStatementGuard g(*session_, ctx);
  const TMySQLEntryPoints& f = session_->Fns();
  MYSQL_STMT* st = f.mysql_stmt_init(session_->Handle());
  if (!st) return false;
  if (f.mysql_stmt_prepare(st, text.data(), static_cast<unsigned long>(text.size())) != 0) {
    f.mysql_stmt_close(st);  // the session is held: closing is safe now
    return false;
  }
  stmt_ = st;
  // The connection this handle belongs to; a later reconnect changes ConnectSerial.
  serial_ = session_->ConnectSerial();
  paramCount_ = f.mysql_stmt_param_count(st);
  return true;
}

int64_t TMySQLStatement::ExecuteArray(MYSQL_BIND* binds, unsigned rows, IQKUnknown* ctx,
                                      std::string_view offsetText) {
  TMySQLSession::TStatementGuard g(*session_, ctx);
  session_->info_.reset();
  const TMySQLEntryPoints& f = session_->Fns();
  auto raise = [&] {
    // Stops either way: a swallowed error ends in the silent abort below.
    (void)QKRaiseThrough(ctx ? ctx : session_->Owner(),
                   MySQLBuildException(f.mysql_stmt_errno(stmt_), View(f.mysql_stmt_error(stmt_)), offsetText));
    throw EQKAbort();
  };
  // STMT_ATTR_ARRAY_SIZE makes each bind hold an array of `rows` values, sent as one execution.
  unsigned int size = rows;
  if (f.mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &size) != 0) raise();
  if (f.mysql_stmt_bind_param(stmt_, binds) != 0) raise();
  if (f.mysql_stmt_execute(stmt_) != 0) raise();
  const my_ulonglong n = f.mysql_stmt_affected_rows(stmt_);
  // An unknown count, unsigned -1, becomes 0.
  return n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(n);
}

void TMySQLStatement::Raise(IQKUnknown* ctx, std::string_view offsetText) {
  const TMySQLEntryPoints& f = session_->Fns();
  // Stops either way: a swallowed error ends in the silent abort below.
  (void)QKRaiseThrough(ctx ? ctx : session_->Owner(),
                       MySQLBuildException(f.mysql_stmt_errno(stmt_), View(f.mysql_stmt_error(stmt_)), offsetText));
  throw EQKAbort();
}

std::unique_ptr<TMySQLResult> TMySQLStatement::ExecuteQuery(MYSQL_BIND* binds, IQKUnknown* ctx,
                                                            std::string_view offsetText) {
  TMySQLSession::TStatementGuard g(*session_, ctx);
  session_->info_.reset();
  const TMySQLEntryPoints& f = session_->Fns();
  // Null binds keep what was bound before, or suit a statement without parameters.
  if (binds && f.mysql_stmt_bind_param(stmt_, binds) != 0) Raise(ctx, offsetText);
  if (f.mysql_stmt_execute(stmt_) != 0) Raise(ctx, offsetText);
  MYSQL_RES* meta = f.mysql_stmt_result_metadata(stmt_);
  if (!meta) {
    // No metadata and no error: the statement returns no rows.
    if (f.mysql_stmt_errno(stmt_) != 0) Raise(ctx, offsetText);
    return nullptr;  // no result set
  }
  // A describe-only result: its Fetch returns false and its Free never drains. Rows come through
  // this statement's Fetch and FetchColumn.
  auto r = std::make_unique<TMySQLResult>(*session_, meta, false, true);
  // All rows to the client now: the session takes other statements while
  // the rows are read.
  if (f.mysql_stmt_store_result(stmt_) != 0) Raise(ctx, offsetText);
  return r;
}

void TMySQLStatement::BindResult(MYSQL_BIND* binds, IQKUnknown* ctx) {
  if (session_->Fns().mysql_stmt_bind_result(stmt_, binds) != 0) Raise(ctx);
}

bool TMySQLStatement::Fetch(IQKUnknown* ctx) {
  const int rc = session_->Fns().mysql_stmt_fetch(stmt_);
  // A truncated row still counts as a row; the caller reads the rest of a column with FetchColumn.
  if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) return true;
  if (rc == MYSQL_NO_DATA) return false;
  Raise(ctx);
}

void TMySQLStatement::FetchColumn(MYSQL_BIND& bind, unsigned column, unsigned long offset, IQKUnknown* ctx) {
  // offset is the byte within the column's value where reading starts, for long values read in
  // pieces.
  if (session_->Fns().mysql_stmt_fetch_column(stmt_, &bind, column, offset) != 0) Raise(ctx);
}

uint64_t TMySQLStatement::RowCount() const noexcept {
  // Without a statement, session or the call, the count is 0.
  if (!stmt_ || !session_ || session_->Fns().IsMissing(ep_mysql_stmt_num_rows)) return 0;
  try {
    return session_->Fns().mysql_stmt_num_rows(stmt_);
  } catch (...) {
    return 0;
  }
}

void TMySQLStatement::FreeResult() noexcept {
  if (!stmt_ || !session_) return;
  try {
    session_->Fns().mysql_stmt_free_result(stmt_);
  } catch (...) {
    QKShowCaught("MySQL statement: freeing its result");
  }
}

// ---------------------------------------------------------------------------
// TMySQLResult
// ---------------------------------------------------------------------------

TMySQLResult::TMySQLResult(TMySQLSession& session, MYSQL_RES* res, bool useMode, bool describeOnly) noexcept
    : session_(session), res_(res), useMode_(useMode), describeOnly_(describeOnly) {
  try {
    // A throwing stub leaves the result with no columns.
    fieldCount_ = session.Fns().mysql_num_fields(res);
  } catch (...) {
    fieldCount_ = 0;
  }
}

// Destroying a result drains the later results of its text, so the connection is free again.
TMySQLResult::~TMySQLResult() { Free(true); }

void TMySQLResult::Free(bool drain) noexcept {
  if (!res_) return;
  // res_ is cleared first, so a second Free returns at once.
  MYSQL_RES* r = std::exchange(res_, nullptr);
  row_ = nullptr;
  lengths_ = nullptr;
  try {
    const TMySQLEntryPoints& f = session_.Fns();
    f.mysql_free_result(r);  // a use-mode result reads its remaining rows
    // Later results of a multi-statement text are read and freed. This is skipped for
    // describe-only results, whose metadata belongs to a prepared statement.
    if (drain && !describeOnly_ && session_.Handle()) {
      MYSQL* h = session_.Handle();
      while (!f.IsMissing(ep_mysql_more_results) && f.mysql_more_results(h) &&
             f.mysql_next_result(h) == 0) {
        if (MYSQL_RES* next = f.mysql_store_result(h)) f.mysql_free_result(next);
      }
    }
  } catch (...) {
    QKShowCaught("MySQL result: freeing the result");
  }
  // The session is released only by the result that held it, and only once.
  if (std::exchange(holds_, false)) session_.ReleaseUse();
}

// One TMySQLField is reused: each call repoints it, so a reference from an earlier call now
// describes the latest column. An out-of-range index gives an empty description.
TMySQLField& TMySQLResult::Fields(unsigned index) noexcept {
  const void* f = nullptr;
  if (res_ && index < fieldCount_) {
    try {
      f = session_.Fns().mysql_fetch_field_direct(res_, index);
    } catch (...) {
      QKShowCaught("MySQL result: describing a column");
    }
  }
  field_.PointAt(f);
  return field_;
}

bool TMySQLResult::Fetch(IQKUnknown* ctx) {
  if (!res_ || describeOnly_) return false;
  const TMySQLEntryPoints& f = session_.Fns();
  // row_ and lengths_ stay valid until the next Fetch or Free.
  row_ = f.mysql_fetch_row(res_);
  if (row_) {
    lengths_ = f.mysql_fetch_lengths(res_);
    return true;
  }
  lengths_ = nullptr;
  // The end of the rows, or an error an error handler swallowed: no row either way.
  if (session_.Handle() && f.mysql_errno(session_.Handle()) != 0 && session_.RaiseNative(ctx)) return false;
  return false;
}

}  // namespace qk
