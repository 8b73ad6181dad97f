// What the SSH service's tests run against: the server's internal RPC
// server (built by the server factory, every service registered by
// RegisterAll) listening on the internal socket, where the hooks that Git
// runs for a push reach the hook service; the platform's internal API is a
// stand-in. Calls reach the SSH service over that socket, through clients of
// this process or through a real `git` whose SSH command is the test
// program ssh_test_command.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_SSH_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_SSH_TESTSERVER_TEST_H_

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "ssh.ostrel.h"

namespace ostrel::ssh::sshtest {

// The exit status and the merged standard output and error of a command.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs argv (the first element may be "env"), its output merged.
inline Ran RunMerged(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) {
    cmd += "'";
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' ";
  }
  cmd += "2>&1";
  Ran ran;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) ran.out.append(buf, n);
  const int w = ::pclose(f);
  ran.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return ran;
}

// Param: the Git build the server runs ("prev", its default, or "master").
class SSHServiceTest : public hook::hooktest::HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    Configure(cfg_);
    platform_.Set("/api/v1/internal/post_receive", {200, "application/json", R"({"reference_counter_decreased":true})"});
    // Git's hooks log through the server's log configuration, which the
    // factory hands its children.
    cfg_.logging.Format = "json";
    cfg_.logging.Level = "info";
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("ssh-factory"));
    ASSERT_TRUE(factory) << factory.error().Message();
    cmdFactory_ = *factory;
    ASSERT_EQ(::symlink(OSTREL_HOOKS_BIN, cfg_.BinaryPath("ostrel-hooks").c_str()), 0);
    cache_ = catfile::NewCache(cfg_);
    service::Dependencies deps;
    deps.Logger = logs_->Logger();
    deps.Cfg = cfg_;
    deps.OstrelHookManager = Manager(TransactionManager());
    deps.StorageLocator = locator_;
    deps.WendexClient = wendex_;
    deps.GitCmdFactory = cmdFactory_;
    deps.CatfileCache = cache_;
    deps.BundleURIManager = BundleURIManager();
    deps.TransactionManager = TransactionManager();
    deps.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), locator_, cmdFactory_, cache_);
    deps.PostReceiveRegistry = hook::NewPostReceiveRegistry(cfg_);
    deps.BackchannelRegistry = backchannels_;
    serverFactory_ = ::ostrel::server::NewOstrelServerFactory(cfg_, log::Logger(), backchannels_, nullptr, {}, {}, nullptr, nullptr);
    auto internal = serverFactory_->CreateInternal();
    ASSERT_TRUE(internal);
    service::setup::RegisterAll(**internal, deps);
    ASSERT_FALSE(os::MkdirAll(cfg_.InternalSocketDir(), 0700));
    auto listener = net::Listen("unix", cfg_.InternalSocketPath());
    ASSERT_TRUE(listener) << listener.error().Message();
    served_ = std::async(std::launch::async, [s = *internal, l = std::move(*listener)]() mutable {
      return s->Serve(std::move(l));
    });
    address_ = "unix:" + cfg_.InternalSocketPath();
    auto conn = rpc::ClientConn::Dial(address_);
    ASSERT_TRUE(conn) << conn.error().Message();
    client_ = std::make_unique<SSHServiceClient>(*conn);
  }

  void TearDown() override {
    client_.reset();
    backchannel_.reset();
    if (serverFactory_) serverFactory_->Stop();
    if (served_.valid()) served_.wait();
    if (cache_) cache_->Stop();
    HookTest::TearDown();
  }

  // Adjusts the server's configuration before the server is built.
  virtual void Configure(config::Cfg&) {}

  // The server's bundle-URI manager: none unless a test gives one.
  virtual std::shared_ptr<bundleuri::GenerationManager> BundleURIManager() { return nullptr; }

  // The transaction manager of the server's components.
  virtual std::shared_ptr<transaction::Manager> TransactionManager() {
    static auto none = std::make_shared<hook::hooktest::NoTransactions>();
    return none;
  }

  // A call's context on the build under test.
  Context CallContext(const std::string& build) const {
    if (build != "master") return ctx_;
    return metadata::NewOutgoingContext(ctx_, metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), "true"}));
  }

  // A client whose connection takes the sidechannels of registry_.
  SSHServiceClient SidechannelClient() {
    if (!backchannel_) {
      auto registry = registry_;
      backchannel::ClientHandshaker handshaker(log::Logger(), [registry]() -> Result<backchannel::CallbackServer> {
        return backchannel::CallbackServer{nullptr,
                                           {{sidechannel::kMagic, sidechannel::NewServerHandshaker(registry)}}};
      }, backchannel::DefaultConfiguration());
      auto conn = handshaker.Dial(ctx_, address_);
      EXPECT_TRUE(conn) << conn.error().Message();
      backchannel_ = std::move(*conn);
    }
    return NewSSHServiceClient(backchannel_->conn());
  }

  // The environment under which `git` reaches the server through the test
  // SSH command, for the repository at relativePath.
  std::vector<std::string> SSHEnv(const std::string& build, const std::string& relativePath = "repo.git") const {
    return {"env",
            "GIT_SSH_COMMAND=" SSH_TEST_COMMAND,
            "GIT_SSH_VARIANT=simple",
            "OSTREL_TEST_SSH_ADDRESS=" + address_,
            "OSTREL_TEST_SSH_STORAGE=default",
            "OSTREL_TEST_SSH_REPOSITORY=" + relativePath,
            "OSTREL_TEST_SSH_PROJECT=" + repo_.wx_repository(),
            "OSTREL_TEST_SSH_USER=key-7",
            "OSTREL_TEST_SSH_GIT_BUILD=" + build};
  }

  // `git args...` of the packed Git, through the SSH command.
  Ran GitOverSSH(const std::string& build, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = SSHEnv(build);
    argv.push_back(testhelper::GitPath());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunMerged(argv);
  }

  // `git args...` of the packed Git, run directly; its standard output.
  static std::string Git(std::vector<std::string> args) {
    args.insert(args.begin(), testhelper::GitPath());
    auto out = testhelper::Run(args);
    EXPECT_TRUE(out) << out.error().Message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The repository's value of ref, "" when it has none.
  std::string Ref(const std::string& path, const std::string& ref) const {
    auto out = testhelper::Run({testhelper::GitPath(), "-C", path, "rev-parse", "--verify", "--quiet", ref});
    if (!out) return "";
    std::string text = *out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // A work tree with the object format of the server's repository.
  std::string WorkTree(const std::string& name, const std::string& format = "sha1") {
    const std::string work = dir_.Mkdir(name);
    Git({"init", "--quiet", "--object-format=" + format, "-b", "main", work});
    return work;
  }

  // Commits files (name, content) in work; the new commit's ID.
  std::string Commit(const std::string& work, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& message) {
    for (const auto& [name, content] : files) {
      dir_.Write(filepath::Join(*filepath::Rel(dir_.path(), work), name), content);
    }
    Git({"-C", work, "add", "--all"});
    Git({"-C", work, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "--allow-empty",
         "-m", message});
    return Git({"-C", work, "rev-parse", "HEAD"});
  }

  // Replaces the server's repository by an empty one of format.
  void RecreateRepo(const std::string& format) {
    ASSERT_FALSE(os::RemoveAll(repoPath_));
    Git({"init", "--bare", "--quiet", "--object-format=" + format, repoPath_});
  }

  std::shared_ptr<catfile::ProcessCache> cache_;
  // The records the services log.
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  // The server's side of its callers' backchannel sessions.
  std::shared_ptr<backchannel::Registry> backchannels_ = std::make_shared<backchannel::Registry>();
  std::shared_ptr<::ostrel::server::OstrelServerFactory> serverFactory_;
  std::future<Error> served_;
  std::string address_;
  std::unique_ptr<SSHServiceClient> client_;
  std::shared_ptr<sidechannel::Registry> registry_ = sidechannel::NewRegistry();
  std::unique_ptr<backchannel::ClientConnection> backchannel_;
};

}  // namespace ostrel::ssh::sshtest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_SSH_TESTSERVER_TEST_H_
