// The MySQL driver through the driver manager against the test bed's
// MariaDB: connect, types, parameters, arrays, multi-statement texts,
// transactions, the catalog through SHOW and generated statements.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "dats/nzQKDatSManager.h"
#include "phys/mysql/nzQKPhysMySQL.h"
#include "phys/nzQKPhysManager.h"
#include "phys/nzQKPhysMySQLMeta.h"
#include "phys/nzQKPhysMySQLMetaGenerator.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanPool.h"
#include "stan/nzQKStanUtil.h"
#include "support/qk_db.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;

// Table names of this program only (parallel runs of other programs).
// Table names of the running test: ctest runs the tests in parallel
// processes against one server, so each test has its own (the same on every
// run, so a crashed run's tables are dropped by the next).
std::string Tbl(const char* n) {
  // The suffix is the hash of "Suite.Name" modulo 1000000, at most six digits, so Tbl("items")
  // gives qk_mydrv_items_ plus the running test's number. Outside a running test info is null and
  // the empty name is hashed.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
  return std::string("qk_mydrv_") + n + "_" + std::to_string(std::hash<std::string>{}(test) % 1000000);
}
// Mixed-case name used without a suffix, since the catalog test finds it by the pattern
// QKQA_MyDrv% and compares its exact case.
constexpr const char* kMixed = "QKQA_MyDrv_Mixed";

// Runs f and, when it throws EQKError, stores a clone in keep so that the returned pointer
// outlives the catch block; returns nullptr when f returns normally, and other exception types
// pass through. A later call with the same keep replaces the earlier error object.
template <class F>
const EQKError* Catch(F&& f, std::unique_ptr<EQKError>& keep) {
  try {
    f();
  } catch (const EQKError& e) {
    keep = e.Clone();
    return keep.get();
  }
  return nullptr;
}

class MySQLDriverLive : public ::testing::Test {
 protected:
  // Runs once per suite: pool and definition registration come before QKLibraryStart.
  static void SetUpTestSuite() {
    QKStanPoolRegister();
    QKStanDefRegister();
    QKLibraryStart();
  }
  void SetUp() override {
    db = QKTestDatabase(TQKTestDB::MariaDB);
    // GTEST_SKIP returns from SetUp before mgr and conn exist; TearDown still runs, finds both
    // null and does nothing.
    if (!db.available) GTEST_SKIP() << db.skipReason;
    mgr = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 0, 50}));
    // An empty ini file named by the process id, so parallel test processes each keep driver
    // definitions in a file of their own.
    iniPath = std::filesystem::temp_directory_path() / ("qk_mydrv_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(iniPath) << "";
    TQKPtr<IQKStanDefinitions> defs = mgr->DriverDefs();
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName(iniPath.string());
    // The driver class is registered before the manager opens, and def and the connection are
    // created from it afterwards.
    mgr->RegisterDriverClass(QKPhysMakeDriverClass<TQKPhysMySQLDriver, TQKPhysMySQLConnection>("MySQL"));
    mgr->Open();
    def = MakeDef();
    conn = mgr->CreateConnection(def.Get());
    // Every test starts with conn connected to the test-bed database.
    conn->Open();
  }
  void TearDown() override {
    // Closes the connection only when it is connected, since a test may have closed it; conn and
    // def are released before the manager closes, and the ini file is removed last.
    if (conn && conn->State() == csConnected) conn->Close();
    conn.Reset();
    def.Reset();
    if (mgr) {
      mgr->Close(true);
      mgr.Reset();
      std::filesystem::remove(iniPath);
    }
  }
  TQKPtr<IQKStanConnectionDef> MakeDef() {
    // A fresh definition from the test bed's parameters; tests change such copies (password,
    // ResultMode, PreparedSelects) without touching def.
    TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
    for (const auto& [k, v] : db.MySQLDefinitionParams()) d->SetAsString(k, v);
    return d;
  }
  TQKPtr<IQKPhysCommand> Cmd(std::string_view text) {
    TQKPtr<IQKPhysCommand> c = conn->CreateCommand();
    c->SetCommandText(text);
    return c;
  }
  // Prepare, Execute and Unprepare with no fetch, for statements whose results are not read.
  void Exec(std::string_view text) {
    TQKPtr<IQKPhysCommand> c = Cmd(text);
    c->Prepare();
    c->Execute();
    c->Unprepare();
  }
  // Opens, defines and fetches every row into a table of `m`.
  TQKDatSTable* Query(TQKDatSManager& m, std::string_view text, TQKPtr<IQKPhysCommand>* keep = nullptr) {
    TQKPtr<IQKPhysCommand> c = Cmd(text);
    c->Prepare();
    c->Open();
    TQKDatSTable* t = c->Define(&m, nullptr);
    c->Fetch(t, true);
    // With keep the command stays prepared and the caller must Unprepare it; otherwise it is
    // unprepared here while the table keeps the fetched rows.
    if (keep) *keep = c;
    else c->Unprepare();
    return t;
  }
  // First column of the first row as text; "<no row>" and "<null>" keep an empty result and a NULL
  // apart from any real value in EXPECT_EQ.
  std::string Scalar(std::string_view text) {
    TQKDatSManager m;
    TQKDatSTable* t = Query(m, text);
    if (t->Rows().Count() == 0) return "<no row>";
    TQKDatSRow* r = t->Rows()[0];
    return r->IsNull(0) ? "<null>" : r->GetValue(0).AsString();
  }

  // Filled by SetUp; skipReason explains an unavailable server.
  test::TQKTestDBInfo db;
  TQKPtr<TQKPhysManager> mgr;
  std::filesystem::path iniPath;
  TQKPtr<IQKStanConnectionDef> def;
  TQKPtr<IQKPhysConnection> conn;
};

TEST_F(MySQLDriverLive, ConnectsAndReadsTheServer) {
  EXPECT_EQ(conn->State(), csConnected);
  EXPECT_EQ(Scalar("SELECT DATABASE()"), db.database);
  // The session is expected to use utf8mb4 as its connection character set.
  EXPECT_EQ(Scalar("SELECT @@character_set_connection"), "utf8mb4");
  TQKPtr<IQKPhysConnectionMetadata> meta = conn->CreateMetadata();
  EXPECT_EQ(meta->Kind(), rkMySQL);
  EXPECT_GE(meta->ServerVersion(), 1000000000);
  EXPECT_TRUE(meta->TxSavepoints());
  EXPECT_EQ(meta->NameQuoteOpen(), '`');
}

TEST_F(MySQLDriverLive, WrongPasswordGivesNumberAndText) {
  TQKPtr<IQKStanConnectionDef> d = MakeDef();
  // A copy of the definition with a wrong password; def and conn stay untouched.
  d->SetPassword("not-the-password-qk");
  TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(d.Get());
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { c->Open(); }, keep);
  ASSERT_NE(e, nullptr);
  auto* ne = dynamic_cast<const EMySQLNativeException*>(e);
  ASSERT_NE(ne, nullptr) << e->Message();
  EXPECT_EQ(ne->ErrorCode(), efMySQL);
  // The server's number 1045 is expected, classified as an invalid login.
  EXPECT_EQ(ne->Errors(0).errorCode, 1045);
  EXPECT_EQ(ne->Errors(0).kind, dkLoginInvalid);
  EXPECT_NE(e->Message().find("Access denied for user '" + db.user + "'"), std::string::npos) << e->Message();
  // The message names the user but must not contain the password text.
  EXPECT_EQ(e->Message().find("not-the-password-qk"), std::string::npos);
  // A failed Open leaves the connection disconnected.
  EXPECT_EQ(c->State(), csDisconnected);
}

TEST_F(MySQLDriverLive, RegistrationFunctionMakesTheDriverKnown) {
  QKPhysMySQLRegister();
  QKPhysMySQLRegister();  // idempotent
  TQKPtr<IQKPhysManager> global = QKPhysManager();
  // The global manager may already be active from another test in this process, so it is opened
  // only when it is not.
  if (global->State() != msActive) global->Open();
  TQKPtr<IQKPhysDriver> d = global->CreateDriver("MySQL");
  ASSERT_TRUE(d);
  TQKPtr<IQKPhysDriverMetadata> md = d->CreateMetadata();
  EXPECT_EQ(md->Description(), "MySQL Driver");
  int32_t n = md->ConnParamCount(nullptr);
  // Positions are counted back from n: Host at n - 11, ResultMode at n - 4 and PreparedSelects
  // last.
  EXPECT_EQ(md->ConnParams(nullptr, n - 11).name, "Host");
  EXPECT_EQ(md->ConnParams(nullptr, n - 4).name, "ResultMode");
  EXPECT_EQ(md->ConnParams(nullptr, n - 1).name, "PreparedSelects");
}

