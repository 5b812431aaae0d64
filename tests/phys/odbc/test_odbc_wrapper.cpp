// The ODBC call layer against a scripted driver manager (fault injection
// through the replaceable entry-point table) and against the real unixODBC
// library for loading.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "odbc_fake_dm.h"
#include "phys/odbc/nzQKPhysODBCWrapper.h"

namespace qk {
namespace {

using test::FakeDiag;
using test::FakeDM;
using test::FakeOutcome;

// An owner whose error handler records every error and may swallow it.
class RecordingOwner : public TQKComObject, public IQKStanErrorHandler {
 public:
  // QK_QI answers the error-handler interface from this object, and any other id falls through to
  // the base object's lookup. This is how the wrapper finds the handler through the owner pointer
  // it is given.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanErrorHandler);
    return TQKComObject::QueryInterface(iid);
  }
  // The message is recorded before the decision to swallow. Resetting the unique_ptr is the signal
  // that the error was handled: the wrapper then returns a failure value instead of throwing, as
  // DriverConnect returning false shows below.
  void HandleError(IQKStanObject*, std::unique_ptr<EQKError>& e) override {
    seen.push_back(e->Message());
    if (swallow) e.reset();
  }
  // False by default, so recorded errors still propagate as exceptions unless a test opts in.
  bool swallow = false;
  std::vector<std::string> seen;
};

// CaptureLog is handed over as a plain function, so it reaches the current fixture's vector
// through this global. While the global is null, as it is outside a fixture, log lines are
// dropped.
std::vector<std::string>* gLog = nullptr;
void CaptureLog(std::string_view text) {
  if (gLog) gLog->emplace_back(text);
}

class ODBCFake : public ::testing::Test {
 protected:
  // FakeDM::Get() is one object shared by every test, so its scripts, counters and call list are
  // reset first. The log hook is installed only after gLog points at this test's vector.
  void SetUp() override {
    FakeDM::Reset();
    gLog = &log;
    ODBCSetLogProc(&CaptureLog);
  }
  // Unhooks the log procedure before dropping the vector, so destructors running in later
  // non-fixture tests cannot write into a destroyed member.
  void TearDown() override {
    ODBCSetLogProc(nullptr);
    gLog = nullptr;
  }
  // Runs `f` and returns the ODBC exception it raised (fails when none).
  template <typename F>
  EODBCNativeException Raised(F&& f) {
    // The exception is returned by value so the test can inspect it after the handle that raised
    // it has moved on. When nothing is thrown, a non-fatal failure is added and an empty exception
    // lets the test body continue.
    try {
      f();
    } catch (const EODBCNativeException& e) {
      return e;
    }
    ADD_FAILURE() << "no EODBCNativeException raised";
    return EODBCNativeException();
  }
  // A library built over the fake's entry-point table, so every ODBC call is answered by FakeDM
  // and no shared object is loaded.
  TODBCLib lib{FakeDM::Table()};
  std::vector<std::string> log;
};

// ---------------------------------------------------------------------------
// Entry points and loading
// ---------------------------------------------------------------------------

TEST(ODBCLib, LoadsTheDriverManagerAndResolvesEveryEntryPoint) {
  // An empty home and a null owner load the default driver manager by its file name. This test
  // needs a real unixODBC installation on the machine.
  TODBCLib lib("", nullptr);
  EXPECT_TRUE(lib.Loaded());
  EXPECT_EQ(lib.Path(), "libodbc.so.2");
  // Every index below Count must resolve. Name(Count) gives an empty string rather than failing,
  // so out-of-range indexes are harmless to print.
  for (size_t i = 0; i < TODBCEntryPoints::Count; ++i)
    EXPECT_FALSE(lib.Fns().IsMissing(i)) << TODBCEntryPoints::Name(i);
  // The table order is fixed: SQLAllocHandle is first and SQLTables last. Index 26, used below, is
  // SQLGetFunctions.
  EXPECT_EQ(TODBCEntryPoints::Name(0), "SQLAllocHandle");
  EXPECT_EQ(TODBCEntryPoints::Name(TODBCEntryPoints::Count - 1), "SQLTables");
  EXPECT_EQ(TODBCEntryPoints::Name(TODBCEntryPoints::Count), "");
}

TEST(ODBCLib, LibraryPathJoinsHomeAndNameOnce) {
  struct Case { const char* home; const char* lib; const char* path; };
  // An empty library name falls back to libodbc.so.2. A home without a trailing separator gets "/"
  // added ("/opt/odbc" becomes "/opt/odbc/libodbc.so.2"). A home that already ends in "/" or "\"
  // is joined without doubling it.
  const Case cases[] = {
      {"", "", "libodbc.so.2"},
      {"/opt/odbc", "", "/opt/odbc/libodbc.so.2"},
      {"/opt/odbc/", "libodbc.so", "/opt/odbc/libodbc.so"},
      {"C:\\odbc\\", "odbc32.dll", "C:\\odbc\\odbc32.dll"},
  };
  for (const Case& c : cases) EXPECT_EQ(TODBCLib::LibraryPath(c.home, c.lib), c.path) << c.home;
}

// The 314 message starts with the prefix and the full joined path. It carries the system's loader
// text and a hint naming the same path.
TEST(ODBCLib, MissingLibraryRaises314WithPathAndSystemText) {
  try {
    TODBCLib lib("/nonexistent/qorvik/", nullptr, "libnothere.so");
    FAIL() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecPhysCannotLoadVendorLibrary);
    const std::string& m = e.Message();
    EXPECT_EQ(m.rfind("[Qorvik][Phys][ODBC]-314. Cannot load vendor library "
                      "[/nonexistent/qorvik/libnothere.so].\r\n", 0), 0u) << m;
    EXPECT_NE(m.find("No such file or directory"), std::string::npos) << m;
    EXPECT_NE(m.find("Check [/nonexistent/qorvik/libnothere.so] is located"), std::string::npos) << m;
  }
}

