// UserRevert through the operation service's client over a running server,
// with logging custom hooks, the platform stand-in and a router stand-in;
// the trees it writes are compared with those of Git's own revert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/operations/testserver_test.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {
namespace {

class RevertTest : public optest::OperationsTest {
 protected:
  // root ── c0 ── c1 ── m ── c3   main
  //          └─ s1 ───┘    ├─ conflicting (a and x changed again)
  //                        └─ undone (c1's changes taken back by hand)
  void SetUp() override {
    OperationsTest::SetUp();
    root_ = seed("main", "M 100644 inline root.txt\ndata 2\nr\n");
    c0_ = seed("main", "M 100644 inline a\ndata 6\n1\n2\n3\n", root_);
    c1_ = seed("main", "M 100644 inline a\ndata 8\n1\ntwo\n3\nM 100644 inline x\ndata 2\nx\n", c0_);
    s1_ = seed("side", "M 100644 inline side.txt\ndata 2\ns\n", c0_);
    m_ = seed("main", "merge " + s1_ + "\nM 100644 inline side.txt\ndata 2\ns\n", c1_);
    c3_ = seed("main", "M 100644 inline y\ndata 2\ny\n", m_);
    conflicting_ = seed("conflicting", "M 100644 inline a\ndata 8\n1\nTWO\n3\nM 100644 inline x\ndata 2\nX\n", c3_);
    undone_ = seed("undone", "M 100644 inline a\ndata 6\n1\n2\n3\nD x\n", c3_);
    logHooks();
  }

  UserRevertRequest request(const std::string& commit, const std::string& branch, const std::string& start = "") {
    UserRevertRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.mutable_commit()->set_id(commit);
    req.set_branch_name(branch);
    req.set_start_branch_name(start);
    req.set_message("Revert it\n");
    req.mutable_timestamp()->set_seconds(1700000000);
    return req;
  }
  Result<UserRevertResponse> revert(const UserRevertRequest& req) { return client_->UserRevert(callContext(), req); }

  // The tree `git revert --no-edit` (with "-m 1" for a merge) writes on
  // top of base, in a working copy of the repository.
  std::string gitRevertTree(const std::string& base, const std::string& commit, bool merge) {
    const std::string copy = dir_.Join("copy");
    if (!std::filesystem::exists(copy)) git({"clone", "--quiet", repoPath_, copy});
    git({"-C", copy, "checkout", "--quiet", "--detach", base});
    std::vector<std::string> args = {"-C", copy, "-c", "user.name=T", "-c", "user.email=t@example.com", "revert",
                                     "--no-edit"};
    if (merge) args.insert(args.end(), {"-m", "1"});
    args.push_back(commit);
    git(args);
    return git({"-C", copy, "rev-parse", "HEAD^{tree}"});
  }

  Error refusedWithoutTrace(const UserRevertRequest& req) {
    return OperationsTest::refusedWithoutTrace([&] { return revert(req); });
  }

