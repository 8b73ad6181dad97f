// The per-repository router over a real database: the repository and
// assignment stores on PostgreSQL, a fixed health view and a fixed primary.
#include "internal/kestrane/per_repository_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/kestrane/datastore/assignment_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/storage/metadata.h"

namespace ostrel::kestrane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Storages = std::vector<std::string>;

// Both stores are configured with these five storages under the one virtual storage "vs", and the
// fixture starts with all of them healthy.
const Storages kAll = {"s1", "s2", "s3", "s4", "s5"};

// The primary the elector would name: which one is the test's choice, so
// that outdated and unhealthy primaries can be tried.
class FixedPrimary final : public nodes::PrimaryGetter {
 public:
  // Neither the virtual storage nor the repository id is looked at, so one answer covers every
  // repository of a test. The field is read on each call, so a change also reaches a router that
  // is already built.
  Result<std::string> GetPrimary(const Context&, const std::string&, int64_t) const override { return primary; }
  std::string primary = "s1";
};

// Keeps the order of the nodes, so the caller decides through its matcher whether order counts.
Storages Names(const std::vector<RouterNode>& nodes) {
  Storages out;
  for (const RouterNode& n : nodes) out.push_back(n.Storage);
  return out;
}

// Members are built in declaration order: database_ has to come before db_, which it opens, and
// db_ before the two stores that run on it. A test sets the health view with Healthy, the primary
// through pg_->primary and the stored state with Repository, then asks router_ for routes.
class PerRepositoryRouterTest : public ::testing::Test {
 protected:
  PerRepositoryRouterTest()
      : db_(database_.Open()),
        rs_(datastore::NewPostgresRepositoryStore(db_, {{"vs", kAll}})),
        ag_(std::make_shared<datastore::AssignmentStore>(db_, datastore::ConfiguredStorages{{"vs", kAll}})),
        pg_(std::make_shared<FixedPrimary>()) {
    // The paths are made up: the tests compare the connections a route hands back and make no call
    // over them. conns_ has to be filled before Healthy, which passes it to the new router.
    for (const std::string& s : kAll) conns_["vs"][s] = *rpc::ClientConn::Dial("unix:/nonexistent/" + s);
    Healthy(kAll);
  }
  // The body runs before the members are destroyed, so the handle is closed while database_ still
  // exists.
  ~PerRepositoryRouterTest() override { db_->Close(); }

  // Replaces the router, since its health view and factors are fixed at construction. The stores
  // and pg_ are shared with the new one, so repositories stored earlier and the chosen primary
  // carry over. rs_ is passed twice: as the getter of up-to-date storages and as the repository
  // store.
  void Healthy(const Storages& storages, std::map<std::string, int> factors = {}) {
    router_ = NewPerRepositoryRouter(conns_, pg_, std::make_shared<nodes::StaticHealthChecker>(
                                                      std::map<std::string, Storages>{{"vs", storages}}),
                                     nodes::NewLockedRandom(), rs_, ag_, rs_, std::move(factors));
  }

  // A repository whose replicas on `current` hold generation 1 and on
  // `outdated` generation 0, assigned to `assigned` (all storages when
  // empty).
  void Repository(int64_t id, const std::string& path, const Storages& current, const Storages& outdated,
                  const Storages& assigned = {}) {
    // The first storage of current becomes the primary on record, so current must not be empty and
    // its order matters.
    Storages all = current;
    all.insert(all.end(), outdated.begin(), outdated.end());
    Storages secondaries(all.begin() + 1, all.end());
    // Creation leaves all replicas at the same generation and the increment then lifts those in
    // current. With current {s1, s2} and outdated {s3}, s1 and s2 end at 1 and s3 stays at 0.
    ASSERT_FALSE(rs_->CreateRepository(ctx_, id, "vs", path, "replica-" + path, all[0], secondaries, {}, true, false));
    ASSERT_FALSE(rs_->IncrementGeneration(ctx_, id, current[0], Storages(current.begin() + 1, current.end())));
    for (const std::string& s : assigned) {
      auto res = db_->ExecContext(ctx_,
                                  "INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, "
                                  "storage) VALUES ($1, 'vs', $2, $3)",
                                  {id, path, s});
      // ASSERT macros return from the enclosing function, so a failure here ends this helper and
      // marks the test failed, while the calling test body goes on.
      ASSERT_TRUE(res) << res.error().Message();
    }
  }

  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<datastore::PostgresRepositoryStore> rs_;
  std::shared_ptr<datastore::AssignmentStore> ag_;
  std::shared_ptr<FixedPrimary> pg_;
  nodes::Connections conns_;
  std::shared_ptr<PerRepositoryRouter> router_;
  Context ctx_ = Context::Background();
};

