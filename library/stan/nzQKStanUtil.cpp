// Utilities: message-loop threads, memory pool, string list,
// settings and $(NAME) expansion, command-line switches, version numbers,
// tick counts and text routines.
//
// Platform stand-ins and changes against the Part (the "mends"):
// - TQKThread runs on std::thread with a mutex/condition-variable queue in
//   place of the platform's thread messages. Owners destroy their threads;
//   there is no "free on terminate" (a thread never deletes itself).
// - The registry key "Software\Velnora\Qorvik" is read from the environment
//   (QORVIK_<NAME>), then $XDG_CONFIG_HOME/qorvik/settings.ini (default
//   ~/.config/qorvik/settings.ini), then /etc/qorvik/settings.ini, section
//   [Qorvik]. A tiny private INI reader serves this only.
// - The expansion cache is guarded by a mutex, and the re-expansion of
//   inserted values is bounded (see QKExpandVariables).
// - QKVersionNumber answers 64 bits, so five parts never overflow.
// - QKIntervalElapsed counts the elapsed time across the 2^32 wrap as
//   (now - start) mod 2^32; the Part's current + (2^32 - 1 - start) is one
//   millisecond short.
// - QKFileVersionInfo reads a sidecar "<file>.version" INI, the library's
//   compiled-in version for the running program, or the version suffix of a
//   shared object's real file name ("libfoo.so.19.1.0").
#include "stan/nzQKStanUtil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "stan/nzQKStanFactory.h"

#ifndef QK_VERSION_TEXT
#define QK_VERSION_TEXT "0.1.0.0"
#endif