  std::string root_, c0_, c1_, s1_, m_, c3_, conflicting_, undone_;
};

INSTANTIATE_TEST_SUITE_P(Builds, RevertTest, optest::Builds(), optest::paramName);

TEST_P(RevertTest, TreesMatchGitRevert) {
  struct {
    std::string name;
    std::string commit;
    bool merge;
  } cases[] = {
      {"plain", c1_, false},
      {"root", root_, false},
      {"merge", m_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rgit({"update-ref", "refs/heads/" + c.name, c3_});
    UserRevertRequest req = request(c.commit, c.name);
    // No signing key is configured: the commit is written unsigned.
    req.set_sign(true);
    Result<UserRevertResponse> got = revert(req);
    ASSERT_TRUE(got) << got.error().Message();
    const std::string head = rgit({"rev-parse", "refs/heads/" + c.name});
    EXPECT_EQ(got->branch_update().commit_id(), head);
    EXPECT_FALSE(got->branch_update().branch_created());
    EXPECT_FALSE(got->branch_update().repo_created());
    EXPECT_EQ(rgit({"rev-parse", head + "^{tree}"}), gitRevertTree(c3_, c.commit, c.merge));
    EXPECT_EQ(rgit({"log", "-1", "--format=%P|%an <%ae> %ad|%cn <%ce> %cd|%B", "--date=raw", head}),
              c3_ + "|Jane Doe <jane@example.com> 1700000000 +0100|Jane Doe <jane@example.com> 1700000000 +0100|"
                    "Revert it");
    EXPECT_THAT(rgit({"cat-file", "commit", head}), ::testing::Not(HasSubstr("gpgsig")));
  }
  // What each revert took back.
  EXPECT_THAT(tree("plain"), ElementsAre("100644 blob a", "100644 blob root.txt", "100644 blob side.txt",
                                         "100644 blob y"));
  EXPECT_EQ(rgit({"cat-file", "-p", "plain:a"}), "1\n2\n3");
  EXPECT_THAT(tree("root"), ElementsAre("100644 blob a", "100644 blob side.txt", "100644 blob x", "100644 blob y"));
  EXPECT_THAT(tree("merge"), ElementsAre("100644 blob a", "100644 blob root.txt", "100644 blob x", "100644 blob y"));
}

TEST_P(RevertTest, SuccessRunsTheHooksAndVotes) {
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  const Context ctx = inTransaction();
  Result<UserRevertResponse> got = OperationServiceClient(session->conn()).UserRevert(ctx, request(c1_, "main"));
  ASSERT_TRUE(got) << got.error().Message();
  const std::string head = got->branch_update().commit_id();
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/main"}), head);
  EXPECT_EQ(readFile(hooksLog_), "pre-receive \nupdate refs/heads/main " + c3_ + " " + head + "\npost-receive \n");
  const voting::Vote vote = voting::VoteFromData(c3_ + " " + head + " refs/heads/main\n");
  EXPECT_THAT(router->Votes(), ElementsAreArray(hookedUpdateVotes(vote)));
  (void)session->Close();
}

// Answers that are no revert: each leaves references, objects and hooks
// untouched.
TEST_P(RevertTest, Refusals) {
  const size_t hexLen = zero().size();
  std::string upper = c3_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    std::string name;
    UserRevertRequest req;
    codes::Code code;
    std::string message;  // a prefix when it ends in "*"
    std::function<void(const Error&)> check;
  };
  auto withoutUser = request(c1_, "main");
  withoutUser.clear_user();
  withoutUser.clear_commit();
  auto withoutMessage = request(c1_, "main");
  withoutMessage.clear_message();
  auto expecting = [&](const std::string& expected) {
    auto req = request(c1_, "main");
    req.set_expected_old_oid(expected);
    return req;
  };
  const auto noDetail = [](const Error& err) { EXPECT_EQ(detailOf<UserRevertError>(err), nullptr); };
  const auto loggedOldObjectID = [&](const std::string& expected) {
    return [this, expected](const Error&) {
      EXPECT_THAT(serverLogs_->Text(), HasSubstr(R"("old_object_id":")" + expected + "\""));
    };
  };
  const Case cases[] = {
      {"request check", withoutUser, codes::InvalidArgument, "empty User", noDetail},
      {"request check", withoutMessage, codes::InvalidArgument, "empty Message", noDetail},
      {"branch name", request(c1_, "a\nb"), codes::InvalidArgument, "*", noDetail},
      {"missing start", request(c1_, "nope"), codes::InvalidArgument, "resolve start ref: *", noDetail},
      {"missing commit", request(std::string(hexLen, 'e'), "main"), codes::NotFound,
       "revert commit lookup: commit not found", noDetail},
      // The ID reaches the object reader's line protocol unchecked; its
      // refusal keeps its code.
      {"commit with line feed", request(c1_ + "\n" + c0_, "main"), codes::InvalidArgument, "read commit: *",
       noDetail},
      {"commit with NUL", request(c1_ + std::string(1, '\0'), "main"), codes::InvalidArgument, "read commit: *",
       noDetail},
      {"conflict", request(c1_, "conflicting"), codes::FailedPrecondition, "revert: there are conflicting files",
       [](const Error& err) {
         auto detail = detailOf<UserRevertError>(err);
         ASSERT_NE(detail, nullptr);
         EXPECT_THAT(detail->merge_conflict().conflicting_files(), ElementsAre("a", "x"));
         EXPECT_THAT(detail->merge_conflict().conflicting_commit_ids(), IsEmpty());
       }},
      {"already applied", request(c1_, "undone"), codes::FailedPrecondition,
       "revert: could not apply because the result was empty",
       [](const Error& err) {
         auto detail = detailOf<UserRevertError>(err);
         ASSERT_NE(detail, nullptr);
         EXPECT_TRUE(detail->has_changes_already_applied());
       }},
      // The written branch is no ancestor of the start branch's revert.
      {"diverged", request(c1_, "conflicting", "main"), codes::FailedPrecondition, "revert: branch diverged",
       [&](const Error& err) {
         auto detail = detailOf<UserRevertError>(err);
         ASSERT_NE(detail, nullptr);
         EXPECT_EQ(detail->not_ancestor().parent_revision(), conflicting_);
         EXPECT_EQ(detail->not_ancestor().child_revision().size(), hexLen);
         EXPECT_NE(detail->not_ancestor().child_revision(), c3_);
       }},
      {"expected zero", expecting(zero()), codes::InvalidArgument, "cannot resolve expected old object ID: *",
       loggedOldObjectID(zero())},
      {"expected upper case", expecting(upper), codes::InvalidArgument,
       Sprintf("invalid expected old object ID: invalid object ID: %q, invalid character '%s'", upper,
               std::string(1, upper[upper.find_first_not_of("0123456789")])),
       loggedOldObjectID(upper)},
      {"expected not an ancestor", expecting(conflicting_), codes::FailedPrecondition, "revert: branch diverged",
       [](const Error&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = refusedWithoutTrace(c.req);
    EXPECT_EQ(codeOf(err), c.code) << messageOf(err);
    expectMessage(err, c.message);
    c.check(err);
  }
}

TEST_P(RevertTest, ExpectedOldObjectID) {
  // An ancestor that is not the branch's value: the update finds another
  // value and refuses after the hooks before it.
  const std::string refsBefore = refs();
  UserRevertRequest stale = request(c1_, "main");
  stale.set_expected_old_oid(m_);
  Result<UserRevertResponse> refused = revert(stale);
  ASSERT_FALSE(refused);
  EXPECT_THAT(messageOf(refused.error()), StartsWith("update reference with hooks: reference update: "));
  EXPECT_EQ(detailOf<UserRevertError>(refused.error()), nullptr);
  EXPECT_EQ(refs(), refsBefore);

  UserRevertRequest current = request(c1_, "main");
  current.set_expected_old_oid(c3_);
  Result<UserRevertResponse> got = revert(current);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/main^"}), c3_);
}

TEST_P(RevertTest, NewBranches) {
  // From a start branch: created without an ancestry check.
  Result<UserRevertResponse> created = revert(request(c1_, "fresh", "main"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(created->branch_update().branch_created());
  EXPECT_FALSE(created->branch_update().repo_created());
  EXPECT_EQ(created->branch_update().commit_id(), rgit({"rev-parse", "refs/heads/fresh"}));
  EXPECT_EQ(rgit({"rev-parse", "fresh^"}), c3_);
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/main"}), c3_);
  EXPECT_THAT(readFile(hooksLog_), HasSubstr("update refs/heads/fresh " + zero() + " "));

  // The first branch of a repository whose objects stay but whose
  // branches are gone, started from another repository's branch.
  const std::string forkPath = filepath::Join(storage_, "fork.git");
  git({"clone", "--quiet", "--bare", repoPath_, forkPath});
  for (const char* branch : {"main", "side", "conflicting", "undone", "fresh"}) {
    rgit({"update-ref", "-d", std::string("refs/heads/") + branch});
  }
  ASSERT_EQ(refs(), "");
  ::ostrel::Repository fork;
  fork.set_storage_name("default");
  fork.set_relative_path("fork.git");
  UserRevertRequest first = request(c1_, "first", "main");
  *first.mutable_start_repository() = fork;
  Result<UserRevertResponse> got = revert(first);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->branch_update().branch_created());
  EXPECT_TRUE(got->branch_update().repo_created());
  EXPECT_EQ(refs(), "refs/heads/first " + got->branch_update().commit_id());
  EXPECT_EQ(rgit({"rev-parse", "first^"}), c3_);

  // A start commit that only the other repository has is fetched from it
  // through the SSH transport program.
  const std::string onlyInFork = git({"-C", forkPath, "commit-tree", "-m", "only in fork", "-p", c3_, c3_ + "^{tree}"});
  git({"-C", forkPath, "update-ref", "refs/heads/fork-only", onlyInFork});
  UserRevertRequest fetching = request(c1_, "fetched", "fork-only");
  *fetching.mutable_start_repository() = fork;
  Result<UserRevertResponse> fetched = revert(fetching);
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_TRUE(fetched->branch_update().branch_created());
  EXPECT_TRUE(hasObject(onlyInFork));
  EXPECT_EQ(rgit({"rev-parse", "fetched^"}), onlyInFork);
}

// A dry run answers as a run would, with the start revision as the new
// value, but is no push: no hook, no platform request, no vote, no moved
// or created branch, and no object of it stays.
TEST_P(RevertTest, DryRunChangesNothing) {
  rgit({"update-ref", "refs/heads/behind", m_});
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  const Context ctx = inTransaction();
  OperationServiceClient client(session->conn());

  // The answer says what happened: a branch a run would create is not
  // created, and not reported as such.
  struct {
    std::string branch;
    std::string start;
  } cases[] = {
      {"main", ""},
      {"fresh", "main"},   // a run would create it
      {"behind", "main"},  // a run would fast-forward it to main
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const std::string refsBefore = refs(), objectsBefore = objects();
    const size_t platformBefore = platform_.received().size();
    UserRevertRequest req = request(c1_, c.branch, c.start);
    req.set_dry_run(true);
    Result<UserRevertResponse> got = client.UserRevert(ctx, req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->branch_update().commit_id(), c3_);
    EXPECT_FALSE(got->branch_update().branch_created());
    EXPECT_FALSE(got->branch_update().repo_created());
    EXPECT_EQ(refs(), refsBefore);
    EXPECT_EQ(objects(), objectsBefore);
    EXPECT_EQ(readFile(hooksLog_), "");
    EXPECT_EQ(platform_.received().size(), platformBefore);
    EXPECT_THAT(router->Votes(), IsEmpty());
  }
  (void)session->Close();

  // What a run refuses, a dry run refuses too.
  UserRevertRequest conflict = request(c1_, "conflicting");
  conflict.set_dry_run(true);
  Error err = refusedWithoutTrace(conflict);
  EXPECT_EQ(messageOf(err), "revert: there are conflicting files");
}

TEST_P(RevertTest, UpdateRefusals) {
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo out; echo 'not today' >&2; exit 1");
  const std::string refsBefore = refs(), objectsBefore = objects();
  Result<UserRevertResponse> got = revert(request(c1_, "main"));
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), codes::PermissionDenied);
  EXPECT_EQ(messageOf(got.error()), "revert: custom hook error");
  auto detail = detailOf<UserRevertError>(got.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->custom_hook().hook_type(), CustomHookError::HOOK_TYPE_PRERECEIVE);
  EXPECT_EQ(detail->custom_hook().stderr(), "not today\n");
  EXPECT_EQ(detail->custom_hook().stdout(), "out\n");
  EXPECT_EQ(refs(), refsBefore);
  EXPECT_EQ(objects(), objectsBefore);

  // Any other refusal of the update keeps the status of its cause.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "exit 0");
  platform_.Set(hook::hooktest::kAllowedPath, {429, "application/json", R"({"message":"slow down"})"});
  Result<UserRevertResponse> limited = revert(request(c1_, "main"));
  ASSERT_FALSE(limited);
  EXPECT_EQ(codeOf(limited.error()), codes::ResourceExhausted);
  EXPECT_THAT(messageOf(limited.error()), StartsWith("update reference with hooks: "));
  EXPECT_EQ(detailOf<UserRevertError>(limited.error()), nullptr);
  EXPECT_EQ(refs(), refsBefore);
  EXPECT_EQ(objects(), objectsBefore);
}

}  // namespace
}  // namespace ostrel::operations
