/*
 * Turns HUP into hand-over attempts and decides when this process stops serving. The constructor
 * starts a task thread that takes HUP and drives the upgrade, while the caller registers starters,
 * then runs Start and Wait. Wait ends on a serving error, a hand-over or TERM/INT, and the last
 * two lead through a grace period. Both threads share one state object, in which one mutex guards
 * the hooks and another the flag of a running attempt.
 */
#include "internal/bootstrap/upgrade.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/signal.h"
#include "internal/bootstrap/handover/handover.h"
#include "internal/helper/env/env.h"

namespace ostrel::bootstrap {

namespace {

// Passes the calls on unchanged. It shares ownership of the facility with the listen function made
// beside it in newHandoverUpgrader, so either may outlive the other.
class handoverUpgrader final : public upgrader {
 public:
  explicit handoverUpgrader(std::shared_ptr<handover::Upgrader> facility) : facility_(std::move(facility)) {}
  Chan<bool>& Exit() override { return facility_->Exit(); }
  bool HasParent() const override { return facility_->HasParent(); }
  Error Ready() override { return facility_->Ready(); }
  void Stop() override { facility_->Stop(); }
  Error Upgrade() override { return facility_->Upgrade(); }
  Error WaitForParent(const Context& ctx) override { return facility_->WaitForParent(ctx); }

 private:
  std::shared_ptr<handover::Upgrader> facility_;
};

// What the upgrade task shares with the bootstrap.
struct upgradeState {
  log::Logger logger;
  std::shared_ptr<upgrader> up;
  std::mutex hooksMu;  // guards the hooks
  std::vector<std::function<void()>> beforeUpgradeHooks;
  std::vector<std::function<void()>> failedUpgradeHooks;
  // Whether an attempt has not been logged yet. The upgrader tells of a
  // hand-over a moment before its Upgrade returns: the bootstrap waits for
  // the attempt's record before it stops, lest it go last or be lost.
  std::mutex attemptMu;
  std::condition_variable attemptLogged;
  bool attempting = false;  // guarded by attemptMu
};

// Runs until ctx ends: each HUP runs the before-spawn hooks and asks for an
// upgrade.
void upgradeTask(const Context& ctx, const std::shared_ptr<upgradeState>& state,
                 const std::shared_ptr<Chan<int>>& upgradeCh) {
  // The one buffered slot keeps the end of the context until the task is back from a long upgrade
  // and selects again. The callback owns the channel jointly, so a late call still finds it.
  auto ended = std::make_shared<Chan<bool>>(1);
  const ContextCallback on_end = ctx.OnDone([ended] { ended->TrySend(true); });
  for (;;) {
    const size_t which = Select({RecvCase(*upgradeCh, [](int) {}), RecvCase(*ended, [](bool) {})});
    // When a HUP and the end are both pending, Select may pick the HUP; asking the context as well
    // keeps a new upgrade from starting after the end.
    if (which == 1 || ctx.Done()) break;

    // Returns a copy of the list, so the hooks run without hooksMu held. A hook may therefore
    // register another one without a deadlock; it counts from the next time that list is read.
    auto hooks = [&state](std::vector<std::function<void()>> upgradeState::*which) {
      std::lock_guard lock(state->hooksMu);
      return state.get()->*which;
    };
    for (const auto& hook : hooks(&upgradeState::beforeUpgradeHooks)) hook();

    {
      // Set before the call, because Wait may learn of the hand-over while Upgrade is still
      // running and must then find the flag up.
      std::lock_guard lock(state->attemptMu);
      state->attempting = true;
    }
    if (Error err = state->up->Upgrade()) {
      state->logger.WithError(err).Error("Upgrade failed");
      for (const auto& hook : hooks(&upgradeState::failedUpgradeHooks)) hook();
    } else {
      state->logger.Info("Upgrade succeeded");
    }
    {
      // Lowered only after the outcome is logged and any failure hooks have run, which is what
      // Wait relies on when it waits for attemptLogged.
      std::lock_guard lock(state->attemptMu);
      state->attempting = false;
      state->attemptLogged.notify_all();
    }
  }
  // From here HUP has its ordinary effect again.
  signals::Stop(upgradeCh);
}

class upgradeBootstrap final : public Bootstrap {
 public:
  upgradeBootstrap(const Context& ctx, log::Logger logger, ConnectionCounter& conns, std::shared_ptr<upgrader> up,
                   ListenFunc listen)
      : logger_(logger),
        upgrader_(up),
        listenFunc_(std::move(listen)),
        connTotal_(conns),
        shutdownCh_(std::make_shared<Chan<int>>(2)),
        state_(std::make_shared<upgradeState>()) {
    // Not a member: the task holds this channel and gives HUP back itself when it ends.
    auto upgradeCh = std::make_shared<Chan<int>>(2);
    signals::Notify(upgradeCh, {SIGHUP});
    signals::Notify(shutdownCh_, {SIGTERM, SIGINT});
    // The initializers above copied the logger and the upgrader, so the parameters can be moved
    // from here. Both fields must be set before the thread starts, since the task reads them
    // without a lock.
    state_->logger = std::move(logger);
    state_->up = std::move(up);
    // Ends with ctx, or with the bootstrap, which waits for it.
    auto [task_ctx, end_task] = WithCancel(ctx);
    endUpgradeTask_ = std::move(end_task);
    // The thread gets shared copies and not this, so it depends on no member of the bootstrap.
    upgradeTask_ = std::thread([ctx = task_ctx, state = state_, upgradeCh] { upgradeTask(ctx, state, upgradeCh); });
  }

