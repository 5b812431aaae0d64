// A scripted MySQL client for the unit tests: an entry-point table whose
// functions answer from one global state, so a test can play any client
// generation and any server answer without a server.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "phys/mysql/nzQKPhysMySQLWrapper.h"

namespace qk::test {

// One statement's outcome in a (multi-statement) text.
struct FakeStatement {
  // When rows is true, Begin stores my_ulonglong(-1) as the affected count and hands out
  // rowsPerResult rows; take_result looks for that marker, so a Rows() statement is the only kind
  // that yields a result set.
  bool rows = false;        // returns a result set
  unsigned err = 0;         // fails with this error (text in errText)
  std::string errText;
  my_ulonglong affected = 0;

  // The factories fill the aggregate in field order (rows, err, errText, affected): Count(5) gives
  // a statement without rows reporting 5 affected rows, and Error(1064, text) gives one that fails
  // with that number.
  static FakeStatement Rows() { return FakeStatement{true, 0, {}, 0}; }
  static FakeStatement Count(my_ulonglong n) { return FakeStatement{false, 0, {}, n}; }
  static FakeStatement Error(unsigned n, std::string text) { return FakeStatement{false, n, std::move(text), 0}; }
};

// One instance holds everything the fake entry points read and write; a test assigns it through
// Fake() before the driver calls any of them, and afterwards inspects queries, options,
// connectFlags, freed and nextResultCalls.
struct FakeClient {
  std::string clientInfo = "3.3.20";
  std::string serverInfo = "10.11.19-MariaDB";
  std::string charset = "latin1";
  std::string info;                 // mysql_info after a query
  // These two are read only by infov, which FakeTable installs only for a Connector/C table.
  unsigned long serverCaps = 0;     // MARIADB_CONNECTION_SERVER_CAPABILITIES
  size_t extServerCaps = 0;         // MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES
  std::string cipher;               // TLS cipher ("" = not encrypted)
  unsigned connectErr = 0;
  std::string connectErrText;
  unsigned err = 0;
  std::string errText;
  std::vector<std::string> queries;
  std::map<int, std::string> options;  // option -> text argument (or "set")
  unsigned long connectFlags = 0;
  // real_query moves the whole script into pending and empties it, so a scripted sequence serves
  // exactly one query; a later query without a new script runs one default statement.
  std::deque<FakeStatement> script;    // statements of the next query
  std::deque<FakeStatement> pending;   // further results of the running text
  my_ulonglong affected = 0;
  int nextResultCalls = 0;
  int freed = 0;
  int rowsLeft = 0;
  // Rows each result set hands out before fetch_row returns nullptr.
  int rowsPerResult = 2;
  bool escapeFails = false;
  // Row data: two columns, the second NULL.
  char* row[2] = {const_cast<char*>("abc"), nullptr};
  // Lengths matching row: 3 bytes for the first column and 0 for the NULL second one;
  // fetch_lengths returns this same array for every row.
  unsigned long lengths[2] = {3, 0};
};

// Returns a reference to one static pointer, null until a test assigns it; every fake function
// dereferences it without a check, so it must point at a live FakeClient while the driver runs.
inline FakeClient*& Fake() {
  static FakeClient* f = nullptr;
  return f;
}

// init hands out this one static handle, so every connection in a test shares it; the fakes never
// look at its contents.
inline MYSQL* FakeHandle() {
  static MYSQL h;
  return &h;
}
// A 64-byte static buffer used only as a non-null result pointer: none of the fake functions read
// through their MYSQL_RES argument.
inline MYSQL_RES* FakeRes() {
  static char r[64];
  return reinterpret_cast<MYSQL_RES*>(r);
}

namespace fake {
inline const char* STDCALL client_info() { return Fake()->clientInfo.c_str(); }
inline unsigned int STDCALL num_fields(MYSQL_RES*) { return 2; }
inline my_ulonglong STDCALL affected_rows(MYSQL*) { return Fake()->affected; }
inline my_ulonglong STDCALL insert_id(MYSQL*) { return 0; }
inline unsigned int STDCALL err_no(MYSQL*) { return Fake()->err; }
inline const char* STDCALL error(MYSQL*) { return Fake()->errText.c_str(); }
inline unsigned int STDCALL warning_count(MYSQL*) { return 0; }
// An empty info string is reported as nullptr, so a test that sets no info sees no info text.
inline const char* STDCALL info(MYSQL*) { return Fake()->info.empty() ? nullptr : Fake()->info.c_str(); }
inline const char* STDCALL charset_name(MYSQL*) { return Fake()->charset.c_str(); }
inline MYSQL* STDCALL init(MYSQL*) { return FakeHandle(); }
// Records the flags even when the connect fails; a nonzero connectErr is copied with its text into
// err and errText, where err_no and error report it, and nullptr is returned.
inline MYSQL* STDCALL real_connect(MYSQL* h, const char*, const char*, const char*, const char*,
                                   unsigned int, const char*, unsigned long flags) {
  FakeClient& f = *Fake();
  f.connectFlags = flags;
  if (f.connectErr) {
    f.err = f.connectErr;
    f.errText = f.connectErrText;
    return nullptr;
  }
  return h;
}
inline void STDCALL close(MYSQL*) {}
inline int STDCALL select_db(MYSQL*, const char*) { return 0; }
// Loads one statement's outcome into the state that err_no, error, affected_rows, take_result and
// fetch_row read. Example: Rows() with rowsPerResult 2 gives err 0, affected my_ulonglong(-1) and
// two rows to fetch.
inline void Begin(const FakeStatement& s) {
  FakeClient& f = *Fake();
  f.err = s.err;
  f.errText = s.errText;
  f.affected = s.rows ? my_ulonglong(-1) : s.affected;
  f.rowsLeft = s.rows ? f.rowsPerResult : 0;
}
// Logs the text, moves the script into pending and starts its first statement; an empty script
// becomes one default statement (no rows, no error, 0 affected). Example: script {Rows(),
// Count(3)} starts the rows and leaves Count(3) pending, so more_results answers 1 and next_result
// starts it. A failing first statement clears pending and returns 1.
inline int STDCALL real_query(MYSQL*, const char* q, unsigned long len) {
  FakeClient& f = *Fake();
  f.queries.emplace_back(q, len);
  f.pending = std::move(f.script);
  // A moved-from deque is valid but unspecified; clearing it makes the script empty for the next
  // step.
  f.script.clear();
  if (f.pending.empty()) f.pending.push_back(FakeStatement{});
  FakeStatement s = f.pending.front();
  f.pending.pop_front();
  Begin(s);
  if (s.err) f.pending.clear();
  return s.err ? 1 : 0;
}
inline int STDCALL ping(MYSQL*) { return 0; }
inline char* STDCALL stat(MYSQL*) { return const_cast<char*>(""); }
inline char* STDCALL server_info(MYSQL*) { return Fake()->serverInfo.data(); }
inline char* STDCALL host_info(MYSQL*) { return const_cast<char*>(""); }
inline unsigned int STDCALL proto_info(MYSQL*) { return 10; }
inline MYSQL_RES* STDCALL list_processes(MYSQL*) { return nullptr; }
// Serves both mysql_store_result and mysql_use_result: a result only while no error is set and the
// current statement carries Begin's result-set marker.
inline MYSQL_RES* STDCALL take_result(MYSQL*) {
  FakeClient& f = *Fake();
  if (f.err) return nullptr;
  return f.affected == my_ulonglong(-1) ? FakeRes() : nullptr;
}
inline int STDCALL options(MYSQL*, enum mysql_option o, const void* arg) {
  // The charset option stores its text argument and also becomes the reported charset; every other
  // option is recorded only as "set", its argument ignored.
  Fake()->options[int(o)] = o == MYSQL_SET_CHARSET_NAME ? static_cast<const char*>(arg) : "set";
  if (o == MYSQL_SET_CHARSET_NAME) Fake()->charset = static_cast<const char*>(arg);
  return 0;
}
// Counts releases and resets the rows and the affected marker, so a second take_result on the same
// statement returns nullptr.
inline void STDCALL free_result(MYSQL_RES*) {
  Fake()->freed++;
  Fake()->rowsLeft = 0;
  Fake()->affected = 0;
}
// Hands out the same row pointer until rowsLeft runs out: with rowsPerResult 2 the third call
// returns nullptr.
inline MYSQL_ROW STDCALL fetch_row(MYSQL_RES*) {
  FakeClient& f = *Fake();
  if (f.rowsLeft <= 0) return nullptr;
  --f.rowsLeft;
  return f.row;
}
inline unsigned long* STDCALL fetch_lengths(MYSQL_RES*) { return Fake()->lengths; }
// Puts a backslash before single quotes, backslashes and double quotes, writes a zero byte as
// backslash and 0, then terminates the output, so the caller's buffer must hold 2 * len + 1 bytes.
// Example: a'b (3 bytes) becomes a\'b and 4 is returned. With escapeFails it returns (unsigned
// long)-1 and writes nothing.
inline unsigned long STDCALL real_escape(MYSQL*, char* to, const char* from, unsigned long len) {
  if (Fake()->escapeFails) return static_cast<unsigned long>(-1);
  unsigned long n = 0;
  for (unsigned long i = 0; i < len; ++i) {
    char c = from[i];
    if (c == '\'' || c == '\\' || c == '"') to[n++] = '\\';
    if (c == '\0') {
      to[n++] = '\\';
      c = '0';
    }
    to[n++] = c;
  }
  to[n] = 0;
  return n;
}
inline my_bool STDCALL more_results(MYSQL*) { return Fake()->pending.empty() ? 0 : 1; }
// Counts every call; with nothing pending returns -1, otherwise starts the next statement and
// returns 0, or clears the rest and returns 1 when that statement fails.
inline int STDCALL next_result(MYSQL*) {
  FakeClient& f = *Fake();
  f.nextResultCalls++;
  if (f.pending.empty()) return -1;
  FakeStatement s = f.pending.front();
  f.pending.pop_front();
  Begin(s);
  if (s.err) {
    f.pending.clear();
    return 1;
  }
  return 0;
}
inline int STDCALL set_charset(MYSQL*, const char* cs) {
  Fake()->charset = cs;
  return 0;
}
inline const char* STDCALL ssl_cipher(MYSQL*) {
  return Fake()->cipher.empty() ? nullptr : Fake()->cipher.c_str();
}
// Fills only the two capability values from the client; any other request leaves arg untouched and
// still returns 0.
inline my_bool infov(MYSQL*, enum mariadb_value v, void* arg, ...) {
  if (v == MARIADB_CONNECTION_SERVER_CAPABILITIES) *static_cast<unsigned long*>(arg) = Fake()->serverCaps;
  if (v == MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES) *static_cast<size_t*>(arg) = Fake()->extServerCaps;
  return 0;
}
inline MYSQL_FIELD* STDCALL field_direct(MYSQL_RES*, unsigned int) { return nullptr; }
}  // namespace fake

// A table for a client of the given generation: every 4.1.1+ entry point,
// Connector/C's marker when `connectorC`.
inline TMySQLEntryPoints FakeTable(bool connectorC) {
  // Both mysql_store_result and mysql_use_result map to take_result, so the result mode changes
  // nothing here; mariadb_get_infov, set only for a Connector/C table, is the one entry that
  // differs between the two generations.
  TMySQLEntryPoints t;
  t.mysql_get_client_info = &fake::client_info;
  t.mysql_num_fields = &fake::num_fields;
  t.mysql_fetch_field_direct = &fake::field_direct;
  t.mysql_affected_rows = &fake::affected_rows;
  t.mysql_insert_id = &fake::insert_id;
  t.mysql_errno = &fake::err_no;
  t.mysql_error = &fake::error;
  t.mysql_warning_count = &fake::warning_count;
  t.mysql_info = &fake::info;
  t.mysql_character_set_name = &fake::charset_name;
  t.mysql_init = &fake::init;
  t.mysql_real_connect = &fake::real_connect;
  t.mysql_close = &fake::close;
  t.mysql_select_db = &fake::select_db;
  t.mysql_real_query = &fake::real_query;
  t.mysql_ping = &fake::ping;
  t.mysql_stat = &fake::stat;
  t.mysql_get_server_info = &fake::server_info;
  t.mysql_get_host_info = &fake::host_info;
  t.mysql_get_proto_info = &fake::proto_info;
  t.mysql_list_processes = &fake::list_processes;
  t.mysql_store_result = &fake::take_result;
  t.mysql_use_result = &fake::take_result;
  t.mysql_options = &fake::options;
  t.mysql_free_result = &fake::free_result;
  t.mysql_fetch_row = &fake::fetch_row;
  t.mysql_fetch_lengths = &fake::fetch_lengths;
  t.mysql_real_escape_string = &fake::real_escape;
  t.mysql_more_results = &fake::more_results;
  t.mysql_next_result = &fake::next_result;
  t.mysql_set_character_set = &fake::set_charset;
  t.mysql_get_ssl_cipher = &fake::ssl_cipher;
  if (connectorC) t.mariadb_get_infov = &fake::infov;
  return t;
}

// Connector/C's prepared-statement calls, present but never to be reached
// by a scripted test (they fail).
inline void AddStatementEntryPoints(TMySQLEntryPoints& t) {
  // stmt_init returns nullptr and every other call reports failure, with error 2014 and the text
  // "scripted", so any prepared path that is reached reports an error instead of touching the
  // scripted state.
  t.mysql_stmt_init = [](MYSQL*) -> MYSQL_STMT* { return nullptr; };
  t.mysql_stmt_prepare = [](MYSQL_STMT*, const char*, unsigned long) { return 1; };
  t.mysql_stmt_param_count = [](MYSQL_STMT*) -> unsigned long { return 0; };
  t.mysql_stmt_attr_set = [](MYSQL_STMT*, enum enum_stmt_attr_type, const void*) -> my_bool { return 1; };
  t.mysql_stmt_bind_param = [](MYSQL_STMT*, MYSQL_BIND*) -> my_bool { return 1; };
  t.mysql_stmt_execute = [](MYSQL_STMT*) { return 1; };
  t.mysql_stmt_affected_rows = [](MYSQL_STMT*) -> unsigned long long { return 0; };
  t.mysql_stmt_errno = [](MYSQL_STMT*) -> unsigned int { return 2014; };
  t.mysql_stmt_error = [](MYSQL_STMT*) -> const char* { return "scripted"; };
  t.mysql_stmt_close = [](MYSQL_STMT*) -> my_bool { return 0; };
}

}  // namespace qk::test
