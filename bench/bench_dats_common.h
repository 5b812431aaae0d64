// Shared by the storage benchmarks: the benchmark row (int64 id, double
// price, 8-16-character name, time stamp, nullable int), its three
// contenders (a storage table, a std::vector of a plain struct, SQLite's
// in-memory table, all in this process), the sizes and a reporter that
// prints CPU-time ratios between contenders of one workload and size.
//
// Names are "BM_<Workload>/<Contender>/<rows>"; contenders are "Ours",
// "Vector" (or "Map" where the limit needs order) and "SQLite". The sizes
// are 10^4 and 10^5 rows, and 10^6 when QK_BENCH_LARGE is set (CI's smoke
// run stays short).
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifdef QK_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include "dats/nzQKDatSManager.h"

namespace qkbench {

using namespace qk;

inline std::vector<int64_t> Sizes() {
  std::vector<int64_t> s{10000, 100000};
  if (const char* e = std::getenv("QK_BENCH_LARGE"); e && *e && *e != '0') s.push_back(1000000);
  return s;
}

// The input rows (ids are unique, spread, in random order).
struct TInput {
  int64_t id;
  double price;
  char name[17];
  uint8_t nameLen;
  TQKTimeStamp stamp;
  int32_t qty;
  bool qtyNull;
};

inline const std::vector<TInput>& Input(size_t n) {
  static std::map<size_t, std::vector<TInput>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::vector<TInput> v(n);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < n; ++i) {
    TInput& r = v[i];
    r.id = int64_t(i) * 16 + 8;
    r.price = double(rng() % 20000) / 100;
    r.nameLen = uint8_t(8 + rng() % 9);
    for (size_t k = 0; k < r.nameLen; ++k) r.name[k] = char('A' + rng() % 26);
    r.name[r.nameLen] = 0;
    r.stamp = TQKTimeStamp{int16_t(2000 + rng() % 25), uint16_t(1 + rng() % 12), uint16_t(1 + rng() % 28),
                           uint16_t(rng() % 24), uint16_t(rng() % 60), uint16_t(rng() % 60),
                           uint32_t(rng() % 1000)};
    r.qtyNull = rng() % 10 == 0;
    r.qty = int32_t(rng() % 1000);
  }
  std::shuffle(v.begin(), v.end(), rng);
  return cache.emplace(n, std::move(v)).first->second;
}

// ---- the plain struct ----
struct TPlain {
  int64_t id;
  double price;
  std::string name;
  TQKTimeStamp stamp;
  std::optional<int32_t> qty;
};

inline TPlain ToPlain(const TInput& r) {
  return TPlain{r.id, r.price, std::string(r.name, r.nameLen), r.stamp,
                r.qtyNull ? std::nullopt : std::optional<int32_t>(r.qty)};
}

// ---- the storage ----
inline TQKDatSTable* DefineTable(TQKDatSManager& m) {
  TQKDatSTable* t = m.Tables().Add("B");
  TQKDatSColumnList& c = t->Columns();
  c.Add("ID", dtInt64);
  c.Add("Price", dtDouble);
  c.Add("Name", dtAnsiString, 16);
  c.Add("Stamp", dtDateTimeStamp);
  c.Add("Qty", dtInt32);
  c.Prepare();
  return t;
}

inline void FillRow(TQKDatSRow* r, const TInput& f) {
  r->SetData(0, &f.id);
  r->SetData(1, &f.price);
  r->SetData(2, f.name, f.nameLen);
  r->SetData(3, &f.stamp);
  r->SetData(4, f.qtyNull ? nullptr : &f.qty);
}

inline void LoadTable(TQKDatSTable* t, const std::vector<TInput>& in) {
  t->BeginLoad(ldFetchAll);
  for (const TInput& f : in) {
    TQKDatSRow* r = t->NewRow(false);
    FillRow(r, f);
    t->Rows().Insert(r);
  }
  t->EndLoad();
}

// ---- SQLite ----
#ifdef QK_BENCH_SQLITE
class TSQLite {
 public:
  TSQLite() {
    sqlite3_open(":memory:", &db_);
    Exec("CREATE TABLE b(id INTEGER PRIMARY KEY, price REAL, name TEXT, stamp INTEGER, qty INTEGER)");
  }
  ~TSQLite() {
    for (auto& [k, s] : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  TSQLite(const TSQLite&) = delete;
  TSQLite& operator=(const TSQLite&) = delete;
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
      sqlite3_free(err);
      std::abort();
    }
  }
  sqlite3_stmt* Stmt(const char* sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      sqlite3_reset(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite prepare: %s: %s\n", sql, sqlite3_errmsg(db_));
      std::abort();
    }
    stmts_[sql] = s;
    return s;
  }
  static int64_t StampMs(const TQKTimeStamp& t) {
    return ((((int64_t(t.year) * 372 + t.month * 31 + t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second) *
               1000 + t.fraction;
  }
  void Load(const std::vector<TInput>& in) {
    Exec("BEGIN");
    sqlite3_stmt* s = Stmt("INSERT INTO b VALUES(?,?,?,?,?)");
    for (const TInput& f : in) {
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, f.id);
      sqlite3_bind_double(s, 2, f.price);
      sqlite3_bind_text(s, 3, f.name, f.nameLen, SQLITE_STATIC);
      sqlite3_bind_int64(s, 4, StampMs(f.stamp));
      if (f.qtyNull)
        sqlite3_bind_null(s, 5);
      else
        sqlite3_bind_int(s, 5, f.qty);
      sqlite3_step(s);
    }
    Exec("COMMIT");
  }
  sqlite3* db_ = nullptr;

 private:
  std::map<std::string, sqlite3_stmt*> stmts_;
};
#endif

inline size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Prints the runs as usual, then per workload and size the CPU time of
// each contender and its ratio to ours.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string& f = r.run_name.function_name;  // BM_W/Contender
      size_t a = f.find('/');
      if (a == std::string::npos || r.run_name.args.empty()) continue;
      auto& row = table_[{f.substr(0, a), std::atoll(r.run_name.args.c_str())}];
      // A median (with repetitions) replaces the single runs of the name.
      row[f.substr(a + 1)] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\n%-28s %9s %12s %12s %12s %10s %10s\n", "workload", "rows", "ours", "limit", "SQLite",
                "ours/limit", "ours/SQLite");
    for (const auto& [key, row] : table_) {
      auto get = [&](const char* c) {
        auto it = row.find(c);
        return it == row.end() ? 0.0 : it->second;
      };
      double ours = get("Ours"), lim = get("Vector") > 0 ? get("Vector") : get("Map"), sq = get("SQLite");
      std::printf("%-28s %9lld %12.4g %12.4g %12.4g %10.2f %10.2f\n", key.first.c_str(), key.second, ours, lim,
                  sq, lim > 0 ? ours / lim : 0.0, sq > 0 ? ours / sq : 0.0);
    }
    std::printf("(CPU time per iteration in the benchmark's unit; ratios above 1: ours slower)\n");
  }

 private:
  std::map<std::pair<std::string, long long>, std::map<std::string, double>> table_;
};

}  // namespace qkbench
