// The command generator: the SQL that posts one storage row back to its base
// table (INSERT, UPDATE, DELETE, DELETE ALL, the row lock, the refresh
// select, the statement writing locator BLOBs, savepoints), with one
// parameter per value added to the command's parameters and named so that
// the adapter binds it to a column and a row version ("NEW_"/"OLD_" + "P$_"
// + column path, or + column name).
//
// Generated text is final SQL in the DBMS's form (markers included) and is
// sent as generated: the command runs the preprocessor with
// piGeneratedText, so nothing a quoted name holds is taken for a marker,
// macro or escape.
//
// A driver supplies its dialect by deriving from TQKPhysCommandGenerator and
// overriding the protected hooks (identity expression, lock statement,
// refresh wrapping, identity-insert wrapping, savepoints).
//
// Used by one thread at a time; the table, row, column, parameters and
// options are not owned and must outlive the calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dats/nzQKDatSManager.h"
#include "phys/nzQKPhysConnMeta.h"
#include "phys/nzQKPhysSQLTypes.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"

namespace qk {

// Answers of the mapping handler.
enum class TQKPhysMappingResult : uint8_t { mrNoMapping, mrMapped, mrNotFound };
using enum TQKPhysMappingResult;
enum class TQKPhysMappingMatch : uint8_t { mmAny, mmSourceID, mmSourceName, mmDatSName, mmDatSObject };
using enum TQKPhysMappingMatch;

// What a table or column is looked up by.
struct TQKPhysMappingKey {
  TQKPhysMappingMatch match = mmAny;
  int32_t sourceID = -1;
  std::string name;
  const void* object = nullptr;  // TQKDatSTable* or TQKDatSColumn*
};
struct TQKPhysTableMapping {
  int32_t sourceID = -1;
  std::string sourceName, datSName, updateName;
  TQKDatSTable* datSTable = nullptr;
};
struct TQKPhysColumnMapping {
  int32_t sourceID = -1;
  std::string sourceName, updateName, datSName;
  TQKDatSColumn* datSColumn = nullptr;
};

// Maps storage tables and columns to update names (the table adapter).
struct IQKPhysMappingHandler : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2108);
  virtual TQKPhysMappingResult MapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out) = 0;
  virtual TQKPhysMappingResult MapColumn(const TQKPhysMappingKey& table, const TQKPhysMappingKey& column,
                                         TQKPhysColumnMapping& out) = 0;
};

// May change a column's update name, attributes and options, and the table name.
struct IQKPhysDescribeHandler : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2106);
  virtual void DescribeColumn(TQKDatSColumn* column, std::string& updateName, TQKDataAttributes& attrs,
                              TQKDataOptions& options) = 0;
  virtual void DescribeTable(TQKDatSTable* table, std::string& updateName) = 0;
};

struct IQKPhysCommandGenerator : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2107);
  virtual TQKPhysSelectColumns SelectColumns() const = 0;
  virtual TQKPhysGenOptions GenOptions() const = 0;
  virtual bool HasHBlobs() const = 0;
  virtual TQKParams* Params() const = 0;
  virtual TQKDatSRow* Row() const = 0;
  virtual TQKDatSTable* Table() const = 0;
  virtual TQKPhysUpdateRowOptions UpdateRowOptions() const = 0;
  virtual void SetParams(TQKParams* p) = 0;
  virtual void SetRow(TQKDatSRow* r) = 0;
  virtual void SetTable(TQKDatSTable* t) = 0;
  virtual void SetUpdateRowOptions(TQKPhysUpdateRowOptions o) = 0;
  virtual TQKDatSColumn* Column() const = 0;
  virtual void SetColumn(TQKDatSColumn* c) = 0;
  virtual void SetSelectColumns(TQKPhysSelectColumns s) = 0;
  virtual void SetGenOptions(TQKPhysGenOptions o) = 0;
  virtual TQKPhysCommandKind CommandKind() const = 0;
  virtual IQKStanOptions* Options() const = 0;
  virtual void SetOptions(IQKStanOptions* o) = 0;
  virtual IQKPhysDescribeHandler* DescribeHandler() const = 0;
  virtual void SetDescribeHandler(IQKPhysDescribeHandler* h) = 0;
  virtual IQKPhysMappingHandler* MappingHandler() const = 0;
  virtual void SetMappingHandler(IQKPhysMappingHandler* h) = 0;
  virtual std::string GenerateDelete() = 0;
  virtual std::string GenerateDeleteAll(bool truncate) = 0;
  virtual std::string GenerateInsert() = 0;
  virtual std::string GenerateLock() = 0;
  virtual std::string GenerateSavepoint(std::string_view name) = 0;
  virtual std::string GenerateRollbackToSavepoint(std::string_view name) = 0;
  virtual std::string GenerateCommitSavepoint(std::string_view name) = 0;
  // The refresh select of the current row.
  virtual std::string GenerateSelect() = 0;
  virtual std::string GenerateUnlock() = 0;
  virtual std::string GenerateUpdate() = 0;
  virtual std::string GenerateUpdateHBlobs() = 0;
};

