// ODBC variables: one bound parameter or result column each, the list that
// owns them, and the column-wise page buffer in which a whole rowset or
// parameter array lives.
//
// Layout (column-wise): per variable one data array of rows × BufferLength()
// bytes and one indicator array of rows SQLLENs. A long variable (a value
// moved piece by piece with SQLGetData / SQLPutData) has no data array: each
// row owns a TODBCLongValue whose capacity is kept from row to row and from
// rowset to rowset, so reading many large values allocates only when a value
// is larger than every value before it in that cell. Indicators start at
// SQL_NULL_DATA.
//
// A long column whose values go to storage BLOBs may read them straight
// into blocks of the storage's BLOB cache (SetBlockStore): a value longer
// than its first piece then lies in a block the cell owns until the fetch
// hands it to its row (TakeBlock), so it is written once, by the driver.
//
// Value representations (what SetValue takes and GetValue gives), by C type:
//   CHAR             UTF-8 bytes (length in bytes, SQL_NTS measures)
//   CHAR for NUMERIC/DECIMAL   TQKBcd (34 bytes), sent and read as text
//   WCHAR            UTF-16 (char16_t, length in characters)
//   BINARY           bytes
//   BIT              int16 boolean (GetValue gives -1 for true)
//   integers, DOUBLE, GUID     the value at its width
//   DATE / TYPE_DATE int32 day number (1 = 0001-01-01)
//   TIME / TYPE_TIME int32 milliseconds since midnight
//   TIMESTAMP        TQKTimeStamp (fraction in milliseconds)
//
// Thread safety: none; a variable belongs to one statement, which one thread
// uses at a time.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stan/nzQKStanIntf.h"

namespace qk {

class TQKDatSBlobCache;
class TODBCStatementBase;
class TODBCVariableList;
class TQKValue;

// Variable kinds: the ODBC parameter direction codes, and 3 for a column.
inline constexpr SQLSMALLINT QK_ODBC_VAR_INPUT = SQL_PARAM_INPUT;                // 1
inline constexpr SQLSMALLINT QK_ODBC_VAR_INPUT_OUTPUT = SQL_PARAM_INPUT_OUTPUT;  // 2
inline constexpr SQLSMALLINT QK_ODBC_VAR_COLUMN = SQL_RESULT_COL;                // 3
inline constexpr SQLSMALLINT QK_ODBC_VAR_OUTPUT = SQL_PARAM_OUTPUT;              // 4

// The column size a long input parameter is bound with for data at execution.
inline constexpr SQLULEN QK_ODBC_LONG_PARAM_SIZE = 0x3FFFFFFF;

// A value read or written piece by piece. Invariant: length <= capacity;
// text values keep a terminator after `length` (one byte, two for wide).
struct TODBCLongValue {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t length = 0;
  // When set, the value (`length` bytes and its terminator) lies here, in a
  // block of the variable's block store, instead of in `data`.
  void* block = nullptr;
  // Grows to at least `n` bytes, keeping the first `keep` bytes.
  void Reserve(size_t n, size_t keep);
  void Free() noexcept {
    data.reset();
    capacity = length = 0;
  }
};

// Scratch for GetValue of types that are converted on the way out.
struct TODBCValueScratch {
  int16_t b = 0;
  int32_t i32 = 0;
  TQKTimeStamp ts;
  TQKBcd bcd;
};

class TODBCVariable {
 public:
  TODBCVariable(TODBCVariableList& list, SQLSMALLINT kind) noexcept : kind_(kind), list_(&list) {}
  ~TODBCVariable() { ReleaseCells(); }
  TODBCVariable(const TODBCVariable&) = delete;
  TODBCVariable& operator=(const TODBCVariable&) = delete;

