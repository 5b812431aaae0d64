// Storage interface, part: the updates journal.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Updates journal
// ---------------------------------------------------------------------------
// A filter of the journal walk: nothing, a table or a manager.
struct TQKDatSJournalFilter {
  const TQKDatSTable* table = nullptr;
  const TQKDatSManager* manager = nullptr;
  bool Matches(const TQKDatSRow* row) const noexcept;
};

class TQKDatSUpdatesJournal {
 public:
  TQKDatSUpdatesJournal() = default;
  ~TQKDatSUpdatesJournal();
  TQKDatSUpdatesJournal(const TQKDatSUpdatesJournal&) = delete;
  TQKDatSUpdatesJournal& operator=(const TQKDatSUpdatesJournal&) = delete;

  // Links live in the row's extension: Register may allocate it (and throw
  // std::bad_alloc, leaving the journal as it was); Unregister keeps the
  // extension for the caller to trim or reuse.
  int64_t Register(TQKDatSRow* row);
  void Unregister(TQKDatSRow* row) noexcept;
  TQKDatSRow* FirstChange(TQKDatSJournalFilter filter = {}) const noexcept;
  TQKDatSRow* NextChange(const TQKDatSRow* row, TQKDatSJournalFilter filter = {}) const noexcept;
  // Accepts every matching row, oldest first, with cascade.
  void AcceptChanges(TQKDatSJournalFilter filter = {});
  bool HasChanges(const TQKDatSTable* table = nullptr) const noexcept;
  int Count() const noexcept { return count_; }
  TQKDatSRow* Oldest() const noexcept { return oldest_; }
  TQKDatSRow* Newest() const noexcept { return newest_; }
  // Unlinks every row (the journal goes away before them).
  void Detach() noexcept;
  // A doubly linked list from Oldest() to Newest() of Count() rows with
  // rising sequence numbers below the next one to hand out.
  std::string CheckInvariants() const;

 private:
  friend struct TQKDatSInvariantProbe;
  TQKDatSRow* oldest_ = nullptr;
  TQKDatSRow* newest_ = nullptr;
  int64_t counter_ = 0;
  int count_ = 0;
};

}  // namespace qk
