// Driver manager lifecycle through the fake driver: registration, aliases,
// unlinked ids, connection hosts, idle unload, shut-down and pooling.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "phys/phys_fake_driver.h"
#include "stan/nzQKStanFactory.h"

namespace qk {
namespace {

using test::FakeDriverClass;
using test::TFakeScript;

// Ticks never come from the thread unless a test wants them; idle drivers go
// at the first tick; Close(wait) gives up after 50 ms.
constexpr TQKPhysManagerTimings kManualTicks{600000, 0, 50};

// Returns the ErrorCode of an EQKException thrown by f, or 0 when f returns normally.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Returns the Message of an EQKError thrown by f, or an empty string when f returns normally.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKError& e) {
    return e.Message();
  }
  return {};
}

TQKPtr<IQKStanConnectionDef> MakeDef(std::string_view driver, bool pooled = false) {
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  d->SetDriverID(driver);
  // Pool settings for the pooled tests: wait 300, one optimal item, growth by 1, at most 4 items.
  if (pooled) {
    d->SetPooled(true);
    d->SetAsInteger("POOL_MaxWaitForItemTime", 300);
    d->SetAsInteger("POOL_OptimalItems", 1);
    d->SetAsInteger("POOL_PoolGrowDelta", 1);
    d->SetAsInteger("POOL_MaximumItems", 4);
  }
  return d;
}

class ManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QKStanPoolRegister();
    QKStanDefRegister();
    QKLibraryStart();
  }
  // The test name in the file name gives each test its own driver file.
  void SetUp() override {
    mgr = TQKPtr<TQKPhysManager>(new TQKPhysManager(kManualTicks));
    // An empty driver file of our own, so no file of the machine is read.
    iniPath = std::filesystem::temp_directory_path() /
              ("qk_phys_drivers_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini");
    WriteIni("");
  }
  void TearDown() override {
    // The manager is released before its driver file is removed.
    mgr.Reset();
    std::filesystem::remove(iniPath);
  }
  // Rewrites the file and points the storage at it again; this must come before Open, and again
  // after a test replaces the manager.
  void WriteIni(const std::string& text) {
    std::ofstream(iniPath) << text;
    TQKPtr<IQKStanDefinitions> defs = mgr->DriverDefs();
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName(iniPath.string());
  }
  TQKPtr<TQKPhysManager> mgr;
  std::shared_ptr<TFakeScript> script = std::make_shared<TFakeScript>();
  std::filesystem::path iniPath;
};

TEST_F(ManagerTest, RegistrationBeforeOpenTakesEffectAtOpen) {
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  // Before Open, CreateDriver with false returns an empty pointer, while with true it raises
  // ecPhysManagerStateRequired, as DriverCount does.
  EXPECT_FALSE(mgr->CreateDriver("FAKE", false));
  EXPECT_EQ(CodeOf([&] { mgr->CreateDriver("FAKE", true); }), ecPhysManagerStateRequired);
  EXPECT_EQ(CodeOf([&] { mgr->DriverCount(); }), ecPhysManagerStateRequired);
  mgr->Open();
  EXPECT_EQ(mgr->DriverCount(), 1);
  TQKPtr<IQKPhysDriver> d = mgr->CreateDriver("fake");  // ids ignore case
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DriverID(), "FAKE");
  EXPECT_EQ(d->State(), drsActive);
  EXPECT_EQ(script->driversMade.load(), 1);
  // The same id returns the same driver object for as long as the host keeps it.
  EXPECT_EQ(mgr->CreateDriver("FAKE").Get(), d.Get());  // one object per host
}

TEST_F(ManagerTest, RegistrationAfterOpenIsUsableAtOnceAndTwiceIs318) {
  mgr->Open();
  EXPECT_EQ(mgr->DriverCount(), 0);
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  EXPECT_TRUE(mgr->CreateDriver("FAKE"));
  // Registering the same id twice raises ecPhysBadState; a second Open raises
  // ecPhysManagerStateRequired.
  EXPECT_EQ(CodeOf([&] { mgr->RegisterDriverClass(FakeDriverClass("FAKE", script)); }), ecPhysBadState);
  EXPECT_EQ(CodeOf([&] { mgr->Open(); }), ecPhysManagerStateRequired);
}

