// The benchmark's catalogue registration and the process's single test
// manager.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "benchmark/QKSpeedBase.h"

namespace qk {

// One subject library of the benchmark. The subject list and the exclusions
// both come from a table of these: the array test is excluded for every
// subject whose library has no array execution.
struct TQKSpeedSubjectEntry {
  TQKSpeedDataSetClassRef dataSet;
  bool arrayExecution;
};

// The subjects this build registers, in column order.
std::span<const TQKSpeedSubjectEntry> QKSpeedSubjectTable() noexcept;

// The subject every other column is judged by (hand-written ODBC).
TQKSpeedDataSetClassRef QKSpeedFloorSubject() noexcept;

// The entries whose subject class is available on this machine, in their
// order; `skipped` (when given) receives "Name: reason" for each other one.
std::vector<TQKSpeedSubjectEntry> QKSpeedAvailableSubjects(std::span<const TQKSpeedSubjectEntry> subjects,
                                                           std::vector<std::string>* skipped = nullptr);

// Registers the six tests (row order and iteration counts), the subjects of
// the table (column order) and, for each subject without array execution,
// the exclusion of the array test.
void QKSpeedRegisterCatalogue(TQKSpeedTestManager& m, std::span<const TQKSpeedSubjectEntry> subjects);

// The process's single manager: created with the catalogue of
// QKSpeedSubjectTable registered on the first call; the same object
// afterwards. For the GUI thread.
TQKSpeedTestManager* GetSpeedTestManager();
// Destroys the manager and clears the global. Raises EQKSpeedError when
// called while the manager is running (from one of its own event handlers).
void FreeSpeedTestManager();

}  // namespace qk
