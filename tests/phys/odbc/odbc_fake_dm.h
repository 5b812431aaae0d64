// A scripted stand-in for the ODBC driver manager, installed through the
// replaceable entry-point table. It behaves like a driver manager where it
// matters for the call layer: every call except SQLGetDiagRec clears the
// diagnostics of the handle, and outputs follow the ODBC buffer rules
// (truncated to the buffer, full length returned) unless a test asks for a
// lying driver.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "phys/odbc/nzQKPhysODBCWrapper.h"

namespace qk::test {

struct FakeDiag {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

// What one scripted call returns.
struct FakeOutcome {
  SQLRETURN rc = SQL_SUCCESS;
  std::vector<FakeDiag> diags;
};

struct FakeDM {
  // Scripted outcomes by entry-point name; used once each (front first).
  std::map<std::string, std::vector<FakeOutcome>> script;
  std::vector<FakeDiag> diags;  // the current diagnostics (any handle)
  std::vector<std::string> calls;

  std::string driverName = "libfake.so";
  std::string dbmsName = "FakeDB";
  std::string longInfo;            // value of SQL_DBMS_VER
  SQLSMALLINT lieLength = 0;       // > 0: every text output reports this length
  bool diagAlwaysSucceeds = false;  // a broken driver that never ends the records
  std::string completed = "DSN=fake;UID=u;PWD=sesame";
  std::vector<std::pair<std::string, std::string>> drivers;      // description, attributes
  std::vector<std::pair<std::string, std::string>> dataSources;  // name, description
  size_t driverPos = 0, dsnPos = 0;
  int freed = 0;
  bool connected = false;  // a connection handle that is connected cannot be freed
  SQLRETURN freeRc = SQL_SUCCESS;
  std::string connectString;  // what SQLDriverConnect got

  static FakeDM& Get() {
    static FakeDM d;
    return d;
  }
  static void Reset() { Get() = FakeDM(); }

  // Entry of every fake call but SQLGetDiagRec.
  static SQLRETURN Enter(const char* name) {
    FakeDM& d = Get();
    d.calls.emplace_back(name);
    d.diags.clear();
    auto it = d.script.find(name);
    if (it == d.script.end() || it->second.empty()) return SQL_SUCCESS;
    FakeOutcome o = it->second.front();
    it->second.erase(it->second.begin());
    d.diags = o.diags;
    return o.rc;
  }

  // Writes text the way ODBC does: at most size-1 bytes and a NUL, the full
  // length reported (or the lie).
  template <typename Len>
  static void Out(const std::string& v, SQLPOINTER buf, SQLLEN size, Len* len) {
    if (buf && size > 0) {
      size_t n = std::min<size_t>(v.size(), size_t(size - 1));
      std::memcpy(buf, v.data(), n);
      static_cast<char*>(buf)[n] = '\0';
    }
    if (len) *len = Get().lieLength > 0 ? Len(Get().lieLength) : Len(v.size());
  }

