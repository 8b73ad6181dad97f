// A running `ostrel` for the cleanup service's tests, reached through a
// client over its socket, on repositories of its storage; the packed Git
// build that serves the calls is the test's parameter.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_TESTSERVER_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cleanup.ostrel.h"
#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::service::cleanup::cleanuptest {

inline std::string chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Runs a shell script in dir with the packed Git first on the search path,
// then the system's programs (git-filter-repo among them), and a fixed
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

inline codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
inline std::string messageOf(const Error& err) { return status::Convert(err).message(); }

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
  ::ostrel::Repository message(const std::string& name) const {
    ::ostrel::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path(name);
    return repo;
  }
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

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_TESTSERVER_TEST_H_
