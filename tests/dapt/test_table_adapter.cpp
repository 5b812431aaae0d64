// The table adapter over an in-process DBMS: generated statements and their
// parameters, the request loop's error actions, the disabled-request errors
// before any SQL, binding paths, refresh after insert, affected-row
// checks, lock transactions and cached commands.
#include <gtest/gtest.h>

#include "dapt/dapt_fake.h"
#include "dapt/nzQKDAptPrivate.h"

namespace qk {
namespace {

using test::CodeOf;
using test::TDaptAnswer;
using test::TDaptFixture;

// An error handler answering one action (or swallowing).
class TErrorHandler : public TQKComObject, public IQKStanErrorHandler {
 public:
  // QK_QI answers a request for IQKStanErrorHandler; every other request goes to the base object.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanErrorHandler);
    return TQKComObject::QueryInterface(iid);
  }
  // Every call is counted, but only row update exceptions get an action: first on the first call
  // and then on every later call. Any other error is left untouched.
  void HandleError(IQKStanObject*, std::unique_ptr<EQKError>& e) override {
    ++calls;
    if (auto* r = dynamic_cast<EQKDAptRowUpdateException*>(e.get())) {
      lastRequest = r->Request;
      r->Action = calls == 1 ? first : then;
    }
  }
  TQKErrorAction first = eaDefault, then = eaDefault;
  int calls = 0;
  TQKPhysRequest lastRequest = arNone;
};

// The fake connection, script and transaction log come from TDaptFixture. Auto refresh is off, so
// each post runs exactly one statement unless a test turns it back on.
class TableAdapter : public ::testing::Test, public TDaptFixture {
 protected:
  void SetUp() override {
    table = MakeTable(dats, "T");
    adapter = QKDAptCreateTableAdapter();
    adapter->SetSelectCommand(SelectCommand().Get());
    adapter->SetDatSTable(table);
    upd = adapter->Options()->UpdateOptions();
    upd->SetAutoRefresh(false);
  }
  // The adapter is released here, before dats, which owns table, is destroyed with the fixture.
  void TearDown() override { adapter.Reset(); }
  // The action starts as eaDefault and is returned after Update; the default arFromRow lets the
  // row's state pick insert, update or delete.
  TQKErrorAction Post(TQKDatSRow* row, TQKPhysRequest r = arFromRow, TQKPhysUpdateRowOptions o = {}) {
    TQKErrorAction a = eaDefault;
    adapter->Update(row, a, r, o);
    return a;
  }

