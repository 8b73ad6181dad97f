// UserRebaseConfirmable and UserRebaseToRef through the operation service's
// client over a running server, with logging custom hooks, the platform
// stand-in, a router stand-in and Git's reference-transaction hook run by
// the real hooks program; rebased commits are compared with what Git's own
// rebase writes on a copy of the repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/ostrel/service/operations/testserver_test.h"
#include "internal/testhelper/fs.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {
namespace {

// The history forks at c1_, which holds file a. Branch feature adds b, s and c in f1_, f2_ and
// f3_; main adds s and u and then rewrites a in u1_, u2_ and u3_; branch conflict is the single
// commit x1_. Rebasing feature onto u3_ therefore yields two new commits, for b and c, because s
// is already there. Tests rely on that count when they look at "~2" of a result.
class RebaseTest : public optest::OperationsTest {
 protected:
  // The base fixture goes first because seeding needs its repository. From then on each commit
  // names its parent by ID, so the calls must stay in this order.
  void SetUp() override {
    OperationsTest::SetUp();
    // In the fast-import commands "data 2" counts bytes: the letter and its line feed.
    c1_ = seed("main", "M 100644 inline a\ndata 2\na\n");
    // Commits of other authors; the second makes the change the upstream's
    // first makes, so a rebase leaves it out.
    f1_ = authored("feature", "Ann <ann@example.com> 1500000000 -0700", "M 100644 inline b\ndata 2\nb\n", c1_);
    // This adds s with the same bytes as u1_ does, which makes the two patches equal. Changing
    // either file's content would keep this commit in the rebase and break the expected IDs and
    // the "~2" checks.
    f2_ = authored("feature", "Carl <carl@example.com> 1500000050 +0000", "M 100644 inline s\ndata 2\ns\n", f1_);
    f3_ = authored("feature", "Bob <bob@example.com> 1500000100 +0530", "M 100644 inline c\ndata 2\nc\n", f2_);
    // Both files clash with main: a is "a" in c1_, "x" here and "m" in u3_, while u is added with
    // "y" here and with "u" in u2_. That gives one conflict of changed content and one of two
    // additions.
    x1_ = seed("conflict", "M 100644 inline a\ndata 2\nx\nM 100644 inline u\ndata 2\ny\n", c1_);
    u1_ = seed("main", "M 100644 inline s\ndata 2\ns\n", c1_);
    u2_ = seed("main", "M 100644 inline u\ndata 2\nu\n", u1_);
    // The last commit seeded on main, so refs/heads/main ends at u3_, the upstream that most
    // requests below ask for by name.
    u3_ = seed("main", "M 100644 inline a\ndata 2\nm\n", u2_);
  }

  // Commits as author (a fast-import identity line) to branch.
  std::string authored(const std::string& branch, const std::string& author, const std::string& commands,
                       const std::string& from) {
    // "data 4" covers "msg" and its line feed, so "from" begins a new command; a longer message
    // needs a new count. The committer is fixed and differs from the requesting user, so a
    // rewritten commit can be told from an original one.
    const std::string stream = "commit refs/heads/" + branch + "\nauthor " + author +
                               "\ncommitter Seed <seed@example.com> 1600000000 +0000\ndata 4\nmsg\nfrom " + from +
                               "\n" + commands + "\n";
    Error err = testhelper::FastImport(repoPath_, stream);
    EXPECT_FALSE(err) << err.Message();
    // The import has moved the branch to the new commit, so the branch's tip is the ID wanted.
    return rgit({"rev-parse", "refs/heads/" + branch});
  }

  // A call's context with the flag rebase_with_replay set.
  Context withReplay(bool replay) const {
    // The flag travels with the outgoing call. Tests that loop over both values expect the same
    // commits or the same conflict from either way of rebasing.
    return featureflag::OutgoingCtxWithFeatureFlag(callContext(), featureflag::RebaseWithReplay, replay);
  }

  // A valid request whose upstream lies in the same repository. Tests change single fields of it
  // to reach one failure at a time.
  UserRebaseConfirmableRequest::Header header(const std::string& branch, const std::string& branchSha,
                                              const std::string& remoteBranch = "main") {
    UserRebaseConfirmableRequest::Header h;
    *h.mutable_repository() = repo_;
    *h.mutable_user() = user_;
    h.set_branch(branch);
    h.set_branch_sha(branchSha);
    *h.mutable_remote_repository() = repo_;
    h.set_remote_branch(remoteBranch);
    // A commit's ID covers its committer date. This value has to equal the one in gitRebase, or
    // the server's commits would not match Git's.
    h.mutable_timestamp()->set_seconds(1700000000);
    return h;
  }

