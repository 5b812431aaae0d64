// A table-driven ODBC driver: the driver id, description, ODBC driver
// clause, connection-string keywords and definition parameters of one
// dedicated ODBC driver (SQL Server, MS Access, DB2, ASA) given as a
// constant description, so that each driver is a few lines.
//
// Thread safety: the description is constant; the rest as the driver base.
#pragma once

#include <string>
#include <vector>

#include "phys/odbc/nzQKPhysODBCDriverBase.h"

namespace qk {

struct TQKODBCDialectParam {
  const char* name;
  const char* type;     // "@S", "@Y", "@L", ...
  int32_t login = -1;   // login dialog position; -1 not shown
};

struct TQKODBCDialectTable {
  const char* driverID;
  const char* description;
  const char* clause;  // "DRIVER={...};..." or ""
  // Lines "name", "name=alias" or "=alias", in connection-string order.
  std::vector<const char*> keywords;
  // Appended after the generic and ODBC parameters.
  std::vector<TQKODBCDialectParam> params;
  int32_t databaseLogin = -1;  // login position of Database
};

class TQKPhysODBCDialectDriver : public TQKPhysODBCDriverBase {
 public:
  TQKPhysODBCDialectDriver(std::shared_ptr<TQKPhysDriverHost> host, const TQKODBCDialectTable& table)
      : TQKPhysODBCDriverBase(std::move(host)), table_(table) {}
  std::string Description() override { return table_.description; }
  std::string ODBCDriverClause() override { return table_.clause; }
  int32_t ConnParamCount(IQKStanDefinition* def) override;
  TQKPhysConnParamInfo ConnParams(IQKStanDefinition* def, int32_t index) override;
  const TQKODBCDialectTable& Table() const noexcept { return table_; }

 protected:
  ~TQKPhysODBCDialectDriver() override = default;
  void FillKeywords(std::vector<std::string>& list) override;

 private:
  const TQKODBCDialectTable& table_;
};

}  // namespace qk
