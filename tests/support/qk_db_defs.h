// Connection definitions of the test bed for the driver manager: one
// "ODBC" definition per test database, named after its data source
// ("qorvik_sqlite", "qorvik_pg", "qorvik_mariadb"). User and password come
// from the test bed's settings (see qk_db.h), never from library code.
//
//   auto def = qk::test::QKTestODBCDefinition(qk::test::TQKTestDB::PostgreSQL);
//   TQKPtr<IQKPhysConnection> c = manager->CreateConnection(def.Get());
//
// or, to have the names in a manager's definition list:
//
//   qk::test::QKTestAddODBCDefinitions(*manager->ConnectionDefs());
//   manager->CreateConnection("qorvik_pg");
#pragma once

#include <string>
#include <vector>

#include "stan/nzQKStanDef.h"
#include "qk_db.h"

namespace qk::test {

// The definition's lines (the password among them: never print them).
inline std::vector<std::string> QKTestODBCDefinitionLines(TQKTestDB db) {
  TQKTestDBInfo i = QKTestDatabase(db);
  std::vector<std::string> lines = {"DriverID=ODBC", "DataSource=" + i.dsn};
  if (db != TQKTestDB::SQLite) {
    lines.push_back("User_Name=" + i.user);
    lines.push_back("Password=" + i.password);
  }
  return lines;
}

inline std::string QKTestODBCDefinitionName(TQKTestDB db) { return QKTestDatabase(db).dsn; }

// A private definition (outside any list).
inline TQKPtr<IQKStanConnectionDef> QKTestODBCDefinition(TQKTestDB db) {
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  // The name is a parameter ("Name"): set it after the list that replaces them.
  d->SetParams(QKTestODBCDefinitionLines(db));
  d->SetName(QKTestODBCDefinitionName(db));
  return d;
}

// Adds (or refreshes) the three definitions in a definition list.
inline void QKTestAddODBCDefinitions(IQKStanConnectionDefs& defs) {
  for (TQKTestDB db : {TQKTestDB::SQLite, TQKTestDB::PostgreSQL, TQKTestDB::MariaDB}) {
    const std::string name = QKTestODBCDefinitionName(db);
    TQKPtr<IQKStanConnectionDef> d = defs.FindConnectionDef(name);
    if (!d) d = defs.AddConnectionDef();
    d->SetParams(QKTestODBCDefinitionLines(db));
    d->SetName(name);
  }
}

}  // namespace qk::test
