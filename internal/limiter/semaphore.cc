#include "internal/limiter/semaphore.h"

namespace ostrel::limiter {

namespace {

// The context's error, with a passed deadline reported as a queue timeout.
Error ContextError(const Context& ctx) {
  Error err = ctx.Err();
  if (Is(err, ErrDeadlineExceeded)) return ErrMaxQueueTime;
  return err;
}

}  // namespace

Error resizableSemaphore::Acquire(const Context& ctx) {
  auto w = std::make_shared<waiter>();
  WaiterList::iterator elem;
  {
    std::lock_guard lock(mu_);
    if (FreeLocked()) {
      if (ctx.Done()) return ContextError(ctx);
      ++current_;
      return nullptr;
    }
    waiters_.push_front(w);
    elem = waiters_.begin();
  }

  {
    // The callback runs at once when ctx has already ended, so it is
    // registered before ready_mu is taken; it is unregistered (waiting for
    // it if it runs) after ready_mu has been let go.
    ContextCallback wake = ctx.OnDone([w] {
      std::lock_guard lock(w->ready_mu);
      w->ready_cv.notify_all();
    });
    std::unique_lock lock(w->ready_mu);
    w->ready_cv.wait(lock, [&] { return w->ready || ctx.Done(); });
    if (w->ready) return nullptr;
  }
  return StopWaiter(elem, w, ContextError(ctx));
}

Error resizableSemaphore::StopWaiter(WaiterList::iterator elem, const std::shared_ptr<waiter>& w, Error err) {
  std::lock_guard lock(mu_);
  // A grant that raced with the end of the context wins: the caller holds
  // the slot and releases it as usual.
  if (w->ready) return nullptr;
  const bool was_front = elem == waiters_.begin();
  waiters_.erase(elem);
  if (was_front) NotifyWaitersLocked();
  return err;
}

void resizableSemaphore::NotifyWaitersLocked() {
  while (!waiters_.empty() && FreeLocked()) {
    std::shared_ptr<waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    ++current_;
    {
      std::lock_guard lock(w->ready_mu);
      w->ready = true;
    }
    w->ready_cv.notify_all();
  }
}

int resizableSemaphore::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(current_ + leftover_);
}

int resizableSemaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

void resizableSemaphore::Release() {
  std::lock_guard lock(mu_);
  if (leftover_ > 0) {
    --leftover_;
  } else {
    --current_;
  }
  NotifyWaitersLocked();
}

Error resizableSemaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (!FreeLocked() || !waiters_.empty()) return ErrMaxQueueSize;
  ++current_;
  return nullptr;
}

void resizableSemaphore::Resize(uint64_t new_size) {
  std::lock_guard lock(mu_);
  if (new_size == size_) return;
  size_ = new_size;
  const uint64_t total = current_ + leftover_;
  if (total < new_size) {
    current_ = total;
    leftover_ = 0;
    NotifyWaitersLocked();
  } else {
    current_ = new_size;
    leftover_ = total - new_size;
  }
}

std::unique_ptr<resizableSemaphore> NewResizableSemaphore(uint64_t size) {
  return std::make_unique<resizableSemaphore>(size);
}

}  // namespace ostrel::limiter
