// Driver behaviours no test-bed driver shows by itself, injected through the
// call layer's entry-point table around the real driver manager and the
// SQLite driver: SQL_NO_TOTAL indicators, a driver without parameter
// arrays, an array execution that stops part-way, a name limit smaller than
// the names, a long value whose read fails half-way, and parameter names a
// driver cannot bind.
#include <gtest/gtest.h>

#include "dats/nzQKDatSManager.h"
#include "odbc_stmt_support.h"

namespace qk {
namespace {

using namespace qk::test;

// The faults to inject; every hook calls the real entry point otherwise.
struct Faults {
  static inline TODBCEntryPoints real;
  static inline bool noTotal = false;
  static inline bool noArrays = false;
  static inline SQLULEN partialFirst = 0;  // first execution runs only this many sets
  static inline int executes = 0;
  static inline int maxNameLen = -1;
  static inline int failGetDataAt = 0;  // 1-based call number that fails
  static inline int getDataCalls = 0;

  static void Reset() {
    noTotal = noArrays = false;
    partialFirst = 0;
    executes = getDataCalls = failGetDataAt = 0;
    maxNameLen = -1;
  }
  static SQLRETURN GetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ct, SQLPOINTER p, SQLLEN n,
                           SQLLEN* ind) {
    if (++getDataCalls == failGetDataAt) return SQL_ERROR;
    SQLRETURN rc = real.SQLGetData(h, col, ct, p, n, ind);
    if (noTotal && rc == SQL_SUCCESS_WITH_INFO && ind && *ind >= n) *ind = SQL_NO_TOTAL;
    return rc;
  }
  static SQLRETURN SetStmtAttr(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER v, SQLINTEGER len) {
    if (noArrays && attr == SQL_ATTR_PARAMSET_SIZE && reinterpret_cast<SQLULEN>(v) > 1)
      return SQL_ERROR;
    return real.SQLSetStmtAttr(h, attr, v, len);
  }
  static SQLRETURN Execute(SQLHSTMT h) {
    ++executes;
    if (partialFirst > 0 && executes == 1) {
      SQLULEN n = 0;
      real.SQLGetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, &n, 0, nullptr);
      if (n > partialFirst) {
        real.SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(partialFirst), 0);
        SQLRETURN rc = real.SQLExecute(h);
        real.SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(n), 0);
        return rc;
      }
    }
    return real.SQLExecute(h);
  }
  static SQLRETURN GetInfo(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER buf, SQLSMALLINT size,
                           SQLSMALLINT* len) {
    if (type == SQL_MAX_COLUMN_NAME_LEN && maxNameLen >= 0) {
      *static_cast<SQLUSMALLINT*>(buf) = SQLUSMALLINT(maxNameLen);
      return SQL_SUCCESS;
    }
    return real.SQLGetInfo(h, type, buf, size, len);
  }
};

// The real driver manager with the hooks in its table (an instance of its
// own: the shared one stays untouched).
TODBCLib& FaultLib() {
  static TODBCLib* lib = [] {
    auto* l = new TODBCLib("", nullptr);
    Faults::real = l->Fns();
    l->Fns().SQLGetData = &Faults::GetData;
    l->Fns().SQLSetStmtAttr = &Faults::SetStmtAttr;
    l->Fns().SQLExecute = &Faults::Execute;
    l->Fns().SQLGetInfo = &Faults::GetInfo;
    return l;
  }();
  return *lib;
}

class ODBCStatementFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    info_ = QKTestDatabase(TQKTestDB::SQLite);
    if (!info_.available) GTEST_SKIP() << info_.skipReason;
    Faults::Reset();
    c_ = std::make_unique<TStmtConn>(FaultLib(), info_, TQKTestDB::SQLite);
    table_ = StmtTable("faults");
    c_->ExecQuiet("DROP TABLE " + table_);
    c_->Exec(AllTypesDDL(TQKTestDB::SQLite, table_));
  }
  void TearDown() override {
    Faults::Reset();
    if (c_) c_->ExecQuiet("DROP TABLE " + table_);
    c_.reset();
  }
  SQLLEN Insert(int n, TODBCCommandStatement& st) {
    std::vector<TGenRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back(GenRow(i));
    st.EmptyAsNull = false;
    st.Prepare("INSERT INTO " + table_ + " (id, i64, d, f, ts, dt, s, txt, bin) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    BindAndFillInsert(st, rows);
    Faults::executes = 0;
    return st.Execute(size_t(n), 0);
  }
  std::vector<std::string> Ids() {
    TODBCCommandStatement st(*c_->conn, nullptr);
    st.Prepare("SELECT id FROM " + table_ + " ORDER BY id");
    st.Execute(1, 0);
    DescribeAll(st, c_->kind, 100);
    return FetchLines(st, 100);
  }
  static std::vector<std::string> Range(int n) {
    std::vector<std::string> r;
    for (int i = 0; i < n; ++i) r.push_back(std::to_string(i));
    return r;
  }
  std::string BigText() {
    std::string big;
    while (big.size() < 100000) big += "\xF0\x9F\x98\x80 piece " + std::to_string(big.size()) + " ";
    c_->Exec("INSERT INTO " + table_ + " (id, txt) VALUES (1, '" + big + "')");
    return big;
  }

  TQKTestDBInfo info_;
  std::unique_ptr<TStmtConn> c_;
  std::string table_;
};

