// The storage against its limit and its peer, in one process, CPU time, on
// rows of (int64 id, double price, 8-16-character name, time stamp,
// nullable int) at 10^4 and 10^5 rows (10^6 with QK_BENCH_LARGE=1):
// loading, walking a sorted view reading two columns (through the view's
// cursor; "Indexed" the same walk by row index), searching by an int64 and
// by a text key (the typed search; "Generic" the sort's row-by-row search),
// the filter `Price > 100 and Name like 'A%'`, and time stamps to text.
// The limit is a std::vector of a plain struct (sorted where the workload
// needs order); the peer is SQLite's in-memory table.
// After the runs the program prints each workload's ratios and the bytes
// per row of the three.
#include <charconv>

#include "bench_dats_common.h"
#include "bench_stamp_text.h"

namespace {

using namespace qkbench;

// Keys per search iteration; the search benchmarks check that found equals iterations times
// kProbes, and the time stamp benchmarks read the first kProbes rows of the 10,000-row input.
constexpr int kProbes = 1000;

// ---- load ----
void LoadOurs(benchmark::State& st) {
  // Input(n) gives the shared input rows for size n, so building them is outside every
  // measurement.
  const auto& in = Input(size_t(st.range(0)));
  for (auto _ : st) {
    // Creating the manager and defining the table are paused, so only LoadTable is timed.
    st.PauseTiming();
    auto m = std::make_unique<TQKDatSManager>();
    TQKDatSTable* t = DefineTable(*m);
    st.ResumeTiming();
    LoadTable(t, in);
    // Destroying the manager and its rows is paused as well, keeping teardown out of the load
    // time.
    st.PauseTiming();
    m.reset();
    st.ResumeTiming();
  }
}
void LoadVector(benchmark::State& st) {
  const auto& in = Input(size_t(st.range(0)));
  for (auto _ : st) {
    std::vector<TPlain> v;
    // The reserve is inside the timed region, so the vector's one allocation counts as part of its
    // load.
    v.reserve(in.size());
    for (const TInput& f : in) v.push_back(ToPlain(f));
    benchmark::DoNotOptimize(v.data());
    st.PauseTiming();
    // Assigning an empty vector frees the storage while timing is paused; the end-of-scope
    // destruction then has nothing to free.
    v = {};
    st.ResumeTiming();
  }
}
#ifdef QK_BENCH_SQLITE
void LoadSQLite(benchmark::State& st) {
  const auto& in = Input(size_t(st.range(0)));
  for (auto _ : st) {
    // As for our storage, building and destroying the SQLite database are paused and only Load is
    // timed.
    st.PauseTiming();
    auto db = std::make_unique<TSQLite>();
    st.ResumeTiming();
    db->Load(in);
    st.PauseTiming();
    db.reset();
    st.ResumeTiming();
  }
}
#endif

// ---- walk a sorted view, two columns ----
struct TOursFixture {
  // The manager is declared before t because t's initializer defines the table in *m.
  std::unique_ptr<TQKDatSManager> m = std::make_unique<TQKDatSManager>();
  TQKDatSTable* t;
  explicit TOursFixture(size_t n) : t(DefineTable(*m)) { LoadTable(t, Input(n)); }
  // Creates a view sorted on the named column and activates it; the searches and walks below run
  // against that sort.
  TQKDatSView* SortedBy(const char* column) {
    TQKDatSView* v = TQKDatSView::Create(t, std::string("By") + column, 0, false);
    v->AddSort(column);
    v->SetActive(true);
    return v;
  }
};

void WalkOurs(benchmark::State& st) {
  TOursFixture f(size_t(st.range(0)));
  TQKDatSView* v = f.SortedBy("ID");
  for (auto _ : st) {
    double sum = 0;
    // The cursor walks the view's rows in sorted order; column 0 is read as int64 and column 1 as
    // double, and a column whose GetData returns false is skipped.
    for (TQKDatSViewCursor c(v->Rows()); c.Valid(); c.Next()) {
      const void* d;
      uint32_t len;
      if (c.Row()->GetData(0, rvDefault, d, len)) sum += double(*static_cast<const int64_t*>(d));
      if (c.Row()->GetData(1, rvDefault, d, len)) sum += *static_cast<const double*>(d);
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
// The same walk by index (each row a descent of the view's block index):
// what a caller without the cursor pays.
void WalkIndexed(benchmark::State& st) {
  TOursFixture f(size_t(st.range(0)));
  TQKDatSView* v = f.SortedBy("ID");
  const TQKDatSRowListWithAggregates& rows = v->Rows();
  for (auto _ : st) {
    double sum = 0;
    for (int i = 0, n = rows.Count(); i < n; ++i) {
      const void* d;
      uint32_t len;
      // Each rows[i] is a separate lookup in the view, the per-row cost the cursor walk avoids.
      TQKDatSRow* r = rows[i];
      if (r->GetData(0, rvDefault, d, len)) sum += double(*static_cast<const int64_t*>(d));
      if (r->GetData(1, rvDefault, d, len)) sum += *static_cast<const double*>(d);
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
std::vector<TPlain> SortedPlain(size_t n, bool byName) {
  std::vector<TPlain> v;
  for (const TInput& f : Input(n)) v.push_back(ToPlain(f));
  // stable_sort keeps rows with equal names in input order; the id sort needs no stability since
  // the lower_bound searches only test equality of the found element.
  if (byName)
    std::stable_sort(v.begin(), v.end(), [](const TPlain& a, const TPlain& b) { return a.name < b.name; });
  else
    std::sort(v.begin(), v.end(), [](const TPlain& a, const TPlain& b) { return a.id < b.id; });
  return v;
}
void WalkVector(benchmark::State& st) {
  auto v = SortedPlain(size_t(st.range(0)), false);
  for (auto _ : st) {
    double sum = 0;
    for (const TPlain& p : v) sum += double(p.id) + p.price;
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
#ifdef QK_BENCH_SQLITE
void WalkSQLite(benchmark::State& st) {
  TSQLite db;
  db.Load(Input(size_t(st.range(0))));
  for (auto _ : st) {
    // The statement from db.Stmt is stepped to the end each iteration, summing id and price like
    // the other walks.
    sqlite3_stmt* s = db.Stmt("SELECT id, price FROM b ORDER BY id");
    double sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) sum += double(sqlite3_column_int64(s, 0)) + sqlite3_column_double(s, 1);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
#endif

// ---- search: kProbes keys per iteration ----
std::vector<int64_t> ProbeIds(size_t n) {
  std::vector<int64_t> ids;
  // ProbeIds and ProbeNames both seed with 7 and draw rng() % n the same way, so the i-th id and
  // i-th name come from the same input row; every key is taken from the input, so each one exists.
  std::mt19937 rng(7);
  const auto& in = Input(n);
  for (int i = 0; i < kProbes; ++i) ids.push_back(in[rng() % n].id);
  return ids;
}
std::vector<std::string> ProbeNames(size_t n) {
  std::vector<std::string> names;
  std::mt19937 rng(7);
  const auto& in = Input(n);
  for (int i = 0; i < kProbes; ++i) {
    const TInput& r = in[rng() % n];
    names.emplace_back(r.name, r.nameLen);
  }
  return names;
}

void SearchIntOurs(benchmark::State& st) {
  TOursFixture f(size_t(st.range(0)));
  TQKDatSView* v = f.SortedBy("ID");
  auto ids = ProbeIds(size_t(st.range(0)));
  // A detached row serves as the search key: column 0 is overwritten per probe and the row is
  // freed after the run.
  TQKDatSRow* key = f.t->NewRow(false);
  int found = 0;
  for (auto _ : st) {
    for (int64_t id : ids) {
      key->SetData(0, &id);
      int idx;
      // Each probe adds its result to found; the check after the loop needs every probe to hit.
      found += v->Search(key, static_cast<const TQKDatSColumnSublist*>(nullptr), rvDefault, {}, 1, false, idx);
    }
  }
  // E.g. 50 iterations of 1,000 probes must give found = 50,000, else the run is marked failed.
  if (found != int(st.iterations()) * kProbes) st.SkipWithError("not found");
  key->Free();
}
// The sort's generic search (probing row by row through the keyed
// comparison): the path the typed search replaces.
void SearchGeneric(benchmark::State& st, const char* column) {
  TOursFixture f(size_t(st.range(0)));
  TQKDatSView* v = f.SortedBy(column);
  // The cast takes the view's current sort as a TQKDatSMechSort to reach its row-by-row
  // SearchGeneric.
  auto* sort = static_cast<TQKDatSMechSort*>(v->CurrentSort());
  // Only the first letter tells the columns apart: 'N' for "Name", anything else for "ID".
  const bool byName = column[0] == 'N';
  auto ids = ProbeIds(size_t(st.range(0)));
  auto names = ProbeNames(size_t(st.range(0)));
  TQKDatSRow* key = f.t->NewRow(false);
  int found = 0;
  for (auto _ : st) {
    for (int i = 0; i < kProbes; ++i) {
      if (byName)
        key->SetData(2, names[size_t(i)].data(), names[size_t(i)].size());
      else
        key->SetData(0, &ids[size_t(i)]);
      int idx;
      found += sort->SearchGeneric(v->Rows(), key, nullptr, rvDefault, {}, 1, idx);
    }
  }
  if (found != int(st.iterations()) * kProbes) st.SkipWithError("not found");
  key->Free();
}
void SearchIntVector(benchmark::State& st) {
  auto v = SortedPlain(size_t(st.range(0)), false);
  auto ids = ProbeIds(size_t(st.range(0)));
  int64_t found = 0;
  for (auto _ : st)
    for (int64_t id : ids) {
      // lower_bound finds the first id not below the key; it counts as found only when that
      // element equals the key.
      auto it = std::lower_bound(v.begin(), v.end(), id, [](const TPlain& p, int64_t k) { return p.id < k; });
      found += it != v.end() && it->id == id;
    }
  benchmark::DoNotOptimize(found);
}
void SearchTextOurs(benchmark::State& st) {
  TOursFixture f(size_t(st.range(0)));
  TQKDatSView* v = f.SortedBy("Name");
  auto names = ProbeNames(size_t(st.range(0)));
  TQKDatSRow* key = f.t->NewRow(false);
  int found = 0;
  for (auto _ : st) {
    for (const std::string& n : names) {
      key->SetData(2, n.data(), n.size());
      int idx;
      found += v->Search(key, static_cast<const TQKDatSColumnSublist*>(nullptr), rvDefault, {}, 1, false, idx);
    }
  }
  if (found != int(st.iterations()) * kProbes) st.SkipWithError("not found");
  key->Free();
}
void SearchTextVector(benchmark::State& st) {
  auto v = SortedPlain(size_t(st.range(0)), true);
  auto names = ProbeNames(size_t(st.range(0)));
  int64_t found = 0;
  for (auto _ : st)
    for (const std::string& n : names) {
      // The vector is sorted by name, matching this comparator, so lower_bound is valid here.
      auto it = std::lower_bound(v.begin(), v.end(), n, [](const TPlain& p, const std::string& k) { return p.name < k; });
      found += it != v.end() && it->name == n;
    }
  benchmark::DoNotOptimize(found);
}
#ifdef QK_BENCH_SQLITE
void SearchIntSQLite(benchmark::State& st) {
  TSQLite db;
  db.Load(Input(size_t(st.range(0))));
  auto ids = ProbeIds(size_t(st.range(0)));
  int64_t found = 0;
  for (auto _ : st)
    for (int64_t id : ids) {
      // Each probe rebinds the parameter and takes one step; a returned row counts as a hit.
      sqlite3_stmt* s = db.Stmt("SELECT price FROM b WHERE id = ?");
      sqlite3_bind_int64(s, 1, id);
      found += sqlite3_step(s) == SQLITE_ROW;
    }
  benchmark::DoNotOptimize(found);
}
void SearchTextSQLite(benchmark::State& st) {
  TSQLite db;
  db.Load(Input(size_t(st.range(0))));
  // An index on name is built before timing so the text lookup need not scan; the int64 lookup
  // above creates no index here.
  db.Exec("CREATE INDEX b_name ON b(name)");
  auto names = ProbeNames(size_t(st.range(0)));
  int64_t found = 0;
  for (auto _ : st)
    for (const std::string& n : names) {
      sqlite3_stmt* s = db.Stmt("SELECT id FROM b WHERE name = ?");
      sqlite3_bind_text(s, 1, n.data(), int(n.size()), SQLITE_STATIC);
      found += sqlite3_step(s) == SQLITE_ROW;
    }
  benchmark::DoNotOptimize(found);
}
#endif

// ---- filter ----
void FilterOurs(benchmark::State& st) {
  TOursFixture f(size_t(st.range(0)));
  // Select returns a view filtered by the expression; Rebuild re-evaluates it over every row on
  // each iteration.
  TQKDatSView* v = f.t->Select("Price > 100 and Name like 'A%'");
  for (auto _ : st) {
    v->Rebuild();
    benchmark::DoNotOptimize(v->Rows().Count());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
void FilterVector(benchmark::State& st) {
  std::vector<TPlain> v;
  for (const TInput& f : Input(size_t(st.range(0)))) v.push_back(ToPlain(f));
  for (auto _ : st) {
    std::vector<const TPlain*> out;
    for (const TPlain& p : v)
      if (p.price > 100 && !p.name.empty() && p.name[0] == 'A') out.push_back(&p);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
#ifdef QK_BENCH_SQLITE
void FilterSQLite(benchmark::State& st) {
  TSQLite db;
  db.Load(Input(size_t(st.range(0))));
  for (auto _ : st) {
    // The matching ids are summed so every row SQLite returns is read.
    sqlite3_stmt* s = db.Stmt("SELECT id FROM b WHERE price > 100 AND name LIKE 'A%'");
    int64_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) n += sqlite3_column_int64(s, 0);
    benchmark::DoNotOptimize(n);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
#endif

// ---- time stamp to text (kProbes values per iteration) ----
void StampTextOurs(benchmark::State& st) {
  const auto& in = Input(10000);
  const TQKFormatSettings& fs = QKDefaultFormatSettings();
  size_t len = 0;
  for (auto _ : st)
    for (int i = 0; i < kProbes; ++i) {
      // Each value is formatted with the default format settings and kept, as the vector side
      // keeps its text.
      std::string s = QKFormatDateTime("yyyy-mm-dd hh:nn:ss", in[size_t(i)].stamp, fs);
      benchmark::DoNotOptimize(s.data());
      len += s.size();
    }
  benchmark::DoNotOptimize(len);
}
void StampTextVector(benchmark::State& st) {
  const auto& in = Input(10000);
  size_t len = 0;
  for (auto _ : st)
    for (int i = 0; i < kProbes; ++i) {
      const TQKTimeStamp& t = in[size_t(i)].stamp;
      // The text is kept as a caller would keep it (without this the
      // compiler may drop the string and measure the digits alone).
      std::string s = BenchStampTextByHand(t);
      benchmark::DoNotOptimize(s.data());
      len += s.size();
    }
  benchmark::DoNotOptimize(len);
}

// ---- memory per row ----
void PrintMemory(size_t n) {
  // The input rows exist before anything is measured: made inside a
  // measurement they would count as the contender's memory.
  const std::vector<TInput>& in = Input(n);
  // The storage's chunk cache is trimmed before the heap is sampled.
  QKDatSTrimChunkCache();
  size_t before = HeapInUse();
  double ours, vec, sq = 0;
  size_t rowBlock, versionBlock;
  {
    auto m = std::make_unique<TQKDatSManager>();
    TQKDatSTable* t = DefineTable(*m);
    // The baseline is taken again after the table is defined, so ours counts only what LoadTable
    // adds; e.g. 12,000,000 B of growth over 100,000 rows gives 120 B per row.
    before = HeapInUse();
    LoadTable(t, in);
    ours = double(HeapInUse() - before) / double(n);
    // Both sizes are read while the table still exists, inside this scope.
    rowBlock = t->Columns().RowPool().BlockSize();
    versionBlock = t->Columns().VersionPool().BytesReserved() / n;
  }
  {
    // The vector's share includes its reserve for n elements.
    before = HeapInUse();
    std::vector<TPlain> v;
    v.reserve(n);
    for (const TInput& f : in) v.push_back(ToPlain(f));
    vec = double(HeapInUse() - before) / double(n);
  }
#ifdef QK_BENCH_SQLITE
  {
    // SQLite's own count of memory in use, rather than HeapInUse, measures the SQLite side.
    int64_t b0 = sqlite3_memory_used();
    TSQLite db;
    db.Load(in);
    sq = double(sqlite3_memory_used() - b0) / double(n);
  }
#endif
  // The SQLite ratio is printed as 0 when sq stays 0, as it does when the SQLite benchmarks are
  // not built.
  std::printf("memory per row at %zu rows: ours %.1f B, vector %.1f B (%.2fx), SQLite %.1f B (%.2fx)\n", n, ours,
              vec, ours / vec, sq, sq > 0 ? ours / sq : 0.0);
  // Where our bytes go: the row block (object, bitmaps, its own version
  // buffer) and what the pool of further version buffers holds per row.
  std::printf("  ours at %zu rows: row block %zu B, further version buffers %zu B per row\n", n, rowBlock,
              versionBlock);
}

// One set of benchmarks per size from Sizes(), named workload/contender; the capture-free lambdas
// pass SearchGeneric its column.
void Register() {
  for (int64_t n : Sizes()) {
    benchmark::RegisterBenchmark("BM_Load/Ours", LoadOurs)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Load/Vector", LoadVector)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Walk2Columns/Ours", WalkOurs)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Walk2Columns/Vector", WalkVector)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Walk2Columns/Indexed", WalkIndexed)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchInt64x1000/Ours", SearchIntOurs)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchInt64x1000/Vector", SearchIntVector)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchInt64x1000/Generic", [](benchmark::State& st) { SearchGeneric(st, "ID"); })
        ->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchTextx1000/Generic", [](benchmark::State& st) { SearchGeneric(st, "Name"); })
        ->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchTextx1000/Ours", SearchTextOurs)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchTextx1000/Vector", SearchTextVector)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Filter/Ours", FilterOurs)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Filter/Vector", FilterVector)->Arg(n)->Unit(benchmark::kMicrosecond);
#ifdef QK_BENCH_SQLITE
    benchmark::RegisterBenchmark("BM_Load/SQLite", LoadSQLite)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Walk2Columns/SQLite", WalkSQLite)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchInt64x1000/SQLite", SearchIntSQLite)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchTextx1000/SQLite", SearchTextSQLite)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Filter/SQLite", FilterSQLite)->Arg(n)->Unit(benchmark::kMicrosecond);
#endif
  }
  // The time stamp benchmarks are registered once, outside the size loop, since they always read
  // the 10,000-row input.
  benchmark::RegisterBenchmark("BM_StampTextx1000/Ours", StampTextOurs)->Arg(1000)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_StampTextx1000/Vector", StampTextVector)->Arg(1000)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  TRatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // After all runs, the reporter prints each workload's ratios.
  rep.PrintRatios();
  // The memory report runs after the timed benchmarks, once per size.
  for (int64_t n : Sizes()) PrintMemory(size_t(n));
  benchmark::Shutdown();
  return 0;
}