  SQLSMALLINT CType() const noexcept { return cType_; }
  void SetCType(SQLSMALLINT t) noexcept { cType_ = t; computed_ = false; }
  SQLSMALLINT SQLType() const noexcept { return sqlType_; }
  void SetSQLType(SQLSMALLINT t) noexcept { sqlType_ = t; computed_ = false; }
  SQLSMALLINT Kind() const noexcept { return kind_; }
  void SetKind(SQLSMALLINT k) noexcept { kind_ = k; computed_ = false; }
  SQLULEN ColumnSize() { Compute(); return columnSize_; }
  void SetColumnSize(SQLULEN s) noexcept { columnSize_ = s; computed_ = false; }
  SQLSMALLINT DecimalDigits() { Compute(); return decimalDigits_; }
  void SetDecimalDigits(SQLSMALLINT d) noexcept { decimalDigits_ = d; computed_ = false; }
  SQLUSMALLINT Position() const noexcept { return position_; }
  void SetPosition(SQLUSMALLINT p) noexcept { position_ = p; }
  const std::string& Name() const noexcept { return name_; }
  void SetName(std::string n) { name_ = std::move(n); }
  // Bytes one row of this variable occupies (0 for long variables' cells).
  SQLLEN BufferLength() { Compute(); return bufferLength_; }
  bool IsLong() { Compute(); return long_; }
  bool Bound() const noexcept { return bound_; }
  bool IsParam() const noexcept { return kind_ != QK_ODBC_VAR_COLUMN; }
  bool IsOutput() const noexcept { return kind_ == QK_ODBC_VAR_OUTPUT || kind_ == QK_ODBC_VAR_INPUT_OUTPUT; }
  // NUMERIC / DECIMAL moved as text.
  bool IsNumericText() const noexcept;
  TODBCVariableList& List() const noexcept { return *list_; }

  // Cells of the laid-out buffer (row 0 .. rows-1).
  char* Data(size_t row) const noexcept { return data_.get() + row * size_t(bufferLength_); }
  SQLLEN* Indicator(size_t row) const noexcept { return ind_.get() + row; }
  TODBCLongValue& LongCell(size_t row) noexcept { return longs_[row]; }
  bool HasCells() const noexcept { return ind_ != nullptr; }

  // Long values of this column longer than their first piece are read into
  // blocks of `store` (nullptr: into the cells' kept buffers). Blocks still
  // held go back to the store in use before; the store must outlive every
  // block it gave until this is called again.
  void SetBlockStore(TQKDatSBlobCache* store) noexcept;
  TQKDatSBlobCache* BlockStore() const noexcept { return store_; }
  // Hands the block of row `row` over to the caller (nullptr when the value
  // is not in a block); the cell's value is then NULL.
  void* TakeBlock(size_t row) noexcept;
  // Gives the block of row `row` (if any) back to the store.
  void FreeBlock(size_t row) noexcept;
  // The longest value (bytes with its terminator) this column read into a
  // block: the size of the block the next value is read into at once.
  size_t BlockHint() const noexcept { return blockHint_; }
  void SetBlockHint(size_t n) noexcept { blockHint_ = n; }

  // Writes a value into row `row`; nullptr writes NULL. Raises 1201 when a
  // value exceeds the buffer of a non-long variable.
  void SetValue(size_t row, const void* value, SQLLEN length);
  // The value of row `row` in its representation (see the file comment), or
  // nullptr for NULL. Texts, binaries and long values are returned where
  // they lie (valid until the cell changes); converted types go through
  // `scratch`. `length` gets bytes (characters for WCHAR).
  const void* GetValue(size_t row, TODBCValueScratch& scratch, SQLLEN& length);

  // Binds the variable at buffer row `row` (its addresses moved that far).
  void Bind(size_t row);

  // Sizes from C type, SQL type and the statement's limits (once).
  void Compute();

 private:
  friend class TODBCPageBuffer;
  friend class TODBCStatementBase;
  void AllocateCells(size_t rows);
  void ReleaseCells() noexcept;
  TODBCStatementBase& Statement() const noexcept;

  SQLSMALLINT cType_ = 0;
  SQLULEN columnSize_ = 0;
  SQLLEN bufferLength_ = 0;
  SQLSMALLINT kind_;
  SQLUSMALLINT position_ = 0;
  std::string name_;
  SQLSMALLINT decimalDigits_ = 0;
  SQLSMALLINT sqlType_ = 0;
  bool long_ = false;
  bool computed_ = false;
  bool bound_ = false;
  TODBCVariableList* list_;
  TQKDatSBlobCache* store_ = nullptr;
  size_t blockHint_ = 0;

