/*
 * Runs an operation either inline on the caller's thread or on a detached worker thread, with an
 * optional time-out, message pumping and cancel dialog, and turns the outcome into a final state
 * plus a rethrown exception. Setup must come before Run: it installs the operation and handler,
 * resets the atomic states and, for non-blocking and cancel-dialog modes, claims the one
 * process-wide dialog slot. Run takes the inline path for blocking calls with no time-out;
 * otherwise ThreadBody publishes its result under lock_ and signals done_, while Run waits in
 * WaitBody. AbortJob may come from another thread; it sets abortReason_ and state_ and reaches the
 * operation through opLock_.
 */
#include "stan/nzQKStanAsync.h"

#include <chrono>
#include <system_error>

#include "stan/nzQKStanFactory.h"

namespace qk {

namespace {
// The number of executors holding the dialog slot. Setup only claims it by moving it from 0 to 1,
// so at most one executor holds it.
std::atomic<int32_t> gDialogOwners{0};
std::atomic<TQKAsyncWaitCursorProc> gWaitCursor{nullptr};
std::atomic<TQKAsyncMessagePumpProc> gPump{nullptr};

// Slice of a pumping wait: how often the message pump runs.
constexpr auto kPumpSlice = std::chrono::milliseconds(10);

// An exception the operation raises when it was stopped: the silent abort
// itself, or a DBMS error whose first item is of the aborted kind.
bool IsAbortedError(const EQKError* e) noexcept {
  // A null error never counts as an abort.
  if (!e) return false;
  if (dynamic_cast<const EQKAbort*>(e)) return true;
  auto* db = dynamic_cast<const EQKDBEngineException*>(e);
  // Only the first error item is checked for the aborted kind.
  return db && db->ErrorCount() > 0 && db->Errors(0).kind == dkAborted;
}

// Does nothing when no hook is installed or the GUI is disabled.
void WaitCursor(bool start) noexcept {
  TQKAsyncWaitCursorProc p = gWaitCursor.load(std::memory_order_acquire);
  if (p && !QKGUIDisabled()) p(start);
}
}  // namespace

void QKSetAsyncWaitCursorProc(TQKAsyncWaitCursorProc proc) noexcept { gWaitCursor.store(proc); }
void QKSetAsyncMessagePumpProc(TQKAsyncMessagePumpProc proc) noexcept { gPump.store(proc); }
int32_t QKAsyncDialogOwnerCount() noexcept { return gDialogOwners.load(std::memory_order_acquire); }

void* TQKStanAsyncExecutor::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanAsyncExecutor);
  return TQKComObject::QueryInterface(iid);
}

TQKStanAsyncExecutor::~TQKStanAsyncExecutor() { ReleaseDialogSlot(); }

