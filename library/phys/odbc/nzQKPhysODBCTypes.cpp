/*
 * Fills the type tables declared in the header: a switch per direction turns an ODBC SQL type,
 * with its column size and digits, into a library data type, size, precision, scale and column
 * attributes, and turns a library data type into the SQL type and C type it is bound with. Each
 * function is a lookup over constants with no shared state. Only ODBCSQLTypeOf looks at the DBMS
 * kind, and only after its switch has picked a type.
 */
#include "phys/odbc/nzQKPhysODBCTypes.h"

#include <algorithm>

namespace qk {

TODBCColumnType ODBCColumnType(SQLSMALLINT sqlType, SQLLEN columnSize, SQLSMALLINT decimalDigits,
                               int32_t maxBcdPrecision, int32_t maxBcdScale) noexcept {
  // Every column starts searchable; only the large-object branch below removes it.
  TODBCColumnType r;
  r.attrs.Include(caSearchable);
  // A size above QK_ODBC_LONG_COLUMN_SIZE, or a negative one, makes a text or binary a large
  // object: 8193 or -1 is long, 8192 is not.
  const bool isLong = columnSize > QK_ODBC_LONG_COLUMN_SIZE || columnSize < 0;
  // Sizes are clamped to 31 bits and a size of zero or less becomes 0, so 5000000000 gives
  // 0x7FFFFFFF.
  const uint32_t size = columnSize > 0 ? uint32_t(std::min<SQLLEN>(columnSize, 0x7FFFFFFF)) : 0;
  // Short texts and binaries keep their own type and get caFixedLen when the SQL type has a fixed
  // length; long ones become the memo or blob type with caBlobData instead, so a long CHAR is
  // never marked fixed.
  auto text = [&](TQKDataType shortType, TQKDataType longType, bool fixed) {
    r.size = size;
    if (isLong) {
      r.dataType = longType;
      r.attrs.Include(caBlobData);
    } else {
      r.dataType = shortType;
      if (fixed) r.attrs.Include(caFixedLen);
    }
  };
  // Types that are always large objects are blob data and not searchable; `withSize` decides
  // whether the driver's size is kept, which plain LONGVARCHAR does not do.
  auto blob = [&](TQKDataType t, bool withSize) {
    r.dataType = t;
    r.attrs.Include(caBlobData).Exclude(caSearchable);
    if (withSize) r.size = size;
  };
  switch (sqlType) {
    case SQL_CHAR: text(dtAnsiString, dtMemo, true); break;
    case SQL_VARCHAR: text(dtAnsiString, dtMemo, false); break;
    case SQL_WCHAR: text(dtWideString, dtWideMemo, true); break;
    case SQL_WVARCHAR: text(dtWideString, dtWideMemo, false); break;
    case SQL_BINARY: text(dtByteString, dtBlob, true); break;
    case SQL_VARBINARY:
    case QK_SQL_SS_VARIANT: text(dtByteString, dtBlob, false); break;
    case SQL_LONGVARCHAR:
    case QK_SQL_LONGVARCHAR_EX: blob(dtMemo, false); break;
    case SQL_WLONGVARCHAR:
    case QK_SQL_WLONGVARCHAR_EX: blob(dtWideMemo, true); break;
    case SQL_LONGVARBINARY:
    case QK_SQL_LONGVARBINARY_EX: blob(dtBlob, true); break;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      r.precision = int32_t(size);
      r.scale = decimalDigits;
      // With limits of 18 and 4, DECIMAL(10,2) becomes dtBCD, while DECIMAL(38,10) or
      // DECIMAL(10,6) becomes dtFmtBCD.
      r.dataType = r.precision <= maxBcdPrecision && r.scale <= maxBcdScale ? dtBCD : dtFmtBCD;
      break;
    case SQL_INTEGER: r.dataType = dtInt32; break;
    case SQL_SMALLINT: r.dataType = dtInt16; break;
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
      r.dataType = dtDouble;
      // Binary precisions of 53 and 24 bits become 16 and 8 decimal digits; any other size is kept
      // as given.
      r.precision = size == 53 ? 16 : size == 24 ? 8 : int32_t(size);
      break;
    case SQL_DATE: r.dataType = dtDateTime; break;
    case SQL_TIME:
    case SQL_TYPE_TIME: r.dataType = dtTime; break;
    case SQL_TYPE_DATE: r.dataType = dtDate; break;
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP: r.dataType = dtDateTimeStamp; break;
    case SQL_BIGINT: r.dataType = dtInt64; break;
    case SQL_TINYINT: r.dataType = dtSByte; break;
    case SQL_BIT: r.dataType = dtBoolean; break;
    case SQL_GUID: r.dataType = dtGUID; break;
    case QK_SQL_CURSOR_REF: r.dataType = dtCursorRef; break;
    default:
      // Interval values are carried as 8-bit text of the column's size.
      if (ODBCIsIntervalType(sqlType)) {
        r.dataType = dtAnsiString;
        r.size = size;
      } else {
        r.dataType = dtUnknown;
      }
      break;
  }
  return r;
}

SQLSMALLINT ODBCSQLTypeOf(TQKDataType t, TQKRDBMSKind kind) noexcept {
  SQLSMALLINT s = QK_ODBC_NO_TYPE;
  switch (t) {
    case dtBoolean: s = SQL_BIT; break;
    case dtSByte: s = SQL_TINYINT; break;
    // Unsigned types are bound with a signed SQL type: dtByte and dtUInt16 as SMALLINT, dtUInt32
    // as INTEGER, dtUInt64 as BIGINT.
    case dtInt16:
    case dtByte:
    case dtUInt16: s = SQL_SMALLINT; break;
    case dtInt32:
    case dtUInt32: s = SQL_INTEGER; break;
    case dtInt64:
    case dtUInt64: s = SQL_BIGINT; break;
    case dtDouble: s = SQL_DOUBLE; break;
    case dtCurrency:
    case dtBCD:
    case dtFmtBCD: s = SQL_DECIMAL; break;
    case dtDateTime:
    case dtDateTimeStamp: s = SQL_TIMESTAMP; break;
    case dtTime: s = SQL_TYPE_TIME; break;
    case dtDate: s = SQL_TYPE_DATE; break;
    case dtAnsiString: s = SQL_VARCHAR; break;
    case dtWideString: s = SQL_WVARCHAR; break;
    case dtByteString: s = SQL_VARBINARY; break;
    case dtBlob:
    case dtHBlob:
    case dtHBFile: s = SQL_LONGVARBINARY; break;
    case dtMemo:
    case dtHMemo: s = SQL_LONGVARCHAR; break;
    case dtWideMemo:
    case dtWideHMemo: s = SQL_WLONGVARCHAR; break;
    case dtCursorRef: s = QK_SQL_CURSOR_REF; break;
    case dtGUID: s = SQL_GUID; break;
    default: return QK_ODBC_NO_TYPE;
  }
  // The adjustments apply to the mapped type, so dtCurrency, dtBCD, dtFmtBCD, dtInt64 and dtUInt64
  // go to MS Access as NUMERIC, and dtBoolean goes to DB2 as DECIMAL.
  if (kind == rkMSAccess && (s == SQL_DECIMAL || s == SQL_BIGINT)) return SQL_NUMERIC;
  if (kind == rkDB2 && s == SQL_BIT) return SQL_DECIMAL;
  return s;
}

SQLSMALLINT ODBCCTypeOf(TQKDataType t) noexcept {
  switch (t) {
    case dtBoolean: return SQL_C_BIT;
    case dtSByte: return SQL_C_STINYINT;
    case dtInt16: return SQL_C_SSHORT;
    case dtInt32: return SQL_C_SLONG;
    case dtInt64: return SQL_C_SBIGINT;
    case dtByte: return SQL_C_UTINYINT;
    case dtUInt16: return SQL_C_USHORT;
    case dtUInt32: return SQL_C_ULONG;
    case dtUInt64: return SQL_C_UBIGINT;
    case dtDouble: return SQL_C_DOUBLE;
    // Decimal types travel as C text, which the variable layer writes and reads with the
    // connection's decimal separators.
    case dtCurrency:
    case dtBCD:
    case dtFmtBCD: return SQL_C_CHAR;
    case dtDateTime:
    case dtDateTimeStamp: return SQL_C_TIMESTAMP;
    case dtTime: return SQL_C_TYPE_TIME;
    case dtDate: return SQL_C_TYPE_DATE;
    case dtAnsiString:
    case dtMemo:
    case dtHMemo: return SQL_C_CHAR;
    case dtWideString:
    case dtWideMemo:
    case dtWideHMemo: return SQL_C_WCHAR;
    case dtByteString:
    case dtBlob:
    case dtHBlob:
    case dtHBFile: return SQL_C_BINARY;
    case dtGUID: return SQL_C_GUID;
    default: return QK_ODBC_NO_TYPE;
  }
}

SQLSMALLINT ODBCParamDirection(TQKParamType t) noexcept {
  switch (t) {
    // A result parameter is bound as an output; every other type, unknown ones included, is bound
    // as input.
    case ptOutput:
    case ptResult: return SQL_PARAM_OUTPUT;
    case ptInputOutput: return SQL_PARAM_INPUT_OUTPUT;
    default: return SQL_PARAM_INPUT;
  }
}

}  // namespace qk
