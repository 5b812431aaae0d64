// The floor subject on the embedded SQLite through its ODBC driver: the
// generator fills a fresh database, the six tests run through the manager
// with their data checks, and the exports of that real run are well-formed.
// Skipped when the SQLite ODBC driver ("SQLite3") cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchmark/QKSpeedBase.h"
#include "benchmark/QKSpeedDemoDefs.h"
#include "benchmark/QKSpeedGenData.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "benchmark/QKSpeedReg.h"
#include "benchmark/QKSpeedTests.h"
#include "benchmark/QKSpeedVerify.h"

namespace {

using namespace qk;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture builds one database per suite with seed 11: 12 categories and 3 thousand products
// (3000 rows).
class SpeedRawODBC : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qkspeed_raw_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    def_ = new TQKSpeedConnectionDef();
    def_->name = "SQLite_Test";
    def_->database = (*dir_ / "speed.sqlite3").string();
    def_->params = {{"DriverID", "ODBC"}, {"ODBCDriver", "SQLite3"}};
    try {
      TQKSpeedRawODBCConnection c;
      c.Open(*def_);
      TQKSpeedRawODBCGenSession s(c);
      QKSpeedCreateTables(s);
      TQKSpeedGenOptions o;
      o.seeded = true;
      o.seed = 11;
      QKSpeedGenCategories(s, 12, o);
      QKSpeedGenProducts(s, 3, o);
    } catch (const std::exception& e) {
      // skip_ stays null when the setup succeeds, and SetUp tests the pointer itself.
      skip_ = new std::string(QKExceptionDisplayText(e));
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete def_;
    delete skip_;
    // The pointer is reset so that SetUp of any later use does not see a freed message.
    skip_ = nullptr;
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "SQLite through ODBC is not reachable: " << *skip_;
  }

  // A manager with the floor subject only, connected to the test file.
  std::unique_ptr<TQKSpeedTestManager> Manager() {
    auto m = std::make_unique<TQKSpeedTestManager>();
    // The catalogue holds one subject, the raw ODBC query, with array execution allowed.
    const TQKSpeedSubjectEntry e[] = {{QKSpeedDataSetClass<TQKSpeedRawODBCQuery>(), true}};
    QKSpeedRegisterCatalogue(*m, e);
    auto def = std::make_shared<TQKSpeedConnectionDef>(*def_);
    // The lookup returns the same definition for any name. The shared_ptr keeps this copy alive
    // for as long as the manager holds the lambda.
    m->SetConnectionDefLookup([def](const std::string&) { return def; });
    m->SetConnectionDefName("SQLite_Test");
    // Any error the manager reports becomes a test failure instead of only being recorded.
    m->OnError = [](TQKSpeedTestManager*, const std::exception& e) { ADD_FAILURE() << e.what(); };
    m->Connect();
    // Small counts: the point is correctness, not time.
    const int32_t times[] = {5, 5, 1, 1, 50, 50};
    for (int t = 0; t < 6; ++t) m->SetTestTimes(t, times[t]);
    return m;
  }

  static fs::path* dir_;
  static TQKSpeedConnectionDef* def_;
  static std::string* skip_;
};
fs::path* SpeedRawODBC::dir_ = nullptr;
TQKSpeedConnectionDef* SpeedRawODBC::def_ = nullptr;
std::string* SpeedRawODBC::skip_ = nullptr;

TEST_F(SpeedRawODBC, AllSixTestsRunWithTheirDataChecks) {
  auto m = Manager();
  m->Run();
  // A result of 0 means no test of subject column 0 was marked as wrong data.
  EXPECT_EQ(QKSpeedMarkWrongData(*m, 0), 0);
  for (int t = 0; t < 6; ++t) {
    const TQKSpeedCustomTest* inst = m->Instances(0, t);
    ASSERT_NE(inst, nullptr);
    SCOPED_TRACE(m->Tests(t)->GetName());
    // Each test must have taken measurable time; a failure shows the instance's error text.
    EXPECT_GT(inst->Ticks(), 0) << inst->ErrorText();
  }
  // Row counts: one category, one product, all 12 categories, all 3000 products.
  const int64_t rows[] = {1, 1, 12, 3000};
  uint64_t sums[4];
  for (int t = 0; t < 4; ++t) {
    // Tests 0 to 3 carry fetch checks, and their checksums are kept for the second run.
    const TQKSpeedDataCheck& c = m->Instances(0, t)->DataCheck();
    EXPECT_EQ(c.kind, TQKSpeedDataCheck::TKind::fetch);
    EXPECT_EQ(c.rows, rows[t]);
    sums[t] = c.checksum;
  }
  for (int t = 4; t < 6; ++t) {
    const TQKSpeedDataCheck& c = m->Instances(0, t)->DataCheck();
    EXPECT_EQ(c.kind, TQKSpeedDataCheck::TKind::insert);
    // Both insert tests report the 50 rows set by SetTestTimes, and all 50 match.
    EXPECT_EQ(c.rows, 50);
    EXPECT_EQ(c.matched, 50);
  }
  // Nothing inserted stays; a second run reads the same data.
  m->Run();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(m->Instances(0, t)->DataCheck().checksum, sums[t]);
  TQKSpeedRawODBCConnection c;
  c.Open(*def_);
  TQKSpeedRawODBCGenSession s(c);
  EXPECT_EQ(s.CountRows("QKQA_OrderDetails"), 0);
}

