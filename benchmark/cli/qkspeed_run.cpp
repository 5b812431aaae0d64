// qkspeed-run: the speed tester without a window. Connects every available
// subject through one connection definition, runs the selected tests with
// repetitions (median and spread per cell, repetitions interleaved over the
// subjects), checks the data of every cell against the floor subject, prints
// a context block and the results table, and writes CSV, XML and JSON.
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/QKSpeedBase.h"
#include "benchmark/QKSpeedCmdLine.h"
#include "benchmark/QKSpeedDemoDefs.h"
#include "benchmark/QKSpeedGenData.h"
#include "stan/nzQKStanUtil.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "benchmark/QKSpeedReg.h"
#include "benchmark/QKSpeedVerify.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanIntf.h"

using namespace qk;

namespace {

// Printed as is by --help. Arguments that do not begin with "--" are not parsed here but handed to
// the switch reader, so the switch section describes that reader's syntax, not ParseArgs.
constexpr const char* kUsage = R"(Usage: qkspeed-run [switches] [options]

Runs the Qorvik Speed Tester's six tests (fetch one and all rows of a table,
with and without long text; single-row and array inserts) through every data
access library available on this machine, against one connection definition.
Prints a context block and the results table (seconds, median of the
repetitions, spread, ratio to the floor subject) on standard output and a
progress bar on standard error.

The tester's switches (begin with "-" or "/"; value after ":", "=" or a blank;
a switch without a value has the value 1; names ignore case):
  -N            connect every subject (implied by any run switch)
  -C <n>        grid column n: subject n-2 (default 2, the "Times" column)
  -R <n>        grid row n: test n-1 (default 2, the first test)
  -S            run the cell at -C/-R
  -D            run the column of -C (one subject, every test)
  -T            run the row of -R (one test, every subject)
  -A            run everything (the default when no run switch is given)
  Only the first of S, D, T, A (in that order) whose value is 1 runs.

Options:
  --def NAME         connection definition (default SQLite_Demo)
  --defs FILE        definitions file (default $(QKHOME)/DB/QKDemoConnections.ini;
                     created with the demo definitions when absent, mode 0600;
                     QKHOME defaults to $XDG_DATA_HOME/qorvik or ~/.local/share/qorvik)
  --tests LIST       tests to run, comma-separated: numbers 1-6, names or class names
  --subjects LIST    subjects to run, comma-separated: numbers, names or class names
  --times T=N        iteration count of test T (number, name or class); repeatable
  --scale F          multiply every iteration count by F (at least 1 iteration)
  --reps N           repetitions of every cell (default 3); the table shows the median
  --csv FILE         write the results table as CSV (the tester's export format)
  --xml FILE         write the results table as XML (the tester's export format)
  --json FILE        write results, every repetition and the context as JSON
  --prepare          create the benchmark tables when absent and fill them when their
                     row counts differ from --categories / --products
  --generate         empty and refill both tables
  --categories N     rows of QKQA_Categories to generate (default 200)
  --products K       thousands of rows of QKQA_Products to generate (default 200)
  --seed S           seed of the generated data (reproducible rows)
  --no-verify        do not check the data read and written by the cells
  --no-progress      no progress bar
  --list             list tests, subjects (with availability) and definitions, then exit
  --help             this text

Cells show seconds ("0.0000") of all iterations of the cell, "---" for a pair
that is excluded, "Class: message" when the cell failed, and "wrong data: ..."
when the data read or written differ from the floor subject's (hand-written
ODBC). Exit status: 0 when every cell that ran has a time, 1 when some cell
failed, 2 for a usage or set-up error.
)";

// Options as parsed from the command line, holding their defaults until an option overrides them;
// the run switches themselves are kept raw in partArgs.
struct TOptions {
  std::string def = "SQLite_Demo";
  std::string defsFile;
  std::vector<std::string> tests, subjects;
  std::vector<std::pair<std::string, int>> times;
  double scale = 1.0;
  int reps = 3;
  std::string csv, xml, json;
  bool prepare = false, generate = false;
  int categories = 200, products = 200;
  bool seeded = false;
  uint64_t seed = 0;
  bool verify = true, progress = true, list = false, help = false;
  // Every argument not starting with "--", in order, including the values of switches such as the
  // "3" of "-C 3".
  std::vector<std::string> partArgs;  // everything handed to the switch reader
};

// Exit status 2 is the usage or set-up error that the help text promises.
[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "qkspeed-run: " << why << "\n(see qkspeed-run --help)\n";
  std::exit(2);
}

