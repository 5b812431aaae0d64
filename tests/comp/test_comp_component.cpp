// The component model (ownership, free notification, loading) and the
// main-thread dispatcher.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "comp/nzQKCompComponent.h"
#include "comp/nzQKCompDispatcher.h"

namespace qk {
namespace {

// TProbe appends "free <name>" from its destructor, "<watcher> saw <target> go" on opRemove and
// "loaded <name>" from Loaded to an optional shared log, so tests can check the order of these
// calls; with a null log it records nothing.
struct TProbe : TQKComponent {
  explicit TProbe(std::vector<std::string>* log = nullptr) : log_(log) {}
  ~TProbe() override {
    // BeginDestroy comes before the log entry, and this body runs before any base destructor, so
    // anything the base does in BeginDestroy is logged ahead of "free <name>".
    BeginDestroy();
    if (log_) log_->push_back("free " + Name());
  }
  std::string ClassName() const override { return "TProbe"; }
  void Notification(TQKComponent& c, TQKComponentOperation op) override {
    // Only opRemove is logged; every other operation is ignored.
    if (op == opRemove && log_) log_->push_back(Name() + " saw " + c.Name() + " go");
  }
  void Loaded() override {
    if (log_) log_->push_back("loaded " + Name());
  }
  std::vector<std::string>* log_;
};

TEST(CompComponent, OwnerFreesWhatItOwnsLastFirst) {
  std::vector<std::string> log;
  {
    TProbe owner(&log);
    owner.SetName("owner");
    owner.CreateOwned<TProbe>(&log).SetName("a");
    // b is kept by reference for the remove-and-reinsert below; a was created first, so it is
    // expected to be freed last.
    TProbe& b = owner.CreateOwned<TProbe>(&log);
    b.SetName("b");
    EXPECT_EQ(owner.ComponentCount(), 2);
    EXPECT_EQ(b.Owner(), &owner);
    // An owned component may be handed out again.
    std::unique_ptr<TQKComponent> mine = owner.RemoveComponent(b);
    EXPECT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(b.Owner(), nullptr);
    // After reinsertion b is again the later entry, which is why the expected order still frees b
    // before a.
    owner.InsertComponent(std::move(mine));
    EXPECT_EQ(owner.ComponentCount(), 2);
  }
  // The owner's own destructor body runs first, then its components go.
  EXPECT_EQ(log, (std::vector<std::string>{"free owner", "free b", "free a"}));
}

TEST(CompComponent, DestroyingAnOwnedComponentLeavesItsOwner) {
  TProbe owner;
  auto* c = new TProbe();  // owned below
  owner.InsertComponent(std::unique_ptr<TQKComponent>(c));
  delete c;  // allowed: it leaves the owner's list first
  // The direct delete leaves the count at zero, so owner's destructor later has nothing to free.
  EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(CompComponent, FreeNotificationTellsTheOtherSideOnce) {
  std::vector<std::string> log;
  TProbe watcher(&log);
  watcher.SetName("w");
  {
    TProbe target(&log);
    target.SetName("t");
    watcher.FreeNotification(target);
    watcher.FreeNotification(target);  // once is enough
  }
  // There is only one "saw" line despite two registrations, and it comes before "free t". TProbe's
  // destructor calls BeginDestroy before logging, so the watcher is told from BeginDestroy.
  EXPECT_EQ(log, (std::vector<std::string>{"w saw t go", "free t"}));
  log.clear();
  {
    TProbe target(&log);
    target.SetName("t2");
    watcher.FreeNotification(target);
    watcher.RemoveFreeNotification(target);
  }
  // After RemoveFreeNotification the watcher hears nothing, so only the target's own entry is
  // logged.
  EXPECT_EQ(log, (std::vector<std::string>{"free t2"}));
}

TEST(CompComponent, LoadingCallsLoadedAtTheOutermostEnd) {
  std::vector<std::string> log;
  TProbe p(&log);
  p.SetName("p");
  p.BeginLoading();
  // Loading nests: two BeginLoading calls need two EndLoading calls before Loaded runs.
  p.BeginLoading();
  EXPECT_TRUE(p.Loading());
  p.EndLoading();
  // The first EndLoading only lowers the depth, so Loaded has not run yet.
  EXPECT_TRUE(log.empty());
  p.EndLoading();
  EXPECT_FALSE(p.Loading());
  EXPECT_EQ(log, (std::vector<std::string>{"loaded p"}));
  p.EndLoading();  // unbalanced: ignored
  EXPECT_EQ(log.size(), 1u);
}

TEST(CompComponent, DisplayNameUsesTheFullPointerWidth) {
  TProbe p;
  std::string d = p.DisplayName();
  // An unnamed display name is '$', then the address with two hex digits per byte, then ":
  // TProbe". On a 64-bit build that is 1 + 16 + 8 = 25 characters.
  ASSERT_EQ(d.size(), 1 + 2 * sizeof(void*) + std::string(": TProbe").size()) << d;
  EXPECT_EQ(d[0], '$');
  p.SetName("n");
  EXPECT_EQ(p.DisplayName(), "n: TProbe");
}

TEST(CompDispatcher, RunsPostedWorkInOrderOnThePumpingThread) {
  TQKCompDispatcher& d = TQKCompDispatcher::Instance();
  // The dispatcher is a shared singleton, so earlier leftovers are drained first and the counts
  // below start from zero.
  d.Pump();
  std::vector<int> order;
  std::thread::id here = std::this_thread::get_id();
  int woken = 0;
  // The wakeup runs on the posting thread once per Post. woken is read only after join, so no lock
  // is needed.
  d.SetWakeup([&] { ++woken; });
  std::thread t([&] {
    for (int i = 0; i < 3; ++i)
      d.Post([&, i] {
        // Posted closures run only inside Pump, so they execute on the pumping thread and never on
        // t.
        EXPECT_EQ(std::this_thread::get_id(), here);
        order.push_back(i);
      });
  });
  t.join();
  // Cleared while woken is still alive, because the singleton outlives this test.
  d.SetWakeup(nullptr);
  EXPECT_EQ(woken, 3);
  // Pump returns how many closures it ran, here in posting order.
  EXPECT_EQ(d.Pump(), 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(CompDispatcher, AThrowingClosureRunsOnceAndLeavesTheRestQueued) {
  TQKCompDispatcher& d = TQKCompDispatcher::Instance();
  d.Pump();
  int first = 0, second = 0;
  d.Post([&] {
    ++first;
    throw std::runtime_error("x");
  });
  d.Post([&] { ++second; });
  // Pump rethrows the closure's exception. The throwing closure has already been taken off the
  // queue, so only the second one stays pending.
  EXPECT_THROW(d.Pump(), std::runtime_error);
  EXPECT_EQ(d.Pending(), 1u);
  EXPECT_EQ(d.Pump(), 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // Work posted by work waits for the next pump.
  d.Post([&] { d.Post([&] { ++second; }); });
  // The inner Post lands while the outer closure runs, so this pump runs only the outer one and
  // the next pump runs the inner one.
  EXPECT_EQ(d.Pump(), 1);
  EXPECT_EQ(d.Pump(), 1);
  EXPECT_EQ(second, 2);
  // With nothing queued, PumpFor runs nothing and returns 0.
  EXPECT_EQ(d.PumpFor(1), 0);
}

}  // namespace
}  // namespace qk
