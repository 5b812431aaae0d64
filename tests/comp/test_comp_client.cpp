// Client components over fake physical objects: usage counting, temporary
// connections, connect failures, pooling, manager takeover, transactions,
// command text and parameters, prepare failures, completions and errors.
#include <gtest/gtest.h>

#include <thread>

#include "comp/nzQKCompClient.h"
#include "comp/comp_fake_phys.h"

namespace qk {
namespace {

using comptest::TFakePhysManager;
using comptest::TFakePhysScript;
using comptest::TFakePhysScriptPtr;
using comptest::TFakePhysCommand;

// Returns the code of an EQKException thrown by f, or 0 when f returns normally; other exceptions
// pass through.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Returns what() of any std::exception thrown by f, or an empty string when f returns normally.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Each test gets a fresh script and a fake driver manager registered as the process's driver
// manager; TearDown frees the component manager and removes the registration again.
class CompClient : public ::testing::Test {
 protected:
  void SetUp() override {
    QKLibraryStart();  // this thread is the main thread: login handlers run
    script = std::make_shared<TFakePhysScript>();
    // The manager is installed before AddDef, and FakeDef with Database=db1 is the definition most
    // tests connect through.
    mgr = QKMake<TFakePhysManager>(script);
    comptest::InstallFakePhysManager(mgr);
    mgr->AddDef("FakeDef", {"Database=db1"});
    while (TQKCompDispatcher::Instance().Pending() > 0) TQKCompDispatcher::Instance().Pump();
  }
  void TearDown() override {
    // The component manager is freed first, and the assertion then fails any test that left a
    // placed manager behind.
    QKCompFreeManager();
    ASSERT_EQ(QKManagerIfExists(), nullptr) << "a test left a placed manager behind";
    // Unregistering means the next test's SetUp installs the only factory.
    QKUnregisterFactory(IQKPhysManager::IID);
  }
  // Dereferences CommandIntf, so call it only on a prepared command; after a failed prepare the
  // interface is null.
  TFakePhysCommand& Phys(TQKCustomCommand& c) { return static_cast<TFakePhysCommand&>(*c.CommandIntf()); }

  TFakePhysScriptPtr script;
  TQKPtr<TFakePhysManager> mgr;
};

// ---------------------------------------------------------------------------
// Usage counting
// ---------------------------------------------------------------------------

TEST_F(CompClient, UsageCountOverTheCommandLifeCycle) {
  // keep is the connection's KeepConnection setting, and connectedAfterUnprepare is whether the
  // connection stays open once the last usage is released.
  struct Case {
    bool keep;
    bool connectedAfterUnprepare;
  };
  for (Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.keep);
    TQKConnection conn;
    conn.SetConnectionDefName("FakeDef");
    conn.SetKeepConnection(c.keep);
    TQKCommand cmd;
    cmd.SetConnection(&conn);
    cmd.SetCommandText("insert into t values (1)");

    // Prepare opens the closed connection on its own and takes two usage counts.
    cmd.Prepare();
    EXPECT_TRUE(conn.Connected());
    EXPECT_EQ(conn.UsageCount(), 2);  // acquired and attached
    cmd.Open();
    EXPECT_EQ(conn.UsageCount(), 2);
    cmd.Close();
    EXPECT_EQ(conn.UsageCount(), 2);
    // Unprepare gives back both counts; with KeepConnection off, the connection also closes.
    cmd.Unprepare();
    EXPECT_EQ(conn.UsageCount(), 0);
    EXPECT_EQ(conn.Connected(), c.connectedAfterUnprepare);

    // A second round opens again when the first closed.
    cmd.Prepare();
    EXPECT_TRUE(conn.Connected());
    EXPECT_EQ(conn.UsageCount(), 2);
    cmd.Unprepare();
    EXPECT_EQ(conn.UsageCount(), 0);
    EXPECT_EQ(conn.Connected(), c.connectedAfterUnprepare);
  }
}

TEST_F(CompClient, CountNeverGoesNegative) {
  TQKConnection conn;
  conn.SetConnectionDefName("FakeDef");
  conn.SetKeepConnection(false);
  TQKCustomConnection* p = &conn;
  // A release with nothing acquired leaves the count at 0 and does not change the pointer.
  QKManager().ReleaseConnection(p);  // nothing acquired
  EXPECT_EQ(conn.UsageCount(), 0);
  ASSERT_EQ(p, &conn);

  // Attach on a closed connection opens and counts; a release at 0 after a
  // plain Open closes it.
  TQKCommand cmd;
  cmd.SetConnection(&conn);
  // A plain Open connects but takes no usage count.
  conn.Open();
  EXPECT_EQ(conn.UsageCount(), 0);
  cmd.Prepare();
  EXPECT_EQ(conn.UsageCount(), 2);
  cmd.Unprepare();
  // The connection closes on the last release even though Open, not the command, connected it,
  // because KeepConnection is off.
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.UsageCount(), 0);
}