namespace qk {

namespace {

// ---------------------------------------------------------------------------
// Small text helpers
// ---------------------------------------------------------------------------
inline char UpperA(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
inline char LowerA(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
// Blanks and control characters (the platform's Trim: every code <= ' ').
inline bool IsBlank(char c) noexcept { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view s) noexcept {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string GetEnv(const std::string& name, bool* present = nullptr) {
  const char* v = std::getenv(name.c_str());
  if (present) *present = v != nullptr;
  return v ? std::string(v) : std::string();
}

// ---------------------------------------------------------------------------
// Tiny private INI reader (settings files only; the connection-definition
// INI reader lives elsewhere). Sections and names compare ASCII
// case-insensitively; ";" and "#" start comment lines; a value in matching
// double quotes loses them. Answers whether the name is present.
// ---------------------------------------------------------------------------
bool IniLookup(const std::string& file, std::string_view section, std::string_view name,
               std::string& value) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inSection = false, first = true;
  while (std::getline(in, line)) {
    std::string_view l(line);
    if (first) {
      first = false;
      if (l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);  // UTF-8 BOM
    }
    l = Trim(l);
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    if (l[0] == '[') {
      size_t close = l.find(']');
      std::string_view sec = close == std::string_view::npos ? l.substr(1) : l.substr(1, close - 1);
      inSection = QKSameTextNoCase(Trim(sec), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (!QKSameTextNoCase(Trim(l.substr(0, eq)), name)) continue;
    std::string_view v = Trim(l.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value.assign(v);
    return true;
  }
  return false;
}

std::mutex gSettingsLock;
std::string gSystemSettingsOverride;  // tests
bool gSystemSettingsOverridden = false;

std::string UserSettingsFile() {
  std::string base = GetEnv("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {  // XDG: relative paths are ignored
    std::string home = GetEnv("HOME");
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/qorvik/settings.ini";
}

std::string SystemSettingsFile() {
  std::lock_guard g(gSettingsLock);
  return gSystemSettingsOverridden ? gSystemSettingsOverride : std::string("/etc/qorvik/settings.ini");
}

// ---------------------------------------------------------------------------
// Expansion cache: process-wide NAME=value lines (names upper case), guarded
// by its own mutex. Allocated once and never destroyed, so that no static
// destructor races a late user; start-up and shut-down empty it.
// ---------------------------------------------------------------------------
struct ExpansionCache {
  std::mutex lock;
  std::map<std::string, std::string> values;
};
ExpansionCache& Cache() {
  static ExpansionCache* c = new ExpansionCache;
  return *c;
}

// Split delimiters of QKSplitItem: item, quote, nesting open and close.
struct SplitDelimiters {
  char item = ';', quote = '"', open = '{', close = '}';
};
constexpr SplitDelimiters kSplit{};

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------
std::mutex gCmdLock;
bool gCmdSet = false;
std::vector<std::string> gCmdArgs;

std::vector<std::string> ProcCmdline() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return args;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = 0;
  bool program = true;
  while (p < all.size()) {
    size_t z = all.find('\0', p);
    if (z == std::string::npos) z = all.size();
    if (!program) args.emplace_back(all, p, z - p);
    program = false;
    p = z + 1;
  }
  return args;
}

std::vector<std::string> CommandLineArgs() {
  std::lock_guard g(gCmdLock);
  if (!gCmdSet) {
    gCmdArgs = ProcCmdline();
    gCmdSet = true;
  }
  return gCmdArgs;
}

std::atomic<TQKExceptionHandlerProc> gAppExceptionHandler{nullptr};

}  // namespace

// ===========================================================================
// Start-up and shut-down
// ===========================================================================
void QKStanUtilStartup() {
  ExpansionCache& c = Cache();
  std::lock_guard g(c.lock);
  c.values.clear();
}

void QKStanUtilShutdown() {
  ExpansionCache& c = Cache();
  std::lock_guard g(c.lock);
  c.values.clear();
}

// ===========================================================================
// TQKThread
// ===========================================================================
// Loop (in the new thread): DoStart; signal the start; then, until the
// thread is terminated and CanStop agrees, wait for a message or the idle
// interval (no idle step on silence when the interval is 0). Every queued
// message is handled in turn by DoMessage, each followed by DoIdle unless
// the thread may now stop; a silent interval runs DoIdle. Exceptions in one
// pass are swallowed. DoStop runs last. A DoStart that throws ends the
// thread without the start signal and without DoStop; Start then reports
// error 704 at once instead of after the full time-out.
//
// Ownership: the owner destroys the thread object from another thread. A
// subclass whose Do* steps use its own members must call Stop(true) in its
// own destructor, because the base destructor runs after the subclass's
// members (and its overrides) are gone.

TQKThread::TQKThread() = default;

TQKThread::~TQKThread() {
  try {
    Stop(true);
  } catch (...) {
    QKShowCaught("Thread: stopping a thread being freed");
  }
  std::lock_guard c(ctl_);
  if (thread_.joinable()) {
    // Only reached when destroyed on its own thread (a misuse: owners destroy
    // threads from outside) or when joining failed; detach rather than
    // terminate the process.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      try {
        thread_.join();
      } catch (...) {
        thread_.detach();
      }
    }
  }
}

bool TQKThread::DoMessage(const TQKThreadMessage& m) {
  if (m.msg == MSG_STOP) {
    Terminate();
    return true;
  }
  return false;
}

void TQKThread::Start() {
  if (IsCurrentThread()) return;
  std::lock_guard c(ctl_);
  {
    std::lock_guard g(lock_);
    if (started_.load(std::memory_order_acquire)) return;  // already running
    if (!created_) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (...) {
        QKThrowError({"Stan"}, {}, ecStanCannotStartThread);
      }
      created_ = true;
      id_ = thread_.get_id();
    }
  }
  std::unique_lock g(lock_);
  startCv_.wait_for(g, std::chrono::milliseconds(StartTimeout), [this] {
    return started_.load(std::memory_order_relaxed) || finished_.load(std::memory_order_relaxed);
  });
  if (!started_.load(std::memory_order_relaxed)) {
    g.unlock();
    QKThrowError({"Stan"}, {}, ecStanCannotStartThread);
  }
}

void TQKThread::Stop(bool wait) {
  if (IsCurrentThread()) return;
  std::lock_guard c(ctl_);
  bool created;
  {
    std::lock_guard g(lock_);
    created = created_;
  }
  if (!created) {  // never started: nothing runs, just mark it terminated
    Terminate();
    return;
  }
  Post(MSG_STOP);
  std::this_thread::yield();
  if (wait && thread_.joinable()) thread_.join();
}

void TQKThread::Post(uint32_t msg, uint64_t wParam, uint64_t lParam) {
  {
    std::lock_guard g(lock_);
    queue_.push_back(TQKThreadMessage{msg, wParam, lParam});
  }
  cv_.notify_all();
}

bool TQKThread::Running() const noexcept {
  std::lock_guard g(lock_);
  return created_ && !finished_.load(std::memory_order_relaxed);
}

void TQKThread::Terminate() noexcept {
  {
    std::lock_guard g(lock_);
    terminated_.store(true, std::memory_order_release);
    kick_ = true;
  }
  cv_.notify_all();
}

bool TQKThread::IsCurrentThread() const noexcept {
  std::lock_guard g(lock_);
  return created_ && id_ == std::this_thread::get_id();
}

bool TQKThread::MayLeave() {
  if (!terminated_.load(std::memory_order_acquire)) return false;
  try {
    return CanStop();
  } catch (...) {
    return false;
  }
}

void TQKThread::Loop() {
  { std::lock_guard g(lock_); }  // Start has published id_
  bool ok = true;
  try {
    DoStart();
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    {
      std::lock_guard g(lock_);
      finished_.store(true, std::memory_order_release);
    }
    startCv_.notify_all();
    return;
  }
  {
    std::lock_guard g(lock_);
    started_.store(true, std::memory_order_release);
  }
  startCv_.notify_all();

  while (!MayLeave()) {
    try {
      bool gotMessage;
      {
        std::unique_lock g(lock_);
        auto ready = [this] { return !queue_.empty() || kick_; };
        if (IdleInterval == 0) {
          cv_.wait(g, ready);
          gotMessage = true;
        } else {
          gotMessage = cv_.wait_for(g, std::chrono::milliseconds(IdleInterval), ready);
        }
        kick_ = false;
      }
      if (gotMessage) {
        for (;;) {
          TQKThreadMessage m;
          {
            std::lock_guard g(lock_);
            if (queue_.empty()) break;
            m = queue_.front();
            queue_.pop_front();
          }
          // A message DoMessage does not handle has no window to go to here.
          DoMessage(m);
          if (!MayLeave()) DoIdle();
        }
      } else if (!MayLeave()) {
        DoIdle();
      }
    } catch (...) {
      // Swallowed: the loop goes on.
    }
  }
  try {
    DoStop();
  } catch (...) {
    QKShowCaught("Thread: the thread's stop step");
  }
  {
    std::lock_guard g(lock_);
    finished_.store(true, std::memory_order_release);
  }
  startCv_.notify_all();
}

// ===========================================================================
// TQKMemPool
// ===========================================================================
void* TQKMemPool::Alloc() { return ::operator new(blockSize_ ? blockSize_ : 1); }
void TQKMemPool::Free(void* p) noexcept { ::operator delete(p); }

// ===========================================================================
// Names and the string list
// ===========================================================================
int QKCompareTextNoCase(std::string_view a, std::string_view b) noexcept {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(UpperA(a[i]));
    unsigned char y = static_cast<unsigned char>(UpperA(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool QKSameTextNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperA(a[i]) != UpperA(b[i])) return false;
  return true;
}

std::string QKUpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpperA(c);
  return r;
}

std::string_view QKTrimBlanks(std::string_view s) noexcept { return Trim(s); }

std::string QKLowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LowerA(c);
  return r;
}

int TQKStringList::Compare(std::string_view a, std::string_view b) const noexcept {
  if (!CaseSensitive) return QKCompareTextNoCase(a, b);
  int r = a.compare(b);  // byte-wise (char_traits<char> compares as unsigned char)
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

static void CheckIndex(int index, int count) {
  if (index < 0 || index >= count)
    throw EQKError("List index out of bounds (" + std::to_string(index) + ")");
}

int TQKStringList::Add(std::string_view text, void* object) {
  if (!Sorted) {
    items_.push_back(Item{std::string(text), object});
    return Count() - 1;
  }
  int index;
  if (Find(text, index)) {
    if (RejectDuplicates) return -1;
    // Duplicates go after the equal ones, keeping their order of arrival.
    while (index < Count() && Compare(items_[size_t(index)].text, text) == 0) ++index;
  }
  items_.insert(items_.begin() + index, Item{std::string(text), object});
  return index;
}

void TQKStringList::Insert(int index, std::string_view text, void* object) {
  if (Sorted) throw EQKError("Operation not allowed on sorted string list");
  if (index < 0 || index > Count())
    throw EQKError("List index out of bounds (" + std::to_string(index) + ")");
  items_.insert(items_.begin() + index, Item{std::string(text), object});
}

void TQKStringList::Delete(int index) {
  CheckIndex(index, Count());
  items_.erase(items_.begin() + index);
}

bool TQKStringList::Find(std::string_view text, int& index) const noexcept {
  if (!Sorted) {
    for (size_t i = 0; i < items_.size(); ++i)
      if (Compare(items_[i].text, text) == 0) {
        index = int(i);
        return true;
      }
    index = Count();
    return false;
  }
  // Binary search for the first item not less than text.
  size_t lo = 0, hi = items_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (Compare(items_[mid].text, text) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  index = int(lo);
  return lo < items_.size() && Compare(items_[lo].text, text) == 0;
}

int TQKStringList::IndexOf(std::string_view text) const noexcept {
  int index;
  return Find(text, index) ? index : -1;
}

void TQKStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return Compare(a.text, b.text) < 0; });
}

static std::string_view NamePart(std::string_view line, bool& hasEq) noexcept {
  size_t eq = line.find('=');
  hasEq = eq != std::string_view::npos;
  return hasEq ? line.substr(0, eq) : std::string_view();
}

std::string TQKStringList::Name(int i) const {
  CheckIndex(i, Count());
  bool hasEq;
  return std::string(NamePart(items_[size_t(i)].text, hasEq));
}

std::string TQKStringList::ValueFromIndex(int i) const {
  CheckIndex(i, Count());
  const std::string& t = items_[size_t(i)].text;
  size_t eq = t.find('=');
  return eq == std::string::npos ? std::string() : t.substr(eq + 1);
}

std::string TQKStringList::Value(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    bool hasEq;
    std::string_view n = NamePart(items_[i].text, hasEq);
    if (hasEq && Compare(n, name) == 0) return ValueFromIndex(int(i));
  }
  return {};
}

