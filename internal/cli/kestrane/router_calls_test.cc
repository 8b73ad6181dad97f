// The subcommands that call the running router: the real `kestrane`
// against a router before real servers and a real database. Most replica
// states are made in the router's records, a server really stopped where a
// replica must be unhealthy; PushedStatesTest makes them as they arise, by
// pushes through the router while servers are stopped, and also reads them
// over the router's information service.
#include "internal/cli/kestrane/router_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <auth/auth.h>

#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/cli/kestrane/clustertest/clustertest.h"
#include "internal/featureflag/featureflag.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/metadata_verifier.h"
#include "internal/protoutil/protoutil.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/tls.h"
#include "internal/wendex/wendextest/fake.h"
#include "repository.ostrel.h"
#include "ssh.ostrel.h"

namespace ostrel::cli::kestrane {
namespace {

namespace k = ::ostrel::kestrane;

using clustertest::kNodeToken;
using clustertest::kRouterToken;
using testhelper::GitOutput;
using testhelper::Outcome;

// kestrane on the configuration file config, with the environment env.
Outcome Kestrane(const std::string& config, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"--config", config};
  argv.insert(argv.end(), args.begin(), args.end());
  return clustertest::Kestrane(argv, "", env);
}

// The router's listeners and secrets as a configuration file gives them.
struct Listeners {
  std::string socket_path, listen_addr, tls_listen_addr;
  std::string tls_cert, tls_key;  // paths
};

// A configuration file of the virtual storages, in their order, behind the
// listeners, with the router's token.
std::string WriteConfig(const testhelper::TempDir& dir, const std::string& name, const Listeners& l,
                        const std::vector<k::config::VirtualStorage>& vss) {
  std::string toml;
  if (!l.socket_path.empty()) toml += Sprintf("socket_path = %q\n", l.socket_path);
  if (!l.listen_addr.empty()) toml += Sprintf("listen_addr = %q\n", l.listen_addr);
  if (!l.tls_listen_addr.empty()) toml += Sprintf("tls_listen_addr = %q\n", l.tls_listen_addr);
  toml += Sprintf("[auth]\ntoken = %q\n", kRouterToken);
  if (!l.tls_cert.empty()) toml += Sprintf("[tls]\ncertificate_path = %q\nkey_path = %q\n", l.tls_cert, l.tls_key);
  for (const auto& vs : vss) toml += clustertest::VirtualStorageTOML(vs);
  return dir.Write(name, toml);
}

// A router before four servers: the virtual storage "b" of the first three,
// configured first, and "a" of the fourth.
class RouterCallsTest : public clustertest::ClusterTest {
 protected:
  void SetUp() override {
    StartCluster({.count = 4, .virtual_storage = "b"});
    const k::config::VirtualStorage all = vss_.front();
    ServeVirtualStorages(
        {{.name = "b", .nodes = {all.nodes[0], all.nodes[1], all.nodes[2]}}, {.name = "a", .nodes = {all.nodes[3]}}});

    k::config::Config cfg = RouterConfig();
    cfg.auth.token = kRouterToken;
    // Nor the verifier, which would drop the records of replicas made by hand.
    cfg.background_verification.verification_interval = Duration{};
    ASSERT_NO_FATAL_FAILURE(StartRouter(cfg, /*background=*/false));
    config_ = WriteConfig(dir_, "config.toml", {.socket_path = cfg.socket_path}, vss_);
  }

  Outcome Run(const std::vector<std::string>& args) { return Kestrane(config_, args); }

