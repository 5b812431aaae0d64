// The command generator: the worked example, then a table of shapes
// (naming and "#n", wrapping, fallbacks, quoting, defaults, lock and
// refresh texts) over storage tables and rows.
#include <gtest/gtest.h>

#include "phys/nzQKPhysCmdGenerator.h"
#include "phys/phys_sql_fakes.h"
#include "stan/nzQKStanError.h"

using namespace qk;
using qk::test::TFakeMeta;

namespace {

// A standalone options object with no parent. The fetch and resource options are null, so only the
// update and format options exist for the generator to read.
class TOpts : public TQKComObject, public IQKStanOptions {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanOptions);
    return TQKComObject::QueryInterface(iid);
  }
  TQKFetchOptions* FetchOptions() override { return nullptr; }
  TQKFormatOptions* FormatOptions() override { return &fmt; }
  TQKUpdateOptions* UpdateOptions() override { return &upd; }
  TQKResourceOptions* ResourceOptions() override { return nullptr; }
  // Returning false with a null parent ends the options chain at this object.
  bool ParentOptions(IQKStanOptions*& parent) override {
    parent = nullptr;
    return false;
  }
  TQKUpdateOptions upd;
  TQKFormatOptions fmt;
};

// A driver's pieces: identity "X", refresh appended after "; ".
class TDriverGen : public TQKPhysCommandGenerator {
 public:
  using TQKPhysCommandGenerator::TQKPhysCommandGenerator;
  std::string lock;

 protected:
  std::string IdentityExpression() override { return "X"; }
  // Appends the refresh query only when RefreshSelectText returns text. For example, "INSERT INTO
  // T (A, B) VALUES (?, ?)" plus "; " plus "SELECT X AS ID".
  std::string WrapWithRefresh(std::string s, TQKPhysSelectColumns sc) override {
    std::string r = RefreshSelectText(sc);
    return r.empty() ? s : s + "; " + r;
  }
  // Empty unless a test sets lock.
  std::string LockStatement() override { return lock; }
};

class TLocatorMeta : public TFakeMeta {
 public:
  // The file-locator test uses this metadata so that file columns are inserted through BFILENAME.
  bool LocatorBlobLiterals() const override { return true; }
};

// Excludes the column named "B".
class TMapping : public TQKComObject, public IQKPhysMappingHandler {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKPhysMappingHandler);
    return TQKComObject::QueryInterface(iid);
  }
  // Every table maps to the update name "MAPPED". Each column except B reports no mapping, so B
  // disappears from the generated select list and its WHERE clause.
  TQKPhysMappingResult MapTable(const TQKPhysMappingKey&, TQKPhysTableMapping& out) override {
    out.updateName = "MAPPED";
    return mrMapped;
  }
  TQKPhysMappingResult MapColumn(const TQKPhysMappingKey&, const TQKPhysMappingKey& c,
                                 TQKPhysColumnMapping&) override {
    return c.name == "B" ? mrNotFound : mrNoMapping;
  }
};

// A fixture where the parameters collect across generations until a test clears them, so each test
// clears params between generations it compares.
struct Gen : ::testing::Test {
  TQKDatSManager mgr;
  TQKDatSTable* t = nullptr;
  TQKPtr<TOpts> opts{new TOpts()};
  TQKParams params;

