// UserCherryPick through the operation service's client over a running
// server: picks onto a branch's tip, onto new branches and into a
// repository without branches, of root and merge commits; the refusals with
// their details; the expected old value; dry runs; hook refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ostrel/service/operations/testserver_test.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {
namespace {

// The picks go through the real service, and the results are read back with Git. Unless a test
// moves them, main is at base_ and feature_ is its child adding file b, so picking feature_ onto
// main applies without conflict.
class CherryPickTest : public optest::OperationsTest {
 protected:
  // Commits to branch as author ("Name <email> seconds zone") with
  // fast-import commands; from and merge name the parents.
  std::string commitAs(const std::string& branch, const std::string& author, const std::string& commands,
                       const std::string& from = "", const std::string& merge = "") {
    // "data 7" is the byte length of "picked\n" and has to follow any change of the message. The
    // committer is fixed, so the author is the part a test can vary.
    std::string stream = "commit refs/heads/" + branch + "\nauthor " + author +
                         "\ncommitter Seed <seed@example.com> 1600000000 +0000\ndata 7\npicked\n";
    // fast-import wants the parents ahead of the file commands, with from before merge. For a
    // branch new to the repository, leaving out from yields a root commit.
    if (!from.empty()) stream += "from " + from + "\n";
    if (!merge.empty()) stream += "merge " + merge + "\n";
    stream += commands + "\n";
    Error err = testhelper::FastImport(repoPath_, stream);
    EXPECT_FALSE(err) << err.Message();
    return rgit({"rev-parse", "refs/heads/" + branch});
  }

  // Returns a request that is valid as it stands, so a test alters just the field it is about. The
  // fixed timestamp is the committer time which the tests expect in the log.
  UserCherryPickRequest request(const std::string& commit, const std::string& branch = "main") {
    UserCherryPickRequest r;
    *r.mutable_repository() = repo_;
    *r.mutable_user() = user_;
    r.mutable_commit()->set_id(commit);
    r.set_branch_name(branch);
    r.set_message("picked message\n");
    r.mutable_timestamp()->set_seconds(1700000000);
    return r;
  }

  Result<UserCherryPickResponse> pick(const UserCherryPickRequest& r) {
    return client_->UserCherryPick(callContext(), r);
  }

  // main holds "a"; feature adds "b" on it as Ann.
  void SetUp() override {
    OperationsTest::SetUp();
    base_ = seed("main", "M 100644 inline a\ndata 2\na\n");
    // The zone +0530 differs from the test user's, which lets a test see whose zone a date was
    // written in.
    feature_ = commitAs("feature", "Ann <ann@example.com> 1500000000 +0530", "M 100644 inline b\ndata 2\nb\n", base_);
  }

  std::string base_, feature_;
};

INSTANTIATE_TEST_SUITE_P(Builds, CherryPickTest, optest::Builds(), optest::paramName);

TEST_P(CherryPickTest, OntoTheBranchTip) {
  const std::string hooks = logHooks();
  // main moved on since feature forked: the pick lands on its tip.
  const std::string tip = seed("main", "M 100644 inline c\ndata 2\nc\n", base_);
  // main's new commit and feature_ are siblings on base_, so this needs a real merge and not a
  // mere move of the branch.
  Result<UserCherryPickResponse> got = pick(request(feature_));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->branch_update().branch_created());
  EXPECT_FALSE(got->branch_update().repo_created());
  EXPECT_EQ(got->branch_update().commit_id(), rgit({"rev-parse", "main"}));
  EXPECT_EQ(rgit({"rev-parse", "main^"}), tip);
  // File a comes from the common base, b from the pick and c from main's own progress.
  EXPECT_THAT(tree("main"), ElementsAre("100644 blob a", "100644 blob b", "100644 blob c"));
  // The picked commit's author and date (in its own zone); the user as
  // committer at the request's time in the user's zone.
  EXPECT_EQ(rgit({"log", "-1", "--format=%an <%ae> %ad|%cn <%ce> %cd|%B", "--date=raw", "main"}),
            "Ann <ann@example.com> 1500000000 +0530|Jane Doe <jane@example.com> 1700000000 +0100|picked message");
  // The hook must see the old tip and the very commit returned to the client.
  EXPECT_THAT(readFile(hooks), HasSubstr("update refs/heads/main " + tip + " " + got->branch_update().commit_id()));
}

// fresh does not exist, so the start has to be named. With no old value the ancestry check is
// skipped.
TEST_P(CherryPickTest, OntoANewBranchFromAStartBranch) {
  UserCherryPickRequest r = request(feature_, "fresh");
  r.set_start_branch_name("main");
  Result<UserCherryPickResponse> got = pick(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->branch_update().branch_created());
  EXPECT_FALSE(got->branch_update().repo_created());
  // The start branch's commit becomes the parent, while main itself, checked below, stays where it
  // was.
  EXPECT_EQ(rgit({"rev-parse", "fresh^"}), base_);
  EXPECT_THAT(tree("fresh"), ElementsAre("100644 blob a", "100644 blob b"));
  EXPECT_EQ(rgit({"rev-parse", "main"}), base_);
}

