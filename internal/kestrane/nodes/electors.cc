/*
 * Decides which node of a virtual storage is its primary, in three ways: fixed, chosen in memory
 * from local health checks, or voted on by several instances through shared database tables. In
 * each, checkNodes is one pass that checks all nodes in parallel and, except for the fixed
 * elector, may then move the primary. start runs the first passes in the caller, and the local and
 * SQL electors go on with a monitoringTask in the background. GetShard splits the nodes into the
 * primary and the rest, and may run while a pass is changing the primary, so the cached primary is
 * guarded by a lock.
 */
#include "internal/kestrane/nodes/electors.h"

#include <algorithm>

#include "internal/helper/ticker.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/kestrane/nodes/kestrane_name.h"

namespace ostrel::kestrane::nodes {

namespace {

constexpr int kBootstrapPasses = 3;
// Instances that contacted a node within this time count for the quorum.
constexpr Duration kActiveInstanceTimeout = 60 * kSecond;

// Whole microseconds, the unit the SQL intervals below are multiplied by. The remainder is
// dropped: 1,500 ns gives 1.
int64_t micros(Duration d) { return d.Nanoseconds() / 1000; }

// Runs every node's check in a task of its own and waits for all of them;
// onResult runs in the node's task.
template <typename N, typename F>
void checkAll(const Context& ctx, const std::vector<std::shared_ptr<N>>& nodes, F onResult) {
  // The threads join when this vector is destroyed at the end of the function, which is why the
  // tasks may hold ctx and onResult by reference. onResult can run for several nodes at once, so
  // shared state it touches needs its own lock.
  std::vector<std::jthread> tasks;
  tasks.reserve(nodes.size());
  for (const auto& node : nodes) {
    tasks.emplace_back([&ctx, &onResult, node] {
      auto [healthy, err] = node->CheckHealth(ctx);
      onResult(node, healthy, err);
    });
  }
}

std::vector<std::string> storagesOf(const NodeList& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->GetStorage());
  return out;
}

// Nodes are compared by pointer, so the primary must be one of the entries of this list or it
// would appear as its own secondary's duplicate. Secondaries keep the configured order.
Shard shardOf(const std::shared_ptr<ManagedNode>& primary, const NodeList& nodes) {
  Shard shard{primary, {}};
  for (const auto& n : nodes) {
    if (n != primary) shard.Secondaries.push_back(n);
  }
  return shard;
}

// Three passes one bootstrap interval apart, in the caller.
void bootstrap(Duration interval, const std::function<void()>& pass) {
  auto ticker = helper::NewTimerTicker(interval);
  for (int i = 0; i < kBootstrapPasses; ++i) {
    // The wait comes before the pass, also in the first round, so with an interval of 1 s the
    // caller is held for at least 3 s.
    ticker->Reset();
    (void)ticker->C().Recv();
    pass();
  }
  ticker->Stop();
}

// The pass's transaction for the node tasks that share it: a connection
// serves one statement at a time.
class lockedQuerier final : public wxsql::Querier {
 public:
  explicit lockedQuerier(wxsql::Querier& q) : q_(q) {}
  Result<wxsql::ExecResult> ExecContext(const Context& ctx, std::string_view query,
                                        const wxsql::Args& args) override {
    // The lock spans one statement, so node tasks take turns on the transaction while their health
    // checks still run in parallel.
    std::lock_guard lock(mu_);
    return q_.ExecContext(ctx, query, args);
  }
  Result<wxsql::Rows> QueryContext(const Context& ctx, std::string_view query, const wxsql::Args& args) override {
    std::lock_guard lock(mu_);
    return q_.QueryContext(ctx, query, args);
  }

 private:
  std::mutex mu_;
  wxsql::Querier& q_;
};

}  // namespace

// Writes a value for every storage, not just the primary, so that a former primary drops back to
// 0. An empty primary sets them all to 0.
void setPrimaryGauge(const std::string& virtualStorage, const std::vector<std::string>& storages,
                     const std::string& primary) {
  for (const std::string& storage : storages) {
    metrics::PrimaryGauge()
        .Add({{"virtual_storage", virtualStorage}, {"ostrel_storage", storage}})
        .Set(!primary.empty() && storage == primary ? 1 : 0);
  }
}

