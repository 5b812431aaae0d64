// The six workloads of the speed tester against the test bed's SQLite,
// PostgreSQL and MariaDB, five ways in one process, interleaved: through
// the generic ODBC driver's physical command into a storage table (the
// driver manager, connection definition, prepared command, Define once,
// Fetch into storage, values read back from the rows), through the
// library's ODBC statement layer (prepared once, described once, values
// read in their library representation), through a minimal hand-written
// raw-ODBC loop (the floor), through the components: a TQKQuery on a
// TQKConnection to the same ODBC driver (prepared once; the fetch workloads
// Open, read every field of every row through the fields, Close; the
// inserts Execute with parameters, single rows or one array), and, for the
// two inserts, a TQKCommand on that connection (prepared once, Execute per
// row or one array). Prints per workload and database the median seconds
// of each, the ratios to the floor, the query's and the command
// component's ratios to the physical command, and whether the checksums of
// the values of all paths agree.
//
// For MariaDB two more paths run in the same interleaved rounds: the
// library's native MySQL driver (physical command: literals in the text,
// rows parsed from the client library's text rows into storage) and a
// minimal native Connector/C loop (mysql_real_query, mysql_fetch_row and
// mysql_fetch_lengths, hand-built INSERT texts). Their table gives the
// medians of all four paths and the ratios of the native driver to the
// ODBC path and to the native loop; its checksum compares the driver with
// the native loop (row count, non-null values, text and BLOB bytes).
//
//   bench_odbc_workloads [--rounds=N] [--scale=F] [--db=sqlite,pg,mariadb] [--tests=56]
//
// --tests names the workloads to run by their digits (default all six).
//
// Other arguments (the Google Benchmark flags of a smoke run) are ignored:
// the program then runs with its defaults.
//
// Data (scale 1): 50 categories with a 100,000-199,999-byte description,
// 20,000 products of 10 short columns; T1 200 and T2 1000 single-row
// fetches, T3 and T4 fetch all, T5 2,000 prepared inserts and T6 one
// 2,000-set array insert, both rolled back.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/support/qk_db.h"
#include "../tests/support/qk_db_defs.h"
#include "comp/nzQKCompClient.h"
#include "comp/nzQKCompCommand.h"
#include "comp/nzQKCompManager.h"
#include "comp/nzQKCompQuery.h"
#include "dats/nzQKDatSManager.h"
#include "phys/mysql/nzQKPhysMySQL.h"
#include "phys/nzQKPhysManager.h"
#include "phys/odbc/nzQKPhysODBC.h"
#include "phys/odbc/nzQKPhysODBCBase.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanParam.h"
#include "stan/nzQKStanPool.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanValue.h"

