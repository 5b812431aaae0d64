// The subjects of other data-access libraries (those built and available
// here) against the floor on the embedded SQLite through its ODBC driver:
// every subject runs the six tests with their data checks, and its fetch
// checksums and insert counts equal the floor's. Skipped when the SQLite
// ODBC driver cannot be reached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmark/QKSpeedBase.h"
#include "benchmark/QKSpeedForeign.h"
#include "benchmark/QKSpeedGenData.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "benchmark/QKSpeedReg.h"
#include "benchmark/QKSpeedTests.h"
#include "benchmark/QKSpeedVerify.h"
#include "stan/nzQKStanDate.h"

namespace {

using namespace qk;
namespace fs = std::filesystem;

// The subjects of the table other than the floor, available or not.
std::vector<TQKSpeedSubjectEntry> ForeignSubjects() {
  // Keeps every entry of the subject table except the floor, whether or not its library is
  // available. Unavailable subjects still get instantiated and are skipped later in SetUp with
  // their own reason.
  std::vector<TQKSpeedSubjectEntry> r;
  for (const TQKSpeedSubjectEntry& e : QKSpeedSubjectTable())
    if (e.dataSet != QKSpeedFloorSubject()) r.push_back(e);
  return r;
}

// Each parameterised test is named after the subject's class name, so a failing run reads as, for
// example, SixTestsMatchTheFloor/TQKSpeedPOCONativeQuery.
std::string SubjectName(const ::testing::TestParamInfo<TQKSpeedSubjectEntry>& i) {
  std::string n(i.param.dataSet->ClassName());
  return n;
}

// One temporary SQLite database is shared by every subject and every test of the suite. It is
// built once in SetUpTestSuite. The static members are raw pointers, so that they exist from
// SetUpTestSuite until TearDownTestSuite frees them.
class SpeedForeign : public ::testing::TestWithParam<TQKSpeedSubjectEntry> {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the trailing XXXXXX of the buffer in place. After the call, tmpl holds the
    // directory that was actually created.
    char tmpl[] = "/tmp/qkspeed_foreign_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    def_ = new TQKSpeedConnectionDef();
    def_->name = "SQLite_Test";
    def_->database = (*dir_ / "speed.sqlite3").string();
    // The definition routes through the ODBC driver layer, and the driver named SQLite3 picks the
    // SQLite ODBC driver.
    def_->params = {{"DriverID", "ODBC"}, {"ODBCDriver", "SQLite3"}};
    // Any exception from opening the driver or building the data is kept as text in skip_. Every
    // test then skips with that text instead of failing.
    try {
      TQKSpeedRawODBCConnection c;
      c.Open(*def_);
      TQKSpeedRawODBCGenSession s(c);
      QKSpeedCreateTables(s);
      // A fixed seed makes the generated rows the same on every run, so all subjects and the floor
      // read identical data. The 6 categories and 2 product batches are what LongTextIsRead... (6
      // rows) and the floor's 2000-row check rely on.
      TQKSpeedGenOptions o;
      o.seeded = true;
      o.seed = 17;
      QKSpeedGenCategories(s, 6, o);
      QKSpeedGenProducts(s, 2, o);
    } catch (const std::exception& e) {
      skip_ = new std::string(QKExceptionDisplayText(e));
    }
  }
  // remove_all takes an error_code, so a directory that cannot be removed does not throw out of
  // teardown. skip_ is reset to nullptr so that a later suite run starts without a stale skip
  // reason.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete def_;
    delete skip_;
    skip_ = nullptr;
  }
  // Two separate reasons to skip: the shared database could not be built, or this subject's
  // library reports itself unavailable and fills why.
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "SQLite through ODBC is not reachable: " << *skip_;
    std::string why;
    if (!GetParam().dataSet->Available(&why)) GTEST_SKIP() << why;
  }

  static fs::path* dir_;
  static TQKSpeedConnectionDef* def_;
  static std::string* skip_;
};
fs::path* SpeedForeign::dir_ = nullptr;
TQKSpeedConnectionDef* SpeedForeign::def_ = nullptr;
std::string* SpeedForeign::skip_ = nullptr;

