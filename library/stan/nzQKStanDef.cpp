/*
 * Keeps named definitions, each an ordered list of name=value lines that inherits missing values
 * from a parent chain, along with their lists, their INI-file storage and connection-string
 * reading and writing. A TQKDefinition holds its own lines_, and every lookup walks the chain
 * through WalkChain. The parent is either set explicitly or named by a "Parent" or "ConnectionDef"
 * line; a named parent is found through the owning TQKDefinitions and cached under parentLock_,
 * with a generation counter. Edits pass through BeforeChange and AfterChange, which nest through
 * updating_, mark the definition modified and undo a rename that clashes with another item.
 * TQKDefinitions owns the items behind a per-thread re-entrant read/write lock, loads the file's
 * sections with the settings section first as default parent, and writes changes back through
 * Apply or ApplyAll, which restore the states when the write fails.
 */
#include "stan/nzQKStanDef.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {
// The error category passed to every QKThrowError in this file.
const std::vector<std::string> kDefErr{"Stan", "Def"};

// Every byte up to and including the blank counts as whitespace, control characters included; the
// result is a view into the same text, so the source must outlive it.
std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}
// ASCII-only upper-casing: bytes outside a..z, UTF-8 bytes included, compare exactly.
char Up(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
// Case-insensitive for ASCII letters only, and lengths must match first, so "Name" and "Name "
// differ; callers trim before comparing.
bool SameText(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Up(a[i]) != Up(b[i])) return false;
  return true;
}
bool StartsNoCase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}
// Tries each start position in turn; an empty `sub` matches at the first position and gives true.
bool ContainsNoCase(std::string_view s, std::string_view sub) noexcept {
  if (sub.size() > s.size()) return false;
  for (size_t i = 0; i + sub.size() <= s.size(); ++i)
    if (SameText(s.substr(i, sub.size()), sub)) return true;
  return false;
}
// Splits at the first "=", so a value may itself hold "="; the name is trimmed and the value is
// not, leaving that to each caller. Example: " Server = a=b " gives {"Server", " a=b "}; a line
// without "=" gives the whole trimmed line as name and an empty value.
std::pair<std::string, std::string> SplitLine(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {std::string(Trim(line)), std::string()};
  return {std::string(Trim(line.substr(0, eq))), std::string(line.substr(eq + 1))};
}
// True for a name starting with one of the four option-group prefixes, dot included, in any case;
// ReadOptionLines collects these lines and WriteOptionLines replaces them.
bool IsOptionKey(std::string_view name) noexcept {
  for (std::string_view g : {"fetchoptions.", "formatoptions.", "updateoptions.", "resourceoptions."})
    if (StartsNoCase(name, g)) return true;
  return false;
}
// Keys the parent-cleaning never removes: they define identity and lineage.
bool IsStructuralKey(std::string_view name) noexcept {
  return SameText(name, "Name") || SameText(name, "Parent") || SameText(name, "ConnectionDef");
}
// Only regular files count: a directory or a failing stat gives false, and an empty path gives
// false without calling stat.
bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The read/write lock's per-thread bookkeeping: a thread may re-enter a lock
// it holds (reads inside its write, reads inside its read), never promote.
struct Held {
  // The TRWLock this entry tracks.
  const void* lock;
  // Nesting count; the lock is released when it drops to zero.
  int depth;
  // Whether the lock was taken by BeginWrite, which decides the unlock call.
  bool exclusive;
};
// One list per thread, so re-entry is recognised only for the thread that took the lock; each held
// lock has one entry.
thread_local std::vector<Held> tHeld;
// Linear search; the returned pointer points into tHeld and is invalidated by any push_back or
// erase on it.
Held* FindHeld(const void* l) {
  for (Held& h : tHeld)
    if (h.lock == l) return &h;
  return nullptr;
}

// One item of a connection string: the raw text, its name and its value
// with the quoting removed.
struct ConnItem {
  // raw is the trimmed text of the whole item as written, quoting included; it is what MaskItems
  // and ParseString pass on unchanged.
  std::string raw, name, value;
  bool hasEq = false;
};

// One pass over the text; an item ends at itemSep only outside a braced or quoted value, and empty
// items (";;") are dropped because their raw text is empty. Example with ';', '{', '}', '"': `A=1;
// B={x;}}y} ; C="q;r"` gives A/"1", B/"x;}y" and C/"q;r".
std::vector<ConnItem> SplitItems(std::string_view text, const TQKConnStringDelims& d) {
  std::vector<ConnItem> out;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    size_t start = pos;
    ConnItem it;
    // Name: up to "=" or the separator.
    size_t i = pos;
    while (i < n && text[i] != '=' && text[i] != d.itemSep) ++i;
    // An item without "=" keeps its whole trimmed text as name and an empty value.
    it.name = std::string(Trim(text.substr(pos, i - pos)));
    if (i < n && text[i] == '=') {
      it.hasEq = true;
      ++i;
      size_t v = i;
      // Leading blanks and control characters are trimmed before the value's
      // form is decided, as they are from an unquoted value.
      while (v < n && static_cast<unsigned char>(text[v]) <= ' ') ++v;
      if (v < n && text[v] == d.open) {
        // Braced value: "}}" is one "}", a single "}" ends it; "{" inside is
        // plain text. An unterminated value takes the rest of the text.
        std::string val;
        // k starts after the opening brace; the brace itself is not part of the value.
        size_t k = v + 1;
        bool closed = false;
        while (k < n) {
          if (text[k] == d.close) {
            // A doubled closing brace stands for one; the next character is looked at before the
            // brace may end the value.
            if (k + 1 < n && text[k + 1] == d.close) { val += d.close; k += 2; continue; }
            closed = true;
            ++k;
            break;
          }
          val += text[k++];
        }
        it.value = std::move(val);
        i = k;
        // An unterminated braced value leaves i at the end of the text, so it ends the last item.
        if (closed) {
          while (i < n && text[i] != d.itemSep) ++i;  // text after the brace is dropped
        }
      } else if (v < n && text[v] == d.quote) {
        // No escape exists inside quotes: the first matching quote closes the value, and an
        // unterminated one takes the rest of the text.
        size_t close = text.find(d.quote, v + 1);
        if (close == std::string_view::npos) {
          it.value = std::string(text.substr(v + 1));
          i = n;
        } else {
          it.value = std::string(text.substr(v + 1, close - v - 1));
          i = close + 1;
          while (i < n && text[i] != d.itemSep) ++i;
        }
      } else {
        // A plain value runs to the next separator and is trimmed.
        size_t e = text.find(d.itemSep, v);
        if (e == std::string_view::npos) e = n;
        it.value = std::string(Trim(text.substr(v, e - v)));
        i = e;
      }
    }
    // raw spans from the item's start to where its value ended, without the separator.
    it.raw = std::string(Trim(text.substr(start, i - start)));
    // Skips the separator so the next item starts after it.
    pos = i < n ? i + 1 : n;
    if (!it.raw.empty()) out.push_back(std::move(it));
  }
  return out;
}

// True when v is one braced value whose inner closing braces are all doubled, so SplitItems would
// read it back whole. Example: "{a}}b}" passes, "{a}b}" fails at the lone inner "}", and "{a}}"
// fails because its last "}" pairs with the one before it.
bool IsWellFormedBraced(std::string_view v, const TQKConnStringDelims& d) noexcept {
  if (v.size() < 2 || v.front() != d.open || v.back() != d.close) return false;
  for (size_t k = 1; k + 1 < v.size(); ++k) {
    if (v[k] != d.close) continue;
    if (k + 2 < v.size() && v[k + 1] == d.close) { ++k; continue; }
    return false;  // a lone "}" would end the value early
  }
  return true;
}

// Keyword lists: "name=alias" or "name".
struct Keyword {
  // whole is the trimmed line; name and alias are its two trimmed sides when it holds "=".
  std::string name, alias, whole;
};
// A line "name=alias" maps a definition line name to the name used in the connection string. A
// line without "=" has no alias and its name equals whole. Line and item names never hold "=", so
// matching against whole only succeeds for lines without an alias.
std::vector<Keyword> ParseKeywords(const std::vector<std::string>& lines) {
  std::vector<Keyword> r;
  for (const auto& l : lines) {
    Keyword k;
    k.whole = std::string(Trim(l));
    size_t eq = k.whole.find('=');
    if (eq == std::string::npos) {
      k.name = k.whole;
    } else {
      k.name = std::string(Trim(std::string_view(k.whole).substr(0, eq)));
      k.alias = std::string(Trim(std::string_view(k.whole).substr(eq + 1)));
    }
    r.push_back(std::move(k));
  }
  return r;
}
}  // namespace

// ---------------------------------------------------------------------------
// Connection string helpers
// ---------------------------------------------------------------------------
bool QKIsSecretKey(std::string_view name) noexcept {
  // Matches by substring in any case, so any name containing one of these parts, such as
  // "DB_PASSWORD_FILE" or "TokenLifetime", counts as secret.
  for (std::string_view part : {"PASSWORD", "PWD", "PASSWD", "PASSPHRASE", "SECRET", "TOKEN",
                                "APIKEY", "API_KEY", "ACCESSKEY", "ACCESS_KEY", "PRIVATEKEY",
                                "PRIVATE_KEY", "CREDENTIAL"})
    if (ContainsNoCase(name, part)) return true;
  return false;
}

