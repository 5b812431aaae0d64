// The physical command's own cost, apart from any driver: an in-process
// driver command serves rows from column buffers bound once (as an ODBC
// block fetch leaves them) through the same row writer the drivers use, and
// executes parameter arrays without doing anything per row.
//
//   BM_StorageFloor/N      the row writer alone: N rows appended to a table
//                          in load mode in row sets of 50 (what any fetch
//                          into storage costs, whoever calls it)
//   BM_FetchAll/N          Open, Fetch(all), Close of an N-row result into a
//                          table defined once
//   BM_FetchOnDemand/N     the same in Fetch calls of RowsetSize 50 rows
//   BM_OpenClose           Open and Close of an empty result (per-execution
//                          cost of a select)
//   BM_ExecuteArray/N      Execute(N) of a prepared INSERT with N-row
//                          parameter arrays (one driver call)
//
// The command's overhead per row is BM_FetchAll minus BM_StorageFloor,
// divided by N; the "per_row" counter gives each run's seconds per row
// (CPU time: the machine's other load shows in the wall time only).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysCommand.h"
#include "phys/nzQKPhysConnection.h"
#include "phys/phys_fake_driver.h"
#include "phys/phys_sql_fakes.h"
#include "stan/nzQKStanFactory.h"

namespace qk {
namespace {

constexpr int32_t kRowset = 50;

// Column buffers of one row set: ID int32, AMOUNT double, NAME text.
struct TRowsetBuffers {
  static constexpr size_t kNameWidth = 24;
  int32_t ids[kRowset];
  double amounts[kRowset];
  char names[kRowset][kNameWidth];
  TQKDatSLen nameLens[kRowset];
  TRowsetBuffers() {
    for (int32_t i = 0; i < kRowset; ++i) {
      ids[i] = i + 1;
      amounts[i] = i * 1.25;
      std::memset(names[i], 0, kNameWidth);
      std::string n = "product " + std::to_string(i);
      std::memcpy(names[i], n.data(), n.size());
      nameLens[i] = TQKDatSLen(n.size());
    }
  }
  void Bind(TQKDatSRowWriter& w) const {
    TQKDatSFetchColumn c;
    c.column = 0;
    c.type = dtInt32;
    c.values = ids;
    w.Bind(c);
    c.column = 1;
    c.type = dtDouble;
    c.values = amounts;
    w.Bind(c);
    c.column = 2;
    c.type = dtAnsiString;
    c.values = names;
    c.valueStride = kNameWidth;
    c.lengths = nameLens;
    w.Bind(c);
  }
};

TQKPhysDataColumnInfo Column(const char* name, TQKDataType t, int64_t size) {
  TQKPhysDataColumnInfo c;
  c.name = name;
  c.originName = name;
  c.dataType = t;
  c.size = size;
  c.attributes.Include(caAllowNull);
  return c;
}

// A driver command over in-memory buffers: every fetch call appends whole
// row sets through the row writer, every execution processes the whole
// array in one call.
class TBenchCommand : public TQKPhysCommand {
 public:
  explicit TBenchCommand(TQKPhysConnection& c) : TQKPhysCommand(c) {}
  std::string ClassName() const override { return "TBenchCommand"; }
  int64_t rows = 0;  // rows of the result

 protected:
  void InternalPrepare() override {}
  void InternalUnprepare() override { writer_.reset(); }
  bool InternalOpen() override {
    pos_ = 0;
    col_ = 0;
    return CommandKind() == skSelect;
  }
  bool InternalNextRecordSet() override { return false; }
  void InternalClose() override {}
  void InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& r) override {
    r.rowsAffected = times - offset;
    r.processed = times - offset;
  }
  bool InternalColInfoStart(TQKPhysDataTableInfo& info) override {
    info.sourceID = 1;
    col_ = 0;
    return true;
  }
  bool InternalColInfoGet(TQKPhysDataColumnInfo& info) override {
    static const TQKPhysDataColumnInfo cols[] = {Column("ID", dtInt32, 0), Column("AMOUNT", dtDouble, 0),
                                                  Column("NAME", dtAnsiString, 20)};
    if (col_ >= 3) return false;
    info = cols[col_];
    info.sourceID = int32_t(col_) + 1;
    ++col_;
    return true;
  }
  int32_t InternalFetchRowSet(TQKDatSTable* table, TQKDatSRow*, int32_t rowCount) override {
    if (!table) return 0;
    if (!writer_ || writerTable_ != table) {
      writer_ = std::make_unique<TQKDatSRowWriter>(*table);
      buffers_.Bind(*writer_);
      writer_->Prepare();
      writerTable_ = table;
    }
    int32_t total = 0;
    while (total < rowCount && pos_ < rows) {
      const int64_t want = std::min<int64_t>({kRowset, rowCount - total, rows - pos_});
      writer_->Append(size_t(want));
      pos_ += want;
      total += int32_t(want);
    }
    return total;
  }

 private:
  TRowsetBuffers buffers_;
  std::unique_ptr<TQKDatSRowWriter> writer_;
  TQKDatSTable* writerTable_ = nullptr;
  int64_t pos_ = 0;
  size_t col_ = 0;
};

class TBenchConnection : public test::TFakeConnection {
 public:
  using TFakeConnection::TFakeConnection;
  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override {
    if (!meta_) meta_ = TQKPtr<IQKPhysConnectionMetadata>(new test::TFakeMeta());
    return meta_;
  }

