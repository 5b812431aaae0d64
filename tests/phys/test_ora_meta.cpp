// The Oracle dialect through the metadata and generator interfaces: the
// values that depend on the client and server versions, one table of
// literals and escape functions, and the generated statements.
#include <gtest/gtest.h>

#include "phys/odbc/dialect_support.h"
#include "phys/oracle/nzQKPhysOraMeta.h"

namespace qk {
namespace {

using test::CheckEscapes;
using test::TGenTexts;

// Builds Oracle metadata from a client and a server version number, with an empty first argument,
// and hands it back through the connection metadata interface.
TQKPtr<IQKPhysConnectionMetadata> Ora(int64_t client, int64_t server) {
  return TQKPtr<IQKPhysConnectionMetadata>(
      static_cast<IQKPhysConnectionMetadata*>(new TQKPhysOraMetadata("", client, server)));
}

TEST(OraMeta, VersionsDecideLocatorsDefaultsAndFunctions) {
  // old uses zero for both versions and v10 uses 1002000000 for both. The expectations below show
  // that only the older pair writes BLOB literals through locators and fills skipped insert
  // columns with NULL rather than DEFAULT.
  auto old = Ora(0, 0), v10 = Ora(1002000000, 1002000000);
  EXPECT_EQ(old->Kind(), rkOracle);
  EXPECT_TRUE(old->LocatorBlobLiterals());
  EXPECT_FALSE(v10->LocatorBlobLiterals());
  EXPECT_EQ(old->InsertDefaultsKind(), idNullColumn);
  EXPECT_EQ(v10->InsertDefaultsKind(), idDefaultColumn);
  EXPECT_EQ(old->ParamMarkerKind(), pmNamed);
  EXPECT_EQ(old->MaxNameLength(), 30);
  // Unquoted names fold to upper case, and a double quote inside a name is doubled.
  EXPECT_EQ(old->NormalizeName("emp", npObject), "EMP");
  EXPECT_EQ(old->QuoteName("a\"b"), "\"a\"\"b\"");
  // Decoding and then encoding with nfQuote quotes each part on its own: schema, object and the
  // link after @.
  EXPECT_EQ(old->EncodeObjName(old->DecodeObjName("scott.emp@remote", {}, nullptr), {nfQuote}, nullptr),
            "\"scott\".\"emp\"@\"remote\"");
  // Each entry gives a function name, its arguments and the expected text. The older versions
  // build RANDOM from the seconds since midnight modulo 1000 and convert to DATE through TO_DATE.
  // The DATE type name is accepted quoted here and bare in the v10 table.
  CheckEscapes(*old, {
      {"RANDOM", {}, "MOD(TRUNC((SYSDATE - TRUNC(SYSDATE)) * 60 * 60 * 24), 1000)"},
      {"IF", {"a", "b", "c"}, "!327"},
      {"CONVERT", {"x", "'DATE'"}, "TRUNC(TO_DATE(x))"},
  });
  // With v10 the TIME conversion takes the fraction of a day, the value minus its truncated date,
  // and adds it to 1900-01-01. The date part of the result is therefore always that base date.
  CheckEscapes(*v10, {
      {"RANDOM", {}, "DBMS_RANDOM.VALUE"},
      {"IIF", {"a", "b", "c"}, "CASE WHEN a THEN b ELSE c END"},
      {"CONVERT", {"x", "DATE"}, "TRUNC(CAST(x AS DATE))"},
      {"CONVERT", {"x", "TIME"},
       "(TO_DATE('1900-01-01', 'YYYY-MM-DD') + (CAST(x AS DATE) - TRUNC(CAST(x AS DATE))))"},
  });
}

TEST(OraMeta, LiteralsAndEscapes) {
  auto m = Ora(0, 0);
  // Worked cases: INSERT of 'x' at 2 for 3 characters keeps SUBSTR(s, 1, 1) and then appends from
  // position 5. RIGHT of 2 starts at LENGTH(s) - 1. Only 'true', in any case, gives 1; 'yes' gives
  // 0. The TIMESTAMPADD unit is matched after trimming and ignoring case, so " hour " adds 2/24 of
  // a day, and YEAR adds 12 months per year. TIMESTAMPDIFF turns a day difference into weeks by
  // dividing by 7 and into seconds by multiplying by 86400.
  CheckEscapes(*m, {
      {"d", {"'2005-03-01'"}, "TO_DATE('2005-03-01', 'YYYY-MM-DD')"},
      {"ts", {"'2005-03-01 10:11:12'"}, "TO_DATE('2005-03-01 10:11:12', 'YYYY-MM-DD HH24:MI:SS')"},
      {"t", {"'10:11:12'"},
       "(TO_DATE('1900-01-01', 'YYYY-MM-DD') + (TO_DATE('10:11:12', 'HH24:MI:SS') - "
       "TRUNC(TO_DATE('10:11:12', 'HH24:MI:SS'))))"},
      {"f", {"1.5"}, "TO_NUMBER('1.5')"},
      {"l", {"'true'"}, "1"},
      {"l", {"'False'"}, "0"},
      {"l", {"'yes'"}, "0"},
      {"ABS", {"x"}, "ABS(x)"},
      {"BIT_LENGTH", {"s"}, "(LENGTHB(s) * 8)"},
      {"CHAR", {"65"}, "CHR(65)"},
      {"CHARACTER_LENGTH", {"s"}, "LENGTH(s)"},
      {"CONCAT", {"a", "b"}, "(a || b)"},
      {"INSERT", {"s", "2", "3", "'x'"}, "(SUBSTR(s, 1, (2) - 1) || 'x' || SUBSTR(s, (2 + 3)))"},
      {"DIFFERENCE", {"a", "b"}, "!327"},
      {"LEFT", {"s", "2"}, "SUBSTR(s, 1, 2)"},
      {"LENGTH", {"s"}, "LENGTH(RTRIM(s))"},
      {"LOCATE", {"'a'", "s"}, "INSTR(s, 'a')"},
      {"LOCATE", {"'a'", "s", "3"}, "INSTR(s, 'a', 3)"},
      {"OCTET_LENGTH", {"s"}, "LENGTHB(s)"},
      {"REPEAT", {"s", "3"}, "RPAD(s, (3) * LENGTH(s), s)"},
      {"RIGHT", {"s", "2"}, "SUBSTR(s, LENGTH(s) + 1 - (2))"},
      {"SPACE", {"4"}, "RPAD(' ', 4)"},
      {"CEILING", {"x"}, "CEIL(x)"},
      {"DEGREES", {"x"}, "(180 * (x) / 3.141592653589)"},
      {"LOG10", {"x"}, "LOG(10, x)"},
      {"RADIANS", {"x"}, "((x) / 180 * 3.141592653589)"},
      {"TRUNCATE", {"x", "1"}, "TRUNC(x, 1)"},
      {"CURDATE", {}, "TRUNC(SYSDATE)"},
      {"NOW", {}, "SYSDATE"},
      {"DAYNAME", {"d"}, "RTRIM(TO_CHAR(d, 'DAY'))"},
      {"DAYOFYEAR", {"d"}, "TO_NUMBER(TO_CHAR(d, 'DDD'))"},
      {"EXTRACT", {"DAY", "x"}, "TO_NUMBER(TO_CHAR(x, 'DD'))"},
      {"EXTRACT", {"'YEAR'", "x"}, "TO_NUMBER(TO_CHAR(x, 'YYYY'))"},
      {"TIMESTAMPADD", {"'YEAR'", "2", "d"}, "ADD_MONTHS(d, 12 * (2))"},
      {"TIMESTAMPADD", {" hour ", "2", "d"}, "(d + (2) / 24.0)"},
      {"TIMESTAMPADD", {"'QUARTER'", "2", "d"}, "!327"},
      {"TIMESTAMPDIFF", {"'WEEK'", "a", "b"}, "TRUNC(((b) - (a)) / 7)"},
      {"TIMESTAMPDIFF", {"'SECOND'", "a", "b"}, "TRUNC(((b) - (a)) * (24.0 * 60.0 * 60.0))"},
      {"SCHEMA", {}, "USER"},
      {"IFNULL", {"a", "0"}, "NVL(a, 0)"},
      {"CONVERT", {"x", "'WVARCHAR'"}, "TO_NCHAR(x)"},
      {"CONVERT", {"x", "INTEGER"}, "TRUNC(TO_NUMBER(x))"},
      {"CONVERT", {"x", "GUID"}, "!327"},
  });
}

// A marker name reused anywhere in one parameter list gets a rising suffix. OLD_P$_0 therefore
// appears plain and then as #1 to #4 across the statements. The trailing empty text is compared
// like the rest.
TEST(OraMeta, GeneratedStatements) {
  auto m = Ora(1002000000, 1002000000);
  TGenTexts got = test::GenerateAll(TQKPtr<IQKPhysCommandGenerator>(
      static_cast<IQKPhysCommandGenerator*>(new TQKPhysOraCommandGenerator(m))));
  // Named markers; a name used again in the same parameter list gets "#n".
  const TGenTexts want{
      "INSERT INTO T (A) VALUES (:NEW_P$_1) RETURNING ID INTO :NEW_P$_0",
      "UPDATE T SET A = :NEW_P$_1#1 WHERE ID = :OLD_P$_0",
      "DELETE FROM T WHERE ID = :OLD_P$_0#1",
      "SELECT ID, A, B FROM T WHERE ID = :OLD_P$_0#2 FOR UPDATE NOWAIT",
      "SELECT ID, A, B FROM T WHERE ID = :OLD_P$_0#3 FOR UPDATE",
      "SELECT ID, A, B FROM T WHERE ID = :OLD_P$_0#4",
      "SAVEPOINT SP_1",
      "ROLLBACK TO SAVEPOINT SP_1",
      ""};
  // CheckGenerated compares each generated text with the expected text in the same position.
  test::CheckGenerated(got, want);
}

// RETURNING ... INTO: an insert hands back what the server sets in an insert
// (identity, defaults, row versions), an update what it sets in an update;
// a client that writes BLOBs through locators also gets the locators of the
// BLOBs just emptied (not of NULL ones, never a file locator). Every
// returned value arrives in an output parameter named after its column.
TEST(OraMeta, ReturningClauseOfInsertAndUpdate) {
  // client is the client version passed to Ora; insert picks GenerateInsert over GenerateUpdate.
  struct TCase {
    int64_t client;
    bool insert;
    const char* names;         // after RETURNING ("" no clause)
    std::vector<int> columns;  // their indexes
  };
  // With the newer client, an insert returns ID (autoinc, 0), D (default, 2) and V (row version,
  // 3), and an update returns V and X (changed after update, 8). With client 0, L (5) is added,
  // the CLOB that has a value. N stays out because it is NULL, F because it is a file, and C
  // because it is calculated.
  const TCase cases[] = {
      {1002000000, true, "ID, D, V", {0, 2, 3}},
      {1002000000, false, "V, X", {3, 8}},
      {0, true, "ID, D, V, L", {0, 2, 3, 5}},
      {0, false, "V, L, X", {3, 5, 8}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.client) + (c.insert ? " insert" : " update"));
    TQKDatSManager mgr;
    TQKDatSTable* t = mgr.Tables().Add("R");
    t->SetSourceName("R");
    // Adds a column with the given options and attributes, marks BLOB types as out-of-line data,
    // and makes every column nullable.
    auto col = [&](const char* n, TQKDataType dt, TQKDataOptions o, TQKDataAttributes a) {
      TQKDatSColumn* k = t->Columns().Add(n, dt, -1);
      if (QKIsBlobType(dt)) a.Include(caBlobData);  // stored out of line, as Add made it
      a.Include(caAllowNull);
      o.Include(coAllowNull);
      k->SetSourceName(n);
      k->SetSourceDataType(dt);
      k->SetAttributes(a);
      k->SetOptions(o);
    };
    col("ID", dtInt32, {coInKey, coInWhere, coInUpdate}, {caSearchable, caAutoInc});
    col("A", dtInt32, {coInUpdate, coInWhere}, {caSearchable});
    col("D", dtInt32, {coInUpdate}, {caDefault});
    col("V", dtInt32, {coInUpdate}, {caRowVersion});
    col("C", dtInt32, {coInUpdate}, {caCalculated});
    col("L", dtHMemo, {coInUpdate}, {});
    col("N", dtHBlob, {coInUpdate}, {});
    col("F", dtHBFile, {coInUpdate}, {});
    col("X", dtInt32, {coInUpdate, coAfterUpdChanged}, {});
    TQKDatSRow* r = t->NewRow();
    r->SetValue("ID", TQKValue(int32_t(1)));
    r->SetValue("A", TQKValue(int32_t(2)));
    r->SetValue("L", TQKValue(std::string("clob")));
    r->SetValue("F", TQKValue(std::string("dir/f.bin")));
    t->AddRow(r);
    TQKPtr<test::TTestOptions> opts(new test::TTestOptions());
    // Updates match on the key only and write every updatable column, not just the changed ones.
    opts->upd.SetUpdateMode(upWhereKeyOnly);
    opts->upd.SetUpdateChangedFields(false);
    TQKParams params;
    TQKPtr<IQKPhysCommandGenerator> g(static_cast<IQKPhysCommandGenerator*>(
        new TQKPhysOraCommandGenerator(Ora(c.client, 1002000000))));
    g->SetTable(t);
    g->SetRow(r);
    g->SetParams(&params);
    g->SetOptions(opts.Get());
    const std::string text = c.insert ? g->GenerateInsert() : g->GenerateUpdate();
    g->SetOptions(nullptr);
    // The names sit between " RETURNING " (11 characters) and " INTO " (6 characters). The text
    // after INTO must equal the output markers, in parameter order, joined with ", :".
    const size_t at = text.find(" RETURNING ");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t into = text.find(" INTO ", at);
    ASSERT_NE(into, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + 11, into - at - 11), c.names) << text;
    std::vector<std::string> outs;
    std::string markers;
    for (int i = 0; i < params.Count(); ++i) {
      const TQKParam& p = params.Items(i);
      if (p.ParamType != ptOutput) continue;
      markers += (markers.empty() ? ":" : ", :") + p.Name;
      outs.push_back(p.Name);
    }
    EXPECT_EQ(text.substr(into + 6), markers) << text;
    ASSERT_EQ(outs.size(), c.columns.size());
    // Each output parameter name must be NEW_P$_ plus the column index, either alone or followed
    // by a "#" suffix.
    for (size_t k = 0; k < outs.size(); ++k) {
      const std::string stem = "NEW_P$_" + std::to_string(c.columns[k]);
      EXPECT_EQ(outs[k].substr(0, stem.size()), stem);
      EXPECT_TRUE(outs[k].size() == stem.size() || outs[k][stem.size()] == '#') << outs[k];
    }
  }
}