// With the owner swallowing the 314 error, the constructor returns normally. Every entry point is
// then a stub. The first stub called, SQLAllocHandle in the environment constructor, raises 315
// naming itself.
TEST(ODBCLib, SwallowedLoadFailureLeavesStubsThatRaise315) {
  auto owner = QKMake<RecordingOwner>();
  owner->swallow = true;
  TODBCLib lib("/nonexistent", owner.Get(), "libnothere.so");
  ASSERT_EQ(owner->seen.size(), 1u);
  EXPECT_FALSE(lib.Loaded());
  EXPECT_TRUE(lib.Fns().IsMissing(0));
  try {
    TODBCEnvironment env(&lib, nullptr);
    FAIL() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecPhysCannotGetEntryPoint);
    EXPECT_EQ(e.Message().rfind("[Qorvik][Phys][ODBC]-315. Cannot get vendor library entry point "
                                "[SQLAllocHandle].\r\n", 0), 0u) << e.Message();
  }
}

TEST_F(ODBCFake, MissingEntryPointRaises315InsteadOfCrashing) {
  // A table with SQLGetFunctions removed, as a driver manager without it.
  TODBCEntryPoints t = FakeDM::Table();
  // Nulling a single pointer marks only that entry missing. Index 0 stays resolved, and the
  // connection can still be made.
  t.SQLGetFunctions = nullptr;
  TODBCLib partial(t);
  EXPECT_TRUE(partial.Fns().IsMissing(26));
  EXPECT_FALSE(partial.Fns().IsMissing(0));
  TODBCEnvironment env(&partial, nullptr);
  TODBCConnection conn(env, nullptr);
  ASSERT_TRUE(conn.DriverConnect("DSN=x", false));
  try {
    // FunctionSupported goes through SQLGetFunctions, so the missing entry turns into an exception
    // that names the function rather than a null call.
    conn.FunctionSupported(SQL_API_SQLPREPARE);
    FAIL() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecPhysCannotGetEntryPoint);
    EXPECT_NE(e.Message().find("[SQLGetFunctions]"), std::string::npos) << e.Message();
  }
  // The connection still works after the failed call.
  EXPECT_EQ(conn.InfoStr(SQL_DBMS_NAME), "FakeDB");
}

TEST_F(ODBCFake, MissingDiagnosticsEntryStillReportsTheFailure) {
  TODBCEntryPoints t = FakeDM::Table();
  // Without SQLGetDiagRec the scripted "denied" record cannot be read. The failure is still
  // reported, as the same generic single record used when a handle has no diagnostics.
  t.SQLGetDiagRec = nullptr;
  TODBCLib partial(t);
  TODBCEnvironment env(&partial, nullptr);
  TODBCConnection conn(env, nullptr);
  // A script maps a function name to a queue of outcomes, each a return code plus the diagnostic
  // records (state, native error, text) that the fake then serves.
  FakeDM::Get().script["SQLDriverConnect"] = {{SQL_ERROR, {{"28000", 1045, "denied"}}}};
  auto e = Raised([&] { conn.DriverConnect("DSN=x", false); });
  EXPECT_EQ(e.Message(), "[Qorvik][Phys][ODBC][CLI] SQL_ERROR");
  ASSERT_EQ(e.ErrorCount(), 1);
  EXPECT_EQ(e.Errors(0).errorCode, SQL_ERROR);
}

// ---------------------------------------------------------------------------
// The return-code screen and the exception
// ---------------------------------------------------------------------------

