// The dataset core over storage tables filled by hand and over a fake source:
// navigation, fetching, unidirectional mode, field conversions, the row
// request sequences and their failure paths, bookmarks and BLOB streams.
#include <gtest/gtest.h>

#include <cstring>

#include "comp/comp_test_support.h"

namespace qk::test {
namespace {

using enum TQKDataSetRequest;

// Gives the catch blocks below the error code to compare against the named codes.
int CodeOf(const EQKException& e) { return e.ErrorCode(); }

// ---------------------------------------------------------------------------
// Navigation over a table filled by hand
// ---------------------------------------------------------------------------
class DataSetNavigation : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so m exists when DefineItems(m) runs.
  TQKDatSManager m;
  TQKDatSTable* t = DefineItems(m);
  TQKDataSet ds;
  void SetUp() override {
    // Five rows with IDs 1..5 named n1..n5.
    for (int i = 1; i <= 5; ++i) AddItem(t, i, "n" + std::to_string(i));
    ds.SetTable(t);
    ds.Open();
  }
};

TEST_F(DataSetNavigation, WalksForwardAndBackward) {
  // Right after Open the cursor is on the first record: Bof is set, Eof is not.
  EXPECT_TRUE(ds.Bof());
  EXPECT_FALSE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 1);
  EXPECT_EQ(ds.RecordCount(), 5);
  std::vector<int> seen;
  // Next on the last record sets Eof without leaving it, so all five IDs are read and RecNo stays
  // 5.
  while (!ds.Eof()) {
    seen.push_back(ds.FieldByName("ID").AsInteger());
    ds.Next();
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ds.RecNo(), 5);  // the last record stays current at the end
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 5);
  // Prior from the last record clears Eof.
  ds.Prior();
  EXPECT_EQ(ds.RecNo(), 4);
  EXPECT_FALSE(ds.Eof());
  ds.First();
  // Prior on the first record sets Bof and stays on record 1.
  ds.Prior();
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.RecNo(), 1);
  ds.Last();
  // Last sets Eof as well as moving to record 5.
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 5);
  ds.First();
  // MoveBy returns the distance actually moved: from 1, +3 reaches 4; +10 from 4 stops at 5 and
  // returns 1; -2 from 5 lands on 3.
  EXPECT_EQ(ds.MoveBy(3), 3);
  EXPECT_EQ(ds.RecNo(), 4);
  EXPECT_EQ(ds.MoveBy(10), 1);
  EXPECT_EQ(ds.MoveBy(-2), -2);
  EXPECT_EQ(ds.RecNo(), 3);
  // SetRecNo counts from 1, so 2 selects the row named n2.
  ds.SetRecNo(2);
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "n2");
  EXPECT_TRUE(ds.CheckInvariants());
}

TEST_F(DataSetNavigation, FieldsByNameAndDefinitions) {
  // Name lookup ignores case: "name" and "NAME" resolve to the same field.
  EXPECT_EQ(ds.FieldCount(), 4);
  EXPECT_EQ(&ds.FieldByName("name"), ds.FindField("NAME"));
  EXPECT_EQ(ds.FindField("missing"), nullptr);
  // For an unknown name FindField returns null while FieldByName throws.
  EXPECT_THROW(ds.FieldByName("missing"), EQKDatabaseError);
  EXPECT_EQ(ds.FieldByName("Price").DataType(), ftCurrency);
  EXPECT_EQ(ds.FieldByName("Notes").DataType(), ftMemo);
  // FieldNo counts from 1: the second definition has 2.
  EXPECT_EQ(ds.FieldDefs()[1]->FieldNo, 2);
}

TEST_F(DataSetNavigation, EmptyDataSetHasNoRecord) {
  TQKDatSTable* e = DefineItems(m, "Empty");
  TQKDataSet d;
  d.SetTable(e);
  d.Open();
  EXPECT_TRUE(d.Eof());
  EXPECT_TRUE(d.Bof());
  EXPECT_TRUE(d.IsEmpty());
  // An empty set is at both Bof and Eof with RecNo 0, fields read null, and Delete has no row to
  // remove so it throws.
  EXPECT_EQ(d.RecNo(), 0);
  EXPECT_TRUE(d.FieldByName("ID").IsNull());
  EXPECT_THROW(d.Delete(), EQKDatabaseError);
}

TEST_F(DataSetNavigation, OpenWithoutTableRaises206) {
  TQKDataSet d;
  try {
    d.Open();
    FAIL();
  } catch (const EQKException& e) {
    // Opening with neither table nor view fails, and the message carries the code in its tagged
    // form.
    EXPECT_EQ(CodeOf(e), ecDSTableOrViewRequired);
    EXPECT_NE(std::string(e.what()).find("[Qorvik][Comp][DS]-206"), std::string::npos);
  }
  EXPECT_FALSE(d.Active());
}

TEST_F(DataSetNavigation, ReopenKeepsDefinitionsAndFields) {
  TQKField* id = &ds.FieldByName("ID");
  // Close and Open over the same layout reuse the definitions, so the build count stays 1 and the
  // same field object reads row 1 again.
  EXPECT_EQ(ds.FieldDefsBuildCount(), 1);
  ds.Close();
  ds.Open();
  EXPECT_EQ(ds.FieldDefsBuildCount(), 1);
  EXPECT_EQ(&ds.FieldByName("ID"), id);
  EXPECT_EQ(id->AsInteger(), 1);
}

