// Utilities: message-loop threads, memory pool, string list, settings and
// $(NAME) expansion, command-line switches, version numbers, tick counts and
// text routines. (Date and time conversions: nzQKStanDate.h.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stan/nzQKStanError.h"

namespace qk {

// Library start-up and shut-down of the utilities' process-wide state.
void QKStanUtilStartup();
void QKStanUtilShutdown();

// ---------------------------------------------------------------------------
// Message-loop thread
// ---------------------------------------------------------------------------
// A thread with its own message queue. Created idle ("suspended"); Start runs
// it and waits for DoStart to finish. Subclasses override the Do* steps.
//
// Loop: DoStart, start signal, then until terminated and CanStop: wait for a
// message or IdleInterval ms of silence; each message goes to DoMessage and
// is followed by DoIdle (unless the thread may now stop); a silent interval
// runs DoIdle. Exceptions of one pass are swallowed. DoStop runs last.
// MSG_STOP terminates; MSG_WAKEUP runs DoIdle at once.
//
// Ownership: no self-destruction ("free on terminate" is not offered). The
// owner destroys the object from another thread; the destructor stops and
// joins. A subclass whose Do* steps use its own members must call Stop(true)
// in its own destructor (the base destructor runs after they are gone).
// Set StartTimeout and IdleInterval before Start.
class TQKThread {
 public:
  static constexpr uint32_t MSG_STOP = 2025;
  static constexpr uint32_t MSG_WAKEUP = 2026;
  struct TQKThreadMessage {
    uint32_t msg = 0;
    uint64_t wParam = 0;
    uint64_t lParam = 0;
  };

  TQKThread();
  virtual ~TQKThread();  // Stop(true) and join; never throws
  TQKThread(const TQKThread&) = delete;
  TQKThread& operator=(const TQKThread&) = delete;

  // Raises error 704 (component "Stan") when the thread does not signal its
  // start within StartTimeout ms, or at once when DoStart threw (the thread
  // then ends without DoStop). A second Start of a started thread does nothing.
  void Start();
  // Posts MSG_STOP (a thread never started is only marked terminated); waits
  // for the thread's end when `wait`. Does nothing when called on the thread
  // itself.
  void Stop(bool wait);
  void Wakeup() { Post(MSG_WAKEUP); }
  void Post(uint32_t msg, uint64_t wParam = 0, uint64_t lParam = 0);
  bool Running() const noexcept;
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  void Terminate() noexcept;
  bool IsCurrentThread() const noexcept;

  uint32_t StartTimeout = 5000;  // ms
  uint32_t IdleInterval = 0;     // ms; 0 = no idle step on time-out
  // Self-destruction at thread end is not offered: owners destroy threads.

 protected:
  virtual bool DoMessage(const TQKThreadMessage& m);
  virtual void DoStart() {}
  virtual void DoStop() {}
  virtual bool CanStop() { return true; }
  virtual void DoIdle() {}

 private:
  void Loop();
  bool MayLeave();        // terminated and CanStop (an exception in CanStop: false)
  std::mutex ctl_;        // serialises Start, Stop and the join (guards thread_)
  mutable std::mutex lock_;  // queue_, created_, kick_, id_
  std::condition_variable cv_;
  std::condition_variable startCv_;
  std::deque<TQKThreadMessage> queue_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::thread::id id_;
  bool created_ = false;  // the std::thread was launched
  bool kick_ = false;     // Terminate woke the loop
};

// ---------------------------------------------------------------------------
// Secrets in diagnostic texts
// ---------------------------------------------------------------------------
// The text with every occurrence of each known secret (a password, a token)
// replaced by "***". Empty secrets are ignored; longer secrets are replaced
// first, so one secret inside another leaves nothing of either. For every
// text the library passes on from a driver or a server (exception messages,
// pool time-out reasons, result cells, exports).
std::string QKRedactSecrets(std::string_view text, const std::vector<std::string>& secrets);

// ---------------------------------------------------------------------------
// Memory pool: all blocks of one size come from one place.
// ---------------------------------------------------------------------------
class TQKMemPool {
 public:
  explicit TQKMemPool(size_t blockSize) noexcept : blockSize_(blockSize) {}
  size_t BlockSize() const noexcept { return blockSize_; }
  void* Alloc();
  void Free(void* p) noexcept;

