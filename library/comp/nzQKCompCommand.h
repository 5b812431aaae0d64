// The command component: one SQL command as an application holds it. It
// keeps the text, parameters, macros and options, binds itself to a
// connection component by object or by name, and drives one physical
// command through prepare, open, execute, close and unprepare.
//
// Parameters. While unprepared the component owns its parameter list; a
// prepare copies it into the physical command once and from then on the
// component uses the physical command's list itself (Params() returns it), so
// an execution copies nothing. Unprepare gives the component a copy back.
// Do not keep the reference Params() returns across Prepare or Unprepare.
//
// Cost of an execution. Execute on a prepared command checks the state,
// fires the (empty) events and calls the physical command: no connection
// lookup, no option reads (the asynchronous mode is read once per prepare).
//
// Completion. Open and Execute set a pending completion; it runs exactly once
// with the final state: at once for blocking work, through the main-thread
// dispatcher when the executor's worker reports the end.
//
// Threads. Used from the owning thread only; HandleFinished may come from
// the executor's worker thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "comp/nzQKCompComponent.h"
#include "comp/nzQKCompConnection.h"
#include "phys/nzQKPhysIntf.h"
#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanParam.h"

namespace qk {

// What a command asks of the dataset that uses it as its select command.
struct IQKCompCommandOwner {
  // The owner of the physical command for monitoring: a counted object that
  // stays safe to ask after the dataset's component is gone (its proxy).
  virtual IQKUnknown* OwnerObject() noexcept = 0;
  // The command unprepares: close the dataset (no abort). Must not throw.
  virtual void OwnerDisconnect() noexcept = 0;
  // After a prepare or an unprepare.
  virtual void OwnerPropertyChanged() = 0;
  virtual bool OwnerDestroying() const noexcept = 0;

