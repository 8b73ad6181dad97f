#include "internal/bootstrap/bootstrap.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/base/signal.h"
#include "internal/bootstrap/handover/handover.h"
#include "internal/bootstrap/upgrade.h"
#include "internal/helper/env/env.h"

namespace ostrel::bootstrap {

namespace {

// The default variant: serves until a serving task ends or a stop signal
// arrives.
class defaultBootstrap final : public Bootstrap {
 public:
  defaultBootstrap(log::Logger logger, ConnectionCounter& conns)
      : logger_(std::move(logger)), connTotal_(conns), shutdownCh_(std::make_shared<Chan<int>>(3)) {
    signals::Notify(shutdownCh_, {SIGTERM, SIGINT, SIGHUP});
  }

  ~defaultBootstrap() override {
    if (stopTask_.joinable()) stopTask_.join();
    signals::Stop(shutdownCh_);
    RemovePidFile();
  }

  void BeforeSpawningChild(std::function<void()>) override {}
  void AfterFailedUpgrade(std::function<void()>) override {}
  void RegisterStarter(Starter starter) override { starters_.push_back(std::move(starter)); }

  Error Start() override {
    errChan_ = std::make_shared<Chan<Error>>(starters_.size());
    const ListenFunc listen = listenRemovingStale;
    for (const Starter& starter : starters_) {
      if (Error err = starter(listen, errChan_, connTotal_)) return err;
    }
    return Error();
  }

  Error Wait(helper::Ticker& ticker, std::function<void()> stop_action) override {
    // Once the wait is over, a signal ends the process again, however the
    // rest of the stop goes.
    struct SignalsBack {
      const std::shared_ptr<Chan<int>>& ch;
      ~SignalsBack() { signals::Stop(ch); }
    } signals_back{shutdownCh_};

    if (const std::string path = env::GetString("OSTREL_PID_FILE", ""); !path.empty()) {
      if (Error err = writePidToFile(path)) return Errorf("error writing pid to file %q: %w", path, err);
      pid_file_ = path;
      std::fputs(Sprintf("PID printed to file %q\n", path).c_str(), stdout);
      std::fflush(stdout);
    }

    // Start was never called: no serving task can report.
    Chan<Error> none;
    Chan<Error>& served = errChan_ ? *errChan_ : none;
    Error serving_err;
    int sig = 0;
    const size_t which = Select({RecvCase(served, [&](Error err) { serving_err = std::move(err); }),
                                 RecvCase(*shutdownCh_, [&](int s) { sig = s; })});
    if (which == 0) return serving_err;

    const std::string name = signals::Name(sig);
    logger_.WithField("signal", name).Info("[shutdown] stopping Ostrel after receiving signal");
    if (Error err = waitGracePeriod(logger_, ticker, *shutdownCh_, std::move(stop_action), stopTask_)) {
      return Errorf("received signal %q: wait: %w", name, err);
    }
    logger_.WithField("signal", name).Info("[shutdown] Ostrel stopped after receiving signal");
    return Error();
  }

  Error WaitForParent(const Context&) override { return Error(); }

 private:
  // The pid file goes with the process, unless another process has put its
  // own in its place meanwhile.
  void RemovePidFile() {
    if (pid_file_.empty()) return;
    auto content = os::ReadFile(pid_file_);
    if (content && *content == std::to_string(::getpid())) ::unlink(pid_file_.c_str());
  }

  std::vector<Starter> starters_;
  ServingErrors errChan_;
  log::Logger logger_;
  ConnectionCounter& connTotal_;
  std::shared_ptr<Chan<int>> shutdownCh_;
  std::string pid_file_;
  std::thread stopTask_;  // the stop action's, once a grace period began
};

}  // namespace

Result<std::unique_ptr<Bootstrap>> NewBootstrap(const Context& ctx, log::Logger logger, ConnectionCounter& conns) {
  // A value that is not a boolean leaves the default, silently.
  const bool upgrades = env::GetBool("OSTREL_UPGRADES_ENABLED", false).value_or(false);
  if (!upgrades) return std::unique_ptr<Bootstrap>(new defaultBootstrap(std::move(logger), conns));
  auto facility = newHandoverUpgrader(logger);
  if (!facility) return std::unexpected(facility.error());
  return newUpgradeBootstrap(ctx, std::move(logger), conns, std::move(facility->first), std::move(facility->second));
}

Error waitGracePeriod(const log::Logger& logger, helper::Ticker& ticker, Chan<int>& kill,
                      std::function<void()> stop_action, std::thread& task) {
  logger.Warn("starting grace period");
  // Never cancelled: when the wait ends early, the stop goes on in the
  // background until the caller's own stop ends it.
  auto completed = std::make_shared<Chan<bool>>(1);
  task = std::thread([logger, stop_action = std::move(stop_action), completed] {
    if (stop_action) stop_action();
    logger.Info("wait: stop action completed");
    completed->Send(true);
  });
  ticker.Reset();

  int sig = 0;
  switch (Select({RecvCase(*completed, [](bool) {}), RecvCase(kill, [&](int s) { sig = s; }),
                  RecvCase(ticker.C(), [](TimePoint) {})})) {
    case 0:
      logger.Info("wait: stopAction() has completed");
      return Error();
    case 1:
      logger.WithField("signal", signals::Name(sig)).Info("wait: second signal received; force shutdown");
      return ErrForceShutdown;
    default:
      logger.Info("wait: grace period ticker ticked");
      return ErrGracePeriodExpired;
  }
}

Error writePidToFile(const std::string& path) {
  std::string cwd;
  if (path.find('/') == std::string::npos) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  }
  return handover::WritePIDFile(path, cwd);
}

Error removeStaleSocket(const std::string& path) {
  // A file or an empty directory, as one entry; nothing there is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int unlink_err = errno;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      // The directory's own complaint says more than "is a directory".
      const int err = unlink_err == EISDIR || unlink_err == EPERM ? errno : unlink_err;
      return SyscallError("remove " + path, err);
    }
  }
  return Error();
}

Result<std::unique_ptr<net::Listener>> listenRemovingStale(std::string_view network, std::string_view address) {
  if (network == "unix") {
    if (Error err = removeStaleSocket(std::string(address))) return std::unexpected(err);
  }
  return net::Listen(network, address);
}

}  // namespace ostrel::bootstrap