// Collects the trimmed, non-empty values of secret-named lines from def and then from each
// ancestor, in the order they are met and without duplicates; the walk stops after 1000
// definitions.
std::vector<std::string> QKDefinitionSecrets(IQKStanDefinition* def) {
  std::vector<std::string> r;
  if (!def) return r;
  std::vector<std::string> seen;
  // Own lines first, then each ancestor's: every secret the chain holds.
  std::vector<TQKPtr<IQKStanDefinition>> chain;
  TQKPtr<IQKStanDefinition> cur(def);
  for (int depth = 0; cur && depth < 1000; ++depth) {
    for (const std::string& l : cur->GetParams()) {
      auto [n, v] = SplitLine(l);
      std::string value(Trim(v));
      if (!QKIsSecretKey(n) || value.empty()) continue;
      if (std::find(r.begin(), r.end(), value) == r.end()) r.push_back(std::move(value));
    }
    TQKPtr<IQKStanDefinition> next;
    try {
      next = cur->GetParent();
    } catch (const EQKError&) {
      break;  // an unresolvable parent holds no secret we could know
    }
    // A parent already walked ends the walk, so a loop of definitions stops instead of running to
    // the depth limit.
    for (auto& c : chain)
      if (c.Get() == next.Get()) next.Reset();
    chain.push_back(cur);
    cur = std::move(next);
  }
  return r;
}

// Returns a text that SplitItems reads back as the same value. An empty value stays empty and an
// already well-formed braced value is kept. Otherwise a value holding no special character is
// kept, a double-quoted one is kept when nothing inside could end it, and anything else is wrapped
// in braces with each closing brace doubled. Example: "a;b}" becomes "{a;b}}}".
std::string QKQuoteConnValue(std::string_view value, const TQKConnStringDelims& d) {
  if (value.empty()) return std::string();
  if (IsWellFormedBraced(value, d)) return std::string(value);
  // Leading or trailing blanks or tabs would be trimmed away by the reader, so they force quoting.
  bool special = value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                 value.back() == '\t';
  for (char c : value) {
    switch (c) {
      // This fixed punctuation set forces quoting whatever the delimiters are.
      case '!': case '(': case ')': case '*': case ',': case ';': case '=': case '?':
      case '@': case '[': case ']': case '{': case '}':
        special = true;
        break;
      default:
        if (c == d.itemSep || c == d.open || c == d.close || c == d.quote) special = true;
    }
  }
  if (!special) return std::string(value);
  // A value already in double quotes stays as it is when nothing inside it
  // could end the quotes or an item early.
  if (value.size() >= 2 && value.front() == d.quote && value.back() == d.quote) {
    std::string_view inner = value.substr(1, value.size() - 2);
    bool safe = true;
    for (char c : inner)
      if (c == d.quote || c == d.itemSep || c == d.open || c == d.close) safe = false;
    if (safe) return std::string(value);
  }
  std::string r(1, d.open);
  for (char c : value) {
    r += c;
    if (c == d.close) r += d.close;
  }
  r += d.close;
  return r;
}

// Names and unquoted values in the order written, duplicates kept.
std::vector<std::pair<std::string, std::string>> QKSplitConnString(std::string_view text,
                                                                   const TQKConnStringDelims& d) {
  std::vector<std::pair<std::string, std::string>> r;
  for (auto& it : SplitItems(text, d)) r.emplace_back(std::move(it.name), std::move(it.value));
  return r;
}

namespace {

// The items of `text` as `read` splits them, each secret one as "name=***".
std::string MaskItems(std::string_view text, const TQKConnStringDelims& read, char sep) {
  std::string r;
  // Items are joined again with sep, so spacing between items and empty items are not kept; each
  // non-secret item keeps its raw text.
  for (auto& it : SplitItems(text, read)) {
    if (!r.empty()) r += sep;
    // A secret item loses its whole value, quotes or braces included.
    if (QKIsSecretKey(it.name)) {
      r += it.name + "=***";
    } else {
      r += it.raw;
    }
  }
  return r;
}

}  // namespace

std::string QKMaskConnString(std::string_view text, const TQKConnStringDelims& d) {
  // First split as an ODBC driver reads the text: braces quote, double
  // quotes do not. Reading quotes here could hide an item the driver sees on
  // its own (UID="x;PWD=secret;Z=" holds a PWD item for the driver), and
  // show it. Then as the library reads it (quotes too), so that a secret
  // neither reading would show survives: a second pass only ever replaces
  // text with "***".
  TQKConnStringDelims odbc = d;
  // With quote equal to open, the brace branch of SplitItems always takes that character first, so
  // double quotes are read as plain text.
  odbc.quote = d.open;  // the brace branch comes first: quotes never apply
  // Example: UID="x;PWD=secret;Z=" is split by the first pass into UID="x, PWD=secret and Z=", and
  // becomes UID="x;PWD=***;Z=". The second pass then reads UID as one quoted item and leaves it as
  // it is.
  return MaskItems(MaskItems(text, odbc, d.itemSep), d, d.itemSep);
}

// ---------------------------------------------------------------------------
// TQKDefinition
// ---------------------------------------------------------------------------
TQKDefinition::TQKDefinition(TQKDefinitions* list) : list_(list) {}

// Answers IQKStanDefinition for itself; any other interface is left to the base.
void* TQKDefinition::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanDefinition);
  return TQKComObject::QueryInterface(iid);
}

// Index of the first own line whose name matches in any case, or -1; inherited lines are not
// searched and names are not trimmed here.
int TQKDefinition::FindOwn(std::string_view name) const noexcept {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (SameText(lines_[i].first, name)) return int(i);
  return -1;
}

// Calls f on this definition at depth 0, then on each ancestor, until f returns true or the chain
// ends. A TQKDefinition's parent comes from its cached ResolveParent, any other's from GetParent,
// and both may throw. A parent met again, or a chain deeper than 1000, throws a circular-reference
// error.
void TQKDefinition::WalkChain(const std::function<bool(IQKStanDefinition*, int32_t)>& f) {
  std::vector<TQKPtr<IQKStanDefinition>> chain;  // keeps the walked ancestors alive
  IQKStanDefinition* cur = this;
  for (int32_t depth = 0; cur; ++depth) {
    if (f(cur, depth)) return;
    TQKPtr<IQKStanDefinition> next;
    if (auto* td = dynamic_cast<TQKDefinition*>(cur)) next = td->ResolveParent();
    else next = cur->GetParent();
    if (next) {
      // This definition is never in chain, so it is checked on its own.
      bool seen = next.Get() == static_cast<IQKStanDefinition*>(this);
      for (auto& c : chain) seen = seen || c.Get() == next.Get();
      if (seen || depth > 1000) {
        // The error names this definition by its own Name line, or by its stored section name when
        // it has none.
        std::string nm = FindOwn("Name") >= 0 ? lines_[size_t(FindOwn("Name"))].second : storedName_;
        QKThrowError(kDefErr, {TQKFmtArg(std::string(Trim(nm)))}, ecDefCircularReference);
      }
      chain.push_back(next);
    }
    cur = next.Get();
  }
}

// Bumping the generation makes a ResolveParent that is running at the same time discard the result
// it computed.
void TQKDefinition::MarkParentDirty() noexcept {
  std::lock_guard g(parentLock_);
  parentDirty_ = true;
  ++parentGen_;
}

// Replaces the explicit parent and drops the cached named parent without any loop check; the next
// ResolveParent reads the lines again.
void TQKDefinition::SetParentNoCheck(IQKStanDefinition* p) noexcept {
  TQKPtr<IQKStanDefinition> oldExplicit, oldNamed;  // released outside the lock
  // The guard is declared after the two holders, so it is destroyed first and the old parents are
  // released after parentLock_ is unlocked.
  std::lock_guard g(parentLock_);
  oldExplicit = std::move(explicitParent_);
  oldNamed = std::move(namedParent_);
  explicitParent_ = TQKPtr<IQKStanDefinition>(p);
  parentDirty_ = true;
  ++parentGen_;
}

bool TQKDefinition::HasExplicitParent() const noexcept {
  std::lock_guard g(parentLock_);
  return bool(explicitParent_);
}

