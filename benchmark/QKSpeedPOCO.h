// Subjects of POCO Data: a Poco::Data::Statement seen through a RecordSet on
// a Session of the ODBC connector (every ODBC definition) or of POCO's
// native connector for the definition's DBMS (PostgreSQL, MySQL, SQLite),
// each built in when its connector was found.
//
// The ODBC session's "maxFieldSize" is raised to 16 MiB (its default, 1 KiB,
// cuts long text). Over ODBC with BLOBs wished for, a query runs row by row
// into single values (text as CLOBs) by manual extraction, the one way POCO
// 1.11 reads long text whole there. Inserts bind their values by reference once per cell;
// the ODBC connector binds vectors with `bulk` as parameter arrays (the array
// test); the native connectors have no bulk binding, so that subject does
// not take it. Null parameter values are refused (the tests send none).
//
// Thread safety: like every subject, one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/QKSpeedBase.h"

namespace qk {

// A POCO exception as a library error (POCO's own what() is only the
// exception's name; its display text is kept here).
class EQKSpeedPOCOError : public EQKSpeedError {
 public:
  using EQKSpeedError::EQKSpeedError;
  QK_EXCEPTION_CLASS(EQKSpeedPOCOError)
};

class TQKSpeedPOCODataSet;

class TQKSpeedPOCOQuery : public TQKSpeedCustomDataSet {
 public:
  TQKSpeedPOCOQuery();
  ~TQKSpeedPOCOQuery() override;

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
  TQKSpeedPOCODataSet* ds_;  // owned through the component
};

class TQKSpeedPOCOODBCQuery : public TQKSpeedPOCOQuery {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedPOCOODBCQuery)
  static std::string GetName() { return "POCO ODBC"; }
  static std::string GetDescription() {
    return "POCO Data 1.11 ODBC connector: Statement and RecordSet (row by row into CLOBs with BLOBs), maxFieldSize 16 MiB, "
           "bulk parameter binding";
  }
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() { return NewConnection(false); }
  static void Connect(TQKSpeedConnectionObject* c, const TQKSpeedConnectionDef& def) { DoConnect(c, def); }
};

class TQKSpeedPOCONativeQuery : public TQKSpeedPOCOQuery {
 public:
  QK_SPEED_DATASET_CLASS(TQKSpeedPOCONativeQuery)
  static std::string GetName() { return "POCO native"; }
  static std::string GetDescription() {
    return "POCO Data 1.11 native connector of the DBMS (PostgreSQL, MySQL, SQLite): Statement and RecordSet "
           "(no bulk binding: no array test)";
  }
  static std::unique_ptr<TQKSpeedConnectionObject> CreateConnection() { return NewConnection(true); }
  static void Connect(TQKSpeedConnectionObject* c, const TQKSpeedConnectionDef& def) { DoConnect(c, def); }
  static bool Available(std::string* reason);
};

}  // namespace qk
