// Columns, the column list and its version-buffer layout, column sublists
// and the table's expression data source.
#include <algorithm>
#include <atomic>
#include <climits>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// ---------------------------------------------------------------------------
// Column
// ---------------------------------------------------------------------------
TQKDatSColumn::TQKDatSColumn() { name_ = "TQKDatSColumn"; }
// The column's list is its owner when that owner is a TQKDatSColumnList; otherwise ColumnList,
// Table and Index report none (nullptr, nullptr, -1).
TQKDatSColumn::~TQKDatSColumn() = default;

TQKDatSColumnList* TQKDatSColumn::ColumnList() const noexcept {
  return dynamic_cast<TQKDatSColumnList*>(owner_);
}

TQKDatSTable* TQKDatSColumn::Table() const noexcept {
  TQKDatSColumnList* l = ColumnList();
  return l ? l->Table() : nullptr;
}

// index_ is set by the list's Prepare and reset to -1 by Unprepare, so it is only used while the
// list is prepared; otherwise the position is looked up in the list.
int TQKDatSColumn::Index() const {
  TQKDatSColumnList* l = ColumnList();
  if (!l) return -1;
  if (l->Prepared() && index_ >= 0) return index_;
  return l->IndexOf(this);
}

// The types from dtSByte to dtDouble in enum order plus the two BCD types; SetAutoIncrement turns
// any other type into dtUInt32, and ApplyTypeRules drops auto-increment from one.
bool TQKDatSColumn::AutoIncrementAllowed(TQKDataType t) noexcept {
  return (t >= dtSByte && t <= dtDouble) || t == dtBCD || t == dtFmtBCD;
}

// Without a table there is nothing to guard, so a free-standing column accepts every change.
void TQKDatSColumn::CheckChange() const {
  if (TQKDatSTable* t = Table()) t->CheckStructureChange();
}

// Sends nkStructureChanged with the column as sender and item; a column list receiving it
// unprepares, so the next Prepare rebuilds the layout.
void TQKDatSColumn::Changed() { Notify(nkStructureChanged, this, this); }

// Re-derives size, precision and blob/searchable flags from the type. A source value follows only
// while it equals the current one, so a separately set source value survives.
void TQKDatSColumn::ApplyTypeRules() {
  TQKDataType t = dataType_;
  if (QKIsStringType(t)) {
    TQKDatSColumnList* l = ColumnList();
    // In a list a string takes the list's inline limit, or INT32_MAX when the limit is 0; a column
    // outside a list takes 50.
    int32_t sz = l ? (l->MaxInlineStringSize() ? int32_t(l->MaxInlineStringSize()) : INT32_MAX) : 50;
    if (sourceSize_ == size_) sourceSize_ = sz;
    size_ = sz;
  } else {
    if (sourceSize_ == size_) sourceSize_ = 0;
    size_ = 0;
  }
  // Types from dtBlob to dtParentRowRef lose caSearchable; only dtBlob to dtHBFile are blob data.
  if (t >= dtBlob && t <= dtParentRowRef) attributes_.Exclude(caSearchable);
  if (t >= dtBlob && t <= dtHBFile)
    attributes_.Include(caBlobData);
  else
    attributes_.Exclude(caBlobData);
  // Example: switching to dtDouble with precision_ 0 and sourcePrecision_ 0 gives 16 for both;
  // with sourcePrecision_ 10 it stays 10.
  int32_t p = t == dtDouble ? 16 : t == dtCurrency ? 20 : (t == dtBCD || t == dtFmtBCD) ? 64 : 0;
  if (sourcePrecision_ == precision_) sourcePrecision_ = p;
  precision_ = p;
  if (autoIncrement_ && !AutoIncrementAllowed(t)) autoIncrement_ = false;
}

// Refused with ecDatSCannotChangeDataType when the owning table cannot change structure; a source
// type that tracked the old type follows the new one.
void TQKDatSColumn::SetDataType(TQKDataType t) {
  if (t == dataType_) return;
  if (TQKDatSTable* tb = Table())
    if (!tb->CanChangeStructure()) QKDatSError(ecDatSCannotChangeDataType, {name_});
  TQKDataType old = dataType_;
  dataType_ = t;
  if (sourceDataType_ == old) sourceDataType_ = t;
  ApplyTypeRules();
  Changed();
}

