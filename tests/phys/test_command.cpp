// The physical command base through a scripted driver command: the state
// machine and its errors, the fetch arithmetic, array execution recovery,
// Define's merge rules, result-set sequences, abort and time-out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "phys/phys_fake_command.h"
#include "phys/phys_fake_driver.h"
#include "phys/phys_sql_fakes.h"
#include "stan/nzQKStanFactory.h"

namespace qk {
namespace {

using test::FakeColumn;
using test::TFakePhysCommand;
using test::TFakeResultSet;

// A fake connection that answers with a dialect (the preprocessor needs one).
class TCmdTestConnection : public test::TFakeConnection {
 public:
  using TFakeConnection::TFakeConnection;
  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override {
    if (!meta_) meta_ = TQKPtr<IQKPhysConnectionMetadata>(new test::TFakeMeta());
    return meta_;
  }

 private:
  TQKPtr<IQKPhysConnectionMetadata> meta_;
};

TQKPhysDriverClassPtr CmdDriverClass(test::TFakeScriptPtr script) {
  auto base = test::FakeDriverClass("CMDFAKE", script);
  auto c = std::make_shared<TQKPhysDriverClass>(*base);
  c->createConnection = [](TQKPhysDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h) {
    return TQKPtr<TQKPhysConnection>(new TCmdTestConnection(static_cast<test::TFakeDriver&>(d), h));
  };
  return c;
}

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// One result set of `n` rows of (ID int32, NAME string).
TFakeResultSet Rows(int n, int first = 1) {
  TFakeResultSet s;
  s.columns = {FakeColumn("ID", dtInt32), FakeColumn("NAME", dtAnsiString, 20)};
  for (int i = 0; i < n; ++i)
    s.rows.push_back({TQKValue(int32_t(first + i)), TQKValue(std::string("n") + std::to_string(first + i))});
  return s;
}

class CommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QKStanPoolRegister();
    QKStanDefRegister();
    QKStanAsyncRegister();
    QKLibraryStart();
  }
  void SetUp() override {
    mgr = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 0, 50}));
    iniPath = std::filesystem::temp_directory_path() /
              ("qk_phys_cmd_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(iniPath) << "";
    TQKPtr<IQKStanDefinitions> defs = mgr->DriverDefs();
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName(iniPath.string());
    mgr->RegisterDriverClass(CmdDriverClass(script));
    mgr->Open();
    def = TQKPtr<IQKStanConnectionDef>(new TQKConnectionDefStandalone());
    def->SetDriverID("CMDFAKE");
    conn = mgr->CreateConnection(def.Get());
    conn->Open();
    cmd = TQKPtr<TFakePhysCommand>(new TFakePhysCommand(
        *static_cast<TQKPhysConnection*>(dynamic_cast<TQKPhysConnection*>(conn.Get()))));
  }
  void TearDown() override {
    cmd.Reset();
    if (conn && conn->State() == csConnected) conn->Close();
    conn.Reset();
    def.Reset();
    mgr->Close(true);
    mgr.Reset();
    std::filesystem::remove(iniPath);
  }

  test::TFakeScriptPtr script = std::make_shared<test::TFakeScript>();
  TQKPtr<TQKPhysManager> mgr;
  TQKPtr<IQKStanConnectionDef> def;
  TQKPtr<IQKPhysConnection> conn;
  TQKPtr<TFakePhysCommand> cmd;
  std::filesystem::path iniPath;
};

