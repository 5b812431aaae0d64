#include "phys/odbc/nzQKPhysODBCStatement.h"

#include <algorithm>
#include <cstring>

#include "dats/nzQKDatSManager.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

const std::vector<std::string> kComponents{"Phys", "ODBC"};

bool Succeeded(SQLRETURN rc) noexcept { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

SQLLEN TerminatorOf(SQLSMALLINT c) noexcept {
  return c == SQL_C_CHAR ? 1 : c == SQL_C_WCHAR ? 2 : 0;
}

// The first piece of a long value: large enough that most values of a few
// kilobytes come in one call, small enough to cost nothing per cell.
constexpr size_t kFirstPiece = 32768;
// The first piece of a long value going to storage: what it holds is copied
// once more, the rest is read straight into the value's storage block.
constexpr size_t kFirstStorePiece = 4096;

// An empty argument of a catalog function is a null pointer.
SQLCHAR* Arg(const std::string& s) noexcept {
  return s.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
}
SQLSMALLINT ArgLen(const std::string& s) noexcept { return s.empty() ? 0 : SQL_NTS; }

}  // namespace

// ---------------------------------------------------------------------------
// TODBCStatementBase
// ---------------------------------------------------------------------------

TODBCStatementBase::TODBCStatementBase(TODBCConnection& connection, IQKUnknown* owner)
    : TODBCHandle(SQL_HANDLE_STMT, connection.Lib(), &connection, owner), conn_(connection) {
  Allocate();
}

TODBCCommandStatement::TODBCCommandStatement(TODBCConnection& connection, IQKUnknown* owner)
    : TODBCStatementBase(connection, owner),
      // psqlODBC answers SQLRowCount of an array with the last set's count.
      arrayCountIsLastSet_(QKUpperAscii(connection.DriverName()).rfind("PSQLODBC", 0) == 0) {}

TODBCStatementBase::~TODBCStatementBase() {
  // The variables go before the handle (freed by the base): the driver never
  // writes into freed buffers because the handle's bindings die with it.
  cols_.Clear();
  FreeHandle();
}

SQLULEN TODBCStatementBase::GetIntAttr(SQLINTEGER attr) {
  SQLULEN v = 0;  // a pointer-sized slot; 32-bit attributes fill its low half
  if (!Check(Fns().SQLGetStmtAttr(Handle(), attr, &v, 0, nullptr))) return 0;
  return v;
}

std::string TODBCStatementBase::GetStrAttr(SQLINTEGER attr) {
  char buf[512] = {};
  SQLINTEGER len = 0;
  if (!Check(Fns().SQLGetStmtAttr(Handle(), attr, buf, SQLINTEGER(sizeof buf), &len))) return {};
  if (len < 0) return {};
  return std::string(buf, strnlen(buf, std::min<size_t>(size_t(len), sizeof buf - 1)));
}

void TODBCStatementBase::SetAttr(SQLINTEGER attr, SQLPOINTER value, bool isString) {
  Check(Fns().SQLSetStmtAttr(Handle(), attr, value, isString ? SQL_NTS : 0));
}

bool TODBCStatementBase::TrySetStmtAttr(SQLINTEGER attr, SQLULEN value) {
  SQLRETURN rc = Fns().SQLSetStmtAttr(Handle(), attr, reinterpret_cast<SQLPOINTER>(value), 0);
  if (!Succeeded(rc)) return false;
  SQLULEN back = 0;
  if (!Succeeded(Fns().SQLGetStmtAttr(Handle(), attr, &back, 0, nullptr))) return false;
  return back == value;
}

SQLSMALLINT TODBCStatementBase::ColumnCount() {
  SQLSMALLINT n = 0;
  if (!Check(Fns().SQLNumResultCols(Handle(), &n))) return 0;
  return n;
}

TODBCSelectItem TODBCStatementBase::Describe(SQLUSMALLINT position) {
  if (maxNameLen_ < 0) maxNameLen_ = SQLSMALLINT(conn_.InfoSmallInt(SQL_MAX_COLUMN_NAME_LEN));
  // 0 means the driver sets no limit.
  SQLSMALLINT size = SQLSMALLINT(std::max<int>(maxNameLen_ > 0 ? maxNameLen_ : 256, 128) + 1);
  TODBCSelectItem it;
  it.position = position;
  std::string name(size_t(size), '\0');
  SQLSMALLINT len = 0;
  if (!Check(Fns().SQLDescribeCol(Handle(), position, reinterpret_cast<SQLCHAR*>(name.data()), size,
                                  &len, &it.sqlType, &it.columnSize, &it.decimalDigits,
                                  &it.nullable)))
    return it;
  // A full buffer means the name may have been cut: some drivers report the
  // cut length, not the name's. Ask again with more room until it fits.
  while (len >= size - 1 && size < 32767) {
    size = SQLSMALLINT(std::min<int>(std::max<int>(len + 1, size * 2), 32767));
    name.assign(size_t(size), '\0');
    SQLSMALLINT len2 = 0;
    if (!Check(Fns().SQLDescribeCol(Handle(), position, reinterpret_cast<SQLCHAR*>(name.data()),
                                    size, &len2, &it.sqlType, &it.columnSize, &it.decimalDigits,
                                    &it.nullable)))
      return it;
    len = len2;
  }
  name.resize(strnlen(name.data(), std::min<size_t>(size_t(std::max<SQLSMALLINT>(len, 0)), name.size())));
  it.name = std::move(name);
  return it;
}

