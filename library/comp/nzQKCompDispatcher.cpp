// The main-thread dispatcher.
#include "comp/nzQKCompDispatcher.h"

#include <chrono>

namespace qk {

TQKCompDispatcher& TQKCompDispatcher::Instance() {
  static TQKCompDispatcher d;
  return d;
}

void TQKCompDispatcher::Post(std::function<void()> work) {
  std::function<void()> wake;
  {
    std::lock_guard g(lock_);
    queue_.push_back(std::move(work));
    wake = wake_;
  }
  posted_.notify_all();
  if (wake) wake();
}

int32_t TQKCompDispatcher::Pump() {
  size_t n;
  {
    std::lock_guard g(lock_);
    n = queue_.size();
  }
  int32_t ran = 0;
  // Only what was queued when Pump started: closures posted by closures
  // wait for the next Pump, so a closure that re-posts itself cannot spin.
  for (; n > 0; --n) {
    std::function<void()> f;
    {
      std::lock_guard g(lock_);
      if (queue_.empty()) break;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    ++ran;
    if (f) f();
  }
  return ran;
}

int32_t TQKCompDispatcher::PumpFor(uint32_t ms) {
  {
    std::unique_lock g(lock_);
    posted_.wait_for(g, std::chrono::milliseconds(ms), [this] { return !queue_.empty(); });
  }
  return Pump();
}

size_t TQKCompDispatcher::Pending() const {
  std::lock_guard g(lock_);
  return queue_.size();
}

void TQKCompDispatcher::SetWakeup(std::function<void()> wake) {
  std::lock_guard g(lock_);
  wake_ = std::move(wake);
}

}  // namespace qk
