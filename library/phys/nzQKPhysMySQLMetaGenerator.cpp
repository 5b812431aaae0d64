// The MySQL command generator's statements.
#include "phys/nzQKPhysMySQLMetaGenerator.h"

#include "stan/nzQKStanOption.h"

namespace qk {

std::string TQKPhysMySQLCommandGenerator::LockStatement() {
  bool hasTable = false;
  // With no columns to read, the statement selects the constant 1 and still locks the matching
  // row.
  std::string list = SelectList(hasTable);
  if (list.empty()) list = "1";
  std::string sep = Separator();
  std::string text = "SELECT " + list + sep + "FROM " + TableName() + sep + "WHERE " +
                     WhereClause(TWhere::wOriginal) + sep + "FOR UPDATE";
  // Without the wait option the lock fails at once where the server can.
  IQKStanOptions* o = Options();
  // Without an options object the lock does not wait, so NOWAIT is added whenever the server
  // supports it.
  const bool wait = o ? o->UpdateOptions()->LockWait() : false;
  if (!wait && Metadata().LockNoWait()) text += " NOWAIT";
  SetCommandKind(skSelectForUpdate);
  return text;
}

std::string TQKPhysMySQLCommandGenerator::SavepointText(std::string_view name) {
  // Each savepoint statement quotes the name through the metadata's QuoteName.
  return "SAVEPOINT " + Metadata().QuoteName(name);
}

std::string TQKPhysMySQLCommandGenerator::RollbackToSavepointText(std::string_view name) {
  return "ROLLBACK TO SAVEPOINT " + Metadata().QuoteName(name);
}

std::string TQKPhysMySQLCommandGenerator::CommitSavepointText(std::string_view name) {
  return "RELEASE SAVEPOINT " + Metadata().QuoteName(name);
}

}  // namespace qk
