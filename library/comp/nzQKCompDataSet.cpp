// The dataset core: open and close, field definitions and fields, navigation
// with on-demand fetching, bookmarks, editing with its row requests, refresh,
// BLOB streams and the update-event dispatchers.
#include "comp/nzQKCompDataSet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "stan/nzQKStanUtil.h"

namespace qk {

// Positions in kNames must follow the enum's order; any value beyond the table reads as "arNone".
std::string_view QKDataSetRequestName(TQKDataSetRequest r) noexcept {
  static constexpr std::string_view kNames[] = {"arNone",   "arFromRow", "arSelect", "arInsert",
                                                "arUpdate", "arDelete",  "arLock",   "arUnlock",
                                                "arFetchRow", "arUpdateHBlobs", "arDeleteAll"};
  auto i = static_cast<size_t>(r);
  return i < std::size(kNames) ? kNames[i] : std::string_view("arNone");
}

namespace {
using enum TQKDataSetRequest;
using enum TQKDataSetRowOption;

// Raises an error from the dataset components' catalogue; args fill the catalogue text.
[[noreturn]] void RaiseDS(TQKErrorCode code, const TQKFmtArgs& args = {}) {
  QKThrowError(QK_COMP_DS_COMPONENTS, args, code);
}
[[noreturn]] void RaiseNotEditing() { throw EQKDatabaseError("Dataset not in edit or insert mode"); }
[[noreturn]] void RaiseCannotModify(const std::string& name) {
  throw EQKDatabaseError("Field '" + name + "' cannot be modified");
}

// Reports an exception that must not propagate (event handlers, stream
// teardown) on stderr, the library's default warning channel.
void ReportSwallowed(const char* where, std::exception_ptr p) noexcept {
  // Rethrowing is the only way to reach the stored exception; std::exception types are printed
  // with their display text, anything else as unknown.
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Qorvik dataset: %s: %s\n", where, QKExceptionDisplayText(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "Qorvik dataset: %s: unknown exception\n", where);
  }
}

// An unset event costs one test and nothing is called.
void Fire(const TQKDataSet::TQKDataSetNotify& ev, TQKDataSet& ds) {
  if (ev) ev(ds);
}

// The largest double whose currency value fits an int64 of ten-thousandths.
constexpr double kCurrencyMax = 922337203685477.5807;

// Only trailing spaces go, not tabs or other blanks: "ab  " gives "ab", while " a" stays as it is.
std::string_view TrimRightBlanks(std::string_view s) noexcept {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
std::u16string_view TrimRightBlanks(std::u16string_view s) noexcept {
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  return s;
}
// The longest prefix of UTF-8 text of at most `bytes` bytes that ends on a
// character boundary.
size_t Utf8Prefix(std::string_view s, size_t bytes) noexcept {
  // The cut never leaves half a character: while the byte at the cut is a continuation byte
  // (10xxxxxx) it steps back. Example: "abé" is 4 bytes; with bytes 3, s[3] is the second byte of
  // é, so 2 is returned and "ab" stays.
  if (s.size() <= bytes) return s.size();
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}
size_t Utf16Prefix(std::u16string_view s, size_t units) noexcept {
  // Counts UTF-16 units; only a low surrogate at the cut moves it back, by one. Example: "a" plus
  // one surrogate pair is 3 units; with units 2, s[2] is the low half, so 1 is returned.
  if (s.size() <= units) return s.size();
  size_t n = units;
  if (n > 0 && s[n] >= 0xDC00 && s[n] <= 0xDFFF) --n;  // never split a surrogate pair
  return n;
}
}  // namespace

// ---------------------------------------------------------------------------
// Construction, options, source
// ---------------------------------------------------------------------------
TQKDataSet::TQKDataSet()
    : ownFetch_(std::make_unique<TQKFetchOptions>()),
      ownFormat_(std::make_unique<TQKFormatOptions>()),
      ownUpdate_(std::make_unique<TQKUpdateOptions>()),
      ownResource_(std::make_unique<TQKResourceOptions>()),
      guard_(std::make_shared<TQKDataSetStreamGuard>()) {
  // Streams share guard_ and may outlive the dataset; this back pointer is how they reach it, and
  // it is cleared when the dataset goes.
  guard_->dataSet = this;
}

TQKDataSet::~TQKDataSet() {
  // DoClose runs first, while fields and links still work. Clearing guard_ then makes pending
  // write streams report instead of storing, and the stamp bump turns read streams invalid. Links
  // are detached so they no longer point at this dataset.
  DoClose();
  guard_->dataSet = nullptr;
  ++guard_->stamp;
  for (TQKDataLink* l : links_) l->ds_ = nullptr;
  links_.clear();
}

TQKFetchOptions& TQKDataSet::FetchOptions() const {
  // A source that supplies an option object wins; otherwise the dataset's own object answers. The
  // same rule holds for all four option kinds.
  TQKFetchOptions* o = source_ ? source_->SourceFetchOptions() : nullptr;
  return o ? *o : *ownFetch_;
}
TQKFormatOptions& TQKDataSet::FormatOptions() const {
  TQKFormatOptions* o = source_ ? source_->SourceFormatOptions() : nullptr;
  return o ? *o : *ownFormat_;
}
TQKUpdateOptions& TQKDataSet::UpdateOptions() const {
  TQKUpdateOptions* o = source_ ? source_->SourceUpdateOptions() : nullptr;
  return o ? *o : *ownUpdate_;
}
TQKResourceOptions& TQKDataSet::ResourceOptions() const {
  TQKResourceOptions* o = source_ ? source_->SourceResourceOptions() : nullptr;
  return o ? *o : *ownResource_;
}

// Source, table and view may change only while closed; CheckInactive throws otherwise.
void TQKDataSet::SetSource(IQKDataSetSource* source) {
  CheckInactive();
  source_ = source;
}

void TQKDataSet::SetTable(TQKDatSTable* table) {
  CheckInactive();
  givenTable_ = table;
  givenView_ = nullptr;
}

// A view brings its table along, so table and view always belong together; SetTable clears the
// given view instead.
void TQKDataSet::SetView(TQKDatSView* view) {
  CheckInactive();
  givenView_ = view;
  givenTable_ = view ? view->Table() : nullptr;
}

void TQKDataSet::CheckActive() const {
  if (!Active()) throw EQKDatabaseError("Cannot perform this operation on a closed dataset");
}
void TQKDataSet::CheckInactive() const {
  if (state_ != dsInactive) throw EQKDatabaseError("Cannot perform this operation on an open dataset");
}

void TQKDataSet::SetCachedUpdates(bool v) {
  // Turning logging off is refused while the table holds changes, turning it on is refused in
  // unidirectional mode. Enabling also adds fiDetails to the cached fetch items, so detail rows
  // stay in the table across master rows.
  if (v == cachedUpdates_) return;
  if (!v && table_ && table_->HasChanges())
    throw EQKDatabaseError("Cant turn off changes logging while table has updated rows");
  // A row set replaces the whole table in unidirectional mode: cached changes
  // would be thrown away with it.
  if (v && unidirectional_) throw EQKDatabaseError("Cached updates are not allowed on a unidirectional dataset");
  cachedUpdates_ = v;
  if (v) FetchOptions().SetCache(FetchOptions().Cache().Include(fiDetails));
}

void TQKDataSet::SetUnidirectional(bool v) {
  if (v == unidirectional_) return;
  // The cached-updates conflict is checked before the open state, so it raises even on a closed
  // dataset.
  if (v && cachedUpdates_) throw EQKDatabaseError("Cached updates are not allowed on a unidirectional dataset");
  CheckInactive();
  unidirectional_ = v;
}

void TQKDataSet::SetConstraintsEnabled(bool v) {
  constraintsEnabled_ = v;
  // While closed the flag only waits; DoOpen applies it to the table.
  if (Active() && table_) table_->Constraints().SetEnforce(v);
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------
TQKField* TQKDataSet::FindField(std::string_view name) const noexcept {
  // Names are matched by ASCII upper case, so "id" finds "ID". The upper-casing allocates; a
  // failure there reads as not found, since this method is noexcept.
  try {
    auto it = fieldIndex_.find(QKUpperAscii(name));
    return it == fieldIndex_.end() ? nullptr : it->second;
  } catch (...) {
    return nullptr;
  }
}

TQKField& TQKDataSet::FieldByName(std::string_view name) const {
  TQKField* f = FindField(name);
  if (!f) throw EQKDatabaseError("Field '" + std::string(name) + "' not found");
  return *f;
}

TQKField& TQKDataSet::AddField(std::string_view name, TQKFieldKind kind, TQKFieldType type, uint32_t size) {
  // Only while closed. Names clash without regard to case; the field's index is its position, and
  // fieldsSerial_ moves so that BindFields binds again on the next open.
  CheckInactive();
  std::string key = QKUpperAscii(name);
  if (fieldIndex_.count(key)) throw EQKDatabaseError("Duplicate field name '" + std::string(name) + "'");
  auto f = std::make_unique<TQKField>(std::string(name), kind, type, size);
  f->Bind(this, &rec_);
  f->index_ = int(fields_.size());
  TQKField* p = f.get();
  fields_.push_back(std::move(f));
  ++fieldsSerial_;
  fieldIndex_[key] = p;
  return *p;
}

// Recursive: every column of the table and of nested child tables becomes one definition, in
// pre-order. defList_ and colMap_ grow together, so a definition's FieldNo minus one is its index
// in both; path lists the ref-column indexes leading down to the column's table.
void TQKDataSet::AddColumnDefs(TQKDatSTable* table, TQKFieldDef* parent, std::vector<int> path,
                               std::vector<std::unique_ptr<TQKFieldDef>>& into) {
  TQKFormatOptionValues fmt = FormatOptions().Snapshot();
  TQKDatSColumnList& cols = table->Columns();
  for (int i = 0; i < cols.Count(); ++i) {
    TQKDatSColumn* c = cols[i];
    // Internal columns and the back reference to a parent row never become fields.
    if (c->Attributes().Has(caInternal) || c->DataType() == dtParentRowRef) continue;
    auto d = std::make_unique<TQKFieldDef>();
    // The first free name: the column's, else "%s_%d" with 1, 2, 3, ...
    // (every definition of the dataset counts, nested ones included).
    auto taken = [&](const std::string& n) {
      for (const TQKFieldDef* e : defList_)
        if (QKSameTextNoCase(e->Name, n)) return true;
      return false;
    };
    d->Name = c->Name();
    // Example: a top-level "ID" and a nested column "ID" give "ID" and "ID_1"; a third "ID"
    // anywhere becomes "ID_2".
    for (int k = 1; taken(d->Name); ++k) {
      std::string n;
      QKFormat("%s_%d", {c->Name(), k}, n);
      d->Name = n;
    }
    // The format options turn the column's type into the field's type, size and precision; a
    // negative column size counts as 0.
    TQKFieldTypeDesc ft = fmt.FieldTypeOf(c->DataType(), c->Attributes(), uint32_t(std::max(c->Size(), 0)),
                                          c->Precision(), c->Scale());
    d->DataType = ft.FieldType;
    d->Size = ft.Size;
    d->Precision = ft.Precision;
    d->FieldNo = int(defList_.size()) + 1;
    d->InternalCalcField = c->IsCalculated();
    if (!c->AllowNull()) d->Attributes.Include(faRequired);
    if (c->Attributes().Has(caReadOnly)) d->Attributes.Include(faReadonly);
    if (c->Attributes().Has(caUnnamed)) d->Attributes.Include(faUnNamed);
    if (c->Attributes().Has(caFixedLen)) d->Attributes.Include(faFixed);
    d->Parent = parent;
    defList_.push_back(d.get());
    colMap_.push_back(TQKColMapItem{c, i, path});
    TQKFieldDef* self = d.get();
    into.push_back(std::move(d));
    // Nested row and array columns: their child table's columns.
    if (c->DataType() == dtRowRef || c->DataType() == dtArrayRef) {
      TQKDatSManager* m = table->Manager();
      TQKDatSRelation* rel = m ? m->Relations().FindNestedOfParent(table, c) : nullptr;
      if (rel && rel->ChildTable()) {
        std::vector<int> childPath = path;
        childPath.push_back(i);
        AddColumnDefs(rel->ChildTable(), self, std::move(childPath), self->ChildDefs);
        self->Size = uint32_t(self->ChildDefs.size());
      }
    }
  }
}

bool TQKDataSet::StructureUnchanged() const {
  // The signature is compared only against the table it was taken from, and only once definitions
  // exist; any difference in count, name, type, size, precision, scale or attributes means a
  // rebuild.
  if (sigTable_ != table_ || fieldDefs_.empty()) return false;
  const TQKDatSColumnList& cols = table_->Columns();
  if (size_t(cols.Count()) != sig_.size()) return false;
  for (int i = 0; i < cols.Count(); ++i) {
    const TQKDatSColumn* c = cols[i];
    const TColumnSig& s = sig_[size_t(i)];
    if (s.type != c->DataType() || s.size != c->Size() || s.precision != c->Precision() ||
        s.scale != c->Scale() || s.attrs != c->Attributes().ToBits() || s.name != c->Name())
      return false;
  }
  return true;
}

void TQKDataSet::BuildFieldDefs() {
  // Up to date: only the column map is refreshed (same columns, same order).
  // The columns are looked up in the table again, never through the mapped
  // ones: a source may have made the table's columns anew (unprepare and
  // prepare), and the old column objects are gone then. Nested columns are
  // not compared by the signature: those maps are built again.
  bool flat = true;
  // A definition list with nested columns is never reused.
  for (const TQKColMapItem& m : colMap_) flat = flat && m.path.empty();
  if (flat && StructureUnchanged()) {
    // m.index is the column's position, unchanged when the signature matches, so the current
    // column object at that position replaces the stored one.
    for (TQKColMapItem& m : colMap_) m.column = table_->Columns()[m.index];
    return;
  }
  // Full rebuild: definitions, map and signature start over, and defBuilds_ counts it.
  fieldDefs_.clear();
  defList_.clear();
  colMap_.clear();
  AddColumnDefs(table_, nullptr, {}, fieldDefs_);
  sig_.clear();
  for (int i = 0; i < table_->Columns().Count(); ++i) {
    const TQKDatSColumn* c = table_->Columns()[i];
    sig_.push_back(TColumnSig{c->Name(), c->DataType(), c->Size(), c->Precision(), c->Scale(),
                              c->Attributes().ToBits()});
  }
  sigTable_ = table_;
  ++defBuilds_;
  // Default fields of the old structure go.
  std::vector<std::unique_ptr<TQKField>> kept;
  for (auto& f : fields_)
    if (!f->default_) kept.push_back(std::move(f));
  fields_ = std::move(kept);
  ++fieldsSerial_;
  fieldIndex_.clear();
  for (size_t i = 0; i < fields_.size(); ++i) {
    fields_[i]->index_ = int(i);
    fieldIndex_[QKUpperAscii(fields_[i]->name_)] = fields_[i].get();
  }
}

void TQKDataSet::CreateFields() {
  // Default fields are made only when the dataset has neither persistent data fields nor default
  // fields yet; calculated fields alone do not block them.
  bool persistentData = false;
  bool haveDefaults = false;
  for (auto& f : fields_) {
    if (f->default_) haveDefaults = true;
    else if (f->kind_ == fkData) persistentData = true;
  }
  if (persistentData || haveDefaults) return;
  std::function<void(const std::vector<std::unique_ptr<TQKFieldDef>>&, TQKField*)> make =
      [&](const std::vector<std::unique_ptr<TQKFieldDef>>& defs, TQKField* parent) {
        for (const auto& d : defs) {
          std::string key = QKUpperAscii(d->Name);
          if (fieldIndex_.count(key)) continue;  // a calculated field of that name wins
          auto f = std::make_unique<TQKField>(d->Name, fkData, d->DataType, d->Size);
          f->default_ = true;
          f->precision_ = d->Precision;
          f->fieldNo_ = d->FieldNo;
          f->Required = d->Attributes.Has(faRequired);
          f->ReadOnly = d->Attributes.Has(faReadonly);
          f->parent_ = parent;
          f->Bind(this, &rec_);
          f->index_ = int(fields_.size());
          TQKField* p = f.get();
          if (parent) parent->children_.push_back(p);
          fields_.push_back(std::move(f));
          fieldIndex_[key] = p;
          make(d->ChildDefs, p);
        }
      };
  make(fieldDefs_, nullptr);
  ++fieldsSerial_;
  // Default fields take their set-up from their columns.
  for (auto& f : fields_) {
    if (!f->default_) continue;
    const TQKColMapItem& m = colMap_[size_t(f->fieldNo_ - 1)];
    TQKDatSColumn* c = m.column;
    f->Origin = c->OriginColName();
    TQKDataOptions o = c->Options();
    TQKProviderFlags pf;
    if (o.Has(coInUpdate)) pf.Include(pfInUpdate);
    if (o.Has(coInWhere)) pf.Include(pfInWhere);
    if (o.Has(coInKey)) pf.Include(pfInKey);
    f->ProviderFlags = pf;
    TQKDataAttributes a = c->Attributes();
    // An auto-increment column wins over the other generated kinds; default, calculated, volatile
    // and ROWID columns all count as agDefault.
    if (a.Has(caAutoInc)) f->AutoGenerateValue = agAutoInc;
    else if (a.Has(caDefault) || a.Has(caCalculated) || a.Has(caVolatile) || a.Has(caROWID))
      f->AutoGenerateValue = agDefault;
  }
}

void TQKDataSet::BindFields() {
  // calcCount_ starts over so calculated fields get indexes 0, 1, 2 in field order.
  calcCount_ = 0;
  // Serials are unique to one preparation of one column list: the same
  // serial means the same column objects with the same layouts.
  const uint64_t layout = table_->Columns().LayoutSerial();
  // A column list whose serial is 0 is always bound in full. The shortcut also needs an unchanged
  // field list made only of default data fields; such a list has no calculated fields, which is
  // why calcCount_ may stay 0 there.
  const bool sameLayout = layout != 0 && layout == boundLayout_;
  if (sameLayout && plainBound_ && boundFieldsSerial_ == fieldsSerial_) return;
  boundLayout_ = 0;
  plainBound_ = false;
  bool plain = true;
  for (auto& f : fields_) {
    f->Bind(this, &rec_);
    plain = plain && f->kind_ == fkData && f->default_;
    if (f->kind_ != fkData) {
      f->calcIndex_ = calcCount_++;
      continue;
    }
    const TQKFieldDef* d = nullptr;
    // Default fields find their definition directly by FieldNo; persistent ones by name without
    // regard to case, and a persistent field without a matching definition makes the open fail.
    if (f->default_) {
      d = defList_[size_t(f->fieldNo_ - 1)];
    } else {
      for (const TQKFieldDef* e : defList_)
        if (QKSameTextNoCase(e->Name, f->name_)) {
          d = e;
          break;
        }
      if (!d) throw EQKDatabaseError("Field '" + f->name_ + "' not found");
      f->fieldNo_ = d->FieldNo;
    }
    const TQKColMapItem& m = colMap_[size_t(d->FieldNo - 1)];
    // Rebinding happens only when the layout changed or the field is bound to another column,
    // index or path.
    if (!sameLayout || f->column_ != m.column || f->colIndex_ != m.index || f->path_ != m.path)
      f->BindColumn(m.column, m.index, m.path);
    // Persistent fields push their settings into the column.
    if (!f->default_) {
      // A persistent field's default expression is copied into the column only when it differs and
      // the table allows structure changes.
      if (!f->DefaultExpression.empty() && m.column->Expression() != f->DefaultExpression &&
          table_->CanChangeStructure())
        m.column->SetExpression(f->DefaultExpression);
    }
  }
  // One empty value slot per calculated field; the layout and field serials are stored so the next
  // open can skip this work.
  calcValues_.assign(size_t(calcCount_), TQKValue());
  boundLayout_ = layout;
  boundFieldsSerial_ = fieldsSerial_;
  plainBound_ = plain;
}

void TQKDataSet::CreateCheckConstraints() {
  TQKDatSConstraintList& list = table_->Constraints();
  // Each non-empty expression becomes one check under a fresh name built from "_QK_CHK_"; dataset
  // constraints are table-level, field constraints column-level. ownChecks_ remembers them so that
  // only these are removed at close.
  auto add = [&](const std::string& expr, bool columnLevel, const std::string& message) {
    if (expr.empty()) return;
    std::string name = list.BuildUniqueName("_QK_CHK_");
    ownChecks_.push_back(list.AddCheck(name, expr, columnLevel, message));
  };
  for (const TQKCheckConstraint& c : constraints_) {
    add(c.ImportedConstraint, false, c.ErrorMessage);
    add(c.CustomConstraint, false, c.ErrorMessage);
  }
  for (auto& f : fields_) {
    if (f->kind_ != fkData || (f->ImportedConstraint.empty() && f->CustomConstraint.empty())) continue;
    add(f->ImportedConstraint, true, f->ConstraintErrorMessage);
    add(f->CustomConstraint, true, f->ConstraintErrorMessage);
  }
}

void TQKDataSet::DropCheckConstraints() noexcept {
  // A failing removal is reported and the others still go; the list is emptied in every case.
  if (table_) {
    for (TQKDatSConstraintBase* c : ownChecks_) {
      try {
        table_->Constraints().Remove(c);
      } catch (...) {
        ReportSwallowed("removing a check constraint", std::current_exception());
      }
    }
  }
  ownChecks_.clear();
}

void TQKDataSet::DescribeColumn(TQKDatSColumn* column, std::string& updateName, TQKDataAttributes& attrs,
                                TQKDataOptions& options) const {
  // Nothing changes unless the update options use provider flags. The first data field bound to
  // the column decides: its provider flags become the column's update, where and key options.
  if (!column || !UpdateOptions().UseProviderFlags()) return;
  for (const auto& f : fields_) {
    if (f->column_ != column || f->kind_ != fkData) continue;
    auto put = [&](TQKDataOption o, bool on) { on ? options.Include(o) : options.Exclude(o); };
    put(coInUpdate, f->ProviderFlags.Has(pfInUpdate));
    put(coInWhere, f->ProviderFlags.Has(pfInWhere));
    put(coInKey, f->ProviderFlags.Has(pfInKey));
    // A field that generates its value makes the column report changes after insert and marks it
    // auto-increment or defaulted; a persistent field that generates nothing clears those marks.
    if (f->AutoGenerateValue != agNone) {
      options.Include(coAfterInsChanged);
      attrs.Include(f->AutoGenerateValue == agAutoInc ? caAutoInc : caDefault);
    } else if (!f->default_) {
      // A default field took its value from the column: what the driver
      // found out stays.
      attrs.Exclude(caAutoInc);
      attrs.Exclude(caDefault);
      options.Exclude(coAfterInsChanged);
    }
    // A persistent field's Origin, when set, becomes the column name used for updates.
    if (!f->default_ && !f->Origin.empty()) updateName = f->Origin;
    return;
  }
}

void TQKDataSet::ColumnOptions(TQKDatSColumn* column, TQKDataOptions& options) {
  // Only persistent fields override the column's update, where and key options; default fields
  // leave them as the column has them.
  for (auto& f : fields_) {
    if (f->column_ != column || f->default_) continue;
    auto put = [&](TQKDataOption o, bool on) { on ? options.Include(o) : options.Exclude(o); };
    put(coInUpdate, f->ProviderFlags.Has(pfInUpdate));
    put(coInWhere, f->ProviderFlags.Has(pfInWhere));
    put(coInKey, f->ProviderFlags.Has(pfInKey));
    return;
  }
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------
void TQKDataSet::Open() {
  // A no-op unless closed. BeforeOpen fires while still closed; from dsOpening on, any failure
  // closes everything again, which also closes the source because the state is no longer
  // dsInactive.
  if (state_ != dsInactive) return;
  Fire(BeforeOpen, *this);
  state_ = dsOpening;
  try {
    TQKDataSet* master = MasterSource();
    // Master values reach the source only when the master is open, MasterFields is set and the
    // master has rows.
    bool linked = master && master->Active() && !masterFields_.empty() && !master->IsEmpty();
    if (source_) {
      source_->SourceDescribeDetailLink();
      // The master's values go in before the prepare: they give the link
      // parameters their data types, which a driver needs to bind them.
      if (linked && source_->SourceMasterParamsPresent(*master)) source_->SourceAssignMasterParams(*master);
      source_->SourcePrepare();
      // A table the source attaches replaces the one given; without one, the given table is used.
      if (TQKDatSTable* t = source_->SourceAttachTable()) table_ = t;
    }
    if (!table_) table_ = givenTable_;
    DoOpen();
  } catch (...) {
    DoClose();
    throw;
  }
  state_ = dsBrowse;
  // Opening positions on the first record. With cached details and an index, every row is fetched
  // and a range then shows the current master row's details.
  First();
  // Cached details: the range of the master's current row.
  if (MasterSource() && indexView_ && FetchOptions().Cache().Has(fiDetails)) {
    FetchAll();
    MasterChanged();
  }
  DataEvent(deActiveChange);
  Fire(AfterOpen, *this);
}

void TQKDataSet::DoOpen() {
  if (!table_) RaiseDS(ecDSTableOrViewRequired);
  // Three options, each looked up only as far as the level that sets it.
  const TQKFetchOptions& fo = FetchOptions();
  const int32_t recsMax = fo.RecsMax();
  // Example: RecsMax -1 and RowsetSize 50 reserve 50 rows; RecsMax 20 reserves 20; a negative
  // RowsetSize counts as 0.
  table_->SetMinRowCapacity(recsMax >= 0 ? recsMax : std::max(fo.RowsetSize(), 0));
  // Without a source, or in a manual fetch mode, nothing will ever be fetched, so the dataset
  // starts exhausted.
  exhausted_ = true;
  const TQKFetchMode mode = fo.Mode();
  if (source_ && (mode == fmOnDemand || mode == fmAll || mode == fmExactRecsMax)) {
    source_->SourceOpen();
    exhausted_ = false;
  }
  view_ = givenView_ ? givenView_ : table_->DefaultView();
  if (!view_->Active()) view_->SetActive(true);
  position_ = -1;
  discarded_ = 0;
  // Columns are prepared before their signature is read, definitions come before fields, fields
  // are bound before the constraints that name them, and the index and filter views come last.
  if (!table_->Columns().Prepared()) table_->Columns().Prepare();
  BuildFieldDefs();
  CreateFields();
  BindFields();
  CreateCheckConstraints();
  table_->SetCallback(this);
  table_->Constraints().SetEnforce(constraintsEnabled_);
  ApplyIndexProperty();
  ComposeViews();
}

void TQKDataSet::Close() {
  if (state_ == dsInactive) return;
  Fire(BeforeClose, *this);
  DoClose();
  DataEvent(deActiveChange);
  Fire(AfterClose, *this);
}

void TQKDataSet::DoClose() noexcept {
  // A pending insert is discarded and a pending edit cancelled; a failing cancel is reported,
  // since closing is noexcept.
  if (state_ == dsInsert && newRow_) {
    newRow_->Free();
    newRow_ = nullptr;
  } else if (state_ == dsEdit && rec_.row && rec_.row->State() == rsEditing) {
    try {
      rec_.row->CancelEdit();
    } catch (...) {
      ReportSwallowed("cancelling the edit at close", std::current_exception());
    }
  }
  DropCheckConstraints();
  if (table_ && table_->Callback() == this) table_->SetCallback(nullptr);
  ClearRecord();
  position_ = -1;
  discarded_ = 0;
  exhausted_ = true;
  modified_ = false;
  pendingBlobError_.reset();
  editSnapshot_ = {};
  // Only persistent data fields let go of their columns; default fields stay bound and may be
  // reused when the next open finds the same structure.
  for (auto& f : fields_) {
    if (f->kind_ == fkData && !f->default_) f->Unbind();
  }
  calcValues_.clear();
  // The generation bump makes every bookmark taken so far invalid.
  ++generation_;
  Invalidate();
  // The source is closed only when it was opened, or when an open failed midway in dsOpening.
  if (source_ && state_ != dsInactive) {
    try {
      source_->SourceClose();
    } catch (...) {
      ReportSwallowed("closing the source", std::current_exception());
    }
  }
  ClearViewState();
  state_ = dsInactive;
  view_ = nullptr;
  table_ = nullptr;
  eof_ = bof_ = true;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
int TQKDataSet::ViewCount() const noexcept { return view_ ? view_->Rows().Count() : 0; }
TQKDatSRow* TQKDataSet::ViewRow(int i) const { return view_->Rows()[i]; }

// Only the new-value and old-value states read a fixed version; all other states read the row's
// default version.
TQKDatSRowVersion TQKDataSet::VersionOfState() const noexcept {
  switch (state_) {
    case dsNewValue: return rvCurrent;
    case dsOldValue: return rvOriginal;
    default: return rvDefault;
  }
}

// Must follow anything that may replace a row's buffer (edits, requests, state changes), since
// fields read through rec_.buffer.
void TQKDataSet::Resync() noexcept {
  rec_.version = VersionOfState();
  rec_.buffer = rec_.row ? rec_.row->GetBuffer(rec_.version) : nullptr;
}

void TQKDataSet::ClearRecord() noexcept {
  rec_.row = nullptr;
  rec_.buffer = nullptr;
  for (TQKValue& v : calcValues_) v.Clear();
}

// Calculated values are made afresh for each record made current.
void TQKDataSet::SetRecord(TQKDatSRow* row, int position) {
  rec_.row = row;
  position_ = position;
  Resync();
  if (calcCount_ > 0) CalculateFields();
}

void TQKDataSet::CalculateFields() {
  // Calculated values start empty for each record. During the handler the state is dsCalcFields,
  // which lets it write calculated fields and refuses data fields; the old state and buffer come
  // back even when it throws.
  for (TQKValue& v : calcValues_) v.Clear();
  if (!OnCalcFields || !rec_.row) return;
  TQKDataSetState saved = state_;
  state_ = dsCalcFields;
  try {
    OnCalcFields(*this);
  } catch (...) {
    state_ = saved;
    Resync();
    throw;
  }
  state_ = saved;
  Resync();
}

bool TQKDataSet::CanFetch() const {
  // Fetching needs a source that still has rows and an automatic fetch mode.
  if (!source_ || exhausted_) return false;
  TQKFetchMode m = FetchOptions().Mode();
  return m == fmOnDemand || m == fmAll || m == fmExactRecsMax;
}

void TQKDataSet::ClearTable() {
  // Clearing the table ends every bookmark; a source clears it when present, otherwise the table
  // clears itself.
  ++generation_;
  Invalidate();
  ClearRecord();
  if (source_)
    source_->SourceClearTable(table_);
  else
    table_->Clear();
}

// A RowsetSize of 0 turns fetching off here.
bool TQKDataSet::FetchRowset(bool all) {
  if (!CanFetch()) return false;
  // The one option read here: its own look-up stops at the level that
  // sets it, where a snapshot walks the whole chain.
  if (FetchOptions().RowsetSize() == 0) return false;
  Fire(BeforeRowsetFetch, *this);
  int added = 0;
  int total = 0;
  bool done = false;
  do {
    // Unidirectional mode holds one row set at a time: the rows held are counted into discarded_
    // and the table emptied before each fetch, so RecNo stays absolute. Example: with row sets of
    // 10, the second fetch gives discarded_ 10 and its rows 0..9 have RecNo 11..20.
    if (unidirectional_) {
      // Never throw away changes that were not sent.
      if (table_->HasChanges())
        throw EQKDatabaseError("Cannot fetch the next row set of a unidirectional dataset with pending changes");
      discarded_ += table_->Rows().Count();
      ClearTable();
      position_ = -1;
    }
    added = source_->SourceFetch(table_, all);
    if (added > 0) total += added;
    // The source is done when a fetch adds nothing or it reports itself exhausted; with all set
    // the loop repeats until then.
    done = added <= 0 || source_->SourceExhausted();
  } while (all && !done);
  if (done) exhausted_ = true;
  if (unidirectional_ && ViewCount() == 0) ClearRecord();
  Fire(AfterRowsetFetch, *this);
  // True when at least one row arrived in any round.
  return total > 0;
}

void TQKDataSet::FetchAll() {
  CheckActive();
  // Stops as soon as a round adds nothing, even when the source is not yet marked exhausted.
  while (CanFetch())
    if (!FetchRowset(true)) break;
}

bool TQKDataSet::MoveNext() {
  // Fetching happens only when the next record lies past the rows held. A bidirectional fetch that
  // added nothing ends the loop; in unidirectional mode position_ is back at -1 after a fetch, so
  // the loop ends once rows exist or none came.
  while (position_ + 1 >= ViewCount() && CanFetch()) {
    int before = ViewCount();
    if (!FetchRowset(false) && ViewCount() == before && !unidirectional_) break;
    if (unidirectional_ && ViewCount() == 0) break;
  }
  if (position_ + 1 < ViewCount()) {
    SetRecord(ViewRow(position_ + 1), position_ + 1);
    return true;
  }
  return false;
}

void TQKDataSet::CheckBrowseMode() {
  // Links hear deCheckBrowseMode before modified_ is read. A modified record is posted, an
  // unmodified one cancelled; a failing post leaves the dataset in its edit state and propagates.
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) {
    DataEvent(deCheckBrowseMode);
    if (modified_)
      Post();
    else
      Cancel();
  }
}

void TQKDataSet::First() {
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  // Once rows were thrown away, the first record cannot be reached again.
  if (unidirectional_ && discarded_ > 0)
    throw EQKDatabaseError("Operation not allowed on a unidirectional dataset");
  position_ = -1;
  if (MoveNext()) {
    eof_ = false;
  } else {
    ClearRecord();
    position_ = -1;
    eof_ = true;
  }
  bof_ = true;
  DataEvent(deDataSetChange);
  Fire(AfterScroll, *this);
}

void TQKDataSet::Next() {
  // The browse-mode check runs only outside browse mode, and the scroll events are tested
  // directly.
  if (state_ != dsBrowse) CheckBrowseMode();
  if (eof_) return;
  if (BeforeScroll) BeforeScroll(*this);
  int was = position_;
  if (MoveNext()) {
    bof_ = false;
  } else {
    eof_ = true;
    // The last record stays current (in unidirectional mode it may be gone).
    if (rec_.row == nullptr) position_ = -1;
    else if (position_ != was) position_ = was;
  }
  // Scroll notifications go out only when links exist; 1 marks a forward step, as Prior sends -1.
  if (!links_.empty()) DataEvent(deDataSetScroll, 1);
  if (AfterScroll) AfterScroll(*this);
}

void TQKDataSet::Prior() {
  CheckBrowseMode();
  if (bof_) return;
  if (unidirectional_) throw EQKDatabaseError("Operation not allowed on a unidirectional dataset");
  Fire(BeforeScroll, *this);
  // At the first record bof_ is set and nothing moves; links still hear a scroll of -1.
  if (position_ > 0) {
    SetRecord(ViewRow(position_ - 1), position_ - 1);
    eof_ = false;
  } else {
    bof_ = true;
  }
  DataEvent(deDataSetScroll, -1);
  Fire(AfterScroll, *this);
}

void TQKDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  // Unidirectional mode walks to the end row set by row set, discarding as it goes; otherwise
  // every remaining row is fetched into the table.
  if (unidirectional_) {
    while (MoveNext()) {
    }
  } else {
    while (CanFetch())
      if (!FetchRowset(true)) break;
  }
  int n = ViewCount();
  if (n > 0) {
    SetRecord(ViewRow(n - 1), n - 1);
    bof_ = false;
  } else {
    ClearRecord();
    position_ = -1;
    bof_ = true;
  }
  // eof_ is always set after Last, and on an empty dataset bof_ is set too.
  eof_ = true;
  DataEvent(deDataSetChange);
  Fire(AfterScroll, *this);
}

int TQKDataSet::MoveBy(int distance) {
  // Returns the records actually moved. Example: on record 3 of 5, MoveBy(5) moves to 4 and 5, the
  // third Next sets eof_, and 2 is returned.
  int moved = 0;
  for (; distance > 0 && !eof_; --distance) {
    Next();
    if (!eof_) ++moved;
  }
  for (; distance < 0 && !bof_; ++distance) {
    Prior();
    if (!bof_) --moved;
  }
  return moved;
}

int TQKDataSet::RecNo() const noexcept {
  // One-based and absolute, discarded rows included. Example: discarded_ 20 and position_ 4 give
  // 25. 0 when closed, without a record, or inserting.
  if (!Active() || !rec_.row || state_ == dsInsert) return 0;
  return position_ + discarded_ + 1;
}

void TQKDataSet::SetRecNo(int recNo) {
  CheckBrowseMode();
  // The target is relative to the rows held now. Example: discarded_ 20 and recNo 25 give position
  // 4; a target before the held rows raises in unidirectional mode and becomes the first row
  // otherwise.
  int target = recNo - discarded_ - 1;
  if (target < 0) {
    if (unidirectional_) throw EQKDatabaseError("Operation not allowed on a unidirectional dataset");
    target = 0;
  }
  while (target >= ViewCount() && CanFetch()) {
    // In unidirectional mode each MoveNext may discard a row set, so the target is worked out
    // again from the new discarded_.
    if (unidirectional_) {
      if (!MoveNext()) break;
      target = recNo - discarded_ - 1;
      continue;
    }
    if (!FetchRowset(false)) break;
  }
  // A number past the end lands on the last record; with no records the call returns without
  // events.
  if (target >= ViewCount()) target = ViewCount() - 1;
  if (target < 0) return;
  Fire(BeforeScroll, *this);
  SetRecord(ViewRow(target), target);
  eof_ = bof_ = false;
  DataEvent(deDataSetChange);
  Fire(AfterScroll, *this);
}

int TQKDataSet::RecordCount() const noexcept {
  // Discarded rows are counted, so in unidirectional mode the count includes rows no longer held.
  if (!Active()) return 0;
  return ViewCount() + discarded_;
}

// ---------------------------------------------------------------------------
// Bookmarks
// ---------------------------------------------------------------------------
TQKBookmark TQKDataSet::GetBookmark() const {
  if (!rec_.row || state_ == dsInsert) return {};
  // A bookmark holds the row, its RowID and the generation; none exists for a record being
  // inserted.
  return TQKBookmark{rec_.row, rec_.row->RowID(), generation_};
}

// Looks the bookmark's RowID up among the table's live rows and accepts it
// only when the live row with that RowID is the bookmarked row: the
// bookmarked pointer itself is never read.
bool TQKDataSet::FindLiveRow(const TQKBookmark& bm) const {
  if (bm.IsNull() || !table_ || bm.generation != generation_ || bm.rowID < 0) return false;
  const TQKDatSTableRowList& rows = table_->Rows();
  int n = rows.Count();
  // In RowID order a binary search finds the ID; otherwise every row is scanned. Either way the
  // live row pointer is only compared with the bookmark's.
  if (rows.InRowIDOrder()) {
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
      int mid = lo + (hi - lo) / 2;
      int32_t id = rows[mid]->RowID();
      if (id == bm.rowID) return rows[mid] == bm.row;
      if (id < bm.rowID) lo = mid + 1;
      else hi = mid - 1;
    }
    return false;
  }
  for (int i = 0; i < n; ++i)
    if (rows[i]->RowID() == bm.rowID) return rows[i] == bm.row;
  return false;
}

bool TQKDataSet::BookmarkValid(const TQKBookmark& bm) const {
  // A row alive in the table but hidden by the current view is not valid either.
  return Active() && FindLiveRow(bm) && view_->IndexOf(bm.row) >= 0;
}

void TQKDataSet::GotoBookmark(const TQKBookmark& bm) {
  CheckBrowseMode();
  int i = FindLiveRow(bm) ? view_->IndexOf(bm.row) : -1;
  if (i < 0) RaiseDS(ecDSBookmarkNotFound);
  Fire(BeforeScroll, *this);
  SetRecord(bm.row, i);
  eof_ = bof_ = false;
  DataEvent(deDataSetChange);
  Fire(AfterScroll, *this);
}

int TQKDataSet::CompareBookmarks(const TQKBookmark& a, const TQKBookmark& b) const {
  // Null bookmarks sort after every other. A bookmark whose row is gone or hidden counts as index
  // -1, before every visible row, and two such bookmarks compare equal.
  if (a.IsNull() && b.IsNull()) return 0;
  if (a.IsNull()) return 1;
  if (b.IsNull()) return -1;
  int ia = FindLiveRow(a) ? view_->IndexOf(a.row) : -1;
  int ib = FindLiveRow(b) ? view_->IndexOf(b.row) : -1;
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Field values
// ---------------------------------------------------------------------------
void TQKDataSet::CheckFieldWrite(const TQKField& field) {
  TQKDataSetState s = state_;
  // Writes need one of the listed states. Data fields are refused while fields are calculated, and
  // read-only data fields everywhere but in the key and filter states.
  bool writable = s == dsEdit || s == dsInsert || s == dsSetKey || s == dsCalcFields || s == dsFilter ||
                  s == dsNewValue || s == dsInternalCalc;
  if (!writable) RaiseNotEditing();
  if (field.kind_ == fkData) {
    if (s == dsCalcFields) RaiseCannotModify(field.name_);
    if (field.ReadOnly && s != dsSetKey && s != dsFilter) RaiseCannotModify(field.name_);
  }
}

TQKDatSRow* TQKDataSet::RowForWrite(const TQKField& field) {
  TQKDatSRow* row = rec_.row;
  if (!row || !field.column_) RaiseNotEditing();
  // Each path step is a ref column leading one nesting level down; a missing nested row is made in
  // the child table, linked both ways, and its parent is put into edit first.
  for (int refColumn : field.path_) {
    TQKDatSRow* child = row->NestedRow(refColumn);
    if (!child) {
      // A missing nested row on the path is created and linked to its parent.
      TQKDatSManager* m = row->Table()->Manager();
      TQKDatSRelation* rel =
          m ? m->Relations().FindNestedOfParent(row->Table(), row->Table()->Columns()[refColumn]) : nullptr;
      if (!rel || !rel->ChildTable()) RaiseCannotModify(field.name_);
      if (row->State() == rsInserted || row->State() == rsModified || row->State() == rsUnchanged)
        row->BeginEdit();
      child = rel->ChildTable()->NewRow(true);
      child->SetParentRow(row);
      row->SetNestedRow(refColumn, child);
    }
    row = child;
  }
  TQKDatSRowState st = row->State();
  // A row that is inserted, modified or unchanged is put into edit; rows in any other state are
  // returned as they are.
  if (st == rsInserted || st == rsModified || st == rsUnchanged) row->BeginEdit();
  return row;
}

void TQKDataSet::AfterFieldWrite(TQKField& field) {
  // Buffers are dropped and fetched again after the write; field-change events are not sent while
  // calculating, filtering or in the new-value state.
  modified_ = true;
  Invalidate();
  Resync();
  if (state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue) {
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field));
    if (field.OnChange) field.OnChange(field);
  }
}

