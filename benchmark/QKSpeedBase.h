// The speed tester's engine: the contracts of tests and subjects, the test
// manager with its timed run loop, the performance counter, the seedable
// random generator of the insert tests and the export of the results table.
//
// A test is a class derived from TQKSpeedCustomTest (TQKSpeedCustomDBTest
// when it works on a subject). A subject wraps one data-access library: a
// class derived from TQKSpeedCustomDataSet that owns one dataset component of
// that library and presents it to the tests through the neutral interface
// IQKSpeedDataSet. The manager creates both from registered class
// descriptors (TQKSpeedTestClass, TQKSpeedDataSetClass), which also carry
// the class-level operations (names, descriptions, connection handling).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanValue.h"

namespace qk {

class TQKSpeedCustomTest;
class TQKSpeedCustomDataSet;
class TQKSpeedTestManager;

// ---------------------------------------------------------------------------
// Errors of the speed tester itself (registration, indexes, export files)
// ---------------------------------------------------------------------------
class EQKSpeedError : public EQKError {
 public:
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKSpeedError)
};

// A results file that cannot be created or written.
class EQKSpeedFileError : public EQKSpeedError {
 public:
  using EQKSpeedError::EQKSpeedError;
  QK_EXCEPTION_CLASS(EQKSpeedFileError)
};

// ---------------------------------------------------------------------------
// Performance counter, percentage arithmetic, random generator
// ---------------------------------------------------------------------------

// Ticks of the monotonic clock (nanoseconds).
inline int64_t QKSpeedQueryCounter() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + int64_t(ts.tv_nsec);
}
// Ticks per second of QKSpeedQueryCounter.
inline constexpr int64_t QKSpeedCounterFrequency() noexcept { return 1000000000; }

// a * b / c with an exact intermediate, rounded to the nearest integer with
// halves away from zero. -1 when c is 0 or the result does not fit.
int64_t QKSpeedMulDiv(int64_t a, int64_t b, int64_t c) noexcept;

// The process's pseudo-random generator used by the insert tests. It is
// seeded from the system's entropy source on first use unless a seed was set.
void QKSpeedRandSeed(uint64_t seed);
// Uniform integer in [0, n); 0 when n <= 0.
int32_t QKSpeedRandInt(int32_t n);
// Uniform real in [0, 1).
double QKSpeedRandReal();

// Rounds to `digits` decimal places, halves to the even neighbour.
double QKSpeedRoundHalfEven(double v, int digits) noexcept;

// "0.0000": at least one integer digit, exactly four decimals, the given
// decimal separator.
std::string QKSpeedFormatSeconds(double seconds, char decimalSeparator);

// ---------------------------------------------------------------------------
// Connection definitions as the benchmark needs them
// ---------------------------------------------------------------------------

// The values a subject copies into its library's connection settings. The
// password is kept only to hand it to the library; it is never logged,
// shown or written anywhere.
struct TQKSpeedConnectionDef {
  std::string name;
  std::string server;    // the definition's parameter "Server"
  std::string database;
  std::string userName;
  std::string password;
  // Every other parameter of the definition (DriverID ...), as name=value.
  std::vector<std::pair<std::string, std::string>> params;
  // The library's own definition object (IQKStanConnectionDef) and its list
  // when the lookup came from the library's definitions, for subjects that
  // can use them directly; the list keeps the definition alive.
  TQKPtr<IQKUnknown> source;
  TQKPtr<IQKUnknown> sourceList;

  // Value of a parameter by name, case-insensitively; "Server", "Database",
  // "User_Name"/"User name" answer from the fields above. The password is not
  // answered here.
  std::string Param(std::string_view paramName) const;
};
using TQKSpeedConnectionDefPtr = std::shared_ptr<const TQKSpeedConnectionDef>;

// Finds a definition by name in a freshly loaded definition list; nullptr
// when the name is not defined. May raise for an unreadable list.
using TQKSpeedConnectionDefLookup = std::function<TQKSpeedConnectionDefPtr(const std::string& name)>;

// The lookup used when none is set: every call creates a fresh list of the
// library's connection definitions through the object factory (so the
// program must have started the library with the definition factories
// registered; a missing factory is the factory's error) and finds the name
// in it. `fileName`, when not empty, names the definition file to read
// instead of the library's default one.
TQKSpeedConnectionDefLookup QKSpeedDefaultConnectionDefLookup(std::string fileName = {});

