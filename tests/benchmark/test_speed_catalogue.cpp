// The six tests of the catalogue and its registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "benchmark/QKSpeedReg.h"
#include "benchmark/QKSpeedTests.h"
#include "benchmark/QKSpeedVerify.h"
#include "speed_fixtures.h"

namespace qkt {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::StartsWith;

// A test bound to its own subject, outside any manager. The data check is
// off: these tests follow the calls of the timed run; the check has tests of
// its own below.
template <typename T, typename S = TSubjX>
struct TBound {
  // The raw pointer is taken before the move, because `s` is empty afterwards; the tests then
  // reach the fake and its counters through `subject`. Verification defaults to off, so only the
  // timed calls reach the log.
  explicit TBound(bool verify = false) {
    auto s = std::make_unique<S>();
    subject = s.get();
    test.SetDataSet(std::move(s));
    test.SetVerifyData(verify);
  }
  T test;
  // Non-owning: the subject itself is handed to `test` through SetDataSet.
  S* subject;
};

// ---------------------------------------------------------------------------
// Fetch tests
// ---------------------------------------------------------------------------

TEST_F(SpeedTest, FetchTestsSetUpWithTheirSQLAndFetchWishes) {
  struct Case {
    TQKSpeedTestClassRef cls;
    const char* name;
    const char* config;
    const char* sql;
  };
  // Each case pairs a class reference with its expected display name, the ConfigureFetch entry
  // logged first, and the exact SQL it must give the subject. The flag text differs between the
  // single-row and all-rows variants and between the BLOB and non-BLOB variants.
  const Case cases[] = {
      {QKSpeedTestClass<TQKSpeedFetch1WithBLOBSTest>(), "Fetch 1 (BLOBs)", "X:ConfigureFetch(011)",
       "SELECT * FROM QKQA_Categories WHERE CategoryID = 0"},
      {QKSpeedTestClass<TQKSpeedFetch1WithoutBLOBSTest>(), "Fetch 1 (no BLOBs)", "X:ConfigureFetch(011)",
       "SELECT * FROM QKQA_Products WHERE ProductID = 0"},
      {QKSpeedTestClass<TQKSpeedFetchAllWithBLOBSTest>(), "Fetch All (BLOBs)", "X:ConfigureFetch(111)",
       "SELECT * FROM QKQA_Categories"},
      {QKSpeedTestClass<TQKSpeedFetchAllWithoutBLOBSTest>(), "Fetch All (no BLOBs)", "X:ConfigureFetch(101)",
       "SELECT * FROM QKQA_Products"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset runs before each case because the gLog check below expects exactly this case's calls,
    // from the first entry on.
    Reset();
    EXPECT_EQ(c.cls->GetName(), c.name);
    auto test = c.cls->Create();
    // SetDataSet is reached through TQKSpeedCustomDBTest while Create yields the base type; the
    // ASSERT ends the case if a class is not a database test.
    auto* db = dynamic_cast<TQKSpeedCustomDBTest*>(test.get());
    ASSERT_NE(db, nullptr);
    auto subj = std::make_unique<TSubjX>();
    TSubjX* s = subj.get();
    // One integer column and one string column with a single row, so both fetch variants have
    // something to read.
    s->fake->types = {ftInteger, ftString};
    s->fake->rows = {{"0", "zero"}};
    db->SetDataSet(std::move(subj));
    test->SetVerifyData(false);
    // Two timed iterations, which is why the expected log holds two Close/Open pairs between
    // Prepare and the tear-down.
    test->SetTimes(2);
    test->Run();
    // A positive tick count marks success; on failure the streamed ErrorText shows why.
    EXPECT_EQ(test->Ticks() > 0, true) << test->ErrorText();
    EXPECT_EQ(s->sql, c.sql);
    // The expected order is set-up once (configure, SQL, disable controls, prepare), then
    // Close/Open per iteration, then tear-down (Close, Unprepare, EnableControls).
    EXPECT_THAT(gLog, ElementsAre(c.config, "X:SetSQL", "X:DisableControls", "X:Prepare",
                                  "X:Close", "X:Open",   // iteration 1
                                  "X:Close", "X:Open",   // iteration 2
                                  "X:Close", "X:Unprepare", "X:EnableControls"));
    // A zero `disabled` counter shows DisableControls and EnableControls stayed balanced.
    EXPECT_EQ(s->fake->disabled, 0);
  }
}

TEST_F(SpeedTest, FetchReadsEveryFieldThroughTheAccessorOfItsType) {
  // Each field type with the accessor letter the fake records:
  // S string, I integer, B boolean, F float, C currency, D BCD, T date-time,
  // L large integer, P SQL time stamp.
  const std::pair<TQKFieldType, char> table[] = {
      {ftString, 'S'}, {ftFixedChar, 'S'}, {ftWideString, 'S'}, {ftSmallint, 'I'}, {ftInteger, 'I'},
      {ftWord, 'I'},   {ftAutoInc, 'I'},   {ftBoolean, 'B'},    {ftFloat, 'F'},    {ftCurrency, 'C'},
      {ftBCD, 'D'},    {ftFMTBcd, 'D'},    {ftDate, 'T'},       {ftTime, 'T'},     {ftDateTime, 'T'},
      {ftLargeint, 'L'}, {ftTimeStamp, 'P'}, {ftBlob, 'S'},     {ftMemo, 'S'},     {ftBytes, 'S'},
      {ftGuid, 'S'},   {ftOraClob, 'S'},   {ftVarBytes, 'S'},   {ftUnknown, 'S'},
  };
  // The loop adds one column per entry, all holding "1", and appends that type's letter to `want`
  // in column order.
  TBound<TQKSpeedFetchAllWithBLOBSTest> b;
  std::string want;
  std::vector<std::string> row;
  for (const auto& [type, letter] : table) {
    b.subject->fake->types.push_back(type);
    row.push_back("1");
    want += letter;
  }
  // Three identical rows, so the expected reads are `want` three times, once per row. For example,
  // a table of only ftString and ftBoolean would give "SBSBSB".
  b.subject->fake->rows = {row, row, row};
  b.test.Run();
  ASSERT_GT(b.test.Ticks(), 0) << b.test.ErrorText();
  EXPECT_EQ(b.subject->fake->reads, want + want + want);
}

TEST_F(SpeedTest, FetchOfAnEmptyResultSucceeds) {
  // No rows are set, so Open yields an empty result. All three iterations must still succeed
  // without a single field read.
  TBound<TQKSpeedFetch1WithoutBLOBSTest> b;
  b.subject->fake->types = {ftInteger, ftBlob};
  b.test.SetTimes(3);
  b.test.Run();
  EXPECT_GT(b.test.Ticks(), 0) << b.test.ErrorText();
  EXPECT_EQ(b.subject->fake->reads, "");
}

TEST_F(SpeedTest, FailedPrepareKeepsControlsBalancedAndSkipsTearDown) {
  // gFailures maps a log entry to the failure that call raises. Here Prepare throws, so the run
  // ends before any iteration.
  gFailures["X:Prepare"] = {TFailKind::qkError, "cannot prepare"};
  TBound<TQKSpeedFetchAllWithoutBLOBSTest> b;
  b.test.Run();
  // A tick count of -1 marks a failed cell, and the error text is the exception class name
  // followed by the message.
  EXPECT_EQ(b.test.Ticks(), -1);
  EXPECT_EQ(b.test.ErrorText(), "EQKDatabaseError: cannot prepare");
  EXPECT_EQ(b.subject->fake->disabled, 0);
  // Nothing was prepared, so no Unprepare is logged. The controls are still re-enabled, as the
  // zero `disabled` count shows.
  EXPECT_TRUE(LogWith("Unprepare").empty());
}

TEST_F(SpeedTest, FailedOpenStillTearsDown) {
  // Open fails after Prepare has succeeded, so the tear-down must run Unprepare exactly once. A
  // stdError failure is reported as std::runtime_error.
  gFailures["X:Open"] = {TFailKind::stdError, "no table"};
  TBound<TQKSpeedFetchAllWithoutBLOBSTest> b;
  b.test.Run();
  EXPECT_EQ(b.test.ErrorText(), "std::runtime_error: no table");
  EXPECT_EQ(LogWith("Unprepare").size(), 1u);
  EXPECT_EQ(b.subject->fake->disabled, 0);
}

// ---------------------------------------------------------------------------
// Insert tests
// ---------------------------------------------------------------------------

TEST_F(SpeedTest, FetchCheckReadsTheResultOnceMoreOutsideTheTiming) {
  // Passing true turns the data check on.
  TBound<TQKSpeedFetchAllWithoutBLOBSTest> b(true);
  b.subject->fake->types = {ftInteger, ftString, ftFloat};
  b.subject->fake->rows = {{"1", "ab", "0.5"}, {"2", "cde", "1.25"}};
  b.test.SetTimes(2);
  b.test.Run();
  ASSERT_GT(b.test.Ticks(), 0) << b.test.ErrorText();
  // The check adds an untimed Close, Open and Close after the two timed iterations. The usual
  // tear-down follows it.
  EXPECT_THAT(gLog, ElementsAre("X:ConfigureFetch(101)", "X:SetSQL", "X:DisableControls", "X:Prepare",
                                "X:Close", "X:Open", "X:Close", "X:Open",  // the timed iterations
                                "X:Close", "X:Open", "X:Close",            // the check
                                "X:Close", "X:Unprepare", "X:EnableControls"));
  // The check result is copied, so later runs of other tests cannot change it.
  const TQKSpeedDataCheck c = b.test.DataCheck();
  EXPECT_EQ(c.kind, TQKSpeedDataCheck::TKind::fetch);
  EXPECT_EQ(c.rows, 2);
  // The checksum does not depend on the order of the rows, but on every value.
  TBound<TQKSpeedFetchAllWithoutBLOBSTest> r(true);
  r.subject->fake->types = b.subject->fake->types;
  r.subject->fake->rows = {{"2", "cde", "1.25"}, {"1", "ab", "0.5"}};
  r.test.Run();
  EXPECT_EQ(r.test.DataCheck(), c);
  // A change in the fourth decimal of one float must change the checksum.
  r.subject->fake->rows = {{"2", "cde", "1.2501"}, {"1", "ab", "0.5"}};
  r.test.Run();
  EXPECT_NE(r.test.DataCheck().checksum, c.checksum);
  // A failed iteration skips the check.
  gFailures["X:Open"] = {TFailKind::qkError, "gone"};
  r.test.Run();
  EXPECT_EQ(r.test.DataCheck().kind, TQKSpeedDataCheck::TKind::none);
}

TEST_F(SpeedTest, InsertCheckReadsTheRowsBackBeforeTheRollback) {
  // A fixed seed makes the drawn values, and so the read-back SQL, repeatable.
  QKSpeedRandSeed(5);
  TBound<TQKSpeedExecSQLTest> b(true);
  b.test.SetTimes(3);
  b.test.Run();
  ASSERT_GT(b.test.Ticks(), 0) << b.test.ErrorText();
  // Set-up, then the read-back, then the rollback and the tear-down.
  ASSERT_GE(gLog.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(gLog.end() - 8, gLog.end()),
              ElementsAre("X:StartTransaction", "X:SetSQL", "X:Open", "X:Close", "X:Rollback", "X:Close",
                          "X:Unprepare", "X:EnableControls"));
  // Three iterations insert consecutive order ids ending at OrderID(), so the read-back range
  // starts two below. For example, a last id of 500 gives "OrderID >= 498 AND OrderID <= 500".
  const int first = b.test.OrderID() - 2;
  EXPECT_THAT(b.subject->sql, StartsWith("SELECT OrderID, OnDate, ProductID, UnitPrice, Quantity, Discount, Notes, "
                                         "CASE WHEN Notes = '"));
  EXPECT_THAT(b.subject->sql, EndsWith("' THEN 1 ELSE 0 END FROM QKQA_OrderDetails WHERE OrderID >= " +
                                       std::to_string(first) + " AND OrderID <= " + std::to_string(b.test.OrderID())));
  // The fake reads back nothing: 0 of 3 rows match, which the verdict calls wrong.
  const TQKSpeedDataCheck c = b.test.DataCheck();
  EXPECT_EQ(c.kind, TQKSpeedDataCheck::TKind::insert);
  EXPECT_EQ(c.rows, 3);
  EXPECT_EQ(c.matched, 0);
  EXPECT_EQ(QKSpeedWrongDataText(c, nullptr), "wrong data: 0 of 3 inserted rows match");
}

TEST_F(SpeedTest, InsertTestSetUpIterationsAndTearDown) {
  QKSpeedRandSeed(12345);
  TBound<TQKSpeedExecSQLTest> b;
  // The array size is set to 7 before the run. It is expected to be 1 afterwards, after the
  // tear-down.
  b.subject->SetArraySize(7);
  b.test.SetTimes(3);
  b.test.Run();
  ASSERT_GT(b.test.Ticks(), 0) << b.test.ErrorText();
  // Seven parameters f1..f7 are defined in order before Prepare; only f7, the notes, has a size
  // (100). The transaction starts after Prepare and is rolled back before the tear-down's Close,
  // so nothing stays inserted.
  EXPECT_THAT(gLog, ElementsAre("X:ConfigureFetch(001)", "X:SetSQL", "X:DefineParam(f1,ftFloat,-1,in)",
                                "X:DefineParam(f2,ftDateTime,-1,in)", "X:DefineParam(f3,ftFloat,-1,in)",
                                "X:DefineParam(f4,ftFloat,-1,in)", "X:DefineParam(f5,ftFloat,-1,in)",
                                "X:DefineParam(f6,ftFloat,-1,in)", "X:DefineParam(f7,ftString,100,in)",
                                "X:DisableControls", "X:Prepare", "X:StartTransaction", "X:Rollback",
                                "X:Close", "X:Unprepare", "X:EnableControls"));
  EXPECT_EQ(b.subject->sql,
            "insert into QKQA_OrderDetails (OrderID, OnDate, ProductID,  UnitPrice, Quantity, Discount, "
            "Notes) values (:f1, :f2, :f3, :f4, :f5, :f6, :f7)");
  EXPECT_EQ(b.subject->ArraySize(), 1);
  // One Execute per iteration.
  EXPECT_EQ(b.subject->executions, 3);

  // The last iteration's values: order id as an integer, the date as a
  // date-time, four doubles and the notes as a string.
  const auto& p = b.subject->params.at(0);
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[0].Kind(), vkInt32);
  EXPECT_EQ(p[1].Kind(), vkDateTime);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(p[size_t(i)].Kind(), vkDouble) << i;
  EXPECT_EQ(p[6].Kind(), vkString);
  const auto& t = b.test;
  EXPECT_EQ(p[0].RawInt64(), t.OrderID());
  EXPECT_EQ(p[2].RawDouble(), t.ProductID());
  EXPECT_EQ(p[3].RawDouble(), t.UnitPrice());
  EXPECT_EQ(p[4].RawDouble(), t.Quantity());
  EXPECT_EQ(p[5].RawDouble(), t.Discount());
  EXPECT_EQ(std::string(p[6].StrView()), t.Notes());
  // The order id is a draw below 1000 plus one per iteration. With three iterations it lies in [3,
  // 1003); for example, a draw of 250 gives 253.
  EXPECT_GE(t.OrderID(), 3);
  EXPECT_LT(t.OrderID(), 1000 + 3);

  // Ranges of the drawn values.
  EXPECT_GE(t.ProductID(), 0);
  EXPECT_LT(t.ProductID(), 1410065407);
  // ProductID is drawn as a whole number, though it is bound as a double.
  EXPECT_EQ(t.ProductID(), std::floor(t.ProductID()));
  EXPECT_GE(t.UnitPrice(), 0);
  EXPECT_LT(t.UnitPrice(), 1410065407);
  EXPECT_EQ(std::fmod(std::round(t.UnitPrice() * 10000), 1.0), 0.0);
  EXPECT_GE(t.Quantity(), 0);
  EXPECT_LT(t.Quantity(), 99999);
  EXPECT_GE(t.Discount(), 0);
  EXPECT_LT(t.Discount(), 999);
  ASSERT_EQ(t.Notes().size(), 50u);
  // The notes are 50 characters, each from 'a' to 'y'.
  for (char c : t.Notes()) EXPECT_TRUE(c >= 'a' && c <= 'y') << c;
  // The date is now, in local time, within a day of the system clock's date.
  EXPECT_NEAR(t.OnDate(), QKTimeStampToCalendar(QKNow()), 1.0);
}

TEST_F(SpeedTest, InsertValuesFollowTheSeedAndOrderIdsCount) {
  struct TDraw {
    int32_t order;
    double product, price, quantity, discount;
    std::string notes;
  };
  // Each call re-seeds, then runs one iteration on a fresh test and captures every drawn value.
  auto draw = [](uint64_t seed) {
    QKSpeedRandSeed(seed);
    TBound<TQKSpeedExecSQLTest> b;
    b.test.SetTimes(1);
    b.test.Run();
    const auto& t = b.test;
    return TDraw{t.OrderID(), t.ProductID(), t.UnitPrice(), t.Quantity(), t.Discount(), t.Notes()};
  };
  // Seed 7 twice must reproduce every value; seed 8 must give other notes.
  const TDraw a = draw(7), b = draw(7), c = draw(8);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.product, b.product);
  EXPECT_EQ(a.price, b.price);
  EXPECT_EQ(a.quantity, b.quantity);
  EXPECT_EQ(a.discount, b.discount);
  EXPECT_EQ(a.notes, b.notes);
  EXPECT_NE(a.notes, c.notes);

