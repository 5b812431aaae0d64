// The native subject (TQKQuery on a TQKConnection) on the embedded SQLite
// through the library's ODBC driver: each operation of the subject contract,
// the parameter type mapping, array execution (rows collected until the last
// Execute of a batch sends them all) and reconnecting with new values.
// The generator's session through the components is checked against raw
// ODBC. Skipped when the SQLite ODBC driver cannot be reached. The comparison of
// all six tests with the floor runs in test_speed_foreign (every subject of
// the table).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "benchmark/QKSpeedGenData.h"
#include "benchmark/QKSpeedQK.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "benchmark/QKSpeedReg.h"
#include "benchmark/QKSpeedVerify.h"
#include "comp/nzQKCompManager.h"
#include "comp/nzQKCompQuery.h"

namespace {

using namespace qk;
namespace fs = std::filesystem;

class SpeedQK : public ::testing::Test {
 protected:
  // Runs once for the suite. A failure to open or fill a database does not fail the suite. Its
  // text goes into skip_, and each test then skips in SetUp with that message. The loop still goes
  // on to the second database, so the last failure's text is the one kept.
  static void SetUpTestSuite() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/qkspeed_qk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The suite's shared state lives on the heap behind static pointers, and TearDownTestSuite
    // frees all of it.
    dir_ = new fs::path(tmpl);
    skip_ = new std::string();
    // Two databases: the second has other data (reconnect test).
    for (int i = 0; i < 2; ++i) {
      defs_[i] = new TQKSpeedConnectionDef();
      defs_[i]->name = "SQLite_QK" + std::to_string(i);
      // Each definition points to its own file in the temporary directory: qk0.sqlite3 and
      // qk1.sqlite3.
      defs_[i]->database = (*dir_ / ("qk" + std::to_string(i) + ".sqlite3")).string();
      defs_[i]->params = {{"DriverID", "ODBC"}, {"ODBCDriver", "SQLite3"}};
      try {
        TQKSpeedRawODBCConnection c;
        c.Open(*defs_[i]);
        TQKSpeedRawODBCGenSession s(c);
        // Tables are created and filled through raw ODBC, not through the subject, so the fixture
        // data does not depend on the code under test.
        QKSpeedCreateTables(s);
        TQKSpeedGenOptions o;
        o.seeded = true;
        o.seed = 5;
        // Both databases use seed 5. The first gets 3 categories and the second gets 4, which is
        // how the reconnect test tells them apart (Count gives 3 or 4).
        QKSpeedGenCategories(s, i == 0 ? 3 : 4, o);
      } catch (const std::exception& e) {
        *skip_ = QKExceptionDisplayText(e);
      }
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload does not throw, so a directory that is already gone does not fail
    // teardown.
    fs::remove_all(*dir_, ec);
    delete dir_;
    // The pointers are taken by reference so each slot is reset to nullptr after its delete.
    for (auto*& d : defs_) {
      delete d;
      d = nullptr;
    }
    delete skip_;
  }
  void SetUp() override {
    // The skip check comes before any connection is made. conn_ then stays empty, and TearDown's
    // if (conn_) leaves it alone.
    if (!skip_->empty()) GTEST_SKIP() << "SQLite through ODBC is not reachable: " << *skip_;
    conn_ = TQKSpeedQKQuery::CreateConnection();
    // Every test starts connected to the first database, the one with 3 categories.
    TQKSpeedQKQuery::Connect(conn_.get(), *defs_[0]);
    q_.SetConnection(conn_.get());
  }
  void TearDown() override {
    if (conn_) {
      // The query is unprepared and detached before its connection is disconnected.
      q_.Unprepare();
      q_.SetConnection(nullptr);
      TQKSpeedQKQuery::Disconnect(conn_.get());
    }
  }

