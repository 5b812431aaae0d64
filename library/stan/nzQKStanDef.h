// Connection definitions: named lists of name=value parameters that inherit
// from one another, the list of definitions kept in an INI file (with its
// "QorvikSettings" section), their locks and states, and the connection
// string parser and builder.
//
// Names (of definitions and keys) compare without regard to case; values
// compare exactly. Passwords are never put into messages or exceptions.
//
// Threads: a definition list guards itself with a many-readers/one-writer
// lock (recursive per thread, never promoted from read to write); every read
// of its item list happens under that lock. Definitions themselves are not
// locked for their lines: one thread at a time changes one, while any number
// of threads may read it. A definition's parent link (and its list link) has
// its own small lock, so readers resolving the parent again after a writer
// removed a definition never see a freed parent. Lock order: the list's lock,
// then a definition's parent lock; the parent lock is never held while
// calling into the list.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIni.h"
#include "stan/nzQKStanIntf.h"

namespace qk {

enum class TQKDefinitionState : uint8_t {
  dsNew = 0, dsModified = 1, dsDeleted = 2, dsLoading = 3, dsUnchanged = 4
};
using enum TQKDefinitionState;

enum class TQKDefinitionStyle : uint8_t { stPersistent = 0, stTemporary = 1, stPrivate = 2 };
using enum TQKDefinitionStyle;

enum class TQKDefinitionLock : uint8_t { dlChange = 0, dlDelete = 1 };
using enum TQKDefinitionLock;
using TQKDefinitionLocks = TQKSet<TQKDefinitionLock, uint8_t>;

inline constexpr std::string_view QK_SETTINGS_SECTION = "QorvikSettings";
inline constexpr std::string_view QK_CONNECTION_DEF_FILE = "QorvikConnectionDefs.ini";

// Delimiters of a connection string.
struct TQKConnStringDelims {
  char itemSep = ';';
  char quote = '"';
  char open = '{';
  char close = '}';
};

struct IQKStanDefinition;
class TQKCustomOptions;
using TQKDefinitionEvent = std::function<void(IQKStanDefinition*)>;
using TQKDefinitionsEvent = std::function<void()>;

struct IQKStanDefinition : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2013);
  virtual std::string GetName() = 0;
  virtual TQKDefinitionState GetState() = 0;
  virtual TQKDefinitionStyle GetStyle() = 0;
  virtual bool GetAsBoolean(std::string_view name) = 0;
  virtual int32_t GetAsInteger(std::string_view name) = 0;
  // Own or inherited value, trimmed; empty when absent.
  virtual std::string GetAsString(std::string_view name) = 0;
  virtual TQKPtr<IQKStanDefinition> GetParent() = 0;
  // The definition's own lines, name=value.
  virtual std::vector<std::string> GetParams() = 0;
  virtual TQKDefinitionEvent GetOnBeforeChange() = 0;
  virtual TQKDefinitionEvent GetOnAfterChange() = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void SetParams(const std::vector<std::string>& lines) = 0;
  virtual void SetAsBoolean(std::string_view name, bool value) = 0;  // "True"/"False"
  virtual void SetAsYesNo(std::string_view name, bool value) = 0;    // "Yes"/"No"
  virtual void SetAsInteger(std::string_view name, int32_t value) = 0;
  virtual void SetAsString(std::string_view name, std::string_view value) = 0;
  virtual void SetParent(IQKStanDefinition* parent) = 0;
  virtual void SetOnBeforeChange(TQKDefinitionEvent e) = 0;
  virtual void SetOnAfterChange(TQKDefinitionEvent e) = 0;
  virtual void Apply() = 0;
  virtual void Clear() = 0;
  virtual void Cancel() = 0;
  virtual void Delete() = 0;
  virtual void MarkPersistent() = 0;
  // Copies each name=value line of `def`; without `all`, lines with empty
  // values are skipped.
  virtual void OverrideBy(IQKStanDefinition* def, bool all) = 0;
  // Parses "name=value;..." (keywords: lines name=alias; nullptr accepts
  // every name). Items not accepted go to `rest` (may be nullptr).
  virtual void ParseString(std::string_view text, const std::vector<std::string>* keywords,
                           std::string* rest, const TQKConnStringDelims& d = {}) = 0;
  virtual std::string BuildString(const std::vector<std::string>* keywords,
                                  const TQKConnStringDelims& d = {}) = 0;
  virtual bool HasValue(std::string_view name) = 0;
  // depth: 0 own, 1 parent, ...; INT32_MAX when absent.
  virtual bool HasValueDepth(std::string_view name, int32_t& depth) = 0;
  virtual bool OwnValue(std::string_view name) = 0;
  virtual void Lock(intptr_t owner, TQKDefinitionLocks locks) = 0;
};

