// Column definitions, the row layout, NULLs, raw data and values of every
// type, BLOBs and comparison.
#include <cstring>

#include "dats_test_support.h"

namespace qk::test {
namespace {

// Columns added with an empty name get a generated one. The first takes the class name and the
// second the same name with the suffix _1, so the two don't clash.
TEST(DatSColumns, NamesTypesAndAttributeRules) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  TQKDatSColumn* c1 = t->Columns().Add("", dtInt32);
  TQKDatSColumn* c2 = t->Columns().Add("", dtInt32);
  EXPECT_EQ(c1->Name(), "TQKDatSColumn");
  EXPECT_EQ(c2->Name(), "TQKDatSColumn_1");
  // Explicit duplicate names are refused; lookup ignores case.
  EXPECT_EQ(ErrorCode([&] { t->Columns().Add("tqkdatscolumn", dtInt32); }), ecDatSDuplicateName);
  EXPECT_EQ(t->Columns().ColumnByName("tqkdatscolumn_1"), c2);
  // ColumnByName throws for an unknown name, whereas FindColumn (below) answers nullptr. Use the
  // one that matches whether a missing column is an error at the call site.
  EXPECT_EQ(ErrorCode([&] { t->Columns().ColumnByName("Nope"); }), ecDatSObjectNotFound);
  // SetName checks the new name against the other columns, generated names included, with the same
  // case-blind rule as Add.
  EXPECT_EQ(ErrorCode([&] { c2->SetName("TQKDatSColumn"); }), ecDatSDuplicateName);
  c2->SetName("Renamed");
  EXPECT_EQ(t->Columns().FindColumn("RENAMED"), c2);
  // After a rename the old name no longer resolves, so name lookup follows renames.
  EXPECT_EQ(t->Columns().FindColumn("TQKDatSColumn_1"), nullptr);

  TQKDatSColumn* s = t->Columns().Add("S", dtAnsiString);
  EXPECT_EQ(s->Size(), 8000);  // the list's inline limit
  TQKDatSColumn* b = t->Columns().Add("B", dtBlob);
  EXPECT_TRUE(b->Attributes().Has(caBlobData));
  // Attributes given to a blob column are filtered: caSearchable is dropped while caBlobData
  // stays.
  b->SetAttributes(TQKDataAttributes{caBlobData, caSearchable});
  EXPECT_FALSE(b->Attributes().Has(caSearchable));

  // Auto-increment moves unsuitable types to dtUInt32.
  TQKDatSColumn* a = t->Columns().Add("A", dtAnsiString);
  a->SetAutoIncrement(true);
  EXPECT_EQ(a->DataType(), dtUInt32);
  // A currency column is created with precision 20 and still counts as unsuitable for
  // auto-increment, although it is numeric.
  TQKDatSColumn* cur = t->Columns().Add("Cur", dtCurrency);
  EXPECT_EQ(cur->Precision(), 20);
  cur->SetAutoIncrement(true);
  EXPECT_EQ(cur->DataType(), dtUInt32);

  // Attributes and options follow each other.
  TQKDatSColumn* r = t->Columns().Add("R", dtInt16);
  // Setting caReadOnly turns on the coReadOnly option, and the options that result don't include
  // coAllowNull.
  r->SetAttributes(TQKDataAttributes{caReadOnly});
  EXPECT_TRUE(r->Options().Has(coReadOnly));
  EXPECT_FALSE(r->Options().Has(coAllowNull));
  // Giving a column an expression adds caCalculated to its attributes.
  r->SetExpression("1");
  EXPECT_TRUE(r->Attributes().Has(caCalculated));
  // Assigning attributes without caCalculated clears the expression again, so the attributes and
  // the expression stay consistent in both directions.
  r->SetAttributes(TQKDataAttributes{caReadOnly});
  EXPECT_TRUE(r->Expression().empty());
}

TEST(DatSColumns, StructureIsFrozenWhileRowsLive) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  FetchRow(t, 1, "a", 1.0);
  // Changing the type is refused with its own error code, while resizing and adding columns report
  // ecDatSTableHasRows.
  EXPECT_EQ(ErrorCode([&] { t->Columns()[2]->SetDataType(dtInt64); }), ecDatSCannotChangeDataType);
  EXPECT_EQ(ErrorCode([&] { t->Columns()[1]->SetSize(30); }), ecDatSTableHasRows);
  EXPECT_EQ(ErrorCode([&] { t->Columns().Add("X", dtInt32); }), ecDatSTableHasRows);
  // Clear removes the attached rows, but the detached row made next still blocks layout changes.
  t->Clear();
  // A detached row also holds the layout.
  TQKDatSRow* d = t->NewRow();
  EXPECT_EQ(ErrorCode([&] { t->Columns()[1]->SetSize(30); }), ecDatSTableHasRows);
  // Once the detached row is freed, no row holds the layout and the type change goes through.
  d->Free();
  t->Columns()[2]->SetDataType(dtInt64);
  EXPECT_EQ(t->Columns()[2]->DataType(), dtInt64);
  // A table without columns can't produce a row.
  EXPECT_EQ(ErrorCode([&] { TQKDatSTable x; x.NewRow(); }), ecDatSNoColumns);
  TQKDatSTable u;
  u.Columns().Add("U", dtUnknown);
  // The dtUnknown column makes preparing fail, and the column list is not left marked as prepared.
  EXPECT_EQ(ErrorCode([&] { u.NewRow(); }), ecDatSColumnTypeUndefined);
  EXPECT_FALSE(u.Columns().Prepared());
}

