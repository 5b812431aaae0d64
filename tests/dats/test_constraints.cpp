// Constraints (unique, check, foreign keys with their rules and cascades,
// all-or-nothing on failure) and relations.
#include "dats_test_support.h"

namespace qk::test {
namespace {

// P(ID not null, Name, Amount) and C(ID not null, Name, Amount, PID) with a
// foreign key C.PID -> P.ID.
struct TParentChild {
  TQKDatSManager m;
  TQKDatSTable* p;
  TQKDatSTable* c;
  TQKDatSForeignKeyConstraint* fk;
  TParentChild() {
    p = MakeSimpleTable(m, "P");
    c = MakeSimpleTable(m, "C");
    c->Columns().Add("PID", dtInt32);
    fk = c->Constraints().AddFK("FK_C_P", p, "ID", "PID");
  }
  TQKDatSRow* Child(int32_t id, int32_t pid, std::string_view name = "c", bool fetched = true) {
    return AddKeyed(c, id, pid, name, fetched);
  }
  // A row of a table with ID, Name, Amount and a fourth key column: every
  // value is set before the row is added.
  static TQKDatSRow* AddKeyed(TQKDatSTable* t, int32_t id, int32_t key, std::string_view name, bool fetched) {
    if (fetched) t->BeginLoad(ldFetch);
    TQKDatSRow* r = t->NewRow(!fetched);
    r->SetData(0, &id);
    r->SetData(1, name.data(), name.size());
    r->SetData(3, &key);
    t->AddRow(r);
    if (fetched) t->EndLoad();
    return r;
  }
};

int32_t Pid(TQKDatSRow* r) {
  TQKValue v = r->GetValue(3);
  return v.IsNull() ? -1 : v.AsInt32();
}

void SetId(TQKDatSRow* r, int32_t id) {
  r->BeginEdit();
  r->SetData(0, &id);
  r->EndEdit();
}

TEST(DatSConstraint, UniqueKeys) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSUniqueConstraint* uk = t->Constraints().AddUK("UK_Name", "Name");
  InsertRow(t, 1, "abc", 0);
  EXPECT_EQ(ErrorCode([&] { InsertRow(t, 2, "abc", 0); }), ecDatSDuplicateKey);
  InsertRow(t, 3, "ABC", 0);  // case-sensitive
  // NULL keys are duplicates of each other.
  TQKDatSRow* n1 = t->NewRow();
  int32_t id = 4;
  n1->SetData(0, &id);
  t->AddRow(n1);
  TQKDatSRow* n2 = t->NewRow();
  id = 5;
  n2->SetData(0, &id);
  EXPECT_EQ(ErrorCode([&] { t->AddRow(n2); }), ecDatSDuplicateKey);
  // An edit that collides; the row keeps its values and stays in edit.
  TQKDatSRow* r3 = t->Rows()[1];
  r3->BeginEdit();
  r3->SetData(1, "abc", 3);
  EXPECT_EQ(ErrorCode([&] { r3->EndEdit(); }), ecDatSDuplicateKey);
  EXPECT_EQ(r3->State(), rsEditing);
  r3->CancelEdit();
  // An edit that keeps the key passes (the row does not collide with itself).
  r3->BeginEdit();
  double a = 5;
  r3->SetData(2, &a);
  r3->EndEdit();
  // Without case: "abc" and "ABC" collide; the text of Message replaces the default.
  uk->SetOptions({soUnique, soNoCase});
  EXPECT_FALSE(uk->Enforce());
  EXPECT_EQ(ErrorCode([&] { uk->SetEnforce(true); }), 0);
  uk->SetMessage("Names must be unique");
  try {
    InsertRow(t, 6, "aBc", 0);
    ADD_FAILURE() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecDatSDuplicateKey);
    EXPECT_EQ(std::string(e.what()), "[Qorvik][DatS]-15. Names must be unique");
  }
  // A key without columns: error 34, Enforce off.
  TQKDatSUniqueConstraint* bad = nullptr;
  EXPECT_EQ(ErrorCode([&] { bad = t->Constraints().AddUK("UK_None", ""); }), ecDatSInvalidUniqueKey);
  EXPECT_EQ(t->Constraints().FindByName("UK_None"), nullptr);
  (void)bad;
}