  // Only the order id changes between iterations, by one each time.
  QKSpeedRandSeed(99);
  TBound<TQKSpeedExecSQLTest> r;
  r.test.SetTimes(4);
  r.test.Run();
  const int32_t last = r.test.OrderID();
  QKSpeedRandSeed(99);
  EXPECT_EQ(last, QKSpeedRandInt(1000) + 4);
}

TEST_F(SpeedTest, RandomDrawsStayInRange) {
  QKSpeedRandSeed(1);
  // 2000 draws must stay within [0, 25) for integers and [0, 1) for reals.
  for (int i = 0; i < 2000; ++i) {
    const int32_t v = QKSpeedRandInt(25);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 25);
    const double r = QKSpeedRandReal();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
  // A zero or negative bound yields 0.
  EXPECT_EQ(QKSpeedRandInt(0), 0);
  EXPECT_EQ(QKSpeedRandInt(-5), 0);
}

TEST(SpeedRounding, HalvesGoToTheEvenNeighbour) {
  // Exact ties go to the even neighbour: 0.5 to 0, 1.5 and 2.5 to 2, and -2.5 to -2.
  EXPECT_EQ(QKSpeedRoundHalfEven(0.5, 0), 0.0);
  EXPECT_EQ(QKSpeedRoundHalfEven(1.5, 0), 2.0);
  EXPECT_EQ(QKSpeedRoundHalfEven(2.5, 0), 2.0);
  EXPECT_EQ(QKSpeedRoundHalfEven(-2.5, 0), -2.0);
  // Not a tie, so it rounds normally: 1.23456 becomes 1.2346 at four places.
  EXPECT_EQ(QKSpeedRoundHalfEven(1.23456, 4), 1.2346);
  // 123456.78125 is exactly representable, so it is a true tie at the fourth place. It goes to the
  // even digit, 2.
  EXPECT_EQ(QKSpeedRoundHalfEven(123456.78125, 4), 123456.7812);  // exact binary half
}

