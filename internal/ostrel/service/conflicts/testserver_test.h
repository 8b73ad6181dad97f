// A running server with every service registered, its conflicts service
// reached through a client over a Unix socket, on repositories of each
// object hash with each packed Git build. Branch writes go through the real
// hook manager with a stand-in for the platform; the call names this same
// server for its storage, so that the target of a resolution is reached
// through the remote handle as it is across servers.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_TESTSERVER_TEST_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

#include "conflicts.ostrel.h"
#include "internal/base/filepath.h"
#include "internal/git/catfile/cache.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/service/fixture.h"
#include "internal/testhelper/service/service.h"

namespace ostrel::conflicts::conflictstest {

using Param = std::tuple<std::string, std::string>;  // object format, Git build

// The shared helpers of the services' tests, under the names these tests
// use.
inline std::string chomp(std::string text) { return testhelper::Chomp(std::move(text)); }
inline std::string sh(const std::string& dir, const std::string& script) { return testhelper::Sh(dir, script); }
inline codes::Code codeOf(const Error& err) { return testhelper::CodeOf(err); }
inline std::string messageOf(const Error& err) { return testhelper::MessageOf(err); }

class ConflictsTest : public testhelper::ServiceTest<ConflictsServiceClient, Param> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ctx_ = storages::InjectOstrelServers(ctx_, "default", service_->Address(), "");

    repoPath_ = createRepo("repo.git", repo_);
    work_ = filepath::Join(dir_.path(), "work");
    sh(dir_.path(), "git init -q --initial-branch=main --object-format=" + format() + " work");
  }

  void TearDown() override {
    EXPECT_EQ(quarantines(), std::vector<std::string>()) << "a call left its quarantine";
    ServiceTest::TearDown();
  }

  const std::string& format() const { return std::get<0>(GetParam()); }

  // A new bare repository in the storage.
  std::string createRepo(const std::string& name, ::ostrel::Repository& message) {
    sh(storage_, "git init -q --bare --initial-branch=main --object-format=" + format() + " " + name);
    message.set_storage_name("default");
    message.set_relative_path(name);
    message.set_wx_repository("project-1");
    message.set_wx_project_path("group/project");
    return filepath::Join(storage_, name);
  }

  // Commits what script leaves in the work tree on branch, started from
  // `from` (a new root commit when empty), pushes the branch into the
  // repository at repo (the fixture's by default) and returns the commit.
  std::string commit(const std::string& branch, const std::string& from, const std::string& script,
                     std::string repo = "") {
    if (repo.empty()) repo = repoPath_;
    const std::string start = from.empty() ? "git checkout -q --orphan " + branch + " && git rm -rqf --ignore-unmatch ."
                                           : "git checkout -q -B " + branch + " " + from;
    return sh(work_, start + " && " + script + " && git add -A && git commit -q --allow-empty -m " + branch +
                         " && git push -qf " + repo + " " + branch + " && git rev-parse HEAD");
  }

  // What Git says in the repository.
  std::string git(const std::string& args) { return sh(repoPath_, "git " + args); }

  // The quarantine directories left in the storage.
  std::vector<std::string> quarantines() const {
    std::vector<std::string> left;
    const std::filesystem::path tmp = filepath::Join(storage_, "+ostrel/tmp");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("quarantine-")) left.push_back(name);
    }
    return left;
  }

  ::ostrel::Repository repo_;
  std::string repoPath_;
  std::string work_;
};

inline std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

#define CONFLICTS_INSTANTIATE(suite)                                                                    \
  INSTANTIATE_TEST_SUITE_P(Formats, suite,                                                             \
                           ::testing::Combine(::testing::Values("sha1", "sha256"),                     \
                                              ::testing::Values("prev", "master")),                    \
                           ::ostrel::conflicts::conflictstest::paramName)

}  // namespace ostrel::conflicts::conflictstest

namespace ostrel::conflicts {

// What the suite's tests read answers with.
using conflictstest::codeOf;
using conflictstest::messageOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

}  // namespace ostrel::conflicts

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_TESTSERVER_TEST_H_