TEST(DatSConstraint, PrimaryKeysAndTheColumnOptionUnique) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  TQKDatSColumn* k = t->Columns().Add("K", dtInt32);
  k->SetAutoIncrementFull(true);
  TQKDatSColumn* code = t->Columns().Add("Code", dtInt32);
  t->Constraints().AddUK("PK", "K", true);
  EXPECT_TRUE(k->Options().Has(coInKey));
  EXPECT_TRUE(k->AllowNull());  // auto-increment keeps caAllowNull
  TQKDatSUniqueConstraint* pk2 = t->Constraints().AddUK("PK2", "Code", true);
  EXPECT_FALSE(code->AllowNull());
  pk2->SetEnforce(false);
  EXPECT_TRUE(code->AllowNull());
  EXPECT_FALSE(code->Options().Has(coInKey));
  // coUnique reuses an existing one-column constraint by enabling it.
  TQKDataOptions o = code->Options();
  code->SetOptions(o.Include(coUnique));
  EXPECT_TRUE(pk2->Enforce());
  EXPECT_EQ(t->Constraints().Count(), 2);
  code->SetOptions(o.Exclude(coUnique));
  EXPECT_EQ(t->Constraints().FindUnique("Code"), nullptr);
  code->SetOptions(o.Include(coUnique));
  ASSERT_NE(t->Constraints().FindUnique("Code"), nullptr);
  int32_t v = 7;
  TQKDatSRow* r = t->NewRow();
  r->SetData(1, &v);
  t->AddRow(r);
  TQKDatSRow* r2 = t->NewRow();
  r2->SetData(1, &v);
  EXPECT_EQ(ErrorCode([&] { t->AddRow(r2); }), ecDatSDuplicateKey);
}

TEST(DatSConstraint, CheckConstraintsRowAndColumnLevel) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  t->Constraints().AddCheck("CK_Amount", "Amount >= 0");
  InsertRow(t, 1, "a", 5);
  EXPECT_EQ(ErrorCode([&] { InsertRow(t, 2, "b", -1); }), ecDatSCheckViolated);
  // A NULL result counts as violated.
  TQKDatSRow* r = t->NewRow();
  int32_t id = 3;
  r->SetData(0, &id);
  EXPECT_EQ(ErrorCode([&] { t->AddRow(r); }), ecDatSCheckViolated);
  // Column level: runs on every change and sees the new value before it is stored.
  t->Constraints().AddCheck("CK_Name", "Name <> 'bad'", true, "no bad names");
  TQKDatSRow* a = t->Rows()[0];
  a->BeginEdit();
  try {
    a->SetData(1, "bad", 3);
    ADD_FAILURE() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecDatSCheckViolated);
    EXPECT_EQ(std::string(e.what()), "[Qorvik][DatS]-5. no bad names");
  }
  EXPECT_EQ(NameOf(a), "a");
  a->SetData(1, "good", 4);
  a->EndEdit();
  // With the manager's EnforceConstraints off nothing runs.
  m.SetEnforceConstraints(false);
  InsertRow(t, 4, "bad", -5);
  m.SetEnforceConstraints(true);
  // During a fetch no constraint runs.
  FetchRow(t, 5, "x", -7);
  EXPECT_EQ(t->Rows().Count(), 3);
  // An invalid expression at activation: Enforce off and the engine's error.
  EXPECT_THROW(t->Constraints().AddCheck("CK_Bad", "Nope > 0"), EQKException);
}

// A check constraint that counts how often one was freed.
struct TCountedCheck : TQKDatSCheckConstraint {
  static inline int freed = 0;
  TCountedCheck(std::string_view name, std::string_view expression) {
    SetName(name);
    SetExpression(expression);
  }
  ~TCountedCheck() override { ++freed; }
};

