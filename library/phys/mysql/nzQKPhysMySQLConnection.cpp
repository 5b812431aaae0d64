// The MySQL connection: connect, transactions, password change, metadata,
// generator and the catalog source.
#include "phys/mysql/nzQKPhysMySQLConnection.h"

#include "phys/mysql/nzQKPhysMySQLCommand.h"
#include "phys/mysql/nzQKPhysMySQLDriver.h"
#include "phys/mysql/nzQKPhysMySQLParse.h"
#include "phys/mysql/nzQKPhysMySQLText.h"
#include "phys/nzQKPhysMySQLMetaGenerator.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

// ---------------------------------------------------------------------------
// Catalog source: runs a catalog query through a catalog command of the
// connection. Holds the connection by a raw pointer that the connection
// clears (under its metadata lock) before it goes away.
// ---------------------------------------------------------------------------
class TQKPhysMySQLConnection::TSource final : public TQKComObject, public IQKPhysMetaInfoSource {
 public:
  // Stores the connection pointer as is; a reference is taken only later, in Conn(), for the
  // length of one call.
  explicit TSource(TQKPhysMySQLConnection* c) : conn_(c) {}
  // Answers IQKPhysMetaInfoSource itself and leaves every other interface to the base object.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKPhysMetaInfoSource);
    return TQKComObject::QueryInterface(iid);
  }
  // Called by DropMetadataCache. Clearing under lock_ means a concurrent Conn() gets either the
  // live connection or null.
  void Detach() noexcept {
    std::lock_guard g(lock_);
    conn_ = nullptr;
  }

  // Each request builds a fresh metadata command of the connection, copies the request's kind,
  // filters and names into it, then prepares, opens and fetches it into `into`, and disconnects
  // it.
  void FetchMetaInfo(const TQKPhysMetaInfoRequest& r, TQKDatSTable& into) override {
    TQKPtr<TQKPhysMySQLConnection> conn = Conn();
    // After Detach there is no connection, so a request raises MetaInfoSourceMissing instead of
    // running.
    if (!conn) QKPhysSQLThrow(TQKPhysSQLError::MetaInfoSourceMissing);
    TQKPtr<IQKPhysCommand> cmd = conn->CreateMetaInfoCommand();
    TQKPtr<IQKPhysMetaInfoCommand> mi = QKSupports<IQKPhysMetaInfoCommand>(cmd.Get());
    mi->SetMetaInfoKind(r.kind);
    mi->SetTableKinds(r.tableKinds);
    mi->SetObjectScopes(r.scopes);
    mi->SetWildcard(r.wildcard);
    cmd->SetCatalogName(r.catalog);
    cmd->SetSchemaName(r.schema);
    cmd->SetBaseObjectName(r.baseObject);
    // The command text is the object name, or the base object when no object is given: object ""
    // with base object "orders" sends "orders".
    std::string text = r.object.empty() ? r.baseObject : r.object;
    cmd->SetCommandText(text);
    cmd->Prepare();
    cmd->Open();
    // Rows are fetched only when Open left the command open; otherwise nothing is written into
    // `into`.
    if (cmd->State() == cmdOpen) cmd->Fetch(&into, true);
    cmd->Disconnect();
  }

  // Only an empty catalog is filled, and only while connected; it takes the session's current
  // database. In every other case the name is left unchanged and no error is raised.
  void CompleteNameDefaults(TQKPhysParsedName& name) override {
    TQKPtr<TQKPhysMySQLConnection> conn = Conn();
    if (conn && name.catalog.empty() && conn->State() == csConnected) name.catalog = conn->Session().Database();
  }

 private:
  // The reference is taken while lock_ is held, so Detach cannot clear the pointer between reading
  // it and wrapping it.
  TQKPtr<TQKPhysMySQLConnection> Conn() {
    std::lock_guard g(lock_);
    return TQKPtr<TQKPhysMySQLConnection>(conn_);
  }
  std::mutex lock_;
  TQKPhysMySQLConnection* conn_;
};

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------
TQKPhysMySQLConnection::TQKPhysMySQLConnection(TQKPhysMySQLDriver& driver,
                                               std::shared_ptr<TQKPhysConnectionHost> host)
    : TQKPhysConnection(driver, std::move(host)), lib_(driver.Lib()) {}