void TQKDataSet::WriteFieldValue(TQKField& field, const TQKValue& value) {
  CheckFieldWrite(field);
  // Calculated fields store into calcValues_ only, never into a row, with the same event rule as
  // AfterFieldWrite.
  if (field.kind_ != fkData) {
    if (field.calcIndex_ < 0 || size_t(field.calcIndex_) >= calcValues_.size()) RaiseNotEditing();
    calcValues_[size_t(field.calcIndex_)] = value;
    if (state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue) {
      DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field));
      if (field.OnChange) field.OnChange(field);
    }
    return;
  }
  // OnValidate runs before any conversion and may throw to refuse the value.
  if (field.OnValidate) field.OnValidate(field);
  const TQKDatSColumnLayout& l = field.layout_;
  const int col = field.colIndex_;
  TQKFormatOptions& fmt = FormatOptions();
  switch (l.type) {
    case dtCurrency: {
      if (value.Kind() == vkDouble) {
        // A double beyond the currency range has no ten-thousandths form.
        double d = value.RawDouble();
        if (!std::isfinite(d) || d >= kCurrencyMax || d <= -kCurrencyMax)
          throw EQKOverflow("Value of field '" + field.name_ + "' is out of the Currency range");
        // Currency is stored as ten-thousandths: 12.34567 becomes llround(123456.7) = 123457, that
        // is 12.3457.
        int64_t c = int64_t(std::llround(d * 10000.0));
        TQKDatSRow* row = RowForWrite(field);
        row->SetData(col, &c);
        break;
      }
      TQKDatSRow* row = RowForWrite(field);
      row->SetValue(col, value);
      break;
    }
    case dtAnsiString:
    case dtMemo:
    case dtHMemo: {
      if (value.IsEmpty()) {
        RowForWrite(field)->SetData(col, nullptr);
        break;
      }
      // Text and byte values are taken as they are; other kinds are converted to text.
      std::string text = value.Kind() == vkString || value.Kind() == vkBytes ? std::string(value.StrView())
                                                                              : value.AsString();
      std::string_view v = text;
      // Trimming applies only to fixed-length ANSI columns when the format options ask for it; the
      // empty string left may then become NULL.
      if (l.kind == skAnsi && field.column_->Attributes().Has(caFixedLen) && fmt.StrsTrim()) v = TrimRightBlanks(v);
      if (v.empty() && fmt.StrsEmpty2Null()) {
        RowForWrite(field)->SetData(col, nullptr);
        break;
      }
      // Bounded by the field's size (whole characters).
      if (l.kind == skAnsi && v.size() > l.size) v = v.substr(0, Utf8Prefix(v, l.size));
      // A null pointer stores NULL, so an empty but non-NULL string is passed as "". Example for
      // the cut above: size 3 and "abé" (4 bytes) keep "ab".
      RowForWrite(field)->SetData(col, v.empty() ? "" : v.data(), v.size());
      break;
    }
    case dtWideString:
    case dtWideMemo:
    case dtWideHMemo: {
      if (value.IsEmpty()) {
        RowForWrite(field)->SetData(col, nullptr);
        break;
      }
      // The wide kinds follow the same steps, counting UTF-16 units instead of bytes.
      std::u16string text = value.Kind() == vkWideString ? std::u16string(value.WideView()) : value.AsWideString();
      std::u16string_view v = text;
      if (l.kind == skWide && field.column_->Attributes().Has(caFixedLen) && fmt.StrsTrim()) v = TrimRightBlanks(v);
      if (v.empty() && fmt.StrsEmpty2Null()) {
        RowForWrite(field)->SetData(col, nullptr);
        break;
      }
      if (l.kind == skWide && v.size() > l.size) v = v.substr(0, Utf16Prefix(v, l.size));
      RowForWrite(field)->SetData(col, v.empty() ? u"" : v.data(), v.size());
      break;
    }
    case dtByteString: {
      if (value.IsEmpty()) {
        RowForWrite(field)->SetData(col, nullptr);
        break;
      }
      std::string bytes = value.Kind() == vkBytes || value.Kind() == vkString ? std::string(value.StrView())
                                                                               : value.AsBytes();
      if (bytes.empty() && fmt.StrsEmpty2Null()) {
        RowForWrite(field)->SetData(col, nullptr);
        break;
      }
      // Fixed-length columns take the column size (zero-padded); others at
      // most the size.
      if (field.column_->Attributes().Has(caFixedLen)) bytes.resize(l.size, '\0');
      else if (bytes.size() > l.size) bytes.resize(l.size);
      RowForWrite(field)->SetData(col, bytes.data(), bytes.size());
      break;
    }
    case dtBlob:
    case dtHBlob:
    case dtHBFile:
    case dtUnknown:
      // dtUnknown columns always store NULL, whatever the value.
      if (value.IsEmpty() || l.type == dtUnknown) {
        RowForWrite(field)->SetData(col, nullptr);
      } else {
        std::string bytes = value.Kind() == vkBytes || value.Kind() == vkString ? std::string(value.StrView())
                                                                                 : value.AsBytes();
        RowForWrite(field)->SetData(col, bytes.data(), bytes.size());
      }
      break;
    case dtRowSetRef:
    case dtCursorRef:
    case dtRowRef:
    case dtArrayRef:
    case dtParentRowRef:
      // Reference columns are reached through their nested fields and never written as a whole.
      RaiseCannotModify(field.name_);
    default:
      RowForWrite(field)->SetValue(col, value);
      break;
  }
  AfterFieldWrite(field);
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
void TQKDataSet::SendRequest(TQKDatSRow* row, TQKDataSetRequest request, TQKDataSetRowOptions options) {
  // Without a source requests are dropped. Example: with cached updates, Edit's lock (immediate,
  // not deferred) still goes out, while Post's deferred lock, update and unlock stay local.
  if (!source_) return;
  // Cached updates keep the changes in the journal: only the locks taken
  // when an edit begins go through.
  if (cachedUpdates_ && options.Has(uoImmediateUpd) && !(request == arLock && !options.Has(uoDeferedLock)))
    return;
  // The source may replace row buffers, so they are dropped before and fetched again after.
  Invalidate();
  source_->SourcePostRequest(row, request, options);
  Resync();
}

