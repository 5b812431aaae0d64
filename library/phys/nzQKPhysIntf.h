// The physical layer's interfaces and enumerations: the driver manager, the
// drivers, physical connections and physical commands as the components, the
// data adapter and the drivers see them, plus the kinds and states they share.
//
// Every interface derives virtually from IQKUnknown and carries its identifier
// ({3E9B315B-F456-4175-A864-B2573C4A21nn}). Objects are reference counted and
// handed out as TQKPtr; an operation that "creates" something returns a new
// counted reference. Thread safety is stated per interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phys/nzQKPhysSQLTypes.h"
#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"

namespace qk {

class TQKDatSManager;
class TQKDatSTable;

// Built by the metadata and generator units of this layer.
struct IQKPhysConnectionMetadata;  // 2104
struct IQKPhysCommandGenerator;    // 2107

// Declared with the command generator: maps storage tables and columns to
// result sets and update names (the table and schema adapters implement it).
struct IQKPhysMappingHandler;  // 2108

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------

// The driver manager's state.
enum class TQKPhysManagerState : uint8_t {
  msInactive = 0,    // not opened, or fully closed
  msActive = 1,      // open; drivers can be created
  msStopping = 2,    // Close called; drivers are being released
  msTerminating = 3  // final release; the manager goes when all drivers are gone
};
using enum TQKPhysManagerState;

// The state of one driver host (one per DriverID).
enum class TQKPhysDriverState : uint8_t {
  drsLoaded = 1,        // known, no implementation registered yet
  drsRegistered = 2,    // an implementation is registered; no driver object
  drsInitializing = 3,  // the driver object is being created
  drsActive = 4,        // the driver object exists and is in use
  drsIdle = 5,          // the driver object exists; only the host holds it
  drsStopping = 6,      // the manager asked the driver to close its connections
  drsFinalizing = 7     // the driver object is being released
};
using enum TQKPhysDriverState;

enum class TQKPhysConnectionState : uint8_t {
  csDisconnecting = 0,  // Close is running
  csDisconnected = 1,   // closed (initial state)
  csConnecting = 2,     // Open is running
  csConnected = 3       // open
};
using enum TQKPhysConnectionState;

enum class TQKPhysCommandState : uint8_t {
  cmdInactive = 0,   // not prepared
  cmdPrepared = 1,   // prepared, no cursor
  cmdExecuting = 2,  // open or execute in progress
  cmdOpen = 3,       // a cursor is open
  cmdFetching = 4,   // fetch in progress
  cmdAborting = 5    // AbortJob requested
};
using enum TQKPhysCommandState;

// ---------------------------------------------------------------------------
// Command and catalog kinds
// ---------------------------------------------------------------------------

// skStoredProc, skStoredProcWithCrs, skStoredProcNoCrs.
constexpr bool QKIsStoredProcKind(TQKPhysCommandKind k) noexcept {
  return k == skStoredProc || k == skStoredProcWithCrs || k == skStoredProcNoCrs;
}




// How Define treats an existing table.
enum class TQKPhysMetaInfoMergeMode : uint8_t {
  mmReset,     // start from an empty table
  mmOverride,  // update matching columns, add new ones
  mmRely       // use the existing structure as it is
};
using enum TQKPhysMetaInfoMergeMode;

// ---------------------------------------------------------------------------
// Row requests of the data adapter
// ---------------------------------------------------------------------------

// One request on a row (or on the table for arDeleteAll). The update
// requests are the range arInsert .. arDeleteAll.
enum class TQKPhysRequest : uint8_t {
  arNone = 0, arFromRow, arSelect, arInsert, arUpdate, arDelete, arLock, arUnlock,
  arFetchRow, arUpdateHBlobs, arDeleteAll
};
using enum TQKPhysRequest;
constexpr bool QKIsUpdateRequest(TQKPhysRequest r) noexcept {
  return r >= arInsert && r <= arDeleteAll;
}


// ---------------------------------------------------------------------------
// DBMS kinds
// ---------------------------------------------------------------------------

// The DBMS kinds (TQKRDBMSKind) live with the dialect types.
// The kind named (ASCII case-insensitive); false when no kind has that name.
bool QKRDBMSKindFromName(std::string_view name, TQKRDBMSKind& out) noexcept;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One connection-definition parameter a driver describes (login dialogs and
// definition editors use them).
struct TQKPhysConnParamInfo {
  std::string name;
  // "@S" text, "@I" integer, "@L" Boolean, "@Y" yes/no; anything else is a
  // ";"-separated list of allowed values.
  std::string type;
  std::string defaultValue;
  std::string caption;
  int32_t loginIndex = -1;  // position in the login dialog; -1 not shown
};

// Result-set description filled by a driver while a command defines a table.
struct TQKPhysDataTableInfo {
  std::string sourceName;
  int32_t sourceID = 0;
};

struct TQKPhysDataColumnInfo {
  int32_t parentTableSourceID = 0;
  int32_t tableSourceID = 0;
  std::string name;
  int32_t sourceID = 0;     // 1-based position
  std::string originName;   // the base column's name at the server
  TQKDataType dataType = dtUnknown;
  std::string typeName;
  int64_t size = 0;
  int32_t precision = 0;
  int32_t scale = 0;
  TQKDataAttributes attributes;
  TQKDataOptions forceAddOpts;     // options to add
  TQKDataOptions forceRemoveOpts;  // options to remove
};

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------
struct IQKPhysDriver;
struct IQKPhysDriverMetadata;
struct IQKPhysConnection;
struct IQKPhysCommand;

// The manager's view of its drivers (the manager itself). Thread-safe.
struct IQKPhysManagerMetadata : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2100);
  // Number of driver hosts; the manager must be active (320).
  virtual int32_t DriverCount() = 0;
  // DriverID of host `index`; the manager must be active (320).
  virtual std::string DriverIDs(int32_t index) = 0;
  // Creates the driver as CreateDriver(id, true) and returns its metadata.
  virtual TQKPtr<IQKPhysDriverMetadata> CreateDriverMetadata(std::string_view driverID) = 0;
};