void TQKStringList::SetValue(std::string_view name, std::string_view value) {
  std::string line(name);
  line += '=';
  line += value;
  for (size_t i = 0; i < items_.size(); ++i) {
    bool hasEq;
    std::string_view n = NamePart(items_[i].text, hasEq);
    if (hasEq && Compare(n, name) == 0) {
      void* obj = items_[i].object;
      if (Sorted) {
        items_.erase(items_.begin() + ptrdiff_t(i));
        bool reject = RejectDuplicates;
        RejectDuplicates = false;
        Add(line, obj);
        RejectDuplicates = reject;
      } else {
        items_[i].text = std::move(line);
      }
      return;
    }
  }
  Add(line);
}

// ===========================================================================
// Settings
// ===========================================================================
void QKSetSystemSettingsFile(std::string_view path) {
  std::lock_guard g(gSettingsLock);
  gSystemSettingsOverride.assign(path);
  gSystemSettingsOverridden = !path.empty();
}

std::string QKUserSettingsFile() { return UserSettingsFile(); }
std::string QKSystemSettingsFile() { return SystemSettingsFile(); }

std::string QKRegistryValue(std::string_view name) {
  if (name.empty()) return {};
  bool present;
  std::string v = GetEnv("QORVIK_" + QKUpperAscii(name), &present);
  if (present) return v;
  std::string user = UserSettingsFile();
  if (!user.empty() && IniLookup(user, "Qorvik", name, v)) return v;
  std::string sys = SystemSettingsFile();
  if (!sys.empty() && IniLookup(sys, "Qorvik", name, v)) return v;
  return {};
}

