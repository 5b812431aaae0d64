// Filters read their columns through typed reads planned at prepare: every
// planned type (and NULLs, empty texts, a column read by cell beside them)
// gives the rows the values say and the same answers as cell reads, for
// each row version; a pending value is seen by a column-level check.
#include <algorithm>

#include "dats_test_support.h"

namespace qk::test {
namespace {

enum : int { cID, cB, cS8, cI16, cI64, cU8, cU16, cU32, cD, cName, cWide, cCount };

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
  for (int i = 0; i < n; ++i) {
    TQKDatSRow* r = t->NewRow(true);
    r->SetValue(cID, TQKValue(int32_t(i)));
    if (i % 3 != 2) {
      r->SetValue(cB, TQKValue(i % 2 == 0));
      r->SetValue(cS8, TQKValue(int32_t(-i)));
      r->SetValue(cI16, TQKValue(int32_t(i * 100)));
      r->SetValue(cI64, TQKValue(int64_t(i) * int64_t{10000000000}));
      r->SetValue(cU8, TQKValue(int32_t(200 + i)));
      r->SetValue(cU16, TQKValue(int32_t(60000 + i)));
      r->SetValue(cU32, TQKValue(int64_t{4000000000} + i));
      r->SetValue(cD, TQKValue(i + 0.5));
      r->SetValue(cName, TQKValue(i == 4 ? std::string() : (i % 2 ? "Anna" : "Bert") + std::to_string(i)));
      r->SetValue(cWide, TQKValue(std::u16string(i % 2 ? u"wa" : u"wb")));
    }
    t->AddRow(r);
  }
}

std::vector<int32_t> Ids(TQKDatSView* v) {
  std::vector<int32_t> ids;
  for (int i = 0; i < v->Rows().Count(); ++i) ids.push_back(v->Rows()[i]->GetValue(cID).AsInt32());
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(DatSFilterPlan, EveryPlannedTypeFiltersAsItsValuesSay) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeTypedTable(m);
  AddTypedRows(t, 9);
  struct TCase {
    const char* filter;
    std::vector<int32_t> ids;
  };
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
  TQKDatSView* v = t->Select("D > 100");
  EXPECT_TRUE(Ids(v).empty());
  TQKDatSRow* r = t->Rows()[0];
  r->BeginEdit();
  r->SetValue(cD, TQKValue(150.0));
  r->EndEdit();
  EXPECT_EQ(Ids(v), std::vector<int32_t>{0});
  // The previous values stay readable through the original version.
  r->AcceptChanges();
  EXPECT_EQ(Ids(v), std::vector<int32_t>{0});
}

TEST(DatSFilterPlan, PlannedReadsAgreeWithCellReadsRowByRow) {
  // The oracle: the same source without a table gives no plans, so every
  // column is read by cell.
  class TNoPlans final : public IQKDatSExpressionDS {
   public:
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
  TQKDatSManager m;
  TQKDatSTable* t = MakeTypedTable(m);
  AddTypedRows(t, 12);
  TQKDatSTableExpressionDS ds(t);
  TNoPlans plain(ds);
  const char* filters[] = {"Name = ''", "Name is null", "Name like 'A%' and D > 2", "B or U8 > 205",
                           "I64 + S8 > 0", "U32 - U16 > 3939940000",
                           "upper(Name) like 'BERT%'", "W > Name",
                           // a planned number against a number constant: compared in place
                           "S8 = -4", "S8 <> -4", "I16 >= 600", "I64 < 30000000000.5", "U8 <= 203",
                           "U16 > 60005.5", "U32 > 4000000003", "D > 3", "D < 2.5", "D = 4.5", "D >= 4"};
  for (const char* f : filters) {
    SCOPED_TRACE(f);
    std::unique_ptr<IQKDatSEvaluator> planned = QKDatSEngineCompile(f, ds, nullptr, {pfCondition});
    std::unique_ptr<IQKDatSEvaluator> byCell = QKDatSEngineCompile(f, plain, nullptr, {pfCondition});
    for (TQKDatSRowVersion ver : {rvDefault, rvOriginal}) {
      ds.SetVersion(ver);
      for (int i = 0; i < t->Rows().Count(); ++i) {
        ds.SetPosition(t->Rows()[i]);
        EXPECT_EQ(planned->EvaluateCondition(), byCell->EvaluateCondition()) << i;
      }
    }
    ds.SetVersion(rvDefault);
  }
  // Plans follow one preparation of one table's layout.
  TQKDatSTable* other = MakeTypedTable(m, "FP2");
  other->Columns().Prepare();
  t->Columns().Prepare();
  EXPECT_NE(t->Columns().LayoutSerial(), 0u);
  EXPECT_NE(t->Columns().LayoutSerial(), other->Columns().LayoutSerial());
}

TEST(DatSFilterPlan, AColumnLevelCheckSeesThePendingValue) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeTypedTable(m);
  AddTypedRows(t, 3);
  t->Constraints().AddCheck("CK_D", "D is null or D < 100", true);
  TQKDatSRow* r = t->Rows()[0];
  r->BeginEdit();
  EXPECT_THROW(r->SetValue(cD, TQKValue(500.0)), EQKException);
  r->SetValue(cD, TQKValue(50.0));
  r->EndEdit();
  EXPECT_DOUBLE_EQ(r->GetValue(cD).AsDouble(), 50.0);
}

}  // namespace
}  // namespace qk::test