// The metadata cache is dropped first, so the source is detached before the session goes away.
TQKPhysMySQLConnection::~TQKPhysMySQLConnection() {
  DropMetadataCache();
  if (session_) session_->Disconnect();
}

// Raises MetaInfoSourceMissing when there is no session or it is no longer connected, so callers
// never get a dead session.
TMySQLSession& TQKPhysMySQLConnection::Session() {
  if (!session_ || !session_->Connected()) QKPhysSQLThrow(TQKPhysSQLError::MetaInfoSourceMissing);
  return *session_;
}

// Texts are keyed by their hash, so two texts with the same hash share one entry. At 4096 entries
// the whole table is cleared. A first sighting stores kTextSeen and answers kTextNew; later calls
// answer the stored state, which is kTextSeen or kTextPrefersTexts.
uint8_t TQKPhysMySQLConnection::NoteOpened(std::string_view text) {
  const size_t h = std::hash<std::string_view>{}(text);
  std::lock_guard<std::mutex> g(openedLock_);
  if (opened_.size() >= 4096) opened_.clear();
  auto [it, added] = opened_.try_emplace(h, kTextSeen);
  return added ? kTextNew : it->second;
}

// Inserts the entry or overwrites it, so every later NoteOpened of this text answers
// kTextPrefersTexts.
void TQKPhysMySQLConnection::PreferTexts(std::string_view text) {
  const size_t h = std::hash<std::string_view>{}(text);
  std::lock_guard<std::mutex> g(openedLock_);
  opened_[h] = kTextPrefersTexts;
}

// Answers null when there is no session.
const EQKError* TQKPhysMySQLConnection::GetCliObj() {
  return session_ ? session_->InfoException() : nullptr;
}

void TQKPhysMySQLConnection::InternalConnect() {
  TQKPtr<IQKStanConnectionDef> def = ConnectionDef();
  TMySQLConnectParams p;
  // A parameter counts only when a definition exists and its value is a non-empty string.
  auto has = [&](std::string_view name) { return def && !def->GetAsString(name).empty(); };
  // Host; older demo files name it Server.
  if (has("Host")) p.host = def->GetAsString("Host");
  else if (has("Server")) p.host = def->GetAsString("Server");
  // Without a Port parameter the port is 3306.
  p.port = has("Port") ? uint32_t(def->GetAsInteger("Port")) : 3306u;
  if (def) {
    p.database = def->GetDatabase();
    p.user = def->GetUserName();
    p.password = def->GetPassword();
  }
  p.compress = has("Compress") && def->GetAsBoolean("Compress");
  if (has("LoginTimeout")) p.loginTimeout = def->GetAsInteger("LoginTimeout");
  p.useSSL = has("UseSSL") && def->GetAsBoolean("UseSSL");
  if (has("CharacterSet")) p.characterSet = def->GetAsString("CharacterSet");

  // Store mode is the default. "Use" and "Choose" are matched without regard to case, and any
  // other value keeps store mode.
  resultMode_ = TQKMySQLResultMode::rmStore;
  if (has("ResultMode")) {
    std::string m = def->GetAsString("ResultMode");
    if (QKSameTextNoCase(m, "Use")) resultMode_ = TQKMySQLResultMode::rmUse;
    else if (QKSameTextNoCase(m, "Choose")) resultMode_ = TQKMySQLResultMode::rmChoose;
  }

  // Prepared SELECTs stay on unless the definition gives PreparedSelects as false.
  preparedSelects_ = !has("PreparedSelects") || def->GetAsBoolean("PreparedSelects");

  IQKUnknown* self = static_cast<IQKPhysConnection*>(this);
  session_ = std::make_unique<TMySQLSession>(lib_, self);
  // Any failure after the session is created disconnects it and then rethrows, so a half-connected
  // session is not kept.
  try {
    clientVersion_ = lib_.ClientVersion();
    session_->Init();
    session_->Connect(p);
    serverVersion_ = session_->ServerVersion();
    ReadServerSettings();
    TQKTxOptions* tx = TxOptions();
    if (has("TransIsolation")) tx->SetIsolationName(def->GetAsString("TransIsolation"));
    if (has("AutoCommit")) tx->SetAutoCommit(def->GetAsBoolean("AutoCommit"));
    // Only the options that were set are sent to the server, and their changed flags are then
    // cleared.
    if (tx->Changed() != 0) {
      InternalTxChanged();
      tx->ClearChanged();
    }
  } catch (...) {
    InternalDisconnect();
    throw;
  }
}

