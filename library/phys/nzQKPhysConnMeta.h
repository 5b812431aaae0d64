// Connection metadata: the description of a DBMS's SQL dialect (kind,
// versions, transactions, object names and their quoting and case rules,
// escape-sequence translation, command kinds, generator capabilities) and
// the catalog queries whose results are cached in storage tables.
//
// A driver supplies its dialect by deriving from TQKPhysConnectionMetadata
// and overriding the capability getters and the protected translation hooks.
//
// Ownership and threads: a metadata object is reference counted on its own.
// The connection keeps one reference and drops it when it opens or closes;
// a client holding the interface, or a TQKPhysMetaInfoView over the catalog
// cache, keeps the object (and its cache) alive past that. The connection
// supplies catalog rows through an IQKPhysMetaInfoSource and detaches it
// when it drops the metadata; a detached object still answers dialect
// questions and cached catalog queries, and raises 302 when it would have to
// fetch. Dialect answers (everything but the catalog) are read-only after
// construction and may be asked from any thread; the catalog cache is
// storage and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysSQLTypes.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanParam.h"

namespace qk {

class TQKPhysMetaInfoView;

// What a catalog fetch asks for. Cached queries ask for every row of the
// named object (no wildcard), so the cache never holds a partial list.
struct TQKPhysMetaInfoRequest {
  TQKPhysMetaInfoKind kind = mkNone;
  std::string catalog;
  std::string schema;
  std::string baseObject;
  std::string object;
  std::string wildcard;
  int32_t overload = 0;
  TQKPhysObjectScopes scopes{osMy};
  TQKPhysTableKinds tableKinds{tkSynonym, tkTable, tkView};
};

// Supplied by the connection: runs a catalog query (through its metadata
// query command) and appends the rows to `into`, whose columns are the
// layout of the request's kind. Also completes object names with the
// connection's default catalog and schema.
struct IQKPhysMetaInfoSource : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2112);
  virtual void FetchMetaInfo(const TQKPhysMetaInfoRequest& request, TQKDatSTable& into) = 0;
  virtual void CompleteNameDefaults(TQKPhysParsedName& name) = 0;
};

struct IQKPhysConnectionMetadata : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2104);
  virtual TQKRDBMSKind Kind() const = 0;
  // The name conditional escapes compare with ("MSSQL", "POSTGRESQL", ...).
  virtual std::string_view KindName() const = 0;
  // Versions packed as decimal digit pairs (801000000 for 8.1); 0 unknown.
  virtual int64_t ClientVersion() const = 0;
  virtual int64_t ServerVersion() const = 0;
  virtual bool TxSupported() const = 0;
  virtual bool TxNested() const = 0;
  virtual bool TxSavepoints() const = 0;
  virtual bool TxAutoCommit() const = 0;
  // Longest name in characters; 0 or less means unlimited.
  virtual int32_t MaxNameLength() const = 0;
  virtual TQKPhysNameParts NameParts() const = 0;
  virtual TQKPhysNameParts QuotedCaseSensitiveParts() const = 0;
  virtual TQKPhysNameParts UnquotedCaseSensitiveParts() const = 0;
  virtual TQKPhysNameParts LowerCaseParts() const = 0;
  // 0 when the DBMS has no quote character.
  virtual char NameQuoteOpen() const = 0;
  virtual char NameQuoteClose() const = 0;
  // Identifier and string quoting for macro values.
  virtual TQKSQLQuoting SQLQuoting() const = 0;
  virtual bool LocatorBlobLiterals() const = 0;
  virtual bool IdentityInsertWrapper() const = 0;
  virtual TQKPhysParamMarkerKind ParamMarkerKind() const = 0;
  virtual bool TruncateSupported() const = 0;
  virtual TQKPhysInsertDefaultsKind InsertDefaultsKind() const = 0;
  virtual bool RefreshInBatch() const = 0;
  virtual bool IdentityInRefreshSelect() const = 0;
  virtual bool LockNoWait() const = 0;
  virtual bool AsyncAbortSupported() const = 0;
  // MySQL-style "/*!" hints are kept as code, not comments.
  virtual bool CommentHints() const = 0;

  // Names. Decode flags: nfUnquote, nfNormalize, nfWholeObject; encode:
  // nfQuote, nfNormalize. `defaults` (may be nullptr) completes the name.
  virtual TQKPhysParsedName DecodeObjName(std::string_view text, TQKPhysNameFlags flags,
                                          const TQKPhysNameDefaults* defaults) = 0;
  virtual std::string EncodeObjName(const TQKPhysParsedName& name, TQKPhysNameFlags flags,
                                    const TQKPhysNameDefaults* defaults) = 0;
  // Quotes one name part (close quote doubled); unchanged when already quoted.
  virtual std::string QuoteName(std::string_view name) const = 0;
  virtual std::string UnquoteName(std::string_view name) const = 0;
  virtual std::string NormalizeName(std::string_view name, TQKPhysNamePart part) const = 0;

  virtual std::string TranslateEscapeSequence(const TQKPhysEscapeData& escape) = 0;
  virtual TQKPhysCommandKind GetSQLCommandKind(std::string_view word) const = 0;

  // Catalog.
  virtual std::string GetMetaInfoTableName(TQKPhysMetaInfoKind kind) const = 0;
  virtual void DefineMetaInfoTable(TQKDatSTable& table, TQKPhysMetaInfoKind kind) const = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetTables(TQKPhysObjectScopes scopes, TQKPhysTableKinds kinds,
                                                std::string_view catalog, std::string_view schema,
                                                std::string_view wildcard) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetTableFields(std::string_view catalog, std::string_view schema,
                                                     std::string_view table, std::string_view wildcard) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetTableIndexes(std::string_view catalog, std::string_view schema,
                                                      std::string_view table, std::string_view wildcard) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetTableIndexFields(std::string_view catalog, std::string_view schema,
                                                          std::string_view table, std::string_view index,
                                                          std::string_view wildcard) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetTablePrimaryKey(std::string_view catalog, std::string_view schema,
                                                         std::string_view table) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetTablePrimaryKeyFields(std::string_view catalog,
                                                               std::string_view schema,
                                                               std::string_view table,
                                                               std::string_view wildcard) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetPackages(TQKPhysObjectScopes scopes, std::string_view catalog,
                                                  std::string_view schema, std::string_view wildcard) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetPackageProcs(std::string_view catalog, std::string_view schema,
                                                      std::string_view package, std::string_view wildcard) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetProcs(TQKPhysObjectScopes scopes, std::string_view catalog,
                                               std::string_view schema, std::string_view wildcard) = 0;
  virtual TQKPtr<TQKPhysMetaInfoView> GetProcArgs(std::string_view catalog, std::string_view schema,
                                                  std::string_view package, std::string_view proc,
                                                  std::string_view wildcard, int32_t overload) = 0;
};

