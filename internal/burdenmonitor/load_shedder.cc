/*
 * Cancels the RPCs with the highest CPU burden when the load monitor reports pressure.
 * NewLoadShedder subscribes to the conditions, Start launches a thread that receives their events,
 * and shed cancels up to ten entries taken from the burden monitor. For a quiet period after each
 * shedding, events are received but ignored. The destructor stops the thread and joins it.
 */
#include "internal/burdenmonitor/load_shedder.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include "corvik/monitoring/registry.h"
#include "errors.pb.h"
#include "internal/base/format.h"
#include "internal/structerr/structerr.h"

namespace ostrel::burdenmonitor {

namespace {

constexpr Duration kQuietPeriod = 15 * kSecond;
constexpr size_t kMaxShed = 10;
// Whichever condition fired, the victims are chosen by CPU burden.
constexpr char kReason[] = "high CPU usage";

::prometheus::Family<::prometheus::Counter>& ShedCounter() {
  static auto& family = ::prometheus::BuildCounter()
                            .Name("ostrel_loadshedder_rpcs_shed_total")
                            .Help("Total number of RPCs cancelled by the load shedder")
                            .Register(*monitoring::DefaultRegistry());
  return family;
}

[[maybe_unused]] const bool kMetricRegistered = (ShedCounter(), true);

// Fires when the resource's 60-second "some" stall share reaches its
// critical threshold; never when the resource is disabled or has no
// positive threshold.
loadmonitor::Condition PressureCondition(std::string resource, const config::PSIResourceConfig& cfg) {
  // The condition holds copies of the settings, so it does not depend on cfg staying alive.
  return {Sprintf("LoadShedderPSI/%s", resource),
          [resource, enabled = cfg.enabled, threshold = cfg.critical_threshold](
              const Context&, const loadmonitor::Stats&, const loadmonitor::Stats& current, Duration) {
            const cgroups::CgroupStats& stats = current.CGroup.ParentStats;
            // Any name other than cpu and memory reads the IO figures.
            const cgroups::PSIMetrics& psi =
                resource == "cpu" ? stats.CPUPSI : resource == "memory" ? stats.MemoryPSI : stats.IOPSI;
            // Reaching the threshold is enough: with 70, an average of 70 fires and 69.9 does not.
            const bool fires = enabled && threshold > 0 && psi.Some.Avg60 >= threshold;
            return std::pair(fires, std::string(fires ? "loadshedder_psi_critical" : ""));
          }};
}

// Cancels one RPC, recording why.
void Cancel(const RPCEntry& entry, const log::Logger& logger) {
  LimitError detail;
  detail.set_error_message(kReason);
  // The list shares ownership of the entry, so this call is valid even if the RPC was deregistered
  // after the list was taken.
  entry.Cancel(structerr::NewResourceExhausted("RPC cancelled by load shedder: %s", kReason).WithDetail(detail));
  ShedCounter().Add({{"grpc_service", entry.ServiceName}, {"grpc_method", entry.MethodName}, {"reason", kReason}})
      .Increment();
  logger
      .WithFields({{"rpc_id", entry.ID},
                   {"correlation_id", entry.CorrelationID},
                   {"repository", entry.Repository},
                   {"reason", kReason},
                   {"cpu_time_ms", entry.TotalCPUTime().Milliseconds()},
                   {"memory_bytes", entry.TotalMemory()},
                   {"active_cmds", entry.ActiveCommandCount()}})
      .WarnContext(entry.Context, "load shedder cancelled RPC");
}

}  // namespace

std::vector<loadmonitor::Condition> loadShedderConditions(const config::PSIPressureConfig& cfg) {
  return {
      PressureCondition("cpu", cfg.cpu),
      PressureCondition("memory", cfg.memory),
      PressureCondition("io", cfg.io),
      {"LoadShedderOOMKill",
       [](const Context&, const loadmonitor::Stats& previous, const loadmonitor::Stats& current, Duration) {
         // Fires on growth, not on level: going from 3 kills to 4 fires, staying at 4 does not.
         // Unlike the pressure conditions, it depends on no setting.
         const bool fires = current.CGroup.ParentStats.OOMKills > previous.CGroup.ParentStats.OOMKills;
         return std::pair(fires, std::string(fires ? "loadshedder_oom_kill" : ""));
       }},
  };
}

Result<std::unique_ptr<LoadShedder>> NewLoadShedder(const config::PSIPressureConfig& cfg, log::Logger logger,
                                                    std::shared_ptr<BurdenMonitor> bm,
                                                    loadmonitor::Monitor& load_monitor) {
  auto events = load_monitor.NotifyOn(loadShedderConditions(cfg));
  if (!events) return std::unexpected(Errorf("load shedder: subscribing to load monitor: %w", events.error()));
  return std::make_unique<LoadShedder>(std::move(logger), std::move(bm), *events);
}

// stop_ is empty if Start was never called.
LoadShedder::~LoadShedder() {
  if (stop_) stop_();
  Wait();
}

// Call this once: assigning to task_ while it is joinable would terminate the program.
void LoadShedder::Start(const Context& ctx) {
  auto [task_ctx, stop] = WithCancel(ctx);
  stop_ = stop;
  task_ = std::thread([this, task_ctx = task_ctx] { run(task_ctx); });
}

// Returns at once if Start was not called or the thread is already joined; otherwise blocks until
// run returns.
void LoadShedder::Wait() {
  if (task_.joinable()) task_.join();
}

void LoadShedder::run(const Context& ctx) {
  for (;;) {
    auto event = events_->Recv(ctx);
    if (!event || !*event) return;  // the context ended, or the load monitor shut down
    const TimePoint at = now();
    // The first event sheds at once. Later ones need strictly more than 15 s since the last
    // shedding ended: at exactly 15 s the event is dropped, at 16 s it sheds. Dropped events are
    // not kept for later.
    if (!lastShed_ || Duration(at - *lastShed_) > kQuietPeriod) {
      shed(ctx, **event);
      // The clock is read again, so the quiet period runs from the end of the shedding. It starts
      // even if there was no RPC to cancel.
      lastShed_ = now();
    }
  }
}

void LoadShedder::shed(const Context& ctx, const loadmonitor::Event& event) {
  std::vector<std::shared_ptr<RPCEntry>> entries = bm_->entriesSortedBy(SortByCPU);
  if (entries.size() > kMaxShed) entries.resize(kMaxShed);
  for (const auto& entry : entries) Cancel(*entry, logger_);
  // Here the reason is what the condition reported, while the line for each RPC carries kReason.
  logger_
      .WithFields({{"condition", event.ConditionName},
                   {"reason", event.Description},
                   {"sniped_count", static_cast<int64_t>(entries.size())}})
      .WarnContext(ctx, "load shedder cancelled in-flight RPCs");
}

}  // namespace ostrel::burdenmonitor
