#include "internal/bootstrap/upgrade.h"

namespace ostrel::bootstrap {

// The hand-over of listeners to a successor process does not exist yet; a
// server asked for it refuses to start rather than run without it.
Result<std::unique_ptr<Bootstrap>> newUpgradeBootstrap(const Context&, log::Logger, ConnectionCounter&) {
  return std::unexpected(NewError("zero-downtime upgrades are not available yet: unset OSTREL_UPGRADES_ENABLED"));
}

}  // namespace ostrel::bootstrap
