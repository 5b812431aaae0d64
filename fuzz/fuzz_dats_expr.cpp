// libFuzzer target of expressions evaluated against storage rows: the input
// (after a first byte choosing the row set) is a filter, an aggregate, a sort
// and a calculated column's expression over a table of every common column
// type whose rows hold NULLs, long texts, extreme numbers and dates.
// Properties: an insert or a fetch that raises leaves the table's row count
// unchanged (all-or-nothing), a view holds no more rows than its table, and
// the rows, the journal and the views keep their invariants after every
// operation (filters read their columns through the typed reads planned at
// prepare, so this also walks those reads over every column type).
#include <cfloat>
#include <climits>
#include <cmath>
#include <string>

#include "dats/nzQKDatSManager.h"
#include "expr/nzQKStanExpr.h"
#include "fuzz_support.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanError.h"

using namespace qk;

namespace {

enum : int { cID, cName, cWide, cAmount, cBig, cU64, cDec, cCur, cDate, cStamp, cFlag, cMemo, cCount };

TQKTimeStamp FixedNow() { return QKMakeTimeStamp(2024, 5, 15, 10, 30); }

void DefineColumns(TQKDatSTable* t) {
  TQKDatSColumnList& c = t->Columns();
  c.Add("ID", dtInt32);
  c.Add("NAME", dtAnsiString, 5000);
  c.Add("W", dtWideString, 300);
  c.Add("AMOUNT", dtDouble);
  c.Add("BIG", dtInt64);
  c.Add("U64", dtUInt64);
  c.Add("DEC", dtFmtBCD, 64);
  c.Add("CUR", dtCurrency);
  c.Add("D", dtDateTime);
  c.Add("TS", dtDateTimeStamp);
  c.Add("FLAG", dtBoolean);
  c.Add("MEMO", dtMemo);
}

TQKBcd Bcd(std::string_view text) {
  TQKBcd b;
  QKBcdFromText(text, '.', b);
  return b;
}

// 150 characters outside the basic plane (300 UTF-16 units).
const std::u16string& WideLong() {
  static const std::u16string s = [] {
    std::u16string r;
    for (int i = 0; i < 150; ++i) r += u"\U0001F600";
    return r;
  }();
  return s;
}

// Row `kind` of the fixed row set: 0 all NULL, 1 the largest values and long
// texts, 2 the smallest and negative values, 3 NaN, infinities and empties,
// 4 an ordinary row.
void Fill(TQKDatSRow* r, int32_t id, int kind) {
  r->SetValue(cID, TQKValue(id));
  switch (kind) {
    case 0:
      break;
    case 1:
      r->SetValue(cName, TQKValue(std::string(5000, 'x')));
      r->SetValue(cWide, TQKValue(std::u16string_view(WideLong())));
      r->SetValue(cAmount, TQKValue(DBL_MAX));
      r->SetValue(cBig, TQKValue(int64_t(INT64_MAX)));
      r->SetValue(cU64, TQKValue(uint64_t(UINT64_MAX)));
      r->SetValue(cDec, TQKValue(Bcd(std::string(30, '9') + "." + std::string(30, '9'))));
      r->SetValue(cCur, TQKValue::Currency(INT64_MAX));
      r->SetValue(cDate, TQKValue(QKMakeTimeStamp(9999, 12, 31, 23, 59, 59, 999)));
      r->SetValue(cStamp, TQKValue(QKTimeStampFromNanos(9999, 12, 31, 23, 59, 59, 999999999)));
      r->SetValue(cFlag, TQKValue(true));
      r->SetValue(cMemo, TQKValue(std::string(70000, 'm')));
      break;
    case 2:
      r->SetValue(cName, TQKValue(std::string(1, '\0') + "\xff\xfe"));
      r->SetValue(cAmount, TQKValue(-DBL_MAX));
      r->SetValue(cBig, TQKValue(int64_t(INT64_MIN)));
      r->SetValue(cU64, TQKValue(uint64_t(0)));
      r->SetValue(cDec, TQKValue(Bcd("-0.000000000000000000000000000000000000000000000000000000000001")));
      r->SetValue(cCur, TQKValue::Currency(INT64_MIN));
      r->SetValue(cDate, TQKValue(QKMakeTimeStamp(1, 1, 1)));
      r->SetValue(cStamp, TQKValue(QKMakeTimeStamp(1, 1, 1)));
      r->SetValue(cFlag, TQKValue(false));
      break;
    case 3:
      r->SetValue(cName, TQKValue(std::string()));
      r->SetValue(cWide, TQKValue(std::u16string_view(u"\xD800")));  // a lone surrogate
      r->SetValue(cAmount, TQKValue(std::nan("")));
      r->SetValue(cBig, TQKValue(int64_t(0)));
      r->SetValue(cDec, TQKValue(Bcd("0")));
      r->SetValue(cMemo, TQKValue(std::string()));
      break;
    default:
      r->SetValue(cName, TQKValue("Alice"));
      r->SetValue(cWide, TQKValue(std::u16string_view(u"W\u00e9")));
      r->SetValue(cAmount, TQKValue(150.5));
      r->SetValue(cBig, TQKValue(int64_t(1) << 40));
      r->SetValue(cU64, TQKValue(uint64_t(1) << 63));
      r->SetValue(cDec, TQKValue(Bcd("12.34")));
      r->SetValue(cCur, TQKValue::Currency(123400));
      r->SetValue(cDate, TQKValue(QKMakeTimeStamp(2024, 2, 29)));
      r->SetValue(cStamp, TQKValue(QKMakeTimeStamp(2000, 1, 1, 12)));
      r->SetValue(cFlag, TQKValue(true));
      r->SetValue(cMemo, TQKValue("memo"));
      break;
  }
}

template <typename F>
void Quiet(F f) {
  try {
    f();
  } catch (const EQKError&) {
  }
}

// Adds a row the way an application does; a failure must leave no row.
void InsertChecked(TQKDatSTable* t, int32_t id, int kind) {
  const int before = t->Rows().Count();
  try {
    TQKDatSRow* r = t->NewRow(true);
    try {
      Fill(r, id, kind);
    } catch (const EQKError&) {
      r->Free();
      throw;
    }
    t->AddRow(r);
  } catch (const EQKError&) {
    QK_FUZZ_CHECK(t->Rows().Count() == before);
  }
  QK_DATS_ASSERT_INVARIANTS(*t);
}

void ReadView(TQKDatSView* v, TQKDatSTable* t) {
  QK_FUZZ_CHECK(v->Rows().Count() <= t->Rows().Count());
  QK_DATS_ASSERT_INVARIANTS(*t);
  for (int i = 0; i < v->Rows().Count(); ++i) Quiet([&] { (void)v->Rows()[i]->GetValue(cName).IsNull(); });
}

// The filter's rows are the rows the evaluator's tree accepts: a source
// without a table gives no column plans, so its conditions are never
// compiled for row buffers (as the view's filter may be).
class TTreeOnly final : public IQKDatSExpressionDS {
 public:
  explicit TTreeOnly(TQKDatSTable* t) : ds_(t) {}
  int VarIndex(std::string_view name) const override { return ds_.VarIndex(name); }
  TQKDataType VarType(int index) const override { return ds_.VarType(index); }
  TQKValue GetVarData(int index) const override { return ds_.GetVarData(index); }
  void SetVarData(int index, const TQKValue& v) override { ds_.SetVarData(index, v); }
  TQKDatSRow* Position() const override { return ds_.Position(); }
  void SetPosition(TQKDatSRow* row) override { ds_.SetPosition(row); }
  int RowNum() const override { return ds_.RowNum(); }

