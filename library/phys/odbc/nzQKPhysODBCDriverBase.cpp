// The ODBC driver and connection base.
#include "phys/odbc/nzQKPhysODBCDriverBase.h"

#include <algorithm>

#include "phys/odbc/nzQKPhysODBCCommand.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {
const std::vector<std::string> kPhysPath = {"Phys", "ODBC"};

// Drops everything up to the last slash or backslash and upper-cases ASCII letters only:
// "/usr/lib/psqlodbcw.so" becomes "PSQLODBCW.SO".
std::string UpperFileName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return QKUpperAscii(path);
}
}  // namespace

// Matches file-name prefixes (rfind at position 0 is a starts-with test), ignoring case and
// directory. Unmatched names and a failed allocation both give dfOther, so the function never
// throws.
TQKODBCDriverFamily ODBCDriverFamily(std::string_view driverFileName) noexcept {
  try {
    const std::string n = UpperFileName(driverFileName);
    if (n.rfind("PSQLODBC", 0) == 0) return dfPsqlODBC;
    if (n.rfind("LIBSQLITE3ODBC", 0) == 0 || n.rfind("SQLITE3ODBC", 0) == 0) return dfSQLiteODBC;
    if (n.rfind("LIBMAODBC", 0) == 0 || n.rfind("MAODBC", 0) == 0) return dfMariaDBODBC;
  } catch (...) {
    // Only an allocation can fail here: a name that cannot be read is no
    // family we know.
  }
  return dfOther;
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------
TQKPhysODBCDriverBase::TQKPhysODBCDriverBase(std::shared_ptr<TQKPhysDriverHost> host)
    : TQKPhysDriver(std::move(host)) {}

// The environment goes first because it was made from the library. The library is released only
// when it was acquired in Setup, not when it is the call layer handed in through UseCallLayer.
TQKPhysODBCDriverBase::~TQKPhysODBCDriverBase() {
  env_.reset();
  if (lib_ && lib_ != callLayer_) TODBCLib::Release(lib_);
}

// A call layer is taken only before Setup has run; afterwards this returns false and the library
// already chosen stays. Setup sets setupDone_ under the same lock, so the two cannot interleave. A
// failed Setup still leaves setupDone_ true.
bool TQKPhysODBCDriverBase::UseCallLayer(TODBCLib* lib) {
  std::lock_guard g(setupLock_);
  if (setupDone_) return false;
  callLayer_ = lib;
  return true;
}

// Lib, Environment and Keywords all come through here, and call_once runs the setup for the first
// caller only while any concurrent callers wait. If the lambda throws, call_once lets a later call
// try again.
void TQKPhysODBCDriverBase::Setup() {
  std::call_once(setup_, [this] {
    TODBCLib* given = nullptr;
    {
      std::lock_guard g(setupLock_);
      setupDone_ = true;
      given = callLayer_;
    }
    std::string home, name;
    if (const TQKPtr<IQKStanDefinition>& def = Host()->Definition()) {
      home = def->GetAsString("VendorHome");
      name = def->GetAsString("VendorLib");
    }
    // A given call layer is used as it is; otherwise the library is acquired from the definition's
    // VendorHome and VendorLib, both empty when the host has no definition.
    TODBCLib* lib = given ? given : TODBCLib::Acquire(home, static_cast<IQKPhysDriver*>(this), name);
    try {
      env_ = std::make_unique<TODBCEnvironment>(lib, static_cast<IQKPhysDriver*>(this));
    } catch (...) {
      // Only a library acquired here is released; a given call layer stays with whoever supplied
      // it.
      if (!given) TODBCLib::Release(lib);
      throw;
    }
    // lib_ is set only after the environment exists, so a failed setup leaves lib_ null and the
    // destructor releases nothing.
    lib_ = lib;
    std::vector<std::string> kw;
    FillKeywords(kw);
    keywords_ = std::move(kw);
  });
}

TODBCLib& TQKPhysODBCDriverBase::Lib() {
  Setup();
  return *lib_;
}

TODBCEnvironment& TQKPhysODBCDriverBase::Environment() {
  Setup();
  return *env_;
}

const std::vector<std::string>& TQKPhysODBCDriverBase::Keywords() {
  Setup();
  return keywords_;
}

// Lines in "name=alias" form: the definition's User_Name is written to the connection string as
// UID, and Password as PWD.
void TQKPhysODBCDriverBase::FillKeywords(std::vector<std::string>& list) {
  list.push_back("User_Name=UID");
  list.push_back("Password=PWD");
}

// Two parameters follow the generic ones, the advanced string and then the login timeout, matching
// the order ConnParams hands them out.
int32_t TQKPhysODBCDriverBase::ConnParamCount(IQKStanDefinition* def) {
  return TQKPhysDriver::ConnParamCount(def) + 2;
}

// index == base gives the advanced string; any higher index gives the login timeout.
TQKPhysConnParamInfo TQKPhysODBCDriverBase::ConnParams(IQKStanDefinition* def, int32_t index) {
  const int32_t base = TQKPhysDriver::ConnParamCount(def);
  if (index < base) return TQKPhysDriver::ConnParams(def, index);
  TQKPhysConnParamInfo p;
  if (index == base) {
    p.name = std::string(QK_ODBC_PARAM_ADVANCED);
    p.type = "@S";
  } else {
    p.name = std::string(QK_ODBC_PARAM_LOGIN_TIMEOUT);
    p.type = "@I";
  }
  p.caption = p.name;
  return p;
}

// ---------------------------------------------------------------------------
// Catalog source
// ---------------------------------------------------------------------------
// Runs catalog queries for the metadata through a catalog command of the
// connection. Not counted toward the connection (the connection detaches it
// before it goes); the lock keeps a detach waiting for a running query.
class TQKPhysODBCConnectionBase::TMetaSource final : public TQKComObject, public IQKPhysMetaInfoSource {
 public:
  explicit TMetaSource(TQKPhysODBCConnectionBase* c) : conn_(c) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKPhysMetaInfoSource);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ClassName() const override { return "TQKPhysODBCMetaSource"; }
  // Afterwards queries throw MetaInfoSourceMissing and name completion changes nothing. Because
  // Detach takes the lock, it waits for a running FetchMetaInfo to end.
  void Detach() noexcept {
    std::lock_guard g(lock_);
    conn_ = nullptr;
  }
  // Each request gets a fresh catalog command that carries every field of the request. The command
  // fetches with fmAll and no row limit, and its rows are appended to `into`.
  void FetchMetaInfo(const TQKPhysMetaInfoRequest& request, TQKDatSTable& into) override {
    std::lock_guard g(lock_);
    if (!conn_ || conn_->State() != csConnected)
      QKPhysSQLThrow(TQKPhysSQLError::MetaInfoSourceMissing);
    TQKPtr<IQKPhysCommand> c = conn_->CreateMetaInfoCommand();
    auto* mc = dynamic_cast<IQKPhysMetaInfoCommand*>(c.Get());
    if (!mc) QKPhysSQLThrow(TQKPhysSQLError::MetaInfoSourceMissing);
    mc->SetMetaInfoKind(request.kind);
    mc->SetCatalogName(request.catalog);
    mc->SetSchemaName(request.schema);
    mc->SetBaseObjectName(request.baseObject);
    mc->SetWildcard(request.wildcard);
    mc->SetObjectScopes(request.scopes);
    mc->SetTableKinds(request.tableKinds);
    mc->SetCommandText(request.object);
    TQKFetchOptions* fo = mc->Options()->FetchOptions();
    fo->SetMode(fmAll);
    fo->SetRecsMax(-1);
    mc->Prepare();
    mc->Open();
    // Fetching continues until the command leaves the open state or a fetch delivers no rows.
    while (mc->State() == cmdOpen) {
      mc->Fetch(&into, true);
      if (mc->RowsAffected() == 0) break;
    }
    mc->Disconnect();
  }
  // Fills only the empty parts with the connection's defaults; once detached, the name is left as
  // it is.
  void CompleteNameDefaults(TQKPhysParsedName& name) override {
    std::lock_guard g(lock_);
    if (!conn_) return;
    if (name.schema.empty()) name.schema = conn_->DefaultSchema();
    if (name.catalog.empty()) name.catalog = conn_->DefaultCatalog();
  }

 private:
  // Recursive: a catalog query may complete names while it runs.
  std::recursive_mutex lock_;
  // A raw, uncounted pointer: it is valid only until Detach, which the connection calls before it
  // goes.
  TQKPhysODBCConnectionBase* conn_;
};

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------
TQKPhysODBCConnectionBase::TQKPhysODBCConnectionBase(TQKPhysODBCDriverBase& driver,
                                                     std::shared_ptr<TQKPhysConnectionHost> host)
    : TQKPhysConnection(driver, std::move(host)), driver_(driver) {
  // Environment() runs the driver's one-time Setup if it has not run yet. The two callbacks route
  // error classification and size limits to this object's methods.
  odbc_ = std::make_unique<TODBCConnection>(driver.Environment(), static_cast<IQKPhysConnection*>(this));
  odbc_->OnClassifyError = [this](TODBCErrorRecord& rec) { ClassifyError(rec); };
  odbc_->OnGetSizeLimits = [this](SQLSMALLINT ct, bool fixed, bool numeric, SQLULEN& col, SQLLEN& buf) {
    GetSizeLimits(ct, fixed, numeric, col, buf);
  };
}