TEST_P(CherryPickTest, IntoARepositoryWithoutBranches) {
  const std::string forkPath = filepath::Join(storage_, "fork.git");
  // The clone has to be made while the branches still exist, as the fork is to keep them after
  // they are deleted here.
  git({"clone", "--quiet", "--bare", repoPath_, forkPath});
  // The objects stay in the repository, unreferenced.
  rgit({"update-ref", "-d", "refs/heads/main"});
  // update-ref removes the reference but not the commits, so feature_ can still be read by its ID.
  // With both branches gone the repository has none left.
  rgit({"update-ref", "-d", "refs/heads/feature"});
  ::ostrel::Repository fork;
  // The storage name and relative path have to address the directory cloned to forkPath.
  fork.set_storage_name("default");
  fork.set_relative_path("fork.git");

  // The request writes to main, which is missing here, and starts from the main of the fork.
  UserCherryPickRequest r = request(feature_);
  *r.mutable_start_repository() = fork;
  r.set_start_branch_name("main");
  Result<UserCherryPickResponse> got = pick(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->branch_update().branch_created());
  // No branch was there before the update, and that is what makes this a created repository.
  EXPECT_TRUE(got->branch_update().repo_created());
  EXPECT_EQ(rgit({"rev-parse", "main^"}), base_);
  EXPECT_THAT(tree("main"), ElementsAre("100644 blob a", "100644 blob b"));
}

TEST_P(CherryPickTest, RootAndMergeCommits) {
  // A root commit's whole content is its change.
  const std::string root =
      commitAs("orphan", "Rob <rob@example.com> 1500000000 -0700", "M 100644 inline r\ndata 2\nr\n");
  // orphan shares no history with main. Against the empty tree its change is "add r", which merges
  // cleanly beside a.
  Result<UserCherryPickResponse> rootPick = pick(request(root));
  ASSERT_TRUE(rootPick) << rootPick.error().Message();
  EXPECT_THAT(tree("main"), ElementsAre("100644 blob a", "100644 blob r"));
  EXPECT_EQ(rgit({"rev-parse", "main^"}), base_);

  // A merge commit is picked against its first parent: only what the
  // merged side brought in arrives.
  const std::string side = seed("side", "M 100644 inline s\ndata 2\ns\n", base_);
  // fast-import takes the tree of the first parent, feature_, and does not merge contents. The
  // file s of the second parent therefore has to be added by hand.
  const std::string merge =
      commitAs("merged", "Ann <ann@example.com> 1500000000 +0000", "M 100644 inline s\ndata 2\ns\n", feature_, side);
  Result<UserCherryPickResponse> mergePick = pick(request(merge));
  ASSERT_TRUE(mergePick) << mergePick.error().Message();
  // b must be absent: it was already in the first parent and so is no part of the merge commit's
  // change. r is left from the pick before.
  EXPECT_THAT(tree("main"), ElementsAre("100644 blob a", "100644 blob r", "100644 blob s"));
}