  // Rows of a table, read through the subject's own connection (its
  // transaction included).
  int64_t Count(const std::string& table) {
    // A second TQKQuery on the same TQKConnection sees rows that q_ inserted inside a transaction
    // not yet committed. This is how the batch test reads 0 before the last Execute and all rows
    // after it.
    TQKQuery c;
    c.SetConnection(&Conn());
    c.SetSQL("SELECT COUNT(*) FROM " + table);
    c.Open();
    const int64_t n = c.Fields(0).AsLargeInt();
    c.Close();
    return n;
  }
  // The static_cast assumes conn_ came from TQKSpeedQKQuery::CreateConnection, as SetUp makes it.
  TQKConnection& Conn() { return static_cast<TQKSpeedQKConnection&>(*conn_).Connection(); }

  static fs::path* dir_;
  static TQKSpeedConnectionDef* defs_[2];
  static std::string* skip_;
  std::unique_ptr<TQKSpeedConnectionObject> conn_;
  TQKSpeedQKQuery q_;
};
// The static members start as null and are set by SetUpTestSuite.
fs::path* SpeedQK::dir_ = nullptr;
TQKSpeedConnectionDef* SpeedQK::defs_[2] = {nullptr, nullptr};
std::string* SpeedQK::skip_ = nullptr;

TEST_F(SpeedQK, ClassOperationsConfigureTheConnection) {
  EXPECT_EQ(TQKSpeedDirMssqlQKQuery::GetName(), "TQKQuery");
  EXPECT_EQ(TQKSpeedDirMssqlQKQuery::GetDescription(), "MSSQL Direct Qorvik TQKQuery");
  // CreateConnection only configures the MSSQL connection: the checks below find the driver, the
  // empty parameter lines and the fetch items set, with Connected still false.
  auto ms = TQKSpeedDirMssqlQKQuery::CreateConnection();
  TQKConnection& c = static_cast<TQKSpeedQKConnection&>(*ms).Connection();
  EXPECT_EQ(c.DriverName(), "MSSQL");
  EXPECT_EQ(c.Params(), (std::vector<std::string>{"Server=", "User_Name=", "Password=", "Database="}));
  EXPECT_FALSE(c.LoginPrompt());
  EXPECT_FALSE(c.FetchOptions()->Items().Has(fiMeta));
  EXPECT_TRUE(c.FetchOptions()->Items().Has(fiBlobs));
  // Silent mode is read from the global manager, not from the connection.
  EXPECT_TRUE(QKManager().SilentMode());
  EXPECT_FALSE(c.Connected());

  // The generic class connects through the definition's driver.
  EXPECT_TRUE(Conn().Connected());
  // The generic subject's driver name is taken from the definition's DriverID parameter, here
  // ODBC.
  EXPECT_EQ(Conn().DriverName(), "ODBC");

  // A connection object of another library is refused.
  TQKSpeedRawODBCConnection raw;
  TQKSpeedQKQuery other;
  // Both SetConnection and Connect check the connection object's type and throw EQKInvalidCast for
  // the raw ODBC one.
  EXPECT_THROW(other.SetConnection(&raw), EQKInvalidCast);
  EXPECT_THROW(TQKSpeedQKQuery::Connect(&raw, *defs_[0]), EQKInvalidCast);
}

TEST_F(SpeedQK, ConnectParamsFollowTheDefinitionsDriver) {
  TQKSpeedConnectionDef pg;
  pg.server = "db.example";
  pg.database = "bench";
  pg.userName = "u";
  pg.password = "p;w";
  pg.params = {{"DriverID", "ODBC"}, {"ODBCDriver", "PostgreSQL Unicode"}, {"Port", "55432"},
               {"ODBCAdvanced", "UseServerSidePrepare=1"}};
  // For an ODBC definition, server and port go into ODBCAdvanced ahead of the definition's own
  // ODBCAdvanced text, joined by ';'. The password containing ';' passes through unquoted as its
  // own line.
  TQKSpeedQKConnectParams p = QKSpeedQKConnectParams(pg);
  EXPECT_EQ(p.driverID, "ODBC");
  EXPECT_EQ(p.lines, (std::vector<std::string>{"Driver=PostgreSQL Unicode", "Database=bench", "User_Name=u",
                                               "Password=p;w",
                                               "ODBCAdvanced=SERVER=db.example;PORT=55432;UseServerSidePrepare=1"}));

  TQKSpeedConnectionDef my;
  my.database = "bench";
  my.userName = "u";
  my.params = {{"DriverID", "MySQL"}, {"Host", "127.0.0.1"}, {"Port", "53306"}};
  // For a non-ODBC driver, Host and Port become lines of their own after Database and User_Name.
  // With no password set, no Password line appears.
  p = QKSpeedQKConnectParams(my);
  EXPECT_EQ(p.driverID, "MySQL");
  EXPECT_EQ(p.lines,
            (std::vector<std::string>{"Database=bench", "User_Name=u", "Host=127.0.0.1", "Port=53306"}));
}

TEST_F(SpeedQK, ConfigureFetchSetsRowsetModeBlobsAndLiveness) {
  TQKQuery& q = q_.Query();
  // All three arguments true give rowset size 100, fetch mode fmAll and fiBlobs, and leave
  // RequestLive off.
  q_.ConfigureFetch(true, true, true);
  EXPECT_EQ(q.FetchOptions().RowsetSize(), 100);
  EXPECT_EQ(q.FetchOptions().Mode(), fmAll);
  EXPECT_TRUE(q.FetchOptions().Items().Has(fiBlobs));
  EXPECT_FALSE(q.RequestLive());
  // fiDetails is set beforehand to show that the next call removes only fiBlobs rather than
  // resetting every item.
  q.FetchOptions().SetItems(TQKFetchItems{fiBlobs, fiDetails});
  // Only fiBlobs leaves; the other items stay as they were.
  q_.ConfigureFetch(false, false, true);
  EXPECT_EQ(q.FetchOptions().RowsetSize(), 1);
  EXPECT_EQ(q.FetchOptions().Items(), TQKFetchItems{fiDetails});
  // A false third argument turns RequestLive on.
  q_.ConfigureFetch(false, false, false);
  EXPECT_TRUE(q.RequestLive());
}

TEST_F(SpeedQK, FetchReadsEveryFieldThroughThePreparedQuery) {
  q_.ConfigureFetch(true, true, true);
  q_.SetSQL("SELECT CategoryID, CategoryName, Description FROM QKQA_Categories ORDER BY CategoryID");
  std::string sql;
  q_.GetSQL(sql);
  EXPECT_EQ(sql, "SELECT CategoryID, CategoryName, Description FROM QKQA_Categories ORDER BY CategoryID");
  q_.Prepare();
  EXPECT_TRUE(q_.Query().Prepared());
  // The same dataset object is used for every round, including after the Unprepare and Prepare of
  // round 2.
  IQKSpeedDataSet& ds = *q_.DataSet();
  // Reopened while prepared, and after an unprepare and prepare (the driver
  // describes the result into the same table again).
  for (int round = 0; round < 3; ++round) {
    // Rounds 0 and 1 reopen the statement that is already prepared. Round 2 prepares it anew.
    if (round == 2) {
      q_.Unprepare();
      q_.Prepare();
    }
    ds.Open();
    ASSERT_EQ(ds.FieldCount(), 3);
    std::string text;
    int rows = 0;
    for (; !ds.Eof(); ds.Next(), ++rows) {
      // Generated CategoryID values start at 0 and count up, so they equal the row index.
      EXPECT_EQ(ds.FieldAsInteger(0), rows);
      ds.FieldAsString(1, text);
      EXPECT_EQ(text.size(), 15u);
      ds.FieldAsString(2, text);
      // Descriptions are at least 100000 characters of the lowercase letters a to y, so a fetch
      // that cuts a long text short fails here.
      EXPECT_GE(text.size(), 100000u);
      EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxy"), std::string::npos);
    }
    EXPECT_EQ(rows, 3);
    ds.Close();
    // Each round closes the dataset, so the next Open starts again from the first row.
    EXPECT_FALSE(ds.Active());
  }
  q_.Unprepare();
  EXPECT_FALSE(q_.Query().Prepared());
}

TEST_F(SpeedQK, DefineParamMapsTheDataTypes) {
  // The array size is set before the parameters are defined, so each parameter is made with
  // ArraySize 3.
  q_.SetArraySize(3);
  q_.SetSQL("insert into QKQA_OrderDetails (OrderID, OnDate, Notes) values (:a, :b, :c)");
  q_.DefineParam("a", ftFloat, -1, ptInput);
  q_.DefineParam("b", ftDateTime, -1, ptInput);
  q_.DefineParam("c", ftString, 100, ptInput);
  TQKParams& ps = q_.Query().Params();
  // ftFloat is mapped to ftFMTBcd with kQKSpeedFloatPrecision digits and scale 2. ftDateTime
  // becomes ftTimeStamp, and ftString stays as it is.
  EXPECT_EQ(ps[0].DataType, ftFMTBcd);
  EXPECT_EQ(ps[0].Precision, kQKSpeedFloatPrecision);
  EXPECT_GE(kQKSpeedFloatPrecision, 12) << "ten-digit ids and prices with two decimals";
  EXPECT_EQ(ps[0].NumericScale, 2);
  EXPECT_EQ(ps[1].DataType, ftTimeStamp);
  EXPECT_EQ(ps[2].DataType, ftString);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ps[i].ParamType, ptInput);
    EXPECT_EQ(ps[i].ArraySize(), 3);
  }
  // A name that is not among the statement's markers throws EQKError.
  EXPECT_THROW(q_.DefineParam("nope", ftInteger, -1, ptInput), EQKError);

  // Values go to row ArrayIndex; integers and currency become BCD exactly.
  struct TCase {
    TQKValue in;
    const char* bcd;
  };
  TQKValue cur;
  // The currency value is a scaled integer with four implied decimals: 123456789012345678 / 10^4
  // gives 12345678901234.5678, the expected BCD text.
  cur.SetCurrency(123456789012345678);  // beyond a double's exact range
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Getting it back exactly shows the
  // value did not pass through a double.
  const TCase cases[] = {
      {TQKValue(int32_t(42)), "42"},
      {TQKValue(int64_t(9007199254740993)), "9007199254740993"},
      {cur, "12345678901234.5678"},
      {TQKValue(12.25), "12.25"},
  };
  for (const TCase& c : cases) {
    q_.SetParamValue(0, c.in);
    // Nothing is executed here, so ArrayIndex stays 0 and each case overwrites row 0, read back
    // with AsFMTBCD(0).
    EXPECT_EQ(QKBcdToText(ps[0].AsFMTBCD(0)), c.bcd);
    TQKValue back;
    q_.GetParamValue(0, back);
    // GetParamValue returns BCD whatever kind of value went in.
    EXPECT_EQ(back.Kind(), vkBCD);
  }
  const double when = QKTimeStampToCalendar(TQKTimeStamp{2024, 2, 29, 13, 14, 15, 250});
  q_.SetParamValue(1, TQKValue::DateTime(when));
  const TQKTimeStamp ts = ps[1].AsSQLTimeStamp(0);
  EXPECT_EQ(ts.year, 2024);
  EXPECT_EQ(ts.day, 29);
  EXPECT_EQ(ts.second, 15);
  // The leap day and the 250 fraction come back unchanged after the conversion through the double
  // calendar value.
  EXPECT_EQ(ts.fraction, 250u);
  q_.SetParamValue(2, TQKValue("x"));
  EXPECT_EQ(ps[2].AsString(0), "x");
  // Row 1 of the array was never set, so it is still null.
  EXPECT_TRUE(ps[2].IsNull(1));
}