std::string QKProgramFile() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(size_t(n));
  return buf;
}

std::string QKProgramDir() {
  std::string f = QKProgramFile();
  size_t slash = f.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return f.substr(0, slash);
}

// ===========================================================================
// $(NAME) expansion
// ===========================================================================
void QKClearExpansionCache() {
  ExpansionCache& c = Cache();
  std::lock_guard g(c.lock);
  c.values.clear();
}

namespace {

// Parses the text a "*" matched: an optionally signed decimal integer; any
// other text (or one out of range) counts as 0, like the platform's
// StrToIntDef(text, 0).
int64_t NumberOrZero(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  if (b != e && *b == '-' && b != s.data()) return 0;  // "+-5": not a number
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return 0;
  return v;
}

// Glob match of a file name against a mask ("*" any run, "?" one character,
// case-sensitive as Linux file names are). The "*" at `captureAt` (index in
// the mask) records what it matched. Each "*" takes the longest run that
// still lets the rest match, so that "trace*.txt" reads "17" from
// trace17.txt.
//
// Runs of "*" act as one (the first of a run takes the text, the others
// nothing), and a mask needing more characters than the name has fails at
// once; what is left is matched with a table of which mask suffix matches
// which name suffix, filled from the end: time and memory are bounded by
// the product of the two lengths, never exponential, and there is no
// recursion however many "*" the mask holds.
bool MaskMatch(std::string_view mask, std::string_view name, size_t captureAt,
               std::string_view& captured) {
  std::string m;          // the mask with runs of "*" folded
  size_t capture = std::string::npos;
  size_t fixed = 0;       // characters the mask needs
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == '*') {
      if (!m.empty() && m.back() == '*') continue;
      if (i == captureAt) capture = m.size();
    } else if (++fixed > name.size()) {
      return false;
    }
    m += mask[i];
  }
  const size_t M = m.size(), N = name.size(), W = N + 1;
  // ok[mi * W + ni]: m[mi..] matches name[ni..].
  std::vector<uint8_t> ok((M + 1) * W, 0);
  ok[M * W + N] = 1;
  for (size_t mi = M; mi-- > 0;) {
    for (size_t ni = W; ni-- > 0;) {
      bool r;
      if (m[mi] == '*') r = ok[(mi + 1) * W + ni] || (ni < N && ok[mi * W + ni + 1]);
      else r = ni < N && (m[mi] == '?' || m[mi] == name[ni]) && ok[(mi + 1) * W + ni + 1];
      ok[mi * W + ni] = r;
    }
  }
  if (!ok[0]) return false;
  // Walk the match, giving each "*" the longest run that keeps it a match.
  size_t ni = 0;
  for (size_t mi = 0; mi < M; ++mi) {
    if (m[mi] != '*') {
      ++ni;
      continue;
    }
    size_t end = N;
    while (!ok[(mi + 1) * W + end]) --end;  // ok[0] promises one exists
    if (mi == capture) captured = name.substr(ni, end - ni);
    ni = end;
  }
  return true;
}

