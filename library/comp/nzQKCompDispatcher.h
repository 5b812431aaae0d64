// The main-thread dispatcher: the one way work finished in another thread
// (an asynchronous open or execute in the executor's worker) comes back to
// the thread that owns the components. Other threads Post closures; the
// owning thread runs them with Pump.
//
// A GUI program plugs its event loop in with SetWakeup: the wake-up routine
// is called (from the posting thread) after every Post and must arrange for
// Pump to run on the main thread soon (the Qt window queues a call). Tests and
// headless programs call Pump or PumpFor themselves.
//
// Threads. Post, Pending and SetWakeup may be called from any thread; Pump
// and PumpFor are called by the owning thread only. Closures run in posting
// order, each exactly once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace qk {

class TQKCompDispatcher {
 public:
  // The process-wide dispatcher.
  static TQKCompDispatcher& Instance();

  // Queues `work` for the owning thread and calls the wake-up routine.
  void Post(std::function<void()> work);
  // Runs every closure queued so far and returns how many ran. A closure
  // that throws is gone from the queue before it runs; its exception leaves
  // Pump and the closures behind it stay queued for the next Pump.
  int32_t Pump();
  // Waits up to `ms` milliseconds for at least one closure, then pumps.
  int32_t PumpFor(uint32_t ms);
  size_t Pending() const;
  // The event loop's wake-up routine (empty: none). Called outside the lock.
  void SetWakeup(std::function<void()> wake);

 private:
  mutable std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> wake_;
};

}  // namespace qk
