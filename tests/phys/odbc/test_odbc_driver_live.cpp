// The generic ODBC driver through the driver manager on the test bed's
// SQLite, PostgreSQL and MariaDB: connect, metadata and kind, catalog lists
// through the cached metadata, every column type into storage, block fetch
// sizes, parameter arrays with a failing row under each error action,
// transactions with savepoints, several result sets, generated statements.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysODBC.h"
#include "phys/odbc/nzQKPhysODBCCommand.h"
#include "phys/odbc/nzQKPhysODBCWrapper.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"
#include "stan/nzQKStanUtil.h"
#include "support/qk_db_defs.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;

struct DBCase {
  TQKTestDB db;
  const char* name;
  TQKRDBMSKind kind;
};

class ODBCDriverLive : public ::testing::TestWithParam<DBCase> {
 protected:
  void SetUp() override {
    auto info = QKTestDatabase(GetParam().db);
    if (!info.available) GTEST_SKIP() << info.skipReason;
    QKStanDefRegister();
    mgr_ = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 600000, 5000}));
    mgr_->RegisterDriverClass(
        QKPhysMakeDriverClass<TQKPhysODBCDriver, TQKPhysODBCConnection>(std::string(QK_ODBC_DRIVER_ID)));
    mgr_->Open();
    def_ = test::QKTestODBCDefinition(GetParam().db);
    conn_ = mgr_->CreateConnection(def_.Get());
    conn_->Open();
    for (const char* n : {"t", "a", "b"}) Drop(T(n));
  }
  void TearDown() override {
    if (!conn_) return;
    for (const char* n : {"t", "a", "b"}) Drop(T(n));
    conn_ = nullptr;
    mgr_->Close(true);
  }

  bool Pg() const { return GetParam().db == TQKTestDB::PostgreSQL; }
  bool My() const { return GetParam().db == TQKTestDB::MariaDB; }
  bool Lite() const { return GetParam().db == TQKTestDB::SQLite; }
  // Table names of this test: ctest runs the tests of one program in
  // parallel processes against the same servers, so each test has its own
  // names (the same on every run, so a crashed run's tables are dropped by
  // the next).
  static std::string T(const std::string& n) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    return "qk_odrv_" + n + "_" + std::to_string(std::hash<std::string>{}(test) % 1000000);
  }

  // The parameters are made from the text once; preparing keeps them (and
  // the types the test gives them).
  TQKPtr<IQKPhysCommand> Cmd(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
    c->SetCommandText(sql);
    c->Options()->ResourceOptions()->SetParamCreate(false);
    return c;
  }
  void Exec(const std::string& sql) {
    TQKPtr<IQKPhysCommand> c = Cmd(sql);
    c->Execute();
    c->Disconnect();
  }
  void Drop(const std::string& t) {
    try {
      Exec("DROP TABLE " + t);
    } catch (const std::exception&) {
    }
  }
  // Every row of a query as text, columns separated by "|".
  std::vector<std::string> Rows(const std::string& sql, int rowset = 50) {
    TQKPtr<IQKPhysCommand> c = Cmd(sql);
    c->Options()->FetchOptions()->SetRowsetSize(rowset);
    TQKDatSManager m;
    c->Prepare();
    c->Open();
    TQKDatSTable* t = c->Define(&m, nullptr);
    EXPECT_NE(t, nullptr);
    std::vector<std::string> out;
    if (!t) return out;
    c->Fetch(t, true);
    for (int i = 0; i < t->Rows().Count(); ++i) {
      std::string s;
      for (int k = 0; k < t->Columns().Count(); ++k) {
        TQKValue v = t->Rows()[i]->GetValue(k);
        s += (k ? "|" : "") + (v.IsNull() ? std::string("<null>") : v.AsString());
      }
      out.push_back(s);
    }
    c->Disconnect();
    return out;
  }
  int64_t Count(const std::string& table) {
    auto r = Rows("SELECT COUNT(*) FROM " + table);
    return r.empty() ? -1 : std::stoll(r[0]);
  }

  TQKPtr<TQKPhysManager> mgr_;
  TQKPtr<IQKStanConnectionDef> def_;
  TQKPtr<IQKPhysConnection> conn_;
};

TEST_P(ODBCDriverLive, ConnectsWithTheDialectOfTheServer) {
  TQKPtr<IQKPhysConnectionMetadata> m = conn_->CreateMetadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind(), GetParam().kind);
  EXPECT_GT(m->ServerVersion(), 0);
  // One shared object until the connection closes.
  EXPECT_EQ(conn_->CreateMetadata().Get(), m.Get());
  EXPECT_EQ(m->NameQuoteOpen(), My() ? '`' : '"');
  EXPECT_TRUE(m->TxSavepoints());
  TQKPtr<IQKPhysCommandGenerator> g = conn_->CreateCommandGenerator(nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GenerateSavepoint("SP_1"), My() ? "SAVEPOINT `SP_1`" : "SAVEPOINT SP_1");
  conn_->Close();
  EXPECT_EQ(conn_->State(), csDisconnected);
  conn_->Open();
  EXPECT_NE(conn_->CreateMetadata().Get(), m.Get());
}

TEST_P(ODBCDriverLive, CatalogListsComeThroughTheCachedMetadata) {
  Exec("CREATE TABLE " + T("t") + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20))");
  TQKPtr<IQKPhysConnectionMetadata> m = conn_->CreateMetadata();
  auto tables = m->GetTables({osMy, osOther}, {tkTable}, "", "", T("t"));
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->View()->Rows().Count(), 1);
  EXPECT_EQ(QKLowerAscii(tables->View()->Rows().Items(0)->GetValue("TABLE_NAME").AsString()), T("t"));
  auto fields = m->GetTableFields("", "", T("t"), "");
  ASSERT_EQ(fields->View()->Rows().Count(), 2);
  EXPECT_EQ(QKLowerAscii(fields->View()->Rows().Items(1)->GetValue("COLUMN_NAME").AsString()), "name");
  auto pk = m->GetTablePrimaryKeyFields("", "", T("t"), "");
  ASSERT_EQ(pk->View()->Rows().Count(), 1);
  EXPECT_EQ(QKLowerAscii(pk->View()->Rows().Items(0)->GetValue("COLUMN_NAME").AsString()), "id");
}

