/*
 * Drives the load shedder through a fake load monitor and a scripted clock, and checks what it
 * cancels, logs and counts. The first test sends events over the fake's channel to the shedder's
 * own task, so it waits for a log message or for the task's end before it looks at results. The
 * other two need no task: one has the monitor refuse the subscription, the other calls the
 * condition functions directly with made-up samples.
 */
#include "internal/burdenmonitor/load_shedder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <deque>

#include "corvik/monitoring/registry.h"
#include "errors.pb.h"
#include "internal/structerr/structerr.h"
#include "internal/loadmonitor/loadmonitortest/loadmonitortest.h"
#include "internal/testhelper/log.h"

namespace ostrel::burdenmonitor {
namespace {

using loadmonitor::Event;
using loadmonitor::Stats;

using loadmonitortest::FakeMonitor;

// Sums the shed counter over the series for one service and the CPU reason, whatever their other
// labels. The registry is the default one shared by the process, so callers compare a value taken
// before with one taken after instead of expecting an absolute number.
double ShedTotal(const std::string& service) {
  double total = 0;
  for (const auto& family : monitoring::DefaultRegistry()->Collect()) {
    if (family.name != "ostrel_loadshedder_rpcs_shed_total") continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["grpc_service"] == service && labels["reason"] == "high CPU usage") total += m.counter.value;
    }
  }
  return total;
}

TEST(LoadShedderTest, ShedsTheTenBusiestAtMostOnceIn15Seconds) {
  auto log = testhelper::LogCapture::New();
  auto bm = std::make_shared<BurdenMonitor>(log->Logger());
  FakeMonitor monitor;
  // The settings are left at their defaults, and still all four conditions must be subscribed, in
  // this order.
  auto shedder = NewLoadShedder({}, log->Logger(), bm, monitor);
  ASSERT_TRUE(shedder);
  EXPECT_THAT(monitor.names, ::testing::ElementsAre("LoadShedderPSI/cpu", "LoadShedderPSI/memory",
                                                    "LoadShedderPSI/io", "LoadShedderOOMKill"));

  // Twelve RPCs with 1 s to 12 s of CPU time.
  std::vector<std::pair<Context, std::shared_ptr<RPCEntry>>> rpcs;
  // The RPC at index i - 1 gets i seconds, so index 0 is the least busy and index 11 the busiest.
  for (int i = 1; i <= 12; ++i) {
    rpcs.push_back(bm->RegisterRPC(Context(), "/shed.Service/Method"));
    rpcs.back().second->MarkCommandCompleted(i, i * kSecond, Duration(0));
  }

  // Each event reads the clock once; a shed reads it again when it ends.
  std::mutex mu;
  std::deque<int> seconds = {0, 1, /*dropped*/ 10, /*exactly 15 s after*/ 16, /*just after*/ 17, 17};
  (*shedder)->timeFunc = [&] {
    std::lock_guard lock(mu);
    const int s = seconds.front();
    seconds.pop_front();
    // Both 17s become 17.001 s. The first shed ends at 1 s, so its quiet period runs to 16 s
    // inclusive: the event at 16 s is dropped and the one at 17.001 s is let through.
    return TimePoint{} + std::chrono::seconds(s) + (s == 17 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(0));
  };
  const double shed_before = ShedTotal("shed.Service");
  (*shedder)->Start(Context());

  ASSERT_TRUE(monitor.events->Send(Event{"LoadShedderPSI/memory", "loadshedder_psi_critical", {}, {}}));
  // Cancellation happens on the shedder's task; the summary is awaited so that the contexts and
  // counters below are read after the cancelling is done.
  log->WaitFor("load shedder cancelled in-flight RPCs");

  // The ten with the most CPU time are cancelled, with the load shedder as
  // the cause; the two least busy run on.
  for (int i = 0; i < 12; ++i) {
    const Context& ctx = rpcs[i].first;
    if (i < 2) {
      EXPECT_FALSE(ctx.Done()) << i;
      continue;
    }
    ASSERT_TRUE(ctx.Done()) << i;
    const Error cause = Cause(ctx);
    EXPECT_EQ(structerr::GRPCCode(cause), codes::ResourceExhausted);
    EXPECT_EQ(cause.Message(), "RPC cancelled by load shedder: high CPU usage");
    const auto details = As<structerr::Error>(cause)->Details();
    ASSERT_EQ(details.size(), 1u);
    const auto* limit_error = dynamic_cast<const LimitError*>(details[0].get());
    ASSERT_NE(limit_error, nullptr);
    EXPECT_EQ(limit_error->error_message(), "high CPU usage");
    EXPECT_FALSE(limit_error->has_retry_after());
  }
  EXPECT_EQ(ShedTotal("shed.Service"), shed_before + 10);
  auto cancelled = log->WithMessage("load shedder cancelled RPC");
  ASSERT_EQ(cancelled.size(), 10u);
  // The busiest RPC is cancelled and logged first: index 11, with 12 s or 12000 ms.
  EXPECT_EQ(cancelled[0]["rpc_id"], rpcs[11].second->ID);
  EXPECT_EQ(cancelled[0]["cpu_time_ms"], 12000);
  EXPECT_EQ(cancelled[0]["reason"], "high CPU usage");
  EXPECT_EQ(cancelled[0]["level"], "warning");
  auto summary = log->WithMessage("load shedder cancelled in-flight RPCs");
  EXPECT_EQ(summary[0]["condition"], "LoadShedderPSI/memory");
  EXPECT_EQ(summary[0]["reason"], "loadshedder_psi_critical");
  EXPECT_EQ(summary[0]["sniped_count"], 10);

  // Within the quiet period (up to exactly 15 s after the end of the shed)
  // events are dropped; the next one sheds again, here with nothing to shed.
  for (auto& [ctx, entry] : rpcs) bm->DeregisterRPC(entry->ID);
  // These three meet the clock at 10 s, 16 s and 17.001 s, so the last alone gets through. With
  // every RPC deregistered before, that shed finds nothing to cancel but still logs its summary,
  // with a count of 0.
  ASSERT_TRUE(monitor.events->Send(Event{"LoadShedderPSI/cpu", "loadshedder_psi_critical", {}, {}}));
  ASSERT_TRUE(monitor.events->Send(Event{"LoadShedderPSI/cpu", "loadshedder_psi_critical", {}, {}}));
  ASSERT_TRUE(monitor.events->Send(Event{"LoadShedderOOMKill", "loadshedder_oom_kill", {}, {}}));
  // The events sent before the close must still be handled, as the second summary checked below
  // comes from the last of them.
  monitor.events->Close();
  (*shedder)->Wait();  // the closed channel ends the task
  summary = log->WithMessage("load shedder cancelled in-flight RPCs");
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[1]["condition"], "LoadShedderOOMKill");
  EXPECT_EQ(summary[1]["reason"], "loadshedder_oom_kill");
  EXPECT_EQ(summary[1]["sniped_count"], 0);
  // All six readings are used: two for the first shed, one for each dropped event and two for the
  // last shed. The task has ended, so no lock is needed here.
  EXPECT_TRUE(seconds.empty());
}

