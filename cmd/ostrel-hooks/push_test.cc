// A real git push through ostrel-hooks: the pusher's SSH command relays to
// a receive-pack that the command factory runs with the hooks of a push,
// inside a call that a router stand-in makes over a real backchannel
// session in a transaction; Git runs the built executable for every hook,
// which calls the real hook service on the internal socket, whose votes
// reach the router over that session; the platform is a stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <mutex>

#include "corvik/correlation/correlation.h"
#include "hook.ostrel.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/options.h"
#include "ssh.ostrel.h"
#include "internal/base/net.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/object_id.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/log/logger.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/hook/serving_test.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/git.h"
#include "internal/transaction/txinfo/txinfo.h"

namespace ostrel::hooks {
namespace {

// Run as Git's SSH command (OSTREL_TEST_SSH_RELAY names the test's port),
// this binary relays its standard streams to the test's receive-pack and
// ends its sending direction when Git ends its input.
[[maybe_unused]] const bool kRelay = [] {
  const char* port = std::getenv("OSTREL_TEST_SSH_RELAY");
  if (port == nullptr) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(255);
  std::thread([fd] {
    char buf[65536];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
      if (FdWriter(fd).Write(std::string_view(buf, n))) break;
    }
    ::shutdown(fd, SHUT_WR);
  }).detach();
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    if (FdWriter(1).Write(std::string_view(buf, n))) ::_exit(255);
  }
  ::_exit(0);
}();

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPostReceivePath[] = "/api/v1/internal/post_receive";
constexpr char kCorrelationID[] = "push-correlation-48";

// The server's log, shared by every logger of the test process.
class LogBuffer final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return Error();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

using service::hookservicetest::Serving;