TEST_P(ODBCDriverLive, EveryColumnTypeReachesStorage) {
  const std::string text = My() ? "LONGTEXT" : "TEXT", bin = Pg() ? "BYTEA" : My() ? "LONGBLOB" : "BLOB",
                    dbl = Pg() ? "DOUBLE PRECISION" : "DOUBLE", ts = My() ? "DATETIME(3)" : "TIMESTAMP(3)";
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, big BIGINT, amount NUMERIC(19,4), dbl " + dbl +
       ", d DATE, ts " + ts + ", s VARCHAR(40), memo " + text + ", b " + bin + ")");
  const std::string utf = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xE2\x82\xAC";
  const std::string longText(150000, 'q');
  const std::string bytes("a\0b\0\0c", 6);
  TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO " + T("t") + " VALUES (:id, :big, :dec, :dbl, :d, :ts, :s, :memo, :b)");
  TQKParams& p = ins->Params();
  ASSERT_EQ(p.Count(), 9);
  p[0].DataType = ftInteger;
  p[1].DataType = ftLargeint;
  p[2].DataType = ftFMTBcd;
  p[2].Precision = 19;
  p[2].NumericScale = 4;
  p[3].DataType = ftFloat;
  p[4].DataType = ftDate;
  p[5].DataType = ftTimeStamp;
  p[6].DataType = ftString;
  p[6].Size = 40;
  p[7].DataType = ftMemo;
  p[8].DataType = ftBlob;
  // SQLite keeps NUMERIC values as doubles: a value a double holds exactly.
  const std::string decText = Lite() ? "12345.6789" : "123456789012345.6789";
  TQKBcd dec;
  ASSERT_TRUE(QKBcdFromText(decText, '.', dec));
  ins->Options()->FormatOptions()->SetStrsEmpty2Null(false);
  p[0].SetAsInteger(1);
  p[1].SetAsLargeInt(9000000000123LL);
  p[2].SetAsFMTBCD(dec);
  p[3].SetAsFloat(2.5);
  p[4].SetAsSQLTimeStamp(QKMakeTimeStamp(2024, 2, 29, 0, 0, 0, 0));
  p[5].SetAsSQLTimeStamp(QKMakeTimeStamp(2023, 12, 31, 23, 59, 58, 123));
  p[6].SetAsString(utf);
  p[7].SetAsMemo(longText);
  p[8].SetAsBytes(bytes.data(), bytes.size());
  ins->Execute();
  EXPECT_EQ(ins->RowsAffected(), 1);
  // Row 2: empty text and NULLs.
  for (int i = 0; i < 9; ++i) p[i].Clear();
  p[0].SetAsInteger(2);
  p[6].SetAsString("");
  ins->Execute();
  ins->Disconnect();

  TQKPtr<IQKPhysCommand> sel = Cmd("SELECT id, big, amount, dbl, d, ts, s, memo, b FROM " + T("t") + " ORDER BY id");
  sel->Options()->FormatOptions()->SetStrsEmpty2Null(false);
  sel->Options()->FormatOptions()->SetMaxBcdPrecision(38);
  sel->Options()->FormatOptions()->SetMaxBcdScale(10);
  TQKDatSManager m;
  sel->Open();
  TQKDatSTable* t = sel->Define(&m, nullptr);
  ASSERT_NE(t, nullptr);
  sel->Fetch(t, true);
  ASSERT_EQ(t->Rows().Count(), 2);
  TQKDatSRow* r = t->Rows()[0];
  EXPECT_EQ(r->GetValue("id").AsInt64(), 1);
  EXPECT_EQ(r->GetValue("big").AsInt64(), 9000000000123LL);
  EXPECT_EQ(QKBcdToText(r->GetValue("amount").AsBcd()), decText);
  EXPECT_DOUBLE_EQ(r->GetValue("dbl").AsDouble(), 2.5);
  TQKTimeStamp d = r->GetValue("d").AsTimeStamp();
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20240229);
  TQKTimeStamp s = r->GetValue("ts").AsTimeStamp();
  EXPECT_EQ(s.second, 58);
  EXPECT_EQ(s.fraction, 123u);
  EXPECT_EQ(r->GetValue("s").AsString(), utf);
  EXPECT_EQ(r->GetValue("memo").AsString(), longText);
  EXPECT_EQ(r->GetValue("b").AsBytes(), bytes);
  TQKDatSRow* r2 = t->Rows()[1];
  EXPECT_FALSE(r2->GetValue("s").IsNull());
  EXPECT_EQ(r2->GetValue("s").AsString(), "");
  EXPECT_TRUE(r2->GetValue("memo").IsNull());
  EXPECT_TRUE(r2->GetValue("amount").IsNull());
  EXPECT_TRUE(r2->GetValue("ts").IsNull());
}

// Text of exactly `n` bytes of UTF-8 whose characters of two, three and
// four bytes cross the piece boundaries a long value is read or sent in.
std::string LongText(size_t n) {
  static const char* chars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string t;
  for (size_t k = 0; t.size() + 4 <= n; ++k) t += chars[k % 4];
  t.append(n - t.size(), 'x');
  return t;
}

// `n` bytes with zeros and high bytes; `salt` shifts the pattern.
std::string LongBytes(size_t n, unsigned salt = 0) {
  std::string b(n, '\0');
  for (size_t k = 0; k < n; ++k) b[k] = char((k * 7 + k / 251 + salt) & 0xFF);
  return b;
}

// Long texts and binaries of every size around the pieces they are read in
// (the first piece, the kept buffer), empty, NULL, several megabytes and a
// short value after long ones in the same column reach storage whole; the
// storage holds one block per non-empty value and no other.
TEST_P(ODBCDriverLive, LongValuesOfEverySizeReachStorage) {
  const std::string text = My() ? "LONGTEXT" : "TEXT", bin = Pg() ? "BYTEA" : My() ? "LONGBLOB" : "BLOB";
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, memo " + text + ", b " + bin + ")");
  // -1: NULL.
  const std::vector<long> sizes{0, 1, 4095, 4096, 4097, 32767, 32768, 32769, 150000, 3 << 20, -1, 10};
  // The bytes go in as hexadecimal literals: this test reads values, and a
  // literal leaves the parameter path out of it.
  auto hexOf = [this](const std::string& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string h;
    h.reserve(b.size() * 2);
    for (unsigned char c : b) {
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    return Pg() ? "decode('" + h + "', 'hex')" : "X'" + h + "'";
  };
  TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO " + T("t") + " (id, memo) VALUES (:id, :memo)");
  ins->Options()->FormatOptions()->SetStrsEmpty2Null(false);
  TQKParams& p = ins->Params();
  ASSERT_EQ(p.Count(), 2);
  p[0].DataType = ftInteger;
  p[1].DataType = ftMemo;
  for (size_t i = 0; i < sizes.size(); ++i) {
    p[0].SetAsInteger(int32_t(i));
    if (sizes[i] < 0) {
      p[1].Clear();
    } else {
      p[1].SetAsMemo(LongText(size_t(sizes[i])));
    }
    ins->Execute();
    if (sizes[i] >= 0)
      Exec("UPDATE " + T("t") + " SET b = " + hexOf(LongBytes(size_t(sizes[i]))) + " WHERE id = " +
           std::to_string(i));
  }
  ins->Disconnect();

  TQKPtr<IQKPhysCommand> sel = Cmd("SELECT id, memo, b FROM " + T("t") + " ORDER BY id");
  sel->Options()->FormatOptions()->SetStrsEmpty2Null(false);
  TQKDatSManager m;
  sel->Open();
  TQKDatSTable* t = sel->Define(&m, nullptr);
  ASSERT_NE(t, nullptr);
  sel->Fetch(t, true);
  ASSERT_EQ(t->Rows().Count(), int(sizes.size()));
  int64_t blocks = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    TQKDatSRow* r = t->Rows()[int(i)];
    EXPECT_EQ(r->GetValue("id").AsInt64(), int64_t(i));
    const TQKValue memo = r->GetValue("memo"), b = r->GetValue("b");
    if (sizes[i] < 0) {
      EXPECT_TRUE(memo.IsNull());
      EXPECT_TRUE(b.IsNull());
      continue;
    }
    ASSERT_FALSE(memo.IsNull());
    ASSERT_FALSE(b.IsNull());
    const std::string wantText = LongText(size_t(sizes[i])), wantBytes = LongBytes(size_t(sizes[i]));
    const std::string gotText = memo.AsString(), gotBytes = b.AsBytes();
    EXPECT_EQ(gotText.size(), wantText.size());
    EXPECT_TRUE(gotText == wantText);
    EXPECT_EQ(gotBytes.size(), wantBytes.size());
    EXPECT_TRUE(gotBytes == wantBytes);
    if (sizes[i] > 0) blocks += 2;
  }
  EXPECT_EQ(t->BlobCache().LiveBlocks(), blocks);
  sel->Disconnect();
}

// Long binaries and texts sent as parameters (at execution, piece by piece)
// are stored byte for byte: odd and even lengths, empty, several megabytes,
// then NULL, then a short value in the same prepared statement; once
// execution by execution and once as one array execution. The stored length
// is read back by the server's own length() as well as the value itself.
TEST_P(ODBCDriverLive, LongParamsAreStoredWhole) {
  const std::string text = My() ? "LONGTEXT" : "TEXT", bin = Pg() ? "BYTEA" : My() ? "LONGBLOB" : "BLOB";
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, memo " + text + ", b " + bin + ")");
  // -1: NULL.
  const std::vector<long> sizes{0, 1, 2, 3, 4095, 4096, 4097, 32769, 3 << 20, -1, 10, 7, -1, 1};
  const long n = long(sizes.size());
  for (bool array : {false, true}) {
    SCOPED_TRACE(array ? "array execution" : "single executions");
    Exec("DELETE FROM " + T("t"));
    TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO " + T("t") + " (id, memo, b) VALUES (:id, :memo, :b)");
    ins->Options()->FormatOptions()->SetStrsEmpty2Null(false);
    TQKParams& p = ins->Params();
    ASSERT_EQ(p.Count(), 3);
    p[0].DataType = ftInteger;
    p[1].DataType = ftMemo;
    p[2].DataType = ftBlob;
    if (array)
      for (int k = 0; k < 3; ++k) p[k].SetArraySize(int32_t(n));
    for (long i = 0; i < n; ++i) {
      const int32_t row = array ? int32_t(i) : -1;
      p[0].SetAsInteger(int32_t(i), row);
      if (sizes[size_t(i)] < 0) {
        p[1].Clear(row);
        p[2].Clear(row);
      } else {
        const std::string b = LongBytes(size_t(sizes[size_t(i)]), 1);
        p[1].SetAsMemo(LongText(size_t(sizes[size_t(i)])), row);
        p[2].SetAsBytes(b.data(), b.size(), row);
      }
      if (!array) ins->Execute();
    }
    if (array) ins->Execute(int32_t(n), 0);
    ins->Disconnect();

    const std::string octets = Lite() ? "length(CAST(memo AS BLOB))" : "octet_length(memo)";
    TQKPtr<IQKPhysCommand> sel =
        Cmd("SELECT id, " + octets + " AS ml, length(b) AS bl, memo, b FROM " + T("t") + " ORDER BY id");
    sel->Options()->FormatOptions()->SetStrsEmpty2Null(false);
    TQKDatSManager m;
    sel->Open();
    TQKDatSTable* t = sel->Define(&m, nullptr);
    ASSERT_NE(t, nullptr);
    sel->Fetch(t, true);
    ASSERT_EQ(t->Rows().Count(), int(n));
    for (long i = 0; i < n; ++i) {
      const long size = sizes[size_t(i)];
      SCOPED_TRACE("row " + std::to_string(i) + ", size " + std::to_string(size));
      TQKDatSRow* r = t->Rows()[int(i)];
      EXPECT_EQ(r->GetValue("id").AsInt64(), int64_t(i));
      if (size < 0) {
        EXPECT_TRUE(r->GetValue("memo").IsNull());
        EXPECT_TRUE(r->GetValue("b").IsNull());
        EXPECT_TRUE(r->GetValue("bl").IsNull());
        continue;
      }
      EXPECT_EQ(r->GetValue("ml").AsInt64(), int64_t(size));
      EXPECT_EQ(r->GetValue("bl").AsInt64(), int64_t(size));
      EXPECT_TRUE(r->GetValue("memo").AsString() == LongText(size_t(size)));
      EXPECT_TRUE(r->GetValue("b").AsBytes() == LongBytes(size_t(size), 1));
    }
    sel->Disconnect();
  }
}