struct IQKStanConnectionDef : virtual IQKStanDefinition {
  QK_INTERFACE_ID(0x2015);
  virtual bool GetPooled() = 0;
  virtual std::string GetDriverID() = 0;  // "DBX" when empty
  virtual std::string GetPassword() = 0;
  virtual std::string GetUserName() = 0;
  virtual std::string GetDatabase() = 0;
  virtual std::string GetNewPassword() = 0;
  virtual std::string GetExpandedDatabase() = 0;
  virtual std::string GetMonitorBy() = 0;
  virtual void SetPooled(bool v) = 0;
  virtual void SetDriverID(std::string_view v) = 0;
  virtual void SetPassword(std::string_view v) = 0;
  virtual void SetUserName(std::string_view v) = 0;
  virtual void SetDatabase(std::string_view v) = 0;
  virtual void SetNewPassword(std::string_view v) = 0;
  virtual void SetMonitorBy(std::string_view v) = 0;
  // The option lines (names "FetchOptions.x", "FormatOptions.x",
  // "UpdateOptions.x", "ResourceOptions.x" in any case) of the definition and
  // its ancestors, the nearest definition winning for each name.
  virtual std::vector<std::pair<std::string, std::string>> ReadOptionLines() = 0;
  // Replaces the definition's own option lines by the given ones.
  virtual void WriteOptionLines(const std::vector<std::pair<std::string, std::string>>& lines) = 0;
  // Writes the options assigned at each object's level (format, update,
  // resource, fetch; any may be nullptr) as "Group.Property" lines, replacing
  // the definition's own option lines. A property given more than once (map
  // rules) is kept as one line, its values joined by " | ".
  virtual void WriteOptions(TQKCustomOptions* format, TQKCustomOptions* update,
                            TQKCustomOptions* resource, TQKCustomOptions* fetch) = 0;
  // Sets the options objects from the option lines of the definition and its
  // ancestors (the nearest definition wins for each name).
  virtual void ReadOptions(TQKCustomOptions* format, TQKCustomOptions* update,
                           TQKCustomOptions* resource, TQKCustomOptions* fetch) = 0;
};

struct IQKStanDefinitionStorage : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2012);
  virtual std::string GetFileName() = 0;
  virtual void SetFileName(std::string_view v) = 0;
  virtual std::string GetGlobalFileName() = 0;
  virtual void SetGlobalFileName(std::string_view v) = 0;
  virtual std::string GetDefaultFileName() = 0;
  virtual void SetDefaultFileName(std::string_view v) = 0;
  virtual std::unique_ptr<TQKIniFile> CreateIniFile() = 0;
  // The file the names lead to; empty when none exists.
  virtual std::string GetActualFileName() = 0;
};

struct IQKStanDefinitions : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2014);
  virtual int32_t Count() = 0;  // the settings section is not counted
  virtual TQKPtr<IQKStanDefinition> Items(int32_t index) = 0;
  virtual bool GetAutoLoad() = 0;
  virtual TQKPtr<IQKStanDefinitionStorage> GetStorage() = 0;
  virtual bool GetLoaded() = 0;
  virtual TQKDefinitionsEvent GetBeforeLoad() = 0;
  virtual TQKDefinitionsEvent GetAfterLoad() = 0;
  virtual void SetAutoLoad(bool v) = 0;
  virtual void SetBeforeLoad(TQKDefinitionsEvent e) = 0;
  virtual void SetAfterLoad(TQKDefinitionsEvent e) = 0;
  virtual TQKPtr<IQKStanDefinition> Add() = 0;
  virtual TQKPtr<IQKStanDefinition> CreateDefinition() = 0;  // private, outside the list
  virtual TQKPtr<IQKStanDefinition> FindDefinition(std::string_view name) = 0;
  virtual TQKPtr<IQKStanDefinition> DefinitionByName(std::string_view name) = 0;  // 254
  virtual void CancelAll() = 0;
  virtual void ApplyAll(bool changedOnly = true) = 0;
  virtual void Load() = 0;
  virtual void Clear() = 0;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
};

