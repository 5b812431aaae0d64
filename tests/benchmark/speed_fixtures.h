// Test subjects, test classes and a call recorder for the speed tester's
// engine tests. Nothing here touches a database: the subjects record what the
// tests ask of them and play back scripted rows and failures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmark/QKSpeedBase.h"

namespace qkt {

using namespace qk;

// Every call of interest, in order.
inline std::vector<std::string> gLog;

// Joins the entries with single spaces, with no space before the first or after the last; an empty
// vector gives an empty string.
inline std::string Join(const std::vector<std::string>& v) {
  std::string r;
  for (const auto& s : v) {
    if (!r.empty()) r += ' ';
    r += s;
  }
  return r;
}

// Failures to inject; `where` names the call ("SetUp", "Execute#2" ...).
enum class TFailKind { none, qkError, stdError, foreign };
// One scripted failure: `kind` picks which exception MaybeFail throws, and `message` is the text
// it carries; `none` throws nothing.
struct TFailure {
  TFailKind kind = TFailKind::none;
  std::string message;
};
// Keys are "<owner>:<call>", such as "X:Connect" or "A@X:Execute#2". Like gLog, this is an inline
// global shared by every test in the binary, so it must be cleared between tests.
inline std::map<std::string, TFailure> gFailures;

// Throws only when `where` is a key in gFailures with a kind other than none. `foreign` throws an
// int, which is neither an EQKError nor a std::exception.
inline void MaybeFail(const std::string& where) {
  auto it = gFailures.find(where);
  if (it == gFailures.end()) return;
  switch (it->second.kind) {
    case TFailKind::none: return;
    case TFailKind::qkError: throw EQKDatabaseError(it->second.message);
    case TFailKind::stdError: throw std::runtime_error(it->second.message);
    case TFailKind::foreign: throw 42;
  }
}

// Clears both globals; SpeedTest calls it before and after each test so that logs and scripted
// failures from one test never reach the next.
inline void Reset() {
  gLog.clear();
  gFailures.clear();
}

// ---------------------------------------------------------------------------
// A dataset component with scripted rows
// ---------------------------------------------------------------------------
struct TFakeField {
  TQKFieldType type;
  std::string text;  // every value is kept as text; numbers parsed on read
};

// Rows are plain strings and are converted only when a FieldAs* accessor reads them. A failing
// Open leaves the set inactive, so Eof reports true.
class TFakeDataSet : public IQKSpeedDataSet {
 public:
  explicit TFakeDataSet(std::string owner) : owner_(std::move(owner)) {}
  std::vector<TQKFieldType> types;
  std::vector<std::vector<std::string>> rows;
  // DisableControls adds one and EnableControls takes one away, so balanced calls bring it back to
  // zero.
  int disabled = 0;

  // The call is logged before MaybeFail, so a scripted Open failure still shows up in gLog;
  // active_ and the row position change only when Open succeeds.
  void Open() override { Log("Open"); MaybeFail(owner_ + ":Open"); active_ = true; pos_ = 0; }
  void Close() override { Log("Close"); active_ = false; }
  bool Active() const override { return active_; }
  bool Eof() const override { return !active_ || pos_ >= rows.size(); }
  void Next() override { ++pos_; }
  int FieldCount() const override { return int(types.size()); }
  TQKFieldType FieldDataType(int f) const override { return types.at(size_t(f)); }
  void FieldAsString(int f, std::string& out) override { Read("S", f); out = Cur(f); }
  // stoi throws on text that is not a number, so the scripted row must hold a number wherever the
  // test reads it as one.
  int32_t FieldAsInteger(int f) override { Read("I", f); return std::stoi(Cur(f)); }
  bool FieldAsBoolean(int f) override { Read("B", f); return Cur(f) == "1"; }
  double FieldAsFloat(int f) override { Read("F", f); return std::stod(Cur(f)); }
  int64_t FieldAsCurrency(int f) override { Read("C", f); return std::stoll(Cur(f)); }
  TQKBcd FieldAsBcd(int f) override { Read("D", f); return QKBcdFromInt64(std::stoll(Cur(f))); }
  double FieldAsDateTime(int f) override { Read("T", f); return std::stod(Cur(f)); }
  int64_t FieldAsLargeInt(int f) override { Read("L", f); return std::stoll(Cur(f)); }
  // Ignores the row's text and always returns the same fixed timestamp; only the accessor letter
  // is recorded.
  TQKTimeStamp FieldAsSQLTimeStamp(int f) override { Read("P", f); return QKMakeTimeStamp(2020, 1, 2); }
  void DisableControls() override { Log("DisableControls"); ++disabled; }
  void EnableControls() override { Log("EnableControls"); --disabled; }