  void Exec(const std::string& query) {
    auto res = db_->ExecContext(Context(), query);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  // A repository of "b" at generation 0 with ostrel-1 as primary and every
  // storage up to date and assigned.
  void Record(int64_t id, const std::string& path) {
    ASSERT_FALSE(rs_->CreateRepository(Context(), id, "b", path, "@r/" + std::to_string(id), "ostrel-1",
                                       {"ostrel-2", "ostrel-3"}, {}, true, true));
  }
  void SetGeneration(int64_t id, const std::string& storage, const std::string& path, int64_t generation) {
    ASSERT_FALSE(rs_->SetGeneration(Context(), id, storage, path, generation));
  }

  std::string config_;
};

TEST_F(RouterCallsTest, DatalossReports) {
  // Nothing lost: the virtual storages sorted, each with its wording.
  Outcome none = Run({"dataloss"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            "Virtual storage: a\n  All repositories are available!\n"
            "Virtual storage: b\n  All repositories are available!\n");
  EXPECT_EQ(none.err, "");
  Outcome fully = Run({"dataloss", "--partially-unavailable"});
  EXPECT_EQ(fully.status, 0) << fully.err;
  EXPECT_EQ(fully.out,
            "Virtual storage: a\n  All repositories are fully available on all assigned storages!\n"
            "Virtual storage: b\n  All repositories are fully available on all assigned storages!\n");

  // The reports of lost data: PushedStatesTest, over states that pushes
  // leave.

  // A name the configuration does not have goes to the router all the same;
  // what was printed stays.
  Outcome unknown = Run({"dataloss", "--virtual-storage", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "Virtual storage: nope\n");
  EXPECT_EQ(unknown.err,
            "getting response: rpc error: code = Internal desc = unknown virtual storage: \"nope\"\n");
}

// The report of one replica with the given generation text and time.
std::string Replica(const std::string& storage, const std::string& generation, bool validPrimary,
                    const std::string& verified) {
  return Sprintf("- Storage: %q\n  Assigned: true\n  Generation: %s\n  Healthy: true\n  Valid Primary: %v\n"
                 "  Verified At: %s\n",
                 storage, generation, validPrimary, verified);
}

TEST_F(RouterCallsTest, AcceptDatalossMakesTheReplicaTheOnlyCurrentOne) {
  Record(1, "repo.git");
  SetGeneration(1, "ostrel-1", "repo.git", 3);
  SetGeneration(1, "ostrel-2", "repo.git", 1);

  Outcome accepted = Run({"accept-dataloss", "--virtual-storage", "b", "--relative-path", "repo.git",
                          "--authoritative-storage", "ostrel-2"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "");
  EXPECT_EQ(accepted.err, "");
  Outcome md = Run({"metadata", "--repository-id", "1"});
  EXPECT_EQ(md.status, 0) << md.err;
  EXPECT_EQ(md.out,
            "Repository ID: 1\nVirtual Storage: \"b\"\nRelative Path: \"repo.git\"\nReplica Path: \"@r/1\"\n"
            "Primary: \"ostrel-1\"\nGeneration: 4\nReplicas:\n" +
                Replica("ostrel-1", "3, behind by 1 changes", false, "unverified") +
                Replica("ostrel-2", "4, fully up to date", true, "unverified") +
                Replica("ostrel-3", "0, behind by 4 changes", false, "unverified"));

  const auto accept = [&](const std::string& path, const std::string& storage) {
    return Run({"accept-dataloss", "--virtual-storage", "b", "--relative-path", path, "--authoritative-storage",
                storage});
  };
  struct Case {
    std::string name;
    Outcome outcome;
    std::string err;
  };
  const std::vector<Case> failures = {
      {"storage of another virtual storage", accept("repo.git", "ostrel-4"),
       "set authoritative storage: rpc error: code = InvalidArgument desc = unknown authoritative storage: "
       "\"ostrel-4\"\n"},
      {"missing repository", accept("missing.git", "ostrel-1"),
       "set authoritative storage: rpc error: code = InvalidArgument desc = repository does not exist on virtual "
       "storage\n"},
      // No help for this one.
      {"positional argument",
       Run({"accept-dataloss", "--virtual-storage", "b", "--relative-path", "repo.git", "--authoritative-storage",
            "ostrel-1", "x"}),
       "accept-dataloss doesn't accept positional arguments\n"},
      {"required flag missing", Run({"accept-dataloss", "--virtual-storage", "b", "--relative-path", "repo.git"}),
       "--authoritative-storage is required\n"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.status, 1);
    EXPECT_EQ(c.outcome.out, "");
    EXPECT_EQ(c.outcome.err, c.err);
  }
}

TEST_F(RouterCallsTest, MetadataAndVerify) {
  Record(7, "meta \"7\".git");
  SetGeneration(7, "ostrel-1", "meta \"7\".git", 2);
  Exec("DELETE FROM storage_repositories WHERE repository_id = 7 AND storage = 'ostrel-3'");
  Exec("UPDATE storage_repositories SET verified_at = to_timestamp(1700000000.25) WHERE storage = 'ostrel-2'");
  // The replicas are real, for the verifier to find.
  const std::string work = dir_.Join("work");
  GitOutput({"init", "--quiet", "--bare", work});
  for (size_t i : {0, 1}) GitOutput({"clone", "--quiet", "--bare", work, (*nodes_)[i].storage() + "/@r/7"});

  const std::string head =
      "Repository ID: 7\nVirtual Storage: \"b\"\nRelative Path: \"meta \\\"7\\\".git\"\nReplica Path: \"@r/7\"\n"
      "Primary: \"ostrel-1\"\nGeneration: 2\nReplicas:\n";
  const std::string report = head + Replica("ostrel-1", "2, fully up to date", true, "unverified") +
                             Replica("ostrel-2", "0, behind by 2 changes", false, "2023-11-14 22:13:20.25 +0000 UTC") +
                             Replica("ostrel-3", "replica not yet created", false, "unverified");
  for (const auto& args : {std::vector<std::string>{"metadata", "--repository-id", "7"},
                           std::vector<std::string>{"metadata", "--virtual-storage", "b", "--relative-path",
                                                    "meta \"7\".git"}}) {
    Outcome md = Run(args);
    EXPECT_EQ(md.status, 0) << md.err;
    EXPECT_EQ(md.out, report);
    EXPECT_EQ(md.err, "");
  }
  Outcome missing = Run({"metadata", "--repository-id", "999"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "get metadata: rpc error: code = NotFound desc = repository not found\n");

  // The verifier's pass gives the unverified replica a time.
  {
    k::nodes::Connections conns;
    for (size_t i = 0; i < 3; ++i) conns["b"][(*nodes_)[i].storageName()] = (*nodes_)[i].conn();
    k::MetadataVerifier verifier(log::Logger(), db_, conns,
                                 std::make_shared<k::nodes::StaticHealthChecker>(
                                     std::map<std::string, std::vector<std::string>>{{"b", {"ostrel-1", "ostrel-2"}}}),
                                 168 * kHour, false);
    helper::ManualTicker ticker;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread loop([&, ctx = ctx] { (void)verifier.Run(ctx, ticker); });
    ASSERT_TRUE(ticker.WaitForResets(1));
    ticker.Tick();
    ASSERT_TRUE(ticker.WaitForResets(2));
    cancel();
  }
  Outcome verified = Run({"metadata", "--repository-id", "7"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])? \\+0000 UTC");
  EXPECT_EQ(std::regex_replace(verified.out, time, "<time>"),
            head + Replica("ostrel-1", "2, fully up to date", true, "<time>") +
                Replica("ostrel-2", "0, behind by 2 changes", false, "<time>") +
                Replica("ostrel-3", "replica not yet created", false, "unverified"));
  EXPECT_THAT(verified.out, ::testing::Not(::testing::HasSubstr("2023-11-14")));

  // verify clears the marks, counting only what it cleared.
  Outcome marked = Run({"verify", "--repository-id", "7"});
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(marked.out, "2 replicas marked unverified\n");
  EXPECT_EQ(Run({"verify", "--repository-id", "7"}).out, "0 replicas marked unverified\n");
  EXPECT_EQ(Run({"metadata", "--repository-id", "7"}).out,
            head + Replica("ostrel-1", "2, fully up to date", true, "unverified") +
                Replica("ostrel-2", "0, behind by 2 changes", false, "unverified") +
                Replica("ostrel-3", "replica not yet created", false, "unverified"));
}

TEST_F(RouterCallsTest, VerifySelectors) {
  Record(1, "one.git");
  Record(2, "two.git");
  ASSERT_FALSE(rs_->CreateRepository(Context(), 3, "a", "three.git", "@r/3", "ostrel-4", {}, {}, true, true));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--repository-id", "1"}, "3 replicas marked unverified\n"},
      {{"--virtual-storage", "b"}, "6 replicas marked unverified\n"},
      {{"--virtual-storage", "b", "--storage", "ostrel-2"}, "2 replicas marked unverified\n"},
      {{"--virtual-storage", "a"}, "1 replicas marked unverified\n"},
      {{"--repository-id", "999"}, "0 replicas marked unverified\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Exec("UPDATE storage_repositories SET verified_at = NOW()");
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome first = Run(args);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, c.out);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(Run(args).out, "0 replicas marked unverified\n");
  }
}

// The flag checks come before any connection: no router listens here.
TEST(RouterCallsFlagsTest, RefusedBeforeDialling) {
  testhelper::TempDir dir;
  k::config::VirtualStorage vs{.name = "vs", .nodes = {{.storage = "s1", .address = "unix:/nonexistent.sock"}}};
  const std::string config = WriteConfig(dir, "config.toml", {.socket_path = dir.Join("none.sock")}, {vs});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"metadata", "--repository-id", "5", "--virtual-storage", "vs"},
       "virtual storage and relative path can't be provided with a repository ID"},
      {{"metadata", "--repository-id", "5", "--relative-path", "r.git"},
       "virtual storage and relative path can't be provided with a repository ID"},
      {{"metadata"}, "repository ID or virtual storage and relative path required"},
      {{"metadata", "--relative-path", "r.git"}, "virtual storage is required with relative path"},
      {{"metadata", "--virtual-storage", "vs"}, "relative path is required with virtual storage"},
      {{"verify", "--repository-id=-1", "--storage", "s1"},
       "virtual storage and storage can't be provided with a repository ID"},
      {{"verify", "--storage", "s1"}, "virtual storage must be passed with storage"},
      {{"verify"}, "(repository id), (virtual storage) or (virtual storage, storage) required"},
      // Only now the router is called.
      {{"verify", "--repository-id=-1"}, "verify replicas: rpc error: code = Unavailable desc = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Kestrane(config, c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    if (c.err.ends_with(" = ")) {
      EXPECT_THAT(o.err, ::testing::StartsWith(c.err));
    } else {
      EXPECT_EQ(o.err, c.err + "\n");
    }
  }
}

// Which listener the subcommands dial: the socket before listen_addr, and
// TLS when it is the only one.
TEST(RouterCallsAddressTest, SocketFirstAndTLSAlone) {
  testhelper::TempDir dir;
  k::kestranetest::Database database;
  k::kestranetest::OstrelNodes nodes({.count = 1, .token = kNodeToken});
  const k::config::VirtualStorage vs = nodes.VirtualStorage("vs");
  const testhelper::PemPair pair = testhelper::NewKeyPair();
  const std::string cert = dir.Write("cert.pem", pair.cert);
  const std::string key = dir.Write("key.pem", pair.key, 0600);

  k::config::Config cfg;
  cfg.virtual_storages = {vs};
  cfg.db = database.Config();
  cfg.auth.token = kRouterToken;
  cfg.socket_path = dir.Join("kestrane.sock");
  cfg.tls_listen_addr = "127.0.0.1:0";
  cfg.tls.certificate_path = cert;
  cfg.tls.key_path = key;
  auto capture = testhelper::LogCapture::New();
  // Nor the verifier, which would drop the records of replicas made by hand.
  cfg.background_verification.verification_interval = Duration{};
  auto router = Router::Start(Context::Background(), cfg, capture->Logger(), /*background=*/false);
  ASSERT_TRUE(router) << router.error().Message();
  std::string tls;
  for (const std::string& a : (*router)->Addresses()) {
    if (a.starts_with("tls://")) tls = a.substr(6);
  }
  ASSERT_FALSE(tls.empty());

  // A port nobody listens on.
  std::string closed;
  {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    closed = (*l)->Addr();
  }
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + cert, "SSL_CERT_DIR=" + dir.Mkdir("certs")};
  struct Case {
    std::string name;
    Listeners listeners;
  };
  const std::vector<Case> cases = {
      {"socket over listen_addr", {.socket_path = cfg.socket_path, .listen_addr = closed}},
      {"TLS alone", {.tls_listen_addr = tls, .tls_cert = cert, .tls_key = key}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = WriteConfig(dir, "config.toml", c.listeners, {vs});
    for (const auto& args : {std::vector<std::string>{"verify", "--virtual-storage", "vs"},
                             std::vector<std::string>{"dataloss"}}) {
      Outcome o = Kestrane(config, args, trust);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, args[0] == "verify" ? "0 replicas marked unverified\n"
                                           : "Virtual storage: vs\n  All repositories are available!\n");
    }
  }
  // listen_addr alone: the closed port is dialled.
  const std::string config = WriteConfig(dir, "config.toml", {.listen_addr = closed}, {vs});
  Outcome refused = Kestrane(config, {"verify", "--virtual-storage", "vs"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, ::testing::StartsWith("verify replicas: rpc error: code = Unavailable desc = "));
  (*router)->Stop();

  // A configuration without any listener does not pass validation, so the
  // subcommands never get as far as looking for the address.
  const std::string unlistened = WriteConfig(dir, "config.toml", {}, {vs});
  for (const std::string subcommand : {"dataloss", "accept-dataloss", "metadata", "verify"}) {
    SCOPED_TRACE(subcommand);
    std::vector<std::string> args = {subcommand};
    if (subcommand == "accept-dataloss") {
      args.insert(args.end(), {"--virtual-storage", "vs", "--relative-path", "r.git", "--authoritative-storage", "s"});
    } else if (subcommand != "dataloss") {
      args.insert(args.end(), {"--repository-id", "1"});
    }
    Outcome o = Kestrane(unlistened, args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "validating config: no listen address or socket path configured\n");
  }
  k::config::Config none;
  auto address = getNodeAddress(none);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().Message(), "no Kestrane address configured");
}

// The lines of storages at level 4 in the order the router lists replicas,
// by storage name.
std::string StorageLines(std::vector<std::pair<std::string, std::string>> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& [storage, rest] : lines) out += "        " + storage + rest + "\n";
  return out;
}

