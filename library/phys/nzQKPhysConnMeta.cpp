// The generic connection metadata: name rules, escape translation, command
// kinds and the catalog cache.
#include "phys/nzQKPhysConnMeta.h"

#include <algorithm>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

bool IsAsciiLetter(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Drops leading and trailing bytes at or below the space character, so tabs and other control
// bytes go too; the unsigned compare keeps UTF-8 bytes above 0x7F. An all-blank input gives an
// empty string, and "  ab\t" gives "ab".
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// The text without surrounding single quotes, doubled quotes undone.
std::string StripStringQuotes(std::string_view raw) {
  // Trimming comes first, so blanks outside the quotes do not hide them; text not wrapped in
  // quotes on both ends comes back trimmed and otherwise unchanged.
  std::string t = Trim(raw);
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string r;
    r.reserve(t.size() - 2);
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      r += t[i];
      // A quote followed by another quote is copied once and the second is skipped; the i + 2
      // bound keeps the closing quote from being taken as the second of a pair. Example: 'it''s'
      // gives it's, and '' gives an empty string.
      if (t[i] == '\'' && i + 2 < t.size() && t[i + 1] == '\'') ++i;
    }
    return r;
  }
  return t;
}

// SQL LIKE over UTF-8 text: "%" any run, "_" one character.
bool LikeMatch(std::string_view s, std::string_view p, bool noCase) {
  // Only ASCII a-z are folded, upward, and only when noCase; pattern and subject are folded alike,
  // so both meet in upper case.
  auto fold = [noCase](unsigned char c) { return noCase && c >= 'a' && c <= 'z' ? c - 32 : c; };
  // Length of the UTF-8 character starting at i: the lead byte plus the following 10xxxxxx
  // continuation bytes, so "_" consumes a whole character.
  auto charLen = [](std::string_view t, size_t i) {
    size_t n = 1;
    while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  // starP is the pattern position just after the last "%" seen and starS the subject position that
  // "%" currently stops before; npos means no "%" yet, so a mismatch fails at once.
  size_t si = 0, pi = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '%') {
      starP = ++pi;
      starS = si;
    } else if (pi < p.size() && p[pi] == '_') {
      si += charLen(s, si);
      ++pi;
    } else if (pi < p.size() && fold(p[pi]) == fold(s[si])) {
      ++si;
      ++pi;
    } else if (starP != std::string_view::npos) {
      // On a mismatch after a "%", that "%" absorbs one more subject character and matching
      // resumes just after it. Example: "ABC" against "A%C" first tries "C" against "B", fails,
      // lets "%" take "B", then matches "C".
      pi = starP;
      starS += charLen(s, starS);
      si = starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// View handle
// ---------------------------------------------------------------------------
TQKPhysMetaInfoView::TQKPhysMetaInfoView(TQKPtr<IQKUnknown> owner, TQKDatSView* view,
                                         std::unique_ptr<TQKDatSTable> table)
    : owner_(std::move(owner)), view_(view), ownTable_(std::move(table)) {}

// A list query's view is the default view of the table this handle owns, so resetting the table
// disposes of both; a cached view lives on the metadata's cache table and is only removed from it.
// owner_ is released last because it may hold the last reference to the metadata whose cache holds
// that table.
TQKPhysMetaInfoView::~TQKPhysMetaInfoView() {
  // The view goes first, while its table (and the metadata owning it) lives.
  if (ownTable_) {
    ownTable_.reset();
  } else if (view_ && view_->Table()) {
    view_->Table()->Views().Remove(view_);
  }
  view_ = nullptr;
  owner_.Reset();
}

// Null once the destructor has run or when no view was given.
TQKDatSTable* TQKPhysMetaInfoView::Table() const noexcept { return view_ ? view_->Table() : nullptr; }

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
TQKPhysConnectionMetadata::TQKPhysConnectionMetadata(std::string definitionName,
                                                     TQKPtr<IQKPhysMetaInfoSource> source)
    : definitionName_(std::move(definitionName)),
      source_(std::move(source)),
      cache_(std::make_unique<TQKDatSManager>()) {}

TQKPhysConnectionMetadata::~TQKPhysConnectionMetadata() = default;

void* TQKPhysConnectionMetadata::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKPhysConnectionMetadata);
  // Interfaces other than IQKPhysConnectionMetadata are left to the base class.
  return TQKComObject::QueryInterface(iid);
}

