/*
 * Exercises the adaptive calculator without waiting for real intervals, and the back-off
 * conditions as plain functions. Fixture joins a calculator to a FakeMonitor, a captured log and a
 * ManualTicker. A test calls Start, then Send to deliver events and Calibrate to run one interval,
 * and afterwards reads the limit, the exported series or the log. These helpers wait for a visible
 * effect, a re-armed ticker or a raised counter, before they return, so the assertions that follow
 * see settled values. The condition tests build Stats by hand and compare the fired flag and the
 * reason.
 */
#include "internal/limiter/adaptive_calculator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/loadmonitor/loadmonitortest/loadmonitortest.h"
#include "internal/testhelper/log.h"

namespace ostrel::limiter {
namespace {

using loadmonitor::Event;
using loadmonitor::Stats;

// A load monitor whose events the test sends.
using loadmonitortest::FakeMonitor;

// The value of a series of a collector's family (its single label = value).
double Sample(const ::prometheus::Collectable& c, const std::string& name, const std::string& label) {
  for (const auto& family : c.Collect()) {
    if (family.name != name) continue;
    for (const auto& m : family.metric) {
      // The client library keeps a separate member for each metric type, so the family's type
      // decides which one holds the value.
      if (m.label.size() == 1 && m.label[0].value == label) return family.type == ::prometheus::MetricType::Gauge
                                                                       ? m.gauge.value
                                                                       : m.counter.value;
    }
  }
  // Marks a missing series. The limits and counters used here are never negative, so it cannot be
  // mistaken for a value.
  return -1;
}

// The ticker factory captures this, so a Fixture has to stay where it was constructed.
struct Fixture {
  explicit Fixture(std::vector<std::shared_ptr<AdaptiveLimiter>> limits)
      : calculator(NewAdaptiveCalculator({.CalibrationInterval = 30 * kSecond, .CPUThreshold = 0.7}, log->Logger(),
                                         monitor, std::move(limits))) {
    calculator->tickerCreator = [this](Duration interval) {
      EXPECT_EQ(interval, 30 * kSecond);
      auto t = std::make_unique<helper::ManualTicker>();
      ticker = t.get();
      return t;
    };
  }
  ~Fixture() {
    // Also ends the calibration when a failed ASSERT leaves the test early. stop is empty when
    // Start failed or when the test has already taken it.
    if (stop) stop();
  }

  void Start(const Context& ctx = Context()) {
    auto started = calculator->Start(ctx);
    ASSERT_TRUE(started) << started.error().Message();
    stop = *started;
    // Without this wait Calibrate could read 0 resets and take the initial arming for the end of
    // its own calibration.
    ASSERT_TRUE(ticker->WaitForResets(1));
  }
  // One calibration, from tick to the re-armed ticker.
  void Calibrate() {
    // Read before the tick: afterwards a quick calibration may already have re-armed the ticker,
    // and the wait for one more reset would not be met.
    const int resets = ticker->Resets();
    ticker->Tick();
    ASSERT_TRUE(ticker->WaitForResets(resets + 1));
  }
  // Sends an event and waits until the calculator has taken it.
  void Send(const std::string& condition, const std::string& reason, Stats previous = {}, Stats current = {}) {
    // Read before sending, or the count might already include this event and the loop below would
    // not see it change.
    const double before = Backoffs(condition);
    // Event gets the current sample before the previous one, the reverse of this helper's
    // parameters.
    ASSERT_TRUE(monitor->events->Send(Event{condition, reason, current, previous}));
    while (Backoffs(condition) == before) std::this_thread::yield();
  }
  double Backoffs(const std::string& condition) {
    // A series that does not exist yet reads as 0 instead of -1, so a first event takes the count
    // from 0 to 1.
    return std::max(0.0, Sample(*calculator, "ostrel_concurrency_limiting_backoff_events_total", condition));
  }