TEST_F(CompClient, TemporaryConnectionByNameLivesWhileInUse) {
  // With KeepConnections off, a temporary connection is freed when its last user releases it.
  QKManager().SetKeepConnections(false);
  TQKCommand cmd;
  cmd.SetConnectionName("FakeDef");
  cmd.SetCommandText("delete from t");
  ASSERT_EQ(QKManager().ConnectionCount(), 0);

  // Binding by name with no such connection makes the manager create a temporary one named after
  // the definition.
  cmd.Prepare();
  ASSERT_EQ(QKManager().ConnectionCount(), 1);
  TQKCustomConnection& temp = QKManager().Connections(0);
  EXPECT_TRUE(temp.Temporary());
  EXPECT_EQ(temp.ConnectionName(), "FakeDef");
  EXPECT_TRUE(temp.Connected());
  EXPECT_EQ(script->connects, 1);

  cmd.Unprepare();
  EXPECT_EQ(QKManager().ConnectionCount(), 0);  // freed on the last release
  EXPECT_EQ(script->disconnects, 1);

  // The same again works (no dangling pointer in the command).
  cmd.Execute();
  // Execute on an unprepared command prepares, connects and creates the temporary connection
  // again, so exactly one execute is counted.
  EXPECT_EQ(script->executes, 1);
  cmd.Unprepare();
  EXPECT_EQ(QKManager().ConnectionCount(), 0);
}

TEST_F(CompClient, TemporaryConnectionOfAFailedConnectIsFreed) {
  // The fake refuses the connect with code 9998, and the test checks that the temporary connection
  // is freed anyway.
  script->failConnect = true;
  TQKCommand cmd;
  cmd.SetConnectionName("FakeDef");
  EXPECT_EQ(CodeOf([&] { cmd.Prepare(); }), 9998);
  EXPECT_EQ(QKManager().ConnectionCount(), 0);
  EXPECT_FALSE(cmd.Prepared());
}

// ---------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------

TEST_F(CompClient, FailedConnectLeavesNoParentAndNoLoginPassword) {
  TQKConnection conn;
  conn.SetConnectionDefName("FakeDef");
  conn.SetParamValue("User_Name", "scott");
  // The login handler puts the password into the definition and opens the physical connection
  // itself.
  conn.OnLogin = [](TQKCustomConnection& c, IQKStanConnectionDef& def) {
    def.SetPassword("tiger");
    c.ConnectionIntf()->Open();
  };
  script->failConnect = true;
  EXPECT_EQ(CodeOf([&] { conn.Open(); }), 9998);
  // The fake records the password before it fails, which proves the login password reached the
  // driver.
  EXPECT_EQ(script->passwordAtOpen, "tiger");
  EXPECT_FALSE(conn.Connected());
  // After the failure, the definition has no parent, the password is gone and only the user's own
  // parameter remains.
  EXPECT_FALSE(conn.ConnectionDef().GetParent());
  EXPECT_TRUE(conn.ParamValue("Password").empty());
  EXPECT_EQ(conn.Params(), std::vector<std::string>{"User_Name=scott"});

  // The same login that succeeds also leaves no password behind.
  script->failConnect = false;
  conn.Open();
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(script->passwordAtOpen, "tiger");
  EXPECT_TRUE(conn.ParamValue("Password").empty());
  // A password the program stored itself stays.
  conn.Close();
  // Closing also leaves the definition without a parent.
  EXPECT_FALSE(conn.ConnectionDef().GetParent());
  // A password set by the program, with no login handler, reaches the driver and stays in the
  // params.
  conn.SetParamValue("Password", "own");
  conn.OnLogin = nullptr;
  conn.Open();
  EXPECT_EQ(script->passwordAtOpen, "own");
  EXPECT_EQ(conn.ParamValue("Password"), "own");
}