// ---------------------------------------------------------------------------
// The neutral dataset interface
// ---------------------------------------------------------------------------

// What the tests need from a subject's dataset component. A subject either
// implements it on its component or adapts the component to it. Field
// indexes are 0-based; typed reads convert the current record's value.
class IQKSpeedDataSet {
 public:
  virtual ~IQKSpeedDataSet() = default;
  // Opens the result set (executes the query) at its first record.
  virtual void Open() = 0;
  // Makes the dataset inactive; does nothing when it is not open.
  virtual void Close() = 0;
  virtual bool Active() const = 0;
  // True past the last record (at once for an empty result).
  virtual bool Eof() const = 0;
  virtual void Next() = 0;
  virtual int FieldCount() const = 0;
  virtual TQKFieldType FieldDataType(int field) const = 0;

  // Typed reads. Strings are written into `out`, whose capacity is reused.
  virtual void FieldAsString(int field, std::string& out) = 0;
  virtual int32_t FieldAsInteger(int field) = 0;
  virtual bool FieldAsBoolean(int field) = 0;
  virtual double FieldAsFloat(int field) = 0;
  virtual int64_t FieldAsCurrency(int field) = 0;  // ten-thousandths
  virtual TQKBcd FieldAsBcd(int field) = 0;
  virtual double FieldAsDateTime(int field) = 0;   // calendar double
  virtual int64_t FieldAsLargeInt(int field) = 0;
  virtual TQKTimeStamp FieldAsSQLTimeStamp(int field) = 0;

  // Suspend / resume notifications to attached data-aware controls (a
  // counter: every disable needs one enable).
  virtual void DisableControls() = 0;
  virtual void EnableControls() = 0;
};

// ---------------------------------------------------------------------------
// Class descriptors (the class-level operations)
// ---------------------------------------------------------------------------

// A test class as the manager sees it. One descriptor object per class,
// obtained with QKSpeedTestClass<T>(); the descriptor's address is the class
// reference.
class TQKSpeedTestClass {
 public:
  virtual ~TQKSpeedTestClass() = default;
  // The class name, e.g. "TQKSpeedExecArraySQLTest".
  virtual std::string_view ClassName() const noexcept = 0;
  // Short display name (table row header).
  virtual std::string GetName() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual std::unique_ptr<TQKSpeedCustomTest> Create() const = 0;
};
using TQKSpeedTestClassRef = const TQKSpeedTestClass*;

// The base of every connection object of a subject library. Created by a
// subject class's CreateConnection, owned by the manager.
class TQKSpeedConnectionObject {
 public:
  virtual ~TQKSpeedConnectionObject() = default;
};

// A subject class as the manager sees it (see TQKSpeedTestClass).
class TQKSpeedDataSetClass {
 public:
  virtual ~TQKSpeedDataSetClass() = default;
  virtual std::string_view ClassName() const noexcept = 0;
  // Short display name (table column header).
  virtual std::string GetName() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual std::unique_ptr<TQKSpeedCustomDataSet> Create() const = 0;
  // A new, unconnected connection object of the library, configured with the
  // subject's fixed options, empty server, database, user and password, no
  // login prompt.
  virtual std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() const = 0;
  // Closes the connection, copies server, database, user name and password
  // from the definition into the library's settings and opens it.
  virtual void Connect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def) const = 0;
  virtual void Disconnect(TQKSpeedConnectionObject* connection) const = 0;
  // True when the subject's library can run on this machine (its library is
  // built and loadable). `reason`, when given, receives why not. A class
  // without a static Available is always available.
  virtual bool Available(std::string* reason) const = 0;
  // The DriverID of the only definitions the subject can connect to (its
  // driver is fixed), or empty when it takes the definition's driver. A
  // class without a static FixedDriverID takes any.
  virtual std::string FixedDriverID() const = 0;
  // Facts about an open connection for a report's context block (DBMS and
  // driver names and versions), as name/value pairs; empty when the class
  // tells nothing or the connection is closed. Never holds a secret.
  virtual std::vector<std::pair<std::string, std::string>> DescribeConnection(
      TQKSpeedConnectionObject* connection) const = 0;
};
using TQKSpeedDataSetClassRef = const TQKSpeedDataSetClass*;

