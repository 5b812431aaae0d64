// The client library layer through a scripted entry-point table: client
// generations, errors with their texts and offsets, result draining and the
// busy state of a session.
#include <gtest/gtest.h>

#include <thread>

#include "mysql_fake_client.h"
#include "phys/mysql/nzQKPhysMySQLWrapper.h"

namespace qk {
namespace {

using test::Fake;
using test::FakeClient;
using test::FakeStatement;
using test::FakeTable;

// Each test gets its own FakeClient, and SetUp points the global Fake() slot at it so the scripted
// entry points answer from this fixture's fields. TearDown clears the slot again, so nothing can
// reach a fixture member after it is destroyed.
class MySQLFake : public ::testing::Test {
 protected:
  void SetUp() override { Fake() = &client; }
  void TearDown() override { Fake() = nullptr; }
  FakeClient client;
};

// Runs f and returns the ErrorCode of any EQKException it throws, or 0 if f returns normally.
// Exceptions of other types propagate. A thrown exception whose code is 0 cannot be told apart
// from success.
int32_t ErrorCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// --- Client generations ---------------------------------------------------

struct GenerationCase {
  const char* title;
  const char* clientInfo;
  const char* fileName;
  // Chooses the table variant FakeTable builds; true gives the Connector/C marker export.
  bool connectorC;          // exports mariadb_get_infov
  const char* dropped;      // entry point the client does not export ("" = none)
  int32_t error;            // expected error (0 = accepted)
  // Expected packed client version, e.g. "5.0.96" gives 5*100000000 + 0*1000000 + 96*10000 =
  // 500960000.
  int64_t generation;
  bool multiResults;
};

class MySQLGeneration : public MySQLFake, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(MySQLGeneration, IsRecognised) {
  const GenerationCase& c = GetParam();
  client.clientInfo = c.clientInfo;
  TMySQLEntryPoints t = FakeTable(c.connectorC);
  // A non-empty name selects one entry to remove before the library is built.
  if (*c.dropped) {
    for (size_t i = 0; i < TMySQLEntryPoints::Count; ++i)
      if (TMySQLEntryPoints::Name(i) == c.dropped) {
        // Null the entry by name through a copy of an empty table's slot.
        TMySQLEntryPoints empty;
        // Treats the entry-point table as Count consecutive pointer-sized slots in Name(i) order.
        // It copies slot i from a default table over the filled one, and the IsMissing assertion
        // below confirms the right slot was cleared.
        std::memcpy(reinterpret_cast<char*>(&t) + i * sizeof(void*),
                    reinterpret_cast<char*>(&empty) + i * sizeof(void*), sizeof(void*));
      }
    ASSERT_TRUE(t.IsMissing(c.dropped)) << c.dropped;
  }
  std::unique_ptr<TMySQLLib> lib;
  // The constructor throws on a refused client, so err stays 0 exactly when the client is
  // accepted.
  int32_t err = ErrorCodeOf([&] { lib = std::make_unique<TMySQLLib>(t, nullptr, c.fileName); });
  EXPECT_EQ(err, c.error) << c.title;
  if (c.error) return;
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->Generation(), c.generation) << c.title;
  EXPECT_EQ(lib->HasMultiResults(), c.multiResults) << c.title;
  const uint32_t flags = lib->ConnectFlags(false, true);
  // Both multi-statement and multi-result flags are expected only from the 5.0 generation on, and
  // neither flag is expected below it.
  EXPECT_EQ((flags & (CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS)) != 0, c.generation >= QK_MYSQL_V500);
  EXPECT_FALSE(lib->Embedded());
}

// A 3.x version text is accepted as the 5.0 generation only when the client is recognised as
// Connector/C, by its marker export or its file name. A missing mysql_ssl_set is tolerated. A
// missing mysql_next_result only turns off multi-results on 4.0, but is refused with 315 on 5.0,
// as is a missing mysql_real_escape_string.
INSTANTIATE_TEST_SUITE_P(
    Clients, MySQLGeneration,
    ::testing::Values(
        GenerationCase{"Connector/C 3.3 (marker export)", "3.3.20", "libmariadb.so.3", true, "", 0,
                       QK_MYSQL_V500, true},
        GenerationCase{"Connector/C by file name only", "3.3.8", "/opt/x/lib/libmariadb.so.3", false, "", 0,
                       QK_MYSQL_V500, true},
        GenerationCase{"libmysqlclient 5.0", "5.0.96", "libmysqlclient.so.15", false, "", 0, 500960000,
                       true},
        GenerationCase{"libmysqlclient 8.0 without mysql_ssl_set", "8.0.36", "libmysqlclient.so.21", false,
                       "mysql_ssl_set", 0, 800360000, true},
        GenerationCase{"libmysqlclient 4.0 (no multi-results)", "4.0.27", "libmysqlclient.so.12", false,
                       "mysql_next_result", 0, 400270000, false},
        GenerationCase{"libmysqlclient 3.19 is refused", "3.19.5", "libmysqlclient.so.6", false, "", 1101,
                       0, false},
        GenerationCase{"a 3.x text from a non-Connector/C client", "3.3.8", "libmysqlclient.so.16", false, "",
                       1101, 0, false},
        GenerationCase{"5.0 client without mysql_real_escape_string", "5.0.96", "libmysqlclient.so.15", false,
                       "mysql_real_escape_string", 315, 0, false},
        GenerationCase{"5.0 client without mysql_next_result", "5.0.96", "libmysqlclient.so.15", false,
                       "mysql_next_result", 315, 0, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The refusal text shows the packed form: 3.19.5 gives 300000000 + 19000000 + 50000 = 319050000.
TEST_F(MySQLFake, RefusalShowsThePackedVersion) {
  client.clientInfo = "3.19.5";
  try {
    TMySQLLib lib(FakeTable(false), nullptr, "libmysqlclient.so.6");
    FAIL() << "accepted";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecMySQLUnsupportedVersion);
    EXPECT_NE(e.Message().find("[Qorvik][Phys][MySQL]-1101. Unsupported MySQL version [319050000]"),
              std::string::npos)
        << e.Message();
  }
}

// Only the base name decides. A "." or version in a folder name ("build.d", "v5.1") does not
// matter, and a backslash path is split as well. Names libmysqld and libmariadbd are embedded, and
// the client libraries are not.
TEST(MySQLLibFiles, EmbeddedLibraryIsRecognisedByItsBaseName) {
  struct Case {
    const char* file;
    bool embedded;
  } cases[] = {
      {"libmysqld.so", true},
      {"/usr/lib/x86_64-linux-gnu/libmariadbd.so.19", true},
      {"libmariadb.so.3", false},
      {"/opt/build.d/libmysqlclient.so.21", false},  // a "." in a folder name
      {"/opt/v5.1/libmysqld.so", true},
      {"C:\\mysql.d\\bin\\libmysql.dll", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TMySQLLib::IsEmbeddedFileName(c.file), c.embedded) << c.file;
}

// With a folder, the candidates are folder + "/" + name with libmariadb.so.3 first. With an
// explicit file name and no folder, the name is the single candidate. A failed load quotes the
// joined path in its message.
TEST(MySQLLibFiles, CandidatesAndLoadFailure) {
  auto c = TMySQLLib::Candidates("/opt/mysql", "");
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front(), "/opt/mysql/libmariadb.so.3");
  EXPECT_EQ(TMySQLLib::Candidates("", "libfoo.so"), std::vector<std::string>{"libfoo.so"});
  try {
    TMySQLLib lib("/nonexistent-qorvik", nullptr, "libnothing.so");
    FAIL() << "loaded";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecPhysCannotLoadVendorLibrary);
    EXPECT_NE(e.Message().find("[/nonexistent-qorvik/libnothing.so]"), std::string::npos) << e.Message();
  }
}

// --- Sessions ---------------------------------------------------------------

class MySQLSessionFake : public MySQLFake {
 protected:
  // The session holds the library by reference, so lib is built first. The members are declared in
  // that order, so the session is destroyed before the library.
  void SetUp() override {
    MySQLFake::SetUp();
    lib = std::make_unique<TMySQLLib>(FakeTable(true), nullptr);
    session = std::make_unique<TMySQLSession>(*lib, nullptr);
  }
  // The caller's user and password are always overwritten. The fixed password lets the failure
  // test check that it never appears in error texts.
  void Connect(TMySQLConnectParams p = {}) {
    p.user = "u";
    p.password = "secret-pw";
    session->Connect(p);
  }
  std::unique_ptr<TMySQLLib> lib;
  std::unique_ptr<TMySQLSession> session;
};

// Bulk execution needs Connector/C's statement calls and a MariaDB server
// that announces bulk operations; MySQL servers and older MariaDB do not.
TEST_F(MySQLSessionFake, BulkSupportFollowsClientAndServerCapabilities) {
  struct TCase {
    const char* what;
    bool statementCalls;
    unsigned long serverCaps;
    size_t extServerCaps;
    bool want;
  };
  // The bulk capability sits above bit 32 of the 64-bit capability value. Shifting it by 32 gives
  // the bit as it appears in the separate extended-capabilities word the fake reports.
  const size_t bulk = size_t(MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32);
  const TCase cases[] = {
      {"MariaDB 10.2+ through Connector/C", true, 0, bulk, true},
      {"a MySQL server", true, CLIENT_MYSQL, bulk, false},
      {"MariaDB without bulk operations", true, 0, 0, false},
      {"a client without the statement calls", false, 0, bulk, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TMySQLEntryPoints t = FakeTable(true);
    if (c.statementCalls) test::AddStatementEntryPoints(t);
    TMySQLLib l(t, nullptr);
    TMySQLSession s(l, nullptr);
    // Capabilities are set after the library and session exist but before Connect, which is when
    // the session reads them.
    client.serverCaps = c.serverCaps;
    client.extServerCaps = c.extServerCaps;
    TMySQLConnectParams p;
    p.user = "u";
    s.Connect(p);
    ASSERT_TRUE(s.Connected());
    EXPECT_EQ(s.BulkSupported(), c.want);
    s.Disconnect();
    // Disconnecting drops the negotiated answer, so bulk support is reported only while connected.
    EXPECT_FALSE(s.BulkSupported());
  }
}

TEST_F(MySQLSessionFake, ConnectAsksForUtf8mb4AndModernFlags) {
  Connect();
  ASSERT_TRUE(session->Connected());
  // The character set is requested as a client option before connecting, and the session reports
  // the same name afterwards.
  EXPECT_EQ(client.options[MYSQL_SET_CHARSET_NAME], "utf8mb4");
  EXPECT_EQ(session->CharacterSetName(), "utf8mb4");
  EXPECT_TRUE(client.connectFlags & CLIENT_MULTI_RESULTS);
  EXPECT_TRUE(client.connectFlags & CLIENT_FOUND_ROWS);
  EXPECT_FALSE(client.connectFlags & CLIENT_CONNECT_WITH_DB);
  // The packed server version decodes as 10*100000000 + 11*1000000 + 19*10000 = 1011190000.
  EXPECT_EQ(session->ServerVersion(), 1011190000);
}

// The server version check comes after a successful connect. A refusal closes the session again,
// leaving no handle.
TEST_F(MySQLSessionFake, OldServerIsRefusedAfterConnect) {
  client.serverInfo = "3.19.0";
  EXPECT_EQ(ErrorCodeOf([&] { Connect(); }), ecMySQLUnsupportedVersion);
  EXPECT_FALSE(session->Connected());
  EXPECT_EQ(session->Handle(), nullptr);
}

// With useSSL the session sets both enforce and verify-server-cert options. When the fake reports
// no cipher, the session raises the client's SSL connection error itself. The retry goes through
// Init and succeeds once a cipher is reported, with CLIENT_SSL in the connect flags.
TEST_F(MySQLSessionFake, UseSSLRequiresAnEncryptedVerifiedConnection) {
  TMySQLConnectParams p;
  p.useSSL = true;
  try {
    Connect(p);
    FAIL() << "connected without TLS";
  } catch (const EMySQLNativeException& e) {
    EXPECT_EQ(e.Errors(0).errorCode, int32_t(QK_MYSQL_CR_SSL_CONNECTION_ERROR));
  }
  EXPECT_EQ(client.options.count(MYSQL_OPT_SSL_ENFORCE), 1u);
  EXPECT_EQ(client.options.count(MYSQL_OPT_SSL_VERIFY_SERVER_CERT), 1u);
  EXPECT_FALSE(session->Connected());

  client.cipher = "TLS_AES_256_GCM_SHA384";
  session->Init();
  Connect(p);
  EXPECT_TRUE(session->Connected());
  EXPECT_TRUE(client.connectFlags & CLIENT_SSL);
}

// A native failure has the efMySQL code and a message of the "[LIBMYSQL]" prefix plus the client's
// text. It carries one error entry with the native number, and 1045 is classed as an invalid
// login. The password set by Connect must not leak into the message.
TEST_F(MySQLSessionFake, ConnectFailureCarriesNumberKindAndText) {
  client.connectErr = 1045;
  client.connectErrText = "Access denied for user 'u'@'localhost' (using password: YES)";
  try {
    Connect();
    FAIL();
  } catch (const EMySQLNativeException& e) {
    EXPECT_EQ(e.ErrorCode(), efMySQL);
    EXPECT_EQ(e.Message(), "[Qorvik][Phys][MySQL][LIBMYSQL] " + client.connectErrText);
    ASSERT_EQ(e.ErrorCount(), 1);
    EXPECT_EQ(e.Errors(0).errorCode, 1045);
    EXPECT_EQ(e.Errors(0).kind, dkLoginInvalid);
    EXPECT_EQ(e.Message().find("secret-pw"), std::string::npos);
  }
  EXPECT_FALSE(session->Connected());
}

TEST_F(MySQLSessionFake, SyntaxErrorOffsetIsInTheCommandText) {
  Connect();
  const std::string text = "SELECT *\nFORM t";
  client.script = {FakeStatement::Error(1064,
                                 "You have an error in your SQL syntax; check the manual that corresponds "
                                 "to your MariaDB server version for the right syntax to use near 'FORM t' "
                                 "at line 2")};
  try {
    session->Execute(text, nullptr);
    FAIL();
  } catch (const EMySQLNativeException& e) {
    EXPECT_EQ(e.Errors(0).errorCode, 1064);
    // Offsets count from 1. "SELECT *" is 8 characters, the line break is 9th, and "FORM t" starts
    // at 10.
    EXPECT_EQ(e.Errors(0).commandTextOffset, 10);
    EXPECT_NE(e.Message().find("near 'FORM t' at line 2"), std::string::npos);
  }
}

TEST(MySQLErrors, OffsetAndKindTable) {
  struct Case {
    const char* message;
    const char* text;
    int32_t offset;
  } cases[] = {
      {"... to use near 'FROM x' at line 1", "SELECT 1 FROM x", 10},
      {"... syntax near 'x y' at line 1", "SELECT x y", 8},
      // Not found: the start of line 3 (CR LF, LF and CR all end lines).
      {"... to use near 'zzz' at line 3", "a\r\nb\nc", 6},
      {"... to use near 'zzz' at line 3", "a\rb\rc", 5},
      {"... to use near '' at line 2", "SELECT\n(", 8},
      {"... to use near 'q' at line 9", "one line", -1},
      {"Unknown column 'x' in 'field list'", "SELECT x", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(MySQLErrorOffset(c.message, c.text), c.offset) << c.message;
  // Native numbers map to error kinds; numbers not in the table, such as 1054, give dkOther.
  EXPECT_EQ(MySQLErrorKind(1062), dkUniqueViolated);
  EXPECT_EQ(MySQLErrorKind(1146), dkObjectMissing);
  EXPECT_EQ(MySQLErrorKind(1205), dkRecordLocked);
  EXPECT_EQ(MySQLErrorKind(1452), dkForeignKeyViolated);
  EXPECT_EQ(MySQLErrorKind(1217), dkForeignKeyViolated);
  EXPECT_EQ(MySQLErrorKind(1054), dkOther);
}

// With the secret flag set, the quoted fragment is removed from both the exception message and the
// error entry, and no offset is computed (-1).
TEST(MySQLErrors, SecretStatementsHideTheNearFragment) {
  auto e = MySQLBuildException(1064, "... the right syntax to use near 'PASSWORD('hunter2'' at line 1",
                               "SET PASSWORD = PASSWORD('hunter2'", true);
  EXPECT_EQ(e->Message().find("hunter2"), std::string::npos) << e->Message();
  EXPECT_EQ(e->Errors(0).message.find("hunter2"), std::string::npos);
  EXPECT_EQ(e->Errors(0).commandTextOffset, -1);
}

// Client info text after a statement is kept as an InfoException whose entry has code 0. The next
// statement without info text clears it.
TEST_F(MySQLSessionFake, InformationTextIsKeptUntilTheNextStatement) {
  Connect();
  client.info = "Records: 3  Duplicates: 0  Warnings: 0";
  client.script = {FakeStatement::Count(3)};
  EXPECT_EQ(session->Execute("INSERT INTO t VALUES (1),(2),(3)", nullptr), 3);
  ASSERT_NE(session->InfoException(), nullptr);
  EXPECT_EQ(session->InfoException()->Errors(0).message, client.info);
  EXPECT_EQ(session->InfoException()->Errors(0).errorCode, 0);
  client.info.clear();
  session->Execute("DO 1", nullptr);
  EXPECT_EQ(session->InfoException(), nullptr);
}

// An all-ones affected-rows value from the client comes back as -1 rather than as a huge count.
TEST_F(MySQLSessionFake, AffectedRowsMinusOneIsNotACount) {
  Connect();
  client.affected = my_ulonglong(-1);
  EXPECT_EQ(session->AffectedRows(), -1);
}

// The first result comes from the fake's Rows: column 0 holds "abc" and column 1 is NULL, for
// which GetData returns false. Freeing the result at the end of the block fetches the two
// remaining results (two next-result calls), leaving nothing pending.
TEST_F(MySQLSessionFake, FreeingAResultDrainsFurtherResults) {
  Connect();
  client.script = {FakeStatement::Rows(), FakeStatement::Count(1), FakeStatement::Rows()};
  {
    auto r = session->Open("SELECT 1; UPDATE t SET a = 1; SELECT 2", nullptr);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Fetch());
    const char* p;
    size_t n;
    ASSERT_TRUE(r->GetData(0, p, n));
    EXPECT_EQ(std::string(p, n), "abc");
    EXPECT_FALSE(r->GetData(1, p, n));  // NULL
  }
  EXPECT_EQ(client.nextResultCalls, 2);
  EXPECT_TRUE(client.pending.empty());
  // The session is free again.
  EXPECT_EQ(session->Execute("DO 1", nullptr), 0);
}

// NextResultSet takes ownership of the current result. It steps past the update count straight to
// the second row set, then returns null when no results remain. The session is free again after
// that.
TEST_F(MySQLSessionFake, NextResultSetWalksTheResultsAndSkipsCounts) {
  Connect();
  client.script = {FakeStatement::Rows(), FakeStatement::Count(1), FakeStatement::Rows()};
  auto r = session->Open("SELECT 1; UPDATE t SET a = 1; SELECT 2", nullptr);
  ASSERT_TRUE(r);
  r = session->NextResultSet(std::move(r), nullptr);
  ASSERT_TRUE(r);
  r = session->NextResultSet(std::move(r), nullptr);
  EXPECT_FALSE(r);
  EXPECT_EQ(session->Execute("DO 1", nullptr), 0);
}

// Execute walks every result, so an error in the second statement is raised even though the first
// succeeded. Nothing stays pending afterwards. The fake's error number is cleared by hand before
// the next statement.
TEST_F(MySQLSessionFake, ExecuteRaisesTheErrorOfALaterStatement) {
  Connect();
  client.script = {FakeStatement::Count(1),
                   FakeStatement::Error(1146, "Table 'db.missing' doesn't exist")};
  try {
    session->Execute("UPDATE t SET a = 1; DELETE FROM missing", nullptr);
    FAIL() << "second statement's error was lost";
  } catch (const EMySQLNativeException& e) {
    EXPECT_EQ(e.Errors(0).errorCode, 1146);
    EXPECT_EQ(e.Errors(0).kind, dkObjectMissing);
  }
  EXPECT_TRUE(client.pending.empty());
  client.err = 0;
  EXPECT_EQ(session->Execute("DO 1", nullptr), 0);
}

// An unbuffered (rmUse) result holds the connection. Any other statement fails at once with
// ecMySQLConnectionBusy (1105), also when issued from another thread, instead of waiting.
// Releasing the result sends no query to the server, and the session accepts statements again.
TEST_F(MySQLSessionFake, OpenUseResultMakesTheSessionBusyNotDeadlocked) {
  Connect();
  client.script = {FakeStatement::Rows()};
  auto r = session->Open("SELECT a FROM t", nullptr, TMySQLResultMode::rmUse);
  ASSERT_TRUE(r);
  try {
    session->Execute("DO 1", nullptr);
    FAIL() << "ran on a busy connection";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecMySQLConnectionBusy);
    EXPECT_NE(e.Message().find("[Qorvik][Phys][MySQL]-1105. Connection is busy."), std::string::npos)
        << e.Message();
  }
  // Another thread gets the same answer at once.
  int32_t other = 0;
  std::thread t([&] { other = ErrorCodeOf([&] { session->Execute("DO 1", nullptr); }); });
  t.join();
  EXPECT_EQ(other, 1105);
  size_t queries = client.queries.size();
  r.reset();
  EXPECT_EQ(client.queries.size(), queries);
  EXPECT_EQ(session->Execute("DO 1", nullptr), 0);
}

// A buffered result, the default mode, leaves the session free for further statements while it is
// still open.
TEST_F(MySQLSessionFake, AStoredResultDoesNotHoldTheSession) {
  Connect();
  client.script = {FakeStatement::Rows()};
  auto r = session->Open("SELECT a FROM t", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(session->Execute("DO 1", nullptr), 0);
  int rows = 0;
  while (r->Fetch()) ++rows;
  EXPECT_EQ(rows, 0);  // the fake shares one cursor; the point is no busy error
}

// "a'b" escapes to "a\'b" and the returned length is 4. A client-side escape failure surfaces as a
// native exception.
TEST_F(MySQLSessionFake, EscapeFailureIsAnError) {
  Connect();
  char buf[16];
  EXPECT_EQ(session->Escape(buf, "a'b", 3), 4u);
  EXPECT_EQ(std::string(buf, 4), "a\\'b");
  client.escapeFails = true;
  EXPECT_THROW(session->Escape(buf, "a", 1), EMySQLNativeException);
}

// The table from FakeTable has no mysql_kill. Its slot holds a stub that throws
// ecPhysCannotGetEntryPoint (315) when called, rather than being null.
TEST_F(MySQLSessionFake, MissingEntryPointStubRaises315) {
  EXPECT_TRUE(lib->Fns().IsMissing("mysql_kill"));
  EXPECT_EQ(ErrorCodeOf([&] { lib->Fns().mysql_kill(nullptr, 1); }), ecPhysCannotGetEntryPoint);
}

// --- Column descriptions by generation ---------------------------------------

struct Field40Layout {
  char* name;
  char* table;
  char* org_table;
  char* db;
  char* def;
  unsigned long length;
  unsigned long max_length;
  unsigned int flags;
  unsigned int decimals;
  enum_field_types type;
};
// Field order of clients before 4.0, without org_table and with the type ahead of unsigned int
// lengths.
struct FieldBefore40Layout {
  char* name;
  char* table;
  char* def;
  enum_field_types type;
  unsigned int length;
  unsigned int max_length;
  unsigned int flags;
  unsigned int decimals;
};

// The description FieldDirect returns for any result and column index. Each block below points it
// at its own local, and it is reset at the end of the test.
const void* gField = nullptr;
MYSQL_FIELD* STDCALL FieldDirect(MYSQL_RES*, unsigned int) {
  return const_cast<MYSQL_FIELD*>(static_cast<const MYSQL_FIELD*>(gField));
}

// Each block sets the client version before building the library. The library's generation then
// decides which of the three layouts the result reads through mysql_fetch_field_direct.
TEST_F(MySQLFake, FieldDescriptionsAreReadByTheClientsLayout) {
  TMySQLEntryPoints t = FakeTable(false);
  t.mysql_fetch_field_direct = &FieldDirect;
  char name[] = "Amount", org[] = "amount_col", table[] = "T1";

  {  // 4.1.1 and later (the compiled header)
    client.clientInfo = "5.0.96";
    TMySQLLib lib(t, nullptr, "libmysqlclient.so.15");
    TMySQLSession s(lib, nullptr);
    MYSQL_FIELD f{};
    f.name = name;
    f.name_length = 6;
    f.org_name = org;
    f.org_name_length = 10;
    f.org_table = table;
    f.org_table_length = 2;
    f.type = MYSQL_TYPE_NEWDECIMAL;
    f.length = 21;
    f.max_length = 5;
    f.flags = NOT_NULL_FLAG;
    f.decimals = 4;
    gField = &f;
    TMySQLResult r(s, test::FakeRes(), false);
    TMySQLFieldInfo info;
    r.Fields(0).GetInfo(info);
    EXPECT_EQ(info.name, "Amount");
    EXPECT_EQ(info.origName, "amount_col");
    EXPECT_EQ(info.table, "T1");
    EXPECT_EQ(info.type, MYSQL_TYPE_NEWDECIMAL);
    EXPECT_EQ(info.length, 21u);
    EXPECT_EQ(info.decimals, 4u);
    EXPECT_EQ(info.flags, unsigned(NOT_NULL_FLAG));
  }
  {  // 4.0
    client.clientInfo = "4.0.27";
    TMySQLLib lib(t, nullptr, "libmysqlclient.so.12");
    TMySQLSession s(lib, nullptr);
    Field40Layout f{name, table, table, nullptr, nullptr, 3, 11, 0, 0, MYSQL_TYPE_LONG};
    gField = &f;
    TMySQLResult r(s, test::FakeRes(), false);
    TMySQLFieldInfo info;
    r.Fields(1).GetInfo(info);
    EXPECT_EQ(info.name, "Amount");
    // The 4.0 layout has no original column name, so origName falls back to the column name.
    EXPECT_EQ(info.origName, "Amount");
    EXPECT_EQ(info.type, MYSQL_TYPE_LONG);
    EXPECT_EQ(info.length, 11u);
  }
  {  // before 4.0
    client.clientInfo = "3.23.58";
    TMySQLLib lib(t, nullptr, "libmysqlclient.so.10");
    TMySQLSession s(lib, nullptr);
    FieldBefore40Layout f{name, table, nullptr, MYSQL_TYPE_VAR_STRING, 40, 7, BINARY_FLAG, 0};
    gField = &f;
    TMySQLResult r(s, test::FakeRes(), false);
    TMySQLFieldInfo info;
    r.Fields(0).GetInfo(info);
    EXPECT_EQ(info.name, "Amount");
    EXPECT_EQ(info.table, "T1");
    EXPECT_EQ(info.type, MYSQL_TYPE_VAR_STRING);
    EXPECT_EQ(info.length, 40u);
    EXPECT_EQ(info.flags, unsigned(BINARY_FLAG));
  }
  gField = nullptr;
}

}  // namespace
}  // namespace qk