// A view over catalog rows handed to a client. It keeps the metadata object
// (and so the cache table) alive; list queries own their stand-alone table.
// Used on the thread that uses the metadata's catalog.
class TQKPhysMetaInfoView final : public TQKComObject {
 public:
  TQKDatSView* View() const noexcept { return view_; }
  TQKDatSTable* Table() const noexcept;
  std::string ClassName() const override { return "TQKPhysMetaInfoView"; }

 private:
  friend class TQKPhysConnectionMetadata;
  TQKPhysMetaInfoView(TQKPtr<IQKUnknown> owner, TQKDatSView* view, std::unique_ptr<TQKDatSTable> table);
  ~TQKPhysMetaInfoView() override;

  TQKPtr<IQKUnknown> owner_;
  TQKDatSView* view_;
  std::unique_ptr<TQKDatSTable> ownTable_;
};

class TQKPhysConnectionMetadata : public TQKComObject, public IQKPhysConnectionMetadata {
 public:
  // `definitionName` names the cache tables; `source` may be nullptr.
  explicit TQKPhysConnectionMetadata(std::string definitionName = {},
                                     TQKPtr<IQKPhysMetaInfoSource> source = nullptr);
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKPhysConnectionMetadata"; }

  // The connection detaches its source when it drops the metadata.
  void SetMetaInfoSource(TQKPtr<IQKPhysMetaInfoSource> source);
  const std::string& DefinitionName() const noexcept { return definitionName_; }

