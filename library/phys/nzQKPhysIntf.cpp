// Names of the DBMS kinds.
#include "phys/nzQKPhysIntf.h"

#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {
constexpr std::string_view kKindNames[QK_RDBMS_KIND_COUNT] = {
    "", "ORACLE", "MSSQL", "MSACCESS", "MYSQL", "DB2", "ASA", "OTHER", "POSTGRESQL", "SQLITE"};
}  // namespace

std::string_view QKRDBMSKindName(TQKRDBMSKind k) noexcept {
  auto i = static_cast<unsigned>(k);
  return i < unsigned(QK_RDBMS_KIND_COUNT) ? kKindNames[i] : std::string_view{};
}

bool QKRDBMSKindFromName(std::string_view name, TQKRDBMSKind& out) noexcept {
  if (name.empty()) return false;
  for (int i = 1; i < QK_RDBMS_KIND_COUNT; ++i)
    if (QKSameTextNoCase(kKindNames[i], name)) {
      out = static_cast<TQKRDBMSKind>(i);
      return true;
    }
  return false;
}

}  // namespace qk