namespace qk {
namespace {

using test::TQKTestDB;

struct Sizes {
  int categories = 50, products = 20000, t1 = 200, t2 = 1000, inserts = 2000;
  std::string only = "123456";  // the workloads to run (their digits)
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Checksums: the same number from both paths for the same values.
// ---------------------------------------------------------------------------
struct Sum {
  uint64_t v = 0;
  void Add(uint64_t x) { v = v * 1099511628211ULL + x; }
  void Text(const char* p, size_t n) {
    Add(n);
    if (n) Add((unsigned char)p[0] * 256u + (unsigned char)p[n - 1]);
  }
  void Number(double d) { Add(uint64_t(std::llround(d * 10000))); }
  void Stamp(int y, int mo, int d, int h, int mi, int s, uint32_t ms) {
    Add(uint64_t(((((y * 13 + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + s) * 1000 + ms);
  }
};

// ---------------------------------------------------------------------------
// The library's statement layer
// ---------------------------------------------------------------------------
struct OurSelect {
  std::unique_ptr<TODBCCommandStatement> st;
  bool described = false;
  size_t rowset;
  TQKMapRules rules;
  OurSelect(TODBCConnection& c, const std::string& sql, size_t rs) : rowset(rs) {
    st = std::make_unique<TODBCCommandStatement>(c, nullptr);
    st->SetStmtAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC);
    st->SetStmtAttr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY);
    st->Prepare(sql);
    // Texts as UTF-8 (the platform's 8-bit text), as the driver maps them.
    rules.Add(dtWideString, dtAnsiString);
    rules.Add(dtWideMemo, dtMemo);
  }
  void Run(Sum& sum) {
    st->Execute(1, 0);
    if (!described) {
      TQKFormatOptionValues fmt;
      fmt.MapRules = &rules;
      SQLSMALLINT n = st->ColumnCount();
      for (SQLSMALLINT c = 1; c <= n; ++c) {
        TQKODBCVarInfoRec r = ODBCDescribeColumn(*st, SQLUSMALLINT(c), fmt, false, rkOther);
        st->AddColumn(r.position, r.boundSQLType, SQLLEN(r.columnSize), ODBCCTypeOf(r.bufferType),
                      r.decimalDigits);
      }
      st->LayoutColumns(rowset);
      described = true;
    }
    TODBCVariableList& cols = st->Columns();
    TODBCValueScratch sc;
    for (;;) {
      size_t got = st->Fetch(SQLLEN(rowset));
      if (got == 0) break;
      for (size_t r = 0; r < got; ++r)
        for (size_t c = 0; c < cols.Count(); ++c) {
          TODBCVariable& v = cols[c];
          SQLLEN len = 0;
          const void* p = v.GetValue(r, sc, len);
          if (!p) {
            sum.Add(7);
            continue;
          }
          switch (v.CType()) {
            case SQL_C_CHAR:
              if (v.IsNumericText()) sum.Number(QKBcdToDouble(*static_cast<const TQKBcd*>(p)));
              else sum.Text(static_cast<const char*>(p), size_t(len));
              break;
            case SQL_C_SLONG: sum.Add(uint64_t(int64_t(*static_cast<const int32_t*>(p)))); break;
            case SQL_C_SSHORT: sum.Add(uint64_t(int64_t(*static_cast<const int16_t*>(p)))); break;
            case SQL_C_SBIGINT: sum.Add(uint64_t(*static_cast<const int64_t*>(p))); break;
            case SQL_C_DOUBLE: sum.Number(*static_cast<const double*>(p)); break;
            case SQL_C_TIMESTAMP: {
              auto& t = *static_cast<const TQKTimeStamp*>(p);
              sum.Stamp(t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction);
              break;
            }
            default: sum.Add(uint64_t(len)); break;
          }
        }
    }
    st->Close();
  }
};

// ---------------------------------------------------------------------------
// The raw-ODBC floor: bind once, SQLGetData for long text into one kept
// buffer, block fetch when there is no long column.
// ---------------------------------------------------------------------------
struct RawSelect {
  TODBCEntryPoints& f;
  SQLHSTMT h = nullptr;
  struct Col {
    SQLSMALLINT sqlType, cType;
    SQLLEN width;
    bool isLong;
    std::vector<char> data;
    std::vector<SQLLEN> ind;
  };
  std::vector<Col> cols;
  std::vector<char> longBuf;
  size_t rowset = 1;
  SQLULEN fetched = 0;
  bool bound = false;
  size_t wantRowset;

  RawSelect(TODBCEntryPoints& fns, SQLHDBC dbc, const std::string& sql, size_t rs) : f(fns), wantRowset(rs) {
    f.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h);
    f.SQLSetStmtAttr(h, SQL_ATTR_CURSOR_TYPE, (SQLPOINTER)SQL_CURSOR_STATIC, 0);
    f.SQLPrepare(h, (SQLCHAR*)sql.c_str(), SQL_NTS);
    longBuf.resize(256 * 1024);
  }
  ~RawSelect() { f.SQLFreeHandle(SQL_HANDLE_STMT, h); }
  void Bind() {
    SQLSMALLINT n = 0;
    f.SQLNumResultCols(h, &n);
    bool anyLong = false;
    for (SQLSMALLINT c = 1; c <= n; ++c) {
      SQLCHAR name[256];
      SQLSMALLINT nl, t, dd, nu;
      SQLULEN size;
      f.SQLDescribeCol(h, c, name, sizeof name, &nl, &t, &size, &dd, &nu);
      Col col{t, SQL_C_CHAR, 0, false, {}, {}};
      switch (t) {
        case SQL_INTEGER: col.cType = SQL_C_SLONG; col.width = 4; break;
        case SQL_SMALLINT: col.cType = SQL_C_SSHORT; col.width = 2; break;
        case SQL_BIGINT: col.cType = SQL_C_SBIGINT; col.width = 8; break;
        case SQL_DOUBLE: case SQL_FLOAT: case SQL_REAL: col.cType = SQL_C_DOUBLE; col.width = 8; break;
        case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: col.cType = SQL_C_TIMESTAMP; col.width = 16; break;
        case SQL_NUMERIC: case SQL_DECIMAL: col.width = 64; break;
        default:
          if (t == SQL_LONGVARCHAR || t == SQL_WLONGVARCHAR || size == 0 || size > 8000) col.isLong = true;
          else col.width = SQLLEN(size) * 4 + 1;
      }
      anyLong |= col.isLong;
      cols.push_back(std::move(col));
    }
    rowset = anyLong ? 1 : wantRowset;
    f.SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)rowset, 0);
    f.SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    for (size_t c = 0; c < cols.size(); ++c) {
      Col& col = cols[c];
      if (col.isLong) continue;
      col.data.resize(rowset * size_t(col.width));
      col.ind.resize(rowset);
      f.SQLBindCol(h, SQLUSMALLINT(c + 1), col.cType, col.data.data(), col.width, col.ind.data());
    }
    bound = true;
  }
  void Run(Sum& sum) {
    f.SQLExecute(h);
    if (!bound) Bind();
    for (;;) {
      SQLRETURN rc = f.SQLFetch(h);
      if (rc == SQL_NO_DATA || (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)) break;
      for (size_t r = 0; r < fetched; ++r)
        for (size_t c = 0; c < cols.size(); ++c) {
          Col& col = cols[c];
          if (col.isLong) {
            SQLLEN ind = 0, got = 0;
            for (;;) {
              SQLLEN room = SQLLEN(longBuf.size()) - got;
              SQLRETURN g = f.SQLGetData(h, SQLUSMALLINT(c + 1), SQL_C_CHAR, longBuf.data() + got, room, &ind);
              if (g == SQL_NO_DATA || ind == SQL_NULL_DATA) break;
              if (g == SQL_SUCCESS) { got += ind; break; }
              got += room - 1;
              longBuf.resize(ind == SQL_NO_TOTAL ? longBuf.size() * 2 : size_t(got + ind - (room - 1) + 1));
            }
            if (ind == SQL_NULL_DATA) sum.Add(7);
            else sum.Text(longBuf.data(), size_t(got));
            continue;
          }
          SQLLEN ind = col.ind[r];
          const char* p = col.data.data() + r * size_t(col.width);
          if (ind == SQL_NULL_DATA) { sum.Add(7); continue; }
          switch (col.cType) {
            case SQL_C_SLONG: sum.Add(uint64_t(int64_t(*(const int32_t*)p))); break;
            case SQL_C_SSHORT: sum.Add(uint64_t(int64_t(*(const int16_t*)p))); break;
            case SQL_C_SBIGINT: sum.Add(uint64_t(*(const int64_t*)p)); break;
            case SQL_C_DOUBLE: sum.Number(*(const double*)p); break;
            case SQL_C_TIMESTAMP: {
              auto& t = *(const SQL_TIMESTAMP_STRUCT*)p;
              uint32_t ms = (t.fraction + 500000) / 1000000;
              sum.Stamp(t.year, t.month, t.day, t.hour, t.minute, t.second, ms);
              break;
            }
            default:
              if (col.sqlType == SQL_NUMERIC || col.sqlType == SQL_DECIMAL) sum.Number(std::strtod(p, nullptr));
              else sum.Text(p, size_t(ind));
          }
        }
    }
    f.SQLFreeStmt(h, SQL_CLOSE);
  }
};

// ---------------------------------------------------------------------------
// The physical command into storage
// ---------------------------------------------------------------------------
// Sums the values of every row of a storage table the way the other paths
// do (texts by length and ends, numbers scaled, stamps in milliseconds).
void SumTable(TQKDatSTable& t, Sum& sum) {
  const int cols = t.Columns().Count();
  for (int i = 0; i < t.Rows().Count(); ++i) {
    TQKDatSRow* r = t.Rows()[i];
    for (int c = 0; c < cols; ++c) {
      const void* d = nullptr;
      uint32_t len = 0;
      if (!r->GetData(c, rvDefault, d, len)) {
        sum.Add(7);
        continue;
      }
      switch (t.Columns()[c]->DataType()) {
        case dtInt16: sum.Add(uint64_t(int64_t(*static_cast<const int16_t*>(d)))); break;
        case dtInt32: sum.Add(uint64_t(int64_t(*static_cast<const int32_t*>(d)))); break;
        case dtInt64: sum.Add(uint64_t(*static_cast<const int64_t*>(d))); break;
        case dtDouble: sum.Number(*static_cast<const double*>(d)); break;
        case dtBCD:
        case dtFmtBCD: sum.Number(QKBcdToDouble(*static_cast<const TQKBcd*>(d))); break;
        case dtDateTimeStamp: {
          auto& ts = *static_cast<const TQKTimeStamp*>(d);
          sum.Stamp(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction);
          break;
        }
        case dtAnsiString:
        case dtMemo: sum.Text(static_cast<const char*>(d), len); break;
        default: sum.Add(len); break;
      }
    }
  }
}

struct PhysSelect {
  TQKPtr<IQKPhysCommand> cmd;
  TQKDatSManager storage;
  TQKDatSTable* table = nullptr;
  PhysSelect(IQKPhysConnection& c, const std::string& sql, int rowset) {
    cmd = c.CreateCommand();
    cmd->Options()->FetchOptions()->SetRowsetSize(rowset);
    cmd->Options()->FetchOptions()->SetMode(fmAll);
    // Decimals at full precision, as the other paths read them.
    cmd->Options()->FormatOptions()->SetMaxBcdPrecision(38);
    cmd->Options()->FormatOptions()->SetMaxBcdScale(10);
    cmd->SetCommandText(sql);
    cmd->Prepare();
  }
  void Run(Sum& sum) {
    cmd->Open();
    if (!table) table = cmd->Define(&storage, nullptr);
    else table->Clear();
    cmd->Fetch(table, true);
    if (cmd->State() == cmdOpen) cmd->Close();
    SumTable(*table, sum);
  }
};

// ---------------------------------------------------------------------------
// Inserts
// ---------------------------------------------------------------------------
struct InsRow {
  int32_t id, cat, qty;
  std::string name;
  std::string price;
  double weight;
  TQKTimeStamp created;
};

std::vector<InsRow> InsRows(int n) {
  std::vector<InsRow> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back({1000000 + i, i % 50, i % 97, "inserted product " + std::to_string(i),
                    std::to_string(i % 1000) + "." + std::to_string(1000 + i % 9000).substr(0, 4), i * 0.5,
                    QKMakeTimeStamp(2023, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, i % 1000)});
  return rows;
}

const char* kInsert = "INSERT INTO qk_bench_ins (id, name, cat, price, qty, weight, created) VALUES (?, ?, ?, ?, ?, ?, ?)";

void OurInsert(TODBCConnection& c, const std::vector<InsRow>& rows, bool array, Sum& sum) {
  TODBCCommandStatement st(c, nullptr);
  st.Prepare(kInsert);
  st.AddParam(1, QK_ODBC_VAR_INPUT, SQL_INTEGER, 0, 0, SQL_C_SLONG);
  st.AddParam(2, QK_ODBC_VAR_INPUT, SQL_VARCHAR, 40, 0, SQL_C_CHAR);
  st.AddParam(3, QK_ODBC_VAR_INPUT, SQL_INTEGER, 0, 0, SQL_C_SLONG);
  st.AddParam(4, QK_ODBC_VAR_INPUT, SQL_DECIMAL, 19, 4, SQL_C_CHAR);
  st.AddParam(5, QK_ODBC_VAR_INPUT, SQL_INTEGER, 0, 0, SQL_C_SLONG);
  st.AddParam(6, QK_ODBC_VAR_INPUT, SQL_DOUBLE, 0, 0, SQL_C_DOUBLE);
  st.AddParam(7, QK_ODBC_VAR_INPUT, SQL_TIMESTAMP, 0, 0, SQL_C_TIMESTAMP);
  const size_t n = rows.size();
  if (array) st.DetectParamArrays(n);
  st.LayoutParams(array ? n : 1);
  TODBCVariableList& p = st.Params();
  auto fill = [&](size_t cell, const InsRow& r) {
    TQKBcd bcd;
    QKBcdFromText(r.price, '.', bcd);
    p[0].SetValue(cell, &r.id, 4);
    p[1].SetValue(cell, r.name.data(), SQLLEN(r.name.size()));
    p[2].SetValue(cell, &r.cat, 4);
    p[3].SetValue(cell, &bcd, sizeof bcd);
    p[4].SetValue(cell, &r.qty, 4);
    p[5].SetValue(cell, &r.weight, 8);
    p[6].SetValue(cell, &r.created, sizeof r.created);
  };
  c.Transaction().SetAutoCommit(false);
  SQLLEN total = 0;
  if (array) {
    for (size_t i = 0; i < n; ++i) fill(i, rows[i]);
    total = st.Execute(n, 0);
    if (total < 0) total = SQLLEN(st.Processed());
  } else {
    for (size_t i = 0; i < n; ++i) {
      fill(0, rows[i]);
      total += st.Execute(1, 0);
    }
  }
  c.Transaction().Rollback();
  c.Transaction().SetAutoCommit(true);
  sum.Add(uint64_t(total));
}

// The insert with named parameters, for the library's commands.
const char* kInsertNamed = "INSERT INTO qk_bench_ins (id, name, cat, price, qty, weight, created) "
                           "VALUES (:id, :name, :cat, :price, :qty, :weight, :created)";

// The insert's parameter types, set before a prepare so it keeps them.
void TypeInsertParams(TQKParams& p) {
  const TQKFieldType types[] = {ftInteger, ftString, ftInteger, ftFMTBcd, ftInteger, ftFloat, ftTimeStamp};
  for (int k = 0; k < 7; ++k) {
    p[k].DataType = types[k];
    p[k].ParamType = ptInput;
  }
  p[1].Size = 40;
  p[3].Precision = 19;
  p[3].NumericScale = 4;
}

// The insert workload through one of the library's commands (physical
// command, query or command component), inside a transaction that is
// rolled back: all rows as one array execution, or one execution per row.
// `conn` has StartTransaction and Rollback; `cmd` has Params, Execute(times,
// offset) and RowsAffected. Answers the total of the rows affected.
template <class Conn, class Cmd>
int64_t RolledBackInsert(Conn& conn, Cmd& cmd, const std::vector<InsRow>& rows, bool array) {
  TQKParams& p = cmd.Params();
  const int32_t n = int32_t(rows.size());
  auto fill = [&p](int32_t cell, const InsRow& r) {
    TQKBcd bcd;
    QKBcdFromText(r.price, '.', bcd);
    p[0].SetAsInteger(r.id, cell);
    p[1].SetAsString(r.name, cell);
    p[2].SetAsInteger(r.cat, cell);
    p[3].SetAsFMTBCD(bcd, cell);
    p[4].SetAsInteger(r.qty, cell);
    p[5].SetAsFloat(r.weight, cell);
    p[6].SetAsSQLTimeStamp(r.created, cell);
  };
  p.SetArraySize(array ? n : 1);
  conn.StartTransaction();
  int64_t total = 0;
  if (array) {
    for (int32_t i = 0; i < n; ++i) fill(i, rows[size_t(i)]);
    cmd.Execute(n, 0);
    total = cmd.RowsAffected();
  } else {
    for (const InsRow& r : rows) {
      fill(0, r);
      cmd.Execute(1, 0);
      total += cmd.RowsAffected();
    }
  }
  conn.Rollback();
  return total;
}

void PhysInsert(IQKPhysConnection& c, IQKPhysCommand& cmd, const std::vector<InsRow>& rows, bool array,
                Sum& sum) {
  sum.Add(uint64_t(RolledBackInsert(c, cmd, rows, array)));
}

TQKPtr<IQKPhysCommand> PhysInsertCommand(IQKPhysConnection& c) {
  TQKPtr<IQKPhysCommand> cmd = c.CreateCommand();
  cmd->SetCommandText(kInsertNamed);
  // Prepare keeps the parameters (and their types) made from the text.
  cmd->Options()->ResourceOptions()->SetParamCreate(false);
  TypeInsertParams(cmd->Params());
  cmd->Prepare();
  return cmd;
}

void RawInsert(TODBCEntryPoints& f, SQLHDBC dbc, const std::vector<InsRow>& rows, bool array, Sum& sum) {
  SQLHSTMT h;
  f.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h);
  f.SQLPrepare(h, (SQLCHAR*)kInsert, SQL_NTS);
  const size_t n = array ? rows.size() : 1;
  std::vector<int32_t> id(n), cat(n), qty(n);
  std::vector<char> name(n * 41), price(n * 24);
  std::vector<double> weight(n);
  std::vector<SQL_TIMESTAMP_STRUCT> ts(n);
  std::vector<SQLLEN> nameInd(n), priceInd(n);
  SQLULEN processed = 0;
  if (array) {
    f.SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)n, 0);
    f.SQLSetStmtAttr(h, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
  }
  f.SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, id.data(), 4, nullptr);
  f.SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, name.data(), 41, nameInd.data());
  f.SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, cat.data(), 4, nullptr);
  f.SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 19, 4, price.data(), 24, priceInd.data());
  f.SQLBindParameter(h, 5, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, qty.data(), 4, nullptr);
  f.SQLBindParameter(h, 6, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, weight.data(), 8, nullptr);
  f.SQLBindParameter(h, 7, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 23, 3, ts.data(), 16, nullptr);
  auto fill = [&](size_t k, const InsRow& r) {
    id[k] = r.id; cat[k] = r.cat; qty[k] = r.qty; weight[k] = r.weight;
    std::memcpy(&name[k * 41], r.name.c_str(), r.name.size() + 1);
    nameInd[k] = SQLLEN(r.name.size());
    std::memcpy(&price[k * 24], r.price.c_str(), r.price.size() + 1);
    priceInd[k] = SQLLEN(r.price.size());
    ts[k] = {r.created.year, r.created.month, r.created.day, r.created.hour, r.created.minute,
             r.created.second, SQLUINTEGER(r.created.fraction) * 1000000u};
  };
  f.SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  SQLLEN total = 0, rc = 0;
  if (array) {
    for (size_t i = 0; i < n; ++i) fill(i, rows[i]);
    f.SQLExecute(h);
    total = SQLLEN(processed);
  } else {
    for (const InsRow& r : rows) {
      fill(0, r);
      f.SQLExecute(h);
      f.SQLRowCount(h, &rc);
      total += rc;
    }
  }
  f.SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  f.SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
  f.SQLFreeHandle(SQL_HANDLE_STMT, h);
  sum.Add(uint64_t(total));
}