TEST_F(MySQLDriverLive, EveryColumnTypeArrives) {
  Exec(std::string("DROP TABLE IF EXISTS ") + Tbl("types"));
  Exec(std::string("CREATE TABLE ") + Tbl("types") +
       " (id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, bi BIGINT,"
       " bu BIGINT UNSIGNED, d194 DECIMAL(19,4), d180 DECIMAL(18,0), d190u DECIMAL(19,0) UNSIGNED,"
       " d200 DECIMAL(20,0), f FLOAT, db DOUBLE, dt DATE, dtm DATETIME(6), ts TIMESTAMP(3) NULL,"
       " tm TIME, tmb TIME(3), yr YEAR, ch CHAR(5), vc VARCHAR(40), tx4 TEXT, lt LONGTEXT, bl BLOB,"
       " bt BIT(1), b8 BIT(12), en ENUM('red','green'), st SET('a','b'), vb VARBINARY(8), js JSON)"
       " CHARACTER SET utf8mb4");
  // A 200 KiB text with a letter every 97 characters: index i gets 'a' + i % 26, so index 97 holds
  // 't'; it is compared whole after the read.
  std::string big(200 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = char('a' + i % 26);
  TQKPtr<IQKPhysCommand> ins = Cmd(std::string("INSERT INTO ") + Tbl("types") +
                                   " (id, ti, tu, si, mi, bi, bu, d194, d180, d190u, d200, f, db, dt, dtm, ts,"
                                   " tm, tmb, yr, ch, vc, tx4, lt, bl, bt, b8, en, st, vb, js) VALUES (1, -128, 255,"
                                   " -32768, -8388608, -9223372036854775808, 18446744073709551615,"
                                   " 123456789012345.6789, -999999999999999999, 9999999999999999999,"
                                   " 99999999999999999999, 1.5, 2.25, '2024-02-29', '2024-02-29 13:14:15.123456',"
                                   " '2024-03-01 01:02:03.456', '-123:04:05', '123:04:05.250', 2024, 'ab',"
                                   " :vc, :tx4, :lt, :bl, b'1', b'101010101010', 'green', 'a,b', :vb, JSON_OBJECT('k', 1))");
  ins->Prepare();
  // The texts, the long text and the bytes go as parameters, every other value as a literal in the
  // INSERT text.
  ins->Params().ParamByName("vc").SetAsString("Grüße \xF0\x9F\x98\x80 emoji");
  ins->Params().ParamByName("tx4").SetAsString("\xF0\x9F\x8D\x95 pizza");
  ins->Params().ParamByName("lt").SetAsMemo(big);
  // Eight bytes including zero bytes, a quote, a backslash and a double quote; the explicit length
  // keeps the bytes after the first zero.
  std::string blob("\0\1\2\0\xff'\\\"", 8);
  ins->Params().ParamByName("bl").SetAsBytes(blob.data(), blob.size());
  ins->Params().ParamByName("vb").SetAsBytes("\0\0", 2);
  ins->Execute();
  EXPECT_EQ(ins->RowsAffected(), 1);
  ins->Unprepare();

  TQKDatSManager m;
  TQKDatSTable* t = Query(m, std::string("SELECT * FROM ") + Tbl("types"));
  ASSERT_EQ(t->Rows().Count(), 1);
  TQKDatSRow* r = t->Rows()[0];
  auto col = [&](const char* n) { return t->Columns().FindColumn(n); };
  auto val = [&](const char* n) { return r->GetValue(col(n)->Index()); };
  struct TCase {
    const char* column;
    TQKDataType type;
    std::string text;
  };
  // Each case gives the column, its expected source type and text: DECIMAL(18,0) maps to dtInt64,
  // DECIMAL(19,0) UNSIGNED to dtUInt64, YEAR to dtUInt16, and ENUM and SET to strings.
  const TCase cases[] = {
      {"ti", dtSByte, "-128"},
      {"tu", dtByte, "255"},
      {"si", dtInt16, "-32768"},
      {"mi", dtInt32, "-8388608"},
      {"bi", dtInt64, "-9223372036854775808"},
      {"bu", dtUInt64, "18446744073709551615"},
      {"d180", dtInt64, "-999999999999999999"},
      {"d190u", dtUInt64, "9999999999999999999"},
      {"yr", dtUInt16, "2024"},
      {"ch", dtAnsiString, "ab"},
      {"vc", dtAnsiString, "Grüße \xF0\x9F\x98\x80 emoji"},
      {"en", dtAnsiString, "green"},
      {"st", dtAnsiString, "a,b"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.column);
    ASSERT_NE(col(c.column), nullptr);
    EXPECT_EQ(col(c.column)->SourceDataType(), c.type);
    EXPECT_EQ(val(c.column).AsString(), c.text);
  }
  // Twenty digits do not fit 64 bits: BCD, never a wrapped integer.
  EXPECT_TRUE(col("d200")->SourceDataType() == dtFmtBCD || col("d200")->SourceDataType() == dtBCD);
  EXPECT_EQ(QKBcdToText(val("d200").AsBcd()), "99999999999999999999");
  // DECIMAL(19,4) keeps all its digits as BCD, with SourceScale 4.
  EXPECT_EQ(QKBcdToText(val("d194").AsBcd()), "123456789012345.6789");
  EXPECT_EQ(col("d194")->SourceScale(), 4);
  EXPECT_DOUBLE_EQ(val("db").AsDouble(), 2.25);
  EXPECT_EQ(col("dt")->SourceDataType(), dtDate);
  EXPECT_EQ(val("dt").AsTimeStamp(), QKMakeTimeStamp(2024, 2, 29));
  EXPECT_EQ(col("dtm")->SourceDataType(), dtDateTime);
  // DATETIME(6)'s .123456 arrives as 123 milliseconds; the TIMESTAMP(3) value keeps its 456.
  EXPECT_EQ(val("dtm").AsTimeStamp(), QKMakeTimeStamp(2024, 2, 29, 13, 14, 15, 123));
  EXPECT_EQ(col("ts")->SourceDataType(), dtDateTimeStamp);
  EXPECT_EQ(val("ts").AsTimeStamp(), QKMakeTimeStamp(2024, 3, 1, 1, 2, 3, 456));
  EXPECT_EQ(col("tm")->SourceDataType(), dtTime);
  const void* data;
  uint32_t len;
  ASSERT_TRUE(r->GetData(col("tm")->Index(), rvDefault, data, len));
  // TIME arrives as signed milliseconds: -123:04:05 gives -((123 * 60 + 4) * 60 + 5) * 1000 =
  // -443045000, and TIME(3) 123:04:05.250 gives 443045250.
  EXPECT_EQ(*static_cast<const int32_t*>(data), -((123 * 60 + 4) * 60 + 5) * 1000);
  ASSERT_TRUE(r->GetData(col("tmb")->Index(), rvDefault, data, len));
  EXPECT_EQ(*static_cast<const int32_t*>(data), ((123 * 60 + 4) * 60 + 5) * 1000 + 250);
  EXPECT_EQ(val("tx4").AsString(), "\xF0\x9F\x8D\x95 pizza");
  EXPECT_EQ(col("lt")->SourceDataType(), dtMemo);
  EXPECT_EQ(val("lt").AsString(), big);
  EXPECT_EQ(col("bl")->SourceDataType(), dtBlob);
  EXPECT_EQ(val("bl").AsBytes(), blob);
  EXPECT_EQ(val("vb").AsBytes(), std::string("\0\0", 2));
  EXPECT_EQ(col("bt")->SourceDataType(), dtBoolean);
  EXPECT_TRUE(val("bt").AsBoolean());
  // BIT(12) 101010101010 is 0xAAA, read as the two bytes 0x0A 0xAA; BIT(1) maps to a boolean.
  EXPECT_EQ(val("b8").AsBytes(), std::string("\x0a\xaa", 2));
  EXPECT_NE(val("js").AsString().find("\"k\""), std::string::npos);
  // TIME beyond the 32-bit milliseconds of dtTime (about 596 hours) is a
  // clear mapping error, never a wrapped value.
  Exec(std::string("UPDATE ") + Tbl("types") + " SET tm = '-838:59:59'");
  TQKDatSManager m2;
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { Query(m2, std::string("SELECT tm FROM ") + Tbl("types")); }, keep);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Message().find("-337"), std::string::npos) << e->Message();
  Exec(std::string("DROP TABLE ") + Tbl("types"));
}

TEST_F(MySQLDriverLive, ParametersAreLiteralsThatCannotEscape) {
  Exec(std::string("DROP TABLE IF EXISTS ") + Tbl("items"));
  Exec(std::string("CREATE TABLE ") + Tbl("items") + " (id INT PRIMARY KEY, `we?rd` VARCHAR(60), flag BOOL)");
  TQKPtr<IQKPhysCommand> ins =
      Cmd(std::string("INSERT INTO ") + Tbl("items") + " (id, `we?rd`, flag) VALUES (:id, :w, :f) -- a ? here");
  ins->Prepare();
  ASSERT_EQ(ins->Params().Count(), 3);
  struct TCase {
    int id;
    std::string text;
    bool null;
  };
  const TCase cases[] = {
      {1, "it's", false},          {2, "back\\slash", false}, {3, "\\'; DROP TABLE x; --", false},
      {4, "", false},              {5, "", true},             {6, "q\"uote\"?", false},
  };
  for (const TCase& c : cases) {
    ins->Params()[0].SetAsInteger(c.id);
    if (c.null) ins->Params()[1].Clear();
    else ins->Params()[1].SetAsString(c.text);
    // flag is true for odd ids, so row 0 (id 1) reads 1 and row 1 (id 2) reads 0.
    ins->Params()[2].SetAsBoolean(c.id % 2 == 1);
    ins->Execute();
  }
  ins->Unprepare();
  TQKDatSManager m;
  TQKDatSTable* t = Query(m, std::string("SELECT id, `we?rd`, flag, '?' AS q FROM ") + Tbl("items") + " ORDER BY id");
  ASSERT_EQ(t->Rows().Count(), 6);
  EXPECT_EQ(t->Rows()[0]->GetValue(1).AsString(), "it's");
  EXPECT_EQ(t->Rows()[1]->GetValue(1).AsString(), "back\\slash");
  EXPECT_EQ(t->Rows()[2]->GetValue(1).AsString(), "\\'; DROP TABLE x; --");
  EXPECT_TRUE(t->Rows()[3]->IsNull(1)) << "an empty string is NULL under StrsEmpty2Null";
  EXPECT_TRUE(t->Rows()[4]->IsNull(1));
  EXPECT_EQ(t->Rows()[5]->GetValue(1).AsString(), "q\"uote\"?");
  EXPECT_EQ(t->Rows()[0]->GetValue(2).AsInt32(), 1) << "booleans go as 1/0";
  EXPECT_EQ(t->Rows()[1]->GetValue(2).AsInt32(), 0);
  // The ? inside a literal of the SELECT stays a literal.
  EXPECT_EQ(t->Rows()[0]->GetValue(3).AsString(), "?");

  // Without StrsEmpty2Null an empty string stays empty.
  TQKPtr<IQKPhysCommand> up = Cmd(std::string("UPDATE ") + Tbl("items") + " SET `we?rd` = :v WHERE id = 4");
  // Changed on this command before Prepare, so only this UPDATE binds the empty string as empty;
  // the CONCAT brackets tell "[]" apart from a NULL, which would make CONCAT NULL.
  QKSupports<IQKStanOptions>(up.Get())->FormatOptions()->SetStrsEmpty2Null(false);
  up->Prepare();
  up->Params()[0].SetAsString("");
  up->Execute();
  up->Unprepare();
  EXPECT_EQ(Scalar(std::string("SELECT CONCAT('[', `we?rd`, ']') FROM ") + Tbl("items") + " WHERE id = 4"), "[]");

  // A marker count that differs from the parameters: 1103.
  TQKPtr<IQKPhysCommand> bad = Cmd(std::string("UPDATE ") + Tbl("items") + " SET `we?rd` = ? WHERE id = 1");
  // With ParamCreate off Prepare creates no parameter for the ?, so Execute meets one marker and
  // no parameter and must throw with -1103 in its message.
  QKSupports<IQKStanOptions>(bad.Get())->ResourceOptions()->SetParamCreate(false);
  bad->Prepare();
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { bad->Execute(); }, keep);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Message().find("-1103"), std::string::npos) << e->Message();
  Exec(std::string("DROP TABLE ") + Tbl("items"));
}

