// The coordinator's director over the per-repository router and a real
// database: what it answers for each kind of call, before any node is
// contacted.
#include "internal/kestrane/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <set>

#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/datastore/assignment_store.h"
#include "internal/kestrane/kestranetest/director.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/kestrane/per_repository_router.h"
#include "internal/log/custom_fields.h"
#include "objectpool.pb.h"
#include "partition.pb.h"
#include "ref.pb.h"
#include "remote.pb.h"
#include "repository.pb.h"
#include "internal.pb.h"
#include "hook.pb.h"

namespace ostrel::kestrane {
namespace {

using ::testing::ElementsAre;
using Storages = std::vector<std::string>;

// The same list configures the repository store, the assignment store, the health checker and the
// nodes. No storage is unhealthy or unassigned, so what differs between them in these tests is the
// generation they hold and which one is primary.
const Storages kStorages = {"s1", "s2", "s3"};

using kestranetest::BytesPeeker;
using kestranetest::FixedPrimary;
using kestranetest::Repo;

// The ref is fixed because the tests look only at how the repository is routed and rewritten.
// Empty strings still give a request with its repository set, unlike a default RefExistsRequest.
RefExistsRequest RefExists(const std::string& storage, const std::string& path) {
  RefExistsRequest req;
  *req.mutable_repository() = Repo(storage, path);
  req.set_ref("refs/heads/main");
  return req;
}

// A coordinator over a real database and nodes that are not contacted. Its replication queue,
// pending-transaction store and transaction manager are null, so the tests keep to accessors,
// maintenance calls and calls that are refused. A test that routes a mutator successfully has to
// supply them first.
class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest()
      : db_(database_.Open()),
        rs_(datastore::NewPostgresRepositoryStore(db_, {{"vs", kStorages}})),
        pg_(std::make_shared<FixedPrimary>()) {
    // Fills conns_ as well as the configuration, so it has to run before the router is built from
    // conns_. StorageOf later searches the same connections.
    conf_.virtual_storages = {kestranetest::UnreachableNodes("vs", kStorages, "token", conns_)};
    auto ag = std::make_shared<datastore::AssignmentStore>(db_, datastore::ConfiguredStorages{{"vs", kStorages}});
    // Replicas are picked at random, which is why the tests of reads repeat their call instead of
    // checking one answer.
    auto router = NewPerRepositoryRouter(
        conns_, pg_, std::make_shared<nodes::StaticHealthChecker>(std::map<std::string, Storages>{{"vs", kStorages}}),
        nodes::NewLockedRandom(), rs_, ag, rs_, {});
    coordinator_ = NewCoordinator(log::Logger(), nullptr, rs_, nullptr, router, nullptr, conf_,
                                  protoregistry::OstrelProtoPreregistered());
    // s1 and s2 hold the latest generation, s3 an older one.
    EXPECT_FALSE(rs_->CreateRepository(ctx_, 1, "vs", "r.git", "@cluster/r", "s1", {"s2", "s3"}, {}, true, false));
    // Naming only s1 and s2 is what leaves s3 behind. An Error is true when it holds a failure, so
    // EXPECT_FALSE asserts success here, whereas a Result is true on success.
    EXPECT_FALSE(rs_->IncrementGeneration(ctx_, 1, "s1", {"s2"}));
  }
  // The body runs before the members are destroyed, so the handle is closed while database_ still
  // exists. The stores were given the same handle, so dropping db_ alone would not end its use.
  ~CoordinatorTest() override { db_->Close(); }

  // The peeker lives only for this call. What the tests read from the answer afterwards, such as a
  // destination's Msg, must therefore not depend on it.
  Result<proxy::StreamParameters> Direct(const Context& ctx, const std::string& method,
                                         const google::protobuf::Message& req) {
    BytesPeeker peeker(req);
    return coordinator_->StreamDirector(ctx, method, peeker);
  }

  // The storage and relative path a destination's first message names.
  template <typename Req>
  std::pair<std::string, std::string> Target(const proxy::Destination& d) {
    // Req has to be the request type of the method that was directed, and it needs a repository
    // field. A failed parse is reported but does not stop the test.
    Req req;
    EXPECT_TRUE(req.ParseFromString(*d.Msg));
    return {req.repository().storage_name(), req.repository().relative_path()};
  }