SQLLEN TODBCStatementBase::ColAttribute(SQLUSMALLINT position, SQLUSMALLINT field, bool* ok) {
  SQLLEN v = 0;
  SQLRETURN rc = Fns().SQLColAttribute(Handle(), position, field, nullptr, 0, nullptr, &v);
  if (ok) {
    *ok = Succeeded(rc);
    return *ok ? v : 0;
  }
  if (!Check(rc)) return 0;
  return v;
}

std::string TODBCStatementBase::CursorName() {
  SQLSMALLINT size = 0;
  try {
    size = SQLSMALLINT(conn_.InfoSmallInt(SQL_MAX_CURSOR_NAME_LEN));
  } catch (const EQKError&) {
  }
  if (size <= 0) size = 128;
  std::string buf(size_t(size) + 1, '\0');
  SQLSMALLINT len = 0;
  SQLRETURN rc = Fns().SQLGetCursorName(Handle(), reinterpret_cast<SQLCHAR*>(buf.data()),
                                        SQLSMALLINT(buf.size()), &len);
  if (!Succeeded(rc)) return {};
  buf.resize(strnlen(buf.data(), std::min<size_t>(size_t(std::max<SQLSMALLINT>(len, 0)), buf.size())));
  return buf;
}

TODBCVariable& TODBCStatementBase::AddColumn(SQLUSMALLINT position, SQLSMALLINT sqlType,
                                             SQLLEN columnSize, SQLSMALLINT cType,
                                             SQLSMALLINT decimalDigits) {
  TODBCVariable& v = cols_.Add();
  v.SetPosition(position);
  v.SetSQLType(sqlType);
  v.SetCType(cType);
  v.SetColumnSize(columnSize < 0 ? 0 : SQLULEN(columnSize));
  v.SetDecimalDigits(decimalDigits);
  return v;
}

void TODBCStatementBase::LayoutColumns(size_t rows) {
  rows = std::max<size_t>(rows, 1);
  if (cols_.Buffer() && cols_.Buffer()->Rows() == rows) return;
  cols_.buffer_.reset();
  hasLong_ = mayOverflow_ = false;
  for (size_t i = 0; i < cols_.Count(); ++i) {
    TODBCVariable& v = cols_[i];
    v.Compute();
    if (v.IsLong()) hasLong_ = true;
    else if (v.CType() == SQL_C_CHAR || v.CType() == SQL_C_WCHAR || v.CType() == SQL_C_BINARY)
      mayOverflow_ = true;
  }
  auto buf = std::make_unique<TODBCPageBuffer>(cols_, rows);
  SetStmtAttr(SQL_ATTR_ROW_BIND_TYPE, SQL_BIND_BY_COLUMN);
  // Long values are read one row per fetch: positioning inside a block
  // (SQLSetPos) is refused by some drivers that claim it (SQLite) and makes
  // others skip rows (MariaDB).
  blockFetch_ = rows > 1 && !hasLong_ && TrySetStmtAttr(SQL_ATTR_ROW_ARRAY_SIZE, rows);
  if (!blockFetch_) TrySetStmtAttr(SQL_ATTR_ROW_ARRAY_SIZE, 1);
  rowArraySize_ = blockFetch_ ? rows : 1;
  SetPtrAttribute(SQL_ATTR_ROW_STATUS_PTR, buf->Status());
  SetPtrAttribute(SQL_ATTR_ROWS_FETCHED_PTR, &buf->Count());
  cols_.buffer_ = std::move(buf);
  cols_.buffer_->BindAt(0);
}