// Fields keep their binding only under the very layout they were bound to:
// a reopen after the columns were prepared again, or changed, binds them anew
// and they read the rows of the new layout.
TEST_F(DataSetNavigation, ReopenAfterTheColumnsChangedRebindsTheFields) {
  TQKField* name = &ds.FieldByName("Name");
  EXPECT_EQ(name->AsString(), "n1");
  // Prepared again, same structure: the same fields, bound to the new layout.
  ds.Close();
  // Same columns prepared again: definitions are not rebuilt and the field keeps its identity but
  // reads the new row 7.
  t->Clear();
  t->Columns().Unprepare();
  t->Columns().Prepare();
  AddItem(t, 7, "seven");
  ds.Open();
  EXPECT_EQ(ds.FieldDefsBuildCount(), 1);
  EXPECT_EQ(&ds.FieldByName("Name"), name);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 7);
  EXPECT_EQ(name->AsString(), "seven");
  // One more column: the field definitions and the fields are built again
  // and read their own columns.
  ds.Close();
  t->Clear();
  t->Columns().Unprepare();
  // Extra comes after the four existing columns, so it has index 4, which SetData fills between
  // BeginEdit and EndEdit.
  t->Columns().Add("Extra", dtInt32);
  t->Columns().Prepare();
  TQKDatSRow* r = AddItem(t, 8, "eight");
  r->BeginEdit();
  int32_t extra = 80;
  r->SetData(4, &extra);
  r->EndEdit();
  ds.Open();
  // The changed layout rebuilt the definitions, so the count is now 2.
  EXPECT_EQ(ds.FieldDefsBuildCount(), 2);
  EXPECT_EQ(ds.FieldByName("Extra").AsInteger(), 80);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 8);
  EXPECT_EQ(ds.FieldByName("Name").AsString(), "eight");
}

TEST(DataSetDefinitions, CollidingNamesAndNestedFields) {
  TQKDatSManager m;
  // The child has an ID that collides with the parent's ID, a City, and a parent reference tied to
  // People.Addr by the nested relation below.
  TQKDatSTable* child = m.Tables().Add("Addr");
  child->Columns().Add("ID", dtInt32);
  child->Columns().Add("City", dtAnsiString, 10);
  child->Columns().Add("Owner", dtParentRowRef);
  child->Columns().Prepare();
  TQKDatSTable* t = m.Tables().Add("People");
  t->Columns().Add("ID", dtInt32);
  t->Columns().Add("Addr", dtRowRef);
  t->Columns().Prepare();
  m.Relations().AddNested("PeopleAddr", t, "Addr", child, "Owner");

  // Person ID 7; its child has ID 70, City "Oslo" of 4 bytes, and p as parent, and p's column 1
  // then points at that child.
  TQKDatSRow* p = t->NewRow();
  int32_t id = 7;
  p->SetData(0, &id);
  t->AddRow(p);
  TQKDatSRow* a = child->NewRow();
  int32_t aid = 70;
  a->SetData(0, &aid);
  a->SetData(1, "Oslo", 4);
  a->SetParentRow(p);
  child->AddRow(a);
  p->BeginEdit();
  p->SetNestedRow(1, a);
  p->EndEdit();

  TQKDataSet ds;
  ds.SetTable(t);
  ds.Open();
  // Four definitions: ID, Addr, the nested ID renamed ID_1 under Addr, and City; the parent
  // reference is not exposed.
  ASSERT_EQ(ds.FieldDefList().size(), 4u);
  EXPECT_EQ(ds.FieldDefList()[2]->Name, "ID_1");  // nested ID collides with the top-level one
  EXPECT_EQ(ds.FieldDefList()[2]->Parent, ds.FieldDefList()[1]);
  EXPECT_EQ(ds.FieldByName("Addr").DataType(), ftADT);
  EXPECT_EQ(ds.FieldByName("Addr").ChildFields().size(), 2u);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 7);
  EXPECT_EQ(ds.FieldByName("ID_1").AsInteger(), 70);
  EXPECT_EQ(ds.FieldByName("City").AsString(), "Oslo");
  EXPECT_FALSE(ds.FieldByName("Addr").IsNull());
  // ID_1 reaches its data through path {1}, that is through column 1 of the top row, the Addr
  // reference.
  EXPECT_EQ(ds.ColumnMap()[2].path, std::vector<int>{1});
}

// ---------------------------------------------------------------------------
// Fetching
// ---------------------------------------------------------------------------
TEST(DataSetFetch, PassingTheLastFetchedRowFetchesExactlyOneRowset) {
  // 25 rows in rowsets of 10: Open fetches once and loads 10.
  TSourcedDataSet s(25, 10);
  s.ds.Open();
  EXPECT_EQ(s.source.fetchCalls, 1);
  EXPECT_EQ(s.source.table->Rows().Count(), 10);
  // Nine Next calls reach record 10 with no fetch; the tenth passes the last fetched row and
  // fetches one more rowset, giving 20 with 5 still left.
  for (int i = 1; i < 10; ++i) s.ds.Next();
  EXPECT_EQ(s.ds.RecNo(), 10);
  EXPECT_EQ(s.source.fetchCalls, 1);
  s.ds.Next();
  EXPECT_EQ(s.source.fetchCalls, 2);
  EXPECT_EQ(s.source.table->Rows().Count(), 20);
  EXPECT_EQ(s.ds.RecNo(), 11);
  EXPECT_FALSE(s.ds.SourceExhausted());
}

TEST(DataSetFetch, RowsetSizeZeroFetchesNothing) {
  // Rowset size 0 fetches nothing at Open, so the set is empty.
  TSourcedDataSet s(25, 0);
  s.ds.Open();
  EXPECT_EQ(s.source.fetchCalls, 0);
  EXPECT_TRUE(s.ds.Eof());
  EXPECT_EQ(s.ds.RecordCount(), 0);
}

