/*
 * Runs the electors against health servers that the tests switch, kill and restart and, for the
 * SQL elector, against a test database. Apart from the disabled elector, whose blocking start is
 * called, no elector is started: the tests call checkNodes themselves, so a pass happens exactly
 * where a test asks for it. Outcomes are read back through GetShard, the primaries gauge, the log
 * records and the `shard_primaries` row. Timeouts are not waited for; timestamps in the database
 * are moved back instead. The order in which instances make their passes decides who elects, so
 * the expectations depend on it.
 */
#include "internal/kestrane/nodes/electors.h"

#include <gtest/gtest.h>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/kestrane/nodes/manager_testing.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::nodes {
namespace {

using grpc::health::v1::HealthCheckResponse;
using nodestest::HealthNode;
using nodestest::StatusOf;

// Keeps the order of the list, so that a comparison also checks that secondaries come in
// configuration order.
std::vector<std::string> Storages(const NodeList& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->GetStorage());
  return out;
}

// Folds a failed GetShard into the returned text, so that one comparison covers both the primary's
// name and the expected error.
std::string PrimaryOf(leaderElectionStrategy& elector) {
  auto shard = elector.GetShard(Context());
  return shard ? shard->Primary->GetStorage() : "error: " + shard.error().Message();
}

// The gauge belongs to the process, not to an elector. Its virtual storage label is what keeps the
// tests apart, so each test needs a virtual storage name of its own.
double PrimaryGauge(const std::string& vs, const std::string& storage) {
  return metrics::PrimaryGauge().Add({{"virtual_storage", vs}, {"ostrel_storage", storage}}).Value();
}

TEST(DisabledElectorTest, KeepsTheFirstNodeWhateverHappensAfterTheBootstrapChecks) {
  HealthNode a(HealthCheckResponse::SERVING), b(HealthCheckResponse::NOT_SERVING), c(HealthCheckResponse::SERVING);
  auto sa = StatusOf("a", a.address()), sb = StatusOf("b", b.address()), sc = StatusOf("c", c.address());
  auto elector = newDisabledElector(Shard{sa, {sb, sc}}, "disabled-vs");
  // start returns only after its three bootstrap passes, and the zero interval runs them back to
  // back, so the statuses are settled on the next line. One pass would not do: a single successful
  // check does not make a node healthy.
  elector->start(Duration(0), kMinute);

  auto shard = elector->GetShard(Context());
  ASSERT_TRUE(shard) << shard.error().Message();
  EXPECT_EQ(shard->Primary, sa);
  EXPECT_EQ(Storages(shard->Secondaries), (std::vector<std::string>{"b", "c"}));  // unhealthy b too
  EXPECT_EQ(PrimaryGauge("disabled-vs", "a"), 1);
  EXPECT_EQ(PrimaryGauge("disabled-vs", "b"), 0);

  // Nothing checks again: the primary stays healthy for the elector.
  a.Serve(false);
  // The server has stopped serving, but IsHealthy still reflects the bootstrap checks, and
  // GetShard does not contact the node.
  EXPECT_EQ(PrimaryOf(*elector), "a");
}

// The counterpart of the test above: a stale status also works against a node. The primary serves
// again, and b was healthy all along, yet GetShard fails rather than turn to b.
TEST(DisabledElectorTest, APrimaryThatFailedABootstrapCheckIsNeverHealthy) {
  HealthNode a(HealthCheckResponse::NOT_SERVING), b(HealthCheckResponse::SERVING);
  auto sa = StatusOf("a", a.address()), sb = StatusOf("b", b.address());
  auto elector = newDisabledElector(Shard{sa, {sb}}, "disabled-vs2");
  elector->start(Duration(0), kMinute);
  a.Serve(true);
  auto shard = elector->GetShard(Context());
  ASSERT_FALSE(shard);
  EXPECT_TRUE(Is(shard.error(), ErrPrimaryNotHealthy));
}