  // The accessor letters used by the last reads, one per field read.
  std::string reads;

 private:
  void Log(const char* what) { gLog.push_back(owner_ + ":" + what); }
  // The types.at check throws out_of_range for a field index that is not declared, before the
  // letter is added; after a string read and then an integer read, `reads` holds "SI".
  void Read(const char* acc, int f) {
    (void)types.at(size_t(f));
    reads += acc;
  }
  // Reading at or past the last row throws out_of_range, because rows.at(pos_) checks the
  // position.
  const std::string& Cur(int f) const { return rows.at(pos_).at(size_t(f)); }

  std::string owner_;
  bool active_ = false;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Connection object and subjects
// ---------------------------------------------------------------------------
class TFakeConnection : public TQKSpeedConnectionObject {
 public:
  explicit TFakeConnection(std::string o) : owner(std::move(o)) {}
  // Logs its own destruction so that tests can check when and how often connection objects are
  // freed.
  ~TFakeConnection() override { gLog.push_back(owner + ":~Connection"); }
  std::string owner;
  bool connected = false;
  int opens = 0;
  std::string server, database, user, password;
};

// The part every test subject shares; Derived provides the name.
class TFakeSubjectBase : public TQKSpeedCustomDataSet {
 public:
  // Ownership of the new dataset passes to SetDataSetComponent; `fake` keeps typed access to it
  // for the tests.
  explicit TFakeSubjectBase(std::string name, bool arrays) : name_(std::move(name)), arrays_(arrays) {
    auto ds = std::make_unique<TFakeDataSet>(name_);
    fake = ds.get();
    SetDataSetComponent(std::move(ds));
  }
  ~TFakeSubjectBase() override { gLog.push_back(name_ + ":~Subject"); }

  TFakeDataSet* fake;
  // Starts with one empty row so that GetParamValue's at(0) always finds a row. Reading an index
  // that was never set still throws.
  std::vector<std::vector<TQKValue>> params = std::vector<std::vector<TQKValue>>(1);
  int executions = 0;       // server executions
  int rowsExecuted = 0;     // parameter rows sent
  std::string sql;

