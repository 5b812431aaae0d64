// The adapter's shared pieces: the row update exception, error raising, the
// parameter binding plan, the handler proxy and the factory registration.
#include "dapt/nzQKDAptIntf.h"

#include <charconv>
#include <mutex>

#include "dapt/nzQKDAptPrivate.h"
#include "dapt/nzQKDAptSchemaAdapter.h"
#include "dapt/nzQKDAptTableAdapter.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

// Past-tense word used in the record-changed message. The select request and any kind without a
// word give an empty string.
std::string_view QKDAptRequestWord(TQKPhysRequest r) noexcept {
  switch (r) {
    case arInsert: return "Inserted";
    case arUpdate: return "Updated";
    case arDelete: return "Deleted";
    case arLock: return "Locked";
    case arUnlock: return "Unlocked";
    case arFetchRow: return "Fetched";
    default: return "";
  }
}

// Keeps the cause's message and a clone of the cause. The error code is copied only when the cause
// is an EQKException; otherwise it stays 0.
EQKDAptRowUpdateException::EQKDAptRowUpdateException(TQKPhysRequest request, const EQKError& cause,
                                                     TQKErrorAction action, TQKDatSRow* row)
    : EQKException(0, cause.Message()), Action(action), Request(request), Row(row),
      cause_(std::shared_ptr<EQKError>(cause.Clone().release())) {
  if (auto* e = dynamic_cast<const EQKException*>(&cause)) SetErrorCode(e->ErrorCode());
}

void QKDAptThrow(TQKDAptError code, const TQKFmtArgs& args) {
  QKThrowError({QK_DAPT_COMPONENT}, args, TQKErrorCode(code));
}

void QKDAptThrowChanged(TQKPhysRequest request, int64_t count) {
  // The request word and the affected row count fill the message arguments.
  QKDAptThrow(TQKDAptError::RecordChanged, {TQKFmtArg(QKDAptRequestWord(request)), TQKFmtArg(count)});
}

bool QKDAptRaise(IQKUnknown* initiator, TQKDAptError code, const TQKFmtArgs& args) {
  return QKRaiseError(initiator, {QK_DAPT_COMPONENT}, args, TQKErrorCode(code));
}

// Without options or fetch options, every column kind is selected. Otherwise other columns are
// always selected, and BLOBs and nested rows only when the fetch items ask for them.
TQKPhysSelectColumns QKDAptFetchSelectColumns(IQKStanOptions* options) {
  TQKPhysSelectColumns s{scOthers};
  if (!options || !options->FetchOptions()) return TQKPhysSelectColumns{scBlobs, scNestedRows, scOthers};
  TQKFetchItems items = options->FetchOptions()->Items();
  if (items.Has(fiBlobs)) s.Include(scBlobs);
  if (items.Has(fiDetails)) s.Include(scNestedRows);
  return s;
}

// ---------------------------------------------------------------------------
// Parameter names
// ---------------------------------------------------------------------------
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "$_1$_0" -> {1, 0}; false on anything else.
bool ParsePath(std::string_view s, TQKDatSTable* table, std::vector<int32_t>& path) {
  path.clear();
  TQKDatSTable* t = table;
  while (!s.empty()) {
    if (!StartsWith(s, "$_")) return false;
    s.remove_prefix(2);
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // A "$_" with no digits after it rejects the whole name.
    if (n == 0) return false;
    int32_t v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    s.remove_prefix(n);
    // Levels below the first are checked against the nested row when bound.
    if (v < 0 || (t && v >= t->Columns().Count())) return false;
    path.push_back(v);
    if (!s.empty() && t) {
      // A deeper level goes through a nested-row reference column.
      if (t->Columns()[v]->DataType() != dtRowRef) return false;
      t = nullptr;
    }
  }
  // An empty name yields no path and so fails.
  return !path.empty();
}

// A name binds a single top-level column only.
bool ByName(std::string_view name, TQKDatSTable* table, std::vector<int32_t>& path) {
  int i = table->Columns().IndexOfName(name);
  if (i < 0) return false;
  path.assign(1, int32_t(i));
  return true;
}

}  // namespace