TEST(DatSLayout, InlineStringsUpToTheLimitLongerOnesOutOfLine) {
  TQKDatSTable t("T");
  // 8000 is exactly the inline limit, so this column stays inline; 9000 exceeds it.
  TQKDatSColumn* inl = t.Columns().Add("Inline", dtAnsiString, 8000);
  TQKDatSColumn* big = t.Columns().Add("Big", dtAnsiString, 9000);
  TQKDatSColumn* w = t.Columns().Add("W", dtWideString, 10);
  TQKDatSColumn* o = t.Columns().Add("O", dtObject);
  t.Columns().Prepare();
  // Inline storage is the declared size plus three bytes: 8000 gives 8003.
  EXPECT_EQ(inl->Layout().storage, 8003);
  EXPECT_EQ(inl->Layout().kind, skAnsi);
  // Going over the limit turns the string column into a blob-kind column, with caBlobData added
  // and skBlob storage.
  EXPECT_TRUE(big->Attributes().Has(caBlobData));
  EXPECT_EQ(big->Layout().kind, skBlob);
  // Out-of-line slots and object references are pointer-sized and aligned.
  EXPECT_EQ(big->Layout().storage, sizeof(void*) + 4);
  EXPECT_EQ(big->Layout().offset % alignof(void*), 0u);
  EXPECT_EQ(o->Layout().storage, sizeof(void*));
  // Ten wide characters take 24 bytes of row storage.
  EXPECT_EQ(w->Layout().storage, 24);
  // Four columns share a single byte of null flags.
  EXPECT_EQ(t.Columns().NullBytes(), 1u);

  TQKDatSRow* r = t.NewRow();
  std::string s8000(8000, 'x'), s9000(9000, 'y');
  r->SetData(0, s8000.data(), s8000.size());
  r->SetData(1, s9000.data(), s9000.size());
  EXPECT_EQ(r->GetValue(0).AsString(), s8000);
  EXPECT_EQ(r->GetValue(1).AsString(), s9000);
  // An inline column accepts at most its declared size, so 8001 bytes overflow.
  EXPECT_EQ(ErrorCode([&] { r->SetData(0, s9000.data(), 8001); }), ecDatSVarLengthOverflow);
  // An out-of-line column is still bound by its declared size of 9000.
  EXPECT_EQ(ErrorCode([&] { r->SetData(1, s9000.data(), 9001); }), ecDatSVarLengthOverflow);
  // Copy form writes the terminator and refuses a short buffer.
  char buf[9001];
  uint32_t len = 0;
  // The 9001-byte buffer holds the 9000 bytes plus the terminator, and len reports 9000 without
  // the terminator.
  EXPECT_TRUE(r->GetDataCopy(1, rvDefault, buf, sizeof buf, len));
  EXPECT_EQ(len, 9000u);
  EXPECT_EQ(buf[9000], '\0');
  // A buffer of exactly 9000 bytes is too short because the terminator needs one more byte.
  EXPECT_EQ(ErrorCode([&] { r->GetDataCopy(1, rvDefault, buf, 9000, len); }), ecDatSVarLengthOverflow);
  r->Free();
  // Freeing the row returns its out-of-line block to the table's blob cache; zero live blocks
  // means nothing leaked.
  EXPECT_EQ(t.BlobCache().LiveBlocks(), 0);
}

