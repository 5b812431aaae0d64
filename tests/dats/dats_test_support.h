// Helpers of the storage tests: a stand-in expression compiler, an observer
// view and table builders.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"

namespace qk::test {

// Stand-in compiler: "A + B + 3" sums column values and integer literals
// (any Null term gives Null); "'text'" is a constant text.
class TSumEvaluator : public IQKDatSEvaluator {
 public:
  TSumEvaluator(IQKDatSExpressionDS& ds, std::string expr) : ds_(ds), expr_(std::move(expr)) {}
  TQKValue Evaluate() override {
    if (!expr_.empty() && expr_[0] == '\'') return TQKValue(expr_.substr(1, expr_.size() - 2));
    TQKValue sum;
    bool first = true;
    size_t pos = 0;
    while (pos <= expr_.size()) {
      size_t e = expr_.find('+', pos);
      std::string term = expr_.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      term.erase(0, term.find_first_not_of(' '));
      term.erase(term.find_last_not_of(' ') + 1);
      TQKValue v;
      if (!term.empty() && (isdigit(static_cast<unsigned char>(term[0])) || term[0] == '-'))
        v = TQKValue(int64_t(std::stoll(term)));
      else {
        int i = ds_.VarIndex(term);
        if (i < 0) throw EQKError("unknown column " + term);
        v = ds_.GetVarData(i);
      }
      sum = first ? v : QKValueAdd(sum, v);
      first = false;
      if (e == std::string::npos) break;
      pos = e + 1;
    }
    return sum;
  }

 private:
  IQKDatSExpressionDS& ds_;
  std::string expr_;
};

// Installs the stand-in for the life of a test.
class TStandInCompiler {
 public:
  TStandInCompiler() {
    QKDatSSetExpressionCompiler([](const std::string& e, IQKDatSExpressionDS& ds, TQKDatSColumn*, TQKParserFlags) {
      return std::unique_ptr<IQKDatSEvaluator>(new TSumEvaluator(ds, e));
    });
  }
  ~TStandInCompiler() { QKDatSSetExpressionCompiler(nullptr); }
};

// A view that records what its table tells it; it may throw on a kind.
class TRecordingView : public TQKDatSViewBase {
 public:
  struct Event {
    TQKDatSNotifyKind kind;
    TQKDatSObject* item;
  };
  std::vector<Event> events;
  std::function<void(TQKDatSNotifyKind, TQKDatSObject*)> onEvent;
  bool throwOn = false;
  TQKDatSNotifyKind throwKind = nkRowChanged;
  int rebuilds = 0;

  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject*, TQKDatSObject* item, intptr_t) override {
    events.push_back({kind, item});
    if (onEvent) onEvent(kind, item);
    if (throwOn && kind == throwKind) throw EQKError("observer failed");
  }
  bool Usable() const override { return true; }
  void Rebuild() override { ++rebuilds; }
  int Count(TQKDatSNotifyKind k) const {
    int n = 0;
    for (auto& e : events) n += e.kind == k;
    return n;
  }
};

inline TRecordingView* AddRecorder(TQKDatSTable* t) {
  auto* v = new TRecordingView();
  t->Views().Insert(v);
  v->events.clear();  // forget its own arrival
  return v;
}

// ID int32 (not null), Name ansi(20), Amount double.
inline TQKDatSTable* MakeSimpleTable(TQKDatSManager& m, std::string_view name) {
  TQKDatSTable* t = m.Tables().Add(name);
  TQKDatSColumn* id = t->Columns().Add("ID", dtInt32);
  id->SetAttributes(TQKDataAttributes{});  // NOT NULL
  t->Columns().Add("Name", dtAnsiString, 20);
  t->Columns().Add("Amount", dtDouble);
  return t;
}

// Appends a fetched (Unchanged) row.
inline TQKDatSRow* FetchRow(TQKDatSTable* t, int32_t id, std::string_view name, double amount) {
  bool own = t->LoadMode() == ldNone;
  if (own) t->BeginLoad(ldFetch);
  TQKDatSRow* r = t->NewRow(false);
  r->SetData(0, &id);
  r->SetData(1, name.data(), name.size());
  r->SetData(2, &amount);
  t->AddRow(r);
  if (own) t->EndLoad();
  return r;
}

// Inserts a row the way an application does (Inserted, journaled).
inline TQKDatSRow* InsertRow(TQKDatSTable* t, int32_t id, std::string_view name, double amount) {
  TQKDatSRow* r = t->NewRow(true);
  r->SetData(0, &id);
  r->SetData(1, name.data(), name.size());
  r->SetData(2, &amount);
  return t->AddRow(r);
}

inline int32_t IdOf(const TQKDatSRow* r, TQKDatSRowVersion v = rvDefault) {
  TQKValue x = r->GetValue(0, v);
  return x.IsNull() ? -1 : x.AsInt32();
}

inline std::string NameOf(const TQKDatSRow* r, TQKDatSRowVersion v = rvDefault) {
  TQKValue x = r->GetValue(1, v);
  return x.IsNull() ? "<null>" : x.AsString();
}

// Catalogue code of the storage error `f` raises (0 when none).
template <typename F>
int ErrorCode(F&& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace qk::test
