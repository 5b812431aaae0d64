// A scripted physical command for tests of the command base: it serves row
// sets and result-set sequences from a script, fails chosen parameter rows
// of an array execution, records every driver call, and can hold its worker
// until the test releases it (abort and time-out tests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysCommand.h"
#include "phys/nzQKPhysConnection.h"

namespace qk::test {

struct TFakeResultSet {
  std::vector<TQKPhysDataColumnInfo> columns;
  std::vector<std::vector<TQKValue>> rows;
};

struct TFakeCommandScript {
  // Result sets of one execution (Open); empty: the statement returns no rows.
  std::vector<TFakeResultSet> sets;
  // Parameter rows whose execution fails (0-based absolute row numbers); each
  // fails `failCount` times, then succeeds.
  std::set<int32_t> failingRows;
  int failCount = 1000000;
  // Rows affected per parameter set; -1: "cannot tell".
  int64_t rowsPerSet = 1;
  // Executes one set per driver call (a driver without parameter arrays).
  bool noArrays = false;
  bool canAbort = true;
  // When set, the open/execute/fetch worker waits until Release() (or an abort).
  bool holdWorker = false;
  // Stored-procedure kinds describe their parameters from the catalog when
  // prepared (as drivers do when the fetch items ask for metadata).
  bool describeProcs = false;
};

class TFakePhysCommand : public TQKPhysCommand {
 public:
  explicit TFakePhysCommand(TQKPhysConnection& c) : TQKPhysCommand(c) {}
  std::string ClassName() const override { return "TFakePhysCommand"; }

  TFakeCommandScript script;
  std::vector<std::string> calls;
  // Parameter sets executed, in order.
  std::vector<int32_t> executedRows;
  std::atomic<int> prepares{0}, unprepares{0}, opens{0}, closes{0}, aborts{0};

  // Lets a held worker go on.
  void ReleaseWorker() {
    std::lock_guard<std::mutex> g(m_);
    if (!holding_) return;  // nothing waits: a release is never kept for later
    released_ = true;
    cv_.notify_all();
  }
  // Waits until a worker is holding.
  void WaitHolding() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return holding_; });
  }

 protected:
  void InternalAbort() override {
    ++aborts;
    if (!script.canAbort) TQKPhysCommand::InternalAbort();
    ReleaseWorker();
  }
  void InternalPrepare() override {
    ++prepares;
    if (script.describeProcs && QKIsStoredProcKind(CommandKind())) DescribeStoredProcParams();
    calls.push_back("prepare:" + PreparedText());
  }
  void InternalUnprepare() override {
    ++unprepares;
    calls.push_back("unprepare");
  }
  bool InternalOpen() override {
    ++opens;
    calls.push_back("open");
    Hold();
    set_ = 0;
    pos_ = 0;
    colPos_ = 0;
    return !script.sets.empty();
  }
  bool InternalNextRecordSet() override {
    calls.push_back("next");
    ++set_;
    pos_ = 0;
    colPos_ = 0;
    return set_ < script.sets.size();
  }
  void InternalClose() override {
    ++closes;
    calls.push_back("close");
  }
  void InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& r) override {
    calls.push_back("execute:" + std::to_string(times) + "," + std::to_string(offset));
    Hold();
    r.rowsAffected = 0;
    r.processed = 0;
    int32_t end = script.noArrays ? offset + 1 : times;
    for (int32_t row = offset; row < end; ++row) {
      auto it = script.failingRows.find(row);
      if (it != script.failingRows.end() && failures_[row]++ < script.failCount) {
        throw EQKException(9999, "row " + std::to_string(row) + " failed");
      }
      executedRows.push_back(row);
      if (script.rowsPerSet < 0) r.rowsAffected = -1;
      else r.rowsAffected += script.rowsPerSet;
      ++r.processed;
    }
  }
  bool InternalColInfoStart(TQKPhysDataTableInfo& info) override {
    if (set_ >= script.sets.size()) return false;
    if (info.sourceID == 0) info.sourceID = int32_t(set_) + 1;
    colPos_ = 0;
    return true;
  }
  bool InternalColInfoGet(TQKPhysDataColumnInfo& info) override {
    const auto& cols = script.sets[set_].columns;
    if (colPos_ >= cols.size()) return false;
    info = cols[colPos_];
    if (info.sourceID == 0) info.sourceID = int32_t(colPos_) + 1;
    ++colPos_;
    return true;
  }
  int32_t InternalFetchRowSet(TQKDatSTable* table, TQKDatSRow*, int32_t rowCount) override {
    calls.push_back("fetch:" + std::to_string(rowCount));
    Hold();
    const auto& set = script.sets[set_];
    int32_t n = 0;
    while (n < rowCount && pos_ < set.rows.size()) {
      if (table) {
        TQKDatSRow* row = table->NewRow(false);
        const auto& vals = set.rows[pos_];
        for (int c = 0; c < table->Columns().Count(); ++c) {
          int32_t src = table->Columns().Items(c)->SourceID();
          if (src >= 1 && size_t(src) <= vals.size()) row->SetValue(c, vals[size_t(src) - 1]);
        }
        table->Rows().Add(row);
      }
      ++pos_;
      ++n;
    }
    return n;
  }
  bool InternalAbortSupported() override { return script.canAbort; }

 private:
  void Hold() {
    if (!script.holdWorker) return;
    std::unique_lock<std::mutex> g(m_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return released_; });
    released_ = false;
    holding_ = false;
  }

  size_t set_ = 0, pos_ = 0, colPos_ = 0;
  std::map<int32_t, int> failures_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false, holding_ = false;
};

// A column description for scripts.
inline TQKPhysDataColumnInfo FakeColumn(std::string name, TQKDataType t, int64_t size = 0) {
  TQKPhysDataColumnInfo c;
  c.name = std::move(name);
  c.originName = c.name;
  c.dataType = t;
  c.size = size;
  c.attributes.Include(caAllowNull);
  return c;
}

}  // namespace qk::test
