// A server under test with two storages, "default" and "other", that serves
// every service as the server does over a Unix socket, with the token check
// of a server without a token (so calls may name other servers in
// "ostrel-servers"), a connection pool for calls to other servers, and a
// stand-in for the internal SSH transport program: it serves the repository
// that the payload names straight from the storage directory, as the
// server holding it would, and records what Git gave it. Tests run for each
// packed Git build.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TWOSTORAGES_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TWOSTORAGES_TEST_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/client/pool.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/git_identity.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"

namespace ostrel::service::repository {

// Runs the packed Git with a fixed identity; the test fails on an error.
// The output less its trailing newlines.
inline std::string runGit(std::vector<std::string> args) { return testhelper::GitWithIdentity(std::move(args)); }

// Runs a shell script in dir with the packed Git first on the path.
inline std::string runShell(const std::string& dir, const std::string& script) {
  const std::string gitDir = std::filesystem::path(testhelper::GitPath()).parent_path();
  Result<std::string> out = testhelper::Run({"/usr/bin/env", "PATH=" + gitDir + ":/usr/bin:/bin",
                                             "GIT_AUTHOR_NAME=Jane Doe", "GIT_AUTHOR_EMAIL=jane@example.com",
                                             "GIT_COMMITTER_NAME=Jane Doe", "GIT_COMMITTER_EMAIL=jane@example.com",
                                             "/bin/sh", "-ec", "cd \"$1\"; shift; " + script, "sh", dir});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The content of the file at path; "" when there is none.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TwoStoragesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    storages_ = dir_.Mkdir("storages");
    cfg_.storage = {{"default", dir_.Mkdir("storages/default")}, {"other", dir_.Mkdir("storages/other")}};
    deps_.StorageLocator = config::NewLocator(cfg_);
    auto cmdFactory =
        gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"), {gitcmd::WithLocator(deps_.StorageLocator)});
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cache_ = catfile::NewCache(cfg_);
    deps_.Cfg = cfg_;
    deps_.GitCmdFactory = *cmdFactory;
    deps_.CatfileCache = cache_;
    deps_.TransactionManager = transaction::NewManager(log::Logger(), std::make_shared<backchannel::Registry>(), cfg_);
    deps_.RepositoryCounter = std::make_shared<counter::RepositoryCounter>(cfg_.storage);
    deps_.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), deps_.StorageLocator, *cmdFactory, cache_);
    deps_.ClientPool = client::NewPool(
        {client::WithDialer([](const Context& ctx, std::string_view address, const std::vector<rpc::DialOption>&) {
          // TLS as the server dials it; the other forms plainly.
          if (address.starts_with("tls://")) return client::New(ctx, address);
          return rpc::ClientConn::Dial(address);
        })});
    installSSHStandIn();
    service::setup::RegisterAll(server_, deps_);
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
    client_ = std::make_unique<RepositoryServiceClient>(serving_->Dial());
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, GetParam() == "master");
  }

  void TearDown() override {
    client_.reset();
    if (deps_.ClientPool) static_cast<void>(deps_.ClientPool->Close());
    serving_.reset();
    cache_->Stop();
  }

  // The outgoing context of a call that names this server as the one that
  // holds storage (the metadata names one storage, as the router's does).
  Context withServers(const Context& ctx, const std::string& storage = "other") const {
    return storages::InjectOstrelServers(ctx, storage, serving_->address(), "");
  }

  ::ostrel::Repository message(const std::string& relative, const std::string& storage = "default") const {
    ::ostrel::Repository repo;
    repo.set_storage_name(storage);
    repo.set_relative_path(relative);
    return repo;
  }
  std::string path(const std::string& relative, const std::string& storage = "default") const {
    return filepath::Join(filepath::Join(storages_, storage), relative);
  }

  // A bare repository with commits on main and feature, a tag, and HEAD on
  // main.
  ::ostrel::Repository seeded(const std::string& relative, const std::string& storage = "default") {
    runGit({"init", "-q", "--bare", "--initial-branch=main", path(relative, storage)});
    runShell(path(relative, storage),
             "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; "
             "echo one > a; git add a; git commit -qm one; echo two > a; git commit -qam two; "
             "git checkout -qb feature; echo three > b; git add b; git commit -qm three; git tag v1; "
             "git push -q origin main feature v1; rm -rf \"$w\"");
    return message(relative, storage);
  }

  // Every reference with its object ID, as for-each-ref lists them.
  std::string refs(const std::string& relative, const std::string& storage = "default") {
    return runGit({"-C", path(relative, storage), "for-each-ref", "--format=%(refname) %(objectname)"});
  }

  // The error the last finished handler returned, before it became a
  // status: its metadata stays readable.
  Error lastHandlerError() {
    std::lock_guard lock(mu_);
    return lastErr_;
  }
  std::map<std::string, Value> lastMetadata() {
    const Error err = lastHandlerError();
    const structerr::Error* serr = As<structerr::Error>(err);
    return serr == nullptr ? std::map<std::string, Value>() : serr->Metadata();
  }

  static codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
  static std::string messageOf(const Error& err) { return status::Convert(err).message(); }

  testhelper::TempDir dir_;
  std::string storages_;
  config::Cfg cfg_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  service::Dependencies deps_;
  // Where the SSH stand-in records its last run ("<record>.args", ".env",
  // ".git").
  std::string sshRecord_;

 private:
  // Writes BinaryPath("ostrel-ssh"): a script that picks the repository out
  // of the payload and hands over to the recording stand-in, which serves
  // it.
  void installSSHStandIn() {
    sshRecord_ = dir_.Join("ssh");
    const std::string program = cfg_.BinaryPath("ostrel-ssh");
    {
      std::ofstream out(program);
      out << "#!/bin/sh\n"
          << "storage=$(printf '%s' \"$OSTREL_PAYLOAD\" | /bin/sed -n 's/.*\"storageName\":\"\\([^\"]*\\)\".*/\\1/p')\n"
          << "relative=$(printf '%s' \"$OSTREL_PAYLOAD\" | /bin/sed -n "
             "'s/.*\"relativePath\":\"\\([^\"]*\\)\".*/\\1/p')\n"
          << "RECORD='" << sshRecord_ << "' SERVE_GIT='" << testhelper::GitPath() << "' SERVE_REPOSITORY='" << storages_
          << "'/\"$storage/$relative\" exec '" << RECORDING_SSH << "' \"$@\"\n";
    }
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }

  Error record(Error err) {
    std::lock_guard lock(mu_);
    lastErr_ = err;
    return err;
  }

  std::mutex mu_;
  Error lastErr_;

 protected:
  // Errors without a code reach clients as Internal, as on the server.
  rpc::Server server_{rpc::ServerOptions{
      .unary_interceptors = {statushandler::Unary(), auth::UnaryServerInterceptor(auth::Config{}),
                             [this](const Context& ctx, const google::protobuf::Message& req,
                                    const rpc::MethodInfo& info,
                                    const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
                               Result<rpc::MessagePtr> got = next(ctx, req);
                               static_cast<void>(record(got ? Error() : got.error()));
                               return got;
                             }},
      .stream_interceptors = {statushandler::Stream(), auth::StreamServerInterceptor(auth::Config{}),
                              [this](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                     const rpc::StreamHandler& next) { return record(next(stream)); }}}};
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<RepositoryServiceClient> client_;
  Context ctx_;
};

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TWOSTORAGES_TEST_H_