size_t TODBCStatementBase::Fetch(SQLLEN rowsWanted) {
  ClearInfo();
  if (rowsWanted == 0) return 0;
  if (!cols_.Buffer()) LayoutColumns(rowsWanted > 0 ? size_t(rowsWanted) : 1);
  TODBCPageBuffer& buf = *cols_.Buffer();
  const size_t want = rowsWanted < 0 ? buf.Rows() : std::min(buf.Rows(), size_t(rowsWanted));

  if (blockFetch_) {
    if (rowArraySize_ != want) {
      SetStmtAttr(SQL_ATTR_ROW_ARRAY_SIZE, want);
      rowArraySize_ = want;
    }
    buf.Count() = 0;
    SQLRETURN rc = Fns().SQLFetch(Handle());
    if (rc == SQL_NO_DATA) return 0;
    if (!Check(rc)) return 0;
    size_t n = std::min<size_t>(buf.Count(), want);
    if (n == 0) n = 1;  // a driver that succeeded without counting fetched one row
    if (rc == SQL_SUCCESS_WITH_INFO && mayOverflow_) ReadOverflows(n, want > 1);
    if (hasLong_)
      for (size_t r = 0; r < n; ++r) ReadLongValues(r, want > 1);
    return n;
  }

  // One row per call: the bound addresses move one row on for each. They
  // are moved back at the start of the next call, not at the end of this
  // one: some drivers (SQLite) write into a column bound while the cursor
  // stands on a row, which would overwrite row 0 before it is read.
  size_t i = 0;
  try {
    while (i < want) {
      if (buf.BoundRow() != i) buf.BindAt(i);
      SQLRETURN rc = Fns().SQLFetch(Handle());
      if (rc == SQL_NO_DATA) break;
      if (!Check(rc)) break;
      if (rc == SQL_SUCCESS_WITH_INFO && mayOverflow_) {
        for (size_t c = 0; c < cols_.Count(); ++c) {
          TODBCVariable& v = cols_[c];
          if (v.IsLong() || v.BufferLength() == 0) continue;
          SQLLEN ind = *v.Indicator(i);
          if (ind == SQL_NO_TOTAL || ind > v.BufferLength() - TerminatorOf(v.CType()))
            ReadLongValue(v, i);
        }
      }
      if (hasLong_) ReadLongValues(i, false);
      ++i;
      if (rowsWanted < 0) break;
    }
  } catch (...) {
    if (buf.BoundRow() != 0) {
      try {
        buf.BindAt(0);
      } catch (...) {
        // The original error is the one to report.
      }
    }
    throw;
  }
  buf.Count() = i;
  return i;
}

