// Helpers of the statement tests: a connection to a test-bed database, a
// table of every column type with generated rows, and a canonical text of
// each fetched cell so that values compare across drivers and rowset sizes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "phys/odbc/nzQKPhysODBCBase.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanValue.h"
#include "support/qk_db.h"

namespace qk::test {

inline TODBCLib& StmtLib() {
  static TODBCLib* lib = TODBCLib::Acquire("", nullptr);
  return *lib;
}

// One open connection (the environment and connection handles).
struct TStmtConn {
  std::unique_ptr<TODBCEnvironment> env;
  std::unique_ptr<TODBCConnection> conn;
  TQKRDBMSKind kind = rkUnknown;

  TStmtConn(TODBCLib& lib, const TQKTestDBInfo& info, TQKTestDB db) {
    env = std::make_unique<TODBCEnvironment>(&lib, nullptr);
    conn = std::make_unique<TODBCConnection>(*env, nullptr);
    conn->DriverConnect(info.OdbcConnectionString(), false);
    kind = db == TQKTestDB::SQLite ? rkSQLite : db == TQKTestDB::MariaDB ? rkMySQL : rkPostgreSQL;
  }
  ~TStmtConn() {
    try {
      if (conn && conn->Connected()) conn->Disconnect();
    } catch (...) {
      ADD_FAILURE() << "disconnect failed";
    }
  }
  // Runs one statement directly.
  SQLLEN Exec(const std::string& sql) {
    TODBCCommandStatement s(*conn, nullptr);
    return s.Execute(1, 0, &sql);
  }
  void ExecQuiet(const std::string& sql) noexcept {
    try {
      Exec(sql);
    } catch (...) {
    }
  }
};

// A table name of this process (parallel runs never collide).
inline std::string StmtTable(const char* stem) {
  return std::string("qk_odbcst_") + stem + "_" + std::to_string(::getpid());
}

// The column types of each database, in the order id, i64, d, f, ts, dt, s, txt, bin.
inline std::string AllTypesDDL(TQKTestDB db, const std::string& table) {
  switch (db) {
    case TQKTestDB::SQLite:
      return "CREATE TABLE " + table +
             " (id INTEGER PRIMARY KEY, i64 BIGINT, d NUMERIC(19,4), f DOUBLE, ts TIMESTAMP, dt DATE,"
             " s VARCHAR(50), txt TEXT, bin BLOB)";
    case TQKTestDB::MariaDB:
      return "CREATE TABLE " + table +
             " (id INT PRIMARY KEY, i64 BIGINT, d DECIMAL(19,4), f DOUBLE, ts DATETIME(3), dt DATE,"
             " s VARCHAR(50), txt LONGTEXT, bin LONGBLOB) CHARACTER SET utf8mb4";
    default:
      return "CREATE TABLE " + table +
             " (id INTEGER PRIMARY KEY, i64 BIGINT, d NUMERIC(19,4), f DOUBLE PRECISION, ts TIMESTAMP(3),"
             " dt DATE, s VARCHAR(50), txt TEXT, bin BYTEA)";
  }
}

// Generated row values.
struct TGenRow {
  int32_t id;
  int64_t i64;
  std::string d;  // decimal text
  double f;
  TQKTimeStamp ts;
  int32_t day;
  bool sNull;
  std::string s;
  std::string txt;
  std::string bin;
};

inline TGenRow GenRow(int32_t i) {
  TGenRow r;
  r.id = i;
  r.i64 = int64_t(i) * 3000000007LL - 5;
  r.d = std::to_string(i * 7 - 500) + "." + std::to_string(1000 + i % 9000).substr(0, 4);
  r.f = i + 0.25;
  r.ts = QKMakeTimeStamp(2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, (i * 13) % 1000);
  r.day = QKEncodeDayNumber(2000 + i % 30, 1 + i % 12, 1 + i % 28);
  r.sNull = i % 10 == 4;
  r.s = i % 10 == 3 ? std::string() : "név " + std::to_string(i) + (i % 5 == 0 ? " \xF0\x9F\x98\x80" : "");
  r.txt = "text " + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC";
  r.bin = std::string("\x00\x01", 2) + char(i & 0xFF) + std::string("\x00", 1) + "z";
  return r;
}

inline std::string Hex(const char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (size_t i = 0; i < n; ++i) {
    r += d[(unsigned char)p[i] >> 4];
    r += d[(unsigned char)p[i] & 15];
  }
  return r;
}

inline std::string DoubleText(double v) {
  char b[32];
  auto res = std::to_chars(b, b + sizeof b, v);
  return std::string(b, res.ptr);
}

inline std::string TsText(const TQKTimeStamp& t) {
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.fraction);
  return b;
}

