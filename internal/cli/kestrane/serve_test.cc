// The router end to end: a running router before three real servers and a
// real database, reached by Git over SSH and smart HTTP and by RPC clients.
// Repositories are recorded through the store and created on every server
// directly, so that reads are tested apart from the router's writes.
#include "internal/cli/kestrane/serve.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <auth/auth.h>
#include "corvik/monitoring/registry.h"
#include "grpc/health/v1/health.ostrel.h"
#include "hook.ostrel.h"
#include "internal/base/chan.h"
#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/cli/kestrane/clustertest/clustertest.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/net.h"
#include "internal/testhelper/ostrel/handled.h"
#include "internal/testhelper/tls.h"
#include "ssh.ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"
#include "partition.ostrel.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::cli::kestrane {
namespace {

namespace k = ::ostrel::kestrane;
using ::testing::HasSubstr;
using ::testing::Not;
using testhelper::Handled;
using clustertest::kNodeToken;
using clustertest::kRouterToken;
using clustertest::kVirtualStorage;  // the name the test front ends use
using testhelper::GitOutput;

// This reads the router's counter straight from the metrics registry of the test process. The
// counter only grows, so a caller takes a value before and after its calls and compares the
// difference.
double ReadDistribution(const std::string& storage) {
  return k::metrics::ReadDistribution().Add({{"virtual_storage", kVirtualStorage}, {"storage", storage}}).Value();
}

// Puts a router in front of three servers, with one record store behind it. Tests prepare
// repositories with Repository, call the router with the request that Exists builds, and then ask
// the servers how many calls they handled. Routing is thus judged by where a call arrived, not by
// the answer alone. In the server list, index 0 is ostrel-1, the recorded primary, and index 2 is
// ostrel-3.
class RouterTest : public clustertest::ClusterTest {
 protected:
  // The servers start before the router that talks to them. A fatal assertion inside a helper
  // returns only from that helper, so the wrapper is what makes SetUp stop when the router fails
  // to start. Configure is virtual and reached from here rather than from a constructor, so a
  // derived fixture's override takes effect.
  void SetUp() override {
    StartCluster({.count = 3});
    ASSERT_NO_FATAL_FAILURE(StartRouter(""));
  }

  // May be called again within a test, as HealthNeedsNoToken does to get a router that asks for a
  // token. An empty token is what SetUp uses.
  void StartRouter(const std::string& token) {
    k::config::Config cfg = RouterConfig();
    // The counter gives each router a socket path of its own: kestrane-0.sock for the one from
    // SetUp, kestrane-1.sock for a second one in the same test.
    cfg.socket_path = dir_.Join("kestrane-" + std::to_string(routers_++) + ".sock");
    cfg.auth.token = token;
    // Runs after the socket and token are set, so a fixture can replace them, but before the
    // verification interval is cleared, so a fixture cannot turn that back on from here.
    Configure(cfg);
    // Nor the verifier, which would drop the records of replicas made by hand.
    cfg.background_verification.verification_interval = Duration{};
    // The qualified name is needed: the one-argument StartRouter of this class hides the base
    // class's function of the same name.
    ClusterTest::StartRouter(cfg, /*background=*/false);
  }

  // What a fixture changes in the router's configuration.
  virtual void Configure(k::config::Config&) {}

  // A repository with two commits on every server at relativePath, recorded
  // with ostrel-1 as its primary and every replica up to date. Its HEAD.
  std::string Repository(int64_t id, const std::string& relativePath, const std::string& hash = "sha1") {
    // The work tree stays in place after this method returns. RouterGitTest opens "work-1" again
    // to add a commit, so the naming scheme is relied on outside this method.
    const std::string work = dir_.Mkdir("work-" + std::to_string(id));
    clustertest::InitWorkTree(work, hash);
    // The text serves as both file content and commit message. It differs between the two rounds,
    // so the second commit has a change to record.
    for (const std::string text : {"one\n", "two\n"}) clustertest::CommitFile(work, "a.txt", text, text);
    // The servers get clones of one work tree, so they hold the same commits and refs, and a read
    // gives the same answer wherever it lands.
    for (size_t i = 0; i < nodes_->size(); ++i) {
      GitOutput({"clone", "--quiet", "--bare", work, filepath::Join((*nodes_)[i].storage(), relativePath)});
    }
    // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the call
    // succeeded. The relative path is passed a second time as the replica path, which makes the
    // record point at the directories cloned above.
    EXPECT_FALSE(rs_->CreateRepository(Context(), id, kVirtualStorage, relativePath, relativePath, "ostrel-1",
                                       {"ostrel-2", "ostrel-3"}, {}, true, false));
    return GitOutput({"-C", work, "rev-parse", "HEAD"});
  }

  // Names the virtual storage, never a server, so the choice of replica is left to the router. The
  // branch is the one the work tree commits to; a replica made by Repository answers true.
  RefExistsRequest Exists(const std::string& path) const {
    RefExistsRequest req;
    req.mutable_repository()->set_storage_name(kVirtualStorage);
    req.mutable_repository()->set_relative_path(path);
    req.set_ref("refs/heads/main");
    return req;
  }

