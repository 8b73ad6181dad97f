// UserSquash through the operation service's client over a running server,
// with a router stand-in reached over a backchannel session counting the
// votes on the new commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/ostrel/service/operations/testserver_test.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {
namespace {

class SquashTest : public optest::OperationsTest {
 protected:
  // The base SetUp comes first because seed needs the repository it prepares. On main, c1_, c2_
  // and c3_ follow one another; x1_ forks from c1_, and o1_ has no parent. The contents are
  // fast-import commands in which "data 2" counts bytes, so "a\n" is a letter and its line feed.
  void SetUp() override {
    OperationsTest::SetUp();
    c1_ = seed("main", "M 100644 inline a\ndata 2\na\n");
    c2_ = seed("main", "M 100644 inline b\ndata 2\nb\n", c1_);
    // Changes a, drops b and adds c, so the range from c1_ to c3_ holds a file that comes and
    // goes: b must not appear in the squashed tree.
    c3_ = seed("main", "M 100644 inline a\ndata 2\nm\nD b\nM 100644 inline c\ndata 2\nc\n", c2_);
    x1_ = seed("conflict", "M 100644 inline a\ndata 2\nx\nM 100644 inline b\ndata 2\ny\n", c1_);
    o1_ = seed("orphan", "M 100644 inline o\ndata 2\no\n");
    author_.set_name("Ann");
    author_.set_email("ann@example.com");
    // A zone other than the committer's, so that a test can tell whether each signature kept its
    // own offset.
    author_.set_timezone("America/New_York");
  }

  // With the timestamp fixed, two requests for the same range and message give the same commit ID.
  // Tests that need a commit of their own have to vary the range or the message.
  UserSquashRequest request(const std::string& start, const std::string& end,
                            const std::string& message = "squashed") const {
    UserSquashRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    *req.mutable_author() = author_;
    req.set_start_sha(start);
    req.set_end_sha(end);
    req.set_commit_message(message);
    req.mutable_timestamp()->set_seconds(1700000000);
    return req;
  }

  // The commit object as stored, final line feeds included.
  std::string rawCommit(const std::string& oid) {
    return testhelper::Run({testhelper::GitPath(), "-C", repoPath_, "cat-file", "commit", oid}).value_or("");
  }

  // The commits of the object store.
  std::set<std::string> commits() {
    std::set<std::string> out;
    std::string all = objects();
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      // A last line without a line feed runs to the end of the text; start then lands past the end
      // and the loop stops.
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      // The leading space ties the match to the type column that follows the ID, and the cut at
      // the first space keeps the ID alone.
      if (line.ends_with(" commit")) out.insert(line.substr(0, line.find(' ')));
      start = end + 1;
    }
    return out;
  }

  ::ostrel::User author_;
  std::string c1_, c2_, c3_, x1_, o1_;
};

INSTANTIATE_TEST_SUITE_P(Builds, SquashTest, optest::Builds(), optest::paramName);

