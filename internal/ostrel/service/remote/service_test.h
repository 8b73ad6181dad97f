// What the remote service's tests share: a server that registers every
// service as the server does, reached through its client over a Unix
// socket; a storage with the local repositories; a `git daemon` serving
// the remote repositories; and the log of the Git commands the server ran.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_SERVICE_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_SERVICE_TEST_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/git_daemon.h"
#include "internal/testhelper/git_identity.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "remote.ostrel.h"

namespace ostrel::remote {

using Param = std::tuple<std::string, std::string>;  // object format, Git build

inline std::string chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The packed Git with a fixed identity; the test fails on an error. The
// output less its trailing newlines.
inline std::string git(std::vector<std::string> args) { return testhelper::GitWithIdentity(std::move(args)); }

inline codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
inline std::string messageOf(const Error& err) { return status::Convert(err).message(); }

// Checks the response of a case named name, which expects code (OK for an
// answer) and, when not empty, message: whether it holds an answer to check
// further.
template <typename Resp>
bool answered(const Result<Resp>& response, codes::Code code, const std::string& message, const std::string& name) {
  if (code == codes::OK) {
    EXPECT_TRUE(response.has_value()) << name << ": " << response.error().Message();
    return response.has_value();
  }
  EXPECT_FALSE(response.has_value()) << name;
  if (response.has_value()) return false;
  EXPECT_EQ(codeOf(response.error()), code) << name << ": " << response.error().Message();
  if (!message.empty()) {
    EXPECT_EQ(messageOf(response.error()), message) << name;
  }
  return false;
}

class RemoteServiceTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    remotes_ = dir_.Mkdir("remotes");
    cfg_.storage = {{"default", storage_}};
    cfg_.runtime_dir = dir_.Mkdir("runtime");
    ASSERT_FALSE(testhelper::UnpackGitBuilds(cfg_.runtime_dir));
    cfg_.bin_dir = dir_.Mkdir("bin");
    // The server's commands log to logs_, so that tests can read what was
    // logged of them.
    auto made = gitcmd::NewExecCommandFactory(cfg_, logs_->Logger());
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    cmdFactory_ = made->first;
    cmdCleanup_ = made->second;
    cache_ = catfile::NewCache(cfg_);
    deps_.Logger = logs_->Logger();
    deps_.Cfg = cfg_;
    deps_.StorageLocator = config::NewLocator(cfg_);
    deps_.GitCmdFactory = cmdFactory_;
    deps_.CatfileCache = cache_;
    deps_.LocalRepositoryFactory = localrepo::NewFactory(logs_->Logger(), deps_.StorageLocator, cmdFactory_, cache_);
    service::setup::RegisterAll(server_, deps_);
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
    client_ = std::make_unique<RemoteServiceClient>(serving_->Dial());
    auto daemon = testhelper::GitDaemon::Start(remotes_);
    ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
    daemon_ = std::move(*daemon);
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, build() == "master");
  }

  void TearDown() override {
    client_.reset();
    serving_.reset();
    daemon_.reset();
    cache_->Stop();
    cmdFactory_.reset();
    if (cmdCleanup_) cmdCleanup_();
  }

  const std::string& format() const { return std::get<0>(GetParam()); }
  const std::string& build() const { return std::get<1>(GetParam()); }

  // A new bare repository at path, HEAD on main.
  std::string initRepo(const std::string& path) {
    git({"init", "-q", "--bare", "--initial-branch=main", "--object-format=" + format(), path});
    return path;
  }

  // A new repository in the storage.
  std::string createRepo(const std::string& name, ::ostrel::Repository& message) {
    message.set_storage_name("default");
    message.set_relative_path(name);
    return initRepo(filepath::Join(storage_, name));
  }

  // A commit with an empty tree and the given parents, written into path.
  std::string commit(const std::string& path, const std::string& message, const std::vector<std::string>& parents = {}) {
    const std::string tree = git({"-C", path, "hash-object", "-t", "tree", "-w", "/dev/null"});
    std::vector<std::string> args = {"-C", path, "commit-tree", "-m", message};
    for (const std::string& parent : parents) args.insert(args.end(), {"-p", parent});
    args.push_back(tree);
    return git(args);
  }

  // The "spawn complete" records of the server's Git commands, as text.
  std::vector<std::string> loggedCommands() const {
    std::vector<std::string> out;
    for (const auto& record : logs_->WithMessage("spawn complete")) out.push_back(record.dump());
    return out;
  }

  testhelper::TempDir dir_;
  std::string storage_;
  std::string remotes_;
  config::Cfg cfg_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<gitcmd::ExecCommandFactory> cmdFactory_;
  std::function<void()> cmdCleanup_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  service::Dependencies deps_;
  rpc::Server server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<RemoteServiceClient> client_;
  std::unique_ptr<testhelper::GitDaemon> daemon_;
  Context ctx_;
};

inline std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_SERVICE_TEST_H_
