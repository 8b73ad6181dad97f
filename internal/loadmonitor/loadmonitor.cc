/*
 * Samples control-group statistics on one detached polling thread and runs every due condition on
 * a detached thread of its own. A sample goes from poll into state_, is copied by evaluate into
 * read-only snapshots for the conditions, and is then handed to metrics_stats_, from which Collect
 * reads. Because threads may outlive a cycle, they hold shared ownership of the monitor, the
 * consumer and the snapshots. Stop only ends the wait for the next tick; the polling thread itself
 * performs the shutdown and closes the consumers' channels.
 */
#include "internal/loadmonitor/loadmonitor.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "internal/base/format.h"

namespace ostrel::loadmonitor {

namespace {

constexpr Duration kDefaultPollInterval = 10 * kSecond;
constexpr Duration kDefaultNotifyTimeout = 5 * kSecond;

std::string PressureHelp(std::string_view resource) {
  return Sprintf(
      "Percentage of time processes were stalled due to %s pressure (PSI). 'type' is 'some' (at least one task "
      "stalled) or 'full' (all tasks stalled). 'window' is the averaging window (avg10, avg60, avg300 seconds).",
      resource);
}

// The resource goes into both name and help: "cpu" gives ostrel_cgroup_cpu_pressure_percent.
std::unique_ptr<::prometheus::Family<::prometheus::Gauge>> PressureFamily(std::string_view resource) {
  return std::make_unique<::prometheus::Family<::prometheus::Gauge>>(
      Sprintf("ostrel_cgroup_%s_pressure_percent", resource), PressureHelp(resource), ::prometheus::Labels{});
}

// Sets the three windows of one pressure reading.
void SetPressure(::prometheus::Family<::prometheus::Gauge>& family, const std::string& path, const std::string& type,
                 const cgroups::PSIData& data) {
  // Add returns the existing series when the labels are already known, so repeated calls overwrite
  // the gauge; a new path creates further series.
  family.Add({{"path", path}, {"type", type}, {"window", "avg10"}}).Set(data.Avg10);
  family.Add({{"path", path}, {"type", type}, {"window", "avg60"}}).Set(data.Avg60);
  family.Add({{"path", path}, {"type", type}, {"window", "avg300"}}).Set(data.Avg300);
}

// A counter family of one constant sample labelled with path.
::prometheus::MetricFamily ConstCounter(std::string name, std::string help, const std::string& path, uint64_t value) {
  ::prometheus::ClientMetric metric;
  // Built by hand because the value is already a running total read from outside, whereas a
  // Counter can only be incremented.
  metric.label.push_back({"path", path});
  metric.counter.value = static_cast<double>(value);
  return ::prometheus::MetricFamily{std::move(name), std::move(help), ::prometheus::MetricType::Counter, {metric}};
}

void Append(std::vector<::prometheus::MetricFamily>& out, std::vector<::prometheus::MetricFamily> more) {
  for (auto& f : more) out.push_back(std::move(f));
}

// Counts the evaluation tasks of one cycle.
struct WaitGroup {
  // Guards pending. The group lives in a shared_ptr, since a late task still calls Done after
  // evaluate has returned.
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;

