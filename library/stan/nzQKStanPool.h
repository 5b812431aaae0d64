// The resource pool: keeps reusable objects (pooled connections) that a host
// creates on demand, hands them out and takes them back. A worker thread
// serves the waiting requests and decides when the pool grows or shrinks; an
// allocator thread creates and destroys the objects, so callers never pay
// for making one unless the pool must grow.
//
// Threads: Acquire and ReleaseObject may be called from any thread; Open and
// Close from one controlling thread. The free and busy lists and the request
// queue share one lock; counters are atomic.
//
// Invariants: an object is in at most one of the free list, the busy list and
// the set being returned; every hand-out is a loan with its own serial, and a
// loan comes back at most once. Close returns only when both threads ended
// and no object is left; an object made while Close runs is destroyed, never
// put into the free list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

struct IQKStanConnectionDef;

// Creates the pooled objects and names their kind ("connection MSSQL_Demo").
struct IQKStanObjectHost : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2002);
  virtual std::string ObjectKindName() = 0;
  virtual TQKPtr<IQKStanObject> CreateObject() = 0;  // nil: cannot make one now
};

struct IQKStanObjectFactory : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2003);
  virtual void Open(IQKStanObjectHost* host, IQKStanConnectionDef* def) = 0;
  virtual void Close() = 0;
  // An object, already told TakenFromPool. Raises 703 (pool not active or
  // not running) or 708 (no object in time); never returns nil.
  virtual TQKPtr<IQKStanObject> Acquire() = 0;
  virtual void ReleaseObject(IQKStanObject* object) = 0;
};

struct TQKPoolSettings {
  uint32_t maxWaitForItemTime = 10000;  // POOL_MaxWaitForItemTime, ms
  uint32_t gcLatencyPeriod = 30000;     // POOL_GCLatencyPeriod, ms
  uint32_t workerTimeout = 100;         // POOL_WorkerTimeout, ms
  int32_t maximumItems = 50;            // POOL_MaximumItems
  int32_t optimalItems = 10;            // POOL_OptimalItems
  int32_t poolGrowDelta = 10;           // POOL_PoolGrowDelta
};

struct TQKPoolStatistics {
  int64_t acquired = 0;       // successful Acquire calls
  int64_t queued = 0;         // of those, how many had to wait in the queue
  int64_t queueTimeUs = 0;    // total time spent in the queue
  int64_t maxQueueTimeUs = 0;
  int64_t timeouts = 0;
};

// One hand-out of a pooled object: the object and the serial of this loan.
// Returning the loan (ReleaseLoan) is refused when that loan already came
// back, even if the same object has since been lent to someone else.
struct TQKPoolLoan {
  TQKPtr<IQKStanObject> object;
  uint64_t serial = 0;
};

class TQKResourcePool;

class TQKPoolThread : public TQKThread {
 public:
  explicit TQKPoolThread(TQKResourcePool* pool) noexcept : pool_(pool) {}

 protected:
  TQKResourcePool* pool_;
};

class TQKPoolWorker : public TQKPoolThread {
 public:
  using TQKPoolThread::TQKPoolThread;
  ~TQKPoolWorker() override { Stop(true); }

 protected:
  void DoStart() override;
  bool DoMessage(const TQKThreadMessage& m) override;
  void DoIdle() override;
  bool CanStop() override;

 private:
  int64_t busySum_ = 0, freeSum_ = 0;
  std::chrono::steady_clock::time_point periodStart_;
};

class TQKPoolAllocator : public TQKPoolThread {
 public:
  using TQKPoolThread::TQKPoolThread;
  ~TQKPoolAllocator() override { Stop(true); }

 protected:
  bool DoMessage(const TQKThreadMessage& m) override;
  bool CanStop() override;
};

class TQKResourcePool : public TQKComObject, public IQKStanObjectFactory {
 public:
  // Messages between the threads.
  static constexpr uint32_t MSG_ACQUIRE = 2034;
  static constexpr uint32_t MSG_CANCEL = 2035;
  static constexpr uint32_t MSG_RETURN = 2036;
  static constexpr uint32_t MSG_CREATE = 2038;
  static constexpr uint32_t MSG_CREATED = 2039;
  static constexpr uint32_t MSG_DESTROY = 2040;