  int routers_ = 0;
};

// Checks the choice of replica in three stages: all replicas current, one outdated, one stopped.
// The stages build on each other, and the last needs the generation restored first, or ostrel-3
// would be avoided for being outdated rather than for being gone.
TEST_F(RouterTest, ReadsSpreadOverUpToDateHealthyReplicas) {
  Repository(1, "repo.git");
  auto client = NewRefServiceClient(Dial());
  std::map<std::string, double> handledBefore, readsBefore;
  // Both counts may already be above zero, so the values before the reads are kept by storage name
  // and subtracted below.
  for (size_t i = 0; i < 3; ++i) {
    const std::string s = (*nodes_)[i].storageName();
    handledBefore[s] = Handled((*nodes_)[i], "RefExists");
    readsBefore[s] = ReadDistribution(s);
  }
  // An even spread gives 100 reads to each server. The floor of 60 leaves room for chance: with
  // uniform random picks the standard deviation is about 8, so 60 lies almost five deviations
  // below the mean.
  for (int i = 0; i < 300; ++i) {
    auto resp = client.RefExists(Context(), Exists("repo.git"));
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_TRUE(resp->value());
  }
  double total = 0;
  for (size_t i = 0; i < 3; ++i) {
    const std::string s = (*nodes_)[i].storageName();
    const double handled = Handled((*nodes_)[i], "RefExists") - handledBefore[s];
    EXPECT_GE(handled, 60) << s;
    // Compares two independent counts, the calls the server handled and the reads the router says
    // it sent there. They differ if the router counts a choice it did not carry out, or the
    // reverse.
    EXPECT_EQ(handled, ReadDistribution(s) - readsBefore[s]) << s;
    total += handled;
  }
  EXPECT_EQ(total, 300);

  // An outdated replica gets no read.
  ASSERT_FALSE(rs_->IncrementGeneration(Context(), 1, "ostrel-1", {"ostrel-2"}));
  // The increment names ostrel-1 and ostrel-2, which leaves ostrel-3 one generation behind. Its
  // count must now stand still over the next 60 reads.
  const double outdated = Handled((*nodes_)[2], "RefExists");
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(client.RefExists(Context(), Exists("repo.git")));
  EXPECT_EQ(Handled((*nodes_)[2], "RefExists"), outdated);

  // A stopped one neither, once the health checks have seen it go.
  ASSERT_FALSE(rs_->SetGeneration(Context(), 1, "ostrel-3", "repo.git", 1));
  (*nodes_)[2].Kill();
  // The kill is noticed only by the periodic health checks, so the test polls the database, for 30
  // seconds at most, instead of sleeping for a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // bool_and over no rows gives NULL, which COALESCE turns into false, so a missing row means
  // waiting on rather than success. As an aggregate the query returns exactly one row, so the Scan
  // has something to read in either case.
  for (;;) {
    // The last check of the server failed once it was last seen before it.
    auto row = db_->QueryRowContext(Context(),
                                    "SELECT COALESCE(bool_and(last_seen_active_at < last_contact_attempt_at), false) "
                                    "FROM node_status WHERE node_name = 'ostrel-3'",
                                    {});
    bool gone = false;
    ASSERT_FALSE(row.Scan(&gone));
    // Tested before the deadline, so a check that succeeds on the last round still counts.
    if (gone) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the health checks did not see the server go";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each call must succeed, since one sent to the stopped server would fail. If that server were
  // still among three equal choices, 60 reads would miss it with a chance of (2/3)^60, far below
  // one in a billion.
  for (int i = 0; i < 60; ++i) {
    auto resp = client.RefExists(Context(), Exists("repo.git"));
    ASSERT_TRUE(resp) << resp.error().Message();
  }
}

// The router under the legacy election strategies, which the
// configuration must allow explicitly.
class LegacyRouterTest : public RouterTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Called from SetUp while the router's configuration is being built. With checks 100 ms apart,
  // the three passes a node needs take a few tenths of a second, which keeps the wait in the test
  // short.
  void Configure(k::config::Config& cfg) override {
    cfg.allow_legacy_electors = true;
    cfg.failover.election_strategy = GetParam();
    cfg.failover.bootstrap_interval = Duration(0);
    cfg.failover.monitor_interval = 100 * kMillisecond;
  }
};

// First checks what the router logged when SetUp started it, then waits for healthy nodes, and
// then checks both routing rules: reads avoid an outdated replica, and the policy header forces
// them to the primary.
TEST_P(LegacyRouterTest, RoutesThroughTheNodeManager) {
  auto deprecated = capture_->WithMessage("Deprecated election strategy in use");
  ASSERT_EQ(deprecated.size(), 1u);
  EXPECT_EQ(deprecated[0]["election_strategy"], GetParam());
  // Exactly one line is expected although the deprecation message above also contains these words,
  // so the lookup has to compare whole messages; a substring match would find two.
  auto strategy = capture_->WithMessage("election strategy");
  ASSERT_EQ(strategy.size(), 1u);
  EXPECT_EQ(strategy[0]["election_strategy"], GetParam());

  Repository(1, "repo.git");
  auto refs = NewRefServiceClient(Dial());
  // A node serves reads once three checks in a row have passed: the SQL
  // elector's start makes one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Failed reads are expected here until enough checks have passed. The reads that do get through
  // are counted by the servers, which is why the baselines are taken only after this loop.
  while (!refs.RefExists(Context(), Exists("repo.git"))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no node became healthy";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // ostrel-3 misses the last write: no read reaches it.
  ASSERT_FALSE(rs_->IncrementGeneration(Context(), 1, "ostrel-1", {"ostrel-2"}));
  std::vector<double> before;
  for (size_t i = 0; i < 3; ++i) before.push_back(Handled((*nodes_)[i], "RefExists"));
  for (int i = 0; i < 60; ++i) {
    auto resp = refs.RefExists(Context(), Exists("repo.git"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_TRUE(resp->value());
  }
  // Only the sum of the two current replicas is fixed: how the 60 reads split between them is left
  // to the router.
  EXPECT_EQ(Handled((*nodes_)[0], "RefExists") - before[0] + Handled((*nodes_)[1], "RefExists") - before[1], 60);
  EXPECT_EQ(Handled((*nodes_)[2], "RefExists"), before[2]);

  // Forced to the primary, the virtual storage's one: the first node.
  metadata::MD md;
  md.Append("ostrel-route-repository-accessor-policy", "primary-only");
  // New baselines are needed, because the 60 reads above have moved the counts of the first two
  // servers.
  before.clear();
  for (size_t i = 0; i < 3; ++i) before.push_back(Handled((*nodes_)[i], "RefExists"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(refs.RefExists(metadata::NewOutgoingContext(Context(), md), Exists("repo.git")));
  }
  EXPECT_EQ(Handled((*nodes_)[0], "RefExists") - before[0], 10);
  // The two other servers are compared by their totals. Counts never fall, so equal sums mean that
  // neither of them received a call.
  EXPECT_EQ(Handled((*nodes_)[1], "RefExists") + Handled((*nodes_)[2], "RefExists"), before[1] + before[2]);
}

// Runs the TEST_P above once for each strategy. The TEST_F cases of RouterTest belong to that
// fixture and are not repeated under the legacy strategies.
INSTANTIATE_TEST_SUITE_P(Strategies, LegacyRouterTest, ::testing::Values("sql", "local"));

// Covers three ways a call is routed: reads steered by the policy header, a read that goes to the
// primary without any header, and maintenance that runs on all three replicas.
TEST_F(RouterTest, PrimaryReadsAndMaintenance) {
  Repository(1, "repo.git");
  const auto repo = Exists("repo.git").repository();
  struct Case {
    std::string name;
    std::vector<std::string> policy;
    bool onlyPrimary;
  };
  // The header value must match in case, and "primary-only" has no effect when it comes after
  // another value. In both of those cases the reads spread as if no policy had been given.
  const std::vector<Case> cases = {
      {"primary-only", {"primary-only"}, true},
      {"Primary-Only", {"Primary-Only"}, false},
      {"second value", {"x", "primary-only"}, false},
  };
  auto refs = NewRefServiceClient(Dial());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> before;
    for (size_t i = 0; i < 3; ++i) before.push_back(Handled((*nodes_)[i], "RefExists"));
    metadata::MD md;
    for (const auto& v : c.policy) md.Append("ostrel-route-repository-accessor-policy", v);
    // Sixty reads make the negative cases dependable: with three equal choices, the chance that
    // all of them land on the primary without being forced is (1/3)^60.
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(refs.RefExists(metadata::NewOutgoingContext(Context(), md), Exists("repo.git")));
    }
    const double others = Handled((*nodes_)[1], "RefExists") - before[1] + Handled((*nodes_)[2], "RefExists") - before[2];
    // Works in both directions: a forced policy must leave the two other servers untouched, and an
    // ignored one must send them at least one read.
    EXPECT_EQ(others == 0, c.onlyPrimary);
  }

  auto repos = NewRepositoryServiceClient(Dial());
  RepositorySizeRequest size;
  *size.mutable_repository() = repo;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(repos.RepositorySize(Context(), size));
  // Absolute counts are enough here, unlike for RefExists: this method has not been called before
  // in the test, and the servers were started for this test alone.
  EXPECT_EQ(Handled((*nodes_)[0], "RepositorySize"), 20);
  EXPECT_EQ(Handled((*nodes_)[1], "RepositorySize") + Handled((*nodes_)[2], "RepositorySize"), 0);

  OptimizeRepositoryRequest optimize;
  *optimize.mutable_repository() = repo;
  auto ok = repos.OptimizeRepository(Context(), optimize);
  ASSERT_TRUE(ok) << ok.error().Message();
  // One client call becomes one call on each of the three servers, the primary included.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Handled((*nodes_)[i], "OptimizeRepository"), 1) << i;

  // The second server lost its replica: its error is the call's, after the
  // call ran on the two others too.
  ASSERT_FALSE(os::RemoveAll(filepath::Join((*nodes_)[1].storage(), "repo.git")));
  auto failed = repos.OptimizeRepository(Context(), optimize);
  ASSERT_FALSE(failed);
  EXPECT_EQ(status::Convert(failed.error()).code(), codes::NotFound);
  // Two is one call from the successful round and one from the failed round. The server without
  // the replica also reaches two, so the count includes calls that ended in an error.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Handled((*nodes_)[i], "OptimizeRepository"), 2) << i;
}

// Pins the code and the exact message of calls the router turns down, for a bad repository
// argument and for two RPCs it does not route. It ends with a call that succeeds, to check the
// route in the log.
TEST_F(RouterTest, Refusals) {
  Repository(1, "repo.git");
  auto refs = NewRefServiceClient(Dial());
  struct Case {
    std::string name, storage, path;
    codes::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no repository", "", "", codes::InvalidArgument, "repository not set"},
      {"empty storage", "", "repo.git", codes::InvalidArgument, "storage name not set"},
      {"unknown virtual storage", "other", "repo.git", codes::InvalidArgument, "storage name not found"},
      {"unrecorded repository", kVirtualStorage, "missing.git", codes::NotFound, "repository not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exists fills in the virtual storage, which the next line replaces by the case's own value,
    // possibly an empty one.
    RefExistsRequest req = Exists(c.path);
    req.mutable_repository()->set_storage_name(c.storage);
    // A repository that is present but empty is not the same as an absent one. Only the first case
    // clears the field, and it gets "repository not set" where an empty storage gets "storage name
    // not set".
    if (c.storage.empty() && c.path.empty()) req.clear_repository();
    auto resp = refs.RefExists(Context(), req);
    ASSERT_FALSE(resp);
    const status::Status st = status::Convert(resp.error());
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.message(), c.message);
  }
  // The storage name is a valid one, so the refusal comes from the RPC's scope and not from its
  // arguments.
  BackupPartitionRequest partition;
  partition.set_storage_name(kVirtualStorage);
  partition.set_partition_id("1");
  auto backup = NewPartitionServiceClient(Dial()).BackupPartition(Context(), partition);
  ASSERT_FALSE(backup);
  EXPECT_EQ(status::Convert(backup.error()).code(), codes::Internal);
  EXPECT_EQ(status::Convert(backup.error()).message(), "rpc with undefined scope \"partition\"");

  SignalPostReceiveReadyRequest signal;
  signal.set_storage_name(kVirtualStorage);
  signal.set_transaction_id(1);
  // The storage name is known here too, and the client sends no token to a router that asks for
  // none, so PermissionDenied is about the RPC itself.
  auto released = NewHookServiceClient(Dial()).SignalPostReceiveReady(Context(), signal);
  ASSERT_FALSE(released);
  EXPECT_EQ(status::Convert(released.error()).code(), codes::PermissionDenied);

  // The request's log line names its route.
  ASSERT_TRUE(refs.RefExists(Context(), Exists("repo.git")));
  // It is written once the call has ended.
  bool routed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!routed && std::chrono::steady_clock::now() < deadline) {
    // The object test comes first because value() throws on JSON that is not an object. The
    // refused RefExists calls above may have log lines as well; those without a route are skipped.
    // If several lines match, the last one decides.
    for (const auto& line : capture_->Records()) {
      if (line.is_object() && line.contains("route") && line.value("grpc.method", "") == "RefExists") {
        routed = line["route"].contains("storage") && line["route"]["replica_path"] == "repo.git";
      }
    }
    if (!routed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(routed) << capture_->Text();
}

// Sends one read with metadata that clashes with what the router sets itself, then looks in the
// log of the server that got it. The correlation ID "router-flags" is the marker by which the line
// is found.
TEST_F(RouterTest, NodesSeeEveryFlagAndNoneOfTheFilteredMetadata) {
  Repository(1, "repo.git");
  // A client's own token and virtual storage: were they to come first at
  // the node, it would refuse the call or misread it.
  const metadata::MD md = metadata::MD::Pairs({"authorization", "Bearer not-the-node-token", "virtual_storage",
                                               "spoofed", "x-wendex-correlation-id", "router-flags",
                                               featureflag::GPGSigning.MetadataKey(), "false",
                                               featureflag::BundleURI.MetadataKey(), "true"});
  // Success is already part of the check: had the client's bearer token been the one the server
  // looked at, the call would have been refused.
  auto resp = NewRefServiceClient(Dial()).RefExists(metadata::NewOutgoingContext(Context(), md), Exists("repo.git"));
  ASSERT_TRUE(resp) << resp.error().Message();
  // A node writes a call's line once the call has ended.
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
    // The router is free to choose the replica, so the logs of all the servers are searched.
    for (size_t i = 0; i < nodes_->size(); ++i) {
      for (const auto& line : (*nodes_)[i].logLines({"router-flags", "RefExists"})) lines.push_back(line);
    }
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A read goes to a single server, so one line is expected. Two would mean that the call was sent
  // twice.
  ASSERT_EQ(lines.size(), 1u);
  // Of the two flags the client sent, bundle_uri is on and appears, while GPG signing is off and
  // does not. The other two names come from the router. The comparison is of one string, so the
  // order of the names matters too.
  const auto record = nlohmann::json::parse(lines.front());
  // Every flag that is on: the router's defaults and the client's choice,
  // without the one the client turned off.
  EXPECT_EQ(record.value("feature_flags", ""), "bundle_uri mailmap_options ref_iterator");
}

TEST_F(RouterTest, HealthNeedsNoToken) {
  // Replaces the open router of SetUp by one that demands a token.
  StartRouter(kRouterToken);
  grpc::health::v1::HealthCheckRequest check;
  auto health = grpc::health::v1::NewHealthClient(Dial()).Check(Context(), check);
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status(), grpc::health::v1::HealthCheckResponse::SERVING);
  Repository(1, "repo.git");
  // The repository exists and is recorded, so this refusal can only come from the missing token.
  // The same request with the token succeeds at the end.
  auto refused = NewRefServiceClient(Dial()).RefExists(Context(), Exists("repo.git"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(status::Convert(refused.error()).code(), codes::Unauthenticated);
  EXPECT_TRUE(NewRefServiceClient(Dial(kRouterToken)).RefExists(Context(), Exists("repo.git")));
}

// The parameter is the object format of the repository, handed to Repository as its hash.
class RouterGitTest : public RouterTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RouterGitTest, CloneAndFetchOverSSHAndSmartHTTP) {
  const std::string hash = GetParam();
  const std::string head = Repository(1, "repo.git", hash);
  // Used for the clone and again for the later fetch, because the clone's origin stays the ssh
  // URL.
  const std::vector<std::string> ssh = clustertest::SSHEnv(Address(), kVirtualStorage, "repo.git");
  const std::string overSSH = dir_.Join("ssh-clone");
  GitOutput({"clone", "--quiet", "--bare", "ssh://router/repo.git", overSSH}, ssh);
  // Must live until the HTTP fetch near the end, since the clone's origin holds the bridge's URL.
  testhelper::SmartHTTPBridge bridge(Address());
  const std::string overHTTP = dir_.Join("http-clone");
  GitOutput({"clone", "--quiet", "--bare", bridge.URL() + "/repo.git", overHTTP});
  // The output of for-each-ref lists object and name of every ref, so equality shows that the
  // clone has the same refs as each replica, not just the same main.
  for (const std::string& clone : {overSSH, overHTTP}) {
    EXPECT_EQ(GitOutput({"-C", clone, "rev-parse", "refs/heads/main"}), head);
    for (size_t i = 0; i < nodes_->size(); ++i) {
      EXPECT_EQ(GitOutput({"-C", clone, "for-each-ref"}),
                GitOutput({"-C", filepath::Join((*nodes_)[i].storage(), "repo.git"), "for-each-ref"}));
    }
  }

  // A new commit on every replica, then fetched through the router.
  const std::string work = dir_.Join("work-1");
  clustertest::CommitFile(work, "a.txt", "three\n", "three");
  const std::string newHead = GitOutput({"-C", work, "rev-parse", "HEAD"});
  // Pushing into the storage directories goes round the router, so no generation changes and the
  // replicas still count as up to date. All of them must get the commit, or the fetch result would
  // depend on the replica picked.
  for (size_t i = 0; i < nodes_->size(); ++i) {
    GitOutput({"-C", work, "push", "--quiet", filepath::Join((*nodes_)[i].storage(), "repo.git"), "main"});
  }
  // A bare clone has no fetch refspec in its configuration, so one is given. It writes straight to
  // refs/heads, where the checks below look.
  GitOutput({"-C", overSSH, "fetch", "--quiet", "origin", "+refs/heads/*:refs/heads/*"}, ssh);
  GitOutput({"-C", overHTTP, "fetch", "--quiet", "origin", "+refs/heads/*:refs/heads/*"});
  EXPECT_EQ(GitOutput({"-C", overSSH, "rev-parse", "refs/heads/main"}), newHead);
  EXPECT_EQ(GitOutput({"-C", overHTTP, "rev-parse", "refs/heads/main"}), newHead);
  GitOutput({"-C", overSSH, "fsck", "--no-progress"});
}

// The SHA-256 run shows that object IDs of the longer kind pass through both transports.
INSTANTIATE_TEST_SUITE_P(ObjectFormats, RouterGitTest, ::testing::Values("sha1", "sha256"));

}  // namespace
}  // namespace ostrel::cli::kestrane

namespace ostrel::cli::kestrane {
namespace {

// The executable, run on configuration files.
class KestraneCommandTest : public ::testing::Test {
 protected:
  // A status of -1 means that there was no exit status to report, for example because the process
  // could not be started. The text is then the start error.
  struct Ran {
    int status = -1;
    std::string out;
  };

  // The [database] section of the test database, or of one on port.
  std::string DatabaseSection(int port = 0) const {
    // The configuration is a copy, so a changed port affects only the text being written. Zero
    // keeps the port of the real database.
    k::config::DB db = database_.Config();
    if (port != 0) db.port = port;
    return clustertest::DatabaseTOML(db);
  }
  // A virtual storage "vs" with the test server, or with one at address.
  std::string StorageSection(const std::string& address = "") const {
    k::config::Node node = nodes_.VirtualStorage("vs").nodes.front();
    if (!address.empty()) node.address = address;
    return clustertest::VirtualStorageTOML({.name = "vs", .nodes = {node}});
  }
  std::string Socket() const { return dir_.Join("kestrane.sock"); }

  // kestrane with args, until it ends by itself (within two minutes).
  Ran Run(const std::vector<std::string>& args) {
    // The first element is the program itself; the caller's arguments follow in their order.
    std::vector<std::string> argv = {KESTRANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    StringWriter output;
    auto [ctx, cancel] = WithTimeout(Context(), 2 * kMinute);
    exec::Cmd cmd(ctx, argv);
    // Both streams go to one writer, so a caller can look for a message without knowing whether it
    // was printed or logged.
    cmd.Stdout = &output;
    cmd.Stderr = &output;
    Ran ran;
    if (Error err = cmd.Start()) return {-1, err.Message()};
    (void)cmd.Wait();
    ran.status = cmd.State() ? cmd.State()->ExitCode() : -1;
    ran.out = output.str();
    return ran;
  }

  // A port nothing listens on.
  static int ClosedPort() {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    const std::string addr = (*l)->Addr();
    (*l)->Close();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  // Started on the configuration text, with the environment env; serving
  // once health answers SERVING on the socket.
  void StartServing(const std::string& config, std::vector<std::string> env = {}) {
    // No subcommand follows the flag here, unlike in the tests that pass "serve": the executable
    // serves without one as well.
    cmd_ = std::make_unique<exec::Cmd>(Context(), std::vector<std::string>{KESTRANE_BINARY, "-config",
                                                                             dir_.Write("config.toml", config)});
    cmd_->Env = std::move(env);
    cmd_->Stdout = &output_;
    cmd_->Stderr = &output_;
    ASSERT_FALSE(cmd_->Start());
    // The process was started a moment ago and may not have created its socket yet. Connect does
    // the waiting, for up to a minute shared with the health check.
    conn_ = *rpc::ClientConn::Dial("unix:" + Socket());
    auto [ctx, cancel] = WithTimeout(Context(), kMinute);
    ASSERT_FALSE(conn_->Connect(ctx)) << output_.str();
    grpc::health::v1::HealthCheckRequest check;
    auto health = grpc::health::v1::NewHealthClient(conn_).Check(ctx, check);
    ASSERT_TRUE(health) << health.error().Message();
    EXPECT_EQ(health->status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }
  // Terminated; its exit status.
  int Terminate() {
    // The status is read after Wait, when the process has ended. Callers that check the shutdown
    // lines read output_ after this call for the same reason.
    EXPECT_FALSE(cmd_->Signal(SIGTERM));
    (void)cmd_->Wait();
    return cmd_->State() ? cmd_->State()->ExitCode() : -1;
  }
  std::string MetricsPage(const std::string& address, const std::string& path) {
    // With -f curl fails on an HTTP error status, so a missing page is reported here and cannot be
    // mistaken for a page that is served but empty. The fallback to an empty string merely lets
    // the test go on.
    auto page = testhelper::Run({"/usr/bin/curl", "-sf", "http://" + address + path});
    EXPECT_TRUE(page) << page.error().Message();
    return page.value_or("");
  }

  k::kestranetest::Database database_;
  k::kestranetest::OstrelNodes nodes_{{.count = 1, .token = kNodeToken}};
  testhelper::TempDir dir_;
  // Declared before cmd_, which writes to it. Members are destroyed in reverse order, so the
  // writer outlives the command.
  StringWriter output_;
  std::unique_ptr<exec::Cmd> cmd_;
  std::shared_ptr<rpc::ClientConn> conn_;
};

// Runs the executable on one broken configuration after another and checks exit status and
// message. Status 2 stands for the missing flag; the failures that come after it give 1.
TEST_F(KestraneCommandTest, StartUpFailures) {
  const std::string socket = Sprintf("socket_path = %q\n", Socket());
  const testhelper::PemPair pair = testhelper::NewKeyPair();
  const std::string cert = dir_.Write("cert.pem", pair.cert);
  const std::string key = dir_.Write("key.pem", pair.key);
  const std::string badKey = dir_.Write("bad-key.pem", "not a key\n");
  struct Case {
    std::string name;
    std::string config;  // empty: no -config at all
    int status;
    std::string want;
  };
  // In TOML a key after a table header belongs to that table, so the top-level keys such as
  // socket_path must come first in each text, ahead of the [tls], [failover] and database
  // sections.
  const Case cases[] = {
      {"no config", "", 2, "Required flag \"config\" not set"},
      {"no listener", DatabaseSection() + StorageSection(), 1, "no listen address or socket path configured"},
      {"one address twice",
       Sprintf("listen_addr = \"127.0.0.1:%d\"\ntls_listen_addr = \"tls://127.0.0.1:%d\"\n", 40001, 40001) +
           Sprintf("[tls]\ncertificate_path = %q\nkey_path = %q\n", cert, key) + DatabaseSection() +
           StorageSection(),
       1, "same address can't be used for different schemas"},
      {"bad TLS key",
       socket + "tls_listen_addr = \"127.0.0.1:0\"\n" +
           Sprintf("[tls]\ncertificate_path = %q\nkey_path = %q\n", cert, badKey) + DatabaseSection() +
           StorageSection(),
       1, "create gRPC server: load certificate key pair"},
      {"unreachable database", socket + DatabaseSection(ClosedPort()) + StorageSection(), 1,
       "SQL connection open failed"},
      {"bad node address", socket + DatabaseSection() + StorageSection("bogus://nowhere"), 1,
       "only unix: and tcp:// addresses are supported"},
      {"thresholds half set",
       socket + "[failover]\nenabled = true\nwrite_error_threshold_count = 3\n" + DatabaseSection() + StorageSection(),
       1, "threshold window not set"},
      {"per-repository election without a database",
       socket + "memory_queue_enabled = true\n[failover]\nenabled = false\n" + DatabaseSection() + StorageSection(),
       1, "memory_queue_enabled = true and failover.enabled = false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    // Each case overwrites the same file, which works because Run returns only after the process
    // has ended.
    if (!c.config.empty()) args = {"-config", dir_.Write("config.toml", c.config)};
    args.push_back("serve");
    const Ran ran = Run(args);
    EXPECT_EQ(ran.status, c.status) << ran.out;
    EXPECT_THAT(ran.out, HasSubstr(c.want));
    // A failure after the configuration was read is logged, not printed.
    if (c.status == 1 && c.name != "no listener") {
      EXPECT_THAT(ran.out, HasSubstr("Kestrane shutdown"));
    }
  }
}

// TERM or INT while the database takes the connection and never answers:
// the start-up ends at once with the open's failure, not when the open's
// 30 seconds run out.
TEST_F(KestraneCommandTest, SignalEndsAStartUpWaitingForTheDatabase) {
  for (const auto& [sig, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(name);
    // Made anew for each signal, so the connection awaited below is the one from this round's
    // process.
    testhelper::SilentServer silent;
    const std::string config = dir_.Write(
      "silent.toml", Sprintf("socket_path = %q\n[database]\nhost = \"127.0.0.1\"\nport = %d\nuser = \"u\"\n"
                             "dbname = \"d\"\nsslmode = \"disable\"\n",
                             Socket(), silent.Port()) +
                         StorageSection());
    StringWriter output;
    auto [ctx, cancel] = WithTimeout(Context(), 2 * kMinute);
    exec::Cmd cmd(ctx, {KESTRANE_BINARY, "-config", config, "serve"});
    cmd.Stdout = &output;
    cmd.Stderr = &output;
    ASSERT_FALSE(cmd.Start());
    // The router is connecting: the signal comes while the open waits.
    EXPECT_TRUE(silent.Accepted(ctx));
    // Sent only after the connection was accepted. An earlier signal could reach the process
    // before it began to open the database, and would test something else.
    EXPECT_FALSE(cmd.Signal(sig));
    (void)cmd.Wait();
    ASSERT_TRUE(cmd.State());
    EXPECT_EQ(cmd.State()->ExitCode(), 1) << output.str();
    // The error must be "context canceled": an open that ran into its own time limit would end
    // differently, so the text shows that the signal ended it.
    EXPECT_THAT(output.str(), HasSubstr(R"(msg="SQL connection open failed" error="send ping: context canceled")"));
    // The signal's name is in quotes within an error that the logger quotes as a whole, so the log
    // holds backslashes before them. The raw string matches those literally.
    EXPECT_THAT(output.str(), HasSubstr(Sprintf(R"(msg="Kestrane shutdown" error="start-up interrupted by signal )"
                                                R"(\"%s\": send ping: context canceled")",
                                                name)));
  }
}

// Serves until SIGTERM, then stops gracefully; "/db_metrics" serves the
// database gauges.
TEST_F(KestraneCommandTest, ServesUntilTerminated) {
  const int metrics = ClosedPort();
  // The TCP listener takes a port chosen by the kernel, which the test need not know because it
  // talks to the router over the socket.
  StartServing(Sprintf("socket_path = %q\nlisten_addr = \"127.0.0.1:0\"\nprometheus_listen_addr = \"127.0.0.1:%d\"\n",
                       Socket(), metrics) +
               DatabaseSection() + StorageSection());
  const std::string page = MetricsPage(Sprintf("127.0.0.1:%d", metrics), "/db_metrics");
  // The gauge is zero because no repository was created. The connection counter must be missing
  // from this page and present on "/metrics"; its "unix" label comes from the connection that
  // StartServing made.
  EXPECT_THAT(page, HasSubstr("ostrel_kestrane_unavailable_repositories{virtual_storage=\"vs\"} 0"));
  EXPECT_THAT(page, Not(HasSubstr("ostrel_kestrane_connections_total")));
  EXPECT_THAT(MetricsPage(Sprintf("127.0.0.1:%d", metrics), "/metrics"),
              HasSubstr("ostrel_kestrane_connections_total{type=\"unix\"}"));
  // Comes before the output is read, as the last line looked for is written during shutdown.
  EXPECT_EQ(Terminate(), 0) << output_.str();
  const std::string out = output_.str();
  // Each line must occur somewhere in the output; their order is not checked.
  for (const std::string line :
       {"Starting Kestrane", "establishing database connection", "database connection established",
        "reads distribution caching is enabled by configuration", "election strategy",
        "background started: ostrel nodes health monitoring", "listening at address",
        "background started: processing of the replication events",
        "background started: processing of the stale replication events",
        "background started: processing of the replication job locks clean up", "Kestrane shutdown"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
}

// "local" with the in-memory queue needs no database: none is opened, and
// "/db_metrics" serves nothing.
TEST_F(KestraneCommandTest, LocalElectionWithTheMemoryQueueOpensNoDatabase) {
  const int metrics = ClosedPort();
  // The database section names a port nothing listens on. An attempt to open it would end the
  // start-up, as in the "unreachable database" case, so reaching SERVING is itself evidence that
  // none was made.
  StartServing(Sprintf("socket_path = %q\nprometheus_listen_addr = \"127.0.0.1:%d\"\nmemory_queue_enabled = true\n"
                       "i_understand_my_election_strategy_is_unsupported_and_will_be_removed_without_warning = true\n"
                       "[failover]\nenabled = true\nelection_strategy = \"local\"\n",
                       Socket(), metrics) +
               DatabaseSection(ClosedPort()) + StorageSection());
  // An empty string stands for a page that was served without content, since MetricsPage reports a
  // failed request separately.
  EXPECT_EQ(MetricsPage(Sprintf("127.0.0.1:%d", metrics), "/db_metrics"), "");
  EXPECT_EQ(Terminate(), 0) << output_.str();
  EXPECT_THAT(output_.str(), Not(HasSubstr("establishing database connection")));
  EXPECT_THAT(output_.str(),
              HasSubstr("Repository cleanup background task disabled as there is no database connection configured."));
}

// Error tracking and tracing are set up from the configuration and the
// environment: a DSN that is no address and a tracing setting that is none
// are reported (the DSN, which holds a key, is not), the RPC latency
// histograms are switched on for the metrics listener, and the router
// serves on.
TEST_F(KestraneCommandTest, SetsUpErrorTrackingTracingAndLatencyHistograms) {
  const int metrics = ClosedPort();
  // The DSN has a scheme that is refused and a key with a recognisable name, so that the output
  // can be searched for the key below.
  StartServing(Sprintf("socket_path = %q\nprometheus_listen_addr = \"127.0.0.1:%d\"\n"
                       "[sentry]\nsentry_dsn = \"ftp://dsn-key@errors.example.com/1\"\n",
                       Socket(), metrics) +
                   DatabaseSection() + StorageSection(),
               {"WENDEX_TRACING=not-a-connection-string"});
  grpc::health::v1::HealthCheckRequest check;
  // A completed RPC gives the latency histogram an observation, so that its buckets can appear on
  // the metrics page.
  ASSERT_TRUE(grpc::health::v1::NewHealthClient(conn_).Check(Context(), check));
  EXPECT_THAT(MetricsPage(Sprintf("127.0.0.1:%d", metrics), "/metrics"),
              HasSubstr("grpc_server_handling_seconds_bucket{"));
  EXPECT_EQ(Terminate(), 0) << output_.str();
  const std::string out = output_.str();
  EXPECT_THAT(out, HasSubstr("unable to initialize sentry client"));
  // Guards the rule that the setup error must not quote the DSN, because the key is part of it.
  EXPECT_THAT(out, Not(HasSubstr("dsn-key")));
  EXPECT_THAT(out, HasSubstr("WENDEX_TRACING is set but is not a valid connection string"));
  EXPECT_THAT(out, HasSubstr("grpc prometheus histograms enabled"));
}

// A call still running when the grace period ends: the stop gives up on it
// and the status is 1.
TEST_F(KestraneCommandTest, GracePeriodRunsOutOnAHeldCall) {
  // One second keeps the test short: the held call is never finished by the client, so the stop
  // lasts the whole grace period.
  StartServing(Sprintf("socket_path = %q\ngraceful_stop_timeout = \"1s\"\n", Socket()) + DatabaseSection() +
               StorageSection());
  CreateRepositoryRequest create;
  create.mutable_repository()->set_storage_name("vs");
  create.mutable_repository()->set_relative_path("held.git");
  // The repository is created through the router, since this fixture has no store to record one in
  // directly.
  ASSERT_TRUE(NewRepositoryServiceClient(conn_).CreateRepository(Context(), create));
  auto stream = NewSSHServiceClient(conn_).SSHReceivePack(Context());
  ASSERT_TRUE(stream);
  SSHReceivePackRequest req;
  *req.mutable_repository() = create.repository();
  req.set_wx_id("user-1");
  // The stream is left open after this request. Closing the client's half would let receive-pack
  // finish, and the stop would then be a clean one.
  ASSERT_FALSE(stream->Send(req));
  // The advertisement: receive-pack runs and waits for the client's half.
  ASSERT_TRUE(stream->Recv());
  // The answer received above shows that the call is in progress before the signal is sent. The
  // status is 1 here, against 0 in the tests where nothing is left running.
  EXPECT_EQ(Terminate(), 1) << output_.str();
  EXPECT_THAT(output_.str(), HasSubstr("grace period expired"));
}

}  // namespace
}  // namespace ostrel::cli::kestrane