// When the cache is clean it returns the named parent, or else the explicit one. Otherwise it
// reads the parent's name from the lines, looks it up in the list without holding parentLock_, and
// caches the result only when no change bumped the generation meanwhile. It throws when the name
// is not found or names this definition itself. With no list or no name, the explicit parent is
// used.
TQKPtr<IQKStanDefinition> TQKDefinition::ResolveParent() {
  uint64_t gen;
  {
    std::lock_guard g(parentLock_);
    if (!parentDirty_) return namedParent_ ? namedParent_ : explicitParent_;
    gen = parentGen_;
  }
  std::string pname;
  // A "Parent" line wins; "ConnectionDef" is read only when "Parent" is missing or blank.
  int i = FindOwn("Parent");
  if (i >= 0) pname = std::string(Trim(lines_[size_t(i)].second));
  if (pname.empty() && (i = FindOwn("ConnectionDef")) >= 0)
    pname = std::string(Trim(lines_[size_t(i)].second));
  TQKPtr<IQKStanDefinition> named;
  TQKDefinitions* list = List();
  if (!pname.empty() && list) {
    // Looked up without the parent lock: the list takes its own lock first.
    TQKPtr<TQKDefinition> p = list->FindItem(pname);
    if (!p) QKThrowError(kDefErr, {TQKFmtArg(pname)}, ecDefNotFound);
    if (p.Get() == this) QKThrowError(kDefErr, {TQKFmtArg(pname)}, ecDefCircularReference);
    named = TQKPtr<IQKStanDefinition>(p.Get());
  }
  TQKPtr<IQKStanDefinition> old;  // released outside the lock
  std::lock_guard g(parentLock_);
  // A SetParent or an edit between the two locked sections bumps parentGen_; the result is then
  // returned but not cached, and parentDirty_ stays set, so the next call resolves again.
  if (gen == parentGen_) {
    old = std::move(namedParent_);
    namedParent_ = named;
    parentDirty_ = false;
  }
  return named ? named : explicitParent_;
}

// The trimmed value of the nearest definition in the chain that has its own line of that name, or
// empty when none has. A Name inherited from the settings section reads as empty, so a definition
// without its own Name is not named after that section.
std::string TQKDefinition::GetAsString(std::string_view name) {
  std::string result;
  int32_t at = -1;
  WalkChain([&](IQKStanDefinition* d, int32_t depth) {
    if (auto* td = dynamic_cast<TQKDefinition*>(d)) {
      int i = td->FindOwn(name);
      if (i < 0) return false;
      result = std::string(Trim(td->lines_[size_t(i)].second));
    } else {
      // Ancestors that are not a TQKDefinition are asked through the interface.
      if (!d->OwnValue(name)) return false;
      result = d->GetAsString(name);
    }
    at = depth;
    return true;
  });
  if (at > 0 && SameText(name, "Name") && SameText(result, QK_SETTINGS_SECTION)) return std::string();
  return result;
}

std::string TQKDefinition::GetName() { return GetAsString("Name"); }

// Only the first character counts: "True", "yes" and "Y" give true, while "1", "On" and an empty
// value give false.
bool TQKDefinition::GetAsBoolean(std::string_view name) {
  std::string v = GetAsString(name);
  return !v.empty() && (v[0] == 'T' || v[0] == 't' || v[0] == 'Y' || v[0] == 'y');
}

// The whole trimmed text must be a decimal int32: "12abc", "", "+5" and out-of-range values all
// give 0, since from_chars takes a leading "-" but not "+".
int32_t TQKDefinition::GetAsInteger(std::string_view name) {
  std::string v = GetAsString(name);
  int32_t r = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return r;
}

// May throw as ResolveParent does when the named parent is missing.
TQKPtr<IQKStanDefinition> TQKDefinition::GetParent() { return ResolveParent(); }

// Own lines only, Name included, each as "name=value" with the value untrimmed as stored.
std::vector<std::string> TQKDefinition::GetParams() {
  std::vector<std::string> r;
  r.reserve(lines_.size());
  for (auto& [n, v] : lines_) r.push_back(n + "=" + v);
  return r;
}

// depth is that of the nearest definition holding its own line, or INT32_MAX when none does; an
// own line counts even when its value is blank.
bool TQKDefinition::HasValueDepth(std::string_view name, int32_t& depth) {
  depth = INT32_MAX;
  int32_t found = INT32_MAX;
  WalkChain([&](IQKStanDefinition* d, int32_t dep) {
    auto* td = dynamic_cast<TQKDefinition*>(d);
    bool own = td ? td->FindOwn(name) >= 0 : d->OwnValue(name);
    if (own) found = dep;
    return own;
  });
  depth = found;
  return found != INT32_MAX;
}
bool TQKDefinition::HasValue(std::string_view name) {
  int32_t d;
  return HasValueDepth(name, d);
}
bool TQKDefinition::OwnValue(std::string_view name) { return FindOwn(name) >= 0; }

// Throws while the lock set taken through Lock includes dlChange.
void TQKDefinition::CheckChange() {
  if (locks_.Has(dlChange))
    QKThrowError(kDefErr, {TQKFmtArg("change"), TQKFmtArg(GetName())}, ecDefHasConnection);
}

// Only the outermost call records the name and fires onBefore_. Each call must be matched by
// AfterChange or, on failure, by the caller taking updating_ back down, as the setters' catch
// blocks do. CheckChange throws before the counter rises.
void TQKDefinition::BeforeChange() {
  CheckChange();
  if (updating_++ > 0) return;
  nameBeforeChange_ = GetName();
  if (onBefore_) onBefore_(this);
}

// Only the outermost call acts. It turns dsUnchanged into dsModified and leaves the other states
// alone, and it marks the parent dirty since a Parent line may have changed. It then checks the
// new name against the other items. On a clash the old name is put back and it throws, with
// updating_ already at zero and without calling onAfter_.
void TQKDefinition::AfterChange() {
  if (--updating_ > 0) return;
  if (state_ == dsUnchanged) state_ = dsModified;
  MarkParentDirty();
  std::string now = GetName();
  TQKDefinitions* list = List();
  // An empty new name is not checked, and the compare ignores case, so renaming "a" to "A" is not
  // a rename here.
  if (list && !SameText(now, nameBeforeChange_) && !now.empty() && list->FindItem(now, this)) {
    if (nameBeforeChange_.empty()) RemoveOwn("Name"); else SetOwn("Name", nameBeforeChange_);
    QKThrowError(kDefErr, {TQKFmtArg(now)}, ecDefDuplicateName);
  }
  if (onAfter_) onAfter_(this);
}

// An existing line keeps its position and its name spelling and only gets the new value; otherwise
// a line is appended. The value is stored as given.
void TQKDefinition::SetOwn(std::string_view name, std::string_view value) {
  int i = FindOwn(name);
  if (i >= 0) lines_[size_t(i)].second = std::string(value);
  else lines_.emplace_back(std::string(name), std::string(value));
}

// Removes every line of that name, not only the first.
void TQKDefinition::RemoveOwn(std::string_view name) {
  std::erase_if(lines_, [&](const auto& l) { return SameText(l.first, name); });
}

// Keeps the last line of each name at its position. Example: [A=1, B=2, a=3] becomes [B=2, a=3],
// because erasing the earlier A shifts i down to keep pointing at a=3.
void TQKDefinition::DedupeLines() {
  // A later line wins over an earlier one of the same name.
  for (size_t i = lines_.size(); i-- > 0;) {
    for (size_t j = i; j-- > 0;) {
      if (SameText(lines_[j].first, lines_[i].first)) {
        lines_.erase(lines_.begin() + ptrdiff_t(j));
        --i;
      }
    }
  }
  // A removed line may have been a Parent or ConnectionDef line.
  MarkParentDirty();
}

// Drops own lines whose trimmed value equals what the parent chain gives. Name, Parent,
// ConnectionDef and nameless lines always stay. Example: with Server=db1 in the parent, the
// child's "Server= db1" goes. This may throw when the named parent cannot be found, and callers
// roll back on that.
void TQKDefinition::CleanLines() {
  DedupeLines();
  TQKPtr<IQKStanDefinition> p = ResolveParent();
  if (!p) return;
  // A line equal to what the parent gives is inherited again. Values compare
  // exactly: a password or a path differing only in case is a different value.
  std::erase_if(lines_, [&](const auto& l) {
    return !IsStructuralKey(l.first) && !l.first.empty() && p->HasValue(l.first) &&
           p->GetAsString(l.first) == std::string(Trim(l.second));
  });
}

// Both sides are trimmed. An empty name, or one holding "=", is rejected. When the parent gives
// the same value, the own line is removed so the value is inherited. Example: with Port=5432 in
// the parent and Port=6000 here, SetAsString("Port", "5432") removes this definition's Port line.
void TQKDefinition::SetAsString(std::string_view name, std::string_view value) {
  CheckChange();
  std::string v(Trim(value));
  std::string_view n = Trim(name);
  if (n.empty()) throw EQKError("A definition parameter needs a name");
  // A name holding "=" could not be read back as one name: its line would
  // split at that "=" when copied or stored.
  if (n.find('=') != std::string_view::npos)
    throw EQKError("A definition parameter name cannot hold \"=\": " + std::string(n));
  // No change when the effective value, inherited or own, already matches. With no line anywhere
  // HasValue is false, so setting "" still adds an own empty line.
  if (HasValue(n) && GetAsString(n) == v) return;
  BeforeChange();
  try {
    TQKPtr<IQKStanDefinition> p = ResolveParent();
    if (p && !IsStructuralKey(n) && p->HasValue(n) && p->GetAsString(n) == v) RemoveOwn(n);
    else SetOwn(n, v);
  } catch (...) {
    // Takes back BeforeChange's count without AfterChange, so a failure leaves the state alone and
    // fires no after event.
    --updating_;
    throw;
  }
  AfterChange();
}

