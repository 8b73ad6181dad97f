/*
 * Builds and serves the node manager: for each virtual storage it dials the nodes, wraps each
 * connection in a nodeStatus and gives the list to an election strategy chosen by the failover
 * settings. CheckHealth fills a window of the last three results, from which IsHealthy answers,
 * and GetSyncedNode, HealthyNodes and GetHealthySecondaries filter by that. Mgr and its strategies
 * share the same node objects, so a recorded check is visible to both. Stop ends the strategies
 * before it closes the connections they use.
 */
#include "internal/kestrane/nodes/manager.h"

#include <chrono>
#include <mutex>

#include "grpc/health/v1/health.ostrel.h"
#include "internal/kestrane/nodes/electors.h"

namespace ostrel::kestrane::nodes {

namespace {

constexpr Duration kHealthCheckTimeout = kSecond;
// A single limit for dialling the nodes of all virtual storages together, not one per connection.
constexpr Duration kDialTimeout = 10 * kSecond;

}  // namespace

nodeStatus::nodeStatus(config::Node node, std::shared_ptr<rpc::ClientConn> clientConn, log::Logger log,
                       std::shared_ptr<metrics::HistogramVec> latencyHist,
                       std::shared_ptr<tracker::ErrorTracker> errTracker)
    : node_(std::move(node)),
      clientConn_(std::move(clientConn)),
      log_(std::move(log)),
      latencyHist_(std::move(latencyHist)),
      errTracker_(std::move(errTracker)) {}

// Sends one check and records whether the node is serving. The pair keeps two cases apart: an
// answer of NOT_SERVING gives false without an error, a failed call gives false with one. Both
// enter the window as a failure.
std::pair<bool, Error> nodeStatus::CheckHealth(const Context& ctx) {
  grpc::health::v1::HealthClient plain(clientConn_);
  auto [checkCtx, cancel] = WithTimeout(ctx, kHealthCheckTimeout);
  const TimePoint start = Clock::now();
  // With an error tracker the call goes through a client wrapped for it under the storage's name.
  // The latency covers either path, failed calls included.
  Result<grpc::health::v1::HealthCheckResponse> resp =
      errTracker_ ? tracker::NewHealthClient(plain, node_.storage, errTracker_)
                        .Check(checkCtx, grpc::health::v1::HealthCheckRequest())
                  : plain.Check(checkCtx, grpc::health::v1::HealthCheckRequest());
  cancel();
  if (latencyHist_) {
    latencyHist_->WithLabelValues(node_.storage)
        .Observe(std::chrono::duration<double>(Clock::now() - start).count());
  }
  Error err;
  if (!resp) {
    err = resp.error();
    log_.WithError(err)
        .WithFields({{"storage", node_.storage}, {"address", node_.address}})
        .Warn("error when pinging healthcheck");
  }
  const bool serving = resp && resp->status() == grpc::health::v1::HealthCheckResponse::SERVING;
  metrics::NodeLastHealthcheckGauge().Add({{"ostrel_storage", node_.storage}}).Set(serving ? 1 : 0);
  {
    // Locked only after the RPC has ended, so callers of IsHealthy do not wait for the network.
    std::unique_lock lock(mtx_);
    // The three slots form a ring: the fourth check finds count_ at 3 and overwrites slot 0, the
    // oldest result.
    statuses_[count_ % 3] = serving;
    ++count_;
  }
  return {serving, err};
}

// Healthy means that at least three checks were recorded and the last three all found the node
// serving. One failure therefore counts until three further good checks have passed: after true,
// true, false, the false sits in slot 2 and is replaced only by the third check that follows.
bool nodeStatus::IsHealthy() const {
  std::shared_lock lock(mtx_);
  return count_ >= 3 && statuses_[0] && statuses_[1] && statuses_[2];
}

uint64_t nodeStatus::recorded() const {
  std::shared_lock lock(mtx_);
  return count_;
}

// Primary may be null, as it is for a virtual storage configured without nodes and with failover
// off. An unknown name gives an error, not a null node.
Result<std::shared_ptr<ManagedNode>> Shard::GetNode(const std::string& storage) const {
  if (Primary && Primary->GetStorage() == storage) return Primary;
  for (const auto& node : Secondaries) {
    if (node->GetStorage() == storage) return node;
  }
  return std::unexpected(Errorf("node with storage %q does not exist", storage));
}

NodeList Shard::GetHealthySecondaries() const {
  NodeList out;
  for (const auto& node : Secondaries) {
    if (node->IsHealthy()) out.push_back(node);
  }
  return out;
}

Mgr::Mgr(std::map<std::string, std::shared_ptr<leaderElectionStrategy>> strategies,
         std::map<std::string, NodeList> nodes, std::shared_ptr<const datastore::ConsistentStoragesGetter> csg)
    : strategies_(std::move(strategies)), nodes_(std::move(nodes)), csg_(std::move(csg)), random_(NewLockedRandom()) {}

Mgr::~Mgr() { Stop(); }

void Mgr::Start(Duration bootstrapInterval, Duration monitorInterval) {
  for (const auto& [_, strategy] : strategies_) strategy->start(bootstrapInterval, monitorInterval);
}

// The destructor calls this again after an explicit Stop, and the flag turns that second call into
// a no-op.
void Mgr::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Each stop waits for its monitoring pass, so no check runs on a
  // connection closed below.
  for (const auto& [_, strategy] : strategies_) strategy->stop();
  for (const auto& [_, list] : nodes_) {
    for (const auto& node : list) {
      if (auto conn = node->GetConnection()) conn->Close();
    }
  }
}