TEST_F(SpeedTest, InsertFailuresRollBackAndLeaveNothingOpen) {
  {  // A failing insert: the transaction is rolled back, the cell fails.
    Reset();
    // Execute fails in the first of five iterations. Exactly one Rollback must follow and the
    // controls must end balanced.
    gFailures["X:Execute"] = {TFailKind::qkError, "duplicate key"};
    TBound<TQKSpeedExecSQLTest> b;
    b.test.SetTimes(5);
    b.test.Run();
    EXPECT_EQ(b.test.ErrorText(), "EQKDatabaseError: duplicate key");
    EXPECT_THAT(LogWith("Rollback"), ElementsAre("X:Rollback"));
    EXPECT_EQ(b.subject->fake->disabled, 0);
  }
  {  // No transaction could start: no rollback, the command is released.
    Reset();
    // StartTransaction fails, so there is nothing to roll back. The prepared command is still
    // released by a single Unprepare.
    gFailures["X:StartTransaction"] = {TFailKind::qkError, "no tx"};
    TBound<TQKSpeedExecSQLTest> b;
    b.test.Run();
    EXPECT_EQ(b.test.ErrorText(), "EQKDatabaseError: no tx");
    EXPECT_TRUE(LogWith("Rollback").empty());
    EXPECT_EQ(LogWith("Unprepare").size(), 1u);
    EXPECT_EQ(b.subject->fake->disabled, 0);
  }
  {  // A failing rollback still closes and unprepares.
    Reset();
    // The key begins with "Arr:" because this subject logs under its own name. The failing
    // Rollback must not stop Close, Unprepare or the reset of the array size to 1.
    gFailures["Arr:Rollback"] = {TFailKind::qkError, "rb"};
    TBound<TQKSpeedExecArraySQLTest, TSubjArr> b;
    b.test.SetTimes(2);
    b.test.Run();
    EXPECT_EQ(b.test.ErrorText(), "EQKDatabaseError: rb");
    EXPECT_EQ(LogWith("Unprepare").size(), 1u);
    EXPECT_EQ(b.subject->ArraySize(), 1);
    EXPECT_EQ(b.subject->fake->disabled, 0);
  }
}