void TQKDatSColumn::SetSourceDataType(TQKDataType t) { sourceDataType_ = t; }

// Clearing caCalculated drops the expression. caAllowNull and caReadOnly are mirrored into the
// options only when the attribute itself flipped, so options set on their own stay untouched
// otherwise.
void TQKDatSColumn::ApplyAttributeRules(TQKDataAttributes old) {
  if (dataType_ >= dtBlob && dataType_ <= dtParentRowRef) attributes_.Exclude(caSearchable);
  if (old.Has(caCalculated) && !attributes_.Has(caCalculated)) expression_.clear();
  if (old.Has(caAllowNull) != attributes_.Has(caAllowNull)) {
    if (attributes_.Has(caAllowNull))
      options_.Include(coAllowNull);
    else
      options_.Exclude(coAllowNull);
  }
  if (old.Has(caReadOnly) != attributes_.Has(caReadOnly)) {
    if (attributes_.Has(caReadOnly))
      options_.Include(coReadOnly);
    else
      options_.Exclude(coReadOnly);
  }
}

void TQKDatSColumn::SetAttributes(TQKDataAttributes a) {
  if (a == attributes_) return;
  // Only the attributes that change the layout or the expressions are
  // structure changes; the others may change while rows exist.
  bool structural = a.Has(caBlobData) != attributes_.Has(caBlobData) ||
                    a.Has(caCalculated) != attributes_.Has(caCalculated);
  // Example: adding caBlobData or removing caCalculated asks the table and notifies; toggling
  // caReadOnly alone does neither.
  if (structural) CheckChange();
  TQKDataAttributes old = attributes_;
  attributes_ = a;
  ApplyAttributeRules(old);
  if (structural) Changed();
}

// Not a structure change; when coUnique flips, the table's constraints are told so they can follow
// the column.
void TQKDatSColumn::SetOptions(TQKDataOptions o) {
  if (o == options_) return;
  bool uniqueChanged = o.Has(coUnique) != options_.Has(coUnique);
  options_ = o;
  if (uniqueChanged)
    if (TQKDatSTable* t = Table()) t->Constraints().UniqueColumnChanged(this, o.Has(coUnique));
}

// A copy of the options that the table's callback, when present, may adjust; the stored options
// stay as they are.
TQKDataOptions TQKDatSColumn::ActualOptions() const {
  TQKDataOptions o = options_;
  if (TQKDatSTable* t = Table())
    if (IQKDataTableCallback* cb = t->Callback()) cb->ColumnOptions(const_cast<TQKDatSColumn*>(this), o);
  return o;
}

// A negative size is stored as 0.
void TQKDatSColumn::SetSize(int32_t v) {
  if (v < 0) v = 0;
  if (v == size_) return;
  CheckChange();
  if (sourceSize_ == size_) sourceSize_ = v;
  size_ = v;
  Changed();
}

void TQKDatSColumn::SetPrecision(int32_t v) {
  if (v == precision_) return;
  CheckChange();
  if (sourcePrecision_ == precision_) sourcePrecision_ = v;
  precision_ = v;
  Changed();
}

void TQKDatSColumn::SetScale(int32_t v) {
  if (v == scale_) return;
  CheckChange();
  if (sourceScale_ == scale_) sourceScale_ = v;
  scale_ = v;
  Changed();
}

void TQKDatSColumn::SetSourceSize(int32_t v) { sourceSize_ = v; }
void TQKDatSColumn::SetSourcePrecision(int32_t v) { sourcePrecision_ = v; }
void TQKDatSColumn::SetSourceScale(int32_t v) { sourceScale_ = v; }

// The type change comes first, so it can throw before autoIncrement_ is set.
void TQKDatSColumn::SetAutoIncrement(bool v) {
  if (v == autoIncrement_) return;
  CheckChange();
  if (v && !AutoIncrementAllowed(dataType_)) SetDataType(dtUInt32);
  autoIncrement_ = v;
  Changed();
}