 private:
  TQKDatSTableExpressionDS ds_;
};

void CheckFilterRows(TQKDatSView* v, TQKDatSTable* t, const std::string& expr) {
  TTreeOnly src(t);
  std::unique_ptr<IQKDatSEvaluator> e;
  try {
    e = QKDatSEngineCompile(expr, src, nullptr, {pfCondition});
  } catch (const EQKError&) {
    return;
  }
  int accepted = 0;
  for (int i = 0; i < t->Rows().Count(); ++i) {
    TQKDatSRow* r = t->Rows()[i];
    if (r->State() == rsEditing) continue;
    src.SetPosition(r);
    bool ok;
    try {
      ok = e->EvaluateCondition();
    } catch (const EQKError&) {
      return;  // the view could not have been built either
    }
    if (ok) {
      ++accepted;
      QK_FUZZ_CHECK(v->Rows().IndexOf(r) >= 0);
    }
  }
  QK_FUZZ_CHECK(v->Rows().Count() == accepted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  QKExprSetNowProc(FixedNow);
  fuzz::TFuzzInput in(data, size);
  const uint8_t pick = in.Byte();
  const std::string expr(in.Rest());

  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  DefineColumns(t);
  t->BeginLoad(ldFetch);
  for (int k = 0; k < 5; ++k) {
    const int before = t->Rows().Count();
    try {
      TQKDatSRow* r = t->NewRow(false);
      Fill(r, k + 1, k);
      t->AddRow(r);
    } catch (const EQKError&) {
      QK_FUZZ_CHECK(t->Rows().Count() == before);
    }
  }
  t->EndLoad();
  QK_DATS_ASSERT_INVARIANTS(*t);

  // The text as a filter, with an aggregate of the same text over it.
  Quiet([&] {
    TQKDatSView* v = t->Select(expr);
    ReadView(v, t);
    CheckFilterRows(v, t, expr);
    Quiet([&] {
      TQKDatSAggregate* a = v->Aggregates().Add("A", expr, 0);
      (void)a->Value(0);
    });
    // Rows added and changed under the filter.
    InsertChecked(t, 100, pick % 5);
    ReadView(v, t);
    Quiet([&] {
      TQKDatSRow* r = t->Rows()[int(pick) % t->Rows().Count()];
      r->BeginEdit();
      r->SetValue(cAmount, TQKValue(double(pick) - 100.5));
      r->EndEdit();
    });
    ReadView(v, t);
    CheckFilterRows(v, t, expr);
  });

  // The text as a sort.
  Quiet([&] { ReadView(t->Select({}, expr), t); });

  // The text as a calculated column of a fresh table: every add must be
  // all-or-nothing.
  TQKDatSTable* c = m.Tables().Add("C");
  DefineColumns(c);
  bool compiled = false;
  Quiet([&] {
    TQKDatSColumn* calc = c->Columns().Add("CALC", (pick & 0x80) ? dtAnsiString : dtDouble, 100);
    calc->SetExpression(expr);
    compiled = true;
  });
  if (compiled)
    for (int k = 0; k < 5; ++k) InsertChecked(c, k + 1, k);
  return 0;
}
