/*
 * Finds the benchmark's data folder and adds the default demo connection definitions to its INI
 * file. QKSpeedSetHome fills in QKHOME so that $(QKHOME) can expand, both in
 * QKSpeedDemoDefinitionsFile and in the SQLite database path. QKSpeedReadTestBedSettings turns the
 * test bed's env file into a map. QKSpeedEnsureDemoDefinitions uses that map to decide whether the
 * test-bed sections are offered and to fill in their settings. The INI file is only ever appended
 * to, never rewritten.
 */
#include "benchmark/QKSpeedDemoDefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchmark/QKSpeedBase.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A value written by bash's printf %q: backslash escapes or '...' quoting.
std::string Unquote(const std::string& v) {
  // Outside quotes, a backslash takes the next character literally. A '...' run is copied as it is
  // up to the next quote, or to the end when unclosed. For example, 'a b'\'c gives a b'c, and a
  // trailing lone backslash is kept.
  std::string r;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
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

// An INI value stays on its line.
std::string OneLine(const std::string& v) {
  // Turning CR and LF into spaces keeps a value such as a password from ending its key line and
  // starting a new key or section.
  std::string r = v;
  for (char& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  return r;
}

}  // namespace

// Order of choice: $QKHOME, then $XDG_DATA_HOME/qorvik, then $HOME/.local/share/qorvik, then
// /tmp/.local/share/qorvik. An empty variable counts as unset.
std::string QKSpeedHomeFolder() {
  std::string h = Env("QKHOME");
  if (!h.empty()) return h;
  std::string data = Env("XDG_DATA_HOME");
  if (data.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) home = "/tmp";
    data = home + "/.local/share";
  }
  return data + "/qorvik";
}

std::string QKSpeedSetHome() {
  const std::string h = QKSpeedHomeFolder();
  // An existing QKHOME is kept; the expansion cache is cleared only when QKHOME is set here.
  if (Env("QKHOME").empty()) {
    setenv("QKHOME", h.c_str(), 1);
    QKClearExpansionCache();
  }
  return h;
}

std::string QKSpeedDemoDefinitionsFile() { return QKExpandVariables("$(QKHOME)/DB/QKDemoConnections.ini"); }

std::string QKSpeedTestBedSettingsFile() {
  std::string d = Env("QK_DB_DIR");
  if (d.empty()) d = "/tmp/qorvik-db";
  return d + "/env";
}

// A missing file gives an empty map, which means no test bed. Comment lines and lines without '='
// are skipped. The key is the untrimmed text before the first '=', and a repeated key keeps its
// last value.
std::map<std::string, std::string> QKSpeedReadTestBedSettings(const std::string& envFile) {
  std::map<std::string, std::string> r;
  std::ifstream in(envFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    r[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
  }
  return r;
}

std::vector<std::string> QKSpeedEnsureDemoDefinitions(const std::string& file,
                                                      const std::map<std::string, std::string>& testBed) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(file);
  // Folder errors are ignored here; if the folder is missing, the open below fails and raises.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  // The sections the file already holds.
  std::vector<std::string> have;
  std::string existing;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      existing = ss.str();
      std::istringstream lines(existing);
      std::string l;
      // Trailing CR and spaces are stripped so CRLF files match. A header must then be exactly
      // [name] with at least one character inside.
      while (std::getline(lines, l)) {
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
        if (l.size() > 2 && l.front() == '[' && l.back() == ']') have.push_back(Lower(l.substr(1, l.size() - 2)));
      }
    }
  }
  auto get = [&testBed](const char* k, const char* dflt) {
    auto it = testBed.find(k);
    return it != testBed.end() && !it->second.empty() ? it->second : std::string(dflt);
  };
  struct TDef {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
  };
  std::vector<TDef> defs;
  defs.push_back({"MSSQL_Demo",
                  {{"DriverID", "MSSQL"}, {"Server", ""}, {"Database", "QKDemo"}, {"User_Name", ""},
                   {"Password", ""}}});
  defs.push_back({"SQLite_Demo",
                  {{"DriverID", "ODBC"}, {"ODBCDriver", "SQLite3"},
                   {"Database", "$(QKHOME)/DB/QKDemo.sqlite3"}}});
  // The three test-bed sections are offered only when the settings map is non-empty.
  if (!testBed.empty()) {
    const std::string db = get("QK_DB_NAME", "qorvik_test");
    const std::string user = get("QK_DB_USER", "");
    const std::string pw = get("QK_DB_PASSWORD", "");
    defs.push_back({"PostgreSQL_Demo",
                    {{"DriverID", "ODBC"}, {"ODBCDriver", "PostgreSQL Unicode"},
                     {"Server", get("QK_PG_HOST", "127.0.0.1")}, {"Port", get("QK_PG_PORT", "55432")},
                     {"Database", db}, {"User_Name", user}, {"Password", pw},
                     {"ODBCAdvanced", "UseServerSidePrepare=1;Protocol=7.4-1"}}});
    defs.push_back({"MariaDB_Demo",
                    {{"DriverID", "MySQL"}, {"Host", get("QK_MARIADB_HOST", "127.0.0.1")},
                     {"Port", get("QK_MARIADB_PORT", "53306")}, {"Database", db}, {"User_Name", user},
                     {"Password", pw}}});
    defs.push_back({"MariaDB_ODBC_Demo",
                    {{"DriverID", "ODBC"}, {"ODBCDriver", "MariaDB Unicode"},
                     {"Server", get("QK_MARIADB_HOST", "127.0.0.1")}, {"Port", get("QK_MARIADB_PORT", "53306")},
                     {"Database", db}, {"User_Name", user}, {"Password", pw}}});
  }

  std::string add;
  std::vector<std::string> added;
  for (const TDef& d : defs) {
    bool present = false;
    for (const std::string& h : have)
      if (h == Lower(d.name)) present = true;
    if (present) continue;
    // Sections are separated by a blank line; the first section of an empty file gets none.
    if (!existing.empty() || !add.empty()) add += "\r\n";
    add += "[" + d.name + "]\r\n";
    for (const auto& [k, v] : d.params) add += k + "=" + OneLine(v) + "\r\n";
    added.push_back(d.name);
  }
  // Created (or opened) with mode 0600 before anything secret is written.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The mode given to open applies only to a new file, so the fchmod that follows also narrows an
  // existing one.
  if (fd < 0) throw EQKSpeedFileError("Cannot create file \"" + file + "\". " + std::strerror(errno));
  ::fchmod(fd, 0600);
  // When the old text lacks a final newline, one more CRLF ends its last line first. For example,
  // "...Password=x" is followed by "\r\n\r\n[SQLite_Demo]".
  if (!existing.empty() && !add.empty() && existing.back() != '\n') add = "\r\n" + add;
  size_t done = 0;
  // write may be interrupted or write only part of the buffer, so the loop resumes where it
  // stopped. With nothing to add, the file is still created and its mode set.
  while (done < add.size()) {
    const ssize_t w = ::write(fd, add.data() + done, add.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw EQKSpeedFileError("Cannot write file \"" + file + "\". " + std::strerror(err));
    }
    done += size_t(w);
  }
  ::close(fd);
  // Names keep their defined case and order. For example, a file holding only [mssql_demo], read
  // with an empty map, gives {"SQLite_Demo"}.
  return added;
}

}  // namespace qk