// The driver behaviour the parameter code works around, through the driver
// manager alone: a binary parameter bound once with buffer room for every
// value, its indicator set before each execution. The ODBC rule is that the
// indicator is read when the statement runs; SQLite's driver reads it when
// the parameter is bound (a NULL still reaches it), so every value is cut or
// padded to the length the indicator had then. Bound again before each
// execution, its values are stored whole; text parameters are not affected.
TEST_P(ODBCDriverLive, RawBinaryParamBoundOnceAndRebound) {
  const std::string bin = Pg() ? "BYTEA" : My() ? "LONGBLOB" : "BLOB";
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, b " + bin + ")");
  TODBCLib lib("", nullptr);
  ASSERT_TRUE(lib.Loaded());
  const TODBCEntryPoints& f = lib.Fns();
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT st = SQL_NULL_HSTMT;
  ASSERT_TRUE(SQL_SUCCEEDED(f.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
  f.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  ASSERT_TRUE(SQL_SUCCEEDED(f.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)));
  const auto info = QKTestDatabase(GetParam().db);
  std::string cs = info.OdbcConnectionString(info.password);
  ASSERT_TRUE(SQL_SUCCEEDED(f.SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                               SQLSMALLINT(cs.size()), nullptr, 0, nullptr,
                                               SQL_DRIVER_NOPROMPT)));
  ASSERT_TRUE(SQL_SUCCEEDED(f.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st)));
  const std::vector<SQLLEN> sizes{0, 1, 3, 4097, SQL_NULL_DATA, 10};
  std::vector<char> buf(8192);
  for (size_t k = 0; k < buf.size(); ++k) buf[k] = char('a' + k % 26);
  // Each pass inserts every size: once bound once, once bound before each
  // execution. Returns the stored lengths (-1: NULL).
  auto pass = [&](bool rebind, int base) {
    std::string ins = "INSERT INTO " + T("t") + " (id, b) VALUES (?, ?)";
    EXPECT_TRUE(SQL_SUCCEEDED(f.SQLPrepare(st, reinterpret_cast<SQLCHAR*>(ins.data()), SQL_NTS)));
    SQLINTEGER id = 0;
    SQLLEN idInd = 0, bInd = 0;
    auto bind = [&] {
      return f.SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, buf.size(), 0,
                                buf.data(), SQLLEN(buf.size()), &bInd);
    };
    f.SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, &idInd);
    bind();
    for (size_t k = 0; k < sizes.size(); ++k) {
      id = SQLINTEGER(base + int(k));
      bInd = sizes[k];
      if (rebind) bind();
      EXPECT_TRUE(SQL_SUCCEEDED(f.SQLExecute(st)));
    }
    f.SQLFreeStmt(st, SQL_RESET_PARAMS);
    std::string sel = "SELECT length(b) FROM " + T("t") + " WHERE id >= " + std::to_string(base) + " ORDER BY id";
    EXPECT_TRUE(SQL_SUCCEEDED(f.SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sel.data()), SQL_NTS)));
    std::vector<SQLLEN> got;
    while (SQL_SUCCEEDED(f.SQLFetch(st))) {
      SQLBIGINT n = 0;
      SQLLEN ind = 0;
      f.SQLGetData(st, 1, SQL_C_SBIGINT, &n, 0, &ind);
      got.push_back(ind == SQL_NULL_DATA ? SQL_NULL_DATA : SQLLEN(n));
    }
    f.SQLFreeStmt(st, SQL_CLOSE);
    return got;
  };
  const std::vector<SQLLEN> boundOnce = pass(false, 0), rebound = pass(true, 100);
  EXPECT_EQ(rebound, sizes);
  if (Lite()) {
    // Every value takes the length of the first (0), NULL excepted. Should
    // this fail, the driver reads lengths at execution now and the rebinding
    // of binary parameters on SQLite can go.
    EXPECT_EQ(boundOnce, (std::vector<SQLLEN>{0, 0, 0, 0, SQL_NULL_DATA, 0}));
  } else {
    EXPECT_EQ(boundOnce, sizes);
  }
  f.SQLFreeHandle(SQL_HANDLE_STMT, st);
  f.SQLDisconnect(dbc);
  f.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  f.SQLFreeHandle(SQL_HANDLE_ENV, env);
}

// Texts fetched into storage follow the trim and empty-as-NULL options in
// every rowset size: trailing blanks go from fixed-length text only, an
// empty text is NULL only when asked.
TEST_P(ODBCDriverLive, FetchedTextsFollowTrimAndEmptyAsNull) {
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, f CHAR(6), v VARCHAR(10))");
  Exec("INSERT INTO " + T("t") + " VALUES (1, 'ab', 'ab ')");
  Exec("INSERT INTO " + T("t") + " VALUES (2, '', '')");
  Exec("INSERT INTO " + T("t") + " VALUES (3, NULL, NULL)");
  Exec("INSERT INTO " + T("t") + " VALUES (4, 'abcdef', '0123456789')");
  struct TCase {
    bool trim, emptyNull;
    int rowset;
  };
  for (TCase c : {TCase{false, false, 1}, TCase{false, true, 7}, TCase{true, false, 7}, TCase{true, true, 1},
                  TCase{true, true, 50}}) {
    SCOPED_TRACE(std::string(c.trim ? "trim" : "no trim") + (c.emptyNull ? ", empty is NULL" : "") +
                 ", rowset " + std::to_string(c.rowset));
    TQKPtr<IQKPhysCommand> sel = Cmd("SELECT id, f, v FROM " + T("t") + " ORDER BY id");
    sel->Options()->FormatOptions()->SetStrsTrim(c.trim);
    sel->Options()->FormatOptions()->SetStrsEmpty2Null(c.emptyNull);
    sel->Options()->FetchOptions()->SetRowsetSize(c.rowset);
    TQKDatSManager m;
    sel->Open();
    TQKDatSTable* t = sel->Define(&m, nullptr);
    ASSERT_NE(t, nullptr);
    sel->Fetch(t, true);
    ASSERT_EQ(t->Rows().Count(), 4);
    auto text = [t](int row, const char* col) {
      TQKValue v = t->Rows()[row]->GetValue(col);
      return v.IsNull() ? std::string("<null>") : v.AsString();
    };
    EXPECT_EQ(text(0, "v"), "ab ");
    EXPECT_EQ(text(1, "v"), c.emptyNull ? "<null>" : "");
    EXPECT_EQ(text(2, "v"), "<null>");
    EXPECT_EQ(text(3, "v"), "0123456789");
    EXPECT_EQ(text(3, "f"), "abcdef");
    EXPECT_EQ(text(2, "f"), "<null>");
    if (c.trim) {
      EXPECT_EQ(text(0, "f"), "ab");
      EXPECT_EQ(text(1, "f"), c.emptyNull ? "<null>" : "");
    }
    sel->Disconnect();
  }
}