// ---------------------------------------------------------------------------
// The components: TQKQuery on a TQKConnection through the ODBC driver
// ---------------------------------------------------------------------------
void StartComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    QKStanPoolRegister();
    QKStanDefRegister();
    QKPhysODBCRegister();
    QKPhysMySQLRegister();
    QKLibraryStart();
    // No wait cursor or dialog from the library during a run.
    QKManager().SetSilentMode(true);
  });
}

// Connects by driver name with the test bed definition's lines; read-only
// fetches (no metadata for updates).
std::unique_ptr<TQKConnection> CompConnection(TQKTestDB db) {
  StartComponents();
  auto c = std::make_unique<TQKConnection>();
  TQKFetchOptions& fo = *c->FetchOptions();
  fo.SetItems(TQKFetchItems(fo.Items()).Exclude(fiMeta));
  c->SetLoginPrompt(false);
  c->SetParams(test::QKTestODBCDefinitionLines(db));
  c->SetDriverName("ODBC");
  c->SetConnected(true);
  return c;
}

// Open -> every field of every row -> Close on a query prepared once. The
// field pointers and a reader kind per field are taken at each open (the
// fields survive reopens; taking them is a few pointer copies).
struct CompSelect {
  enum Kind : uint8_t { kInt, kLarge, kFloat, kBcd, kStamp, kText, kOther };
  TQKQuery q;
  std::vector<TQKField*> fields;
  std::vector<Kind> kinds;
  CompSelect(TQKConnection& c, const std::string& sql, int rowset) {
    q.SetConnection(&c);
    q.SetSQL(sql);
    TQKFetchOptions& fo = q.FetchOptions();
    fo.SetRowsetSize(rowset);
    fo.SetMode(fmAll);
    // Decimals at full precision, as the other paths read them.
    q.FormatOptions().SetMaxBcdPrecision(38);
    q.FormatOptions().SetMaxBcdScale(10);
    q.SetRequestLive(false);
    q.SetPrepared(true);
  }
  static Kind KindOf(TQKFieldType t) {
    switch (t) {
      case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: return kInt;
      case ftLargeint: return kLarge;
      case ftFloat: return kFloat;
      case ftBCD: case ftFMTBcd: return kBcd;
      case ftTimeStamp: case ftDateTime: return kStamp;
      case ftString: case ftFixedChar: case ftMemo: case ftFmtMemo: return kText;
      default: return kOther;
    }
  }
  void Run(Sum& sum) {
    q.Open();
    const size_t n = size_t(q.FieldCount());
    fields.resize(n);
    kinds.resize(n);
    for (size_t i = 0; i < n; ++i) {
      fields[i] = &q.Fields(int(i));
      kinds[i] = KindOf(fields[i]->DataType());
    }
    for (; !q.Eof(); q.Next())
      for (size_t i = 0; i < n; ++i) {
        const TQKField& f = *fields[i];
        if (f.IsNull()) {
          sum.Add(7);
          continue;
        }
        switch (kinds[i]) {
          case kInt: sum.Add(uint64_t(int64_t(f.AsInteger()))); break;
          case kLarge: sum.Add(uint64_t(f.AsLargeInt())); break;
          case kFloat: sum.Number(f.AsFloat()); break;
          case kBcd: sum.Number(QKBcdToDouble(f.AsBCD())); break;
          case kStamp: {
            const TQKTimeStamp t = f.AsSQLTimeStamp();
            sum.Stamp(t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction);
            break;
          }
          case kText:
          case kOther: {
            const void* d = nullptr;
            uint32_t len = 0;
            f.GetData(d, len);
            if (kinds[i] == kText) sum.Text(static_cast<const char*>(d), len);
            else sum.Add(len);
            break;
          }
        }
      }
    q.Close();
  }
};