TEST_F(CommandTest, IllegalCallsRaiseTheirNumbersAndLeaveTheStateUsable) {
  EXPECT_EQ(CodeOf([&] { cmd->Prepare(); }), 306);  // no text
  EXPECT_EQ(cmd->State(), cmdInactive);

  cmd->SetCommandText("SELECT ID, NAME FROM T");
  cmd->Prepare();
  EXPECT_EQ(cmd->State(), cmdPrepared);
  EXPECT_EQ(cmd->CommandKind(), skSelect);
  EXPECT_EQ(cmd->SourceObjectName(), "T");
  TQKDatSTable t("T");
  EXPECT_EQ(CodeOf([&] { cmd->Fetch(&t); }), 311);
  EXPECT_EQ(CodeOf([&] { cmd->Execute(); }), 310);
  EXPECT_EQ(cmd->State(), cmdPrepared);

  cmd->SetCommandText("INSERT INTO T (ID) VALUES (:ID)");
  cmd->Params()[0].SetArraySize(2);
  EXPECT_EQ(CodeOf([&] { cmd->Execute(3); }), 325);
  EXPECT_EQ(cmd->State(), cmdPrepared);  // validated before any state change
  EXPECT_EQ(CodeOf([&] { cmd->Define(&t); }), 308);
  cmd->Execute(2);
  EXPECT_EQ(cmd->RowsAffected(), 2);
  EXPECT_EQ(cmd->State(), cmdPrepared);
  cmd->CheckInvariants();

  conn->Close();
  cmd->SetCommandText("SELECT 1 FROM T");
  EXPECT_EQ(CodeOf([&] { cmd->Prepare(); }), 302);
  EXPECT_EQ(cmd->State(), cmdInactive);
}

TEST_F(CommandTest, FetchArithmetic) {
  struct Case {
    const char* what;
    TQKFetchMode mode;
    int32_t rowset, recsMax, rows;
    std::vector<int64_t> perFetch;  // RowsAffected of each Fetch until closed
    int expectedError;
  } cases[] = {
      {"on demand 120/50", fmOnDemand, 50, -1, 120, {50, 50, 20}, 0},
      {"all capped by RecsMax, no overshoot", fmAll, 50, 120, 200, {120}, 0},
      {"exact max, exact count", fmExactRecsMax, 50, 2, 2, {2}, 0},
      {"exact max, one row too many", fmExactRecsMax, 50, 1, 2, {}, 312},
      {"exact max, too few", fmExactRecsMax, 50, 3, 2, {}, 312},
      {"empty result", fmOnDemand, 50, -1, 0, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmd->Disconnect();
    cmd->script.sets = {Rows(c.rows)};
    cmd->FetchOptions()->SetMode(c.mode);
    cmd->FetchOptions()->SetRowsetSize(c.rowset);
    cmd->FetchOptions()->SetRecsMax(c.recsMax);
    cmd->SetCommandText("SELECT ID, NAME FROM T");
    TQKDatSManager m;
    TQKDatSTable* t = cmd->Define(&m, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Columns().Count(), 2);
    if (c.expectedError) {
      EXPECT_EQ(CodeOf([&] { cmd->Fetch(t); }), c.expectedError);
      EXPECT_EQ(cmd->State(), cmdOpen);
      continue;
    }
    std::vector<int64_t> got;
    while (cmd->State() == cmdOpen) {
      cmd->Fetch(t);
      got.push_back(cmd->RowsAffected());
    }
    EXPECT_EQ(got, c.perFetch);
    int64_t total = 0;
    for (int64_t n : c.perFetch) total += n;
    EXPECT_EQ(t->Rows().Count(), total);
    EXPECT_EQ(cmd->State(), cmdPrepared);  // AutoClose after the end of data
  }
}

TEST_F(CommandTest, ArrayExecutionRecoversPerErrorAction) {
  struct Handler : TQKComObject, IQKStanErrorHandler {
    TQKErrorAction action = eaSkip;
    int calls = 0;
    void* QueryInterface(const TQKGUID& iid) noexcept override {
      QK_QI(IQKStanErrorHandler);
      return TQKComObject::QueryInterface(iid);
    }
    void HandleError(IQKStanObject*, std::unique_ptr<EQKError>& e) override {
      ++calls;
      if (auto* a = dynamic_cast<EQKPhysArrayExecuteError*>(e.get())) a->Action = action;
    }
  };
  struct Case {
    TQKErrorAction action;
    int failCount;
    int64_t rows;
    TQKErrorAction ended;
    size_t executed;
  } cases[] = {
      {eaSkip, 1000, 9, eaExitSuccess, 9},
      {eaApplied, 1000, 10, eaExitSuccess, 9},
      {eaRetry, 1, 10, eaExitSuccess, 10},
      {eaExitFailure, 1000, 3, eaExitFailure, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.action));
    TQKPtr<Handler> h(new Handler);
    h->action = c.action;
    cmd->Disconnect();
    cmd->SetCommandText("INSERT INTO T (ID) VALUES (:ID)");
    cmd->Params()[0].SetArraySize(10);
    cmd->SetErrorHandler(h.Get());
    cmd->script.failingRows = {3};
    cmd->script.failCount = c.failCount;
    cmd->executedRows.clear();
    cmd->Execute(10, 0);
    EXPECT_EQ(cmd->RowsAffected(), c.rows);
    EXPECT_EQ(cmd->ErrorAction(), c.ended);
    EXPECT_EQ(cmd->executedRows.size(), c.executed);
    EXPECT_EQ(cmd->State(), cmdPrepared);
    cmd->SetErrorHandler(nullptr);
  }
  // No handler: the row's error goes on; the command stays usable.
  cmd->script.failCount = 1000;
  EXPECT_EQ(CodeOf([&] { cmd->Execute(10, 0); }), 9999);
  EXPECT_EQ(cmd->State(), cmdPrepared);
  // Nothing to do.
  cmd->calls.clear();
  cmd->Execute(3, 3);
  EXPECT_EQ(cmd->RowsAffected(), 0);
  EXPECT_TRUE(cmd->calls.empty());
  // A driver that cannot count.
  cmd->script.failingRows.clear();
  cmd->script.rowsPerSet = -1;
  cmd->Execute(2, 0);
  EXPECT_FALSE(cmd->RowsAffectedReal());
  EXPECT_EQ(cmd->RowsAffected(), 0);
}