void TQKDataSet::Edit() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) return;
  // Editing a dataset without a current record starts an insert instead.
  if (!rec_.row) {
    Insert();
    return;
  }
  Fire(BeforeEdit, *this);
  // The lock comes before the state change, so a refused lock leaves the dataset browsing.
  SendRequest(rec_.row, arLock, {uoImmediateUpd});
  state_ = dsEdit;
  modified_ = false;
  editSnapshot_ = {};
  Resync();
  DataEvent(deUpdateState);
  Fire(AfterEdit, *this);
}

void TQKDataSet::Insert() {
  CheckBrowseMode();
  Fire(BeforeInsert, *this);
  // insertPos_ is where a non-appending Post puts the cursor and where Cancel returns.
  insertPos_ = position_;
  SendRequest(nullptr, arLock, {uoImmediateUpd, uoNoSrvRecord, uoNoClntRecord});
  // The new row stays outside the table in newRow_ until Post inserts it.
  TQKDatSRow* row = table_->NewRow(true);
  newRow_ = row;
  state_ = dsInsert;
  modified_ = false;
  rec_.row = row;
  Resync();
  for (TQKValue& v : calcValues_) v.Clear();
  try {
    Fire(OnNewRecord, *this);
  } catch (...) {
    newRow_ = nullptr;
    row->Free();
    state_ = dsBrowse;
    if (position_ >= 0 && position_ < ViewCount()) SetRecord(ViewRow(position_), position_);
    else ClearRecord();
    throw;
  }
  DataEvent(deUpdateState);
  Fire(AfterInsert, *this);
}

