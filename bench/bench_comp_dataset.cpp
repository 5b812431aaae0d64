// The dataset's hot loop: walking 200,000 storage rows of the products shape
// (ProductID, ProductName, FromDate, SupplierID, CategoryID,
// QuantityPerUnit, UnitPrice, UnitsInStock, UnitsOnOrder, OnDate) through a
// TQKDataSet with First/Next, reading every field through its typed
// accessor, against reading the same storage rows directly (GetData per
// column). After the run the program prints the time ratio (goal: at most
// 1.5x). A second case opens, reads and closes a one-row result 10,000
// times (what the fetch-one tests do per iteration).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comp/nzQKCompDataSet.h"

namespace {

using namespace qk;

// Row count of the shared products table; both walk benchmarks multiply it by the iteration count
// for their rows-per-second counter, so it must equal the number of rows TProducts loads.
constexpr int kRows = 200000;

// Creates the products table in the given manager with ten columns in the order the readers index
// them: 0 ProductID, 1 ProductName, 2 FromDate, 3 SupplierID, 4 CategoryID, 5 QuantityPerUnit, 6
// UnitPrice, 7 UnitsInStock, 8 UnitsOnOrder, 9 OnDate; Prepare runs after the last column is
// added.
TQKDatSTable* DefineProducts(TQKDatSManager& m) {
  TQKDatSTable* t = m.Tables().Add("QKQA_Products");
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
  return t;
}

void AddProduct(TQKDatSTable* t, int i, std::mt19937& rng) {
  char name[100], qty[20];
  // Name lengths are 30 + 0..70, so 30 to 100, and quantity lengths 10 + 0..10, so 10 to 20; both
  // fit the buffers and column sizes exactly at the top of the range, and neither text is
  // zero-terminated because SetData gets the length.
  size_t nameLen = 30 + rng() % 71, qtyLen = 10 + rng() % 11;
  for (size_t k = 0; k < nameLen; ++k) name[k] = char('a' + rng() % 25);
  for (size_t k = 0; k < qtyLen; ++k) qty[k] = char('a' + rng() % 25);
  // Year 2000-2019, month 1-12, day 1-28 so every month/day pair exists, then hour, minute, second
  // and a last field of 0..999.
  TQKTimeStamp from = QKMakeTimeStamp(2000 + int(rng() % 20), 1 + int(rng() % 12), 1 + int(rng() % 28),
                                      int(rng() % 24), int(rng() % 60), int(rng() % 60), int(rng() % 1000));
  // OnDate is FromDate moved one year later, so it needs no second set of draws.
  TQKTimeStamp on = from;
  on.year = int16_t(on.year + 1);
  TQKBcd price;
  // The price text is an integer part of 0..99999, a '.', and 0..99 as std::to_string writes it,
  // parsed with '.' as the separator.
  QKBcdFromText(std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100), '.', price);
  int32_t id = i, sup = int32_t(rng() % 1000), cat = int32_t(rng() % 100), stock = int32_t(rng() % 5000),
          order = int32_t(rng() % 500);
  // The row is filled column by column and joins the table only at Insert.
  TQKDatSRow* r = t->NewRow(false);
  r->SetData(0, &id);
  r->SetData(1, name, nameLen);
  r->SetData(2, &from);
  r->SetData(3, &sup);
  r->SetData(4, &cat);
  r->SetData(5, qty, qtyLen);
  r->SetData(6, &price);
  r->SetData(7, &stock);
  r->SetData(8, &order);
  r->SetData(9, &on);
  t->Rows().Insert(r);
}

struct TProducts {
  TQKDatSManager manager;
  // Relies on manager being declared before table, so the manager exists when DefineProducts runs
  // during member initialization.
  TQKDatSTable* table = DefineProducts(manager);
  TProducts() {
    // Fixed seed: every run builds the same 200,000 rows.
    std::mt19937 rng(42);
    table->BeginLoad(ldFetchAll);
    for (int i = 0; i < kRows; ++i) AddProduct(table, i, rng);
    table->EndLoad();
  }
};

// Function-local static: built on the first call and shared by both walk benchmarks; main calls it
// before any run so building it is never timed.
TProducts& Products() {
  static TProducts p;
  return p;
}

// What a reader does with each value: fold it into a checksum.
inline void Fold(int64_t& sum, const TQKTimeStamp& ts) { sum += ts.day + ts.fraction; }
// Only the first digit byte and the sign/scale byte enter the checksum; enough to force the value
// to be read.
inline void Fold(int64_t& sum, const TQKBcd& b) { sum += b.digits[0] + b.signScale; }

