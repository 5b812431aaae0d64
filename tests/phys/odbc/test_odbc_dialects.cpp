// The SQL Server, MS Access, DB2 and ASA dialects through the metadata and
// generator interfaces: one table of escapes and literals per dialect, the
// generated statements for a small table, name quoting and the error
// classification by native code.
#include <gtest/gtest.h>

#include "phys/nzQKPhysCmdPreprocessor.h"
#include "phys/odbc/nzQKPhysASA.h"
#include "phys/odbc/nzQKPhysDB2.h"
#include "phys/odbc/nzQKPhysMSAcc.h"
#include "phys/odbc/nzQKPhysMSSQL.h"
#include "phys/odbc/nzQKPhysODBCMeta.h"
#include "phys/oracle/nzQKPhysOraMeta.h"
#include "phys/odbc/dialect_support.h"

namespace qk {
namespace {

using test::CheckEscapes;
using test::CheckGenerated;
using test::GenerateAll;
using test::TGenTexts;

// Builds a dialect's metadata with its default constructor and casts it to the interface before
// wrapping it, so the tests reach each dialect only through IQKPhysConnectionMetadata.
template <typename TMeta>
TQKPtr<IQKPhysConnectionMetadata> Meta() {
  return TQKPtr<IQKPhysConnectionMetadata>(static_cast<IQKPhysConnectionMetadata*>(new TMeta()));
}
// The metadata parameter is taken by value and then moved into the generator's constructor, so a
// caller passing its own pointer, as every test here does with m, hands over a copy and keeps its
// own.
template <typename TGen>
TQKPtr<IQKPhysCommandGenerator> Gen(TQKPtr<IQKPhysConnectionMetadata> m) {
  return TQKPtr<IQKPhysCommandGenerator>(static_cast<IQKPhysCommandGenerator*>(new TGen(std::move(m))));
}

// Classification of one record: native code and message in, kind, object
// name and offset out.
struct TErrCase {
  // The dialect's classification function under test; it receives the whole record and reports
  // through it the kind, object name and offset.
  void (*classify)(TODBCErrorRecord&);
  int32_t native;
  const char* message;
  TQKDBErrorKind kind;
  const char* object;
  // -1 is what the test expects whenever the message shows no place in the command text.
  int32_t offset = -1;
  // The command text the offset is measured in; only the syntax-error cases give one.
  const char* command = "";
  // Every case keeps this default except the cancel case, which passes "HY008" and expects
  // dkAborted with native code 0.
  const char* state = "42000";
};

// What each generator writes for T (insert, update, delete, lock without
// and with wait, refresh select, savepoint, roll back to it, commit it).
const TGenTexts kSQLServerTexts{
    "INSERT INTO T (A) VALUES (?); SELECT @@IDENTITY AS ID",
    "UPDATE T SET A = ? WHERE ID = ?",
    "DELETE FROM T WHERE ID = ?",
    "SELECT ID, A, B FROM T WITH(ROWLOCK,UPDLOCK,NOWAIT) WHERE ID = ?",
    "SELECT ID, A, B FROM T WITH(ROWLOCK,UPDLOCK) WHERE ID = ?",
    "SELECT ID, A, B FROM T WHERE ID = ?",
    "IF @@TRANCOUNT = 0 BEGIN SET IMPLICIT_TRANSACTIONS OFF BEGIN TRANSACTION SET IMPLICIT_TRANSACTIONS ON END "
    "SAVE TRANSACTION [SP_1]",
    "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION [SP_1]",
    ""};
// Four entries hold "!303" instead of SQL: both lock forms, the savepoint and the roll-back. The
// refresh select matches the other dialects, and the release entry is empty. The insert, like
// DB2's and ASA's, lacks the SQL Server table's SELECT @@IDENTITY.
const TGenTexts kAccessTexts{
    "INSERT INTO T (A) VALUES (?)", "UPDATE T SET A = ? WHERE ID = ?", "DELETE FROM T WHERE ID = ?",
    "!303", "!303", "SELECT ID, A, B FROM T WHERE ID = ?", "!303", "!303", ""};
// The lock entries with and without wait are the same FOR UPDATE select, so the wait choice does
// not change DB2's text. This is the only table whose last entry, the release of the savepoint, is
// not empty.
const TGenTexts kDB2Texts{
    "INSERT INTO T (A) VALUES (?)",
    "UPDATE T SET A = ? WHERE ID = ?",
    "DELETE FROM T WHERE ID = ?",
    "SELECT ID, A, B FROM T WHERE ID = ? FOR UPDATE",
    "SELECT ID, A, B FROM T WHERE ID = ? FOR UPDATE",
    "SELECT ID, A, B FROM T WHERE ID = ?",
    "SAVEPOINT \"SP_1\" ON ROLLBACK RETAIN CURSORS",
    "ROLLBACK TO SAVEPOINT \"SP_1\"",
    "RELEASE SAVEPOINT \"SP_1\""};
// The same as DB2 except that the savepoint has no cursor clause and there is no release
// statement.
const TGenTexts kASATexts{
    "INSERT INTO T (A) VALUES (?)",
    "UPDATE T SET A = ? WHERE ID = ?",
    "DELETE FROM T WHERE ID = ?",
    "SELECT ID, A, B FROM T WHERE ID = ? FOR UPDATE",
    "SELECT ID, A, B FROM T WHERE ID = ? FOR UPDATE",
    "SELECT ID, A, B FROM T WHERE ID = ?",
    "SAVEPOINT \"SP_1\"",
    "ROLLBACK TO SAVEPOINT \"SP_1\"",
    ""};

// The generic metadata quotes with what SQL_IDENTIFIER_QUOTE_CHAR answers;
// a blank answer means the source has no quoted names.
TEST(ODBCDialects, GenericQuoteCharacterFromTheSource) {
  // Each pair is the driver's quote answer and the expected quoting of a`b. With "`" the embedded
  // backquote is doubled. With "[]" the two characters open and close the name and the backquote
  // stays single. A blank returns the name unchanged. A double quote wraps it and leaves the
  // backquote alone.
  const std::pair<const char*, const char*> cases[] = {
      {"`", "`a``b`"}, {"[]", "[a`b]"}, {" ", "a`b"}, {"\"", "\"a`b\""}};
  for (auto& [quote, text] : cases) {
    SCOPED_TRACE(quote);
    // A fresh server info per case, so one case's quote answer cannot carry into the next.
    TQKODBCServerInfo info;
    info.identifierQuote = quote;
    // info is declared before m and so outlives it within each iteration, which keeps the pointer
    // handed to the metadata valid.
    TQKPtr<TQKPhysODBCMetadata> m(new TQKPhysODBCMetadata("", &info));
    EXPECT_EQ(m->QuoteName("a`b"), text);
  }
}

// The expected object is the first quoted name in the message, not always the table. For 2627 it
// is the constraint PK_T, for 2601 the object dbo.T rather than the index IX, and for DB2 -803 the
// index "1" rather than table S.T.
TEST(ODBCDialects, ErrorClassificationByNativeCode) {
  // Native 547 maps by message: a CHECK constraint gives dkOther with no object, a FOREIGN KEY or
  // REFERENCE constraint gives dkForeignKeyViolated. An unterminated quote keeps the kind but
  // leaves the object empty. For ASA -131 the token after near is looked up in the command: 'FORM'
  // sits at 0-based index 9 of "SELECT * FORM T".
  const TErrCase cases[] = {
      {QKMSSQLClassifyError, 2627,
       "Violation of PRIMARY KEY constraint 'PK_T'. Cannot insert duplicate key in object 'dbo.T'.",
       dkUniqueViolated, "PK_T"},
      {QKMSSQLClassifyError, 2601, "Cannot insert duplicate key row in object 'dbo.T' with unique index 'IX'.",
       dkUniqueViolated, "dbo.T"},
      {QKMSSQLClassifyError, 547,
       "The INSERT statement conflicted with the CHECK constraint \"CK_T\". The conflict occurred in database 'd'.",
       dkOther, ""},
      {QKMSSQLClassifyError, 547, "INSERT statement conflicted with COLUMN FOREIGN KEY constraint 'FK_T'.",
       dkForeignKeyViolated, "FK_T"},
      {QKMSSQLClassifyError, 547,
       "The DELETE statement conflicted with the REFERENCE constraint \"FK_C\". The FOREIGN KEY fails.",
       dkForeignKeyViolated, "FK_C"},
      {QKMSSQLClassifyError, 208, "Invalid object name 'NoSuch'.", dkObjectMissing, "NoSuch"},
      {QKMSSQLClassifyError, 3701, "Cannot drop the table 'X', because it does not exist", dkObjectMissing, "X"},
      {QKMSSQLClassifyError, 208, "Invalid object name 'unterminated", dkObjectMissing, ""},
      {QKMSSQLClassifyError, 1222, "Lock request time out period exceeded.", dkRecordLocked, ""},
      {QKMSSQLClassifyError, 18456, "Login failed for user 'sa'.", dkLoginInvalid, ""},
      {QKMSSQLClassifyError, 0, "Operation canceled", dkAborted, "", -1, "", "HY008"},
      {QKMSSQLClassifyError, 50000, "raised 'x'", dkOther, ""},
      {QKMSAccClassifyError, -1305, "could not find the input table or query 'Nope'.", dkObjectMissing, "Nope"},
      {QKMSAccClassifyError, -1605, "duplicate values", dkUniqueViolated, ""},
      {QKMSAccClassifyError, -1613, "related record is required", dkForeignKeyViolated, ""},
      {QKMSAccClassifyError, -1102, "locked", dkRecordLocked, ""},
      {QKMSAccClassifyError, -1905, "not a valid account name", dkLoginInvalid, ""},
      {QKDB2ClassifyError, -803, "One or more values ... index identified by \"1\" constrains table \"S.T\"",
       dkUniqueViolated, "1"},
      {QKDB2ClassifyError, -204, "\"S.NOSUCH\" is an undefined name.", dkObjectMissing, "S.NOSUCH"},
      {QKDB2ClassifyError, -530, "The INSERT value of FOREIGN KEY \"S.T.FK\" is not equal", dkForeignKeyViolated,
       "S.T.FK"},
      {QKDB2ClassifyError, -30082, "Security processing failed", dkLoginInvalid, ""},
      {QKASAClassifyError, -141, "Table 'nosuch' not found", dkObjectMissing, "nosuch"},
      {QKASAClassifyError, 2627, "Primary key for table 'T' is not unique", dkUniqueViolated, "T"},
      // A syntax error: the token's place in the command text.
      {QKASAClassifyError, -131, "Syntax error or access violation: near 'FORM' -- [SELECT * FORM T]...",
       dkOther, "", 9, "SELECT * FORM T"},
      // The message's forms that do not show a place leave -1, never a read
      // past either text.
      {QKASAClassifyError, -131, "Syntax error or access violation: near 'FORM'", dkOther, "", -1,
       "SELECT * FORM T"},
      {QKASAClassifyError, -131, "Syntax error or access violation: near 'FORM", dkOther, "", -1, "X"},
      {QKASAClassifyError, -131, "Syntax error or access violation: near 'FORM' -- ....", dkOther, "", -1, "X"},
      {QKASAClassifyError, -131, "Syntax error or access violation: near 'ZZ' -- SELECT", dkOther, "", -1,
       "SELECT 1"},
      {QKASAClassifyError, -131, "near '", dkOther, "", -1, ""},
  };
  for (const TErrCase& c : cases) {
    // The trace names the native code and message, since several cases share a code, such as 547
    // or -131.
    SCOPED_TRACE(std::to_string(c.native) + " " + c.message);
    // Outputs start at -1, dkOther and empty, the same values the table expects when a classifier
    // recognises nothing.
    int32_t offset = -1;
    TQKDBErrorKind kind = dkOther;
    std::string obj;
    const std::string cmd = c.command, msg = c.message, state = c.state;
    // The checks below read offset, kind and obj rather than rec, so the record's fields at those
    // positions carry the classifier's results back into these locals.
    TODBCErrorRecord rec{nullptr, 1, offset, kind, obj, cmd, msg, c.native, state};
    c.classify(rec);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(obj, c.object);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(ODBCDialects, SQLServer) {
  auto m = Meta<TQKPhysMSSQLMetadata>();
  EXPECT_EQ(m->Kind(), rkMSSQL);
  // Names longer than 128 characters are beyond what this metadata reports it accepts.
  EXPECT_EQ(m->MaxNameLength(), 128);
  EXPECT_TRUE(m->TxSavepoints());
  EXPECT_TRUE(m->RefreshInBatch());
  EXPECT_EQ(m->InsertDefaultsKind(), idDefaultValues);
  // Inside brackets only the closing bracket is doubled; UnquoteName reverses that exactly.
  EXPECT_EQ(m->QuoteName("a]b"), "[a]]b]");
  EXPECT_EQ(m->UnquoteName("[a]]b]"), "a]b");
  // A round trip through decode and encode with nfQuote brackets every part, quoted or not, so
  // db.dbo.[my t] comes back with three bracketed parts.
  EXPECT_EQ(m->EncodeObjName(m->DecodeObjName("db.dbo.[my t]", {}, nullptr), {nfQuote}, nullptr),
            "[db].[dbo].[my t]");
  // Dates and timestamps use CONVERT style 20 and times style 114. The literal is passed through
  // as written, doubled quote included, so the injected text stays inside one string. Logical
  // literals are matched without regard to case. The blank in CONCAT's " b" is dropped. RAND
  // without arguments and EXTRACT of an unknown part are refused with 327, while RANDOM(1) becomes
  // RAND(1).
  CheckEscapes(*m, {
      {"d", {"'2005-03-01'"}, "CONVERT(DATETIME, '2005-03-01', 20)"},
      {"ts", {"'2005-03-01 10:11:12'"}, "CONVERT(DATETIME, '2005-03-01 10:11:12', 20)"},
      {"t", {"'10:11:12'"}, "CONVERT(DATETIME, '10:11:12', 114)"},
      {"d", {"'x'' OR 1=1 --'"}, "CONVERT(DATETIME, 'x'' OR 1=1 --', 20)"},
      {"l", {"'True'"}, "1"},
      {"l", {"'false'"}, "0"},
      {"f", {"1.5"}, "1.5"},
      {"CONCAT", {"a", " b"}, "(a + b)"},
      {"UCASE", {"x"}, "UPPER(x)"},
      {"LCASE", {"x"}, "LOWER(x)"},
      {"MOD", {"a", "b"}, "((a) % (b))"},
      {"ROUND", {"x"}, "ROUND(x, 0)"},
      {"ROUND", {"x", "2"}, "ROUND(x, 2)"},
      {"DECODE", {"x", "1", "'a'", "2", "'b'", "'c'"}, "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END"},
      {"BIT_LENGTH", {"s"}, "(DATALENGTH(s) * 8)"},
      {"OCTET_LENGTH", {"s"}, "DATALENGTH(s)"},
      {"CHAR_LENGTH", {"s"}, "LEN(s)"},
      {"LENGTH", {"s"}, "LEN(RTRIM(s))"},
      {"INSERT", {"s", "1", "2", "'x'"}, "STUFF(s, 1, 2, 'x')"},
      {"LOCATE", {"'a'", "s"}, "CHARINDEX('a', s)"},
      {"LOCATE", {"'a'", "s", "3"}, "CHARINDEX('a', s, 3)"},
      {"POSITION", {"'a'", "s"}, "CHARINDEX('a', s)"},
      {"REPEAT", {"s", "3"}, "REPLICATE(s, 3)"},
      {"RADIANS", {"x"}, "RADIANS(x + 0.0)"},
      {"RAND", {}, "!327"},
      {"RANDOM", {"1"}, "RAND(1)"},
      {"TRUNCATE", {"x", "2"}, "ROUND(x, 2, 1)"},
      {"NOW", {}, "GETDATE()"},
      {"CURDATE", {}, "GETDATE()"},
      {"DAYNAME", {"d"}, "DATENAME(WEEKDAY, d)"},
      {"DAYOFMONTH", {"d"}, "DATEPART(DAY, d)"},
      {"QUARTER", {"d"}, "DATEPART(QUARTER, d)"},
      {"MONTHNAME", {"d"}, "DATENAME(MONTH, d)"},
      {"EXTRACT", {"'DAY'", "d"}, "DATEPART(DAY, d)"},
      {"EXTRACT", {"YEAR", "d"}, "DATEPART(YEAR, d)"},
      {"EXTRACT", {"'NOSUCH'", "d"}, "!327"},
      {"TIMESTAMPADD", {"'DAY'", "1", "d"}, "DATEADD(DAY, 1, d)"},
      {"TIMESTAMPDIFF", {"'MONTH'", "a", "b"}, "DATEDIFF(MONTH, a, b)"},
      {"CATALOG", {}, "''"},
      {"SCHEMA", {}, "SCHEMA_NAME()"},
      {"IFNULL", {"a", "0"}, "CASE WHEN a IS NULL THEN 0 ELSE a END"},
      {"IIF", {"a > 1", "'y'", "'n'"}, "CASE WHEN a > 1 THEN 'y' ELSE 'n' END"},
      {"CONVERT", {"x", "VARCHAR(10)"}, "CONVERT(VARCHAR(10), x)"},
      {"ABS", {"x"}, "ABS(x)"},
  });
  // EXEC is classified as a stored-procedure call.
  EXPECT_EQ(m->GetSQLCommandKind("EXEC"), skStoredProc);

  // Each of the nine generated statements for T is compared with kSQLServerTexts in order.
  CheckGenerated(GenerateAll(Gen<TQKPhysMSSQLCommandGenerator>(m)), kSQLServerTexts);
}


TEST(ODBCDialects, MSAccess) {
  auto m = Meta<TQKPhysMSAccMetadata>();
  EXPECT_EQ(m->Kind(), rkMSAccess);
  // No savepoints, in line with the "!303" entries for savepoint and roll-back in kAccessTexts.
  EXPECT_FALSE(m->TxSavepoints());
  EXPECT_EQ(m->QuoteName("a]b"), "[a]]b]");
  // UCASE, CATALOG, SCHEMA and CONVERT stay as {fn ...} escapes rather than native SQL. DECODE
  // nests one IIF per pair, and without a default the innermost IIF has two arguments. INSERT(s,
  // 2, 3, 'x') keeps position 1 through (2) - 1, adds 'x', then resumes at (2) + (3). A unit in
  // TIMESTAMPADD may be bare, quoted or SQL_TSI_ prefixed. FRAC_SECOND is refused.
  CheckEscapes(*m, {
      {"d", {"'2005-03-01'"}, "DATEVALUE('2005-03-01')"},
      {"ts", {"'2005-03-01 10:11:12'"}, "CDATE('2005-03-01 10:11:12')"},
      {"t", {"'10:11:12'"}, "TIMEVALUE('10:11:12')"},
      {"l", {"True"}, "True"},
      {"UCASE", {"x"}, "{fn UCASE(x)}"},
      {"REPLACE", {"s", "'a'", "'b'"}, "REPLACE(s, 'a', 'b')"},
      {"DECODE", {"x", "1", "'a'", "2", "'b'", "'c'"}, "IIF(x = 1, 'a', IIF(x = 2, 'b', 'c'))"},
      {"DECODE", {"x", "1", "'a'"}, "IIF(x = 1, 'a')"},
      {"BIT_LENGTH", {"s"}, "(LEN(s) * 8)"},
      {"OCTET_LENGTH", {"s"}, "LEN(s)"},
      {"INSERT", {"s", "2", "3", "'x'"}, "MID(s, 1, (2) - 1) & 'x' & MID(s, (2) + (3), LEN(s))"},
      {"POSITION", {"'a'", "s"}, "INSTR(1, s, 'a')"},
      {"DEGREES", {"x"}, "(180 * (x) / 3.141592653589)"},
      {"LOG10", {"x"}, "(LOG(x) / LOG(10))"},
      {"PI", {}, "3.141592653589"},
      {"RADIANS", {"x"}, "(3.141592653589 * (x) / 180)"},
      {"TRUNCATE", {"x", "0"}, "INT(x)"},
      {"EXTRACT", {"'YEAR'", "d"}, "DATEPART('yyyy', d)"},
      {"TIMESTAMPADD", {"DAY", "1", "d"}, "DATEADD('d', 1, d)"},
      {"TIMESTAMPADD", {"SQL_TSI_QUARTER", "1", "d"}, "DATEADD('Q', 1, d)"},
      {"TIMESTAMPDIFF", {"'MINUTE'", "a", "b"}, "DATEDIFF('N', a, b)"},
      {"TIMESTAMPDIFF", {"'FRAC_SECOND'", "a", "b"}, "!327"},
      {"CATALOG", {}, "{fn DATABASE()}"},
      {"SCHEMA", {}, "{fn USER()}"},
      {"IFNULL", {"a", "0"}, "IIF(a IS NULL, 0, a)"},
      {"IIF", {"a > 1", "'y'", "'n'"}, "IIF(a > 1, 'y', 'n')"},
      {"CONVERT", {"x", "'varchar'"}, "{fn CONVERT(x, SQL_VARCHAR)}"},
      {"CONVERT", {"x", "SQL_INTEGER"}, "{fn CONVERT(x, SQL_INTEGER)}"},
      // LIKE escapes become bracketed characters; an escape character at
      // the very end of the pattern stays as it is.
      {"like", {"\\", "'a\\%'"}, "'a[%]'"},
      {"like", {"\\", "'a\\_b\\\\'"}, "'a[_]b[\\]'"},
      {"like", {"\\", "'ab\\'"}, "'ab\\'"},
      {"like", {"!", "'it!''s'"}, "'it['']s'"},
      {"like", {"\\", "x\\"}, "x\\"},
  });
  // Compares against kAccessTexts, so the four refused statements must keep reporting the same
  // "!303".
  CheckGenerated(GenerateAll(Gen<TQKPhysMSAccCommandGenerator>(m)), kAccessTexts);
}

TEST(ODBCDialects, DB2) {
  auto m = Meta<TQKPhysDb2Metadata>();
  EXPECT_EQ(m->Kind(), rkDB2);
  // DB2 quotes with double quotes and doubles any embedded one.
  EXPECT_EQ(m->QuoteName("a\"b"), "\"a\"\"b\"");
  // TIMESTAMPADD becomes a labelled duration: a quarter is multiplied by 3 and added as MONTH, a
  // week by 7 as DAY, and FRAC_SECOND becomes MICROSECOND. TIMESTAMPDIFF puts the unit's numeric
  // code first (16 for DAY here) over CHAR of b minus a. CENTURY, ERA and a GUID conversion are
  // refused with 327.
  CheckEscapes(*m, {
      {"d", {"'2005-03-01'"}, "DATE('2005-03-01')"},
      {"ts", {"'2005-03-01 10:11:12'"}, "TIMESTAMP_FORMAT('2005-03-01 10:11:12', 'YYYY-MM-DD HH24:MI:SS')"},
      {"t", {"'10:11:12'"}, "TIME('10:11:12')"},
      {"l", {"TRUE"}, "1"},
      {"ROUND", {"x"}, "ROUND(x, 0)"},
      {"BIT_LENGTH", {"s"}, "(LENGTH(s) * 8)"},
      {"CHAR", {"65"}, "CHR(65)"},
      {"OCTET_LENGTH", {"s"}, "LENGTH(s)"},
      {"POSITION", {"'a'", "s"}, "POSSTR(s, 'a')"},
      {"SUBSTRING", {"s", "1", "2"}, "SUBSTR(s, 1, 2)"},
      {"TRUNCATE", {"x", "2"}, "TRUNCATE(x, 2)"},
      {"NOW", {}, "CURRENT_TIMESTAMP"},
      {"DAYOFMONTH", {"d"}, "DAY(d)"},
      {"EXTRACT", {"'DAY'", "d"}, "DAY(d)"},
      {"TIMESTAMPADD", {"'QUARTER'", "2", "d"}, "((d) + (((2) * 3)) MONTH)"},
      {"TIMESTAMPADD", {"WEEK", "1", "d"}, "((d) + (((1) * 7)) DAY)"},
      {"TIMESTAMPADD", {"SQL_TSI_DAY", "1", "d"}, "((d) + (1) DAY)"},
      {"TIMESTAMPADD", {"'FRAC_SECOND'", "5", "d"}, "((d) + (5) MICROSECOND)"},
      {"TIMESTAMPADD", {"'CENTURY'", "1", "d"}, "!327"},
      {"TIMESTAMPDIFF", {"'DAY'", "a", "b"}, "TIMESTAMPDIFF(16, CHAR((b) - (a)))"},
      {"TIMESTAMPDIFF", {"'ERA'", "a", "b"}, "!327"},
      {"SCHEMA", {}, "CURRENT_SCHEMA"},
      {"IFNULL", {"a", "0"}, "CASE WHEN a IS NULL THEN 0 ELSE a END"},
      {"CONVERT", {"x", "'WVARCHAR'"}, "VARCHAR(x)"},
      {"CONVERT", {"x", "SQL_DATETIME"}, "TIMESTAMP(x)"},
      {"CONVERT", {"x", "LONGVARBINARY"}, "BLOB(x)"},
      {"CONVERT", {"x", "GUID"}, "!327"},
      {"LCASE", {"x"}, "LCASE(x)"},
  });
  CheckGenerated(GenerateAll(Gen<TQKPhysDb2CommandGenerator>(m)), kDB2Texts);
  // The server's text of 12.34 tells the column decimal separator.
  EXPECT_EQ(QKDB2DecimalSeparator("12,34"), ',');
  // Blanks around the number do not change the answer.
  EXPECT_EQ(QKDB2DecimalSeparator(" 12.34 "), '.');
  // Text without any separator falls back to '.', whatever its length.
  EXPECT_EQ(QKDB2DecimalSeparator("12"), '.');
  EXPECT_EQ(QKDB2DecimalSeparator("1234"), '.');
}

TEST(ODBCDialects, ASA) {
  auto m = Meta<TQKPhysASAMetadata>();
  EXPECT_EQ(m->Kind(), rkASA);
  // The ASA metadata is expected to report that identity inserts need the wrapper.
  EXPECT_TRUE(m->IdentityInsertWrapper());
  EXPECT_EQ(m->QuoteName("a\"b"), "\"a\"\"b\"");
  // LOCATE swaps its first two arguments, because ASA takes the string before the text searched
  // for; the optional start stays last. TRUNCATE becomes TRUNCNUM, and SCHEMA becomes CURRENT USER
  // without parentheses. MOD stays a function call, unlike SQL Server's % operator.
  CheckEscapes(*m, {
      {"d", {"'2005-03-01'"}, "CONVERT(DATETIME, '2005-03-01', 20)"},
      {"t", {"'10:11:12'"}, "CONVERT(DATETIME, '10:11:12', 114)"},
      {"l", {"'true'"}, "1"},
      {"MOD", {"a", "b"}, "MOD(a, b)"},
      {"BIT_LENGTH", {"s"}, "(LENGTH(s) * 8)"},
      {"CHAR_LENGTH", {"s"}, "LENGTH(s)"},
      {"LENGTH", {"s"}, "LENGTH(RTRIM(s))"},
      {"LOCATE", {"'a'", "s"}, "LOCATE(s, 'a')"},
      {"LOCATE", {"'a'", "s", "2"}, "LOCATE(s, 'a', 2)"},
      {"TRUNCATE", {"x", "2"}, "TRUNCNUM(x, 2)"},
      {"SCHEMA", {}, "CURRENT USER"},
      {"CONCAT", {"a", "b"}, "(a + b)"},
      {"UCASE", {"x"}, "UPPER(x)"},
      {"EXTRACT", {"'MONTH'", "d"}, "DATEPART(MONTH, d)"},
  });
  CheckGenerated(GenerateAll(Gen<TQKPhysASACommandGenerator>(m)), kASATexts);
}

// Escape texts as a client writes them, through the command preprocessor
// of each dialect (Oracle as the generic ODBC driver creates it: versions
// 0): arguments are taken trimmed, so {fn CONCAT(a, b)} joins a and b with
// one blank on either side of the operator.
TEST(ODBCDialects, EscapeTextsThroughThePreprocessor) {
  // One source text run through one dialect's preprocessor, with the text expected back.
  struct TCase {
    IQKPhysConnectionMetadata* meta;
    const char* source;
    const char* text;  // "!" + error code for a refused escape
  };
  // One metadata per dialect, shared by all of that dialect's cases; the raw pointers in the table
  // stay valid while these locals live.
  auto ms = Meta<TQKPhysMSSQLMetadata>(), acc = Meta<TQKPhysMSAccMetadata>(), db2 = Meta<TQKPhysDb2Metadata>(),
       asa = Meta<TQKPhysASAMetadata>();
  TQKPtr<IQKPhysConnectionMetadata> ora(static_cast<IQKPhysConnectionMetadata*>(new TQKPhysOraMetadata("", 0, 0)));
  // CONCAT shows the dialects diverge most: SQL Server and ASA use +, Oracle ||, DB2 keeps a
  // CONCAT call, and Access leaves the escape untouched. SQL_TSI_ prefixes are dropped before the
  // unit is mapped, and DB2's quarter difference uses code 128. Oracle refuses IIF.
  const TCase cases[] = {
      {ms.Get(), "SELECT {fn CONCAT(a, b)} FROM t", "SELECT (a + b) FROM t"},
      {ms.Get(), "WHERE d = {d '2005-03-01'}", "WHERE d = CONVERT(DATETIME, '2005-03-01', 20)"},
      {ms.Get(), "{fn TIMESTAMPADD(SQL_TSI_DAY, 1, d)}", "DATEADD(DAY, 1, d)"},
      {ms.Get(), "{fn TIMESTAMPDIFF(SQL_TSI_MONTH, a, b)}", "DATEDIFF(MONTH, a, b)"},
      {ms.Get(), "{fn TIMESTAMPADD(SQL_TSI_FRAC_SECOND, 5, d)}", "DATEADD(MICROSECOND, 5, d)"},
      {ms.Get(), "{fn TIMESTAMPDIFF('WEEK', a, b)}", "DATEDIFF(WEEK, a, b)"},
      {ms.Get(), "{fn QUARTER(d)}", "DATEPART(QUARTER, d)"},
      {ms.Get(), "{fn SCHEMA()}", "SCHEMA_NAME()"},
      {ms.Get(), "{fn TRUNCATE(x, 2)}", "ROUND(x, 2, 1)"},
      {ms.Get(), "{fn OCTET_LENGTH(s)}", "DATALENGTH(s)"},
      {ms.Get(), "{fn UCASE(x)}", "UPPER(x)"},
      {acc.Get(), "SELECT {fn CONCAT(a, b)} FROM t", "SELECT {fn CONCAT(a, b)} FROM t"},
      {acc.Get(), "WHERE d = {d '2005-03-01'}", "WHERE d = DATEVALUE('2005-03-01')"},
      {acc.Get(), "{fn TIMESTAMPADD(SQL_TSI_DAY, 1, d)}", "DATEADD('d', 1, d)"},
      {acc.Get(), "{fn TIMESTAMPDIFF(SQL_TSI_MONTH, a, b)}", "DATEDIFF('m', a, b)"},
      {acc.Get(), "{fn TIMESTAMPADD(SQL_TSI_YEAR, 1, d)}", "DATEADD('yyyy', 1, d)"},
      {acc.Get(), "{fn TIMESTAMPADD(SQL_TSI_QUARTER, 1, d)}", "DATEADD('Q', 1, d)"},
      {acc.Get(), "{fn TIMESTAMPADD(SQL_TSI_WEEK, 1, d)}", "DATEADD('ww', 1, d)"},
      {acc.Get(), "{fn TIMESTAMPADD(SQL_TSI_HOUR, 1, d)}", "DATEADD('H', 1, d)"},
      {acc.Get(), "{fn TIMESTAMPADD(SQL_TSI_MINUTE, 1, d)}", "DATEADD('N', 1, d)"},
      {acc.Get(), "{fn TIMESTAMPADD(SQL_TSI_SECOND, 1, d)}", "DATEADD('S', 1, d)"},
      {acc.Get(), "{fn TIMESTAMPADD(SQL_TSI_FRAC_SECOND, 1, d)}", "!327"},
      {acc.Get(), "{fn IIF(a > 1, 'y', 'n')}", "IIF(a > 1, 'y', 'n')"},
      {acc.Get(), "{fn IFNULL(a, 0)}", "IIF(a IS NULL, 0, a)"},
      {db2.Get(), "SELECT {fn CONCAT(a, b)} FROM t", "SELECT CONCAT(a, b) FROM t"},
      {db2.Get(), "WHERE d = {d '2005-03-01'}", "WHERE d = DATE('2005-03-01')"},
      {db2.Get(), "{fn TIMESTAMPADD(SQL_TSI_QUARTER, 2, d)}", "((d) + (((2) * 3)) MONTH)"},
      {db2.Get(), "{fn TIMESTAMPDIFF(SQL_TSI_QUARTER, a, b)}", "TIMESTAMPDIFF(128, CHAR((b) - (a)))"},
      {db2.Get(), "{fn QUARTER(d)}", "QUARTER(d)"},
      {asa.Get(), "SELECT {fn CONCAT(a, b)} FROM t", "SELECT (a + b) FROM t"},
      {asa.Get(), "WHERE d = {d '2005-03-01'}", "WHERE d = CONVERT(DATETIME, '2005-03-01', 20)"},
      {asa.Get(), "{fn TIMESTAMPADD(SQL_TSI_DAY, 1, d)}", "DATEADD(DAY, 1, d)"},
      {asa.Get(), "{fn TIMESTAMPDIFF(SQL_TSI_MONTH, a, b)}", "DATEDIFF(MONTH, a, b)"},
      {asa.Get(), "{fn QUARTER(d)}", "DATEPART(QUARTER, d)"},
      {ora.Get(), "SELECT {fn CONCAT(a, b)} FROM t", "SELECT (a || b) FROM t"},
      {ora.Get(), "WHERE d = {d '2005-03-01'}", "WHERE d = TO_DATE('2005-03-01', 'YYYY-MM-DD')"},
      {ora.Get(), "{fn TIMESTAMPADD(SQL_TSI_DAY, 1, d)}", "(d + 1)"},
      {ora.Get(), "{fn TIMESTAMPDIFF(SQL_TSI_MONTH, a, b)}", "MONTHS_BETWEEN(b, a)"},
      {ora.Get(), "{fn QUARTER(d)}", "TO_NUMBER(TO_CHAR(d, 'Q'))"},
      {ora.Get(), "{fn IIF(a > 1, 'y', 'n')}", "!327"},
  };
  for (const TCase& c : cases) {
    // The trace names the dialect and the source, as the same source recurs across dialects.
    SCOPED_TRACE(std::string(c.meta->KindName()) + ": " + c.source);
    TQKParams params;
    TQKMacros macros;
    // A fresh preprocessor per case, so no destination text or state carries from one case to the
    // next.
    TQKPhysPreprocessor pp;
    pp.ConnMetadata = c.meta;
    pp.Params = &params;
    // The same macro set serves as both the set to fill and the set of values.
    pp.MacrosToFill = &macros;
    pp.MacroValues = &macros;
    // Only escape expansion is requested, so the parameters and macros above are wired in but the
    // expected texts depend only on the escapes.
    pp.Instructions = {piExpandEscapes};
    pp.Source = c.source;
    std::string got;
    try {
      // Destination is read only after Execute returns; a refused escape throws instead and skips
      // it.
      pp.Execute();
      got = pp.Destination();
    } catch (const EQKException& e) {
      // Builds "!" plus the error code, the form the table uses for refused escapes such as
      // "!327".
      got = "!" + std::to_string(e.ErrorCode());
    }
    EXPECT_EQ(got, c.text);
  }
}

}  // namespace
}  // namespace qk