// The insert as a query prepared once with typed parameters, one per row
// (array size 1) or all rows in one array execution.
struct CompInsert {
  TQKQuery q;
  CompInsert(TQKConnection& c, int32_t arraySize) {
    q.SetConnection(&c);
    q.SetSQL(kInsertNamed);
    TypeInsertParams(q.Params());
    q.Params().SetArraySize(arraySize);
    q.SetPrepared(true);
  }
  void Run(TQKConnection& c, const std::vector<InsRow>& rows, bool array, Sum& sum) {
    sum.Add(uint64_t(RolledBackInsert(c, q, rows, array)));
  }
};

// The insert as a command component prepared once: what an application
// holds to run DML, the physical command's path plus the component's
// state check, events and completion.
struct CmdInsert {
  TQKCommand cmd;
  CmdInsert(TQKConnection& c, int32_t arraySize) {
    cmd.SetConnection(&c);
    cmd.SetCommandText(kInsertNamed);
    TypeInsertParams(cmd.Params());
    cmd.Params().SetArraySize(arraySize);
    cmd.Prepare();
  }
  void Run(TQKConnection& c, const std::vector<InsRow>& rows, bool array, Sum& sum) {
    sum.Add(uint64_t(RolledBackInsert(c, cmd, rows, array)));
  }
};