// A second start is ignored while a task exists. After stop the joined thread is no longer
// joinable, so the task can be started again.
void monitoringTask::start(Duration interval, std::function<void()> pass) {
  std::lock_guard lock(mu_);
  if (task_.joinable()) return;
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  task_ = std::jthread([ctx, interval, pass = std::move(pass)] {
    auto ticker = helper::NewTimerTicker(interval);
    for (;;) {
      // The timer is armed again only after the previous pass has ended, so slow passes stretch
      // the period and never overlap.
      ticker->Reset();
      auto tick = ticker->C().Recv(ctx);
      if (!tick || !*tick) break;
      pass();
    }
    ticker->Stop();
  });
}

// Harmless before start and when repeated. The mutex is held during the join, so a pass must not
// call start or stop itself: it would wait for its own end.
void monitoringTask::stop() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
  // The pass in progress ends first: the connections and the database it
  // uses are closed once stop has returned.
  if (task_.joinable()) task_.join();
}

// The fixed elector.

Result<Shard> disabledElector::GetShard(const Context&) {
  // An unhealthy primary means an error, as this elector never promotes a secondary.
  if (!shard_.Primary || !shard_.Primary->IsHealthy()) return std::unexpected(ErrPrimaryNotHealthy);
  return shard_;
}

Error disabledElector::checkNodes(const Context& ctx) {
  NodeList all = shard_.Secondaries;
  if (shard_.Primary) all.push_back(shard_.Primary);
  // The results need no handling because GetShard asks the primary for its health directly.
  checkAll(ctx, all, [](const auto&, bool, const Error&) {});
  return nullptr;
}

// The monitoring interval is unused: after the bootstrap passes no background checks are started
// here.
void disabledElector::start(Duration bootstrapInterval, Duration) {
  bootstrap(bootstrapInterval, [this] { (void)checkNodes(Context()); });
  NodeList all;
  if (shard_.Primary) all.push_back(shard_.Primary);
  all.insert(all.end(), shard_.Secondaries.begin(), shard_.Secondaries.end());
  setPrimaryGauge(virtualStorage_, storagesOf(all), shard_.Primary ? shard_.Primary->GetStorage() : "");
}

std::shared_ptr<disabledElector> newDisabledElector(Shard shard, std::string virtualStorage) {
  return std::make_shared<disabledElector>(std::move(shard), std::move(virtualStorage));
}

// The local elector.

localElector::localElector(std::string virtualStorage, log::Logger log, NodeList nodes)
    : shardName_(std::move(virtualStorage)),
      log_(std::move(log)),
      nodes_(std::move(nodes)),
      primaryNode_(nodes_.empty() ? nullptr : nodes_.front()) {}

Result<Shard> localElector::GetShard(const Context&) {
  std::shared_ptr<ManagedNode> primary;
  {
    // Only the pointer is copied under the lock; the shared_ptr keeps the node alive while its
    // health is read and the shard is built without blocking a pass.
    std::shared_lock lock(m_);
    primary = primaryNode_;
  }
  if (!primary || !primary->IsHealthy()) return std::unexpected(ErrPrimaryNotHealthy);
  return shardOf(primary, nodes_);
}

// The primary moves only when it is unhealthy, and then to the first healthy node in configured
// order. If s-1 fails, s-2 takes over and keeps the role after s-1 recovers. With no healthy node
// the old primary stays in place and an error is returned, while GetShard refuses until a node
// recovers.
Error localElector::checkNodes(const Context& ctx) {
  checkAll(ctx, nodes_, [](const auto&, bool, const Error&) {});
  Error err;
  std::string primary;
  {
    std::unique_lock lock(m_);
    if (!primaryNode_ || !primaryNode_->IsHealthy()) {
      auto next = std::find_if(nodes_.begin(), nodes_.end(),
                               [this](const auto& n) { return n != primaryNode_ && n->IsHealthy(); });
      if (next != nodes_.end()) {
        primaryNode_ = *next;
      } else {
        err = ErrPrimaryNotHealthy;
      }
    }
    if (primaryNode_) primary = primaryNode_->GetStorage();
  }
  // Runs after the lock is released, on a copy of the name, so metrics work does not hold up
  // GetShard.
  setPrimaryGauge(shardName_, storagesOf(nodes_), primary);
  return err;
}

void localElector::start(Duration bootstrapInterval, Duration monitorInterval) {
  auto pass = [this] {
    if (Error err = checkNodes(Context())) log_.WithError(err).Warn("error checking nodes");
  };
  bootstrap(bootstrapInterval, pass);
  // Monitoring begins only once the bootstrap passes are done, so the two never run checks at the
  // same time.
  monitor_.start(monitorInterval, pass);
}

std::shared_ptr<localElector> newLocalElector(std::string virtualStorage, const log::Logger& log, NodeList nodes) {
  return std::make_shared<localElector>(std::move(virtualStorage), log, std::move(nodes));
}