  // log and monitor must stay declared ahead of calculator: members are initialised in declaration
  // order, and calculator's initialiser reads both.
  std::shared_ptr<testhelper::LogCapture> log = testhelper::LogCapture::New();
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  std::shared_ptr<AdaptiveCalculator> calculator;
  // Not owned here. Null until Start has called the factory, and usable only while the calibration
  // still holds the ticker.
  helper::ManualTicker* ticker = nullptr;
  std::function<void()> stop;
};

TEST(AdaptiveCalculatorTest, AdditiveIncreaseUpToMax) {
  auto limit = NewAdaptiveLimit("perRPC/a", {.Initial = 10, .Max = 12, .Min = 1, .BackoffFactor = 0.5});
  // Moves the limit away from Initial, so that the 10 read below shows that Start has set it.
  limit->Update(3);
  Fixture f({limit});
  f.Start();
  EXPECT_EQ(limit->Current(), 10);
  EXPECT_EQ(Sample(*f.calculator, "ostrel_concurrency_limiting_current_limit", "perRPC/a"), 10);
  EXPECT_THAT(f.monitor->names, ::testing::ElementsAre("CgroupCpu", "CgroupMemory", "CgroupPressure",
                                                       "CgroupPressure", "CgroupPressure"));

  std::vector<int> values;
  // From 10 with a Max of 12, the limit climbs twice and then stays. The calibrations that stay at
  // Max are logged too, hence four records.
  for (int i = 0; i < 4; ++i) {
    f.Calibrate();
    values.push_back(limit->Current());
    EXPECT_EQ(Sample(*f.calculator, "ostrel_concurrency_limiting_current_limit", "perRPC/a"), values.back());
  }
  EXPECT_EQ(values, (std::vector<int>{11, 12, 12, 12}));
  auto increases = f.log->WithMessage("Additive increase");
  ASSERT_EQ(increases.size(), 4u);
  EXPECT_EQ(increases[0]["limit_rpc"], "perRPC/a");
  EXPECT_EQ(increases[0]["previous_limit"], 10);
  EXPECT_EQ(increases[0]["new_limit"], 11);
}

TEST(AdaptiveCalculatorTest, MultiplicativeDecreaseDownToMin) {
  auto limit = NewAdaptiveLimit("perRPC/a", {.Initial = 13, .Max = 20, .Min = 4, .BackoffFactor = 0.5});
  Fixture f({limit});
  f.Start();

  // Two events before one calibration: one decrease, with the later event.
  cgroups::CgroupStats parent;
  parent.MemoryLimit = 1000;
  parent.TotalAnon = 700;
  f.Send("CgroupCpu", "condition_cpu_throttling");
  f.Send("CgroupMemory", "condition_memory_anon", Stats(), Stats(TimePoint{}, cgroups::Stats(parent, 2)));
  f.Calibrate();
  // floor(13 * 0.5) = 6. Two decreases in a row would have ended at 4, since floor(6 * 0.5) = 3 is
  // raised to Min, so 6 also shows that the events were merged.
  EXPECT_EQ(limit->Current(), 6);
  // Events are counted as they arrive, not per decrease, so the condition whose event was replaced
  // still shows 1.
  EXPECT_EQ(f.Backoffs("CgroupCpu"), 1);
  EXPECT_EQ(f.Backoffs("CgroupMemory"), 1);
  auto decreases = f.log->WithMessage("Multiplicative decrease");
  ASSERT_EQ(decreases.size(), 1u);
  EXPECT_EQ(decreases[0]["previous_limit"], 13);
  EXPECT_EQ(decreases[0]["new_limit"], 6);
  EXPECT_EQ(decreases[0]["condition"], "CgroupMemory");
  EXPECT_EQ(decreases[0]["reason"], "condition_memory_anon");
  // 700 / 1000, from the event's current sample.
  EXPECT_EQ(decreases[0]["stats.anon_ratio"], 0.7);
  EXPECT_EQ(decreases[0]["stats.memory_threshold"], 0);  // as configured

  // The event is consumed: the next calibration climbs again.
  f.Calibrate();
  EXPECT_EQ(limit->Current(), 7);

  // floor(3.5) = 3 is raised to Min.
  f.Send("CgroupPressure", "condition_psi_backoff");
  f.Calibrate();
  EXPECT_EQ(limit->Current(), 4);
}

TEST(AdaptiveCalculatorTest, StartErrors) {
  auto limit = NewAdaptiveLimit("l", {.Initial = 5, .Max = 10, .Min = 1, .BackoffFactor = 0.5});
  {
    // The inner scope stops this calculator before the same limit is handed to a second one.
    Fixture f({limit});
    f.Start();
    auto again = f.calculator->Start(Context());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "adaptive calculator: already started");
    f.Calibrate();  // the running calculator goes on
    EXPECT_EQ(limit->Current(), 6);
  }

