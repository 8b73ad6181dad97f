// A running `ostrel` for the cleanup service's tests, reached through a
// client over its socket, on repositories of its storage; the packed Git
// build that serves the calls is the test's parameter.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_TESTSERVER_TEST_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cleanup.ostrel.h"
#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/service/service.h"

namespace ostrel::service::cleanup::cleanuptest {

// The shared helpers of the services' tests, under the names these tests
// use. sh runs its script with the packed Git first on the search path,
// then the system's programs (git-filter-repo among them).
inline std::string chomp(std::string text) { return testhelper::Chomp(std::move(text)); }
inline std::string sh(const std::string& dir, const std::string& script) { return testhelper::Sh(dir, script); }
inline codes::Code codeOf(const Error& err) { return testhelper::CodeOf(err); }
inline std::string messageOf(const Error& err) { return testhelper::MessageOf(err); }

class CleanupServerTest {
 protected:
  // Starts the server with env added to the test's environment.
  void startServer(const std::string& build, std::vector<std::string> env = {}) {
    server_ = std::make_unique<testhelper::OstrelProcess>(
        testhelper::OstrelOptions{.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .env = std::move(env)});
    ASSERT_NE(server_->conn(), nullptr);
    client_ = std::make_unique<CleanupServiceClient>(server_->conn());
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, build == "master");
  }

  // A new bare repository of the storage with HEAD on main.
  ::ostrel::Repository createRepo(const std::string& name, const std::string& format = "sha1") {
    sh(server_->storage(), "git init -q --bare --initial-branch=main --object-format=" + format + " " + name);
    return message(name);
  }
  ::ostrel::Repository message(const std::string& name) const { return testhelper::RepoMessage(name); }
  std::string path(const std::string& name) const { return filepath::Join(server_->storage(), name); }

  // Every reference of the repository with its object ID, one per line.
  std::string refs(const std::string& name) {
    return sh(path(name), "git for-each-ref --format='%(refname) %(objectname)'");
  }

  // The directories that calls left in the storage's temporary area.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path("+ostrel/tmp"), ec)) {
      left.push_back(entry.path().filename().string());
    }
    return left;
  }

  testhelper::TempDir dir_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  std::unique_ptr<CleanupServiceClient> client_;
  Context ctx_;
};

}  // namespace ostrel::service::cleanup::cleanuptest

namespace ostrel::service::cleanup {

// What the suite's tests run and read answers with.
using cleanuptest::codeOf;
using cleanuptest::messageOf;
using cleanuptest::sh;
using ::testing::HasSubstr;
using ::testing::Not;

}  // namespace ostrel::service::cleanup

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_TESTSERVER_TEST_H_
