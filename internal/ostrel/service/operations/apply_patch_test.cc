// UserApplyPatch through the operation service's client over a running
// server, with mailboxes that `git format-patch` wrote: the commits compared
// with those `git am` makes of the same mailbox, conflicts, the three-way
// fallback, empty and malformed mailboxes, hooks and the expected old value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/ostrel/service/operations/testserver_test.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {
namespace {

// Patches are written as commits in a clone and reach the server only as a mailbox, so the served
// repository changes through the call under test or a direct seed. The clone starts at base_, the
// commit most tests build on.
class ApplyPatchTest : public optest::OperationsTest {
 protected:
  // main holds "f" with six lines; a clone of the repository to write
  // patches in.
  void SetUp() override {
    OperationsTest::SetUp();
    // data 12 is the byte count of the content: six letters, each with a newline.
    base_ = seed("main", "M 100644 inline f\ndata 12\na\nb\nc\nd\ne\nf\n");
    work_ = dir_.Join("work");
    git({"clone", "--quiet", repoPath_, work_});
  }

  // Git in the clone, as a committer of its own.
  std::string wgit(std::vector<std::string> args) {
    // Inserted at the front because git accepts -C and -c only before the subcommand.
    args.insert(args.begin(), {"-C", work_, "-c", "user.name=Seed", "-c", "user.email=seed@example.com"});
    return git(std::move(args));
  }
  void writeWork(const std::string& path, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next git command reads it. Binary mode keeps newlines as given.
    std::ofstream(filepath::Join(work_, path), std::ios::binary) << content;
  }
  // Commits everything in the clone as author at date ("seconds zone").
  void commitWork(const std::string& message, const std::string& author, const std::string& date) {
    // -A also stages deletions, which the test that removes g relies on.
    wgit({"add", "-A"});
    // Only the author and its date are set here; the committer remains Seed, distinct from the
    // user in the request.
    wgit({"commit", "--quiet", "-m", message, "--author=" + author, "--date=" + date});
  }
  // The patches of the clone's commits after from, as one mailbox.
  std::string formatPatches(const std::string& from) {
    Result<std::string> out =
        testhelper::Run({testhelper::GitPath(), "-C", work_, "format-patch", "--stdout", from + "..HEAD"});
    // A failure is recorded but does not stop the test, which then goes on with an empty mailbox.
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or("");
  }

  UserApplyPatchRequest::Header header(const std::string& branch = "main") {
    UserApplyPatchRequest::Header h;
    *h.mutable_repository() = repo_;
    *h.mutable_user() = user_;
    h.set_target_branch(branch);
    // A fixed time makes the committer dates of the new commits predictable.
    h.mutable_timestamp()->set_seconds(1700000000);
    return h;
  }

  // Sends the header and the mailbox in small pieces, over conn (the
  // fixture's client when null).
  Result<UserApplyPatchResponse> applyPatch(const UserApplyPatchRequest::Header& h, const std::string& mailbox,
                                            const Context* ctx = nullptr,
                                            std::shared_ptr<rpc::ClientConn> conn = nullptr) {
    const OperationServiceClient client = clientOver(std::move(conn));
    auto stream = client.UserApplyPatch(ctx ? *ctx : callContext());
    if (!stream) return std::unexpected(stream.error());
    UserApplyPatchRequest first;
    *first.mutable_header() = h;
    // Send returns an error that is true on failure. A server that refuses early may end the
    // stream while pieces are still being sent, so failures just stop the sending and CloseAndRecv
    // delivers the actual status.
    if (!stream->Send(first)) {
      // Cuts fall anywhere, even inside a line, so the server has to join the pieces: 250 bytes go
      // as 100, 100 and 50. An empty mailbox sends no piece at all.
      for (size_t off = 0; off < mailbox.size(); off += 100) {
        UserApplyPatchRequest piece;
        piece.set_patches(mailbox.substr(off, 100));
        if (stream->Send(piece)) break;
      }
    }
    return stream->CloseAndRecv();
  }

