// Statement texts: the marker scan, literals and the multi-row INSERT form.
#include <gtest/gtest.h>

#include <charconv>

#include "phys/mysql/nzQKPhysMySQLText.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanValue.h"

namespace qk {
namespace {

// Replaces marker i with "<i>".
std::string Marked(std::string_view sql, bool backslashEscapes = true) {
  // Plans the text, then writes each marker's index in its place so a test can see which "?" the
  // scan counted.
  TMySQLTextPlan plan = MySQLPlanText(sql, backslashEscapes);
  std::string out;
  MySQLSubstitute(plan, out, [](std::string& o, size_t i) { o += "<" + std::to_string(i) + ">"; });
  return out;
}

TEST(MySQLScan, MarkersFollowMySQLsLexer) {
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT ? FROM t WHERE a = ?", "SELECT <0> FROM t WHERE a = <1>"},
      {"SELECT '?', ?", "SELECT '?', <0>"},
      {"SELECT \"?\", ?", "SELECT \"?\", <0>"},
      {"SELECT `a?b`, ?", "SELECT `a?b`, <0>"},
      {"SELECT `a``?`, ?", "SELECT `a``?`, <0>"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', <0>"},
      {"SELECT 'a\\'?', ?", "SELECT 'a\\'?', <0>"},          // backslash escape
      {"SELECT \"a\\\"?\", ?", "SELECT \"a\\\"?\", <0>"},
      {"SELECT 'a\\\\', ?", "SELECT 'a\\\\', <0>"},          // escaped backslash ends at the quote
      {"SELECT ? -- what?\n, ?", "SELECT <0> -- what?\n, <1>"},
      {"SELECT ? --?", "SELECT <0> --<1>"},                  // "--" without a blank is two minus signs
      {"SELECT 1--?", "SELECT 1--<0>"},
      {"SELECT ? # why?\n, ?", "SELECT <0> # why?\n, <1>"},
      {"SELECT /* ? */ ?", "SELECT /* ? */ <0>"},
      {"SELECT /*! ? */ ?", "SELECT /*! ? */ <0>"},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?"},
      {"SELECT /* open ?", "SELECT /* open ?"},
      {"SELECT X'3F', ?", "SELECT X'3F', <0>"},
      {"SELECT `x\\`, ?", "SELECT `x\\`, <0>"},              // no backslash escape in identifiers
      {"SELECT ?+?", "SELECT <0>+<1>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Marked(c.sql), c.expected) << c.sql;
  // With NO_BACKSLASH_ESCAPES a backslash is an ordinary character.
  EXPECT_EQ(Marked("SELECT 'a\\', ?", false), "SELECT 'a\\', <0>");
  // With escapes on, the backslash makes the closing quote part of the string, which then never
  // ends, so the last "?" is not a marker.
  EXPECT_EQ(Marked("SELECT 'a\\', ?", true), "SELECT 'a\\', ?");
}

TEST(MySQLScan, MultiRowInsertOnlyForExactlyOneTuple) {
  struct Case {
    const char* sql;
    bool multiRow;
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES (?, ?)", true},
      {"insert into t values(?, ')'  , ?)  \n", true},
      {"REPLACE INTO t VALUES (?, (? + 1))", true},
      {"INSERT INTO t VALUE (?)", true},
      {"INSERT INTO t (a) VALUES (?) ON DUPLICATE KEY UPDATE a = VALUES(a)", false},
      {"INSERT INTO t VALUES (?); DELETE FROM t", false},
      {"INSERT INTO t VALUES (?) -- note", false},
      {"INSERT INTO t VALUES (?), (?)", false},
      {"INSERT INTO t SELECT ? FROM dual", false},
      {"INSERT INTO t VALUES (?", false},
      {"UPDATE t SET a = ? WHERE b IN (SELECT 1) /* VALUES (?) */", false},
      {"INSERT INTO t (`values`) VALUES (?)", true},
      {"INSERT INTO t SET a = ?, b = 'VALUES (?)'", false},
  };
  // multiRow holds only when INSERT or REPLACE ends in exactly one VALUES or VALUE tuple with only
  // whitespace after it; nested parentheses and a quoted ")" inside are fine and a backquoted
  // `values` is no keyword, while a clause, statement or comment after the tuple, a second tuple,
  // SELECT, SET or a missing ")" rule it out.
  for (const Case& c : cases) EXPECT_EQ(MySQLPlanText(c.sql).multiRow, c.multiRow) << c.sql;
}

TEST(MySQLScan, MultiRowInsertIsSplitByPacketSize) {
  TMySQLTextPlan plan = MySQLPlanText("INSERT INTO t (a, b) VALUES (?, ?)");
  ASSERT_TRUE(plan.multiRow);
  // Each value is row*10 + marker, so row 2, marker 1 shows as 21.
  auto write = [](std::string& o, size_t row, size_t m) { o += std::to_string(row * 10 + m); };
  std::string out;
  // The return is the index after the last row written, not a count, as the call starting at row 2
  // that returns 3 shows; tuples are joined with a bare comma.
  EXPECT_EQ(MySQLAppendMultiRow(plan, out, 0, 3, 1 << 20, write), 3u);
  EXPECT_EQ(out, "INSERT INTO t (a, b) VALUES (0, 1),(10, 11),(20, 21)");

  // Room for two tuples only: the statement stops before the third.
  const size_t limit = std::string("INSERT INTO t (a, b) VALUES (0, 1),(10, 11)").size();
  out.clear();
  EXPECT_EQ(MySQLAppendMultiRow(plan, out, 0, 3, limit, write), 2u);
  EXPECT_EQ(out, "INSERT INTO t (a, b) VALUES (0, 1),(10, 11)");
  out.clear();
  EXPECT_EQ(MySQLAppendMultiRow(plan, out, 2, 3, limit, write), 3u);
  EXPECT_EQ(out, "INSERT INTO t (a, b) VALUES (20, 21)");
  // A single row larger than the limit still goes (the server judges it).
  out.clear();
  // A limit of 5 is below even the statement's prefix, yet one row is written and 1 returned.
  EXPECT_EQ(MySQLAppendMultiRow(plan, out, 0, 3, 5, write), 1u);
}

TEST(MySQLScan, MarkerCountMustMatchTheParameters) {
  TMySQLTextPlan plan = MySQLPlanText("INSERT INTO t VALUES (?, '?', ?)");
  // The quoted "?" is not a marker, so the count is 2; on a mismatch MySQLCheckMarkerCount throws
  // ecMySQLParamDefinition naming the given parameter instead of returning false.
  EXPECT_EQ(plan.MarkerCount(), 2u);
  EXPECT_TRUE(MySQLCheckMarkerCount(plan, 2, "", nullptr));
  try {
    MySQLCheckMarkerCount(plan, 3, "P3", nullptr);
    FAIL();
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecMySQLParamDefinition);
    EXPECT_NE(e.Message().find("Error in parameter [P3] definition. The command has 2 parameter markers, "
                               "but 3 parameters are given"),
              std::string::npos)
        << e.Message();
  }
}

// Puts a backslash before each quote and backslash and returns the bytes written, so dst needs
// room for twice len; the first argument is ignored.
size_t TestEscape(void*, char* dst, const char* src, size_t len) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (src[i] == '\'' || src[i] == '\\') dst[n++] = '\\';
    dst[n++] = src[i];
  }
  return n;
}

TEST(MySQLScan, TargetTableOfSingleTableWrites) {
  struct Case {
    const char* sql;
    bool found;
    const char* db;
    const char* table;
  } cases[] = {
      {"INSERT INTO t (a) VALUES (?)", true, "", "t"},
      {"insert low_priority ignore into `my db`.`t``x` values (?)", true, "my db", "t`x"},
      {"REPLACE t SET a = ?", true, "", "t"},
      {"UPDATE t SET a = ? WHERE id = ?", true, "", "t"},
      {"UPDATE IGNORE d.t SET a = ?", true, "d", "t"},
      {"DELETE FROM t WHERE id = ?", true, "", "t"},
      {"DELETE QUICK FROM `t` LIMIT 1", true, "", "t"},
      {"DELETE FROM t", true, "", "t"},
      {"UPDATE t x SET a = ?", false, "", ""},             // alias
      {"UPDATE a, b SET a.x = b.x", false, "", ""},       // several tables
      {"UPDATE a JOIN b ON a.id = b.id SET a.x = ?", false, "", ""},
      {"DELETE t FROM t JOIN u ON t.id = u.id", false, "", ""},
      {"DELETE FROM t USING t, u", false, "", ""},
      {"/* c */ UPDATE t SET a = ?", false, "", ""},
      {"SELECT * FROM t", false, "", ""},
      {"UPDATE `unterminated SET a = 1", false, "", ""},
  };
  // Only a plain single-table INSERT, REPLACE, UPDATE or DELETE yields a target: LOW_PRIORITY,
  // IGNORE and QUICK are skipped, backquotes are removed with a doubled backquote read as one, and
  // db stays empty when unqualified; an alias, several tables, a join, USING, a leading comment, a
  // SELECT or an unterminated identifier give false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string db, table;
    EXPECT_EQ(MySQLTargetTable(c.sql, db, table), c.found);
    if (c.found) {
      EXPECT_EQ(db, c.db);
      EXPECT_EQ(table, c.table);
    }
  }
}

