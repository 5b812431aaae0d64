/*
 * Implements a speed-test framework: helper arithmetic, random-number and formatting functions,
 * lookup of connection definitions, timed test base classes, a manager that runs a test-by-dataset
 * matrix, and export of the results to CSV or XML files. Tests and datasets are registered first,
 * then BuildMatrix creates one instance per non-excluded cell. Connect looks up the connection
 * definition and connects each dataset's connection object. Run times every chosen cell, reports
 * progress through Step, and redacts the definition's secrets from error texts. The exporters read
 * each cell through CellText, and the file is replaced only after all of its bytes were written.
 * The random generator is shared by the whole process and guarded by a mutex.
 */
#include "benchmark/QKSpeedBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>

#if __has_include("stan/nzQKStanDef.h")
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"
#define QK_SPEED_HAS_DEFS 1
#endif

namespace qk {

namespace {

// Only A–Z are lowered; every other byte, UTF-8 bytes included, passes unchanged, so comparisons
// do not depend on the locale.
char AsciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Lengths must match first, then bytes compare ignoring ASCII case: "server" matches "Server", but
// "Servers" does not.
bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The process's random generator. Draws happen in untimed set-up code only,
// so one mutex is cheap enough and keeps concurrent users race-free.
struct TRandomState {
  std::mutex lock;
  std::mt19937_64 engine;
  // Stays false until the first draw or QKSpeedRandSeed; after an explicit seed, Next never
  // reseeds from random_device.
  bool seeded = false;