  // base_ is the commit SetUp puts on main; work_ is the path of the clone.
  std::string base_, work_;
};

// Runs each test of the suite once for every value in optest::Builds().
INSTANTIATE_TEST_SUITE_P(Builds, ApplyPatchTest, optest::Builds(), optest::paramName);

// The three commits cover a changed line with a body, a new file, and a deletion along with
// another change. Their time zones differ, so a lost offset would show in the comparison.
TEST_P(ApplyPatchTest, ThreePatchesAsGitAmAppliesThem) {
  writeWork("f", "A\nb\nc\nd\ne\nf\n");
  commitWork("First change\n\nWith a body\nof two lines.\n", "Ann <ann@example.com>", "1500000000 +0530");
  writeWork("g", "new file\n");
  commitWork("Second change", "Bob <bob@example.com>", "1500000100 -0700");
  // RemoveAll returns an error that is true on failure, so false means that g is gone.
  ASSERT_FALSE(os::RemoveAll(filepath::Join(work_, "g")));
  writeWork("f", "A\nb\nc\nd\ne\nF\n");
  commitWork("Third change\n\n\n\nbody after blank lines\n\n", "Ann <ann@example.com>", "1500000200 +0000");
  const std::string mailbox = formatPatches(base_);

  Result<UserApplyPatchResponse> got = applyPatch(header(), mailbox);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->branch_update().branch_created());
  EXPECT_FALSE(got->branch_update().repo_created());
  EXPECT_EQ(got->branch_update().commit_id(), rgit({"rev-parse", "main"}));

  // git am on a copy of the same start.
  wgit({"reset", "--quiet", "--hard", base_});
  const std::string mailboxPath = dir_.Join("mailbox");
  std::ofstream(mailboxPath, std::ios::binary) << mailbox;
  wgit({"am", "--quiet", mailboxPath});
  // Compares tree, author, author date and message. The committer is left out, since git am
  // records Seed where the server records the user. Equal tree IDs mean equal contents.
  const std::vector<std::string> format = {"log", "--format=%T|%an <%ae> %ad|%B", "--date=raw", base_ + "..HEAD"};
  std::vector<std::string> ours = format, theirs = format;
  // The server's commits end at main in its repository, those of git am at HEAD in the clone.
  ours.back() = base_ + "..main";
  EXPECT_EQ(rgit(ours), wgit(theirs));
  // The committer is the user, at the request's time in the user's zone.
  EXPECT_EQ(rgit({"log", "--format=%cn <%ce> %cd", "--date=raw", base_ + "..main"}),
            "Jane Doe <jane@example.com> 1700000000 +0100\nJane Doe <jane@example.com> 1700000000 +0100\n"
            "Jane Doe <jane@example.com> 1700000000 +0100");
}

TEST_P(ApplyPatchTest, MessageWithoutDateTakesTheCommitterTime) {
  writeWork("f", "A\nb\nc\nd\ne\nf\n");
  commitWork("Undated", "Ann <ann@example.com>", "1500000000 +0530");
  std::string mailbox = formatPatches(base_);
  const size_t date = mailbox.find("\nDate: ");
  ASSERT_NE(date, std::string::npos);
  // Erases from the newline before Date: up to, but not including, the one that ends it. The
  // header vanishes without leaving a blank line, which would end the mail's headers early.
  mailbox.erase(date, mailbox.find('\n', date + 1) - date);
  Result<UserApplyPatchResponse> got = applyPatch(header(), mailbox);
  ASSERT_TRUE(got) << got.error().Message();
  // The author's date is now the request's time in the user's zone, while the name still comes
  // from the mail.
  EXPECT_EQ(rgit({"log", "-1", "--format=%an %ad|%B", "--date=raw", "main"}), "Ann 1700000000 +0100|Undated");
}

// The first patch applies, the second touches a line that main has changed too, and the third is
// never reached. The whole call must fail, with nothing kept from the first patch either.
TEST_P(ApplyPatchTest, SecondOfThreeConflicts) {
  writeWork("f", "A\nb\nc\nd\ne\nf\n");
  commitWork("One", "Ann <ann@example.com>", "1500000000 +0000");
  writeWork("f", "A\nb\nc\nd\ne\nF\n");
  commitWork("Two", "Ann <ann@example.com>", "1500000000 +0000");
  writeWork("h", "h\n");
  commitWork("Three", "Ann <ann@example.com>", "1500000000 +0000");
  const std::string mailbox = formatPatches(base_);
  // main changes the line the second patch changes.
  seed("main", "M 100644 inline f\ndata 17\na\nb\nc\nd\ne\nother\n", base_);
  // Taken after main was reseeded, so that the later comparison covers only what the call does.
  const std::string refsBefore = refs(), objectsBefore = objects();

  Result<UserApplyPatchResponse> got = applyPatch(header(), mailbox);
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(got.error()), "Patch failed at 0002 Two: merge: there are conflicting files");
  EXPECT_EQ(refs(), refsBefore);
  EXPECT_EQ(objects(), objectsBefore);
}