TEST(DatSLayout, FixedLengthAndReferenceErrors) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("T");
  t->Columns().Add("I", dtInt32);
  t->Columns().Add("S", dtAnsiString, 10);
  t->Columns().Add("Kids", dtRowSetRef);
  TQKDatSRow* r = t->NewRow();
  int64_t eight = 5;
  int32_t four = 5;
  // A fixed-size column demands the exact length: 8 bytes for a dtInt32 column fail, and 4 bytes
  // succeed.
  EXPECT_EQ(ErrorCode([&] { r->SetData(0, &eight, 8); }), ecDatSFixedLengthMismatch);
  r->SetData(0, &four, 4);
  const void* d;
  uint32_t len;
  // The last argument of GetData is an expected length, checked against the column like a store
  // is.
  EXPECT_EQ(ErrorCode([&] { r->GetData(0, rvDefault, d, len, 8); }), ecDatSFixedLengthMismatch);
  EXPECT_TRUE(r->GetData(0, rvDefault, d, len, 4));
  // Eleven characters don't fit a column of size 10.
  EXPECT_EQ(ErrorCode([&] { r->SetData(1, "01234567890", 11); }), ecDatSVarLengthOverflow);
  // A row-set reference column has no data of its own to set or get.
  EXPECT_EQ(ErrorCode([&] { r->SetData(2, &four, 4); }), ecDatSInvariantColumn);
  EXPECT_EQ(ErrorCode([&] { r->GetData(2, rvDefault, d, len); }), ecDatSInvariantColumn);
  // SetBlobLength works only on blob-kind columns, and this one is an inline string.
  EXPECT_EQ(ErrorCode([&] { r->SetBlobLength(1, 3); }), ecDatSBlobValueRequired);
  EXPECT_EQ(ErrorCode([&] { r->NestedRow(2); }), ecDatSColumnNotRowRef);
  EXPECT_EQ(ErrorCode([&] { r->NestedRows(0); }), ecDatSColumnNotRowSetRef);
  EXPECT_EQ(ErrorCode([&] { r->ParentRow(); }), ecDatSRowNotNested);
  // Reading the reference column as a value gives NULL rather than an error.
  EXPECT_EQ(r->GetValue(2).Kind(), vkNull);
  // A failed store leaves the value as it was.
  EXPECT_EQ(r->GetValue(0).AsInt32(), 5);
  r->Free();
}

TEST(DatSValues, NullsAndEmptyValues) {
  TQKDatSTable t("T");
  t.Columns().Add("S", dtAnsiString, 10);
  t.Columns().Add("M", dtMemo);
  t.Columns().Add("B", dtBlob);
  t.Columns().Add("I", dtInt32);
  TQKDatSRow* r = t.NewRow();
  // A fresh row starts with every column NULL.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r->IsNull(i)) << i;
  // Empty values are values, inline or out of line; nil data is NULL.
  r->SetData(0, "", 0);
  r->SetData(1, "", 0);
  r->SetData(2, "", 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(r->IsNull(i)) << i;
    const void* d;
    // len is seeded with 99 so the check proves that GetData wrote the zero.
    uint32_t len = 99;
    EXPECT_TRUE(r->GetData(i, rvDefault, d, len)) << i;
    EXPECT_EQ(len, 0u);
    // A non-null pointer with length 0 is how an empty value differs from NULL.
    EXPECT_NE(d, nullptr);
  }
  // A memo reads back as a string and a blob as bytes.
  EXPECT_EQ(r->GetValue(1).Kind(), vkString);
  EXPECT_EQ(r->GetValue(2).Kind(), vkBytes);
  r->SetValue(1, TQKValue::Null());
  EXPECT_TRUE(r->IsNull(1));
  // SetBlobLength hands out a block to fill.
  auto* p = static_cast<char*>(r->SetBlobLength(2, 3));
  std::memcpy(p, "abc", 3);
  EXPECT_EQ(r->GetValue(2).AsBytes(), "abc");
  // A nullptr with no length makes even a fixed-size column NULL.
  r->SetData(3, nullptr);
  EXPECT_TRUE(r->IsNull(3));
  r->Free();
  EXPECT_EQ(t.BlobCache().LiveBlocks(), 0);
}

