// The development cluster of `make run-cluster`, driven as a developer
// drives it: scripts/run-cluster.sh with a directory of its own starts a
// database, three servers and the router; Git pushes and clones through the
// router with ostrel-ssh as its SSH command; one server is stopped and
// started again by hand; an interrupt to the script stops everything.
//
// The servers run without the platform's internal API (there is none in a
// development run): their hooks allow every push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "auth/auth.h"
#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "repository.ostrel.h"

extern char** environ;

namespace ostrel::cli::kestrane {
namespace {

using ::ostrel::testhelper::CommandRun;
using ::ostrel::testhelper::GitOutput;
using ::ostrel::testhelper::RunCommand;

namespace k = ::ostrel::kestrane;
using ::testing::HasSubstr;

constexpr char kVirtualStorage[] = "default";
constexpr int kServers = 3;

std::string ReadTrimmed(const std::string& path) {
  std::string s = os::ReadFile(path).value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Whether cond held before the deadline; asked again every 50 ms.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds within = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A loopback address nothing listens on now.
std::string FreeAddress() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().Message();
  const std::string addr = (*l)->Addr();
  (*l)->Close();
  return addr;
}

// Whether something accepts connections on the Unix socket path.
bool Accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool Running(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

class RunClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_ = FreeAddress();
    metrics_ = FreeAddress();
    run_ = dir_.Join("cluster");
    log_ = dir_.Join("run-cluster.log");
    std::vector<std::string> env;
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), Env().begin(), Env().end());
    env.push_back("KESTRANE_RUN_LISTEN_ADDR=" + listen_);
    env.push_back("KESTRANE_RUN_PROMETHEUS_ADDR=" + metrics_);
    env.push_back("KESTRANE_RUN_BIN_DIR=" + BinDir());
    // The script's output, the router's log among it, into a file.
    script_ = std::make_unique<exec::Cmd>(
        Context(), std::vector<std::string>{"/bin/bash", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>&1",
                                            filepath::Join(SOURCE_DIR, "scripts/run-cluster.sh"), run_, log_});
    script_->Env = std::move(env);
    ASSERT_FALSE(script_->Start());

    // Serving once the router's socket answers; its first health pass is
    // behind it then.
    router_ = *rpc::ClientConn::Dial("unix:" + Socket());
    auto [ctx, cancel] = WithTimeout(Context(), 3 * kMinute);
    ASSERT_FALSE(router_->Connect(ctx)) << Log();
    token_ = ReadTrimmed(filepath::Join(run_, "router_token"));
    ASSERT_FALSE(token_.empty());

