/*
 * Holds the per-variable buffers of the ODBC statements and moves values between them and the
 * library's value types. A variable computes its sizes once (Compute), gets one data cell and one
 * indicator per row from a page buffer (AllocateCells) and is bound at one row (Bind). Values are
 * then written with SetValue, or a column at a time with ODBCWriteParamColumn, and read back with
 * GetValue. Long values and texts that overflow their bound cell live in a per-row TODBCLongValue,
 * whose blocks are freed through the variable's blob store. TODBCVariableList owns the variables
 * and at most one TODBCPageBuffer, which allocates every variable's cells in its constructor and
 * releases them in its destructor.
 */
#include "phys/odbc/nzQKPhysODBCVariable.h"

#include <algorithm>
#include <cstring>

#include "dats/nzQKDatSManager.h"

#include "phys/odbc/nzQKPhysODBCStatement.h"
#include "phys/odbc/nzQKPhysODBCTypes.h"
#include "stan/nzQKStanConvert.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

const std::vector<std::string> kComponents{"Phys", "ODBC"};

bool IsTextCType(SQLSMALLINT c) noexcept { return c == SQL_C_CHAR || c == SQL_C_WCHAR; }

// Room for the longest packed-decimal text: sign, "0", separator, 64
// digits and the terminator.
constexpr size_t kBcdTextRoom = 68;