  // T(ID key, A, B): the worked example's table.
  void MakeTable(bool autoIncId = false) {
    // The table's own name includes the current table count, so it stays unique. The SQL uses only
    // the source name "T".
    t = mgr.Tables().Add("T" + std::to_string(mgr.Tables().Count()));
    t->SetSourceName("T");
    auto col = [&](const char* n, TQKDataType dt, TQKDataOptions o, TQKDataAttributes a) {
      // String columns get size 20. Other types pass -1.
      TQKDatSColumn* c = t->Columns().Add(n, dt, dt == dtAnsiString ? 20 : -1);
      c->SetSourceName(n);
      c->SetSourceDataType(dt);
      c->SetAttributes(a);
      c->SetOptions(o);
      return c;
    };
    // The auto-increment ID has no coInUpdate and carries caAutoInc, so inserts leave it out and
    // the refresh selects it back by the identity expression.
    if (autoIncId)
      col("ID", dtInt32, {coInKey, coInWhere}, {caSearchable, caAutoInc});
    else
      col("ID", dtInt32, {coInKey, coInWhere, coInUpdate}, {caSearchable});
    col("A", dtAnsiString, {coInUpdate, coInWhere, coAllowNull}, {caSearchable, caAllowNull});
    col("B", dtAnsiString, {coInUpdate, coInWhere, coAllowNull}, {caSearchable, caAllowNull});
  }
  // A row (ID 1, A "a", B bOrig) accepted, then A changed to "a2".
  TQKDatSRow* ChangedRow(bool bNull) {
    // AcceptChanges makes ID 1, "a", and b (or NULL) the old version. The edit then changes only
    // A, so an update limited to changed fields sets only A.
    TQKDatSRow* r = t->NewRow();
    r->SetValue("ID", TQKValue(int32_t(1)));
    r->SetValue("A", TQKValue(std::string("a")));
    r->SetValue("B", bNull ? TQKValue::Null() : TQKValue(std::string("b")));
    t->AddRow(r);
    r->AcceptChanges();
    r->BeginEdit();
    r->SetValue("A", TQKValue(std::string("a2")));
    r->EndEdit();
    return r;
  }
  // Without explicit metadata, the generator uses the base metadata class.
  TQKPtr<TQKPhysCommandGenerator> Make(TQKPtr<IQKPhysConnectionMetadata> meta = nullptr) {
    if (!meta) meta = TQKPtr<IQKPhysConnectionMetadata>(new TQKPhysConnectionMetadata());
    TQKPtr<TQKPhysCommandGenerator> g(new TQKPhysCommandGenerator(meta));
    g->SetTable(t);
    g->SetParams(&params);
    g->SetOptions(opts.Get());
    return g;
  }
  std::string Names() const {
    std::string s;
    for (int i = 0; i < params.Count(); ++i) s += (i ? " " : "") + params[i].Name;
    return s;
  }
  // Returns 0 when f throws nothing, otherwise the EQKException's code.
  int Code(const std::function<void()>& f) {
    try {
      f();
    } catch (const EQKException& e) {
      return e.ErrorCode();
    }
    return 0;
  }
};

// Parameter names join NEW or OLD with the column index. NEW_P$_1 is the new value of A (index 1),
// and OLD_P$_0 is the old ID (index 0). Under upWhereAll, the NULL old B becomes "B IS NULL" with
// no parameter, so three names appear, not four.
TEST_F(Gen, WorkedExample) {
  MakeTable();
  TQKDatSRow* row = ChangedRow(true);
  opts->upd.SetUpdateChangedFields(true);

  opts->upd.SetUpdateMode(upWhereKeyOnly);
  auto g = Make();
  g->SetRow(row);
  EXPECT_EQ(g->GenerateUpdate(), "UPDATE T SET A = ? WHERE ID = ?");
  EXPECT_EQ(Names(), "NEW_P$_1 OLD_P$_0");
  EXPECT_EQ(g->CommandKind(), skUpdate);

  params.Clear();
  opts->upd.SetUpdateMode(upWhereAll);
  EXPECT_EQ(g->GenerateUpdate(), "UPDATE T SET A = ? WHERE ID = ? AND A = ? AND B IS NULL");
  EXPECT_EQ(Names(), "NEW_P$_1 OLD_P$_0 OLD_P$_1");

  params.Clear();
  // A row added but never accepted is new, so the insert lists all three columns.
  TQKDatSRow* fresh = t->NewRow();
  fresh->SetValue("ID", TQKValue(int32_t(2)));
  fresh->SetValue("A", TQKValue(std::string("x")));
  fresh->SetValue("B", TQKValue(std::string("y")));
  t->AddRow(fresh);
  g->SetRow(fresh);
  EXPECT_EQ(g->GenerateInsert(), "INSERT INTO T (ID, A, B) VALUES (?, ?, ?)");
  EXPECT_EQ(Names(), "NEW_P$_0 NEW_P$_1 NEW_P$_2");
  EXPECT_EQ(g->CommandKind(), skInsert);

  params.Clear();
  opts->upd.SetUpdateMode(upWhereKeyOnly);
  g->SetRow(row);
  EXPECT_EQ(g->GenerateDelete(), "DELETE FROM T WHERE ID = ?");
  EXPECT_EQ(Names(), "OLD_P$_0");

  params.Clear();
  // A second generator for the select. It uses the table alias A for the columns and gets only the
  // key parameter under key-only mode.
  auto s = Make();
  s->SetRow(row);
  s->SetSelectColumns({scOthers});
  EXPECT_EQ(s->GenerateSelect(), "SELECT A.ID, A.A, A.B FROM T A WHERE A.ID = ?");
  EXPECT_EQ(Names(), "OLD_P$_0");
}

