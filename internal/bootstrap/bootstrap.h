// The bootstrap: starts the server's listeners, waits for the end of the
// server's life and bounds its graceful stop.
//
// The start-up sequence creates one bootstrap per process (NewBootstrap),
// registers one starter per listener, calls Start, then Wait once. Wait
// returns when a serving task ends (with its result), or after TERM, INT or
// HUP once the stop action has finished, the grace period has run out or a
// second signal has cut it short. From the moment Wait returns, those
// signals take their ordinary effect again: the process ends at once, so a
// stop that hangs afterwards can still be ended by a second signal.
//
// Two variants share this interface: the default one here, and the one
// that hands listeners to a successor process when upgrades are enabled
// (OSTREL_UPGRADES_ENABLED); both share the starter contract, the grace
// period (waitGracePeriod) and the pid file format (writePidToFile).
//
// Thread safety: RegisterStarter, Start and Wait are called by the start-up
// thread only, in that order; BeforeSpawningChild and WaitForParent may be
// called from any thread.
#ifndef OSTREL_INTERNAL_BOOTSTRAP_BOOTSTRAP_H_
#define OSTREL_INTERNAL_BOOTSTRAP_BOOTSTRAP_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"

namespace ostrel::bootstrap {

inline const Error ErrGracePeriodExpired = NewError("grace period expired");
inline const Error ErrForceShutdown = NewError("force shutdown");

// Opens a listening socket on network "tcp" or "unix".
using ListenFunc =
    std::function<Result<std::unique_ptr<net::Listener>>(std::string_view network, std::string_view address)>;

// Where serving tasks report the end of serving: one value each (no error,
// or the serving error). It has room for one value per starter, so a
// serving task never blocks on it.
using ServingErrors = std::shared_ptr<Chan<Error>>;

using ConnectionCounter = ::prometheus::Family<::prometheus::Counter>;

// Opens its listener with `listen`, starts serving it on a task of its own
// and returns; an error only when it cannot listen. Accepted connections
// are counted in the counter under the label "type".
using Starter = std::function<Error(const ListenFunc& listen, const ServingErrors& errors, ConnectionCounter& conns)>;

class Bootstrap {
 public:
  virtual ~Bootstrap() = default;

  // Runs hook before a successor process is spawned (nothing in the default
  // variant, which never spawns one).
  virtual void BeforeSpawningChild(std::function<void()> hook) = 0;
  // Runs hook after an upgrade failed or was refused, once this process
  // goes on serving: what a before-spawn hook stopped can start again.
  virtual void AfterFailedUpgrade(std::function<void()> hook) = 0;
  virtual void RegisterStarter(Starter starter) = 0;
  // Runs the starters in registration order; the first error is returned
  // unchanged and the later starters are not run (the listeners opened
  // before keep serving until the process stops them).
  virtual Error Start() = 0;
  // Blocks until the server must end (see above). When a signal began a
  // graceful stop, stop_action (when given) runs on a task of its own and
  // may still be running when Wait returns early: whatever it uses must
  // stay alive until it is done. Destroying the bootstrap waits for it (so
  // what it waits for must be stopped before), as it waits for the upgrade
  // task: none of the bootstrap's tasks runs on while the process exits.
  virtual Error Wait(helper::Ticker& grace_period_ticker, std::function<void()> stop_action) = 0;
  // Blocks until the process that spawned this one has exited.
  virtual Error WaitForParent(const Context& ctx) = 0;
};

// The bootstrap of this process: the upgrade variant when
// OSTREL_UPGRADES_ENABLED is true, else the default one (also for a value
// that is not a boolean, which is not reported). ctx is the server's
// context, which the upgrade variant binds its upgrade task to. From now on
// TERM, INT and HUP no longer end the process but wait for Wait.
Result<std::unique_ptr<Bootstrap>> NewBootstrap(const Context& ctx, log::Logger logger, ConnectionCounter& conns);

// The grace period, for both variants: runs stop_action on `task` and waits
// for whichever comes first: its completion (no error), a signal on kill
// (ErrForceShutdown) or the ticker, armed here (ErrGracePeriodExpired). The
// task may still be running when it returns: the caller joins it.
Error waitGracePeriod(const log::Logger& logger, helper::Ticker& ticker, Chan<int>& kill,
                      std::function<void()> stop_action, std::thread& task);

// Writes the pid file at path: the process ID in decimal digits, nothing
// else, mode 0600, put in place of any earlier file in one step. A path
// without "/" names a file in the current working directory.
Error writePidToFile(const std::string& path);

// Removes a stale entry at a Unix socket's path, as a single file (an empty
// directory too); nothing there is fine.
Error removeStaleSocket(const std::string& path);

// The listen operation of a first start: a stale entry at a Unix socket's
// path is removed before listening.
Result<std::unique_ptr<net::Listener>> listenRemovingStale(std::string_view network, std::string_view address);

}  // namespace ostrel::bootstrap

#endif  // OSTREL_INTERNAL_BOOTSTRAP_BOOTSTRAP_H_
