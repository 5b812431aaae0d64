// ODBC statements: the statement handle with its result columns (block
// fetch, long values read with SQLGetData into kept buffers), the command
// statement with its parameters (bound once, parameter arrays executed in
// one call where the driver takes them) and the catalog statement.
//
// Thread safety: none; a statement is used by one thread at a time (the
// physical layer serialises work per connection). Invariant: while a page
// buffer exists its variables are bound at the buffer's BoundRow(). A
// parameter buffer is bound at row 0 between calls; a column buffer filled
// row by row stays bound at its last row until the next fetch.
#pragma once

#include <memory>
#include <string>

#include "phys/odbc/nzQKPhysODBCTypes.h"
#include "phys/odbc/nzQKPhysODBCVariable.h"
#include "phys/odbc/nzQKPhysODBCWrapper.h"
#include "stan/nzQKStanOption.h"

namespace qk {

// The description of one result column.
struct TODBCSelectItem {
  SQLUSMALLINT position = 0;
  std::string name;
  SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
  SQLSMALLINT decimalDigits = 0;
  SQLULEN columnSize = 0;
  SQLSMALLINT sqlType = 0;
};

// What the driver knows of one column or parameter: names, types on both
// sides of the binding, attributes and its variable.
struct TQKODBCVarInfoRec {
  std::string name;
  SQLUSMALLINT position = 0;
  SQLULEN columnSize = 0;
  SQLSMALLINT decimalDigits = 0;
  SQLSMALLINT nativeSQLType = 0;  // as the driver described it
  SQLSMALLINT boundSQLType = 0;   // as it is bound
  TQKDataType sourceType = dtUnknown;
  TQKDataType targetType = dtUnknown;  // what the table or parameter holds
  TQKDataType bufferType = dtUnknown;  // what the buffer holds
  TQKDataAttributes attrs;
  SQLSMALLINT direction = QK_ODBC_VAR_COLUMN;
  TQKFieldType fieldType = ftUnknown;
  uint32_t size = 0;
  int32_t precision = 0;
  int32_t scale = 0;
  TODBCVariable* var = nullptr;  // not owned: the statement's variable
};

class TODBCStatementBase : public TODBCHandle {
 public:
  TODBCStatementBase(TODBCConnection& connection, IQKUnknown* owner);
  ~TODBCStatementBase() override;

  TODBCConnection& Connection() const noexcept { return conn_; }

  // Settings read when variables are sized.
  SQLLEN InlineLimit = 8000;      // bytes above which a text column is long
  bool TrimStrings = false;       // drop trailing blanks of CHAR / WCHAR columns
  bool EmptyAsNull = true;        // empty texts are NULL (both ways)
  SQLULEN MaxStringSize = 8192;   // size of a text column of size 0
  // Decimal parameters go with the indicator SQL_NTS instead of their
  // length (the text is terminated in its cell either way): SQLite's
  // driver copies a value of a given length into a new allocation at every
  // execution, but reads a terminated one where it lies.
  bool DecimalTextNTS = false;

  bool IsOpen() const noexcept { return open_; }
  void SetOpen(bool v) noexcept { open_ = v; }

  SQLSMALLINT ColumnCount();
  TODBCSelectItem Describe(SQLUSMALLINT position);
  // SQLColAttribute's number; `ok` (when given) gets false instead of a
  // raise when the driver refuses the field.
  SQLLEN ColAttribute(SQLUSMALLINT position, SQLUSMALLINT field, bool* ok = nullptr);
  std::string CursorName();

  // A new result column variable. `columnSize` < 0 leaves it 0 (computed).
  TODBCVariable& AddColumn(SQLUSMALLINT position, SQLSMALLINT sqlType, SQLLEN columnSize,
                           SQLSMALLINT cType, SQLSMALLINT decimalDigits = 0);
  TODBCVariableList& Columns() noexcept { return cols_; }
  // Lays out and binds the column buffer for `rows` rows (nothing when
  // unchanged). Learns whether the driver fetches blocks.
  void LayoutColumns(size_t rows);
  // True when one SQLFetch fills more than one row of the buffer.
  bool BlockFetch() const noexcept { return blockFetch_; }
  // Fetches up to `rowsWanted` rows (-1: one driver call) into the buffer;
  // returns the rows obtained (0 at the end). Long values of every row are
  // read.
  size_t Fetch(SQLLEN rowsWanted);
  // Next result set: true when there is one with columns.
  bool NextResultSet();
  void Close();
  void Unbind();
  void Cancel();
  void SetPos(SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lock);
  // Statement attributes.
  void SetStmtAttr(SQLINTEGER attr, SQLULEN value) { SetIntAttribute(attr, value); }
  // Sets an attribute and reads it back: false when the driver refused it
  // or changed the value (no error is raised for that).
  bool TrySetStmtAttr(SQLINTEGER attr, SQLULEN value);
  // Close, unbind and free the column variables.
  virtual void CloseAndRelease();

  // Reads the value of a long (or overflowing) cell with SQLGetData into
  // the cell's kept buffer. The cell ends NULL when the read fails.
  void ReadLongValue(TODBCVariable& var, size_t row);

 protected:
  SQLULEN GetIntAttr(SQLINTEGER attr) override;
  std::string GetStrAttr(SQLINTEGER attr) override;
  void SetAttr(SQLINTEGER attr, SQLPOINTER value, bool isString) override;
  void ClearInfo() noexcept { conn_.ClearInfo(); }