TEST_P(SquashTest, SquashesAndVotesInPhaseOrder) {
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  // The call has to travel over the session's own connection, as that is how the server reaches
  // the router to vote.
  const OperationServiceClient routed(session->conn());
  const std::string refsBefore = refs();

  const Context ctx = inTransaction();
  Result<UserSquashResponse> got = routed.UserSquash(ctx, request(c1_, c3_));
  ASSERT_TRUE(got) << got.error().Message();
  const std::string squashed = got->squash_sha();
  EXPECT_TRUE(hasObject(squashed));
  // One parent, the end's tree, the author's zone on the same instant, and
  // a final line feed added to the message.
  EXPECT_EQ(rgit({"rev-parse", squashed + "^{tree}"}), rgit({"rev-parse", c3_ + "^{tree}"}));
  // Comparing the whole object also catches a second parent or an extra header. Both signatures
  // carry 1700000000, written as -0500 for New York in November and as +0100 for the committer.
  EXPECT_EQ(rawCommit(squashed), "tree " + rgit({"rev-parse", c3_ + "^{tree}"}) + "\nparent " + c1_ +
                                    "\nauthor Ann <ann@example.com> 1700000000 -0500\n"
                                    "committer Jane Doe <jane@example.com> 1700000000 +0100\n\nsquashed\n");
  const voting::Vote vote = voting::VoteFromData(squashed);
  // ElementsAre fixes number and order, so a skipped, repeated or swapped phase fails. The
  // expected vote is computed from the returned ID, which ties the votes to the commit the client
  // was given.
  EXPECT_THAT(router->Votes(), ElementsAre(transactiontest::VoteOf("r", 7, "gamma", vote, Phase::PREPARING_PHASE),
                                           transactiontest::VoteOf("r", 7, "gamma", vote, Phase::PREPARED_PHASE),
                                           transactiontest::VoteOf("r", 7, "gamma", vote, Phase::COMMITTED_PHASE)));
  EXPECT_EQ(refs(), refsBefore);

  // Outside a transaction nothing is voted on, and the commit is written.
  router->ClearVotes();
  // The session is still open and the router could be asked; only the context differs, so the lack
  // of votes comes from the missing transaction.
  Result<UserSquashResponse> alone = routed.UserSquash(callContext(), request(c1_, c2_));
  ASSERT_TRUE(alone) << alone.error().Message();
  EXPECT_TRUE(hasObject(alone->squash_sha()));
  EXPECT_THAT(router->Votes(), IsEmpty());
  (void)session->Close();
}

TEST_P(SquashTest, Ranges) {
  // Each row names the tree and message body expected. In the first, "main~1" is c2_ again,
  // because main ends at c3_. In the second, the two sides share no ancestor, so the result holds
  // the files of both: a and c from c3_, o from o1_.
  struct {
    const char* name;
    std::string start, end, message;
    std::vector<std::string> tree;
    std::string body;
  } cases[] = {
      // The merge changes nothing, and a commit is still written.
      {"equal start and end", c2_, "main~1", "same\n", {"100644 blob a", "100644 blob b"}, "same\n"},
      {"unrelated histories", c3_, o1_, "joined", {"100644 blob a", "100644 blob c", "100644 blob o"}, "joined\n"},
      {"message with line feeds", c1_, c2_, "two\n\n", {"100644 blob a", "100644 blob b"}, "two\n\n"},
  };
  for (const auto& c : cases) {
    Result<UserSquashResponse> got = client_->UserSquash(callContext(), request(c.start, c.end, c.message));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // %P prints all parents separated by spaces, so equality with start shows both which parent it
    // is and that there is just one.
    EXPECT_EQ(rgit({"log", "-1", "--format=%P", got->squash_sha()}), c.start) << c.name;
    EXPECT_EQ(tree(got->squash_sha()), c.tree) << c.name;
    const std::string raw = rawCommit(got->squash_sha());
    // The first blank line ends the headers, and adding 2 skips its two line feeds. For "two\n\n"
    // the search stops there, well before the message's own pair.
    EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), c.body) << c.name;
  }
}

