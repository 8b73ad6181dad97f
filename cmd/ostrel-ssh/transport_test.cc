// A real `git` on this side whose SSH command is the built ostrel-ssh,
// against a running server's SSH service: pushes reach SSHReceivePack,
// remote archives SSHUploadArchive and fetches SSHUploadPackWithSidechannel
// over the sidechannel the server opens back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/ostrel/service/ssh/testserver_test.h"
#include "internal/protoutil/protoutil.h"

namespace ostrel::ssh {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Param: the Git build the server runs, chosen by a feature flag that the
// program passes on.
class OstrelSSHTest : public sshtest::SSHServiceTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base set-up runs first, since the lines after it build on the fixture. GetParam() needs no
  // preparation here: gtest has set it before SetUp is called.
  void SetUp() override {
    SSHServiceTest::SetUp();
    // Git runs its SSH command through the shell: a blank in the path must
    // not split it.
    program_ = filepath::Join(dir_.Mkdir("bin dir"), "ostrel-ssh");
    // A link is enough to give the built program a path with a blank in it. If it can't be made,
    // the fatal assertion keeps the test body from running.
    ASSERT_EQ(::symlink(OSTREL_SSH_BIN, program_.c_str()), 0);
  }
  const std::string& build() const { return GetParam(); }

  // `git args...` with ostrel-ssh for service as its SSH command, the
  // request message as payload.
  sshtest::Ran GitThroughOstrelSSH(const std::string& service, const google::protobuf::Message& request,
                                   const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // A request that can't be marshalled is recorded as a failure, yet the command still runs,
    // with an empty payload.
    auto payload = protoutil::MarshalJSON(request);
    EXPECT_TRUE(payload);
    // The variables are set through env(1), so they reach Git and the SSH command it starts, while
    // the test process keeps its own environment. With the simple variant Git passes just the host
    // and the remote command, no SSH options.
    std::vector<std::string> argv = {"env",
                                     "GIT_SSH_COMMAND=" + exec::QuoteShellWord(program_) + " " + service,
                                     "GIT_SSH_VARIANT=simple",
                                     "OSTREL_ADDRESS=" + address_,
                                     "OSTREL_PAYLOAD=" + payload.value_or(""),
                                     "OSTREL_FEATUREFLAGS=" + featureflag::GitMaster.FormatWithValue(build() == "master"),
                                     "CORRELATION_ID=corr-ostrel-ssh"};
    // Later assignments win in env(1), so a caller's entry overrides a fixed one of the same name.
    // They must all precede the Git path, because env takes the first word without "=" as the
    // program to run.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(testhelper::GitPath());
    argv.insert(argv.end(), args.begin(), args.end());
    return sshtest::RunMerged(argv);
  }

  ::ostrel::SSHReceivePackRequest pushRequest() const {
    ::ostrel::SSHReceivePackRequest req;
    *req.mutable_repository() = repo_;
    req.set_wx_id("key-7");
    req.set_wx_repository(repo_.wx_repository());
    req.set_wx_username("jane");
    return req;
  }

  // Path of the link made in SetUp; it holds a blank, so it has to be quoted wherever a shell
  // reads it.
  std::string program_;
};