TEST(LocalElectorTest, FailsOverFromAKilledPrimaryAndDoesNotFailBack) {
  kestranetest::OstrelNodes servers({.count = 3});
  NodeList statuses;
  for (const auto& node : servers.VirtualStorage("local-vs").nodes) statuses.push_back(StatusOf(node.storage, node.address));
  auto elector = newLocalElector("local-vs", log::Logger(), statuses);
  // Returns the error of the last pass alone; errors of earlier passes are dropped. passes(2)
  // therefore says nothing about how its first pass ended.
  auto passes = [&](int n) {
    Error err;
    for (int i = 0; i < n; ++i) err = elector->checkNodes(Context());
    return err;
  };

  EXPECT_TRUE(Is(passes(1), ErrPrimaryNotHealthy));  // one success is not healthy yet
  EXPECT_EQ(PrimaryOf(*elector), "error: primary ostrel is not healthy");
  // With the pass before, each node now has three successful checks, which are enough to be
  // healthy.
  EXPECT_FALSE(passes(2));
  auto shard = elector->GetShard(Context());
  ASSERT_TRUE(shard);
  EXPECT_EQ(shard->Primary->GetStorage(), "ostrel-1");
  EXPECT_EQ(Storages(shard->Secondaries), (std::vector<std::string>{"ostrel-2", "ostrel-3"}));
  EXPECT_EQ(PrimaryGauge("local-vs", "ostrel-1"), 1);

  servers[0].Kill();
  // One failed check is enough to lose health, while regaining it takes several. The failover
  // happens within the same pass, which succeeds because it found another healthy node.
  EXPECT_FALSE(passes(1));
  shard = elector->GetShard(Context());
  ASSERT_TRUE(shard);
  EXPECT_EQ(shard->Primary->GetStorage(), "ostrel-2");
  // The dead former primary is listed too, back at its place in configuration order: secondaries
  // are not filtered by health.
  EXPECT_EQ(Storages(shard->Secondaries), (std::vector<std::string>{"ostrel-1", "ostrel-3"}));
  EXPECT_EQ(PrimaryGauge("local-vs", "ostrel-1"), 0);
  EXPECT_EQ(PrimaryGauge("local-vs", "ostrel-2"), 1);

  servers[0].Restart();
  {
    // The connection takes up the restarted server once its redial is due.
    auto [ctx, cancel] = WithTimeout(Context(), kMinute);
    // Connect returns an Error, so false means connected. The three passes below follow each other
    // without a pause; were the connection still waiting to redial, they could all fail and
    // ostrel-1 would not recover.
    ASSERT_FALSE(statuses[0]->GetConnection()->Connect(ctx));
    cancel();
  }
  EXPECT_FALSE(passes(3));
  // Shows that ostrel-1 could be chosen again; without this, the next check could pass merely
  // because ostrel-1 was still unhealthy.
  EXPECT_TRUE(statuses[0]->IsHealthy());
  EXPECT_EQ(PrimaryOf(*elector), "ostrel-2");

  // No healthy node at all: the primary stays and the pass fails.
  for (size_t i = 0; i < servers.size(); ++i) servers[i].Kill();
  Error err = passes(1);
  EXPECT_EQ(err.Message(), "primary ostrel is not healthy");
  EXPECT_EQ(PrimaryOf(*elector), "error: primary ostrel is not healthy");
  // The gauge tells which node is the primary, not whether it is healthy, so it stays at 1 while
  // GetShard fails.
  EXPECT_EQ(PrimaryGauge("local-vs", "ostrel-2"), 1);
}

// One router instance's SQL elector over its own connections to the nodes;
// storages listed in unreachable are dialled at an address nobody serves,
// so that this instance never sees them.
struct Instance {
  Instance(const std::string& name, const config::VirtualStorage& vs, std::shared_ptr<wxsql::DB> db,
           const std::set<std::string>& unreachable = {}) {
    config::Config cfg;
    // The one setting that tells the instances of a test apart. Their kestraneName must differ,
    // since they share one database and the tests identify the electing instance by it.
    cfg.listen_addr = name;
    for (const auto& node : vs.nodes) {
      // An unreachable storage keeps its name and its place in the configuration, so the elector
      // still knows the node; only this instance's checks of it fail.
      statuses.push_back(
          StatusOf(node.storage, unreachable.contains(node.storage) ? "unix:/nonexistent/ostrel.sock" : node.address));
    }
    elector = newSQLElector(vs.name, std::move(db), logs->Logger(), statuses, cfg);
  }
  // One pass of this instance; an empty string means success, and a failure shows its message in
  // the test output.
  std::string Pass() {
    Error err = elector->checkNodes(Context());
    return err ? err.Message() : "";
  }
  // The "new primary selected" records of this instance so far.
  std::vector<nlohmann::json> Elections() const { return logs->WithMessage("new primary selected"); }

  // Initialized before the constructor body takes a logger from it, and declared before elector so
  // that this struct releases the elector first.
  std::shared_ptr<testhelper::LogCapture> logs = testhelper::LogCapture::New();
  NodeList statuses;
  std::shared_ptr<sqlElector> elector;
};