TEST(DatSValues, BlobRewriteFromItsOwnBlock) {
  // The new block is made before the old one is freed, so a value can be
  // rewritten from (a part of) itself.
  TQKDatSTable t("T");
  t.Columns().Add("M", dtMemo);
  TQKDatSRow* r = t.NewRow();
  r->SetValue(0, TQKValue("hello world"));
  const void* d;
  uint32_t len;
  // d now points into the memo's own block.
  ASSERT_TRUE(r->GetData(0, rvDefault, d, len));
  // Offset 6 of "hello world" starts "world", whose 5 bytes are stored from inside the block being
  // replaced.
  r->SetData(0, static_cast<const char*>(d) + 6, 5);
  EXPECT_EQ(r->GetValue(0).AsString(), "world");
  r->Free();
  EXPECT_EQ(t.BlobCache().LiveBlocks(), 0);
}

// A reference-counted object for dtObject columns.
class TCounted : public TQKComObject {
 public:
  std::string ClassName() const override { return "TCounted"; }
};

// Size is passed to Columns().Add; it is 0 except for the three sized string types, which get 20.
struct TypeCase {
  TQKDataType type;
  int32_t size;
  TQKValue in;
  TQKValue expected;  // what reads back (kind and content)
};

TEST(DatSValues, EveryTypeRoundTripsThroughTheValueType) {
  TQKBcd bcd;
  // '.' is the decimal separator used to parse the text.
  ASSERT_TRUE(QKBcdFromText("-12345.678", '.', bcd));
  TQKTimeStamp ts = QKMakeTimeStamp(2024, 2, 29, 13, 45, 10, 123);
  TQKGUID g;
  ASSERT_TRUE(TQKGUID::TryParse("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", g));
  TQKValue tsDate;
  tsDate.SetTimeStamp(QKMakeTimeStamp(2024, 2, 29));
  TQKValue tsTime;
  tsTime.SetTimeStamp(QKMakeTimeStamp(1899, 12, 30, 13, 45, 10, 123));
  TQKValue dt = TQKValue::DateTime(QKTimeStampToCalendar(ts));
  TQKValue sb, i16, u8, u16;
  sb.SetSByte(-5);
  i16.SetInt16(-300);
  u8.SetByte(200);
  u16.SetUInt16(60000);
  // Every case except the GUID expects back what went in; a GUID stored as a GUID reads back as
  // its text form.
  const TypeCase cases[] = {
      {dtBoolean, 0, TQKValue(true), TQKValue(true)},
      {dtSByte, 0, sb, sb},
      {dtInt16, 0, i16, i16},
      {dtInt32, 0, TQKValue(int32_t(-70000)), TQKValue(int32_t(-70000))},
      {dtInt64, 0, TQKValue(int64_t(1) << 40), TQKValue(int64_t(1) << 40)},
      {dtByte, 0, u8, u8},
      {dtUInt16, 0, u16, u16},
      {dtUInt32, 0, TQKValue(uint32_t(4000000000u)), TQKValue(uint32_t(4000000000u))},
      {dtUInt64, 0, TQKValue(uint64_t(1) << 63), TQKValue(uint64_t(1) << 63)},
      {dtDouble, 0, TQKValue(2.5), TQKValue(2.5)},
      {dtCurrency, 0, TQKValue::Currency(123456789), TQKValue::Currency(123456789)},
      {dtBCD, 0, TQKValue(bcd), TQKValue(bcd)},
      {dtFmtBCD, 0, TQKValue(bcd), TQKValue(bcd)},
      {dtDateTime, 0, dt, dt},
      {dtTime, 0, tsTime, tsTime},
      {dtDate, 0, tsDate, tsDate},
      {dtDateTimeStamp, 0, TQKValue(ts), TQKValue(ts)},
      {dtAnsiString, 20, TQKValue("h\xC3\xA9llo"), TQKValue("h\xC3\xA9llo")},
      {dtWideString, 20, TQKValue(std::u16string_view(u"wide \u00e9")), TQKValue(std::u16string_view(u"wide \u00e9"))},
      {dtByteString, 20, TQKValue::Bytes("\x00\xff\x10", 3), TQKValue::Bytes("\x00\xff\x10", 3)},
      {dtBlob, 0, TQKValue::Bytes("\x01\x02", 2), TQKValue::Bytes("\x01\x02", 2)},
      {dtMemo, 0, TQKValue("memo text"), TQKValue("memo text")},
      {dtWideMemo, 0, TQKValue(std::u16string_view(u"wide memo")), TQKValue(std::u16string_view(u"wide memo"))},
      {dtGUID, 0, TQKValue(g), TQKValue(g.ToString())},
  };
  TQKDatSTable t("T");
  // One column per case is named after its type, so case i is column i, and the object column
  // follows at the end.
  for (const TypeCase& c : cases) t.Columns().Add(std::string(QKDataTypeName(c.type)), c.type, c.size);
  TQKDatSColumn* oc = t.Columns().Add("Obj", dtObject);
  TQKDatSRow* r = t.NewRow();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(QKDataTypeName(cases[i].type)));
    r->SetValue(int(i), cases[i].in);
    TQKValue back = r->GetValue(int(i));
    EXPECT_TRUE(back.SameAs(cases[i].expected))
        << QKValueKindName(back.Kind()) << " " << back.ToDisplayText();
    // Storing NULL and then storing the read-back value checks that the value kind a column
    // returns is one it also accepts.
    r->SetValue(int(i), TQKValue::Null());
    EXPECT_TRUE(r->GetValue(int(i)).IsNull());
    r->SetValue(int(i), back);  // read-back values store again
    EXPECT_TRUE(r->GetValue(int(i)).SameAs(cases[i].expected));
  }
  // Objects are counted while stored.
  TQKPtr<TCounted> obj(new TCounted());
  int idx = oc->Index();
  r->SetValue(idx, TQKValue::Interface(obj.Get()));
  // The TQKPtr holds one reference and the stored value a second, which gives 2.
  EXPECT_EQ(obj->RefCount(), 2);
  EXPECT_EQ(r->GetValue(idx).RawInterface(), static_cast<IQKUnknown*>(obj.Get()));
  // A non-object value stored in an object column leaves it NULL instead of raising, and it
  // releases the held reference.
  r->SetValue(idx, TQKValue("not an object"));
  EXPECT_TRUE(r->IsNull(idx));
  EXPECT_EQ(obj->RefCount(), 1);
  r->SetValue(idx, TQKValue::Interface(obj.Get()));
  // Freeing the row releases the stored reference, so the count falls back to 1.
  r->Free();
  EXPECT_EQ(obj->RefCount(), 1);
  EXPECT_EQ(t.BlobCache().LiveBlocks(), 0);
}