  // The fields together show how far the call came: an error without a proposed commit means the
  // rebase was refused or failed, while an error beside a proposed commit means it was computed
  // but not applied.
  struct Outcome {
    std::string proposed;  // rebase_sha of the first response, if any
    bool applied = false;  // rebase_applied of the second response
    Error err;             // the call's error
  };
  // Sends first; then second (none when nullopt), and closes the send side.
  Outcome rebase(const UserRebaseConfirmableRequest& first, std::optional<UserRebaseConfirmableRequest> second,
                 std::optional<Context> ctx = std::nullopt) {
    Outcome out;
    auto stream = client_->UserRebaseConfirmable(ctx ? *ctx : callContext());
    // Failures up to the first response return at once, so the second message is not sent in those
    // cases.
    if (!stream) return {"", false, stream.error()};
    if (Error err = stream->Send(first)) return {"", false, err};
    Result<UserRebaseConfirmableResponse> proposed = stream->Recv();
    if (!proposed) return {"", false, proposed.error()};
    out.proposed = proposed->rebase_sha();
    // The result of this send is ignored because the call's real status arrives through the next
    // receive. Without a second message, closing the send side gives the server an end of stream
    // in place of a confirmation.
    if (second) (void)stream->Send(*second);
    (void)stream->CloseSend();
    Result<UserRebaseConfirmableResponse> applied = stream->Recv();
    if (!applied) {
      out.err = applied.error();
      return out;
    }
    out.applied = applied->rebase_applied();
    // A streaming call reports its final status after the last response, so one more receive is
    // needed. End of stream means success; anything else is kept even though applied is already
    // true.
    Result<UserRebaseConfirmableResponse> end = stream->Recv();
    if (!end && !Is(end.error(), ErrEOF)) out.err = end.error();
    return out;
  }
  static UserRebaseConfirmableRequest first(const UserRebaseConfirmableRequest::Header& h) {
    UserRebaseConfirmableRequest r;
    *r.mutable_header() = h;
    return r;
  }
  // The value is set explicitly even when false, so the server sees an apply message that
  // declines, which is a different branch of its check from a message with no apply at all.
  static UserRebaseConfirmableRequest apply(bool value) {
    UserRebaseConfirmableRequest r;
    r.set_apply(value);
    return r;
  }

  // The first parent is given as a branch name and resolves to u3_, while source is passed on
  // unresolved, so tests can also give a name that does not exist.
  UserRebaseToRefRequest toRefRequest(const std::string& target, const std::string& source,
                                      const std::string& expected = "") {
    UserRebaseToRefRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_source_sha(source);
    req.set_first_parent_ref("refs/heads/main");
    req.set_target_ref(target);
    req.set_expected_old_oid(expected);
    req.mutable_timestamp()->set_seconds(1700000000);
    return req;
  }
  // Null pointers select the fixture's own client and a plain call context; the routed test passes
  // both to run inside a transaction.
  Result<UserRebaseToRefResponse> rebaseToRef(const UserRebaseToRefRequest& req,
                                              const OperationServiceClient* client = nullptr,
                                              const Context* ctx = nullptr) {
    return (client ? *client : *client_).UserRebaseToRef(ctx ? *ctx : callContext(), req);
  }

  // What Git's rebase makes of branch onto upstream in a clone, with the
  // committer the server is given; the new tip.
  std::string gitRebase(const std::string& branch, const std::string& upstream) {
    // The clone's path is built from the branch name, so a test can inspect it afterwards, as the
    // first test does with "copy-feature". A second call for the same branch in one test would
    // find the directory already filled.
    const std::string copy = dir_.Join("copy-" + branch);
    git({"clone", "--quiet", repoPath_, copy});
    // A clone checks out just its default branch, so the local branch has to be created from the
    // remote-tracking one.
    git({"-C", copy, "checkout", "--quiet", "-B", branch, "origin/" + branch});
    // The author is left to Git, which keeps it from the original commit. Name, email, date and
    // offset of the committer must all match what the server uses, since each is part of the
    // commit's hash.
    testhelper::Run({"/usr/bin/env", "GIT_COMMITTER_NAME=" + user_.name(), "GIT_COMMITTER_EMAIL=" + user_.email(),
                     "GIT_COMMITTER_DATE=1700000000 +0100", testhelper::GitPath(), "-C", copy, "rebase", "--quiet",
                     upstream})
        .value();
    return git({"-C", copy, "rev-parse", "HEAD"});
  }

