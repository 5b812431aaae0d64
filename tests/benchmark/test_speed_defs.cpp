// The manager's default connection-definition lookup over the library's
// definition file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "benchmark/QKSpeedBase.h"
#include "speed_fixtures.h"

#if __has_include("stan/nzQKStanDef.h")
#include "stan/nzQKStanDef.h"

namespace qkt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The definitions are registered and the library started before a temporary definition file is
// written. The file has CRLF lines, a settings section and one MSSQL definition.
class SpeedDefsTest : public SpeedTest {
 protected:
  void SetUp() override {
    SpeedTest::SetUp();
    QKStanDefRegister();
    QKLibraryStart();
    // mkdtemp replaces the X's and creates a unique directory. TearDown removes it with an
    // error_code, so a failed removal does not throw.
    char tmpl[] = "/tmp/qkspeed_defs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = (dir / "defs.ini").string();
    std::ofstream out(file, std::ios::binary);
    out << "[QorvikSettings]\r\n"
           "FetchOptions.RowsetSize= 100\r\n"
           "[MSSQL_Demo]\r\n"
           "DriverID=MSSQL\r\n"
           "Server=SRV1\r\n"
           "Database=Sales\r\n"
           "User_Name=app\r\n"
           "Password=pw1\r\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
    SpeedTest::TearDown();
  }
  fs::path dir;
  std::string file;
};

TEST_F(SpeedDefsTest, LooksUpTheNamedDefinitionInTheFile) {
  const TQKSpeedConnectionDefLookup lookup = QKSpeedDefaultConnectionDefLookup(file);
  // The name matches without case, but the definition keeps the spelling used in the file.
  TQKSpeedConnectionDefPtr d = lookup("mssql_demo");  // names compare without case
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "MSSQL_Demo");
  EXPECT_EQ(d->server, "SRV1");
  EXPECT_EQ(d->database, "Sales");
  EXPECT_EQ(d->userName, "app");
  EXPECT_EQ(d->password, "pw1");
  EXPECT_EQ(d->Param("DriverID"), "MSSQL");
  EXPECT_EQ(d->Param("FetchOptions.RowsetSize"), "100");  // inherited from the settings
  // The password is only in its own field; neither its key nor its value appears among the params.
  for (const auto& [k, v] : d->params) {
    EXPECT_NE(k, "Password");
    EXPECT_NE(v, "pw1");
  }
  EXPECT_TRUE(d->source);
  EXPECT_EQ(lookup("Nope"), nullptr);
}

// Connect reads the file anew each time, so a section appended after the first Connect is found by
// the second. Both reuse the same connection object, `conn`.
TEST_F(SpeedDefsTest, ConnectUsesAFreshListEveryTime) {
  TQKSpeedTestManager m;
  m.RegisterDataSet(QKSpeedDataSetClass<TSubjX>());
  m.SetConnectionDefLookup(QKSpeedDefaultConnectionDefLookup(file));
  m.SetConnectionDefName("MSSQL_Demo");
  m.Connect();
  auto& conn = QKSpeedCastConnection<TFakeConnection>(m.Connections(0));
  EXPECT_EQ(conn.server, "SRV1");
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "[Other]\r\nServer=SRV2\r\n";
  }
  m.SetConnectionDefName("Other");
  m.Connect();
  EXPECT_EQ(conn.server, "SRV2");
  // An unknown name throws ecDefNotFound and leaves the manager with no current definition.
  m.SetConnectionDefName("Missing");
  try {
    m.Connect();
    FAIL() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecDefNotFound);
    EXPECT_THAT(e.Message(), HasSubstr("Definition with name [Missing] is not found"));
  }
  EXPECT_EQ(m.ConnectionDef(), nullptr);
}

}  // namespace
}  // namespace qkt

#endif  // the library's definition list