// Bytes of the terminator a C type's values carry in a buffer.
SQLLEN TerminatorOf(SQLSMALLINT c) noexcept {
  // Texts carry a 1-byte (8-bit) or 2-byte (UTF-16) terminator after their value; every other C
  // type has none.
  return c == SQL_C_CHAR ? 1 : c == SQL_C_WCHAR ? 2 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TODBCLongValue
// ---------------------------------------------------------------------------

void TODBCLongValue::Reserve(size_t n, size_t keep) {
  // Never shrinks: a request within the capacity keeps the buffer and its contents.
  if (n <= capacity) return;
  // Grow geometrically so a cell that sees ever larger values reallocates
  // only a few times.
  size_t cap = std::max(n, capacity + capacity / 2);
  std::unique_ptr<char[]> p(new char[cap]);
  // At most `keep` bytes of the old contents are copied, never more than the old capacity; a
  // capacity of 100 asked for 120 grows to 150.
  if (keep && data) std::memcpy(p.get(), data.get(), std::min(keep, capacity));
  data = std::move(p);
  capacity = cap;
}

// ---------------------------------------------------------------------------
// TODBCVariable
// ---------------------------------------------------------------------------

TODBCStatementBase& TODBCVariable::Statement() const noexcept { return list_->Statement(); }

bool TODBCVariable::IsNumericText() const noexcept {
  return cType_ == SQL_C_CHAR && ODBCIsNumericSQLType(sqlType_);
}

void TODBCVariable::Compute() {
  // Sizes are worked out once; AllocateCells, Bind, SetValue and GetValue all call this first, and
  // the result holds while computed_ stays set.
  if (computed_) return;
  TODBCStatementBase& st = Statement();
  const bool param = IsParam();
  const bool input = kind_ == QK_ODBC_VAR_INPUT;
  const bool textual = ODBCIsCharSQLType(sqlType_) || ODBCIsWCharSQLType(sqlType_) ||
                       ODBCIsBinarySQLType(sqlType_);
  // A text or binary of unknown size takes the statement's MaxStringSize (8192 by default), so a
  // VARCHAR of size 0 gets an 8193-byte C_CHAR cell before any size limit applies.
  if (textual && columnSize_ == 0) columnSize_ = st.MaxStringSize;

  auto orDefault = [](SQLULEN v, SQLULEN d) { return v == 0 ? d : v; };
  // Timestamps always use 23 characters with 3 fractional digits, whatever the driver described,
  // and a 16-byte SQL_TIMESTAMP_STRUCT cell.
  if (cType_ == SQL_C_TIMESTAMP || cType_ == SQL_C_TYPE_TIMESTAMP) {
    columnSize_ = 23;
    decimalDigits_ = 3;
    bufferLength_ = 16;
  } else {
    // A NUMERIC or DECIMAL of unknown size is taken as 30 digits with scale 4.
    if (ODBCIsNumericSQLType(sqlType_) && columnSize_ == 0) {
      columnSize_ = 30;
      decimalDigits_ = SQLSMALLINT(std::min<SQLULEN>(columnSize_, 4));
    }
    // Output and input/output parameters of a long SQL type get a real buffer for the driver to
    // write into: 8000 bytes, with a column size of 8000, or 4000 characters for wide text.
    if (param && kind_ != QK_ODBC_VAR_INPUT &&
        (sqlType_ == SQL_LONGVARCHAR || sqlType_ == SQL_LONGVARBINARY ||
         sqlType_ == SQL_WLONGVARCHAR)) {
      bufferLength_ = 8000;
      columnSize_ = sqlType_ == SQL_WLONGVARCHAR ? 4000 : 8000;
    } else {
      switch (cType_) {
        case SQL_C_CHAR:
          // VARCHAR(100) gives 101 bytes; DECIMAL(10,2) gives 10 + 2 + 1 = 13, the digits plus two
          // more characters and the terminator; another SQL type read as text gets 256, or 0 for
          // an input parameter.
          if (ODBCIsCharSQLType(sqlType_))
            bufferLength_ = SQLLEN(orDefault(columnSize_, 255)) + 1;
          else if (ODBCIsNumericSQLType(sqlType_))
            bufferLength_ = SQLLEN(columnSize_ == 0 ? 30 : columnSize_ + 2) + 1;
          else
            bufferLength_ = param && input ? 0 : 256;
          break;
        case SQL_C_WCHAR:
          // Wide texts take two bytes per character plus a two-byte terminator: WVARCHAR(50) gives
          // 102.
          if (ODBCIsWCharSQLType(sqlType_))
            bufferLength_ = SQLLEN(orDefault(columnSize_, 255)) * 2 + 2;
          else
            bufferLength_ = param && input ? 0 : 512;
          break;
        case SQL_C_BINARY:
          // Binaries carry no terminator, so VARBINARY(16) gives exactly 16 bytes.
          if (ODBCIsBinarySQLType(sqlType_))
            bufferLength_ = SQLLEN(orDefault(columnSize_, 255));
          else
            bufferLength_ = param && input ? 0 : 255;
          break;
        case SQL_C_SLONG:
        case SQL_C_LONG:
        case SQL_C_ULONG: bufferLength_ = 4; break;
        case SQL_C_SSHORT:
        case SQL_C_SHORT:
        case SQL_C_USHORT: bufferLength_ = 2; break;
        case SQL_C_FLOAT:
        case SQL_C_DOUBLE:
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT: bufferLength_ = 8; break;
        case SQL_C_DATE:
        case SQL_C_TIME:
        case SQL_C_TYPE_DATE:
        // Date and time structs are three 2-byte fields.
        case SQL_C_TYPE_TIME: bufferLength_ = 6; break;
        case SQL_C_GUID: bufferLength_ = 16; break;
        case SQL_C_BIT:
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
        case SQL_C_UTINYINT: bufferLength_ = 1; break;
        default:
          // Interval C types get a 28-byte cell.
          if (ODBCIsIntervalType(cType_)) {
            bufferLength_ = 28;
            break;
          }
          if (QKRaiseError(st.Owner(), kComponents, {int32_t(cType_)}, ecODBCCTypeNotSupported))
            return;  // swallowed: the variable stays uncomputed
      }
    }
  }
  // The connection's size limits for texts and binaries. A positive maximum
  // column size replaces a size that is unknown (0) or larger than it.
  if ((cType_ == SQL_C_CHAR || cType_ == SQL_C_WCHAR || cType_ == SQL_C_BINARY) &&
      st.Connection().OnGetSizeLimits) {
    SQLULEN maxCol = 0;
    SQLLEN maxBuf = 0;
    st.Connection().OnGetSizeLimits(cType_, ODBCIsFixedSQLType(sqlType_),
                                    ODBCIsNumericSQLType(sqlType_), maxCol, maxBuf);
    // A maximum column size of 4000 turns 0 or 8192 into 4000 and leaves 255 alone.
    if (maxCol > 0 && (columnSize_ == 0 || columnSize_ > maxCol)) columnSize_ = maxCol;
    // With a maximum buffer of 4000, a C_CHAR cell of 8193 bytes, or one of 0, becomes 4001 (the
    // maximum plus the terminator), while a 101-byte cell is kept.
    if (maxBuf >= 1 && !(bufferLength_ != 0 && bufferLength_ <= maxBuf))
      bufferLength_ = maxBuf + TerminatorOf(cType_);
  }
  long_ = false;
  // Long SQL types are always long. A result column of a text or binary type is also long when its
  // value bytes exceed the statement's InlineLimit, e.g. VARCHAR(10000) in C_CHAR: 10001 - 1 =
  // 10000 > 8000. A parameter of another SQL type is never long.
  if (ODBCIsLongSQLType(sqlType_)) {
    long_ = true;
  } else if (!param && (cType_ == SQL_C_CHAR || cType_ == SQL_C_WCHAR || cType_ == SQL_C_BINARY) &&
             (ODBCIsCharSQLType(sqlType_) || ODBCIsWCharSQLType(sqlType_) ||
              ODBCIsBinarySQLType(sqlType_))) {
    // The limit counts the value's bytes, not its terminator.
    long_ = bufferLength_ - TerminatorOf(cType_) > st.InlineLimit;
  }
  // A long variable's cells hold no inline data.
  if (long_) bufferLength_ = 0;
  computed_ = true;
}

void TODBCVariable::AllocateCells(size_t rows) {
  Compute();
  // At least one row is allocated, so a zero row count still gives the variable a cell and an
  // indicator.
  const size_t n = std::max<size_t>(rows, 1);
  data_.reset();
  // Long variables, whose bufferLength_ is 0, get no data block, only indicators and value cells.
  if (bufferLength_ > 0) {
    data_.reset(new char[n * size_t(bufferLength_)]);
    std::memset(data_.get(), 0, n * size_t(bufferLength_));
  }
  ind_.reset(new SQLLEN[n]);
  // Every row starts NULL until a value is written or fetched.
  std::fill_n(ind_.get(), n, SQLLEN(SQL_NULL_DATA));
  // Blocks held by the previous cells go back to the store before the cell vector is rebuilt; the
  // new cells stay unbound until Bind runs again.
  for (size_t r = 0; r < longs_.size(); ++r) FreeBlock(r);
  longs_.clear();
  longs_.resize(n);
  bound_ = false;
}

void TODBCVariable::SetBlockStore(TQKDatSBlobCache* store) noexcept {
  // Blocks are freed through the store they came from, so they are released before the store
  // changes; setting the same store keeps them.
  if (store == store_) return;
  for (size_t r = 0; r < longs_.size(); ++r) FreeBlock(r);
  store_ = store;
}

// Hands the row's block to the caller, who then owns it; the cell is left NULL with no block, so
// it is not freed here. Without a block it returns nullptr and leaves the row as it is.
void* TODBCVariable::TakeBlock(size_t row) noexcept {
  TODBCLongValue& c = longs_[row];
  void* b = c.block;
  if (b) {
    c.block = nullptr;
    c.length = 0;
    *Indicator(row) = SQL_NULL_DATA;
  }
  return b;
}

void TODBCVariable::FreeBlock(size_t row) noexcept {
  TODBCLongValue& c = longs_[row];
  if (!c.block) return;
  if (store_) store_->Free(c.block);
  c.block = nullptr;
  c.length = 0;
}

// Frees every block and the data, indicator and cell arrays, leaving the variable unbound with no
// rows.
void TODBCVariable::ReleaseCells() noexcept {
  for (size_t r = 0; r < longs_.size(); ++r) FreeBlock(r);
  data_.reset();
  ind_.reset();
  longs_.clear();
  longs_.shrink_to_fit();
  bound_ = false;
}

void TODBCVariable::Bind(size_t row) {
  Compute();
  TODBCStatementBase& st = Statement();
  if (!IsParam()) {
    // Long result columns are never bound; their values are read per row with SQLGetData, so
    // bound_ stays false.
    if (long_) {
      bound_ = false;
      return;
    }
    // The column is bound at this row's cell and indicator; bound_ is set only when Check accepts
    // the return code.
    if (st.Check(st.Fns().SQLBindCol(st.Handle(), position_, cType_, Data(row), bufferLength_,
                                     Indicator(row))))
      bound_ = true;
    return;
  }
  // Cursor references get no binding here.
  if (sqlType_ == QK_SQL_CURSOR_REF) return;
  SQLRETURN rc;
  // The indicator SetValue writes (SQL_LEN_DATA_AT_EXEC) makes the driver ask for the value; the
  // size passed is QK_ODBC_LONG_PARAM_SIZE, with no buffer length.
  if (long_ && kind_ == QK_ODBC_VAR_INPUT) {
    // Sent at execution: the token is the parameter's position.
    rc = st.Fns().SQLBindParameter(st.Handle(), position_, kind_, cType_, sqlType_,
                                   QK_ODBC_LONG_PARAM_SIZE, 0,
                                   reinterpret_cast<SQLPOINTER>(uintptr_t(position_)), 0,
                                   Indicator(row));
  } else if (long_) {
    TODBCLongValue& cell = LongCell(row);
    if (!cell.data) return;  // bound once it has a value buffer
    // An output long parameter is bound to the cell's value buffer with its capacity, which
    // SetValue sizes to at least the column size plus the terminator.
    rc = st.Fns().SQLBindParameter(st.Handle(), position_, kind_, cType_, sqlType_,
                                   QK_ODBC_LONG_PARAM_SIZE, 0, cell.data.get(),
                                   SQLLEN(cell.capacity), Indicator(row));
  } else {
    rc = st.Fns().SQLBindParameter(st.Handle(), position_, kind_, cType_, sqlType_, columnSize_,
                                   decimalDigits_, Data(row), bufferLength_, Indicator(row));
  }
  if (st.Check(rc)) bound_ = true;
}

void TODBCVariable::SetValue(size_t row, const void* value, SQLLEN length) {
  Compute();
  TODBCStatementBase& st = Statement();
  SQLLEN* ind = Indicator(row);
  if (!value) {
    *ind = SQL_NULL_DATA;
    // A NULL also clears the cell's bytes, so a reused row keeps no old data.
    if (bufferLength_ > 0) std::memset(Data(row), 0, size_t(bufferLength_));
    return;
  }
  const bool textual = cType_ == SQL_C_CHAR || cType_ == SQL_C_WCHAR || cType_ == SQL_C_BINARY;
  if (long_ && textual) {
    // Kept in the cell's value buffer and sent at execution (input) or bound
    // with that buffer (output).
    size_t bytes = 0;
    // Length in bytes: SQL_NTS means measure to the terminator, and wide texts count two bytes per
    // character (5 characters give 10 bytes); decimal text and binaries use `length` as given.
    if (cType_ == SQL_C_CHAR && !IsNumericText())
      bytes = length == SQL_NTS ? std::strlen(static_cast<const char*>(value)) : size_t(length);
    else if (cType_ == SQL_C_WCHAR)
      bytes = (length == SQL_NTS ? std::char_traits<char16_t>::length(static_cast<const char16_t*>(value))
                                 : size_t(length)) * 2;
    else
      bytes = size_t(length);
    // Under EmptyAsNull an empty text becomes NULL; an empty binary is kept.
    if (st.EmptyAsNull && bytes == 0 && cType_ != SQL_C_BINARY) {
      SetValue(row, nullptr, 0);
      return;
    }
    TODBCLongValue& cell = LongCell(row);
    size_t need = bytes + size_t(TerminatorOf(cType_));
    // Output parameters need room for what the driver may write back: a 10-byte value for a C_CHAR
    // output of column size 8000 reserves 8001 bytes.
    if (kind_ != QK_ODBC_VAR_INPUT) need = std::max<size_t>(need, columnSize_ + size_t(TerminatorOf(cType_)));
    // At least one byte, so an empty binary still has a buffer; nothing is kept because the
    // contents are overwritten.
    cell.Reserve(std::max<size_t>(need, 1), 0);
    std::memcpy(cell.data.get(), value, bytes);
    std::memset(cell.data.get() + bytes, 0, size_t(TerminatorOf(cType_)));
    cell.length = bytes;
    *ind = kind_ == QK_ODBC_VAR_INPUT ? SQLLEN(SQL_LEN_DATA_AT_EXEC(SQLLEN(bytes))) : SQLLEN(bytes);
    return;
  }
  char* d = Data(row);
  switch (cType_) {
    case SQL_C_CHAR: {
      if (ODBCIsNumericSQLType(sqlType_)) {
        // A packed decimal, sent as text with the parameter separator:
        // written by the library's conversion (nothing allocated) with a
        // point, which becomes the parameter separator.
        char t[kBcdTextRoom];
        void* out = t;
        size_t n = 0;
        static const TQKFormatSettings kPoint{};  // a point, whatever the process default
        // Converts the TQKBcd into the local buffer; `n` gets the text length.
        QKConvertValue(dtBCD, dtAnsiString, value, sizeof(TQKBcd), out, sizeof t, n, kPoint);
        const char sep = st.Connection().ParamDecimalSeparator;
        // Only the first point is replaced, so 12.50 is sent as 12,50 with a comma separator.
        if (sep != '.')
          if (char* dot = static_cast<char*>(std::memchr(t, '.', n))) *dot = sep;
        // The text and its terminator must fit the cell; when the error is swallowed the cell is
        // left unchanged.
        if (SQLLEN(n) + 1 > bufferLength_) {
          if (QKRaiseError(st.Owner(), kComponents, {}, ecODBCDataTooLarge)) return;
        }
        std::memcpy(d, t, n);
        d[n] = '\0';
        *ind = SQLLEN(n);
        return;
      }
      size_t n = length == SQL_NTS ? std::strlen(static_cast<const char*>(value)) : size_t(length);
      if (n == 0 && st.EmptyAsNull) {
        SetValue(row, nullptr, 0);
        return;
      }
      // A 101-byte cell takes up to 100 bytes; 101 bytes raise ecODBCDataTooLarge.
      if (SQLLEN(n) + 1 > bufferLength_) {
        if (QKRaiseError(st.Owner(), kComponents, {}, ecODBCDataTooLarge)) return;
      }
      std::memcpy(d, value, n);
      d[n] = '\0';
      *ind = SQLLEN(n);
      return;
    }
    case SQL_C_WCHAR: {
      size_t n = length == SQL_NTS ? std::char_traits<char16_t>::length(static_cast<const char16_t*>(value))
                                   : size_t(length);
      if (n == 0 && st.EmptyAsNull) {
        SetValue(row, nullptr, 0);
        return;
      }
      // Two bytes per character and two for the terminator: a 102-byte cell takes up to 50
      // characters.
      if (SQLLEN(n) * 2 + 2 > bufferLength_) {
        if (QKRaiseError(st.Owner(), kComponents, {}, ecODBCDataTooLarge)) return;
      }
      std::memcpy(d, value, n * 2);
      d[n * 2] = d[n * 2 + 1] = 0;
      *ind = SQLLEN(n * 2);
      return;
    }
    case SQL_C_BINARY:
      // Binaries may fill the whole cell, since they have no terminator.
      if (length > bufferLength_) {
        if (QKRaiseError(st.Owner(), kComponents, {}, ecODBCDataTooLarge)) return;
      }
      std::memcpy(d, value, size_t(length));
      *ind = length;
      return;
    case SQL_C_BIT:
      *reinterpret_cast<unsigned char*>(d) = *static_cast<const int16_t*>(value) != 0 ? 1 : 0;
      *ind = 1;
      return;
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE: {
      int y, m, dd;
      // The input is a 32-bit day number, split into year, month and day.
      QKDecodeDayNumber(*static_cast<const int32_t*>(value), y, m, dd);
      SQL_DATE_STRUCT s{SQLSMALLINT(y), SQLUSMALLINT(m), SQLUSMALLINT(dd)};
      std::memcpy(d, &s, sizeof s);
      *ind = sizeof s;
      return;
    }
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME: {
      int32_t ms = *static_cast<const int32_t*>(value);
      // The input is milliseconds since midnight: 45296000 gives 12:34:56, and any milliseconds
      // below a second are dropped.
      SQL_TIME_STRUCT s{SQLUSMALLINT(ms / 3600000), SQLUSMALLINT(ms / 60000 % 60),
                        SQLUSMALLINT(ms / 1000 % 60)};
      std::memcpy(d, &s, sizeof s);
      *ind = sizeof s;
      return;
    }
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: {
      const TQKTimeStamp& t = *static_cast<const TQKTimeStamp*>(value);
      // The fraction is multiplied by a million for the struct's nanosecond field: 250 becomes
      // 250000000.
      SQL_TIMESTAMP_STRUCT s{t.year, t.month, t.day, t.hour, t.minute, t.second,
                             SQLUINTEGER(t.fraction) * 1000000u};
      std::memcpy(d, &s, sizeof s);
      *ind = sizeof s;
      return;
    }
    default:
      // Any other C type is copied as its full fixed cell width.
      std::memcpy(d, value, size_t(bufferLength_));
      *ind = bufferLength_;
      return;
  }
}

// ---------------------------------------------------------------------------
// Parameter writers
// ---------------------------------------------------------------------------

TODBCParamWriter ODBCParamWriterOf(TODBCVariable& v) {
  // Long variables take the cell path whatever their C type; the others are picked by C type, with
  // decimal text kept apart from plain text.
  if (v.IsLong()) return TODBCParamWriter::Cell;
  switch (v.CType()) {
    case SQL_C_CHAR: return v.IsNumericText() ? TODBCParamWriter::DecimalText : TODBCParamWriter::Text;
    case SQL_C_WCHAR: return TODBCParamWriter::WideText;
    case SQL_C_BINARY: return TODBCParamWriter::Bytes;
    case SQL_C_BIT: return TODBCParamWriter::Bit;
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT: return TODBCParamWriter::Int8;
    case SQL_C_SSHORT:
    case SQL_C_USHORT: return TODBCParamWriter::Int16;
    case SQL_C_SLONG:
    case SQL_C_ULONG: return TODBCParamWriter::Int32;
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT: return TODBCParamWriter::Int64;
    case SQL_C_DOUBLE: return TODBCParamWriter::Double;
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE: return TODBCParamWriter::Date;
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME: return TODBCParamWriter::Time;
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: return TODBCParamWriter::TimeStamp;
    case SQL_C_GUID: return TODBCParamWriter::GUID;
    default: return TODBCParamWriter::Unsupported;
  }
}

namespace {

// A long value row by row through SetValue (texts and bytes in the cell's
// value buffer, sent at execution).
void SetLongCell(TODBCVariable& v, size_t row, const TQKValue& c) {
  // Values already of the matching kind are passed as views; others are converted into a temporary
  // first.
  switch (v.CType()) {
    case SQL_C_WCHAR:
      if (c.Kind() == vkWideString) {
        const std::u16string_view w = c.WideView();
        v.SetValue(row, w.data(), SQLLEN(w.size()));
      } else {
        const std::u16string w = c.AsWideString();
        v.SetValue(row, w.data(), SQLLEN(w.size()));
      }
      return;
    case SQL_C_BINARY:
      if (c.Kind() == vkBytes || c.Kind() == vkString) {
        const std::string_view b = c.StrView();
        v.SetValue(row, b.data(), SQLLEN(b.size()));
      } else {
        const std::string b = c.AsBytes();
        v.SetValue(row, b.data(), SQLLEN(b.size()));
      }
      return;
    default:
      if (c.Kind() == vkString || c.Kind() == vkBytes) {
        const std::string_view t = c.StrView();
        v.SetValue(row, t.data(), SQLLEN(t.size()));
      } else {
        const std::string t = c.AsString();
        v.SetValue(row, t.data(), SQLLEN(t.size()));
      }
      return;
  }
}

// The cells of one column of the bound array: row r's data at
// data + r * width, its indicator at ind[r].
struct TParamColumn {
  char* data;
  SQLLEN* ind;
  SQLLEN width;

  char* Data(size_t r) const noexcept { return data + r * size_t(width); }
  void SetNull(size_t r) const noexcept {
    ind[r] = SQL_NULL_DATA;
    if (width > 0) std::memset(Data(r), 0, size_t(width));
  }
  // A fixed-width value (its width is the cell's).
  template <typename T>
  void Put(size_t r, const T& x) const noexcept {
    std::memcpy(Data(r), &x, sizeof x);
    // The indicator is the value's own size, e.g. 4 for an int32.
    ind[r] = SQLLEN(sizeof x);
  }
};

// A text, bytes or decimal text longer than its cell: raises 1201. Always
// stops the column: when a handler swallows the error nothing may be sent.
bool RaiseTooLarge(TODBCStatementBase& st) {
  static_cast<void>(QKRaiseError(st.Owner(), kComponents, {}, ecODBCDataTooLarge));
  return false;
}

template <typename F>
void ForEachValue(const TParamColumn& col, const TQKValue* cells, size_t count, F&& put) {
  // Empty values become NULL; the others go to `put` with their row counted from 0 within the
  // column.
  for (size_t r = 0; r < count; ++r) {
    const TQKValue& c = cells[r];
    if (c.IsEmpty()) col.SetNull(r);
    else put(r, c);
  }
}

}  // namespace

// Writes `count` values into buffer rows row0 .. row0+count-1, with cells[r] at buffer row row0 +
// r. Returns false only when a value does not fit its cell; the rows before it are already written
// and the rest are untouched.
bool ODBCWriteParamColumn(TODBCVariable& v, TODBCParamWriter w, const TQKValue* cells, size_t count,
                          size_t row0, const std::string& name) {
  if (count == 0) return true;
  TODBCStatementBase& st = v.List().Statement();
  if (w == TODBCParamWriter::Cell) {
    for (size_t r = 0; r < count; ++r) {
      if (cells[r].IsEmpty()) v.SetValue(row0 + r, nullptr, 0);
      else SetLongCell(v, row0 + r, cells[r]);
    }
    return true;
  }
  // The column view starts at row0, so its row 0 is the buffer's row row0.
  const TParamColumn col{v.Data(row0), v.Indicator(row0), v.BufferLength()};
  const bool emptyAsNull = st.EmptyAsNull;
  switch (w) {
    case TODBCParamWriter::DecimalText: {
      // Written with the parameter separator straight from the packed
      // digits; a value of another kind becomes a decimal first.
      const char sep = st.Connection().ParamDecimalSeparator;
      const bool nts = st.DecimalTextNTS;
      for (size_t r = 0; r < count; ++r) {
        const TQKValue& c = cells[r];
        if (c.IsEmpty()) {
          col.SetNull(r);
          continue;
        }
        char t[kBcdTextRoom];
        const size_t n = QKBcdToChars(c.Kind() == vkBCD ? c.RawBcd() : c.AsBcd(), sep, t);
        if (SQLLEN(n) + 1 > col.width) return RaiseTooLarge(st);
        char* d = col.Data(r);
        std::memcpy(d, t, n);
        d[n] = '\0';
        // With DecimalTextNTS the indicator is SQL_NTS and the driver reads up to the terminator
        // written just above; otherwise it gets the length.
        col.ind[r] = nts ? SQLLEN(SQL_NTS) : SQLLEN(n);
      }
      return true;
    }
    case TODBCParamWriter::Text:
    case TODBCParamWriter::Bytes: {
      const bool text = w == TODBCParamWriter::Text;
      // Room for the terminator of a text.
      const SQLLEN room = text ? col.width - 1 : col.width;
      // Declared outside the loop so converted values share one string; `s` points into it only
      // until the next row.
      std::string other;  // a value of another kind as text or bytes
      for (size_t r = 0; r < count; ++r) {
        const TQKValue& c = cells[r];
        if (c.IsEmpty()) {
          col.SetNull(r);
          continue;
        }
        std::string_view s;
        if (c.Kind() == vkString || c.Kind() == vkBytes) {
          s = c.StrView();
        } else {
          other = text ? c.AsString() : c.AsBytes();
          s = other;
        }
        // Only texts turn empty into NULL; an empty binary is sent with length 0.
        if (text && s.empty() && emptyAsNull) {
          col.SetNull(r);
          continue;
        }
        if (SQLLEN(s.size()) > room) return RaiseTooLarge(st);
        char* d = col.Data(r);
        std::memcpy(d, s.data(), s.size());
        if (text) d[s.size()] = '\0';
        col.ind[r] = SQLLEN(s.size());
      }
      return true;
    }
    case TODBCParamWriter::WideText: {
      std::u16string other;
      for (size_t r = 0; r < count; ++r) {
        const TQKValue& c = cells[r];
        if (c.IsEmpty()) {
          col.SetNull(r);
          continue;
        }
        std::u16string_view s;
        if (c.Kind() == vkWideString) {
          s = c.WideView();
        } else {
          other = c.AsWideString();
          s = other;
        }
        if (s.empty() && emptyAsNull) {
          col.SetNull(r);
          continue;
        }
        if (SQLLEN(s.size()) * 2 + 2 > col.width) return RaiseTooLarge(st);
        char* d = col.Data(r);
        std::memcpy(d, s.data(), s.size() * 2);
        d[s.size() * 2] = d[s.size() * 2 + 1] = 0;
        col.ind[r] = SQLLEN(s.size() * 2);
      }
      return true;
    }
    case TODBCParamWriter::Bit:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) {
        col.Put(r, static_cast<unsigned char>(c.AsBoolean() ? 1 : 0));
      });
      return true;
    case TODBCParamWriter::Int8:
      // The 32-bit value is cut to the cell's width: 300 is sent as 44 in an int8.
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) { col.Put(r, int8_t(c.AsInt32())); });
      return true;
    case TODBCParamWriter::Int16:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) { col.Put(r, int16_t(c.AsInt32())); });
      return true;
    case TODBCParamWriter::Int32:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) { col.Put(r, c.AsInt32()); });
      return true;
    case TODBCParamWriter::Int64:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) { col.Put(r, c.AsInt64()); });
      return true;
    case TODBCParamWriter::Double:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) { col.Put(r, c.AsDouble()); });
      return true;
    case TODBCParamWriter::Date:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) {
        // Through the day number, as a date value travels elsewhere.
        const TQKTimeStamp t = c.AsTimeStamp();
        int y, m, dd;
        QKDecodeDayNumber(QKEncodeDayNumber(t.year, t.month, t.day), y, m, dd);
        col.Put(r, SQL_DATE_STRUCT{SQLSMALLINT(y), SQLUSMALLINT(m), SQLUSMALLINT(dd)});
      });
      return true;
    case TODBCParamWriter::Time:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) {
        const TQKTimeStamp t = c.AsTimeStamp();
        // Rebuilt as milliseconds since midnight and split as SetValue does it: 12:34:56.789
        // becomes 45296789 and is sent as 12:34:56.
        const int32_t ms = ((int32_t(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + int32_t(t.fraction);
        col.Put(r, SQL_TIME_STRUCT{SQLUSMALLINT(ms / 3600000), SQLUSMALLINT(ms / 60000 % 60),
                                   SQLUSMALLINT(ms / 1000 % 60)});
      });
      return true;
    case TODBCParamWriter::TimeStamp:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) {
        // A timestamp value is read directly; values of other kinds are converted.
        const TQKTimeStamp t = c.Kind() == vkTimeStamp ? c.RawTimeStamp() : c.AsTimeStamp();
        col.Put(r, SQL_TIMESTAMP_STRUCT{t.year, t.month, t.day, t.hour, t.minute, t.second,
                                        SQLUINTEGER(t.fraction) * 1000000u});
      });
      return true;
    case TODBCParamWriter::GUID:
      ForEachValue(col, cells, count, [&](size_t r, const TQKValue& c) { col.Put(r, c.AsGUID()); });
      return true;
    case TODBCParamWriter::Cell:
    case TODBCParamWriter::Unsupported: break;
  }
  // With no writer for this C type, empty values still become NULL, but the first non-empty value
  // throws ecPhysParamMapping with the parameter's name.
  for (size_t r = 0; r < count; ++r) {
    if (cells[r].IsEmpty()) col.SetNull(r);
    else QKThrowError(kComponents, {TQKFmtArg(name)}, ecPhysParamMapping);
  }
  return true;
}