void TQKDataSet::Append() {
  // appending_ makes Post fetch every remaining row first, so the new row joins after them; a
  // failing Insert clears the flag.
  appending_ = true;
  try {
    Insert();
  } catch (...) {
    appending_ = false;
    throw;
  }
}

// The values a row had before the edit whose post failed, so that Cancel can
// restore them after the row's edit was ended and opened again.
void TQKDataSet::RestoreEditAfterFailedPost(TQKDatSRow* row) {
  if (row->State() != rsEditing) row->BeginEdit();
}

void TQKDataSet::RevertEditSnapshot(TQKDatSRow* row) {
  // Only a snapshot of this row is applied; it is moved out first so it is gone even when the
  // restore throws. A row unchanged before the edit simply rejects its changes.
  if (editSnapshot_.row != row) return;
  TEditSnapshot snap = std::move(editSnapshot_);
  editSnapshot_ = {};
  if (row->State() == rsEditing) row->CancelEdit();
  if (snap.state == rsUnchanged) {
    row->RejectChanges(false);
    return;
  }
  // A row with earlier cached changes gets its pre-edit values back.
  row->BeginEdit();
  // Values are written inside the rsForceWrite state, whose previous state comes back on every
  // path; reference columns are skipped, as the snapshot holds empty values for them. On failure
  // the edit is cancelled.
  TQKDatSRow::TQKStateSave save = row->EnterState(rsForceWrite);
  try {
    for (size_t c = 0; c < snap.values.size(); ++c)
      if (row->Table()->Columns()[int(c)]->Layout().kind != skRef) row->SetValue(int(c), snap.values[c]);
  } catch (...) {
    row->RestoreState(save);
    row->CancelEdit();
    throw;
  }
  row->RestoreState(save);
  row->EndEdit();
}