// Step 5: replaces the "*" at `star` of the mask by the largest number the
// existing files show there, plus one (1 when no file matches).
std::string NumberFileMask(std::string text, size_t star) {
  size_t slash = text.rfind('/');
  std::string dir, fileMask;
  if (slash == std::string::npos) {
    dir = ".";
    fileMask = text;
  } else {
    dir = slash == 0 ? "/" : text.substr(0, slash);
    fileMask = text.substr(slash + 1);
  }
  int64_t best = 0;
  if (slash == std::string::npos || star > slash) {  // a "*" in the folder part matches nothing
    size_t captureAt = slash == std::string::npos ? star : star - slash - 1;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* ent = ::readdir(d)) {
        std::string_view n(ent->d_name);
        if (n == "." || n == "..") continue;
        std::string_view cap;
        if (MaskMatch(fileMask, n, captureAt, cap)) {
          int64_t v = NumberOrZero(cap);
          if (v > best) best = v;
        }
      }
      ::closedir(d);
    }
  }
  text.replace(star, 1, std::to_string(best == INT64_MAX ? best : best + 1));
  return text;
}

std::string RandomText() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int32_t> dist(0, 2147483646);
  return std::to_string(dist(gen));
}

// The value of one name (upper case): cached, RAND, environment, settings.
std::string LookupValue(const std::string& upperName, std::string_view asWritten) {
  ExpansionCache& c = Cache();
  {
    std::lock_guard g(c.lock);
    auto it = c.values.find(upperName);
    if (it != c.values.end()) return it->second;
  }
  if (upperName == "RAND") return RandomText();
  std::string v = GetEnv(std::string(asWritten));
  if (v.empty() && asWritten != upperName) v = GetEnv(upperName);
  if (v.empty()) v = QKRegistryValue(upperName);
  std::lock_guard g(c.lock);
  // The first thread to cache a name wins; every later expansion agrees.
  return c.values.emplace(upperName, std::move(v)).first->second;
}

}  // namespace