    k::config::DB db;
    db.host = ReadTrimmed(filepath::Join(run_, "pg.state"));
    db.port = 5432;
    db.user = "postgres";
    db.dbname = "postgres";
    db.sslmode = "disable";
    auto opened = k::wxsql::OpenDB(ctx, db);
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = *opened;
  }

  void TearDown() override {
    if (restarted_) {
      (void)restarted_->Signal(SIGTERM);
      (void)restarted_->Wait();
    }
    if (db_) db_->Close();
    if (script_ && !script_->State()) (void)Interrupt();
  }

  // The extra environment of the script and the servers it starts.
  static const std::vector<std::string>& Env() {
    static const std::vector<std::string> env = {"OSTREL_TESTING_NO_GIT_HOOKS=true"};
    return env;
  }
  static std::string BinDir() { return filepath::Dir(KESTRANE_BINARY); }
  std::string Socket() const { return filepath::Join(run_, "kestrane.socket"); }
  std::string Server(int i) const { return filepath::Join(run_, Sprintf("ostrel-%d", i)); }
  std::string Log() const { return os::ReadFile(log_).value_or(""); }

  // Ctrl-C: INT to the script; its exit status.
  int Interrupt() {
    EXPECT_FALSE(script_->Signal(SIGINT));
    (void)script_->Wait();
    return script_->State() ? script_->State()->ExitCode() : -1;
  }

  Context Flags(const Context& ctx, bool master) const {
    return featureflag::OutgoingCtxWithFeatureFlag(ctx, featureflag::GitMaster, master);
  }

  void CreateRepository(const std::string& path, const std::string& hash, bool master) {
    CreateRepositoryRequest req;
    req.mutable_repository()->set_storage_name(kVirtualStorage);
    req.mutable_repository()->set_relative_path(path);
    req.set_object_format(hash == "sha256" ? OBJECT_FORMAT_SHA256 : OBJECT_FORMAT_SHA1);
    rpc::DialOptions opts;
    opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(token_));
    auto conn = rpc::ClientConn::Dial("unix:" + Socket(), std::move(opts));
    ASSERT_TRUE(conn);
    auto resp = NewRepositoryServiceClient(*conn).CreateRepository(Flags(Context(), master), req);
    ASSERT_TRUE(resp) << resp.error().Message();
  }

  // What Git needs to reach the repository at path through the router with
  // ostrel-ssh running service.
  std::vector<std::string> SSH(const std::string& service, const std::string& path, bool master) const {
    std::string payload = Sprintf(
        R"({"repository": {"storageName": "%s", "relativePath": "%s", "wxRepository": "project-1"})",
        kVirtualStorage, path);
    if (service == "receive-pack") payload += R"(, "wxId": "user-1")";
    payload += "}";
    return {"GIT_SSH_COMMAND=" + filepath::Join(BinDir(), "ostrel-ssh") + " " + service,
            "GIT_SSH_VARIANT=simple",
            "OSTREL_ADDRESS=unix:" + Socket(),
            "OSTREL_TOKEN=" + token_,
            "OSTREL_PAYLOAD=" + payload,
            "OSTREL_FEATUREFLAGS=" + featureflag::GitMaster.FormatWithValue(master)};
  }

  // A work tree with one commit more on main and a branch "feature" at it.
  std::string Commit(const std::string& name, const std::string& hash) {
    const std::string work = dir_.Join("work-" + name);
    if (!std::filesystem::exists(work)) GitOutput({"init", "--quiet", "--object-format=" + hash, "-b", "main", work});
    std::ofstream(filepath::Join(work, "f"), std::ios::app) << name << ++commits_ << "\n";
    GitOutput({"-C", work, "add", "f"});
    GitOutput({"-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "--quiet", "-m",
         Sprintf("commit %d", commits_)});
    GitOutput({"-C", work, "branch", "-f", "feature"});
    return work;
  }
  void Push(const std::string& work, const std::string& path, bool master) {
    GitOutput({"-C", work, "push", "--quiet", "ssh://router/" + path, "+main", "+feature"},
        SSH("receive-pack", path, master));
  }

  std::string ReplicaPath(const std::string& path) {
    auto row = db_->QueryRowContext(
        Context(), "SELECT replica_path FROM repositories WHERE virtual_storage = $1 AND relative_path = $2",
        {std::string(kVirtualStorage), path});
    std::string replica;
    EXPECT_FALSE(row.Scan(&replica)) << path;
    return replica;
  }
  std::string Replica(int i, const std::string& path) {
    return filepath::Join(Server(i), "storage", ReplicaPath(path));
  }
  static std::string Refs(const std::string& repo) {
    return GitOutput({"-C", repo, "for-each-ref", "--format=%(objectname) %(refname)", "refs/heads"});
  }

  // Whether the router's last health check of the storage passed.
  bool Healthy(const std::string& storage) {
    auto row = db_->QueryRowContext(Context(),
                                    "SELECT COALESCE(bool_and(last_seen_active_at = last_contact_attempt_at), false) "
                                    "FROM node_status WHERE node_name = $1",
                                    {storage});
    bool healthy = false;
    EXPECT_FALSE(row.Scan(&healthy));
    return healthy;
  }
  // Whether the cluster counts the storage out: no primary is elected on it
  // any more (the router's own checks stopped routing to it before).
  bool CountedOut(const std::string& storage) {
    auto row = db_->QueryRowContext(Context(), "SELECT NOT EXISTS (SELECT FROM healthy_storages WHERE storage = $1)",
                                    {storage});
    bool out = false;
    EXPECT_FALSE(row.Scan(&out));
    return out;
  }

  std::string DatabaseMetrics() const {
    const CommandRun page = RunCommand({"/usr/bin/curl", "-sf", "http://" + metrics_ + "/db_metrics"});
    EXPECT_EQ(page.status, 0) << page.out;
    return page.out;
  }

  testhelper::TempDir dir_;
  std::string listen_, metrics_, run_, log_, token_;
  std::unique_ptr<exec::Cmd> script_;
  std::unique_ptr<exec::Cmd> restarted_;
  std::shared_ptr<rpc::ClientConn> router_;
  std::shared_ptr<k::wxsql::DB> db_;
  int commits_ = 0;
};

