// The sort mechanism: its key plan, comparison of rows by the sort's
// columns or expression, sorting a row list and binary search over one.
#include <algorithm>
#include <cmath>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// ---------------------------------------------------------------------------
// Sort
// ---------------------------------------------------------------------------
namespace {
// Maps the sort options onto row-compare flags: no-case, nulls-first and descending each set the
// matching compare flag, and any other option has no effect here.
TQKDatSCompareFlags SortFlags(TQKSortOptions o) noexcept {
  TQKDatSCompareFlags f;
  if (o.Has(soNoCase)) f.Include(cfNoCase);
  if (o.Has(soNullLess)) f.Include(cfNullFirst);
  if (o.Has(soDescending)) f.Include(cfDesc);
  return f;
}

// The NULL rules of row comparison: ascending, NULLs after all values
// unless nulls-first; descending, NULLs always after.
inline int NullOrder(bool has1, bool has2, TQKDatSCompareFlags f) noexcept {
  // Two NULLs tie. Example: ascending with nulls-first, a NULL against a value gives -1.
  // Descending, nullSmaller is false, so the NULL side gives 1. Callers use this result as it is
  // and do not negate it for cfDesc.
  if (!has1 && !has2) return 0;
  bool nullSmaller = f.Has(cfNullFirst) && !f.Has(cfDesc);
  return !has1 ? (nullSmaller ? -1 : 1) : (nullSmaller ? 1 : -1);
}

// Fixed-width key kinds a sort plan compares inline (the same orders as
// TQKDatSRow::CompareColumn).
enum : uint8_t { kFastNone, kFastI16, kFastI32, kFastI64, kFastU32, kFastU64, kFastDouble };

// Time and date share the 32-bit signed compare, currency the 64-bit one and date-time the double
// one. Every other type gives kFastNone, which sends a plan item down the generic
// GetData/CompareColumn path.
uint8_t FastKind(TQKDataType t) noexcept {
  switch (t) {
    case dtInt16: return kFastI16;
    case dtInt32: case dtTime: case dtDate: return kFastI32;
    case dtInt64: case dtCurrency: return kFastI64;
    case dtUInt32: return kFastU32;
    case dtUInt64: return kFastU64;
    case dtDouble: case dtDateTime: return kFastDouble;
    default: return kFastNone;
  }
}

// Text and byte keys the typed search compares itself (the same orders
// as TQKDatSRow::CompareColumn).
enum : uint8_t { kTextNone, kTextAnsi, kTextWide, kTextBytes };

// Memo kinds compare like their string kind and every blob or file kind like bytes. kTextNone
// makes ComparePart fall back to the row's own CompareColumn.
uint8_t TextKind(TQKDataType t) noexcept {
  switch (t) {
    case dtAnsiString: case dtMemo: case dtHMemo: return kTextAnsi;
    case dtWideString: case dtWideMemo: case dtWideHMemo: return kTextWide;
    case dtByteString: case dtBlob: case dtHBlob: case dtHBFile: return kTextBytes;
    default: return kTextNone;
  }
}

// Returns -1, 0 or 1 by comparing rather than subtracting, so unsigned and 64-bit values cannot
// overflow the result.
template <typename T>
inline int Cmp3Of(const uint8_t* a, const uint8_t* b) noexcept {
  T x = DatSLoad<T>(a), y = DatSLoad<T>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Any kind not listed, kFastDouble included, takes the double branch. Doubles whose difference is
// within 1e-13 in absolute terms count as equal. Example: 0.1+0.2 against 0.3 gives 0.
inline int FastCompare(uint8_t kind, const uint8_t* a, const uint8_t* b) noexcept {
  switch (kind) {
    case kFastI16: return Cmp3Of<int16_t>(a, b);
    case kFastI32: return Cmp3Of<int32_t>(a, b);
    case kFastI64: return Cmp3Of<int64_t>(a, b);
    case kFastU32: return Cmp3Of<uint32_t>(a, b);
    case kFastU64: return Cmp3Of<uint64_t>(a, b);
    default: {
      double x = DatSLoad<double>(a), y = DatSLoad<double>(b);
      double d = x - y;
      return std::fabs(d) <= 1e-13 ? 0 : (x < y ? -1 : (x > y ? 1 : 0));
    }
  }
}
}  // namespace

// The three column sublists are created empty here; ApplyActivation fills them from the texts and
// Release clears them again.
TQKDatSMechSort::TQKDatSMechSort()
    : TQKDatSMechBase({mrSort}),
      cols_(std::make_unique<TQKDatSColumnSublist>()),
      desc_(std::make_unique<TQKDatSColumnSublist>()),
      noCase_(std::make_unique<TQKDatSColumnSublist>()) {}

// Release drops the plan, the expression evaluator and any unique constraint this sort added to
// its table.
TQKDatSMechSort::~TQKDatSMechSort() { Release(); }

// The same column text is a no-op only while no expression is set. Otherwise DefinitionChanged
// runs and the expression is cleared, so a column sort and an expression sort exclude each other.
void TQKDatSMechSort::SetColumns(std::string_view c) {
  if (c == columns_ && expression_.empty()) return;
  DefinitionChanged();
  columns_ = std::string(c);
  expression_.clear();
}

// Only a changed text calls DefinitionChanged; the names are resolved to columns at activation.
void TQKDatSMechSort::SetDescColumns(std::string_view c) {
  if (c == descColumns_) return;
  DefinitionChanged();
  descColumns_ = std::string(c);
}

// Like SetDescColumns: the text is kept as given and resolved at activation.
void TQKDatSMechSort::SetNoCaseColumns(std::string_view c) {
  if (c == noCaseColumns_) return;
  DefinitionChanged();
  noCaseColumns_ = std::string(c);
}

// An expression replaces the column sort, so all three column texts are cleared.
void TQKDatSMechSort::SetExpression(std::string_view e) {
  if (e == expression_) return;
  DefinitionChanged();
  expression_ = std::string(e);
  columns_.clear();
  descColumns_.clear();
  noCaseColumns_.clear();
}

// optionsSet_ records that options were given explicitly, so the first call always counts as a
// change. Until then, activation may add soNoCase from the table's case sensitivity.
void TQKDatSMechSort::SetSortOptions(TQKSortOptions o) {
  if (optionsSet_ && o == options_) return;
  DefinitionChanged();
  options_ = o;
  optionsSet_ = true;
}

const TQKDatSColumnSublist& TQKDatSMechSort::ColumnsList() const { return *cols_; }
const TQKDatSColumnSublist& TQKDatSMechSort::NoCaseColumnsList() const { return *noCase_; }
const TQKDatSColumnSublist& TQKDatSMechSort::DescColumnsList() const { return *desc_; }

TQKDatSSortKind TQKDatSMechSort::SortKind() const {
  // While effective, the kind fixed at activation is returned.
  if (effective_) return kind_;
  if (!expression_.empty()) return skExpression;
  size_t b = columns_.find_first_not_of(' ');
  // A column text that is blank, or only "#" once outer spaces are trimmed, means row-ID order.
  // Example: "  # " gives skRowID and "Name" gives skColumns.
  if (b == std::string::npos || columns_.substr(b, columns_.find_last_not_of(' ') - b + 1) == "#") return skRowID;
  return skColumns;
}

// Clears everything activation built. ownConstraint_ is reset before the constraint is removed
// from its list or destroyed, so a second Release finds nothing to drop. A failure while dropping
// it is reported rather than thrown, which keeps the method noexcept.
void TQKDatSMechSort::Release() noexcept {
  cols_->Clear();
  desc_->Clear();
  noCase_->Clear();
  plan_.clear();
  table_ = nullptr;
  evaluator_.reset();
  ds_.reset();
  if (TQKDatSUniqueConstraint* c = ownConstraint_) {
    ownConstraint_ = nullptr;
    try {
      if (TQKDatSList* l = c->OwnerList())
        l->Remove(c, false);
      else
        c->Destroy();
    } catch (...) {
      DatSReportCaught("dropping a sort's own unique constraint");
    }
  }
}

// Deactivation releases the built state and resets effOptions_ before the base class is told.
// Activation builds everything first and calls the base class last, so a throw releases the
// partial state and the mechanism stays inactive.
void TQKDatSMechSort::ApplyActivation(bool active) {
  if (!active) {
    Release();
    effOptions_ = options_;
    TQKDatSMechBase::ApplyActivation(false);
    return;
  }
  TQKDatSView* v = View();
  TQKDatSTable* t = v->Table();
  table_ = t;
  try {
    effOptions_ = options_;
    // Without explicit options, a case-insensitive table makes the sort case-insensitive.
    if (!optionsSet_ && !t->CaseSensitive()) effOptions_.Include(soNoCase);
    baseFlags_ = SortFlags(effOptions_);
    TQKDatSSortKind kind = SortKind();
    kind_ = kind;
    if (kind == skColumns) {
      cols_->Fill(t, columns_);
      desc_->Fill(t, descColumns_);
      noCase_->Fill(t, noCaseColumns_);
      // One plan item is built per non-reference sort column: its index, its flags (base flags
      // plus descending and no-case from the per-column lists) and its fixed and text kinds.
      // Reference columns get no item, so plan_ can be shorter than cols_.
      for (int i = 0; i < cols_->Count(); ++i) {
        TQKDatSColumn* c = (*cols_)[i];
        if (c->IsReference()) continue;
        TQKDatSCompareFlags f = baseFlags_;
        if (desc_->Contains(c)) f.Include(cfDesc);
        if (noCase_->Contains(c)) f.Include(cfNoCase);
        // Fixed-width types are stored inline (their layout is read at
        // compare time: the table may prepare it after this).
        plan_.push_back({c->Index(), f, FastKind(c->DataType()), TextKind(c->DataType())});
      }
      // A unique or primary sort whose columns have no unique constraint gets one of its own. It
      // is named from the view, with a suffix when needed, and is enforced once it is in the
      // table.
      if (effOptions_.Has(soUnique) || effOptions_.Has(soPrimary)) {
        if (!t->Constraints().FindUnique(columns_)) {
          TQKDatSOwned<TQKDatSUniqueConstraint> uc(new TQKDatSUniqueConstraint());
          uc->SetColumnNames(columns_);
          uc->SetOptions(effOptions_);
          std::string name = t->Constraints().BuildUniqueName("_QK_UC_" + v->Name());
          uc->SetName(name);
          // The pointer is taken before Insert takes ownership, because uc no longer holds the
          // object after a successful move.
          ownConstraint_ = uc.get();
          try {
            t->Constraints().Insert(std::move(uc));
          } catch (...) {
            if (uc) ownConstraint_ = nullptr;  // not taken: it goes with `uc`
            throw;
          }
          // Enforcement starts only after the constraint is in the table's list.
          ownConstraint_->SetEnforce(true);
        }
      }
    } else if (kind == skExpression) {
      // The evaluator is compiled against this data source, and ExprValue moves the source's
      // position to each row in turn.
      auto ds = std::make_unique<TQKDatSTableExpressionDS>(t);
      evaluator_ = DatSCompile(expression_, *ds, {pfValue});
      ds_ = std::move(ds);
    }
  } catch (...) {
    Release();
    throw;
  }
  TQKDatSMechBase::ApplyActivation(true);
}

// Positions the data source on the row, evaluates, and clears the position again whether
// evaluation succeeds or throws. The row version argument is not passed on. Without an evaluator
// the result is Null.
TQKValue TQKDatSMechSort::ExprValue(TQKDatSRow* row, TQKDatSRowVersion) {
  if (!evaluator_) return TQKValue::Null();
  ds_->SetPosition(row);
  TQKValue v;
  try {
    v = evaluator_->Evaluate();
  } catch (...) {
    ds_->SetPosition(nullptr);
    throw;
  }
  ds_->SetPosition(nullptr);
  return v;
}

int TQKDatSMechSort::CompareExprValues(const TQKValue& a, const TQKValue& b, TQKDatSCompareFlags flags) const {
  // Empty values are ordered by NullOrder before the descending flag is applied, so descending
  // never moves them. Other results are flipped for cfDesc.
  bool e1 = a.IsEmpty(), e2 = b.IsEmpty();
  if (e1 || e2) return NullOrder(!e1, !e2, flags);
  TQKValueRelation r = QKValueCompare(a, b, flags.Has(cfNoCase));
  int c = r == vrGreaterThan ? 1 : (r == vrLessThan ? -1 : 0);
  return flags.Has(cfDesc) ? -c : c;
}

// Three-way comparison of a and b by the sort key. A negative count uses every plan item, and
// flags are merged into each column's flags. bColumns gives b's key columns when b has another
// column set; mismatched types raise ecDatSCannotCompareRows. The result is 0 while the sort is
// not effective.
int TQKDatSMechSort::CompareKeyed(TQKDatSRow* a, TQKDatSRowVersion va, TQKDatSRow* b, TQKDatSRowVersion vb,
                                  const TQKDatSColumnSublist* bColumns, TQKDatSCompareFlags flags, int count) {
  if (!effective_) return 0;
  if (kind_ == skExpression) {
    // A count of 0 means no key, so every pair ties.
    if (count == 0) return 0;
    return CompareExprValues(ExprValue(a, va), ExprValue(b, vb), baseFlags_ | flags);
  }
  if (kind_ == skRowID) {
    // Row-ID order, flipped only by the sort's own descending flag.
    int r = a->RowID() < b->RowID() ? -1 : (a->RowID() > b->RowID() ? 1 : 0);
    return baseFlags_.Has(cfDesc) ? -r : r;
  }
  int n = int(plan_.size());
  if (count >= 0 && count < n) n = count;
  // other means b's columns cannot be addressed by a's indexes. The inline fixed-width path reads
  // both rows through a's layout, so it is used only when other is false.
  bool other = bColumns || b->Table() != a->Table();
  // b can supply no more key columns than bColumns holds, so the key is cut to that many.
  if (other && bColumns && bColumns->Count() < n) n = bColumns->Count();
  const auto& layouts = a->Table()->Columns().Layouts();
  for (int i = 0; i < n; ++i) {
    const TPlanItem& p = plan_[size_t(i)];
    int ib = p.column;
    if (p.fast && !other) {
      // A fixed-width key of the same table: read and compared inline.
      const TQKDatSColumnLayout& l = layouts[size_t(p.column)];
      const uint8_t* x = a->FixedCell(l, p.column, va);
      const uint8_t* y = b->FixedCell(l, p.column, vb);
      TQKDatSCompareFlags f = p.flags | flags;
      int r;
      if (x && y) {
        r = FastCompare(p.fast, x, y);
        if (f.Has(cfDesc)) r = -r;
      } else {
        r = NullOrder(x != nullptr, y != nullptr, f);
      }
      if (r != 0) return r;
      continue;
    }
    if (other) {
      // Pairs the i-th sort column with b's i-th key column. Both must exist and have the same
      // data type.
      TQKDatSColumn* bc = bColumns ? (*bColumns)[i] : nullptr;
      if (!bc || bc->DataType() != (*cols_)[i]->DataType()) QKDatSError(ecDatSCannotCompareRows);
      ib = bc->Index();
    }
    const void* d1;
    const void* d2;
    uint32_t l1 = 0, l2 = 0;
    bool h1 = a->GetData(p.column, va, d1, l1);
    bool h2 = b->GetData(ib, vb, d2, l2);
    TQKDatSCompareFlags f = p.flags | flags;
    // When both values are present, the column's own compare is used under the merged flags;
    // otherwise NULL order decides.
    int r = (h1 && h2) ? a->CompareColumn(p.column, d1, f, l1, d2, l2) : NullOrder(h1, h2, f);
    if (r != 0) return r;
  }
  return 0;
}

int TQKDatSMechSort::CompareRows(TQKDatSRow* a, TQKDatSRow* b, TQKDatSCompareFlags flags, int count) {
  return CompareKeyed(a, rvDefault, b, rvDefault, nullptr, flags, count);
}

int TQKDatSMechSort::CompareRows(TQKDatSRow* a, TQKDatSRow* b) {
  // The full key with no extra flags.
  return CompareKeyed(a, rvDefault, b, rvDefault, nullptr, {}, -1);
}

// Sorts the list in place. Fewer than two rows, or an inactive sort, leave it unchanged. For a
// unique or primary sort, adjacent equal keys raise ecDatSDuplicateKey naming owner, after the
// rows have already been reordered.
void TQKDatSMechSort::SortList(std::vector<TQKDatSRow*>& rows, const std::string& owner) {
  if (!effective_ || rows.size() < 2) return;
  TQKDatSSortKind kind = SortKind();
  if (kind == skExpression) {
    // Each row's value once, then sorted by value.
    std::vector<std::pair<TQKValue, TQKDatSRow*>> keyed;
    // Evaluates the expression once per row (n evaluations) instead of twice per comparison.
    keyed.reserve(rows.size());
    for (TQKDatSRow* r : rows) keyed.emplace_back(ExprValue(r, rvDefault), r);
    DatSStableSort(keyed.data(), keyed.size(), [&](const auto& x, const auto& y) {
      return CompareExprValues(x.first, y.first, baseFlags_);
    });
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
    if (effOptions_.Has(soUnique) || effOptions_.Has(soPrimary))
      for (size_t i = 1; i < keyed.size(); ++i)
        if (CompareExprValues(keyed[i - 1].first, keyed[i].first, baseFlags_) == 0) QKDatSError(ecDatSDuplicateKey, {owner});
    return;
  }
  // Column sorts with plan items use the key-array sort. Row-ID sorts, and column sorts whose
  // columns are all references, use the full row compare.
  if (kind == skColumns && !plan_.empty()) {
    SortByKeys(rows);
  } else {
    DatSStableSort(rows.data(), rows.size(), [&](TQKDatSRow* x, TQKDatSRow* y) { return CompareRows(x, y); });
  }
  // Row-ID sorts are never checked for duplicates.
  if (kind == skColumns && (effOptions_.Has(soUnique) || effOptions_.Has(soPrimary)))
    for (size_t i = 1; i < rows.size(); ++i)
      if (CompareRows(rows[i - 1], rows[i]) == 0) QKDatSError(ecDatSDuplicateKey, {owner});
}

// Sorting by columns reads the first sort column of every row once into a
// contiguous key array (small fixed values copied, strings as pointer,
// length and an 8-byte prefix), so most comparisons touch neither the row
// nor its buffer; equal first keys fall back to the full row comparison.
void TQKDatSMechSort::SortByKeys(std::vector<TQKDatSRow*>& rows) {
  struct TKey {
    TQKDatSRow* row;
    const void* data;
    uint64_t prefix;  // strings: first bytes, big-endian; fixed: the value's bytes
    uint32_t len;
    bool has;
  };
  // The first row's table supplies the layout and the CompareColumn used for every row, so all
  // rows are taken to belong to one table.
  const TPlanItem p0 = plan_[0];
  TQKDatSRow* any = rows[0];
  const TQKDatSColumnLayout& l = any->Table()->Columns().Layouts()[p0.column];
  // Fixed values of up to 8 bytes are copied into prefix, and CompareColumn later reads that copy
  // rather than the row.
  const bool inlineFixed = l.kind == skFixed && l.storage <= 8;
  // The byte prefix is used only for one-byte-per-character text and byte data compared
  // case-sensitively. There, the order of the packed prefixes matches byte order.
  const bool bytePrefix = (l.kind == skAnsi || l.kind == skBytes || (l.kind == skBlob && l.charSize == 1 &&
                                                                      !QKIsWideType(l.type))) &&
                          !p0.flags.Has(cfNoCase);
  std::vector<TKey> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    TKey& k = keys[i];
    k.row = rows[i];
    k.prefix = 0;
    k.has = rows[i]->GetData(p0.column, rvDefault, k.data, k.len);
    if (!k.has) continue;
    if (inlineFixed) {
      std::memcpy(&k.prefix, k.data, l.storage);
    } else if (bytePrefix) {
      auto* b = static_cast<const uint8_t*>(k.data);
      // Up to eight bytes are packed big-endian with the first byte highest, and shorter values
      // are padded with zeros. Example: "abc" gives 0x6162630000000000. Equal prefixes, such as
      // "ab" against "ab\0", go on to CompareColumn.
      uint32_t n = k.len < 8 ? k.len : 8;
      for (uint32_t j = 0; j < n; ++j) k.prefix |= uint64_t(b[j]) << (56 - 8 * j);
    }
  }
  const bool single = plan_.size() == 1;
  const bool desc = p0.flags.Has(cfDesc);
  auto cmp = [&](const TKey& x, const TKey& y) -> int {
    int r;
    if (!x.has || !y.has) {
      r = NullOrder(x.has, y.has, p0.flags);
    } else if (bytePrefix && x.prefix != y.prefix) {
      r = x.prefix < y.prefix ? -1 : 1;
      if (desc) r = -r;
    } else {
      r = any->CompareColumn(p0.column, inlineFixed ? static_cast<const void*>(&x.prefix) : x.data, p0.flags,
                             x.len, inlineFixed ? static_cast<const void*>(&y.prefix) : y.data, y.len);
    }
    // With one plan item, the first column is the whole key. Otherwise ties go to CompareKeyed,
    // which compares the first column again and then the rest.
    if (r != 0 || single) return r;
    return CompareKeyed(x.row, rvDefault, y.row, rvDefault, nullptr, {}, -1);
  };
  // The sort is stable, so rows with equal keys keep their input order.
  DatSStableSort(keys.data(), keys.size(), cmp);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = keys[i].row;
}