TEST(DataSetFetch, LastAndRecNoFetchOnDemand) {
  TSourcedDataSet s(25, 10);
  s.ds.Open();
  // Record 15 lies in the second rowset, so SetRecNo fetches to 20 rows; Last fetches the
  // remaining 5 and marks the source exhausted, so a later Next calls nothing.
  s.ds.SetRecNo(15);
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 15);
  EXPECT_EQ(s.source.table->Rows().Count(), 20);
  s.ds.Last();
  EXPECT_EQ(s.ds.RecordCount(), 25);
  EXPECT_EQ(s.ds.RecNo(), 25);
  EXPECT_TRUE(s.ds.SourceExhausted());
  int calls = s.source.fetchCalls;
  s.ds.Next();
  EXPECT_EQ(s.source.fetchCalls, calls);
}

TEST(DataSetFetch, ManualModeNeverFetches) {
  TSourcedDataSet s(25, 10);
  // In manual mode Open neither opens the source nor fetches.
  s.ds.FetchOptions().SetMode(fmManual);
  s.ds.Open();
  EXPECT_EQ(s.source.fetchCalls, 0);
  EXPECT_EQ(s.source.opens, 0);
}

TEST(DataSetFetch, UnidirectionalHoldsOneRowsetAndCountsDiscardedRows) {
  // 250 rows in rowsets of 100 read one way: the table never holds more than 100 rows, yet RecNo
  // keeps counting discarded rows and reaches 250.
  TSourcedDataSet s(250, 100);
  s.ds.SetUnidirectional(true);
  s.ds.Open();
  int lastRecNo = 0, lastID = 0, visited = 0;
  while (!s.ds.Eof()) {
    lastRecNo = s.ds.RecNo();
    lastID = s.ds.FieldByName("ID").AsInteger();
    ++visited;
    EXPECT_LE(s.source.table->Rows().Count(), 100);
    s.ds.Next();
  }
  EXPECT_EQ(visited, 250);
  EXPECT_EQ(lastRecNo, 250);
  EXPECT_EQ(lastID, 250);
  EXPECT_LE(s.source.maxHeld, 100);
  // With earlier rows discarded, moving back is refused and Refresh fails with its own code.
  EXPECT_THROW(s.ds.Prior(), EQKDatabaseError);
  try {
    s.ds.Refresh();
    FAIL();
  } catch (const EQKException& e) {
    EXPECT_EQ(CodeOf(e), ecDSRefreshUnidirectional);
  }
}

TEST(DataSetFetch, UnidirectionalAndCachedUpdatesAreRefusedTogether) {
  TQKDataSet ds;
  ds.SetCachedUpdates(true);
  // Either order is refused, and the setting tried second stays false.
  EXPECT_THROW(ds.SetUnidirectional(true), EQKDatabaseError);
  EXPECT_FALSE(ds.Unidirectional());
  ds.SetCachedUpdates(false);
  ds.SetUnidirectional(true);
  EXPECT_THROW(ds.SetCachedUpdates(true), EQKDatabaseError);
  EXPECT_FALSE(ds.CachedUpdates());
}

TEST(DataSetFetch, RefreshReturnsToTheSameRecord) {
  TSourcedDataSet s(25, 10);
  s.ds.Open();
  s.ds.SetRecNo(12);
  // Refresh opens the source a second time and returns to record 12, fetching as far as needed.
  s.ds.Refresh();
  EXPECT_EQ(s.ds.RecNo(), 12);
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 12);
  EXPECT_EQ(s.source.opens, 2);
}

