// A fixture for query tests over the real driver manager and physical
// command base with a scripted driver command: the connection component
// connects by driver name to a fake driver whose commands serve the result
// sets of a script shared by the test (tests/phys fake driver kit).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "comp/nzQKCompClient.h"
#include "comp/nzQKCompQuery.h"
#include "dapt/nzQKDAptIntf.h"
#include "phys/nzQKPhysCmdGenerator.h"
#include "phys/nzQKPhysManager.h"
#include "phys/phys_fake_command.h"
#include "phys/phys_fake_driver.h"
#include "phys/phys_sql_fakes.h"
#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanPool.h"

namespace qk::test {

// What every command the fake connection makes serves, and the commands made.
struct TQueryFakeState {
  TFakeCommandScript script;
  std::vector<TQKPtr<TFakePhysCommand>> made;
  TFakePhysCommand* Last() const { return made.empty() ? nullptr : made.back().Get(); }
  // The prepared texts of every command made, in order.
  std::vector<std::string> Prepared() const {
    std::vector<std::string> out;
    for (const auto& c : made)
      for (const auto& call : c->calls)
        if (call.rfind("prepare:", 0) == 0) out.push_back(call.substr(8));
    return out;
  }
};
inline TQueryFakeState*& QueryFakeState() {
  static TQueryFakeState* s = nullptr;
  return s;
}

class TQueryFakeConnection : public TFakeConnection {
 public:
  using TFakeConnection::TFakeConnection;
  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override {
    if (!meta_) meta_ = TQKPtr<IQKPhysConnectionMetadata>(new TFakeMeta());
    return meta_;
  }
  TQKPtr<IQKPhysCommandGenerator> CreateCommandGenerator(IQKPhysCommand*) override {
    return TQKPtr<IQKPhysCommandGenerator>(new TQKPhysCommandGenerator(CreateMetadata()));
  }

 protected:
  TQKPtr<IQKPhysCommand> InternalCreateCommand() override {
    TQKPtr<TFakePhysCommand> c(new TFakePhysCommand(*this));
    if (TQueryFakeState* s = QueryFakeState()) {
      c->script = s->script;
      s->made.push_back(c);
    }
    return TQKPtr<IQKPhysCommand>(static_cast<IQKPhysCommand*>(c.Get()));
  }

 private:
  TQKPtr<IQKPhysConnectionMetadata> meta_;
};

inline TQKPhysDriverClassPtr QueryFakeDriverClass(TFakeScriptPtr script) {
  auto c = std::make_shared<TQKPhysDriverClass>(*FakeDriverClass("QRYFAKE", script));
  c->createConnection = [](TQKPhysDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h) {
    return TQKPtr<TQKPhysConnection>(new TQueryFakeConnection(static_cast<TFakeDriver&>(d), h));
  };
  return c;
}

// (ID int32, NAME string(20), PRICE double) rows first .. first+n-1.
inline TFakeResultSet QueryRows(int n, int first = 1) {
  TFakeResultSet s;
  // Described as a driver would: searchable and updatable, ID the key.
  s.columns = {FakeColumn("ID", dtInt32), FakeColumn("NAME", dtAnsiString, 20), FakeColumn("PRICE", dtDouble)};
  for (auto& c : s.columns) {
    c.attributes.Include(caSearchable);
    c.forceAddOpts.Include(coInUpdate);
    c.forceAddOpts.Include(coInWhere);
  }
  s.columns[0].forceAddOpts.Include(coInKey);
  for (int i = 0; i < n; ++i)
    s.rows.push_back({TQKValue(int32_t(first + i)), TQKValue("n" + std::to_string(first + i)),
                      TQKValue(double(first + i) / 4)});
  return s;
}

// The environment without a test framework (benchmarks use it too).
struct TQueryFakeEnv {
  TQueryFakeEnv() {
    QKStanPoolRegister();
    QKStanDefRegister();
    QKStanAsyncRegister();
    QKDAptRegister();
    QKLibraryStart();
    phys = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 0, 50}));
    iniPath = std::filesystem::temp_directory_path() / ("qk_comp_query_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(iniPath) << "";
    TQKPtr<IQKStanDefinitions> defs = phys->DriverDefs();
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName(iniPath.string());
    phys->RegisterDriverClass(QueryFakeDriverClass(script));
    TQKPtr<TQKPhysManager> m = phys;
    QKRegisterFactory(IQKPhysManager::IID, "TQKPhysManager(test)", fiMultiInstance,
                      [m] { return TQKPtr<IQKUnknown>(static_cast<IQKPhysManager*>(m.Get())); });
    QueryFakeState() = &state;
    state.script.sets = {QueryRows(5)};
    conn = std::make_unique<TQKConnection>();
    conn->SetDriverName("QRYFAKE");
    conn->SetLoginPrompt(false);
  }
  ~TQueryFakeEnv() {
    // The commands the fake driver made hold the physical connection, which
    // names the connection component as its monitoring parent: they go
    // before the component does.
    state.made.clear();
    conn.reset();
    QKCompFreeManager();
    QueryFakeState() = nullptr;
    QKUnregisterFactory(IQKPhysManager::IID);
    phys->Close(true);
    phys.Reset();
    std::filesystem::remove(iniPath);
  }
  // A query on the fake connection with `sql`.
  std::unique_ptr<TQKQuery> MakeQuery(std::string_view sql = "select ID, NAME, PRICE from T") {
    auto q = std::make_unique<TQKQuery>();
    q->SetConnection(conn.get());
    q->SetSQL(sql);
    return q;
  }

  TFakeScriptPtr script = std::make_shared<TFakeScript>();
  TQKPtr<TQKPhysManager> phys;
  std::filesystem::path iniPath;
  TQueryFakeState state;
  std::unique_ptr<TQKConnection> conn;
};

#ifdef GTEST_API_
class QueryFakeTest : public ::testing::Test {
 protected:
  void SetUp() override { env = std::make_unique<TQueryFakeEnv>(); }
  void TearDown() override { env.reset(); }
  std::unique_ptr<TQKQuery> MakeQuery(std::string_view sql = "select ID, NAME, PRICE from T") {
    return env->MakeQuery(sql);
  }
  std::unique_ptr<TQueryFakeEnv> env;
  TQueryFakeState& state() { return env->state; }
};
#endif

}  // namespace qk::test
