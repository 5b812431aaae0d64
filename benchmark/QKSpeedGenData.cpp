/*
 * Creates the three QKQA tables and fills the categories and products tables with random data,
 * working only through an IQKSpeedGenSession. The dialect chooses the column types in the DDL and
 * how a table is emptied. Each generator empties its table, stages rows in a TQKSpeedGenParams
 * column store filled from a TQKSpeedWordSource, and sends them through one prepared INSERT. The
 * work runs inside InTransaction with periodic commits, so a failure undoes only the rows since
 * the last commit.
 */
#include "benchmark/QKSpeedGenData.h"

#include <cmath>
#include <exception>

#include "benchmark/QKSpeedBase.h"
#include "stan/nzQKStanDate.h"

namespace qk {

namespace {

// A plain substring scan with ASCII case folding; an empty `what` matches any text.
bool ContainsNoCase(std::string_view text, std::string_view what) noexcept {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  if (what.size() > text.size()) return false;
  for (size_t i = 0; i + what.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < what.size() && lower(text[i + k]) == lower(what[k])) ++k;
    if (k == what.size()) return true;
  }
  return false;
}

// Column type names for one dialect, one for each kind of column the three tables use.
struct TTypes {
  const char* integer;
  const char* shortText;  // printf-free: the length is appended in parentheses
  const char* longText;
  const char* stamp;
  const char* decimal;
  const char* real;
};

// The tables are function statics, so the pointers stay valid for the program's life. unknown
// gives nullptr, which QKSpeedTableDDL turns into an empty string.
const TTypes* TypesOf(TQKSpeedDialect d) noexcept {
  static const TTypes kMSSQL{"INT", "VARCHAR", "VARCHAR(MAX)", "DATETIME", "NUMERIC(19,4)", "FLOAT"};
  static const TTypes kSQLite{"INTEGER", "VARCHAR", "TEXT", "TIMESTAMP", "NUMERIC(19,4)", "DOUBLE"};
  static const TTypes kPG{"INTEGER", "VARCHAR", "TEXT", "TIMESTAMP(3)", "NUMERIC(19,4)", "DOUBLE PRECISION"};
  static const TTypes kMy{"INT", "VARCHAR", "MEDIUMTEXT", "DATETIME(3)", "DECIMAL(19,4)", "DOUBLE"};
  switch (d) {
    case TQKSpeedDialect::mssql: return &kMSSQL;
    case TQKSpeedDialect::sqlite: return &kSQLite;
    case TQKSpeedDialect::postgresql: return &kPG;
    case TQKSpeedDialect::mysql: return &kMy;
    case TQKSpeedDialect::unknown: return nullptr;
  }
  return nullptr;
}

std::string Text(const TTypes& t, int n) { return std::string(t.shortText) + "(" + std::to_string(n) + ")"; }

// 1410065407 and 99999: the ranges of the drawn ids and counts.
constexpr int32_t kIdRange = 1410065407;
constexpr int32_t kCountRange = 99999;
constexpr int kCommitEveryCategories = 10;
constexpr int kProductBatch = 1000;

// Runs `body` inside a transaction: on an error rolls back (a failing
// rollback does not hide the original error) and raises.
template <typename F>
void InTransaction(IQKSpeedGenSession& s, F&& body) {
  // Only the first transaction is started here; the body must commit, and may commit and restart
  // as often as it likes.
  s.StartTransaction();
  try {
    body();
  } catch (...) {
    try {
      s.Rollback();
    } catch (...) {
      // The original failure is the one to report.
    }
    throw;
  }
}

}  // namespace

// The first match in this order wins: "Microsoft SQL Server" gives mssql and "MariaDB" gives
// mysql.
TQKSpeedDialect QKSpeedDialectFromDBMSName(std::string_view n) noexcept {
  if (ContainsNoCase(n, "SQL Server")) return TQKSpeedDialect::mssql;
  if (ContainsNoCase(n, "SQLite")) return TQKSpeedDialect::sqlite;
  if (ContainsNoCase(n, "PostgreSQL")) return TQKSpeedDialect::postgresql;
  if (ContainsNoCase(n, "MySQL") || ContainsNoCase(n, "MariaDB")) return TQKSpeedDialect::mysql;
  return TQKSpeedDialect::unknown;
}

std::string_view QKSpeedDialectName(TQKSpeedDialect d) noexcept {
  switch (d) {
    case TQKSpeedDialect::mssql: return "MSSQL";
    case TQKSpeedDialect::sqlite: return "SQLite";
    case TQKSpeedDialect::postgresql: return "PostgreSQL";
    case TQKSpeedDialect::mysql: return "MySQL";
    case TQKSpeedDialect::unknown: return "unknown";
  }
  return "unknown";
}

const std::vector<std::string>& QKSpeedTableNames() {
  static const std::vector<std::string> kNames{"QKQA_Categories", "QKQA_Products", "QKQA_OrderDetails"};
  return kNames;
}

