// The typed key search held against the generic one (a binary search
// probing row by row through CompareKeyed) over keys with NULLs,
// duplicates, descending and no-case columns, partial keys, every search
// flag and keys of another table; and the sequential cursor over a view:
// both directions across blocks, seeks, and repositioning after the view
// changed under it.
#include <algorithm>
#include <random>

#include "dats_test_support.h"

namespace qk::test {
namespace {

// Columns: ID int64, Name ansi, WName wide, Amount double, Qty int32; all
// nullable, values from small sets (many equal keys).
TQKDatSTable* MakeKeyTable(TQKDatSManager& m, std::string_view name) {
  TQKDatSTable* t = m.Tables().Add(name);
  t->Columns().Add("ID", dtInt64);
  t->Columns().Add("Name", dtAnsiString, 20);
  t->Columns().Add("WName", dtWideString, 20);
  t->Columns().Add("Amount", dtDouble);
  t->Columns().Add("Qty", dtInt32);
  return t;
}

const char* const kNames[] = {"ab", "AB", "Ab", "abc", "ABD", "b", "B", "ba", "c", "zz"};

void FillKeyRow(TQKDatSRow* r, std::mt19937& rng) {
  auto null = [&] { return rng() % 8 == 0; };
  int64_t id = int64_t(rng() % 40) - 5;
  r->SetData(0, null() ? nullptr : &id);
  const char* n = kNames[rng() % std::size(kNames)];
  if (null())
    r->SetData(1, nullptr, 0);
  else
    r->SetData(1, n, std::strlen(n));
  std::u16string w;
  for (const char* p = kNames[rng() % std::size(kNames)]; *p; ++p) w.push_back(char16_t(*p));
  if (null())
    r->SetData(2, nullptr, 0);
  else
    r->SetData(2, w.data(), w.size());
  double a = double(rng() % 6) / 4;
  r->SetData(3, null() ? nullptr : &a);
  int32_t q = int32_t(rng() % 5);
  r->SetData(4, null() ? nullptr : &q);
}

TEST(DatSViewSearch, TypedSearchAgreesWithTheGenericSearch) {
  struct Sort {
    const char* columns;
    TQKSortOptions options;
    const char* desc;
    const char* noCase;
    bool noCaseOrder;  // also in order when letters compare without case
    int partialUpTo;   // a prefix key orders the rows over this many columns
    int width;         // sort columns
  };
  const Sort sorts[] = {
      {"ID", {}, "", "", true, 9, 1},
      {"ID", {soDescending}, "", "", true, 9, 1},
      {"ID", {soNullLess}, "", "", true, 9, 1},
      {"Name", {}, "", "", false, 1, 1},
      {"Name", {soNoCase}, "", "", true, 1, 1},
      {"Name;ID", {}, "ID", "Name", true, 1, 2},
      {"WName", {}, "", "", false, 1, 1},
      {"WName;Qty", {soNoCase, soNullLess}, "", "", true, 1, 2},
      {"Amount;Name", {soDescending, soNullLess}, "", "", false, 2, 2},
      {"Qty;Name;ID", {}, "Name", "", false, 2, 3},
      {"#", {}, "", "", true, 9, 1},
  };
  const TQKDatSSearchFlags flagSets[] = {
      {},
      {sfLast},
      {sfInsertPos},
      {sfInsertPos, sfLast},
      {sfPartial},
      {sfPartial, sfLast, sfInsertPos},
      {sfNoCase},
      {sfNoCase, sfLast, sfInsertPos},
      {sfSkipSelf},
      {sfSkipSelf, sfInsertPos},
      {sfSkipSelf, sfInsertPos, sfLast},
  };
  TQKDatSManager m;
  TQKDatSTable* t = MakeKeyTable(m, "K");
  TQKDatSTable* other = MakeKeyTable(m, "Other");
  std::mt19937 rng(5);
  // Enough rows for several row blocks.
  t->BeginLoad(ldFetch);
  for (int i = 0; i < 1400; ++i) {
    TQKDatSRow* r = t->NewRow(false);
    FillKeyRow(r, rng);
    t->AddRow(r);
  }
  t->EndLoad();
  // Keys: rows of the table, free key rows (with NULLs, prefixes and
  // values the table lacks), and a key row of another table.
  std::vector<TQKDatSRow*> keys;
  std::vector<TQKDatSRow*> prefixKeys;  // text "a": no value of the table is a shorter prefix of it
  for (int i = 0; i < 60; ++i) keys.push_back(t->Rows()[int(rng() % 1400)]);
  for (int i = 0; i < 40; ++i) {
    TQKDatSRow* k = t->NewRow(false);
    FillKeyRow(k, rng);
    if (i % 4 == 0) {
      k->SetData(1, "a", 1);
      k->SetData(2, u"a", 1);
      prefixKeys.push_back(k);
    }
    if (i % 5 == 0) {
      int64_t far = 1000;
      k->SetData(0, &far);
    }
    keys.push_back(k);
  }
  TQKDatSRow* foreign = other->NewRow(false);
  FillKeyRow(foreign, rng);
  int checked = 0;
  for (const Sort& s : sorts) {
    SCOPED_TRACE(std::string(s.columns) + " desc=" + s.desc + " nocase=" + s.noCase);
    TQKDatSView* v = TQKDatSView::Create(t, "V");
    TQKDatSMechSort* sort = v->AddSort(s.columns, s.options, s.desc, s.noCase);
    v->SetActive(true);
    ASSERT_EQ(v->CheckInvariants(), "");
    auto compare = [&](TQKDatSRow* key, const TQKDatSColumnSublist* kc, TQKDatSSearchFlags f, int count) {
      int typed = -7, generic = -7;
      bool ft = sort->Search(v->Rows(), key, kc, rvDefault, f, count, typed);
      bool fg = sort->SearchGeneric(v->Rows(), key, kc, rvDefault, f, count, generic);
      ASSERT_EQ(ft, fg) << "flags " << int(f.ToBits()) << " count " << count;
      ASSERT_EQ(typed, generic) << "flags " << int(f.ToBits()) << " count " << count;
      ++checked;
    };
    // A search is defined over rows in order under its comparison: no-case
    // flags only where the sort's order is one without case, a prefix key
    // only up to the first text column and only where no value is a
    // shorter prefix of it.
    auto defined = [&](TQKDatSSearchFlags f, int count, TQKDatSRow* key) {
      if (f.Has(sfNoCase) && !s.noCaseOrder) return false;
      if (!f.Has(sfPartial)) return true;
      return (count < 0 ? s.width : count) <= s.partialUpTo &&
             std::find(prefixKeys.begin(), prefixKeys.end(), key) != prefixKeys.end();
    };
    for (TQKDatSRow* key : keys)
      for (TQKDatSSearchFlags f : flagSets)
        for (int count : {-1, 1, 2})
          if (defined(f, count, key)) compare(key, nullptr, f, count);
    if (std::string_view(s.columns) != "#") {
      // The other table's key: its columns of the sort's names.
      TQKDatSColumnSublist kc;
      kc.Fill(other, s.columns);
      for (TQKDatSSearchFlags f : flagSets)
        if (defined(f, -1, foreign)) compare(foreign, &kc, f, -1);
      int viaView = -7, generic = -7;
      bool fv = v->Search(foreign, static_cast<const TQKDatSColumnSublist*>(nullptr), rvDefault, {sfInsertPos}, -1,
                          false, viaView);
      bool fg = sort->SearchGeneric(v->Rows(), foreign, &kc, rvDefault, {sfInsertPos}, -1, generic);
      EXPECT_EQ(fv, fg);
      EXPECT_EQ(viaView, generic);
    }
    // A row in an edit, out of its place: the search over the others
    // (the list is in order only without it).
    for (int i = 0; i < 20; ++i) {
      TQKDatSRow* r = v->Rows()[int(rng() % uint32_t(v->Rows().Count()))];
      r->BeginEdit();
      FillKeyRow(r, rng);
      for (TQKDatSSearchFlags f : flagSets)
        if (defined(f, -1, r) && f.Has(sfSkipSelf)) compare(r, nullptr, f, -1);
      r->CancelEdit();
    }
    t->Views().Remove(v);
  }
  EXPECT_GT(checked, 20000);
  for (size_t i = 60; i < keys.size(); ++i) keys[i]->Free();
  foreign->Free();
}

TEST(DatSViewSearch, SearchFindsEveryRowOfALargeViewByItsKey) {
  // Unique int64 and text keys over many blocks: each row found at its
  // index, a missing key at its insertion place.
  TQKDatSManager m;
  TQKDatSTable* t = MakeKeyTable(m, "K");
  t->BeginLoad(ldFetch);
  for (int i = 0; i < 5000; ++i) {
    TQKDatSRow* r = t->NewRow(false);
    int64_t id = int64_t((i * 7919) % 5000) * 2;
    std::string n = "k" + std::to_string(100000 + id);  // equal lengths: text order is number order
    r->SetData(0, &id);
    r->SetData(1, n.data(), n.size());
    t->AddRow(r);
  }
  t->EndLoad();
  for (const char* col : {"ID", "Name"}) {
    SCOPED_TRACE(col);
    TQKDatSView* v = t->Select({}, col);
    TQKDatSRow* key = t->NewRow(false);
    for (int64_t id = 0; id <= 10000; ++id) {
      std::string n = "k" + std::to_string(100000 + id);
      key->SetData(0, &id);
      key->SetData(1, n.data(), n.size());
      int idx = -1;
      bool found = v->Search(key, static_cast<const TQKDatSColumnSublist*>(nullptr), rvDefault, {sfInsertPos}, -1,
                             false, idx);
      ASSERT_EQ(found, id % 2 == 0 && id < 10000) << id;
      ASSERT_EQ(idx, int((id + 1) / 2)) << id;
    }
    key->Free();
  }
}

TEST(DatSViewSearch, TheCursorWalksBothWaysAndRepositionsAfterAChange) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  t->BeginLoad(ldFetch);
  for (int i = 0; i < 2000; ++i) FetchRow(t, ((i * 7919) % 2000) * 2, "n", i);
  t->EndLoad();
  TQKDatSView* v = t->Select({}, "ID");
  const int n = v->Rows().Count();
  ASSERT_EQ(n, 2000);
  // Backward from the last row across every block.
  int expect = n - 1;
  for (TQKDatSViewCursor c(v->Rows(), n - 1); c.Valid(); c.Prior()) {
    ASSERT_EQ(c.Index(), expect);
    ASSERT_EQ(IdOf(c.Row()), 2 * expect--);
  }
  EXPECT_EQ(expect, -1);
  // Off either end and back; seeks near and far.
  TQKDatSViewCursor c(v->Rows(), 0);
  c.Prior();
  EXPECT_FALSE(c.Valid());
  EXPECT_EQ(c.Index(), -1);
  EXPECT_EQ(c.Row(), nullptr);
  c.Next();
  ASSERT_TRUE(c.Valid());
  EXPECT_EQ(IdOf(c.Row()), 0);
  const int seeks[] = {1, 2, 1, 1500, 1501, 511, 512, 513, 1999, 2000, 1999, -1, 700};
  for (int i : seeks) {
    c.Seek(i);
    ASSERT_EQ(c.Index(), i);
    ASSERT_EQ(c.Valid(), i >= 0 && i < n);
    if (c.Valid()) {
      ASSERT_EQ(IdOf(c.Row()), 2 * i);
    }
  }
  // A row inserted before the cursor: it reads the row now at its index
  // and steps on from there.
  ASSERT_EQ(c.Index(), 700);
  EXPECT_FALSE(c.Stale());
  FetchRow(t, 1, "new", 0);
  ASSERT_TRUE(c.Stale());
  ASSERT_TRUE(c.Valid());
  EXPECT_EQ(IdOf(c.Row()), 2 * 699);
  c.Next();
  EXPECT_EQ(IdOf(c.Row()), 2 * 700);
  // The rows freed from under it: past the end, then back onto the last.
  c.Seek(2000);
  ASSERT_TRUE(c.Valid());
  for (int i = 0; i < 10; ++i) v->Rows()[v->Rows().Count() - 1]->Free();
  EXPECT_FALSE(c.Valid());
  EXPECT_EQ(c.Index(), v->Rows().Count());
  c.Prior();
  ASSERT_TRUE(c.Valid());
  EXPECT_EQ(c.Row(), v->Rows()[v->Rows().Count() - 1]);
  // A rebuild frees the blocks: the cursor places itself again.
  v->Rebuild();
  c.Seek(3);
  EXPECT_EQ(c.Row(), v->Rows()[3]);
  c.Prior();
  EXPECT_EQ(c.Row(), v->Rows()[2]);
}

}  // namespace
}  // namespace qk::test