// Faults of a library itself, on this SQLite database, that the data checks
// must catch: the cell shows "wrong data: ..." instead of a time.
struct TLibraryFault {
  // Matched exactly against the subject's ClassName().
  std::string_view subject;
  int test;  // 0-based
};
constexpr TLibraryFault kLibraryFaults[] = {
    // POCO's SQLite connector drops the fractions of a second of time
    // stamps (the products' FromDate and OnDate).
    {"TQKSpeedPOCONativeQuery", 1},
    {"TQKSpeedPOCONativeQuery", 3},
};

// Linear search over kLibraryFaults; a pair is a fault only if both the subject name and the test
// index match.
bool IsLibraryFault(std::string_view subject, int test) {
  for (const TLibraryFault& f : kLibraryFaults)
    if (f.subject == subject && f.test == test) return true;
  return false;
}

// Builds a two-row matrix: row 0 is the floor and row 1 is the subject. It runs all six tests and
// compares each cell's data check with the floor's.
TEST_P(SpeedForeign, SixTestsMatchTheFloor) {
  const TQKSpeedSubjectEntry subject = GetParam();
  const std::string_view name = subject.dataSet->ClassName();
  int faults = 0;
  // The number of this subject's cells that the data checks must flag. For TQKSpeedPOCONativeQuery
  // that is 2 (tests 1 and 3); for every other subject it is 0.
  for (int t = 0; t < 6; ++t) faults += IsLibraryFault(name, t) ? 1 : 0;
  TQKSpeedTestManager m;
  // The floor is marked for array execution, so it always has a cell for the sixth test to compare
  // against.
  const TQKSpeedSubjectEntry e[] = {{QKSpeedFloorSubject(), true}, subject};
  QKSpeedRegisterCatalogue(m, e);
  // The lookup ignores the name it is given and hands every caller a copy of the suite's
  // definition.
  auto def = std::make_shared<TQKSpeedConnectionDef>(*def_);
  m.SetConnectionDefLookup([def](const std::string&) { return def; });
  m.SetConnectionDefName("SQLite_Test");
  // Errors the manager reports as events, such as a failed connect, become test failures. Failed
  // cells are results instead and are checked below.
  m.OnError = [](TQKSpeedTestManager*, const std::exception& ex) { ADD_FAILURE() << ex.what(); };
  m.Connect();
  // Iteration counts for the six tests, in registry order.
  const int32_t times[] = {3, 3, 1, 1, 20, 20};
  for (int t = 0; t < 6; ++t) m.SetTestTimes(t, times[t]);
  // Twice: a cell re-runs on the same instances.
  for (int round = 0; round < 2; ++round) {
    m.Run();
    // The floor, row 0, is the reference. The returned count of cells marked as wrong data must
    // equal the expected library faults.
    EXPECT_EQ(QKSpeedMarkWrongData(m, 0), faults);
    for (int t = 0; t < 6; ++t) {
      SCOPED_TRACE(m.Tests(t)->GetName());
      const TQKSpeedCustomTest* floor = m.Instances(0, t);
      const TQKSpeedCustomTest* cell = m.Instances(1, t);
      // Without array execution the subject is excluded from the sixth test, so the cell is never
      // created.
      if (t == 5 && !subject.arrayExecution) {
        EXPECT_EQ(cell, nullptr);  // excluded: "---"
        continue;
      }
      ASSERT_NE(cell, nullptr);
      if (IsLibraryFault(name, t)) {
        // rfind with position 0 only matches at the start, so this checks that the error text
        // begins with "wrong data: ".
        EXPECT_EQ(cell->ErrorText().rfind("wrong data: ", 0), 0u) << cell->ErrorText();
        EXPECT_NE(cell->DataCheck(), floor->DataCheck());
        continue;
      }
      // Ticks above zero means every iteration finished. On failure the error text is printed
      // alongside.
      EXPECT_GT(cell->Ticks(), 0) << cell->ErrorText();
      EXPECT_EQ(cell->DataCheck(), floor->DataCheck()) << QKSpeedDataCheckText(cell->DataCheck()) << " vs "
                                                       << QKSpeedDataCheckText(floor->DataCheck());
    }
  }
  // Test 3 on the floor reads the 2000 products that SetUpTestSuite generated (2 batches of 1000).
  EXPECT_EQ(m.Instances(0, 3)->DataCheck().rows, 2000);
}

