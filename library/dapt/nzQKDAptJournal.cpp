// The updates-journal processor: ApplyUpdates (lock, update, unlock per
// changed row, oldest first), the accept of what applied, and Reconcile.
#include "dapt/nzQKDAptJournal.h"

#include <algorithm>

#include "dapt/nzQKDAptPrivate.h"
#include "dapt/nzQKDAptSchemaAdapter.h"
#include "dapt/nzQKDAptTableAdapter.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

// What identifies the journal's set of rows: any row leaving it lowers the
// count, any row joining it gets a sequence above every other one. When both
// are unchanged the journal holds exactly the rows it held before.
struct TJournalMark {
  int count = 0;
  int64_t newest = -1;
  static TJournalMark Of(const TQKDatSUpdatesJournal& j) noexcept {
    return {j.Count(), j.Newest() ? j.Newest()->JournalSequence() : -1};
  }
  bool operator==(const TJournalMark&) const noexcept = default;
};

std::unique_ptr<EQKError> Captured(std::exception_ptr p) { return QKCaptureException(std::move(p)); }

}  // namespace

TQKDAptUpdatesJournalProcessor::TQKDAptUpdatesJournalProcessor(TQKDAptTableAdapter& adapter)
    : adapter_(&adapter), handler_(adapter.UpdateHandler()) {
  if (TQKDatSTable* t = adapter.DatSTable()) {
    journal_ = &t->Journal();
    filter_.table = t;
  }
}

TQKDAptUpdatesJournalProcessor::TQKDAptUpdatesJournalProcessor(TQKDatSManager* manager,
                                                               TQKDAptTableAdapterList& list,
                                                               TQKPtr<IQKDAptUpdateHandler> handler)
    : list_(&list), handler_(std::move(handler)) {
  if (manager) journal_ = &manager->Journal();
  for (TQKDAptTableAdapter* a : list.Members()) {
    std::string key = QKUpperAscii(a->DatSTableName());
    if (!key.empty()) byName_.emplace(std::move(key), a);  // the first in list order wins
  }
}

TQKDAptTableAdapter* TQKDAptUpdatesJournalProcessor::AdapterOf(TQKDatSRow* row) {
  if (adapter_) return adapter_;
  const TQKDatSTable* t = row->Table();
  auto it = byTable_.find(t);
  if (it != byTable_.end()) return it->second;
  auto n = byName_.find(QKUpperAscii(t->Name()));
  TQKDAptTableAdapter* a = n == byName_.end() ? nullptr : n->second;
  byTable_.emplace(t, a);
  return a;
}

TQKDatSRow* TQKDAptUpdatesJournalProcessor::NextAfter(int64_t seq) const {
  for (TQKDatSRow* r = journal_->FirstChange(filter_); r; r = journal_->NextChange(r, filter_))
    if (r->JournalSequence() > seq) return r;
  return nullptr;
}