TEST_F(PerRepositoryRouterTest, HealthViewFailsEveryRouteBeforeTheDatabase) {
  // Not even a repository: a route that reached the database would fail
  // with "repository not found" instead.
  struct Case {
    std::string name, virtualStorage;
    Storages healthy;
    std::string want;
  };
  // Messages are compared whole, so no route may put a prefix of its own before a health-view
  // error. In the second case s1 is healthy and connected, yet the single storage without a
  // connection fails the whole route.
  const std::vector<Case> cases = {
      {"unknown virtual storage", "other", kAll, "virtual storage does not exist"},
      {"healthy storage without connection", "vs", {"s1", "ghost"}, "no connection to node \"vs\"/\"ghost\""},
      {"no healthy node", "vs", {}, "no healthy nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Healthy(c.healthy);
    const std::string& vs = c.virtualStorage;
    EXPECT_EQ(router_->RouteRepositoryAccessor(ctx_, vs, "r.git", false).error().Message(), c.want);
    EXPECT_EQ(router_->RouteRepositoryAccessor(ctx_, vs, "r.git", true).error().Message(), c.want);
    EXPECT_EQ(router_->RouteRepositoryMutator(ctx_, vs, "r.git", "").error().Message(), c.want);
    EXPECT_EQ(router_->RouteRepositoryCreation(ctx_, vs, "r.git", "").error().Message(), c.want);
    EXPECT_EQ(router_->RouteRepositoryMaintenance(ctx_, vs, "r.git").error().Message(), c.want);
    EXPECT_EQ(router_->RouteStorageAccessor(ctx_, vs).error().Message(), c.want);
  }
  // With an empty list "vs" is still a key of the health view while "other" is not, which keeps
  // the two errors apart.
  Healthy({});
  EXPECT_TRUE(Is(router_->RouteStorageAccessor(ctx_, "other").error(), nodes::ErrVirtualStorageNotExist));
  EXPECT_TRUE(Is(router_->RouteStorageAccessor(ctx_, "vs").error(), ErrNoHealthyNodes));
  // No storage is left over: the sequence was never touched.
  Healthy(kAll);
  // Ids start at 1 in a fresh database, so an id used up by one of the failed creations above
  // would show here as a higher number.
  auto route = router_->RouteRepositoryCreation(ctx_, "vs", "r.git", "");
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->RepositoryID, 1);
}

TEST_F(PerRepositoryRouterTest, StorageRoutes) {
  Healthy({"s2", "s4"});
  std::set<std::string> seen;
  // With even draws between two storages, the chance that 100 of them miss one is 2 * (1/2)^100,
  // so the exact set can be expected without flakiness.
  for (int i = 0; i < 100; ++i) seen.insert(router_->RouteStorageAccessor(ctx_, "vs")->Storage);
  EXPECT_EQ(seen, (std::set<std::string>{"s2", "s4"}));
  EXPECT_EQ(router_->RouteStorageMutator(ctx_, "vs").error().Message(),
            "RouteStorageMutator is not implemented on PerRepositoryRouter");
}

