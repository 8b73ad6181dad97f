// UserCreateBranch, UserUpdateBranch and UserDeleteBranch through the
// operation service's client over a running server, with logging custom
// hooks, the platform stand-in and a router stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/operations/testserver_test.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {
namespace {

// Each test starts from the same small history: main at c1_, feature at c2_ on top of it, an
// annotated tag v1 on c2_, and the symbolic reference refs/heads/alias pointing to main.
class BranchesTest : public optest::OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    // The second argument is in fast-import's format. "data 2" counts bytes including the line
    // feed, so file a holds "a\n".
    c1_ = seed("main", "M 100644 inline a\ndata 2\na\n");
    c2_ = seed("feature", "M 100644 inline b\ndata 2\nb\n", c1_);
    // An annotated tag is an object with its own ID, so a test can tell whether a branch made from
    // it points to the tag or to the commit.
    rgit({"tag", "-a", "-m", "annotated", "v1", c2_});
    rgit({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
    logHooks();
  }

  Result<UserCreateBranchResponse> create(const std::string& name, const std::string& startPoint) {
    UserCreateBranchRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_branch_name(name);
    req.set_start_point(startPoint);
    return client_->UserCreateBranch(callContext(), req);
  }
  Result<UserUpdateBranchResponse> update(const std::string& name, const std::string& newrev,
                                          const std::string& oldrev) {
    UserUpdateBranchRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_branch_name(name);
    req.set_newrev(newrev);
    req.set_oldrev(oldrev);
    return client_->UserUpdateBranch(callContext(), req);
  }
  // The default leaves expected_old_oid empty, which is the request without an expectation: the
  // server then takes the branch's current value.
  Result<UserDeleteBranchResponse> remove(const std::string& name, const std::string& expected = "") {
    UserDeleteBranchRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_branch_name(name);
    req.set_expected_old_oid(expected);
    return client_->UserDeleteBranch(callContext(), req);
  }

  std::string c1_, c2_;
};

// Runs each test of the fixture once per value given by Builds().
INSTANTIATE_TEST_SUITE_P(Builds, BranchesTest, optest::Builds(), optest::paramName);

TEST_P(BranchesTest, CreateFromATagVotesAndRefusesAnExistingBranch) {
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  const Context ctx = inTransaction();
  UserCreateBranchRequest req;
  *req.mutable_repository() = repo_;
  *req.mutable_user() = user_;
  req.set_branch_name("from-tag");
  req.set_start_point("v1");
  Result<UserCreateBranchResponse> got = OperationServiceClient(session->conn()).UserCreateBranch(ctx, req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->branch().name(), "from-tag");
  // The commit behind v1 is expected, not the ID of the tag object.
  EXPECT_EQ(got->branch().target_commit().id(), c2_);
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/from-tag"}), c2_);
  // The update line shows what the hook was told: the reference, the zero ID as old value because
  // the branch is new, and the commit as new value.
  EXPECT_EQ(readFile(hooksLog_), "pre-receive \nupdate refs/heads/from-tag " + zero() + " " + c2_ + "\npost-receive \n");
  // The vote is taken over the change line "old new reference" with its line feed, so a changed
  // order or a missing line feed gives another vote.
  const voting::Vote vote = voting::VoteFromData(zero() + " " + c2_ + " refs/heads/from-tag\n");
  EXPECT_THAT(router->Votes(), ElementsAreArray(hookedUpdateVotes(vote)));
  (void)session->Close();

  const std::string refsBefore = refs();
  // The start point main is valid. Only the zero old value, which clashes with the existing
  // feature, makes this fail.
  Result<UserCreateBranchResponse> exists = create("feature", "main");
  ASSERT_FALSE(exists);
  EXPECT_EQ(codeOf(exists.error()), codes::FailedPrecondition);
  // The custom hook detail is reserved for refusals by hooks, and this one comes from the
  // reference update.
  EXPECT_EQ(detailOf<UserCreateBranchError>(exists.error()), nullptr);
  EXPECT_EQ(refs(), refsBefore);

  // The unknown start point fails at ReadCommit, before the updater is called.
  Error missing = refusedWithoutTrace([&] { return create("new", "nope"); });
  EXPECT_EQ(codeOf(missing), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(missing), "revspec 'nope' not found");
}

TEST_P(BranchesTest, Update) {
  // Creating (the zero ID as old value) and deleting (as new value).
  Result<UserUpdateBranchResponse> created = update("made", c1_, zero());
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->pre_receive_error(), "");
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/made"}), c1_);
  Result<UserUpdateBranchResponse> deleted = update("made", zero(), c1_);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_THAT(refs(), ::testing::Not(HasSubstr("refs/heads/made")));