TQKDAptApplyResult TQKDAptUpdatesJournalProcessor::Apply(int32_t maxErrors, bool accept) {
  TQKDAptApplyResult result;
  if (!journal_) return result;
  std::vector<int64_t> applied;  // journal sequences, ascending
  TQKDatSRow* row = journal_->FirstChange(filter_);
  while (row) {
    const int64_t seq = row->JournalSequence();
    TQKDatSRow* next = journal_->NextChange(row, filter_);
    const TJournalMark mark = TJournalMark::Of(*journal_);
    TQKDAptTableAdapter* a = AdapterOf(row);
    const TQKDatSRowState state = row->State();
    if (a && (state == rsInserted || state == rsDeleted || state == rsModified)) {
      TQKPhysUpdateRowOptions lockOpts, updOpts, okUnlock, failUnlock;
      switch (state) {
        case rsInserted:
          lockOpts = {uoDeferedLock, uoNoSrvRecord};
          updOpts = {uoNoSrvRecord};
          failUnlock = {uoCancelUnlock, uoNoSrvRecord};
          break;
        case rsDeleted:
          lockOpts = {uoDeferedLock, uoNoSrvRecord};
          okUnlock = {uoNoSrvRecord};
          failUnlock = {uoCancelUnlock};
          break;
        default:
          lockOpts = {uoDeferedLock};
          failUnlock = {uoCancelUnlock};
          break;
      }
      // A new attempt: an error of an earlier apply no longer describes the row.
      row->ClearRowError();
      TQKErrorAction act = eaDefault;
      std::unique_ptr<EQKError> err;
      try {
        a->Lock(row, act, lockOpts);
        if (act == eaApplied) a->Update(row, act, arFromRow, updOpts);
      } catch (...) {
        err = Captured(std::current_exception());
        act = eaFail;
      }
      try {
        if (act == eaApplied) {
          a->Unlock(row, act, okUnlock);
        } else {
          TQKErrorAction own = eaDefault;
          a->Unlock(row, own, failUnlock);
        }
      } catch (...) {
        // A failed commit means the change is not on the server.
        if (!err) err = Captured(std::current_exception());
        act = eaFail;
      }
      if (err) act = eaFail;
      if (act == eaFail) {
        // Every failure stays on its row: the DBMS error the adapter put
        // there, or the adapter's own (400, 404, 405-407, ...).
        if (!row->HasErrors()) {
          if (!err)
            err = std::make_unique<EQKException>(
                ecDAptUpdatePostFailed,
                QKBuildErrorMessage({QK_DAPT_COMPONENT}, {}, ecDAptUpdatePostFailed));
          row->SetRowError(std::move(err));
        }
        ++result.errors;
        if (maxErrors != -1 && result.errors > maxErrors) break;
      } else if (act == eaApplied) {
        applied.push_back(seq);
        ++result.applied;
      }
    }
    row = TJournalMark::Of(*journal_) == mark ? next : NextAfter(seq);
  }
  if (!accept || applied.empty()) return result;

  // Accept what applied, oldest first. A cascade may take other rows along;
  // the walk re-seeks by sequence after every accept.
  row = journal_->FirstChange(filter_);
  while (row) {
    const int64_t seq = row->JournalSequence();
    if (std::binary_search(applied.begin(), applied.end(), seq)) {
      row->AcceptChanges(true);
      ++result.accepted;
      row = NextAfter(seq);
    } else {
      row = journal_->NextChange(row, filter_);
    }
  }
  return result;
}

bool TQKDAptUpdatesJournalProcessor::Reconcile() {
  if (!journal_) return true;
  auto noChanges = [&] { return filter_.table ? !journal_->HasChanges(filter_.table) : !journal_->FirstChange(filter_); };
  // Without a handler nothing is decided: the answer says whether changes remain.
  if (!handler_ || noChanges()) return noChanges();
  TQKDatSRow* row = journal_->FirstChange(filter_);
  while (row) {
    const int64_t seq = row->JournalSequence();
    TQKDatSRow* next = journal_->NextChange(row, filter_);
    const TJournalMark mark = TJournalMark::Of(*journal_);
    TQKDAptTableAdapter* a = AdapterOf(row);
    if (a && row->HasErrors()) {
      TQKDAptReconcileAction action = raSkip;
      handler_->ReconcileRow(row, action);
      bool stop = false;
      switch (action) {
        case raSkip: break;
        case raAbort: stop = true; break;
        case raMerge:
          row->ClearRowError();
          row->AcceptChanges(true);
          break;
        case raCorrect: row->ClearRowError(); break;
        case raCancel:
          row->ClearRowError();
          row->RejectChanges(true);
          break;
        case raRefresh: {
          row->ClearRowError();
          TQKErrorAction fetch = eaDefault;
          TQKPhysSelectColumns sc = QKDAptFetchSelectColumns(a->Options());
          a->FetchRow(row, fetch, TQKPhysSelectColumns::FromBits(uint8_t(sc.ToBits() | QK_DAPT_SELECT_EMPTY_ROW)), -1);
          break;
        }
      }
      if (stop) break;
    }
    row = TJournalMark::Of(*journal_) == mark ? next : NextAfter(seq);
  }
  return noChanges();
}

}  // namespace qk