// ---------------------------------------------------------------------------
// Field conversions
// ---------------------------------------------------------------------------
TEST(DataSetFields, ReadAndWriteConversions) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("Conv");
  t->Columns().Add("SB", dtSByte);
  t->Columns().Add("Cur", dtCurrency);
  t->Columns().Add("Fix", dtAnsiString, 8)->SetAttributes(TQKDataAttributes{caAllowNull, caSearchable, caFixedLen});
  t->Columns().Add("Var", dtAnsiString, 8);
  t->Columns().Add("Bin", dtByteString, 6);
  t->Columns().Add("W", dtWideString, 10);
  // The column has 30 digits of precision; MaxBcdPrecision is set to 64 below.
  t->Columns().Add("Num", dtFmtBCD)->SetPrecision(30);
  t->Columns().Add("TS", dtDateTimeStamp);
  t->Columns().Add("Blob", dtBlob);
  t->Columns().Prepare();
  // One empty row for the edit below.
  t->AddRow(t->NewRow());

  TQKDataSet ds;
  // Trim and empty-to-null change what SetAsString stores, as the Fix and Var checks below show.
  ds.FormatOptions().SetStrsTrim(true);
  ds.FormatOptions().SetStrsEmpty2Null(true);
  ds.FormatOptions().SetMaxBcdPrecision(64);
  ds.SetTable(t);
  ds.Open();
  ds.Edit();
  // Shortcut that looks the field up by name on every use.
  auto F = [&](const char* n) -> TQKField& { return ds.FieldByName(n); };

  // Signed bytes keep their sign.
  F("SB").SetAsInteger(-5);
  EXPECT_EQ(F("SB").AsInteger(), -5);
  EXPECT_EQ(F("SB").AsString(), "-5");
  // Currency: 12.34 is stored as 123400 ten-thousandths and read back.
  F("Cur").SetAsFloat(12.34);
  const void* d;
  uint32_t len;
  // Column 1 is Cur; GetData exposes its stored bytes, and memcpy reads the 8 of them into an
  // int64 whatever their alignment.
  ASSERT_TRUE(ds.ActiveRow()->GetData(1, rvDefault, d, len));
  int64_t raw;
  std::memcpy(&raw, d, 8);
  // 12.34 × 10000 = 123400.
  EXPECT_EQ(raw, 123400);
  EXPECT_EQ(F("Cur").AsCurrency(), 123400);
  EXPECT_DOUBLE_EQ(F("Cur").AsFloat(), 12.34);
  // Fixed-length text loses trailing blanks under StrsTrim; variable keeps them.
  F("Fix").SetAsString("ab   ");
  EXPECT_EQ(F("Fix").AsString(), "ab");
  F("Var").SetAsString("ab ");
  EXPECT_EQ(F("Var").AsString(), "ab ");
  // Empty text becomes NULL under StrsEmpty2Null.
  F("Var").SetAsString("");
  EXPECT_TRUE(F("Var").IsNull());
  // Texts longer than the field are cut to its size (whole characters).
  F("Var").SetAsString("abcdefghijk");
  // Var holds 8 characters: the 11 given are cut to the first 8.
  EXPECT_EQ(F("Var").AsString(), "abcdefgh");
  F("Var").SetAsString("abcdefg\xC3\xA9");  // the two-byte character does not fit
  // The 7 letters plus the 2-byte character make 9 bytes; cutting at 8 would split the character,
  // so only the 7 letters remain.
  EXPECT_EQ(F("Var").AsString(), "abcdefg");
  // Byte strings keep their exact length, bounded by the size.
  F("Bin").SetAsBytes(std::string("\0\1\2", 3));
  EXPECT_EQ(F("Bin").AsBytes(), std::string("\0\1\2", 3));
  // 10 bytes cut to the column size of 6.
  F("Bin").SetAsBytes("0123456789");
  EXPECT_EQ(F("Bin").AsBytes().size(), 6u);
  char small[4];
  // CopyData copies no more than the buffer holds: 4 of the 6 bytes, returning 4.
  EXPECT_EQ(F("Bin").CopyData(small, sizeof small), 4u);
  EXPECT_EQ(std::string(small, 4), "0123");
  // Wide strings.
  F("W").SetAsWideString(u"\u00e9t\u00e9");
  EXPECT_EQ(F("W").AsWideString(), u"\u00e9t\u00e9");
  EXPECT_EQ(F("W").AsString(), "\xC3\xA9t\xC3\xA9");
  // BCD at full precision.
  TQKBcd big;
  // 20 integer and 10 fraction digits make 30, exactly the column precision, and the text comes
  // back unchanged.
  ASSERT_TRUE(QKBcdFromText("12345678901234567890.1234567891", '.', big));
  F("Num").SetAsBCD(big);
  EXPECT_EQ(QKBcdToText(F("Num").AsBCD()), "12345678901234567890.1234567891");
  EXPECT_EQ(F("Num").AsString(), "12345678901234567890.1234567891");
  // Time stamps with milliseconds.
  TQKTimeStamp ts = QKMakeTimeStamp(2024, 2, 29, 23, 59, 58, 123);
  // Milliseconds survive both the time-stamp round trip and the conversion through AsDateTime.
  F("TS").SetAsSQLTimeStamp(ts);
  EXPECT_EQ(F("TS").AsSQLTimeStamp(), ts);
  EXPECT_EQ(QKCalendarToTimeStamp(F("TS").AsDateTime()), ts);
  // BLOB bytes.
  F("Blob").SetAsBytes(std::string("\0xyz", 4));
  EXPECT_EQ(F("Blob").AsBytes(), std::string("\0xyz", 4));
  ds.Post();
  // The values set during the edit read the same after Post, and Num comes back as a BCD variant.
  EXPECT_EQ(F("Cur").AsCurrency(), 123400);
  EXPECT_EQ(F("Num").AsVariant().Kind(), vkBCD);
}

TEST(DataSetFields, CurrencyOutOfRangeRaisesAndStoresNothing) {
  TQKDatSManager m;
  TQKDatSTable* t = DefineItems(m);
  AddItem(t, 1, "a");
  TQKDataSet ds;
  ds.SetTable(t);
  ds.Open();
  ds.Edit();
  // Each value throws EQKOverflow and leaves Price at the 10000 ten-thousandths it already held.
  for (double v : {9.3e14, -9.3e14, 1e300}) EXPECT_THROW(ds.FieldByName("Price").SetAsFloat(v), EQKOverflow);
  EXPECT_EQ(ds.FieldByName("Price").AsCurrency(), 10000);
  // 9.2e14 fits: stored as 9.2e14 × 10000 = 9.2e18, under the int64 limit of about 9.22e18, while
  // 9.3e14 would need 9.3e18.
  ds.FieldByName("Price").SetAsFloat(9.2e14);
  EXPECT_EQ(ds.FieldByName("Price").AsCurrency(), int64_t(9.2e14) * 10000);
}

TEST(DataSetFields, WritesNeedAnEditState) {
  TQKDatSManager m;
  TQKDatSTable* t = DefineItems(m);
  AddItem(t, 1, "a");
  TQKDataSet ds;
  ds.SetTable(t);
  ds.Open();
  try {
    // Writing while browsing is refused with this message.
    ds.FieldByName("Name").SetAsString("x");
    FAIL();
  } catch (const EQKDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Dataset not in edit or insert mode");
  }
  // ReadOnly is checked even in edit state.
  ds.FieldByName("Name").ReadOnly = true;
  ds.Edit();
  try {
    ds.FieldByName("Name").SetAsString("x");
    FAIL();
  } catch (const EQKDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'Name' cannot be modified");
  }
}

