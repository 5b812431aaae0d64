// The benchmark's tables and their test data: the DDL of QKQA_Categories,
// QKQA_Products and QKQA_OrderDetails for each DBMS, and the generator that
// empties and refills the two fetch tables.
//
// The generator talks to the database through a small statement interface
// (IQKSpeedGenSession / IQKSpeedGenStatement): prepare a command, fill
// column-wise parameter arrays, execute them for n rows, commit. Any data
// access library can implement it; QKSpeedRawODBC.h has the ODBC one.
//
// Data (seeded by TQKSpeedGenOptions::seed, so one seed gives the same rows):
//   categories: CategoryID 0 .. N-1, CategoryName a word of 15 letters,
//     Description a word of 100000 + (draw below 100000) letters; one
//     insert per row; commit after every 10th row and at the end;
//   products: ProductID 0 .. 1000*K-1; name 30 + (draw below 70) letters;
//     FromDate and OnDate now - 500 + (draw below 1000) days; SupplierID and
//     CategoryID draws below 1410065407; QuantityPerUnit 10 + (draw below 10)
//     letters; UnitPrice (draw below 1410065407) x (real draw) rounded to 4
//     decimals; UnitsInStock, UnitsOnOrder draws below 99999; inserted as
//     arrays of 1000 rows, one execution and one commit per 1000 rows.
// Words are letters "a" to "y", each drawn uniformly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanIntf.h"

namespace qk {

// The SQL dialects the benchmark's tables are written for.
enum class TQKSpeedDialect : uint8_t { unknown, mssql, sqlite, postgresql, mysql };

// The dialect of a DBMS by the name it reports ("Microsoft SQL Server",
// "SQLite", "PostgreSQL", "MySQL", "MariaDB").
TQKSpeedDialect QKSpeedDialectFromDBMSName(std::string_view dbmsName) noexcept;
std::string_view QKSpeedDialectName(TQKSpeedDialect d) noexcept;

// The CREATE TABLE statement of a benchmark table in a dialect; empty for an
// unknown table or dialect. Tables: "QKQA_Categories", "QKQA_Products",
// "QKQA_OrderDetails".
std::string QKSpeedTableDDL(TQKSpeedDialect d, std::string_view table);
// The benchmark's three tables, in creation order.
const std::vector<std::string>& QKSpeedTableNames();
// The statement that empties a table: TRUNCATE TABLE, or DELETE FROM where
// the dialect has no TRUNCATE (SQLite).
std::string QKSpeedEmptyTableSQL(TQKSpeedDialect d, std::string_view table);

// ---------------------------------------------------------------------------
// Statement interface
// ---------------------------------------------------------------------------

// The kind of a parameter column.
enum class TQKSpeedGenParamKind : uint8_t { int64, float64, text, timeStamp };

// Column-wise parameter arrays: one column per parameter, `Rows()` rows.
// Text rows are kept as strings; an implementation lays them out as it needs.
class TQKSpeedGenParams {
 public:
  void Define(std::vector<TQKSpeedGenParamKind> kinds, int rows);
  int Rows() const noexcept { return rows_; }
  int Count() const noexcept { return int(kinds_.size()); }
  TQKSpeedGenParamKind Kind(int p) const { return kinds_.at(size_t(p)); }

  void SetInt(int p, int row, int64_t v) { ints_[size_t(p)][size_t(row)] = v; }
  void SetFloat(int p, int row, double v) { floats_[size_t(p)][size_t(row)] = v; }
  void SetStamp(int p, int row, const TQKTimeStamp& v) { stamps_[size_t(p)][size_t(row)] = v; }
  // The text of a row, to be filled in place (its capacity is kept).
  std::string& Text(int p, int row) { return texts_[size_t(p)][size_t(row)]; }

  const int64_t* Ints(int p) const { return ints_[size_t(p)].data(); }
  const double* Floats(int p) const { return floats_[size_t(p)].data(); }
  const TQKTimeStamp* Stamps(int p) const { return stamps_[size_t(p)].data(); }
  const std::string* Texts(int p) const { return texts_[size_t(p)].data(); }

 private:
  std::vector<TQKSpeedGenParamKind> kinds_;
  int rows_ = 0;
  std::vector<std::vector<int64_t>> ints_;
  std::vector<std::vector<double>> floats_;
  std::vector<std::vector<TQKTimeStamp>> stamps_;
  std::vector<std::vector<std::string>> texts_;
};

// A prepared command with parameter markers "?".
class IQKSpeedGenStatement {
 public:
  virtual ~IQKSpeedGenStatement() = default;
  // Executes the command for rows 0 .. rows-1 of `params` in one execution
  // (one row: an ordinary execution).
  virtual void Execute(const TQKSpeedGenParams& params, int rows) = 0;
};

// A connection as the generator needs it. Statements run in autocommit mode
// outside StartTransaction .. Commit / Rollback.
class IQKSpeedGenSession {
 public:
  virtual ~IQKSpeedGenSession() = default;
  virtual TQKSpeedDialect Dialect() const = 0;
  // Executes a statement that returns no rows.
  virtual void ExecSQL(const std::string& sql) = 0;
  // The row count of a table, or -1 when the table does not exist.
  virtual int64_t CountRows(const std::string& table) = 0;
  virtual std::unique_ptr<IQKSpeedGenStatement> Prepare(const std::string& sql) = 0;
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
};

// ---------------------------------------------------------------------------
// Generator
// ---------------------------------------------------------------------------

struct TQKSpeedGenOptions {
  bool seeded = false;  // false: seeded from the system's entropy source
  uint64_t seed = 0;
};

// Called after each row with the whole percentage done (MulDiv(i, 100, N)).
using TQKSpeedGenProgress = std::function<void(int percent)>;

// Letters "a".."y", uniformly drawn, written straight into a buffer.
class TQKSpeedWordSource {
 public:
  explicit TQKSpeedWordSource(const TQKSpeedGenOptions& o);
  // Replaces `out` with a word of n letters (the capacity of `out` is kept).
  void Word(std::string& out, size_t n);
  // Uniform integer in [0, n); 0 when n <= 0.
  int32_t Int(int32_t n);
  // Uniform real in [0, 1).
  double Real();

 private:
  std::mt19937_64 engine_;
};

// Creates the tables that do not exist yet. Returns the names created.
std::vector<std::string> QKSpeedCreateTables(IQKSpeedGenSession& s);

// Empties QKQA_Categories and fills it with `count` rows (0 only empties).
// On an error the open transaction is rolled back and the error raised;
// batches committed before stay.
void QKSpeedGenCategories(IQKSpeedGenSession& s, int count, const TQKSpeedGenOptions& o,
                          const TQKSpeedGenProgress& progress = {});
// Empties QKQA_Products and fills it with 1000 x `thousands` rows.
void QKSpeedGenProducts(IQKSpeedGenSession& s, int thousands, const TQKSpeedGenOptions& o,
                        const TQKSpeedGenProgress& progress = {});

}  // namespace qk