TEST_F(ODBCFake, ErrorWithoutRecordsOnUnconnectedHandle) {
  // An unconnected connection has no driver name, so the label is [CLI]. The one synthesized
  // record has level 1, no command offset (-1), kind dkOther, and errorCode equal to the return
  // code, SQL_ERROR being -1.
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  auto e = Raised([&] { conn.Check(SQL_ERROR); });
  EXPECT_EQ(e.ErrorCode(), efODBC);
  EXPECT_EQ(e.Message(), "[Qorvik][Phys][ODBC][CLI] SQL_ERROR");
  ASSERT_EQ(e.ErrorCount(), 1);
  EXPECT_EQ(e.Errors(0).level, 1);
  EXPECT_EQ(e.Errors(0).commandTextOffset, -1);
  EXPECT_EQ(e.Errors(0).kind, dkOther);
  EXPECT_EQ(e.Errors(0).errorCode, -1);
  EXPECT_EQ(e.Errors(0).message, "SQL_ERROR");
}

TEST_F(ODBCFake, NonSuccessCodesWithoutRecords) {
  struct Case { SQLRETURN rc; const char* name; TQKDBErrorKind kind; };
  // Each non-success code yields one record named after the code, with errorCode and ReturnCode
  // equal to it. Only SQL_NO_DATA gets its own kind, dkNoData.
  const Case cases[] = {
      {SQL_NO_DATA, "SQL_NO_DATA", dkNoData},
      {SQL_STILL_EXECUTING, "SQL_STILL_EXECUTING", dkOther},
      {SQL_NEED_DATA, "SQL_NEED_DATA", dkOther},
      {SQL_INVALID_HANDLE, "SQL_INVALID_HANDLE", dkOther},
  };
  TODBCEnvironment env(&lib, nullptr);
  for (const Case& c : cases) {
    auto e = Raised([&] { env.Check(c.rc); });
    EXPECT_EQ(e.Message(), std::string("[Qorvik][Phys][ODBC][CLI] ") + c.name);
    ASSERT_EQ(e.ErrorCount(), 1);
    EXPECT_EQ(e.Errors(0).kind, c.kind) << c.name;
    EXPECT_EQ(e.Errors(0).errorCode, c.rc);
    EXPECT_EQ(e.ReturnCode(), c.rc);
  }
  // Success codes and codes without a meaning pass.
  EXPECT_TRUE(env.Check(SQL_SUCCESS));
  // SQL_SUCCESS_WITH_INFO on an environment has no connection to store the information on, so it
  // simply passes. An unknown code such as 42 passes too.
  EXPECT_TRUE(env.Check(SQL_SUCCESS_WITH_INFO));  // no owning connection
  EXPECT_TRUE(env.Check(SQLRETURN(42)));
}

TEST_F(ODBCFake, DiagnosticsAreReadBeforeTheDriverNameAndStayIntact) {
  // The kind is read from the driver's file name at connect: the basename libmaodbc.so gives
  // rkMySQL.
  FakeDM::Get().driverName = "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so";
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  ASSERT_TRUE(conn.DriverConnect("DSN=x", false));
  EXPECT_EQ(conn.RDBMSKind(), rkMySQL);
  // The call list is cleared so that calls[0] is the failing SQLSetConnectAttr. Every later call
  // must be SQLGetDiagRec, because any other ODBC call on the handle would replace its diagnostics
  // before they were read.
  FakeDM::Get().calls.clear();
  FakeDM::Get().script["SQLSetConnectAttr"] = {
      {SQL_ERROR, {{"HY024", 17, "Invalid attribute value"}, {"01000", 0, "second record"}}}};
  auto e = Raised([&] { conn.SetIntAttribute(SQL_ATTR_CONNECTION_TIMEOUT, 5); });
  // No call between the failure and the diagnostics.
  ASSERT_GE(FakeDM::Get().calls.size(), 2u);
  EXPECT_EQ(FakeDM::Get().calls[1], "SQLGetDiagRec");
  for (size_t i = 1; i < FakeDM::Get().calls.size(); ++i)
    EXPECT_EQ(FakeDM::Get().calls[i], "SQLGetDiagRec");
  // The exception message takes the first record's text. Each record is formatted with state,
  // native error and text, and its level is its 1-based record number.
  EXPECT_EQ(e.Message(), "[Qorvik][Phys][ODBC]Invalid attribute value");
  ASSERT_EQ(e.ErrorCount(), 2);
  EXPECT_EQ(e.Errors(0).message, "SQL state: HY024. Native error: 17. Error message: \r\nInvalid attribute value");
  EXPECT_EQ(e.Errors(0).errorCode, 17);
  EXPECT_EQ(e.Errors(0).level, 1);
  EXPECT_EQ(e.Errors(1).message, "SQL state: 01000. Native error: 0. Error message: \r\nsecond record");
  EXPECT_EQ(e.Errors(1).level, 2);

  // Without records the label is the driver name read at connect.
  FakeDM::Get().script["SQLSetConnectAttr"] = {{SQL_ERROR, {}}};
  auto e2 = Raised([&] { conn.SetIntAttribute(SQL_ATTR_CONNECTION_TIMEOUT, 5); });
  EXPECT_EQ(e2.Message(),
            "[Qorvik][Phys][ODBC][/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so] SQL_ERROR");
}