TEST_F(CompClient, UnknownDefinitionRaises254WithTheNameOnly) {
  TQKConnection conn;
  conn.SetConnectionDefName("Nowhere");
  // An unknown definition raises 254, and the message names only what was asked for.
  EXPECT_EQ(MessageOf([&] { conn.Open(); }),
            "[Qorvik][Comp][Clnt]-254. Definition with name [Nowhere] is not found");
  // A connection string given as a name never shows its secret.
  conn.SetConnectionDefName("DriverID=X;Password=s3cret");
  // When the name is a whole connection string, the message still carries code 254 but never the
  // password value.
  std::string m = MessageOf([&] { conn.Open(); });
  EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  EXPECT_NE(m.find("254"), std::string::npos);
}

TEST_F(CompClient, ParamsTextMasksSecrets) {
  TQKConnection conn;
  conn.SetParams({"Server=h", "User_Name=u", "Password=p4ss"});
  // ParamsText shows the password as *** while ParamValue still returns the real value.
  EXPECT_EQ(conn.ParamsText(), "Server=h\nUser_Name=u\nPassword=***");
  EXPECT_EQ(conn.ParamValue("Password"), "p4ss");
}

TEST_F(CompClient, DriverNameAndDefinitionNameShareOneSlot) {
  TQKConnection conn;
  conn.SetConnectionDefName("FakeDef");
  EXPECT_EQ(conn.ConnectionDefName(), "FakeDef");
  EXPECT_EQ(conn.DriverName(), "");
  // Setting a driver name clears the definition name, and setting a definition name clears the
  // driver name.
  conn.SetDriverName("FAKE");
  EXPECT_EQ(conn.ConnectionDefName(), "");
  EXPECT_EQ(conn.DriverName(), "FAKE");
  conn.Open();
  EXPECT_EQ(conn.ConnectionDef().GetDriverID(), "FAKE");
  // While connected, changing the definition name or the params raises ecCompConnInactive.
  EXPECT_EQ(CodeOf([&] { conn.SetConnectionDefName("FakeDef"); }), ecCompConnInactive);
  EXPECT_EQ(CodeOf([&] { conn.SetParams({"A=1"}); }), ecCompConnInactive);
}

TEST_F(CompClient, PooledDefinitionWithOwnParamsRaises507) {
  // Opening a pooled definition while the connection has extra params of its own raises 507, and
  // the definition gets no parent.
  auto pooled = mgr->AddDef("PoolDef", {"Pooled=True"});
  TQKConnection conn;
  conn.SetConnectionDefName("PoolDef");
  conn.SetParamValue("User_Name", "x");
  EXPECT_EQ(MessageOf([&] { conn.Open(); }),
            "[Qorvik][Comp][Clnt]-507. Connection cannot be pooled. Either is not named, either has additional params");
  EXPECT_FALSE(conn.ConnectionDef().GetParent());

  // With the params cleared, the connection opens on the named pooled definition itself, as
  // defUsed shows.
  conn.SetParams({});
  conn.Open();
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(script->defUsed, pooled.Get());  // the pool is keyed by the named definition
}

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------

TEST_F(CompClient, PlacedManagerTakesOverAndASecondRaises500) {
  TQKConnection conn;  // registers with the automatic manager
  conn.SetConnectionName("Main");
  TQKCustomManager* autoMgr = &QKManager();
  ASSERT_TRUE(autoMgr->AutoCreated());
  // KeepConnections is turned off here so the check below shows the placed manager taking the
  // setting over.
  autoMgr->SetKeepConnections(false);
  {
    TQKManager placed;
    EXPECT_EQ(&QKManager(), &placed);
    EXPECT_EQ(conn.Manager(), &placed);
    EXPECT_EQ(placed.FindConnection("main"), &conn);
    EXPECT_FALSE(placed.KeepConnections());

    // The connection's options now inherit from the placed manager.
    placed.FetchOptions()->SetRowsetSize(77);
    // Options not set on the connection come from the placed manager.
    EXPECT_EQ(conn.FetchOptions()->RowsetSize(), 77);

    // A second manager raises 500, and the first placed manager stays the current one.
    EXPECT_EQ(MessageOf([] { TQKManager second; }),
              "[Qorvik][Comp][Clnt]-500. Application must have only single QK manager");
    EXPECT_EQ(&QKManager(), &placed);
  }
  // The placed manager went: the connection still works and registers anew.
  EXPECT_EQ(QKManagerIfExists(), nullptr);
  conn.SetConnectionDefName("FakeDef");
  conn.Open();
  EXPECT_EQ(conn.Manager(), &QKManager());
  EXPECT_EQ(QKManager().FindConnection("Main"), &conn);
}