// Splits on every comma and keeps empty items between commas but drops a trailing empty one:
// "a,,b" gives "a", "", "b"; "a," gives "a"; "" gives nothing, which leaves the option as if it
// were not given.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> r;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      r.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) r.push_back(cur);
  return r;
}

// The whole string must be a number: "3x", "" and " 3" all end in Usage, and for unsigned types so
// does "-1".
template <typename T>
T ParseNumber(const std::string& opt, const std::string& v) {
  T r{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
  if (ec != std::errc() || p != v.data() + v.size()) Usage(opt + ": '" + v + "' is not a valid number");
  return r;
}

// Single pass over argv; a value is either after "=" in the same argument or the next argument,
// which need() consumes even when it starts with "--" ("--def --list" sets def to "--list").
TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      o.partArgs.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    // Splits at the first "=", so "--times=A=5" gives name "--times" and value "A=5".
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    // Returns the inline value when there is one, otherwise advances i so that the loop skips the
    // consumed value.
    auto need = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) Usage(name + " needs a value");
      return args[++i];
    };
    if (name == "--help") o.help = true;
    else if (name == "--list") o.list = true;
    else if (name == "--def") o.def = need();
    else if (name == "--defs") o.defsFile = need();
    else if (name == "--tests") o.tests = SplitList(need());
    else if (name == "--subjects") o.subjects = SplitList(need());
    else if (name == "--times") {
      const std::string v = need();
      // The last "=" separates the count, so a test key that itself contains "=" still works:
      // "A=B=5" gives key "A=B" and 5.
      const size_t eq = v.rfind('=');
      if (eq == std::string::npos) Usage("--times wants TEST=N");
      // Entries are kept in order and applied later in that order, so a second --times for the
      // same test wins.
      o.times.emplace_back(v.substr(0, eq), ParseNumber<int>("--times", v.substr(eq + 1)));
    } else if (name == "--scale") {
      const std::string v = need();
      char* end = nullptr;
      // strtod must consume the whole string; !(o.scale > 0) rejects zero, negatives and NaN
      // alike.
      o.scale = std::strtod(v.c_str(), &end);
      if (!end || *end || !(o.scale > 0)) Usage("--scale: '" + v + "' is not a positive number");
    } else if (name == "--reps") {
      o.reps = ParseNumber<int>("--reps", need());
      if (o.reps < 1) Usage("--reps must be at least 1");
    } else if (name == "--csv") o.csv = need();
    else if (name == "--xml") o.xml = need();
    else if (name == "--json") o.json = need();
    else if (name == "--prepare") o.prepare = true;
    else if (name == "--generate") o.generate = true;
    else if (name == "--categories") o.categories = ParseNumber<int>("--categories", need());
    else if (name == "--products") o.products = ParseNumber<int>("--products", need());
    else if (name == "--seed") { o.seed = ParseNumber<uint64_t>("--seed", need()); o.seeded = true; }
    else if (name == "--no-verify") o.verify = false;
    else if (name == "--no-progress") o.progress = false;
    else Usage("unknown option " + name);
  }
  // Checked after the loop, so the order of options does not matter; zero rows are allowed.
  if (o.categories < 0 || o.products < 0) Usage("--categories and --products must not be negative");
  return o;
}

// Byte-wise comparison folding ASCII case; the cast to unsigned char keeps tolower defined for
// bytes above 0x7F.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// A test or subject by 1-based number, display name or class name; -1.
template <typename Name, typename Cls>
int FindIndex(const std::string& key, int count, Name name, Cls cls) {
  // A key that parses completely as an integer is only ever taken as a number: "7" with six tests
  // gives -1 without trying the names.
  int n = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (ec == std::errc() && p == key.data() + key.size()) return n >= 1 && n <= count ? n - 1 : -1;
  for (int i = 0; i < count; ++i)
    if (SameNoCase(key, name(i)) || SameNoCase(key, cls(i))) return i;
  return -1;
}

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

std::string OSName() {
  // The last PRETTY_NAME line wins; surrounding quotes are stripped. When the file cannot be read
  // the loop does not run and the kernel's system name stands in.
  std::string pretty;
  std::ifstream in("/etc/os-release");
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("PRETTY_NAME=", 0) == 0) {
      pretty = l.substr(12);
      // Assumes the closing quote is the last character, as the opening one is the first.
      if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
    }
  utsname u{};
  uname(&u);
  // Result has the form "<pretty name>, <sysname> <release>".
  return (pretty.empty() ? std::string(u.sysname) : pretty) + ", " + u.sysname + " " + u.release;
}

