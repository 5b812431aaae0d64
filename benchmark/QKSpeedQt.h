// Subjects of Qt SQL: a forward-only QSqlQuery, prepared once per cell, on a
// QSqlDatabase of the QODBC driver (every ODBC definition) or of Qt's native
// driver for the definition's DBMS (QPSQL, QMYSQL, QSQLITE).
//
// Qt's execBatch runs one execution per row with these drivers (none of
// them reports batch operations), so neither subject takes the array test.
// Qt types stay inside QKSpeedQt.cpp: nothing else of the tester, and
// nothing of the library, sees Qt.
//
// Thread safety: like every subject, one thread at a time; the connection
// objects of one class share nothing but Qt's list of named databases,
// which Qt guards itself.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/QKSpeedBase.h"

namespace qk {

// Failures that Qt reports as return values (its QSqlError text).
class EQKSpeedQtError : public EQKSpeedError {
 public:
  using EQKSpeedError::EQKSpeedError;
  QK_EXCEPTION_CLASS(EQKSpeedQtError)
};

class TQKSpeedQtDataSet;

// The part both Qt subjects share (the instance operations).
class TQKSpeedQtQuery : public TQKSpeedCustomDataSet {
 public:
  TQKSpeedQtQuery();
  ~TQKSpeedQtQuery() override;

  void SetConnection(TQKSpeedConnectionObject* connection) override;
  void SetParamValue(int index, const TQKValue& value) override;
  void GetParamValue(int index, TQKValue& value) override;
  void GetSQL(std::string& text) override;
  void SetSQL(const std::string& text) override;
  void Prepare() override;
  void Unprepare() override;
  void Execute() override;
  void StartTransaction() override;
  void Rollback() override;
  void ConfigureFetch(bool fetchAll, bool withBlobs, bool readOnly) override;
  void DefineParam(const std::string& name, TQKFieldType dataType, int32_t size,
                   TQKParamType direction) override;

  static void Disconnect(TQKSpeedConnectionObject* connection);
  static std::vector<std::pair<std::string, std::string>> DescribeConnection(
      TQKSpeedConnectionObject* connection);

 protected:
  // A new, unconnected connection object; `native` picks the driver by the
  // definition at connect time.
  static std::unique_ptr<TQKSpeedConnectionObject> NewConnection(bool native);
  static void DoConnect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def);
  // True when Qt's driver plugin `driver` can be loaded.
  static bool DriverAvailable(const char* driver, std::string* reason);

 private:
  TQKSpeedQtDataSet* ds_;  // owned through the component
};

class TQKSpeedQtODBCQuery : public TQKSpeedQtQuery {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedQtODBCQuery)
  static std::string GetName() { return "Qt ODBC"; }
  static std::string GetDescription() {
    return "Qt 6 SQL QSqlQuery over QODBC, forward-only, prepared once (execBatch runs one execution per row: no array test)";
  }
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() { return NewConnection(false); }
  static void Connect(TQKSpeedConnectionObject* c, const TQKSpeedConnectionDef& def) { DoConnect(c, def); }
  static bool Available(std::string* reason) { return DriverAvailable("QODBC", reason); }
};

class TQKSpeedQtNativeQuery : public TQKSpeedQtQuery {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedQtNativeQuery)
  static std::string GetName() { return "Qt native"; }
  static std::string GetDescription() {
    return "Qt 6 SQL QSqlQuery over its native driver for the DBMS (QPSQL, QMYSQL, QSQLITE), forward-only, prepared once (no array test)";
  }
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() { return NewConnection(true); }
  static void Connect(TQKSpeedConnectionObject* c, const TQKSpeedConnectionDef& def) { DoConnect(c, def); }
  // Available when at least one of the native drivers loads; a definition
  // whose DBMS has no loadable driver fails at connect.
  static bool Available(std::string* reason);
};

}  // namespace qk