// The four fetch workloads of one path, each a select prepared once: T1
// and T2 repeat a single-row select, T3 and T4 fetch whole tables.
const char* const kSelectSql[4] = {"SELECT * FROM qk_bench_cat WHERE CategoryID = 0",
                                   "SELECT * FROM qk_bench_prod WHERE ProductID = 0", "SELECT * FROM qk_bench_cat",
                                   "SELECT * FROM qk_bench_prod"};
const int kSelectRowset[4] = {1, 1, 1000, 1000};

template <class S>
struct Selects {
  std::unique_ptr<S> s[4];
  // `args` come before each select's text and rowset.
  template <class... A>
  explicit Selects(A&&... args) {
    for (int k = 0; k < 4; ++k) s[k] = std::make_unique<S>(args..., kSelectSql[k], kSelectRowset[k]);
  }
  template <class SumT>
  void Run(int t, const Sizes& sz, SumT& sum) {
    const int reps = t == 0 ? sz.t1 : t == 1 ? sz.t2 : 1;
    for (int i = 0; i < reps; ++i) s[t]->Run(sum);
  }
};

// The component paths of one database: its connection, the queries and
// the insert commands (freed before the tables are dropped).
struct CompPaths {
  std::unique_ptr<TQKConnection> conn;
  std::unique_ptr<Selects<CompSelect>> sel;
  std::unique_ptr<CompInsert> q5, q6;
  std::unique_ptr<CmdInsert> c5, c6;
  CompPaths(TQKTestDB db, int32_t inserts) : conn(CompConnection(db)) {
    sel = std::make_unique<Selects<CompSelect>>(*conn);
    q5 = std::make_unique<CompInsert>(*conn, 1);
    q6 = std::make_unique<CompInsert>(*conn, inserts);
    c5 = std::make_unique<CmdInsert>(*conn, 1);
    c6 = std::make_unique<CmdInsert>(*conn, inserts);
  }
  ~CompPaths() {
    sel.reset(); q5.reset(); q6.reset(); c5.reset(); c6.reset();
    try {
      conn->SetConnected(false);
    } catch (...) {
    }
  }
};

// One way of running the workloads: runs workload t (0..5: T1..T6) once
// into `sum`, or answers false when it has no such workload.
using TPathRun = std::function<bool(int t, uint64_t& sum)>;

