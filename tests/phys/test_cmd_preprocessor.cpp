// The command preprocessor: markers, names, macros, escapes, balance and the
// analysis of the processed text, each through a fake dialect.
#include <gtest/gtest.h>

#include "phys/nzQKPhysCmdPreprocessor.h"
#include "phys/phys_sql_fakes.h"
#include "stan/nzQKStanError.h"

using namespace qk;
using qk::test::TFakeMeta;

namespace {

// The full preparation set used by most tests: create and expand parameters, expand macros and
// escapes, and parse the result.
const TQKPhysPreprocessorInstructions kPrepare{piCreateParams, piExpandMacros, piExpandParams,
                                               piExpandEscapes, piParseSQL};

// A fixture that runs a freshly reset preprocessor on one text with the fake dialect, and keeps
// the last error message in last.
struct Fixture : ::testing::Test {
  TQKPtr<TFakeMeta> meta{new TFakeMeta()};
  TQKParams params;
  TQKMacros macros;
  TQKPhysPreprocessor pp;

  std::string Run(std::string_view src, TQKPhysPreprocessorInstructions flags = kPrepare) {
    // Resetting first means no destination, detected kind or other state from an earlier run
    // carries over. params is not reset, so tests clear it themselves.
    pp = TQKPhysPreprocessor();
    pp.ConnMetadata = meta.Get();
    pp.Params = &params;
    // Both macro pointers refer to the same list, so values a test adds are the ones expanded.
    pp.MacrosToFill = &macros;
    pp.MacroValues = &macros;
    pp.Instructions = flags;
    pp.Source = src;
    pp.Execute();
    return pp.Destination();
  }
  int Code(std::string_view src, TQKPhysPreprocessorInstructions flags = kPrepare) {
    try {
      Run(src, flags);
    } catch (const EQKException& e) {
      last = e.Message();
      return e.ErrorCode();
    }
    return 0;
  }
  std::string last;
};

struct TextCase {
  const char* name;
  const char* source;
  const char* expected;
  int paramCount;
};

using Texts = Fixture;

TEST_F(Texts, TableOfMarkersEscapesAndFaults) {
  // Among the expectations: "a::b" becomes "a:b", and "^:B" leaves a literal ":B". A macro or IIF
  // that expands to nothing or to " x" keeps the blank in front of it, as in "SELECT  1". "&&"
  // inside a literal becomes one "&".
  const TextCase cases[] = {
      {"question markers", "SELECT * FROM T WHERE A = :A OR B = :A", "SELECT * FROM T WHERE A = ? OR B = ?", 2},
      {"double colon and assignment", "a::b := 'x:y'", "a:b := 'x:y'", 0},
      {"colon in literal", "SELECT ':A' FROM T", "SELECT ':A' FROM T", 0},
      {"colon in comments", "SELECT 1 -- :A\n/* :B */", "SELECT 1 -- :A\n/* :B */", 0},
      {"lone colon is text", "CASE WHEN a : b", "CASE WHEN a : b", 0},
      {"doubled ampersand in literal", "SELECT 'a&&b'", "SELECT 'a&b'", 0},
      {"lone bang is text", "SELECT 1 FROM T WHERE a != b", "SELECT 1 FROM T WHERE a != b", 0},
      {"lone ampersand is text", "SELECT a & b", "SELECT a & b", 0},
      {"unknown macro expands to nothing", "SELECT !NOPE 1", "SELECT  1", 0},
      {"caret escapes a marker", "SELECT a ^:B", "SELECT a :B", 0},
      {"CR LF outside literals", "SELECT 1\r\nFROM T", "SELECT 1\nFROM T", 0},
      {"CR LF inside literals kept", "SELECT 'a\r\nb'", "SELECT 'a\r\nb'", 0},
      {"lone CR kept", "SELECT 1\rFROM T", "SELECT 1\rFROM T", 0},
      {"date escape", "SELECT {d '2024-01-02'}", "SELECT DATE'2024-01-02'", 0},
      {"time escape", "SELECT {t '10:11:12'}", "SELECT TIME'10:11:12'", 0},
      {"date-time escape", "SELECT {dt '2024-01-02 10:11:12'}", "SELECT TS'2024-01-02 10:11:12'", 0},
      {"boolean escape", "SELECT {l True}", "SELECT 1", 0},
      {"float escape", "SELECT {e 1.5e3}", "SELECT 1.5e3", 0},
      {"identifier escape", "SELECT * FROM {id 'dbo.my tab'}", "SELECT * FROM [dbo].[my tab]", 0},
      {"identifier escape doubles quote", "SELECT * FROM {id 'a]b'}", "SELECT * FROM [a]]b]", 0},
      {"function escape keeps blanks", "SELECT {fn CONCAT(UPPER(a), b)}", "SELECT (UPPER(a) +  b)", 0},
      {"function without arguments", "SELECT {fn NOW()}", "SELECT GETDATE()", 0},
      {"nested escapes", "SELECT {fn UCASE({fn CONCAT(a,b)})}", "SELECT UPPER((a + b))", 0},
      {"escape with marker inside", "SELECT {fn UCASE(:P)}", "SELECT UPPER(?)", 1},
      {"IIF picks this DBMS", "SELECT {IIF(MSSQL, x, y)}", "SELECT  x", 0},
      {"IIF falls to the odd argument", "SELECT {IIF(ORACLE, x, y)}", "SELECT  y", 0},
      {"IF pairs", "SELECT {IF(ORACLE, a, MSSQL, b)}", "SELECT  b", 0},
      {"IF with a plain condition", "SELECT {IF( , a, 1, b)}", "SELECT  b", 0},
      {"LIKE escape", "WHERE a LIKE {escape '\\' 'x\\%'}", "WHERE a LIKE 'x\\%' ESCAPE '\\'", 0},
      {"GUID braces copied", "SELECT '{6F9619FF-8B86-D011-B42D-00C04FC964FF}'",
       "SELECT '{6F9619FF-8B86-D011-B42D-00C04FC964FF}'", 0},
      {"surplus closing parenthesis", "SELECT 1)", "SELECT 1)", 0},
      {"NUL ends the text", std::string_view("SELECT 1\0:A", 11).data(), "SELECT 1", 0},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    params.Clear();
    macros.Clear();
    std::string_view src = c.source;
    // The const char* field stops at the embedded NUL, so this case rebuilds the view with its
    // full 11 bytes. Then the text after the NUL really reaches the preprocessor.
    if (std::string_view(c.name) == "NUL ends the text") src = std::string_view("SELECT 1\0:A", 11);
    EXPECT_EQ(Run(src), c.expected);
    EXPECT_EQ(params.Count(), c.paramCount);
  }
}

TEST_F(Texts, ErrorsCarryTheirNumbersAndTexts) {
  struct ErrCase {
    const char* source;
    int code;
    const char* text;
  } cases[] = {
      {"SELECT (1", 321, "[Qorvik][Phys]-321. Character [)] is missed"},
      {"SELECT {fn UCASE(a}", 321, nullptr},
      {"SELECT {d '2024'", 321, "[Qorvik][Phys]-321. Character [}] is missed"},
      {"SELECT {IF x}", 321, "[Qorvik][Phys]-321. Character [(] is missed"},
      {"SELECT {escape x 'a'}", 321, "[Qorvik][Phys]-321. Character ['] is missed"},
      {"SELECT {xyz 1}", 324, "[Qorvik][Phys]-324. Unknown escape sequence [XYZ]"},
      {"{call p}", 324, "[Qorvik][Phys]-324. Unknown escape sequence [CALL]"},
      {"SELECT {fn NOPE(1)}", 327, "[Qorvik][Phys]-327. Escape function [NOPE] isnot supported"},
      {"SELECT {fn LTRIM(1)}", 332, "[Qorvik][Phys]-332. Syntax error in escape function [LTRIM].\r\nbroken"},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.source);
    // Code also stores the message. Cases with null text check only the number.
    EXPECT_EQ(Code(c.source), c.code);
    if (c.text) {
      EXPECT_EQ(last, c.text);
    }
  }
  // Required inputs (322).
  TQKPhysPreprocessor p;
  // This preprocessor has no metadata or parameter list, yet it is asked to expand parameters, so
  // Execute must fail with the inputs error.
  p.Instructions = {piExpandParams};
  p.Source = "SELECT :A";
  try {
    p.Execute();
    FAIL();
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecPhysPreprocessorInputs);
  }
}

