// The benchmark's catalogue registration and the process's single test
// manager.
#pragma once

#include <span>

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
