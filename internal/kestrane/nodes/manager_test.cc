/*
 * Checks node statuses, shards and the manager over real connections to servers on sockets. Most
 * tests never start monitoring: they call CheckHealth or an elector's checkNodes themselves, so
 * health changes only when a test asks for it and the number of checks is exact. Since three
 * successes make a node healthy and one failure undoes that, fixtures run three passes to bring
 * nodes up and one to take them down. Only the last two tests use Start and Stop, where monitoring
 * runs beside the test.
 */
#include "internal/kestrane/nodes/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/grpc/health/health.h"
#include "internal/grpc/rpc/server.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/kestrane/nodes/electors.h"
#include "internal/kestrane/nodes/manager_testing.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/ostrel/handled.h"
#include "ref.ostrel.h"

namespace ostrel::kestrane::nodes {
namespace {

using grpc::health::v1::HealthCheckResponse;
using nodestest::HealthNode;
using nodestest::StatusOf;

TEST(NodeStatusTest, HealthyAfterThreeSuccessesUnhealthyAfterOneFailure) {
  HealthNode node(HealthCheckResponse::SERVING);
  auto status = StatusOf("h-1", node.address());
  // The label must equal the storage name given to StatusOf, or the test would read another series
  // than the one the check sets.
  auto& gauge = metrics::NodeLastHealthcheckGauge().Add({{"ostrel_storage", "h-1"}});

  // A node is healthy only while its last three outcomes are successes. Step 3 completes the first
  // three; step 4 fails and ends that at once; after steps 5 and 6 the failure is still among the
  // last three; step 7 pushes it out.
  const struct {
    HealthCheckResponse::ServingStatus answer;
    bool healthy;
  } steps[] = {
      {HealthCheckResponse::SERVING, false},     {HealthCheckResponse::SERVING, false},
      {HealthCheckResponse::SERVING, true},      {HealthCheckResponse::NOT_SERVING, false},
      {HealthCheckResponse::SERVING, false},     {HealthCheckResponse::SERVING, false},
      {HealthCheckResponse::SERVING, true},
  };
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(i++);
    node.health->SetServingStatus("", step.answer);
    auto [serving, err] = status->CheckHealth(Context());
    EXPECT_EQ(serving, step.answer == HealthCheckResponse::SERVING);
    EXPECT_FALSE(err) << err.Message();  // an answer that is not SERVING is no error
    EXPECT_EQ(gauge.Value(), serving ? 1 : 0);
    EXPECT_EQ(status->IsHealthy(), step.healthy);
  }
}

// StatusOf expects the dial to succeed even though the socket does not exist, so the failure has
// to surface in the check. Unlike a NOT_SERVING answer, it comes with an error.
TEST(NodeStatusTest, AnUnreachableNodeFailsItsCheckWithTheErrorLogged) {
  auto logs = testhelper::LogCapture::New();
  auto status = StatusOf("gone", "unix:/nonexistent/ostrel.sock", nullptr, logs->Logger());
  auto [serving, err] = status->CheckHealth(Context());
  EXPECT_FALSE(serving);
  EXPECT_TRUE(err);
  auto records = logs->WithMessage("error when pinging healthcheck");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "warning");
  EXPECT_EQ(records[0]["storage"], "gone");
  EXPECT_EQ(records[0]["address"], "unix:/nonexistent/ostrel.sock");
}

using testhelper::Handled;

