// The MySQL driver through the driver manager against the test bed's
// MariaDB: connect, types, parameters, arrays, multi-statement texts,
// transactions, the catalog through SHOW and generated statements.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dats/nzQKDatSManager.h"
#include "phys/mysql/nzQKPhysMySQL.h"
#include "phys/nzQKPhysManager.h"
#include "phys/nzQKPhysMySQLMeta.h"
#include "phys/nzQKPhysMySQLMetaGenerator.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanPool.h"
#include "support/qk_db.h"

namespace qk {
namespace {

using test::QKTestDatabase;
using test::TQKTestDB;

// Table names of this program only (parallel runs of other programs).
constexpr const char* kTypes = "qk_mydrv_types";
constexpr const char* kItems = "qk_mydrv_items";
constexpr const char* kMixed = "QKQA_MyDrv_Mixed";

template <class F>
const EQKError* Catch(F&& f, std::unique_ptr<EQKError>& keep) {
  try {
    f();
  } catch (const EQKError& e) {
    keep = e.Clone();
    return keep.get();
  }
  return nullptr;
}

class MySQLDriverLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QKStanPoolRegister();
    QKStanDefRegister();
    QKLibraryStart();
  }
  void SetUp() override {
    db = QKTestDatabase(TQKTestDB::MariaDB);
    if (!db.available) GTEST_SKIP() << db.skipReason;
    mgr = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 0, 50}));
    iniPath = std::filesystem::temp_directory_path() / ("qk_mydrv_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(iniPath) << "";
    TQKPtr<IQKStanDefinitions> defs = mgr->DriverDefs();
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName(iniPath.string());
    mgr->RegisterDriverClass(QKPhysMakeDriverClass<TQKPhysMySQLDriver, TQKPhysMySQLConnection>("MySQL"));
    mgr->Open();
    def = MakeDef();
    conn = mgr->CreateConnection(def.Get());
    conn->Open();
  }
  void TearDown() override {
    if (conn && conn->State() == csConnected) conn->Close();
    conn.Reset();
    def.Reset();
    if (mgr) {
      mgr->Close(true);
      mgr.Reset();
      std::filesystem::remove(iniPath);
    }
  }
  TQKPtr<IQKStanConnectionDef> MakeDef() {
    TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
    for (const auto& [k, v] : db.MySQLDefinitionParams()) d->SetAsString(k, v);
    return d;
  }
  TQKPtr<IQKPhysCommand> Cmd(std::string_view text) {
    TQKPtr<IQKPhysCommand> c = conn->CreateCommand();
    c->SetCommandText(text);
    return c;
  }
  void Exec(std::string_view text) {
    TQKPtr<IQKPhysCommand> c = Cmd(text);
    c->Prepare();
    c->Execute();
    c->Unprepare();
  }
  // Opens, defines and fetches every row into a table of `m`.
  TQKDatSTable* Query(TQKDatSManager& m, std::string_view text, TQKPtr<IQKPhysCommand>* keep = nullptr) {
    TQKPtr<IQKPhysCommand> c = Cmd(text);
    c->Prepare();
    c->Open();
    TQKDatSTable* t = c->Define(&m, nullptr);
    c->Fetch(t, true);
    if (keep) *keep = c;
    else c->Unprepare();
    return t;
  }
  std::string Scalar(std::string_view text) {
    TQKDatSManager m;
    TQKDatSTable* t = Query(m, text);
    if (t->Rows().Count() == 0) return "<no row>";
    TQKDatSRow* r = t->Rows()[0];
    return r->IsNull(0) ? "<null>" : r->GetValue(0).AsString();
  }

  test::TQKTestDBInfo db;
  TQKPtr<TQKPhysManager> mgr;
  std::filesystem::path iniPath;
  TQKPtr<IQKStanConnectionDef> def;
  TQKPtr<IQKPhysConnection> conn;
};

TEST_F(MySQLDriverLive, ConnectsAndReadsTheServer) {
  EXPECT_EQ(conn->State(), csConnected);
  EXPECT_EQ(Scalar("SELECT DATABASE()"), db.database);
  EXPECT_EQ(Scalar("SELECT @@character_set_connection"), "utf8mb4");
  TQKPtr<IQKPhysConnectionMetadata> meta = conn->CreateMetadata();
  EXPECT_EQ(meta->Kind(), rkMySQL);
  EXPECT_GE(meta->ServerVersion(), 1000000000);
  EXPECT_TRUE(meta->TxSavepoints());
  EXPECT_EQ(meta->NameQuoteOpen(), '`');
}

TEST_F(MySQLDriverLive, WrongPasswordGivesNumberAndText) {
  TQKPtr<IQKStanConnectionDef> d = MakeDef();
  d->SetPassword("not-the-password-qk");
  TQKPtr<IQKPhysConnection> c = mgr->CreateConnection(d.Get());
  std::unique_ptr<EQKError> keep;
  const EQKError* e = Catch([&] { c->Open(); }, keep);
  ASSERT_NE(e, nullptr);
  auto* ne = dynamic_cast<const EMySQLNativeException*>(e);
  ASSERT_NE(ne, nullptr) << e->Message();
  EXPECT_EQ(ne->ErrorCode(), 1100);
  EXPECT_EQ(ne->Errors(0).errorCode, 1045);
  EXPECT_EQ(ne->Errors(0).kind, dkLoginInvalid);
  EXPECT_NE(e->Message().find("Access denied for user '" + db.user + "'"), std::string::npos) << e->Message();
  EXPECT_EQ(e->Message().find("not-the-password-qk"), std::string::npos);
  EXPECT_EQ(c->State(), csDisconnected);
}

TEST_F(MySQLDriverLive, RegistrationFunctionMakesTheDriverKnown) {
  QKPhysMySQLRegister();
  QKPhysMySQLRegister();  // idempotent
  TQKPtr<IQKPhysManager> global = QKPhysManager();
  if (global->State() != msActive) global->Open();
  TQKPtr<IQKPhysDriver> d = global->CreateDriver("MySQL");
  ASSERT_TRUE(d);
  TQKPtr<IQKPhysDriverMetadata> md = d->CreateMetadata();
  EXPECT_EQ(md->Description(), "MySQL Driver");
  int32_t n = md->ConnParamCount(nullptr);
  EXPECT_EQ(md->ConnParams(nullptr, n - 10).name, "Host");
  EXPECT_EQ(md->ConnParams(nullptr, n - 3).name, "ResultMode");
}

}  // namespace
}  // namespace qk