TEST(DatSConstraint, ConstraintsOfTheCallerAreTakenOverAndFreedWhenAddingFails) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TCountedCheck::freed = 0;
  TCountedCheck* ck = t->Constraints().AddConstraint(std::make_unique<TCountedCheck>("CK", "Amount >= 0"));
  EXPECT_TRUE(ck->Active());
  InsertRow(t, 1, "a", 5);
  EXPECT_EQ(ErrorCode([&] { InsertRow(t, 2, "b", -1); }), ecDatSCheckViolated);
  // The name is taken: the insert fails and the new constraint is freed.
  EXPECT_EQ(ErrorCode([&] { t->Constraints().AddConstraint(std::make_unique<TCountedCheck>("ck", "Amount < 9")); }),
            ecDatSDuplicateName);
  EXPECT_EQ(TCountedCheck::freed, 1);
  // Enabling fails (no such column): it leaves the list again and is freed.
  EXPECT_THROW(t->Constraints().AddConstraint(std::make_unique<TCountedCheck>("CK2", "Nope > 0")), EQKException);
  EXPECT_EQ(TCountedCheck::freed, 2);
  ASSERT_EQ(t->Constraints().Count(), 1);
  EXPECT_EQ(t->Constraints()[0], ck);
  t->Constraints().Remove(ck);
  EXPECT_EQ(TCountedCheck::freed, 3);
  // The storage's own adds free what a failing insert made (the sanitizer
  // build reports a leak otherwise): a unique key on no column, a relation
  // under a taken name.
  EXPECT_EQ(ErrorCode([&] { t->Constraints().AddUK("UK", "Nope"); }), ecDatSObjectNotFound);
  EXPECT_EQ(t->Constraints().Count(), 0);
  TQKDatSTable* c = MakeSimpleTable(m, "C");
  m.Relations().AddKeyed("R", t, "ID", c, "ID");
  EXPECT_EQ(ErrorCode([&] { m.Relations().AddKeyed("r", t, "ID", c, "ID"); }), ecDatSDuplicateName);
  EXPECT_EQ(m.Relations().Count(), 1);
}

TEST(DatSConstraint, ForeignKeyChildChecksAndRules) {
  TParentChild pc;
  FetchRow(pc.p, 1, "p1", 0);
  FetchRow(pc.p, 2, "p2", 0);
  pc.Child(10, 1, "c", false);
  EXPECT_EQ(ErrorCode([&] { pc.Child(11, 9, "c", false); }), ecDatSNoParentRow);
  pc.fk->SetSkipNullKeys(true);
  TQKDatSRow* orphan = pc.c->NewRow();
  int32_t id = 12;
  orphan->SetData(0, &id);
  pc.c->AddRow(orphan);  // NULL key skipped
  pc.fk->SetSkipNullKeys(false);

  struct Case {
    TQKDatSConstraintRule rule;
    int error;
    std::vector<int32_t> pidsAfter;  // -1 NULL, -2 row deleted
  };
  const Case cases[] = {{rlCascade, 0, {-2, -2, 2}}, {rlSetNull, 0, {-1, -1, 2}}, {rlRestrict, 17, {1, 1, 2}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.rule));
    TParentChild f;
    TQKDatSRow* p1 = FetchRow(f.p, 1, "p1", 0);
    FetchRow(f.p, 2, "p2", 0);
    TQKDatSRow* kids[] = {f.Child(10, 1), f.Child(11, 1), f.Child(12, 2)};
    f.fk->SetDeleteRule(k.rule);
    EXPECT_EQ(ErrorCode([&] { p1->Delete(); }), k.error);
    EXPECT_EQ(p1->State(), k.error ? rsUnchanged : rsDeleted);
    for (int i = 0; i < 3; ++i) {
      int32_t want = k.pidsAfter[size_t(i)];
      if (want == -2)
        EXPECT_EQ(kids[i]->State(), rsDeleted);
      else
        EXPECT_EQ(Pid(kids[i]), want);
    }
  }

  // Update rules: cascade carries the new key; restrict refuses.
  TParentChild u;
  TQKDatSRow* p = FetchRow(u.p, 1, "p", 0);
  TQKDatSRow* k1 = u.Child(10, 1);
  SetId(p, 5);
  EXPECT_EQ(Pid(k1), 5);
  EXPECT_EQ(k1->State(), rsModified);
  u.fk->SetUpdateRule(rlRestrict);
  u.fk->SetChildRowsMessage("has children");
  p->BeginEdit();
  int32_t six = 6;
  p->SetData(0, &six);
  try {
    p->EndEdit();
    ADD_FAILURE() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(std::string(e.what()), "[Qorvik][DatS]-17. has children");
  }
  p->CancelEdit();

  // Accepting a parent accepts its changed children.
  TParentChild a;
  TQKDatSRow* ap = InsertRow(a.p, 1, "p", 0);
  TQKDatSRow* ac = a.Child(10, 1, "c", false);
  ap->AcceptChanges();
  EXPECT_EQ(ac->State(), rsUnchanged);
  EXPECT_FALSE(a.m.Tables()[1]->HasChanges());
}