TEST(NodeStatusTest, FailedProxiedReadsPastTheThresholdFailTheCheckWithoutAskingTheNode) {
  kestranetest::OstrelNodes servers({.count = 1});
  const config::Node node = servers.VirtualStorage("vs").nodes[0];
  auto [trackerCtx, stopTracker] = WithCancel(Context());
  config::Failover failover;
  failover.error_threshold_window = kMinute;
  auto window = tracker::NewErrorWindowFunction(failover);
  ASSERT_TRUE(window);
  // Both limits are 2, which the two failing reads below just reach; the window of a minute keeps
  // the first failure counted when the second arrives.
  auto errors = tracker::NewErrors(trackerCtx, *window, 2, 2);
  ASSERT_TRUE(errors) << errors.error().Message();
  auto conn = Dial(Context(), node, protoregistry::OstrelProtoPreregistered(), *errors, nullptr, nullptr,
                   log::Logger());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The same tracker goes to Dial and to the status: the connection's interceptor records failures
  // in it, and CheckHealth consults it. With two separate trackers the reads would never affect
  // the check.
  nodeStatus status(node, *conn, log::Logger(), nullptr, *errors);

  // Passes before any read has failed, so the later failure can only be put down to the reads.
  ASSERT_TRUE(status.CheckHealth(Context()).first);

  // Reads of a repository the node does not have fail on the node.
  FindAllBranchesRequest req;
  req.mutable_repository()->set_storage_name(node.storage);
  req.mutable_repository()->set_relative_path("missing.git");
  for (int i = 0; i < 2; ++i) {
    auto stream = (*conn)->NewStream(Context(), rpc::StreamDesc{false, true}, "/ostrel.RefService/FindAllBranches");
    ASSERT_TRUE(stream);
    ASSERT_FALSE((*stream)->SendMsg(req));
    ASSERT_FALSE((*stream)->CloseSend());
    grpc::ByteBuffer frame;
    Error err;
    // The call's outcome arrives as the error of a RecvFrame, so frames are drained until one
    // comes. ErrEOF would mean the read ended well and gave the tracker nothing to count.
    while (!(err = (*stream)->RecvFrame(frame))) {
    }
    ASSERT_FALSE(Is(err, ErrEOF)) << "the read should have failed";
  }

  // The node's own count of handled health checks, compared again after CheckHealth: if it has not
  // moved, the refusal came from the tracker and no request reached the node.
  const double asked = Handled(servers[0], "Check");
  auto [serving, err] = status.CheckHealth(Context());
  EXPECT_FALSE(serving);
  EXPECT_EQ(err.Message(), "read error threshold reached for storage \"ostrel-1\"");
  EXPECT_EQ(Handled(servers[0], "Check"), asked);
  stopTracker();
}

TEST(ShardTest, GetNodeAndHealthySecondaries) {
  HealthNode up(HealthCheckResponse::SERVING), down(HealthCheckResponse::NOT_SERVING);
  // a and c share one server, but each has its own connection and its own outcomes, so they count
  // as separate nodes.
  auto a = StatusOf("a", up.address()), b = StatusOf("b", down.address()), c = StatusOf("c", up.address());
  for (int i = 0; i < 3; ++i) {
    for (auto& n : {a, b, c}) (void)n->CheckHealth(Context());
  }
  Shard shard{a, {b, c}};
  EXPECT_EQ(*shard.GetNode("a"), a);
  EXPECT_EQ(*shard.GetNode("c"), c);
  auto missing = shard.GetNode("z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "node with storage \"z\" does not exist");
  // a is healthy too but is the primary, and b never answered SERVING, which leaves c alone.
  EXPECT_EQ(shard.GetHealthySecondaries(), NodeList{c});
}

// A manager over a local elector of three health nodes, with a repository
// store on a fresh database.
struct LocalManager {
  // The elector and the manager get the same status objects, so a pass run directly on the elector
  // is at once visible through mgr. The storage names must match those configured in rs, where the
  // repository's records are kept.
  LocalManager() {
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::make_unique<HealthNode>(HealthCheckResponse::SERVING));
      statuses.push_back(StatusOf("s-" + std::to_string(i + 1), servers.back()->address()));
    }
    elector = newLocalElector("vs", log::Logger(), statuses);
    mgr = std::make_shared<Mgr>(std::map<std::string, std::shared_ptr<leaderElectionStrategy>>{{"vs", elector}},
                                std::map<std::string, NodeList>{{"vs", statuses}}, rs);
  }
  // Stands in for the monitoring task, which is never started here. Errors are dropped because the
  // tests judge a pass by the health and the answers that follow.
  void Passes(int n) {
    for (int i = 0; i < n; ++i) (void)elector->checkNodes(Context());
  }
  // Index i belongs to storage s-(i+1), so Serve(1, false) concerns s-2. The status learns of the
  // change only at the next pass.
  void Serve(size_t i, bool serving) {
    servers[i]->health->SetServingStatus("", serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING);
  }

  // Must stay above rs, whose initialiser opens it: members are initialised in the order of
  // declaration and destroyed in reverse, so the database also goes last.
  kestranetest::Database database;
  std::shared_ptr<datastore::PostgresRepositoryStore> rs = std::make_shared<datastore::PostgresRepositoryStore>(
      database.Open(), datastore::ConfiguredStorages{{"vs", {"s-1", "s-2", "s-3"}}});
  std::vector<std::unique_ptr<HealthNode>> servers;
  NodeList statuses;
  std::shared_ptr<localElector> elector;
  std::shared_ptr<Mgr> mgr;
};