// The Part's algorithm with the same result for every finite expansion:
// a reference is replaced by its value and the search goes on where the
// reference began, so references inside inserted values are expanded too.
// Bounds (the Part leaves them open):
// - each inserted character carries its nesting depth (the deepest character
//   of the reference it replaced, plus one); a reference at depth
//   kMaxExpansionDepth or more is left as it stands, so a self-referencing
//   variable stops after that many nested substitutions;
// - at most kMaxExpansions substitutions and kMaxExpandedSize characters per
//   call; beyond them the rest of the text is left unexpanded.
// The text not yet scanned is held reversed, so that each substitution costs
// only the length of the inserted value.
// Names are looked up as written, then upper-cased (Linux environments are
// case-sensitive); the cache is keyed by the upper-case name.
std::string QKExpandVariables(std::string_view text) {
  constexpr uint8_t kMaxDepth = uint8_t(kMaxExpansionDepth);
  std::string out;
  out.reserve(text.size());
  std::string rest(text.rbegin(), text.rend());       // reversed: the front is at the back
  std::vector<uint8_t> depth(rest.size(), uint8_t(0));  // parallel to rest
  size_t expansions = 0;
  size_t nextStar = std::string::npos;

  // Plain pointer loops below: the sanitizer builds run them without
  // per-character function calls.
  auto commit = [&](size_t count) {  // moves `count` characters from the front of rest to out
    size_t o = out.size();
    out.resize(o + count);
    char* dst = out.data() + o;
    const char* src = rest.data() + rest.size() - 1;
    for (size_t i = 0; i < count; ++i) dst[i] = *(src - i);
    rest.resize(rest.size() - count);
    depth.resize(depth.size() - count);
  };

  for (;;) {
    // Next "$(" at the front of the remaining text = last "($" of the reversed text.
    if (rest.size() < 2) break;
    size_t r = rest.rfind("($");
    if (r == std::string::npos) break;
    size_t refFront = rest.size() - 2 - r;  // characters before "$("
    if (r == 0) break;
    size_t close = rest.rfind(')', r - 1);
    if (close == std::string::npos) break;  // no ")": the rest stays as it is
    commit(refFront);
    // Now the reference "$(" name ")" spans rest[close .. size-1].
    size_t refLen = rest.size() - close;
    std::string name(refLen - 3, '\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = rest[rest.size() - 3 - i];
    uint8_t d = 0;
    for (const uint8_t *p = depth.data() + close, *e = depth.data() + depth.size(); p < e; ++p)
      if (*p > d) d = *p;
    if (d >= kMaxDepth || expansions >= kMaxExpansions ||
        out.size() + rest.size() > kMaxExpandedSize) {
      commit(refLen);  // left unexpanded
      continue;
    }
    ++expansions;
    std::string upper = QKUpperAscii(name);
    std::string value;
    if (upper == "NEXT") {
      value = "*";
      if (nextStar == std::string::npos) nextStar = out.size();
    } else {
      value = LookupValue(upper, name);
    }
    rest.resize(close + value.size());
    char* dst = rest.data() + close;
    for (size_t i = 0, n = value.size(); i < n; ++i) dst[i] = value[n - 1 - i];
    depth.resize(close);
    depth.resize(rest.size(), uint8_t(d + 1));
  }
  commit(rest.size());
  if (nextStar != std::string::npos) out = NumberFileMask(std::move(out), nextStar);
  return out;
}

// ===========================================================================
// Command line
// ===========================================================================
void QKSetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  QKSetCommandLine(std::move(args));
}

void QKSetCommandLine(std::vector<std::string> args) {
  std::lock_guard g(gCmdLock);
  gCmdArgs = std::move(args);
  gCmdSet = true;
}

// The Part compares names with the locale's case-insensitive comparison;
// switch names are ASCII, so ASCII folding gives the same answers.
std::string QKCommandLineSwitch(std::string_view name, std::string_view defaultValue) {
  for (const std::string& arg : CommandLineArgs()) {
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    size_t sep = arg.find_first_of(" :=", 1);
    std::string_view argName =
        std::string_view(arg).substr(1, (sep == std::string::npos ? arg.size() : sep) - 1);
    if (!QKSameTextNoCase(argName, name)) continue;
    std::string value = sep == std::string::npos ? std::string() : arg.substr(sep + 1);
    return value.empty() ? std::string("1") : value;
  }
  return std::string(defaultValue);
}