TEST(DataSetFields, CalculatedFieldsAndProviderFlags) {
  TQKDatSManager m;
  TQKDatSTable* t = DefineItems(m);
  // Between Unprepare and Prepare, ID gets coInKey and Name an origin name; they reach the fields
  // as pfInKey and Origin.
  t->Columns().Unprepare();
  t->Columns()[0]->SetOptions(TQKDataOptions{coInUpdate, coInWhere, coInKey});
  t->Columns()[1]->SetOriginColName("ITEMS.NAME");
  t->Columns().Prepare();
  AddItem(t, 3, "c");
  TQKDataSet ds;
  // Added before SetTable and Open; OnCalcFields fills it per record, so ID 3 gives 6.
  TQKField& twice = ds.AddField("Twice", fkCalculated, ftInteger);
  ds.OnCalcFields = [](TQKDataSet& d) {
    d.FieldByName("Twice").SetAsInteger(d.FieldByName("ID").AsInteger() * 2);
  };
  ds.SetTable(t);
  ds.Open();
  EXPECT_EQ(twice.AsInteger(), 6);
  EXPECT_TRUE(ds.FieldByName("ID").ProviderFlags.Has(pfInKey));
  EXPECT_FALSE(ds.FieldByName("Name").ProviderFlags.Has(pfInKey));
  EXPECT_EQ(ds.FieldByName("Name").Origin, "ITEMS.NAME");
}

TEST(DataSetFields, CheckConstraintsRefuseThePost) {
  TQKDatSManager m;
  TQKDatSTable* t = DefineItems(m);
  AddItem(t, 1, "a");
  TQKDataSet ds;
  // A dataset-level check whose failure text "ID too big" must appear in the raised error.
  ds.Constraints().push_back({"ID < 100", "", "ID too big"});
  ds.SetTable(t);
  ds.Open();
  ds.Edit();
  ds.FieldByName("ID").SetAsInteger(500);
  try {
    // ID 500 fails ID < 100, so Post throws, the state stays dsEdit, and Cancel restores ID 1.
    ds.Post();
    FAIL();
  } catch (const EQKError& e) {
    EXPECT_NE(std::string(e.what()).find("ID too big"), std::string::npos);
  }
  EXPECT_EQ(ds.State(), dsEdit);
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 1);
  ds.Close();
  // After Close the table holds no constraint from the dataset.
  EXPECT_EQ(t->Constraints().Count(), 0);
}

// ---------------------------------------------------------------------------
// Request sequences
// ---------------------------------------------------------------------------
class DataSetRequests : public ::testing::Test {
 protected:
  // 5 rows in rowsets of 10, opened for each test; R gives the requests the source recorded, each
  // as name and option flags.
  TSourcedDataSet s{5, 10};
  void SetUp() override { s.ds.Open(); }
  std::vector<std::string>& R() { return s.source.requests; }
};

TEST_F(DataSetRequests, EditAndPost) {
  s.ds.Edit();
  // Edit takes an immediate lock at once.
  EXPECT_EQ(R(), (std::vector<std::string>{"arLock[uoImmediateUpd]"}));
  s.ds.FieldByName("Name").SetAsString("changed");
  s.ds.Post();
  // Post adds a deferred lock, the update and an unlock; the row ends unchanged.
  EXPECT_EQ(R(), (std::vector<std::string>{"arLock[uoImmediateUpd]", "arLock[uoImmediateUpd,uoDeferedLock]",
                                           "arUpdate[uoImmediateUpd]", "arUnlock[uoImmediateUpd]"}));
  EXPECT_EQ(s.ds.State(), dsBrowse);
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "changed");
  EXPECT_EQ(s.ds.ActiveRow()->State(), rsUnchanged);
}

TEST_F(DataSetRequests, InsertAndPost) {
  s.ds.Insert();
  s.ds.FieldByName("ID").SetAsInteger(100);
  s.ds.Post();
  // The insert's first lock also carries uoNoSrvRecord and uoNoClntRecord; the post lock keeps
  // only uoNoSrvRecord.
  EXPECT_EQ(R(), (std::vector<std::string>{"arLock[uoImmediateUpd,uoNoSrvRecord,uoNoClntRecord]",
                                           "arLock[uoImmediateUpd,uoDeferedLock,uoNoSrvRecord]",
                                           "arInsert[uoImmediateUpd]", "arUnlock[uoImmediateUpd]"}));
  EXPECT_EQ(s.ds.RecordCount(), 6);
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 100);
}

TEST_F(DataSetRequests, CancelEditAndInsert) {
  s.ds.Edit();
  s.ds.FieldByName("Name").SetAsString("changed");
  s.ds.Cancel();
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "item 1");
  s.ds.Insert();
  s.ds.Cancel();
  // Each cancel sends an unlock with uoCancelUnlock plus the flags its lock had; the cancelled
  // insert leaves 5 live rows.
  EXPECT_EQ(R(), (std::vector<std::string>{"arLock[uoImmediateUpd]", "arUnlock[uoCancelUnlock,uoImmediateUpd]",
                                           "arLock[uoImmediateUpd,uoNoSrvRecord,uoNoClntRecord]",
                                           "arUnlock[uoCancelUnlock,uoImmediateUpd,uoNoSrvRecord,uoNoClntRecord]"}));
  EXPECT_EQ(s.ds.RecordCount(), 5);
  EXPECT_EQ(s.source.table->LiveRowCount(), 5);
}

TEST_F(DataSetRequests, Delete) {
  s.ds.Next();
  s.ds.Delete();
  // Delete takes a one-moment lock, deletes, and unlocks with uoNoSrvRecord; the cursor moves on
  // to ID 3.
  EXPECT_EQ(R(), (std::vector<std::string>{"arLock[uoImmediateUpd,uoOneMomLock]", "arDelete[uoImmediateUpd]",
                                           "arUnlock[uoImmediateUpd,uoNoSrvRecord]"}));
  EXPECT_EQ(s.ds.RecordCount(), 4);
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 3);
}

