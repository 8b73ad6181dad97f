/*
 * Lets writers share a repository while a collector takes it alone, with one weighted semaphore
 * per path. Both entry points first take a counted registry entry and then the semaphore; release
 * runs the other way, so an entry stays in the map for as long as its semaphore is held.
 */
#include "internal/git/mvcc/locks.h"

#include <algorithm>

namespace ostrel::mvcc {

namespace {

// A function that runs fn the first time it is called, and then nothing.
std::function<void()> once(std::function<void()> fn) {
  // std::function copies its target, so the flag is shared: copies see one flag, and exchange lets
  // a single caller through even when two threads race.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

constexpr Duration kEvictAfter = 25 * kMillisecond;

}  // namespace

Error weightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  // Registered before mu_ is taken, and so unregistered after it is let
  // go: the callback takes mu_ itself.
  ContextCallback watch = ctx.OnDone([this] {
    // Taking mu_ keeps the notification from falling between a waiter's test of ctx.Done() and its
    // going to sleep, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (Error err = ctx.Err()) return err;
  // A subtraction, since cur_ + n could overflow: with one writer in, cur_ is 1 and a collector's
  // INT64_MAX is one more than what is left.
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return nullptr;
  }
  auto w = std::make_shared<waiter>(waiter{n});
  auto it = waiters_.insert(waiters_.end(), w);
  cv_.wait(lock, [&] { return w->ready || ctx.Done(); });
  // A grant wins over a simultaneous cancellation: notifyWaiters has already charged n and removed
  // the list node, so failing here would leak the weight and erase a dead iterator.
  if (w->ready) return nullptr;
  // Cancelled while still waiting: leave the queue, and let those behind
  // go when this waiter was blocking them.
  const bool front = waiters_.begin() == it;
  waiters_.erase(it);
  if (front && size_ > cur_) notifyWaiters();
  return ctx.Err();
}

bool weightedSemaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return true;
  }
  return false;
}

void weightedSemaphore::Release(int64_t n) {
  std::lock_guard lock(mu_);
  cur_ -= n;
  notifyWaiters();
}

void weightedSemaphore::notifyWaiters() {
  bool granted = false;
  while (!waiters_.empty()) {
    waiter& w = *waiters_.front();
    if (size_ - cur_ < w.n) break;
    cur_ += w.n;
    w.ready = true;
    waiters_.pop_front();
    granted = true;
  }
  // One condition variable serves all waiters, so waking just one could pick a waiter that was not
  // granted.
  if (granted) cv_.notify_all();
}

std::pair<std::shared_ptr<repositoryLock>, std::function<void()>> repositoryLockRegistry::acquire(
    const std::string& path) {
  std::lock_guard lock(mu);
  std::shared_ptr<repositoryLock>& entry = locks[path];
  if (!entry) entry = std::make_shared<repositoryLock>();
  entry->references++;
  return {entry, once([this, path, entry] {
            std::lock_guard l(mu);
            if (--entry->references == 0) {
              auto it = locks.find(path);
              if (it != locks.end() && it->second == entry) locks.erase(it);
            }
          })};
}

size_t repositoryLockRegistry::size() {
  std::lock_guard lock(mu);
  return locks.size();
}

repositoryLockRegistry& repositoryLocks() {
  // Never deleted, so release functions that run during static destruction still find it.
  static repositoryLockRegistry* registry = new repositoryLockRegistry();
  return *registry;
}

Result<std::function<void()>> LockRepositoryForWrite(const Context& ctx, const std::string& repository_path) {
  auto [entry, drop] = repositoryLocks().acquire(repository_path);
  entry->writersWaiting++;
  Error err = entry->sem.Acquire(ctx, 1);
  entry->writersWaiting--;
  if (err) {
    drop();
    return std::unexpected(Errorf("locking repository for write: %w", err));
  }
  return once([entry, drop] {
    entry->sem.Release(1);
    drop();
  });
}

bool CollectionLock::Evicted() const {
  return HeldFor() >= kEvictAfter && lock_->writersWaiting.load() > 0;
}

void CollectionLock::Unlock() {
  // Emptied before the call, so the destructor after an explicit Unlock finds nothing to run.
  if (unlock_) std::exchange(unlock_, nullptr)();
}

std::unique_ptr<CollectionLock> TryLockRepositoryForCollection(const std::string& repository_path) {
  auto [entry, drop] = repositoryLocks().acquire(repository_path);
  if (!entry->sem.TryAcquire(INT64_MAX)) {
    drop();
    return nullptr;
  }
  return std::make_unique<CollectionLock>(entry, once([entry, drop] {
                                            entry->sem.Release(INT64_MAX);
                                            drop();
                                          }));
}

}  // namespace ostrel::mvcc
