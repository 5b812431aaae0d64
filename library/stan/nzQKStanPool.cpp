#include "stan/nzQKStanPool.h"

#include <algorithm>

#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanFactory.h"

namespace qk {

using Clock = std::chrono::steady_clock;

void* TQKResourcePool::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKStanObjectFactory);
  return TQKComObject::QueryInterface(iid);
}

TQKResourcePool::~TQKResourcePool() {
  if (!Active()) return;
  try {
    Close();
  } catch (const std::exception& e) {
    QKShowWarning(std::string("Closing the resource pool failed: ") + e.what());
  }
}

TQKPoolSettings TQKResourcePool::Settings() const {
  std::lock_guard g(lock_);
  return settings_;
}
TQKPoolStatistics TQKResourcePool::Statistics() const {
  std::lock_guard g(statLock_);
  return stats_;
}
int32_t TQKResourcePool::FreeCount() const {
  std::lock_guard g(lock_);
  return int32_t(free_.size());
}
int32_t TQKResourcePool::BusyCount() const {
  std::lock_guard g(lock_);
  return int32_t(busy_.size());
}
int64_t TQKResourcePool::PoolSizeLocked() const noexcept {
  return int64_t(free_.size()) + int64_t(busy_.size()) + returning_ +
         pendingAlloc_.load(std::memory_order_acquire) - pendingFree_.load(std::memory_order_acquire);
}
int64_t TQKResourcePool::PoolSize() const {
  std::lock_guard g(lock_);
  return PoolSizeLocked();
}
std::string TQKResourcePool::LastAllocationError() const {
  std::lock_guard g(lock_);
  return lastAllocError_;
}

void TQKResourcePool::PostWorkerLocked(uint32_t msg) {
  if (worker_ && running_) worker_->Post(msg);
}

void TQKResourcePool::RequestCreateLocked(int64_t n) {
  if (!allocator_ || !running_) return;
  // Never ask for more than the pool may still hold.
  n = std::min<int64_t>(n, int64_t(settings_.maximumItems) - PoolSizeLocked());
  if (n <= 0) return;
  pendingAlloc_.fetch_add(n, std::memory_order_acq_rel);
  allocator_->Post(MSG_CREATE, uint64_t(n));
}

void TQKResourcePool::RequestDestroyLocked(int64_t n) {
  if (!allocator_) return;
  // Only idle objects can be destroyed: asking for more would only inflate
  // the pending count.
  n = std::min<int64_t>(n, int64_t(free_.size()) - pendingFree_.load(std::memory_order_acquire));
  if (n <= 0) return;
  pendingFree_.fetch_add(n, std::memory_order_acq_rel);
  allocator_->Post(MSG_DESTROY, uint64_t(n));
}

void TQKResourcePool::Open(IQKStanObjectHost* host, IQKStanConnectionDef* def) {
  if (Active()) QKThrowError({"Stan"}, {}, ecStanPoolMustBeInactive);
  if (!host) throw EQKError("A resource pool needs an object host");
  TQKPoolSettings s;
  if (def) {
    auto read = [def](const char* key, auto& field) {
      int32_t v = def->GetAsInteger(key);
      if (v > 0) field = static_cast<std::remove_reference_t<decltype(field)>>(v);
    };
    read("POOL_MaxWaitForItemTime", s.maxWaitForItemTime);
    read("POOL_GCLatencyPeriod", s.gcLatencyPeriod);
    read("POOL_WorkerTimeout", s.workerTimeout);
    read("POOL_MaximumItems", s.maximumItems);
    read("POOL_OptimalItems", s.optimalItems);
    read("POOL_PoolGrowDelta", s.poolGrowDelta);
  }
  s.optimalItems = std::min(s.optimalItems, s.maximumItems);
  std::string name = host->ObjectKindName();
  // A driver's error may echo the connection string: the creation error
  // becomes part of error 708, so the definition's secrets are hidden first.
  std::vector<std::string> secrets = QKDefinitionSecrets(def);
  {
    std::lock_guard g(lock_);
    host_ = TQKPtr<IQKStanObjectHost>(host);
    hostName_ = std::move(name);
    lastAllocError_.clear();
    secrets_ = std::move(secrets);
    settings_ = s;
    allocator_ = std::make_unique<TQKPoolAllocator>(this);
    worker_ = std::make_unique<TQKPoolWorker>(this);
    allocator_->IdleInterval = s.workerTimeout;
    worker_->IdleInterval = s.workerTimeout;
    running_ = true;
  }
  {
    std::lock_guard g(statLock_);
    stats_ = TQKPoolStatistics{};
  }
  active_.fetch_add(1, std::memory_order_acq_rel);
  try {
    allocator_->Start();
    worker_->Start();
  } catch (...) {
    Close();
    throw;
  }
}