TEST(DatSConstraint, DeleteCascadeFindsChildrenByTheCurrentKeyToo) {
  TParentChild f;
  TQKDatSRow* p = FetchRow(f.p, 1, "p", 0);
  TQKDatSRow* old = f.Child(10, 1);
  f.fk->SetUpdateRule(rlSetNull);
  SetId(p, 2);  // Modified; its original key 1 still has a child? set to NULL
  EXPECT_EQ(Pid(old), -1);
  TQKDatSRow* kid = f.Child(11, 2, "new", false);  // under the current key
  ASSERT_EQ(kid->State(), rsInserted);
  p->Delete();
  EXPECT_EQ(f.c->Rows().IndexOf(kid), -1);  // an inserted child goes away entirely
}

// A cascade that fails part-way leaves every child as it was and the parent
// operation fails.
TEST(DatSConstraint, CascadesAreAllOrNothing) {
  TParentChild f;
  TQKDatSTable* g = MakeSimpleTable(f.m, "G");
  g->Columns().Add("CID", dtInt32);
  TQKDatSForeignKeyConstraint* gfk = g->Constraints().AddFK("FK_G_C", f.c, "ID", "CID");
  gfk->SetDeleteRule(rlRestrict);
  TQKDatSRow* p = FetchRow(f.p, 1, "p", 0);
  TQKDatSRow* c1 = f.Child(10, 1);
  TQKDatSRow* c2 = f.Child(11, 1, "ins", false);  // an inserted child: removed, then back
  TQKDatSRow* c3 = f.Child(12, 1);
  TQKDatSRow* gr = TParentChild::AddKeyed(g, 100, 12, "g", true);
  TQKDatSView* cv = f.c->Select({}, "ID");
  const int journal = f.c->Journal().Count();
  EXPECT_EQ(ErrorCode([&] { p->Delete(); }), ecDatSChildRowsFound);
  EXPECT_EQ(p->State(), rsUnchanged);
  EXPECT_EQ(c1->State(), rsUnchanged);
  EXPECT_EQ(c2->State(), rsInserted);
  EXPECT_EQ(c3->State(), rsUnchanged);
  EXPECT_EQ(f.c->Rows().Count(), 3);
  EXPECT_EQ(f.c->Journal().Count(), journal);
  ASSERT_EQ(cv->Rows().Count(), 3);
  EXPECT_EQ(IdOf(cv->Rows()[0]), 10);
  EXPECT_EQ(IdOf(cv->Rows()[1]), 11);
  // Once the grandchild is gone the same delete goes through.
  gr->Delete();
  p->Delete();
  EXPECT_EQ(c1->State(), rsDeleted);
  EXPECT_EQ(c3->State(), rsDeleted);
  EXPECT_EQ(f.c->Rows().IndexOf(c2), -1);

  // An update cascade failing on the second child (its own check).
  TParentChild u;
  u.c->Constraints().AddCheck("CK", "PID <> 5 or Name <> 'bad'");
  TQKDatSRow* up = FetchRow(u.p, 1, "p", 0);
  TQKDatSRow* u1 = u.Child(10, 1, "ok");
  TQKDatSRow* u2 = u.Child(11, 1, "bad");
  up->BeginEdit();
  int32_t five = 5;
  up->SetData(0, &five);
  EXPECT_EQ(ErrorCode([&] { up->EndEdit(); }), ecDatSCheckViolated);
  EXPECT_EQ(Pid(u1), 1);
  EXPECT_EQ(Pid(u2), 1);
  EXPECT_EQ(u1->State(), rsUnchanged);
  EXPECT_EQ(u2->State(), rsUnchanged);
  EXPECT_FALSE(u.c->HasChanges());
  up->CancelEdit();
}

