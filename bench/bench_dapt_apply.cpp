// The adapter's cost of applying cached updates: 10,000 changed rows
// (inserts, updates and deletes mixed) posted through a table adapter with
// cached, prepared generated commands, against the same three statements
// executed directly through prepared physical commands with the row values
// bound by hand. The DBMS is the tests' in-process fake, so the difference
// is the adapter's own work (journal walk, request loop, binding plan).
#include <benchmark/benchmark.h>

#include "tests/dapt/dapt_fake.h"

namespace {

using namespace qk;
using test::TDaptFixture;

constexpr int kRows = 10000;

struct TSetup : TDaptFixture {
  TSetup() {
    script->record = false;
    table = MakeTable(dats, "T");
    for (int i = 0; i < kRows; ++i) {
      TQKDatSRow* r = i % 3 == 0 ? AddInserted(table, i, "n" + std::to_string(i))
                                 : AddUnchanged(table, i, "n" + std::to_string(i));
      if (i % 3 == 1) Edit(r, "changed");
      if (i % 3 == 2) r->Delete();
    }
    adapter = QKDAptCreateTableAdapter();
    adapter->SetSelectCommand(SelectCommand().Get());
    adapter->SetDatSTable(table);
    TQKUpdateOptions* u = adapter->Options()->UpdateOptions();
    u->SetCacheUpdateCommands(true);
    u->SetUpdateMode(upWhereKeyOnly);
    u->SetUpdateChangedFields(false);
    u->SetAutoRefresh(false);
    u->SetLockMode(lmRely);
  }
  TQKDatSManager dats;
  TQKDatSTable* table = nullptr;
  TQKPtr<IQKDAptTableAdapter> adapter;
};

void BM_AdapterApplyCached(benchmark::State& state) {
  TSetup s;
  for (auto _ : state) {
    int32_t errors = s.adapter->ApplyUpdates(-1);
    if (errors) state.SkipWithError("apply failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AdapterApplyCached)->Unit(benchmark::kMillisecond);

void BM_DirectPreparedCommands(benchmark::State& state) {
  TSetup s;
  auto make = [&](const char* text) {
    TQKPtr<IQKPhysCommand> c = s.conn->CreateCommand();
    c->Options()->ResourceOptions()->SetParamCreate(false);
    c->SetCommandText(text);
    return c;
  };
  TQKPtr<IQKPhysCommand> ins = make("INSERT INTO \"T\" (\"ID\", \"NAME\") VALUES (?, ?)");
  TQKPtr<IQKPhysCommand> upd = make("UPDATE \"T\" SET \"ID\" = ?, \"NAME\" = ? WHERE \"ID\" = ?");
  TQKPtr<IQKPhysCommand> del = make("DELETE FROM \"T\" WHERE \"ID\" = ?");
  for (int i = 0; i < 2; ++i) ins->Params().Add();
  for (int i = 0; i < 3; ++i) upd->Params().Add();
  del->Params().Add();
  ins->Prepare();
  upd->Prepare();
  del->Prepare();
  for (auto _ : state) {
    TQKDatSUpdatesJournal& j = s.table->Journal();
    for (TQKDatSRow* r = j.FirstChange(); r; r = j.NextChange(r)) {
      switch (r->State()) {
        case rsInserted:
          ins->Params()[0].SetValue(r->GetValue(0, rvCurrent));
          ins->Params()[1].SetValue(r->GetValue(1, rvCurrent));
          ins->Execute();
          break;
        case rsModified:
          upd->Params()[0].SetValue(r->GetValue(0, rvCurrent));
          upd->Params()[1].SetValue(r->GetValue(1, rvCurrent));
          upd->Params()[2].SetValue(r->GetValue(0, rvOriginal));
          upd->Execute();
          break;
        case rsDeleted:
          del->Params()[0].SetValue(r->GetValue(0, rvOriginal));
          del->Execute();
          break;
        default: break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DirectPreparedCommands)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