TEST_F(Gen, WorkedExampleWithIdentity) {
  MakeTable(true);
  TQKPtr<TFakeMeta> meta(new TFakeMeta());
  meta->refreshInBatch = true;
  TQKPtr<TDriverGen> g(new TDriverGen(TQKPtr<IQKPhysConnectionMetadata>(meta.Get())));
  g->SetTable(t);
  g->SetParams(&params);
  g->SetOptions(opts.Get());
  // With scAfterInsert and the batch refresh switched on, the select is only the identity
  // expression. The insert then leaves ID out and has that select appended by TDriverGen.
  g->SetSelectColumns({scOthers, scAfterInsert});
  EXPECT_EQ(g->GenerateSelect(), "SELECT X AS ID");
  g->SetSelectColumns({});
  EXPECT_EQ(g->GenerateInsert(), "INSERT INTO T (A, B) VALUES (?, ?); SELECT X AS ID");
  EXPECT_EQ(g->CommandKind(), skInsert);
}

// Generating twice without clearing adds "#1" to names that already exist. The third parameter,
// NEW_P$_1#1, gets the one-based Position 3 and the string type of A, while OLD_P$_0 takes ID's
// integer type.
TEST_F(Gen, ParameterNamesAndDeduplication) {
  MakeTable();
  TQKDatSRow* row = ChangedRow(false);
  opts->upd.SetUpdateMode(upWhereKeyOnly);
  auto g = Make();
  g->SetRow(row);
  g->GenerateUpdate();
  g->GenerateUpdate();
  EXPECT_EQ(Names(), "NEW_P$_1 OLD_P$_0 NEW_P$_1#1 OLD_P$_0#1");
  EXPECT_EQ(params[2].Position, 3);
  EXPECT_EQ(params[2].ParamType, ptInput);
  EXPECT_EQ(params[2].DataType, ftString);
  EXPECT_EQ(params[1].DataType, ftInteger);

  params.Clear();
  // Column-based names use the column name itself, NEW_A and OLD_ID, and appear as named markers
  // even under the default metadata.
  g->SetGenOptions({goParamsByColumn});
  EXPECT_EQ(g->GenerateUpdate(), "UPDATE T SET A = :NEW_A WHERE ID = :OLD_ID");

  params.Clear();
  TQKPtr<TFakeMeta> named(new TFakeMeta());
  // Named markers keep the generated P$ names and only change the marker form.
  named->marker = pmNamed;
  auto n = Make(TQKPtr<IQKPhysConnectionMetadata>(named.Get()));
  n->SetRow(row);
  EXPECT_EQ(n->GenerateUpdate(), "UPDATE T SET A = :NEW_P$_1 WHERE ID = :OLD_P$_0");
}

// Seven integer columns, with only the first a key. The expected text breaks lines with CR LF,
// indents continuation lines by two blanks and puts three assignments on each full line.
TEST_F(Gen, LineBreaksWrapAtSixtyCharacters) {
  t = mgr.Tables().Add("W");
  t->SetSourceName("W");
  for (int i = 1; i <= 7; ++i) {
    std::string n = "COLUMN_NUMBER_0" + std::to_string(i);
    TQKDatSColumn* c = t->Columns().Add(n, dtInt32);
    c->SetSourceName(n);
    c->SetAttributes({caSearchable});
    c->SetOptions(i == 1 ? TQKDataOptions{coInKey, coInWhere, coInUpdate} : TQKDataOptions{coInUpdate});
  }
  opts->upd.SetUpdateMode(upWhereKeyOnly);
  auto g = Make();
  g->SetGenOptions({goLineBreaks});
  EXPECT_EQ(g->GenerateUpdate(),
            "UPDATE W\r\n"
            "SET COLUMN_NUMBER_01 = ?, COLUMN_NUMBER_02 = ?, COLUMN_NUMBER_03 = ?,\r\n"
            "  COLUMN_NUMBER_04 = ?, COLUMN_NUMBER_05 = ?, COLUMN_NUMBER_06 = ?,\r\n"
            "  COLUMN_NUMBER_07 = ?\r\n"
            "WHERE COLUMN_NUMBER_01 = ?");
}