  TQKDatSManager dats;
  TQKDatSTable* table = nullptr;
  TQKPtr<IQKDAptTableAdapter> adapter;
  TQKUpdateOptions* upd = nullptr;
};

TEST_F(TableAdapter, GeneratesInsertUpdateDeleteWithQuotedNamesAndRowValues) {
  TQKDatSRow* r = AddInserted(table, 7, "seven");
  EXPECT_EQ(Post(r), eaApplied);
  TQKDatSRow* u = AddUnchanged(table, 8, "eight");
  Edit(u, "EIGHT");
  EXPECT_EQ(Post(u), eaApplied);
  TQKDatSRow* d = AddUnchanged(table, 9, "nine");
  d->Delete();
  EXPECT_EQ(Post(d), eaApplied);
  ASSERT_EQ(script->runs.size(), 3u);
  // Parameters are named after the row version and column index: NEW_P$_0 is the current value of
  // column 0.
  EXPECT_EQ(script->runs[0].text, "INSERT INTO \"T\" (\"ID\", \"NAME\") VALUES (?, ?)");
  EXPECT_EQ(script->runs[0].params, (std::vector<std::string>{"NEW_P$_0=7", "NEW_P$_1=seven"}));
  // Only the prefix is checked here; the full UPDATE text is checked in the next test.
  EXPECT_EQ(script->runs[1].text.substr(0, 19), "UPDATE \"T\" SET \"NAM");
  // The changed value is new, the WHERE values are the original ones.
  EXPECT_EQ(script->runs[1].params,
            (std::vector<std::string>{"NEW_P$_1=EIGHT", "OLD_P$_0=8", "OLD_P$_1=eight"}));
  EXPECT_EQ(script->runs[2].text.substr(0, 18), "DELETE FROM \"T\" WH");
  // None of the posts leaves a transaction open on the connection.
  EXPECT_FALSE(conn->InTransaction());
}

TEST_F(TableAdapter, GeneratedStatementsAreSentAsGenerated) {
  // Names that look like a macro, a marker or an escape reach the DBMS as the
  // generator quoted them.
  TQKDatSTable* odd = MakeTable(dats, "T!X");
  // Column 1's source name contains braces, an ampersand and a colon.
  odd->Columns()[1]->SetSourceName("{fn N}&Y:Z");
  adapter->SetDatSTable(odd);
  TQKDatSRow* r = AddInserted(odd, 7, "seven");
  EXPECT_EQ(Post(r), eaApplied);
  TQKDatSRow* u = AddUnchanged(odd, 8, "eight");
  Edit(u, "EIGHT");
  // The update is requested explicitly rather than taken from the row state.
  EXPECT_EQ(Post(u, arUpdate), eaApplied);
  ASSERT_EQ(script->runs.size(), 2u) << ::testing::PrintToString(script->Texts());
  // (The dialect folds the unquoted source names.)
  EXPECT_EQ(script->runs[0].text, "INSERT INTO \"T!X\" (\"ID\", \"{FN N}&Y:Z\") VALUES (?, ?)");
  // The only parameter markers are the generator's "?" marks; the colon inside the quoted name
  // does not create a parameter.
  EXPECT_EQ(script->runs[1].text, "UPDATE \"T!X\" SET \"{FN N}&Y:Z\" = ? WHERE \"ID\" = ? AND \"{FN N}&Y:Z\" = ?");
  EXPECT_EQ(script->runs[0].params, (std::vector<std::string>{"NEW_P$_0=7", "NEW_P$_1=seven"}));
  EXPECT_EQ(script->runs[1].params,
            (std::vector<std::string>{"NEW_P$_1=EIGHT", "OLD_P$_0=8", "OLD_P$_1=eight"}));
}

// Each case turns off one request kind, builds a row that needs it, and expects the case's code
// with no statement run and the row's state unchanged.
TEST_F(TableAdapter, DisabledRequestsFailBeforeAnySQL) {
  struct TCase {
    const char* what;
    std::function<void(TQKUpdateOptions*)> off;
    std::function<TQKDatSRow*()> row;
    int code;
  };
  std::vector<TCase> cases = {
      {"delete", [](TQKUpdateOptions* o) { o->SetEnableDelete(false); },
       [&] { TQKDatSRow* r = AddUnchanged(table, 1, "a"); r->Delete(); return r; }, 407},
      {"insert", [](TQKUpdateOptions* o) { o->SetEnableInsert(false); },
       [&] { return AddInserted(table, 2, "b"); }, 406},
      {"update", [](TQKUpdateOptions* o) { o->SetEnableUpdate(false); },
       [&] { TQKDatSRow* r = AddUnchanged(table, 3, "c"); Edit(r, "C"); return r; }, 405},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // RestoreDefaults turns the previous case's request back on; auto refresh is set off again as
    // in SetUp.
    upd->RestoreDefaults();
    upd->SetAutoRefresh(false);
    c.off(upd);
    // The runs are cleared so the emptiness check covers only this case.
    script->runs.clear();
    TQKDatSRow* r = c.row();
    TQKDatSRowState before = r->State();
    EXPECT_EQ(CodeOf([&] { Post(r); }), c.code);
    EXPECT_TRUE(script->runs.empty());
    EXPECT_EQ(r->State(), before);
  }
}

TEST_F(TableAdapter, RequestTimesErrorHandlerAction) {
  // One failing execution, then success: what the handler answers decides.
  struct TCase {
    TQKPhysRequest request;
    bool handler;
    TQKErrorAction answer;
    TQKErrorAction expect;  // eaFail: the post raises
    int code;               // expected error code when it raises
    size_t runs;
  };
  // Read {arInsert, true, eaRetry, eaApplied, 0, 2} as: the first run fails, the handler answers
  // retry, and the second run succeeds, giving two runs and eaApplied. eaSkip ends after one run
  // without raising. eaDefault, or no handler at all, raises 1299 after one run. For an update,
  // the handler's own eaApplied is taken as success after one run.
  const TCase cases[] = {
      {arInsert, true, eaRetry, eaApplied, 0, 2},  {arInsert, true, eaSkip, eaSkip, 0, 1},
      {arInsert, true, eaDefault, eaFail, 1299, 1}, {arInsert, false, eaDefault, eaFail, 1299, 1},
      {arUpdate, true, eaRetry, eaApplied, 0, 2},  {arUpdate, true, eaSkip, eaSkip, 0, 1},
      {arUpdate, true, eaApplied, eaApplied, 0, 1}, {arUpdate, false, eaDefault, eaFail, 1299, 1},
      {arDelete, true, eaRetry, eaApplied, 0, 2},  {arDelete, true, eaSkip, eaSkip, 0, 1},
      {arDelete, true, eaDefault, eaFail, 1299, 1}, {arDelete, false, eaDefault, eaFail, 1299, 1},
  };
  // Ids go up from 101 so that no case reuses a key already in the table.
  int id = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.request) << " handler " << c.handler << " answer " << int(c.answer));
    // A new handler for each case restarts calls at 0, so `first` answers this case's first
    // failure.
    TQKPtr<TErrorHandler> h(new TErrorHandler());
    h->first = c.answer;
    adapter->SetErrorHandler(c.handler ? h.Get() : nullptr);
    script->runs.clear();
    int n = 0;
    // n counts this case's executions, and only the first one fails.
    script->answer = [&](const std::string&, TQKParams&) {
      TDaptAnswer a;
      a.fail = n++ == 0;
      return a;
    };
    TQKDatSRow* r;
    // The row is built to match the request: inserted, unchanged then edited, or unchanged then
    // deleted.
    if (c.request == arInsert) {
      r = AddInserted(table, ++id, "x");
    } else {
      r = AddUnchanged(table, ++id, "x");
      if (c.request == arUpdate) Edit(r, "y");
      else r->Delete();
    }
    TQKErrorAction got = eaDefault;
    int code = CodeOf([&] { got = Post(r); });
    if (c.expect == eaFail) {
      EXPECT_EQ(code, c.code);
      // The DBMS error stays on the row for reconciling.
      EXPECT_TRUE(r->HasErrors());
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(got, c.expect);
    }
    EXPECT_EQ(script->runs.size(), c.runs);
    if (c.handler) {
      // The exception carried the request kind that was posted.
      EXPECT_EQ(h->lastRequest, c.request);
    }
  }
  adapter->SetErrorHandler(nullptr);
  script->answer = nullptr;
}

