// Parser: lexer rules, precedence, typing and scope errors, relative dates.
#include "expr/ExprTestUtil.h"
#include "stan/nzQKStanFactory.h"

namespace qktest {
namespace {

TEST_F(ExprTest, LexerWordOperatorsAndComparisonWords) {
  struct Case { const char* text; bool expected; };
  // Price is 150. GREATER or UPPER THAN mean >, LESS or LOWER THAN mean <, and EQUAL or SAME mean
  // =. An optional IS may come first, and OR EQUAL or OR SAME after THAN widens the test, so 150
  // >= 151 is false. '!=' and '^=' mean not equal. Both comment styles are skipped, names with
  // spaces can be quoted with double quotes or brackets, and words and names ignore case.
  const Case cases[] = {
      {"Price GREATER THAN 100", true},
      {"Price GREATER THAN OR EQUAL 150", true},
      {"Price GREATER THAN OR SAME 151", false},
      {"Price LESS THAN 100", false},
      {"Price LESS THAN OR EQUAL 150", true},
      {"Price UPPER THAN 149", true},
      {"Price LOWER THAN 149", false},
      {"Price EQUAL 150", true},
      {"Price SAME 150", true},
      {"Price IS GREATER THAN 10", true},
      {"Price IS EQUAL 150", true},
      {"Qty > 1 OR Price GREATER THAN OR EQUAL 2", true},
      {"Price != 150", false},
      {"Price ^= 151", true},
      {"Price <> 151", true},
      {"Name IS NOT NULL", true},
      {"Name NOT IN ('Bob', 'Carl')", true},
      {"Name NOT LIKE 'B%'", true},
      {"Price NOT BETWEEN 1 AND 2", true},
      {"UPPER(Name) = 'ALICE'", true},
      {"lower(name) = 'alice' and not Qty = 4", true},
      {"Name = 'Alice' /* comment */ -- and the rest\n", true},
      {"\"Order Date\" < '2005-02-01'", true},
      {"[Order Date] > '2005-01-01'", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Cond(c.text), c.expected) << c.text;
}

TEST_F(ExprTest, SignRulesOfNumberLiterals) {
  struct Case { const char* text; double expected; };
  // A sign right after a name or a number is a subtraction. After an operator or '(' it starts a
  // number. So 'Price -2' is 150 - 2 = 148, 'Price - -2' is 150 + 2 = 152, and 'Qty*-2' is -6.
  // '.5' and '5.' are valid literals, and 12 / 4 / 3 = 1 shows that division is left associative.
  const Case cases[] = {
      {"Price -2", 148},          // a subtraction after a name
      {"Price - -2", 152},        // the second sign starts a number
      {"Qty*-2", -6},
      {"(-2)", -2},
      {"-2.5 + 1", -1.5},
      {".5 + 5.", 5.5},
      {"10 - 2 - 3", 5},          // left associative
      {"2 + 3 * 4", 14},          // precedence
      {"(2 + 3) * 4", 20},
      {"12 / 4 / 3", 1},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(Num(c.text), c.expected) << c.text;
  // BETWEEN 1 AND -2: the word AND does not end an operand, so -2 is a number.
  EXPECT_FALSE(Cond("Price BETWEEN 1 AND -2"));
  // Both bounds are negative, and -5 <= -3 <= -2 holds.
  EXPECT_TRUE(Cond("-3 BETWEEN -5 AND -2"));
}

TEST_F(ExprTest, PrecedenceOfBooleanOperators) {
  struct Case { const char* text; bool expected; };
  // With Qty = 3 and Price = 150, AND binds tighter than OR, so the first row reads 'Qty = 1 OR
  // (Qty = 3 AND Price > 100)' and is true. NOT covers only the next comparison. A boolean column
  // can stand alone as a condition, and '+' between texts joins them like '||'.
  const Case cases[] = {
      {"Qty = 1 OR Qty = 3 AND Price > 100", true},
      {"(Qty = 1 OR Qty = 3) AND Price > 1000", false},
      {"Qty = 3 OR Qty = 1 AND Price > 1000", true},  // AND binds tighter
      {"NOT Qty = 1 AND Price > 100", true},
      {"NOT (Qty = 3 OR Price > 100)", false},
      {"TRUE AND NOT FALSE", true},
      {"Active", true},
      {"Name || 'x' = 'Alicex'", true},
      {"Name + 'x' = 'Alicex'", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Cond(c.text), c.expected) << c.text;
}

TEST_F(ExprTest, StringLiteralsAreKeptWhole) {
  // A doubled quote inside a literal stands for one quote.
  EXPECT_EQ(Str("'O''Hara'"), "O'Hara");
  // Longer than 256 characters: nothing is cut, so the comparison is right.
  std::string longText(300, 'a');
  longText += "tail";
  src->SetVarData(0, TQKValue(longText));
  // The check without 'tail' must be false; it would be true if either side were cut at 256
  // characters. The length is 300 + 4 = 304.
  EXPECT_TRUE(Cond("Name = '" + longText + "'"));
  EXPECT_FALSE(Cond("Name = '" + std::string(300, 'a') + "'"));
  EXPECT_EQ(Num("LENGTH('" + longText + "')"), 304);
}

TEST_F(ExprTest, DateWordsBeforeParenthesesAreFunctions) {
  // A date word followed by '(' is parsed as a function call, even with a space before the
  // parenthesis as in 'DAY (OrderDate)', and not as a relative-date phrase.
  EXPECT_TRUE(Cond("YEAR(OrderDate) = 2005"));
  EXPECT_TRUE(Cond("MONTH(OrderDate) = 3 AND DAY (OrderDate) = 10"));
  EXPECT_TRUE(Cond("QUARTER(OrderDate) = 1"));
}

TEST_F(ExprTest, ErrorsCarryTheirNumbers) {
  struct Case { const char* text; TQKParserFlags flags; int code; };
  const TQKParserFlags V{pfValue}, C{pfCondition}, A{pfAggregate, pfValue};
  // The codes are: 100 unknown column, 101 extra token, 102 a bare column under pfAggregate, 103
  // an aggregate without pfAggregate, 104 bad arguments or types, 105 a result of the wrong kind,
  // 106 an incomplete word operator, 107 an invalid character (including an unclosed comment or
  // ';'), 108 an unclosed bracket, 109 an unclosed string, 110 no '(' after IN or ANY, 111 and 112
  // a missing ')', 113 an empty list, 114 an unexpected end, 116 aggregates mixed with plain
  // columns, 117 an empty text. A text holding only a comment gives 114, not 117.
  const Case cases[] = {
      {"Missing = 1", C, 100},
      {"Price = 1 2", C, 101},
      {"Price", A, 102},
      {"SUM(Price) > 1", C, 103},
      {"SUM(Price)", V, 103},
      {"COUNT(Price)", A, 104},
      {"UPPER(Name, 1)", V, 104},
      {"Pic = 'x'", C, 104},
      {"Notes > 'a'", C, 104},
      {"Name + 1", V, 104},
      {"Price + 1", C, 105},
      {"Name", C, 105},
      {"Price GREATER 2", C, 106},
      {"Price IS 5", C, 106},
      {"Price GREATER THAN OR 2", C, 106},
      {"Price ~ 1", C, 107},
      {"Price | 1", C, 107},
      {"Price @ 1", C, 107},
      {"Price /* open", C, 107},
      {"[Price = 1", C, 108},
      {"Name = 'abc", C, 109},
      {"Qty IN 1", C, 110},
      {"Qty IN (1; 2)", C, 107},
      {"Qty IN (1 2)", C, 111},
      {"Qty IN (1, 2", C, 112},
      {"(Qty = 1", C, 112},
      {"Qty IN ()", C, 113},
      {"Qty BETWEEN 1 OR 2", C, 114},
      {"Qty = ANY 1", C, 110},
      {"ANY (1)", C, 114},
      {"Qty = ", C, 114},
      {"/* x */", C, 114},
      {"SUM(Price) + Price", A, 116},
      {"", C, 117},
  };
  for (const Case& c : cases) {
    std::string msg;
    EXPECT_EQ(Code(c.text, c.flags, &msg), c.code) << c.text << " -> " << msg;
  }
}

TEST_F(ExprTest, ErrorMessagesShowTheTokenOrNothing) {
  // The message shows the offending token in brackets, or <nothing> at the end of the text. For an
  // invalid character it shows the rest of the text.
  std::string msg;
  Code("Qty IN (1, 2", {pfCondition}, &msg);
  EXPECT_EQ(msg, "[Qorvik][Stan][Eval]-112. ')' expected but [<nothing>] found");
  Code("Qty IN (1 2)", {pfCondition}, &msg);
  EXPECT_EQ(msg, "[Qorvik][Stan][Eval]-111. ')' or ',' expected but ['2'] found");
  Code("Nope > 1", {pfCondition}, &msg);
  EXPECT_EQ(msg, "[Qorvik][Stan][Eval]-100. Column with name [Nope] is not found");
  Code("Qty BETWEEN 1 OR 2", {pfCondition}, &msg);
  EXPECT_EQ(msg, "[Qorvik][Stan][Eval]-114. Expected [AND]");
  Code("Price ~ 1", {pfCondition}, &msg);
  EXPECT_EQ(msg, "[Qorvik][Stan][Eval]-107. Invalid character found [~ 1]");
}

TEST_F(ExprTest, CountStarAndAggregates) {
  // Sub-aggregates are numbered from left to right. EvaluateSubAggregateArg computes each argument
  // on the current row (Price 150, the text '*' for COUNT(*), and Qty 3) so that a caller can
  // accumulate them. Evaluate then reads the totals from src->aggregates in the same order: 300 /
  // 2 + 7 = 157.
  auto e = Prepare("SUM(Price) / COUNT(*) + MAX(Qty)", {pfAggregate, pfValue});
  ASSERT_EQ(e->GetSubAggregateCount(), 3);
  EXPECT_EQ(e->GetSubAggregateKind(0), akSum);
  EXPECT_EQ(e->GetSubAggregateKind(1), akCount);
  EXPECT_EQ(e->GetSubAggregateKind(2), akMax);
  TQKValue v;
  e->EvaluateSubAggregateArg(0, v);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 150);
  e->EvaluateSubAggregateArg(1, v);
  EXPECT_EQ(v.AsString(), "*");
  e->EvaluateSubAggregateArg(2, v);
  EXPECT_EQ(v.AsInt32(), 3);
  src->aggregates = {TQKValue(300.0), TQKValue(int32_t(2)), TQKValue(int32_t(7))};
  e->Evaluate(v);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 157);
  // Constants mix with aggregates; AVG and MIN too.
  EXPECT_EQ(Code("AVG(Price) * 2 + MIN(Qty)", {pfAggregate, pfValue}), 0);
}

TEST_F(ExprTest, TypingRulesOfConstantsAndArithmetic) {
  // A constant beside a column takes the column's type.
  EXPECT_TRUE(Cond("OrderDate > '2005-03-01'"));
  EXPECT_TRUE(Cond("OrderDate < '2005-03-10 09:00'"));
  EXPECT_TRUE(Cond("Active = 'True'"));
  EXPECT_TRUE(Cond("Name > 100"));  // 100 becomes the text '100'
  EXPECT_TRUE(Cond("Amount = '12.5'"));
  EXPECT_TRUE(Cond("Amount = 12.5"));
  EXPECT_TRUE(Cond("OrderDate IN ('2001-01-01', '2005-03-10 08:15')"));
  EXPECT_TRUE(Cond("Notes LIKE 'long%'"));  // large objects: LIKE only
  EXPECT_TRUE(Cond("Pic IS NOT NULL"));
  // A numeric constant keeps its value beside an integer column.
  EXPECT_FALSE(Cond("Qty = 3.5"));
  // Date arithmetic.
  EXPECT_EQ(When("OrderDate + 1"), "2005-03-11 08:15");
  EXPECT_EQ(When("OrderDate - 10"), "2005-02-28 08:15");
  EXPECT_DOUBLE_EQ(Num("OrderDate - [Order Date]"), 67 + 8.25 / 24);
  EXPECT_DOUBLE_EQ(Num("'2005-03-11' - [Order Date]"), 68);
  EXPECT_EQ(When("'2005-03-11' + 2"), "2005-03-13 00:00");
  // An integer plus a double gives a double.
  EXPECT_EQ(Eval("Qty + Price").Kind(), vkDouble);
}

TEST_F(ExprTest, CalculatedColumnAssignment) {
  // The fourth argument names a target column, and Evaluate also stores its result there, at index
  // 10: 150 * 3 = 450.
  auto e = Prepare("Price * Qty", {pfValue}, {}, "Calc");
  TQKValue v;
  e->Evaluate(v);
  EXPECT_DOUBLE_EQ(src->Value(10).AsDouble(), 450);
  EXPECT_EQ(e->ResultType(), dtDouble);
  // The value must suit the column's type.
  EXPECT_EQ(Code("", {pfValue}), ecExprEmpty);
  try {
    Prepare("Name", {pfValue}, {}, "Calc");
    FAIL() << "type mismatch expected";
  } catch (const EQKException& x) {
    EXPECT_EQ(x.ErrorCode(), ecExprTypeMismatch);
  }
  // A string value for a date column takes the date type; Null is accepted.
  auto d = Prepare("'2010-10-10'", {pfValue}, {}, "OrderDate");
  d->Evaluate(v);
  EXPECT_EQ(QKCalendarToTimeStamp(src->Value(3).AsDateTime()).year, 2010);
  EXPECT_NO_THROW(Prepare("NULL", {pfValue}, {}, "Qty"));
  // Binding every reference to the field's column (flag 8).
  auto b = Prepare("Label = 'x' OR Label IS NULL", {pfCondition, pfBindToField}, {}, "Name");
  EXPECT_FALSE(b->EvaluateCondition());  // Name is "Alice"
}

TEST_F(ExprTest, DeepNestingIsAParseError) {
  // Depth is limited. 5000 parentheses, 3000 nested calls and a 5000-term '+' chain each fail with
  // ecExprUnexpectedEnd rather than being parsed that deep.
  std::string deep(5000, '(');
  deep += "1";
  deep += std::string(5000, ')');
  EXPECT_EQ(Code(deep), ecExprUnexpectedEnd);
  std::string calls;
  for (int i = 0; i < 3000; ++i) calls += "ABS(";
  calls += "1" + std::string(3000, ')');
  EXPECT_EQ(Code(calls), ecExprUnexpectedEnd);
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  EXPECT_EQ(Code(chain), ecExprUnexpectedEnd);
  // Long AND / OR chains are flat and stay usable.
  std::string ors = "Qty = 0";
  for (int i = 1; i < 2000; ++i) ors += " OR Qty = " + std::to_string(i);
  EXPECT_TRUE(Cond(ors));
  // Moderate nesting is fine.
  EXPECT_DOUBLE_EQ(Num(std::string(50, '(') + "7" + std::string(50, ')')), 7);
}

// Relative date phrases against the pinned now (2024-05-15 10:30, Wednesday).
TEST_F(ExprTest, RelativeDatePhrases) {
  struct Case { const char* text; const char* expected; };
  const Case cases[] = {
      {"LAST DAY OF NEXT MONTH", "2024-06-30 10:30"},
      {"FIRST DAY OF THIS MONTH", "2024-05-01 00:00"},
      {"LAST DAY OF PRIOR MONTH", "2024-04-30 10:30"},
      {"FIRST DAY OF THIS YEAR", "2024-01-01 00:00"},
      {"LAST DAY OF THIS YEAR", "2024-12-31 00:00"},
      {"FIRST DAY OF NEXT YEAR", "2025-01-01 00:00"},
      {"FIRST DAY OF THIS QUARTER", "2024-04-01 00:00"},
      {"LAST DAY OF THIS QUARTER", "2024-06-30 10:30"},
      {"FIRST DAY OF 3 QUARTER", "2024-07-01 00:00"},
      {"FIRST MONTH OF THIS QUARTER", "2024-04-15 10:30"},
      {"LAST MONTH OF THIS QUARTER", "2024-06-15 10:30"},
      {"1 MONTH OF THIS QUARTER", "2024-04-15 10:30"},
      {"2 MONTH OF THIS QUARTER", "2024-05-15 10:30"},
      {"3 MONTH OF NEXT QUARTER", "2024-09-15 10:30"},
      {"10 DAY OF NEXT MONTH", "2024-06-10 00:00"},
      {"32 DAY OF THIS YEAR", "2024-02-01 00:00"},
      {"5 DAY OF THIS QUARTER", "2024-04-05 00:00"},
      {"NEXT DAY", "2024-05-16 10:30"},
      {"PRIOR DAY", "2024-05-14 10:30"},
      {"THIS DAY", "2024-05-15 10:30"},
      {"FIRST DAY OF 2 MONTH", "2024-02-01 00:00"},
      {"FIRST DAY OF 2023 YEAR", "2023-01-01 00:00"},
      {"PRIOR YEAR", "2023-05-15 10:30"},
      {"NEXT QUARTER", "2024-08-15 10:30"},
      {"LAST DAY NEXT MONTH", "2024-06-30 10:30"},
  };
  for (const Case& c : cases) EXPECT_EQ(When(c.text), c.expected) << c.text;
  // In a filter; and the date separator of the format settings plays no part.
  EXPECT_FALSE(Cond("OrderDate >= FIRST DAY OF THIS MONTH"));
  EXPECT_TRUE(Cond("OrderDate < FIRST DAY OF PRIOR YEAR"));
  // The default settings are global, so they are restored afterwards. EXPECT does not abort, so
  // the restore runs even when the check fails.
  TQKFormatSettings saved = QKDefaultFormatSettings(), dotted = saved;
  dotted.dateSeparator = '.';
  dotted.shortDateFormat = "dd/mm/yyyy";
  QKSetDefaultFormatSettings(dotted);
  EXPECT_EQ(When("FIRST DAY OF THIS YEAR"), "2024-01-01 00:00");
  QKSetDefaultFormatSettings(saved);
  // A modifier without a unit, or a repeated unit.
  EXPECT_EQ(Code("OrderDate > LAST"), ecExprUnexpectedEnd);
  EXPECT_EQ(Code("OrderDate > FIRST DAY OF NEXT"), ecExprUnexpectedEnd);
  EXPECT_EQ(Code("FIRST DAY OF NEXT DAY"), ecExprUnexpectedEnd);
}

TEST_F(ExprTest, FactoryAndInterfaces) {
  // Registration and library start come before the factory is asked for a parser.
  QKExprRegister();
  QKLibraryStart();
  auto parser = QKCreateInterface<IQKStanExpressionParser>();
  ASSERT_TRUE(parser);
  auto e = parser->Prepare(src.Get(), "Qty = 3", "", {pfCondition}, {});
  EXPECT_TRUE(e->EvaluateCondition());
  EXPECT_EQ(parser->GetDataSource().Get(), static_cast<IQKStanExpressionDataSource*>(src.Get()));
  EXPECT_EQ(e->GetDataSource().Get(), static_cast<IQKStanExpressionDataSource*>(src.Get()));
  // A condition expression reports dtBoolean, and HandleNotification with these arguments returns
  // 0.
  EXPECT_EQ(e->HandleNotification(1, 2, 0, 0), 0);
  EXPECT_EQ(e->ResultType(), dtBoolean);
}

}  // namespace
}  // namespace qktest
