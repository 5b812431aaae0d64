// The query's cost above the physical command for the speed tester's
// fetch-one and fetch-all shapes: Open -> read every field -> Close through a
// prepared TQKQuery, against the same work straight on the physical command
// it drives (open, fetch into a table defined once, read the values, close).
// The driver is an in-process scripted command, so the difference is the
// component, adapter and dataset layers' own work per open.
#include <benchmark/benchmark.h>

#include "tests/comp/comp_query_fake.h"

namespace {

using namespace qk;
using namespace qk::test;

struct TBenchSetup : TQueryFakeEnv {
  explicit TBenchSetup(int rows) { state.script.sets = {QueryRows(rows)}; }
};

void ReadRow(const TQKDatSRow* r, int cols, double& sink) {
  for (int c = 0; c < cols; ++c) {
    TQKValue v = r->GetValue(c);
    sink += v.IsNull() ? 0 : 1;
  }
}

void BM_QueryOpenReadClose(benchmark::State& st) {
  TBenchSetup s(int(st.range(0)));
  auto q = s.MakeQuery();
  q->FetchOptions().SetMode(fmAll);
  q->FetchOptions().SetRowsetSize(st.range(0) == 1 ? 1 : 100);
  q->Prepare();
  double sink = 0;
  for (auto _ : st) {
    q->Open();
    for (; !q->Eof(); q->Next())
      for (int i = 0; i < q->FieldCount(); ++i) sink += q->Fields(i).IsNull() ? 0 : 1;
    q->Close();
  }
  benchmark::DoNotOptimize(sink);
  st.counters["field_defs_built"] = q->FieldDefsBuildCount();
}

void BM_PhysOpenReadClose(benchmark::State& st) {
  TBenchSetup s(int(st.range(0)));
  TQKCommand cmd;
  cmd.SetConnection(s.conn.get());
  cmd.SetCommandText("select ID, NAME, PRICE from T");
  cmd.FetchOptions()->SetMode(fmAll);
  cmd.FetchOptions()->SetRowsetSize(st.range(0) == 1 ? 1 : 100);
  cmd.Prepare();
  IQKPhysCommand& pc = *cmd.CommandIntf();
  TQKDatSManager m;
  TQKDatSTable* t = pc.Define(&m, nullptr, mmReset);
  pc.Close();
  double sink = 0;
  for (auto _ : st) {
    t->Clear();
    pc.Open();
    pc.Fetch(t, true);
    int cols = t->Columns().Count();
    for (int i = 0; i < t->Rows().Count(); ++i) ReadRow(t->Rows()[i], cols, sink);
    pc.Close();
  }
  benchmark::DoNotOptimize(sink);
}

BENCHMARK(BM_QueryOpenReadClose)->Arg(1)->Arg(1000);
BENCHMARK(BM_PhysOpenReadClose)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