struct IQKStanConnectionDefs : virtual IQKStanDefinitions {
  QK_INTERFACE_ID(0x2016);
  virtual TQKPtr<IQKStanConnectionDef> ConnectionDefs(int32_t index) = 0;
  virtual TQKPtr<IQKStanConnectionDef> AddConnectionDef() = 0;
  virtual TQKPtr<IQKStanConnectionDef> FindConnectionDef(std::string_view name) = 0;
  virtual TQKPtr<IQKStanConnectionDef> ConnectionDefByName(std::string_view name) = 0;
};

// ---------------------------------------------------------------------------
// Implementations
// ---------------------------------------------------------------------------
class TQKDefinitions;

class TQKDefinition : public TQKComObject, public virtual IQKStanDefinition {
 public:
  explicit TQKDefinition(TQKDefinitions* list = nullptr);
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKDefinition"; }

  std::string GetName() override;
  TQKDefinitionState GetState() override { return state_; }
  TQKDefinitionStyle GetStyle() override { return style_; }
  bool GetAsBoolean(std::string_view name) override;
  int32_t GetAsInteger(std::string_view name) override;
  std::string GetAsString(std::string_view name) override;
  TQKPtr<IQKStanDefinition> GetParent() override;
  std::vector<std::string> GetParams() override;
  TQKDefinitionEvent GetOnBeforeChange() override { return onBefore_; }
  TQKDefinitionEvent GetOnAfterChange() override { return onAfter_; }
  void SetName(std::string_view name) override;
  void SetParams(const std::vector<std::string>& lines) override;
  void SetAsBoolean(std::string_view name, bool value) override;
  void SetAsYesNo(std::string_view name, bool value) override;
  void SetAsInteger(std::string_view name, int32_t value) override;
  void SetAsString(std::string_view name, std::string_view value) override;
  void SetParent(IQKStanDefinition* parent) override;
  void SetOnBeforeChange(TQKDefinitionEvent e) override { onBefore_ = std::move(e); }
  void SetOnAfterChange(TQKDefinitionEvent e) override { onAfter_ = std::move(e); }
  void Apply() override;
  void Clear() override;
  void Cancel() override;
  void Delete() override;
  void MarkPersistent() override;
  void OverrideBy(IQKStanDefinition* def, bool all) override;
  void ParseString(std::string_view text, const std::vector<std::string>* keywords,
                   std::string* rest, const TQKConnStringDelims& d = {}) override;
  std::string BuildString(const std::vector<std::string>* keywords,
                          const TQKConnStringDelims& d = {}) override;
  bool HasValue(std::string_view name) override;
  bool HasValueDepth(std::string_view name, int32_t& depth) override;
  bool OwnValue(std::string_view name) override;
  void Lock(intptr_t owner, TQKDefinitionLocks locks) override;

  // Internal (list and storage use).
  void DetachFromList() noexcept { list_.store(nullptr, std::memory_order_release); }
  TQKDefinitions* List() const noexcept { return list_.load(std::memory_order_acquire); }
  void MakePrivate() noexcept { style_ = stPrivate; }
  const std::string& StoredName() const noexcept { return storedName_; }
  // Reads the section's lines. While a whole file is loaded (`loading`) the
  // parent is not resolved: it may be a section read later.
  void ReadFrom(const TQKIniFile& ini, std::string_view section, bool loading = false);
  void WriteTo(TQKIniFile& ini, bool changedOnly);
  bool HoldsSecret();
  void ClearParentIf(IQKStanDefinition* p) noexcept;
  void SetParentNoCheck(IQKStanDefinition* p) noexcept;
  bool HasExplicitParent() const noexcept;

 protected:
  friend class TQKDefinitions;
  using Lines = std::vector<std::pair<std::string, std::string>>;
  int FindOwn(std::string_view name) const noexcept;
  // The effective parent, resolved again when needed; the reference keeps it
  // alive while the caller walks it.
  TQKPtr<IQKStanDefinition> ResolveParent();
  void MarkParentDirty() noexcept;
  // Drops repeated names (the later line wins).
  void DedupeLines();
  void CheckChange();
  void BeforeChange();
  void AfterChange();
  void CleanLines();
  void SetOwn(std::string_view name, std::string_view value);
  void RemoveOwn(std::string_view name);
  // Walks this definition and its ancestors: f(definition, depth) returns
  // true to stop. Raises 250 on a cycle.
  void WalkChain(const std::function<bool(IQKStanDefinition*, int32_t)>& f);