TEST_F(DataSetRequests, FailedInsertUnlocksRemovesTheRowAndStaysInInsert) {
  s.source.onRequest = [](TQKDatSRow*, TQKDataSetRequest r, TQKDataSetRowOptions) {
    if (r == arInsert) throw EQKException(ecDAptRecordChanged, "insert refused");
  };
  s.ds.Insert();
  s.ds.FieldByName("ID").SetAsInteger(100);
  // The failed post sends a cancel unlock, stays in dsInsert and keeps the row out of the table
  // but its typed ID, so the retry below adds it, giving 6.
  EXPECT_THROW(s.ds.Post(), EQKException);
  EXPECT_EQ(R().back(), "arUnlock[uoCancelUnlock,uoImmediateUpd,uoNoSrvRecord,uoNoClntRecord]");
  EXPECT_EQ(s.ds.State(), dsInsert);
  EXPECT_EQ(s.source.table->Rows().Count(), 5);
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 100);
  s.source.onRequest = nullptr;
  s.ds.Post();
  EXPECT_EQ(s.source.table->Rows().Count(), 6);
  EXPECT_EQ(s.ds.State(), dsBrowse);
}

TEST_F(DataSetRequests, FailedDeleteRestoresTheRow) {
  s.source.onRequest = [](TQKDatSRow*, TQKDataSetRequest r, TQKDataSetRowOptions) {
    if (r == arDelete) throw EQKException(ecDAptRecordChanged, "delete refused");
  };
  s.ds.Next();
  // The failed delete sends a cancel unlock and leaves 5 rows, the cursor on ID 2 and the row
  // unchanged.
  EXPECT_THROW(s.ds.Delete(), EQKException);
  EXPECT_EQ(R().back(), "arUnlock[uoCancelUnlock,uoImmediateUpd]");
  EXPECT_EQ(s.ds.RecordCount(), 5);
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 2);
  EXPECT_EQ(s.ds.ActiveRow()->State(), rsUnchanged);
}

TEST_F(DataSetRequests, DeleteOfARowGoneOnTheServerStands) {
  s.source.onRequest = [](TQKDatSRow*, TQKDataSetRequest r, TQKDataSetRowOptions) {
    if (r == arDelete) {
      // An engine error carrying a no-data item makes the delete stand: the unlock is the normal
      // one with uoNoSrvRecord, not a cancel.
      EQKDBEngineException e(1200, "no data");
      e.Append(TQKDBError(0, -1, dkNoData, "", "no data", 100));
      throw e;
    }
  };
  s.ds.Delete();
  EXPECT_EQ(R().back(), "arUnlock[uoImmediateUpd,uoNoSrvRecord]");
}

TEST_F(DataSetRequests, FailedPostAfterEditKeepsTheEditAndCancelReverts) {
  s.source.onRequest = [](TQKDatSRow*, TQKDataSetRequest r, TQKDataSetRowOptions) {
    if (r == arUpdate) throw EQKException(ecDAptRecordChanged, "update refused");
  };
  s.ds.Edit();
  s.ds.FieldByName("Name").SetAsString("changed");
  // The failed update keeps dsEdit, the row editing and the typed value; Cancel then reverts all
  // three.
  EXPECT_THROW(s.ds.Post(), EQKException);
  EXPECT_EQ(s.ds.State(), dsEdit);
  EXPECT_EQ(s.ds.ActiveRow()->State(), rsEditing);
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "changed");
  s.ds.Cancel();
  EXPECT_EQ(s.ds.State(), dsBrowse);
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "item 1");
  EXPECT_EQ(s.ds.ActiveRow()->State(), rsUnchanged);
}

TEST_F(DataSetRequests, CachedUpdatesSendOnlyTheEditLocks) {
  s.ds.SetCachedUpdates(true);
  s.source.acceptOnSuccess = false;
  s.ds.Edit();
  s.ds.FieldByName("Name").SetAsString("changed");
  s.ds.Post();
  s.ds.Insert();
  s.ds.FieldByName("ID").SetAsInteger(100);
  s.ds.Post();
  // Under cached updates only the locks that begin each change are sent; with changes pending,
  // leaving cached updates and Refresh are both refused.
  s.ds.Delete();
  // Locks without uoDeferedLock are the ones taken when a change begins.
  EXPECT_EQ(R(), (std::vector<std::string>{"arLock[uoImmediateUpd]",
                                           "arLock[uoImmediateUpd,uoNoSrvRecord,uoNoClntRecord]",
                                           "arLock[uoImmediateUpd,uoOneMomLock]"}));
  EXPECT_TRUE(s.source.table->HasChanges());
  EXPECT_THROW(s.ds.SetCachedUpdates(false), EQKDatabaseError);
  try {
    s.ds.Refresh();
    FAIL();
  } catch (const EQKException& e) {
    EXPECT_EQ(CodeOf(e), ecDSRefreshCachedUpdates);
  }
}

