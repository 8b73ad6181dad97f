// A real `git` against the running server: its SSH command maps Git's
// remote command onto the service's RPCs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/bucket/bucket.h"
#include "internal/ostrel/service/ssh/testserver_test.h"
#include "internal/testhelper/s3rver.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::ssh {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Param: the repository's object format and the Git build of the server.
class GitOverSSHTest : public sshtest::SSHServiceTest,
                       public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  // The base fixture has to be up first; the repository is then recreated in the object format of
  // the parameter.
  void SetUp() override {
    SSHServiceTest::SetUp();
    RecreateRepo(format());
  }
  const std::string& format() const { return std::get<0>(GetParam()); }
  const std::string& build() const { return std::get<1>(GetParam()); }
};

// Takes one repository through a push, a clone in each protocol version, an incremental fetch and
// a remote archive. The steps build on each other: the fetch reuses a clone made in the loop.
TEST_P(GitOverSSHTest, PushCloneFetchAndArchive) {
  const std::string work = WorkTree("work", format());
  const std::string first = Commit(work, {{"README", "hello\n"}, {"dir/file", "content\n"}}, "first");
  sshtest::Ran pushed = GitOverSSH(build(), {"-C", work, "push", "ssh://ostrel.test/repo.git", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), first);

  for (const std::string version : {"0", "2"}) {
    const std::string clone = filepath::Join(dir_.path(), "clone-v" + version);
    std::vector<std::string> argv = SSHEnv(build());
    // Git's trace of the packets shows the protocol the server answered in.
    // The SSH front end passes on the protocol the client asked for.
    argv.insert(argv.end(), {"OSTREL_TEST_SSH_GIT_PROTOCOL=version=" + version, "GIT_TRACE_PACKET=1",
                             testhelper::GitPath(), "-c", "protocol.version=" + version, "clone", "--quiet",
                             "ssh://ostrel.test/repo.git", clone});
    // Git writes its packet trace to stderr, so the merged output is what lets the next check see
    // it.
    sshtest::Ran cloned = sshtest::RunMerged(argv);
    ASSERT_EQ(cloned.status, 0) << version << ": " << cloned.out;
    // Checks both directions: the version 2 marker must appear for "2" and must be absent for "0".
    EXPECT_EQ(cloned.out.find("clone< version 2") != std::string::npos, version == "2") << cloned.out;
    EXPECT_EQ(Ref(clone, "refs/remotes/origin/main"), first) << version;
    Git({"-C", clone, "fsck", "--strict", "--no-dangling"});
  }

  // An incremental fetch gets only what is new.
  const std::string second = Commit(work, {{"README", "hello again\n"}}, "second");
  pushed = GitOverSSH(build(), {"-C", work, "push", "ssh://ostrel.test/repo.git", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  // The version 2 clone from the loop still stands at the first commit, so this fetch has exactly
  // the second commit to bring over.
  const std::string clone = filepath::Join(dir_.path(), "clone-v2");
  std::vector<std::string> argv = SSHEnv(build());
  argv.insert(argv.end(), {"OSTREL_TEST_SSH_GIT_PROTOCOL=version=2", testhelper::GitPath(), "-C", clone, "fetch",
                           "--quiet", "origin"});
  sshtest::Ran fetched = sshtest::RunMerged(argv);
  ASSERT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_EQ(Ref(clone, "refs/remotes/origin/main"), second);
  Git({"-C", clone, "fsck", "--strict", "--no-dangling"});

  // The remote archive is the archive Git makes of the repository itself.
  const std::string remote = filepath::Join(dir_.path(), "remote.tar");
  sshtest::Ran archived = GitOverSSH(build(), {"archive", "--remote=ssh://ostrel.test/repo.git", "--format=tar",
                                               "--output=" + remote, "main"});
  ASSERT_EQ(archived.status, 0) << archived.out;
  const std::string local = filepath::Join(dir_.path(), "local.tar");
  // Git stamps the entries of a commit's archive with the commit time, so two archives of main
  // made at different moments can be compared byte for byte.
  Git({"-C", repoPath_, "archive", "--format=tar", "--output=" + local, "main"});
  auto remoteBytes = os::ReadFile(remote);
  auto localBytes = os::ReadFile(local);
  ASSERT_TRUE(remoteBytes && localBytes);
  // Two empty files would also compare equal, so the content is checked first.
  EXPECT_FALSE(remoteBytes->empty());
  // Comparing inside EXPECT_TRUE keeps the raw tar bytes out of a failure message.
  EXPECT_TRUE(*remoteBytes == *localBytes);
}

// A refusing hook must fail the push, show its own message to the pusher and leave the branch
// where it was.
TEST_P(GitOverSSHTest, PreReceiveRefusalReachesThePusher) {
  const std::string work = WorkTree("work", format());
  const std::string first = Commit(work, {{"README", "hello\n"}}, "first");
  // This push runs before the hook exists, which gives the branch a known value to be checked
  // after the refusal.
  ASSERT_EQ(GitOverSSH(build(), {"-C", work, "push", "ssh://ostrel.test/repo.git", "main"}).status, 0);

  // The hook drains its stdin before it refuses, so the writer of the ref list does not meet a
  // closed pipe. Any non-zero status refuses the push; 3 is just one such value.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "cat >/dev/null\necho refused by policy >&2\nexit 3");
  Commit(work, {{"README", "changed\n"}}, "second");
  sshtest::Ran pushed = GitOverSSH(build(), {"-C", work, "push", "ssh://ostrel.test/repo.git", "main"});
  EXPECT_NE(pushed.status, 0);
  EXPECT_THAT(pushed.out, HasSubstr("refused by policy"));
  EXPECT_THAT(pushed.out, HasSubstr("pre-receive hook declined"));
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), first);
}

