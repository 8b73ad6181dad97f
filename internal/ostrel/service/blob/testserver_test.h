// What the blob service's tests run against: the services' test server
// with one bare repository written by the packed Git, and a client for the
// blob service. Each test runs once per packed Git build: "prev"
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
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/service/service.h"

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
  return testhelper::Collect(std::move(reader));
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
    service_ = std::make_unique<testhelper::ServiceServer>(dir_);
    storage_ = service_->Storage();
    cache_ = service_->Cache();
    client_ = std::make_unique<BlobServiceClient>(NewBlobServiceClient(service_->Dial()));
    path_ = service_->CreateRepo("repo.git", "sha1", &repo_);
  }

  void TearDown() override {
    client_.reset();
    service_.reset();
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
  std::unique_ptr<testhelper::ServiceServer> service_;
  std::string storage_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  std::unique_ptr<BlobServiceClient> client_;
  std::string path_;
  ::ostrel::Repository repo_;
  int loose_ = 0;
};

}  // namespace ostrel::blob::blobtest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_TESTSERVER_TEST_H_
