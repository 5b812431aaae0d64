// Message-loop threads and the thread-safety of the utilities.
// Every suite here starts with "Tsan": `./qk tsan` runs them under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stan/nzQKStanUtil.h"

using namespace qk;
using namespace std::chrono_literals;

namespace {

// Polls pred every millisecond until it holds or the timeout passes. It returns false on timeout,
// so a test fails instead of hanging.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counters outlive the thread object, so tests can look after destruction.
struct Counters {
  // Atomic because the worker writes them while the test thread reads them; messages and events
  // are guarded by lock instead.
  std::atomic<int> starts{0}, stops{0}, idles{0}, handled{0};
  std::mutex lock;
  std::vector<TQKThread::TQKThreadMessage> messages;
  std::vector<int> events;  // 1 = message, 2 = idle (in order)
};

// The message numbers TestThread reacts to itself; every other number goes to the base class.
constexpr uint32_t MSG_THROW = 3000;
constexpr uint32_t MSG_SELFSTOP = 3001;
constexpr uint32_t MSG_HANDLED = 3002;

class TestThread : public TQKThread {
 public:
  explicit TestThread(std::shared_ptr<Counters> c) : c_(std::move(c)) {}
  // The loop calls the overrides below, which use c_ and the flags, so it must end before those
  // members are destroyed.
  ~TestThread() override { Stop(true); }  // before this class's members go

  // Atomic because the test thread sets these flags while the worker reads them.
  std::atomic<bool> throwInStart{false};
  std::atomic<bool> throwInIdle{false};
  std::atomic<bool> canStop{true};
  std::atomic<int> startDelayMs{0};
  std::atomic<bool> terminateInStart{false};
  std::atomic<bool> selfStopReturned{false};

 protected:
  // Every message is recorded first, so a message that throws still shows that it arrived.
  bool DoMessage(const TQKThreadMessage& m) override {
    {
      std::lock_guard g(c_->lock);
      c_->messages.push_back(m);
      c_->events.push_back(1);
    }
    if (m.msg == MSG_THROW) throw std::runtime_error("message failed");
    if (m.msg == MSG_SELFSTOP) {
      Stop(true);  // on the thread itself: does nothing, must not block
      selfStopReturned = true;
      return true;
    }
    if (m.msg == MSG_HANDLED) {
      ++c_->handled;
      return true;
    }
    // Any other number, MSG_STOP among them, goes to the base class.
    return TQKThread::DoMessage(m);
  }
  // The delay lets Start time out, the throw makes Start fail, and Terminate asks the loop to end
  // right after start.
  void DoStart() override {
    if (int d = startDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    if (throwInStart) throw std::runtime_error("cannot start");
    if (terminateInStart) Terminate();
    // Counted only after a DoStart that completed, so a throw leaves starts at 0.
    ++c_->starts;
  }
  void DoStop() override { ++c_->stops; }
  bool CanStop() override { return canStop.load(); }
  void DoIdle() override {
    ++c_->idles;
    {
      std::lock_guard g(c_->lock);
      c_->events.push_back(2);
    }
    if (throwInIdle) throw std::runtime_error("idle failed");
  }

 private:
  std::shared_ptr<Counters> c_;
};

// Start must throw EQKException with code ecStanCannotStartThread, and its message must contain
// both the text and the "[Stan]" tag.
void Expect704(TQKThread& t) {
  try {
    t.Start();
    FAIL() << "Start did not raise";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecStanCannotStartThread);
    std::string msg = e.what();
    EXPECT_NE(msg.find("Cannot start thread"), std::string::npos) << msg;
    EXPECT_NE(msg.find("[Stan]"), std::string::npos) << msg;
  }
}

}  // namespace

TEST(TsanThread, StartAndStop) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  EXPECT_FALSE(t.Running());
  EXPECT_FALSE(t.IsCurrentThread());
  t.Start();
  EXPECT_EQ(c->starts.load(), 1);  // DoStart ran before Start returned
  EXPECT_TRUE(t.Running());
  t.Start();  // a second Start does nothing
  EXPECT_EQ(c->starts.load(), 1);
  t.Stop(true);
  EXPECT_FALSE(t.Running());
  EXPECT_TRUE(t.Terminated());
  EXPECT_EQ(c->stops.load(), 1);
  t.Stop(true);  // again: harmless
  EXPECT_EQ(c->stops.load(), 1);
}

// Stop(false) returns without joining, so the test waits for the loop to end before the destructor
// runs.
TEST(TsanThread, StopWithoutWaitThenDestroy) {
  auto c = std::make_shared<Counters>();
  {
    TestThread t(c);
    t.Start();
    t.Stop(false);
    EXPECT_TRUE(WaitFor([&] { return !t.Running(); }));
  }
  EXPECT_EQ(c->stops.load(), 1);
}

