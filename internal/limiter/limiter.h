// Concurrency limiters: how many callers may run a piece of work at once.
//
// Work is identified by a key chosen by the caller (such as a repository's
// relative path). Each key in use gets its own slots and its own bounded
// queue; an optional global stage bounds all keys of one limiter together.
// A caller that finds no free slot waits, newest first (see semaphore.h); a
// caller that finds the queue full, or waits longer than allowed, is
// rejected with a ResourceExhausted structured error carrying a LimitError
// detail. The number of slots comes from an AdaptiveLimit: when it changes,
// every semaphore that depends on it is resized at once, waiters included.
//
// Every admission step is reported to a ConcurrencyMonitor, in this order
// for one stage: Queued, Dequeued, then Enter and later Exit, or Dropped.
//
// Thread safety: Limit may be called from any number of threads at once.
// Locks, outermost first: a limit's mutex (held while its update hooks
// run), the limiter's key map, a semaphore's mutex.
#ifndef OSTREL_INTERNAL_LIMITER_LIMITER_H_
#define OSTREL_INTERNAL_LIMITER_LIMITER_H_

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/limiter/adaptive_limit.h"
#include "internal/limiter/semaphore.h"

namespace ostrel::limiter {

// Why a caller was dropped, as reported to Dropped.
inline constexpr std::string_view kReasonMaxSize = "max_size";
inline constexpr std::string_view kReasonMaxTime = "max_time";
inline constexpr std::string_view kReasonOther = "other";

// Receives the admission steps of a limiter. Called from every caller's
// thread at once.
class ConcurrencyMonitor {
 public:
  virtual ~ConcurrencyMonitor() = default;
  // The caller left the queue, granted or not.
  virtual void Dequeued(const Context& ctx) = 0;
  // The caller was rejected; reason is one of the kReason... texts.
  virtual void Dropped(const Context& ctx, const std::string& key, int queue_length, int in_progress,
                       Duration time_waited, std::string_view reason) = 0;
  // The caller got its slot.
  virtual void Enter(const Context& ctx, int in_progress, Duration time_waited) = 0;
  // The caller gave its slot back.
  virtual void Exit(const Context& ctx) = 0;
  // The caller holds a queue token and starts waiting; the length counts it.
  virtual void Queued(const Context& ctx, const std::string& key, int queue_length) = 0;
};

// A monitor that does nothing.
std::shared_ptr<ConcurrencyMonitor> NewNoopConcurrencyMonitor();

// The work a limiter admits: an opaque value or an error.
using LimitedFunc = std::function<Result<std::any>()>;

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Runs f once the caller holds its slots and returns what f returns, or
  // returns the error that rejected the caller without running f. ctx
  // governs the wait only.
  virtual Result<std::any> Limit(const Context& ctx, const std::string& key, const LimitedFunc& f) = 0;
};

class keyedConcurrencyLimiter;
class ConcurrencyLimiter;

// Applied to a new limiter at construction.
using Option = std::function<void(ConcurrencyLimiter&)>;

class ConcurrencyLimiter final : public Limiter {
 public:
  // Use NewConcurrencyLimiter.
  ConcurrencyLimiter(std::shared_ptr<AdaptiveLimiter> limit, int max_queue_length, Duration max_queue_wait,
                     std::shared_ptr<ConcurrencyMonitor> monitor);
  ~ConcurrencyLimiter() override;

  Result<std::any> Limit(const Context& ctx, const std::string& key, const LimitedFunc& f) override;

  // When set, and the wait is bounded, the wait for a per-key slot uses the
  // context this returns instead of a timeout derived from the caller's.
  // Set it before the first call.
  std::function<Context()> SetWaitTimeoutContext;

 private:
  friend std::shared_ptr<ConcurrencyLimiter> NewConcurrencyLimiter(std::shared_ptr<AdaptiveLimiter>, int, Duration,
                                                                   std::shared_ptr<ConcurrencyMonitor>,
                                                                   std::vector<Option>);
  friend Option WithGlobalLimit(std::shared_ptr<AdaptiveLimiter>, int, Duration,
                                std::shared_ptr<ConcurrencyMonitor>);

  std::shared_ptr<keyedConcurrencyLimiter> getConcurrencyLimit(const std::string& key);
  void putConcurrencyLimit(const std::string& key);
  // The update hook of limit_.
  void resize(int value);

  const std::shared_ptr<AdaptiveLimiter> limit_;
  const int max_queue_length_;
  const Duration max_queue_wait_;
  const std::shared_ptr<ConcurrencyMonitor> monitor_;

  std::shared_ptr<AdaptiveLimiter> global_limit_;
  std::shared_ptr<keyedConcurrencyLimiter> global_sem_;

  std::mutex m_;
  // The value of limit_ that new keys are sized from. Kept here, under m_,
  // so that a new key never reads limit_ while holding m_ (the resize hook
  // takes m_ inside the limit's mutex).
  int key_size_;
  std::map<std::string, std::shared_ptr<keyedConcurrencyLimiter>, std::less<>> limits_by_key_;
};

// A limiter whose keys get limit's current value in slots and, when
// max_queue_length > 0, room for that many more callers in their queue
// (0 or less: no queue bound). A caller waits at most max_queue_wait for a
// slot (0: no bound of its own). A null monitor stands for the no-op one.
// Registers a hook on limit that resizes every key's semaphores.
std::shared_ptr<ConcurrencyLimiter> NewConcurrencyLimiter(std::shared_ptr<AdaptiveLimiter> limit,
                                                          int max_queue_length, Duration max_queue_wait,
                                                          std::shared_ptr<ConcurrencyMonitor> monitor,
                                                          std::vector<Option> options = {});

// Adds the global stage: one pool of limit's current value in slots shared
// by every key, with its own queue bound, wait bound and monitor, resized
// by a hook on limit. A limit whose current value is 0 or less bounds
// nothing, as for keys.
Option WithGlobalLimit(std::shared_ptr<AdaptiveLimiter> limit, int max_queue_length, Duration max_queue_wait,
                       std::shared_ptr<ConcurrencyMonitor> monitor);

}  // namespace ostrel::limiter

#endif  // OSTREL_INTERNAL_LIMITER_LIMITER_H_
