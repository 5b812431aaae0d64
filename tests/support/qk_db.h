// How a test reaches the live test databases.
//
// `tests/db/servers start` (run by ./qk test and CI before ctest) starts a
// private PostgreSQL and MariaDB, writes a private ODBC driver/data-source
// registry and the file $QK_DB_DIR/env (default /tmp/qorvik-db/env) with the
// data-source names, ports and test credentials. This header reads that file
// (a variable of the process environment overrides a value of the file),
// points unixODBC at the private registry (ODBCSYSINI/ODBCINI) and tells
// whether a server answers, so that a test skips with a clear message when
// it does not:
//
//   TEST(ODBCLive, Connects) {
//     auto db = qk::test::QKTestDatabase(qk::test::TQKTestDB::PostgreSQL);
//     if (!db.available) GTEST_SKIP() << db.skipReason;
//     ... db.OdbcConnectionString() ...
//   }
//
// SQL Server has no local server: its tests run only when QK_MSSQL_CONNECTION
// holds the ODBC connection string pairs of a reachable server (see README).
//
// Header only: every test program that includes it gets its own copy.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qk::test {

enum class TQKTestDB { SQLite, PostgreSQL, PostgreSQLAnsi, MariaDB, MSSQL };

struct TQKTestDBInfo {
  TQKTestDB db = TQKTestDB::SQLite;
  bool available = false;
  std::string skipReason;     // why not available (for GTEST_SKIP)
  std::string title;          // "PostgreSQL (psqlODBC Unicode)"
  std::string dsn;            // ODBC data source name (empty for SQL Server)
  std::string host;           // 127.0.0.1
  int port = 0;
  std::string database, user, password;
  std::string mssqlConnection;  // SQL Server: the pairs given in QK_MSSQL_CONNECTION
  std::string mssqlDriver;      // SQL Server: ODBC driver name (default "SQL Server")

  // A complete ODBC connection string for SQLDriverConnect. Holds the
  // password: never print it.
  std::string OdbcConnectionString() const { return OdbcConnectionString(password); }
  // A value as ODBC connection strings need it: {value} with "}" doubled
  // when it holds a character that would end or confuse it, else as is
  // (some drivers keep the braces of a braced user name).
  static std::string Braced(const std::string& v) {
    bool plain = !v.empty() && v.find_first_of(";{}=") == std::string::npos && v.front() != ' ' &&
                 v.back() != ' ';
    if (plain) return v;
    std::string r = "{";
    for (char c : v) {
      r += c;
      if (c == '}') r += '}';
    }
    return r + "}";
  }
  // The connection definition of the native MySQL driver (DriverID "MySQL")
  // for this test bed's MariaDB, as name=value pairs. Holds the password:
  // never print it.
  std::vector<std::pair<std::string, std::string>> MySQLDefinitionParams() const {
    return {{"DriverID", "MySQL"}, {"Host", host}, {"Port", std::to_string(port)},
            {"Database", database}, {"User_Name", user}, {"Password", password}};
  }
  std::string OdbcConnectionString(const std::string& pwd) const {
    if (db == TQKTestDB::MSSQL) {
      std::string s = "DRIVER={" + mssqlDriver + "};" + mssqlConnection;
      return s;
    }
    std::string s = "DSN=" + dsn + ";";
    if (db != TQKTestDB::SQLite) s += "UID=" + Braced(user) + ";PWD=" + Braced(pwd) + ";";
    return s;
  }
};

namespace detail {

inline std::string Unquote(const std::string& v) {
  // Values are written with bash's printf %q: backslash escapes, or '...'.
  std::string r;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      r += v[++i];
    } else if (c == '\'') {
      size_t e = v.find('\'', i + 1);
      if (e == std::string::npos) e = v.size();
      r.append(v, i + 1, e - i - 1);
      i = e;
    } else {
      r += c;
    }
  }
  return r;
}

inline std::string EnvFilePath() {
  const char* d = std::getenv("QK_DB_DIR");
  return std::string(d && *d ? d : "/tmp/qorvik-db") + "/env";
}

struct State {
  std::mutex lock;
  bool loaded = false;
  bool haveFile = false;
  std::map<std::string, std::string> values;
  std::map<int, bool> portUp;
};

inline State& GetState() {
  static State s;
  return s;
}

// Keeps the installer library and every registered driver loaded for the
// life of the test program. The driver manager unloads a driver when its
// last connection goes; what the driver (or the installer library it used)
// still held would then be reported by LeakSanitizer from an unknown module,
// where the suppressions below cannot name it.
inline void PinODBCLibraries(const std::string& registryDir) {
  dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_LOCAL);
  std::ifstream in(registryDir + "/odbcinst.ini");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Driver=", 0) == 0) dlopen(line.c_str() + 7, RTLD_NOW | RTLD_LOCAL);
}

