// What the SSH service's tests run against: the services' test server as
// the running server's internal server (built by the server factory)
// listening on the internal socket, where the hooks that Git runs for a
// push reach the hook service; the platform's internal API is a stand-in.
// Calls reach the SSH service over that socket, through clients of this
// process or through a real `git` whose SSH command is the test program
// ssh_test_command.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_SSH_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_SSH_TESTSERVER_TEST_H_

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/service/service.h"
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
class SSHServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    testhelper::ServiceServer::Options opts;
    opts.serving = testhelper::ServiceServer::Serving::kInternal;
    opts.binaries = {{"ostrel-hooks", OSTREL_HOOKS_BIN}};
    opts.logger = logs_->Logger();
    opts.configure = [this](config::Cfg& cfg) {
      cfg.hooks.custom_hooks_dir = dir_.Mkdir("global-hooks");
      // Git's hooks log through the server's log configuration, which the
      // factory hands its children.
      cfg.logging.Format = "json";
      cfg.logging.Level = "info";
      Configure(cfg);
    };
    opts.extraDeps = [this](service::Dependencies& deps) {
      deps.BundleURIManager = BundleURIManager();
      deps.TransactionManager = TransactionManager();
    };
    service_ = std::make_unique<testhelper::ServiceServer>(dir_, std::move(opts));
    repoPath_ = filepath::Join(service_->Storage(), "repo.git");
    ASSERT_FALSE(testhelper::InitBareRepo(repoPath_));
    repo_ = testhelper::RepoMessage("repo.git");
    repo_.set_wx_repository("project-1");
    repo_.set_wx_project_path("group/project");
    address_ = service_->Address();
    client_ = std::make_unique<SSHServiceClient>(service_->Dial());
  }

  void TearDown() override {
    client_.reset();
    backchannel_.reset();
    service_.reset();
    cancel_();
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

  // Writes an executable shell script at path (inside the fixture's
  // directory) and returns path.
  std::string Script(const std::string& path, const std::string& body) {
    return testhelper::WriteScript(dir_, path, body);
  }
  // The repository's custom_hooks directory.
  std::string RepoHooks() const { return filepath::Join(repoPath_, "custom_hooks"); }

  // A call's context on the build under test.
  Context CallContext(const std::string& build) const { return testhelper::BuildCtx(build, ctx_); }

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
  static std::string Git(std::vector<std::string> args) { return testhelper::RunGit(std::move(args)); }

  // The repository's value of ref, "" when it has none.
  std::string Ref(const std::string& path, const std::string& ref) const {
    auto out = testhelper::Run({testhelper::GitPath(), "-C", path, "rev-parse", "--verify", "--quiet", ref});
    return out ? testhelper::Chomp(*out) : "";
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

  // Child processes need a context that can end.
  Context ctx_;
  CancelFunc cancel_;
  testhelper::TempDir dir_;
  // The records the services log.
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::unique_ptr<testhelper::ServiceServer> service_;
  std::string repoPath_;
  ::ostrel::Repository repo_;
  std::string address_;
  std::unique_ptr<SSHServiceClient> client_;
  std::shared_ptr<sidechannel::Registry> registry_ = sidechannel::NewRegistry();
  std::unique_ptr<backchannel::ClientConnection> backchannel_;
};

}  // namespace ostrel::ssh::sshtest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_SSH_TESTSERVER_TEST_H_