TEST_P(SpeedForeign, ParametersExecuteInATransactionThatRollsBack) {
  const TQKSpeedDataSetClass& cls = *GetParam().dataSet;
  auto conn = cls.CreateConnection();
  cls.Connect(conn.get(), *def_);
  auto q = cls.Create();
  q->SetConnection(conn.get());
  // Array subjects batch 4 rows per execution, so the 8 Execute calls below make exactly two full
  // batches. Other subjects execute once per call.
  const int rows = GetParam().arrayExecution ? 4 : 1;
  q->SetArraySize(rows);
  q->ConfigureFetch(false, false, true);
  q->SetSQL("insert into QKQA_OrderDetails (OrderID, Notes) values (:a, :b)");
  q->DefineParam("a", ftFloat, -1, ptInput);
  q->DefineParam("b", ftString, 20, ptInput);
  q->Prepare();
  q->StartTransaction();
  for (int i = 0; i < 8; ++i) {
    q->SetParamValue(0, TQKValue(double(i)));
    q->SetParamValue(1, TQKValue("n" + std::to_string(i)));
    TQKValue back;
    // Reading the parameter straight back checks that SetParamValue stored this row's text before
    // the execution.
    q->GetParamValue(1, back);
    EXPECT_EQ(back.AsString(), "n" + std::to_string(i));
    q->Execute();
  }
  // 8 is a multiple of 4, so no rows are left pending in a half-filled batch.
  EXPECT_EQ(q->ArrayIndex(), 0);
  // The same connection sees its own uncommitted rows.
  q->SetSQL("SELECT OrderID, Notes FROM QKQA_OrderDetails ORDER BY OrderID");
  IQKSpeedDataSet& ds = *q->DataSet();
  ds.Open();
  std::string text;
  int n = 0;
  for (; !ds.Eof(); ds.Next(), ++n) {
    // OrderIDs 0 to 7 were inserted in order, so the nth row must carry n. This also requires the
    // table to have been empty before this test.
    EXPECT_EQ(ds.FieldAsInteger(0), n);
    ds.FieldAsString(1, text);
    EXPECT_EQ(text, "n" + std::to_string(n));
  }
  EXPECT_EQ(n, 8);
  ds.Close();
  // After the rollback, a separate raw ODBC connection must count zero rows. This proves the
  // inserts really ran inside the transaction.
  q->Rollback();
  q->Unprepare();
  TQKSpeedRawODBCConnection c;
  c.Open(*def_);
  TQKSpeedRawODBCGenSession s(c);
  EXPECT_EQ(s.CountRows("QKQA_OrderDetails"), 0);
  cls.Disconnect(conn.get());
}

