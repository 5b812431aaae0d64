// Evaluator: Null and empty-string rules, options, LIKE, the function
// families, the mended edge cases and the nested error wrapping.
#include <cmath>

#include "expr/ExprTestUtil.h"

namespace qktest {
namespace {

// SetVarData(0, ...) overwrites the Name value that the following expressions read. A true Null
// and an empty string are tested one after the other because they differ: both pass IS NULL, but
// only the empty string matches LIKE '%'.
TEST_F(ExprTest, NullAndEmptyStringRules) {
  src->SetVarData(0, TQKValue::Null());
  EXPECT_FALSE(Cond("Name = ''"));   // Null = '' is false
  EXPECT_TRUE(Cond("Name IS NULL"));
  EXPECT_TRUE(Cond("Name = NULL"));  // Null equals Null
  EXPECT_TRUE(Cond("Name < 'a'"));   // and is less than any other value
  EXPECT_FALSE(Cond("Name LIKE '%'"));
  EXPECT_TRUE(Cond("Name NOT LIKE '%'"));
  // Concatenation with Null gives Null, which Str shows as "<null>". CONCAT instead skips a Null
  // argument, and NVL replaces it with its second argument.
  EXPECT_EQ(Str("Name || 'x'"), "<null>");
  EXPECT_EQ(Str("UPPER(Name)"), "<null>");
  EXPECT_EQ(Str("NVL(Name, 'none')"), "none");
  EXPECT_EQ(Str("CONCAT(Name, 'x')"), "x");
  src->SetVarData(0, TQKValue(""));
  EXPECT_TRUE(Cond("Name = ''"));
  EXPECT_TRUE(Cond("Name IS NULL"));  // the empty string counts as null
  EXPECT_TRUE(Cond("Name LIKE '%'"));
  EXPECT_FALSE(Cond("Name LIKE ''"));
  // An empty result counts as Null, so LENGTH of '' is Null rather than 0, and TRIM of blanks also
  // gives Null.
  EXPECT_EQ(Str("LENGTH(Name)"), "<null>");
  EXPECT_EQ(Str("NVL(Name, 'none')"), "none");
  EXPECT_EQ(Str("TRIM('  ')"), "<null>");
  // A Null condition makes IIF return Null instead of choosing either branch.
  EXPECT_EQ(Str("IIF(NULL, 1, 2)"), "<null>");
}

TEST_F(ExprTest, NoCaseAndPartialOptions) {
  // ekNoCase acts on LIKE and on the partial '=' but not on a plain '='. ekPartial makes a
  // trailing '*' in an '=' constant mean a prefix match.
  const TQKExpressionOptions noCase{ekNoCase}, partial{ekPartial}, both{ekNoCase, ekPartial};
  struct Case { const char* name; const char* text; TQKExpressionOptions opts; bool expected; };
  // Traced: 'JOHN' = 'Jo*' with ekPartial alone fails because the prefix compare keeps case, and
  // adding ekNoCase makes it pass. 'Jo' = 'John*' fails because the prefix is longer than the
  // value. 'John' = 'Jo' has no '*', so it stays an exact compare even with ekPartial.
  const Case cases[] = {
      {"John", "Name = 'john'", noCase, false},  // "=" stays case-sensitive
      {"John", "Name LIKE 'jo%'", noCase, true},
      {"John", "Name LIKE 'jo%'", {}, false},
      {"John", "Name = 'Jo*'", partial, true},
      {"Jim", "Name = 'Jo*'", partial, false},
      {"JOHN", "Name = 'Jo*'", partial, false},
      {"JOHN", "Name = 'Jo*'", both, true},
      {"John", "Name <> 'Jo*'", partial, false},
      {"Jo", "Name = 'John*'", partial, false},
      {"John", "Name = 'john'", both, true},
      {"John", "Name = 'John'", partial, true},
      {"John", "Name = 'Jo'", partial, false},
      {"", "Name = ''", partial, true},
  };
  for (const Case& c : cases) {
    src->SetVarData(0, TQKValue(c.name));
    // The streamed name and text show which row of the table failed.
    EXPECT_EQ(Cond(c.text, c.opts), c.expected) << c.name << ": " << c.text;
  }
}

TEST_F(ExprTest, LikeCornerCases) {
  struct Case { const char* value; const char* pattern; bool expected; };
  // '_' takes exactly one character, so 'a___' needs four. A run of '%' may match nothing, so
  // '_%_%_' needs at least three characters. A tab before '%' makes the '%' literal: 'a%c' matches
  // 'a\t%c' but 'abc' does not. The last two rows check that '_' takes a multibyte character as
  // one.
  const Case cases[] = {
      {"", "%", true},          {"", "", false},          {"abc", "", false},
      {"abc", "a%", true},      {"abc", "%c", true},      {"abc", "%b%", true},
      {"abc", "a_c", true},     {"abc", "a__", true},     {"abc", "a___", false},
      {"abc", "_%_%_", true},   {"ab", "_%_%_", false},   {"abc", "%%%", true},
      {"a%c", "a\t%c", true},   {"abc", "a\t%c", false},  {"aXbXc", "%X%X%", true},
      {"mississippi", "%iss%ppi", true}, {"mississippi", "m%ss%ss%ss%i", false},
      {"caf\xc3\xa9", "caf_", true},     {"\xc3\xa9t\xc3\xa9", "_t_", true},
  };
  for (const Case& c : cases) {
    src->SetVarData(0, TQKValue(c.value));
    EXPECT_EQ(Cond(std::string("Name LIKE '") + c.pattern + "'"), c.expected) << c.value << " / " << c.pattern;
    // Every row also checks that NOT LIKE gives the exact opposite of LIKE, including the
    // empty-value rows.
    EXPECT_NE(Cond(std::string("Name NOT LIKE '") + c.pattern + "'"), c.expected) << c.value << " / " << c.pattern;
  }
  src->SetVarData(0, TQKValue("50%"));
  // With ESCAPE '!', the pair '!%' is a literal percent sign. So '50%' matches '50!%' but not
  // '5!%', which would need the value to end right after '5%'.
  EXPECT_TRUE(Cond("Name LIKE '50!%' ESCAPE '!'"));
  EXPECT_FALSE(Cond("Name LIKE '5!%' ESCAPE '!'"));
  // A pattern from a column is compiled per row.
  src->SetVarData(12, TQKValue("5%"));
  // Name is still '50%' here, and index 12 backs Label. The pattern '5%' is therefore read from
  // the row, and '50%' starts with '5', giving true.
  EXPECT_TRUE(Cond("Name LIKE Label"));
  // Non-ASCII case folding with ekNoCase.
  src->SetVarData(0, TQKValue("\xc3\x89t\xc3\xa9"));  // "Été"
  EXPECT_TRUE(Cond("Name LIKE '\xc3\xa9T\xc3\x89'", {ekNoCase}));
  // Many "%" against a long value finishes quickly (no exponential search).
  src->SetVarData(0, TQKValue(std::string(20000, 'a')));
  // The value contains no 'b', so the match must fail. A backtracking matcher would try every way
  // of splitting 20000 characters among the '%' runs, so this passes in reasonable time only if
  // matching stays close to linear.
  EXPECT_FALSE(Cond("Name LIKE '%a%a%a%a%a%a%a%a%a%a%a%a%b'"));
}

TEST_F(ExprTest, InAnyAllAndBetween) {
  struct Case { const char* text; bool expected; };
  // The fixture row has Qty = 3, Price = 150 and Name = 'Alice'. List items are expressions, so
  // Price / 50 = 3 puts Qty in the list. ANY and SOME need one matching item, while ALL needs
  // every item: 3 > ALL (1, 5) fails on 5. BETWEEN 4 AND 1 / 0 is false without an error because 3
  // < 4 already fails the lower bound. Date and text bounds are compared as the column's type.
  const Case cases[] = {
      {"Qty IN (1, 2, 3)", true},       {"Qty NOT IN (1, 2, 3)", false},
      {"Qty IN (1, Price / 50)", true}, {"Name IN ('Bob', 'Alice')", true},
      {"Qty = ANY (1, 3)", true},       {"Qty = SOME (1, 2)", false},
      {"Qty > ALL (1, 2)", true},       {"Qty > ALL (1, 5)", false},
      {"Qty < ANY (1, 5)", true},       {"Qty BETWEEN 3 AND 3", true},
      {"Qty BETWEEN 4 AND 1 / 0", false},  // the second bound is not evaluated
      {"Price BETWEEN 100 AND 200", true},
      {"Name BETWEEN 'A' AND 'B'", true},
      {"OrderDate BETWEEN '2005-01-01' AND '2005-12-31'", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Cond(c.text), c.expected) << c.text;
}

// SUBSTRING counts from 1, and a negative start counts from the end, so ('abcdef', -2) gives 'ef'.
// A length of 0 gives Null. RPAD repeats the pad text and cuts it to fit: 'ab' padded to 5 with
// 'xy' gives 'abxyx'. LPAD never shortens a value that is already longer than the width. REPLACE
// with no third argument deletes the matches, and a Null search text leaves the input as it is.
TEST_F(ExprTest, TextFunctions) {
  struct Case { const char* text; const char* expected; };
  // INSTR with start 3 finds the 'an' at 4. A negative start searches backwards from that distance
  // from the end: -3 in 'banana' starts at 4, so the first hit is at 4 and the second at 2. An
  // occurrence of 0 gives Null. LENGTH counts characters and OCTET_LENGTH counts bytes, so a
  // multibyte character makes them differ. DIFFERENCE is 0 here because both names have the same
  // SOUNDEX code, R163.
  const Case cases[] = {
      {"UPPER('abc\xc3\xa9')", "ABC\xc3\x89"},      {"LCASE('ABC')", "abc"},
      {"SUBSTRING('abcdef', 2, 3)", "bcd"},          {"SUBSTRING('abcdef', -2)", "ef"},
      {"SUBSTR('abcdef', 3)", "cdef"},               {"SUBSTRING('abc', 2, 0)", "<null>"},
      {"SUBSTRING('caf\xc3\xa9s', 4, 1)", "\xc3\xa9"},
      {"TRIM('  ab  ')", "ab"},                      {"LTRIM('xxabx', 'x')", "abx"},
      {"RTRIM('xxabx', 'x')", "xxab"},               {"TRIMLEFT('  a')", "a"},
      {"TRIM('abc', 'abc')", "<null>"},              {"TRIM('x', NULL)", "<null>"},
      {"LPAD('7', 3, '0')", "007"},                  {"RPAD('ab', 5, 'xy')", "abxyx"},
      {"LPAD('abcdef', 3)", "abcdef"},               {"RPAD('a', 3)", "a  "},
      {"CONCAT('a', 'b')", "ab"},                    {"INITCAP('hELLO wORLD')", "Hello world"},
      {"REPLACE('banana', 'an', 'AN')", "bANANa"},   {"REPLACE('banana', 'a')", "bnn"},
      {"REPLACE('abc', NULL, 'x')", "abc"},          {"REPLACE('aa', 'a')", "<null>"},
      {"TRANSLATE('abcd', 'bd', 'B')", "aBc"},       {"CHR(65)", "A"},
      {"CHAR(233)", "\xc3\xa9"},                     {"ASCII('A')", "65"},
      {"LENGTH('caf\xc3\xa9')", "4"},                {"CHAR_LENGTH('ab')", "2"},
      {"OCTET_LENGTH('caf\xc3\xa9')", "5"},          {"OCTET_LENGTH(WName)", "10"},
      {"INSTR('banana', 'an')", "2"},                {"INSTR('banana', 'an', 3)", "4"},
      {"INSTR('banana', 'an', 1, 2)", "4"},          {"INSTR('banana', 'an', -1)", "4"},
      {"INSTR('banana', 'an', -3, 2)", "2"},         {"INSTR('banana', 'x')", "0"},
      {"INSTR('banana', 'a', 1, 0)", "<null>"},      {"POSITION('na', 'banana')", "3"},
      {"LOCATE('na', 'banana', 4)", "5"},            {"LEFT('abc', 2)", "ab"},
      {"RIGHT('abc', 2)", "bc"},                     {"INSERT('abcdef', 2, 3, 'XY')", "aXYef"},
      {"INSERT('abc', 2, 1, NULL)", "ac"},           {"REPEAT('ab', 3)", "ababab"},
      {"REPEAT('ab', NULL)", "ab"},                  {"SPACE(3) || '|'", "   |"},
      {"SOUNDEX('Robert')", "R163"},                 {"SOUNDEX('Rupert')", "R163"},
      {"SOUNDEX('Tymczak')", "T522"},                {"SOUNDEX('  ')", "<null>"},
      {"DIFFERENCE('Robert', 'Rupert')", "0"},       {"UPPER(WName)", "WIDE\xc3\x89"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.text), c.expected) << c.text;
  // Wide strings stay wide.
  EXPECT_EQ(Eval("UPPER(WName)").Kind(), vkWideString);
  EXPECT_EQ(Eval("LOWER(Name)").Kind(), vkString);
}

// Positions out of range are clipped rather than raised. SUBSTRING('abc', 0, 2) covers positions 0
// and 1, and only 1 exists, so the result is 'a'. SUBSTRING('abc', -10, 9) starts at 3 - 10 + 1 =
// -6 and covers -6..2, which is clipped to 'ab'. A length of the largest int64 must not overflow
// when it is added to the start.
TEST_F(ExprTest, OutOfRangePositionsAndCounts) {
  struct Case { const char* text; const char* expected; };
  // INSERT clamps its arguments: a start past the end appends, a start below 1 becomes 1, a
  // negative length becomes 0, and an overlong length removes the rest of the text. Negative
  // counts give an empty text for LEFT, RIGHT, REPEAT and SPACE, while LPAD and RPAD with a width
  // of zero or less give Null.
  const Case cases[] = {
      {"SUBSTRING('abc', 10)", "<null>"},        {"SUBSTRING('abc', 0, 2)", "a"},
      {"SUBSTRING('abc', -10, 9)", "ab"},        {"SUBSTRING('abc', -10)", "abc"},
      {"SUBSTRING('abc', 2, 9223372036854775807)", "bc"},
      {"LEFT('abc', 10)", "abc"},                {"LEFT('abc', -1)", ""},
      {"RIGHT('abc', 10)", "abc"},               {"RIGHT('abc', -5)", ""},
      {"INSERT('abc', 10, 2, 'X')", "abcX"},     {"INSERT('abc', -3, 1, 'X')", "Xbc"},
      {"INSERT('abc', 2, -1, 'X')", "aXbc"},     {"INSERT('abc', 2, 99, 'X')", "aX"},
      {"INSTR('abc', 'a', 10)", "0"},            {"INSTR('abc', 'a', -10)", "0"},
      {"INSTR('abc', 'a', 0)", "0"},             {"LPAD('ab', -3)", "<null>"},
      {"RPAD('ab', 0)", "<null>"},               {"REPEAT('ab', -2)", ""},
      {"SPACE(-1)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.text), c.expected) << c.text;
  // Huge counts raise instead of exhausting memory.
  for (const char* t : {"REPEAT('ab', 1000000000)", "SPACE(4000000000)", "LPAD('a', 9000000000000)",
                        "RPAD('a', 100000000, 'xyz')", "REPEAT(REPEAT('x', 1000000), 1000)"}) {
    std::string msg;
    // The size of the result is checked before it is built. The nested REPEAT reaches 10^9
    // characters only through the outer call, so the limit applies to the result size and not only
    // to the literal count. The failure is 118, with a message that names the limit.
    EXPECT_EQ(Code(t, {pfValue}, &msg), ecExprEvalError) << t;
    EXPECT_NE(msg.find("exceeds the limit"), std::string::npos) << msg;
  }
}

TEST_F(ExprTest, MathFunctions) {
  struct Case { const char* text; double expected; };
  // ROUND rounds half to even on the decimal value: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2, 2.565
  // gives 2.56, 2.575 gives 2.58, and 1250 at -2 gives 1200. 2.675 is held by a double slightly
  // below the half, yet 2.68 is expected, so the decimal form decides. MOD takes the sign of the
  // dividend (-7 mod 3 = -1), MOD(x, 0) returns x, and TRUNC cuts toward zero.
  const Case cases[] = {
      {"ABS(-2.5)", 2.5},        {"CEIL(2.1)", 3},          {"CEILING(-2.1)", -2},
      {"FLOOR(-2.1)", -3},       {"ROUND(2.5)", 2},         {"ROUND(3.5)", 4},
      {"ROUND(-2.5)", -2},       {"ROUND(2.567, 2)", 2.57}, {"ROUND(2.565, 2)", 2.56},
      {"ROUND(2.575, 2)", 2.58}, {"ROUND(2.675, 2)", 2.68}, {"ROUND(1250, -2)", 1200},
      {"ROUND(1350, -2)", 1400}, {"ROUND(0.004, 2)", 0},    {"ROUND(9.995, 2)", 10},
      {"TRUNC(2.567, 2)", 2.56}, {"TRUNC(-2.567, 1)", -2.5}, {"TRUNC(0.29, 2)", 0.29},
      {"TRUNCATE(1299, -2)", 1200}, {"TRUNC(7.9)", 7},      {"SIGN(-3)", -1},
      {"MOD(7, 3)", 1},          {"MOD(-7, 3)", -1},        {"MOD(7, 0)", 7},
      {"POWER(2, 10)", 1024},    {"EXP(0)", 1},             {"LN(1)", 0},
      {"LOG10(1000)", 3},        {"SQRT(16)", 4},           {"LOG(10, 100)", 2},
      {"SIN(0)", 0},             {"COS(0)", 1},             {"TAN(0)", 0},
      {"SINH(0)", 0},            {"COSH(0)", 1},            {"TANH(0)", 0},
      {"ACOS(1)", 0},            {"ASIN(0)", 0},            {"ATAN(0)", 0},
      {"ATAN2(1, 1)", M_PI / 4}, {"COT(1)", 1 / std::tan(1.0)},
      {"DEGREES(PI)", 180},      {"RADIANS(180)", M_PI},    {"PI()", M_PI},
      {"GREATEST(3, 7, 5)", 7},  {"LEAST(3, 7, 5)", 3},
  };
  // The 1e-12 tolerance absorbs floating rounding in the trigonometric and logarithmic results.
  for (const Case& c : cases) EXPECT_NEAR(Num(c.text), c.expected, 1e-12) << c.text;
  // These inputs give Null rather than an error, and GREATEST gives Null as soon as any argument
  // is Null.
  for (const char* t : {"ATAN2(0, 1)", "ACOS(2)", "ASIN(-1.5)", "COT(0)", "GREATEST(1, NULL)"})
    EXPECT_EQ(Str(t), "<null>") << t;
  // Integer edge cases: no trap for the smallest integer by -1, results
  // beyond 32 bits are kept.
  EXPECT_EQ(Eval("MOD(Big * -8388608, -1)").AsInt64(), 0);
  // Big is 2^40, as the expected value here shows. The line above therefore computes -2^40 * 2^23
  // = -2^63, the smallest int64, and MOD of that by -1 must give 0.
  EXPECT_EQ(Eval("MOD(Big, 7)").AsInt64(), (int64_t(1) << 40) % 7);
  // CEIL of 2^40 + 0.5 must come back as the 64-bit integer 2^40 + 1.
  EXPECT_EQ(Eval("CEIL(Big + 0.5)").AsInt64(), (int64_t(1) << 40) + 1);
  EXPECT_EQ(Eval("FLOOR(10000000000.5)").AsInt64(), 10000000000);
  // FLOOR of 1e301 has to stay a double, since no integer type can hold it.
  EXPECT_DOUBLE_EQ(Num("FLOOR(POWER(10, 301))"), 1e301);
  // Unlike the Null cases above, these raise 118: SQRT(-1), LN(0), POWER(10, 400) overflowing, and
  // MOD on a value beyond int64.
  for (const char* t : {"SQRT(-1)", "LN(0)", "POWER(10, 400)", "MOD(POWER(10, 30), 2)"})
    EXPECT_EQ(Code(t), ecExprEvalError) << t;
}

TEST_F(ExprTest, DivisionByZeroRaises) {
  std::string msg;
  // The message is the common head, then CR LF, then the cause.
  EXPECT_EQ(Code("Price / 0", {pfValue}, &msg), ecExprEvalError);
  EXPECT_EQ(msg, "[Qorvik][Stan][Eval]-118. Error evaluating expression.\r\nDivision by zero");
  // With Qty = 3, Qty - 3 is zero. LOG(1, 5) divides by ln 1 = 0, so it raises the same error.
  EXPECT_EQ(Code("Qty / (Qty - 3)"), ecExprEvalError);
  EXPECT_EQ(Code("Amount / 0"), ecExprEvalError);
  EXPECT_EQ(Code("LOG(1, 5)"), ecExprEvalError);
  // Guarded by IIF, the division is not evaluated.
  EXPECT_EQ(Str("IIF(Qty = 3, 0, 1 / (Qty - 3))"), "0");
}

TEST_F(ExprTest, DateFunctions) {
  struct Case { const char* text; const char* expected; };
  // OrderDate is Thursday 2005-03-10 08:15. DAYOFWEEK counts Sunday as 1, which gives 5, and
  // DAYOFYEAR is 31 + 28 + 10 = 69. 2005-01-01 is a Saturday, and WEEK becomes 2 on Sunday the
  // 2nd, so weeks start on Sunday. TIMESTAMPDIFF counts whole units: January 31 to March 1 is one
  // full month and 31 + 28 = 59 days. [Order Date] lies 67 days 8.25 hours earlier, and 67 * 24 +
  // 8.25 = 1616.25 is truncated to 1616.
  const Case cases[] = {
      {"YEAR(OrderDate)", "2005"},          {"MONTH(OrderDate)", "3"},
      {"DAY(OrderDate)", "10"},             {"DAYOFMONTH(OrderDate)", "10"},
      {"HOUR(OrderDate)", "8"},             {"MINUTE(OrderDate)", "15"},
      {"SECOND(OrderDate)", "0"},           {"QUARTER(OrderDate)", "1"},
      {"DAYOFWEEK(OrderDate)", "5"},        {"DAYOFYEAR(OrderDate)", "69"},
      {"WEEK('2005-01-01')", "1"},          {"WEEK('2005-01-02')", "2"},
      {"DAYNAME(OrderDate)", "Thursday"},   {"MONTHNAME(OrderDate)", "March"},
      {"MONTHS_BETWEEN('2005-03-10', '2005-01-10')", "2"},
      {"EXTRACT('YEAR', OrderDate)", "2005"},
      {"TIMESTAMPDIFF('DAY', '2005-01-01', '2005-03-01')", "59"},
      {"TIMESTAMPDIFF('MONTH', '2005-01-31', '2005-03-01')", "1"},
      {"TIMESTAMPDIFF('HOUR', [Order Date], OrderDate)", "1616"},
      {"TO_CHAR(OrderDate, 'DD.MM.YYYY HH:MI')", "10.03.2005 08:15"},
      {"TO_CHAR(1234.5, '#,##0.00')", "1,234.50"},
      {"TO_CHAR(0.5, '0.###')", "0.5"},
      {"TO_CHAR(Qty)", "3"},
      {"TO_NUMBER('12.5') * 2", "25"},
      {"CONVERT('42', 'INTEGER') + 1", "43"},
      {"CONVERT(OrderDate, 'INTERVAL_YEAR')", "2005"},
      {"CONVERT(OrderDate, 'INTERVAL_HOUR_TO_MINUTE')", "08:15"},
      {"CONVERT('{3E9B315B-F456-4175-A864-B2573C4A2009}', 'GUID')", "{3E9B315B-F456-4175-A864-B2573C4A2009}"},
      {"CONVERT(1, 'BIT')", "True"},
      {"CONVERT('1.25', 'DECIMAL')", "1.25"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.text), c.expected) << c.text;
  struct When2 { const char* text; const char* expected; };
  // The expected texts use the 'YYYY-MM-DD HH:MM' form. ADD_MONTHS clamps to the last day of a
  // shorter month (28 in 2005, 29 in leap 2004) and keeps the time of day. LAST_DAY keeps the
  // time, while FIRST_DAY and DATE reset it to midnight. NEXT_DAY takes a day name in any case:
  // the first Monday after Thursday the 10th is the 14th. Adding 20 hours to 08:15 crosses
  // midnight to 04:15. SYSDATE and NOW read the pinned clock.
  const When2 dates[] = {
      {"DATE(OrderDate)", "2005-03-10 00:00"},
      {"ADD_MONTHS('2005-01-31', 1)", "2005-02-28 00:00"},
      {"ADD_MONTHS('2004-01-31', 1)", "2004-02-29 00:00"},
      {"ADD_MONTHS(OrderDate, -15)", "2003-12-10 08:15"},
      {"LAST_DAY(OrderDate)", "2005-03-31 08:15"},
      {"FIRST_DAY(OrderDate)", "2005-03-01 00:00"},
      {"NEXT_DAY(OrderDate, 'monday')", "2005-03-14 08:15"},
      {"TIMESTAMPADD('HOUR', 20, OrderDate)", "2005-03-11 04:15"},
      {"TIMESTAMPADD('QUARTER', 1, OrderDate)", "2005-06-10 08:15"},
      {"TIMESTAMPADD('WEEK', -1, OrderDate)", "2005-03-03 08:15"},
      {"TO_DATE('31/12/2004', 'DD/MM/YYYY')", "2004-12-31 00:00"},
      {"TO_DATE('2004-12-31')", "2004-12-31 00:00"},
      {"SYSDATE", "2024-05-15 10:30"},
      {"NOW()", "2024-05-15 10:30"},
      {"CURRENT_DATE", "2024-05-15 00:00"},
      {"CONVERT(OrderDate, 'DATE')", "2005-03-10 00:00"},
  };
  for (const When2& c : dates) EXPECT_EQ(When(c.text), c.expected) << c.text;
  // TIME and CURTIME give the time of day as a fraction of a day: 08:15 is 495 / 1440, and 10:30
  // is 10.5 / 24 = 0.4375.
  EXPECT_NEAR(Num("TIME(OrderDate)"), (8 * 60 + 15) / 1440.0, 1e-9);
  EXPECT_NEAR(Num("CURTIME"), 10.5 / 24, 1e-9);
  // An unknown day name gives Null. The failures below raise 118 instead: 100000 months or 99999
  // years leave the date range, 'WEEKDAY' is no EXTRACT unit, 'NOTATYPE' is no type, and 100000
  // does not fit SMALLINT.
  EXPECT_EQ(Str("NEXT_DAY(OrderDate, 'Someday')"), "<null>");
  for (const char* t : {"ADD_MONTHS(OrderDate, 100000)", "EXTRACT('WEEKDAY', OrderDate)", "TO_DATE('x')",
                        "CONVERT(1, 'NOTATYPE')", "CONVERT(100000, 'SMALLINT')", "TIMESTAMPADD('YEAR', 99999, OrderDate)"})
    EXPECT_EQ(Code(t), ecExprEvalError) << t;
}

TEST_F(ExprTest, ChoiceFunctions) {
  struct Case { const char* text; const char* expected; };
  // DECODE compares its first argument with each search value in turn. With no match and no
  // trailing default, it returns the first argument itself, so the first case gives 3; in the
  // second case the odd trailing 'z' is the default. LEAST also orders dates, and ROWNUM is 1 on
  // the fixture's row.
  const Case cases[] = {
      {"DECODE(3, 1, 'a', 2, 'b')", "3"},  {"DECODE(3, 1, 'a', 'z')", "z"},
      {"DECODE(2, 1, 'a', 2, 'b')", "b"},  {"DECODE(Name, 'Alice', 'A', 'other')", "A"},
      {"IIF(Qty > 2, 'big', 'small')", "big"}, {"IF(Qty > 5, 'big', 'small')", "small"},
      {"NVL(NULL, 5)", "5"},               {"IFNULL(Name, 'x')", "Alice"},
      {"GREATEST('b', 'a', 'c')", "c"},    {"LEAST(OrderDate, [Order Date]) = [Order Date]", "True"},
      {"ROWNUM", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.text), c.expected) << c.text;
}

TEST_F(ExprTest, RegexpLike) {
  struct Case { const char* value; const char* pattern; bool expected; };
  // The pattern matches anywhere in the value unless it is anchored, and it is case-sensitive. '.'
  // matches a newline, but '$' does not match before a trailing newline.
  const Case cases[] = {
      {"abc123", "^[a-z]+\\d+$", true}, {"ABC", "abc", false}, {"a\nb", "a.b", true},
      {"abc\n", "abc$", false},          {"xabcx", "abc", true}, {"caf\xc3\xa9", "^caf.$", true},
  };
  for (const Case& c : cases) {
    src->SetVarData(0, TQKValue(c.value));
    EXPECT_EQ(Cond(std::string("REGEXP_LIKE(Name, '") + c.pattern + "')"), c.expected) << c.pattern;
  }
  // A bad pattern and a pathological one end with an error.
  EXPECT_EQ(Code("REGEXP_LIKE(Name, '(')"), ecExprEvalError);
  // Forty 'a's followed by '!' make '^(a+)+$' backtrack through an exponential number of splits.
  // Evaluation must stop with an error whose message mentions a limit.
  src->SetVarData(0, TQKValue(std::string(40, 'a') + "!"));
  std::string msg;
  EXPECT_EQ(Code("REGEXP_LIKE(Name, '^(a+)+$')", {pfValue}, &msg), ecExprEvalError);
  EXPECT_NE(msg.find("limit"), std::string::npos) << msg;
  // A varying pattern is recompiled when it changes.
  src->SetVarData(0, TQKValue("abc"));
  src->SetVarData(12, TQKValue("^a"));
  // The same prepared expression is evaluated twice. Changing Label from '^a' to '^b' must flip
  // the result, so a compiled pattern may not outlive the text it came from.
  auto e = Prepare("REGEXP_LIKE(Name, Label)", {pfCondition});
  EXPECT_TRUE(e->EvaluateCondition());
  src->SetVarData(12, TQKValue("^b"));
  EXPECT_FALSE(e->EvaluateCondition());
}

TEST_F(ExprTest, NestedErrorsAreWrappedOncePerLevel) {
  std::string msg;
  // Each failing level adds one head. The division's own error carries the first, the '+' adds a
  // second and ABS a third. The conversion failure below gets one head from TO_NUMBER and one from
  // '+'.
  EXPECT_EQ(Code("ABS(1 + Price / 0)", {pfValue}, &msg), ecExprEvalError);
  const std::string head = "[Qorvik][Stan][Eval]-118. Error evaluating expression.\r\n";
  EXPECT_EQ(msg, head + head + head + "Division by zero");
  // A conversion failure surfaces through the wrapper too.
  EXPECT_EQ(Code("Price + TO_NUMBER('abc')", {pfValue}, &msg), ecExprEvalError);
  EXPECT_EQ(msg, head + head + "'abc' is not a valid floating point value");
  // 'abc' is converted to Price's type at evaluation time and fails there. IIF raises when its
  // condition is not a boolean.
  EXPECT_EQ(Code("Price > 'abc'", {pfCondition}), ecExprEvalError);
  EXPECT_EQ(Code("IIF('maybe', 1, 2)"), ecExprEvalError);
}

TEST_F(ExprTest, ConstantsFoldButTheClockDoesNot) {
  // Folding may reduce 2 * 3 = 6 at prepare time, but any SYSDATE must still be read at
  // evaluation.
  auto e = Prepare("SYSDATE + 1 > SYSDATE AND 2 * 3 = 6", {pfCondition});
  EXPECT_TRUE(e->EvaluateCondition());
  // A static variable lets the lambda count calls without capturing anything. The reset is needed
  // because a static keeps its value across runs of the test.
  static int calls = 0;
  calls = 0;
  QKExprSetNowProc([]() -> TQKTimeStamp {
    ++calls;
    return QKMakeTimeStamp(2024, 5, 15, 10, 30);
  });
  auto n = Prepare("HOUR(SYSDATE) + 1");
  TQKValue v;
  n->Evaluate(v);
  n->Evaluate(v);
  EXPECT_EQ(calls, 2);  // read once per evaluation, never folded at prepare time
  // The pinned hour 10 plus 1 gives 11.
  EXPECT_EQ(v.AsInt32(), 11);
  // A failing constant subtree is left for evaluation, where it raises 118.
  EXPECT_EQ(Code("1 / 0"), ecExprEvalError);
}

TEST_F(ExprTest, FallbackWithoutCellReads) {
  // The source has three columns (ANSI text, wide text and double) and one row. The condition
  // needs 'Anna' LIKE 'A%', 2.5 * 2 = 5 and a two-character wide string, so each of the three
  // column kinds must be read correctly through this source.
  TQKPtr<TExprTestSource> plain(new TExprTestSource({{"N", dtAnsiString}, {"W", dtWideString}, {"P", dtDouble}}, false));
  plain->AddRow({TQKValue("Anna"), TQKValue(std::u16string_view(u"x\u00e9")), TQKValue(2.5)});
  auto e = QKExprPrepare(plain.Get(), "N LIKE 'A%' AND P * 2 = 5 AND LENGTH(W) = 2");
  EXPECT_TRUE(e->EvaluateCondition());
}

}  // namespace
}  // namespace qktest
