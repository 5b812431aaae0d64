// libFuzzer target of the expression engine: the input is a filter or value
// text, prepared with each kind of parser flags against a small source with
// typed columns and evaluated on two rows. Library errors are expected;
// crashes, hangs, leaks and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expr/nzQKStanExpr.h"

namespace {

using namespace qk;

// Two fixed rows of nine columns, each row in the same column order as the names in VarIndex; row_
// picks the row that reads and writes go to.
class TFuzzSource final : public TQKComObject, public IQKStanExpressionDataSource {
 public:
  TFuzzSource() {
    TQKBcd b;
    QKBcdFromText("12.34", '.', b);
    // Row 0 holds ordinary values of every type except CALC, which is NULL; row 1 holds an empty
    // text, NULLs, a negative integer and INT64_MIN.
    rows_.push_back({TQKValue("Alice"), TQKValue(150.5), TQKValue(int32_t(3)),
                     TQKValue::DateTime(38421.25), TQKValue(true), TQKValue(std::u16string_view(u"W\u00e9")),
                     TQKValue(b), TQKValue(int64_t(1) << 40), TQKValue::Null()});
    rows_.push_back({TQKValue(""), TQKValue::Null(), TQKValue(int32_t(-7)), TQKValue::Null(), TQKValue(false),
                     TQKValue::Null(), TQKValue::Null(), TQKValue(int64_t(INT64_MIN)), TQKValue("x")});
  }
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanExpressionDataSource);
    return TQKComObject::QueryInterface(iid);
  }
  // Upper-cases ASCII letters only, so names match without case: "price" becomes "PRICE" and gives
  // 1; an unknown name gives -1.
  int32_t VarIndex(std::string_view n) override {
    static const char* const names[] = {"NAME", "PRICE", "QTY", "D", "ACTIVE", "W", "AMOUNT", "BIG", "CALC"};
    std::string u(n);
    for (char& c : u) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    for (int i = 0; i < 9; ++i)
      if (u == names[i]) return i;
    return -1;
  }
  // Types follow the same order as the names, so AMOUNT (index 6) is a BCD column.
  TQKDataType VarType(int32_t i) override {
    static const TQKDataType t[] = {dtAnsiString, dtDouble, dtInt32, dtDateTime, dtBoolean,
                                    dtWideString, dtBCD, dtInt64, dtAnsiString};
    return t[i];
  }
  void GetVarData(int32_t i, TQKValue& v) override { v = rows_[row_][size_t(i)]; }
  void SetVarData(int32_t i, const TQKValue& v) override { rows_[row_][size_t(i)] = v; }
  // Every sub-aggregate reads 2.0, whatever its index.
  void GetSubAggregateValue(int32_t, TQKValue& v) override { v = TQKValue(2.0); }
  // The position is the row index carried in a pointer; SetPosition undoes it, and GetRowNum
  // counts from 1, so row 0 gives 1.
  void* GetPosition() override { return reinterpret_cast<void*>(row_); }
  void SetPosition(void* p) override { row_ = reinterpret_cast<size_t>(p); }
  int32_t GetRowNum() override { return int32_t(row_ + 1); }
  size_t row_ = 0;

 private:
  std::vector<std::vector<TQKValue>> rows_;
};

// A fixed clock, so results that use the current time do not change from run to run.
TQKTimeStamp FixedNow() { return QKMakeTimeStamp(2024, 5, 15, 10, 30); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  QKExprSetNowProc(FixedNow);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TQKPtr<TFuzzSource> src(new TFuzzSource());
  // Three flag sets times two option sets give six preparations, each evaluated on both rows.
  const TQKParserFlags flagSets[] = {{pfCondition}, {pfValue}, {pfAggregate, pfValue}};
  for (const TQKParserFlags& flags : flagSets) {
    for (int opts = 0; opts < 2; ++opts) {
      TQKExpressionOptions o = opts ? TQKExpressionOptions{ekNoCase, ekPartial} : TQKExpressionOptions{};
      try {
        // Only value expressions get the name "Calc"; conditions and aggregates get an empty one.
        TQKPtr<IQKStanExpressionEvaluator> e = QKExprPrepare(src.Get(), text, flags.Has(pfValue) ? "Calc" : "",
                                                             flags, o);
        for (size_t r = 0; r < 2; ++r) {
          src->row_ = r;
          // A separate try per row, so an error on row 0 still lets row 1 be evaluated.
          try {
            TQKValue v;
            e->Evaluate(v);
            for (int32_t i = 0; i < e->GetSubAggregateCount(); ++i) e->EvaluateSubAggregateArg(i, v);
          } catch (const EQKError&) {
          }
        }
      } catch (const EQKError&) {
      }
    }
  }
  return 0;
}
