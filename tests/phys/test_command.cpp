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
  // CreateMetadata builds one TFakeMeta on its first call and returns that same object on every
  // later call. As a result, the command's preprocessor and its catalog lookups share one metadata
  // object. That object reads from this connection's `source`, which is why the tests can set
  // `source->fill` and read `source->last` through it.
  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override {
    if (!meta_)
      meta_ = TQKPtr<IQKPhysConnectionMetadata>(
          new test::TFakeMeta("Fake", TQKPtr<IQKPhysMetaInfoSource>(static_cast<IQKPhysMetaInfoSource*>(source.Get()))));
    return meta_;
  }
  // The catalog behind the metadata.
  TQKPtr<test::TFakeSource> source{new test::TFakeSource()};

 private:
  // Null until the first CreateMetadata call; after that it holds the metadata that every later
  // call returns.
  TQKPtr<IQKPhysConnectionMetadata> meta_;
};

// Copies the fake driver class registered under "CMDFAKE" and changes only its connection factory,
// so each connection the manager makes for that id is a TCmdTestConnection. The static_cast
// expects the driver handed in to be the fake driver that this class builds.
TQKPhysDriverClassPtr CmdDriverClass(test::TFakeScriptPtr script) {
  auto base = test::FakeDriverClass("CMDFAKE", script);
  auto c = std::make_shared<TQKPhysDriverClass>(*base);
  c->createConnection = [](TQKPhysDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h) {
    return TQKPtr<TQKPhysConnection>(new TCmdTestConnection(static_cast<test::TFakeDriver&>(d), h));
  };
  return c;
}

// Runs f and returns the ErrorCode of an EQKException it throws, or 0 when f returns normally;
// exceptions of any other type leave the test.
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
  // IDs run from first to first+n-1 and each NAME is "n" followed by its ID, so Rows(2, 100)
  // yields (100, "n100") and (101, "n101").
  for (int i = 0; i < n; ++i)
    s.rows.push_back({TQKValue(int32_t(first + i)), TQKValue(std::string("n") + std::to_string(first + i))});
  return s;
}

class CommandTest : public ::testing::Test {
 protected:
  // Registers the pool, definition and async factories and starts the library once per suite,
  // before SetUp builds any manager.
  static void SetUpTestSuite() {
    QKStanPoolRegister();
    QKStanDefRegister();
    QKStanAsyncRegister();
    QKLibraryStart();
  }
  void SetUp() override {
    // A fresh manager per test, with the same timing triple the manager tests name kManualTicks:
    // ticks only when a test calls them, idle drivers released at the first tick, and a 50 ms wait
    // in Close.
    mgr = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 0, 50}));
    // The process id in the name keeps parallel test processes apart; the file is written empty so
    // no driver definitions come from outside the test.
    iniPath = std::filesystem::temp_directory_path() /
              ("qk_phys_cmd_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(iniPath) << "";
    TQKPtr<IQKStanDefinitions> defs = mgr->DriverDefs();
    // The storage must point at the test's file before Open, which reads the driver definitions.
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName(iniPath.string());
    mgr->RegisterDriverClass(CmdDriverClass(script));
    mgr->Open();
    def = TQKPtr<IQKStanConnectionDef>(new TQKConnectionDefStandalone());
    def->SetDriverID("CMDFAKE");
    conn = mgr->CreateConnection(def.Get());
    conn->Open();
    // The command is built straight on the concrete connection, so the tests can reach the fake's
    // script, calls and executedRows.
    cmd = TQKPtr<TFakePhysCommand>(new TFakePhysCommand(
        *static_cast<TQKPhysConnection*>(dynamic_cast<TQKPhysConnection*>(conn.Get()))));
  }
  // Release order: the command first, then the connection (closed only if a test has not already
  // closed it), then the definition. The manager is closed with wait before release, so drivers
  // are gone before the ini file is removed.
  void TearDown() override {
    cmd.Reset();
    if (conn && conn->State() == csConnected) conn->Close();
    conn.Reset();
    def.Reset();
    mgr->Close(true);
    mgr.Reset();
    std::filesystem::remove(iniPath);
  }

  // Handed to CmdDriverClass in SetUp, so it has to exist before SetUp runs; hence the in-class
  // initializer.
  test::TFakeScriptPtr script = std::make_shared<test::TFakeScript>();
  TQKPtr<TQKPhysManager> mgr;
  TQKPtr<IQKStanConnectionDef> def;
  TQKPtr<IQKPhysConnection> conn;
  TQKPtr<TFakePhysCommand> cmd;
  std::filesystem::path iniPath;
};

