// The load monitor: the server's one sampler of machine load.
//
// On a fixed interval it asks the control-group manager for statistics,
// keeps the previous and the current sample, and evaluates the conditions
// that consumers subscribed with against the two. All conditions of a
// cycle run in parallel within a time budget; every condition that fires
// hands its consumer an Event through a channel of two places, offered
// without waiting (a consumer that does not drain its channel loses
// events). The latest sample is exported as metrics.
//
// The interval runs from the end of one cycle to the next poll. A
// condition that overruns the budget finishes on its own, but its result
// is never delivered, and it is not evaluated again until it has finished.
//
// Lifecycle: NewLoadMonitor → Start (once) → shut down when the context
// given to Start ends or Stop is called; the shut-down closes every
// consumer's channel, which is how consumers learn that it stopped.
//
// Thread safety: every method may be called from any thread. Locks:
// shutdown_mu_ before state_mu_.
#ifndef OSTREL_INTERNAL_LOADMONITOR_LOADMONITOR_H_
#define OSTREL_INTERNAL_LOADMONITOR_LOADMONITOR_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/cgroups/cgroups.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"

namespace ostrel::loadmonitor {

inline const Error ErrAlreadyStarted = NewError("monitor already started");
inline const Error ErrNotRunning = NewError("monitor not running");

struct Config {
  // From the end of one cycle to the next poll; 0 means 10 s.
  Duration PollInterval;
  // The time budget of one evaluation cycle; 0 means 5 s.
  Duration NotifyTimeout;
};

// One sample.
class Stats {
 public:
  Stats() = default;
  Stats(TimePoint poll_time, cgroups::Stats cgroup) : CGroup(std::move(cgroup)), pollTime(poll_time) {}

  // When the sample was taken; the zero time for the previous sample of
  // the first cycle.
  TimePoint PollTime() const { return pollTime; }

  cgroups::Stats CGroup;

 private:
  TimePoint pollTime{};
};

// Whether a condition holds for the previous and the current sample, and a
// description. ctx carries the cycle's deadline; last_poll_interval is the
// time between the two polls (0 in the first cycle). Conditions of one
// cycle run at the same time.
using conditionFn = std::function<std::pair<bool, std::string>(const Context& ctx, const Stats& previous,
                                                               const Stats& current, Duration last_poll_interval)>;

struct Condition {
  // Need not be unique; conditions of one name share a series of the
  // events counter.
  std::string Name;
  conditionFn Fn;
};

// A condition fired. The receiver owns the copies of both samples.
struct Event {
  std::string ConditionName;
  std::string Description;
  Stats CurrentStats;
  Stats PreviousStats;
};

using EventChan = Chan<Event>;

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Subscribes the conditions; their events arrive on the returned channel,
  // which is closed when the monitor shuts down. ErrNotRunning before
  // Start and after the shut-down.
  virtual Result<std::shared_ptr<EventChan>> NotifyOn(std::vector<Condition> conditions) = 0;
  // Starts polling; ErrAlreadyStarted when it has been started before.
  virtual Error Start(const Context& ctx) = 0;
  // Shuts the monitor down and waits until it has; returns at once when it
  // is not running.
  virtual void Stop() = 0;
};

class DefaultMonitor final : public Monitor,
                             public ::prometheus::Collectable,
                             public std::enable_shared_from_this<DefaultMonitor> {
 public:
  // Use NewLoadMonitor.
  DefaultMonitor(Config cfg, log::Logger logger, std::shared_ptr<cgroups::Manager> manager);
  ~DefaultMonitor() override;

  Result<std::shared_ptr<EventChan>> NotifyOn(std::vector<Condition> conditions) override;
  Error Start(const Context& ctx) override;
  void Stop() override;

  // The events counter; then, when the last sample is of a version 2
  // hierarchy, its memory event counters and pressure gauges.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  const Config& config() const { return cfg_; }

  // For tests, before Start: the ticker that paces the polls and the clock
  // that stamps them.
  void SetTicker(std::unique_ptr<helper::Ticker> ticker) { pollTicker_ = std::move(ticker); }
  void SetClock(std::function<TimePoint()> now) { now_ = std::move(now); }

 private:
  struct eventConsumer;
  struct monitorState;

  void run(const Context& ctx);
  Error poll();
  void evaluate(const Context& ctx);
  void evaluateCondition(const std::shared_ptr<eventConsumer>& consumer, size_t index, const Context& cycle_ctx,
                         const std::shared_ptr<const Stats>& previous, const std::shared_ptr<const Stats>& current,
                         Duration interval);
  void shutdown();

  const Config cfg_;
  const log::Logger logger_;
  const std::shared_ptr<cgroups::Manager> cgroupManager_;
  std::function<TimePoint()> now_;

  // Metrics: the last sample handed over by the polling task, and the
  // families (gauge series stay once set, also when the path changes).
  mutable std::shared_mutex metrics_mu_;
  cgroups::Stats metrics_stats_;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> eventsEmitted_;
  std::unique_ptr<::prometheus::Family<::prometheus::Gauge>> psiCPUPressureAvg_;
  std::unique_ptr<::prometheus::Family<::prometheus::Gauge>> psiMemoryPressureAvg_;
  std::unique_ptr<::prometheus::Family<::prometheus::Gauge>> psiDiskIOPressureAvg_;

  // Touched only by the polling task.
  std::unique_ptr<monitorState> state_;
  std::unique_ptr<helper::Ticker> pollTicker_;

  std::mutex state_mu_;  // guards consumers_
  std::vector<std::shared_ptr<eventConsumer>> consumers_;

  std::atomic<bool> started_ = false;
  std::once_flag stop_once_;
  std::once_flag shutdown_once_;
  std::mutex shutdown_mu_;
  bool isShuttingDown_ = false;  // guarded by shutdown_mu_
  // Ended by Stop, or by the end of the context given to Start: ends the
  // polling task's wait for its next tick (a cycle under way runs on).
  Context stop_ctx_;
  CancelFunc stop_;
  // Closed when the polling task has ended and released what it holds.
  const std::shared_ptr<Chan<bool>> done_ = std::make_shared<Chan<bool>>();
};

// A monitor with the defaults filled in; it starts nothing.
std::shared_ptr<DefaultMonitor> NewLoadMonitor(Config cfg, log::Logger logger,
                                               std::shared_ptr<cgroups::Manager> manager);

}  // namespace ostrel::loadmonitor

#endif  // OSTREL_INTERNAL_LOADMONITOR_LOADMONITOR_H_
