// The ODBC command: prepare, parameters, execute, open, fetch into storage
// and catalog calls.
#include "phys/odbc/nzQKPhysODBCCommand.h"

#include <algorithm>
#include <cstring>

#include "phys/nzQKPhysConnection.h"
#include "phys/odbc/nzQKPhysODBCDriverBase.h"
#include "phys/odbc/nzQKPhysODBCTypes.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanParam.h"
#include "stan/nzQKStanUtil.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

const std::vector<std::string> kPhysPath = {"Phys", "ODBC"};

// The largest number of bytes one character of UTF-8 text takes.
constexpr SQLULEN kUtf8Bytes = 4;
// Texts bound as UTF-8 are given room for every character in its widest
// form, up to this many bytes (larger values are read whole into the
// cell's kept buffer when they come).
constexpr SQLULEN kUtf8RoomCap = 8000;

bool IsStoredProc(TQKPhysCommandKind k) noexcept {
  return k == skStoredProc || k == skStoredProcWithCrs || k == skStoredProcNoCrs;
}

// The raw value type a fixed-width C type holds (dtUnknown: not direct).
TQKDataType DirectType(SQLSMALLINT cType) noexcept {
  switch (cType) {
    case SQL_C_STINYINT: return dtSByte;
    case SQL_C_UTINYINT: return dtByte;
    case SQL_C_SSHORT: return dtInt16;
    case SQL_C_USHORT: return dtUInt16;
    case SQL_C_SLONG: return dtInt32;
    case SQL_C_ULONG: return dtUInt32;
    case SQL_C_SBIGINT: return dtInt64;
    case SQL_C_UBIGINT: return dtUInt64;
    case SQL_C_DOUBLE: return dtDouble;
    case SQL_C_GUID: return dtGUID;
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: return dtDateTimeStamp;
    default: return dtUnknown;
  }
}

// Input texts and bytes of no declared size are bound with room for their
// longest value, at least this many bytes (characters for UTF-16), and
// grow by half again when a longer value comes: a 10,000-row array of short
// texts then takes kilobytes, not the maximum string size per row.
constexpr SQLULEN kMinTextParamRoom = 64;

bool IsVarTextCType(SQLSMALLINT c) noexcept { return c == SQL_C_CHAR || c == SQL_C_WCHAR || c == SQL_C_BINARY; }

// The room `count` values take in a buffer of C type `cType`: bytes, or
// UTF-16 units for SQL_C_WCHAR (8-bit text then counts one unit a byte, an
// upper bound). Values of other kinds are converted to text on the way in;
// 64 is room for any of them.
size_t LongestParamValue(const TQKValue* cells, size_t count, SQLSMALLINT cType) {
  size_t longest = 0;
  for (size_t r = 0; r < count; ++r) {
    const TQKValue& c = cells[r];
    size_t n;
    switch (c.Kind()) {
      case vkNull:
      case vkUnassigned: continue;
      case vkString:
      case vkBytes: n = c.StrView().size(); break;
      case vkWideString: n = c.WideView().size() * (cType == SQL_C_WCHAR ? 1 : 3); break;
      default: n = 64; break;
    }
    longest = std::max(longest, n);
  }
  return longest;
}

// The cells of rows [first, first + count) of a parameter. Rows it does not
// have raise the parameter's own error.
const TQKValue* ParamCells(const TQKParam& p, size_t first, size_t count) {
  if (count > 0 && first + count > size_t(std::max(p.ArraySize(), 0))) (void)p.Cell(int32_t(first + count - 1));
  return p.Cells() + first;
}

}  // namespace

TQKPhysODBCCommand::TQKPhysODBCCommand(TQKPhysODBCConnectionBase& connection)
    : TQKPhysCommand(connection), oconn_(connection) {}

TQKPhysODBCCommand::~TQKPhysODBCCommand() {
  DropFetchPlan();
  stmt_.reset();
}

void TQKPhysODBCCommand::Fail() { oconn_.RethrowRedacted(); }

// ---------------------------------------------------------------------------
// Statement setup
// ---------------------------------------------------------------------------
void TQKPhysODBCCommand::SetupStatement(TODBCStatementBase& st, bool catalog) {
  const TQKFormatOptionValues fmt = FormatOptions()->Snapshot();
  st.InlineLimit = fmt.InlineDataSize > 0 ? fmt.InlineDataSize : 8000;
  st.TrimStrings = fmt.StrsTrim;
  st.EmptyAsNull = fmt.StrsEmpty2Null;
  st.MaxStringSize = fmt.MaxStringSize;
  defaultResultSet_ = false;
  if (catalog) return;
  // SQLite's driver copies a parameter text of a given length at every
  // execution; a terminated one it reads in place.
  st.DecimalTextNTS = oconn_.RDBMSKind() == rkSQLite;
  const TQKFetchOptionValues fo = FetchOptions()->Snapshot();
  // Under an exact row count one row more than the maximum must reach the
  // command, or "too many rows" could never show.
  if (fo.RecsMax >= 0) {
    SQLULEN maxRows = SQLULEN(fo.RecsMax) + (fo.Mode == fmExactRecsMax ? 1 : 0);
    if (maxRows > 0) st.TrySetStmtAttr(SQL_ATTR_MAX_ROWS, maxRows);
  }
  const TQKRDBMSKind kind = oconn_.RDBMSKind();
  // Statements that return no rows keep the driver's default cursor:
  // psqlODBC runs a parameter array under a static cursor one round trip
  // per set.
  switch (CommandKind()) {
    case skInsert:
    case skUpdate:
    case skDelete:
    case skCreate:
    case skAlter:
    case skDrop: return;
    default: break;
  }
  if (kind == rkMSSQL) {
    // Fetches that read every row take SQL Server's default result set (a
    // stream without a server cursor); others a server cursor. Escapes are
    // translated here already, so the driver need not scan for them.
    // A text whose result has a long column before an ordinary one always
    // takes the server cursor (see InternalOpen).
    const bool stream = (fo.Mode == fmAll || fo.Mode == fmExactRecsMax) && serverCursorText_ != CommandText();
    defaultResultSet_ = stream;
    st.TrySetStmtAttr(SQL_ATTR_CURSOR_TYPE, stream ? SQL_CURSOR_FORWARD_ONLY : SQL_CURSOR_STATIC);
    st.TrySetStmtAttr(SQL_ATTR_NOSCAN, SQL_NOSCAN_ON);
  } else if (kind != rkDB2 && kind != rkPostgreSQL) {
    // psqlODBC keeps its forward-only default: under a static cursor it
    // sends every execution of a prepared statement as a new simple query
    // (parsed and planned again at the server, 2-3x the time of a one-row
    // fetch), where forward-only binds the statement prepared once. It
    // reads the whole result into memory either way (no declare/fetch), and
    // the fetch here only moves forward.
    st.TrySetStmtAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC);
  }
  if (CommandKind() != skSelectForUpdate) st.TrySetStmtAttr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY);
}

// ---------------------------------------------------------------------------
// Prepare / Unprepare
// ---------------------------------------------------------------------------
void TQKPhysODBCCommand::InternalPrepare() {
  try {
    DropFetchPlan();
    DropArrayOutcome();
    cols_.clear();
    params_.clear();
    paramIndex_.clear();
    paramWriters_.clear();
    described_ = false;
    cursorClosed_ = true;
    paramArrays_ = hasLongParam_ = bindTimeLengths_ = arraysProbed_ = false;
    if (IsMetaInfo()) {
      auto st = std::make_unique<TODBCMetaInfoStatement>(oconn_.ODBCConnection(),
                                                         static_cast<IQKPhysCommand*>(this));
      catalog_ = st.get();
      cmd_ = nullptr;
      stmt_ = std::move(st);
      SetupStatement(*stmt_, true);
      return;
    }
    auto st = std::make_unique<TODBCCommandStatement>(oconn_.ODBCConnection(),
                                                      static_cast<IQKPhysCommand*>(this));
    cmd_ = st.get();
    catalog_ = nullptr;
    stmt_ = std::move(st);
    SetupStatement(*stmt_, false);
    firstExecution_ = true;
    if (IsStoredProc(CommandKind())) PrepareStoredProcCall();
    cmd_->Prepare(PreparedText());
    BuildParams();
  } catch (...) {
    Fail();
  }
}