// Both array-INSERT paths keep one promise: one execution for the array,
// the server's count, and after a failure the rows before the failing one
// stored and the error naming its row.
TEST_F(MySQLDriverLive, ArrayInsertIsOneStatementAndAnErrorNamesItsRow) {
  Exec(std::string("DROP TABLE IF EXISTS ") + Tbl("items"));
  Exec(std::string("CREATE TABLE ") + Tbl("items") + " (id INT PRIMARY KEY, name VARCHAR(20)) ENGINE=InnoDB");
  // The same checks run once with bulk executions and once with a multi-row text, on a table
  // emptied at the start of each round.
  for (const bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "bulk execution" : "multi-row text");
    Exec(std::string("DELETE FROM ") + Tbl("items"));
    TQKPtr<IQKPhysCommand> ins = Cmd(std::string("INSERT INTO ") + Tbl("items") + " (id, name) VALUES (:id, :name)");
    auto* my = dynamic_cast<TQKPhysMySQLCommand*>(ins.Get());
    ASSERT_NE(my, nullptr);
    my->SetBulkArrays(bulk);
    ins->Prepare();
    // Sets both parameters to ids.size() elements and fills index i; each name carries a quote,
    // e.g. id 2 gets n'2.
    auto fill = [&](std::initializer_list<int> ids) {
      ins->Params()[0].SetArraySize(int32_t(ids.size()));
      ins->Params()[1].SetArraySize(int32_t(ids.size()));
      int32_t i = 0;
      for (int id : ids) {
        ins->Params()[0].SetAsInteger(id, i);
        ins->Params()[1].SetAsString("n'" + std::to_string(id), i);
        ++i;
      }
    };
    fill({1, 2, 3});
    ins->Execute(3);
    EXPECT_EQ(ins->RowsAffected(), 3);
    // Either way the array is one statement; only the bulk round counts a bulk execution.
    EXPECT_EQ(my->LastStatementCount(), 1);
    EXPECT_EQ(my->LastBulkCount(), bulk ? 1 : 0) << "the test bed's MariaDB takes bulk executions";
    if (!bulk) {
      // The multi-row text for three rows has four opening parentheses: the column list and one
      // per row.
      EXPECT_EQ(std::count(my->LastText().begin(), my->LastText().end(), '('), 4) << my->LastText();
    }
    EXPECT_EQ(Scalar(std::string("SELECT GROUP_CONCAT(name ORDER BY id) FROM ") + Tbl("items")), "n'1,n'2,n'3");

    // Row 2 (index 1) repeats a key: the error names it, row 1 stays stored.
    fill({10, 2, 11});
    std::unique_ptr<EQKError> keep;
    const EQKError* e = Catch([&] { ins->Execute(3); }, keep);
    ASSERT_NE(e, nullptr);
    auto* ne = dynamic_cast<const EMySQLNativeException*>(e);
    ASSERT_NE(ne, nullptr) << e->Message();
    EXPECT_EQ(ne->Errors(0).errorCode, 1062);
    EXPECT_EQ(ne->Errors(0).kind, dkUniqueViolated);
    EXPECT_EQ(ne->Errors(0).rowIndex, 1);
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + Tbl("items") + " WHERE id IN (10, 11)"), "1");

    // The statement stays usable after the failure.
    fill({20, 21});
    // The same prepared command runs two more rows after the error.
    ins->Execute(2);
    EXPECT_EQ(ins->RowsAffected(), 2);
    EXPECT_EQ(my->LastBulkCount(), bulk ? 1 : 0);

    // A single row takes the same path, and its error is the text path's.
    fill({22});
    // Execute() with an array size of 1 runs the one row; the second Execute repeats id 22.
    ins->Execute();
    EXPECT_EQ(ins->RowsAffected(), 1);
    EXPECT_EQ(my->LastBulkCount(), bulk ? 1 : 0);
    e = Catch([&] { ins->Execute(); }, keep);
    ASSERT_NE(e, nullptr);
    ne = dynamic_cast<const EMySQLNativeException*>(e);
    ASSERT_NE(ne, nullptr) << e->Message();
    EXPECT_EQ(ne->Errors(0).errorCode, 1062);
    EXPECT_NE(e->Message().find("Duplicate entry '22'"), std::string::npos) << e->Message();
    ins->Unprepare();
  }

  // ON DUPLICATE KEY UPDATE is not repeated per row: rows go one by one.
  TQKPtr<IQKPhysCommand> ups = Cmd(std::string("INSERT INTO ") + Tbl("items") +
                                   " (id, name) VALUES (:id, :name) ON DUPLICATE KEY UPDATE name = 'dup'");
  ups->Prepare();
  ups->Params()[0].SetArraySize(2);
  ups->Params()[1].SetArraySize(2);
  ups->Params()[0].SetAsInteger(1, 0);
  ups->Params()[1].SetAsString("x", 0);
  ups->Params()[0].SetAsInteger(20, 1);
  ups->Params()[1].SetAsString("y", 1);
  // Ids 1 and 20 both exist, so both rows set name to 'dup', and the statement count is 2.
  ups->Execute(2);
  EXPECT_EQ(dynamic_cast<TQKPhysMySQLCommand*>(ups.Get())->LastStatementCount(), 2);
  EXPECT_EQ(Scalar(std::string("SELECT name FROM ") + Tbl("items") + " WHERE id = 1"), "dup");
  ups->Unprepare();

  // An array UPDATE of an InnoDB table goes as one bulk execution; when it
  // fails (the table rolled it back) its rows run again one by one, so an
  // error in the second row names row 1 and the first row stays applied.
  TQKPtr<IQKPhysCommand> upd = Cmd(std::string("UPDATE ") + Tbl("items") + " SET id = :nid WHERE id = :id");
  upd->Prepare();
  upd->Params()[0].SetArraySize(2);
  upd->Params()[1].SetArraySize(2);
  upd->Params()[0].SetAsInteger(30, 0);
  upd->Params()[1].SetAsInteger(20, 0);
  upd->Params()[0].SetAsInteger(3, 1);
  upd->Params()[1].SetAsInteger(2, 1);
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { upd->Execute(2); }, keep);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dynamic_cast<const EMySQLNativeException*>(e)->Errors(0).rowIndex, 1);
  EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + Tbl("items") + " WHERE id = 30"), "1");
  upd->Unprepare();
  Exec(std::string("DROP TABLE ") + Tbl("items"));
}

// Array UPDATEs and DELETEs go in bulk only where a failed batch may be run
// again row by row (one InnoDB table without triggers). A failed array
// INSERT into a MyISAM table is not run again: its rows before the failing
// one are stored once.
TEST_F(MySQLDriverLive, BulkWritesOnlyWhereAReplayIsSafe) {
  // Strict mode makes a too-long value the error 1406 instead of a cut value with a warning.
  Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    SCOPED_TRACE(engine);
    const bool inno = std::string(engine) == "InnoDB";
    // One table per engine, each with rows 1 to 3 to update and delete.
    const std::string tbl = Tbl(inno ? "inno" : "myisam");
    Exec("DROP TABLE IF EXISTS " + tbl);
    Exec("CREATE TABLE " + tbl + " (id INT PRIMARY KEY, s VARCHAR(3) NOT NULL) ENGINE=" + engine);
    Exec("INSERT INTO " + tbl + " VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    // Builds and prepares a command whose every parameter has rows.size() elements: the parameter
    // named id takes the id, every other one the text.
    auto array = [&](const std::string& sql, std::initializer_list<std::pair<int, const char*>> rows) {
      TQKPtr<IQKPhysCommand> c = Cmd(sql);
      c->Prepare();
      TQKParams& ps = c->Params();
      for (int32_t k = 0; k < ps.Count(); ++k) ps[k].SetArraySize(int32_t(rows.size()));
      int32_t i = 0;
      for (const auto& [id, text] : rows) {
        for (int32_t k = 0; k < ps.Count(); ++k) {
          if (QKSameTextNoCase(ps[k].Name, "id")) ps[k].SetAsInteger(id, i);
          else ps[k].SetAsString(text, i);
        }
        ++i;
      }
      return c;
    };
    TQKPtr<IQKPhysCommand> upd = array("UPDATE " + tbl + " SET s = :s WHERE id = :id", {{1, "x"}, {2, "y"}, {3, "z"}});
    upd->Execute(3);
    EXPECT_EQ(upd->RowsAffected(), 3);
    auto* my = dynamic_cast<TQKPhysMySQLCommand*>(upd.Get());
    EXPECT_EQ(my->LastBulkCount(), inno ? 1 : 0);
    // InnoDB runs one bulk statement; MyISAM one statement per row, 3 in all.
    EXPECT_EQ(my->LastStatementCount(), inno ? 1 : 3);
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(s ORDER BY id) FROM " + tbl), "x,y,z");
    upd->Unprepare();

    // Only :id is in the text, so the empty texts are never bound.
    TQKPtr<IQKPhysCommand> del = array("DELETE FROM " + tbl + " WHERE id = :id", {{2, ""}, {3, ""}});
    del->Execute(2);
    EXPECT_EQ(del->RowsAffected(), 2);
    EXPECT_EQ(dynamic_cast<TQKPhysMySQLCommand*>(del.Get())->LastBulkCount(), inno ? 1 : 0);
    del->Unprepare();

    // The third row is too long: rows 10 and 11 are stored once (MyISAM
    // keeps them, InnoDB gets them by the replay that names row 2).
    for (const bool bulk : {true, false}) {
      SCOPED_TRACE(bulk ? "bulk" : "multi-row text");
      // Removes rows 10 and 11 left by the previous round.
      Exec("DELETE FROM " + tbl + " WHERE id >= 10");
      TQKPtr<IQKPhysCommand> ins =
          array("INSERT INTO " + tbl + " (id, s) VALUES (:id, :s)", {{10, "p"}, {11, "q"}, {12, "long"}});
      dynamic_cast<TQKPhysMySQLCommand*>(ins.Get())->SetBulkArrays(bulk);
      std::unique_ptr<EQKError> keep;
      const EQKError* e = Catch([&] { ins->Execute(3); }, keep);
      ASSERT_NE(e, nullptr);
      auto* ne = dynamic_cast<const EMySQLNativeException*>(e);
      ASSERT_NE(ne, nullptr) << e->Message();
      EXPECT_EQ(ne->Errors(0).errorCode, 1406);
      // The row index is checked only for InnoDB; for MyISAM only the error number and the stored
      // rows are.
      if (inno) {
        EXPECT_EQ(ne->Errors(0).rowIndex, 2);
      }
      // Two rows whatever the engine or path: 10 and 11 are neither lost nor stored twice.
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + tbl + " WHERE id >= 10"), "2");
      ins->Unprepare();
    }
    Exec("DROP TABLE " + tbl);
  }
}

// A lock time-out undoes only part of a failed batch (or, with
// innodb_rollback_on_timeout, the whole transaction): its error is raised
// as is, never followed by running the rows again.
TEST_F(MySQLDriverLive, LockTimeOutIsNotReplayed) {
  const std::string tbl = Tbl("locked");
  Exec("DROP TABLE IF EXISTS " + tbl);
  Exec("CREATE TABLE " + tbl + " (id INT PRIMARY KEY, s VARCHAR(10)) ENGINE=InnoDB");
  Exec("INSERT INTO " + tbl + " VALUES (1, 'a'), (2, 'b')");
  // A second connection updates row 2 inside an open transaction, holding its lock until the
  // Rollback below.
  TQKPtr<IQKPhysConnection> other = mgr->CreateConnection(MakeDef().Get());
  other->Open();
  other->StartTransaction();
  TQKPtr<IQKPhysCommand> lock = other->CreateCommand();
  lock->SetCommandText("UPDATE " + tbl + " SET s = 'held' WHERE id = 2");
  lock->Prepare();
  lock->Execute();
  // This session waits 1 second for a lock, so the array's second row times out with 1205.
  Exec("SET SESSION innodb_lock_wait_timeout = 1");
  TQKPtr<IQKPhysCommand> upd = Cmd("UPDATE " + tbl + " SET s = :s WHERE id = :id");
  upd->Prepare();
  TQKParams& ps = upd->Params();
  ps[0].SetArraySize(2);
  ps[1].SetArraySize(2);
  ps[0].SetAsString("x", 0);
  ps[1].SetAsInteger(1, 0);
  ps[0].SetAsString("y", 1);
  ps[1].SetAsInteger(2, 1);
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { upd->Execute(2); }, keep);
  ASSERT_NE(e, nullptr);
  auto* ne = dynamic_cast<const EMySQLNativeException*>(e);
  ASSERT_NE(ne, nullptr) << e->Message();
  EXPECT_EQ(ne->Errors(0).errorCode, 1205);
  // Row index -1 and a statement count of 1: the failed batch was not followed by row-by-row runs.
  EXPECT_EQ(ne->Errors(0).rowIndex, -1) << "the batch was not run again row by row";
  EXPECT_EQ(dynamic_cast<TQKPhysMySQLCommand*>(upd.Get())->LastStatementCount(), 1);
  upd->Unprepare();
  // The other transaction is rolled back before its command is unprepared and its connection
  // closed, which releases row 2.
  other->Rollback();
  lock->Unprepare();
  other->Close();
  // The time-out undid only the locked row's change: the first row stays
  // applied, once (as row by row execution leaves it).
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(s ORDER BY id) FROM " + tbl), "x,b");
  Exec("DROP TABLE " + tbl);
}