TEST(LoadShedderTest, SubscriptionRefused) {
  FakeMonitor monitor;
  monitor.refuse = true;
  auto shedder = NewLoadShedder({}, log::Logger(), std::make_shared<BurdenMonitor>(log::Logger()), monitor);
  ASSERT_FALSE(shedder);
  EXPECT_EQ(shedder.error().Message(), "load shedder: subscribing to load monitor: monitor not running");
}

// Builds a sample whose "some" averages and OOM kill count are chosen by the caller. The "full"
// CPU average is always 100, so a condition that read it by mistake would fire in the calm cases
// too.
Stats Sample(double cpu, double memory, double io, uint64_t oom_kills) {
  cgroups::CgroupStats parent;
  parent.CPUPSI.Some.Avg60 = cpu;
  parent.MemoryPSI.Some.Avg60 = memory;
  parent.IOPSI.Some.Avg60 = io;
  parent.CPUPSI.Full.Avg60 = 100;  // only "some" counts
  parent.OOMKills = oom_kills;
  return Stats(TimePoint{}, cgroups::Stats(parent, 2));
}

// The CPU threshold is inclusive: 50 fires and 49.9 does not. Memory at 99 stays silent because it
// is disabled, and io at 99 because a threshold of 0 means no condition. The OOM condition
// compares two samples: 1 to 2 fires, 2 to 2 does not.
TEST(LoadShedderTest, Conditions) {
  config::PSIPressureConfig cfg;
  cfg.cpu = {.enabled = true, .critical_threshold = 50};
  cfg.memory = {.enabled = false, .critical_threshold = 40};
  cfg.io = {.enabled = true, .critical_threshold = 0};
  const auto conditions = loadShedderConditions(cfg);
  auto fired = [&](const Stats& previous, const Stats& current) {
    std::vector<std::string> out;
    for (const auto& c : conditions) {
      auto [fires, description] = c.Fn(Context(), previous, current, kSecond);
      if (fires) out.push_back(c.Name + " " + description);
    }
    return out;
  };
  const Stats calm = Sample(0, 0, 0, 1);
  EXPECT_THAT(fired(calm, Sample(50, 0, 0, 1)), ::testing::ElementsAre("LoadShedderPSI/cpu loadshedder_psi_critical"));
  EXPECT_THAT(fired(calm, Sample(49.9, 99, 99, 1)), ::testing::IsEmpty());  // memory disabled, io without threshold
  EXPECT_THAT(fired(calm, Sample(0, 0, 0, 2)), ::testing::ElementsAre("LoadShedderOOMKill loadshedder_oom_kill"));
  EXPECT_THAT(fired(Sample(0, 0, 0, 2), Sample(0, 0, 0, 2)), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ostrel::burdenmonitor