// A failed allocation has no child handle to ask, so the HY013 record must come from the
// environment handle that was passed as parent.
TEST_F(ODBCFake, FailedAllocationReadsTheParentsDiagnostics) {
  TODBCEnvironment env(&lib, nullptr);
  FakeDM::Get().script["SQLAllocHandle"] = {{SQL_ERROR, {{"HY013", 0, "Memory management error"}}}};
  auto e = Raised([&] { TODBCConnection conn(env, nullptr); });
  ASSERT_EQ(e.ErrorCount(), 1);
  EXPECT_NE(e.Errors(0).message.find("HY013"), std::string::npos);
}

TEST_F(ODBCFake, InformationalResultsAreStoredAndOnlyTheSqlServer3621BatchIsRaised) {
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  ASSERT_TRUE(conn.DriverConnect("DSN=x", false));
  const FakeDiag ctx{"01000", 5701, "Changed database context"};
  const FakeDiag lang{"01000", 5703, "Changed language setting"};
  const FakeDiag err{"42000", 2812, "Could not find stored procedure"};
  const FakeDiag term{"01000", 3621, "The statement has been terminated."};
  struct Case { TQKRDBMSKind kind; std::vector<FakeDiag> diags; bool raised; };
  // SQL_SUCCESS_WITH_INFO results are kept on the connection. The one raised case is SQL Server
  // with an error record followed by 3621. A lone 3621, informational records only, or another
  // DBMS kind are stored, not raised.
  const Case cases[] = {
      {rkOther, {ctx, lang}, false},     // several informational records: stored whole
      {rkMSSQL, {ctx, lang}, false},
      {rkMSSQL, {err, term}, true},      // batch ended by 3621 after an error
      {rkMSSQL, {term}, false},          // a single 3621 record is only stored
      {rkOther, {err, term}, false},     // only SQL Server knows 3621
  };
  for (const Case& c : cases) {
    // SetRDBMSKind overrides the kind detected at connect. ClearInfo drops the previous case's
    // stored result, so each check sees only its own.
    conn.SetRDBMSKind(c.kind);
    conn.ClearInfo();
    FakeDM::Get().script["SQLSetConnectAttr"] = {{SQL_SUCCESS_WITH_INFO, c.diags}};
    if (c.raised) {
      auto e = Raised([&] { conn.SetIntAttribute(SQL_ATTR_QUERY_TIMEOUT, 1); });
      EXPECT_EQ(e.ErrorCount(), int(c.diags.size()));
      // A raised result is not also stored as information.
      EXPECT_EQ(conn.InfoException(), nullptr);
      continue;
    }
    conn.SetIntAttribute(SQL_ATTR_QUERY_TIMEOUT, 1);
    ASSERT_NE(conn.InfoException(), nullptr);
    const EODBCNativeException& info = *conn.InfoException();
    ASSERT_EQ(info.ErrorCount(), int(c.diags.size()));
    for (int i = 0; i < info.ErrorCount(); ++i)
      EXPECT_EQ(info.Errors(i).errorCode, c.diags[size_t(i)].native);
    EXPECT_EQ(info.ReturnCode(), SQL_SUCCESS_WITH_INFO);
  }
  // The next informational result replaces the stored one.
  FakeDM::Get().script["SQLSetConnectAttr"] = {{SQL_SUCCESS_WITH_INFO, {lang}}};
  conn.SetIntAttribute(SQL_ATTR_QUERY_TIMEOUT, 1);
  ASSERT_NE(conn.InfoException(), nullptr);
  ASSERT_EQ(conn.InfoException()->ErrorCount(), 1);
  EXPECT_EQ(conn.InfoException()->Errors(0).errorCode, 5703);
}