// Prefixes are tested on the upper-cased name, but column lookups use the original spelling. For
// example, "OLD_P$_2" gives the original version with path {2}, and "new_Price" gives the current
// version of column "Price".
bool QKDAptParseParamName(std::string_view name, TQKDatSTable* table, TQKDatSRowVersion& version,
                          std::vector<int32_t>& path) {
  if (!table) return false;
  std::string up = QKUpperAscii(name);
  auto tryOne = [&](std::string_view u, std::string_view orig) {
    version = rvCurrent;
    // The "_P" forms start their path at index 5, so "NEW_P$_1$_0" parses "$_1$_0".
    if (StartsWith(u, "NEW_P$_") || StartsWith(u, "OLD_P$_")) {
      version = u[0] == 'O' ? rvOriginal : rvCurrent;
      if (ParsePath(u.substr(5), table, path)) return true;
    }
    if (StartsWith(u, "NEW_") || StartsWith(u, "OLD_")) {
      version = u[0] == 'O' ? rvOriginal : rvCurrent;
      if (ByName(orig.substr(4), table, path)) return true;
    }
    // When no prefix form resolves, the whole name is tried as a plain column, current version.
    version = rvCurrent;
    return ByName(orig, table, path);
  };
  if (tryOne(up, name)) return true;
  // The generator numbers repeated names "#1", "#2", ...
  size_t hash = up.rfind('#');
  // Retries only when one or more digits follow the last '#', so "PRICE#2" retries as "PRICE"
  // while "A#B" fails.
  if (hash != std::string::npos && hash + 1 < up.size() &&
      up.find_first_not_of("0123456789", hash + 1) == std::string::npos)
    return tryOne(std::string_view(up).substr(0, hash), name.substr(0, hash));
  return false;
}

void TQKDAptBindPlan::Build(TQKParams& p, TQKDatSTable* t, IQKStanOptions* options) {
  params = &p;
  paramCount = p.Count();
  table = t;
  items.clear();
  hasOutput = false;
  TQKFormatOptionValues fo;
  if (options && options->FormatOptions()) fo = options->FormatOptions()->Snapshot();
  for (int32_t i = 0; i < p.Count(); ++i) {
    TQKParam& prm = p.Items(i);
    TQKDAptBindItem it;
    // Parameters whose names do not resolve get no item and are never bound or written back.
    if (!QKDAptParseParamName(prm.Name, t, it.version, it.path)) continue;
    it.param = i;
    it.input = prm.ParamType == ptUnknown || prm.ParamType == ptInput || prm.ParamType == ptInputOutput;
    // Only current-version, top-level parameters can be written back into the row.
    it.output = (prm.ParamType == ptOutput || prm.ParamType == ptInputOutput) && it.version == rvCurrent &&
                it.path.size() == 1;
    hasOutput = hasOutput || it.output;
    // A parameter without a type takes the column's source type once.
    if (prm.DataType == ftUnknown && it.path.size() == 1) {
      TQKDatSColumn* c = t->Columns()[it.path[0]];
      TQKDataType st = c->SourceDataType() == dtUnknown ? c->DataType() : c->SourceDataType();
      TQKFieldTypeDesc f = fo.FieldTypeOf(st, c->Attributes(), uint32_t(c->SourceSize()), c->SourcePrecision(),
                                          c->SourceScale());
      prm.DataType = f.FieldType;
      // BCD types take precision and scale; every other type takes only the size.
      if (f.FieldType == ftBCD || f.FieldType == ftFMTBcd) {
        prm.Precision = f.Precision;
        prm.NumericScale = f.Scale;
      } else {
        prm.Size = f.Size;
      }
      prm.QKDataType = st;
    }
    items.push_back(std::move(it));
  }
}

void TQKDAptBindPlan::Bind(TQKParams& p, TQKDatSRow* row) const {
  for (const TQKDAptBindItem& it : items) {
    if (!it.input) continue;
    TQKParam& prm = p.Items(it.param);
    TQKDatSRow* r = row;
    // Walks the nested rows of every level but the last. A missing nested row, missing version,
    // out-of-range column or null value clears the parameter instead of binding it.
    for (size_t k = 0; r && k + 1 < it.path.size(); ++k) r = r->NestedRow(it.path[k]);
    int32_t col = it.path.back();
    if (!r || col >= r->Table()->Columns().Count() || !r->HasVersion(it.version) ||
        r->IsNull(col, it.version)) {
      prm.Clear();
      continue;
    }
    prm.SetValue(r->GetValue(col, it.version));
  }
}