void TQKDataSet::Post() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  // A BLOB stream that could not store its bytes makes this post fail; the
  // dataset stays in its edit state.
  if (pendingBlobError_) {
    // The error is moved out, so a second Post after it is not blocked by the same error.
    std::unique_ptr<EQKError> e = std::move(pendingBlobError_);
    e->Raise();
  }
  DataEvent(deUpdateRecord);
  Fire(BeforePost, *this);
  if (state_ == dsEdit) {
    TQKDatSRow* row = rec_.row;
    bool ended = false;
    if (row->State() == rsEditing) {
      // Keep what Cancel needs after a failed post: the values before the edit.
      if (editSnapshot_.row != row) {
        // The snapshot is taken once per row, from the values before the edit (rvPrevious), and
        // kept across repeated failed posts.
        editSnapshot_.row = row;
        editSnapshot_.state = row->PrevState();
        editSnapshot_.values.clear();
        const int n = row->Table()->Columns().Count();
        for (int c = 0; c < n; ++c)
          editSnapshot_.values.push_back(row->Table()->Columns()[c]->Layout().kind == skRef
                                             ? TQKValue()
                                             : row->GetValue(c, rvPrevious));
      }
      Invalidate();
      row->EndEdit();
      ended = true;
    }
    try {
      // The deferred lock, update and unlock are sent in turn; any failure reopens the row's edit
      // so the user's values stay editable.
      SendRequest(row, arLock, {uoImmediateUpd, uoDeferedLock});
      SendRequest(row, arUpdate, {uoImmediateUpd});
      SendRequest(row, arUnlock, {uoImmediateUpd});
    } catch (...) {
      // The edit stays open with the user's values.
      if (ended) RestoreEditAfterFailedPost(row);
      Resync();
      throw;
    }
    editSnapshot_ = {};
    state_ = dsBrowse;
    modified_ = false;
    // The posted row may have moved in a sorted view or left a filtered one; then the old position
    // is kept if it still exists.
    int i = view_->IndexOf(row);
    if (i >= 0) SetRecord(row, i);
    else if (position_ >= 0 && position_ < ViewCount()) SetRecord(ViewRow(position_), position_);
    else Resync();
  } else {
    TQKDatSRow* row = newRow_;
    bool added = false;
    try {
      SendRequest(row, arLock, {uoImmediateUpd, uoDeferedLock, uoNoSrvRecord});
      // An append fetches all rows first; an insert goes back to the position where Insert began.
      if (appending_) {
        while (CanFetch())
          if (!FetchRowset(true)) break;
      } else {
        position_ = insertPos_;
      }
      table_->Rows().Insert(row);
      added = true;
      SendRequest(row, arInsert, {uoImmediateUpd});
      SendRequest(row, arUnlock, {uoImmediateUpd});
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // Cleanup after a failed insert: the lock is cancelled, the row leaves the table if it got
      // in, and it stays the record being inserted, so the dataset is still in dsInsert. The first
      // error is the one rethrown.
      try {
        SendRequest(row, arUnlock, {uoCancelUnlock, uoImmediateUpd, uoNoSrvRecord, uoNoClntRecord});
      } catch (...) {
        ReportSwallowed("unlocking after a failed insert", std::current_exception());
      }
      // The new row leaves the table again and stays the record being inserted.
      if (added && row->State() == rsInserted) {
        try {
          table_->Rows().Remove(row, true);
        } catch (...) {
          ReportSwallowed("removing the failed insert", std::current_exception());
        }
      }
      Invalidate();
      rec_.row = row;
      Resync();
      std::rethrow_exception(error);
    }
    newRow_ = nullptr;
    appending_ = false;
    state_ = dsBrowse;
    modified_ = false;
    // A new row hidden by the view leaves the cursor on the old position, clamped to the rows in
    // view.
    int i = view_->IndexOf(row);
    if (i >= 0) SetRecord(row, i);
    else if (ViewCount() > 0) SetRecord(ViewRow(std::clamp(position_, 0, ViewCount() - 1)), std::clamp(position_, 0, ViewCount() - 1));
    else ClearRecord();
    eof_ = bof_ = false;
  }
  DataEvent(deDataSetChange);
  Fire(AfterPost, *this);
}

void TQKDataSet::Cancel() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  Fire(BeforeCancel, *this);
  // A BLOB store error that Post would raise is dropped with the edit.
  pendingBlobError_.reset();
  Invalidate();
  // Errors are collected so the dataset always ends in browse mode; the first is rethrown after
  // deDataSetChange, and AfterCancel is then not fired.
  std::exception_ptr error;
  if (state_ == dsEdit) {
    TQKDatSRow* row = rec_.row;
    if (row) {
      try {
        // After a failed post the row's edit was ended and reopened, so the snapshot brings back
        // the values before the edit; otherwise a plain CancelEdit does.
        if (editSnapshot_.row == row)
          RevertEditSnapshot(row);
        else if (row->State() == rsEditing)
          row->CancelEdit();
      } catch (...) {
        error = std::current_exception();
      }
      editSnapshot_ = {};
      try {
        SendRequest(row, arUnlock, {uoCancelUnlock, uoImmediateUpd});
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    state_ = dsBrowse;
    int i = row ? view_->IndexOf(row) : -1;
    if (i >= 0) SetRecord(row, i);
    else Resync();
  } else {
    TQKDatSRow* row = newRow_;
    try {
      SendRequest(row, arUnlock, {uoCancelUnlock, uoImmediateUpd, uoNoSrvRecord, uoNoClntRecord});
    } catch (...) {
      error = std::current_exception();
    }
    newRow_ = nullptr;
    appending_ = false;
    if (row) row->Free();
    state_ = dsBrowse;
    int n = ViewCount();
    if (n > 0) {
      // The cursor returns to where Insert began, clamped to the rows now in view.
      int p = std::clamp(insertPos_, 0, n - 1);
      SetRecord(ViewRow(p), p);
    } else {
      ClearRecord();
      position_ = -1;
    }
  }
  modified_ = false;
  DataEvent(deDataSetChange);
  if (error) std::rethrow_exception(error);
  Fire(AfterCancel, *this);
}

void TQKDataSet::Delete() {
  CheckActive();
  // Deleting the record being inserted only cancels it; a pending edit is cancelled before
  // deleting.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (state_ == dsEdit) Cancel();
  if (!rec_.row) throw EQKDatabaseError("Cannot perform this operation on an empty dataset");
  Fire(BeforeDelete, *this);
  TQKDatSRow* row = rec_.row;
  // The delete takes its lock with uoOneMomLock.
  SendRequest(row, arLock, {uoImmediateUpd, uoOneMomLock});
  int pos = position_;
  // What a failed delete restores: the state and values before it.
  TQKDatSRowState before = row->State();
  std::vector<TQKValue> values;
  // Only a modified row needs its values kept; an unchanged row comes back by rejecting the
  // delete.
  if (before == rsModified) {
    const int n = table_->Columns().Count();
    for (int c = 0; c < n; ++c)
      values.push_back(table_->Columns()[c]->Layout().kind == skRef ? TQKValue() : row->GetValue(c));
  }
  Invalidate();
  // A failed delete unlocks and puts the row back as it was.
  auto restore = [&] {
    try {
      SendRequest(row, arUnlock, {uoCancelUnlock, uoImmediateUpd});
    } catch (...) {
      ReportSwallowed("unlocking after a failed delete", std::current_exception());
    }
    // An inserted row was detached, so it goes back into the table; a deleted row rejects the
    // delete, and a previously modified one gets its values again.
    if (before == rsInserted) {
      table_->Rows().Insert(row);
    } else if (row->State() == rsDeleted) {
      row->RejectChanges(false);
      if (before == rsModified) {
        row->BeginEdit();
        for (size_t c = 0; c < values.size(); ++c)
          if (table_->Columns()[int(c)]->Layout().kind != skRef) row->SetValue(int(c), values[c]);
        row->EndEdit();
      }
    }
    int i = view_->IndexOf(row);
    SetRecord(row, i >= 0 ? i : pos);
  };
  // The source may free the row when the delete succeeds (accepting it):
  // from here on the row is reached only while it is known to live.
  TQKBookmark mark = GetBookmark();
  ClearRecord();
  // An inserted row is kept detached until the request succeeded.
  row->Delete(before == rsInserted);
  try {
    // An engine error of kind dkNoData with details means the row was already gone, and the delete
    // is kept; any other failure restores the row and rethrows.
    SendRequest(row, arDelete, {uoImmediateUpd});
  } catch (const EQKDBEngineException& e) {
    // The row is gone on the server already: the delete stands.
    if (e.ErrorCount() == 0 || e.Kind() != dkNoData) {
      restore();
      throw;
    }
  } catch (...) {
    restore();
    throw;
  }
  // The unlock gets the row only when it is known to live: an inserted row is still held here,
  // others are checked through the bookmark; otherwise it gets nullptr.
  TQKDatSRow* live = before == rsInserted || FindLiveRow(mark) ? row : nullptr;
  SendRequest(live, arUnlock, {uoImmediateUpd, uoNoSrvRecord});
  if (before == rsInserted) row->Free();
  int n = ViewCount();
  if (n == 0) {
    ClearRecord();
    position_ = -1;
    eof_ = bof_ = true;
  } else {
    // The cursor stays at the same index, clamped: deleting the last of 5 rows at position 4 moves
    // to position 3.
    int p = std::min(pos, n - 1);
    SetRecord(ViewRow(p), p);
  }
  DataEvent(deDataSetChange);
  Fire(AfterDelete, *this);
}

void TQKDataSet::Refresh() {
  CheckActive();
  // Refresh needs browse mode, no pending changes and a bidirectional dataset; all are checked
  // before BeforeRefresh fires.
  if (state_ != dsBrowse) throw EQKDatabaseError("Dataset not in browse mode");
  if (table_->HasChanges()) RaiseDS(ecDSRefreshCachedUpdates);
  if (unidirectional_) RaiseDS(ecDSRefreshUnidirectional);
  Fire(BeforeRefresh, *this);
  // The record number, not the row, is kept: after reopening, the same number is sought, ending on
  // the last record when fewer rows come back.
  int recNo = RecNo();
  ClearTable();
  position_ = -1;
  if (source_) {
    source_->SourceClose();
    source_->SourceOpen();
    exhausted_ = false;
  }
  discarded_ = 0;
  if (recNo > 0) {
    SetRecNo(recNo);
  } else {
    position_ = -1;
    if (MoveNext()) eof_ = bof_ = false;
    else eof_ = bof_ = true;
  }
  if (!rec_.row && ViewCount() > 0) SetRecord(ViewRow(0), 0);
  DataEvent(deDataSetChange);
  Fire(AfterRefresh, *this);
}

TQKUpdateStatus TQKDataSet::UpdateStatus() const {
  TQKDatSRow* row = rec_.row;
  if (!row || state_ == dsCalcFields || state_ == dsInternalCalc) return usUnmodified;
  TQKDatSRowState s = row->State();
  // While a row is editing, calculating or checking, its state before that decides.
  if (s == rsEditing || s == rsCalculating || s == rsChecking) s = row->PrevState();
  switch (s) {
    case rsDetached:
    // The record being inserted is not in the table yet, so in dsInsert a detached or deleted row
    // reports as inserted.
    case rsDeleted: return state_ == dsInsert ? usInserted : usDeleted;
    case rsInserted: return usInserted;
    case rsModified: return usModified;
    default: return usUnmodified;
  }
}

void TQKDataSet::Execute(int times, int offset) {
  // Executing needs a closed dataset; the source is prepared first.
  CheckInactive();
  if (!source_) return;
  Fire(BeforeExecute, *this);
  source_->SourcePrepare();
  source_->SourceExecute(times, offset);
  Fire(AfterExecute, *this);
}

void TQKDataSet::Disconnect(bool abort) {
  // The source disconnects before the dataset closes.
  if (source_) source_->SourceDisconnect(abort);
  Close();
}

int TQKDataSet::ApplyUpdates(int maxErrors) {
  CheckActive();
  // A pending edit is posted or cancelled before the changes are sent; the source's count is
  // returned, and buffers are fetched again after.
  CheckBrowseMode();
  if (!source_) return 0;
  Invalidate();
  int n = source_->SourceApplyUpdates(maxErrors);
  Resync();
  return n;
}

// ---------------------------------------------------------------------------
// BLOBs
// ---------------------------------------------------------------------------
void TQKDataSet::FetchBlobsOnDemand(TQKDatSRow* row, int column) {
  // Only in browse mode, only when the fetch mode is not manual and BLOBs were not fetched with
  // the rows, and never for detached or inserted rows.
  if (!source_ || row->Fetched(column)) return;
  if (state_ != dsBrowse) return;
  TQKFetchOptionValues fo = FetchOptions().Snapshot();
  if (fo.Mode == fmManual || fo.Items.Has(fiBlobs)) return;
  TQKDatSRowState s = row->State();
  if (s == rsDetached || s == rsInserted) return;
  Fire(BeforeRowFetch, *this);
  Invalidate();
  source_->SourceFetchRow(row, -1, TQKFetchItems{fiBlobs});
  // Fetched once: the BLOB columns count as fetched whatever the source did.
  TQKDatSColumnList& cols = row->Table()->Columns();
  // All BLOB columns are marked fetched even if the source skipped some, so on-demand fetching
  // happens at most once per row.
  for (int c = 0; c < cols.Count(); ++c)
    if (cols[c]->IsBlob()) row->SetFetched(c, true);
  Resync();
  Fire(AfterRowFetch, *this);
}

std::unique_ptr<TQKBlobStream> TQKDataSet::CreateBlobStream(TQKField& field, TQKBlobStreamMode mode) {
  CheckActive();
  // Only this dataset's data fields with a bound BLOB column qualify; writing also needs a
  // writable field and an edit state.
  if (field.ds_ != this || field.kind_ != fkData || !field.column_ || field.layout_.kind != skBlob)
    throw EQKInvalidCast("Field '" + field.name_ + "' is not a BLOB field");
  if (mode != bmRead) {
    if (field.ReadOnly) RaiseCannotModify(field.name_);
    if (state_ != dsEdit && state_ != dsInsert && state_ != dsNewValue) RaiseNotEditing();
  }
  TQKDatSRow* row = rec_.row;
  // Only top-level fields fetch on demand; nested BLOBs are read as they are.
  if (row && field.path_.empty()) FetchBlobsOnDemand(row, field.colIndex_);
  auto s = std::unique_ptr<TQKBlobStream>(new TQKBlobStream(field, mode, guard_, row));
  // A write stream starts empty and modified, so even an unwritten stream stores an empty value
  // when it goes.
  if (mode == bmWrite) {
    s->modified_ = true;
    return s;
  }
  const void* d = nullptr;
  uint32_t len = 0;
  size_t bytes = 0;
  // len counts units of charSize bytes: 5 units of 2 bytes give 10 bytes. A read stream points
  // straight into the row data and turns invalid when the stamp moves; a read-write stream copies
  // the bytes.
  if (field.GetData(d, len)) bytes = size_t(len) * field.layout_.charSize;
  if (mode == bmRead) {
    s->data_ = static_cast<const uint8_t*>(d);
    s->size_ = bytes;
  } else {
    s->buf_.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + bytes);
  }
  return s;
}

