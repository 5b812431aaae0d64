// The statement layer against the test bed's SQLite, PostgreSQL and MariaDB
// through the real driver manager and drivers: parameter arrays, every
// column type, block fetch with rowsets of 1, 7 and 1000 giving the same
// rows, long values with 4-byte UTF-8 characters, empty versus NULL, a
// failing set inside an array, and catalog statements.
#include <gtest/gtest.h>

#include <numeric>

#include "odbc_stmt_support.h"

namespace qk {
namespace {

using namespace qk::test;

// Each test gets a freshly created table, named by StmtTable("all"), holding every column type.
class ODBCStatementLive : public ::testing::TestWithParam<TQKTestDB> {
 protected:
  void SetUp() override {
    info_ = QKTestDatabase(GetParam());
    if (!info_.available) GTEST_SKIP() << info_.skipReason;
    // The connection is created only after the availability check, so c_ stays null in a skipped
    // test.
    c_ = std::make_unique<TStmtConn>(StmtLib(), info_, GetParam());
    table_ = StmtTable("all");
    // The DROP goes through ExecQuiet because the table normally does not exist yet; it removes a
    // table left over from an earlier run.
    c_->ExecQuiet("DROP TABLE " + table_);
    c_->Exec(AllTypesDDL(GetParam(), table_));
  }
  void TearDown() override {
    // c_ is null when SetUp skipped the test, hence the guard.
    if (c_) c_->ExecQuiet("DROP TABLE " + table_);
    c_.reset();
  }
  // The column order fixes the indexes used below: 0 is id, 1 is i64, 6 is s, 7 is txt, 8 is bin.
  std::string SelectAll() const {
    return "SELECT id, i64, d, f, ts, dt, s, txt, bin FROM " + table_ + " ORDER BY id";
  }
  std::string InsertText() const {
    return "INSERT INTO " + table_ + " (id, i64, d, f, ts, dt, s, txt, bin) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  }
  // Runs SelectAll with the given rowset and returns one text line per row. EmptyAsNull is off, so
  // empty strings stay distinct from NULL.
  std::vector<std::string> SelectLines(size_t rowset) {
    TODBCCommandStatement st(*c_->conn, nullptr);
    st.EmptyAsNull = false;
    SetupSelect(st);
    st.Prepare(SelectAll());
    // Execute(1, 0) runs one parameter set starting at offset 0.
    st.Execute(1, 0);
    DescribeAll(st, c_->kind, rowset);
    return FetchLines(st, rowset);
  }
  // Inserts rows 0..n-1 with one array execution.
  SQLLEN InsertRows(int n, TODBCCommandStatement& st) {
    // Row i is built by GenRow(i), the same source the expected lines are built from.
    std::vector<TGenRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back(GenRow(i));
    st.EmptyAsNull = false;
    st.Prepare(InsertText());
    BindAndFillInsert(st, rows);
    // One transaction: SQLite writes each autocommitted set to disk.
    c_->conn->Transaction().SetAutoCommit(false);
    // Returns the driver's row count for the whole array, which ArrayCount adjusts.
    SQLLEN r = st.Execute(size_t(n), 0);
    c_->conn->Transaction().Commit();
    c_->conn->Transaction().SetAutoCommit(true);
    return r;
  }
  // psqlODBC counts only an array's last set.
  SQLLEN ArrayCount(SQLLEN rows) const { return GetParam() == TQKTestDB::PostgreSQL ? -1 : rows; }

  TQKTestDBInfo info_;
  std::unique_ptr<TStmtConn> c_;
  std::string table_;
};

TEST_P(ODBCStatementLive, ArrayInsertThenEveryRowsetSizeReadsTheSameRows) {
  constexpr int kRows = 1000;
  TODBCCommandStatement ins(*c_->conn, nullptr);
  EXPECT_EQ(InsertRows(kRows, ins), ArrayCount(kRows));
  EXPECT_TRUE(ins.ParamArrays()) << "all three drivers take parameter arrays";
  EXPECT_EQ(ins.Processed(), size_t(kRows));

  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) expected.push_back(ExpectedLine(GenRow(i), true));
  // 1000 rows with a rowset of 7 end in a partial block of 6 rows (142 × 7 + 6); a rowset of 1000
  // reads everything in one block.
  for (size_t rowset : {size_t(1), size_t(7), size_t(1000)}) {
    SCOPED_TRACE("rowset " + std::to_string(rowset));
    std::vector<std::string> got = SelectLines(rowset);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "row " << i;
  }
}

TEST_P(ODBCStatementLive, BlockFetchIsUsedAndDescribesTheColumnTypes) {
  TODBCCommandStatement ins(*c_->conn, nullptr);
  InsertRows(20, ins);
  TODBCCommandStatement st(*c_->conn, nullptr);
  st.Prepare(SelectAll());
  st.Execute(1, 0);
  auto infos = DescribeAll(st, c_->kind, 7);
  // txt and bin are long columns, so block fetch is switched off.
  EXPECT_FALSE(st.BlockFetch()) << "a result with long columns is read one row per fetch";
  // Nine described columns in SelectAll order; infos[7] is txt.
  ASSERT_EQ(infos.size(), 9u);
  EXPECT_EQ(infos[0].name, "id");
  EXPECT_EQ(infos[0].targetType, dtInt32);
  EXPECT_EQ(infos[1].targetType, dtInt64);
  EXPECT_TRUE(infos[6].targetType == dtAnsiString || infos[6].targetType == dtWideString);
  EXPECT_TRUE(QKIsBlobType(infos[7].targetType)) << QKDataTypeName(infos[7].targetType);
  EXPECT_TRUE(infos[7].attrs.Has(caBlobData));
  EXPECT_TRUE(infos[7].var->IsLong());
  // 20 rows read with a rowset of 7 come back as 7, 7 and 6, and then 0 marks the end.
  EXPECT_EQ(st.Fetch(7), 7u);
  EXPECT_EQ(st.Fetch(7), 7u);
  EXPECT_EQ(st.Fetch(7), 6u);
  EXPECT_EQ(st.Fetch(7), 0u);

  // Without long columns one SQLFetch fills the block.
  TODBCCommandStatement sh(*c_->conn, nullptr);
  SetupSelect(sh);
  // The same query without txt and bin has no long columns.
  sh.Prepare("SELECT id, i64, d, f, ts, dt, s FROM " + table_ + " ORDER BY id");
  sh.Execute(1, 0);
  DescribeAll(sh, c_->kind, 7);
  EXPECT_TRUE(sh.BlockFetch());
  EXPECT_EQ(sh.Fetch(7), 7u);
  EXPECT_EQ(sh.Fetch(7), 7u);
  EXPECT_EQ(sh.Fetch(7), 6u);
  EXPECT_EQ(sh.Fetch(7), 0u);
}

TEST_P(ODBCStatementLive, LongTextAndBinaryComeBackWhole) {
  // 150 KB of text with 2-, 3- and 4-byte UTF-8 characters, sent at
  // execution as a long parameter, read back with SQLGetData.
  std::string big;
  while (big.size() < 150000) big += "abc \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 " + std::to_string(big.size());
  TODBCCommandStatement ins(*c_->conn, nullptr);
  InsertRows(3, ins);
  TODBCCommandStatement up(*c_->conn, nullptr);
  up.Prepare("UPDATE " + table_ + " SET txt = ? WHERE id = ?");
  // A dtMemo parameter makes parameter 1 long; LayoutParams(1) lays out room for a single set.
  up.AddParam(1, QK_ODBC_VAR_INPUT, ODBCSQLTypeOf(dtMemo), 0, 0, ODBCCTypeOf(dtMemo));
  up.AddParam(2, QK_ODBC_VAR_INPUT, ODBCSQLTypeOf(dtInt32), 0, 0, ODBCCTypeOf(dtInt32));
  up.LayoutParams(1);
  ASSERT_TRUE(up.Params()[0].IsLong());
  // Only rows 0 and 2 get the big text; row 1 keeps its generated txt. Each update must change one
  // row.
  for (int32_t id : {0, 2}) {
    up.Params()[0].SetValue(0, big.data(), SQLLEN(big.size()));
    up.Params()[1].SetValue(0, &id, 4);
    EXPECT_EQ(up.Execute(1, 0), 1);
  }
  for (size_t rowset : {size_t(1), size_t(3)}) {
    TODBCCommandStatement st(*c_->conn, nullptr);
    SetupSelect(st);
    st.Prepare("SELECT txt, id FROM " + table_ + " ORDER BY id");
    st.Execute(1, 0);
    DescribeAll(st, c_->kind, rowset);
    std::vector<std::string> got = FetchLines(st, rowset);
    ASSERT_EQ(got.size(), 3u);
    // EXPECT_TRUE is used so that a failure prints only the length, not 150 KB of text.
    EXPECT_TRUE(got[0] == big + "|0") << got[0].size();
    EXPECT_EQ(got[1], GenRow(1).txt + "|1");
    EXPECT_TRUE(got[2] == big + "|2");
  }
}

TEST_P(ODBCStatementLive, EmptyTextIsNullOnlyWhenAsked) {
  TODBCCommandStatement ins(*c_->conn, nullptr);
  InsertRows(5, ins);  // row 3 has an empty s, row 4 a NULL s
  for (bool emptyAsNull : {false, true}) {
    TODBCCommandStatement st(*c_->conn, nullptr);
    st.EmptyAsNull = emptyAsNull;
    SetupSelect(st);
    st.Prepare("SELECT s FROM " + table_ + " WHERE id IN (3, 4) ORDER BY id");
    st.Execute(1, 0);
    DescribeAll(st, c_->kind, 10);
    std::vector<std::string> got = FetchLines(st, 10);
    ASSERT_EQ(got.size(), 2u);
    // With EmptyAsNull on, row 3's empty s reads as "<null>", just like row 4's real NULL.
    EXPECT_EQ(got[0], emptyAsNull ? "<null>" : "");
    EXPECT_EQ(got[1], "<null>");
  }
}

TEST_P(ODBCStatementLive, AFailingSetInAnArrayNamesItsRow) {
  TODBCCommandStatement ins(*c_->conn, nullptr);
  InsertRows(1, ins);  // id 0 exists
  // Ids 10, 11, 0 (duplicate), 13, 14.
  std::vector<TGenRow> rows;
  // The duplicate id 0 is set index 2 of the five.
  for (int i : {10, 11, 0, 13, 14}) rows.push_back(GenRow(i));
  TODBCCommandStatement st(*c_->conn, nullptr);
  st.Prepare(InsertText());
  BindAndFillInsert(st, rows);
  try {
    st.Execute(rows.size(), 0);
    FAIL() << "the duplicate key was not reported";
  } catch (const EODBCNativeException& e) {
    ASSERT_GT(e.ErrorCount(), 0);
    if (GetParam() == TQKTestDB::SQLite) {
      // Sets run one after the other: the two before the duplicate stay.
      EXPECT_EQ(e.Errors(0).rowIndex, 2) << e.Message();
      EXPECT_EQ(st.Processed(), 2u);
    } else {
      // psqlODBC and MariaDB run the array as one statement or transaction:
      // nothing stays and the failing set is not named.
      EXPECT_EQ(e.Errors(0).rowIndex, -1) << e.Message();
      EXPECT_EQ(st.Processed(), 0u);
    }
  }
  // Executing the sets after the failing one from their offset.
  st.Execute(rows.size(), 3);
  TODBCCommandStatement sel(*c_->conn, nullptr);
  SetupSelect(sel);
  sel.Prepare("SELECT id FROM " + table_ + " WHERE id >= 13 ORDER BY id");
  sel.Execute(1, 0);
  DescribeAll(sel, c_->kind, 10);
  EXPECT_EQ(FetchLines(sel, 10), (std::vector<std::string>{"13", "14"}));
}

TEST_P(ODBCStatementLive, ExecutesFromAnOffset) {
  std::vector<TGenRow> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(GenRow(i));
  TODBCCommandStatement st(*c_->conn, nullptr);
  st.Prepare(InsertText());
  BindAndFillInsert(st, rows);
  // Execute(6, 4) runs sets 4 and 5 (two rows). Execute(4, 0) then runs sets 0 to 3. The two
  // ranges do not overlap, so the final count is 6 with no duplicate key.
  EXPECT_EQ(st.Execute(6, 4), ArrayCount(2));
  EXPECT_EQ(st.Processed(), 2u);
  EXPECT_EQ(st.Execute(4, 0), ArrayCount(4));
  TODBCCommandStatement sel(*c_->conn, nullptr);
  SetupSelect(sel);
  sel.Prepare("SELECT COUNT(*) FROM " + table_);
  sel.Execute(1, 0);
  DescribeAll(sel, c_->kind, 1);
  EXPECT_EQ(FetchLines(sel, 1), (std::vector<std::string>{"6"}));
}

TEST_P(ODBCStatementLive, CatalogStatementsListTheTableAndItsColumns) {
  // The catalog calls below filter on this table name, with empty catalog and schema.
  std::string catalogTable = table_;
  {
    TODBCMetaInfoStatement st(*c_->conn, nullptr);
    st.Tables("", "", catalogTable, "TABLE");
    DescribeAll(st, c_->kind, 50, true);
    std::vector<std::string> got = FetchLines(st, 50);
    // Lines join column values with "|", so the table name appears enclosed by separators.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("|" + catalogTable + "|"), std::string::npos) << got[0];
  }
  {
    TODBCMetaInfoStatement st(*c_->conn, nullptr);
    st.Columns("", "", catalogTable, "");
    auto infos = DescribeAll(st, c_->kind, 50, true);
    ASSERT_GE(infos.size(), 4u);
    // In the ODBC SQLColumns result the fourth column is COLUMN_NAME, after TABLE_CAT, TABLE_SCHEM
    // and TABLE_NAME.
    EXPECT_EQ(infos[3].name, "COLUMN_NAME");
    for (auto& i : infos) EXPECT_NE(i.targetType, dtWideString) << "catalog texts are read as 8-bit";
    std::vector<std::string> got = FetchLines(st, 50);
    // Nine rows, one for each column of the created table.
    EXPECT_EQ(got.size(), 9u);
  }
  {
    TODBCMetaInfoStatement st(*c_->conn, nullptr);
    st.PrimaryKeys("", "", catalogTable);
    auto infos = DescribeAll(st, c_->kind, 10, true);
    std::vector<std::string> got = FetchLines(st, 10);
    ASSERT_EQ(got.size(), 1u);
    // The table's primary key is expected to be the single column id.
    EXPECT_NE(got[0].find("|id|"), std::string::npos) << got[0];
  }
}

// Supplies the instance suffixes. The default branch is not reached by the three values
// instantiated below.
std::string DBName(const ::testing::TestParamInfo<TQKTestDB>& p) {
  switch (p.param) {
    case TQKTestDB::SQLite: return "SQLite";
    case TQKTestDB::PostgreSQL: return "PostgreSQL";
    case TQKTestDB::MariaDB: return "MariaDB";
    default: return "Other";
  }
}

INSTANTIATE_TEST_SUITE_P(Live, ODBCStatementLive,
                         ::testing::Values(TQKTestDB::SQLite, TQKTestDB::PostgreSQL, TQKTestDB::MariaDB),
                         DBName);

}  // namespace
}  // namespace qk
