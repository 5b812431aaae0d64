// Utilities: switches, $(NAME) expansion, settings, versions,
// ticks, text routines, string list, memory pool, exception hook.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "stan/nzQKStanUtil.h"

namespace fs = std::filesystem;
using namespace qk;

namespace {

// A fresh temporary folder, removed with the object.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp rewrites a writable buffer that ends in six X characters, so the pattern is built as
    // a std::string and passed through data(), which is writable since C++17.
    std::string tmpl = (fs::temp_directory_path() / "qkutilXXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    // Assigned from tmpl rather than p because mkdtemp fills in the name inside tmpl itself and,
    // on success, returns that same buffer.
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  std::string Touch(const std::string& name, const std::string& content = "") const {
    fs::path f = path / name;
    fs::create_directories(f.parent_path());
    std::ofstream(f) << content;
    return f.string();
  }
};

// Sets an environment variable for the scope of the object.
struct EnvVar {
  // The name, the value seen before the change and whether the variable existed let the destructor
  // put things back exactly as they were.
  std::string name;
  std::string old;
  bool had;
  // A null value unsets the variable for the scope instead of setting it empty, which lets a test
  // make a name truly missing.
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    const char* o = std::getenv(name.c_str());
    had = o != nullptr;
    if (o) old = o;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  // Restores the earlier value, or unsets the variable if it had none. Objects declared later are
  // destroyed first, so nested EnvVar objects for one name unwind to the outer state.
  ~EnvVar() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// True only for a non-empty run of ASCII digits, so a sign, a blank or an empty string gives
// false; used to check $(RAND) output.
bool IsDecimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command-line switches
// ---------------------------------------------------------------------------
TEST(UtilSwitch, Table) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    const char* expected;
  };
  // Each row runs against a fresh command line. The rows show that names compare without case,
  // that '-' and '/' both start a switch, that ':', '=' or a blank ends the name, and that a
  // switch with no value, or with nothing after the separator, reads as "1". Only one leading '-'
  // is stripped, so "--x" is the switch named "-x".
  const Case cases[] = {
      {{"-S"}, "S", "1"},
      {{"/s=1"}, "S", "1"},
      {{"/s=abc"}, "s", "abc"},
      {{"-user:sa"}, "USER", "sa"},
      {{"-User=sa"}, "user", "sa"},
      {{"-x"}, "x", "1"},
      {{"--x"}, "x", "dflt"},          // its name is "-x"
      {{"--x"}, "-x", "1"},
      {{"-x="}, "x", "1"},             // empty after the separator
      {{"-x:"}, "x", "1"},
      {{"-xy"}, "x", "dflt"},          // length differs
      {{"x"}, "x", "dflt"},            // not a switch
      {{""}, "x", "dflt"},
      {{"-a b"}, "a", "b"},            // a blank separates too
      {{"-p:a:b=c"}, "p", "a:b=c"},    // the first separator only
      {{"-a=1", "-a=2"}, "a", "1"},    // the first match wins
      {{"file", "-n=5"}, "N", "5"},
      {{}, "x", "dflt"},
  };
  for (const Case& c : cases) {
    QKSetCommandLine(c.args);
    std::string joined;
    // Brackets around each argument make empty and blank arguments visible in a failure message.
    for (auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(QKCommandLineSwitch(c.name, "dflt"), c.expected) << joined << " name " << c.name;
  }
}

// The argv form skips argv[0] even when it looks like a switch, so "-prog" is not found. argc
// bounds the array, and the trailing nullptr only mirrors a real argv.
TEST(UtilSwitch, ArgvSkipsProgramName) {
  const char* argv[] = {"-prog", "-k=v", nullptr};
  QKSetCommandLine(2, argv);
  EXPECT_EQ(QKCommandLineSwitch("prog", "none"), "none");
  EXPECT_EQ(QKCommandLineSwitch("k", "none"), "v");
}

// ---------------------------------------------------------------------------
// Settings (registry stand-in)
// ---------------------------------------------------------------------------
TEST(UtilSettings, EnvironmentThenUserThenSystem) {
  // Expects this lookup order: the environment variable QORVIK_<NAME>, then the user file under
  // XDG_CONFIG_HOME, then the system file.
  TempDir d;
  // The user file starts with a byte prefix and a ';' comment line. It holds the same key in an
  // unrelated section, a section name that differs in case from the system file's, blanks and a CR
  // around a value, an empty value and a quoted value.
  d.Touch("cfg/qorvik/settings.ini",
          "\xEF\xBB\xBF; user settings\n[Other]\nDriverFile=wrong\n[qorvik]\n"
          "  DriverFile = /user/drivers.ini \r\nEmptyOne=\nQuoted=\" spaced \"\n");
  std::string sys = d.Touch("etc/settings.ini",
                            "[Qorvik]\nDriverFile=/sys/drivers.ini\nConnectionDefFile=/sys/conn.ini\n"
                            "EmptyOne=fromsys\n");
  // XDG_CONFIG_HOME points into the temporary folder, so the real user file is never read.
  EnvVar xdg("XDG_CONFIG_HOME", (d.path / "cfg").c_str());
  // The QORVIK_ variables are cleared so that values from the caller's environment cannot mask the
  // files.
  EnvVar e1("QORVIK_DRIVERFILE", nullptr);
  EnvVar e2("QORVIK_CONNECTIONDEFFILE", nullptr);
  EnvVar e3("QORVIK_EMPTYONE", nullptr);
  QKSetSystemSettingsFile(sys);

  EXPECT_EQ(QKUserSettingsFile(), (d.path / "cfg/qorvik/settings.ini").string());
  // The [Other] entry is skipped, because only the section named qorvik counts, matched in any
  // case. The value is trimmed of its blanks and the trailing CR.
  EXPECT_EQ(QKRegistryValue("DriverFile"), "/user/drivers.ini");
  EXPECT_EQ(QKRegistryValue("driverfile"), "/user/drivers.ini");  // names without case
  // The key is absent from the user file, so the system file answers.
  EXPECT_EQ(QKRegistryValue("ConnectionDefFile"), "/sys/conn.ini");
  EXPECT_EQ(QKRegistryValue("EmptyOne"), "");  // present but empty: the search stops
  // The quotes are stripped, but the blanks inside them are kept.
  EXPECT_EQ(QKRegistryValue("Quoted"), " spaced ");
  EXPECT_EQ(QKRegistryValue("Missing"), "");
  EXPECT_EQ(QKRegistryValue(""), "");
  {
    // In this inner scope the environment wins over both files. The unset state returns when e
    // leaves the scope.
    EnvVar e("QORVIK_DRIVERFILE", "/env/drivers.ini");
    EXPECT_EQ(QKRegistryValue("DriverFile"), "/env/drivers.ini");
  }
  // An empty path resets the system file to its built-in default, and the next line checks that
  // default. It also keeps later tests from reading this test's file.
  QKSetSystemSettingsFile("");
  EXPECT_EQ(QKSystemSettingsFile(), "/etc/qorvik/settings.ini");
}

// With XDG_CONFIG_HOME unset, the user file is expected at $HOME/.config/qorvik/settings.ini. The
// system file points at a path that does not exist, so only the home file can answer.
TEST(UtilSettings, HomeDefault) {
  TempDir d;
  d.Touch(".config/qorvik/settings.ini", "[Qorvik]\nDriverFile=home\n");
  EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  EnvVar home("HOME", d.path.c_str());
  EnvVar e1("QORVIK_DRIVERFILE", nullptr);
  QKSetSystemSettingsFile((d.path / "none.ini").string());
  EXPECT_EQ(QKRegistryValue("DriverFile"), "home");
  QKSetSystemSettingsFile("");
}

// The program folder is expected to exist, to have no trailing slash and to equal the parent
// folder of the program file.
TEST(UtilSettings, ProgramDir) {
  std::string dir = QKProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '/');
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(fs::path(QKProgramFile()).parent_path().string(), dir);
}