// Writes "True" or "False", which GetAsBoolean reads by the first letter.
void TQKDefinition::SetAsBoolean(std::string_view name, bool value) { SetAsString(name, value ? "True" : "False"); }
void TQKDefinition::SetAsYesNo(std::string_view name, bool value) { SetAsString(name, value ? "Yes" : "No"); }
void TQKDefinition::SetAsInteger(std::string_view name, int32_t value) { SetAsString(name, std::to_string(value)); }
// Goes through SetAsString, so AfterChange rejects a name another item already has.
void TQKDefinition::SetName(std::string_view name) { SetAsString("Name", name); }

// Replaces all own lines with the given "name=value" lines (values untrimmed, nameless lines
// skipped), then dedupes and cleans them. On any failure the old lines come back.
void TQKDefinition::SetParams(const std::vector<std::string>& lines) {
  BeforeChange();
  Lines old = lines_;
  try {
    lines_.clear();
    for (const auto& l : lines) {
      auto [n, v] = SplitLine(l);
      if (!n.empty()) lines_.emplace_back(std::move(n), std::move(v));
    }
    // Throws when a Parent line names a definition the list does not have.
    CleanLines();
  } catch (...) {
    lines_ = std::move(old);
    --updating_;
    throw;
  }
  AfterChange();
}

// Rejects this definition itself, and a parent whose own chain already reaches this one; that walk
// may itself throw on a loop already present or an unknown name. Parents that are not a
// TQKDefinition are not walked. Setting the current parent again does nothing. Afterwards
// CleanLines drops lines the new parent already gives. No BeforeChange or AfterChange runs here,
// so the state and the events stay as they were.
void TQKDefinition::SetParent(IQKStanDefinition* parent) {
  CheckChange();
  if (parent == static_cast<IQKStanDefinition*>(this))
    QKThrowError(kDefErr, {TQKFmtArg(GetName())}, ecDefCircularReference);
  if (parent) {
    // A parent that already inherits from this definition would close a loop.
    if (auto* tp = dynamic_cast<TQKDefinition*>(parent)) {
      bool loop = false;
      tp->WalkChain([&](IQKStanDefinition* d, int32_t) {
        loop = d == static_cast<IQKStanDefinition*>(this);
        return loop;
      });
      if (loop) QKThrowError(kDefErr, {TQKFmtArg(GetName())}, ecDefCircularReference);
    }
  }
  {
    std::lock_guard g(parentLock_);
    if (explicitParent_.Get() == parent) return;
  }
  SetParentNoCheck(parent);
  CleanLines();
}

// Drops whichever cached reference points at p and forces a new resolution; a Parent line that
// still names p then throws not-found when resolved.
void TQKDefinition::ClearParentIf(IQKStanDefinition* p) noexcept {
  TQKPtr<IQKStanDefinition> a, b;  // released outside the lock
  std::lock_guard g(parentLock_);
  if (explicitParent_.Get() == p) a = std::move(explicitParent_);
  if (namedParent_.Get() == p) b = std::move(namedParent_);
  parentDirty_ = true;
  ++parentGen_;
}

// A different non-zero owner cannot change the locks. An empty set releases ownership, and the
// same owner replaces the set instead of adding to it.
void TQKDefinition::Lock(intptr_t owner, TQKDefinitionLocks locks) {
  if (lockOwner_ != 0 && lockOwner_ != owner)
    QKThrowError(kDefErr, {TQKFmtArg("change"), TQKFmtArg(GetName())}, ecDefHasConnection);
  if (locks.Empty()) {
    lockOwner_ = 0;
    locks_ = {};
  } else {
    lockOwner_ = owner;
    locks_ = locks;
  }
}

// Leaves one Name line holding a name unique in the list ("Unnamed", "Unnamed_1", ...), or
// "Unnamed" without a list. The stored name is cleared. dsLoading is kept, and so is stPrivate;
// any other style becomes temporary. The explicit parent stays and is only marked for resolving
// again.
void TQKDefinition::Clear() {
  CheckChange();
  lines_.clear();
  storedName_.clear();
  TQKDefinitions* list = List();
  std::string name = list ? list->UniqueName("Unnamed", this) : std::string("Unnamed");
  lines_.emplace_back("Name", name);
  MarkParentDirty();
  if (state_ != dsLoading) state_ = dsNew;
  if (style_ != stPrivate) style_ = stTemporary;
}

// Needs a list, a style other than private and a non-empty name.
void TQKDefinition::MarkPersistent() {
  if (!List() || style_ == stPrivate || GetName().empty()) QKThrowError(kDefErr, {}, ecDefCannotPersist);
  style_ = stPersistent;
}

// Own lines only: an inherited secret does not count.
bool TQKDefinition::HoldsSecret() {
  for (auto& [n, v] : lines_)
    if (QKIsSecretKey(n) && !Trim(v).empty()) return true;
  return false;
}

// Replaces the own lines with the section's keys after a first Name line holding the section name;
// any Name key in the file is ignored. With loading set the lines are only deduped, since the
// parent may not be read yet; otherwise CleanLines resolves it. On failure the lines are empty and
// the state is dsNew. On success the definition is persistent and unchanged, and its stored name
// is the section.
void TQKDefinition::ReadFrom(const TQKIniFile& ini, std::string_view section, bool loading) {
  state_ = dsLoading;
  try {
    lines_.clear();
    lines_.emplace_back("Name", std::string(section));
    for (auto& [k, v] : ini.ReadSection(section))
      if (!SameText(k, "Name")) lines_.emplace_back(k, v);
    if (loading) DedupeLines();
    else CleanLines();
  } catch (...) {
    lines_.clear();
    state_ = dsNew;
    throw;
  }
  style_ = stPersistent;
  storedName_ = std::string(section);
  state_ = dsUnchanged;
}

// Depends on the state. A new definition is written. A modified one has the section under its
// stored name erased and is written under its current name, which carries a rename into the file.
// A deleted one only has its section erased. An unchanged one is rewritten only when changedOnly
// is false. A loading one is left alone. Except on the two early returns, the stored name then
// becomes the current name.
void TQKDefinition::WriteTo(TQKIniFile& ini, bool changedOnly) {
  auto writeAll = [&] {
    std::string name = GetName();
    for (auto& [n, v] : lines_) {
      if (SameText(n, "Name")) continue;
      // Values are read trimmed: trailing blanks carry nothing and the file
      // would not keep them.
      std::string_view value = v;
      while (!value.empty() && static_cast<unsigned char>(value.back()) <= ' ') value.remove_suffix(1);
      ini.WriteString(name, n, value);
    }
    // A definition with only its Name line would otherwise have no section at all.
    ini.AddSection(name);  // a definition with no own lines still has its section
  };
  switch (state_) {
    case dsNew:
      writeAll();
      state_ = dsUnchanged;
      break;
    case dsModified:
      if (!storedName_.empty()) ini.EraseSection(storedName_);
      writeAll();
      state_ = dsUnchanged;
      break;
    case dsDeleted:
      if (!storedName_.empty()) ini.EraseSection(storedName_);
      break;
    case dsUnchanged:
      if (changedOnly) return;
      if (!storedName_.empty()) ini.EraseSection(storedName_);
      writeAll();
      break;
    case dsLoading:
      return;
  }
  storedName_ = GetName();
}

// Acts only on a changed, persistent definition in a list. It opens, writes and saves the file
// under the list's write lock, writing only this definition's change. A deleted definition leaves
// the list after the save succeeds.
void TQKDefinition::Apply() {
  TQKDefinitions* list = List();
  if (style_ != stPersistent || !list || state_ == dsUnchanged) return;
  TQKPtr<TQKDefinition> self(this);  // may leave the list below
  list->BeginWrite();
  // The state and the stored name change only when the file was written: a
  // failed write leaves the change pending, so a retry writes it.
  const TQKDefinitionState state = state_;
  const std::string stored = storedName_;
  try {
    std::unique_ptr<TQKIniFile> ini = list->OpenFile();
    bool deleted = state_ == dsDeleted;
    WriteTo(*ini, true);
    list->SaveFile(*ini);
    // Taken after SaveFile, so a failed save keeps the definition listed and marked deleted.
    if (deleted) list->RemoveItem(this);
  } catch (...) {
    state_ = state;
    storedName_ = stored;
    list->EndWrite();
    throw;
  }
  list->EndWrite();
}

