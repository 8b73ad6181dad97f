// The router's server service: a running router before three real servers,
// the virtual storage "two" of two of them and "one" of the third, called
// over the router's socket; and the readiness check over checks of the
// test's own.
// Errors without a code of their own reach a client of the router as
// Internal: the router's status mapping gives them that code.
#include "internal/kestrane/service/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <auth/auth.h>
#include "internal/cli/kestrane/serve.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/keys.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/rpc.h"

namespace ostrel::kestrane::service::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kNodeToken[] = "node-secret";
constexpr char kRouterToken[] = "router-secret";

codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
std::string messageOf(const Error& err) { return status::Convert(err).message(); }

// Name-based UUIDs of version 5 in the namespace
// 1ef1a8c6-cf52-4d0a-92a6-ca643e8bc7c5, computed with another implementation.
TEST(DeriveFilesystemIDTest, MatchesIndependentlyComputedValues) {
  const struct {
    std::string name, want;
  } cases[] = {
      {"two", "75fe5628-9114-5932-9936-ba9364dc62fe"},
      {"default", "d9f04423-6b13-5949-9ffa-c06279e0796e"},
      {"", "f8f59a93-2f5b-5770-9602-1a7307e83ba4"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveFilesystemID(c.name), c.want) << c.name;
}

// Three servers with signing keys at files of the test's choosing, and the
// router before them.
class RouterServerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "ostrel-" + std::to_string(i);
      nodes_.push_back(std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
          .binary = OSTREL_BINARY,
          .bin_dir = OSTREL_BIN_DIR,
          .extra_config = Sprintf("[git]\nsigning_key = \"%s\"\n", key(i)),
          .storage_name = name,
          .token = kNodeToken}));
      ASSERT_NE(nodes_.back()->conn(), nullptr);
    }
    ASSERT_FALSE(testhelper::SSHKeygen(key(1), "ed25519"));
    for (int i : {2, 3}) ASSERT_TRUE(fs_copy(key(1), key(i)));

    config::Config cfg;
    cfg.virtual_storages = {virtualStorage("two", {0, 1}), virtualStorage("one", {2})};
    cfg.db = database_.Config();
    cfg.socket_path = dir_.Join("kestrane.sock");
    cfg.auth.token = kRouterToken;
    // Nor the verifier, which would drop the records of replicas made by hand.
    cfg.background_verification.verification_interval = Duration{};
    auto router = cli::kestrane::Router::Start(Context::Background(), cfg, capture_->Logger(), /*background=*/false);
    ASSERT_TRUE(router) << router.error().Message();
    router_ = std::move(*router);
    rpc::DialOptions opts;
    opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kRouterToken));
    auto conn = rpc::ClientConn::Dial(router_->Addresses().front(), std::move(opts));
    ASSERT_TRUE(conn) << conn.error().Message();
    client_ = std::make_unique<ServerServiceClient>(*conn);
  }
  void TearDown() override {
    client_.reset();
    if (router_) router_->Stop();
  }

  std::string key(int i) const { return dir_.Join("key-" + std::to_string(i)); }
  static bool fs_copy(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
  }
  config::VirtualStorage virtualStorage(const std::string& name, std::vector<size_t> which) const {
    config::VirtualStorage vs;
    vs.name = name;
    for (size_t i : which) vs.nodes.push_back({.storage = nodes_[i]->storageName(), .address = nodes_[i]->address(), .token = kNodeToken});
    return vs;
  }
  // What the server itself says of its storage.
  ServerInfoResponse::StorageStatus nodeStatus(size_t i) const {
    auto resp = ServerServiceClient(nodes_[i]->conn()).ServerInfo(Context(), {});
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp || resp->storage_statuses_size() != 1) return {};
    return resp->storage_statuses(0);
  }

  testhelper::TempDir dir_;
  kestranetest::Database database_;
  std::vector<std::unique_ptr<testhelper::OstrelProcess>> nodes_;
  std::shared_ptr<testhelper::LogCapture> capture_ = testhelper::LogCapture::New();
  std::unique_ptr<cli::kestrane::Router> router_;
  std::unique_ptr<ServerServiceClient> client_;
};