TEST_F(CompClient, ManagerActivation) {
  TQKManager m;
  int starts = 0, stops = 0;
  m.OnStartup = [&](TQKCustomManager&) { ++starts; };
  m.OnShutdown = [&](TQKCustomManager&) { ++stops; };
  EXPECT_FALSE(m.Active());
  m.Open();
  EXPECT_TRUE(m.Active());
  // A second Open of an active manager raises ecCompManagerInactive.
  EXPECT_EQ(CodeOf([&] { m.Open(); }), ecCompManagerInactive);
  TQKConnection conn;
  conn.SetConnectionDefName("FakeDef");
  conn.Open();
  // Closing the manager disconnects the connections it holds and fires OnShutdown once.
  m.Close();
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(CodeOf([&] { m.Close(); }), ecCompManagerActive);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);

  // Loading postpones activation.
  m.SetActiveAtRunTime(arActive);
  m.BeginLoading();
  m.SetActive(false);
  EXPECT_FALSE(m.Active());
  m.EndLoading();
  EXPECT_TRUE(m.Active());
}

TEST_F(CompClient, ConnectionNamesAreUnique) {
  TQKConnection a, b;
  a.SetConnectionName("X");
  // Names are compared without regard to case, so "x" clashes with "X".
  EXPECT_EQ(MessageOf([&] { b.SetConnectionName("x"); }),
            "[Qorvik][Comp][Clnt]-503. Connection name [x] must be unique");
  // A temporary connection not in use gives its name up.
  TQKCommand cmd;
  cmd.SetConnectionName("FakeDef");
  cmd.Prepare();
  cmd.Unprepare();  // kept: KeepConnections is on
  ASSERT_NE(QKManager().FindConnection("FakeDef"), nullptr);
  // A temporary connection that is kept but not in use gives its name up to a new connection.
  b.SetConnectionName("FakeDef");
  EXPECT_EQ(QKManager().FindConnection("FakeDef"), &b);
}

// ---------------------------------------------------------------------------
// Transactions and display names
// ---------------------------------------------------------------------------

TEST_F(CompClient, TransactionsNeedAnActiveConnection) {
  TQKConnection conn;
  // An unnamed connection shows as "$" followed by its address at 2 * sizeof(void*) characters,
  // e.g. 16 on a 64-bit build, then ": TQKConnection".
  std::string m = MessageOf([&] { conn.StartTransaction(); });
  // "$" and the address at full pointer width.
  std::string prefix = "[Qorvik][Comp][Clnt]-505. Connection [$";
  ASSERT_EQ(m.substr(0, prefix.size()), prefix) << m;
  EXPECT_EQ(m.substr(prefix.size() + 2 * sizeof(void*)), ": TQKConnection] must be active");
  conn.SetName("Conn1");
  // Once named, the connection shows its name instead of the address.
  EXPECT_EQ(MessageOf([&] { conn.Commit(); }), "[Qorvik][Comp][Clnt]-505. Connection [Conn1: TQKConnection] must be active");
  EXPECT_FALSE(conn.InTransaction());

  conn.SetConnectionDefName("FakeDef");
  conn.Open();
  // One commit and one rollback reach the fake, which leaves the connection out of any
  // transaction.
  conn.StartTransaction();
  EXPECT_TRUE(conn.InTransaction());
  conn.Commit();
  conn.StartTransaction();
  conn.Rollback();
  EXPECT_FALSE(conn.InTransaction());
  EXPECT_EQ(script->commits, 1);
  EXPECT_EQ(script->rollbacks, 1);
}

// ---------------------------------------------------------------------------
// Command text, parameters, macros
// ---------------------------------------------------------------------------