  std::unique_ptr<char[]> data_;
  std::unique_ptr<SQLLEN[]> ind_;
  std::vector<TODBCLongValue> longs_;  // one per row (long variables, overflowing texts)
};

class TODBCPageBuffer;

// How the values of one input parameter go into its bound column-wise
// array: chosen once per layout from the variable's C type (and whether it
// is long), so that filling an array is one loop per parameter over the
// rows, with no per-value type resolution, allocation or locale work for
// values of the parameter's own kind (a decimal for decimal text, a time
// stamp for a time stamp, a text for a text).
enum class TODBCParamWriter : uint8_t {
  Cell,         // long values: through TODBCVariable::SetValue, row by row
  DecimalText,  // TQKBcd as text with the parameter separator
  Text,         // UTF-8 bytes (other kinds as their text)
  WideText,     // UTF-16
  Bytes,
  Bit,
  Int8,
  Int16,
  Int32,
  Int64,
  Double,
  Date,       // SQL_DATE_STRUCT
  Time,       // SQL_TIME_STRUCT
  TimeStamp,  // SQL_TIMESTAMP_STRUCT, nanoseconds from milliseconds
  GUID,
  Unsupported  // a C type no parameter value is written as
};

// The writer of a parameter variable (computes the variable's sizes).
TODBCParamWriter ODBCParamWriterOf(TODBCVariable& v);

// Writes `count` values (`cells`, NULL and unassigned as NULL) into buffer
// rows row0 .. row0 + count - 1 of the parameter variable `v`, exactly as
// SetValue would from the value's representation. A value longer than its
// cell raises 1201 ("Data too large for variable"): false when an error
// handler swallowed it (the execution must not go on). A C type of
// TODBCParamWriter::Unsupported raises `unsupported` naming `name`.
bool ODBCWriteParamColumn(TODBCVariable& v, TODBCParamWriter w, const TQKValue* cells, size_t count,
                          size_t row0, const std::string& name);

// The variables of one statement, parameters or columns, in order.
class TODBCVariableList {
 public:
  TODBCVariableList(TODBCStatementBase& stmt, bool params) noexcept : stmt_(stmt), params_(params) {}
  ~TODBCVariableList();
  TODBCVariableList(const TODBCVariableList&) = delete;
  TODBCVariableList& operator=(const TODBCVariableList&) = delete;

  TODBCVariable& Add();
  size_t Count() const noexcept { return vars_.size(); }
  TODBCVariable& operator[](size_t i) const noexcept { return *vars_[i]; }
  // Frees every variable and the page buffer.
  void Clear() noexcept;
  bool IsParams() const noexcept { return params_; }
  TODBCStatementBase& Statement() const noexcept { return stmt_; }
  // The page buffer, nullptr until laid out.
  TODBCPageBuffer* Buffer() const noexcept { return buffer_.get(); }

 private:
  friend class TODBCStatementBase;
  friend class TODBCCommandStatement;
  TODBCStatementBase& stmt_;
  bool params_;
  std::vector<std::unique_ptr<TODBCVariable>> vars_;
  std::unique_ptr<TODBCPageBuffer> buffer_;
};

// The column-wise page buffer of a variable list: rows, the count the driver
// fills (rows fetched or parameter sets processed) and the status array.
class TODBCPageBuffer {
 public:
  TODBCPageBuffer(TODBCVariableList& list, size_t rows);
  ~TODBCPageBuffer();
  TODBCPageBuffer(const TODBCPageBuffer&) = delete;
  TODBCPageBuffer& operator=(const TODBCPageBuffer&) = delete;

  size_t Rows() const noexcept { return rows_; }
  SQLULEN& Count() noexcept { return count_; }
  SQLUSMALLINT* Status() noexcept { return status_.get(); }
  // The row the bound addresses point at (0 unless moved).
  size_t BoundRow() const noexcept { return boundRow_; }
  // Rebinds every variable at `row` (the addresses moved that far).
  void BindAt(size_t row);

 private:
  friend class TODBCStatementBase;
  friend class TODBCCommandStatement;
  TODBCVariableList& list_;
  size_t rows_;
  SQLULEN count_ = 0;
  std::unique_ptr<SQLUSMALLINT[]> status_;
  size_t boundRow_ = 0;
};

}  // namespace qk
