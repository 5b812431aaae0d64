// The table-driven ODBC driver.
#include "phys/odbc/nzQKPhysODBCDialect.h"

namespace qk {

// Copies the table's keyword lines in their order and adds nothing else, so the User_Name and
// Password lines of the ODBC base appear only when the table lists them.
void TQKPhysODBCDialectDriver::FillKeywords(std::vector<std::string>& list) {
  for (const char* k : table_.keywords) list.emplace_back(k);
}

int32_t TQKPhysODBCDialectDriver::ConnParamCount(IQKStanDefinition* def) {
  return TQKPhysODBCDriverBase::ConnParamCount(def) + int32_t(table_.params.size());
}

// Indexes below the ODBC base's count go to the base; there, Database takes the table's login
// position when the table gives one. Higher indexes map to the table's parameters: with a base
// count of 10, index 11 is table parameter 1. Indexes past the table return an empty info.
TQKPhysConnParamInfo TQKPhysODBCDialectDriver::ConnParams(IQKStanDefinition* def, int32_t index) {
  const int32_t base = TQKPhysODBCDriverBase::ConnParamCount(def);
  if (index < base) {
    TQKPhysConnParamInfo p = TQKPhysODBCDriverBase::ConnParams(def, index);
    if (p.name == "Database" && table_.databaseLogin >= 0) p.loginIndex = table_.databaseLogin;
    return p;
  }
  TQKPhysConnParamInfo p;
  const size_t i = size_t(index - base);
  if (i >= table_.params.size()) return p;
  p.name = table_.params[i].name;
  p.type = table_.params[i].type;
  p.loginIndex = table_.params[i].login;
  p.caption = p.name;
  return p;
}

}  // namespace qk