// ===========================================================================
// Versions
// ===========================================================================
int64_t QKVersionNumber(std::string_view text) noexcept {
  // Up to five parts; a fifth part keeps whatever follows it.
  std::string_view parts[5];
  size_t count = 0;
  std::string_view rest = text;
  while (count < 5) {
    size_t dot = count < 4 ? rest.find('.') : std::string_view::npos;
    if (dot == std::string_view::npos) {
      parts[count++] = rest;
      break;
    }
    parts[count++] = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
  }
  if (text.empty()) count = 0;
  __int128 result = 0;
  const __int128 cap = INT64_MAX;
  for (size_t i = 0; i < 5; ++i) {
    int64_t n = 0;
    if (i < count) {
      std::string_view p = Trim(parts[i]);
      for (char c : p) {
        if (c < '0' || c > '9') break;
        if (n > (INT64_MAX - 9) / 10) {
          n = INT64_MAX;
          break;
        }
        n = n * 10 + (c - '0');
      }
    }
    result = result * 100 + n;
    if (result > cap) result = cap;
  }
  return int64_t(result);
}

namespace {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The four numbers of a dotted version text (missing ones are 0).
void FixedVersion(std::string_view v, unsigned (&n)[4]) {
  for (unsigned& x : n) x = 0;
  size_t i = 0;
  v = Trim(v);
  while (i < 4 && !v.empty()) {
    size_t dot = v.find('.');
    std::string_view part = Trim(v.substr(0, dot));
    unsigned x = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      x = std::min(x * 10 + unsigned(c - '0'), 65535u);  // one 16-bit half each
    }
    n[i++] = x;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
}

void FormatVersion(TQKFileVersion& out, std::string_view fixed, bool beta) {
  unsigned n[4];
  FixedVersion(fixed, n);
  out.formatted = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) +
                  " (Build " + std::to_string(n[3]) + ")" + (beta ? " Beta" : "");
}

}  // namespace

// Where the version information comes from on Linux (first that applies):
// 1. A sidecar INI "<file>.version", section [VersionInfo], with the
//    resource's value names FileDescription, FileVersion, LegalCopyright,
//    Comments, and optionally FixedFileVersion (the fixed part's four numbers,
//    "a.b.c.d"; defaults to FileVersion) and PreRelease (1/true: " Beta").
// 2. The running program itself: the library's compiled-in version
//    (QK_VERSION_TEXT) with the description "Qorvik".
// 3. A shared object whose real file name (symbolic links followed) ends in
//    ".so.<digits>[.<digits>...]": that suffix is the version and the base
//    name the description.
// Otherwise, or for a file that does not exist, false with empty outputs.
bool QKFileVersionInfo(const std::string& fileName, TQKFileVersion& out) {
  out = TQKFileVersion{};
  if (fileName.empty()) return false;
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return false;

  std::string side = fileName + ".version";
  std::string v;
  if (IniLookup(side, "VersionInfo", "FileVersion", v) ||
      IniLookup(side, "VersionInfo", "FileDescription", v)) {
    IniLookup(side, "VersionInfo", "FileDescription", out.description);
    IniLookup(side, "VersionInfo", "LegalCopyright", out.legalNotice);
    IniLookup(side, "VersionInfo", "Comments", out.comments);
    if (IniLookup(side, "VersionInfo", "FileVersion", out.version)) {
      std::string fixed = out.version, pre;
      IniLookup(side, "VersionInfo", "FixedFileVersion", fixed);
      IniLookup(side, "VersionInfo", "PreRelease", pre);
      pre = QKUpperAscii(Trim(pre));
      FormatVersion(out, fixed, pre == "1" || pre == "TRUE" || pre == "YES");
    }
    return true;
  }

  std::string self = QKProgramFile();
  if (!self.empty() && SameFile(self, fileName)) {
    out.description = "Qorvik";
    out.version = QK_VERSION_TEXT;
    out.legalNotice = "Copyright (c) Velnora";
    FormatVersion(out, out.version, false);
    return true;
  }

  char* real = ::realpath(fileName.c_str(), nullptr);
  std::string realName = real ? real : fileName;
  std::free(real);
  std::string base = realName.substr(realName.rfind('/') + 1);
  size_t so = base.find(".so.");
  if (so != std::string::npos && so > 0) {
    std::string_view ver = std::string_view(base).substr(so + 4);
    bool ok = !ver.empty() && ver.front() != '.' && ver.back() != '.';
    for (char c : ver)
      if (!(c == '.' || (c >= '0' && c <= '9'))) ok = false;
    if (ok && ver.find("..") == std::string_view::npos) {
      out.description = base.substr(0, so);
      out.version.assign(ver);
      FormatVersion(out, out.version, false);
      return true;
    }
  }
  return false;
}

