/*
 * Checks the context tree from several sides: who ends when a context is cancelled, with which
 * error and cause, and which values stay visible. Deadline tests use short timeouts with generous
 * waits, so a slow machine delays them without failing them. The OnDone tests look at how often
 * and on which thread a callback runs, and at what stopping it promises. The death tests at the
 * end run in a child process, because they exit while another thread still uses contexts.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A bound for waits that must end: generous, so that a slow machine does not
// fail the test; reaching it means the behaviour under test is broken.
constexpr Duration kLongWait = 5 * kSecond;

// Two keys of the same type, so that a look-up that went by type instead of by address would be
// caught.
const ContextKey<std::string> kUserKey{"user"};
const ContextKey<std::string> kOtherKey{"other"};
const ContextKey<int> kDepthKey{"depth"};

// Waits until pred holds, up to kLongWait.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto end = Clock::now() + kLongWait.ToChrono();
  // The predicate is tried before the clock, so a condition that already holds succeeds without
  // sleeping.
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(Cause(bg));
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.CanBeCanceled());
  EXPECT_FALSE(WithValue(bg, kUserKey, std::string("x")).CanBeCanceled());
  EXPECT_EQ(bg.Value(kUserKey), nullptr);
  // With nothing to wait on this only sleeps for the given time, and false reports that the
  // context did not end.
  EXPECT_FALSE(bg.WaitFor(10 * kMillisecond));
  bool called = false;
  ContextCallback cb = bg.OnDone([&] { called = true; });
  // The background context hands out an empty handle, so there is nothing to unregister.
  EXPECT_FALSE(cb.Stop());
  EXPECT_FALSE(called);
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [root, cancel_root] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(root);
  // Has no cancel state of its own but shares that of child, so it ends with child and passes the
  // cancellation on to grandchild.
  const Context valued = WithValue(child, kDepthKey, 2);
  auto [grandchild, cancel_grandchild] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_child();
  for (const Context& c : {child, valued, grandchild}) {
    EXPECT_TRUE(c.Done());
    EXPECT_EQ(c.Err(), ErrCanceled);
    EXPECT_EQ(c.Err().Message(), "context canceled");
    EXPECT_TRUE(c.WaitFor(kLongWait));
  }
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(sibling.WaitFor(10 * kMillisecond));

  cancel_root();
  EXPECT_EQ(root.Err(), ErrCanceled);
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  cancel_root();  // no effect the second time
  EXPECT_EQ(root.Err(), ErrCanceled);
}

// A parent that has ended no longer visits its children, so a new child has to take over the error
// and the cause while it is being made. The one-hour timeout plays no part, because that context
// is done before a timer would be set.
TEST(ContextTest, ChildOfDoneParentStartsDone) {
  auto [parent, cancel] = WithCancelCause(Context());
  const Error why = NewError("shutting down");
  cancel(why);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(Cause(child), why);
  auto [timed, cancel_timed] = WithTimeout(parent, kHour);
  EXPECT_EQ(timed.Err(), ErrCanceled);
  EXPECT_EQ(Cause(timed), why);
}

TEST(ContextTest, ManyChildrenComeAndGo) {
  auto [parent, cancel] = WithCancel(Context());
  std::vector<Context> kept;
  // Of 100 children 34 are kept, 33 are cancelled and 33 are just dropped. That is enough for the
  // parent to sweep its list of expired children several times, and the sweeps must not lose a
  // live one.
  for (int i = 0; i < 100; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    if (i % 3 == 0) {
      kept.push_back(child);
    } else if (i % 3 == 1) {
      cancel_child();
    }
  }
  cancel();
  for (const Context& c : kept) EXPECT_EQ(c.Err(), ErrCanceled);
}

TEST(ContextTest, DeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context(), 30 * kMillisecond);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The child takes over the deadline for reporting only; its end comes from ctx.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(kLongWait));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_EQ(Cause(ctx), ErrDeadlineExceeded);
  // Needs a wait of its own: ctx wakes its waiters before it cancels its children, so the child
  // may still be running when the wait above returns.
  EXPECT_TRUE(child.WaitFor(kLongWait));
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  cancel();  // too late to change the error
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, DeadlineInThePastIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  // A zero timeout gives a deadline of now. Since a deadline equal to the current time counts as
  // passed, the context is done on return without the timer.
  auto [zero, cancel_zero] = WithTimeout(Context(), Duration());
  EXPECT_EQ(zero.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kMillisecond);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  {
    // A context dropped before its deadline is no trouble to the timer.
    auto [dropped, cancel_dropped] = WithTimeout(Context(), 10 * kMillisecond);
  }
  // Sleeps past both deadlines, 20 ms and 10 ms, so a timer entry left behind would have fired by
  // now.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(ContextTest, DeadlinesOnlyGetEarlier) {
  auto [parent, cancel_parent] = WithTimeout(Context(), 30 * kMillisecond);
  // An hour is later than the parent's 30 ms, so the parent's deadline is kept and no second timer
  // entry is made.
  auto [later, cancel_later] = WithTimeout(parent, kHour);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  auto [earlier, cancel_earlier] = WithDeadline(parent, *parent.Deadline() - 1ms);
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());

  EXPECT_TRUE(later.WaitFor(kLongWait));
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
  // Needs no wait: the timer handles entries in order of deadline, so this one ended before the
  // parent whose end was just awaited.
  EXPECT_EQ(earlier.Err(), ErrDeadlineExceeded);

  // A timer for an earlier deadline scheduled after a later one still fires.
  auto [slow, cancel_slow] = WithTimeout(Context(), kHour);
  // The timer thread may be asleep for the one-hour entry by now, so adding this one has to wake
  // it.
  auto [fast, cancel_fast] = WithTimeout(Context(), 20 * kMillisecond);
  EXPECT_TRUE(fast.WaitFor(kLongWait));
  EXPECT_FALSE(slow.Done());
}

TEST(ContextTest, Values) {
  const Context alice = WithValue(Context(), kUserKey, std::string("alice"));
  auto [cancellable, cancel] = WithCancel(alice);
  const Context depth = WithValue(cancellable, kDepthKey, 1);
  // Look-ups from here go from bob through depth and cancellable to alice.
  const Context bob = WithValue(depth, kUserKey, std::string("bob"));

  ASSERT_NE(depth.Value(kUserKey), nullptr);
  EXPECT_EQ(*depth.Value(kUserKey), "alice");
  EXPECT_EQ(*depth.Value(kDepthKey), 1);
  // The nearest value for a key shadows the ones above it.
  EXPECT_EQ(*bob.Value(kUserKey), "bob");
  // Adding a value makes a new node below and changes nothing in the contexts above.
  EXPECT_EQ(*alice.Value(kUserKey), "alice");
  // Keys are told apart by identity, not by type.
  EXPECT_EQ(bob.Value(kOtherKey), nullptr);
  EXPECT_EQ(alice.Value(kDepthKey), nullptr);

  // A value context shares its parent's cancellation.
  cancel();
  EXPECT_EQ(bob.Err(), ErrCanceled);
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = WithTimeout(WithValue(Context(), kUserKey, std::string("alice")), kHour);
  const Context detached = WithoutCancel(parent);
  // Its parent has no cancel state, so child starts a cancellation tree of its own and is out of
  // reach of the cancel below.
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(Cause(detached));
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(detached.CanBeCanceled());
  EXPECT_TRUE(parent.CanBeCanceled());
  EXPECT_TRUE(WithValue(child, kUserKey, std::string("x")).CanBeCanceled());
  EXPECT_FALSE(child.Done());
  ASSERT_NE(child.Value(kUserKey), nullptr);
  EXPECT_EQ(*child.Value(kUserKey), "alice");
  cancel_child();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_FALSE(detached.Done());
}

TEST(ContextTest, Cause) {
  const Error why = NewError("quota exceeded");
  auto [ctx, cancel] = WithCancelCause(Context());
  auto [child, cancel_child] = WithCancel(ctx);
  const Context valued = WithValue(child, kDepthKey, 1);
  // There is no cause until the context is done.
  EXPECT_FALSE(Cause(ctx));
  cancel(why);
  cancel(NewError("later"));  // the first cause stays
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(Cause(ctx), why);
  EXPECT_EQ(Cause(child), why);
  EXPECT_EQ(Cause(valued), why);

  auto [plain, cancel_plain] = WithCancelCause(Context());
  // An empty cause is replaced by the error itself, so Cause and Err agree.
  cancel_plain(Error());
  EXPECT_EQ(Cause(plain), ErrCanceled);

  // A child cancelled on its own keeps its own cause.
  auto [parent2, cancel2] = WithCancelCause(Context());
  auto [child2, cancel_child2] = WithCancel(parent2);
  // Cancelled before its parent, so the later cancellation with `why` finds it done and changes
  // nothing.
  cancel_child2();
  cancel2(why);
  EXPECT_EQ(Cause(child2), ErrCanceled);
}

TEST(ContextTest, WaitReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = WithCancel(Context());
  // The thread gets its own copy of the cancel function. The sleep makes it likely that Wait is
  // already blocking, but the test also holds if the cancellation comes first.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  canceller.join();
}

TEST(OnDoneTest, CalledOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(ctx);
  const Context valued = WithValue(child, kDepthKey, 1);
  // Plain ints are enough, because callbacks run on the thread that cancels, which is this one.
  int calls = 0, child_calls = 0;
  ContextCallback cb = ctx.OnDone([&] { ++calls; });
  // Registered through a value context, the callback lands in child's state and runs when the
  // cancellation of ctx gets there.
  ContextCallback child_cb = valued.OnDone([&] { ++child_calls; });
  EXPECT_EQ(calls, 0);
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(child_calls, 1);
  EXPECT_FALSE(cb.Stop());  // it has run
}

TEST(OnDoneTest, CalledAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  int calls = 0;
  std::thread::id thread;
  // The callback runs inside OnDone, before the handle exists, which is why the thread recorded is
  // the caller's.
  ContextCallback cb = ctx.OnDone([&] {
    ++calls;
    thread = std::this_thread::get_id();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(OnDoneTest, NotCalledAfterStopOrDestruction) {
  auto [ctx, cancel] = WithCancel(Context());
  int stopped = 0, destroyed = 0, moved = 0;
  ContextCallback cb = ctx.OnDone([&] { ++stopped; });
  EXPECT_TRUE(cb.Stop());
  // The first Stop emptied the handle, so this one has nothing to remove.
  EXPECT_FALSE(cb.Stop());
  { ContextCallback scoped = ctx.OnDone([&] { ++destroyed; }); }
  ContextCallback target;
  {
    ContextCallback source = ctx.OnDone([&] { ++moved; });
    // The move leaves source empty, so its destructor at the end of the block does not unregister
    // the callback.
    target = std::move(source);
  }
  cancel();
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(moved, 1);  // the moved-to handle still holds it
}

TEST(OnDoneTest, CalledWhenDeadlinePasses) {
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kMillisecond);
  // Atomic because the callback runs on the timer thread while this one polls. It is declared
  // before the handle, so the handle goes first and waits for a running callback.
  std::atomic<int> calls{0};
  ContextCallback cb = ctx.OnDone([&] { ++calls; });
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
}

TEST(OnDoneTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> started{false}, finished{false};
  ContextCallback cb = ctx.OnDone([&] {
    started = true;
    // Keeps the callback busy long enough for Stop to be called in the middle of it. A Stop that
    // did not wait would return with `finished` still false.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_FALSE(cb.Stop());
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(OnDoneTest, CallbackMayStopItselfAndOthers) {
  auto [ctx, cancel] = WithCancel(Context());
  // Declared before registration so that the callback can refer to both handles.
  ContextCallback first, second;
  int calls = 0;
  first = ctx.OnDone([&] {
    ++calls;
    // Runs on the cancelling thread, where Stop returns false instead of waiting for itself.
    // Stopping `second` is too late as well: both callbacks were taken off the list before the
    // first one ran, hence two calls.
    first.Stop();
    second.Stop();
  });
  second = ctx.OnDone([&] { ++calls; });
  cancel();  // must not deadlock
  // Once the context is done, every registered callback runs.
  EXPECT_EQ(calls, 2);
}


// Threads that outlive main, such as a reporter still sending, may set
// deadlines while the process exits.
TEST(ContextDeathTest, DeadlinesWorkWhileTheProcessExits) {
  // This style starts the test program afresh for the child process instead of only forking, so
  // threads and locks from earlier tests do not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> started = false;
        std::thread([&started] {
          // Loops without end, so that some round is likely to be under way while exit runs the
          // static destructors.
          for (;;) {
            (void)WithTimeout(Context(), 3600 * kSecond);
            // Set after a whole round, so the timer and its thread exist before the main thread
            // calls exit.
            started = true;
          }
        }).detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Threads that outlive main may end contexts while the process exits,
// which copies the context errors.
TEST(ContextDeathTest, ContextsEndWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> started = false;
        std::thread([&started] {
          for (;;) {
            // Each round ends one context by its cancel function and one by a deadline, so both
            // shared error objects are copied during the exit.
            auto [ctx, cancel] = WithCancel(Context());
            cancel();
            (void)WithDeadline(Context(), TimePoint());
            started = true;
          }
        }).detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel
