// Storage interface, part: the fast load of fetched row blocks.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Fast load: a block of fetched rows from column-wise driver buffers
// ---------------------------------------------------------------------------
// Length/indicator of one value, laid out as ODBC's 64-bit SQLLEN (and as
// the client library's unsigned long lengths): the value's length in bytes,
// or QK_DATS_NULL_DATA for NULL.
using TQKDatSLen = int64_t;
static_assert(sizeof(TQKDatSLen) == 8);
inline constexpr TQKDatSLen QK_DATS_NULL_DATA = -1;  // SQL_NULL_DATA

// One driver column of a block: where its values and lengths are and what
// they hold. Row r's value is at values + r * valueStride and its length at
// (const char*)lengths + r * lengthStride, so both ODBC binding modes fit:
// column-wise (stride = element size) and row-wise (stride = row size).
struct TQKDatSFetchColumn {
  int column = -1;               // target column index in the table
  // The buffer's values in the library's raw form of this type: integers,
  // double, currency, BCD, GUID and TQKTimeStamp as stored, dtAnsiString
  // UTF-8 text, dtWideString UTF-16 text, dtByteString bytes.
  TQKDataType type = dtUnknown;
  // Time stamps whose fraction is in nanoseconds (ODBC's
  // SQL_TIMESTAMP_STRUCT, the same 16-byte layout as TQKTimeStamp).
  bool nanoFraction = false;
  const void* values = nullptr;
  size_t valueStride = 0;        // 0: the type's width (fixed types only)
  const TQKDatSLen* lengths = nullptr;  // nullptr: every value present, fixed width
  size_t lengthStride = sizeof(TQKDatSLen);
  // The value slots hold pointers to the data (the client library's row
  // arrays); a null pointer is NULL.
  bool indirect = false;
  // Optional, for a BLOB column: blocks[r], when not null, is a block of the
  // table's BlobCache() holding row r's value (the same address as the
  // value) with at least two bytes of room after it. Append takes such a
  // block over as the row's value instead of copying it and clears the
  // slot; blocks left in the array stay the caller's.
  void** blocks = nullptr;
};

// Appends whole blocks of fetched rows to a table: the hot path of every
// fetch into storage (ODBC block fetch, client-library row fetch).
//
// Use:
//   TQKDatSRowWriter w(table);            // table's columns defined
//   w.Bind({.column = 0, .type = dtInt32, .values = ids, .lengths = idInd});
//   w.Bind({.column = 1, .type = dtAnsiString, .values = names,
//           .valueStride = 41, .lengths = nameLen});
//   w.Prepare();                          // conversion plan, once
//   table.BeginLoad(ldFetchAll);
//   while (fetched = driver block fetch) w.Append(fetched);
//   table.EndLoad();                      // views rebuilt once
//
// Prepare chooses one step per bound column: a straight copy when the
// buffer holds the column's own representation, a length-prefixed copy for
// texts and bytes, the nanosecond time stamp step, else the library's
// conversion plan for the pair of types (TQKConvertPlan, error 19 when the
// pair is not supported). Append then makes the block's rows, fills them
// column by column (one step choice per column and block, no call per
// value, nothing allocated per value except out-of-line BLOB blocks) and
// adds them as fetched (Unchanged, not journaled) rows in order.
// Unbound columns stay NULL. Buffers may move between blocks
// (SetBuffers keeps the plan).
//
// Append raises on a value that does not fit its column (error 32 for a
// text longer than the column or than its buffer slot, a conversion error
// for an unreadable text) and on a negative length other than NULL; such a
// block adds no row (its rows are freed; earlier blocks stay). A row the
// table refuses while the block joins it (a calculated column or an
// observer failing) ends the block there: the rows before it stay, as
// rows fetched before an error do, and Appended() counts them.
// Outside a fetch load mode Append wraps the block in BeginLoad(ldFetchAll)
// / EndLoad itself. Single-threaded like the table; the writer must not
// outlive the table or a change of its columns (Prepare again after one).
class TQKDatSRowWriter {
 public:
  explicit TQKDatSRowWriter(TQKDatSTable& table) noexcept : table_(table) {}
  ~TQKDatSRowWriter();
  TQKDatSRowWriter(const TQKDatSRowWriter&) = delete;
  TQKDatSRowWriter& operator=(const TQKDatSRowWriter&) = delete;

  // Adds a bound column (before Prepare); returns its bind index.
  int Bind(const TQKDatSFetchColumn& c);
  int BindCount() const noexcept { return int(binds_.size()); }
  // Lays the table out and chooses every column's step (error 2 for a
  // column index out of range, 19 for an unsupported pair, 22 for a
  // reference column).
  void Prepare();
  bool Prepared() const noexcept { return prepared_; }
  // True when bind `index` stores into a BLOB column, so that Append takes
  // over the blocks its `blocks` array offers (after Prepare).
  bool TakesBlocks(int index) const noexcept {
    return prepared_ && index >= 0 && size_t(index) < steps_.size() && steps_[size_t(index)].op == TOp::opBlob;
  }
  // New buffers for bind `index` (same type and strides).
  void SetBuffers(int index, const void* values, const TQKDatSLen* lengths) noexcept;
  // Appends rows [0, count) of the bound buffers; returns count.
  size_t Append(size_t count);
  // Rows appended since construction.
  int64_t Appended() const noexcept { return appended_; }

 private:
  enum class TOp : uint8_t { opCopy, opText, opNanoStamp, opConvert, opBlob };
  struct TStep {
    TQKDatSFetchColumn src;
    TOp op = TOp::opCopy;
    uint32_t offset = 0, nullByte = 0, size = 0;
    uint16_t storage = 0;
    uint8_t nullMask = 0, charSize = 1;
    bool terminator = false;
    TQKDataType target = dtUnknown;
    TQKConvertPlan plan;
  };
  void Fill(const TStep& s, size_t count);
  void FreeBlock() noexcept;
  TQKDatSTable& table_;
  std::vector<TQKDatSFetchColumn> binds_;
  std::vector<TStep> steps_;
  std::vector<TQKDatSRow*> block_;
  std::vector<uint8_t> fetchedMask_;
  int64_t appended_ = 0;
  bool prepared_ = false;
};

}  // namespace qk
