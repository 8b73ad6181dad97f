// A fixture for tests of what reaches a running server over smart HTTP: the
// server, over a fake of the platform's internal API that allows every push,
// behind the test bridge (which sends the feature flag of the test's Git
// build with every call); a bare repository "repo.git" in its storage and a
// work tree to commit in and push from, both of the test's object format.
// The parameter is "<hash>-<build>": "sha1-prev", "sha256-master".
//
//   class ProbeTest : public testhelper::BridgedRepoTest {
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(Start({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR}));
//       commit("a.txt", "one\n");
//       git({"-C", work_, "push", "--quiet", repo_, "main"});
//     }
//   };
//
// Thread safety: as any GoogleTest fixture, the test's thread only; the
// server and the bridge serve on threads of their own.
#ifndef OSTREL_INTERNAL_TESTHELPER_OSTREL_BRIDGED_REPO_H_
#define OSTREL_INTERNAL_TESTHELPER_OSTREL_BRIDGED_REPO_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/testhelper/fs.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::testhelper {

class BridgedRepoTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Starts the server on opts (its internal API set to the fake platform)
  // and the bridge in front of it, and creates the empty repository and work
  // tree, both on the branch "main". Fails the test fatally when the server
  // does not serve.
  void Start(OstrelOptions opts);

  // "sha1" or "sha256", and "prev" or "master".
  std::string hash() const { return GetParam().substr(0, GetParam().find('-')); }
  std::string build() const { return GetParam().substr(GetParam().find('-') + 1); }
  // The repository's URL on the bridge.
  std::string url() const { return bridge_->URL() + "/repo.git"; }

  // Runs the packed Git with args; the test fails unless it exits 0. Its
  // standard output less its trailing newlines.
  std::string git(std::vector<std::string> args);
  // Writes file into the work tree and commits it as "J <j@example.com>"
  // with the file's name as the message; the new commit's ID.
  std::string commit(const std::string& file, const std::string& content);
  // Writes to path the pack of revs (arguments of `rev-list`, one a line),
  // made in the work tree.
  void writePack(const std::string& path, const std::string& revs);
  // Installs the executable custom hook name of the repository, a shell
  // script with body.
  void customHook(const std::string& name, const std::string& body);

  TempDir dir_;
  wendextest::FakeAPI platform_;
  std::unique_ptr<OstrelProcess> server_;
  std::unique_ptr<SmartHTTPBridge> bridge_;
  std::string repo_, work_;  // the bare repository in the storage, the work tree
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_OSTREL_BRIDGED_REPO_H_
