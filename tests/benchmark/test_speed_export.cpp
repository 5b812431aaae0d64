// Export of the results table as CSV and XML.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchmark/QKSpeedReg.h"
#include "benchmark/QKSpeedTests.h"
#include "speed_fixtures.h"

namespace qkt {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Splits on CR LF only. A trailing piece without CR LF gets "<no CR LF>" appended, so a missing
// final terminator shows in comparisons. For example, "a\r\nb" gives {"a", "b<no CR LF>"}, while
// "a\r\n" gives just {"a"}.
std::vector<std::string> SplitCRLF(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) {
      lines.push_back(text.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(pos, e - pos));
    pos = e + 2;
  }
  return lines;
}

std::string ReadFile(const fs::path& p) {
  // Binary mode keeps the CR bytes that SplitCRLF relies on.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SpeedExportTest : public SpeedTest {
 protected:
  void SetUp() override {
    SpeedTest::SetUp();
    // Three subjects; only Arr runs the array test, so the other two show "---" in that row.
    // TSubjOdd's name holds CSV and XML special characters.
    const TQKSpeedSubjectEntry table[] = {
        {QKSpeedDataSetClass<TSubjX>(), false},
        {QKSpeedDataSetClass<TSubjOdd>(), false},
        {QKSpeedDataSetClass<TSubjArr>(), true},
    };
    QKSpeedRegisterCatalogue(m, table);
    m.SetVerifyData(false);  // the fakes hold no rows to check
    char tmpl[] = "/tmp/qkspeed_export_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
    SpeedTest::TearDown();
  }
  // The ExecSQL cell of X succeeds; "Fetch 1 (BLOBs)" fails on X with `msg`.
  void RunTwoCells(const std::string& msg) {
    gFailures["X:Open"] = {TFailKind::qkError, msg};
    // Row 4 (ExecSQL) gets 3 iterations. Instances(0, 4) is X's ExecSQL cell, and Instances(0, 0)
    // is X's "Fetch 1 (BLOBs)" cell, failed by the Open error.
    m.SetTestTimes(4, 3);
    m.Run(QKSpeedTestClass<TQKSpeedExecSQLTest>(), QKSpeedDataSetClass<TSubjX>());
    m.Run(QKSpeedTestClass<TQKSpeedFetch1WithBLOBSTest>(), QKSpeedDataSetClass<TSubjX>());
    ASSERT_GT(m.Instances(0, 4)->Ticks(), 0) << m.Instances(0, 4)->ErrorText();
    ASSERT_EQ(m.Instances(0, 0)->Ticks(), -1);
  }
  static void XmlLint(const fs::path& p) {
    // Without xmllint the test is skipped, not failed.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "xmllint is not installed (package libxml2-utils); XML well-formedness not checked";
    const std::string cmd = "xmllint --noout '" + p.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(p);
  }
  TQKSpeedTestManager m;
  fs::path dir;
};

TEST_F(SpeedExportTest, CSVBeforeAnyRun) {
  const auto lines = SplitCRLF(QKSpeedResultsToCSV(m));
  // Unrun cells are empty and excluded cells are "---".
  EXPECT_THAT(lines, ElementsAre("Tests, Times,X,O;d\"d & <x>,Arr",  // "," in a name becomes ";"
                                 "Fetch 1 (BLOBs),1000,,,", "Fetch 1 (no BLOBs),1000,,,",
                                 "Fetch All (BLOBs),1,,,", "Fetch All (no BLOBs),1,,,", "ExecSQL,10000,,,",
                                 "Array ExecSQL,10000,---,---,"));
  // The same with the matrix built but nothing run.
  m.BuildMatrix();
  EXPECT_EQ(SplitCRLF(QKSpeedResultsToCSV(m)), lines);
}

TEST_F(SpeedExportTest, CSVTurnsCommasIntoPointsWithADecimalCommaLocale) {
  // The message holds a comma and a CR LF, which would break a CSV row.
  RunTwoCells("col a, col b\r\nline 2");
  TQKFormatSettings comma;
  comma.decimalSeparator = ',';
  // The cell's own text uses the decimal comma, as the regex requires.
  ASSERT_THAT(m.Instances(0, 4)->GetResultText(comma), MatchesRegex("[0-9]+,[0-9]{4}"));
  const auto lines = SplitCRLF(QKSpeedResultsToCSV(m, comma));
  ASSERT_EQ(lines.size(), 7u);
  // In the CSV the comma becomes a point and CR and LF each become a space. The failed row keeps
  // its count of 1000.
  EXPECT_EQ(lines[1], "Fetch 1 (BLOBs),1000,EQKDatabaseError: col a. col b  line 2,,");
  // The numeric cell switches to a decimal point, with four places.
  EXPECT_THAT(lines[5], MatchesRegex("ExecSQL,3,[0-9]+\\.[0-9]{4},,"));
}

TEST_F(SpeedExportTest, XMLLayoutBeforeAnyRun) {
  const auto lines = SplitCRLF(QKSpeedResultsToXML(m));
  // Two header lines, then 6 tests × (open tag, 3 datasets, close tag), then the closing tag: 33
  // lines.
  ASSERT_EQ(lines.size(), 2u + 6u * 5u + 1u);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\" standalone=\"yes\"?>");
  EXPECT_EQ(lines[1], "<tests>");
  EXPECT_EQ(lines[2], "  <test Name=\"Fetch 1 (BLOBs)\" Times=\"1000\">");
  EXPECT_EQ(lines[3], "    <dataset Name=\"X\" Time=\"\"/>");
  EXPECT_EQ(lines[4], "    <dataset Name=\"O,d&quot;d &amp; &lt;x>\" Time=\"\"/>");
  EXPECT_EQ(lines[5], "    <dataset Name=\"Arr\" Time=\"\"/>");
  EXPECT_EQ(lines[6], "  </test>");
  EXPECT_EQ(lines[27], "  <test Name=\"Array ExecSQL\" Times=\"10000\">");
  EXPECT_EQ(lines[28], "    <dataset Name=\"X\" Time=\"---\"/>");
  EXPECT_EQ(lines[30], "    <dataset Name=\"Arr\" Time=\"\"/>");
  EXPECT_EQ(lines.back(), "</tests>");
}