TEST(DatSConstraint, CascadeLoopsAndDefinitions) {
  // A table referring to itself: deleting a row whose child refers back.
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  t->Columns().Add("PID", dtInt32);
  TQKDatSForeignKeyConstraint* self = t->Constraints().AddFK("FK_Self", t, "ID", "PID");
  self->SetSkipNullKeys(true);
  TQKDatSRow* a = TParentChild::AddKeyed(t, 1, 2, "a", true);
  TQKDatSRow* b = TParentChild::AddKeyed(t, 2, 1, "b", true);
  // A chain under b: deleting b deletes every level.
  TQKDatSRow* c = TParentChild::AddKeyed(t, 3, 99, "c", true);
  TQKDatSRow* d = TParentChild::AddKeyed(t, 4, 3, "d", true);
  EXPECT_EQ(ErrorCode([&] { a->Delete(); }), ecDatSCascadeLoop);
  EXPECT_EQ(a->State(), rsUnchanged);
  EXPECT_EQ(b->State(), rsUnchanged);
  TQKDatSRow* top = TParentChild::AddKeyed(t, 99, 0, "top", false);
  (void)top;
  t->Rows()[t->Rows().Count() - 1]->BeginEdit();
  t->Rows()[t->Rows().Count() - 1]->SetData(3, nullptr, 0);
  t->Rows()[t->Rows().Count() - 1]->EndEdit();
  t->Rows()[t->Rows().Count() - 1]->Delete();
  EXPECT_EQ(c->State(), rsDeleted);
  EXPECT_EQ(d->State(), rsDeleted);

  // Invalid definitions: error 33 at activation, Enforce off.
  TQKDatSTable* o = MakeSimpleTable(m, "O");
  EXPECT_EQ(ErrorCode([&] { o->Constraints().AddFK("F1", nullptr, "ID", "ID"); }), ecDatSInvalidForeignKey);
  EXPECT_EQ(ErrorCode([&] { o->Constraints().AddFK("F2", t, "ID;Name", "ID"); }), ecDatSInvalidForeignKey);
  EXPECT_EQ(ErrorCode([&] { o->Constraints().AddFK("F3", t, "Name", "ID"); }), ecDatSInvalidForeignKey);
  EXPECT_EQ(ErrorCode([&] { o->Constraints().AddFK("F4", o, "ID", "ID"); }), ecDatSInvalidForeignKey);
  TQKDatSManager other;
  TQKDatSTable* x = MakeSimpleTable(other, "X");
  EXPECT_EQ(ErrorCode([&] { o->Constraints().AddFK("F5", x, "ID", "ID"); }), ecDatSInvalidForeignKey);
  // Removing the parent table: the foreign key loses it.
  TQKDatSForeignKeyConstraint* fk = o->Constraints().AddFK("F6", t, "ID", "ID");
  m.Tables().Remove(t);
  EXPECT_EQ(fk->RelatedTable(), nullptr);
  EXPECT_FALSE(fk->Enforce());
}

