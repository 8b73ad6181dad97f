/*
 * Tests the tracker with a hand-set clock and a manual ticker, so that window edges and clearing
 * passes happen at chosen moments. The cases record errors at given milliseconds, optionally run
 * one clearing pass, and then ask for the thresholds. Further tests cover the end of the context
 * and concurrent use, and the last one puts the health client in front of a real server on a Unix
 * socket and counts the checks that get through.
 */
#include "internal/kestrane/nodes/tracker/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/grpc/health/health.h"
#include "internal/grpc/rpc/server.h"
#include "internal/testhelper/rpc.h"

namespace ostrel::kestrane::tracker {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// A clock that moves only when told, in milliseconds from a fixed start.
class FakeClock {
 public:
  TimePoint Now() const { return start_ + std::chrono::milliseconds(ms_.load()); }
  void Set(int64_t ms) { ms_ = ms; }
  std::function<TimePoint()> Func() {
    // Captures this, so the clock has to outlive the tracker whose clearing thread may call it;
    // the tests declare the clock first.
    return [this] { return Now(); };
  }

 private:
  const TimePoint start_ = Clock::now();
  // Atomic because the test thread sets it while the clearing thread may read it.
  std::atomic<int64_t> ms_{0};
};

// Dereferences the result unchecked, so d must not be zero.
ErrorWindowFunction Window(Duration d) {
  config::Failover cfg;
  cfg.error_threshold_window = d;
  return *NewErrorWindowFunction(cfg);
}

TEST(ErrorTrackerTest, Construction) {
  config::Failover no_window;
  EXPECT_EQ(NewErrorWindowFunction(no_window).error().Message(), "errorWindow must be non zero");
  const Context ctx;
  // Both thresholds are zero here, which pins down that the read threshold is tested first.
  EXPECT_EQ(NewErrors(ctx, Window(kSecond), 0, 0).error().Message(), "readThreshold must be non zero");
  EXPECT_EQ(NewErrors(ctx, Window(kSecond), 1, 0).error().Message(), "writeThreshold must be non zero");
  EXPECT_TRUE(NewErrors(ctx, Window(kSecond), 1, 1).has_value());
}

// The window test compares against asked_at minus 10000. For the fourth-error case the list holds
// 5000, 6000, 7000 and the bound is 500, so 5000 is inside and the threshold is reached. With 0,
// 5000, 10500 asked at the same time, the front entry 0 lies outside and the answer is no. Three
// errors at 0 are outside when asked at 10000, where the bound is 0, and inside at 9999, where it
// is -1.
TEST(ErrorTrackerTest, ThresholdsInTheWindow) {
  struct Case {
    std::string name;
    std::vector<int64_t> read_errors;  // milliseconds
    int64_t asked_at;
    bool clear_before_asking;
    bool read_reached;
  };
  // Read threshold 3, write threshold 3, a window of 10 seconds.
  const std::vector<Case> cases = {
      {"three errors in the window", {0, 1000, 2000}, 2000, false, true},
      {"two errors", {0, 1000}, 2000, false, false},
      {"a fourth error keeps the newest three", {0, 5000, 6000, 7000}, 10500, false, true},
      {"two of three errors in the window", {0, 5000, 10500}, 10500, false, false},
      {"two of three errors in the window after clearing", {0, 5000, 10500}, 10500, true, false},
      {"an error exactly one window old is outside", {0, 0, 0}, 10000, false, false},
      {"an error just inside one window", {0, 0, 0}, 9999, false, true},
      {"three errors all out of the window", {0, 1000, 2000}, 13000, false, false},
      {"cleared entries are gone for good", {0, 1000, 2000}, 11500, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto ticker = std::make_shared<helper::ManualTicker>();
    auto [ctx, cancel] = WithCancel(Context());
    auto tracker = NewErrors(ctx, Window(10 * kSecond), 3, 3, {.now = clock.Func(), .ticker = ticker});
    ASSERT_TRUE(tracker.has_value());
    for (int64_t at : c.read_errors) {
      clock.Set(at);
      (*tracker)->IncrReadErr("s");
    }
    clock.Set(c.asked_at);
    if (c.clear_before_asking) {
      // The first reset shows that the clearing thread has entered its loop. The clock was set
      // before this, so the pass sees asked_at as now.
      ASSERT_TRUE(ticker->WaitForResets(1));
      ticker->Tick();
      ASSERT_TRUE(ticker->WaitForResets(2));  // the pass is done
    }
    EXPECT_EQ((*tracker)->ReadThresholdReached("s"), c.read_reached);
    // No write errors were recorded and no other node was named, so both answers stay false
    // whatever the read errors are.
    EXPECT_FALSE((*tracker)->WriteThresholdReached("s"));
    EXPECT_FALSE((*tracker)->ReadThresholdReached("other"));
    cancel();
  }
}

TEST(ErrorTrackerTest, WritesAndReadsAreCountedApart) {
  FakeClock clock;
  const Context ctx;
  // No ticker is given, so the default one of a second runs, but the fake clock stands still and
  // the error at 0 stays inside the window.
  auto tracker = NewErrors(ctx, Window(10 * kSecond), 2, 1, {.now = clock.Func()});
  ASSERT_TRUE(tracker.has_value());
  (*tracker)->IncrWriteErr("s");
  // A write threshold of 1 is reached by a single error.
  EXPECT_TRUE((*tracker)->WriteThresholdReached("s"));
  EXPECT_FALSE((*tracker)->ReadThresholdReached("s"));
  EXPECT_FALSE((*tracker)->WriteThresholdReached("t"));
}

TEST(ErrorTrackerTest, NothingAfterTheContextEnds) {
  FakeClock clock;
  auto ticker = std::make_shared<helper::ManualTicker>();
  auto [ctx, cancel] = WithCancel(Context());
  auto tracker = NewErrors(ctx, Window(10 * kSecond), 1, 1, {.now = clock.Func(), .ticker = ticker});
  ASSERT_TRUE(tracker.has_value());
  (*tracker)->IncrReadErr("s");
  (*tracker)->IncrWriteErr("s");
  // Shown to be reached first, so that the false answers further down come from the ended context
  // and not from missing errors.
  ASSERT_TRUE((*tracker)->ReadThresholdReached("s"));

  cancel();
  // The clearing task stops its ticker as its last act, after dropping
  // every error.
  for (int i = 0; i < 6000 && ticker->Stops() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ticker->Stops(), 1);
  (*tracker)->IncrReadErr("t");
  // The clock has not moved, so these entries would still be inside the window had the context not
  // ended.
  EXPECT_FALSE((*tracker)->ReadThresholdReached("s"));
  EXPECT_FALSE((*tracker)->WriteThresholdReached("s"));
  EXPECT_FALSE((*tracker)->ReadThresholdReached("t"));
}

// Asserts nothing about the answers, which depend on timing. It passes when recording, asking and
// clearing finish together without a deadlock or crash, and gives a race detector something to
// watch. The window of a millisecond on the real clock lets entries expire while others are being
// added.
TEST(ErrorTrackerTest, ManyThreadsRecordAndAsk) {
  auto ticker = std::make_shared<helper::ManualTicker>();
  auto [ctx, cancel] = WithCancel(Context());
  auto tracker = NewErrors(ctx, Window(kMillisecond), 3, 2, {.ticker = ticker});
  ASSERT_TRUE(tracker.has_value());
  std::atomic<bool> done = false;
  std::thread clearing([&] {
    while (!done) ticker->Tick();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Sixteen threads share four nodes, so threads 0, 4, 8 and 12 all work on the list of s0.
      const std::string node = "s" + std::to_string(t % 4);
      for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
          (*tracker)->IncrReadErr(node);
        } else {
          (*tracker)->IncrWriteErr(node);
        }
        (void)(*tracker)->ReadThresholdReached(node);
        (void)(*tracker)->WriteThresholdReached(node);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  (void)ticker->C().TryRecv();  // frees a Tick waiting for room
  // Joined before cancel, so the clearing thread is still taking ticks while the last Tick may be
  // waiting.
  clearing.join();
  cancel();
}

// A health service that counts the checks it answers.
class CountingHealth final : public grpc::health::v1::HealthServer {
 public:
  Result<HealthCheckResponse> Check(const Context& ctx, const HealthCheckRequest& req) override {
    // Counted before delegating, so the number tells how many checks reached the server.
    ++checks;
    return inner.Check(ctx, req);
  }
  Error Watch(const HealthCheckRequest& req, rpc::ServerWriter<HealthCheckResponse>& stream) override {
    return inner.Watch(req, stream);
  }
  health::Server inner;
  // Atomic because the server may answer on a thread other than the test's.
  std::atomic<int> checks = 0;
};

TEST(HealthClientTest, ThresholdsFailChecksWithoutCallingTheNode) {
  auto health = std::make_shared<CountingHealth>();
  rpc::Server server;
  grpc::health::v1::RegisterHealthServer(server, health);
  testhelper::UnixServer serving(server);

  FakeClock clock;
  const Context ctx;
  auto tracker = NewErrors(ctx, Window(10 * kSecond), 2, 2, {.now = clock.Func()});
  ASSERT_TRUE(tracker.has_value());
  const HealthClient client = NewHealthClient(grpc::health::v1::HealthClient(serving.Dial()), "s", *tracker);

  auto serving_answer = client.Check(ctx, {});
  ASSERT_TRUE(serving_answer.has_value()) << serving_answer.error().Message();
  EXPECT_EQ(serving_answer->status(), HealthCheckResponse::SERVING);
  health->inner.SetServingStatus("", HealthCheckResponse::NOT_SERVING);
  auto not_serving = client.Check(ctx, {});
  // A node that answers NOT_SERVING still yields a value; the client passes the answer on and does
  // not turn it into an error.
  ASSERT_TRUE(not_serving.has_value());
  EXPECT_EQ(not_serving->status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(health->checks, 2);

  (*tracker)->IncrWriteErr("s");
  (*tracker)->IncrWriteErr("s");
  // Two write errors fill the write list while the read list is empty, so the read test passes and
  // the write message appears.
  EXPECT_EQ(client.Check(ctx, {}).error().Message(), "write error threshold reached for storage \"s\"");
  (*tracker)->IncrReadErr("s");
  (*tracker)->IncrReadErr("s");
  // Both thresholds are now reached, and the read message wins because Check asks about reads
  // first.
  EXPECT_EQ(client.Check(ctx, {}).error().Message(), "read error threshold reached for storage \"s\"");
  // Still 2, as the two failed checks did not reach the server.
  EXPECT_EQ(health->checks, 2);

  // Once the errors leave the window the node is asked again.
  clock.Set(10000);
  // At 10000 the errors from 0 are exactly one window old and so outside, whether or not a
  // clearing pass has removed them yet.
  EXPECT_TRUE(client.Check(ctx, {}).has_value());
  EXPECT_EQ(health->checks, 3);
}

}  // namespace
}  // namespace ostrel::kestrane::tracker
