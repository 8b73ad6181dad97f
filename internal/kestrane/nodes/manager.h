// The node manager of the router's legacy election strategies ("sql" and
// "local"), where one primary serves every repository of a virtual storage.
//
// Mgr dials every configured node once and keeps, per node, a node status:
// the connection and the outcomes of its latest health checks. A node is
// healthy once its last three checks succeeded; one failed check makes it
// unhealthy until three more succeed. Each virtual storage gets one elector
// (electors.h) that runs the checks and decides the virtual storage's
// primary: the SQL elector agrees on it with the other router instances
// through the database, the local elector decides alone, and without
// failover the first configured node is the primary for good.
//
// Checks run only in the electors' passes. When failover is enabled and an
// error tracker is given, a node whose proxied reads or writes failed too
// often within the tracker's window fails its checks without being asked.
//
// Thread safety: a node status may be checked and asked from any thread;
// the manager's maps are built by NewManager and only read afterwards, so
// every read-only operation may be called from any thread. Start and Stop
// belong to the start-up's thread; Stop returns once every elector's
// monitoring task has ended, and only then closes the connections.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_MANAGER_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_MANAGER_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/nodes/tracker/tracker.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::nodes {

// One storage node as the node manager and its electors see it. (The name
// Node is taken by the node set's record.)
class ManagedNode {
 public:
  virtual ~ManagedNode() = default;
  // One health check: whether the node answered SERVING, and the check's
  // error.
  virtual std::pair<bool, Error> CheckHealth(const Context& ctx) = 0;
  virtual std::string GetAddress() const = 0;
  virtual std::shared_ptr<rpc::ClientConn> GetConnection() const = 0;
  virtual std::string GetStorage() const = 0;
  virtual std::string GetToken() const = 0;
  // Whether the last three checks all succeeded.
  virtual bool IsHealthy() const = 0;
};

using NodeList = std::vector<std::shared_ptr<ManagedNode>>;

// A node with its connection and the outcomes of its latest checks.
class nodeStatus final : public ManagedNode {
 public:
  // latencyHist may be none (nothing is observed); errTracker may be none.
  nodeStatus(config::Node node, std::shared_ptr<rpc::ClientConn> clientConn, log::Logger log,
             std::shared_ptr<metrics::HistogramVec> latencyHist, std::shared_ptr<tracker::ErrorTracker> errTracker);

  // Asks the node's health service (1 second at most), observes the
  // latency, sets the node's last-check gauge and records the outcome.
  std::pair<bool, Error> CheckHealth(const Context& ctx) override;
  std::string GetAddress() const override { return node_.address; }
  std::shared_ptr<rpc::ClientConn> GetConnection() const override { return clientConn_; }
  std::string GetStorage() const override { return node_.storage; }
  std::string GetToken() const override { return node_.token; }
  bool IsHealthy() const override;

  // How many outcomes were ever recorded: for tests that wait for a check.
  uint64_t recorded() const;

 private:
  const config::Node node_;
  const std::shared_ptr<rpc::ClientConn> clientConn_;
  const log::Logger log_;
  const std::shared_ptr<metrics::HistogramVec> latencyHist_;
  mutable std::shared_mutex mtx_;
  bool statuses_[3] = {false, false, false};  // a ring of the latest outcomes
  uint64_t count_ = 0;                        // outcomes recorded; guarded by mtx_
  const std::shared_ptr<tracker::ErrorTracker> errTracker_;
};

// A virtual storage's primary and the other nodes, in configuration order.
struct Shard {
  std::shared_ptr<ManagedNode> Primary;
  NodeList Secondaries;

  // The primary or the first secondary of the storage; "node with storage
  // %q does not exist" otherwise.
  Result<std::shared_ptr<ManagedNode>> GetNode(const std::string& storage) const;
  // The secondaries that are healthy now, in order.
  NodeList GetHealthySecondaries() const;
};

// How one virtual storage's primary is decided (electors.h).
class leaderElectionStrategy {
 public:
  virtual ~leaderElectionStrategy() = default;
  // The shard, or ErrPrimaryNotHealthy (or a database error).
  virtual Result<Shard> GetShard(const Context& ctx) = 0;
  // One pass of checks and, where the elector elects, of election.
  virtual Error checkNodes(const Context& ctx) = 0;
  // Begins checking; may block for the bootstrap passes.
  virtual void start(Duration bootstrapInterval, Duration monitorInterval) = 0;
  // Ends the monitoring task, waiting for a pass in progress.
  virtual void stop() = 0;
};