// The single entry point of the physical layer. Every operation may be
// called from any thread.
struct IQKPhysManager : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2101);
  // The driver definitions ("QorvikDrivers.ini", or the file named by the
  // setting "DriverFile"); created on first call.
  virtual TQKPtr<IQKStanDefinitions> DriverDefs() = 0;
  // The connection definitions; created on first call.
  virtual TQKPtr<IQKStanConnectionDefs> ConnectionDefs() = 0;
  // The top of the options chain.
  virtual IQKStanOptions* Options() = 0;
  virtual TQKPhysManagerState State() = 0;
  // A physical connection for the definition object. With checkActive an
  // inactive manager raises 320; without it, it returns nil. One connection
  // host serves each definition object (identity, not name).
  virtual TQKPtr<IQKPhysConnection> CreateConnection(IQKStanConnectionDef* def, bool checkActive = true) = 0;
  // The same for a definition name, or a connection string when the text
  // holds "=" (a private definition is made from it).
  virtual TQKPtr<IQKPhysConnection> CreateConnection(std::string_view defNameOrConnString,
                                                     bool checkActive = true) = 0;
  // The driver known as driverID: 300 when no host has that id, 333 when the
  // id is known but no implementation registered.
  virtual TQKPtr<IQKPhysDriver> CreateDriver(std::string_view driverID, bool checkActive = true) = 0;
  virtual TQKPtr<IQKPhysManagerMetadata> CreateMetadata() = 0;
  // A generic metadata object not bound to any connection.
  virtual TQKPtr<IQKPhysConnectionMetadata> CreateDefaultConnectionMetadata() = 0;
  // Reads the driver definitions and registers the implementations that
  // registered before. Raises 320 unless inactive.
  virtual void Open() = 0;
  // Stops every driver. With `wait` returns when all drivers are released,
  // or raises 334 after the shut-down time-out (the close then completes in
  // the background when the last connection goes).
  virtual void Close(bool wait) = 0;
};

// A driver's class-level description. Thread-safe.
struct IQKPhysDriverMetadata : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2102);
  virtual std::string DriverID() = 0;
  virtual std::string Description() = 0;
  // Parameters a definition of this driver may hold; `def` may be nil.
  virtual int32_t ConnParamCount(IQKStanDefinition* def) = 0;
  virtual TQKPhysConnParamInfo ConnParams(IQKStanDefinition* def, int32_t index) = 0;
};

// A driver object: made on first use, released by the manager after it has
// been idle for a while. Thread-safe.
struct IQKPhysDriver : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2103);
  virtual std::string DriverID() = 0;  // the host's DriverID
  virtual int32_t RefCount() = 0;
  virtual int32_t ConnectionCount() = 0;
  // Connection `index` (nil when it is going away at that moment).
  virtual TQKPtr<IQKPhysConnection> Connections(int32_t index) = 0;
  virtual TQKPhysDriverState State() = 0;
  // Force-disconnects every live connection, last to first.
  virtual void CloseConnections() = 0;
  virtual TQKPtr<IQKPhysDriverMetadata> CreateMetadata() = 0;
  // The driver's ODBC extension (query it for the ODBC driver interface,
  // 2111), or nil.
  virtual TQKPtr<IQKUnknown> ODBCDriver() = 0;
};