  void SetConnection(TQKSpeedConnectionObject* c) override {
    TQKSpeedCustomDataSet::SetConnection(c);
    Log("SetConnection");
  }
  // For array subjects the row comes from ArrayIndex(), and the storage grows as needed:
  // ArrayIndex 2 with index 1 makes three rows and gives row 2 two values.
  void SetParamValue(int index, const TQKValue& v) override {
    const size_t row = arrays_ ? size_t(ArrayIndex()) : 0;
    if (params.size() <= row) params.resize(row + 1);
    if (params[row].size() <= size_t(index)) params[row].resize(size_t(index) + 1);
    params[row][size_t(index)] = v;
  }
  void GetParamValue(int index, TQKValue& v) override { v = params.at(0).at(size_t(index)); }
  void GetSQL(std::string& text) override { text = sql; }
  void SetSQL(const std::string& text) override { sql = text; Log("SetSQL"); }
  void Prepare() override { Log("Prepare"); MaybeFail(name_ + ":Prepare"); }
  void Unprepare() override { Log("Unprepare"); }
  // MaybeFail runs first, so a scripted failure adds nothing to either counter. For arrays, an
  // execution is counted only when StepArrayRow() returns true, and it adds ArraySize() rows, or 1
  // when the size is below 1: a size of 100 adds 100.
  void Execute() override {
    MaybeFail(name_ + ":Execute");
    if (!arrays_) { ++executions; ++rowsExecuted; return; }
    if (StepArrayRow()) {
      ++executions;
      rowsExecuted += ArraySize() < 1 ? 1 : ArraySize();
    }
  }
  void StartTransaction() override { Log("StartTransaction"); MaybeFail(name_ + ":StartTransaction"); }
  void Rollback() override { Log("Rollback"); MaybeFail(name_ + ":Rollback"); }
  // The three flags are logged as digits in order, so a call with all, no BLOBs and read-only is
  // logged as "ConfigureFetch(101)".
  void ConfigureFetch(bool all, bool blobs, bool ro) override {
    Log(std::string("ConfigureFetch(") + (all ? "1" : "0") + (blobs ? "1" : "0") + (ro ? "1" : "0") + ")");
  }
  void DefineParam(const std::string& n, TQKFieldType t, int32_t size, TQKParamType dir) override {
    // Any direction other than ptInput is logged as "?".
    Log("DefineParam(" + n + "," + std::string(QKFieldTypeName(t)) + "," + std::to_string(size) +
        (dir == ptInput ? ",in)" : ",?)"));
  }
  void Log(const std::string& what) { gLog.push_back(name_ + ":" + what); }

  // The definition's details are copied, and connected is set to false, before the scripted
  // failure is checked. A failed Connect therefore keeps the copied server and credentials, leaves
  // connected false and does not increase `opens`.
  static void DoConnect(const std::string& owner, TQKSpeedConnectionObject* c, const TQKSpeedConnectionDef& d) {
    auto& conn = QKSpeedCastConnection<TFakeConnection>(c);
    gLog.push_back(owner + ":Connect");
    conn.connected = false;
    conn.server = d.Param("Server");
    conn.database = d.database;
    conn.user = d.userName;
    conn.password = d.password;
    MaybeFail(owner + ":Connect");
    conn.connected = true;
    ++conn.opens;
  }
  static void DoDisconnect(const std::string& owner, TQKSpeedConnectionObject* c) {
    gLog.push_back(owner + ":Disconnect");
    // The failure check comes before the flag is cleared, so a failed Disconnect leaves the
    // connection marked as connected.
    MaybeFail(owner + ":Disconnect");
    QKSpeedCastConnection<TFakeConnection>(c).connected = false;
  }