TEST_F(SpeedQK, TheLastExecuteOfABatchSendsAllRowsInOneExecution) {
  const int kRows = 10000;
  q_.SetArraySize(kRows);
  q_.ConfigureFetch(false, false, true);
  q_.SetSQL("insert into QKQA_OrderDetails (OrderID, Discount, Notes) values (:a, :b, :c)");
  q_.DefineParam("a", ftFloat, -1, ptInput);
  q_.DefineParam("b", ftFloat, -1, ptInput);
  q_.DefineParam("c", ftString, 100, ptInput);
  q_.Prepare();
  // The transaction starts after Prepare, so every row of the batch can be rolled back at the end.
  q_.StartTransaction();
  for (int i = 0; i < kRows; ++i) {
    q_.SetParamValue(0, TQKValue(int32_t(i)));
    q_.SetParamValue(1, TQKValue(i * 0.5));
    q_.SetParamValue(2, TQKValue("n" + std::to_string(i)));
    // Before each Execute the array index equals i. Each Execute that is not the last of a batch
    // only moves on to the next row.
    EXPECT_EQ(q_.ArrayIndex(), i);
    q_.Execute();
    // After the Execute for i = 9998 the index points at the last row, 9999. Nothing has reached
    // the database yet, and RowsAffected is still -1.
    if (i == kRows - 2) {
      ASSERT_EQ(q_.ArrayIndex(), kRows - 1);
      EXPECT_EQ(Count("QKQA_OrderDetails"), 0) << "the first 9,999 calls send nothing";
      EXPECT_EQ(q_.Query().RowsAffected(), -1);
    }
  }
  // The 10000th Execute sends the batch and sets the index back to 0.
  EXPECT_EQ(q_.ArrayIndex(), 0);
  EXPECT_EQ(q_.Query().RowsAffected(), kRows) << "one execution carried every row";
  EXPECT_EQ(Count("QKQA_OrderDetails"), kRows);
  q_.Rollback();
  // After the rollback the count is 0 again, which shows the rows existed only inside the
  // transaction.
  EXPECT_EQ(Count("QKQA_OrderDetails"), 0);

  // ArraySize 1: every call executes.
  q_.Unprepare();
  q_.SetArraySize(1);
  q_.DefineParam("a", ftFloat, -1, ptInput);
  q_.DefineParam("b", ftFloat, -1, ptInput);
  q_.DefineParam("c", ftString, 100, ptInput);
  q_.Prepare();
  q_.StartTransaction();
  for (int i = 0; i < 3; ++i) {
    q_.SetParamValue(0, TQKValue(int32_t(i)));
    q_.SetParamValue(1, TQKValue(1.5));
    q_.SetParamValue(2, TQKValue("s"));
    q_.Execute();
    // With one row per batch, the count grows by one with each Execute.
    EXPECT_EQ(Count("QKQA_OrderDetails"), i + 1);
  }
  q_.Rollback();
}

