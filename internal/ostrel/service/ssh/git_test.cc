// A real `git` against the running server: its SSH command maps Git's
// remote command onto the service's RPCs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/ostrel/service/ssh/testserver_test.h"

namespace ostrel::ssh {
namespace {

using ::testing::HasSubstr;

// Param: the repository's object format and the Git build of the server.
class GitOverSSHTest : public sshtest::SSHServiceTest,
                       public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    SSHServiceTest::SetUp();
    RecreateRepo(format());
  }
  const std::string& format() const { return std::get<0>(GetParam()); }
  const std::string& build() const { return std::get<1>(GetParam()); }
};

TEST_P(GitOverSSHTest, PushCloneFetchAndArchive) {
  const std::string work = WorkTree("work", format());
  const std::string first = Commit(work, {{"README", "hello\n"}, {"dir/file", "content\n"}}, "first");
  sshtest::Ran pushed = GitOverSSH(build(), {"-C", work, "push", "ssh://ostrel.test/repo.git", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), first);

  for (const std::string version : {"0", "2"}) {
    const std::string clone = filepath::Join(dir_.path(), "clone-v" + version);
    sshtest::Ran cloned = GitOverSSH(build(), {"-c", "protocol.version=" + version, "clone", "--quiet",
                                               "ssh://ostrel.test/repo.git", clone});
    ASSERT_EQ(cloned.status, 0) << version << ": " << cloned.out;
    EXPECT_EQ(Ref(clone, "refs/remotes/origin/main"), first) << version;
    Git({"-C", clone, "fsck", "--strict", "--no-dangling"});
  }

  // An incremental fetch gets only what is new.
  const std::string second = Commit(work, {{"README", "hello again\n"}}, "second");
  pushed = GitOverSSH(build(), {"-C", work, "push", "ssh://ostrel.test/repo.git", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  const std::string clone = filepath::Join(dir_.path(), "clone-v2");
  sshtest::Ran fetched = GitOverSSH(build(), {"-C", clone, "fetch", "--quiet", "origin"});
  ASSERT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_EQ(Ref(clone, "refs/remotes/origin/main"), second);
  Git({"-C", clone, "fsck", "--strict", "--no-dangling"});

  // The remote archive is the archive Git makes of the repository itself.
  const std::string remote = filepath::Join(dir_.path(), "remote.tar");
  sshtest::Ran archived = GitOverSSH(build(), {"archive", "--remote=ssh://ostrel.test/repo.git", "--format=tar",
                                               "--output=" + remote, "main"});
  ASSERT_EQ(archived.status, 0) << archived.out;
  const std::string local = filepath::Join(dir_.path(), "local.tar");
  Git({"-C", repoPath_, "archive", "--format=tar", "--output=" + local, "main"});
  auto remoteBytes = os::ReadFile(remote);
  auto localBytes = os::ReadFile(local);
  ASSERT_TRUE(remoteBytes && localBytes);
  EXPECT_FALSE(remoteBytes->empty());
  EXPECT_TRUE(*remoteBytes == *localBytes);
}

TEST_P(GitOverSSHTest, PreReceiveRefusalReachesThePusher) {
  const std::string work = WorkTree("work", format());
  const std::string first = Commit(work, {{"README", "hello\n"}}, "first");
  ASSERT_EQ(GitOverSSH(build(), {"-C", work, "push", "ssh://ostrel.test/repo.git", "main"}).status, 0);

  Script(filepath::Join(RepoHooks(), "pre-receive"), "cat >/dev/null\necho refused by policy >&2\nexit 3");
  Commit(work, {{"README", "changed\n"}}, "second");
  sshtest::Ran pushed = GitOverSSH(build(), {"-C", work, "push", "ssh://ostrel.test/repo.git", "main"});
  EXPECT_NE(pushed.status, 0);
  EXPECT_THAT(pushed.out, HasSubstr("refused by policy"));
  EXPECT_THAT(pushed.out, HasSubstr("pre-receive hook declined"));
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), first);
}

INSTANTIATE_TEST_SUITE_P(FormatsAndBuilds, GitOverSSHTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace ostrel::ssh
