// A repository service served over a Unix socket for the tests of the
// maintenance, archive, licence and backup RPCs, over real repositories built with the
// packed Git of the test's parameter ("prev" or "master").
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_RPCFIXTURE_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_RPCFIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "internal/testhelper/service/service.h"
#include "repository.ostrel.h"

namespace ostrel::service::repository {

// Runs a shell script in dir with the packed Git first on the path and
// every commit made at one fixed time; the output less its trailing
// newlines. (The suites of the shared fixture have their own `sh`, which
// keeps Git's clock.)
inline std::string shAtFixedTime(const std::string& dir, const std::string& script) {
  const std::string gitDir = std::filesystem::path(testhelper::GitPath()).parent_path();
  Result<std::string> out = testhelper::Run(
      {"/usr/bin/env", "PATH=" + gitDir + ":/usr/bin:/bin", "GIT_AUTHOR_NAME=Jane Doe",
       "GIT_AUTHOR_EMAIL=jane@example.com", "GIT_COMMITTER_NAME=Jane Doe", "GIT_COMMITTER_EMAIL=jane@example.com",
       "GIT_AUTHOR_DATE=1700000000 +0000", "GIT_COMMITTER_DATE=1700000000 +0000", "/bin/sh", "-ec",
       "cd \"$1\"; shift; " + script, "sh", dir});
  EXPECT_TRUE(out.has_value()) << script << ": " << out.error().Message();
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The same definitions as the shared fixture's suites have.
inline codes::Code codeOf(const Error& err) { return testhelper::CodeOf(err); }
inline std::string messageOf(const Error& err) { return testhelper::MessageOf(err); }

class RPCFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    deps_.Logger = logs_->Logger();
    deps_.StorageLocator = config::NewLocator(cfg_);
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"),
                                                    {gitcmd::WithLocator(deps_.StorageLocator)});
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cache_ = catfile::NewCache(cfg_);
    deps_.GitCmdFactory = *cmdFactory;
    deps_.CatfileCache = cache_;
    deps_.TransactionManager = transaction::NewManager(log::Logger(), std::make_shared<backchannel::Registry>(), cfg_);
    deps_.RepositoryCounter = std::make_shared<counter::RepositoryCounter>(cfg_.storage);
    deps_.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), deps_.StorageLocator, *cmdFactory, cache_);
    deps_.HousekeepingManager =
        manager::New(::ostrel::prometheus::Config{}, log::Logger(), deps_.StorageLocator, deps_.TransactionManager);
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, GetParam() == "master");
    Serve();
  }

  void TearDown() override {
    client_.reset();
    serving_.reset();
    server_.reset();
    cache_->Stop();
  }

  // (Re)starts the service over cfg_ and deps_ as they are now.
  void Serve() {
    client_.reset();
    serving_.reset();
    deps_.Cfg = cfg_;
    server_ = std::make_unique<rpc::Server>(rpc::ServerOptions{.unary_interceptors = {statushandler::Unary()},
                                                               .stream_interceptors = {statushandler::Stream()}});
    service::setup::RegisterAll(*server_, deps_);
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
    client_ = std::make_unique<RepositoryServiceClient>(serving_->Dial());
  }

  // (Re)starts with the repository service record s alone, for records
  // built their own way (stand-ins for components the process lacks).
  void Serve(std::shared_ptr<server> s) {
    client_.reset();
    serving_.reset();
    server_ = std::make_unique<rpc::Server>(rpc::ServerOptions{.unary_interceptors = {statushandler::Unary()},
                                                               .stream_interceptors = {statushandler::Stream()}});
    RegisterRepositoryServiceServer(*server_, std::move(s));
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
    client_ = std::make_unique<RepositoryServiceClient>(serving_->Dial());
  }

  ::ostrel::Repository message(const std::string& relative) const {
    ::ostrel::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path(relative);
    return repo;
  }
  std::string path(const std::string& relative) const { return filepath::Join(storage_, relative); }

  // A bare repository in the storage whose history the script builds in a
  // clone (its working directory) and pushes with `git push -q origin ...`.
  ::ostrel::Repository built(const std::string& relative, const std::string& script) {
    std::filesystem::create_directories(path(relative));
    shAtFixedTime(path(relative), "git init -q --bare --initial-branch=main .");
    shAtFixedTime(path(relative), "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; " + script +
                           "; cd /; rm -rf \"$w\"");
    return message(relative);
  }
  std::string git(const std::string& relative, const std::string& args) { return shAtFixedTime(path(relative), "git " + args); }

  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<catfile::ProcessCache> cache_;
  service::Dependencies deps_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<RepositoryServiceClient> client_;
  Context ctx_;
};

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_RPCFIXTURE_TEST_H_