TEST_F(ODBCFake, ClassificationHookSeesEachRecordAndSetsItsKind) {
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  // The command text given here is copied into every record handed to the classification hook.
  conn.SetLastCommandText("SELECT * FROM missing_table");
  std::vector<std::string> seen;
  // The hook runs once per record, in order, with 1-based recordNo. It may set kind, object name
  // and offset. The offset 14 is where "missing_table" starts: "SELECT " is 7 characters, "* " 2
  // and "FROM " 5.
  conn.OnClassifyError = [&](TODBCErrorRecord& r) {
    seen.push_back(std::to_string(r.recordNo) + ":" + r.state + ":" + std::to_string(r.nativeError) +
                   ":" + r.message + ":" + r.commandText);
    if (r.state == "42S02") {
      r.kind = dkObjectMissing;
      r.objName = "missing_table";
      r.offset = 14;
    }
  };
  FakeDM::Get().script["SQLSetConnectAttr"] = {
      {SQL_ERROR, {{"42S02", 208, "Invalid object name"}, {"01000", 0, "note"}}}};
  auto e = Raised([&] { conn.SetIntAttribute(SQL_ATTR_QUERY_TIMEOUT, 1); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "1:42S02:208:Invalid object name:SELECT * FROM missing_table");
  EXPECT_EQ(seen[1], "2:01000:0:note:SELECT * FROM missing_table");
  ASSERT_EQ(e.ErrorCount(), 2);
  // The exception's Kind follows the first record (dkObjectMissing), while the second record keeps
  // dkOther.
  EXPECT_EQ(e.Kind(), dkObjectMissing);
  EXPECT_EQ(e.Errors(0).objName, "missing_table");
  EXPECT_EQ(e.Errors(0).commandTextOffset, 14);
  EXPECT_EQ(e.Errors(1).kind, dkOther);
}

TEST_F(ODBCFake, ErrorsGoThroughTheOwnersHandlerWhichMaySwallowThem) {
  auto owner = QKMake<RecordingOwner>();
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, owner.Get());
  FakeDM::Get().script["SQLDriverConnect"] = {{SQL_ERROR, {{"08001", 7, "no server"}}}};
  // When the handler does not swallow, it still sees the message first and the exception is raised
  // afterwards.
  Raised([&] { conn.DriverConnect("DSN=x", false); });
  ASSERT_EQ(owner->seen.size(), 1u);
  EXPECT_EQ(owner->seen[0], "[Qorvik][Phys][ODBC]no server");

  // A swallowed connect failure does not leave a connection that looks made.
  owner->swallow = true;
  FakeDM::Get().script["SQLDriverConnect"] = {{SQL_ERROR, {{"08001", 7, "no server"}}}};
  std::string completed = "stale";
  // A swallowed connect failure returns false. It leaves no connection, no driver name, and clears
  // the caller's completed string from "stale" to empty.
  EXPECT_FALSE(conn.DriverConnect("DSN=x", false, &completed));
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.DriverName(), "");
  EXPECT_EQ(completed, "");
  EXPECT_EQ(owner->seen.size(), 2u);
}

TEST_F(ODBCFake, EndlessDiagnosticsDoNotHang) {
  TODBCEnvironment env(&lib, nullptr);
  // With SQLGetDiagRec never reporting the end of the records, the reading loop stops at a cap of
  // 1000 records instead of hanging.
  FakeDM::Get().diagAlwaysSucceeds = true;
  auto e = Raised([&] { env.Check(SQL_ERROR); });
  EXPECT_EQ(e.ErrorCount(), 1000);
}

// ---------------------------------------------------------------------------
// Outputs larger than their buffers
// ---------------------------------------------------------------------------

TEST_F(ODBCFake, TruncatedTextIsReadAgainWhole) {
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  ASSERT_TRUE(conn.DriverConnect("DSN=x", false));
  // A 3003-character value is longer than the first buffer offered. The wrapper reads it again at
  // the reported length and returns it whole.
  FakeDM::Get().longInfo = std::string(3000, 'v') + "end";
  EXPECT_EQ(conn.InfoStr(SQL_DBMS_VER), FakeDM::Get().longInfo);
  EXPECT_EQ(conn.StrAttribute(SQL_ATTR_CURRENT_CATALOG), FakeDM::Get().longInfo);

  // A diagnostic message longer than the record buffer.
  const std::string longMsg = std::string(2000, 'm') + "!";
  FakeDM::Get().script["SQLSetConnectAttr"] = {{SQL_ERROR, {{"HY000", 1, longMsg}}}};
  auto e = Raised([&] { conn.SetIntAttribute(SQL_ATTR_QUERY_TIMEOUT, 1); });
  ASSERT_EQ(e.ErrorCount(), 1);
  // The record message carries a state and native-error prefix, so only its tail is compared with
  // the 2001-character text.
  EXPECT_EQ(e.Errors(0).message.substr(e.Errors(0).message.size() - longMsg.size()), longMsg);
}