// A temporary definition, or a persistent one never saved, is removed from the list. A changed
// persistent definition is rebuilt from its section under the stored name and keeps its explicit
// parent; if the section is gone, only a Name line holding the stored name is left and the state
// is unchanged. Private definitions and unchanged persistent ones are left as they are.
void TQKDefinition::Cancel() {
  CheckChange();
  TQKDefinitions* list = List();
  if (!list) return;
  if (style_ == stTemporary || (style_ == stPersistent && state_ == dsNew)) {
    list->RemoveItem(this);
    return;
  }
  if (style_ == stPersistent && state_ != dsUnchanged) {
    std::string stored = storedName_;
    TQKPtr<IQKStanDefinition> keepParent;
    {
      std::lock_guard g(parentLock_);
      keepParent = explicitParent_;
    }
    // Clear resets the style and state; ReadFrom or the lines below then set them to persistent
    // and unchanged.
    Clear();
    SetParentNoCheck(keepParent.Get());
    std::unique_ptr<TQKIniFile> ini = list->OpenFile();
    // ReadFrom with loading false runs CleanLines, which resolves the parent and may throw.
    if (!stored.empty() && ini->SectionExists(stored)) {
      ReadFrom(*ini, stored);
    } else {
      lines_.clear();
      lines_.emplace_back("Name", stored);
      storedName_ = stored;
      style_ = stPersistent;
      state_ = dsUnchanged;
    }
  }
}

// A temporary or never-saved definition goes at once through Cancel, which may throw on dlChange
// too; a saved one is marked deleted, and the next Apply erases its section and removes it.
// Private definitions are left alone.
void TQKDefinition::Delete() {
  if (locks_.Has(dlDelete))
    QKThrowError(kDefErr, {TQKFmtArg("delete"), TQKFmtArg(GetName())}, ecDefHasConnection);
  if (style_ == stTemporary || (style_ == stPersistent && state_ == dsNew)) {
    Cancel();
  } else if (style_ == stPersistent) {
    state_ = dsDeleted;
  }
}

// Copies each of def's own lines except Name through SetAsString, one change each with its own
// events, values trimmed and lines equal to the inherited value dropped. With all false, blank
// values are skipped.
void TQKDefinition::OverrideBy(IQKStanDefinition* def, bool all) {
  if (!def) return;
  for (const auto& l : def->GetParams()) {
    auto [n, v] = SplitLine(l);
    if (n.empty() || SameText(n, "Name")) continue;
    if (!all && Trim(v).empty()) continue;
    SetAsString(n, v);
  }
}

// Existing lines stay, and a later item overrides an earlier one. Without keywords the item name
// is used as it is; with keywords an item matching an alias, or an entry that has none, gets that
// entry's name. Unmatched items are joined by itemSep into *rest as written. Example with keywords
// {"Server=Host"}: "Host=db;Foo=1" sets Server=db and rest "Foo=1". All items form one change with
// one pair of events.
void TQKDefinition::ParseString(std::string_view text, const std::vector<std::string>* keywords,
                                std::string* rest, const TQKConnStringDelims& d) {
  std::vector<Keyword> kws;
  if (keywords) kws = ParseKeywords(*keywords);
  std::string restText;
  BeforeChange();
  try {
    for (ConnItem& it : SplitItems(text, d)) {
      std::string name;
      if (!keywords) {
        name = it.name;
      } else {
        for (const Keyword& k : kws) {
          if ((!k.alias.empty() && SameText(it.name, k.alias)) || SameText(it.name, k.whole)) {
            name = k.name;
            break;
          }
        }
      }
      if (name.empty()) {
        if (!restText.empty()) restText += d.itemSep;
        restText += it.raw;
        continue;
      }
      // Written without the no-change check; CleanLines afterwards drops values equal to the
      // inherited ones.
      SetOwn(name, std::string(Trim(it.value)));
    }
    CleanLines();
  } catch (...) {
    --updating_;
    throw;
  }
  AfterChange();
  // rest is written only when the whole parse succeeded.
  if (rest) *rest = std::move(restText);
}

// Walks the chain nearest first, and the first occurrence of each output name wins. With keywords
// only matching lines are output, under the alias when there is one, in keyword-list order.
// Without keywords every line is output, Name and Parent included, own lines first. Example:
// keywords {"Server=Host", "Port"}, own Port=1 and parent Server=db give "Host=db;Port=1".
std::string TQKDefinition::BuildString(const std::vector<std::string>* keywords,
                                       const TQKConnStringDelims& d) {
  std::vector<Keyword> kws;
  if (keywords) kws = ParseKeywords(*keywords);
  struct Out {
    std::string name, value;
    size_t order;
  };
  std::vector<Out> outs;
  size_t appearance = 0;
  // Returning false lets the walk reach every ancestor.
  WalkChain([&](IQKStanDefinition* def, int32_t) {
    std::vector<std::pair<std::string, std::string>> lines;
    if (auto* td = dynamic_cast<TQKDefinition*>(def)) {
      lines = td->lines_;
    } else {
      for (auto& l : def->GetParams()) lines.push_back(SplitLine(l));
    }
    for (auto& [n, v] : lines) {
      std::string outName;
      size_t order = appearance++;
      if (keywords) {
        bool found = false;
        for (size_t k = 0; k < kws.size() && !found; ++k) {
          if (SameText(n, kws[k].name) && !kws[k].alias.empty()) {
            outName = kws[k].alias;
            found = true;
          } else if (SameText(n, kws[k].whole)) {
            outName = kws[k].whole;
            found = true;
          }
          // A matched keyword's index replaces the appearance order, so the keyword list decides
          // where the item is written.
          if (found) order = k;
        }
        if (!found) continue;
      } else {
        outName = n;
      }
      bool dup = false;
      // Duplicates are found by output name, so two names mapped to one alias also give only one
      // item.
      for (auto& o : outs) dup = dup || SameText(o.name, outName);
      if (dup) continue;  // the nearest definition wins
      std::string value(Trim(v));
      // $(NAME) references are expanded in ordinary values; a secret is
      // passed exactly as given, so a password holding "$(" stays intact.
      if (!QKIsSecretKey(n) && value.find("$(") != std::string::npos) value = QKExpandVariables(value);
      outs.push_back(Out{outName, std::move(value), order});
    }
    return false;
  });
  // Runs after the duplicate check, so a blank nearer value still hides an ancestor's non-blank
  // one and the item is left out.
  std::erase_if(outs, [](const Out& o) { return o.value.empty(); });
  // The stable sort keeps the appearance order among equal orders.
  std::stable_sort(outs.begin(), outs.end(), [](const Out& a, const Out& b) { return a.order < b.order; });
  std::string r;
  for (const Out& o : outs) {
    // A name that could not be read back as one name is left out.
    bool badName = o.name.empty();
    for (char c : o.name)
      if (c == d.itemSep || c == '=' || c == d.open || c == d.close || c == d.quote) badName = true;
    if (badName) continue;
    if (!r.empty()) r += d.itemSep;
    r += o.name;
    r += '=';
    r += QKQuoteConnValue(o.value, d);
  }
  return r;
}

// ---------------------------------------------------------------------------
// TQKConnectionDef
// ---------------------------------------------------------------------------
void* TQKConnectionDef::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanConnectionDef);
  return TQKDefinition::QueryInterface(iid);
}

// "DBX" when no definition in the chain gives a value.
std::string TQKConnectionDef::GetDriverID() {
  std::string v = GetAsString("DriverID");
  return v.empty() ? std::string("DBX") : v;
}

// Reads either spelling and takes the one found nearer in the chain; "User name" wins a tie. An
// absent name has depth INT32_MAX, so the comparison also covers the case where only "User name"
// exists.
std::string TQKConnectionDef::GetUserName() {
  int32_t d1, d2;
  bool a = HasValueDepth("User_Name", d1);
  bool b = HasValueDepth("User name", d2);
  if (!a && !b) return std::string();
  if (b && d2 <= d1) return GetAsString("User name");
  return GetAsString("User_Name");
}

// Removing the own "User name" line is a separate change with its own events, before "User_Name"
// is written.
void TQKConnectionDef::SetUserName(std::string_view v) {
  // "User name" of the definition itself would shadow the written value.
  if (OwnValue("User name")) {
    BeforeChange();
    RemoveOwn("User name");
    AfterChange();
  }
  SetAsString("User_Name", v);
}

std::string TQKConnectionDef::GetExpandedDatabase() { return QKExpandVariables(GetDatabase()); }

// Option-group lines from the whole chain, nearest first, one per name in any case, values
// trimmed; every definition is read through GetParams.
std::vector<std::pair<std::string, std::string>> TQKConnectionDef::ReadOptionLines() {
  std::vector<std::pair<std::string, std::string>> r;
  WalkChain([&](IQKStanDefinition* def, int32_t) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (auto& l : def->GetParams()) lines.push_back(SplitLine(l));
    for (auto& [n, v] : lines) {
      if (!IsOptionKey(n)) continue;
      bool dup = false;
      for (auto& o : r) dup = dup || SameText(o.first, n);
      if (!dup) r.emplace_back(n, std::string(Trim(v)));
    }
    return false;
  });
  return r;
}

