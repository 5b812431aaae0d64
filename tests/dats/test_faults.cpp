// Guards of faults the storage had: string slots wider than 16 bits, views and
// relations after column changes, case and locale changes re-sorting views,
// calculated columns refused at compile time, all-or-nothing adds, rejects
// and their cascades, and cascaded accepts of rows in an edit.
#include <clocale>

#include "dats_test_support.h"
#include "expr/nzQKStanExpr.h"

namespace qk::test {
namespace {

std::vector<int32_t> Ids(TQKDatSView* v) {
  std::vector<int32_t> r;
  for (int i = 0; i < v->Rows().Count(); ++i) r.push_back(IdOf(v->Rows()[i]));
  return r;
}

// ---------------------------------------------------------------------------
// Columns
// ---------------------------------------------------------------------------
// A string column whose inline slot would need more than 16 bits goes out
// of line; writing one row must leave its neighbours intact.
TEST(DatSFaults, WideStringSlotsDoNotWrapAt16Bits) {
  struct TCase {
    TQKDataType type;
    int32_t size;
  };
  for (TCase c : {TCase{dtAnsiString, 65533}, TCase{dtAnsiString, 65535}, TCase{dtByteString, 65534},
                  TCase{dtWideString, 40000}}) {
    SCOPED_TRACE(std::string(QKDataTypeName(c.type)) + " " + std::to_string(c.size));
    TQKDatSManager m;
    TQKDatSTable* t = m.Tables().Add("T");
    t->Columns().SetMaxInlineStringSize(65535);
    t->Columns().Add("ID", dtInt32);
    t->Columns().Add("S", c.type, c.size);
    std::vector<TQKDatSRow*> rows;
    for (int32_t i = 0; i < 3; ++i) {
      TQKDatSRow* r = t->NewRow();
      r->SetData(0, &i);
      t->AddRow(r);
      rows.push_back(r);
    }
    std::string text(64, 'x');
    std::u16string wide(64, u'x');
    rows[1]->BeginEdit();
    if (c.type == dtWideString)
      rows[1]->SetData(1, wide.data(), wide.size());
    else
      rows[1]->SetData(1, text.data(), text.size());
    rows[1]->EndEdit();
    EXPECT_TRUE(t->Columns()[1]->IsBlob());
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(IdOf(rows[size_t(i)]), i);
    EXPECT_TRUE(rows[2]->IsNull(1));
    const void* d;
    uint32_t len = 0;
    ASSERT_TRUE(rows[1]->GetData(1, rvDefault, d, len));
    EXPECT_EQ(len, 64u);
  }
}

// ---------------------------------------------------------------------------
// Views and relations after column changes
// ---------------------------------------------------------------------------
TEST(DatSFaults, SortedViewsFollowAddedAndRemovedColumns) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  t->Columns().Add("X", dtInt32);
  t->Columns().Add("ID", dtInt32);
  TQKDatSView* v = TQKDatSView::Create(t, "V", 0, true);
  v->AddSort("ID");
  // X goes (ID moves from position 1 to 0) and Name arrives at position 1,
  // where the sort found ID when it was activated.
  t->Columns().Delete(0);
  t->Columns().Add("Name", dtAnsiString, 10);
  ASSERT_EQ(t->Columns().FindColumn("ID")->Index(), 0);
  for (int32_t id : {3, 1, 2}) {
    TQKDatSRow* r = t->NewRow();
    std::string name = "n" + std::to_string(10 - id);  // names order against the ids
    r->SetData(0, &id);
    r->SetData(1, name.data(), name.size());
    t->AddRow(r);
  }
  std::vector<int32_t> ids;
  for (int i = 0; i < v->Rows().Count(); ++i) ids.push_back(v->Rows()[i]->GetValue("ID").AsInt32());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
}

TEST(DatSFaults, RelationsFollowColumnRenamesAndRemovals) {
  TQKDatSManager m;
  TQKDatSTable* p = MakeSimpleTable(m, "P");
  TQKDatSTable* c = MakeSimpleTable(m, "C");
  c->Columns().Add("PID", dtInt32);
  TQKDatSRelation* r = m.Relations().AddKeyed("R", p, "ID", c, "PID");
  ASSERT_TRUE(r->Complete());
  c->Columns().FindColumn("PID")->SetName("ParentID");
  EXPECT_EQ(r->ChildColumnNames(), "ParentID");
  ASSERT_EQ(r->ChildColumns().Count(), 1);
  EXPECT_EQ(r->ChildColumns()[0], c->Columns().FindColumn("ParentID"));
  EXPECT_TRUE(r->Complete());
  // A removed column leaves no pointer behind.
  c->Columns().Delete(c->Columns().FindColumn("ParentID")->Index());
  EXPECT_EQ(r->ChildColumns().Count(), 0);
  EXPECT_EQ(r->ChildColumnNames(), "");
  EXPECT_FALSE(r->Complete());
  EXPECT_EQ(r->ChildColumn(), nullptr);
}

// ---------------------------------------------------------------------------
// Case and locale
// ---------------------------------------------------------------------------
TEST(DatSFaults, CaseRuleAndLocaleChangesReSortViews) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  FetchRow(t, 1, "b", 0);
  FetchRow(t, 2, "A", 0);
  FetchRow(t, 3, "a", 0);
  FetchRow(t, 4, "B", 0);
  TQKDatSView* v = t->Select({}, "Name");
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 4, 3, 1}));  // by code: A B a b
  t->SetCaseSensitive(false);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 3, 1, 4}));  // A a b B (stable)
  // An insert lands where the case rule puts it.
  InsertRow(t, 5, "a", 0);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 3, 5, 1, 4}));
  t->SetCaseSensitive(true);
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{2, 4, 3, 5, 1}));
}

