// Edits of a sorted view against their limit and their peer, in one
// process, CPU time per edit, on rows of (int64 id, double price,
// 8-16-character name, time stamp, nullable int) at 10^4 and 10^5 rows
// (10^6 with QK_BENCH_LARGE=1): modifying the sort key, modifying another
// column, deleting and inserting, each with a SUM aggregate over the view
// and without one. The limit is a std::multimap on the key with a running
// sum; the peer is SQLite's in-memory table with the key indexed (its
// UPDATE, DELETE and INSERT by key). Also the sort of a whole view.
// Every edit runs one row per iteration; the per-edit cost of ours must not
// grow with the rows (the 10^4/10^5/10^6 runs show it).
#include "bench_dats_common.h"

namespace {

using namespace qkbench;

// A fixed number of edits per run, so that the table and the view keep
// (nearly) their size.
constexpr int kEdits = 2000;

struct TOurs {
  std::unique_ptr<TQKDatSManager> m = std::make_unique<TQKDatSManager>();
  TQKDatSTable* t;
  TQKDatSView* v;
  TQKDatSAggregate* sum = nullptr;
  TOurs(size_t n, bool aggregate) : t(DefineTable(*m)) {
    LoadTable(t, Input(n));
    v = TQKDatSView::Create(t, "ByID", 0, false);
    v->AddSort("ID");
    v->SetActive(true);
    if (aggregate) sum = v->Aggregates().Add("S", "Sum(Price)");
  }
};

enum TEdit { edKey, edOther, edDelete, edInsert };

void EditOurs(benchmark::State& st, TEdit kind, bool aggregate) {
  const size_t n = size_t(st.range(0));
  TOurs o(n, aggregate);
  std::mt19937_64 rng(11);
  int64_t next = int64_t(n) * 16 + 9;
  for (auto _ : st) {
    TQKDatSRow* r = kind == edInsert ? nullptr : o.t->Rows()[int(rng() % n)];
    switch (kind) {
      case edKey: {
        // A new key anywhere in the order (keys stay unique: odd ones are new).
        int64_t id = int64_t(rng() % (n * 16)) | 1;
        r->BeginEdit();
        r->SetData(0, &id);
        r->EndEdit();
        break;
      }
      case edOther: {
        double p = double(rng() % 20000) / 100;
        r->BeginEdit();
        r->SetData(1, &p);
        r->EndEdit();
        break;
      }
      case edDelete:
        if (r->State() != rsDeleted) r->Delete();
        break;
      case edInsert: {
        TInput f = Input(n)[rng() % n];
        f.id = next;
        next += 2;
        TQKDatSRow* nr = o.t->NewRow(false);
        FillRow(nr, f);
        o.t->Rows().Insert(nr);
        break;
      }
    }
  }
  if (o.sum) benchmark::DoNotOptimize(o.sum->Value(0));
}

// The limit: an ordered multimap on the key with a running sum.
void EditMap(benchmark::State& st, TEdit kind, bool aggregate) {
  const size_t n = size_t(st.range(0));
  std::multimap<int64_t, TPlain> m;
  std::vector<std::multimap<int64_t, TPlain>::iterator> byRow;
  double sum = 0;
  for (const TInput& f : Input(n)) {
    byRow.push_back(m.emplace(f.id, ToPlain(f)));
    sum += f.price;
  }
  std::vector<bool> gone(n);
  std::mt19937_64 rng(11);
  int64_t next = int64_t(n) * 16 + 9;
  for (auto _ : st) {
    size_t i = rng() % n;
    switch (kind) {
      case edKey: {
        int64_t id = int64_t(rng() % (n * 16)) | 1;
        auto node = m.extract(byRow[i]);
        node.key() = id;
        node.mapped().id = id;
        byRow[i] = m.insert(std::move(node));
        break;
      }
      case edOther: {
        double p = double(rng() % 20000) / 100;
        if (aggregate) sum += p - byRow[i]->second.price;
        byRow[i]->second.price = p;
        break;
      }
      case edDelete:
        if (!gone[i]) {
          if (aggregate) sum -= byRow[i]->second.price;
          m.erase(byRow[i]);
          gone[i] = true;
        }
        break;
      case edInsert: {
        TInput f = Input(n)[i];
        f.id = next;
        next += 2;
        m.emplace(f.id, ToPlain(f));
        if (aggregate) sum += f.price;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(sum);
}

#ifdef QK_BENCH_SQLITE
void EditSQLite(benchmark::State& st, TEdit kind, bool /*aggregate*/) {
  const size_t n = size_t(st.range(0));
  TSQLite db;
  db.Load(Input(n));
  std::vector<int64_t> ids;
  for (const TInput& f : Input(n)) ids.push_back(f.id);
  std::mt19937_64 rng(11);
  int64_t next = int64_t(n) * 16 + 9;
  for (auto _ : st) {
    size_t i = rng() % n;
    sqlite3_stmt* s = nullptr;
    switch (kind) {
      case edKey: {
        int64_t id = int64_t(rng() % (n * 16)) | 1;
        s = db.Stmt("UPDATE OR IGNORE b SET id = ? WHERE id = ?");
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, ids[i]);
        sqlite3_step(s);
        if (sqlite3_changes(db.db_)) ids[i] = id;
        break;
      }
      case edOther:
        s = db.Stmt("UPDATE b SET price = ? WHERE id = ?");
        sqlite3_bind_double(s, 1, double(rng() % 20000) / 100);
        sqlite3_bind_int64(s, 2, ids[i]);
        sqlite3_step(s);
        break;
      case edDelete:
        s = db.Stmt("DELETE FROM b WHERE id = ?");
        sqlite3_bind_int64(s, 1, ids[i]);
        sqlite3_step(s);
        break;
      case edInsert: {
        const TInput& f = Input(n)[i];
        s = db.Stmt("INSERT INTO b VALUES(?,?,?,?,?)");
        sqlite3_bind_int64(s, 1, next);
        next += 2;
        sqlite3_bind_double(s, 2, f.price);
        sqlite3_bind_text(s, 3, f.name, f.nameLen, SQLITE_STATIC);
        sqlite3_bind_int64(s, 4, TSQLite::StampMs(f.stamp));
        sqlite3_bind_int(s, 5, f.qty);
        sqlite3_step(s);
        break;
      }
    }
  }
}
#endif

// Sorting a whole view by the text column and by the int64 key.
void SortOurs(benchmark::State& st, const char* column) {
  TQKDatSManager m;
  TQKDatSTable* t = DefineTable(m);
  LoadTable(t, Input(size_t(st.range(0))));
  for (auto _ : st) {
    TQKDatSView* v = TQKDatSView::Create(t, "V", 0, false);
    v->AddSort(column);
    v->SetActive(true);
    st.PauseTiming();
    t->Views().Remove(v);
    st.ResumeTiming();
  }
}
void SortVector(benchmark::State& st, bool byName) {
  std::vector<TPlain> src;
  for (const TInput& f : Input(size_t(st.range(0)))) src.push_back(ToPlain(f));
  for (auto _ : st) {
    std::vector<const TPlain*> v;
    v.reserve(src.size());
    for (const TPlain& p : src) v.push_back(&p);
    if (byName)
      std::stable_sort(v.begin(), v.end(), [](const TPlain* a, const TPlain* b) { return a->name < b->name; });
    else
      std::stable_sort(v.begin(), v.end(), [](const TPlain* a, const TPlain* b) { return a->id < b->id; });
    benchmark::DoNotOptimize(v.data());
  }
}

void Register() {
  struct TCase {
    const char* name;
    TEdit kind;
    bool aggregate;
  };
  const TCase cases[] = {{"BM_ModifyKeyWithSum", edKey, true},   {"BM_ModifyKey", edKey, false},
                         {"BM_ModifyOtherWithSum", edOther, true}, {"BM_ModifyOther", edOther, false},
                         {"BM_DeleteWithSum", edDelete, true},   {"BM_Delete", edDelete, false},
                         {"BM_InsertWithSum", edInsert, true},   {"BM_Insert", edInsert, false}};
  for (int64_t n : Sizes()) {
    for (const TCase& c : cases) {
      std::string base = c.name;
      benchmark::RegisterBenchmark((base + "/Ours").c_str(), [c](benchmark::State& st) { EditOurs(st, c.kind, c.aggregate); })
          ->Arg(n)->Iterations(kEdits)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/Map").c_str(), [c](benchmark::State& st) { EditMap(st, c.kind, c.aggregate); })
          ->Arg(n)->Iterations(kEdits)->Unit(benchmark::kMicrosecond);
#ifdef QK_BENCH_SQLITE
      benchmark::RegisterBenchmark((base + "/SQLite").c_str(), [c](benchmark::State& st) { EditSQLite(st, c.kind, c.aggregate); })
          ->Arg(n)->Iterations(kEdits)->Unit(benchmark::kMicrosecond);
#endif
    }
    benchmark::RegisterBenchmark("BM_SortByName/Ours", [](benchmark::State& st) { SortOurs(st, "Name"); })
        ->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SortByName/Vector", [](benchmark::State& st) { SortVector(st, true); })
        ->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SortByID/Ours", [](benchmark::State& st) { SortOurs(st, "ID"); })
        ->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SortByID/Vector", [](benchmark::State& st) { SortVector(st, false); })
        ->Arg(n)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  TRatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