void TQKStanAsyncExecutor::ReleaseDialogSlot() noexcept {
  // The slot is taken at most once per Setup and given back exactly once, so
  // the process-wide count can neither leak nor go negative.
  if (ownsDialogSlot_) {
    ownsDialogSlot_ = false;
    gDialogOwners.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Throws while an operation still runs. Otherwise it resets the executor for reuse, first giving
// back any dialog slot and dialog kept from the previous run.
void TQKStanAsyncExecutor::Setup(IQKStanAsyncOperation* operation, TQKStanAsyncMode mode,
                                 IQKStanAsyncHandler* handler, uint32_t timeout) {
  if (running_.load(std::memory_order_acquire))
    throw EQKError("The asynchronous executor is still running an operation");
  ReleaseDialogSlot();
  dialog_.Reset();
  TQKPtr<IQKStanAsyncOperation> oldOp(operation);
  // The new operation and handler are wrapped here; after the swaps below these pointers hold the
  // previous ones.
  TQKPtr<IQKStanAsyncHandler> oldHandler(handler);
  {
    // Swapped under the lock; the previous ones are released outside it, and
    // an AbortJob that took the previous operation keeps it alive itself.
    std::lock_guard g(opLock_);
    std::swap(op_, oldOp);
    std::swap(handler_, oldHandler);
  }
  // The previous objects are released here, without opLock_ held.
  oldOp.Reset();
  oldHandler.Reset();
  timeout_ = timeout;
  mode_ = mode;
  // The states go back to inactive so that the compare-exchanges in RequestAbort and ThreadBody
  // can take effect once per run.
  state_.store(asInactive, std::memory_order_release);
  abortReason_.store(asInactive, std::memory_order_release);
  terminated_.store(false, std::memory_order_release);
  {
    std::lock_guard g(lock_);
    body_ = TBody::bRunning;
    exception_.reset();
  }
  // Only the non-blocking and cancel-dialog modes use a dialog; the other modes need no slot.
  if (mode != amNonBlocking && mode != amCancelDialog) return;
  if (QKGUIDisabled()) {
    mode_ = amBlocking;
    return;
  }
  int32_t expected = 0;
  // If another executor holds the slot, this one falls back to blocking and then throws
  // ecStanAsyncInProgress.
  if (!gDialogOwners.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    mode_ = amBlocking;
    QKThrowError({"Stan"}, {}, ecStanAsyncInProgress);
  }
  ownsDialogSlot_ = true;
  try {
    dialog_ = QKCreateInterface<IQKGUIxAsyncExecuteDialog>(false);
  } catch (...) {
    // If creating the dialog fails, the slot is given back before the exception is rethrown.
    ReleaseDialogSlot();
    mode_ = amBlocking;
    throw;
  }
  if (!dialog_) {  // headless: no dialog registered
    ReleaseDialogSlot();
    mode_ = amBlocking;
  }
}

void TQKStanAsyncExecutor::Finish(uint8_t state) noexcept {
  // In amAsync mode ThreadBody reports to the handler itself, so nothing is done here.
  if (mode_ == amAsync) return;
  WaitCursor(false);
  if (handler_) {
    try {
      handler_->HandleFinished(nullptr, state);
    } catch (...) {
      // A failing completion handler must not replace the operation's own
      // outcome; the normal path calls it outside this guard.
    }
  }
}

void TQKStanAsyncExecutor::MarkEnded() noexcept {
  {
    // running_ is cleared under lock_ so that a waiter testing its predicate under the same lock
    // cannot miss the notify.
    std::lock_guard g(lock_);
    running_.store(false, std::memory_order_release);
  }
  done_.notify_all();
}

void TQKStanAsyncExecutor::RunInline() {
  running_.store(true, std::memory_order_release);
  try {
    op_->Execute();
  } catch (...) {
    MarkEnded();
    std::unique_ptr<EQKError> e = QKCaptureException(std::current_exception());
    // When an abort was requested and the error is of the abort kind, the caller gets EQKAbort
    // instead of the original error; any other error is rethrown unchanged as a failure.
    if (abortReason_.load(std::memory_order_acquire) == asAborted && IsAbortedError(e.get())) {
      state_.store(asAborted, std::memory_order_release);
      Finish(asAborted);
      throw EQKAbort();
    }
    state_.store(asFailed, std::memory_order_release);
    Finish(asFailed);
    throw;
  }
  MarkEnded();
  // The work completed: that is the outcome even when an abort came late.
  state_.store(asFinished, std::memory_order_release);
  WaitCursor(false);
  // Unlike Finish, an exception from the handler here reaches the caller.
  if (handler_) handler_->HandleFinished(nullptr, asFinished);
}

void TQKStanAsyncExecutor::ThreadBody() {
  TBody b = TBody::bReturned;
  std::unique_ptr<EQKError> e;
  // Every exception is caught, since nothing above a detached thread could take it.
  try {
    op_->Execute();
  } catch (...) {
    b = TBody::bRaised;
    e = QKCaptureException(std::current_exception());
  }
  uint8_t expected = asInactive;
  // The state moves only from inactive, so an abort or expiry already set by RequestAbort stays.
  state_.compare_exchange_strong(expected, b == TBody::bReturned ? asFinished : asFailed,
                                 std::memory_order_acq_rel);
  if (mode_ == amAsync) {
    // In amAsync mode a body that returned is reported as finished even after an abort.
    if (b == TBody::bReturned) state_.store(asFinished, std::memory_order_release);
    e.reset();  // in amAsync only the handler learns the outcome
    if (handler_) {
      try {
        handler_->HandleFinished(nullptr, state_.load(std::memory_order_acquire));
      } catch (...) {
        // Nothing above this thread could take it.
      }
    }
  }
  {
    // The result is published under lock_ together with running_, so WaitBody's predicate sees
    // body_ change and then wakes on the notify.
    std::lock_guard g(lock_);
    body_ = b;
    exception_ = std::move(e);
    running_.store(false, std::memory_order_release);
  }
  done_.notify_all();
}

bool TQKStanAsyncExecutor::WaitBody(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock g(lock_);
  // Returns true if the body ended by the deadline; time_point::max() waits without limit.
  return done_.wait_until(g, deadline, [this] { return body_ != TBody::bRunning; });
}

void TQKStanAsyncExecutor::RequestAbort(uint8_t why) {
  uint8_t expected = asInactive;
  // The first reason wins, and the state changes only if it is still inactive, so a finished state
  // is not overwritten.
  abortReason_.compare_exchange_strong(expected, why, std::memory_order_acq_rel);
  expected = asInactive;
  state_.compare_exchange_strong(expected, why, std::memory_order_acq_rel);
  terminated_.store(true, std::memory_order_release);
  // When nothing runs yet, the recorded reason is enough; Run sees asAborted and starts nothing.
  if (!running_.load(std::memory_order_acquire)) return;
  TQKPtr<IQKStanAsyncOperation> op;
  {
    std::lock_guard g(opLock_);
    // The operation is copied under opLock_, so a concurrent Setup cannot release it while
    // AbortJob runs on it.
    op = op_;
  }
  if (op) op->AbortJob();
}

TQKPtr<IQKStanAsyncOperation> TQKStanAsyncExecutor::Operation() {
  std::lock_guard g(opLock_);
  return op_;
}

TQKPtr<IQKStanAsyncHandler> TQKStanAsyncExecutor::Handler() {
  // Each accessor returns a counted copy taken under opLock_.
  std::lock_guard g(opLock_);
  return handler_;
}

bool TQKStanAsyncExecutor::WaitOperationEnd(uint32_t ms) {
  std::unique_lock g(lock_);
  // Returns true if the operation is no longer running within ms milliseconds.
  return done_.wait_for(g, std::chrono::milliseconds(ms),
                        [this] { return !running_.load(std::memory_order_acquire); });
}

void TQKStanAsyncExecutor::AbortJob() {
  // An operation that already finished stays finished.
  if (state_.load(std::memory_order_acquire) >= asFinished) return;
  RequestAbort(asAborted);
}

void TQKStanAsyncExecutor::Run() {
  if (!op_) throw EQKError("The asynchronous executor has no operation");
  if (running_.load(std::memory_order_acquire))
    throw EQKError("The asynchronous executor is still running an operation");
  runThread_ = std::this_thread::get_id();
  usedThread_ = false;
  if (abortReason_.load(std::memory_order_acquire) == asAborted) {
    // Aborted before it started: nothing runs.
    ReleaseDialogSlot();
    state_.store(asAborted, std::memory_order_release);
    throw EQKAbort();
  }
  if (mode_ != amAsync) WaitCursor(true);

  if (mode_ == amBlocking && timeout_ == QK_INFINITE_TIMEOUT) {
    RunInline();
    return;
  }

  {
    std::lock_guard g(lock_);
    body_ = TBody::bRunning;
    exception_.reset();
  }
  running_.store(true, std::memory_order_release);
  usedThread_ = true;
  try {
    // The detached thread holds its own reference, keeping the executor alive until ThreadBody
    // returns.
    TQKPtr<TQKStanAsyncExecutor> self(this);
    std::thread([self] { self->ThreadBody(); }).detach();
  } catch (const std::system_error&) {
    // If the thread cannot start, the run ends as failed, with the handler told, before
    // ecStanCannotStartThread is thrown.
    running_.store(false, std::memory_order_release);
    ReleaseDialogSlot();
    state_.store(asFailed, std::memory_order_release);
    Finish(asFailed);
    QKThrowError({"Stan"}, {}, ecStanCannotStartThread);
  }
  // amAsync returns at once; only the handler learns the outcome.
  if (mode_ == amAsync) return;

  using Clock = std::chrono::steady_clock;
  const bool infinite = timeout_ == QK_INFINITE_TIMEOUT;
  const Clock::time_point deadline =
      infinite ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_);
  if (mode_ == amCancelDialog && dialog_) dialog_->Show(true, this);

  bool ended = false;
  bool quit = false;
  TQKAsyncMessagePumpProc pump = gPump.load(std::memory_order_acquire);
  if (mode_ == amBlocking || !pump) {
    ended = WaitBody(deadline);
  } else {
    // The wait is split into 10 ms slices clamped to the deadline, and the pump runs between them;
    // with a 25 ms time-out the waits are 10, 10 and 5 ms. A pump that returns false means quit.
    for (;;) {
      Clock::time_point slice = Clock::now() + kPumpSlice;
      if (WaitBody(slice < deadline ? slice : deadline)) { ended = true; break; }
      if (Clock::now() >= deadline) break;
      int32_t quitCode = 0;
      if (!pump(dialog_.Get(), mode_ != amNonBlocking, quitCode)) { quit = true; break; }
    }
  }
  if (!ended) {
    // Time-out or quit: stop the work and give it a moment to report how it
    // ended, so that work that completed is not reported as cancelled.
    RequestAbort(quit ? asAborted : asExpired);
    ended = WaitBody(Clock::now() + std::chrono::milliseconds(AbortGraceMs));
  }
  if (mode_ == amCancelDialog && dialog_) dialog_->Show(false, this);
  ReleaseDialogSlot();

  TBody body = TBody::bRunning;
  std::unique_ptr<EQKError> exc;
  // If the body has still not ended after the grace period, body stays bRunning and no exception
  // is taken.
  if (ended) {
    std::lock_guard g(lock_);
    body = body_;
    exc = std::move(exception_);
  }
  const uint8_t reason = abortReason_.load(std::memory_order_acquire);
  uint8_t final;
  // A body that returned always counts as finished. A non-abort error, or any error when no abort
  // was requested, is a failure. Otherwise the abort reason wins; e.g. a time-out whose body
  // raised EQKAbort ends as asExpired and throws ecStanTimeout.
  if (body == TBody::bReturned) {
    final = asFinished;
  } else if (body == TBody::bRaised && !(reason >= asAborted && IsAbortedError(exc.get()))) {
    final = asFailed;
  } else {
    final = reason >= asAborted ? reason : uint8_t(asFinished);
  }
  state_.store(final, std::memory_order_release);
  if (final == asFailed) {
    Finish(asFailed);
    // The exception captured from the worker thread is raised again on the caller's thread.
    exc->Raise();
  }
  if (final == asExpired || final == asAborted) {
    Finish(final);
    if (final == asExpired) QKThrowError({"Stan"}, {}, ecStanTimeout);
    throw EQKAbort();
  }
  WaitCursor(false);
  if (handler_) handler_->HandleFinished(nullptr, final);
}

namespace {
void AsyncStart() {
  // Multi-instance: each request gets its own executor.
  QKRegisterFactory<TQKStanAsyncExecutor>(IQKStanAsyncExecutor::IID, "TQKStanAsyncExecutor",
                                          fiMultiInstance);
}
void AsyncStop() { QKUnregisterFactory(IQKStanAsyncExecutor::IID); }
}  // namespace

// The factory is registered at startup and unregistered at shutdown.
void QKStanAsyncRegister() { QKAddStartupHook(AsyncStart, AsyncStop); }

}  // namespace qk
