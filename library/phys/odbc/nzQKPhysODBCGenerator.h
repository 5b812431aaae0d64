// Command generators of the ODBC dialects: PostgreSQL and SQLite (identity
// refresh after an insert, the row lock statement, savepoints). Each is a
// small subclass of the generic generator; one thread at a time, as every
// generator.
#pragma once

#include <string>

#include "phys/nzQKPhysCmdGenerator.h"

namespace qk {

// SAVEPOINT / ROLLBACK TO SAVEPOINT / RELEASE SAVEPOINT, and
// "SELECT ... FOR UPDATE [NOWAIT]" when the dialect has row locks.
class TQKPhysSQLStdCommandGenerator : public TQKPhysCommandGenerator {
 public:
  using TQKPhysCommandGenerator::TQKPhysCommandGenerator;
  std::string ClassName() const override { return "TQKPhysSQLStdCommandGenerator"; }

 protected:
  ~TQKPhysSQLStdCommandGenerator() override = default;
  std::string SavepointText(std::string_view name) override { return "SAVEPOINT " + std::string(name); }
  std::string RollbackToSavepointText(std::string_view name) override {
    return "ROLLBACK TO SAVEPOINT " + std::string(name);
  }
  std::string CommitSavepointText(std::string_view name) override {
    return "RELEASE SAVEPOINT " + std::string(name);
  }
  // The row lock: the refresh select of the original row with FOR UPDATE
  // (and NOWAIT when the update options do not wait and the DBMS can).
  std::string ForUpdateLock();
};

class TQKPhysPgCommandGenerator : public TQKPhysSQLStdCommandGenerator {
 public:
  using TQKPhysSQLStdCommandGenerator::TQKPhysSQLStdCommandGenerator;
  std::string ClassName() const override { return "TQKPhysPgCommandGenerator"; }

 protected:
  ~TQKPhysPgCommandGenerator() override = default;
  std::string IdentityExpression() override { return "LASTVAL()"; }
  std::string LockStatement() override { return ForUpdateLock(); }
};

class TQKPhysSQLiteCommandGenerator : public TQKPhysSQLStdCommandGenerator {
 public:
  using TQKPhysSQLStdCommandGenerator::TQKPhysSQLStdCommandGenerator;
  std::string ClassName() const override { return "TQKPhysSQLiteCommandGenerator"; }

 protected:
  ~TQKPhysSQLiteCommandGenerator() override = default;
  std::string IdentityExpression() override { return "LAST_INSERT_ROWID()"; }
  // SQLite has no row locks: a pessimistic lock is refused (303).
};

}  // namespace qk
