// Loading fetched rows into a storage table: 200,000 rows of the products
// shape (ProductID, ProductName 30-100 chars, FromDate, SupplierID,
// CategoryID, QuantityPerUnit 10-20 chars, UnitPrice decimal, UnitsInStock,
// UnitsOnOrder, OnDate) through the fast load path (ldFetchAll, values
// written straight into the row buffers), against the same data pushed into
// a std::vector of a plain struct (reserved up front: the best case of the
// plain form). After the run the program prints the time ratio and the
// bytes-per-row ratio, both measured (heap bytes in use, malloc's count).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"

namespace {

using namespace qk;

constexpr size_t kRows = 200000;

// What a fetch hands over per row: bound column buffers with lengths.
struct TFetched {
  int32_t productID;
  char name[100];
  uint16_t nameLen;
  TQKTimeStamp fromDate;
  int32_t supplierID, categoryID;
  char qty[20];
  uint16_t qtyLen;
  TQKBcd price;
  int32_t inStock, onOrder;
  TQKTimeStamp onDate;
};

const std::vector<TFetched>& Source() {
  static const std::vector<TFetched> rows = [] {
    std::vector<TFetched> v(kRows);
    std::mt19937 rng(42);
    auto word = [&](char* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = char('a' + rng() % 25);
    };
    for (size_t i = 0; i < kRows; ++i) {
      TFetched& f = v[i];
      f.productID = int32_t(i);
      f.nameLen = uint16_t(30 + rng() % 71);
      word(f.name, f.nameLen);
      f.fromDate = QKMakeTimeStamp(2000 + int(rng() % 20), 1 + int(rng() % 12), 1 + int(rng() % 28),
                                   int(rng() % 24), int(rng() % 60), int(rng() % 60), int(rng() % 1000));
      f.supplierID = int32_t(rng() % 1000);
      f.categoryID = int32_t(rng() % 100);
      f.qtyLen = uint16_t(10 + rng() % 11);
      word(f.qty, f.qtyLen);
      QKBcdFromText(std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100), '.', f.price);
      f.inStock = int32_t(rng() % 5000);
      f.onOrder = int32_t(rng() % 500);
      f.onDate = f.fromDate;
      f.onDate.year = int16_t(f.onDate.year + 1);
    }
    return v;
  }();
  return rows;
}

// The plain form.
struct TProduct {
  int32_t productID;
  std::string name;
  TQKTimeStamp fromDate;
  int32_t supplierID, categoryID;
  std::string qty;
  TQKBcd price;
  int32_t inStock, onOrder;
  TQKTimeStamp onDate;
};

// Heap bytes in use (arena and directly mapped blocks).
size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

std::unique_ptr<TQKDatSManager> DefineProducts(TQKDatSTable*& t) {
  auto m = std::make_unique<TQKDatSManager>();
  t = m->Tables().Add("QKQA_Products");
  TQKDatSColumnList& c = t->Columns();
  c.Add("ProductID", dtInt32);
  c.Add("ProductName", dtAnsiString, 100);
  c.Add("FromDate", dtDateTimeStamp);
  c.Add("SupplierID", dtInt32);
  c.Add("CategoryID", dtInt32);
  c.Add("QuantityPerUnit", dtAnsiString, 20);
  c.Add("UnitPrice", dtBCD);
  c.Add("UnitsInStock", dtInt32);
  c.Add("UnitsOnOrder", dtInt32);
  c.Add("OnDate", dtDateTimeStamp);
  c.Prepare();
  return m;
}

void LoadTable(TQKDatSTable* t, const std::vector<TFetched>& src) {
  t->BeginLoad(ldFetchAll);
  for (const TFetched& f : src) {
    TQKDatSRow* r = t->NewRow(false);
    r->SetData(0, &f.productID);
    r->SetData(1, f.name, f.nameLen);
    r->SetData(2, &f.fromDate);
    r->SetData(3, &f.supplierID);
    r->SetData(4, &f.categoryID);
    r->SetData(5, f.qty, f.qtyLen);
    r->SetData(6, &f.price);
    r->SetData(7, &f.inStock);
    r->SetData(8, &f.onOrder);
    r->SetData(9, &f.onDate);
    t->Rows().Insert(r);
  }
  t->EndLoad();
}

