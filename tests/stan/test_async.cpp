/*
 * These tests drive the asynchronous executor through Setup and then Run, using a TestOp whose
 * behaviour each test picks and a TestHandler that records the end states and the thread that
 * reported them. A blocking run with no timeout runs inline on the caller. A timeout or async mode
 * moves the operation to a thread, and async mode returns from Run at once. Dialog modes need a
 * registered dialog factory and a started library. Only one executor at a time may own the dialog
 * slot, counted by QKAsyncDialogOwnerCount. DialogFactoryScope undoes its registration so that
 * later tests run headless.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanFactory.h"

using namespace qk;
using namespace std::chrono_literals;

namespace {

// An operation whose behaviour the test chooses: return at once, raise, or
// work until it is aborted (or a limit passes).
class TestOp : public TQKComObject, public IQKStanAsyncOperation {
 public:
  enum Kind { kReturn, kRaise, kRaiseEngine, kUntilAborted, kIgnoresAbort };
  explicit TestOp(Kind k) : kind_(k) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanAsyncOperation);
    return TQKComObject::QueryInterface(iid);
  }
  // Records the thread and the started flag under the lock and notifies before branching, so
  // WaitStarted wakes even when the operation then throws at once.
  void Execute() override {
    {
      std::lock_guard g(m_);
      thread_ = std::this_thread::get_id();
      started_ = true;
    }
    cv_.notify_all();
    switch (kind_) {
      case kReturn: return;
      case kRaise: throw EQKException(ecDatSIncompatibleValue, "boom");
      case kRaiseEngine: {
        EQKDBEngineException e(1200, "engine failed");
        e.Append(TQKDBError(1, 7, dkUniqueViolated, "T", "dup key", 2627));
        throw e;
      }
      case kUntilAborted: {
        std::unique_lock g(m_);
        // wait_for with a predicate returns the predicate's value, so aborted is true only if
        // AbortJob set abort_ within 5 seconds. Otherwise the operation just returns.
        bool aborted = cv_.wait_for(g, 5s, [&] { return abort_; });
        if (aborted) {
          EQKDBEngineException e(1200, "cancelled");
          e.Append(TQKDBError(1, -1, dkAborted, "", "Operation cancelled", 0));
          throw e;
        }
        return;
      }
      case kIgnoresAbort:  // works 300 ms whatever it is told
        std::this_thread::sleep_for(300ms);
        return;
    }
  }
  // The flag and the counter change under the same lock as the wait. This lets a test check that
  // the executor aborted exactly once.
  void AbortJob() override {
    {
      std::lock_guard g(m_);
      abort_ = true;
      ++abortCalls_;
    }
    cv_.notify_all();
  }
  bool AbortSupported() override { return true; }
  // Gives up silently after 5 seconds if Execute never starts.
  void WaitStarted() {
    std::unique_lock g(m_);
    cv_.wait_for(g, 5s, [&] { return started_; });
  }
  std::thread::id Thread() { std::lock_guard g(m_); return thread_; }
  int AbortCalls() { std::lock_guard g(m_); return abortCalls_; }

 private:
  Kind kind_;
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false, abort_ = false;
  int abortCalls_ = 0;
  std::thread::id thread_;
};

class TestHandler : public TQKComObject, public IQKStanAsyncHandler {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanAsyncHandler);
    return TQKComObject::QueryInterface(iid);
  }
  // Records every state but fulfils the promise only on the first call, because setting a
  // std::promise twice throws.
  void HandleFinished(IQKStanObject* initiator, uint8_t state) override {
    EXPECT_EQ(initiator, nullptr);
    std::lock_guard g(m_);
    states_.push_back(state);
    thread_ = std::this_thread::get_id();
    if (!done_) { done_ = true; promise_.set_value(); }
  }
  std::vector<uint8_t> States() { std::lock_guard g(m_); return states_; }
  std::thread::id Thread() { std::lock_guard g(m_); return thread_; }
  // get_future may be called only once per promise, so each handler supports a single WaitCalled.
  bool WaitCalled() { return promise_.get_future().wait_for(5s) == std::future_status::ready; }

 private:
  std::mutex m_;
  std::vector<uint8_t> states_;
  std::thread::id thread_;
  bool done_ = false;
  std::promise<void> promise_;
};

TQKPtr<TQKStanAsyncExecutor> NewExecutor() { return QKMake<TQKStanAsyncExecutor>(); }

// A cancel dialog that records what the executor does with it.
class FakeDialog : public TQKComObject, public IQKGUIxAsyncExecuteDialog {
 public:
  // The counters are static because the factory creates the dialog instances; tests reset them
  // before use.
  static inline std::atomic<int> shows{0}, hides{0};
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKGUIxAsyncExecuteDialog);
    return TQKComObject::QueryInterface(iid);
  }
  void Show(bool visible, IQKStanAsyncExecutor*) override { (visible ? shows : hides)++; }
  bool AcceptsKeyboard() override { return true; }
  bool AcceptsMouse(uint32_t) override { return true; }
};

// Starts the library on this thread and registers FakeDialog as the dialog factory. The destructor
// unregisters it and clears the pump procedure, which the headless test relies on when it asserts
// that no factory is registered.
struct DialogFactoryScope {
  DialogFactoryScope() {
    QKLibraryStart();  // this thread becomes the main thread
    QKRegisterFactory<FakeDialog>(IQKGUIxAsyncExecuteDialog::IID, "FakeDialog", fiMultiInstance);
  }
  ~DialogFactoryScope() {
    QKUnregisterFactory(IQKGUIxAsyncExecuteDialog::IID);
    QKSetAsyncMessagePumpProc(nullptr);
  }
};

}  // namespace

// With amBlocking and an infinite timeout, Run executes the operation on the calling thread and
// the handler sees only asFinished.
TEST(Async, BlockingWithoutTimeoutRunsInlineOnTheCaller) {
  auto op = QKMake<TestOp>(TestOp::kReturn);
  auto h = QKMake<TestHandler>();
  auto ex = NewExecutor();
  ex->Setup(op.Get(), amBlocking, h.Get(), QK_INFINITE_TIMEOUT);
  ex->Run();
  EXPECT_EQ(op->Thread(), std::this_thread::get_id());
  EXPECT_FALSE(ex->UsedThread());
  EXPECT_EQ(ex->State(), asFinished);
  EXPECT_EQ(h->States(), std::vector<uint8_t>{asFinished});
}

// An inline failure reaches the caller with its code and message unchanged, and the state becomes
// asFailed.
TEST(Async, InlineFailurePropagatesAndEndsInStateFailed) {
  auto op = QKMake<TestOp>(TestOp::kRaise);
  auto h = QKMake<TestHandler>();
  auto ex = NewExecutor();
  ex->Setup(op.Get(), amBlocking, h.Get(), QK_INFINITE_TIMEOUT);
  try {
    ex->Run();
    FAIL() << "no exception";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecDatSIncompatibleValue);
    EXPECT_EQ(e.Message(), "boom");
  }
  EXPECT_EQ(ex->State(), asFailed);
  EXPECT_EQ(h->States(), std::vector<uint8_t>{asFailed});
}

TEST(Async, RunWithoutSetupIsAClearError) {
  auto ex = NewExecutor();
  EXPECT_THROW(ex->Run(), EQKError);
}

// A 100 ms timeout moves the operation to a thread. When the timeout passes, the executor aborts
// the operation once, Run raises ecStanTimeout, and the state becomes asExpired.
TEST(TsanAsync, TimeoutAbortsTheOperationAndRaises700) {
  auto op = QKMake<TestOp>(TestOp::kUntilAborted);
  auto h = QKMake<TestHandler>();
  auto ex = NewExecutor();
  ex->Setup(op.Get(), amBlocking, h.Get(), 100);
  auto t0 = std::chrono::steady_clock::now();
  try {
    ex->Run();
    FAIL() << "no exception";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecStanTimeout);
    EXPECT_EQ(e.Message(), "[Qorvik][Stan]-700. Timeout expired");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(ex->UsedThread());
  EXPECT_NE(op->Thread(), std::this_thread::get_id());
  EXPECT_EQ(op->AbortCalls(), 1);
  EXPECT_EQ(ex->State(), asExpired);
  EXPECT_EQ(h->States(), std::vector<uint8_t>{asExpired});
}

// The operation sleeps 300 ms and ignores the abort. After the 10 ms grace, Run raises the timeout
// while the work goes on. Until the work ends, Setup refuses a new operation; WaitOperationEnd
// returns true once it has ended.
TEST(TsanAsync, ATimeOutThatLeavesTheOperationRunningKeepsTheExecutorBusyUntilItEnds) {
  auto op = QKMake<TestOp>(TestOp::kIgnoresAbort);
  auto ex = NewExecutor();
  ex->AbortGraceMs = 10;
  ex->Setup(op.Get(), amBlocking, nullptr, 30);
  try {
    ex->Run();
    FAIL() << "no exception";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecStanTimeout);
  }
  EXPECT_EQ(ex->State(), asExpired);
  EXPECT_TRUE(ex->OperationRunning());  // Run gave up; the work goes on
  auto other = QKMake<TestOp>(TestOp::kReturn);
  EXPECT_THROW(ex->Setup(other.Get(), amBlocking, nullptr, QK_INFINITE_TIMEOUT), EQKError);
  EXPECT_TRUE(ex->WaitOperationEnd(5000));
  EXPECT_FALSE(ex->OperationRunning());
  ex->Setup(other.Get(), amBlocking, nullptr, QK_INFINITE_TIMEOUT);
  ex->Run();
  EXPECT_EQ(ex->State(), asFinished);
}

// Races AbortJob and Operation() reads against Setup replacing the operation. Even rounds run an
// operation that waits for an abort; odd rounds run one that returns at once. WaitOperationEnd
// ensures each operation has ended before the next Setup.
TEST(TsanAsync, AbortJobFromAnotherThreadWhileSetupReplacesTheOperation) {
  auto ex = NewExecutor();
  std::atomic<bool> stop{false};
  std::thread aborter([&] {
    while (!stop) {
      ex->AbortJob();
      (void)ex->Operation();
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto op = QKMake<TestOp>(i % 2 ? TestOp::kReturn : TestOp::kUntilAborted);
    ex->Setup(op.Get(), amBlocking, nullptr, i % 2 ? QK_INFINITE_TIMEOUT : 2000);
    op.Reset();  // the executor holds the only reference
    try {
      ex->Run();
    } catch (const EQKError&) {
      // aborted before or while it ran
    }
    ASSERT_TRUE(ex->WaitOperationEnd(5000));
  }
  stop = true;
  aborter.join();
}

// An engine error raised on the background thread reaches Run's caller with its type, message and
// error list intact.
TEST(TsanAsync, BackgroundErrorArrivesUnchangedInTheCaller) {
  auto op = QKMake<TestOp>(TestOp::kRaiseEngine);
  auto ex = NewExecutor();
  ex->Setup(op.Get(), amBlocking, nullptr, 5000);
  try {
    ex->Run();
    FAIL() << "no exception";
  } catch (const EQKDBEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), efODBC);
    EXPECT_EQ(e.Message(), "engine failed");
    ASSERT_EQ(e.ErrorCount(), 1);
    EXPECT_EQ(e.Errors(0).kind, dkUniqueViolated);
    EXPECT_EQ(e.Errors(0).errorCode, 2627);
  }
  EXPECT_EQ(ex->State(), asFailed);
}

TEST(TsanAsync, BlockingWithTimeoutFinishingInTimeSucceeds) {
  auto op = QKMake<TestOp>(TestOp::kReturn);
  auto ex = NewExecutor();
  ex->Setup(op.Get(), amBlocking, nullptr, 5000);
  ex->Run();
  EXPECT_TRUE(ex->UsedThread());
  EXPECT_EQ(ex->State(), asFinished);
}

// Both kinds end in asFailed: kUntilAborted because the operation itself throws the aborted error
// once AbortJob is called. The empty state list after WaitStarted shows that Run returned before
// the operation finished.
TEST(TsanAsync, AsyncReturnsAtOnceAndTheThreadCallsTheHandler) {
  for (auto kind : {TestOp::kUntilAborted, TestOp::kRaise}) {
    auto op = QKMake<TestOp>(kind);
    auto h = QKMake<TestHandler>();
    auto ex = NewExecutor();
    ex->Setup(op.Get(), amAsync, h.Get(), QK_INFINITE_TIMEOUT);
    ex->Run();  // returns while the operation still runs (or raises)
    if (kind == TestOp::kUntilAborted) {
      op->WaitStarted();
      EXPECT_TRUE(h->States().empty());
      op->AbortJob();  // let it end: it raises the aborted error
    }
    ASSERT_TRUE(h->WaitCalled());
    EXPECT_EQ(h->States(), std::vector<uint8_t>{asFailed});
    EXPECT_NE(h->Thread(), std::this_thread::get_id());
    ex.Reset();  // the thread keeps the executor alive until it ends
  }
}

// An abort from another thread while Run waits raises EQKAbort rather than the timeout error, and
// sets the state to asAborted.
TEST(TsanAsync, AbortFromAnotherThreadRaisesTheSilentAbort) {
  auto op = QKMake<TestOp>(TestOp::kUntilAborted);
  auto ex = NewExecutor();
  ex->Setup(op.Get(), amBlocking, nullptr, 10000);
  std::thread aborter([&] {
    op->WaitStarted();
    ex->AbortJob();
  });
  EXPECT_THROW(ex->Run(), EQKAbort);
  aborter.join();
  EXPECT_EQ(ex->State(), asAborted);
  EXPECT_EQ(op->AbortCalls(), 1);
}

// AbortJob after the run has finished neither reaches the operation nor changes the state.
TEST(TsanAsync, AbortAfterTheOperationFinishedChangesNothing) {
  auto op = QKMake<TestOp>(TestOp::kReturn);
  auto ex = NewExecutor();
  ex->Setup(op.Get(), amBlocking, nullptr, 5000);
  ex->Run();
  ex->AbortJob();
  EXPECT_EQ(ex->State(), asFinished);
  EXPECT_EQ(op->AbortCalls(), 0);
}

// amNonBlocking requested from a thread other than the one that started the library is lowered to
// amBlocking at Setup. It then runs inline on that thread and takes no dialog slot.
TEST(TsanAsync, NonBlockingFromAWorkerThreadRunsAsBlocking) {
  QKLibraryStart();
  auto op = QKMake<TestOp>(TestOp::kReturn);
  auto ex = NewExecutor();
  std::thread([&] {
    ex->Setup(op.Get(), amNonBlocking, nullptr, QK_INFINITE_TIMEOUT);
    EXPECT_EQ(ex->Mode(), amBlocking);
    ex->Run();
    EXPECT_EQ(op->Thread(), std::this_thread::get_id());  // inline on that worker
  }).join();
  EXPECT_EQ(QKAsyncDialogOwnerCount(), 0);
}

// With no dialog factory registered, both dialog modes fall back to amBlocking, take no slot and
// run inline.
TEST(Async, DialogModesWithoutADialogRunHeadlessAsBlocking) {
  QKLibraryStart();
  ASSERT_FALSE(QKFactoryRegistered(IQKGUIxAsyncExecuteDialog::IID));
  for (auto mode : {amNonBlocking, amCancelDialog}) {
    auto op = QKMake<TestOp>(TestOp::kReturn);
    auto ex = NewExecutor();
    ex->Setup(op.Get(), mode, nullptr, QK_INFINITE_TIMEOUT);
    EXPECT_EQ(ex->Mode(), amBlocking);
    EXPECT_EQ(QKAsyncDialogOwnerCount(), 0);
    ex->Run();
    EXPECT_FALSE(ex->UsedThread());
  }
}

// The first Setup takes the single slot. The second Setup fails with ecStanAsyncInProgress and
// leaves the count at 1. Running first shows and hides the dialog once each and gives the slot
// back. A fresh Setup takes the slot again, and dropping the executor releases it.
TEST(TsanAsync, OneDialogOwnerAtATimeAndTheSlotIsAlwaysGivenBack) {
  DialogFactoryScope scope;
  FakeDialog::shows = 0;
  FakeDialog::hides = 0;
  {
    auto first = NewExecutor();
    auto op = QKMake<TestOp>(TestOp::kReturn);
    first->Setup(op.Get(), amCancelDialog, nullptr, QK_INFINITE_TIMEOUT);
    EXPECT_EQ(first->Mode(), amCancelDialog);
    EXPECT_EQ(QKAsyncDialogOwnerCount(), 1);
    auto second = NewExecutor();
    try {
      second->Setup(op.Get(), amNonBlocking, nullptr, QK_INFINITE_TIMEOUT);
      FAIL() << "no 705";
    } catch (const EQKException& e) {
      EXPECT_EQ(e.ErrorCode(), ecStanAsyncInProgress);
    }
    EXPECT_EQ(QKAsyncDialogOwnerCount(), 1);
    first->Run();
    EXPECT_TRUE(first->UsedThread());
    EXPECT_EQ(FakeDialog::shows, 1);
    EXPECT_EQ(FakeDialog::hides, 1);
    EXPECT_EQ(QKAsyncDialogOwnerCount(), 0);  // given back when the run ends
    // Set up again, then dropped without running: still given back.
    first->Setup(op.Get(), amNonBlocking, nullptr, QK_INFINITE_TIMEOUT);
    EXPECT_EQ(QKAsyncDialogOwnerCount(), 1);
  }
  // The ended run's thread may still hold the executor for a moment; its
  // last reference gives the slot back.
  for (int i = 0; i < 500 && QKAsyncDialogOwnerCount() != 0; ++i) std::this_thread::sleep_for(2ms);
  // The loop above polls at most 500 times at 2 ms intervals, about one second in total.
  EXPECT_EQ(QKAsyncDialogOwnerCount(), 0);
}

namespace {
std::atomic<int> gPumpCalls{0};
// Writes 3 into code on every round. Because the counter is incremented before the comparison,
// rounds 1 and 2 return true and round 3 returns false.
bool QuitPump(IQKGUIxAsyncExecuteDialog*, bool, int32_t& code) {
  code = 3;
  return ++gPumpCalls < 3;  // the third round meets a quit message
}
}  // namespace

// When the pump returns false, the executor stops pumping after exactly three rounds, aborts the
// operation once, raises EQKAbort and gives back the dialog slot.
TEST(TsanAsync, QuitMessageAbortsTheOperationButNeverEndsTheProcess) {
  DialogFactoryScope scope;
  QKSetAsyncMessagePumpProc(QuitPump);
  gPumpCalls = 0;
  auto op = QKMake<TestOp>(TestOp::kUntilAborted);
  auto ex = NewExecutor();
  ex->Setup(op.Get(), amNonBlocking, nullptr, QK_INFINITE_TIMEOUT);
  ASSERT_EQ(ex->Mode(), amNonBlocking);
  EXPECT_THROW(ex->Run(), EQKAbort);
  EXPECT_EQ(gPumpCalls, 3);
  EXPECT_EQ(op->AbortCalls(), 1);
  EXPECT_EQ(ex->State(), asAborted);
  EXPECT_EQ(QKAsyncDialogOwnerCount(), 0);
}

// After registration, each QKCreateInterface call yields a distinct executor object.
TEST(Async, FactoryMakesANewExecutorEachTime) {
  QKStanAsyncRegister();
  QKLibraryStart();
  auto a = QKCreateInterface<IQKStanAsyncExecutor>();
  auto b = QKCreateInterface<IQKStanAsyncExecutor>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.Get(), b.Get());
}