// No early return: each call applies the full set, and seed and step become -1/-1 when on or 1/1
// when off.
void TQKDatSColumn::SetAutoIncrementFull(bool v) {
  CheckChange();
  if (v) {
    SetAutoIncrement(true);
    TQKDataAttributes a = attributes_;
    a.Include(caAllowNull).Include(caAutoInc);
    SetAttributes(a);
    TQKDataOptions o = options_;
    o.Exclude(coInUpdate).Include(coAfterInsChanged);
    SetOptions(o);
    seed_ = -1;
    step_ = -1;
  } else {
    SetAutoIncrement(false);
    TQKDataAttributes a = attributes_;
    a.Exclude(caAutoInc);
    SetAttributes(a);
    TQKDataOptions o = options_;
    o.Exclude(coAfterInsChanged).Include(coInUpdate);
    SetOptions(o);
    seed_ = 1;
    step_ = 1;
  }
  Changed();
}

void TQKDatSColumn::SetAutoIncrementSeed(int32_t v) {
  if (v == seed_) return;
  CheckChange();
  seed_ = v;
  Changed();
}

void TQKDatSColumn::SetAutoIncrementStep(int32_t v) {
  if (v == step_) return;
  CheckChange();
  step_ = v;
  Changed();
}

// Attributes follow the expression only for a column with sourceID_ below 1; clearing the
// expression removes caCalculated but not the read-only flags.
void TQKDatSColumn::SetExpression(std::string_view e) {
  if (e == expression_) return;
  CheckChange();
  expression_ = std::string(e);
  if (sourceID_ < 1) {
    if (!expression_.empty()) {
      attributes_.Include(caCalculated).Include(caReadOnly);
      options_.Include(coReadOnly);
    } else {
      attributes_.Exclude(caCalculated);
    }
  }
  Changed();
}

void TQKDatSColumn::SetOriginColName(std::string_view s) { originColName_ = std::string(s); }

// The origin name follows a rename only when it still held the old name.
void TQKDatSColumn::Renamed(const std::string& oldName) {
  TQKDatSBindedObject::Renamed(oldName);
  if (originColName_ == oldName) originColName_ = name_;
}

// Prepares the list on demand, so this can throw a preparation error as well as the one for a
// column outside a list.
const TQKDatSColumnLayout& TQKDatSColumn::Layout() const {
  TQKDatSColumnList* l = ColumnList();
  if (!l) throw EQKError("Column [" + name_ + "] does not belong to a table");
  if (!l->Prepared()) l->Prepare();
  return l->Layouts()[index_];
}

TQKDatSOwned<TQKDatSObject> TQKDatSColumn::Clone() const {
  TQKDatSOwned<TQKDatSColumn> c(new TQKDatSColumn());
  c->Assign(*this);
  return c;
}

// A source that is not a column is ignored. CheckChange runs before anything is copied, so a
// refused change leaves the column as it was.
void TQKDatSColumn::Assign(const TQKDatSObject& source) {
  auto* s = dynamic_cast<const TQKDatSColumn*>(&source);
  if (!s) return;
  CheckChange();
  TQKDatSBindedObject::Assign(source);
  dataType_ = s->dataType_;
  sourceDataType_ = s->sourceDataType_;
  attributes_ = s->attributes_;
  options_ = s->options_;
  size_ = s->size_;
  precision_ = s->precision_;
  scale_ = s->scale_;
  sourceSize_ = s->sourceSize_;
  sourcePrecision_ = s->sourcePrecision_;
  sourceScale_ = s->sourceScale_;
  autoIncrement_ = s->autoIncrement_;
  seed_ = s->seed_;
  step_ = s->step_;
  expression_ = s->expression_;
  originColName_ = s->originColName_;
  Changed();
}

// The source size, precision and scale are not part of the comparison.
bool TQKDatSColumn::IsEqual(const TQKDatSObject* other) const {
  auto* s = dynamic_cast<const TQKDatSColumn*>(other);
  return s && TQKDatSBindedObject::IsEqual(other) && dataType_ == s->dataType_ &&
         sourceDataType_ == s->sourceDataType_ && attributes_ == s->attributes_ &&
         options_ == s->options_ && size_ == s->size_ && precision_ == s->precision_ &&
         scale_ == s->scale_ && autoIncrement_ == s->autoIncrement_ && seed_ == s->seed_ &&
         step_ == s->step_ && expression_ == s->expression_ && originColName_ == s->originColName_;
}

// ---------------------------------------------------------------------------
// Column list
// ---------------------------------------------------------------------------
TQKDatSColumnList::TQKDatSColumnList(TQKDatSTable* table) : TQKDatSListOf(true), table_(table) {

}

// Columns are removed quietly before Unprepare, which frees the pools only when no row or version
// from them is still live.
TQKDatSColumnList::~TQKDatSColumnList() {
  ClearQuietly();
  Unprepare();
}