void LoadVector(std::vector<TProduct>& v, const std::vector<TFetched>& src) {
  v.reserve(src.size());
  for (const TFetched& f : src)
    v.push_back(TProduct{f.productID, std::string(f.name, f.nameLen), f.fromDate, f.supplierID,
                         f.categoryID, std::string(f.qty, f.qtyLen), f.price, f.inStock, f.onOrder,
                         f.onDate});
}

void BM_DatSTableLoad(benchmark::State& state) {
  const auto& src = Source();
  for (auto _ : state) {
    state.PauseTiming();
    TQKDatSTable* t = nullptr;
    auto m = DefineProducts(t);
    state.ResumeTiming();
    LoadTable(t, src);
    state.PauseTiming();
    if (t->Rows().Count() != int(kRows)) state.SkipWithError("row count");
    m.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void BM_PlainVectorLoad(benchmark::State& state) {
  const auto& src = Source();
  for (auto _ : state) {
    state.PauseTiming();
    auto v = std::make_unique<std::vector<TProduct>>();
    state.ResumeTiming();
    LoadVector(*v, src);
    benchmark::DoNotOptimize(v->data());
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// Reading every value back (what the fetch-all tests do after loading).
void BM_DatSTableReadAll(benchmark::State& state) {
  TQKDatSTable* t = nullptr;
  auto m = DefineProducts(t);
  LoadTable(t, Source());
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < t->Rows().Count(); ++i) {
      TQKDatSRow* r = t->Rows()[i];
      for (int c = 0; c < 10; ++c) {
        const void* d;
        uint32_t len;
        if (r->GetData(c, rvDefault, d, len)) sum += len;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// The same rows as an ODBC block fetch hands them over: column-wise arrays
// (values plus SQLLEN length/indicator arrays, time stamps with nanosecond
// fractions), in blocks of kBlock rows, appended by the row writer.
constexpr size_t kBlock = 1000;
struct TColumnWise {
  std::vector<int32_t> id, supplier, category, inStock, onOrder;
  std::vector<char> name, qty;  // fixed slots of 101 / 21 bytes
  std::vector<TQKDatSLen> nameLen, qtyLen, idInd;
  std::vector<TQKTimeStamp> fromDate, onDate;
  std::vector<TQKBcd> price;
};

const TColumnWise& ColumnWise() {
  static const TColumnWise cw = [] {
    const auto& src = Source();
    TColumnWise c;
    size_t n = src.size();
    c.id.resize(n); c.supplier.resize(n); c.category.resize(n); c.inStock.resize(n); c.onOrder.resize(n);
    c.name.assign(n * 101, 0); c.qty.assign(n * 21, 0);
    c.nameLen.resize(n); c.qtyLen.resize(n); c.idInd.assign(n, 4);
    c.fromDate.resize(n); c.onDate.resize(n); c.price.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const TFetched& f = src[i];
      c.id[i] = f.productID;
      c.supplier[i] = f.supplierID;
      c.category[i] = f.categoryID;
      c.inStock[i] = f.inStock;
      c.onOrder[i] = f.onOrder;
      std::memcpy(&c.name[i * 101], f.name, f.nameLen);
      c.nameLen[i] = f.nameLen;
      std::memcpy(&c.qty[i * 21], f.qty, f.qtyLen);
      c.qtyLen[i] = f.qtyLen;
      c.fromDate[i] = f.fromDate;
      c.fromDate[i].fraction *= 1000000;  // milliseconds to nanoseconds
      c.onDate[i] = f.onDate;
      c.onDate[i].fraction *= 1000000;
      c.price[i] = f.price;
    }
    return c;
  }();
  return cw;
}

void LoadTableWithWriter(TQKDatSTable* t, const TColumnWise& c) {
  TQKDatSRowWriter w(*t);
  TQKDatSFetchColumn ts{.column = 2, .type = dtDateTimeStamp, .nanoFraction = true};
  w.Bind({.column = 0, .type = dtInt32, .lengths = nullptr});
  w.Bind({.column = 1, .type = dtAnsiString, .valueStride = 101});
  w.Bind(ts);
  w.Bind({.column = 3, .type = dtInt32});
  w.Bind({.column = 4, .type = dtInt32});
  w.Bind({.column = 5, .type = dtAnsiString, .valueStride = 21});
  w.Bind({.column = 6, .type = dtBCD});
  w.Bind({.column = 7, .type = dtInt32});
  w.Bind({.column = 8, .type = dtInt32});
  ts.column = 9;
  w.Bind(ts);
  w.Prepare();
  t->BeginLoad(ldFetchAll);
  const size_t n = c.id.size();
  for (size_t at = 0; at < n; at += kBlock) {
    // What the driver's fetch of the next block leaves in the bound buffers.
    w.SetBuffers(0, &c.id[at], &c.idInd[at]);
    w.SetBuffers(1, &c.name[at * 101], &c.nameLen[at]);
    w.SetBuffers(2, &c.fromDate[at], nullptr);
    w.SetBuffers(3, &c.supplier[at], nullptr);
    w.SetBuffers(4, &c.category[at], nullptr);
    w.SetBuffers(5, &c.qty[at * 21], &c.qtyLen[at]);
    w.SetBuffers(6, &c.price[at], nullptr);
    w.SetBuffers(7, &c.inStock[at], nullptr);
    w.SetBuffers(8, &c.onOrder[at], nullptr);
    w.SetBuffers(9, &c.onDate[at], nullptr);
    w.Append(std::min(kBlock, n - at));
  }
  t->EndLoad();
}

void BM_DatSRowWriterLoad(benchmark::State& state) {
  const auto& cw = ColumnWise();
  for (auto _ : state) {
    state.PauseTiming();
    TQKDatSTable* t = nullptr;
    auto m = DefineProducts(t);
    state.ResumeTiming();
    LoadTableWithWriter(t, cw);
    state.PauseTiming();
    if (t->Rows().Count() != int(kRows)) state.SkipWithError("row count");
    m.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DatSTableLoad)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DatSRowWriterLoad)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainVectorLoad)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DatSTableReadAll)->Unit(benchmark::kMillisecond);

// Keeps the times the ratio needs while printing as usual.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// Heap bytes per row that one load adds (the storage's chunk cache emptied
// first, so that every byte the table uses is counted).
double TableBytesPerRow() {
  QKDatSTrimChunkCache();
  TQKDatSTable* t = nullptr;
  auto m = DefineProducts(t);
  size_t before = HeapInUse();
  LoadTable(t, Source());
  size_t after = HeapInUse();
  return double(after - before) / double(kRows);
}

double VectorBytesPerRow() {
  auto v = std::make_unique<std::vector<TProduct>>();
  size_t before = HeapInUse();
  LoadVector(*v, Source());
  size_t after = HeapInUse();
  return double(after - before) / double(kRows);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ColumnWise();  // generate the input outside the measurements
  double tableBytes = TableBytesPerRow();
  double vectorBytes = VectorBytesPerRow();
  TRatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto find = [&](const char* prefix) -> double {
    for (auto& [name, t] : rep.times)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0;
  };
  double table = find("BM_DatSTableLoad"), plain = find("BM_PlainVectorLoad");
  double writer = find("BM_DatSRowWriterLoad");
  if (table > 0 && plain > 0)
    std::printf("\nload CPU time ratio (table / vector): %.2fx (limit 3x)\n", table / plain);
  if (writer > 0 && plain > 0)
    std::printf("load CPU time ratio (row writer / vector): %.2fx\n", writer / plain);
  std::printf("bytes per row: table %.1f, vector %.1f, ratio %.2fx (limit 1.5x)\n", tableBytes,
              vectorBytes, tableBytes / vectorBytes);
  benchmark::Shutdown();
  return 0;
}