void TQKPhysODBCCommand::InternalUnprepare() {
  DropFetchPlan();
  DropArrayOutcome();
  if (stmt_) {
    try {
      CloseCursor(false);
    } catch (...) {
      // The statement is freed below whatever the driver says.
    }
  }
  cols_.clear();
  params_.clear();
  paramIndex_.clear();
  paramWriters_.clear();
  cmd_ = nullptr;
  catalog_ = nullptr;
  stmt_.reset();
  described_ = false;
}

// ---------------------------------------------------------------------------
// Stored procedures
// ---------------------------------------------------------------------------
std::string TQKPhysODBCCommand::ProcCallName(IQKPhysConnectionMetadata& meta, const TQKPhysParsedName& pn) {
  const auto* rules = dynamic_cast<const TQKPhysConnectionMetadata*>(&meta);
  TQKPhysParsedName quoted = pn;
  for (std::string* part : {&quoted.catalog, &quoted.schema, &quoted.baseObject, &quoted.object}) {
    if (part->empty() || meta.UnquoteName(*part) != *part) continue;  // empty, or quoted as given
    if (!rules || !rules->IsPlainName(*part)) *part = meta.QuoteName(*part);
  }
  return meta.EncodeObjName(quoted, {}, nullptr);
}

void TQKPhysODBCCommand::PrepareStoredProcCall() {
  TQKPtr<IQKPhysConnectionMetadata> meta = oconn_.CreateMetadata();
  if (FetchOptions()->Items().Has(fiMeta)) DescribeStoredProcParams();
  // The call names the procedure as the client wrote it: each part keeps its
  // case and its quotes, and a part that is no plain identifier is quoted.
  // Folding the case here would miss a procedure on a server that compares
  // names case-sensitively (SQL Server with a binary collation), and
  // quoting a plain part would stop a server that folds names (PostgreSQL)
  // from finding it.
  const TQKPhysParsedName pn = meta->DecodeObjName(QKTrimBlanks(CommandText()), {}, nullptr);
  TQKParams& ps = Params();
  bool result = false;
  int32_t others = 0;
  for (int32_t i = 0; i < ps.Count(); ++i) {
    const TQKParam& p = ps.Items(i);
    if (!p.Active) continue;
    if (p.ParamType == ptResult) result = true;
    else ++others;
  }
  std::string text = result ? "{? = CALL " : "{CALL ";
  text += ProcCallName(*meta, pn);
  if (others > 0) {
    text += '(';
    for (int32_t i = 0; i < others; ++i) text += i ? ", ?" : "?";
    text += ')';
  }
  text += '}';
  SetPreparedText(std::move(text));
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
void TQKPhysODBCCommand::BuildParams() {
  TQKParams& ps = Params();
  if (ps.Count() == 0) return;
  const TQKFormatOptionValues fmt = FormatOptions()->Snapshot();
  const TQKRDBMSKind kind = oconn_.RDBMSKind();
  TQKPtr<IQKPhysConnectionMetadata> meta = oconn_.CreateMetadata();
  // Names go with stored procedure calls only: in ordinary statements the
  // markers are positional once the text is preprocessed.
  const bool byName = !ParamBindMode() && kind != rkMSSQL && IsStoredProc(CommandKind());
  const int32_t maxName = meta ? meta->MaxNameLength() : 0;
  int32_t arraySize = 1;
  SQLUSMALLINT position = 0;
  for (int32_t i = 0; i < ps.Count(); ++i) {
    TQKParam& p = ps.Items(i);
    if (!p.Active) continue;
    ++position;
    TQKODBCVarInfoRec r;
    // A return value has no name at the server ("Result" is the library's
    // own): it is bound by its position, the first marker of the call.
    if (byName && p.ParamType != ptResult) {
      r.name = p.Name;
      // A maximum of 0 (or less) means names of any length.
      if (maxName > 0 && int32_t(r.name.size()) > maxName) {
        std::string n = std::to_string(position);
        r.name = r.name.substr(0, size_t(std::max<int32_t>(maxName - int32_t(n.size()) - 1, 1))) + "_" + n;
      }
    }
    if (p.ParamType == ptUnknown) p.ParamType = ptInput;
    r.direction = ODBCParamDirection(p.ParamType);
    r.fieldType = p.DataType;
    if (p.DataType == ftUnknown && p.QKDataType == dtUnknown)
      QKThrowError(kPhysPath, {TQKFmtArg(p.Name)}, ecPhysParamTypeUnknown);
    TQKDataType src = p.QKDataType;
    uint32_t size = p.Size;
    int32_t prec = p.Precision, scale = p.NumericScale;
    if (src == dtUnknown) {
      TQKDataTypeDesc d = QKDataTypeOfFieldType(p.DataType, p.Size, p.Precision, p.NumericScale);
      src = d.DataType;
      if (d.Size) size = d.Size;
    }
    r.sourceType = src;
    TQKDataType target = fmt.ResolveDataType(src, size, prec, scale, mdTargetToSource);
    // Text goes to the driver as UTF-8 unless a map rule asks otherwise.
    if (target == src && target == dtWideString) target = dtAnsiString;
    if (target == src && target == dtWideMemo) target = dtMemo;
    if (target == dtCurrency) target = dtBCD;
    r.targetType = target;
    SQLSMALLINT sqlType = ODBCSQLTypeOf(target, kind);
    if (sqlType == QK_ODBC_NO_TYPE) QKThrowError(kPhysPath, {TQKFmtArg(p.Name)}, ecPhysParamMapping);
    r.boundSQLType = sqlType;
    TQKDataType buf = ODBCColumnType(sqlType, SQLLEN(size), SQLSMALLINT(scale), fmt.MaxBcdPrecision,
                                     fmt.MaxBcdScale).dataType;
    if (buf == dtFmtBCD && target == dtBCD) buf = dtBCD;
    if (buf == dtUnknown) buf = target;
    r.bufferType = buf;
    SQLULEN colSize = size;
    SQLSMALLINT digits = 0;
    if (target == dtBCD || target == dtFmtBCD) {
      colSize = SQLULEN(prec > 0 ? prec : int32_t(size));
      digits = SQLSMALLINT(scale);
    }
    if (ODBCIsCharSQLType(sqlType) && colSize > 0) colSize *= 1;  // sizes of texts count bytes
    const SQLSMALLINT cType = ODBCCTypeOf(buf);
    if (size == 0 && r.direction == SQL_PARAM_INPUT && IsVarTextCType(cType) && !ODBCIsLongSQLType(sqlType) &&
        !(cType == SQL_C_CHAR && ODBCIsNumericSQLType(sqlType))) {
      // No declared size: room for the values there are now (the first
      // execution grows it once when longer ones come).
      const size_t rows = size_t(std::max(p.ArraySize(), 1));
      colSize = std::max<SQLULEN>(LongestParamValue(ParamCells(p, 0, rows), rows, cType), kMinTextParamRoom);
    }
    r.columnSize = colSize;
    r.decimalDigits = digits;
    r.size = size;
    r.precision = prec;
    r.scale = scale;
    r.position = position;
    TODBCVariable& v = cmd_->AddParam(position, r.direction, sqlType, colSize, digits, cType, r.name);
    r.var = &v;
    if (v.IsLong()) hasLongParam_ = true;
    else if (kind == rkSQLite && cType == SQL_C_BINARY && r.direction != SQL_PARAM_OUTPUT) bindTimeLengths_ = true;
    paramWriters_.push_back(ODBCParamWriterOf(v));
    arraySize = std::max(arraySize, p.ArraySize());
    params_.push_back(std::move(r));
    paramIndex_.push_back(i);
  }
  if (params_.empty()) return;
  arraysProbed_ = arraySize > 1;
  paramArrays_ = !hasLongParam_ && !bindTimeLengths_ && kind != rkMSAccess && arraySize > 1 &&
                 cmd_->DetectParamArrays(SQLULEN(arraySize));
  cmd_->LayoutParams(paramArrays_ ? size_t(arraySize) : 1);
}

// Writes rows [first, first + count) of the parameters into buffer rows
// [bufferRow0, bufferRow0 + count), each parameter through the writer its
// prepare chose. False when an error handler swallowed a value's error:
// nothing may be executed then.
bool TQKPhysODBCCommand::TransferParams(size_t first, size_t count, size_t bufferRow0) {
  TQKParams& ps = Params();
  bool relayout = false;
  // Texts longer than their bound size: the parameter is bound again wider,
  // once for all rows of this execution, with room to spare for later ones.
  for (size_t k = 0; k < params_.size(); ++k) {
    const TODBCParamWriter w = paramWriters_[k];
    if (w != TODBCParamWriter::Text && w != TODBCParamWriter::WideText && w != TODBCParamWriter::Bytes)
      continue;
    TODBCVariable& v = *params_[k].var;
    const TQKParam& p = ps.Items(paramIndex_[k]);
    const size_t longest = LongestParamValue(ParamCells(p, first, count), count, v.CType());
    const SQLULEN had = v.ColumnSize();
    if (longest > had) {
      // A declared size grows to the value; an undeclared one with room.
      v.SetColumnSize(params_[k].size != 0 ? SQLULEN(longest) : std::max<SQLULEN>(SQLULEN(longest), had + had / 2));
      relayout = true;
    }
  }
  const size_t rowsNeeded = paramArrays_ ? std::max(count + bufferRow0, size_t(1)) : 1;
  TODBCPageBuffer* pb = cmd_->Params().Buffer();
  if (relayout || !pb || pb->Rows() < rowsNeeded)
    cmd_->LayoutParams(std::max(rowsNeeded, pb ? pb->Rows() : size_t(1)), relayout);
  for (size_t k = 0; k < params_.size(); ++k) {
    TODBCVariable& v = *params_[k].var;
    if (v.Kind() == QK_ODBC_VAR_OUTPUT) {
      // An output-only parameter goes in with indicator 0, never NULL:
      // MariaDB's driver reads the indicator of an output parameter and,
      // finding SQL_NULL_DATA, writes the value back as text.
      for (size_t r = 0; r < count; ++r) *v.Indicator(bufferRow0 + r) = 0;
      continue;
    }
    const TQKParam& p = ps.Items(paramIndex_[k]);
    if (!ODBCWriteParamColumn(v, paramWriters_[k], ParamCells(p, first, count), count, bufferRow0, p.Name))
      return false;
    if (firstExecution_ || (v.IsOutput() && !v.Bound()) ||
        (bindTimeLengths_ && v.CType() == SQL_C_BINARY && !v.IsLong()))
      cmd_->RebindParam(v);
  }
  firstExecution_ = false;
  return true;
}

void TQKPhysODBCCommand::ReadOutputParams(size_t rows) {
  TQKParams& ps = Params();
  for (size_t k = 0; k < params_.size(); ++k) {
    TODBCVariable& v = *params_[k].var;
    if (!v.IsOutput()) continue;
    TQKParam& p = ps.Items(paramIndex_[k]);
    for (size_t r = 0; r < rows; ++r) {
      SQLLEN len = 0;
      const void* d = v.GetValue(r, scratch_, len);
      int32_t row = int32_t(r);
      if (!d) {
        p.Clear(row);
        continue;
      }
      switch (v.CType()) {
        case SQL_C_CHAR:
          if (v.IsNumericText()) p.SetValue(TQKValue(*static_cast<const TQKBcd*>(d)), row);
          else p.SetValue(TQKValue(std::string_view(static_cast<const char*>(d), size_t(len))), row);
          break;
        case SQL_C_WCHAR:
          p.SetValue(TQKValue(std::u16string_view(static_cast<const char16_t*>(d), size_t(len))), row);
          break;
        case SQL_C_BINARY: p.SetValue(TQKValue::Bytes(d, size_t(len)), row); break;
        case SQL_C_BIT: p.SetValue(TQKValue(*static_cast<const int16_t*>(d) != 0), row); break;
        case SQL_C_SSHORT: case SQL_C_USHORT: p.SetValue(TQKValue(int32_t(*static_cast<const int16_t*>(d))), row); break;
        case SQL_C_SLONG: case SQL_C_ULONG: p.SetValue(TQKValue(*static_cast<const int32_t*>(d)), row); break;
        case SQL_C_SBIGINT: case SQL_C_UBIGINT: p.SetValue(TQKValue(*static_cast<const int64_t*>(d)), row); break;
        case SQL_C_DOUBLE: p.SetValue(TQKValue(*static_cast<const double*>(d)), row); break;
        case SQL_C_TIMESTAMP: case SQL_C_TYPE_TIMESTAMP:
          p.SetValue(TQKValue(*static_cast<const TQKTimeStamp*>(d)), row);
          break;
        default: break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Describe
// ---------------------------------------------------------------------------
void TQKPhysODBCCommand::Describe() {
  // The plan points at the variables described before.
  DropFetchPlan();
  cols_.clear();
  // The driver keeps the bindings of an earlier result set: they go before
  // their buffers do.
  if (stmt_->Columns().Count() > 0) stmt_->Unbind();
  stmt_->Columns().Clear();
  const TQKFormatOptionValues fmt = FormatOptions()->Snapshot();
  const TQKFetchItems items = FetchOptions()->Items();
  const bool catalog = IsMetaInfo();
  const TQKRDBMSKind kind = oconn_.RDBMSKind();
  SQLSMALLINT n = stmt_->ColumnCount();
  if (catalog && MetaInfoKind() == mkProcArgs) n = std::min<SQLSMALLINT>(n, 13);
  for (SQLSMALLINT c = 1; c <= n; ++c) {
    TQKODBCVarInfoRec r = ODBCDescribeColumn(*stmt_, SQLUSMALLINT(c), fmt, catalog, kind);
    // Text is read as UTF-8 unless a map rule asks for UTF-16: asking the
    // driver for wide text and converting it costs more than the fetch.
    if (r.targetType == r.sourceType && (r.targetType == dtWideString || r.targetType == dtWideMemo)) {
      r.targetType = r.targetType == dtWideString ? dtAnsiString : dtMemo;
      r.bufferType = r.targetType;
      r.boundSQLType = r.targetType == dtAnsiString ? SQL_VARCHAR : SQL_LONGVARCHAR;
    }
    SQLULEN bindSize = r.columnSize;
    if (r.bufferType == dtAnsiString && (ODBCIsCharSQLType(r.boundSQLType) || ODBCIsWCharSQLType(r.nativeSQLType))) {
      // UTF-8 needs up to four bytes per character.
      SQLULEN room = std::min(r.columnSize * kUtf8Bytes, std::max(r.columnSize, kUtf8RoomCap));
      bindSize = room;
      r.size = uint32_t(std::max<SQLULEN>(room, r.size));
    }
    const bool fetched = ODBCColumnFetched(r, items);
    if (fetched) {
      TODBCVariable& v = stmt_->AddColumn(r.position, r.boundSQLType, SQLLEN(bindSize),
                                          ODBCCTypeOf(r.bufferType), r.decimalDigits);
      r.var = &v;
    }
    cols_.push_back(std::move(r));
  }
  described_ = true;
}

void TQKPhysODBCCommand::DescribeAndLayout() {
  Describe();
  bool anyLong = false;
  TODBCVariableList& vl = stmt_->Columns();
  for (size_t i = 0; i < vl.Count(); ++i) anyLong = anyLong || vl[i].IsLong();
  const TQKFetchOptionValues fo = FetchOptions()->Snapshot();
  // Results with long values go one row at a time into one kept buffer per
  // column; others in blocks of RowsetSize.
  rowsetRows_ = anyLong ? 1 : size_t(std::max(fo.RowsetSize, 1));
  if (vl.Count() > 0) stmt_->LayoutColumns(rowsetRows_);
}

// ---------------------------------------------------------------------------
// Open / Next / Close
// ---------------------------------------------------------------------------
bool TQKPhysODBCCommand::InternalOpen() {
  try {
    // The fetch plan of the last open stays while the result's description
    // and the table's columns do (see InternalFetchRowSet).
    if (catalog_) {
      bool rows = RunCatalogCall();
      cursorClosed_ = !rows;
      if (rows && !described_) DescribeAndLayout();
      return rows;
    }
    if (!cmd_) return false;
    // A value an error handler refused leaves nothing to open.
    if (!params_.empty() && !TransferParams(0, 1, 0)) return false;
    cursorClosed_ = false;
    // The one fetch option an open reads: no snapshot of them all.
    const bool exact = FetchOptions()->Mode() == fmExactRecsMax;
    cmd_->Execute(1, 0, nullptr, exact, false);
    if (Aborting()) {
      CloseCursor(false);
      return false;
    }
    if (!params_.empty()) ReadOutputParams(1);
    // A query described before has columns again (its text and statement
    // are the same); other commands may or may not return a result.
    const bool knownResult = described_ && !cols_.empty() &&
                             (CommandKind() == skSelect || CommandKind() == skSelectForUpdate);
    if (!knownResult && cmd_->ColumnCount() <= 0) {
      CloseCursor(true);
      return false;
    }
    if (!described_) {
      DescribeAndLayout();
      if (defaultResultSet_ && LongColumnBeforeOrdinary()) {
        // SQL Server's default result set hands a row's values over in
        // column order only: a long column read with SQLGetData before a
        // bound column after it fails ("Invalid Descriptor Index"). The
        // query runs again under a server cursor, which reads columns in
        // any order; the text keeps the cursor from now on. Only queries
        // run again: a procedure or a batch could change data twice.
        serverCursorText_ = CommandText();
        InternalUnprepare();
        InternalPrepare();
        return InternalOpen();
      }
    }
    cmd_->SetOpen(true);
    return true;
  } catch (...) {
    try {
      CloseCursor(false);
    } catch (...) {
      // The open's own error is the one to report.
    }
    Fail();
  }
}

bool TQKPhysODBCCommand::LongColumnBeforeOrdinary() {
  const TQKPhysCommandKind k = CommandKind();
  if (k != skSelect && k != skSelectForUpdate) return false;
  bool seenLong = false;
  for (const TQKODBCVarInfoRec& r : cols_) {
    if (!r.var) continue;  // not fetched
    if (r.var->IsLong()) seenLong = true;
    else if (seenLong) return true;
  }
  return false;
}

bool TQKPhysODBCCommand::InternalNextRecordSet() {
  if (catalog_ || !cmd_) return false;
  try {
    DropFetchPlan();
    described_ = false;
    cols_.clear();
    if (!cmd_->NextResultSet()) {
      CloseCursor(true);
      return false;
    }
    DescribeAndLayout();
    return true;
  } catch (...) {
    Fail();
  }
}

void TQKPhysODBCCommand::CloseCursor(bool readOutput) {
  if (!stmt_ || cursorClosed_) return;
  cursorClosed_ = true;
  if (cmd_) {
    // Remaining result sets are drained (output parameters come after them).
    while (cmd_->NextResultSet()) {
    }
    if (readOutput && !params_.empty()) ReadOutputParams(1);
  }
  stmt_->Close();
}

void TQKPhysODBCCommand::InternalClose() {
  if (NextRecordSet() && cmd_) {
    // The next Open reads the next result set of this execution.
    return;
  }
  try {
    CloseCursor(true);
    if (cmd_) {
      // Another execution describes its result again (a procedure may
      // return different sets).
      if (described_ && IsStoredProc(CommandKind())) described_ = false;
    }
  } catch (...) {
    Fail();
  }
}

void TQKPhysODBCCommand::InternalAbort() {
  if (stmt_) stmt_->Cancel();
}

// ---------------------------------------------------------------------------
// Execute
// ---------------------------------------------------------------------------
void TQKPhysODBCCommand::InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& result) {
  if (!cmd_) return;
  try {
    result.rowsAffected = 0;
    result.processed = 0;
    const size_t n = size_t(std::max(times, 1)), off = size_t(std::max(offset, 0));
    if (off >= n) return;
    // Every parameter has the first one's array size.
    TQKParams& ps = Params();
    if (!paramIndex_.empty()) {
      const int32_t first = ps.Items(paramIndex_[0]).ArraySize();
      for (size_t k = 1; k < paramIndex_.size(); ++k) {
        TQKParam& p = ps.Items(paramIndex_[k]);
        if (p.ArraySize() != first) QKThrowError(kPhysPath, {TQKFmtArg(p.Name)}, ecODBCArraySizeMismatch);
      }
    }
    // The rest of an array the driver ran whole already.
    if (!array_.status.empty() && WalkArrayOutcome(n, off, result)) {
      if (result.rowsAffected < 0) result.rowsAffected = 0;
      return;
    }
    // Arrays larger than the ones seen at prepare: ask the driver once.
    if (!paramArrays_ && !arraysProbed_ && n - off > 1 && !params_.empty() && !hasLongParam_ && !bindTimeLengths_ &&
        oconn_.RDBMSKind() != rkMSAccess) {
      arraysProbed_ = true;
      paramArrays_ = cmd_->DetectParamArrays(SQLULEN(n));
      if (paramArrays_) cmd_->LayoutParams(n);
    }
    if (paramArrays_ || (n == 1 && off == 0) || params_.empty()) {
      ExecuteSets(n, off, result);
    } else {
      ExecuteOneByOne(off, n, result, false);
    }
    if (result.rowsAffected < 0) result.rowsAffected = 0;
  } catch (...) {
    Fail();
  }
}

// One driver call for the sets offset .. times-1 (parameter arrays), or a
// single execution. An array the driver failed as a whole is run again set
// by set to find the failing set.
size_t TQKPhysODBCCommand::ExecuteSets(size_t times, size_t offset, TQKPhysExecuteResult& result) {
  const size_t count = times - offset;
  // A value an error handler refused: nothing of the array runs.
  if (!params_.empty() && !TransferParams(offset, count, 0)) return 0;
  cursorClosed_ = false;
  SQLLEN rows = 0;
  // PostgreSQL ends a transaction at the first error: an array inside one
  // runs under a savepoint, so that a failed array can be run again set by
  // set.
  // Only an error handler can go on after a failed set: without one the
  // array runs bare.
  const bool handled = static_cast<bool>(ErrorHandler());
  const bool guard = handled && count > 1 && oconn_.RDBMSKind() == rkPostgreSQL && oconn_.InTransaction();
  const std::string guardName = "QK_ARRAY_SP";
  if (guard) oconn_.ExecuteDirect("SAVEPOINT " + guardName);
  try {
    rows = cmd_->Execute(count, 0);
    if (guard) oconn_.ExecuteDirect("RELEASE SAVEPOINT " + guardName);
  } catch (const EODBCNativeException& e) {
    if (guard) {
      try {
        CloseCursor(false);
        oconn_.ExecuteDirect("ROLLBACK TO SAVEPOINT " + guardName);
        oconn_.ExecuteDirect("RELEASE SAVEPOINT " + guardName);
      } catch (...) {
        QKShowCaught("ODBC command: rolling back to the array's savepoint");
      }
    }
    size_t done = cmd_->Processed();
    // The savepoint undid the sets before the failing one as well: they are
    // run again with the rest, set by set.
    const bool wholeArray =
        handled && count > 1 && (guard || e.ErrorCount() == 0 || e.Errors(0).rowIndex < 0);
    try {
      CloseCursor(false);
    } catch (...) {
      QKShowCaught("ODBC command: closing the cursor after a failed array");
    }
    if (wholeArray) {
      // The whole array is undone, or the driver cannot tell which set
      // failed: run the sets one by one so that the failing one raises alone.
      const bool sp = oconn_.RDBMSKind() == rkPostgreSQL && oconn_.InTransaction();
      ExecuteOneByOne(offset, times, result, sp);
      return count;
    }
    result.processed = int32_t(std::min(done, count));
    if (e.ErrorCount() > 0 && e.Errors(0).rowIndex >= 0) {
      result.processed = int32_t(std::min<size_t>(size_t(e.Errors(0).rowIndex), count));
      // A driver that ran the sets after the failing one as well: they are
      // kept, not run again when the engine comes back for them. The sets
      // before the failing one count one row each (the driver gives no
      // count for a failed array).
      if (handled && !guard && count > 1 && KeepArrayOutcome(times, offset, size_t(result.processed), e))
        result.rowsAffected = result.processed;
    }
    throw;
  }
  if (rows < 0) rows = SQLLEN(cmd_->Processed());
  result.rowsAffected = rows;
  result.processed = int32_t(count);
  CloseCursor(true);
  return count;
}

// Keeps the outcome of the failed array of sets offset .. times-1 whose
// first failing set is `failed` (from offset) when the driver's statuses
// show every set run, sets after the failing one included. False (nothing
// kept) for a driver that stopped at the failing set or gave no statuses.
bool TQKPhysODBCCommand::KeepArrayOutcome(size_t times, size_t offset, size_t failed,
                                          const EODBCNativeException& e) {
  DropArrayOutcome();
  size_t first = 0, count = 0;
  const SQLUSMALLINT* st = cmd_->ParamStatus(first, count);
  if (!st || first != 0 || count != times - offset || failed + 1 >= count) return false;
  for (size_t i = 0; i < count; ++i) {
    switch (st[i]) {
      case SQL_PARAM_ERROR:
        if (i < failed) return false;  // not the first failing set after all
        break;
      case SQL_PARAM_SUCCESS:
      case SQL_PARAM_SUCCESS_WITH_INFO:
      case SQL_PARAM_DIAG_UNAVAILABLE:
        if (i == failed) return false;
        break;
      default: return false;  // a set the driver did not run
    }
  }
  array_.execution = ExecutionSerial();
  array_.first = offset;
  array_.times = times;
  array_.status.assign(st, st + count);
  array_.error = e.Clone();
  array_.raised = failed;
  return true;
}

void TQKPhysODBCCommand::DropArrayOutcome() noexcept {
  array_.status.clear();
  array_.error.reset();
}

// The engine's call for sets offset .. times-1 of the kept array: sets the
// driver ran count as done (one row each), the next failing set raises its
// own kept records (`result.processed` sets before it), and the failing
// set whose error went out last is run again alone (the handler retries
// it). False, the outcome dropped, for any other call (another execution,
// other sets): the caller executes as usual.
bool TQKPhysODBCCommand::WalkArrayOutcome(size_t times, size_t offset, TQKPhysExecuteResult& result) {
  TArrayOutcome& a = array_;
  if (a.execution != ExecutionSerial() || times != a.times || offset < a.first || offset >= a.times) {
    DropArrayOutcome();
    return false;
  }
  const size_t from = offset - a.first;
  result.rowsAffected = 0;
  result.processed = 0;
  for (size_t i = from; i < a.status.size(); ++i) {
    if (a.status[i] != SQL_PARAM_ERROR) {
      ++result.rowsAffected;
      ++result.processed;
      continue;
    }
    if (i == from && i == a.raised) {
      TQKPhysExecuteResult one;
      ExecuteSets(a.first + i + 1, a.first + i, one);
      a.status[i] = SQL_PARAM_SUCCESS;
      result.rowsAffected += std::max<int64_t>(one.rowsAffected, 0);
      ++result.processed;
      continue;
    }
    a.raised = i;
    result.processed = int32_t(i - from);
    if (!RaiseKeptSetError(i, from)) break;  // swallowed: the execution stops here
  }
  DropArrayOutcome();
  return true;
}

bool TQKPhysODBCCommand::RaiseKeptSetError(size_t set, size_t from) {
  const auto* all = dynamic_cast<const EODBCNativeException*>(array_.error.get());
  if (!all || all->ErrorCount() == 0) return true;
  const int32_t index = int32_t(set - from);  // counted from this call's first set
  auto e = std::make_unique<EODBCNativeException>(all->Message());
  e->SetReturnCode(all->ReturnCode());
  for (int i = 0; i < all->ErrorCount(); ++i) {
    if (all->Errors(i).rowIndex != int32_t(set)) continue;
    e->Append(all->Errors(i));
    e->Errors(e->ErrorCount() - 1).rowIndex = index;
  }
  if (e->ErrorCount() == 0) {
    // Marked failed without a record of its own: the array's records stand
    // for it, the first naming it.
    for (int i = 0; i < all->ErrorCount(); ++i) e->Append(all->Errors(i));
    e->Errors(0).rowIndex = index;
  }
  // The message is the first record's text after the array's prefix.
  auto text = [](const std::string& m) {
    const size_t p = m.find("\r\n");
    return p == std::string::npos ? m : m.substr(p + 2);
  };
  const std::string& msg = all->Message();
  const std::string was = text(all->Errors(0).message);
  if (msg.size() >= was.size() && msg.compare(msg.size() - was.size(), was.size(), was) == 0)
    e->SetMessage(msg.substr(0, msg.size() - was.size()) + text(e->Errors(0).message));
  return !QKRaiseThrough(static_cast<IQKPhysCommand*>(this), std::move(e));  // false: swallowed
}

// Sets first .. times-1 one execution each (sums the counts); on a failure
// `result.processed` tells how many sets before it completed. With
// `savepoints` each set runs under a savepoint that a failure rolls back
// to, so that the transaction survives for the sets after it.
void TQKPhysODBCCommand::ExecuteOneByOne(size_t first, size_t times, TQKPhysExecuteResult& result,
                                         bool savepoints) {
  result.processed = 0;
  const std::string sp = "QK_ROW_SP";
  for (size_t i = first; i < times; ++i) {
    if (Aborting()) break;
    if (!TransferParams(i, 1, 0)) break;  // a refused value: the sets before it stand
    if (savepoints) oconn_.ExecuteDirect("SAVEPOINT " + sp);
    cursorClosed_ = false;
    SQLLEN rows = 0;
    try {
      rows = cmd_->Execute(1, 0);
    } catch (...) {
      try {
        CloseCursor(false);
        if (savepoints) oconn_.ExecuteDirect("ROLLBACK TO SAVEPOINT " + sp);
      } catch (...) {
        QKShowCaught("ODBC command: rolling back a failed set");
      }
      throw;
    }
    if (savepoints) oconn_.ExecuteDirect("RELEASE SAVEPOINT " + sp);
    if (rows > 0) result.rowsAffected += rows;
    ++result.processed;
    CloseCursor(true);
  }
}

// ---------------------------------------------------------------------------
// Column information
// ---------------------------------------------------------------------------
bool TQKPhysODBCCommand::InternalColInfoStart(TQKPhysDataTableInfo& info) {
  if (!stmt_ || !described_ || cols_.empty()) return false;
  if (info.sourceID == 0) {
    info.sourceID = std::max(RecordSetIndex(), 0) + 1;
    if (info.sourceName.empty()) {
      try {
        info.sourceName = stmt_->CursorName();
      } catch (...) {
        info.sourceName = "Table";
      }
      // Each result set of one execution is a table of its own.
      if (RecordSetIndex() > 0) info.sourceName += "#" + std::to_string(RecordSetIndex());
    }
  }
  colInfoIndex_ = 0;
  return true;
}

bool TQKPhysODBCCommand::InternalColInfoGet(TQKPhysDataColumnInfo& info) {
  while (size_t(colInfoIndex_) < cols_.size()) {
    const TQKODBCVarInfoRec& r = cols_[size_t(colInfoIndex_++)];
    if (!r.var) continue;  // not fetched with these fetch items
    info.name = r.name;
    info.sourceID = r.position;
    info.originName = r.name;
    info.dataType = r.targetType;
    info.size = r.size;
    const TQKDataType t = r.targetType;
    if (t == dtDouble || t == dtCurrency || t == dtBCD || t == dtFmtBCD) {
      info.precision = int32_t(r.columnSize);
      info.scale = r.decimalDigits;
    }
    info.attributes = r.attrs;
    if (r.attrs.Has(caAutoInc)) info.forceAddOpts.Include(coAfterInsChanged);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Fetch into storage
// ---------------------------------------------------------------------------
void TQKPhysODBCCommand::DropFetchPlan() noexcept {
  writer_.reset();
  plan_.clear();
  planTable_ = nullptr;
  planStamp_ = 0;
  planRows_ = 0;
}

void TQKPhysODBCCommand::MakeFetchPlan(TQKDatSTable* table) {
  DropFetchPlan();
  auto w = std::make_unique<TQKDatSRowWriter>(*table);
  std::vector<TColumnPlan> plan;
  TODBCVariableList& vl = stmt_->Columns();
  TQKDatSColumnList& tc = table->Columns();
  const size_t rows = rowsetRows_;
  for (int c = 0; c < tc.Count(); ++c) {
    TQKDatSColumn* col = tc[c];
    const int32_t sid = col->SourceID();
    if (sid <= 0 || col->IsReference()) continue;
    size_t vi = vl.Count();
    for (size_t k = 0; k < vl.Count(); ++k)
      if (vl[k].Position() == SQLUSMALLINT(sid)) vi = k;
    if (vi == vl.Count()) continue;
    TODBCVariable& v = vl[vi];
    TColumnPlan p;
    p.var = vi;
    TQKDatSFetchColumn f;
    f.column = c;
    const SQLSMALLINT ct = v.CType();
    const TQKDataType direct = v.IsLong() ? dtUnknown : DirectType(ct);
    if (direct != dtUnknown) {
      p.kind = TPlanKind::pkDirect;
      f.type = direct;
      f.nanoFraction = direct == dtDateTimeStamp;
      f.values = v.Data(0);
      f.valueStride = size_t(v.BufferLength());
      f.lengths = reinterpret_cast<const TQKDatSLen*>(v.Indicator(0));
    } else if ((ct == SQL_C_CHAR && !v.IsNumericText()) || ct == SQL_C_WCHAR || ct == SQL_C_BINARY) {
      p.kind = TPlanKind::pkPointer;
      f.type = ct == SQL_C_CHAR ? dtAnsiString : ct == SQL_C_WCHAR ? dtWideString : dtByteString;
      // Bound UTF-8 text (the fast path of the fetch unless it is trimmed).
      p.plainText = ct == SQL_C_CHAR && !v.IsLong() && v.BufferLength() > 0;
      f.indirect = true;
      p.ptrs.assign(rows, nullptr);
      p.lens.assign(rows, QK_DATS_NULL_DATA);
      f.values = p.ptrs.data();
      f.valueStride = sizeof(void*);
      f.lengths = p.lens.data();
    } else {
      p.kind = TPlanKind::pkStaged;
      switch (ct) {
        case SQL_C_CHAR: f.type = dtBCD; break;  // decimals read as text
        case SQL_C_BIT: f.type = dtBoolean; break;
        case SQL_C_DATE:
        case SQL_C_TYPE_DATE: f.type = dtDate; break;
        case SQL_C_TIME:
        case SQL_C_TYPE_TIME: f.type = dtTime; break;
        default: continue;  // nothing storage could take
      }
      p.width = size_t(QKDataTypeWidth(f.type));
      p.staged.assign(rows * p.width, 0);
      p.lens.assign(rows, QK_DATS_NULL_DATA);
      f.values = p.staged.data();
      f.valueStride = p.width;
      f.lengths = p.lens.data();
    }
    p.type = f.type;
    if (p.kind == TPlanKind::pkPointer && v.IsLong()) {
      p.blocks.assign(rows, nullptr);
      f.blocks = p.blocks.data();
    }
    p.bind = w->Bind(f);
    plan.push_back(std::move(p));
  }
  w->Prepare();
  // Long values go straight into storage blocks only where the writer takes
  // them over as they are.
  for (TColumnPlan& p : plan) p.toBlocks = !p.blocks.empty() && w->TakesBlocks(p.bind);
  writer_ = std::move(w);
  plan_ = std::move(plan);
  planTable_ = table;
  planStamp_ = tc.LayoutSerial();
  planRows_ = rows;
}

void TQKPhysODBCCommand::ReleaseBlocks(bool stop) noexcept {
  TODBCVariableList& vl = stmt_->Columns();
  for (TColumnPlan& p : plan_) {
    if (!p.toBlocks || !planTable_) continue;
    for (void*& b : p.blocks)
      if (b) {
        planTable_->BlobCache().Free(b);
        b = nullptr;
      }
    // The fetch call ends: the cells give their blocks back and read into
    // their kept buffers again.
    if (stop && p.var < vl.Count()) vl[p.var].SetBlockStore(nullptr);
  }
}

int32_t TQKPhysODBCCommand::InternalFetchRowSet(TQKDatSTable* table, TQKDatSRow* /*parentRow*/,
                                                int32_t rowCount) {
  if (!stmt_ || cursorClosed_ || rowCount <= 0) return 0;
  try {
    if (catalog_) return FetchCatalogRows(table, rowCount);
    if (!table) return 0;
    TODBCVariableList& vl = stmt_->Columns();
    // The plan is chosen again only when the target table, its column
    // layout (a new serial at every change) or the rowset size changed.
    if (planTable_ != table || !writer_ || planStamp_ != table->Columns().LayoutSerial() ||
        planRows_ != rowsetRows_)
      MakeFetchPlan(table);
    // Long columns going to BLOBs read into the table's blocks while this
    // call lasts; none is held after it, whatever happens.
    bool blocks = false;
    for (const TColumnPlan& p : plan_)
      if (p.toBlocks) {
        vl[p.var].SetBlockStore(&table->BlobCache());
        blocks = true;
      }
    struct TBlockGuard {
      TQKPhysODBCCommand* cmd;
      ~TBlockGuard() {
        if (cmd) cmd->ReleaseBlocks(true);
      }
    } guard{blocks ? this : nullptr};
    int32_t total = 0;
    while (total < rowCount) {
      const size_t want = std::min<size_t>(rowsetRows_, size_t(rowCount - total));
      const size_t got = stmt_->Fetch(SQLLEN(want));
      if (got == 0) break;
      for (TColumnPlan& p : plan_) {
        TODBCVariable& v = vl[p.var];
        switch (p.kind) {
          case TPlanKind::pkDirect:
            // The bound buffers may have moved with a new layout.
            writer_->SetBuffers(p.bind, v.Data(0), reinterpret_cast<const TQKDatSLen*>(v.Indicator(0)));
            break;
          case TPlanKind::pkPointer: {
            const bool wide = v.CType() == SQL_C_WCHAR;
            if (p.plainText && !(stmt_->TrimStrings && v.SQLType() == SQL_CHAR)) {
              // UTF-8 text that fitted its bound buffer is read where it
              // lies; NULLs too. Anything else (a value read into its cell,
              // an empty text read as NULL) as GetValue gives it.
              const SQLLEN room = v.BufferLength() - 1;
              const SQLLEN least = stmt_->EmptyAsNull ? 1 : 0;
              for (size_t r = 0; r < got; ++r) {
                const SQLLEN ind = *v.Indicator(r);
                if (ind >= least && ind <= room) {
                  p.ptrs[r] = v.Data(r);
                  p.lens[r] = TQKDatSLen(ind);
                } else if (ind == SQL_NULL_DATA) {
                  p.ptrs[r] = nullptr;
                  p.lens[r] = QK_DATS_NULL_DATA;
                } else {
                  SQLLEN len = 0;
                  const void* d = v.GetValue(r, scratch_, len);
                  p.ptrs[r] = d;
                  p.lens[r] = d ? TQKDatSLen(len) : QK_DATS_NULL_DATA;
                }
              }
              break;
            }
            for (size_t r = 0; r < got; ++r) {
              SQLLEN len = 0;
              const void* d = v.GetValue(r, scratch_, len);
              p.ptrs[r] = d;
              p.lens[r] = d ? TQKDatSLen(wide ? len * 2 : len) : QK_DATS_NULL_DATA;
            }
            // Values read into storage blocks are the writer's to take.
            if (p.toBlocks)
              for (size_t r = 0; r < got; ++r) p.blocks[r] = v.TakeBlock(r);
            break;
          }
          case TPlanKind::pkStaged:
            for (size_t r = 0; r < got; ++r) {
              SQLLEN len = 0;
              const void* d = v.GetValue(r, scratch_, len);
              if (d) {
                std::memcpy(p.staged.data() + r * p.width, d, p.width);
                p.lens[r] = TQKDatSLen(p.width);
              } else {
                p.lens[r] = QK_DATS_NULL_DATA;
              }
            }
            break;
        }
      }
      writer_->Append(got);
      if (blocks) ReleaseBlocks(false);
      total += int32_t(got);
      if (got < want) break;
      if (Aborting()) break;
    }
    return total;
  } catch (...) {
    Fail();
  }
}

// ---------------------------------------------------------------------------
// Catalog queries
// ---------------------------------------------------------------------------
bool TQKPhysODBCCommand::RunCatalogCall() {
  catalogRecNo_ = 0;
  TQKPtr<IQKPhysConnectionMetadata> meta = oconn_.CreateMetadata();
  std::string catalog = CatalogName(), schema = SchemaName(), object, base = BaseObjectName();
  const std::string text = CommandText();
  if (meta && !text.empty()) {
    TQKPhysNameDefaults defs{catalog, schema, base};
    TQKPhysParsedName pn = meta->DecodeObjName(text, TQKPhysNameFlags{nfUnquote, nfNormalize}, &defs);
    if (catalog.empty()) catalog = pn.catalog;
    if (schema.empty()) schema = pn.schema;
    if (!pn.baseObject.empty()) base = pn.baseObject;
    object = pn.object;
  } else {
    object = text;
  }
  const std::string wild = Wildcard();
  switch (MetaInfoKind()) {
    case mkTables: {
      std::string types;
      auto add = [&types](const char* t) {
        if (!types.empty()) types += ",";
        types += t;
      };
      const TQKPhysTableKinds k = TableKinds();
      if (k.Has(tkTable)) add("TABLE");
      if (k.Has(tkView)) add("VIEW");
      if (k.Has(tkSynonym)) add("SYNONYM");
      if (k.Has(tkTempTable)) add("GLOBAL TEMPORARY");
      if (k.Has(tkLocalTable)) add("LOCAL TEMPORARY");
      if (ObjectScopes().Has(osSystem) && k.Has(tkTable)) add("SYSTEM TABLE");
      catalog_->Tables(catalog, schema, wild.empty() ? std::string("%") : wild, types);
      return true;
    }
    case mkTableFields:
      catalog_->Columns(catalog, schema, object, wild.empty() ? std::string("%") : wild);
      return true;
    case mkIndexes:
    case mkIndexFields:
      catalog_->Statistics(catalog, schema, MetaInfoKind() == mkIndexFields && !base.empty() ? base : object,
                           false);
      return true;
    case mkPrimaryKey:
    case mkPrimaryKeyFields:
      if (!oconn_.PrimaryKeysSupported()) return false;
      catalog_->PrimaryKeys(catalog, schema,
                            MetaInfoKind() == mkPrimaryKeyFields && !base.empty() ? base : object);
      return true;
    case mkProcs:
      catalog_->Procedures(catalog, schema, wild.empty() ? std::string("%") : wild);
      return true;
    case mkProcArgs:
      // No pattern asks for every argument: psqlODBC matches "%" against
      // nothing (the unnamed return value least of all).
      catalog_->ProcedureColumns(catalog, schema, base.empty() ? object : base + "." + object, wild);
      return true;
    default:
      return false;
  }
}

int32_t TQKPhysODBCCommand::FetchCatalogRows(TQKDatSTable* table, int32_t rowCount) {
  if (!table || !catalog_->IsOpen()) return 0;
  TODBCVariableList& vl = stmt_->Columns();
  const bool mssql = oconn_.RDBMSKind() == rkMSSQL;
  // Result column `pos` (1-based) of the current row.
  auto value = [&](size_t row, size_t pos) -> TQKValue {
    if (pos == 0 || pos > vl.Count()) return TQKValue();
    TODBCVariable& v = vl[pos - 1];
    SQLLEN len = 0;
    const void* d = v.GetValue(row, scratch_, len);
    if (!d) return TQKValue();
    switch (v.CType()) {
      case SQL_C_CHAR:
        if (v.IsNumericText()) return TQKValue(QKBcdToDouble(*static_cast<const TQKBcd*>(d)));
        return TQKValue(std::string_view(static_cast<const char*>(d), size_t(len)));
      case SQL_C_WCHAR: return TQKValue(std::u16string_view(static_cast<const char16_t*>(d), size_t(len)));
      case SQL_C_SSHORT: case SQL_C_USHORT: return TQKValue(int32_t(*static_cast<const int16_t*>(d)));
      case SQL_C_SLONG: case SQL_C_ULONG: return TQKValue(*static_cast<const int32_t*>(d));
      case SQL_C_SBIGINT: case SQL_C_UBIGINT: return TQKValue(*static_cast<const int64_t*>(d));
      case SQL_C_DOUBLE: return TQKValue(*static_cast<const double*>(d));
      case SQL_C_BIT: return TQKValue(*static_cast<const int16_t*>(d) != 0);
      default: return TQKValue();
    }
  };
  auto text = [&](size_t row, size_t pos) {
    TQKValue v = value(row, pos);
    return v.IsEmpty() ? std::string() : v.AsString();
  };
  auto num = [&](size_t row, size_t pos, int64_t def) {
    TQKValue v = value(row, pos);
    return v.IsEmpty() ? def : v.AsInt64();
  };
  TQKDatSColumnList& tc = table->Columns();
  auto colIndex = [&](const char* name) {
    TQKDatSColumn* c = tc.FindColumn(name);
    return c ? c->Index() : -1;
  };
  const std::string defSchema = oconn_.DefaultSchema();
  const TQKPhysMetaInfoKind kind = MetaInfoKind();
  const TQKFormatOptionValues fmt = FormatOptions()->Snapshot();
  int32_t added = 0;
  std::vector<std::string> seen;
  auto already = [&seen](const std::string& s) {
    for (auto& x : seen)
      if (x == s) return true;
    seen.push_back(s);
    return false;
  };
  for (int i = 0; i < table->Rows().Count(); ++i) {
    // Names already in the table count as seen (indexes, keys).
    if (kind == mkIndexes || kind == mkPrimaryKey) {
      int ic = colIndex(kind == mkIndexes ? "INDEX_NAME" : "PKEY_NAME");
      if (ic >= 0) {
        TQKValue v = table->Rows()[i]->GetValue(ic);
        if (!v.IsEmpty()) seen.push_back(v.AsString());
      }
    }
  }
  while (added < rowCount) {
    const size_t got = stmt_->Fetch(1);
    if (got == 0) {
      catalog_->SetOpen(false);
      break;
    }
    const size_t r = 0;
    TQKDatSRow* row = table->NewRow();
    bool keep = true;
    // SQL Server names a procedure with its group number ("name;1"): the
    // name alone is the procedure's.
    auto procName = [&](size_t row) {
      TQKValue v = value(row, 3);
      if (mssql && !v.IsNull()) {
        std::string n = v.AsString();
        const size_t semi = n.rfind(';');
        if (semi != std::string::npos && semi + 1 < n.size() &&
            n.find_first_not_of("0123456789", semi + 1) == std::string::npos) {
          n.resize(semi);
          v = TQKValue(n);
        }
      }
      return v;
    };
    auto set = [&](const char* name, const TQKValue& v) {
      int ci = colIndex(name);
      if (ci >= 0 && !v.IsEmpty()) row->SetValue(ci, v);
    };
    set("RECNO", TQKValue(int32_t(table->Rows().Count() + 1)));
    set("CATALOG_NAME", value(r, 1));
    set("SCHEMA_NAME", value(r, 2));
    switch (kind) {
      case mkTables: {
        set("TABLE_NAME", value(r, 3));
        TQKValue type = value(r, 4);
        if (!type.IsEmpty()) {
          const std::string t = QKUpperAscii(type.AsString());
          int16_t scope = QKSameTextNoCase(text(r, 2), defSchema) ? 0 : 1;
          int16_t tt = 1;
          if (t == "VIEW") tt = 2;
          else if (t == "SYSTEM TABLE") scope = 2;
          else if (t == "GLOBAL TEMPORARY") tt = 3;
          else if (t == "LOCAL TEMPORARY") tt = 4;
          else if (t == "ALIAS" || t == "SYNONYM") tt = 0;
          set("TABLE_TYPE", TQKValue(int32_t(tt)));
          set("TABLE_SCOPE", TQKValue(int32_t(scope)));
        }
        break;
      }
      case mkTableFields: {
        set("TABLE_NAME", value(r, 3));
        set("COLUMN_NAME", value(r, 4));
        set("COLUMN_POSITION", vl.Count() >= 17 ? value(r, 17) : TQKValue(int32_t(table->Rows().Count() + 1)));
        set("COLUMN_TYPENAME", value(r, 6));
        TQKDataAttributes attrs;
        if (!text(r, 13).empty()) attrs.Include(caDefault);
        TQKValue nullable = value(r, 11);
        if (nullable.IsEmpty() || nullable.AsInt64() != 0) attrs.Include(caAllowNull);
        const TODBCColumnType ct = ODBCColumnType(SQLSMALLINT(num(r, 5, 0)), SQLLEN(num(r, 7, 0)),
                                                  SQLSMALLINT(num(r, 9, 0)), fmt.MaxBcdPrecision,
                                                  fmt.MaxBcdScale);
        attrs = attrs | ct.attrs;
        set("COLUMN_DATATYPE", TQKValue(int32_t(ct.dataType)));
        set("COLUMN_ATTRIBUTES", TQKValue(int64_t(attrs.ToBits())));
        set("COLUMN_PRECISION", TQKValue(int32_t(ct.precision)));
        set("COLUMN_SCALE", TQKValue(int32_t(ct.scale)));
        set("COLUMN_LENGTH", TQKValue(int32_t(ct.size)));
        break;
      }
      case mkIndexes: {
        set("TABLE_NAME", value(r, 3));
        if (num(r, 7, 0) == SQL_TABLE_STAT) { keep = false; break; }
        std::string name = text(r, 6);
        if (already(name)) { keep = false; break; }
        set("INDEX_NAME", TQKValue(name));
        set("INDEX_TYPE", TQKValue(int32_t(num(r, 4, 1) == 0 ? 1 : 0)));
        break;
      }
      case mkIndexFields: {
        set("TABLE_NAME", value(r, 3));
        if (num(r, 7, 0) == SQL_TABLE_STAT) { keep = false; break; }
        set("INDEX_NAME", value(r, 6));
        set("COLUMN_NAME", value(r, 9));
        set("COLUMN_POSITION", value(r, 8));
        set("SORT_ORDER", value(r, 10));
        set("FILTER", value(r, 13));
        break;
      }
      case mkPrimaryKey: {
        set("TABLE_NAME", value(r, 3));
        std::string pk = text(r, 6);
        if (already(pk)) { keep = false; break; }
        set("INDEX_NAME", TQKValue(pk));
        set("PKEY_NAME", TQKValue(pk));
        set("INDEX_TYPE", TQKValue(int32_t(2)));
        break;
      }
      case mkPrimaryKeyFields:
        set("TABLE_NAME", value(r, 3));
        set("INDEX_NAME", value(r, 6));
        set("COLUMN_NAME", value(r, 4));
        set("COLUMN_POSITION", value(r, 5));
        set("SORT_ORDER", TQKValue(std::string("A")));
        break;
      case mkProcs: {
        set("PROC_NAME", procName(r));
        set("PROC_TYPE", TQKValue(int32_t(num(r, 8, 0) == SQL_PT_FUNCTION ? 1 : 0)));
        set("PROC_SCOPE", TQKValue(int32_t(QKSameTextNoCase(text(r, 2), defSchema) ? 0 : 1)));
        int64_t in = num(r, 4, -1), out = num(r, 5, -1);
        if (in >= 0) set("IN_PARAMS", TQKValue(int32_t(in)));
        if (out >= 0) set("OUT_PARAMS", TQKValue(int32_t(out)));
        break;
      }
      case mkProcArgs: {
        set("PROC_NAME", procName(r));
        set("PARAM_NAME", value(r, 4));
        set("PARAM_POSITION", TQKValue(int32_t(++catalogRecNo_)));
        int64_t ptype = num(r, 5, 0);
        int32_t pt = 0;
        switch (ptype) {
          case SQL_PARAM_INPUT: pt = 1; break;
          case SQL_PARAM_INPUT_OUTPUT: pt = 3; break;
          case SQL_PARAM_OUTPUT: pt = 2; break;
          case SQL_RETURN_VALUE: pt = 4; break;
          case SQL_RESULT_COL: keep = false; break;
          default: break;
        }
        if (!keep) break;
        set("PARAM_TYPE", TQKValue(pt));
        set("PARAM_TYPENAME", value(r, 7));
        TQKDataAttributes attrs;
        TQKValue nullable = value(r, 12);
        if (nullable.IsEmpty() || nullable.AsInt64() != 0) attrs.Include(caAllowNull);
        const TODBCColumnType ct = ODBCColumnType(SQLSMALLINT(num(r, 6, 0)), SQLLEN(num(r, 8, 0)),
                                                  SQLSMALLINT(num(r, 10, 0)), fmt.MaxBcdPrecision,
                                                  fmt.MaxBcdScale);
        attrs = attrs | ct.attrs;
        set("PARAM_DATATYPE", TQKValue(int32_t(ct.dataType)));
        set("PARAM_ATTRIBUTES", TQKValue(int64_t(attrs.ToBits())));
        set("PARAM_PRECISION", TQKValue(int32_t(ct.precision)));
        set("PARAM_SCALE", TQKValue(int32_t(ct.scale)));
        set("PARAM_LENGTH", TQKValue(int32_t(ct.size)));
        break;
      }
      default: break;
    }
    if (keep) {
      table->AddRow(row);
      ++added;
    } else {
      row->Free();
    }
  }
  return added;
}

}  // namespace qk
