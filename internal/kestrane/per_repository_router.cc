/*
 * Decides which storages serve a call, repository by repository, from node health, the primary,
 * the assignments and the replica state in the repository store. The routes build on healthyNodes,
 * which joins the health checker's view with the configured connections. Reads pick one node,
 * mutations split the assigned storages into primary, secondaries and replication targets, and
 * creations choose a fresh set of nodes before an ID is reserved. Maintenance goes to the healthy
 * assigned replicas, while storage-wide mutations are refused. The route types at the top write
 * themselves into the call's log fields.
 */
#include "internal/kestrane/per_repository_router.h"

#include "internal/base/format.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/ostrel/storage/storage.h"
#include "shared.pb.h"

namespace ostrel::kestrane {

namespace {

// Records the route under "route" in the call's log fields, when the call
// has them.
void addRouteLogField(const Context& ctx, Value::Record fields) {
  if (log::CustomFields* custom = log::CustomFieldsFromContext(ctx)) custom->RecordMetadata("route", std::move(fields));
}

// Keeps the names and leaves the connections out, as they say nothing useful in a log.
Value::List storageNames(const std::vector<RouterNode>& nodes) {
  Value::List out;
  for (const RouterNode& n : nodes) out.emplace_back(n.Storage);
  return out;
}

Value::List stringList(const std::vector<std::string>& values) {
  return Value::List(values.begin(), values.end());
}

// A node as a record of its fields; the connection shows no fields.
Value nodeRecord(const RouterNode& node) {
  return Value::Record{{"Storage", node.Storage}, {"Connection", Value::Record{}}};
}

}  // namespace

void RouterNode::addLogFields(const Context& ctx) const { addRouteLogField(ctx, {{"storage", Storage}}); }

void RepositoryAccessorRoute::addLogFields(const Context& ctx) const {
  addRouteLogField(ctx, {{"replica_path", ReplicaPath}, {"storage", Node.Storage}});
}

void RepositoryMutatorRoute::addLogFields(const Context& ctx) const {
  // The primary is logged as a record but the secondaries as plain names; replication targets are
  // names already, since a target may have no healthy node behind it.
  addRouteLogField(ctx, {{"repository_id", RepositoryID},
                         {"replica_path", ReplicaPath},
                         {"additional_replica_path", AdditionalReplicaPath},
                         {"primary", nodeRecord(Primary)},
                         {"secondaries", storageNames(Secondaries)},
                         {"replication_targets", stringList(ReplicationTargets)}});
}

void RepositoryMaintenanceRoute::addLogFields(const Context& ctx) const {
  addRouteLogField(ctx,
                   {{"repository_id", RepositoryID}, {"replica_path", ReplicaPath}, {"storages", storageNames(Nodes)}});
}

void StorageMutatorRoute::addLogFields(const Context& ctx) const {
  addRouteLogField(ctx, {{"primary", nodeRecord(Primary)}, {"secondaries", storageNames(Secondaries)}});
}

PerRepositoryRouter::PerRepositoryRouter(nodes::Connections conns, std::shared_ptr<const nodes::PrimaryGetter> pg,
                                         std::shared_ptr<nodes::HealthChecker> hc,
                                         std::shared_ptr<nodes::Random> rand,
                                         std::shared_ptr<const datastore::ConsistentStoragesGetter> csg,
                                         std::shared_ptr<const nodes::AssignmentGetter> ag,
                                         std::shared_ptr<const datastore::RepositoryStore> rs,
                                         std::map<std::string, int> defaultReplicationFactors)
    : conns_(std::move(conns)),
      pg_(std::move(pg)),
      hc_(std::move(hc)),
      rand_(std::move(rand)),
      csg_(std::move(csg)),
      ag_(std::move(ag)),
      rs_(std::move(rs)),
      defaultReplicationFactors_(std::move(defaultReplicationFactors)) {}

// Joins the healthy storage names with their connections. On success the list has at least one
// node, so callers need not test for an empty one. An unknown virtual storage and a known one
// without healthy nodes give different errors.
Result<std::vector<RouterNode>> PerRepositoryRouter::healthyNodes(const std::string& virtualStorage) const {
  auto vs = conns_.find(virtualStorage);
  if (vs == conns_.end()) return std::unexpected(nodes::ErrVirtualStorageNotExist);
  // Fetched once per call, so a route is decided on a single view of health even if it changes
  // meanwhile.
  const auto healthy = hc_->HealthyNodes();
  std::vector<RouterNode> out;
  if (auto it = healthy.find(virtualStorage); it != healthy.end()) {
    for (const std::string& storage : it->second) {
      auto conn = vs->second.find(storage);
      // A healthy storage without a connection means the health checker and the connections
      // disagree; the whole lookup fails instead of skipping the node.
      if (conn == vs->second.end()) {
        return std::unexpected(Errorf("no connection to node %q/%q", virtualStorage, storage));
      }
      out.push_back(RouterNode{storage, conn->second});
    }
  }
  if (out.empty()) return std::unexpected(ErrNoHealthyNodes);
  return out;
}

// Relies on Intn giving an index from 0 up to but not including the size. The empty list is turned
// away first, since there is no index to draw for it.
Result<RouterNode> PerRepositoryRouter::pickRandom(const std::vector<RouterNode>& nodes) const {
  if (nodes.empty()) return std::unexpected(ErrNoSuitableNode);
  return nodes[static_cast<size_t>(rand_->Intn(static_cast<int>(nodes.size())))];
}

// Any healthy node will do, because no repository and so no replica state is involved.
Result<RouterNode> PerRepositoryRouter::RouteStorageAccessor(const Context&, const std::string& virtualStorage) const {
  auto healthy = healthyNodes(virtualStorage);
  if (!healthy) return std::unexpected(healthy.error());
  return pickRandom(*healthy);
}

// Fails whatever the arguments are, so a storage-wide mutation must not be sent through this
// router.
Result<StorageMutatorRoute> PerRepositoryRouter::RouteStorageMutator(const Context&, const std::string&) const {
  return std::unexpected(NewError("RouteStorageMutator is not implemented on PerRepositoryRouter"));
}

// Picks one node for a read. A forced read goes to the primary or fails; otherwise a random
// healthy node with an up-to-date replica is taken, which spreads the reads.
Result<RepositoryAccessorRoute> PerRepositoryRouter::RouteRepositoryAccessor(const Context& ctx,
                                                                             const std::string& virtualStorage,
                                                                             const std::string& relativePath,
                                                                             bool forcePrimary) const {
  auto healthy = healthyNodes(virtualStorage);
  if (!healthy) return std::unexpected(healthy.error());

  if (forcePrimary) {
    // The primary is looked up by repository ID, so the path has to be resolved to one first.
    auto id = rs_->GetRepositoryID(ctx, virtualStorage, relativePath);
    if (!id) return std::unexpected(Errorf("get repository id: %w", id.error()));
    auto primary = pg_->GetPrimary(ctx, virtualStorage, *id);
    if (!primary) return std::unexpected(Errorf("get primary: %w", primary.error()));
    // Only for the replica path: a forced read goes to the primary even
    // when it is outdated.
    auto consistent = rs_->GetConsistentStoragesByRepositoryID(ctx, *id);
    if (!consistent) return std::unexpected(Errorf("get replica path: %w", consistent.error()));
    for (const RouterNode& node : *healthy) {
      if (node.Storage == *primary) return RepositoryAccessorRoute{consistent->ReplicaPath, node};
    }
    // Reached when the primary is not among the healthy nodes. There is no fallback to another
    // node, as the caller insisted on the primary.
    return std::unexpected(nodes::ErrPrimaryNotHealthy);
  }

  // This way works from the path alone through csg_, without a lookup of the repository ID or the
  // primary.
  auto consistent = csg_->GetConsistentStorages(ctx, virtualStorage, relativePath);
  if (!consistent) return std::unexpected(Errorf("consistent storages: %w", consistent.error()));
  std::vector<RouterNode> candidates;
  for (const RouterNode& node : *healthy) {
    // With a, b and c healthy and b, c and d up to date, the candidates are b and c. If the two
    // sets do not overlap, pickRandom answers ErrNoSuitableNode, unlike the ErrNoHealthyNodes of
    // the check above.
    if (consistent->Storages.HasValue(node.Storage)) candidates.push_back(node);
  }
  auto picked = pickRandom(candidates);
  if (!picked) return std::unexpected(picked.error());
  return RepositoryAccessorRoute{consistent->ReplicaPath, std::move(*picked)};
}

// Turns the path of a second repository named by the call into its replica path. An empty path
// means there is none and gives an empty result, not an error.
Result<std::string> PerRepositoryRouter::resolveAdditionalReplicaPath(
    const Context& ctx, const std::string& virtualStorage, const std::string& additionalRelativePath) const {
  if (additionalRelativePath.empty()) return std::string();
  auto id = rs_->GetRepositoryID(ctx, virtualStorage, additionalRelativePath);
  if (!id) {
    // A missing additional repository gets an error of its own, so that it can be told apart from
    // a missing target repository.
    if (Is(id.error(), datastore::ErrRepositoryNotFound)) {
      return std::unexpected(additionalRepositoryNotFoundError(virtualStorage, additionalRelativePath));
    }
    return std::unexpected(Errorf("get additional repository id: %w", id.error()));
  }
  return rs_->GetReplicaPath(ctx, *id);
}

// Routes a write to an existing repository. The primary has to be healthy, up to date and
// assigned, and failing one of these fails the call; the other assigned storages cannot fail it
// and end up as secondaries or replication targets.
Result<RepositoryMutatorRoute> PerRepositoryRouter::RouteRepositoryMutator(
    const Context& ctx, const std::string& virtualStorage, const std::string& relativePath,
    const std::string& additionalRelativePath) const {
  auto healthy = healthyNodes(virtualStorage);
  if (!healthy) return std::unexpected(healthy.error());
  auto id = rs_->GetRepositoryID(ctx, virtualStorage, relativePath);
  if (!id) return std::unexpected(Errorf("get repository id: %w", id.error()));
  auto additional = resolveAdditionalReplicaPath(ctx, virtualStorage, additionalRelativePath);
  if (!additional) return std::unexpected(Errorf("resolve additional replica path: %w", additional.error()));
  auto primary = pg_->GetPrimary(ctx, virtualStorage, *id);
  if (!primary) return std::unexpected(Errorf("get primary: %w", primary.error()));

  std::map<std::string, RouterNode> healthySet;
  for (const RouterNode& node : *healthy) healthySet.emplace(node.Storage, node);
  // The loop below also depends on this: it uses the primary's entry in healthySet without testing
  // for end().
  if (!healthySet.contains(*primary)) return std::unexpected(nodes::ErrPrimaryNotHealthy);

  auto consistent = rs_->GetConsistentStoragesByRepositoryID(ctx, *id);
  if (!consistent) return std::unexpected(Errorf("consistent storages: %w", consistent.error()));
  // Writing on an outdated primary would build on old data, so the repository counts as read-only
  // until the primary is up to date.
  if (!consistent->Storages.HasValue(*primary)) return std::unexpected(ErrRepositoryReadOnly);

  auto assigned = ag_->GetHostAssignments(ctx, virtualStorage, *id);
  if (!assigned) return std::unexpected(Errorf("get host assignments: %w", assigned.error()));

  RepositoryMutatorRoute route;
  route.RepositoryID = *id;
  route.ReplicaPath = consistent->ReplicaPath;
  route.AdditionalReplicaPath = *additional;
  bool primaryAssigned = false;
  // Take a, b, c, d as assigned with a as primary, a, b, c healthy and a, b, d up to date. Then b
  // becomes a secondary, while c (outdated) and d (unhealthy) become replication targets. Storages
  // that are not assigned are left out, even when healthy and up to date.
  for (const std::string& storage : *assigned) {
    auto node = healthySet.find(storage);
    if (storage == *primary) {
      route.Primary = node->second;
      primaryAssigned = true;
    } else if (node != healthySet.end() && consistent->Storages.HasValue(storage)) {
      route.Secondaries.push_back(node->second);
    } else {
      route.ReplicationTargets.push_back(storage);
    }
  }
  // Without this check the route would go out with an empty Primary, since the loop sets it only
  // when it meets the primary's name.
  if (!primaryAssigned) return std::unexpected(errPrimaryUnassigned);
  return route;
}

// Chooses the nodes for a new repository. With metadata of an additional repository its placement
// is copied; without it the primary is drawn at random and the rest follow from the replication
// factor. Unhealthy storages can still be chosen, but become replication targets.
Result<PerRepositoryRouter::assignedNodes> PerRepositoryRouter::assignRepositoryToNodes(
    const std::string& virtualStorage, const datastore::RepositoryMetadata* additionalRepoMetadata) const {
  auto healthy = healthyNodes(virtualStorage);
  if (!healthy) return std::unexpected(healthy.error());
  std::map<std::string, RouterNode> healthySet;
  for (const RouterNode& node : *healthy) healthySet.emplace(node.Storage, node);

  assignedNodes out;
  if (additionalRepoMetadata != nullptr) {
    // The new repository lives where the one it is made from lives.
    auto primary = healthySet.find(additionalRepoMetadata->Primary);
    // No other primary is tried, because the new repository has to be created next to the existing
    // one.
    if (primary == healthySet.end()) return std::unexpected(nodes::ErrPrimaryNotHealthy);
    out.primary = primary->second;
    for (const datastore::Replica& replica : additionalRepoMetadata->Replicas) {
      // Replicas that are not assigned do not pass their storage on, and the primary has its place
      // already.
      if (!replica.Assigned || replica.Storage == out.primary.Storage) continue;
      auto node = healthySet.find(replica.Storage);
      // With the repository at generation 5, a healthy replica at 5 becomes a secondary and one at
      // 4 a replication target, since the outdated copy cannot serve as a base for the creation.
      if (node == healthySet.end() || replica.Generation != additionalRepoMetadata->Generation) {
        out.replicationTargets.push_back(replica.Storage);
      } else {
        out.secondaries.push_back(node->second);
      }
    }
    return out;
  }

  auto primary = pickRandom(*healthy);
  if (!primary) return std::unexpected(primary.error());
  out.primary = std::move(*primary);
  // Stays 0 for a virtual storage without a configured factor, which below means that the other
  // nodes are used without a limit.
  int factor = 0;
  if (auto it = defaultReplicationFactors_.find(virtualStorage); it != defaultReplicationFactors_.end()) {
    factor = it->second;
  }
  // A factor of 1 is met by the primary alone.
  if (factor == 1) return out;

  std::vector<std::string> candidates;
  // Candidates come from the configured connections and not from the healthy nodes, so that a node
  // that is down still gets its copy later. at() finds its key, as healthyNodes has already failed
  // for an unknown virtual storage.
  for (const auto& [storage, conn] : conns_.at(virtualStorage)) {
    if (storage != out.primary.Storage) candidates.push_back(storage);
  }
  if (factor > 0) {
    // Shuffled before cutting, so that the kept ones are a random choice and not the first names
    // of the map. With five nodes and a factor of 3, four candidates are shuffled and two kept,
    // which makes three with the primary.
    rand_->Shuffle(static_cast<int>(candidates.size()),
                   [&](int i, int j) { std::swap(candidates[static_cast<size_t>(i)], candidates[static_cast<size_t>(j)]); });
    // The configuration keeps the factor within the number of nodes.
    candidates.resize(std::min(candidates.size(), static_cast<size_t>(factor - 1)));
  }
  for (const std::string& storage : candidates) {
    if (auto node = healthySet.find(storage); node != healthySet.end()) {
      out.secondaries.push_back(node->second);
    } else {
      out.replicationTargets.push_back(storage);
    }
  }
  return out;
}

// Routes the creation of a repository. The additional repository is looked up first because its
// metadata steers the placement; the ID and the replica path derived from it come last.
Result<RepositoryMutatorRoute> PerRepositoryRouter::RouteRepositoryCreation(
    const Context& ctx, const std::string& virtualStorage, const std::string& relativePath,
    const std::string& additionalRelativePath) const {
  std::optional<datastore::RepositoryMetadata> additional;
  std::string additionalReplicaPath;
  if (!additionalRelativePath.empty()) {
    auto md = rs_->GetRepositoryMetadataByPath(ctx, virtualStorage, additionalRelativePath);
    if (!md) {
      if (Is(md.error(), datastore::ErrRepositoryNotFound)) {
        return std::unexpected(additionalRepositoryNotFoundError(virtualStorage, additionalRelativePath));
      }
      return std::unexpected(Errorf("resolve additional replica metadata: %w", md.error()));
    }
    // Copied before the metadata is moved from on the next line.
    additionalReplicaPath = md->ReplicaPath;
    additional = std::move(*md);
  }

  // Done before reserving the ID, so that a failed choice of nodes does not leave a reservation
  // behind. The null pointer asks for a random placement.
  auto assigned = assignRepositoryToNodes(virtualStorage, additional ? &*additional : nullptr);
  if (!assigned) return std::unexpected(assigned.error());

  auto id = rs_->ReserveRepositoryID(ctx, virtualStorage, relativePath);
  if (!id) return std::unexpected(Errorf("reserve repository id: %w", id.error()));

  ::ostrel::Repository requested;
  requested.set_relative_path(relativePath);
  // Whether this is a pool is judged by the path the client asked for, because the replica path
  // does not exist yet.
  const bool pool = storages::IsWendexPoolRepository(storages::RepositoryMessage(requested));
  RepositoryMutatorRoute route;
  route.RepositoryID = *id;
  // Derived from the reserved ID and not from the relative path, so the place on disk does not
  // depend on the name the client uses.
  route.ReplicaPath = pool ? storages::DerivePoolPath(*id) : storages::DeriveReplicaPath(*id);
  route.AdditionalReplicaPath = std::move(additionalReplicaPath);
  route.Primary = std::move(assigned->primary);
  route.Secondaries = std::move(assigned->secondaries);
  route.ReplicationTargets = std::move(assigned->replicationTargets);
  return route;
}

// Sends maintenance to the assigned replicas on healthy nodes. The generation is not compared with
// the newest one, so an outdated replica is included as well, and no primary is singled out.
Result<RepositoryMaintenanceRoute> PerRepositoryRouter::RouteRepositoryMaintenance(
    const Context& ctx, const std::string& virtualStorage, const std::string& relativePath) const {
  auto healthy = healthyNodes(virtualStorage);
  if (!healthy) return std::unexpected(healthy.error());
  std::map<std::string, RouterNode> healthySet;
  for (const RouterNode& node : *healthy) healthySet.emplace(node.Storage, node);

  auto md = rs_->GetRepositoryMetadataByPath(ctx, virtualStorage, relativePath);
  if (!md) return std::unexpected(Errorf("getting repository metadata: %w", md.error()));

  RepositoryMaintenanceRoute route{md->RepositoryID, md->ReplicaPath, {}};
  for (const datastore::Replica& replica : md->Replicas) {
    auto node = healthySet.find(replica.Storage);
    // A replica without a record has no generation and is skipped.
    if (node == healthySet.end() || !replica.Assigned || replica.Generation < 0) continue;
    route.Nodes.push_back(node->second);
  }
  // healthyNodes succeeded, so the virtual storage has healthy nodes, but none of them holds an
  // assigned replica with a record of this repository.
  if (route.Nodes.empty()) return std::unexpected(ErrNoHealthyNodes);
  return route;
}

std::shared_ptr<PerRepositoryRouter> NewPerRepositoryRouter(
    nodes::Connections conns, std::shared_ptr<const nodes::PrimaryGetter> pg,
    std::shared_ptr<nodes::HealthChecker> hc, std::shared_ptr<nodes::Random> rand,
    std::shared_ptr<const datastore::ConsistentStoragesGetter> csg, std::shared_ptr<const nodes::AssignmentGetter> ag,
    std::shared_ptr<const datastore::RepositoryStore> rs, std::map<std::string, int> defaultReplicationFactors) {
  return std::make_shared<PerRepositoryRouter>(std::move(conns), std::move(pg), std::move(hc), std::move(rand),
                                               std::move(csg), std::move(ag), std::move(rs),
                                               std::move(defaultReplicationFactors));
}

}  // namespace ostrel::kestrane