// A write that changes nothing the server sets has no clause.
TEST(OraMeta, NoReturningClauseWithoutReturnedColumns) {
  // A single key column with no server-set attributes. AcceptChanges leaves the row unchanged
  // before generation. No params list is set here.
  TQKDatSManager mgr;
  TQKDatSTable* t = mgr.Tables().Add("P");
  t->SetSourceName("P");
  TQKDatSColumn* k = t->Columns().Add("K", dtInt32, -1);
  k->SetSourceName("K");
  k->SetSourceDataType(dtInt32);
  k->SetAttributes({caSearchable});
  k->SetOptions({coInKey, coInWhere, coInUpdate});
  TQKDatSRow* r = t->NewRow();
  r->SetValue("K", TQKValue(int32_t(7)));
  t->AddRow(r);
  r->AcceptChanges();
  TQKPtr<IQKPhysCommandGenerator> g(static_cast<IQKPhysCommandGenerator*>(
      new TQKPhysOraCommandGenerator(Ora(1002000000, 1002000000))));
  TQKPtr<test::TTestOptions> opts(new test::TTestOptions());
  opts->upd.SetUpdateMode(upWhereKeyOnly);
  opts->upd.SetUpdateChangedFields(false);
  g->SetTable(t);
  g->SetRow(r);
  g->SetOptions(opts.Get());
  EXPECT_EQ(g->GenerateInsert(), "INSERT INTO P (K) VALUES (:NEW_P$_0)");
  EXPECT_EQ(g->GenerateUpdate(), "UPDATE P SET K = :NEW_P$_0 WHERE K = :OLD_P$_0");
  g->SetOptions(nullptr);
}

}  // namespace
}  // namespace qk
