// Daily maintenance: once a day, inside a configured window, every
// repository of the configured storages is handed to an optimiser, at most
// one a second, storages and directories in a random order so that a window
// too short for a storage reaches other repositories on other days.
//
// The walk follows no symbolic link and skips the storage's internal
// "+ostrel" directory, where repositories still being built live. A
// repository that fails is logged and the walk goes on; only the end of the
// context (the window, the server) stops a walk.
//
// Thread safety: a worker runs on its own thread; StartWorkers' shutdown
// function may be called from any thread, once.
#ifndef OSTREL_INTERNAL_OSTREL_MAINTENANCE_MAINTENANCE_H_
#define OSTREL_INTERNAL_OSTREL_MAINTENANCE_MAINTENANCE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::maintenance {

// A background worker: runs until ctx ends.
using WorkerFunc = std::function<Error(const Context& ctx, const log::Logger& logger)>;

// Starts each worker on a thread of its own under a child context of ctx.
// The shutdown function cancels that context and waits for a worker's
// result; after 5 seconds it logs the time-out and goes on waiting, so that
// no worker outlives it. A result other than the cancellation is logged.
std::pair<std::function<void()>, Error> StartWorkers(const Context& ctx, const log::Logger& logger,
                                                     std::vector<WorkerFunc> workers);

// Optimises one repository.
class Optimizer {
 public:
  virtual ~Optimizer() = default;
  virtual Error OptimizeRepository(const Context& ctx, const log::Logger& logger,
                                   const storages::Repository& repo) = 0;
};

class OptimizerFunc final : public Optimizer {
 public:
  using Func = std::function<Error(const Context&, const log::Logger&, const storages::Repository&)>;
  explicit OptimizerFunc(Func f) : f_(std::move(f)) {}
  Error OptimizeRepository(const Context& ctx, const log::Logger& logger, const storages::Repository& repo) override {
    return f_(ctx, logger, repo);
  }

 private:
  Func f_;
};

using SystemTime = std::chrono::system_clock::time_point;

// The next start at hour:minute local time strictly after now: today's, or
// the same wall-clock time tomorrow.
SystemTime NextRunTime(SystemTime now, int hour, int minute);

// What the daily job does with the window's context and the storages.
using DailyJobFunc =
    std::function<Error(const Context& ctx, const log::Logger& logger, const std::vector<std::string>& storages)>;

class DailyWorker {
 public:
  // The current time.
  std::function<SystemTime()> clock;
  // A ticker armed to tick once after the duration.
  std::function<std::unique_ptr<helper::Ticker>(Duration)> timer;

  // Runs job once a day in the schedule's window until ctx ends; returns
  // ctx's error.
  Error StartDaily(const Context& ctx, const log::Logger& logger, const config::DailyJob& schedule,
                   const DailyJobFunc& job);
};

// The real clock and timers.
DailyWorker NewDailyWorker();

// The job that walks the enabled storages of cfg in a random order, handing
// their repositories to optimizer one tick of ticker apart.
DailyJobFunc OptimizeReposRandomly(const config::Cfg& cfg, std::shared_ptr<const storages::Locator> locator,
                                   std::shared_ptr<Optimizer> optimizer, std::shared_ptr<helper::Ticker> ticker,
                                   std::shared_ptr<std::mt19937_64> rand);

// The daily maintenance worker of cfg's schedule.
WorkerFunc DailyOptimizationWorker(const config::Cfg& cfg, std::shared_ptr<const storages::Locator> locator,
                                   std::shared_ptr<Optimizer> optimizer);

}  // namespace ostrel::maintenance

#endif  // OSTREL_INTERNAL_OSTREL_MAINTENANCE_MAINTENANCE_H_