// electedAt takes part in the comparison, so equal rows show that no new election was written, not
// even one that named the same node at a later time.
struct PrimaryRow {
  std::string node, electedBy;
  bool demoted = false;
  int64_t electedAt = 0;  // microseconds since the epoch
  bool operator==(const PrimaryRow&) const = default;
};

// Gives nullopt for a failed query as well as for a missing row. The election time is read as
// whole microseconds, so 1.5 seconds becomes 1500000 and rows compare exactly.
std::optional<PrimaryRow> ShardPrimary(wxsql::DB& db, const std::string& vs) {
  PrimaryRow row;
  Error err = db.QueryRowContext(Context(), R"(
SELECT node_name, elected_by_kestrane, demoted, (EXTRACT(EPOCH FROM elected_at) * 1000000)::bigint
FROM shard_primaries WHERE shard_name = $1)",
                                 {vs})
                  .Scan(&row.node, &row.electedBy, &row.demoted, &row.electedAt);
  if (err) return std::nullopt;
  return row;
}

// Moves what the database remembers back in time, as if the failover
// timeout had passed: the last sightings of the given node and the
// election.
void Age(wxsql::DB& db, const std::string& node) {
  // 11 seconds is just over the elector's failover timeout of 10. The sightings of every instance
  // are moved, so no quorum can be left for the node. Stop the node first: the next successful
  // check would record a fresh sighting.
  ASSERT_TRUE(db.ExecContext(Context(),
                             "UPDATE node_status SET last_seen_active_at = NOW() - INTERVAL '11 SECONDS' "
                             "WHERE node_name = $1",
                             {node}));
  // Needed as well as the old sightings, since a recent election protects a primary that is no
  // longer a candidate. The shift is relative: an election 1 second old becomes 12 seconds old.
  ASSERT_TRUE(db.ExecContext(Context(), "UPDATE shard_primaries SET elected_at = elected_at - INTERVAL '11 SECONDS'"));
}

TEST(SQLElectorTest, ThreeInstancesAgreeAndReplaceAKilledPrimary) {
  kestranetest::OstrelNodes servers({.count = 3});
  kestranetest::Database database;
  auto db = database.Open();
  const config::VirtualStorage vs = servers.VirtualStorage("sql-vs");
  Instance a("router-a:1", vs, db), b("router-b:1", vs, db), c("router-c:1", vs, db);
  ASSERT_NE(a.elector->kestraneName(), b.elector->kestraneName());
  EXPECT_EQ(a.logs->WithMessage("Using SQL election strategy").size(), 1u);

  // The order matters: a goes first and finds no primary, so it is the one that elects and is
  // named in the row.
  for (Instance* i : {&a, &b, &c}) EXPECT_EQ(i->Pass(), "");
  // The first instance elected from an empty virtual storage; the others
  // found the primary among their candidates.
  auto elections = a.Elections();
  ASSERT_EQ(elections.size(), 1u);
  EXPECT_EQ(elections[0]["new_primary"], "ostrel-1");
  // Without repositories there is no replication lag to compare, so the first candidate is taken
  // and the choice is marked as a fallback.
  EXPECT_EQ(elections[0]["fallback_choice"], true);
  EXPECT_EQ(elections[0]["candidates"], nlohmann::json::array({"ostrel-1", "ostrel-2", "ostrel-3"}));
  EXPECT_TRUE(b.Elections().empty());
  EXPECT_TRUE(c.Elections().empty());
  auto first = ShardPrimary(*db, "sql-vs");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->node, "ostrel-1");
  EXPECT_EQ(first->electedBy, a.elector->kestraneName());
  // One check per instance was enough here, unlike with the local elector: the primary comes from
  // the database and does not wait for the node to pass several checks.
  for (Instance* i : {&a, &b, &c}) {
    auto shard = i->elector->GetShard(Context());
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->Primary->GetStorage(), "ostrel-1");
    EXPECT_EQ(Storages(shard->Secondaries), (std::vector<std::string>{"ostrel-2", "ostrel-3"}));
  }
  EXPECT_EQ(PrimaryGauge("sql-vs", "ostrel-1"), 1);

  // A primary among the candidates is not written again.
  for (Instance* i : {&a, &b, &c}) EXPECT_EQ(i->Pass(), "");
  EXPECT_EQ(ShardPrimary(*db, "sql-vs"), first);

  // Killed, the primary stays a candidate while its last sighting is
  // younger than the failover timeout...
  servers[0].Kill();
  for (Instance* i : {&a, &b, &c}) EXPECT_EQ(i->Pass(), "");
  // Holds as long as these passes run within 10 seconds of the last successful check of ostrel-1.
  EXPECT_EQ(ShardPrimary(*db, "sql-vs"), first);
  // ...and is replaced on the first pass after it.
  Age(*db, "ostrel-1");
  // The pass of a already replaces the primary, as the sightings of b and c have aged too.
  // ostrel-2 and ostrel-3 are equal in lag, so the first of them wins.
  for (Instance* i : {&a, &b, &c}) EXPECT_EQ(i->Pass(), "");
  auto second = ShardPrimary(*db, "sql-vs");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->node, "ostrel-2");
  EXPECT_EQ(second->electedBy, a.elector->kestraneName());
  for (Instance* i : {&a, &b, &c}) EXPECT_EQ(PrimaryOf(*i->elector), "ostrel-2");
  EXPECT_EQ(PrimaryGauge("sql-vs", "ostrel-1"), 0);
  EXPECT_EQ(PrimaryGauge("sql-vs", "ostrel-2"), 1);
  EXPECT_EQ(a.logs->WithMessage("primary node changed").back()["oldPrimary"], "ostrel-1");

  // Back, the old primary does not take over.
  servers[0].Restart();
  for (Instance* i : {&a, &b, &c}) EXPECT_EQ(i->Pass(), "");
  EXPECT_EQ(ShardPrimary(*db, "sql-vs"), second);
}

