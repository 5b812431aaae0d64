// Command generators of the ODBC dialects.
#include "phys/odbc/nzQKPhysODBCGenerator.h"

#include "stan/nzQKStanOption.h"

namespace qk {

// Builds the row lock statement by re-selecting the original row and adding FOR UPDATE; it returns
// empty text when there is nothing to lock.
std::string TQKPhysSQLStdCommandGenerator::ForUpdateLock() {
  bool hasTable = false;
  std::string list = SelectList(hasTable);
  // No select list, or a list that names no table, gives no lock statement and leaves the command
  // kind unchanged.
  if (list.empty() || !hasTable) return {};
  std::string text = "SELECT " + list + Separator() + "FROM " + TableName() + Separator() + "WHERE " +
                     WhereClause(TWhere::wOriginal) + Separator() + "FOR UPDATE";
  IQKStanOptions* o = Options();
  // With no options the generator treats the lock as not waiting, so NOWAIT is added whenever the
  // dialect supports it.
  const bool wait = o ? o->UpdateOptions()->LockWait() : false;
  if (!wait && Metadata().LockNoWait()) text += " NOWAIT";
  SetCommandKind(skSelectForUpdate);
  return text;
}

}  // namespace qk
