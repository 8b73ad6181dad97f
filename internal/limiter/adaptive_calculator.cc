/*
 * Raises concurrency limits by one per calibration while the machine is calm and cuts them by a
 * factor after a backoff event. Start sets the initial limits, registers CPU, memory and pressure
 * conditions with the load monitor, and launches a detached thread that runs calibrate. There, one
 * task stores the latest event in lastBackoffEvent_, and the ticker loop applies it through
 * calibrateLimits and then clears it. backoffEventMu_ guards the event, stateMu_ the start flag
 * and the limit changes. The function Start returns ends the thread, which keeps the calculator
 * alive until then.
 */
#include "internal/limiter/adaptive_calculator.h"

#include <cmath>
#include <thread>

#include "internal/base/format.h"

namespace ostrel::limiter {

namespace {

// These defaults apply when the configured threshold is zero or negative.
constexpr double kDefaultCPUThreshold = 0.5;
constexpr double kDefaultMemoryThreshold = 0.6;

// The names serve as the watcher label of the backoff counter, and buildBackoffStats compares
// against them to choose extra fields. The three pressure conditions share one name, so the
// counter does not tell their resources apart.
constexpr char kCPUConditionName[] = "CgroupCpu";
constexpr char kMemoryConditionName[] = "CgroupMemory";
constexpr char kPressureConditionName[] = "CgroupPressure";

// The pressure readings of a resource.
const cgroups::PSIMetrics& getPSI(const cgroups::CgroupStats& stats, std::string_view resource) {
  if (resource == "io") return stats.IOPSI;
  if (resource == "cpu") return stats.CPUPSI;
  // Any resource other than io and cpu reads as memory.
  return stats.MemoryPSI;
}

// Tests run from the highest threshold down and the bounds are inclusive, so the order matters.
// With thresholds 20, 40 and 60 for warning, backoff and critical, an average of 40 is "backoff"
// and 39.9 is "warning". The views point at literals and stay valid.
std::string_view classifySeverity(const config::PSIResourceConfig& cfg, double avg60) {
  if (avg60 >= cfg.critical_threshold) return "critical";
  if (avg60 >= cfg.backoff_threshold) return "backoff";
  if (avg60 >= cfg.warning_threshold) return "warning";
  return "healthy";
}

double Seconds(TimePoint::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

AdaptiveCalculator::AdaptiveCalculator(Config cfg, log::Logger logger,
                                       std::shared_ptr<loadmonitor::Monitor> load_monitor,
                                       std::vector<std::shared_ptr<AdaptiveLimiter>> limits)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      loadMonitor_(std::move(load_monitor)),
      limits_(std::move(limits)),
      currentLimitVec_(std::make_unique<::prometheus::Family<::prometheus::Gauge>>(
          "ostrel_concurrency_limiting_current_limit", "The current limit value of an adaptive concurrency limit",
          ::prometheus::Labels{})),
      backoffEventsVec_(std::make_unique<::prometheus::Family<::prometheus::Counter>>(
          "ostrel_concurrency_limiting_backoff_events_total", "Counter of the total number of backoff events",
          ::prometheus::Labels{})) {}

// The calculator has to be owned by a shared_ptr, because Start calls shared_from_this to keep it
// alive in the background thread.
std::shared_ptr<AdaptiveCalculator> NewAdaptiveCalculator(Config cfg, log::Logger logger,
                                                          std::shared_ptr<loadmonitor::Monitor> load_monitor,
                                                          std::vector<std::shared_ptr<AdaptiveLimiter>> limits) {
  return std::make_shared<AdaptiveCalculator>(std::move(cfg), std::move(logger), std::move(load_monitor),
                                              std::move(limits));
}

Result<std::function<void()>> AdaptiveCalculator::Start(const Context& ctx) {
  std::lock_guard lock(stateMu_);
  if (started_) return std::unexpected(NewError("adaptive calculator: already started"));
  started_ = true;

  // Runs before any event can arrive, so the limits and their gauges hold the initial values from
  // the start.
  for (const auto& limit : limits_) updateLimit(*limit, limit->Setting().Initial);

  auto psi = [&](std::string resource, const config::PSIResourceConfig& cfg) {
    // The builder is a temporary here; for an enabled resource the returned function holds a
    // shared reference to it. Each resource has its own builder and so its own record of when it
    // crossed the threshold.
    return loadmonitor::Condition{kPressureConditionName,
                                  newCgroupPressureConditionBuilder(logger_, std::move(resource), cfg)->Condition()};
  };
  std::vector<loadmonitor::Condition> conditions = {
      {kCPUConditionName,
       newCPUThrottlingCondition(cfg_.CPUThreshold > 0 ? cfg_.CPUThreshold : kDefaultCPUThreshold)},
      {kMemoryConditionName,
       newMemoryUsageCondition(cfg_.MemoryThreshold > 0 ? cfg_.MemoryThreshold : kDefaultMemoryThreshold)},
      psi("cpu", cfg_.PSIConfig.cpu),
      psi("memory", cfg_.PSIConfig.memory),
      psi("io", cfg_.PSIConfig.io),
  };
  auto events = loadMonitor_->NotifyOn(std::move(conditions));
  if (!events) return std::unexpected(Errorf("adaptive calculator: error registering conditions: %w", events.error()));

  // done comes from a fresh context, not from ctx: the calibration loop ends through the stop
  // function, while cancelling ctx only keeps it from changing limits.
  auto [done, stop] = WithCancel(Context());
  auto started = std::make_shared<std::latch>(1);
  auto completed = std::make_shared<std::latch>(1);
  // The task releases all it holds, the calculator too, before it reports
  // its end, so that nothing of it is left to a thread running on after
  // the stop function returned.
  struct calibration {
    std::shared_ptr<AdaptiveCalculator> self;
    Context ctx;
    std::shared_ptr<loadmonitor::EventChan> events;
    Context done;
  };
  auto task = std::make_unique<calibration>(calibration{shared_from_this(), ctx, *events, done});
  std::thread([task = std::move(task), started, completed]() mutable {
    task->self->calibrate(task->ctx, task->events, task->done, started);
    task.reset();
    completed->count_down();
  }).detach();
  // Waits with stateMu_ held. This cannot deadlock because calibrate counts the latch down before
  // its first call of calibrateLimits, which needs that mutex; a calibration due early just waits
  // until Start returns.
  started->wait();

  // Copies of the returned function share this flag. A second caller during a running stop blocks
  // in call_once until the task has ended, and a later one returns at once.
  auto once = std::make_shared<std::once_flag>();
  return [once, stop, completed] {
    std::call_once(*once, [&] {
      stop();
      completed->wait();
    });
  };
}

void AdaptiveCalculator::calibrate(const Context& ctx, const std::shared_ptr<loadmonitor::EventChan>& events,
                                   const Context& done, const std::shared_ptr<std::latch>& started) {
  // child ends with ctx or through cancel below, which lets the event task stop in both cases.
  auto [child, cancel] = WithCancel(ctx);
  std::unique_ptr<helper::Ticker> ticker =
      tickerCreator ? tickerCreator(cfg_.CalibrationInterval) : helper::NewTimerTicker(cfg_.CalibrationInterval);

  // Keeps the latest event until the next calibration. A closed channel
  // (the load monitor shut down) ends the events.
  std::thread event_task([this, child = child, events] {
    for (;;) {
      auto event = events->Recv(child);
      if (!event || !*event) return;
      setLastBackoffEvent(BackoffEvent{.ConditionName = (*event)->ConditionName,
                                       .Reason = (*event)->Description,
                                       .ShouldBackoff = true,
                                       .PreviousStats = (*event)->PreviousStats,
                                       .CurrentStats = (*event)->CurrentStats});
    }
  });
  // By now the ticker exists and the event task has been launched, so Start may return to its
  // caller.
  started->count_down();

  for (;;) {
    // The reset comes before each wait and after the previous calibration has finished, so the
    // time spent calibrating comes before the new interval.
    ticker->Reset();
    if (!ticker->C().Recv(done)) break;
    calibrateLimits(child);
    // An event counts for one calibration. Without the clearing, a single event would cut the
    // limits again at every tick.
    setLastBackoffEvent(std::nullopt);
  }

  ticker->Stop();
  // The cancellation must come before the join: the event task may be blocked in Recv, and only
  // the end of child or a closed channel releases it.
  cancel();
  event_task.join();
}

void AdaptiveCalculator::setLastBackoffEvent(std::optional<BackoffEvent> event) {
  std::lock_guard lock(backoffEventMu_);
  // Each event is counted, even when a later one replaces it before the next tick, so the counter
  // can exceed the number of decreases. Clearing with nullopt counts nothing.
  if (event && event->ShouldBackoff) backoffEventsVec_->Add({{"watcher", event->ConditionName}}).Increment();
  lastBackoffEvent_ = std::move(event);
}

void AdaptiveCalculator::calibrateLimits(const Context& ctx) {
  std::optional<BackoffEvent> event;
  {
    // The event is copied and the mutex released before stateMu_ is taken. The two are never held
    // together here, and the event task does not wait for limit updates.
    std::lock_guard lock(backoffEventMu_);
    event = lastBackoffEvent_;
  }
  log::Fields stats;
  if (event) {
    for (auto& [key, value] : buildBackoffStats(cfg_, *event)) stats[Sprintf("stats.%s", key)] = std::move(value);
  }

  std::lock_guard lock(stateMu_);
  // Checked under stateMu_, so a calibration that had to wait for the lock still notices a
  // cancelled context and leaves the limits alone.
  if (ctx.Done()) return;
  for (const auto& limit : limits_) {
    const log::Logger logger = logger_.WithField("limit_rpc", limit->Name());
    const AdaptiveSetting& setting = limit->Setting();
    const int current = limit->Current();
    int value;
    if (event) {
      // Rounds down, then lifts the result to the minimum. With a factor of 0.5, a limit of 25
      // becomes 12, or 15 if Min is 15.
      value = static_cast<int>(std::floor(current * setting.BackoffFactor));
      if (value < setting.Min) value = setting.Min;
      logger.WithFields(stats)
          .WithFields({{"previous_limit", current},
                       {"new_limit", value},
                       {"condition", event->ConditionName},
                       {"reason", event->Reason}})
          .Info("Multiplicative decrease");
    } else {
      // Grows by one however large the limit is and stays at Max once there: with Max 100, 99
      // becomes 100 and 100 stays.
      value = current + 1;
      if (value > setting.Max) value = setting.Max;
      logger.WithFields({{"previous_limit", current}, {"new_limit", value}}).Debug("Additive increase");
    }
    updateLimit(*limit, value);
  }
}

// Limit changes go through here so that the gauge always shows the value last handed to the
// limiter. Adding a label set that already exists returns the same gauge.
void AdaptiveCalculator::updateLimit(AdaptiveLimiter& limit, int value) {
  limit.Update(value);
  currentLimitVec_->Add({{"limit", limit.Name()}}).Set(value);
}

std::vector<::prometheus::MetricFamily> AdaptiveCalculator::Collect() const {
  std::vector<::prometheus::MetricFamily> out = currentLimitVec_->Collect();
  for (auto& family : backoffEventsVec_->Collect()) out.push_back(std::move(family));
  return out;
}

loadmonitor::conditionFn newCPUThrottlingCondition(double threshold) {
  return [threshold](const Context&, const loadmonitor::Stats& previous, const loadmonitor::Stats& current,
                     Duration interval) -> std::pair<bool, std::string> {
    const cgroups::CgroupStats& prev = previous.CGroup.ParentStats;
    const cgroups::CgroupStats& cur = current.CGroup.ParentStats;
    // The throttling figures are running totals. If one went down, the two polls cannot be
    // compared, and an interval of zero would divide by zero; neither case asks for a backoff.
    if (cur.CPUThrottledCount < prev.CPUThrottledCount || cur.CPUThrottledDuration < prev.CPUThrottledDuration ||
        interval <= Duration(0)) {
      return {false, ""};
    }
    // Compares the share of the interval spent throttled, strictly. With a threshold of 0.5 and
    // polls 15 seconds apart, 9 more throttled seconds give 0.6 and trigger, while 7.5 give
    // exactly 0.5 and do not.
    if ((cur.CPUThrottledDuration - prev.CPUThrottledDuration) / interval.Seconds() > threshold) {
      return {true, "condition_cpu_throttling"};
    }
    return {false, ""};
  };
}

loadmonitor::conditionFn newMemoryUsageCondition(double threshold) {
  return [threshold](const Context&, const loadmonitor::Stats&, const loadmonitor::Stats& current,
                     Duration) -> std::pair<bool, std::string> {
    const cgroups::CgroupStats& cur = current.CGroup.ParentStats;
    // Tested before the limit, so an out-of-memory state triggers a backoff even when no limit is
    // known.
    if (cur.UnderOOM) return {true, "condition_memory_oom"};
    // A zero limit leaves no ratio to compute.
    if (cur.MemoryLimit == 0) return {false, ""};
    // The bound is inclusive, unlike the CPU one: 600 anonymous bytes of a 1000-byte limit meet a
    // threshold of 0.6. Only anonymous memory counts here, not the whole usage.
    if (static_cast<double>(cur.TotalAnon) / static_cast<double>(cur.MemoryLimit) >= threshold) {
      return {true, "condition_memory_anon"};
    }
    return {false, ""};
  };
}

std::shared_ptr<CgroupPSIConditionBuilder> newCgroupPressureConditionBuilder(log::Logger logger,
                                                                             std::string resource,
                                                                             config::PSIResourceConfig cfg) {
  return std::make_shared<CgroupPSIConditionBuilder>(std::move(logger), std::move(resource), cfg);
}

// A disabled resource still yields a condition, one that never fires, so Start can register all
// three alike. The enabled one captures a shared reference, which requires the builder to be owned
// by a shared_ptr.
loadmonitor::conditionFn CgroupPSIConditionBuilder::Condition() {
  if (!cfg_.enabled) {
    return [](const Context&, const loadmonitor::Stats&, const loadmonitor::Stats&, Duration) {
      return std::pair<bool, std::string>(false, "");
    };
  }
  return [self = shared_from_this()](const Context&, const loadmonitor::Stats& previous,
                                            const loadmonitor::Stats& current, Duration) {
    return self->evaluate(previous, current);
  };
}

// The 60-second average of the "some" reading alone picks the severity, and the severity decides
// the answer: backoff and critical fire, warning only logs, healthy returns early without logging.
std::pair<bool, std::string> CgroupPSIConditionBuilder::evaluate(const loadmonitor::Stats& previous,
                                                                 const loadmonitor::Stats& current) {
  const cgroups::PSIData& cur = getPSI(current.CGroup.ParentStats, resource_).Some;
  const cgroups::PSIData& prev = getPSI(previous.CGroup.ParentStats, resource_).Some;
  const std::string_view severity = classifySeverity(cfg_, cur.Avg60);
  if (severity == "healthy") {
    // A healthy reading ends the episode, so the next crossing starts a new timestamp.
    hitThresholdAt_.reset();
    return {false, ""};
  }

  const TimePoint now = this->now();
  if (cur.Avg60 >= cfg_.backoff_threshold) {
    // Keeps the first crossing. Later readings at or above the backoff threshold do not move it,
    // and neither does a dip into the warning band.
    if (!hitThresholdAt_) hitThresholdAt_ = now;
  } else if (cur.Avg60 < cfg_.warning_threshold) {
    hitThresholdAt_.reset();
  }

  const bool sustained = hitThresholdAt_ && Duration(now - *hitThresholdAt_) >= sustainDuration_;
  const bool above_10s = cur.Avg10 >= cfg_.backoff_threshold;
  // A previous average of zero never counts as falling. With a ratio of 0.5, a drop from 40 to 19
  // does, and one from 40 to 20 does not.
  const bool falling_rapidly = prev.Avg10 > 0 && cur.Avg10 < prev.Avg10 * cfg_.fast_fall_ratio;

  BackoffEvent polls;
  polls.PreviousStats = previous;
  polls.CurrentStats = current;
  // polls carries no condition name, so the result holds just the general memory and pressure
  // readings. The default Config is therefore never consulted.
  log::Fields fields = buildBackoffStats(Config{}, polls);
  fields["psi_resource"] = resource_;
  fields["psi_severity"] = severity;
  fields["psi_threshold_backoff"] = cfg_.backoff_threshold;
  fields["psi_threshold_critical"] = cfg_.critical_threshold;
  fields["psi_sustained"] = sustained;
  fields["psi_above_10s"] = above_10s;
  fields["psi_falling_rapidly"] = falling_rapidly;
  if (hitThresholdAt_) fields["psi_sustained_seconds"] = Seconds(this->now() - *hitThresholdAt_);
  const log::Logger logger = logger_.WithFields(fields);

  if (severity == "backoff") {
    logger.Warn("PSI pressure at backoff threshold");
    return {true, "condition_psi_backoff"};
  }
  if (severity == "warning") {
    logger.Warn("PSI pressure above warning threshold");
    return {false, ""};
  }
  logger.Error("Critical PSI pressure detected");
  return {true, "condition_psi_critical"};
}

log::Fields buildBackoffStats(const Config& cfg, const BackoffEvent& event) {
  const cgroups::CgroupStats& cur = event.CurrentStats.CGroup.ParentStats;
  log::Fields stats = {
      {"memory_usage", cur.MemoryUsage},
      {"memory_limit", cur.MemoryLimit},
      {"inactive_file", cur.TotalInactiveFile},
      {"anon", cur.TotalAnon},
      {"anon_ratio", cur.MemoryLimit != 0 ? static_cast<double>(cur.TotalAnon) / static_cast<double>(cur.MemoryLimit)
                                          : 0.0},
      {"memory_high_events", cur.MemoryHighEvents},
      {"memory_max_events", cur.MemoryMaxEvents},
      {"oom_kills", cur.OOMKills},
      {"pgmajfault", cur.PgMajFault},
  };
  // Adds three keys per reading, such as io_pressure_some_avg10, _avg60 and _avg300.
  auto averages = [&](std::string_view prefix, const cgroups::PSIData& data) {
    stats[Sprintf("%s_avg10", prefix)] = data.Avg10;
    stats[Sprintf("%s_avg60", prefix)] = data.Avg60;
    stats[Sprintf("%s_avg300", prefix)] = data.Avg300;
  };
  averages("memory_pressure_some", cur.MemoryPSI.Some);
  averages("memory_pressure_full", cur.MemoryPSI.Full);
  averages("io_pressure_some", cur.IOPSI.Some);
  averages("io_pressure_full", cur.IOPSI.Full);
  averages("cpu_pressure_some", cur.CPUPSI.Some);

  // Only these two conditions add the figures they were judged by. A pressure event keeps the
  // common fields, which already hold its averages.
  if (event.ConditionName == kCPUConditionName) {
    const cgroups::CgroupStats& prev = event.PreviousStats.CGroup.ParentStats;
    stats["time_diff"] = std::abs(Seconds(event.CurrentStats.PollTime() - event.PreviousStats.PollTime()));
    stats["throttled_duration"] = cur.CPUThrottledDuration - prev.CPUThrottledDuration;
    stats["throttled_threshold"] = cfg.CPUThreshold;
  } else if (event.ConditionName == kMemoryConditionName) {
    stats["memory_threshold"] = cfg.MemoryThreshold;
  }
  return stats;
}

}  // namespace ostrel::limiter