void TQKResourcePool::Close() {
  int32_t a = active_.load(std::memory_order_acquire);
  do {
    if (a <= 0) QKThrowError({"Stan"}, {}, ecStanPoolMustBeActive);
  } while (!active_.compare_exchange_weak(a, a - 1, std::memory_order_acq_rel));

  std::unique_lock g(lock_);
  RefuseAllLocked();  // callers still waiting get 703 at once
  // Drain: every handed-out object must come back; idle ones are destroyed
  // by the allocator (or here, when it does not run). Acquire refuses from
  // now on (the pool is inactive), so nothing new is lent meanwhile.
  for (;;) {
    if (EmptyLocked()) break;
    if (!free_.empty()) {
      if (allocator_ && allocator_->Running()) {
        RequestDestroyLocked(int64_t(free_.size()));
      } else {
        std::vector<TQKPtr<IQKStanObject>> drop;
        drop.swap(free_);
        g.unlock();
        drop.clear();
        g.lock();
        continue;
      }
    }
    changed_.wait_for(g, std::chrono::milliseconds(50));
  }
  running_ = false;
  RefuseAllLocked();
  std::unique_ptr<TQKPoolWorker> worker = std::move(worker_);
  std::unique_ptr<TQKPoolAllocator> allocator = std::move(allocator_);
  g.unlock();
  // Both threads may end now: the allocator drops any object it finishes
  // making after the pool became inactive, and the worker only waits for
  // requests already queued, which were all refused above.
  worker.reset();     // stops and joins
  allocator.reset();  // stops and joins
  g.lock();
  std::vector<TQKPtr<IQKStanObject>> late;
  late.swap(free_);
  pendingAlloc_.store(0, std::memory_order_release);
  pendingFree_.store(0, std::memory_order_release);
  TQKPtr<IQKStanObjectHost> host = std::move(host_);
  g.unlock();
  late.clear();
  host.Reset();
}

void TQKResourcePool::RefuseAllLocked() {
  for (auto& r : queue_) {
    {
      std::lock_guard rg(r->m);
      if (r->state == Request::rsWaiting) r->state = Request::rsRefused;
    }
    r->cv.notify_all();
  }
  queue_.clear();
}

uint64_t TQKResourcePool::LendLocked(TQKPtr<IQKStanObject> obj) {
  uint64_t serial = ++loanSerial_;
  busy_.push_back(Lent{std::move(obj), serial});
  return serial;
}

TQKPtr<IQKStanObject> TQKResourcePool::Acquire() { return AcquireLoan().object; }

TQKPoolLoan TQKResourcePool::AcquireLoan() {
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  struct Leave {
    std::atomic<int64_t>& w;
    ~Leave() { w.fetch_sub(1, std::memory_order_acq_rel); }
  } leave{waiting_};

  if (!Active()) QKThrowError({"Stan"}, {}, ecStanPoolMustBeActive);
  // The request lives on the heap, shared by the caller and the worker, so a
  // late grant never writes into a caller that stopped waiting.
  auto req = std::make_shared<Request>();
  uint32_t maxWait;
  {
    std::lock_guard g(lock_);
    if (!running_ || !Active()) QKThrowError({"Stan"}, {}, ecStanPoolMustBeActive);
    maxWait = settings_.maxWaitForItemTime;
    if (queue_.empty() && !free_.empty()) {
      // Nobody waits and an object is idle: grant it here, as the worker
      // would, without a round trip through its thread.
      TQKPtr<IQKStanObject> obj = std::move(free_.back());
      free_.pop_back();
      req->serial = LendLocked(obj);
      req->object = std::move(obj);
      req->state = Request::rsGranted;
    } else {
      req->queued = true;
      req->queuedAt = Clock::now();
      queue_.push_back(req);
      PostWorkerLocked(MSG_ACQUIRE);
    }
  }
  std::unique_lock rg(req->m);
  req->cv.wait_for(rg, std::chrono::milliseconds(maxWait),
                   [&] { return req->state != Request::rsWaiting; });
  if (req->state == Request::rsWaiting) {
    req->state = Request::rsCancelled;
    rg.unlock();
    std::string name, reason;
    {
      std::lock_guard g(lock_);
      PostWorkerLocked(MSG_CANCEL);  // the worker drops it from the queue
      name = hostName_;
      reason = lastAllocError_;
    }
    {
      std::lock_guard sg(statLock_);
      ++stats_.timeouts;
    }
    QKThrowError({"Stan"}, {TQKFmtArg(name), TQKFmtArg(reason)}, ecStanPoolAcquireTimeout);
  }
  if (req->state == Request::rsRefused) {
    rg.unlock();
    QKThrowError({"Stan"}, {}, ecStanPoolMustBeActive);
  }
  TQKPtr<IQKStanObject> obj = std::move(req->object);
  const uint64_t serial = req->serial;
  int64_t qt = req->queueTimeUs;
  bool queued = req->queued;
  rg.unlock();
  try {
    obj->TakenFromPool();
  } catch (...) {
    // An object that cannot be taken into use is dropped, not handed out
    // and not kept: the pool makes a fresh one when needed.
    {
      std::lock_guard g(lock_);
      auto it = std::find_if(busy_.begin(), busy_.end(),
                             [&](const Lent& l) { return l.serial == serial; });
      if (it != busy_.end()) busy_.erase(it);
    }
    changed_.notify_all();
    throw;
  }
  std::lock_guard sg(statLock_);
  ++stats_.acquired;
  if (queued) {
    ++stats_.queued;
    stats_.queueTimeUs += qt;
    stats_.maxQueueTimeUs = std::max(stats_.maxQueueTimeUs, qt);
  }
  return TQKPoolLoan{std::move(obj), serial};
}

