// An in-process DBMS for the adapter's tests: a connection with the generic
// dialect and generator, whose commands record every text they run with its
// parameter values and answer from a script (affected rows, result rows,
// engine errors of a chosen kind).
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dapt/nzQKDAptManager.h"
#include "phys/nzQKPhysCommand.h"
#include "tests/phys/phys_fake_command.h"
#include "tests/phys/phys_fake_driver.h"
#include "stan/nzQKStanFactory.h"

namespace qk::test {

// What one statement answers.
struct TDaptAnswer {
  int64_t rows = 1;                         // affected rows of DML (-1: cannot tell)
  bool fail = false;                        // raise an engine error
  TQKDBErrorKind kind = dkOther;            // its kind
  std::vector<TQKPhysDataColumnInfo> columns;  // a result set (selects)
  std::vector<std::vector<TQKValue>> data;
};

struct TDaptRun {
  std::string text;
  std::vector<std::string> params;  // "NAME=value" ("NAME=NULL")
};

struct TDaptScript {
  std::vector<TDaptRun> runs;
  int prepares = 0;
  // Answers a statement; default: one row affected, no result.
  std::function<TDaptAnswer(const std::string& text, TQKParams& params)> answer;
  bool emptyDelete = false;  // the dialect cannot delete (generator gives no text)
  bool record = true;        // keep `runs` (benchmarks turn it off)
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& r : runs) t.push_back(r.text);
    return t;
  }
};
using TDaptScriptPtr = std::shared_ptr<TDaptScript>;

class TDaptCommand : public TQKPhysCommand {
 public:
  TDaptCommand(TQKPhysConnection& c, TDaptScriptPtr s) : TQKPhysCommand(c), script_(std::move(s)) {}
  std::string ClassName() const override { return "TDaptCommand"; }

 protected:
  // Records the prepared text and every parameter, then asks the script's answer function; with no
  // function the default answer is one affected row and no result. With `record` off it returns
  // the default answer at once, so nothing is stored and the answer function is never consulted,
  // and scripted failures do not fire either.
  TDaptAnswer Run() {
    if (!script_->record) return TDaptAnswer{};
    TDaptRun r;
    r.text = PreparedText();
    for (int i = 0; i < Params().Count(); ++i) {
      TQKParam& p = Params().Items(i);
      // A null parameter is written as NAME=NULL, so it reads the same as a string value "NULL".
      r.params.push_back(p.Name + "=" + (p.IsNull() ? std::string("NULL") : p.GetValue().AsString()));
    }
    // The run is stored before the answer is asked, so a statement that then fails still shows up
    // in `runs` and in the counts tests take of it.
    script_->runs.push_back(r);
    TDaptAnswer a;
    if (script_->answer) a = script_->answer(r.text, Params());
    if (a.fail) {
      // Throws an engine exception carrying one error of the scripted kind, so callers see a
      // failure they can classify by that kind.
      EQKDBEngineException e(1299, "fake engine error");
      e.Append(TQKDBError(0, -1, a.kind, "", "fake engine error", 1));
      throw e;
    }
    return a;
  }
  void InternalPrepare() override { ++script_->prepares; }
  void InternalUnprepare() override {}
  // Opening runs the statement once and rewinds both the fetch and column cursors; it reports a
  // result set only when the answer has columns.
  bool InternalOpen() override {
    answer_ = Run();
    pos_ = 0;
    col_ = 0;
    return !answer_.columns.empty();
  }
  bool InternalNextRecordSet() override { return false; }
  void InternalClose() override {}
  // Each execute is recorded once whatever `times` is; `processed` is times - offset, e.g. times 5
  // and offset 2 give 3.
  void InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& r) override {
    TDaptAnswer a = Run();
    r.rowsAffected = a.rows;
    r.processed = times - offset;
  }
  // Restarts column enumeration over the answer kept by the last InternalOpen.
  bool InternalColInfoStart(TQKPhysDataTableInfo& info) override {
    info.sourceID = 1;
    col_ = 0;
    return !answer_.columns.empty();
  }
  bool InternalColInfoGet(TQKPhysDataColumnInfo& info) override {
    if (col_ >= answer_.columns.size()) return false;
    info = answer_.columns[col_];
    // SourceID is the 1-based position in the answer's columns, which is how InternalFetchRowSet
    // indexes each data row.
    info.sourceID = int32_t(col_) + 1;
    ++col_;
    return true;
  }
  // Copies at most rowCount rows from the kept answer starting at pos_, so successive calls
  // continue where the last stopped: with 3 data rows and rowCount 2, calls return 2, then 1, then
  // 0. A table column whose SourceID is out of range for the row is left unset.
  int32_t InternalFetchRowSet(TQKDatSTable* table, TQKDatSRow*, int32_t rowCount) override {
    int32_t n = 0;
    while (n < rowCount && pos_ < answer_.data.size()) {
      TQKDatSRow* row = table->NewRow(false);
      for (int c = 0; c < table->Columns().Count(); ++c) {
        int32_t src = table->Columns()[c]->SourceID();
        if (src >= 1 && size_t(src) <= answer_.data[pos_].size()) row->SetValue(c, answer_.data[pos_][size_t(src) - 1]);
      }
      table->Rows().Add(row);
      ++pos_;
      ++n;
    }
    return n;
  }

 private:
  TDaptScriptPtr script_;
  TDaptAnswer answer_;
  // pos_ is the next data row to fetch; col_ is the next answer column to describe.
  size_t pos_ = 0, col_ = 0;
};

