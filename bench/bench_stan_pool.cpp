// Pool acquire/release, a blocking execution through the asynchronous
// executor (inline: a function call plus bookkeeping, no thread switch), and
// the typed column copy of an array parameter.
#include <benchmark/benchmark.h>

#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanParam.h"
#include "stan/nzQKStanPool.h"

using namespace qk;

namespace {

// Obj implements every IQKStanObject hook as a no-op, so the pool benchmark measures the pool's
// own bookkeeping rather than work on objects.
class Obj : public TQKComObject, public IQKStanObject {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanObject);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ObjectName() override { return "obj"; }
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}
};

class Host : public TQKComObject, public IQKStanObjectHost {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanObjectHost);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ObjectKindName() override { return "connection Bench"; }
  // The pool receives a fresh Obj from each CreateObject call.
  TQKPtr<IQKStanObject> CreateObject() override { return TQKPtr<IQKStanObject>(new Obj()); }
};

class Op : public TQKComObject, public IQKStanAsyncOperation {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanAsyncOperation);
    return TQKComObject::QueryInterface(iid);
  }
  // Passing the incremented n through DoNotOptimize keeps the compiler from discarding the call,
  // so the executor and direct-call benchmarks time the same body.
  void Execute() override { benchmark::DoNotOptimize(++n); }
  void AbortJob() override {}
  bool AbortSupported() override { return false; }
  int64_t n = 0;
};

void BM_PoolAcquireRelease(benchmark::State& state) {
  auto pool = QKMake<TQKResourcePool>();
  auto host = QKMake<Host>();
  TQKPtr<IQKStanConnectionDef> def(new TQKConnectionDefStandalone());
  def->SetAsInteger("POOL_OptimalItems", 4);
  pool->Open(host.Get(), def.Get());
  // One acquire and release before the loop, so creating the first objects is not counted in the
  // timed iterations.
  pool->ReleaseObject(pool->Acquire().Get());  // the first objects exist
  for (auto _ : state) {
    TQKPtr<IQKStanObject> o = pool->Acquire();
    pool->ReleaseObject(o.Get());
  }
  pool->Close();
}
BENCHMARK(BM_PoolAcquireRelease);

void BM_ExecutorBlockingInline(benchmark::State& state) {
  auto op = QKMake<Op>();
  for (auto _ : state) {
    // A new executor per iteration: the figure includes its creation and Setup, not only Run.
    TQKPtr<TQKStanAsyncExecutor> ex = QKMake<TQKStanAsyncExecutor>();
    ex->Setup(op.Get(), amBlocking, nullptr, QK_INFINITE_TIMEOUT);
    ex->Run();
  }
}
BENCHMARK(BM_ExecutorBlockingInline);

void BM_DirectCall(benchmark::State& state) {  // the baseline for the executor
  auto op = QKMake<Op>();
  IQKStanAsyncOperation* p = op.Get();
  for (auto _ : state) p->Execute();
}
BENCHMARK(BM_DirectCall);

void BM_ParamInt32Column(benchmark::State& state) {
  // range(0) is the row count, 1000 as registered below.
  const int32_t rows = int32_t(state.range(0));
  TQKParam p;
  p.SetArraySize(rows);
  const size_t n = static_cast<size_t>(rows);
  std::vector<int32_t> src(n, 7), out(n);
  std::vector<int64_t> ind(n);
  // The column is written once; the loop times only the typed read-back into out and ind.
  p.SetInt32Column(0, rows, src.data());
  for (auto _ : state) {
    p.GetColumn<int32_t>(0, rows, out.data(), ind.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Items per iteration equal the rows, so the report gives a per-row rate: 500 iterations at 1000
  // rows count 500000 items.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ParamInt32Column)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