// A bulk execution stores every value exactly as the multi-row text does:
// the same arrays go both ways into two tables that must then be equal.
TEST_F(MySQLDriverLive, BulkArrayInsertStoresWhatTheTextPathStores) {
  const std::string cols =
      " (id INT PRIMARY KEY, s VARCHAR(40) CHARACTER SET utf8mb4, w VARCHAR(20), b VARBINARY(16), "
      "d DATE, dt DATETIME(3), t TIME(3), f BOOL, x DOUBLE, m DECIMAL(19,4), big BIGINT UNSIGNED, "
      "e VARCHAR(10), n INT) ENGINE=InnoDB";
  for (const char* t : {"bulk", "text"}) {
    Exec(std::string("DROP TABLE IF EXISTS ") + Tbl(t));
    Exec(std::string("CREATE TABLE ") + Tbl(t) + cols);
  }
  // 1000 rows; each column follows its own cycle over i, so NULLs and values vary from row to row.
  constexpr int32_t N = 1000;
  const std::string texts[] = {"it's", "back\\slash", "\xF0\x9F\x98\x80 \xC3\xA4 ?", "'quoted'", std::string("a\0b", 3)};
  auto fill = [&](IQKPhysCommand& c) {
    TQKParams& ps = c.Params();
    ASSERT_EQ(ps.Count(), 13);
    for (int32_t k = 0; k < ps.Count(); ++k) ps[k].SetArraySize(N);
    for (int32_t i = 0; i < N; ++i) {
      ps[0].SetAsInteger(i, i);
      // NULL where i % 7 == 3: ids 3, 10, ..., 997, which is (1000 - 3 + 6) / 7 = 143 rows, as
      // checked below.
      if (i % 7 == 3) ps[1].Clear(i);
      else ps[1].SetAsString(texts[i % 5] + std::to_string(i), i);
      ps[2].SetAsWideString(u"w\u00e9'" + std::u16string(1, char16_t(u'a' + i % 26)), i);
      // Byte 0 is i & 0xff, then a zero, a quote and 0xff: id 10 gives 0A0027FF.
      const char bytes[4] = {char(i & 0xff), 0, '\'', char(0xff)};
      ps[3].SetAsBytes(bytes, 4, i);
      // Id 37 gives year 1990 + 37 = 2027, month 1 + 37 % 12 = 2 and day 1 + 37 % 28 = 10;
      // DataType is set after the value so the parameter goes as a date.
      ps[4].SetAsSQLTimeStamp(TQKTimeStamp{int16_t(1990 + i % 40), uint16_t(1 + i % 12), uint16_t(1 + i % 28)}, i);
      ps[4].DataType = ftDate;
      // Hour i % 24 and milliseconds i % 1000: id 37 gives 13:59:58.037.
      ps[5].SetAsSQLTimeStamp(TQKTimeStamp{2024, 2, 29, uint16_t(i % 24), 59, 58, uint32_t(i % 1000)}, i);
      // A fraction of a day: (i % 86400) / 86400 days is i seconds, so id 37 stores 37 seconds.
      ps[6].SetAsTime(double(i % 86400) / 86400.0, i);
      // NULL where i % 11 == 0: ids 0 to 990, (1000 + 10) / 11 = 91 rows.
      if (i % 11 == 0) ps[7].Clear(i);
      else ps[7].SetAsBoolean(i % 2 == 0, i);
      // Id 5 gives 0.5 - 3.25 = -2.75.
      ps[8].SetAsFloat(i * 0.1 - 3.25, i);
      // A currency with four implied decimals: id 5 gives 5 * 12345 - 99999999 = -99938274, read
      // back as -9993.8274.
      ps[9].SetAsCurrency(int64_t(i) * 12345 - 99999999, i);
      // Counts down from UINT64_MAX: id 5 stores 18446744073709551610.
      ps[10].SetValue(TQKValue(uint64_t(18446744073709551615ull - uint64_t(i))), i);
      ps[11].SetAsString("", i);  // NULL under StrsEmpty2Null
      ps[12].Clear(i);            // a column NULL in every row
    }
  };
  for (const bool bulk : {true, false}) {
    TQKPtr<IQKPhysCommand> ins = Cmd(std::string("INSERT INTO ") + Tbl(bulk ? "bulk" : "text") +
                                     " VALUES (:id, :s, :w, :b, :d, :dt, :t, :f, :x, :m, :big, :e, :n)");
    auto* my = dynamic_cast<TQKPhysMySQLCommand*>(ins.Get());
    my->SetBulkArrays(bulk);
    ins->Prepare();
    fill(*ins);
    ins->Execute(N);
    EXPECT_EQ(ins->RowsAffected(), N);
    EXPECT_EQ(my->LastBulkCount(), bulk ? 1 : 0);
    ins->Unprepare();
  }
  // <=> matches NULL to NULL, so all 1000 rows join only when both tables hold the same value or
  // the same NULL in every column.
  EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + Tbl("bulk") + " a JOIN " + Tbl("text") +
                   " b ON a.id = b.id AND a.s <=> b.s AND a.w <=> b.w AND a.b <=> b.b AND a.d <=> b.d AND "
                   "a.dt <=> b.dt AND a.t <=> b.t AND a.f <=> b.f AND a.x <=> b.x AND a.m <=> b.m AND "
                   "a.big <=> b.big AND a.e <=> b.e AND a.n <=> b.n"),
            std::to_string(N));
  // And the values are the ones given (spot checks on the bulk table).
  const std::string b = Tbl("bulk");
  EXPECT_EQ(Scalar("SELECT s FROM " + b + " WHERE id = 2"), "\xF0\x9F\x98\x80 \xC3\xA4 ?2");
  // Id 4 takes the three-byte text with a zero byte plus "4": hex 61 00 62 34.
  EXPECT_EQ(Scalar("SELECT HEX(s) FROM " + b + " WHERE id = 4"), "61006234");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + b + " WHERE s IS NULL"), std::to_string((N - 3 + 6) / 7));
  EXPECT_EQ(Scalar("SELECT w FROM " + b + " WHERE id = 1"), "w\xC3\xA9'b");
  EXPECT_EQ(Scalar("SELECT HEX(b) FROM " + b + " WHERE id = 10"), "0A0027FF");
  EXPECT_EQ(Scalar("SELECT CONCAT(d, ' ', dt, ' ', ROUND(TIME_TO_SEC(t))) FROM " + b + " WHERE id = 37"),
            "2027-02-10 2024-02-29 13:59:58.037 37");
  EXPECT_EQ(Scalar("SELECT CONCAT(x, ' ', m, ' ', big) FROM " + b + " WHERE id = 5"),
            "-2.75 -9993.8274 18446744073709551610");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + b + " WHERE f IS NULL"), std::to_string((N + 10) / 11));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + b + " WHERE e IS NULL AND n IS NULL"), std::to_string(N));
  for (const char* t : {"bulk", "text"}) Exec(std::string("DROP TABLE ") + Tbl(t));
}