TEST_F(Texts, NamesAndTheirLimits) {
  // An unquoted name is upper-cased and matched without regard to case. A bracketed name keeps its
  // case and is case-sensitive.
  Run("SELECT :MyPar, :[My Par]");
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params[0].Name, "MYPAR");
  EXPECT_FALSE(params[0].IsCaseSensitive);
  EXPECT_EQ(params[1].Name, "My Par");
  EXPECT_TRUE(params[1].IsCaseSensitive);

  // UTF-8: bytes of 0x80 and above are name bytes, only ASCII is upper-cased.
  params.Clear();
  // ü and ß are two bytes each in UTF-8 and pass through unchanged, while g, r and e become upper
  // case.
  Run("SELECT :grüße");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params[0].Name, "GRüßE");

  // 255 characters pass, 256 raise 323; characters, not bytes, count.
  params.Clear();
  // A limit of 0 from the dialect takes its limit out of the way, leaving only the fixed
  // 255-character limit under test.
  meta->maxLen = 0;
  EXPECT_EQ(Code("SELECT :" + std::string(255, 'a')), 0);
  EXPECT_EQ(Code("SELECT :" + std::string(256, 'a')), ecPhysIdentifierTooLong);
  EXPECT_EQ(last, "[Qorvik][Phys]-323. Too long identifier (> 255)");
  std::string wide;
  // 255 copies of é are 510 bytes but 255 characters, so they pass. Adding one more é fails.
  for (int i = 0; i < 255; ++i) wide += "é";
  EXPECT_EQ(Code("SELECT :" + wide), 0);
  EXPECT_EQ(Code("SELECT :" + wide + "é"), ecPhysIdentifierTooLong);
}