void TQKPhysConnectionMetadata::SetMetaInfoSource(TQKPtr<IQKPhysMetaInfoSource> source) {
  TQKPtr<IQKPhysMetaInfoSource> old;
  {
    std::lock_guard<std::mutex> g(sourceLock_);
    // Passing nullptr detaches the source; later fetches then raise MetaInfoSourceMissing, while
    // cached views keep the rows they already hold.
    old = std::exchange(source_, std::move(source));
  }
  // The old source is released outside the lock.
}

TQKSQLQuoting TQKPhysConnectionMetadata::SQLQuoting() const {
  TQKSQLQuoting q;
  q.idOpen = NameQuoteOpen();
  q.idClose = NameQuoteClose();
  // If either name quote is 0, both become the double quote, so macro values always get a quote
  // pair; the other fields keep the TQKSQLQuoting defaults.
  if (!q.idOpen || !q.idClose) q.idOpen = q.idClose = '"';
  return q;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
bool TQKPhysConnectionMetadata::IsPlainName(std::string_view name) const noexcept {
  // The first byte must be an ASCII letter or any byte above 0x7F, which admits UTF-8 letters
  // without decoding them; later bytes may also be digits, "_", "#" or "$". Example: "T1$" is
  // plain, "1T" and "MY TAB" are not; an empty name is never plain.
  if (name.empty()) return false;
  auto letter = [](unsigned char c) { return IsAsciiLetter(c) || c >= 0x80; };
  if (!letter(static_cast<unsigned char>(name[0]))) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '#' || c == '$')) return false;
  }
  return true;
}

bool TQKPhysConnectionMetadata::IsQuotedName(std::string_view name) const noexcept {
  char o = NameQuoteOpen(), c = NameQuoteClose();
  auto set = [](char q) { return q != 0 && q != ' '; };
  // A quote character of 0 or space means the dialect does not quote names. The size > 2 bound
  // keeps the two-character "" from counting as a quoted name.
  return name.size() > 2 && set(o) && set(c) && name.front() == o && name.back() == c;
}

std::string TQKPhysConnectionMetadata::QuoteName(std::string_view name) const {
  char o = NameQuoteOpen(), c = NameQuoteClose();
  // Empty names, names already quoted, and every name in a dialect without usable quotes come back
  // as given.
  if (name.empty() || IsQuotedName(name) || !o || !c || o == ' ' || c == ' ') return std::string(name);
  std::string r;
  r.reserve(name.size() + 2);
  r += o;
  // Example with double quotes: a"b gives "a""b"; the two-character "" is not a quoted name, so it
  // becomes six quotes.
  for (char ch : name) {
    r += ch;
    if (ch == c) r += c;  // an embedded close quote is doubled
  }
  r += c;
  return r;
}

std::string TQKPhysConnectionMetadata::UnquoteName(std::string_view name) const {
  // Only text IsQuotedName accepts changes: the outer quotes are dropped and each doubled close
  // quote inside becomes one, so "a""b" gives a"b, and UnquoteName(QuoteName(x)) gives back any
  // non-empty x that was not itself quoted.
  if (!IsQuotedName(name)) return std::string(name);
  char c = NameQuoteClose();
  std::string r;
  std::string_view in = name.substr(1, name.size() - 2);
  r.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    r += in[i];
    if (in[i] == c && i + 1 < in.size() && in[i + 1] == c) ++i;
  }
  return r;
}

std::string TQKPhysConnectionMetadata::NormalizeName(std::string_view name, TQKPhysNamePart part) const {
  // Folding goes to lower case for parts in LowerCaseParts and to upper case otherwise.
  auto fold = [&](std::string_view s) {
    return LowerCaseParts().Has(part) ? QKLowerAscii(s) : QKUpperAscii(s);
  };
  // A quoted name keeps its quotes: it is returned as is when quoted names of this part are
  // case-sensitive, and folded, quotes included, when they are not.
  if (IsQuotedName(name)) {
    if (QuotedCaseSensitiveParts().Has(part)) return std::string(name);
    return fold(name);
  }
  // An unquoted name is folded unless the part is case-sensitive unquoted, then quoted when the
  // result is not plain, so the normalized form can be split and unquoted again. Generic example:
  // my tab becomes "MY TAB", emp becomes EMP, and "My Tab" stays as it is.
  std::string r = UnquotedCaseSensitiveParts().Has(part) ? std::string(name) : fold(name);
  if (!r.empty() && !IsPlainName(r)) r = QuoteName(r);
  return r;
}