TEST_F(PerRepositoryRouterTest, ReadsGoToHealthyUpToDateReplicas) {
  Repository(1, "r.git", {"s1", "s2", "s3"}, {"s4", "s5"});
  std::set<std::string> seen;
  // Three storages qualify, and 200 even draws miss one of them with a chance of about 3 *
  // (2/3)^200, which is negligible. The set also shows that s4 and s5, healthy but at generation
  // 0, are not picked.
  for (int i = 0; i < 200; ++i) {
    auto route = router_->RouteRepositoryAccessor(ctx_, "vs", "r.git", false);
    ASSERT_TRUE(route) << route.error().Message();
    EXPECT_EQ(route->ReplicaPath, "replica-r.git");
    EXPECT_EQ(route->Node.Connection, conns_["vs"][route->Node.Storage]);
    seen.insert(route->Node.Storage);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"s1", "s2", "s3"}));

  // The healthy {s2, s4, s5} and the up-to-date {s1, s2, s3} share just s2, so the random pick has
  // one candidate.
  Healthy({"s2", "s4", "s5"});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(router_->RouteRepositoryAccessor(ctx_, "vs", "r.git", false)->Node.Storage, "s2");
  // Both healthy storages hold a replica, but an outdated one. The read fails rather than
  // returning old data, and with a different error than when no node is healthy.
  Healthy({"s4", "s5"});
  EXPECT_TRUE(Is(router_->RouteRepositoryAccessor(ctx_, "vs", "r.git", false).error(), ErrNoSuitableNode));

  auto missing = router_->RouteRepositoryAccessor(ctx_, "vs", "missing.git", false);
  EXPECT_EQ(missing.error().Message(), "consistent storages: repository not found");
  EXPECT_TRUE(Is(missing.error(), datastore::ErrRepositoryNotFound));
}

TEST_F(PerRepositoryRouterTest, ForcedReadsGoToThePrimary) {
  Repository(1, "r.git", {"s1", "s2"}, {"s3"});
  pg_->primary = "s3";  // outdated, and read all the same
  for (int i = 0; i < 20; ++i) {
    auto route = router_->RouteRepositoryAccessor(ctx_, "vs", "r.git", true);
    ASSERT_TRUE(route) << route.error().Message();
    EXPECT_EQ(route->Node.Storage, "s3");
    EXPECT_EQ(route->ReplicaPath, "replica-r.git");
  }
  // The primary is still s3. A forced read does not fall back to s1 or s2, although both are
  // healthy and up to date.
  Healthy({"s1", "s2"});
  EXPECT_TRUE(Is(router_->RouteRepositoryAccessor(ctx_, "vs", "r.git", true).error(), nodes::ErrPrimaryNotHealthy));
  // The prefix differs from the one for an unforced read of a missing repository: a forced read
  // looks up the repository id first, the other asks for the consistent storages.
  auto missing = router_->RouteRepositoryAccessor(ctx_, "vs", "missing.git", true);
  EXPECT_EQ(missing.error().Message(), "get repository id: repository not found");
}