  void Done() {
    std::lock_guard lock(mu);
    --pending;
    cv.notify_all();
  }
};

}  // namespace

// One NotifyOn call. The conditions are not changed after subscription, so condition threads read
// them without a lock; running[i] belongs to conditions[i].
struct DefaultMonitor::eventConsumer {
  std::shared_ptr<EventChan> out;
  std::vector<Condition> conditions;
  // Per condition: an evaluation is under way. A condition that overran
  // its budget is not started again until it has finished, so a stuck
  // condition costs one task, and no condition runs twice at once.
  std::unique_ptr<std::atomic<bool>[]> running;
};

struct DefaultMonitor::monitorState {
  Stats previousStats;
  Stats currentStats;
  std::optional<TimePoint> lastPoll;  // unset until the first successful poll
  Duration lastPollInterval;
};

DefaultMonitor::DefaultMonitor(Config cfg, log::Logger logger, std::shared_ptr<cgroups::Manager> manager)
    : cfg_([&] {
        // Only an exact zero is replaced. This happens in the initializer because cfg_ is const
        // and the ticker, initialized later, already needs the final interval.
        if (cfg.PollInterval == Duration(0)) cfg.PollInterval = kDefaultPollInterval;
        if (cfg.NotifyTimeout == Duration(0)) cfg.NotifyTimeout = kDefaultNotifyTimeout;
        return cfg;
      }()),
      logger_(std::move(logger)),
      cgroupManager_(std::move(manager)),
      now_([] { return Clock::now(); }),
      eventsEmitted_(std::make_unique<::prometheus::Family<::prometheus::Counter>>(
          "ostrel_loadmonitor_events_emitted_total",
          "Total number of load monitor events emitted when a condition fires, regardless of whether a consumer "
          "received the event.",
          ::prometheus::Labels{})),
      psiCPUPressureAvg_(PressureFamily("cpu")),
      psiMemoryPressureAvg_(PressureFamily("memory")),
      psiDiskIOPressureAvg_(PressureFamily("io")),
      state_(std::make_unique<monitorState>()),
      pollTicker_(helper::NewTimerTicker(cfg_.PollInterval)) {
  // Independent of the context given to Start; run links the two, so either can end the polling.
  std::tie(stop_ctx_, stop_) = WithCancel(Context());
}

// Defined here because monitorState is complete only in this file, and its unique_ptr needs the
// full type for deletion.
DefaultMonitor::~DefaultMonitor() = default;

std::shared_ptr<DefaultMonitor> NewLoadMonitor(Config cfg, log::Logger logger,
                                               std::shared_ptr<cgroups::Manager> manager) {
  // Shared ownership is required: Start and evaluate call shared_from_this.
  return std::make_shared<DefaultMonitor>(cfg, std::move(logger), std::move(manager));
}

Error DefaultMonitor::Start(const Context& ctx) {
  bool expected = false;
  // The atomic exchange lets just one of several simultaneous callers start the thread.
  if (!started_.compare_exchange_strong(expected, true)) return ErrAlreadyStarted;
  // The task keeps the monitor alive until it has ended. It releases all
  // it holds, the monitor too, before it reports its end, so that nothing
  // of it is left to a thread running on after Stop.
  std::thread([self = shared_from_this(), ctx = Context(ctx), done = done_]() mutable {
    self->run(ctx);
    ctx = Context();
    self.reset();
    // Closed through a separate handle, because the reset above may have destroyed the monitor
    // together with its done_ member.
    done->Close();
  }).detach();
  return nullptr;
}

void DefaultMonitor::Stop() {
  // Without a started task nobody would close done_, and the receive below would block forever.
  if (!started_.load()) return;
  // Concurrent callers block here until the first has finished waiting, so they too return only
  // after the task has ended.
  std::call_once(stop_once_, [this] {
    stop_();
    (void)done_->Recv();
  });
}

Result<std::shared_ptr<EventChan>> DefaultMonitor::NotifyOn(std::vector<Condition> conditions) {
  // Held until the consumer is in the list. A shutdown therefore either finds the consumer and
  // closes its channel, or has already set the flag that makes this call fail.
  std::lock_guard shutdown_lock(shutdown_mu_);
  if (isShuttingDown_ || !started_.load()) return std::unexpected(ErrNotRunning);
  auto consumer = std::make_shared<eventConsumer>();
  consumer->out = std::make_shared<EventChan>(2);
  // The flags start out false. They are sized before the conditions are moved away on the next
  // line.
  consumer->running = std::make_unique<std::atomic<bool>[]>(conditions.size());
  consumer->conditions = std::move(conditions);
  std::lock_guard state_lock(state_mu_);
  consumers_.push_back(consumer);
  return consumer->out;
}

void DefaultMonitor::run(const Context& ctx) {
  ContextCallback stop_on_end = ctx.OnDone([this] { stop_(); });
  for (;;) {
    // Restarted on each round, so time spent evaluating does not shorten the pause; with 10 s and
    // a 3 s cycle, polls are about 13 s apart.
    pollTicker_->Reset();
    if (!pollTicker_->C().Recv(stop_ctx_)) break;
    // A failed poll leaves both samples and the exported metrics as they were, skips evaluation
    // and waits a full interval before the next attempt.
    if (Error err = poll()) {
      logger_.WithError(err).Error("poll failed");
      continue;
    }
    // Gets the caller's context rather than stop_ctx_, so Stop does not cancel conditions and may
    // have to wait for the cycle's budget to run out.
    evaluate(ctx);
    std::unique_lock lock(metrics_mu_);
    metrics_stats_ = state_->currentStats.CGroup;
  }
  shutdown();
}

Error DefaultMonitor::poll() {
  // Taken before the statistics are read, so a slow read does not move the timestamp.
  const TimePoint now = now_();
  auto stats = cgroupManager_->Stats();
  if (!stats) return Errorf("polling cgroup stats failed: %w", stats.error());
  monitorState& st = *state_;
  // The interval is measured between successful polls: successes at 0 s and 20 s with a failure at
  // 10 s give 20 s.
  if (st.lastPoll) {
    st.previousStats = st.currentStats;
    st.lastPollInterval = Duration(now - *st.lastPoll);
  } else {
    // The first sample has nothing to compare with: the previous one holds
    // the same statistics, taken at no time.
    st.previousStats = Stats(TimePoint{}, *stats);
  }
  st.currentStats = Stats(now, *stats);
  st.lastPoll = now;
  return nullptr;
}

void DefaultMonitor::evaluate(const Context& ctx) {
  std::vector<std::shared_ptr<eventConsumer>> consumers;
  {
    // Copies the list so that subscribing is not blocked while conditions run; a consumer added
    // during a cycle joins at the next one.
    std::lock_guard lock(state_mu_);
    consumers = consumers_;
  }
  // Overrunning conditions may still read these samples while the next poll overwrites state_,
  // hence immutable copies.
  auto previous = std::make_shared<const Stats>(state_->previousStats);
  auto current = std::make_shared<const Stats>(state_->currentStats);
  const Duration interval = state_->lastPollInterval;
  auto [cycle_ctx, cancel] = WithTimeout(ctx, cfg_.NotifyTimeout);

  auto wg = std::make_shared<WaitGroup>();
  for (const auto& consumer : consumers) {
    for (size_t i = 0; i < consumer->conditions.size(); ++i) {
      // The exchange claims the condition and reports its old state in one step. If it was already
      // true, it stays true for the evaluation still under way.
      if (consumer->running[i].exchange(true)) {
        logger_.Warn(Sprintf("LoadMonitor condition %q skipped: its previous evaluation has not finished.",
                             consumer->conditions[i].Name));
        continue;
      }
      {
        // Counted before the thread exists; counting inside the thread could let the wait below
        // see zero before any task had begun.
        std::lock_guard lock(wg->mu);
        ++wg->pending;
      }
      // Tasks that outlive the cycle keep the monitor and their samples
      // alive.
      std::thread([self = shared_from_this(), consumer, i, cycle_ctx, previous, current, interval, wg] {
        self->evaluateCondition(consumer, i, cycle_ctx, previous, current, interval);
        // Cleared before Done: the last Done lets the cycle end, and the next cycle must find the
        // condition free.
        consumer->running[i] = false;
        wg->Done();
      }).detach();
    }
  }

  {
    // Registered before wg->mu is locked, since a callback for an already ended context runs at
    // once and would deadlock on it. Taking the mutex before notifying keeps the wake-up from
    // slipping between the predicate check and the sleep.
    ContextCallback wake = cycle_ctx.OnDone([wg] {
      std::lock_guard lock(wg->mu);
      wg->cv.notify_all();
    });
    std::unique_lock lock(wg->mu);
    wg->cv.wait(lock, [&] { return wg->pending == 0 || cycle_ctx.Done(); });
    if (wg->pending > 0) {
      logger_.Warn(Sprintf("LoadMonitor notify timeout (%q) reached: some conditions might not have finished in time.",
                           cfg_.NotifyTimeout.String()));
    }
  }
  // Cuts no evaluation short: by now no task is pending or the context has already ended.
  cancel();
}

void DefaultMonitor::evaluateCondition(const std::shared_ptr<eventConsumer>& consumer, size_t index,
                                       const Context& cycle_ctx, const std::shared_ptr<const Stats>& previous,
                                       const std::shared_ptr<const Stats>& current, Duration interval) {
  const Condition& condition = consumer->conditions[index];
  // Warns when the budget passes first; a cancelled monitor is no overrun.
  ContextCallback watcher = cycle_ctx.OnDone([this, cycle_ctx, &condition] {
    if (cycle_ctx.Err() == ErrDeadlineExceeded) {
      logger_.Warn(Sprintf("LoadMonitor notify timeout (%q) reached! Condition %q did not complete in time.",
                           cfg_.NotifyTimeout.String(), condition.Name));
    }
  });

  // Runs without any lock held, so a slow condition blocks neither subscribers nor shutdown.
  auto [fired, description] = condition.Fn(cycle_ctx, *previous, *current, interval);
  if (fired) {
    // Counted before the delivery checks, so events that come too late or find the channel full
    // are included.
    eventsEmitted_->Add({{"condition", condition.Name}}).Increment();
    // Shutdown closes the channels under this same mutex, so no send can follow a close. TrySend
    // does not wait, which keeps the lock short.
    std::lock_guard lock(shutdown_mu_);
    if (!isShuttingDown_ && !cycle_ctx.Done()) {
      consumer->out->TrySend(Event{condition.Name, std::move(description), *current, *previous});
    }
  }
  // The callback refers to condition and this, so it has to be unregistered before they can go
  // away.
  watcher.Stop();
}

void DefaultMonitor::shutdown() {
  std::call_once(shutdown_once_, [this] {
    started_ = false;
    // Both locks are taken in the same order as in NotifyOn. Once the flag is set no consumer can
    // be added, so the loop reaches every channel.
    std::lock_guard shutdown_lock(shutdown_mu_);
    isShuttingDown_ = true;
    std::lock_guard state_lock(state_mu_);
    for (const auto& consumer : consumers_) consumer->out->Close();
  });
}

std::vector<::prometheus::MetricFamily> DefaultMonitor::Collect() const {
  cgroups::Stats stats;
  {
    // A shared lock lets several collections copy the sample at once; the rest of the work uses
    // the copy.
    std::shared_lock lock(metrics_mu_);
    stats = metrics_stats_;
  }
  std::vector<::prometheus::MetricFamily> out = eventsEmitted_->Collect();
  // Before the first successful cycle, or on a version 1 hierarchy, only the events counter is
  // exported.
  if (stats.IsEmpty() || !stats.CgroupV2()) return out;

  const cgroups::CgroupStats& parent = stats.ParentStats;
  // CPU pressure is exported as "some" only, giving three series per path; memory and I/O give six
  // each.
  SetPressure(*psiCPUPressureAvg_, parent.Path, "some", parent.CPUPSI.Some);
  SetPressure(*psiMemoryPressureAvg_, parent.Path, "some", parent.MemoryPSI.Some);
  SetPressure(*psiMemoryPressureAvg_, parent.Path, "full", parent.MemoryPSI.Full);
  SetPressure(*psiDiskIOPressureAvg_, parent.Path, "some", parent.IOPSI.Some);
  SetPressure(*psiDiskIOPressureAvg_, parent.Path, "full", parent.IOPSI.Full);
  out.push_back(ConstCounter("ostrel_cgroup_memory_events_high_total",
                             "Number of times the cgroup memory usage exceeded memory.high threshold", parent.Path,
                             parent.MemoryHighEvents));
  out.push_back(ConstCounter("ostrel_cgroup_memory_events_max_total",
                             "Number of times the cgroup memory usage exceeded memory.max threshold", parent.Path,
                             parent.MemoryMaxEvents));
  // Collected only after the gauges were set above, so the output carries the sample just copied.
  Append(out, psiCPUPressureAvg_->Collect());
  Append(out, psiMemoryPressureAvg_->Collect());
  Append(out, psiDiskIOPressureAvg_->Collect());
  return out;
}

}  // namespace ostrel::loadmonitor
