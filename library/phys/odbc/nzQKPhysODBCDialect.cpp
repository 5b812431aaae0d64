// The table-driven ODBC driver.
#include "phys/odbc/nzQKPhysODBCDialect.h"

namespace qk {

void TQKPhysODBCDialectDriver::FillKeywords(std::vector<std::string>& list) {
  for (const char* k : spec_.keywords) list.emplace_back(k);
}

int32_t TQKPhysODBCDialectDriver::ConnParamCount(IQKStanDefinition* def) {
  return TQKPhysODBCDriverBase::ConnParamCount(def) + int32_t(spec_.params.size());
}

TQKPhysConnParamInfo TQKPhysODBCDialectDriver::ConnParams(IQKStanDefinition* def, int32_t index) {
  const int32_t base = TQKPhysODBCDriverBase::ConnParamCount(def);
  if (index < base) {
    TQKPhysConnParamInfo p = TQKPhysODBCDriverBase::ConnParams(def, index);
    if (p.name == "Database" && spec_.databaseLogin >= 0) p.loginIndex = spec_.databaseLogin;
    return p;
  }
  TQKPhysConnParamInfo p;
  const size_t i = size_t(index - base);
  if (i >= spec_.params.size()) return p;
  p.name = spec_.params[i].name;
  p.type = spec_.params[i].type;
  p.loginIndex = spec_.params[i].login;
  p.caption = p.name;
  return p;
}

}  // namespace qk