void TQKResourcePool::ReleaseObject(IQKStanObject* object) {
  if (object) (void)ReturnLent(object, nullptr);
}

bool TQKResourcePool::ReleaseLoan(const TQKPoolLoan& loan) {
  return loan.object && ReturnLent(loan.object.Get(), &loan.serial);
}

bool TQKResourcePool::ReturnLent(IQKStanObject* object, const uint64_t* serial) {
  TQKPtr<IQKStanObject> o;
  {
    // The loan is taken off the busy list before the object is reset: a
    // second return of the same loan then finds nothing and changes nothing,
    // and an object lent again meanwhile is never reset under its new user.
    std::lock_guard g(lock_);
    auto it = std::find_if(busy_.begin(), busy_.end(), [&](const Lent& l) {
      return l.object.Get() == object && (!serial || l.serial == *serial);
    });
    if (it == busy_.end()) return false;  // not on loan: not ours, or returned twice
    o = std::move(it->object);
    busy_.erase(it);
    ++returning_;
  }
  bool ok = true;
  try {
    o->ReturnedToPool();
  } catch (...) {
    ok = false;
  }
  TQKPtr<IQKStanObject> drop;
  {
    std::lock_guard g(lock_);
    --returning_;
    // An object that failed to reset is not reused; neither is one coming
    // back to a pool that is closing.
    if (ok && Active()) free_.push_back(std::move(o));
    else drop = std::move(o);
    if (!queue_.empty()) PostWorkerLocked(MSG_RETURN);  // wake the worker only for waiters
  }
  drop.Reset();
  changed_.notify_all();
  return true;
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------
void TQKResourcePool::ServeQueue() {
  std::lock_guard g(lock_);
  if (!Active()) {
    RefuseAllLocked();
    return;
  }
  while (!queue_.empty()) {
    std::shared_ptr<Request> r = queue_.front();
    std::unique_lock rg(r->m);
    if (r->state != Request::rsWaiting) {  // timed out meanwhile
      rg.unlock();
      queue_.pop_front();
      continue;
    }
    if (free_.empty()) {
      rg.unlock();
      if (pendingAlloc_.load(std::memory_order_acquire) == 0 &&
          PoolSizeLocked() < settings_.maximumItems)
        RequestCreateLocked(1);
      break;
    }
    // Last in, first out: recently used objects are reused first.
    TQKPtr<IQKStanObject> obj = std::move(free_.back());
    free_.pop_back();
    r->serial = LendLocked(obj);
    r->object = std::move(obj);
    r->state = Request::rsGranted;
    if (r->queued)
      r->queueTimeUs =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - r->queuedAt).count();
    rg.unlock();
    r->cv.notify_all();
    queue_.pop_front();
  }
}

void TQKPoolWorker::DoStart() {
  busySum_ = freeSum_ = 0;
  periodStart_ = Clock::now();
  std::lock_guard g(pool_->lock_);
  pool_->RequestCreateLocked(pool_->settings_.optimalItems);
}

bool TQKPoolWorker::DoMessage(const TQKThreadMessage& m) {
  switch (m.msg) {
    case TQKResourcePool::MSG_ACQUIRE:
    case TQKResourcePool::MSG_CANCEL:
    case TQKResourcePool::MSG_RETURN:
    case TQKResourcePool::MSG_CREATED:
      return true;  // the idle step that follows every message serves the queue
    default:
      return TQKPoolThread::DoMessage(m);
  }
}