  std::atomic<TQKDefinitions*> list_;
  Lines lines_;
  mutable std::mutex parentLock_;  // the three fields below
  TQKPtr<IQKStanDefinition> explicitParent_;  // set by SetParent / the settings section
  TQKPtr<IQKStanDefinition> namedParent_;     // found through "Parent"/"ConnectionDef"
  bool parentDirty_ = true;
  uint64_t parentGen_ = 0;  // bumped at every mark, so a stale resolution is not kept
  TQKDefinitionState state_ = dsNew;
  TQKDefinitionStyle style_ = stTemporary;
  std::string storedName_;
  std::string nameBeforeChange_;
  intptr_t lockOwner_ = 0;
  TQKDefinitionLocks locks_;
  TQKDefinitionEvent onBefore_, onAfter_;
  int updating_ = 0;
};

class TQKConnectionDef : public TQKDefinition, public virtual IQKStanConnectionDef {
 public:
  explicit TQKConnectionDef(TQKDefinitions* list = nullptr) : TQKDefinition(list) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKConnectionDef"; }

  bool GetPooled() override { return GetAsBoolean("Pooled"); }
  std::string GetDriverID() override;
  std::string GetPassword() override { return GetAsString("Password"); }
  std::string GetUserName() override;
  std::string GetDatabase() override { return GetAsString("Database"); }
  std::string GetNewPassword() override { return GetAsString("NewPassword"); }
  std::string GetExpandedDatabase() override;
  std::string GetMonitorBy() override { return GetAsString("MonitorBy"); }
  void SetPooled(bool v) override { SetAsBoolean("Pooled", v); }
  void SetDriverID(std::string_view v) override { SetAsString("DriverID", v); }
  void SetPassword(std::string_view v) override { SetAsString("Password", v); }
  void SetUserName(std::string_view v) override;
  void SetDatabase(std::string_view v) override { SetAsString("Database", v); }
  void SetNewPassword(std::string_view v) override { SetAsString("NewPassword", v); }
  void SetMonitorBy(std::string_view v) override { SetAsString("MonitorBy", v); }
  std::vector<std::pair<std::string, std::string>> ReadOptionLines() override;
  void WriteOptionLines(const std::vector<std::pair<std::string, std::string>>& lines) override;
  void WriteOptions(TQKCustomOptions* format, TQKCustomOptions* update, TQKCustomOptions* resource,
                    TQKCustomOptions* fetch) override;
  void ReadOptions(TQKCustomOptions* format, TQKCustomOptions* update, TQKCustomOptions* resource,
                   TQKCustomOptions* fetch) override;
};

class TQKFileDefinitionStorage : public TQKComObject, public IQKStanDefinitionStorage {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKFileDefinitionStorage"; }
  std::string GetFileName() override;
  void SetFileName(std::string_view v) override;
  std::string GetGlobalFileName() override;
  void SetGlobalFileName(std::string_view v) override;
  std::string GetDefaultFileName() override;
  void SetDefaultFileName(std::string_view v) override;
  std::unique_ptr<TQKIniFile> CreateIniFile() override;
  std::string GetActualFileName() override;

 private:
  std::mutex lock_;
  std::string fileName_, globalFileName_, defaultFileName_;
};

class TQKDefinitions : public TQKComObject, public virtual IQKStanDefinitions {
 public:
  TQKDefinitions();
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKDefinitions"; }

  int32_t Count() override;
  TQKPtr<IQKStanDefinition> Items(int32_t index) override;
  bool GetAutoLoad() override { return autoLoad_; }
  TQKPtr<IQKStanDefinitionStorage> GetStorage() override { return storage_; }
  bool GetLoaded() override;
  TQKDefinitionsEvent GetBeforeLoad() override { return beforeLoad_; }
  TQKDefinitionsEvent GetAfterLoad() override { return afterLoad_; }
  void SetAutoLoad(bool v) override { autoLoad_ = v; }
  void SetBeforeLoad(TQKDefinitionsEvent e) override { beforeLoad_ = std::move(e); }
  void SetAfterLoad(TQKDefinitionsEvent e) override { afterLoad_ = std::move(e); }
  TQKPtr<IQKStanDefinition> Add() override;
  TQKPtr<IQKStanDefinition> CreateDefinition() override;
  TQKPtr<IQKStanDefinition> FindDefinition(std::string_view name) override;
  TQKPtr<IQKStanDefinition> DefinitionByName(std::string_view name) override;
  void CancelAll() override;
  void ApplyAll(bool changedOnly = true) override;
  void Load() override;
  void Clear() override;
  void BeginRead() override;
  void EndRead() override;
  void BeginWrite() override;
  void EndWrite() override;