void TQKPhysMySQLConnection::ReadServerSettings() {
  IQKUnknown* self = static_cast<IQKPhysConnection*>(this);
  std::unique_ptr<TMySQLResult> r =
      session_->Open("SELECT @@max_allowed_packet, @@lower_case_table_names, @@sql_mode", self);
  // Without a row the defaults of the packet limit, name case and escaping are kept.
  if (!r || !r->Fetch(self)) return;
  const char* v;
  size_t n;
  uint64_t packet = 0;
  // Values of 1024 or less are ignored. Worked example: a max_allowed_packet of 4194304 gives a
  // statement limit of 4194240 bytes.
  if (r->GetData(0, v, n) && MySQLParseInt(v, n, packet) && packet > 1024) {
    // Room for the packet header and the command byte.
    maxStatementBytes_ = size_t(packet - 64);
  }
  int64_t lower = 0;
  if (r->GetData(1, v, n) && MySQLParseInt(v, n, lower)) nameCase_ = QKMySQLNameCaseOf(lower);
  if (r->GetData(2, v, n)) {
    // The mode is upper-cased first, so the flag is found whatever case the server reports.
    std::string mode = QKUpperAscii(std::string_view(v, n));
    backslashEscapes_ = mode.find("NO_BACKSLASH_ESCAPES") == std::string::npos;
  }
}

// Does nothing beyond dropping the metadata cache when there is no session.
void TQKPhysMySQLConnection::InternalDisconnect() {
  DropMetadataCache();
  if (!session_) return;
  session_->Disconnect();
  session_.reset();
}

TQKPtr<IQKPhysCommand> TQKPhysMySQLConnection::InternalCreateCommand() {
  return TQKPtr<IQKPhysCommand>(static_cast<IQKPhysCommand*>(new TQKPhysMySQLCommand(*this)));
}

// Goes through Session(), so it raises when the connection is down; `secret` is passed on to the
// session's Execute.
void TQKPhysMySQLConnection::RunText(std::string_view text, bool secret) {
  Session().Execute(text, static_cast<IQKPhysConnection*>(this), {}, secret);
}

void TQKPhysMySQLConnection::InternalTxBegin(uint32_t) { RunText("BEGIN"); }
void TQKPhysMySQLConnection::InternalTxCommit(uint32_t) { RunText("COMMIT"); }
void TQKPhysMySQLConnection::InternalTxRollback(uint32_t) { RunText("ROLLBACK"); }

void TQKPhysMySQLConnection::InternalTxSetSavepoint(const std::string& name) {
  if (serverVersion_ < QK_MYSQL_V410) {
    // Swallowed: abort all the same, so no savepoint is recorded as done.
    if (QKRaiseError(static_cast<IQKPhysConnection*>(this), {"Phys", "MySQL"}, {}, ecPhysCapabilityNotSupported))
      throw EQKAbort();
  }
  std::string t = "SAVEPOINT ";
  // The savepoint name is appended as an identifier rather than as raw text.
  MySQLAppendIdentifier(t, name);
  RunText(t);
}

void TQKPhysMySQLConnection::InternalTxRollbackSavepoint(const std::string& name) {
  if (serverVersion_ < QK_MYSQL_V410) {
    // Swallowed: abort all the same, so no savepoint is recorded as done.
    if (QKRaiseError(static_cast<IQKPhysConnection*>(this), {"Phys", "MySQL"}, {}, ecPhysCapabilityNotSupported))
      throw EQKAbort();
  }
  std::string t = "ROLLBACK TO SAVEPOINT ";
  MySQLAppendIdentifier(t, name);
  RunText(t);
}