  // Finds the storage by the connection, not by the message, so that a test can compare the two
  // and catch a message rewritten for one node but sent to another. An unknown connection gives
  // the empty string, which equals no storage name.
  std::string StorageOf(const proxy::Destination& d) {
    for (const auto& [storage, conn] : conns_["vs"]) {
      if (conn == d.Conn) return storage;
    }
    return "";
  }

  // The order matters: members are initialised as declared, db_ is opened from database_, and rs_
  // is built on db_.
  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<datastore::PostgresRepositoryStore> rs_;
  std::shared_ptr<FixedPrimary> pg_;
  nodes::Connections conns_;
  config::Config conf_;
  std::shared_ptr<Coordinator> coordinator_;
  Context ctx_ = Context::Background();
};

TEST(TransactionRPCsTest, TableMatchesTheSchema) {
  const protoregistry::Registry& registry = protoregistry::OstrelProtoPreregistered();
  const auto& table = transactionRPCs();
  // The size is pinned, so adding or removing a transactional mutator means changing this number
  // too.
  EXPECT_EQ(table.size(), 44u);
  EXPECT_FALSE(checkTransactionRPCs(registry, table));
  EXPECT_FALSE(table.at("/ostrel.ObjectPoolService/CreateObjectPool")(Context()));
  EXPECT_TRUE(table.at("/ostrel.RepositoryService/WriteRef")(Context()));
  EXPECT_EQ(postReceiveHookRPCs().size(), 16u);
  // The hook's methods must be a subset of the transaction table.
  for (const std::string& m : postReceiveHookRPCs()) EXPECT_TRUE(table.contains(m)) << m;

  // Checks a copy of the table with one more key. The method must not be in the table already, as
  // emplace would then change nothing. The condition is null and would throw if called, so these
  // cases rely on the check looking at keys only.
  auto with = [&](const std::string& method) {
    auto t = table;
    t.emplace(method, nullptr);
    return checkTransactionRPCs(registry, t).Message();
  };
  auto without = table;
  without.erase("/ostrel.RefService/DeleteRefs");
  EXPECT_EQ(checkTransactionRPCs(registry, without).Message(),
            "transactional RPCs miss repository-scoped mutator \"/ostrel.RefService/DeleteRefs\"");
  EXPECT_EQ(with("/ostrel.RefService/Nope"),
            "transactional RPC not a registered method: \"full method name not found: /ostrel.RefService/Nope\"");
  // This method is repository-scoped but an accessor, while the next one is a mutator but
  // storage-scoped. Each breaks a single rule, so each error message is tied to its own check.
  EXPECT_EQ(with("/ostrel.RefService/RefExists"), "transactional RPC is not a mutator: \"/ostrel.RefService/RefExists\"");
  EXPECT_EQ(with("/ostrel.InternalOstrel/StorePoolMetadata"),
            "transactional RPC is not repository-scoped: \"/ostrel.InternalOstrel/StorePoolMetadata\"");
}

// Runs calls that the director must refuse and compares the status code, the message and the
// error's metadata, which clients and logs can depend on.
TEST_F(CoordinatorTest, Refusals) {
  BackupPartitionRequest partition;
  partition.set_storage_name("vs");
  partition.set_partition_id("1");
  FindRemoteRepositoryRequest remote;
  remote.set_remote("https://example.com/x.git");
  FindRemoteRepositoryRequest remoteUnknown = remote;
  remoteUnknown.set_storage_name("other");
  StorePoolMetadataRequest pools;
  pools.set_storage_name("vs");
  SignalPostReceiveReadyRequest signal;
  signal.set_storage_name("vs");
  WriteRefRequest write;
  *write.mutable_repository() = Repo("vs", "missing.git");

  // The request is only pointed to, so the messages above have to outlive the cases. Metadata
  // lists the keys that must be present with these values; further keys on the error are not
  // noticed.
  struct Case {
    std::string name, method;
    const google::protobuf::Message* req;
    codes::Code code;
    std::string message;
    std::map<std::string, Value> metadata;
  };
  // The first request has no repository at all, while noStorage and noPath have one with an empty
  // field. The director tells the three apart by message.
  const RefExistsRequest none, noStorage = RefExists("", "r.git"), noPath = RefExists("vs", ""),
                               unknownVS = RefExists("other", "r.git"), unrecorded = RefExists("vs", "missing.git");
  const std::vector<Case> cases = {
      {"no repository", "/ostrel.RefService/RefExists", &none, codes::InvalidArgument, "repository not set", {}},
      {"empty storage", "/ostrel.RefService/RefExists", &noStorage, codes::InvalidArgument, "storage name not set", {}},
      {"empty path", "/ostrel.RefService/RefExists", &noPath, codes::InvalidArgument, "repository path not set", {}},
      {"unknown virtual storage", "/ostrel.RefService/RefExists", &unknownVS, codes::InvalidArgument,
       "storage name not found", {{"storage_name", "other"}}},
      {"unrecorded repository", "/ostrel.RefService/RefExists", &unrecorded, codes::NotFound, "repository not found",
       {{"storage_name", "vs"}, {"relative_path", "missing.git"}}},
      {"partition scope", "/ostrel.PartitionService/BackupPartition", &partition, codes::Internal,
       "rpc with undefined scope \"partition\"", {}},
      {"unknown method", "/ostrel.RefService/Nope", &none, codes::Unknown,
       "full method name not found: /ostrel.RefService/Nope", {}},
      // An empty string field is not set, so the registry finds none.
      {"storage scope without storage", "/ostrel.RemoteService/FindRemoteRepository", &remote, codes::InvalidArgument,
       "storage scoped: target storage field not found", {}},
      {"storage scope, unknown virtual storage", "/ostrel.RemoteService/FindRemoteRepository", &remoteUnknown,
       codes::InvalidArgument, "virtual storage does not exist", {}},
      {"storage-scoped mutator", "/ostrel.InternalOstrel/StorePoolMetadata", &pools, codes::Internal,
       "mutator storage scoped: get shard \"vs\": RouteStorageMutator is not implemented on PerRepositoryRouter", {}},
      {"post-receive signal", "/ostrel.HookService/SignalPostReceiveReady", &signal, codes::PermissionDenied,
       "SignalPostReceiveReady is not proxied to nodes", {}},
      {"mutator of an unrecorded repository", "/ostrel.RepositoryService/WriteRef", &write, codes::NotFound,
       "repository not found", {{"storage_name", "vs"}, {"relative_path", "missing.git"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = Direct(ctx_, c.method, *c.req);
    // Stops the test at the first call that is routed after all, because error() is only
    // meaningful on a failed Result.
    ASSERT_FALSE(params);
    const status::Status st = status::Convert(params.error());
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.message(), c.message);
    for (const auto& [key, value] : c.metadata) EXPECT_EQ(structerr::ExtractMetadata(params.error())[key], value) << key;
  }
}

TEST_F(CoordinatorTest, AccessorsReadFromAnUpToDateReplica) {
  // One entry for each rule of the metadata filter: a credential, a transport key, a key the
  // router sets itself, transaction metadata, a feature flag set by the client, and an ordinary
  // key that must pass. The custom fields are attached here so that the director has somewhere to
  // record the route.
  const Context ctx = log::InitContextCustomFields(metadata::NewIncomingContext(
      ctx_, metadata::MD::Pairs({"authorization", "Bearer client-secret", "user-agent", "client/1.0",
                                 "virtual_storage", "spoofed", "ostrel-reference-transaction", "e30=",
                                 featureflag::GPGSigning.MetadataKey(), "false", "correlation_id", "abc"})));
  auto& reads = metrics::ReadDistribution();
  std::set<std::string> seen;
  // Forty draws make a missed replica very unlikely: with an even choice between s1 and s2, the
  // chance of seeing only one is 2 × (1/2)^40, or about 2 in a trillion.
  for (int i = 0; i < 40; ++i) {
    auto params = Direct(ctx, "/ostrel.RefService/RefExists", RefExists("vs", "r.git"));
    ASSERT_TRUE(params) << params.error().Message();
    EXPECT_TRUE(params->Secondaries().empty());
    const proxy::Destination& d = params->Primary();
    const std::string storage = StorageOf(d);
    seen.insert(storage);
    // The node gets its own storage name and the replica path, in place of "vs" and "r.git".
    EXPECT_EQ(Target<RefExistsRequest>(d), std::make_pair(storage, std::string("@cluster/r")));
    EXPECT_EQ(params->RequestFinalizer(), Error());
  }
  // s3 is healthy and assigned but a generation behind, so an ordinary read must not reach it.
  EXPECT_EQ(seen, (std::set<std::string>{"s1", "s2"}));
  double counted = 0;
  for (const std::string s : {"s1", "s2", "s3"}) {
    counted += reads.Add({{"virtual_storage", "vs"}, {"storage", s}}).Value();
  }
  // The counter is not owned by this fixture and may already hold reads from other tests, so only
  // a lower bound can be checked.
  EXPECT_GE(counted, 40);

  auto params = Direct(ctx, "/ostrel.RefService/RefExists", RefExists("vs", "r.git"));
  ASSERT_TRUE(params);
  // The metadata for the node travels on the destination's own context, not on the one passed to
  // the director.
  const metadata::MD* md = metadata::FromOutgoingContext(params->Primary().Ctx);
  ASSERT_NE(md, nullptr);
  // A single value also proves that the client's "spoofed" was replaced and not merely joined by
  // the router's.
  EXPECT_THAT(md->Get("virtual_storage"), ElementsAre("vs"));
  EXPECT_THAT(md->Get("correlation_id"), ElementsAre("abc"));
  EXPECT_TRUE(md->Get("authorization").empty());
  EXPECT_TRUE(md->Get("user-agent").empty());
  EXPECT_TRUE(md->Get("ostrel-reference-transaction").empty());
  for (const auto& flag : featureflag::DefinedFlags()) {
    // The client's "false" for GPGSigning is kept, and flags it did not send arrive at their
    // defaults, so a node sees a value for each defined flag.
    const std::string want = flag == featureflag::GPGSigning ? "false" : (flag.OnByDefault ? "true" : "false");
    EXPECT_THAT(md->Get(flag.MetadataKey()), ElementsAre(want)) << flag.Name;
  }
  // Read from the context the test passed in: the director adds to the fields object that this
  // context already carries.
  const log::Fields fields = log::CustomFieldsFromContext(ctx)->Fields();
  EXPECT_EQ(fields.at("virtual_storage"), Value("vs"));
  EXPECT_EQ(fields.at("relative_path"), Value("r.git"));
  ASSERT_TRUE(fields.contains("route"));
  EXPECT_EQ(*fields.at("route").Find("replica_path"), Value("@cluster/r"));
}

TEST_F(CoordinatorTest, ForcedReadsGoToThePrimary) {
  pg_->primary = "s3";  // outdated: only a forced read reaches it
  struct Case {
    std::string name, method;
    std::vector<std::string> policy;
    bool primary;
  };
  RepositorySizeRequest size;
  *size.mutable_repository() = Repo("vs", "r.git");
  // A read is forced either by its method, as with RepositorySize, or by the policy metadata. The
  // policy must match exactly, including case, and only its first value counts: {"other",
  // "primary-only"} is not forced.
  const std::vector<Case> cases = {
      {"RepositorySize", "/ostrel.RepositoryService/RepositorySize", {}, true},
      {"primary-only", "/ostrel.RefService/RefExists", {"primary-only"}, true},
      {"Primary-Only", "/ostrel.RefService/RefExists", {"Primary-Only"}, false},
      {"second value", "/ostrel.RefService/RefExists", {"other", "primary-only"}, false},
      {"none", "/ostrel.RefService/RefExists", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metadata::MD md;
    // Append keeps the values in order under one key, which the "second value" case depends on.
    for (const auto& v : c.policy) md.Append("ostrel-route-repository-accessor-policy", v);
    const Context ctx = metadata::NewIncomingContext(ctx_, md);
    const RefExistsRequest exists = RefExists("vs", "r.git");
    const google::protobuf::Message* req = c.method.ends_with("RepositorySize")
                                               ? static_cast<const google::protobuf::Message*>(&size)
                                               : &exists;
    // Unforced reads may go to s1 or s2 but not s3, and forced ones only to s3, so each repetition
    // must give the same answer.
    for (int i = 0; i < 15; ++i) {
      auto params = Direct(ctx, c.method, *req);
      ASSERT_TRUE(params) << params.error().Message();
      EXPECT_EQ(StorageOf(params->Primary()) == "s3", c.primary);
    }
  }
}

TEST_F(CoordinatorTest, MaintenanceRunsEverywhereAndReportsTheFirstFailure) {
  OptimizeRepositoryRequest req;
  *req.mutable_repository() = Repo("vs", "r.git");
  auto params = Direct(ctx_, "/ostrel.RepositoryService/OptimizeRepository", req);
  ASSERT_TRUE(params) << params.error().Message();
  // The primary comes first and the secondaries follow in route order, which the indexes used
  // below rely on. The pointers are valid only while params lives.
  std::vector<const proxy::Destination*> all = {&params->Primary()};
  for (const auto& d : params->Secondaries()) all.push_back(&d);
  // Maintenance includes the outdated s3, unlike ordinary reads.
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> order;
  for (const auto* d : all) {
    order.push_back(StorageOf(*d));
    EXPECT_EQ(Target<OptimizeRepositoryRequest>(*d).first, order.back());
    EXPECT_NE(metadata::FromOutgoingContext(d->Ctx), nullptr);
  }
  EXPECT_THAT(order, ::testing::UnorderedElementsAre("s1", "s2", "s3"));
  // Run here before any failure, and again at the end. The finaliser looks at the recorded errors
  // when it is called, so the later failures still change its answer.
  EXPECT_EQ(params->RequestFinalizer(), Error());
  // The third fails first, then the second: the second's error is the
  // call's, as it comes first in route order. Each handler hides its
  // failure from the proxy.
  const Error second = NewError("second failed"), third = NewError("third failed");
  EXPECT_EQ(all[2]->ErrHandler(third), Error());
  EXPECT_EQ(all[1]->ErrHandler(second), Error());
  EXPECT_EQ(params->RequestFinalizer(), second);
}

TEST(RewrittenRepositoryMessageTest, RewritesTargetAndAdditionalRepositories) {
  const protoregistry::Registry& registry = protoregistry::OstrelProtoPreregistered();
  // This method's request names both a target and an additional repository, so both rewrites can
  // be seen in one message.
  auto mi = registry.LookupMethod("/ostrel.ObjectPoolService/LinkRepositoryToObjectPool");
  ASSERT_TRUE(mi);
  LinkRepositoryToObjectPoolRequest req;
  *req.mutable_repository() = Repo("vs", "r.git");
  *req.mutable_object_pool()->mutable_repository() = Repo("vs", "pool.git");
  // Both repositories start on "vs" and end on s2, each at its own replica path. The request
  // itself must stay unchanged, since the director rewrites the same message once for each node.
  auto bytes = rewrittenRepositoryMessage(*mi, req, "s2", "@cluster/r", "@cluster/pool");
  ASSERT_TRUE(bytes) << bytes.error().Message();
  LinkRepositoryToObjectPoolRequest got;
  ASSERT_TRUE(got.ParseFromString(*bytes));
  EXPECT_EQ(got.repository().storage_name(), "s2");
  EXPECT_EQ(got.repository().relative_path(), "@cluster/r");
  EXPECT_EQ(got.object_pool().repository().storage_name(), "s2");
  EXPECT_EQ(got.object_pool().repository().relative_path(), "@cluster/pool");
  EXPECT_EQ(req.repository().storage_name(), "vs");  // the original stays

  // One storage name is written into both repositories, so a request that places them on "vs" and
  // "other" cannot be expressed for a node and is refused.
  req.mutable_object_pool()->mutable_repository()->set_storage_name("other");
  auto refused = rewrittenRepositoryMessage(*mi, req, "s2", "@cluster/r", "@cluster/pool");
  ASSERT_FALSE(refused);
  const status::Status st = status::Convert(refused.error());
  EXPECT_EQ(st.code(), codes::InvalidArgument);
  EXPECT_EQ(st.message(),
            "resolving additional repository on different storage than target repository is not supported");
}

TEST(StreamParametersMetadataTest, TransactionMetadataOnlyForTransactionalCalls) {
  const metadata::MD in = metadata::MD::Pairs({"ostrel-reference-transaction", "e30=", "x-custom", "1"});
  EXPECT_TRUE(streamParametersMetadata(in, false).Get("ostrel-reference-transaction").empty());
  EXPECT_THAT(streamParametersMetadata(in, true).Get("ostrel-reference-transaction"), ElementsAre("e30="));
  // The ordinary key passes even when the transaction metadata is dropped, so the filter removes
  // chosen keys and does not start from an empty set.
  EXPECT_THAT(streamParametersMetadata(in, false).Get("x-custom"), ElementsAre("1"));
}

}  // namespace
}  // namespace ostrel::kestrane
