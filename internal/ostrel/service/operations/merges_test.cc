// UserFFBranch, UserMergeBranch and UserMergeToRef through the operation
// service's client over a running server, with logging custom hooks, the
// platform stand-in, a router stand-in and Git's reference-transaction
// hook run by the real hooks program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/ostrel/service/operations/testserver_test.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {
namespace {

// Seeds a small history that the tests merge in different ways: c1_ is the root, with f1_, x1_ and
// c2_ as separate children, and o1_ is a root of its own. The helpers build requests that differ
// only in what a test cares about.
class MergesTest : public optest::OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    // "data 2" is the length of the content in bytes, here the letter and its newline, so longer
    // content needs a larger number.
    c1_ = seed("main", "M 100644 inline a\ndata 2\na\n");
    f1_ = seed("feature", "M 100644 inline b\ndata 2\nb\n", c1_);
    // Changes the same file as c2_ below, each from the content of c1_, which is what makes the
    // two conflict. f1_ adds another file and merges without trouble.
    x1_ = seed("conflict", "M 100644 inline a\ndata 2\nx\n", c1_);
    // Main is seeded a second time with c1_ as the parent, so it ends at c2_ and no longer matches
    // the point where the other branches left it.
    c2_ = seed("main", "M 100644 inline a\ndata 2\nm\n", c1_);
    o1_ = seed("orphan", "M 100644 inline o\ndata 2\no\n");
    // Starts one step behind main, which leaves both c2_ and f1_ as possible fast-forwards.
    rgit({"update-ref", "refs/heads/ff", c1_});
  }

  // An empty expected value lets the server read the branch itself. Without a client or context
  // the fixture's own are used; the tests with votes pass routed ones.
  Result<UserFFBranchResponse> ff(const std::string& branch, const std::string& commit, const std::string& expected = "",
                                  const OperationServiceClient* client = nullptr, const Context* ctx = nullptr) {
    UserFFBranchRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_branch(branch);
    req.set_commit_id(commit);
    req.set_expected_old_oid(expected);
    return (client ? *client : *client_).UserFFBranch(ctx ? *ctx : callContext(), req);
  }

  // The commit may be an ID or a name, as the server resolves it. The fixed timestamp gives the
  // merge commit a date the tests can compare.
  UserMergeBranchRequest mergeRequest(const std::string& branch, const std::string& commit) {
    UserMergeBranchRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_branch(branch);
    req.set_commit_id(commit);
    req.set_message("merge\n");
    req.mutable_timestamp()->set_seconds(1700000000);
    return req;
  }
  struct MergeOutcome {
    std::string proposed;  // the commit of the first response, if any
    Error err;             // the call's error
  };
  // Sends first; then a second message with apply (none when nullopt, and
  // the send side is closed either way).
  MergeOutcome mergeBranch(const UserMergeBranchRequest& first, std::optional<bool> apply) {
    MergeOutcome out;
    auto stream = client_->UserMergeBranch(callContext());
    if (!stream) return {"", stream.error()};
    // Failures before the first response leave proposed empty, which is how the tests tell a
    // refused merge from an aborted one.
    if (Error err = stream->Send(first)) return {"", err};
    Result<UserMergeBranchResponse> proposed = stream->Recv();
    if (!proposed) return {"", proposed.error()};
    out.proposed = proposed->commit_id();
    // The second message holds nothing but the decision. Errors of sending it or of closing are
    // dropped, because the reason for a failed call comes out of the next Recv.
    if (apply) {
      UserMergeBranchRequest second;
      second.set_apply(*apply);
      (void)stream->Send(second);
    }
    (void)stream->CloseSend();
    Result<UserMergeBranchResponse> updated = stream->Recv();
    if (!updated) {
      out.err = updated.error();
      return out;
    }
    // The branch must land on the very commit that was offered, not on a merge made anew.
    EXPECT_EQ(updated->branch_update().commit_id(), out.proposed);
    // One more read shows how the call ended: EOF is the good end, and another error is recorded
    // even though the branch was updated.
    Result<UserMergeBranchResponse> end = stream->Recv();
    if (!end && !Is(end.error(), ErrEOF)) out.err = end.error();
    return out;
  }

  // The first parent is always main, so a merge made here has c2_ as its first parent unless a
  // test moves main.
  Result<UserMergeToRefResponse> mergeToRef(const std::string& target, const std::string& source,
                                            const std::string& expected = "",
                                            const OperationServiceClient* client = nullptr,
                                            const Context* ctx = nullptr) {
    UserMergeToRefRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_source_sha(source);
    req.set_first_parent_ref("refs/heads/main");
    req.set_target_ref(target);
    req.set_message("merge to ref\n");
    req.set_expected_old_oid(expected);
    req.mutable_timestamp()->set_seconds(1700000000);
    return (client ? *client : *client_).UserMergeToRef(ctx ? *ctx : callContext(), req);
  }

  // "%P" prints the parents in their stored order with a space between them, so comparing the
  // whole string checks both order and count.
  std::string parents(const std::string& rev) { return rgit({"log", "-1", "--format=%P", rev}); }

  std::string c1_, c2_, f1_, x1_, o1_;
};