// Each category description is read twice: once with fetchAll false and once with fetchAll true.
// Unprepare at the end of each pass lets the same query be prepared again with the other setting.
TEST_P(SpeedForeign, LongTextIsReadWholeWithAndWithoutBlocks) {
  const TQKSpeedDataSetClass& cls = *GetParam().dataSet;
  auto conn = cls.CreateConnection();
  cls.Connect(conn.get(), *def_);
  auto q = cls.Create();
  q->SetConnection(conn.get());
  for (bool fetchAll : {false, true}) {
    q->ConfigureFetch(fetchAll, true, true);
    q->SetSQL("SELECT CategoryID, Description, CategoryName FROM QKQA_Categories");
    q->Prepare();
    IQKSpeedDataSet& ds = *q->DataSet();
    ds.Open();
    std::string text, name;
    int rows = 0;
    for (; !ds.Eof(); ds.Next(), ++rows) {
      ds.FieldAsString(1, text);
      ds.FieldAsString(2, name);
      // The generator writes descriptions of at least 100000 letters from a to y and names of
      // exactly 15 characters. Anything shorter or with another character means the long text was
      // cut or garbled.
      EXPECT_GE(text.size(), 100000u);
      EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxy"), std::string::npos);
      EXPECT_EQ(name.size(), 15u);
    }
    EXPECT_EQ(rows, 6);
    ds.Close();
    q->Unprepare();
  }
}

// A library may store a string with a trailing NUL and strip it again when
// it reads the string back: the insert check asks the server as well.
TEST_P(SpeedForeign, ATrailingNulStoredIsNoMatch) {
  TQKSpeedOrderRow row;
  // The read-back query spans OrderIDs 1 to 2, so both inserted rows are candidates for a match.
  row.firstOrderId = 1;
  row.lastOrderId = 2;
  row.onDate = QKTimeStampToCalendar(QKMakeTimeStamp(2024, 1, 2, 3, 4, 5));
  row.productId = 7;
  row.unitPrice = 1.25;
  row.quantity = 3;
  row.discount = 0.5;
  row.notes = "abc";
  TQKSpeedRawODBCConnection c;
  c.Open(*def_);
  TQKSpeedRawODBCGenSession s(c);
  s.StartTransaction();
  // The OrderID is picked from notes[5]. For "'abc'" that is the terminating NUL, giving 1; for
  // "'abc' || char(0)" it is a space, giving 2. Only row 1 holds plain "abc".
  for (const char* notes : {"'abc'", "'abc' || char(0)"})
    s.ExecSQL(std::string("INSERT INTO QKQA_OrderDetails (OrderID, OnDate, ProductID, UnitPrice, Quantity, Discount, "
                          "Notes) VALUES (") + (notes[5] ? "2" : "1") + ", '2024-01-02 03:04:05', 7, 1.25, 3, 0.5, " +
              notes + ")");
  // Read back through the subject itself, which may hide the NUL.
  const TQKSpeedDataSetClass& cls = *GetParam().dataSet;
  auto conn = cls.CreateConnection();
  cls.Connect(conn.get(), *def_);
  auto q = cls.Create();
  q->SetConnection(conn.get());
  q->ConfigureFetch(false, false, true);
  q->SetSQL(QKSpeedOrderReadBackSQL(row));
  std::string text;
  IQKSpeedDataSet& ds = *q->DataSet();
  // Committed before the subject opens its query, so the subject's own connection sees both rows.
  s.Commit();
  ds.Open();
  // Only OrderID 1 may match. A subject that strips the trailing NUL would otherwise count 2.
  EXPECT_EQ(QKSpeedCountMatchingOrders(ds, row, text), 1);
  ds.Close();
  q->Unprepare();
  cls.Disconnect(conn.get());
  // Empties the table so that other tests, which expect OrderIDs from 0 or a zero row count, start
  // clean.
  s.ExecSQL("DELETE FROM QKQA_OrderDetails");
}

INSTANTIATE_TEST_SUITE_P(Subjects, SpeedForeign, ::testing::ValuesIn(ForeignSubjects()), SubjectName);
// Lets the suite build even when the subject table holds only the floor and no instance exists.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SpeedForeign);