TEST_P(ApplyPatchTest, ThreeWayFallback) {
  writeWork("f", "A\nb\nc\nd\ne\nf\n");
  commitWork("Change a", "Ann <ann@example.com>", "1500000000 +0000");
  const std::string mailbox = formatPatches(base_);
  // main renamed the file the patch changes: the patch no longer applies
  // to the tree, but its change merges onto the renamed file.
  seed("main", "R f g\nM 100644 inline other\ndata 2\no\n", base_);
  Result<UserApplyPatchResponse> got = applyPatch(header(), mailbox);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rgit({"ls-tree", "--name-only", "main"}), "g\nother");
  // Line a became A in the renamed file and the other lines are untouched, so the patch's change
  // followed the rename.
  EXPECT_EQ(rgit({"cat-file", "-p", "main:g"}), "A\nb\nc\nd\ne\nf");
}

TEST_P(ApplyPatchTest, EmptyMailboxAndMissingBranch) {
  // With no patches the branch is updated to the commit it already has, and the call succeeds.
  Result<UserApplyPatchResponse> same = applyPatch(header(), "");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->branch_update().commit_id(), base_);
  EXPECT_FALSE(same->branch_update().branch_created());

  // A missing branch starts at the default branch.
  writeWork("f", "A\nb\nc\nd\ne\nf\n");
  commitWork("One", "Ann <ann@example.com>", "1500000000 +0000");
  Result<UserApplyPatchResponse> created = applyPatch(header("topic"), formatPatches(base_));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(created->branch_update().branch_created());
  // The parent of topic is base_, so exactly one commit was added, and main did not move.
  EXPECT_EQ(rgit({"rev-parse", "topic^"}), base_);
  EXPECT_EQ(rgit({"rev-parse", "main"}), base_);

  // Without a default branch there is nothing to start from.
  rgit({"symbolic-ref", "HEAD", "refs/heads/none"});
  rgit({"update-ref", "-d", "refs/heads/main"});
  rgit({"update-ref", "-d", "refs/heads/topic"});
  Result<UserApplyPatchResponse> none = applyPatch(header("other"), "");
  ASSERT_FALSE(none);
  // "no default branch" is created without a code, so it gets the server's default, Internal.
  EXPECT_EQ(codeOf(none.error()), codes::Internal);
  EXPECT_EQ(messageOf(none.error()), "no default branch");
}

TEST_P(ApplyPatchTest, MalformedMessageFailsBeforeAnyCommit) {
  for (int i = 1; i <= 5; i++) {
    writeWork("f" + std::to_string(i), "x\n");
    commitWork("Patch " + std::to_string(i), "Ann <ann@example.com>", "1500000000 +0000");
  }
  std::string mailbox = formatPatches(base_);
  // The third message loses its author.
  size_t from = 0;
  // Stops at the author line of the third message. The line that opens each mail in the mailbox
  // also begins with From, but has no colon after it and does not match.
  for (int i = 0; i < 3; i++) from = mailbox.find("\nFrom: ", from + 1);
  mailbox.erase(from, mailbox.find('\n', from + 1) - from);
  const std::string objectsBefore = objects();

  Result<UserApplyPatchResponse> got = applyPatch(header(), mailbox);
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), codes::Internal);
  // Each layer adds its prefix, from the mailbox down to the header parser, and the patch number
  // counts from 1.
  EXPECT_EQ(messageOf(got.error()), "parsing mailbox: extracting patch 3: parsing headers: mail is missing metadata");
  EXPECT_EQ(rgit({"rev-parse", "main"}), base_);
  // Messages 1 and 2 are valid, yet no object was written for them, because parsing finishes
  // before the first commit is made.
  EXPECT_EQ(objects(), objectsBefore);
}

TEST_P(ApplyPatchTest, HookRefusalLeavesNoObjects) {
  // The hook writes to both outputs, so the test can check that each ends up in its own field of
  // the error detail.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo out; echo 'no patches' >&2; exit 1");
  writeWork("f", "A\nb\nc\nd\ne\nf\n");
  commitWork("One", "Ann <ann@example.com>", "1500000000 +0000");
  const std::string objectsBefore = objects();
  Result<UserApplyPatchResponse> got = applyPatch(header(), formatPatches(base_));
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), codes::PermissionDenied);
  EXPECT_EQ(messageOf(got.error()), "denied by custom hooks");
  auto detail = detailOf<UserApplyPatchError>(got.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->custom_hook().hook_type(), CustomHookError::HOOK_TYPE_PRERECEIVE);
  EXPECT_EQ(detail->custom_hook().stdout(), "out\n");
  EXPECT_EQ(detail->custom_hook().stderr(), "no patches\n");
  EXPECT_EQ(rgit({"rev-parse", "main"}), base_);
  // The commit already existed when the hook ran, so unchanged objects show that it was dropped
  // along with the refusal.
  EXPECT_EQ(objects(), objectsBefore);
}