TEST_P(ODBCDriverLive, RowsetSizesGiveIdenticalData) {
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, name VARCHAR(30), v NUMERIC(10,2))");
  TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO " + T("t") + " VALUES (:id, :name, :v)");
  TQKParams& p = ins->Params();
  p[0].DataType = ftInteger;
  p[1].DataType = ftString;
  p[1].Size = 30;
  p[2].DataType = ftFMTBcd;
  const int n = 25;
  for (int k = 0; k < 3; ++k) p[k].SetArraySize(n);
  for (int i = 0; i < n; ++i) {
    p[0].SetAsInteger(i, i);
    if (i % 5) p[1].SetAsString("name " + std::to_string(i), i);
    TQKBcd b;
    QKBcdFromText(std::to_string(i) + ".25", '.', b);
    p[2].SetAsFMTBCD(b, i);
  }
  ins->Execute(n, 0);
  EXPECT_EQ(ins->RowsAffected(), n);
  ins->Disconnect();
  const std::string q = "SELECT id, name, v FROM " + T("t") + " ORDER BY id";
  auto one = Rows(q, 1), seven = Rows(q, 7), many = Rows(q, 1000);
  ASSERT_EQ(one.size(), size_t(n));
  EXPECT_EQ(one, seven);
  EXPECT_EQ(one, many);
  EXPECT_EQ(one[3], "3|name 3|3.25");
  EXPECT_EQ(one[5], "5|<null>|5.25");
}

// A prepared query keeps its fetch plan from one open to the next: it must
// still fill the right places when the target table changes between opens
// (the same table again, the same table with a column added, which moves its
// NULL flags, and another table), NULLs included.
TEST_P(ODBCDriverLive, ReopensFillChangedTargetTablesCorrectly) {
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, name VARCHAR(30), v NUMERIC(10,2))");
  Exec("INSERT INTO " + T("t") + " VALUES (1, 'one', 1.50)");
  Exec("INSERT INTO " + T("t") + " VALUES (2, NULL, -2.25)");
  TQKPtr<IQKPhysCommand> c = Cmd("SELECT id, name, v FROM " + T("t") + " ORDER BY id");
  c->Prepare();
  TQKDatSManager m;
  auto text = [](TQKDatSTable* t) {
    std::string s;
    for (int i = 0; i < t->Rows().Count(); ++i) {
      for (const char* n : {"id", "name", "v"}) {
        TQKValue v = t->Rows()[i]->GetValue(n);
        s += (v.IsNull() ? std::string("<null>") : v.AsString()) + "|";
      }
      s += ";";
    }
    return s;
  };
  const std::string want = "1|one|1.5|;2|<null>|-2.25|;";
  enum class TTarget { same, sameWithColumnAdded, other };
  const TTarget rounds[] = {TTarget::same, TTarget::same, TTarget::sameWithColumnAdded, TTarget::same,
                            TTarget::other, TTarget::same};
  TQKDatSTable* t = nullptr;
  int round = 0;
  for (TTarget target : rounds) {
    SCOPED_TRACE(round++);
    c->Open();
    if (!t || target == TTarget::other) t = c->Define(&m, nullptr);
    ASSERT_NE(t, nullptr);
    t->Clear();
    if (target == TTarget::sameWithColumnAdded) t->Columns().Add("extra" + std::to_string(round), dtInt32);
    c->Fetch(t, true);
    EXPECT_EQ(text(t), want);
    if (c->State() == cmdOpen) c->Close();
  }
  c->Disconnect();
}

// Texts of no declared size are bound with room for the values they carry,
// not the maximum string size per row, and the room grows when a longer
// value comes: in a later array, in a later single execution, at the exact
// boundary and one past it; NULLs and 8-bit and UTF-16 texts among them.
TEST_P(ODBCDriverLive, UnsizedTextParametersTakeTheRoomTheirValuesNeed) {
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, s VARCHAR(2000))");
  TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO " + T("t") + " VALUES (:id, :s)");
  TQKParams& p = ins->Params();
  p[0].DataType = ftInteger;
  p[1].DataType = ftString;  // no size
  auto text = [](size_t n, int id) {
    std::string s(n, char('a' + id % 26));
    if (n > 0) s[0] = '<';
    if (n > 1) s[n - 1] = '>';
    return s;
  };
  auto room = [&ins]() -> SQLLEN {
    auto* oc = dynamic_cast<TQKPhysODBCCommand*>(ins.Get());
    auto* st = oc ? dynamic_cast<TODBCCommandStatement*>(oc->Statement()) : nullptr;
    return st && st->Params().Count() > 1 ? st->Params()[1].BufferLength() : -1;
  };
  std::vector<std::string> expected;
  int id = 0;
  // Each batch is one execution (one row: a single execution); -1 is NULL.
  const std::vector<std::vector<int>> batches = {
      {5, -1, 63, 64, 65, 200},  // first array: room for 200
      {200, 201, -1},            // exactly the room, then one past it
      {1500},                    // single execution, longer than every earlier value
      {10, 1500, 1501, 0},       // array after the single one: boundary again, and empty text
  };
  for (const auto& b : batches) {
    SCOPED_TRACE("batch after id " + std::to_string(id));
    const int n = int(b.size());
    for (int k = 0; k < 2; ++k) p[k].SetArraySize(n);
    for (int r = 0; r < n; ++r) {
      ++id;
      p[0].SetAsInteger(id, r);
      if (b[size_t(r)] < 0) {
        p[1].Clear(r);
        expected.push_back(std::to_string(id) + "|<null>");
      } else {
        const std::string v = text(size_t(b[size_t(r)]), id);
        p[1].SetAsString(v, r);
        // An empty text goes as NULL (the format options' default).
        expected.push_back(std::to_string(id) + "|" + (v.empty() ? "<null>" : v));
      }
    }
    ins->Execute(n, 0);
    EXPECT_EQ(ins->RowsAffected(), n);
    if (id == 6) {
      // Room for the longest value of the first array (and its terminator),
      // not the maximum string size.
      EXPECT_GE(room(), 201);
      EXPECT_LT(room(), 1000);
    }
  }
  // A UTF-16 value longer in UTF-8 than every earlier 8-bit one.
  p[0].SetArraySize(1);
  p[1].SetArraySize(1);
  const std::u16string wide(1000, u'\u00fc');  // 2000 bytes of UTF-8
  p[0].SetAsInteger(++id, 0);
  p[1].SetAsWideString(wide, 0);
  ins->Execute(1, 0);
  std::string utf8;
  for (int i = 0; i < 1000; ++i) utf8 += "\xc3\xbc";
  expected.push_back(std::to_string(id) + "|" + utf8);
  ins->Disconnect();
  const auto got = Rows("SELECT id, s FROM " + T("t") + " ORDER BY id");
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "row " << i;
}