  // Full hexadecimal IDs, set in SetUp. Tests move the branches about but go on naming the commits
  // by these.
  std::string c1_, f1_, f2_, f3_, x1_, u1_, u2_, u3_;
};

INSTANTIATE_TEST_SUITE_P(Builds, RebaseTest, optest::Builds(), optest::paramName);

TEST_P(RebaseTest, RebasesAsGitDoesAndAppliesThroughTheHooks) {
  // Computed before the server moves anything, and compared by ID: equal IDs mean equal trees,
  // parents, messages, authors and committers along the whole replayed chain.
  const std::string expected = gitRebase("feature", u3_);
  // Guards the later comparisons: had Git left the branch as it was, a server that did nothing
  // would pass them too.
  ASSERT_NE(expected, f3_);
  // The commit adding s as the upstream did is left out, the authors kept.
  EXPECT_EQ(git({"-C", dir_.Join("copy-feature"), "log", "--format=%an <%ae> %ad|%cn <%ce> %cd", "--date=raw",
                 u3_ + ".." + expected}),
            "Bob <bob@example.com> 1500000100 +0530|Jane Doe <jane@example.com> 1700000000 +0100\n"
            "Ann <ann@example.com> 1500000000 -0700|Jane Doe <jane@example.com> 1700000000 +0100");

  const std::string log = logHooks();
  // Written after logHooks, whose log it shares. The count shows that two options arrived as two
  // values and were not joined into one.
  Script(filepath::Join(RepoHooks(), "pre-receive"),
         "echo \"pre-receive $GIT_PUSH_OPTION_COUNT $GIT_PUSH_OPTION_0 $GIT_PUSH_OPTION_1\" >>" + log);
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "replay" : "merge-tree");
    const std::string branch = replay ? "feature-replay" : "feature-merge-tree";
    // Applying the rebase moves the branch, so each way of rebasing gets a branch of its own,
    // starting at the same commit f3_.
    rgit({"update-ref", "refs/heads/" + branch, f3_});
    UserRebaseConfirmableRequest::Header h = header(branch, f3_);
    h.add_git_push_options("ci.skip");
    h.add_git_push_options("notify=none");
    const Context ctx = withReplay(replay);
    Outcome got = rebase(first(h), apply(true), ctx);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.proposed, expected);
    EXPECT_TRUE(got.applied);
    EXPECT_EQ(rgit({"rev-parse", "refs/heads/" + branch}), expected);

    // The same commits into a reference of its own.
    Result<UserRebaseToRefResponse> toRef =
        rebaseToRef(toRefRequest("refs/change-requests/" + branch, f3_), nullptr, &ctx);
    ASSERT_TRUE(toRef) << toRef.error().Message();
    // Source, first parent, user and timestamp are the same as in the confirmed rebase, so the ID
    // must be the same although another handler made the commits.
    EXPECT_EQ(toRef->commit_id(), expected);
  }
  EXPECT_THAT(readFile(log), HasSubstr("pre-receive 2 ci.skip notify=none\n"));
  // The hook is told the ID the client gave as the old value and the rebased tip as the new one.
  EXPECT_THAT(readFile(log), HasSubstr("update refs/heads/feature-replay " + f3_ + " " + expected + "\n"));
}

TEST_P(RebaseTest, NothingToReplayAndFastForward) {
  // The branch already holds the upstream: the branch's own commit.
  rgit({"update-ref", "refs/heads/ahead", f3_});
  // c1_ is already an ancestor of f3_, so nothing has to be rewritten: the proposal is f3_ itself
  // with its old committer, not a copy with a new ID.
  rgit({"update-ref", "refs/heads/base", c1_});
  Outcome ahead = rebase(first(header("ahead", f3_, "base")), apply(true));
  ASSERT_FALSE(ahead.err) << ahead.err.Message();
  EXPECT_EQ(ahead.proposed, f3_);
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/ahead"}), f3_);

  // The upstream holds the branch: the upstream's commit, applied as a
  // fast-forward.
  rgit({"update-ref", "refs/heads/behind", c1_});
  Outcome behind = rebase(first(header("behind", c1_)), apply(true));
  ASSERT_FALSE(behind.err) << behind.err.Message();
  EXPECT_EQ(behind.proposed, u3_);
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/behind"}), u3_);

  // The same for a source that already holds the first parent.
  Result<UserRebaseToRefResponse> toRef = rebaseToRef(toRefRequest("refs/change-requests/9/head", u3_));
  ASSERT_TRUE(toRef) << toRef.error().Message();
  EXPECT_EQ(toRef->commit_id(), u3_);
  EXPECT_EQ(rgit({"rev-parse", "refs/change-requests/9/head"}), u3_);
}