// Table names must match exactly, case included. An unknown table or dialect gives an empty
// string.
std::string QKSpeedTableDDL(TQKSpeedDialect d, std::string_view table) {
  const TTypes* t = TypesOf(d);
  if (!t) return {};
  const std::string i = t->integer;
  if (table == "QKQA_Categories")
    return "CREATE TABLE QKQA_Categories (CategoryID " + i + " NOT NULL PRIMARY KEY, CategoryName " +
           Text(*t, 15) + ", Description " + t->longText + ")";
  if (table == "QKQA_Products")
    return "CREATE TABLE QKQA_Products (ProductID " + i + " NOT NULL PRIMARY KEY, ProductName " +
           Text(*t, 100) + ", FromDate " + t->stamp + ", SupplierID " + i + ", CategoryID " + i +
           ", QuantityPerUnit " + Text(*t, 20) + ", UnitPrice " + t->decimal + ", UnitsInStock " + i +
           ", UnitsOnOrder " + i + ", OnDate " + t->stamp + ")";
  if (table == "QKQA_OrderDetails")
    return "CREATE TABLE QKQA_OrderDetails (OrderID " + i + ", OnDate " + t->stamp + ", ProductID " + i +
           ", UnitPrice " + t->decimal + ", Quantity " + i + ", Discount " + t->real + ", Notes " +
           Text(*t, 100) + ")";
  return {};
}

std::string QKSpeedEmptyTableSQL(TQKSpeedDialect d, std::string_view table) {
  // SQLite has no TRUNCATE TABLE, so it deletes every row instead.
  if (d == TQKSpeedDialect::sqlite) return "DELETE FROM " + std::string(table);
  return "TRUNCATE TABLE " + std::string(table);
}

// ---------------------------------------------------------------------------
// Parameter arrays
// ---------------------------------------------------------------------------

void TQKSpeedGenParams::Define(std::vector<TQKSpeedGenParamKind> kinds, int rows) {
  // rows below 1 become 1. Each parameter gets rows_ slots only in the vector of its own kind. The
  // other vectors keep an empty entry at that index, so parameter indexes line up across all four.
  kinds_ = std::move(kinds);
  rows_ = rows < 1 ? 1 : rows;
  const size_t n = kinds_.size();
  ints_.assign(n, {});
  floats_.assign(n, {});
  stamps_.assign(n, {});
  texts_.assign(n, {});
  for (size_t p = 0; p < n; ++p) {
    switch (kinds_[p]) {
      case TQKSpeedGenParamKind::int64: ints_[p].assign(size_t(rows_), 0); break;
      case TQKSpeedGenParamKind::float64: floats_[p].assign(size_t(rows_), 0.0); break;
      case TQKSpeedGenParamKind::timeStamp: stamps_[p].assign(size_t(rows_), TQKTimeStamp()); break;
      case TQKSpeedGenParamKind::text: texts_[p].assign(size_t(rows_), std::string()); break;
    }
  }
}

// ---------------------------------------------------------------------------
// Random words
// ---------------------------------------------------------------------------

TQKSpeedWordSource::TQKSpeedWordSource(const TQKSpeedGenOptions& o) {
  // The same seed repeats the same sequence. Without one, two random_device draws form a 64-bit
  // seed.
  if (o.seeded) {
    engine_.seed(o.seed);
  } else {
    std::random_device rd;
    engine_.seed((uint64_t(rd()) << 32) ^ uint64_t(rd()));
  }
}

// An odd n spends one more draw on the last letter.
void TQKSpeedWordSource::Word(std::string& out, size_t n) {
  out.resize(n);
  char* p = out.data();
  size_t i = 0;
  // Two letters per draw: each 32-bit half scaled to [0, 25).
  for (; i + 2 <= n; i += 2) {
    const uint64_t r = engine_();
    // Multiplying a 32-bit value by 25 and keeping the top 32 bits maps it evenly onto 0..24, so
    // letters run from 'a' to 'y'.
    p[i] = char('a' + (((r & 0xFFFFFFFFu) * 25u) >> 32));
    p[i + 1] = char('a' + (((r >> 32) * 25u) >> 32));
  }
  if (i < n) p[i] = char('a' + (((engine_() >> 32) * 25u) >> 32));
}

// With n = 10, a top half of 0x80000000 gives 5. Results lie in [0, n).
int32_t TQKSpeedWordSource::Int(int32_t n) {
  if (n <= 0) return 0;
  return int32_t(((engine_() >> 32) * uint64_t(n)) >> 32);
}