TEST_F(CommandTest, DefineMergeRulesAndResultSetSequences) {
  cmd->script.sets = {Rows(3), Rows(2, 100)};
  cmd->SetCommandText("SELECT ID, NAME FROM T");
  TQKDatSManager m;
  cmd->Fetch(&m);
  ASSERT_EQ(m.Tables().Count(), 2);
  EXPECT_EQ(m.Tables().Items(0)->Rows().Count(), 3);
  EXPECT_EQ(m.Tables().Items(1)->Rows().Count(), 2);
  EXPECT_EQ(cmd->RowsAffected(), 5);
  EXPECT_FALSE(cmd->NextRecordSet());  // the caller's flag is restored
  EXPECT_EQ(cmd->State(), cmdPrepared);

  // Rely mode onto a given table when the manager holds a different one.
  cmd->script.sets = {Rows(1)};
  TQKDatSTable* other = m.Tables().Add("Other");
  other->SetSourceName("T");
  TQKDatSTable* mine = m.Tables().Add("Mine");
  mine->SetSourceName("X");
  cmd->Disconnect();
  EXPECT_EQ(CodeOf([&] { cmd->Define(&m, mine, mmRely); }), 313);
  // A failed define leaves no new table or column behind.
  EXPECT_EQ(mine->Columns().Count(), 0);
}

TEST_F(CommandTest, TimeOutLeavesTheCommandBusyUntilTheDriverReturns) {
  cmd->SetCommandText("INSERT INTO T (ID) VALUES (1)");
  cmd->script.holdWorker = true;
  cmd->script.canAbort = false;
  cmd->ResourceOptions()->SetAsyncCmdTimeout(50);
  int code = CodeOf([&] { cmd->Execute(); });
  EXPECT_EQ(code, 700);
  EXPECT_NE(cmd->State(), cmdPrepared);
  EXPECT_EQ(CodeOf([&] { cmd->Execute(); }), 326);
  cmd->ReleaseWorker();
  // The worker ends by itself and leaves the command prepared.
  for (int i = 0; i < 500 && cmd->State() != cmdPrepared; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(cmd->State(), cmdPrepared);
  cmd->script.holdWorker = false;
}

TEST_F(CommandTest, TsanPhysCommandAbortRacesCompletion) {
  cmd->SetCommandText("INSERT INTO T (ID) VALUES (1)");
  cmd->ResourceOptions()->SetAsyncCmdTimeout(60000);
  for (int i = 0; i < 50; ++i) {
    cmd->script.holdWorker = (i % 2) == 0;
    std::thread aborter([&] {
      if (cmd->script.holdWorker) cmd->WaitHolding();
      cmd->AbortJob(true);
    });
    try {
      cmd->Execute();
    } catch (const EQKError&) {
      // An aborted run may report the abort.
    }
    aborter.join();
    ASSERT_EQ(cmd->State(), cmdPrepared);
  }
}

}  // namespace
}  // namespace qk