TEST_P(RebaseTest, BaseCommit) {
  // Only the commits after the base are replayed.
  UserRebaseConfirmableRequest::Header h = header("feature", f3_);
  // The range becomes f2_..f3_, a single commit. Its parent is then u3_, and b is missing from the
  // tree because f1_ lies before the base; s is there through the upstream.
  h.set_base_commit_id(f2_);
  Outcome got = rebase(first(h), apply(true));
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/feature^"}), u3_);
  EXPECT_EQ(tree("feature"), (std::vector<std::string>{"100644 blob a", "100644 blob c", "100644 blob s",
                                                       "100644 blob u"}));
  // The header still names f3_ as the branch's value, so the branch is put back for the cases that
  // follow.
  rgit({"update-ref", "refs/heads/feature", f3_});

  // x1_ shares the root c1_ with feature but lies on another line. The handler wraps the failure
  // in an Internal error, yet the client gets the code of the wrapped one.
  h.set_base_commit_id(x1_);
  Outcome unrelated = rebase(first(h), apply(true));
  EXPECT_EQ(unrelated.proposed, "");
  EXPECT_EQ(codeOf(unrelated.err), codes::FailedPrecondition);
  EXPECT_THAT(messageOf(unrelated.err), HasSubstr("base commit is not an ancestor of branch"));

  // This is not hexadecimal, so it fails when the ID is parsed, before any rebase starts.
  h.set_base_commit_id("nope");
  Outcome malformed = rebase(first(h), apply(true));
  EXPECT_EQ(codeOf(malformed.err), codes::InvalidArgument);
  EXPECT_THAT(messageOf(malformed.err), StartsWith("invalid BaseCommitId: "));
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/feature"}), f3_);
}

TEST_P(RebaseTest, Conflict) {
  // Objects are compared as well as references: a failed rebase may have written some to its
  // quarantine, and none of them may reach the repository.
  const std::string refsBefore = refs(), objectsBefore = objects();
  for (bool replay : {false, true}) {
    // The confirmation is prepared but not sent, since the call already ends at the first receive.
    Outcome got = rebase(first(header("conflict", x1_)), apply(true), withReplay(replay));
    EXPECT_EQ(got.proposed, "");
    EXPECT_EQ(codeOf(got.err), codes::FailedPrecondition);
    EXPECT_THAT(messageOf(got.err), StartsWith("rebasing commits: "));
    auto detail = detailOf<UserRebaseConfirmableError>(got.err);
    ASSERT_NE(detail, nullptr);
    // Upstream first; a file conflicting in several stages once.
    EXPECT_THAT(detail->rebase_conflict().conflicting_files(), ElementsAre("a", "u"));
    EXPECT_THAT(detail->rebase_conflict().conflicting_commit_ids(), ElementsAre(u3_, x1_));
  }

  Result<UserRebaseToRefResponse> toRef = rebaseToRef(toRefRequest("refs/change-requests/2/head", x1_));
  ASSERT_FALSE(toRef);
  EXPECT_EQ(codeOf(toRef.error()), codes::FailedPrecondition);
  // This handler puts the two commits and the target in the message and attaches no detail. It
  // returns before migrating the quarantine, which is why the object comparison below holds here
  // too.
  EXPECT_EQ(messageOf(toRef.error()), "failed to rebase " + x1_ + " on " + u3_ +
                                          " while preparing refs/change-requests/2/head due to conflict");
  EXPECT_EQ(refs(), refsBefore);
  EXPECT_EQ(objects(), objectsBefore);
}

