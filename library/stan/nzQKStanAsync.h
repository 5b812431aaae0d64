// The asynchronous executor: runs one long operation (open, execute, fetch)
// in one of four modes: in the calling thread, in a background thread while
// the caller waits (with or without a time-out), behind a cancel dialog, or
// fully in the background.
//
// Threads: `Setup` and `Run` are called by one thread; `AbortJob`,
// `Operation`, `Handler`, `OperationRunning` and `WaitOperationEnd` may be
// called from any thread at any time (the operation and the handler are
// guarded by their own lock, and an abort holds its own reference to the
// operation it stops, so a concurrent `Setup` never frees it under it). The operation runs in a background thread except in
// amBlocking without a time-out, where it runs inline on the caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"

namespace qk {

// "No time-out".
inline constexpr uint32_t QK_INFINITE_TIMEOUT = 0xFFFFFFFFu;

// Executor states.
enum TQKStanAsyncState : uint8_t {
  asInactive = 0,  // set up, not finished
  asFinished = 2,  // finished without error
  asFailed = 3,    // finished with an exception
  asAborted = 4,   // aborted by AbortJob
  asExpired = 5    // time-out expired
};

// The work the executor runs.
struct IQKStanAsyncOperation : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2022);
  virtual void Execute() = 0;
  // Asks running work to stop; returns when it has stopped.
  virtual void AbortJob() = 0;
  virtual bool AbortSupported() = 0;
};

// Told when an execution ended (initiator nil, the final state).
struct IQKStanAsyncHandler : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2025);
  virtual void HandleFinished(IQKStanObject* initiator, uint8_t state) = 0;
};

struct IQKStanAsyncExecutor : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2023);
  virtual uint8_t State() = 0;
  virtual TQKStanAsyncMode Mode() = 0;
  virtual uint32_t Timeout() = 0;
  virtual TQKPtr<IQKStanAsyncOperation> Operation() = 0;
  virtual TQKPtr<IQKStanAsyncHandler> Handler() = 0;
  virtual void Setup(IQKStanAsyncOperation* operation, TQKStanAsyncMode mode,
                     IQKStanAsyncHandler* handler, uint32_t timeout) = 0;
  virtual void Run() = 0;
  virtual void AbortJob() = 0;
};

// The cancel dialog of the GUI layer. No implementation is registered by
// default: the executor then runs the dialog modes as amBlocking (headless).
struct IQKGUIxAsyncExecuteDialog : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2202);
  virtual void Show(bool visible, IQKStanAsyncExecutor* executor) = 0;
  virtual bool AcceptsKeyboard() = 0;
  virtual bool AcceptsMouse(uint32_t message) = 0;
};

// GUI hooks the GUI layer installs (none by default: headless).
//
// The wait cursor: called with true before and false after a non-async run,
// only on the main thread outside silent mode.
using TQKAsyncWaitCursorProc = void (*)(bool start);
void QKSetAsyncWaitCursorProc(TQKAsyncWaitCursorProc proc) noexcept;
// The message pump: called repeatedly on the caller's thread while it waits
// in amNonBlocking and amCancelDialog. It takes the waiting messages one by
// one and dispatches them; with `filterInput` keyboard and mouse messages go
// on only as far as the dialog accepts them, system keys never. It returns
// false when it met a quit message, with the quit code in `quitCode`; the
// executor then aborts the operation and raises the silent abort, and the
// pump must post the quit message again so the application's own loop ends
// the program. The library never ends the process.
using TQKAsyncMessagePumpProc = bool (*)(IQKGUIxAsyncExecuteDialog* dialog, bool filterInput,
                                         int32_t& quitCode);
void QKSetAsyncMessagePumpProc(TQKAsyncMessagePumpProc proc) noexcept;

// Number of executors that hold the process-wide cancel dialog slot.
int32_t QKAsyncDialogOwnerCount() noexcept;

class TQKStanAsyncExecutor : public TQKComObject, public IQKStanAsyncExecutor {
 public:
  TQKStanAsyncExecutor() = default;
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKStanAsyncExecutor"; }

  uint8_t State() override { return state_.load(std::memory_order_acquire); }
  TQKStanAsyncMode Mode() override { return mode_; }
  uint32_t Timeout() override { return timeout_; }
  TQKPtr<IQKStanAsyncOperation> Operation() override;
  TQKPtr<IQKStanAsyncHandler> Handler() override;
  void Setup(IQKStanAsyncOperation* operation, TQKStanAsyncMode mode,
             IQKStanAsyncHandler* handler, uint32_t timeout) override;
  void Run() override;
  void AbortJob() override;

  // Milliseconds Run waits, after a time-out or a quit, for the aborted
  // operation to return before it reports without it.
  uint32_t AbortGraceMs = 2000;
  // True when the last Run started a background thread (tests, diagnostics).
  bool UsedThread() const noexcept { return usedThread_; }
  // True while the operation's Execute has not returned. After a time-out
  // or an abort that the operation did not honour in time, Run has raised
  // but the operation still runs: its owner stays busy until this is false
  // (Setup and Run refuse meanwhile).
  bool OperationRunning() const noexcept { return running_.load(std::memory_order_acquire); }
  // Waits up to `ms` for the operation to return; true when it is not running.
  bool WaitOperationEnd(uint32_t ms);

 protected:
  ~TQKStanAsyncExecutor() override;

 private:
  enum class TBody : uint8_t { bRunning, bReturned, bRaised };
  void ThreadBody();
  void ReleaseDialogSlot() noexcept;
  void RunInline();
  void MarkEnded() noexcept;  // running_ false, waiters woken
  void Finish(uint8_t state) noexcept;
  // Waits until the body ended or the deadline passed; true when it ended.
  bool WaitBody(std::chrono::steady_clock::time_point deadline);
  void RequestAbort(uint8_t why);

  mutable std::mutex opLock_;  // guards op_ and handler_ against AbortJob/getters
  TQKPtr<IQKStanAsyncOperation> op_;
  TQKPtr<IQKStanAsyncHandler> handler_;
  TQKPtr<IQKGUIxAsyncExecuteDialog> dialog_;
  uint32_t timeout_ = QK_INFINITE_TIMEOUT;
  TQKStanAsyncMode mode_ = amBlocking;
  std::atomic<uint8_t> state_{asInactive};
  std::atomic<uint8_t> abortReason_{asInactive};  // 4 or 5 once asked to stop
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  bool ownsDialogSlot_ = false;
  bool usedThread_ = false;
  std::thread::id runThread_;

  std::mutex lock_;                 // guards body_ and exception_
  std::condition_variable done_;
  TBody body_ = TBody::bRunning;
  std::unique_ptr<EQKError> exception_;
};

// Registers the executor's factory (multi-instance, 2023) at library start.
void QKStanAsyncRegister();

}  // namespace qk