// ---------------------------------------------------------------------------
// $(NAME) expansion
// ---------------------------------------------------------------------------
class UtilExpand : public ::testing::Test {
 protected:
  // The expansion cache is process-wide state, so it is cleared before and after each test to keep
  // cached values from leaking between tests.
  void SetUp() override { QKClearExpansionCache(); }
  void TearDown() override { QKClearExpansionCache(); }
};

TEST_F(UtilExpand, Table) {
  // QKT_C holds an unclosed "$(". The row that joins it with the text after it relies on this.
  EnvVar a("QKT_A", "alpha");
  EnvVar b("QKT_B", "[$(QKT_A)]");
  EnvVar c("QKT_C", "$(");
  EnvVar none("QKT_NONE", nullptr);
  // Both the variable and its QORVIK_ settings form are cleared, because expansion falls back to
  // settings.
  EnvVar reg("QORVIK_QKT_NONE", nullptr);
  struct Case {
    const char* in;
    const char* out;
  };
  // In the "$()" row the name between the parentheses is empty and yields empty text, like a
  // missing name. A '$' not followed by '(' is plain text, as the "$QKT_A)" row shows.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"$(QKT_A)", "alpha"},
      {"x$(qkt_a)y", "xalphay"},           // names are upper-cased
      {"$(QKT_A)$(QKT_A)", "alphaalpha"},
      {"<$(QKT_B)>", "<[alpha]>"},         // inserted values are expanded too
      {"$(QKT_NONE)", ""},                 // missing: empty
      {"a $( b", "a $( b"},                // "$(" without ")": unchanged from there
      {"$(QKT_A) $(x", "alpha $(x"},
      {"$QKT_A)", "$QKT_A)"},
      {"$(QKT_C)QKT_A)", "alpha"},         // the Part's rescan joins "$(" with the text after it
      {"$()", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(QKExpandVariables(k.in), k.out) << k.in;
}

// Expects that a value, once looked up, is kept until the cache is cleared, even after the
// environment changes.
TEST_F(UtilExpand, CacheKeepsFirstValue) {
  EnvVar v("QKT_CACHED", "first");
  EXPECT_EQ(QKExpandVariables("$(QKT_CACHED)"), "first");
  ::setenv("QKT_CACHED", "second", 1);
  EXPECT_EQ(QKExpandVariables("$(QKT_CACHED)"), "first");
  EXPECT_EQ(QKExpandVariables("$(qkt_cached)"), "first");  // one cache line per upper-case name
  QKClearExpansionCache();
  EXPECT_EQ(QKExpandVariables("$(QKT_CACHED)"), "second");
}

// A missing name is cached as empty, so setting it later has no effect until the cache is cleared.
TEST_F(UtilExpand, EmptyValueIsCachedToo) {
  EnvVar v("QKT_LATE", nullptr);
  EnvVar r("QORVIK_QKT_LATE", nullptr);
  EXPECT_EQ(QKExpandVariables("$(QKT_LATE)"), "");
  ::setenv("QKT_LATE", "now", 1);
  EXPECT_EQ(QKExpandVariables("$(QKT_LATE)"), "");
  // The matching QKStanUtilShutdown below keeps start-up and shutdown calls paired.
  QKStanUtilStartup();  // start-up begins with an empty cache
  EXPECT_EQ(QKExpandVariables("$(QKT_LATE)"), "now");
  QKStanUtilShutdown();
}

// With no QKT_FROMREG variable, the value comes from the QORVIK_QKT_FROMREG settings lookup. The
// mixed-case reference shows that the settings key is built from the upper-cased name.
TEST_F(UtilExpand, FallsBackToSettings) {
  EnvVar v("QKT_FROMREG", nullptr);
  EnvVar r("QORVIK_QKT_FROMREG", "registry-value");
  EXPECT_EQ(QKExpandVariables("$(QKT_FromReg)"), "registry-value");
}

// $(RAND) must give a decimal number of at most 2147483646, drawn again for each reference. Eight
// draws must hold at least two distinct values, which shows the result is not cached.
TEST_F(UtilExpand, RandDiffersAndIsNotCached) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string r = QKExpandVariables("$(RAND)");
    EXPECT_TRUE(IsDecimal(r)) << r;
    EXPECT_LE(std::stoll(r), 2147483646LL);
    seen.insert(r);
  }
  EXPECT_GT(seen.size(), 1u);
  // Both references in one string expand to a number, including the lower-case one.
  std::string two = QKExpandVariables("$(RAND)-$(rand)");
  size_t dash = two.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_TRUE(IsDecimal(two.substr(0, dash)));
  EXPECT_TRUE(IsDecimal(two.substr(dash + 1)));
}

