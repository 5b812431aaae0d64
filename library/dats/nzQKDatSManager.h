// In-memory data storage: managers, tables, typed columns, rows with their
// versions and states, and the updates journal.
//
// The object tree: a manager owns its tables (and relations); a table owns
// its columns, its rows, its views and its constraints. Values of a row live
// in packed version buffers (one per version) laid out once per table by the
// column list: fixed offsets, a NULL bitmap, inline strings up to a limit and
// pointer-sized slots for out-of-line BLOBs and object references. Rows and
// version buffers come from per-table block pools.
//
// Views, sorting, constraints, relations with keys and aggregates build on
// the hooks kept here: every change of a row travels as a notification to its
// table, which hands it to the items of its view and constraint lists, and
// the row checks call the constraint list.
//
// Single-threaded: one thread at a time uses a manager and everything under it.
// The declarations are split into part headers by subject (listed below in
// the order they build on each other); this header is the one include.
#pragma once

#define QK_DATS_INTERFACE 1

#include "dats/nzQKDatSTypes.h"
#include "dats/nzQKDatSPool.h"
#include "dats/nzQKDatSObject.h"
#include "dats/nzQKDatSTableHooks.h"
#include "dats/nzQKDatSRelation.h"
#include "dats/nzQKDatSColumn.h"
#include "dats/nzQKDatSRow.h"
#include "dats/nzQKDatSRowList.h"
#include "dats/nzQKDatSJournal.h"
#include "dats/nzQKDatSTable.h"
#include "dats/nzQKDatSRowWriter.h"

namespace qk {

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------
class TQKDatSManager : public TQKDatSNamedObject {
 public:
  TQKDatSManager();
  ~TQKDatSManager() override;
  std::string ClassName() const override { return "TQKDatSManager"; }

  TQKDatSTableList& Tables() noexcept { return tables_; }
  const TQKDatSTableList& Tables() const noexcept { return tables_; }
  TQKDatSRelationList& Relations() noexcept { return relations_; }
  TQKDatSUpdatesJournal& Journal() noexcept { return journal_; }
  TQKDatSRefCounter& RefCounter() noexcept { return refCounter_; }
  void Clear();

  bool UpdatesRegistry() const noexcept { return updatesRegistry_; }
  void SetUpdatesRegistry(bool v);  // error 29 while a table has changes
  bool EnforceConstraints() const noexcept { return enforceConstraints_; }
  // Re-evaluates the activity of every table's constraints.
  void SetEnforceConstraints(bool v);
  bool CaseSensitive() const noexcept { return caseSensitive_; }
  void SetCaseSensitive(bool v);
  uint32_t Locale() const noexcept { return locale_; }
  void SetLocale(uint32_t v);

  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                          intptr_t flag) override;

 private:
  TQKDatSTableList tables_;
  TQKDatSRelationList relations_;
  TQKDatSUpdatesJournal journal_;
  TQKDatSRefCounter refCounter_;
  bool updatesRegistry_ = false;
  bool enforceConstraints_ = true;
  bool caseSensitive_ = true;
  uint32_t locale_ = 1024;
};

}  // namespace qk

#include "dats/nzQKDatSView.h"
#include "dats/nzQKDatSAggregate.h"
#include "dats/nzQKDatSConstraint.h"
#include "dats/nzQKDatSCollation.h"
