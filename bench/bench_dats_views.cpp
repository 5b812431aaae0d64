// Views of the storage: sorting 200,000 product rows by a string and by an
// integer column, a view filtered with the expression engine over 1,000,000
// rows, a sorted view following appended rows, and aggregates maintained
// while rows are appended. Every benchmark reports rows per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"

namespace {

using namespace qk;

constexpr int kProducts = 200000;
constexpr int kFilterRows = 1000000;

std::unique_ptr<TQKDatSManager> Products(TQKDatSTable*& t) {
  auto m = std::make_unique<TQKDatSManager>();
  t = m->Tables().Add("QKQA_Products");
  t->Columns().Add("ProductID", dtInt32);
  t->Columns().Add("ProductName", dtAnsiString, 100);
  t->Columns().Add("SupplierID", dtInt32);
  t->Columns().Add("UnitPrice", dtDouble);
  std::mt19937 rng(42);
  t->BeginLoad(ldFetchAll);
  char name[100];
  for (int i = 0; i < kProducts; ++i) {
    TQKDatSRow* r = t->NewRow(false);
    int32_t sup = int32_t(rng() % 1000);
    double price = double(rng() % 100000) / 100;
    size_t n = 30 + rng() % 71;
    for (size_t k = 0; k < n; ++k) name[k] = char('a' + rng() % 25);
    r->SetData(0, &i);
    r->SetData(1, name, n);
    r->SetData(2, &sup);
    r->SetData(3, &price);
    t->Rows().Insert(r);
  }
  t->EndLoad();
  return m;
}

void SortBy(benchmark::State& state, const char* column) {
  TQKDatSTable* t = nullptr;
  auto m = Products(t);
  for (auto _ : state) {
    TQKDatSView* v = TQKDatSView::Create(t, "V", 0, false);
    v->AddSort(column);
    v->SetActive(true);  // builds and sorts
    if (v->Rows().Count() != kProducts) state.SkipWithError("row count");
    state.PauseTiming();
    t->Views().Remove(v);
    state.ResumeTiming();
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(kProducts) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SortProductsByName(benchmark::State& state) { SortBy(state, "ProductName"); }
void BM_SortProductsBySupplier(benchmark::State& state) { SortBy(state, "SupplierID"); }

void BM_FilteredView1M(benchmark::State& state) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  t->Columns().Add("ID", dtInt32);
  t->Columns().Add("Price", dtDouble);
  t->Columns().Add("Cat", dtInt32);
  std::mt19937 rng(1);
  t->BeginLoad(ldFetchAll);
  for (int i = 0; i < kFilterRows; ++i) {
    TQKDatSRow* r = t->NewRow(false);
    double p = double(rng() % 1000);
    int32_t c = int32_t(rng() % 10);
    r->SetData(0, &i);
    r->SetData(1, &p);
    r->SetData(2, &c);
    t->Rows().Insert(r);
  }
  t->EndLoad();
  TQKDatSView* v = t->Select("Price > 500 and Cat = 3");
  for (auto _ : state) {
    v->Rebuild();
    benchmark::DoNotOptimize(v->Rows().Count());
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(kFilterRows) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Rows appended one by one (a live fetch) into a table with a sorted view
// and aggregates per group and over the whole view.
void AppendRows(benchmark::State& state, bool aggregates) {
  const int n = int(state.range(0));
  std::mt19937 rng(3);
  std::unique_ptr<TQKDatSManager> m;
  for (auto _ : state) {
    state.PauseTiming();
    m = std::make_unique<TQKDatSManager>();  // the previous one is freed untimed
    TQKDatSTable* t = m->Tables().Add("T");
    t->Columns().Add("ID", dtInt32);
    t->Columns().Add("Cat", dtInt32);
    t->Columns().Add("Price", dtDouble);
    TQKDatSView* v = TQKDatSView::Create(t, "V", 0, false);
    v->AddSort("Cat");
    v->SetActive(true);
    if (aggregates) {
      v->Aggregates().Add("PerCat", "Sum(Price)", 1);
      v->Aggregates().Add("All", "Count(*) + Sum(Price)", 0);
    }
    state.ResumeTiming();
    t->BeginLoad(ldFetch);
    for (int i = 0; i < n; ++i) {
      TQKDatSRow* r = t->NewRow(false);
      int32_t c = int32_t(rng() % 100);
      double p = double(rng() % 1000);
      r->SetData(0, &i);
      r->SetData(1, &c);
      r->SetData(2, &p);
      t->Rows().Insert(r);
    }
    t->EndLoad();
    if (v->Rows().Count() != n) state.SkipWithError("row count");
  }
  m.reset();
  state.counters["rows/s"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SortedViewAppend(benchmark::State& state) { AppendRows(state, false); }
void BM_AggregatesAppend(benchmark::State& state) { AppendRows(state, true); }

BENCHMARK(BM_SortProductsByName)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortProductsBySupplier)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilteredView1M)->Unit(benchmark::kMillisecond)->Iterations(3);
// Per-row cost stays flat as the table grows (no rebuild per append).
BENCHMARK(BM_SortedViewAppend)->Arg(20000)->Arg(80000)->Arg(320000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AggregatesAppend)->Arg(20000)->Arg(80000)->Arg(320000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
