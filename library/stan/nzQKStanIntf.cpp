/*
 * Supplies the interface layer's shared runtime: type name and width tables, GUID text, reference
 * counting that tallies live objects, monitoring names, and library start and stop. A global
 * multimap under one recursive lock links each component to its proxies. QKComponentFreeing
 * detaches them, so a proxy that outlives its component answers with the last name it read.
 * QKLibraryStart records the main thread, runs the layer's start-up and then each hook;
 * QKLibraryStop runs the stop hooks in reverse before the layer's shutdown.
 */
#include "stan/nzQKStanIntf.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qk {

namespace {
// Indexed by the numeric value of TQKDataType, in the order of kTypeNames; the last entry follows
// the pointer size of the build.
constexpr int8_t kWidths[QK_DATA_TYPE_COUNT] = {
    0, 2, 1, 2, 4, 8, 1, 2, 4, 8, 8, 8, 34, 34, 8, 4, 4, 16, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, int8_t(sizeof(void*))};
constexpr std::string_view kTypeNames[QK_DATA_TYPE_COUNT] = {
    "dtUnknown", "dtBoolean", "dtSByte", "dtInt16", "dtInt32", "dtInt64", "dtByte",
    "dtUInt16", "dtUInt32", "dtUInt64", "dtDouble", "dtCurrency", "dtBCD", "dtFmtBCD",
    "dtDateTime", "dtTime", "dtDate", "dtDateTimeStamp", "dtAnsiString", "dtWideString",
    "dtByteString", "dtBlob", "dtMemo", "dtWideMemo", "dtHBlob", "dtHMemo", "dtWideHMemo",
    "dtHBFile", "dtRowSetRef", "dtCursorRef", "dtRowRef", "dtArrayRef", "dtParentRowRef",
    "dtGUID", "dtObject"};
// Sized by its own list; QKFieldTypeName bounds-checks against std::size, so a type past the end
// reads as ftUnknown.
constexpr std::string_view kFieldTypeNames[] = {
    "ftUnknown", "ftString", "ftSmallint", "ftInteger", "ftWord", "ftBoolean", "ftFloat",
    "ftCurrency", "ftBCD", "ftDate", "ftTime", "ftDateTime", "ftBytes", "ftVarBytes",
    "ftAutoInc", "ftBlob", "ftMemo", "ftGraphic", "ftFmtMemo", "ftParadoxOle",
    "ftDBaseOle", "ftTypedBinary", "ftCursor", "ftFixedChar", "ftWideString",
    "ftLargeint", "ftADT", "ftArray", "ftReference", "ftDataSet", "ftOraBlob",
    "ftOraClob", "ftVariant", "ftInterface", "ftIDispatch", "ftGuid", "ftTimeStamp",
    "ftFMTBcd"};
}  // namespace

int QKDataTypeWidth(TQKDataType t) noexcept {
  auto i = static_cast<unsigned>(t);
  // A value past the table gives width 0 here and the name dtUnknown below, instead of reading out
  // of bounds.
  return i < QK_DATA_TYPE_COUNT ? kWidths[i] : 0;
}
std::string_view QKDataTypeName(TQKDataType t) noexcept {
  auto i = static_cast<unsigned>(t);
  return i < QK_DATA_TYPE_COUNT ? kTypeNames[i] : std::string_view("dtUnknown");
}
std::string_view QKFieldTypeName(TQKFieldType t) noexcept {
  auto i = static_cast<unsigned>(t);
  return i < std::size(kFieldTypeNames) ? kFieldTypeNames[i] : std::string_view("ftUnknown");
}
bool QKIsBlobFieldType(TQKFieldType t) noexcept {
  switch (t) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle:
    case ftDBaseOle: case ftTypedBinary: case ftOraBlob: case ftOraClob:
      return true;
    default:
      return false;
  }
}
// The range tests rely on the enum order shown in kTypeNames. Strings are dtAnsiString,
// dtWideString and dtByteString. Blobs run from dtBlob to dtHBFile, with the handle blobs starting
// at dtHBlob. Integers span dtSByte to dtUInt64 and leave out dtBoolean.
bool QKIsStringType(TQKDataType t) noexcept { return t >= dtAnsiString && t <= dtByteString; }
bool QKIsBlobType(TQKDataType t) noexcept { return t >= dtBlob && t <= dtHBFile; }
bool QKIsHandleBlobType(TQKDataType t) noexcept { return t >= dtHBlob && t <= dtHBFile; }
// Blobs and the references up to dtParentRowRef are not searchable; every other type is.
bool QKIsSearchableType(TQKDataType t) noexcept { return !(t >= dtBlob && t <= dtParentRowRef); }
bool QKIsIntegerType(TQKDataType t) noexcept { return t >= dtSByte && t <= dtUInt64; }
bool QKIsWideType(TQKDataType t) noexcept {
  return t == dtWideString || t == dtWideMemo || t == dtWideHMemo;
}

