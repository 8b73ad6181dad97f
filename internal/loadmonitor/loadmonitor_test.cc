#include "internal/loadmonitor/loadmonitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <deque>
#include <latch>

#include "internal/testhelper/log.h"

namespace ostrel::loadmonitor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A control-group manager that answers a script of samples, repeating the
// last one.
class ScriptedManager final : public cgroups::Manager {
 public:
  void Push(Result<cgroups::Stats> stats) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(stats));
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<cgroups::Stats> Stats() const override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (script_.empty()) return cgroups::Stats();
    Result<cgroups::Stats> next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }
  Result<std::string> AddCommand(exec::Cmd&, const std::vector<cgroups::AddCommandOption>&) override {
    return std::string();
  }
  Result<cgroups::CloneInto> CloneIntoCgroup(exec::Cmd&, const std::vector<cgroups::AddCommandOption>&) override {
    return cgroups::CloneInto{};
  }
  bool Ready() const override { return false; }
  Error Setup() override { return nullptr; }
  bool SupportsCloneIntoCgroup() const override { return false; }

 private:
  mutable std::mutex mu_;
  mutable std::deque<Result<cgroups::Stats>> script_;
  mutable int calls_ = 0;
};

cgroups::Stats V2(std::string path, uint64_t oom_kills = 0) {
  cgroups::CgroupStats parent;
  parent.Path = std::move(path);
  parent.OOMKills = oom_kills;
  return cgroups::Stats(parent, 2);
}

// A monitor driven by hand: a manual ticker, a scripted clock and manager,
// and a log capture.
struct Fixture {
  explicit Fixture(Config cfg = {}) : monitor(NewLoadMonitor(cfg, log->Logger(), manager)) {
    auto t = std::make_unique<helper::ManualTicker>();
    ticker = t.get();
    monitor->SetTicker(std::move(t));
    monitor->SetClock([this] { return TimePoint{} + kHour.ToChrono() + (++polls) * kSecond.ToChrono(); });
  }
  ~Fixture() { monitor->Stop(); }

  // Runs one cycle: waits until the monitor waits for its tick, ticks, and
  // waits until it waits again.
  void Cycle() {
    const int resets = ticker->Resets();
    ASSERT_GE(resets, 1);
    ticker->Tick();
    ASSERT_TRUE(ticker->WaitForResets(resets + 1));
  }
  void Started(const Context& ctx = Context()) {
    ASSERT_FALSE(monitor->Start(ctx));
    ASSERT_TRUE(ticker->WaitForResets(1));
  }

  std::shared_ptr<testhelper::LogCapture> log = testhelper::LogCapture::New();
  std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
  std::shared_ptr<DefaultMonitor> monitor;
  helper::ManualTicker* ticker = nullptr;
  std::atomic<int> polls = 0;
};

double EventsEmitted(const DefaultMonitor& monitor, const std::string& condition) {
  for (const auto& family : monitor.Collect()) {
    if (family.name != "ostrel_loadmonitor_events_emitted_total") continue;
    for (const auto& m : family.metric) {
      if (m.label.size() == 1 && m.label[0].value == condition) return m.counter.value;
    }
  }
  return 0;
}

struct Seen {
  Stats previous, current;
  Duration interval;
};

TEST(LoadMonitorTest, SamplesAndIntervals) {
  Fixture f;
  f.manager->Push(V2("/a", 1));
  f.manager->Push(std::unexpected(NewError("no cgroup")));
  f.manager->Push(V2("/a", 2));
  f.Started();

  std::mutex mu;
  std::vector<Seen> seen;
  auto events = f.monitor->NotifyOn({{"oom", [&](const Context&, const Stats& prev, const Stats& cur, Duration d) {
                                        std::lock_guard lock(mu);
                                        seen.push_back({prev, cur, d});
                                        return std::pair(cur.CGroup.ParentStats.OOMKills >
                                                             prev.CGroup.ParentStats.OOMKills,
                                                         std::string("oom kill"));
                                      }}});
  ASSERT_TRUE(events);

  // First cycle: the previous sample holds the same statistics, at no time.
  f.Cycle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].previous.PollTime(), TimePoint{});
  EXPECT_EQ(seen[0].previous.CGroup.ParentStats.OOMKills, 1u);
  EXPECT_EQ(seen[0].current.PollTime(), TimePoint{} + kHour.ToChrono() + kSecond.ToChrono());
  EXPECT_EQ(seen[0].interval, Duration(0));
  EXPECT_FALSE((*events)->TryRecv());

  // A failed poll skips the cycle.
  f.Cycle();
  EXPECT_EQ(seen.size(), 1u);
  auto failed = f.log->WithMessage("poll failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "polling cgroup stats failed: no cgroup");

  // The next interval spans the failed attempt; the previous sample is the
  // one before it.
  f.Cycle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].interval, 2 * kSecond);
  EXPECT_EQ(seen[1].previous.PollTime(), seen[0].current.PollTime());
  auto event = (*events)->TryRecv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->ConditionName, "oom");
  EXPECT_EQ(event->Description, "oom kill");
  EXPECT_EQ(event->PreviousStats.CGroup.ParentStats.OOMKills, 1u);
  EXPECT_EQ(event->CurrentStats.CGroup.ParentStats.OOMKills, 2u);
}