TEST_F(ODBCStatementFaults, ADriverWithoutArraysExecutesSetBySetAndSumsTheCounts) {
  Faults::noArrays = true;
  TODBCCommandStatement st(*c_->conn, nullptr);
  EXPECT_EQ(Insert(5, st), 5);
  EXPECT_FALSE(st.ParamArrays());
  EXPECT_EQ(Faults::executes, 5);
  EXPECT_EQ(st.Processed(), 5u);
  EXPECT_EQ(Ids(), Range(5));
}

TEST_F(ODBCStatementFaults, APartialArrayExecutionResumesAtTheFirstUnprocessedSet) {
  // The driver runs 4 of 10 sets and says so: the rest go in one more
  // execution starting at set 4, none twice (the key would refuse it).
  Faults::partialFirst = 4;
  TODBCCommandStatement st(*c_->conn, nullptr);
  EXPECT_EQ(Insert(10, st), 10);
  EXPECT_TRUE(st.ParamArrays());
  EXPECT_EQ(Faults::executes, 2);
  EXPECT_EQ(st.Processed(), 10u);
  EXPECT_EQ(Ids(), Range(10));
  // The bindings are back at set 0: executing again sends the same sets.
  c_->Exec("DELETE FROM " + table_);
  Faults::partialFirst = 0;
  Faults::executes = 0;
  EXPECT_EQ(st.Execute(10, 0), 10);
  EXPECT_EQ(Faults::executes, 1);
  EXPECT_EQ(Ids(), Range(10));
}

TEST_F(ODBCStatementFaults, NoTotalIndicatorsMeanMoreData) {
  const std::string big = BigText();
  Faults::noTotal = true;
  TODBCCommandStatement st(*c_->conn, nullptr);
  st.Prepare("SELECT txt FROM " + table_);
  st.Execute(1, 0);
  DescribeAll(st, c_->kind, 1);
  std::vector<std::string> got = FetchLines(st, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), big.size());
  EXPECT_TRUE(got[0] == big);
  EXPECT_GE(Faults::getDataCalls, 3) << "the buffer doubled until the value fitted";
}

TEST_F(ODBCStatementFaults, AFailedLongReadLeavesANullCellAndNoBuffer) {
  BigText();
  TODBCCommandStatement st(*c_->conn, nullptr);
  st.Prepare("SELECT txt FROM " + table_);
  st.Execute(1, 0);
  DescribeAll(st, c_->kind, 1);
  Faults::failGetDataAt = 2;  // the second piece of the value
  EXPECT_THROW(st.Fetch(1), EODBCNativeException);
  TODBCVariable& v = st.Columns()[0];
  EXPECT_EQ(*v.Indicator(0), SQLLEN(SQL_NULL_DATA));
  EXPECT_EQ(v.LongCell(0).capacity, 0u);
  EXPECT_EQ(v.LongCell(0).data, nullptr);
}