TEST_F(ODBCFake, LengthsBeyondTheBufferAreClamped) {
  FakeDM& f = FakeDM::Get();
  f.drivers = {{"Driver " + std::string(400, 'd'), std::string(5000, 'a')}};
  f.dataSources = {{std::string(40, 'n'), std::string(300, 'x')}};
  f.completed = std::string(2000, 'c');
  TODBCEnvironment env(&lib, nullptr);
  // lieLength makes the fake report 30000 characters whatever it wrote. The reported lengths are
  // cut to what each buffer holds: 254 for driver name and description, 3999 for driver
  // attributes, SQL_MAX_DSN_LENGTH for the DSN and 1023 for the completed string.
  f.lieLength = 30000;  // a driver that reports far more than it wrote
  std::string a, b;
  ASSERT_TRUE(env.DriverFirst(a, b));
  EXPECT_EQ(a.size(), 254u);
  EXPECT_EQ(b.size(), 3999u);
  EXPECT_FALSE(env.DriverNext(a, b));
  ASSERT_TRUE(env.DataSourceFirst(a, b));
  EXPECT_EQ(a, std::string(SQL_MAX_DSN_LENGTH, 'n'));
  EXPECT_EQ(b.size(), 254u);
  EXPECT_FALSE(env.DataSourceNext(a, b));

  TODBCConnection conn(env, nullptr);
  std::string completed;
  ASSERT_TRUE(conn.DriverConnect("DSN=x", false, &completed));
  EXPECT_EQ(completed, std::string(1023, 'c'));
  f.longInfo = "short";
  // Even with the inflated length, "short" is returned, not the bytes after it. The read stops at
  // the text the driver actually wrote.
  EXPECT_EQ(conn.InfoStr(SQL_DBMS_VER), "short");  // the lie does not read past the text
}

TEST_F(ODBCFake, EnumeratesDriversAndDataSources) {
  FakeDM& f = FakeDM::Get();
  // Driver attributes are a list of null-terminated pairs ended by an extra null. The 42-byte
  // value comes back as 41 bytes: the final terminator is dropped and the inner null is kept.
  f.drivers = {{"SQLite3", std::string("Driver=/x/libsqlite3odbc.so\0Setup=/x/s.so\0", 42)},
               {"MariaDB", "Driver=/x/libmaodbc.so"}};
  f.dataSources = {{"qorvik_sqlite", "SQLite3"}, {"qorvik_mariadb", "MariaDB"}};
  TODBCEnvironment env(&lib, nullptr);
  std::vector<std::string> got;
  std::string a, b;
  // First/Next return false once the list is exhausted. The loops rely on that to stop after two
  // drivers and two data sources.
  for (bool ok = env.DriverFirst(a, b); ok; ok = env.DriverNext(a, b)) got.push_back(a + "|" + b);
  for (bool ok = env.DataSourceFirst(a, b); ok; ok = env.DataSourceNext(a, b)) got.push_back(a + "|" + b);
  const std::vector<std::string> want{
      "SQLite3|" + std::string("Driver=/x/libsqlite3odbc.so\0Setup=/x/s.so", 41),
      "MariaDB|Driver=/x/libmaodbc.so", "qorvik_sqlite|SQLite3", "qorvik_mariadb|MariaDB"};
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------
// Destruction and secrets
// ---------------------------------------------------------------------------

TEST_F(ODBCFake, FailingFreeInADestructorIsLoggedNotThrown) {
  {
    TODBCEnvironment env(&lib, nullptr);
    TODBCConnection conn(env, nullptr);
    // Set after both handles exist, so only the frees fail. The destructors log instead of
    // throwing and free the connection before the environment. The connection's line carries the
    // diagnostic read after the failing free.
    FakeDM::Get().freeRc = SQL_ERROR;
  }
  EXPECT_EQ(FakeDM::Get().freed, 2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("SQLFreeHandle of an ODBC connection handle returned SQL_ERROR"),
            std::string::npos) << log[0];
  EXPECT_NE(log[0].find("HY010"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("environment handle"), std::string::npos) << log[1];

  // A missing SQLFreeHandle (its stub raises) is logged too.
  log.clear();
  TODBCEntryPoints t = FakeDM::Table();
  t.SQLFreeHandle = nullptr;
  // Without SQLFreeHandle, the stub's 315 exception is caught inside the environment destructor
  // and logged once.
  TODBCLib noFree(t);
  FakeDM::Get().freeRc = SQL_SUCCESS;
  { TODBCEnvironment env(&noFree, nullptr); }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("315"), std::string::npos) << log[0];
}

TEST_F(ODBCFake, DestroyingAConnectedConnectionDisconnectsFirst) {
  {
    TODBCEnvironment env(&lib, nullptr);
    TODBCConnection conn(env, nullptr);
    ASSERT_TRUE(conn.DriverConnect("DSN=x", false));
    FakeDM::Get().calls.clear();
    // Destroying a connected connection calls SQLDisconnect before anything else. Its failure
    // (08003) is logged, and both handles are still freed.
    FakeDM::Get().script["SQLDisconnect"] = {{SQL_ERROR, {{"08003", 0, "gone"}}}};
  }
  const auto& calls = FakeDM::Get().calls;
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "SQLDisconnect");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("08003"), std::string::npos) << log[0];
  EXPECT_EQ(FakeDM::Get().freed, 2);
}

