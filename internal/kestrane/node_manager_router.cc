/*
 * Turns shards from the node manager into routes, asking the repository store only where a write
 * or creation needs consistent storages or an ID. Each call fetches its shard or synced node anew
 * and keeps nothing for the next call. The helpers reduce a managed node to its storage name and
 * connection. Lookup failures come back as errors, and the repository calls put the failed step in
 * front of the message.
 */
#include "internal/kestrane/node_manager_router.h"

namespace ostrel::kestrane {

namespace {

RouterNode toRouterNode(const nodes::ManagedNode& node) { return RouterNode{node.GetStorage(), node.GetConnection()}; }

std::vector<RouterNode> toRouterNodes(const nodes::NodeList& list) {
  std::vector<RouterNode> out;
  out.reserve(list.size());
  for (const auto& node : list) out.push_back(toRouterNode(*node));
  return out;
}

}  // namespace

// Forcing the primary skips the choice among synced nodes and returns the primary as the shard
// gives it, without a health check here.
Result<RepositoryAccessorRoute> nodeManagerRouter::RouteRepositoryAccessor(const Context& ctx,
                                                                           const std::string& virtualStorage,
                                                                           const std::string& relativePath,
                                                                           bool forcePrimary) const {
  if (forcePrimary) {
    auto shard = mgr_->GetShard(ctx, virtualStorage);
    if (!shard) return std::unexpected(Errorf("get shard: %w", shard.error()));
    return RepositoryAccessorRoute{relativePath, toRouterNode(*shard->Primary)};
  }
  auto node = mgr_->GetSyncedNode(ctx, virtualStorage, relativePath);
  if (!node) return std::unexpected(Errorf("get synced node: %w", node.error()));
  return RepositoryAccessorRoute{relativePath, toRouterNode(**node)};
}

Result<RouterNode> nodeManagerRouter::RouteStorageAccessor(const Context& ctx,
                                                           const std::string& virtualStorage) const {
  auto shard = mgr_->GetShard(ctx, virtualStorage);
  // The shard error passes through unwrapped, so callers see the node manager's message without
  // the "get shard: " prefix of the repository calls.
  if (!shard) return std::unexpected(shard.error());
  return toRouterNode(*shard->Primary);
}

Result<StorageMutatorRoute> nodeManagerRouter::RouteStorageMutator(const Context& ctx,
                                                                   const std::string& virtualStorage) const {
  auto shard = mgr_->GetShard(ctx, virtualStorage);
  if (!shard) return std::unexpected(shard.error());
  // Unhealthy secondaries are simply left out; unlike the repository routes, this one has no list
  // of replication targets to put them in.
  return StorageMutatorRoute{toRouterNode(*shard->Primary), toRouterNodes(shard->GetHealthySecondaries())};
}

Result<RepositoryMutatorRoute> nodeManagerRouter::RouteRepositoryMutator(
    const Context& ctx, const std::string& virtualStorage, const std::string& relativePath,
    const std::string& additionalRelativePath) const {
  auto shard = mgr_->GetShard(ctx, virtualStorage);
  if (!shard) return std::unexpected(Errorf("get shard: %w", shard.error()));

  // Stays empty when the store does not know the repository; any other store error ends the call.
  datastructure::Set<std::string> consistent;
  if (auto got = rs_->GetConsistentStorages(ctx, virtualStorage, relativePath)) {
    consistent = std::move(got->Storages);
  } else if (!Is(got.error(), datastore::ErrRepositoryNotFound)) {
    return std::unexpected(Errorf("consistent storages: %w", got.error()));
  }
  // A repository the database does not track yet is written where the
  // primary has it.
  if (consistent.IsEmpty()) consistent.Add(shard->Primary->GetStorage());
  // A write on an outdated primary would build on stale data, so it is refused. With consistent
  // storages s-2 and s-3 and primary s-1, the result is ErrRepositoryReadOnly.
  if (!consistent.HasValue(shard->Primary->GetStorage())) return std::unexpected(ErrRepositoryReadOnly);

  // The record the write's outcome raises; 0 for an untracked repository.
  int64_t id = 0;
  if (auto got = rs_->GetRepositoryID(ctx, virtualStorage, relativePath)) {
    id = *got;
  } else if (!Is(got.error(), datastore::ErrRepositoryNotFound)) {
    return std::unexpected(Errorf("get repository id: %w", got.error()));
  }

  RepositoryMutatorRoute route;
  route.RepositoryID = id;
  route.ReplicaPath = relativePath;
  route.AdditionalReplicaPath = additionalRelativePath;
  route.Primary = toRouterNode(*shard->Primary);
  // Every secondary ends up in exactly one of the two lists. If s-1 (primary) and s-3 are
  // consistent but s-3 is unhealthy, and s-2 is healthy but outdated, both s-2 and s-3 become
  // replication targets and Secondaries stays empty.
  for (const auto& secondary : shard->Secondaries) {
    if (consistent.HasValue(secondary->GetStorage()) && secondary->IsHealthy()) {
      route.Secondaries.push_back(toRouterNode(*secondary));
    } else {
      route.ReplicationTargets.push_back(secondary->GetStorage());
    }
  }
  return route;
}

Result<RepositoryMutatorRoute> nodeManagerRouter::RouteRepositoryCreation(
    const Context& ctx, const std::string& virtualStorage, const std::string& relativePath,
    const std::string& additionalRelativePath) const {
  auto shard = mgr_->GetShard(ctx, virtualStorage);
  if (!shard) return std::unexpected(Errorf("get shard: %w", shard.error()));

  // The new repository's own ID, so that its record and jobs do not land on
  // another repository's.
  auto id = rs_->ReserveRepositoryID(ctx, virtualStorage, relativePath);
  // The shard was resolved first, so an unknown virtual storage fails before an ID is reserved.
  if (!id) return std::unexpected(Errorf("reserve repository id: %w", id.error()));

  RepositoryMutatorRoute route;
  route.RepositoryID = *id;
  route.ReplicaPath = relativePath;
  route.AdditionalReplicaPath = additionalRelativePath;
  route.Primary = toRouterNode(*shard->Primary);
  for (const auto& secondary : shard->Secondaries) {
    // Health alone decides here: no storage holds the new repository yet, so there is no
    // generation to compare.
    if (secondary->IsHealthy()) {
      route.Secondaries.push_back(toRouterNode(*secondary));
    } else {
      route.ReplicationTargets.push_back(secondary->GetStorage());
    }
  }
  return route;
}

Result<RepositoryMaintenanceRoute> nodeManagerRouter::RouteRepositoryMaintenance(
    const Context& ctx, const std::string& virtualStorage, const std::string& relativePath) const {
  auto shard = mgr_->GetShard(ctx, virtualStorage);
  if (!shard) return std::unexpected(Errorf("get shard: %w", shard.error()));

  // The ID stays 0 because the store is not consulted for maintenance.
  RepositoryMaintenanceRoute route{0, relativePath, {}};
  // The primary needs its own health check: the SQL elector returns whichever node the database
  // names, even one that failed its last check.
  if (shard->Primary->IsHealthy()) route.Nodes.push_back(toRouterNode(*shard->Primary));
  for (const auto& secondary : shard->GetHealthySecondaries()) route.Nodes.push_back(toRouterNode(*secondary));
  // A shard can exist with all its nodes down, and an empty route would look like success.
  if (route.Nodes.empty()) return std::unexpected(ErrNoHealthyNodes);
  return route;
}

std::shared_ptr<Router> NewNodeManagerRouter(std::shared_ptr<const nodes::Manager> mgr,
                                             std::shared_ptr<const datastore::RepositoryStore> rs) {
  return std::make_shared<nodeManagerRouter>(std::move(mgr), std::move(rs));
}

}  // namespace ostrel::kestrane