// ---------------------------------------------------------------------------
// GUID text
// ---------------------------------------------------------------------------
std::string TQKGUID::ToString() const {
  // Braces, 32 hex digits and four dashes make 38 characters; the 40-byte buffer leaves room for
  // the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(d1), unsigned(d2), unsigned(d3), d4[0], d4[1], d4[2], d4[3], d4[4],
                d4[5], d4[6], d4[7]);
  return std::string(buf, 38);
}

bool TQKGUID::TryParse(std::string_view s, TQKGUID& out) noexcept {
  // Checks the fixed layout first, with braces at 0 and 37 and dashes at 9, 14, 19 and 24,
  // matching what ToString writes. Hex digits of either case are accepted.
  if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' ||
      s[19] != '-' || s[24] != '-')
    return false;
  auto hex = [&](size_t pos, size_t n, uint64_t& v) {
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * 16 + unsigned(d);
    }
    return true;
  };
  uint64_t v;
  // Fields fill a local GUID, so out is left untouched when parsing fails.
  TQKGUID g;
  if (!hex(1, 8, v)) return false;
  g.d1 = uint32_t(v);
  if (!hex(10, 4, v)) return false;
  g.d2 = uint16_t(v);
  if (!hex(15, 4, v)) return false;
  g.d3 = uint16_t(v);
  // Two bytes of d4 sit before the fourth dash (positions 20 to 23); the other six sit after it
  // (25 to 36).
  for (int i = 0; i < 2; ++i) {
    if (!hex(20 + 2 * i, 2, v)) return false;
    g.d4[i] = uint8_t(v);
  }
  for (int i = 0; i < 6; ++i) {
    if (!hex(25 + 2 * i, 2, v)) return false;
    g.d4[2 + i] = uint8_t(v);
  }
  out = g;
  return true;
}

// ---------------------------------------------------------------------------
// Reference counting
// ---------------------------------------------------------------------------
namespace detail {
std::atomic<int64_t> gLiveObjects{0};
}

TQKComObject::TQKComObject() noexcept { detail::gLiveObjects.fetch_add(1, std::memory_order_relaxed); }
TQKComObject::~TQKComObject() { detail::gLiveObjects.fetch_sub(1, std::memory_order_relaxed); }

void* TQKComObject::QueryInterface(const TQKGUID&) noexcept { return nullptr; }

int32_t TQKComObject::ObjAddRef(int32_t n) noexcept {
  return refs_.fetch_add(n, std::memory_order_relaxed) + n;
}

int32_t TQKComObject::ObjRelease(int32_t n) noexcept {
  // acq_rel orders each holder's earlier writes before the delete that follows when the count
  // reaches zero. The value returned is the count after the release.
  int32_t r = refs_.fetch_sub(n, std::memory_order_acq_rel) - n;
  if (r == 0) delete this;
  return r;
}