// Metadata is detached first so the catalog source stops using this connection. A failed
// disconnect is logged, with the definition's secrets redacted, and is not thrown from the
// destructor.
TQKPhysODBCConnectionBase::~TQKPhysODBCConnectionBase() {
  DetachMetadata();
  if (odbc_ && odbc_->Connected()) {
    try {
      odbc_->Disconnect();
    } catch (const std::exception& e) {
      ODBCLog(std::string("disconnect at destruction failed: ") +
              QKRedactSecrets(e.what(), Secrets()));
    } catch (...) {
      ODBCLog("disconnect at destruction failed");
    }
  }
  odbc_.reset();
}

// Any failure gives an empty list, so redaction never replaces the error being reported with one
// of its own.
std::vector<std::string> TQKPhysODBCConnectionBase::Secrets() {
  try {
    TQKPtr<IQKStanConnectionDef> def = ConnectionDef();
    return def ? QKDefinitionSecrets(def.Get()) : std::vector<std::string>{};
  } catch (...) {
    return {};
  }
}

// Must be called inside a catch block. An EQKError has its message redacted in place, and for an
// engine exception each record's message too, before it is rethrown; other exceptions pass on
// unchanged.
void TQKPhysODBCConnectionBase::RethrowRedacted() {
  try {
    throw;
  } catch (EQKError& e) {
    std::vector<std::string> secrets = Secrets();
    if (!secrets.empty()) {
      e.SetMessage(QKRedactSecrets(e.Message(), secrets));
      if (auto* db = dynamic_cast<EQKDBEngineException*>(&e))
        for (int i = 0; i < db->ErrorCount(); ++i)
          db->Errors(i).message = QKRedactSecrets(db->Errors(i).message, secrets);
    }
    throw;
  }
}