  // A stale old value names the branch and nothing of the cause.
  const std::string refsBefore = refs();
  // feature is at c2_, so c1_ as old value is outdated although it names an existing commit.
  Result<UserUpdateBranchResponse> stale = update("feature", c1_, c1_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(stale.error()), "Could not update feature. Please refresh and try again.");
  EXPECT_EQ(refs(), refsBefore);

  // The same ID in upper case is still hexadecimal, yet FromHex refuses it. The old value c2_ is
  // correct, so newrev is the only thing wrong with the request.
  std::string upper = c1_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  Error parse = refusedWithoutTrace([&] { return update("feature", upper, c2_); });
  EXPECT_EQ(codeOf(parse), codes::Internal);
  EXPECT_THAT(messageOf(parse), StartsWith("could not parse newrev: "));

  // A custom hook's refusal on standard output only is an answer.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo 'refused on stdout'; exit 1");
  // The call itself succeeds and the hook's output arrives with its line feed. UserCherryPick
  // differs here: it reports a refusal as an error and drops that line feed.
  Result<UserUpdateBranchResponse> hooked = update("feature", c1_, c2_);
  ASSERT_TRUE(hooked) << hooked.error().Message();
  EXPECT_EQ(hooked->pre_receive_error(), "refused on stdout\n");
  EXPECT_EQ(refs(), refsBefore);
}

TEST_P(BranchesTest, Delete) {
  // No expected value is given, so the lookup in the callback runs and produces this message.
  Error missing = refusedWithoutTrace([&] { return remove("nope"); });
  EXPECT_EQ(codeOf(missing), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(missing), R"(branch not found: "nope")");

  // The two values fail at different steps: the first is one digit short and is no valid ID, while
  // the zero ID is well formed but names no object.
  struct {
    std::string expected;
    codes::Code code;
    std::string prefix;
  } cases[] = {
      {c2_.substr(1), codes::InvalidArgument, "invalid expected old object ID: "},
      {zero(), codes::InvalidArgument, "cannot resolve expected old object ID: "},
  };
  for (const auto& c : cases) {
    Error err = refusedWithoutTrace([&] { return remove("feature", c.expected); });
    EXPECT_EQ(codeOf(err), c.code) << c.expected;
    EXPECT_THAT(messageOf(err), StartsWith(c.prefix));
    // The rejected value is also expected in the server's log, under old_object_id.
    EXPECT_THAT(serverLogs_->Text(), HasSubstr(R"("old_object_id":")" + c.expected + "\""));
  }

  // Another object than the branch's: refused by the update, with both
  // values in the detail.
  const std::string refsBefore = refs();
  // c1_ exists, so it passes the resolving step. The mismatch with feature's actual c2_ shows only
  // in the update.
  Result<UserDeleteBranchResponse> other = remove("feature", c1_);
  ASSERT_FALSE(other);
  EXPECT_EQ(codeOf(other.error()), codes::FailedPrecondition);
  EXPECT_THAT(messageOf(other.error()), StartsWith("reference update failed: "));
  auto detail = detailOf<UserDeleteBranchError>(other.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->reference_update().reference_name(), "refs/heads/feature");
  EXPECT_EQ(detail->reference_update().old_oid(), c1_);
  EXPECT_EQ(detail->reference_update().new_oid(), zero());
  EXPECT_EQ(refs(), refsBefore);

  // The platform refuses with HTTP status 200 and "status":false in the body, so the body and not
  // the HTTP status decides. The updater then yields PermissionDenied.
  platform_.Set(hook::hooktest::kAllowedPath, {200, "application/json", R"({"status":false,"message":"frozen"})"});
  Result<UserDeleteBranchResponse> denied = remove("feature");
  ASSERT_FALSE(denied);
  EXPECT_EQ(codeOf(denied.error()), codes::PermissionDenied);
  EXPECT_EQ(messageOf(denied.error()), "deletion denied by access checks: running pre-receive hooks: Wendex: frozen");
  auto access = detailOf<UserDeleteBranchError>(denied.error());
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->access_check().error_message(), "frozen");
  // Without an expected value the server filled in c2_ itself, and the zero ID as new value marks
  // the deletion.
  EXPECT_EQ(access->access_check().changes(), c2_ + " " + zero() + " refs/heads/feature\n");

  // Status 429 is the rate limit case. ResourceExhausted reaching the client shows that the error
  // was not wrapped as Internal.
  platform_.Set(hook::hooktest::kAllowedPath, {429, "application/json", R"({"message":"slow down"})"});
  Result<UserDeleteBranchResponse> limited = remove("feature");
  ASSERT_FALSE(limited);
  EXPECT_EQ(codeOf(limited.error()), codes::ResourceExhausted);
  EXPECT_EQ(refs(), refsBefore);

  // The earlier answers have to be replaced by an approval first. feature still exists at this
  // point because the deletions before were all refused.
  platform_.Set(hook::hooktest::kAllowedPath, {200, "application/json", R"({"status":true})"});
  Result<UserDeleteBranchResponse> deleted = remove("feature", c2_);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_THAT(refs(), ::testing::Not(HasSubstr("refs/heads/feature")));
}

