// The generic command generator: column roles, names, parameters and the
// statement shapes every DBMS shares.
#include "phys/nzQKPhysCmdGenerator.h"

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {
// The four data types handled as locator BLOBs. ValueText writes them as locator literals,
// GenerateInsert includes them even when unchanged, GenerateUpdateHBlobs writes only them, and
// SelectList lets them through scWhereOnly unless identity is allowed.
bool IsLocatorBlob(TQKDataType t) noexcept {
  return t == dtHBlob || t == dtHMemo || t == dtWideHMemo || t == dtHBFile;
}
// Line length at or above which TListWriter starts a new line. On the first line the length
// includes the prefix set by SetPrefix.
constexpr size_t kWrapColumn = 60;
}  // namespace

// List items joined by a delimiter; with line breaks, an item that would
// follow 60 or more characters on the current line starts a new indented line.
class TQKPhysCommandGenerator::TListWriter {
 public:
  // The delimiter is only viewed, so its characters must outlive the writer. Every caller here
  // passes a string literal.
  TListWriter(bool wrap, std::string_view delim) : wrap_(wrap), delim_(delim) {}
  // The first item goes in with no delimiter. Each later item measures the current line:
  // characters after the last '\n', or the whole text plus the prefix if there is no break yet.
  // Example: prefix 7 and 55 characters of text gives 62, which is at least 60. The ", " is then
  // trimmed to ",", followed by "\r\n  " and the item. The next line's length counts the two-space
  // indent.
  void Add(std::string_view item) {
    if (!text_.empty()) {
      size_t nl = text_.rfind('\n');
      // rfind finds the '\n' of "\r\n", so the '\r' counts on the previous line, not the current
      // one.
      size_t lineLen = nl == std::string::npos ? text_.size() + prefix_ : text_.size() - nl - 1;
      if (wrap_ && lineLen >= kWrapColumn) {
        std::string_view d = delim_;
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        text_ += d;
        text_ += "\r\n  ";
      } else {
        text_ += delim_;
      }
    }
    text_ += item;
  }
  // Characters already on the line before the list starts.
  void SetPrefix(size_t n) { prefix_ = n; }
  bool Empty() const noexcept { return text_.empty(); }
  const std::string& Text() const noexcept { return text_; }

 private:
  bool wrap_;
  std::string_view delim_;
  std::string text_;
  // Used only while the text holds no line break.
  size_t prefix_ = 0;
};

// Every later path dereferences meta_ without checking, so a null metadata pointer is rejected
// here.
TQKPhysCommandGenerator::TQKPhysCommandGenerator(TQKPtr<IQKPhysConnectionMetadata> metadata,
                                                 TQKPhysNameDefaults defaults)
    : meta_(std::move(metadata)), defaults_(std::move(defaults)) {
  if (!meta_) throw EQKError("Command generator needs connection metadata");
}

TQKPhysCommandGenerator::~TQKPhysCommandGenerator() = default;

// The generator's own interface is answered here, and any other iid goes to the TQKComObject base.
void* TQKPhysCommandGenerator::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKPhysCommandGenerator);
  return TQKComObject::QueryInterface(iid);
}

// Info caches by column pointer alone, so changing the table must drop the cached entry. Otherwise
// a column could keep the previous table's mapping.
void TQKPhysCommandGenerator::SetTable(TQKDatSTable* t) {
  table_ = t;
  cachedColumn_ = nullptr;
}

// A different describe handler may describe the same column differently, so the cache is dropped.
void TQKPhysCommandGenerator::SetDescribeHandler(IQKPhysDescribeHandler* h) {
  describe_ = TQKPtr<IQKPhysDescribeHandler>(h);
  cachedColumn_ = nullptr;
}

// Mapping results feed the cached info, so a new handler invalidates it.
void TQKPhysCommandGenerator::SetMappingHandler(IQKPhysMappingHandler* h) {
  mapping_ = TQKPtr<IQKPhysMappingHandler>(h);
  cachedColumn_ = nullptr;
}