// Only SQLSTATE HY008 (operation cancelled) counts as an abort; every other state is dkOther.
void TQKPhysODBCConnectionBase::ClassifyError(TODBCErrorRecord& rec) {
  rec.kind = rec.state == "HY008" ? dkAborted : dkOther;
}

void TQKPhysODBCConnectionBase::SetDecimalSeparators() {
  odbc_->ParamDecimalSeparator = '.';
  odbc_->ColumnDecimalSeparator = '.';
}

// The order is driver clause, the definition's pairs written through the keyword lines, the
// advanced string, then any per-driver default that the string does not already name.
std::string TQKPhysODBCConnectionBase::BuildConnectionString() {
  TQKPtr<IQKStanConnectionDef> def = ConnectionDef();
  const std::vector<std::string>& kw = driver_.Keywords();
  std::string rest;
  if (def) {
    const std::string db(QKTrimBlanks(def->GetExpandedDatabase()));
    // A Database value holding '=' is read as ODBC pairs. They are parsed over a copy of the
    // definition's parameters with Database cleared, so these pairs win. Keys that match no
    // keyword name or alias would be dropped by BuildString, so they are appended quoted, as
    // given.
    if (db.find('=') != std::string::npos) {
      // Database holds ODBC pairs itself: they go over the definition's own.
      TQKPtr<IQKStanConnectionDef> tmp(static_cast<IQKStanConnectionDef*>(new TQKConnectionDefStandalone()));
      tmp->SetParams(def->GetParams());
      tmp->SetAsString("Database", "");
      tmp->ParseString(db, nullptr, nullptr);
      rest = tmp->BuildString(&kw);
      std::string extra;
      for (auto& [k, v] : QKSplitConnString(db)) {
        bool known = false;
        for (const std::string& line : kw) {
          size_t eq = line.find('=');
          // "User_Name=UID" gives name User_Name and alias UID; "Server" gives Server for both;
          // "=X" gives an empty name and alias X.
          std::string name = line.substr(0, eq), alias = eq == std::string::npos ? name : line.substr(eq + 1);
          known = known || QKSameTextNoCase(k, name) || QKSameTextNoCase(k, alias);
        }
        if (!known) {
          if (!extra.empty()) extra += ';';
          extra += k + "=" + QKQuoteConnValue(v);
        }
      }
      if (!extra.empty()) rest += (rest.empty() ? "" : ";") + extra;
    } else {
      rest = def->BuildString(&kw);
    }
  }
  std::string s = DriverClause();
  if (!rest.empty()) s += (s.empty() ? "" : ";") + rest;
  const std::string advanced = def ? def->GetAsString(QK_ODBC_PARAM_ADVANCED) : std::string();
  if (!advanced.empty()) s += (s.empty() ? "" : ";") + advanced;
  // Per-driver defaults the definition does not name itself.
  std::vector<std::pair<std::string, std::string>> given = QKSplitConnString(s);
  // Names are compared without case: a default X=1 is not added when the string already holds
  // "x=2".
  for (auto& [k, v] : DriverDefaults()) {
    bool named = false;
    for (auto& g : given) named = named || QKSameTextNoCase(g.first, k);
    if (!named) s += (s.empty() ? "" : ";") + k + "=" + QKQuoteConnValue(v);
  }
  return s;
}

