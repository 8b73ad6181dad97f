/*
 * Checks how KeyedRunnerCache shares, forgets, cancels and drains its runs. The tests start
 * callers with std::async and steer them through channels: an operation reports that it has
 * started and then blocks, so a test can add callers, cancel one or drain the cache while the run
 * is known to be going. Polling waiting() tells when a second caller has joined.
 */
#include "internal/git/mvcc/runner_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace ostrel::mvcc {
namespace {

// An operation that counts its runs and blocks until released.
struct gate {
  std::atomic<int> runs{0};
  // One slot of buffer lets a run report its start without a receiver; TrySend drops the value
  // when the slot is full, so later runs don't block here.
  Chan<bool> started{1};
  // Closing it, unlike sending a value, also lets every later run through at once.
  Chan<bool> release;  // closed to let the runs end

  KeyedRunnerCache<std::string>::Operation op(Error result) {
    return [this, result](const Context&) {
      runs++;
      started.TrySend(true);
      release.Recv();
      return result;
    };
  }
};

TEST(KeyedRunnerCacheTest, OverlappingCallsShareOneRun) {
  KeyedRunnerCache<std::string> cache;
  gate g;
  const Error result = NewError("fetch failed");
  auto first = std::async(std::launch::async, [&] { return cache.Run(Context(), "k", g.op(result)); });
  g.started.Recv();
  // This caller's own operation would return success, so getting the first one's error below
  // proves that it joined the run.
  auto second = std::async(std::launch::async, [&] { return cache.Run(Context(), "k", g.op(nullptr)); });
  // A run of another key is independent.
  EXPECT_FALSE(cache.Run(Context(), "other", [](const Context&) { return Error(); }));
  while (cache.waiting("k") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g.release.Close();
  EXPECT_EQ(first.get(), result);
  EXPECT_EQ(second.get(), result);
  EXPECT_EQ(g.runs, 1);

  // Later calls run again: results are not kept.
  EXPECT_EQ(cache.Run(Context(), "k", g.op(nullptr)), Error());
  // The call before this one succeeded and its only waiter has left, which forgets the entry; this
  // call therefore starts the third run.
  EXPECT_EQ(cache.Run(Context(), "k", g.op(nullptr)), Error());
  EXPECT_EQ(g.runs, 3);
}

TEST(KeyedRunnerCacheTest, AWaiterThatGivesUpLeavesTheRunToOthers) {
  KeyedRunnerCache<std::string> cache;
  gate g;
  std::atomic<bool> run_cancelled{false};
  auto op = [&](const Context& ctx) {
    g.runs++;
    g.started.TrySend(true);
    g.release.Recv();
    // Sampled after the release, and so after the first caller's cancel, to show that the run's
    // context did not inherit it.
    run_cancelled = ctx.Done();
    return Error();
  };
  auto [ctx, cancel] = WithCancel(Context());
  auto impatient = std::async(std::launch::async, [&, ctx = ctx] { return cache.Run(ctx, "k", op); });
  g.started.Recv();
  auto patient = std::async(std::launch::async, [&] { return cache.Run(Context(), "k", op); });
  while (cache.waiting("k") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Both callers are counted by now, so the one that leaves is not the last and the run still has
  // a waiter.
  cancel();
  Error err = impatient.get();
  EXPECT_TRUE(Is(err, ErrTimeoutWaitingOnFetch));
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(err.Message(), "keyed-runner-cache: timeout waiting on fetch: context canceled");

  g.release.Close();
  EXPECT_FALSE(patient.get());
  EXPECT_FALSE(run_cancelled);
  EXPECT_EQ(g.runs, 1);
}

TEST(KeyedRunnerCacheTest, ACrashIsTheRunsResult) {
  KeyedRunnerCache<std::string> cache;
  // A plain int is enough: the runs follow one another, and each Run returns only after its
  // operation has ended.
  int runs = 0;
  auto crash = [&](const Context&) -> Error {
    runs++;
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(cache.Run(Context(), "k", crash).Message(), "KeyedRunnerCache.run: panic recovered: boom");
  EXPECT_EQ(cache.Run(Context(), "k", crash).Message(), "KeyedRunnerCache.run: panic recovered: boom");
  EXPECT_EQ(runs, 2);
}

TEST(KeyedRunnerCacheTest, RunsUnderTheirOwnBoundedContext) {
  KeyedRunnerCache<std::string> cache;
  // The caller's limit of one second must not reach the run, whose own deadline lies three hours
  // ahead. A little of that has passed when it is checked, hence the range from 2 h 59 min to 3 h.
  auto [caller, cancel] = WithTimeout(Context(), kSecond);
  std::optional<TimePoint> deadline;
  ASSERT_FALSE(cache.Run(caller, "k", [&](const Context& ctx) {
    deadline = ctx.Deadline();
    return Error();
  }));
  cancel();
  ASSERT_TRUE(deadline.has_value());
  const Duration left(*deadline - Clock::now());
  EXPECT_GT(left, kRunnerCacheRunTimeout - kMinute);
  EXPECT_LE(left, kRunnerCacheRunTimeout);
}

TEST(KeyedRunnerCacheTest, DrainCancelsRunsAndForgetsThem) {
  KeyedRunnerCache<std::string> cache;
  Chan<bool> started(1);
  auto op = [&](const Context& ctx) {
    started.TrySend(true);
    ctx.Wait();
    return NewError("run ended: " + ctx.Err().Message());
  };
  auto waiter = std::async(std::launch::async, [&] { return cache.Run(Context(), "k", op); });
  started.Recv();
  cache.Drain();
  // The waiter gets the run's own error, not ErrTimeoutWaitingOnFetch: Drain ends the run's
  // context, not the caller's.
  EXPECT_EQ(waiter.get().Message(), "run ended: context canceled");

  // A new run starts afresh.
  EXPECT_FALSE(cache.Run(Context(), "k", [](const Context&) { return Error(); }));
}

TEST(KeyedRunnerCacheTest, NoRunOutlivesTheCache) {
  auto cache = std::make_unique<KeyedRunnerCache<std::string>>();
  Chan<bool> started(1);
  std::atomic<bool> ended{false};
  auto owned = std::make_shared<int>(0);
  // Expires only when the operation that owns the int has been destroyed, so it shows whether the
  // run has let go of its captures.
  const std::weak_ptr<int> held = owned;
  auto [ctx, cancel] = WithCancel(Context());
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return cache->Run(ctx, "k", [&, owned = std::move(owned)](const Context& run_ctx) {
      started.TrySend(true);
      run_ctx.Wait();
      // Slow to stop: still running well after its last caller left.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
      return Error();
    });
  });
  started.Recv();
  // Ends only the caller's wait. The run stays blocked on its own context until the cache's
  // destructor drains it.
  cancel();
  EXPECT_TRUE(Is(waiter.get(), ErrTimeoutWaitingOnFetch));

  // The waiter has returned from Run by now, so no caller still uses the cache while it is
  // destroyed.
  cache.reset();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace ostrel::mvcc