class TQKPhysCommandGenerator : public TQKComObject, public IQKPhysCommandGenerator {
 public:
  // `defaults` are the command's catalog, schema and base object (none when
  // made for the connection alone).
  explicit TQKPhysCommandGenerator(TQKPtr<IQKPhysConnectionMetadata> metadata,
                                   TQKPhysNameDefaults defaults = {});
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKPhysCommandGenerator"; }

  TQKPhysSelectColumns SelectColumns() const override { return selectColumns_; }
  TQKPhysGenOptions GenOptions() const override { return genOptions_; }
  bool HasHBlobs() const override { return hasHBlobs_; }
  bool HasAutoIncValue() const noexcept { return hasAutoInc_; }
  TQKParams* Params() const override { return params_; }
  TQKDatSRow* Row() const override { return row_; }
  TQKDatSTable* Table() const override { return table_; }
  TQKPhysUpdateRowOptions UpdateRowOptions() const override { return rowOptions_; }
  void SetParams(TQKParams* p) override { params_ = p; }
  void SetRow(TQKDatSRow* r) override { row_ = r; }
  void SetTable(TQKDatSTable* t) override;
  void SetUpdateRowOptions(TQKPhysUpdateRowOptions o) override { rowOptions_ = o; }
  TQKDatSColumn* Column() const override { return column_; }
  void SetColumn(TQKDatSColumn* c) override { column_ = c; }
  void SetSelectColumns(TQKPhysSelectColumns s) override { selectColumns_ = s; }
  void SetGenOptions(TQKPhysGenOptions o) override { genOptions_ = o; }
  TQKPhysCommandKind CommandKind() const override { return commandKind_; }
  IQKStanOptions* Options() const override { return options_; }
  void SetOptions(IQKStanOptions* o) override { options_ = o; }
  IQKPhysDescribeHandler* DescribeHandler() const override { return describe_.Get(); }
  void SetDescribeHandler(IQKPhysDescribeHandler* h) override;
  IQKPhysMappingHandler* MappingHandler() const override { return mapping_.Get(); }
  void SetMappingHandler(IQKPhysMappingHandler* h) override;

  std::string GenerateDelete() override;
  std::string GenerateDeleteAll(bool truncate) override;
  std::string GenerateInsert() override;
  std::string GenerateLock() override;
  std::string GenerateSavepoint(std::string_view name) override;
  std::string GenerateRollbackToSavepoint(std::string_view name) override;
  std::string GenerateCommitSavepoint(std::string_view name) override;
  std::string GenerateSelect() override;
  std::string GenerateUnlock() override;
  std::string GenerateUpdate() override;
  std::string GenerateUpdateHBlobs() override;

  // Prefix of column references in selects ("A"); cleared by insert,
  // update, delete and delete-all.
  const std::string& TableAlias() const noexcept { return alias_; }
  void SetTableAlias(std::string a) { alias_ = std::move(a); }

 protected:
  ~TQKPhysCommandGenerator() override;

  // Where a row is located: by original values under UpdateMode, after an
  // insert (current key values, identity), or after an update (current key
  // values, row-version columns skipped).
  enum class TWhere : uint8_t { wOriginal, wAfterInsert, wAfterUpdate };