// Takes the first "model name" line only, so one model is reported even on machines with several
// sockets; the substring starts two past the colon to skip ": ".
std::string CPUModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("model name", 0) == 0) {
      const size_t c = l.find(':');
      return c == std::string::npos ? std::string() : l.substr(c + 2);
    }
  return {};
}

// Local time with its UTC offset, e.g. "... 14:03:22 +0100", so runs from different zones can be
// compared.
std::string NowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// Escapes quote, backslash and control bytes; bytes of 0x80 and above pass through unchanged, so
// UTF-8 text stays UTF-8.
std::string JsonText(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          r += b;
        } else {
          r += char(c);
        }
    }
  }
  return r + "\"";
}

// Always a point as decimal separator, so the text is valid in JSON whatever the format settings.
std::string Seconds(double s) { return QKSpeedFormatSeconds(s, '.'); }

// ---------------------------------------------------------------------------
// Progress bar
// ---------------------------------------------------------------------------
class TProgress {
 public:
  // tty_ decides between rewriting one line with "\r" and printing one line per update for logs.
  TProgress(bool on) : on_(on), tty_(isatty(2)) {}
  void Set(int64_t done, int64_t total, const std::string& what) {
    if (!on_) return;
    // Percentage clamped to 100; an empty total counts as finished. Example: 250 of 1000 steps
    // gives 25.
    const int pct = total > 0 ? int(std::min<int64_t>(100, done * 100 / total)) : 100;
    // Redraws only when the percentage or the label changed.
    if (pct == last_ && what == lastWhat_) return;
    // Without a terminal only a new tens digit prints (23 to 29 is silent, 30 prints), label
    // changes included, so a log gets about eleven lines per bar; the first call after Done always
    // prints because last_ is -1.
    if (!tty_ && pct / 10 == last_ / 10 && last_ >= 0) return;
    last_ = pct;
    lastWhat_ = what;
    constexpr int kWidth = 30;
    // 25% gives 25 * 30 / 100 = 7 '#' followed by 23 '.'.
    std::string bar(size_t(pct * kWidth / 100), '#');
    bar.resize(kWidth, '.');
    std::string line = "[" + bar + "] " + std::to_string(pct) + "%  " + what;
    if (tty_) {
      // Pads with blanks to the longest line drawn so far, so a shorter label fully overwrites the
      // previous one.
      if (line.size() < width_) line.append(width_ - line.size(), ' ');
      width_ = line.size();
      std::fprintf(stderr, "\r%s", line.c_str());
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }
  // Blanks the terminal line and resets last_ so the next bar starts fresh; without a terminal
  // nothing is printed.
  void Done() {
    if (on_ && tty_ && width_) std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
    width_ = 0;
    last_ = -1;
  }

 private:
  bool on_, tty_;
  int last_ = -1;
  std::string lastWhat_;
  size_t width_ = 0;
};

// ---------------------------------------------------------------------------
// Per-cell results over the repetitions
// ---------------------------------------------------------------------------
struct TCellRuns {
  bool selected = false;
  // Only repetitions with positive ticks; a failed or zero-tick repetition adds nothing.
  std::vector<int64_t> ticks;  // successful repetitions
  std::string error;           // first failure
  // The data check of the last successful repetition.
  TQKSpeedDataCheck check;
  // Set after the last repetition from ticks; they stay 0 when no repetition succeeded.
  int64_t median = 0, min = 0, max = 0;
};

// Takes a copy so that sorting leaves the cell's runs in run order for the JSON. With an even
// count it averages the middle two in integer ticks: 10, 20, 30, 41 gives 25. Callers pass a
// non-empty vector.
int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Works through its own hand-written ODBC connection, independent of the subjects, and creates the
// tables first so the row counts below have tables to count.
void GenerateData(const TOptions& o, const TQKSpeedConnectionDef& def, TProgress& progress) {
  TQKSpeedRawODBCConnection conn;
  conn.Open(def);
  TQKSpeedRawODBCGenSession s(conn);
  for (const std::string& t : QKSpeedCreateTables(s)) std::cerr << "qkspeed-run: created table " << t << "\n";
  TQKSpeedGenOptions g;
  g.seeded = o.seeded;
  g.seed = o.seed;
  const int64_t cats = s.CountRows("QKQA_Categories");
  // Categories are refilled when --generate is given or the row count differs from --categories,
  // so --prepare on a matching table does nothing.
  if (o.generate || cats != o.categories) {
    std::cerr << "qkspeed-run: generating " << o.categories << " categories\n";
    QKSpeedGenCategories(s, o.categories, g, [&](int p) {
      progress.Set(p, 100, "generating QKQA_Categories");
    });
    progress.Done();
  }
  const int64_t prods = s.CountRows("QKQA_Products");
  // --products counts thousands, so 200 means 200000 rows are compared and generated.
  if (o.generate || prods != int64_t(o.products) * 1000) {
    std::cerr << "qkspeed-run: generating " << int64_t(o.products) * 1000 << " products\n";
    // With a fixed seed the products use seed + 1, so the two tables do not draw the same stream
    // yet stay reproducible.
    if (g.seeded) g.seed += 1;  // a stream of its own
    QKSpeedGenProducts(s, o.products, g, [&](int p) { progress.Set(p, 100, "generating QKQA_Products"); });
    progress.Done();
  }
}

}  // namespace