class CompCommand : public CompClient {
 protected:
  // The connection and command are made after the base SetUp so the fake manager is already
  // installed; TearDown frees the command before the connection, and only then runs the base
  // checks.
  void SetUp() override {
    CompClient::SetUp();
    conn = std::make_unique<TQKConnection>();
    conn->SetConnectionDefName("FakeDef");
    cmd = std::make_unique<TQKCommand>();
    cmd->SetConnection(conn.get());
  }
  void TearDown() override {
    cmd.reset();
    conn.reset();
    CompClient::TearDown();
  }
  std::unique_ptr<TQKConnection> conn;
  std::unique_ptr<TQKCommand> cmd;
};

TEST_F(CompCommand, TextChangeKeepsValuesOfSurvivingNames) {
  // Both :A and :B become parameters when the text is set.
  cmd->SetCommandText("update t set a = :A where b = :B");
  ASSERT_EQ(cmd->Params().Count(), 2);
  cmd->Params().ParamByName("A").SetAsInteger(1);
  cmd->Params().ParamByName("B").SetAsString("two");
  cmd->Prepare();
  int changed = 0;
  cmd->OnCommandChanged = [&](TQKCustomCommand&) { ++changed; };

  // :b matches B regardless of case and keeps "two", :C is new and null and A is dropped; the text
  // change also unprepares, which gives back the connection counts.
  cmd->SetCommandText("update t set c = :C where b = :b");
  EXPECT_FALSE(cmd->Prepared());
  EXPECT_GE(changed, 1);
  ASSERT_EQ(cmd->Params().Count(), 2);
  EXPECT_EQ(cmd->Params()[0].Name, "C");
  EXPECT_TRUE(cmd->Params()[0].IsNull());
  EXPECT_EQ(cmd->Params().ParamByName("B").AsString(), "two");
  EXPECT_EQ(cmd->Params().FindParam("A"), nullptr);
  EXPECT_EQ(conn->UsageCount(), 0);
}

TEST_F(CompCommand, TextChangeWithCreateFlagsOffTouchesNeitherParamsNorMacros) {
  // &T becomes a macro and :A a parameter.
  cmd->SetCommandText("select * from &T where a = :A");
  ASSERT_EQ(cmd->Params().Count(), 1);
  ASSERT_EQ(cmd->Macros().Count(), 1);
  cmd->Params()[0].SetAsInteger(5);
  // With both create flags off, the new text leaves the parameter and macro lists as they were,
  // values included.
  cmd->ResourceOptions()->SetParamCreate(false);
  cmd->ResourceOptions()->SetMacroCreate(false);
  cmd->SetCommandText("select * from x where b = :B and c = :C");
  ASSERT_EQ(cmd->Params().Count(), 1);
  EXPECT_EQ(cmd->Params()[0].Name, "A");
  EXPECT_EQ(cmd->Params()[0].AsInteger(), 5);
  ASSERT_EQ(cmd->Macros().Count(), 1);
  EXPECT_EQ(cmd->Macros().Items(0).Name(), "T");
}

TEST_F(CompCommand, PreparedCommandUsesThePhysicalParameterList) {
  cmd->SetCommandText("insert into t values (:A)");
  cmd->Params()[0].SetAsInteger(7);
  cmd->Prepare();
  TFakePhysCommand& phys = Phys(*cmd);
  // Once prepared, the command's parameter list is the physical command's own list, at the same
  // address.
  EXPECT_EQ(&cmd->Params(), &phys.params);  // adopted, not copied
  EXPECT_EQ(phys.params[0].AsInteger(), 7);
  cmd->Params()[0].SetAsInteger(8);
  cmd->Execute();
  cmd->Execute();
  EXPECT_EQ(&cmd->Params(), &phys.params);
  // Each execute runs one row, since times defaults to no array, so two executes record "8" twice.
  EXPECT_EQ(script->executedRowValues, (std::vector<std::string>{"8", "8"}));

  // Unprepare -> prepare keeps the values.
  cmd->Unprepare();
  EXPECT_EQ(cmd->Params()[0].AsInteger(), 8);
  cmd->Prepare();
  EXPECT_EQ(Phys(*cmd).params[0].AsInteger(), 8);
  // -1 because this new preparation has not executed yet.
  EXPECT_EQ(cmd->RowsAffected(), -1);
}

