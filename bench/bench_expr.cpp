// Filter evaluation speed: a typical view filter over 1,000,000 rows of an
// in-memory source with typed columns (a double and a string), read through
// the allocation-free cell interface.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "expr/nzQKStanExpr.h"

namespace {

using namespace qk;

class TBenchSource final : public TQKComObject, public IQKStanExpressionDataSource {
 public:
  // Prices are (i*7919)%250, so they run from 0 to 249; row 3 gives 23757%250 = 7. Names cycle
  // through the eight entries with i%1000 appended, so row 9 is "Bob9".
  explicit TBenchSource(size_t rows) : price_(rows), name_(rows) {
    static const char* const names[] = {"Alice", "Bob", "Anna", "Carl", "Adam", "Eve", "Arthur", "Zoe"};
    for (size_t i = 0; i < rows; ++i) {
      price_[i] = double((i * 7919) % 250);
      name_[i] = std::string(names[i % 8]) + std::to_string(i % 1000);
    }
  }
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanExpressionDataSource);
    return TQKComObject::QueryInterface(iid);
  }
  // Price maps to 0, Name to 1 and any other name to -1; VarType and the getters treat every index
  // other than 0 as the string column.
  int32_t VarIndex(std::string_view n) override { return n == "Price" ? 0 : n == "Name" ? 1 : -1; }
  TQKDataType VarType(int32_t i) override { return i == 0 ? dtDouble : dtAnsiString; }
  void GetVarData(int32_t i, TQKValue& v) override {
    if (i == 0) v.SetDouble(price_[row_]);
    else v.SetString(name_[row_]);
  }
  void SetVarData(int32_t, const TQKValue&) override {}
  void GetSubAggregateValue(int32_t, TQKValue& v) override { v.SetNull(); }
  // The position is the row index cast to a pointer, so passing a value from GetPosition to
  // SetPosition restores that row.
  void* GetPosition() override { return reinterpret_cast<void*>(row_); }
  void SetPosition(void* p) override { row_ = reinterpret_cast<size_t>(p); }
  int32_t GetRowNum() override { return int32_t(row_ + 1); }
  // Writes the kind tag and the current row's value straight into the cell, without building a
  // TQKValue.
  bool GetVarCell(int32_t i, TQKExprCell& c) override {
    if (i == 0) {
      c.kind = vkDouble;
      c.d = price_[row_];
    } else {
      c.kind = vkString;
      c.str = name_[row_];
    }
    return true;
  }
  // row_ is public so that RunFilter can move the cursor directly before each evaluation.
  size_t row_ = 0;
  size_t Rows() const { return price_.size(); }

 private:
  std::vector<double> price_;
  std::vector<std::string> name_;
};

void RunFilter(benchmark::State& state, const char* text, TQKExpressionOptions opts) {
  constexpr size_t kRows = 1000000;
  TQKPtr<TBenchSource> src(new TBenchSource(kRows));
  // The filter is prepared once, outside the timed loop, so only evaluation is measured; src keeps
  // the source alive for the whole run.
  TQKPtr<IQKStanExpressionEvaluator> e = QKExprPrepare(src.Get(), text, {}, {pfCondition}, opts);
  size_t passed = 0;
  for (auto _ : state) {
    // Reset each iteration, so the "passed" counter reports the matches of one full pass.
    passed = 0;
    for (size_t r = 0; r < kRows; ++r) {
      src->row_ = r;
      passed += e->EvaluateCondition() ? 1 : 0;
    }
    benchmark::DoNotOptimize(passed);
  }
  // kIsRate divides by elapsed time, giving rows evaluated per second over all iterations.
  state.counters["rows_per_second"] =
      benchmark::Counter(double(kRows) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["passed"] = double(passed);
}

void BM_FilterPriceAndNameLike(benchmark::State& state) {
  RunFilter(state, "Price > 100 and Name like 'A%'", {});
}
void BM_FilterPriceAndNameLikeNoCase(benchmark::State& state) {
  // The filter above with a lowercase pattern and ekNoCase, so the passed counters of the two runs
  // can be compared.
  RunFilter(state, "Price > 100 and Name like 'a%'", {ekNoCase});
}
void BM_FilterArithmeticAndFunction(benchmark::State& state) {
  RunFilter(state, "Price * 2 + 1 BETWEEN 50 AND 300 and UPPER(Name) <> 'BOB'", {});
}

}  // namespace

BENCHMARK(BM_FilterPriceAndNameLike)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterPriceAndNameLikeNoCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterArithmeticAndFunction)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
