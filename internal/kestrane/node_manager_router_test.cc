/*
 * Drives the router through a real node manager, SQL elector, database and health servers instead
 * of mocks. No monitoring task is started, so a server switched on or off with Serve changes the
 * routes only after Passes has run the elector's checks. The tests then compare the storages in
 * each route with the health and generations they set up.
 */
#include "internal/kestrane/node_manager_router.h"

#include <gtest/gtest.h>

#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/nodes/electors.h"
#include "internal/kestrane/nodes/manager_testing.h"

namespace ostrel::kestrane {
namespace {

using grpc::health::v1::HealthCheckResponse;
using nodes::nodestest::HealthNode;

// Keeps the order of the nodes, so the comparisons below check the order of a route as well as its
// members.
std::vector<std::string> Storages(const std::vector<RouterNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Storage);
  return out;
}

using Names = std::vector<std::string>;

// Gives results of different types one error type, so that calls to different routes fit in one
// table.
template <typename T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// A node manager with the SQL elector over three health nodes "s-1", "s-2"
// and "s-3", whose primary the database names, and the repository store
// on the same database.
class NodeManagerRouterTest : public ::testing::Test {
 protected:
  NodeManagerRouterTest() {
    config::VirtualStorage vs{.name = "vs"};
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::make_unique<HealthNode>(HealthCheckResponse::SERVING));
      // Index i holds node "s-(i+1)" in both vectors: servers[2] is the server behind "s-3" and
      // statuses[0] is "s-1".
      statuses.push_back(nodes::nodestest::StatusOf("s-" + std::to_string(i + 1), servers.back()->address()));
    }
    config::Config cfg;
    cfg.listen_addr = "router:1";
    // The manager gets this same elector, so the passes run on it here decide the shards the
    // router sees.
    elector = nodes::newSQLElector("vs", db, log::Logger(), statuses, cfg);
    mgr = std::make_shared<nodes::Mgr>(
        std::map<std::string, std::shared_ptr<nodes::leaderElectionStrategy>>{{"vs", elector}},
        std::map<std::string, nodes::NodeList>{{"vs", statuses}}, rs);
    router = NewNodeManagerRouter(mgr, rs);
    // With no repositories recorded, the election has no generations to compare and falls back to
    // the first candidate. All three nodes have the same number of votes, so the order by name
    // puts "s-1" first.
    Passes(3);  // every node healthy, "s-1" elected
  }
  // Returns void because ASSERT_FALSE needs it; a failed pass leaves this helper only, not the
  // test that called it.
  void Passes(int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(elector->checkNodes(Context()));
  }
  // Records the repository with the given storages up to date and the
  // others outdated; its ID.
  int64_t Record(const std::string& path, const std::string& primary, const Names& updated, const Names& outdated) {
    auto id = rs->ReserveRepositoryID(Context(), "vs", path);
    EXPECT_TRUE(id);
    EXPECT_FALSE(rs->CreateRepository(Context(), *id, "vs", path, path, primary, updated, outdated, false, false));
    return *id;
  }

  // Members are built in this order, each from those above it, and destroyed in reverse, so the
  // fixture lets go of the router and elector before the servers and the database.
  kestranetest::Database database;
  std::shared_ptr<wxsql::DB> db = database.Open();
  std::shared_ptr<datastore::PostgresRepositoryStore> rs =
      std::make_shared<datastore::PostgresRepositoryStore>(db, datastore::ConfiguredStorages{{"vs", {"s-1", "s-2", "s-3"}}});
  std::vector<std::unique_ptr<HealthNode>> servers;
  nodes::NodeList statuses;
  std::shared_ptr<nodes::sqlElector> elector;
  std::shared_ptr<nodes::Mgr> mgr;
  std::shared_ptr<Router> router;
};