void TQKDataSet::StoreBlob(TQKField& field, TQKDatSRow* row, const std::vector<uint8_t>& bytes) {
  // The stream's row must still be the current record and the dataset still editing; then the
  // usual field-write checks apply.
  if (rec_.row != row || (state_ != dsEdit && state_ != dsInsert && state_ != dsNewValue)) RaiseNotEditing();
  CheckFieldWrite(field);
  TQKDatSRow* target = RowForWrite(field);
  const size_t unit = field.layout_.charSize;
  // The length is passed in units: 10 bytes with unit 2 store 5 units; an empty buffer stores "",
  // an empty value rather than NULL.
  target->SetData(field.colIndex_, bytes.empty() ? static_cast<const void*>("") : bytes.data(),
                  bytes.size() / unit);
  AfterFieldWrite(field);
}

TQKBlobStream::TQKBlobStream(TQKField& field, TQKBlobStreamMode mode,
                             std::shared_ptr<TQKDataSetStreamGuard> guard, TQKDatSRow* row)
    : field_(&field), mode_(mode), guard_(std::move(guard)), row_(row) {
  // The stamp at creation is what Valid compares for read streams.
  stamp_ = guard_->stamp;
}

TQKBlobStream::~TQKBlobStream() {
  // Only modified streams store on destruction.
  if (!modified_) return;
  try {
    Flush();
  } catch (...) {
    // Not raised from a destructor: the next Post of the dataset fails with it.
    TQKDataSet* ds = guard_->dataSet;
    if (ds) ds->pendingBlobError_ = QKCaptureException(std::current_exception());
    else ReportSwallowed("storing a BLOB stream", std::current_exception());
  }
}

bool TQKBlobStream::Valid() const noexcept {
  // Any stream needs a living dataset; a read stream also needs the stamp unchanged since it was
  // made, as its pointer goes into a row buffer.
  if (!guard_->dataSet) return false;
  return mode_ != bmRead || guard_->stamp == stamp_;
}

size_t TQKBlobStream::Size() const noexcept { return mode_ == bmRead ? size_ : buf_.size(); }

size_t TQKBlobStream::Read(void* dest, size_t count) {
  // Only read streams are checked; the others read their own buffer. Reading at or past the end
  // returns 0.
  if (mode_ == bmRead && !Valid()) QKThrowError(QK_COMP_DS_COMPONENTS, {}, ecStanBlobAccess);
  size_t size = Size();
  if (pos_ >= size) return 0;
  size_t n = std::min(count, size - pos_);
  const uint8_t* src = mode_ == bmRead ? data_ : buf_.data();
  std::memcpy(dest, src + pos_, n);
  pos_ += n;
  return n;
}

size_t TQKBlobStream::Write(const void* src, size_t count) {
  if (mode_ == bmRead) RaiseCannotModify(field_->FieldName());
  // Writing past the end grows the buffer and zero-fills any gap: at position 10 in a 4-byte
  // buffer, writing 2 bytes gives 12 bytes with bytes 4..9 zero.
  if (pos_ + count > buf_.size()) buf_.resize(pos_ + count);
  if (count) std::memcpy(buf_.data() + pos_, src, count);
  pos_ += count;
  modified_ = true;
  return count;
}

int64_t TQKBlobStream::Seek(int64_t offset, int origin) {
  // Origin 0 is the start, 1 the current position, anything else the end. A negative result clamps
  // to 0; positions past the end are kept, and the next read returns 0.
  int64_t base = origin == 0 ? 0 : (origin == 1 ? int64_t(pos_) : int64_t(Size()));
  int64_t p = base + offset;
  if (p < 0) p = 0;
  pos_ = size_t(p);
  return p;
}

void TQKBlobStream::Truncate() {
  if (mode_ == bmRead) RaiseCannotModify(field_->FieldName());
  // Cuts at the current position; a position past the end cuts nothing.
  buf_.resize(std::min(pos_, buf_.size()));
  modified_ = true;
}

void TQKBlobStream::Flush() {
  // The bytes are stored through the dataset, with its edit checks; the flag clears only after a
  // successful store, so the destructor tries a failed store once more.
  if (!modified_) return;
  TQKDataSet* ds = guard_->dataSet;
  if (!ds) RaiseNotEditing();
  ds->StoreBlob(*field_, row_, buf_);
  modified_ = false;
}

// ---------------------------------------------------------------------------
// Update-event dispatchers
// ---------------------------------------------------------------------------
namespace {
// Makes a row the active record for a scope.
struct TRecordOverride {
  TQKActiveRecord& rec;
  TQKActiveRecord saved;
  // The override keeps the record's version and takes that version's buffer of the given row; a
  // null row leaves the record as it is. The destructor restores the saved record on every exit,
  // exceptions included.
  TRecordOverride(TQKActiveRecord& r, TQKDatSRow* row) : rec(r), saved(r) {
    if (row) {
      rec.row = row;
      rec.buffer = row->GetBuffer(rec.version);
    }
  }
  ~TRecordOverride() { rec = saved; }
};
}  // namespace

TQKErrorAction TQKDataSet::DoUpdateErrorHandler(TQKDatSRow* row, const EQKException& e, TQKDataSetRequest request,
                                                TQKErrorAction proposed) {
  // Without a handler the caller's default applies. The handler sees the row as the active record
  // and starts from the proposed action; a throwing handler is reported and turns into eaFail.
  if (!OnUpdateError) return eaDefault;
  TQKErrorAction action = proposed;
  TRecordOverride o(rec_, row);
  try {
    OnUpdateError(*this, e, row, request, action);
  } catch (...) {
    ReportSwallowed("OnUpdateError", std::current_exception());
    action = eaFail;
  }
  return action;
}

TQKErrorAction TQKDataSet::DoUpdateRecordHandler(TQKDatSRow* row, TQKDataSetRequest request,
                                                 TQKDataSetRowOptions options) {
  if (!OnUpdateRecord) return eaDefault;
  // The handler starts from eaApplied, so one that returns without changing it claims the row as
  // applied.
  TQKErrorAction action = eaApplied;
  TRecordOverride o(rec_, row);
  try {
    OnUpdateRecord(*this, request, action, options);
  } catch (...) {
    ReportSwallowed("OnUpdateRecord", std::current_exception());
    action = eaFail;
  }
  return action;
}

TQKDataSetReconcileAction TQKDataSet::DoReconcileErrorHandler(TQKDatSRow* row, const EQKException& e,
                                                              TQKDatSRowState kind) {
  // Without a handler the change and its error stay: merging would accept
  // locally a change that never reached the server.
  using enum TQKDataSetReconcileAction;
  // raSkip is also the answer when the handler throws.
  if (!OnReconcileError) return raSkip;
  TQKDataSetReconcileAction action = raSkip;
  TRecordOverride o(rec_, row);
  try {
    OnReconcileError(*this, e, kind, action);
  } catch (...) {
    ReportSwallowed("OnReconcileError", std::current_exception());
    action = raSkip;
  }
  return action;
}

