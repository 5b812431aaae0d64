// The test manager: registries, matrix, the timed run loop, progress, stop,
// connecting and disconnecting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "benchmark/QKSpeedBase.h"
#include "benchmark/QKSpeedTests.h"
#include "speed_fixtures.h"

namespace qkt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Computes a×b/c rounded half away from zero. For example, 100/8 = 12.5 gives 13 and −12.5 gives
// −13; 100/200 = 0.5 gives 1; 100/201 ≈ 0.4975 gives 0. A zero divisor yields −1.
TEST(SpeedMulDiv, RoundsHalvesAwayFromZero) {
  struct Case { int64_t a, b, c, want; };
  const Case cases[] = {
      {0, 100, 3, 0},   {1, 100, 3, 33},   {2, 100, 3, 67},  {3, 100, 3, 100},
      {1, 100, 8, 13},  {-1, 100, 8, -13}, {1, -100, 8, -13}, {-1, -100, 8, 13},
      {1, 100, 200, 1}, {1, 100, 201, 0},  {5, 7, 0, -1},
      {2000000000, 2000000000, 1000000000, 4000000000},  // exact wide intermediate
  };
  for (const Case& c : cases)
    EXPECT_EQ(QKSpeedMulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

// Seconds always print with four decimals and the given separator: 12.34567 becomes "12,3457".
// 0.00005 lies on the rounding boundary, so only its length of 6 is checked.
TEST(SpeedFormat, SecondsWithFourDecimalsAndTheSettingsSeparator) {
  EXPECT_EQ(QKSpeedFormatSeconds(0.0012345, '.'), "0.0012");
  EXPECT_EQ(QKSpeedFormatSeconds(0.00005, '.').size(), 6u);
  EXPECT_EQ(QKSpeedFormatSeconds(12.34567, ','), "12,3457");
  EXPECT_EQ(QKSpeedFormatSeconds(0.0, '.'), "0.0000");
  EXPECT_EQ(QKSpeedFormatSeconds(3.0, '.'), "3.0000");
}

class SpeedManagerTest : public SpeedTest {
 protected:
  // Tests A, B, C; subjects X, Y; B excluded for Y.
  void Register(TQKSpeedTestManager& m, int32_t times = 2) {
    m.RegisterTest(QKSpeedTestClass<TTestA>(), times);
    m.RegisterTest(QKSpeedTestClass<TTestB>(), times);
    m.RegisterTest(QKSpeedTestClass<TTestC>(), times);
    m.RegisterDataSet(QKSpeedDataSetClass<TSubjX>());
    m.RegisterDataSet(QKSpeedDataSetClass<TSubjY>());
    m.RegisterExclusion(QKSpeedTestClass<TTestB>(), QKSpeedDataSetClass<TSubjY>());
  }
  // Records the manager's events.
  void Watch(TQKSpeedTestManager& m) {
    m.OnStart = [this](TQKSpeedTestManager*) { events.push_back("start"); };
    m.OnFinish = [this](TQKSpeedTestManager*) { events.push_back("finish"); };
    m.OnProgress = [this](TQKSpeedTestManager*, TQKSpeedCustomTest* t, int p) {
      percents.push_back(p);
      events.push_back("progress");
      progressTests.push_back(t);
    };
    m.OnError = [this](TQKSpeedTestManager*, const std::exception& e) {
      errors.push_back(QKExceptionDisplayText(e));
    };
  }
  std::vector<std::string> events, errors;
  std::vector<int> percents;
  std::vector<TQKSpeedCustomTest*> progressTests;
};

TEST_F(SpeedManagerTest, RegistriesAndMatrixLayout) {
  TQKSpeedTestManager m;
  Register(m, 7);
  // Registering a subject creates its connection at once, one per subject.
  EXPECT_THAT(gLog, ElementsAre("X:CreateConnection", "Y:CreateConnection"));
  EXPECT_EQ(m.TestCount(), 3);
  EXPECT_EQ(m.DataSetCount(), 2);
  EXPECT_EQ(m.IndexOfTest(QKSpeedTestClass<TTestC>()), 2);
  EXPECT_EQ(m.IndexOfTest(QKSpeedTestClass<TTestD>()), -1);
  EXPECT_EQ(m.IndexOfDataSet(QKSpeedDataSetClass<TSubjY>()), 1);
  EXPECT_EQ(m.IndexOfDataSet(QKSpeedDataSetClass<TSubjArr>()), -1);
  EXPECT_EQ(m.TestTimes(1), 7);
  EXPECT_EQ(m.Tests(0)->ClassName(), "TTestA");
  EXPECT_NE(m.Connections(0), m.Connections(1));
  // Cells exist only after BuildMatrix; until then Instances throws rather than returning null.
  EXPECT_THROW(m.Instances(0, 0), EQKSpeedError);  // no matrix yet
  EXPECT_THROW(m.Tests(3), EQKSpeedError);

  m.BuildMatrix();
  ASSERT_TRUE(m.MatrixBuilt());
  for (int s = 0; s < 2; ++s) {
    for (int t = 0; t < 3; ++t) {
      TQKSpeedCustomTest* inst = m.Instances(s, t);
      // Row 1, column 1 is test B on subject Y, the registered exclusion, which never gets an
      // instance.
      if (s == 1 && t == 1) {
        EXPECT_EQ(inst, nullptr);
        EXPECT_TRUE(m.IsExcluded(s, t));
        continue;
      }
      ASSERT_NE(inst, nullptr);
      EXPECT_EQ(inst->ClassType(), m.Tests(t));
      EXPECT_EQ(inst->Times(), 7);
      auto* db = dynamic_cast<TQKSpeedCustomDBTest*>(inst);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(db->DataSet()->ClassType(), m.DataSets(s));
      EXPECT_EQ(db->DataSet()->Connection(), m.Connections(s));
    }
  }
  // No two cells share a subject instance.
  EXPECT_NE(dynamic_cast<TQKSpeedCustomDBTest*>(m.Instances(0, 0))->DataSet(),
            dynamic_cast<TQKSpeedCustomDBTest*>(m.Instances(0, 2))->DataSet());
  TQKSpeedCustomTest* first = m.Instances(0, 0);
  // A second BuildMatrix keeps the existing instances, so pointers held to cells stay valid.
  m.BuildMatrix();  // already built: nothing changes
  EXPECT_EQ(m.Instances(0, 0), first);
  EXPECT_THROW(m.Instances(2, 0), EQKSpeedError);
}

TEST_F(SpeedManagerTest, RegistrationErrors) {
  TQKSpeedTestManager m;
  Register(m);
  // The exclusion keys compare without regard to case and reject duplicates.
  EXPECT_THROW(m.RegisterExclusion(QKSpeedTestClass<TTestB>(), QKSpeedDataSetClass<TSubjY>()), EQKSpeedError);
  EXPECT_THROW(m.RegisterTest(QKSpeedTestClass<TTestA>(), 1), EQKSpeedError);
  EXPECT_THROW(m.RegisterDataSet(QKSpeedDataSetClass<TSubjX>()), EQKSpeedError);
  EXPECT_THROW(m.RegisterTest(nullptr, 1), EQKSpeedError);
  m.BuildMatrix();
  // Once the matrix is built, both registration and exclusion are refused, and the subject count
  // stays at 2.
  EXPECT_THROW(m.RegisterDataSet(QKSpeedDataSetClass<TSubjArr>()), EQKSpeedError);
  EXPECT_THROW(m.RegisterExclusion(QKSpeedTestClass<TTestA>(), QKSpeedDataSetClass<TSubjX>()), EQKSpeedError);
  EXPECT_EQ(m.DataSetCount(), 2);
  m.ClearMatrix();
  EXPECT_FALSE(m.MatrixBuilt());
  // Unregistered classes in a run are a clear error, not a stray index.
  EXPECT_THROW(m.Run(QKSpeedTestClass<TTestA>(), QKSpeedDataSetClass<TSubjArr>()), EQKSpeedError);
  EXPECT_FALSE(m.Running());
}

TEST_F(SpeedManagerTest, CellRunCallOrderAndTiming) {
  TQKSpeedTestManager m;
  Register(m, 3);
  Watch(m);
  // Runs only cell A@X with 3 iterations: SetUp, then PrepareIteration and Execute three times,
  // then TearDown.
  m.Run(QKSpeedTestClass<TTestA>(), QKSpeedDataSetClass<TSubjX>());
  EXPECT_THAT(LogWith("A@X"),
              ElementsAre("A@X:SetUp", "A@X:PrepareIteration", "A@X:Execute", "A@X:PrepareIteration",
                          "A@X:Execute", "A@X:PrepareIteration", "A@X:Execute", "A@X:TearDown"));
  auto* cell = static_cast<TRecTestBase*>(m.Instances(0, 0));
  EXPECT_GT(cell->Ticks(), 0);
  // A frequency of 10^9 means ticks are nanoseconds, which is what GetTime divides by below.
  EXPECT_EQ(cell->Frequency(), 1000000000);
  // The timed interval covers every Execute and nothing before it: the sum
  // is at least the time measured inside Execute and at most the time from
  // the end of each PrepareIteration to the end of the run.
  EXPECT_GE(cell->Ticks(), cell->innerExec);
  const int64_t end = QKSpeedQueryCounter();
  int64_t upper = 0;
  // Upper bound: for each iteration, the time from the end of its PrepareIteration to now, summed
  // over the iterations.
  for (int64_t p : cell->prepEnd) upper += end - p;
  EXPECT_LE(cell->Ticks(), upper);
  EXPECT_DOUBLE_EQ(cell->GetTime(), double(cell->Ticks()) / 1e9);
  EXPECT_THAT(cell->GetResultText(), ::testing::MatchesRegex("[0-9]+\\.[0-9]{4}"));
  TQKFormatSettings comma;
  comma.decimalSeparator = ',';
  EXPECT_THAT(cell->GetResultText(comma), ::testing::MatchesRegex("[0-9]+,[0-9]{4}"));
  EXPECT_EQ(m.StepsTotal(), 3);
  EXPECT_EQ(m.StepsDone(), 3);
  // 3 steps report 1/3 → 33, 2/3 → 67 and 100, rounded half away from zero as QKSpeedMulDiv does.
  EXPECT_THAT(percents, ElementsAre(33, 67, 100));
  EXPECT_EQ(events.front(), "start");
  EXPECT_EQ(events.back(), "finish");
  // Cells outside the selection were not run and show nothing.
  EXPECT_EQ(m.Instances(1, 0)->Ticks(), 0);
  EXPECT_EQ(m.Instances(1, 0)->GetResultText(), "");
}

TEST_F(SpeedManagerTest, CellFailures) {
  struct Case {
    const char* where;
    TFailKind kind;
    const char* text;              // expected ErrorText
    std::vector<std::string> log;  // expected calls of A@X
  };
  const std::vector<std::string> full = {"A@X:SetUp", "A@X:PrepareIteration", "A@X:Execute",
                                         "A@X:PrepareIteration", "A@X:Execute", "A@X:TearDown"};
  const Case cases[] = {
      {"A@X:SetUp", TFailKind::qkError, "EQKDatabaseError: a, b", {"A@X:SetUp"}},
      {"A@X:Execute#2", TFailKind::stdError, "std::runtime_error: bad \"x\"",
       {"A@X:SetUp", "A@X:PrepareIteration", "A@X:Execute", "A@X:PrepareIteration", "A@X:Execute",
        "A@X:TearDown"}},
      {"A@X:PrepareIteration#1", TFailKind::qkError, "EQKDatabaseError: p",
       {"A@X:SetUp", "A@X:PrepareIteration", "A@X:TearDown"}},
      {"A@X:TearDown", TFailKind::qkError, "EQKDatabaseError: t", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Reset();
    // The message is the part after ": ", for example "a, b". The class prefix in ErrorText comes
    // from the kind of exception that is thrown.
    const std::string msg = std::string(c.text).substr(std::string(c.text).find(": ") + 2);
    // Failure points are keyed as "cell:method", with "#n" for the nth call. The expected logs
    // show that TearDown still runs after an iteration fails but not after SetUp fails.
    gFailures[c.where] = {c.kind, msg};
    TQKSpeedTestManager m;
    Register(m, 2);
    Watch(m);
    // A null subject runs test A on every subject, so A@Y at Instances(1, 0) runs after A@X fails.
    m.Run(QKSpeedTestClass<TTestA>(), nullptr);
    TQKSpeedCustomTest* cell = m.Instances(0, 0);
    // A failed cell has Ticks −1 and time 0, and its result text is the error itself.
    EXPECT_EQ(cell->Ticks(), -1);
    EXPECT_EQ(cell->ErrorText(), c.text);
    EXPECT_EQ(cell->GetResultText(), c.text);
    EXPECT_EQ(cell->GetTime(), 0.0);
    EXPECT_EQ(LogWith("A@X"), c.log);
    // The failure stays in its cell: the next cell ran, the run finished.
    EXPECT_GT(m.Instances(1, 0)->Ticks(), 0);
    EXPECT_EQ(events.back(), "finish");
    EXPECT_TRUE(errors.empty());  // cell failures are results, not events
  }
}

TEST_F(SpeedManagerTest, ForeignExceptionsPropagateAfterTearDown) {
  // The foreign kind throws something outside the handled exception types. The run tears the cell
  // down, clears Running and lets it escape, so no cell of Y runs.
  gFailures["A@X:Execute#1"] = {TFailKind::foreign, ""};
  TQKSpeedTestManager m;
  Register(m, 2);
  Watch(m);
  EXPECT_THROW(m.Run(), int);
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(LogWith("A@X").back(), "A@X:TearDown");
  EXPECT_TRUE(LogWith("@Y").empty());
}

TEST_F(SpeedManagerTest, FullRunSubjectsOuterTestsInnerExclusionsSkipped) {
  TQKSpeedTestManager m;
  Register(m, 1);
  Watch(m);
  m.Run();
  // Subjects form the outer loop and tests the inner loop; the excluded B@Y is skipped.
  EXPECT_THAT(LogWith(":SetUp"), ElementsAre("A@X:SetUp", "B@X:SetUp", "C@X:SetUp", "A@Y:SetUp", "C@Y:SetUp"));
  EXPECT_EQ(m.StepsTotal(), 5);  // the excluded cell counts no steps
  EXPECT_THAT(percents, ElementsAre(20, 40, 60, 80, 100));
  // The last progress event names C@Y, the last cell run.
  EXPECT_EQ(progressTests.back(), m.Instances(1, 2));
  EXPECT_EQ(events.front(), "start");
  EXPECT_EQ(events.back(), "finish");
  EXPECT_EQ(std::count(events.begin(), events.end(), "start"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "finish"), 1);
}

TEST_F(SpeedManagerTest, RunningAnExcludedCellFiresOnlyStartAndFinish) {
  TQKSpeedTestManager m;
  Register(m);
  Watch(m);
  // Selecting only the excluded cell counts 0 steps and touches no subject.
  m.Run(QKSpeedTestClass<TTestB>(), QKSpeedDataSetClass<TSubjY>());
  EXPECT_THAT(events, ElementsAre("start", "finish"));
  EXPECT_EQ(m.StepsTotal(), 0);
  EXPECT_TRUE(LogWith("@").empty());
}

// 3000 steps give at most 101 progress events, rising and ending at 100, rather than one event per
// step.
TEST_F(SpeedManagerTest, ProgressEventsStayNearOneHundredForManyIterations) {
  TQKSpeedTestManager m;
  Register(m, 1000);
  Watch(m);
  m.Run(nullptr, QKSpeedDataSetClass<TSubjX>());
  EXPECT_EQ(m.StepsDone(), 3000);
  EXPECT_LE(percents.size(), 101u);
  EXPECT_GE(percents.size(), 99u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
}

TEST_F(SpeedManagerTest, AllCellsFailingStillFinishWithoutReaching100) {
  // Each cell of X fails at its first of 4 iterations. Its remaining steps are never done, so no
  // progress event reaches 100.
  for (const char* who : {"A@X", "B@X", "C@X"}) gFailures[std::string(who) + ":Execute#1"] = {TFailKind::qkError, "e"};
  TQKSpeedTestManager m;
  Register(m, 4);
  Watch(m);
  m.Run(nullptr, QKSpeedDataSetClass<TSubjX>());
  EXPECT_EQ(events.back(), "finish");
  for (int p : percents) EXPECT_LT(p, 100);
}

TEST_F(SpeedManagerTest, StopIsHonouredBetweenCells) {
  TQKSpeedTestManager m;
  Register(m, 5);
  Watch(m);
  // Stop is requested during the first cell, but the cell still finishes all 5 iterations; the
  // request is checked only between cells.
  m.OnProgress = [&](TQKSpeedTestManager* sender, TQKSpeedCustomTest*, int) {
    events.push_back("progress");
    sender->Stop();
  };
  m.Run();
  // The first cell completed all its iterations; no other cell started.
  EXPECT_EQ(LogWith("A@X:Execute").size(), 5u);
  EXPECT_EQ(LogWith("A@X:TearDown").size(), 1u);
  EXPECT_TRUE(LogWith("B@").empty());
  EXPECT_TRUE(LogWith("@Y").empty());
  EXPECT_EQ(events.back(), "finish");
  EXPECT_TRUE(m.StopRequested());
  // The next run clears the request and runs everything.
  m.OnProgress = nullptr;
  // A null progress callback is accepted, and the new run clears the earlier stop request.
  m.Run();
  EXPECT_FALSE(m.StopRequested());
  EXPECT_EQ(LogWith("C@Y:TearDown").size(), 1u);
}

TEST_F(SpeedManagerTest, SecondRunDuringARunIsANoOp) {
  TQKSpeedTestManager m;
  Register(m, 1);
  Watch(m);
  int nested = 0;
  m.OnProgress = [&](TQKSpeedTestManager* sender, TQKSpeedCustomTest*, int) {
    EXPECT_TRUE(sender->Running());
    const size_t before = events.size();
    // Nested Run calls return without doing anything. With 5 runnable cells at 1 iteration each
    // there are 5 progress events, so the callback runs 5 times.
    sender->Run();
    EXPECT_EQ(events.size(), before);  // no events from the nested call
    ++nested;
  };
  m.Run();
  EXPECT_EQ(nested, 5);
  EXPECT_EQ(LogWith(":SetUp").size(), 5u);
  EXPECT_THAT(events, ElementsAre("start", "finish"));
  EXPECT_FALSE(m.Running());
}

TEST_F(SpeedManagerTest, ClearingTheMatrixDuringARunFailsTheCellNotTheProcess) {
  TQKSpeedTestManager m;
  Register(m, 1);
  // Clearing the matrix from inside the progress callback fails the running cell with an
  // EQKSpeedError; the process continues.
  m.OnProgress = [](TQKSpeedTestManager* sender, TQKSpeedCustomTest*, int) { sender->ClearMatrix(); };
  m.Run(QKSpeedTestClass<TTestA>(), QKSpeedDataSetClass<TSubjX>());
  EXPECT_EQ(m.Instances(0, 0)->Ticks(), -1);
  EXPECT_THAT(m.Instances(0, 0)->ErrorText(), HasSubstr("EQKSpeedError"));
}

TEST_F(SpeedManagerTest, TestTimesUpdateOnlyNonExcludedCells) {
  TQKSpeedTestManager m;
  Register(m, 2);
  // Before BuildMatrix only the registry changes; instances built later take the new count of 9.
  m.SetTestTimes(1, 9);  // before the matrix: the registry only
  m.BuildMatrix();
  EXPECT_EQ(m.Instances(0, 1)->Times(), 9);
  m.SetTestTimes(1, 4);
  EXPECT_EQ(m.TestTimes(1), 4);
  EXPECT_EQ(m.Instances(0, 1)->Times(), 4);
  // The excluded cell stays null, and test A's cells keep their own count of 2.
  EXPECT_EQ(m.Instances(1, 1), nullptr);
  EXPECT_EQ(m.Instances(0, 0)->Times(), 2);
  EXPECT_THROW(m.SetTestTimes(3, 1), EQKSpeedError);
  // Zero and negative counts are kept; such cells show an empty result.
  m.SetTestTimes(0, 0);
  m.SetTestTimes(2, -3);
  Watch(m);
  m.Run(nullptr, QKSpeedDataSetClass<TSubjX>());
  EXPECT_EQ(m.StepsTotal(), 4);
  EXPECT_EQ(m.Instances(0, 0)->Ticks(), 0);
  EXPECT_EQ(m.Instances(0, 0)->GetResultText(), "");
  EXPECT_EQ(m.Instances(0, 2)->GetResultText(), "");
  EXPECT_THAT(LogWith("A@X"), ElementsAre("A@X:SetUp", "A@X:TearDown"));
}

TEST_F(SpeedManagerTest, CellWithoutSubjectOrComponentFailsCleanly) {
  TQKSpeedTestManager m;
  // A real test class paired with a subject that has no dataset component fails its cell rather
  // than crashing.
  m.RegisterTest(QKSpeedTestClass<TQKSpeedFetchAllWithBLOBSTest>(), 1);
  m.RegisterDataSet(QKSpeedDataSetClass<TSubjNoComponent>());
  m.Run();
  EXPECT_EQ(m.Instances(0, 0)->Ticks(), -1);
  EXPECT_THAT(m.Instances(0, 0)->ErrorText(), HasSubstr("no dataset component"));
  // A test run without any subject bound fails with an EQKSpeedError text.
  TQKSpeedExecSQLTest bare;  // no subject bound
  bare.Run();
  EXPECT_THAT(bare.ErrorText(), ::testing::StartsWith("EQKSpeedError: "));
}

// ---------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------

class SpeedConnectTest : public SpeedManagerTest {
 protected:
  void SetUp() override {
    SpeedManagerTest::SetUp();
    Register(m);
    Watch(m);
    m.SetConnectionDefName("MSSQL_Demo");
    // The lookup counts its calls and builds a fresh definition each time. The server name carries
    // the call number, srv1 then srv2, so tests can tell a new lookup from a reused one. Any other
    // name returns null.
    m.SetConnectionDefLookup([this](const std::string& name) -> TQKSpeedConnectionDefPtr {
      ++lookups;
      if (name != "MSSQL_Demo") return nullptr;
      auto d = std::make_shared<TQKSpeedConnectionDef>();
      d->name = name;
      d->server = "srv" + std::to_string(lookups);
      d->database = "Sales";
      d->userName = "app";
      d->password = "s3cret";
      d->params = {{"DriverID", "MSSQL"}};
      return d;
    });
  }
  // Casts the manager's connection for subject i back to the fake to inspect what Connect passed
  // in.
  TFakeConnection& Conn(int i) { return QKSpeedCastConnection<TFakeConnection>(m.Connections(i)); }
  TQKSpeedTestManager m;
  int lookups = 0;
};

TEST_F(SpeedConnectTest, ConnectsEverySubjectThroughTheDefinition) {
  EXPECT_EQ(m.ConnectionDef(), nullptr);
  m.Connect();
  ASSERT_NE(m.ConnectionDef(), nullptr);
  EXPECT_EQ(m.ConnectionDef()->Param("driverid"), "MSSQL");
  EXPECT_EQ(m.ConnectionDef()->Param("SERVER"), "srv1");
  // The password reaches the connections but is never returned by name through Param.
  EXPECT_EQ(m.ConnectionDef()->Param("Password"), "");  // never answered by name
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Conn(i).connected);
    EXPECT_EQ(Conn(i).server, "srv1");
    EXPECT_EQ(Conn(i).database, "Sales");
    EXPECT_EQ(Conn(i).user, "app");
    EXPECT_EQ(Conn(i).password, "s3cret");
  }
  // Connect reports one progress event per subject, 50 then 100, with no test attached, between
  // start and finish.
  EXPECT_THAT(events, ElementsAre("start", "progress", "progress", "finish"));
  EXPECT_THAT(percents, ElementsAre(50, 100));
  EXPECT_EQ(progressTests, (std::vector<TQKSpeedCustomTest*>{nullptr, nullptr}));

  // Again: a fresh lookup, every subject reconnected.
  m.Connect();
  // The second Connect looks the definition up again; it does not reuse the first one.
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(Conn(0).server, "srv2");
  EXPECT_EQ(Conn(1).opens, 2);

  m.Disconnect();
  EXPECT_EQ(m.ConnectionDef(), nullptr);
  EXPECT_FALSE(Conn(0).connected);
  EXPECT_FALSE(Conn(1).connected);
}

TEST_F(SpeedConnectTest, FailingSubjectIsReportedAndSkipped) {
  gFailures["X:Connect"] = {TFailKind::qkError, "login failed"};
  m.Connect();
  // The failing subject's error goes to OnError; the other subject still connects, and the
  // definition is kept.
  EXPECT_THAT(errors, ElementsAre("EQKDatabaseError: login failed"));
  EXPECT_FALSE(Conn(0).connected);
  EXPECT_TRUE(Conn(1).connected);
  EXPECT_NE(m.ConnectionDef(), nullptr);  // connected even with failures
  EXPECT_EQ(events.back(), "finish");
}

// An unknown name raises error 254 after start has fired; finish never fires and nothing connects.
TEST_F(SpeedConnectTest, UndefinedNameRaises254AfterStart) {
  m.SetConnectionDefName("Nope");
  try {
    m.Connect();
    FAIL() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecDefNotFound);
    EXPECT_THAT(e.Message(), HasSubstr("Definition with name [Nope] is not found"));
  }
  EXPECT_THAT(events, ElementsAre("start"));
  EXPECT_EQ(m.ConnectionDef(), nullptr);
  EXPECT_FALSE(Conn(0).connected);
}

TEST_F(SpeedConnectTest, DisconnectFailureLeavesTheRestConnected) {
  m.Connect();
  gFailures["X:Disconnect"] = {TFailKind::qkError, "busy"};
  // X's disconnect error propagates, and Y, which comes after it, stays connected along with the
  // definition.
  EXPECT_THROW(m.Disconnect(), EQKDatabaseError);
  EXPECT_TRUE(Conn(1).connected);
  EXPECT_NE(m.ConnectionDef(), nullptr);
}

TEST_F(SpeedConnectTest, WithoutALookupConnectReportsMissingDefinitions) {
  TQKSpeedTestManager bare;
  bare.SetConnectionDefName("MSSQL_Demo");
  // With no lookup set, no definition can be found, so Connect throws and leaves ConnectionDef
  // null.
  EXPECT_THROW(bare.Connect(), EQKError);
  EXPECT_EQ(bare.ConnectionDef(), nullptr);
}

TEST(SpeedConnectionCast, WrongConnectionClassIsAnInvalidCast) {
  class TOther : public TQKSpeedConnectionObject {};
  TOther o;
  // A null connection is refused with the same invalid-cast error as a connection of the wrong
  // class.
  EXPECT_THROW(QKSpeedCastConnection<TFakeConnection>(&o), EQKInvalidCast);
  EXPECT_THROW(QKSpeedCastConnection<TFakeConnection>(nullptr), EQKInvalidCast);
}

TEST_F(SpeedManagerTest, DestructionFreesInstancesThenConnectionsInOrder) {
  {
    TQKSpeedTestManager m;
    Register(m);
    m.BuildMatrix();
    gLog.clear();
  }
  // One subject is destroyed per non-excluded cell (5), then the connections in registration
  // order, X before Y.
  ASSERT_EQ(gLog.size(), 7u);  // five subjects, then two connections
  for (size_t i = 0; i < 5; ++i) EXPECT_THAT(gLog[i], HasSubstr(":~Subject"));
  EXPECT_EQ(gLog[5], "X:~Connection");
  EXPECT_EQ(gLog[6], "Y:~Connection");
}

// ---------------------------------------------------------------------------
// Subjects
// ---------------------------------------------------------------------------

TEST_F(SpeedTest, ArrayExecutionRunsOncePerFullBatch) {
  TSubjArr s;
  s.SetArraySize(3);
  for (int i = 0; i < 5; ++i) s.Execute();
  // With an array size of 3, five Execute calls run one full batch of rows 1 to 3. Rows 4 and 5
  // stay pending at indexes 0 and 1, so the next index is 2.
  EXPECT_EQ(s.executions, 1);
  EXPECT_EQ(s.ArrayIndex(), 2);
  s.SetArraySize(3);  // the same size still resets the row
  EXPECT_EQ(s.ArrayIndex(), 0);
  s.SetArraySize(1);
  s.Execute();
  s.Execute();
  // With size 1 each Execute runs at once, adding two executions to the earlier one.
  EXPECT_EQ(s.executions, 3);
}

TEST_F(SpeedTest, FreshTestShowsEmptyResult) {
  TTestA t;
  EXPECT_EQ(t.Ticks(), 0);
  // A fresh test defaults to 1 iteration and an empty result.
  EXPECT_EQ(t.Times(), 1);
  EXPECT_EQ(t.ErrorText(), "");
  EXPECT_EQ(t.GetResultText(), "");
  EXPECT_EQ(t.GetTime(), 0.0);
}

}  // namespace
}  // namespace qkt