// The router's side of the push's transaction: records every vote, and
// answers as a router does once the transaction was stopped.
class RecordingTransactions final : public transaction::Manager {
 public:
  // One recorded vote. zero tells whether it equalled a default-constructed Vote.
  struct Cast {
    voting::Phase phase;
    bool zero;
  };

  // Stopping is permanent: nothing resets the flag, so later votes all get ErrTransactionStopped.
  Error Stop(const Context&, const txinfo::Transaction&) override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    return Error();
  }
  // The vote is recorded before the answer is chosen, so refused votes show up in Casts too. A
  // stopped transaction wins over failFinal: a zero vote after Stop gets ErrTransactionStopped,
  // not "no quorum".
  Error Vote(const Context&, const txinfo::Transaction&, const voting::Vote& vote, voting::Phase phase) override {
    std::lock_guard lock(mu_);
    casts_.push_back({phase, vote == voting::Vote()});
    if (stopped_) return transaction::ErrTransactionStopped;
    if (failFinal && vote == voting::Vote()) return NewError("no quorum");
    return Error();
  }
  // Returns a copy made under the lock, so a test can walk the votes while the server may still be
  // adding some.
  std::vector<Cast> Casts() {
    std::lock_guard lock(mu_);
    return casts_;
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Makes zero votes fail while other votes still pass. It is read outside the test's own code
  // path and set without the lock, hence atomic.
  std::atomic<bool> failFinal = false;

 private:
  // Guards casts_ and stopped_.
  std::mutex mu_;
  std::vector<Cast> casts_;
  bool stopped_ = false;
};

// Pushes that take part in a router transaction.
class TransactionalPushTest : public GitOverSSHTest {
 protected:
  std::shared_ptr<transaction::Manager> TransactionManager() override { return tx_; }

  // A push of work's main in transaction 51.
  sshtest::Ran Push(const std::string& work) {
    // Variable assignments are appended before Git's path, since whatever follows the path is an
    // argument to Git. The same holds for the other tests that extend SSHEnv.
    std::vector<std::string> argv = SSHEnv(build());
    argv.push_back("OSTREL_TEST_SSH_TRANSACTION=" + txinfo::Serialize({0, 51, "gamma", true}));
    // The list needs one element type to be deduced, so the literals are wrapped as std::string.
    for (const std::string& a : {testhelper::GitPath(), std::string("-C"), work, std::string("push"),
                                 std::string("ssh://ostrel.test/repo.git"), std::string("main")}) {
      argv.push_back(a);
    }
    return sshtest::RunMerged(argv);
  }

  // Made with the fixture object, so it exists before SetUp runs and TransactionManager never
  // returns null. The test keeps its own reference to read the votes afterwards.
  std::shared_ptr<RecordingTransactions> tx_ = std::make_shared<RecordingTransactions>();
};