TEST_F(SpeedTest, ArrayInsertBindsTimesRowsAndExecutesOnce) {
  QKSpeedRandSeed(5);
  TBound<TQKSpeedExecArraySQLTest, TSubjArr> b;
  // Six iterations become six bound rows sent in one Execute. Order ids rise by one from row to
  // row.
  b.test.SetTimes(6);
  b.subject->SetArraySize(1);
  b.test.Run();
  ASSERT_GT(b.test.Ticks(), 0) << b.test.ErrorText();
  EXPECT_EQ(b.subject->executions, 1);
  EXPECT_EQ(b.subject->rowsExecuted, 6);
  ASSERT_EQ(b.subject->params.size(), 6u);
  for (size_t r = 1; r < 6; ++r)
    EXPECT_EQ(b.subject->params[r][0].RawInt64(), b.subject->params[r - 1][0].RawInt64() + 1);
  EXPECT_EQ(b.subject->ArraySize(), 1);  // reset by the tear-down
  // A new count changes the batch of the next run.
  b.test.SetTimes(3);
  b.test.Run();
  EXPECT_EQ(b.subject->executions, 2);
  EXPECT_EQ(b.subject->rowsExecuted, 9);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

TEST_F(SpeedTest, CatalogueRegistersTestsSubjectsAndExclusionsFromOneTable) {
  // The second field marks subjects that run the array test; only Arr does.
  const TQKSpeedSubjectEntry table[] = {
      {QKSpeedDataSetClass<TSubjX>(), false},
      {QKSpeedDataSetClass<TSubjArr>(), true},
      {QKSpeedDataSetClass<TSubjY>(), false},
  };
  TQKSpeedTestManager m;
  QKSpeedRegisterCatalogue(m, table);

  struct Row { const char* cls; const char* name; int times; const char* description; };
  // The expected registration order, with each test's class name, display name, default count and
  // description.
  const Row rows[] = {
      {"TQKSpeedFetch1WithBLOBSTest", "Fetch 1 (BLOBs)", 1000,
       "Measures time of fetching single record to client. DataSet contains BLOB fields"},
      {"TQKSpeedFetch1WithoutBLOBSTest", "Fetch 1 (no BLOBs)", 1000,
       "Measures time of fetching single record to client. DataSet does not contain BLOB fields"},
      {"TQKSpeedFetchAllWithBLOBSTest", "Fetch All (BLOBs)", 1,
       "Measures time of fetching all data to client. DataSet contains BLOB fields"},
      {"TQKSpeedFetchAllWithoutBLOBSTest", "Fetch All (no BLOBs)", 1,
       "Measures time of fetching all data to client. DataSet does not contain BLOB fields"},
      {"TQKSpeedExecSQLTest", "ExecSQL", 10000, "Measures time of ExecSQL"},
      {"TQKSpeedExecArraySQLTest", "Array ExecSQL", 10000, "Measures time of Array ExecSQL"},
  };
  ASSERT_EQ(m.TestCount(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(m.Tests(i)->ClassName(), rows[i].cls);
    EXPECT_EQ(m.Tests(i)->GetName(), rows[i].name);
    EXPECT_EQ(m.Tests(i)->GetDescription(), rows[i].description);
    EXPECT_EQ(m.TestTimes(i), rows[i].times);
  }
  ASSERT_EQ(m.DataSetCount(), 3);
  EXPECT_EQ(m.DataSets(0)->GetName(), "X");
  EXPECT_EQ(m.DataSets(1)->GetName(), "Arr");
  EXPECT_EQ(m.DataSets(2)->GetDescription(), "Description of Y");

  m.BuildMatrix();
  int cells = 0;
  for (int s = 0; s < 3; ++s)
    for (int t = 0; t < 6; ++t) {
      // Only Array ExecSQL (test 5) is excluded, and only on subjects other than Arr (subject 1).
      // That excludes 2 of the 3 × 6 = 18 cells, leaving 16 instances.
      const bool excluded = t == 5 && s != 1;
      EXPECT_EQ(m.IsExcluded(s, t), excluded) << s << "," << t;
      EXPECT_EQ(m.Instances(s, t) == nullptr, excluded) << s << "," << t;
      cells += m.Instances(s, t) != nullptr;
    }
  EXPECT_EQ(cells, 18 - 2);

  // The array row's count changes only its one remaining cell.
  m.SetTestTimes(5, 50);
  EXPECT_EQ(m.Instances(1, 5)->Times(), 50);
}

TEST_F(SpeedTest, TheProcessManagerIsCreatedOnceWithTheCatalogue) {
  TQKSpeedTestManager* m = GetSpeedTestManager();
  ASSERT_NE(m, nullptr);
  // A second Get returns the same manager, with all six tests and one data set per subject-table
  // entry.
  EXPECT_EQ(GetSpeedTestManager(), m);
  EXPECT_EQ(m->TestCount(), 6);
  EXPECT_EQ(m->DataSetCount(), int(QKSpeedSubjectTable().size()));
  FreeSpeedTestManager();
  // Freeing an already freed manager must do nothing.
  FreeSpeedTestManager();  // nothing left to free
  // Get after Free builds a new manager with the full catalogue again.
  TQKSpeedTestManager* again = GetSpeedTestManager();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->TestCount(), 6);
  // The manager is freed again so later tests start without one.
  FreeSpeedTestManager();
}

}  // namespace
}  // namespace qkt
