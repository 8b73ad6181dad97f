/*
 * Exercises the concurrency limiter through its public calls, with real threads, and the choice
 * the dual limiter makes between its two sides. A typical test parks background callers in their
 * slots with Holders, waits on RecordingMonitor until they are known to be admitted or queued,
 * then makes one more call on its own thread and checks the error and the recorded lines. The
 * monitor's lines double as synchronisation points in place of sleeps. Holders that were admitted
 * block until Release, so Release has to come before Join for them.
 */
#include "internal/limiter/limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "errors.pb.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/limiter/dual_limiter.h"
#include "internal/structerr/structerr.h"

namespace ostrel::limiter {
namespace {

using ::testing::ElementsAre;

// Records every report as a line of text.
class RecordingMonitor final : public ConcurrencyMonitor {
 public:
  void Dequeued(const Context&) override { Add("dequeued"); }
  void Dropped(const Context&, const std::string& key, int queue_length, int in_progress, Duration,
               std::string_view reason) override {
    Add(Sprintf("dropped %s queue=%d in_progress=%d %s", key, queue_length, in_progress, reason));
  }
  void Enter(const Context&, int in_progress, Duration) override { Add(Sprintf("enter in_progress=%d", in_progress)); }
  void Exit(const Context&) override { Add("exit"); }
  void Queued(const Context&, const std::string& key, int queue_length) override {
    Add(Sprintf("queued %s queue=%d", key, queue_length));
  }

  // Returns a copy, so a test can match it while other threads keep adding lines.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Later WaitFor counts start from zero after this; without it they include the lines of the
  // setup.
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until `count` reports start with prefix; fails after a minute.
  void WaitFor(std::string_view prefix, size_t count) {
    // The count covers the whole history since the last Clear, not just new lines, so a report
    // that arrived before this call is not missed.
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                [&](const std::string& e) { return e.starts_with(prefix); })) >=
             count;
    });
    // ASSERT_TRUE returns from WaitFor only: after a timeout the test is marked as failed but
    // carries on with its next statement.
    ASSERT_TRUE(ok) << "waiting for " << count << " x " << prefix;
  }

 private:
  // Each report ends up here, under the lock, and wakes WaitFor to count again. The order of the
  // lines is the order in which callers took mu_, so lines of concurrent callers can interleave.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Calls that hold their slots until released.
class Holders {
 public:
  explicit Holders(std::shared_ptr<Limiter> limiter) : limiter_(std::move(limiter)) {}
  // Releases first, because clearing the vector joins each jthread and a holder still blocked in
  // its function would never finish. This also covers a test that leaves early on a failed ASSERT.
  ~Holders() {
    Release();
    threads_.clear();
  }