TEST_P(TransactionalPushTest, AcceptedPushEndsWithTheFinalZeroVote) {
  const std::string work = WorkTree("work", format());
  const std::string first = Commit(work, {{"README", "hello\n"}}, "first");
  sshtest::Ran pushed = Push(work);
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), first);

  const auto casts = tx_->Casts();
  // back() below needs at least one vote.
  ASSERT_FALSE(casts.empty());
  // The reference update was voted on, and the call's last vote is the
  // zero vote in the committed phase.
  EXPECT_TRUE(std::any_of(casts.begin(), casts.end(),
                          [](const auto& c) { return c.phase == voting::Phase::Prepared && !c.zero; }));
  EXPECT_EQ(casts.back().phase, voting::Phase::Committed);
  EXPECT_TRUE(casts.back().zero);
  // Exactly one zero vote: a run of prepared, committed, then committed zero passes, while a
  // second zero vote anywhere earlier fails.
  EXPECT_EQ(std::count_if(casts.begin(), casts.end(), [](const auto& c) { return c.zero; }), 1);
}

// The hook is in place before the first push, so the branch must not exist afterwards. Git reports
// the refusal to the pusher, while the RPC ends without an error and the transaction is stopped.
TEST_P(TransactionalPushTest, RefusedPushStopsTheTransactionAndTheCallStillSucceeds) {
  Script(filepath::Join(RepoHooks(), "pre-receive"), "cat >/dev/null\necho refused by policy >&2\nexit 3");
  const std::string work = WorkTree("work", format());
  Commit(work, {{"README", "hello\n"}}, "first");
  sshtest::Ran pushed = Push(work);
  EXPECT_NE(pushed.status, 0);
  EXPECT_THAT(pushed.out, HasSubstr("refused by policy"));
  // The refusal is Git's answer; the call itself ended well.
  EXPECT_THAT(pushed.out, Not(HasSubstr("ssh command:")));
  // The empty string stands for a ref that does not exist.
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), "");
  EXPECT_TRUE(tx_->Stopped());
}

// Votes on the reference update still pass here; only the closing zero vote is refused. The pusher
// must then see an aborted call, and the test makes no claim about the state of the branch.
TEST_P(TransactionalPushTest, FailedFinalVoteAbortsTheCall) {
  tx_->failFinal = true;
  const std::string work = WorkTree("work", format());
  Commit(work, {{"README", "hello\n"}}, "first");
  sshtest::Ran pushed = Push(work);
  // The server asks its callers to retry an aborted call.
  EXPECT_NE(pushed.status, 0);
  EXPECT_THAT(pushed.out, HasSubstr("code = Aborted desc = The operation could not be completed. Please try again."));
}

