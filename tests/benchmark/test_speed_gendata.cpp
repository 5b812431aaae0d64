// The test data generator: its commit pattern, array executions, emptying,
// reproducible words and the DDL per dialect. A recording session stands in
// for the database; the live run on SQLite is in test_speed_rawodbc.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "benchmark/QKSpeedBase.h"
#include "benchmark/QKSpeedGenData.h"

namespace {

using namespace qk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every call as text; "insert(n)" for an execution of n rows.
class TRecordingSession : public IQKSpeedGenSession {
 public:
  // Defaults to the SQLite dialect, which makes the generator empty tables with DELETE FROM rather
  // than TRUNCATE.
  explicit TRecordingSession(TQKSpeedDialect d = TQKSpeedDialect::sqlite) : dialect(d) {}
  TQKSpeedDialect dialect;
  std::vector<std::string> log;
  std::vector<TQKSpeedGenParams> sent;  // the arrays of every execution
  std::map<std::string, int64_t> tables;
  // Index of the execution that throws, counted by the executions recorded so far; -1 never
  // matches. For example, 12 fails the 13th execution.
  int failAtExecution = -1;

  TQKSpeedDialect Dialect() const override { return dialect; }
  void ExecSQL(const std::string& sql) override {
    // Keeps only the first two words of the statement, such as "DELETE FROM", "TRUNCATE TABLE" or
    // "CREATE TABLE". If there is no second space, the whole statement is kept.
    log.push_back(sql.substr(0, sql.find(' ', sql.find(' ') + 1)));
    // 13 is the length of "CREATE TABLE ". The word after it is recorded as a table holding 0
    // rows.
    if (sql.rfind("CREATE TABLE ", 0) == 0) tables[sql.substr(13, sql.find(' ', 13) - 13)] = 0;
  }
  int64_t CountRows(const std::string& t) override {
    auto it = tables.find(t);
    // -1 tells the caller the table does not exist, which is how QKSpeedCreateTables decides what
    // to create.
    return it == tables.end() ? -1 : it->second;
  }
  std::unique_ptr<IQKSpeedGenStatement> Prepare(const std::string&) override {
    struct TStmt : IQKSpeedGenStatement {
      TRecordingSession* s;
      void Execute(const TQKSpeedGenParams& p, int rows) override {
        // The check runs before anything is recorded, so the failing execution appears neither in
        // log nor in sent.
        if (int(s->sent.size()) == s->failAtExecution) throw EQKSpeedError("insert failed");
        s->log.push_back("insert(" + std::to_string(rows) + ")");
        s->sent.push_back(p);
      }
    };
    auto st = std::make_unique<TStmt>();
    // The statement keeps a raw pointer back to its session, so it must not outlive the session.
    st->s = this;
    log.push_back("prepare");
    return st;
  }
  void StartTransaction() override { log.push_back("start"); }
  void Commit() override { log.push_back("commit"); }
  void Rollback() override { log.push_back("rollback"); }