// $(NEXT) expects one more than the largest number read from files that match the mask, with NEXT
// standing for the number. With no matching file it gives 1.
TEST_F(UtilExpand, NextNumbersFiles) {
  TempDir d;
  std::string mask = (d.path / "trace$(NEXT).txt").string();
  EXPECT_EQ(QKExpandVariables(mask), (d.path / "trace1.txt").string());
  d.Touch("trace1.txt");
  d.Touch("trace7.txt");
  d.Touch("traceX.txt");     // not a number: counts as 0
  d.Touch("trace12.log");    // does not match the mask
  d.Touch("other9.txt");
  // The matching files are trace1, trace7 and traceX (counted as 0), so the largest is 7 and the
  // result is 8.
  EXPECT_EQ(QKExpandVariables(mask), (d.path / "trace8.txt").string());
  d.Touch("trace10.txt");
  EXPECT_EQ(QKExpandVariables(mask), (d.path / "trace11.txt").string());
  // Through a variable, and with a wildcard of its own in front.
  EnvVar dir("QKT_TRACEDIR", d.path.c_str());
  // The folder comes from a variable, and a lower-case NEXT works the same way.
  EXPECT_EQ(QKExpandVariables("$(QKT_TRACEDIR)/trace$(next).txt"), (d.path / "trace11.txt").string());
  d.Touch("a_trace3.txt");
  // With a leading '*', a_trace3.txt matches too, but 10 stays the largest. The '*' is kept as
  // written in the returned name.
  EXPECT_EQ(QKExpandVariables("$(QKT_TRACEDIR)/*trace$(NEXT).txt"),
            (d.path / "*trace11.txt").string());
}