// The type is set after insertion so ApplyTypeRules sees the list's inline limit; a size is
// applied only to string types and only when it is 0 or more.
TQKDatSColumn* TQKDatSColumnList::Add(std::string_view name, TQKDataType type, int32_t size) {
  auto owned = std::make_unique<TQKDatSColumn>();
  if (!name.empty()) owned->SetName(name);
  TQKDatSColumn* c = Insert(std::move(owned));
  c->SetDataType(type);
  if (size >= 0 && QKIsStringType(type)) c->SetSize(size);
  return c;
}

TQKDatSColumn* TQKDatSColumnList::ColumnByName(std::string_view name) const {
  return static_cast<TQKDatSColumn*>(ItemByName(name));
}

TQKDatSColumn* TQKDatSColumnList::FindColumn(std::string_view name) const noexcept {
  return static_cast<TQKDatSColumn*>(FindByName(name));
}

// An empty name matches nothing; names are compared with DatSSameText and the first match wins.
TQKDatSColumn* TQKDatSColumnList::FindColumnBySourceName(std::string_view sourceName) const noexcept {
  if (sourceName.empty()) return nullptr;
  for (int i = 0; i < Count(); ++i)
    if (DatSSameText((*this)[i]->SourceName(), sourceName)) return (*this)[i];
  return nullptr;
}

TQKDatSColumn* TQKDatSColumnList::FindColumnBySourceID(int32_t sourceID) const noexcept {
  if (sourceID < 0) return nullptr;  // -1: not bound to a source
  for (int i = 0; i < Count(); ++i)
    if ((*this)[i]->SourceID() == sourceID) return (*this)[i];
  return nullptr;
}

// Only the layout is dropped; column sizes already derived from the old limit keep their values.
void TQKDatSColumnList::SetMaxInlineStringSize(uint16_t v) {
  if (v == maxInline_) return;
  if (table_) table_->CheckStructureChange();
  maxInline_ = v;
  Unprepare();
}

// A structure change from any sender unprepares; adds and removes count only when this list is the
// sender, and these also ask the table first.
void TQKDatSColumnList::ActOnNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender,
                                          TQKDatSObject* item, intptr_t) {
  if (kind == nkStructureChanged ||
      ((kind == nkAdding || kind == nkRemoving) && sender == this)) {
    if ((kind == nkAdding || kind == nkRemoving) && table_) table_->CheckStructureChange();
    Unprepare();
  }
  (void)item;
}

namespace {
// False when no value of type `result` converts to a column of type
// `column` (a GUID into a number, bytes into a date, ...). Texts may hold
// any value and unknown types may be anything: both pass.
bool ResultAssignable(TQKDataType result, TQKDataType column) noexcept {
  // Sorts a type into a coarse group: 0 text or unknown, 1 numbers and Booleans, 2 dates, 3 GUID,
  // 4 bytes, 5 the rest.
  auto group = [](TQKDataType t) {
    if (t == dtUnknown || QKIsStringType(t) || t == dtMemo || t == dtWideMemo || t == dtHMemo || t == dtWideHMemo)
      return 0;  // text or unknown
    if (t >= dtBoolean && t <= dtFmtBCD) return 1;       // numbers and Booleans
    if (t >= dtDateTime && t <= dtDateTimeStamp) return 2;  // dates and times
    if (t == dtGUID) return 3;
    if (t == dtBlob || t == dtHBlob || t == dtHBFile) return 4;
    return 5;  // references and objects
  };
  // Examples: dtDouble into dtDateTime passes, dtBoolean into dtDate does not, dtGUID into dtBlob
  // passes, dtGUID into dtInt32 does not.
  int r = group(result), c = group(column);
  if (r == 0 || c == 0 || r == c) return true;
  if (c == 4) return true;                            // bytes take any value's bytes
  if ((r == 1 && c == 2) || (r == 2 && c == 1)) return result != dtBoolean && column != dtBoolean;
  return false;
}

// Bytes an inline string slot of `size` units takes (length word, the
// characters and the terminator), in 64 bits so that no size wraps.
uint64_t InlineSlotBytes(TQKDataType t, int32_t size) noexcept {
  // Example: a wide string of 50 units needs 50 * 2 + 4 = 104 bytes, an ANSI one 53 and a byte
  // string 52.
  uint64_t n = uint64_t(std::max(size, 0));
  switch (t) {
    case dtAnsiString: return n + 3;
    case dtWideString: return n * 2 + 4;
    case dtByteString: return n + 2;
    default: return 0;
  }
}

// Bytes and alignment of a fixed-size type in a version buffer.
void FixedStorage(TQKDataType t, uint16_t& bytes, uint16_t& align) {
  // Types not listed get no bytes and alignment 1.
  switch (t) {
    case dtBoolean: case dtInt16: case dtUInt16: bytes = 2; align = 2; return;
    case dtSByte: case dtByte: bytes = 1; align = 1; return;
    case dtInt32: case dtUInt32: case dtTime: case dtDate: bytes = 4; align = 4; return;
    case dtInt64: case dtUInt64: case dtDouble: case dtCurrency: case dtDateTime: bytes = 8; align = 8; return;
    case dtBCD: case dtFmtBCD: bytes = 34; align = 1; return;
    case dtDateTimeStamp: bytes = 16; align = 4; return;
    case dtGUID: bytes = 16; align = 4; return;
    default: bytes = 0; align = 1; return;
  }
}
}  // namespace