INSTANTIATE_TEST_SUITE_P(Builds, MergesTest, optest::Builds(), optest::paramName);

// Moves one branch from c1_ to c2_ through the router, then tries from there its own commit, a
// sibling and a branch that does not exist. The later cases rely on the branch being at c2_.
TEST_P(MergesTest, FastForward) {
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  const OperationServiceClient routed(session->conn());
  const Context ctx = inTransaction();
  Result<UserFFBranchResponse> got = ff("ff", c2_, "", &routed, &ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->branch_update().commit_id(), c2_);
  EXPECT_FALSE(got->branch_update().branch_created());
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/ff"}), c2_);
  // The vote is made over a line of old ID, new ID and reference name with its newline, so a wrong
  // old value would change the vote as well.
  const voting::Vote vote = voting::VoteFromData(c1_ + " " + c2_ + " refs/heads/ff\n");
  EXPECT_THAT(router->Votes(), ElementsAreArray(hookedUpdateVotes(vote)));
  (void)session->Close();

  // To the branch's own commit: an update with equal values, hooks run.
  const std::string log = logHooks();
  Result<UserFFBranchResponse> same = ff("ff", c2_);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_THAT(readFile(log), HasSubstr("update refs/heads/ff " + c2_ + " " + c2_ + "\n"));

  // f1_ was a descendant while the branch was at c1_, but from c2_ it is a sibling. The refusal
  // comes before the updater is called and so carries no detail.
  Result<UserFFBranchResponse> diverged = ff("ff", f1_);
  ASSERT_FALSE(diverged);
  EXPECT_EQ(codeOf(diverged.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(diverged.error()), "not fast forward");
  EXPECT_EQ(detailOf<UserFFBranchError>(diverged.error()), nullptr);

  Result<UserFFBranchResponse> missing = ff("nope", c2_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), codes::InvalidArgument);
  EXPECT_THAT(messageOf(missing.error()), HasSubstr("reference not found"));
  // Neither refusal has moved the branch.
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/ff"}), c2_);
}