TEST_F(ODBCFake, AfterAFailedDisconnectTheHandleIsStillFreed) {
  {
    TODBCEnvironment env(&lib, nullptr);
    TODBCConnection conn(env, nullptr);
    ASSERT_TRUE(conn.DriverConnect("DSN=x", false));
    // An open transaction keeps the connection from closing, twice.
    FakeDM::Get().script["SQLDisconnect"] = {{SQL_ERROR, {{"25000", 0, "Invalid transaction state"}}},
                                             {SQL_ERROR, {{"25000", 0, "Invalid transaction state"}}}};
    // The explicit Disconnect consumes the first scripted failure and throws. The destructor then
    // meets the second one, logs it and calls SQLEndTran. It still ends with the fake disconnected
    // and both handles freed.
    EXPECT_THROW(conn.Disconnect(), EQKError);
    FakeDM::Get().calls.clear();
  }
  const auto& calls = FakeDM::Get().calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SQLEndTran"), calls.end());
  EXPECT_FALSE(FakeDM::Get().connected);
  EXPECT_EQ(FakeDM::Get().freed, 2);  // the connection handle and the environment
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("25000"), std::string::npos) << log[0];
}

TEST_F(ODBCFake, ConnectionStringsNeverReachExceptionsOrLog) {
  const std::string secret = "S3cr3t-pw";
  FakeDM& f = FakeDM::Get();
  f.completed = "DSN=x;UID=u;PWD=" + secret;
  // Checks the message and every record, since either could echo the connection string or the
  // completed string.
  auto mentions = [&](const EODBCNativeException& e) {
    if (e.Message().find(secret) != std::string::npos) return true;
    for (int i = 0; i < e.ErrorCount(); ++i)
      if (e.Errors(i).message.find(secret) != std::string::npos) return true;
    return false;
  };
  {
    TODBCEnvironment env(&lib, nullptr);
    TODBCConnection conn(env, nullptr);
    // The first attempt returns a record and the second none. The second shows that the fallback
    // message does not quote the connection string.
    f.script["SQLDriverConnect"] = {{SQL_ERROR, {{"28000", 1045, "Access denied"}}}, {SQL_ERROR, {}}};
    auto e1 = Raised([&] { conn.DriverConnect("DSN=x;UID=u;PWD=" + secret, false); });
    EXPECT_FALSE(mentions(e1));
    auto e2 = Raised([&] { conn.DriverConnect("DSN=x;UID=u;PWD=" + secret, false); });
    EXPECT_FALSE(mentions(e2));
    EXPECT_EQ(e2.Message(), "[Qorvik][Phys][ODBC][CLI] SQL_ERROR");
    f.script["SQLDriverConnect"] = {{SQL_SUCCESS_WITH_INFO, {{"01000", 0, "connected"}}}};
    std::string completed;
    ASSERT_TRUE(conn.DriverConnect("DSN=x;UID=u;PWD=" + secret, false, &completed));
    EXPECT_EQ(completed, f.completed);
    ASSERT_NE(conn.InfoException(), nullptr);
    EXPECT_FALSE(mentions(*conn.InfoException()));
    // The frees and the disconnect are set to fail so the destructors write log lines. That makes
    // the log check after the block meaningful, which the non-empty check confirms.
    f.freeRc = SQL_ERROR;
    f.script["SQLDisconnect"] = {{SQL_ERROR, {}}};
  }
  for (const std::string& line : log) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_FALSE(log.empty());
}

TEST_F(ODBCFake, ConnectionBasics) {
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  EXPECT_FALSE(conn.Connected());
  // Both decimal separators start as '.' before any connection is made.
  EXPECT_EQ(conn.ParamDecimalSeparator, '.');
  EXPECT_EQ(conn.ColumnDecimalSeparator, '.');
  ASSERT_TRUE(conn.DriverConnect("DSN=x", false));
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(FakeDM::Get().connectString, "DSN=x");
  // The fake reports libfake.so, which names no known DBMS, so the kind stays rkOther. The 7 and
  // 65536 are the fake's answers to the info queries.
  EXPECT_EQ(conn.DriverName(), "libfake.so");
  EXPECT_EQ(conn.RDBMSKind(), rkOther);
  EXPECT_EQ(conn.InfoSmallInt(SQL_MAX_CONCURRENT_ACTIVITIES), 7);
  EXPECT_EQ(conn.InfoInt(SQL_MAX_STATEMENT_LEN), 65536u);
  EXPECT_TRUE(conn.FunctionSupported(SQL_API_SQLPREPARE));
  EXPECT_TRUE(conn.Transaction().AutoCommit());
  conn.Transaction().Commit();
  conn.Transaction().Rollback(true);
  conn.Disconnect();
  EXPECT_FALSE(conn.Connected());
  // Disconnect clears the driver name along with the connected state.
  EXPECT_EQ(conn.DriverName(), "");
  // The environment has no text attributes.
  try {
    // Environment handles have no text attributes, so StrAttribute raises 303 instead of calling
    // the driver.
    env.StrAttribute(SQL_ATTR_ODBC_VERSION);
    FAIL() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecPhysCapabilityNotSupported);
    EXPECT_EQ(e.Message(), "[Qorvik][Phys][ODBC]-303. Capability is not supported");
  }
}

