// The benchmark's demo connection definitions: the file
// $(QKHOME)/DB/QKDemoConnections.ini and the definitions it starts with.
//
//   MSSQL_Demo          DriverID MSSQL; the server, user and password are left
//                       for the user to fill in
//   SQLite_Demo         the embedded SQLite file $(QKHOME)/DB/QKDemo.sqlite3
//                       through the SQLite ODBC driver
//   PostgreSQL_Demo     the test bed's PostgreSQL through psqlODBC
//   MariaDB_Demo        the test bed's MariaDB through the native MySQL driver
//   MariaDB_ODBC_Demo   the test bed's MariaDB through its ODBC driver
//
// The test bed's definitions are written only when its settings file exists
// ($QK_DB_DIR/env, written by tests/db/servers start); their user names and
// passwords come from there. Passwords live only in this file, which is
// written with mode 0600.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qk {

// $QKHOME when set, else the program's data folder
// ($XDG_DATA_HOME/qorvik, or ~/.local/share/qorvik).
std::string QKSpeedHomeFolder();
// Sets QKHOME to QKSpeedHomeFolder() when it is not set, so that $(QKHOME)
// references expand. Returns the folder.
std::string QKSpeedSetHome();
// $(QKHOME)/DB/QKDemoConnections.ini, expanded.
std::string QKSpeedDemoDefinitionsFile();

// The test bed's settings (NAME=value lines, values as bash's printf %q
// writes them); empty when the file does not exist.
std::map<std::string, std::string> QKSpeedReadTestBedSettings(const std::string& envFile);
// $QK_DB_DIR/env (default /tmp/qorvik-db/env).
std::string QKSpeedTestBedSettingsFile();

// Creates the file (and its folder) when absent and appends every demo
// definition it does not hold yet (names compared without case); leaves the
// others as they are. Sets the file's mode to 0600. Returns the names added.
// Raises EQKSpeedFileError when the file cannot be read or written.
std::vector<std::string> QKSpeedEnsureDemoDefinitions(const std::string& file,
                                                      const std::map<std::string, std::string>& testBed);

}  // namespace qk