void TQKPhysODBCConnectionBase::InternalConnect() {
  // Cleared so that TxCaps asks the newly connected server again instead of reusing the previous
  // server's answer.
  txCaps_.store(0, std::memory_order_release);  // the new server's, read on first use
  try {
    TQKPtr<IQKStanConnectionDef> def = ConnectionDef();
    if (def && def->HasValue(QK_ODBC_PARAM_LOGIN_TIMEOUT))
      odbc_->SetIntAttribute(SQL_ATTR_LOGIN_TIMEOUT, SQLULEN(def->GetAsInteger(QK_ODBC_PARAM_LOGIN_TIMEOUT)));
    // A false return from DriverConnect is reported as EQKAbort. Any failure in this block
    // disconnects, swallows the disconnect's own error and rethrows the original one redacted.
    if (!odbc_->DriverConnect(BuildConnectionString(), false)) throw EQKAbort();
    family_ = ODBCDriverFamily(odbc_->DriverName());
    blockGetData_ = (odbc_->InfoInt(SQL_GETDATA_EXTENSIONS) & SQL_GD_BLOCK) != 0;
    primaryKeys_ = odbc_->FunctionSupported(SQL_API_SQLPRIMARYKEYS);
    // Reset first so that a server without transactions leaves every level at 0, which
    // ApplyIsolation then skips.
    for (SQLUINTEGER& m : isolationMap_) m = 0;
    if (odbc_->InfoSmallInt(SQL_TXN_CAPABLE) != 0) {
      const SQLUINTEGER supported = odbc_->InfoInt(SQL_TXN_ISOLATION_OPTION);
      const SQLUINTEGER bits[4] = {SQL_TXN_READ_UNCOMMITTED, SQL_TXN_READ_COMMITTED,
                                   SQL_TXN_REPEATABLE_READ, SQL_TXN_SERIALIZABLE};
      // Relies on the ODBC isolation bits rising in strength as 1, 2, 4, 8. For example, if
      // READ_COMMITTED and SERIALIZABLE are supported and REPEATABLE_READ is asked for, the upward
      // loop finds SERIALIZABLE. If only READ_COMMITTED is supported and SERIALIZABLE is asked
      // for, the upward loop finds nothing and the downward loop takes READ_COMMITTED.
      for (int i = 0; i < 4; ++i) {
        // The level itself, else the nearest stronger one (never a silent
        // downgrade), else the nearest weaker one.
        SQLUINTEGER chosen = 0;
        for (SQLUINTEGER b = bits[i]; b <= SQL_TXN_SERIALIZABLE && !chosen; b <<= 1)
          if (supported & b) chosen = b;
        for (SQLUINTEGER b = bits[i] >> 1; b >= 1 && !chosen; b >>= 1)
          if (supported & b) chosen = b;
        isolationMap_[i] = chosen;
      }
    }
    SetDecimalSeparators();
    AfterConnect();
    odbc_->SetRDBMSKind(RDBMSKind());
    if (RDBMSKind() == rkDB2) odbc_->SetIntAttribute(1253, 1);
  } catch (...) {
    try {
      InternalDisconnect();
    } catch (...) {
      // The connect's own error is the one to report.
    }
    RethrowRedacted();
  }
}