void TQKPhysMySQLConnection::InternalTxChanged() {
  TQKTxOptions* o = TxOptions();
  uint8_t changed = o->Changed();
  // Autocommit is sent before the isolation level when both are set.
  if (changed & TQKTxOptions::cbAutoCommit) RunText(o->AutoCommit() ? "SET AUTOCOMMIT = 1" : "SET AUTOCOMMIT = 0");
  if (changed & TQKTxOptions::cbIsolation) {
    // Isolation values not listed in the switch fall back to READ COMMITTED.
    const char* level = "READ COMMITTED";
    switch (o->Isolation()) {
      case xiDirtyRead: level = "READ UNCOMMITTED"; break;
      case xiReadCommitted: level = "READ COMMITTED"; break;
      case xiRepeatableRead: level = "REPEATABLE READ"; break;
      case xiSerializible: level = "SERIALIZABLE"; break;
      default: break;
    }
    RunText(std::string("SET SESSION TRANSACTION ISOLATION LEVEL ") + level);
  }
}

void TQKPhysMySQLConnection::InternalChangePassword(const std::string&, const std::string&,
                                                   const std::string& newPassword) {
  TMySQLSession& s = Session();
  // The current account (whatever host part the server matched), the new
  // password as an escaped literal; the statement is marked secret so that
  // no error text repeats it.
  const bool mariaDB = s.ServerInfo().find("MariaDB") != std::string::npos;
  // ALTER USER is used on MariaDB from 1002000000 and on MySQL from 507060000; older servers get
  // SET PASSWORD = PASSWORD(...).
  const bool alterUser = mariaDB ? serverVersion_ >= 1002000000 : serverVersion_ >= 507060000;
  std::string text;
  // Reserves room for every character of the password escaped, plus the statement words.
  text.reserve(newPassword.size() * 2 + 64);
  text = alterUser ? "ALTER USER CURRENT_USER() IDENTIFIED BY " : "SET PASSWORD = PASSWORD(";
  MySQLAppendString(text, newPassword, MySQLSessionEscaper(s));
  if (!alterUser) text += ')';
  RunText(text, true);
  // Overwrites the statement's bytes, which hold the password literal, before the string is freed.
  std::fill(text.begin(), text.end(), '\0');
}

TQKPhysTxCaps TQKPhysMySQLConnection::TxCaps() {
  TQKPhysTxCaps c;
  c.supported = true;
  c.nested = false;
  // Savepoints are reported only from the version at which InternalTxSetSavepoint stops refusing
  // them.
  c.savepoints = serverVersion_ >= QK_MYSQL_V410;
  c.autoCommit = true;
  return c;
}

// The metadata is built once under metaLock_ and keeps the server settings read at connect time.
// Later calls return the same object until DropMetadataCache clears it.
TQKPtr<IQKPhysConnectionMetadata> TQKPhysMySQLConnection::CreateMetadata() {
  std::lock_guard g(metaLock_);
  if (!meta_) {
    if (!source_) source_ = TQKPtr<TSource>(new TSource(this));
    TQKPtr<IQKStanConnectionDef> def = ConnectionDef();
    meta_ = TQKPtr<TQKPhysMySQLMetadata>(new TQKPhysMySQLMetadata(
        def ? def->GetName() : std::string(), TQKPtr<IQKPhysMetaInfoSource>(source_.Get()), serverVersion_,
        clientVersion_, nameCase_, backslashEscapes_));
  }
  return TQKPtr<IQKPhysConnectionMetadata>(static_cast<IQKPhysConnectionMetadata*>(meta_.Get()));
}

TQKPtr<IQKPhysCommandGenerator> TQKPhysMySQLConnection::CreateCommandGenerator(IQKPhysCommand* command) {
  TQKPhysNameDefaults d;
  if (command) {
    d.catalog = command->CatalogName();
    d.schema = command->SchemaName();
    d.baseObject = command->BaseObjectName();
  }
  return TQKPtr<IQKPhysCommandGenerator>(
      static_cast<IQKPhysCommandGenerator*>(new TQKPhysMySQLCommandGenerator(CreateMetadata(), d)));
}

// Both objects are moved out under metaLock_ and detached after the lock is released, so the
// source's own lock is never taken while metaLock_ is held. The next CreateMetadata then builds
// fresh objects.
void TQKPhysMySQLConnection::DropMetadataCache() {
  TQKPtr<TQKPhysMySQLMetadata> meta;
  TQKPtr<TSource> source;
  {
    std::lock_guard g(metaLock_);
    meta = std::move(meta_);
    source = std::move(source_);
    meta_ = nullptr;
    source_ = nullptr;
  }
  if (source) source->Detach();
  if (meta) meta->SetMetaInfoSource(nullptr);
}

}  // namespace qk
