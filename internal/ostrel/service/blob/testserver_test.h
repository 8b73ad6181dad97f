// What the blob service's tests run against: a storage "default" with one
// bare repository written by the packed Git, the service registered by the
// server's own RegisterAll on an RPC server that listens on a Unix socket,
// and a client for it. Each test runs once per packed Git build: "prev"
// (the server's default) and "master" (chosen per call by its feature
// flag).
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_TESTSERVER_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "blob.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"

namespace ostrel::blob::blobtest {

// The packed Git with args; the output less its trailing newlines.
inline std::string git(std::vector<std::string> args) {
  args.insert(args.begin(), testhelper::GitPath());
  Result<std::string> out = testhelper::Run(args);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A "data" command of fast-import with its content.
inline std::string importData(const std::string& content) {
  return "data " + std::to_string(content.size()) + "\n" + content + "\n";
}

inline std::string commitHeader(const std::string& ref, int64_t seconds) {
  const std::string who = "Jane Doe <jane@example.com> " + std::to_string(seconds) + " +0000\n";
  return "commit " + ref + "\nauthor " + who + "committer " + who + importData("commit\n");
}

// Every response of a server stream, or the call's error.
template <typename Resp>
Result<std::vector<Resp>> collect(Result<rpc::ClientReader<Resp>> reader) {
  if (!reader) return std::unexpected(reader.error());
  std::vector<Resp> out;
  for (;;) {
    Result<Resp> msg = reader->Recv();
    if (!msg) {
      if (Is(msg.error(), ErrEOF)) return out;
      return std::unexpected(msg.error());
    }
    out.push_back(std::move(*msg));
  }
}

// The error of a call, none when it succeeded.
template <typename T>
Error failure(const Result<T>& result) {
  return result ? Error() : result.error();
}

class BlobServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::tie(base_, cancel_) = WithCancel(Context());
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cmdFactory_ = *cmdFactory;
    locator_ = config::NewLocator(cfg_);
    cache_ = catfile::NewCache(cfg_);

    deps_.Cfg = cfg_;
    deps_.StorageLocator = locator_;
    deps_.GitCmdFactory = cmdFactory_;
    deps_.CatfileCache = cache_;
    deps_.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), locator_, cmdFactory_, cache_);
    service::setup::RegisterAll(server_, deps_);
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
    client_ = std::make_unique<BlobServiceClient>(NewBlobServiceClient(serving_->Dial()));

    path_ = filepath::Join(storage_, "repo.git");
    git({"init", "-q", "--bare", "--object-format=sha1", "-b", "main", path_});
    repo_.set_storage_name("default");
    repo_.set_relative_path("repo.git");
  }

  void TearDown() override {
    client_.reset();
    serving_.reset();
    cache_->Stop();
    cancel_();
  }

  // The context of a call: the build under test chosen by its flag.
  Context ctx() const {
    if (GetParam() != "master") return base_;
    return metadata::NewOutgoingContext(base_, metadata::MD::Pairs({"ostrel-feature-git-master", "true"}));
  }

  void fastImport(const std::string& script) {
    Error err = testhelper::FastImport(path_, script);
    ASSERT_FALSE(err) << err.Message();
  }

  // Writes content as a blob that nothing refers to.
  std::string writeLooseBlob(const std::string& content) {
    return git({"-C", path_, "hash-object", "-w", dir_.Write("loose-" + std::to_string(++loose_), content)});
  }

  std::string rev(const std::string& revision) { return git({"-C", path_, "rev-parse", revision}); }

  testhelper::TempDir dir_;
  Context base_;
  CancelFunc cancel_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> cmdFactory_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  service::Dependencies deps_;
  rpc::Server server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<BlobServiceClient> client_;
  std::string path_;
  ::ostrel::Repository repo_;
  int loose_ = 0;
};

}  // namespace ostrel::blob::blobtest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_TESTSERVER_TEST_H_