// Types x values through the bulk execution and through single-row texts
// (each row its own statement): both store the same. Boundaries of signed
// and unsigned integers, decimals (a column of whole numbers within 64 bits
// goes as integers, one just beyond stays decimal), doubles, dates, times,
// date-times (as time stamps and as calendar numbers), zero dates, UTF-8
// texts, bytes, NULLs, and too-long values the server cuts (sql_mode
// without strictness, so a cut value is stored with a warning).
TEST_F(MySQLDriverLive, BulkAndRowTextsStoreTheSameForEveryType) {
  using TSet = std::function<void(TQKParam&, int32_t)>;
  // Parses the text with '.' as separator; the ASSERT inside the lambda ends only that lambda.
  auto bcd = [](const char* t) {
    return TSet([t](TQKParam& p, int32_t r) {
      TQKBcd b;
      ASSERT_TRUE(QKBcdFromText(t, '.', b)) << t;
      p.SetAsFMTBCD(b, r);
    });
  };
  // Sets the value, then the field type, so one time stamp can go as a date, a date-time or a time
  // stamp.
  auto stamp = [](TQKFieldType ft, TQKTimeStamp ts) {
    return TSet([ft, ts](TQKParam& p, int32_t r) {
      p.SetAsSQLTimeStamp(ts, r);
      p.DataType = ft;
    });
  };
  auto text = [](std::string v) { return TSet([v](TQKParam& p, int32_t r) { p.SetAsString(v, r); }); };
  const TSet null = [](TQKParam& p, int32_t r) { p.Clear(r); };
  struct Column {
    const char* type;
    std::vector<TSet> values;  // row i takes values[i % size]
  };
  // Column k becomes c<k> of both tables, c0 TINYINT through c15 BOOL.
  const std::vector<Column> columns = {
      {"TINYINT", {[](TQKParam& p, int32_t r) { p.SetAsInteger(-128, r); },
                   [](TQKParam& p, int32_t r) { p.SetAsInteger(127, r); }, null,
                   [](TQKParam& p, int32_t r) { p.SetAsInteger(300, r); }}},  // cut to 127
      {"TINYINT UNSIGNED", {[](TQKParam& p, int32_t r) { p.SetValue(TQKValue(uint32_t(255)), r); },
                            [](TQKParam& p, int32_t r) { p.SetValue(TQKValue(uint32_t(0)), r); }}},
      {"BIGINT", {[](TQKParam& p, int32_t r) { p.SetAsLargeInt(INT64_MIN, r); },
                  [](TQKParam& p, int32_t r) { p.SetAsLargeInt(INT64_MAX, r); }, null,
                  [](TQKParam& p, int32_t r) { p.SetAsLargeInt(-1, r); }}},
      {"BIGINT UNSIGNED", {[](TQKParam& p, int32_t r) { p.SetValue(TQKValue(UINT64_MAX), r); },
                           [](TQKParam& p, int32_t r) { p.SetValue(TQKValue(uint64_t(0)), r); }}},
      {"DECIMAL(20,0)", {bcd("9223372036854775807"), bcd("-9223372036854775808"), bcd("0"), null,
                         bcd("-0.000"), bcd("42.00")}},
      {"DECIMAL(20,0)", {bcd("1"), bcd("9223372036854775808"), bcd("-5")}},
      {"DECIMAL(30,10)", {bcd("12345678901234567890.0123456789"), bcd("-0.0000000001"), bcd("7"), null,
                          bcd("-99.5")}},
      {"DECIMAL(5,2)", {bcd("123.45"), bcd("123456.789"), bcd("-0.005")}},  // out of range: cut
      {"DECIMAL(19,4)", {[](TQKParam& p, int32_t r) { p.SetAsCurrency(INT64_MIN, r); },
                         [](TQKParam& p, int32_t r) { p.SetAsCurrency(INT64_MAX, r); },
                         [](TQKParam& p, int32_t r) { p.SetAsCurrency(5, r); }, null}},
      {"DOUBLE", {[](TQKParam& p, int32_t r) { p.SetAsFloat(1e300, r); },
                  [](TQKParam& p, int32_t r) { p.SetAsFloat(-2.5, r); },
                  [](TQKParam& p, int32_t r) { p.SetAsFloat(0.1, r); }, null}},
      {"DATE", {stamp(ftDate, QKMakeTimeStamp(1, 1, 1)), stamp(ftDate, QKMakeTimeStamp(9999, 12, 31)),
                stamp(ftDate, TQKTimeStamp{}), null,
                [](TQKParam& p, int32_t r) {
                  p.SetAsDate(QKTimeStampToCalendar(QKMakeTimeStamp(2024, 2, 29)), r);
                  p.DataType = ftDate;
                }}},
      {"TIME(3)", {[](TQKParam& p, int32_t r) { p.SetAsTime(-1.5, r); },
                   [](TQKParam& p, int32_t r) { p.SetAsTime(30.0 + 1.0 / 86400000.0 * 7, r); },
                   [](TQKParam& p, int32_t r) { p.SetAsTime(0.5, r); }, null}},
      {"DATETIME(3)", {stamp(ftTimeStamp, QKMakeTimeStamp(2024, 2, 29, 23, 59, 58, 999)),
                       stamp(ftTimeStamp, TQKTimeStamp{}), stamp(ftDateTime, QKMakeTimeStamp(1000, 1, 1)),
                       [](TQKParam& p, int32_t r) {
                         p.SetAsDateTime(QKTimeStampToCalendar(QKMakeTimeStamp(2001, 2, 3, 4, 5, 6, 7)), r);
                       },
                       null}},
      {"VARCHAR(8) CHARACTER SET utf8mb4",
       {text("\xF0\x9F\x98\x80\xC3\xA4'\\"), text(""), text("abcdefghijk"), text("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"
                                                                                    "abcdefg"),
        [](TQKParam& p, int32_t r) { p.SetAsWideString(u"w\u00e9\u20ac", r); }, null}},
      {"VARBINARY(4)", {[](TQKParam& p, int32_t r) { p.SetAsBytes("\0\xff'\\", 4, r); },
                        [](TQKParam& p, int32_t r) { p.SetAsBytes("123456", 6, r); }, null}},
      {"BOOL", {[](TQKParam& p, int32_t r) { p.SetAsBoolean(true, r); },
                [](TQKParam& p, int32_t r) { p.SetAsBoolean(false, r); }, null}},
  };
  // 60 is the least common multiple of the value counts (2, 3, 4, 5 and 6), so every column runs
  // through its values a whole number of times.
  constexpr int32_t N = 60;
  // The column list, the markers and a <=> join condition over every column are built in one loop,
  // so they stay in step.
  std::string ddl = " (id INT PRIMARY KEY", markers = ":id", compare = "a.id = b.id";
  for (size_t k = 0; k < columns.size(); ++k) {
    const std::string c = "c" + std::to_string(k);
    ddl += ", " + c + " " + columns[k].type;
    markers += ", :" + c;
    compare += " AND a." + c + " <=> b." + c;
  }
  ddl += ") ENGINE=InnoDB";
  // Without strict mode the server cuts out-of-range and too-long values and stores them with a
  // warning, which the TINYINT 300 and DECIMAL(5,2) cases need.
  Exec("SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION'");
  for (const char* t : {"tbulk", "trows"}) {
    Exec(std::string("DROP TABLE IF EXISTS ") + Tbl(t));
    Exec(std::string("CREATE TABLE ") + Tbl(t) + ddl);
  }
  for (const bool bulk : {true, false}) {
    TQKPtr<IQKPhysCommand> ins =
        Cmd(std::string("INSERT INTO ") + Tbl(bulk ? "tbulk" : "trows") + " VALUES (" + markers + ")");
    auto* my = dynamic_cast<TQKPhysMySQLCommand*>(ins.Get());
    my->SetBulkArrays(bulk);
    ins->Prepare();
    TQKParams& ps = ins->Params();
    ASSERT_EQ(size_t(ps.Count()), columns.size() + 1);
    for (int32_t k = 0; k < ps.Count(); ++k) ps[k].SetArraySize(N);
    for (int32_t i = 0; i < N; ++i) {
      ps[0].SetAsInteger(i, i);
      for (size_t k = 0; k < columns.size(); ++k) {
        const std::vector<TSet>& vs = columns[k].values;
        vs[size_t(i) % vs.size()](ps[int32_t(k + 1)], i);
      }
    }
    if (bulk) {
      ins->Execute(N);
      EXPECT_EQ(ins->RowsAffected(), N);
      EXPECT_EQ(my->LastBulkCount(), 1) << "the whole array goes as one bulk execution";
    } else {
      for (int32_t i = 0; i < N; ++i) {
        // Each call passes count i + 1 and offset i and must run as a single statement.
        ins->Execute(i + 1, i);
        EXPECT_EQ(my->LastStatementCount(), 1);
      }
    }
    ins->Unprepare();
  }
  const std::string b = Tbl("tbulk");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + b + " a JOIN " + Tbl("trows") + " b ON " + compare),
            std::to_string(N));
  // And what both stored is what was given (spot checks on the bulk table).
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c0, c1, c2, c3, c4, c5, c6) FROM " + b + " WHERE id = 0"),
            "-128|255|-9223372036854775808|18446744073709551615|9223372036854775807|1|"
            "12345678901234567890.0123456789");
  // Row 1: c5's 9223372036854775808, one beyond INT64_MAX, is stored exactly as a decimal.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c0, c4, c5, c6) FROM " + b + " WHERE id = 1"),
            "127|-9223372036854775808|9223372036854775808|-0.0000000001");
  // Row 5 takes values[5 % size]: c4 42.00 stored as 42, c7 -0.005 rounded to -0.01, c8 INT64_MAX
  // as currency 922337203685477.5807, c9 -2.5.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c4, c7, c8, c9) FROM " + b + " WHERE id = 5"),
            "42|-0.01|922337203685477.5807|-2.5");
  // Row 4: 123456.789 is cut to DECIMAL(5,2)'s maximum 999.99; INT64_MIN as currency is
  // -922337203685477.5808.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c7, c8) FROM " + b + " WHERE id = 4"),
            "999.99|-922337203685477.5808");
  // Row 2: the empty time stamp stores the zero date, 0.5 days stores 12:00:00.000, and ftDateTime
  // stores 1000-01-01.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c10, c11, c12) FROM " + b + " WHERE id = 2"),
            "0000-00-00|12:00:00.000|1000-01-01 00:00:00.000");
  // Row 0: -1.5 days also stores 12:00:00.000.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c10, c11, c12) FROM " + b + " WHERE id = 0"),
            "0001-01-01|12:00:00.000|2024-02-29 23:59:58.999");
  // Row 1: 30 days plus 7 ms stores 00:00:00.007, and the empty time stamp a zero date-time.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c10, c11, c12) FROM " + b + " WHERE id = 1"),
            "9999-12-31|00:00:00.007|0000-00-00 00:00:00.000");
  // Row 3's c10 is NULL, which CONCAT_WS skips, so only the date-time set as a calendar number
  // shows.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c10, c12) FROM " + b + " WHERE id = 3"), "2001-02-03 04:05:06.007");
  EXPECT_EQ(Scalar("SELECT c10 FROM " + b + " WHERE id = 4"), "2024-02-29");
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c13, HEX(c14), c15) FROM " + b + " WHERE id = 0"),
            "\xF0\x9F\x98\x80\xC3\xA4'\\|00FF275C|1");
  // Row 3: the longer text is cut to 8 characters; c14 takes values[0] again since 3 % 3 == 0.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c13, HEX(c14)) FROM " + b + " WHERE id = 3"),
            "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F" "abcd|00FF275C");
  // Row 4: the wide string arrives as UTF-8 and 123456 is cut to 4 bytes.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', c13, HEX(c14)) FROM " + b + " WHERE id = 4"),
            "w\xC3\xA9\xE2\x82\xAC|31323334");
  // c13 is NULL for values[5] and for the empty text under StrsEmpty2Null, 2 of every 6 rows: 20.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + b + " WHERE c13 IS NULL"), std::to_string(2 * N / 6));
  Exec("SET SESSION sql_mode = DEFAULT");
  for (const char* t : {"tbulk", "trows"}) Exec(std::string("DROP TABLE ") + Tbl(t));
}

// An array larger than the server takes in one packet goes as several bulk
// executions; a reconnect prepares the statement again.
TEST_F(MySQLDriverLive, BulkArraySplitsByPacketSizeAndSurvivesAReconnect) {
  // The server's max_allowed_packet decides the value size below.
  const int64_t packet = std::stoll(Scalar("SELECT @@max_allowed_packet"));
  if (packet > (int64_t(64) << 20)) GTEST_SKIP() << "max_allowed_packet is too large for this test";
  Exec(std::string("DROP TABLE IF EXISTS ") + Tbl("big"));
  Exec(std::string("CREATE TABLE ") + Tbl("big") + " (id INT PRIMARY KEY, v LONGTEXT) ENGINE=InnoDB");
  TQKPtr<IQKPhysCommand> ins = Cmd(std::string("INSERT INTO ") + Tbl("big") + " VALUES (:id, :v)");
  auto* my = dynamic_cast<TQKPhysMySQLCommand*>(ins.Get());
  ins->Prepare();
  // Each value is a third of the packet, so at most two fit one bulk execution and seven rows need
  // several.
  const std::string value(size_t(packet / 3), 'v');
  constexpr int32_t N = 7;
  ins->Params()[0].SetArraySize(N);
  ins->Params()[1].SetArraySize(N);
  for (int32_t i = 0; i < N; ++i) {
    ins->Params()[0].SetAsInteger(i, i);
    ins->Params()[1].SetAsMemo(value, i);
  }
  ins->Execute(N);
  EXPECT_EQ(ins->RowsAffected(), N);
  EXPECT_GE(my->LastBulkCount(), 3) << "at most two such values fit one packet";
  // Every statement of the split array is a bulk execution.
  EXPECT_EQ(my->LastBulkCount(), my->LastStatementCount());
  EXPECT_EQ(Scalar(std::string("SELECT SUM(LENGTH(v)) FROM ") + Tbl("big")), std::to_string(N * value.size()));

  // Reconnect under the prepared command: its next array prepares again.
  conn->Close();
  conn->Open();
  Exec(std::string("DELETE FROM ") + Tbl("big"));
  // Only the texts change; the ids 0 to 6 and the array size N stay from the first run.
  for (int32_t i = 0; i < N; ++i) ins->Params()[1].SetAsString("r" + std::to_string(i), i);
  ins->Execute(N);
  EXPECT_EQ(ins->RowsAffected(), N);
  // Short texts fit one bulk execution again after the reconnect.
  EXPECT_EQ(my->LastBulkCount(), 1);
  ins->Unprepare();
  Exec(std::string("DROP TABLE ") + Tbl("big"));
}