  ~upgradeBootstrap() override {
    // Joinable only if a grace period began. A forced shutdown can return from Wait while the stop
    // action still runs; destroying a joinable std::thread would terminate the process.
    if (stopTask_.joinable()) stopTask_.join();
    // Must come before the join, which would otherwise block until the caller's context ends.
    endUpgradeTask_();
    upgradeTask_.join();
    signals::Stop(shutdownCh_);
  }

  void BeforeSpawningChild(std::function<void()> hook) override {
    std::lock_guard lock(state_->hooksMu);
    state_->beforeUpgradeHooks.push_back(std::move(hook));
  }

  void AfterFailedUpgrade(std::function<void()> hook) override {
    std::lock_guard lock(state_->hooksMu);
    state_->failedUpgradeHooks.push_back(std::move(hook));
  }

  // Takes no lock and must precede Start, which sizes the error channel by the number of starters.
  void RegisterStarter(Starter starter) override { starters_.push_back(std::move(starter)); }

  Error Start() override {
    // Room for one error per starter: with three starters, three errors can be posted before Wait
    // begins to receive.
    errChan_ = std::make_shared<Chan<Error>>(starters_.size());
    // Captures this, so a starter that keeps the function must not call it once the bootstrap is
    // gone.
    const ListenFunc listen = [this](std::string_view network, std::string_view address) {
      return this->listen(network, address);
    };
    for (const Starter& starter : starters_) {
      // The first failure ends the start: later starters are not called, and what earlier ones
      // began is left to the caller.
      if (Error err = starter(listen, errChan_, connTotal_)) return err;
    }
    return Error();
  }