TEST_F(SpeedQK, ConnectOnAnOpenConnectionTakesTheNewValues) {
  ASSERT_TRUE(Conn().Connected());
  EXPECT_EQ(Count("QKQA_Categories"), 3);
  // Connect on a connection that is already open switches it to the second database (4 categories)
  // without an explicit Disconnect.
  TQKSpeedQKQuery::Connect(conn_.get(), *defs_[1]);
  EXPECT_TRUE(Conn().Connected());
  EXPECT_EQ(Count("QKQA_Categories"), 4);
  // A failing connect leaves the connection closed.
  TQKSpeedConnectionDef bad = *defs_[1];
  // The file lies in a directory that does not exist, so opening it fails.
  bad.database = (*dir_ / "missing" / "none.sqlite3").string();
  EXPECT_THROW(TQKSpeedQKQuery::Connect(conn_.get(), bad), std::exception);
  // After the failure the connection is closed; it does not stay on the second database.
  EXPECT_FALSE(Conn().Connected());
  TQKSpeedQKQuery::Connect(conn_.get(), *defs_[0]);
  EXPECT_EQ(Count("QKQA_Categories"), 3);
}

// The generator through the components writes the same data as through raw
// ODBC for the same seed.
TEST_F(SpeedQK, GeneratorThroughTheQueryWritesTheSameRows) {
  TQKSpeedConnectionDef def = *defs_[0];
  // The generator writes into a new file, gen.sqlite3, so the first database keeps its 3
  // categories.
  def.database = (*dir_ / "gen.sqlite3").string();
  TQKSpeedQKQuery::Connect(conn_.get(), def);
  TQKSpeedQKGenSession s(Conn());
  EXPECT_EQ(s.Dialect(), TQKSpeedDialect::sqlite);
  // CountRows gives -1 for a table that does not exist yet.
  EXPECT_EQ(s.CountRows("QKQA_Products"), -1);
  EXPECT_EQ(QKSpeedCreateTables(s).size(), 3u);
  TQKSpeedGenOptions o;
  o.seeded = true;
  o.seed = 5;
  QKSpeedGenCategories(s, 4, o);
  // The product count is given in thousands: 2 gives the 2000 rows checked below.
  QKSpeedGenProducts(s, 2, o);
  EXPECT_EQ(s.CountRows("QKQA_Categories"), 4);
  EXPECT_EQ(s.CountRows("QKQA_Products"), 2000);

  // The same seed through raw ODBC into the second database.
  TQKSpeedConnectionDef rawDef = *defs_[0];
  rawDef.database = (*dir_ / "gen_raw.sqlite3").string();
  {
    TQKSpeedRawODBCConnection c;
    c.Open(rawDef);
    TQKSpeedRawODBCGenSession r(c);
    QKSpeedCreateTables(r);
    QKSpeedGenCategories(r, 4, o);
    QKSpeedGenProducts(r, 2, o);
  }
  // Both sides are read through the same raw ODBC path. A difference in checksum can then come
  // only from the data that was written.
  auto checksum = [](const TQKSpeedConnectionDef& d, const char* sql) {
    TQKSpeedRawODBCConnection c;
    c.Open(d);
    TQKSpeedRawODBCQuery q;
    q.SetConnection(&c);
    q.ConfigureFetch(true, true, true);
    q.SetSQL(sql);
    q.DataSet()->Open();
    std::string text;
    TQKSpeedDataCheck k = QKSpeedChecksumDataSet(*q.DataSet(), text);
    q.DataSet()->Close();
    q.Unprepare();
    return k;
  };
  // Time stamps follow the clock: every other column is compared.
  for (const char* sql : {"SELECT * FROM QKQA_Categories",
                          "SELECT ProductID, ProductName, SupplierID, CategoryID, QuantityPerUnit, UnitPrice, "
                          "UnitsInStock, UnitsOnOrder FROM QKQA_Products"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(checksum(def, sql), checksum(rawDef, sql));
  }
  // Zero empties the table.
  QKSpeedGenCategories(s, 0, o);
  // Generating 0 categories leaves the table empty rather than untouched.
  EXPECT_EQ(s.CountRows("QKQA_Categories"), 0);
}

TEST(SpeedQKRegistration, TheNativeSubjectsAreInTheTableWithArrays) {
  int found = 0;
  for (const TQKSpeedSubjectEntry& e : QKSpeedSubjectTable()) {
    if (e.dataSet == QKSpeedDataSetClass<TQKSpeedQKQuery>() ||
        e.dataSet == QKSpeedDataSetClass<TQKSpeedDirMssqlQKQuery>()) {
      // Exactly two entries match, the generic class and the MSSQL class, and both must allow
      // array execution.
      EXPECT_TRUE(e.arrayExecution);
      ++found;
    }
  }
  EXPECT_EQ(found, 2);
  // Both classes share the display name TQKQuery, but their class names differ.
  EXPECT_EQ(QKSpeedDataSetClass<TQKSpeedDirMssqlQKQuery>()->GetName(), "TQKQuery");
  EXPECT_EQ(QKSpeedDataSetClass<TQKSpeedDirMssqlQKQuery>()->ClassName(), "TQKSpeedDirMssqlQKQuery");
  // Asked before anything is connected (the runner's first question): an
  // answer, never an exception.
  std::string why;
  // When the subject is not available, the reason must be filled in. When it is available, nothing
  // more is checked.
  if (!TQKSpeedDirMssqlQKQuery::Available(&why)) {
    EXPECT_FALSE(why.empty());
  }
}

TEST(SpeedQKMarkers, QuestionMarksBecomeNamedOutsideQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"insert into T values (?, ?)", "insert into T values (:P1, :P2)"},
      {"select '?' , \"a?\", [b?] from T where x = ?", "select '?' , \"a?\", [b?] from T where x = :P1"},
      {"no markers", "no markers"},
      {"odd 'quote ?", "odd 'quote ?"},
  };
  // Each ? becomes :P1, :P2 and so on, numbered from left to right. A ? inside '...', "..." or
  // [...] is left alone. After an unclosed quote, the rest of the text stays as it is.
  for (const auto& [in, out] : cases) EXPECT_EQ(QKSpeedNamedMarkers(in), out) << in;
}

}  // namespace