int TQKPhysConnectionMetadata::NamePartCount() const {
  // Counts catalog, schema, base object and object among NameParts, never the link; the generic
  // dialect gives 2.
  TQKPhysNameParts p = NameParts();
  int n = 0;
  for (TQKPhysNamePart x : {npCatalog, npSchema, npBaseObject, npObject})
    if (p.Has(x)) ++n;
  return n;
}

std::vector<std::string> TQKPhysConnectionMetadata::ParseTokens(std::string_view text) const {
  // Returns catalog..object tokens; the link (after "@") comes last with a
  // leading "@" so the caller can tell it apart.
  char o = NameQuoteOpen(), c = NameQuoteClose();
  bool inQuote = false;
  std::vector<std::string> tokens;
  std::string link;
  bool hasLink = false;
  size_t start = 0;
  auto bad = [&]() { QKPhysSQLThrow(TQKPhysSQLError::BadObjectName, {text}); };
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    // With one character for both ends every quote toggles the state, which also carries a doubled
    // quote through a name; with distinct characters an open quote counts only outside quotes and
    // a close quote only inside, so a stray close quote outside is ordinary text.
    if (o && ch == o && (o == c ? true : !inQuote)) {
      inQuote = o == c ? !inQuote : true;
      continue;
    }
    if (c && ch == c && inQuote) {
      inQuote = false;
      continue;
    }
    // Quote characters and quoted text stay in the tokens: they are only skipped for splitting,
    // and substr copies them later. Example: "a.b".c gives the tokens "a.b" and c.
    if (inQuote) continue;
    if (ch == '.' || ch == '@') {
      std::string tok = Trim(text.substr(start, i - start));
      // An empty or blank part, as in a..b, .a or a., raises BadObjectName.
      if (tok.empty()) bad();
      tokens.push_back(std::move(tok));
      start = i + 1;
      // Everything after the first "@" outside quotes is the link, taken whole and trimmed, not
      // split at dots; it may be empty.
      if (ch == '@') {
        link = Trim(text.substr(start));
        hasLink = true;
        start = text.size();
        break;
      }
    }
  }
  if (inQuote) bad();
  if (!hasLink) {
    std::string tok = Trim(text.substr(start));
    if (tok.empty()) bad();
    tokens.push_back(std::move(tok));
  }
  // The count leaves out the link, so in the generic dialect t@l and b.t@l pass while a.b.c raises
  // BadObjectName.
  if (int(tokens.size()) > NamePartCount()) bad();
  if (hasLink) tokens.push_back("@" + link);
  return tokens;
}

