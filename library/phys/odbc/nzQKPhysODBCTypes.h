// The type tables of the ODBC layer: which library data type (TQKDataType) a
// result column of an ODBC SQL type becomes, which SQL type and C type a
// library data type is bound with, and the parameter direction of a
// parameter type. Pure functions over constants: thread-safe.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

#include "phys/nzQKPhysSQLTypes.h"
#include "stan/nzQKStanIntf.h"

namespace qk {

// ODBC codes the driver manager's headers do not name (driver extensions).
inline constexpr SQLSMALLINT QK_SQL_SS_VARIANT = -150;   // SQL Server variant
inline constexpr SQLSMALLINT QK_SQL_CURSOR_REF = -403;   // cursor reference
inline constexpr SQLSMALLINT QK_SQL_WLONGVARCHAR_EX = -97;
inline constexpr SQLSMALLINT QK_SQL_LONGVARBINARY_EX = -98;
inline constexpr SQLSMALLINT QK_SQL_LONGVARCHAR_EX = -99;
// "None": a data type without an SQL type or a C type.
inline constexpr SQLSMALLINT QK_ODBC_NO_TYPE = 0;
// A column size at which (or above which, or negative) a text or binary
// column is a large object in the column table.
inline constexpr SQLLEN QK_ODBC_LONG_COLUMN_SIZE = 8192;

// What a result column of an SQL type becomes.
struct TODBCColumnType {
  TQKDataType dataType = dtUnknown;
  TQKDataAttributes attrs;  // caSearchable, caFixedLen, caBlobData as the table says
  uint32_t size = 0;        // characters or bytes for texts and binaries
  int32_t precision = 0;
  int32_t scale = 0;
};

// The column table. `maxBcdPrecision`/`maxBcdScale` decide between dtBCD and
// dtFmtBCD for NUMERIC and DECIMAL.
TODBCColumnType ODBCColumnType(SQLSMALLINT sqlType, SQLLEN columnSize, SQLSMALLINT decimalDigits,
                               int32_t maxBcdPrecision, int32_t maxBcdScale) noexcept;

// The SQL type a data type is bound with (QK_ODBC_NO_TYPE for none), with
// the DBMS's adjustments (MS Access: DECIMAL and BIGINT as NUMERIC; DB2: BIT
// as DECIMAL).
SQLSMALLINT ODBCSQLTypeOf(TQKDataType t, TQKRDBMSKind kind = rkUnknown) noexcept;
// The C type of a data type's buffer (QK_ODBC_NO_TYPE for none).
SQLSMALLINT ODBCCTypeOf(TQKDataType t) noexcept;
// The ODBC parameter direction of a parameter type (input, input/output, output).
SQLSMALLINT ODBCParamDirection(TQKParamType t) noexcept;

// SQL type classes used by the sizing and binding rules.
constexpr bool ODBCIsCharSQLType(SQLSMALLINT t) noexcept { return t == SQL_CHAR || t == SQL_VARCHAR; }
constexpr bool ODBCIsWCharSQLType(SQLSMALLINT t) noexcept { return t == SQL_WCHAR || t == SQL_WVARCHAR; }
constexpr bool ODBCIsBinarySQLType(SQLSMALLINT t) noexcept { return t == SQL_BINARY || t == SQL_VARBINARY; }
constexpr bool ODBCIsNumericSQLType(SQLSMALLINT t) noexcept { return t == SQL_NUMERIC || t == SQL_DECIMAL; }
constexpr bool ODBCIsFixedSQLType(SQLSMALLINT t) noexcept {
  return t == SQL_CHAR || t == SQL_WCHAR || t == SQL_BINARY;
}
// Types whose values always go piece by piece (never through a bound buffer).
constexpr bool ODBCIsLongSQLType(SQLSMALLINT t) noexcept {
  return t == SQL_LONGVARCHAR || t == SQL_LONGVARBINARY || t == SQL_WLONGVARCHAR ||
         t == QK_SQL_WLONGVARCHAR_EX || t == QK_SQL_LONGVARBINARY_EX ||
         t == QK_SQL_LONGVARCHAR_EX || t == QK_SQL_SS_VARIANT;
}
constexpr bool ODBCIsIntervalType(SQLSMALLINT t) noexcept { return t >= 101 && t <= 113; }

}  // namespace qk