TEST_F(PerRepositoryRouterTest, Writes) {
  // s1 primary; s2 current; s3 current but unassigned; s4 current but
  // unhealthy; s5 outdated.
  Repository(1, "r.git", {"s1", "s2", "s3", "s4"}, {"s5"}, {"s1", "s2", "s4", "s5"});
  Repository(2, "pool.git", {"s1"}, {});
  Healthy({"s1", "s2", "s3", "s5"});

  // Each storage takes a different way through the routing: s2 is written to along with the
  // primary, s4 (unhealthy) and s5 (outdated) are left to replication, and the unassigned s3
  // appears in neither list.
  auto route = router_->RouteRepositoryMutator(ctx_, "vs", "r.git", "pool.git");
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->RepositoryID, 1);
  EXPECT_EQ(route->ReplicaPath, "replica-r.git");
  EXPECT_EQ(route->AdditionalReplicaPath, "replica-pool.git");
  EXPECT_EQ(route->Primary, (RouterNode{"s1", conns_["vs"]["s1"]}));
  EXPECT_THAT(Names(route->Secondaries), ElementsAre("s2"));
  EXPECT_THAT(route->ReplicationTargets, UnorderedElementsAre("s4", "s5"));

  auto none = router_->RouteRepositoryMutator(ctx_, "vs", "r.git", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->AdditionalReplicaPath, "");

  // The error is wrapped with a prefix, but the typed error inside must stay reachable through As,
  // with the virtual storage and path that were asked for.
  auto additional = router_->RouteRepositoryMutator(ctx_, "vs", "r.git", "missing.git");
  EXPECT_EQ(additional.error().Message(), "resolve additional replica path: additional repository not found");
  const auto* notFound = As<additionalRepositoryNotFoundError>(additional.error());
  ASSERT_NE(notFound, nullptr);
  EXPECT_EQ(notFound->storageName, "vs");
  EXPECT_EQ(notFound->relativePath, "missing.git");

  // Each of the next three primaries breaks one condition and meets the others, so the error tells
  // which check refused it. s5 is healthy and assigned, s3 healthy and current, s4 assigned and
  // current.
  pg_->primary = "s5";  // outdated, while others hold the latest generation
  EXPECT_EQ(router_->RouteRepositoryMutator(ctx_, "vs", "r.git", "").error(), ErrRepositoryReadOnly);
  pg_->primary = "s3";  // up to date and healthy, but not assigned
  EXPECT_EQ(router_->RouteRepositoryMutator(ctx_, "vs", "r.git", "").error(), errPrimaryUnassigned);
  pg_->primary = "s4";
  EXPECT_TRUE(Is(router_->RouteRepositoryMutator(ctx_, "vs", "r.git", "").error(), nodes::ErrPrimaryNotHealthy));
  EXPECT_EQ(router_->RouteRepositoryMutator(ctx_, "vs", "missing.git", "").error().Message(),
            "get repository id: repository not found");
}

TEST_F(PerRepositoryRouterTest, CreationByReplicationFactor) {
  struct Case {
    std::string name;
    std::map<std::string, int> factors;
    Storages healthy;
    size_t secondaries, targets;
  };
  // The factor counts the primary: 3 means two further storages. Without a factor all five take
  // part, so with s1 and s3 healthy one is primary, the other a secondary, and s2, s4 and s5
  // become targets. The counts of the third case are not read, because the split varies there and
  // the loop checks it separately.
  const std::vector<Case> cases = {
      {"factor 1", {{"vs", 1}}, kAll, 0, 0},
      {"factor 3", {{"vs", 3}}, kAll, 2, 0},
      {"factor 3, unhealthy nodes", {{"vs", 3}}, {"s1", "s2"}, 0, 0},
      {"no factor", {}, kAll, 4, 0},
      {"no factor, unhealthy nodes", {}, {"s1", "s3"}, 1, 3},
  };
  std::set<Storages> chosen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Healthy(c.healthy, c.factors);
    for (int i = 0; i < 30; ++i) {
      // The same path can be routed again and again because routing stores no repository under it;
      // otherwise the second pass would fail with "repository already exists".
      auto route = router_->RouteRepositoryCreation(ctx_, "vs", "new.git", "");
      ASSERT_TRUE(route) << route.error().Message();
      EXPECT_THAT(c.healthy, ::testing::Contains(route->Primary.Storage));
      Storages taking = Names(route->Secondaries);
      taking.insert(taking.end(), route->ReplicationTargets.begin(), route->ReplicationTargets.end());
      std::set<std::string> distinct(taking.begin(), taking.end());
      // Secondaries and targets are checked as one list, so a storage may not turn up twice in it,
      // in both roles, or beside itself as the primary.
      EXPECT_EQ(distinct.size(), taking.size());
      EXPECT_FALSE(distinct.contains(route->Primary.Storage));
      if (c.name == "factor 3, unhealthy nodes") {
        // Two of the four others, whichever are healthy secondaries.
        EXPECT_EQ(taking.size(), 2u);
        for (const RouterNode& s : route->Secondaries) EXPECT_THAT(c.healthy, ::testing::Contains(s.Storage));
        for (const std::string& t : route->ReplicationTargets) EXPECT_THAT(c.healthy, ::testing::Not(::testing::Contains(t)));
        continue;
      }
      EXPECT_EQ(route->Secondaries.size(), c.secondaries);
      EXPECT_EQ(route->ReplicationTargets.size(), c.targets);
      if (c.name == "factor 3") chosen.insert(Names(route->Secondaries));
    }
  }
  // The two are drawn at random, not always the same.
  EXPECT_GT(chosen.size(), 1u);
}