TEST(DatSFaults, LocaleChangeReSortsWideViews) {
  if (!QKDatSCollationAvailable()) GTEST_SKIP() << "built without a collation library (ICU)";
  std::string saved = std::setlocale(LC_COLLATE, nullptr);
  ASSERT_NE(std::setlocale(LC_COLLATE, "C.UTF-8"), nullptr);
  QKDatSSetDefaultCollationLocale({});
  {
    TQKDatSManager m;
    TQKDatSTable* t = m.Tables().Add("W");
    t->Columns().Add("ID", dtInt32);
    t->Columns().Add("S", dtWideString, 20);
    int32_t id = 0;
    for (const char16_t* w : {u"z", u"\u00e4", u"a"}) {
      TQKDatSRow* r = t->NewRow();
      ++id;
      r->SetData(0, &id);
      r->SetValue(1, TQKValue(std::u16string_view(w)));
      t->AddRow(r);
    }
    TQKDatSView* v = t->Select({}, "S");
    EXPECT_EQ(Ids(v), (std::vector<int32_t>{3, 1, 2}));  // code points: a z ä
    t->SetLocale(0x0407);                                  // German: a ä z
    EXPECT_EQ(Ids(v), (std::vector<int32_t>{3, 2, 1}));
  }
  std::setlocale(LC_COLLATE, saved.c_str());
  QKDatSSetDefaultCollationLocale({});
}

// ---------------------------------------------------------------------------
// Adds are all or nothing
// ---------------------------------------------------------------------------
TEST(DatSFaults, CalculatedColumnOfAnUnstorableTypeIsRefusedAtCompile) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  t->Columns().Add("A", dtInt32);
  TQKDatSColumn* g = t->Columns().Add("G", dtGUID);
  g->SetExpression("A + 1");  // a number never becomes a GUID
  EXPECT_EQ(ErrorCode([&] { t->NewRow(); }), ecDatSIncompatibleValue);
  EXPECT_EQ(t->Rows().Count(), 0);
  EXPECT_EQ(t->LiveRowCount(), 0);
  // Texts may hold numbers: accepted at compile, checked per value.
  g->SetExpression({});
  TQKDatSColumn* n = t->Columns().Add("N", dtInt32);
  n->SetExpression("'abc'");
  TQKDatSRow* r = t->NewRow();
  EXPECT_EQ(ErrorCode([&] { t->AddRow(r); }), ecDatSIncompatibleValue);
  // The failed add left nothing behind: no row, no journal entry.
  EXPECT_EQ(t->Rows().Count(), 0);
  EXPECT_FALSE(t->Journal().HasChanges(t));
  EXPECT_EQ(t->LiveRowCount(), 0);
}

TEST(DatSFaults, AddIsUndoneWhenAViewFilterRaises) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSView* all = t->Select({}, "ID");
  TQKDatSView* v = t->Select();
  TQKDatSMechFilter* f = v->AddFilter({}, {}, [](TQKDatSMechFilter*, TQKDatSRow* r, int) -> bool {
    if (IdOf(r) == 13) throw EQKError("filter failed");
    return true;
  });
  ASSERT_NE(f, nullptr);
  InsertRow(t, 1, "a", 0);
  EXPECT_THROW(InsertRow(t, 13, "x", 0), EQKError);
  EXPECT_EQ(t->Rows().Count(), 1);
  EXPECT_EQ(t->Journal().Count(), 1);
  EXPECT_EQ(Ids(all), (std::vector<int32_t>{1}));
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{1}));
  EXPECT_EQ(t->LiveRowCount(), 1);  // AddRow freed the refused row
  v->Rebuild();
  EXPECT_EQ(Ids(v), (std::vector<int32_t>{1}));
}

