#include "internal/limiter/semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::limiter {
namespace {

// Polls until pred holds; fails the test after a minute instead of hanging.
void Eventually(const std::function<bool()>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Callers queued on one semaphore in a known order, recording the order in
// which they are granted.
class Waiters {
 public:
  explicit Waiters(resizableSemaphore& sem) : sem_(sem) {}
  ~Waiters() { threads_.clear(); }

  // Queues caller `id` behind everyone queued so far.
  void Add(int id) {
    const int before = sem_.Waiting();
    threads_.emplace_back([this, id] {
      ASSERT_FALSE(sem_.Acquire(Context()));
      std::lock_guard lock(mu_);
      granted_.push_back(id);
    });
    Eventually([&] { return sem_.Waiting() == before + 1; });
  }

  std::vector<int> Granted() {
    std::lock_guard lock(mu_);
    return granted_;
  }

 private:
  resizableSemaphore& sem_;
  std::mutex mu_;
  std::vector<int> granted_;
  std::vector<std::jthread> threads_;
};

TEST(ResizableSemaphoreTest, GrantsNewestFirstAndPaysLeftoversBackBeforeAdmitting) {
  auto sem = NewResizableSemaphore(1);
  ASSERT_FALSE(sem->Acquire(Context()));
  Waiters waiters(*sem);
  for (int id = 0; id < 5; ++id) waiters.Add(id);

  sem->Release();
  Eventually([&] { return waiters.Granted().size() == 1; });
  EXPECT_EQ(waiters.Granted(), std::vector<int>{4});

  // Growing admits as many as fit, newest first.
  sem->Resize(3);
  Eventually([&] { return waiters.Granted().size() == 3; });
  std::vector<int> granted = waiters.Granted();
  std::sort(granted.begin() + 1, granted.end());
  EXPECT_EQ(granted, (std::vector<int>{4, 2, 3}));
  EXPECT_EQ(sem->Count(), 3);
  EXPECT_EQ(sem->Waiting(), 2);

  // Shrinking interrupts nobody; the excess is paid back before a waiter
  // gets in.
  sem->Resize(1);
  EXPECT_EQ(sem->Count(), 3);
  sem->Release();
  sem->Release();
  EXPECT_EQ(sem->Count(), 1);
  EXPECT_EQ(sem->Waiting(), 2);
  sem->Release();
  Eventually([&] { return waiters.Granted().size() == 4; });
  EXPECT_EQ(waiters.Granted().back(), 1);
  EXPECT_EQ(sem->Count(), 1);

  sem->Release();
  Eventually([&] { return waiters.Granted().size() == 5; });
  sem->Release();
  EXPECT_EQ(sem->Count(), 0);
  EXPECT_EQ(sem->Waiting(), 0);
}

TEST(ResizableSemaphoreTest, ContextEnds) {
  auto [canceled, cancel] = WithCancel(Context());
  cancel();
  auto [expired, stop] = WithTimeout(Context(), Duration(0));
  expired.Wait();

  // An ended context gets no free slot.
  auto sem = NewResizableSemaphore(1);
  EXPECT_EQ(sem->Acquire(canceled), ErrCanceled);
  EXPECT_EQ(sem->Acquire(expired), ErrMaxQueueTime);
  EXPECT_EQ(sem->Count(), 0);

  // A waiter whose context ends leaves the queue; a deadline is a queue
  // timeout.
  ASSERT_FALSE(sem->Acquire(Context()));
  {
    auto [ctx, cancel_waiter] = WithCancel(Context());
    std::jthread waiter([&, ctx = ctx] { EXPECT_EQ(sem->Acquire(ctx), ErrCanceled); });
    Eventually([&] { return sem->Waiting() == 1; });
    cancel_waiter();
  }
  auto [short_ctx, stop_short] = WithTimeout(Context(), kMillisecond);
  EXPECT_EQ(sem->Acquire(short_ctx), ErrMaxQueueTime);
  EXPECT_EQ(sem->Waiting(), 0);
  EXPECT_EQ(sem->Count(), 1);

  // Nothing is left behind: the next release leaves the semaphore empty.
  sem->Release();
  EXPECT_EQ(sem->Count(), 0);
}

TEST(ResizableSemaphoreTest, TryAcquire) {
  auto sem = NewResizableSemaphore(1);
  ASSERT_FALSE(sem->TryAcquire());
  EXPECT_EQ(sem->TryAcquire(), ErrMaxQueueSize);
  sem->Resize(2);
  EXPECT_FALSE(sem->TryAcquire());
  EXPECT_EQ(sem->Count(), 2);
}

}  // namespace
}  // namespace ostrel::limiter