TEST_F(SpeedExportTest, XMLKeepsTheDecimalCommaAndEscapesErrorTexts) {
  // The message mixes quotes, ampersand, angle brackets, a tab, a newline, a control byte, an
  // invalid byte and valid UTF-8.
  RunTwoCells("say \"hi\" & <bye>, then\ttab\nnew line \x01 bad \xFF byte, caf\xC3\xA9");
  TQKFormatSettings comma;
  comma.decimalSeparator = ',';
  const fs::path p = dir / "results.xml";
  QKSpeedExportResults(m, p.string(), comma);
  const std::string text = ReadFile(p);
  EXPECT_EQ(text, QKSpeedResultsToXML(m, comma));
  const auto lines = SplitCRLF(text);
  // Quotes, & and < are escaped, while > stays. The tab and newline become character references.
  // The control byte and invalid byte each become the UTF-8 bytes of the replacement character,
  // and the valid é is kept.
  EXPECT_EQ(lines[3],
            "    <dataset Name=\"X\" Time=\"EQKDatabaseError: say &quot;hi&quot; &amp; &lt;bye>, "
            "then&#9;tab&#10;new line \xEF\xBF\xBD bad \xEF\xBF\xBD byte, caf\xC3\xA9\"/>");
  EXPECT_THAT(lines[23], MatchesRegex("    <dataset Name=\"X\" Time=\"[0-9]+,[0-9]{4}\"/>"));
  XmlLint(p);
}

TEST_F(SpeedExportTest, ExtensionDecidesTheFormatIgnoringCase) {
  struct Case { const char* file; const char* format; };
  // Only the last extension counts, compared without case; a directory's ".xml" is ignored. Any
  // other extension writes nothing, yet the old contents are still replaced by an empty file.
  const Case cases[] = {
      {"r.csv", "csv"}, {"r.CSV", "csv"}, {"r.Xml", "xml"}, {"r.xml", "xml"},
      {"r.txt", ""},    {"r", ""},        {"r.csv.bak", ""}, {"x.xml.d/r.Csv", "csv"},
  };
  fs::create_directory(dir / "x.xml.d");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path p = dir / c.file;
    {  // an existing file is replaced
      std::ofstream old(p, std::ios::binary);
      old << "old contents that must go";
    }
    QKSpeedExportResults(m, p.string());
    const std::string text = ReadFile(p);
    if (std::string(c.format) == "csv") EXPECT_EQ(text, QKSpeedResultsToCSV(m));
    else if (std::string(c.format) == "xml") EXPECT_EQ(text, QKSpeedResultsToXML(m));
    else EXPECT_EQ(text, "");
  }
  XmlLint(dir / "r.Xml");
}

TEST_F(SpeedExportTest, FileThatCannotBeCreatedNamesTheFile) {
  // The parent directory does not exist, so the file cannot be created.
  const std::string bad = (dir / "no such dir" / "out.csv").string();
  try {
    QKSpeedExportResults(m, bad);
    FAIL() << "no error";
  } catch (const EQKSpeedFileError& e) {
    EXPECT_THAT(e.Message(), HasSubstr("\"" + bad + "\""));
    EXPECT_THAT(QKExceptionDisplayText(e), ::testing::StartsWith("EQKSpeedFileError: Cannot create file"));
  }
  // A directory in place of the file.
  EXPECT_THROW(QKSpeedExportResults(m, dir.string()), EQKSpeedFileError);
}

TEST_F(SpeedExportTest, WriteFailureIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  // /dev/full accepts the open and fails every write; its name has no
  // extension, so reach it through a symbolic link named .csv.
  const fs::path link = dir / "full.csv";
  // Export opens the link, so the write lands on /dev/full.
  fs::create_symlink("/dev/full", link);
  EXPECT_THROW(QKSpeedExportResults(m, link.string()), EQKSpeedFileError);
}

// A write that fails half-way (here: the file size limit, as a full disk
// would) leaves the earlier results file whole and no partial file behind.
TEST_F(SpeedExportTest, AFailedWriteKeepsTheEarlierFile) {
  const fs::path out = dir / "results.csv";
  QKSpeedExportResults(m, out.string());
  const std::string before = ReadFile(out);
  ASSERT_GT(before.size(), 8u);
  RunTwoCells("broken");  // more text to write than before
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSig = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // An 8-byte limit lets the write start and fail part-way. SIGXFSZ is ignored so the write
  // returns an error instead of ending the process; both the limit and the handler are restored
  // before the checks.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool raised = false;
  try {
    QKSpeedExportResults(m, out.string());
  } catch (const EQKSpeedFileError& e) {
    raised = true;
    EXPECT_THAT(e.Message(), HasSubstr("\"" + out.string() + "\""));
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSig);
  EXPECT_TRUE(raised);
  EXPECT_EQ(ReadFile(out), before);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  // Only results.csv remains in the directory.
  EXPECT_EQ(files, 1);  // no temporary file left
  // Written in full when the write can succeed.
  QKSpeedExportResults(m, out.string());
  EXPECT_NE(ReadFile(out), before);
}

}  // namespace
}  // namespace qkt
