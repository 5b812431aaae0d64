// Filters read their columns through typed reads planned at prepare: every
// planned type (and NULLs, empty texts, a column read by cell beside them)
// gives the rows the values say and the same answers as cell reads, for
// each row version; a pending value is seen by a column-level check.
#include <algorithm>

#include <cmath>
#include <limits>
#include <optional>

#include "dats_test_support.h"
#include "dats/nzQKDatSPrivate.h"
#include "expr/nzQKStanExpr.h"

namespace qk::test {
namespace {

enum : int { cID, cB, cS8, cI16, cI64, cU8, cU16, cU32, cD, cName, cWide, cCount };

// Adds the columns in the order the c-constants above name them, so cID through cWide are their
// indices and cCount, after the last, is the column count of eleven; each number type gets its own
// column, beside a 12-character ansi text and a wide text.
TQKDatSTable* MakeTypedTable(TQKDatSManager& m, std::string_view name = "FP") {
  TQKDatSTable* t = m.Tables().Add(name);
  TQKDatSColumnList& c = t->Columns();
  c.Add("ID", dtInt32);
  c.Add("B", dtBoolean);
  c.Add("S8", dtSByte);
  c.Add("I16", dtInt16);
  c.Add("I64", dtInt64);
  c.Add("U8", dtByte);
  c.Add("U16", dtUInt16);
  c.Add("U32", dtUInt32);
  c.Add("D", dtDouble);
  c.Add("Name", dtAnsiString, 12);
  c.Add("W", dtWideString, 12);
  return t;
}

// Row i: values from i, every third row with NULLs in all but ID, row 4
// with the empty text.
void AddTypedRows(TQKDatSTable* t, int n) {
  // Worked values for row i = 7: B false, S8 -7, I16 700, I64 70000000000, U8 207, U16 60007, U32
  // 4000000007, D 7.5, Name "Anna7", W "wa"; rows 2, 5 and 8 skip this block and keep NULL in
  // every column but ID.
  for (int i = 0; i < n; ++i) {
    TQKDatSRow* r = t->NewRow(true);
    r->SetValue(cID, TQKValue(int32_t(i)));
    if (i % 3 != 2) {
      r->SetValue(cB, TQKValue(i % 2 == 0));
      r->SetValue(cS8, TQKValue(int32_t(-i)));
      r->SetValue(cI16, TQKValue(int32_t(i * 100)));
      // The multiplier is an int64 because ten billion does not fit in 32 bits, and neither does
      // the product.
      r->SetValue(cI64, TQKValue(int64_t(i) * int64_t{10000000000}));
      r->SetValue(cU8, TQKValue(int32_t(200 + i)));
      r->SetValue(cU16, TQKValue(int32_t(60000 + i)));
      // 4000000000 is beyond the int32 range, so the value is handed over as int64 even though the
      // column is unsigned 32-bit.
      r->SetValue(cU32, TQKValue(int64_t{4000000000} + i));
      r->SetValue(cD, TQKValue(i + 0.5));
      r->SetValue(cName, TQKValue(i == 4 ? std::string() : (i % 2 ? "Anna" : "Bert") + std::to_string(i)));
      r->SetValue(cWide, TQKValue(std::u16string(i % 2 ? u"wa" : u"wb")));
    }
    t->AddRow(r);
  }
}

// Sorted so that the expected lists hold whatever order a view keeps its rows in.
std::vector<int32_t> Ids(TQKDatSView* v) {
  std::vector<int32_t> ids;
  for (int i = 0; i < v->Rows().Count(); ++i) ids.push_back(v->Rows()[i]->GetValue(cID).AsInt32());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The oracle: the same source without a table gives no plans, so every
// column is read by cell and every condition walks the evaluator's tree.
class TNoPlans final : public IQKDatSExpressionDS {
 public:
  // Only a reference is kept, so a position or version set on the wrapped source is seen through
  // this one too, and both evaluators read the same row; the wrapped source must outlive it.
  explicit TNoPlans(TQKDatSTableExpressionDS& ds) : ds_(ds) {}
  int VarIndex(std::string_view name) const override { return ds_.VarIndex(name); }
  TQKDataType VarType(int index) const override { return ds_.VarType(index); }
  TQKValue GetVarData(int index) const override { return ds_.GetVarData(index); }
  void SetVarData(int index, const TQKValue& v) override { ds_.SetVarData(index, v); }
  TQKDatSRow* Position() const override { return ds_.Position(); }
  void SetPosition(TQKDatSRow* row) override { ds_.SetPosition(row); }
  int RowNum() const override { return ds_.RowNum(); }
  TQKDatSRowVersion Version() const override { return ds_.Version(); }

 private:
  TQKDatSTableExpressionDS& ds_;
};

TEST(DatSFilterPlan, EveryPlannedTypeFiltersAsItsValuesSay) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeTypedTable(m);
  AddTypedRows(t, 9);
  struct TCase {
    const char* filter;
    std::vector<int32_t> ids;
  };
  // Worked case "Name like 'B%' or I16 < 100": Bert0 and Bert6 match the pattern (row 4 has the
  // empty text), and I16 < 100 holds for row 0 and for the NULL rows 2, 5 and 8, which order below
  // every value.
  const TCase cases[] = {
      {"B = True", {0, 4, 6}},
      {"B = False", {1, 3, 7}},
      {"S8 < -3", {2, 4, 5, 6, 7, 8}},  // NULL orders below every value
      {"I16 >= 600", {6, 7}},
      {"I64 > 30000000000", {4, 6, 7}},
      {"U8 = 201", {1}},
      {"U16 > 60005", {6, 7}},
      {"U32 > 4000000003", {4, 6, 7}},
      {"D > 3 and D < 7", {3, 4, 6}},
      {"Name like 'A%'", {1, 3, 7}},
      {"D is null", {2, 5, 8}},
      {"D > 0 and W = 'wa'", {1, 3, 7}},
      {"Name like 'B%' or I16 < 100", {0, 2, 5, 6, 8}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.filter);
    TQKDatSView* v = t->Select(c.filter);
    EXPECT_EQ(Ids(v), c.ids);
    // Edits are seen by the plan: the rows' buffers change, not the plan.
    v->Rebuild();
    EXPECT_EQ(Ids(v), c.ids);
  }
  // The view starts empty because D reaches at most 8.5 across the nine rows.
  TQKDatSView* v = t->Select("D > 100");
  EXPECT_TRUE(Ids(v).empty());
  TQKDatSRow* r = t->Rows()[0];
  r->BeginEdit();
  r->SetValue(cD, TQKValue(150.0));
  r->EndEdit();
  // The edit alone, with no Rebuild, brings row 0 into the view.
  EXPECT_EQ(Ids(v), std::vector<int32_t>{0});
  // The previous values stay readable through the original version.
  r->AcceptChanges();
  EXPECT_EQ(Ids(v), std::vector<int32_t>{0});
}

TEST(DatSFilterPlan, PlannedReadsAgreeWithCellReadsRowByRow) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeTypedTable(m);
  AddTypedRows(t, 12);
  TQKDatSTableExpressionDS ds(t);
  TNoPlans plain(ds);
  // For every non-NULL row U32 - U16 is 4000000000 + i - 60000 - i = 3999940000, so that condition
  // holds on every row with values, and i = 0 gives I64 + S8 = 0, which fails "> 0".
  const char* filters[] = {"Name = ''", "Name is null", "Name like 'A%' and D > 2", "B or U8 > 205",
                           "I64 + S8 > 0", "U32 - U16 > 3939940000",
                           "upper(Name) like 'BERT%'", "W > Name",
                           // a planned number against a number constant: compared in place
                           "S8 = -4", "S8 <> -4", "I16 >= 600", "I64 < 30000000000.5", "U8 <= 203",
                           "U16 > 60005.5", "U32 > 4000000003", "D > 3", "D < 2.5", "D = 4.5", "D >= 4"};
  for (const char* f : filters) {
    SCOPED_TRACE(f);
    // Both evaluators are compiled from the same text as conditions; only the source differs, so
    // any disagreement comes from the planned reads.
    std::unique_ptr<IQKDatSEvaluator> planned = QKDatSEngineCompile(f, ds, nullptr, {pfCondition});
    std::unique_ptr<IQKDatSEvaluator> byCell = QKDatSEngineCompile(f, plain, nullptr, {pfCondition});
    for (TQKDatSRowVersion ver : {rvDefault, rvOriginal}) {
      ds.SetVersion(ver);
      for (int i = 0; i < t->Rows().Count(); ++i) {
        ds.SetPosition(t->Rows()[i]);
        EXPECT_EQ(planned->EvaluateCondition(), byCell->EvaluateCondition()) << i;
      }
    }
    // Left at the default version so the loop's next filter and the code after it start from the
    // same state.
    ds.SetVersion(rvDefault);
  }
  // Plans follow one preparation of one table's layout.
  TQKDatSTable* other = MakeTypedTable(m, "FP2");
  // Two tables with identical column lists are prepared; the test requires their layout serials to
  // be nonzero and different.
  other->Columns().Prepare();
  t->Columns().Prepare();
  EXPECT_NE(t->Columns().LayoutSerial(), 0u);
  EXPECT_NE(t->Columns().LayoutSerial(), other->Columns().LayoutSerial());
}

TEST(DatSFilterPlan, AColumnLevelCheckSeesThePendingValue) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeTypedTable(m);
  AddTypedRows(t, 3);
  // The check is added with its last argument true, and the test then expects it to run as each
  // single value is set inside the edit rather than only at EndEdit.
  t->Constraints().AddCheck("CK_D", "D is null or D < 100", true);
  TQKDatSRow* r = t->Rows()[0];
  r->BeginEdit();
  // 500 breaks "D < 100" and is refused at once; the row stays in its open edit and accepts 50
  // next.
  EXPECT_THROW(r->SetValue(cD, TQKValue(500.0)), EQKException);
  r->SetValue(cD, TQKValue(50.0));
  r->EndEdit();
  EXPECT_DOUBLE_EQ(r->GetValue(cD).AsDouble(), 50.0);
}