// The median seconds and the last checksum of one path and workload.
struct TTimes {
  std::vector<double> secs;
  uint64_t sum = 0;
  bool Ran() const { return !secs.empty(); }
  double Median() const {
    std::vector<double> v = secs;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};
using TTimesTable = std::vector<std::array<TTimes, 6>>;  // [path][workload]

// Runs every path's workloads `rounds` times, interleaved: each round runs
// each workload through every path in turn, the first path rotating with
// the round so no path always runs on a cold or a warm cache.
// Only the workloads whose digit is in `only` run ("123456": all).
TTimesTable Interleave(const std::vector<TPathRun>& paths, int rounds, const std::string& only) {
  TTimesTable out(paths.size());
  const size_t np = paths.size();
  for (int round = 0; round < rounds; ++round)
    for (int t = 0; t < 6; ++t)
      for (size_t k = 0; k < np && only.find(char('1' + t)) != std::string::npos; ++k) {
        const size_t side = (k + size_t(round)) % np;
        uint64_t sum = 0;
        const double t0 = Now();
        if (!paths[side](t, sum)) continue;
        TTimes& c = out[side][size_t(t)];
        c.secs.push_back(Now() - t0);
        c.sum = sum;
      }
  return out;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------
void Exec(TODBCConnection& c, const std::string& sql, bool quiet = false) {
  try {
    TODBCCommandStatement s(c, nullptr);
    s.Execute(1, 0, &sql);
  } catch (const std::exception& e) {
    if (!quiet) std::fprintf(stderr, "%s: %s\n", sql.substr(0, 60).c_str(), e.what());
  }
}

void CreateData(TODBCConnection& c, TQKTestDB db, const Sizes& sz) {
  const bool my = db == TQKTestDB::MariaDB, pg = db == TQKTestDB::PostgreSQL;
  for (const char* t : {"qk_bench_cat", "qk_bench_prod", "qk_bench_ins"}) Exec(c, std::string("DROP TABLE ") + t, true);
  const std::string text = my ? "LONGTEXT" : "TEXT", dbl = pg ? "DOUBLE PRECISION" : "DOUBLE",
                    ts = my ? "DATETIME(3)" : "TIMESTAMP(3)";
  Exec(c, "CREATE TABLE qk_bench_cat (CategoryID INTEGER PRIMARY KEY, CategoryName VARCHAR(50), Description " + text + ")");
  Exec(c, "CREATE TABLE qk_bench_prod (ProductID INTEGER PRIMARY KEY, Name VARCHAR(40), CategoryID INTEGER, "
          "Price NUMERIC(19,4), Qty INTEGER, Weight " + dbl + ", Created " + ts + ", Code VARCHAR(20), Flags INTEGER, Ratio " + dbl + ")");
  Exec(c, "CREATE TABLE qk_bench_ins (id INTEGER, name VARCHAR(40), cat INTEGER, price NUMERIC(19,4), qty INTEGER, "
          "weight " + dbl + ", created " + ts + ")");
  c.Transaction().SetAutoCommit(false);
  {
    TODBCCommandStatement st(c, nullptr);
    st.Prepare("INSERT INTO qk_bench_cat VALUES (?, ?, ?)");
    st.AddParam(1, QK_ODBC_VAR_INPUT, SQL_INTEGER, 0, 0, SQL_C_SLONG);
    st.AddParam(2, QK_ODBC_VAR_INPUT, SQL_VARCHAR, 50, 0, SQL_C_CHAR);
    st.AddParam(3, QK_ODBC_VAR_INPUT, SQL_LONGVARCHAR, 0, 0, SQL_C_CHAR);
    st.LayoutParams(1);
    for (int i = 0; i < sz.categories; ++i) {
      std::string name = "Category " + std::to_string(i);
      std::string desc(size_t(100000 + (i * 7919) % 100000), 'a' + char(i % 26));
      st.Params()[0].SetValue(0, &i, 4);
      st.Params()[1].SetValue(0, name.data(), SQLLEN(name.size()));
      st.Params()[2].SetValue(0, desc.data(), SQLLEN(desc.size()));
      st.Execute(1, 0);
    }
  }
  {
    TODBCCommandStatement st(c, nullptr);
    st.Prepare("INSERT INTO qk_bench_prod VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const SQLSMALLINT dt[] = {SQL_INTEGER, SQL_VARCHAR, SQL_INTEGER, SQL_DECIMAL, SQL_INTEGER, SQL_DOUBLE, SQL_TIMESTAMP, SQL_VARCHAR, SQL_INTEGER, SQL_DOUBLE};
    const SQLSMALLINT ct[] = {SQL_C_SLONG, SQL_C_CHAR, SQL_C_SLONG, SQL_C_CHAR, SQL_C_SLONG, SQL_C_DOUBLE, SQL_C_TIMESTAMP, SQL_C_CHAR, SQL_C_SLONG, SQL_C_DOUBLE};
    const SQLULEN size[] = {0, 40, 0, 19, 0, 0, 0, 20, 0, 0};
    for (int k = 0; k < 10; ++k) st.AddParam(SQLUSMALLINT(k + 1), QK_ODBC_VAR_INPUT, dt[k], size[k], k == 3 ? 4 : 0, ct[k]);
    const size_t batch = 1000;
    st.DetectParamArrays(batch);
    st.LayoutParams(batch);
    TODBCVariableList& p = st.Params();
    for (int base = 0; base < sz.products; base += int(batch)) {
      size_t n = std::min<size_t>(batch, size_t(sz.products - base));
      for (size_t k = 0; k < n; ++k) {
        int i = base + int(k), cat = i % 50, qty = i % 1000, flags = i & 7;
        std::string name = "Product " + std::to_string(i), code = "C" + std::to_string(i * 31);
        TQKBcd price;
        QKBcdFromText(std::to_string(i % 5000) + ".1234", '.', price);
        double w = i * 0.25, ratio = i / 7.0;
        TQKTimeStamp t = QKMakeTimeStamp(2022, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, i % 1000);
        p[0].SetValue(k, &i, 4); p[1].SetValue(k, name.data(), SQLLEN(name.size()));
        p[2].SetValue(k, &cat, 4); p[3].SetValue(k, &price, sizeof price); p[4].SetValue(k, &qty, 4);
        p[5].SetValue(k, &w, 8); p[6].SetValue(k, &t, sizeof t); p[7].SetValue(k, code.data(), SQLLEN(code.size()));
        p[8].SetValue(k, &flags, 4); p[9].SetValue(k, &ratio, 8);
      }
      st.Execute(n, 0);
    }
  }
  c.Transaction().Commit();
  c.Transaction().SetAutoCommit(true);
}

// ---------------------------------------------------------------------------
// MariaDB: the native MySQL driver and a minimal Connector/C loop
// ---------------------------------------------------------------------------
// Checksum of both: rows, non-null values and the bytes of texts and BLOBs.
struct MySum {
  uint64_t rows = 0, values = 0, bytes = 0;
  uint64_t V() const { return rows * 1000003ULL + values * 1009ULL + bytes; }
};

struct DrvSelect {
  TQKPtr<IQKPhysCommand> cmd;
  TQKDatSManager m;
  TQKDatSTable* table = nullptr;
  DrvSelect(IQKPhysConnection& c, const std::string& sql, int32_t rowset) {
    cmd = c.CreateCommand();
    QKSupports<IQKStanOptions>(cmd.Get())->FetchOptions()->SetRowsetSize(rowset);
    cmd->SetCommandText(sql);
    cmd->Prepare();
  }
  void Run(MySum& s) {
    cmd->Open();
    if (!table) table = cmd->Define(&m, nullptr);
    else table->Clear();
    cmd->Fetch(table, true);
    cmd->Close();
    const int nc = table->Columns().Count();
    for (int r = 0; r < table->Rows().Count(); ++r) {
      TQKDatSRow* row = table->Rows()[r];
      ++s.rows;
      for (int c = 0; c < nc; ++c) {
        const void* p;
        uint32_t n;
        if (!row->GetData(c, rvDefault, p, n)) continue;
        ++s.values;
        TQKDataType t = table->Columns().Items(c)->DataType();
        if (t == dtAnsiString || t == dtMemo || t == dtBlob || t == dtByteString) s.bytes += n;
      }
    }
  }
};

void DrvInsert(IQKPhysConnection& c, IQKPhysCommand& cmd, const std::vector<InsRow>& rows, bool array, MySum& s) {
  s.rows += uint64_t(RolledBackInsert(c, cmd, rows, array));
}

struct NativeLoop {
  TMySQLLib& lib;
  MYSQL* h = nullptr;
  NativeLoop(TMySQLLib& l, const test::TQKTestDBInfo& db) : lib(l) {
    const TMySQLEntryPoints& f = lib.Fns();
    h = f.mysql_init(nullptr);
    f.mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!f.mysql_real_connect(h, db.host.c_str(), db.user.c_str(), db.password.c_str(), db.database.c_str(),
                              unsigned(db.port), nullptr, 0)) {
      std::fprintf(stderr, "native connect: %s\n", f.mysql_error(h));
    }
  }
  ~NativeLoop() { lib.Fns().mysql_close(h); }
  void Query(const std::string& sql) {
    const TMySQLEntryPoints& f = lib.Fns();
    if (f.mysql_real_query(h, sql.data(), sql.size()) != 0) std::fprintf(stderr, "native: %s\n", f.mysql_error(h));
  }
  void Select(const std::string& sql, MySum& s) {
    const TMySQLEntryPoints& f = lib.Fns();
    Query(sql);
    MYSQL_RES* res = f.mysql_store_result(h);
    if (!res) return;
    const unsigned nf = f.mysql_num_fields(res);
    std::vector<bool> text(nf);
    for (unsigned i = 0; i < nf; ++i) {
      enum_field_types t = f.mysql_fetch_field_direct(res, i)->type;
      text[i] = t == MYSQL_TYPE_VAR_STRING || t == MYSQL_TYPE_STRING || t == MYSQL_TYPE_VARCHAR ||
                t == MYSQL_TYPE_BLOB || t == MYSQL_TYPE_LONG_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB;
    }
    while (MYSQL_ROW row = f.mysql_fetch_row(res)) {
      const unsigned long* len = f.mysql_fetch_lengths(res);
      ++s.rows;
      for (unsigned i = 0; i < nf; ++i) {
        if (!row[i]) continue;
        ++s.values;
        if (text[i]) s.bytes += len[i];
      }
    }
    f.mysql_free_result(res);
  }
  void AppendRow(std::string& q, const InsRow& r) {
    char buf[256];
    std::string name(r.name.size() * 2 + 1, '\0');
    name.resize(lib.Fns().mysql_real_escape_string(h, name.data(), r.name.data(), r.name.size()));
    const TQKTimeStamp& t = r.created;
    int n = std::snprintf(buf, sizeof buf, "(%d,'%s',%d,%s,%d,%.17g,'%04d-%02d-%02d %02d:%02d:%02d.%03u')", r.id,
                          name.c_str(), r.cat, r.price.c_str(), r.qty, r.weight, t.year, t.month, t.day, t.hour,
                          t.minute, t.second, t.fraction);
    q.append(buf, size_t(n));
  }
  void Insert(const std::vector<InsRow>& rows, bool array, MySum& s) {
    const TMySQLEntryPoints& f = lib.Fns();
    const std::string head = "INSERT INTO qk_bench_ins (id, name, cat, price, qty, weight, created) VALUES ";
    Query("START TRANSACTION");
    uint64_t total = 0;
    std::string q;
    if (array) {
      q.reserve(rows.size() * 96 + head.size());
      q = head;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i) q += ',';
        AppendRow(q, rows[i]);
      }
      Query(q);
      total = f.mysql_affected_rows(h);
    } else {
      for (const InsRow& r : rows) {
        q = head;
        AppendRow(q, r);
        Query(q);
        total += f.mysql_affected_rows(h);
      }
    }
    Query("ROLLBACK");
    s.rows += total;
  }
};