// A server with a bundle bucket (the S3 emulator): frequent fetches over SSH
// generate the repository's bundle, which a later protocol-v2 clone that
// takes bundle URIs downloads before fetching the rest.
class BundleURIOverSSHTest : public GitOverSSHTest {
 protected:
  // Builds the chain from the bottom up: emulator, sink on its URL, strategy, then the manager
  // that uses both. The base SetUp comes last, so BundleURIManager has a manager to hand out by
  // then.
  void SetUp() override {
    // Skipping leaves SetUp at once, but GoogleTest still calls TearDown, with the members below
    // unset.
    if (std::string why = testhelper::S3rverUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Result<std::unique_ptr<testhelper::S3rver>> emulator = testhelper::StartS3rver("bundles");
    ASSERT_TRUE(emulator) << emulator.error().Message();
    emulator_ = std::move(*emulator);
    Result<std::shared_ptr<bundleuri::Sink>> sink = bundleuri::NewSink(Context(), emulator_->URL());
    ASSERT_TRUE(sink) << sink.error().Message();
    auto strategy = bundleuri::NewOccurrenceStrategy(logs_->Logger(), 5, kMinute, 5, 24 * kHour);
    ASSERT_TRUE(strategy);
    stopStrategy_ = (*strategy)->Start(Context());
    auto manager = bundleuri::NewGenerationManager(Context(), *sink, logs_->Logger(), *strategy);
    ASSERT_TRUE(manager);
    manager_ = *manager;
    GitOverSSHTest::SetUp();
  }
  // The base is torn down before the strategy is stopped. stopStrategy_ is empty when SetUp
  // skipped or failed early, and calling an empty std::function would throw.
  void TearDown() override {
    GitOverSSHTest::TearDown();
    if (stopStrategy_) stopStrategy_();
  }
  std::shared_ptr<bundleuri::GenerationManager> BundleURIManager() override { return manager_; }

  // Declared first and so destroyed last of the three: the fixture drops its reference to the
  // manager before the emulator goes.
  std::unique_ptr<testhelper::S3rver> emulator_;
  std::function<void()> stopStrategy_;
  std::shared_ptr<bundleuri::GenerationManager> manager_;
};

// Runs in two halves: plain clones until a bundle is stored, then one clone that is allowed to use
// it. The emulator's log tells whether the bundle was downloaded.
TEST_P(BundleURIOverSSHTest, FrequentFetchesGenerateABundleThatClonesDownload) {
  const std::string work = WorkTree("work", format());
  const std::string head = Commit(work, {{"README", "hello\n"}}, "first");
  // Pushes straight into the repository's directory, not through the server.
  Git({"-C", work, "push", "--quiet", repoPath_, "main"});
  // The bundle holds the branch HEAD names.
  Git({"-C", repoPath_, "symbolic-ref", "HEAD", "refs/heads/main"});
  // Includes the start of the signed query, so a request for the same path without a signature
  // does not match.
  const std::string download = "/repo.git/uri/default.bundle?X-Amz-Algorithm";

  // Five clones into separate directories, fetch0 to fetch4. They carry only the generation flag
  // and speak version 0, which has no bundle-uri command, so none of them can take the bundle.
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> argv = SSHEnv(build());
    argv.insert(argv.end(), {"OSTREL_TEST_SSH_FLAGS=" + featureflag::BundleGeneration.MetadataKey(),
                             testhelper::GitPath(), "-c", "protocol.version=0", "clone", "--quiet", "--bare",
                             "ssh://ostrel.test/repo.git", filepath::Join(dir_.path(), Sprintf("fetch%d", i))});
    sshtest::Ran cloned = sshtest::RunMerged(argv);
    ASSERT_EQ(cloned.status, 0) << "fetch " << i << ": " << cloned.out << logs_->Text();
  }
  // Waits at most 60 seconds. The assertion after it is what fails the test, and it prints the
  // logs when the message never came.
  logs_->WaitFor("bundle generated successfully", std::chrono::seconds(60));
  ASSERT_FALSE(logs_->WithMessage("bundle generated successfully").empty()) << logs_->Text();
  // The bucket itself, not the emulator's log: it logs after it answers.
  Result<std::shared_ptr<bucket::Bucket>> bucket = bucket::OpenBucket(Context(), emulator_->URL());
  ASSERT_TRUE(bucket) << bucket.error().Message();
  Result<bool> stored = (*bucket)->Exists(Context(), "default/repo.git/uri/default.bundle");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(*stored);
  // No download so far, so a match found later must come from the clone below.
  EXPECT_THAT(emulator_->Log(), Not(HasSubstr(download)));

  const std::string clone = filepath::Join(dir_.path(), "bundled");
  std::vector<std::string> argv = SSHEnv(build());
  // This clone needs every part: both server flags, protocol version 2 and transfer.bundleURI on
  // the client, which Git leaves off by default.
  argv.insert(argv.end(), {"OSTREL_TEST_SSH_FLAGS=" + featureflag::BundleGeneration.MetadataKey() + "," +
                               featureflag::BundleURI.MetadataKey(),
                           "OSTREL_TEST_SSH_GIT_PROTOCOL=version=2", testhelper::GitPath(), "-c",
                           "transfer.bundleURI=true", "-c", "protocol.version=2", "clone", "--quiet",
                           "ssh://ostrel.test/repo.git", clone});
  sshtest::Ran cloned = sshtest::RunMerged(argv);
  ASSERT_EQ(cloned.status, 0) << cloned.out;
  EXPECT_EQ(Ref(clone, "refs/remotes/origin/main"), head);
  Git({"-C", clone, "fsck", "--strict", "--no-dangling"});
  // The emulator's log line may trail its answer, so the log is polled every 20 milliseconds. The
  // loop ends at the first match or after 30 seconds, and the check after it decides.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       emulator_->Log().find(download) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(emulator_->Log(), HasSubstr(download));
  // The signed URL is a credential: no log record holds one.
  EXPECT_THAT(logs_->Text(), Not(HasSubstr("X-Amz-Signature")));
  // Together with the signature, this query parameter marks a signed URL that was logged whole.
  EXPECT_THAT(logs_->Text(), Not(HasSubstr("X-Amz-Credential")));
}