const void* TODBCVariable::GetValue(size_t row, TODBCValueScratch& scratch, SQLLEN& length) {
  Compute();
  const SQLLEN ind = *Indicator(row);
  length = 0;
  // A NULL row gives nullptr with length 0.
  if (ind == SQL_NULL_DATA) return nullptr;
  TODBCStatementBase& st = Statement();
  const char* d;
  SQLLEN n;
  // Long values and texts that did not fit their bound buffer live in the
  // cell's value buffer.
  const SQLLEN room = bufferLength_ - TerminatorOf(cType_);
  // A text or binary whose indicator exceeds its cell's room was cut short in the bound cell and
  // is read from the cell's value buffer instead, e.g. 150 bytes against a 101-byte C_CHAR cell.
  const bool inCell = long_ || (IsTextCType(cType_) || cType_ == SQL_C_BINARY ? ind > room : false);
  if (inCell) {
    TODBCLongValue& c = LongCell(row);
    // A store block is used before the value buffer; with neither, an empty text is returned.
    d = c.block ? static_cast<const char*>(c.block) : c.data ? c.data.get() : "";
    n = SQLLEN(c.length);
  } else {
    d = Data(row);
    // SQL_NTS becomes -1, so the text cases measure up to the terminator.
    n = ind == SQL_NTS ? -1 : ind;
  }
  switch (cType_) {
    case SQL_C_CHAR: {
      if (ODBCIsNumericSQLType(sqlType_)) {
        if (n < 0) n = SQLLEN(std::strlen(d));
        // The text is parsed with the connection's column separator; text that does not parse
        // gives a default TQKBcd rather than an error.
        if (!QKBcdFromText(std::string_view(d, size_t(n)), st.Connection().ColumnDecimalSeparator,
                           scratch.bcd))
          scratch.bcd = TQKBcd{};
        length = sizeof(TQKBcd);
        return &scratch.bcd;
      }
      if (n < 0) n = SQLLEN(std::strlen(d));
      // Trailing blanks and control bytes (32 and below) are trimmed only for fixed CHAR columns.
      if (st.TrimStrings && sqlType_ == SQL_CHAR)
        while (n > 0 && static_cast<unsigned char>(d[n - 1]) <= 32) --n;
      // Under EmptyAsNull a value that is empty, or empty after trimming, reads as NULL.
      if (n == 0 && st.EmptyAsNull) return nullptr;
      length = n;
      return d;
    }
    case SQL_C_WCHAR: {
      const char16_t* w = reinterpret_cast<const char16_t*>(d);
      // Wide text lengths are returned in characters: 10 bytes give 5.
      SQLLEN chars = n < 0 ? SQLLEN(std::char_traits<char16_t>::length(w)) : n / 2;
      if (st.TrimStrings && sqlType_ == SQL_WCHAR)
        while (chars > 0 && w[chars - 1] <= 32) --chars;
      if (chars == 0 && st.EmptyAsNull) return nullptr;
      length = chars;
      return w;
    }
    case SQL_C_BINARY:
      length = n;
      return d;
    case SQL_C_BIT:
      // A bit is returned as a 16-bit -1 or 0.
      scratch.b = *reinterpret_cast<const unsigned char*>(d) ? -1 : 0;
      length = 2;
      return &scratch.b;
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE: {
      SQL_DATE_STRUCT s;
      std::memcpy(&s, d, sizeof s);
      // Dates come back as the same 32-bit day number SetValue takes.
      scratch.i32 = QKEncodeDayNumber(s.year, s.month, s.day);
      length = 4;
      return &scratch.i32;
    }
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME: {
      SQL_TIME_STRUCT s;
      std::memcpy(&s, d, sizeof s);
      // Times come back as milliseconds since midnight: 12:34:56 gives 45296000.
      scratch.i32 = int32_t(s.hour) * 3600000 + int32_t(s.minute) * 60000 + int32_t(s.second) * 1000;
      length = 4;
      return &scratch.i32;
    }
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT s;
      std::memcpy(&s, d, sizeof s);
      // The struct's fraction is in nanoseconds.
      scratch.ts = QKTimeStampFromNanos(s.year, s.month, s.day, s.hour, s.minute, s.second, s.fraction);
      length = sizeof(TQKTimeStamp);
      return &scratch.ts;
    }
    default:
      // Fixed-width types return the cell as it is, with its full width as the length.
      length = bufferLength_;
      return d;
  }
}