  Error Wait(helper::Ticker& ticker, std::function<void()> stop_action) override {
    // Gives TERM and INT back on every return path, an early failure of Ready included, so that a
    // later signal acts on the process again and does not land in a channel nobody reads.
    struct SignalsBack {
      const std::shared_ptr<Chan<int>>& ch;
      ~SignalsBack() { signals::Stop(ch); }
    } signals_back{shutdownCh_};

    if (Error err = upgrader_->Ready()) return err;

    // Stands in when Start was not called and errChan_ is null. Nothing sends to it, so its case
    // is never chosen.
    Chan<Error> none;
    Chan<Error>& served = errChan_ ? *errChan_ : none;
    Error serving_err;
    int sig = 0;
    const size_t which = Select({RecvCase(served, [&](Error err) { serving_err = std::move(err); }),
                                 RecvCase(upgrader_->Exit(), [](bool) {}),
                                 RecvCase(*shutdownCh_, [&](int s) { sig = s; })});
    // A serving error is returned as it came, without a grace period or the stop action.
    if (which == 0) return serving_err;

    if (which == 1) {
      {
        std::unique_lock lock(state_->attemptMu);
        state_->attemptLogged.wait(lock, [&] { return !state_->attempting; });
      }
      logger_.Info("[graceful upgrade] stopping old Ostrel");
      // The shutdown channel goes along so that a TERM or INT during the grace period can cut it
      // short; Wait then returns "graceful upgrade: force shutdown".
      if (Error err = waitGracePeriod(logger_, ticker, *shutdownCh_, std::move(stop_action), stopTask_)) {
        return Errorf("graceful upgrade: %w", err);
      }
      logger_.Info("[graceful upgrade] stopped old Ostrel");
      return Error();
    }

    const std::string name = signals::Name(sig);
    logger_.WithField("signal", name).Info("[shutdown] stopping Ostrel after receiving signal");
    if (Error err = waitGracePeriod(logger_, ticker, *shutdownCh_, std::move(stop_action), stopTask_)) {
      return Errorf("received signal %q: wait: %w", name, err);
    }
    // Reached only when the grace period ended without an error. Until then the upgrade task still
    // answers HUP.
    upgrader_->Stop();
    logger_.WithField("signal", name).Info("[shutdown] Ostrel stopped after receiving signal");
    return Error();
  }

  Error WaitForParent(const Context& ctx) override { return upgrader_->WaitForParent(ctx); }

 private:
  // A first start removes a stale socket file; a successor keeps the path
  // of the socket it inherits.
  Result<std::unique_ptr<net::Listener>> listen(std::string_view network, std::string_view address) {
    // Removing the file in a successor would cut off clients that connect by path, although the
    // inherited socket stays open. Other networks have no file to clear.
    if (network == "unix" && !upgrader_->HasParent()) {
      if (Error err = removeStaleSocket(std::string(address))) return std::unexpected(err);
    }
    return listenFunc_(network, address);
  }

  log::Logger logger_;
  std::shared_ptr<upgrader> upgrader_;
  ListenFunc listenFunc_;
  // Null until Start.
  ServingErrors errChan_;
  std::vector<Starter> starters_;
  // Held by reference: the counter must outlive the bootstrap.
  ConnectionCounter& connTotal_;
  std::shared_ptr<Chan<int>> shutdownCh_;
  std::shared_ptr<upgradeState> state_;
  CancelFunc endUpgradeTask_;
  std::thread upgradeTask_;
  std::thread stopTask_;  // the stop action's, once a grace period began
};

}  // namespace

Result<std::pair<std::shared_ptr<upgrader>, ListenFunc>> newHandoverUpgrader(const log::Logger& logger) {
  handover::Options opts;
  opts.PIDFile = env::GetString("OSTREL_PID_FILE", "");
  opts.ListenControl = [logger](std::string_view network, std::string_view, int fd) {
    const int one = 1;
    // A failure is only logged and the socket is used all the same, so serving does not depend on
    // the option.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) return;
    // The kernel refuses the option for Unix sockets, which need none: the
    // successor takes over the very socket.
    if (network == "unix" && errno == EOPNOTSUPP) return;
    logger.WithError(SyscallError("setsockopt SO_REUSEPORT", errno))
        .Warn("Unable to set SO_REUSEPORT: zero downtime upgrades will not work");
  };
  auto facility = handover::Upgrader::New(std::move(opts));
  if (!facility) return std::unexpected(facility.error());
  ListenFunc listen = [facility = *facility](std::string_view network, std::string_view address) {
    return facility->Listen(network, address);
  };
  return std::pair<std::shared_ptr<upgrader>, ListenFunc>(std::make_shared<handoverUpgrader>(*facility),
                                                          std::move(listen));
}

std::unique_ptr<Bootstrap> newUpgradeBootstrap(const Context& ctx, log::Logger logger, ConnectionCounter& conns,
                                               std::shared_ptr<upgrader> up, ListenFunc listen) {
  return std::make_unique<upgradeBootstrap>(ctx, std::move(logger), conns, std::move(up), std::move(listen));
}

}  // namespace ostrel::bootstrap
