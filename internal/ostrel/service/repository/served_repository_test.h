// A repository service record served on a Unix socket with a client, over
// one storage of real repositories, for the tests that need a record built
// their own way (stand-ins for components the process does not have).
// Instantiated with the packed Git build, "prev" or "master".
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SERVED_REPOSITORY_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SERVED_REPOSITORY_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"

namespace ostrel::service::repository {

// Runs a shell script in dir with the packed Git first on the path.
inline std::string sh(const std::string& dir, const std::string& script) {
  const std::string gitDir = std::filesystem::path(testhelper::GitPath()).parent_path();
  Result<std::string> out = testhelper::Run(
      {"/usr/bin/env", "PATH=" + gitDir + ":/usr/bin:/bin", "GIT_AUTHOR_NAME=Jane Doe",
       "GIT_AUTHOR_EMAIL=jane@example.com", "GIT_COMMITTER_NAME=Jane Doe", "GIT_COMMITTER_EMAIL=jane@example.com",
       "/bin/sh", "-ec", "cd \"$1\"; shift; " + script, "sh", dir});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

class ServedRepositoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    deps_.StorageLocator = config::NewLocator(cfg_);
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"),
                                                    {gitcmd::WithLocator(deps_.StorageLocator)});
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cache_ = catfile::NewCache(cfg_);
    deps_.Cfg = cfg_;
    deps_.GitCmdFactory = *cmdFactory;
    deps_.CatfileCache = cache_;
    deps_.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), deps_.StorageLocator, *cmdFactory, cache_);
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, GetParam() == "master");
  }

  // Serves the record s on a Unix socket; client_ calls it.
  void Serve(std::shared_ptr<server> s) {
    RegisterRepositoryServiceServer(server_, std::move(s));
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
    client_ = std::make_unique<RepositoryServiceClient>(serving_->Dial());
  }

  void TearDown() override {
    client_.reset();
    serving_.reset();
    cache_->Stop();
  }

  // A bare repository whose main branch the script builds in a clone.
  ::ostrel::Repository Built(const std::string& relative, const std::string& script) {
    const std::string path = filepath::Join(storage_, relative);
    std::filesystem::create_directories(path);
    sh(path, "git init -q --bare --initial-branch=main .");
    if (!script.empty()) {
      sh(path, "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; " + script +
                   "; git push -q origin main; cd /; rm -rf \"$w\"");
    }
    ::ostrel::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path(relative);
    return repo;
  }

  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  service::Dependencies deps_;
  rpc::Server server_{rpc::ServerOptions{.unary_interceptors = {statushandler::Unary()},
                                         .stream_interceptors = {statushandler::Stream()}}};
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<RepositoryServiceClient> client_;
  Context ctx_;
};

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SERVED_REPOSITORY_TEST_H_