// ---------------------------------------------------------------------------
// Links and invariants
// ---------------------------------------------------------------------------
void TQKDataSet::DataEvent(TQKDataEvent event, intptr_t info) {
  if (links_.empty()) return;
  // The copy lets links detach during an event; a link removed by an earlier one is skipped.
  std::vector<TQKDataLink*> links = links_;
  for (TQKDataLink* l : links)
    if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->DataEvent(event, info);
}

bool TQKDataSet::CheckInvariants() const {
  // Field indexes must match positions; a closed dataset has no record; in insert state the record
  // is the new row, and a browsing record sits at position_ in the view.
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->index_ != int(i)) return false;
  if (!Active()) return rec_.row == nullptr;
  if (position_ < -1 || position_ > std::max(ViewCount() - 1, -1)) return false;
  if (state_ == dsInsert) return rec_.row == newRow_ && newRow_ != nullptr;
  if (state_ == dsBrowse && rec_.row) return position_ >= 0 && ViewRow(position_) == rec_.row;
  return true;
}

}  // namespace qk

// ---------------------------------------------------------------------------
// Views: indexes, filters, ranges, status filter, locate, master-detail
// ---------------------------------------------------------------------------
namespace qk {

namespace {
[[noreturn]] void RaiseNoIndex() { throw EQKDatabaseError("No index currently active"); }

// -1 and 0 both mean "every index field".
int AllFieldsIfZero(int count) noexcept { return count <= 0 ? -1 : count; }
}  // namespace

// Hears the master's data events.
class TQKDataSet::TMasterLink final : public TQKDataLink {
 public:
  explicit TMasterLink(TQKDataSet& detail) : detail_(detail) {}
  // Scrolls, changes and activation changes of the master make the detail follow; other events are
  // ignored.
  void DataEvent(TQKDataEvent event, intptr_t) override {
    switch (event) {
      case deDataSetScroll:
      case deDataSetChange:
      case deActiveChange:
      case deParentScroll:
        detail_.MasterChanged();
        break;
      default:
        break;
    }
  }

