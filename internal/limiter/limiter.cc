/*
 * Bounds how many calls run at once, per key and optionally across all keys. Limit takes a slot
 * from the key's keyedConcurrencyLimiter, then one from the global stage, runs f and gives
 * everything back through Held. Keyed limiters are made on demand, shared by reference count and
 * dropped with their last user. Changes of an adaptive limit arrive through update hooks, which
 * resize the semaphores. Those hooks run under the limit's mutex and then take m_, so code that
 * holds m_ must not call into the limit.
 */
#include "internal/limiter/limiter.h"

#include <stdexcept>

#include "errors.pb.h"
#include "internal/structerr/structerr.h"
#include "internal/tracing/tracing.h"

namespace ostrel::limiter {

namespace {

class noopConcurrencyMonitor final : public ConcurrencyMonitor {
 public:
  void Dequeued(const Context&) override {}
  void Dropped(const Context&, const std::string&, int, int, Duration, std::string_view) override {}
  void Enter(const Context&, int, Duration) override {}
  void Exit(const Context&) override {}
  void Queued(const Context&, const std::string&, int) override {}
};

// Without the check a negative size would turn into a huge unsigned one.
uint64_t SemaphoreSize(int64_t size) { return size > 0 ? static_cast<uint64_t>(size) : 0; }

// The error a caller dropped for a full queue or a long wait receives.
Error DropError(const Error& sentinel) {
  LimitError detail;
  detail.set_error_message(sentinel.Message());
  detail.mutable_retry_after();  // present, and zero
  return structerr::NewResourceExhausted("%w", sentinel).WithDetail(detail);
}

}  // namespace

// The slots and queue of one key, or of a limiter's global stage.
class keyedConcurrencyLimiter {  // NOLINT: the name the limiter knows it by.
 public:
  keyedConcurrencyLimiter(int size, int max_queue_length, std::shared_ptr<ConcurrencyMonitor> monitor,
                          Duration max_queue_wait, std::function<Context()> set_wait_timeout_context)
      : monitor(std::move(monitor)),
        maxQueueWait(max_queue_wait),
        setWaitTimeoutContext(std::move(set_wait_timeout_context)),
        max_queue_length_(max_queue_length),
        concurrencyTokens(NewResizableSemaphore(SemaphoreSize(size))) {
    // A queue token covers a call while it waits and while it runs, so the bound is slots plus
    // queue: size 2 with a queue of 3 admits 5 calls. The sum is made in 64 bits so that it cannot
    // overflow int.
    if (max_queue_length > 0) queueTokens = NewResizableSemaphore(SemaphoreSize(int64_t{size} + max_queue_length));
  }

  // Waits for a slot: the queue token first (when the queue is bounded),
  // then the slot itself.
  Error acquire(const Context& ctx, const std::string& key) {
    if (queueTokens) {
      // Does not wait. A call refused here has not been reported as queued, so it needs no
      // Dequeued.
      if (Error err = queueTokens->TryAcquire()) return err;
    }
    // The call already holds its queue token but no slot yet, so the length includes the call
    // itself.
    monitor->Queued(ctx, key, queueLength());

    Context wait_ctx = ctx;
    CancelFunc cancel;
    // A maximum of 0 sets no time limit beyond the one ctx may carry. A context from
    // setWaitTimeoutContext replaces ctx for the wait, and cancel then stays empty.
    if (maxQueueWait != Duration(0)) {
      if (setWaitTimeoutContext) {
        wait_ctx = setWaitTimeoutContext();
      } else {
        std::tie(wait_ctx, cancel) = WithTimeout(ctx, maxQueueWait);
      }
    }
    Error err = concurrencyTokens->Acquire(wait_ctx);
    if (cancel) cancel();
    // Reported before err is looked at, so a wait that failed is also taken off the queue.
    monitor->Dequeued(ctx);
    // After a failed wait release() is not called, so the token goes back here. After a successful
    // one it is kept until release().
    if (err && queueTokens) queueTokens->Release();
    return err;
  }

  void release() {
    if (queueTokens) queueTokens->Release();
    concurrencyTokens->Release();
  }

  void resize(int value) {
    // Moves by the same amount as the slots, so the room for waiting calls stays the same: from 2
    // to 4 slots with a queue of 3, the bound goes from 5 to 7.
    if (queueTokens) queueTokens->Resize(SemaphoreSize(int64_t{value} + max_queue_length_));
    concurrencyTokens->Resize(SemaphoreSize(value));
  }