// The top 53 bits times 2^-53 give a double in [0, 1).
double TQKSpeedWordSource::Real() { return double(engine_() >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------------------
// Tables and data
// ---------------------------------------------------------------------------

std::vector<std::string> QKSpeedCreateTables(IQKSpeedGenSession& s) {
  std::vector<std::string> created;
  for (const std::string& t : QKSpeedTableNames()) {
    // Tables whose CountRows is not negative are skipped and left as they are; only the names
    // created here are returned.
    if (s.CountRows(t) >= 0) continue;
    const std::string ddl = QKSpeedTableDDL(s.Dialect(), t);
    if (ddl.empty())
      throw EQKSpeedError("No table definition of " + t + " for the DBMS dialect " +
                          std::string(QKSpeedDialectName(s.Dialect())));
    s.ExecSQL(ddl);
    created.push_back(t);
  }
  return created;
}

void QKSpeedGenCategories(IQKSpeedGenSession& s, int count, const TQKSpeedGenOptions& o,
                          const TQKSpeedGenProgress& progress) {
  if (progress) progress(0);
  TQKSpeedWordSource rnd(o);
  s.ExecSQL(QKSpeedEmptyTableSQL(s.Dialect(), "QKQA_Categories"));
  std::unique_ptr<IQKSpeedGenStatement> ins =
      s.Prepare("INSERT INTO QKQA_Categories (CategoryID, CategoryName, Description) VALUES (?, ?, ?)");
  TQKSpeedGenParams p;
  // One row per Execute. IDs run from 0 to count-1, names have 15 letters and descriptions 100000
  // to 199999 letters.
  p.Define({TQKSpeedGenParamKind::int64, TQKSpeedGenParamKind::text, TQKSpeedGenParamKind::text}, 1);
  InTransaction(s, [&] {
    for (int i = 1; i <= count; ++i) {
      p.SetInt(0, 0, i - 1);
      rnd.Word(p.Text(1, 0), 15);
      rnd.Word(p.Text(2, 0), size_t(100000 + rnd.Int(100000)));
      ins->Execute(p, 1);
      // Commits every 10 rows. The Commit after the loop closes the rest, which is an empty
      // transaction when count is a multiple of 10.
      if (i % kCommitEveryCategories == 0) {
        s.Commit();
        s.StartTransaction();
      }
      // The loop runs only when count >= 1, so this never divides by zero.
      if (progress) progress(int(QKSpeedMulDiv(i, 100, count)));
    }
    s.Commit();
  });
}

void QKSpeedGenProducts(IQKSpeedGenSession& s, int thousands, const TQKSpeedGenOptions& o,
                        const TQKSpeedGenProgress& progress) {
  if (progress) progress(0);
  TQKSpeedWordSource rnd(o);
  s.ExecSQL(QKSpeedEmptyTableSQL(s.Dialect(), "QKQA_Products"));
  std::unique_ptr<IQKSpeedGenStatement> ins = s.Prepare(
      "INSERT INTO QKQA_Products (ProductID, ProductName, FromDate, SupplierID, CategoryID,\n"
      "  QuantityPerUnit, UnitPrice, UnitsInStock, UnitsOnOrder, OnDate)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  using K = TQKSpeedGenParamKind;
  TQKSpeedGenParams p;
  p.Define({K::int64, K::text, K::timeStamp, K::int64, K::int64, K::text, K::float64, K::int64, K::int64,
            K::timeStamp},
           kProductBatch);
  // Negative thousands give no rows. n is a multiple of 1000, so the batch test below sends every
  // row.
  const int64_t n = int64_t(thousands < 0 ? 0 : thousands) * kProductBatch;
  const double now = QKTimeStampToCalendar(QKNow());
  InTransaction(s, [&] {
    for (int64_t i = 1; i <= n; ++i) {
      // The row's slot in the batch: row 1 goes to slot 0, row 1000 to slot 999, and row 1001 to
      // slot 0 again.
      const int r = int((i - 1) % kProductBatch);
      p.SetInt(0, r, i - 1);
      rnd.Word(p.Text(1, r), size_t(30 + rnd.Int(70)));
      // Spreads dates over [now - 500, now + 500) in the calendar units of QKTimeStampToCalendar.
      p.SetStamp(2, r, QKCalendarToTimeStamp(now - 500 + rnd.Int(1000)));
      p.SetInt(3, r, rnd.Int(kIdRange));
      p.SetInt(4, r, rnd.Int(kIdRange));
      rnd.Word(p.Text(5, r), size_t(10 + rnd.Int(10)));
      {
        const double whole = rnd.Int(kIdRange);
        // Rounded half-even to four places, the scale of the UnitPrice column types.
        p.SetFloat(6, r, QKSpeedRoundHalfEven(whole * rnd.Real(), 4));
      }
      p.SetInt(7, r, rnd.Int(kCountRange));
      p.SetInt(8, r, rnd.Int(kCountRange));
      p.SetStamp(9, r, QKCalendarToTimeStamp(now - 500 + rnd.Int(1000)));
      // After one Execute and a commit, the next rows overwrite the staging slots in place.
      if (i % kProductBatch == 0) {
        ins->Execute(p, kProductBatch);
        s.Commit();
        s.StartTransaction();
      }
      if (progress) progress(int(QKSpeedMulDiv(i, 100, n)));
    }
    s.Commit();
  });
}

}  // namespace qk