TEST_F(CompCommand, StoredProcedureKindDescribesAndKeepsValuesByName) {
  cmd->SetCommandText("myproc");
  // With ParamCreate off, only the fake's describe shapes the list; P2 keeps "kept" by name,
  // "Gone" is dropped and P1 arrives null.
  cmd->ResourceOptions()->SetParamCreate(false);
  cmd->Params().Add("P2", ftString, ptInput).SetAsString("kept");
  cmd->Params().Add("Gone", ftString, ptInput).SetAsString("x");
  cmd->SetCommandKind(skStoredProc);
  cmd->Prepare();
  ASSERT_EQ(cmd->Params().Count(), 2);
  EXPECT_EQ(cmd->Params()[0].Name, "P1");
  EXPECT_TRUE(cmd->Params()[0].IsNull());
  EXPECT_EQ(cmd->Params()[1].AsString(), "kept");
  EXPECT_EQ(cmd->CommandKind(), skStoredProc);
}

TEST_F(CompCommand, PrepareFailureLeavesTheCommandUnpreparedAndTheCountRestored) {
  cmd->SetCommandText("insert into t values (:A)");
  cmd->Params()[0].SetAsInteger(3);
  // The fake raises 9993, after which the command is unprepared, has no physical command, holds no
  // usage or client count and keeps its values.
  script->failPrepare = true;
  EXPECT_EQ(CodeOf([&] { cmd->Prepare(); }), 9993);
  EXPECT_FALSE(cmd->Prepared());
  EXPECT_EQ(cmd->CommandIntf(), nullptr);
  EXPECT_EQ(conn->UsageCount(), 0);
  EXPECT_EQ(cmd->Params()[0].AsInteger(), 3);
  EXPECT_EQ(conn->ClientCount(), 0);

  script->failPrepare = false;
  cmd->Prepare();
  // Once failPrepare is off, the same command prepares and takes its two counts.
  EXPECT_EQ(conn->UsageCount(), 2);
}

// ---------------------------------------------------------------------------
// Execute
// ---------------------------------------------------------------------------

TEST_F(CompCommand, ArrayExecuteIsCheckedBeforeAnythingIsBound) {
  cmd->SetCommandText("insert into t values (:A)");
  // An array size of 10 against 1000 times raises 325 before the fake is reached, so no execute or
  // row is recorded.
  cmd->Params().SetArraySize(10);
  for (int i = 0; i < 10; ++i) cmd->Params()[0].SetAsInteger(i, i);
  EXPECT_EQ(MessageOf([&] { cmd->Execute(1000, 0); }),
            "[Qorvik][Comp][Clnt]-325. Parameter [A] ArraySize is less than ATimes");
  EXPECT_EQ(script->executes, 0);
  EXPECT_TRUE(script->executedRowValues.empty());

  // Times 10 from offset 4 runs rows 4 to 9: six rows affected, with the values "4" to "9".
  cmd->Execute(10, 4);
  EXPECT_EQ(cmd->RowsAffected(), 6);
  EXPECT_EQ(script->executedRowValues, (std::vector<std::string>{"4", "5", "6", "7", "8", "9"}));

  cmd->Params().SetArraySize(1000);
  // After the array is resized to 1000, all 1000 rows run and the fake sees times 1000.
  cmd->Execute(1000, 0);
  EXPECT_EQ(cmd->RowsAffected(), 1000);
  EXPECT_EQ(script->lastTimes, 1000);
}

TEST_F(CompCommand, BlockingCompletionRunsOnceAlsoWhenItThrows) {
  cmd->SetCommandText("delete from t");
  int after = 0;
  cmd->AfterExecute = [&](TQKCustomCommand&) {
    ++after;
    throw std::runtime_error("handler failed");
  };
  // The handler's exception reaches the caller, the handler has run once and nothing is left
  // queued in the dispatcher.
  EXPECT_THROW(cmd->Execute(), std::runtime_error);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(TQKCompDispatcher::Instance().Pending(), 0u);
  cmd->AfterExecute = [&](TQKCustomCommand&) { ++after; };
  cmd->Execute();
  EXPECT_EQ(after, 2);
  // RowsAffected is 1 because the fake runs one row when no array size is given.
  EXPECT_EQ(cmd->RowsAffected(), 1);
}

