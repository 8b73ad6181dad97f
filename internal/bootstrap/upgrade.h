// The bootstrap variant of zero-downtime upgrades: HUP starts a successor
// process from the same executable that takes over the listening sockets;
// once it is ready, this process stops gracefully and exits while the
// sockets stay open throughout. TERM and INT stop it as in the default
// variant, after which upgrades are over for good.
//
// The hand-over itself is the facility of internal/bootstrap/handover;
// this variant runs the before-spawn hooks, asks for the upgrade on every
// HUP until the server's context ends, runs the failed-upgrade hooks when
// the upgrade fails or is refused, and turns the facility's outcome into
// the end of Wait.
#ifndef OSTREL_INTERNAL_BOOTSTRAP_UPGRADE_H_
#define OSTREL_INTERNAL_BOOTSTRAP_UPGRADE_H_

#include <memory>

#include "internal/base/chan.h"
#include "internal/bootstrap/bootstrap.h"

namespace ostrel::bootstrap {

// The server's view of the hand-over facility (see handover.h for what
// each operation does).
class upgrader {
 public:
  virtual ~upgrader() = default;
  // Receives a value once this process has handed over, or after Stop.
  virtual Chan<bool>& Exit() = 0;
  virtual bool HasParent() const = 0;
  // Writes the pid file, lets go of unused inherited sockets, tells the
  // parent.
  virtual Error Ready() = 0;
  virtual void Stop() = 0;
  virtual Error Upgrade() = 0;
  virtual Error WaitForParent(const Context& ctx) = 0;
};

// The facility for this process: the pid file of OSTREL_PID_FILE, and
// SO_REUSEPORT set on every socket it opens (a failure is logged as
// "Unable to set SO_REUSEPORT: zero downtime upgrades will not work"). Also
// returns its listen operation. The facility's creation error is returned
// unchanged.
Result<std::pair<std::shared_ptr<upgrader>, ListenFunc>> newHandoverUpgrader(const log::Logger& logger);

// The variant over up and its listen operation. From now on HUP starts an
// upgrade (until ctx ends or the bootstrap goes, which waits for an upgrade
// under way) and TERM and INT wait for Wait. Does not fail.
std::unique_ptr<Bootstrap> newUpgradeBootstrap(const Context& ctx, log::Logger logger, ConnectionCounter& conns,
                                               std::shared_ptr<upgrader> up, ListenFunc listen);

}  // namespace ostrel::bootstrap

#endif  // OSTREL_INTERNAL_BOOTSTRAP_UPGRADE_H_