// ---------------------------------------------------------------------------
// TODBCVariableList
// ---------------------------------------------------------------------------

TODBCVariableList::~TODBCVariableList() { Clear(); }

TODBCVariable& TODBCVariableList::Add() {
  // A parameter list creates input variables; a column list creates result-column variables.
  vars_.push_back(std::make_unique<TODBCVariable>(*this, params_ ? QK_ODBC_VAR_INPUT : QK_ODBC_VAR_COLUMN));
  buffer_.reset();  // a new variable needs a new layout
  return *vars_.back();
}

void TODBCVariableList::Clear() noexcept {
  // The buffer goes first: its destructor releases the cells of the variables, which must still
  // exist at that point.
  buffer_.reset();
  vars_.clear();
}

// ---------------------------------------------------------------------------
// TODBCPageBuffer
// ---------------------------------------------------------------------------

TODBCPageBuffer::TODBCPageBuffer(TODBCVariableList& list, size_t rows)
    : list_(list), rows_(std::max<size_t>(rows, 1)), status_(new SQLUSMALLINT[rows_]) {
  // The row count is at least 1; statuses start at 0, then every variable gets cells for all rows.
  std::fill_n(status_.get(), rows_, SQLUSMALLINT(0));
  for (size_t i = 0; i < list_.Count(); ++i) list_[i].AllocateCells(rows_);
}

TODBCPageBuffer::~TODBCPageBuffer() {
  // Each variable loses its cells; the variables themselves stay in the list.
  for (size_t i = 0; i < list_.Count(); ++i) list_[i].ReleaseCells();
}

void TODBCPageBuffer::BindAt(size_t row) {
  for (size_t i = 0; i < list_.Count(); ++i) list_[i].Bind(row);
  // Every variable is bound at the same row, which is recorded as the buffer's BoundRow.
  boundRow_ = row;
}

}  // namespace qk
