// The adaptive limit calculator: moves every adaptive concurrency limit up
// or down at a fixed calibration interval.
//
// While the host is healthy each limit climbs by one per interval up to
// its Max; after the load monitor has reported a back-off event since the
// last calibration, each limit is multiplied by its back-off factor, down
// to its Min. The calculator subscribes five conditions to the load
// monitor: control-group CPU throttling ("CgroupCpu"), memory ("CgroupMemory":
// out of memory, or anonymous memory close to the limit) and one pressure
// stall condition each for cpu, memory and io ("CgroupPressure"). It
// exports the current value of every limit and a count of back-off events,
// and logs each calibration with the statistics that caused it.
//
// Thread safety: Start, the stop function and Collect may be called from
// any thread. Locks, outermost first: the calculator's state lock, a
// limit's mutex (through Update), the limiters' semaphore locks.
#ifndef OSTREL_INTERNAL_LIMITER_ADAPTIVE_CALCULATOR_H_
#define OSTREL_INTERNAL_LIMITER_ADAPTIVE_CALCULATOR_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"
#include "internal/limiter/adaptive_limit.h"
#include "internal/loadmonitor/loadmonitor.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::limiter {

// The calculator's settings. The conditions treat a CPU threshold of 0 or
// less as 0.5 and a memory threshold of 0 or less as 0.6; the configured
// values are the ones logged.
struct Config {
  Duration CalibrationInterval;
  // Throttled seconds per second of polling above which "CgroupCpu" fires.
  double CPUThreshold = 0;
  // Anonymous-memory share of the memory limit at or above which
  // "CgroupMemory" fires.
  double MemoryThreshold = 0;
  config::PSIPressureConfig PSIConfig;
};

// A condition fired: the next calibration backs off.
struct BackoffEvent {
  std::string ConditionName;
  std::string Reason;
  bool ShouldBackoff = false;
  loadmonitor::Stats PreviousStats;
  loadmonitor::Stats CurrentStats;
};

class AdaptiveCalculator final : public ::prometheus::Collectable,
                                 public std::enable_shared_from_this<AdaptiveCalculator> {
 public:
  // Use NewAdaptiveCalculator.
  AdaptiveCalculator(Config cfg, log::Logger logger, std::shared_ptr<loadmonitor::Monitor> load_monitor,
                     std::vector<std::shared_ptr<AdaptiveLimiter>> limits);

  // Sets every limit to its Initial value, subscribes the conditions and
  // starts calibrating one interval from now; returns the function that
  // stops the calibration and waits until it has. Fails when started
  // before, or when the load monitor refuses the conditions (the limits
  // are set to Initial all the same; nothing runs then). Calibrations stop
  // changing limits when ctx ends, but only the stop function ends them.
  Result<std::function<void()>> Start(const Context& ctx);

  // "ostrel_concurrency_limiting_current_limit" and
  // "ostrel_concurrency_limiting_backoff_events_total", all series.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  // For tests, before Start: makes the calibration ticker.
  std::function<std::unique_ptr<helper::Ticker>(Duration)> tickerCreator;

 private:
  void calibrate(const Context& ctx, const std::shared_ptr<loadmonitor::EventChan>& events, const Context& done,
                 const std::shared_ptr<std::latch>& started);
  void calibrateLimits(const Context& ctx);
  void setLastBackoffEvent(std::optional<BackoffEvent> event);
  void updateLimit(AdaptiveLimiter& limit, int value);

  const Config cfg_;
  const log::Logger logger_;
  const std::shared_ptr<loadmonitor::Monitor> loadMonitor_;
  const std::vector<std::shared_ptr<AdaptiveLimiter>> limits_;

  std::unique_ptr<::prometheus::Family<::prometheus::Gauge>> currentLimitVec_;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> backoffEventsVec_;

  std::mutex stateMu_;
  bool started_ = false;  // guarded by stateMu_
  std::mutex backoffEventMu_;
  std::optional<BackoffEvent> lastBackoffEvent_;  // guarded by backoffEventMu_
};

std::shared_ptr<AdaptiveCalculator> NewAdaptiveCalculator(Config cfg, log::Logger logger,
                                                          std::shared_ptr<loadmonitor::Monitor> load_monitor,
                                                          std::vector<std::shared_ptr<AdaptiveLimiter>> limits);

// The conditions, for tests.
loadmonitor::conditionFn newCPUThrottlingCondition(double threshold);
loadmonitor::conditionFn newMemoryUsageCondition(double threshold);

// One resource's pressure stall condition. It fires at the back-off
// threshold ("condition_psi_backoff") and at the critical one
// ("condition_psi_critical") of the "some" 60-second average, logging what
// it saw; above the warning threshold it only logs. An episode starts when
// the average first reaches the back-off threshold and ends when it is
// healthy again; how long it has lasted is logged.
class CgroupPSIConditionBuilder : public std::enable_shared_from_this<CgroupPSIConditionBuilder> {
 public:
  CgroupPSIConditionBuilder(log::Logger logger, std::string resource, config::PSIResourceConfig cfg)
      : logger_(std::move(logger)),
        resource_(std::move(resource)),
        cfg_(cfg),
        sustainDuration_(cfg.sustain_duration_seconds * kSecond) {}

  // The condition, which keeps the builder alive; one that never fires when
  // the resource is disabled. Create the builder with
  // newCgroupPressureConditionBuilder.
  // Its calls must not overlap (the load monitor never overlaps them).
  loadmonitor::conditionFn Condition();

  // The clock; the system's when unset.
  std::function<TimePoint()> timeFunc;

 private:
  std::pair<bool, std::string> evaluate(const loadmonitor::Stats& previous, const loadmonitor::Stats& current);
  TimePoint now() const { return timeFunc ? timeFunc() : Clock::now(); }

  const log::Logger logger_;
  const std::string resource_;  // "cpu", "memory" or "io"
  const config::PSIResourceConfig cfg_;
  const Duration sustainDuration_;
  std::optional<TimePoint> hitThresholdAt_;
};

std::shared_ptr<CgroupPSIConditionBuilder> newCgroupPressureConditionBuilder(log::Logger logger,
                                                                             std::string resource,
                                                                             config::PSIResourceConfig cfg);

// The statistics logged with a calibration that backs off: figures of the
// event's current sample, and for "CgroupCpu" and "CgroupMemory" what their
// thresholds saw.
log::Fields buildBackoffStats(const Config& cfg, const BackoffEvent& event);

}  // namespace ostrel::limiter

#endif  // OSTREL_INTERNAL_LIMITER_ADAPTIVE_CALCULATOR_H_