// A worked example. The limit is 30 and the name has 35 characters. The name is written as its
// first 27 characters plus "_3", which is 29 characters. The 3 matches its place as the third
// parameter, and both uses share that one parameter, which keeps its full name.
TEST_F(Texts, LongNamesShortenedToMaxNameLength) {
  meta->maxLen = 30;
  meta->marker = pmNamed;
  std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";  // 35 characters
  ASSERT_EQ(longName.size(), 35u);
  std::string out = Run("SELECT :P1, :P2, :" + longName + ", :" + longName);
  EXPECT_EQ(out, "SELECT :P1, :P2, :" + longName.substr(0, 27) + "_3, :" + longName.substr(0, 27) + "_3");
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params[2].Name, longName);
  // MaxNameLength 0 means unlimited.
  params.Clear();
  meta->maxLen = 0;
  EXPECT_EQ(Run("SELECT :" + longName), "SELECT :" + longName);
}

TEST_F(Texts, MarkerKindsAndBinding) {
  meta->marker = pmNamed;
  // :a and :A name the same parameter and both print as :A, while :[x y] is a second parameter.
  EXPECT_EQ(Run("SELECT :a, :A, :[x y]"), "SELECT :A, :A, :[x y]");
  EXPECT_EQ(params.Count(), 2);  // one parameter per name

  // Without creation a quoted name keeps its quotes.
  EXPECT_EQ(Run("SELECT :[x y]", {piExpandParams}), "SELECT :[x y]");

  params.Clear();
  meta->marker = pmNumbered;
  // Numbered markers count from 0 in the text.
  EXPECT_EQ(Run("SELECT :A, :B"), "SELECT 0, 1");

  params.Clear();
  // Binding by position gives each occurrence its own parameter, so the repeated :A yields
  // Positions 1 and 2.
  params.BindByPosition = true;
  meta->marker = pmNamed;
  Run("SELECT :A, :A");
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params[0].Position, 1);
  EXPECT_EQ(params[1].Position, 2);
}

TEST_F(Texts, MacrosOfEveryTypeWithDialectQuoting) {
  struct MacroCase {
    TQKMacroDataType type;
    TQKValue value;
    const char* expected;
    int params;
  } cases[] = {
      {mdRaw, TQKValue(std::string("T WHERE X = :P")), "SELECT * FROM T WHERE X = ?", 1},
      {mdRaw, TQKValue(std::string("T")), "SELECT * FROM T", 0},
      {mdIdentifier, TQKValue(std::string("my]tab")), "SELECT * FROM [my]]tab]", 0},
      // An identifier holding "'}" stays one quoted name, never re-scanned.
      {mdIdentifier, TQKValue(std::string("x'} :P {fn")), "SELECT * FROM [x'} :P {fn]", 0},
      // Data values are final: markers inside them are data.
      {mdString, TQKValue(std::string("O'Brien :P !X {d")), "SELECT * FROM 'O''Brien :P !X {d'", 0},
      {mdInteger, TQKValue(int64_t(42)), "SELECT * FROM 42", 0},
      {mdBoolean, TQKValue(true), "SELECT * FROM 1", 0},
      {mdFloat, TQKValue(1.5), "SELECT * FROM 1.5", 0},
      {mdDate, TQKValue(TQKTimeStamp{2024, 1, 2, 0, 0, 0, 0}), "SELECT * FROM DATE'2024-01-02'", 0},
  };
  for (const MacroCase& c : cases) {
    SCOPED_TRACE(c.expected);
    params.Clear();
    macros.Clear();
    // Each case replaces the single macro M. Raw values are scanned again, so :P inside one
    // creates a parameter. Identifier and data values are inserted quoted and never scanned again.
    macros.Add("M", c.value, c.type);
    EXPECT_EQ(Run("SELECT * FROM !M"), c.expected);
    EXPECT_EQ(params.Count(), c.params);
  }
}