  // 9 differs from Initial, so the 5 read below shows that a refused Start resets the limit all
  // the same.
  limit->Update(9);
  Fixture refused({limit});
  refused.monitor->refuse = true;
  auto result = refused.calculator->Start(Context());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "adaptive calculator: error registering conditions: monitor not running");
  // The wrapped sentinel has to remain matchable, not just its text.
  EXPECT_TRUE(Is(result.error(), loadmonitor::ErrNotRunning));
  EXPECT_EQ(limit->Current(), 5);
  EXPECT_EQ(refused.ticker, nullptr);  // nothing runs
}

TEST(AdaptiveCalculatorTest, AfterTheServerContextEndsLimitsStay) {
  auto limit = NewAdaptiveLimit("l", {.Initial = 5, .Max = 10, .Min = 1, .BackoffFactor = 0.5});
  Fixture f({limit});
  auto [ctx, cancel] = WithCancel(Context());
  f.Start(ctx);
  cancel();
  // The ticker is still re-armed after the cancel, which is what lets Calibrate return. With a
  // live context two calibrations would have taken the limit from 5 to 7.
  f.Calibrate();
  f.Calibrate();
  EXPECT_EQ(limit->Current(), 5);
}

TEST(AdaptiveCalculatorTest, ClosedEventChannelEndsEventsOnly) {
  auto limit = NewAdaptiveLimit("l", {.Initial = 5, .Max = 10, .Min = 1, .BackoffFactor = 0.5});
  Fixture f({limit});
  f.Start();
  f.monitor->events->Close();
  // A tick must still be served after the channel has closed: one healthy interval takes the limit
  // from 5 to 6.
  f.Calibrate();
  EXPECT_EQ(limit->Current(), 6);
}

// Once the stop function returns, the calibration holds nothing any more:
// not the server's context (whose value here is slow to go), not the
// calculator.
TEST(AdaptiveCalculatorTest, StopWaitsUntilTheCalibrationHasLetGo) {
  struct SlowToGo {
    std::atomic<bool>& gone;
    ~SlowToGo() {
      // Widens the gap in which a stop function that returned too early would be caught with gone
      // still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gone = true;
    }
  };
  static const ContextKey<std::shared_ptr<SlowToGo>> kValue{"slow to go"};
  // Declared ahead of the fixture, because SlowToGo writes through a reference to it when the last
  // copy of the context goes.
  std::atomic<bool> gone = false;
  Fixture f({NewAdaptiveLimit("l", {.Initial = 5, .Max = 10, .Min = 1, .BackoffFactor = 0.5})});
  // The context is a temporary, so once this statement ends the test itself holds no copy of the
  // value.
  f.Start(WithValue(Context(), kValue, std::make_shared<SlowToGo>(gone)));
  const std::weak_ptr<AdaptiveCalculator> calculator = f.calculator;
  // Drops the fixture's own reference, which would otherwise keep the weak pointer from expiring.
  f.calculator.reset();
  // The exchange leaves f.stop empty, so the fixture's destructor does not stop twice, and turns
  // the function into a temporary that is destroyed with its captures at the end of this
  // statement.
  std::exchange(f.stop, nullptr)();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(calculator.expired());
}

