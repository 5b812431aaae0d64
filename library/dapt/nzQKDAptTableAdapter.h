// The table adapter: one storage table tied to the database. It defines and
// fills the table from its select command, and posts each changed row back
// through a command per request (the user's, or one it generates), with
// locking, refresh of server-computed values, error actions and retries.
//
// Threads: one thread at a time runs row requests. Reference counting and
// the command slots are guarded by a mutex, because commands running in an
// executor thread may drop their references (to the handler proxy) there.
//
// Invariants:
//   - a member of a schema adapter forwards every AddRef/Release to the
//     schema adapter as well and is freed by the list, never at zero;
//   - commands never hold the adapter itself: they hold a small handler
//     proxy that the adapter cuts loose before it goes, so no reference
//     cycle exists between an adapter and its commands;
//   - every transaction the adapter starts is ended exactly once: by the
//     unlock of the row that recorded it, or at once when the lock failed.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "dapt/nzQKDAptColumn.h"
#include "dapt/nzQKDAptIntf.h"

namespace qk {

class TQKDAptSchemaAdapter;
class TQKDAptTableAdapterList;
struct TQKDAptBindPlan;
class TQKDAptHandlerProxy;

class TQKDAptTableAdapter final : public TQKComObject,
                                  public IQKDAptTableAdapter,
                                  public IQKPhysMappingHandler,
                                  public IQKStanErrorHandler,
                                  public IQKStanObject {
 public:
  TQKDAptTableAdapter();
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  int32_t AddRef() noexcept override;
  int32_t Release() noexcept override;
  std::string ClassName() const override { return "TQKDAptTableAdapter"; }
  // The adapter's own count (without the schema adapter's).
  int32_t OwnRefCount() const noexcept { return own_.load(std::memory_order_acquire); }

  // IQKDAptTableAdapter
  int32_t SourceRecordSetID() override { return sourceID_; }
  void SetSourceRecordSetID(int32_t v) override;
  std::string SourceRecordSetName() override;
  void SetSourceRecordSetName(std::string_view v) override;
  std::string UpdateTableName() override;
  void SetUpdateTableName(std::string_view v) override { updateTableName_ = v; }
  std::string DatSTableName() override;
  void SetDatSTableName(std::string_view v) override;
  TQKDatSTable* DatSTable() override;
  void SetDatSTable(TQKDatSTable* t) override;
  TQKDatSManager* DatSManager() override;
  void SetDatSManager(TQKDatSManager* m) override;
  TQKPhysMetaInfoMergeMode MetaInfoMergeMode() override { return mergeMode_; }
  void SetMetaInfoMergeMode(TQKPhysMetaInfoMergeMode v) override { mergeMode_ = v; }
  TQKPtr<IQKPhysCommand> Command(TQKPhysRequest request) override;
  void SetCommand(TQKPhysRequest request, IQKPhysCommand* command) override;
  IQKStanOptions* Options() override;
  TQKPtr<IQKStanErrorHandler> ErrorHandler() override;
  void SetErrorHandler(IQKStanErrorHandler* h) override;
  TQKPtr<IQKDAptUpdateHandler> UpdateHandler() override;
  void SetUpdateHandler(IQKDAptUpdateHandler* h) override;
  TQKPtr<IQKPhysDescribeHandler> DescribeHandler() override { return describeHandler_; }
  void SetDescribeHandler(IQKPhysDescribeHandler* h) override;
  TQKPtr<IQKDAptSchemaAdapter> SchemaAdapter() override;
  TQKDatSTable* Define() override;
  int64_t Fetch(bool all) override;
  int32_t ApplyUpdates(int32_t maxErrors) override;
  TQKDAptApplyResult ApplyAndAccept(int32_t maxErrors) override;
  bool Reconcile() override;
  void Reset() override;
  void FetchRow(TQKDatSRow* row, TQKErrorAction& action, TQKPhysSelectColumns columns,
                int32_t column = -1) override;
  void Update(TQKDatSRow* row, TQKErrorAction& action, TQKPhysRequest request,
              TQKPhysUpdateRowOptions options) override;
  void Lock(TQKDatSRow* row, TQKErrorAction& action, TQKPhysUpdateRowOptions options) override;
  void Unlock(TQKDatSRow* row, TQKErrorAction& action, TQKPhysUpdateRowOptions options) override;

  TQKDAptColumnMappings& ColumnMappings() noexcept { return mappings_; }

  // IQKPhysMappingHandler
  TQKPhysMappingResult MapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out) override;
  TQKPhysMappingResult MapColumn(const TQKPhysMappingKey& table, const TQKPhysMappingKey& column,
                                 TQKPhysColumnMapping& out) override;
  // The adapter's own answers (no schema adapter asked).
  TQKPhysMappingResult OwnMapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out);
  TQKPhysMappingResult OwnMapColumn(const TQKPhysMappingKey& table, const TQKPhysMappingKey& column,
                                    TQKPhysColumnMapping& out);
  // True when the adapter's table rules match (mkAny always).
  bool MatchesTable(TQKDAptMatchKind kind, int32_t id, std::string_view name, const TQKDatSTable* object);

  // IQKStanErrorHandler: passes the error to ErrorHandler (own, else the schema's).
  void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) override;

  // IQKStanObject
  std::string ObjectName() override;
  TQKPtr<IQKStanObject> ParentObject() override;
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}

  // For the schema adapter's list.
  TQKDAptSchemaAdapter* Schema() const noexcept { return schema_.load(std::memory_order_acquire); }
  void SetSchema(TQKDAptSchemaAdapter* s) noexcept { schema_.store(s, std::memory_order_release); }
  // Lets go of the table reference without freeing it (the list moves it).
  TQKDatSTable* TableNoCreate() const noexcept { return table_; }
  // Frees a member adapter (the list only).
  void DestroyMember() noexcept;

  // Statistics for tests: commands generated since creation.
  int32_t GeneratedCount() const noexcept { return generated_; }

 private:
  ~TQKDAptTableAdapter() override;

  // One command slot per request.
  struct TSlot {
    TQKPtr<IQKPhysCommand> command;
    bool user = false;  // set by the user (else generated, possibly cached)
    std::unique_ptr<TQKDAptBindPlan> plan;
    std::unique_ptr<TQKDatSTable> scratch;  // result rows of refresh and lock selects
  };
  static constexpr size_t kSlots = size_t(TQKPhysRequest::arDeleteAll) + 1;

  void CheckSelectCommand();
  void ProcessRequest(TQKDatSRow* row, TQKErrorAction& action, int32_t column, TQKPhysSelectColumns select,
                      TQKPhysUpdateRowOptions options, TQKPhysRequest request);
  bool CachingAllowed(TQKPhysRequest request, const TQKUpdateOptionValues& uo) const;
  // A generated command in `slot` (nil when the request needs none).
  void Generate(TSlot& slot, TQKDatSRow* row, int32_t column, TQKPhysSelectColumns select,
                TQKPhysUpdateRowOptions options, TQKPhysRequest request, const TQKUpdateOptionValues& uo,
                int32_t& txSerial, bool& startedTx);
  void Execute(TSlot& slot, TQKDatSRow* row, bool countRows, TQKPhysSelectColumns select,
               TQKPhysUpdateRowOptions options, TQKPhysRequest request, const TQKUpdateOptionValues& uo);
  void RefreshRow(TQKDatSRow* row, TQKDatSRow* from, bool empty);
  void EndLockTransaction(bool commit) noexcept;
  void AttachHandlers(IQKPhysCommand* c);
  void DetachHandlers(IQKPhysCommand* c) noexcept;
  void DropTable() noexcept;
  TQKPtr<IQKPhysConnection> Connection();
  TQKPtr<IQKDAptUpdateHandler> EffectiveUpdateHandler();

  std::atomic<int32_t> own_{0};
  std::atomic<TQKDAptSchemaAdapter*> schema_{nullptr};
  TQKPtr<TQKDAptHandlerProxy> proxy_;
  std::mutex lock_;  // reference bookkeeping and command slots

  int32_t sourceID_ = -1;
  std::string sourceName_;
  std::string updateTableName_;
  std::string datSTableName_;
  TQKDatSTable* table_ = nullptr;      // held with its share counter
  bool ownTable_ = false;              // a stand-alone table the adapter made
  TQKDatSManager* manager_ = nullptr;  // held with its share counter
  TQKPhysMetaInfoMergeMode mergeMode_ = mmReset;
  TQKDAptColumnMappings mappings_;
  std::array<TSlot, kSlots> slots_;
  TQKPtr<IQKStanErrorHandler> errorHandler_;
  TQKPtr<IQKDAptUpdateHandler> updateHandler_;
  TQKPtr<IQKPhysDescribeHandler> describeHandler_;
  bool inUpdateHandler_ = false;
  // The serial of a transaction the adapter started for a lock whose row
  // recorded no client lock (0: none); ended by the next unlock.
  int32_t pendingLockTx_ = 0;
  int32_t generated_ = 0;
};

}  // namespace qk