// One DBMS session. Calls may come from any thread; the connection guards
// its state, command list and transaction stack itself.
struct IQKPhysConnection : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2105);
  virtual int32_t RefCount() = 0;
  virtual TQKPtr<IQKPhysDriver> Driver() = 0;
  virtual TQKPhysConnectionState State() = 0;
  // The external options holder when set, else the connection itself.
  virtual IQKStanOptions* Options() = 0;
  // The external transaction options when set, else the own ones.
  virtual TQKTxOptions* TxOptions() = 0;
  virtual bool InTransaction() = 0;
  // Number of StartTransaction calls since the connection was opened.
  virtual int32_t TxSerialID() = 0;
  virtual int32_t CommandCount() = 0;
  // Command `index` (nil when it is going away at that moment).
  virtual TQKPtr<IQKPhysCommand> Commands(int32_t index) = 0;
  virtual TQKPtr<IQKStanErrorHandler> ErrorHandler() = 0;
  // The login dialog set by the client (a GUI service, IQKGUIxLoginDialog).
  virtual TQKPtr<IQKUnknown> LoginDialog() = 0;
  // The connection's own definition, or the host's when it has none.
  virtual TQKPtr<IQKStanConnectionDef> ConnectionDef() = 0;
  virtual bool LoginPrompt() = 0;
  // The warnings the server returned with the last call, or nullptr. The
  // pointer stays valid until the next call on the connection.
  virtual const EQKError* CliObj() = 0;
  // nil restores the own options; a holder replaces them (not counted: the
  // holder outlives its use here).
  virtual void SetOptions(IQKStanOptions* holder) = 0;
  // nullptr restores the own transaction options (not owned otherwise).
  virtual void SetTxOptions(TQKTxOptions* external) = 0;
  virtual void SetErrorHandler(IQKStanErrorHandler* handler) = 0;
  virtual void SetLoginDialog(IQKUnknown* dialog) = 0;
  virtual void SetLoginPrompt(bool value) = 0;
  // The metadata object (shared: it stays valid for holders after close).
  virtual TQKPtr<IQKPhysConnectionMetadata> CreateMetadata() = 0;
  // A command generator for `command` (or for the connection when nil).
  virtual TQKPtr<IQKPhysCommandGenerator> CreateCommandGenerator(IQKPhysCommand* command) = 0;
  virtual TQKPtr<IQKPhysCommand> CreateCommand() = 0;
  // A command as CreateCommand, answering its catalog-query interface
  // (IQKPhysMetaInfoCommand).
  virtual TQKPtr<IQKPhysCommand> CreateMetaInfoCommand() = 0;
  // Aborts running commands, unprepares every command and closes.
  virtual void ForceDisconnect() = 0;
  virtual void Open() = 0;   // 316 unless closed
  virtual void Close() = 0;  // 302 unless open
  // Starts a transaction (a savepoint when one is open and the DBMS has no
  // nested transactions); returns the new transaction serial.
  virtual int32_t StartTransaction() = 0;
  virtual void Commit() = 0;    // the innermost level; 304 without one
  virtual void Rollback() = 0;  // the innermost level; 304 without one
  virtual void ChangePassword(std::string_view newPassword) = 0;
};