// The SQL elector.

sqlElector::sqlElector(std::string virtualStorage, std::shared_ptr<wxsql::DB> db, const log::Logger& log,
                       NodeList nodes, const config::Config& cfg)
    : kestraneName_(GenerateKestraneName(log, cfg)),
      shardName_(std::move(virtualStorage)),
      db_(std::move(db)),
      log_(log.WithFields({{"virtual_storage", shardName_}, {"kestraneName", kestraneName_}})) {
  // Each node is wrapped once, and later comparisons of primaries and candidates are by pointer to
  // these wrappers, so all of them must come from nodes_.
  for (auto& node : nodes) nodes_.push_back(std::make_shared<sqlCandidate>(std::move(node)));
  // Merely a starting value for the cache; the first lookup in the database replaces it.
  if (!nodes_.empty()) primaryNode_ = nodes_.front();
  log_.Info("Using SQL election strategy");
}

// Runs one pass in the caller without waiting, then hands over to the monitor. The bootstrap
// interval is unused, and the errors can be dropped because checkNodes has logged them.
void sqlElector::start(Duration, Duration monitorInterval) {
  (void)checkNodes(Context());
  monitor_.start(monitorInterval, [this] { (void)checkNodes(Context()); });
}

// One transaction covers the whole pass: record this instance's view of each node, validate or
// elect the primary, then read back the outcome. In PostgreSQL NOW() is the start of the
// transaction, so all timestamps of a pass are equal and slow health checks do not age the votes
// it has just written.
Error sqlElector::checkNodes(const Context& ctx) {
  auto tx = db_->BeginTx(ctx);
  if (!tx) {
    log_.WithError(tx.error()).Error("unable to begin a database transaction");
    return tx.error();
  }
  lockedQuerier q(**tx);

  Error result = [&]() -> Error {
    // A node whose status cannot be written is logged and does not stop the others. All votes are
    // in before the election below counts them.
    checkAll(ctx, nodes_, [&](const std::shared_ptr<sqlCandidate>& node, bool healthy, const Error&) {
      if (Error err = updateNode(ctx, q, node, healthy)) {
        log_.WithError(err)
            .WithFields({{"storage", node->GetStorage()}, {"address", node->GetAddress()}})
            .Error("error checking node");
      }
    });
    if (Error err = validateAndUpdatePrimary(ctx, q)) {
      log_.WithError(err).Error("unable to validate primary");
      return err;
    }
    // Read again rather than taken from the election, since the insert there does nothing when
    // another recent election stands. The cache must follow the row that won.
    auto primary = lookupPrimary(ctx, q);
    if (!primary) {
      log_.WithError(primary.error()).Error("error looking up primary");
      return primary.error();
    }
    setPrimary(*primary);
    return nullptr;
  }();

  // The lambda turns its early returns into a result, so the gauge and the commit are reached on
  // every path once the transaction has begun.
  updatePrimariesGauge();
  if (Error err = (*tx)->Commit()) log_.WithError(err).Error("failed committing transaction");
  return result;
}

// Keeps one row per instance, virtual storage and node. A failed check moves only the contact time
// and leaves last_seen_active_at alone, so the node loses this instance's vote once that time is
// older than the failover timeout, not on the first failure.
Error sqlElector::updateNode(const Context& ctx, wxsql::Querier& tx, const std::shared_ptr<sqlCandidate>& node,
                             bool healthy) {
  const char* statement = healthy ? R"(
INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, last_seen_active_at)
VALUES ($1, $2, $3, NOW(), NOW())
ON CONFLICT (kestrane_name, shard_name, node_name)
DO UPDATE SET last_contact_attempt_at = NOW(), last_seen_active_at = NOW()
)"
                                  : R"(
INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at)
VALUES ($1, $2, $3, NOW())
ON CONFLICT (kestrane_name, shard_name, node_name)
DO UPDATE SET last_contact_attempt_at = NOW()
)";
  if (auto res = tx.ExecContext(ctx, statement, {kestraneName_, shardName_, node->GetStorage()}); !res) {
    log_.WithError(res.error()).Error("error updating node");
    return res.error();
  }
  return nullptr;
}