TEST_F(Texts, MacroCreationAndRecursionLimit) {
  TQKMacros fill;
  TQKPhysPreprocessor p;
  p.ConnMetadata = meta.Get();
  p.MacrosToFill = &fill;
  p.Instructions = {piCreateMacros};
  p.Source = "SELECT !A FROM &B WHERE x != !A";
  // !A and &B create a raw and an identifier macro. The second !A adds nothing, and "!=" is not a
  // macro.
  p.Execute();
  ASSERT_EQ(fill.Count(), 2);
  EXPECT_EQ(fill.Items(0).Name(), "A");
  EXPECT_EQ(fill.Items(0).DataType(), mdRaw);
  EXPECT_EQ(fill.Items(1).DataType(), mdIdentifier);

  // A macro that contains itself keeps expanding until the depth limit raises 340. The A to B to A
  // pair below reaches the same limit.
  macros.Add("A", TQKValue(std::string("x !A")), mdRaw);
  EXPECT_EQ(Code("SELECT !A"), ecPhysMacroTooDeep);
  EXPECT_EQ(last, "[Qorvik][Phys]-340. Macro [A] expansion is nested too deeply");
  macros.Clear();
  macros.Add("A", TQKValue(std::string("!B")), mdRaw);
  macros.Add("B", TQKValue(std::string("(!A)")), mdRaw);
  EXPECT_EQ(Code("SELECT !A"), ecPhysMacroTooDeep);
}

TEST_F(Texts, GeneratedTextIsSentAsGenerated) {
  TQKPhysPreprocessor p;
  p.ConnMetadata = meta.Get();
  p.Params = &params;
  p.Instructions = kPrepare;
  // Generated text passes through untouched even though it contains markers, bangs, braces and
  // quotes. No parameters are created, and the kind comes from GeneratedKind.
  p.Instructions.Include(piGeneratedText);
  p.GeneratedKind = skInsert;
  p.Source = "INSERT INTO [a:b!c{d}'--] ([x^y]) VALUES (?)";
  p.Execute();
  EXPECT_EQ(p.Destination(), "INSERT INTO [a:b!c{d}'--] ([x^y]) VALUES (?)");
  EXPECT_EQ(p.DetectedKind(), skInsert);
  EXPECT_EQ(params.Count(), 0);
}

TEST_F(Texts, MySQLHintsAreCode) {
  meta->hints = true;
  EXPECT_EQ(Run("SELECT /*!:A */ 1 /* :B */"), "SELECT /*!? */ 1 /* :B */");
  EXPECT_EQ(params.Count(), 1);
}

struct AnalysisCase {
  const char* source;
  TQKPhysCommandKind kind;
  const char* from;
  size_t values;
};

// ValuesPosition is the one-based offset of the whole word VALUES. In "INSERT INTO T (A) VALUES
// (:A)", V sits at index 18, so the position is 19. VALUESX is not the word, so the second insert
// gives 25. Non-inserts give 0, and FROMDATE, bracketed text and literals never count as FROM.
TEST_F(Texts, AnalysisKindFromObjectAndValues) {
  const AnalysisCase cases[] = {
      {"SELECT * FROM T WHERE A = :A", skSelect, "T", 0},
      {"  select a from dbo.T x", skSelect, "dbo.T", 0},
      {"SELECT * FROM\t[dbo].[Orders] O", skSelect, "[dbo].[Orders]", 0},
      {"SELECT * FROM [dbo].Orders", skSelect, "[dbo].Orders", 0},
      {"SELECT * FROM (SELECT a FROM T) X", skSelect, "(SELECT a FROM T)", 0},
      {"SELECT FROMDATE x FROM T", skSelect, "T", 0},
      {"SELECT [a FROM b] FROM T", skSelect, "T", 0},
      {"SELECT 'x FROM y' FROM T", skSelect, "T", 0},
      {"INSERT INTO T (A) VALUES (:A)", skInsert, "", 19},
      {"INSERT INTO T (VALUESX) VALUES (1)", skInsert, "", 25},
      {"UPDATE T SET a = 1", skUpdate, "", 0},
      {"delete from T", skDelete, "", 0},
      {"DROP TABLE T", skDrop, "", 0},
      {"CREATE TABLE T (a int)", skCreate, "", 0},
      {"ALTER TABLE T", skAlter, "", 0},
      {"WITH x AS (SELECT 1) SELECT * FROM x", skOther, "", 0},
      {"-- note\nSELECT 1 FROM T", skSelect, "T", 0},
  };
  for (const AnalysisCase& c : cases) {
    SCOPED_TRACE(c.source);
    params.Clear();
    Run(c.source);
    EXPECT_EQ(pp.DetectedKind(), c.kind);
    EXPECT_EQ(pp.FromObject(), c.from);
    EXPECT_EQ(pp.ValuesPosition(), c.values);
  }
  // Without full mode nothing is detected.
  Run("SELECT * FROM T", {piCreateParams});
  // Run builds a fresh preprocessor, so the kind here comes only from this run made without
  // parsing.
  EXPECT_EQ(pp.DetectedKind(), skOther);
}

}  // namespace
