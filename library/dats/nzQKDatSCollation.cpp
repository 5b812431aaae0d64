// Locale-aware comparison of wide (UTF-16) strings with ICU collators.
//
// A table's locale id is a Windows-style locale id; the platform default ids
// (0, 1024 user default, 2048 system default) mean the process's collation
// locale: its LC_COLLATE (or the name set with
// QKDatSSetDefaultCollationLocale). "C", "POSIX" and "C.UTF-8" order by
// code point, as does any locale ICU does not know. Collators are opened
// once per (locale, case rule) and shared read-only by every thread; a
// thread keeps the last one it used so that a sort does not look it up per
// comparison.
#include <atomic>
#include <clocale>
#include <map>
#include <mutex>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

#if defined(QK_HAVE_ICU)
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#endif

namespace qk {

namespace {

#if defined(QK_HAVE_ICU)
using TCollator = UCollator;
#else
struct TCollator {};
#endif

struct TCollationState {
  std::mutex lock;
  std::string defaultName;            // empty: the process's LC_COLLATE
  std::map<std::string, TCollator*> byName;  // "" value: code point order
  std::map<uint64_t, TCollator*> byId;       // (id << 1) | noCase
  std::atomic<uint64_t> generation{1};
  ~TCollationState() {
#if defined(QK_HAVE_ICU)
    for (auto& [n, c] : byName)
      if (c) ucol_close(c);
#endif
  }
};

TCollationState& State() {
  static TCollationState s;
  return s;
}

bool IsDefaultId(uint32_t id) noexcept { return id == 0 || id == 1024 || id == 2048; }

// The ICU name of a process locale name ("de_DE.UTF-8@euro" -> "de_DE");
// empty for the code point locales.
std::string FromPosixName(std::string name) {
  size_t cut = name.find_first_of(".@");
  if (cut != std::string::npos) name.resize(cut);
  if (name.empty() || name == "C" || name == "POSIX") return {};
  return name;
}

std::string ResolveName(uint32_t id, const std::string& defaultName) {
  if (IsDefaultId(id)) {
    if (!defaultName.empty()) return FromPosixName(defaultName);
    const char* cur = std::setlocale(LC_COLLATE, nullptr);
    return FromPosixName(cur ? cur : "C");
  }
#if defined(QK_HAVE_ICU)
  char buf[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(id, buf, int32_t(sizeof buf), &st);
  if (U_FAILURE(st) || n <= 0) return {};
  return std::string(buf, size_t(n));
#else
  return {};
#endif
}

// Opens (once) the collator of a name and case rule; nullptr: code points.
TCollator* OpenCollator(TCollationState& s, const std::string& name, bool noCase) {
#if defined(QK_HAVE_ICU)
  if (name.empty()) return nullptr;
  std::string key = name + (noCase ? "#i" : "#c");
  auto it = s.byName.find(key);
  if (it != s.byName.end()) return it->second;
  UErrorCode st = U_ZERO_ERROR;
  UCollator* c = ucol_open(name.c_str(), &st);
  if (U_FAILURE(st) || !c) {
    if (c) ucol_close(c);
    c = nullptr;
  } else {
    // Case-insensitive: secondary strength (accents still count).
    ucol_setStrength(c, noCase ? UCOL_SECONDARY : UCOL_TERTIARY);
  }
  s.byName.emplace(key, c);
  return c;
#else
  (void)s;
  (void)name;
  (void)noCase;
  return nullptr;
#endif
}

struct TThreadCache {
  uint64_t generation = 0;
  uint64_t key = ~uint64_t(0);
  TCollator* coll = nullptr;
};
thread_local TThreadCache tCache;

TCollator* CollatorFor(uint32_t id, bool noCase) {
  TCollationState& s = State();
  uint64_t key = (uint64_t(id) << 1) | (noCase ? 1u : 0u);
  // Collators live until the process ends, so a cached pointer stays
  // valid; a reset bumps the generation and every thread looks up again.
  if (tCache.key == key && tCache.generation == s.generation.load(std::memory_order_acquire))
    return tCache.coll;
  std::lock_guard<std::mutex> g(s.lock);
  TCollator* c;
  auto it = s.byId.find(key);
  if (it != s.byId.end()) {
    c = it->second;
  } else {
    c = OpenCollator(s, ResolveName(id, s.defaultName), noCase);
    s.byId.emplace(key, c);
  }
  tCache = {s.generation.load(std::memory_order_relaxed), key, c};
  return c;
}

}  // namespace

int QKDatSCollationCompare(const char16_t* a, size_t la, const char16_t* b, size_t lb, bool noCase,
                           uint32_t locale) noexcept {
#if defined(QK_HAVE_ICU)
  TCollator* c = nullptr;
  try {
    c = CollatorFor(locale, noCase);
  } catch (...) {
    c = nullptr;
  }
  if (c) {
    UCollationResult r = ucol_strcoll(c, reinterpret_cast<const UChar*>(a), int32_t(la),
                                      reinterpret_cast<const UChar*>(b), int32_t(lb));
    if (r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
    // Equal for the collator: case-insensitive keys are equal; otherwise
    // distinct texts still get a fixed order (code points).
    if (noCase) return 0;
  }
#endif
  return QKDatSDefaultWideCompare(a, la, b, lb, noCase, locale);
}

void QKDatSSetDefaultCollationLocale(std::string_view name) {
  TCollationState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.defaultName = std::string(name);
  s.byId.clear();
  s.generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string QKDatSCollationLocaleName(uint32_t locale) {
  TCollationState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  std::string n = ResolveName(locale, s.defaultName);
  return OpenCollator(s, n, false) ? n : std::string();
}

bool QKDatSCollationAvailable() noexcept {
#if defined(QK_HAVE_ICU)
  return true;
#else
  return false;
#endif
}

void QKDatSResetCollation() noexcept {
  TCollationState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.byId.clear();
  s.generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace qk