// Before each case, the loop rebuilds table T, clears the parameters and restores the default
// update options, so no case sees another case's changes.
TEST_F(Gen, TableOfShapes) {
  struct Case {
    const char* name;
    std::function<std::string(Gen&)> run;
    std::string expected;
    int code;
  };
  auto row = [](Gen& f) { return f.ChangedRow(false); };
  const Case cases[] = {
      {"key-only falls back to every WHERE column",
       [&](Gen& f) {
         // Taking coInKey away from ID leaves no key columns, so key-only mode uses every column
         // marked coInWhere.
         f.t->Columns()[0]->SetOptions({coInWhere, coInUpdate});
         f.opts->upd.SetUpdateMode(upWhereKeyOnly);
         auto g = f.Make();
         g->SetRow(row(f));
         return g->GenerateDelete();
       },
       "DELETE FROM T WHERE ID = ? AND A = ? AND B = ?", 0},
      {"no WHERE column raises 329",
       [&](Gen& f) {
         // No column keeps coInWhere.
         for (int i = 0; i < 3; ++i) f.t->Columns()[i]->SetOptions({coInUpdate});
         auto g = f.Make();
         return g->GenerateDelete();
       },
       "", 329},
      {"nothing changed: empty update",
       [&](Gen& f) {
         // Accepting after the edit leaves no change, so the update text is empty and no error is
         // raised.
         TQKDatSRow* r = row(f);
         r->AcceptChanges();
         auto g = f.Make();
         g->SetRow(r);
         return g->GenerateUpdate();
       },
       "", 0},
      {"quote characters doubled",
       [&](Gen& f) {
         // As the expected text shows, the quoted names come out upper-cased, and the embedded
         // double quote is doubled: a"b becomes "A""B".
         f.t->Columns()[1]->SetSourceName("a\"b");
         f.t->SetSourceName("my tab");
         f.opts->upd.SetUpdateMode(upWhereKeyOnly);
         auto g = f.Make();
         g->SetGenOptions({goQuoteColumns, goQuoteTable});
         g->SetRow(row(f));
         return g->GenerateUpdate();
       },
       "UPDATE \"MY TAB\" SET \"A\"\"B\" = ? WHERE \"ID\" = ?", 0},
      {"mapped table, excluded column",
       [&](Gen& f) {
         auto g = f.Make();
         TQKPtr<TMapping> m(new TMapping());
         g->SetMappingHandler(m.Get());
         g->SetSelectColumns({scOthers});
         f.opts->upd.SetUpdateMode(upWhereAll);
         g->SetRow(row(f));
         return g->GenerateSelect();
       },
       "SELECT A.ID, A.A FROM MAPPED A WHERE A.ID = ? AND A.A = ?", 0},
      {"refresh after update locates by current keys, skips row versions",
       [&](Gen& f) {
         // B becomes a row-version column and is the only one selected back. The row is located by
         // ID's current value, so the single parameter is NEW_P$_0, not an old value.
         f.t->Columns()[2]->SetAttributes({caSearchable, caRowVersion});
         f.opts->upd.SetUpdateMode(upWhereAll);
         auto g = f.Make();
         g->SetSelectColumns({scOthers, scAfterUpdate});
         g->SetRow(row(f));
         std::string s = g->GenerateSelect();
         return s + " " + f.Names();
       },
       "SELECT A.B FROM T A WHERE A.ID = ? NEW_P$_0", 0},
      {"empty select list: empty text",
       [&](Gen& f) {
         auto g = f.Make();
         // T has no blob columns, so the select list is empty and so is the text.
         g->SetSelectColumns({scBlobs});
         return g->GenerateSelect();
       },
       "", 0},
      {"optimistic lock",
       [&](Gen& f) {
         f.opts->upd.SetLockMode(lmOptimistic);
         f.opts->upd.SetUpdateMode(upWhereKeyOnly);
         auto g = f.Make();
         g->SetSelectColumns({scOthers});
         g->SetRow(row(f));
         return g->GenerateLock();
       },
       "SELECT A.ID, A.A, A.B FROM T A WHERE A.ID = ?", 0},
      {"pessimistic lock without a lock statement raises 303",
       [&](Gen& f) {
         f.opts->upd.SetLockMode(lmPessimistic);
         return f.Make()->GenerateLock();
       },
       "", 303},
      {"driver lock statement",
       [&](Gen& f) {
         f.opts->upd.SetLockMode(lmPessimistic);
         // No row or parameter list is set. The result is whatever the driver's lock statement
         // returns.
         TQKPtr<TDriverGen> g(new TDriverGen(TQKPtr<IQKPhysConnectionMetadata>(new TFakeMeta())));
         g->SetTable(f.t);
         g->SetOptions(f.opts.Get());
         g->lock = "SELECT 1 FOR UPDATE";
         return g->GenerateLock();
       },
       "SELECT 1 FOR UPDATE", 0},
      {"delete all", [&](Gen& f) { return f.Make()->GenerateDeleteAll(false); }, "DELETE FROM T", 0},
      {"truncate", [&](Gen& f) { return f.Make()->GenerateDeleteAll(true); }, "TRUNCATE TABLE T", 0},
      {"savepoint unsupported", [&](Gen& f) { return f.Make()->GenerateSavepoint("S"); }, "", 303},
      {"unlock", [&](Gen& f) { return f.Make()->GenerateUnlock(); }, "", 0},
      {"no update table raises 330",
       [&](Gen& f) {
         // An empty source name leaves no table to update.
         f.t->SetSourceName("");
         return f.Make()->GenerateDeleteAll(false);
       },
       "", 330},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.Tables().Clear();
    params.Clear();
    opts->upd.RestoreDefaults();
    MakeTable();
    std::string out;
    int code = 0;
    // out stays empty when run throws, which is why every error case expects "".
    try {
      out = c.run(*this);
    } catch (const EQKException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.expected);
  }
}