// Without options, or without update options, a default-constructed value set is used.
TQKUpdateOptionValues TQKPhysCommandGenerator::UpdateValues() const {
  if (options_ && options_->UpdateOptions()) return options_->UpdateOptions()->Snapshot();
  return {};
}

// ---------------------------------------------------------------------------
// Column roles
// ---------------------------------------------------------------------------
const TQKPhysCommandGenerator::TColumnInfo& TQKPhysCommandGenerator::Info(TQKDatSColumn* c) {
  // This is a one-entry cache. The returned reference is overwritten by the next Info call for
  // another column, so a caller holding it must finish with it first.
  if (c == cachedColumn_) return cachedInfo_;
  TColumnInfo i;
  TQKPhysMappingResult r = mrNoMapping;
  if (mapping_ && table_) {
    TQKPhysMappingKey tk{mmDatSName, table_->SourceID(), table_->Name(), table_};
    TQKPhysMappingKey ck{mmDatSObject, c->SourceID(), c->Name(), c};
    TQKPhysColumnMapping m;
    // mrMapped takes the mapped update name. mrNoMapping falls back to the source name. mrNotFound
    // leaves the name empty and the attributes and options at their defaults, so the column is not
    // Updatable unless the describe handler fills them in.
    r = mapping_->MapColumn(tk, ck, m);
    if (r == mrMapped) i.updateName = m.updateName;
  }
  if (r == mrNoMapping) i.updateName = c->SourceName();
  if (r != mrNotFound) {
    i.attrs = c->Attributes();
    i.options = c->Options();
  }
  // The describe handler runs last and sees, and may replace, the mapped name, attributes and
  // options.
  if (describe_) describe_->DescribeColumn(c, i.updateName, i.attrs, i.options);
  cachedColumn_ = c;
  cachedInfo_ = std::move(i);
  return cachedInfo_;
}

// An empty update name, or any of the internal, calculated or unnamed attributes, keeps a column
// out of every statement.
bool TQKPhysCommandGenerator::Updatable(const TColumnInfo& i) const {
  return !i.updateName.empty() && !i.attrs.Has(caInternal) && !i.attrs.Has(caCalculated) &&
         !i.attrs.Has(caUnnamed);
}

// A WHERE column must also be searchable and marked for WHERE or as a key.
bool TQKPhysCommandGenerator::InWhere(const TColumnInfo& i) const {
  return Updatable(i) && i.attrs.Has(caSearchable) && (i.options.Has(coInWhere) || i.options.Has(coInKey));
}

bool TQKPhysCommandGenerator::Changed(int column) const {
  // With no row set, every column counts as changed.
  if (!row_) return true;
  auto value = [&](TQKDatSRowVersion v) {
    // A missing row version reads as Null.
    return row_->HasVersion(v) ? row_->GetValue(column, v) : TQKValue::Null();
  };
  TQKValue cur = value(rvCurrent), org = value(rvOriginal);
  bool curNull = cur.IsEmpty(), orgNull = org.IsEmpty();
  // Two nulls count as equal, and one null against a value counts as changed. For example, current
  // Null against original 5 is changed.
  if (curNull || orgNull) return curNull != orgNull;
  return QKValueCompare(cur, org) != TQKValueRelation::vrEqual;
}