// The report of one replica with the given generation text.
std::string PushedReplica(const std::string& storage, bool assigned, const std::string& generation, bool healthy,
                          bool validPrimary) {
  return Sprintf("- Storage: %q\n  Assigned: %v\n  Generation: %s\n  Healthy: %v\n  Valid Primary: %v\n"
                 "  Verified At: unverified\n",
                 storage, assigned, generation, healthy, validPrimary);
}

// Replica states that real pushes through the router leave when servers are
// stopped: a router without its background tasks (which would level the
// states) before three servers, the virtual storage "b", and a real
// database. Repositories are created through the router and pushed to over
// ostrel-ssh; a stopped server misses the writes and is counted unhealthy.
// The parameter is the Git build the servers run.
class PushedStatesTest : public clustertest::ClusterTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    StartCluster({.count = 3, .platform = true, .virtual_storage = "b"});
    cfg_ = RouterConfig();
    cfg_.auth.token = kRouterToken;
    // The verifier would mark replicas verified under the test.
    cfg_.background_verification.verification_interval = Duration{};
    // Only the router with background tasks reconciles, at once.
    cfg_.reconciliation.scheduling_interval = kSecond;
    StartRouter(false);
    config_ = WriteConfig(dir_, "config.toml", {.socket_path = cfg_.socket_path}, vss_);
  }
  void TearDown() override {
    info_.reset();
    conn_.reset();
    ClusterTest::TearDown();
  }

  void StartRouter(bool background) {
    info_.reset();
    conn_.reset();
    ASSERT_NO_FATAL_FAILURE(ClusterTest::StartRouter(cfg_, background));
    conn_ = Dial(kRouterToken);
    info_ = std::make_unique<KestraneInfoServiceClient>(conn_);
  }

  bool Master() const { return GetParam() == "master"; }
  Context ClientContext() const { return featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, Master()); }
  Outcome Run(const std::vector<std::string>& args) { return Kestrane(config_, args); }

  void Exec(const std::string& query, const k::wxsql::Args& args = {}) {
    auto res = db_->ExecContext(Context(), query, args);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }
  // Whether the query gives a row.
  bool Any(const std::string& query, const k::wxsql::Args& args) {
    auto rows = db_->QueryContext(Context(), query, args);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && rows->Next();
  }

  void Create(const std::string& path) {
    CreateRepositoryRequest req;
    req.mutable_repository()->set_storage_name("b");
    req.mutable_repository()->set_relative_path(path);
    auto resp = NewRepositoryServiceClient(conn_).CreateRepository(ClientContext(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  // A new commit on main of the repository's work tree, pushed through the
  // router; its ID.
  std::string Push(const std::string& path) {
    const std::string work = dir_.Join("work-" + path);
    if (!std::filesystem::exists(work)) clustertest::InitWorkTree(work, "sha1");
    Commit(work);
    SSHReceivePackRequest req;
    req.mutable_repository()->set_storage_name("b");
    req.mutable_repository()->set_relative_path(path);
    req.mutable_repository()->set_wx_repository("project-1");
    req.set_wx_id("key-7");
    req.set_wx_username("jane");
    auto payload = protoutil::MarshalJSON(req);
    EXPECT_TRUE(payload) << payload.error().Message();
    const testhelper::CommandRun pushed =
        testhelper::RunCommand({testhelper::GitPath(), "-C", work, "push", "ssh://router/" + path, "main"},
                {"GIT_SSH_COMMAND=" + exec::QuoteShellWord(OSTREL_SSH_BINARY) + " receive-pack", "GIT_SSH_VARIANT=simple",
                 "OSTREL_ADDRESS=" + Address(), "OSTREL_TOKEN=" + std::string(kRouterToken),
                 "OSTREL_PAYLOAD=" + payload.value_or(""),
                 "OSTREL_FEATUREFLAGS=" + featureflag::GitMaster.FormatWithValue(Master())});
    EXPECT_EQ(pushed.status, 0) << pushed.out;
    return GitOutput({"-C", work, "rev-parse", "HEAD"});
  }

  static size_t Index(const std::string& storage) { return std::stoul(storage.substr(storage.rfind('-') + 1)) - 1; }

  // Stops the server and has the router count it unhealthy at once: once a
  // health check has failed, which also takes it out of the router's own
  // view, its last success is moved out of the window in which a storage
  // counts as healthy.
  void Stop(const std::string& storage) {
    (*nodes_)[Index(storage)].Kill();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!Any("SELECT 1 FROM node_status WHERE node_name = $1 AND last_contact_attempt_at > last_seen_active_at",
                {storage})) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no failed health check of " << storage;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Exec("UPDATE node_status SET last_seen_active_at = NOW() - INTERVAL '1 hour' WHERE node_name = $1", {storage});
  }
  // Starts the server again and waits until the router has seen it healthy.
  void Start(const std::string& storage) {
    (*nodes_)[Index(storage)].Restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!Any("SELECT 1 FROM healthy_storages WHERE storage = $1", {storage})) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no successful health check of " << storage;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  k::datastore::RepositoryMetadata Metadata(const std::string& path) {
    auto md = rs_->GetRepositoryMetadataByPath(Context(), "b", path);
    EXPECT_TRUE(md) << md.error().Message();
    return md.value_or(k::datastore::RepositoryMetadata{});
  }

  // Every response of a Dataloss call as "path primary unavailable" and
  // "name:behind_by:assigned:healthy:valid_primary" per storage.
  std::vector<std::vector<std::string>> Dataloss(bool partially) {
    DatalossRequest req;
    req.set_virtual_storage("b");
    req.set_include_partially_replicated(partially);
    auto stream = info_->Dataloss(Context(), req);
    EXPECT_TRUE(stream) << stream.error().Message();
    std::vector<std::vector<std::string>> out;
    while (stream) {
      auto resp = stream->Recv();
      if (!resp) {
        EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Message();
        break;
      }
      for (const auto& repo : resp->repositories()) {
        std::vector<std::string> entry = {Sprintf("%s %q %t", repo.relative_path(), repo.primary(), repo.unavailable())};
        for (const auto& s : repo.storages()) {
          entry.push_back(Sprintf("%s:%d:%t:%t:%t", s.name(), s.behind_by(), s.assigned(), s.healthy(), s.valid_primary()));
        }
        out.push_back(entry);
      }
    }
    return out;
  }

  Result<RepositoryReplicasResponse> Replicas(const std::string& path) {
    RepositoryReplicasRequest req;
    req.mutable_repository()->set_storage_name("b");
    req.mutable_repository()->set_relative_path(path);
    return info_->RepositoryReplicas(ClientContext(), req);
  }

  k::config::Config cfg_;
  std::shared_ptr<rpc::ClientConn> conn_;
  std::unique_ptr<KestraneInfoServiceClient> info_;
  std::string config_;
};