TEST_F(ManagerTest, BaseDriverIDMakesASecondDriverWithItsOwnDefinition) {
  // Section X names FAKE as its base, which gives a second driver id with its own definition. X
  // sets VendorHome and inherits VendorLib from FAKE's section.
  WriteIni("[FAKE]\nVendorLib=libfake.so\n\n[X]\nBaseDriverID=FAKE\nVendorHome=/opt/x\n");
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  ASSERT_EQ(mgr->DriverCount(), 2);
  EXPECT_EQ(mgr->DriverIDs(0), "FAKE");
  EXPECT_EQ(mgr->DriverIDs(1), "X");
  TQKPtr<IQKPhysDriver> fake = mgr->CreateDriver("FAKE");
  TQKPtr<IQKPhysDriver> x = mgr->CreateDriver("X");
  ASSERT_TRUE(fake && x);
  EXPECT_NE(fake.Get(), x.Get());
  EXPECT_EQ(x->DriverID(), "X");
  EXPECT_EQ(script->driversMade.load(), 2);
  auto* xd = dynamic_cast<TQKPhysDriver*>(x.Get());
  ASSERT_TRUE(xd->Host()->Definition());
  EXPECT_EQ(xd->Host()->BaseDriverID(), "FAKE");
  EXPECT_EQ(xd->Host()->Definition()->GetAsString("VendorHome"), "/opt/x");
  // The base definition is the alias's parent.
  EXPECT_EQ(xd->Host()->Definition()->GetAsString("VendorLib"), "libfake.so");
  // A connection definition naming the alias gets the alias's driver.
  TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(MakeDef("X").Get());
  EXPECT_EQ(c->Driver().Get(), x.Get());
}

TEST_F(ManagerTest, UnlinkedAndUnknownDriverIDs) {
  WriteIni("[GHOST]\nVendorLib=libghost.so\n");
  mgr->Open();
  // GHOST has a definition but no registered class, so the message carries both lines below; NOPE
  // is unknown to both CreateDriver and CreateConnection.
  std::string msg = MessageOf([&] { mgr->CreateDriver("GHOST"); });
  EXPECT_NE(msg.find("-333. Driver [GHOST] entry point is not registered."), std::string::npos) << msg;
  EXPECT_NE(msg.find("driver [GHOST] main unit is not linked"), std::string::npos) << msg;
  EXPECT_EQ(CodeOf([&] { mgr->CreateDriver("NOPE"); }), ecPhysDriverNotRegistered);
  EXPECT_EQ(CodeOf([&] { mgr->CreateConnection(MakeDef("NOPE").Get()); }), ecPhysDriverNotRegistered);
}