TEST(DataSetDispatchers, DefaultsAndHandlerFailures) {
  TSourcedDataSet s(3, 10);
  s.ds.Open();
  TQKDatSRow* row = s.ds.ActiveRow();
  EQKException err(400, "failed");
  // With no handlers set: reconcile gives raSkip, and both update dispatchers give eaDefault.
  EXPECT_EQ(s.ds.DoReconcileErrorHandler(row, err, rsModified), TQKDataSetReconcileAction::raSkip);
  EXPECT_EQ(s.ds.DoUpdateErrorHandler(row, err, arUpdate, eaFail), eaDefault);
  EXPECT_EQ(s.ds.DoUpdateRecordHandler(row, arUpdate, {}), eaDefault);
  // Moved to ID 2 so the handler seeing row 1 current is visible.
  s.ds.Next();
  int seenID = 0;
  s.ds.OnReconcileError = [&](TQKDataSet& d, const EQKException&, TQKDatSRowState, TQKDataSetReconcileAction& a) {
    seenID = d.FieldByName("ID").AsInteger();
    a = TQKDataSetReconcileAction::raMerge;
  };
  // The handler sees row 1 current and chooses raMerge; afterwards the cursor is back on ID 2.
  EXPECT_EQ(s.ds.DoReconcileErrorHandler(row, err, rsModified), TQKDataSetReconcileAction::raMerge);
  EXPECT_EQ(seenID, 1);  // the row concerned was current during the handler
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 2);
  s.ds.OnUpdateRecord = [](TQKDataSet&, TQKDataSetRequest, TQKErrorAction&, TQKDataSetRowOptions) {
    throw EQKError("handler failed");
  };
  // A throwing OnUpdateRecord handler is turned into eaFail instead of passing the exception on.
  EXPECT_EQ(s.ds.DoUpdateRecordHandler(row, arUpdate, {}), eaFail);
}

// ---------------------------------------------------------------------------
// Bookmarks
// ---------------------------------------------------------------------------
TEST(DataSetBookmarks, GoToCompareAndStaleDetection) {
  TSourcedDataSet s(5, 10);
  s.ds.Open();
  s.ds.Next();
  TQKBookmark b2 = s.ds.GetBookmark();
  s.ds.Next();
  TQKBookmark b3 = s.ds.GetBookmark();
  // The earlier row compares less; an empty bookmark compares greater than a real one and equal to
  // another empty one.
  EXPECT_LT(s.ds.CompareBookmarks(b2, b3), 0);
  EXPECT_GT(s.ds.CompareBookmarks(TQKBookmark{}, b3), 0);
  EXPECT_EQ(s.ds.CompareBookmarks(TQKBookmark{}, TQKBookmark{}), 0);
  s.ds.GotoBookmark(b2);
  EXPECT_EQ(s.ds.FieldByName("ID").AsInteger(), 2);
  // The row goes away; a new row may take its memory: the bookmark is stale.
  s.ds.Delete();
  s.ds.Insert();
  s.ds.FieldByName("ID").SetAsInteger(99);
  s.ds.Post();
  // The deleted row's bookmark is detected as stale, GotoBookmark refuses it, and b3's row is
  // untouched so it stays valid.
  EXPECT_FALSE(s.ds.BookmarkValid(b2));
  try {
    s.ds.GotoBookmark(b2);
    FAIL();
  } catch (const EQKException& e) {
    EXPECT_EQ(CodeOf(e), ecDSBookmarkNotFound);
  }
  EXPECT_TRUE(s.ds.BookmarkValid(b3));
  // Refresh clears the table: every older bookmark is stale.
  s.ds.Refresh();
  EXPECT_FALSE(s.ds.BookmarkValid(b3));
  // Reopening does not revive a bookmark that went stale at Refresh.
  s.ds.Close();
  s.ds.Open();
  EXPECT_FALSE(s.ds.BookmarkValid(b3));
}

// ---------------------------------------------------------------------------
// BLOBs
// ---------------------------------------------------------------------------
TEST(DataSetBlobs, OnDemandReadFetchesOnce) {
  TSourcedDataSet s(3, 10);
  // Rows arrive without BLOBs and fetch items hold only metadata, so Open reads no BLOB.
  s.source.blobsInRows = false;
  s.ds.FetchOptions().SetItems(TQKFetchItems{fiMeta});
  s.ds.Open();
  EXPECT_EQ(s.source.rowFetchCalls, 0);
  // The first read fetches the row's BLOB once; the view read and the read stream reuse it.
  EXPECT_EQ(s.ds.FieldByName("Notes").AsString(), NotesOf(1));
  EXPECT_EQ(s.ds.FieldByName("Notes").AsStringView(), NotesOf(1));
  EXPECT_EQ(s.source.rowFetchCalls, 1);
  auto st = s.ds.CreateBlobStream(s.ds.FieldByName("Notes"), bmRead);
  EXPECT_EQ(s.source.rowFetchCalls, 1);
  // The next row fetches its own BLOB; going back to row 1 fetches nothing more.
  s.ds.Next();
  EXPECT_FALSE(s.ds.FieldByName("Notes").IsNull());
  EXPECT_EQ(s.source.rowFetchCalls, 2);
  s.ds.Prior();
  EXPECT_EQ(s.ds.FieldByName("Notes").AsString(), NotesOf(1));
  EXPECT_EQ(s.source.rowFetchCalls, 2);
}

TEST(DataSetBlobs, WithBlobsInTheFetchNothingMoreIsFetched) {
  TSourcedDataSet s(3, 10);
  s.ds.Open();
  EXPECT_EQ(s.ds.FieldByName("Notes").AsString(), NotesOf(1));
  // With BLOBs in the fetched rows, reading them needs no row fetch.
  EXPECT_EQ(s.source.rowFetchCalls, 0);
}