TEST(ManagerTest, GetSyncedNodeStaysInTheUpToDateSet) {
  LocalManager m;
  m.Passes(3);
  auto id = m.rs->ReserveRepositoryID(Context(), "vs", "repo.git");
  ASSERT_TRUE(id);
  // s-2 and s-3 hold the latest data and s-1 is outdated. As s-1 is also the elector's primary, a
  // lookup that wrongly fell back to the primary would show up in the set below.
  ASSERT_FALSE(m.rs->CreateRepository(Context(), *id, "vs", "repo.git", "repo.git", "s-2", {"s-3"}, {"s-1"}, false,
                                      false));

  std::set<std::string> seen;
  // The node is drawn at random, so one call proves little. If both candidates are equally likely,
  // 40 draws miss one of them about once in 2^39 runs.
  for (int i = 0; i < 40; ++i) {
    auto node = m.mgr->GetSyncedNode(Context(), "vs", "repo.git");
    ASSERT_TRUE(node) << node.error().Message();
    seen.insert((*node)->GetStorage());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"s-2", "s-3"}));

  // A repository the database does not know is read from the primary.
  auto untracked = m.mgr->GetSyncedNode(Context(), "vs", "other.git");
  ASSERT_TRUE(untracked);
  EXPECT_EQ((*untracked)->GetStorage(), "s-1");

  // The only healthy node is outdated: no node.
  m.Serve(1, false);
  m.Serve(2, false);
  // One failed check is enough for s-2 and s-3, while s-1 stays healthy and stays primary.
  m.Passes(1);
  auto none = m.mgr->GetSyncedNode(Context(), "vs", "repo.git");
  ASSERT_FALSE(none);
  // The sentinel is returned although the primary s-1 is healthy: here it means that no up-to-date
  // node can serve.
  EXPECT_TRUE(Is(none.error(), ErrPrimaryNotHealthy));
  EXPECT_EQ(none.error().Message(), "no healthy nodes: primary ostrel is not healthy");
  EXPECT_EQ(m.mgr->HealthyNodes(), (std::map<std::string, std::vector<std::string>>{{"vs", {"s-1"}}}));

  // Without a healthy primary the untracked repository has no node.
  m.Serve(0, false);
  m.Passes(1);
  auto noPrimary = m.mgr->GetSyncedNode(Context(), "vs", "other.git");
  ASSERT_FALSE(noPrimary);
  EXPECT_EQ(noPrimary.error().Message(), "get shard for \"vs\": primary ostrel is not healthy");
  // A virtual storage without healthy nodes keeps its key with an empty list instead of dropping
  // out of the map.
  EXPECT_EQ(m.mgr->HealthyNodes(), (std::map<std::string, std::vector<std::string>>{{"vs", {}}}));

  auto unknown = m.mgr->GetShard(Context(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrVirtualStorageNotExist));
  EXPECT_EQ(unknown.error().Message(), "virtual storage \"nope\": virtual storage does not exist");
}

// A health service whose checks, once blocking is set, answer only when
// the call ends.
class BlockingHealth final : public grpc::health::v1::HealthServer {
 public:
  Result<HealthCheckResponse> Check(const Context& ctx, const grpc::health::v1::HealthCheckRequest&) override {
    if (blocking) {
      // The channel holds one token and TrySend does not wait, so later checks that find it full
      // go on even though the test receives only once.
      entered.TrySend(std::monostate{});
      ctx.Wait();
      return std::unexpected(ctx.Err());
    }
    HealthCheckResponse resp;
    resp.set_status(HealthCheckResponse::SERVING);
    return resp;
  }
  Error Watch(const grpc::health::v1::HealthCheckRequest&, rpc::ServerWriter<HealthCheckResponse>&) override {
    return NewError("not served");
  }