// Edits are bracketed only for rows that are neither detached nor force-write. A table not already
// loading is put into refresh load for the writes.
void TQKDAptBindPlan::WriteOutput(TQKParams& p, TQKDatSRow* row, bool empty) const {
  if (!hasOutput || !row) return;
  TQKDatSTable* t = row->Table();
  const TQKDatSRowState st = row->State();
  const bool wasUnchanged = st == rsUnchanged;
  const bool edit = st != rsDetached && st != rsForceWrite;
  const bool load = t->LoadMode() == ldNone;
  if (load) t->BeginLoad(ldRefresh);
  bool begun = false;
  try {
    for (const TQKDAptBindItem& it : items) {
      if (!it.output) continue;
      // Editing begins at the first output item, so with no output items the row is left
      // untouched. With `empty`, the row's values are cleared once before the writes.
      if (!begun) {
        if (edit) row->BeginEdit();
        begun = true;
        if (empty) row->ClearValues(false);
      }
      TQKParam& prm = p.Items(it.param);
      row->SetValue(it.path[0], prm.IsNull() ? TQKValue::Null() : prm.GetValue());
    }
    if (begun && edit) row->EndEdit();
  } catch (...) {
    // On failure, the edit is cancelled and the load ended before the exception is rethrown.
    if (begun && edit) row->CancelEdit();
    if (load) t->EndLoad();
    throw;
  }
  if (load) t->EndLoad();
  // A row that was unchanged before has its written outputs accepted, so it does not appear
  // modified.
  if (begun && wasUnchanged) row->AcceptChanges(false);
}

// ---------------------------------------------------------------------------
// Handler proxy
// ---------------------------------------------------------------------------
void* TQKDAptHandlerProxy::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKPhysMappingHandler);
  QK_QI(IQKStanErrorHandler);
  return TQKComObject::QueryInterface(iid);
}

// Each call runs under the mutex, so Detach waits for any call in flight. After Detach, mappings
// answer mrNoMapping.
TQKPhysMappingResult TQKDAptHandlerProxy::MapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out) {
  std::lock_guard g(m_);
  return adapter_ ? adapter_->MapTable(table, out) : mrNoMapping;
}

TQKPhysMappingResult TQKDAptHandlerProxy::MapColumn(const TQKPhysMappingKey& table,
                                                    const TQKPhysMappingKey& column, TQKPhysColumnMapping& out) {
  std::lock_guard g(m_);
  return adapter_ ? adapter_->MapColumn(table, column, out) : mrNoMapping;
}

void TQKDAptHandlerProxy::HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) {
  std::lock_guard g(m_);
  // After Detach, errors are left unhandled here.
  if (adapter_) adapter_->HandleError(initiator, exception);
}

void TQKDAptHandlerProxy::Detach() noexcept {
  std::lock_guard g(m_);
  adapter_ = nullptr;
}

// ---------------------------------------------------------------------------
// Creation and registration
// ---------------------------------------------------------------------------
TQKPtr<IQKDAptTableAdapter> QKDAptCreateTableAdapter() {
  return TQKPtr<IQKDAptTableAdapter>(new TQKDAptTableAdapter());
}

TQKPtr<IQKDAptSchemaAdapter> QKDAptCreateSchemaAdapter() {
  return TQKPtr<IQKDAptSchemaAdapter>(new TQKDAptSchemaAdapter());
}

// The call_once guard makes repeated calls register a single pair of hooks. The first hook
// registers both factories at startup, and the second unregisters them.
void QKDAptRegister() {
  static std::once_flag once;
  std::call_once(once, [] {
    QKAddStartupHook(
        [] {
          QKRegisterFactory(IQKDAptTableAdapter::IID, "TQKDAptTableAdapter", fiMultiInstance, [] {
            return TQKPtr<IQKUnknown>(static_cast<IQKDAptTableAdapter*>(new TQKDAptTableAdapter()));
          });
          QKRegisterFactory(IQKDAptSchemaAdapter::IID, "TQKDAptSchemaAdapter", fiMultiInstance, [] {
            return TQKPtr<IQKUnknown>(static_cast<IQKDAptSchemaAdapter*>(new TQKDAptSchemaAdapter()));
          });
        },
        [] {
          QKUnregisterFactory(IQKDAptTableAdapter::IID);
          QKUnregisterFactory(IQKDAptSchemaAdapter::IID);
        });
  });
}

}  // namespace qk