// Runs the six workloads through the ODBC statement layer, the native MySQL
// driver and the native loop, interleaved, and prints their table.
void RunMariaDBNative(const test::TQKTestDBInfo& info, TODBCConnection& ours, const Sizes& sz, int rounds,
                      const std::vector<InsRow>& insRows) {
  QKStanPoolRegister();
  QKStanDefRegister();
  QKPhysMySQLRegister();
  QKLibraryStart();
  TQKPtr<IQKPhysManager> mgr = QKPhysManager();
  if (mgr->State() != msActive) mgr->Open();
  TQKPtr<IQKStanConnectionDef> def(new TQKConnectionDefStandalone());
  for (const auto& [k, v] : info.MySQLDefinitionParams()) def->SetAsString(k, v);
  TQKPtr<IQKPhysConnection> conn = mgr->CreateConnection(def.Get());
  conn->Open();
  TQKPtr<IQKPhysDriver> drv = conn->Driver();
  TMySQLLib& lib = dynamic_cast<TQKPhysMySQLDriver&>(*drv.Get()).Lib();
  NativeLoop nat(lib, info);
  Selects<OurSelect> o(ours);
  Selects<DrvSelect> d(*conn);
  // The driver's insert prepared once (literals go into the text per execution).
  TQKPtr<IQKPhysCommand> ins = conn->CreateCommand();
  ins->SetCommandText(kInsertNamed);
  ins->Prepare();
  const std::vector<TPathRun> paths = {
      [&](int t, uint64_t& out) {
        Sum s;
        if (t < 4) o.Run(t, sz, s);
        else OurInsert(ours, insRows, t == 5, s);
        out = s.v;
        return true;
      },
      [&](int t, uint64_t& out) {
        MySum s;
        if (t < 4) d.Run(t, sz, s);
        else DrvInsert(*conn, *ins, insRows, t == 5, s);
        out = s.V();
        return true;
      },
      [&](int t, uint64_t& out) {
        MySum s;
        if (t < 4) {
          const int reps = t == 0 ? sz.t1 : t == 1 ? sz.t2 : 1;
          for (int i = 0; i < reps; ++i) nat.Select(kSelectSql[t], s);
        } else {
          nat.Insert(insRows, t == 5, s);
        }
        out = s.V();
        return true;
      }};
  const TTimesTable times = Interleave(paths, rounds, sz.only);
  std::printf("\nMariaDB: ODBC statement layer, native MySQL driver, native Connector/C loop\n");
  std::printf("%-4s %10s %10s %10s %11s %11s %s\n", "test", "odbc [s]", "mysql [s]", "loop [s]", "mysql/odbc",
              "mysql/loop", "checksum");
  const char* names[] = {"T1", "T2", "T3", "T4", "T5", "T6"};
  for (size_t t = 0; t < 6; ++t) {
    if (!times[0][t].Ran()) continue;
    const double mo = times[0][t].Median(), md = times[1][t].Median(), mn = times[2][t].Median();
    std::printf("%-4s %10.4f %10.4f %10.4f %11.2f %11.2f %s\n", names[t], mo, md, mn, Ratio(md, mo), Ratio(md, mn),
                times[1][t].sum == times[2][t].sum ? "same" : "DIFFERENT");
  }
  ins = nullptr;
  conn->Close();
}

}  // namespace
}  // namespace qk