TEST(LoadMonitorTest, UndrainedConsumerKeepsTwoEventsAndTheCounterRises) {
  Fixture f;
  f.Started();
  auto fire = [](const Context&, const Stats&, const Stats&, Duration) { return std::pair(true, std::string("hot")); };
  auto events = f.monitor->NotifyOn({{"always", fire}});
  ASSERT_TRUE(events);
  for (int i = 0; i < 3; ++i) f.Cycle();
  EXPECT_EQ(EventsEmitted(*f.monitor, "always"), 3);
  EXPECT_EQ((*events)->Len(), 2u);

  // Stopping closes the channel after what it holds.
  f.monitor->Stop();
  EXPECT_TRUE((*events)->Recv());
  EXPECT_TRUE((*events)->Recv());
  EXPECT_FALSE((*events)->Recv());
  EXPECT_EQ(f.monitor->NotifyOn({}).error(), ErrNotRunning);
  f.monitor->Stop();  // again: nothing to do
}

TEST(LoadMonitorTest, Lifecycle) {
  Fixture f;
  EXPECT_EQ(f.monitor->NotifyOn({}).error(), ErrNotRunning);
  f.monitor->Stop();  // never started: returns at once

  auto [ctx, cancel] = WithCancel(Context());
  f.Started(ctx);
  EXPECT_EQ(f.monitor->Start(ctx), ErrAlreadyStarted);
  auto events = f.monitor->NotifyOn({});
  ASSERT_TRUE(events);

  // The end of the server's context shuts the monitor down.
  cancel();
  EXPECT_FALSE((*events)->Recv());
  f.monitor->Stop();
  EXPECT_EQ(f.monitor->NotifyOn({}).error(), ErrNotRunning);
}

// Once Stop returns, the polling task holds nothing any more: not the
// server's context (whose value here is slow to go), not the monitor.
TEST(LoadMonitorTest, StopWaitsUntilThePollingTaskHasLetGo) {
  struct SlowToGo {
    std::atomic<bool>& gone;
    ~SlowToGo() {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gone = true;
    }
  };
  static const ContextKey<std::shared_ptr<SlowToGo>> kValue{"slow to go"};
  std::atomic<bool> gone = false;
  auto f = std::make_unique<Fixture>();
  f->Started(WithValue(Context(), kValue, std::make_shared<SlowToGo>(gone)));
  const std::weak_ptr<DefaultMonitor> monitor = f->monitor;
  f.reset();  // stops it
  EXPECT_TRUE(gone);
  EXPECT_TRUE(monitor.expired());
}

// What a condition that blocks until released shares with its test; held
// by the condition too, since its evaluation may outlive the test.
struct Blocking {
  std::latch release{1};
  std::atomic<int> calls = 0, running = 0, most_running = 0;

  static conditionFn Fn(std::shared_ptr<Blocking> b) {
    return [b](const Context&, const Stats&, const Stats&, Duration) {
      ++b->calls;
      const int now = ++b->running;
      int most = b->most_running.load();
      while (most < now && !b->most_running.compare_exchange_weak(most, now)) {
      }
      b->release.wait();
      --b->running;
      return std::pair(true, std::string("late"));
    };
  }
};

void SpinUntil(const std::function<bool()>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::yield();
  }
}