// The canonical text of one cell ("<null>" for NULL).
inline std::string CellText(TODBCVariable& v, size_t row) {
  TODBCValueScratch sc;
  SQLLEN len = 0;
  const void* p = v.GetValue(row, sc, len);
  if (!p) return "<null>";
  switch (v.CType()) {
    case SQL_C_CHAR:
      if (v.IsNumericText()) return QKBcdToText(*static_cast<const TQKBcd*>(p));
      return std::string(static_cast<const char*>(p), size_t(len));
    case SQL_C_WCHAR:
      return QKUtf16ToUtf8(std::u16string_view(static_cast<const char16_t*>(p), size_t(len)));
    case SQL_C_BINARY: return Hex(static_cast<const char*>(p), size_t(len));
    case SQL_C_BIT: return *static_cast<const int16_t*>(p) ? "true" : "false";
    case SQL_C_STINYINT: return std::to_string(*static_cast<const int8_t*>(p));
    case SQL_C_UTINYINT: return std::to_string(*static_cast<const uint8_t*>(p));
    case SQL_C_SSHORT: return std::to_string(*static_cast<const int16_t*>(p));
    case SQL_C_USHORT: return std::to_string(*static_cast<const uint16_t*>(p));
    case SQL_C_SLONG: return std::to_string(*static_cast<const int32_t*>(p));
    case SQL_C_ULONG: return std::to_string(*static_cast<const uint32_t*>(p));
    case SQL_C_SBIGINT: return std::to_string(*static_cast<const int64_t*>(p));
    case SQL_C_UBIGINT: return std::to_string(*static_cast<const uint64_t*>(p));
    case SQL_C_DOUBLE: return DoubleText(*static_cast<const double*>(p));
    case SQL_C_TYPE_DATE:
    case SQL_C_DATE: return "day " + std::to_string(*static_cast<const int32_t*>(p));
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: return TsText(*static_cast<const TQKTimeStamp*>(p));
    default: return "?";
  }
}

// The canonical text of a generated row as the select returns it.
inline std::string ExpectedLine(const TGenRow& r, bool withTxt) {
  TQKBcd bcd;
  QKBcdFromText(r.d, '.', bcd);
  std::string line = std::to_string(r.id) + "|" + std::to_string(r.i64) + "|" + QKBcdToText(bcd) +
                     "|" + DoubleText(r.f) + "|" + TsText(r.ts) + "|day " + std::to_string(r.day) +
                     "|" + (r.sNull ? "<null>" : r.s) + "|";
  if (withTxt) line += r.txt;
  return line + "|" + Hex(r.bin.data(), r.bin.size());
}

// Binds the generated insert's nine parameters (as the driver base would:
// types from the tables) on `rows` sets and writes the rows' values.
inline void BindAndFillInsert(TODBCCommandStatement& st, const std::vector<TGenRow>& rows) {
  auto add = [&](SQLUSMALLINT pos, TQKDataType t, SQLULEN size, SQLSMALLINT digits) {
    st.AddParam(pos, QK_ODBC_VAR_INPUT, ODBCSQLTypeOf(t), size, digits, ODBCCTypeOf(t));
  };
  add(1, dtInt32, 0, 0);
  add(2, dtInt64, 0, 0);
  add(3, dtBCD, 19, 4);
  add(4, dtDouble, 0, 0);
  add(5, dtDateTimeStamp, 0, 0);
  add(6, dtDate, 0, 0);
  add(7, dtAnsiString, 50 * 4, 0);
  add(8, dtAnsiString, 200, 0);
  add(9, dtByteString, 16, 0);
  st.DetectParamArrays(rows.size());
  st.LayoutParams(rows.size());
  TODBCVariableList& p = st.Params();
  for (size_t i = 0; i < rows.size() && i < p.Buffer()->Rows(); ++i) {
    const TGenRow& r = rows[i];
    TQKBcd bcd;
    QKBcdFromText(r.d, '.', bcd);
    p[0].SetValue(i, &r.id, 4);
    p[1].SetValue(i, &r.i64, 8);
    p[2].SetValue(i, &bcd, sizeof bcd);
    p[3].SetValue(i, &r.f, 8);
    p[4].SetValue(i, &r.ts, sizeof r.ts);
    p[5].SetValue(i, &r.day, 4);
    p[6].SetValue(i, r.sNull ? nullptr : r.s.data(), SQLLEN(r.s.size()));
    p[7].SetValue(i, r.txt.data(), SQLLEN(r.txt.size()));
    p[8].SetValue(i, r.bin.data(), SQLLEN(r.bin.size()));
  }
}

// The statement set-up the driver base gives ordinary selects on these
// DBMSs: a static read-only cursor (positioning inside a block needs it).
inline void SetupSelect(TODBCStatementBase& st) {
  st.SetStmtAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC);
  st.SetStmtAttr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY);
}

// Describes every result column of an executed select, adds its variable
// and lays out `rowset` rows.
inline std::vector<TQKODBCVarInfoRec> DescribeAll(TODBCStatementBase& st, TQKRDBMSKind kind,
                                                  size_t rowset, bool catalog = false) {
  TQKFormatOptionValues fmt;
  std::vector<TQKODBCVarInfoRec> infos;
  SQLSMALLINT n = st.ColumnCount();
  for (SQLSMALLINT c = 1; c <= n; ++c) {
    TQKODBCVarInfoRec r = ODBCDescribeColumn(st, SQLUSMALLINT(c), fmt, catalog, kind);
    r.var = &st.AddColumn(r.position, r.boundSQLType, SQLLEN(r.columnSize), ODBCCTypeOf(r.bufferType),
                          r.decimalDigits);
    infos.push_back(r);
  }
  st.LayoutColumns(rowset);
  return infos;
}

// Fetches everything (rowsets of up to `rowset`) as canonical lines.
inline std::vector<std::string> FetchLines(TODBCStatementBase& st, size_t rowset) {
  std::vector<std::string> lines;
  TODBCVariableList& cols = st.Columns();
  for (;;) {
    size_t n = st.Fetch(SQLLEN(rowset));
    if (n == 0) break;
    for (size_t r = 0; r < n; ++r) {
      std::string line;
      for (size_t c = 0; c < cols.Count(); ++c) {
        if (c) line += "|";
        line += CellText(cols[c], r);
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace qk::test