// Builds a layout per column, places the cells and the null bitmap, sizes the row and version
// pools, then compiles expressions. Any throw runs Unprepare, leaving the list unprepared.
void TQKDatSColumnList::Prepare() {
  if (prepared_) return;
  // A table needs at least one column.
  if (Count() == 0) QKDatSError(ecDatSNoColumns);
  try {
    layouts_.assign(size_t(Count()), TQKDatSColumnLayout{});
    autoIncColumns_.clear();
    hasCalculated_ = hasDefaults_ = hasExprOrAutoInc_ = needsCleanup_ = false;
    refCount_ = 0;
    parentRefColumn_ = parentTableColumn_ = -1;
    std::vector<uint16_t> aligns(size_t(Count()), 1);
    for (int i = 0; i < Count(); ++i) {
      TQKDatSColumn* c = (*this)[i];
      c->index_ = i;
      TQKDataType t = c->dataType_;
      if (t == dtUnknown) QKDatSError(ecDatSColumnTypeUndefined, {c->Name()});
      // An inline value carries a 16-bit length and its buffer slot a 16-bit
      // size: a string whose slot would not fit 16 bits goes out of line.
      if (QKIsStringType(t) && (c->size_ > int32_t(maxInline_) || InlineSlotBytes(t, c->size_) > 0xFFFF))
        c->attributes_.Include(caBlobData);
      // By here a string whose size exceeds the inline limit or whose slot exceeds 0xFFFF bytes is
      // blob data. Example: with a limit of 255 an ANSI size of 300 goes out of line.
      TQKDatSColumnLayout& l = layouts_[size_t(i)];
      l.type = t;
      uint16_t align = 1;
      // Reference columns keep nothing in the version buffer; each gets the next pointer slot in
      // the row block, and only one dtParentRowRef column is allowed.
      if (t >= dtRowSetRef && t <= dtParentRowRef) {
        if (t == dtParentRowRef) {
          if (parentRefColumn_ >= 0) QKDatSError(ecDatSSingleParentRowRef);
          parentRefColumn_ = i;
        }
        l.kind = skRef;
        l.storage = 0;
        l.refSlot = int16_t(refCount_++);
      } else if (c->attributes_.Has(caBlobData)) {
        l.kind = skBlob;
        l.storage = kDatSBlobSlot;
        align = 8;
        l.size = uint32_t(std::max(c->size_, 0));
        l.charSize = (t == dtWideString || t == dtWideMemo || t == dtWideHMemo) ? 2 : 1;
        l.blobTerminator = t == dtAnsiString || t == dtWideString;
        needsCleanup_ = true;
      } else if (t == dtObject) {
        l.kind = skObject;
        l.storage = sizeof(void*);
        align = 8;
        needsCleanup_ = true;
      } else if (t == dtAnsiString) {
        l.kind = skAnsi;
        l.size = uint32_t(std::max(c->size_, 0));
        l.storage = uint16_t(l.size + 3);
        align = 2;
      } else if (t == dtWideString) {
        l.kind = skWide;
        l.size = uint32_t(std::max(c->size_, 0));
        // Example: 40000 units need 80004 bytes, more than a 16-bit slot holds.
        if (l.size * 2 + 4 > 0xFFFF) {
          // A wide value this long cannot be inline: store it out of line.
          c->attributes_.Include(caBlobData);
          l.kind = skBlob;
          l.storage = kDatSBlobSlot;
          l.charSize = 2;
          l.blobTerminator = true;
          align = 8;
          needsCleanup_ = true;
        } else {
          l.storage = uint16_t(l.size * 2 + 4);
          l.charSize = 2;
          align = 2;
        }
      } else if (t == dtByteString) {
        l.kind = skBytes;
        l.size = uint32_t(std::max(c->size_, 0));
        l.storage = uint16_t(l.size + 2);
        align = 2;
      } else {
        l.kind = skFixed;
        FixedStorage(t, l.storage, align);
      }
      aligns[size_t(i)] = align;
      // The counter starts one step before the seed, in 64 bits so seed minus step cannot
      // overflow; seed 1 and step 1 give 0.
      if (c->autoIncrement_) {
        autoIncColumns_.push_back(i);
        c->lastAutoInc_ = int64_t(c->seed_) - int64_t(c->step_);
      }
      // An expression is a calculation when caCalculated is set, otherwise a default value.
      if (!c->expression_.empty()) {
        if (c->attributes_.Has(caCalculated))
          hasCalculated_ = true;
        else
          hasDefaults_ = true;
      }
    }
    hasExprOrAutoInc_ = hasCalculated_ || hasDefaults_ || !autoIncColumns_.empty();
    // Cells are placed widest alignment first (in column order within one
    // alignment), so no padding sits between them but where a slot's size
    // is not a multiple of its alignment.
    uint32_t offset = 0;
    // Example: a Double, an Int32 and an ANSI string of size 10 land at offsets 0, 8 and 12, so
    // dataSize_ is 12 + 13 = 25.
    for (uint16_t a : {uint16_t(8), uint16_t(4), uint16_t(2), uint16_t(1)})
      for (int i = 0; i < Count(); ++i) {
        if (aligns[size_t(i)] != a) continue;
        TQKDatSColumnLayout& l = layouts_[size_t(i)];
        // Rounds up to the alignment: offset 13 with alignment 2 becomes 14.
        offset = (offset + a - 1) & ~uint32_t(a - 1);
        l.offset = offset;
        offset += l.storage;
      }
    dataSize_ = offset;
    // One null bit per column after the data; with 10 columns that is 2 bytes, and column 9 uses
    // byte dataSize_ + 1 with mask 0x02.
    nullBytes_ = uint32_t((Count() + 7) / 8);
    bufferSize_ = dataSize_ + nullBytes_;
    for (int i = 0; i < Count(); ++i) {
      layouts_[size_t(i)].nullByte = dataSize_ + uint32_t(i / 8);
      layouts_[size_t(i)].nullMask = uint8_t(1u << (i % 8));
    }
    // When this table is the child of a nested relation, parentTableColumn_ is the index of that
    // relation's parent column.
    if (parentRefColumn_ >= 0 && table_) {
      if (TQKDatSManager* m = table_->Manager())
        if (TQKDatSRelation* r = m->Relations().FindNestedOfChild(table_))
          if (TQKDatSColumn* pc = r->ParentColumn()) parentTableColumn_ = pc->Index();
    }
    // A row block: the row object, the fetched bitmap and the byte that says
    // whether the inline buffer is in use, the reference slots, then one
    // version buffer (a loaded row's only one: no second allocation).
    refOffset_ = uint32_t((sizeof(TQKDatSRow) + nullBytes_ + 1 + 7) & ~size_t(7));
    // refOffset_ rounds the row object plus the fetched bitmap and the in-use byte up to 8; the
    // block adds one pointer per reference column and the buffer rounded up to 8.
    rowPool_.Init(refOffset_ + sizeof(void*) * size_t(refCount_) + ((bufferSize_ + 7) & ~size_t(7)));
    versionPool_.Init(bufferSize_);
    // Each successful layout gets a nonzero serial differing from all earlier ones in the process;
    // Unprepare sets it back to 0.
    static std::atomic<uint64_t> serials{0};
    layoutSerial_ = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    if (hasCalculated_ || hasDefaults_) {
      // An installed compiler is preferred over the built-in engine; every column with an
      // expression gets an evaluator against the table's data source.
      const TQKDatSExpressionCompiler& comp = QKDatSExpressionCompiler();
      for (int i = 0; i < Count(); ++i) {
        TQKDatSColumn* c = (*this)[i];
        if (c->expression_.empty()) continue;
        c->evaluator_ = comp ? comp(c->expression_, table_->ExpressionDS(), c, {})
                             : QKDatSEngineCompile(c->expression_, table_->ExpressionDS(), c, {});
        // A result that can never be stored would fail every row: refused here.
        if (c->evaluator_ && !ResultAssignable(c->evaluator_->ResultType(), c->dataType_))
          QKDatSError(ecDatSIncompatibleValue, {c->expression_, c->Name(),
                           "The expression's result type " + std::string(QKDataTypeName(c->evaluator_->ResultType())) +
                               " does not convert to " + std::string(QKDataTypeName(c->dataType_))});
      }
    }
    // Set last, so a throw anywhere above leaves prepared_ false.
    prepared_ = true;
  } catch (...) {
    Unprepare();
    throw;
  }
}

