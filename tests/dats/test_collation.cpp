// Wide-string collation: the platform default id follows the process locale
// (pinned to C.UTF-8 here: code point order), real locales order as their
// language does.
#include <clocale>

#include "dats_test_support.h"

namespace qk::test {
namespace {

// Sorts the words in a one-column wide-string table with the locale id.
std::vector<std::u16string> Sorted(uint32_t locale, std::vector<std::u16string> words,
                                   TQKSortOptions options = {}) {
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("W");
  t->Columns().Add("S", dtWideString, 20);
  t->SetLocale(locale);
  for (const auto& w : words) {
    TQKDatSRow* r = t->NewRow();
    r->SetValue(0, TQKValue(std::u16string_view(w)));
    t->AddRow(r);
  }
  TQKDatSView* v = TQKDatSView::Create(t, "V", 0, false);
  v->AddSort("S", options);
  v->SetActive(true);
  std::vector<std::u16string> out;
  for (int i = 0; i < v->Rows().Count(); ++i) out.push_back(v->Rows()[i]->GetValue(0).AsWideString());
  return out;
}

class DatSCollation : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::setlocale(LC_COLLATE, nullptr);
    ASSERT_NE(std::setlocale(LC_COLLATE, "C.UTF-8"), nullptr);
    QKDatSSetDefaultCollationLocale({});
  }
  void TearDown() override {
    std::setlocale(LC_COLLATE, saved_.c_str());
    QKDatSSetDefaultCollationLocale({});
  }
  std::string saved_;
};

constexpr uint32_t kGerman = 0x0407, kSwedish = 0x041D;

TEST_F(DatSCollation, DefaultIdFollowsTheProcessLocale) {
  EXPECT_EQ(QKDatSCollationLocaleName(1024), "");  // C.UTF-8: code points
  std::vector<std::u16string> w = {u"z", u"\u00e4", u"a", u"B"};
  EXPECT_EQ(Sorted(1024, w), (std::vector<std::u16string>{u"B", u"a", u"z", u"\u00e4"}));
  EXPECT_EQ(Sorted(1024, w, {soNoCase}), (std::vector<std::u16string>{u"a", u"B", u"z", u"\u00e4"}));
  // Characters beyond the basic plane order by code point too.
  EXPECT_EQ(Sorted(1024, {u"\U0001F600", u"\uFFFD"}), (std::vector<std::u16string>{u"\uFFFD", u"\U0001F600"}));
}

TEST_F(DatSCollation, RealLocales) {
  if (!QKDatSCollationAvailable()) GTEST_SKIP() << "built without a collation library (ICU)";
  std::vector<std::u16string> w = {u"z", u"\u00e4", u"a", u"B", u"\u00f6"};
  // German: umlauts with their base letters; Swedish: after z.
  EXPECT_EQ(Sorted(kGerman, w), (std::vector<std::u16string>{u"a", u"\u00e4", u"B", u"\u00f6", u"z"}));
  EXPECT_EQ(Sorted(kSwedish, w), (std::vector<std::u16string>{u"a", u"B", u"z", u"\u00e4", u"\u00f6"}));
  EXPECT_EQ(QKDatSCollationLocaleName(kGerman).substr(0, 2), "de");
  // Case: lower before upper when only case differs; equal without case.
  EXPECT_EQ(Sorted(kGerman, {u"A", u"a"}), (std::vector<std::u16string>{u"a", u"A"}));
  EXPECT_EQ(QKDatSCollationCompare(u"\u00c4pfel", 5, u"\u00e4PFEL", 5, true, kGerman), 0);
  EXPECT_NE(QKDatSCollationCompare(u"\u00c4pfel", 5, u"\u00e4PFEL", 5, false, kGerman), 0);
  // The default id mapped to a real locale name.
  QKDatSSetDefaultCollationLocale("sv_SE.UTF-8");
  EXPECT_EQ(Sorted(1024, w), (std::vector<std::u16string>{u"a", u"B", u"z", u"\u00e4", u"\u00f6"}));
  // A unique key without case under the table's locale.
  TQKDatSManager m;
  TQKDatSTable* t = m.Tables().Add("U");
  t->Columns().Add("S", dtWideString, 20);
  t->SetLocale(kGerman);
  TQKDatSUniqueConstraint* uk = t->Constraints().AddUK("UK", "S");
  uk->SetOptions({soUnique, soNoCase});
  uk->SetEnforce(true);
  auto add = [&](std::u16string_view s) {
    TQKDatSRow* r = t->NewRow();
    r->SetValue(0, TQKValue(s));
    t->AddRow(r);
  };
  add(u"\u00c4rger");
  EXPECT_EQ(ErrorCode([&] { add(u"\u00e4rger"); }), ecDatSDuplicateKey);
  EXPECT_EQ(ErrorCode([&] { add(u"Arger"); }), 0);  // accents still count
}

}  // namespace
}  // namespace qk::test
