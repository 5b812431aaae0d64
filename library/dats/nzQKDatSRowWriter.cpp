// The fast load of fetched rows: whole blocks from column-wise driver
// buffers, one conversion step per column chosen at Prepare.
#include <algorithm>
#include <type_traits>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanOption.h"

namespace qk {

namespace {
bool IsTextType(TQKDataType t) noexcept { return t == dtAnsiString || t == dtWideString; }
}  // namespace

TQKDatSRowWriter::~TQKDatSRowWriter() { FreeBlock(); }

int TQKDatSRowWriter::Bind(const TQKDatSFetchColumn& c) {
  binds_.push_back(c);
  prepared_ = false;
  return int(binds_.size()) - 1;
}

void TQKDatSRowWriter::SetBuffers(int index, const void* values, const TQKDatSLen* lengths) noexcept {
  if (index < 0 || size_t(index) >= binds_.size()) return;
  binds_[size_t(index)].values = values;
  binds_[size_t(index)].lengths = lengths;
  if (prepared_) {
    steps_[size_t(index)].src.values = values;
    steps_[size_t(index)].src.lengths = lengths;
  }
}

void TQKDatSRowWriter::Prepare() {
  prepared_ = false;
  TQKDatSColumnList& cl = table_.columns_;
  cl.Prepare();
  std::vector<TStep> steps(binds_.size());
  std::vector<uint8_t> mask(cl.nullBytes_, 0);
  for (size_t i = 0; i < binds_.size(); ++i) {
    const TQKDatSFetchColumn& b = binds_[i];
    if (b.column < 0 || b.column >= cl.Count()) QKDatSError(ecDatSObjectNotFound, {std::to_string(b.column)});
    const TQKDatSColumnLayout& l = cl.layouts_[size_t(b.column)];
    TStep& s = steps[i];
    s.src = b;
    if (s.src.valueStride == 0) s.src.valueStride = b.indirect ? sizeof(void*) : size_t(QKDataTypeWidth(b.type));
    if (s.src.lengthStride == 0) s.src.lengthStride = sizeof(TQKDatSLen);
    s.offset = l.offset;
    s.nullByte = l.nullByte;
    s.nullMask = l.nullMask;
    s.storage = l.storage;
    s.size = l.size;
    s.charSize = l.charSize;
    s.target = l.type;
    if (l.kind == skRef || l.kind == skObject) QKDatSError(ecDatSInvariantColumn, {cl[b.column]->Name()});
    if (b.nanoFraction) {
      if (b.type != dtDateTimeStamp) QKRaiseConversionNotSupported();
      s.op = TOp::opNanoStamp;
      if (l.type != dtDateTimeStamp) s.plan = TQKConvertPlan::For(dtDateTimeStamp, l.type);
    } else if (l.kind == skBlob) {
      s.op = TOp::opBlob;
      bool wideCol = l.charSize == 2;
      bool same = (b.type == dtWideString) == wideCol && (IsTextType(b.type) || b.type == dtByteString);
      if (!same) QKRaiseConversionNotSupported();
    } else if (b.type == l.type && l.kind == skFixed) {
      s.op = TOp::opCopy;
      if (!b.indirect && s.src.valueStride < l.storage) QKDatSError(ecDatSFixedLengthMismatch, {cl[b.column]->Name(),
                                                                        int64_t(s.src.valueStride),
                                                                        int64_t(l.storage)});
    } else if (b.type == l.type && (l.kind == skAnsi || l.kind == skWide || l.kind == skBytes)) {
      s.op = TOp::opText;
      s.terminator = l.kind != skBytes;
    } else {
      s.op = TOp::opConvert;
      s.plan = TQKConvertPlan::For(b.type, l.type);
    }
    mask[size_t(b.column) >> 3] = uint8_t(mask[size_t(b.column) >> 3] | (1u << (b.column & 7)));
  }
  steps_ = std::move(steps);
  fetchedMask_ = std::move(mask);
  prepared_ = true;
}

void TQKDatSRowWriter::FreeBlock() noexcept {
  for (TQKDatSRow* r : block_)
    if (r) r->Destroy();
  block_.clear();
}

namespace {
// The value and length of row r of a bound column; false for NULL.
inline bool Cell(const TQKDatSFetchColumn& c, size_t r, const uint8_t*& data, int64_t& len) noexcept {
  const uint8_t* slot = static_cast<const uint8_t*>(c.values) + r * c.valueStride;
  if (c.lengths) {
    len = *reinterpret_cast<const TQKDatSLen*>(reinterpret_cast<const uint8_t*>(c.lengths) + r * c.lengthStride);
    if (len == QK_DATS_NULL_DATA) return false;
  } else {
    len = -2;  // fixed width
  }
  if (c.indirect) {
    data = DatSLoad<const uint8_t*>(slot);
    return data != nullptr;
  }
  data = slot;
  return true;
}

// A time stamp with its fraction in nanoseconds, as the library keeps it
// (milliseconds, rounded). A valid stamp whose rounding does not carry into
// the next second is taken as it is; any other goes through the day-number
// arithmetic, which normalises it.
inline TQKTimeStamp NanoStamp(const TQKTimeStamp& in) noexcept {
  const uint32_t ms = (in.fraction + 500000u) / 1000000u;
  if (in.year >= 1 && in.year <= 9999 && in.month >= 1 && in.month <= 12 && in.day >= 1 && in.hour < 24 &&
      in.minute < 60 && in.second < 60 && ms < 1000 && in.fraction < 1000000000u &&
      (in.day <= 28 || in.day <= QKDaysInMonth(in.year, in.month))) {
    TQKTimeStamp ts = in;
    ts.fraction = ms;
    return ts;
  }
  return QKTimeStampFromNanos(in.year, in.month, in.day, in.hour, in.minute, in.second, in.fraction);
}

[[noreturn]] void RaiseLength(TQKDatSTable& t, int column, int64_t length, int64_t max) {
  QKDatSError(ecDatSVarLengthOverflow, {t.Columns()[column]->Name(), length, max});
}
}  // namespace

void TQKDatSRowWriter::Fill(const TStep& s, size_t count) {
  const TQKDatSFetchColumn& c = s.src;
  const int col = c.column;
  // The longest value a direct buffer slot can hold (a larger length means
  // the driver truncated it, or the length lies).
  const int64_t slotMax = c.indirect ? INT64_MAX : int64_t(c.valueStride);
  const uint8_t* d;
  int64_t len;
  switch (s.op) {
    case TOp::opCopy: {
      // Column-wise buffers of the common widths: a copy of a known size
      // per value (no library call) and the indicators read in place.
      auto fixed = [&](auto width) {
        constexpr size_t n = decltype(width)::value;
        const uint8_t* v = static_cast<const uint8_t*>(c.values);
        const TQKDatSLen* lens = c.lengths;
        for (size_t r = 0; r < count; ++r, v += c.valueStride) {
          if (lens && lens[r] == QK_DATS_NULL_DATA) continue;
          uint8_t* b = block_[r]->proposed_;
          std::memcpy(b + s.offset, v, n);
          b[s.nullByte] = uint8_t(b[s.nullByte] | s.nullMask);
        }
      };
      if (!c.indirect && (!c.lengths || c.lengthStride == sizeof(TQKDatSLen))) {
        switch (s.storage) {
          case 1: fixed(std::integral_constant<size_t, 1>{}); return;
          case 2: fixed(std::integral_constant<size_t, 2>{}); return;
          case 4: fixed(std::integral_constant<size_t, 4>{}); return;
          case 8: fixed(std::integral_constant<size_t, 8>{}); return;
          case 16: fixed(std::integral_constant<size_t, 16>{}); return;
          default: break;
        }
      }
      for (size_t r = 0; r < count; ++r) {
        if (!Cell(c, r, d, len)) continue;
        uint8_t* b = block_[r]->proposed_;
        std::memcpy(b + s.offset, d, s.storage);
        b[s.nullByte] = uint8_t(b[s.nullByte] | s.nullMask);
      }
      return;
    }
    case TOp::opText: {
      const int64_t max = std::min<int64_t>(int64_t(s.size), slotMax / s.charSize);
      for (size_t r = 0; r < count; ++r) {
        if (!Cell(c, r, d, len)) continue;
        if (len < 0) RaiseLength(table_, col, len, max);
        int64_t n = len / s.charSize;  // lengths are in bytes
        if (n > max) RaiseLength(table_, col, n, max);
        uint8_t* b = block_[r]->proposed_;
        uint8_t* p = b + s.offset;
        DatSStore(p, uint16_t(n));
        std::memcpy(p + 2, d, size_t(n) * s.charSize);
        if (s.terminator) std::memset(p + 2 + size_t(n) * s.charSize, 0, s.charSize);
        b[s.nullByte] = uint8_t(b[s.nullByte] | s.nullMask);
      }
      return;
    }
    case TOp::opNanoStamp:
      for (size_t r = 0; r < count; ++r) {
        if (!Cell(c, r, d, len)) continue;
        const TQKTimeStamp ts = NanoStamp(DatSLoad<TQKTimeStamp>(d));
        uint8_t* b = block_[r]->proposed_;
        if (s.target == dtDateTimeStamp) {
          std::memcpy(b + s.offset, &ts, sizeof ts);
        } else {
          void* dst = b + s.offset;
          size_t dl = 0;
          s.plan.Run(&ts, sizeof ts, dst, s.storage, dl);
          if (dst != b + s.offset) std::memcpy(b + s.offset, dst, s.storage);
        }
        b[s.nullByte] = uint8_t(b[s.nullByte] | s.nullMask);
      }
      return;
    case TOp::opConvert: {
      const bool textSrc = IsTextType(c.type) || c.type == dtByteString;
      const size_t unit = c.type == dtWideString ? 2 : 1;
      const bool textDst = s.target == dtAnsiString || s.target == dtWideString || s.target == dtByteString;
      for (size_t r = 0; r < count; ++r) {
        if (!Cell(c, r, d, len)) continue;
        size_t srcLen;
        if (textSrc) {
          if (len < 0 || len > slotMax) RaiseLength(table_, col, len, slotMax);
          srcLen = size_t(len) / unit;
        } else {
          srcLen = size_t(QKDataTypeWidth(c.type));
        }
        uint8_t* b = block_[r]->proposed_;
        uint8_t* p = b + s.offset;
        if (!textDst) {
          void* dst = p;
          size_t dl = 0;
          s.plan.Run(d, srcLen, dst, s.storage, dl);
          if (dst != p) std::memcpy(p, dst, s.storage);
        } else {
          // Texts between UTF-8 and UTF-16 are cut to the capacity: measure
          // first when the value may be longer than the column.
          if (textSrc && srcLen * (unit == 2 ? 3 : 1) > s.size) {
            void* none = nullptr;
            size_t need = 0;
            s.plan.Run(d, srcLen, none, 0, need);
            if (need > s.size) RaiseLength(table_, col, int64_t(need), int64_t(s.size));
          }
          void* dst = p + 2;
          size_t dl = 0;
          size_t cap = size_t(s.size) * s.charSize + (s.target == dtByteString ? 0 : s.charSize);
          s.plan.Run(d, srcLen, dst, cap, dl);
          if (dl > s.size) RaiseLength(table_, col, int64_t(dl), int64_t(s.size));
          if (dst != p + 2) std::memmove(p + 2, dst, dl * s.charSize);
          DatSStore(p, uint16_t(dl));
          if (s.target != dtByteString) std::memset(p + 2 + dl * s.charSize, 0, s.charSize);
        }
        b[s.nullByte] = uint8_t(b[s.nullByte] | s.nullMask);
      }
      return;
    }
    case TOp::opBlob: {
      const TQKDatSColumnLayout& l = table_.columns_.layouts_[size_t(col)];
      for (size_t r = 0; r < count; ++r) {
        if (!Cell(c, r, d, len)) continue;
        if (len < 0 || len > slotMax) RaiseLength(table_, col, len, slotMax);
        TQKDatSRow* row = block_[r];
        const size_t chars = size_t(len) / l.charSize;
        if (void* blk = c.blocks ? c.blocks[r] : nullptr; blk == d && chars > 0) {
          // The value already lies in a block of this table's cache: it
          // becomes the row's value as it is.
          uint8_t* b = row->proposed_;
          uint8_t* p = b + s.offset;
          void* old = (b[s.nullByte] & s.nullMask) ? DatSLoad<void*>(p) : nullptr;
          c.blocks[r] = nullptr;
          if (l.blobTerminator) std::memset(static_cast<uint8_t*>(blk) + chars * l.charSize, 0, l.charSize);
          DatSStore(p, blk);
          DatSStore(p + 8, uint32_t(chars));
          b[s.nullByte] = uint8_t(b[s.nullByte] | s.nullMask);
          if (old) table_.BlobCache().Free(old);
          continue;
        }
        row->StoreData(row->proposed_, col, l, d, chars);
      }
      return;
    }
  }
}

size_t TQKDatSRowWriter::Append(size_t count) {
  if (count == 0) return 0;
  if (!prepared_ || !table_.columns_.Prepared()) Prepare();
  if (!table_.InFetch()) {
    table_.BeginLoad(ldFetchAll);
    try {
      Append(count);
    } catch (...) {
      table_.EndLoad();
      throw;
    }
    table_.EndLoad();
    return count;
  }
  block_.clear();
  block_.reserve(count);
  try {
    // The block's rows: NULL everywhere, the bound columns marked fetched.
    for (size_t r = 0; r < count; ++r) {
      block_.push_back(table_.NewRow(false));
      uint8_t* f = block_.back()->FetchedBits();
      for (size_t k = 0; k < fetchedMask_.size(); ++k) f[k] = uint8_t(f[k] | fetchedMask_[k]);
    }
    for (const TStep& s : steps_) Fill(s, count);
  } catch (...) {
    FreeBlock();
    throw;
  }
  // Every value is in: the rows join the table in order.
  TQKDatSTableRowList& rows = table_.rows_;
  // Room for the block, growing geometrically (a reserve of exactly one
  // more block per block would copy the list every time).
  if (int need = rows.Count() + int(count); rows.Capacity() < need)
    rows.SetCapacity(std::max(need, rows.Capacity() + rows.Capacity() / 2));
  size_t r = 0;
  try {
    for (; r < count; ++r) {
      rows.Insert(block_[r]);
      block_[r] = nullptr;
    }
  } catch (...) {
    // The failing row is back out (an add is all or nothing); the rows after
    // it are freed, the rows before it stay, as rows fetched before an error do.
    appended_ += int64_t(r);
    FreeBlock();
    throw;
  }
  appended_ += int64_t(count);
  block_.clear();
  return count;
}

}  // namespace qk