  int queueLength() const {
    // An unbounded queue has no tokens to count, so it reports 0 even while calls wait.
    if (!queueTokens) return 0;
    // Admitted calls less those that hold a slot. The counts are read one after the other, so the
    // result is a figure for monitoring, not for decisions.
    return queueTokens->Count() - concurrencyTokens->Count();
  }
  int inProgress() const { return concurrencyTokens->Count(); }

  int refcount = 0;  // guarded by the limiter's m_
  const std::shared_ptr<ConcurrencyMonitor> monitor;
  const Duration maxQueueWait;
  const std::function<Context()> setWaitTimeoutContext;

 private:
  const int max_queue_length_;
  std::unique_ptr<resizableSemaphore> concurrencyTokens;
  std::unique_ptr<resizableSemaphore> queueTokens;  // null: no queue bound
};

namespace {

// One stage of Limit: the slot of limiter, with every step reported to its
// monitor. The wait is timed from here.
Error acquire(const Context& ctx, keyedConcurrencyLimiter& limiter, const std::string& key) {
  const TimePoint start = Clock::now();
  Error err = limiter.acquire(ctx, key);
  const Duration waited(Clock::now() - start);
  if (err) {
    // Read after the failed call has given back its token, so the figures describe the others.
    const int queue_length = limiter.queueLength();
    const int in_progress = limiter.inProgress();
    if (err == ErrMaxQueueSize) {
      limiter.monitor->Dropped(ctx, key, queue_length, in_progress, waited, kReasonMaxSize);
      return DropError(ErrMaxQueueSize);
    }
    if (err == ErrMaxQueueTime) {
      limiter.monitor->Dropped(ctx, key, queue_length, in_progress, waited, kReasonMaxTime);
      return DropError(ErrMaxQueueTime);
    }
    // Other errors stay wrapped and get no LimitError detail, which is kept for the two queue
    // limits.
    limiter.monitor->Dropped(ctx, key, queue_length, in_progress, waited, kReasonOther);
    return Errorf("unexpected error when dequeueing request: %w", err);
  }
  limiter.monitor->Enter(ctx, limiter.inProgress(), waited);
  return nullptr;
}

// Exit is reported while the slot is still held, so a waiting call that takes over the slot
// reports its Enter afterwards.
void release(const Context& ctx, keyedConcurrencyLimiter& limiter) {
  limiter.monitor->Exit(ctx);
  limiter.release();
}

}  // namespace

std::shared_ptr<ConcurrencyMonitor> NewNoopConcurrencyMonitor() {
  // The monitor has no state, so one instance serves all limiters. The pointer is never deleted,
  // which keeps it usable during static destruction.
  static const auto* monitor = new std::shared_ptr<ConcurrencyMonitor>(std::make_shared<noopConcurrencyMonitor>());
  return *monitor;
}

ConcurrencyLimiter::ConcurrencyLimiter(std::shared_ptr<AdaptiveLimiter> limit, int max_queue_length,
                                       Duration max_queue_wait, std::shared_ptr<ConcurrencyMonitor> monitor)
    : limit_(std::move(limit)),
      max_queue_length_(max_queue_length),
      max_queue_wait_(max_queue_wait),
      monitor_(monitor ? std::move(monitor) : NewNoopConcurrencyMonitor()),
      key_size_(limit_->Current()) {}

ConcurrencyLimiter::~ConcurrencyLimiter() = default;

std::shared_ptr<ConcurrencyLimiter> NewConcurrencyLimiter(std::shared_ptr<AdaptiveLimiter> limit,
                                                          int max_queue_length, Duration max_queue_wait,
                                                          std::shared_ptr<ConcurrencyMonitor> monitor,
                                                          std::vector<Option> options) {
  auto limiter = std::make_shared<ConcurrencyLimiter>(limit, max_queue_length, max_queue_wait, std::move(monitor));
  // Registered here and not in the constructor, because a weak pointer to the limiter exists only
  // after make_shared. Being weak, it lets the limit outlive the limiter; later updates then do
  // nothing.
  limit->AfterUpdate([weak = std::weak_ptr<ConcurrencyLimiter>(limiter)](int value) {
    if (auto limiter = weak.lock()) limiter->resize(value);
  });
  for (const Option& option : options) option(*limiter);
  return limiter;
}

Option WithGlobalLimit(std::shared_ptr<AdaptiveLimiter> limit, int max_queue_length, Duration max_queue_wait,
                       std::shared_ptr<ConcurrencyMonitor> monitor) {
  // The captures are copies, so the option can be applied after this function has returned. Each
  // application makes its own semaphore and hook.
  return [=](ConcurrencyLimiter& limiter) {
    auto sem = std::make_shared<keyedConcurrencyLimiter>(limit->Current(), max_queue_length,
                                                         monitor ? monitor : NewNoopConcurrencyMonitor(),
                                                         max_queue_wait, nullptr);
    // The global stage needs its own hook, as ConcurrencyLimiter::resize reaches the keyed
    // limiters alone.
    limit->AfterUpdate([weak = std::weak_ptr<keyedConcurrencyLimiter>(sem)](int value) {
      if (auto sem = weak.lock()) sem->resize(value);
    });
    limiter.global_limit_ = limit;
    limiter.global_sem_ = std::move(sem);
  };
}

void ConcurrencyLimiter::resize(int value) {
  // Runs under the limit's mutex: take m_ only to note the new size and
  // collect the keys, and resize outside it. A key created after this
  // section is sized with the new value; one deleted meanwhile is resized
  // to no effect.
  std::vector<std::shared_ptr<keyedConcurrencyLimiter>> keys;
  {
    std::lock_guard lock(m_);
    key_size_ = value;
    keys.reserve(limits_by_key_.size());
    for (const auto& [key, limiter] : limits_by_key_) keys.push_back(limiter);
  }
  for (const auto& limiter : keys) limiter->resize(value);
}

std::shared_ptr<keyedConcurrencyLimiter> ConcurrencyLimiter::getConcurrencyLimit(const std::string& key) {
  std::lock_guard lock(m_);
  auto it = limits_by_key_.find(key);
  if (it == limits_by_key_.end()) {
    // Uses key_size_ and not limit_->Current(): resize waits for m_ with the limit's mutex held,
    // so taking the two in the opposite order here could deadlock.
    it = limits_by_key_
             .emplace(key, std::make_shared<keyedConcurrencyLimiter>(key_size_, max_queue_length_, monitor_,
                                                                     max_queue_wait_, SetWaitTimeoutContext))
             .first;
  }
  // Counted in the same locked section as the lookup, so putConcurrencyLimit cannot erase the
  // entry in between.
  ++it->second->refcount;
  return it->second;
}

void ConcurrencyLimiter::putConcurrencyLimit(const std::string& key) {
  std::lock_guard lock(m_);
  auto it = limits_by_key_.find(key);
  // Either throw means that a put had no matching getConcurrencyLimit.
  if (it == limits_by_key_.end()) throw std::logic_error("semaphore should be in the map");
  if (it->second->refcount <= 0) throw std::logic_error(Sprintf("bad semaphore ref refcount %d", it->second->refcount));
  if (--it->second->refcount == 0) limits_by_key_.erase(it);
}

Result<std::any> ConcurrencyLimiter::Limit(const Context& ctx, const std::string& key, const LimitedFunc& f) {
  auto [span, span_ctx] = tracing::StartSpanIfHasParent(ctx, "limiter.ConcurrencyLimiter.Limit", {{"key", key}});

  // What this call holds, given back in reverse order on every way out,
  // also when f throws.
  struct Held {
    ConcurrencyLimiter& self;
    const Context& ctx;
    const std::string& key;
    trace::Span& span;
    std::shared_ptr<keyedConcurrencyLimiter> key_sem;
    // Each flag is set after its acquire has succeeded, so a failed stage is not released. key_sem
    // is set before, because the reference has to go back even then.
    bool key_slot = false;
    bool global_slot = false;
    ~Held() {
      if (global_slot) release(ctx, *self.global_sem_);
      if (key_slot) release(ctx, *key_sem);
      if (key_sem) self.putConcurrencyLimit(key);
      span.End();
    }
  } held{*this, span_ctx, key, *span, nullptr};

  // A limit of 0 or less switches the stage off. What to release depends on the flags, not on the
  // limit, which may change while f runs.
  if (limit_->Current() > 0) {
    held.key_sem = getConcurrencyLimit(key);
    if (Error err = acquire(span_ctx, *held.key_sem, key)) return std::unexpected(err);
    held.key_slot = true;
  }
  // Taken while the key's slot is held, so one busy key can have no more calls waiting here than
  // it has slots.
  if (global_sem_ && global_limit_->Current() > 0) {
    if (Error err = acquire(span_ctx, *global_sem_, "global")) return std::unexpected(err);
    held.global_slot = true;
  }
  return f();
}

}  // namespace ostrel::limiter