 private:
  size_t blockSize_;
};

// ---------------------------------------------------------------------------
// Names: ASCII case-insensitive comparison, string list
// ---------------------------------------------------------------------------
// Folds only a-z onto A-Z; a prefix is smaller. Returns <0, 0, >0.
int QKCompareTextNoCase(std::string_view a, std::string_view b) noexcept;
bool QKSameTextNoCase(std::string_view a, std::string_view b) noexcept;
std::string QKUpperAscii(std::string_view s);
std::string QKLowerAscii(std::string_view s);
// The text without leading and trailing blanks and control characters.
std::string_view QKTrimBlanks(std::string_view s) noexcept;

// Sorted or unsorted list of texts with attached objects; ordinal or ASCII
// case-insensitive comparison, never locale collation.
class TQKStringList {
 public:
  struct Item {
    std::string text;
    void* object = nullptr;
  };
  bool Sorted = false;
  bool CaseSensitive = false;
  bool RejectDuplicates = false;  // sorted lists only: Add of an existing text fails

  int Count() const noexcept { return int(items_.size()); }
  // Index of the new item; -1 when rejected as a duplicate.
  int Add(std::string_view text, void* object = nullptr);
  void Insert(int index, std::string_view text, void* object = nullptr);
  void Delete(int index);
  void Clear() noexcept { items_.clear(); }
  int IndexOf(std::string_view text) const noexcept;
  // Sorted lists: binary search; returns true and the index when found, else
  // false and the insertion index.
  bool Find(std::string_view text, int& index) const noexcept;
  const std::string& operator[](int i) const { return items_.at(size_t(i)).text; }
  void* Object(int i) const { return items_.at(size_t(i)).object; }
  void SetObject(int i, void* o) { items_.at(size_t(i)).object = o; }
  void Sort();
  // NAME=value lines (names compare with the list's comparison). SetValue
  // replaces the first line of that name or adds one; an empty value keeps
  // the line as "NAME=". Name/ValueFromIndex of a line without "=": empty.
  std::string Value(std::string_view name) const;
  void SetValue(std::string_view name, std::string_view value);
  std::string Name(int i) const;
  std::string ValueFromIndex(int i) const;