// Order of set-up: options, switches, library and definitions, subjects, selection, data,
// connection, repetitions, then the table and the files.
int main(int argc, char** argv) {
  // Drivers allocate and free a buffer per long value (100-200 KB here).
  // With glibc's defaults such blocks are mapped and unmapped each time and
  // page-faulted back, and the first repetitions pay for the threshold to
  // adapt: keep large blocks in the heap for every subject alike.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Freed memory at the top of the heap goes back to the system only above 256 MB, so the kept
  // blocks are not trimmed between cells either.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  TOptions o = ParseArgs(argc, argv);
  // Handled before anything touches the library or the definitions file, so --help works on a
  // machine without them.
  if (o.help) {
    std::cout << kUsage;
    return 0;
  }
  TQKSpeedSwitchPlan plan;
  try {
    // A switch error becomes a usage error with exit status 2.
    plan = QKSpeedReadSwitches(o.partArgs);
  } catch (const std::exception& e) {
    Usage(e.what());
  }

  // Home and library come before the definitions file name is taken, whose default the usage text
  // places under QKHOME.
  QKSpeedSetHome();
  QKStanDefRegister();
  QKLibraryStart();
  const std::string defsFile = o.defsFile.empty() ? QKSpeedDemoDefinitionsFile() : o.defsFile;
  try {
    // Adds the demo definitions that are absent from the file and reports each name added; any
    // failure stops with status 2.
    const std::vector<std::string> added =
        QKSpeedEnsureDemoDefinitions(defsFile, QKSpeedReadTestBedSettings(QKSpeedTestBedSettingsFile()));
    for (const std::string& n : added) std::cerr << "qkspeed-run: added definition " << n << " to " << defsFile << "\n";
  } catch (const std::exception& e) {
    std::cerr << "qkspeed-run: " << QKExceptionDisplayText(e) << "\n";
    return 2;
  }

  // The catalogue with the subjects this machine can run.
  std::vector<std::string> skipped;
  // Subjects that cannot run here are dropped from the catalogue and described in skipped, so
  // every subject index below refers to an available subject.
  const std::vector<TQKSpeedSubjectEntry> subjects = QKSpeedAvailableSubjects(QKSpeedSubjectTable(), &skipped);
  TQKSpeedTestManager m;
  QKSpeedRegisterCatalogue(m, subjects);
  m.SetVerifyData(o.verify);
  m.SetConnectionDefLookup(QKSpeedDefaultConnectionDefLookup(defsFile));
  m.SetConnectionDefName(o.def);
  // -1 when the floor subject is not available; every later use of floor checks for that.
  const int floor = m.IndexOfDataSet(QKSpeedFloorSubject());

  // Lists before --scale and --times are applied, so the iteration counts shown are the registered
  // ones.
  if (o.list) {
    std::cout << "Tests:\n";
    for (int t = 0; t < m.TestCount(); ++t)
      std::cout << "  " << t + 1 << ". " << m.Tests(t)->GetName() << " (" << m.Tests(t)->ClassName() << ", "
                << m.TestTimes(t) << " iterations)\n";
    std::cout << "Subjects available here:\n";
    for (int s = 0; s < m.DataSetCount(); ++s)
      std::cout << "  " << s + 1 << ". " << m.DataSets(s)->GetName() << " (" << m.DataSets(s)->ClassName()
                << "): " << m.DataSets(s)->GetDescription() << "\n";
    for (const std::string& s : skipped) std::cout << "  not available: " << s << "\n";
    std::cout << "Definitions file: " << defsFile << "\n";
    return 0;
  }
  for (const std::string& s : skipped) std::cerr << "qkspeed-run: subject not available: " << s << "\n";

  // Iteration counts.
  auto testName = [&](int i) { return m.Tests(i)->GetName(); };
  auto testCls = [&](int i) { return std::string(m.Tests(i)->ClassName()); };
  auto dsName = [&](int i) { return m.DataSets(i)->GetName(); };
  auto dsCls = [&](int i) { return std::string(m.DataSets(i)->ClassName()); };
  // Rounds to the nearest and keeps at least one iteration: 1000 x 0.25 gives 250, 1000 x 0.0004
  // gives 0.9, truncated to 0, raised to 1.
  if (o.scale != 1.0)
    for (int t = 0; t < m.TestCount(); ++t)
      m.SetTestTimes(t, std::max(1, int(double(m.TestTimes(t)) * o.scale + 0.5)));
  // Applied after scaling, so an explicit count is used as given.
  for (const auto& [key, n] : o.times) {
    const int t = FindIndex(key, m.TestCount(), testName, testCls);
    if (t < 0) Usage("--times: no test \"" + key + "\"");
    m.SetTestTimes(t, n);
  }

  // The selection: the switches, narrowed by --tests / --subjects.
  std::vector<bool> selTest(size_t(m.TestCount()), true), selDs(size_t(m.DataSetCount()), true);
  // Clears the vector and sets the one index; an index out of range would leave nothing selected,
  // which is why both callers check it first.
  auto only = [](std::vector<bool>& v, int i) {
    std::fill(v.begin(), v.end(), false);
    if (i >= 0 && size_t(i) < v.size()) v[size_t(i)] = true;
  };
  using TRun = TQKSpeedSwitchPlan::TRun;
  // plan.column + 1 in the message is the grid column number as the user wrote it.
  if (plan.run == TRun::single || plan.run == TRun::dataSet) {
    if (plan.DataSetIndex() < 0 || plan.DataSetIndex() >= m.DataSetCount())
      Usage("switch C: column " + std::to_string(plan.column + 1) + " is not a subject column");
    only(selDs, plan.DataSetIndex());
  }
  if (plan.run == TRun::single || plan.run == TRun::test) {
    if (plan.TestIndex() < 0 || plan.TestIndex() >= m.TestCount())
      Usage("switch R: row " + std::to_string(plan.row + 1) + " is not a test row");
    only(selTest, plan.TestIndex());
  }
  if (!o.tests.empty()) {
    std::vector<bool> v(selTest.size(), false);
    for (const std::string& k : o.tests) {
      const int t = FindIndex(k, m.TestCount(), testName, testCls);
      if (t < 0) Usage("--tests: no test \"" + k + "\"");
      // Copies the switch selection instead of setting true, so --tests only narrows what the
      // switches chose; naming a test twice is harmless.
      v[size_t(t)] = selTest[size_t(t)];
    }
    selTest = v;
  }
  if (!o.subjects.empty()) {
    std::vector<bool> v(selDs.size(), false);
    for (const std::string& k : o.subjects) {
      const int s = FindIndex(k, m.DataSetCount(), dsName, dsCls);
      if (s < 0) Usage("--subjects: no subject \"" + k + "\" available");
      // Same intersection for subjects: a subject outside the switch column stays out even when
      // named.
      v[size_t(s)] = selDs[size_t(s)];
    }
    selDs = v;
  }

  TProgress progress(o.progress);

  // Data set-up through the floor's connection.
  TQKSpeedConnectionDefPtr def;
  try {
    // A missing definition is thrown as an error and ends in status 2 through the handler below.
    def = QKSpeedDefaultConnectionDefLookup(defsFile)(o.def);
    if (!def) QKThrowError({"Stan", "Def"}, {o.def}, ecDefNotFound);
    // Without --subjects, a subject whose driver is fixed runs only on the
    // definitions of that driver (the SQL Server subject on MSSQL ones).
    if (o.subjects.empty()) {
      const std::string driver = def->Param("DriverID");
      for (int s = 0; s < m.DataSetCount(); ++s) {
        const std::string fixed = m.DataSets(s)->FixedDriverID();
        if (selDs[size_t(s)] && !fixed.empty() && !QKSameTextNoCase(fixed, driver)) {
          selDs[size_t(s)] = false;
          std::cerr << "qkspeed-run: subject left out: " << m.DataSets(s)->GetName() << ": it runs on " << fixed
                    << " definitions, " << o.def << " is " << (driver.empty() ? "without a DriverID" : driver)
                    << "\n";
        }
      }
    }
    // Data set-up happens before the subjects connect, and only with --prepare or --generate.
    if (o.prepare || o.generate) GenerateData(o, *def, progress);
  } catch (const std::exception& e) {
    // Clears a half-drawn bar so the error message starts on a clean line.
    progress.Done();
    std::cerr << "qkspeed-run: " << QKExceptionDisplayText(e) << "\n";
    return 2;
  }

  // Connect (errors go to standard error; the cells of that subject fail).
  m.OnError = [](TQKSpeedTestManager*, const std::exception& e) {
    std::cerr << "qkspeed-run: " << QKExceptionDisplayText(e) << "\n";
  };
  try {
    m.Connect();
  } catch (const std::exception& e) {
    std::cerr << "qkspeed-run: " << QKExceptionDisplayText(e) << "\n";
    return 2;
  }
  // Cleared before the runs so cell errors are not printed twice.
  m.OnError = nullptr;  // cell errors are shown in the table
  // After this, Instances(s, t) is null for each excluded pair, which later shows "---" and
  // "excluded".
  m.BuildMatrix();

  // Repetitions, interleaved: every selected cell once per repetition.
  const int T = m.TestCount(), S = m.DataSetCount();
  std::vector<TCellRuns> cells(size_t(T * S));
  int64_t total = 0;
  for (int s = 0; s < S; ++s)
    for (int t = 0; t < T; ++t)
      if (selDs[size_t(s)] && selTest[size_t(t)]) {
        cells[size_t(t + s * T)].selected = true;
        // Total steps for the progress bar: the iteration counts of all selected cells, negative
        // counts taken as 0, then multiplied by the repetitions.
        if (TQKSpeedCustomTest* inst = m.Instances(s, t)) total += std::max(0, inst->Times());
      }
  total *= o.reps;
  int64_t before = 0;
  std::string what;
  // The bar shows steps of finished cells (before) plus those done in the running cell.
  m.OnProgress = [&](TQKSpeedTestManager* mm, TQKSpeedCustomTest*, int) {
    progress.Set(before + mm->StepsDone(), total, what);
  };
  // Each repetition runs every selected cell once, subject by subject, before the next repetition
  // starts, so a slow spell of the machine is spread over the subjects.
  for (int r = 0; r < o.reps; ++r) {
    for (int s = 0; s < S; ++s) {
      for (int t = 0; t < T; ++t) {
        if (!cells[size_t(t + s * T)].selected || !m.Instances(s, t)) continue;
        what = "rep " + std::to_string(r + 1) + "/" + std::to_string(o.reps) + "  " + dsName(s) + ": " + testName(t);
        progress.Set(before, total, what);
        m.Run(m.Tests(t), m.DataSets(s));
        // Advances by the full iteration count even when the cell stopped early, so the bar stays
        // aligned with total.
        before += std::max(0, m.Instances(s, t)->Times());
      }
    }
    // Marks this repetition's wrong cells before the loop below reads each cell's ticks and text,
    // so the marks are part of what it records.
    if (o.verify) QKSpeedMarkWrongData(m, floor);
    for (int s = 0; s < S; ++s)
      for (int t = 0; t < T; ++t) {
        TCellRuns& c = cells[size_t(t + s * T)];
        TQKSpeedCustomTest* inst = m.Instances(s, t);
        if (!c.selected || !inst) continue;
        // A negative tick count is a failure; only the first failure's text is kept, and any
        // failure in any repetition makes the cell fail below even when other repetitions
        // succeeded.
        if (inst->Ticks() < 0) {
          if (c.error.empty()) c.error = inst->GetResultText();
        } else if (inst->Ticks() > 0) {
          c.ticks.push_back(inst->Ticks());
          c.check = inst->DataCheck();
        }
      }
  }
  progress.Done();
  m.OnProgress = nullptr;

  // The median (or the first failure) becomes each cell's result.
  bool anyFailed = false;
  for (int s = 0; s < S; ++s)
    for (int t = 0; t < T; ++t) {
      TCellRuns& c = cells[size_t(t + s * T)];
      TQKSpeedCustomTest* inst = m.Instances(s, t);
      if (!c.selected || !inst) continue;
      if (!c.error.empty()) {
        inst->SetResult(-1, c.error);
        anyFailed = true;
      } else if (!c.ticks.empty()) {
        c.median = Median(c.ticks);
        c.min = *std::min_element(c.ticks.begin(), c.ticks.end());
        c.max = *std::max_element(c.ticks.begin(), c.ticks.end());
        // The median is written back into the instance, so the CSV and XML exports carry it
        // instead of the last repetition's time.
        inst->SetResult(c.median, {});
      }
    }

  // Context.
  std::vector<std::pair<std::string, std::string>> ctx;
  char host[256] = {};
  // One byte short of the zeroed buffer, so the name stays terminated even when gethostname
  // truncates it.
  gethostname(host, sizeof host - 1);
  utsname u{};
  uname(&u);
  ctx.emplace_back("Program", std::string("qkspeed-run, Qorvik ") + QK_VERSION_TEXT);
  ctx.emplace_back("Date", NowText());
  ctx.emplace_back("Machine", std::string(host) + " (" + u.machine + ")");
  ctx.emplace_back("CPUs", std::to_string(std::thread::hardware_concurrency()) + " x " + CPUModel());
  ctx.emplace_back("OS", OSName());
  ctx.emplace_back("Definition", o.def + " (DriverID " + (def ? def->Param("DriverID") : std::string()) + ")");
  for (int s = 0; s < S; ++s) {
    if (!selDs[size_t(s)]) continue;
    // Each subject's connection details go in with the subject's name appended to the key, so keys
    // stay apart between subjects.
    for (const auto& [k, v] : m.DataSets(s)->DescribeConnection(m.Connections(s)))
      ctx.emplace_back(k + " (" + dsName(s) + ")", v);
  }
  ctx.emplace_back("Repetitions", std::to_string(o.reps) + " per cell, interleaved; median shown, ±: (max - min) / 2 / median");
  ctx.emplace_back("Data checks", o.verify ? "on (against " + (floor >= 0 ? dsName(floor) : std::string("none")) + ")" : "off");
  // Disconnects only after the context is collected, because DescribeConnection reads the open
  // connections.
  m.Disconnect();

  size_t keyWidth = 0;
  for (const auto& kv : ctx) keyWidth = std::max(keyWidth, kv.first.size());
  // Aligns values two blanks past the longest key: with a 12-character longest key, "OS:" is
  // followed by 12 blanks.
  for (const auto& [k, v] : ctx) std::cout << k << ":" << std::string(keyWidth + 2 - k.size(), ' ') << v << "\n";
  std::cout << "\n";

  // The table: tests as rows, subjects as columns.
  std::vector<std::vector<std::string>> grid;
  // One column per selected subject after the test name and its iteration count.
  std::vector<std::string> head{"Test", "Times"};
  for (int s = 0; s < S; ++s)
    if (selDs[size_t(s)]) head.push_back(dsName(s));
  grid.push_back(head);
  for (int t = 0; t < T; ++t) {
    if (!selTest[size_t(t)]) continue;
    std::vector<std::string> row{testName(t), std::to_string(m.TestTimes(t))};
    for (int s = 0; s < S; ++s) {
      if (!selDs[size_t(s)]) continue;
      const TCellRuns& c = cells[size_t(t + s * T)];
      TQKSpeedCustomTest* inst = m.Instances(s, t);
      if (!inst) { row.push_back("---"); continue; }
      // Starts with the instance's own text (an error, "wrong data: ..." or a time) and replaces
      // it only when the cell has a median.
      std::string text = inst->GetResultText(TQKFormatSettings{});
      if (inst->Ticks() > 0 && c.median > 0) {
        text = Seconds(double(c.median) / double(inst->Frequency()));
        // Half the range as a percentage of the median, truncated: median 2000, min 1900, max 2100
        // gives 200 * 100 / 2000 / 2 = "±5%"; shown only with more than one successful run.
        if (c.ticks.size() > 1) text += " ±" + std::to_string(int((c.max - c.min) * 100 / c.median / 2)) + "%";
        if (floor >= 0 && s != floor) {
          const TCellRuns& f = cells[size_t(t + floor * T)];
          if (f.median > 0) {
            char b[32];
            // Ratio to the floor's median of the same test: 3000 against 2000 ticks gives "
            // (1.50x)"; skipped in the floor's own column and when the floor has no median.
            std::snprintf(b, sizeof b, " (%.2fx)", double(c.median) / double(f.median));
            text += b;
          }
        }
      }
      row.push_back(text);
    }
    grid.push_back(row);
  }
  std::vector<size_t> w(head.size(), 0);
  for (const auto& r : grid)
    for (size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], r[i].size());
  for (size_t k = 0; k < grid.size(); ++k) {
    std::string line;
    for (size_t i = 0; i < grid[k].size(); ++i) {
      const std::string& v = grid[k][i];
      // Only the Times column is right-aligned, and not in the header; the last column gets no
      // trailing blanks.
      const bool right = i == 1 && k > 0;
      std::string pad(w[i] - v.size(), ' ');
      line += (i ? "  " : "") + (right ? pad + v : v + (i + 1 < grid[k].size() ? pad : std::string()));
    }
    std::cout << line << "\n";
    if (k == 0) {
      // The rule spans every column plus two blanks between columns, the width of a full row.
      size_t total = 0;
      for (size_t x : w) total += x + 2;
      std::cout << std::string(total - 2, '-') << "\n";
    }
  }
  // The footnote appears only when the floor's column is in the table, where the ratios can refer
  // to it.
  if (floor >= 0 && selDs[size_t(floor)])
    std::cout << "\nSeconds for all iterations of a cell; (n.nnx) is the ratio to " << dsName(floor)
              << ", the floor.\n";

  // Files.
  int rc = anyFailed ? 1 : 0;
  try {
    const TQKFormatSettings fs{};
    // Each requested file is written with default format settings from the median results stored
    // above.
    if (!o.csv.empty()) QKSpeedExportResults(m, o.csv, fs);
    if (!o.xml.empty()) QKSpeedExportResults(m, o.xml, fs);
    // Built in memory and written in one go; tests and subjects are listed in full, selected or
    // not, and cells cover every pair with a status.
    if (!o.json.empty()) {
      std::ostringstream j;
      j << "{\n  \"context\": {";
      for (size_t i = 0; i < ctx.size(); ++i)
        j << (i ? "," : "") << "\n    " << JsonText(ctx[i].first) << ": " << JsonText(ctx[i].second);
      j << "\n  },\n  \"tests\": [";
      for (int t = 0; t < T; ++t)
        j << (t ? "," : "") << "\n    {\"name\": " << JsonText(testName(t)) << ", \"class\": " << JsonText(testCls(t))
          << ", \"times\": " << m.TestTimes(t) << "}";
      j << "\n  ],\n  \"subjects\": [";
      for (int s = 0; s < S; ++s)
        j << (s ? "," : "") << "\n    {\"name\": " << JsonText(dsName(s)) << ", \"class\": " << JsonText(dsCls(s))
          << ", \"description\": " << JsonText(m.DataSets(s)->GetDescription()) << ", \"floor\": "
          << (s == floor ? "true" : "false") << "}";
      j << "\n  ],\n  \"cells\": [";
      bool first = true;
      for (int s = 0; s < S; ++s)
        for (int t = 0; t < T; ++t) {
          const TCellRuns& c = cells[size_t(t + s * T)];
          TQKSpeedCustomTest* inst = m.Instances(s, t);
          // "excluded" for pairs without an instance, "not run" for those outside the selection,
          // "ok" for a positive tick count, otherwise "failed".
          std::string status = !inst ? "excluded" : !c.selected ? "not run" : inst->Ticks() > 0 ? "ok" : "failed";
          // A cell whose first recorded failure is a data check reports "wrong data" rather than a
          // plain failure.
          if (status == "failed" && c.error.rfind("wrong data:", 0) == 0) status = "wrong data";
          j << (first ? "" : ",") << "\n    {\"test\": " << JsonText(testName(t)) << ", \"subject\": "
            << JsonText(dsName(s)) << ", \"status\": " << JsonText(status) << ", \"text\": "
            << JsonText(inst ? inst->GetResultText(TQKFormatSettings{}) : "---");
          if (inst && !c.ticks.empty()) {
            const double f = double(inst->Frequency());
            j << ", \"median\": " << Seconds(double(c.median) / f) << ", \"min\": " << Seconds(double(c.min) / f)
              << ", \"max\": " << Seconds(double(c.max) / f) << ", \"runs\": [";
            // The individual runs are raw doubles in the stream's default six significant digits,
            // unlike median, min and max, which use Seconds.
            for (size_t k = 0; k < c.ticks.size(); ++k) j << (k ? ", " : "") << double(c.ticks[k]) / f;
            j << "]";
          }
          // Present only when the cell's last successful repetition had a data check.
          if (c.check.kind != TQKSpeedDataCheck::TKind::none) j << ", \"check\": " << JsonText(QKSpeedDataCheckText(c.check));
          j << "}";
          first = false;
        }
      j << "\n  ]\n}\n";
      // Binary mode so the "\n" line ends are written unchanged.
      std::ofstream out(o.json, std::ios::binary);
      out << j.str();
      // Checked after writing, so both a failed open and a failed write end in the error and
      // status 2.
      if (!out) throw EQKSpeedFileError("Cannot write file \"" + o.json + "\"");
    }
  } catch (const std::exception& e) {
    std::cerr << "qkspeed-run: " << QKExceptionDisplayText(e) << "\n";
    rc = 2;
  }
  // Stops the library started before the catalogue was built, after the files are written.
  QKLibraryStop();
  return rc;
}