  // Starts a call for key in the background.
  void Start(const std::string& key, Context ctx = Context()) {
    // key and ctx are captured by value, as the thread outlives the arguments of Start.
    threads_.emplace_back([this, key, ctx] {
      auto result = limiter_->Limit(ctx, key, [this]() -> Result<std::any> {
        std::unique_lock lock(mu_);
        ++running_;
        // The wait gives mu_ up while it blocks, so several holders can be inside the function at
        // once and Running can still be read.
        cv_.wait(lock, [&] { return released_; });
        return std::any();
      });
      std::lock_guard lock(mu_);
      // Stored only after Limit has returned, so Errors is complete only after Join.
      if (!result) errors_.push_back(result.error());
    });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Join() { threads_.clear(); }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::vector<Error> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::shared_ptr<Limiter> limiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Stays true once set: a call admitted after Release returns at once and no longer holds its
  // slot.
  bool released_ = false;
  // Counts the calls whose function has started; it is not lowered when they end.
  int running_ = 0;
  std::vector<Error> errors_;
  std::vector<std::jthread> threads_;
};

Result<std::any> Call(Limiter& limiter, const std::string& key, Context ctx = Context()) {
  return limiter.Limit(ctx, key, [] { return Result<std::any>(std::any(42)); });
}

// The error of a call, or "ran" when it was admitted.
Error CallError(Limiter& limiter, const std::string& key, Context ctx = Context()) {
  auto result = Call(limiter, key, std::move(ctx));
  // The error "ran" is not null, so a call that was admitted against expectation fails the text
  // comparison in ExpectDropError.
  return result ? NewError("ran") : result.error();
}

// The drop error a caller receives: status, text, sentinel and one
// LimitError detail with a zero retry_after.
void ExpectDropError(const Error& err, const Error& sentinel) {
  ASSERT_TRUE(err);
  EXPECT_EQ(structerr::GRPCCode(err), codes::ResourceExhausted);
  EXPECT_EQ(err.Message(), sentinel.Message());
  EXPECT_TRUE(Is(err, sentinel));
  const auto* serr = As<structerr::Error>(err);
  ASSERT_NE(serr, nullptr);
  const auto details = serr->Details();
  ASSERT_EQ(details.size(), 1u);
  const auto* limit_error = dynamic_cast<const LimitError*>(details[0].get());
  ASSERT_NE(limit_error, nullptr);
  EXPECT_EQ(limit_error->error_message(), sentinel.Message());
  // Presence is checked apart from the values, since an unset protobuf message also reads as 0
  // seconds and 0 nanos.
  EXPECT_TRUE(limit_error->has_retry_after());
  EXPECT_EQ(limit_error->retry_after().seconds(), 0);
  EXPECT_EQ(limit_error->retry_after().nanos(), 0);
}

TEST(ConcurrencyLimiterTest, ReturnsWhatTheFunctionReturns) {
  auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {.Initial = 1}), 0, Duration(0), nullptr);
  auto ok = Call(*limiter, "k");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::any_cast<int>(*ok), 42);

  const Error failure = NewError("failed");
  // With a single slot and no wait bound, this second call can only run if the first one gave its
  // slot back.
  auto failed = limiter->Limit(Context(), "k", [&]() -> Result<std::any> { return std::unexpected(failure); });
  EXPECT_EQ(failed.error(), failure);
}

TEST(ConcurrencyLimiterTest, FullQueueDropsAtOnce) {
  auto monitor = std::make_shared<RecordingMonitor>();
  // Two slots and a queue of one: callers 1 and 2 run, caller 3 waits, and caller 4 is the one to
  // be dropped.
  auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {.Initial = 2}), 1, Duration(0), monitor);
  Holders holders(limiter);
  holders.Start("repo");
  holders.Start("repo");
  monitor->WaitFor("enter", 2);
  holders.Start("repo");
  // The two running holders also reported Queued on their way in, so the third such line belongs
  // to the waiter.
  monitor->WaitFor("queued", 3);
  monitor->Clear();

  ExpectDropError(CallError(*limiter, "repo"), ErrMaxQueueSize);
  // A caller turned away by a full queue has neither a queued nor a dequeued line. The queue=1 is
  // the waiter that is still there.
  EXPECT_THAT(monitor->Events(), ElementsAre("dropped repo queue=1 in_progress=2 max_size"));

  // Other keys have slots of their own.
  EXPECT_TRUE(Call(*limiter, "other"));

  holders.Release();
  holders.Join();
  EXPECT_TRUE(holders.Errors().empty());  // the queued call ran too
}

TEST(ConcurrencyLimiterTest, QueueTimeout) {
  auto monitor = std::make_shared<RecordingMonitor>();
  // The holder waits under the same bound, for a free slot: a bound of a
  // second leaves room for a loaded machine.
  auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {.Initial = 1}), 5, kSecond, monitor);
  Holders holders(limiter);
  holders.Start("repo");
  monitor->WaitFor("enter", 1);
  monitor->Clear();

  ExpectDropError(CallError(*limiter, "repo"), ErrMaxQueueTime);
  // The caller has left the queue before it is reported as dropped, hence queue=0, while the
  // holder still counts as in_progress=1.
  EXPECT_THAT(monitor->Events(),
              ElementsAre("queued repo queue=1", "dequeued", "dropped repo queue=0 in_progress=1 max_time"));
}

TEST(ConcurrencyLimiterTest, WaitTimeoutContextReplacesTheDerivedOne) {
  auto monitor = std::make_shared<RecordingMonitor>();
  // The hook is used only when the wait is bounded, so a bound is needed here. At an hour, it
  // cannot be what ends the second call.
  auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {.Initial = 1}), 0, kHour, monitor);
  auto [expired, stop] = WithTimeout(Context(), Duration(0));
  // The first caller waits with a context that never ends, the next one
  // with an expired one.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The counter sits behind a shared_ptr because std::function needs a copyable callable and an
  // atomic cannot be copied.
  limiter->SetWaitTimeoutContext = [ctx = expired, calls] { return (*calls)++ == 0 ? Context() : ctx; };
  Holders holders(limiter);
  holders.Start("repo");
  monitor->WaitFor("enter", 1);
  ExpectDropError(CallError(*limiter, "repo"), ErrMaxQueueTime);
}

