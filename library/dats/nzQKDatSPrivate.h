// Helpers shared by the storage sources (not part of the public interface).
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dats/nzQKDatSManager.h"

namespace qk {

std::string DatSUpper(std::string_view s);

// Reports the exception being handled through the warning proc, naming
// `where` (teardown and notification paths, where nothing may escape).
// Call only inside a catch block.
void DatSReportCaught(const std::string& where) noexcept;
bool DatSSameText(std::string_view a, std::string_view b) noexcept;

// States whose version lookup and write rules follow PrevState.
inline bool DatSIsTransient(TQKDatSRowState s) noexcept {
  return s == rsInitializing || s == rsCalculating || s == rsChecking || s == rsForceWrite;
}
inline bool DatSIsImporting(TQKDatSRowState s) noexcept {
  return s == rsImportingCurent || s == rsImportingOriginal || s == rsImportingProposed;
}

// Out-of-line BLOB slot: pointer then 32-bit length.
inline constexpr uint16_t kDatSBlobSlot = 12;

template <typename T>
inline T DatSLoad(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void DatSStore(uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// The empty, non-NULL BLOB value points here.
extern const char16_t kDatSEmpty[2];

// Compiles with the installed compiler, else the expression engine.
// Filters and checks compile with {pfCondition}, aggregates with
// {pfAggregate, pfValue}, sort expressions with {pfValue}.
std::unique_ptr<IQKDatSEvaluator> DatSCompile(const std::string& expression, IQKDatSExpressionDS& ds,
                                              TQKParserFlags flags, TQKExpressionOptions options = {});

// Sorts rows[0..n) by `less`-free three-way `cmp` (negative: a before b):
// a bottom-up merge sort, stable, without recursion, that stays in bounds
// whatever the comparison answers (tolerant comparisons are not strict
// weak orderings).
template <typename T, typename Cmp>
void DatSStableSort(T* a, size_t n, Cmp&& cmp) {
  if (n < 2) return;
  constexpr size_t kRun = 16;
  for (size_t lo = 0; lo < n; lo += kRun) {
    size_t hi = lo + kRun < n ? lo + kRun : n;
    for (size_t i = lo + 1; i < hi; ++i) {
      T x = std::move(a[i]);
      size_t j = i;
      while (j > lo && cmp(x, a[j - 1]) < 0) {
        a[j] = std::move(a[j - 1]);
        --j;
      }
      a[j] = std::move(x);
    }
  }
  if (n <= kRun) return;
  std::vector<T> buf(n);
  T* src = a;
  T* dst = buf.data();
  for (size_t w = kRun; w < n; w *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * w) {
      size_t mid = lo + w < n ? lo + w : n;
      size_t hi = lo + 2 * w < n ? lo + 2 * w : n;
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = cmp(src[j], src[i]) < 0 ? std::move(src[j++]) : std::move(src[i++]);
      while (i < mid) dst[k++] = std::move(src[i++]);
      while (j < hi) dst[k++] = std::move(src[j++]);
    }
    std::swap(src, dst);
  }
  if (src != a)
    for (size_t i = 0; i < n; ++i) a[i] = std::move(src[i]);
}

// The all-or-nothing frame of a row check: cascades record each row they
// change; when the outermost check fails, every recorded row gets its
// state, values and journal entry back (and is re-attached when it had
// been removed).
class TQKDatSCascadeScope {
 public:
  TQKDatSCascadeScope();
  ~TQKDatSCascadeScope();
  TQKDatSCascadeScope(const TQKDatSCascadeScope&) = delete;
  TQKDatSCascadeScope& operator=(const TQKDatSCascadeScope&) = delete;
  // Call when the check succeeded (else the destructor rolls back).
  void Commit() noexcept;
  // Records a row before a cascade changes it (no-op outside a scope).
  static void Record(TQKDatSRow* row);
  // A row a cascade removed from its table: freed at commit, re-attached
  // at rollback.
  // False when the row has no record (the caller frees it then).
  static bool RecordRemoved(TQKDatSRow* row, int index);
  static bool InScope() noexcept;

 private:
  bool outer_;
  bool committed_ = false;
};

}  // namespace qk