TQKPhysParsedName TQKPhysConnectionMetadata::DecodeObjName(std::string_view text, TQKPhysNameFlags flags,
                                                           const TQKPhysNameDefaults* defaults) {
  TQKPhysParsedName n;
  // nfWholeObject takes the text untouched as the object, dots and blanks included; otherwise
  // blank text leaves every part empty.
  if (flags.Has(nfWholeObject)) {
    n.object = std::string(text);
  } else if (!Trim(text).empty()) {
    std::vector<std::string> tokens = ParseTokens(text);
    if (!tokens.empty() && tokens.back().starts_with('@')) {
      n.link = tokens.back().substr(1);
      tokens.pop_back();
    }
    TQKPhysNameParts parts = NameParts();
    size_t total = tokens.size();
    auto take = [&]() {
      std::string t = std::move(tokens.back());
      tokens.pop_back();
      return t;
    };
    // Parts are taken from the right. The base object is taken only when the text has as many
    // parts as the dialect: with parts {schema, base object, object}, a.b.c gives schema a, base
    // object b, object c, while b.c gives schema b and object c. In the generic dialect b.c gives
    // base object b.
    n.object = take();
    if (!tokens.empty() && int(total) == NamePartCount() && parts.Has(npBaseObject)) n.baseObject = take();
    if (!tokens.empty() && parts.Has(npSchema)) n.schema = take();
    if (!tokens.empty() && parts.Has(npCatalog)) n.catalog = take();
    // Any token that no part of the dialect takes raises BadObjectName.
    if (!tokens.empty()) QKPhysSQLThrow(TQKPhysSQLError::BadObjectName, {text});
    // Defaults fill only parts the text left empty; a base object holding a dot, from the text or
    // the defaults, is decoded again so its own catalog and schema win.
    if (defaults) {
      if (n.catalog.empty()) n.catalog = defaults->catalog;
      if (n.schema.empty()) n.schema = defaults->schema;
      if (n.baseObject.empty()) n.baseObject = defaults->baseObject;
      if (n.baseObject.find('.') != std::string::npos) {
        TQKPhysParsedName b = DecodeObjName(n.baseObject, {}, nullptr);
        if (!b.catalog.empty()) n.catalog = b.catalog;
        if (!b.schema.empty()) n.schema = b.schema;
        n.baseObject = b.object;
      }
      // The source is read under the lock and called outside it, only when defaults were given;
      // the copy keeps it alive even if it is detached meanwhile.
      TQKPtr<IQKPhysMetaInfoSource> src;
      {
        std::lock_guard<std::mutex> g(sourceLock_);
        src = source_;
      }
      if (src) src->CompleteNameDefaults(n);
    }
  }
  // Normalizing runs before unquoting so the case rules are chosen on the quoted form; the link is
  // unquoted but never normalized.
  if (flags.Has(nfNormalize)) {
    n.catalog = NormalizeName(n.catalog, npCatalog);
    n.schema = NormalizeName(n.schema, npSchema);
    n.baseObject = NormalizeName(n.baseObject, npBaseObject);
    n.object = NormalizeName(n.object, npObject);
  }
  if (flags.Has(nfUnquote)) {
    n.catalog = UnquoteName(n.catalog);
    n.schema = UnquoteName(n.schema);
    n.baseObject = UnquoteName(n.baseObject);
    n.object = UnquoteName(n.object);
    n.link = UnquoteName(n.link);
  }
  // Without a base object or object the name is empty as a whole, so no catalog, schema or link is
  // left over.
  if (n.baseObject.empty() && n.object.empty()) n.catalog.clear(), n.schema.clear(), n.link.clear();
  return n;
}