void TQKPoolWorker::DoIdle() {
  pool_->ServeQueue();
  std::lock_guard g(pool_->lock_);
  const TQKPoolSettings& s = pool_->settings_;
  if (Clock::now() - periodStart_ >= std::chrono::milliseconds(s.gcLatencyPeriod)) {
    int64_t size = pool_->PoolSizeLocked();
    if (2 * freeSum_ < busySum_ && size < s.maximumItems)
      pool_->RequestCreateLocked(s.poolGrowDelta);
    else if (2 * busySum_ < freeSum_ && size > s.optimalItems)
      pool_->RequestDestroyLocked(std::min<int64_t>(s.poolGrowDelta, size - s.optimalItems));
    busySum_ = freeSum_ = 0;
    periodStart_ = Clock::now();
  } else {
    // Sampled at most every tick of a bounded period: 64-bit sums of 32-bit
    // sizes cannot overflow.
    busySum_ += int64_t(pool_->busy_.size());
    freeSum_ += int64_t(pool_->free_.size());
  }
}

bool TQKPoolWorker::CanStop() {
  // Callers that keep calling Acquire on a closing pool are refused without
  // being queued, so they never hold the worker: it ends once no request
  // waits in its queue and nothing is on loan.
  std::lock_guard g(pool_->lock_);
  return pool_->queue_.empty() && pool_->busy_.empty();
}

// ---------------------------------------------------------------------------
// Allocator
// ---------------------------------------------------------------------------
void TQKResourcePool::CreateObjects(int64_t n, TQKThread* self) {
  int64_t done = 0;
  while (done < n && !self->Terminated() && Active()) {
    {
      std::lock_guard g(lock_);
      if (int64_t(free_.size() + busy_.size()) + returning_ >= settings_.maximumItems) break;
    }
    TQKPtr<IQKStanObject> obj;
    try {
      obj = host_->CreateObject();  // outside the lock: making a connection is slow
    } catch (const std::exception& e) {
      std::string text = dynamic_cast<const EQKError*>(&e) ? static_cast<const EQKError&>(e).Message()
                                                           : std::string(e.what());
      std::lock_guard g(lock_);
      lastAllocError_ = QKRedactSecrets(text, secrets_);
      break;
    }
    if (!obj) break;
    {
      std::unique_lock g(lock_);
      if (!Active() || !running_ || self->Terminated()) {
        // Made while the pool closed: never listed, destroyed here.
        g.unlock();
        obj.Reset();
        break;
      }
      free_.push_back(std::move(obj));
      lastAllocError_.clear();
      pendingAlloc_.fetch_sub(1, std::memory_order_acq_rel);
      ++done;
      PostWorkerLocked(MSG_CREATED);
    }
  }
  if (done < n) pendingAlloc_.fetch_sub(n - done, std::memory_order_acq_rel);
}

void TQKResourcePool::DestroyObjects(int64_t n, TQKThread* self) {
  int64_t done = 0;
  std::vector<TQKPtr<IQKStanObject>> drop;
  {
    std::lock_guard g(lock_);
    while (done < n && !self->Terminated() && !free_.empty()) {
      drop.push_back(std::move(free_.back()));
      free_.pop_back();
      ++done;
    }
    pendingFree_.fetch_sub(n, std::memory_order_acq_rel);  // done ones and the rest
  }
  drop.clear();  // destroyed outside the lock
  changed_.notify_all();
}

bool TQKPoolAllocator::DoMessage(const TQKThreadMessage& m) {
  switch (m.msg) {
    case TQKResourcePool::MSG_CREATE:
      pool_->CreateObjects(int64_t(m.wParam), this);
      return true;
    case TQKResourcePool::MSG_DESTROY:
      pool_->DestroyObjects(int64_t(m.wParam), this);
      return true;
    default:
      return TQKPoolThread::DoMessage(m);
  }
}

bool TQKPoolAllocator::CanStop() {
  std::lock_guard g(pool_->lock_);
  return pool_->EmptyLocked();
}

namespace {
void PoolStart() {
  QKRegisterFactory<TQKResourcePool>(IQKStanObjectFactory::IID, "TQKResourcePool", fiMultiInstance);
}
void PoolStop() { QKUnregisterFactory(IQKStanObjectFactory::IID); }
}  // namespace

void QKStanPoolRegister() { QKAddStartupHook(PoolStart, PoolStop); }

}  // namespace qk
