// UserMergeToRef and UserRebaseToRef on a running server that is killed
// (SIGKILL) at every step of the write: before each Git process it starts,
// and right after it has answered. Every kill leaves the repository as it
// was before the write or as the write leaves it, never between: `git fsck
// --strict` finds nothing wrong, and the references are either all as they
// were or differ only by the target holding the write's answer.
//
// The server runs a Git of the packed builds through a wrapper that counts
// the processes the server starts and, at the chosen one, kills the server
// before it runs anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "operations.ostrel.h"

namespace ostrel::operations {
namespace {

class CrashTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    git_ = testhelper::GitBuildDir(GetParam()) + "/bin/git";
    template_ = dir_.Join("template.git");
    ASSERT_TRUE(testhelper::Run({git_, "init", "-q", "--bare", template_}));
    // main with a few files, a feature branch of three commits beside a
    // newer main, so that both writes have trees to combine.
    std::string script = "commit refs/heads/main\nmark :1\ncommitter C <c@example.com> 1700000000 +0000\ndata 5\nbase\n";
    for (int i = 0; i < 5; ++i) script += Sprintf("M 100644 inline d%d/f\ndata 2\n%d\n", i, i);
    for (int i = 0; i < 3; ++i) {
      script += Sprintf("\ncommit refs/heads/feature\ncommitter C <c@example.com> %d +0000\ndata 7\nchange\n%s", 1700000001 + i,
                        i == 0 ? "from :1\n" : "");
      script += Sprintf("M 100644 inline d%d/f\ndata 8\nchanged\n", i);
    }
    script += "\ncommit refs/heads/main\ncommitter C <c@example.com> 1700000100 +0000\ndata 5\nmain\nfrom :1\n"
              "M 100644 inline top\ndata 4\ntop\n\n";
    ASSERT_FALSE(testhelper::FastImport(template_, script));
    feature_ = rgit(template_, {"rev-parse", "refs/heads/feature"});