TEST_F(PerRepositoryRouterTest, CreationPathsAndConflicts) {
  Repository(7, "taken.git", {"s1"}, {});
  auto taken = router_->RouteRepositoryCreation(ctx_, "vs", "taken.git", "");
  EXPECT_EQ(taken.error().Message(), "reserve repository id: repository already exists");
  EXPECT_TRUE(Is(taken.error(), datastore::ErrRepositoryAlreadyExists));

  // The name has 4 + 60 = 64 hex digits, and its first four repeat the directories ab and cd. The
  // name "x" below does not have this form, so the "@pools/" prefix alone does not lead to a pool
  // path.
  const std::string pool = "@pools/ab/cd/abcd" + std::string(60, 'e') + ".git";
  auto pooled = router_->RouteRepositoryCreation(ctx_, "vs", pool, "");
  auto plain = router_->RouteRepositoryCreation(ctx_, "vs", "@pools/ab/cd/x.git", "");
  ASSERT_TRUE(pooled && plain);
  EXPECT_EQ(pooled->ReplicaPath, storages::DerivePoolPath(pooled->RepositoryID));
  EXPECT_TRUE(pooled->ReplicaPath.starts_with("@cluster/pools/"));
  EXPECT_EQ(plain->ReplicaPath, storages::DeriveReplicaPath(plain->RepositoryID));
  EXPECT_TRUE(plain->ReplicaPath.starts_with("@cluster/repositories/"));
  EXPECT_NE(pooled->RepositoryID, plain->RepositoryID);
}

TEST_F(PerRepositoryRouterTest, CreationBesideAnAdditionalRepository) {
  // The source: primary s2; s1 current; s3 current but unhealthy; s4
  // outdated; s5 current but unassigned.
  Repository(1, "source.git", {"s2", "s1", "s3", "s5"}, {"s4"}, {"s1", "s2", "s3", "s4"});
  // A factor of 1 would allow the primary alone. The route below still has a secondary and two
  // targets, so beside an additional repository its assignments decide and the factor is not
  // applied.
  Healthy({"s1", "s2", "s4", "s5"}, {{"vs", 1}});
  auto route = router_->RouteRepositoryCreation(ctx_, "vs", "fork.git", "source.git");
  ASSERT_TRUE(route) << route.error().Message();
  // pg_ still answers s1, so s2 can come only from the primary stored with the source repository.
  EXPECT_EQ(route->Primary.Storage, "s2");
  EXPECT_EQ(route->AdditionalReplicaPath, "replica-source.git");
  EXPECT_THAT(Names(route->Secondaries), ElementsAre("s1"));
  EXPECT_THAT(route->ReplicationTargets, UnorderedElementsAre("s3", "s4"));

  // s1 is healthy and holds the latest generation, but the new repository must share the source's
  // primary, so the route fails instead of moving to s1.
  Healthy({"s1", "s4"});
  EXPECT_TRUE(Is(router_->RouteRepositoryCreation(ctx_, "vs", "fork.git", "source.git").error(),
                 nodes::ErrPrimaryNotHealthy));
  auto missing = router_->RouteRepositoryCreation(ctx_, "vs", "fork.git", "missing.git");
  ASSERT_NE(As<additionalRepositoryNotFoundError>(missing.error()), nullptr);
  // No prefix here, unlike the same error from RouteRepositoryMutator.
  EXPECT_EQ(missing.error().Message(), "additional repository not found");
}