TEST_F(ManagerTest, OneConnectionHostPerDefinitionObject) {
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  TQKPtr<IQKStanConnectionDef> a = MakeDef("FAKE"), b = MakeDef("FAKE");
  // Hosts are kept per definition object, not per name: a and b share the name "Same" yet get
  // different hosts.
  a->SetName("Same");
  b->SetName("Same");
  auto c1 = mgr->CreateConnection(a.Get());
  auto c2 = mgr->CreateConnection(a.Get());
  auto c3 = mgr->CreateConnection(b.Get());
  auto host = [](const TQKPtr<IQKPhysConnection>& c) {
    return dynamic_cast<TQKPhysConnection*>(c.Get())->Host().get();
  };
  EXPECT_NE(c1.Get(), c2.Get());
  EXPECT_EQ(host(c1), host(c2));
  EXPECT_NE(host(c1), host(c3));
  // LiveConnections counts the connection objects that are alive, and it drops once c2 is
  // released.
  EXPECT_EQ(host(c1)->LiveConnections(), 2);
  c2.Reset();
  EXPECT_EQ(host(c1)->LiveConnections(), 1);
  // A connection string makes a private definition each time.
  auto s = mgr->CreateConnection("DriverID=FAKE;Database=x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ConnectionDef()->GetDatabase(), "x");
}

TEST_F(ManagerTest, IdleDriverIsReleasedByTheTickAndMadeAgainOnDemand) {
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(MakeDef("FAKE").Get());
  auto* host = dynamic_cast<TQKPhysDriver*>(c->Driver().Get())->Host().get();
  // The tick leaves a driver that is in use. Once the last connection goes, the host is idle and
  // the driver still lives; the next tick unloads it to registered, and CreateDriver builds it
  // anew.
  mgr->Tick();
  EXPECT_EQ(host->State(), drsActive);  // in use: the tick leaves it
  c.Reset();
  EXPECT_EQ(host->State(), drsIdle);
  EXPECT_EQ(script->driversLive.load(), 1);
  mgr->Tick();
  EXPECT_EQ(host->State(), drsRegistered);
  EXPECT_EQ(script->driversLive.load(), 0);
  EXPECT_TRUE(mgr->CreateDriver("FAKE"));
  EXPECT_EQ(script->driversMade.load(), 2);
}

TEST_F(ManagerTest, IdleTimeoutIsHonoured) {
  // An idle time of 3600000 ms (one hour) keeps the idle driver through the tick.
  mgr = TQKPtr<TQKPhysManager>(new TQKPhysManager({600000, 3600000, 50}));
  WriteIni("");
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  mgr->CreateDriver("FAKE").Reset();
  mgr->Tick();
  EXPECT_EQ(script->driversLive.load(), 1);  // idle, but not for an hour
}

TEST_F(ManagerTest, CloseOnAnInactiveManagerEndsInactive) {
  std::vector<TQKPhysManagerState> seen;
  mgr->OnStateChange = [&](TQKPhysManager& m) { seen.push_back(m.State()); };
  // Close with wait on a manager never opened leaves it inactive, and Open still works afterwards.
  mgr->Close(true);
  EXPECT_EQ(mgr->State(), msInactive);
  mgr->Open();
  EXPECT_EQ(mgr->State(), msActive);
}

TEST_F(ManagerTest, CloseWithWaitWhileAConnectionIsHeldRaises334ThenCompletes) {
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(MakeDef("FAKE").Get());
  c->Open();
  // The open connection holds the driver past the 50 ms wait, so Close raises the shutdown
  // timeout. The manager is left stopping, the connection is force-disconnected and new
  // connections are refused.
  std::string msg = MessageOf([&] { mgr->Close(true); });
  EXPECT_NE(msg.find("-334. QKPhysManager shutdown timeout."), std::string::npos) << msg;
  EXPECT_EQ(mgr->State(), msStopping);
  EXPECT_EQ(c->State(), csDisconnected);  // the driver force-disconnected it
  EXPECT_EQ(CodeOf([&] { mgr->CreateConnection(MakeDef("FAKE").Get()); }), ecPhysManagerStateRequired);
  c.Reset();  // the last user goes: the close completes in the background
  // Releasing c lets the close finish in the background; WaitInactive allows up to 10000 ms.
  EXPECT_TRUE(mgr->WaitInactive(10000));
  EXPECT_EQ(script->driversLive.load(), 0);
  // A later Open registers the implementation again.
  mgr->Open();
  EXPECT_TRUE(mgr->CreateDriver("FAKE"));
}

TEST_F(ManagerTest, FinalReleaseWithoutCloseStopsEverything) {
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  { auto c = mgr->CreateConnection(MakeDef("FAKE").Get()); }
  // Releasing the manager without Close still unloads every driver.
  mgr.Reset();
  EXPECT_EQ(script->driversLive.load(), 0);
}

TEST_F(ManagerTest, ConnectionOutlivingTheManagerIsSafe) {
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(MakeDef("FAKE").Get());
  // The connection object outlives the manager; releasing it afterwards leaves no connection or
  // driver alive.
  mgr.Reset();  // waits the 50 ms shut-down time, then lets go
  EXPECT_EQ(script->connectionsLive.load(), 1);
  c.Reset();
  EXPECT_EQ(script->connectionsLive.load(), 0);
  EXPECT_EQ(script->driversLive.load(), 0);
}

TEST_F(ManagerTest, PooledDefinitionReportsTheCreateErrorIn708) {
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  script->failCreateConnection = true;
  // The pool's create failure arrives as -708 and carries the fake's own message.
  std::string msg = MessageOf([&] { mgr->CreateConnection(MakeDef("FAKE", true).Get()); });
  EXPECT_NE(msg.find("-708."), std::string::npos) << msg;
  EXPECT_NE(msg.find("fake: cannot make a connection"), std::string::npos) << msg;
  mgr->Close(false);
}

TEST_F(ManagerTest, PooledConnectionGoesBackToThePoolConnected) {
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  TQKPtr<IQKStanConnectionDef> def = MakeDef("FAKE", true);
  IQKPhysConnection* first;
  {
    TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(def.Get());
    ASSERT_TRUE(c);
    // Taking a connection from the pool opens it.
    EXPECT_EQ(c->State(), csConnected);  // opened when taken from the pool
    first = c.Get();
  }
  // Released, it goes back to the pool still connected, and taking again causes no disconnect.
  EXPECT_EQ(first->State(), csConnected);
  TQKPtr<IQKPhysConnection> again = mgr->CreateConnection(def.Get());
  EXPECT_EQ(script->disconnects.load(), 0);
  again.Reset();
  mgr->Close(true);
  EXPECT_EQ(mgr->State(), msInactive);
}

// A handler that swallows every error it is given.
class TSwallowAll final : public TQKComObject, public IQKStanErrorHandler {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanErrorHandler);
    return TQKComObject::QueryInterface(iid);
  }
  // Records the code of an EQKException and resets e, so the error is swallowed.
  void HandleError(IQKStanObject*, std::unique_ptr<EQKError>& e) override {
    if (auto* q = dynamic_cast<EQKException*>(e.get())) codes.push_back(q->ErrorCode());
    e.reset();
  }
  std::vector<int> codes;
};