TEST(LoadMonitorTest, ConditionsOverrunningTheBudget) {
  Fixture f({.PollInterval = {}, .NotifyTimeout = kMillisecond});
  f.Started();
  auto slow = std::make_shared<Blocking>();
  auto events = f.monitor->NotifyOn({{"slow", Blocking::Fn(slow)}});
  ASSERT_TRUE(events);

  f.Cycle();
  SpinUntil([&] { return slow->calls == 1; });
  f.log->WaitFor("LoadMonitor notify timeout (\"1ms\") reached! Condition \"slow\" did not complete in time.");
  EXPECT_EQ(f.log->WithMessage("LoadMonitor notify timeout (\"1ms\") reached: some conditions might not have "
                               "finished in time.")
                .size(),
            1u);

  // Still running at the next cycle: not started a second time.
  f.Cycle();
  EXPECT_EQ(slow->calls, 1);
  EXPECT_EQ(f.log->WithMessage("LoadMonitor condition \"slow\" skipped: its previous evaluation has not finished.")
                .size(),
            1u);

  // Its late result is counted, never delivered.
  slow->release.count_down();
  SpinUntil([&] { return EventsEmitted(*f.monitor, "slow") == 1; });
  EXPECT_FALSE((*events)->TryRecv());

  // Once finished, it takes part again.
  for (int i = 0; i < 1000 && slow->calls < 2; ++i) f.Cycle();
  EXPECT_GE(slow->calls, 2);
  EXPECT_EQ(slow->most_running, 1);
}

TEST(LoadMonitorTest, ServerContextEndsDuringACycle) {
  Fixture f({.PollInterval = {}, .NotifyTimeout = kHour});
  auto [ctx, cancel] = WithCancel(Context());
  f.Started(ctx);
  auto blocked = std::make_shared<Blocking>();
  auto events = f.monitor->NotifyOn({{"blocked", Blocking::Fn(blocked)}});
  ASSERT_TRUE(events);

  f.ticker->Tick();
  SpinUntil([&] { return blocked->calls == 1; });
  cancel();
  EXPECT_FALSE((*events)->Recv());  // shut down, without a further poll
  EXPECT_EQ(f.manager->Calls(), 1);
  const std::string text = f.log->Text();
  EXPECT_THAT(text, HasSubstr("some conditions might not have finished in time."));
  EXPECT_THAT(text, Not(HasSubstr("did not complete in time")));

  blocked->release.count_down();
  SpinUntil([&] { return EventsEmitted(*f.monitor, "blocked") == 1; });  // fired, never delivered
}

std::string Exposition(const DefaultMonitor& monitor) {
  return ::prometheus::TextSerializer().Serialize(monitor.Collect());
}

TEST(LoadMonitorTest, Metrics) {
  Fixture f;
  cgroups::CgroupStats a;
  a.Path = "/a";
  a.CPUPSI.Some = {1, 2, 3, 0};
  a.CPUPSI.Full = {9, 9, 9, 0};  // not exported
  a.MemoryPSI.Some = {4, 5, 6, 0};
  a.MemoryPSI.Full = {7, 8, 9, 0};
  a.IOPSI.Full = {0.5, 0, 0, 0};
  a.MemoryHighEvents = 3;
  a.MemoryMaxEvents = 4;
  cgroups::CgroupStats b;
  b.Path = "/b";
  f.manager->Push(cgroups::Stats(a, 2));
  f.manager->Push(cgroups::Stats(b, 2));
  f.manager->Push(cgroups::Stats(a, 1));
  f.Started();

  // Before any sample only the (empty) events family.
  EXPECT_THAT(Exposition(*f.monitor), Not(HasSubstr("ostrel_cgroup")));

  f.Cycle();
  std::string text = Exposition(*f.monitor);
  EXPECT_THAT(text, HasSubstr("ostrel_cgroup_cpu_pressure_percent{path=\"/a\",type=\"some\",window=\"avg60\"} 2\n"));
  EXPECT_THAT(text, Not(HasSubstr("ostrel_cgroup_cpu_pressure_percent{path=\"/a\",type=\"full\"")));
  EXPECT_THAT(text, HasSubstr("ostrel_cgroup_memory_pressure_percent{path=\"/a\",type=\"full\",window=\"avg300\"} 9\n"));
  EXPECT_THAT(text, HasSubstr("ostrel_cgroup_io_pressure_percent{path=\"/a\",type=\"full\",window=\"avg10\"} 0.5\n"));
  EXPECT_THAT(text, HasSubstr("ostrel_cgroup_memory_events_high_total{path=\"/a\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("ostrel_cgroup_memory_events_max_total{path=\"/a\"} 4\n"));

  // A new path adds series; the old ones stay with their last values.
  f.Cycle();
  text = Exposition(*f.monitor);
  EXPECT_THAT(text, HasSubstr("ostrel_cgroup_cpu_pressure_percent{path=\"/a\",type=\"some\",window=\"avg60\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("ostrel_cgroup_cpu_pressure_percent{path=\"/b\",type=\"some\",window=\"avg60\"} 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("ostrel_cgroup_memory_events_high_total{path=\"/a\"}")));

  // Version 1: no pressure and no memory events at all.
  f.Cycle();
  EXPECT_THAT(Exposition(*f.monitor), Not(HasSubstr("ostrel_cgroup")));
}

}  // namespace
}  // namespace ostrel::loadmonitor