TEST(DataSetBlobs, ReadStreamIsZeroCopyAndInvalidatedByAnEdit) {
  TSourcedDataSet s(3, 10);
  s.ds.Open();
  auto st = s.ds.CreateBlobStream(s.ds.FieldByName("Notes"), bmRead);
  char buf[64] = {};
  EXPECT_EQ(st->Size(), NotesOf(1).size());
  // The stream's size is the full text; the first 5 bytes read are "notes", and writing through a
  // read stream is refused.
  EXPECT_EQ(st->Read(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "notes");
  EXPECT_THROW(st->Write("x", 1), EQKDatabaseError);
  s.ds.Edit();
  s.ds.FieldByName("Notes").SetAsString("rewritten");
  // Changing the field after the stream was made invalidates it, and reads fail with
  // ecStanBlobAccess.
  EXPECT_FALSE(st->Valid());
  try {
    st->Read(buf, 5);
    FAIL();
  } catch (const EQKException& e) {
    EXPECT_EQ(CodeOf(e), ecStanBlobAccess);
  }
  s.ds.Post();
  auto again = s.ds.CreateBlobStream(s.ds.FieldByName("Notes"), bmRead);
  // A new stream after Post reads the 9 bytes of "rewritten" though the buffer holds 64.
  EXPECT_EQ(again->Read(buf, sizeof buf), 9u);
  // A stream outliving its dataset is invalid, never dangling.
  auto last = s.ds.CreateBlobStream(s.ds.FieldByName("Notes"), bmRead);
  s.ds.Close();
  EXPECT_THROW(last->Read(buf, 1), EQKException);
}

TEST(DataSetBlobs, WriteStreamStoresOnFlush) {
  TSourcedDataSet s(3, 10);
  s.ds.Open();
  TQKField& notes = s.ds.FieldByName("Notes");
  // A write stream needs edit state.
  EXPECT_THROW(s.ds.CreateBlobStream(notes, bmWrite), EQKDatabaseError);
  s.ds.Edit();
  {
    auto w = s.ds.CreateBlobStream(notes, bmReadWrite);
    // Origin 2 places the position at the end, so the write appends "!" to the existing text.
    w->Seek(0, 2);
    w->Write("!", 1);
    // Flush stores the text and clears Modified.
    w->Flush();
    EXPECT_FALSE(w->Modified());
    EXPECT_EQ(notes.AsString(), NotesOf(1) + "!");
  }
  {
    // A write-only stream starts empty, so the stored text is just "abc".
    auto w = s.ds.CreateBlobStream(notes, bmWrite);
    w->Write("abc", 3);
  }  // stored when destroyed
  EXPECT_EQ(notes.AsString(), "abc");
  s.ds.Post();
  EXPECT_EQ(notes.AsString(), "abc");
}

// A column whose storage refuses writes makes the stream's store fail.
class DataSetBlobFaults : public ::testing::Test {
 protected:
  TSourcedDataSet s{3, 10};
  void SetUp() override {
    // Column 3 is made read-only between Unprepare and Prepare, so storing Notes through a stream
    // fails in these tests.
    TQKDatSColumn* c = s.source.table->Columns()[3];
    s.source.table->Columns().Unprepare();
    c->SetOptions(c->Options().Include(coReadOnly));
    s.source.table->Columns().Prepare();
    s.ds.Open();
    s.ds.Edit();
    // A pending Name edit shows what survives the stream failure.
    s.ds.FieldByName("Name").SetAsString("edited");
  }
};

TEST_F(DataSetBlobFaults, ExplicitFlushRaises) {
  auto w = s.ds.CreateBlobStream(s.ds.FieldByName("Notes"), bmWrite);
  w->Write("abc", 3);
  // Flush throws and Modified stays true, so the unstored bytes are not lost.
  EXPECT_THROW(w->Flush(), EQKException);
  EXPECT_TRUE(w->Modified());
}

TEST_F(DataSetBlobFaults, FailureInTheDestructorMakesTheNextPostFail) {
  {
    auto w = s.ds.CreateBlobStream(s.ds.FieldByName("Notes"), bmWrite);
    w->Write("abc", 3);
  }
  // The failed store in the stream's destructor surfaces as this Post's error; the state stays
  // dsEdit with Name kept, and the retry posts the edit with Notes unchanged.
  EXPECT_THROW(s.ds.Post(), EQKException);
  EXPECT_EQ(s.ds.State(), dsEdit);
  EXPECT_EQ(s.ds.FieldByName("Name").AsString(), "edited");
  s.ds.Post();  // the error was reported once; the edit itself posts
  EXPECT_EQ(s.ds.State(), dsBrowse);
  EXPECT_EQ(s.ds.FieldByName("Notes").AsString(), NotesOf(1));
}

// ---------------------------------------------------------------------------
// Data links
// ---------------------------------------------------------------------------
class TCountingLink : public TQKDataLink {
 public:
  // One counter per event kind the link receives.
  int scrolls = 0, fieldChanges = 0, active = 0;
  void DataEvent(TQKDataEvent e, intptr_t) override {
    if (e == deDataSetScroll) ++scrolls;
    if (e == deFieldChange) ++fieldChanges;
    if (e == deActiveChange) ++active;
  }
};

TEST(DataSetLinks, FollowTheCursor) {
  TSourcedDataSet s(3, 10);
  auto link = std::make_unique<TCountingLink>();
  // Attached before Open, so opening counts one active change.
  link->SetDataSet(&s.ds);
  s.ds.Open();
  s.ds.Next();
  s.ds.Next();
  s.ds.Edit();
  s.ds.FieldByName("Name").SetAsString("x");
  s.ds.Post();
  // Two Next calls give two scrolls and the one field set gives one field change; Edit and Post
  // add no scroll.
  EXPECT_EQ(link->scrolls, 2);
  EXPECT_EQ(link->fieldChanges, 1);
  EXPECT_EQ(link->active, 1);
  EXPECT_TRUE(link->Active());
  // Destroying the link detaches it, so the later Next sends no event to it.
  link.reset();  // detaches itself
  s.ds.Next();
}

}  // namespace
}  // namespace qk::test
