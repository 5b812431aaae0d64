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

  // Raises error 704 when the thread does not signal its start in time.
  void Start();
  // Posts MSG_STOP (or marks terminated); waits for the thread's end when
  // `wait`. Does nothing when called on the thread itself.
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
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::condition_variable startCv_;
  std::deque<TQKThreadMessage> queue_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::thread::id id_;
};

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
  // NAME=value lines.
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
// "DriverFile", ...). Missing gives an empty text.
std::string QKRegistryValue(std::string_view name);
// Replaces $(NAME) references: the cached value, $(RAND), the environment
// variable NAME, QKRegistryValue(NAME); $(NEXT) numbers a file mask. Values
// inserted are expanded again up to a fixed depth; a reference cycle stops
// there (the unexpanded reference stays). Thread-safe.
std::string QKExpandVariables(std::string_view text);
// Forgets the expansion cache (tests; a changed environment).
void QKClearExpansionCache();
// Folder of the running program, no trailing separator.
std::string QKProgramDir();

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------
// The program's arguments (set by main; defaults to /proc/self/cmdline).
void QKSetCommandLine(int argc, const char* const* argv);
void QKSetCommandLine(std::vector<std::string> args);  // without the program name
std::string QKCommandLineSwitch(std::string_view name, std::string_view defaultValue);

// ---------------------------------------------------------------------------
// Versions and time
// ---------------------------------------------------------------------------
// "8.1.7" -> 801070000; five parts of two decimal digits each; 64 bits so
// that large parts do not overflow.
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
