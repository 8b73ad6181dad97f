// The resizable semaphore behind every concurrency stage of a limiter.
//
// A semaphore hands out up to `size` slots. Callers that find none free
// wait in a list and are granted slots newest first (last in, first out):
// under overload the callers that have waited longest are the likeliest to
// have given up already, so serving the newest keeps the served ones
// useful. The size can change at any time: growing wakes waiters as far as
// the new room allows; shrinking interrupts nobody, and the holders above
// the new size ("leftover") are paid back by the next releases before any
// waiter is admitted.
//
// Thread safety: every operation may be called from any thread; each takes
// the semaphore's mutex, and only Acquire blocks, outside it.
#ifndef OSTREL_INTERNAL_LIMITER_SEMAPHORE_H_
#define OSTREL_INTERNAL_LIMITER_SEMAPHORE_H_

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::limiter {

// A caller found the queue full.
inline const Error ErrMaxQueueSize = NewError("maximum queue size reached");
// A caller waited for a slot longer than allowed.
inline const Error ErrMaxQueueTime = NewError("maximum time in concurrency queue reached");

// The slots of one concurrency stage or queue.
class semaphorer {  // NOLINT: the name the limiter knows it by.
 public:
  virtual ~semaphorer() = default;
  // Takes a slot, waiting as long as ctx runs. Fails with ErrMaxQueueTime
  // when ctx ends by its deadline, with ctx's error otherwise.
  virtual Error Acquire(const Context& ctx) = 0;
  // Slots held, including those above a shrunken size.
  virtual int Count() const = 0;
  virtual void Release() = 0;
  // Takes a slot without waiting, or fails with ErrMaxQueueSize.
  virtual Error TryAcquire() = 0;
};

class resizableSemaphore final : public semaphorer {  // NOLINT: see semaphorer.
 public:
  explicit resizableSemaphore(uint64_t size) : size_(size) {}

  Error Acquire(const Context& ctx) override;
  int Count() const override;
  void Release() override;
  // Fails when no slot is free or when anyone waits on this semaphore.
  Error TryAcquire() override;
  void Resize(uint64_t new_size);
  // How many callers wait for a slot; for tests and diagnostics.
  int Waiting() const;

 private:
  struct waiter {
    // Set, under the semaphore's mutex and then ready_mu, when the waiter
    // has been granted its slot.
    bool ready = false;
    std::mutex ready_mu;
    std::condition_variable ready_cv;
  };
  using WaiterList = std::list<std::shared_ptr<waiter>>;

  bool FreeLocked() const { return current_ + leftover_ < size_; }
  void NotifyWaitersLocked();
  Error StopWaiter(WaiterList::iterator elem, const std::shared_ptr<waiter>& w, Error err);

  mutable std::mutex mu_;
  uint64_t current_ = 0;   // slots handed out and counted against size_
  uint64_t leftover_ = 0;  // holders above size_ after a shrink
  uint64_t size_;
  WaiterList waiters_;  // the most recently queued at the front
};

// A semaphore of the given size with nothing held and nobody waiting.
std::unique_ptr<resizableSemaphore> NewResizableSemaphore(uint64_t size);

}  // namespace ostrel::limiter

#endif  // OSTREL_INTERNAL_LIMITER_SEMAPHORE_H_