template <typename T>
class TQKSpeedTestClassOf final : public TQKSpeedTestClass {
 public:
  std::string_view ClassName() const noexcept override { return T::ClassNameStatic(); }
  std::string GetName() const override { return T::GetName(); }
  std::string GetDescription() const override { return T::GetDescription(); }
  std::unique_ptr<TQKSpeedCustomTest> Create() const override { return std::make_unique<T>(); }
};

template <typename T>
class TQKSpeedDataSetClassOf final : public TQKSpeedDataSetClass {
 public:
  std::string_view ClassName() const noexcept override { return T::ClassNameStatic(); }
  std::string GetName() const override { return T::GetName(); }
  std::string GetDescription() const override { return T::GetDescription(); }
  std::unique_ptr<TQKSpeedCustomDataSet> Create() const override { return std::make_unique<T>(); }
  std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() const override {
    return T::CreateConnection();
  }
  void Connect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def) const override {
    T::Connect(connection, def);
  }
  void Disconnect(TQKSpeedConnectionObject* connection) const override { T::Disconnect(connection); }
  bool Available(std::string* reason) const override {
    if constexpr (requires { T::Available(reason); }) return T::Available(reason);
    else return true;
  }
  std::string FixedDriverID() const override {
    if constexpr (requires { T::FixedDriverID(); }) return T::FixedDriverID();
    else return {};
  }
  std::vector<std::pair<std::string, std::string>> DescribeConnection(
      TQKSpeedConnectionObject* connection) const override {
    if constexpr (requires { T::DescribeConnection(connection); }) return T::DescribeConnection(connection);
    else return {};
  }
};

// The class reference of a test or subject class.
template <typename T>
TQKSpeedTestClassRef QKSpeedTestClass() {
  static const TQKSpeedTestClassOf<T> cls;
  return &cls;
}
template <typename T>
TQKSpeedDataSetClassRef QKSpeedDataSetClass() {
  static const TQKSpeedDataSetClassOf<T> cls;
  return &cls;
}