TEST(DatSValues, ConversionFailuresAreError42) {
  TQKDatSTable t("T");
  t.Columns().Add("I", dtInt32);
  t.Columns().Add("B", dtByte);
  TQKDatSRow* r = t.NewRow();
  // The exception is caught directly so that its message can be checked, not only its code.
  try {
    r->SetValue(0, TQKValue("twelve"));
    FAIL() << "no error";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecDatSIncompatibleValue);
    // The message names both the rejected value and the column.
    EXPECT_NE(e.Message().find("Assigning value [twelve] is not compatible with column [I]"), std::string::npos)
        << e.Message();
  }
  // Out of range is refused rather than cut.
  EXPECT_EQ(ErrorCode([&] { r->SetValue(1, TQKValue(int32_t(300))); }), ecDatSIncompatibleValue);
  // The failed store leaves the column NULL, as it was.
  EXPECT_TRUE(r->IsNull(1));
  // Numeric text converts; only text that isn't a number fails.
  r->SetValue(0, TQKValue("12"));
  EXPECT_EQ(r->GetValue(0).AsInt32(), 12);
  r->Free();
}

// CompareColumn compares two caller-supplied buffers under a column's rules; the row's own values
// are still NULL here.
TEST(DatSCompare, ColumnComparisonRules) {
  TQKDatSTable t("T");
  t.Columns().Add("D", dtDouble);
  t.Columns().Add("S", dtAnsiString, 10);
  t.Columns().Add("C", dtCurrency);
  t.Columns().Add("Y", dtByteString, 10);
  t.Columns().Add("W", dtWideString, 10);
  t.Columns().Add("G", dtGUID);
  t.Columns().Add("B", dtBoolean);
  t.Columns().Add("O", dtBlob);
  TQKDatSRow* r = t.NewRow();
  double a = 1.0, b = 1.0 + 1e-14;
  // Doubles that differ by 1e-14 compare equal, so double comparison has a tolerance.
  EXPECT_EQ(r->CompareColumn(0, &a, {}, 8, &b, 8), 0);
  // A shorter string that is a prefix of the other sorts first.
  EXPECT_EQ(r->CompareColumn(1, "abc", {}, 3, "abcd", 4), -1);
  // With cfPartial the first buffer is taken as a prefix, so "abc" matches "abcd".
  EXPECT_EQ(r->CompareColumn(1, "abc", {cfPartial}, 3, "abcd", 4), 0);
  EXPECT_EQ(r->CompareColumn(1, "ABC", {cfNoCase}, 3, "abc", 3), 0);
  // cfDesc inverts the result: "abc" before "abd" gives 1 instead of -1.
  EXPECT_EQ(r->CompareColumn(1, "abc", {cfDesc}, 3, "abd", 3), 1);
  // Currency compares exactly, beyond double precision.
  int64_t c1 = (int64_t(1) << 60), c2 = (int64_t(1) << 60) + 1;
  // 2^60 and 2^60+1 round to the same double, yet the two currency values still differ.
  EXPECT_EQ(r->CompareColumn(2, &c1, {}, 8, &c2, 8), -1);
  // Binary values compare as unsigned bytes.
  EXPECT_EQ(r->CompareColumn(3, "\x80", {}, 1, "\x01", 1), 1);
  EXPECT_EQ(r->CompareColumn(7, "\xff", {}, 1, "\x7f", 1), 1);
  // Wide strings by code point: U+10000 (surrogates) sorts after U+FFFD.
  const char16_t hi[] = {0xD800, 0xDC00}, mid[] = {0xFFFD};
  EXPECT_EQ(r->CompareColumn(4, hi, {}, 2, mid, 1), 1);
  // The two GUIDs differ only in the last byte, 0x01 against 0x80, and compare as unsigned.
  TQKGUID g1{1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x01}}, g2{1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}};
  EXPECT_EQ(r->CompareColumn(5, &g1, {}, 16, &g2, 16), -1);
  int16_t f = 0, tr = -1;
  // Booleans are two bytes wide, with true stored as -1, yet false sorts first.
  EXPECT_EQ(r->CompareColumn(6, &f, {}, 2, &tr, 2), -1);
  r->Free();
}

