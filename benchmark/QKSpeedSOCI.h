// Subjects of SOCI: a prepared soci::statement on a soci::session of the
// ODBC backend (every ODBC definition) or of SOCI's native backend for the
// definition's DBMS (postgresql, mysql, sqlite3), each built in when its
// backend was found.
//
// Fetches bind typed `into` vectors, one per column, described once per
// prepared command: blocks of 1000 rows for a fetch of all rows without long
// text, one row otherwise. Time stamps are read as text, because SOCI's
// std::tm has no fractions of a second. Inserts bind `use` vectors: the ODBC
// backend sends them as parameter arrays (the array test); the native
// backends execute once per row, so that subject does not take it.
//
// Thread safety: like every subject, one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/QKSpeedBase.h"

namespace qk {

class TQKSpeedSOCIDataSet;

class TQKSpeedSOCIQuery : public TQKSpeedCustomDataSet {
 public:
  TQKSpeedSOCIQuery();
  ~TQKSpeedSOCIQuery() override;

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
  static std::unique_ptr<TQKSpeedConnectionObject> NewConnection(bool native);
  static void DoConnect(TQKSpeedConnectionObject* connection, const TQKSpeedConnectionDef& def);

 private:
  TQKSpeedSOCIDataSet* ds_;  // owned through the component
};

class TQKSpeedSOCIODBCQuery : public TQKSpeedSOCIQuery {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedSOCIODBCQuery)
  static std::string GetName() { return "SOCI ODBC"; }
  static std::string GetDescription() {
    return "SOCI 4 ODBC backend: prepared statement, into/use vectors (bulk fetch, parameter arrays)";
  }
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() { return NewConnection(false); }
  static void Connect(TQKSpeedConnectionObject* c, const TQKSpeedConnectionDef& def) { DoConnect(c, def); }
  static bool Available(std::string* reason);
};

class TQKSpeedSOCINativeQuery : public TQKSpeedSOCIQuery {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedSOCINativeQuery)
  static std::string GetName() { return "SOCI native"; }
  static std::string GetDescription() {
    return "SOCI 4 native backend of the DBMS (postgresql, mysql, sqlite3): into vectors for bulk fetch; "
           "its bulk use executes once per row (no array test)";
  }
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() { return NewConnection(true); }
  static void Connect(TQKSpeedConnectionObject* c, const TQKSpeedConnectionDef& def) { DoConnect(c, def); }
  static bool Available(std::string* reason);
};

}  // namespace qk