  static SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE, SQLHANDLE* out) {
    static int handles[8];
    SQLRETURN rc = Enter("SQLAllocHandle");
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) *out = &handles[type & 7];
    else *out = SQL_NULL_HANDLE;
    return rc;
  }
  static SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE) {
    Enter("SQLFreeHandle");
    if (type == SQL_HANDLE_DBC && Get().connected) {
      Get().diags = {{"HY010", 0, "Function sequence error"}};
      return SQL_ERROR;
    }
    ++Get().freed;
    if (Get().freeRc != SQL_SUCCESS)
      Get().diags = {{"HY010", 0, "Function sequence error"}};
    return Get().freeRc;
  }
  static SQLRETURN SetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
    return Enter("SQLSetEnvAttr");
  }
  static SQLRETURN DriverConnect(SQLHDBC, SQLHWND, SQLCHAR* in, SQLSMALLINT, SQLCHAR* out,
                                 SQLSMALLINT outSize, SQLSMALLINT* outLen, SQLUSMALLINT) {
    SQLRETURN rc = Enter("SQLDriverConnect");
    Get().connectString = reinterpret_cast<const char*>(in);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      Out(Get().completed, out, outSize, outLen);
      Get().connected = true;
    }
    return rc;
  }
  static SQLRETURN Disconnect(SQLHDBC) {
    SQLRETURN rc = Enter("SQLDisconnect");
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) Get().connected = false;
    return rc;
  }
  static SQLRETURN GetInfo(SQLHDBC, SQLUSMALLINT type, SQLPOINTER buf, SQLSMALLINT size,
                           SQLSMALLINT* len) {
    SQLRETURN rc = Enter("SQLGetInfo");
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
    switch (type) {
      case SQL_DRIVER_NAME: Out(Get().driverName, buf, size, len); break;
      case SQL_DBMS_NAME: Out(Get().dbmsName, buf, size, len); break;
      case SQL_DBMS_VER: Out(Get().longInfo, buf, size, len); break;
      case SQL_MAX_CONCURRENT_ACTIVITIES: *static_cast<SQLUSMALLINT*>(buf) = 7; break;
      case SQL_TXN_CAPABLE: *static_cast<SQLUSMALLINT*>(buf) = SQL_TC_ALL; break;
      case SQL_MAX_STATEMENT_LEN: *static_cast<SQLUINTEGER*>(buf) = 65536; break;
      default: Out("", buf, size, len); break;
    }
    return rc;
  }
  static SQLRETURN GetConnectAttr(SQLHDBC, SQLINTEGER attr, SQLPOINTER buf, SQLINTEGER size,
                                  SQLINTEGER* len) {
    SQLRETURN rc = Enter("SQLGetConnectAttr");
    if (attr == SQL_ATTR_CURRENT_CATALOG) Out(Get().longInfo, buf, size, len);
    else *static_cast<SQLUINTEGER*>(buf) = SQL_AUTOCOMMIT_ON;
    return rc;
  }
  static SQLRETURN SetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
    return Enter("SQLSetConnectAttr");
  }
  static SQLRETURN EndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) { return Enter("SQLEndTran"); }
  static SQLRETURN GetFunctions(SQLHDBC, SQLUSMALLINT, SQLUSMALLINT* s) {
    *s = SQL_TRUE;
    return Enter("SQLGetFunctions");
  }
  static SQLRETURN Drivers(SQLHENV, SQLUSMALLINT dir, SQLCHAR* d, SQLSMALLINT dSize,
                           SQLSMALLINT* dLen, SQLCHAR* a, SQLSMALLINT aSize, SQLSMALLINT* aLen) {
    SQLRETURN rc = Enter("SQLDrivers");
    FakeDM& f = Get();
    if (dir == SQL_FETCH_FIRST) f.driverPos = 0;
    if (rc != SQL_SUCCESS) return rc;
    if (f.driverPos >= f.drivers.size()) return SQL_NO_DATA;
    auto& e = f.drivers[f.driverPos++];
    Out(e.first, d, dSize, dLen);
    Out(e.second, a, aSize, aLen);
    return SQL_SUCCESS;
  }
  static SQLRETURN DataSources(SQLHENV, SQLUSMALLINT dir, SQLCHAR* n, SQLSMALLINT nSize,
                               SQLSMALLINT* nLen, SQLCHAR* d, SQLSMALLINT dSize,
                               SQLSMALLINT* dLen) {
    SQLRETURN rc = Enter("SQLDataSources");
    FakeDM& f = Get();
    if (dir == SQL_FETCH_FIRST) f.dsnPos = 0;
    if (rc != SQL_SUCCESS) return rc;
    if (f.dsnPos >= f.dataSources.size()) return SQL_NO_DATA;
    auto& e = f.dataSources[f.dsnPos++];
    Out(e.first, n, nSize, nLen);
    Out(e.second, d, dSize, dLen);
    return SQL_SUCCESS;
  }
  static SQLRETURN GetDiagRec(SQLSMALLINT, SQLHANDLE, SQLSMALLINT rec, SQLCHAR* state,
                              SQLINTEGER* native, SQLCHAR* msg, SQLSMALLINT size, SQLSMALLINT* len) {
    FakeDM& f = Get();
    f.calls.emplace_back("SQLGetDiagRec");
    if (f.diagAlwaysSucceeds) {
      std::memcpy(state, "HY000", 6);
      *native = rec;
      Out("again", msg, size, len);
      return SQL_SUCCESS;
    }
    if (rec < 1 || size_t(rec) > f.diags.size()) return SQL_NO_DATA;
    const FakeDiag& d = f.diags[size_t(rec - 1)];
    std::memset(state, 0, 6);
    std::memcpy(state, d.state.data(), std::min<size_t>(d.state.size(), 5));
    *native = d.native;
    SQLSMALLINT lie = f.lieLength;
    f.lieLength = 0;  // diagnostics report truthfully
    Out(d.message, msg, size, len);
    f.lieLength = lie;
    return SQL_SUCCESS;
  }

  // The table with every fake above; the rest stay null (bound to stubs).
  static TODBCEntryPoints Table() {
    TODBCEntryPoints t;
    t.SQLAllocHandle = &AllocHandle;
    t.SQLFreeHandle = &FreeHandle;
    t.SQLSetEnvAttr = &SetEnvAttr;
    t.SQLDriverConnect = &DriverConnect;
    t.SQLDisconnect = &Disconnect;
    t.SQLGetInfo = &GetInfo;
    t.SQLGetConnectAttr = &GetConnectAttr;
    t.SQLSetConnectAttr = &SetConnectAttr;
    t.SQLEndTran = &EndTran;
    t.SQLGetFunctions = &GetFunctions;
    t.SQLDrivers = &Drivers;
    t.SQLDataSources = &DataSources;
    t.SQLGetDiagRec = &GetDiagRec;
    return t;
  }
};

}  // namespace qk::test
