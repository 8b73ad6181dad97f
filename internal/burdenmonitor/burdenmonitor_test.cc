/*
 * Checks the registry, the per-RPC process records, the sorted views, the log line and the poller
 * thread through the public interface. Metrics live in a process-wide registry, so tests read a
 * value first and compare differences, and they deregister their entries to leave the gauge as
 * they found it. CPU times are passed in rather than measured, which allows exact comparisons; the
 * poller test alone starts a thread and waits for it with a time limit.
 */
#include "internal/burdenmonitor/burdenmonitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "corvik/correlation/correlation.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::burdenmonitor {
namespace {

using ::testing::MatchesRegex;
using testhelper::MetricValue;

// A fixed instant counted from the clock's epoch, so that start times can be compared exactly.
TimePoint At(int seconds) { return TimePoint() + std::chrono::seconds(seconds); }

TEST(BurdenMonitorTest, RegisterAndDeregister) {
  auto log = testhelper::LogCapture::New();
  BurdenMonitor monitor(log->Logger());
  const double active = MetricValue("ostrel_burdenmonitor_active_rpcs");

  // A cancellable parent lets the test see that a cancellation through the entry does not travel
  // upwards.
  auto [parent, cancel_parent] = WithCancel(Context());
  auto info = std::make_shared<requestinfohandler::RequestInfo>("/ostrel.RefService/FindAllBranches");
  info->Repository.emplace();
  info->Repository->set_relative_path("group/project.git");
  Context call = requestinfohandler::ContextWithRequestInfo(correlation::ContextWithCorrelation(parent, "corr-1"), info);
  auto [ctx, entry] = monitor.RegisterRPC(call, "/ostrel.RefService/FindAllBranches");
  // The 4 is the version digit of a random UUID and [89ab] its variant digit; an ID from NewID's
  // fallback generator matches too.
  EXPECT_THAT(entry->ID, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(entry->ServiceName, "ostrel.RefService");
  EXPECT_EQ(entry->MethodName, "FindAllBranches");
  EXPECT_EQ(entry->CorrelationID, "corr-1");
  EXPECT_EQ(entry->Repository, "group/project.git");
  EXPECT_EQ(monitor.Entries().size(), 1u);
  EXPECT_EQ(MetricValue("ostrel_burdenmonitor_active_rpcs"), active + 1);

  // The returned context carries the entry: the spawner's notifications reach it.
  NotifyCommandStarted(ctx, 100, "git rev-list", Clock::now());
  EXPECT_EQ(entry->ActiveCommandCount(), 1);
  NotifyCommandCompleted(ctx, 100, 2 * kMillisecond, 3 * kMillisecond);
  EXPECT_EQ(entry->ActiveCommandCount(), 0);
  // 2 ms of user time plus 3 ms of system time.
  EXPECT_EQ(entry->TotalCPUTime(), 5 * kMillisecond);

  // Cancelling the entry cancels the handler's context with the cause, not the caller's.
  const Error cause = NewError("shed");
  entry->Cancel(cause);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(Cause(ctx), cause);
  EXPECT_FALSE(parent.Done());

  monitor.DeregisterRPC(entry->ID);
  monitor.DeregisterRPC(entry->ID);  // a second time changes nothing
  monitor.DeregisterRPC("unknown");
  EXPECT_TRUE(monitor.Entries().empty());
  // Of the three removals only the first found its ID, so the gauge dropped by one.
  EXPECT_EQ(MetricValue("ostrel_burdenmonitor_active_rpcs"), active);
  // A holder of the entry can still use it.
  EXPECT_EQ(entry->TotalCPUTime(), 5 * kMillisecond);

  // Without "/" both names are unknown.
  auto [ctx2, odd] = monitor.RegisterRPC(Context(), "NoSlash");
  EXPECT_EQ(odd->ServiceName, "unknown");
  EXPECT_EQ(odd->MethodName, "unknown");
  monitor.DeregisterRPC(odd->ID);
  cancel_parent();
}

// Notifications through a context that carries no entry reach no entry:
// not one registered meanwhile from the same parent, nor any of the monitor.
TEST(BurdenMonitorTest, NotificationsWithoutAnEntryDoNothing) {
  BurdenMonitor monitor{log::Logger()};
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [ctx, entry] = monitor.RegisterRPC(parent, "/ostrel.RefService/FindAllBranches");

  // ctx was derived from parent; a value added to a derived context does not show in its parent.
  for (const Context& without : {Context(), parent}) {
    NotifyCommandStarted(without, 1, "git", Clock::now());
    NotifyCommandCompleted(without, 1, kSecond, kSecond);
  }
  EXPECT_EQ(entry->ActiveCommandCount(), 0);
  EXPECT_EQ(entry->TotalCPUTime(), Duration());
  EXPECT_TRUE(entry->commandsSnapshot().empty());
  ASSERT_EQ(monitor.Entries().size(), 1u);
  EXPECT_EQ(monitor.Entries()[0]->TotalCPUTime(), Duration());

  // The same notifications through the entry's context do reach it.
  NotifyCommandStarted(ctx, 1, "git", Clock::now());
  NotifyCommandCompleted(ctx, 1, kSecond, kSecond);
  // 1 s of user time plus 1 s of system time; the notifications through the other contexts left no
  // trace.
  EXPECT_EQ(entry->TotalCPUTime(), 2 * kSecond);
  monitor.DeregisterRPC(entry->ID);
  cancel_parent();
}

TEST(RPCEntryTest, TracksAtMostTwentyCommands) {
  BurdenMonitor monitor{log::Logger()};
  auto [ctx, entry] = monitor.RegisterRPC(Context(), "/ostrel.BlobService/GetBlob");
  const std::map<std::string, std::string> labels = {{"grpc_service", "ostrel.BlobService"},
                                                     {"grpc_method", "GetBlob"}};
  // The counter is kept per label pair, so only evictions from this RPC method can move it.
  const double evicted = MetricValue("ostrel_burdenmonitor_commands_evicted_total", labels);

  for (int pid = 1; pid <= 20; ++pid) entry->RegisterCommand(pid, "git", At(pid));
  EXPECT_EQ(entry->ActiveCommandCount(), 20);
  // A second start of a tracked process replaces its record without evicting.
  entry->RegisterCommand(7, "git cat-file", At(70));
  EXPECT_EQ(entry->ActiveCommandCount(), 20);
  EXPECT_EQ(MetricValue("ostrel_burdenmonitor_commands_evicted_total", labels), evicted);

  entry->RegisterCommand(21, "git", At(21));
  EXPECT_EQ(entry->ActiveCommandCount(), 20);
  EXPECT_EQ(MetricValue("ostrel_burdenmonitor_commands_evicted_total", labels), evicted + 1);

  std::set<int> tracked;
  for (const CommandStats& c : entry->commandsSnapshot()) {
    tracked.insert(c.Pid);
    // Process 7 may itself be the one evicted, so its new record is checked only if it is still
    // there.
    if (c.Pid == 7) {
      EXPECT_EQ(c.Name, "git cat-file");
      EXPECT_EQ(c.StartTime, At(70));
    }
  }
  ASSERT_TRUE(tracked.contains(21));
  // All twenty had zero CPU time, so which one went depends on the map's iteration order and has
  // to be found by elimination. The IDs start at 1, which leaves 0 to mean none.
  int victim = 0;
  for (int pid = 1; pid <= 20; ++pid) {
    if (!tracked.contains(pid)) victim = pid;
  }
  ASSERT_NE(victim, 0);

  // The evicted process's completion still counts; a tracked one's too.
  entry->MarkCommandCompleted(victim, 4 * kMillisecond, 1 * kMillisecond);
  // The evicted process had no record left to erase, so the count stays.
  EXPECT_EQ(entry->ActiveCommandCount(), 20);
  entry->MarkCommandCompleted(21, 10 * kMillisecond, 0 * kMillisecond);
  EXPECT_EQ(entry->ActiveCommandCount(), 19);
  EXPECT_EQ(entry->CompletedCount(), 2);
  // 4 + 1 ms from the evicted process and 10 + 0 ms from process 21.
  EXPECT_EQ(entry->TotalCPUTime(), 15 * kMillisecond);
  EXPECT_EQ(entry->TotalMemory(), 0);
  monitor.DeregisterRPC(entry->ID);
}

TEST(BurdenMonitorTest, SortedViews) {
  BurdenMonitor monitor{log::Logger()};
  auto [c1, light_old] = monitor.RegisterRPC(Context(), "/s/LightOld");
  auto [c2, heavy] = monitor.RegisterRPC(Context(), "/s/Heavy");
  auto [c3, medium_new] = monitor.RegisterRPC(Context(), "/s/MediumNew");
  // No process was registered first: completions count regardless, so these calls set the CPU
  // totals directly, to 1 ms, 2 s and 50 ms.
  light_old->MarkCommandCompleted(1, kMillisecond, 0 * kMillisecond);
  heavy->MarkCommandCompleted(2, kSecond, kSecond);
  medium_new->MarkCommandCompleted(3, 0 * kMillisecond, 50 * kMillisecond);

  auto names = [](const std::vector<std::shared_ptr<RPCEntry>>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->MethodName);
    return out;
  };
  EXPECT_THAT(names(monitor.entriesSortedBy(SortByCPU)), ::testing::ElementsAre("Heavy", "MediumNew", "LightOld"));
  EXPECT_THAT(names(monitor.entriesSortedBy(SortByStartTime)),
              ::testing::ElementsAre("LightOld", "Heavy", "MediumNew"));
  // Every memory figure is zero, so all sort keys tie and only membership can be checked.
  EXPECT_THAT(names(monitor.entriesSortedBy(SortByMemory)),
              ::testing::UnorderedElementsAre("Heavy", "MediumNew", "LightOld"));
  // 7 is not a SortKey, so the entries come back in the map's order.
  EXPECT_THAT(names(monitor.entriesSortedBy(7)), ::testing::UnorderedElementsAre("Heavy", "MediumNew", "LightOld"));
  for (const auto& e : monitor.Entries()) monitor.DeregisterRPC(e->ID);
}

TEST(BurdenMonitorTest, StatisticsLogLine) {
  auto log = testhelper::LogCapture::New();
  BurdenMonitor monitor(log->Logger());
  monitor.LogStats();
  auto records = log->WithMessage("burden monitor stats");
  ASSERT_EQ(records.size(), 1u);
  // With nothing registered the line is still logged, but without ranked entries.
  for (const auto& [key, value] : records[0].items()) {
    EXPECT_FALSE(key.starts_with("top_")) << key;
  }

  auto [ctx, entry] = monitor.RegisterRPC(Context(), "/ostrel.CommitService/ListCommits");
  // 1.5 ms + 1 ms = 2.5 ms, which the log shows as 2 whole milliseconds.
  entry->MarkCommandCompleted(1, 1500 * kMicrosecond, 1 * kMillisecond);
  entry->RegisterCommand(42, "git rev-list", Clock::now() - std::chrono::seconds(2));
  // Polling fills in the wall time; without it command_1.wall_time_ms would be 0.
  monitor.PollAll();
  monitor.LogStats();
  records = log->WithMessage("burden monitor stats");
  ASSERT_EQ(records.size(), 2u);
  const auto& r = records[1];
  EXPECT_EQ(r["level"], "info");
  // A lone entry heads both lists, whatever its figures.
  for (const std::string prefix : {"top_cpu_1", "top_memory_1"}) {
    EXPECT_EQ(r[prefix + ".rpc"], "ostrel.CommitService/ListCommits");
    EXPECT_EQ(r[prefix + ".repository"], "");
    EXPECT_EQ(r[prefix + ".total_cpu_ms"], 2);
    EXPECT_EQ(r[prefix + ".total_memory_bytes"], 0);
    // Process 1 is completed and was never tracked, so only process 42 counts.
    EXPECT_EQ(r[prefix + ".active_commands"], 1);
    EXPECT_EQ(r[prefix + ".command_1.name"], "git rev-list");
    EXPECT_EQ(r[prefix + ".command_1.pid"], 42);
    EXPECT_EQ(r[prefix + ".command_1.cpu_ms"], 0);
    EXPECT_EQ(r[prefix + ".command_1.memory_bytes"], 0);
    // Only a lower bound can be checked: the start was set 2 s back, and more time passes before
    // the poll.
    EXPECT_GE(r[prefix + ".command_1.wall_time_ms"].get<int64_t>(), 2000);
  }
  EXPECT_FALSE(r.contains("top_cpu_2.rpc"));
  monitor.DeregisterRPC(entry->ID);
}

TEST(BurdenMonitorTest, PollerRefreshesWallTimeUntilTheContextEnds) {
  BurdenMonitor monitor{log::Logger()};
  auto [ctx, entry] = monitor.RegisterRPC(Context(), "/s/m");
  entry->RegisterCommand(5, "git", Clock::now());
  auto [poll_ctx, stop] = WithCancel(Context());
  monitor.StartPollerWithInterval(poll_ctx, 5 * kMillisecond);
  // Bounds the wait: if the poller never refreshes the record, the check after the loop fails
  // instead of the test hanging.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Index 0 stays valid throughout, since process 5 is never completed and polling removes no
  // record.
  while (entry->commandsSnapshot()[0].WallTime == Duration() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(entry->commandsSnapshot()[0].WallTime, Duration());
  stop();  // the destructor joins the ended poller
  monitor.DeregisterRPC(entry->ID);
}

}  // namespace
}  // namespace ostrel::burdenmonitor