TEST_F(MySQLDriverLive, MultiStatementTextLeavesTheSessionInSync) {
  // Exec fetches none of the results, including the middle SELECT's; Scalar afterwards shows the
  // session can run the next statement.
  Exec("DO 1; SELECT 2; DO 3");
  EXPECT_EQ(Scalar("SELECT 42"), "42");
  // An open cursor over two result sets, closed after the first.
  TQKPtr<IQKPhysCommand> c = Cmd("SELECT 1 AS a; SELECT 2 AS b");
  c->Prepare();
  c->Open();
  // Closed after the first of two result sets; SELECT 43 then checks the session is usable again.
  c->Close();
  EXPECT_EQ(Scalar("SELECT 43"), "43");
  // A syntax error carries the offset of the "near" fragment.
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { Exec("DELETE FROMM dual WHERE"); }, keep);
  ASSERT_NE(e, nullptr);
  auto* ne = dynamic_cast<const EMySQLNativeException*>(e);
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->Errors(0).errorCode, 1064);
  // The offset into the text where the server's near fragment starts must be positive.
  EXPECT_GT(ne->Errors(0).commandTextOffset, 0);
  EXPECT_EQ(Scalar("SELECT 44"), "44");
}

TEST_F(MySQLDriverLive, BusyConnectionIsAClearError) {
  TQKPtr<IQKStanConnectionDef> d = MakeDef();
  // ResultMode Use leaves a's rows on the server until read, so the connection stays busy while a
  // is open.
  d->SetAsString("ResultMode", "Use");
  TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(d.Get());
  c->Open();
  TQKPtr<IQKPhysCommand> a = c->CreateCommand();
  a->SetCommandText("SELECT 1 UNION ALL SELECT 2");
  a->Prepare();
  a->Open();
  TQKPtr<IQKPhysCommand> b = c->CreateCommand();
  b->SetCommandText("SELECT 3");
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { b->Open(); }, keep);
  ASSERT_NE(e, nullptr);
  // b must fail with -1105 in its message while a is open, and open once a is closed.
  EXPECT_NE(e->Message().find("-1105"), std::string::npos) << e->Message();
  a->Close();
  b->Open();
  b->Close();
  c->Close();
}

TEST_F(MySQLDriverLive, TransactionsAndSavepoints) {
  Exec(std::string("DROP TABLE IF EXISTS ") + Tbl("items"));
  Exec(std::string("CREATE TABLE ") + Tbl("items") + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  conn->StartTransaction();
  Exec(std::string("INSERT INTO ") + Tbl("items") + " VALUES (1)");
  conn->StartTransaction();  // a savepoint
  Exec(std::string("INSERT INTO ") + Tbl("items") + " VALUES (2)");
  conn->Rollback();          // back to the savepoint
  conn->Commit();
  // Only 1 remains: 2 was undone by the rollback to the savepoint, and 1 was committed.
  EXPECT_EQ(Scalar(std::string("SELECT GROUP_CONCAT(id) FROM ") + Tbl("items")), "1");
  conn->StartTransaction();
  Exec(std::string("INSERT INTO ") + Tbl("items") + " VALUES (3)");
  conn->Rollback();
  // The plain rollback drops 3, leaving the one committed row.
  EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + Tbl("items")), "1");
  Exec(std::string("DROP TABLE ") + Tbl("items"));
}

TEST_F(MySQLDriverLive, CatalogThroughShowKeepsMixedCaseNames) {
  Exec(std::string("DROP TABLE IF EXISTS `") + kMixed + "`");
  Exec(std::string("CREATE TABLE `") + kMixed +
       "` (ID INT AUTO_INCREMENT PRIMARY KEY, Name VARCHAR(30) NOT NULL, Price DECIMAL(10,2) DEFAULT 0,"
       " Flag ENUM('Y','N'), Code CHAR(3), INDEX ix_name (Name, Code))");
  TQKPtr<IQKPhysConnectionMetadata> meta = conn->CreateMetadata();
  // Tables of the current schema matching QKQA_MyDrv%, of kind table only; exactly this one must
  // come back with its case kept.
  TQKPtr<TQKPhysMetaInfoView> tables = meta->GetTables({osMy}, {tkTable}, "", "", "QKQA_MyDrv%");
  ASSERT_EQ(tables->View()->Rows().Count(), 1);
  EXPECT_EQ(tables->View()->Rows()[0]->GetValue(tables->Table()->Columns().FindColumn("TABLE_NAME")->Index()).AsString(),
            kMixed);
  TQKPtr<TQKPhysMetaInfoView> fields = meta->GetTableFields("", "", kMixed, "");
  // Five columns in definition order: row 0 is ID, row 2 Price, row 3 Flag.
  ASSERT_EQ(fields->View()->Rows().Count(), 5);
  TQKDatSTable* ft = fields->Table();
  auto fv = [&](int row, const char* col) { return fields->View()->Rows()[row]->GetValue(ft->Columns().FindColumn(col)->Index()); };
  EXPECT_EQ(fv(0, "COLUMN_NAME").AsString(), "ID");
  EXPECT_EQ(fv(0, "COLUMN_DATATYPE").AsInt32(), int32_t(dtInt32));
  // ID's attribute bits carry auto-increment.
  EXPECT_TRUE(TQKDataAttributes::FromBits(uint16_t(fv(0, "COLUMN_ATTRIBUTES").AsInt32())).Has(caAutoInc));
  EXPECT_EQ(fv(2, "COLUMN_DATATYPE").AsInt32(), int32_t(dtBCD));
  EXPECT_EQ(fv(2, "COLUMN_SCALE").AsInt32(), 2);
  // ENUM('Y','N') is reported as a boolean column.
  EXPECT_EQ(fv(3, "COLUMN_DATATYPE").AsInt32(), int32_t(dtBoolean));
  TQKPtr<TQKPhysMetaInfoView> pk = meta->GetTablePrimaryKeyFields("", "", kMixed, "");
  ASSERT_EQ(pk->View()->Rows().Count(), 1);
  TQKPtr<TQKPhysMetaInfoView> ixf = meta->GetTableIndexFields("", "", kMixed, "ix_name", "");
  // ix_name has two columns, and the table has two indexes, the primary key and ix_name.
  EXPECT_EQ(ixf->View()->Rows().Count(), 2);
  TQKPtr<TQKPhysMetaInfoView> ix = meta->GetTableIndexes("", "", kMixed, "");
  EXPECT_EQ(ix->View()->Rows().Count(), 2);
  // A name with a back quote goes into SHOW escaped: an unknown table, not SQL.
  TQKPtr<IQKPhysCommand> mc = conn->CreateMetaInfoCommand();
  QKSupports<IQKPhysMetaInfoCommand>(mc.Get())->SetMetaInfoKind(mkTableFields);
  // A name with a doubled back quote and statement text after it: the catalog text must start with
  // SHOW COLUMNS FROM, and the server answers 1146, no such table.
  mc->SetCommandText("`a``; DROP TABLE x; --`");
  mc->Prepare();
  EXPECT_EQ(dynamic_cast<TQKPhysMySQLCommand*>(mc.Get())->CatalogText().find("SHOW COLUMNS FROM "), 0u);
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { mc->Open(); }, keep);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dynamic_cast<const EMySQLNativeException*>(e)->Errors(0).errorCode, 1146);
  Exec(std::string("DROP TABLE `") + kMixed + "`");
}