TEST_P(ApplyPatchTest, VotesOnTheReferenceUpdate) {
  writeWork("f", "A\nb\nc\nd\ne\nf\n");
  commitWork("One", "Ann <ann@example.com>", "1500000000 +0000");
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  // The context carries the transaction, and the call goes over the session's connection;
  // applyPatch is given both.
  const Context ctx = inTransaction();
  Result<UserApplyPatchResponse> got = applyPatch(header(), formatPatches(base_), &ctx, session->conn());
  ASSERT_TRUE(got) << got.error().Message();
  // The vote covers one update line: old ID, new ID, reference name and a newline. The new ID is
  // known only from the response, so the vote is computed after the call.
  const voting::Vote update =
      voting::VoteFromData(base_ + " " + got->branch_update().commit_id() + " refs/heads/main\n");
  EXPECT_THAT(router->Votes(), ElementsAreArray(hookedUpdateVotes(update)));
  (void)session->Close();
}

// Runs each refused value against the same branch, then shows that the same mailbox goes through
// with the right one.
TEST_P(ApplyPatchTest, ExpectedOldObjectID) {
  writeWork("f", "A\nb\nc\nd\ne\nf\n");
  commitWork("One", "Ann <ann@example.com>", "1500000000 +0000");
  const std::string mailbox = formatPatches(base_);
  std::string upper = base_;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // The second value has the length of the other hash format: a 40-digit ID is padded with 24
  // zeros to 64, a 64-digit one is cut to 40. The third has the right length but names no object.
  const struct {
    std::string expected;
    std::string message;
  } refused[] = {
      {upper, "expected old object id not expected SHA format: "},
      {base_.substr(0, 40) + (base_.size() == 40 ? std::string(24, '0') : ""),
       "expected old object id not expected SHA format: "},
      {std::string(base_.size() - 1, '1') + "2", "expected old object cannot be resolved: "},
      // The zero ID demands that the branch does not exist.
      {zero(), "update reference: "},
  };
  for (const auto& c : refused) {
    UserApplyPatchRequest::Header h = header();
    h.set_expected_old_oid(c.expected);
    Result<UserApplyPatchResponse> got = applyPatch(h, mailbox);
    ASSERT_FALSE(got) << c.expected;
    EXPECT_THAT(messageOf(got.error()), StartsWith(c.message)) << c.expected;
    // Checked in each round, because the next case and the final success need main to be still at
    // base_.
    EXPECT_EQ(rgit({"rev-parse", "main"}), base_);
  }
  UserApplyPatchRequest::Header h = header();
  h.set_expected_old_oid(base_);
  Result<UserApplyPatchResponse> got = applyPatch(h, mailbox);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "main^"}), base_);
}

TEST_P(ApplyPatchTest, BadHeaders) {
  UserApplyPatchRequest::Header noUser = header();
  noUser.clear_user();
  // Each header lacks one required field. The mailbox is empty, so only the header can cause the
  // refusal.
  const struct {
    UserApplyPatchRequest::Header header;
    std::string message;
  } cases[] = {
      {noUser, "missing User"},
      {header(""), "missing Branch"},
  };
  for (const auto& c : cases) {
    Result<UserApplyPatchResponse> got = applyPatch(c.header, "");
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_EQ(messageOf(got.error()), c.message);
  }

  // Opens the stream directly, as applyPatch would send a header first.
  auto stream = client_->UserApplyPatch(callContext());
  ASSERT_TRUE(stream);
  UserApplyPatchRequest patches;
  patches.set_patches("From x");
  (void)stream->Send(patches);
  // The refusal is read here, whatever became of the Send, whose result is ignored.
  Result<UserApplyPatchResponse> noHeader = stream->CloseAndRecv();
  ASSERT_FALSE(noHeader);
  EXPECT_EQ(codeOf(noHeader.error()), codes::InvalidArgument);
  EXPECT_EQ(messageOf(noHeader.error()), "empty UserApplyPatch_Header");
}

}  // namespace
}  // namespace ostrel::operations