// What the node-manager router uses of the manager.
class Manager : public HealthChecker {
 public:
  virtual Result<Shard> GetShard(const Context& ctx, const std::string& virtualStorage) const = 0;
  // A healthy node holding the repository's latest data.
  virtual Result<std::shared_ptr<ManagedNode>> GetSyncedNode(const Context& ctx, const std::string& virtualStorage,
                                                            const std::string& relativePath) const = 0;
  // The nodes by virtual storage, in configuration order.
  virtual const std::map<std::string, NodeList>& Nodes() const = 0;
};

class Mgr final : public Manager, public PrimaryGetter {
 public:
  Mgr(std::map<std::string, std::shared_ptr<leaderElectionStrategy>> strategies,
      std::map<std::string, NodeList> nodes, std::shared_ptr<const datastore::ConsistentStoragesGetter> csg);
  ~Mgr() override;

  // Starts every elector, one after the other.
  void Start(Duration bootstrapInterval, Duration monitorInterval);
  // Stops every elector, then closes every node's connection. Idempotent.
  void Stop();

  // "virtual storage %q: %w" around ErrVirtualStorageNotExist for a
  // virtual storage that is not configured.
  Result<Shard> GetShard(const Context& ctx, const std::string& virtualStorage) const override;
  // The storage of the shard's primary; the repository ID is not used.
  Result<std::string> GetPrimary(const Context& ctx, const std::string& virtualStorage,
                                 int64_t repositoryID) const override;
  Result<std::shared_ptr<ManagedNode>> GetSyncedNode(const Context& ctx, const std::string& virtualStorage,
                                                    const std::string& relativePath) const override;
  // Every configured virtual storage, with its healthy nodes' storages.
  std::map<std::string, std::vector<std::string>> HealthyNodes() override;
  const std::map<std::string, NodeList>& Nodes() const override { return nodes_; }

 private:
  const std::map<std::string, std::shared_ptr<leaderElectionStrategy>> strategies_;
  const std::map<std::string, NodeList> nodes_;
  const std::shared_ptr<const datastore::ConsistentStoragesGetter> csg_;
  const std::shared_ptr<Random> random_;
  bool stopped_ = false;
};

// Dials every node (10 seconds for all of them; the first failure is
// returned), builds its node status and each virtual storage's elector:
// the SQL elector for failover with the strategy "sql", the local elector
// for failover with any other, the fixed first node without failover. The
// error tracker is used only with failover; db only by the SQL elector.
Result<std::shared_ptr<Mgr>> NewManager(const log::Logger& logger, const config::Config& cfg,
                                        std::shared_ptr<wxsql::DB> db,
                                        std::shared_ptr<const datastore::ConsistentStoragesGetter> csg,
                                        std::shared_ptr<metrics::HistogramVec> latencyHistogram,
                                        const protoregistry::Registry& registry,
                                        std::shared_ptr<tracker::ErrorTracker> errorTracker,
                                        std::shared_ptr<backchannel::ClientHandshaker> handshaker,
                                        std::shared_ptr<sidechannel::Registry> sidechannelRegistry);
// As above, each node's connection with a handshaker of its own: its
// session serves what belongs to that node alone (the votes it may cast).
Result<std::shared_ptr<Mgr>> NewManagerWithHandshakers(const log::Logger& logger, const config::Config& cfg,
                                        std::shared_ptr<wxsql::DB> db,
                                        std::shared_ptr<const datastore::ConsistentStoragesGetter> csg,
                                        std::shared_ptr<metrics::HistogramVec> latencyHistogram,
                                        const protoregistry::Registry& registry,
                                        std::shared_ptr<tracker::ErrorTracker> errorTracker,
                                        const HandshakerFor& handshaker,
                                        std::shared_ptr<sidechannel::Registry> sidechannelRegistry);

// A node set over the manager's nodes and connections, without health-check
// connections. The manager owns the connections: close them with the
// manager's Stop, never with the set's Close.
NodeSet NodeSetFromNodeManager(const Manager& mgr);

}  // namespace ostrel::kestrane::nodes

#endif  // OSTREL_INTERNAL_KESTRANE_NODES_MANAGER_H_