TEST_F(CommandTest, IllegalCallsRaiseTheirNumbersAndLeaveTheStateUsable) {
  // With no text, Prepare fails and the command stays inactive.
  EXPECT_EQ(CodeOf([&] { cmd->Prepare(); }), ecPhysCommandTextEmpty);  // no text
  EXPECT_EQ(cmd->State(), cmdInactive);

  cmd->SetCommandText("SELECT ID, NAME FROM T");
  cmd->Prepare();
  EXPECT_EQ(cmd->State(), cmdPrepared);
  EXPECT_EQ(cmd->CommandKind(), skSelect);
  EXPECT_EQ(cmd->SourceObjectName(), "T");
  TQKDatSTable t("T");
  // Fetch needs an open command; a command that is only prepared is refused.
  EXPECT_EQ(CodeOf([&] { cmd->Fetch(&t); }), ecPhysCommandMustBeOpen);
  // A SELECT returns rows, so Execute refuses it and the command keeps its prepared state.
  EXPECT_EQ(CodeOf([&] { cmd->Execute(); }), ecPhysCannotExecuteRowSet);
  EXPECT_EQ(cmd->State(), cmdPrepared);

  cmd->SetCommandText("INSERT INTO T (ID) VALUES (:ID)");
  // Preprocessing the new text created the :ID parameter, so Params()[0] exists here.
  cmd->Params()[0].SetArraySize(2);
  // Asking for 3 rows when the parameter array holds 2 is rejected before any state changes.
  EXPECT_EQ(CodeOf([&] { cmd->Execute(3); }), ecPhysArraySizeTooSmall);
  EXPECT_EQ(cmd->State(), cmdPrepared);  // validated before any state change
  EXPECT_EQ(CodeOf([&] { cmd->Define(&t); }), ecPhysCommandMustReturnRows);
  // Running both array rows gives RowsAffected 2, and the command returns to prepared.
  cmd->Execute(2);
  EXPECT_EQ(cmd->RowsAffected(), 2);
  EXPECT_EQ(cmd->State(), cmdPrepared);
  cmd->CheckInvariants();

  conn->Close();
  cmd->SetCommandText("SELECT 1 FROM T");
  // Once the connection is closed, Prepare raises ecPhysConnectionMustBeActive and the command
  // does not leave the inactive state.
  EXPECT_EQ(CodeOf([&] { cmd->Prepare(); }), ecPhysConnectionMustBeActive);
  EXPECT_EQ(cmd->State(), cmdInactive);
}

TEST_F(CommandTest, GeneratedTextIsSentAsGenerated) {
  // Names the dialect quoted may hold what looks like a macro, a marker or an
  // escape; the generator's markers are already in the DBMS's form.
  const std::string text = "INSERT INTO [T!X] ([A&B], [{fn C}], [D:E]) VALUES (?, ?, ?)";
  // Rebuilds three integer input parameters named the way the generator names them. It runs before
  // SetCommandText, and the check after that call shows the text neither added nor replaced any
  // parameter.
  auto fill = [&] {
    cmd->Params().Clear();
    for (const char* n : {"NEW_P$_0", "NEW_P$_1", "NEW_P$_2"}) {
      TQKParam& p = cmd->Params().Add();
      p.Name = n;
      p.DataType = ftInteger;
      p.QKDataType = dtInt32;
      p.ParamType = ptInput;
    }
  };
  // Kind and generated flag are set before the text, so the text is taken as generated and is not
  // scanned for parameters or macros.
  cmd->SetCommandKind(skInsert);
  cmd->SetCommandTextGenerated(true);
  fill();
  cmd->SetCommandText(text);
  EXPECT_EQ(cmd->Params().Count(), 3);  // nothing created from the text
  EXPECT_EQ(cmd->Macros().Count(), 0);
  cmd->Prepare();
  EXPECT_EQ(cmd->PreparedText(), text);
  // calls.back() holds the driver's last recorded call; the driver's prepare received the text
  // byte for byte.
  EXPECT_EQ(cmd->calls.back(), "prepare:" + text);
  EXPECT_EQ(cmd->CommandKind(), skInsert);
  EXPECT_EQ(cmd->Params().Count(), 3);
  EXPECT_EQ(cmd->Params()[0].Name, "NEW_P$_0");
  cmd->Execute(1);
  EXPECT_EQ(cmd->RowsAffected(), 1);

  // Switching back disconnects; the same text is then an ordinary text whose
  // look-alikes are read as an escape (and the escape breaks the text).
  cmd->SetCommandTextGenerated(false);
  // Clearing the generated flag drops the command back to inactive.
  EXPECT_EQ(cmd->State(), cmdInactive);
  EXPECT_FALSE(cmd->CommandTextGenerated());
  cmd->SetCommandText("INSERT INTO T (A) VALUES (?)");
  cmd->SetCommandText(text);
  EXPECT_EQ(CodeOf([&] { cmd->Prepare(); }), ecPhysCharacterMissed);
}

