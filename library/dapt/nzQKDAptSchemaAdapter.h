// The schema adapter: several table adapters over one storage manager whose
// tables share one updates journal, so that the changes of all its tables
// are posted in the order they were first made. Its list of table adapters
// owns the members.
//
// Reference counts are aggregated: a member adapter keeps counting its own
// references and forwards every AddRef/Release to the schema adapter; the
// list's AddRef/Release are the schema adapter's. So a reference to a member
// or to the list keeps the whole schema adapter alive, and the schema
// adapter (freed when all those references are gone) frees its members,
// last first.
//
// Used from one thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "dapt/nzQKDAptIntf.h"
#include "dapt/nzQKDAptTableAdapter.h"

namespace qk {

class TQKDAptSchemaAdapter;

// The list of a schema adapter's table adapters (a part of the schema
// adapter; never allocated on its own).
class TQKDAptTableAdapterList final : public IQKDAptTableAdapters {
 public:
  explicit TQKDAptTableAdapterList(TQKDAptSchemaAdapter* owner) noexcept : owner_(owner) {}
  ~TQKDAptTableAdapterList();
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  int32_t AddRef() noexcept override;
  int32_t Release() noexcept override;

  TQKPtr<IQKDAptTableAdapter> Items(int32_t index) override;
  int32_t Count() override { return int32_t(items_.size()); }
  TQKPtr<IQKDAptTableAdapter> Lookup(TQKDAptMatchKind kind, int32_t id, std::string_view name,
                                     const TQKDatSTable* object = nullptr) override;
  TQKPtr<IQKDAptTableAdapter> Add(std::string_view sourceRecordSetName, std::string_view datSTableName,
                                  std::string_view updateTableName) override;
  void Add(IQKDAptTableAdapter* adapter) override;
  void Remove(IQKDAptTableAdapter* adapter) override;

  // Without counting: the adapter matching, and the members in order.
  TQKDAptTableAdapter* Find(TQKDAptMatchKind kind, int32_t id, std::string_view name,
                            const TQKDatSTable* object);
  const std::vector<TQKDAptTableAdapter*>& Members() const noexcept { return items_; }
  // Frees every member, last first.
  void Clear() noexcept;

 private:
  TQKDAptSchemaAdapter* owner_;
  std::vector<TQKDAptTableAdapter*> items_;  // owned (freed through DestroyMember)
};

class TQKDAptSchemaAdapter final : public TQKComObject,
                                   public IQKDAptSchemaAdapter,
                                   public IQKPhysMappingHandler,
                                   public IQKStanObject {
 public:
  TQKDAptSchemaAdapter();
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKDAptSchemaAdapter"; }

  // IQKDAptSchemaAdapter
  TQKPtr<IQKStanErrorHandler> ErrorHandler() override { return errorHandler_; }
  void SetErrorHandler(IQKStanErrorHandler* h) override;
  TQKDatSManager* DatSManager() override;
  void SetDatSManager(TQKDatSManager* m) override;
  TQKPtr<IQKDAptTableAdapters> TableAdapters() override;
  TQKPtr<IQKDAptUpdateHandler> UpdateHandler() override { return updateHandler_; }
  void SetUpdateHandler(IQKDAptUpdateHandler* h) override;
  int32_t ApplyUpdates(int32_t maxErrors) override;
  TQKDAptApplyResult ApplyAndAccept(int32_t maxErrors) override;
  bool Reconcile() override;

  // IQKPhysMappingHandler (asked by members for every kind but mkAny).
  TQKPhysMappingResult MapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out) override;
  TQKPhysMappingResult MapColumn(const TQKPhysMappingKey& table, const TQKPhysMappingKey& column,
                                 TQKPhysColumnMapping& out) override;

  // IQKStanObject
  std::string ObjectName() override;
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}

  TQKDAptTableAdapterList& List() noexcept { return list_; }
  // The manager when one exists (never creates it).
  TQKDatSManager* ManagerNoCreate() const noexcept { return manager_; }

 private:
  ~TQKDAptSchemaAdapter() override;
  TQKDAptTableAdapterList list_;
  TQKDatSManager* manager_ = nullptr;  // held with its share counter
  TQKPtr<IQKStanErrorHandler> errorHandler_;
  TQKPtr<IQKDAptUpdateHandler> updateHandler_;
};

}  // namespace qk
