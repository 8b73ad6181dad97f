// The router instance's own view of node health, and its record in the
// shared database.
//
// HealthManager checks every node of every virtual storage once per tick of
// its ticker, all in parallel under one time limit, keeps the nodes that
// answered SERVING as this instance's view (HealthyNodes) and records the
// whole cycle under the instance's name in `node_status` with one upsert.
// Instances sharing a database derive the cluster's view from each other's
// records (the view `healthy_storages`): a node is healthy for the cluster
// when a quorum of the active instances saw it serving recently.
//
// Thread safety: Run runs in one task; HealthyNodes and Updated may be
// called from any thread at any time.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_HEALTH_MANAGER_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_HEALTH_MANAGER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::nodes {

class HealthManager final : public HealthChecker {
 public:
  using HealthyMap = std::map<std::string, std::vector<std::string>>;

  // A healthCheckTimeout of 0 means one second.
  HealthManager(log::Logger logger, std::shared_ptr<wxsql::Querier> db, std::string kestraneName,
                HealthClients clients, Duration healthCheckTimeout);

  // The check loop: a cycle after each tick, the ticker re-armed after each
  // cycle. Returns the context's error when it ends, or the error that
  // handleError returns for a failed record.
  Error Run(const Context& ctx, helper::Ticker& ticker);

  // Receives one value after the first cycle recorded in the database.
  Chan<std::monostate>& Updated() { return updated_; }

  // The nodes that answered SERVING in the last cycle, by virtual storage;
  // a virtual storage without one is absent. Empty before the first cycle.
  HealthyMap HealthyNodes() override;
  // The same map without copying it; it is never changed once published.
  std::shared_ptr<const HealthyMap> HealthyNodesShared() const { return locallyHealthy_.load(); }

  // Test hooks: what a failed record is handed to (the default logs it
  // and goes on), and the context of the database write (the default
  // allows 5 seconds).
  std::function<Error(Error)> handleError;
  std::function<std::pair<Context, CancelFunc>(const Context&)> databaseTimeout;

 private:
  struct Checks {
    std::vector<std::string> virtualStorages, storages;
    std::vector<bool> healthy;
  };
  Checks performHealthChecks(const Context& ctx);
  Error updateHealthChecks(const Context& ctx, const Checks& checks);

  log::Logger log_;
  std::shared_ptr<wxsql::Querier> db_;
  HealthClients clients_;
  std::string kestraneName_;
  Duration healthCheckTimeout_;
  bool firstUpdate_ = true;  // only the Run task touches it
  Chan<std::monostate> updated_{1};
  std::atomic<std::shared_ptr<const HealthyMap>> locallyHealthy_;
};

}  // namespace ostrel::kestrane::nodes

#endif  // OSTREL_INTERNAL_KESTRANE_NODES_HEALTH_MANAGER_H_