// Conditions compiled for row buffers answer as the evaluator's tree does,
// row by row and version by version: NULLs, NaN, empty and non-ASCII
// texts, dates of every kind, constants on either side, NOT over AND / OR,
// the expression options, and conditions only partly compilable (which
// stay with the evaluator as a whole).
TEST(DatSFilterPlan, CompiledConditionsAnswerAsTheEvaluator) {
  // Indices in the order of the Add calls below; fDay addresses the column named "Dt".
  enum : int { fID, fPrice, fQty, fBig, fName, fFlag, fDay, fStamp, fAt, fTm, fW };
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("FC");
  TQKDatSColumnList& cl = t->Columns();
  cl.Add("ID", dtInt32);
  cl.Add("Price", dtDouble);
  cl.Add("Qty", dtInt32);
  cl.Add("Big", dtInt64);
  cl.Add("Name", dtAnsiString, 12);
  cl.Add("Flag", dtBoolean);
  cl.Add("Dt", dtDate);
  cl.Add("Stamp", dtDateTimeStamp);
  cl.Add("At", dtDateTime);
  cl.Add("Tm", dtTime);
  cl.Add("W", dtWideString, 8);
  // A NaN price gives a row where every ordered comparison is false and checks that the compiled
  // and tree paths agree on it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct TRowInit {
    std::optional<double> price;
    std::optional<int32_t> qty;
    std::optional<int64_t> big;
    std::optional<std::string> name;
    std::optional<bool> flag;
    // Besides the NULL dates, day also picks the wide text: odd days give "wa", even ones, 0
    // included, give "wb".
    int day;  // 0: NULL dates
  };
  // The rows cover a NaN, a negative zero, NULLs in each optional field, an empty text, names
  // differing only by case, and a non-ASCII UTF-8 name.
  const TRowInit init[] = {
      {150.0, 3, 2, "Anna", true, 10},
      {50.0, std::nullopt, int64_t{6000000000}, "anna", false, 15},
      {std::nullopt, 0, -1, std::nullopt, std::nullopt, 0},
      {nan, 2, 0, "", true, 20},
      {100.0, -7, 5, "Bob", false, 15},
      {250.5, 3, std::nullopt, "Ann", std::nullopt, 1},
      {-0.0, 1, 7, "\xC3\x84rger", true, 31},
      {101.0, 2, 3, "An", false, 14},
  };
  int32_t id = 0;
  for (const TRowInit& ri : init) {
    TQKDatSRow* r = t->NewRow(true);
    r->SetValue(fID, TQKValue(id++));
    if (ri.price) r->SetValue(fPrice, TQKValue(*ri.price));
    if (ri.qty) r->SetValue(fQty, TQKValue(*ri.qty));
    if (ri.big) r->SetValue(fBig, TQKValue(*ri.big));
    if (ri.name) r->SetValue(fName, TQKValue(*ri.name));
    if (ri.flag) r->SetValue(fFlag, TQKValue(*ri.flag));
    // Worked for day 31: Dt 2024-01-31, Stamp 2024-03-01 07:30, At 2024-02-04 08:00, and Tm 07:15
    // on 1899-12-30.
    if (ri.day) {
      r->SetValue(fDay, TQKValue(QKMakeTimeStamp(2024, 1, ri.day)));
      r->SetValue(fStamp, TQKValue(QKMakeTimeStamp(2024, 3, 1, ri.day % 24, 30)));
      r->SetValue(fAt, TQKValue(QKMakeTimeStamp(2024, 2, ri.day % 28 + 1, 8)));
      r->SetValue(fTm, TQKValue(QKMakeTimeStamp(1899, 12, 30, ri.day % 24, 15)));
    }
    r->SetValue(fW, TQKValue(std::u16string(ri.day % 2 ? u"wa" : u"wb")));
    t->AddRow(r);
  }
  // After this every row has an original version equal to its current one, which the edits below
  // then split.
  for (int i = 0; i < t->Rows().Count(); ++i) t->Rows()[i]->AcceptChanges();
  // Current values that differ from the original ones, a deleted row and
  // an inserted one without an original version.
  auto edit = [&](int i, auto&& f) {
    TQKDatSRow* r = t->Rows()[i];
    r->BeginEdit();
    f(r);
    r->EndEdit();
  };
  // Row 0 now reads 80 as current and 150 as original, row 1 changes its name, and row 4 gets a
  // NULL Qty.
  edit(0, [&](TQKDatSRow* r) { r->SetValue(fPrice, TQKValue(80.0)); });
  edit(1, [&](TQKDatSRow* r) { r->SetValue(fName, TQKValue(std::string("Bea"))); });
  edit(4, [&](TQKDatSRow* r) { r->SetValue(fQty, TQKValue()); });
  // The deleted row is kept in Rows(), and the added row 99 never gets an original version.
  t->Rows()[5]->Delete(true);
  TQKDatSRow* added = t->NewRow(true);
  added->SetValue(fID, TQKValue(int32_t(99)));
  added->SetValue(fPrice, TQKValue(300.0));
  added->SetValue(fName, TQKValue(std::string("Axel")));
  t->AddRow(added);

  const TQKExpressionOptions none{}, noCase{ekNoCase}, partial{ekPartial}, both{ekNoCase, ekPartial};
  struct TCase {
    const char* filter;
    TQKExpressionOptions options;
    // Whether the planned evaluator is expected to expose a row filter: conditions with a part the
    // compiler cannot take, such as "Price = Price", a wide-text comparison or a function call,
    // give none at all.
    bool compiled;
  };
  const TCase cases[] = {
      {"Price > 100 and Name like 'A%'", none, true},
      {"Price > 100 or Qty is null", none, true},
      {"not (Price > 100)", none, true},
      {"not (Qty = 3 or Name like '%n%')", none, true},
      {"Name not like 'A%'", none, true},
      {"Name like 'A_n%'", none, true},
      {"Name like 'Ann%' or Name like '\xC3\x84r%'", none, true},
      {"Name like '%'", none, true},
      {"Name = 'Anna'", none, true},
      {"Name >= 'B'", none, true},
      {"'B' <= Name", none, true},
      {"100 < Price", none, true},
      {"Price <> 100", none, true},
      {"Price = Price", none, false},
      {"Qty <> 3", none, true},
      {"Qty <> length('abc') and Big > length('ab')", none, true},  // integer constants
      {"Qty < 2.5", none, true},
      {"Big > 5000000000", none, true},
      {"Big = 2 or Big = -1", none, true},
      {"Flag", none, true},
      {"not Flag", none, true},
      {"Flag = True", none, true},
      {"Flag <> 0", none, true},
      {"Qty = True", none, true},
      {"Flag or Price > 0", none, true},
      {"Dt > '2024-01-14'", none, true},
      {"Dt = '2024-01-15'", none, true},
      {"Stamp < '2024-03-01 12:00:00'", none, true},
      {"At >= '2024-02-15'", none, true},
      {"Dt < 45300", none, true},
      {"Tm > 0.5", none, true},
      {"Dt is null or Tm is not null", none, true},
      {"Name is not null and Name <> ''", none, true},
      {"Name is null", none, true},
      {"Price > '50'", none, true},
      {"1 = 1 and Price > 10", none, true},
      {"0 = 1 or Qty >= 2", none, true},
      {"W = 'wa' and Price > 1", none, false},
      {"upper(Name) like 'A%'", none, false},
      {"Price between 10 and 200", none, false},
      {"Name like 'a%'", noCase, true},
      {"Name = 'anna'", noCase, true},
      {"Name = 'An*'", partial, false},
      {"Name > 'An'", partial, true},
      {"Name like 'an%' and Price > 100", both, true},
      {"Price > 100 and Qty <> 3", both, true},
      {"Name = 'ANNA'", both, false},
  };
  TQKDatSTableExpressionDS ds(t);
  TNoPlans plain(ds);
  // -1 when the evaluation raises (both must then raise).
  auto judge = [](IQKDatSEvaluator& e) {
    try {
      return e.EvaluateCondition() ? 1 : 0;
    } catch (const EQKError&) {
      return -1;
    }
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.filter);
    std::unique_ptr<IQKDatSEvaluator> planned, byTree;
    ASSERT_NO_THROW(planned = DatSCompile(c.filter, ds, {pfCondition}, c.options));
    ASSERT_NO_THROW(byTree = DatSCompile(c.filter, plain, {pfCondition}, c.options));
    // Through the plan-free source no condition is ever compiled for row buffers.
    ASSERT_EQ(byTree->RowFilter(), nullptr);
    EXPECT_EQ(planned->RowFilter() != nullptr, c.compiled);
    // Each row is judged under the default, original and current versions, so the edited, deleted
    // and inserted rows are seen on each side of their change.
    for (TQKDatSRowVersion ver : {rvDefault, rvOriginal, rvCurrent}) {
      ds.SetVersion(ver);
      for (int i = 0; i < t->Rows().Count(); ++i) {
        TQKDatSRow* r = t->Rows()[i];
        ds.SetPosition(r);
        int want = judge(*byTree);
        EXPECT_EQ(judge(*planned), want) << "row " << i << " version " << int(ver);
        // A version the row lacks, such as the original of the added row, gives no buffer, and the
        // raw match is then skipped, as it is when the tree raised.
        const uint8_t* b = r->PlainBuffer(ver);
        if (const TQKExprRowFilter* f = planned->RowFilter(); f && b && want >= 0) {
          EXPECT_EQ(f->Matches(b) ? 1 : 0, want) << "row " << i << " version " << int(ver);
        }
      }
    }
    ds.SetVersion(rvDefault);
    ds.SetPosition(nullptr);
    // A view's filter takes the compiled condition straight from the rows.
    TQKDatSView* v = TQKDatSView::Create(t, "V", 0, false);
    v->AddStateFilter({rsUnchanged, rsModified, rsInserted, rsDeleted});
    v->AddFilter(c.filter, c.options);
    v->SetActive(true);
    // The expected ids are judged through the tree at the default version, which is the one the
    // view is left reading.
    std::vector<int32_t> want;
    for (int i = 0; i < t->Rows().Count(); ++i) {
      ds.SetPosition(t->Rows()[i]);
      if (judge(*byTree) == 1) want.push_back(t->Rows()[i]->GetValue(fID).AsInt32());
    }
    ds.SetPosition(nullptr);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Ids(v), want);
  }
}

}  // namespace
}  // namespace qk::test