// A negotiation time-out far shorter than the transfer that follows it.
class SlowFetchOverSSHTest : public GitOverSSHTest {
 protected:
  // Two seconds, half of the four that the throttled fetch below needs.
  void Configure(config::Cfg& cfg) override { cfg.timeout.upload_pack_negotiation = 2 * kSecond; }
};

// A protocol-v2 client whose haves make the server "ready" gets its pack
// without ever sending "done": the start of the pack ends the negotiation,
// and the transfer, slower than the time-out, is not cut off.
TEST_P(SlowFetchOverSSHTest, SlowTransferAfterNegotiationIsNotCutOff) {
  const std::string work = WorkTree("work", format());
  Commit(work, {{"README", "hello\n"}}, "first");
  Git({"-C", work, "push", "--quiet", repoPath_, "main"});
  const std::vector<std::string> versions = {"2", "0"};
  // Both clones are made before the large commit, so each has the first commit to offer as a have
  // and lacks only the second.
  for (const std::string& version : versions) {
    sshtest::Ran cloned = GitOverSSH(build(), {"clone", "--quiet", "ssh://ostrel.test/repo.git",
                                               filepath::Join(dir_.path(), "clone-v" + version)});
    ASSERT_EQ(cloned.status, 0) << cloned.out;
  }

  // Random bytes do not compress: the pack is as large as they are, and
  // takes four seconds at the client's rate.
  std::mt19937_64 random(85);
  // 2 << 20 is 2,097,152 bytes; at 524,288 bytes a second that makes 4 seconds, twice the
  // negotiation time-out. Changing the size, the rate or the time-out must keep the transfer the
  // longer one.
  std::string noise(2 << 20, '\0');
  // Keeps the low eight bits of each number. The seed is fixed, so every run commits the same
  // bytes.
  for (char& c : noise) c = static_cast<char>(random());
  const std::string second = Commit(work, {{"noise.bin", noise}}, "second");
  Git({"-C", work, "push", "--quiet", repoPath_, "main"});

  for (const std::string& version : versions) {
    SCOPED_TRACE("protocol version " + version);
    const std::string clone = filepath::Join(dir_.path(), "clone-v" + version);
    std::vector<std::string> argv = SSHEnv(build());
    argv.insert(argv.end(), {"OSTREL_TEST_SSH_GIT_PROTOCOL=version=" + version, "OSTREL_TEST_SSH_READ_RATE=524288",
                             "GIT_TRACE_PACKET=1", testhelper::GitPath(), "-C", clone, "-c",
                             "protocol.version=" + version, "fetch", "--quiet", "origin"});
    sshtest::Ran fetched = sshtest::RunMerged(argv);
    // A transfer cut off by the time-out would show up here as a failed fetch.
    ASSERT_EQ(fetched.status, 0) << fetched.out;
    // Only version 2 has the "ready" line in this form, so version 0 is checked just for a
    // complete transfer.
    if (version == "2") {
      // The server was "ready" after the client's haves, so the client
      // never sent "done".
      EXPECT_THAT(fetched.out, HasSubstr("fetch< version 2"));
      // These two checks keep the test honest: if the client did send "done", the fetch would pass
      // without covering the case where the pack itself ends the negotiation.
      EXPECT_THAT(fetched.out, HasSubstr("fetch< ready"));
      EXPECT_THAT(fetched.out, Not(HasSubstr("fetch> done")));
    }
    EXPECT_EQ(Ref(clone, "refs/remotes/origin/main"), second);
    Git({"-C", clone, "fsck", "--strict", "--no-dangling"});
  }
}

// Two formats times two builds give four runs, named like "sha1_prev". GoogleTest wants unique
// names made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(FormatsAndBuilds, GitOverSSHTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });
// One format only, so the build alone is a unique name. Each run spends about four seconds per
// protocol version on the throttled transfer.
INSTANTIATE_TEST_SUITE_P(Builds, SlowFetchOverSSHTest,
                         ::testing::Combine(::testing::Values("sha1"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<1>(info.param); });
// A derived fixture is a suite of its own and does not inherit the instantiation of
// GitOverSSHTest, so it needs its own.
INSTANTIATE_TEST_SUITE_P(FormatsAndBuilds, TransactionalPushTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });
INSTANTIATE_TEST_SUITE_P(FormatsAndBuilds, BundleURIOverSSHTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace ostrel::ssh
