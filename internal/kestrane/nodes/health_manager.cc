/*
 * Runs the health check cycle: each tick sends one health RPC per configured node, waits for the
 * answers, publishes the nodes that answered SERVING and then upserts one row per node.
 * performHealthChecks passes its result to updateHealthChecks as parallel vectors, in which one
 * index describes one node. The local view is swapped in atomically, so readers get a complete map
 * from one cycle. A failed write goes to handleError, whose result decides whether the loop
 * continues.
 */
#include "internal/kestrane/nodes/health_manager.h"

#include <thread>

#include "corvik/correlation/correlation.h"

namespace ostrel::kestrane::nodes {

HealthManager::HealthManager(log::Logger logger, std::shared_ptr<wxsql::Querier> db, std::string kestraneName,
                             HealthClients clients, Duration healthCheckTimeout)
    : log_(logger.WithField("component", "HealthManager")),
      db_(std::move(db)),
      clients_(std::move(clients)),
      kestraneName_(std::move(kestraneName)),
      healthCheckTimeout_(healthCheckTimeout == Duration() ? kSecond : healthCheckTimeout),
      locallyHealthy_(std::make_shared<const HealthyMap>()) {
  // Returning nullptr tells Run to go on with the next tick. The logger is captured by copy, so
  // the hook holds no reference to the manager.
  handleError = [logger = log_](Error err) -> Error {
    logger.WithError(err).Error("checking health failed");
    return nullptr;
  };
  databaseTimeout = [](const Context& ctx) { return WithTimeout(ctx, 5 * kSecond); };
}

Error HealthManager::Run(const Context& ctx, helper::Ticker& ticker) {
  log_.Info("health manager started");
  for (;;) {
    ticker.Reset();
    if (!ticker.C().Recv(ctx)) {
      ticker.Stop();
      log_.Info("health manager stopped");
      return ctx.Err();
    }
    // Only the database write can make this fail: a check that gets no answer is logged and
    // counted as unhealthy instead.
    if (Error err = updateHealthChecks(ctx, performHealthChecks(ctx))) {
      if (Error fatal = handleError(err)) {
        ticker.Stop();
        log_.Info("health manager stopped");
        return fatal;
      }
    }
  }
}

HealthManager::HealthyMap HealthManager::HealthyNodes() { return *locallyHealthy_.load(); }

HealthManager::Checks HealthManager::performHealthChecks(const Context& ctx) {
  // The slots are counted first because each task keeps a pointer into `healthy`, which must not
  // reallocate while tasks run. Two virtual storages with 3 and 1 nodes give slots 0 to 3.
  size_t count = 0;
  for (const auto& [_, storages] : clients_) count += storages.size();
  Checks checks;
  checks.virtualStorages.resize(count);
  checks.storages.resize(count);
  // One byte per slot, so that the tasks never share a word they write.
  std::vector<char> healthy(count, 0);

  // One deadline covers the whole cycle, so several hanging nodes cost no more time than one.
  auto [cycle, cancel] = WithTimeout(ctx, healthCheckTimeout_);
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(count);
    size_t i = 0;
    for (const auto& [virtualStorage, storages] : clients_) {
      for (const auto& [storage, client] : storages) {
        checks.virtualStorages[i] = virtualStorage;
        checks.storages[i] = storage;
        // The captured references point into clients_ and to `cycle`, and both outlive the tasks,
        // which are joined at the end of this block.
        tasks.emplace_back([this, &cycle, &client, &virtualStorage, &storage, slot = &healthy[i]] {
          const std::string correlationID = correlation::SafeRandomID();
          const Context checkCtx = correlation::ContextWithCorrelation(cycle, correlationID);
          auto resp = client.Check(checkCtx, grpc::health::v1::HealthCheckRequest());
          if (!resp) {
            log_.WithError(resp.error())
                .WithFields({{"virtual_storage", virtualStorage},
                             {"storage", storage},
                             {"correlation_id", correlationID}})
                .Error("failed checking node health");
          }
          *slot = resp && resp->status() == grpc::health::v1::HealthCheckResponse::SERVING;
        });
        ++i;
      }
    }
  }  // the tasks are joined here
  // Cancelling any earlier would abort checks still in flight.
  cancel();
  checks.healthy.assign(healthy.begin(), healthy.end());
  return checks;
}

Error HealthManager::updateHealthChecks(const Context& ctx, const Checks& checks) {
  auto view = std::make_shared<HealthyMap>();
  for (size_t i = 0; i < checks.healthy.size(); ++i) {
    if (checks.healthy[i]) (*view)[checks.virtualStorages[i]].push_back(checks.storages[i]);
  }
  // Published before the write, so this instance routes by what it saw even
  // while the database is unreachable.
  locallyHealthy_.store(std::move(view));

  // Derived from Run's context, not from that of the checks, so a cycle that used up its check
  // time can still be recorded.
  auto [writeCtx, cancel] = databaseTimeout(ctx);
  // Every instance inserts its rows in the same order, so that concurrent
  // upserts of instances checking the same nodes take their locks alike.
  auto res = db_->ExecContext(writeCtx, R"(
INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, last_seen_active_at)
SELECT $1, shard_name, node_name, NOW(), CASE WHEN is_healthy THEN NOW() ELSE NULL END
FROM (
  SELECT unnest($2::text[]) AS shard_name, unnest($3::text[]) AS node_name, unnest($4::boolean[]) AS is_healthy
  ORDER BY shard_name, node_name
) AS results
ON CONFLICT (kestrane_name, shard_name, node_name)
DO UPDATE SET
  last_contact_attempt_at = NOW(),
  last_seen_active_at = COALESCE(EXCLUDED.last_seen_active_at, node_status.last_seen_active_at)
)",
                              {kestraneName_, checks.virtualStorages, checks.storages, checks.healthy});
  cancel();
  if (!res) return Errorf("update checks: %w", res.error());
  // A failed write returns above and leaves the flag set for the next cycle. The channel has room
  // for one value, so the loop need not wait for a receiver.
  if (firstUpdate_) {
    firstUpdate_ = false;
    updated_.TrySend(std::monostate{});
  }
  return nullptr;
}

}  // namespace ostrel::kestrane::nodes