// The eight "*-" pairs face 60 dashes. The .txt file fails only after many ways of splitting the
// dashes have been tried, and the .log file must yield 7, giving 8.
TEST_F(UtilExpand, NextWithManyWildcardsStaysFastAndTakesTheLongestRuns) {
  TempDir d;
  std::string dashes(60, '-');
  d.Touch("n" + dashes + "7.log");  // matches: the number is 7
  d.Touch("n" + dashes + ".txt");   // never matches, by many ways of trying
  std::string stars;
  for (int i = 0; i < 8; ++i) stars += "*-";
  std::string mask = (d.path / ("n" + stars + "$(NEXT).log")).string();
  EXPECT_EQ(QKExpandVariables(mask), (d.path / ("n" + stars + "8.log")).string());
}

// A run of 400000 '*' must not cost stack depth per character.
TEST_F(UtilExpand, NextAfterAHugeRunOfWildcardsNeedsNoDeepRecursion) {
  TempDir d;
  d.Touch("s5x.txt");
  std::string stars(400000, '*');
  std::string mask = (d.path / ("s" + stars + "x$(NEXT).txt")).string();
  std::string out = QKExpandVariables(mask);
  // The run of "*" takes "5"; the numbered "*" matches nothing there: 0 + 1.
  EXPECT_EQ(out, (d.path / ("s" + stars + "x1.txt")).string());
  // The second mask, built below, has 99 "x*" pairs and then one 'x', so 100 literal x's. This
  // name has 200 x's, the stars take the extra 100, and NEXT reads 3, giving 4. s5x.txt does not
  // match here, because 's' must be followed by 'x'.
  d.Touch("s" + std::string(200, 'x') + "3.txt");
  std::string many;
  for (int i = 0; i < 99; ++i) many += "x*";
  many += "x";
  EXPECT_EQ(QKExpandVariables((d.path / ("s" + many + "$(NEXT).txt")).string()),
            (d.path / ("s" + many + "4.txt")).string());
}

TEST_F(UtilExpand, NextInRelativeMask) {
  TempDir d;
  d.Touch("run5.out");
  fs::path old = fs::current_path();
  // The working folder is switched so that a mask with no folder part is matched against the
  // temporary folder. The old folder is restored after the check.
  fs::current_path(d.path);
  EXPECT_EQ(QKExpandVariables("run$(NEXT).out"), "run6.out");
  fs::current_path(old);
}

