// The hook manager: the one object through which every Git hook the server
// handles goes, with what the hooks share (the configuration, the locator,
// the Git command factory, the control-group and transaction managers, the
// internal API client and the registry of waiting post-receive hooks) and
// the counter of reference updates the post-receive hook sees.
//
// So far it offers the internal API's connectivity check; the hooks
// themselves (pre-receive, update, post-receive, reference-transaction)
// and the custom hooks they run are still to be built.
//
// Thread safety: nothing changes after construction; shared by every
// caller.
#ifndef OSTREL_INTERNAL_OSTREL_HOOK_MANAGER_H_
#define OSTREL_INTERNAL_OSTREL_HOOK_MANAGER_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <functional>
#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/cgroups/cgroups.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/wendex/wendex.h"

namespace ostrel::hook {

// Where a waiting post-receive hook meets the router's signal for its
// transaction; one per process. Empty until the post-receive hook, which
// registers its waits here, exists.
class PostReceiveRegistry {};

std::shared_ptr<PostReceiveRegistry> NewPostReceiveRegistry();

class WendexHookManager final : public ::prometheus::Collectable {
 public:
  // The internal API's check, unchanged.
  Result<wendex::CheckInfo> Check(const Context& ctx) const;

  // The registry given at construction (may be absent).
  std::shared_ptr<PostReceiveRegistry> GetPostReceiveRegistry() const { return postReceiveRegistry; }

  // "ostrel_hook_post_receive_pack_ref_updates_total" by "update_type".
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  friend std::shared_ptr<WendexHookManager> NewManager(
      config::Cfg cfg, std::shared_ptr<const storages::Locator> locator, log::Logger logger,
      std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory, std::shared_ptr<transaction::Manager> txManager,
      std::shared_ptr<const wendex::Client> wendexClient, std::shared_ptr<cgroups::Manager> cgroupsManager,
      std::shared_ptr<PostReceiveRegistry> postReceiveRegistry);
  WendexHookManager() = default;

  config::Cfg cfg;
  std::shared_ptr<const storages::Locator> locator;
  log::Logger logger;
  std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory;
  std::shared_ptr<cgroups::Manager> cgroupsManager;
  std::shared_ptr<transaction::Manager> txManager;
  std::shared_ptr<const wendex::Client> wendexClient;
  std::shared_ptr<PostReceiveRegistry> postReceiveRegistry;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> refUpdatesCounter;
  std::function<std::unique_ptr<helper::Ticker>(Duration)> kestraneSignalTicker;
  Duration postReceiveWaitTimeout;
};

// The manager over its parts; the post-receive wait lasts
// hooks.post_receive_wait_timeout, or 60 seconds when that is not positive.
std::shared_ptr<WendexHookManager> NewManager(config::Cfg cfg, std::shared_ptr<const storages::Locator> locator,
                                              log::Logger logger,
                                              std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                              std::shared_ptr<transaction::Manager> txManager,
                                              std::shared_ptr<const wendex::Client> wendexClient,
                                              std::shared_ptr<cgroups::Manager> cgroupsManager,
                                              std::shared_ptr<PostReceiveRegistry> postReceiveRegistry);

}  // namespace ostrel::hook

#endif  // OSTREL_INTERNAL_OSTREL_HOOK_MANAGER_H_