TEST_F(CompCommand, AsyncCompletionComesThroughTheDispatcherOnce) {
  cmd->SetCommandText("delete from t");
  // In async mode the fake runs the execute on its worker thread.
  cmd->ResourceOptions()->SetAsyncCmdMode(amAsync);
  int after = 0;
  cmd->AfterExecute = [&](TQKCustomCommand& c) {
    ++after;
    EXPECT_EQ(c.RowsAffected(), 1);
    throw std::runtime_error("handler failed");
  };
  cmd->Execute();
  // The completion goes through the dispatcher, so AfterExecute has not run yet when Execute
  // returns.
  EXPECT_EQ(after, 0);
  // The worker reports from its own thread; the dispatcher brings it here.
  int32_t ran = 0;
  // This waits up to 200 rounds of 10 ms; the handler's exception comes out of PumpFor and counts
  // as the completion having run.
  for (int i = 0; i < 200 && ran == 0; ++i) {
    try {
      ran = TQKCompDispatcher::Instance().PumpFor(10);
    } catch (const std::runtime_error&) {
      ran = 1;
    }
  }
  EXPECT_EQ(after, 1);
  // After the worker is joined, Pump finds nothing more, so the completion ran exactly once.
  Phys(*cmd).Join();
  EXPECT_EQ(TQKCompDispatcher::Instance().Pump(), 0);
  EXPECT_EQ(after, 1);
}