int main(int argc, char** argv) {
  using namespace qk;
  int rounds = 3;
  double scale = 1;
  std::string dbs = "sqlite,pg,mariadb", only = "123456";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--scale=", 0) == 0) scale = std::atof(a.c_str() + 8);
    else if (a.rfind("--db=", 0) == 0) dbs = a.substr(5);
    else if (a.rfind("--tests=", 0) == 0) only = a.substr(8);
  }
  Sizes sz;
  auto scaled = [&](int v) { return std::max(1, int(v * scale)); };
  sz.categories = scaled(sz.categories); sz.products = scaled(sz.products); sz.t1 = scaled(sz.t1);
  sz.t2 = scaled(sz.t2); sz.inserts = scaled(sz.inserts);
  sz.only = only;

  struct DB { const char* key; test::TQKTestDB db; const char* title; };
  const DB all[] = {{"sqlite", test::TQKTestDB::SQLite, "SQLite"},
                    {"pg", test::TQKTestDB::PostgreSQL, "PostgreSQL"},
                    {"mariadb", test::TQKTestDB::MariaDB, "MariaDB"}};
  TODBCLib* lib = TODBCLib::Acquire("", nullptr);
  QKStanDefRegister();
  TQKPtr<TQKPhysManager> manager(new TQKPhysManager());
  manager->RegisterDriverClass(
      QKPhysMakeDriverClass<TQKPhysODBCDriver, TQKPhysODBCConnection>(std::string(QK_ODBC_DRIVER_ID)));
  manager->Open();
  std::printf("%-11s %-4s %10s %10s %10s %10s %10s %7s %7s %9s %9s %9s %s\n", "database", "test", "cmd [s]",
              "stmt [s]", "raw [s]", "query [s]", "comp [s]", "cmd/raw", "stmt/raw", "query/cmd", "query/raw",
              "comp/cmd", "checksum");
  for (const DB& d : all) {
    if (dbs.find(d.key) == std::string::npos) continue;
    auto info = test::QKTestDatabase(d.db);
    if (!info.available) {
      std::printf("%-11s skipped: %s\n", d.title, info.skipReason.c_str());
      continue;
    }
    TODBCEnvironment env(lib, nullptr);
    std::string cs = info.OdbcConnectionString();
    // psqlODBC: server-side prepare, no savepoint per statement (the
    // driver's defaults for the physical command path too).
    if (d.db == test::TQKTestDB::PostgreSQL) cs += "UseServerSidePrepare=1;Protocol=7.4-0;";
    TQKPtr<IQKStanConnectionDef> def = test::QKTestODBCDefinition(d.db);
    TQKPtr<IQKPhysConnection> pc = manager->CreateConnection(def.Get());
    pc->Open();
    TODBCConnection ours(env, nullptr), raw(env, nullptr);
    ours.DriverConnect(cs, false);
    raw.DriverConnect(cs, false);
    CreateData(ours, d.db, sz);
    TODBCEntryPoints& f = lib->Fns();
    const std::vector<InsRow> insRows = InsRows(sz.inserts);
    const char* names[] = {"T1", "T2", "T3", "T4", "T5", "T6"};
    // Statements are prepared once per path and reused across rounds.
    Selects<OurSelect> o(ours);
    Selects<PhysSelect> p(*pc);
    Selects<RawSelect> r(f, raw.Handle());
    TQKPtr<IQKPhysCommand> p5 = PhysInsertCommand(*pc), p6 = PhysInsertCommand(*pc);
    auto comp = std::make_unique<CompPaths>(d.db, int32_t(insRows.size()));
    // A path of the fetch workloads `sel` and the inserts `ins(array, sum)`.
    auto path = [&sz](auto& sel, auto ins) -> TPathRun {
      return [&sel, ins, &sz](int t, uint64_t& out) {
        Sum s;
        if (t < 4) sel.Run(t, sz, s);
        else ins(t == 5, s);
        out = s.v;
        return true;
      };
    };
    enum { kCmd, kStmt, kRaw, kQuery, kComp };
    const std::vector<TPathRun> paths = {
        path(p, [&](bool array, Sum& s) { PhysInsert(*pc, array ? *p6 : *p5, insRows, array, s); }),
        path(o, [&](bool array, Sum& s) { OurInsert(ours, insRows, array, s); }),
        path(r, [&](bool array, Sum& s) { RawInsert(f, raw.Handle(), insRows, array, s); }),
        path(*comp->sel, [&](bool array, Sum& s) { (array ? comp->q6 : comp->q5)->Run(*comp->conn, insRows, array, s); }),
        // The command component runs the inserts only (it has no rows to read).
        [&](int t, uint64_t& out) {
          if (t < 4) return false;
          Sum s;
          (t == 5 ? comp->c6 : comp->c5)->Run(*comp->conn, insRows, t == 5, s);
          out = s.v;
          return true;
        }};
    const TTimesTable times = Interleave(paths, rounds, sz.only);
    for (size_t t = 0; t < 6; ++t) {
      if (!times[kRaw][t].Ran()) continue;
      const double mp = times[kCmd][t].Median(), mo = times[kStmt][t].Median(), mr = times[kRaw][t].Median(),
                   mq = times[kQuery][t].Median();
      bool same = true;
      for (const auto& path : times)
        if (path[t].Ran() && path[t].sum != times[kRaw][t].sum) same = false;
      char comp[2][16] = {"-", "-"};
      if (times[kComp][t].Ran()) {
        const double mc = times[kComp][t].Median();
        std::snprintf(comp[0], sizeof comp[0], "%.4f", mc);
        std::snprintf(comp[1], sizeof comp[1], "%.3f", Ratio(mc, mp));
      }
      std::printf("%-11s %-4s %10.4f %10.4f %10.4f %10.4f %10s %7.2f %7.2f %9.2f %9.2f %9s %s\n", d.title, names[t], mp,
                  mo, mr, mq, comp[0], Ratio(mp, mr), Ratio(mo, mr), Ratio(mq, mp), Ratio(mq, mr), comp[1],
                  same ? "same" : "DIFFERENT");
    }
    if (d.db == test::TQKTestDB::MariaDB) {
      try {
        RunMariaDBNative(info, ours, sz, rounds, insRows);
      } catch (const std::exception& e) {
        std::printf("MariaDB native driver: %s\n", e.what());
      }
    }
    p5 = nullptr;
    p6 = nullptr;
    comp.reset();
    for (const char* tbl : {"qk_bench_cat", "qk_bench_prod", "qk_bench_ins"}) Exec(ours, std::string("DROP TABLE ") + tbl, true);
    std::fflush(stdout);
  }
  manager->Close(true);
  TODBCLib::Release(lib);
  return 0;
}
