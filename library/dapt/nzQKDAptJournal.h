// The updates-journal processor: the engine behind ApplyUpdates and
// Reconcile. It walks a journal from the oldest change to the newest,
// restricted to one table (table mode) or covering a schema adapter's whole
// manager (schema mode), and posts each changed row through the table
// adapter of its table as lock, update and unlock.
//
// The walk tolerates rows leaving the journal while it runs (a merge or
// cancel that cascades, an update handler that accepts rows): after each
// row it goes on from the next row by journal sequence, looked up again
// whenever the journal changed underneath.
//
// Made for one call and used on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dapt/nzQKDAptIntf.h"

namespace qk {

class TQKDAptTableAdapter;
class TQKDAptTableAdapterList;

class TQKDAptUpdatesJournalProcessor {
 public:
  // Table mode: the adapter's own table's journal.
  explicit TQKDAptUpdatesJournalProcessor(TQKDAptTableAdapter& adapter);
  // Schema mode: the manager's journal and the list's adapters.
  TQKDAptUpdatesJournalProcessor(TQKDatSManager* manager, TQKDAptTableAdapterList& list,
                                 TQKPtr<IQKDAptUpdateHandler> handler);

  // Posts every changed row; with `accept` the rows that posted without
  // error are accepted afterwards (with cascade). Every failed row carries
  // its error as row error. Never raises for a row.
  TQKDAptApplyResult Apply(int32_t maxErrors, bool accept);
  // Hands rows with errors to the update handler. Without a handler
  // nothing changes. True when no change of the filter is left.
  bool Reconcile();

 private:
  TQKDAptTableAdapter* AdapterOf(TQKDatSRow* row);
  // The first row after `seq` within the filter.
  TQKDatSRow* NextAfter(int64_t seq) const;

  TQKDatSUpdatesJournal* journal_ = nullptr;
  TQKDatSJournalFilter filter_;
  TQKDAptTableAdapter* adapter_ = nullptr;     // table mode
  TQKDAptTableAdapterList* list_ = nullptr;    // schema mode
  TQKPtr<IQKDAptUpdateHandler> handler_;
  // Storage table -> adapter, filled once per table during a walk.
  std::unordered_map<const TQKDatSTable*, TQKDAptTableAdapter*> byTable_;
  std::unordered_map<std::string, TQKDAptTableAdapter*> byName_;  // upper-cased DatS names
};

}  // namespace qk
