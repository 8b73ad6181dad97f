/*
 * Exercises HealthManager against a test database, with server processes as nodes and with small
 * health services whose status the test sets. Where a TickedLoop drives Run, one Pass stands for
 * one cycle, and its effects are then read from HealthyNodes, Updated, the node_status rows or the
 * captured log. The last test runs on a timer ticker instead and follows a killed node through to
 * the elector's choice of a new primary.
 */
#include "internal/kestrane/nodes/health_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "internal/grpc/health/health.h"
#include "internal/kestrane/nodes/per_repository_elector.h"
#include "internal/grpc/rpc/server.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/kestranetest/ticked_loop.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"

namespace ostrel::kestrane::nodes {
namespace {

using grpc::health::v1::HealthCheckResponse;
using HealthyMap = HealthManager::HealthyMap;

// A health service of our own on a socket, for the statuses a real server
// does not answer.
struct HealthNode {
  // The status is set and the service registered before the socket server starts, so the first
  // check already finds both.
  explicit HealthNode(HealthCheckResponse::ServingStatus status) {
    health->SetServingStatus("", status);
    grpc::health::v1::RegisterHealthServer(server, health);
    unix = std::make_unique<testhelper::UnixServer>(server);  // starts the server
  }
  grpc::health::v1::HealthClient Client() const { return grpc::health::v1::HealthClient(unix->Dial()); }