void TODBCStatementBase::ReadLongValues(size_t row, bool position) {
  if (position) SetPos(SQLSETPOSIROW(row + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE);
  for (size_t c = 0; c < cols_.Count(); ++c)
    if (cols_[c].IsLong()) ReadLongValue(cols_[c], row);
}

void TODBCStatementBase::ReadOverflows(size_t rows, bool position) {
  for (size_t r = 0; r < rows; ++r) {
    bool positioned = !position;
    for (size_t c = 0; c < cols_.Count(); ++c) {
      TODBCVariable& v = cols_[c];
      if (v.IsLong() || !v.Bound()) continue;
      const SQLSMALLINT ct = v.CType();
      if (ct != SQL_C_CHAR && ct != SQL_C_WCHAR && ct != SQL_C_BINARY) continue;
      SQLLEN ind = *v.Indicator(r);
      if (ind != SQL_NO_TOTAL && ind <= v.BufferLength() - TerminatorOf(ct)) continue;
      // The value did not fit its bound buffer: read it whole into the cell.
      if (!positioned) {
        SetPos(SQLSETPOSIROW(r + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE);
        positioned = true;
      }
      ReadLongValue(v, r);
    }
  }
}

void TODBCStatementBase::ReadLongValue(TODBCVariable& var, size_t row) {
  TODBCLongValue& cell = var.LongCell(row);
  SQLLEN* ind = var.Indicator(row);
  const SQLSMALLINT ct = var.CType();
  const size_t term = size_t(TerminatorOf(ct));
  // A long column whose values go to storage BLOBs reads its values
  // straight into storage blocks. Once it has read a value longer than the
  // first piece, each value is read at once into a block as long as the
  // longest before it (some drivers, PostgreSQL's, convert the whole value
  // on every call, so one call per value matters); before that the first
  // piece goes to the kept buffer and a longer value of reported length
  // gets a block of exactly that length for the rest. A block more than
  // twice as long as its value is copied to one of the value's length.
  // Values of unknown length grow their block by half; every other column
  // uses the cell's kept buffer.
  TQKDatSBlobCache* store = var.IsLong() ? var.BlockStore() : nullptr;
  var.FreeBlock(row);
  void* block = nullptr;
  bool exact = false;  // the block has the length the driver reported
  try {
    if (cell.capacity < kFirstPiece) cell.Reserve(kFirstPiece, 0);
    // Where the value goes: `cap` bytes at `base` (the terminator included).
    char* base = cell.data.get();
    size_t cap = store ? kFirstStorePiece : cell.capacity;
    if (store && var.BlockHint() > kFirstStorePiece) {
      cap = var.BlockHint();
      // Two bytes more than the driver may fill: room for the storage's
      // terminator whatever the column's character size.
      block = store->Alloc(cap + 2);
      base = static_cast<char*>(block);
    }
    size_t got = 0;
    for (;;) {
      const size_t avail = cap - got;
      SQLLEN n = 0;
      SQLRETURN rc = Fns().SQLGetData(Handle(), var.Position(), ct, base + got, SQLLEN(avail), &n);
      if (rc == SQL_NO_DATA) break;
      if (!Succeeded(rc)) {
        if (!Check(rc)) {  // swallowed: the cell is NULL
          if (block) store->Free(block);
          cell.length = 0;
          *ind = SQL_NULL_DATA;
          return;
        }
      }
      if (n == SQL_NULL_DATA) {
        if (block) store->Free(block);
        cell.length = 0;
        *ind = SQL_NULL_DATA;
        return;
      }
      const size_t room = avail - term;
      if (n != SQL_NO_TOTAL && n >= 0 && size_t(n) <= room) {
        got += size_t(n);  // the rest fitted
        break;
      }
      if (rc == SQL_SUCCESS) {
        // Complete although the length did not say so.
        got += term ? strnlen(base + got, room) : room;
        break;
      }
      // More data: this call filled the room (less the terminator it wrote).
      got += room;
      const bool known = n != SQL_NO_TOTAL && n >= 0;
      if (store && (known || block)) {
        // Into a storage block: exactly as long as the driver says (the
        // first piece copied over once), or half as long again when a
        // driver's length fell short.
        size_t need = known ? got + (size_t(n) - room) + term : cap * 2;
        if (block && (!known || exact)) need = std::max(need, cap + cap / 2);
        need = std::max(need, got + term + 1);
        void* nb = store->Alloc(need + 2);
        std::memcpy(nb, base, got);
        if (block) store->Free(block);
        block = nb;
        exact = known;
        base = static_cast<char*>(block);
        cap = need;
        continue;
      }
      // Into the kept buffer (every value here that is not going to
      // storage, and values of unknown length).
      if (!block && base == cell.data.get() && cap < cell.capacity) {
        cap = cell.capacity;  // the first piece was shorter than the buffer
        if (cap - got > term + 1) continue;
      }
      const size_t need = n == SQL_NO_TOTAL ? cell.capacity * 2 : got + (size_t(n) - room) + term;
      cell.Reserve(std::max(need, got + term + 1), got);
      base = cell.data.get();
      cap = cell.capacity;
    }
    if (block) {
      var.SetBlockHint(std::max(var.BlockHint(), got + term));
      if ((got + term) * 2 < cap) {
        // Much shorter than its block: the storage keeps a copy of the
        // value's length.
        void* nb = store->Alloc(got + term + 2);
        std::memcpy(nb, base, got);
        store->Free(block);
        block = nb;
        base = static_cast<char*>(block);
      }
    }
    if (term) {
      if (!block) {
        cell.Reserve(got + term, got);
        base = cell.data.get();
      }
      std::memset(base + got, 0, term);
    }
    cell.block = block;
    cell.length = got;
    *ind = SQLLEN(got);
  } catch (...) {
    // The value buffers go first, then the cell is NULL.
    if (block) store->Free(block);
    cell.Free();
    *ind = SQL_NULL_DATA;
    throw;
  }
}

bool TODBCStatementBase::NextResultSet() {
  ClearInfo();
  SQLRETURN rc = Fns().SQLMoreResults(Handle());
  switch (rc) {
    case SQL_SUCCESS: return ColumnCount() > 0;
    case SQL_SUCCESS_WITH_INFO: {
      SQLSMALLINT n = ColumnCount();
      Check(rc);
      return n > 0;
    }
    case SQL_NEED_DATA:
    case SQL_NO_DATA: return false;
    default:
      // A later statement of a batch failed: that is an error, not the end.
      Check(rc);
      return false;
  }
}

void TODBCStatementBase::Close() {
  open_ = false;
  Check(Fns().SQLFreeStmt(Handle(), SQL_CLOSE));
}

void TODBCStatementBase::Unbind() {
  Check(Fns().SQLFreeStmt(Handle(), SQL_UNBIND));
  cols_.Clear();
}

void TODBCStatementBase::Cancel() { Check(Fns().SQLCancel(Handle())); }

void TODBCStatementBase::SetPos(SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lock) {
  Check(Fns().SQLSetPos(Handle(), row, operation, lock));
}

void TODBCStatementBase::CloseAndRelease() {
  ClearInfo();
  Close();
  Unbind();
}

// ---------------------------------------------------------------------------
// TODBCCommandStatement
// ---------------------------------------------------------------------------

TODBCCommandStatement::~TODBCCommandStatement() { params_.Clear(); }

void TODBCCommandStatement::Prepare(const std::string& text) {
  ClearInfo();
  Connection().SetLastCommandText(text);
  Check(Fns().SQLPrepare(Handle(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())),
                         SQL_NTS));
}

TODBCVariable& TODBCCommandStatement::AddParam(SQLUSMALLINT position, SQLSMALLINT kind,
                                               SQLSMALLINT sqlType, SQLULEN columnSize,
                                               SQLSMALLINT decimalDigits, SQLSMALLINT cType,
                                               std::string name) {
  TODBCVariable& v = params_.Add();
  v.SetPosition(position);
  v.SetKind(kind);
  v.SetSQLType(sqlType);
  v.SetCType(cType);
  v.SetColumnSize(columnSize);
  v.SetDecimalDigits(decimalDigits);
  v.SetName(std::move(name));
  return v;
}

bool TODBCCommandStatement::DetectParamArrays(SQLULEN size) {
  if (size <= 1) {
    paramArrays_ = false;
    return false;
  }
  paramArrays_ = TrySetStmtAttr(SQL_ATTR_PARAMSET_SIZE, size);
  if (paramArrays_) {
    paramSetSize_ = size;
  } else {
    TrySetStmtAttr(SQL_ATTR_PARAMSET_SIZE, 1);
    paramSetSize_ = 1;
  }
  return paramArrays_;
}

void TODBCCommandStatement::SetParamSetSize(SQLULEN n) {
  SetStmtAttr(SQL_ATTR_PARAMSET_SIZE, n);
  paramSetSize_ = n;
}

void TODBCCommandStatement::LayoutParams(size_t rows, bool force) {
  rows = std::max<size_t>(rows, 1);
  if (!force && params_.Buffer() && params_.Buffer()->Rows() == rows) return;
  const bool first = !params_.Buffer();
  if (!first) {
    // A new layout moves every buffer: the driver's bindings go before the
    // old buffers do (MariaDB's driver otherwise reads a freed buffer at
    // the next execution), and every variable is bound afresh below.
    Check(Fns().SQLFreeStmt(Handle(), SQL_RESET_PARAMS));
  }
  params_.buffer_.reset();
  auto buf = std::make_unique<TODBCPageBuffer>(params_, rows);
  if (paramArrays_) {
    SetStmtAttr(SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN);
    if (paramSetSize_ != rows) SetParamSetSize(rows);
    SetPtrAttribute(SQL_ATTR_PARAM_STATUS_PTR, buf->Status());
  }
  SetPtrAttribute(SQL_ATTR_PARAMS_PROCESSED_PTR, &buf->Count());
  params_.buffer_ = std::move(buf);
  for (size_t i = 0; i < params_.Count(); ++i) {
    TODBCVariable& v = params_[i];
    const SQLSMALLINT ct = v.CType();
    // Output-only texts and binaries get their size from the first values.
    if (first && v.Kind() == QK_ODBC_VAR_OUTPUT &&
        (ct == SQL_C_CHAR || ct == SQL_C_WCHAR || ct == SQL_C_BINARY))
      continue;
    RebindParam(v);
  }
}

void TODBCCommandStatement::RebindParam(TODBCVariable& var) {
  const bool wasBound = var.Bound();
  TODBCPageBuffer* buf = params_.Buffer();
  var.Bind(buf ? buf->BoundRow() : 0);
  if (wasBound || !var.Bound() || var.Name().empty() || namesUnsupported_) return;
  // Named binding: the name goes into the implementation descriptor's record.
  SQLHDESC ipd = SQL_NULL_HDESC;
  if (!Check(Fns().SQLGetStmtAttr(Handle(), SQL_ATTR_IMP_PARAM_DESC, &ipd, 0, nullptr))) return;
  SQLRETURN rc = Fns().SQLSetDescField(ipd, SQLSMALLINT(var.Position()), SQL_DESC_NAME,
                                       const_cast<char*>(var.Name().c_str()), SQL_NTS);
  if (Succeeded(rc)) return;
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR msg[512] = {};
  SQLSMALLINT len = 0;
  Fns().SQLGetDiagRec(SQL_HANDLE_DESC, ipd, 1, state, &native, msg, SQLSMALLINT(sizeof msg), &len);
  const std::string st(reinterpret_cast<const char*>(state), strnlen(reinterpret_cast<const char*>(state), 5));
  if (st == "HYC00" || st == "HY091" || st == "HY092" || st == "IM001") {
    // The driver cannot name parameters: they bind by position.
    namesUnsupported_ = true;
    return;
  }
  const std::string text(reinterpret_cast<const char*>(msg),
                         strnlen(reinterpret_cast<const char*>(msg), sizeof msg - 1));
  auto e = std::make_unique<EODBCNativeException>(QKErrorPrefix(kComponents) + text);
  e->SetReturnCode(rc);
  std::string formatted;
  QKFormat("SQL state: %s. Native error: %d. Error message: \r\n%s", {st, int32_t(native), text},
           formatted);
  e->Append(TQKDBError(1, -1, dkOther, std::string(), std::move(formatted), native));
  if (QKRaiseThrough(Owner(), std::move(e))) return;
}

SQLRETURN TODBCCommandStatement::PutLongParams(size_t row) {
  SQLPOINTER token = nullptr;
  SQLRETURN rc = Fns().SQLParamData(Handle(), &token);
  while (rc == SQL_NEED_DATA) {
    const SQLUSMALLINT pos = SQLUSMALLINT(reinterpret_cast<uintptr_t>(token));
    TODBCVariable* var = nullptr;
    for (size_t i = 0; i < params_.Count() && !var; ++i)
      if (params_[i].Position() == pos) var = &params_[i];
    if (!var) return SQL_ERROR;
    TODBCLongValue& cell = var->LongCell(row);
    static char empty = 0;
    if (!Check(Fns().SQLPutData(Handle(), cell.data ? cell.data.get() : &empty, SQLLEN(cell.length))))
      return SQL_ERROR;
    rc = Fns().SQLParamData(Handle(), &token);
  }
  return rc;
}

bool TODBCCommandStatement::RaiseExecuteError(SQLRETURN rc, size_t pos, size_t count) {
  std::unique_ptr<EODBCNativeException> e = BuildException(rc);
  TODBCPageBuffer* buf = params_.Buffer();
  // Which set failed, and how many completed before it. -1: not known.
  int64_t failed = 0;
  size_t completed = 0;
  if (buf && count > 1) {
    const SQLUSMALLINT* st = buf->Status();
    size_t firstError = count, errors = 0;
    bool statusWritten = false, statusValid = true;
    for (size_t i = 0; i < count; ++i) {
      switch (st[i]) {
        case SQL_PARAM_ERROR:
          ++errors;
          if (firstError == count) firstError = i;
          statusWritten = true;
          break;
        case SQL_PARAM_SUCCESS:
        case SQL_PARAM_SUCCESS_WITH_INFO:
        case SQL_PARAM_DIAG_UNAVAILABLE: statusWritten = true; break;
        case SQL_PARAM_UNUSED: break;
        default: statusValid = false; break;
      }
    }
    const SQLULEN reported = buf->Count();
    if (statusValid && statusWritten && firstError < count && errors < count) {
      failed = int64_t(firstError);  // the sets before it succeeded
      completed = firstError;
    } else if (statusValid && statusWritten && errors == count) {
      failed = -1;  // the driver failed the whole array at once (one transaction)
    } else if (statusValid && !statusWritten && reported > 0 && reported < count) {
      // No statuses: the count says how many sets completed.
      failed = int64_t(reported);
      completed = reported;
    } else {
      failed = -1;
    }
  }
  processed_ += completed;
  if (e->ErrorCount() > 0) e->Errors(0).rowIndex = failed < 0 ? -1 : int32_t(int64_t(pos) + failed);
  return !QKRaiseThrough(Owner(), std::move(e));  // false: swallowed, the caller stops
}

const SQLUSMALLINT* TODBCCommandStatement::ParamStatus(size_t& first, size_t& count) const noexcept {
  TODBCPageBuffer* buf = params_.Buffer();
  first = statusFirst_;
  count = statusCount_;
  if (!buf || count == 0 || count > buf->Rows()) return nullptr;
  return buf->Status();
}

SQLLEN TODBCCommandStatement::Execute(size_t times, size_t offset, const std::string* text,
                                      bool raiseOnNoData, bool countRows) {
  ClearInfo();
  processed_ = 0;
  statusCount_ = 0;
  times = std::max<size_t>(times, 1);
  if (params_.Count() > 0 && !params_.Buffer()) LayoutParams(paramArrays_ ? times : 1);
  TODBCPageBuffer* buf = params_.Buffer();
  if (offset >= times) return 0;  // no set left to run
  if (buf && times > buf->Rows()) {  // more sets than the buffer holds
    if (QKRaiseError(Owner(), kComponents, {}, ecODBCDataTooLarge)) return 0;
  }
  // Parameters left unbound at the first layout are bound now.
  for (size_t i = 0; buf && i < params_.Count(); ++i)
    if (!params_[i].Bound() && params_[i].SQLType() != QK_SQL_CURSOR_REF) RebindParam(params_[i]);

  bool arrays = buf && paramArrays_ && times - offset > 1;
  SQLLEN total = 0;
  bool known = false;
  size_t pos = offset;
  auto restore = [&]() noexcept {
    if (!buf || buf->BoundRow() == 0) return;
    try {
      buf->BindAt(0);
    } catch (...) {
      // The statement's own error is the one to report.
    }
  };
  try {
    do {
      const size_t count = arrays ? times - pos : 1;
      if (buf && buf->BoundRow() != pos) buf->BindAt(pos);
      if (buf && paramArrays_ && paramSetSize_ != count) SetParamSetSize(count);
      if (buf) {
        buf->Count() = 0;
        if (count > 1) std::fill_n(buf->Status(), count, SQLUSMALLINT(SQL_PARAM_UNUSED));
      }
      statusFirst_ = pos;
      statusCount_ = buf && paramArrays_ && count > 1 ? count : 0;
      SQLRETURN rc =
          text ? Fns().SQLExecDirect(Handle(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(text->c_str())), SQL_NTS)
               : Fns().SQLExecute(Handle());
      if (rc == SQL_NEED_DATA) rc = PutLongParams(pos);
      if (rc == SQL_SUCCESS_WITH_INFO) {
        if (!Check(rc)) break;
      } else if (rc != SQL_SUCCESS && !(rc == SQL_NO_DATA && !raiseOnNoData)) {
        restore();
        RaiseExecuteError(rc, pos, count);
        return known ? total : -1;  // swallowed
      }
      SQLLEN rows = -1;
      if (rc != SQL_NO_DATA && countRows && !Check(Fns().SQLRowCount(Handle(), &rows))) break;
      if (rc == SQL_NO_DATA) rows = 0;
      size_t done = 1;
      if (arrays) {
        const SQLULEN p = buf->Count();
        if (p == 0) {
          // Nothing reported: the driver ran the first set only (it has no
          // arrays); the rest go one by one.
          arrays = false;
        } else {
          done = std::min<size_t>(p, count);
        }
      }
      if (rows == -1 && buf && buf->Count() > 0) rows = SQLLEN(buf->Count());
      // A driver that counts only the last set of an array cannot tell.
      if (arrayCountIsLastSet_ && count > 1) rows = -1;
      if (rows >= 0) {
        total += rows;
        known = true;
      }
      processed_ += done;
      pos += done;
    } while (buf && pos < times);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  SetOpen(true);
  return known ? total : -1;
}

void TODBCCommandStatement::CloseAndRelease() {
  TODBCStatementBase::CloseAndRelease();
  Check(Fns().SQLFreeStmt(Handle(), SQL_RESET_PARAMS));
  params_.Clear();
  paramSetSize_ = 1;
  Connection().SetLastCommandText({});
}

// ---------------------------------------------------------------------------
// TODBCMetaInfoStatement
// ---------------------------------------------------------------------------

void TODBCMetaInfoStatement::Tables(const std::string& catalog, const std::string& schema,
                                    const std::string& table, const std::string& types) {
  ClearInfo();
  SetOpen(true);
  Check(Fns().SQLTables(Handle(), Arg(catalog), ArgLen(catalog), Arg(schema), ArgLen(schema),
                        Arg(table), ArgLen(table), Arg(types), ArgLen(types)));
}

void TODBCMetaInfoStatement::Columns(const std::string& catalog, const std::string& schema,
                                     const std::string& table, const std::string& column) {
  ClearInfo();
  SetOpen(true);
  Check(Fns().SQLColumns(Handle(), Arg(catalog), ArgLen(catalog), Arg(schema), ArgLen(schema),
                         Arg(table), ArgLen(table), Arg(column), ArgLen(column)));
}

void TODBCMetaInfoStatement::PrimaryKeys(const std::string& catalog, const std::string& schema,
                                         const std::string& table) {
  ClearInfo();
  SetOpen(true);
  Check(Fns().SQLPrimaryKeys(Handle(), Arg(catalog), ArgLen(catalog), Arg(schema), ArgLen(schema),
                             Arg(table), ArgLen(table)));
}

void TODBCMetaInfoStatement::Procedures(const std::string& catalog, const std::string& schema,
                                        const std::string& proc) {
  ClearInfo();
  SetOpen(true);
  Check(Fns().SQLProcedures(Handle(), Arg(catalog), ArgLen(catalog), Arg(schema), ArgLen(schema),
                            Arg(proc), ArgLen(proc)));
}

void TODBCMetaInfoStatement::ProcedureColumns(const std::string& catalog, const std::string& schema,
                                              const std::string& proc, const std::string& column) {
  ClearInfo();
  SetOpen(true);
  Check(Fns().SQLProcedureColumns(Handle(), Arg(catalog), ArgLen(catalog), Arg(schema),
                                  ArgLen(schema), Arg(proc), ArgLen(proc), Arg(column),
                                  ArgLen(column)));
}

void TODBCMetaInfoStatement::Statistics(const std::string& catalog, const std::string& schema,
                                        const std::string& table, bool uniqueOnly) {
  ClearInfo();
  SetOpen(true);
  Check(Fns().SQLStatistics(Handle(), Arg(catalog), ArgLen(catalog), Arg(schema), ArgLen(schema),
                            Arg(table), ArgLen(table),
                            SQLUSMALLINT(uniqueOnly ? SQL_INDEX_UNIQUE : SQL_INDEX_ALL), 0));
}

// ---------------------------------------------------------------------------
// Describing result columns
// ---------------------------------------------------------------------------

TQKODBCVarInfoRec ODBCDescribeColumn(TODBCStatementBase& stmt, SQLUSMALLINT position,
                                     const TQKFormatOptionValues& fmt, bool catalog,
                                     TQKRDBMSKind kind) {
  TODBCSelectItem it = stmt.Describe(position);
  TQKODBCVarInfoRec r;
  r.name = it.name;
  r.position = position;
  r.columnSize = it.columnSize;
  r.decimalDigits = it.decimalDigits;
  r.nativeSQLType = it.sqlType;
  r.direction = QK_ODBC_VAR_COLUMN;
  if (it.nullable == SQL_NULLABLE) r.attrs.Include(caAllowNull);
  bool ok = false;
  if (stmt.ColAttribute(position, SQL_DESC_AUTO_UNIQUE_VALUE, &ok) == 1 && ok)
    r.attrs.Include(caAutoInc).Include(caAllowNull);
  if (stmt.ColAttribute(position, SQL_DESC_UPDATABLE, &ok) == SQL_ATTR_READONLY && ok)
    r.attrs.Include(caReadOnly);
  if (stmt.ColAttribute(position, SQL_DESC_ROWVER, &ok) == 1 && ok) r.attrs.Include(caRowVersion);

  // SQLite keeps binary values of any length whatever a column declares; its
  // driver reports BLOB columns as short fixed binary, which would cut longer
  // values off (or fail to read them): they are long binary here.
  SQLSMALLINT sqlType = it.sqlType;
  if (kind == rkSQLite && (sqlType == SQL_BINARY || sqlType == SQL_VARBINARY)) sqlType = SQL_LONGVARBINARY;
  const TODBCColumnType ct = ODBCColumnType(sqlType, SQLLEN(it.columnSize), it.decimalDigits,
                                            fmt.MaxBcdPrecision, fmt.MaxBcdScale);
  r.attrs.Exclude(caSearchable).Exclude(caFixedLen).Exclude(caBlobData);
  r.attrs = r.attrs | ct.attrs;
  r.size = ct.size;
  r.precision = ct.precision;
  r.scale = ct.scale;
  TQKDataType src = ct.dataType;
  if ((src == dtBCD || src == dtFmtBCD) &&
      stmt.ColAttribute(position, SQL_DESC_FIXED_PREC_SCALE, &ok) == SQL_TRUE && ok)
    src = dtCurrency;
  if (stmt.ColAttribute(position, SQL_DESC_UNSIGNED, &ok) == SQL_TRUE && ok) {
    switch (src) {
      case dtSByte: src = dtByte; break;
      case dtInt16: src = dtUInt16; break;
      case dtInt32: src = dtUInt32; break;
      case dtInt64: src = dtUInt64; break;
      default: break;
    }
  }
  r.sourceType = src;
  if (catalog)
    r.targetType = src == dtWideString ? dtAnsiString : src;
  else
    r.targetType = fmt.ResolveDataType(src, r.size, r.precision, r.scale, mdSourceToTarget);

  TQKDataType bindAs = r.targetType == dtCurrency ? dtBCD : r.targetType;
  SQLSMALLINT bound = ODBCSQLTypeOf(bindAs, kind);
  if (r.targetType == src || bound == QK_ODBC_NO_TYPE) bound = sqlType;
  r.boundSQLType = bound;
  TQKDataType bufType = ODBCColumnType(bound, SQLLEN(it.columnSize), it.decimalDigits,
                                       fmt.MaxBcdPrecision, fmt.MaxBcdScale)
                            .dataType;
  if (bufType == dtFmtBCD && r.targetType == dtBCD) bufType = dtBCD;
  r.bufferType = bufType;
  return r;
}

bool ODBCColumnFetched(const TQKODBCVarInfoRec& info, TQKFetchItems items) noexcept {
  const TQKDataType t = info.targetType;
  if (t >= dtBlob && t <= dtHBFile && !items.Has(fiBlobs)) return false;
  if ((t == dtRowSetRef || t == dtCursorRef) && !items.Has(fiDetails)) return false;
  if (info.nativeSQLType == QK_SQL_SS_VARIANT && !items.Has(fiBlobs)) return false;
  return true;
}

}  // namespace qk