TEST_P(RebaseTest, UnconfirmedRebaseLeavesNothing) {
  const std::string refsBefore = refs(), objectsBefore = objects();
  struct {
    const char* name;
    // The three cases take different paths through the server's check: a declined apply, a message
    // without apply, and an end of stream. All must end with the same error.
    std::optional<UserRebaseConfirmableRequest> second;
  } cases[] = {
      {"apply false", apply(false)},
      {"a header again", first(header("feature", f3_))},
      {"closed stream", std::nullopt},
  };
  for (const auto& c : cases) {
    Outcome got = rebase(first(header("feature", f3_)), c.second);
    // A proposed commit shows that the rebase itself succeeded, so the error can come only from
    // the missing confirmation.
    ASSERT_FALSE(got.proposed.empty()) << c.name << ": " << got.err.Message();
    EXPECT_EQ(codeOf(got.err), codes::FailedPrecondition) << c.name;
    EXPECT_EQ(messageOf(got.err), "rebase aborted by client") << c.name;
    // The client was told this ID, but the commit lived in the quarantine, which is removed when
    // the call ends.
    EXPECT_FALSE(hasObject(got.proposed)) << c.name;
    EXPECT_EQ(refs(), refsBefore) << c.name;
    EXPECT_EQ(objects(), objectsBefore) << c.name;
  }
}