// Counts the instances that tried to contact any node of this virtual storage lately, whether or
// not the node answered, and returns the votes a candidate needs.
Result<int64_t> sqlElector::getQuorumCount(const Context& ctx, wxsql::Querier& tx) {
  int64_t count = 0;
  if (Error err = tx.QueryRowContext(ctx, R"(
SELECT COUNT(DISTINCT kestrane_name)
FROM node_status
WHERE shard_name = $1 AND last_contact_attempt_at >= NOW() - INTERVAL '1 MICROSECOND' * $2::bigint
)",
                                     {shardName_, micros(kActiveInstanceTimeout)})
                      .Scan(&count)) {
    return std::unexpected(Errorf("error retrieving quorum count: %w", err));
  }
  if (count <= 1) return 1;
  // Half the instances, rounded up: 2 give 1, 3 give 2, 4 give 2 and 5 give 3.
  return (count + 1) / 2;
}

Error sqlElector::validateAndUpdatePrimary(const Context& ctx, wxsql::Querier& tx) {
  auto quorum = getQuorumCount(ctx, tx);
  if (!quorum) return quorum.error();

  // Each instance has one row per node, so the count is the number of instances that saw the node
  // alive within the failover timeout. With a quorum of 2, and s-1 seen by one instance, s-2 by
  // three and s-3 by two, the candidates are s-2 and then s-3.
  auto rows = tx.QueryContext(ctx, R"(
SELECT node_name
FROM node_status
WHERE shard_name = $1 AND last_seen_active_at >= NOW() - INTERVAL '1 MICROSECOND' * $2::bigint
GROUP BY node_name
HAVING COUNT(kestrane_name) >= $3::bigint
ORDER BY COUNT(kestrane_name) DESC, node_name ASC
)",
                              {shardName_, micros(failoverTimeout_), *quorum});
  if (!rows) return Errorf("error retrieving candidates: %w", rows.error());
  std::vector<std::shared_ptr<sqlCandidate>> candidates;
  while (rows->Next()) {
    std::string name;
    if (Error err = rows->Scan(&name)) return Errorf("error retrieving candidate rows: %w", err);
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n->GetStorage() == name; });
    if (it == nodes_.end()) {
      // Only configured nodes may become primary, whatever the table holds.
      log_.WithField("node_name", name).Error("unknown candidate node name found");
      continue;
    }
    candidates.push_back(*it);
  }
  if (Error err = rows->Err()) return err;

  auto primary = lookupPrimary(ctx, tx);
  if (!primary) {
    log_.WithError(primary.error()).Error("error looking up primary");
    return primary.error();
  }
  // No candidate means no node reaches the quorum, so the primary is demoted rather than kept.
  if (candidates.empty()) return demotePrimary(ctx, tx);
  // A primary that is still a candidate stays, even if others have more votes. A null primary is
  // never in the list and so leads to an election.
  if (std::find(candidates.begin(), candidates.end(), *primary) != candidates.end()) return nullptr;
  return electNewPrimary(ctx, tx, candidates);
}

Error sqlElector::electNewPrimary(const Context& ctx, wxsql::Querier& tx,
                                  const std::vector<std::shared_ptr<sqlCandidate>>& candidates) {
  if (candidates.empty()) return NewError("candidates cannot be empty");
  std::vector<std::string> names;
  Value::List shown;
  for (const auto& c : candidates) {
    names.push_back(c->GetStorage());
    shown.emplace_back(c->GetStorage());
  }

  // The candidate that misses the fewest writes over all the virtual
  // storage's repositories; a missing replica counts as generation -1.
  std::string chosen;
  bool fallback = false;
  // The score sums the generations a candidate lags behind. For repositories at generations 4 and
  // 2, a node holding both at the latest scores 0, while one with the first at 3 and no copy of
  // the second scores 1 + 3 = 4. The left join keeps candidates without any replica in the
  // comparison.
  if (Error err = tx.QueryRowContext(ctx, R"(
SELECT candidates.storage
FROM repositories AS r
CROSS JOIN (SELECT unnest($2::text[]) AS storage) AS candidates
LEFT JOIN storage_repositories AS sr
  ON sr.virtual_storage = r.virtual_storage
  AND sr.relative_path = r.relative_path
  AND sr.storage = candidates.storage
WHERE r.virtual_storage = $1
GROUP BY candidates.storage
ORDER BY SUM(r.generation - COALESCE(sr.generation, -1)) ASC
LIMIT 1
)",
                                     {shardName_, names})
                      .Scan(&chosen)) {
    // No row means the virtual storage has no repositories, so nothing can be lost and the first
    // candidate, the one with the most votes, is taken.
    if (!Is(err, wxsql::ErrNoRows)) return Errorf("retrieve potential candidate: %w", err);
    chosen = names.front();
    fallback = true;
  }
  log_.WithFields({{"candidates", shown}, {"new_primary", chosen}, {"fallback_choice", fallback}})
      .Info("new primary selected");

  // Another election younger than the failover timeout, by this instance or
  // another, stands.
  if (auto res = tx.ExecContext(ctx, R"(
INSERT INTO shard_primaries (elected_by_kestrane, shard_name, node_name, elected_at)
SELECT $1::text, $2::text, $3::text, NOW()
WHERE $3::text != COALESCE(
  (SELECT node_name FROM shard_primaries WHERE shard_name = $2::text AND demoted = false), '')
ON CONFLICT (shard_name)
DO UPDATE SET
  elected_by_kestrane = EXCLUDED.elected_by_kestrane,
  node_name = EXCLUDED.node_name,
  elected_at = EXCLUDED.elected_at,
  demoted = false
WHERE shard_primaries.elected_at < now() - INTERVAL '1 MICROSECOND' * $4::bigint
)",
                                {kestraneName_, shardName_, chosen, micros(failoverTimeout_)});
      !res) {
    log_.WithError(res.error()).Error("error updating new primary");
    return res.error();
  }
  return nullptr;
}