TEST_P(CherryPickTest, RefusalsCarryTheirDetails) {
  // main and feature now both add a file b with different contents, which the merge base does not
  // have. That is a conflict without any common version.
  const std::string conflicting = seed("main", "M 100644 inline b\ndata 6\nother\n", base_);

  Result<UserCherryPickResponse> conflict = pick(request(feature_));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(codeOf(conflict.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(conflict.error()), "cherry pick: merge: there are conflicting files");
  auto conflictDetail = detailOf<UserCherryPickError>(conflict.error());
  ASSERT_NE(conflictDetail, nullptr);
  EXPECT_THAT(conflictDetail->cherry_pick_conflict().conflicting_files(), ElementsAre("b"));

  // The change of a commit already on the branch.
  Result<UserCherryPickResponse> applied = pick(request(conflicting));
  // The picked commit is main's own tip, so the merge gives back the tree of the start revision.
  ASSERT_FALSE(applied);
  EXPECT_EQ(codeOf(applied.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(applied.error()), "cherry-pick: could not apply because the result was empty");
  auto appliedDetail = detailOf<UserCherryPickError>(applied.error());
  ASSERT_NE(appliedDetail, nullptr);
  EXPECT_TRUE(appliedDetail->has_changes_already_applied());

  // Picked onto feature's base but written to main, which went elsewhere.
  UserCherryPickRequest r = request(feature_);
  // The new commit is built on side, which forked from base_. main's tip is not among its
  // ancestors, so moving main there would lose that commit.
  r.set_start_branch_name("side");
  seed("side", "M 100644 inline s\ndata 2\ns\n", base_);
  // Taken after side was created, so that only effects of the pick could make a difference.
  const std::string sideRefs = refs();
  Result<UserCherryPickResponse> diverged = pick(r);
  ASSERT_FALSE(diverged);
  EXPECT_EQ(codeOf(diverged.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(diverged.error()), "cherry-pick: branch diverged");
  auto divergedDetail = detailOf<UserCherryPickError>(diverged.error());
  ASSERT_NE(divergedDetail, nullptr);
  EXPECT_EQ(divergedDetail->target_branch_diverged().parent_revision(), conflicting);
  // The child is the commit written into the quarantine, whose ID the client has no other way to
  // learn. Only its length is compared.
  EXPECT_EQ(divergedDetail->target_branch_diverged().child_revision().size(), zero().size());
  EXPECT_EQ(refs(), sideRefs);
}

// Compares the object store as well as the references: objects written while the pick was tried
// must be gone together with the quarantine.
TEST_P(CherryPickTest, RefusalsLeaveTheRepositoryAlone) {
  seed("main", "M 100644 inline b\ndata 6\nother\n", base_);
  const std::string refsBefore = refs(), objectsBefore = objects();
  ASSERT_FALSE(pick(request(feature_)));
  EXPECT_EQ(refs(), refsBefore);
  EXPECT_EQ(objects(), objectsBefore);
}

TEST_P(CherryPickTest, ReplacedAuthor) {
  UserCherryPickRequest r = request(feature_);
  // The blanks around both values test the trimming; the tab and line feed show that it covers
  // more than spaces.
  r.set_commit_author_name("  Bob  ");
  r.set_commit_author_email("\tbob@example.com\n");
  Result<UserCherryPickResponse> got = pick(r);
  ASSERT_TRUE(got) << got.error().Message();
  // The author's date becomes the committer's.
  EXPECT_EQ(rgit({"log", "-1", "--format=%an <%ae> %ad", "--date=raw", "main"}),
            "Bob <bob@example.com> 1700000000 +0100");

  // A name without an e-mail replaces nothing.
  UserCherryPickRequest half = request(feature_, "half");
  // The first pick already brought b to main, so picking feature_ there again would be empty.
  // "feature~1" is looked up as a revision and gives base_, where the change is still new.
  half.set_start_branch_name("feature~1");
  half.set_commit_author_name("Bob");
  ASSERT_TRUE(pick(half));
  EXPECT_EQ(rgit({"log", "-1", "--format=%an <%ae> %ad", "--date=raw", "half"}),
            "Ann <ann@example.com> 1500000000 +0530");
}

TEST_P(CherryPickTest, ExpectedOldObjectID) {
  const std::string tip = seed("main", "M 100644 inline c\ndata 2\nc\n", base_);
  // Three of the values are malformed or unknown in different ways: upper-case digits, an
  // abbreviation, and an ID of the right length that names no object.
  std::string upper = tip;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const std::string missing = std::string(tip.size() - 1, '1') + "2";
  struct {
    std::string expected;
    codes::Code code;
    std::string message;
  } cases[] = {
      {upper, codes::InvalidArgument, "invalid expected old object ID: "},
      {tip.substr(0, 12), codes::InvalidArgument, "invalid expected old object ID: "},
      {missing, codes::InvalidArgument, "cannot resolve expected old object ID: "},
      {zero(), codes::InvalidArgument, "cannot resolve expected old object ID: "},
      // An existing commit that is not the tip passes the ancestry check
      // and then loses against the reference's actual value.
      {base_, codes::FailedPrecondition, "update reference with hooks: "},
  };
  // One snapshot serves the whole table, since none of its requests may move a reference.
  const std::string refsBefore = refs();
  for (const auto& c : cases) {
    UserCherryPickRequest r = request(feature_);
    r.set_expected_old_oid(c.expected);
    Result<UserCherryPickResponse> got = pick(r);
    ASSERT_FALSE(got) << c.expected;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.expected;
    EXPECT_THAT(messageOf(got.error()), StartsWith(c.message)) << c.expected;
  }
  EXPECT_EQ(refs(), refsBefore);

  // The actual tip is accepted, so the refusals above were due to the expected value and not to
  // the pick.
  UserCherryPickRequest r = request(feature_);
  r.set_expected_old_oid(tip);
  Result<UserCherryPickResponse> got = pick(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "main^"}), tip);
}

// Covers a dry run onto an existing branch and one onto a missing branch, then compares
// references, objects and the hook log together.
TEST_P(CherryPickTest, DryRunChangesNothing) {
  const std::string hooks = logHooks();
  const std::string refsBefore = refs(), objectsBefore = objects();

  // The request is built in a lambda called on the spot, so the dry run flag can be set without a
  // further variable in the test.
  Result<UserCherryPickResponse> onto = pick([&] {
    UserCherryPickRequest r = request(feature_);
    r.set_dry_run(true);
    return r;
  }());
  ASSERT_TRUE(onto) << onto.error().Message();
  // The ID reported is the start revision, here main's unchanged tip, not that of the commit a
  // real pick would make.
  EXPECT_EQ(onto->branch_update().commit_id(), base_);
  EXPECT_FALSE(onto->branch_update().branch_created());

  // A branch that does not exist is not created either, nor said to be.
  UserCherryPickRequest fresh = request(feature_, "fresh");
  fresh.set_start_branch_name("main");
  fresh.set_dry_run(true);
  Result<UserCherryPickResponse> created = pick(fresh);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->branch_update().commit_id(), base_);
  EXPECT_FALSE(created->branch_update().branch_created());
  EXPECT_FALSE(created->branch_update().repo_created());

  EXPECT_EQ(refs(), refsBefore);
  // The dry run does merge and write a commit, but only in the quarantine, so the repository's
  // objects stay the same.
  EXPECT_EQ(objects(), objectsBefore);
  EXPECT_EQ(readFile(hooks), "");
}