bool TQKComObject::ObjTryAddRef() noexcept {
  int32_t c = refs_.load(std::memory_order_relaxed);
  // Increments only while the count is above zero, so an object whose count has reached zero is
  // never taken again. A failed exchange reloads c and retries.
  while (c > 0)
    if (refs_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  return false;
}

std::string TQKComObject::ClassName() const { return "TQKComObject"; }

std::string QKObjectAddressName(std::string_view className, const void* p) {
  char buf[2 * sizeof(void*) + 1];
  auto v = reinterpret_cast<uintptr_t>(p);
  // Fills digits from the last position backward, one nibble at a time, giving fixed-width
  // upper-case hex. With 8-byte pointers, class Foo at 0x1A2B yields Foo($0000000000001A2B).
  for (int i = int(2 * sizeof(void*)) - 1; i >= 0; --i, v >>= 4)
    buf[i] = "0123456789ABCDEF"[v & 15];
  std::string r(className);
  r += "($";
  r.append(buf, 2 * sizeof(void*));
  r += ')';
  return r;
}

// ---------------------------------------------------------------------------
// Monitoring helper and component proxy
// ---------------------------------------------------------------------------
void TQKMoniAdapterHelper::AttachOwner(IQKUnknown* owner, IQKComponent* ownerComponent,
                                       std::string_view role) {
  // A component owner is named through a proxy registered for it, and the other parent sources are
  // cleared so that ParentObject asks the proxy.
  if (ownerComponent) {
    ownerObj_ = TQKPtr<IQKStanObject>(new TQKMoniAdapterComponentProxy(ownerComponent));
    ownerParent_.Reset();
    parent_ = nullptr;
  } else {
    // A plain owner does not lend its name: it becomes the parent.
    ownerObj_.Reset();
    ownerParent_ = QKSupports<IQKStanObject>(owner);
  }
  role_ = std::string(role);
}

std::string TQKMoniAdapterHelper::ObjectName() const {
  // Without a proxy, the name is the class name and address of self_, or TObject when self_ is
  // null; a role prefixes it as "role: name".
  std::string n = ownerObj_ ? ownerObj_->ObjectName()
                            : QKObjectAddressName(self_ ? self_->ClassName() : "TObject", self_);
  if (!role_.empty()) return role_ + ": " + n;
  return n;
}

TQKPtr<IQKStanObject> TQKMoniAdapterHelper::ParentObject() const {
  if (ownerObj_) return ownerObj_->ParentObject();
  if (ownerParent_) return ownerParent_;
  return TQKPtr<IQKStanObject>(parent_);
}

namespace {
// Which proxies name which component. Proxies read their component only
// under this lock, so a component being freed waits for a read in progress.
// Recursive: a proxy making its parent's proxy registers it while it reads.
std::recursive_mutex& ProxyLock() {
  static std::recursive_mutex m;
  return m;
}
std::unordered_multimap<IQKComponent*, TQKMoniAdapterComponentProxy*>& Proxies() {
  static auto* m = new std::unordered_multimap<IQKComponent*, TQKMoniAdapterComponentProxy*>();
  return *m;  // never destroyed: proxies may outlive static destruction order
}
}  // namespace

void QKComponentFreeing(IQKComponent* component) noexcept {
  if (!component) return;
  // Holding the proxy lock means no proxy is inside ObjectName or ParentObject while its component
  // is detached.
  std::lock_guard g(ProxyLock());
  auto [first, last] = Proxies().equal_range(component);
  if (first == last) return;
  // The name is still readable now: a proxy nobody asked yet keeps it too.
  // (Only the name: the class name may be answered by a class already gone.)
  try {
    std::string name = component->ComponentName();
    if (!name.empty())
      for (auto it = first; it != last; ++it) it->second->lastName_ = name;
  } catch (const std::exception&) {
    // out of memory: each proxy keeps the name it last read
  }
  // A null comp_ marks a detached proxy, so its destructor skips the map; the component's entries
  // are erased here.
  for (auto it = first; it != last; ++it) it->second->comp_ = nullptr;
  Proxies().erase(first, last);
}

TQKMoniAdapterComponentProxy::TQKMoniAdapterComponentProxy(IQKComponent* c) : comp_(c) {
  std::lock_guard g(ProxyLock());
  // Registered under the lock so QKComponentFreeing can find it; a null component is never
  // registered.
  if (comp_) Proxies().emplace(comp_, this);
}

TQKMoniAdapterComponentProxy::~TQKMoniAdapterComponentProxy() {
  std::lock_guard g(ProxyLock());
  if (!comp_) return;
  // Several proxies may name one component, so only this proxy's own entry is erased.
  auto [first, last] = Proxies().equal_range(comp_);
  for (auto it = first; it != last; ++it)
    if (it->second == this) {
      Proxies().erase(it);
      break;
    }
}

void* TQKMoniAdapterComponentProxy::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanObject);
  return TQKComObject::QueryInterface(iid);
}