// The caller's own context ending while it waits, or before it arrives.
TEST(ConcurrencyLimiterTest, CallerContextEnds) {
  auto canceled = [] {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    return ctx;
  };
  auto expired = [] {
    auto [ctx, stop] = WithTimeout(Context(), Duration(0));
    // Blocks until the context has ended, so that Limit is sure to meet one that is already over.
    ctx.Wait();
    return ctx;
  };
  // Built by c.ctx() only after the holder has entered, so the millisecond is not used up by the
  // setup.
  auto expiring = [] { return WithTimeout(Context(), kMillisecond).first; };
  const struct {
    std::string name;
    bool slot_free;
    std::function<Context()> ctx;
    std::string reason;
  } cases[] = {
      {"canceled before arriving at a free slot", true, canceled, "other"},
      {"deadline passed before arriving at a free slot", true, expired, "max_time"},
      {"deadline passes while waiting", false, expiring, "max_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto monitor = std::make_shared<RecordingMonitor>();
    // Neither the queue nor the wait is bounded, so only the caller's own context can get it
    // rejected.
    auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {.Initial = 1}), 0, Duration(0), monitor);
    Holders holders(limiter);
    if (!c.slot_free) {
      holders.Start("repo");
      monitor->WaitFor("enter", 1);
    }
    Error err = CallError(*limiter, "repo", c.ctx());
    if (c.reason == "max_time") {
      ExpectDropError(err, ErrMaxQueueTime);
    } else {
      // A cancellation is not a limit being hit: the error wraps ErrCanceled and carries the code
      // Unknown, where a passed deadline gives ResourceExhausted.
      EXPECT_EQ(err.Message(), "unexpected error when dequeueing request: context canceled");
      EXPECT_TRUE(Is(err, ErrCanceled));
      EXPECT_EQ(structerr::GRPCCode(err), codes::Unknown);
    }
    EXPECT_THAT(monitor->Events().back(), ::testing::EndsWith(c.reason));
  }
}

TEST(ConcurrencyLimiterTest, CancelWhileWaiting) {
  auto monitor = std::make_shared<RecordingMonitor>();
  auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {.Initial = 1}), 0, Duration(0), monitor);
  Holders holders(limiter);
  holders.Start("repo");
  monitor->WaitFor("enter", 1);

  auto [ctx, cancel] = WithCancel(Context());
  Holders waiter(limiter);
  waiter.Start("repo", ctx);
  // The first queued line is the holder's own. Waiting for the second makes sure that cancel hits
  // a caller already in the queue.
  monitor->WaitFor("queued", 2);
  cancel();
  // Needs no Release: the waiter was rejected, so its function never ran and never blocked.
  waiter.Join();
  ASSERT_EQ(waiter.Errors().size(), 1u);
  EXPECT_EQ(waiter.Errors()[0].Message(), "unexpected error when dequeueing request: context canceled");
  EXPECT_EQ(monitor->Events().back(), "dropped repo queue=0 in_progress=1 other");
}

TEST(ConcurrencyLimiterTest, SlotsComeBackWhenTheFunctionThrows) {
  auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {.Initial = 1}), 1, Duration(0), nullptr);
  EXPECT_THROW(
      (void)limiter->Limit(Context(), "repo", []() -> Result<std::any> { throw std::runtime_error("boom"); }),
      std::runtime_error);
  // A leaked slot would make this call wait until its deadline.
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  EXPECT_TRUE(Call(*limiter, "repo", ctx));
}