// Does nothing when not connected, so a second call, or a call after a failed connect, is
// harmless.
void TQKPhysODBCConnectionBase::InternalDisconnect() {
  if (odbc_->Connected()) {
    try {
      odbc_->Disconnect();
    } catch (...) {
      RethrowRedacted();
    }
  }
}

TQKPtr<IQKPhysCommand> TQKPhysODBCConnectionBase::InternalCreateCommand() {
  return TQKPtr<IQKPhysCommand>(static_cast<IQKPhysCommand*>(new TQKPhysODBCCommand(*this)));
}

// Beginning means switching auto-commit off; the transaction id argument is not used.
void TQKPhysODBCConnectionBase::InternalTxBegin(uint32_t) {
  try {
    odbc_->Transaction().SetAutoCommit(false);
  } catch (...) {
    RethrowRedacted();
  }
}

// After the commit, auto-commit is restored when the options ask for it; a failure in either step
// is rethrown redacted.
void TQKPhysODBCConnectionBase::InternalTxCommit(uint32_t) {
  try {
    odbc_->Transaction().Commit();
    if (TxOptions()->AutoCommit()) odbc_->Transaction().SetAutoCommit(true);
  } catch (...) {
    RethrowRedacted();
  }
}

void TQKPhysODBCConnectionBase::InternalTxRollback(uint32_t) {
  try {
    odbc_->Transaction().Rollback();
    if (TxOptions()->AutoCommit()) odbc_->Transaction().SetAutoCommit(true);
  } catch (...) {
    RethrowRedacted();
  }
}

// The dialect's generator writes the statement; empty SQL means the dialect has no savepoints, and
// nothing runs.
void TQKPhysODBCConnectionBase::InternalTxSetSavepoint(const std::string& name) {
  std::string sql = CreateCommandGenerator(nullptr)->GenerateSavepoint(name);
  if (!sql.empty()) ExecuteDirect(sql);
}

void TQKPhysODBCConnectionBase::InternalTxRollbackSavepoint(const std::string& name) {
  std::string sql = CreateCommandGenerator(nullptr)->GenerateRollbackToSavepoint(name);
  if (!sql.empty()) ExecuteDirect(sql);
}

void TQKPhysODBCConnectionBase::InternalTxCommitSavepoint(const std::string& name) {
  std::string sql = CreateCommandGenerator(nullptr)->GenerateCommitSavepoint(name);
  if (!sql.empty()) ExecuteDirect(sql);
}

// Only the aspects the options mark as changed are applied, and nothing is applied while
// disconnected.
void TQKPhysODBCConnectionBase::InternalTxChanged() {
  if (!odbc_->Connected()) return;
  try {
    TQKTxOptions* o = TxOptions();
    if (o->Changed() & TQKTxOptions::cbAutoCommit) odbc_->Transaction().SetAutoCommit(o->AutoCommit());
    if (o->Changed() & TQKTxOptions::cbIsolation) ApplyIsolation();
  } catch (...) {
    RethrowRedacted();
  }
}

void TQKPhysODBCConnectionBase::ApplyIsolation() {
  // The isolation level indexes the map built at connect (uncommitted through serializable); a 0
  // entry means no usable level, and the attribute is left as it is.
  const SQLUINTEGER bit = isolationMap_[size_t(TxOptions()->Isolation())];
  if (bit) odbc_->SetIntAttribute(SQL_ATTR_TXN_ISOLATION, bit);
}

namespace {
// kTxCapsKnown tells "computed, every capability false" apart from 0, which means "not computed
// yet".
constexpr uint8_t kTxCapsKnown = 0x80, kTxSupported = 1, kTxNested = 2, kTxSavepoints = 4, kTxAutoCommit = 8;
}  // namespace