  // The caller must hold lock. The first call seeds the engine from two random_device draws, one
  // shifted into the upper 32 bits.
  uint64_t Next() {
    if (!seeded) {
      std::random_device rd;
      engine.seed((uint64_t(rd()) << 32) ^ uint64_t(rd()));
      seeded = true;
    }
    return engine();
  }
};

// A function-local static, so it is created on first use with thread-safe initialisation.
TRandomState& RandomState() {
  static TRandomState st;
  return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arithmetic, counter, random generator
// ---------------------------------------------------------------------------

int64_t QKSpeedMulDiv(int64_t a, int64_t b, int64_t c) noexcept {
  // A zero divisor gives -1, the same value that out-of-range results give.
  if (c == 0) return -1;
  const __int128 p = __int128(a) * __int128(b);
  __int128 q = p / c;
  const __int128 r = p % c;
  const __int128 ar = r < 0 ? -r : r;
  const __int128 ac = c < 0 ? -__int128(c) : __int128(c);
  // Rounds to nearest with halves away from zero; the 128-bit product cannot overflow. (2,100,3):
  // p=200, q=66, r=2, and 4≥3 gives 67. (-1,5,2): p=-5, q=-2, |r|=1, and 2≥2 with opposite signs
  // gives -3.
  if (2 * ar >= ac) q += ((p < 0) != (c < 0)) ? -1 : 1;
  if (q > INT64_MAX || q < INT64_MIN) return -1;
  return int64_t(q);
}

// Marks the state as seeded so Next keeps this seed; the same seed reproduces the same sequence.
void QKSpeedRandSeed(uint64_t seed) {
  TRandomState& st = RandomState();
  std::lock_guard<std::mutex> g(st.lock);
  st.engine.seed(seed);
  st.seeded = true;
}

int32_t QKSpeedRandInt(int32_t n) {
  if (n <= 0) return 0;
  // n≤0 gives 0. The upper 32 bits x become floor(x·n/2^32), always in [0, n). For example, x=2^31
  // with n=10 gives 5.
  TRandomState& st = RandomState();
  std::lock_guard<std::mutex> g(st.lock);
  // The upper 32 bits scaled to [0, n).
  return int32_t(((st.Next() >> 32) * uint64_t(n)) >> 32);
}

double QKSpeedRandReal() {
  TRandomState& st = RandomState();
  std::lock_guard<std::mutex> g(st.lock);
  // The top 53 bits times 2^-53 give [0, 1) with every value exact; all ones yields 1−2^-53.
  return double(st.Next() >> 11) * 0x1.0p-53;
}

double QKSpeedRoundHalfEven(double v, int digits) noexcept {
  // NaN and infinities are returned unchanged.
  if (!std::isfinite(v)) return v;
  // digits may be negative: v=125 with digits −1 gives y=12.5, which rounds to 12 and returns 120.
  const double scale = std::pow(10.0, digits);
  const double y = v * scale;
  // From 2^52 up, every double is an integer, so the value is returned unscaled.
  if (std::fabs(y) >= 0x1.0p52) return v;  // no fraction left to round
  double r = std::floor(y);
  const double diff = y - r;
  // Ties go to the even neighbour: 2.5→2, 3.5→4. For y=−2.5, the floor is −3, which is odd, so r
  // becomes −2. fmod's −1 for a negative odd r still counts as odd.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r / scale;
}

// Fixed notation with four decimals through to_chars, which does not use the locale, then '.'
// becomes the separator: 1.5 with ',' gives "1,5000". A value whose fixed form exceeds 64
// characters, such as 1e100, gives an empty string.
std::string QKSpeedFormatSeconds(double seconds, char decimalSeparator) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 4);
  if (res.ec != std::errc()) return {};
  std::string s(buf, res.ptr);
  for (char& c : s)
    if (c == '.') c = decimalSeparator;
  return s;
}

// ---------------------------------------------------------------------------
// Connection definitions
// ---------------------------------------------------------------------------

std::string TQKSpeedConnectionDef::Param(std::string_view paramName) const {
  // The four named fields come first, matched ignoring ASCII case with both user-name spellings.
  // Then params is searched in order and the first match wins. An unknown name returns the same
  // empty string as an empty value.
  if (SameTextAscii(paramName, "Server")) return server;
  if (SameTextAscii(paramName, "Database")) return database;
  if (SameTextAscii(paramName, "User_Name") || SameTextAscii(paramName, "User name")) return userName;
  if (SameTextAscii(paramName, "Name")) return name;
  for (const auto& [n, v] : params)
    if (SameTextAscii(n, paramName)) return v;
  return {};
}

// Without the definition headers, the returned lookup throws on every call. Otherwise it keeps
// fileName by value and builds a fresh definitions list on each call.
TQKSpeedConnectionDefLookup QKSpeedDefaultConnectionDefLookup(std::string fileName) {
#ifndef QK_SPEED_HAS_DEFS
  (void)fileName;
  return [](const std::string&) -> TQKSpeedConnectionDefPtr {
    throw EQKSpeedError("Connection definitions are not available: the definition list is not linked");
  };
#else
  return [fileName = std::move(fileName)](const std::string& name) -> TQKSpeedConnectionDefPtr {
    TQKPtr<IQKStanConnectionDefs> defs = QKCreateInterface<IQKStanConnectionDefs>();
    // A null result, here or for an unknown name, becomes ecDefNotFound in Connect.
    if (!defs) return nullptr;
    // An empty fileName leaves the storage's own file in place.
    if (!fileName.empty()) {
      if (TQKPtr<IQKStanDefinitionStorage> st = defs->GetStorage()) st->SetFileName(fileName);
    }
    TQKPtr<IQKStanConnectionDef> def = defs->FindConnectionDef(name);
    if (!def) return nullptr;
    auto r = std::make_shared<TQKSpeedConnectionDef>();
    r->name = def->GetName();
    r->server = def->GetAsString("Server");
    r->database = def->GetDatabase();
    r->userName = def->GetUserName();
    r->password = def->GetPassword();
    // The other parameters, own and inherited, the nearest definition
    // winning; secrets stay out.
    for (TQKPtr<IQKStanDefinition> d(def); d; d = d->GetParent()) {
      for (const std::string& line : d->GetParams()) {
        // Without '=', eq is npos and the whole line becomes the key.
        const size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        // Keys already held in named fields, and secret keys, never enter params.
        if (key.empty() || QKIsSecretKey(key) || SameTextAscii(key, "Name") ||
            SameTextAscii(key, "Server") || SameTextAscii(key, "Database") ||
            SameTextAscii(key, "User_Name") || SameTextAscii(key, "User name"))
          continue;
        // The nearest definition is walked first, so a key already present shadows the same key in
        // a parent. The scan is linear per key.
        bool known = false;
        for (const auto& kv : r->params)
          if (SameTextAscii(kv.first, key)) { known = true; break; }
        // The value is taken from def by key, not from the line's text, so def resolves inherited
        // values itself.
        if (!known) r->params.emplace_back(key, def->GetAsString(key));
      }
    }
    // source keeps the definition alive; Run later queries it for IQKStanDefinition to collect
    // secrets.
    r->source = TQKPtr<IQKUnknown>(static_cast<IQKUnknown*>(def.Get()));
    r->sourceList = TQKPtr<IQKUnknown>(static_cast<IQKUnknown*>(defs.Get()));
    return r;
  };
#endif
}

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

TQKSpeedCustomTest::TQKSpeedCustomTest() : frequency_(QKSpeedCounterFrequency()) {}

// SetUp runs once, then times_ iterations of untimed PrepareIteration and timed Execute, each
// followed by the step callback. Verify runs once if enabled and at least one iteration ran.
// TearDown follows any successful SetUp. A std::exception from any stage, TearDown included, sets
// ticks_ to −1 and stores its text. Other exceptions leave Run after TearDown.
void TQKSpeedCustomTest::Run(const TQKSpeedStepProc& step) {
  ticks_ = 0;
  errorText_.clear();
  dataCheck_ = TQKSpeedDataCheck();
  try {
    SetUp();
    try {
      const int32_t n = times_;
      for (int32_t i = 0; i < n; ++i) {
        PrepareIteration();
        // Only Execute lies between the counter reads; ticks accumulate over all iterations.
        const int64_t t0 = QKSpeedQueryCounter();
        Execute();
        const int64_t t1 = QKSpeedQueryCounter();
        ticks_ += t1 - t0;
        if (step) step(this);
      }
      if (verifyData_ && n > 0) Verify();
    } catch (...) {
      // If TearDown itself throws here, its exception replaces the original one.
      TearDown();
      throw;
    }
    TearDown();
  } catch (const std::exception& e) {
    ticks_ = -1;
    errorText_ = QKExceptionDisplayText(e);
  }
}

void TQKSpeedCustomTest::RedactErrorText(const std::vector<std::string>& secrets) {
  // Only error texts are redacted; a successful cell has empty text.
  if (!errorText_.empty()) errorText_ = QKRedactSecrets(errorText_, secrets);
}

double TQKSpeedCustomTest::GetTime() const noexcept {
  // For example, 25000 ticks at frequency 10000 give 2.5 seconds. A failure or an unknown
  // frequency gives 0.
  if (ticks_ == -1 || frequency_ <= 0) return 0.0;
  return double(ticks_) / double(frequency_);
}

std::string TQKSpeedCustomTest::GetResultText(const TQKFormatSettings& fs) const {
  // Failure shows its text or "<failed>". Zero ticks (never run, or zero iterations) show empty.
  // Otherwise the seconds are shown.
  if (ticks_ == -1) return errorText_.empty() ? std::string("<failed>") : errorText_;
  if (ticks_ == 0) return {};
  return QKSpeedFormatSeconds(GetTime(), fs.decimalSeparator);
}

TQKSpeedCustomDBTest::TQKSpeedCustomDBTest() = default;
TQKSpeedCustomDBTest::~TQKSpeedCustomDBTest() = default;

void TQKSpeedCustomDBTest::SetDataSet(std::unique_ptr<TQKSpeedCustomDataSet> dataSet) {
  dataSet_ = std::move(dataSet);
}

TQKSpeedCustomDataSet& TQKSpeedCustomDBTest::Subject() const {
  if (!dataSet_) throw EQKSpeedError("The test has no dataset");
  return *dataSet_;
}

IQKSpeedDataSet& TQKSpeedCustomDBTest::Component() const {
  IQKSpeedDataSet* c = Subject().DataSet();
  if (!c) throw EQKSpeedError("The test's dataset has no dataset component");
  return *c;
}

// DisableControls pairs with EnableControls in TearDown; Prepare runs with controls disabled.
void TQKSpeedCustomDBTest::SetUp() {
  IQKSpeedDataSet& c = Component();
  c.DisableControls();
  try {
    Subject().Prepare();
  } catch (...) {
    // TearDown does not follow a failed set-up: keep the counter balanced.
    c.EnableControls();
    throw;
  }
}

// The order is Close, Unprepare, EnableControls.
void TQKSpeedCustomDBTest::TearDown() {
  IQKSpeedDataSet& c = Component();
  // Every clean-up step runs; the first failure is raised afterwards.
  std::exception_ptr first;
  try { c.Close(); } catch (...) { first = std::current_exception(); }
  try { Subject().Unprepare(); } catch (...) { if (!first) first = std::current_exception(); }
  try { c.EnableControls(); } catch (...) { if (!first) first = std::current_exception(); }
  if (first) std::rethrow_exception(first);
}

// ---------------------------------------------------------------------------
// The test manager
// ---------------------------------------------------------------------------

bool TQKSpeedTestManager::TNoCaseLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // Compares ASCII-lowered bytes as unsigned; a prefix sorts first, so "ab" < "AbC" and "A" < "b".
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = (unsigned char)AsciiLower(a[i]), y = (unsigned char)AsciiLower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

TQKSpeedTestManager::TQKSpeedTestManager() = default;

TQKSpeedTestManager::~TQKSpeedTestManager() {
  // Instances (which free their subjects and components) first, then the
  // connection objects in registration order, then the definition.
  instances_.clear();
  tests_.clear();
  dataSets_.clear();
  times_.clear();
  exclusions_.clear();
  // Each element is reset in index order, so connections die in registration order; clear alone
  // leaves the order to the library.
  for (auto& c : connections_) c.reset();
  connections_.clear();
  connectionDef_.reset();
}

void TQKSpeedTestManager::CheckRegistrationOpen(const char* what) const {
  // Registration closes during a run or once the matrix exists; ClearMatrix reopens it.
  if (running_ || !instances_.empty())
    throw EQKSpeedError(std::string("Cannot register ") + what + " after the test matrix was built");
}

std::string TQKSpeedTestManager::ExclusionKey(TQKSpeedTestClassRef test,
                                              TQKSpeedDataSetClassRef dataSet) const {
  // For example, "TestClass$DataSetClass"; a pair can be excluded once.
  std::string k(test->ClassName());
  k += '$';
  k += dataSet->ClassName();
  return k;
}

void TQKSpeedTestManager::RegisterTest(TQKSpeedTestClassRef test, int32_t times) {
  if (!test) throw EQKSpeedError("Cannot register a test: no test class given");
  CheckRegistrationOpen("a test");
  if (IndexOfTest(test) >= 0)
    throw EQKSpeedError("Test class " + std::string(test->ClassName()) + " is already registered");
  tests_.push_back(test);
  // times_ stays parallel to tests_ at the same index.
  times_.push_back(times);
}

void TQKSpeedTestManager::RegisterDataSet(TQKSpeedDataSetClassRef dataSet) {
  if (!dataSet) throw EQKSpeedError("Cannot register a dataset: no dataset class given");
  CheckRegistrationOpen("a dataset");
  if (IndexOfDataSet(dataSet) >= 0)
    throw EQKSpeedError("Dataset class " + std::string(dataSet->ClassName()) + " is already registered");
  // The connection is created and both vectors are reserved before any push, so the push_backs
  // cannot throw. connections_ and dataSets_ therefore keep equal lengths, and a failure leaves
  // both unchanged.
  std::unique_ptr<TQKSpeedConnectionObject> conn = dataSet->CreateConnection();
  connections_.reserve(connections_.size() + 1);
  dataSets_.reserve(dataSets_.size() + 1);
  connections_.push_back(std::move(conn));
  dataSets_.push_back(dataSet);
}

void TQKSpeedTestManager::RegisterExclusion(TQKSpeedTestClassRef test, TQKSpeedDataSetClassRef dataSet) {
  if (!test || !dataSet) throw EQKSpeedError("Cannot register an exclusion: a class is missing");
  CheckRegistrationOpen("an exclusion");
  std::string key = ExclusionKey(test, dataSet);
  if (exclusions_.count(key)) throw EQKSpeedError("Exclusion " + key + " is already registered");
  exclusions_.insert(std::move(key));
}

TQKSpeedTestClassRef TQKSpeedTestManager::Tests(int i) const {
  if (i < 0 || i >= TestCount()) throw EQKSpeedError("Test index " + std::to_string(i) + " out of bounds");
  return tests_[size_t(i)];
}

int32_t TQKSpeedTestManager::TestTimes(int i) const {
  if (i < 0 || i >= TestCount()) throw EQKSpeedError("Test index " + std::to_string(i) + " out of bounds");
  return times_[size_t(i)];
}

int TQKSpeedTestManager::IndexOfTest(TQKSpeedTestClassRef test) const noexcept {
  for (size_t i = 0; i < tests_.size(); ++i)
    if (tests_[i] == test) return int(i);
  return -1;
}

TQKSpeedDataSetClassRef TQKSpeedTestManager::DataSets(int i) const {
  if (i < 0 || i >= DataSetCount())
    throw EQKSpeedError("Dataset index " + std::to_string(i) + " out of bounds");
  return dataSets_[size_t(i)];
}

TQKSpeedConnectionObject* TQKSpeedTestManager::Connections(int i) const {
  if (i < 0 || i >= DataSetCount())
    throw EQKSpeedError("Dataset index " + std::to_string(i) + " out of bounds");
  return connections_[size_t(i)].get();
}

int TQKSpeedTestManager::IndexOfDataSet(TQKSpeedDataSetClassRef dataSet) const noexcept {
  for (size_t i = 0; i < dataSets_.size(); ++i)
    if (dataSets_[i] == dataSet) return int(i);
  return -1;
}

TQKSpeedCustomTest* TQKSpeedTestManager::Instances(int dataSet, int test) const {
  if (instances_.empty()) throw EQKSpeedError("The test matrix is not built");
  if (dataSet < 0 || dataSet >= DataSetCount() || test < 0 || test >= TestCount())
    throw EQKSpeedError("Matrix cell (" + std::to_string(dataSet) + ", " + std::to_string(test) +
                        ") out of bounds");
  // Cells are stored by dataset, then test: index = test + dataSet·testCount. With 3 tests, cell
  // (1, 2) is index 5. Excluded cells hold null.
  return instances_[size_t(test) + size_t(dataSet) * tests_.size()].get();
}

bool TQKSpeedTestManager::IsExcluded(int dataSet, int test) const {
  // Tests and DataSets throw for bad indices; this works before the matrix exists.
  return exclusions_.count(ExclusionKey(Tests(test), DataSets(dataSet))) != 0;
}

void TQKSpeedTestManager::BuildMatrix() {
  // Does nothing once built; rebuilding needs ClearMatrix first.
  if (!instances_.empty()) return;
  // Built aside and swapped in, so a failing constructor leaves no half matrix.
  std::vector<std::unique_ptr<TQKSpeedCustomTest>> m;
  m.reserve(tests_.size() * dataSets_.size());
  for (size_t s = 0; s < dataSets_.size(); ++s) {
    for (size_t t = 0; t < tests_.size(); ++t) {
      if (exclusions_.count(ExclusionKey(tests_[t], dataSets_[s]))) {
        m.push_back(nullptr);
        continue;
      }
      std::unique_ptr<TQKSpeedCustomTest> test = tests_[t]->Create();
      if (!test) throw EQKSpeedError("Test class " + std::string(tests_[t]->ClassName()) + " created no test");
      // Only DB tests receive a dataset. Each such cell owns its own dataset object, but cells of
      // one dataset share connections_[s].
      if (auto* db = dynamic_cast<TQKSpeedCustomDBTest*>(test.get())) {
        std::unique_ptr<TQKSpeedCustomDataSet> subject = dataSets_[s]->Create();
        if (!subject)
          throw EQKSpeedError("Dataset class " + std::string(dataSets_[s]->ClassName()) +
                              " created no dataset");
        test->SetTimes(times_[t]);
        TQKSpeedCustomDataSet* sp = subject.get();
        db->SetDataSet(std::move(subject));
        // sp stays valid after the move because db now owns the subject.
        sp->SetConnection(connections_[s].get());
      } else {
        test->SetTimes(times_[t]);
      }
      test->SetVerifyData(verifyData_);
      m.push_back(std::move(test));
    }
  }
  instances_ = std::move(m);
}

void TQKSpeedTestManager::SetVerifyData(bool on) {
  // Stored for later builds and applied to cells already built.
  verifyData_ = on;
  for (auto& inst : instances_)
    if (inst) inst->SetVerifyData(on);
}

void TQKSpeedTestManager::ClearMatrix() {
  if (running_) throw EQKSpeedError("Cannot clear the test matrix while a run is active");
  instances_.clear();
}

void TQKSpeedTestManager::SetTestTimes(int i, int32_t times) {
  if (i < 0 || i >= TestCount()) throw EQKSpeedError("Test index " + std::to_string(i) + " out of bounds");
  times_[size_t(i)] = times;
  if (instances_.empty()) return;
  // Updates this test's cell in every dataset row, skipping excluded ones.
  for (size_t s = 0; s < dataSets_.size(); ++s)
    if (TQKSpeedCustomTest* inst = instances_[size_t(i) + s * tests_.size()].get()) inst->SetTimes(times);
}

void TQKSpeedTestManager::FireError(const std::exception& e) {
  if (OnError) OnError(this, e);
}

// A missing definition ends Connect before OnFinish. Connection failures are reported through
// OnError, and the loop continues. Progress fires before each connect: for 3 datasets it reports
// 33, 67, 100.
void TQKSpeedTestManager::Connect() {
  if (OnStart) OnStart(this);
  connectionDef_.reset();
  // lookup_ when set, else the default lookup.
  const TQKSpeedConnectionDefLookup lookup = lookup_ ? lookup_ : QKSpeedDefaultConnectionDefLookup();
  TQKSpeedConnectionDefPtr def = lookup(connectionDefName_);
  if (!def) QKThrowError({"Stan", "Def"}, {connectionDefName_}, ecDefNotFound);
  connectionDef_ = def;
  const int n = DataSetCount();
  for (int i = 0; i < n; ++i) {
    try {
      if (OnProgress) OnProgress(this, nullptr, int(QKSpeedMulDiv(i + 1, 100, n)));
      dataSets_[size_t(i)]->Connect(connections_[size_t(i)].get(), *def);
    } catch (const std::exception& e) {
      FireError(e);
    }
  }
  if (OnFinish) OnFinish(this);
}

void TQKSpeedTestManager::Disconnect() {
  // Each dataset disconnects its own connection object, in registration order.
  for (size_t i = 0; i < dataSets_.size(); ++i) dataSets_[i]->Disconnect(connections_[i].get());
  connectionDef_.reset();
}

namespace {
// Limits a percentage to 0–100; MulDiv's −1 for a zero total becomes 0.
int ClampPercent(int64_t p) noexcept { return p < 0 ? 0 : (p > 100 ? 100 : int(p)); }
}  // namespace

void TQKSpeedTestManager::Step(TQKSpeedCustomTest* test) {
  // Clamped: an iteration count raised during the run must not push the
  // percentage past 100 or multiply the events.
  const int oldPct = ClampPercent(QKSpeedMulDiv(stepsDone_, 100, stepsTotal_));
  const int newPct = ClampPercent(QKSpeedMulDiv(stepsDone_ + 1, 100, stepsTotal_));
  ++stepsDone_;
  if (oldPct != newPct && OnProgress) OnProgress(this, test, newPct);
}

void TQKSpeedTestManager::Run(TQKSpeedTestClassRef test, TQKSpeedDataSetClassRef dataSet) {
  // A nested call returns at once. The guard clears running_ on every exit, exceptions included.
  if (running_) return;
  running_ = true;
  stopRequested_ = false;
  struct TGuard {
    bool& flag;
    ~TGuard() { flag = false; }
  } guard{running_};

  BuildMatrix();
  // A null test or dataset selects all of them.
  int s0 = 0, s1 = DataSetCount() - 1, t0 = 0, t1 = TestCount() - 1;
  if (dataSet) {
    s0 = s1 = IndexOfDataSet(dataSet);
    if (s0 < 0) throw EQKSpeedError("Dataset class " + std::string(dataSet->ClassName()) + " is not registered");
  }
  if (test) {
    t0 = t1 = IndexOfTest(test);
    if (t0 < 0) throw EQKSpeedError("Test class " + std::string(test->ClassName()) + " is not registered");
  }
  const size_t tc = tests_.size();
  // The total is the positive Times of the non-excluded cells in range, fixed before the run
  // starts.
  int64_t total = 0;
  for (int s = s0; s <= s1; ++s)
    for (int t = t0; t <= t1; ++t)
      if (TQKSpeedCustomTest* inst = instances_[size_t(t) + size_t(s) * tc].get())
        total += inst->Times() > 0 ? inst->Times() : 0;
  stepsTotal_ = total;
  stepsDone_ = 0;

  if (OnStart) OnStart(this);
  const TQKSpeedCustomTest::TQKSpeedStepProc step = [this](TQKSpeedCustomTest* x) { Step(x); };
  // The secrets of the connection definition, hidden in every error cell.
  std::vector<std::string> secrets;
  // Collected once: the password, non-empty secret-keyed params, and the source definition's
  // secrets. Without a prior Connect, the list stays empty.
  if (connectionDef_) {
    if (!connectionDef_->password.empty()) secrets.push_back(connectionDef_->password);
    for (const auto& [n, v] : connectionDef_->params)
      if (QKIsSecretKey(n) && !v.empty()) secrets.push_back(v);
    if (auto src = QKSupports<IQKStanDefinition>(connectionDef_->source))
      for (std::string& v : QKDefinitionSecrets(src.Get())) secrets.push_back(std::move(v));
  }
  // stopRequested_ is checked between cells only, never inside a test's iterations.
  for (int s = s0; s <= s1 && !stopRequested_; ++s) {
    for (int t = t0; t <= t1 && !stopRequested_; ++t) {
      TQKSpeedCustomTest* inst = instances_[size_t(t) + size_t(s) * tc].get();
      if (!inst) continue;
      try {
        inst->Run(step);
      } catch (const std::exception& e) {
        FireError(e);
      }
      // Runs for every cell; it changes only error texts.
      inst->RedactErrorText(secrets);
    }
  }
  if (OnFinish) OnFinish(this);
}

// ---------------------------------------------------------------------------
// Results export
// ---------------------------------------------------------------------------

namespace {

// Every line of both export formats ends with CRLF.
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kExcluded = "---";

// The value of a cell as the table shows it.
std::string CellText(const TQKSpeedTestManager& m, int s, int t, const TQKFormatSettings& fs) {
  // Exclusion is tested first, so excluded cells show "---" even before the matrix is built; other
  // unbuilt cells are empty.
  if (m.IsExcluded(s, t)) return std::string(kExcluded);
  if (!m.MatrixBuilt()) return {};
  const TQKSpeedCustomTest* inst = m.Instances(s, t);
  return inst ? inst->GetResultText(fs) : std::string(kExcluded);
}

// CSV value: `from` becomes `to`; line breaks become blanks so that a value
// never splits its line.
void AppendCSV(std::string& out, std::string_view v, char from, char to) {
  // For example, "1,5000" with ',' → '.' becomes "1.5000"; dataset names turn commas into ';'
  // instead.
  for (char c : v) {
    if (c == from) c = to;
    else if (c == '\r' || c == '\n') c = ' ';
    out += c;
  }
}

// XML attribute value: the markup characters as entities, tabs and line
// breaks as character references, other control characters and invalid
// UTF-8 as U+FFFD, so the document stays well-formed whatever the text.
void AppendXMLAttr(std::string& out, std::string_view v) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const size_t n = v.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    // Single-byte characters; '>' and '\'' pass unchanged inside the double-quoted value.
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += kReplacement;
          else out += char(c);
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: length, minimum code point, continuation bytes.
    int len = 0;
    uint32_t cp = 0;
    // C0, C1 and F5–FF never start a valid sequence; len stays 0 and the byte is replaced.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    // A sequence cut off by the end of the text fails.
    bool ok = len > 0 && i + size_t(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + size_t(k)] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + size_t(k)] & 0x3F);
    }
    if (ok) {
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above 10FFFF,
      // surrogates, FFFE and FFFF.
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
          cp == 0xFFFF)
        ok = false;
    }
    if (ok) {
      out.append(v.substr(i, size_t(len)));
      i += size_t(len);
    } else {
      // Only one byte is consumed, so the next bytes are examined again: E2 82 41 yields two
      // replacements and then 'A'.
      out += kReplacement;
      ++i;
    }
  }
}

