/*
 * Runs small tasks through a group to check waiting, error collection, cancellation and the slot
 * limit. The tasks report through locals captured by reference, which is sound because Wait or the
 * destructor joins the threads before those locals are read for the verdict or go away.
 */
#include "internal/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/context.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that should end early through a cancel: if the cancel never comes, the
// test fails after five seconds and does not hang.
constexpr Duration kLongWait = 5 * kSecond;

TEST(TaskGroupTest, WaitsForEveryTask) {
  TaskGroup g(Context{});
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    g.Go([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
      return Error();
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(done.load(), 8);
  // Wait ends the group's context, without a failure as its cause.
  EXPECT_EQ(g.context().Err(), ErrCanceled);
  EXPECT_EQ(Cause(g.context()), ErrCanceled);
}

TEST(TaskGroupTest, FirstErrorCancelsTheOthers) {
  TaskGroup g(Context{});
  const Error first = NewError("first");
  const Error second = NewError("second");
  std::atomic<bool> saw_cancel{false};
  g.Go([&] {
    // Fails only after its sibling has failed.
    const bool done = g.context().WaitFor(kLongWait);
    saw_cancel = done;
    return second;
  });
  // This failure cancels the context the first task waits on, so "second" is always the later
  // error unless that wait times out.
  g.Go([&] { return first; });
  EXPECT_EQ(g.Wait(), first);
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(g.context().Err(), ErrCanceled);
  EXPECT_EQ(Cause(g.context()), first);
}

TEST(TaskGroupTest, ParentCancelReachesTasks) {
  auto [parent, cancel] = WithCancel(Context());
  TaskGroup g(parent);
  g.Go([&] {
    g.context().WaitFor(kLongWait);
    // The task returns the context's own error, so Wait yields ErrCanceled only if the parent's
    // cancel got through.
    return g.context().Err();
  });
  cancel();
  EXPECT_EQ(g.Wait(), ErrCanceled);
}

TEST(TaskGroupTest, WithoutParentOnlyCollectsTheError) {
  TaskGroup g;
  const Error boom = NewError("boom");
  g.Go([&] { return boom; });
  g.Go([] { return Error(); });
  EXPECT_EQ(g.Wait(), boom);
  // A default-constructed group has no cancel function, so neither the failure nor Wait ends its
  // context.
  EXPECT_FALSE(g.context().Done());
}

TEST(TaskGroupTest, LimitBoundsConcurrency) {
  for (int limit : {1, 3}) {
    TaskGroup g(Context{});
    g.SetLimit(limit);
    std::atomic<int> active{0}, max_active{0}, ran{0};
    for (int i = 0; i < 12; ++i) {
      g.Go([&] {
        const int now = ++active;
        int seen = max_active.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now 2 and seen
        // 1, if another task has stored 3 meanwhile, seen becomes 3 and the loop stops.
        while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
        }
        // Holding the slot for a moment gives tasks a chance to overlap, without which the maximum
        // would say little.
        std::this_thread::sleep_for(2ms);
        --active;
        ++ran;
        return Error();
      });
    }
    EXPECT_FALSE(g.Wait());
    EXPECT_EQ(ran.load(), 12);
    EXPECT_LE(max_active.load(), limit);
    EXPECT_GE(max_active.load(), 1);
  }
}

TEST(TaskGroupTest, TryGoNeedsAFreeSlot) {
  TaskGroup g(Context{});
  g.SetLimit(1);
  auto [release, do_release] = WithCancel(Context());
  ASSERT_TRUE(g.TryGo([&] {
    // Keeps the only slot taken until do_release is called, so the next TryGo has to be refused.
    release.WaitFor(kLongWait);
    return Error();
  }));
  // A plain bool is enough: it is read only after Wait has joined any thread that could write it.
  bool ran = false;
  EXPECT_FALSE(g.TryGo([&] {
    ran = true;
    return Error();
  }));
  do_release();
  EXPECT_FALSE(g.Wait());
  EXPECT_FALSE(ran);
  // A task gives its slot back before its thread ends, so after Wait the slot is free and the
  // group can be used again.
  EXPECT_TRUE(g.TryGo([&] {
    ran = true;
    return Error();
  }));
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(ran);
}

TEST(TaskGroupTest, WaitIncludesTasksStartedByTasks) {
  TaskGroup g(Context{});
  std::atomic<bool> inner_done{false};
  g.Go([&] {
    // The inner task is registered before the outer one returns, so Wait finds it on a later pass
    // even though it outlasts the outer task.
    g.Go([&] {
      std::this_thread::sleep_for(20ms);
      inner_done = true;
      return NewError("inner");
    });
    return Error();
  });
  const Error err = g.Wait();
  EXPECT_TRUE(inner_done.load());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "inner");
}

TEST(TaskGroupTest, DestructorWaits) {
  // Declared outside the block so that it outlives the group and can be read after the destructor.
  std::atomic<bool> done{false};
  {
    TaskGroup g(Context{});
    g.Go([&] {
      std::this_thread::sleep_for(20ms);
      done = true;
      return Error();
    });
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace ostrel