// By order alone ostrel-1 would win, as it does in an empty virtual storage, so only the
// repository data can explain the election of ostrel-2.
TEST(SQLElectorTest, ElectsTheCandidateThatMissesTheFewestWrites) {
  HealthNode n1(HealthCheckResponse::SERVING), n2(HealthCheckResponse::SERVING);
  kestranetest::Database database;
  auto db = database.Open();
  const config::VirtualStorage vs{.name = "lag-vs",
                                  .nodes = {{.storage = "ostrel-1", .address = n1.address()},
                                            {.storage = "ostrel-2", .address = n2.address()}}};
  // ostrel-2 holds the repository's generation; ostrel-1 has no replica.
  datastore::PostgresRepositoryStore rs(db, {{"lag-vs", {"ostrel-1", "ostrel-2"}}});
  auto id = rs.ReserveRepositoryID(Context(), "lag-vs", "repo.git");
  ASSERT_TRUE(id);
  ASSERT_FALSE(rs.CreateRepository(Context(), *id, "lag-vs", "repo.git", "repo.git", "ostrel-2", {}, {"ostrel-1"},
                                   false, false));
  Instance a("router-a:1", vs, db);
  EXPECT_EQ(a.Pass(), "");
  auto elections = a.Elections();
  ASSERT_EQ(elections.size(), 1u);
  EXPECT_EQ(elections[0]["new_primary"], "ostrel-2");
  // False because the lag decided, in contrast to the election in an empty virtual storage.
  EXPECT_EQ(elections[0]["fallback_choice"], false);
  EXPECT_EQ(ShardPrimary(*db, "lag-vs")->node, "ostrel-2");
}

TEST(SQLElectorTest, DemotesWithoutCandidatesAndElectsAgainOnceOneIsBack) {
  HealthNode x(HealthCheckResponse::SERVING);
  kestranetest::Database database;
  auto db = database.Open();
  const config::VirtualStorage vs{.name = "demote-vs", .nodes = {{.storage = "x", .address = x.address()}}};
  Instance a("router-a:1", vs, db);
  EXPECT_EQ(a.Pass(), "");
  EXPECT_EQ(PrimaryOf(*a.elector), "x");

  x.Serve(false);
  Age(*db, "x");
  // The second pass meets a primary that is already demoted: demoting again is no error and is
  // logged again. The row stays in the table and is only marked.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(a.Pass(), "");
    auto row = ShardPrimary(*db, "demote-vs");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->demoted);
    EXPECT_EQ(a.logs->WithMessage("demoting primary node").size(), static_cast<size_t>(pass));  // once per pass
    EXPECT_EQ(PrimaryOf(*a.elector), "error: primary ostrel is not healthy");
    EXPECT_EQ(PrimaryGauge("demote-vs", "x"), 0);
  }
  EXPECT_EQ(a.logs->WithMessage("demoting primary node")[0]["primary"], "x");

  x.Serve(true);
  // A single serving check makes x a candidate again, as the quorum of one instance is one. The
  // same node is elected and the demoted mark is cleared.
  EXPECT_EQ(a.Pass(), "");
  auto row = ShardPrimary(*db, "demote-vs");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->demoted);
  EXPECT_EQ(PrimaryOf(*a.elector), "x");
  EXPECT_EQ(PrimaryGauge("demote-vs", "x"), 1);
}