// The generic dialect with an identity expression, so that the refresh
// after an insert reads the server's identity.
class TDaptGenerator : public TQKPhysCommandGenerator {
 public:
  TDaptGenerator(TQKPtr<IQKPhysConnectionMetadata> m, TDaptScriptPtr s)
      : TQKPhysCommandGenerator(std::move(m)), script_(std::move(s)) {}
  // Gives empty text when the script asks for it, otherwise the generic delete text.
  std::string GenerateDelete() override {
    if (script_->emptyDelete) return {};
    return TQKPhysCommandGenerator::GenerateDelete();
  }

 protected:
  std::string IdentityExpression() override { return "LAST_ID()"; }
  // Fixed text that names table T whatever table the command is for.
  std::string LockStatement() override { return "SELECT * FROM T FOR UPDATE"; }

 private:
  TDaptScriptPtr script_;
};

// Fake connection whose commands and generators all share the one script passed in.
class TDaptConnection : public TFakeConnection {
 public:
  TDaptConnection(TFakeDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h, TDaptScriptPtr s)
      : TFakeConnection(d, h), dapt(std::move(s)) {}
  TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() override {
    // Metadata is made once and shared by every generator this connection creates.
    if (!meta_) meta_ = TQKPtr<IQKPhysConnectionMetadata>(new TQKPhysConnectionMetadata("DAPT"));
    return meta_;
  }
  TQKPtr<IQKPhysCommandGenerator> CreateCommandGenerator(IQKPhysCommand*) override {
    return TQKPtr<IQKPhysCommandGenerator>(new TDaptGenerator(CreateMetadata(), dapt));
  }
  // The script shared with every command and generator of this connection.
  TDaptScriptPtr dapt;

 protected:
  TQKPtr<IQKPhysCommand> InternalCreateCommand() override {
    return TQKPtr<IQKPhysCommand>(static_cast<IQKPhysCommand*>(new TDaptCommand(*this, dapt)));
  }

 private:
  TQKPtr<IQKPhysConnectionMetadata> meta_;
};

// A manager with the fake driver "DAPTFAKE", an open connection and a
// storage table T(ID key, NAME) with an adapter over it.
class TDaptFixture {
 public:
  TDaptFixture() {
    QKStanPoolRegister();
    QKStanDefRegister();
    QKStanAsyncRegister();
    QKDAptRegister();
    QKLibraryStart();
    mgr = TQKPtr<TQKPhysManager>(new TQKPhysManager(TQKPhysManagerTimings{600000, 0, 50}));
    // Named by process id, so concurrent test processes each get their own file; it is created
    // empty.
    ini = std::filesystem::temp_directory_path() / ("qk_dapt_" + std::to_string(::getpid()) + ".ini");
    std::ofstream(ini) << "";
    TQKPtr<IQKStanDefinitions> defs = mgr->DriverDefs();
    defs->GetStorage()->SetGlobalFileName("");
    defs->GetStorage()->SetFileName(ini.string());
    auto base = FakeDriverClass("DAPTFAKE", tx);
    // Copies the fake driver class and replaces only its connection factory, so each connection
    // the manager opens is a TDaptConnection on this fixture's script.
    auto c = std::make_shared<TQKPhysDriverClass>(*base);
    // Captured by value as a shared pointer, so the factory keeps the script alive as long as it
    // exists.
    TDaptScriptPtr s = script;
    c->createConnection = [s](TQKPhysDriver& d, const std::shared_ptr<TQKPhysConnectionHost>& h) {
      return TQKPtr<TQKPhysConnection>(new TDaptConnection(static_cast<TFakeDriver&>(d), h, s));
    };
    mgr->RegisterDriverClass(c);
    mgr->Open();
    def = TQKPtr<IQKStanConnectionDef>(new TQKConnectionDefStandalone());
    def->SetDriverID("DAPTFAKE");
    conn = mgr->CreateConnection(def.Get());
    conn->Open();
  }
  // Tears down in reverse order: the connection is closed only if still connected and released
  // together with its definition before the manager closes, and the temporary ini is removed last.
  ~TDaptFixture() {
    if (conn && conn->State() == csConnected) conn->Close();
    conn.Reset();
    def.Reset();
    mgr->Close(true);
    mgr.Reset();
    std::filesystem::remove(ini);
  }