// Takes the call through its three later kinds of failure: a race lost during the hooks, a refusal
// by the platform and an expected value that is not allowed.
TEST_P(MergesTest, FastForwardRefusals) {
  // The update hook moves the branch meanwhile.
  Script(filepath::Join(RepoHooks(), "update"), testhelper::GitPath() + " update-ref refs/heads/ff " + f1_);
  // The server has read c1_ as the old value when the hook moves the branch to f1_. The update
  // then finds f1_ where it expects c1_ and fails, and the branch keeps what the hook wrote.
  Result<UserFFBranchResponse> moved = ff("ff", c2_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(codeOf(moved.error()), codes::FailedPrecondition);
  EXPECT_THAT(messageOf(moved.error()), StartsWith("update reference with hooks: "));
  auto detail = detailOf<UserFFBranchError>(moved.error());
  ASSERT_NE(detail, nullptr);
  // UserFFBranch fills in just the two IDs of this detail, so the name stays empty.
  EXPECT_EQ(detail->reference_update().reference_name(), "");
  EXPECT_EQ(detail->reference_update().old_oid(), c1_);
  EXPECT_EQ(detail->reference_update().new_oid(), c2_);
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/ff"}), f1_);
  // Without this the hook would also run for updates in the cases below.
  ASSERT_FALSE(os::RemoveAll(filepath::Join(RepoHooks(), "update")));

  // The platform's refusal is not told apart here.
  platform_.Set(hook::hooktest::kAllowedPath, {200, "application/json", R"({"status":false,"message":"frozen"})"});
  // Old and new value are both c2_, so the ancestry check passes and the request gets as far as
  // the platform's answer.
  Result<UserFFBranchResponse> denied = ff("main", c2_, c2_);
  ASSERT_FALSE(denied);
  EXPECT_EQ(codeOf(denied.error()), codes::Internal);
  EXPECT_THAT(messageOf(denied.error()), StartsWith("updating ref with hooks: "));

  Result<UserFFBranchResponse> zero = ff("main", c2_, this->zero());
  ASSERT_FALSE(zero);
  EXPECT_EQ(codeOf(zero.error()), codes::InvalidArgument);
  EXPECT_THAT(messageOf(zero.error()), StartsWith("cannot resolve expected old object ID: "));
}

// Two merges in a row: a plain one by branch name, then a squash of an unrelated root on top of
// it. The second depends on the first, whose commit becomes its single parent.
TEST_P(MergesTest, MergeBranch) {
  // Signing is asked for, but the server has no key.
  UserMergeBranchRequest signedRequest = mergeRequest("main", "feature");
  signedRequest.set_sign(true);
  MergeOutcome merged = mergeBranch(signedRequest, true);
  ASSERT_FALSE(merged.err) << merged.err.Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/main"}), merged.proposed);
  // The name "feature" was resolved to f1_, and main's former commit comes first.
  EXPECT_EQ(parents("main"), c2_ + " " + f1_);
  EXPECT_EQ(rgit({"cat-file", "-p", "main:b"}), "b");
  // The request asks for a signature, yet the merge succeeds and the commit has no signature
  // header.
  EXPECT_THAT(rgit({"cat-file", "commit", "main"}), ::testing::Not(HasSubstr("gpgsig")));
  // Author, date and message come from the request: the seconds are those set by mergeRequest.
  EXPECT_EQ(rgit({"log", "-1", "--format=%an <%ae> %ad|%B", "--date=raw", "main"}),
            "Jane Doe <jane@example.com> 1700000000 +0100|merge");
  const std::string afterMerge = merged.proposed;

  UserMergeBranchRequest squash = mergeRequest("main", o1_);
  squash.set_squash(true);
  MergeOutcome squashed = mergeBranch(squash, true);
  ASSERT_FALSE(squashed.err) << squashed.err.Message();
  // Unrelated histories merge; the squash keeps one parent.
  EXPECT_EQ(parents("main"), afterMerge);
  // The file of the unrelated root is in the tree although its commit is not among the parents, so
  // the squash brought over the content without the history.
  EXPECT_EQ(tree("main"), (std::vector<std::string>{"100644 blob a", "100644 blob b", "100644 blob o"}));
}

// The first message already says apply, which must not count. Both ways of not confirming are
// tried, and both end with the same error.
TEST_P(MergesTest, MergeBranchNeedsTheSecondMessagesApply) {
  const std::string refsBefore = refs();
  UserMergeBranchRequest first = mergeRequest("main", f1_);
  first.set_apply(true);
  for (std::optional<bool> apply : {std::optional<bool>(), std::optional<bool>(false)}) {
    MergeOutcome aborted = mergeBranch(first, apply);
    // The merge itself went well and was offered; it is the missing confirmation that stops the
    // call.
    ASSERT_FALSE(aborted.proposed.empty()) << aborted.err.Message();
    EXPECT_EQ(codeOf(aborted.err), codes::FailedPrecondition);
    EXPECT_EQ(messageOf(aborted.err), "merge aborted by client");
    EXPECT_EQ(refs(), refsBefore);
    // The commit whose ID was sent out is not in the repository afterwards, since it existed in
    // the quarantine alone.
    EXPECT_FALSE(hasObject(aborted.proposed));
  }
}

TEST_P(MergesTest, MergeConflict) {
  // Objects are compared as well as references, because a failed merge could leave trees or blobs
  // behind that no reference shows.
  const std::string refsBefore = refs(), objectsBefore = objects();
  // File "a" holds "a" in the common base c1_, "m" on main and "x" on the other side, so neither
  // change can be chosen over the other.
  MergeOutcome conflicted = mergeBranch(mergeRequest("main", x1_), true);
  EXPECT_EQ(conflicted.proposed, "");
  EXPECT_EQ(codeOf(conflicted.err), codes::FailedPrecondition);
  EXPECT_THAT(messageOf(conflicted.err), StartsWith("merging commits: "));
  auto detail = detailOf<UserMergeBranchError>(conflicted.err);
  ASSERT_NE(detail, nullptr);
  EXPECT_THAT(detail->merge_conflict().conflicting_files(), ElementsAre("a"));
  EXPECT_THAT(detail->merge_conflict().conflicting_commit_ids(), ElementsAre(c2_, x1_));
  EXPECT_EQ(refs(), refsBefore);
  EXPECT_EQ(objects(), objectsBefore);

  // The branch is looked up before the merge, so the valid commit given here does not matter.
  MergeOutcome missing = mergeBranch(mergeRequest("nope", f1_), true);
  EXPECT_EQ(codeOf(missing.err), codes::NotFound);
}

// Creates a target, moves it, then fails on two outdated expectations and creates another target.
// Each step depends on the value the previous one left in the first target.
TEST_P(MergesTest, MergeToRef) {
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  const OperationServiceClient routed(session->conn());
  const Context ctx = inTransaction();
  Result<UserMergeToRefResponse> created = mergeToRef("refs/change-requests/1/merge", f1_, "", &routed, &ctx);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/change-requests/1/merge"}), created->commit_id());
  EXPECT_EQ(parents(created->commit_id()), c2_ + " " + f1_);
  // Git's reference-transaction hook voted through the hooks program.
  const voting::Vote vote = voting::VoteFromData(zero() + " " + created->commit_id() + " refs/change-requests/1/merge\n");
  // One update gives one vote per phase, prepared and then committed. The old ID in the vote is
  // zero because the target did not exist before.
  EXPECT_THAT(router->Votes(), ElementsAre(transactiontest::VoteOf("r", 7, "gamma", vote, Phase::PREPARED_PHASE),
                                           transactiontest::VoteOf("r", 7, "gamma", vote, Phase::COMMITTED_PHASE)));
  (void)session->Close();

  // Moving it; the first parent comes first even when it holds the source.
  Result<UserMergeToRefResponse> moved = mergeToRef("refs/change-requests/1/merge", c1_, created->commit_id());
  // c1_ is already part of main's history, so a plain merge would have nothing to do; here a
  // commit with two parents is still written.
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(parents(moved->commit_id()), c2_ + " " + c1_);
  EXPECT_EQ(rgit({"rev-parse", "refs/change-requests/1/merge"}), moved->commit_id());

  // The zero ID requires the target to be absent; a stale value fails.
  for (const std::string& expected : {zero(), created->commit_id()}) {
    Result<UserMergeToRefResponse> stale = mergeToRef("refs/change-requests/1/merge", f1_, expected);
    ASSERT_FALSE(stale);
    EXPECT_EQ(codeOf(stale.error()), codes::FailedPrecondition);
    EXPECT_EQ(messageOf(stale.error()), "Could not update refs/change-requests/1/merge. Please refresh and try again");
  }
  // The target has no slash after the prefix and is accepted. It does not exist yet, so the zero
  // ID that failed above is the right expectation here.
  Result<UserMergeToRefResponse> fresh = mergeToRef("refs/change-requestsX", f1_, zero());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/change-requestsX"}), fresh->commit_id());
}

// The targets and sources here must be refused without changing a reference, which the snapshot
// taken after the symbolic reference is made confirms at several points.
TEST_P(MergesTest, MergeToRefRefusals) {
  rgit({"symbolic-ref", "refs/change-requests/sym", "refs/heads/main"});
  const std::string refsBefore = refs();
  struct {
    std::string target;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"refs/heads/main", codes::InvalidArgument, "invalid target ref"},
      {"refs/change-request/x", codes::InvalidArgument, "invalid target ref"},
      {"refs/change-requests/sym", codes::FailedPrecondition, R"(target reference is symbolic: "refs/change-requests/sym")"},
  };
  // The first two are stopped by the request check. The symbolic one has an allowed name and is
  // stopped when its old value is read, which is reported ahead of the merge's own result although
  // the merge may have run.
  for (const auto& c : cases) {
    Result<UserMergeToRefResponse> got = mergeToRef(c.target, f1_);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.target;
    EXPECT_EQ(messageOf(got.error()), c.message);
  }
  EXPECT_EQ(refs(), refsBefore);

  Result<UserMergeToRefResponse> conflict = mergeToRef("refs/change-requests/2/merge", x1_);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(codeOf(conflict.error()), codes::FailedPrecondition);
  EXPECT_THAT(messageOf(conflict.error()), StartsWith("merging commits: "));
  auto detail = detailOf<UserMergeToRefError>(conflict.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_THAT(detail->merge_conflict().conflicting_files(), ElementsAre("a"));
  EXPECT_THAT(detail->merge_conflict().conflicting_commit_ids(), ElementsAre(c2_, x1_));
  // The log has to name the resolved commits: target_sha is c2_, the commit main points to, and
  // not a value of the target reference, which does not exist.
  const std::string logged = serverLogs_->Text();
  EXPECT_THAT(logged, HasSubstr(R"("source_sha":")" + x1_));
  EXPECT_THAT(logged, HasSubstr(R"("target_sha":")" + c2_));
  EXPECT_THAT(logged, HasSubstr(R"("target_ref":"refs/change-requests/2/merge")"));
  EXPECT_EQ(refs(), refsBefore);

  // The target is fine here; it is the source that does not resolve.
  Result<UserMergeToRefResponse> invalid = mergeToRef("refs/change-requests/3", "nope");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(codeOf(invalid.error()), codes::InvalidArgument);
  EXPECT_EQ(messageOf(invalid.error()), "Invalid merge source");

  // A target no command line can carry is refused as such.
  Result<UserMergeToRefResponse> nul = mergeToRef(std::string("refs/change-requests/a\0b", 24), f1_);
  // The length of 24 given with the target counts the zero byte and the "b" after it. Without it
  // the string would end after 22 characters and be an ordinary name.
  ASSERT_FALSE(nul);
  EXPECT_EQ(codeOf(nul.error()), codes::InvalidArgument) << messageOf(nul.error());
  EXPECT_EQ(refs(), refsBefore);
}

}  // namespace
}  // namespace ostrel::operations
