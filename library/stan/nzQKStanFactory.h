// The object factory: one process-wide registry from class id (GUID) to a
// factory that makes the implementing object. Layers fill it with explicit
// registration calls from their start-up hooks.
#pragma once

#include <functional>
#include <string>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"

namespace qk {

enum class TQKFactoryInstancing : uint8_t { fiSingleton, fiMultiInstance };
using enum TQKFactoryInstancing;

using TQKFactoryCreate = std::function<TQKPtr<IQKUnknown>()>;

// Registers (or replaces) the factory for a class id.
void QKRegisterFactory(const TQKGUID& classId, std::string className,
                       TQKFactoryInstancing instancing, TQKFactoryCreate create);
// Convenience: a factory making `new T()`.
template <typename T>
void QKRegisterFactory(const TQKGUID& classId, std::string className, TQKFactoryInstancing inst) {
  QKRegisterFactory(classId, std::move(className), inst,
                    [] { return TQKPtr<IQKUnknown>(static_cast<IQKUnknown*>(new T())); });
}
void QKUnregisterFactory(const TQKGUID& classId);
bool QKFactoryRegistered(const TQKGUID& classId);

// Obtains an implementation of `iid` (class id = interface id). Missing
// factory: nil when raiseIfMissing is false, else EQKError "Object factory
// for class %s missing" (with the hint naming TQKGUIxWaitCursor for the wait
// cursor's id). An object that does not implement the interface: nil, or
// EQKIntfNotSupported when raiseIfMissing.
TQKPtr<IQKUnknown> QKCreateInterface(const TQKGUID& iid, bool raiseIfMissing = true);
template <typename I>
TQKPtr<I> QKCreateInterface(bool raiseIfMissing = true) {
  TQKPtr<IQKUnknown> u = QKCreateInterface(I::IID, raiseIfMissing);
  if (!u) return {};
  return TQKPtr<I>(static_cast<I*>(u->QueryInterface(I::IID)));
}

// Live-object and live-factory counters of the factory server.
int64_t QKLiveObjectCount() noexcept;
int64_t QKLiveFactoryCount() noexcept;

// Called when a singleton factory is freed while its instance is still used
// by others. The default writes the warning to stderr; the GUI layer shows it
// as a message box ("Qorvik Warning").
using TQKWarningProc = void (*)(const std::string& text, const std::string& caption);
void QKSetWarningProc(TQKWarningProc proc) noexcept;
// Passes a warning to the installed proc (stderr by default). Never throws:
// teardown paths that cannot raise report what they caught through it.
void QKShowWarning(const std::string& text, const std::string& caption = "Qorvik Warning") noexcept;
// Inside a catch handler: passes "<where>: <the caught error's text>" to the
// warning proc. Never throws: what a noexcept path caught and cannot raise
// is reported, not lost.
void QKShowCaught(const std::string& where) noexcept;

}  // namespace qk