// A long column reading into storage blocks: a value longer than the first
// piece lands in a block of exactly its length (UTF-8 or UTF-16, the piece
// boundary inside a character); a short value, a value of unknown length
// (SQL_NO_TOTAL) and an empty one stay in the kept buffer; NULL is NULL; a
// failed read leaves no block behind.
TEST_F(ODBCStatementFaults, LongValuesGoStraightIntoStorageBlocks) {
  auto text = [](size_t n) {
    std::string t;
    while (t.size() < n) t += "\xF0\x9F\x98\x80\xC3\xA9" + std::to_string(t.size());
    t.resize(n);
    while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
    if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) t.pop_back();
    return t;
  };
  const std::vector<long> sizes{10, 4094, 4095, 4096, 4097, 100000, 0, -1, 12};
  for (size_t i = 0; i < sizes.size(); ++i)
    c_->Exec("INSERT INTO " + table_ + " (id, txt) VALUES (" + std::to_string(i) + ", " +
             (sizes[i] < 0 ? std::string("NULL") : "'" + text(size_t(sizes[i])) + "'") + ")");
  struct TCase {
    SQLSMALLINT cType;
    bool noTotal;
  };
  for (TCase c : {TCase{SQL_C_CHAR, false}, TCase{SQL_C_WCHAR, false}, TCase{SQL_C_CHAR, true},
                  TCase{SQL_C_WCHAR, true}}) {
    SCOPED_TRACE(std::string(c.cType == SQL_C_CHAR ? "UTF-8" : "UTF-16") + (c.noTotal ? ", no total" : ""));
    Faults::noTotal = c.noTotal;
    TQKDatSBlobCache cache;
    {
      TODBCCommandStatement st(*c_->conn, nullptr);
      st.EmptyAsNull = false;
      st.Prepare("SELECT txt FROM " + table_ + " ORDER BY id");
      st.Execute(1, 0);
      TODBCVariable& v = st.AddColumn(1, c.cType == SQL_C_CHAR ? SQL_LONGVARCHAR : SQL_WLONGVARCHAR, 0, c.cType, 0);
      st.LayoutColumns(1);
      v.SetBlockStore(&cache);
      bool hinted = false;
      for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        ASSERT_EQ(st.Fetch(1), 1u);
        TODBCValueScratch scratch;
        SQLLEN len = 0;
        const void* d = v.GetValue(0, scratch, len);
        if (sizes[i] < 0) {
          EXPECT_EQ(d, nullptr);
          EXPECT_EQ(v.LongCell(0).block, nullptr);
          continue;
        }
        ASSERT_NE(d, nullptr);
        const std::string want = text(size_t(sizes[i]));
        const size_t bytes = c.cType == SQL_C_CHAR ? want.size() : QKUtf8ToUtf16(want).size() * 2;
        if (c.cType == SQL_C_CHAR) {
          EXPECT_TRUE(std::string(static_cast<const char*>(d), size_t(len)) == want);
        } else {
          EXPECT_TRUE(std::u16string(static_cast<const char16_t*>(d), size_t(len)) == QKUtf8ToUtf16(want));
        }
        // Values of a known length longer than the first piece (4,096
        // bytes with the terminator) are in a block, and every value after
        // the first of them (read at once into a block as long as the
        // longest before it, then copied to a block of its own length).
        const bool inBlock = !c.noTotal && (hinted || bytes + (c.cType == SQL_C_CHAR ? 1 : 2) > 4096);
        hinted = inBlock;
        EXPECT_EQ(v.LongCell(0).block != nullptr, inBlock);
        EXPECT_EQ(d == v.LongCell(0).block, inBlock);
        EXPECT_EQ(cache.LiveBlocks(), inBlock ? 1 : 0);
        void* b = v.TakeBlock(0);
        EXPECT_EQ(b != nullptr, inBlock);
        EXPECT_EQ(v.LongCell(0).block, nullptr);
        if (b) cache.Free(b);
      }
      // A failing read leaves no block behind (the 100,000 bytes now come
      // in one call into a block as long as the longest value).
      st.Close();
      st.Execute(1, 0);
      for (int k = 0; k < 5; ++k) st.Fetch(1);  // up to the 100,000 bytes
      Faults::getDataCalls = 0;
      Faults::failGetDataAt = 1;
      EXPECT_THROW(st.Fetch(1), EODBCNativeException);
      Faults::failGetDataAt = 0;
      EXPECT_EQ(*v.Indicator(0), SQLLEN(SQL_NULL_DATA));
      EXPECT_EQ(v.LongCell(0).block, nullptr);
      EXPECT_EQ(cache.LiveBlocks(), 0);
      // A value read into a block and never taken goes back with the store.
      st.Close();
      st.Execute(1, 0);
      for (int k = 0; k < 6; ++k) st.Fetch(1);
      EXPECT_EQ(cache.LiveBlocks(), c.noTotal ? 0 : 1);
      v.SetBlockStore(nullptr);
      EXPECT_EQ(cache.LiveBlocks(), 0);
    }
  }
}

TEST_F(ODBCStatementFaults, ColumnNamesLongerThanTheReportedLimitAreReadWhole) {
  const std::string alias(200, 'n');
  for (int limit : {4, 0, -1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Faults::maxNameLen = limit;
    TODBCCommandStatement st(*c_->conn, nullptr);
    st.Prepare("SELECT id AS " + alias + ", i64 AS x FROM " + table_);
    st.Execute(1, 0);
    EXPECT_EQ(st.Describe(1).name, alias);
    EXPECT_EQ(st.Describe(2).name, "x");
  }
}

TEST_F(ODBCStatementFaults, ParameterNamesADriverCannotBindGoByPosition) {
  TODBCCommandStatement st(*c_->conn, nullptr);
  st.Prepare("INSERT INTO " + table_ + " (id, s) VALUES (?, ?)");
  st.AddParam(1, QK_ODBC_VAR_INPUT, SQL_INTEGER, 0, 0, SQL_C_SLONG, "ID");
  st.AddParam(2, QK_ODBC_VAR_INPUT, SQL_VARCHAR, 20, 0, SQL_C_CHAR, "S");
  st.LayoutParams(1);
  int32_t id = 7;
  st.Params()[0].SetValue(0, &id, 4);
  st.Params()[1].SetValue(0, "seven", SQL_NTS);
  EXPECT_EQ(st.Execute(1, 0), 1);
  EXPECT_TRUE(st.ParamNamesUnsupported());
  EXPECT_EQ(Ids(), (std::vector<std::string>{"7"}));
}

}  // namespace
}  // namespace qk