TEST_P(SquashTest, Refusals) {
  // Compared again at the end, to show that none of the refused requests left an object behind,
  // not even the one that got as far as merging.
  const std::string objectsBefore = objects();
  Result<UserSquashResponse> conflict = client_->UserSquash(callContext(), request(c2_, x1_));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(codeOf(conflict.error()), codes::FailedPrecondition);
  EXPECT_THAT(messageOf(conflict.error()), StartsWith("squashing commits: "));
  auto detail = detailOf<UserSquashError>(conflict.error());
  ASSERT_NE(detail, nullptr);
  // Against the common ancestor c1_, file a changed only on the x1_ side and merges cleanly, while
  // b was added on both sides with different content. Only b is therefore reported.
  EXPECT_THAT(detail->rebase_conflict().conflicting_files(), ElementsAre("b"));
  EXPECT_THAT(detail->rebase_conflict().conflicting_commit_ids(), ElementsAre(c2_, x1_));

  // Revisions that name no commit; the detail holds the text as sent.
  const std::string treeOfEnd = c2_ + "^{tree}";
  // The first row's text does resolve by itself, to a tree, and fails only because a commit is
  // demanded of it; "nope" resolves to nothing. Between them the rows cover both ends of the
  // range.
  for (const auto& [start, end, message, revision] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {c1_, treeOfEnd, "resolving end revision: ", treeOfEnd},
           {"nope", c2_, "resolving start revision: ", "nope"},
       }) {
    Result<UserSquashResponse> got = client_->UserSquash(callContext(), request(start, end));
    ASSERT_FALSE(got) << revision;
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_THAT(messageOf(got.error()), StartsWith(message));
    auto resolve = detailOf<UserSquashError>(got.error());
    ASSERT_NE(resolve, nullptr);
    EXPECT_EQ(resolve->resolve_revision().revision(), revision);
  }

  UserSquashRequest noAuthorEmail = request(c1_, c2_);
  noAuthorEmail.mutable_author()->clear_email();
  UserSquashRequest badZone = request(c1_, c2_);
  badZone.mutable_author()->set_timezone("Mars/Olympus");
  // The two requests fail at different depths: the missing email in validation, the unknown zone
  // only when the author's signature is built, after both revisions have resolved. Either way the
  // message arrives without a prefix.
  for (const auto& [req, message] : std::vector<std::pair<UserSquashRequest, std::string>>{
           {noAuthorEmail, "empty author email"}, {badZone, "unknown time zone Mars/Olympus"}}) {
    Result<UserSquashResponse> got = client_->UserSquash(callContext(), req);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_EQ(messageOf(got.error()), message);
  }
  EXPECT_EQ(objects(), objectsBefore);
}

TEST_P(SquashTest, RefusedVotes) {
  struct {
    VoteTransactionRequest::Phase refused;
    std::string message;
    bool written;
  } cases[] = {
      {Phase::PREPARING_PHASE, "preparing vote on squashed commit: ", false},
      {Phase::PREPARED_PHASE, "prepared vote on squashed commit: ", false},
      {Phase::COMMITTED_PHASE, "committing vote on squashed commit: ", true},
  };
  for (const auto& c : cases) {
    // A new router for each case starts with no votes, which the count of three below relies on.
    auto router = std::make_shared<transactiontest::Router>("r");
    // Answers 1, a refusal, for the case's phase and 0 for the others, so the votes before it go
    // through and the failure falls exactly where the case wants it.
    router->decide = [&](const VoteTransactionRequest& req) { return req.phase() == c.refused ? 1 : 0; };
    auto session = dialAsRouter(router);
    ASSERT_TRUE(session);
    const OperationServiceClient routed(session->conn());
    const std::set<std::string> before = commits();

    // Each case squashes a range of its own, so that its commit is new.
    const Context ctx = inTransaction();
    // Range and timestamp are the same in each case; the message alone makes the commit IDs
    // differ.
    Result<UserSquashResponse> got = routed.UserSquash(ctx, request(c1_, c3_, c.message));
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(codeOf(got.error()), codes::Aborted) << c.message;
    // The client is asked to retry; the log keeps which vote failed.
    EXPECT_THAT(serverLogs_->Text(), HasSubstr(c.message));
    std::set<std::string> after = commits();
    // What remains are the commits this call added, whatever earlier cases left in the repository.
    for (const std::string& oid : before) after.erase(oid);
    if (c.written) {
      ASSERT_EQ(after.size(), 1u) << c.message;
      // The blank line before the text places it at the start of the message, which shows that the
      // one new commit is the one this case asked for.
      EXPECT_THAT(rgit({"cat-file", "commit", *after.begin()}), HasSubstr("\n\n" + c.message));
      EXPECT_EQ(router->Votes().size(), 3u);
    } else {
      // The first two refusals come before the quarantine is migrated, so the commit vanishes with
      // it.
      EXPECT_THAT(after, IsEmpty()) << c.message;
    }
    (void)session->Close();
  }
}

}  // namespace
}  // namespace ostrel::operations
