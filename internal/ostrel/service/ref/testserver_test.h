// A running server with every service registered, its ref service reached
// through a client over a Unix socket, on repositories of each object hash
// with each packed Git build; shared by the tests of the tag RPCs and of the
// reference writers.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REF_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REF_TESTSERVER_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "ref.ostrel.h"

namespace ostrel::ref::reftest {

using Param = std::tuple<std::string, std::string>;  // object format, Git build

inline std::string chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Runs a shell script in dir with the packed Git first on PATH and a fixed
// identity; the test fails unless it exits 0. The output less its trailing
// newlines.
inline std::string sh(const std::string& dir, const std::string& script) {
  const std::string gitDir = filepath::Dir(testhelper::GitPath());
  Result<std::string> out = testhelper::Run(
      {"/usr/bin/env", "PATH=" + gitDir + ":/usr/bin:/bin", "GIT_AUTHOR_NAME=Jane Doe",
       "GIT_AUTHOR_EMAIL=jane@example.com", "GIT_COMMITTER_NAME=Jane Doe", "GIT_COMMITTER_EMAIL=jane@example.com",
       "GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir, "/bin/sh", "-ec", "cd \"$1\"; shift; " + script, "sh", dir});
  EXPECT_TRUE(out.has_value()) << out.error().Message() << "\nscript: " << script;
  return chomp(out.value_or(""));
}

template <typename Resp>
Result<std::vector<Resp>> collect(Result<rpc::ClientReader<Resp>> stream) {
  if (!stream) return std::unexpected(stream.error());
  std::vector<Resp> out;
  for (;;) {
    Result<Resp> msg = stream->Recv();
    if (!msg) {
      if (Is(msg.error(), ErrEOF)) return out;
      return std::unexpected(msg.error());
    }
    out.push_back(std::move(*msg));
  }
}

inline codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }

// The one detail of type D that err's status carries, or null.
template <typename D>
std::shared_ptr<const D> detailOf(const Error& err) {
  for (const auto& detail : status::Convert(err).Details()) {
    if (auto d = std::dynamic_pointer_cast<const D>(detail)) return d;
  }
  return nullptr;
}

class ServerTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cache_ = catfile::NewCache(cfg_);
    deps_.Cfg = cfg_;
    deps_.StorageLocator = config::NewLocator(cfg_);
    deps_.GitCmdFactory = *cmdFactory;
    deps_.CatfileCache = cache_;
    deps_.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), deps_.StorageLocator, *cmdFactory, cache_);
    extraDeps(deps_);
    service::setup::RegisterAll(server_, deps_);
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
    client_ = std::make_unique<RefServiceClient>(serving_->Dial());
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, build() == "master");
  }

  void TearDown() override {
    client_.reset();
    serving_.reset();
    cache_->Stop();
  }

  // Lets a fixture add components before the services are registered.
  virtual void extraDeps(service::Dependencies&) {}

  const std::string& format() const { return std::get<0>(GetParam()); }
  const std::string& build() const { return std::get<1>(GetParam()); }

  // A new bare repository in the storage, HEAD on main.
  std::string createRepo(const std::string& name, ::ostrel::Repository& message) {
    const std::string path = filepath::Join(storage_, name);
    sh(storage_, "git init -q --bare --initial-branch=main --object-format=" + format() + " " + name);
    message.set_storage_name("default");
    message.set_relative_path(name);
    return path;
  }

  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  service::Dependencies deps_;
  rpc::Server server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<RefServiceClient> client_;
  Context ctx_;
};

inline std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

}  // namespace ostrel::ref::reftest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REF_TESTSERVER_TEST_H_