// With the fake offering no delete statement, nothing runs, the post raises, and the row stays
// deleted.
TEST_F(TableAdapter, DeleteWithoutStatementStaysFailedAndRaises404) {
  script->emptyDelete = true;
  TQKDatSRow* r = AddUnchanged(table, 1, "a");
  r->Delete();
  EXPECT_EQ(CodeOf([&] { Post(r); }), ecDAptUpdatePostFailed);
  EXPECT_EQ(r->State(), rsDeleted);
  EXPECT_TRUE(script->runs.empty());
}

TEST_F(TableAdapter, AffectedRowCountsAndEngineKinds) {
  struct TCase {
    const char* what;
    int64_t rows;
    bool count;
    bool fail;
    TQKDBErrorKind kind;
    int code;
  };
  // With counting on, 0 or 2 affected rows raise 400, while -1 (unknown) passes. With counting
  // off, 0 passes. A no-data error from the driver raises 400 even with counting off; a record
  // lock raises 401 and any other engine error raises 1299.
  const TCase cases[] = {
      {"0 rows counted", 0, true, false, dkOther, 400},
      {"2 rows counted", 2, true, false, dkOther, 400},
      {"0 rows not counted", 0, false, false, dkOther, 0},
      {"unknown count", -1, true, false, dkOther, 0},
      {"no data from the driver", 0, true, true, dkNoData, 400},
      {"no data, counting off", 0, false, true, dkNoData, 400},
      {"record locked", 0, true, true, dkRecordLocked, 401},
      {"other engine error", 0, true, true, dkOther, 1299},
  };
  int id = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    upd->SetCountUpdatedRecords(c.count);
    script->answer = [&](const std::string&, TQKParams&) {
      TDaptAnswer a;
      a.rows = c.rows;
      a.fail = c.fail;
      a.kind = c.kind;
      return a;
    };
    // A new id for each case, so every post edits a fresh unchanged row.
    TQKDatSRow* r = AddUnchanged(table, ++id, "a");
    Edit(r, "b");
    std::string msg;
    int code = 0;
    try {
      Post(r);
    } catch (const EQKException& e) {
      code = e.ErrorCode();
      msg = e.Message();
    }
    EXPECT_EQ(code, c.code);
    // A 400 failure names the count in its message ("Updated [") and leaves ecDAptRecordChanged as
    // the row's error.
    if (code == 400) {
      EXPECT_NE(msg.find("Updated ["), std::string::npos) << msg;
      EXPECT_EQ(r->RowError() ? dynamic_cast<EQKException*>(r->RowError())->ErrorCode() : 0, ecDAptRecordChanged);
    }
    // A failed post does not revert the edit: the row stays modified and holds "b".
    if (code) {
      // The row keeps its change.
      EXPECT_EQ(r->State(), rsModified);
      EXPECT_EQ(r->GetValue(1).AsString(), "b");
    }
  }
  script->answer = nullptr;
}