// ===========================================================================
// Time
// ===========================================================================
uint32_t QKGetTickCount() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return uint32_t(ms);
}

bool QKIntervalElapsed(uint32_t startTick, uint32_t interval, uint32_t now) noexcept {
  return uint32_t(now - startTick) >= interval;  // modulo 2^32: exact across the wrap
}

bool QKIntervalElapsed(uint32_t startTick, uint32_t interval) noexcept {
  return QKIntervalElapsed(startTick, interval, QKGetTickCount());
}

// ===========================================================================
// Text routines
// ===========================================================================
size_t QKPosFrom(std::string_view sub, std::string_view text, ptrdiff_t start) noexcept {
  if (start < 1) start = 1;
  if (sub.empty() || size_t(start) > text.size()) return 0;
  size_t p = text.find(sub, size_t(start - 1));
  return p == std::string_view::npos ? 0 : p + 1;
}

size_t QKLastPos(std::string_view pattern, std::string_view text) noexcept {
  if (pattern.empty() || text.empty()) return std::string_view::npos;
  return text.rfind(pattern);
}

size_t QKWideLength(const char16_t* s) noexcept {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

std::string QKFixLineBreaks(std::string_view s) {
  std::string r;
  r.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      r += '\r';
      if (i + 1 >= s.size() || s[i + 1] != '\n') r += '\n';
    } else if (c == '\n') {
      if (i == 0 || s[i - 1] != '\r') r += '\r';
      r += '\n';
    } else {
      r += c;
    }
  }
  return r;
}

std::string QKSplitItem(std::string_view text, size_t& pos) {
  if (pos >= text.size()) {
    pos = text.size();
    return {};
  }
  bool quoted = false;
  int nesting = 0;
  size_t i = pos;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == kSplit.quote)
      quoted = !quoted;
    else if (c == kSplit.open)
      ++nesting;
    else if (c == kSplit.close)
      --nesting;
    else if (c == kSplit.item && !quoted && nesting == 0)
      break;
  }
  std::string item(Trim(text.substr(pos, i - pos)));
  pos = i < text.size() ? i + 1 : text.size();
  return item;
}

std::string QKSystemErrorText(int err) {
  if (err == -1) err = errno;
  char buf[256];
  // GNU strerror_r answers a pointer to the text (maybe not buf).
  const char* t = ::strerror_r(err, buf, sizeof buf);
  return t ? std::string(t) : std::string();
}

int QKPointerIndex(const void* const* items, int count, const void* p, int n) noexcept {
  if (!items || count <= 0) return -1;
  if (n < 0 || n > count) n = count;
  for (int i = 0; i < n; ++i)
    if (items[i] == p) return i;
  return -1;
}

int QKCompareUInt64(uint64_t a, uint64_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

// ===========================================================================
// Exceptions
// ===========================================================================
void QKSetApplicationExceptionHandler(TQKExceptionHandlerProc proc) noexcept {
  gAppExceptionHandler.store(proc, std::memory_order_release);
}

void QKHandleException() noexcept {
  TQKExceptionHandlerProc proc = gAppExceptionHandler.load(std::memory_order_acquire);
  if (!proc) return;
  std::exception_ptr p = std::current_exception();
  if (!p) return;
  try {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      proc(e);
    } catch (...) {
      proc(EQKError("Unknown exception"));
    }
  } catch (...) {
    // The handler itself must not let anything escape.
  }
}

// ===========================================================================
// Secrets in diagnostic texts
// ===========================================================================
std::string QKRedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> order;
  for (const std::string& s : secrets)
    if (!s.empty()) order.push_back(s);
  if (order.empty()) return std::string(text);
  std::stable_sort(order.begin(), order.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (std::string_view s : order) {
      if (text.compare(i, s.size(), s) == 0) {
        out += "***";
        i += s.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

}  // namespace qk