class PushThroughHooksTest : public ::ostrel::hook::hooktest::HookTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    log_ = std::make_shared<LogBuffer>();
    auto logger = log::Configure(log_, "json", "info");
    ASSERT_TRUE(logger) << logger.error().Message();
    logger_ = *logger;
    cfg_.logging.Format = "json";
    cfg_.logging.Level = "info";
    // The factory hands its children the server's log configuration.
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("push-factory"));
    ASSERT_TRUE(factory) << factory.error().Message();
    cmdFactory_ = *factory;

    if (GetParam() == "sha256") {
      ASSERT_FALSE(os::RemoveAll(repoPath_));
      ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "init", "--bare", "--quiet", "--object-format=sha256", repoPath_}));
    }
    platform_.Set(kPostReceivePath, {200, "application/json", R"({"reference_counter_decreased":true})"});
    ASSERT_EQ(::symlink(OSTREL_HOOKS_BIN, cfg_.BinaryPath("ostrel-hooks").c_str()), 0);

    // receive-pack runs inside the harness's calls, which the router makes
    // over its backchannel session; the hook service votes through the
    // harness's manager, which reaches the router over that session.
    harness_ = std::make_unique<transactiontest::Harness>(
        [this](const Context& ctx, const std::string&) { return serveReceivePack(ctx); });
    router_ = std::make_shared<transactiontest::Router>("router");
    routerConn_ = harness_->DialRouter(router_);
    ASSERT_NE(routerConn_, nullptr);
    auto registry = ::ostrel::hook::NewPostReceiveRegistry(cfg_);
    auto manager = ::ostrel::hook::NewManager(cfg_, locator_, logger_, cmdFactory_, harness_->manager(), wendex_,
                                              nullptr, registry);
    service::Dependencies deps;
    deps.Cfg = cfg_;
    deps.OstrelHookManager = manager;
    deps.StorageLocator = locator_;
    deps.PostReceiveRegistry = registry;
    deps.WendexClient = wendex_;
    deps.GitCmdFactory = cmdFactory_;
    deps.TransactionManager = harness_->manager();
    serverFactory_ = server::NewOstrelServerFactory(cfg_, logger_, nullptr, nullptr, {}, {}, nullptr, nullptr);
    auto internal = serverFactory_->CreateInternal();
    ASSERT_TRUE(internal);
    service::setup::RegisterAll(**internal, deps);
    ASSERT_FALSE(os::MkdirAll(cfg_.InternalSocketDir(), 0700));
    internal_ = std::make_unique<Serving>(*internal, cfg_.InternalSocketPath());

    auto listener = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener);
    relay_ = std::move(*listener);
    port_ = relay_->Addr().substr(relay_->Addr().rfind(':') + 1);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    sshCommand_ = std::string(self, n);

    work_ = dir_.Mkdir("work");
    ASSERT_TRUE(Git({"init", "--quiet", "--object-format=" + GetParam(), "-b", "main", work_}));
  }

  void TearDown() override {
    if (serverFactory_) serverFactory_->Stop();
    routerConn_.reset();
    harness_.reset();
    HookTest::TearDown();
  }

  Result<std::string> Git(std::vector<std::string> args) {
    args.insert(args.begin(), testhelper::GitPath());
    return testhelper::Run(args);
  }

  std::string Commit(const std::string& message) {
    auto out = Git({"-C", work_, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet",
                    "--allow-empty", "-m", message});
    EXPECT_TRUE(out) << out.error().Message();
    auto oid = Git({"-C", work_, "rev-parse", "HEAD"});
    return oid ? oid->substr(0, oid->size() - 1) : "";
  }

  std::string Ref(const std::string& name) {
    auto out = Git({"-C", repoPath_, "rev-parse", "--verify", "--quiet", name});
    return out ? out->substr(0, out->size() - (out->empty() ? 0 : 1)) : "";
  }

  struct Pushed {
    int status = -1;
    std::string err;
  };

  // Accepts the pusher's connection and runs receive-pack on it with the
  // hooks of a push, in the router's call ctx; "ok" or the failure.
  std::string serveReceivePack(const Context& callCtx) {
    auto conn = relay_->Accept();
    if (!conn) return conn.error().Message();
    const int fd = conn->get();
    FdReader in(fd);
    FdWriter out(fd);
    const Context ctx = correlation::ContextWithCorrelation(callCtx, kCorrelationID);
    SSHReceivePackRequest req;
    *req.mutable_repository() = repo_;
    req.set_wx_id("key-7");
    req.set_wx_username("jane");
    const git::ObjectHash hash = GetParam() == "sha256" ? git::ObjectHashSHA256 : git::ObjectHashSHA1;
    auto cmd = cmdFactory_->New(ctx, storages::RepositoryMessage(repo_),
                                gitcmd::Command{.Name = "receive-pack", .Args = {repoPath_}},
                                {gitcmd::WithStdin(in), gitcmd::WithStdout(out), gitcmd::WithStderr(receivePackErr_),
                                 gitcmd::WithReceivePackHooks(req, "ssh", hash)});
    if (!cmd) return cmd.error().Message();
    Error err = (*cmd)->Wait();
    ::shutdown(fd, SHUT_RDWR);
    return err ? err.Message() : "ok";
  }

  // git push with args from the work tree; receive-pack runs in a call the
  // router makes in transaction 48.
  Pushed Push(std::vector<std::string> args) {
    auto served = std::async(std::launch::async, [&] { return harness_->Call(routerConn_, "push", 48, "primary"); });
    // A known variant, or Git would first run the command with "-G" to find
    // out, and that probe would take the one connection served.
    std::vector<std::string> argv = {"env", "GIT_SSH_VARIANT=simple", "GIT_SSH_COMMAND=" + sshCommand_,
                                     "OSTREL_TEST_SSH_RELAY=" + port_, testhelper::GitPath(), "-C",
                                     work_, "push", "ssh://ostrel.test/repo.git"};
    argv.insert(argv.end(), args.begin(), args.end());
    Pushed p;
    auto out = RunWithStatus(argv, p.status);
    p.err = out;
    if (const std::string result = served.get(); result != "ok") {
      p.err += "\nreceive-pack: " + result + "\n" + receivePackErr_.str();
    }
    return p;
  }

  // Runs argv; its standard error (with standard output) and exit status.
  static std::string RunWithStatus(const std::vector<std::string>& argv, int& status) {
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    cmd += "2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int w = ::pclose(f);
    status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return out;
  }

  std::string RepoHook(const std::string& name, const std::string& body) {
    return Script(filepath::Join(RepoHooks(), name), body);
  }

  std::shared_ptr<LogBuffer> log_;
  log::Logger logger_;
  std::unique_ptr<transactiontest::Harness> harness_;
  std::shared_ptr<transactiontest::Router> router_;
  std::shared_ptr<rpc::ClientConn> routerConn_;
  std::shared_ptr<server::OstrelServerFactory> serverFactory_;
  std::unique_ptr<Serving> internal_;
  std::unique_ptr<net::Listener> relay_;
  std::string sshCommand_;
  std::string port_;
  StringWriter receivePackErr_;
  std::string work_;
};