// The router's token is not the nodes': the router asks each node with the
// node's own.
TEST_F(RouterServerServiceTest, ServerInfoShowsEachVirtualStorageOnce) {
  const auto one = nodeStatus(2);
  auto direct = ServerServiceClient(nodes_[0]->conn()).ServerInfo(Context(), {});
  ASSERT_TRUE(direct) << direct.error().Message();

  auto resp = client_->ServerInfo(Context(), {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->server_version(), direct->server_version());
  EXPECT_EQ(resp->git_version(), direct->git_version());
  ASSERT_EQ(resp->storage_statuses_size(), 2);
  const auto& two = resp->storage_statuses(0);
  EXPECT_EQ(two.storage_name(), "two");
  EXPECT_EQ(two.replication_factor(), 2u);
  EXPECT_EQ(two.filesystem_id(), "75fe5628-9114-5932-9936-ba9364dc62fe");
  EXPECT_TRUE(two.readable() && two.writeable());
  EXPECT_EQ(two.fs_type(), direct->storage_statuses(0).fs_type());
  const auto& single = resp->storage_statuses(1);
  EXPECT_EQ(single.storage_name(), "one");
  EXPECT_EQ(single.replication_factor(), 1u);
  EXPECT_FALSE(single.filesystem_id().empty());
  EXPECT_EQ(single.filesystem_id(), one.filesystem_id());

  // A stopped node's virtual storage is left out, and the failure logged.
  nodes_[2]->Kill();
  resp = client_->ServerInfo(Context(), {});
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->storage_statuses_size(), 1);
  EXPECT_EQ(resp->storage_statuses(0).storage_name(), "two");
  const auto logged = capture_->WithMessage("error getting server info");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().value("storage", ""), "ostrel-3");

  // With no node answering, the answer is empty, not a failure.
  nodes_[0]->Kill();
  resp = client_->ServerInfo(Context(), {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->server_version(), "");
  EXPECT_EQ(resp->git_version(), "");
  EXPECT_EQ(resp->storage_statuses_size(), 0);
}

