// The component model of the client layer: a component has an owner and a
// name, owns the components made for it, tells the components that asked
// for it when it goes away (free notification), and may be in a loading
// phase during which activation is only remembered and happens when loading
// ends. Events are std::function members that receive the sender first; an
// empty event costs one test.
//
// Ownership. A component either stands alone (the caller holds it in a
// std::unique_ptr or on the stack) or is owned: CreateOwned / InsertComponent
// move it into its owner's list, and the owner destroys it. Destroying an
// owned component directly is allowed too: it leaves its owner's list first.
//
// Threads. Components belong to the thread that made them (the main thread
// in a GUI program); nothing here is locked. Work finished in other threads
// reaches them through the main-thread dispatcher (nzQKCompDispatcher.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanIntf.h"

namespace qk {

enum class TQKComponentOperation : uint8_t { opInsert, opRemove };
using enum TQKComponentOperation;

// What a component does at the end of loading.
enum class TQKActiveAtRunTime : uint8_t {
  arDefault,   // what was remembered during loading
  arInactive,  // stays inactive
  arActive     // becomes active
};
using enum TQKActiveAtRunTime;

class TQKComponent : public IQKComponent {
 public:
  TQKComponent() = default;
  TQKComponent(const TQKComponent&) = delete;
  TQKComponent& operator=(const TQKComponent&) = delete;
  // Tells the components registered for free notification, destroys the
  // owned components (last first) and leaves the owner. Never throws.
  ~TQKComponent() override;

  const std::string& Name() const noexcept { return name_; }
  void SetName(std::string_view name) { name_ = std::string(name); }
  TQKComponent* Owner() const noexcept { return owner_; }
  virtual std::string ClassName() const = 0;
  // The name, or "$" and the address at full pointer width when unnamed,
  // then ": " and the class name (the form messages use).
  std::string DisplayName() const;

  // Makes a component owned by this one.
  template <typename T, typename... A>
  T& CreateOwned(A&&... args) {
    auto p = std::make_unique<T>(std::forward<A>(args)...);
    T& r = *p;
    InsertComponent(std::move(p));
    return r;
  }
  // Takes over an unowned component (or one of another owner's, which is
  // removed there first).
  void InsertComponent(std::unique_ptr<TQKComponent> c);
  // Gives an owned component back to the caller; nullptr when not owned here.
  std::unique_ptr<TQKComponent> RemoveComponent(TQKComponent& c) noexcept;
  // Destroys an owned component.
  void FreeComponent(TQKComponent& c) noexcept;
  int32_t ComponentCount() const noexcept { return int32_t(owned_.size()); }
  TQKComponent& Components(int32_t i) const { return *owned_.at(size_t(i)); }

  // Asks to be told (Notification with opRemove) when `other` goes away,
  // and tells `other` the same about this one.
  void FreeNotification(TQKComponent& other);
  void RemoveFreeNotification(TQKComponent& other) noexcept;

  bool Loading() const noexcept { return loading_ > 0; }
  bool Destroying() const noexcept { return destroying_; }
  // The loading phase: while inside, activation is only remembered;
  // the outermost EndLoading calls Loaded. Errors of Loaded propagate.
  void BeginLoading() noexcept { ++loading_; }
  void EndLoading();

  // IQKComponent
  std::string ComponentName() const override { return name_; }
  std::string ComponentClassName() const override { return ClassName(); }
  IQKComponent* ComponentOwner() const override { return owner_; }
  // Made on first request and detached when this component is destroyed
  // (BeginDestroy): physical objects keep it as their monitoring parent.
  IQKStanObject* ComponentProxy() override;

 protected:
  // Another component went away (opRemove) or was inserted here (opInsert).
  virtual void Notification(TQKComponent& component, TQKComponentOperation op);
  // Loading ended: activate what was remembered.
  virtual void Loaded() {}
  // Marks the component as being destroyed and sends the free
  // notifications. Derived destructors that still need their own state in
  // the notified components' handlers call it first; it runs once.
  void BeginDestroy() noexcept;

 private:
  void DropNotifier(TQKComponent& c) noexcept;

  std::string name_;
  TQKComponent* owner_ = nullptr;  // not owning
  std::vector<std::unique_ptr<TQKComponent>> owned_;
  std::vector<TQKComponent*> notified_;  // mutual free-notification links
  TQKPtr<TQKMoniAdapterComponentProxy> proxy_;  // counted apart; outlives us when held
  int loading_ = 0;
  bool destroying_ = false;
};

// A component that answers library interfaces. Its reference count is not
// used: the owner (or the holder) decides its lifetime, and the physical
// objects it is handed to drop their references before it goes (the
// component clears its handlers there first).
class TQKInterfacedComponent : public TQKComponent, public TQKComObject {
 public:
  int32_t AddRef() noexcept override { return 1; }
  int32_t Release() noexcept override { return 1; }
  IQKUnknown* ComponentIntf() override { return static_cast<TQKComObject*>(this); }
  std::string ClassName() const override = 0;

 protected:
  ~TQKInterfacedComponent() override = default;
};

}  // namespace qk
