// Row value access: version buffers, raw data, values, BLOBs, references and
// comparison.
#include <cmath>
#include <limits>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"

namespace qk {

// Two zero char16_t units give a non-null address for empty BLOB values. A caller can then tell an
// empty value (non-null pointer, length 0) from NULL (nullptr). Read with one- or two-byte units,
// it is also a terminated empty text.
const char16_t kDatSEmpty[2] = {0, 0};

namespace {
// A set bit means the column holds a value. A clear bit means NULL, whatever bytes lie at the
// column's offset.
inline bool BitSet(const uint8_t* b, const TQKDatSColumnLayout& l) noexcept {
  return (b[l.nullByte] & l.nullMask) != 0;
}
// Changes only the column's own bit, because other columns share the same flag byte.
inline void SetBit(uint8_t* b, const TQKDatSColumnLayout& l, bool v) noexcept {
  if (v)
    b[l.nullByte] = uint8_t(b[l.nullByte] | l.nullMask);
  else
    b[l.nullByte] = uint8_t(b[l.nullByte] & ~l.nullMask);
}
}  // namespace

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------
uint8_t* TQKDatSRow::AllocBuffer(bool zero) const {
  // Each row has one inline buffer slot. The first buffer taken uses it and InlineInUse marks it
  // taken; any later buffer comes from the column list's pool. Without zero the bytes keep
  // whatever they held, so a caller that doesn't overwrite the whole buffer must pass true.
  TQKDatSColumnList& cl = table_->columns_;
  uint8_t* b;
  if (uint8_t& used = InlineInUse(); !used) {
    used = 1;
    b = InlineBuffer();
  } else {
    b = static_cast<uint8_t*>(cl.versionPool_.Alloc());
  }
  if (zero) std::memset(b, 0, cl.bufferSize_);
  return b;
}

uint8_t* TQKDatSRow::CopyBuffer(const uint8_t* src) const {
  TQKDatSColumnList& cl = table_->columns_;
  // No zeroing is needed, since the memcpy below writes all bufferSize_ bytes. After the flat
  // copy, BLOB and object pointers are still shared with src until the loop gives the copy its
  // own.
  uint8_t* b = AllocBuffer(false);
  std::memcpy(b, src, cl.bufferSize_);
  // When the column list flags no cleanup, the flat copy is already the whole copy.
  if (!cl.needsCleanup_) return b;
  const size_t n = cl.layouts_.size();
  size_t i = 0;
  try {
    for (; i < n; ++i) {
      const TQKDatSColumnLayout& l = cl.layouts_[i];
      // A NULL column owns no block or reference, so only set columns need a deep copy.
      if (!BitSet(b, l)) continue;
      if (l.kind == skBlob) {
        auto* p = DatSLoad<const uint8_t*>(b + l.offset);
        uint32_t len = DatSLoad<uint32_t>(b + l.offset + 8);
        if (p) {
          // Size example: 5 units of charSize 2 with a terminator need 5*2+2 = 12 bytes. Each
          // buffer gets its own block, so freeing one buffer never frees the other's data.
          size_t bytes = size_t(len) * l.charSize + (l.blobTerminator ? l.charSize : 0);
          auto* np = static_cast<uint8_t*>(table_->blobCache_.Alloc(bytes));
          std::memcpy(np, p, bytes);
          DatSStore(b + l.offset, np);
        }
      } else if (l.kind == skObject) {
        // Both buffers share the object, and each holds its own reference; EmptyBuffer releases it
        // later.
        if (auto* o = DatSLoad<IQKUnknown*>(b + l.offset)) o->AddRef();
      }
    }
  } catch (...) {
    // The columns from i on still share the source's blocks: drop them.
    for (size_t k = i; k < n; ++k) {
      // Zeroing the slot and clearing the flag keeps FreeBuffer from freeing or releasing what src
      // still owns. Columns before i already own their copies, so FreeBuffer frees those normally.
      const TQKDatSColumnLayout& l = cl.layouts_[k];
      if (l.kind == skBlob || l.kind == skObject) {
        std::memset(b + l.offset, 0, l.storage);
        SetBit(b, l, false);
      }
    }
    // FreeBuffer takes the pointer by reference and nulls it, so it is given a local copy.
    uint8_t* tmp = b;
    FreeBuffer(tmp);
    throw;
  }
  return b;
}

void TQKDatSRow::EmptyBuffer(uint8_t* b) const noexcept {
  TQKDatSColumnList& cl = table_->columns_;
  // Owned blocks and references of set columns are given back before the bytes are wiped.
  if (cl.needsCleanup_) {
    for (const TQKDatSColumnLayout& l : cl.layouts_) {
      if (!BitSet(b, l)) continue;
      if (l.kind == skBlob) {
        if (auto* p = DatSLoad<void*>(b + l.offset)) table_->blobCache_.Free(p);
      } else if (l.kind == skObject) {
        if (auto* o = DatSLoad<IQKUnknown*>(b + l.offset)) o->Release();
      }
    }
  }
  // Zeroing clears every flag, so afterwards all columns read as NULL while the buffer stays
  // allocated.
  std::memset(b, 0, cl.bufferSize_);
}

void TQKDatSRow::FreeBuffer(uint8_t*& b) const noexcept {
  if (!b) return;
  TQKDatSColumnList& cl = table_->columns_;
  // The inline buffer is returned by clearing its in-use mark, and a pool buffer goes back to the
  // pool. Nulling b keeps the caller from freeing it twice.
  if (cl.needsCleanup_) EmptyBuffer(b);
  if (b == InlineBuffer())
    InlineInUse() = 0;
  else
    cl.versionPool_.Free(b);
  b = nullptr;
}

// Moves a pool buffer's bytes into the inline slot when that slot is free, then points b at it.
// Nothing happens for a null b or a taken slot. The flat copy carries the block and object
// ownership along, which is why the pool buffer is freed without EmptyBuffer.
void TQKDatSRow::MoveInline(uint8_t*& b) const noexcept {
  uint8_t& used = InlineInUse();
  if (!b || used) return;
  TQKDatSColumnList& cl = table_->columns_;
  uint8_t* in = InlineBuffer();
  std::memcpy(in, b, cl.bufferSize_);
  used = 1;
  cl.versionPool_.Free(b);
  b = in;
}

uint8_t* TQKDatSRow::GetBuffer(TQKDatSRowVersion v) const noexcept {
  TQKDatSRowState s = state_;
  // Transient states pick their buffers by the state they were entered from.
  if (DatSIsTransient(s)) s = prevState_;
  switch (s) {
    case rsDetached:
      // A detached row has only the proposed buffer; every version except the original reads it.
      return v == rvOriginal ? nullptr : proposed_;
    case rsInserted:
      switch (v) {
        case rvDefault: case rvCurrent: return current_;
        // An inserted row with no original buffer reports its current values as the previous ones.
        case rvPrevious: return original_ ? original_ : current_;
        default: return nullptr;
      }
    case rsDeleted:
      switch (v) {
        case rvDefault: case rvOriginal: return original_;
        // A row deleted from Unchanged has no separate current buffer: its
        // previous values are the original ones.
        case rvPrevious: return current_ ? current_ : original_;
        default: return nullptr;
      }
    case rsModified:
      switch (v) {
        case rvDefault: case rvCurrent: return current_;
        case rvOriginal: case rvPrevious: return original_;
        default: return nullptr;
      }
    case rsUnchanged:
      // An unchanged row keeps its single buffer as the original, so every version except proposed
      // reads it.
      return v == rvProposed ? nullptr : original_;
    case rsEditing:
      switch (v) {
        case rvDefault: case rvCurrent: case rvProposed: return proposed_;
        // Unchanged rows hold their only buffer as the original: an edit of
        // such a row reads it as both its original and its previous values.
        case rvOriginal: return original_;
        case rvPrevious: return current_ ? current_ : original_;
      }
      return nullptr;
    // Each import state fills one buffer, and every version reads that buffer.
    case rsImportingCurent: return current_;
    case rsImportingOriginal: return original_;
    case rsImportingProposed: return proposed_;
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Raw data
// ---------------------------------------------------------------------------
bool TQKDatSRow::GetDataSlow(int column, TQKDatSRowVersion v, const void*& data, uint32_t& length,
                             uint32_t expectedLength) const {
  const TQKDatSColumnLayout& l = L(column);
  // Reference columns keep their value in ref slots, not in the buffer, so they have no raw data.
  if (l.kind == skRef) [[unlikely]]
    QKDatSError(ecDatSInvariantColumn, {table_->columns_[column]->Name()});
  // An expectedLength of 0 skips the check. Example: expecting 4 bytes from an 8-byte fixed column
  // raises the mismatch error.
  if (expectedLength != 0 && (l.kind == skFixed || l.kind == skObject) && expectedLength != l.storage)
    QKDatSError(ecDatSFixedLengthMismatch, {table_->columns_[column]->Name(), int64_t(expectedLength), int64_t(l.storage)});
  // ColumnChangeCheck publishes the value about to be stored here. Default-version reads then see
  // the new value before it reaches the buffer, so column-level constraints check it. A null
  // pending pointer reads as NULL.
  if (ext_ && ext_->pendingColumn == column && v == rvDefault) {
    data = ext_->pendingData;
    length = ext_->pendingLength;
    if (!data) return false;
    if (l.kind == skFixed || l.kind == skObject) length = l.storage;
    return true;
  }
  const uint8_t* b = GetBuffer(v);
  // A version with no buffer, such as the original of a detached row, reads like NULL.
  if (!b || !BitSet(b, l)) {
    data = nullptr;
    length = 0;
    return false;
  }
  const uint8_t* p = b + l.offset;
  switch (l.kind) {
    case skFixed:
    case skObject:
      data = p;
      length = l.storage;
      return true;
    case skAnsi:
    case skWide:
    case skBytes:
      // Inline variable kinds keep a 16-bit length in front of their bytes. For wide columns the
      // length counts characters, not bytes.
      length = DatSLoad<uint16_t>(p);
      data = p + 2;
      return true;
    case skBlob: {
      const void* bp = DatSLoad<const void*>(p);
      length = DatSLoad<uint32_t>(p + 8);
      // A zero-length BLOB has no block. kDatSEmpty keeps the true result paired with a usable
      // non-null pointer.
      data = bp ? bp : static_cast<const void*>(kDatSEmpty);
      return true;
    }
    default:
      return false;
  }
}

bool TQKDatSRow::GetDataCopy(int column, TQKDatSRowVersion v, void* dest, size_t capacity,
                             uint32_t& length) const {
  const void* d;
  if (!GetData(column, v, d, length)) return false;
  const TQKDatSColumnLayout& l = L(column);
  size_t unit = (l.kind == skWide || (l.kind == skBlob && l.charSize == 2)) ? 2 : 1;
  bool term = l.kind == skAnsi || l.kind == skWide || (l.kind == skBlob && l.blobTerminator);
  // Example: a wide value of length 5 copies 10 bytes plus a 2-byte terminator, so it needs 12. A
  // capacity of 11 raises the overflow error and nothing is copied.
  size_t bytes = (l.kind == skFixed || l.kind == skObject) ? l.storage : size_t(length) * unit;
  size_t need = bytes + (term ? unit : 0);
  if (need > capacity)
    QKDatSError(ecDatSVarLengthOverflow, {table_->columns_[column]->Name(), int64_t(need), int64_t(capacity)});
  if (bytes) std::memcpy(dest, d, bytes);
  if (term) std::memset(static_cast<uint8_t*>(dest) + bytes, 0, unit);
  return true;
}

// Follows GetDataSlow's order: ref columns by their slot, then a pending value, then the buffer's
// flag.
bool TQKDatSRow::IsNull(int column, TQKDatSRowVersion v) const {
  const TQKDatSColumnLayout& l = L(column);
  if (l.kind == skRef) {
    void* s = RefSlots()[l.refSlot];
    return s == nullptr;
  }
  if (ext_ && ext_->pendingColumn == column && v == rvDefault) return ext_->pendingData == nullptr;
  const uint8_t* b = GetBuffer(v);
  return !b || !BitSet(b, l);
}

bool TQKDatSRow::Fetched(int column) const noexcept {
  if (column < 0 || column >= table_->columns_.Count()) return false;
  // There is one bit per column. Example: column 10 is bit 2 of byte 1. Columns out of range read
  // as not fetched.
  return (FetchedBits()[column >> 3] >> (column & 7)) & 1;
}

void TQKDatSRow::SetFetched(int column, bool v) noexcept {
  if (column < 0 || column >= table_->columns_.Count()) return;
  uint8_t& b = FetchedBits()[column >> 3];
  if (v)
    b = uint8_t(b | (1u << (column & 7)));
  else
    b = uint8_t(b & ~(1u << (column & 7)));
}

void TQKDatSRow::ResetFetched(bool all) noexcept {
  // With all set, every bit of the nullBytes_ bytes is set, including bits past the last column.
  std::memset(FetchedBits(), all ? 0xFF : 0, table_->columns_.nullBytes_);
}

void TQKDatSRow::StoreData(uint8_t* b, int column, const TQKDatSColumnLayout& l, const void* data,
                           size_t length) {
  // Writes into buffer b without validating; callers run ValidateData first. A null data pointer
  // stores NULL for every kind except skRef.
  uint8_t* p = b + l.offset;
  switch (l.kind) {
    case skFixed:
      if (data) {
        // Fixed sizes of 8 and 4 bytes copy as one load and store.
        switch (l.storage) {
          case 8: std::memcpy(p, data, 8); break;
          case 4: std::memcpy(p, data, 4); break;
          default: std::memcpy(p, data, l.storage); break;
        }
        SetBit(b, l, true);
      } else {
        std::memset(p, 0, l.storage);
        SetBit(b, l, false);
      }
      return;
    case skAnsi:
    case skBytes:
      if (data) {
        DatSStore(p, uint16_t(length));
        if (length) std::memcpy(p + 2, data, length);
        // ANSI values get a zero byte after their bytes; byte strings get none.
        if (l.kind == skAnsi) p[2 + length] = 0;
        SetBit(b, l, true);
      } else {
        DatSStore(p, uint16_t(0));
        SetBit(b, l, false);
      }
      return;
    case skWide:
      if (data) {
        DatSStore(p, uint16_t(length));
        if (length) std::memcpy(p + 2, data, length * 2);
        // Example: length 3 puts 6 bytes at p+2 and a two-byte zero at p+8.
        DatSStore(p + 2 + length * 2, uint16_t(0));
        SetBit(b, l, true);
      } else {
        DatSStore(p, uint16_t(0));
        SetBit(b, l, false);
      }
      return;
    case skBlob: {
      // The old block is read only when the flag is set; a NULL column owns no block.
      void* old = BitSet(b, l) ? DatSLoad<void*>(p) : nullptr;
      void* nb = nullptr;
      // Non-null data with length 0 allocates no block but still sets the flag. The result is an
      // empty, non-NULL value, which GetDataSlow reports through kDatSEmpty.
      if (data && length) {
        // The new block first: the old one (which `data` may point into)
        // is released only after the copy.
        size_t bytes = length * l.charSize;
        nb = table_->blobCache_.Alloc(bytes + (l.blobTerminator ? l.charSize : 0));
        std::memcpy(nb, data, bytes);
        if (l.blobTerminator) std::memset(static_cast<uint8_t*>(nb) + bytes, 0, l.charSize);
      }
      if (old) table_->blobCache_.Free(old);
      DatSStore(p, nb);
      DatSStore(p + 8, uint32_t(data ? length : 0));
      SetBit(b, l, data != nullptr);
      return;
    }
    case skObject: {
      // data points at an interface pointer, not at the object. AddRef comes before the old
      // reference is released, so storing the object already held keeps it alive.
      IQKUnknown* o = data ? DatSLoad<IQKUnknown*>(static_cast<const uint8_t*>(data)) : nullptr;
      IQKUnknown* old = BitSet(b, l) ? DatSLoad<IQKUnknown*>(p) : nullptr;
      if (o) o->AddRef();
      DatSStore(p, o);
      SetBit(b, l, o != nullptr);
      if (old) old->Release();
      return;
    }
    case skRef:
      QKDatSError(ecDatSInvariantColumn, {table_->columns_[column]->Name()});
  }
}

namespace {
// Validates a value before anything is stored (errors 10 and 32).
void ValidateData(TQKDatSTable* t, int column, const TQKDatSColumnLayout& l, const void* data,
                  size_t length) {
  // NULL is always valid. Lengths count units: characters for texts, bytes for byte kinds.
  if (!data) return;
  switch (l.kind) {
    case skFixed:
    case skObject:
      // A length of 0 stands for the column's storage size; any other length must match that size
      // exactly.
      if (length != 0 && length != l.storage)
        QKDatSError(ecDatSFixedLengthMismatch, {t->Columns()[column]->Name(), int64_t(length), int64_t(l.storage)});
      return;
    case skAnsi:
    case skWide:
    case skBytes:
      if (length > l.size)
        QKDatSError(ecDatSVarLengthOverflow, {t->Columns()[column]->Name(), int64_t(length), int64_t(l.size)});
      return;
    case skBlob: {
      bool limited = QKIsStringType(l.type) && l.size > 0;
      // String-typed BLOBs with a positive size are capped at that size. All others are capped at
      // 4294967295/2-1 = 2147483646 units.
      size_t max = limited ? l.size : size_t(std::numeric_limits<uint32_t>::max() / 2 - 1);
      if (length > max) QKDatSError(ecDatSVarLengthOverflow, {t->Columns()[column]->Name(), int64_t(length), int64_t(max)});
      return;
    }
    default:
      return;
  }
}
}  // namespace

void TQKDatSRow::ColumnChangeCheck(int column, const void* data, size_t length) {
  // The pending fields are cleared on both exit paths, so once the check ends reads see the buffer
  // again.
  TQKDatSRowExt& e = Ext();
  e.pendingColumn = column;
  e.pendingData = data;
  e.pendingLength = uint32_t(length);
  try {
    table_->constraints_.CheckRow(this, ckColumnChange, true);
  } catch (...) {
    e.pendingColumn = -1;
    e.pendingData = nullptr;
    TrimExt();
    throw;
  }
  e.pendingColumn = -1;
  e.pendingData = nullptr;
  TrimExt();
}

void TQKDatSRow::SetData(int column, const void* data, size_t length) {
  TQKDatSTable* t = table_;
  // A fetch filling a new row: no state, read-only or column checks apply
  // (as on the general path below), so a fixed-size or inline ANSI value of
  // a valid length is stored right here. Anything else (NULL of an odd
  // length, a length error, other kinds) takes the general path.
  if (state_ == rsDetached && proposed_ && t->InFetch() &&
      static_cast<unsigned>(column) < t->columns_.layouts_.size()) {
    const TQKDatSColumnLayout& l = t->columns_.layouts_[size_t(column)];
    // Example: NULL with length 0 on a fixed column is stored here, while NULL with length 3 on an
    // 8-byte column takes the general path and fails validation there.
    if ((l.kind == skFixed && (length == 0 || length == l.storage)) || (l.kind == skAnsi && length <= l.size)) {
      StoreData(proposed_, column, l, data, length);
      SetFetched(column, true);
      return;
    }
  }
  const TQKDatSColumnLayout& l = L(column);
  if (l.kind == skRef) [[unlikely]]
    QKDatSError(ecDatSInvariantColumn, {t->columns_[column]->Name()});
  // State and read-only checks apply only when loadMode_ is ldNone; loads skip them.
  if (t->loadMode_ == ldNone) {
    TQKDatSRowState s = state_;
    bool writable = s == rsInitializing || s == rsDetached || s == rsEditing || s == rsCalculating ||
                    s == rsForceWrite || DatSIsImporting(s);
    if (!writable) QKDatSError(ecDatSRowNotEditable);
    // Initializing, calculating, force-write and import states may write read-only columns.
    // Detached and editing rows may not.
    if (s != rsInitializing && s != rsCalculating && s != rsForceWrite && !DatSIsImporting(s) &&
        t->columns_[column]->ActualOptions().Has(coReadOnly))
      QKDatSError(ecDatSColumnReadOnly, {t->columns_[column]->Name()});
  }
  // Detached rows write their proposed buffer, and other rows their default-version buffer. With
  // no buffer the call stores nothing and raises no error.
  uint8_t* b = state_ == rsDetached ? proposed_ : GetBuffer(rvDefault);
  if (!b) return;
  // The order is validate, then column check, then store, so a failure in either check leaves the
  // buffer untouched.
  ValidateData(t, column, l, data, length);
  bool fetching = t->InFetch();
  // A fetch skips column-level constraint checks and marks the column as fetched instead.
  if (!fetching && t->constraints_.HasColumnLevel()) ColumnChangeCheck(column, data, length);
  StoreData(b, column, l, data, length);
  if (fetching) SetFetched(column, true);
}

// ---------------------------------------------------------------------------
// BLOBs
// ---------------------------------------------------------------------------
void* TQKDatSRow::SetBlobLength(int column, size_t length) {
  const TQKDatSColumnLayout& l = L(column);
  if (l.kind != skBlob) QKDatSError(ecDatSBlobValueRequired, {table_->columns_[column]->Name()});
  // Stores a value of the length (zero-filled) and hands its block out.
  if (length == 0) {
    SetData(column, kDatSEmpty, 0);
  } else {
    // Validating first means an over-long length raises the error before the zero vector is
    // allocated.
    ValidateData(table_, column, l, kDatSEmpty, length);
    std::vector<uint8_t> zeros(length * l.charSize, 0);
    SetData(column, zeros.data(), length);
  }
  uint8_t* b = GetBuffer(rvDefault);
  // Returns the stored block so the caller can fill it in place. An empty value yields kDatSEmpty,
  // and a value that wasn't stored yields nullptr.
  if (!b || !BitSet(b, l)) return nullptr;
  void* p = DatSLoad<void*>(b + l.offset);
  return p ? p : const_cast<char16_t*>(kDatSEmpty);
}

bool TQKDatSRow::GetBlobData(int column, TQKDatSRowVersion v, const void*& data, uint32_t& length) const {
  const TQKDatSColumnLayout& l = L(column);
  if (l.kind != skBlob) QKDatSError(ecDatSBlobValueRequired, {table_->columns_[column]->Name()});
  return GetData(column, v, data, length);
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------
TQKValue TQKDatSRow::GetValue(std::string_view column, TQKDatSRowVersion v) const {
  return GetValue(table_->columns_.ColumnByName(column)->Index(), v);
}

void TQKDatSRow::SetValue(std::string_view column, const TQKValue& value) {
  SetValue(table_->columns_.ColumnByName(column)->Index(), value);
}

TQKValue TQKDatSRow::GetValue(int column, TQKDatSRowVersion v) const {
  const TQKDatSColumnLayout& l = L(column);
  // Reference columns and NULL values both read as a Null value.
  if (l.kind == skRef) return TQKValue::Null();
  const void* d;
  uint32_t len;
  if (!GetData(column, v, d, len)) return TQKValue::Null();
  auto* p = static_cast<const uint8_t*>(d);
  TQKValue r;
  switch (l.type) {
    // Any nonzero value reads as true; SetValue stores true as -1.
    case dtBoolean: r.SetBoolean(DatSLoad<int16_t>(p) != 0); break;
    case dtSByte: r.SetSByte(DatSLoad<int8_t>(p)); break;
    case dtInt16: r.SetInt16(DatSLoad<int16_t>(p)); break;
    case dtInt32: r.SetInt32(DatSLoad<int32_t>(p)); break;
    case dtInt64: r.SetInt64(DatSLoad<int64_t>(p)); break;
    case dtByte: r.SetByte(DatSLoad<uint8_t>(p)); break;
    case dtUInt16: r.SetUInt16(DatSLoad<uint16_t>(p)); break;
    case dtUInt32: r.SetUInt32(DatSLoad<uint32_t>(p)); break;
    case dtUInt64: r.SetUInt64(DatSLoad<uint64_t>(p)); break;
    case dtDouble: r.SetDouble(DatSLoad<double>(p)); break;
    case dtCurrency: r.SetCurrency(DatSLoad<int64_t>(p)); break;
    case dtBCD:
    case dtFmtBCD: r.SetBcd(DatSLoad<TQKBcd>(p)); break;
    case dtDateTime: {
      double ms = DatSLoad<double>(p);
      // DateTime is stored as a double count of milliseconds and rounded to the nearest whole one,
      // e.g. 1500.6 reads as 1501.
      r.SetDateTime(QKTimeStampToCalendar(QKTotalMSecsToTimeStamp(int64_t(std::llround(ms)))));
      break;
    }
    case dtTime: r.SetTimeStamp(QKMSecsToTimeStamp(DatSLoad<int32_t>(p))); break;
    case dtDate: r.SetTimeStamp(QKDayNumberToTimeStamp(DatSLoad<int32_t>(p))); break;
    case dtDateTimeStamp: r.SetTimeStamp(DatSLoad<TQKTimeStamp>(p)); break;
    case dtGUID: r.SetString(DatSLoad<TQKGUID>(p).ToString()); break;
    case dtObject: r.SetInterface(DatSLoad<IQKUnknown*>(p)); break;
    case dtWideString:
    case dtWideMemo:
    case dtWideHMemo: {
      // len counts char16_t units, so the copy is twice as many bytes.
      std::u16string s(len, u'\0');
      if (len) std::memcpy(s.data(), p, size_t(len) * 2);
      r.SetWideString(s);
      break;
    }
    case dtByteString:
    case dtBlob:
    case dtHBlob:
    case dtHBFile: r.SetBytes(p, len); break;
    // Remaining types, such as ANSI texts, read as a narrow string of len bytes.
    default: r.SetString(std::string_view(reinterpret_cast<const char*>(p), len)); break;
  }
  return r;
}

namespace {
int64_t RangeChecked(int64_t v, int64_t lo, int64_t hi) {
  // Every integer target is checked as int64 against its type's range before it is narrowed.
  if (v < lo || v > hi) throw EQKInvalidCast("Value out of range");
  return v;
}
}  // namespace

void TQKDatSRow::SetValue(int column, const TQKValue& value) {
  const TQKDatSColumnLayout& l = L(column);
  if (l.kind == skRef) QKDatSError(ecDatSInvariantColumn, {table_->columns_[column]->Name()});
  // An empty value stores NULL for every non-reference column.
  if (value.IsEmpty()) {
    SetData(column, nullptr, 0);
    return;
  }
  // Converted value: fixed-size types in `buf`, texts and bytes in `text`
  // or `wide` (which keep them alive until the store).
  alignas(8) uint8_t buf[40];
  // buf is 8-aligned so that stores of 64-bit and double values land aligned.
  std::string text;
  std::u16string wide;
  const void* data = buf;
  size_t length = 0;
  try {
    switch (l.type) {
      // True is stored as -1, false as 0.
      case dtBoolean: DatSStore(buf, int16_t(value.AsBoolean() ? -1 : 0)); break;
      // Examples: 300 into dtSByte, or -1 into dtByte, raises EQKInvalidCast through RangeChecked.
      case dtSByte: DatSStore(buf, int8_t(RangeChecked(value.AsInt64(), INT8_MIN, INT8_MAX))); break;
      case dtInt16: DatSStore(buf, int16_t(RangeChecked(value.AsInt64(), INT16_MIN, INT16_MAX))); break;
      case dtInt32: DatSStore(buf, int32_t(RangeChecked(value.AsInt64(), INT32_MIN, INT32_MAX))); break;
      case dtInt64: DatSStore(buf, value.AsInt64()); break;
      case dtByte: DatSStore(buf, uint8_t(RangeChecked(value.AsInt64(), 0, UINT8_MAX))); break;
      case dtUInt16: DatSStore(buf, uint16_t(RangeChecked(value.AsInt64(), 0, UINT16_MAX))); break;
      case dtUInt32: DatSStore(buf, uint32_t(RangeChecked(value.AsInt64(), 0, UINT32_MAX))); break;
      case dtUInt64: DatSStore(buf, value.AsUInt64()); break;
      case dtDouble: DatSStore(buf, value.AsDouble()); break;
      case dtCurrency: DatSStore(buf, value.AsCurrency()); break;
      case dtBCD:
      case dtFmtBCD: DatSStore(buf, value.AsBcd()); break;
      case dtDateTime: DatSStore(buf, double(QKTimeStampToTotalMSecs(value.AsTimeStamp()))); break;
      case dtTime: DatSStore(buf, int32_t(QKTimeStampToMSecs(value.AsTimeStamp()))); break;
      case dtDate: DatSStore(buf, int32_t(QKTimeStampToDayNumber(value.AsTimeStamp()))); break;
      case dtDateTimeStamp: DatSStore(buf, value.AsTimeStamp()); break;
      // GUID-kind values are copied raw; other kinds go through AsGUID.
      case dtGUID: DatSStore(buf, value.Kind() == vkGUID ? value.RawGUID() : value.AsGUID()); break;
      case dtObject: {
        // Only interface-kind values store an object. Any other non-empty value ends up storing
        // NULL, because data is cleared.
        IQKUnknown* o = value.Kind() == vkInterface ? value.RawInterface() : nullptr;
        DatSStore(buf, o);
        if (!o) data = nullptr;
        break;
      }
      case dtWideString:
      case dtWideMemo:
      case dtWideHMemo:
        wide = value.AsWideString();
        data = wide.data();
        length = wide.size();
        break;
      case dtByteString:
      case dtBlob:
      case dtHBlob:
      case dtHBFile:
        // A bytes-kind value is taken as raw bytes; other kinds are converted.
        text = value.Kind() == vkBytes ? std::string(value.StrView()) : value.AsBytes();
        data = text.data();
        length = text.size();
        break;
      default:
        text = value.Kind() == vkBytes ? std::string(value.StrView()) : value.AsString();
        data = text.data();
        length = text.size();
        break;
    }
  } catch (const EQKError& e) {
    std::string shown;
    try {
      shown = value.AsString();
    } catch (...) {
      shown = "???";
    }
    QKDatSError(ecDatSIncompatibleValue, {shown, table_->columns_[column]->Name(), e.Message()});
  }
  // data points into buf, text or wide, and all three stay alive until this store returns.
  SetData(column, data, length);
}

// ---------------------------------------------------------------------------
// References
// ---------------------------------------------------------------------------
TQKDatSNestedRowList* TQKDatSRow::NestedRows(int column) const {
  const TQKDatSColumnLayout& l = L(column);
  if (l.type != dtRowSetRef && l.type != dtCursorRef) QKDatSError(ecDatSColumnNotRowSetRef, {table_->columns_[column]->Name()});
  // Returns the list held in the ref slot, which can be nullptr.
  return static_cast<TQKDatSNestedRowList*>(RefSlots()[l.refSlot]);
}

TQKDatSRow* TQKDatSRow::NestedRow(int column) const {
  const TQKDatSColumnLayout& l = L(column);
  if (l.type != dtRowRef && l.type != dtArrayRef) QKDatSError(ecDatSColumnNotRowRef, {table_->columns_[column]->Name()});
  return static_cast<TQKDatSRow*>(RefSlots()[l.refSlot]);
}

TQKDatSRow* TQKDatSRow::ParentRow() const {
  int pc = table_->columns_.parentRefColumn_;
  // Only a prepared column list with a parent reference column has a parent slot.
  if (!table_->columns_.prepared_ || pc < 0) QKDatSError(ecDatSRowNotNested);
  return static_cast<TQKDatSRow*>(RefSlots()[table_->columns_.layouts_[size_t(pc)].refSlot]);
}

void TQKDatSRow::SetNestedRow(int column, TQKDatSRow* row) {
  const TQKDatSColumnLayout& l = L(column);
  if (l.type != dtRowRef && l.type != dtArrayRef) QKDatSError(ecDatSColumnNotRowRef, {table_->columns_[column]->Name()});
  // Both directions are linked from the child's side: SetParentRow on the given row, or unlinking
  // of the row currently held.
  if (row == RefSlots()[l.refSlot]) return;
  if (row) {
    row->SetParentRow(this);
  } else if (auto* old = static_cast<TQKDatSRow*>(RefSlots()[l.refSlot])) {
    old->SetParentRow(nullptr);
  }
}

void TQKDatSRow::SetParentRow(TQKDatSRow* parent) {
  TQKDatSColumnList& cl = table_->columns_;
  int pc = cl.parentRefColumn_;
  // The owning manager is needed to find the nested relation that names the parent column.
  if (!cl.prepared_ || pc < 0 || !table_->Manager()) QKDatSError(ecDatSRowNotNested);
  void** slot = &RefSlots()[cl.layouts_[size_t(pc)].refSlot];
  if (*slot == parent) return;
  if (!parent) {
    UnlinkFromParent();
    return;
  }
  TQKDatSRelation* rel = table_->Manager()->Relations().FindNestedOfChild(table_);
  // The row must not already have a parent. A move therefore needs SetParentRow(nullptr) first.
  if (!rel || rel->ParentTable() != parent->table_ || *slot) QKDatSError(ecDatSCannotSetParentRow);
  TQKDatSColumn* pcol = rel->ParentColumn();
  if (!pcol) QKDatSError(ecDatSCannotSetParentRow);
  int pidx = pcol->Index();
  const TQKDatSColumnLayout& pl = parent->L(pidx);
  // A list-typed parent column takes the row into its nested list. A single-row column first
  // unlinks its previous child, then the two slots point at each other.
  if (pl.type == dtRowSetRef || pl.type == dtCursorRef) {
    static_cast<TQKDatSNestedRowList*>(parent->RefSlots()[pl.refSlot])->Insert(this);
  } else if (pl.type == dtRowRef || pl.type == dtArrayRef) {
    void** ps = &parent->RefSlots()[pl.refSlot];
    if (auto* old = static_cast<TQKDatSRow*>(*ps)) old->UnlinkFromParent();
    *ps = this;
    *slot = parent;
  } else {
    QKDatSError(ecDatSCannotSetParentRow);
  }
}

void TQKDatSRow::UnlinkFromParent() noexcept {
  TQKDatSColumnList& cl = table_->columns_;
  int pc = cl.parentRefColumn_;
  if (!cl.prepared_ || pc < 0) return;
  void** slot = &RefSlots()[cl.layouts_[size_t(pc)].refSlot];
  auto* parent = static_cast<TQKDatSRow*>(*slot);
  if (!parent) return;
  *slot = nullptr;
  TQKDatSColumnList& pcl = parent->table_->columns_;
  for (const TQKDatSColumnLayout& l : pcl.layouts_) {
    if (l.kind != skRef) continue;
    void*& ps = parent->RefSlots()[l.refSlot];
    if (l.type == dtRowSetRef || l.type == dtCursorRef) {
      auto* nl = static_cast<TQKDatSNestedRowList*>(ps);
      if (!nl) continue;
      int i = nl->IndexOf(this);
      if (i >= 0) nl->items_.erase(nl->items_.begin() + i);
    } else if ((l.type == dtRowRef || l.type == dtArrayRef) && ps == this) {
      ps = nullptr;
    }
  }
}

void TQKDatSRow::DestroyRefs() noexcept {
  TQKDatSColumnList& cl = table_->columns_;
  // A table without reference columns has no slots to clear.
  if (cl.refCount_ == 0) return;
  UnlinkFromParent();
  for (const TQKDatSColumnLayout& l : cl.layouts_) {
    if (l.kind != skRef) continue;
    void*& s = RefSlots()[l.refSlot];
    if (l.type == dtRowSetRef || l.type == dtCursorRef) {
      auto* nl = static_cast<TQKDatSNestedRowList*>(s);
      if (nl) {
        // The children stay in their table; they only lose their parent.
        while (nl->Count() > 0) {
          // Children are taken from the back, so each pop is cheap and no index shifts.
          TQKDatSRow* child = (*nl)[nl->Count() - 1];
          nl->items_.pop_back();
          TQKDatSColumnList& ccl = child->table_->columns_;
          if (ccl.prepared_ && ccl.parentRefColumn_ >= 0)
            child->RefSlots()[ccl.layouts_[size_t(ccl.parentRefColumn_)].refSlot] = nullptr;
        }
        delete nl;
      }
    } else if (l.type == dtRowRef || l.type == dtArrayRef) {
      auto* child = static_cast<TQKDatSRow*>(s);
      if (child) {
        TQKDatSColumnList& ccl = child->table_->columns_;
        if (ccl.prepared_ && ccl.parentRefColumn_ >= 0) {
          void*& cs = child->RefSlots()[ccl.layouts_[size_t(ccl.parentRefColumn_)].refSlot];
          // The back-pointer is cleared only while it still points at this row.
          if (cs == this) cs = nullptr;
        }
      }
    }
    s = nullptr;
  }
}

void TQKDatSRow::ForEachNested(const std::function<void(TQKDatSRow*)>& f) const {
  TQKDatSColumnList& cl = table_->columns_;
  if (cl.refCount_ == 0) return;
  for (const TQKDatSColumnLayout& l : cl.layouts_) {
    if (l.kind != skRef) continue;
    void* s = RefSlots()[l.refSlot];
    if (!s) continue;
    if (l.type == dtRowSetRef || l.type == dtCursorRef) {
      auto* nl = static_cast<TQKDatSNestedRowList*>(s);
      // A snapshot of the list lets f add or remove nested rows without disturbing the loop.
      std::vector<TQKDatSRow*> rows;
      for (int i = 0; i < nl->Count(); ++i) rows.push_back((*nl)[i]);
      for (TQKDatSRow* r : rows) f(r);
    } else if (l.type == dtRowRef || l.type == dtArrayRef) {
      f(static_cast<TQKDatSRow*>(s));
    }
  }
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------
namespace {
template <typename T>
int Cmp3(T a, T b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareAnsi(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb, bool noCase) noexcept {
  // Compares only the common prefix and folds only ASCII a-z. A value that is a prefix of the
  // other compares 0 here, and LengthRule decides the result.
  uint32_t n = la < lb ? la : lb;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t x = a[i], y = b[i];
    if (noCase) {
      if (x >= 'a' && x <= 'z') x = uint8_t(x - 32);
      if (y >= 'a' && y <= 'z') y = uint8_t(y - 32);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int LengthRule(int r, uint32_t la, uint32_t lb, bool partial) noexcept {
  // Example: "ab" against "abc" gives 0 on the prefix, then -1 by length; with partial set it
  // stays 0.
  if (r != 0 || partial) return r;
  return Cmp3(la, lb);
}
}  // namespace

int TQKDatSRow::CompareColumn(int column, const void* data1, TQKDatSCompareFlags flags, uint32_t length1,
                              const void* data2, uint32_t length2) const {
  // data1 and data2 are the raw values as GetData returns them, with the lengths in units.
  const TQKDatSColumnLayout& l = L(column);
  auto* a = static_cast<const uint8_t*>(data1);
  auto* b = static_cast<const uint8_t*>(data2);
  bool noCase = flags.Has(cfNoCase);
  bool partial = flags.Has(cfPartial);
  int r = 0;
  switch (l.type) {
    case dtBoolean: r = Cmp3(DatSLoad<int16_t>(a) != 0, DatSLoad<int16_t>(b) != 0); break;
    case dtSByte: r = Cmp3(DatSLoad<int8_t>(a), DatSLoad<int8_t>(b)); break;
    case dtInt16: r = Cmp3(DatSLoad<int16_t>(a), DatSLoad<int16_t>(b)); break;
    case dtInt32: case dtTime: case dtDate: r = Cmp3(DatSLoad<int32_t>(a), DatSLoad<int32_t>(b)); break;
    case dtInt64: case dtCurrency: r = Cmp3(DatSLoad<int64_t>(a), DatSLoad<int64_t>(b)); break;
    case dtByte: r = Cmp3(DatSLoad<uint8_t>(a), DatSLoad<uint8_t>(b)); break;
    case dtUInt16: r = Cmp3(DatSLoad<uint16_t>(a), DatSLoad<uint16_t>(b)); break;
    case dtUInt32: r = Cmp3(DatSLoad<uint32_t>(a), DatSLoad<uint32_t>(b)); break;
    case dtUInt64: r = Cmp3(DatSLoad<uint64_t>(a), DatSLoad<uint64_t>(b)); break;
    case dtDouble:
    case dtDateTime: {
      double x = DatSLoad<double>(a), y = DatSLoad<double>(b);
      double d = x - y;
      // The tolerance is absolute: 1.0 and 1.0+1e-14 compare equal.
      r = std::fabs(d) <= 1e-13 ? 0 : (x < y ? -1 : (x > y ? 1 : 0));
      break;
    }
    case dtBCD:
    case dtFmtBCD: r = QKBcdCompare(DatSLoad<TQKBcd>(a), DatSLoad<TQKBcd>(b)); break;
    case dtDateTimeStamp: {
      TQKTimeStamp x = DatSLoad<TQKTimeStamp>(a), y = DatSLoad<TQKTimeStamp>(b);
      // Fields compare from year down to fraction; the first difference decides.
      r = Cmp3(x.year, y.year);
      if (!r) r = Cmp3(x.month, y.month);
      if (!r) r = Cmp3(x.day, y.day);
      if (!r) r = Cmp3(x.hour, y.hour);
      if (!r) r = Cmp3(x.minute, y.minute);
      if (!r) r = Cmp3(x.second, y.second);
      if (!r) r = Cmp3(x.fraction, y.fraction);
      break;
    }
    case dtAnsiString:
    case dtMemo:
    case dtHMemo:
      r = LengthRule(CompareAnsi(a, length1, b, length2, noCase), length1, length2, partial);
      break;
    case dtWideString:
    case dtWideMemo:
    case dtWideHMemo: {
      uint32_t n = length1 < length2 ? length1 : length2;
      // Wide values sit at even offsets in the buffers and blocks.
      r = QKDatSWideCompareProc()(reinterpret_cast<const char16_t*>(a), n,
                                  reinterpret_cast<const char16_t*>(b), n, noCase, table_->Locale());
      // The procedure's result is reduced to -1, 0 or 1 before the length rule, since only n units
      // were compared.
      r = LengthRule(r < 0 ? -1 : (r > 0 ? 1 : 0), length1, length2, partial);
      break;
    }
    case dtByteString:
    case dtBlob:
    case dtHBlob:
    case dtHBFile: {
      uint32_t n = length1 < length2 ? length1 : length2;
      // With n zero, memcmp is not called, and the lengths alone decide.
      int m = n ? std::memcmp(a, b, n) : 0;  // unsigned bytes
      r = LengthRule(m < 0 ? -1 : (m > 0 ? 1 : 0), length1, length2, partial);
      break;
    }
    case dtGUID: {
      TQKGUID x = DatSLoad<TQKGUID>(a), y = DatSLoad<TQKGUID>(b);
      r = x == y ? 0 : (x < y ? -1 : 1);
      break;
    }
    case dtObject: {
      // Objects compare by identity (an order that is at least stable).
      auto x = reinterpret_cast<uintptr_t>(DatSLoad<IQKUnknown*>(a));
      auto y = reinterpret_cast<uintptr_t>(DatSLoad<IQKUnknown*>(b));
      r = Cmp3(x, y);
      break;
    }
    default:
      // Other types compare equal, except that a column whose attributes include caSearchable
      // raises the not-searchable error.
      if (table_->columns_[column]->Attributes().Has(caSearchable))
        QKDatSError(ecDatSColumnNotSearchable, {table_->columns_[column]->Name()});
      r = 0;
      break;
  }
  // cfDesc reverses the sign after the type comparison.
  return flags.Has(cfDesc) ? -r : r;
}

int TQKDatSRow::CompareRows(const TQKDatSColumnSublist* columns, const TQKDatSColumnSublist* descColumns,
                            const TQKDatSColumnSublist* noCaseColumns, TQKDatSRowVersion version,
                            TQKDatSCompareFlags flags, int count, TQKDatSRow* other,
                            const TQKDatSColumnSublist* otherColumns, TQKDatSCompareRowsCache* cache) const {
  if (!other) QKDatSError(ecDatSCannotCompareRows);
  // Rows of one table share the column list unless another is given.
  if (!otherColumns && other->table_ == table_) otherColumns = columns;
  const TQKDatSColumnList& c1 = table_->columns_;
  const TQKDatSColumnList& c2 = other->table_->columns_;
  int n1 = columns ? columns->Count() : c1.Count();
  int n2 = otherColumns ? otherColumns->Count() : c2.Count();
  if (n1 != n2) QKDatSError(ecDatSCannotCompareRows);
  // A negative count, or one of at least n1, compares all columns; otherwise only the first count.
  int n = (count >= 0 && count < n1) ? count : n1;
  bool useCache = cache && flags.Has(cfCache);
  // The cache keeps the other row's data per column position once filled and across calls. It
  // matches only while the same other row and version are compared.
  if (useCache && cache->entries.size() < size_t(n)) cache->entries.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    TQKDatSColumn* a = columns ? (*columns)[i] : c1[i];
    TQKDatSColumn* b = otherColumns ? (*otherColumns)[i] : c2[i];
    if (a->DataType() != b->DataType()) QKDatSError(ecDatSCannotCompareRows);
    // Reference columns are skipped and never affect the order.
    if (a->IsReference()) continue;
    int ia = a->Index(), ib = b->Index();
    const void* d1;
    const void* d2;
    uint32_t l1 = 0, l2 = 0;
    bool has1 = GetData(ia, version, d1, l1);
    bool has2;
    if (useCache) {
      TQKDatSCompareRowsCache::Entry& e = cache->entries[size_t(i)];
      if (!e.filled) {
        e.isNull = !other->GetData(ib, version, e.data, e.length);
        e.filled = true;
      }
      has2 = !e.isNull;
      d2 = e.data;
      l2 = e.length;
    } else {
      has2 = other->GetData(ib, version, d2, l2);
    }
    // Each column gets the caller's flags minus cfCache, plus cfDesc or cfNoCase when its sublists
    // list it.
    TQKDatSCompareFlags f = TQKDatSCompareFlags(flags).Exclude(cfCache);
    if (descColumns && descColumns->Contains(a)) f.Include(cfDesc);
    if (noCaseColumns && noCaseColumns->Contains(a)) f.Include(cfNoCase);
    int r;
    if (!has1 && !has2) {
      r = 0;
    } else if (!has1 || !has2) {
      // Null order is resolved here and never reaches CompareColumn's negation. With cfNullFirst
      // ascending, NULL against 5 gives -1. Descending, or without cfNullFirst, it gives 1.
      bool nullSmaller = f.Has(cfNullFirst) && !f.Has(cfDesc);
      r = !has1 ? (nullSmaller ? -1 : 1) : (nullSmaller ? 1 : -1);
    } else {
      r = CompareColumn(ia, d1, f, l1, d2, l2);
    }
    // The first column that differs decides the result; equal rows return 0.
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace qk