// ---------------------------------------------------------------------------
// Names and parameters
// ---------------------------------------------------------------------------
std::string TQKPhysCommandGenerator::TableName() {
  if (!table_) QKPhysSQLThrow(TQKPhysSQLError::UpdateTableUndefined);
  // The name starts as the source name, a successful table mapping overrides it, and the describe
  // handler gets the final word.
  std::string name = table_->SourceName();
  if (mapping_) {
    TQKPhysTableMapping m;
    if (mapping_->MapTable({mmDatSName, table_->SourceID(), table_->Name(), table_}, m) == mrMapped)
      name = m.updateName;
  }
  if (describe_) describe_->DescribeTable(table_, name);
  std::string text;
  if (!name.empty()) {
    // The name is decoded with the command's default catalog, schema and object, then re-encoded
    // with quoting only if goQuoteTable is set.
    TQKPhysNameFlags df{nfNormalize};
    if (genOptions_.Has(goUnquoteTable)) df.Include(nfUnquote);
    TQKPhysParsedName n = meta_->DecodeObjName(name, df, &defaults_);
    TQKPhysNameFlags ef;
    if (genOptions_.Has(goQuoteTable)) ef.Include(nfQuote);
    text = meta_->EncodeObjName(n, ef, &defaults_);
  }
  if (text.empty()) QKPhysSQLThrow(TQKPhysSQLError::UpdateTableUndefined);
  // For example "EMP A". ClearForWrite empties alias_, so after any insert, update or delete the
  // alias stays empty until SetTableAlias sets it again.
  if (!alias_.empty()) text += " " + alias_;
  return text;
}

std::string TQKPhysCommandGenerator::EncodedColumnName(TQKDatSColumn* c) {
  // The whole update name is read as one object and only its object part is kept, so no catalog or
  // schema prefix reaches a column reference.
  TQKPhysNameFlags df{nfNormalize, nfWholeObject};
  if (genOptions_.Has(goUnquoteColumns)) df.Include(nfUnquote);
  std::string name = meta_->DecodeObjName(Info(c).updateName, df, nullptr).object;
  return genOptions_.Has(goQuoteColumns) ? meta_->QuoteName(name) : name;
}

std::string TQKPhysCommandGenerator::ColumnRef(TQKDatSColumn* c) {
  std::string name = EncodedColumnName(c);
  return alias_.empty() ? name : alias_ + "." + name;
}

// When a parameter of that name exists, "#1", "#2" and so on are tried. For example, "NEW_P$_3"
// becomes "NEW_P$_3#1". Without a parameter collection nothing is recorded and only the marker is
// returned.
std::string TQKPhysCommandGenerator::AddParam(std::string name, TQKDatSColumn* c) {
  if (params_) {
    if (params_->FindParam(name)) {
      std::string base = name;
      for (int k = 1;; ++k) {
        name = base + "#" + std::to_string(k);
        if (!params_->FindParam(name)) break;
      }
    }
    TQKParam& p = params_->Add();
    p.Name = name;
    // Position is 1-based: the count after the Add.
    p.Position = params_->Count();
    p.ParamType = ptInput;
    if (c) {
      TQKFormatOptionValues fo;
      if (options_ && options_->FormatOptions()) fo = options_->FormatOptions()->Snapshot();
      // The type is derived from the column's source type through the format options. BCD and
      // FMTBcd carry precision and scale, and every other type carries a size.
      TQKDataType t = fo.ResolveDataType(c->SourceDataType(), uint32_t(c->SourceSize()), c->SourcePrecision(),
                                         c->SourceScale(), mdSourceToTarget);
      TQKFieldTypeDesc f = fo.FieldTypeOf(t, Info(c).attrs, uint32_t(c->SourceSize()), c->SourcePrecision(),
                                          c->SourceScale());
      p.DataType = f.FieldType;
      if (f.FieldType == ftBCD || f.FieldType == ftFMTBcd) {
        p.Precision = f.Precision;
        p.NumericScale = f.Scale;
      } else {
        p.Size = f.Size;
      }
      p.QKDataType = c->SourceDataType();
    } else {
      // Parameters without a column, the file-locator directory and file name, are typed as ANSI
      // strings.
      p.DataType = ftString;
      p.QKDataType = dtAnsiString;
    }
  }
  // goParamsByColumn forces named markers whatever the DBMS uses.
  if (genOptions_.Has(goParamsByColumn)) return ":" + name;
  switch (meta_->ParamMarkerKind()) {
    case pmQuestion: return "?";
    case pmNamed: return ":" + name;
    // Numbered markers are the 0-based index of the parameter just added. For example, the third
    // parameter gives ":2".
    case pmNumbered: return ":" + std::to_string(params_ ? params_->Count() - 1 : 0);
  }
  return "?";
}