  // Generic dialect.
  TQKRDBMSKind Kind() const override { return rkOther; }
  std::string_view KindName() const override { return QKRDBMSKindName(Kind()); }
  int64_t ClientVersion() const override { return 0; }
  int64_t ServerVersion() const override { return 0; }
  bool TxSupported() const override { return true; }
  bool TxNested() const override { return false; }
  bool TxSavepoints() const override { return false; }
  bool TxAutoCommit() const override { return true; }
  int32_t MaxNameLength() const override { return 32; }
  TQKPhysNameParts NameParts() const override { return {npBaseObject, npObject}; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override {
    return {npCatalog, npSchema, npDBLink, npBaseObject, npObject};
  }
  TQKPhysNameParts UnquotedCaseSensitiveParts() const override { return {}; }
  TQKPhysNameParts LowerCaseParts() const override { return {}; }
  char NameQuoteOpen() const override { return '"'; }
  char NameQuoteClose() const override { return '"'; }
  TQKSQLQuoting SQLQuoting() const override;
  bool LocatorBlobLiterals() const override { return false; }
  bool IdentityInsertWrapper() const override { return false; }
  TQKPhysParamMarkerKind ParamMarkerKind() const override { return pmQuestion; }
  bool TruncateSupported() const override { return true; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override { return idDefaultColumn; }
  bool RefreshInBatch() const override { return false; }
  bool IdentityInRefreshSelect() const override { return true; }
  bool LockNoWait() const override { return false; }
  bool AsyncAbortSupported() const override { return false; }
  bool CommentHints() const override { return false; }

  TQKPhysParsedName DecodeObjName(std::string_view text, TQKPhysNameFlags flags,
                                  const TQKPhysNameDefaults* defaults) override;
  std::string EncodeObjName(const TQKPhysParsedName& name, TQKPhysNameFlags flags,
                            const TQKPhysNameDefaults* defaults) override;
  std::string QuoteName(std::string_view name) const override;
  std::string UnquoteName(std::string_view name) const override;
  std::string NormalizeName(std::string_view name, TQKPhysNamePart part) const override;
  std::string TranslateEscapeSequence(const TQKPhysEscapeData& escape) override;
  TQKPhysCommandKind GetSQLCommandKind(std::string_view word) const override;

  std::string GetMetaInfoTableName(TQKPhysMetaInfoKind kind) const override;
  void DefineMetaInfoTable(TQKDatSTable& table, TQKPhysMetaInfoKind kind) const override;
  TQKPtr<TQKPhysMetaInfoView> GetTables(TQKPhysObjectScopes scopes, TQKPhysTableKinds kinds,
                                        std::string_view catalog, std::string_view schema,
                                        std::string_view wildcard) override;
  TQKPtr<TQKPhysMetaInfoView> GetTableFields(std::string_view catalog, std::string_view schema,
                                             std::string_view table, std::string_view wildcard) override;
  TQKPtr<TQKPhysMetaInfoView> GetTableIndexes(std::string_view catalog, std::string_view schema,
                                              std::string_view table, std::string_view wildcard) override;
  TQKPtr<TQKPhysMetaInfoView> GetTableIndexFields(std::string_view catalog, std::string_view schema,
                                                  std::string_view table, std::string_view index,
                                                  std::string_view wildcard) override;
  TQKPtr<TQKPhysMetaInfoView> GetTablePrimaryKey(std::string_view catalog, std::string_view schema,
                                                 std::string_view table) override;
  TQKPtr<TQKPhysMetaInfoView> GetTablePrimaryKeyFields(std::string_view catalog, std::string_view schema,
                                                       std::string_view table,
                                                       std::string_view wildcard) override;
  TQKPtr<TQKPhysMetaInfoView> GetPackages(TQKPhysObjectScopes scopes, std::string_view catalog,
                                          std::string_view schema, std::string_view wildcard) override;
  TQKPtr<TQKPhysMetaInfoView> GetPackageProcs(std::string_view catalog, std::string_view schema,
                                              std::string_view package, std::string_view wildcard) override;
  TQKPtr<TQKPhysMetaInfoView> GetProcs(TQKPhysObjectScopes scopes, std::string_view catalog,
                                       std::string_view schema, std::string_view wildcard) override;
  TQKPtr<TQKPhysMetaInfoView> GetProcArgs(std::string_view catalog, std::string_view schema,
                                          std::string_view package, std::string_view proc,
                                          std::string_view wildcard, int32_t overload) override;

  // Name tests of the dialect.
  bool IsPlainName(std::string_view name) const noexcept;
  bool IsQuotedName(std::string_view name) const noexcept;
  // Number of name parts without the link part.
  int NamePartCount() const;
  // Cache tables live in this manager (for tests and drivers).
  TQKDatSManager& CacheManager() noexcept { return *cache_; }

 protected:
  ~TQKPhysConnectionMetadata() override;

  // Translation hooks that drivers override. Literal hooks receive the
  // argument without its surrounding quotes (doubled quotes undone).
  virtual std::string BooleanLiteral(const std::string& text) { return text; }
  virtual std::string DateLiteral(const std::string& text);
  virtual std::string DateTimeLiteral(const std::string& text);
  virtual std::string FloatLiteral(const std::string& text) { return text; }
  virtual std::string TimeLiteral(const std::string& text);
  // Generic: raises 303.
  virtual std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& escape);
  virtual std::string LikeEscape(char escapeChar, const std::string& pattern);
  // Command kind of a first word the generic table does not know.
  virtual TQKPhysCommandKind CommandKindOfUnknownWord(std::string_view /*word*/) const { return skOther; }
  // A procedure name as the catalog stores it (MS SQL Server: ";1" added).
  virtual std::string CatalogProcName(std::string_view proc) const { return std::string(proc); }

  // Helpers for drivers: a string literal with the quote doubled; the
  // escape's arguments joined with ", ".
  static std::string QuoteString(std::string_view text);
  static std::string JoinArgs(const TQKPhysEscapeData& escape);

 private:
  TQKPtr<TQKPhysMetaInfoView> ListQuery(TQKPhysMetaInfoRequest request);
  TQKPtr<TQKPhysMetaInfoView> CachedQuery(TQKPhysMetaInfoKind kind, std::string_view catalog,
                                          std::string_view schema, std::string_view first,
                                          std::string_view second, std::string_view wildcard,
                                          int32_t overload);
  void Fetch(const TQKPhysMetaInfoRequest& request, TQKDatSTable& table);
  std::vector<std::string> ParseTokens(std::string_view text) const;

  std::string definitionName_;
  std::mutex sourceLock_;  // guards source_ only
  TQKPtr<IQKPhysMetaInfoSource> source_;
  std::unique_ptr<TQKDatSManager> cache_;
};

}  // namespace qk
