// The bootstrap variant of zero-downtime upgrades: HUP starts a successor
// process from the same executable that takes over the listening sockets.
#ifndef OSTREL_INTERNAL_BOOTSTRAP_UPGRADE_H_
#define OSTREL_INTERNAL_BOOTSTRAP_UPGRADE_H_

#include <memory>

#include "internal/bootstrap/bootstrap.h"

namespace ostrel::bootstrap {

// The upgrade variant for this process, or why it cannot be had.
Result<std::unique_ptr<Bootstrap>> newUpgradeBootstrap(const Context& ctx, log::Logger logger,
                                                       ConnectionCounter& conns);

}  // namespace ostrel::bootstrap

#endif  // OSTREL_INTERNAL_BOOTSTRAP_UPGRADE_H_