  // T(ID int key, NAME string) in `m` (or stand-alone), optionally with an
  // auto-incrementing ID.
  static TQKDatSTable* MakeTable(TQKDatSManager& m, std::string name, bool autoInc = false) {
    TQKDatSTable* t = m.Tables().Add(name);
    t->SetSourceName(name);
    TQKDatSColumn* id = t->Columns().Add("ID", dtInt32);
    id->SetSourceName("ID");
    id->SetSourceDataType(dtInt32);
    // With autoInc, ID loses coInUpdate, so it is matched in WHERE but never written by an update;
    // without it ID can be updated too.
    if (autoInc) {
      id->SetAttributes({caSearchable, caAutoInc});
      id->SetOptions({coInKey, coInWhere});
    } else {
      id->SetAttributes({caSearchable});
      id->SetOptions({coInKey, coInWhere, coInUpdate});
    }
    TQKDatSColumn* nm = t->Columns().Add("NAME", dtAnsiString, 20);
    nm->SetSourceName("NAME");
    nm->SetSourceDataType(dtAnsiString);
    // NAME may be null and takes part in WHERE as well as in updates.
    nm->SetAttributes({caSearchable, caAllowNull});
    nm->SetOptions({coInUpdate, coInWhere, coAllowNull});
    return t;
  }
  // AcceptChanges leaves the row unchanged, so it is no pending change until edited or deleted.
  static TQKDatSRow* AddUnchanged(TQKDatSTable* t, int32_t id, std::string name) {
    TQKDatSRow* r = t->NewRow(false);
    r->SetValue(0, TQKValue(id));
    r->SetValue(1, TQKValue(name));
    t->AddRow(r);
    r->AcceptChanges();
    return r;
  }
  // Without AcceptChanges the row stays inserted and counts as a pending change.
  static TQKDatSRow* AddInserted(TQKDatSTable* t, int32_t id, std::string name) {
    TQKDatSRow* r = t->NewRow(false);
    r->SetValue(0, TQKValue(id));
    r->SetValue(1, TQKValue(name));
    t->AddRow(r);
    return r;
  }
  // The change goes through BeginEdit/EndEdit, which turns an unchanged row into a modified one,
  // as the reconcile tests rely on.
  static void Edit(TQKDatSRow* r, std::string name) {
    r->BeginEdit();
    r->SetValue(1, TQKValue(name));
    r->EndEdit();
  }
  // A select command for an adapter (never opened by these tests).
  TQKPtr<IQKPhysCommand> SelectCommand(const std::string& table = "T") {
    TQKPtr<IQKPhysCommand> c = conn->CreateCommand();
    c->SetCommandText("SELECT ID, NAME FROM " + table);
    return c;
  }

  TFakeScriptPtr tx = std::make_shared<TFakeScript>();  // transactions: "begin 1", "commit 1", ...
  // Shared with every connection the factory makes; tests set `answer` and read `runs` and
  // `prepares` through it.
  TDaptScriptPtr script = std::make_shared<TDaptScript>();
  TQKPtr<TQKPhysManager> mgr;
  TQKPtr<IQKStanConnectionDef> def;
  TQKPtr<IQKPhysConnection> conn;
  std::filesystem::path ini;
};

// Runs f and returns the error code of an EQKException it throws, or 0 when it returns normally;
// other exceptions pass through.
inline int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQKException& e) {
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace qk::test
