#include "benchmark/QKSpeedReg.h"

#include <memory>
#include <mutex>

#include "benchmark/QKSpeedQK.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "benchmark/QKSpeedTests.h"
#if QK_SPEED_HAVE_QT
#include "benchmark/QKSpeedQt.h"
#endif
#if QK_SPEED_HAVE_SOCI
#include "benchmark/QKSpeedSOCI.h"
#endif
#if QK_SPEED_HAVE_POCO
#include "benchmark/QKSpeedPOCO.h"
#endif

namespace qk {

namespace {

// The subject libraries of this build, in column order. Each entry names the
// subject class and whether its library executes parameter arrays. Subject
// modules add their row here; the hand-written ODBC floor comes first.
const TQKSpeedSubjectEntry kSubjects[] = {
    {QKSpeedDataSetClass<TQKSpeedRawODBCQuery>(), true},
// The library's own query: on the definition's driver, and the SQL Server
// flavour (available when the library has its MSSQL driver).
    {QKSpeedDataSetClass<TQKSpeedQKQuery>(), true},
    {QKSpeedDataSetClass<TQKSpeedDirMssqlQKQuery>(), true},
// Other libraries, each built only when it was found. Qt's execBatch and
// the native backends' bulk binding run one execution per row: no array test.
#if QK_SPEED_HAVE_QT
    {QKSpeedDataSetClass<TQKSpeedQtODBCQuery>(), false},
    {QKSpeedDataSetClass<TQKSpeedQtNativeQuery>(), false},
#endif
#if QK_SPEED_HAVE_SOCI
    {QKSpeedDataSetClass<TQKSpeedSOCIODBCQuery>(), true},
    {QKSpeedDataSetClass<TQKSpeedSOCINativeQuery>(), false},
#endif
#if QK_SPEED_HAVE_POCO
    {QKSpeedDataSetClass<TQKSpeedPOCOODBCQuery>(), true},
    {QKSpeedDataSetClass<TQKSpeedPOCONativeQuery>(), false},
#endif
};

std::mutex gManagerLock;
std::unique_ptr<TQKSpeedTestManager> gManager;

}  // namespace

std::span<const TQKSpeedSubjectEntry> QKSpeedSubjectTable() noexcept {
  return std::span<const TQKSpeedSubjectEntry>(kSubjects);
}

TQKSpeedDataSetClassRef QKSpeedFloorSubject() noexcept { return QKSpeedDataSetClass<TQKSpeedRawODBCQuery>(); }

std::vector<TQKSpeedSubjectEntry> QKSpeedAvailableSubjects(std::span<const TQKSpeedSubjectEntry> subjects,
                                                           std::vector<std::string>* skipped) {
  std::vector<TQKSpeedSubjectEntry> r;
  for (const TQKSpeedSubjectEntry& e : subjects) {
    std::string why;
    if (e.dataSet->Available(&why)) {
      r.push_back(e);
    } else if (skipped) {
      skipped->push_back(e.dataSet->GetName() + ": " + (why.empty() ? "not available here" : why));
    }
  }
  return r;
}

void QKSpeedRegisterCatalogue(TQKSpeedTestManager& m, std::span<const TQKSpeedSubjectEntry> subjects) {
  m.RegisterTest(QKSpeedTestClass<TQKSpeedFetch1WithBLOBSTest>(), 1000);
  m.RegisterTest(QKSpeedTestClass<TQKSpeedFetch1WithoutBLOBSTest>(), 1000);
  m.RegisterTest(QKSpeedTestClass<TQKSpeedFetchAllWithBLOBSTest>(), 1);
  m.RegisterTest(QKSpeedTestClass<TQKSpeedFetchAllWithoutBLOBSTest>(), 1);
  m.RegisterTest(QKSpeedTestClass<TQKSpeedExecSQLTest>(), 10000);
  m.RegisterTest(QKSpeedTestClass<TQKSpeedExecArraySQLTest>(), 10000);
  for (const TQKSpeedSubjectEntry& e : subjects) m.RegisterDataSet(e.dataSet);
  for (const TQKSpeedSubjectEntry& e : subjects)
    if (!e.arrayExecution) m.RegisterExclusion(QKSpeedTestClass<TQKSpeedExecArraySQLTest>(), e.dataSet);
}

TQKSpeedTestManager* GetSpeedTestManager() {
  std::lock_guard<std::mutex> g(gManagerLock);
  if (!gManager) {
    auto m = std::make_unique<TQKSpeedTestManager>();
    QKSpeedRegisterCatalogue(*m, QKSpeedSubjectTable());
    gManager = std::move(m);
  }
  return gManager.get();
}

void FreeSpeedTestManager() {
  std::unique_ptr<TQKSpeedTestManager> m;
  {
    std::lock_guard<std::mutex> g(gManagerLock);
    if (gManager && gManager->Running())
      throw EQKSpeedError("Cannot free the test manager while a run is active");
    m = std::move(gManager);
  }
}

}  // namespace qk