// Marks the row as demoted but leaves elected_at as it was, so a new election can overwrite the
// row only once the old one is older than the failover timeout.
Error sqlElector::demotePrimary(const Context& ctx, wxsql::Querier& tx) {
  std::shared_ptr<sqlCandidate> primary;
  {
    std::shared_lock lock(m_);
    primary = primaryNode_;
  }
  log::Logger log = log_;
  if (primary) log = log.WithField("primary", primary->GetStorage());
  log.Info("demoting primary node");
  // Clears the cached primary before the database is updated; a later lookup sets it again from
  // the row.
  setPrimary(nullptr);
  if (auto res = tx.ExecContext(ctx, "UPDATE shard_primaries SET demoted = true WHERE shard_name = $1", {shardName_});
      !res) {
    return res.error();
  }
  return nullptr;
}

// Tells a missing primary from a failure: no row, a demoted row or a name that is not configured
// gives a null pointer as success, and only a failed query gives an error.
Result<std::shared_ptr<sqlCandidate>> sqlElector::lookupPrimary(const Context& ctx, wxsql::Querier& q) {
  std::string name;
  if (Error err = q.QueryRowContext(ctx, "SELECT node_name FROM shard_primaries WHERE shard_name = $1 AND demoted = false",
                                    {shardName_})
                      .Scan(&name)) {
    if (Is(err, wxsql::ErrNoRows)) return nullptr;
    return std::unexpected(Errorf("error looking up primary: %w", err));
  }
  for (const auto& node : nodes_) {
    if (!name.empty() && node->GetStorage() == name) return node;
  }
  return nullptr;
}

void sqlElector::setPrimary(const std::shared_ptr<sqlCandidate>& candidate) {
  std::unique_lock lock(m_);
  // Lookups call this even when nothing has changed, so the early return limits the log to real
  // changes.
  if (candidate == primaryNode_) return;
  log_.WithFields({{"oldPrimary", primaryNode_ ? primaryNode_->GetStorage() : ""},
                   {"newPrimary", candidate ? candidate->GetStorage() : ""}})
      .Info("primary node changed");
  primaryNode_ = candidate;
}

// Reports the cached primary, not a fresh lookup, so it still works when the pass has failed on
// the database.
void sqlElector::updatePrimariesGauge() {
  std::vector<std::string> storages;
  for (const auto& n : nodes_) storages.push_back(n->GetStorage());
  std::string primary;
  {
    std::shared_lock lock(m_);
    if (primaryNode_) primary = primaryNode_->GetStorage();
  }
  setPrimaryGauge(shardName_, storages, primary);
}

// Asks the database on each call, so a primary elected by another instance is seen before this
// one's next pass. The node's health is not checked: the shard may hold a primary that failed its
// last check, and callers that need a live one must test it.
Result<Shard> sqlElector::GetShard(const Context& ctx) {
  auto primary = lookupPrimary(ctx, *db_);
  if (!primary) return std::unexpected(primary.error());
  setPrimary(*primary);
  if (!*primary) return std::unexpected(ErrPrimaryNotHealthy);
  Shard shard{*primary, {}};
  for (const auto& n : nodes_) {
    if (n != *primary) shard.Secondaries.push_back(n);
  }
  return shard;
}

std::shared_ptr<sqlElector> newSQLElector(std::string virtualStorage, std::shared_ptr<wxsql::DB> db,
                                          const log::Logger& log, NodeList nodes, const config::Config& cfg) {
  return std::make_shared<sqlElector>(std::move(virtualStorage), std::move(db), log, std::move(nodes), cfg);
}

}  // namespace ostrel::kestrane::nodes