TEST(SpeedForeignHelpers, NativeTargetsAndPositionalMarkers) {
  TQKSpeedConnectionDef d;
  d.name = "X";
  d.server = "h";
  d.database = "db";
  d.params = {{"DriverID", "ODBC"}, {"ODBCDriver", "PostgreSQL Unicode"}, {"Port", "5432"}};
  EXPECT_EQ(QKSpeedNativeDBMSOf(d), TQKSpeedNativeDBMS::postgresql);
  EXPECT_EQ(QKSpeedNativeTargetOf(d).port, 5432);
  d.params = {{"DriverID", "MySQL"}, {"Host", "h2"}, {"Port", "3307"}};
  // The definition's server field wins over a Host parameter; the Host parameter is used only once
  // server is empty.
  EXPECT_EQ(QKSpeedNativeTargetOf(d).host, "h");  // Server first
  d.server.clear();
  EXPECT_EQ(QKSpeedNativeTargetOf(d).host, "h2");  // else the MySQL-style Host
  d.params = {{"DriverID", "MySQL"}, {"Port", "x1"}};
  EXPECT_EQ(QKSpeedNativeDBMSOf(d), TQKSpeedNativeDBMS::mysql);
  // "x1" cannot be parsed as a port number, so building the target throws.
  EXPECT_THROW(QKSpeedNativeTargetOf(d), EQKSpeedError);  // a port that is not a number
  d.params = {{"DriverID", "ODBC"}, {"DataSource", "Some DSN"}};
  // A definition that only names an ODBC data source gives no host to reach natively, so building
  // the target throws.
  EXPECT_THROW(QKSpeedNativeTargetOf(d), EQKSpeedError);
  std::vector<std::string> names;
  // The named markers :x and :z_1 become $1 and $2, in order of appearance. The quoted ':y' and
  // the cast ::int are left as they are, and names collects x and z_1.
  EXPECT_EQ(QKSpeedPositionalSQL("a = :x and b = ':y' and c::int = :z_1", names, true),
            "a = $1 and b = ':y' and c::int = $2");
  EXPECT_EQ(names, (std::vector<std::string>{"x", "z_1"}));
  // The name lookup ignores case: "Z_1" finds z_1 at index 1. An unknown name throws.
  EXPECT_EQ(QKSpeedParamIndex(names, "Z_1"), 1);
  EXPECT_THROW(QKSpeedParamIndex(names, "w"), EQKSpeedError);
  TQKTimeStamp ts;
  ASSERT_TRUE(QKSpeedParseTimeStamp("2024-02-03 04:05:06.7895", ts));
  EXPECT_EQ(ts.year, 2024);
  EXPECT_EQ(ts.second, 6);
  // The fraction .7895 comes out as 790, so the fraction is held in thousandths and the fourth
  // digit rounds 789.5 up.
  EXPECT_EQ(ts.fraction, 790u);
  EXPECT_FALSE(QKSpeedParseTimeStamp("yesterday", ts));
  // Whole time stamps only: SQLite's text form, with 'T' or a space.
  EXPECT_TRUE(QKSpeedIsTimeStampText("2024-02-03 04:05:06.789"));
  EXPECT_TRUE(QKSpeedIsTimeStampText("2024-02-03T04:05:06"));
  EXPECT_FALSE(QKSpeedIsTimeStampText("2024-02-03"));
  EXPECT_FALSE(QKSpeedIsTimeStampText("2024-02-03 04:05"));
  EXPECT_FALSE(QKSpeedIsTimeStampText("abcd-ef-gh ij:kl:mn"));
  // Leading blanks are skipped, and SELECT must be a whole word. That is why "selection" fails,
  // and an INSERT that contains a SELECT is not a query.
  EXPECT_TRUE(QKSpeedIsQuery("  select * from t"));
  EXPECT_TRUE(QKSpeedIsQuery("SELECT"));
  EXPECT_FALSE(QKSpeedIsQuery("selection"));
  EXPECT_FALSE(QKSpeedIsQuery("insert into t select 1"));
}

}  // namespace