TEST(DatSCompare, RowsWithNullsAndDirections) {
  TQKDatSManager m;
  TQKDatSTable* t = MakeSimpleTable(m, "T");
  TQKDatSRow* a = FetchRow(t, 1, "b", 1.0);
  TQKDatSRow* b = FetchRow(t, 2, "a", 1.0);
  TQKDatSColumnSublist name;
  name.Fill(t, "Name");
  // a holds "b" and b holds "a", so a sorts after b.
  EXPECT_EQ(a->CompareRows(&name, nullptr, nullptr, rvDefault, {}, -1, b), 1);
  TQKDatSColumnSublist desc;
  desc.Fill(t, "Name");
  // Passing the same column as the descending list reverses the order.
  EXPECT_EQ(a->CompareRows(&name, &desc, nullptr, rvDefault, {}, -1, b), -1);
  b->BeginEdit();
  b->SetData(1, nullptr);
  b->EndEdit();
  // NULL last ascending, first with nulls-first; last descending regardless.
  EXPECT_EQ(b->CompareRows(&name, nullptr, nullptr, rvDefault, {}, -1, a), 1);
  EXPECT_EQ(b->CompareRows(&name, nullptr, nullptr, rvDefault, {cfNullFirst}, -1, a), -1);
  EXPECT_EQ(b->CompareRows(&name, &desc, nullptr, rvDefault, {cfNullFirst}, -1, a), 1);
  TQKDatSCompareRowsCache cache;
  EXPECT_EQ(a->CompareRows(nullptr, nullptr, nullptr, rvDefault, {cfCache}, 1, b), -1);
  // With the cache, a row compared with itself gives 0.
  EXPECT_EQ(a->CompareRows(nullptr, nullptr, nullptr, rvDefault, {cfCache}, -1, a, nullptr, &cache), 0);
  TQKDatSColumnSublist two;
  two.Fill(t, "ID;Name");
  // The other row's column list (name, one column) doesn't match the two columns compared, so the
  // comparison is refused.
  EXPECT_EQ(ErrorCode([&] { a->CompareRows(&two, nullptr, nullptr, rvDefault, {}, -1, b, &name); }), ecDatSCannotCompareRows);
}

}  // namespace
}  // namespace qk::test
