// The MySQL command generator's statements.
#include "phys/nzQKPhysMySQLMetaGenerator.h"

namespace qk {

std::string TQKPhysMySQLCommandGenerator::LockStatement() {
  bool hasTable = false;
  std::string list = SelectList(hasTable);
  if (list.empty()) list = "1";
  std::string sep = Separator();
  std::string text = "SELECT " + list + sep + "FROM " + TableName() + sep + "WHERE " +
                     WhereClause(TWhere::wOriginal) + sep + "FOR UPDATE";
  SetCommandKind(skSelectForUpdate);
  return text;
}

std::string TQKPhysMySQLCommandGenerator::SavepointText(std::string_view name) {
  return "SAVEPOINT " + Metadata().QuoteName(name);
}

std::string TQKPhysMySQLCommandGenerator::RollbackToSavepointText(std::string_view name) {
  return "ROLLBACK TO SAVEPOINT " + Metadata().QuoteName(name);
}

}  // namespace qk
