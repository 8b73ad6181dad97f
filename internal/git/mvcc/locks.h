// Per-repository locks between MVCC writers and the garbage collector.
//
// Writers (writer caches) share a repository's lock for their whole
// lifetime; the collector takes it exclusively, never queues for it (it
// tries, and polls), and gives way as soon as writers wait. The lock is a
// weighted semaphore of capacity 2^63 - 1: a writer takes 1, the collector
// all of it. Waiters are served in arrival order, and a try fails while
// anybody waits, so a polling collector cannot hold writers up.
//
// One registry serves the whole process; it holds an entry only while
// somebody holds or waits for the repository's lock. Repositories are keyed
// by their directory (storage root joined with the relative path, cleaned):
// every user must pass that same form.
//
// Thread safety: every function may be called from any thread.
#ifndef OSTREL_INTERNAL_GIT_MVCC_LOCKS_H_
#define OSTREL_INTERNAL_GIT_MVCC_LOCKS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace ostrel::mvcc {

// A semaphore whose holders take any weight up to its capacity. Acquire
// waits in arrival order: a waiter that does not fit blocks those behind
// it.
class weightedSemaphore {
 public:
  explicit weightedSemaphore(int64_t size) : size_(size) {}

  // Takes n, waiting until it is granted or ctx ends (ctx's error; nothing
  // is held then).
  Error Acquire(const Context& ctx, int64_t n);
  // Takes n when that is possible now and nobody waits.
  bool TryAcquire(int64_t n);
  void Release(int64_t n);

 private:
  struct waiter {
    int64_t n;
    bool ready = false;
  };
  // Grants the waiters at the front that fit; under mu_.
  void notifyWaiters();

  const int64_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t cur_ = 0;
  std::list<std::shared_ptr<waiter>> waiters_;
};

// The lock of one repository.
struct repositoryLock {
  weightedSemaphore sem{INT64_MAX};
  // Writers currently waiting for sem; read by collectors without mu.
  std::atomic<int64_t> writersWaiting{0};
  // Users holding this entry; guarded by the registry's mu.
  int references = 0;
};

class repositoryLockRegistry {
 public:
  // The entry of the repository at path (made when missing) and a function,
  // acting once, that gives it back.
  std::pair<std::shared_ptr<repositoryLock>, std::function<void()>> acquire(const std::string& path);
  // The number of entries held; for tests.
  size_t size();

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<repositoryLock>> locks;
};

// The process's registry.
repositoryLockRegistry& repositoryLocks();

// Shares the repository's lock with other writers, waiting while a
// collector holds it; a function (acting once) releases it. Failure:
// "locking repository for write: %w" around ctx's error.
Result<std::function<void()>> LockRepositoryForWrite(const Context& ctx, const std::string& repository_path);

// A collector's exclusive hold of a repository's lock, released by Unlock
// or on destruction.
class CollectionLock {
 public:
  CollectionLock(std::shared_ptr<repositoryLock> lock, std::function<void()> unlock)
      : lock_(std::move(lock)), acquiredAt_(Clock::now()), unlock_(std::move(unlock)) {}
  ~CollectionLock() { Unlock(); }
  CollectionLock(const CollectionLock&) = delete;
  CollectionLock& operator=(const CollectionLock&) = delete;

  // The time since the lock was taken.
  Duration HeldFor() const { return Duration(Clock::now() - acquiredAt_); }
  // Whether the collector must give way: held for at least 25 ms while
  // writers wait.
  bool Evicted() const;
  // Releases the lock; acts once.
  void Unlock();

 private:
  std::shared_ptr<repositoryLock> lock_;
  TimePoint acquiredAt_;
  std::function<void()> unlock_;
};

// Takes the repository's lock exclusively when nobody holds it or waits for
// it; nullptr otherwise. Never waits.
std::unique_ptr<CollectionLock> TryLockRepositoryForCollection(const std::string& repository_path);

}  // namespace ostrel::mvcc

#endif  // OSTREL_INTERNAL_GIT_MVCC_LOCKS_H_