// Each case pairs an insert-defaults kind with whether the columns allow NULL. A row in which
// nothing was set must become one of three default-insert shapes, or raise 303.
TEST_F(Gen, InsertWithoutValues) {
  struct Case {
    TQKPhysInsertDefaultsKind kind;
    bool nullable;
    const char* expected;
    int code;
  } cases[] = {
      {idDefaultValues, true, "INSERT INTO T DEFAULT VALUES", 0},
      {idDefaultColumn, true, "INSERT INTO T (A) VALUES (DEFAULT)", 0},
      {idNullColumn, true, "INSERT INTO T (A) VALUES (NULL)", 0},
      {idNullColumn, false, "", 303},
      {idDefaultColumn, false, "", 303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    mgr.Tables().Clear();
    MakeTable();
    // The options drop coAllowNull. The attributes still carry caAllowNull.
    if (!c.nullable)
      for (int i = 0; i < 3; ++i) t->Columns()[i]->SetOptions({coInUpdate, coInWhere});
    TQKPtr<TFakeMeta> meta(new TFakeMeta());
    meta->insertDefaults = c.kind;
    auto g = Make(TQKPtr<IQKPhysConnectionMetadata>(meta.Get()));
    // The row is never added to the table, and the test frees it itself at the end of each case.
    TQKDatSRow* r = t->NewRow();  // every value NULL: nothing changed
    g->SetRow(r);
    std::string out;
    int code = Code([&] { out = g->GenerateInsert(); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.expected);
    r->Free();
  }
}

// The path is split at its last slash, and each part is bound as a parameter. The text shows only
// the two markers, while "dir')--" travels as a parameter value.
TEST_F(Gen, FileLocatorBindsDirectoryAndName) {
  t = mgr.Tables().Add("F");
  t->SetSourceName("F");
  TQKDatSColumn* c = t->Columns().Add("F", dtHBFile);
  c->SetSourceName("F");
  c->SetSourceDataType(dtHBFile);
  c->SetOptions({coInUpdate});
  TQKDatSRow* r = t->NewRow();
  std::string path = "dir')--/x.txt";
  r->SetValue("F", TQKValue(path));
  t->AddRow(r);
  auto g = Make(TQKPtr<IQKPhysConnectionMetadata>(new TLocatorMeta()));
  g->SetRow(r);
  EXPECT_EQ(g->GenerateInsert(), "INSERT INTO F (F) VALUES (BFILENAME(?, ?))");
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params[0].Name, "BFDIR_P$_0");
  EXPECT_EQ(params[0].AsString(), "dir')--");
  EXPECT_EQ(params[1].AsString(), "x.txt");
  EXPECT_TRUE(g->HasHBlobs());
}

}  // namespace
