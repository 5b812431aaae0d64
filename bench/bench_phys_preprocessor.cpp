// Preprocessing on Prepare: a 10-parameter INSERT and a 2 KB SELECT with
// escapes, through a dialect with "?" markers and a few escape functions.
#include <benchmark/benchmark.h>

#include <string>

#include "phys/nzQKPhysCmdPreprocessor.h"

using namespace qk;

namespace {

class TBenchMeta : public TQKPhysConnectionMetadata {
 protected:
  // Wraps the date text, quoted by QuoteString, in a CONVERT call, so each date escape adds text
  // to the destination rather than only being stripped.
  std::string DateLiteral(const std::string& t) override { return "CONVERT(DATETIME, " + QuoteString(t) + ", 120)"; }
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) override {
    // Any function code other than efUCASE is written as LTRIM, which covers both escape functions
    // that the SELECT below uses.
    return (code == efUCASE ? "UPPER(" : "LTRIM(") + JoinArgs(e) + ")";
  }
};

// Every Execute in Run applies all five steps, so both benchmarks time parameter creation, macro,
// parameter and escape expansion, and SQL parsing together.
const TQKPhysPreprocessorInstructions kPrepare{piCreateParams, piExpandMacros, piExpandParams,
                                               piExpandEscapes, piParseSQL};

// The metadata and macros are built once and shared by all iterations, while the parameters and
// the preprocessor are rebuilt each iteration, so parameter creation always starts from an empty
// list.
void Run(benchmark::State& state, const std::string& sql) {
  TQKPtr<TBenchMeta> meta(new TBenchMeta());
  TQKMacros macros;
  for (auto _ : state) {
    TQKParams params;
    TQKPhysPreprocessor pp;
    pp.ConnMetadata = meta.Get();
    pp.Params = &params;
    pp.MacrosToFill = &macros;
    pp.MacroValues = &macros;
    pp.Instructions = kPrepare;
    pp.Source = sql;
    pp.Execute();
    benchmark::DoNotOptimize(pp.Destination().data());
  }
  // Throughput is counted in source bytes, so the short INSERT and the 2 KB SELECT report
  // comparable bytes per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sql.size()));
}

void BM_Insert10Params(benchmark::State& state) {
  Run(state,
      "INSERT INTO QKQA_OrderDetails (OrderID, ProductID, UnitPrice, Quantity, Discount, Notes, "
      "ShipDate, Region, Flags, Stamp) VALUES (:OrderID, :ProductID, :UnitPrice, :Quantity, :Discount, "
      ":Notes, :ShipDate, :Region, :Flags, :Stamp)");
}
BENCHMARK(BM_Insert10Params);

void BM_Select2KBWithEscapes(benchmark::State& state) {
  std::string sql = "SELECT p.ProductID, p.ProductName, {fn UCASE(p.QuantityPerUnit)} AS Q, c.CategoryName\n"
                    "FROM QKQA_Products p JOIN QKQA_Categories c ON c.CategoryID = p.CategoryID\nWHERE 1 = 1";
  int i = 0;
  // The loop appends clauses until the text reaches 2048 characters, so the final size is the
  // first length at or past 2048. Each clause adds one parameter, one date escape, one LTRIM
  // escape and a comment. The day digit i % 9 + 1 runs from 1 to 9 after the fixed '0'.
  while (sql.size() < 2048) {
    sql += "\n  AND (p.UnitPrice > :P" + std::to_string(i) + " OR p.Added >= {d '2024-01-0" +
           std::to_string(i % 9 + 1) + "'} OR {fn LTRIM(p.Name)} LIKE 'A%' /* note " + std::to_string(i) + " */)";
    ++i;
  }
  sql += "\nORDER BY p.ProductName";
  Run(state, sql);
}
BENCHMARK(BM_Select2KBWithEscapes);

}  // namespace

BENCHMARK_MAIN();