TEST_F(PerRepositoryRouterTest, Maintenance) {
  // s4 is assigned without a replica record, s5 has a record but is not
  // assigned; s3 will be unhealthy.
  Repository(1, "r.git", {"s1", "s2"}, {"s3", "s5"}, {"s1", "s2", "s3", "s4"});
  Healthy(kAll);
  auto route = router_->RouteRepositoryMaintenance(ctx_, "vs", "r.git");
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->RepositoryID, 1);
  EXPECT_EQ(route->ReplicaPath, "replica-r.git");
  // s3 is included although it is outdated: maintenance asks for health, an assignment and a
  // replica record, not for the latest generation.
  EXPECT_THAT(Names(route->Nodes), UnorderedElementsAre("s1", "s2", "s3"));

  Healthy({"s1", "s4", "s5"});
  EXPECT_THAT(Names(router_->RouteRepositoryMaintenance(ctx_, "vs", "r.git")->Nodes), ElementsAre("s1"));
  // Two nodes are healthy, but s4 has no record and s5 no assignment. An empty selection is
  // reported with the same error as a virtual storage without healthy nodes.
  Healthy({"s4", "s5"});
  EXPECT_TRUE(Is(router_->RouteRepositoryMaintenance(ctx_, "vs", "r.git").error(), ErrNoHealthyNodes));
  EXPECT_EQ(router_->RouteRepositoryMaintenance(ctx_, "vs", "missing.git").error().Message(),
            "getting repository metadata: repository not found");
}

TEST(RouteLogFieldsTest, RecordedUnderRoute) {
  auto conn = *rpc::ClientConn::Dial("unix:/nonexistent/s1");
  const RouterNode s1{"s1", conn}, s2{"s2", conn};
  struct Case {
    std::function<void(const Context&)> add;
    Value want;
  };
  // The primary is logged as a whole record, with its connection shown as an empty one, while
  // secondaries are logged by storage name.
  const Value primary = Value::Record{{"Storage", "s1"}, {"Connection", Value::Record{}}};
  const std::vector<Case> cases = {
      {[&](const Context& ctx) { s1.addLogFields(ctx); }, Value::Record{{"storage", "s1"}}},
      {[&](const Context& ctx) { RepositoryAccessorRoute{"p", s2}.addLogFields(ctx); },
       Value::Record{{"replica_path", "p"}, {"storage", "s2"}}},
      {[&](const Context& ctx) { StorageMutatorRoute{s1, {s2}}.addLogFields(ctx); },
       Value::Record{{"primary", primary}, {"secondaries", Value::List{"s2"}}}},
      {[&](const Context& ctx) { RepositoryMutatorRoute{3, "p", "a", s1, {s2}, {"s3"}}.addLogFields(ctx); },
       Value::Record{{"repository_id", 3},
                     {"replica_path", "p"},
                     {"additional_replica_path", "a"},
                     {"primary", primary},
                     {"secondaries", Value::List{"s2"}},
                     {"replication_targets", Value::List{"s3"}}}},
      {[&](const Context& ctx) { RepositoryMaintenanceRoute{3, "p", {s1, s2}}.addLogFields(ctx); },
       Value::Record{{"repository_id", 3}, {"replica_path", "p"}, {"storages", Value::List{"s1", "s2"}}}},
  };
  for (const Case& c : cases) {
    // A new context for each case keeps the fields of one route from being seen in the next.
    const Context ctx = log::InitContextCustomFields(Context::Background());
    c.add(ctx);
    const log::Fields fields = log::CustomFieldsFromContext(ctx)->Fields();
    ASSERT_TRUE(fields.contains("route"));
    EXPECT_EQ(fields.at("route"), c.want);
  }
  // Without the call's fields nothing happens.
  s1.addLogFields(Context::Background());
}

}  // namespace
}  // namespace ostrel::kestrane