// The baseline: raw GetData per column, with no dataset in between; a false return (no value)
// skips the column.
void BM_StorageRowsDirect(benchmark::State& state) {
  TQKDatSTable* t = Products().table;
  for (auto _ : state) {
    int64_t sum = 0;
    const TQKDatSTableRowList& rows = t->Rows();
    for (int i = 0; i < rows.Count(); ++i) {
      TQKDatSRow* r = rows[i];
      const void* d;
      uint32_t len;
      // Columns 0, 3, 4, 7 and 8 are the int32 columns; each value is copied out as four bytes
      // into an int32.
      for (int c : {0, 3, 4, 7, 8})
        if (r->GetData(c, rvDefault, d, len)) {
          int32_t v;
          std::memcpy(&v, d, 4);
          sum += v;
        }
      // Text columns add their length plus their first character.
      for (int c : {1, 5})
        if (r->GetData(c, rvDefault, d, len)) sum += len + static_cast<const char*>(d)[0];
      for (int c : {2, 9})
        if (r->GetData(c, rvDefault, d, len)) {
          TQKTimeStamp ts;
          std::memcpy(&ts, d, sizeof ts);
          Fold(sum, ts);
        }
      if (r->GetData(6, rvDefault, d, len)) {
        TQKBcd b;
        std::memcpy(&b, d, sizeof b);
        Fold(sum, b);
      }
    }
    // Keeps the sum observable so the read loop can't be removed.
    benchmark::DoNotOptimize(sum);
  }
  // kIsRate divides the total rows walked by the elapsed time, giving rows per second.
  state.counters["rows"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void BM_DataSetWalk(benchmark::State& state) {
  TQKDataSet ds;
  ds.SetTable(Products().table);
  ds.Open();
  // Field pointers are looked up once, outside the timed loop, so each row pays only for the typed
  // accessors.
  TQKField* f[10];
  for (int i = 0; i < 10; ++i) f[i] = &ds.Fields(i);
  for (auto _ : state) {
    int64_t sum = 0;
    ds.First();
    while (!ds.Eof()) {
      for (int c : {0, 3, 4, 7, 8}) sum += f[c]->AsInteger();
      for (int c : {1, 5}) {
        std::string_view s = f[c]->AsStringView();
        // The emptiness check keeps s[0] from reading past an empty value.
        sum += int64_t(s.size()) + (s.empty() ? 0 : s[0]);
      }
      for (int c : {2, 9}) Fold(sum, f[c]->AsSQLTimeStamp());
      Fold(sum, f[6]->AsBCD());
      ds.Next();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// A source that hands out one row per open and empties the table at close.
class TOneRowSource : public IQKDataSetSource {
 public:
  TQKDatSTable* table;
  // served: whether the current open has already delivered its row; reset by SourceOpen.
  bool served = false;
  std::mt19937 rng{7};
  explicit TOneRowSource(TQKDatSTable* t) : table(t) {}
  TQKDatSTable* SourceAttachTable() override { return table; }
  void SourceOpen() override { served = false; }
  // Emptying the table at close keeps it at one row per open; without it each open would add
  // another row to the last.
  void SourceClose() override { table->Clear(); }
  // The first fetch after an open loads one row and returns 1; every later fetch returns 0, ending
  // the result.
  int SourceFetch(TQKDatSTable* t, bool) override {
    if (served) return 0;
    served = true;
    t->BeginLoad(ldFetch);
    AddProduct(t, 1, rng);
    t->EndLoad();
    return 1;
  }
};

// The manager m owns the table the source serves; being declared first it is destroyed last, after
// ds and src.
void BM_DataSetOpenReadCloseOneRow(benchmark::State& state) {
  TQKDatSManager m;
  TOneRowSource src(DefineProducts(m));
  TQKDataSet ds;
  // A rowset of one row, matching the single row the source delivers.
  ds.FetchOptions().SetRowsetSize(1);
  ds.SetSource(&src);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < 10000; ++i) {
      ds.Open();
      // Every field is converted to text each open, as a fetch-one reader would do.
      for (int c = 0; c < ds.FieldCount(); ++c) sum += int64_t(ds.Fields(c).AsString().size());
      ds.Close();
    }
    benchmark::DoNotOptimize(sum);
  }
  // Reports opens per second: 10,000 opens per iteration over the elapsed time.
  state.counters["opens"] = benchmark::Counter(10000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StorageRowsDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSetWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSetOpenReadCloseOneRow)->Unit(benchmark::kMillisecond);

// Keeps the times the ratio needs while printing as usual.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Last adjusted real time per benchmark name; a repeated name overwrites the earlier run.
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    // All three benchmarks use millisecond units, so the two times divided below share one unit.
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Products();  // fill the table outside the measurements
  TRatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Returns the time of the first run whose name starts with the prefix (rfind at 0 is a
  // starts-with test), or 0 when that benchmark did not run, e.g. when excluded by a filter.
  auto find = [&](const char* prefix) -> double {
    for (auto& [name, t] : rep.times)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0;
  };
  double direct = find("BM_StorageRowsDirect"), walk = find("BM_DataSetWalk");
  // Printed only when both walks ran; e.g. a walk of 30 ms against a direct read of 20 ms prints
  // 1.50x.
  if (direct > 0 && walk > 0)
    std::printf("\nwalk time ratio (dataset / direct storage read): %.2fx (goal 1.5x)\n", walk / direct);
  benchmark::Shutdown();
  return 0;
}