TEST(ConcurrencyLimiterTest, UpdatesResizeKeysInUse) {
  auto monitor = std::make_shared<RecordingMonitor>();
  auto limit = NewAdaptiveLimit("l", {.Initial = 1});
  auto limiter = NewConcurrencyLimiter(limit, 0, Duration(0), monitor);
  Holders holders(limiter);
  for (int i = 0; i < 4; ++i) holders.Start("repo");
  monitor->WaitFor("enter", 1);
  monitor->WaitFor("queued", 4);

  // Going from 1 to 3 slots admits two of the three waiters. The wait below counts the first
  // holder's earlier line too: 1 + 2 = 3.
  limit->Update(3);
  monitor->WaitFor("enter", 3);
  EXPECT_THAT(monitor->Events(), ::testing::Not(::testing::Contains("enter in_progress=4")));

  // Once every call has returned, the key starts afresh at the current
  // value.
  holders.Release();
  holders.Join();
  limit->Update(2);
  monitor->Clear();
  // A new Holders is needed because the old one stays released: its calls would return at once,
  // and two could enter one after the other through a single slot. These two hold on, so two enter
  // lines prove two slots.
  Holders again(limiter);
  again.Start("repo");
  again.Start("repo");
  monitor->WaitFor("enter", 2);
}

TEST(ConcurrencyLimiterTest, ZeroLimitsBoundNothing) {
  auto monitor = std::make_shared<RecordingMonitor>();
  // No per-key stage; a global stage of 0 bounds nothing either.
  auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {}), 1, kMillisecond, monitor,
                                       {WithGlobalLimit(NewAdaptiveLimit("g", {}), 1, kMillisecond, monitor)});
  // Three callers at once would exceed a queue of one or a wait of a millisecond if either bound
  // applied without slots.
  Holders holders(limiter);
  holders.Start("repo");
  holders.Start("repo");
  holders.Start("repo");
  while (holders.Running() < 3) std::this_thread::yield();
  // With both stages off there is nothing to queue for or enter, so no report is made. That is why
  // the loop above polls Running instead of using WaitFor.
  EXPECT_TRUE(monitor->Events().empty());
}

TEST(ConcurrencyLimiterTest, GlobalStage) {
  auto key_monitor = std::make_shared<RecordingMonitor>();
  auto global_monitor = std::make_shared<RecordingMonitor>();
  auto global = NewAdaptiveLimit("g", {.Initial = 1});
  auto limiter = NewConcurrencyLimiter(NewAdaptiveLimit("l", {}), 0, Duration(0), key_monitor,
                                       {WithGlobalLimit(global, 1, Duration(0), global_monitor)});
  Holders holders(limiter);
  holders.Start("a");
  global_monitor->WaitFor("enter", 1);

  // Another key competes for the global slot under the key "global".
  auto [expired, stop] = WithTimeout(Context(), Duration(0));
  ExpectDropError(CallError(*limiter, "b", expired), ErrMaxQueueTime);
  EXPECT_EQ(global_monitor->Events().back(), "dropped global queue=0 in_progress=1 max_time");
  // The per-key limit is 0, so that stage is skipped and its monitor hears nothing; the global
  // stage reports to its own.
  EXPECT_TRUE(key_monitor->Events().empty());

  // The global stage follows its own limit.
  global->Update(2);
  // The first holder still has one slot, so this call depends on the second one that the update
  // added.
  EXPECT_TRUE(Call(*limiter, "b"));
}

TEST(DualLimiterTest, ChoosesByUserName) {
  // Each side tells itself apart by the value it returns.
  class Named final : public Limiter {
   public:
    explicit Named(std::string name) : name_(std::move(name)) {}
    // Leaves the function uncalled, which lets the test pass nullptr for it.
    Result<std::any> Limit(const Context&, const std::string&, const LimitedFunc&) override { return name_; }

   private:
    std::string name_;
  };
  auto dual = NewDualLimiter(std::make_shared<Named>("authenticated"), std::make_shared<Named>("unauthenticated"));
  auto side = [&](Context ctx) { return std::any_cast<std::string>(*dual->Limit(ctx, "k", nullptr)); };
  EXPECT_EQ(side(Context()), "unauthenticated");
  // A username that is present but empty counts as no user.
  EXPECT_EQ(side(metadata::NewIncomingContext(Context(), metadata::MD::Pairs({"username", ""}))), "unauthenticated");
  EXPECT_EQ(side(metadata::NewIncomingContext(Context(), metadata::MD::Pairs({"username", "jane"}))), "authenticated");
}

}  // namespace
}  // namespace ostrel::limiter