// A table of parameter types x values (typical, NULL, boundaries, empty
// text, long text, UTF-8, UTF-16, values of other kinds than the
// parameter's) inserted once as one parameter array and once set by set:
// both give the same rows, and the rows hold what was sent.
TEST_P(ODBCDriverLive, ParameterArraysSendWhatSingleExecutionsSend) {
  const std::string dbl = Pg() ? "DOUBLE PRECISION" : "DOUBLE", ts = My() ? "DATETIME(3)" : "TIMESTAMP(3)";
  const std::string cols = " (id INTEGER, i INTEGER, big BIGINT, dbl " + dbl +
                           ", amount NUMERIC(18,4), d DATE, ts " + ts + ", s VARCHAR(200), w VARCHAR(200))";
  Exec("CREATE TABLE " + T("a") + cols);
  Exec("CREATE TABLE " + T("b") + cols);
  auto dec = [](const char* t) {
    TQKBcd b;
    EXPECT_TRUE(QKBcdFromText(t, '.', b)) << t;
    return TQKValue(b);
  };
  const std::string utf = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xE2\x82\xAC";
  const std::u16string wide = u"\u65e5\u672c\u8a9e \u00fc \U0001D11E";
  const std::string wideUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC3\xBC \xF0\x9D\x84\x9E";
  // SQLite keeps NUMERIC values as doubles: decimals a double holds exactly.
  const std::vector<std::vector<TQKValue>> rows = {
      {TQKValue(int32_t(7)), TQKValue(int64_t(9000000000123LL)), TQKValue(2.5), dec("12345.6789"),
       TQKValue(QKMakeTimeStamp(2024, 2, 29, 0, 0, 0, 0)), TQKValue(QKMakeTimeStamp(2023, 12, 31, 23, 59, 58, 123)),
       TQKValue(utf), TQKValue(wide)},
      {TQKValue::Null(), TQKValue::Null(), TQKValue::Null(), TQKValue::Null(), TQKValue::Null(), TQKValue::Null(),
       TQKValue::Null(), TQKValue()},
      {TQKValue(INT32_MIN), TQKValue(INT64_MAX), TQKValue(-1.5e300), dec(Lite() ? "-4096.0625" : "99999999999999.9999"),
       TQKValue(QKMakeTimeStamp(1000, 1, 1, 0, 0, 0, 0)), TQKValue(QKMakeTimeStamp(9999, 12, 31, 23, 59, 59, 999)),
       TQKValue(""), TQKValue(u"")},
      {TQKValue(INT32_MAX), TQKValue(INT64_MIN), TQKValue(0.0), dec("-0.0001"),
       TQKValue(QKMakeTimeStamp(9999, 12, 31, 0, 0, 0, 0)), TQKValue(QKMakeTimeStamp(1970, 1, 1, 0, 0, 0, 0)),
       TQKValue(std::string(200, 'x')), TQKValue(std::u16string(200, u'\u00fc'))},
      {TQKValue("42"), TQKValue(int32_t(5)), TQKValue(int32_t(3)), TQKValue(0.75), TQKValue::DateTime(45000),
       TQKValue::DateTime(45000.5), TQKValue(int32_t(17)), TQKValue("plain")},
  };
  auto command = [&](const std::string& table, int arraySize) {
    TQKPtr<IQKPhysCommand> c =
        Cmd("INSERT INTO " + table + " VALUES (:id, :i, :big, :dbl, :amount, :d, :ts, :s, :w)");
    TQKParams& p = c->Params();
    const TQKFieldType types[] = {ftInteger, ftInteger, ftLargeint, ftFloat, ftFMTBcd,
                                  ftDate,    ftTimeStamp, ftString, ftWideString};
    for (int k = 0; k < 9; ++k) {
      p[k].DataType = types[k];
      p[k].SetArraySize(arraySize);
    }
    p[4].Precision = 18;
    p[4].NumericScale = 4;
    p[7].Size = 200;
    p[8].Size = 200;
    return c;
  };
  const int n = int(rows.size());
  // One array of every row.
  TQKPtr<IQKPhysCommand> array = command(T("a"), n);
  for (int r = 0; r < n; ++r) {
    array->Params()[0].SetAsInteger(r + 1, r);
    for (int k = 0; k < 8; ++k) array->Params()[k + 1].SetValue(rows[size_t(r)][size_t(k)], r);
  }
  array->Execute(n, 0);
  EXPECT_EQ(array->RowsAffected(), n);
  array->Disconnect();
  // The same rows one execution each, through one prepared command.
  TQKPtr<IQKPhysCommand> single = command(T("b"), 1);
  for (int r = 0; r < n; ++r) {
    single->Params()[0].SetAsInteger(r + 1);
    for (int k = 0; k < 8; ++k) single->Params()[k + 1].SetValue(rows[size_t(r)][size_t(k)]);
    single->Execute();
  }
  single->Disconnect();

  const std::string sel = "SELECT id, i, big, dbl, amount, d, ts, s, w FROM ";
  const auto a = Rows(sel + T("a") + " ORDER BY id");
  const auto b = Rows(sel + T("b") + " ORDER BY id");
  ASSERT_EQ(a.size(), size_t(n));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[1], "2|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>");
  // The first rows field by field: texts in UTF-8 whatever their kind was.
  auto field = [](const std::string& row, int k) {
    size_t from = 0;
    for (int i = 0; i < k; ++i) from = row.find('|', from) + 1;
    return row.substr(from, row.find('|', from) - from);
  };
  EXPECT_EQ(field(a[0], 1), "7");
  EXPECT_EQ(field(a[0], 2), "9000000000123");
  EXPECT_EQ(field(a[0], 7), utf);
  EXPECT_EQ(field(a[0], 8), wideUtf8);
  EXPECT_EQ(field(a[2], 2), std::to_string(INT64_MAX));
  EXPECT_EQ(field(a[2], 7), "<null>") << "an empty text goes as NULL";
  EXPECT_EQ(field(a[3], 7), std::string(200, 'x'));
  EXPECT_EQ(field(a[4], 1), "42");
  EXPECT_EQ(field(a[4], 7), "17");
  EXPECT_EQ(field(a[4], 8), "plain");
}

// Swallows every error it is given.
class TSwallowHandler : public TQKComObject, public IQKStanErrorHandler {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanErrorHandler);
    return TQKComObject::QueryInterface(iid);
  }
  void HandleError(IQKStanObject*, std::unique_ptr<EQKError>& e) override {
    if (auto* x = dynamic_cast<EQKException*>(e.get())) codes.push_back(x->ErrorCode());
    e.reset();
  }
  std::vector<int32_t> codes;
};

// A decimal longer than its parameter's precision is refused (1201), never
// cut; when an error handler swallows the refusal nothing is executed, not
// the sets before it and not the refused one with another row's value.
TEST_P(ODBCDriverLive, ARefusedParameterValueRunsNothing) {
  Exec("CREATE TABLE " + T("t") + " (id INTEGER, amount NUMERIC(18,4))");
  for (const int size : {3, 1}) {
    SCOPED_TRACE(std::to_string(size) + " sets");
    TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO " + T("t") + " VALUES (:id, :amount)");
    TQKParams& p = ins->Params();
    p[0].DataType = ftInteger;
    p[1].DataType = ftFMTBcd;
    p[1].Precision = 18;
    p[1].NumericScale = 4;
    for (int k = 0; k < 2; ++k) p[k].SetArraySize(size);
    TQKBcd fits, tooLong;
    ASSERT_TRUE(QKBcdFromText("1.5", '.', fits));
    ASSERT_TRUE(QKBcdFromText("12345678901234567890.5", '.', tooLong));
    for (int r = 0; r < size; ++r) {
      p[0].SetAsInteger(r + 1, r);
      p[1].SetAsFMTBCD(r == size - 1 ? tooLong : fits, r);
    }
    try {
      ins->Execute(size, 0);
      ADD_FAILURE() << "not refused";
    } catch (const EQKException& e) {
      EXPECT_EQ(e.ErrorCode(), int32_t(ecODBCDataTooLarge));
    }
    TQKPtr<TSwallowHandler> h(new TSwallowHandler);
    ins->SetErrorHandler(h.Get());
    ins->Execute(size, 0);
    EXPECT_EQ(h->codes, std::vector<int32_t>{int32_t(ecODBCDataTooLarge)});
    ins->Disconnect();
    EXPECT_EQ(Count(T("t")), 0);
  }
}

// Sets the array-error action for every failing row.
class TActionHandler : public TQKComObject, public IQKStanErrorHandler {
 public:
  explicit TActionHandler(TQKErrorAction a) : action(a) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanErrorHandler);
    return TQKComObject::QueryInterface(iid);
  }
  void HandleError(IQKStanObject*, std::unique_ptr<EQKError>& e) override {
    if (auto* a = dynamic_cast<EQKPhysArrayExecuteError*>(e.get())) {
      a->Action = action;
      failedAt.push_back(a->Offset);
    }
  }
  TQKErrorAction action;
  std::vector<int32_t> failedAt;
};

TEST_P(ODBCDriverLive, ArrayWithAFailingRowFollowsTheErrorAction) {
  struct Case {
    TQKErrorAction action;
    bool raises;
    int64_t rowsKept;  // of ids 1..6 with 3 failing (3 exists already)
  };
  const Case cases[] = {{eaSkip, false, 5}, {eaExitSuccess, false, 2}, {eaExitFailure, false, 2},
                        {eaFail, true, 2}};
  for (bool inTx : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(inTx ? "in a transaction, " : "") + "action " + std::to_string(int(c.action)));
      Drop(T("t"));
      Exec("CREATE TABLE " + T("t") + " (id INTEGER NOT NULL PRIMARY KEY)");
      Exec("INSERT INTO " + T("t") + " VALUES (3)");
      TQKPtr<IQKPhysCommand> ins = Cmd("INSERT INTO " + T("t") + " VALUES (:id)");
      TQKPtr<TActionHandler> h(new TActionHandler(c.action));
      ins->SetErrorHandler(h.Get());
      TQKParams& p = ins->Params();
      p[0].DataType = ftInteger;
      p[0].SetArraySize(6);
      for (int i = 0; i < 6; ++i) p[0].SetAsInteger(i + 1, i);
      if (inTx) conn_->StartTransaction();
      bool raised = false;
      try {
        ins->Execute(6, 0);
      } catch (const EQKError&) {
        raised = true;
      }
      if (inTx) {
        if (raised || c.action == eaExitFailure) conn_->Rollback();
        else conn_->Commit();
      }
      ins->Disconnect();
      EXPECT_EQ(raised, c.raises);
      ASSERT_FALSE(h->failedAt.empty());
      EXPECT_EQ(h->failedAt[0], 2);  // the third set
      if (!inTx) EXPECT_EQ(Count(T("t")), c.rowsKept + 1);
      else if (!raised && c.action != eaExitFailure) EXPECT_EQ(Count(T("t")), c.rowsKept + 1);
      else EXPECT_EQ(Count(T("t")), 1);
    }
  }
}

TEST_P(ODBCDriverLive, TransactionsNestWithSavepoints) {
  Exec("CREATE TABLE " + T("t") + " (id INTEGER)");
  conn_->StartTransaction();
  Exec("INSERT INTO " + T("t") + " VALUES (1)");
  conn_->StartTransaction();  // a savepoint
  Exec("INSERT INTO " + T("t") + " VALUES (2)");
  conn_->Rollback();
  Exec("INSERT INTO " + T("t") + " VALUES (3)");
  conn_->Commit();
  EXPECT_EQ(Rows("SELECT id FROM " + T("t") + " ORDER BY id"), (std::vector<std::string>{"1", "3"}));
  conn_->StartTransaction();
  Exec("DELETE FROM " + T("t"));
  conn_->Rollback();
  EXPECT_EQ(Count(T("t")), 2);
}

TEST_P(ODBCDriverLive, SeveralResultSetsWhereTheDriverReturnsThem) {
  if (!Pg()) GTEST_SKIP() << "only psqlODBC returns several result sets of one text here";
  TQKPtr<IQKPhysCommand> c = Cmd("SELECT 1 AS a; SELECT 'x' AS b, 2 AS c");
  TQKDatSManager m;
  c->Fetch(&m);
  ASSERT_EQ(m.Tables().Count(), 2);
  EXPECT_EQ(m.Tables()[1]->Columns().Count(), 2);
  EXPECT_EQ(m.Tables()[1]->Rows()[0]->GetValue(0).AsString(), "x");
}