 private:
  int Compare(std::string_view a, std::string_view b) const noexcept;
  std::vector<Item> items_;
};

// ---------------------------------------------------------------------------
// Settings (stand-in for the registry key "Software\Velnora\Qorvik")
// ---------------------------------------------------------------------------
// Looks a value up: the environment variable QORVIK_<NAME>, then the per-user
// settings file ($XDG_CONFIG_HOME/qorvik/settings.ini, or
// ~/.config/qorvik/settings.ini), then the system-wide /etc/qorvik/settings.ini
// (section [Qorvik]). Value names are the registry's ("ConnectionDefFile",
// "DriverFile", ...). Missing gives an empty text. The variable's name is
// upper-cased (QORVIK_DRIVERFILE); a variable or file line that is present
// ends the search even when its value is empty; INI names compare without case.
std::string QKRegistryValue(std::string_view name);
// The settings files consulted (tests and diagnostics); the system-wide one
// can be redirected for tests (an empty path restores /etc/qorvik/settings.ini).
std::string QKUserSettingsFile();
std::string QKSystemSettingsFile();
void QKSetSystemSettingsFile(std::string_view path);

// Replaces $(NAME) references: the cached value, $(RAND), the environment
// variable NAME, QKRegistryValue(NAME); $(NEXT) numbers a file mask. Values
// inserted are expanded again up to a fixed depth; a reference cycle stops
// there (the unexpanded reference stays). Thread-safe.
// $(NEXT): the "*" it inserts marks the number; the last path component is
// matched against the folder's entries case-sensitively, where any other "*"
// and "?" are wildcards; the number is the largest found there plus 1.
std::string QKExpandVariables(std::string_view text);
// Bounds of one QKExpandVariables call: nested substitutions per reference,
// substitutions in all, and the text size past which nothing more expands.
inline constexpr int kMaxExpansionDepth = 16;
inline constexpr size_t kMaxExpansions = size_t(1) << 16;
inline constexpr size_t kMaxExpandedSize = size_t(1) << 20;
// Forgets the expansion cache (tests; a changed environment).
void QKClearExpansionCache();
// The running program's file (/proc/self/exe) and its folder, no trailing separator.
std::string QKProgramFile();
std::string QKProgramDir();

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------
// The program's arguments (set by main; defaults to /proc/self/cmdline).
void QKSetCommandLine(int argc, const char* const* argv);
void QKSetCommandLine(std::vector<std::string> args);  // without the program name
// A switch begins with "-" or "/"; its name runs to the first " ", ":" or "="
// and compares without case (ASCII folding stands in for the locale's);
// the value is the text after that separator, "1" when empty or absent.
std::string QKCommandLineSwitch(std::string_view name, std::string_view defaultValue);

// ---------------------------------------------------------------------------
// Versions and time
// ---------------------------------------------------------------------------
// "8.1.7" -> 801070000; five parts, each adding two decimal places; 64 bits
// so that large parts do not overflow (saturates at INT64_MAX).
int64_t QKVersionNumber(std::string_view text) noexcept;
struct TQKFileVersion {
  std::string description, version, comments, legalNotice, formatted;
};
// Version information of a file (stand-in for the version resource; see the
// implementation for where it is read from). False with empty outputs when
// the file has none.
bool QKFileVersionInfo(const std::string& fileName, TQKFileVersion& out);

// Millisecond tick counter (32-bit, wraps like the platform's).
uint32_t QKGetTickCount() noexcept;
// True when `interval` ms passed since `startTick`, across the 2^32 wrap.
bool QKIntervalElapsed(uint32_t startTick, uint32_t interval) noexcept;
bool QKIntervalElapsed(uint32_t startTick, uint32_t interval, uint32_t now) noexcept;

// ---------------------------------------------------------------------------
// Text routines
// ---------------------------------------------------------------------------
// 1-based position of `sub` in `text` at or after `start` (start < 1 counts as 1); 0 if none.
size_t QKPosFrom(std::string_view sub, std::string_view text, ptrdiff_t start) noexcept;
// Offset of the last occurrence, npos when none.
size_t QKLastPos(std::string_view pattern, std::string_view text) noexcept;
size_t QKWideLength(const char16_t* s) noexcept;
// CR not followed by LF gets an LF; LF not preceded by CR gets a CR.
std::string QKFixLineBreaks(std::string_view s);
// Next item of a ";"-separated list with "..." quoting and {...} nesting;
// `pos` (0-based) moves past the delimiter.
std::string QKSplitItem(std::string_view text, size_t& pos);
// strerror text of an errno value (the calling thread's last error by default).
std::string QKSystemErrorText(int err = -1);
// Index of a pointer among the first n entries (-1 = all); -1 when absent.
int QKPointerIndex(const void* const* items, int count, const void* p, int n = -1) noexcept;
// -1, 0, 1 by unsigned magnitude.
int QKCompareUInt64(uint64_t a, uint64_t b) noexcept;

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------
// The application's handler for exceptions that must not escape (a GUI shows
// them). Without one installed, QKHandleException does nothing.
using TQKExceptionHandlerProc = void (*)(const std::exception& e);
void QKSetApplicationExceptionHandler(TQKExceptionHandlerProc proc) noexcept;
// Call inside a catch block.
void QKHandleException() noexcept;

}  // namespace qk