// One statement, stored procedure call or catalog query on a connection. A
// command is used by one client thread at a time; its open, execute and
// fetch workers may run in an executor thread while the client waits, and
// AbortJob may come from any thread (the state is the coordination).
struct IQKPhysCommand : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2109);
  // Name parts used for stored procedures and catalog queries.
  virtual std::string SchemaName() = 0;
  virtual std::string CatalogName() = 0;
  virtual std::string BaseObjectName() = 0;
  virtual TQKPtr<IQKPhysConnection> Connection() = 0;
  // The external holder when set, else the command itself.
  virtual IQKStanOptions* Options() = 0;
  virtual TQKPhysCommandState State() = 0;
  virtual std::string CommandText() = 0;
  virtual TQKPhysCommandKind CommandKind() = 0;
  virtual TQKParams& Params() = 0;
  virtual TQKMacros& Macros() = 0;
  virtual bool ParamBindMode() = 0;  // bind by position
  virtual uint16_t Overload() = 0;
  virtual bool NextRecordSet() = 0;
  virtual TQKPtr<IQKStanErrorHandler> ErrorHandler() = 0;
  // First table after FROM found by the preprocessor.
  virtual std::string SourceObjectName() = 0;
  // The explicit name ("#n" appended for the n-th result set), else
  // SourceObjectName.
  virtual std::string SourceRecordSetName() = 0;
  virtual TQKPtr<IQKStanAsyncHandler> AsyncHandler() = 0;
  // Rows affected by the last execution, or fetched by the last fetch.
  virtual int64_t RowsAffected() = 0;
  // False when the driver could not tell the count.
  virtual bool RowsAffectedReal() = 0;
  // The action that ended the last array execution.
  virtual TQKErrorAction ErrorAction() = 0;
  virtual TQKPtr<IQKPhysMappingHandler> MappingHandler() = 0;
  // True when the text is final SQL from the command generator (markers in
  // the DBMS's form, names quoted by the dialect): setting it creates no
  // parameters or macros, and Prepare sends it as it is, with no macro,
  // marker or escape processing and no analysis; the kind is the one given
  // by SetCommandKind.
  virtual bool CommandTextGenerated() = 0;

  virtual void SetSchemaName(std::string_view v) = 0;
  virtual void SetCatalogName(std::string_view v) = 0;
  virtual void SetBaseObjectName(std::string_view v) = 0;
  virtual void SetOptions(IQKStanOptions* holder) = 0;
  // A different text disconnects the command and preprocesses the text for
  // its parameters and macros (not for stored-procedure kinds).
  virtual void SetCommandText(std::string_view v) = 0;
  virtual void SetCommandKind(TQKPhysCommandKind v) = 0;
  // A change disconnects the command; set it before the text.
  virtual void SetCommandTextGenerated(bool v) = 0;
  virtual void SetSourceObjectName(std::string_view v) = 0;
  virtual void SetSourceRecordSetName(std::string_view v) = 0;
  virtual void SetNextRecordSet(bool v) = 0;
  virtual void SetErrorHandler(IQKStanErrorHandler* v) = 0;
  virtual void SetParamBindMode(bool v) = 0;
  virtual void SetOverload(uint16_t v) = 0;
  virtual void SetAsyncHandler(IQKStanAsyncHandler* v) = 0;
  virtual void SetMappingHandler(IQKPhysMappingHandler* v) = 0;

  // Sets cmdAborting and cancels the running statement (executing or
  // fetching only); with `wait` returns when the worker has noticed it.
  virtual void AbortJob(bool wait) = 0;
  virtual void Close() = 0;
  // Raises 326 while an operation is running.
  virtual void CheckAsyncProgress() = 0;
  // Close if open, then unprepare.
  virtual void Disconnect() = 0;
  // Defines a storage table from the result description (in `manager` when
  // given); returns it, or nullptr when no cursor resulted.
  virtual TQKDatSTable* Define(TQKDatSManager* manager, TQKDatSTable* table,
                               TQKPhysMetaInfoMergeMode mode = mmReset) = 0;
  virtual TQKDatSTable* Define(TQKDatSTable* table, TQKPhysMetaInfoMergeMode mode = mmReset) = 0;
  // Runs the prepared statement `times` times over the parameter arrays,
  // starting at row `offset`.
  virtual void Execute(int32_t times = 0, int32_t offset = 0) = 0;
  // Fetches one row set (or all rows) into `table`; the count becomes
  // RowsAffected.
  virtual void Fetch(TQKDatSTable* table, bool all = false) = 0;
  // Fetches every result set into tables of `manager`.
  virtual void Fetch(TQKDatSManager* manager, TQKPhysMetaInfoMergeMode mode = mmReset) = 0;
  virtual void Open() = 0;
  // Prepares `text` (or the current text when empty).
  virtual void Prepare(std::string_view text = {}) = 0;
  virtual void Unprepare() = 0;

  // Successful opens plus executed rows since preparation (the connection's
  // cursor cap unprepares the least active commands first).
  virtual uint32_t ActivityCount() = 0;
};

// A command's catalog-query face. For a catalog query the object name
// (table, index owner, procedure) is the command text.
struct IQKPhysMetaInfoCommand : virtual IQKPhysCommand {
  QK_INTERFACE_ID(0x2110);
  virtual TQKPhysMetaInfoKind MetaInfoKind() = 0;
  virtual void SetMetaInfoKind(TQKPhysMetaInfoKind v) = 0;
  virtual TQKPhysTableKinds TableKinds() = 0;  // default {tkSynonym, tkTable, tkView}
  virtual void SetTableKinds(TQKPhysTableKinds v) = 0;
  virtual std::string Wildcard() = 0;
  virtual void SetWildcard(std::string_view v) = 0;
  virtual TQKPhysObjectScopes ObjectScopes() = 0;  // default {osMy}
  virtual void SetObjectScopes(TQKPhysObjectScopes v) = 0;
};

}  // namespace qk