    // The wrapper: the count of processes in "count", the kill of the
    // server at the number in "kill-at" (none for 0), noted in "killed".
    wrapper_ = dir_.Write("git", Sprintf(R"sh(#!/bin/sh
n=$(($(cat '%s') + 1))
echo $n > '%s'
if [ "$n" = "$(cat '%s')" ]; then
  echo "$n $*" > '%s'
  kill -9 "$(cat '%s')"
  exit 137
fi
exec '%s' "$@"
)sh",
                                         counter(), counter(), killAt(), killed(), serverPid(), git_),
                         0755);
    setKillAt(0);
    server_ = std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
        .binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .env = {"OSTREL_TESTING_GIT_BINARY=" + wrapper_}});
    ASSERT_NE(server_->conn(), nullptr);
    notePid();
    repo_ = server_->storage() + "/repo.git";
  }

  std::string counter() const { return dir_.Join("count"); }
  // The server the wrapper kills, by its process ID.
  std::string serverPid() const { return dir_.Join("server-pid"); }
  void notePid() { dir_.Write("server-pid", Sprintf("%d\n", server_->pid())); }
  void restart() {
    setKillAt(0);
    server_->Restart();
    notePid();
  }
  std::string killAt() const { return dir_.Join("kill-at"); }
  std::string killed() const { return dir_.Join("killed"); }
  void setKillAt(int n) {
    dir_.Write("count", "0\n");
    dir_.Write("kill-at", Sprintf("%d\n", n));
    std::filesystem::remove(killed());
  }

  std::string rgit(const std::string& repo, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {git_, "--git-dir", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = testhelper::Run(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    std::string text = out ? *out : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string refs() const { return rgit(repo_, {"for-each-ref", "--format=%(refname) %(objectname) %(symref)"}); }

  // The repository as the template has it.
  void reset() {
    std::filesystem::remove_all(repo_);
    std::filesystem::copy(template_, repo_, std::filesystem::copy_options::recursive);
  }

  // Kills the server before each process of write in turn, then lets it
  // answer and kills it right after. write returns the answer's commit ID
  // (empty when the call failed) for target.
  void killAtEveryStep(const std::string& target, const std::function<std::string(const Context&)>& write,
                       const Context& ctx) {
    reset();
    const std::string before = refs();
    const std::string answer = write(ctx);
    ASSERT_FALSE(answer.empty());
    const std::string after = refs();
    // Each run below starts on a fresh server, whose pooled readers have
    // seen no earlier copy of the repository: the first process counts.
    restart();

    int steps = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(Sprintf("killed before process %d", n));
      reset();
      setKillAt(n);
      const std::string got = write(ctx);
      struct stat st;
      const bool wasKilled = ::stat(killed().c_str(), &st) == 0;
      if (!wasKilled) {
        // Every step has been killed once: the write runs to its end.
        ASSERT_EQ(got, answer);
        steps = n - 1;
        break;
      }
      ASSERT_TRUE(got.empty()) << testhelper::ReadFile(killed());
      server_->Kill();
      expectBeforeOrAfter(before, after, testhelper::ReadFile(killed()));
      restart();
    }
    EXPECT_GT(steps, 0);

    // An answer given is on disk: the server dies right after it.
    restart();
    reset();
    setKillAt(0);
    ASSERT_EQ(write(ctx), answer);
    server_->Kill();
    EXPECT_EQ(refs(), after);
    expectBeforeOrAfter(before, after, "after the answer");
    EXPECT_EQ(rgit(repo_, {"rev-parse", target}), answer);
    restart();
  }

  void expectBeforeOrAfter(const std::string& before, const std::string& after, const std::string& step) {
    const std::string now = refs();
    EXPECT_TRUE(now == before || now == after) << step << "\n" << now;
    auto fsck = testhelper::Run({git_, "--git-dir", repo_, "fsck", "--strict", "--no-progress"});
    EXPECT_TRUE(fsck) << step << ": " << (fsck ? "" : fsck.error().Message());
  }

  Context callContext() const {
    return featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, GetParam() == "master");
  }

  ::ostrel::Repository repository() const {
    ::ostrel::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path("repo.git");
    return repo;
  }
  ::ostrel::User user() const {
    ::ostrel::User u;
    u.set_wx_id("user-1");
    u.set_name("Jane Doe");
    u.set_email("jane@example.com");
    return u;
  }

  testhelper::TempDir dir_;
  std::string git_, template_, wrapper_, repo_, feature_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
};

INSTANTIATE_TEST_SUITE_P(Builds, CrashTest, ::testing::Values("prev", "master"));

TEST_P(CrashTest, MergeToRefKilledAtEveryStep) {
  killAtEveryStep(
      "refs/change-requests/1/merge",
      [&](const Context& ctx) -> std::string {
        UserMergeToRefRequest req;
        *req.mutable_repository() = repository();
        *req.mutable_user() = user();
        req.set_first_parent_ref("refs/heads/main");
        req.set_source_sha(feature_);
        req.set_target_ref("refs/change-requests/1/merge");
        req.set_message("merge\n");
        req.mutable_timestamp()->set_seconds(1800000000);
        OperationServiceClient client(server_->conn());
        Result<UserMergeToRefResponse> resp = client.UserMergeToRef(ctx, req);
        return resp ? resp->commit_id() : "";
      },
      callContext());
}

TEST_P(CrashTest, RebaseToRefKilledAtEveryStep) {
  // With Git's replay where the build has one to use.
  const Context ctx =
      metadata::AppendToOutgoingContext(callContext(), {featureflag::RebaseWithReplay.MetadataKey(), "true"});
  killAtEveryStep(
      "refs/change-requests/1/head",
      [&](const Context& ctx) -> std::string {
        UserRebaseToRefRequest req;
        *req.mutable_repository() = repository();
        *req.mutable_user() = user();
        req.set_first_parent_ref("refs/heads/main");
        req.set_source_sha(feature_);
        req.set_target_ref("refs/change-requests/1/head");
        req.mutable_timestamp()->set_seconds(1800000000);
        OperationServiceClient client(server_->conn());
        Result<UserRebaseToRefResponse> resp = client.UserRebaseToRef(ctx, req);
        return resp ? resp->commit_id() : "";
      },
      ctx);
}

}  // namespace
}  // namespace ostrel::operations
