/*
 * Tests for the resource pool that lends objects made by a host. Open reads settings from a
 * connection definition and starts filling the pool. Acquire lends a free object or waits up to
 * the configured time, and ReleaseObject or ReleaseLoan hands the object back. Close waits for
 * lent objects before destroying them. Host can be made slow or failing, and gLiveObjects lets
 * each test check that every PoolObj was destroyed. Several tests run many threads on one pool to
 * check order, time-outs and shutdown under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanPool.h"

using namespace qk;
using namespace std::chrono_literals;

namespace {

// Raised in the PoolObj constructor and lowered in its destructor, so 0 means every object any
// Host made has been destroyed.
std::atomic<int> gLiveObjects{0};

// Counts the pool's TakenFromPool and ReturnedToPool calls; the protected destructor keeps outside
// code from deleting an instance directly.
class PoolObj : public TQKComObject, public IQKStanObject {
 public:
  PoolObj() { ++gLiveObjects; }
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanObject);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ObjectName() override { return "obj"; }
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override { ++taken; }
  void ReturnedToPool() override { ++returned; }
  void AttachOwner(IQKUnknown*, std::string_view) override {}
  std::atomic<int> taken{0}, returned{0};

 protected:
  ~PoolObj() override { --gLiveObjects; }
};

class Host : public TQKComObject, public IQKStanObjectHost {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanObjectHost);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ObjectKindName() override { return "connection Test"; }
  // Sleeps slowMs first, then throws error 1200 with the text the pool reports as its reason when
  // fail is set, and otherwise makes a new PoolObj. Every call counts in created, failed ones
  // included.
  TQKPtr<IQKStanObject> CreateObject() override {
    ++created;
    if (int ms = slowMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (fail) throw EQKException(1200, "server gone away");
    return TQKPtr<IQKStanObject>(new PoolObj());
  }
  std::atomic<bool> fail{false};
  std::atomic<int> created{0};
  std::atomic<int> slowMs{0};  // each creation takes this long
};

// Worker timeout and grow delta are fixed at 10 and 2 for every test, and gcMs defaults to 30 s.
TQKPtr<IQKStanConnectionDef> PoolDef(int maxItems, int optimal, int waitMs, int gcMs = 30000) {
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  d->SetAsInteger("POOL_MaximumItems", maxItems);
  d->SetAsInteger("POOL_OptimalItems", optimal);
  d->SetAsInteger("POOL_MaxWaitForItemTime", waitMs);
  d->SetAsInteger("POOL_WorkerTimeout", 10);
  d->SetAsInteger("POOL_GCLatencyPeriod", gcMs);
  d->SetAsInteger("POOL_PoolGrowDelta", 2);
  return d;
}

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Polls cond every 2 ms until it holds or limit passes, returning false on time-out so callers can
// check it instead of blocking.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs `f` on its own thread and tells whether it ended within `limit`. A
// hung call is left behind (the test has failed anyway) instead of hanging
// the whole test program.
bool EndsWithin(std::function<void()> f, std::chrono::milliseconds limit) {
  // done is shared so it stays alive if the detached thread outlasts this call after a time-out.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([f = std::move(f), done] {
    f();
    *done = true;
  }).detach();
  return WaitFor([&] { return done->load(); }, limit);
}

}  // namespace

// With no POOL_ keys the settings take defaults, and Open makes optimalItems, 10, objects that
// then show as free.
TEST(TsanPool, SettingsDefaultWhenTheDefinitionHasNoPoolKeys) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  TQKPtr<IQKStanConnectionDef> def(new TQKConnectionDefStandalone());
  pool->Open(host.Get(), def.Get());
  TQKPoolSettings s = pool->Settings();
  EXPECT_EQ(s.maxWaitForItemTime, 10000u);
  EXPECT_EQ(s.gcLatencyPeriod, 30000u);
  EXPECT_EQ(s.workerTimeout, 100u);
  EXPECT_EQ(s.maximumItems, 50);
  EXPECT_EQ(s.optimalItems, 10);
  EXPECT_EQ(s.poolGrowDelta, 10);
  EXPECT_TRUE(WaitFor([&] { return pool->FreeCount() == 10; }));  // made at start
  pool->Close();
  EXPECT_EQ(gLiveObjects, 0);
}

// Acquire and Close need an open pool and Open needs a closed one; after Close, Acquire is refused
// again.
TEST(TsanPool, StateErrors) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  EXPECT_EQ(CodeOf([&] { pool->Acquire(); }), ecStanPoolMustBeActive);
  EXPECT_EQ(CodeOf([&] { pool->Close(); }), ecStanPoolMustBeActive);
  auto def = PoolDef(2, 1, 1000);
  pool->Open(host.Get(), def.Get());
  EXPECT_EQ(CodeOf([&] { pool->Open(host.Get(), def.Get()); }), ecStanPoolMustBeInactive);
  pool->Close();
  EXPECT_EQ(CodeOf([&] { pool->Acquire(); }), ecStanPoolMustBeActive);
}

// Released objects are reused newest first: b went back last, so the next Acquire returns b. The
// acquired statistic counts the three successful Acquire calls.
TEST(TsanPool, AcquireAndReleaseReuseTheMostRecentObject) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  auto def = PoolDef(5, 2, 2000);
  pool->Open(host.Get(), def.Get());
  TQKPtr<IQKStanObject> a = pool->Acquire();
  TQKPtr<IQKStanObject> b = pool->Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.Get(), b.Get());
  auto* pa = dynamic_cast<PoolObj*>(a.Get());
  EXPECT_EQ(pa->taken, 1);
  EXPECT_EQ(pool->BusyCount(), 2);
  pool->ReleaseObject(a.Get());
  pool->ReleaseObject(b.Get());
  EXPECT_EQ(pa->returned, 1);
  TQKPtr<IQKStanObject> c = pool->Acquire();
  EXPECT_EQ(c.Get(), b.Get());  // last in, first out
  pool->ReleaseObject(c.Get());
  pool->ReleaseObject(c.Get());  // a second release is ignored
  EXPECT_EQ(pool->BusyCount(), 0);
  // The test drops its own references before Close so gLiveObjects can reach 0.
  a.Reset(); b.Reset(); c.Reset();
  pool->Close();
  EXPECT_EQ(gLiveObjects, 0);
  EXPECT_EQ(pool->Statistics().acquired, 3);
}

// With one item and a 150 ms wait, a second Acquire times out with an empty reason, and a later
// waiter receives the same object once it is released.
TEST(TsanPool, FullPoolTimesOutWith708AndAReturnedObjectSatisfiesAWaiter) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  auto def = PoolDef(1, 1, 150);
  pool->Open(host.Get(), def.Get());
  TQKPtr<IQKStanObject> a = pool->Acquire();
  try {
    pool->Acquire();
    FAIL() << "no time-out";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecStanPoolAcquireTimeout);
    EXPECT_EQ(e.Message(),
              "[Qorvik][Stan]-708. Timeout acquiring connection Test from pool. Possible reason:\r\n");
  }
  auto waiter = std::async(std::launch::async, [&] { return pool->Acquire(); });
  // Gives the waiter time to start waiting before the object comes back.
  std::this_thread::sleep_for(30ms);
  pool->ReleaseObject(a.Get());
  TQKPtr<IQKStanObject> b = waiter.get();
  EXPECT_EQ(b.Get(), a.Get());
  pool->ReleaseObject(b.Get());
  a.Reset(); b.Reset();
  pool->Close();
}

// Thread 1 starts waiting 40 ms before thread 2, so the single object goes to 1 first and, after 1
// returns it, to 2.
TEST(TsanPool, WaitersAreServedInArrivalOrder) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  auto def = PoolDef(1, 1, 3000);
  pool->Open(host.Get(), def.Get());
  TQKPtr<IQKStanObject> a = pool->Acquire();
  std::mutex m;
  std::vector<int> order;
  auto take = [&](int id) {
    TQKPtr<IQKStanObject> o = pool->Acquire();
    { std::lock_guard g(m); order.push_back(id); }
    std::this_thread::sleep_for(5ms);
    pool->ReleaseObject(o.Get());
  };
  std::thread t1(take, 1);
  std::this_thread::sleep_for(40ms);
  std::thread t2(take, 2);
  std::this_thread::sleep_for(40ms);
  pool->ReleaseObject(a.Get());
  t1.join();
  t2.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  a.Reset();
  pool->Close();
}

// When every creation fails, the time-out message carries the host's error text as the reason and
// nothing is counted in the pool. Once the host recovers, Acquire creates an object and
// LastAllocationError becomes empty.
TEST(TsanPool, FailingHostGivesTheCreationErrorAsTheReason) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  host->fail = true;
  auto def = PoolDef(3, 2, 100);
  pool->Open(host.Get(), def.Get());
  try {
    pool->Acquire();
    FAIL() << "no time-out";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecStanPoolAcquireTimeout);
    EXPECT_NE(e.Message().find("Possible reason:\r\nserver gone away"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(pool->FreeCount(), 0);
  EXPECT_EQ(pool->PoolSize(), 0);  // failed allocations are not counted as pending
  host->fail = false;               // the server is back: the next request makes one
  TQKPtr<IQKStanObject> o = pool->Acquire();
  EXPECT_TRUE(o);
  EXPECT_EQ(pool->LastAllocationError(), "");
  pool->ReleaseObject(o.Get());
  o.Reset();
  pool->Close();
}

// Close refuses the current waiter at once with code 703 but blocks until the lent object comes
// back, then finishes and destroys every object.
TEST(TsanPool, CloseWaitsForHandedOutObjectsAndRefusesWaiters) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  auto def = PoolDef(1, 1, 5000);
  pool->Open(host.Get(), def.Get());
  TQKPtr<IQKStanObject> a = pool->Acquire();
  auto waiter = std::async(std::launch::async, [&] { return CodeOf([&] { pool->Acquire(); }); });
  std::this_thread::sleep_for(30ms);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->Close();
    closed = true;
  });
  EXPECT_EQ(waiter.get(), 703);  // refused at once, not after the 5 s wait
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed);  // the object is still out
  pool->ReleaseObject(a.Get());
  closer.join();
  EXPECT_TRUE(closed);
  a.Reset();
  EXPECT_EQ(gLiveObjects, 0);
  EXPECT_FALSE(pool->Active());
}

// Eight threads each make 40 tries against four items with a 50 ms wait. Each try either gets an
// object or times out, so the two counts total 320, and at the end nothing is lent and at most
// four objects exist.
TEST(TsanPool, StressManyThreadsWithTimeouts) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  auto def = PoolDef(4, 2, 50, 20);  // short GC period: grow/shrink decisions run too
  pool->Open(host.Get(), def.Get());
  std::atomic<int> got{0}, timeouts{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          TQKPtr<IQKStanObject> o = pool->Acquire();
          ++got;
          if ((i + t) % 3 == 0) std::this_thread::sleep_for(1ms);
          pool->ReleaseObject(o.Get());
        } catch (const EQKException& e) {
          (e.ErrorCode() == ecStanPoolAcquireTimeout ? timeouts : other)++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(got + timeouts, 8 * 40);
  EXPECT_EQ(other, 0);
  EXPECT_GT(got, 0);
  EXPECT_LE(pool->FreeCount() + pool->BusyCount(), 4);
  EXPECT_EQ(pool->BusyCount(), 0);
  pool->Close();
  EXPECT_EQ(gLiveObjects, 0);
}

// All six waiters get 703 while Close is still blocked on a, which is released only afterwards.
TEST(TsanPool, CloseWhileManyRequestsWait) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  auto def = PoolDef(1, 1, 2000);
  pool->Open(host.Get(), def.Get());
  TQKPtr<IQKStanObject> a = pool->Acquire();
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 6; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return CodeOf([&] { pool->Acquire(); }); }));
  std::this_thread::sleep_for(30ms);
  std::thread closer([&] { pool->Close(); });
  for (auto& w : waiters) {
    int code = w.get();
    EXPECT_TRUE(code == 703) << code;
  }
  pool->ReleaseObject(a.Get());
  closer.join();
  a.Reset();
  EXPECT_EQ(gLiveObjects, 0);
}

// Close runs while the host is still inside a 150 ms creation; it has to end within 3 s, and the
// late object has to be destroyed rather than listed as free.
TEST(TsanPool, CloseWhileAnObjectIsBeingMadeEndsAndDestroysTheLateObject) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  host->slowMs = 150;
  auto def = PoolDef(4, 1, 1000);
  pool->Open(host.Get(), def.Get());
  ASSERT_TRUE(WaitFor([&] { return host->created >= 1; }));  // creation under way
  EXPECT_TRUE(EndsWithin([pool] { pool->Close(); }, 3s));
  EXPECT_TRUE(WaitFor([] { return gLiveObjects == 0; }));
  EXPECT_EQ(pool->FreeCount(), 0);
}

// Dropping the last reference to an open pool replaces Close here; the lambda holds its own copy
// of the shared pointer, so the reset runs on the helper thread.
TEST(TsanPool, DestroyingAnOpenPoolWhileAnObjectIsBeingMadeEnds) {
  auto host = QKMake<Host>();
  host->slowMs = 150;
  auto def = PoolDef(4, 1, 1000);
  auto pool = std::make_shared<TQKPtr<TQKResourcePool>>(QKMake<TQKResourcePool>());
  (*pool)->Open(host.Get(), def.Get());
  ASSERT_TRUE(WaitFor([&] { return host->created >= 1; }));
  EXPECT_TRUE(EndsWithin([pool] { pool->Reset(); }, 3s));
  EXPECT_TRUE(WaitFor([] { return gLiveObjects == 0; }));
}

// Four threads acquire and release in a tight loop while Close runs; Close ends within 5 s, and
// some threads are refused with ecStanPoolMustBeActive afterwards.
TEST(TsanPool, CloseEndsWhileOtherThreadsKeepAcquiring) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  auto def = PoolDef(2, 2, 200);
  pool->Open(host.Get(), def.Get());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto refused = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([pool, stop, refused] {
      for (int i = 0; i < 200000 && !*stop; ++i) {
        try {
          TQKPtr<IQKStanObject> o = pool->Acquire();
          pool->ReleaseObject(o.Get());
        } catch (const EQKException& e) {
          if (e.ErrorCode() == ecStanPoolMustBeActive) ++*refused;
        }
      }
    });
  std::this_thread::sleep_for(20ms);
  bool ended = EndsWithin([pool] { pool->Close(); }, 5s);
  *stop = true;
  for (auto& t : ts) t.join();
  EXPECT_TRUE(ended);
  EXPECT_GT(refused->load(), 0);
  EXPECT_TRUE(WaitFor([] { return gLiveObjects == 0; }));
}

// Each loan carries a serial that changes when the same object is lent again, so the stale first
// loan is refused without resetting the object or taking it from the second borrower.
TEST(TsanPool, ASecondReturnIsRefusedAndNeverTouchesTheNextBorrower) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  auto def = PoolDef(1, 1, 2000);
  pool->Open(host.Get(), def.Get());
  TQKPoolLoan first = pool->AcquireLoan();
  auto* obj = dynamic_cast<PoolObj*>(first.object.Get());
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(pool->ReleaseLoan(first));
  EXPECT_EQ(obj->returned, 1);
  TQKPoolLoan second = pool->AcquireLoan();  // the same object, lent again
  ASSERT_EQ(second.object.Get(), first.object.Get());
  EXPECT_NE(second.serial, first.serial);
  EXPECT_FALSE(pool->ReleaseLoan(first));  // the stale loan
  EXPECT_EQ(obj->returned, 1);             // the borrower's object was not reset
  EXPECT_EQ(pool->BusyCount(), 1);         // and is still lent to it
  EXPECT_EQ(pool->FreeCount(), 0);
  EXPECT_TRUE(pool->ReleaseLoan(second));
  // Through the pointer: an object not on loan is neither reset nor listed.
  pool->ReleaseObject(obj);
  EXPECT_EQ(obj->returned, 2);
  EXPECT_EQ(pool->FreeCount(), 1);
  first.object.Reset();
  second.object.Reset();
  pool->Close();
  EXPECT_EQ(gLiveObjects, 0);
}

// After registration and library start, each request creates a separate factory object.
TEST(Pool, FactoryMakesPools) {
  QKStanPoolRegister();
  QKLibraryStart();
  auto a = QKCreateInterface<IQKStanObjectFactory>();
  auto b = QKCreateInterface<IQKStanObjectFactory>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.Get(), b.Get());
}
