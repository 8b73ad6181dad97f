// The subcommands that call the running router: the real `kestrane`
// against a router before real servers and a real database. The replica
// states are made in the router's records; a server is really stopped
// where a replica must be unhealthy.
#include "internal/cli/kestrane/router_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/cli/kestrane/serve.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/metadata_verifier.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/tls.h"

namespace ostrel::cli::kestrane {
namespace {

namespace k = ::ostrel::kestrane;

constexpr char kNodeToken[] = "node-secret";
constexpr char kRouterToken[] = "router-secret";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome Kestrane(const std::string& config, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {KESTRANE_BINARY, "--config", config};
  argv.insert(argv.end(), args.begin(), args.end());
  exec::Cmd cmd(Context(), argv);
  cmd.Env = env;
  StringWriter out, err;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  Outcome o;
  if (Error e = cmd.Start()) {
    ADD_FAILURE() << e.Message();
    return o;
  }
  (void)cmd.Wait();
  o.status = cmd.State()->ExitCode();
  o.out = out.str();
  o.err = err.str();
  return o;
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
  for (const auto& vs : vss) {
    toml += Sprintf("[[virtual_storage]]\nname = %q\n", vs.name);
    for (const auto& node : vs.nodes) {
      toml += Sprintf("[[virtual_storage.node]]\nstorage = %q\naddress = %q\ntoken = %q\n", node.storage,
                      node.address, node.token);
    }
  }
  return dir.Write(name, toml);
}

// The packed Git; the test fails on an error.
void Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testhelper::GitPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = testhelper::Run(argv);
  EXPECT_TRUE(out) << out.error().Message();
}

// A router before four servers: the virtual storage "b" of the first three,
// configured first, and "a" of the fourth.
class RouterCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_ = std::make_unique<k::kestranetest::OstrelNodes>(
        k::kestranetest::OstrelNodesOptions{.count = 4, .token = kNodeToken});
    const k::config::VirtualStorage all = nodes_->VirtualStorage("b");
    vss_ = {{.name = "b", .nodes = {all.nodes[0], all.nodes[1], all.nodes[2]}}, {.name = "a", .nodes = {all.nodes[3]}}};
    db_ = database_.Open();
    rs_ = k::datastore::NewPostgresRepositoryStore(db_, {{"b", {"ostrel-1", "ostrel-2", "ostrel-3"}}, {"a", {"ostrel-4"}}});