std::string TQKMoniAdapterComponentProxy::ObjectName() {
  std::lock_guard g(ProxyLock());
  // Once the component is freed, the name is the last one read, or TComponent. While it lives, an
  // empty name falls back to class name and address, and the result is cached.
  if (!comp_) return lastName_.empty() ? std::string("TComponent") : lastName_;
  std::string n = comp_->ComponentName();
  if (n.empty()) n = QKObjectAddressName(comp_->ComponentClassName(), comp_);
  lastName_ = n;
  return n;
}

TQKPtr<IQKStanObject> TQKMoniAdapterComponentProxy::ParentObject() {
  std::lock_guard g(ProxyLock());
  if (!comp_) return {};
  IQKComponent* owner = comp_->ComponentOwner();
  if (!owner || owner->IsApplication()) return {};
  // The owner's own proxy, or a new one: never a counted pointer to the
  // owner itself, which the holder might keep past the owner's free.
  if (IQKStanObject* p = owner->ComponentProxy()) return TQKPtr<IQKStanObject>(p);
  return TQKPtr<IQKStanObject>(new TQKMoniAdapterComponentProxy(owner));
}

// ---------------------------------------------------------------------------
// Format settings and library state
// ---------------------------------------------------------------------------
namespace {
TQKFormatSettings& DefaultFS() {
  static TQKFormatSettings fs;
  return fs;
}
std::atomic<bool> gSilent{false};
std::atomic<bool> gStarted{false};
std::thread::id gMainThread;
std::mutex gHookLock;
struct Hook {
  TQKStartupProc start, stop;
};
std::vector<Hook>& Hooks() {
  static std::vector<Hook> h;
  return h;
}
}  // namespace

const TQKFormatSettings& QKDefaultFormatSettings() noexcept { return DefaultFS(); }
void QKSetDefaultFormatSettings(const TQKFormatSettings& fs) { DefaultFS() = fs; }

bool QKSilentMode() noexcept { return gSilent.load(std::memory_order_relaxed); }
void QKSetSilentMode(bool v) noexcept { gSilent.store(v, std::memory_order_relaxed); }
bool QKIsMainThread() noexcept {
  // False until start. gMainThread is written before the release store of gStarted that this
  // acquire load pairs with.
  return gStarted.load(std::memory_order_acquire) && std::this_thread::get_id() == gMainThread;
}
// GUI is off in silent mode and on any thread other than the one that called QKLibraryStart.
bool QKGUIDisabled() noexcept { return QKSilentMode() || !QKIsMainThread(); }
bool QKLibraryStarted() noexcept { return gStarted.load(std::memory_order_acquire); }

void QKStanStartup();   // nzQKStanFactory.cpp / nzQKStanUtil.cpp: the layer's own state
void QKStanShutdown();

void QKAddStartupHook(TQKStartupProc start, TQKStartupProc stop) {
  bool runNow;
  {
    std::lock_guard g(gHookLock);
    // A pair already registered is ignored, so adding it again neither stores nor runs it twice.
    for (auto& h : Hooks())
      if (h.start == start && h.stop == stop) return;
    Hooks().push_back({start, stop});
    runNow = gStarted.load(std::memory_order_acquire);
  }
  // QKLibraryStart snapshots the hooks and sets gStarted under this same lock, so each hook is
  // either in its snapshot or run here. The hook runs outside the lock, so it may add hooks
  // itself.
  if (runNow && start) start();
}

void QKLibraryStart() {
  {
    std::lock_guard g(gHookLock);
    if (gStarted.load(std::memory_order_acquire)) return;
    // Records the calling thread as the main thread before anything starts.
    gMainThread = std::this_thread::get_id();
  }
  // The layer's own state first; it also adds the hooks of its factories.
  QKStanStartup();
  std::vector<Hook> hooks;
  {
    std::lock_guard g(gHookLock);
    hooks = Hooks();
    gStarted.store(true, std::memory_order_release);
  }
  for (auto& h : hooks)
    if (h.start) h.start();
}

void QKLibraryStop() {
  std::vector<Hook> hooks;
  {
    std::lock_guard g(gHookLock);
    if (!gStarted.load(std::memory_order_acquire)) return;
    hooks = Hooks();
  }
  // Stop hooks run in reverse order of registration, before the layer's shutdown; gStarted is
  // cleared only after both.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
    if (it->stop) it->stop();
  QKStanShutdown();
  gStarted.store(false, std::memory_order_release);
}

}  // namespace qk