// Replaces all own option lines with the given ones and keeps every other line. Entries outside
// the groups are ignored, and no cleaning runs, so values equal to inherited ones stay as own
// lines.
void TQKConnectionDef::WriteOptionLines(const std::vector<std::pair<std::string, std::string>>& lines) {
  BeforeChange();
  std::erase_if(lines_, [](const auto& l) { return IsOptionKey(l.first); });
  for (auto& [n, v] : lines)
    if (IsOptionKey(n)) lines_.emplace_back(n, v);
  AfterChange();
}

namespace {
// Map rules in the component-text form: "< item Name = Value ... end ... >",
// one item per rule, each property that differs from its default.
std::string MapRulesComponentText(const std::vector<std::string>& rules) {
  // Parallel to kDefaults: field k of a rule is written under kNames[k] and left out when it
  // equals kDefaults[k].
  static const char* const kNames[] = {"SourceDataType", "TargetDataType", "PrecMax", "PrecMin",
                                       "ScaleMax",       "ScaleMin",       "SizeMax", "SizeMin"};
  static const char* const kDefaults[] = {"dtUnknown", "dtUnknown", "-1", "-1", "-1", "-1", "-1", "-1"};
  // Example: "dtInt32;dtInt64;-1;-1;-1;-1;-1;-1" gives "< item SourceDataType = dtInt32
  // TargetDataType = dtInt64 end>"; no rules give "<>".
  std::string r = "<";
  for (const std::string& rule : rules) {
    r += " item";
    std::string_view rest = rule;
    for (int k = 0; k < 8; ++k) {
      size_t semi = rest.find(';');
      std::string_view v = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (v == kDefaults[k]) continue;
      r += ' ';
      r += kNames[k];
      r += " = ";
      r += v;
    }
    r += " end";
  }
  r += '>';
  return r;
}

// Reads the component-text form of map rules into the "MapRule" texts the
// format options take ("source;target;precMax;precMin;scaleMax;scaleMin;
// sizeMax;sizeMin"). False when the text is not in that form.
bool ParseMapRulesComponentText(std::string_view text, std::vector<std::string>& out) {
  // Splits at whitespace and makes each of "<", ">" and "=" a token of its own. It then expects
  // "<", any number of "item ... end" blocks of "Name = Value", and a final ">". Properties not
  // given keep their defaults. An unknown property, a missing "=", a missing "end" or extra tokens
  // give false; rules read before the failure stay in out, and the caller throws on false.
  std::vector<std::string> tokens;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) tokens.push_back(std::move(cur));
    cur.clear();
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ') {
      flush();
    } else if (c == '<' || c == '>' || c == '=') {
      flush();
      tokens.emplace_back(1, c);
    } else {
      cur += c;
    }
  }
  flush();
  size_t i = 0;
  if (i >= tokens.size() || tokens[i++] != "<") return false;
  static const char* const kNames[] = {"SourceDataType", "TargetDataType", "PrecMax", "PrecMin",
                                       "ScaleMax",       "ScaleMin",       "SizeMax", "SizeMin"};
  while (i < tokens.size() && SameText(tokens[i], "item")) {
    ++i;
    std::string values[8] = {"dtUnknown", "dtUnknown", "-1", "-1", "-1", "-1", "-1", "-1"};
    while (i < tokens.size() && !SameText(tokens[i], "end")) {
      // Needs the value and at least one more token, an "end" or the ">".
      if (i + 2 >= tokens.size() || tokens[i + 1] != "=") return false;
      int k = -1;
      for (int n = 0; n < 8; ++n)
        if (SameText(tokens[i], kNames[n])) k = n;
      if (k < 0) return false;
      values[k] = tokens[i + 2];
      i += 3;
    }
    if (i >= tokens.size()) return false;
    ++i;  // "end"
    std::string rule = values[0];
    for (int n = 1; n < 8; ++n) rule += ";" + values[n];
    out.push_back(std::move(rule));
  }
  // Exactly one ">" must follow the last item.
  return i + 1 == tokens.size() && tokens[i] == ">";
}
}  // namespace

// For each options object given, keeps the properties whose text differs from the object's
// defaults as "Group.Prop" lines. Its MapRule lines are joined into one "Group.MapRules" line in
// component text, written when there are rules or OwnMapRules is "True". WriteOptionLines then
// replaces all own option lines, so a group passed as null loses its stored lines too.
void TQKConnectionDef::WriteOptions(TQKCustomOptions* format, TQKCustomOptions* update,
                                    TQKCustomOptions* resource, TQKCustomOptions* fetch) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<const char*, TQKCustomOptions*> groups[] = {
      {"FormatOptions", format}, {"UpdateOptions", update}, {"ResourceOptions", resource},
      {"FetchOptions", fetch}};
  // Splits the text at line breaks into trimmed name/value pairs, skipping blank lines.
  auto lines = [](const std::string& text) {
    std::vector<std::pair<std::string, std::string>> r;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
      pos = end + 1;
      if (line.empty()) continue;
      auto [prop, value] = SplitLine(line);
      r.emplace_back(std::move(prop), std::string(Trim(value)));
    }
    return r;
  };
  for (auto [group, obj] : groups) {
    if (!obj) continue;
    // Only what differs from the declared default is kept.
    auto defaults = lines(obj->DefaultsText());
    bool ownRules = false;
    std::vector<std::string> rules;
    for (auto& [prop, v] : lines(obj->ToText())) {
      if (SameText(prop, "MapRule")) {
        rules.push_back(v);
        continue;
      }
      if (SameText(prop, "OwnMapRules")) {
        ownRules = v == "True";
        continue;
      }
      bool isDefault = false;
      // Property names compare in any case, values exactly.
      for (auto& [dp, dv] : defaults) isDefault = isDefault || (SameText(dp, prop) && dv == v);
      if (isDefault) continue;
      out.emplace_back(std::string(group) + "." + prop, v);
    }
    if (ownRules || !rules.empty())
      out.emplace_back(std::string(group) + ".MapRules", MapRulesComponentText(rules));
  }
  WriteOptionLines(out);
}