 private:
  void ReadLongValues(size_t row, bool position);
  void ReadOverflows(size_t rows, bool position);

  TODBCConnection& conn_;
  TODBCVariableList cols_{*this, false};
  bool open_ = false;
  bool blockFetch_ = false;
  bool hasLong_ = false;        // some column is long
  bool mayOverflow_ = false;    // some bound column is a text or binary
  SQLULEN rowArraySize_ = 1;    // SQL_ATTR_ROW_ARRAY_SIZE as set
  SQLSMALLINT maxNameLen_ = -1; // SQL_MAX_COLUMN_NAME_LEN, read once
};

class TODBCCommandStatement : public TODBCStatementBase {
 public:
  TODBCCommandStatement(TODBCConnection& connection, IQKUnknown* owner);
  ~TODBCCommandStatement() override;

  void Prepare(const std::string& text);

  TODBCVariableList& Params() noexcept { return params_; }
  TODBCVariable& AddParam(SQLUSMALLINT position, SQLSMALLINT kind, SQLSMALLINT sqlType,
                          SQLULEN columnSize, SQLSMALLINT decimalDigits, SQLSMALLINT cType,
                          std::string name = {});
  // Asks for parameter arrays of `size` sets: true (and arrays on) when the
  // driver keeps the size.
  bool DetectParamArrays(SQLULEN size);
  bool ParamArrays() const noexcept { return paramArrays_; }
  // Drivers that cannot bind by name: names are dropped, binding by position.
  bool ParamNamesUnsupported() const noexcept { return namesUnsupported_; }
  // Lays out and binds the parameter buffer for `rows` sets.
  // `force` lays out anew even at the same row count (sizes changed).
  void LayoutParams(size_t rows, bool force = false);
  // Binds one parameter again (after its size or type changed).
  void RebindParam(TODBCVariable& var);

  // Executes parameter sets offset .. times-1 (the prepared statement, or
  // `text` directly when given) and returns the rows affected (-1 when no
  // execution could tell). SQL_NO_DATA is an error only when
  // `raiseOnNoData`. Parameter arrays go in one call; a driver that stops
  // part-way is resumed at the first set it did not process; a driver
  // without arrays executes set by set. On an error the exception's first
  // item carries the failing set's index (counted from 0) as row index, or
  // -1 when the driver does not tell (a driver that fails the whole array
  // as one transaction), and Processed() tells how many sets completed
  // before it. A driver that counts only an array's last set gives -1.
  // Without `countRows` the driver is not asked for the count (a cursor
  // open, whose count nobody reads) and the result is -1.
  SQLLEN Execute(size_t times, size_t offset, const std::string* text = nullptr,
                 bool raiseOnNoData = false, bool countRows = true);
  // Sets completed by the last Execute, from its offset.
  size_t Processed() const noexcept { return processed_; }
  // The statuses the driver wrote for the last array call of Execute:
  // `count` sets from buffer row `first`. nullptr when that call ran a
  // single set. Valid until the next Execute or layout.
  const SQLUSMALLINT* ParamStatus(size_t& first, size_t& count) const noexcept;

  void CloseAndRelease() override;

 private:
  SQLRETURN PutLongParams(size_t row);
  void SetParamSetSize(SQLULEN n);
  // Raises the execution's error with the failing set's index; false when
  // an error handler swallowed it.
  bool RaiseExecuteError(SQLRETURN rc, size_t pos, size_t count);

  TODBCVariableList params_{*this, true};
  bool paramArrays_ = false;
  bool namesUnsupported_ = false;
  SQLULEN paramSetSize_ = 1;
  size_t processed_ = 0;
  size_t statusFirst_ = 0;  // the last array call: buffer row of its first set
  size_t statusCount_ = 0;  // and its sets (0: a single set)
  bool arrayCountIsLastSet_ = false;
};

class TODBCMetaInfoStatement : public TODBCStatementBase {
 public:
  using TODBCStatementBase::TODBCStatementBase;
  // Empty arguments pass as null pointers. Each marks the statement open.
  void Tables(const std::string& catalog, const std::string& schema, const std::string& table,
              const std::string& types);
  void Columns(const std::string& catalog, const std::string& schema, const std::string& table,
               const std::string& column);
  void PrimaryKeys(const std::string& catalog, const std::string& schema, const std::string& table);
  void Procedures(const std::string& catalog, const std::string& schema, const std::string& proc);
  void ProcedureColumns(const std::string& catalog, const std::string& schema,
                        const std::string& proc, const std::string& column);
  void Statistics(const std::string& catalog, const std::string& schema, const std::string& table,
                  bool uniqueOnly);
};

// Describes result column `position` for fetching: reads its description
// and attributes, maps its SQL type (column table), picks the target type
// (the source type for catalog queries, with wide texts read as 8-bit; else
// the format options' map rules) and the bound SQL type, buffer type and C
// type. `var` stays nullptr.
TQKODBCVarInfoRec ODBCDescribeColumn(TODBCStatementBase& stmt, SQLUSMALLINT position,
                                     const TQKFormatOptionValues& fmt, bool catalog,
                                     TQKRDBMSKind kind);
// False when the column is not fetched with these fetch items (large
// objects without fiBlobs, nested sets and cursors without fiDetails).
bool ODBCColumnFetched(const TQKODBCVarInfoRec& info, TQKFetchItems items) noexcept;

}  // namespace qk
