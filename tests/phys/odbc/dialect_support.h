// Helpers of the dialect tests: escape and literal translation through the
// metadata interface, and a small table T(ID identity key, A, B) with one
// changed row for the generated statements.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysCmdGenerator.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"

namespace qk::test {

// One escape: a function name (or a literal kind) with its arguments and
// the expected text; an expected text starting with "!" is an error code.
struct TEscapeCase {
  const char* fn;  // function name, or "d", "t", "ts", "l", "f" for literals
  std::vector<std::string> args;
  const char* text;
};

// Literal kinds are picked by short codes and "like"; any other text is a function escape with
// that name. A thrown error is returned as "!" plus its code, so failures compare against the same
// expected-text column.
inline std::string Translate(IQKPhysConnectionMetadata& m, const TEscapeCase& c) {
  TQKPhysEscapeData e;
  const std::string fn = c.fn;
  if (fn == "d") e.kind = ekDate;
  else if (fn == "t") e.kind = ekTime;
  else if (fn == "ts") e.kind = ekDateTime;
  else if (fn == "l") e.kind = ekBoolean;
  else if (fn == "f") e.kind = ekFloat;
  else if (fn == "like") e.kind = ekLikeEscape;
  else e.kind = ekFunction, e.functionName = fn;
  e.args = c.args;
  try {
    return m.TranslateEscapeSequence(e);
  } catch (const EQKException& x) {
    return "!" + std::to_string(x.ErrorCode());
  }
}

// The trace shows each case as name(arg|arg|) so a failing expectation names its escape.
inline void CheckEscapes(IQKPhysConnectionMetadata& m, const std::vector<TEscapeCase>& cases) {
  for (const TEscapeCase& c : cases) {
    std::string args;
    for (auto& a : c.args) args += a + "|";
    SCOPED_TRACE(std::string(c.fn) + "(" + args + ")");
    EXPECT_EQ(Translate(m, c), c.text);
  }
}

// Supplies only format and update options; fetch and resource options are null, and there is no
// parent to inherit from.
class TTestOptions : public TQKComObject, public IQKStanOptions {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanOptions);
    return TQKComObject::QueryInterface(iid);
  }
  TQKFetchOptions* FetchOptions() override { return nullptr; }
  TQKFormatOptions* FormatOptions() override { return &fmt; }
  TQKUpdateOptions* UpdateOptions() override { return &upd; }
  TQKResourceOptions* ResourceOptions() override { return nullptr; }
  bool ParentOptions(IQKStanOptions*& parent) override {
    parent = nullptr;
    return false;
  }
  TQKUpdateOptions upd;
  TQKFormatOptions fmt;
};

// The statements a generator writes for T (or the table named `source`,
// same columns): insert, update, delete, lock
// (no wait, then wait), refresh select, savepoint texts.
struct TGenTexts {
  std::string insert, update, del, lockNoWait, lockWait, select, savepoint, rollbackTo, commit;
};

// The row is added, accepted, and then edited so that only A changes from "a" to "a2". This,
// together with update-changed-fields and key-only where clauses, shapes the update and delete
// texts. The manager, params and options are locals, so the generator's references to them are
// cleared before returning.
inline TGenTexts GenerateAll(TQKPtr<IQKPhysCommandGenerator> g, const std::string& source = "T") {
  TQKDatSManager mgr;
  TQKDatSTable* t = mgr.Tables().Add("T");
  t->SetSourceName(source);
  auto col = [&](const char* n, TQKDataType dt, TQKDataOptions o, TQKDataAttributes a) {
    // String columns get size 20; other types pass -1.
    TQKDatSColumn* c = t->Columns().Add(n, dt, dt == dtAnsiString ? 20 : -1);
    c->SetSourceName(n);
    c->SetSourceDataType(dt);
    c->SetAttributes(a);
    c->SetOptions(o);
  };
  col("ID", dtInt32, {coInKey, coInWhere}, {caSearchable, caAutoInc});
  col("A", dtAnsiString, {coInUpdate, coInWhere, coAllowNull}, {caSearchable, caAllowNull});
  col("B", dtAnsiString, {coInUpdate, coInWhere, coAllowNull}, {caSearchable, caAllowNull});
  TQKDatSRow* r = t->NewRow();
  r->SetValue("ID", TQKValue(int32_t(1)));
  r->SetValue("A", TQKValue(std::string("a")));
  r->SetValue("B", TQKValue(std::string("b")));
  t->AddRow(r);
  r->AcceptChanges();
  r->BeginEdit();
  r->SetValue("A", TQKValue(std::string("a2")));
  r->EndEdit();

  TQKPtr<TTestOptions> opts(new TTestOptions());
  opts->upd.SetUpdateChangedFields(true);
  opts->upd.SetUpdateMode(upWhereKeyOnly);
  TQKParams params;
  g->SetTable(t);
  g->SetRow(r);
  g->SetParams(&params);
  g->SetOptions(opts.Get());
  TGenTexts x;
  // Turns a generator exception into "!" plus its error code, so expected tables can list refusals
  // as text.
  auto text = [](const std::function<std::string()>& f) {
    try {
      return f();
    } catch (const EQKException& e) {
      return "!" + std::to_string(e.ErrorCode());
    }
  };
  x.insert = text([&] { return g->GenerateInsert(); });
  x.update = text([&] { return g->GenerateUpdate(); });
  x.del = text([&] { return g->GenerateDelete(); });
  opts->upd.SetLockMode(lmPessimistic);
  g->SetSelectColumns({scOthers});
  x.lockNoWait = text([&] { return g->GenerateLock(); });
  // A lock text that comes from a command kind other than select-for-update is recorded as
  // "!kind", so such a lock can never match an expected SQL text.
  if (g->CommandKind() != skSelectForUpdate && x.lockNoWait[0] != '!') x.lockNoWait = "!kind";
  opts->upd.SetLockWait(true);
  x.lockWait = text([&] { return g->GenerateLock(); });
  // The refresh select is generated while the pessimistic lock mode and lock wait are still set.
  x.select = text([&] { return g->GenerateSelect(); });
  x.savepoint = text([&] { return g->GenerateSavepoint("SP_1"); });
  x.rollbackTo = text([&] { return g->GenerateRollbackToSavepoint("SP_1"); });
  x.commit = text([&] { return g->GenerateCommitSavepoint("SP_1"); });
  g->SetTable(nullptr);
  g->SetRow(nullptr);
  g->SetParams(nullptr);
  g->SetOptions(nullptr);
  return x;
}

inline void CheckGenerated(const TGenTexts& got, const TGenTexts& want) {
  EXPECT_EQ(got.insert, want.insert);
  EXPECT_EQ(got.update, want.update);
  EXPECT_EQ(got.del, want.del);
  EXPECT_EQ(got.lockNoWait, want.lockNoWait);
  EXPECT_EQ(got.lockWait, want.lockWait);
  EXPECT_EQ(got.select, want.select);
  EXPECT_EQ(got.savepoint, want.savepoint);
  EXPECT_EQ(got.rollbackTo, want.rollbackTo);
  EXPECT_EQ(got.commit, want.commit);
}

}  // namespace qk::test