 private:
  TQKDataSet& detail_;
};

bool TQKDataSet::AutoFetchMode() const {
  TQKFetchMode m = FetchOptions().Mode();
  return m == fmOnDemand || m == fmAll || m == fmExactRecsMax;
}

int TQKDataSet::IndexFieldCount() const noexcept {
  if (!indexView_) return 0;
  auto* s = dynamic_cast<TQKDatSMechSort*>(indexView_->CurrentSort());
  // Only a sort by columns has index fields; any other sort counts 0.
  return s && s->SortKind() == skColumns ? s->ColumnsList().Count() : 0;
}

// --- index --------------------------------------------------------------------

void TQKDataSet::ReleaseIndexView() noexcept {
  TQKDatSView* v = indexView_;
  indexView_ = nullptr;
  // Only a view the dataset made itself is removed from the table; a found or named view stays.
  if (v && ownIndexView_ && table_) {
    try {
      table_->Views().Remove(v);
    } catch (...) {
      ReportSwallowed("removing an index view", std::current_exception());
    }
  }
  ownIndexView_ = false;
}

void TQKDataSet::SwitchIndexView(TQKDatSView* v, bool own) {
  // The range belongs to the old index and the filter view is built on the index view, so both go
  // first; the current row is then sought in the new view.
  if (v == indexView_) return;
  FreeRange();
  TQKDatSRow* keep = rec_.row;
  // The filter view hangs on the index view: let go of it first.
  DropFilterView();
  ReleaseIndexView();
  indexView_ = v;
  ownIndexView_ = own;
  ComposeViews();
  ResyncPosition(keep);
}

void TQKDataSet::ApplyIndexProperty() {
  if (!table_) return;
  if (!indexFieldNames_.empty()) {
    // Before sorting, an automatic fetch mode fetches every row, except for cached details of a
    // master, whose rows arrive per master row. An existing view sorted by the same fields is
    // reused.
    if (Active() && AutoFetchMode() && !(MasterSource() && FetchOptions().Cache().Has(fiDetails))) FetchAll();
    if (TQKDatSView* found = table_->Views().FindSortedView(indexFieldNames_)) {
      SwitchIndexView(found, false);
      return;
    }
    // A new view is named "_QK_IND_" plus the field names and is removed again if its sort fails.
    TQKDatSView* v = TQKDatSView::Create(table_, "_QK_IND_" + indexFieldNames_);
    try {
      v->AddSort(indexFieldNames_);
      v->SetActive(true);
    } catch (...) {
      table_->Views().Remove(v);
      throw;
    }
    SwitchIndexView(v, true);
  } else if (!indexName_.empty()) {
    auto* v = dynamic_cast<TQKDatSView*>(table_->Views().FindByName(indexName_));
    // A named index must exist and be sorted.
    if (!v) RaiseDS(ecDSIndexNotFound, {TQKFmtArg(indexName_)});
    if (!v->CurrentSort()) RaiseDS(ecDSViewNotSorted, {TQKFmtArg(indexName_)});
    if (Active() && AutoFetchMode()) FetchAll();
    if (!v->Active()) v->SetActive(true);
    SwitchIndexView(v, false);
  } else {
    // Without an index property the dataset goes back to the given or default view.
    SwitchIndexView(nullptr, false);
  }
}

void TQKDataSet::SetIndexFieldNames(std::string_view fields) {
  // Setting field names clears IndexName, and SetIndexName does the reverse. A failing index
  // leaves the dataset without an index before the error propagates.
  if (fields == indexFieldNames_ && indexName_.empty()) return;
  if (Active()) CheckBrowseMode();
  indexFieldNames_ = std::string(fields);
  indexName_.clear();
  if (!Active()) return;
  try {
    ApplyIndexProperty();
  } catch (...) {
    indexFieldNames_.clear();
    try {
      SwitchIndexView(nullptr, false);
    } catch (...) {
      ReportSwallowed("dropping the failed index", std::current_exception());
    }
    throw;
  }
}

void TQKDataSet::SetIndexName(std::string_view name) {
  if (name == indexName_ && indexFieldNames_.empty()) return;
  if (Active()) CheckBrowseMode();
  indexName_ = std::string(name);
  indexFieldNames_.clear();
  if (!Active()) return;
  try {
    ApplyIndexProperty();
  } catch (...) {
    indexName_.clear();
    try {
      SwitchIndexView(nullptr, false);
    } catch (...) {
      ReportSwallowed("dropping the failed index", std::current_exception());
    }
    throw;
  }
}

// --- filter view and composition ---------------------------------------------

void TQKDataSet::DropFilterView() noexcept {
  TQKDatSView* v = filterView_;
  filterView_ = nullptr;
  // view_ is cleared when it was this view; ComposeViews must run before it is used again.
  if (view_ == v) view_ = nullptr;
  if (v && table_) {
    try {
      table_->Views().Remove(v);
    } catch (...) {
      ReportSwallowed("removing the filter view", std::current_exception());
    }
  }
}

bool TQKDataSet::AcceptByEvent(TQKDatSRow* row) {
  // During the handler the state is dsFilter and the candidate row is the active record, read in
  // its default version; both come back afterwards.
  if (!onFilterRecord_) return true;
  TQKActiveRecord saved = rec_;
  TQKDataSetState savedState = state_;
  state_ = dsFilter;
  rec_.row = row;
  rec_.version = rvDefault;
  rec_.buffer = row->GetBuffer(rvDefault);
  bool accept = true;
  try {
    onFilterRecord_(*this, accept);
  } catch (...) {
    // Documented: a failing handler shows its error and keeps the row.
    ReportSwallowed("OnFilterRecord", std::current_exception());
    accept = true;
  }
  state_ = savedState;
  rec_ = saved;
  return accept;
}

void TQKDataSet::RebuildFilterView() {
  DropFilterView();
  if (!table_) return;
  // A filter view is made only when a range, an active filter or a status filter exists. Both the
  // full status set and the set without deleted rows count as no status filter.
  bool range = rangeStart_.row || rangeEnd_.row;
  bool filter = filtered_ && (!filter_.empty() || onFilterRecord_);
  TQKUpdateStatusSet allStatus{usUnmodified, usModified, usInserted, usDeleted};
  bool status = statusFilter_ != allStatus && statusFilter_ != TQKUpdateStatusSet{usUnmodified, usModified, usInserted};
  if (!range && !filter && !status) return;
  TQKDatSView* v = TQKDatSView::Create(table_, "_QK_FLT");
  try {
    // The filter view reads from the index view when there is one, so its rows keep the index
    // order.
    v->SetSourceView(indexView_ ? indexView_ : givenView_);
    if (range) {
      // Bounds first: changing a mechanism's definition deactivates it.
      auto r = std::make_unique<TQKDatSMechRange>();
      r->SetBounds(rangeStart_.row, rangeEnd_.row, rangeStart_.exclusive, rangeEnd_.exclusive,
                   AllFieldsIfZero(rangeStart_.count), AllFieldsIfZero(rangeEnd_.count));
      v->AddMechanism(std::move(r));
    }
    if (filter) {
      TQKExpressionOptions eo;
      if (filterNoCase_) eo.Include(ekNoCase);
      // Partial comparison is on unless NoPartialCompare is set.
      if (!filterNoPartial_) eo.Include(ekPartial);
      TQKDatSFilterCallback cb;
      // With OnFilterRecord set, each row the filter tests also goes through AcceptByEvent.
      if (onFilterRecord_) cb = [this](TQKDatSMechFilter*, TQKDatSRow* row, int) { return AcceptByEvent(row); };
      v->AddFilter(filter_, eo, std::move(cb));
    }
    if (status) {
      TQKDatSRowStates states;
      if (statusFilter_.Has(usUnmodified)) states.Include(rsUnchanged);
      if (statusFilter_.Has(usModified)) states.Include(rsModified);
      if (statusFilter_.Has(usInserted)) states.Include(rsInserted);
      if (statusFilter_.Has(usDeleted)) states.Include(rsDeleted);
      v->AddStateFilter(states);
    }
    v->SetActive(true);
  } catch (...) {
    table_->Views().Remove(v);
    throw;
  }
  filterView_ = v;
}

void TQKDataSet::ComposeViews() {
  // The given view feeds the index view, which feeds the filter view; the record set shown is the
  // last of these present, or the given or default view when neither exists.
  if (!table_) return;
  if (!filterView_) RebuildFilterView();
  if (indexView_) {
    indexView_->SetSourceView(givenView_);
    if (!indexView_->Active()) indexView_->SetActive(true);
  }
  TQKDatSView* cur = filterView_ ? filterView_ : indexView_;
  if (!cur) cur = givenView_ ? givenView_ : table_->DefaultView();
  if (!cur->Active()) cur->SetActive(true);
  view_ = cur;
}

void TQKDataSet::ResyncPosition(TQKDatSRow* keep) {
  if (state_ != dsBrowse && state_ != dsEdit && state_ != dsInsert) return;
  // Positions may have changed, so read streams made before become invalid. The kept row stays
  // current when the new view holds it; otherwise the first record is taken, with bof_ set.
  ++guard_->stamp;
  int i = keep && view_ ? view_->IndexOf(keep) : -1;
  if (i >= 0) {
    SetRecord(keep, i);
    eof_ = bof_ = false;
  } else if (ViewCount() > 0) {
    SetRecord(ViewRow(0), 0);
    eof_ = false;
    bof_ = true;
  } else {
    ClearRecord();
    position_ = -1;
    eof_ = bof_ = true;
  }
  DataEvent(deDataSetChange);
}

void TQKDataSet::SetFilter(std::string_view text) {
  // The text is stored even while closed or unfiltered and takes effect at the next composition. A
  // failure while building the view turns filtering off, shows the unfiltered rows and rethrows.
  if (filter_ == text) return;
  std::string old = filter_;
  filter_ = std::string(text);
  if (!Active() || !filtered_) return;
  TQKDatSRow* keep = rec_.row;
  try {
    DropFilterView();
    ComposeViews();
  } catch (...) {
    filtered_ = false;
    DropFilterView();
    ComposeViews();
    ResyncPosition(keep);
    throw;
  }
  ResyncPosition(keep);
}

void TQKDataSet::SetFilterOptions(bool caseInsensitive, bool noPartialCompare) {
  if (filterNoCase_ == caseInsensitive && filterNoPartial_ == noPartialCompare) return;
  filterNoCase_ = caseInsensitive;
  filterNoPartial_ = noPartialCompare;
  if (!Active() || !filtered_) return;
  // Toggling rebuilds the filter view with the new options.
  SetFiltered(false);
  SetFiltered(true);
}

void TQKDataSet::SetFiltered(bool v) {
  if (filtered_ == v) return;
  if (Active()) CheckBrowseMode();
  filtered_ = v;
  if (!Active()) return;
  TQKDatSRow* keep = rec_.row;
  try {
    DropFilterView();
    ComposeViews();
  } catch (...) {
    filtered_ = false;
    DropFilterView();
    ComposeViews();
    ResyncPosition(keep);
    throw;
  }
  ResyncPosition(keep);
}

void TQKDataSet::SetOnFilterRecord(TQKFilterRecordEvent e) {
  onFilterRecord_ = std::move(e);
  if (!Active() || !filtered_) return;
  TQKDatSRow* keep = rec_.row;
  try {
    DropFilterView();
    ComposeViews();
  } catch (...) {
    filtered_ = false;
    DropFilterView();
    ComposeViews();
    ResyncPosition(keep);
    throw;
  }
  ResyncPosition(keep);
}

void TQKDataSet::SetStatusFilter(TQKUpdateStatusSet s) {
  // Needs cached updates even when nothing changes.
  if (!cachedUpdates_) QKThrowError({"Comp", "Clnt"}, {}, ecCompNotCachedUpdates);
  if (statusFilter_ == s) return;
  if (Active()) CheckBrowseMode();
  statusFilter_ = s;
  if (!Active()) return;
  TQKDatSRow* keep = rec_.row;
  DropFilterView();
  ComposeViews();
  ResyncPosition(keep);
}

// --- ranges -------------------------------------------------------------------

void TQKDataSet::FreeRange() noexcept {
  for (TRangeBound* b : {&rangeStart_, &rangeEnd_}) {
    // The bound rows belong to the dataset and are freed with the bounds.
    if (b->row) b->row->Free();
    *b = TRangeBound{};
  }
}

void TQKDataSet::SetRange(const std::vector<TQKValue>& start, const std::vector<TQKValue>& end, int keyFieldCount,
                          bool startExclusive, bool endExclusive) {
  CheckActive();
  // Ranges need an active index sorted by columns.
  if (!indexView_) RaiseNoIndex();
  auto* sort = dynamic_cast<TQKDatSMechSort*>(indexView_->CurrentSort());
  if (!sort || sort->SortKind() != skColumns) RaiseNoIndex();
  const TQKDatSColumnSublist& cols = sort->ColumnsList();
  int count = AllFieldsIfZero(keyFieldCount);
  // Example: with an index on two fields, keyFieldCount 0 means all (-1), and 5 is cut to 2.
  if (count > cols.Count()) count = cols.Count();
  auto makeRow = [&](const std::vector<TQKValue>& vals) -> TQKDatSRow* {
    // An empty value list means an open bound, with no row. Values beyond the index's columns are
    // ignored.
    if (vals.empty()) return nullptr;
    TQKDatSRow* r = table_->NewRow(false);
    try {
      int n = std::min<int>(int(vals.size()), cols.Count());
      for (int i = 0; i < n; ++i) r->SetValue(cols[i]->Index(), vals[size_t(i)]);
    } catch (...) {
      r->Free();
      throw;
    }
    return r;
  };
  auto same = [&](const TRangeBound& b, const std::vector<TQKValue>& vals, bool excl) {
    if (!b.row) return vals.empty();
    if (vals.empty() || b.exclusive != excl || AllFieldsIfZero(b.count) != count) return false;
    int n = std::min<int>(int(vals.size()), cols.Count());
    for (int i = 0; i < n; ++i)
      if (QKValueCompare(b.row->GetValue(cols[i]->Index()), vals[size_t(i)]) != vrEqual) return false;
    return true;
  };
  // An unchanged range returns before the browse check, leaving any edit alone.
  if (same(rangeStart_, start, startExclusive) && same(rangeEnd_, end, endExclusive)) return;
  CheckBrowseMode();
  // Both bound rows are made before the old ones are freed, so a failure leaves the old range in
  // force.
  TQKDatSRow* s = makeRow(start);
  TQKDatSRow* e = nullptr;
  try {
    e = makeRow(end);
  } catch (...) {
    if (s) s->Free();
    throw;
  }
  TQKDatSRow* keep = rec_.row;
  FreeRange();
  rangeStart_ = TRangeBound{s, startExclusive, count};
  rangeEnd_ = TRangeBound{e, endExclusive, count};
  DropFilterView();
  ComposeViews();
  ResyncPosition(keep);
}

void TQKDataSet::CancelRange() {
  // A closed dataset only frees the rows; views are composed again only while open.
  if (!rangeStart_.row && !rangeEnd_.row) return;
  TQKDatSRow* keep = rec_.row;
  DropFilterView();
  FreeRange();
  if (!Active()) return;
  ComposeViews();
  ResyncPosition(keep);
}

// --- locate and lookup ----------------------------------------------------------

int TQKDataSet::FindKey(std::string_view keyFields, const std::vector<TQKValue>& values, bool noCase, bool partial) {
  CheckBrowseMode();
  // Every row is fetched first, so the search covers the whole result.
  FetchAll();
  // The search row and its column list are reused while the table and the key field list stay the
  // same.
  if (!searchRow_ || searchRow_->Table() != table_) {
    if (searchRow_) searchRow_->Free();
    searchRow_ = table_->NewRow(false);
    searchFields_.clear();
  }
  if (!searchColumns_ || searchFields_ != keyFields) {
    auto sub = std::make_unique<TQKDatSColumnSublist>();
    size_t p = 0;
    while (p < keyFields.size()) {
      std::string name = QKSplitItem(keyFields, p);
      if (!name.empty()) {
        TQKField& f = FieldByName(name);  // "Field '%s' not found"
        const TQKColMapItem* cm = f.FieldNo() > 0 && size_t(f.FieldNo() - 1) < colMap_.size()
                                      ? &colMap_[size_t(f.FieldNo() - 1)]
                                      : nullptr;
        // Only top-level columns can be key fields.
        if (!cm || !cm->column || !cm->path.empty())
          throw EQKDatabaseError("Field '" + name + "' cannot be used as a key");
        sub->Add(cm->column);
      }
    }
    searchColumns_ = std::move(sub);
    searchFields_ = std::string(keyFields);
  }
  int n = searchColumns_->Count();
  // Extra values are ignored.
  if (int(values.size()) < n) throw EQKDatabaseError("Too few key values");
  for (int i = 0; i < n; ++i) searchRow_->SetValue((*searchColumns_)[i]->Index(), values[size_t(i)]);
  int index = -1;
  // A scan of the current view in its order (the key columns need not be
  // the sort's): the first equal row.
  if (!view_) return index;
  // A partial text match cuts the row's text to the search text's length: "Smithson" against
  // "Smith" compares "Smith" and matches. Other values compare through QKValueCompare, honouring
  // noCase.
  for (TQKDatSViewCursor cur(view_->Rows()); cur.Valid(); cur.Next()) {
    TQKDatSRow* r = cur.Row();
    bool eq = true;
    for (int k = 0; eq && k < n; ++k) {
      int col = (*searchColumns_)[k]->Index();
      TQKValue a = r->GetValue(col), b = searchRow_->GetValue(col);
      if (partial && a.IsText() && b.IsText()) {
        std::string sa = a.AsString(), sb = b.AsString();
        if (sa.size() > sb.size()) sa.resize(sb.size());
        eq = noCase ? QKSameTextNoCase(sa, sb) : sa == sb;
      } else {
        eq = QKValueCompare(a, b, noCase) == vrEqual;
      }
    }
    if (eq) {
      index = cur.Index();
      break;
    }
  }
  return index;
}

bool TQKDataSet::Locate(std::string_view keyFields, const std::vector<TQKValue>& values, bool caseInsensitive,
                        bool partialKey) {
  CheckActive();
  int i = FindKey(keyFields, values, caseInsensitive, partialKey);
  // The scroll events fire even when nothing is found; the record then stays as it was.
  Fire(BeforeScroll, *this);
  if (i >= 0) {
    SetRecord(ViewRow(i), i);
    eof_ = bof_ = false;
    DataEvent(deDataSetChange);
  }
  Fire(AfterScroll, *this);
  return i >= 0;
}

TQKValue TQKDataSet::Lookup(std::string_view keyFields, const std::vector<TQKValue>& values,
                            std::string_view resultField) {
  CheckActive();
  // Case-sensitive, whole-value match; NULL when no row matches. The found row is the active
  // record only while the field is read; no scroll events fire and the previous record comes back
  // even on failure.
  int i = FindKey(keyFields, values, false, false);
  if (i < 0) return TQKValue::Null();
  TQKField& f = FieldByName(resultField);
  TQKActiveRecord saved = rec_;
  int savedPos = position_;
  rec_.row = ViewRow(i);
  rec_.version = rvDefault;
  rec_.buffer = rec_.row->GetBuffer(rvDefault);
  TQKValue v;
  try {
    v = f.AsVariant();
  } catch (...) {
    rec_ = saved;
    position_ = savedPos;
    throw;
  }
  rec_ = saved;
  position_ = savedPos;
  return v;
}

// --- master-detail ---------------------------------------------------------------

TQKDataSet* TQKDataSet::MasterSource() const noexcept { return masterLink_ ? masterLink_->DataSet() : nullptr; }

void TQKDataSet::SetMasterSource(TQKDataSet* master) {
  if (master == MasterSource()) return;
  // Walking the new master's own chain rejects cycles, a dataset as its own master included.
  // MasterFields is cleared with each new master.
  for (TQKDataSet* m = master; m; m = m->MasterSource())
    if (m == this) RaiseDS(ecDSCircularDataLinks);
  if (!masterLink_) masterLink_ = std::make_unique<TMasterLink>(*this);
  masterLink_->SetDataSet(master);
  masterFields_.clear();
  if (master && source_) source_->SourceDescribeDetailLink();
}

void TQKDataSet::SetMasterFields(std::string_view fields) {
  masterFields_ = std::string(fields);
  if (Active()) MasterChanged();
}

void TQKDataSet::MasterChanged() {
  // Only open, browsing details follow the master. Without a usable master link, a cached detail
  // drops its range.
  if (!Active() || state_ != dsBrowse) return;
  TQKDataSet* master = MasterSource();
  TQKFetchOptions& fo = FetchOptions();
  bool cached = fo.Cache().Has(fiDetails);
  if (!master || !master->Active() || masterFields_.empty()) {
    if (cached) CancelRange();
    return;
  }
  // Cached details rely on a range over an index; without an index the fiDetails item is removed
  // from the fetch options for good, and the detail refetches instead.
  if (cached && !indexView_) {
    // Cached details are found again through a range over the index.
    TQKFetchItems c = fo.Cache();
    c.Exclude(fiDetails);
    fo.SetCache(c);
    cached = false;
  }
  // The key is the master's values of MasterFields, in list order.
  std::vector<TQKValue> key;
  {
    size_t p = 0;
    while (p < masterFields_.size()) {
      std::string name = QKSplitItem(masterFields_, p);
      if (!name.empty()) key.push_back(master->FieldByName(name).AsVariant());
    }
  }
  bool rangeEmpty = false;
  if (cached) {
    // The range covers exactly the key; an empty range means these details were never fetched.
    SetRange(key, key, int(key.size()));
    rangeEmpty = ViewCount() == 0;
  } else {
    // Never throw away changes that were not sent: a detail with pending
    // cached changes and no index to keep them apart refuses the refetch.
    if (table_->HasChanges())
      throw EQKDatabaseError(
          "Cannot show the details of another master row: the detail has pending changes; apply or cancel "
          "them, or set an index so that details stay cached");
    ClearTable();
    position_ = -1;
  }
  // Rows are fetched again only in an automatic fetch mode, with a master row that is not being
  // inserted and parameters the source can fill, and for cached details only when the range came
  // up empty; a cached fetch takes every row so later ranges find them.
  if (source_ && AutoFetchMode() && source_->SourceMasterParamsPresent(*master) && !master->IsEmpty() &&
      master->State() != dsInsert && (!cached || rangeEmpty)) {
    source_->SourceClose();
    source_->SourceAssignMasterParams(*master);
    source_->SourceOpen();
    exhausted_ = false;
    discarded_ = 0;
    ++detailRefetches_;
    FetchRowset(cached);
  }
  // Every master change ends on the first detail record.
  First();
}

void TQKDataSet::ClearViewState() noexcept {
  // Everything the view layer built is let go: filter view, range rows, own index view, search row
  // and search columns.
  DropFilterView();
  FreeRange();
  ReleaseIndexView();
  if (searchRow_) {
    searchRow_->Free();
    searchRow_ = nullptr;
  }
  searchColumns_.reset();
  searchFields_.clear();
}

}  // namespace qk