TEST_F(NodeManagerRouterTest, WritesGoToThePrimaryWithTheHealthyUpToDateSecondaries) {
  // The consistent storages are s-1 and s-3, while s-2 misses the latest generation.
  const int64_t tracked = Record("tracked.git", "s-1", {"s-3"}, {"s-2"});
  servers[2]->Serve(false);
  Passes(1);  // s-3 consistent but unhealthy, s-2 healthy but outdated

  // Both cases expect the same lists for different reasons: for the untracked path only the
  // primary counts as consistent, while for the tracked one s-3 is consistent but fails the health
  // check.
  const struct {
    std::string name, path;
    int64_t id;
    Names secondaries, targets;
  } cases[] = {
      // The database does not know it: the primary alone.
      {"untracked", "untracked.git", 0, {}, {"s-2", "s-3"}},
      {"tracked", "tracked.git", tracked, {}, {"s-2", "s-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = router->RouteRepositoryMutator(Context(), "vs", c.path, "pool.git");
    ASSERT_TRUE(route) << route.error().Message();
    EXPECT_EQ(route->RepositoryID, c.id);
    EXPECT_EQ(route->ReplicaPath, c.path);
    EXPECT_EQ(route->AdditionalReplicaPath, "pool.git");
    EXPECT_EQ(route->Primary.Storage, "s-1");
    // The route must carry the managed node's own connection, not merely the right storage name.
    EXPECT_EQ(route->Primary.Connection, statuses[0]->GetConnection());
    EXPECT_EQ(Storages(route->Secondaries), c.secondaries);
    EXPECT_EQ(route->ReplicationTargets, c.targets);
  }

  servers[2]->Serve(true);
  // One failed check was enough to take s-3 out, but its return is given three passes. It then
  // joins the write, while s-2 stays a target because it is still outdated.
  Passes(3);
  auto route = router->RouteRepositoryMutator(Context(), "vs", "tracked.git", "");
  ASSERT_TRUE(route);
  EXPECT_EQ(Storages(route->Secondaries), Names{"s-3"});
  EXPECT_EQ(route->ReplicationTargets, Names{"s-2"});

  // The primary misses the latest generation.
  Record("behind.git", "s-2", {"s-3"}, {"s-1"});
  // The store knows this repository, so the set {s-2, s-3} is not empty and the fallback to the
  // primary does not apply.
  auto readOnly = router->RouteRepositoryMutator(Context(), "vs", "behind.git", "");
  ASSERT_FALSE(readOnly);
  EXPECT_TRUE(Is(readOnly.error(), ErrRepositoryReadOnly));
}

TEST_F(NodeManagerRouterTest, CreationsReserveAnIDAndSplitTheSecondariesByHealth) {
  servers[1]->Serve(false);
  Passes(1);
  auto first = router->RouteRepositoryCreation(Context(), "vs", "new.git", "pool.git");
  ASSERT_TRUE(first) << first.error().Message();
  // Reserved IDs are above 0, which keeps them apart from the 0 of an untracked repository.
  EXPECT_GT(first->RepositoryID, 0);
  EXPECT_EQ(first->ReplicaPath, "new.git");
  EXPECT_EQ(first->AdditionalReplicaPath, "pool.git");
  EXPECT_EQ(first->Primary.Storage, "s-1");
  EXPECT_EQ(Storages(first->Secondaries), Names{"s-3"});
  EXPECT_EQ(first->ReplicationTargets, Names{"s-2"});

  auto second = router->RouteRepositoryCreation(Context(), "vs", "other.git", "");
  ASSERT_TRUE(second);
  EXPECT_NE(second->RepositoryID, first->RepositoryID);
}

TEST_F(NodeManagerRouterTest, ReadsMaintenanceAndStorageCalls) {
  Record("repo.git", "s-1", {"s-2"}, {"s-3"});
  // Repeated so that an outdated node picked only now and then would still show up.
  for (int i = 0; i < 20; ++i) {
    auto read = router->RouteRepositoryAccessor(Context(), "vs", "repo.git", false);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_NE(read->Node.Storage, "s-3");
    EXPECT_EQ(read->ReplicaPath, "repo.git");
  }
  auto forced = router->RouteRepositoryAccessor(Context(), "vs", "repo.git", true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->Node.Storage, "s-1");
  auto storage = router->RouteStorageAccessor(Context(), "vs");
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->Storage, "s-1");

  // The database still names s-1, which failed its last check.
  servers[0]->Serve(false);
  servers[2]->Serve(false);
  // s-1 was seen active moments ago, within the failover timeout, so it is still a candidate in
  // the election and keeps its role despite the failed check.
  Passes(1);
  auto maintenance = router->RouteRepositoryMaintenance(Context(), "vs", "repo.git");
  ASSERT_TRUE(maintenance) << maintenance.error().Message();
  EXPECT_EQ(maintenance->RepositoryID, 0);
  EXPECT_EQ(maintenance->ReplicaPath, "repo.git");
  EXPECT_EQ(Storages(maintenance->Nodes), Names{"s-2"});
  // The unhealthy s-1 remains the primary of this route, since only the secondaries are filtered
  // by health.
  auto mutator = router->RouteStorageMutator(Context(), "vs");
  ASSERT_TRUE(mutator);
  EXPECT_EQ(mutator->Primary.Storage, "s-1");
  EXPECT_EQ(Storages(mutator->Secondaries), Names{"s-2"});
  // With no record of the repository the read depends on the primary, which is down, so it fails
  // although s-2 is healthy.
  auto read = router->RouteRepositoryAccessor(Context(), "vs", "untracked.git", false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "get synced node: no healthy nodes: primary ostrel is not healthy");

  servers[1]->Serve(false);
  Passes(1);
  // The shard is still found here; it is the empty node list that yields the error.
  auto none = router->RouteRepositoryMaintenance(Context(), "vs", "repo.git");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoHealthyNodes));

  const std::string unknown = "get shard: virtual storage \"nope\": virtual storage does not exist";
  // These four wrap the shard error alike. The accessor is forced to the primary because only that
  // path goes through GetShard in the router.
  const std::function<Error()> unknownCalls[] = {
      [&] { return ErrOf(router->RouteRepositoryMutator(Context(), "nope", "repo.git", "")); },
      [&] { return ErrOf(router->RouteRepositoryCreation(Context(), "nope", "repo.git", "")); },
      [&] { return ErrOf(router->RouteRepositoryMaintenance(Context(), "nope", "repo.git")); },
      [&] { return ErrOf(router->RouteRepositoryAccessor(Context(), "nope", "repo.git", true)); },
  };
  for (const auto& call : unknownCalls) EXPECT_EQ(call().Message(), unknown);
  // Storage calls return the shard error without a prefix, so the message begins with the virtual
  // storage.
  auto r5 = router->RouteStorageAccessor(Context(), "nope");
  ASSERT_FALSE(r5);
  EXPECT_TRUE(Is(r5.error(), nodes::ErrVirtualStorageNotExist));
  EXPECT_EQ(r5.error().Message(), "virtual storage \"nope\": virtual storage does not exist");
}

}  // namespace
}  // namespace ostrel::kestrane