TEST_F(RunClusterTest, PushesReachEveryStorageAndCloneBack) {
  for (const std::string& address : {"unix:" + Socket(), "tcp://" + listen_}) {
    SCOPED_TRACE(address);
    auto conn = rpc::ClientConn::Dial(address);
    ASSERT_TRUE(conn);
    auto health = grpc::health::v1::NewHealthClient(*conn).Check(Context(), grpc::health::v1::HealthCheckRequest());
    ASSERT_TRUE(health) << health.error().Message();
    EXPECT_EQ(health->status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }
  // Every server in the transaction of every push: none was missed by the
  // first health pass.
  for (int i = 1; i <= kServers; ++i) {
    ASSERT_TRUE(Eventually([&] { return Healthy(Sprintf("ostrel-%d", i)); })) << i;
  }

  struct Case {
    std::string hash;
    bool master;
  };
  const Case cases[] = {{"sha1", false}, {"sha256", false}, {"sha1", true}, {"sha256", true}};
  for (const Case& c : cases) {
    const std::string name = c.hash + (c.master ? "-master" : "-prev");
    SCOPED_TRACE(name);
    const std::string path = name + ".git";
    CreateRepository(path, c.hash, c.master);
    std::string work = Commit(name, c.hash);
    Push(work, path, c.master);
    work = Commit(name, c.hash);
    Push(work, path, c.master);

    const std::string want = Refs(work);
    ASSERT_THAT(want, HasSubstr("refs/heads/feature"));
    for (int i = 1; i <= kServers; ++i) {
      EXPECT_EQ(Refs(Replica(i, path)), want) << "ostrel-" << i;
      GitOutput({"-C", Replica(i, path), "fsck", "--no-progress"});
    }
    const std::string clone = dir_.Join("clone-" + name);
    GitOutput({"clone", "--quiet", "--bare", "ssh://router/" + path, clone}, SSH("upload-pack", path, c.master));
    EXPECT_EQ(Refs(clone), want);
    GitOutput({"-C", clone, "fsck", "--no-progress"});
  }

  // Every repository has a valid primary; every replica waits for its
  // first verification.
  const std::string page = DatabaseMetrics();
  EXPECT_THAT(page, HasSubstr(Sprintf("ostrel_kestrane_unavailable_repositories{virtual_storage=\"%s\"} 0",
                                      kVirtualStorage)));
  for (int i = 1; i <= kServers; ++i) {
    EXPECT_THAT(page, HasSubstr(Sprintf("ostrel_kestrane_verification_queue_depth{status=\"unverified\","
                                        "storage=\"ostrel-%d\",virtual_storage=\"%s\"}",
                                        i, kVirtualStorage)));
  }
}

TEST_F(RunClusterTest, ReplicationLevelsAServerThatWasDown) {
  const std::string path = "levelled.git";
  for (int i = 1; i <= kServers; ++i) {
    ASSERT_TRUE(Eventually([&] { return Healthy(Sprintf("ostrel-%d", i)); })) << i;
  }
  CreateRepository(path, "sha1", false);
  std::string work = Commit("levelled", "sha1");
  Push(work, path, false);
  const std::string before = Refs(work);
  ASSERT_EQ(Refs(Replica(3, path)), before);

  // ostrel-3 stopped; the push goes on once the cluster has counted it out,
  // whichever server was the repository's primary.
  int pid = 0;
  ASSERT_TRUE(Eventually([&] {
    pid = std::atoi(ReadTrimmed(filepath::Join(Server(3), "ostrel.pid")).c_str());
    return pid > 0;
  }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return !Running(pid); }));
  ASSERT_TRUE(Eventually([&] { return CountedOut("ostrel-3"); }));
  work = Commit("levelled", "sha1");
  Push(work, path, false);
  const std::string after = Refs(work);
  ASSERT_NE(after, before);
  EXPECT_EQ(Refs(Replica(1, path)), after);
  EXPECT_EQ(Refs(Replica(2, path)), after);
  EXPECT_EQ(Refs(Replica(3, path)), before);
  // The job that will level it waits in the queue.
  EXPECT_TRUE(Eventually([&] {
    return DatabaseMetrics().find("target_node=\"ostrel-3\"") != std::string::npos;
  })) << DatabaseMetrics();

  // Started again by hand as the script starts it: the replication levels it.
  restarted_ = std::make_unique<exec::Cmd>(
      Context(), std::vector<std::string>{"/bin/bash", "-c", "exec \"$0\" serve \"$1\" >>\"$2\" 2>&1",
                                          filepath::Join(BinDir(), "ostrel"), filepath::Join(Server(3), "config.toml"),
                                          filepath::Join(Server(3), "ostrel.log")});
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) restarted_->Env.emplace_back(*e);
  restarted_->Env.insert(restarted_->Env.end(), Env().begin(), Env().end());
  ASSERT_FALSE(restarted_->Start());
  EXPECT_TRUE(Eventually([&] { return Refs(Replica(3, path)) == after; })) << Log();
  GitOutput({"-C", Replica(3, path), "fsck", "--no-progress"});
}

TEST_F(RunClusterTest, InterruptStopsTheRouterTheServersAndTheDatabase) {
  const std::string pg = ReadTrimmed(filepath::Join(run_, "pg.state"));
  ASSERT_TRUE(std::filesystem::exists(pg));
  std::vector<int> servers;
  for (int i = 1; i <= kServers; ++i) {
    int pid = 0;
    ASSERT_TRUE(Eventually([&] {
      pid = std::atoi(ReadTrimmed(filepath::Join(Server(i), "ostrel.pid")).c_str());
      return pid > 0;
    }));
    servers.push_back(pid);
  }
  db_->Close();
  db_.reset();

  // The router stops gracefully: the script's status is its 0.
  EXPECT_EQ(Interrupt(), 0) << Log();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=info msg=\"Kestrane shutdown\"")) << log;
  EXPECT_FALSE(Accepts(Socket()));
  for (int i = 1; i <= kServers; ++i) {
    EXPECT_FALSE(Running(servers[i - 1])) << i;
    EXPECT_FALSE(Accepts(filepath::Join(Server(i), "ostrel.socket"))) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(pg)) << "the database's directory is left";
  EXPECT_FALSE(std::filesystem::exists(filepath::Join(run_, "pg.state")));
}

}  // namespace
}  // namespace ostrel::cli::kestrane