std::string SystemErrorText(int err) { return std::generic_category().message(err); }

}  // namespace

std::string QKSpeedResultsToCSV(const TQKSpeedTestManager& m, const TQKFormatSettings& fs) {
  // A header row of dataset names, then one row per test with its times and one cell per dataset.
  std::string out = "Tests, Times";
  for (int s = 0; s < m.DataSetCount(); ++s) {
    out += ',';
    AppendCSV(out, m.DataSets(s)->GetName(), ',', ';');
  }
  out += kCRLF;
  for (int t = 0; t < m.TestCount(); ++t) {
    out += m.Tests(t)->GetName();
    out += ',';
    out += std::to_string(m.TestTimes(t));
    for (int s = 0; s < m.DataSetCount(); ++s) {
      out += ',';
      AppendCSV(out, CellText(m, s, t, fs), ',', '.');
    }
    out += kCRLF;
  }
  return out;
}

std::string QKSpeedResultsToXML(const TQKSpeedTestManager& m, const TQKFormatSettings& fs) {
  // Each test element holds one dataset element per dataset, with the cell text as Time.
  std::string out = "<?xml version=\"1.0\" standalone=\"yes\"?>";
  out += kCRLF;
  out += "<tests>";
  out += kCRLF;
  for (int t = 0; t < m.TestCount(); ++t) {
    out += "  <test Name=\"";
    AppendXMLAttr(out, m.Tests(t)->GetName());
    out += "\" Times=\"";
    out += std::to_string(m.TestTimes(t));
    out += "\">";
    out += kCRLF;
    for (int s = 0; s < m.DataSetCount(); ++s) {
      out += "    <dataset Name=\"";
      AppendXMLAttr(out, m.DataSets(s)->GetName());
      out += "\" Time=\"";
      AppendXMLAttr(out, CellText(m, s, t, fs));
      out += "\"/>";
      out += kCRLF;
    }
    out += "  </test>";
    out += kCRLF;
  }
  out += "</tests>";
  out += kCRLF;
  return out;
}