inline void LoadLocked(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  std::ifstream in(EnvFilePath());
  if (!in) return;
  s.haveFile = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    s.values[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
  }
  // The private registry replaces the machine's own for the whole process;
  // the driver manager reads these variables at every allocation.
  for (const char* name : {"ODBCSYSINI", "ODBCINI"}) {
    auto it = s.values.find(name);
    if (it != s.values.end()) setenv(name, it->second.c_str(), 1);
  }
  // unixODBC converts between 8-bit and wide text by the locale's charset.
  setenv("LANG", "C.UTF-8", 0);
  PinODBCLibraries(s.values["ODBCSYSINI"]);
}

// True when something accepts TCP connections on 127.0.0.1:port (1 s limit).
inline bool TcpPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace detail

// A value of the test bed: the process environment first, then the env file
// written by `tests/db/servers start`; `def` when neither has it.
inline std::string QKTestDBValue(const std::string& name, const std::string& def = {}) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return v;
  auto& s = detail::GetState();
  std::lock_guard<std::mutex> g(s.lock);
  detail::LoadLocked(s);
  auto it = s.values.find(name);
  return it != s.values.end() ? it->second : def;
}

// Points unixODBC at the private registry. False (with the reason) when the
// test bed was never started.
inline bool QKTestODBCRegistry(std::string* why = nullptr) {
  auto& s = detail::GetState();
  std::lock_guard<std::mutex> g(s.lock);
  detail::LoadLocked(s);
  if (!s.haveFile) {
    if (why)
      *why = "the database test bed is not set up (no " + detail::EnvFilePath() +
             "): run tests/db/servers start";
    return false;
  }
  return true;
}

inline bool QKTestServerUp(int port) {
  auto& s = detail::GetState();
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.portUp.find(port);
    if (it != s.portUp.end()) return it->second;
  }
  bool up = detail::TcpPortOpen(port);
  std::lock_guard<std::mutex> g(s.lock);
  s.portUp[port] = up;
  return up;
}

// Everything a test needs to reach one test database, or why it cannot.
inline TQKTestDBInfo QKTestDatabase(TQKTestDB db) {
  TQKTestDBInfo i;
  i.db = db;
  i.host = "127.0.0.1";
  i.database = QKTestDBValue("QK_DB_NAME", "qorvik_test");
  i.user = QKTestDBValue("QK_DB_USER", "qorvik");
  i.password = QKTestDBValue("QK_DB_PASSWORD");
  std::string why;
  if (db == TQKTestDB::MSSQL) {
    i.title = "SQL Server";
    i.mssqlConnection = QKTestDBValue("QK_MSSQL_CONNECTION");
    i.mssqlDriver = QKTestDBValue("QK_MSSQL_DRIVER", "SQL Server");
    if (i.mssqlConnection.empty()) {
      i.skipReason = "no SQL Server given: set QK_MSSQL_CONNECTION (see README, Test databases)";
      return i;
    }
    // The registry holds the FreeTDS entry that serves DRIVER={SQL Server}.
    if (!QKTestODBCRegistry(&why)) {
      i.skipReason = why;
      return i;
    }
    i.available = true;
    return i;
  }
  if (!QKTestODBCRegistry(&why)) {
    i.skipReason = why;
    return i;
  }
  switch (db) {
    case TQKTestDB::SQLite:
      i.title = "SQLite (SQLite3 ODBC)";
      i.dsn = QKTestDBValue("QK_SQLITE_DSN", "qorvik_sqlite");
      i.available = true;
      return i;
    case TQKTestDB::PostgreSQL:
    case TQKTestDB::PostgreSQLAnsi:
      i.title = db == TQKTestDB::PostgreSQL ? "PostgreSQL (psqlODBC Unicode)" : "PostgreSQL (psqlODBC ANSI)";
      i.dsn = db == TQKTestDB::PostgreSQL ? QKTestDBValue("QK_PG_DSN", "qorvik_pg")
                                          : QKTestDBValue("QK_PG_ANSI_DSN", "qorvik_pg_ansi");
      i.port = std::atoi(QKTestDBValue("QK_PG_PORT", "55432").c_str());
      break;
    case TQKTestDB::MariaDB:
      i.title = "MariaDB (MariaDB Connector/ODBC)";
      i.dsn = QKTestDBValue("QK_MARIADB_DSN", "qorvik_mariadb");
      i.port = std::atoi(QKTestDBValue("QK_MARIADB_PORT", "53306").c_str());
      break;
    default:
      break;
  }
  if (!QKTestServerUp(i.port)) {
    i.skipReason = i.title + " test server is not running on 127.0.0.1:" + std::to_string(i.port) +
                   " (start it with tests/db/servers start)";
    return i;
  }
  i.available = true;
  return i;
}

}  // namespace qk::test

// The ODBC drivers and the driver manager keep some allocations until the
// process ends (configuration caches of libodbcinst and the drivers): not
// the library's leaks. LeakSanitizer reads this list from any test program
// that includes this header (a weak definition: one copy per program).
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libodbc.so\n"
         "leak:libodbcinst.so\n"
         "leak:psqlodbcw.so\n"
         "leak:psqlodbca.so\n"
         "leak:libmaodbc.so\n"
         "leak:libsqlite3odbc\n"
         "leak:sqlite3odbc.so\n"
         "leak:libtdsodbc.so\n"
         "leak:libmariadb.so\n"
         "leak:libpq.so\n";
}