TEST_P(PushedStatesTest, ReportsRepairsAndLevels) {
  std::map<std::string, std::string> firstPushed;
  for (const std::string path : {"unassigned.git", "behind.git", "lost.git"}) {
    Create(path);
    firstPushed[path] = Push(path);
  }

  // Nothing is lost while every write reached every server.
  Outcome none = Run({"dataloss"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "Virtual storage: b\n  All repositories are available!\n");
  Outcome fully = Run({"dataloss", "--partially-unavailable"});
  EXPECT_EQ(fully.status, 0) << fully.err;
  EXPECT_EQ(fully.out, "Virtual storage: b\n  All repositories are fully available on all assigned storages!\n");
  EXPECT_TRUE(Dataloss(false).empty());
  EXPECT_TRUE(Dataloss(true).empty());
  auto replicas = Replicas("behind.git");
  ASSERT_TRUE(replicas) << replicas.error().Message();
  ASSERT_EQ(replicas->replicas_size(), 2);
  EXPECT_FALSE(replicas->primary().checksum().empty());
  for (const auto& r : replicas->replicas()) EXPECT_EQ(r.checksum(), replicas->primary().checksum());

  // unassigned.git keeps only its primary assigned: the other two hold
  // current replicas without being assigned. That primary is the server
  // stopped last; the others are o1 and o2.
  const std::string v = Metadata("unassigned.git").Primary;
  {
    SetReplicationFactorRequest req;
    req.set_virtual_storage("b");
    req.set_relative_path("unassigned.git");
    req.set_replication_factor(1);
    auto resp = info_->SetReplicationFactor(Context(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ(std::vector<std::string>(resp->storages().begin(), resp->storages().end()), std::vector<std::string>{v});
  }
  std::vector<std::string> others;
  for (const std::string s : {"ostrel-1", "ostrel-2", "ostrel-3"}) {
    if (s != v) others.push_back(s);
  }
  const std::string o1 = others[0], o2 = others[1];

  // Only v takes the write to lost.git, becoming its primary.
  Stop(o1);
  Stop(o2);
  Push("lost.git");
  Start(o1);
  Start(o2);
  // v misses the writes from here on; behind.git's primary ends on o2,
  // which alone takes the second write; new.git is created without a
  // replica on v, and its two writes reach o2 alone.
  Stop(v);
  Push("behind.git");
  Create("new.git");
  Stop(o1);
  Push("behind.git");
  Push("new.git");
  Push("new.git");
  Start(o1);
  // The per-repository election never leaves a primary unset; a repository
  // recorded under a legacy election has none.
  Exec("UPDATE repositories SET \"primary\" = NULL WHERE relative_path = 'lost.git'");

  // unassigned.git stays available: with its one assigned replica
  // unhealthy, its current unassigned replicas count as valid primaries.
  const std::string unassigned = "    unassigned.git:\n      Primary: " + v +
                                 "\n      In-Sync Storages:\n" +
                                 StorageLines({{v, ", assigned host, unhealthy"}, {o1, ""}, {o2, ""}}) +
                                 "      Outdated Storages:\n";
  const std::string lost = "    lost.git (unavailable):\n      No Primary\n      In-Sync Storages:\n" +
                           StorageLines({{v, ", assigned host, unhealthy"}}) + "      Outdated Storages:\n" +
                           StorageLines({{o1, " is behind by 1 change or less, assigned host"},
                                         {o2, " is behind by 1 change or less, assigned host"}});
  Outcome lossy = Run({"dataloss"});
  EXPECT_EQ(lossy.status, 0) << lossy.err;
  EXPECT_EQ(lossy.out, "Virtual storage: b\n  Repositories:\n" + lost);
  EXPECT_EQ(lossy.err, "");
  Outcome partially = Run({"dataloss", "--partially-unavailable"});
  EXPECT_EQ(partially.status, 0) << partially.err;
  EXPECT_EQ(partially.out,
            "Virtual storage: b\n  Repositories:\n" + unassigned + "    behind.git:\n      Primary: " + o2 +
                "\n      In-Sync Storages:\n" + StorageLines({{o2, ", assigned host"}}) + "      Outdated Storages:\n" +
                StorageLines({{o1, " is behind by 1 change or less, assigned host"},
                              {v, " is behind by 2 changes or less, assigned host, unhealthy"}}) +
                lost + "    new.git:\n      Primary: " + o2 + "\n      In-Sync Storages:\n" +
                StorageLines({{o2, ", assigned host"}}) + "      Outdated Storages:\n" +
                StorageLines({{o1, " is behind by 2 changes or less, assigned host"},
                              {v, " is behind by 3 changes or less, assigned host, unhealthy"}}));

  // The same over the RPC, with the valid primaries the report leaves out;
  // v has no record of new.git and is behind by its generation and one.
  const auto sorted = [](std::string head, std::vector<std::string> storages) {
    std::sort(storages.begin(), storages.end());
    storages.insert(storages.begin(), head);
    return storages;
  };
  const auto unassignedEntry = sorted("unassigned.git \"" + v + "\" false",
                                      {v + ":0:true:false:false", o1 + ":0:false:true:true", o2 + ":0:false:true:true"});
  const auto lostEntry = sorted("lost.git \"\" true", {v + ":0:true:false:false", o1 + ":1:true:true:false",
                                                       o2 + ":1:true:true:false"});
  EXPECT_EQ(Dataloss(false), (std::vector<std::vector<std::string>>{lostEntry}));
  EXPECT_EQ(Dataloss(true),
            (std::vector<std::vector<std::string>>{
                unassignedEntry,
                sorted("behind.git \"" + o2 + "\" false",
                       {o2 + ":0:true:true:true", o1 + ":1:true:true:false", v + ":2:true:false:false"}),
                lostEntry,
                sorted("new.git \"" + o2 + "\" false",
                       {o2 + ":0:true:true:true", o1 + ":2:true:true:false", v + ":3:true:false:false"})}));

  // metadata of new.git, by ID and by path.
  const k::datastore::RepositoryMetadata created = Metadata("new.git");
  std::vector<std::pair<std::string, std::string>> newReplicas = {
      {o2, PushedReplica(o2, true, "2, fully up to date", true, true)},
      {o1, PushedReplica(o1, true, "0, behind by 2 changes", true, false)},
      {v, PushedReplica(v, true, "replica not yet created", false, false)}};
  std::sort(newReplicas.begin(), newReplicas.end());
  std::string newReport = Sprintf("Repository ID: %d\nVirtual Storage: \"b\"\nRelative Path: \"new.git\"\n"
                                  "Replica Path: %q\nPrimary: %q\nGeneration: 2\nReplicas:\n",
                                  created.RepositoryID, created.ReplicaPath, o2);
  for (const auto& [_, text] : newReplicas) newReport += text;
  for (const auto& args : {std::vector<std::string>{"metadata", "--repository-id", std::to_string(created.RepositoryID)},
                           std::vector<std::string>{"metadata", "--virtual-storage", "b", "--relative-path", "new.git"}}) {
    Outcome md = Run(args);
    EXPECT_EQ(md.status, 0) << md.err;
    EXPECT_EQ(md.out, newReport);
    EXPECT_EQ(md.err, "");
  }

  // Back up, v's replica of behind.git differs from the others, which
  // differ from each other.
  Start(v);
  replicas = Replicas("behind.git");
  ASSERT_TRUE(replicas) << replicas.error().Message();
  EXPECT_EQ(replicas->primary().repository().storage_name(), o2);
  ASSERT_EQ(replicas->replicas_size(), 2);
  std::set<std::string> checksums = {replicas->primary().checksum()};
  for (const auto& r : replicas->replicas()) checksums.insert(r.checksum());
  EXPECT_EQ(checksums.size(), 3u);

  // Accepting the loss of lost.git's second write makes o1's replica the
  // only current one...
  Outcome accepted =
      Run({"accept-dataloss", "--virtual-storage", "b", "--relative-path", "lost.git", "--authoritative-storage", o1});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out + accepted.err, "");
  const k::datastore::RepositoryMetadata lostMetadata = Metadata("lost.git");
  std::vector<std::pair<std::string, std::string>> lostReplicas = {
      {o1, PushedReplica(o1, true, "3, fully up to date", true, true)},
      {o2, PushedReplica(o2, true, "1, behind by 2 changes", true, false)},
      {v, PushedReplica(v, true, "2, behind by 1 changes", true, false)}};
  std::sort(lostReplicas.begin(), lostReplicas.end());
  std::string lostReport = Sprintf("Repository ID: %d\nVirtual Storage: \"b\"\nRelative Path: \"lost.git\"\n"
                                   "Replica Path: %q\nPrimary: \"\"\nGeneration: 3\nReplicas:\n",
                                   lostMetadata.RepositoryID, lostMetadata.ReplicaPath);
  for (const auto& [_, text] : lostReplicas) lostReport += text;
  Outcome md = Run({"metadata", "--virtual-storage", "b", "--relative-path", "lost.git"});
  EXPECT_EQ(md.status, 0) << md.err;
  EXPECT_EQ(md.out, lostReport);

  // ...and the router's own replication brings the others in line with it.
  StartRouter(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    bool level = true;
    for (const std::string& s : {v, o1, o2}) level = level && rs_->GetGeneration(Context(), lostMetadata.RepositoryID, s) == 3;
    if (level) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lost.git not levelled\n" << capture_->Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto refs = [&](const std::string& s) {
    return GitOutput({"-C", filepath::Join((*nodes_)[Index(s)].storage(), lostMetadata.ReplicaPath), "for-each-ref"});
  };
  const std::string levelled = refs(o1);
  EXPECT_THAT(levelled, ::testing::HasSubstr(firstPushed["lost.git"] + " commit\trefs/heads/main"));
  EXPECT_EQ(refs(o2), levelled);
  EXPECT_EQ(refs(v), levelled);
}

INSTANTIATE_TEST_SUITE_P(Builds, PushedStatesTest, ::testing::Values("prev", "master"));

TEST(VerifiedAtTextTest, Forms) {
  struct Case {
    std::string name;
    std::optional<std::pair<int64_t, int32_t>> at;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "unverified"},
      {"whole second", std::make_pair(int64_t{1700000000}, 0), "2023-11-14 22:13:20 +0000 UTC"},
      {"fraction", std::make_pair(int64_t{1700000000}, 120'000'000), "2023-11-14 22:13:20.12 +0000 UTC"},
      {"nanoseconds", std::make_pair(int64_t{0}, 1), "1970-01-01 00:00:00.000000001 +0000 UTC"},
      {"before the epoch", std::make_pair(int64_t{-1}, 500'000'000), "1969-12-31 23:59:59.5 +0000 UTC"},
      {"first year", std::make_pair(int64_t{-62135596800}, 0), "0001-01-01 00:00:00 +0000 UTC"},
      {"negative nanoseconds", std::make_pair(int64_t{1700000000}, -1), "unverified"},
      {"beyond the last year", std::make_pair(int64_t{253402300800}, 0), "unverified"},
  };
  for (const Case& c : cases) {
    GetRepositoryMetadataResponse::Replica replica;
    if (c.at) {
      replica.mutable_verified_at()->set_seconds(c.at->first);
      replica.mutable_verified_at()->set_nanos(c.at->second);
    }
    EXPECT_EQ(verifiedAtText(replica), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::cli::kestrane