Result<Shard> Mgr::GetShard(const Context& ctx, const std::string& virtualStorage) const {
  auto it = strategies_.find(virtualStorage);
  if (it == strategies_.end()) {
    return std::unexpected(Errorf("virtual storage %q: %w", virtualStorage, ErrVirtualStorageNotExist));
  }
  return it->second->GetShard(ctx);
}

// The repository id is ignored, because the primary here belongs to the virtual storage as a
// whole.
Result<std::string> Mgr::GetPrimary(const Context& ctx, const std::string& virtualStorage, int64_t) const {
  auto shard = GetShard(ctx, virtualStorage);
  if (!shard) return std::unexpected(shard.error());
  return shard->Primary->GetStorage();
}

// Picks at random among the healthy nodes whose copy is up to date. If `a` and `b` are consistent
// and `b` is unhealthy, the result is `a`. When the repository is unknown or no storage is listed
// for it, only the shard's primary counts as up to date.
Result<std::shared_ptr<ManagedNode>> Mgr::GetSyncedNode(const Context& ctx, const std::string& virtualStorage,
                                                       const std::string& relativePath) const {
  datastructure::Set<std::string> upToDate;
  if (auto consistent = csg_->GetConsistentStorages(ctx, virtualStorage, relativePath)) {
    upToDate = std::move(consistent->Storages);
  } else if (!Is(consistent.error(), datastore::ErrRepositoryNotFound)) {
    // Only an unknown repository may fall back to the primary. After any other lookup error it is
    // not known which copies are current, so the call ends.
    return std::unexpected(consistent.error());
  }
  if (upToDate.IsEmpty()) {
    auto shard = GetShard(ctx, virtualStorage);
    if (!shard) return std::unexpected(Errorf("get shard for %q: %w", virtualStorage, shard.error()));
    upToDate.Add(shard->Primary->GetStorage());
  }

  NodeList healthy;
  if (auto it = nodes_.find(virtualStorage); it != nodes_.end()) {
    for (const auto& node : it->second) {
      if (upToDate.HasValue(node->GetStorage()) && node->IsHealthy()) healthy.push_back(node);
    }
  }
  // Checked before the draw, since an empty list has no index to pick. This is also where a
  // fallback primary that is itself unhealthy ends up.
  if (healthy.empty()) return std::unexpected(Errorf("no healthy nodes: %w", ErrPrimaryNotHealthy));
  return healthy[static_cast<size_t>(random_->Intn(static_cast<int>(healthy.size())))];
}

std::map<std::string, std::vector<std::string>> Mgr::HealthyNodes() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [virtualStorage, list] : nodes_) {
    // Creates the entry even if no node is healthy, so such a virtual storage appears with an
    // empty list; HealthManager::HealthyNodes leaves it out.
    auto& names = out[virtualStorage];
    for (const auto& node : list) {
      if (node->IsHealthy()) names.push_back(node->GetStorage());
    }
  }
  return out;
}