// The destructor's Stop(true) joins the thread, so no idle step can run after the scope. The 20 ms
// sleep is well past the 5 ms interval.
TEST(TsanThread, DestructorStopsAndJoins) {
  auto c = std::make_shared<Counters>();
  {
    auto t = std::make_unique<TestThread>(c);
    t->IdleInterval = 5;
    t->Start();
    EXPECT_TRUE(WaitFor([&] { return c->idles.load() > 0; }));
  }
  EXPECT_EQ(c->stops.load(), 1);
  int idles = c->idles.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c->idles.load(), idles);  // nothing runs after destruction
}

// Stopping a thread that was never started only marks it terminated, and neither DoStart nor
// DoStop runs.
TEST(TsanThread, NeverStarted) {
  auto c = std::make_shared<Counters>();
  {
    TestThread t(c);
    t.Stop(false);
    EXPECT_TRUE(t.Terminated());
    EXPECT_FALSE(t.Running());
  }
  { TestThread t(c); }  // destroyed without Start
  EXPECT_EQ(c->starts.load(), 0);
  EXPECT_EQ(c->stops.load(), 0);
}

// Terminate before Start still runs DoStart and DoStop, but the loop takes no idle step.
TEST(TsanThread, TerminatedBeforeStartRunsStartAndStop) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.Terminate();
  t.Start();
  EXPECT_TRUE(WaitFor([&] { return !t.Running(); }));
  EXPECT_EQ(c->starts.load(), 1);
  EXPECT_EQ(c->stops.load(), 1);
  EXPECT_EQ(c->idles.load(), 0);
}

TEST(TsanThread, TerminateInDoStart) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.terminateInStart = true;
  t.Start();  // the start is still signalled
  EXPECT_TRUE(WaitFor([&] { return !t.Running(); }));
  EXPECT_EQ(c->stops.load(), 1);
}

TEST(TsanThread, IdleStepOnInterval) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.IdleInterval = 5;
  t.Start();
  EXPECT_TRUE(WaitFor([&] { return c->idles.load() >= 3; }));
  t.Stop(true);
  EXPECT_EQ(c->stops.load(), 1);
}

// With no IdleInterval set there is no timed idle step, and each Wakeup gives exactly one.
TEST(TsanThread, NoIdleWithoutIntervalUntilWakeup) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.Start();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c->idles.load(), 0);
  t.Wakeup();
  EXPECT_TRUE(WaitFor([&] { return c->idles.load() == 1; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->idles.load(), 1);
}

TEST(TsanThread, WakeupRunsIdleAtOnce) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.IdleInterval = 60000;
  t.Start();
  auto t0 = std::chrono::steady_clock::now();
  t.Wakeup();
  EXPECT_TRUE(WaitFor([&] { return c->idles.load() == 1; }, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  t.Stop(true);  // MSG_STOP leaves without waiting for the long interval
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
}

// Stop(true) posts MSG_STOP, which shows up as the fourth message. Each of the three earlier
// messages is followed by an idle step.
TEST(TsanThread, MessagesInOrderEachFollowedByIdle) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.Start();
  t.Post(4000, 1, 2);
  t.Post(4001, 3, 4);
  t.Post(MSG_HANDLED);
  ASSERT_TRUE(WaitFor([&] { return c->idles.load() == 3; }));
  t.Stop(true);
  std::lock_guard g(c->lock);
  ASSERT_GE(c->messages.size(), 4u);
  EXPECT_EQ(c->messages[0].msg, 4000u);
  EXPECT_EQ(c->messages[0].wParam, 1u);
  EXPECT_EQ(c->messages[0].lParam, 2u);
  EXPECT_EQ(c->messages[1].msg, 4001u);
  EXPECT_EQ(c->messages[2].msg, MSG_HANDLED);
  EXPECT_EQ(c->messages[3].msg, TQKThread::MSG_STOP);
  // message, idle, message, idle, message, idle, stop message (no idle after it).
  std::vector<int> expected{1, 2, 1, 2, 1, 2, 1};
  EXPECT_EQ(c->events, expected);
  EXPECT_EQ(c->handled.load(), 1);
}

// Exceptions from DoMessage and DoIdle are caught inside the loop. The later MSG_HANDLED still
// arrives, and the thread keeps running.
TEST(TsanThread, ExceptionsInTheLoopAreSwallowed) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.throwInIdle = true;
  t.Start();
  t.Post(MSG_THROW);
  t.Wakeup();  // its idle step throws too
  t.Post(MSG_HANDLED);
  EXPECT_TRUE(WaitFor([&] { return c->handled.load() == 1; }));
  EXPECT_TRUE(t.Running());
  t.Stop(true);
  EXPECT_EQ(c->stops.load(), 1);
}

TEST(TsanThread, ExceptionInDoStartGives704) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.throwInStart = true;
  auto t0 = std::chrono::steady_clock::now();
  Expect704(t);
  // The thread ended without signalling; Start does not sit out the 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
  EXPECT_FALSE(t.Running());
  EXPECT_EQ(c->starts.load(), 0);
  EXPECT_EQ(c->stops.load(), 0);  // no DoStop after a failed DoStart
}