TEST_F(CommandTest, StoredProcParamsAreDescribedFromTheCatalog) {
  auto* tc = dynamic_cast<TCmdTestConnection*>(conn.Get());
  ASSERT_NE(tc, nullptr);
  struct TArg {
    const char* name;  // nullptr: the unnamed return value
    int position, type;
    TQKDataType dt;
    int precision, scale, length;
  };
  static const TArg args[] = {
      {nullptr, 0, int(ptResult), dtInt32, 0, 0, 0},
      {"AMOUNT", 1, int(ptInput), dtFmtBCD, 18, 4, 0},
      {"NAME", 2, int(ptInputOutput), dtAnsiString, 0, 0, 40},
      {"ROWS", 3, int(ptOutput), dtCursorRef, 0, 0, 0},
  };
  // Answers only mkProcArgs requests; any other kind gets an empty table. Every row names schema
  // "dbo" and procedure "MYPROC", whatever the request asked for.
  tc->source->fill = [](const TQKPhysMetaInfoRequest& r, TQKDatSTable& t) {
    if (r.kind != mkProcArgs) return;
    for (const TArg& a : args) {
      TQKDatSRow* row = t.NewRow(false);
      row->SetValue("SCHEMA_NAME", TQKValue(std::string("dbo")));
      row->SetValue("PROC_NAME", TQKValue(std::string("MYPROC")));
      // The return value gets no PARAM_NAME; the command names that parameter "Result", as checked
      // below.
      if (a.name) row->SetValue("PARAM_NAME", TQKValue(std::string(a.name)));
      row->SetValue("PARAM_POSITION", TQKValue(int32_t(a.position)));
      row->SetValue("PARAM_TYPE", TQKValue(int32_t(a.type)));
      row->SetValue("PARAM_DATATYPE", TQKValue(int32_t(a.dt)));
      row->SetValue("PARAM_PRECISION", TQKValue(int32_t(a.precision)));
      row->SetValue("PARAM_SCALE", TQKValue(int32_t(a.scale)));
      row->SetValue("PARAM_LENGTH", TQKValue(int32_t(a.length)));
      t.AddRow(row);
    }
  };
  // describeProcs lets Prepare ask the catalog for the procedure's arguments.
  cmd->script.describeProcs = true;
  cmd->SetCommandKind(skStoredProc);
  cmd->SetCommandText("dbo.MyProc");
  EXPECT_EQ(cmd->Params().Count(), 0);  // a procedure name is not preprocessed
  cmd->Prepare();
  EXPECT_EQ(tc->source->last.kind, mkProcArgs);
  // The text was "dbo.MyProc", yet the request carries "DBO" and "MYPROC": the name is normalized
  // before the catalog is queried.
  EXPECT_EQ(tc->source->last.schema, "DBO");
  EXPECT_EQ(tc->source->last.object, "MYPROC");
  TQKParams& ps = cmd->Params();
  ASSERT_EQ(ps.Count(), 4);
  EXPECT_EQ(ps[0].Name, "Result");
  EXPECT_EQ(ps[0].ParamType, ptResult);
  EXPECT_EQ(ps[0].DataType, ftInteger);
  EXPECT_EQ(ps[1].Name, "AMOUNT");
  EXPECT_EQ(ps[1].Position, 1);
  EXPECT_EQ(ps[1].ParamType, ptInput);
  // The catalog types map as follows: dtFmtBCD gives ftFMTBcd with scale 4, dtAnsiString with
  // length 40 gives ftString of size 40, and dtCursorRef gives ftCursor.
  EXPECT_EQ(ps[1].DataType, ftFMTBcd);
  EXPECT_EQ(ps[1].NumericScale, 4);
  EXPECT_EQ(ps[2].ParamType, ptInputOutput);
  EXPECT_EQ(ps[2].DataType, ftString);
  EXPECT_EQ(ps[2].Size, 40u);
  EXPECT_EQ(ps[2].NumericScale, 0);
  EXPECT_EQ(ps[3].ParamType, ptOutput);
  EXPECT_EQ(ps[3].DataType, ftCursor);
  // A cursor argument makes the procedure one that returns a cursor.
  EXPECT_EQ(cmd->CommandKind(), skStoredProcWithCrs);

  // After Disconnect, a text of only blanks counts as empty, the same as "".
  cmd->Disconnect();
  cmd->SetCommandText("");
  cmd->SetCommandText("  ");
  EXPECT_EQ(CodeOf([&] { cmd->Prepare(); }), ecPhysCommandTextEmpty);
}

