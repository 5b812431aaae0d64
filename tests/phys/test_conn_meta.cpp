// Connection metadata: name rules, escape translation, command kinds and the
// catalog cache over a fake catalog source.
#include <gtest/gtest.h>

#include "phys/phys_sql_fakes.h"
#include "stan/nzQKStanError.h"

using namespace qk;
using qk::test::TFakeMeta;
using qk::test::TFakeSource;

namespace {

// Returns the ErrorCode of an EQKException thrown by f, or 0 when f returns normally.
int ErrorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

TEST(ConnMetaNames, GenericRules) {
  TQKPtr<TQKPhysConnectionMetadata> m(new TQKPhysConnectionMetadata());
  EXPECT_EQ(m->Kind(), rkOther);
  EXPECT_EQ(m->MaxNameLength(), 32);
  // The base metadata takes at most two parts, base object and object. Three parts, an empty part
  // or an unclosed quote all raise ecPhysBadObjectName.
  EXPECT_EQ(ErrorCode([&] { m->DecodeObjName("a.b.c", {}, nullptr); }), ecPhysBadObjectName);
  TQKPhysParsedName n = m->DecodeObjName("a.b", {}, nullptr);
  EXPECT_EQ(n.baseObject, "a");
  EXPECT_EQ(n.object, "b");
  EXPECT_EQ(ErrorCode([&] { m->DecodeObjName("a..b", {}, nullptr); }), ecPhysBadObjectName);
  EXPECT_EQ(ErrorCode([&] { m->DecodeObjName("\"a.b", {}, nullptr); }), ecPhysBadObjectName);
  // A quoted part may hold a dot and a doubled quote.
  n = m->DecodeObjName("\"x.\"\"y\".z", {nfUnquote}, nullptr);
  EXPECT_EQ(n.baseObject, "x.\"y");
  EXPECT_EQ(n.object, "z");

  EXPECT_EQ(m->QuoteName("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(m->UnquoteName("\"a\"\"b\""), "a\"b");
  // Unquoted names are upper-cased, and a name with a space is quoted as well; a name already
  // quoted keeps its case.
  EXPECT_EQ(m->NormalizeName("my name", npObject), "\"MY NAME\"");
  EXPECT_EQ(m->NormalizeName("abc", npObject), "ABC");
  EXPECT_EQ(m->NormalizeName("\"abc\"", npObject), "\"abc\"");  // quoted parts keep their case
  // nfQuote quotes every part and doubles the inner quote again.
  EXPECT_EQ(m->EncodeObjName(n, {nfQuote}, nullptr), "\"x.\"\"y\".\"z\"");
}

TEST(ConnMetaNames, DialectParts) {
  TQKPtr<TFakeMeta> m(new TFakeMeta());
  m->parts = {npCatalog, npSchema, npBaseObject, npObject};
  // With four parts, "db.dbo.tab" fills catalog, schema and object and leaves the base object
  // empty.
  TQKPhysParsedName n = m->DecodeObjName("db.dbo.tab", {}, nullptr);
  EXPECT_EQ(n.catalog, "db");
  EXPECT_EQ(n.schema, "dbo");
  EXPECT_EQ(n.baseObject, "");
  EXPECT_EQ(n.object, "tab");
  // Brackets quote in this dialect: "[]" is not a quoted name, "[x]" is, and QuoteName doubles a
  // closing bracket.
  EXPECT_FALSE(m->IsQuotedName("[]"));
  EXPECT_TRUE(m->IsQuotedName("[x]"));
  EXPECT_EQ(m->QuoteName("a]b"), "[a]]b]");
  // Command defaults complete a name.
  TQKPhysNameDefaults d{"cat", "sch", ""};
  // An unqualified name takes its catalog and schema from the defaults.
  n = m->DecodeObjName("tab", {}, &d);
  EXPECT_EQ(n.catalog, "cat");
  EXPECT_EQ(n.schema, "sch");
}

TEST(ConnMetaEscapes, IfCommandKindsAndGenericFunctions) {
  TQKPtr<TFakeMeta> m(new TFakeMeta());
  TQKPhysEscapeData e{ekIf, "", {"MSSQL", " x", "ORACLE", " y"}};
  // The If escape reads its args as pairs of a kind name and a text. The fake's default kind takes
  // the MSSQL text; for PostgreSQL no pair matches and the result is empty.
  EXPECT_EQ(m->TranslateEscapeSequence(e), " x");
  m->kind = rkPostgreSQL;
  EXPECT_EQ(m->TranslateEscapeSequence(e), "");
  e.args = {"POSTGRESQL", "pg", "other"};
  // With the POSTGRESQL pair present, its text is chosen; the unpaired trailing arg does not
  // change the result.
  EXPECT_EQ(m->TranslateEscapeSequence(e), "pg");
  EXPECT_EQ(m->GetSQLCommandKind("SELECT"), skSelect);
  EXPECT_EQ(m->GetSQLCommandKind("MERGE"), skOther);

  TQKPtr<TQKPhysConnectionMetadata> g(new TQKPhysConnectionMetadata());
  // The generic metadata has no function escapes. Date escapes drop the leading blank and keep
  // quoted text as given, and a like escape appends an ESCAPE clause with the escape character
  // quoted.
  EXPECT_EQ(ErrorCode([&] { g->TranslateEscapeSequence({ekFunction, "UCASE", {"a"}}); }), ecPhysCapabilityNotSupported);
  EXPECT_EQ(g->TranslateEscapeSequence({ekDate, "", {" '2024-01-02'"}}), "'2024-01-02'");
  EXPECT_EQ(g->TranslateEscapeSequence({ekDate, "", {"'it''s'"}}), "'it''s'");
  EXPECT_EQ(g->TranslateEscapeSequence({ekLikeEscape, "", {"\\", " 'a\\%'"}}), "'a\\%' ESCAPE '\\'");
  // Lookup maps alias names to one function, and it is case sensitive: "now" gives no value.
  EXPECT_EQ(QKPhysEscapeFunctionByName("CHARACTER_LENGTH"), efCHAR_LENGTH);
  EXPECT_EQ(QKPhysEscapeFunctionByName("NOW"), efCURRENT_TIMESTAMP);
  EXPECT_FALSE(QKPhysEscapeFunctionByName("now").has_value());
}

// Catalog rows for table fields: table "T" has A, B and C; "O'BRIEN" has X.
void FillFields(const TQKPhysMetaInfoRequest& r, TQKDatSTable& t) {
  auto add = [&](const char* table, const char* column, int pos) {
    TQKDatSRow* row = t.NewRow();
    // RECNO is the table's row count plus one, so rows number from 1 in the order they are added.
    row->SetValue("RECNO", TQKValue(int32_t(t.Rows().Count() + 1)));
    row->SetValue("SCHEMA_NAME", TQKValue(std::string("DBO")));
    row->SetValue("TABLE_NAME", TQKValue(std::string(table)));
    row->SetValue("COLUMN_NAME", TQKValue(std::string(column)));
    row->SetValue("COLUMN_POSITION", TQKValue(int16_t(pos)));
    t.AddRow(row);
  };
  // Matches only the exact upper-case object. Table T has A, B and AB, so "A%" matches two columns
  // (A and AB) and "_" matches the one-character names A and B.
  if (r.object == "T") add("T", "A", 1), add("T", "B", 2), add("T", "AB", 3);
  if (r.object == "O'BRIEN") add("O'BRIEN", "X", 1);
}

struct Catalog : ::testing::Test {
  TQKPtr<TFakeSource> src{new TFakeSource()};
  TQKPtr<TFakeMeta> meta{new TFakeMeta("Fake", TQKPtr<IQKPhysMetaInfoSource>(src.Get()))};
  void SetUp() override {
    src->fill = FillFields;
    src->defaultSchema = "DBO";
  }
};

// The first call fetches all of T's fields with no wildcard. The later wildcard calls filter the
// cached rows and leave fetches at 1.
TEST_F(Catalog, CachedQueryFetchesOnceAndFiltersByWildcard) {
  EXPECT_EQ(meta->GetMetaInfoTableName(mkTableFields), "_QK_#Fake#TABLEFIELDS");
  auto v1 = meta->GetTableFields("", "dbo", "t", "");
  EXPECT_EQ(src->fetches, 1);
  EXPECT_EQ(src->last.object, "T");
  EXPECT_TRUE(src->last.wildcard.empty());
  EXPECT_EQ(v1->View()->Rows().Count(), 3);
  auto v2 = meta->GetTableFields("", "dbo", "T", "A%");
  EXPECT_EQ(src->fetches, 1);
  EXPECT_EQ(v2->View()->Rows().Count(), 2);
  auto v3 = meta->GetTableFields("", "dbo", "T", "_");
  EXPECT_EQ(v3->View()->Rows().Count(), 2);
  // Columns of the layout.
  TQKDatSTable* t = v1->Table();
  // The layout has 12 columns; column 4 has size 128 and SourceID 5, one more than its index.
  ASSERT_EQ(t->Columns().Count(), 12);
  EXPECT_EQ(t->Columns()[0]->Name(), "RECNO");
  EXPECT_EQ(t->Columns()[4]->Size(), 128);
  EXPECT_EQ(t->Columns()[4]->SourceID(), 5);
}

TEST_F(Catalog, NamesWithQuotesAreComparedNotPasted) {
  // The quote inside the name is compared as part of a value, and the one row X comes back.
  auto v = meta->GetTableFields("", "dbo", "[O'Brien]", "");
  ASSERT_EQ(v->View()->Rows().Count(), 1);
  EXPECT_EQ(v->View()->Rows()[0]->GetValue("COLUMN_NAME").AsString(), "X");
}

TEST_F(Catalog, FailedFetchLeavesNoRows) {
  src->fail = true;
  // The source's runtime_error passes through. The cache table is kept with no rows, so the next
  // call fetches again (fetches 2).
  EXPECT_THROW(meta->GetTableFields("", "dbo", "T", ""), std::runtime_error);
  TQKDatSTable* t = meta->CacheManager().Tables().FindTable("_QK_#Fake#TABLEFIELDS");
  ASSERT_NE(t, nullptr);  // the cache table stays
  EXPECT_EQ(t->Rows().Count(), 0);
  src->fail = false;
  auto v = meta->GetTableFields("", "dbo", "T", "");
  EXPECT_EQ(src->fetches, 2);
  EXPECT_EQ(v->View()->Rows().Count(), 3);
}

TEST_F(Catalog, ViewKeepsMetadataAliveAfterTheConnectionDropsIt) {
  auto v = meta->GetTableFields("", "dbo", "T", "");
  // The view's reference keeps the metadata and its cache alive after the test drops its own
  // pointer.
  meta->SetMetaInfoSource(nullptr);  // the connection closed
  meta = nullptr;                    // and released its reference
  ASSERT_EQ(v->View()->Rows().Count(), 3);
  EXPECT_EQ(v->View()->Rows()[2]->GetValue("COLUMN_NAME").AsString(), "AB");
}

TEST_F(Catalog, DetachedMetadataAnswersFromCacheOnly) {
  auto v = meta->GetTableFields("", "dbo", "T", "");
  meta->SetMetaInfoSource(nullptr);
  // Without a source, cached object T still filters ("B" gives 1 row), but the uncached U raises
  // ecPhysConnectionMustBeActive.
  EXPECT_EQ(meta->GetTableFields("", "dbo", "T", "B")->View()->Rows().Count(), 1);
  EXPECT_EQ(ErrorCode([&] { meta->GetTableFields("", "dbo", "U", ""); }), ecPhysConnectionMustBeActive);
}

TEST_F(Catalog, ListQueryOwnsItsTable) {
  src->fill = [](const TQKPhysMetaInfoRequest& r, TQKDatSTable& t) {
    // The wildcard goes to the source, not to a local filter.
    EXPECT_EQ(r.wildcard, "Q%");
    TQKDatSRow* row = t.NewRow();
    row->SetValue("TABLE_NAME", TQKValue(std::string("QA")));
    t.AddRow(row);
  };
  auto v = meta->GetTables({osMy}, {tkTable}, "", "", "Q%");
  EXPECT_EQ(v->View()->Rows().Count(), 1);
  // The result table belongs to no manager, and a repeat of the same call fetches again.
  EXPECT_EQ(v->Table()->Manager(), nullptr);
  auto w = meta->GetTables({osMy}, {tkTable}, "", "", "Q%");
  EXPECT_EQ(src->fetches, 2);  // list queries are never cached
}

}  // namespace