// A 30 ms timeout against a 300 ms delay makes Start throw, while the thread itself goes on to
// finish DoStart.
TEST(TsanThread, StartTimeoutGives704) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.StartTimeout = 30;
  t.startDelayMs = 300;
  Expect704(t);
  // The slow thread goes on; destruction waits for it.
  EXPECT_TRUE(WaitFor([&] { return c->starts.load() == 1; }));
  t.Stop(true);
  EXPECT_EQ(c->stops.load(), 1);
}

// Stop(true) called on the loop's own thread must return at once, because joining itself would
// deadlock.
TEST(TsanThread, StopFromItselfDoesNothing) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.Start();
  t.Post(MSG_SELFSTOP);
  EXPECT_TRUE(WaitFor([&] { return t.selfStopReturned.load(); }));
  EXPECT_TRUE(t.Running());
  EXPECT_FALSE(t.Terminated());
  t.Stop(true);
  EXPECT_FALSE(t.Running());
}

// While CanStop returns false, the loop keeps working after Stop(false) has marked it terminated.
// Once CanStop returns true, the loop ends.
TEST(TsanThread, CanStopHoldsTheThread) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.IdleInterval = 5;
  t.canStop = false;
  t.Start();
  t.Stop(false);
  EXPECT_TRUE(WaitFor([&] { return t.Terminated(); }));
  int idles = c->idles.load();
  EXPECT_TRUE(WaitFor([&] { return c->idles.load() > idles + 2; }));  // work goes on
  EXPECT_TRUE(t.Running());
  t.canStop = true;
  EXPECT_TRUE(WaitFor([&] { return !t.Running(); }));
  EXPECT_EQ(c->stops.load(), 1);
}

// Four posters send 500 messages each, and all 2000 must be handled. Then three threads stop the
// thread at once, and DoStop must run only once.
TEST(TsanThread, ManyPostersOneThread) {
  auto c = std::make_shared<Counters>();
  TestThread t(c);
  t.Start();
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] {
      for (int k = 0; k < 500; ++k) t.Post(MSG_HANDLED);
    });
  for (auto& p : posters) p.join();
  EXPECT_TRUE(WaitFor([&] { return c->handled.load() == 2000; }));
  // Stop and query from several threads at once.
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i)
    stoppers.emplace_back([&] {
      (void)t.Running();
      (void)t.IsCurrentThread();
      t.Stop(true);
    });
  for (auto& s : stoppers) s.join();
  EXPECT_FALSE(t.Running());
  EXPECT_EQ(c->stops.load(), 1);
}

// ---------------------------------------------------------------------------
// Expansion and switches from several threads
// ---------------------------------------------------------------------------
TEST(TsanExpand, ManyThreadsShareTheCache) {
  ::setenv("QKT_MT_A", "left", 1);
  ::setenv("QKT_MT_B", "$(QKT_MT_A)-right", 1);
  // Workers expand nested names while another thread keeps clearing the cache. The prefix
  // "left/left-right/" is 16 characters, so a longer result shows RAND produced text after it.
  QKClearExpansionCache();
  std::atomic<int> bad{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      for (int k = 0; k < 300; ++k) {
        std::string r = QKExpandVariables("$(QKT_MT_A)/$(QKT_MT_B)/$(RAND)");
        if (r.rfind("left/left-right/", 0) != 0 || r.size() <= 16) ++bad;
      }
    });
  std::thread clearer([&] {
    while (!done.load()) {
      QKClearExpansionCache();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& w : workers) w.join();
  done = true;
  clearer.join();
  EXPECT_EQ(bad.load(), 0);
  QKClearExpansionCache();
}

TEST(TsanExpand, StartupAndShutdownWhileExpanding) {
  ::setenv("QKT_MT_C", "c", 1);
  std::atomic<bool> done{false};
  // Start-up and shutdown pairs run while this thread expands, and the value must stay correct
  // throughout.
  std::thread worker([&] {
    while (!done.load()) EXPECT_EQ(QKExpandVariables("$(QKT_MT_C)"), "c");
  });
  for (int i = 0; i < 50; ++i) {
    QKStanUtilStartup();
    QKStanUtilShutdown();
  }
  done = true;
  worker.join();
}

TEST(TsanSwitch, ReadWhileSet) {
  QKSetCommandLine(std::vector<std::string>{});
  std::atomic<bool> done{false};
  // The reader must see a complete command line each time, giving "1", "2" or, before the first
  // set, "none".
  std::thread reader([&] {
    while (!done.load()) {
      std::string v = QKCommandLineSwitch("k", "none");
      EXPECT_TRUE(v == "1" || v == "2" || v == "none") << v;
    }
  });
  // Alternates between -k=2 and -k=1, 200 times in all.
  for (int i = 0; i < 200; ++i) QKSetCommandLine(std::vector<std::string>{i % 2 ? "-k=1" : "-k=2"});
  done = true;
  reader.join();
}