TEST(DatSConstraint, LoadsSwitchConstraintsOffAndAFailedReEnableLeavesTheTableUsable) {
  TParentChild f;
  f.fk->SetRelatedColumnNames("Name");  // wrong type: the re-enable will fail
  f.fk->SetEnforce(false);
  // Make it wanted again while the list is off (a load), without activating.
  f.c->BeginLoad(ldFetch);
  EXPECT_EQ(ErrorCode([&] { f.fk->SetEnforce(true); }), 0);
  EXPECT_EQ(ErrorCode([&] { f.c->EndLoad(); }), ecDatSInvalidForeignKey);  // list on: activation fails
  EXPECT_FALSE(f.fk->Enforce());
  EXPECT_EQ(f.c->LoadMode(), ldNone);
  EXPECT_FALSE(f.c->NotifyLocked());
  // The table still tells its views.
  TQKDatSView* v = f.c->DefaultView();
  InsertRow(f.c, 1, "x", 0);
  EXPECT_EQ(v->Rows().Count(), 1);

  // Same with a fetch-all load, which suspends notifications.
  TParentChild g;
  g.fk->SetRelatedColumnNames("Name");
  g.c->BeginLoad(ldFetchAll);
  EXPECT_EQ(ErrorCode([&] { g.fk->SetEnforce(true); }), 0);
  FetchRow(g.c, 1, "x", 0);
  EXPECT_EQ(ErrorCode([&] { g.c->EndLoad(); }), ecDatSInvalidForeignKey);
  EXPECT_FALSE(g.c->NotifyLocked());
  EXPECT_TRUE(g.c->Views().Enabled());
  TQKDatSView* w = g.c->DefaultView();
  InsertRow(g.c, 2, "y", 0);
  EXPECT_EQ(w->Rows().Count(), 2);
}

TEST(DatSRelation, ValidationAndLookups) {
  TQKDatSManager m;
  TQKDatSTable* p = MakeSimpleTable(m, "P");
  TQKDatSTable* c = MakeSimpleTable(m, "C");
  c->Columns().Add("PID", dtInt32);
  p->Columns().Add("Kids", dtRowSetRef);
  c->Columns().Add("Parent", dtParentRowRef);
  TQKDatSRelationList& rl = m.Relations();
  TQKDatSRelation* keyed = rl.AddKeyed("R1", p, "ID", c, "PID");
  EXPECT_TRUE(keyed->Complete());
  EXPECT_EQ(ErrorCode([&] { keyed->SetParentColumnNames("Kids"); }), ecDatSInvalidRelation);  // reference column
  EXPECT_EQ(keyed->ParentColumnNames(), "ID");
  EXPECT_EQ(ErrorCode([&] { keyed->SetNested(true); }), ecDatSInvalidRelation);  // ID is not a reference
  EXPECT_FALSE(keyed->Nested());
  EXPECT_EQ(ErrorCode([&] { rl.AddKeyed("R2", p, "ID", p, "ID"); }), ecDatSInvalidRelation);  // same columns
  TQKDatSRelation* nested = rl.AddNested("N", p, "Kids", c, "Parent");
  EXPECT_EQ(rl.FindRelation(p, c, true), nested);
  EXPECT_EQ(rl.FindRelation(p, c, false), keyed);
  EXPECT_EQ(rl.FindNestedOfChild(c), nested);
  EXPECT_EQ(rl.ChildRelations(p).size(), 2u);
  EXPECT_EQ(rl.ParentRelations(c).size(), 2u);
  // From a foreign key.
  TQKDatSForeignKeyConstraint* fk = c->Constraints().AddFK("FK", p, "ID", "PID");
  TQKDatSRelation* r = rl.Insert(std::make_unique<TQKDatSRelation>());
  r->SetChildKeyConstraint(fk);
  EXPECT_EQ(r->ParentTable(), p);
  EXPECT_EQ(r->ChildColumnNames(), "PID");
  c->Constraints().Remove(fk);
  EXPECT_EQ(r->ChildKeyConstraint(), nullptr);
  // Nested rows through a view of the parent's children.
  TQKDatSRow* pr = InsertRow(p, 1, "p", 0);
  TQKDatSRow* cr = c->NewRow();
  int32_t id = 5;
  cr->SetData(0, &id);
  cr->SetParentRow(pr);
  c->AddRow(cr);
  TQKDatSView* kids = TQKDatSView::Create(c, "Kids", 0, true);
  kids->AddChilds(pr, p->Columns().ColumnByName("Kids")->Index());
  ASSERT_EQ(kids->Rows().Count(), 1);
  EXPECT_EQ(kids->Rows()[0], cr);
}

}  // namespace
}  // namespace qk::test