  std::shared_ptr<health::Server> health = std::make_shared<health::Server>();
  rpc::Server server;
  // Declared last and so destroyed first, while the server and the health service it uses still
  // exist.
  std::unique_ptr<testhelper::UnixServer> unix;
};

// A server process is reached through DialHealthCheck with its own address and token, whereas
// HealthNode hands out a bare connection to its socket.
grpc::health::v1::HealthClient ClientOf(testhelper::OstrelProcess& node) {
  auto conn = DialHealthCheck(Context(), {.storage = node.storageName(), .address = node.address(),
                                          .token = node.token()});
  EXPECT_TRUE(conn.has_value());
  return grpc::health::v1::HealthClient(*conn);
}

// A manager's Run, driven cycle by cycle.
using Running = kestranetest::TickedLoop;

struct StatusRow {
  std::string kestrane, shard, node;
  // `seen` is empty while the column is NULL, that is, until this router has seen the node
  // serving.
  std::optional<int64_t> contact, seen;  // microseconds since the epoch
};

// Times are read as whole microseconds, so that two reads of an unchanged column compare equal.
// The ORDER BY gives each node a fixed index, on which the tests rely.
std::vector<StatusRow> Rows(wxsql::DB& db) {
  auto rows = db.QueryContext(Context(), R"(
SELECT kestrane_name, shard_name, node_name,
  (EXTRACT(EPOCH FROM last_contact_attempt_at) * 1000000)::bigint,
  (EXTRACT(EPOCH FROM last_seen_active_at) * 1000000)::bigint
FROM node_status ORDER BY kestrane_name, shard_name, node_name)");
  EXPECT_TRUE(rows.has_value());
  std::vector<StatusRow> out;
  while (rows && rows->Next()) {
    StatusRow r;
    // Scan returns an Error, which is false on success.
    EXPECT_FALSE(rows->Scan(&r.kestrane, &r.shard, &r.node, &r.contact, &r.seen));
    out.push_back(r);
  }
  return out;
}

// The returned context ends by its deadline alone, since its cancel function is stored and not
// called.
Context Timeout(Duration d) {
  static std::vector<CancelFunc> keep;  // the contexts live to the end of the binary
  auto [ctx, cancel] = WithTimeout(Context(), d);
  keep.push_back(cancel);
  return ctx;
}

// Sorting within each virtual storage keeps the expectations independent of the order in which the
// manager holds its clients.
HealthyMap Sorted(HealthyMap m) {
  for (auto& [_, v] : m) std::sort(v.begin(), v.end());
  return m;
}

// Three passes take `flapping` from NOT_SERVING to SERVING and back, while `down` never serves.
// The rows thus show both what a later failure preserves and what a first failure leaves empty.
TEST(HealthManagerTest, CyclesRecordEveryNodeAndKeepTheLastSightingOfUnhealthyOnes) {
  kestranetest::Database database;
  auto db = database.Open();
  kestranetest::OstrelNodes servers({.count = 2});
  HealthNode flapping(HealthCheckResponse::NOT_SERVING);
  HealthNode down(HealthCheckResponse::NOT_SERVING);
  auto logs = testhelper::LogCapture::New();

  HealthManager manager(logs->Logger(), db, "router-1",
                        {{"vs", {{"ostrel-1", ClientOf(servers[0])},
                                 {"ostrel-2", ClientOf(servers[1])},
                                 {"flapping", flapping.Client()}}},
                         {"dark", {{"down", down.Client()}}}},
                        kSecond);
  EXPECT_TRUE(manager.HealthyNodes().empty());
  Running run(manager);

  run.Pass();
  // This takes the only value out of the channel, so the check near the end would notice a second
  // announcement.
  ASSERT_TRUE(manager.Updated().TryRecv().has_value());
  // The virtual storage without a healthy node is absent, not empty.
  EXPECT_EQ(Sorted(manager.HealthyNodes()), (HealthyMap{{"vs", {"ostrel-1", "ostrel-2"}}}));
  auto first = Rows(*db);
  // Three nodes of `vs` and one of `dark`: unhealthy nodes get a row too.
  ASSERT_EQ(first.size(), 4u);
  for (const auto& r : first) {
    EXPECT_EQ(r.kestrane, "router-1");
    EXPECT_TRUE(r.contact.has_value()) << r.node;
    // A first sighting of an unhealthy node leaves it never seen active.
    EXPECT_EQ(r.seen.has_value(), r.node.starts_with("ostrel-")) << r.node;
  }

  // Changed between two passes, so the next cycle is the first to see the node serving.
  flapping.health->SetServingStatus("", HealthCheckResponse::SERVING);
  run.Pass();
  EXPECT_EQ(Sorted(manager.HealthyNodes()), (HealthyMap{{"vs", {"flapping", "ostrel-1", "ostrel-2"}}}));
  auto second = Rows(*db);
  ASSERT_EQ(second.size(), 4u);
  // Rows by name: dark/down, vs/flapping, vs/ostrel-1, vs/ostrel-2.
  const std::optional<int64_t> seen = second[1].seen;
  // Guards the index used for this node in the comparisons that follow: another row order would
  // compare the wrong node.
  ASSERT_EQ(second[1].node, "flapping");
  ASSERT_TRUE(seen.has_value());

  flapping.health->SetServingStatus("", HealthCheckResponse::NOT_SERVING);
  run.Pass();
  EXPECT_EQ(Sorted(manager.HealthyNodes()), (HealthyMap{{"vs", {"ostrel-1", "ostrel-2"}}}));
  auto third = Rows(*db);
  ASSERT_EQ(third.size(), 4u);
  // An unhealthy result proposes NULL as the sighting, and the upsert's COALESCE then falls back
  // to the stored time. The sighting therefore equals that of the second pass exactly, while the
  // contact time moves on.
  EXPECT_EQ(third[1].seen, seen);
  EXPECT_GT(*third[1].contact, *second[1].contact);
  EXPECT_GT(*third[2].seen, *second[2].seen);  // ostrel-1, seen again
  EXPECT_FALSE(third[0].seen.has_value());     // never seen serving

  // Only the first recorded cycle is announced.
  EXPECT_FALSE(manager.Updated().TryRecv().has_value());
  // Run leaves through its ended context and returns that context's error, logging the stop once.
  EXPECT_TRUE(Is(run.Stop(), ErrCanceled));
  EXPECT_EQ(logs->WithMessage("health manager started").size(), 1u);
  EXPECT_EQ(logs->WithMessage("health manager stopped").size(), 1u);
  // NOT_SERVING is an answer, not a failure.
  EXPECT_TRUE(logs->WithMessage("failed checking node health").empty());
}

// The server is down for two cycles and back for the third, which is the first that may be
// announced.
TEST(HealthManagerTest, UpdatedWaitsForTheFirstWriteThatSucceeds) {
  // The test starts a cluster of its own because it stops and restarts the server.
  auto cluster = kestranetest::StartCluster();
  kestranetest::Database database(true, cluster.get());
  auto db = database.Open();
  HealthNode node(HealthCheckResponse::SERVING);
  auto logs = testhelper::LogCapture::New();
  HealthManager manager(logs->Logger(), db, "router-1", {{"vs", {{"s", node.Client()}}}}, kSecond);
  Running run(manager);

  ASSERT_FALSE(cluster->StopServer());
  // Two failing passes show that the default handleError keeps the loop running and that a failed
  // write does not use up the announcement.
  run.Pass();
  run.Pass();
  EXPECT_FALSE(manager.Updated().TryRecv().has_value());
  // The local view does not wait for the database.
  EXPECT_EQ(manager.HealthyNodes(), (HealthyMap{{"vs", {"s"}}}));
  auto failed = logs->WithMessage("checking health failed");
  // One log entry per failed pass. The prefix checked next shows that the error came from the
  // write and not from a node check.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("update checks: ")) << failed[0];

  ASSERT_FALSE(cluster->StartServer());
  run.Pass();
  EXPECT_TRUE(manager.Updated().TryRecv().has_value());
  // A fourth cycle, also recorded, must stay silent because the third has already cleared the
  // first-update flag.
  run.Pass();
  EXPECT_FALSE(manager.Updated().TryRecv().has_value());
  // The upsert's key is router, virtual storage and node, so repeated cycles update one row
  // instead of adding more.
  EXPECT_EQ(Rows(*db).size(), 1u);
}

// Replaces both hooks: one makes the write fail, the other turns that failure into an error that
// must end the loop.
TEST(HealthManagerTest, AnErrorOfTheHandlerEndsRun) {
  kestranetest::Database database;
  auto db = database.Open();
  HealthNode node(HealthCheckResponse::SERVING);
  HealthManager manager(log::Logger(), db, "router-1", {{"vs", {{"s", node.Client()}}}}, kSecond);
  const Error fatal = NewError("fatal");
  Error handed;
  manager.handleError = [&](Error err) {
    handed = err;
    return fatal;
  };
  // A limit of zero means the context has expired before the write begins, so the write fails
  // although the database is up.
  manager.databaseTimeout = [](const Context& ctx) { return WithTimeout(ctx, Duration(0)); };
  helper::ManualTicker ticker;
  // One tick queued in advance is enough: the first cycle fails to record, and Run returns on the
  // test's own thread.
  ticker.Tick();
  EXPECT_TRUE(Is(manager.Run(Context(), ticker), fatal));
  EXPECT_TRUE(handed.Message().starts_with("update checks: ")) << handed.Message();
  // The path out through a handler error has to stop the ticker itself, just as the path through
  // an ended context does.
  EXPECT_EQ(ticker.Stops(), 1);
}

TEST(HealthManagerTest, AZeroTimeoutBoundsAStoppedNodeAtOneSecond) {
  kestranetest::Database database;
  auto db = database.Open();
  kestranetest::OstrelNodes servers({.count = 2});
  auto logs = testhelper::LogCapture::New();
  HealthManager manager(logs->Logger(), db, "router-1",
                        {{"vs", {{"ostrel-1", ClientOf(servers[0])}, {"ostrel-2", ClientOf(servers[1])}}}},
                        Duration(0));
  // The stopped node has to leave its check waiting. If it refused the call, the cycle would end
  // at once and miss the lower bound of one second.
  servers[1].Stop();
  Running run(manager);
  // Taken before the pass, so the measured time includes the whole deadline.
  const TimePoint start = Clock::now();
  run.Pass();
  // The deadline never fires early; that the cycle ended at all shows it fired.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
  // The hanging node costs only its own result: `ostrel-1` answered within the same cycle and
  // stays in the view.
  EXPECT_EQ(manager.HealthyNodes(), (HealthyMap{{"vs", {"ostrel-1"}}}));
  auto failed = logs->WithMessage("failed checking node health");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["storage"], "ostrel-2");
  EXPECT_EQ(failed[0]["virtual_storage"], "vs");
  EXPECT_FALSE(failed[0]["correlation_id"].get<std::string>().empty());
  // The context's own text or gRPC's, depending on which saw the deadline first.
  std::string error = failed[0]["error"].get<std::string>();
  std::transform(error.begin(), error.end(), error.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(error.find("deadline"), std::string::npos) << failed[0];
}

// Each manager plays one router that records under its own name, all in the same database. The
// cluster's view is read after one of three routers, and then after two of three, have seen the
// node serving.
TEST(HealthManagerTest, TheClusterSeesANodeHealthyWhenAQuorumOfRoutersDoes) {
  kestranetest::Database database;
  auto db = database.Open();
  HealthNode serving(HealthCheckResponse::SERVING);
  HealthNode notServing(HealthCheckResponse::NOT_SERVING);
  auto manager = [&](const std::string& name, const HealthNode& node) {
    return std::make_unique<HealthManager>(log::Logger(), db, name, HealthClients{{"vs", {{"s", node.Client()}}}},
                                           kSecond);
  };
  auto healthy = [&] {
    auto rows = db->QueryContext(Context(), "SELECT virtual_storage, storage FROM healthy_storages");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    while (rows && rows->Next()) {
      std::string vs, storage;
      EXPECT_FALSE(rows->Scan(&vs, &storage));
      out.push_back(vs + "/" + storage);
    }
    return out;
  };
  // The loop is a temporary, gone at the end of the statement, so the managers run one after
  // another.
  auto cycle = [](HealthManager& m) { Running(m).Pass(); };

  auto a = manager("router-a", serving), b = manager("router-b", notServing), c = manager("router-c", notServing);
  cycle(*a);
  cycle(*b);
  cycle(*c);
  EXPECT_EQ(healthy(), std::vector<std::string>{});

  // Reusing the name `router-b` overwrites that router's row. The node then has 2 votes of 3; a
  // new name would have made it 2 of 4.
  auto b2 = manager("router-b", serving);
  cycle(*b2);
  EXPECT_EQ(healthy(), std::vector<std::string>{"vs/s"});
}

// The whole path from a dead node to a new primary: the manager stops
// seeing the node, the cluster's view drops it once its last sighting is
// older than the view's window, and the next GetPrimary elects the other
// replica.
TEST(HealthManagerTest, KillingThePrimaryMovesIt) {
  kestranetest::Database database;
  auto db = database.Open();
  kestranetest::OstrelNodes servers({.count = 2});
  // Both replicas are recorded at generation 1, so `ostrel-2` is as current as the primary and can
  // take over from it.
  for (const char* query : {
           "INSERT INTO repositories (repository_id, virtual_storage, relative_path, replica_path, generation, "
           "\"primary\") VALUES (1, 'vs', 'r.git', '@r.git', 1, 'ostrel-1')",
           "INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
           "VALUES (1, 'vs', 'r.git', 'ostrel-1', 1), (1, 'vs', 'r.git', 'ostrel-2', 1)",
       }) {
    ASSERT_TRUE(db->ExecContext(Context(), query).has_value()) << query;
  }
  HealthManager manager(log::Logger(), db, "router-1",
                        {{"vs", {{"ostrel-1", ClientOf(servers[0])}, {"ostrel-2", ClientOf(servers[1])}}}},
                        kSecond);
  auto [ctx, cancel] = WithCancel(Context());
  auto ticker = helper::NewTimerTicker(kSecond);
  // The thread uses the manager and the ticker by reference. Both are declared before it and so
  // are destroyed only after it has been joined.
  std::jthread run([&, ctx = ctx] { (void)manager.Run(ctx, *ticker); });
  struct CancelFirst {  // destroyed before run joins, also when an assertion returns early
    CancelFunc cancel;
    ~CancelFirst() { cancel(); }
  } stop{cancel};
  // The elector depends on recorded health, so the test waits for the first stored cycle before
  // asking for a primary.
  ASSERT_TRUE(manager.Updated().Recv(Timeout(60 * kSecond)).has_value());
  PerRepositoryElector elector(log::Logger(), db);
  EXPECT_EQ(elector.GetPrimary(Context(), "vs", 1).value_or(""), "ostrel-1");

  servers[0].Kill();
  std::string primary = "ostrel-1";
  const Context deadline = Timeout(60 * kSecond);
  // Polled every 100 ms, because the old sighting first has to age out of the view's window. The
  // limit of 60 seconds turns a takeover that never comes into a failed expectation instead of a
  // hang.
  while (primary == "ostrel-1" && !deadline.Done()) {
    deadline.WaitFor(100 * kMillisecond);
    primary = elector.GetPrimary(Context(), "vs", 1).value_or("");
  }
  EXPECT_EQ(primary, "ostrel-2");
}

}  // namespace
}  // namespace ostrel::kestrane::nodes