std::string TQKPhysConnectionMetadata::EncodeObjName(const TQKPhysParsedName& name, TQKPhysNameFlags flags,
                                                     const TQKPhysNameDefaults* /*defaults*/) {
  // Parts the dialect lacks are dropped, as is the link unless NameParts has npDBLink, which the
  // generic dialect lacks; empty parts leave no stray dot. Example: base object emp and object id
  // with nfQuote give "emp"."id".
  TQKPhysNameParts parts = NameParts();
  std::string r;
  auto add = [&](const std::string& v, TQKPhysNamePart part) {
    if (!parts.Has(part) || v.empty()) return;
    std::string t = flags.Has(nfNormalize) ? NormalizeName(v, part) : v;
    // QuoteName leaves an already quoted part alone, so a part that normalizing quoted is not
    // quoted twice.
    if (flags.Has(nfQuote)) t = QuoteName(t);
    if (!r.empty()) r += '.';
    r += t;
  };
  add(name.catalog, npCatalog);
  add(name.schema, npSchema);
  add(name.baseObject, npBaseObject);
  add(name.object, npObject);
  if (parts.Has(npDBLink) && !name.link.empty()) {
    r += '@';
    r += flags.Has(nfQuote) ? QuoteName(name.link) : name.link;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Escapes and command kinds
// ---------------------------------------------------------------------------
std::string TQKPhysConnectionMetadata::QuoteString(std::string_view text) {
  std::string r;
  r.reserve(text.size() + 2);
  r += '\'';
  for (char ch : text) {
    r += ch;
    // Each single quote is doubled: it's gives 'it''s'.
    if (ch == '\'') r += '\'';
  }
  r += '\'';
  return r;
}

std::string TQKPhysConnectionMetadata::JoinArgs(const TQKPhysEscapeData& escape) {
  std::string r;
  for (size_t i = 0; i < escape.args.size(); ++i) {
    if (i) r += ", ";
    // Arguments are trimmed one by one; no arguments give an empty string.
    r += Trim(escape.args[i]);
  }
  return r;
}

// Literal hooks receive the argument without its quotes, so the generic forms quote it again as a
// plain string literal.
std::string TQKPhysConnectionMetadata::DateLiteral(const std::string& text) { return QuoteString(text); }
std::string TQKPhysConnectionMetadata::DateTimeLiteral(const std::string& text) { return QuoteString(text); }
std::string TQKPhysConnectionMetadata::TimeLiteral(const std::string& text) { return QuoteString(text); }

std::string TQKPhysConnectionMetadata::EscapeFunction(TQKPhysEscapeFunction, const TQKPhysEscapeData&) {
  QKPhysSQLThrow(TQKPhysSQLError::CapabilityNotSupported);
}

std::string TQKPhysConnectionMetadata::LikeEscape(char escapeChar, const std::string& pattern) {
  std::string r = pattern;
  r += " ESCAPE ";
  r += QuoteString(std::string_view(&escapeChar, 1));
  return r;
}

std::string TQKPhysConnectionMetadata::TranslateEscapeSequence(const TQKPhysEscapeData& e) {
  // Literal and identifier kinds use only the first argument, trimmed and stripped of its quotes;
  // a missing argument becomes an empty string.
  auto arg0 = [&]() { return e.args.empty() ? std::string() : StripStringQuotes(e.args[0]); };
  switch (e.kind) {
    case ekFloat: return FloatLiteral(arg0());
    case ekDate: return DateLiteral(arg0());
    case ekTime: return TimeLiteral(arg0());
    case ekDateTime: return DateTimeLiteral(arg0());
    case ekBoolean: return BooleanLiteral(arg0());
    // The identifier is split without unquoting and encoded with nfQuote, so quoted parts keep
    // their quotes; names the dialect cannot split raise BadObjectName. Generic example: emp.id
    // gives "emp"."id".
    case ekIdentifier: return EncodeObjName(DecodeObjName(arg0(), {}, nullptr), {nfQuote}, nullptr);
    case ekFunction: {
      std::optional<TQKPhysEscapeFunction> code = QKPhysEscapeFunctionByName(e.functionName);
      if (!code) QKPhysSQLThrow(TQKPhysSQLError::EscapeFunctionUnknown, {e.functionName});
      // An EQKException from the hook passes unchanged; any other std::exception becomes
      // EscapeFunctionSyntax with the function name and its message.
      try {
        return EscapeFunction(*code, e);
      } catch (const EQKException&) {
        throw;
      } catch (const std::exception& x) {
        QKPhysSQLThrow(TQKPhysSQLError::EscapeFunctionSyntax, {e.functionName, x.what()});
      }
    }
    case ekIf: {
      size_t i = 0;
      // Arguments come in condition and value pairs. A condition naming a known DBMS kind holds
      // only when it equals KindName ignoring case; any other non-blank condition holds. The first
      // holding pair's value is returned untrimmed.
      for (; i + 1 < e.args.size(); i += 2) {
        std::string cond = Trim(e.args[i]);
        std::optional<TQKRDBMSKind> k = QKRDBMSKindByName(cond);
        bool ok = k ? QKSameTextNoCase(cond, KindName()) : !cond.empty();
        if (ok) return e.args[i + 1];
      }
      // i stops at the first argument without a partner, so an odd count makes the last argument
      // the fallback and an even count gives an empty string. Example: with KindName POSTGRESQL,
      // MSSQL, x, POSTGRESQL, y, z gives y, and MSSQL, x, z gives z.
      return i < e.args.size() ? e.args[i] : std::string();
    }
    case ekLikeEscape: {
      std::string c = e.args.empty() ? std::string() : e.args[0];
      // A missing or empty first argument selects the backslash, and only its first character
      // counts; the trimmed second argument is the pattern.
      return LikeEscape(c.empty() ? '\\' : c[0], e.args.size() > 1 ? Trim(e.args[1]) : std::string());
    }
  }
  // Kinds not handled above give an empty string.
  return {};
}

TQKPhysCommandKind TQKPhysConnectionMetadata::GetSQLCommandKind(std::string_view w) const {
  // Comparisons are exact, so only upper-case words match here; a lower-case select goes to
  // CommandKindOfUnknownWord, which gives skOther in the generic dialect.
  if (w == "SELECT") return skSelect;
  if (w == "UPDATE") return skUpdate;
  if (w == "INSERT") return skInsert;
  if (w == "DELETE") return skDelete;
  if (w == "DROP") return skDrop;
  if (w == "CREATE") return skCreate;
  if (w == "ALTER") return skAlter;
  return CommandKindOfUnknownWord(w);
}

// ---------------------------------------------------------------------------
// Catalog
// ---------------------------------------------------------------------------
std::string TQKPhysConnectionMetadata::GetMetaInfoTableName(TQKPhysMetaInfoKind kind) const {
  // The definition name plus the kind word gives each definition and kind its own table in the
  // cache manager.
  return "_QK_#" + definitionName_ + std::string(QKPhysMetaInfoKindWord(kind));
}

void TQKPhysConnectionMetadata::DefineMetaInfoTable(TQKDatSTable& table, TQKPhysMetaInfoKind kind) const {
  int32_t id = 1;
  for (const TQKPhysMetaInfoColumn& c : QKPhysMetaInfoLayout(kind)) {
    // ANSI string columns get size 128 and every other type -1; source IDs count from 1 in layout
    // order, and every column is searchable, nullable and read-only.
    TQKDatSColumn* col = table.Columns().Add(c.name, c.type, c.type == dtAnsiString ? 128 : -1);
    col->SetSourceName("");
    col->SetSourceID(id++);
    col->SetSourceDataType(c.type);
    col->SetAttributes({caSearchable, caAllowNull, caReadOnly});
  }
}

void TQKPhysConnectionMetadata::Fetch(const TQKPhysMetaInfoRequest& request, TQKDatSTable& table) {
  TQKPtr<IQKPhysMetaInfoSource> src;
  {
    std::lock_guard<std::mutex> g(sourceLock_);
    src = source_;
  }
  // Without a source this raises before the table is touched.
  if (!src) QKPhysSQLThrow(TQKPhysSQLError::MetaInfoSourceMissing);
  // Rows already present, from earlier fetches into a cache table, survive a failure; only rows
  // past this count are removed.
  int before = table.Rows().Count();
  table.BeginLoad(ldFetchAll);
  try {
    src->FetchMetaInfo(request, table);
  } catch (...) {
    // Rows of a failed fetch must not be trusted by a later query.
    try {
      // The load is ended before rows are destroyed; a failure here is only reported, so the
      // fetch's own exception is the one rethrown.
      table.EndLoad();
    } catch (...) {
      QKShowCaught("Metadata: ending the load of a failed fetch");
    }
    while (table.Rows().Count() > before) table.Rows()[table.Rows().Count() - 1]->Destroy();
    throw;
  }
  table.EndLoad();
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::ListQuery(TQKPhysMetaInfoRequest request) {
  // Each list query fills a fresh table outside the cache manager, so its rows are never shared or
  // reused; the handle owns the table and keeps this object referenced.
  auto table = std::make_unique<TQKDatSTable>(GetMetaInfoTableName(request.kind));
  DefineMetaInfoTable(*table, request.kind);
  Fetch(request, *table);
  TQKDatSView* v = table->DefaultView();
  return TQKPtr<TQKPhysMetaInfoView>(
      new TQKPhysMetaInfoView(TQKPtr<IQKUnknown>(static_cast<IQKUnknown*>(this)), v, std::move(table)));
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetTables(TQKPhysObjectScopes scopes,
                                                                 TQKPhysTableKinds kinds,
                                                                 std::string_view catalog,
                                                                 std::string_view schema,
                                                                 std::string_view wildcard) {
  TQKPhysMetaInfoRequest r;
  r.kind = mkTables;
  r.scopes = scopes;
  r.tableKinds = kinds;
  r.catalog = catalog;
  r.schema = schema;
  r.wildcard = wildcard;
  // Not cached: scopes, table kinds and the wildcard travel to the source in the request.
  return ListQuery(std::move(r));
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetPackages(TQKPhysObjectScopes scopes,
                                                                   std::string_view catalog,
                                                                   std::string_view schema,
                                                                   std::string_view wildcard) {
  TQKPhysMetaInfoRequest r;
  r.kind = mkPackages;
  r.scopes = scopes;
  r.catalog = catalog;
  r.schema = schema;
  r.wildcard = wildcard;
  return ListQuery(std::move(r));
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetProcs(TQKPhysObjectScopes scopes,
                                                                std::string_view catalog,
                                                                std::string_view schema,
                                                                std::string_view wildcard) {
  TQKPhysMetaInfoRequest r;
  r.kind = mkProcs;
  r.scopes = scopes;
  r.catalog = catalog;
  r.schema = schema;
  r.wildcard = wildcard;
  // A list query, unlike GetPackageProcs, which reads the same kind through the cache.
  return ListQuery(std::move(r));
}

namespace {
// Filter columns of a cached kind: the base object column, the object
// column and the column a wildcard applies to.
struct TCachedColumns {
  const char* base;
  const char* object;
  const char* list;
};
// Only index fields and procedure arguments have a base column; unlisted kinds get three nulls,
// leaving catalog and schema as the only terms.
TCachedColumns CachedColumns(TQKPhysMetaInfoKind k) {
  switch (k) {
    case mkTableFields: return {nullptr, "TABLE_NAME", "COLUMN_NAME"};
    case mkIndexes: return {nullptr, "TABLE_NAME", "INDEX_NAME"};
    case mkIndexFields: return {"TABLE_NAME", "INDEX_NAME", "COLUMN_NAME"};
    case mkPrimaryKey: return {nullptr, "TABLE_NAME", "INDEX_NAME"};
    case mkPrimaryKeyFields: return {nullptr, "TABLE_NAME", "COLUMN_NAME"};
    case mkProcs: return {nullptr, "PACK_NAME", "PROC_NAME"};
    case mkProcArgs: return {"PACK_NAME", "PROC_NAME", "PARAM_NAME"};
    default: return {nullptr, nullptr, nullptr};
  }
}
}  // namespace

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::CachedQuery(
    TQKPhysMetaInfoKind kind, std::string_view catalog, std::string_view schema, std::string_view first,
    std::string_view second, std::string_view wildcard, int32_t overload) {
  const TQKPhysNameFlags uq{nfUnquote, nfNormalize};
  TQKPhysParsedName n;
  bool twoNames = kind == mkIndexFields || kind == mkProcArgs;
  // For the two-name kinds the first name is the owner: its decoded object becomes the base
  // object, and the second name is taken whole, dots included. With an empty first name the second
  // is decoded as a possibly qualified name.
  if (twoNames && !first.empty()) {
    n = DecodeObjName(first, uq, nullptr);
    n.baseObject = n.object;
    n.object = DecodeObjName(second, {nfUnquote, nfNormalize, nfWholeObject}, nullptr).object;
  } else {
    n = DecodeObjName(twoNames ? second : first, uq, nullptr);
  }
  // Catalog and schema arguments fill only parts the name did not carry, normalized and then
  // unquoted like decoded parts.
  if (n.catalog.empty()) n.catalog = NormalizeName(catalog, npCatalog), n.catalog = UnquoteName(n.catalog);
  if (n.schema.empty()) n.schema = NormalizeName(schema, npSchema), n.schema = UnquoteName(n.schema);
  if (kind == mkProcArgs && !n.object.empty()) n.object = CatalogProcName(n.object);

  TCachedColumns cols = CachedColumns(kind);
  // The filter compares stored values with the normalized names; a part
  // whose quoted names are not case-sensitive is compared folded.
  struct TTerm {
    int column;
    std::string value;
    int fold;  // 0 exact, 1 upper, 2 lower
  };
  TQKDatSTable* table = cache_->Tables().FindTable(GetMetaInfoTableName(kind));
  if (!table) {
    table = cache_->Tables().Add(GetMetaInfoTableName(kind));
    DefineMetaInfoTable(*table, kind);
  }
  auto foldOf = [&](TQKPhysNamePart p) {
    // Exact when quoted names of the part are case-sensitive, else lower or upper as NormalizeName
    // folds; the generic dialect compares every part exactly.
    if (QuotedCaseSensitiveParts().Has(p)) return 0;
    return LowerCaseParts().Has(p) ? 2 : 1;
  };
  std::vector<TTerm> terms;
  auto term = [&](const char* col, const std::string& v, TQKPhysNamePart p) {
    // Empty parts add no term, so an unnamed catalog or schema matches every row; the kind's
    // layout is expected to hold each named column.
    if (!col || v.empty()) return;
    int idx = table->Columns().FindColumn(col)->Index();
    int f = foldOf(p);
    terms.push_back({idx, f == 1 ? QKUpperAscii(v) : f == 2 ? QKLowerAscii(v) : v, f});
  };
  term("CATALOG_NAME", n.catalog, npCatalog);
  term("SCHEMA_NAME", n.schema, npSchema);
  term(cols.base, n.baseObject, npBaseObject);
  term(cols.object, n.object, npObject);
  int overloadCol = -1;
  // An overload of 0 adds no overload test, so every overload is listed.
  if (kind == mkProcArgs && overload != 0) overloadCol = table->Columns().FindColumn("OVERLOAD")->Index();

  // Terms are captured by value because the filter outlives this call. A null term column excludes
  // the row; row values are folded like the term values.
  auto filter = [terms, overloadCol, overload](TQKDatSMechFilter*, TQKDatSRow* row, int) {
    for (const TTerm& t : terms) {
      if (row->IsNull(t.column)) return false;
      std::string v = row->GetValue(t.column).AsString();
      if (t.fold == 1) v = QKUpperAscii(v);
      if (t.fold == 2) v = QKLowerAscii(v);
      if (v != t.value) return false;
    }
    if (overloadCol >= 0 && (row->IsNull(overloadCol) || row->GetValue(overloadCol).AsInt32() != overload))
      return false;
    return true;
  };
  TQKDatSView* view = TQKDatSView::Create(table, QK_DATS_DEFAULT_ROW_STATES, {}, {});
  // The handle exists before the fetch so that, if Fetch throws, releasing it removes the view
  // from the cache table.
  TQKPtr<TQKPhysMetaInfoView> handle(
      new TQKPhysMetaInfoView(TQKPtr<IQKUnknown>(static_cast<IQKUnknown*>(this)), view, nullptr));
  view->AddFilter({}, {}, filter);
  // No matching row counts as a miss: the fetch asks for every row of the named object, without
  // wildcard, into the shared cache table. An object with no catalog rows is fetched again on each
  // call.
  if (view->Rows().Count() == 0) {
    TQKPhysMetaInfoRequest r;
    r.kind = kind;
    r.catalog = n.catalog;
    r.schema = n.schema;
    r.baseObject = n.baseObject;
    r.object = n.object;
    r.overload = overload;
    Fetch(r, *table);
  }
  // The wildcard is a second filter added after the fetch, so it narrows only this view, never
  // what is fetched or cached; matching ignores ASCII case unless object names compare exactly.
  if (!wildcard.empty() && cols.list) {
    int listCol = table->Columns().FindColumn(cols.list)->Index();
    int f = foldOf(npObject);
    std::string pattern = f == 1 ? QKUpperAscii(wildcard) : f == 2 ? QKLowerAscii(wildcard) : std::string(wildcard);
    view->AddFilter({}, {}, [listCol, pattern, f](TQKDatSMechFilter*, TQKDatSRow* row, int) {
      if (row->IsNull(listCol)) return false;
      return LikeMatch(row->GetValue(listCol).AsString(), pattern, f != 0);
    });
  }
  return handle;
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetTableFields(std::string_view catalog,
                                                                      std::string_view schema,
                                                                      std::string_view table,
                                                                      std::string_view wildcard) {
  // The table name may be qualified; its catalog and schema win over the arguments.
  return CachedQuery(mkTableFields, catalog, schema, table, {}, wildcard, 0);
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetTableIndexes(std::string_view catalog,
                                                                       std::string_view schema,
                                                                       std::string_view table,
                                                                       std::string_view wildcard) {
  return CachedQuery(mkIndexes, catalog, schema, table, {}, wildcard, 0);
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetTableIndexFields(
    std::string_view catalog, std::string_view schema, std::string_view table, std::string_view index,
    std::string_view wildcard) {
  return CachedQuery(mkIndexFields, catalog, schema, table, index, wildcard, 0);
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetTablePrimaryKey(std::string_view catalog,
                                                                          std::string_view schema,
                                                                          std::string_view table) {
  return CachedQuery(mkPrimaryKey, catalog, schema, table, {}, {}, 0);
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetTablePrimaryKeyFields(
    std::string_view catalog, std::string_view schema, std::string_view table, std::string_view wildcard) {
  return CachedQuery(mkPrimaryKeyFields, catalog, schema, table, {}, wildcard, 0);
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetPackageProcs(std::string_view catalog,
                                                                       std::string_view schema,
                                                                       std::string_view package,
                                                                       std::string_view wildcard) {
  // Package procedures share the mkProcs cache table, with the package as the PACK_NAME term.
  return CachedQuery(mkProcs, catalog, schema, package, {}, wildcard, 0);
}

TQKPtr<TQKPhysMetaInfoView> TQKPhysConnectionMetadata::GetProcArgs(std::string_view catalog,
                                                                   std::string_view schema,
                                                                   std::string_view package,
                                                                   std::string_view proc,
                                                                   std::string_view wildcard,
                                                                   int32_t overload) {
  // The package is the first name and the procedure the second, taken whole.
  return CachedQuery(mkProcArgs, catalog, schema, package, proc, wildcard, overload);
}

}  // namespace qk
