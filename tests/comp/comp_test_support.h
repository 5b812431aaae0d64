// Helpers of the dataset tests: a storage table of a fixed shape filled by
// hand, and a fake source that hands out row sets and records the row
// requests it receives.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comp/nzQKCompDataSet.h"

namespace qk::test {

// ID Int32, Name AnsiString(20), Price Currency, Notes Memo.
inline TQKDatSTable* DefineItems(TQKDatSManager& m, std::string_view name = "Items") {
  TQKDatSTable* t = m.Tables().Add(name);
  t->Columns().Add("ID", dtInt32);
  t->Columns().Add("Name", dtAnsiString, 20);
  t->Columns().Add("Price", dtCurrency);
  t->Columns().Add("Notes", dtMemo);
  t->Columns().Prepare();
  return t;
}

// Appends one fetched row (unchanged, not journaled); Notes only when given.
inline TQKDatSRow* AddItem(TQKDatSTable* t, int32_t id, std::string_view name, const std::string* notes = nullptr) {
  bool ownLoad = t->LoadMode() == ldNone;
  if (ownLoad) t->BeginLoad(ldFetch);
  TQKDatSRow* r = t->NewRow(false);
  r->SetData(0, &id);
  r->SetData(1, name.data(), name.size());
  int64_t price = int64_t(id) * 10000;
  r->SetData(2, &price);
  if (notes) r->SetData(3, notes->data(), notes->size());
  t->Rows().Insert(r);
  if (ownLoad) t->EndLoad();
  return r;
}

inline std::string NotesOf(int id) { return "notes of " + std::to_string(id); }

// A source over an items table with `total` rows on the "server".
class TFakeSource : public IQKDataSetSource {
 public:
  TQKDatSTable* table = nullptr;
  int total = 0;
  int served = 0;
  int rowset = 10;
  bool blobsInRows = true;      // rows come with their Notes
  int fetchCalls = 0;
  int rowFetchCalls = 0;
  int maxHeld = 0;              // the most rows the table held after a fetch
  int opens = 0, closes = 0;
  bool acceptOnSuccess = true;  // accept posted changes like the adapter does
  std::vector<std::string> requests;
  // Called for every request before it is recorded as done; throw to fail it.
  std::function<void(TQKDatSRow*, TQKDataSetRequest, TQKDataSetRowOptions)> onRequest;

  TQKDatSTable* SourceAttachTable() override { return table; }
  void SourceOpen() override {
    ++opens;
    served = 0;
  }
  void SourceClose() override { ++closes; }
  int SourceFetch(TQKDatSTable* t, bool all) override {
    ++fetchCalls;
    int n = all ? total - served : std::min(rowset, total - served);
    t->BeginLoad(ldFetch);
    for (int i = 0; i < n; ++i) {
      int id = ++served;
      std::string notes = NotesOf(id);
      AddItem(t, id, "item " + std::to_string(id), blobsInRows ? &notes : nullptr);
    }
    t->EndLoad();
    maxHeld = std::max(maxHeld, t->Rows().Count());
    return n;
  }
  void SourceFetchRow(TQKDatSRow* row, int, TQKFetchItems items) override {
    ++rowFetchCalls;
    if (!items.Has(fiBlobs)) return;
    int32_t id = row->GetValue(0).AsInt32();
    std::string notes = NotesOf(id);
    row->Table()->BeginLoad(ldFetch);
    row->SetData(3, notes.data(), notes.size());
    row->Table()->EndLoad();
  }
  void SourcePostRequest(TQKDatSRow* row, TQKDataSetRequest request, TQKDataSetRowOptions options) override {
    std::string text(QKDataSetRequestName(request));
    static const char* kOpts[] = {"uoCancelUnlock", "uoImmediateUpd", "uoDeferedLock",
                                  "uoOneMomLock",   "uoNoSrvRecord",  "uoNoClntRecord"};
    std::string o;
    for (int i = 0; i < 6; ++i)
      if (options.Has(TQKDataSetRowOption(i))) o += (o.empty() ? "" : ",") + std::string(kOpts[i]);
    requests.push_back(text + "[" + o + "]");
    if (onRequest) onRequest(row, request, options);
    if (acceptOnSuccess && row &&
        (request == TQKDataSetRequest::arInsert || request == TQKDataSetRequest::arUpdate ||
         request == TQKDataSetRequest::arDelete))
      row->AcceptChanges();
  }
};

// A dataset over a fake source of `total` rows in row sets of `rowset`.
struct TSourcedDataSet {
  TQKDatSManager manager;
  TFakeSource source;
  TQKDataSet ds;
  TSourcedDataSet(int total, int rowset) {
    source.table = DefineItems(manager);
    source.total = total;
    source.rowset = rowset;
    ds.FetchOptions().SetRowsetSize(rowset);
    ds.SetSource(&source);
  }
};

}  // namespace qk::test