// The columns whose values the server may set in an insert. AfterUpdate drops auto-increment,
// ROWID and default from this list.
bool TQKPhysCommandGenerator::AfterInsert(const TColumnInfo& i) noexcept {
  const TQKDataAttributes a = i.attrs;
  return i.options.Has(coAfterInsChanged) || a.Has(caAutoInc) || a.Has(caROWID) || a.Has(caDefault) ||
         a.Has(caRowVersion) || a.Has(caCalculated) || a.Has(caVolatile);
}

bool TQKPhysCommandGenerator::AfterUpdate(const TColumnInfo& i) noexcept {
  const TQKDataAttributes a = i.attrs;
  return i.options.Has(coAfterUpdChanged) || a.Has(caRowVersion) || a.Has(caCalculated) || a.Has(caVolatile);
}

// Exposes the file-local test to derived drivers.
bool TQKPhysCommandGenerator::IsLocatorBlobType(TQKDataType t) noexcept { return IsLocatorBlob(t); }

bool TQKPhysCommandGenerator::ColumnWritten(TQKDatSColumn* c) {
  return c && !c->IsReference() && Updatable(Info(c));
}

bool TQKPhysCommandGenerator::RefreshedAfter(TQKDatSColumn* c, bool afterInsert) {
  if (!ColumnWritten(c)) return false;
  const TColumnInfo& info = Info(c);
  return afterInsert ? AfterInsert(info) : AfterUpdate(info);
}

// Placeholder has just appended the parameter at the end of the collection, so the last item is
// the one switched to output.
std::string TQKPhysCommandGenerator::OutputPlaceholder(TQKDatSColumn* c) {
  std::string marker = Placeholder(c, true);
  if (params_) params_->Items(params_->Count() - 1).ParamType = ptOutput;
  return marker;
}

std::string TQKPhysCommandGenerator::Placeholder(TQKDatSColumn* c, bool newValue) {
  // For example, column index 4 as an old value gives "OLD_P$_4", and with goParamsByColumn it
  // gives "OLD_" plus the column name.
  std::string name = newValue ? "NEW_" : "OLD_";
  if (genOptions_.Has(goParamsByColumn)) name += c->Name();
  else name += "P$_" + std::to_string(c->Index());
  return AddParam(std::move(name), c);
}

std::string TQKPhysCommandGenerator::ValueText(TQKDatSColumn* c) {
  TQKDataType t = c->DataType();
  if (!IsLocatorBlob(t)) return Placeholder(c, true);
  // This flag is set for every locator BLOB, even when the DBMS takes no literals. GenerateInsert
  // then checks both the flag and the capability.
  hasHBlobs_ = true;
  if (!meta_->LocatorBlobLiterals()) return Placeholder(c, true);
  // With literal support, the insert carries an empty locator instead of the value.
  if (t == dtHBlob) return "EMPTY_BLOB()";
  if (t == dtHMemo || t == dtWideHMemo) return "EMPTY_CLOB()";
  // A file locator: directory and file name are row data, so both are bound
  // as parameters (the generator fills them) and never spliced into the text.
  std::string path;
  // A missing row or a null value gives an empty path, so both parameters are empty strings.
  if (row_ && !row_->IsNull(c->Index(), rvCurrent)) path = row_->GetValue(c->Index(), rvCurrent).AsString();
  // Either slash splits the path. "/data/img/a.png" gives the directory "/data/img" and the file
  // "a.png", and "a.png" gives an empty directory.
  size_t cut = path.find_last_of("/\\");
  std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut);
  std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
  std::string base = genOptions_.Has(goParamsByColumn) ? c->Name() : "P$_" + std::to_string(c->Index());
  std::string d = AddParam("BFDIR_" + base, nullptr);
  // The value goes to the parameter AddParam just appended, and only when a collection exists.
  if (params_) params_->Items(params_->Count() - 1).SetAsString(dir);
  std::string f = AddParam("BFNAME_" + base, nullptr);
  if (params_) params_->Items(params_->Count() - 1).SetAsString(file);
  return "BFILENAME(" + d + ", " + f + ")";
}