  // Atomic because the test's thread sets it while the server's threads read it.
  std::atomic<bool> blocking = false;
  Chan<std::monostate> entered{1};
};

TEST(ManagerTest, StopWaitsForTheMonitoringPassBeforeClosingConnections) {
  auto health = std::make_shared<BlockingHealth>();
  rpc::Server server;
  grpc::health::v1::RegisterHealthServer(server, health);
  testhelper::UnixServer unix(server);
  auto status = StatusOf("s-1", unix.address());
  auto elector = newLocalElector("vs", log::Logger(), {status});
  // No source of consistent storages is given, as this test never asks for a synced node.
  Mgr mgr({{"vs", elector}}, {{"vs", {status}}}, nullptr);

  // Start returns after the bootstrap passes, so the status already has its three successes on the
  // next line.
  mgr.Start(Duration(0), Duration(0));
  ASSERT_TRUE(status->IsHealthy());
  // Set only after Start; any earlier, the bootstrap checks would block too and the node would
  // never become healthy.
  health->blocking = true;
  ASSERT_TRUE(health->entered.Recv(Context()));  // a monitoring pass is checking
  mgr.Stop();
  // The check in flight ended (at its time limit) and was recorded before
  // Stop returned.
  EXPECT_FALSE(status->IsHealthy());
  // Closed after the pass: the connection refuses further calls.
  auto after = grpc::health::v1::HealthClient(status->GetConnection())
                   .Check(Context(), grpc::health::v1::HealthCheckRequest());
  EXPECT_FALSE(after);
}

TEST(ManagerTest, NewManagerDialsEveryNodeAndBuildsTheConfiguredElectors) {
  kestranetest::OstrelNodes servers({.count = 2});
  kestranetest::Database database;
  auto db = database.Open();
  auto logs = testhelper::LogCapture::New();
  config::Config cfg;
  cfg.failover.election_strategy = "sql";
  cfg.listen_addr = "127.0.0.1:1";
  cfg.virtual_storages = {servers.VirtualStorage("vs")};
  auto rs = std::make_shared<datastore::PostgresRepositoryStore>(db, cfg.StorageNames());
  auto mgr = NewManager(logs->Logger(), cfg, db, rs, nullptr, protoregistry::OstrelProtoPreregistered(), nullptr,
                        nullptr, nullptr);
  ASSERT_TRUE(mgr) << mgr.error().Message();
  auto announced = logs->WithMessage("Using SQL election strategy");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["virtual_storage"], "vs");

  (*mgr)->Start(Duration(0), kMinute);
  // With a minute until the next monitoring pass, the bootstrap passes must have elected the
  // primary. The repository ID plays no part, so 0 will do.
  auto primary = (*mgr)->GetPrimary(Context(), "vs", 0);
  ASSERT_TRUE(primary) << primary.error().Message();
  EXPECT_EQ(*primary, "ostrel-1");

  const NodeSet set = NodeSetFromNodeManager(**mgr);
  ASSERT_EQ(set.at("vs").size(), 2u);
  const auto& nodes = (*mgr)->Nodes().at("vs");
  for (const auto& node : nodes) {
    const Node& entry = set.at("vs").at(node->GetStorage());
    // Compares pointers: the set shares the manager's connections and has dialled none itself.
    EXPECT_EQ(entry.Connection, node->GetConnection());
    EXPECT_EQ(entry.Address, node->GetAddress());
    EXPECT_EQ(entry.HealthCheckConn, nullptr);
  }
  (*mgr)->Stop();

  // A node that cannot be dialled fails the manager.
  cfg.virtual_storages[0].nodes[1].address = "dns:///example:1";
  auto failed = NewManager(log::Logger(), cfg, db, rs, nullptr, protoregistry::OstrelProtoPreregistered(), nullptr,
                           nullptr, nullptr);
  ASSERT_FALSE(failed);
  // The address is refused by its scheme before any connecting, so no name is looked up. The first
  // node is still valid, which shows that one bad node is enough to fail.
  EXPECT_EQ(failed.error().Message(),
            "node address \"dns:///example:1\": only unix: and tcp:// addresses are supported");
}

}  // namespace
}  // namespace ostrel::kestrane::nodes