TEST_F(SpeedRawODBC, TheLongTextIsReadWhole) {
  TQKSpeedRawODBCConnection c;
  c.Open(*def_);
  TQKSpeedRawODBCQuery q;
  q.SetConnection(&c);
  q.ConfigureFetch(true, true, true);
  q.SetSQL("SELECT CategoryID, Description, CategoryName FROM QKQA_Categories WHERE CategoryID < :n");
  // The parameter is 3, and exactly 3 rows are expected back.
  q.DefineParam("n", ftInteger, -1, ptInput);
  q.SetParamValue(0, TQKValue(int32_t(3)));
  IQKSpeedDataSet& ds = *q.DataSet();
  ds.Open();
  std::string text, name;
  int rows = 0;
  while (!ds.Eof()) {
    ds.FieldAsString(1, text);
    ds.FieldAsString(2, name);
    // The upper bound catches a read that runs on past the long text.
    EXPECT_GE(text.size(), 100000u);
    EXPECT_LT(text.size(), 200000u);
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxy"), std::string::npos);
    EXPECT_EQ(name.size(), 15u);  // a column after the long one
    ++rows;
    ds.Next();
  }
  EXPECT_EQ(rows, 3);
  ds.Close();
}

TEST_F(SpeedRawODBC, ArrayExecutionSendsAllRowsAtTheLastExecute) {
  TQKSpeedRawODBCConnection c;
  c.Open(*def_);
  TQKSpeedRawODBCQuery q;
  q.SetConnection(&c);
  q.SetArraySize(100);
  q.SetSQL("insert into QKQA_OrderDetails (OrderID, Notes) values (:a, :b)");
  q.DefineParam("a", ftFloat, -1, ptInput);
  q.DefineParam("b", ftString, 20, ptInput);
  q.Prepare();
  q.StartTransaction();
  // The generator session shares the query's connection, so it counts rows inside the transaction
  // that is not yet committed.
  TQKSpeedRawODBCGenSession s(c);
  for (int i = 0; i < 100; ++i) {
    q.SetParamValue(0, TQKValue(double(i)));
    q.SetParamValue(1, TQKValue("n" + std::to_string(i)));
    q.Execute();
    // After 99 Execute calls of a batch of 100, nothing has been sent yet.
    if (i == 98) {
      EXPECT_EQ(s.CountRows("QKQA_OrderDetails"), 0);
    }
  }
  EXPECT_EQ(q.ArrayIndex(), 0);
  EXPECT_EQ(s.CountRows("QKQA_OrderDetails"), 100);
  q.Rollback();
  EXPECT_EQ(s.CountRows("QKQA_OrderDetails"), 0);
  // A value longer than the declared size is refused, not cut.
  EXPECT_THROW(q.SetParamValue(1, TQKValue(std::string(21, 'x'))), EQKSpeedError);
}

TEST_F(SpeedRawODBC, ADifferentChecksumShowsWrongData) {
  auto m = Manager();
  m->Run();
  // Instance 3 is the full products read, with 3000 rows.
  TQKSpeedDataCheck floor = m->Instances(0, 3)->DataCheck();
  TQKSpeedDataCheck other = floor;
  // Checks that are equal give an empty text.
  EXPECT_EQ(QKSpeedWrongDataText(other, &floor), "");
  other.rows -= 1;
  // One row fewer gives a message that starts with the subject's own row count, 2999.
  EXPECT_THAT(QKSpeedWrongDataText(other, &floor), StartsWith("wrong data: 2999 rows, checksum "));
  TQKSpeedDataCheck ins;
  ins.kind = TQKSpeedDataCheck::TKind::insert;
  ins.rows = 10;
  ins.matched = 9;
  EXPECT_EQ(QKSpeedWrongDataText(ins, nullptr), "wrong data: 9 of 10 inserted rows match");
}

