// TQKQuery over the real physical command base with a scripted driver
// command: open / read / close, reopening without re-prepare or rebuilt
// fields, fetch options, parameters and macros, array execution and its
// error event, the property mapping, and what needs the data adapter.
#include <gtest/gtest.h>

#include "comp/comp_query_fake.h"

namespace qk::test {
namespace {

// Runs f and returns the ErrorCode of any EQKException it throws, or 0 when f returns normally.
// Other exception types pass through.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Walks from First to Eof and renders each row as "ID/NAME/PRICE". std::to_string gives PRICE six
// decimals, so 0.25 becomes "0.250000".
std::vector<std::string> ReadAll(TQKQuery& q) {
  std::vector<std::string> out;
  for (q.First(); !q.Eof(); q.Next())
    out.push_back(std::to_string(q.FieldByName("ID").AsInteger()) + "/" + q.FieldByName("NAME").AsString() + "/" +
                  std::to_string(q.FieldByName("PRICE").AsFloat()));
  return out;
}

using QueryOpen = QueryFakeTest;

TEST_F(QueryOpen, OpenReadsEveryRowAndFieldThenCloses) {
  auto q = MakeQuery();
  q->Open();
  ASSERT_TRUE(q->Active());
  ASSERT_EQ(q->FieldCount(), 3);
  EXPECT_EQ(q->Fields(0).FieldName(), "ID");
  std::vector<std::string> rows = ReadAll(*q);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "1/n1/0.250000");
  EXPECT_EQ(rows[4], "5/n5/1.250000");
  // Prepare was never called, so Open prepared the statement itself.
  EXPECT_TRUE(q->Prepared());
  q->Close();
  EXPECT_FALSE(q->Active());
  EXPECT_TRUE(q->Prepared()) << "closing keeps the statement prepared";
  EXPECT_FALSE(q->Command().Active()) << "closing closes the cursor";
}

TEST_F(QueryOpen, ReopenReusesStatementTableAndFields) {
  auto q = MakeQuery();
  q->Prepare();
  q->Open();
  // The table pointer and the field's address are kept to check that reopening reuses the same
  // objects, not just equal content.
  TQKDatSTable* table = q->Table();
  TQKField* id = &q->FieldByName("ID");
  q->Close();
  for (int i = 0; i < 5; ++i) {
    q->Open();
    EXPECT_EQ(q->Table(), table);
    EXPECT_EQ(&q->FieldByName("ID"), id);
    EXPECT_EQ(ReadAll(*q).size(), 5u) << "old rows are gone, new ones fetched";
    q->Close();
  }
  // made lists the driver commands the fake created; a single one means every reopen reused it.
  ASSERT_EQ(state().made.size(), 1u);
  EXPECT_EQ(state().Last()->prepares.load(), 1) << "no re-prepare per open";
  // Six opens: the one above plus five in the loop.
  EXPECT_EQ(state().Last()->opens.load(), 6);
  EXPECT_EQ(q->FieldDefsBuildCount(), 1) << "no rebuild of unchanged field definitions";
}

TEST_F(QueryOpen, NewTextPreparesAndDescribesAgain) {
  auto q = MakeQuery();
  q->Open();
  EXPECT_EQ(q->FieldCount(), 3);
  TFakeResultSet two;
  two.columns = {FakeColumn("A", dtInt32), FakeColumn("B", dtAnsiString, 5)};
  two.rows = {{TQKValue(int32_t(7)), TQKValue(std::string("x"))}};
  // The script is swapped before SetSQL, so the next command the fake makes returns the two-column
  // set.
  state().script.sets = {two};
  q->SetSQL("select A, B from U");
  EXPECT_FALSE(q->Active()) << "a new text closes the query";
  EXPECT_FALSE(q->Prepared());
  q->Open();
  ASSERT_EQ(q->FieldCount(), 2);
  EXPECT_EQ(q->FieldByName("A").AsInteger(), 7);
  EXPECT_EQ(q->FieldByName("B").AsString(), "x");
  // The new text needed a fresh command, so the fake has made two.
  EXPECT_EQ(state().made.size(), 2u);
}

TEST_F(QueryOpen, UnprepareClosesAndTheNextOpenPreparesAgain) {
  auto q = MakeQuery();
  q->Open();
  q->Unprepare();
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  q->Open();
  EXPECT_EQ(ReadAll(*q).size(), 5u);
  // Unprepare drops the command, so the reopen creates a second one.
  EXPECT_EQ(state().made.size(), 2u);
}

TEST_F(QueryOpen, FetchOptionsDriveTheRowSets) {
  struct Case {
    TQKFetchMode mode;
    int rowset;
    int recsMax;
    int rowsAfterOpen;  // in the table right after Open
    int rowsReadable;   // after walking to the end
  };
  state().script.sets = {QueryRows(25)};
  // On demand with rowset 10 holds 10 of 25 rows after Open and loads the rest while reading.
  // fmAll holds all 25 at once. RecsMax 6 with rowset 4 holds 4, then stops at 6. fmManual fetches
  // nothing, so ReadAll sees no rows.
  for (Case c : {Case{fmOnDemand, 10, -1, 10, 25}, Case{fmAll, 10, -1, 25, 25}, Case{fmOnDemand, 4, 6, 4, 6},
                 Case{fmManual, 10, -1, 0, 0}}) {
    // Packs the case into one traced number, e.g. rowset 4 and recsMax 6 add 46 on top of mode
    // times 1000.
    SCOPED_TRACE(int(c.mode) * 1000 + c.rowset * 10 + c.recsMax);
    auto q = MakeQuery();
    q->FetchOptions().SetMode(c.mode);
    q->FetchOptions().SetRowsetSize(c.rowset);
    q->FetchOptions().SetRecsMax(c.recsMax);
    q->Open();
    EXPECT_EQ(q->Table()->Rows().Count(), c.rowsAfterOpen);
    EXPECT_EQ(int(ReadAll(*q).size()), c.rowsReadable);
    q->Close();
  }
}

// A row set that reaches the end of the cursor closes it, and the dataset
// asks for no further row set then; a cursor left open at its end (AutoClose
// off) is asked once more and answers nothing. Every row is read either way.
TEST_F(QueryOpen, TheRowSetThatReachesTheEndIsTheLastFetched) {
  struct Case {
    TQKFetchMode mode;
    int rowset;
    int rows;
    bool autoClose;
    bool unidirectional;
    int rowsetFetches;  // BeforeRowsetFetch events from Open to Eof
  };
  // 25 rows in rowsets of 10 come as 10, 10, 5. The short third set ends the cursor, giving 3
  // fetches, and 4 with auto-close off. Rowsets of 5 come as five full sets, and only a sixth,
  // empty one reveals the end, giving 6. fmAll shows one event whether there is one row or none.
  for (Case c : {Case{fmAll, 1, 1, true, false, 1}, Case{fmAll, 1, 0, true, false, 1},
                 Case{fmOnDemand, 10, 25, true, false, 3}, Case{fmOnDemand, 5, 25, true, false, 6},
                 Case{fmOnDemand, 10, 25, false, false, 4}, Case{fmOnDemand, 10, 25, true, true, 3}}) {
    SCOPED_TRACE(std::to_string(int(c.mode)) + "/" + std::to_string(c.rowset) + "/" + std::to_string(c.rows) +
                 (c.autoClose ? "" : " no auto-close") + (c.unidirectional ? " unidirectional" : ""));
    state().script.sets = {QueryRows(c.rows)};
    auto q = MakeQuery();
    q->FetchOptions().SetMode(c.mode);
    q->FetchOptions().SetRowsetSize(c.rowset);
    q->FetchOptions().SetAutoClose(c.autoClose);
    q->SetUnidirectional(c.unidirectional);
    int fetches = 0;
    q->BeforeRowsetFetch = [&](TQKDataSet&) { ++fetches; };
    // A second round checks that a reopen repeats the same fetch count from a fresh start.
    for (int round = 0; round < 2; ++round) {
      fetches = 0;
      q->Open();
      int read = 0;
      // The fake's IDs run 1..rows in order, which the pre-increment checks row by row.
      for (; !q->Eof(); q->Next()) EXPECT_EQ(q->FieldByName("ID").AsInteger(), ++read);
      EXPECT_EQ(read, c.rows);
      EXPECT_EQ(fetches, c.rowsetFetches);
      q->Next();
      EXPECT_EQ(fetches, c.rowsetFetches) << "nothing is fetched past the end";
      q->Close();
    }
  }
}

// The fields of a reopened query keep their binding while nothing changed;
// a field added between the opens, or a new column list, binds again.
TEST_F(QueryOpen, ReopenBindsAFieldAddedMeanwhileAndANewColumnList) {
  auto q = MakeQuery();
  q->Open();
  EXPECT_EQ(ReadAll(*q).size(), 5u);
  q->Close();
  q->Open();
  // After a plain reopen the first row's PRICE is read through the binding kept from the first
  // open.
  EXPECT_EQ(q->FieldByName("PRICE").AsFloat(), 0.25);
  q->Close();
  // A calculated field added while closed must be bound by the next Open.
  TQKField& twice = q->AddField("TWICE", fkCalculated, ftInteger);
  // TWICE is computed per record as ID * 2, e.g. ID 3 gives 6.
  q->OnCalcFields = [](TQKDataSet& d) { d.FieldByName("TWICE").SetAsInteger(d.FieldByName("ID").AsInteger() * 2); };
  q->Open();
  std::vector<int> values;
  for (; !q->Eof(); q->Next()) values.push_back(twice.AsInteger());
  EXPECT_EQ(values, (std::vector<int>{2, 4, 6, 8, 10}));
  // The loop stops at Eof on the last row, whose NAME is n5.
  EXPECT_EQ(q->FieldByName("NAME").AsString(), "n5");
  q->Close();
  TFakeResultSet other;
  // The columns now come in the opposite order, so fields found by name must bind to their new
  // positions.
  other.columns = {FakeColumn("NAME", dtAnsiString, 5), FakeColumn("ID", dtInt32)};
  other.rows = {{TQKValue(std::string("x")), TQKValue(int32_t(7))}};
  state().script.sets = {other};
  q->SetSQL("select NAME, ID from U");
  q->Open();
  EXPECT_EQ(q->FieldByName("ID").AsInteger(), 7);
  EXPECT_EQ(q->FieldByName("NAME").AsString(), "x");
  // TWICE is recomputed from the new row's ID 7, giving 14.
  EXPECT_EQ(twice.AsInteger(), 14);
  EXPECT_EQ(q->RecordCount(), 1);
  q->Close();
}

TEST_F(QueryOpen, ParametersMacrosAndTheirChecks) {
  // &TAB is a macro and :LO and :HI are parameters; both checks are on, so setting the text
  // collects them.
  auto q = MakeQuery("select ID, NAME, PRICE from &TAB where ID > :LO and ID < :HI");
  EXPECT_TRUE(q->ParamCheck());
  EXPECT_TRUE(q->MacroCheck());
  ASSERT_EQ(q->Params().Count(), 2);
  EXPECT_EQ(q->Params()[0].Name, "LO");
  ASSERT_EQ(q->Macros().Count(), 1);
  q->Macros().FindMacro("TAB")->SetValue(TQKValue(std::string("T1")));
  q->Params().ParamByName("LO").SetAsInteger(1);
  q->Params().ParamByName("HI").SetAsInteger(9);
  q->Open();
  ASSERT_EQ(state().made.size(), 1u);
  // The macro's value is put into the text the driver prepares, so "T1" must appear there.
  EXPECT_NE(state().Last()->PreparedText().find("T1"), std::string::npos) << state().Last()->PreparedText();
  // Parameter values are handed to the driver command, where HI reads back 9.
  EXPECT_EQ(state().Last()->Params().ParamByName("HI").AsInteger(), 9);
  q->Close();

  auto plain = std::make_unique<TQKQuery>();
  // Both checks are switched off before SetSQL, so the text is not scanned.
  plain->SetParamCheck(false);
  plain->SetMacroCheck(false);
  plain->SetConnection(env->conn.get());
  plain->SetSQL("select * from T where ID = :ID");
  EXPECT_EQ(plain->Params().Count(), 0) << "ParamCheck off collects no parameters";
}

// ---------------------------------------------------------------------------
// Execution
// ---------------------------------------------------------------------------
using QueryExecute = QueryFakeTest;

TEST_F(QueryExecute, ArrayExecuteRunsEveryRowAndCountsThem) {
  state().script.sets.clear();
  auto q = MakeQuery("insert into T (ID) values (:ID)");
  TQKParam& p = q->Params()[0];
  p.DataType = ftInteger;
  // The parameter holds 1000 values, and row i gets the value i.
  p.SetArraySize(1000);
  for (int i = 0; i < 1000; ++i) p.SetAsInteger(i, i);
  q->Execute(1000, 0);
  EXPECT_EQ(q->RowsAffected(), 1000);
  ASSERT_EQ(state().made.size(), 1u);
  EXPECT_EQ(state().Last()->executedRows.size(), 1000u);
  // Execute(times, offset) runs rows offset..times-1, so (1000, 990) runs 10.
  q->Execute(1000, 990);
  EXPECT_EQ(q->RowsAffected(), 10);
  q->ExecSQL();
  // ExecSQL reuses the prepared command, so the prepare count stays at 1.
  EXPECT_EQ(state().Last()->prepares.load(), 1);
}

TEST_F(QueryExecute, ExecSQLOnAnOpenQueryIsRefused) {
  auto q = MakeQuery();
  q->Open();
  // The refusal throws EQKError and leaves the open query untouched.
  EXPECT_THROW(q->ExecSQL(), EQKError);
  EXPECT_TRUE(q->Active());
}

TEST_F(QueryExecute, ArrayErrorEventChoosesTheAction) {
  state().script.sets.clear();
  // The fake driver fails rows 3 and 7.
  state().script.failingRows = {3, 7};
  auto q = MakeQuery("insert into T (ID) values (:ID)");
  q->Params()[0].DataType = ftInteger;
  q->Params()[0].SetArraySize(10);
  for (int i = 0; i < 10; ++i) q->Params()[0].SetAsInteger(i, i);
  std::vector<int> seen;
  std::string text;
  // The handler gets the query, the total row count and the failing row's offset. Setting eaSkip
  // moves on to the next row.
  q->OnExecuteError = [&](TQKAdaptedDataSet& sender, int times, int offset, const EQKError& e, TQKErrorAction& a) {
    EXPECT_EQ(&sender, q.get());
    EXPECT_EQ(times, 10);
    seen.push_back(offset);
    text = e.what();
    a = eaSkip;
  };
  q->Execute(10, 0);
  EXPECT_EQ(seen, (std::vector<int>{3, 7}));
  // text keeps the last error seen, which is row 7's.
  EXPECT_NE(text.find("row 7 failed"), std::string::npos) << text;
  // Ten rows minus the two skipped failures gives 8 executed.
  EXPECT_EQ(state().Last()->executedRows.size(), 8u);

  // Without a handler the row's error propagates.
  q->OnExecuteError = nullptr;
  // Without a handler, the failing row's exception reaches the caller, and CodeOf reads its code.
  EXPECT_EQ(CodeOf([&] { q->Execute(10, 0); }), 9999);
}

// ---------------------------------------------------------------------------
// Property mapping
// ---------------------------------------------------------------------------
using QueryProps = QueryFakeTest;

TEST_F(QueryProps, RequestLiveCacheBlobsUpdateModeAutoRefresh) {
  auto q = MakeQuery();
  EXPECT_FALSE(q->RequestLive()) << "a new query is not live";
  // A new query lacks fiMeta; turning RequestLive on adds it.
  EXPECT_FALSE(q->FetchOptions().Items().Has(fiMeta));
  q->SetRequestLive(true);
  EXPECT_TRUE(q->RequestLive());
  EXPECT_TRUE(q->FetchOptions().Items().Has(fiMeta));
  EXPECT_FALSE(q->UpdateOptions().ReadOnly());
  EXPECT_FALSE(q->UpdateOptions().UseProviderFlags());
  // Turning RequestLive off sets ReadOnly and UseProviderFlags on the update options.
  q->SetRequestLive(false);
  EXPECT_FALSE(q->RequestLive());
  EXPECT_TRUE(q->UpdateOptions().ReadOnly());
  EXPECT_TRUE(q->UpdateOptions().UseProviderFlags());

  EXPECT_TRUE(q->CacheBlobs());
  q->SetCacheBlobs(false);
  // CacheBlobs maps to fiBlobs in the fetch options' cache set.
  EXPECT_FALSE(q->FetchOptions().Cache().Has(fiBlobs));
  q->SetUpdateMode(upWhereKeyOnly);
  EXPECT_EQ(q->UpdateOptions().UpdateMode(), upWhereKeyOnly);
  EXPECT_TRUE(q->AutoRefresh());
  q->SetAutoRefresh(false);
  // AutoRefresh is kept in the command's update options.
  EXPECT_FALSE(q->Command().UpdateOptions()->AutoRefresh());
}

TEST_F(QueryProps, OptionsAreTheSelectCommandsAndInheritFromTheConnection) {
  auto q = MakeQuery();
  // The query's fetch options are the command's own object, at the same address.
  EXPECT_EQ(&q->FetchOptions(), q->Command().FetchOptions());
  env->conn->FetchOptions()->SetRowsetSize(3);
  // The rowset size is inherited from the connection until the query sets its own, and setting it
  // on the query leaves the connection's value at 3.
  EXPECT_EQ(q->FetchOptions().RowsetSize(), 3);
  q->FetchOptions().SetRowsetSize(2);
  EXPECT_EQ(q->FetchOptions().RowsetSize(), 2);
  EXPECT_EQ(env->conn->FetchOptions()->RowsetSize(), 3);
}

// ---------------------------------------------------------------------------
// Editing through the data adapter (generated SQL)
// ---------------------------------------------------------------------------
using QueryEdit = QueryFakeTest;

// rfind with start position 0 can only match at the start, so this is a prefix test.
bool AnyStartsWith(const std::vector<std::string>& texts, std::string_view prefix) {
  for (const auto& t : texts)
    if (t.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(QueryEdit, PostSendsGeneratedUpdateInsertDelete) {
  auto q = MakeQuery();
  q->SetRequestLive(true);
  q->SetAutoRefresh(false);
  q->Open();
  q->Edit();
  q->FieldByName("NAME").SetAsString("changed");
  q->Post();
  // state().Prepared() lists every text the fake prepared, printed on failure.
  EXPECT_TRUE(AnyStartsWith(state().Prepared(), "UPDATE")) << ::testing::PrintToString(state().Prepared());
  // Post accepts the change, so the row is unmodified again.
  EXPECT_EQ(q->UpdateStatus(), usUnmodified) << "a posted row is accepted";
  EXPECT_EQ(q->FieldByName("NAME").AsString(), "changed");

  q->Append();
  q->FieldByName("ID").SetAsInteger(99);
  q->FieldByName("NAME").SetAsString("new");
  q->Post();
  EXPECT_TRUE(AnyStartsWith(state().Prepared(), "INSERT")) << ::testing::PrintToString(state().Prepared());
  // Delete sends its statement at once, with no Post.
  q->Delete();
  EXPECT_TRUE(AnyStartsWith(state().Prepared(), "DELETE")) << ::testing::PrintToString(state().Prepared());
}

TEST_F(QueryEdit, CachedUpdatesSendNothingUntilApplied) {
  auto q = MakeQuery();
  q->SetRequestLive(true);
  q->SetAutoRefresh(false);
  q->SetCachedUpdates(true);
  q->Open();
  // Counts the texts prepared so far, so later growth shows what the edits sent.
  size_t before = state().Prepared().size();
  q->Edit();
  q->FieldByName("NAME").SetAsString("cached");
  q->Post();
  q->Next();
  // The edit of the first row and the delete of the second stay in the table's change log.
  q->Delete();
  EXPECT_EQ(state().Prepared().size(), before) << "nothing reaches the server before ApplyUpdates";
  EXPECT_TRUE(q->Table()->HasChanges());
  // ApplyUpdates returns 0 here, and only now do UPDATE and DELETE reach the fake.
  EXPECT_EQ(q->ApplyUpdates(), 0);
  EXPECT_TRUE(AnyStartsWith(state().Prepared(), "UPDATE"));
  EXPECT_TRUE(AnyStartsWith(state().Prepared(), "DELETE"));
  EXPECT_FALSE(q->Table()->HasChanges()) << "what posted is accepted";

  q->First();
  q->Edit();
  q->FieldByName("NAME").SetAsString("to cancel");
  q->Post();
  // Cancelling restores the last accepted value, "cached".
  q->CancelUpdates();
  EXPECT_FALSE(q->Table()->HasChanges());
  EXPECT_EQ(q->FieldByName("NAME").AsString(), "cached");
  q->Edit();
  q->FieldByName("NAME").SetAsString("kept");
  q->Post();
  // CommitUpdates clears the change log and keeps the posted value.
  q->CommitUpdates();
  EXPECT_FALSE(q->Table()->HasChanges());
  EXPECT_EQ(q->FieldByName("NAME").AsString(), "kept");
}

TEST_F(QueryProps, ConnectionClosingClosesTheQuery) {
  auto q = MakeQuery();
  q->Open();
  env->conn->Close();
  EXPECT_FALSE(q->Active());
  // Closing the connection also unprepares the query, yet the next Open still reads all five rows.
  EXPECT_FALSE(q->Prepared());
  q->Open();
  EXPECT_EQ(ReadAll(*q).size(), 5u);
}

}  // namespace
}  // namespace qk::test
