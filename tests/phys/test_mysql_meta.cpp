// The shared MySQL dialect: type texts of SHOW COLUMNS, name case rules,
// literals and escape functions.
#include <gtest/gtest.h>

#include "phys/nzQKPhysMySQLMeta.h"

namespace qk {
namespace {

// Each case pairs a column type text as SHOW COLUMNS prints it with the expected type, length,
// precision and scale. Integer decimals shrink to the smallest integer that holds them: 19 signed
// digits go to dtFmtBCD, but 19 unsigned digits still fit dtUInt64. Text lengths come from the
// members: "enum('red','green)x')" gives 7, the length of green)x, because the bracket inside
// quotes does not end the list. "set('a','bb')" gives 4, the length of a,bb. "bit(12)" gives 2
// bytes.
TEST(MySQLMeta, TypeTexts) {
  struct TCase {
    const char* text;
    TQKDataType type;
    int64_t length;
    int32_t precision, scale;
  };
  const TCase cases[] = {
      {"int(10) unsigned", dtUInt32, 0, 0, 0},
      {"int(11)", dtInt32, 0, 0, 0},
      {"tinyint(1)", dtSByte, 0, 0, 0},
      {"tinyint(3) unsigned", dtByte, 0, 0, 0},
      {"bigint(20) unsigned", dtUInt64, 0, 0, 0},
      {"decimal(2,0)", dtSByte, 0, 0, 0},
      {"decimal(4,0) unsigned", dtUInt16, 0, 0, 0},
      {"decimal(9,0)", dtInt32, 0, 0, 0},
      {"decimal(10,0)", dtInt64, 0, 0, 0},
      {"decimal(18,0)", dtInt64, 0, 0, 0},
      {"decimal(19,0)", dtFmtBCD, 0, 19, 0},          // 19 signed digits overflow int64
      {"decimal(19,0) unsigned", dtUInt64, 0, 0, 0},
      {"decimal(20,0) unsigned", dtFmtBCD, 0, 20, 0},
      {"decimal(19,4)", dtFmtBCD, 0, 19, 4},
      {"decimal(10,2)", dtBCD, 0, 10, 2},
      {"double", dtDouble, 0, 53, 0},
      {"enum('Y','N')", dtBoolean, 0, 0, 0},
      {"enum('red','green)x')", dtAnsiString, 7, 0, 0},
      {"set('a','bb')", dtAnsiString, 4, 0, 0},
      {"bit(1)", dtBoolean, 1, 0, 0},
      {"bit(12)", dtByteString, 2, 0, 0},
      {"char(5)", dtAnsiString, 5, 0, 0},
      {"varchar(40)", dtAnsiString, 40, 0, 0},
      {"tinyblob", dtByteString, 255, 0, 0},
      {"longtext", dtMemo, 0, 0, 0},
      {"timestamp(3)", dtDateTimeStamp, 0, 0, 3},
      {"geometry", dtUnknown, 0, 0, 0},
  };
  // SCOPED_TRACE tags every failure in the loop with the type text of the case.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TQKMySQLColumnType t = QKMySQLParseColumnType(c.text, 18, 4);
    EXPECT_EQ(t.dataType, c.type);
    EXPECT_EQ(t.length, c.length);
    // A zero precision in the table means it is not checked; for example, "double" checks 53.
    if (c.precision) {
      EXPECT_EQ(t.precision, c.precision);
    }
    EXPECT_EQ(t.scale, c.scale);
  }
  // A longblob column is not searchable, and a char column carries the fixed-length attribute.
  EXPECT_FALSE(QKMySQLParseColumnType("longblob", 18, 4).attributes.Has(caSearchable));
  EXPECT_TRUE(QKMySQLParseColumnType("char(3)", 18, 4).attributes.Has(caFixedLen));
}

// Inherits the constructors and wraps DateLiteral and LikeEscape so the tests can call them. Like
// always escapes the same pattern, x LIKE 'a%', with the given escape character.
class TTestMeta : public TQKPhysMySQLMetadata {
 public:
  using TQKPhysMySQLMetadata::TQKPhysMySQLMetadata;
  std::string Lit(const std::string& t) { return DateLiteral(t); }
  std::string Like(char c) { return LikeEscape(c, "x LIKE 'a%'"); }
};

TEST(MySQLMeta, NameCaseFollowsTheServer) {
  // The last argument, built by QKMySQLNameCaseOf, picks the name case rule. With 0, names keep
  // their case and no name part is lowered; with 1, object names fold to lower case.
  TQKPtr<TTestMeta> sensitive(new TTestMeta("", nullptr, 1011000000, 500000000, QKMySQLNameCaseOf(0)));
  EXPECT_EQ(sensitive->NormalizeName("QKQA_Products", npObject), "QKQA_Products");
  EXPECT_TRUE(sensitive->LowerCaseParts().Empty());
  TQKPtr<TTestMeta> lower(new TTestMeta("", nullptr, 1011000000, 500000000, QKMySQLNameCaseOf(1)));
  EXPECT_EQ(lower->NormalizeName("QKQA_Products", npObject), "qkqa_products");
  // A backtick inside a name is doubled within the backtick quotes.
  EXPECT_EQ(lower->QuoteName("a`b"), "`a``b`");
}

TEST(MySQLMeta, LiteralsAndEscapes) {
  TQKPtr<TTestMeta> m(new TTestMeta("", nullptr, 1011000000, 500000000));
  EXPECT_EQ(m->Lit("2024-01-02"), "CAST('2024-01-02' AS DATE)");
  // The backslash and the quote are both doubled: x\' OR 1=1 becomes 'x\\'' OR 1=1', so the whole
  // input stays inside one literal.
  EXPECT_EQ(m->Lit("x\\' OR 1=1"), "CAST('x\\\\'' OR 1=1' AS DATE)");
  // A backslash used as the escape character is doubled inside the ESCAPE literal; '!' passes
  // unchanged.
  EXPECT_EQ(m->Like('\\'), "x LIKE 'a%' ESCAPE '\\\\'");
  EXPECT_EQ(m->Like('!'), "x LIKE 'a%' ESCAPE '!'");
  struct TCase {
    const char* fn;
    std::vector<std::string> args;
    const char* text;
  };
  // ROUND gains a default of 0 digits and LENGTH ignores trailing blanks. IF turns into CASE, the
  // TIMESTAMPDIFF unit loses its quotes, and WEEK is shifted up by one.
  const TCase cases[] = {
      {"ROUND", {"x"}, "ROUND(x, 0)"},
      {"LENGTH", {"s"}, "LENGTH(RTRIM(s))"},
      {"POSITION", {"a", "b"}, "POSITION(a IN b)"},
      {"CATALOG", {}, "DATABASE()"},
      {"IF", {"c", "a", "b"}, "CASE WHEN c THEN a ELSE b END"},
      {"TIMESTAMPDIFF", {"'DAY'", "a", "b"}, "TIMESTAMPDIFF(DAY, a, b)"},
      {"WEEK", {"d"}, "(WEEK(d) + 1)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.fn);
    TQKPhysEscapeData e;
    e.kind = ekFunction;
    e.functionName = c.fn;
    e.args = c.args;
    EXPECT_EQ(m->TranslateEscapeSequence(e), c.text);
  }
  // SHOW counts as a select command, and this dialect reports savepoint support.
  EXPECT_EQ(m->GetSQLCommandKind("SHOW"), skSelect);
  EXPECT_TRUE(m->TxSavepoints());
}

}  // namespace
}  // namespace qk