TEST_F(MySQLDriverLive, GeneratedStatementsRun) {
  Exec(std::string("DROP TABLE IF EXISTS ") + Tbl("items"));
  Exec(std::string("CREATE TABLE ") + Tbl("items") + " (id INT PRIMARY KEY, name VARCHAR(20)) ENGINE=InnoDB");
  Exec(std::string("INSERT INTO ") + Tbl("items") + " VALUES (1, 'one')");
  TQKDatSManager m;
  TQKPtr<IQKPhysCommand> sel;
  TQKDatSTable* t = Query(m, std::string("SELECT id, name FROM ") + Tbl("items"), &sel);
  ASSERT_EQ(t->Rows().Count(), 1);
  // The source name and the key flag on id let the generator build a WHERE over id.
  t->SetSourceName(Tbl("items"));  // the update table, as the table adapter names it
  t->Columns().FindColumn("id")->SetOptions(t->Columns().FindColumn("id")->Options().Include(coInKey));
  TQKDatSRow* row = t->Rows()[0];
  // Builds a command from generated text with ParamCreate off, so only the parameters added here
  // exist, named as the generator names them.
  auto run = [&](TQKPtr<IQKPhysCommandGenerator> g, std::string text) {
    TQKPtr<IQKPhysCommand> c = conn->CreateCommand();
    QKSupports<IQKStanOptions>(c.Get())->ResourceOptions()->SetParamCreate(false);
    c->SetCommandKind(g->CommandKind());
    c->SetCommandText(text);
    c->Params().Clear();
    // Bound as the table adapter binds them: NEW_ to the current value,
    // OLD_ to the original one.
    TQKDatSRow* r = g->Row();
    for (int32_t i = 0; i < g->Params()->Count(); ++i) {
      TQKParam& p = c->Params().Add();
      p.Name = g->Params()->Items(i).Name;
      const bool old = p.Name.rfind("OLD_", 0) == 0;
      // Cuts the four-character NEW_ or OLD_ prefix, then an optional P$_; a name starting with a
      // digit is a column index. Example: OLD_id binds column id's original value, NEW_P$_1 column
      // 1's current one.
      std::string colName = p.Name.substr(4);
      if (colName.rfind("P$_", 0) == 0) colName = colName.substr(3);
      const TQKDatSRowVersion v = old ? rvOriginal : rvCurrent;
      if (!colName.empty() && std::isdigit((unsigned char)colName[0])) p.SetValue(r->GetValue(std::stoi(colName), v));
      else p.SetValue(r->GetValue(colName, v));
    }
    return c;
  };
  auto gen = [&]() {
    TQKPtr<IQKPhysCommandGenerator> g = conn->CreateCommandGenerator(nullptr);
    g->SetOptions(conn->Options());
    g->SetTable(t);
    g->SetRow(row);
    return g;
  };
  TQKParams ps;
  {
    TQKPtr<IQKPhysCommandGenerator> g = gen();
    g->SetParams(&ps);
    // Changes name to uno, so GenerateUpdate has a modified column to write.
    row->BeginEdit();
    row->SetValue(1, TQKValue("uno"));
    row->EndEdit();
    std::string text = g->GenerateUpdate();
    EXPECT_NE(text.find("UPDATE "), std::string::npos) << text;
    TQKPtr<IQKPhysCommand> c = run(g, text);
    c->Execute();
    EXPECT_EQ(c->RowsAffected(), 1) << text;
    row->AcceptChanges();  // posted: the stored row is the original now
  }
  EXPECT_EQ(Scalar(std::string("SELECT name FROM ") + Tbl("items") + " WHERE id = 1"), "uno");
  {
    TQKParams lp;
    TQKPtr<IQKPhysCommandGenerator> g = gen();
    g->SetParams(&lp);
    // Pessimistic lock mode on the connection must make GenerateLock use FOR UPDATE, which runs
    // inside a transaction here.
    QKSupports<IQKStanOptions>(conn.Get())->UpdateOptions()->SetLockMode(lmPessimistic);
    std::string text = g->GenerateLock();
    EXPECT_NE(text.find("FOR UPDATE"), std::string::npos) << text;
    EXPECT_EQ(text.find("LOCK IN SHARE MODE"), std::string::npos);
    conn->StartTransaction();
    TQKPtr<IQKPhysCommand> c = run(g, text);
    c->Prepare();
    c->Open();
    c->Close();
    conn->Commit();
  }
  {
    TQKParams sp;
    TQKPtr<IQKPhysCommandGenerator> g = gen();
    g->SetParams(&sp);
    // The generated select includes blob and other columns and must find the row by its key.
    g->SetSelectColumns({scBlobs, scOthers});
    std::string text = g->GenerateSelect();
    TQKPtr<IQKPhysCommand> c = run(g, text);
    TQKDatSManager m2;
    c->Prepare();
    c->Open();
    TQKDatSTable* rt = c->Define(&m2, nullptr);
    c->Fetch(rt, true);
    ASSERT_EQ(rt->Rows().Count(), 1) << text;
    c->Unprepare();
  }
  {
    TQKParams ip;
    TQKPtr<IQKPhysCommandGenerator> g = gen();
    g->SetParams(&ip);
    // A new row with id 2, inserted and then deleted by generated statements, so one row remains.
    TQKDatSRow* nr = t->NewRow();
    nr->SetValue(0, TQKValue(int32_t(2)));
    nr->SetValue(1, TQKValue("two"));
    t->Rows().Add(nr);
    g->SetRow(nr);
    std::string text = g->GenerateInsert();
    TQKPtr<IQKPhysCommand> c = run(g, text);
    c->Execute();
    EXPECT_EQ(c->RowsAffected(), 1) << text;
    nr->AcceptChanges();
    TQKParams dp;
    TQKPtr<IQKPhysCommandGenerator> gd = gen();
    gd->SetParams(&dp);
    gd->SetRow(nr);
    std::string del = gd->GenerateDelete();
    TQKPtr<IQKPhysCommand> cd = run(gd, del);
    cd->Execute();
    EXPECT_EQ(cd->RowsAffected(), 1) << del;
  }
  EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + Tbl("items")), "1");
  // sel stayed prepared because Query was given keep; it is released here.
  sel->Unprepare();
  Exec(std::string("DROP TABLE ") + Tbl("items"));
}

// A reused SELECT reads binary rows of a server-side prepared statement;
// every type the driver maps must arrive exactly as the text path stores it.
class MySQLPreparedSelect : public MySQLDriverLive {
 protected:
  // Opens a command over `text` twice (only a reused command goes prepared)
  // and fetches the second open into a table of `m`.
  TQKDatSTable* Read(TQKDatSManager& m, const std::string& text, bool prepared, bool& wentPrepared,
                     const std::function<void(TQKParams&)>& params = {}) {
    TQKPtr<IQKPhysCommand> c = Cmd(text);
    auto* my = dynamic_cast<TQKPhysMySQLCommand*>(c.Get());
    EXPECT_NE(my, nullptr);
    my->SetPreparedSelects(prepared);
    c->Prepare();
    if (params) params(c->Params());
    c->Open();
    c->Close();
    c->Open();
    // Records whether the second open, not the first, went prepared.
    wentPrepared = my->LastOpenPrepared();
    TQKDatSTable* t = c->Define(&m, nullptr);
    c->Fetch(t, true);
    c->Unprepare();
    return t;
  }
  // Both paths, compared column by column and row by row (raw bytes).
  void Compare(const std::string& text, const std::function<void(TQKParams&)>& params = {}) {
    SCOPED_TRACE(text);
    TQKDatSManager mt, mp;
    bool textPrepared = true, binPrepared = false;
    TQKDatSTable* t = Read(mt, text, false, textPrepared, params);
    TQKDatSTable* b = Read(mp, text, true, binPrepared, params);
    EXPECT_FALSE(textPrepared);
    EXPECT_TRUE(binPrepared) << "the test bed's MariaDB prepares SELECTs";
    ASSERT_EQ(t->Columns().Count(), b->Columns().Count());
    for (int i = 0; i < t->Columns().Count(); ++i) {
      TQKDatSColumn* ct = t->Columns().Items(i);
      TQKDatSColumn* cb = b->Columns().Items(i);
      EXPECT_EQ(ct->Name(), cb->Name());
      EXPECT_EQ(ct->DataType(), cb->DataType()) << ct->Name();
      EXPECT_EQ(ct->SourceDataType(), cb->SourceDataType()) << ct->Name();
      EXPECT_EQ(ct->Size(), cb->Size()) << ct->Name();
    }
    ASSERT_EQ(t->Rows().Count(), b->Rows().Count());
    for (int r = 0; r < t->Rows().Count(); ++r) {
      for (int i = 0; i < t->Columns().Count(); ++i) {
        SCOPED_TRACE("row " + std::to_string(r) + ", column " + t->Columns().Items(i)->Name());
        const void* dt;
        const void* db;
        uint32_t lt = 0, lb = 0;
        // GetData false means NULL; both paths must agree on NULL before bytes are compared.
        const bool nt = !t->Rows()[r]->GetData(i, rvDefault, dt, lt);
        const bool nb = !b->Rows()[r]->GetData(i, rvDefault, db, lb);
        ASSERT_EQ(nt, nb);
        if (nt) continue;
        const TQKDataType type = t->Columns().Items(i)->DataType();
        // For wide types the length is scaled by two, as a count of two-byte units.
        const size_t unit = type == dtWideString || type == dtWideMemo ? 2 : 1;
        ASSERT_EQ(lt, lb);
        EXPECT_EQ(std::memcmp(dt, db, lt * unit), 0) << t->Rows()[r]->GetValue(i).AsString() << " / "
                                                      << b->Rows()[r]->GetValue(i).AsString();
      }
    }
  }
};

TEST_F(MySQLPreparedSelect, EveryTypeArrivesAsTheTextPathStoresIt) {
  // Zero dates need a permissive sql_mode (this session only).
  Exec("SET SESSION sql_mode = ''");
  const std::string tbl = Tbl("binrows");
  Exec("DROP TABLE IF EXISTS " + tbl);
  Exec("CREATE TABLE " + tbl +
       " (id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, su SMALLINT UNSIGNED, mi MEDIUMINT,"
       " mu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, d194 DECIMAL(19,4),"
       " d52u DECIMAL(5,2) UNSIGNED, d180 DECIMAL(18,0), d190u DECIMAL(19,0) UNSIGNED, d200 DECIMAL(20,0),"
       " f FLOAT, f72 FLOAT(7,2), db DOUBLE, dt DATE, dtm DATETIME, dtm6 DATETIME(6), ts TIMESTAMP(3) NULL,"
       " tm TIME, tm3 TIME(3), yr YEAR, ch CHAR(5), vc VARCHAR(40), tx TEXT, lt LONGTEXT, bl BLOB, tb TINYBLOB,"
       " vb VARBINARY(8), bn BINARY(4), bt BIT(1), b12 BIT(12), b64 BIT(64), en ENUM('red','green'),"
       " st SET('a','b'), js JSON, bo BOOL) CHARACTER SET utf8mb4");
  std::string big(150 * 1024, 'x');
  // Only its first 1024 characters go into the row, repeated 150 times by REPEAT.
  for (size_t i = 0; i < big.size(); i += 89) big[i] = char('a' + i % 26);
  Exec("INSERT INTO " + tbl + " VALUES (1, -128, 255, -32768, 65535, -8388608, 16777215, -2147483648,"
       " 4294967295, -9223372036854775808, 18446744073709551615, -123456789012345.6789, 999.99,"
       " -999999999999999999, 9999999999999999999, 99999999999999999999, 1.5, 12345.67,"
       " 0.30000000000000004, '2024-02-29', '2024-02-29 13:14:15', '1999-12-31 23:59:59.999999',"
       " '2024-03-01 01:02:03.456', '-123:04:05', '596:31:23.647', 2024, 'ab', 'Grüße \xF0\x9F\x98\x80 emoji',"
       " '\xF0\x9F\x8D\x95 pizza', REPEAT('" + big.substr(0, 1024) + "', 150), X'000102FF27', X'00',"
       " X'0000', X'61', b'1', b'101010101010', b'1111111111111111111111111111111111111111111111111111111111111111',"
       " 'green', 'a,b', JSON_OBJECT('k', 1), TRUE)");
  Exec("INSERT INTO " + tbl + " VALUES (2, 127, 0, 32767, 0, 8388607, 0, 2147483647, 0, 9223372036854775807,"
       " 0, 0, 0, 0, 0, -99999999999999999999, -0.0001, -3.25, -1e308, '0000-00-00', '0000-00-00 00:00:00',"
       " '2038-01-19 03:14:07.5', NULL, '00:00:00', '-00:00:00.001', 1901, '', '', '', '', '', '', '', X'00000000',"
       " b'0', b'0', b'0', 'red', '', '[]', FALSE)");
  Exec("INSERT INTO " + tbl + " (id) VALUES (3)");  // every other column NULL
  // Dates with a zero month or day, and CHAR and VARCHAR values with spaces.
  Exec("INSERT INTO " + tbl + " (id, dt, dtm, ch, vc) VALUES (4, '2020-00-15', '2020-02-00 10:00:00', 'x   ', ' y ')");
  Compare("SELECT * FROM " + tbl + " ORDER BY id");
  // Parameters in a condition: the same rows and values.
  Compare("SELECT * FROM " + tbl + " WHERE id <= :last AND (vc <> :name OR vc IS NULL) ORDER BY id",
          [](TQKParams& ps) {
            // Rows 1 to 3 pass: no vc equals nobody, and row 3's NULL vc passes by IS NULL.
            ps[0].SetAsInteger(3);
            ps[1].SetAsString("nobody");
          });
  {
    // A parameter of each bound kind, echoed: typed by its value (a literal
    // is typed by its text), on every open of the command.
    TQKPtr<IQKPhysCommand> c = Cmd("SELECT :i + 1 AS i, :s AS s, :d AS d, :day AS day, :at AS at, :n AS n, :b AS b,"
                                   " :bo AS bo");
    c->Prepare();
    c->Params()[0].SetAsLargeInt(-5);
    c->Params()[1].SetAsString("Grüße");
    c->Params()[2].SetAsFloat(2.5);
    c->Params()[3].SetAsDate(QKTimeStampToCalendar(QKMakeTimeStamp(2024, 5, 6)));
    c->Params()[4].SetAsDateTime(QKTimeStampToCalendar(QKMakeTimeStamp(2024, 5, 6, 7, 8, 9, 10)));
    // Typed as an integer, then cleared: a NULL of a known type.
    c->Params()[5].SetAsInteger(0);
    c->Params()[5].Clear();
    c->Params()[6].SetAsBytes("\0\1", 2);
    c->Params()[7].SetAsBoolean(true);
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open);
      TQKDatSManager m;
      c->Open();
      EXPECT_TRUE(dynamic_cast<TQKPhysMySQLCommand*>(c.Get())->LastOpenPrepared());
      TQKDatSTable* t = c->Define(&m, nullptr);
      c->Fetch(t, true);
      ASSERT_EQ(t->Rows().Count(), 1);
      TQKDatSRow* r = t->Rows()[0];
      // -5 + 1.
      EXPECT_EQ(r->GetValue("i").AsInt64(), -4);
      EXPECT_EQ(r->GetValue("s").AsString(), "Grüße");
      EXPECT_EQ(t->Columns().FindColumn("d")->SourceDataType(), dtDouble);
      EXPECT_DOUBLE_EQ(r->GetValue("d").AsDouble(), 2.5);
      EXPECT_EQ(t->Columns().FindColumn("day")->SourceDataType(), dtDate);
      EXPECT_EQ(r->GetValue("day").AsTimeStamp(), QKMakeTimeStamp(2024, 5, 6));
      EXPECT_EQ(r->GetValue("at").AsTimeStamp(), QKMakeTimeStamp(2024, 5, 6, 7, 8, 9, 10));
      EXPECT_TRUE(r->IsNull(t->Columns().FindColumn("n")->Index()));
      EXPECT_EQ(r->GetValue("b").AsBytes(), std::string("\0\1", 2));
      EXPECT_EQ(r->GetValue("bo").AsInt64(), 1);
      c->Close();
    }
    c->Unprepare();
  }
  // Long values over several blocks of rows.
  Compare("SELECT a.id, b.id AS b, c.id AS c, d.id AS d, a.vc, a.dtm6, a.lt, a.bl FROM " + tbl + " a, " + tbl +
          " b, " + tbl + " c, " + tbl + " d ORDER BY a.id, b.id, c.id, d.id");
  Exec("DROP TABLE " + tbl);
}

