// CreateFork and FetchSourceBranch between the two storages of one server,
// which the request names as the source's server; Git fetches through the
// SSH transport stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/ostrel/service/repository/twostorages_test.h"

namespace ostrel::service::repository {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ForksTest : public TwoStoragesTest {
 protected:
  // The base set-up runs first because the lines after it rely on its directories, configuration
  // and seeding.
  void SetUp() override {
    TwoStoragesTest::SetUp();
    seeded("src.git", "other");
    // Every hook Git would run leaves a mark.
    hookMarker_ = dir_.Join("hook-ran");
    const std::string hook = cfg_.BinaryPath("ostrel-hooks");
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before its mode changes. It replaces the hook binary at the configured path.
    std::ofstream(hook) << "#!/bin/sh\ntouch '" << hookMarker_ << "'\n";
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  }

  // Takes the context from the caller, since a fork from the other storage needs the server list
  // that withServers adds.
  Result<CreateForkResponse> fork(const std::string& revision, const Context& ctx) {
    CreateForkRequest req;
    *req.mutable_repository() = message("fork.git");
    *req.mutable_source_repository() = message("src.git", "other");
    req.set_revision(revision);
    return client_->CreateFork(ctx, req);
  }

  // The target is fixed to repo.git, which each test has to create first; only the source, branch
  // and reference vary.
  FetchSourceBranchRequest fetchRequest(const ::ostrel::Repository& source, const std::string& branch,
                                        const std::string& targetRef) {
    FetchSourceBranchRequest req;
    *req.mutable_repository() = message("repo.git");
    *req.mutable_source_repository() = source;
    req.set_source_branch(branch);
    req.set_target_ref(targetRef);
    return req;
  }
  Result<FetchSourceBranchResponse> fetchSource(const FetchSourceBranchRequest& req) {
    return client_->FetchSourceBranch(withServers(ctx_), req);
  }
  // Takes a file system path, not a repository name. With --verify the output is a single object
  // ID, which makes it fit for direct comparison.
  std::string rev(const std::string& repo, const std::string& revision) {
    return runGit({"-C", repo, "rev-parse", "--verify", "-q", revision});
  }