// True for a column sort whose column text starts with columns, compared case-insensitively for
// ASCII and ending at a ';' boundary, and which has every wanted option and none of the excluded
// ones. Example: "NAME" matches "Name;City" but not "Names". soPrimary counts as soUnique on every
// side.
bool TQKDatSMechSort::Matches(std::string_view columns, TQKSortOptions options, TQKSortOptions excluded) const {
  if (SortKind() != skColumns) return false;
  if (columns.size() > columns_.size()) return false;
  for (size_t i = 0; i < columns.size(); ++i) {
    char x = columns[i], y = columns_[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  if (columns.size() < columns_.size() && columns_[columns.size()] != ';') return false;
  // Uses the effective options while active, which can include a no-case taken from the table;
  // otherwise the options as set.
  TQKSortOptions have = effective_ ? effOptions_ : options_;
  auto norm = [](TQKSortOptions o) {
    if (o.Has(soPrimary)) o.Include(soUnique).Exclude(soPrimary);
    return o;
  };
  TQKSortOptions h = norm(have), want = norm(options), ex = norm(excluded);
  if ((h & want) != want) return false;
  return (h & ex).Empty();
}

namespace {
// One key column of a typed search: the key's value (read once) and how a
// row's value compares with it.
struct TKeyPart {
  // The layout of the sort table's column, used for FixedCell on the searched rows.
  const TQKDatSColumnLayout* layout;
  // Points into the key row's data as returned by GetData.
  const void* data;
  uint32_t len;
  bool has;
  uint8_t fast;  // fixed-width kind, else 0
  uint8_t text;  // text or byte kind, else 0
  int column;    // in the sort's table
  // The plan item's flags merged with the search's partial and no-case flags.
  TQKDatSCompareFlags flags;
};

// Folds ASCII letters only; other bytes are compared as they are.
inline int FoldAnsi(uint8_t x) noexcept { return x >= 'a' && x <= 'z' ? x - 32 : x; }

// A row's value of one key column against the key's (row first).
inline int ComparePart(const TKeyPart& k, TQKDatSRow* r, TQKDatSWideCompare wide, uint32_t locale) {
  // Fixed kinds read the row's cell in place. Text kinds compare the first n units (the shorter
  // length) and then the lengths. kTextNone hands both values to the row's CompareColumn.
  if (k.fast) {
    const uint8_t* x = r->FixedCell(*k.layout, k.column, rvDefault);
    if (!x || !k.has) return NullOrder(x != nullptr, k.has, k.flags);
    int c = FastCompare(k.fast, x, static_cast<const uint8_t*>(k.data));
    return k.flags.Has(cfDesc) ? -c : c;
  }
  const void* d;
  uint32_t l = 0;
  bool h = r->GetData(k.column, rvDefault, d, l);
  if (!h || !k.has) return NullOrder(h, k.has, k.flags);
  const uint32_t n = l < k.len ? l : k.len;
  int c = 0;
  switch (k.text) {
    case kTextAnsi:
      if (k.flags.Has(cfNoCase)) {
        auto* a = static_cast<const uint8_t*>(d);
        auto* b = static_cast<const uint8_t*>(k.data);
        for (uint32_t i = 0; i < n && !c; ++i) {
          int x = FoldAnsi(a[i]), y = FoldAnsi(b[i]);
          if (x != y) c = x < y ? -1 : 1;
        }
        break;
      }
      // Case-sensitive ANSI text is compared byte for byte like byte data.
      [[fallthrough]];
    case kTextBytes: {
      int m = n ? std::memcmp(d, k.data, n) : 0;
      c = m < 0 ? -1 : (m > 0 ? 1 : 0);
      break;
    }
    case kTextWide: {
      // Both sides are given the common length n, so the lengths are decided below.
      int m = wide(static_cast<const char16_t*>(d), n, static_cast<const char16_t*>(k.data), n,
                   k.flags.Has(cfNoCase), locale);
      c = m < 0 ? -1 : (m > 0 ? 1 : 0);
      break;
    }
    default:
      return r->CompareColumn(k.column, d, k.flags, l, k.data, k.len);
  }
  // An equal common part puts the shorter value first, unless cfPartial is set, in which case a
  // row that starts with the key matches it. Example: with a partial key "Ab", the row "Abc"
  // compares 0.
  if (c == 0 && !k.flags.Has(cfPartial)) c = l < k.len ? -1 : (l > k.len ? 1 : 0);
  return k.flags.Has(cfDesc) ? -c : c;
}

// The first row (index in the span) that `cmp` puts at or after the key
// (`last`: after it), leaving out `self` (nullptr: none): first over the
// blocks' first rows, then inside the block before the one found. Found
// and the index as TQKDatSMechSort::Search gives them.
template <typename Cmp>
bool BlockSearch(TQKDatSRowSpan rows, TQKDatSRow* self, bool last, bool insertPos, Cmp&& cmp, int& index) {
  // high(r) is true when the row sorts at or after the key, or strictly after it when last is set.
  auto high = [&](TQKDatSRow* r) { return last ? cmp(r) > 0 : cmp(r) >= 0; };
  const size_t nb = rows.BlockCount();
  const int total = rows.Count();
  int p = total;
  if (nb > 0) {
    // A block stands for its first row other than `self`; a block that
    // holds `self` only takes the answer of the block after it.
    auto blockHigh = [&](size_t b) {
      // Walks forward from block b to its first row other than self. Past the last block the
      // answer is true, so the block search can end at nb.
      for (; b < nb; ++b) {
        int sz;
        TQKDatSRow* const* r = rows.BlockRows(b, sz);
        if (r[0] != self) return high(r[0]);
        if (sz > 1) return high(r[1]);
      }
      return true;
    };
    // Finds bFound, the first block whose representative row is high. The answer is then either
    // inside block bFound-1 or at the start of block bFound.
    size_t lo = 0, hi = nb;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (blockHigh(mid)) hi = mid; else lo = mid + 1;
    }
    const size_t bFound = lo;
    p = -1;
    if (bFound > 0) {
      // Inside the block before: the first high row, if any.
      int sz;
      TQKDatSRow* const* r = rows.BlockRows(bFound - 1, sz);
      int a = 0, z = sz;
      while (a < z) {
        int mid = a + (z - a) / 2;
        // Either way the next probe goes, its row is on its way into the
        // cache while this one's values are read.
        if (z - a > 2) {
          __builtin_prefetch(r[a + (mid - a) / 2]);
          __builtin_prefetch(r[mid + 1 + (z - mid - 1) / 2]);
        }
        if (r[mid] == self) {
          // On self, the row after it decides. When that row is low, both rows are skipped.
          if (mid + 1 >= z || high(r[mid + 1])) z = mid; else a = mid + 2;
          continue;
        }
        if (high(r[mid])) z = mid; else a = mid + 1;
      }
      // A result that lands on self steps past it.
      if (a < sz && r[a] == self) ++a;
      if (a < sz) p = rows.BlockStart(bFound - 1) + a;
    }
    if (p < 0) {
      if (bFound >= nb) {
        p = total;
      } else {
        int sz;
        TQKDatSRow* const* r = rows.BlockRows(bFound, sz);
        // Nothing in the block before is high, so the answer is block bFound's first row, or its
        // second when the first is self.
        p = rows.BlockStart(bFound) + (r[0] == self ? 1 : 0);
      }
    }
  }
  if (!last) {
    // Without last, p is the first row at or after the key and is found when it compares equal.
    // With last, the row before p (skipping self) is the last one that can be equal.
    if (p < total && cmp(rows[p]) == 0) {
      index = p;
      return true;
    }
  } else {
    int q = p - 1;
    if (q >= 0 && self && rows[q] == self) --q;
    if (q >= 0 && cmp(rows[q]) == 0) {
      index = q;
      return true;
    }
  }
  if (insertPos) {
    // Next to the key row itself: its own place.
    index = (self && p > 0 && rows[p - 1] == self) ? p - 1 : p;
  } else {
    index = -1;
  }
  return false;
}
}  // namespace

bool TQKDatSMechSort::SearchTyped(TQKDatSRowSpan rows, TQKDatSRow* key, const TQKDatSColumnSublist* keyColumns,
                                  TQKDatSRowVersion version, TQKDatSSearchFlags flags, int count, int& index,
                                  bool& handled) {
  // handled stays false, and index untouched, when this path cannot run. The fallback cases are:
  // an inactive or non-column sort, no plan items, more than eight key parts, a missing key column
  // list, mismatched types, and columns outside the layouts.
  handled = false;
  constexpr int kMaxParts = 8;
  if (!effective_ || kind_ != skColumns || plan_.empty() || !table_) return false;
  int n = int(plan_.size());
  if (count >= 0 && count < n) n = count;
  // Like CompareKeyed, a key from another table or column set must name its columns.
  const bool other = keyColumns || key->Table() != table_;
  if (other && (!keyColumns || keyColumns->Count() < n)) {
    if (!keyColumns) return false;
    n = keyColumns->Count();
  }
  // Part data lives in a fixed array of kMaxParts entries.
  if (n > kMaxParts || n > cols_->Count()) return false;
  TQKDatSCompareFlags cf;
  if (flags.Has(sfPartial)) cf.Include(cfPartial);
  if (flags.Has(sfNoCase)) cf.Include(cfNoCase);
  const auto& layouts = table_->Columns().Layouts();
  TKeyPart parts[kMaxParts];
  for (int i = 0; i < n; ++i) {
    const TPlanItem& pi = plan_[size_t(i)];
    int kcol = pi.column;
    if (other) {
      // Types that differ are the generic path's error, raised when it
      // compares them.
      TQKDatSColumn* bc = (*keyColumns)[i];
      if (!bc || bc->DataType() != (*cols_)[i]->DataType()) return false;
      kcol = bc->Index();
    }
    if (!layouts || pi.column >= table_->Columns().Count()) return false;
    TKeyPart& k = parts[i];
    k.layout = layouts + pi.column;
    k.column = pi.column;
    k.flags = pi.flags | cf;
    k.fast = pi.fast;
    k.text = pi.text;
    k.len = 0;
    // Key values are read once from the requested version of the key row and reused for every
    // probe.
    k.has = key->GetData(kcol, version, k.data, k.len);
  }
  handled = true;
  TQKDatSRow* self = flags.Has(sfSkipSelf) ? key : nullptr;
  const bool last = flags.Has(sfLast), insertPos = flags.Has(sfInsertPos);
  // An empty key ties with every row, so the search reduces to position handling only.
  if (n == 0) return BlockSearch(rows, self, last, insertPos, [](TQKDatSRow*) { return 0; }, index);
  // A single present int64 key gets a comparer without the per-part dispatch.
  if (n == 1 && parts[0].fast == kFastI64 && parts[0].has) {
    // The common key: one int64 column, compared in place.
    const TKeyPart k = parts[0];
    const int64_t want = DatSLoad<int64_t>(static_cast<const uint8_t*>(k.data));
    const bool desc = k.flags.Has(cfDesc);
    return BlockSearch(rows, self, last, insertPos, [&](TQKDatSRow* r) {
      const uint8_t* x = r->FixedCell(*k.layout, k.column, rvDefault);
      // A NULL row value against the present key follows the usual NULL order.
      if (!x) [[unlikely]] return NullOrder(false, true, k.flags);
      int64_t v = DatSLoad<int64_t>(x);
      int c = v < want ? -1 : (v > want ? 1 : 0);
      return desc ? -c : c;
    }, index);
  }
  // The wide compare procedure and the table's locale are looked up once per search.
  const TQKDatSWideCompare wide = QKDatSWideCompareProc();
  const uint32_t locale = table_->Locale();
  return BlockSearch(rows, self, last, insertPos, [&](TQKDatSRow* r) {
    for (int i = 0; i < n; ++i)
      if (int c = ComparePart(parts[i], r, wide, locale)) return c;
    return 0;
  }, index);
}

// Finds the key in a sorted row span; index receives the found row or, with sfInsertPos, the
// insert position, and -1 otherwise. The typed path is tried first and the generic path covers
// whatever it does not handle.
bool TQKDatSMechSort::Search(TQKDatSRowSpan rows, TQKDatSRow* key,
                             const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version,
                             TQKDatSSearchFlags flags, int count, int& index) {
  TQKDatSColumnSublist mapped;
  // A key row from another table is matched to the sort's columns by name, so SearchTyped and
  // CompareKeyed can address its values.
  if (!keyColumns && effective_ && kind_ == skColumns && table_ && key->Table() != table_) {
    // The key row of another table: its columns of the sort's names.
    for (int i = 0; i < cols_->Count(); ++i)
      mapped.Add(key->Table()->Columns().ColumnByName((*cols_)[i]->Name()));
    keyColumns = &mapped;
  }
  bool handled;
  bool found = SearchTyped(rows, key, keyColumns, version, flags, count, index, handled);
  if (handled) return found;
  return SearchGeneric(rows, key, keyColumns, version, flags, count, index);
}

bool TQKDatSMechSort::SearchGeneric(TQKDatSRowSpan rows, TQKDatSRow* key,
                                    const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version,
                                    TQKDatSSearchFlags flags, int count, int& index) {
  TQKDatSCompareFlags cf;
  if (flags.Has(sfPartial)) cf.Include(cfPartial);
  if (flags.Has(sfNoCase)) cf.Include(cfNoCase);
  bool last = flags.Has(sfLast);
  bool skipSelf = flags.Has(sfSkipSelf);
  const int total = rows.Count();
  // A binary search over the list without the key row (when skipping it):
  // when a probe meets the key row its index becomes known and the search
  // starts again over the list with that index left out.
  int self = -1;
  // Each pass runs a binary search over a virtual list that leaves out self, once self's index is
  // known. The first probe that meets the key row records its index and restarts the pass, so at
  // most two passes run.
  for (;;) {
    int n = total - (self >= 0 ? 1 : 0);
    // at maps a virtual index to the row and real maps it to the span index, both skipping self.
    auto at = [&](int j) { return rows[self >= 0 && j >= self ? j + 1 : j]; };
    auto real = [&](int j) { return self >= 0 && j >= self ? j + 1 : j; };
    bool restart = false;
    auto cmp = [&](int j) -> int {
      TQKDatSRow* r = at(j);
      if (skipSelf && r == key && self < 0) {
        self = real(j);
        restart = true;
        return 0;
      }
      return TQKDatSMechSort::CompareKeyed(r, rvDefault, key, version, keyColumns, cf, count);
    };
    int lo = 0, hi = n;
    while (lo < hi && !restart) {
      int mid = lo + (hi - lo) / 2;
      int c = cmp(mid);
      if (restart) break;
      // With last, equal rows move lo right, so lo ends one past the last equal row; otherwise lo
      // is the first row at or after the key.
      if (last ? c <= 0 : c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (restart) continue;
    bool found;
    int idx;
    if (!last) {
      found = lo < n && cmp(lo) == 0;
      if (restart) continue;
      idx = lo;
    } else {
      found = lo > 0 && cmp(lo - 1) == 0;
      if (restart) continue;
      idx = found ? lo - 1 : lo;
    }
    if (found) {
      index = real(idx);
    } else if (flags.Has(sfInsertPos)) {
      // The virtual insert position is turned back into a span index past self.
      index = (self >= 0 && idx > self) ? idx + 1 : idx;
    } else {
      index = -1;
    }
    return found;
  }
}

// Copies the definition and the flags, but none of the activation state; the copy builds its own
// plan and constraint when activated.
TQKDatSOwned<TQKDatSObject> TQKDatSMechSort::Clone() const {
  TQKDatSOwned<TQKDatSMechSort> m(new TQKDatSMechSort());
  m->columns_ = columns_;
  m->descColumns_ = descColumns_;
  m->noCaseColumns_ = noCaseColumns_;
  m->expression_ = expression_;
  m->options_ = options_;
  m->optionsSet_ = optionsSet_;
  m->navigationOnly_ = navigationOnly_;
  m->active_ = active_;
  return m;
}

bool TQKDatSMechSort::IsEqual(const TQKDatSObject* other) const {
  auto* o = dynamic_cast<const TQKDatSMechSort*>(other);
  // Column texts are compared ASCII case-insensitively and the expression exactly. Active state
  // and navigationOnly_ are not compared.
  return o && DatSSameText(o->columns_, columns_) && DatSSameText(o->descColumns_, descColumns_) &&
         DatSSameText(o->noCaseColumns_, noCaseColumns_) && o->expression_ == expression_ &&
         o->options_ == options_;
}

}  // namespace qk
