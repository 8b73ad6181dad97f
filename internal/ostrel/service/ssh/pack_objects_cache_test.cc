// Clones through the SSH command against a running `ostrel` whose
// pack-objects cache is on: Git's upload-pack reaches the server's hook
// service through the hook executable, and identical requests share one
// pack-objects run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/ostrel/service/ssh/testserver_test.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::ssh {
namespace {

// Param: the Git build the server runs.
class PackObjectsCacheOverSSHTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // With min_occurrences at 0 the first clone already fills the cache, so the second one can be
    // a hit. Each test gets a server process of its own, which lets the expectations use absolute
    // counter values instead of differences.
    server_ = std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
        .binary = OSTREL_BINARY,
        .bin_dir = OSTREL_BIN_DIR,
        .extra_config = "[pack_objects_cache]\nenabled = true\nmin_occurrences = 0\n"});
    // A fatal failure here or below ends the set-up, and GoogleTest then skips the test body, so
    // the test never dereferences a server that isn't up.
    ASSERT_NE(server_->conn(), nullptr);
    repo_ = server_->storage() + "/repo.git";
    ASSERT_FALSE(testhelper::InitBareRepo(repo_));
    // Three commits, so that a shallow clone asks for less than a full one.
    std::string script;
    // The stream has to state exact byte counts: "commit 0" is 8 bytes, which holds only while c
    // has one digit, and "content 0\n" is 10. No commit names a parent, because fast-import takes
    // the branch's current tip, so the three form one line of history.
    for (int c = 0; c < 3; ++c) {
      const std::string content = "content " + std::to_string(c) + "\n";
      script += "commit refs/heads/main\ncommitter C O Mitter <c@example.com> " + std::to_string(1700000000 + c) +
                " +0000\ndata 8\ncommit " + std::to_string(c) + "\nM 100644 inline file" + std::to_string(c) +
                "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    ASSERT_FALSE(testhelper::FastImport(repo_, script));
    // A shallow clone takes only the branch HEAD names.
    ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", repo_, "symbolic-ref", "HEAD", "refs/heads/main"}));
    head_ = rev(repo_, "refs/heads/main");
  }

  // `git clone args... <target>` of the packed Git through the SSH command.
  sshtest::Ran clone(const std::string& target, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = {"env",
                                     "GIT_SSH_COMMAND=" SSH_TEST_COMMAND,
                                     "GIT_SSH_VARIANT=simple",
                                     "OSTREL_TEST_SSH_ADDRESS=" + server_->address(),
                                     "OSTREL_TEST_SSH_STORAGE=default",
                                     "OSTREL_TEST_SSH_REPOSITORY=repo.git",
                                     "OSTREL_TEST_SSH_GIT_PROTOCOL=version=2",
                                     "OSTREL_TEST_SSH_GIT_BUILD=" + GetParam(),
                                     testhelper::GitPath(),
                                     "clone",
                                     "--quiet",
                                     "--bare"};
    // Options such as --depth=1 go in ahead of the URL and the target directory.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"ssh://ostrel.test/repo.git", target});
    return sshtest::RunMerged(argv);
  }

  // Without output from rev-parse the result is an empty string, so a ref missing from a clone
  // shows up as a mismatch with head_. The trailing newline is stripped so that results compare as
  // bare object IDs.
  static std::string rev(const std::string& repo, const std::string& ref) {
    auto out = testhelper::Run({testhelper::GitPath(), "-C", repo, "rev-parse", "--verify", ref});
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Both checks are non-fatal, so a wrong tip still gets the fsck output reported beside it.
  void expectSound(const std::string& clone) const {
    EXPECT_EQ(rev(clone, "refs/heads/main"), head_);
    sshtest::Ran fsck = sshtest::RunMerged({testhelper::GitPath(), "-C", clone, "fsck", "--strict"});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
  }

  double lookups(const std::string& result) const {
    return server_->metric("ostrel_pack_objects_cache_lookups_total{result=\"" + result + "\"}");
  }
  double generated() const { return server_->metric("ostrel_pack_objects_generated_bytes_total"); }

  // Declared ahead of server_, so the clones' directory is removed only after the server object is
  // gone.
  testhelper::TempDir dir_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  std::string repo_, head_;
};

// Traces the counters through three clones: the full one gives miss 1, hit 0; its repeat gives hit
// 1 with no new generated bytes; the shallow one gives miss 2 and leaves hit at 1.
TEST_P(PackObjectsCacheOverSSHTest, SecondIdenticalCloneIsAHitAndAnotherDepthMisses) {
  const std::string first = dir_.Join("first.git");
  sshtest::Ran cloned = clone(first);
  ASSERT_EQ(cloned.status, 0) << cloned.out << server_->log();
  expectSound(first);
  EXPECT_EQ(lookups("miss"), 1) << server_->metrics();
  EXPECT_EQ(lookups("hit"), 0);
  // Baseline for both later checks: a hit must leave this figure exactly as it is, a further miss
  // must raise it.
  const double generatedOnce = generated();
  EXPECT_GT(generatedOnce, 0);
  EXPECT_TRUE(server_->logged({"PackObjectsHookWithSidechannel", "\"pack_objects_cache.hit\":\"false\""}))
      << server_->log();

  const std::string second = dir_.Join("second.git");
  cloned = clone(second);
  ASSERT_EQ(cloned.status, 0) << cloned.out << server_->log();
  expectSound(second);
  EXPECT_EQ(lookups("hit"), 1);
  EXPECT_EQ(generated(), generatedOnce) << "pack-objects ran again";
  EXPECT_TRUE(server_->logged({"PackObjectsHookWithSidechannel", "\"pack_objects_cache.hit\":\"true\""}))
      << server_->log();

  const std::string shallow = dir_.Join("shallow.git");
  // The depth changes what pack-objects is asked for, so the entry stored by the full clones must
  // not answer this request.
  cloned = clone(shallow, {"--depth=1"});
  ASSERT_EQ(cloned.status, 0) << cloned.out << server_->log();
  EXPECT_EQ(rev(shallow, "refs/heads/main"), head_) << cloned.out;
  EXPECT_EQ(lookups("miss"), 2);
  EXPECT_EQ(lookups("hit"), 1);
  EXPECT_GT(generated(), generatedOnce);
}

// Runs the whole sequence once for each Git build, with a fresh server and repository each time.
INSTANTIATE_TEST_SUITE_P(Builds, PackObjectsCacheOverSSHTest, ::testing::Values("prev", "master"));

}  // namespace
}  // namespace ostrel::ssh
