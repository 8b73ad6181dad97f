/*
 * Exercises the repository lock through its public functions, with real threads where a writer has
 * to block, and the semaphore's queue order on its own. The tests share the process-wide registry,
 * so each uses its own path and must give back its holds before it checks that size() is 0.
 */
#include "internal/git/mvcc/locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace ostrel::mvcc {
namespace {

// The number of writers waiting for path's lock.
int64_t writersWaiting(const std::string& path) {
  // Looking at the count takes a reference too, so drop has to run or the entry would stay in the
  // registry.
  auto [entry, drop] = repositoryLocks().acquire(path);
  const int64_t n = entry->writersWaiting.load();
  drop();
  return n;
}

void waitForWriters(const std::string& path, int64_t n) {
  while (writersWaiting(path) < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(RepositoryLockTest, WritersShareAndKeepCollectorsOut) {
  const std::string path = "/storage/writers-share.git";
  Result<std::function<void()>> a = LockRepositoryForWrite(Context(), path);
  Result<std::function<void()>> b = LockRepositoryForWrite(Context(), path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(TryLockRepositoryForCollection(path), nullptr);
  (*a)();
  (*a)();  // a second release does nothing
  // Writer b still holds its unit. Had the second call of a released again, the semaphore would be
  // free and this would succeed.
  EXPECT_EQ(TryLockRepositoryForCollection(path), nullptr);
  (*b)();
  EXPECT_EQ(repositoryLocks().size(), 0u);

  std::unique_ptr<CollectionLock> lock = TryLockRepositoryForCollection(path);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(TryLockRepositoryForCollection(path), nullptr);
  // The lock returned here is a temporary that is released at the end of the statement, so it adds
  // nothing to the size check below.
  EXPECT_NE(TryLockRepositoryForCollection("/storage/other.git"), nullptr);
  lock->Unlock();
  lock->Unlock();
  EXPECT_EQ(repositoryLocks().size(), 0u);
}

TEST(RepositoryLockTest, WaitingWritersEvictTheCollector) {
  const std::string path = "/storage/evict.git";
  std::unique_ptr<CollectionLock> lock = TryLockRepositoryForCollection(path);
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(lock->Evicted());

  auto writer = std::async(std::launch::async, [&] { return LockRepositoryForWrite(Context(), path); });
  // The count rises before the writer enters Acquire, and it stays up because the collector holds
  // the whole capacity.
  waitForWriters(path, 1);
  // Not before the lock was held for 25 ms.
  while (lock->HeldFor() < 25 * kMillisecond) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(lock->Evicted());

  lock->Unlock();
  Result<std::function<void()>> release = writer.get();
  ASSERT_TRUE(release.has_value());
  // The writer was granted its unit by the collector's Unlock, so the full capacity is no longer
  // available.
  EXPECT_EQ(TryLockRepositoryForCollection(path), nullptr);
  (*release)();
  EXPECT_EQ(repositoryLocks().size(), 0u);
}

TEST(RepositoryLockTest, AWriterGivesUpWithItsContext) {
  const std::string path = "/storage/cancel.git";
  std::unique_ptr<CollectionLock> lock = TryLockRepositoryForCollection(path);
  ASSERT_NE(lock, nullptr);
  auto [ctx, cancel] = WithCancel(Context());
  auto writer = std::async(std::launch::async, [&, ctx = ctx] { return LockRepositoryForWrite(ctx, path); });
  waitForWriters(path, 1);
  cancel();
  Result<std::function<void()>> got = writer.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "locking repository for write: context canceled");
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  // The count must fall on the failure path as well, or later collectors would be evicted for a
  // writer that has gone.
  EXPECT_EQ(writersWaiting(path), 0);
  lock->Unlock();
  EXPECT_EQ(repositoryLocks().size(), 0u);

  // A context that has already ended does not wait at all.
  EXPECT_FALSE(LockRepositoryForWrite(ctx, path).has_value());
}

TEST(WeightedSemaphoreTest, ServesWaitersInArrivalOrder) {
  weightedSemaphore sem(10);
  ASSERT_FALSE(sem.Acquire(Context(), 6));
  // A waiter for 5 blocks one for 1 behind it although 1 would fit.
  auto big = std::async(std::launch::async, [&] { return sem.Acquire(Context(), 5); });
  while (sem.TryAcquire(1)) sem.Release(1);  // until the big waiter queues
  // With 6 of 10 held, 4 are free: the request for 5 waits, and the one for 1 runs into its
  // deadline behind it.
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kMillisecond);
  EXPECT_TRUE(Is(sem.Acquire(ctx, 1), ErrDeadlineExceeded));
  cancel();
  sem.Release(6);
  EXPECT_FALSE(big.get());
  // The release granted the big waiter its 5, so 5 more fill the capacity of 10 and one further
  // unit is refused.
  EXPECT_TRUE(sem.TryAcquire(5));
  EXPECT_FALSE(sem.TryAcquire(1));
}

}  // namespace
}  // namespace ostrel::mvcc