// Computed from the metadata once per connection and cached in an atomic. With no metadata it
// returns all false without caching, so a later call tries again. Two threads racing here both
// store the same bits.
TQKPhysTxCaps TQKPhysODBCConnectionBase::TxCaps() {
  TQKPhysTxCaps c;
  uint8_t bits = txCaps_.load(std::memory_order_acquire);
  if (!(bits & kTxCapsKnown)) {
    TQKPtr<IQKPhysConnectionMetadata> m = CreateMetadata();
    if (!m) return c;
    bits = uint8_t(kTxCapsKnown | (m->TxSupported() ? kTxSupported : 0) | (m->TxNested() ? kTxNested : 0) |
                   (m->TxSavepoints() ? kTxSavepoints : 0) | (m->TxAutoCommit() ? kTxAutoCommit : 0));
    txCaps_.store(bits, std::memory_order_release);
  }
  c.supported = bits & kTxSupported;
  c.nested = bits & kTxNested;
  c.savepoints = bits & kTxSavepoints;
  c.autoCommit = bits & kTxAutoCommit;
  return c;
}

// Uses a temporary statement per call, closed before it goes out of scope; errors are rethrown
// redacted. The savepoint calls run through here.
void TQKPhysODBCConnectionBase::ExecuteDirect(const std::string& sql) {
  try {
    TODBCCommandStatement st(*odbc_, static_cast<IQKPhysConnection*>(this));
    st.Execute(1, 0, &sql);
    st.Close();
  } catch (...) {
    RethrowRedacted();
  }
}

// The metadata is created once under metaLock_. It gets a catalog source only if the connection is
// up at that moment; metadata made while disconnected keeps no source until DropMetadataCache or
// DetachMetadata clears it.
TQKPtr<IQKPhysConnectionMetadata> TQKPhysODBCConnectionBase::CreateMetadata() {
  std::lock_guard g(metaLock_);
  if (!meta_) {
    meta_ = MakeMetadata();
    if (meta_ && State() != csDisconnected && odbc_->Connected()) {
      source_ = TQKPtr<TMetaSource>(new TMetaSource(this));
      meta_->SetMetaInfoSource(TQKPtr<IQKPhysMetaInfoSource>(static_cast<IQKPhysMetaInfoSource*>(source_.Get())));
    }
  }
  return TQKPtr<IQKPhysConnectionMetadata>(static_cast<IQKPhysConnectionMetadata*>(meta_.Get()));
}

TQKPtr<IQKPhysCommandGenerator> TQKPhysODBCConnectionBase::MakeGenerator(TQKPtr<IQKPhysConnectionMetadata> meta,
                                                                         TQKPhysNameDefaults defaults) {
  return TQKPtr<IQKPhysCommandGenerator>(
      static_cast<IQKPhysCommandGenerator*>(new TQKPhysCommandGenerator(std::move(meta), std::move(defaults))));
}

// Name defaults and options come from the command when one is given, otherwise the options are the
// connection's own.
TQKPtr<IQKPhysCommandGenerator> TQKPhysODBCConnectionBase::CreateCommandGenerator(IQKPhysCommand* command) {
  TQKPhysNameDefaults d;
  if (command) {
    d.catalog = command->CatalogName();
    d.schema = command->SchemaName();
    d.baseObject = command->BaseObjectName();
  }
  TQKPtr<IQKPhysCommandGenerator> g = MakeGenerator(CreateMetadata(), std::move(d));
  if (g && command) g->SetOptions(command->Options());
  else if (g) g->SetOptions(Options());
  return g;
}

// Both pointers are taken under metaLock_ but detached after it is released, so waiting in Detach
// for a running catalog query does not hold metaLock_.
void TQKPhysODBCConnectionBase::DetachMetadata() noexcept {
  TQKPtr<TQKPhysConnectionMetadata> m;
  TQKPtr<TMetaSource> s;
  {
    std::lock_guard g(metaLock_);
    m = std::move(meta_);
    s = std::move(source_);
  }
  if (s) s->Detach();
  if (m) {
    try {
      m->SetMetaInfoSource(nullptr);
    } catch (...) {
      ODBCLog("detaching the catalog source failed");
    }
  }
}

// Clears the cached transaction capabilities and the metadata, so the next TxCaps and
// CreateMetadata build them afresh.
void TQKPhysODBCConnectionBase::DropMetadataCache() {
  txCaps_.store(0, std::memory_order_release);
  DetachMetadata();
}

}  // namespace qk