// The steps build on each other: the clone needs the pushed main, the incremental fetch needs the
// clone, and the archive reads main as the second push left it.
TEST_P(OstrelSSHTest, PushFetchAndArchive) {
  const std::string work = WorkTree("work");
  const std::string first = Commit(work, {{"README", "hello\n"}, {"dir/file", "content\n"}}, "first");
  // The URL makes Git pick its SSH transport; which repository is written is decided by the
  // request in the payload.
  sshtest::Ran pushed = GitThroughOstrelSSH("receive-pack", pushRequest(), {"-C", work, "push", "ssh://h/x", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  // Reading the ref from the repository on disk shows that the server stored the push, beyond Git
  // reporting success.
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), first);

  ::ostrel::SSHUploadPackWithSidechannelRequest fetch;
  *fetch.mutable_repository() = repo_;
  // The simple variant gives Git no way to pass the protocol version on, so the request states the
  // one that the client is configured for below.
  fetch.set_git_protocol("version=2");
  const std::string clone = filepath::Join(dir_.path(), "clone");
  sshtest::Ran cloned =
      GitThroughOstrelSSH("upload-pack", fetch, {"-c", "protocol.version=2", "clone", "--quiet", "ssh://h/x", clone});
  ASSERT_EQ(cloned.status, 0) << cloned.out;
  EXPECT_EQ(Ref(clone, "refs/remotes/origin/main"), first);
  Git({"-C", clone, "fsck", "--strict", "--no-dangling"});

  // An incremental fetch.
  const std::string second = Commit(work, {{"README", "hello again\n"}}, "second");
  ASSERT_EQ(GitThroughOstrelSSH("receive-pack", pushRequest(), {"-C", work, "push", "ssh://h/x", "main"}).status, 0);
  sshtest::Ran fetched = GitThroughOstrelSSH("upload-pack", fetch, {"-C", clone, "fetch", "--quiet", "origin"});
  ASSERT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_EQ(Ref(clone, "refs/remotes/origin/main"), second);
  Git({"-C", clone, "fsck", "--strict", "--no-dangling"});

  // The remote archive equals the one Git makes locally.
  ::ostrel::SSHUploadArchiveRequest archive;
  *archive.mutable_repository() = repo_;
  const std::string remote = filepath::Join(dir_.path(), "remote.tar");
  sshtest::Ran archived = GitThroughOstrelSSH(
      "upload-archive", archive, {"archive", "--remote=ssh://h/x", "--format=tar", "--output=" + remote, "main"});
  ASSERT_EQ(archived.status, 0) << archived.out;
  const std::string local = filepath::Join(dir_.path(), "local.tar");
  // Given a commit, Git stamps tar entries with the commit's time, not the current one, so two
  // archives of main made at different moments can match byte for byte.
  Git({"-C", repoPath_, "archive", "--format=tar", "--output=" + local, "main"});
  auto remoteBytes = os::ReadFile(remote);
  auto localBytes = os::ReadFile(local);
  ASSERT_TRUE(remoteBytes && localBytes);
  // Two empty files would pass the comparison that follows.
  EXPECT_FALSE(remoteBytes->empty());
  EXPECT_TRUE(*remoteBytes == *localBytes);
}

TEST_P(OstrelSSHTest, RefusingHookReachesThePusher) {
  const std::string work = WorkTree("work");
  const std::string first = Commit(work, {{"README", "hello\n"}}, "first");
  // This push goes through before the hook exists, giving main a known value that the refused push
  // must leave in place.
  ASSERT_EQ(GitThroughOstrelSSH("receive-pack", pushRequest(), {"-C", work, "push", "ssh://h/x", "main"}).status, 0);

  // The hook drains its input first, so that whoever writes the ref updates to it doesn't hit a
  // closed pipe; the non-zero exit is what refuses the push.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "cat >/dev/null\necho refused by policy >&2\nexit 3");
  Commit(work, {{"README", "changed\n"}}, "second");
  sshtest::Ran pushed = GitThroughOstrelSSH("receive-pack", pushRequest(), {"-C", work, "push", "ssh://h/x", "main"});
  EXPECT_NE(pushed.status, 0);
  // This text is the hook's own stderr, carried back to the client; the next one is the reason Git
  // reports for the rejected ref.
  EXPECT_THAT(pushed.out, HasSubstr("refused by policy"));
  EXPECT_THAT(pushed.out, HasSubstr("pre-receive hook declined"));
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), first);
}

TEST_P(OstrelSSHTest, MissingRepositoryFailsTheFetch) {
  ::ostrel::SSHUploadPackWithSidechannelRequest fetch;
  *fetch.mutable_repository() = repo_;
  // Only the relative path changes, so the rest of the repository message stays valid and the
  // lookup is what fails.
  fetch.mutable_repository()->set_relative_path("missing.git");
  sshtest::Ran cloned =
      GitThroughOstrelSSH("upload-pack", fetch, {"clone", "--quiet", "ssh://h/x", filepath::Join(dir_.path(), "c")});
  EXPECT_NE(cloned.status, 0);
  EXPECT_THAT(cloned.out, HasSubstr("command returned error"));
  EXPECT_THAT(cloned.out, HasSubstr("NotFound"));
}

// Each test runs once per value: "master" turns the feature flag on, "prev" turns it off.
INSTANTIATE_TEST_SUITE_P(Builds, OstrelSSHTest, ::testing::Values("prev", "master"));

}  // namespace
}  // namespace ostrel::ssh