TEST_F(TableAdapter, BindsParameterNamesToVersionsAndColumns) {
  TQKPtr<IQKPhysCommand> cmd = conn->CreateCommand();
  // :NEW_NAME binds the current Name, :OLD_ID the original ID, :"NEW_P$_0" the current column 0,
  // and a bare :NAME the current Name.
  cmd->SetCommandText("UPDATE T SET NAME = :NEW_NAME WHERE ID = :OLD_ID AND X = :\"NEW_P$_0\" AND Y = :NAME");
  // The hand-written command replaces the generated UPDATE for update requests.
  adapter->SetCommand(arUpdate, cmd.Get());
  TQKDatSRow* r = AddUnchanged(table, 5, "old");
  r->BeginEdit();
  r->SetValue(0, TQKValue(int32_t(6)));
  r->SetValue(1, TQKValue(std::string("new")));
  // ID goes from 5 to 6 and Name from old to new, so OLD_ID binds 5 while NEW_P$_0 binds 6.
  r->EndEdit();
  EXPECT_EQ(Post(r), eaApplied);
  ASSERT_EQ(script->runs.size(), 1u);
  EXPECT_EQ(script->runs[0].params,
            (std::vector<std::string>{"NEW_NAME=new", "OLD_ID=5", "NEW_P$_0=6", "NAME=new"}));
  // The plan is built once per command.
  Edit(r, "newer");
  // OLD_ID is still 5 after the first post, so that post did not accept the row's changes.
  EXPECT_EQ(Post(r), eaApplied);
  EXPECT_EQ(script->runs[1].params,
            (std::vector<std::string>{"NEW_NAME=newer", "OLD_ID=5", "NEW_P$_0=6", "NAME=newer"}));
}