// A sample taken seconds_at after the clock's epoch. Count and duration are running totals, so a
// condition has to look at the difference between two samples.
Stats Throttled(double seconds_at, uint64_t count, double duration) {
  cgroups::CgroupStats parent;
  parent.CPUThrottledCount = count;
  parent.CPUThrottledDuration = duration;
  return Stats(TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds_at)),
               cgroups::Stats(parent, 2));
}

TEST(ConditionsTest, CPUThrottling) {
  // Over 5 s, (13 - 10) / 5 = 0.6 exceeds the threshold, while (12.5 - 10) / 5 = 0.5 only equals
  // it. In the third case the duration alone would give 10 / 5 = 2, but a falling count rules the
  // pair out. The last case has an interval of 0 and must not fire either.
  auto fn = newCPUThrottlingCondition(0.5);
  const struct {
    std::string name;
    Stats previous, current;
    Duration interval;
    bool fires;
  } cases[] = {
      {"3 s throttled in 5 s", Throttled(0, 1, 10), Throttled(5, 2, 13), 5 * kSecond, true},
      {"2.5 s throttled in 5 s is not above 0.5", Throttled(0, 1, 10), Throttled(5, 2, 12.5), 5 * kSecond, false},
      {"count went down", Throttled(0, 2, 10), Throttled(5, 1, 20), 5 * kSecond, false},
      {"duration went down", Throttled(0, 1, 10), Throttled(5, 2, 5), 5 * kSecond, false},
      {"first cycle", Throttled(0, 1, 10), Throttled(0, 1, 10), Duration(0), false},
  };
  for (const auto& c : cases) {
    auto [fired, reason] = fn(Context(), c.previous, c.current, c.interval);
    EXPECT_EQ(fired, c.fires) << c.name;
    EXPECT_EQ(reason, c.fires ? "condition_cpu_throttling" : "") << c.name;
  }

  Config cfg{.CPUThreshold = 0.7};
  auto stats = buildBackoffStats(cfg, {.ConditionName = "CgroupCpu",
                                       .PreviousStats = Throttled(5, 2, 13),
                                       .CurrentStats = Throttled(0, 1, 10)});
  EXPECT_EQ(stats.at("time_diff"), Value(5.0));
  EXPECT_EQ(stats.at("throttled_duration"), Value(-3.0));
  EXPECT_EQ(stats.at("throttled_threshold"), Value(0.7));
  EXPECT_FALSE(stats.contains("memory_threshold"));
}

TEST(ConditionsTest, MemoryUsage) {
  auto fn = newMemoryUsageCondition(0.6);
  auto stats = [](uint64_t anon, uint64_t limit, bool oom) {
    cgroups::CgroupStats parent;
    parent.TotalAnon = anon;
    parent.MemoryLimit = limit;
    parent.UnderOOM = oom;
    return Stats(TimePoint{}, cgroups::Stats(parent, 2));
  };
  constexpr uint64_t kMiB = 1 << 20;
  // 600 / 1000 equals the threshold and fires, unlike the CPU condition, which has to exceed its
  // own; 599 / 1000 stays below.
  EXPECT_EQ(fn(Context(), {}, stats(600 * kMiB, 1000 * kMiB, false), kSecond),
            std::pair(true, std::string("condition_memory_anon")));
  EXPECT_EQ(fn(Context(), {}, stats(599 * kMiB, 1000 * kMiB, false), kSecond), std::pair(false, std::string()));
  // A memory limit of 0 gives no ratio to judge, so anonymous memory alone cannot fire the
  // condition.
  EXPECT_EQ(fn(Context(), {}, stats(600 * kMiB, 0, false), kSecond), std::pair(false, std::string()));
  // Being out of memory is enough by itself, even with no limit and no anonymous memory recorded.
  EXPECT_EQ(fn(Context(), {}, stats(0, 0, true), kSecond), std::pair(true, std::string("condition_memory_oom")));
}