TEST(MySQLLiterals, ValuesAreWrittenLocaleFree) {
  const TMySQLEscaper esc{nullptr, &TestEscape};
  // Currency is scaled by 10000 with trailing fraction zeros dropped: -12345678 is -1234.5678,
  // 10000 is 1, 5 is 0.0005; times are milliseconds, 3723004 being 1 h 2 min 3 s 4 ms; the
  // datetimes show .007 for 7 ms and no fraction for 0, and years are padded to four digits.
  struct Case {
    std::function<void(std::string&)> write;
    const char* expected;
  } cases[] = {
      {[](std::string& o) { MySQLAppendNull(o); }, "NULL"},
      {[](std::string& o) { MySQLAppendInt(o, INT64_MIN); }, "-9223372036854775808"},
      {[](std::string& o) { MySQLAppendUInt(o, UINT64_MAX); }, "18446744073709551615"},
      {[](std::string& o) { MySQLAppendDouble(o, 0.1); }, "0.1"},
      {[](std::string& o) { MySQLAppendDouble(o, -1.5e300); }, "-1.5e+300"},
      {[](std::string& o) { MySQLAppendCurrency(o, -12345678); }, "-1234.5678"},
      {[](std::string& o) { MySQLAppendCurrency(o, 10000); }, "1"},
      {[](std::string& o) { MySQLAppendCurrency(o, 5); }, "0.0005"},
      {[](std::string& o) {
         // The trailing zero of "-12.340" does not reach the literal.
         TQKBcd b;
         QKBcdFromText("-12.340", '.', b);
         MySQLAppendBcd(o, b);
       },
       "-12.34"},
      {[](std::string& o) { MySQLAppendBool(o, true); }, "1"},
      {[](std::string& o) { MySQLAppendBool(o, false, TMySQLBoolStyle::bsYN); }, "'N'"},
      {[](std::string& o) { MySQLAppendDate(o, 987, 6, 5); }, "'0987-06-05'"},
      {[](std::string& o) { MySQLAppendDateTime(o, QKMakeTimeStamp(2024, 2, 29, 23, 59, 58, 7)); },
       "'2024-02-29 23:59:58.007'"},
      {[](std::string& o) { MySQLAppendDateTime(o, QKMakeTimeStamp(2024, 1, 2, 3, 4, 5)); },
       "'2024-01-02 03:04:05'"},
      {[](std::string& o) { MySQLAppendCompactTimeStamp(o, QKMakeTimeStamp(2001, 2, 3, 4, 5, 6)); },
       "'20010203040506'"},
      {[](std::string& o) { MySQLAppendTime(o, 3723004); }, "'01:02:03.004'"},
      {[](std::string& o) { MySQLAppendTime(o, -(int64_t(838) * 3600000 + 59 * 60000 + 59000)); },
       "'-838:59:59'"},
      {[&](std::string& o) { MySQLAppendString(o, "O'Re\\illy?", esc); }, "'O\\'Re\\\\illy?'"},
      {[&](std::string& o) { MySQLAppendString(o, "", esc); }, "''"},
      {[](std::string& o) { MySQLAppendBinary(o, std::string_view("\0\x01\xff'", 4)); }, "X'0001FF27'"},
      {[](std::string& o) { MySQLAppendBinary(o, ""); }, "X''"},
      {[](std::string& o) { MySQLAppendIdentifier(o, "QKQA_`x`"); }, "`QKQA_``x```"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Starting from "x=" checks that each writer appends rather than replaces.
    std::string out = "x=";
    cases[i].write(out);
    EXPECT_EQ(out, std::string("x=") + cases[i].expected) << "case " << i;
  }
  std::string out;
  EXPECT_FALSE(MySQLAppendDouble(out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(MySQLAppendDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(MySQLAppendDate(out, 10000, 1, 1));
  // NaN, infinity and year 10000 make the writers return false and leave out untouched.
  EXPECT_TRUE(out.empty());
}

// Decimal literals are written straight into the statement; they read as
// the library's own decimal text.
TEST(MySQLLiterals, DecimalsMatchTheLibrarysText) {
  for (const char* t : {"0", "-0", "0.000", "-0.0", "12.340", "-12.340", "0.05", "-0.5", "100", "1e3",
                        "123456789012345678901234567890.123456789", "0.0000001", "-99999999.9999"}) {
    TQKBcd b;
    ASSERT_TRUE(QKBcdFromText(t, '.', b)) << t;
    std::string o = "x";
    MySQLAppendBcd(o, b);
    // The literal must equal QKBcdToText with "." as separator, including for an empty record.
    EXPECT_EQ(o, "x" + QKBcdToText(b, '.')) << t;
  }
  TQKBcd empty;  // precision 0
  std::string o;
  MySQLAppendBcd(o, empty);
  EXPECT_EQ(o, QKBcdToText(empty, '.'));
}

// Whole decimals are the integers their texts read as; any other decimal
// (a fraction, beyond 64 bits) is not whole.
TEST(MySQLLiterals, WholeDecimalsAreTheIntegersOfTheirTexts) {
  const char* texts[] = {"0", "-0", "0.000", "-0.0", "42", "42.000", "-42.00", "42.001", "0.5", "-0.0001",
                         "9223372036854775807", "9223372036854775807.0", "9223372036854775808",
                         "-9223372036854775808", "-9223372036854775809", "00000000000000000000000001",
                         "12345678901234567890", "1e3"};
  for (const char* t : texts) {
    TQKBcd b;
    ASSERT_TRUE(QKBcdFromText(t, '.', b)) << t;
    const std::string text = QKBcdToText(b, '.');
    int64_t want = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
    // The reference is whether the record's own text reads completely as an int64, so fraction
    // digits left in that text, or a value past the int64 range, mean not whole.
    const bool wantWhole = r.ec == std::errc() && r.ptr == text.data() + text.size();
    int64_t got = 0;
    EXPECT_EQ(MySQLBcdWhole(b, got), wantWhole) << t;
    if (wantWhole) {
      EXPECT_EQ(got, want) << t;
    }
  }
  // Records as the other constructors make them.
  int64_t got = 0;
  EXPECT_TRUE(MySQLBcdWhole(QKBcdFromInt64(INT64_MIN), got));
  EXPECT_EQ(got, INT64_MIN);
  // A currency of -50000 is -5 at the 10000 scale; UINT64_MAX lies past int64, so it is not whole.
  EXPECT_TRUE(MySQLBcdWhole(QKBcdFromCurrency(-50000), got));
  EXPECT_EQ(got, -5);
  EXPECT_FALSE(MySQLBcdWhole(QKBcdFromUInt64(UINT64_MAX), got));
}

TEST(MySQLLiterals, SubstitutionLeavesQuotedMarkersAlone) {
  const TMySQLEscaper esc{nullptr, &TestEscape};
  // Two markers: the "?" in the backquoted name and the quoted "?" are skipped.
  TMySQLTextPlan plan = MySQLPlanText("SELECT * FROM `odd?name` WHERE a = ? AND b = '?' AND c = ?");
  const std::string values[] = {"x'; DROP TABLE t; --", "?"};
  std::string out;
  MySQLSubstitute(plan, out, [&](std::string& o, size_t i) { MySQLAppendString(o, values[i], esc); });
  // The quote in the first value is escaped so the value stays inside one literal, and the "?" of
  // the second value is written as data, not scanned again as a marker.
  EXPECT_EQ(out,
            "SELECT * FROM `odd?name` WHERE a = 'x\\'; DROP TABLE t; --' AND b = '?' AND c = '?'");
}

}  // namespace
}  // namespace qk
