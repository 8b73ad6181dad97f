// A real `ostrel` serving a storage "default" in a temporary directory,
// for the tests of the diff service that call it over its Unix socket; and
// the fixture of a suite whose tests share one such server and its
// repositories.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "diff.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/rpc/client.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::service::diff::testserver {

// The packed Git in repo; the test fails on an error.
inline std::string git(const std::string& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {testhelper::GitPath(), "-C", repo});
  Result<std::string> out = testhelper::Run(args);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// text less its trailing newlines.
inline std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A real server process on a storage "default" in a temporary directory,
// logging warnings and worse.
class OstrelProcess final : public testhelper::OstrelProcess {
 public:
  OstrelProcess()
      : testhelper::OstrelProcess(
            testhelper::OstrelOptions{.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .log_level = "warn"}) {}
};

// Reads a server stream to its end, handing each response to each; the
// error that ended it (none at its regular end).
template <typename Resp, typename Each>
Error readStream(Result<rpc::ClientReader<Resp>> reader, Each each) {
  if (!reader) return reader.error();
  for (;;) {
    auto response = reader->Recv();
    if (!response) return response.error() != ErrEOF ? response.error() : Error();
    each(*response);
  }
}

// A suite whose tests share one server, started by the suite's
// SetUpTestSuite with StartSuite, and its repositories "sha1.git" and
// "sha256.git", each of which a History describes. The parameters: the Git
// build and the object format.
template <typename History>
class SuiteTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  // Starts the server and makes the history of each object format with
  // make(storage, hash).
  template <typename Make>
  static void StartSuite(Make make) {
    server_ = std::make_unique<OstrelProcess>();
    for (const char* hash : {"sha1", "sha256"}) histories_[hash] = make(server_->storage(), hash);
  }
  static void TearDownTestSuite() {
    server_.reset();
    histories_.clear();
  }

  const std::string& build() const { return std::get<0>(GetParam()); }
  const std::string& hash() const { return std::get<1>(GetParam()); }

  // A call context whose feature flags choose the Git build gitBuild, or the
  // one under test.
  static Context buildCtx(const std::string& gitBuild) {
    return featureflag::OutgoingCtxWithFeatureFlag(Context::Background(), featureflag::GitMaster, gitBuild == "master");
  }
  Context ctx() const { return buildCtx(build()); }
  // The repository of the object format under test.
  ::ostrel::Repository repository() const {
    ::ostrel::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path(hash() + ".git");
    return repo;
  }
  DiffServiceClient client() const { return NewDiffServiceClient(server_->conn()); }

  static inline std::unique_ptr<OstrelProcess> server_;
  static inline std::map<std::string, History> histories_;
};

}  // namespace ostrel::service::diff::testserver

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_
