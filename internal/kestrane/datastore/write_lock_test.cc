// The no-op write lock manager grants concurrently.
#include "internal/kestrane/datastore/write_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::kestrane::datastore {
namespace {

TEST(NoopWriteLockManagerTest, GrantsEveryLockConcurrently) {
  NoopWriteLockManager manager;
  std::vector<RepoLock> held(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < held.size(); ++i) {
    threads.emplace_back([&, i] {
      auto lock = manager.Lock(Context::Background(), "vs", "repo", 5);
      ASSERT_TRUE(lock.has_value());
      held[i] = *lock;
    });
  }
  for (auto& t : threads) t.join();
  // Every one is held at the same time; renewing and releasing never fail.
  for (RepoLock& lock : held) {
    EXPECT_FALSE(lock.Renew(Context::Background()));
    EXPECT_FALSE(lock.Unlock());
  }
  EXPECT_EQ(repoLockID("vs", "a/b.git"), "vs|a/b.git");
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