// Hands each inherited option line to the object of its group; any prefix other than the first
// three is the fetch group. "MapRules" sets OwnMapRules and then adds each rule, and "MapRule"
// takes a "|"-separated list.
void TQKConnectionDef::ReadOptions(TQKCustomOptions* format, TQKCustomOptions* update,
                                   TQKCustomOptions* resource, TQKCustomOptions* fetch) {
  for (auto& [name, value] : ReadOptionLines()) {
    size_t dot = name.find('.');
    // A dot is always there, since only names passing IsOptionKey arrive.
    std::string_view group = std::string_view(name).substr(0, dot);
    std::string_view prop = Trim(std::string_view(name).substr(dot + 1));
    TQKCustomOptions* obj = SameText(group, "FormatOptions")     ? format
                            : SameText(group, "UpdateOptions")   ? update
                            : SameText(group, "ResourceOptions") ? resource
                                                                 : fetch;
    if (!obj) continue;
    // One unknown or misspelt option does not spoil the others: it is
    // reported and skipped.
    try {
      if (SameText(prop, "MapRules")) {
        std::vector<std::string> rules;
        if (!ParseMapRulesComponentText(value, rules))
          throw EQKConvertError("Invalid map rules text");
        obj->SetPropText("OwnMapRules", "True");
        for (const std::string& r : rules) obj->SetPropText("MapRule", r);
      } else if (SameText(prop, "MapRule")) {
        std::string_view rest = value;
        while (!rest.empty()) {
          size_t bar = rest.find('|');
          obj->SetPropText(prop, Trim(rest.substr(0, bar)));
          rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
      } else {
        obj->SetPropText(prop, value);
      }
    } catch (const EQKError& e) {
      QKShowWarning("Connection definition [" + GetName() + "]: option [" + name + "] ignored: " +
                    e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------
void* TQKFileDefinitionStorage::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanDefinitionStorage);
  return TQKComObject::QueryInterface(iid);
}
// Each accessor copies under lock_, so a name is never read half-written.
std::string TQKFileDefinitionStorage::GetFileName() { std::lock_guard g(lock_); return fileName_; }
void TQKFileDefinitionStorage::SetFileName(std::string_view v) { std::lock_guard g(lock_); fileName_ = v; }
std::string TQKFileDefinitionStorage::GetGlobalFileName() { std::lock_guard g(lock_); return globalFileName_; }
void TQKFileDefinitionStorage::SetGlobalFileName(std::string_view v) { std::lock_guard g(lock_); globalFileName_ = v; }
std::string TQKFileDefinitionStorage::GetDefaultFileName() { std::lock_guard g(lock_); return defaultFileName_; }
void TQKFileDefinitionStorage::SetDefaultFileName(std::string_view v) { std::lock_guard g(lock_); defaultFileName_ = v; }

// An explicit file name is used whether or not the file exists. The default name is used only when
// its file exists, and then the global one, expanded but not placed anywhere. Otherwise the result
// is empty. A name without "/" is taken inside the program directory.
std::string TQKFileDefinitionStorage::GetActualFileName() {
  std::string file, def, global;
  {
    std::lock_guard g(lock_);
    file = fileName_;
    def = defaultFileName_;
    global = globalFileName_;
  }
  auto inProgramDir = [](const std::string& n) {
    return n.find('/') != std::string::npos ? n : QKProgramDir() + "/" + n;
  };
  if (!file.empty()) return inProgramDir(QKExpandVariables(file));
  if (!def.empty()) {
    std::string p = inProgramDir(QKExpandVariables(def));
    if (FileExists(p)) return p;
  }
  if (!global.empty()) return QKExpandVariables(global);
  return std::string();
}

// When nothing resolves, it falls back to the default name in the program directory even though
// that file is missing, so a first save creates it there.
std::unique_ptr<TQKIniFile> TQKFileDefinitionStorage::CreateIniFile() {
  std::string name = GetActualFileName();
  if (name.empty()) {
    std::string def = GetDefaultFileName();
    if (!def.empty()) name = QKProgramDir() + "/" + QKExpandVariables(def);
  }
  return std::make_unique<TQKIniFile>(name);
}

// ---------------------------------------------------------------------------
// TQKDefinitions
// ---------------------------------------------------------------------------
void TQKDefinitions::TRWLock::BeginRead() {
  // A thread already holding this lock, reading or writing, only deepens its entry; this is what
  // lets reads run inside a write.
  if (Held* h = FindHeld(this)) { ++h->depth; return; }
  m_.lock_shared();
  tHeld.push_back({this, 1, false});
}
// Releases only when the depth reaches zero, in the mode the lock was taken in; a call without a
// hold does nothing.
void TQKDefinitions::TRWLock::EndRead() {
  Held* h = FindHeld(this);
  if (!h || --h->depth > 0) return;
  bool ex = h->exclusive;
  std::erase_if(tHeld, [this](const Held& x) { return x.lock == this; });
  if (ex) m_.unlock(); else m_.unlock_shared();
}
// Nests inside the thread's own write. Inside its own read it throws, since the shared mutex
// cannot be upgraded and waiting would block on the thread's own read.
void TQKDefinitions::TRWLock::BeginWrite() {
  if (Held* h = FindHeld(this)) {
    if (!h->exclusive) throw EQKError("Definition list: a reader cannot start writing");
    ++h->depth;
    return;
  }
  m_.lock();
  tHeld.push_back({this, 1, true});
}
// Releasing follows the same bookkeeping as a read; the entry remembers the write mode.
void TQKDefinitions::TRWLock::EndWrite() { EndRead(); }

// A storage from a registered factory is preferred; otherwise the file storage is used.
TQKDefinitions::TQKDefinitions() {
  storage_ = QKCreateInterface<IQKStanDefinitionStorage>(false);
  if (!storage_) storage_ = TQKPtr<IQKStanDefinitionStorage>(new TQKFileDefinitionStorage());
}

// Detaches each item and drops its parent references, so items outliving the list no longer point
// at it or at each other through it.
TQKDefinitions::~TQKDefinitions() {
  for (auto& d : items_) {
    d->DetachFromList();
    d->SetParentNoCheck(nullptr);
  }
}

void* TQKDefinitions::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanDefinitions);
  return TQKComObject::QueryInterface(iid);
}

void TQKDefinitions::BeginRead() { rw_.BeginRead(); }
void TQKDefinitions::EndRead() { rw_.EndRead(); }
void TQKDefinitions::BeginWrite() { rw_.BeginWrite(); }
void TQKDefinitions::EndWrite() { rw_.EndWrite(); }

TQKPtr<TQKDefinition> TQKDefinitions::NewItem() { return TQKPtr<TQKDefinition>(new TQKDefinition(this)); }

// Loads once on first use when autoLoad_ is set and nothing is loaded. It is skipped when this
// thread already holds the lock, since Load needs the write lock and a held read could not take
// it. During another thread's load the state is 1, so the skip leaves the caller waiting at its
// read lock until that load ends.
void TQKDefinitions::EnsureLoaded() {
  if (autoLoad_ && loadState_.load(std::memory_order_acquire) == 0 && !FindHeld(&rw_)) {
    try {
      Load();
    } catch (const EQKException& e) {
      if (e.ErrorCode() != ecDefListAlreadyLoaded) throw;  // another thread loaded it meanwhile
    }
  }
}

// 2 only after a complete load; it is 1 while a load runs.
bool TQKDefinitions::GetLoaded() { return loadState_.load(std::memory_order_acquire) == 2; }

// The settings item, when there is one, is not counted.
int32_t TQKDefinitions::Count() {
  EnsureLoaded();
  rw_.BeginRead();
  int32_t n = int32_t(items_.size()) - (hasSettings_ ? 1 : 0);
  rw_.EndRead();
  return n;
}

// The index counts from the first item after the settings item; a negative or too large index
// throws.
TQKPtr<IQKStanDefinition> TQKDefinitions::Items(int32_t index) {
  EnsureLoaded();
  rw_.BeginRead();
  size_t i = size_t(index) + (hasSettings_ ? 1 : 0);
  TQKPtr<IQKStanDefinition> r;
  if (index >= 0 && i < items_.size()) r = TQKPtr<IQKStanDefinition>(items_[i].Get());
  rw_.EndRead();
  if (!r) throw EQKError("List index out of bounds (" + std::to_string(index) + ")");
  return r;
}

// Tries "base", then "base_1", "base_2", and so on, until no other item owns that Name.
std::string TQKDefinitions::UniqueName(std::string_view base, const TQKDefinition* except) {
  std::string name(base);
  for (int n = 1; FindItem(name, except); ++n) name = std::string(base) + "_" + std::to_string(n);
  return name;
}

// Compares each item's own trimmed Name line in any case, so inherited names never match. The
// settings item is searched too, `except` is skipped, and nothing is loaded first.
TQKPtr<TQKDefinition> TQKDefinitions::FindItem(std::string_view name, const TQKDefinition* except) {
  rw_.BeginRead();
  TQKPtr<TQKDefinition> r;
  for (auto& d : items_) {
    if (d.Get() == except) continue;
    int i = d->FindOwn("Name");
    if (i >= 0 && SameText(Trim(d->lines_[size_t(i)].second), Trim(name))) {
      r = d;
      break;
    }
  }
  rw_.EndRead();
  return r;
}

// The new item gets a unique name and, when the file had a settings section, that section as
// explicit parent. It is new and temporary until MarkPersistent. Clear's name search takes the
// read lock inside this write lock, which the re-entrant lock allows.
TQKPtr<IQKStanDefinition> TQKDefinitions::Add() {
  rw_.BeginWrite();
  TQKPtr<TQKDefinition> d;
  try {
    d = NewItem();
    d->Clear();
    if (hasSettings_ && !items_.empty()) d->SetParent(items_.front().Get());
    items_.push_back(d);
  } catch (...) {
    rw_.EndWrite();
    throw;
  }
  rw_.EndWrite();
  return TQKPtr<IQKStanDefinition>(d.Get());
}

// A private definition outside any list, so Clear names it plain "Unnamed".
TQKPtr<IQKStanDefinition> TQKDefinitions::CreateDefinition() {
  TQKPtr<TQKDefinition> d = NewItem();
  d->DetachFromList();
  d->MakePrivate();
  d->Clear();
  return TQKPtr<IQKStanDefinition>(d.Get());
}

TQKPtr<IQKStanDefinition> TQKDefinitions::FindDefinition(std::string_view name) {
  EnsureLoaded();
  // The settings check reads the item list: it stays under the read lock.
  rw_.BeginRead();
  TQKPtr<TQKDefinition> d = FindItem(name);
  if (d && hasSettings_ && !items_.empty() && d.Get() == items_.front().Get()) d.Reset();
  rw_.EndRead();
  return TQKPtr<IQKStanDefinition>(d.Get());
}

// Throws not-found instead of returning null.
TQKPtr<IQKStanDefinition> TQKDefinitions::DefinitionByName(std::string_view name) {
  TQKPtr<IQKStanDefinition> d = FindDefinition(name);
  if (!d) QKThrowError(kDefErr, {TQKFmtArg(std::string(name))}, ecDefNotFound);
  return d;
}

// The reference in keep holds the definition while the others drop their references to it and it
// is detached; an item not in the list changes nothing.
void TQKDefinitions::RemoveItem(TQKDefinition* d) {
  rw_.BeginWrite();
  TQKPtr<TQKDefinition> keep;
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->Get() == d) {
      keep = *it;
      items_.erase(it);
      break;
    }
  }
  if (keep) {
    for (auto& x : items_) x->ClearParentIf(static_cast<IQKStanDefinition*>(d));
    d->DetachFromList();
  }
  rw_.EndWrite();
}

// A copy, so callers can iterate without holding the lock.
std::vector<TQKPtr<TQKDefinition>> TQKDefinitions::Snapshot() {
  rw_.BeginRead();
  auto r = items_;
  rw_.EndRead();
  return r;
}

std::unique_ptr<TQKIniFile> TQKDefinitions::OpenFile() { return storage_->CreateIniFile(); }

// Any persistent item in the list holding an own secret sets the flag, deleted items not yet
// removed included.
void TQKDefinitions::SaveFile(TQKIniFile& ini) {
  bool secret = false;
  for (auto& d : Snapshot())
    if (d->GetStyle() == stPersistent && d->HoldsSecret()) secret = true;
  // A file that held a secret before keeps its owner-only mode too.
  ini.UpdateFile(secret);
}