 private:
  std::string name_;
  bool arrays_;
};

// Name must be a string literal: "Description of " Name is joined at compile time, so "X" gives
// "Description of X". Each created connection carries the subject's name, which appears in its log
// entries.
#define QKT_SUBJECT(Cls, Name, Arrays)                                                         \
  class Cls : public TFakeSubjectBase {                                                        \
   public:                                                                                     \
    QK_SPEED_DATASET_CLASS(Cls)                                                                \
    Cls() : TFakeSubjectBase(Name, Arrays) {}                                                  \
    static std::string GetName() { return Name; }                                              \
    static std::string GetDescription() { return "Description of " Name; }                     \
    static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() {                      \
      gLog.push_back(std::string(Name) + ":CreateConnection");                                 \
      return std::make_unique<TFakeConnection>(Name);                                          \
    }                                                                                          \
    static void Connect(TQKSpeedConnectionObject* c, const TQKSpeedConnectionDef& d) {         \
      DoConnect(Name, c, d);                                                                   \
    }                                                                                          \
    static void Disconnect(TQKSpeedConnectionObject* c) { DoDisconnect(Name, c); }             \
  };

// X and Y run statements one at a time; Arr takes the array path in SetParamValue and Execute.
QKT_SUBJECT(TSubjX, "X", false)
QKT_SUBJECT(TSubjY, "Y", false)
QKT_SUBJECT(TSubjArr, "Arr", true)
// A subject whose name has a comma, a quote and an ampersand.
QKT_SUBJECT(TSubjOdd, "O,d\"d & <x>", false)

// A subject with no dataset component at all.
class TSubjNoComponent : public TQKSpeedCustomDataSet {
 public:
  // It never calls SetDataSetComponent, and CreateConnection returns nullptr; every other member
  // does nothing.
  QK_SPEED_DATASET_CLASS(TSubjNoComponent)
  static std::string GetName() { return "None"; }
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() { return nullptr; }
  static void Connect(TQKSpeedConnectionObject*, const TQKSpeedConnectionDef&) {}
  static void Disconnect(TQKSpeedConnectionObject*) {}
  void SetParamValue(int, const TQKValue&) override {}
  void GetParamValue(int, TQKValue&) override {}
  void GetSQL(std::string&) override {}
  void SetSQL(const std::string&) override {}
  void Execute() override {}
  void StartTransaction() override {}
  void Rollback() override {}
  void DefineParam(const std::string&, TQKFieldType, int32_t, TQKParamType) override {}
};

// ---------------------------------------------------------------------------
// Recording tests
// ---------------------------------------------------------------------------

// Records its calls as "<test>@<subject>:<call>" and fails where scripted.
// Keeps counter readings to check what the timed interval covers.
class TRecTestBase : public TQKSpeedCustomDBTest {
 public:
  explicit TRecTestBase(std::string name) : name_(std::move(name)) {}
  void SetUp() override { Call("SetUp"); }
  // iter_ is increased before Call, so the first iteration matches the key "...#1". iter_ is never
  // reset, so it keeps counting over the object's lifetime. The counter is read after the logged
  // call, marking where the preparation ended.
  void PrepareIteration() override {
    ++iter_;
    Call("PrepareIteration");
    prepEnd.push_back(QKSpeedQueryCounter());
  }
  // Adds up the counter time spent inside the recorded call, to compare against the interval the
  // engine measures.
  void Execute() override {
    const int64_t a = QKSpeedQueryCounter();
    Call("Execute");
    const int64_t b = QKSpeedQueryCounter();
    innerExec += b - a;
  }
  void TearDown() override { Call("TearDown"); }

  std::vector<int64_t> prepEnd;
  int64_t innerExec = 0;

 private:
  void Call(const char* what) {
    // The subject's name is "-" when no dataset is attached, giving entries such as "A@-:SetUp".
    std::string who = name_ + "@" + (DataSet() ? DataSet()->ClassType()->GetName() : "-");
    gLog.push_back(who + ":" + what);
    MaybeFail(who + ":" + what);
    // PrepareIteration and Execute are checked twice, once under the plain key and once under the
    // numbered key, so a test can make a single iteration fail, such as "A@X:Execute#2".
    if (std::string(what) == "PrepareIteration" || std::string(what) == "Execute")
      MaybeFail(who + ":" + what + "#" + std::to_string(iter_));
  }
  std::string name_;
  int iter_ = 0;
};

#define QKT_TEST(Cls, Name)                                  \
  class Cls : public TRecTestBase {                          \
   public:                                                   \
    QK_SPEED_TEST_CLASS(Cls)                                 \
    Cls() : TRecTestBase(Name) {}                            \
    static std::string GetName() { return Name; }            \
  };

QKT_TEST(TTestA, "A")
QKT_TEST(TTestB, "B")
QKT_TEST(TTestC, "C")
QKT_TEST(TTestD, "D")

// Only the calls whose text contains `part`.
inline std::vector<std::string> LogWith(const std::string& part) {
  // Keeps the log order, so LogWith("@Arr") gives every test call made on Arr in sequence.
  std::vector<std::string> r;
  for (const auto& s : gLog)
    if (s.find(part) != std::string::npos) r.push_back(s);
  return r;
}

class SpeedTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
};

}  // namespace qkt