// A value that names itself stops after kMaxExpansionDepth levels. Each level adds one 'x', and
// the innermost reference is left as text.
TEST_F(UtilExpand, SelfReferenceTerminates) {
  EnvVar self("QKT_SELF", "x$(QKT_SELF)");
  std::string r = QKExpandVariables("<$(QKT_SELF)>");
  EXPECT_EQ(r, "<" + std::string(size_t(kMaxExpansionDepth), 'x') + "$(QKT_SELF)>");
  // Through each other.
  EnvVar a("QKT_PING", "$(QKT_PONG)");
  EnvVar b("QKT_PONG", "$(QKT_PING)");
  std::string p = QKExpandVariables("$(QKT_PING)!");
  // Which name is left depends on where the depth bound falls, so both results are accepted.
  EXPECT_TRUE(p == "$(QKT_PING)!" || p == "$(QKT_PONG)!") << p;
  // A value that doubles itself stays bounded and fast.
  EnvVar dbl("QKT_DBL", "$(QKT_DBL)$(QKT_DBL)");
  auto t0 = std::chrono::steady_clock::now();
  std::string big = QKExpandVariables("$(QKT_DBL)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // generous for sanitizer builds
  // 2^16 whole "$(QKT_DBL)" references are left at the depth bound.
  EXPECT_EQ(big.size(), (size_t(1) << kMaxExpansionDepth) * 10);
  EXPECT_EQ(big.substr(0, 20), "$(QKT_DBL)$(QKT_DBL)");
  // And one that grows fourfold hits the substitution or size bound.
  EnvVar quad("QKT_QUAD", "$(QKT_QUAD)$(QKT_QUAD)$(QKT_QUAD)$(QKT_QUAD)");
  t0 = std::chrono::steady_clock::now();
  std::string huge = QKExpandVariables("a$(QKT_QUAD)b");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_LE(huge.size(), kMaxExpandedSize + 64);
  EXPECT_EQ(huge.front(), 'a');
  EXPECT_EQ(huge.back(), 'b');
}

// EnvVar objects sit behind unique_ptr because moving them inside the vector would copy them. A
// destroyed copy would restore its variable too early.
TEST_F(UtilExpand, DeepButFiniteChainExpands) {
  // 10 levels of nesting stay well within the bound.
  std::vector<std::unique_ptr<EnvVar>> vars;
  for (int i = 0; i < 10; ++i) {
    // Each level names the next one, and level 9 holds "end".
    std::string v = i == 9 ? "end" : "$(QKT_L" + std::to_string(i + 1) + ")";
    vars.push_back(std::make_unique<EnvVar>("QKT_L" + std::to_string(i), v.c_str()));
  }
  EXPECT_EQ(QKExpandVariables("$(QKT_L0)"), "end");
}

// ---------------------------------------------------------------------------
// Versions and ticks
// ---------------------------------------------------------------------------
TEST(UtilVersion, Numbers) {
  struct Case {
    const char* text;
    int64_t number;
  };
  // Each dotted part takes two decimal places, for up to five parts. For example, 123.456.789
  // gives 123·10^8 + 456·10^6 + 789·10^4 = 12763890000. Parts are trimmed, a non-number counts as
  // 0, a suffix after the digits is dropped, parts after the fifth are ignored, and overflow
  // clamps to INT64_MAX.
  const Case cases[] = {
      {"8.1.7", 801070000},
      {"10.2.0.1.0", 1002000100},
      {"", 0},
      {"9.2", 902000000},
      {"5.0.45-community", 500450000},
      {" 4 . 1 . 22 ", 401220000},
      {"x.1", 1000000},
      {"1..3", 100030000},
      {"1.2.3.4.5.6", 102030405},
      {"99.99.99.99.99", 9999999999},      // more than 32 bits
      {"123.456.789", 12763890000},  // parts are not limited to two digits
      {"21.3.0.0.0", 2103000000},
      {"99999999999999999999999", INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(QKVersionNumber(c.text), c.number) << c.text;
}

TEST(UtilVersion, FileInfoSidecar) {
  TempDir d;
  std::string f = d.Touch("client.so");
  TQKFileVersion v;
  v.description = "stale";
  EXPECT_FALSE(QKFileVersionInfo(f, v));
  EXPECT_EQ(v.description, "");
  EXPECT_EQ(v.formatted, "");
  d.Touch("client.so.version",
          "[VersionInfo]\nFileDescription=Test client\nFileVersion=19.3.0.0.0\n"
          "FixedFileVersion=19.3.2.7\nLegalCopyright=(c) Someone\nComments=https://example.invalid\n"
          "PreRelease=1\n");
  ASSERT_TRUE(QKFileVersionInfo(f, v));
  EXPECT_EQ(v.description, "Test client");
  EXPECT_EQ(v.version, "19.3.0.0.0");
  EXPECT_EQ(v.legalNotice, "(c) Someone");
  EXPECT_EQ(v.comments, "https://example.invalid");
  EXPECT_EQ(v.formatted, "19.3.2 (Build 7) Beta");
  // A missing file also fails and clears the fields.
  EXPECT_FALSE(QKFileVersionInfo((d.path / "missing").string(), v));
  EXPECT_EQ(v.version, "");
}

// The program must describe itself as "Qorvik" and report a build in its formatted text.
TEST(UtilVersion, FileInfoProgramAndSharedObject) {
  TQKFileVersion v;
  ASSERT_TRUE(QKFileVersionInfo(QKProgramFile(), v));
  EXPECT_EQ(v.description, "Qorvik");
  EXPECT_FALSE(v.version.empty());
  EXPECT_NE(v.formatted.find("(Build "), std::string::npos);

  TempDir d;
  std::string real = d.Touch("libclntsh.so.19.1.0.0");
  // For a symlink, the version comes from the name of its target after ".so.", and the description
  // is the name before ".so". A plain .so with neither a version suffix nor a .version file gives
  // false.
  fs::create_symlink(real, d.path / "libclntsh.so");
  ASSERT_TRUE(QKFileVersionInfo((d.path / "libclntsh.so").string(), v));
  EXPECT_EQ(v.description, "libclntsh");
  EXPECT_EQ(v.version, "19.1.0.0");
  EXPECT_EQ(v.formatted, "19.1.0 (Build 0)");
  EXPECT_FALSE(QKFileVersionInfo(d.Touch("libplain.so"), v));
  EXPECT_FALSE(QKFileVersionInfo("", v));
}

TEST(UtilTicks, IntervalAcrossWrap) {
  struct Case {
    uint32_t start, interval, now;
    bool elapsed;
  };
  // Elapsed time is now − start in unsigned 32-bit arithmetic, so the wrap at 2^32 is handled.
  // From 0xFFFFFFF0 to 0x54 is 0x10 + 0x54 = 100 ms. In the last row 4 − 5 wraps to 0xFFFFFFFF,
  // which reaches the interval.
  const Case cases[] = {
      {1000, 500, 1499, false},
      {1000, 500, 1500, true},
      {1000, 0, 1000, true},
      {0xFFFFFF00u, 0x100, 0xFFFFFFFFu, false},
      {0xFFFFFF00u, 0x100, 0, true},          // exactly 256 ms across the wrap
      {0xFFFFFFFFu, 1, 0, true},               // 1 ms (the Part's formula says 0)
      {0xFFFFFFFFu, 2, 0, false},
      {0xFFFFFFF0u, 100, 0x53, false},         // 99 ms
      {0xFFFFFFF0u, 100, 0x54, true},          // 100 ms
      {5, 0xFFFFFFFFu, 4, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QKIntervalElapsed(c.start, c.interval, c.now), c.elapsed)
        << c.start << " + " << c.interval << " at " << c.now;
}

// Without a now argument the current tick count is used. The unsigned cast keeps the difference
// right even if the counter wraps during the sleep.
TEST(UtilTicks, CounterAdvances) {
  uint32_t t0 = QKGetTickCount();
  EXPECT_FALSE(QKIntervalElapsed(t0, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(QKIntervalElapsed(t0, 10));
  EXPECT_GE(uint32_t(QKGetTickCount() - t0), 20u);
}

// ---------------------------------------------------------------------------
// Text routines
// ---------------------------------------------------------------------------
TEST(UtilText, SplitItem) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // Items split on ';' outside quotes and braces and are trimmed of blanks, tabs, CR and LF. ";;"
  // yields an empty item, but a trailing ';' yields none. An unclosed quote or brace keeps the
  // rest of the text as one item.
  const Case cases[] = {
      {"a;b;c", {"a", "b", "c"}},
      {"  a ; b\t;\r\nc  ", {"a", "b", "c"}},
      {"a;;b", {"a", "", "b"}},
      {"a;", {"a"}},
      {"\"x;y\";z", {"\"x;y\"", "z"}},
      {"{p;q};r", {"{p;q}", "r"}},
      {"{a;{b;c}};d", {"{a;{b;c}}", "d"}},
      {"\"{\";x", {"\"{\";x"}},               // a brace counts inside quotes too
      {"k=\"a;b\";m={1;2}", {"k=\"a;b\"", "m={1;2}"}},
      {"\"open;never closed", {"\"open;never closed"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::string_view t(c.text);
    size_t pos = 0;
    std::vector<std::string> got;
    while (pos < t.size()) got.push_back(QKSplitItem(t, pos));
    EXPECT_EQ(got, c.items) << c.text;
    EXPECT_EQ(pos, t.size());
  }
  // Starting at 2 returns "b" and leaves pos on the next item's first character. A start beyond
  // the text returns empty and clamps pos to the length.
  size_t pos = 2;
  EXPECT_EQ(QKSplitItem("a;b;c", pos), "b");
  EXPECT_EQ(pos, 4u);
  pos = 99;
  EXPECT_EQ(QKSplitItem("abc", pos), "");
  EXPECT_EQ(pos, 3u);
}

// QKPosFrom uses 1-based positions, with 0 for not found. A start of 0 or below searches from 1,
// and a start past the end finds nothing. QKLastPos returns a 0-based index, or npos when absent
// or empty.
TEST(UtilText, PosFromAndLastPos) {
  EXPECT_EQ(QKPosFrom("b", "abcabc", 1), 2u);
  EXPECT_EQ(QKPosFrom("b", "abcabc", 3), 5u);
  EXPECT_EQ(QKPosFrom("b", "abcabc", -4), 2u);
  EXPECT_EQ(QKPosFrom("b", "abcabc", 0), 2u);
  EXPECT_EQ(QKPosFrom("c", "abcabc", 6), 6u);
  EXPECT_EQ(QKPosFrom("c", "abcabc", 7), 0u);
  EXPECT_EQ(QKPosFrom("x", "abcabc", 1), 0u);
  EXPECT_EQ(QKPosFrom("", "abc", 1), 0u);
  EXPECT_EQ(QKLastPos("bc", "abcabc"), 4u);
  EXPECT_EQ(QKLastPos("x", "abc"), std::string_view::npos);
  EXPECT_EQ(QKLastPos("", "abc"), std::string_view::npos);
  EXPECT_EQ(QKLastPos("a", ""), std::string_view::npos);
}

// QKWideLength counts UTF-16 units up to the terminator, and 0 for null. QKFixLineBreaks turns
// each lone CR or LF into CR LF and keeps existing pairs, so "\n\r" becomes two pairs.
// QKCompareUInt64 compares as unsigned, so ~0 is the largest value.
TEST(UtilText, WideLengthLineBreaksCompare) {
  EXPECT_EQ(QKWideLength(u"h\u00e9llo"), 5u);
  EXPECT_EQ(QKWideLength(u""), 0u);
  EXPECT_EQ(QKWideLength(nullptr), 0u);
  EXPECT_EQ(QKFixLineBreaks("a\rb\nc\r\nd"), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(QKFixLineBreaks("\n\r"), "\r\n\r\n");
  EXPECT_EQ(QKFixLineBreaks("\r\n\n"), "\r\n\r\n");
  EXPECT_EQ(QKFixLineBreaks(""), "");
  EXPECT_EQ(QKCompareUInt64(0, ~0ull), -1);
  EXPECT_EQ(QKCompareUInt64(~0ull, 1ull << 63), 1);
  EXPECT_EQ(QKCompareUInt64(7, 7), 0);
}

TEST(UtilText, NoCaseComparison) {
  EXPECT_EQ(QKCompareTextNoCase("abc", "ABC"), 0);
  EXPECT_LT(QKCompareTextNoCase("ab", "ABC"), 0);   // a prefix is smaller
  EXPECT_GT(QKCompareTextNoCase("b", "A"), 0);
  EXPECT_LT(QKCompareTextNoCase("a", "_"), 0);  // folded 'A' (65) < '_' (95)
  EXPECT_LT(QKCompareTextNoCase("A", "_"), 0);
  EXPECT_GT(QKCompareTextNoCase("\xC3\xA9", "z"), 0);  // bytes compare unsigned
  EXPECT_NE(QKCompareTextNoCase("\xC3\xA9", "\xC3\x89"), 0);  // only a-z fold
  EXPECT_TRUE(QKSameTextNoCase("Driver", "DRIVER"));
  // Equal text also needs equal length.
  EXPECT_FALSE(QKSameTextNoCase("Driver", "Drivers"));
  EXPECT_EQ(QKUpperAscii("abZ9\xC3\xA9"), "ABZ9\xC3\xA9");
  EXPECT_EQ(QKLowerAscii("ABz9"), "abz9");
}

// The fourth argument limits the search to the first N entries. A limit of 2 leaves &c out, a
// limit of 0 searches nothing, and a limit above the count is cut to the count.
TEST(UtilText, PointerIndex) {
  int a = 0, b = 0, c = 0, x = 0;
  const void* items[] = {&a, &b, &c};
  EXPECT_EQ(QKPointerIndex(items, 3, &c), 2);
  EXPECT_EQ(QKPointerIndex(items, 3, &c, 2), -1);
  EXPECT_EQ(QKPointerIndex(items, 3, &a, 0), -1);
  EXPECT_EQ(QKPointerIndex(items, 3, &x), -1);
  EXPECT_EQ(QKPointerIndex(items, 3, &b, 99), 1);
  EXPECT_EQ(QKPointerIndex(nullptr, 0, &b), -1);
}

TEST(UtilText, SystemErrorText) {
  EXPECT_FALSE(QKSystemErrorText(ENOENT).empty());
  errno = EACCES;
  // With no argument, the text for the current errno is returned.
  EXPECT_EQ(QKSystemErrorText(), QKSystemErrorText(EACCES));
}

// ---------------------------------------------------------------------------
// String list
// ---------------------------------------------------------------------------
TEST(UtilStringList, SortedNoCase) {
  // The list is sorted without case and rejects duplicates. Add returns the new index, or -1 for a
  // duplicate. '_' sorts after the letters because letters compare as upper case.
  TQKStringList l;
  l.Sorted = true;
  l.RejectDuplicates = true;
  for (const char* s : {"delta", "Alpha", "charlie", "BRAVO", "_under", "echo"}) EXPECT_GE(l.Add(s), 0);
  EXPECT_EQ(l.Add("ALPHA"), -1);  // duplicate without case
  ASSERT_EQ(l.Count(), 6);
  const char* order[] = {"Alpha", "BRAVO", "charlie", "delta", "echo", "_under"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(l[i], order[i]);
  int idx = -1;
  EXPECT_TRUE(l.Find("CHARLIE", idx));
  EXPECT_EQ(idx, 2);
  // When Find fails, it still sets the index to the insertion point, so "cat" would go at 2,
  // before charlie.
  EXPECT_FALSE(l.Find("cat", idx));
  EXPECT_EQ(idx, 2);  // insertion point
  EXPECT_EQ(l.IndexOf("Echo"), 4);
  EXPECT_EQ(l.IndexOf("zulu"), -1);
  // A positional insert would break a sorted list's order, so it throws EQKError. Delete out of
  // range throws too.
  EXPECT_THROW(l.Insert(0, "x"), EQKError);
  l.Delete(0);
  EXPECT_EQ(l[0], "BRAVO");
  EXPECT_THROW(l.Delete(10), EQKError);
}

// Case-sensitive order compares bytes, so 'B' (66) precedes 'a' (97). RejectDuplicates is left
// unset, so duplicates are accepted, each with its own object pointer.
TEST(UtilStringList, SortedOrdinalAcceptsDuplicates) {
  TQKStringList l;
  l.Sorted = true;
  l.CaseSensitive = true;
  int o1 = 1, o2 = 2;
  l.Add("b");
  l.Add("B");
  l.Add("a", &o1);
  l.Add("a", &o2);
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l[0], "B");  // ordinal: upper case first
  EXPECT_EQ(l[1], "a");
  EXPECT_EQ(l.Object(1), &o1);  // duplicates keep their order of arrival
  EXPECT_EQ(l.Object(2), &o2);
  EXPECT_EQ(l[3], "b");
  EXPECT_EQ(l.IndexOf("A"), -1);
  EXPECT_EQ(l.IndexOf("a"), 1);
}

// In an unsorted list, SetValue finds the name without case and rewrites the whole line, so
// "Alpha=2" becomes "ALPHA=3". An unknown name is appended as "new=". A line without '=' has an
// empty Name and Value, and IndexOf compares whole lines without case.
TEST(UtilStringList, UnsortedAndValues) {
  TQKStringList l;
  l.Add("zeta=1");
  l.Add("Alpha=2");
  l.Insert(0, "plain");
  l.SetValue("ALPHA", "3");
  l.SetValue("new", "");
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l[0], "plain");
  EXPECT_EQ(l[2], "ALPHA=3");
  EXPECT_EQ(l.Value("alpha"), "3");
  EXPECT_EQ(l.Value("plain"), "");
  EXPECT_EQ(l.Name(1), "zeta");
  EXPECT_EQ(l.Name(0), "");
  EXPECT_EQ(l.ValueFromIndex(1), "1");
  EXPECT_EQ(l[3], "new=");
  EXPECT_EQ(l.IndexOf("ZETA=1"), 1);
  // Sort orders without case, so ALPHA comes before new, plain and zeta.
  l.Sort();
  EXPECT_EQ(l[0], "ALPHA=3");
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

// In a sorted list, SetValue on "b" replaces the "B=1" line in place, so the count stays 2 and the
// order holds.
TEST(UtilStringList, SortedSetValueKeepsOrder) {
  TQKStringList l;
  l.Sorted = true;
  l.RejectDuplicates = true;
  l.SetValue("B", "1");
  l.SetValue("A", "2");
  l.SetValue("b", "3");
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l[0], "A=2");
  EXPECT_EQ(l[1], "b=3");
}

// ---------------------------------------------------------------------------
// Memory pool and exception hook
// ---------------------------------------------------------------------------
TEST(UtilMemPool, AllocFree) {
  // Blocks have the set size. A hundred allocations must be distinct and writable over all 48
  // bytes. Free accepts nullptr, and a size of 0 still yields a non-null block.
  TQKMemPool pool(48);
  EXPECT_EQ(pool.BlockSize(), 48u);
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) {
    void* p = pool.Alloc();
    ASSERT_NE(p, nullptr);
    std::memset(p, i, 48);
    blocks.push_back(p);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (void* p : blocks) pool.Free(p);
  pool.Free(nullptr);
  TQKMemPool zero(0);
  void* z = zero.Alloc();
  EXPECT_NE(z, nullptr);
  zero.Free(z);
}

namespace {
// A global, because the handler is a plain function with no context to write into.
std::string gHandled;
void RecordHandler(const std::exception& e) { gHandled = e.what(); }
}  // namespace

// Without a handler, QKHandleException drops the exception. With one, it passes the current
// exception, and an exception not derived from std::exception arrives as "Unknown exception". The
// handler is reset at the end so later tests see none.
TEST(UtilException, HandleException) {
  gHandled.clear();
  try {
    throw std::runtime_error("nobody listens");
  } catch (...) {
    QKHandleException();
  }
  EXPECT_EQ(gHandled, "");
  QKSetApplicationExceptionHandler(RecordHandler);
  try {
    throw EQKError("shown");
  } catch (...) {
    QKHandleException();
  }
  EXPECT_EQ(gHandled, "shown");
  try {
    throw 42;
  } catch (...) {
    QKHandleException();
  }
  EXPECT_EQ(gHandled, "Unknown exception");
  QKHandleException();  // outside a handler: nothing
  QKSetApplicationExceptionHandler(nullptr);
}

TEST(UtilSecrets, RedactReplacesEveryKnownSecretLongestFirst) {
  // The longest secret is replaced first, so "abcdef" becomes "***" rather than "***def". The
  // empty secret is skipped.
  EXPECT_EQ(QKRedactSecrets("pw=abcdef and abc", {"abc", "abcdef", ""}), "pw=*** and ***");
  EXPECT_EQ(QKRedactSecrets("nothing here", {}), "nothing here");
  EXPECT_EQ(QKRedactSecrets("", {"x"}), "");
}