// Date-times are stored as the records the server's values round to:
// microseconds to milliseconds with the carry into the next second, day
// and year; zero and impossible dates as the zero-date rules say. Both
// paths, DATETIME (a date-time number) and TIMESTAMP (a time stamp record).
TEST_F(MySQLPreparedSelect, DateTimesRoundToMillisecondsWithTheirCarry) {
  // Lets the server store 2024-02-30 for row 5.
  Exec("SET SESSION sql_mode = 'ALLOW_INVALID_DATES'");
  const std::string tbl = Tbl("dtround");
  Exec("DROP TABLE IF EXISTS " + tbl);
  Exec("CREATE TABLE " + tbl + " (id INT PRIMARY KEY, dt DATETIME(6), ts TIMESTAMP(6) NULL)");
  Exec("INSERT INTO " + tbl + " VALUES (1, '1999-12-31 23:59:59.999999', '2030-12-31 23:59:59.999500'),"
       " (2, '2024-02-29 23:59:59.999499', '2024-02-29 23:59:59.999499'), (3, '0001-01-01 00:00:00', NULL),"
       " (4, '9999-12-31 23:59:59.999', '2038-01-19 03:14:07.0005'), (5, '2024-02-30 12:00:00', NULL),"
       " (6, '0000-00-00 00:00:00', NULL)");
  // Expected records per id: .999999 and .999500 round up and carry into the next day, month and
  // year (2000-01-01, 2031-01-01); .999499 rounds down to 999 ms; .0005 rounds up to 1 ms;
  // 2024-02-30 becomes 2024-03-01; the zero date reads as NULL.
  struct Want {
    int id;
    TQKTimeStamp dt, ts;  // year 0: NULL
  } wants[] = {
      {1, QKMakeTimeStamp(2000, 1, 1), QKMakeTimeStamp(2031, 1, 1)},
      {2, QKMakeTimeStamp(2024, 2, 29, 23, 59, 59, 999), QKMakeTimeStamp(2024, 2, 29, 23, 59, 59, 999)},
      {3, QKMakeTimeStamp(1, 1, 1), {}},
      {4, QKMakeTimeStamp(9999, 12, 31, 23, 59, 59, 999), QKMakeTimeStamp(2038, 1, 19, 3, 14, 7, 1)},
      {5, QKMakeTimeStamp(2024, 3, 1, 12), {}},
      {6, {}, {}},
  };
  TQKDatSManager m;
  const std::string sql = "SELECT id, dt, ts FROM " + tbl + " ORDER BY id";
  // The text path first; Compare then runs both paths on the same text.
  TQKDatSTable* t = Query(m, sql);
  ASSERT_EQ(t->Rows().Count(), int(std::size(wants)));
  EXPECT_EQ(t->Columns().Items(1)->SourceDataType(), dtDateTime);
  EXPECT_EQ(t->Columns().Items(2)->SourceDataType(), dtDateTimeStamp);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    // Row id - 1, since the rows come ordered by id from 1.
    TQKDatSRow* r = t->Rows()[w.id - 1];
    for (int col = 1; col <= 2; ++col) {
      const TQKTimeStamp& want = col == 1 ? w.dt : w.ts;
      if (want.year == 0) {
        EXPECT_TRUE(r->IsNull(col)) << col;
      } else {
        ASSERT_FALSE(r->IsNull(col)) << col;
        EXPECT_EQ(r->GetValue(col).AsTimeStamp(), want) << col << ": " << r->GetValue(col).AsString();
      }
    }
  }
  Compare(sql);
  Exec("SET SESSION sql_mode = DEFAULT");
  Exec("DROP TABLE " + tbl);
}

TEST_F(MySQLPreparedSelect, OnlyReusedStatementsArePrepared) {
  // A text new to the connection goes as text once; opened again (by the
  // same command or another one) it goes prepared.
  const std::string text = "SELECT " + std::to_string(::getpid()) + " AS pid, 'once' AS w";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TQKPtr<IQKPhysCommand> c = Cmd(text);
    auto* my = dynamic_cast<TQKPhysMySQLCommand*>(c.Get());
    c->Prepare();
    c->Open();
    // Round 0 expects a text open first; round 1, with a new command, expects a prepared open from
    // its first open.
    EXPECT_EQ(my->LastOpenPrepared(), round == 1);
    c->Close();
    c->Open();
    EXPECT_TRUE(my->LastOpenPrepared());
    c->Close();
    c->Unprepare();
  }
}

TEST_F(MySQLPreparedSelect, ManyRowsOfLongValuesGoBackToTexts) {
  // Binary rows copy every long value once more: once a prepared open has
  // read such a result, the text goes as text again, with the same values.
  const std::string tbl = Tbl("six");
  Exec("DROP TABLE IF EXISTS " + tbl);
  Exec("CREATE TABLE " + tbl + " (n INT PRIMARY KEY)");
  Exec("INSERT INTO " + tbl + " VALUES (1), (2), (3), (4), (5), (6)");
  // Six rows of 5001 to 5006 characters; row 6 is 'F' (CHAR(70)) 5006 times.
  TQKPtr<IQKPhysCommand> c = Cmd("SELECT n, REPEAT(CHAR(64 + n), 5000 + n) AS v FROM " + tbl + " ORDER BY n");
  auto* my = dynamic_cast<TQKPhysMySQLCommand*>(c.Get());
  c->Prepare();
  for (int open = 0; open < 3; ++open) {
    SCOPED_TRACE(open);
    c->Open();
    // Expected: open 0 as text, open 1 prepared, open 2 as text again.
    EXPECT_EQ(my->LastOpenPrepared(), open == 1);
    TQKDatSManager m;
    TQKDatSTable* t = c->Define(&m, nullptr);
    c->Fetch(t, true);
    ASSERT_EQ(t->Rows().Count(), 6);
    EXPECT_EQ(t->Rows()[5]->GetValue(1).AsString(), std::string(5006, 'F'));
    c->Close();
  }
  c->Unprepare();
  Exec("DROP TABLE " + tbl);
}

TEST_F(MySQLPreparedSelect, FallsBackToTextsWhereTheServerCannotPrepare) {
  // Several statements: the server refuses to prepare them; texts serve.
  TQKPtr<IQKPhysCommand> c = Cmd("SELECT 1 AS a; SELECT 2 AS b");
  auto* my = dynamic_cast<TQKPhysMySQLCommand*>(c.Get());
  c->Prepare();
  // Three opens of the two-statement text all go as text.
  for (int i = 0; i < 3; ++i) {
    c->Open();
    EXPECT_FALSE(my->LastOpenPrepared());
    c->Close();
  }
  c->Unprepare();
  // Turned off by the definition.
  TQKPtr<IQKStanConnectionDef> d = MakeDef();
  // The definition turns prepared selects off for this connection, even for a reused text.
  d->SetAsString("PreparedSelects", "False");
  TQKPtr<IQKPhysConnection> off = mgr->CreateConnection(d.Get());
  off->Open();
  TQKPtr<IQKPhysCommand> t = off->CreateCommand();
  t->SetCommandText("SELECT 42");
  t->Prepare();
  t->Open();
  t->Close();
  t->Open();
  EXPECT_FALSE(dynamic_cast<TQKPhysMySQLCommand*>(t.Get())->LastOpenPrepared());
  t->Close();
  t->Unprepare();
  off->Close();
  // A TIME beyond dtTime's range is the same mapping error on the binary path.
  TQKPtr<IQKPhysCommand> tm = Cmd("SELECT CAST('-838:59:59' AS TIME) AS tm");
  tm->Prepare();
  tm->Open();
  tm->Close();
  tm->Open();
  EXPECT_TRUE(dynamic_cast<TQKPhysMySQLCommand*>(tm.Get())->LastOpenPrepared());
  TQKDatSManager m;
  std::unique_ptr<EQKError> keep;
  // The fetch of the binary row raises the same -337 mapping error as the text path.
  const EQKError* e = Catch([&] { tm->Fetch(tm->Define(&m, nullptr), true); }, keep);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Message().find("-337"), std::string::npos) << e->Message();
  tm->Unprepare();
  // The session is in sync afterwards, and a server error of an execution
  // is raised with its number.
  EXPECT_EQ(Scalar("SELECT 7"), "7");
  TQKPtr<IQKPhysCommand> bad = Cmd("SELECT * FROM qk_mydrv_no_such_table_x");
  bad->Prepare();
  // Both opens throw the server error; the second shows that the first failure left the command
  // usable.
  EXPECT_THROW(bad->Open(), EMySQLNativeException);
  EXPECT_THROW(bad->Open(), EMySQLNativeException);
  bad->Unprepare();
}

}  // namespace
}  // namespace qk
