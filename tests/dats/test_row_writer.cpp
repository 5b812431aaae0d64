// The row writer: blocks of fetched rows from column-wise buffers (the ODBC
// block-fetch shape and the client library's row pointers), its conversion
// steps, NULLs, refused values and load modes.
#include <cstring>

#include "dats_test_support.h"

namespace qk::test {
namespace {

// ID int32, Name ansi(8), Wide wide(8), Big int64, Stamp time stamp.
struct TTarget {
  TQKDatSManager m;
  TQKDatSTable* t;
  TTarget() {
    t = m.Tables().Add("T");
    t->Columns().Add("ID", dtInt32);
    t->Columns().Add("Name", dtAnsiString, 8);
    t->Columns().Add("Wide", dtWideString, 8);
    t->Columns().Add("Big", dtInt64);
    t->Columns().Add("Stamp", dtDateTimeStamp);
  }
};

TEST(DatSRowWriter, ColumnWiseBlockWithNullsAndConversions) {
  TTarget x;
  int32_t ids[3] = {7, 8, 9};
  TQKDatSLen idInd[3] = {4, QK_DATS_NULL_DATA, 4};
  char names[3][9] = {"abc", "", "12345678"};
  TQKDatSLen nameLen[3] = {3, 0, 8};
  char utf8[3][9] = {"\xc3\xa4x", "", "z"};  // UTF-8 text into the wide column
  TQKDatSLen utf8Len[3] = {3, QK_DATS_NULL_DATA, 1};
  int32_t small[3] = {-5, 0, 2000000000};  // widened into the int64 column
  TQKTimeStamp stamps[3] = {};
  stamps[0] = {2024, 2, 29, 23, 59, 59, 999600000};  // nanoseconds: rounds up into March
  TQKDatSLen stampInd[3] = {16, QK_DATS_NULL_DATA, QK_DATS_NULL_DATA};

  TQKDatSRowWriter w(*x.t);
  w.Bind({.column = 0, .type = dtInt32, .values = ids, .lengths = idInd});
  w.Bind({.column = 1, .type = dtAnsiString, .values = names, .valueStride = 9, .lengths = nameLen});
  w.Bind({.column = 2, .type = dtAnsiString, .values = utf8, .valueStride = 9, .lengths = utf8Len});
  w.Bind({.column = 3, .type = dtInt32, .values = small});
  w.Bind({.column = 4, .type = dtDateTimeStamp, .nanoFraction = true, .values = stamps, .lengths = stampInd});
  w.Prepare();
  EXPECT_EQ(w.Append(3), 3u);  // outside a load: wrapped in one
  EXPECT_EQ(x.t->LoadMode(), ldNone);
  ASSERT_EQ(x.t->Rows().Count(), 3);
  TQKDatSRow* r0 = x.t->Rows()[0];
  TQKDatSRow* r1 = x.t->Rows()[1];
  TQKDatSRow* r2 = x.t->Rows()[2];
  for (TQKDatSRow* r : {r0, r1, r2}) {
    EXPECT_EQ(r->State(), rsUnchanged);
    EXPECT_TRUE(r->Fetched(0));
  }
  EXPECT_FALSE(x.t->Journal().HasChanges(x.t));
  EXPECT_EQ(IdOf(r0), 7);
  EXPECT_TRUE(r1->IsNull(0));
  EXPECT_EQ(r0->GetValue(1).AsString(), "abc");
  EXPECT_FALSE(r1->IsNull(1));  // an empty text is not NULL
  EXPECT_EQ(r1->GetValue(1).AsString(), "");
  EXPECT_EQ(r2->GetValue(1).AsString(), "12345678");
  EXPECT_EQ(r0->GetValue(2).AsWideString(), u"\u00e4x");
  EXPECT_TRUE(r1->IsNull(2));
  EXPECT_EQ(r0->GetValue(3).AsInt64(), -5);
  EXPECT_EQ(r2->GetValue(3).AsInt64(), 2000000000);
  TQKTimeStamp ts = r0->GetValue(4).AsTimeStamp();
  EXPECT_EQ(ts.month, 3);
  EXPECT_EQ(ts.day, 1);
  EXPECT_EQ(ts.hour, 0);
  EXPECT_TRUE(r1->IsNull(4));
  EXPECT_EQ(w.Appended(), 3);
}

TEST(DatSRowWriter, RefusedValuesAddNoRowOfTheBlock) {
  struct TCase {
    const char* what;
    TQKDatSLen length;  // of the second row's name
    int code;
  };
  for (TCase c : {TCase{"longer than the column", 9, 32}, TCase{"longer than its buffer slot", 40, 32},
                  TCase{"a negative length", -4, 32}}) {
    SCOPED_TRACE(c.what);
    TTarget x;
    char names[2][10] = {"ok", "123456789"};
    TQKDatSLen nameLen[2] = {2, c.length};
    TQKDatSRowWriter w(*x.t);
    w.Bind({.column = 1, .type = dtAnsiString, .values = names, .valueStride = 10, .lengths = nameLen});
    x.t->BeginLoad(ldFetchAll);
    EXPECT_EQ(ErrorCode([&] { w.Append(2); }), c.code);
    x.t->EndLoad();
    EXPECT_EQ(x.t->Rows().Count(), 0);
    EXPECT_EQ(x.t->LiveRowCount(), 0);
    EXPECT_EQ(w.Appended(), 0);
  }
  // Pairs with no conversion are refused at Prepare.
  TTarget x;
  TQKDatSRowWriter w(*x.t);
  TQKGUID g[1] = {};
  w.Bind({.column = 4, .type = dtGUID, .values = g});
  EXPECT_EQ(ErrorCode([&] { w.Prepare(); }), ecStanConversionNotSupported);
  TQKDatSRowWriter bad(*x.t);
  bad.Bind({.column = 12, .type = dtInt32});
  EXPECT_EQ(ErrorCode([&] { bad.Prepare(); }), ecDatSObjectNotFound);
}

// The client library hands rows over as pointers to texts with lengths:
// a row-major matrix of pointers read with a stride, texts converted to
// the column types once per column.
TEST(DatSRowWriter, RowPointersWithTextValues) {
  TTarget x;
  const char* cells[3][2] = {{"11", "first"}, {nullptr, "second"}, {"-3", nullptr}};
  TQKDatSLen lens[3][2] = {{2, 5}, {0, 6}, {2, 0}};
  TQKDatSRowWriter w(*x.t);
  w.Bind({.column = 3, .type = dtAnsiString, .values = &cells[0][0], .valueStride = sizeof(cells[0]),
          .lengths = &lens[0][0], .lengthStride = sizeof(lens[0]), .indirect = true});
  w.Bind({.column = 1, .type = dtAnsiString, .values = &cells[0][1], .valueStride = sizeof(cells[0]),
          .lengths = &lens[0][1], .lengthStride = sizeof(lens[0]), .indirect = true});
  w.Prepare();
  x.t->BeginLoad(ldFetch);
  TQKDatSView* v = x.t->Select({}, "Big");
  w.Append(3);
  EXPECT_EQ(v->Rows().Count(), 3);  // in ldFetch views follow each row
  x.t->EndLoad();
  ASSERT_EQ(x.t->Rows().Count(), 3);
  EXPECT_EQ(x.t->Rows()[0]->GetValue(3).AsInt64(), 11);
  EXPECT_TRUE(x.t->Rows()[1]->IsNull(3));
  EXPECT_EQ(x.t->Rows()[2]->GetValue(3).AsInt64(), -3);
  EXPECT_EQ(x.t->Rows()[1]->GetValue(1).AsString(), "second");
  EXPECT_TRUE(x.t->Rows()[2]->IsNull(1));
  EXPECT_TRUE(x.t->Rows()[0]->IsNull(0));  // unbound columns stay NULL
  EXPECT_FALSE(x.t->Rows()[0]->Fetched(0));
  EXPECT_EQ(IdOf(v->Rows()[0]), -1);
  EXPECT_EQ(v->Rows()[0]->GetValue(3).AsInt64(), -3);
  // An unreadable number is refused with the block.
  const char* badCells[1][2] = {{"x1", "n"}};
  TQKDatSLen badLens[1][2] = {{2, 1}};
  w.SetBuffers(0, &badCells[0][0], &badLens[0][0]);
  w.SetBuffers(1, &badCells[0][1], &badLens[0][1]);
  EXPECT_THROW(w.Append(1), EQKError);
  EXPECT_EQ(x.t->Rows().Count(), 3);
}

// Nanosecond stamps keep the library's rounding and normalisation: valid
// ones as they are, the rest (a carry into the next second, days past the
// month's end, out-of-range fields) as the day-number arithmetic gives them.
TEST(DatSRowWriter, NanosecondStampsMatchTheLibraryConversion) {
  const TQKTimeStamp cases[] = {
      {2024, 5, 17, 13, 45, 30, 123456789}, {2024, 2, 29, 0, 0, 0, 0},         {2023, 2, 29, 12, 0, 0, 0},
      {2024, 4, 31, 1, 2, 3, 0},            {2024, 12, 31, 23, 59, 59, 999499999},
      {2024, 12, 31, 23, 59, 59, 999500000}, {2024, 6, 1, 23, 59, 60, 0},      {2024, 6, 1, 24, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0},            {0, 1, 1, 0, 0, 0, 0},            {9999, 12, 31, 23, 59, 59, 999999999},
      {2024, 6, 1, 0, 0, 0, 1500000000u},   {1, 1, 1, 0, 0, 0, 499999}};
  const size_t n = sizeof cases / sizeof cases[0];
  std::vector<TQKDatSLen> ind(n, 16);
  TTarget x;
  TQKDatSRowWriter w(*x.t);
  w.Bind({.column = 4, .type = dtDateTimeStamp, .nanoFraction = true, .values = cases, .lengths = ind.data()});
  w.Prepare();
  ASSERT_EQ(w.Append(n), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const TQKTimeStamp& c = cases[i];
    EXPECT_EQ(x.t->Rows()[int(i)]->GetValue(4).AsTimeStamp(),
              QKTimeStampFromNanos(c.year, c.month, c.day, c.hour, c.minute, c.second, c.fraction));
  }
}

// A BLOB column offered values in blocks of the table's cache takes those
// blocks over (the slot is cleared, nothing is copied) and copies the rest:
// a value whose block is another address, an empty value, a NULL.
TEST(DatSRowWriter, BlobColumnsTakeOverOfferedBlocks) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("B");
  t->Columns().Add("Memo", dtMemo);
  t->Columns().Add("Bin", dtBlob);
  TQKDatSBlobCache& cache = t->BlobCache();
  auto block = [&cache](const std::string& v) {
    char* b = static_cast<char*>(cache.Alloc(v.size() + 2));
    std::memcpy(b, v.data(), v.size());
    return b;
  };
  const std::string big(5000, 'm'), other = "copied", bytes("\0\1\2", 3);
  char* b0 = block(big);
  char* b1 = block(other);  // offered, but the value lies elsewhere
  char* b4 = block(bytes);
  const void* memo[4] = {b0, other.data(), "", nullptr};
  TQKDatSLen memoLen[4] = {TQKDatSLen(big.size()), TQKDatSLen(other.size()), 0, QK_DATS_NULL_DATA};
  void* memoBlocks[4] = {b0, b1, nullptr, nullptr};
  const void* bin[4] = {b4, nullptr, nullptr, nullptr};
  TQKDatSLen binLen[4] = {3, QK_DATS_NULL_DATA, QK_DATS_NULL_DATA, QK_DATS_NULL_DATA};
  void* binBlocks[4] = {b4, nullptr, nullptr, nullptr};
  TQKDatSRowWriter w(*t);
  w.Bind({.column = 0, .type = dtAnsiString, .values = memo, .lengths = memoLen, .indirect = true,
          .blocks = memoBlocks});
  w.Bind({.column = 1, .type = dtByteString, .values = bin, .lengths = binLen, .indirect = true,
          .blocks = binBlocks});
  w.Prepare();
  EXPECT_TRUE(w.TakesBlocks(0));
  EXPECT_TRUE(w.TakesBlocks(1));
  EXPECT_EQ(cache.LiveBlocks(), 3);
  ASSERT_EQ(w.Append(4), 4u);
  EXPECT_EQ(memoBlocks[0], nullptr);
  EXPECT_EQ(memoBlocks[1], b1);  // still the caller's
  EXPECT_EQ(binBlocks[0], nullptr);
  cache.Free(b1);
  // Two taken over, one new block for the copied value.
  EXPECT_EQ(cache.LiveBlocks(), 3);
  const void* d = nullptr;
  uint32_t len = 0;
  ASSERT_TRUE(t->Rows()[0]->GetBlobData(0, rvDefault, d, len));
  EXPECT_EQ(d, b0);
  EXPECT_EQ(len, big.size());
  EXPECT_EQ(t->Rows()[0]->GetValue(0).AsString(), big);
  EXPECT_EQ(t->Rows()[1]->GetValue(0).AsString(), other);
  EXPECT_FALSE(t->Rows()[2]->IsNull(0));
  EXPECT_EQ(t->Rows()[2]->GetValue(0).AsString(), "");
  EXPECT_TRUE(t->Rows()[3]->IsNull(0));
  EXPECT_EQ(t->Rows()[0]->GetValue(1).AsBytes(), bytes);
  m.Tables().Clear();
}

}  // namespace
}  // namespace qk::test