  // Hooks for drivers.
  // Appends the refresh select (built with `select`) to an insert or update.
  virtual std::string WrapWithRefresh(std::string statement, TQKPhysSelectColumns /*select*/) {
    return statement;
  }
  virtual std::string WrapIdentityInsert(std::string statement) { return statement; }
  // The DBMS expression giving the last identity value ("" none).
  virtual std::string IdentityExpression() { return {}; }
  // The pessimistic lock statement ("" none); may set the command kind.
  virtual std::string LockStatement() { return {}; }
  // Generic: 303.
  virtual std::string SavepointText(std::string_view name);
  virtual std::string RollbackToSavepointText(std::string_view name);
  virtual std::string CommitSavepointText(std::string_view /*name*/) { return {}; }

  // Pieces for drivers' statements.
  std::string TableName();                  // 330 when empty; alias appended when set
  std::string SelectList(bool& hasTableColumn);
  std::string WhereClause(TWhere where);    // 329 when empty
  // The refresh select for `select`, without changing the generator's own flags.
  std::string RefreshSelectText(TQKPhysSelectColumns select);
  std::string Separator() const { return genOptions_.Has(goLineBreaks) ? "\r\n" : " "; }
  void SetCommandKind(TQKPhysCommandKind k) noexcept { commandKind_ = k; }
  IQKPhysConnectionMetadata& Metadata() const noexcept { return *meta_; }
  // Pieces for a clause that hands columns back from a write (RETURNING).
  // Whether statements write the column at all (an update name, not
  // internal, calculated or unnamed, not a nested reference).
  bool ColumnWritten(TQKDatSColumn* c);
  // Whether the server may change the column's value in an insert (or, with
  // `afterInsert` false, in an update) so that it is read back.
  bool RefreshedAfter(TQKDatSColumn* c, bool afterInsert);
  // The column as the statement names it.
  std::string StatementColumn(TQKDatSColumn* c) { return ColumnRef(c); }
  // An output parameter for the column's current value, named as its "NEW_"
  // placeholder (numbered when that name is taken), and its marker.
  std::string OutputPlaceholder(TQKDatSColumn* c);
  static bool IsLocatorBlobType(TQKDataType t) noexcept;

 private:
  struct TColumnInfo {
    std::string updateName;
    TQKDataAttributes attrs;
    TQKDataOptions options;
  };
  // Joins list items with wrapping after 60 characters on a line.
  class TListWriter;

  const TColumnInfo& Info(TQKDatSColumn* c);
  bool Updatable(const TColumnInfo& i) const;
  bool InWhere(const TColumnInfo& i) const;
  static bool AfterInsert(const TColumnInfo& i) noexcept;
  static bool AfterUpdate(const TColumnInfo& i) noexcept;
  bool Changed(int column) const;
  std::string ColumnRef(TQKDatSColumn* c);
  std::string EncodedColumnName(TQKDatSColumn* c);
  std::string Placeholder(TQKDatSColumn* c, bool newValue);
  std::string AddParam(std::string name, TQKDatSColumn* c);
  std::string ValueText(TQKDatSColumn* c);
  TQKUpdateOptionValues UpdateValues() const;
  void ClearForWrite();

  TQKPtr<IQKPhysConnectionMetadata> meta_;
  TQKPhysNameDefaults defaults_;
  TQKDatSTable* table_ = nullptr;
  TQKDatSRow* row_ = nullptr;
  TQKDatSColumn* column_ = nullptr;
  TQKParams* params_ = nullptr;
  IQKStanOptions* options_ = nullptr;
  TQKPtr<IQKPhysMappingHandler> mapping_;
  TQKPtr<IQKPhysDescribeHandler> describe_;
  TQKPhysGenOptions genOptions_;
  TQKPhysSelectColumns selectColumns_ = QK_PHYS_ALL_SELECT_COLUMNS;
  TQKPhysUpdateRowOptions rowOptions_;
  std::string alias_ = "A";
  bool hasHBlobs_ = false;
  bool hasAutoInc_ = false;
  bool identityAllowed_ = false;
  TQKPhysCommandKind commandKind_ = skUnknown;
  TQKDatSColumn* cachedColumn_ = nullptr;
  TColumnInfo cachedInfo_;
};

}  // namespace qk