// ---------------------------------------------------------------------------
// DBMS kind from the driver name
// ---------------------------------------------------------------------------

TEST(ODBCKind, FromDriverName) {
  struct Case { const char* name; TQKRDBMSKind kind; };
  // Matching works on the basename of Windows and POSIX paths, ignores case, and accepts versioned
  // suffixes such as libsqora.so.19.1. Close names differ: NTLXMSQL.DLL is SQL Server,
  // NTLMSSQL.DLL is not. A bare "NTL" or an empty name gives rkOther.
  const Case cases[] = {
      {"SQLSRV32.DLL", rkMSSQL}, {"sqlncli10.dll", rkOther}, {"IVSS25.DLL", rkMSSQL},
      {"IVMSSS20.DLL", rkMSSQL}, {"NTLXMSQL.DLL", rkMSSQL}, {"NTLMSSQL.DLL", rkOther},
      {"NTL", rkOther},
      {"libtdsodbc.so", rkMSSQL}, {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", rkMSSQL},
      {"libmsodbcsql-18.3.so.2.1", rkMSSQL}, {"C:\\Windows\\System32\\SQLSRV32.DLL", rkMSSQL},
      {"DB2CLI.DLL", rkDB2}, {"libdb2.so", rkDB2}, {"IVDB225.DLL", rkDB2},
      {"myodbc3.dll", rkMySQL}, {"libmyodbc8w.so", rkMySQL}, {"libmaodbc.so", rkMySQL},
      {"SQORA32.DLL", rkOracle}, {"msorcl32.dll", rkOracle}, {"IVOR825.DLL", rkOracle},
      {"libsqora.so.19.1", rkOracle},
      {"psqlodbcw.so", rkPostgreSQL}, {"psqlodbca.so", rkPostgreSQL}, {"libsqlite3odbc.so", rkSQLite},
      {"", rkOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ODBCKindFromDriverName(c.name), c.kind) << c.name;
  // The Jet driver name alone is ambiguous. Only a DBMS-name callback returning "ACCESS" gives
  // rkMSAccess; another name or no callback gives rkOther.
  EXPECT_EQ(ODBCKindFromDriverName("ODBCJT32.DLL", [] { return std::string("ACCESS"); }), rkMSAccess);
  EXPECT_EQ(ODBCKindFromDriverName("odbcjt32.dll", [] { return std::string("EXCEL"); }), rkOther);
  EXPECT_EQ(ODBCKindFromDriverName("ODBCJT32.DLL"), rkOther);
}

TEST_F(ODBCFake, KindIsDetectedAtConnect) {
  FakeDM& f = FakeDM::Get();
  // At connect, the Access case is resolved through the fake's DBMS name, the same way the
  // callback does in the previous test.
  f.driverName = "ODBCJT32.DLL";
  f.dbmsName = "ACCESS";
  TODBCEnvironment env(&lib, nullptr);
  TODBCConnection conn(env, nullptr);
  ASSERT_TRUE(conn.DriverConnect("DSN=x", false));
  EXPECT_EQ(conn.RDBMSKind(), rkMSAccess);
}

// ---------------------------------------------------------------------------
// The shared instance
// ---------------------------------------------------------------------------

TEST(ODBCLib, SharedInstanceLivesFromFirstAcquireToLastRelease) {
  // Acquire returns one shared instance. The arguments of later calls are ignored, so b is a and
  // keeps the default path. The instance lives while any acquire is unreleased: after b is
  // released, a still holds it, so c is the same object.
  TODBCLib* a = TODBCLib::Acquire("", nullptr);
  TODBCLib* b = TODBCLib::Acquire("/elsewhere", nullptr, "other.so");  // same instance
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Path(), "libodbc.so.2");
  TODBCLib::Release(b);
  TODBCLib* c = TODBCLib::Acquire("", nullptr);
  EXPECT_EQ(a, c);
  TODBCLib::Release(c);
  // Releasing something that is not the shared instance changes nothing.
  TODBCLib own(FakeDM::Table());
  // Release ignores a pointer that is not the shared instance, and null, so the count is unchanged
  // and d is still a.
  TODBCLib::Release(&own);
  TODBCLib::Release(nullptr);
  TODBCLib* d = TODBCLib::Acquire("", nullptr);
  EXPECT_EQ(a, d);
  EXPECT_TRUE(d->Loaded());
  TODBCLib::Release(d);
  // The last release balances the first Acquire and ends the shared instance's life.
  TODBCLib::Release(a);
}

}  // namespace
}  // namespace qk