TEST_P(CherryPickTest, VotesOnTheReferenceUpdateButNotOnADryRun) {
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  OperationServiceClient client(session->conn());
  const Context ctx = inTransaction();

  // The dry run goes first, while the list of votes is still empty; after the real pick its
  // absence could not be seen this way.
  UserCherryPickRequest dry = request(feature_);
  dry.set_dry_run(true);
  ASSERT_TRUE(client.UserCherryPick(ctx, dry));
  EXPECT_TRUE(router->Votes().empty());

  Result<UserCherryPickResponse> got = client.UserCherryPick(ctx, request(feature_));
  ASSERT_TRUE(got) << got.error().Message();
  // The commit ID is known only from the response, so the expected vote can be computed only after
  // the call.
  const voting::Vote update =
      voting::VoteFromData(base_ + " " + got->branch_update().commit_id() + " refs/heads/main\n");
  EXPECT_THAT(router->Votes(), ElementsAreArray(hookedUpdateVotes(update)));
  (void)session->Close();
}

TEST_P(CherryPickTest, HookRefusal) {
  // The hook writes to standard error here, and its text still reaches the detail.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo 'no picking' >&2; exit 1");
  const std::string objectsBefore = objects();
  Result<UserCherryPickResponse> got = pick(request(feature_));
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(got.error()), "access check failed");
  auto detail = detailOf<UserCherryPickError>(got.error());
  ASSERT_NE(detail, nullptr);
  // echo adds a line feed, which UserCherryPick removes from the message.
  EXPECT_EQ(detail->access_check().error_message(), "no picking");
  EXPECT_EQ(rgit({"rev-parse", "main"}), base_);
  // The commit had been written by the time the hook ran, but only into the quarantine, which goes
  // away with the refusal.
  EXPECT_EQ(objects(), objectsBefore);
}

TEST_P(CherryPickTest, BadRequests) {
  // Each request is a valid one with a single thing wrong, so its code can be traced to that one
  // cause.
  UserCherryPickRequest noUser = request(feature_);
  noUser.clear_user();
  UserCherryPickRequest noMessage = request(feature_);
  noMessage.clear_message();
  UserCherryPickRequest badZone = request(feature_);
  badZone.mutable_user()->set_timezone("Nowhere/Atlantis");
  // An empty message in a row means that only the code is compared, for errors whose text comes
  // from other layers.
  struct {
    UserCherryPickRequest req;
    codes::Code code;
    std::string message;
  } cases[] = {
      {noUser, codes::InvalidArgument, "empty User"},
      {noMessage, codes::InvalidArgument, "empty Message"},
      {request(feature_, "a\nb"), codes::InvalidArgument, ""},
      {badZone, codes::InvalidArgument, ""},
      // The ID reaches the object reader, which refuses its newline.
      {request(feature_ + "\nHEAD"), codes::InvalidArgument, ""},
      {request(std::string(feature_.size(), 'e')), codes::NotFound,
       "cherry-pick: commit lookup: commit not found: \"" + std::string(feature_.size(), 'e') + "\""},
  };
  // The codes tell the causes apart: malformed input gives InvalidArgument, while the ID made of
  // e's is well formed, names no object and gives NotFound.
  for (const auto& c : cases) {
    Result<UserCherryPickResponse> got = pick(c.req);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(codeOf(got.error()), c.code) << messageOf(got.error());
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(got.error()), c.message);
    }
  }
  // Checked once after the loop, as not one of the requests may have moved main.
  EXPECT_EQ(rgit({"rev-parse", "main"}), base_);
}

}  // namespace
}  // namespace ostrel::operations