// Resets the per-statement flags, so that HasHBlobs and HasAutoIncValue describe only the
// statement being generated.
void TQKPhysCommandGenerator::ClearForWrite() {
  alias_.clear();
  hasHBlobs_ = false;
  hasAutoInc_ = false;
}

// ---------------------------------------------------------------------------
// Lists and WHERE
// ---------------------------------------------------------------------------
std::string TQKPhysCommandGenerator::SelectList(bool& hasTableColumn) {
  hasTableColumn = false;
  if (!table_) QKPhysSQLThrow(TQKPhysSQLError::UpdateTableUndefined);
  TListWriter list(genOptions_.Has(goLineBreaks), ", ");
  // The length of "SELECT ", which the caller prepends.
  list.SetPrefix(7);  // "SELECT "
  const TQKPhysSelectColumns sc = selectColumns_;
  TQKDatSColumnList& cols = table_->Columns();
  for (int i = 0; i < cols.Count(); ++i) {
    TQKDatSColumn* c = cols[i];
    // With a single column set, the list holds at most that column.
    if (column_ && c != column_) continue;
    const TColumnInfo& info = Info(c);
    if (!Updatable(info)) continue;
    TQKDataType t = c->DataType();
    // The order matters: blobs and nested row-set or cursor references are tested before the
    // general reference test, which drops every other reference column.
    if (QKIsBlobType(t)) {
      if (!sc.Has(scBlobs)) continue;
    } else if (t == dtRowSetRef || t == dtCursorRef) {
      if (!sc.Has(scNestedRows)) continue;
    } else if (c->IsReference()) {
      continue;
    } else if (!sc.Has(scOthers)) {
      continue;
    }
    // With scWhereOnly, only WHERE columns stay, except locator BLOBs, which also stay while
    // identity is not allowed.
    if (sc.Has(scWhereOnly) && !InWhere(info) && !(!identityAllowed_ && IsLocatorBlob(t))) continue;
    const TQKDataAttributes a = info.attrs;
    const bool afterIns = AfterInsert(info), afterUpd = AfterUpdate(info);
    // scAfterInsert takes precedence over scAfterUpdate. With neither set, no server-change filter
    // applies.
    if (sc.Has(scAfterInsert) ? !afterIns : sc.Has(scAfterUpdate) ? !afterUpd : false) continue;
    // In an after-insert refresh, an auto-increment column becomes "<identity expression> AS
    // <column>". It does not set hasTableColumn, so a list of only such items needs no FROM or
    // WHERE.
    if (identityAllowed_ && sc.Has(scAfterInsert) && a.Has(caAutoInc)) {
      std::string ident = IdentityExpression();
      if (!ident.empty()) {
        list.Add(ident + " AS " + EncodedColumnName(c));
        continue;
      }
    }
    list.Add(ColumnRef(c));
    hasTableColumn = true;
  }
  return list.Text();
}