 protected:
  ~IQKCompCommandOwner() = default;
};

class TQKCustomCommand : public TQKInterfacedComponent,
                         public IQKStanAsyncHandler,
                         public IQKStanObject,
                         public IQKStanErrorHandler,
                         public IQKStanOptions,
                         public IQKCompConnectionClient {
 public:
  using TQKCommandNotify = std::function<void(TQKCustomCommand& sender)>;
  using TQKCommandError =
      std::function<void(TQKCustomCommand& sender, IQKStanObject* initiator, std::unique_ptr<EQKError>& e)>;

  TQKCustomCommand();
  // Disconnects with abort; never throws.
  ~TQKCustomCommand() override;
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKCustomCommand"; }

  // --- Text, parameters, macros --------------------------------------------
  const std::string& CommandText() const noexcept { return text_; }
  // A different text disconnects the command, collects parameters and
  // macros anew (as the resource options' ParamCreate and MacroCreate say,
  // keeping the values of surviving names) and fires OnCommandChanged.
  void SetCommandText(std::string_view text);
  TQKParams& Params() noexcept { return *params_; }
  TQKMacros& Macros() noexcept { return macros_; }
  TQKPhysCommandKind CommandKind();
  // Unprepares, stores the kind and marks it explicit (skUnknown clears
  // the mark).
  void SetCommandKind(TQKPhysCommandKind kind);
  const std::string& BaseObjectName() const noexcept { return baseObjectName_; }
  void SetBaseObjectName(std::string_view v);
  const std::string& SchemaName() const noexcept { return schemaName_; }
  void SetSchemaName(std::string_view v);
  const std::string& CatalogName() const noexcept { return catalogName_; }
  void SetCatalogName(std::string_view v);
  uint16_t Overload() const noexcept { return overload_; }
  void SetOverload(uint16_t v);

  // --- Connection ------------------------------------------------------------
  TQKCustomConnection* Connection() const noexcept { return connection_; }
  // Binds by object (nullptr unbinds); unprepares first.
  void SetConnection(TQKCustomConnection* c);
  const std::string& ConnectionName() const noexcept { return connectionName_; }
  // Binds by name; unprepares first.
  void SetConnectionName(std::string_view name);
  // Connection when set, else the manager's connection of that name;
  // with `required`, 508 when none is found.
  TQKCustomConnection* GetConnection(bool required);

  // --- Life cycle ---------------------------------------------------------
  bool Prepared();
  void SetPrepared(bool v);
  void Prepare() { SetPrepared(true); }
  void Unprepare() { SetPrepared(false); }
  bool Active();
  void SetActive(bool v);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // Runs the command for parameter rows offset .. times-1 (0, 0: once).
  // 325 when a parameter has fewer rows than `times`.
  void Execute(int32_t times = 0, int32_t offset = 0);
  // Rows affected by the last execution; -1 until one reports a count.
  int64_t RowsAffected() const noexcept { return rowsAffected_; }
  // Aborts running work (when asked), closes and unprepares. Never throws
  // when `silent`.
  void Disconnect(bool abort = false);
  // Aborts a running open, execute or fetch and waits for its end.
  void AbortJob();
  TQKActiveAtRunTime ActiveAtRunTime() const noexcept { return activeAtRunTime_; }
  void SetActiveAtRunTime(TQKActiveAtRunTime v) noexcept { activeAtRunTime_ = v; }
  // The physical command (nil while unprepared).
  const TQKPtr<IQKPhysCommand>& CommandIntf() const noexcept { return phys_; }

  // The dataset using this command as its select command (not owning).
  IQKCompCommandOwner* OwnerDataSet() const noexcept { return ownerDataSet_; }
  void SetOwnerDataSet(IQKCompCommandOwner* o) noexcept { ownerDataSet_ = o; }

  // --- Options (parent: the connection's) ----------------------------------
  TQKFetchOptions* FetchOptions() override { return &fetch_; }
  TQKFormatOptions* FormatOptions() override { return &format_; }
  TQKUpdateOptions* UpdateOptions() override { return &update_; }
  TQKResourceOptions* ResourceOptions() override { return &resource_; }
  bool ParentOptions(IQKStanOptions*& parent) override;

  // --- Library faces -------------------------------------------------------
  // Runs the pending completion once (inline on the owning thread, else
  // through the main-thread dispatcher).
  void HandleFinished(IQKStanObject* initiator, uint8_t state) override;
  // OnError when set, else the connection's dispatcher.
  void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) override;
  std::string ObjectName() override { return DisplayName(); }
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}
  void ConnectionClosing() noexcept override;

  // --- Events --------------------------------------------------------------
  TQKCommandNotify BeforePrepare, AfterPrepare, BeforeUnprepare, AfterUnprepare;
  TQKCommandNotify BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TQKCommandNotify BeforeExecute, AfterExecute;
  TQKCommandNotify OnCommandChanged;
  TQKCommandError OnError;

 protected:
  enum class TPending : uint8_t { pcNone, pcOpen, pcExecute };

  // Operations in the order a derived component may refine them.
  virtual void DoFinished(TPending what, uint8_t state);
  virtual TQKPtr<IQKPhysCommand> InternalCreateCommand(IQKPhysConnection& conn);
  // Hands text, kind, names, macros, parameters and handlers to the
  // physical command and prepares it (parameters adopted afterwards).
  virtual void InternalPrepare();
  // Takes the parameters back and closes and unprepares the physical command.
  virtual void InternalUnprepare() noexcept;
  virtual void DoOpenFinished(uint8_t state);
  virtual void DoExecuteFinished(uint8_t state);
  void Loaded() override;
  void Notification(TQKComponent& component, TQKComponentOperation op) override;
  // Raises a catalogued error of this layer through this command's handlers;
  // returns only when a handler swallowed it.
  [[nodiscard]] bool RaiseComp(TQKErrorCode code, std::string_view arg = {});

 private:
  void DoPrepare();
  void DoUnprepare();
  void Preprocess(bool collect);
  void Start(TPending what);
  void Finish(TPending what);
  void MacrosChanged();
  // Lets go of the physical command and the connection whatever state they
  // are in (teardown after a failed unprepare).
  void ForceDrop() noexcept;

  TQKPtr<IQKPhysCommand> phys_;
  std::string text_;
  std::string connectionName_;
  TQKCustomConnection* connection_ = nullptr;       // bound by object; not owning
  TQKCustomConnection* usedConnection_ = nullptr;   // acquired while prepared
  std::unique_ptr<TQKParams> ownParams_;
  TQKParams* params_ = nullptr;  // ownParams_ or the physical command's list
  TQKMacros macros_;
  TQKPhysCommandKind kind_ = skUnknown;
  bool kindExplicit_ = false;
  bool inTextChange_ = false;
  bool streamedPrepared_ = false;
  bool streamedActive_ = false;
  bool asyncPrepared_ = false;  // the async mode read at prepare is amAsync
  std::string baseObjectName_, schemaName_, catalogName_;
  uint16_t overload_ = 0;
  int64_t rowsAffected_ = -1;
  TQKActiveAtRunTime activeAtRunTime_ = arDefault;
  IQKCompCommandOwner* ownerDataSet_ = nullptr;
  // The handler given to the physical command: it outlives this component
  // when a worker reports late (then it finds no command and does nothing).
  class TCompletion;
  TQKPtr<TCompletion> completion_;
  TQKFetchOptions fetch_{this};
  TQKFormatOptions format_{this};
  TQKUpdateOptions update_{this};
  TQKResourceOptions resource_{this};
};

class TQKCommand : public TQKCustomCommand {
 public:
  std::string ClassName() const override { return "TQKCommand"; }
};

}  // namespace qk
