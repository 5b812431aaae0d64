/*
 * Keeps a process-wide table from class id to a factory record and hands out objects from it.
 * QKCreateInterface finds a record under the registry lock. It then makes a new object, or builds
 * the record's singleton on first use, and checks that the result answers the requested id.
 * Registering, unregistering and QKStanShutdown detach records under the lock and release their
 * singletons only after the lock is dropped, warning when a singleton is still held elsewhere.
 */
#include "stan/nzQKStanFactory.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanPool.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace detail {
extern std::atomic<int64_t> gLiveObjects;
}

namespace {
// One registration, held by shared_ptr so that a lookup in progress keeps it alive after it is
// replaced or removed.
struct Factory {
  std::string className;
  TQKFactoryInstancing instancing;
  TQKFactoryCreate create;
  TQKPtr<IQKUnknown> singleton;
  std::mutex lock;  // guards singleton creation
};

// The factory server: the registry and its counters.
struct Server {
  std::mutex lock;
  std::map<TQKGUID, std::shared_ptr<Factory>> factories;
};
Server& TheServer() {
  static Server* s = new Server();  // never destroyed: shut-down is explicit
  return *s;
}
std::atomic<TQKWarningProc> gWarning{nullptr};

void DefaultWarning(const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

// Takes the singleton out under the record's lock, so a later create on this record builds a fresh
// one. A count other than 1 means holders besides the local pointer remain.
void ReleaseFactory(Factory& f) {
  TQKPtr<IQKUnknown> inst;
  {
    std::lock_guard g(f.lock);
    inst = std::move(f.singleton);
  }
  if (!inst) return;
  auto* obj = dynamic_cast<TQKComObject*>(inst.Get());
  if (obj && obj->RefCount() != 1) {
    TQKWarningProc w = gWarning.load();
    (w ? w : DefaultWarning)("Class [" + f.className + "] singleton factory has unreleased interfaces",
                             "Qorvik Warning");
  }
}
}  // namespace

void QKSetWarningProc(TQKWarningProc proc) noexcept { gWarning.store(proc); }

void QKShowWarning(const std::string& text, const std::string& caption) noexcept {
  TQKWarningProc w = gWarning.load();
  try {
    (w ? w : DefaultWarning)(text, caption);
  } catch (...) {
    // A proc that throws has nowhere to report to: the warning is dropped.
    std::fputs("Qorvik Warning: a warning proc raised\n", stderr);
  }
}

void QKShowCaught(const std::string& where) noexcept {
  try {
    std::string what;
    try {
      throw;
    } catch (const std::exception& e) {
      what = QKExceptionDisplayText(e);
    } catch (...) {
      what = "unknown error";
    }
    QKShowWarning(where + ": " + what);
  } catch (...) {
    QKShowWarning("An error was dropped");
  }
}

void QKRegisterFactory(const TQKGUID& classId, std::string className, TQKFactoryInstancing inst,
                       TQKFactoryCreate create) {
  auto f = std::make_shared<Factory>();
  f->className = std::move(className);
  f->instancing = inst;
  f->create = std::move(create);
  std::shared_ptr<Factory> old;
  {
    Server& s = TheServer();
    std::lock_guard g(s.lock);
    // operator[] makes an empty slot for a new id, so one path both adds and replaces.
    auto& slot = s.factories[classId];
    old = std::move(slot);
    slot = std::move(f);
  }
  // The replaced record's singleton is released after the registry lock is dropped, so its
  // destructor and the warning proc run without that lock.
  if (old) ReleaseFactory(*old);
}

void QKUnregisterFactory(const TQKGUID& classId) {
  std::shared_ptr<Factory> old;
  {
    Server& s = TheServer();
    std::lock_guard g(s.lock);
    auto it = s.factories.find(classId);
    if (it == s.factories.end()) return;
    old = std::move(it->second);
    s.factories.erase(it);
  }
  ReleaseFactory(*old);
}

bool QKFactoryRegistered(const TQKGUID& classId) {
  Server& s = TheServer();
  std::lock_guard g(s.lock);
  return s.factories.count(classId) != 0;
}

TQKPtr<IQKUnknown> QKCreateInterface(const TQKGUID& iid, bool raiseIfMissing) {
  std::shared_ptr<Factory> f;
  {
    Server& s = TheServer();
    std::lock_guard g(s.lock);
    auto it = s.factories.find(iid);
    if (it != s.factories.end()) f = it->second;
  }
  if (!f) {
    if (!raiseIfMissing) return {};
    std::string pattern = "Object factory for class %s missing";
    if (iid == QKLibraryGUID(0x2201))
      pattern = "Object factory for class %s missing.\r\nTo register it, you can drop component "
                "[TQKGUIxWaitCursor] into your project";
    std::string msg;
    QKFormat(pattern, {TQKFmtArg(iid.ToString())}, msg);
    throw EQKError(msg);
  }
  TQKPtr<IQKUnknown> obj;
  // The record's own lock makes concurrent first calls build a single singleton; create runs while
  // this lock is held.
  if (f->instancing == fiSingleton) {
    std::lock_guard g(f->lock);
    if (!f->singleton) f->singleton = f->create();
    obj = f->singleton;
  } else {
    obj = f->create();
  }
  // A null create result and an object that does not answer iid both count as not supported. The
  // pointer returned is the object itself, not the pointer QueryInterface gave.
  if (!obj || !obj->QueryInterface(iid)) {
    if (raiseIfMissing) throw EQKIntfNotSupported("Interface not supported (0x80004002)");
    return {};
  }
  return obj;
}

int64_t QKLiveObjectCount() noexcept { return detail::gLiveObjects.load(std::memory_order_relaxed); }
int64_t QKLiveFactoryCount() noexcept {
  Server& s = TheServer();
  std::lock_guard g(s.lock);
  return int64_t(s.factories.size());
}

// The standard services layer's own start and stop: its utilities' state and
// the factories of definitions, the pool and the asynchronous executor.
void QKStanStartup() {
  QKStanUtilStartup();
  QKStanDefRegister();
  QKStanPoolRegister();
  QKStanAsyncRegister();
}

void QKStanShutdown() {
  std::map<TQKGUID, std::shared_ptr<Factory>> all;
  {
    Server& s = TheServer();
    std::lock_guard g(s.lock);
    // Swapping empties the registry at once under the lock; each factory is then released without
    // it, and QKStanUtilShutdown runs last.
    all.swap(s.factories);
  }
  for (auto& [id, f] : all) ReleaseFactory(*f);
  QKStanUtilShutdown();
}

}  // namespace qk
