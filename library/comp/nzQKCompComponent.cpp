// The component model: ownership, free notification and loading.
#include "comp/nzQKCompComponent.h"

#include <algorithm>

namespace qk {

TQKComponent::~TQKComponent() {
  BeginDestroy();
  while (!owned_.empty()) {
    std::unique_ptr<TQKComponent> c = std::move(owned_.back());
    owned_.pop_back();
    c->owner_ = nullptr;
    c.reset();
  }
  if (owner_) {
    TQKComponent* o = owner_;
    owner_ = nullptr;
    auto it = std::find_if(o->owned_.begin(), o->owned_.end(),
                           [this](const auto& p) { return p.get() == this; });
    if (it != o->owned_.end()) {
      it->release();  // this destructor is already running
      o->owned_.erase(it);
    }
  }
}

void TQKComponent::BeginDestroy() noexcept {
  if (destroying_) return;
  destroying_ = true;
  // The monitoring proxies that name us (our own one included) keep our last
  // name and stop reading us; whoever still holds them is safe.
  QKComponentFreeing(this);
  proxy_.Reset();
  // Each notified component forgets us before its handler runs, so a
  // handler may free notifications of its own without touching this list.
  while (!notified_.empty()) {
    TQKComponent* c = notified_.back();
    notified_.pop_back();
    c->DropNotifier(*this);
    c->Notification(*this, opRemove);
  }
}

IQKStanObject* TQKComponent::ComponentProxy() {
  if (destroying_) return nullptr;  // a proxy made now would never be told of the free
  if (!proxy_) proxy_ = TQKPtr<TQKMoniAdapterComponentProxy>(new TQKMoniAdapterComponentProxy(this));
  return proxy_.Get();
}

std::string TQKComponent::DisplayName() const {
  std::string r;
  if (!name_.empty()) {
    r = name_;
  } else {
    // "ClassName($XXXXXXXXXXXXXXXX)" -> "$XXXXXXXXXXXXXXXX"
    std::string a = QKObjectAddressName("", this);
    r = a.substr(1, a.size() - 2);
  }
  r += ": ";
  r += ClassName();
  return r;
}

void TQKComponent::InsertComponent(std::unique_ptr<TQKComponent> c) {
  if (!c) return;
  if (c->owner_) {
    std::unique_ptr<TQKComponent> back = c->owner_->RemoveComponent(*c);
    (void)back.release();  // the same object as `c`
  }
  c->owner_ = this;
  owned_.push_back(std::move(c));
  Notification(*owned_.back(), opInsert);
}

std::unique_ptr<TQKComponent> TQKComponent::RemoveComponent(TQKComponent& c) noexcept {
  auto it = std::find_if(owned_.begin(), owned_.end(), [&](const auto& p) { return p.get() == &c; });
  if (it == owned_.end()) return nullptr;
  std::unique_ptr<TQKComponent> r = std::move(*it);
  owned_.erase(it);
  r->owner_ = nullptr;
  return r;
}

void TQKComponent::FreeComponent(TQKComponent& c) noexcept { RemoveComponent(c).reset(); }

void TQKComponent::FreeNotification(TQKComponent& other) {
  if (&other == this) return;
  if (std::find(notified_.begin(), notified_.end(), &other) == notified_.end()) {
    notified_.push_back(&other);
    other.notified_.push_back(this);
  }
}

void TQKComponent::RemoveFreeNotification(TQKComponent& other) noexcept {
  DropNotifier(other);
  other.DropNotifier(*this);
}

void TQKComponent::DropNotifier(TQKComponent& c) noexcept {
  std::erase(notified_, &c);
}

void TQKComponent::EndLoading() {
  if (loading_ == 0) return;
  if (--loading_ == 0) Loaded();
}

void TQKComponent::Notification(TQKComponent&, TQKComponentOperation) {}

}  // namespace qk