namespace {

[[noreturn]] void FileError(const char* what, const std::string& fileName, int err) {
  throw EQKSpeedFileError(std::string(what) + " file \"" + fileName + "\". " + SystemErrorText(err));
}

// Writes all of `text` to `fd`; false with errno set when a write fails.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // EINTR retries the write; a write of 0 bytes is reported as ENOSPC so the caller always has
    // an errno.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Replaces the file at once: the text goes to a temporary file in the same
// folder, which is renamed over the target only when every byte was
// written. A failed write (a full disk) leaves the earlier file as it was and
// no partial file behind. A target that exists and is not a regular file (a
// device, a pipe) is written in place, as renaming would replace it; a
// symbolic link is followed, so the file it leads to is replaced.
void WriteResultsFile(const std::string& fileName, const std::string& text) {
  std::string target = fileName;
  struct stat st {};
  bool exists = ::stat(fileName.c_str(), &st) == 0;
  // A directory target fails with EISDIR.
  if (exists && S_ISDIR(st.st_mode)) FileError("Cannot create", fileName, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) FileError("Cannot create", fileName, errno);
    const bool ok = WriteAll(fd, text);
    // errno is saved before close can overwrite it; a close error is reported only when the write
    // succeeded.
    const int err = errno;
    if (::close(fd) != 0 && ok) FileError("Cannot write", fileName, errno);
    if (!ok) FileError("Cannot write", fileName, err);
    return;
  }
  if (exists) {
    // realpath resolves links, so the temporary file sits beside the real file and the rename
    // replaces it, not the link. If realpath fails, the given name is kept.
    if (char* real = ::realpath(fileName.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // The existing file's permission bits are kept, else 0644; fchmod is needed because mkstemp
  // creates the file 0600.
  const mode_t mode = exists ? (st.st_mode & 0777) : 0644;
  // mkstemp replaces the XXXXXX in place, so tmp must stay writable and end with them.
  std::string tmp = target + ".tmpXXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) FileError("Cannot create", fileName, errno);
  bool ok = WriteAll(fd, text);
  int err = ok ? 0 : errno;
  if (ok && ::fchmod(fd, mode) != 0) { ok = false; err = errno; }
  // fsync before rename, so the data is on disk before the name points to it.
  if (ok && ::fsync(fd) != 0) { ok = false; err = errno; }
  if (::close(fd) != 0 && ok) { ok = false; err = errno; }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) { ok = false; err = errno; }
  if (!ok) {
    ::unlink(tmp.c_str());
    FileError("Cannot write", fileName, err);
  }
}

}  // namespace

// The extension is taken after the last '/' and matched ignoring case. "out/R.CSV" writes CSV.
// "a.b/results" has no extension, so like any other extension it writes an empty file.
void QKSpeedExportResults(const TQKSpeedTestManager& m, const std::string& fileName,
                          const TQKFormatSettings& fs) {
  // The format follows the extension of the last path component.
  std::string_view base = fileName;
  if (const size_t slash = base.find_last_of('/'); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  std::string_view ext;
  if (const size_t dot = base.find_last_of('.'); dot != std::string_view::npos) ext = base.substr(dot);

  std::string text;
  if (SameTextAscii(ext, ".csv")) text = QKSpeedResultsToCSV(m, fs);
  else if (SameTextAscii(ext, ".xml")) text = QKSpeedResultsToXML(m, fs);

  WriteResultsFile(fileName, text);
}

}  // namespace qk
