// The command component's cost above the physical command: a prepared
// single-row execute and a 1000-row array execute, through the component and
// straight on the physical command it drives (an in-process fake, so the
// difference is the component's own work).
#include <benchmark/benchmark.h>

#include "comp/nzQKCompClient.h"
#include "tests/comp/comp_fake_phys.h"

namespace {

using namespace qk;

struct TSetup {
  TSetup(int32_t rows) {
    QKLibraryStart();
    script = std::make_shared<comptest::TFakePhysScript>();
    script->recordRows = false;
    mgr = QKMake<comptest::TFakePhysManager>(script);
    comptest::InstallFakePhysManager(mgr);
    mgr->AddDef("FakeDef");
    conn = std::make_unique<TQKConnection>();
    conn->SetConnectionDefName("FakeDef");
    cmd = std::make_unique<TQKCommand>();
    cmd->SetConnection(conn.get());
    cmd->SetCommandText("insert into t values (:A, :B)");
    cmd->Params().SetArraySize(rows);
    for (int32_t i = 0; i < rows; ++i) {
      cmd->Params()[0].SetAsInteger(i, i);
      cmd->Params()[1].SetAsString("value", i);
    }
    cmd->Prepare();
  }
  ~TSetup() {
    cmd.reset();
    conn.reset();
    QKCompFreeManager();
    QKUnregisterFactory(IQKPhysManager::IID);
  }
  comptest::TFakePhysScriptPtr script;
  TQKPtr<comptest::TFakePhysManager> mgr;
  std::unique_ptr<TQKConnection> conn;
  std::unique_ptr<TQKCommand> cmd;
};

void BM_SingleExecute_Component(benchmark::State& st) {
  TSetup s(1);
  for (auto _ : st) s.cmd->Execute();
}
BENCHMARK(BM_SingleExecute_Component);

void BM_SingleExecute_Physical(benchmark::State& st) {
  TSetup s(1);
  IQKPhysCommand& p = *s.cmd->CommandIntf();
  for (auto _ : st) p.Execute(0, 0);
}
BENCHMARK(BM_SingleExecute_Physical);

void BM_ArrayExecute1000_Component(benchmark::State& st) {
  TSetup s(1000);
  for (auto _ : st) s.cmd->Execute(1000, 0);
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_ArrayExecute1000_Component);

void BM_ArrayExecute1000_Physical(benchmark::State& st) {
  TSetup s(1000);
  IQKPhysCommand& p = *s.cmd->CommandIntf();
  for (auto _ : st) p.Execute(1000, 0);
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_ArrayExecute1000_Physical);

}  // namespace

BENCHMARK_MAIN();