 private:
  TQKPtr<IQKPhysConnectionMetadata> meta_;
};

// A manager with the in-process driver and one open connection.
struct TSetup {
  TSetup() {
    static bool started = [] {
      QKStanPoolRegister();
      QKStanDefRegister();
      QKStanAsyncRegister();
      QKLibraryStart();
      return true;
    }();
    (void)started;
    mgr = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 0, 50}));
    ini = std::filesystem::temp_directory_path() / ("qk_bench_cmd_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(ini) << "";
    TQKPtr<IQKStanDefinitions> defs = mgr->DriverDefs();
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName(ini.string());
    auto base = test::FakeDriverClass("BENCHCMD", std::make_shared<test::TFakeScript>());
    auto c = std::make_shared<TQKPhysDriverClass>(*base);
    c->createConnection = [](TQKPhysDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h) {
      return TQKPtr<TQKPhysConnection>(new TBenchConnection(static_cast<test::TFakeDriver&>(d), h));
    };
    mgr->RegisterDriverClass(c);
    mgr->Open();
    def = TQKPtr<IQKStanConnectionDef>(new TQKConnectionDefStandalone());
    def->SetDriverID("BENCHCMD");
    conn = mgr->CreateConnection(def.Get());
    conn->Open();
    cmd = TQKPtr<TBenchCommand>(new TBenchCommand(*dynamic_cast<TQKPhysConnection*>(conn.Get())));
  }
  ~TSetup() {
    cmd.Reset();
    if (conn && conn->State() == csConnected) conn->Close();
    conn.Reset();
    def.Reset();
    mgr->Close(true);
    mgr.Reset();
    std::filesystem::remove(ini);
  }
  // A select of `rows` rows, prepared and defined into a table of `dats`.
  TQKDatSTable* Select(int64_t rows, TQKFetchMode mode) {
    cmd->rows = rows;
    TQKFetchOptions* fo = cmd->FetchOptions();
    fo->SetMode(mode);
    fo->SetRowsetSize(kRowset);
    fo->SetAutoClose(true);
    fo->SetItems({});
    cmd->SetCommandText("SELECT ID, AMOUNT, NAME FROM PRODUCTS");
    TQKDatSTable* t = cmd->Define(&dats, nullptr);
    if (cmd->State() == cmdOpen) cmd->Close();
    return t;
  }

  TQKPtr<TQKPhysManager> mgr;
  TQKPtr<IQKStanConnectionDef> def;
  TQKPtr<IQKPhysConnection> conn;
  TQKPtr<TBenchCommand> cmd;
  TQKDatSManager dats;
  std::filesystem::path ini;
};

void PerRow(benchmark::State& state, int64_t rowsPerIteration) {
  state.SetItemsProcessed(state.iterations() * rowsPerIteration);
  // Seconds per row (printed with an SI prefix: "88n" is 88 ns).
  state.counters["per_row"] = benchmark::Counter(
      double(rowsPerIteration), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StorageFloor(benchmark::State& state) {
  const int64_t n = state.range(0);
  TSetup s;
  TQKDatSTable* t = s.Select(n, fmAll);
  TRowsetBuffers buffers;
  TQKDatSRowWriter w(*t);
  buffers.Bind(w);
  w.Prepare();
  for (auto _ : state) {
    t->Clear();
    t->BeginLoad(ldFetchAll);
    for (int64_t done = 0; done < n; done += kRowset) w.Append(size_t(std::min<int64_t>(kRowset, n - done)));
    t->EndLoad();
    benchmark::DoNotOptimize(t->Rows().Count());
  }
  PerRow(state, n);
}
BENCHMARK(BM_StorageFloor)->Arg(1)->Arg(50)->Arg(10000);

void BM_FetchAll(benchmark::State& state) {
  const int64_t n = state.range(0);
  TSetup s;
  TQKDatSTable* t = s.Select(n, fmAll);
  for (auto _ : state) {
    t->Clear();
    s.cmd->Open();
    s.cmd->Fetch(t, true);
    if (s.cmd->State() == cmdOpen) s.cmd->Close();
    if (t->Rows().Count() != n) state.SkipWithError("wrong row count");
  }
  PerRow(state, n);
}
BENCHMARK(BM_FetchAll)->Arg(1)->Arg(50)->Arg(10000);

void BM_FetchOnDemand(benchmark::State& state) {
  const int64_t n = state.range(0);
  TSetup s;
  TQKDatSTable* t = s.Select(n, fmOnDemand);
  for (auto _ : state) {
    t->Clear();
    s.cmd->Open();
    while (s.cmd->State() == cmdOpen) s.cmd->Fetch(t);
    if (t->Rows().Count() != n) state.SkipWithError("wrong row count");
  }
  PerRow(state, n);
}
BENCHMARK(BM_FetchOnDemand)->Arg(50)->Arg(10000);

void BM_OpenClose(benchmark::State& state) {
  TSetup s;
  s.Select(0, fmAll);
  for (auto _ : state) {
    s.cmd->Open();
    s.cmd->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenClose);

void BM_ExecuteArray(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  TSetup s;
  TQKPhysCommand& c = *s.cmd;
  c.ResourceOptions()->SetParamCreate(true);
  c.SetCommandText("INSERT INTO PRODUCTS (ID, AMOUNT, NAME) VALUES (:ID, :AMOUNT, :NAME)");
  TQKParams& ps = c.Params();
  for (int i = 0; i < ps.Count(); ++i) {
    ps.Items(i).DataType = i == 0 ? ftInteger : i == 1 ? ftFloat : ftString;
    ps.Items(i).SetArraySize(n);
  }
  c.Prepare();
  for (auto _ : state) {
    c.Execute(n, 0);
    if (c.RowsAffected() != n) state.SkipWithError("wrong row count");
  }
  PerRow(state, n);
}
BENCHMARK(BM_ExecuteArray)->Arg(1)->Arg(10000);

}  // namespace
}  // namespace qk

BENCHMARK_MAIN();
