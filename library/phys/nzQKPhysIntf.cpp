// Names of the DBMS kinds, in the form the physical interfaces use.
#include "phys/nzQKPhysIntf.h"

namespace qk {

bool QKRDBMSKindFromName(std::string_view name, TQKRDBMSKind& out) noexcept {
  std::optional<TQKRDBMSKind> k = QKRDBMSKindByName(name);
  if (!k) return false;
  out = *k;
  return true;
}

}  // namespace qk