// Cancel may remove items from items_, so a copy is walked, last item first; the first failure
// stops the walk.
void TQKDefinitions::CancelAll() {
  rw_.BeginWrite();
  try {
    auto items = items_;
    for (size_t i = items.size(); i-- > 0;) items[i]->Cancel();
  } catch (...) {
    rw_.EndWrite();
    throw;
  }
  rw_.EndWrite();
}

// Writes every persistent item into one opened file, last item first, under the write lock, and
// saves once.
void TQKDefinitions::ApplyAll(bool changedOnly) {
  rw_.BeginWrite();
  // States and stored names are put back when the file cannot be written,
  // so every change stays pending for a retry.
  struct Before {
    TQKDefinition* d;
    TQKDefinitionState state;
    std::string stored;
  };
  std::vector<Before> before;
  for (auto& d : items_) before.push_back({d.Get(), d->state_, d->storedName_});
  auto items = items_;
  try {
    std::unique_ptr<TQKIniFile> ini = OpenFile();
    std::vector<TQKDefinition*> gone;
    for (size_t i = items.size(); i-- > 0;) {
      TQKDefinition* d = items[i].Get();
      if (d->GetStyle() != stPersistent) continue;
      bool deleted = d->GetState() == dsDeleted;
      d->WriteTo(*ini, changedOnly);
      if (deleted) gone.push_back(d);
    }
    SaveFile(*ini);
    // Removal comes after the save, so a failed save keeps deleted items listed and marked
    // deleted.
    for (TQKDefinition* d : gone) RemoveItem(d);
  } catch (...) {
    for (Before& b : before) {
      b.d->state_ = b.state;
      b.d->storedName_ = std::move(b.stored);
    }
    rw_.EndWrite();
    throw;
  }
  rw_.EndWrite();
}

// Resets the load state, so with autoLoad_ the next use reads the file again.
void TQKDefinitions::Clear() {
  rw_.BeginWrite();
  for (auto& d : items_) {
    d->DetachFromList();
    d->SetParentNoCheck(nullptr);
  }
  items_.clear();
  hasSettings_ = false;
  loadState_.store(0, std::memory_order_release);
  rw_.EndWrite();
}

// Taking the load state from 0 to 1 under the write lock lets only one load run. Any other state
// throws already-loaded, so a loaded list must be cleared before it can load again. Sections are
// sorted in any case, and the settings section is moved to the front.
void TQKDefinitions::Load() {
  rw_.BeginWrite();
  struct Unlock {
    TRWLock& l;
    ~Unlock() { l.EndWrite(); }
  } unlock{rw_};
  int expected = 0;
  if (!loadState_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
    QKThrowError(kDefErr, {}, ecDefListAlreadyLoaded);
  hasSettings_ = false;
  std::vector<TQKPtr<TQKDefinition>> added;  // definitions added before the load
  bool replaced = false;
  try {
    if (beforeLoad_) beforeLoad_();
    std::string file = storage_->GetActualFileName();
    if (file.empty() || !FileExists(file)) {
      // Back to 0, so a later EnsureLoaded tries again once the file exists.
      loadState_.store(0, std::memory_order_release);
      return;
    }
    TQKIniFile ini(file);
    std::vector<std::string> names = ini.ReadSections();
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return QKCompareTextNoCase(a, b) < 0; });
    auto s = std::find_if(names.begin(), names.end(),
                          [](const std::string& n) { return SameText(n, QK_SETTINGS_SECTION); });
    bool settings = s != names.end();
    // Rotating only moves the settings section to the front; the others keep their sorted order.
    if (settings) std::rotate(names.begin(), s, s + 1);
    // Read every section before any parent is resolved: a "Parent" may name
    // a section that sorts after its child.
    std::vector<TQKPtr<TQKDefinition>> loaded;
    loaded.reserve(names.size());
    for (const std::string& n : names) {
      TQKPtr<TQKDefinition> d = NewItem();
      loaded.push_back(d);
      // Read with loading set: no parent is resolved until every section is in.
      d->ReadFrom(ini, n, true);
    }
    // Definitions added before the first load stay, after the loaded ones;
    // the settings section (when the file has one) is always the first item.
    added = items_;
    items_ = std::move(loaded);
    items_.insert(items_.end(), added.begin(), added.end());
    replaced = true;
    hasSettings_ = settings;
    // Every item with no Parent or ConnectionDef line and no explicit parent inherits from the
    // settings item, items the program added included.
    if (hasSettings_) {
      IQKStanDefinition* set = items_.front().Get();
      for (size_t i = 1; i < items_.size(); ++i) {
        TQKDefinition* d = items_[i].Get();
        if (!d->OwnValue("Parent") && !d->OwnValue("ConnectionDef") && !d->HasExplicitParent())
          d->SetParentNoCheck(set);
      }
    }
    loadState_.store(2, std::memory_order_release);
    // Runs with the state already at 2 and the lock held; an exception from it undoes the load
    // below.
    if (afterLoad_) afterLoad_();
  } catch (...) {
    // Only the loaded definitions go; ones the program added stay.
    if (replaced) {
      for (auto& d : items_) {
        if (std::find(added.begin(), added.end(), d) != added.end()) continue;
        d->DetachFromList();
        d->SetParentNoCheck(nullptr);
      }
      // The added items lose every parent here, explicit ones included.
      for (auto& d : added) d->SetParentNoCheck(nullptr);
      items_ = std::move(added);
    }
    hasSettings_ = false;
    loadState_.store(0, std::memory_order_release);
    throw;
  }
}

// ---------------------------------------------------------------------------
// TQKConnectionDefs
// ---------------------------------------------------------------------------
TQKConnectionDefs::TQKConnectionDefs() {
  // Connection definitions default to their own file name and take the global file from the
  // registry value.
  storage_->SetDefaultFileName(QK_CONNECTION_DEF_FILE);
  storage_->SetGlobalFileName(QKRegistryValue("ConnectionDefFile"));
}

void* TQKConnectionDefs::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanConnectionDefs);
  return TQKDefinitions::QueryInterface(iid);
}

// Every item this list creates is a TQKConnectionDef.
TQKPtr<TQKDefinition> TQKConnectionDefs::NewItem() {
  return TQKPtr<TQKDefinition>(new TQKConnectionDef(this));
}

// These four repeat the base lookups and return the result through the IQKStanConnectionDef
// interface.
TQKPtr<IQKStanConnectionDef> TQKConnectionDefs::ConnectionDefs(int32_t index) {
  return QKSupports<IQKStanConnectionDef>(Items(index));
}
TQKPtr<IQKStanConnectionDef> TQKConnectionDefs::AddConnectionDef() {
  return QKSupports<IQKStanConnectionDef>(Add());
}
TQKPtr<IQKStanConnectionDef> TQKConnectionDefs::FindConnectionDef(std::string_view name) {
  return QKSupports<IQKStanConnectionDef>(FindDefinition(name));
}
TQKPtr<IQKStanConnectionDef> TQKConnectionDefs::ConnectionDefByName(std::string_view name) {
  return QKSupports<IQKStanConnectionDef>(DefinitionByName(name));
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------
namespace {
// Registers five factories, each of them multi-instance.
void DefStart() {
  QKRegisterFactory<TQKFileDefinitionStorage>(IQKStanDefinitionStorage::IID, "TQKFileDefinitionStorage",
                                              fiMultiInstance);
  QKRegisterFactory(IQKStanDefinition::IID, "TQKDefinitionStandalone", fiMultiInstance, [] {
    return TQKPtr<IQKUnknown>(static_cast<IQKStanDefinition*>(new TQKDefinitionStandalone()));
  });
  QKRegisterFactory(IQKStanDefinitions::IID, "TQKDefinitions", fiMultiInstance, [] {
    return TQKPtr<IQKUnknown>(static_cast<IQKStanDefinitions*>(new TQKDefinitions()));
  });
  QKRegisterFactory(IQKStanConnectionDef::IID, "TQKConnectionDefStandalone", fiMultiInstance, [] {
    return TQKPtr<IQKUnknown>(static_cast<IQKStanConnectionDef*>(new TQKConnectionDefStandalone()));
  });
  QKRegisterFactory(IQKStanConnectionDefs::IID, "TQKConnectionDefs", fiMultiInstance, [] {
    return TQKPtr<IQKUnknown>(static_cast<IQKStanConnectionDefs*>(new TQKConnectionDefs()));
  });
}
// Unregisters the factories by the library GUID ids listed.
void DefStop() {
  for (uint16_t id : {0x2012, 0x2013, 0x2014, 0x2015, 0x2016}) QKUnregisterFactory(QKLibraryGUID(id));
}
}  // namespace

// Pairs the start and stop hooks so the factories exist only between library startup and shutdown.
void QKStanDefRegister() { QKAddStartupHook(DefStart, DefStop); }

}  // namespace qk
