// The electors of the legacy strategies: each decides one primary for a
// whole virtual storage from the node statuses of the node manager.
//
// - disabledElector (failover off): the first configured node is the
//   primary for good. Three bootstrap passes check the nodes; nothing
//   checks them afterwards.
// - localElector ("local"): this instance decides alone. The primary stays
//   while it is healthy; otherwise the first healthy node in configuration
//   order takes over. A failed primary that is healthy again stays a
//   secondary.
// - sqlElector ("sql"): every instance records its checks in `node_status`
//   and the instances agree on the primary in `shard_primaries`. A node is
//   a candidate when a quorum of the recently active instances saw it
//   serving within the failover timeout; a primary that is no candidate is
//   replaced by the candidate with the smallest replication lag, unless the
//   current election is younger than the failover timeout; without a
//   candidate the primary is demoted.
//
// Every elector publishes the primaries gauge for its virtual storage.
//
// Thread safety: GetShard may be called from any thread; start and stop
// belong to the node manager's Start and Stop. The primary is guarded by a
// read-write lock. A pass of the SQL elector checks the nodes in parallel
// and writes their outcomes through the pass's one transaction, whose
// statements run one at a time under a lock.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_ELECTORS_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_ELECTORS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/nodes/manager.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::nodes {

// A task that runs a pass on every tick of a ticker of its interval until
// stopped; stop waits for the pass in progress to end.
class monitoringTask {
 public:
  ~monitoringTask() { stop(); }
  void start(Duration interval, std::function<void()> pass);
  void stop();

 private:
  std::mutex mu_;
  CancelFunc cancel_;
  std::jthread task_;
};

class disabledElector final : public leaderElectionStrategy {
 public:
  disabledElector(Shard shard, std::string virtualStorage)
      : shard_(std::move(shard)), virtualStorage_(std::move(virtualStorage)) {}

  Result<Shard> GetShard(const Context& ctx) override;
  // Checks every node; never fails.
  Error checkNodes(const Context& ctx) override;
  // Three passes, one bootstrap interval apart; blocks for them.
  void start(Duration bootstrapInterval, Duration monitorInterval) override;
  void stop() override {}

 private:
  const Shard shard_;
  const std::string virtualStorage_;
};

class localElector final : public leaderElectionStrategy {
 public:
  // nodes must not be empty; the first is the primary at first.
  localElector(std::string virtualStorage, log::Logger log, NodeList nodes);
  ~localElector() override { stop(); }

  Result<Shard> GetShard(const Context& ctx) override;
  // ErrPrimaryNotHealthy when no node is healthy (the primary stays).
  Error checkNodes(const Context& ctx) override;
  // Three blocking bootstrap passes, then a pass every monitor interval.
  void start(Duration bootstrapInterval, Duration monitorInterval) override;
  void stop() override { monitor_.stop(); }

 private:
  const std::string shardName_;
  const log::Logger log_;
  const NodeList nodes_;
  mutable std::shared_mutex m_;
  std::shared_ptr<ManagedNode> primaryNode_;  // guarded by m_
  monitoringTask monitor_;
};

// A node held by the SQL elector; passes every operation to the node.
// Candidates are compared by identity.
class sqlCandidate final : public ManagedNode {
 public:
  explicit sqlCandidate(std::shared_ptr<ManagedNode> node) : node_(std::move(node)) {}
  std::pair<bool, Error> CheckHealth(const Context& ctx) override { return node_->CheckHealth(ctx); }
  std::string GetAddress() const override { return node_->GetAddress(); }
  std::shared_ptr<rpc::ClientConn> GetConnection() const override { return node_->GetConnection(); }
  std::string GetStorage() const override { return node_->GetStorage(); }
  std::string GetToken() const override { return node_->GetToken(); }
  bool IsHealthy() const override { return node_->IsHealthy(); }

 private:
  const std::shared_ptr<ManagedNode> node_;
};

class sqlElector final : public leaderElectionStrategy {
 public:
  // nodes must not be empty; the first is the primary at first.
  sqlElector(std::string virtualStorage, std::shared_ptr<wxsql::DB> db, const log::Logger& log, NodeList nodes,
             const config::Config& cfg);
  ~sqlElector() override { stop(); }

  // The primary as the database names it now (one query).
  Result<Shard> GetShard(const Context& ctx) override;
  Error checkNodes(const Context& ctx) override;
  // One blocking pass, then a pass every monitor interval.
  void start(Duration bootstrapInterval, Duration monitorInterval) override;
  void stop() override { monitor_.stop(); }

  const std::string& kestraneName() const { return kestraneName_; }
  const std::vector<std::shared_ptr<sqlCandidate>>& candidates() const { return nodes_; }

  // The steps of a pass, each on the pass's transaction (or any querier).
  Error updateNode(const Context& ctx, wxsql::Querier& tx, const std::shared_ptr<sqlCandidate>& node, bool healthy);
  Result<int64_t> getQuorumCount(const Context& ctx, wxsql::Querier& tx);
  Error validateAndUpdatePrimary(const Context& ctx, wxsql::Querier& tx);
  Error electNewPrimary(const Context& ctx, wxsql::Querier& tx,
                        const std::vector<std::shared_ptr<sqlCandidate>>& candidates);
  Error demotePrimary(const Context& ctx, wxsql::Querier& tx);
  Result<std::shared_ptr<sqlCandidate>> lookupPrimary(const Context& ctx, wxsql::Querier& q);
  void setPrimary(const std::shared_ptr<sqlCandidate>& candidate);

 private:
  void updatePrimariesGauge();

  mutable std::shared_mutex m_;
  const std::string kestraneName_;
  const std::string shardName_;
  std::vector<std::shared_ptr<sqlCandidate>> nodes_;
  std::shared_ptr<sqlCandidate> primaryNode_;  // guarded by m_
  const std::shared_ptr<wxsql::DB> db_;
  const log::Logger log_;
  const Duration failoverTimeout_ = 10 * kSecond;
  monitoringTask monitor_;
};

std::shared_ptr<disabledElector> newDisabledElector(Shard shard, std::string virtualStorage);
std::shared_ptr<localElector> newLocalElector(std::string virtualStorage, const log::Logger& log, NodeList nodes);
std::shared_ptr<sqlElector> newSQLElector(std::string virtualStorage, std::shared_ptr<wxsql::DB> db,
                                          const log::Logger& log, NodeList nodes, const config::Config& cfg);

// Sets the primaries gauge of the virtual storage: 1 for the primary's
// storage, 0 for every other one (all 0 without a primary).
void setPrimaryGauge(const std::string& virtualStorage, const std::vector<std::string>& storages,
                     const std::string& primary);

}  // namespace ostrel::kestrane::nodes

#endif  // OSTREL_INTERNAL_KESTRANE_NODES_ELECTORS_H_