// A nested start needs a savepoint the DBMS cannot make. When an error
// handler swallows error 303 the start aborts silently: no savepoint level
// that does not exist is recorded, so one rollback ends the transaction.
TEST_F(ManagerTest, SwallowedSavepointErrorRecordsNoSavepoint) {
  // Savepoints are enabled and auto-commit is off, so the second StartTransaction asks for a
  // savepoint.
  script->caps.savepoints = true;
  script->caps.autoCommit = false;
  script->baseSavepoints = true;
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  TQKPtr<IQKStanConnectionDef> def = MakeDef("FAKE");
  TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(def.Get());
  TQKPtr<TSwallowAll> handler(new TSwallowAll);
  c->SetErrorHandler(handler.Get());
  c->Open();
  c->StartTransaction();
  // The handler receives ecPhysCapabilityNotSupported and the start ends in EQKAbort.
  EXPECT_THROW(c->StartTransaction(), EQKAbort);
  EXPECT_EQ(handler->codes, std::vector<int>{ecPhysCapabilityNotSupported});
  // Only the first transaction is open, so a single Rollback ends it.
  EXPECT_TRUE(c->InTransaction());
  c->Rollback();
  EXPECT_FALSE(c->InTransaction());
  c->SetErrorHandler(nullptr);
  c->Close();
}

// Many threads make and drop connections while the idle thread ticks every
// millisecond and unloads every driver it finds idle.
TEST(TsanPhysManager, ConnectionsComeAndGoWhileTheTickUnloadsDrivers) {
  QKStanDefRegister();
  QKLibraryStart();
  auto script = std::make_shared<TFakeScript>();
  script->caps.autoCommit = false;
  // A tick every millisecond, idle drivers released at the first tick, and up to 10000 ms for
  // Close to wait.
  TQKPtr<TQKPhysManager> mgr(new TQKPhysManager({1, 0, 10000}));
  mgr->DriverDefs()->GetStorage()->SetGlobalFileName("");
  // A path that does not exist, so no driver definitions are read.
  mgr->DriverDefs()->GetStorage()->SetFileName("/nonexistent/qk_phys_stress.ini");
  mgr->RegisterDriverClass(FakeDriverClass("FAKE", script));
  mgr->Open();
  TQKPtr<IQKStanConnectionDef> shared = MakeDef("FAKE");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      TQKPtr<IQKStanConnectionDef> own = MakeDef("FAKE");
      for (int i = 0; i < 150; ++i) {
        try {
          // Six threads run 150 rounds each; (i + t) % 2 alternates between the shared definition,
          // whose host every thread uses, and the thread's own one.
          TQKPtr<IQKPhysConnection> c = mgr->CreateConnection((i + t) % 2 ? shared.Get() : own.Get());
          c->Open();
          c->StartTransaction();
          if (i % 3 == 0) c->Driver()->ConnectionCount();
          c->Commit();
          c->Close();
          if (i % 5 == 0) mgr->CreateDriver("FAKE");
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every connection is gone once the threads join, and Close with wait unloads every driver.
  EXPECT_EQ(script->connectionsLive.load(), 0);
  mgr->Close(true);
  EXPECT_EQ(mgr->State(), msInactive);
  EXPECT_EQ(script->driversLive.load(), 0);
}

}  // namespace
}  // namespace qk