TEST_F(RouterServerServiceTest, DiskStatisticsOfEveryNode) {
  auto resp = client_->DiskStatistics(Context(), {});
  ASSERT_TRUE(resp) << resp.error().Message();
  std::vector<std::string> names;
  for (const auto& s : resp->storage_statuses()) {
    names.push_back(s.storage_name());
    EXPECT_GT(s.used(), 0) << s.storage_name();
  }
  EXPECT_THAT(names, ElementsAre("ostrel-1", "ostrel-2", "ostrel-3"));

  nodes_[1]->Kill();
  resp = client_->DiskStatistics(Context(), {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(codeOf(resp.error()), codes::Internal);
  EXPECT_EQ(messageOf(resp.error()), "error when requesting disk statistics from internal storage ostrel-2");
}

TEST_F(RouterServerServiceTest, ServerSignatureNeedsTheSameKeyOnEveryNode) {
  auto direct = ServerServiceClient(nodes_[2]->conn()).ServerSignature(Context(), {});
  ASSERT_TRUE(direct) << direct.error().Message();
  ASSERT_FALSE(direct->public_key().empty());
  auto resp = client_->ServerSignature(Context(), {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->public_key(), direct->public_key());

  // The readiness check runs the router's checks, none here.
  auto ready = client_->ReadinessCheck(Context(), {});
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_TRUE(ready->has_ok_response());

  std::filesystem::remove(key(2));
  ASSERT_FALSE(testhelper::SSHKeygen(key(2), "ed25519"));
  resp = client_->ServerSignature(Context(), {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(codeOf(resp.error()), codes::Internal);
  EXPECT_EQ(messageOf(resp.error()), "signature mismatch with Kestrane storage \"ostrel-2\"");

  ASSERT_TRUE(fs_copy(key(1), key(2)));
  nodes_[2]->Kill();
  resp = client_->ServerSignature(Context(), {});
  ASSERT_FALSE(resp);
  // The node's failure keeps its code.
  EXPECT_EQ(codeOf(resp.error()), codes::Unavailable);
  EXPECT_THAT(messageOf(resp.error()), HasSubstr("request signature from Kestrane storage \"ostrel-3\": "));
}

// The router's own checks through the router: all pass, then, with its
// database server stopped, the three that need the database fail, sorted
// by name whatever order they ended in.
TEST(RouterReadinessTest, DatabaseStoppedFailsTheDatabaseChecks) {
  auto cluster = kestranetest::StartCluster();
  kestranetest::Database database(true, cluster.get());
  kestranetest::OstrelNodes nodes({.count = 1, .token = kNodeToken});
  testhelper::TempDir dir;
  config::Config cfg;
  cfg.virtual_storages = {nodes.VirtualStorage("vs")};
  cfg.db = database.Config();
  cfg.socket_path = dir.Join("kestrane.sock");
  cfg.auth.token = kRouterToken;
  cfg.background_verification.verification_interval = Duration{};
  auto capture = testhelper::LogCapture::New();
  auto router = cli::kestrane::Router::Start(Context::Background(), cfg, capture->Logger(), /*background=*/false);
  ASSERT_TRUE(router) << router.error().Message();
  rpc::DialOptions opts;
  opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kRouterToken));
  auto conn = rpc::ClientConn::Dial((*router)->Addresses().front(), std::move(opts));
  ASSERT_TRUE(conn) << conn.error().Message();
  ServerServiceClient client(*conn);

  auto ready = client.ReadinessCheck(Context(), {});
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_TRUE(ready->has_ok_response()) << ready->DebugString();

  ASSERT_FALSE(cluster->StopServer());
  ReadinessCheckRequest req;
  req.mutable_timeout()->set_seconds(30);
  ready = client.ReadinessCheck(Context(), req);
  ASSERT_FALSE(cluster->StartServer());
  ASSERT_TRUE(ready) << ready.error().Message();
  ASSERT_TRUE(ready->has_failure_response()) << ready->DebugString();
  std::vector<std::string> names;
  for (const auto& failed : ready->failure_response().failed_checks()) {
    names.push_back(failed.name());
    EXPECT_FALSE(failed.error_message().empty()) << failed.name();
  }
  ASSERT_THAT(names, ElementsAre("database read/write", "kestrane migrations", "unavailable repositories"));
  const auto& failed = ready->failure_response().failed_checks();
  EXPECT_THAT(failed[0].error_message(), ::testing::StartsWith("error opening database connection: "));
  EXPECT_THAT(failed[2].error_message(), ::testing::StartsWith("error opening database connection: "));
  (*router)->Stop();
}

// Checks of the test's own behind the service on a socket.
class ReadinessCheckTest : public ::testing::Test {
 protected:
  ReadinessCheckResponse Ask(std::vector<CheckFunc> checks, const ReadinessCheckRequest& req) {
    rpc::Server server;
    RegisterServerServiceServer(server, NewServer({}, log::Logger(), {}, std::move(checks)));
    testhelper::UnixServer serving(server);
    auto [ctx, cancel] = WithTimeout(Context(), kMinute);
    auto resp = ServerServiceClient(serving.Dial()).ReadinessCheck(ctx, req);
    cancel();
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp.value_or(ReadinessCheckResponse());
  }

  static CheckFunc Named(std::string name, std::function<Error(const Context&)> run) {
    return [name, run](const config::Config&, std::shared_ptr<Writer>, bool quiet) {
      EXPECT_TRUE(quiet);
      return Check{run, name, "a check of the test", std::string(SeverityWarning)};
    };
  }
};

// Opens once; waiters see it open or their context end.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Whether the gate opened before ctx ended.
  bool Wait(const Context& ctx) {
    const auto woken = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The checks run at once: "z" ends only after "a" has, yet the answer is
// sorted by name. Run in list order, "z" would wait for "a" until the
// call's deadline.
TEST_F(ReadinessCheckTest, RunsEveryCheckAtOnceAndSortsTheFailures) {
  Gate aRan;
  const std::vector<CheckFunc> checks = {
      Named("z", [&aRan](const Context& ctx) {
        return aRan.Wait(ctx) ? NewError("z failed") : NewError("z ran alone");
      }),
      Named("passes", [](const Context&) { return Error(); }),
      Named("a", [&aRan](const Context&) {
        aRan.Open();
        return NewError("a failed");
      }),
  };
  const auto resp = Ask(checks, {});
  ASSERT_TRUE(resp.has_failure_response());
  const auto& failed = resp.failure_response().failed_checks();
  ASSERT_EQ(failed.size(), 2);
  EXPECT_EQ(failed[0].name(), "a");
  EXPECT_EQ(failed[0].error_message(), "a failed");
  EXPECT_EQ(failed[1].name(), "z");
  EXPECT_EQ(failed[1].error_message(), "z failed");

  EXPECT_TRUE(Ask({}, {}).has_ok_response());
}

// Only a valid positive timeout bounds the checks; otherwise they see the
// caller's deadline.
TEST_F(ReadinessCheckTest, TimeoutBoundsTheChecksOnlyWhenPositive) {
  // Fails by the context when its deadline is sooner than the caller's.
  const CheckFunc waits = Named("waits", [](const Context& ctx) -> Error {
    const auto deadline = ctx.Deadline();
    if (!deadline || *deadline > Clock::now() + std::chrono::seconds(30)) return Error();
    ctx.Wait();
    return ctx.Err();
  });
  const struct {
    std::string name;
    bool set;
    int64_t seconds;
    int32_t nanos;
    std::string want;  // the failure, empty for ok
  } cases[] = {
      {"absent", false, 0, 0, ""},
      {"zero", true, 0, 0, ""},
      {"negative", true, -1, 0, ""},
      {"invalid", true, 1, -5, ""},
      {"one millisecond", true, 0, 1'000'000, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadinessCheckRequest req;
    if (c.set) {
      req.mutable_timeout()->set_seconds(c.seconds);
      req.mutable_timeout()->set_nanos(c.nanos);
    }
    const auto resp = Ask({waits}, req);
    if (c.want.empty()) {
      EXPECT_TRUE(resp.has_ok_response());
      continue;
    }
    ASSERT_TRUE(resp.has_failure_response());
    ASSERT_EQ(resp.failure_response().failed_checks_size(), 1);
    EXPECT_EQ(resp.failure_response().failed_checks(0).name(), "waits");
    EXPECT_EQ(resp.failure_response().failed_checks(0).error_message(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::kestrane::service::server