TEST_F(CommandTest, FetchArithmetic) {
  // perFetch is the RowsAffected after each Fetch until the command leaves cmdOpen. With rowset 50
  // and 120 rows, on demand gives 50, 50, 20. fmAll with RecsMax 120 over 200 rows reads 120 in
  // one call. fmExactRecsMax fails with the listed code when the row count is above or below
  // RecsMax.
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
    // Disconnect returns the command to inactive, so each case starts from its own script and
    // options.
    cmd->Disconnect();
    cmd->script.sets = {Rows(c.rows)};
    cmd->FetchOptions()->SetMode(c.mode);
    cmd->FetchOptions()->SetRowsetSize(c.rowset);
    cmd->FetchOptions()->SetRecsMax(c.recsMax);
    cmd->SetCommandText("SELECT ID, NAME FROM T");
    TQKDatSManager m;
    // With no table given, Define creates one in m from the result columns (ID, NAME) and leaves
    // the command open.
    TQKDatSTable* t = cmd->Define(&m, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Columns().Count(), 2);
    if (c.expectedError) {
      EXPECT_EQ(CodeOf([&] { cmd->Fetch(t); }), c.expectedError);
      // A failed exact-count fetch leaves the command open.
      EXPECT_EQ(cmd->State(), cmdOpen);
      continue;
    }
    std::vector<int64_t> got;
    // Fetch calls continue until AutoClose takes the command out of cmdOpen; an empty result still
    // costs one Fetch that reports 0.
    while (cmd->State() == cmdOpen) {
      cmd->Fetch(t);
      got.push_back(cmd->RowsAffected());
    }
    EXPECT_EQ(got, c.perFetch);
    int64_t total = 0;
    for (int64_t n : c.perFetch) total += n;
    // The table keeps rows across fetches, so its count is the sum of perFetch, e.g. 50+50+20=120.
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
    // Sets the case's action only on array-execute errors and counts every call; other errors go
    // on unchanged.
    void HandleError(IQKStanObject*, std::unique_ptr<EQKError>& e) override {
      ++calls;
      if (auto* a = dynamic_cast<EQKPhysArrayExecuteError*>(e.get())) a->Action = action;
    }
  };
  // Ten rows run and row 3 fails; rows 0 to 2 run before it, which is why an exit gives 3. A
  // failCount of 1000 fails the row on every try, and 1 fails it only once. Skip counts 9 of 9
  // run, Applied counts the failed row (10) though 9 ran, Retry runs all 10 on the second try, and
  // ExitFailure stops at 3.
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
    // Ten array rows starting at offset 0.
    cmd->Execute(10, 0);
    EXPECT_EQ(cmd->RowsAffected(), c.rows);
    EXPECT_EQ(cmd->ErrorAction(), c.ended);
    EXPECT_EQ(cmd->executedRows.size(), c.executed);
    EXPECT_EQ(cmd->State(), cmdPrepared);
    cmd->SetErrorHandler(nullptr);
  }
  // No handler: the row's error goes on; the command stays usable.
  cmd->script.failCount = 1000;
  // With no handler, the failing row's error reaches the caller with the fake's code, and the
  // command is still prepared afterwards.
  EXPECT_EQ(CodeOf([&] { cmd->Execute(10, 0); }), 9999);
  EXPECT_EQ(cmd->State(), cmdPrepared);
  // Nothing to do.
  cmd->calls.clear();
  // The offset equals the size, so no rows run, no driver call is recorded, and RowsAffected is 0.
  cmd->Execute(3, 3);
  EXPECT_EQ(cmd->RowsAffected(), 0);
  EXPECT_TRUE(cmd->calls.empty());
  // A driver that cannot count.
  cmd->script.failingRows.clear();
  // With rowsPerSet -1 the driver reports no count, so RowsAffectedReal is false and RowsAffected
  // reads 0.
  cmd->script.rowsPerSet = -1;
  cmd->Execute(2, 0);
  EXPECT_FALSE(cmd->RowsAffectedReal());
  EXPECT_EQ(cmd->RowsAffected(), 0);
}

