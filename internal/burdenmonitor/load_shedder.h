// The load shedder: the server's last line of defence against overload.
//
// It subscribes four conditions to the load monitor: critical pressure
// stall of cpu, memory or io (the 60-second "some" average at or above the
// resource's critical threshold), and a new OOM kill in the server's
// control group. When one fires it cancels the (up to) ten in-flight RPCs
// of the burden monitor with the highest CPU burden, whichever condition
// fired, recording as the cause a ResourceExhausted structured error that
// names the load shedder. It sheds at most once in 15 s, counted from the
// end of the previous shed; events in between are dropped.
//
// Thread safety: one task per shedder, which reads the burden monitor
// through that monitor's own locks.
#ifndef OSTREL_INTERNAL_BURDENMONITOR_LOAD_SHEDDER_H_
#define OSTREL_INTERNAL_BURDENMONITOR_LOAD_SHEDDER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/burdenmonitor/burdenmonitor.h"
#include "internal/loadmonitor/loadmonitor.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::burdenmonitor {

class LoadShedder {
 public:
  // Use NewLoadShedder.
  LoadShedder(log::Logger logger, std::shared_ptr<BurdenMonitor> bm, std::shared_ptr<loadmonitor::EventChan> events)
      : logger_(std::move(logger)), bm_(std::move(bm)), events_(std::move(events)) {}
  // Ends the task and waits for it.
  ~LoadShedder();
  LoadShedder(const LoadShedder&) = delete;
  LoadShedder& operator=(const LoadShedder&) = delete;

  // Starts the task, which runs until ctx ends or the load monitor shuts
  // down; returns at once.
  void Start(const Context& ctx);
  // Waits until the task has ended.
  void Wait();

  // The clock; the system's when unset. Set it before Start.
  std::function<TimePoint()> timeFunc;

 private:
  void run(const Context& ctx);
  void shed(const Context& ctx, const loadmonitor::Event& event);
  TimePoint now() const { return timeFunc ? timeFunc() : Clock::now(); }

  const log::Logger logger_;
  const std::shared_ptr<BurdenMonitor> bm_;
  const std::shared_ptr<loadmonitor::EventChan> events_;
  std::optional<TimePoint> lastShed_;  // touched only by the task
  CancelFunc stop_;
  std::thread task_;
};

// Builds the four conditions from the pressure settings (only `enabled`
// and `critical_threshold` are read) and subscribes them to the load
// monitor, which must be running: "load shedder: subscribing to load
// monitor: %w" otherwise.
Result<std::unique_ptr<LoadShedder>> NewLoadShedder(const config::PSIPressureConfig& cfg, log::Logger logger,
                                                    std::shared_ptr<BurdenMonitor> bm,
                                                    loadmonitor::Monitor& load_monitor);

// The conditions, in subscription order, for tests.
std::vector<loadmonitor::Condition> loadShedderConditions(const config::PSIPressureConfig& cfg);

}  // namespace ostrel::burdenmonitor

#endif  // OSTREL_INTERNAL_BURDENMONITOR_LOAD_SHEDDER_H_