// ---------------------------------------------------------------------------
// Rejects and cascades
// ---------------------------------------------------------------------------
// P(ID) <- C(PID) with a cascading accept/reject, and C(ID) <- G(CID) with a
// restricting delete and no cascade of accept/reject.
struct TThreeLevels {
  TQKDatSManager m;
  TQKDatSTable* p;
  TQKDatSTable* c;
  TQKDatSTable* g;
  TThreeLevels() {
    p = MakeSimpleTable(m, "P");
    c = MakeSimpleTable(m, "C");
    c->Columns().Add("PID", dtInt32);
    g = MakeSimpleTable(m, "G");
    g->Columns().Add("CID", dtInt32);
    c->Constraints().AddFK("FK_C_P", p, "ID", "PID");
    TQKDatSForeignKeyConstraint* fk = g->Constraints().AddFK("FK_G_C", c, "ID", "CID");
    fk->SetDeleteRule(rlRestrict);
    fk->SetCascadeAcceptReject(false);
  }
  static TQKDatSRow* Insert(TQKDatSTable* t, int32_t id, int32_t key) {
    TQKDatSRow* r = t->NewRow();
    r->SetData(0, &id);
    r->SetData(3, &key);
    return t->AddRow(r);
  }
};

TEST(DatSFaults, FailedRejectCascadeKeepsEveryRow) {
  TThreeLevels s;
  TQKDatSRow* parent = InsertRow(s.p, 1, "p", 0);
  TQKDatSRow* c1 = TThreeLevels::Insert(s.c, 10, 1);
  TQKDatSRow* c2 = TThreeLevels::Insert(s.c, 11, 1);
  TThreeLevels::Insert(s.g, 100, 11);  // holds c2 back
  EXPECT_EQ(ErrorCode([&] { parent->RejectChanges(); }), ecDatSChildRowsFound);
  // Nothing was lost: both children are still in their table as inserted.
  ASSERT_EQ(s.c->Rows().Count(), 2);
  EXPECT_EQ(s.c->Rows()[0], c1);
  EXPECT_EQ(s.c->Rows()[1], c2);
  EXPECT_EQ(c1->State(), rsInserted);
  EXPECT_EQ(IdOf(c1), 10);
  EXPECT_EQ(parent->State(), rsInserted);
  EXPECT_EQ(s.c->DefaultView()->Rows().Count(), 2);
  EXPECT_EQ(s.c->Journal().Count(), 2);
  // Once the grandchild goes, the reject runs through.
  s.g->Rows()[0]->RejectChanges();
  parent->RejectChanges();
  EXPECT_EQ(s.c->Rows().Count(), 0);
  EXPECT_EQ(s.p->Rows().Count(), 0);
}

TEST(DatSFaults, RejectDoesNotRestoreAKeyAnotherRowHolds) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  t->Constraints().AddUK("PK", "ID", true);
  TQKDatSRow* a = FetchRow(t, 1, "a", 0);
  TQKDatSRow* b = FetchRow(t, 2, "b", 0);
  // a moves to key 3, then another row takes key 1.
  a->BeginEdit();
  int32_t three = 3;
  a->SetData(0, &three);
  a->EndEdit();
  InsertRow(t, 1, "new", 0);
  EXPECT_EQ(ErrorCode([&] { a->RejectChanges(); }), ecDatSDuplicateKey);
  EXPECT_EQ(a->State(), rsModified);
  EXPECT_EQ(IdOf(a), 3);
  // A deleted row whose key was taken meanwhile stays deleted too.
  b->Delete();
  InsertRow(t, 2, "again", 0);
  EXPECT_EQ(ErrorCode([&] { b->RejectChanges(); }), ecDatSDuplicateKey);
  EXPECT_EQ(b->State(), rsDeleted);
}

TEST(DatSFaults, CascadedAcceptReachesAChildInAnOpenEdit) {
  TQKDatSManager m;
  TQKDatSTable* p = MakeSimpleTable(m, "P");
  TQKDatSTable* c = MakeSimpleTable(m, "C");
  c->Columns().Add("PID", dtInt32);
  c->Constraints().AddFK("FK", p, "ID", "PID");
  TQKDatSRow* parent = InsertRow(p, 1, "p", 0);
  TQKDatSRow* kid = TThreeLevels::Insert(c, 10, 1);
  TQKDatSRow* other = TThreeLevels::Insert(c, 11, 1);
  // The child-side index is first built while the edit is open.
  kid->BeginEdit();
  parent->AcceptChanges();
  EXPECT_EQ(parent->State(), rsUnchanged);
  EXPECT_EQ(other->State(), rsUnchanged);
  EXPECT_EQ(kid->State(), rsUnchanged);
}

}  // namespace
}  // namespace qk::test