TEST_P(RebaseTest, RefusedByAHook) {
  // The script's standard error becomes the text for the user, and its exit status refuses the
  // update.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo 'rebases are frozen' >&2; exit 1");
  Outcome got = rebase(first(header("feature", f3_)), apply(true));
  ASSERT_FALSE(got.proposed.empty()) << got.err.Message();
  EXPECT_EQ(codeOf(got.err), codes::PermissionDenied);
  // The message quotes the whole error, so the line feed shows up as a backslash and an n. The
  // detail checked below carries the hook's own output with a real line feed and without the
  // "running pre-receive hooks" prefix.
  EXPECT_EQ(messageOf(got.err), "access check: \"running pre-receive hooks: rebases are frozen\\n\"");
  auto detail = detailOf<UserRebaseConfirmableError>(got.err);
  ASSERT_NE(detail, nullptr);
  UserRebaseConfirmableError want;
  want.mutable_access_check()->set_error_message("rebases are frozen\n");
  // Comparing the serialized form also shows that no other field of the detail is set.
  EXPECT_EQ(detail->SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/feature"}), f3_);
  EXPECT_FALSE(hasObject(got.proposed));

  // A branch moved since the client read it.
  ASSERT_FALSE(os::RemoveAll(filepath::Join(RepoHooks(), "pre-receive")));
  rgit({"update-ref", "refs/heads/moved", f1_});
  // The header claims f3_ while the branch stands at f1_. The rebase works, because the server
  // does not read the branch, and the mismatch comes out at the update. It is no hook's refusal,
  // so the code is Internal.
  Outcome moved = rebase(first(header("moved", f3_)), apply(true));
  EXPECT_EQ(codeOf(moved.err), codes::Internal);
  EXPECT_THAT(messageOf(moved.err), StartsWith("updating ref with hooks: "));
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/moved"}), f1_);
}

TEST_P(RebaseTest, InvalidRequests) {
  const std::string refsBefore = refs();
  // Each case starts from a header that would be accepted and changes one thing, so the error can
  // be traced to that change.
  auto with = [&](auto change) {
    UserRebaseConfirmableRequest::Header h = header("feature", f3_);
    change(h);
    return first(h);
  };
  using H = UserRebaseConfirmableRequest::Header;
  // The right length and the same digits, but in capitals, which the ID parser does not accept.
  const std::string upper = [&] {
    std::string s = f3_;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Messages are matched by their beginning. The option with a NUL byte is built with an explicit
  // length of 9, seven for "ci.skip", one for the NUL and one for "x"; without it the string would
  // end at the NUL and be valid.
  struct {
    UserRebaseConfirmableRequest request;
    codes::Code code;
    std::string message;
  } cases[] = {
      {apply(true), codes::InvalidArgument, "empty UserRebaseConfirmableRequest.Header"},
      {with([](H& h) { h.clear_user(); }), codes::InvalidArgument, "empty User"},
      {with([](H& h) { h.clear_remote_repository(); }), codes::InvalidArgument, "empty RemoteRepository"},
      {with([](H& h) { h.set_remote_branch("--upload-pack=x"); }), codes::InvalidArgument, "invalid branch name"},
      {with([&](H& h) { h.set_branch_sha(upper); }), codes::NotFound, ""},
      {with([&](H& h) { h.set_branch_sha(f3_.substr(1)); }), codes::NotFound, ""},
      {with([](H& h) { h.set_remote_branch("nope"); }), codes::InvalidArgument, "resolve start ref: "},
      // Names and options that would reach the hooks' input and environment.
      {with([](H& h) { h.set_branch("feature\n0000 refs/heads/x"); }), codes::InvalidArgument, ""},
      {with([](H& h) { h.set_branch("a..b"); }), codes::InvalidArgument, ""},
      {with([](H& h) { h.add_git_push_options("ci.skip\nnotify=all"); }), codes::InvalidArgument,
       "invalid push option "},
      {with([](H& h) { h.add_git_push_options(std::string("ci.skip\0x", 9)); }), codes::InvalidArgument,
       "invalid push option "},
  };
  for (const auto& c : cases) {
    Outcome got = rebase(c.request, apply(true));
    EXPECT_EQ(got.proposed, "") << c.message;
    EXPECT_EQ(codeOf(got.err), c.code) << messageOf(got.err);
    EXPECT_THAT(messageOf(got.err), StartsWith(c.message));
  }
  // One comparison after the loop is enough, as none of the cases may change a reference.
  EXPECT_EQ(refs(), refsBefore);
}

TEST_P(RebaseTest, UpstreamOfAnotherRepository) {
  const std::string forkPath = filepath::Join(storage_, "fork.git");
  git({"clone", "--quiet", "--bare", repoPath_, forkPath});
  // A commit with u3_'s tree and u3_ as its parent. It changes no file, so the rebase gives the
  // usual files, but its ID exists in the fork alone and has to be fetched.
  const std::string onlyInFork = git({"-C", forkPath, "commit-tree", "-m", "only in fork", "-p", u3_, u3_ + "^{tree}"});
  git({"-C", forkPath, "update-ref", "refs/heads/upstream", onlyInFork});
  ::ostrel::Repository fork;
  fork.set_storage_name("default");
  fork.set_relative_path("fork.git");
  // The other server's side of the fetch: the transport stand-in serves the
  // fork and records how Git ran it.
  const std::string record = dir_.Join("ssh");
  // The script below is written under a path relative to the test directory; this check stops the
  // test if the server would look for its programs elsewhere.
  ASSERT_EQ(cfg_.runtime_dir, dir_.Join("factory/runtime"));
  // In place of the real program (a link that must not be written through).
  std::filesystem::remove(cfg_.BinaryPath("ostrel-ssh"));
  dir_.Write("factory/runtime/ostrel-ssh",
             "#!/bin/sh\nexport RECORD='" + record + "' SERVE_GIT='" + testhelper::GitPath() + "' SERVE_REPOSITORY='" +
                 forkPath + "'\nexec '" RECORDING_SSH "' \"$@\"\n",
             0755);

  UserRebaseConfirmableRequest::Header h = header("feature", f3_, "upstream");
  *h.mutable_remote_repository() = fork;
  Outcome got = rebase(first(h), apply(true));
  ASSERT_FALSE(got.err) << got.err.Message();
  // Two commits are replayed, so "~2" reaches the upstream. That it resolves in this repository
  // shows that the fetched commit came in together with the rebased ones.
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/feature~2"}), onlyInFork);
  EXPECT_EQ(tree("feature"), (std::vector<std::string>{"100644 blob a", "100644 blob b", "100644 blob c",
                                                       "100644 blob s", "100644 blob u"}));
  EXPECT_THAT(testhelper::ReadFile(record + ".args"), HasSubstr("upload-pack"));
  // One object ID is fetched, without tags.
  const std::string fetch = testhelper::ReadFile(record + ".git");
  EXPECT_THAT(fetch, HasSubstr("fetch"));
  EXPECT_THAT(fetch, HasSubstr("--no-tags"));
  // The fetch asks for the ID and not for the branch name, so it brings the commit that was
  // resolved even if the branch moves in between.
  EXPECT_THAT(fetch, HasSubstr(onlyInFork));

  // An upstream branch the other repository lacks.
  h.set_remote_branch("nope");
  // The branch has moved away from f3_ by now, but this call ends while resolving the upstream,
  // long before the old value would matter.
  Outcome missing = rebase(first(h), apply(true));
  EXPECT_EQ(codeOf(missing.err), codes::InvalidArgument);
  EXPECT_THAT(messageOf(missing.err), StartsWith("resolve start ref: "));
}

TEST_P(RebaseTest, RebaseToRefTargets) {
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  // Calls through this client run over the router's session, which collects the votes; the later
  // calls use the fixture's plain client again.
  const OperationServiceClient routed(session->conn());
  const Context ctx = inTransaction();
  Result<UserRebaseToRefResponse> created = rebaseToRef(toRefRequest("refs/change-requests/1/head", f3_), &routed, &ctx);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/change-requests/1/head"}), created->commit_id());
  EXPECT_EQ(rgit({"rev-parse", created->commit_id() + "~2"}), u3_);
  // Git's reference-transaction hook voted through the hooks program.
  const voting::Vote vote =
      voting::VoteFromData(zero() + " " + created->commit_id() + " refs/change-requests/1/head\n");
  // The same vote comes twice, once before the reference is written and once after, so both carry
  // the same hash.
  EXPECT_THAT(router->Votes(), ElementsAre(transactiontest::VoteOf("r", 7, "gamma", vote, Phase::PREPARED_PHASE),
                                           transactiontest::VoteOf("r", 7, "gamma", vote, Phase::COMMITTED_PHASE)));
  (void)session->Close();

  // Moving it with its value pinned.
  Result<UserRebaseToRefResponse> pinned =
      rebaseToRef(toRefRequest("refs/change-requests/1/head", f1_, created->commit_id()));
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/change-requests/1/head"}), pinned->commit_id());

  // The zero ID requires the target to be absent; a stale value fails, the
  // rebased commits staying in the repository.
  for (const std::string& expected : {zero(), created->commit_id()}) {
    Result<UserRebaseToRefResponse> stale = rebaseToRef(toRefRequest("refs/change-requests/1/head", f3_, expected));
    ASSERT_FALSE(stale);
    EXPECT_EQ(codeOf(stale.error()), codes::FailedPrecondition);
    EXPECT_EQ(messageOf(stale.error()), "could not update refs/change-requests/1/head. Please refresh and try again");
    EXPECT_TRUE(hasObject(created->commit_id()));
  }
  // The zero ID that failed above is accepted here, because nothing has this name yet.
  Result<UserRebaseToRefResponse> fresh = rebaseToRef(toRefRequest("refs/change-requestsX", f3_, zero()));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/change-requestsX"}), fresh->commit_id());

  // The name lies under the permitted prefix but points to main, which does not, so the prefix
  // check alone would not stop it. The snapshot is taken afterwards to include it.
  rgit({"symbolic-ref", "refs/change-requests/sym", "refs/heads/main"});
  const std::string refsBefore = refs();
  UserRebaseToRefRequest badSource = toRefRequest("refs/change-requests/3", "nope");
  UserRebaseToRefRequest badParent = toRefRequest("refs/change-requests/3", f3_);
  badParent.set_first_parent_ref("nope");
  // The expected text for "0123" stops before the number, since the length of an ID depends on the
  // repository's object format.
  struct {
    UserRebaseToRefRequest request;
    codes::Code code;
    std::string message;
  } cases[] = {
      {toRefRequest("refs/heads/main", f3_), codes::InvalidArgument, "invalid TargetRef"},
      {toRefRequest("refs/change-request/x", f3_), codes::InvalidArgument, "invalid TargetRef"},
      {toRefRequest("refs/change-requests/sym", f3_), codes::FailedPrecondition,
       R"(target reference is symbolic: "refs/change-requests/sym")"},
      {toRefRequest("refs/change-requests/3", f3_, "0123"), codes::InvalidArgument,
       "invalid expected old object ID: invalid object ID: \"0123\", expected length "},
      {badSource, codes::InvalidArgument, "invalid SourceSha"},
      {badParent, codes::InvalidArgument, "invalid FirstParentRef"},
  };
  for (const auto& c : cases) {
    Result<UserRebaseToRefResponse> got = rebaseToRef(c.request);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.message;
    EXPECT_THAT(messageOf(got.error()), StartsWith(c.message));
  }
  // The names that failed must not exist afterwards, and main must not have moved through the
  // symbolic reference.
  EXPECT_EQ(refs(), refsBefore);
}

}  // namespace
}  // namespace ostrel::operations
