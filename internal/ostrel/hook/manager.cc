/*
 * Builds the hook manager from its collaborators and answers two queries by passing them on: Check
 * goes to the API client, Collect to the counter family made here. The collaborators are stored
 * without a null test, so one may be absent as long as no method that dereferences it is called;
 * Check, for one, needs the client.
 */
#include "internal/ostrel/hook/manager.h"

namespace ostrel::hook {

std::shared_ptr<WendexHookManager> NewManager(config::Cfg cfg, std::shared_ptr<const storages::Locator> locator,
                                              log::Logger logger,
                                              std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                              std::shared_ptr<transaction::Manager> txManager,
                                              std::shared_ptr<const wendex::Client> wendexClient,
                                              std::shared_ptr<cgroups::Manager> cgroupsManager,
                                              std::shared_ptr<PostReceiveRegistry> postReceiveRegistry) {
  // The constructor is private and this function is a friend, so new works here while
  // std::make_shared, which constructs from library code, would not compile.
  std::shared_ptr<WendexHookManager> m(new WendexHookManager());
  m->refUpdatesCounter = std::make_unique<::prometheus::Family<::prometheus::Counter>>(
      "ostrel_hook_post_receive_pack_ref_updates_total",
      "Number of reference updates processed by the post-receive hook, by update type", ::prometheus::Labels{});
  // Exported with 0 before the first push.
  for (const char* type : {"created", "updated", "deleted"}) m->refUpdatesCounter->Add({{"update_type", type}});
  m->kestraneSignalTicker = helper::NewTimerTicker;
  // Must come before cfg is moved into the manager below; afterwards the parameter would no longer
  // hold the configured timeout.
  m->postReceiveWaitTimeout = PostReceiveWaitTimeout(cfg);
  m->cfg = std::move(cfg);
  m->locator = std::move(locator);
  m->logger = std::move(logger);
  m->gitCmdFactory = std::move(gitCmdFactory);
  m->cgroupsManager = std::move(cgroupsManager);
  m->txManager = std::move(txManager);
  m->wendexClient = std::move(wendexClient);
  m->postReceiveRegistry = std::move(postReceiveRegistry);
  return m;
}

Result<wendex::CheckInfo> WendexHookManager::Check(const Context& ctx) const { return wendexClient->Check(ctx); }

std::vector<::prometheus::MetricFamily> WendexHookManager::Collect() const { return refUpdatesCounter->Collect(); }

}  // namespace ostrel::hook