  // Path of the file the hook script creates; its absence at the end shows that no hook ran.
  std::string hookMarker_;
};

// Every test runs once per value, and the value also ends the test's name.
INSTANTIATE_TEST_SUITE_P(Builds, ForksTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(ForksTest, ForkOfTheWholeRepository) {
  Result<CreateForkResponse> got = fork("", withServers(ctx_));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(refs("fork.git"), refs("src.git", "other"));
  EXPECT_EQ(runGit({"-C", path("fork.git"), "symbolic-ref", "HEAD"}), "refs/heads/main");
  // No remote listed means the "origin" left by git clone was removed.
  EXPECT_EQ(runGit({"-C", path("fork.git"), "remote"}), "");
  // access returns 0 for an existing file, so a nonzero result is the good case.
  EXPECT_NE(::access(hookMarker_.c_str(), F_OK), 0) << "a hook ran";
  // The clone runs with fetch.fsckObjects off, so the objects are checked here afterwards.
  Result<std::string> fsck = testhelper::Run({testhelper::GitPath(), "-C", path("fork.git"), "fsck"});
  EXPECT_TRUE(fsck.has_value()) << fsck.error().Message();
}

TEST_P(ForksTest, ForkOfOneBranch) {
  Result<CreateForkResponse> got = fork("refs/heads/feature", withServers(ctx_));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The exact match covers more than the branch's commit: a tag or a second branch in the fork
  // would add to the listing and fail it.
  EXPECT_EQ(refs("fork.git"), "refs/heads/feature " + rev(path("src.git", "other"), "feature"));
  EXPECT_EQ(runGit({"-C", path("fork.git"), "symbolic-ref", "HEAD"}), "refs/heads/feature");
  EXPECT_EQ(runGit({"-C", path("fork.git"), "remote"}), "");
}

// The first two cases are refused inside the seed callback, after creation has begun, so they also
// show that its error code survives the wrapping in CreateFork.
TEST_P(ForksTest, ForkRefusals) {
  runGit({"init", "-q", "--bare", path("taken.git")});
  const struct {
    std::string name;
    std::string revision;
    std::string target;
    // When false, the request is sent without the server list, and the clone cannot learn where
    // the source is.
    bool servers;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"tag", "refs/tags/v1", "fork.git", true, codes::InvalidArgument, "reference is not a branch"},
      {"no branch name", "refs/heads/", "fork.git", true, codes::InvalidArgument, "branch name is empty"},
      {"existing target", "", "taken.git", true, codes::AlreadyExists, "repository exists already"},
      {"no servers", "", "fork.git", false, codes::Internal, "extracting Ostrel servers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateForkRequest req;
    *req.mutable_repository() = message(c.target);
    *req.mutable_source_repository() = message("src.git", "other");
    req.set_revision(c.revision);
    Result<CreateForkResponse> got = client_->CreateFork(c.servers ? withServers(ctx_) : ctx_, req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code) << got.error().Message();
    EXPECT_THAT(messageOf(got.error()), HasSubstr(c.message));
    // A refusal part way through creation must not leave a repository at the target path.
    EXPECT_FALSE(std::filesystem::exists(path("fork.git")));
  }
  // The existing repository had no references, and still having none shows the refused fork wrote
  // nothing into it.
  EXPECT_EQ(refs("taken.git"), "");
}

// Source and target are the same repository, so the commit is present and the reference is simply
// pointed at it.
TEST_P(ForksTest, FetchSourceBranchWithinOneRepository) {
  seeded("repo.git");
  Result<FetchSourceBranchResponse> got =
      fetchSource(fetchRequest(message("repo.git"), "feature", "refs/merge-requests/1/head"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->result());
  EXPECT_EQ(rev(path("repo.git"), "refs/merge-requests/1/head"), rev(path("repo.git"), "feature"));
  // This record appears when the SSH transport is started, so its absence proves the local path
  // was taken.
  EXPECT_FALSE(std::filesystem::exists(sshRecord_ + ".args")) << "nothing is fetched";
}

TEST_P(ForksTest, FetchSourceBranchAcrossStorages) {
  // The target has a history of its own; the source's commits are new to it.
  runGit({"init", "-q", "--bare", "--initial-branch=main", path("repo.git")});
  // git mktree with empty input writes the empty tree, and commit-tree without a parent makes a
  // root commit on it. The target's history thus shares nothing with the source, which forces a
  // real fetch.
  runShell(path("repo.git"), "git update-ref refs/heads/main $(git commit-tree -m own $(git mktree </dev/null))");
  const std::string wanted = rev(path("src.git", "other"), "feature");

  Result<FetchSourceBranchResponse> got =
      fetchSource(fetchRequest(message("src.git", "other"), "feature", "refs/merge-requests/1/head"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->result());
  EXPECT_EQ(rev(path("repo.git"), "refs/merge-requests/1/head"), wanted);
  // Fails if the reference was moved without all of its objects having been migrated from the
  // quarantine.
  Result<std::string> fsck = testhelper::Run({testhelper::GitPath(), "-C", path("repo.git"), "fsck"});
  EXPECT_TRUE(fsck.has_value()) << fsck.error().Message();

  // A branch the source lacks changes nothing and is no error.
  got = fetchSource(fetchRequest(message("src.git", "other"), "missing", "refs/merge-requests/1/head"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->result());
  EXPECT_EQ(rev(path("repo.git"), "refs/merge-requests/1/head"), wanted);

  // The reference must still hold the expected old value.
  FetchSourceBranchRequest req = fetchRequest(message("src.git", "other"), "main", "refs/merge-requests/1/head");
  // The merge request reference holds the source's feature commit at this point, while this value
  // is the target's own root commit, so the comparison has to fail.
  req.set_expected_target_old_oid(rev(path("repo.git"), "main"));
  got = fetchSource(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::FailedPrecondition) << got.error().Message();
  EXPECT_EQ(rev(path("repo.git"), "refs/merge-requests/1/head"), wanted);
  // The same request with the right old value goes through, so the refusal above was due to that
  // value alone.
  req.set_expected_target_old_oid(wanted);
  got = fetchSource(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(rev(path("repo.git"), "refs/merge-requests/1/head"), rev(path("src.git", "other"), "main"));
}

// The target exists and the servers are given, so the revision check is what stops each request.
// The empty string is tried once as the branch and once as the target reference, since both fields
// are validated separately.
TEST_P(ForksTest, FetchSourceBranchRefusals) {
  seeded("repo.git");
  const struct {
    std::string branch;
    std::string targetRef;
    std::string message;
  } cases[] = {
      {"", "refs/heads/x", "empty revision"},
      {"feature", "", "empty revision"},
      {"--upload-pack=x", "refs/heads/x", "revision can't start with '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch + " " + c.targetRef);
    Result<FetchSourceBranchResponse> got =
        fetchSource(fetchRequest(message("src.git", "other"), c.branch, c.targetRef));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_THAT(messageOf(got.error()), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace ostrel::service::repository