// Fills in the cpu figures alone, so it suits a builder for "cpu". The arguments come in the
// opposite order to those of the eval lambda below.
Stats Pressure(double avg10, double avg60) {
  cgroups::CgroupStats parent;
  parent.CPUPSI.Some.Avg10 = avg10;
  parent.CPUPSI.Some.Avg60 = avg60;
  return Stats(TimePoint{}, cgroups::Stats(parent, 2));
}

TEST(ConditionsTest, PressureStall) {
  auto log = testhelper::LogCapture::New();
  config::PSIResourceConfig cfg{.enabled = true};
  cfg = cfg.FulfillDefaults("cpu");  // 20, 25, 50; 30 s; 0.85
  auto builder = newCgroupPressureConditionBuilder(log->Logger(), "cpu", cfg);
  TimePoint now{};
  // Captured by reference, so moving now forward ages an episode without waiting.
  builder->timeFunc = [&] { return now; };
  auto fn = builder->Condition();
  auto eval = [&](double avg60, double avg10 = 0, Stats previous = {}) {
    return fn(Context(), previous, Pressure(avg10, avg60), 10 * kSecond);
  };
  auto last = [&] { return log->Records().back(); };

  // 24 lies between the warning threshold of 20 and the back-off threshold of 25. No episode has
  // begun, so the record carries no duration.
  EXPECT_EQ(eval(24), std::pair(false, std::string()));
  EXPECT_EQ(last()["msg"], "PSI pressure above warning threshold");
  EXPECT_EQ(last()["psi_severity"], "warning");
  EXPECT_FALSE(last().contains("psi_sustained_seconds"));

  // Meeting the back-off threshold exactly is enough to fire, and it starts the episode at the
  // present now, hence 0 seconds.
  EXPECT_EQ(eval(25, 30), std::pair(true, std::string("condition_psi_backoff")));
  EXPECT_EQ(last()["msg"], "PSI pressure at backoff threshold");
  EXPECT_EQ(last()["level"], "warning");
  EXPECT_EQ(last()["psi_sustained"], false);
  EXPECT_EQ(last()["psi_above_10s"], true);
  EXPECT_EQ(last()["psi_sustained_seconds"], 0);

  // The episode goes on through the warning band and is sustained after
  // 30 s; a 10-second average below 0.85 of the previous one is a rapid fall.
  now += std::chrono::seconds(20);
  EXPECT_FALSE(eval(22).first);
  now += std::chrono::seconds(20);
  // 20 + 20 = 40 s have passed since the first hit, more than the 30 s needed. The 10-second
  // average went from 20 to 10, below 0.85 * 20 = 17.
  EXPECT_EQ(eval(50, 10, Pressure(20, 40)), std::pair(true, std::string("condition_psi_critical")));
  EXPECT_EQ(last()["msg"], "Critical PSI pressure detected");
  EXPECT_EQ(last()["level"], "error");
  EXPECT_EQ(last()["psi_sustained"], true);
  EXPECT_EQ(last()["psi_sustained_seconds"], 40);
  EXPECT_EQ(last()["psi_falling_rapidly"], true);
  EXPECT_EQ(last()["psi_resource"], "cpu");
  EXPECT_EQ(last()["psi_threshold_critical"], 50);

  // Healthy ends the episode, silently.
  const size_t records = log->Records().size();
  EXPECT_FALSE(eval(19.9).first);
  EXPECT_EQ(log->Records().size(), records);
  now += std::chrono::seconds(100);
  // Starts a new episode. Had the old one survived the healthy sample, its age would now be 140 s.
  eval(25);
  EXPECT_EQ(last()["psi_sustained"], false);
  EXPECT_EQ(last()["psi_sustained_seconds"], 0);

  // A disabled resource never fires.
  config::PSIResourceConfig off = cfg;
  off.enabled = false;
  auto never = newCgroupPressureConditionBuilder(log->Logger(), "cpu", off)->Condition();
  // 99 is above all three thresholds, so it is the disabled flag that holds the condition back.
  EXPECT_FALSE(never(Context(), {}, Pressure(99, 99), kSecond).first);
}

}  // namespace
}  // namespace ostrel::limiter