TEST_F(CompCommand, AsyncCompletionOfAFreedCommandDoesNothing) {
  cmd->SetCommandText("delete from t");
  cmd->ResourceOptions()->SetAsyncCmdMode(amAsync);
  int after = 0;
  cmd->AfterExecute = [&](TQKCustomCommand&) { ++after; };
  cmd->Execute();
  // keep holds the physical command alive so its worker can still be joined after the component is
  // freed.
  TQKPtr<IQKPhysCommand> keep = cmd->CommandIntf();
  static_cast<TFakePhysCommand&>(*keep).Join();  // reported; the closure is queued
  cmd.reset();
  // The queued closure still runs, as Pump returns 1, but AfterExecute is not called for the freed
  // command.
  EXPECT_EQ(TQKCompDispatcher::Instance().Pump(), 1);
  EXPECT_EQ(after, 0);
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

TEST_F(CompCommand, ErrorsGoToTheCommandThenTheConnection) {
  cmd->SetCommandText("delete from t");
  cmd->Prepare();
  script->failExecute = true;

  // No command handler: the connection's sees it, with the command as initiator.
  IQKStanObject* seen = nullptr;
  // With no command handler, the connection's handler gets the error with the command as initiator
  // and replaces it.
  conn->OnError = [&](TQKCustomConnection&, IQKStanObject* initiator, std::unique_ptr<EQKError>& e) {
    seen = initiator;
    e = std::make_unique<EQKException>(1, "replaced by the connection");
  };
  EXPECT_EQ(MessageOf([&] { cmd->Execute(); }), "replaced by the connection");
  EXPECT_EQ(seen, static_cast<IQKStanObject*>(cmd.get()));

  // The command's handler comes first and may swallow.
  cmd->OnError = [&](TQKCustomCommand&, IQKStanObject*, std::unique_ptr<EQKError>& e) { e.reset(); };
  seen = nullptr;
  // The command's handler runs first and swallows the error, so the connection's handler never
  // sees it.
  EXPECT_NO_THROW(cmd->Execute());
  EXPECT_EQ(seen, nullptr);

  // Errors of the component itself take the same road.
  cmd->OnError = nullptr;
  conn->OnError = [&](TQKCustomConnection&, IQKStanObject*, std::unique_ptr<EQKError>& e) { e.reset(); };
  script->failExecute = false;
  // The new parameter holds fewer than 5 array rows, so the component raises 325 itself, the
  // connection's handler resets it and the fake is never called.
  cmd->Params().Add("A");
  const int before = script->executes;
  EXPECT_NO_THROW(cmd->Execute(5, 0));  // 325 swallowed: nothing ran
  EXPECT_EQ(script->executes, before);
}

// ---------------------------------------------------------------------------
// Binding by name and free notification
// ---------------------------------------------------------------------------

TEST_F(CompClient, CommandBoundByNameFindsTheConnectionAgain) {
  // The command is bound by the name "Main" only.
  TQKCommand cmd;
  cmd.SetConnectionName("Main");
  cmd.SetCommandText("delete from t");
  {
    TQKConnection first;
    first.SetConnectionName("Main");
    first.SetConnectionDefName("FakeDef");
    cmd.Prepare();
    EXPECT_EQ(first.UsageCount(), 2);
  }  // freed while the command is prepared: the command lets go
  EXPECT_FALSE(cmd.Prepared());
  EXPECT_EQ(QKManager().ConnectionCount(), 0);

  TQKConnection second;
  // "MAIN" matches regardless of case, and Execute finds this connection, prepares on it and takes
  // two counts.
  second.SetConnectionName("MAIN");
  second.SetConnectionDefName("FakeDef");
  cmd.Execute();
  EXPECT_EQ(second.UsageCount(), 2);
  EXPECT_EQ(script->executes, 1);
}

TEST_F(CompClient, CommandBoundByObjectIsUnboundWhenTheConnectionGoes) {
  TQKCommand cmd;
  cmd.SetCommandText("delete from t");
  auto conn = std::make_unique<TQKConnection>();
  conn->SetConnectionDefName("FakeDef");
  cmd.SetConnection(conn.get());
  cmd.Prepare();
  // When a connection bound by object is destroyed, the command loses the binding and its
  // preparation; a later Prepare raises ecCompConnNotFound.
  conn.reset();
  EXPECT_EQ(cmd.Connection(), nullptr);
  EXPECT_FALSE(cmd.Prepared());
  EXPECT_EQ(CodeOf([&] { cmd.Prepare(); }), ecCompConnNotFound);
}

TEST_F(CompClient, CommandWithAnUnknownConnectionNameRaises508) {
  TQKCommand cmd;
  // With no name set, GetConnection(true) raises 508 with empty brackets, while
  // GetConnection(false) just returns null.
  EXPECT_EQ(MessageOf([&] { (void)cmd.GetConnection(true); }),
            "[Qorvik][Comp][Clnt]-508. Connection [] does not found");
  cmd.SetConnectionName("Nobody");
  EXPECT_EQ(cmd.GetConnection(false), nullptr);
}

TEST_F(CompClient, ClosingTheConnectionUnpreparesItsCommands) {
  TQKConnection conn;
  conn.SetConnectionDefName("FakeDef");
  TQKCommand a, b;
  for (TQKCommand* c : {&a, &b}) {
    c->SetConnection(&conn);
    c->SetCommandText("select 1");
    // Each Open prepares and takes two counts, so the two commands hold 4.
    c->Open();
  }
  EXPECT_EQ(conn.UsageCount(), 4);
  // Closing the connection unprepares both commands and drops every count and client.
  conn.Close();
  EXPECT_FALSE(a.Prepared());
  EXPECT_FALSE(b.Prepared());
  EXPECT_EQ(conn.UsageCount(), 0);
  EXPECT_EQ(conn.ClientCount(), 0);
}

TEST_F(CompClient, LoadingPostponesConnectAndPrepare) {
  TQKConnection conn;
  conn.SetConnectionDefName("FakeDef");
  TQKCommand cmd;
  cmd.SetConnection(&conn);
  cmd.SetCommandText("delete from t");
  conn.BeginLoading();
  cmd.BeginLoading();
  // During loading, SetConnected and SetPrepared are only remembered; each takes effect at its own
  // EndLoading.
  conn.SetConnected(true);
  cmd.SetPrepared(true);
  EXPECT_FALSE(conn.Connected());
  EXPECT_FALSE(cmd.Prepared());
  conn.EndLoading();
  EXPECT_TRUE(conn.Connected());
  cmd.EndLoading();
  EXPECT_TRUE(cmd.Prepared());

  // ConnectedAtRunTime decides over the remembered value.
  TQKConnection other;
  other.SetConnectionDefName("FakeDef");
  // arInactive overrides the remembered SetConnected(true), so the connection stays closed after
  // loading.
  other.SetConnectedAtRunTime(arInactive);
  other.BeginLoading();
  other.SetConnected(true);
  other.EndLoading();
  EXPECT_FALSE(other.Connected());
}

}  // namespace
}  // namespace qk