std::string TQKPhysCommandGenerator::WhereClause(TWhere where) {
  if (!table_) QKPhysSQLThrow(TQKPhysSQLError::UpdateTableUndefined);
  // Only wOriginal honours the configured UpdateMode, and the other cases locate the row by key
  // only.
  TQKUpdateMode mode = where == TWhere::wOriginal ? UpdateValues().UpdateMode : upWhereKeyOnly;
  // This version also picks the placeholder prefix: OLD_ for original values, NEW_ for current
  // ones.
  TQKDatSRowVersion ver = where == TWhere::wOriginal ? rvOriginal : rvCurrent;
  std::string ident = where == TWhere::wAfterInsert ? IdentityExpression() : std::string();
  TQKDatSColumnList& cols = table_->Columns();
  auto build = [&](bool all) {
    TListWriter list(genOptions_.Has(goLineBreaks), " AND ");
    list.SetPrefix(6);  // "WHERE "
    for (int i = 0; i < cols.Count(); ++i) {
      TQKDatSColumn* c = cols[i];
      if (c->IsReference()) continue;
      const TColumnInfo& info = Info(c);
      if (!InWhere(info)) continue;
      bool key = info.options.Has(coInKey);
      // Key-only mode keeps key columns, upWhereChanged keeps keys plus changed columns, and any
      // other mode keeps every WHERE column.
      if (!all && mode == upWhereKeyOnly && !key) continue;
      if (!all && mode == upWhereChanged && !key && !Changed(i)) continue;
      // Located by current values: a row version the server just changed
      // would not match.
      if (where != TWhere::wOriginal && info.attrs.Has(caRowVersion)) continue;
      std::string ref = ColumnRef(c);
      // The generated key is compared with the identity expression, with no parameter.
      if (where == TWhere::wAfterInsert && info.attrs.Has(caAutoInc) && !ident.empty()) {
        list.Add(ref + " = " + ident);
      } else if (row_ && (!row_->HasVersion(ver) || row_->IsNull(i, ver))) {
        list.Add(ref + " IS NULL");
      } else {
        list.Add(ref + " = " + Placeholder(c, ver == rvCurrent));
      }
    }
    return list.Text();
  };
  std::string w = build(false);
  // When key-only finds no key columns, every WHERE column is used instead. An empty pass added no
  // parameters, so the retry duplicates none.
  if (w.empty() && mode == upWhereKeyOnly) w = build(true);
  if (w.empty()) QKPhysSQLThrow(TQKPhysSQLError::WhereEmpty);
  return w;
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------
std::string TQKPhysCommandGenerator::GenerateInsert() {
  // Cleared first so that hasHBlobs_ and hasAutoInc_ come from this insert alone.
  ClearForWrite();
  if (!table_) QKPhysSQLThrow(TQKPhysSQLError::UpdateTableUndefined);
  const bool changedOnly = UpdateValues().UpdateChangedFields;
  const bool wrap = genOptions_.Has(goLineBreaks);
  const std::string sep = Separator();
  std::string text = "INSERT INTO " + TableName() + sep;
  TListWriter names(wrap, ", "), values(wrap, ", ");
  // The prefix 1 covers "(" and the prefix 8 covers "VALUES (".
  names.SetPrefix(1);
  values.SetPrefix(8);
  TQKDatSColumnList& cols = table_->Columns();
  TQKDatSColumn* defaultColumn = nullptr;
  TQKDatSColumn* nullableColumn = nullptr;
  for (int i = 0; i < cols.Count(); ++i) {
    TQKDatSColumn* c = cols[i];
    if (c->IsReference()) continue;
    const TColumnInfo& info = Info(c);
    if (!Updatable(info) || !info.options.Has(coInUpdate)) continue;
    if (!defaultColumn) defaultColumn = c;
    // Recorded before the changed-only filter, so the empty-list fallback can still name a column.
    if (!nullableColumn && info.options.Has(coAllowNull)) nullableColumn = c;
    // Locator BLOBs are inserted even when unchanged.
    if (changedOnly && !IsLocatorBlob(c->DataType()) && !Changed(i)) continue;
    bool autoInc = info.attrs.Has(caAutoInc);
    names.Add(ColumnRef(c));
    values.Add(ValueText(c));
    if (autoInc) hasAutoInc_ = true;
  }
  if (!names.Empty()) {
    text += "(" + names.Text() + ")" + sep + "VALUES (" + values.Text() + ")";
  } else {
    TQKPhysInsertDefaultsKind k = meta_->InsertDefaultsKind();
    if (k == idDefaultValues) {
      text += "DEFAULT VALUES";
    } else {
      // "() VALUES (NULL)" would be no SQL at all.
      if (!nullableColumn) QKPhysSQLThrow(TQKPhysSQLError::CapabilityNotSupported);
      // For example "INSERT INTO T (X) VALUES (NULL)". The alias was cleared, so the column has no
      // prefix.
      text += "(" + ColumnRef(nullableColumn) + ") VALUES (" + (k == idNullColumn ? "NULL" : "DEFAULT") + ")";
    }
  }
  if (meta_->RefreshInBatch() || (hasHBlobs_ && meta_->LocatorBlobLiterals())) {
    // The columns an insert changes (not those of an update).
    TQKPhysSelectColumns sc = selectColumns_ | TQKPhysSelectColumns{scOthers, scAfterInsert};
    // Refresh wrapping comes first, and the identity-insert wrapper goes outermost.
    text = WrapWithRefresh(std::move(text), sc.Exclude(scAfterUpdate));
  }
  if (hasAutoInc_ && meta_->IdentityInsertWrapper()) text = WrapIdentityInsert(std::move(text));
  // Set only on success, so a throw leaves the previous kind.
  commandKind_ = skInsert;
  return text;
}

std::string TQKPhysCommandGenerator::GenerateUpdate() {
  ClearForWrite();
  if (!table_) QKPhysSQLThrow(TQKPhysSQLError::UpdateTableUndefined);
  commandKind_ = skUpdate;
  const bool changedOnly = UpdateValues().UpdateChangedFields;
  const std::string sep = Separator();
  TListWriter set(genOptions_.Has(goLineBreaks), ", ");
  set.SetPrefix(4);
  TQKDatSColumnList& cols = table_->Columns();
  for (int i = 0; i < cols.Count(); ++i) {
    TQKDatSColumn* c = cols[i];
    if (c->IsReference()) continue;
    const TColumnInfo& info = Info(c);
    if (!Updatable(info) || !info.options.Has(coInUpdate)) continue;
    // Unlike an insert, locator BLOBs are skipped here when unchanged.
    if (changedOnly && !Changed(i)) continue;
    set.Add(ColumnRef(c) + " = " + ValueText(c));
  }
  // Nothing to set returns "" before any WHERE or table name is built.
  if (set.Empty()) return {};
  // All SET parameters are added in the loop before WhereClause adds its own, so the parameter
  // order matches the marker order.
  std::string text = "UPDATE " + TableName() + sep + "SET " + set.Text() + sep + "WHERE " +
                     WhereClause(TWhere::wOriginal);
  if (meta_->RefreshInBatch()) {
    // The columns an update changes: an identity expression here would
    // read the session's last insert, not this row.
    TQKPhysSelectColumns sc = selectColumns_ | TQKPhysSelectColumns{scOthers, scAfterUpdate};
    text = WrapWithRefresh(std::move(text), sc.Exclude(scAfterInsert));
  }
  return text;
}

// Binds every changed locator BLOB as a placeholder, never a literal. The row is located by
// current key values and identity, as after an insert.
std::string TQKPhysCommandGenerator::GenerateUpdateHBlobs() {
  ClearForWrite();
  if (!table_) QKPhysSQLThrow(TQKPhysSQLError::UpdateTableUndefined);
  commandKind_ = skUpdate;
  const std::string sep = Separator();
  TListWriter set(genOptions_.Has(goLineBreaks), ", ");
  TQKDatSColumnList& cols = table_->Columns();
  for (int i = 0; i < cols.Count(); ++i) {
    TQKDatSColumn* c = cols[i];
    const TColumnInfo& info = Info(c);
    if (!IsLocatorBlob(c->DataType()) || !Updatable(info) || !info.options.Has(coInUpdate)) continue;
    if (!Changed(i)) continue;
    set.Add(ColumnRef(c) + " = " + Placeholder(c, true));
  }
  if (set.Empty()) return {};
  return "UPDATE " + TableName() + sep + "SET " + set.Text() + sep + "WHERE " +
         WhereClause(TWhere::wAfterInsert);
}

std::string TQKPhysCommandGenerator::GenerateDelete() {
  ClearForWrite();
  commandKind_ = skDelete;
  return "DELETE FROM " + TableName() + Separator() + "WHERE " + WhereClause(TWhere::wOriginal);
}

std::string TQKPhysCommandGenerator::GenerateDeleteAll(bool truncate) {
  ClearForWrite();
  // Without truncate support, the request falls back to an unconditional DELETE.
  if (truncate && meta_->TruncateSupported()) {
    commandKind_ = skOther;
    return "TRUNCATE TABLE " + TableName();
  }
  commandKind_ = skDelete;
  return "DELETE FROM " + TableName();
}

std::string TQKPhysCommandGenerator::GenerateLock() {
  commandKind_ = skSelect;
  // A pessimistic lock needs the driver's statement. Otherwise the lock is a select of the current
  // selection with a WHERE on the original values.
  if (UpdateValues().LockMode == lmPessimistic) {
    std::string text = LockStatement();
    // A plain SELECT would lock nothing while the row counts as locked.
    if (text.empty()) QKPhysSQLThrow(TQKPhysSQLError::CapabilityNotSupported);
    return text;
  }
  bool hasTable;
  std::string list = SelectList(hasTable);
  // An empty list returns "". A list without table columns gets no FROM or WHERE.
  if (list.empty()) return {};
  std::string text = "SELECT " + list;
  if (hasTable) text += Separator() + "FROM " + TableName() + Separator() + "WHERE " + WhereClause(TWhere::wOriginal);
  return text;
}

std::string TQKPhysCommandGenerator::GenerateSelect() {
  commandKind_ = skSelect;
  // Identity is allowed only while SelectList runs and is reset on both paths, so GenerateLock
  // never sees it.
  identityAllowed_ = meta_->IdentityInRefreshSelect();
  bool hasTable;
  std::string list;
  try {
    list = SelectList(hasTable);
  } catch (...) {
    identityAllowed_ = false;
    throw;
  }
  identityAllowed_ = false;
  if (list.empty()) return {};
  std::string text = "SELECT " + list;
  if (hasTable) {
    // The WHERE form follows the selection, with after-insert taking precedence.
    TWhere w = selectColumns_.Has(scAfterInsert)   ? TWhere::wAfterInsert
               : selectColumns_.Has(scAfterUpdate) ? TWhere::wAfterUpdate
                                                   : TWhere::wOriginal;
    text += Separator() + "FROM " + TableName() + Separator() + "WHERE " + WhereClause(w);
  }
  return text;
}

// Restores the selection flags and command kind, so a driver can build this inside
// WrapWithRefresh. Its parameters still go into the same collection.
std::string TQKPhysCommandGenerator::RefreshSelectText(TQKPhysSelectColumns select) {
  TQKPhysSelectColumns saved = selectColumns_;
  TQKPhysCommandKind kind = commandKind_;
  selectColumns_ = select;
  std::string text;
  try {
    text = GenerateSelect();
  } catch (...) {
    selectColumns_ = saved;
    commandKind_ = kind;
    throw;
  }
  selectColumns_ = saved;
  commandKind_ = kind;
  return text;
}

std::string TQKPhysCommandGenerator::GenerateUnlock() {
  // The generic generator has no unlock text.
  commandKind_ = skUnknown;
  return {};
}

std::string TQKPhysCommandGenerator::SavepointText(std::string_view) {
  QKPhysSQLThrow(TQKPhysSQLError::CapabilityNotSupported);
}

std::string TQKPhysCommandGenerator::RollbackToSavepointText(std::string_view) {
  QKPhysSQLThrow(TQKPhysSQLError::CapabilityNotSupported);
}

std::string TQKPhysCommandGenerator::GenerateSavepoint(std::string_view name) {
  // The kind is set before the hook and stays skOther even when the hook throws.
  commandKind_ = skOther;
  return SavepointText(name);
}

std::string TQKPhysCommandGenerator::GenerateRollbackToSavepoint(std::string_view name) {
  commandKind_ = skOther;
  return RollbackToSavepointText(name);
}

std::string TQKPhysCommandGenerator::GenerateCommitSavepoint(std::string_view name) {
  commandKind_ = skOther;
  // The generic commit hook returns "".
  return CommitSavepointText(name);
}

}  // namespace qk