// Pools are released only when nothing allocated from them is live; otherwise they stay for the
// rows still holding blocks.
void TQKDatSColumnList::Unprepare() noexcept {
  prepared_ = false;
  layoutSerial_ = 0;
  layouts_.clear();
  autoIncColumns_.clear();
  for (int i = 0; i < Count(); ++i) {
    (*this)[i]->index_ = -1;
    (*this)[i]->evaluator_.reset();
  }
  if (rowPool_.LiveCount() == 0) rowPool_.Release();
  if (versionPool_.LiveCount() == 0) versionPool_.Release();
}

// ---------------------------------------------------------------------------
// Column sublist
// ---------------------------------------------------------------------------
void TQKDatSColumnSublist::Fill(TQKDatSTable* table, std::string_view names) {
  // "*" after leading spaces selects all columns; otherwise names are split at ';', trimmed of
  // spaces and looked up with ColumnByName, with empty items skipped. Example: "A; B ;;C" gives A,
  // B and C.
  columns_.clear();
  size_t b = names.find_first_not_of(' ');
  if (b == std::string_view::npos) return;
  if (names.substr(b) == "*") {
    for (int i = 0; i < table->Columns().Count(); ++i) columns_.push_back(table->Columns()[i]);
    return;
  }
  size_t pos = 0;
  // A trailing ';' leaves an empty last item, which is skipped; the loop ends at the first item
  // with no ';' after it.
  while (pos <= names.size()) {
    size_t e = names.find(';', pos);
    std::string_view item = names.substr(pos, e == std::string_view::npos ? names.size() - pos : e - pos);
    size_t s = item.find_first_not_of(' ');
    if (s != std::string_view::npos) {
      item = item.substr(s, item.find_last_not_of(' ') - s + 1);
      columns_.push_back(table->Columns().ColumnByName(item));
    }
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
}

bool TQKDatSColumnSublist::Contains(const TQKDatSColumn* c) const noexcept {
  return std::find(columns_.begin(), columns_.end(), c) != columns_.end();
}

// Joins with ';' and no spaces, in the form Fill reads back.
std::string TQKDatSColumnSublist::Names() const {
  std::string r;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) r += ';';
    r += columns_[i]->Name();
  }
  return r;
}

// ---------------------------------------------------------------------------
// Expression data source
// ---------------------------------------------------------------------------
int TQKDatSTableExpressionDS::VarIndex(std::string_view name) const {
  // Unknown names give -1.
  TQKDatSColumn* c = table_->Columns().FindColumn(name);
  return c ? table_->Columns().IndexOf(c) : -1;
}

TQKDataType TQKDatSTableExpressionDS::VarType(int index) const {
  if (index < 0 || index >= table_->Columns().Count()) return dtUnknown;
  return table_->Columns()[index]->DataType();
}

// Without a row every variable reads as null; with one it reads the row in the version the source
// was set to.
TQKValue TQKDatSTableExpressionDS::GetVarData(int index) const {
  if (!row_) return TQKValue::Null();
  return row_->GetValue(index, version_);
}

void TQKDatSTableExpressionDS::SetVarData(int index, const TQKValue& v) {
  if (row_) row_->SetValue(index, v);
}

// One-based, so 0 means no current row.
int TQKDatSTableExpressionDS::RowNum() const { return row_ ? row_->Index() + 1 : 0; }

}  // namespace qk