  // Describes each commit by how many insert executions were logged before it. For example, 25
  // single-row inserts committed every 10 rows give "after 10", "after 20", "after 25".
  std::vector<std::string> Commits() const {
    std::vector<std::string> r;
    int inserts = 0;
    for (const std::string& l : log) {
      if (l.rfind("insert", 0) == 0) ++inserts;
      if (l == "commit") r.push_back("after " + std::to_string(inserts));
    }
    return r;
  }
};

// Seeded options, so two generators given the same value produce the same rows.
TQKSpeedGenOptions Seed(uint64_t s) {
  TQKSpeedGenOptions o;
  o.seeded = true;
  o.seed = s;
  return o;
}

TEST(SpeedGenData, TwentyFiveCategoriesCommitAfterRowsTenAndTwentyAndAtTheEnd) {
  TRecordingSession s;
  std::vector<int> progress;
  QKSpeedGenCategories(s, 25, Seed(1), [&](int p) { progress.push_back(p); });
  EXPECT_EQ(s.log.front(), "DELETE FROM");  // SQLite has no TRUNCATE
  EXPECT_THAT(s.Commits(), ElementsAre("after 10", "after 20", "after 25"));
  ASSERT_EQ(s.sent.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    // Each category execution carries one row. Column 0 is the ID, column 1 the 15-character name
    // and column 2 the long description.
    EXPECT_EQ(s.sent[size_t(i)].Ints(0)[0], i);  // CategoryID from 0
    EXPECT_EQ(s.sent[size_t(i)].Texts(1)[0].size(), 15u);
    const size_t n = s.sent[size_t(i)].Texts(2)[0].size();
    EXPECT_GE(n, 100000u);
    EXPECT_LT(n, 200000u);
  }
  // Progress is reported from 0 up to 100.
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
}

TEST(SpeedGenData, TwoThousandProductsInTwoArrayExecutions) {
  TRecordingSession s(TQKSpeedDialect::postgresql);
  QKSpeedGenProducts(s, 2, Seed(2));
  EXPECT_EQ(s.log.front(), "TRUNCATE TABLE");
  // One commit per 1000-row batch, plus a final commit that comes after no new inserts, which is
  // why "after 2" appears twice.
  EXPECT_THAT(s.Commits(), ElementsAre("after 1", "after 2", "after 2"));
  ASSERT_EQ(s.sent.size(), 2u);
  for (int b = 0; b < 2; ++b) {
    const TQKSpeedGenParams& p = s.sent[size_t(b)];
    EXPECT_EQ(p.Rows(), 1000);
    // Column 0 holds the product IDs; the second batch continues at 1000 rather than restarting at
    // 0.
    EXPECT_EQ(p.Ints(0)[0], b * 1000);  // ProductID runs on across the batches
    EXPECT_EQ(p.Ints(0)[999], b * 1000 + 999);
    for (int r = 0; r < 1000; ++r) {
      EXPECT_GE(p.Texts(1)[r].size(), 30u);
      EXPECT_LT(p.Texts(1)[r].size(), 100u);
      EXPECT_LT(p.Ints(7)[r], 99999);
      const double price = p.Floats(6)[r];
      // Rounding the generated price again to four decimals, half to even, changes nothing, so
      // prices already carry at most four decimals.
      EXPECT_EQ(price, QKSpeedRoundHalfEven(price, 4));
    }
  }
}

TEST(SpeedGenData, ZeroOnlyEmptiesTheTable) {
  TRecordingSession s;
  QKSpeedGenCategories(s, 0, Seed(3));
  QKSpeedGenProducts(s, 0, Seed(3));
  EXPECT_TRUE(s.sent.empty());
  EXPECT_EQ(s.log[0], "DELETE FROM");
  // A count of zero still empties the table and commits once per generator, with no executions at
  // all.
  EXPECT_THAT(s.Commits(), ElementsAre("after 0", "after 0"));
}

TEST(SpeedGenData, AFailureRollsBackAndKeepsTheEarlierBatches) {
  TRecordingSession s;
  // The 13th execution fails, inside the batch of rows 10 to 19. The commit after row 10 stays;
  // the rest is rolled back and the error is rethrown.
  s.failAtExecution = 12;
  EXPECT_THROW(QKSpeedGenCategories(s, 25, Seed(4)), EQKSpeedError);
  EXPECT_THAT(s.Commits(), ElementsAre("after 10"));
  EXPECT_EQ(s.log.back(), "rollback");
}

TEST(SpeedGenData, WordsAreLettersAToYAndASeedRepeatsThem) {
  TQKSpeedWordSource a(Seed(42)), b(Seed(42)), c(Seed(43));
  std::string x, y, z;
  // 250001 letters drawn from 25 give about 10000 each. The sd is sqrt(250001 × 1/25 × 24/25) ≈
  // 98, so the bound of ±500 is about 5 sd.
  a.Word(x, 250001);
  b.Word(y, 250001);
  c.Word(z, 250001);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  int counts[26] = {};
  for (char ch : x) {
    ASSERT_GE(ch, 'a');
    ASSERT_LE(ch, 'y');
    ++counts[ch - 'a'];
  }
  // Uniform: every letter near 10000 of 250001 (binomial sd ~ 98).
  for (int i = 0; i < 25; ++i) {
    EXPECT_GT(counts[i], 9500) << char('a' + i);
    EXPECT_LT(counts[i], 10500) << char('a' + i);
  }
  // The capacity is kept when a shorter word follows.
  const size_t cap = x.capacity();
  // Asking for a shorter word shrinks the size but keeps the buffer that was already allocated.
  a.Word(x, 10);
  EXPECT_EQ(x.size(), 10u);
  EXPECT_EQ(x.capacity(), cap);
}

TEST(SpeedGenData, TheSameSeedGivesTheSameRows) {
  TRecordingSession s1, s2;
  QKSpeedGenProducts(s1, 1, Seed(7));
  QKSpeedGenProducts(s2, 1, Seed(7));
  ASSERT_EQ(s1.sent.size(), 1u);
  // Samples every 97th row (0, 97, …, 970) of the single 1000-row batch.
  for (int r = 0; r < 1000; r += 97) {
    EXPECT_EQ(s1.sent[0].Texts(1)[r], s2.sent[0].Texts(1)[r]);
    EXPECT_EQ(s1.sent[0].Ints(3)[r], s2.sent[0].Ints(3)[r]);
    EXPECT_EQ(s1.sent[0].Floats(6)[r], s2.sent[0].Floats(6)[r]);
  }
}

TEST(SpeedGenData, CreatesOnlyTheMissingTablesForEachDialect) {
  for (TQKSpeedDialect d : {TQKSpeedDialect::mssql, TQKSpeedDialect::sqlite, TQKSpeedDialect::postgresql,
                            TQKSpeedDialect::mysql}) {
    TRecordingSession s(d);
    // Products already exists with 5 rows, so only the two missing tables are created, and they
    // are returned in that order.
    s.tables["QKQA_Products"] = 5;
    EXPECT_THAT(QKSpeedCreateTables(s), ElementsAre("QKQA_Categories", "QKQA_OrderDetails"));
    // The DDL of every table in every dialect names the table it creates.
    for (const std::string& t : QKSpeedTableNames()) EXPECT_THAT(QKSpeedTableDDL(d, t), HasSubstr(t));
  }
  EXPECT_THAT(QKSpeedTableDDL(TQKSpeedDialect::mysql, "QKQA_Categories"), HasSubstr("MEDIUMTEXT"));
  EXPECT_THAT(QKSpeedTableDDL(TQKSpeedDialect::mssql, "QKQA_Categories"), HasSubstr("VARCHAR(MAX)"));
  TRecordingSession unknown(TQKSpeedDialect::unknown);
  // The unknown dialect has no DDL, so creating the tables throws.
  EXPECT_THROW(QKSpeedCreateTables(unknown), EQKSpeedError);
}

TEST(SpeedGenData, DialectFromTheDBMSName) {
  EXPECT_EQ(QKSpeedDialectFromDBMSName("Microsoft SQL Server"), TQKSpeedDialect::mssql);
  EXPECT_EQ(QKSpeedDialectFromDBMSName("SQLite"), TQKSpeedDialect::sqlite);
  EXPECT_EQ(QKSpeedDialectFromDBMSName("PostgreSQL"), TQKSpeedDialect::postgresql);
  // MariaDB shares the MySQL dialect. A name with no dialect, such as Oracle, yields unknown.
  EXPECT_EQ(QKSpeedDialectFromDBMSName("MariaDB"), TQKSpeedDialect::mysql);
  EXPECT_EQ(QKSpeedDialectFromDBMSName("MySQL"), TQKSpeedDialect::mysql);
  EXPECT_EQ(QKSpeedDialectFromDBMSName("Oracle"), TQKSpeedDialect::unknown);
}

}  // namespace
