/*
 * Unit tests for the bind parameter, the parameter list and the SQL macro types. They check how
 * array size and row indexes are kept, how assigning a variant picks the field type, and how
 * values move to and from native buffers and typed columns. They also check how macros render
 * per-type SQL text. Most parameter cases set a lone TQKParam through one setter and read it back
 * through another. Failures are checked by exception type or, through CodeOf, by error code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanParam.h"

using namespace qk;

namespace {
// Runs f and returns the code of any EQKException it throws, or 0 when it returns normally; other
// exception types are not caught, so a different failure reaches the test instead of looking like
// success.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}
}  // namespace

// Array size never drops below 1: both a fresh parameter and a request for size 0 give one row of
// scalar type, while size 5 switches to array type with every row null; setting the type back to
// scalar brings the size back to 1.
TEST(Param, ArraySizeAndTypeRules) {
  TQKParam p;
  p.Name = "P";
  EXPECT_EQ(p.ArraySize(), 1);
  EXPECT_EQ(p.ArrayType(), atScalar);
  p.SetArraySize(0);
  EXPECT_EQ(p.ArraySize(), 1);
  p.SetArraySize(5);
  EXPECT_EQ(p.ArrayType(), atArray);
  EXPECT_EQ(p.ArraySize(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(p.IsNull(i));
  // Row 4 is the last of five rows, so the shrink to 3 below removes this value.
  p.SetAsInteger(7, 4);
  p.SetArraySize(3);  // shrinking drops the last rows
  EXPECT_EQ(p.ArraySize(), 3);
  p.SetArrayType(atScalar);
  EXPECT_EQ(p.ArraySize(), 1);
}

// A scalar accepts only -1 (the default row) and 0, and any other index fails with code 707; an
// array accepts -1 and 0..size-1, so row 3 of a three-row array and row -5 are both refused.
TEST(Param, RowIndexRules) {
  TQKParam s;
  s.Name = "S";
  s.SetAsInteger(1);
  EXPECT_EQ(s.AsInteger(0), 1);
  struct {
    int row;
    bool ok;
  } scalarRows[] = {{-1, true}, {0, true}, {1, false}, {3, false}, {-2, false}, {INT32_MIN, false}};
  for (auto c : scalarRows)
    EXPECT_EQ(CodeOf([&] { s.GetValue(c.row); }), c.ok ? 0 : 707) << c.row;
  TQKParam a;
  a.Name = "A";
  a.SetArraySize(3);
  a.SetAsInteger(42, 0);
  EXPECT_EQ(a.AsInteger(-1), 42);  // the default row is row 0
  EXPECT_EQ(CodeOf([&] { a.SetAsInteger(1, 3); }), ecStanBadParamRow);
  EXPECT_EQ(CodeOf([&] { a.SetAsInteger(1, -5); }), ecStanBadParamRow);
  // The message carries the parameter's Name between brackets, so the A set above appears in it.
  try {
    a.GetValue(9);
  } catch (const EQKException& e) {
    EXPECT_EQ(e.Message(), "[Qorvik][Stan]-707. Bad parameter [A] row index");
  }
}

// With no type set, each value kind yields one field type; for example a 64-bit integer gives
// ftLargeint and a 32-bit one gives ftInteger. Every assigned value also marks the parameter
// bound.
TEST(Param, VariantAssignmentDerivesTheType) {
  struct {
    TQKValue v;
    TQKFieldType type;
  } cases[] = {
      {TQKValue("ABC"), ftString},         {TQKValue(int32_t(5)), ftInteger},
      {TQKValue(int64_t(5)), ftLargeint},  {TQKValue(2.5), ftFloat},
      {TQKValue(true), ftBoolean},         {TQKValue::Currency(10000), ftCurrency},
      {TQKValue::DateTime(1.5), ftDateTime}, {TQKValue(QKMakeTimeStamp(2005, 3, 1)), ftTimeStamp},
  };
  for (auto& c : cases) {
    TQKParam p;
    p.SetValue(c.v);
    EXPECT_EQ(p.DataType, c.type) << QKFieldTypeName(c.type);
    EXPECT_TRUE(p.Bound());
  }
  // An existing ftWideString type wins over the value's own kind, so narrow text is stored as a
  // wide cell.
  TQKParam w;
  w.DataType = ftWideString;
  w.SetValue(TQKValue("ABC"));
  EXPECT_EQ(w.Cell().Kind(), vkWideString);
  // With no type set, a UTF-16 value ends up as a narrow string cell.
  TQKParam n;
  n.SetValue(TQKValue(std::u16string_view(u"wide")));
  EXPECT_EQ(n.Cell().Kind(), vkString);
  TQKParam u;
  u.SetValue(TQKValue());  // unassigned: a scalar stays unbound
  EXPECT_FALSE(u.Bound());
}

// Booleans render as True; an integer parameter with no value reads as 0, as empty text and as a
// null GUID instead of throwing.
TEST(Param, TypedGettersAndBooleanText) {
  TQKParam b;
  b.SetAsBoolean(true);
  EXPECT_EQ(b.AsString(), "True");
  TQKParam n;
  n.DataType = ftInteger;
  EXPECT_EQ(n.AsInteger(), 0);
  EXPECT_EQ(n.AsString(), "");
  EXPECT_TRUE(n.AsGUID().IsNull());
  TQKParam g;
  TQKGUID id = QKLibraryGUID(0x2013);
  g.SetAsGUID(id);
  EXPECT_EQ(g.AsString(), id.ToString());
  EXPECT_EQ(g.AsGUID(), id);
}

// GetDataSize sizes the buffer, GetData fills it, and a second parameter of the same DataType
// rebuilds the value with SetData.
TEST(Param, NativeFormsRoundTrip) {
  auto roundTrip = [](TQKParam& p) {
    std::vector<uint8_t> buf(size_t(p.GetDataSize()));
    p.GetData(buf.data());
    TQKParam q;
    q.DataType = p.DataType;
    q.SetData(buf.data(), int64_t(buf.size()));
    return std::make_pair(buf.size(), q.GetValue());
  };
  TQKParam s;
  s.SetAsString("héllo");
  auto [n1, v1] = roundTrip(s);
  EXPECT_EQ(n1, 7u);  // UTF-8 bytes + terminator
  EXPECT_EQ(v1.AsString(), "héllo");
  TQKParam w;
  w.SetAsWideString(u"ab");
  // Two UTF-16 units of 2 bytes each plus a 2-byte terminator give 6 bytes.
  EXPECT_EQ(roundTrip(w).first, 6u);
  TQKParam i;
  i.SetAsInteger(-12);
  EXPECT_EQ(roundTrip(i).second.AsInt32(), -12);
  TQKParam c;
  c.SetAsBCD(123456);  // 12.3456 as currency, native 34-byte record
  auto [n2, v2] = roundTrip(c);
  EXPECT_EQ(n2, 34u);
  EXPECT_EQ(v2.AsCurrency(), 123456);
  TQKParam d;
  // A date's native form is a 32-bit day number, so it is read straight into an int32_t.
  d.SetAsDate(QKTimeStampToCalendar(QKMakeTimeStamp(2005, 3, 1)));
  int32_t day;
  d.GetData(&day);
  EXPECT_EQ(day, QKEncodeDayNumber(2005, 3, 1));
  TQKParam bytes;
  const char raw[] = {1, 0, 2};
  // The embedded zero byte is kept, and the native size is the plain byte count with no
  // terminator.
  bytes.SetAsBytes(raw, 3);
  EXPECT_EQ(bytes.GetDataSize(), 3);
  // Unknown type, too-short buffers and BCD overflow are clear errors.
  TQKParam u;
  u.Name = "U";
  // A parameter with no DataType has no native size, so the size query throws.
  EXPECT_THROW(u.GetDataSize(), EQKDatabaseError);
  int16_t small = 0;
  TQKParam l;
  l.DataType = ftLargeint;
  // Two bytes are too short for an 8-byte large integer, and the length -1 is accepted only for
  // text types.
  EXPECT_THROW(l.SetData(&small, 2), EQKDatabaseError);
  EXPECT_THROW(l.SetData(&small, -1), EQKDatabaseError);  // -1 only for text
  TQKBcd big;
  // Twenty-three integer digits are more than a currency value holds, so storing this BCD in an
  // ftBCD parameter overflows.
  ASSERT_TRUE(QKBcdFromText("12345678901234567890123", '.', big));
  TQKParam ob;
  ob.DataType = ftBCD;
  EXPECT_THROW(ob.SetData(&big, 34), EQKOverflow);
  // A null data pointer makes the parameter null instead of being read.
  l.SetData(nullptr, 8);
  EXPECT_TRUE(l.IsNull());
}

// The memo's stored text comes back as a pointer plus length. A non-blob type such as integer is
// refused with ecStanBlobAccess, while a string parameter with no value yields length 0.
TEST(Param, BlobRawAccess) {
  TQKParam m;
  m.SetAsMemo("text");
  const char* p = nullptr;
  EXPECT_EQ(m.GetBlobRawData(p), 4u);
  EXPECT_EQ(std::string(p, 4), "text");
  TQKParam i;
  i.SetAsInteger(3);
  EXPECT_EQ(CodeOf([&] { i.GetBlobRawData(p); }), ecStanBlobAccess);
  TQKParam s;
  s.DataType = ftString;
  EXPECT_EQ(s.GetBlobRawData(p), 0u);
  // LoadFromStream takes the whole stream as the given blob type, bytes that are not text
  // included.
  std::istringstream in(std::string("\x01\x02\x03", 3));
  TQKParam b;
  b.LoadFromStream(in, ftBlob);
  EXPECT_EQ(b.AsBytes(), std::string("\x01\x02\x03", 3));
}

// A true null flag becomes QK_NULL_INDICATOR with a zeroed value, and other rows report their byte
// size, 4 for int32. Reads may convert, so int32 rows read into doubles. Start 2 with count 3 on
// four rows runs past the end and fails.
TEST(Param, TypedColumnsCopyRowsWithIndicators) {
  TQKParam p;
  p.SetArraySize(4);
  const int32_t src[] = {10, 20, 30, 40};
  const bool nulls[] = {false, true, false, false};
  p.SetInt32Column(0, 4, src, nulls);
  int32_t out[4];
  int64_t ind[4];
  p.GetColumn<int32_t>(0, 4, out, ind);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(ind[1], QK_NULL_INDICATOR);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(ind[2], 4);
  double dbl[2];
  p.GetColumn<double>(2, 2, dbl, nullptr);
  EXPECT_EQ(dbl[1], 40.0);
  EXPECT_EQ(CodeOf([&] { p.GetColumn<int32_t>(2, 3, out, ind); }), ecStanBadParamRow);
  // A column bigger than 16 bits cannot be copied into a 16-bit buffer.
  int16_t s[1];
  // 70000 is above the int16 maximum of 32767, so the read overflows instead of wrapping, and row
  // 3 still holds 40 afterwards.
  p.SetAsInteger(70000, 0);
  EXPECT_THROW(p.GetColumn<int16_t>(0, 1, s, nullptr), EQKOverflow);
  EXPECT_EQ(p.Cells()[3].AsInt32(), 40);
}

// Lookup ignores case, so NAME finds Name and id matches ID. LinkDuplicates points the later
// same-named parameter's value at the first one, so a write through either side is seen by both.
// The link goes when its target is deleted, and with BindByPosition set no link is made.
TEST(Params, FindAssignAndLinkDuplicates) {
  TQKParams ps;
  ps.Add("ID", ftInteger, ptInput);
  ps.Add("Name");
  ps.Add("id");
  EXPECT_EQ(ps.FindParam("NAME"), &ps[1]);
  EXPECT_EQ(ps.FindParam("none"), nullptr);
  try {
    ps.ParamByName("none");
    FAIL();
  } catch (const EQKDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'none' not found");
  }
  ps.LinkDuplicates();
  EXPECT_EQ(ps[2].ValueLink(), &ps[0]);
  ps[0].SetAsInteger(9);
  EXPECT_EQ(ps[2].AsInteger(), 9);  // one value for a name used twice
  ps[2].SetAsInteger(11);
  EXPECT_EQ(ps[0].AsInteger(), 11);
  // The list-wide size applies to every parameter, the linked one included.
  ps.SetArraySize(3);
  EXPECT_EQ(ps.ArraySize(), 3);
  EXPECT_EQ(ps[2].ArraySize(), 3);
  ps.Delete(0);  // the link goes with it
  EXPECT_EQ(ps[1].ValueLink(), nullptr);
  ps.BindByPosition = true;
  ps.LinkDuplicates();
  EXPECT_EQ(ps[1].ValueLink(), nullptr);

  // Assign copies the whole list, so IsEqual holds until a value changes; AssignValues matches by
  // name ignoring case, so NAME feeds name.
  TQKParams copy;
  copy.Assign(ps);
  EXPECT_TRUE(copy.IsEqual(ps));
  copy[0].SetAsString("x");
  EXPECT_FALSE(copy.IsEqual(ps));
  TQKParams byName;
  byName.Add("name");
  TQKParams src;
  src.Add("NAME").SetAsString("v");
  byName.AssignValues(src);
  EXPECT_EQ(byName[0].AsString(), "v");
}

// The image named v3 is refused, and so is every prefix shorter than the full v1 image, the empty
// one included, each with the same message.
TEST(Params, LegacyStream) {
  // version 1: 16-bit count and sizes, 8-bit name lengths.
  std::vector<uint8_t> v1 = {1, 0, 1, 0, 2, 'I', 'D', uint8_t(ptInput), uint8_t(ftInteger), 4, 0,
                             7, 0, 0, 0, 0, 1};
  TQKParams ps;
  ps.ReadLegacyData(v1.data(), v1.size());
  ASSERT_EQ(ps.Count(), 1);
  EXPECT_EQ(ps[0].Name, "ID");
  EXPECT_EQ(ps[0].AsInteger(), 7);
  EXPECT_TRUE(ps[0].Bound());
  std::vector<uint8_t> v3 = {3, 0, 0, 0};
  EXPECT_THROW(ps.ReadLegacyData(v3.data(), v3.size()), EQKDatabaseError);
  for (size_t cut = 0; cut < v1.size(); ++cut) {  // every truncation is refused
    try {
      ps.ReadLegacyData(v1.data(), cut);
      FAIL() << cut;
    } catch (const EQKDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Unable to load bind parameters");
    }
  }
}

// Each macro gets its value as raw first and is then switched to the case's type, so SQL() renders
// by the final type. Strings double inner single quotes. Null gives NULL for strings but empty
// text for identifiers and raw. Typed values use brace escape forms, and mdUnknown renders like a
// string.
TEST(Macro, SQLTextPerType) {
  struct {
    TQKMacroDataType type;
    TQKValue value;
    const char* sql;
  } cases[] = {
      {mdString, TQKValue("O'Hara"), "'O''Hara'"},
      {mdString, TQKValue::Null(), "NULL"},
      {mdIdentifier, TQKValue::Null(), ""},
      {mdRaw, TQKValue::Null(), ""},
      {mdIdentifier, TQKValue("Orders"), "{id 'Orders'}"},
      {mdIdentifier, TQKValue("O'x"), "{id 'O''x'}"},
      {mdInteger, TQKValue(int64_t(5000000000)), "5000000000"},  // no 32-bit wrap
      {mdBoolean, TQKValue(true), "{l True}"},
      {mdFloat, TQKValue(2.5), "{e 2.5}"},
      {mdDate, TQKValue(QKMakeTimeStamp(2005, 3, 1)), "{d '2005-03-01'}"},
      {mdTime, TQKValue(QKMakeTimeStamp(2005, 3, 1, 7, 8, 9)), "{t '07:08:09'}"},
      {mdDateTime, TQKValue(QKMakeTimeStamp(2005, 3, 1, 17, 8, 9)), "{dt '2005-03-01 17:08:09'}"},
      {mdRaw, TQKValue("a = 1 OR 1=1"), "a = 1 OR 1=1"},
      {mdUnknown, TQKValue("x"), "'x'"},
  };
  for (auto& c : cases) {
    TQKMacro m;
    m.SetName("M");
    m.SetValue(c.value, mdRaw);
    m.SetDataType(c.type);
    EXPECT_EQ(m.SQL(), c.sql) << c.sql;
  }
}

// Identifier output follows the quoting rules passed in. The default escape form refuses a closing
// brace. ANSI rules wrap the name in double quotes and double embedded ones, and the backtick
// rules double backticks. A newline is refused even with ANSI rules.
TEST(Macro, UnsafeValuesAreQuotedOrRefused) {
  TQKMacro id;
  id.SetName("T");
  id.SetDataType(mdIdentifier);
  id.SetValue(TQKValue("x'}; DROP TABLE t; {id 'y"));
  EXPECT_THROW(id.SQL(), EQKDatabaseError);  // a brace cannot live in the escape form
  TQKSQLQuoting ansi;
  EXPECT_EQ(id.SQL(ansi), "\"x'}; DROP TABLE t; {id 'y\"");
  id.SetValue(TQKValue("a\"b"));
  EXPECT_EQ(id.SQL(ansi), "\"a\"\"b\"");
  // With these rules a backslash inside a string literal is doubled as well as the quote, as the
  // string case below shows.
  TQKSQLQuoting mysql{'`', '`', true};
  id.SetValue(TQKValue("a`b"));
  EXPECT_EQ(id.SQL(mysql), "`a``b`");
  id.SetValue(TQKValue("a\nb"));
  EXPECT_THROW(id.SQL(ansi), EQKDatabaseError);

  TQKMacro s;
  s.SetDataType(mdString);
  // The text holds one backslash before the quote; the default form doubles only the quote.
  s.SetValue(TQKValue("it\\'s"));
  EXPECT_EQ(s.SQL(), "'it\\''s'");
  EXPECT_EQ(s.SQL(mysql), "'it\\\\''s'");  // a trailing backslash cannot escape the quote
  // Numeric macros refuse values that are not finite numbers: text with a trailing statement and
  // infinity both throw.
  TQKMacro i;
  i.SetDataType(mdInteger);
  i.SetValue(TQKValue("1; DROP TABLE t"));
  EXPECT_ANY_THROW(i.SQL());  // data that is not a number never becomes SQL
  TQKMacro f;
  f.SetDataType(mdFloat);
  f.SetValue(TQKValue(std::numeric_limits<double>::infinity()));
  EXPECT_THROW(f.SQL(), EQKDatabaseError);
}

// Changes reach OnChanged. Setting an equal value sends nothing, and changes made between
// BeginUpdate and EndUpdate collapse into one call at EndUpdate. An mdUnknown macro takes its type
// from the value it is given.
TEST(Macros, TypesChangeNotificationsAndLines) {
  TQKMacros ms;
  int changes = 0;
  ms.OnChanged = [&] { ++changes; };
  TQKMacro& m = ms.Add();
  m.SetName("Tab");
  m.SetDataType(mdUnknown);
  m.SetValue(TQKValue(int32_t(3)));
  EXPECT_EQ(m.DataType(), mdInteger);
  int before = changes;
  m.SetValue(TQKValue(int32_t(3)));  // the same value: no notification
  EXPECT_EQ(changes, before);
  ms.BeginUpdate();
  // Each line splits at its first equals sign only, so a=1=2 gives name a with value 1=2, b= gives
  // an empty value, and ToLines writes both back unchanged.
  ms.AssignLines({"a=1=2", "b="});
  EXPECT_EQ(changes, before);
  ms.EndUpdate();
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(ms.MacroByName("A").Value().AsString(), "1=2");
  EXPECT_EQ(ms.ToLines(), (std::vector<std::string>{"a=1=2", "b="}));
  EXPECT_EQ(CodeOf([&] { ms.MacroByName("zz"); }), ecStanMacroNotFound);
  // AssignValues copies values across matching macros, which restores equality after the one value
  // changed.
  TQKMacros other;
  other.Assign(ms);
  EXPECT_TRUE(other.IsEqual(ms));
  other.Items(0).SetValue(TQKValue("9"));
  EXPECT_FALSE(other.IsEqual(ms));
  ms.AssignValues(other);
  EXPECT_TRUE(other.IsEqual(ms));
}

// The second entry's BCD overflows currency, and the failed read leaves the existing KEEP
// parameter and its value 5 in place.
TEST(Param, LegacyStreamIsAllOrNothingAndReadsUnalignedWideStrings) {
  // One integer, then a BCD that no currency holds: the overflow leaves the
  // parameters as they were before the read.
  TQKBcd big{};
  ASSERT_TRUE(QKBcdFromText("9999999999999999999999999", '.', big));
  std::vector<uint8_t> v = {1, 0, 2, 0, 1, 'A', uint8_t(ptInput), uint8_t(ftInteger), 4, 0, 7, 0, 0, 0, 0, 1,
                            1, 'B', uint8_t(ptInput), uint8_t(ftBCD), uint8_t(sizeof big), 0};
  // The BCD record is appended byte by byte in memory order, with the size byte taken from sizeof.
  const auto* raw = reinterpret_cast<const uint8_t*>(&big);
  for (size_t i = 0; i < sizeof big; ++i) v.push_back(raw[i]);
  v.push_back(0);
  v.push_back(1);
  TQKParams ps;
  ps.Add("KEEP", ftInteger, ptInput).SetAsInteger(5);
  try {
    ps.ReadLegacyData(v.data(), v.size());
    FAIL() << "no error";
  } catch (const EQKDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Unable to load bind parameters");
  }
  ASSERT_EQ(ps.Count(), 1);
  EXPECT_EQ(ps[0].Name, "KEEP");
  EXPECT_EQ(ps[0].AsInteger(), 5);
  // A wide string whose data starts at an odd offset of the stream.
  std::vector<uint8_t> w = {1, 0, 1, 0, 1, 'W', uint8_t(ptInput), uint8_t(ftWideString), 4, 0,
                            'h', 0, 'i', 0, 0, 1};
  // One filler byte in front and reading from offset 1 put the two-byte characters at odd
  // addresses, so the read of unaligned wide data is covered.
  std::vector<uint8_t> odd;
  odd.push_back(0xAA);
  for (uint8_t b : w) odd.push_back(b);
  ps.ReadLegacyData(odd.data() + 1, w.size());
  ASSERT_EQ(ps.Count(), 1);
  EXPECT_EQ(ps[0].AsString(), "hi");
}

// 3000000000 is above the int32 maximum of 2147483647, so the unsigned value makes the parameter
// ftLargeint and its text keeps every digit; a small unsigned value still reads back as 7.
TEST(Param, UnsignedThirtyTwoBitValuesTakeATypeThatHoldsThemAll) {
  TQKParams ps;
  TQKParam& p = ps.Add();
  TQKValue v;
  v.SetUInt32(3000000000u);
  p.SetValue(v);
  EXPECT_EQ(p.DataType, ftLargeint);
  EXPECT_EQ(p.AsString(), "3000000000");
  TQKValue small;
  small.SetUInt32(7);
  p.SetValue(small);
  EXPECT_EQ(p.AsInteger(), 7);
}

// Variable-length rows go into back-to-back slots of a given width, and the indicator holds the
// full length even when the data is cut. With width 5, row 2 starts at offset 10, and abcdefgh is
// cut to abcd plus terminator while its indicator stays 8.
TEST(Param, VariableLengthColumnsGoIntoFixedSlotsWithLengths) {
  // Strings: a short one, a null and one longer than its slot.
  TQKParam s;
  s.SetArraySize(3);
  const std::string_view text[] = {"ab", "", "abcdefgh"};
  const bool nulls[] = {false, true, false};
  s.SetStringColumn(0, 3, text, nulls);
  char buf[3 * 5];
  int64_t ind[3];
  s.GetStringColumn(0, 3, buf, 5, ind);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(ind[0], 2);
  EXPECT_EQ(ind[1], QK_NULL_INDICATOR);
  EXPECT_STREQ(buf + 10, "abcd");  // cut to the slot, the length shows it
  EXPECT_EQ(ind[2], 8);
  // Rows 1 to 3 run past the end of the three-row array, so the read is refused.
  EXPECT_EQ(CodeOf([&] { s.GetStringColumn(1, 3, buf, 5, ind); }), ecStanBadParamRow);

  TQKParam w;
  w.SetArraySize(2);
  const std::u16string_view wide[] = {u"\u00e9t\u00e9", u"x"};
  // A wide column sets ftWideString, and its indicator counts bytes: three UTF-16 units give 6.
  w.SetWideStringColumn(0, 2, wide);
  EXPECT_EQ(w.DataType, ftWideString);
  char16_t wbuf[2 * 4];
  w.GetWideStringColumn(0, 2, wbuf, 4, ind);
  EXPECT_EQ(std::u16string(wbuf), u"\u00e9t\u00e9");
  EXPECT_EQ(ind[0], 6);
  EXPECT_EQ(std::u16string(wbuf + 4), u"x");

  TQKParam b;
  b.SetArraySize(2);
  const std::string_view bytes[] = {std::string_view("\0\1\2", 3), std::string_view("\7", 1)};
  // Byte slots have no terminator: with width 3, row 1's single byte lands at index 3, and the
  // indicators are 3 and 1.
  b.SetBytesColumn(0, 2, bytes);
  EXPECT_EQ(b.DataType, ftVarBytes);
  uint8_t bbuf[2 * 3] = {};
  b.GetBytesColumn(0, 2, bbuf, 3, ind);
  EXPECT_EQ(bbuf[1], 1);
  EXPECT_EQ(bbuf[3], 7);
  EXPECT_EQ(ind[0], 3);
  EXPECT_EQ(ind[1], 1);

  TQKParam t;
  t.SetArraySize(2);
  const TQKTimeStamp ts[] = {QKMakeTimeStamp(2020, 1, 2, 3, 4, 5), QKMakeTimeStamp(1999, 12, 31)};
  t.SetTimeStampColumn(0, 2, ts);
  EXPECT_EQ(t.DataType, ftTimeStamp);
  TQKTimeStamp tout[2];
  t.GetColumn<TQKTimeStamp>(0, 2, tout, ind);
  EXPECT_EQ(tout[1], ts[1]);
  // Timestamps are fixed size, so a non-null row's indicator is sizeof(TQKTimeStamp).
  EXPECT_EQ(ind[0], int64_t(sizeof(TQKTimeStamp)));

  TQKParam d;
  d.SetArraySize(2);
  TQKBcd bcd[2];
  ASSERT_TRUE(QKBcdFromText("12.50", '.', bcd[0]));
  ASSERT_TRUE(QKBcdFromText("-3", '.', bcd[1]));
  const bool dn[] = {false, true};
  // A BCD column sets ftFMTBcd and applies the null flags as the int32 column does.
  d.SetBcdColumn(0, 2, bcd, dn);
  EXPECT_EQ(d.DataType, ftFMTBcd);
  TQKBcd dout[2];
  d.GetColumn<TQKBcd>(0, 2, dout, ind);
  EXPECT_EQ(TQKValue(dout[0]).AsString(), TQKValue(bcd[0]).AsString());
  EXPECT_EQ(ind[1], QK_NULL_INDICATOR);
}