    k::config::Config cfg;
    cfg.virtual_storages = vss_;
    cfg.db = database_.Config();
    cfg.socket_path = dir_.Join("kestrane.sock");
    cfg.auth.token = kRouterToken;
    // Nor the verifier, which would drop the records of replicas made by hand.
    cfg.background_verification.verification_interval = Duration{};
    auto router = Router::Start(Context::Background(), cfg, capture_->Logger(), /*background=*/false);
    ASSERT_TRUE(router) << router.error().Message();
    router_ = std::move(*router);
    config_ = WriteConfig(dir_, "config.toml", {.socket_path = cfg.socket_path}, vss_);
  }
  void TearDown() override {
    if (router_) router_->Stop();
    db_->Close();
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

  // Stops ostrel-3 for good and has the router count it unhealthy at once:
  // once a health check has failed, its last success is moved out of the
  // window in which a storage counts as healthy.
  void StopThirdNode() {
    (*nodes_)[2].Kill();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no failed health check of ostrel-3 recorded";
      auto rows = db_->QueryContext(Context(), "SELECT 1 FROM node_status WHERE node_name = 'ostrel-3' AND "
                                               "last_contact_attempt_at > last_seen_active_at");
      ASSERT_TRUE(rows) << rows.error().Message();
      if (rows->Next()) break;
      ASSERT_FALSE(rows->Err());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Exec("UPDATE node_status SET last_seen_active_at = NOW() - INTERVAL '1 hour' WHERE node_name = 'ostrel-3'");
  }

  testhelper::TempDir dir_;
  k::kestranetest::Database database_;
  std::unique_ptr<k::kestranetest::OstrelNodes> nodes_;
  std::vector<k::config::VirtualStorage> vss_;
  std::shared_ptr<k::wxsql::DB> db_;
  std::shared_ptr<k::datastore::PostgresRepositoryStore> rs_;
  std::shared_ptr<testhelper::LogCapture> capture_ = testhelper::LogCapture::New();
  std::unique_ptr<Router> router_;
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

  Record(1, "full.git");
  // Available from ostrel-1; ostrel-2 missed one write, ostrel-3 two.
  Record(2, "partial.git");
  SetGeneration(2, "ostrel-1", "partial.git", 2);
  SetGeneration(2, "ostrel-2", "partial.git", 1);
  // No replica is up to date, none is primary, ostrel-3 has no replica.
  Record(3, "lost.git");
  SetGeneration(3, "ostrel-1", "lost.git", 2);
  Exec("UPDATE repositories SET generation = 3, \"primary\" = NULL WHERE repository_id = 3");
  Exec("DELETE FROM storage_repositories WHERE repository_id = 3 AND storage = 'ostrel-3'");
  // ostrel-2 holds an up-to-date replica without being assigned.
  Record(4, "unassigned.git");
  SetGeneration(4, "ostrel-1", "unassigned.git", 1);
  SetGeneration(4, "ostrel-2", "unassigned.git", 1);
  Exec("DELETE FROM repository_assignments WHERE repository_id = 4 AND storage = 'ostrel-2'");
  StopThirdNode();

  Outcome lost = Run({"dataloss"});
  EXPECT_EQ(lost.status, 0) << lost.err;
  EXPECT_EQ(lost.out,
            "Virtual storage: a\n"
            "  All repositories are available!\n"
            "Virtual storage: b\n"
            "  Repositories:\n"
            "    lost.git (unavailable):\n"
            "      No Primary\n"
            "      In-Sync Storages:\n"
            "      Outdated Storages:\n"
            "        ostrel-1 is behind by 1 change or less, assigned host\n"
            "        ostrel-2 is behind by 3 changes or less, assigned host\n"
            "        ostrel-3 is behind by 4 changes or less, assigned host, unhealthy\n");

  // ostrel-3 being unhealthy, every repository lacks a fully available
  // assigned replica.
  Outcome partial = Run({"dataloss", "--partially-unavailable", "--virtual-storage", "b"});
  EXPECT_EQ(partial.status, 0) << partial.err;
  EXPECT_EQ(partial.out,
            "Virtual storage: b\n"
            "  Repositories:\n"
            "    full.git:\n"
            "      Primary: ostrel-1\n"
            "      In-Sync Storages:\n"
            "        ostrel-1, assigned host\n"
            "        ostrel-2, assigned host\n"
            "        ostrel-3, assigned host, unhealthy\n"
            "      Outdated Storages:\n"
            "    partial.git:\n"
            "      Primary: ostrel-1\n"
            "      In-Sync Storages:\n"
            "        ostrel-1, assigned host\n"
            "      Outdated Storages:\n"
            "        ostrel-2 is behind by 1 change or less, assigned host\n"
            "        ostrel-3 is behind by 2 changes or less, assigned host, unhealthy\n"
            "    lost.git (unavailable):\n"
            "      No Primary\n"
            "      In-Sync Storages:\n"
            "      Outdated Storages:\n"
            "        ostrel-1 is behind by 1 change or less, assigned host\n"
            "        ostrel-2 is behind by 3 changes or less, assigned host\n"
            "        ostrel-3 is behind by 4 changes or less, assigned host, unhealthy\n"
            "    unassigned.git:\n"
            "      Primary: ostrel-1\n"
            "      In-Sync Storages:\n"
            "        ostrel-1, assigned host\n"
            "        ostrel-2\n"
            "      Outdated Storages:\n"
            "        ostrel-3 is behind by 1 change or less, assigned host, unhealthy\n");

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
  Git({"init", "--quiet", "--bare", work});
  for (size_t i : {0, 1}) Git({"clone", "--quiet", "--bare", work, (*nodes_)[i].storage() + "/@r/7"});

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
  for (const std::string& subcommand : {"dataloss", "accept-dataloss", "metadata", "verify"}) {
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