// The dialect parts of generated statements: identity refresh, row lock,
// savepoints (the statements themselves are the generic generator's).
TEST_P(ODBCDriverLive, GeneratorsSpeakTheDialect) {
  Exec("CREATE TABLE " + T("t") + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20))");
  TQKDatSManager m;
  TQKPtr<IQKPhysCommand> sel = Cmd("SELECT id, name FROM " + T("t"));
  sel->Open();
  TQKDatSTable* t = sel->Define(&m, nullptr);
  ASSERT_NE(t, nullptr);
  sel->Disconnect();
  t->SetSourceName(T("t"));
  TQKDatSColumn* idc = t->Columns()[0];
  idc->SetOptions(TQKDataOptions{coInKey, coInWhere, coAllowNull});
  TQKDataAttributes a = idc->Attributes();
  a.Include(caAutoInc).Include(caAllowNull);
  idc->SetAttributes(a);
  t->Columns()[1]->SetOptions(TQKDataOptions{coInUpdate, coInWhere, coAllowNull});
  TQKDatSRow* r = t->NewRow();
  r->SetValue(1, TQKValue(std::string("x")));
  t->AddRow(r);
  TQKPtr<IQKPhysCommand> holder = conn_->CreateCommand();
  holder->Options()->UpdateOptions()->SetLockMode(lmPessimistic);
  TQKPtr<IQKPhysCommandGenerator> g = conn_->CreateCommandGenerator(holder.Get());
  TQKParams gp;
  g->SetParams(&gp);
  g->SetTable(t);
  g->SetRow(r);
  g->SetSelectColumns(TQKPhysSelectColumns{scAfterInsert, scOthers});
  const std::string refresh = g->GenerateSelect();
  EXPECT_NE(refresh.find(Pg() ? "LASTVAL()" : My() ? "LAST_INSERT_ID()" : "LAST_INSERT_ROWID()"), std::string::npos)
      << refresh;
  if (Lite()) {
    EXPECT_THROW(g->GenerateLock(), EQKError);  // no row locks
  } else {
    const std::string lock = g->GenerateLock();
    EXPECT_NE(lock.find("FOR UPDATE NOWAIT"), std::string::npos) << lock;
    EXPECT_EQ(g->CommandKind(), skSelectForUpdate);
  }
  const std::string sp = My() ? "`SP_2`" : "SP_2";
  EXPECT_EQ(g->GenerateRollbackToSavepoint("SP_2"), "ROLLBACK TO SAVEPOINT " + sp);
  EXPECT_EQ(g->GenerateCommitSavepoint("SP_2"), "RELEASE SAVEPOINT " + sp);
}

// A stored procedure named by the command text gets its parameters from the
// catalog (SQLProcedureColumns) and runs as an ODBC call: a PostgreSQL
// function with a return value, a MariaDB procedure answering with a row.
TEST_P(ODBCDriverLive, StoredProcedureParametersComeFromTheCatalog) {
  if (Lite()) GTEST_SKIP() << "SQLite has no stored procedures";
  const std::string proc = T("add");
  auto dropProc = [&] {
    try {
      Exec(Pg() ? "DROP FUNCTION " + proc + "(integer, integer)" : "DROP PROCEDURE " + proc);
    } catch (const std::exception&) {
    }
  };
  dropProc();
  if (Pg())
    Exec("CREATE FUNCTION " + proc + "(a integer, b integer) RETURNS integer AS 'SELECT $1 + $2' LANGUAGE sql");
  else
    Exec("CREATE PROCEDURE " + proc + "(IN a INT, IN b INT) BEGIN SELECT a + b AS s; END");
  TQKPtr<IQKPhysCommand> c = conn_->CreateCommand();
  c->SetCommandKind(skStoredProc);
  TQKFetchOptions* fo = c->Options()->FetchOptions();
  TQKFetchItems items = fo->Items();
  items.Include(fiMeta);
  fo->SetItems(items);
  c->SetCommandText(proc);
  c->Prepare();
  TQKParams& ps = c->Params();
  std::vector<std::string> got;
  for (int i = 0; i < ps.Count(); ++i)
    got.push_back(QKLowerAscii(ps.Items(i).Name) + ":" + std::to_string(int(ps.Items(i).ParamType)) + ":" +
                  std::to_string(int(ps.Items(i).DataType)));
  const std::string in = std::to_string(int(ptInput)), ft = std::to_string(int(ftInteger));
  const std::vector<std::string> want =
      Pg() ? std::vector<std::string>{"result:" + std::to_string(int(ptResult)) + ":" + ft, "a:" + in + ":" + ft,
                                      "b:" + in + ":" + ft}
           : std::vector<std::string>{"a:" + in + ":" + ft, "b:" + in + ":" + ft};
  EXPECT_EQ(got, want);
  EXPECT_EQ(c->CommandKind(), skStoredProc);
  auto byName = [&](const char* n) -> TQKParam& {
    for (int i = 0; i < ps.Count(); ++i)
      if (QKSameTextNoCase(ps.Items(i).Name, n)) return ps.Items(i);
    return ps.Items(0);
  };
  byName("a").SetAsInteger(40);
  byName("b").SetAsInteger(2);
  if (Pg()) {
    c->Execute();
    EXPECT_EQ(byName("Result").GetValue().AsInt32(), 42);
  } else {
    // The procedure's answer is its result set.
    TQKDatSManager m;
    c->Open();
    TQKDatSTable* t = c->Define(&m, nullptr);
    ASSERT_NE(t, nullptr);
    c->Fetch(t, true);
    ASSERT_EQ(t->Rows().Count(), 1);
    EXPECT_EQ(t->Rows()[0]->GetValue(0).AsInt64(), 42);
  }
  c->Disconnect();
  dropProc();
}

TEST_P(ODBCDriverLive, ErrorTextsNeverShowThePassword) {
  if (Lite()) GTEST_SKIP() << "SQLite has no login";
  TQKPtr<IQKStanConnectionDef> bad = test::QKTestODBCDefinition(GetParam().db);
  const std::string secret = "not-the-password-}{;x";
  bad->SetAsString("Password", secret);
  bad->SetAsString("ODBCAdvanced", "");
  TQKPtr<IQKPhysConnection> c = mgr_->CreateConnection(bad.Get());
  try {
    c->Open();
    FAIL() << "a wrong password connected";
  } catch (const EQKError& e) {
    EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(TestBed, ODBCDriverLive,
                         ::testing::Values(DBCase{TQKTestDB::SQLite, "SQLite", rkSQLite},
                                           DBCase{TQKTestDB::PostgreSQL, "PostgreSQL", rkPostgreSQL},
                                           DBCase{TQKTestDB::MariaDB, "MariaDB", rkMySQL}),
                         [](const ::testing::TestParamInfo<DBCase>& p) { return std::string(p.param.name); });

// The registration function makes "ODBC" known to the process-wide manager.
TEST(ODBCDriverRegistration, RegistersWithTheProcessManager) {
  QKStanDefRegister();
  QKPhysODBCRegister();
  QKPhysODBCRegister();  // idempotent
  QKLibraryStart();
  TQKPtr<IQKPhysManager> m = QKPhysManager();
  m->DriverDefs()->GetStorage()->SetGlobalFileName("");
  m->DriverDefs()->GetStorage()->SetFileName("/nonexistent/qk_odbc_drivers.ini");
  m->Open();
  TQKPtr<IQKPhysDriver> d = m->CreateDriver("ODBC");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DriverID(), "ODBC");
  d = nullptr;
  m->Close(true);
}

}  // namespace
}  // namespace qk