TEST_P(PushThroughHooksTest, PushRunsEveryHookThroughTheService) {
  RepoHook("pre-receive", "echo \"custom pre-receive: $GIT_PUSH_OPTION_COUNT $GIT_PUSH_OPTION_0\"\ncat >/dev/null");
  const std::string first = Commit("first");
  const Pushed p = Push({"--push-option=ci.skip", "main"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_THAT(p.err, HasSubstr("custom pre-receive: 1 ci.skip"));
  EXPECT_EQ(Ref("refs/heads/main"), first);

  EXPECT_EQ(Requests(::ostrel::hook::hooktest::kAllowedPath).size(), 1u);
  EXPECT_EQ(Requests(::ostrel::hook::hooktest::kPreReceivePath).size(), 1u);
  EXPECT_EQ(Requests(kPostReceivePath).size(), 1u);
  // The router saw the votes of the reference transaction (prepared and
  // committed) besides the hooks' own synchronisation.
  std::vector<VoteTransactionRequest::Phase> phases;
  for (const transactiontest::Cast& c : router_->Votes()) {
    EXPECT_EQ(c.id, 48u);
    EXPECT_EQ(c.node, "primary");
    phases.push_back(c.phase);
  }
  EXPECT_THAT(phases, ::testing::Contains(VoteTransactionRequest::PREPARED_PHASE));
  EXPECT_THAT(phases, ::testing::Contains(VoteTransactionRequest::COMMITTED_PHASE));
  const std::string log = log_->Text();
  EXPECT_THAT(log, HasSubstr("/ostrel.HookService/PreReceiveHook"));
  EXPECT_THAT(log, HasSubstr("/ostrel.HookService/PostReceiveHook"));
  EXPECT_THAT(log, HasSubstr(kCorrelationID));
}

TEST_P(PushThroughHooksTest, RefusalsKeepReferences) {
  const std::string first = Commit("first");
  ASSERT_EQ(Push({"main"}).status, 0);

  // A pre-receive hook exiting 3 refuses the whole push.
  RepoHook("pre-receive", "cat >/dev/null\necho refused by policy >&2\nexit 3");
  Commit("second");
  Pushed p = Push({"main"});
  EXPECT_NE(p.status, 0);
  EXPECT_THAT(p.err, HasSubstr("refused by policy"));
  EXPECT_EQ(Ref("refs/heads/main"), first);
  ASSERT_FALSE(os::RemoveAll(filepath::Join(RepoHooks(), "pre-receive")));

  // An update hook refusing one of two branches refuses only it.
  RepoHook("update", "if [ \"$1\" = refs/heads/blocked ]; then echo no blocked >&2; exit 1; fi");
  const std::string third = Commit("third");
  p = Push({"main", "main:refs/heads/blocked"});
  EXPECT_NE(p.status, 0);
  EXPECT_THAT(p.err, HasSubstr("no blocked"));
  EXPECT_EQ(Ref("refs/heads/main"), third);
  EXPECT_EQ(Ref("refs/heads/blocked"), "");
  // A hook's failure is logged with the push's correlation ID.
  EXPECT_THAT(log_->Text(), HasSubstr(kCorrelationID));
}

INSTANTIATE_TEST_SUITE_P(Formats, PushThroughHooksTest, ::testing::Values("sha1", "sha256"));

}  // namespace
}  // namespace ostrel::hooks