Result<std::shared_ptr<Mgr>> NewManager(const log::Logger& logger, const config::Config& cfg,
                                        std::shared_ptr<wxsql::DB> db,
                                        std::shared_ptr<const datastore::ConsistentStoragesGetter> csg,
                                        std::shared_ptr<metrics::HistogramVec> latencyHistogram,
                                        const protoregistry::Registry& registry,
                                        std::shared_ptr<tracker::ErrorTracker> errorTracker,
                                        std::shared_ptr<backchannel::ClientHandshaker> handshaker,
                                        std::shared_ptr<sidechannel::Registry> sidechannelRegistry) {
  // The same handshaker serves every node, so the function passed on ignores its argument.
  return NewManagerWithHandshakers(
      logger, cfg, std::move(db), std::move(csg), std::move(latencyHistogram), registry, std::move(errorTracker),
      [handshaker](const config::Node&) { return handshaker; }, std::move(sidechannelRegistry));
}

Result<std::shared_ptr<Mgr>> NewManagerWithHandshakers(const log::Logger& logger, const config::Config& cfg,
                                        std::shared_ptr<wxsql::DB> db,
                                        std::shared_ptr<const datastore::ConsistentStoragesGetter> csg,
                                        std::shared_ptr<metrics::HistogramVec> latencyHistogram,
                                        const protoregistry::Registry& registry,
                                        std::shared_ptr<tracker::ErrorTracker> errorTracker,
                                        const HandshakerFor& handshaker,
                                        std::shared_ptr<sidechannel::Registry> sidechannelRegistry) {
  auto [ctx, cancel] = WithTimeout(Context(), kDialTimeout);
  // With failover off the tracker stays null: Dial gets none, and CheckHealth uses the plain
  // client.
  std::shared_ptr<tracker::ErrorTracker> tracker = cfg.failover.enabled ? errorTracker : nullptr;
  std::map<std::string, std::shared_ptr<leaderElectionStrategy>> strategies;
  std::map<std::string, NodeList> nodes;
  // Closes what was dialled when a later dial fails.
  auto closeAll = [&nodes] {
    for (const auto& [_, list] : nodes) {
      for (const auto& node : list) node->GetConnection()->Close();
    }
  };
  for (const config::VirtualStorage& vs : cfg.virtual_storages) {
    const log::Logger log = logger.WithField("virtual_storage", vs.name);
    // A reference into the map, so closeAll also reaches the nodes already dialled for the current
    // virtual storage. std::map keeps it valid while other names are added.
    NodeList& list = nodes[vs.name];
    for (const config::Node& node : vs.nodes) {
      auto conn = Dial(ctx, node, registry, tracker, handshaker(node), sidechannelRegistry, log);
      if (!conn) {
        cancel();
        closeAll();
        return std::unexpected(conn.error());
      }
      list.push_back(std::make_shared<nodeStatus>(node, std::move(*conn), log, latencyHistogram, tracker));
    }

    // With failover on, ElectionStrategySQL selects the elector that is given the database, and
    // any other setting the local one.
    if (cfg.failover.enabled && cfg.failover.election_strategy == config::ElectionStrategySQL) {
      strategies[vs.name] = newSQLElector(vs.name, db, logger, list, cfg);
    } else if (cfg.failover.enabled) {
      strategies[vs.name] = newLocalElector(vs.name, logger, list);
    } else {
      Shard shard;
      // The first configured node becomes the primary: from `a`, `b`, `c`, `a` leads and the other
      // two are secondaries. The check for an empty list is needed because front() and begin() + 1
      // require an element.
      if (!list.empty()) {
        shard.Primary = list.front();
        shard.Secondaries.assign(list.begin() + 1, list.end());
      }
      strategies[vs.name] = newDisabledElector(std::move(shard), vs.name);
    }
  }
  cancel();
  // Start has not been called at this point; that is left to the caller.
  return std::make_shared<Mgr>(std::move(strategies), std::move(nodes), std::move(csg));
}

// The set shares the manager's connections instead of dialling its own, so it is usable only until
// Mgr::Stop closes them.
NodeSet NodeSetFromNodeManager(const Manager& mgr) {
  NodeSet set;
  for (const auto& [virtualStorage, list] : mgr.Nodes()) {
    auto& inner = set[virtualStorage];
    for (const auto& node : list) {
      inner[node->GetStorage()] =
          Node{node->GetStorage(), node->GetAddress(), node->GetToken(), node->GetConnection(), nullptr};
    }
  }
  return set;
}

}  // namespace ostrel::kestrane::nodes