TEST_F(CommandTest, DefineMergeRulesAndResultSetSequences) {
  cmd->script.sets = {Rows(3), Rows(2, 100)};
  cmd->SetCommandText("SELECT ID, NAME FROM T");
  TQKDatSManager m;
  // Fetching into a manager makes one table per result set (3 rows and 2 rows), and RowsAffected
  // totals them to 5.
  cmd->Fetch(&m);
  ASSERT_EQ(m.Tables().Count(), 2);
  EXPECT_EQ(m.Tables().Items(0)->Rows().Count(), 3);
  EXPECT_EQ(m.Tables().Items(1)->Rows().Count(), 2);
  EXPECT_EQ(cmd->RowsAffected(), 5);
  // NextRecordSet is used during the fetch and restored to the caller's false afterwards.
  EXPECT_FALSE(cmd->NextRecordSet());  // the caller's flag is restored
  EXPECT_EQ(cmd->State(), cmdPrepared);

  // Rely mode onto a given table when the manager holds a different one.
  cmd->script.sets = {Rows(1)};
  // "Other" has the result's source name T; "Mine" has X. Rely mode onto Mine therefore finds
  // metadata that does not match.
  TQKDatSTable* other = m.Tables().Add("Other");
  other->SetSourceName("T");
  TQKDatSTable* mine = m.Tables().Add("Mine");
  mine->SetSourceName("X");
  cmd->Disconnect();
  EXPECT_EQ(CodeOf([&] { cmd->Define(&m, mine, mmRely); }), ecPhysMetaInfoMismatch);
  // A failed define leaves no new table or column behind.
  EXPECT_EQ(mine->Columns().Count(), 0);
}

TEST_F(CommandTest, TimeOutLeavesTheCommandBusyUntilTheDriverReturns) {
  cmd->SetCommandText("INSERT INTO T (ID) VALUES (1)");
  cmd->script.holdWorker = true;
  cmd->script.canAbort = false;
  cmd->ResourceOptions()->SetAsyncCmdTimeout(50);
  int code = CodeOf([&] { cmd->Execute(); });
  // canAbort is false, so the timeout cannot stop the held driver call. Execute raises
  // ecStanTimeout while the command stays busy, and a second Execute is refused.
  EXPECT_EQ(code, ecStanTimeout);
  EXPECT_NE(cmd->State(), cmdPrepared);
  EXPECT_EQ(CodeOf([&] { cmd->Execute(); }), ecPhysActionInProgress);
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
  // Even rounds hold the worker, and the aborter waits until it is held, so AbortJob hits a
  // running driver call. Odd rounds let AbortJob race the call's completion. The 60000 timeout
  // means only the abort or completion ends a round.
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
    // Whichever side wins, the command must end prepared.
    ASSERT_EQ(cmd->State(), cmdPrepared);
  }
}

}  // namespace
}  // namespace qk