  TQKResourcePool() = default;
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKResourcePool"; }

  void Open(IQKStanObjectHost* host, IQKStanConnectionDef* def) override;
  void Close() override;
  TQKPtr<IQKStanObject> Acquire() override;
  // Returns an object that is on loan. A second return of an object that
  // is not on loan is refused: the object is neither reset nor listed again.
  void ReleaseObject(IQKStanObject* object) override;
  // Acquire, also giving the loan's serial.
  TQKPoolLoan AcquireLoan();
  // Returns exactly that loan; false (nothing changed) when the loan is not
  // out any more, for example when it was returned before.
  [[nodiscard]] bool ReleaseLoan(const TQKPoolLoan& loan);

  bool Active() const noexcept { return active_.load(std::memory_order_acquire) > 0; }
  TQKPoolSettings Settings() const;
  TQKPoolStatistics Statistics() const;
  int32_t FreeCount() const;
  int32_t BusyCount() const;
  // free + busy + being returned + pending allocations - pending frees.
  int64_t PoolSize() const;
  std::string LastAllocationError() const;

 protected:
  ~TQKResourcePool() override;

 private:
  friend class TQKPoolWorker;
  friend class TQKPoolAllocator;

  struct Lent {
    TQKPtr<IQKStanObject> object;
    uint64_t serial;
  };
  struct Request {
    std::mutex m;
    std::condition_variable cv;
    enum State : uint8_t { rsWaiting, rsGranted, rsCancelled, rsRefused } state = rsWaiting;
    TQKPtr<IQKStanObject> object;
    uint64_t serial = 0;
    std::chrono::steady_clock::time_point queuedAt;
    bool queued = false;
    int64_t queueTimeUs = 0;
  };

  int64_t PoolSizeLocked() const noexcept;
  // Asks the allocator for n objects / to destroy n idle objects (clamped so
  // the counters stay within the pool's bounds). Call with lock_ held.
  void RequestCreateLocked(int64_t n);
  void RequestDestroyLocked(int64_t n);
  void PostWorkerLocked(uint32_t msg);
  // Worker steps.
  void ServeQueue();
  void RefuseAllLocked();
  // Allocator steps.
  void CreateObjects(int64_t n, TQKThread* self);
  void DestroyObjects(int64_t n, TQKThread* self);
  // Moves an idle object to the busy list under a new loan serial.
  uint64_t LendLocked(TQKPtr<IQKStanObject> obj);
  bool ReturnLent(IQKStanObject* object, const uint64_t* serial);
  // No object left anywhere (free, busy, being returned).
  bool EmptyLocked() const noexcept { return free_.empty() && busy_.empty() && returning_ == 0; }

  mutable std::mutex lock_;   // free_, busy_, queue_, thread pointers, texts
  std::condition_variable changed_;  // an object came back or was destroyed
  std::vector<TQKPtr<IQKStanObject>> free_;
  std::vector<Lent> busy_;
  int64_t returning_ = 0;     // objects between the busy and the free list
  uint64_t loanSerial_ = 0;
  std::deque<std::shared_ptr<Request>> queue_;
  TQKPtr<IQKStanObjectHost> host_;
  std::string hostName_;
  std::string lastAllocError_;    // with the definition's secrets redacted
  std::vector<std::string> secrets_;  // the definition's secret values
  TQKPoolSettings settings_;
  std::unique_ptr<TQKPoolWorker> worker_;
  std::unique_ptr<TQKPoolAllocator> allocator_;
  bool running_ = false;  // worker and allocator started and not stopping

  std::atomic<int32_t> active_{0};
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> pendingAlloc_{0};
  std::atomic<int64_t> pendingFree_{0};

  mutable std::mutex statLock_;
  TQKPoolStatistics stats_;
};

// Registers the pool's factory (multi-instance, 2003) at library start.
void QKStanPoolRegister();

}  // namespace qk