// Inside a concrete test class: its class name and class reference. The
// class must also provide `static std::string GetName()` (and may hide
// GetDescription).
#define QK_SPEED_TEST_CLASS(Cls)                                                         \
  static constexpr std::string_view ClassNameStatic() noexcept { return #Cls; }          \
  ::qk::TQKSpeedTestClassRef ClassType() const override { return ::qk::QKSpeedTestClass<Cls>(); }

// Inside a concrete subject class: its class name and class reference. The
// class must also provide the static GetName, CreateConnection, Connect and
// Disconnect (and may hide GetDescription).
#define QK_SPEED_DATASET_CLASS(Cls)                                                      \
  static constexpr std::string_view ClassNameStatic() noexcept { return #Cls; }          \
  ::qk::TQKSpeedDataSetClassRef ClassType() const override { return ::qk::QKSpeedDataSetClass<Cls>(); }

// The connection object cast to a library's connection class; raises
// EQKInvalidCast when it is absent or of another class.
template <typename T>
T& QKSpeedCastConnection(TQKSpeedConnectionObject* connection) {
  T* p = dynamic_cast<T*>(connection);
  if (!p) throw EQKInvalidCast("Invalid class typecast");
  return *p;
}

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

// What a test found when it checked the data of its last run (outside the
// timing). Fetch tests fill `rows` and `checksum` (QKSpeedVerify.h says how
// values enter it); insert tests fill `rows` (rows inserted) and `matched`
// (rows read back, before the rollback, whose values all match).
struct TQKSpeedDataCheck {
  enum class TKind : uint8_t { none, fetch, insert };
  TKind kind = TKind::none;
  int64_t rows = 0;
  uint64_t checksum = 0;
  int64_t matched = 0;
  bool operator==(const TQKSpeedDataCheck&) const noexcept = default;
};

// One measurement: untimed SetUp, `Times` iterations of untimed
// PrepareIteration and timed Execute, untimed Verify (when data checks are
// on), untimed TearDown.
class TQKSpeedCustomTest {
 public:
  // Called after every completed iteration of a run.
  using TQKSpeedStepProc = std::function<void(TQKSpeedCustomTest* test)>;

  TQKSpeedCustomTest();
  virtual ~TQKSpeedCustomTest() = default;
  TQKSpeedCustomTest(const TQKSpeedCustomTest&) = delete;
  TQKSpeedCustomTest& operator=(const TQKSpeedCustomTest&) = delete;

  // The timed action of one iteration.
  virtual void Execute() = 0;
  virtual void PrepareIteration() {}
  virtual void SetUp() {}
  virtual void TearDown() {}
  // Untimed check of what the iterations read or wrote, after the last
  // iteration and before TearDown; records DataCheck. Runs only when data
  // checks are on and every iteration succeeded. Base does nothing.
  virtual void Verify() {}

  virtual TQKSpeedTestClassRef ClassType() const = 0;
  static std::string GetDescription() { return {}; }

  // The cell run: SetUp, the iterations, TearDown; records Ticks (-1 and
  // ErrorText on failure). Exceptions derived from std::exception never leave
  // it; anything else propagates after TearDown.
  void Run(const TQKSpeedStepProc& step = {});
  // Seconds of all timed calls of the last run; 0 after a failed run.
  double GetTime() const noexcept;
  // The error text (or "<failed>") after a failure, empty when Ticks is 0,
  // otherwise the seconds formatted "0.0000" with the settings' decimal separator.
  std::string GetResultText(const TQKFormatSettings& fs = QKDefaultFormatSettings()) const;

  int64_t Frequency() const noexcept { return frequency_; }
  int64_t Ticks() const noexcept { return ticks_; }
  int32_t Times() const noexcept { return times_; }
  void SetTimes(int32_t n) noexcept { times_ = n; }
  const std::string& ErrorText() const noexcept { return errorText_; }
  // Hides the given secrets (the definition's password ...) in the error
  // text: a driver may echo the connection string in its message, and the
  // text goes on to the results grid and the exports.
  void RedactErrorText(const std::vector<std::string>& secrets);

  // Replaces the outcome of the last run with one found outside the run
  // loop: the median of repetitions, or -1 and a text when the data check
  // failed ("wrong data: ...").
  void SetResult(int64_t ticks, std::string errorText) {
    ticks_ = ticks;
    errorText_ = std::move(errorText);
  }
  // Whether Run calls Verify (on by default).
  bool VerifyData() const noexcept { return verifyData_; }
  void SetVerifyData(bool on) noexcept { verifyData_ = on; }
  const TQKSpeedDataCheck& DataCheck() const noexcept { return dataCheck_; }

 protected:
  void SetDataCheck(const TQKSpeedDataCheck& c) noexcept { dataCheck_ = c; }

 private:
  int64_t frequency_;
  int64_t ticks_ = 0;
  int32_t times_ = 1;
  bool verifyData_ = true;
  std::string errorText_;
  TQKSpeedDataCheck dataCheck_;
};

// A test that works on a subject instance, which it owns.
class TQKSpeedCustomDBTest : public TQKSpeedCustomTest {
 public:
  TQKSpeedCustomDBTest();
  ~TQKSpeedCustomDBTest() override;

  virtual void SetDataSet(std::unique_ptr<TQKSpeedCustomDataSet> dataSet);
  TQKSpeedCustomDataSet* DataSet() const noexcept { return dataSet_.get(); }

  // Suspends control notifications, then the subject's Prepare.
  void SetUp() override;
  // Closes the component, the subject's Unprepare, resumes control notifications.
  void TearDown() override;

 protected:
  // The subject; raises EQKSpeedError when none is bound.
  TQKSpeedCustomDataSet& Subject() const;
  // The subject's dataset component; raises EQKSpeedError when absent.
  IQKSpeedDataSet& Component() const;

 private:
  std::unique_ptr<TQKSpeedCustomDataSet> dataSet_;
};

// ---------------------------------------------------------------------------
// Subjects
// ---------------------------------------------------------------------------

// One data-access library behind the neutral operations the tests use.
class TQKSpeedCustomDataSet {
 public:
  TQKSpeedCustomDataSet() = default;
  virtual ~TQKSpeedCustomDataSet() = default;
  TQKSpeedCustomDataSet(const TQKSpeedCustomDataSet&) = delete;
  TQKSpeedCustomDataSet& operator=(const TQKSpeedCustomDataSet&) = delete;

  // ArraySize := size, ArrayIndex := 0 (also when the size does not change).
  void SetArraySize(int32_t size) noexcept { arraySize_ = size; arrayIndex_ = 0; }
  // Stores the shared connection; subjects attach their component to it.
  virtual void SetConnection(TQKSpeedConnectionObject* connection) { connection_ = connection; }
  // The value of the parameter at a 0-based position (row ArrayIndex for
  // array-capable subjects).
  virtual void SetParamValue(int index, const TQKValue& value) = 0;
  virtual void GetParamValue(int index, TQKValue& value) = 0;
  virtual void GetSQL(std::string& text) = 0;
  virtual void SetSQL(const std::string& text) = 0;
  virtual void Prepare() {}
  virtual void Unprepare() {}
  // Executes the command as a statement that returns no rows.
  virtual void Execute() = 0;
  virtual void StartTransaction() = 0;
  virtual void Rollback() = 0;
  // Fetch wishes; a subject may ignore any of them, none is an error.
  virtual void ConfigureFetch(bool fetchAll, bool withBlobs, bool readOnly) {
    (void)fetchAll; (void)withBlobs; (void)readOnly;
  }
  // Declares a parameter's data type, size (-1 = not applicable) and direction.
  virtual void DefineParam(const std::string& name, TQKFieldType dataType, int32_t size,
                           TQKParamType direction) = 0;

  virtual TQKSpeedDataSetClassRef ClassType() const = 0;
  static std::string GetDescription() { return {}; }

  // The library's dataset component seen through the neutral interface.
  IQKSpeedDataSet* DataSet() const noexcept { return dataSet_.get(); }
  int32_t ArraySize() const noexcept { return arraySize_; }
  int32_t ArrayIndex() const noexcept { return arrayIndex_; }
  TQKSpeedConnectionObject* Connection() const noexcept { return connection_; }

 protected:
  // Called by a subject's constructor with its component.
  void SetDataSetComponent(std::unique_ptr<IQKSpeedDataSet> component) noexcept {
    dataSet_ = std::move(component);
  }
  // For array-capable subjects' Execute: advances ArrayIndex and answers true
  // when a batch of ArraySize rows is complete (ArrayIndex is then back at
  // 0), so the command must be executed now. A size below 1 counts as 1.
  bool StepArrayRow() noexcept {
    ++arrayIndex_;
    if (arrayIndex_ >= (arraySize_ < 1 ? 1 : arraySize_)) {
      arrayIndex_ = 0;
      return true;
    }
    return false;
  }

 private:
  std::unique_ptr<IQKSpeedDataSet> dataSet_;
  int32_t arraySize_ = 1;
  TQKSpeedConnectionObject* connection_ = nullptr;  // owned by the manager
  int32_t arrayIndex_ = 0;
};

// ---------------------------------------------------------------------------
// The test manager
// ---------------------------------------------------------------------------
class TQKSpeedTestManager {
 public:
  using TQKSpeedNotifyEvent = std::function<void(TQKSpeedTestManager* sender)>;
  using TQKSpeedProgressEvent =
      std::function<void(TQKSpeedTestManager* sender, TQKSpeedCustomTest* test, int percent)>;
  using TQKSpeedErrorEvent = std::function<void(TQKSpeedTestManager* sender, const std::exception& e)>;

  TQKSpeedTestManager();
  ~TQKSpeedTestManager();
  TQKSpeedTestManager(const TQKSpeedTestManager&) = delete;
  TQKSpeedTestManager& operator=(const TQKSpeedTestManager&) = delete;

  // Registration (before the matrix exists).
  void RegisterTest(TQKSpeedTestClassRef test, int32_t times);
  void RegisterDataSet(TQKSpeedDataSetClassRef dataSet);
  void RegisterExclusion(TQKSpeedTestClassRef test, TQKSpeedDataSetClassRef dataSet);

  // Queries.
  int TestCount() const noexcept { return int(tests_.size()); }
  TQKSpeedTestClassRef Tests(int i) const;
  int32_t TestTimes(int i) const;
  int IndexOfTest(TQKSpeedTestClassRef test) const noexcept;
  int DataSetCount() const noexcept { return int(dataSets_.size()); }
  TQKSpeedDataSetClassRef DataSets(int i) const;
  TQKSpeedConnectionObject* Connections(int i) const;
  int IndexOfDataSet(TQKSpeedDataSetClassRef dataSet) const noexcept;
  bool MatrixBuilt() const noexcept { return !instances_.empty(); }
  // The test instance of (subject, test), nullptr for an excluded pair. The
  // matrix must exist.
  TQKSpeedCustomTest* Instances(int dataSet, int test) const;
  // True when the pair of a test and a subject index is excluded.
  bool IsExcluded(int dataSet, int test) const;

  // Commands.
  void BuildMatrix();
  void ClearMatrix();
  // Stores the count; with a matrix, also sets Times of the test's
  // non-excluded instances. Takes effect at the next run.
  void SetTestTimes(int i, int32_t times);
  // Whether every cell checks the data it read or wrote (on by default);
  // applies to the matrix and to instances built later.
  bool VerifyData() const noexcept { return verifyData_; }
  void SetVerifyData(bool on);
  void Connect();
  void Disconnect();
  // Runs the selection: nullptr means all, a class selects one row or column.
  void Run(TQKSpeedTestClassRef test = nullptr, TQKSpeedDataSetClassRef dataSet = nullptr);
  // Requests the active run to stop before its next cell.
  void Stop() noexcept { stopRequested_ = true; }

  bool Running() const noexcept { return running_; }
  bool StopRequested() const noexcept { return stopRequested_; }
  int64_t StepsDone() const noexcept { return stepsDone_; }
  int64_t StepsTotal() const noexcept { return stepsTotal_; }

  // The definition every subject is connected through; its presence means
  // "connected".
  const TQKSpeedConnectionDefPtr& ConnectionDef() const noexcept { return connectionDef_; }
  const std::string& ConnectionDefName() const noexcept { return connectionDefName_; }
  void SetConnectionDefName(std::string name) { connectionDefName_ = std::move(name); }
  // Where Connect looks definitions up (the library's definitions by default).
  void SetConnectionDefLookup(TQKSpeedConnectionDefLookup lookup) { lookup_ = std::move(lookup); }

  TQKSpeedNotifyEvent OnStart;
  TQKSpeedProgressEvent OnProgress;
  TQKSpeedErrorEvent OnError;
  TQKSpeedNotifyEvent OnFinish;

 private:
  std::string ExclusionKey(TQKSpeedTestClassRef test, TQKSpeedDataSetClassRef dataSet) const;
  void CheckRegistrationOpen(const char* what) const;
  void Step(TQKSpeedCustomTest* test);
  void FireError(const std::exception& e);

  struct TNoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };

  std::vector<TQKSpeedTestClassRef> tests_;
  std::vector<TQKSpeedDataSetClassRef> dataSets_;
  std::vector<std::unique_ptr<TQKSpeedConnectionObject>> connections_;
  std::vector<std::unique_ptr<TQKSpeedCustomTest>> instances_;  // t + s * TestCount
  std::vector<int32_t> times_;
  std::set<std::string, TNoCaseLess> exclusions_;
  int64_t stepsDone_ = 0;
  int64_t stepsTotal_ = 0;
  bool running_ = false;
  bool stopRequested_ = false;
  bool verifyData_ = true;
  TQKSpeedConnectionDefLookup lookup_;
  TQKSpeedConnectionDefPtr connectionDef_;
  std::string connectionDefName_;
};

// GetSpeedTestManager / FreeSpeedTestManager, the process's single manager
// with the catalogue registered, are in QKSpeedReg.h.

// ---------------------------------------------------------------------------
// Results export
// ---------------------------------------------------------------------------

// The results table as text (lines end with CR LF).
std::string QKSpeedResultsToCSV(const TQKSpeedTestManager& m,
                                const TQKFormatSettings& fs = QKDefaultFormatSettings());
std::string QKSpeedResultsToXML(const TQKSpeedTestManager& m,
                                const TQKFormatSettings& fs = QKDefaultFormatSettings());
// Creates (replaces) the file and writes CSV for ".csv", XML for ".xml"
// (extension compared case-insensitively), nothing for any other name.
// Raises EQKSpeedFileError naming the file when it cannot be created or written.
void QKSpeedExportResults(const TQKSpeedTestManager& m, const std::string& fileName,
                          const TQKFormatSettings& fs = QKDefaultFormatSettings());

}  // namespace qk