// Exports of a real run, with error texts that carry every character a
// format must protect.
TEST_F(SpeedRawODBC, ExportsOfARealRunAreWellFormed) {
  auto m = Manager();
  m->Run();
  // The error text holds a comma, quotes, angle brackets, an ampersand and a CR LF, every
  // character a CSV or XML writer must handle.
  m->Instances(0, 1)->SetResult(-1, "EQKError: a, \"b\" <c> & d\r\nnext line");
  const std::string csv = (*dir_ / "r.csv").string(), xml = (*dir_ / "r.xml").string();
  QKSpeedExportResults(*m, csv);
  QKSpeedExportResults(*m, xml);
  std::ifstream in(csv, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The header line is "Tests, Times," followed by the subject's name.
  EXPECT_THAT(text, StartsWith("Tests, Times,Raw ODBC\r\n"));
  int lines = 0;
  for (char ch : text) lines += ch == '\n';
  // Seven line feeds in total means the CR LF inside the error text was replaced and did not split
  // the row.
  EXPECT_EQ(lines, 7);  // header + six tests: the line break stayed on its line
  // In the CSV the comma became a period and the CR LF became two spaces. Quotes and markup
  // characters stay as they are.
  EXPECT_THAT(text, HasSubstr("Fetch 1 (no BLOBs),5,EQKError: a. \"b\" <c> & d  next line\r\n"));
  // The XML check needs xmllint. Without it the test skips after the CSV checks have already
  // passed.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  EXPECT_EQ(std::system(("xmllint --noout '" + xml + "'").c_str()), 0);
  // XPath positions count from 1, so test[2] is instance 1, whose Time attribute holds the error
  // text.
  const std::string q = "xmllint --xpath 'string(/tests/test[2]/dataset/@Time)' '" + xml + "' > '" +
                        (*dir_ / "t.txt").string() + "'";
  ASSERT_EQ(std::system(q.c_str()), 0);
  std::ifstream t(*dir_ / "t.txt");
  std::stringstream ts;
  ts << t.rdbuf();
  std::string got = ts.str();
  // The newline that xmllint's output may end with is dropped only when the character before it is
  // the final 'e' of the expected text.
  if (!got.empty() && got.back() == '\n' && got.size() > 1 && got[got.size() - 2] == 'e') got.pop_back();
  // The XML keeps the text whole, markup characters and the CR LF included.
  EXPECT_EQ(got, "EQKError: a, \"b\" <c> & d\r\nnext line");
}

TEST_F(SpeedRawODBC, ConnectOnAnOpenConnectionTakesTheNewValues) {
  TQKSpeedRawODBCConnection c;
  c.Open(*def_);
  EXPECT_EQ(c.Dialect(), TQKSpeedDialect::sqlite);
  TQKSpeedConnectionDef bad = *def_;
  bad.params = {{"DriverID", "ODBC"}, {"ODBCDriver", "No Such Driver"}};
  // An unknown driver name throws EQKError and leaves the connection closed. Opening again with
  // the good definition then succeeds.
  EXPECT_THROW(c.Open(bad), EQKError);
  EXPECT_FALSE(c.Connected());
  c.Open(*def_);
  EXPECT_TRUE(c.Connected());
}

TEST(SpeedODBCConnectionString, QuotesValuesAndAddsTheAdvancedPart) {
  TQKSpeedConnectionDef d;
  d.server = "db;host";
  d.database = "sales";
  d.userName = "u";
  d.password = "p}w";
  d.params = {{"DriverID", "ODBC"}, {"ODBCDriver", "PostgreSQL Unicode"}, {"Port", "5432"},
              {"ODBCAdvanced", "UseServerSidePrepare=1"}};
  // Values containing ';' or '}' are wrapped in braces, with '}' doubled. Keys follow the order
  // DRIVER, SERVER, PORT, DATABASE, UID, PWD, and the ODBCAdvanced text comes last, verbatim and
  // ending in ';'.
  EXPECT_EQ(QKSpeedODBCConnectionString(d),
            "DRIVER={PostgreSQL Unicode};SERVER={db;host};PORT=5432;DATABASE=sales;UID=u;PWD={p}}w};"
            "UseServerSidePrepare=1;");
  d.params = {{"DriverID", "MySQL"}};
  // A MySQL DriverID with no ODBCDriver gets a default driver name.
  EXPECT_THAT(QKSpeedODBCConnectionString(d), StartsWith("DRIVER={MariaDB Unicode};"));
  d.params = {{"DriverID", "ODBC"}};
  // An ODBC DriverID with no ODBCDriver cannot be turned into a string and throws.
  EXPECT_THROW(QKSpeedODBCConnectionString(d), EQKSpeedError);
}

TEST(SpeedDemoDefinitions, WrittenOnceWithModeSixHundred) {
  char tmpl[] = "/tmp/qkspeed_defs2_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/DB/QKDemoConnections.ini";
  std::map<std::string, std::string> bed{{"QK_DB_USER", "qk"}, {"QK_DB_PASSWORD", "secret"},
                                         {"QK_PG_PORT", "5999"}};
  // With an empty environment, two definitions are written. The environment values then add three
  // more, and a third call adds none, so existing sections are never written twice.
  EXPECT_THAT(QKSpeedEnsureDemoDefinitions(file, {}), ::testing::ElementsAre("MSSQL_Demo", "SQLite_Demo"));
  EXPECT_THAT(QKSpeedEnsureDemoDefinitions(file, bed),
              ::testing::ElementsAre("PostgreSQL_Demo", "MariaDB_Demo", "MariaDB_ODBC_Demo"));
  EXPECT_TRUE(QKSpeedEnsureDemoDefinitions(file, bed).empty());
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file holds a password, and only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  // Sections and keys are written with CR LF line ends, and the port and password are taken from
  // the environment map.
  EXPECT_THAT(ss.str(), HasSubstr("[PostgreSQL_Demo]\r\nDriverID=ODBC\r\n"));
  EXPECT_THAT(ss.str(), HasSubstr("Port=5999\r\n"));
  EXPECT_THAT(ss.str(), HasSubstr("Password=secret\r\n"));
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