// Git's update-ref deletes the branch a symbolic reference points to; the
// hooks were asked about the alias. Such deletions are refused before any
// hook runs.
TEST_P(BranchesTest, SymbolicReferencesAreNotDeleted) {
  // The alias is tried three ways: a deletion without an expected value, one with the correct
  // value, and an update to the zero ID.
  Error byDelete = refusedWithoutTrace([&] { return remove("alias"); });
  EXPECT_EQ(codeOf(byDelete), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(byDelete), R"(cannot delete symbolic reference "refs/heads/alias")");
  Error byExpected = refusedWithoutTrace([&] { return remove("alias", c1_); });
  EXPECT_EQ(codeOf(byExpected), codes::FailedPrecondition);
  // c1_ is the right old value, as alias resolves to main's commit. The refusal therefore comes
  // from the symbolic reference check and not from a stale value.
  Error byUpdate = refusedWithoutTrace([&] { return update("alias", zero(), c1_); });
  EXPECT_EQ(codeOf(byUpdate), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(byUpdate), "Could not update alias. Please refresh and try again.");
  // Both the alias and the branch behind it must survive.
  EXPECT_EQ(rgit({"symbolic-ref", "refs/heads/alias"}), "refs/heads/main");
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/main"}), c1_);
}

// A name with a line feed would add a change line to what the hooks and
// the platform are asked about.
TEST_P(BranchesTest, NamesThatAreNoReferenceNamesAreRefused) {
  // The spaces and the line feed would let this name spread over several fields and lines. The
  // reference name check refuses it before a quarantine is set up.
  const std::string forged = "x " + c1_ + " refs/heads/main\n" + zero();
  Error created = refusedWithoutTrace([&] { return create(forged, "main"); });
  EXPECT_EQ(codeOf(created), codes::InvalidArgument);
  Error updated = refusedWithoutTrace([&] { return update("a\nb", c1_, zero()); });
  EXPECT_EQ(codeOf(updated), codes::InvalidArgument);
  Error deleted = refusedWithoutTrace([&] { return remove("a\nb"); });
  EXPECT_EQ(codeOf(deleted), codes::InvalidArgument);
  // The platform must not have been asked at all, since the names are checked before the updater
  // runs.
  EXPECT_TRUE(platform_.received().empty());
}

// Without a start branch the written branch is the start, by its full
// name; an explicit start branch keeps Git's lookup of short names.
TEST_P(BranchesTest, StartRevisionOfTheWrittenBranch) {
  // Now "main" is ambiguous: the tag is at c2_ and the branch at c1_. Git tries refs/tags/ before
  // refs/heads/, so the commit returned tells which lookup was used.
  rgit({"tag", "main", c2_});
  // fetchStartRevision is called on a server object directly, because its result is not visible
  // through the client.
  std::shared_ptr<Server> server = NewServer(deps_);
  auto q = server->quarantinedRepo(callContext(), repo_);
  ASSERT_TRUE(q) << q.error().Message();
  auto& [dir, quarantined, cleanup] = *q;
  deferred removeQuarantine(cleanup);

  // The start branch is empty, so the written branch main is taken by its full name and the tag is
  // not considered.
  Result<git::ObjectID> own = server->fetchStartRevision(ctx_, *quarantined, nullptr, "main", "");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->String(), c1_);
  // Here main is given as the start branch and looked up by its short name, which finds the tag's
  // c2_.
  Result<git::ObjectID> explicitStart = server->fetchStartRevision(ctx_, *quarantined, nullptr, "other", "main");
  ASSERT_TRUE(explicitStart) << explicitStart.error().Message();
  EXPECT_EQ(explicitStart->String(), c2_);

  // With no start branch the written branch has to exist. A missing one is the caller's mistake
  // and answered with InvalidArgument.
  Result<git::ObjectID> missing = server->fetchStartRevision(ctx_, *quarantined, nullptr, "nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), codes::InvalidArgument);
  EXPECT_THAT(missing.error().Message(), StartsWith("resolve start ref: "));
}

}  // namespace
}  // namespace ostrel::operations