TEST(DAptParamNames, ParsesVersionAndPath) {
  TQKDatSManager m;
  TQKDatSTable* t = TDaptFixture::MakeTable(m, "T");
  // The table's columns are ID (0), NAME (1) and R (2), a row reference.
  TQKDatSColumn* ref = t->Columns().Add("R", dtRowRef);
  ref->SetSourceName("R");
  struct TCase {
    const char* name;
    bool ok;
    TQKDatSRowVersion version;
    std::vector<int32_t> path;
  };
  // NEW_ selects the current version, OLD_ the original, and no prefix the current. Matching
  // ignores case. P$_n picks column n, and a #-suffix keeps the path {1}. P$_2$_0 goes through row
  // reference R into its column 0. A path through the non-reference column 1, index 9, a missing
  // index or an unknown name all fail.
  const TCase cases[] = {
      {"NEW_ID", true, rvCurrent, {0}},          {"new_p$_0", true, rvCurrent, {0}},
      {"OLD_P$_1", true, rvOriginal, {1}},       {"OLD_NAME", true, rvOriginal, {1}},
      {"NAME", true, rvCurrent, {1}},            {"NEW_P$_1#2", true, rvCurrent, {1}},
      {"NEW_P$_2$_0", true, rvCurrent, {2, 0}},  {"NEW_P$_1$_0", false, rvCurrent, {}},
      {"NEW_P$_9", false, rvCurrent, {}},        {"NEW_P$_", false, rvCurrent, {}},
      {"UNKNOWN", false, rvCurrent, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // v starts as rvDefault, so a successful parse must set it.
    TQKDatSRowVersion v = rvDefault;
    std::vector<int32_t> path;
    ASSERT_EQ(QKDAptParseParamName(c.name, t, v, path), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(path, c.path);
  }
}

TEST_F(TableAdapter, RefreshAfterInsertReplacesClientAutoIncrement) {
  TQKDatSManager m2;
  // The table is made with the extra flag, so the insert leaves out the ID column and the client
  // value -1 is never sent.
  TQKDatSTable* t = MakeTable(m2, "T", true);
  adapter->SetDatSTable(t);
  upd->SetAutoRefresh(true);
  script->answer = [&](const std::string& text, TQKParams&) {
    TDaptAnswer a;
    // Only the refresh SELECT gets a result, ID 42; the INSERT gets the default answer.
    if (text.rfind("SELECT", 0) == 0) {
      a.columns = {test::FakeColumn("ID", dtInt32)};
      a.data = {{TQKValue(int32_t(42))}};
    }
    return a;
  };
  TQKDatSRow* r = AddInserted(t, -1, "new");
  // On an exception every statement that ran is reported before the exception is rethrown.
  try {
    EXPECT_EQ(Post(r), eaApplied);
  } catch (const std::exception& e) {
    for (auto& x : script->runs) ADD_FAILURE() << x.text;
    throw;
  }
  ASSERT_EQ(script->runs.size(), 2u);
  EXPECT_EQ(script->runs[0].text, "INSERT INTO \"T\" (\"NAME\") VALUES (?)");
  // The refresh asks for LAST_ID(), and its 42 replaces the client's -1, while the row stays
  // inserted.
  EXPECT_NE(script->runs[1].text.find("LAST_ID()"), std::string::npos) << script->runs[1].text;
  EXPECT_EQ(r->GetValue(0).AsInt64(), 42);
  EXPECT_EQ(r->State(), rsInserted);
  script->answer = nullptr;
  adapter.Reset();  // it holds a table of m2, which goes first
}

TEST_F(TableAdapter, LockTransactionsStartOnlyForWorkAndEndOnce) {
  // Pessimistic locking at lpImmediate makes Lock run a lock statement on the server for each real
  // row.
  upd->SetLockMode(lmPessimistic);
  upd->SetLockPoint(lpImmediate);
  auto rowsAnswer = [&](const std::string& text, TQKParams&) {
    TDaptAnswer a;
    if (text.rfind("SELECT", 0) == 0) {
      a.columns = {test::FakeColumn("ID", dtInt32), test::FakeColumn("NAME", dtAnsiString, 20)};
      a.data = {{TQKValue(int32_t(1)), TQKValue(std::string("a"))}};
    }
    return a;
  };
  script->answer = rowsAnswer;
  // The lock at the start of an insert: no row, no statement, no client lock.
  TQKErrorAction a = eaDefault;
  // Lock with no row, no server record and no client record succeeds without a transaction or a
  // statement.
  adapter->Lock(nullptr, a, {uoNoSrvRecord, uoNoClntRecord});
  EXPECT_EQ(a, eaApplied);
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_TRUE(tx->Log().empty());
  // An edit: the lock statement runs in a transaction that the unlock ends.
  TQKDatSRow* r = AddUnchanged(table, 1, "a");
  // The lock SELECT is answered by rowsAnswer. The transaction it opens stays open through the
  // post and is committed once, by Unlock.
  adapter->Lock(r, a, {});
  EXPECT_TRUE(conn->InTransaction());
  EXPECT_TRUE(r->Locked());
  EXPECT_NE(r->LockSerial(), 0);
  Edit(r, "b");
  EXPECT_EQ(Post(r), eaApplied);
  adapter->Unlock(r, a, {});
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_FALSE(r->Locked());
  EXPECT_EQ(tx->Log(), (std::vector<std::string>{"begin 1", "commit 1"}));
  // A lock statement that fails ends its own transaction at once.
  tx->Clear();
  TQKDatSRow* r2 = AddUnchanged(table, 2, "b");
  script->answer = [](const std::string&, TQKParams&) {
    TDaptAnswer x;
    x.fail = true;
    x.kind = dkRecordLocked;
    return x;
  };
  // The lock error raises ecDAptRecordLocked, and the transaction it began is ended at once: two
  // log entries and no open transaction.
  EXPECT_EQ(CodeOf([&] { adapter->Lock(r2, a, {}); }), ecDAptRecordLocked);
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_FALSE(r2->Locked());
  EXPECT_EQ(tx->Log().size(), 2u);
  script->answer = nullptr;
}

TEST_F(TableAdapter, CachedCommandsAreGeneratedAndPreparedOnce) {
  upd->SetCacheUpdateCommands(true);
  // Key-only WHERE with every field in SET gives the same statement text for every row, so one
  // cached command fits all five posts.
  upd->SetUpdateMode(upWhereKeyOnly);
  upd->SetUpdateChangedFields(false);
  for (int i = 0; i < 5; ++i) {
    TQKDatSRow* r = AddUnchanged(table, i, "a");
    Edit(r, "b" + std::to_string(i));
    EXPECT_EQ(Post(r), eaApplied);
  }
  EXPECT_EQ(script->prepares, 1);
  EXPECT_EQ(dynamic_cast<TQKDAptTableAdapter*>(adapter.Get())->GeneratedCount(), 1);
  // For i = 4: SET binds both current values and WHERE binds only the original key.
  EXPECT_EQ(script->runs[4].params, (std::vector<std::string>{"NEW_P$_0=4", "NEW_P$_1=b4", "OLD_P$_0=4"}));
  // Without caching every post generates again.
  upd->SetCacheUpdateCommands(false);
  // Without caching, each of the two posts generates again: 1 + 2 = 3.
  for (int i = 10; i < 12; ++i) {
    TQKDatSRow* r = AddUnchanged(table, i, "a");
    Edit(r, "c");
    Post(r);
  }
  EXPECT_EQ(dynamic_cast<TQKDAptTableAdapter*>(adapter.Get())->GeneratedCount(), 3);
}

TEST_F(TableAdapter, WithoutSelectCommandEveryOperationRaises402) {
  TQKPtr<IQKDAptTableAdapter> a = QKDAptCreateTableAdapter();
  TQKErrorAction act = eaDefault;
  // A new adapter with no select command raises on Update and sets the action to eaExitFailure;
  // ApplyUpdates and Define raise the same code.
  EXPECT_EQ(CodeOf([&] { a->Update(nullptr, act, arInsert, {}); }), ecDAptNoSelectCommand);
  EXPECT_EQ(act, eaExitFailure);
  EXPECT_EQ(CodeOf([&] { a->ApplyUpdates(-1); }), ecDAptNoSelectCommand);
  EXPECT_EQ(CodeOf([&] { a->Define(); }), ecDAptNoSelectCommand);
}

}  // namespace
}  // namespace qk