  // Internal (definitions use these).
  TQKPtr<TQKDefinition> FindItem(std::string_view name, const TQKDefinition* except = nullptr);
  void RemoveItem(TQKDefinition* d);
  std::string UniqueName(std::string_view base, const TQKDefinition* except);
  // The file of the list, opened once per apply/cancel.
  std::unique_ptr<TQKIniFile> OpenFile();
  // Writes the file (owner-only when any persistent definition holds a password).
  void SaveFile(TQKIniFile& ini);

 protected:
  ~TQKDefinitions() override;
  virtual TQKPtr<TQKDefinition> NewItem();
  void EnsureLoaded();
  std::vector<TQKPtr<TQKDefinition>> Snapshot();

  class TRWLock {
   public:
    void BeginRead();
    void EndRead();
    void BeginWrite();
    void EndWrite();
   private:
    std::shared_mutex m_;
  };
  TRWLock rw_;
  std::vector<TQKPtr<TQKDefinition>> items_;  // the settings definition first when present
  TQKPtr<IQKStanDefinitionStorage> storage_;
  std::atomic<int> loadState_{0};  // 0 not loaded, 1 loading, 2 loaded
  bool autoLoad_ = true;
  bool hasSettings_ = false;
  TQKDefinitionsEvent beforeLoad_, afterLoad_;
};

class TQKConnectionDefs : public TQKDefinitions, public virtual IQKStanConnectionDefs {
 public:
  TQKConnectionDefs();
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKConnectionDefs"; }
  TQKPtr<IQKStanConnectionDef> ConnectionDefs(int32_t index) override;
  TQKPtr<IQKStanConnectionDef> AddConnectionDef() override;
  TQKPtr<IQKStanConnectionDef> FindConnectionDef(std::string_view name) override;
  TQKPtr<IQKStanConnectionDef> ConnectionDefByName(std::string_view name) override;

 protected:
  TQKPtr<TQKDefinition> NewItem() override;
};

// A private definition made alone (factories 2013 and 2015).
class TQKDefinitionStandalone : public TQKDefinition {
 public:
  TQKDefinitionStandalone() { MakePrivate(); }
};
class TQKConnectionDefStandalone : public TQKConnectionDef {
 public:
  TQKConnectionDefStandalone() { MakePrivate(); }
};

// ---------------------------------------------------------------------------
// Connection strings
// ---------------------------------------------------------------------------
// A value as ODBC expects it: unchanged when it holds nothing special, else
// between braces with every "}" doubled. A value that already is one
// well-formed braced token is kept as it is.
std::string QKQuoteConnValue(std::string_view value, const TQKConnStringDelims& d = {});
// Splits a connection string into trimmed name/value pairs: ";" outside
// quotes and braces separates items; a braced value reads "}}" as "}"; a
// quoted value loses its quotes. An item without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> QKSplitConnString(
    std::string_view text, const TQKConnStringDelims& d = {});
// The connection string with the values of password-like keys replaced by
// "***" (for messages, traces and logs).
std::string QKMaskConnString(std::string_view text, const TQKConnStringDelims& d = {});
// True for keys whose values are secrets (names holding Password, PWD,
// Passwd, Passphrase, Secret, Token, ApiKey, AccessKey, PrivateKey or
// Credential, in any case).
bool QKIsSecretKey(std::string_view name) noexcept;
// The non-empty values of the secret keys of a definition and its
// ancestors, each once: what QKRedactSecrets must hide from any text the
// library passes on (driver messages may echo the connection string).
std::vector<std::string> QKDefinitionSecrets(IQKStanDefinition* def);

// Registers the definition factories (2012-2016) at library start.
void QKStanDefRegister();

}  // namespace qk