TEST(SQLElectorTest, AnElectionYoungerThanTheFailoverTimeoutStands) {
  kestranetest::OstrelNodes servers({.count = 2});
  kestranetest::Database database;
  auto db = database.Open();
  const config::VirtualStorage vs = servers.VirtualStorage("young-vs");
  // An instance counts towards the quorum only once it has made a pass, so the passes below raise
  // the active instances from 1 to 2 to 3 and the quorum from 1 to 1 to 2. ostrel-1 keeps its
  // single sighting throughout, while ostrel-2 gains one with each pass.
  Instance a("router-a:1", vs, db), b("router-b:1", vs, db, {"ostrel-1"}), c("router-c:1", vs, db, {"ostrel-1"});

  EXPECT_EQ(a.Pass(), "");  // alone: elects ostrel-1, the first by name
  auto first = ShardPrimary(*db, "young-vs");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->node, "ostrel-1");
  EXPECT_EQ(b.Pass(), "");  // two instances, quorum one: ostrel-1 is a candidate
  EXPECT_TRUE(b.Elections().empty());

  // Quorum two: ostrel-1, seen by a alone, is no candidate; c elects
  // ostrel-2, but the election of a moment ago stands.
  EXPECT_EQ(c.Pass(), "");
  // The record is logged for the choice itself, even though the database then keeps the earlier
  // election. Counting these records does not count changes of the primary.
  ASSERT_EQ(c.Elections().size(), 1u);
  EXPECT_EQ(c.Elections()[0]["new_primary"], "ostrel-2");
  EXPECT_EQ(ShardPrimary(*db, "young-vs"), first);
  // c cannot reach ostrel-1 but still reports it, because GetShard follows the table and not the
  // instance's own checks or choice.
  EXPECT_EQ(PrimaryOf(*c.elector), "ostrel-1");

  // Once the election is older than the timeout, c's election is written
  // and every instance follows it.
  ASSERT_TRUE(
      db->ExecContext(Context(), "UPDATE shard_primaries SET elected_at = elected_at - INTERVAL '11 SECONDS'"));
  EXPECT_EQ(c.Pass(), "");
  auto second = ShardPrimary(*db, "young-vs");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->node, "ostrel-2");
  EXPECT_EQ(second->electedBy, c.elector->kestraneName());
  // a still sees ostrel-1 serving, but its view alone misses the quorum of two, and the current
  // primary is a candidate, so nothing is written.
  for (Instance* i : {&a, &b}) EXPECT_EQ(i->Pass(), "");
  EXPECT_EQ(ShardPrimary(*db, "young-vs"), second);
  for (Instance* i : {&a, &b, &c}) EXPECT_EQ(PrimaryOf(*i->elector), "ostrel-2");
}

TEST(SQLElectorTest, NamesTheDatabaseHoldsCountOnlyWhenConfigured) {
  HealthNode x(HealthCheckResponse::SERVING);
  kestranetest::Database database;
  auto db = database.Open();
  const config::VirtualStorage vs{.name = "names-vs", .nodes = {{.storage = "x", .address = x.address()}}};
  Instance a("router-a:1", vs, db);
  // The fresh timestamps make the intruder an active instance. With a that gives two instances and
  // a quorum of one, so the strangers have enough sightings and only the configuration keeps them
  // out.
  ASSERT_TRUE(db->ExecContext(Context(), R"(
INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, last_seen_active_at)
VALUES ('intruder', 'names-vs', 'stranger', NOW(), NOW()), ('intruder', 'names-vs', 'stranger2', NOW(), NOW()))"));
  // One minute is well past the failover timeout, so the pass below may replace this election at
  // once.
  ASSERT_TRUE(db->ExecContext(Context(), R"(
INSERT INTO shard_primaries (elected_by_kestrane, shard_name, node_name, elected_at)
VALUES ('intruder', 'names-vs', 'stranger', NOW() - INTERVAL '1 MINUTE'))"));
  // The primary the table names is no configured node: there is none.
  EXPECT_EQ(PrimaryOf(*a.elector), "error: primary ostrel is not healthy");

  EXPECT_EQ(a.Pass(), "");
  auto unknown = a.logs->WithMessage("unknown candidate node name found");
  ASSERT_FALSE(unknown.empty());
  EXPECT_EQ(unknown[0]["node_name"], "stranger");
  EXPECT_EQ(ShardPrimary(*db, "names-vs")->node, "x");
  EXPECT_EQ(PrimaryOf(*a.elector), "x");
}

}  // namespace
}  // namespace ostrel::kestrane::nodes
