/*
 * Drives the transaction code end to end: a fake router calls the server under test, whose handler
 * performs a small operation and votes back over the same session. The harness supplies the
 * server, its PoolManager and the captured log, while each Router records the votes it receives
 * and can be told how to answer. Tests then compare three things: the text the call returned, the
 * votes in order, and what is left on disk. The last test calls the voting helpers directly, with
 * contexts that hold no transaction or a malformed one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <filesystem>

#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::transaction {
namespace {

using transactiontest::Router;
using transactiontest::VoteOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kZeroOID[] = "0000000000000000000000000000000000000000";

// What the server under test does for a call: "config <content>" rewrites
// the repository's config through CommitLockedFile, "ref <name> <oid>"
// creates a reference with votes around Git's update-ref, "stop" stops the
// transaction. It answers the error text (after "aborted: " or "stopped: "
// when the error is one of those) or "ok".
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.Join("repo.git");
    ASSERT_FALSE(testhelper::InitBareRepo(repo_));
  }

  std::string Handle(const Context& ctx, const std::string& text) {
    Error err;
    if (text.starts_with("config ")) {
      err = RewriteConfig(ctx, text.substr(7));
    } else if (text.starts_with("ref ")) {
      err = CreateReference(ctx, text.substr(4));
    } else if (text == "stop") {
      err = RunOnContext(ctx, [&](const txinfo::Transaction& tx) { return manager().Stop(ctx, tx); });
    }
    if (!err) return "ok";
    const char* kind = Is(err, ErrTransactionAborted) ? "aborted: " : Is(err, ErrTransactionStopped) ? "stopped: " : "";
    return kind + err.Message();
  }

  Error RewriteConfig(const Context& ctx, const std::string& content) {
    auto writer = safe::NewLockingFileWriter(repo_ + "/config");
    if (!writer) return writer.error();
    if (Error err = (*writer)->Write(content)) return err;
    // The result is kept before Close, which runs whatever the outcome: a failed commit can leave
    // its lock file behind, and closing the writer removes it.
    const Error err = CommitLockedFile(ctx, manager(), **writer);
    (void)(*writer)->Close();
    return err;
  }

  Error CreateReference(const Context& ctx, const std::string& update) {
    const size_t space = update.find(' ');
    const std::string ref = update.substr(0, space);
    const std::string oid = update.substr(space + 1);
    // Old id, new id and reference name on one line. The same vote is cast in both phases, so the
    // router sees one hash before and after the update.
    const voting::Vote vote = voting::VoteFromData(std::string(kZeroOID) + " " + oid + " " + ref + "\n");
    // A refusal here returns before Git runs, so the reference is not created.
    if (Error err = VoteOnContext(ctx, manager(), vote, voting::Phase::Prepared)) return err;
    // The last argument is the old value Git must find; all zeros demands that the reference does
    // not exist yet.
    auto updated = testhelper::Run({testhelper::GitPath(), "-C", repo_, "update-ref", ref, oid, kZeroOID});
    if (!updated) return updated.error();
    // Git has already written the reference by now: an error from this vote is reported, but
    // nothing is rolled back.
    return VoteOnContext(ctx, manager(), vote, voting::Phase::Committed);
  }

  PoolManager& manager() { return *harness_.manager(); }
  std::string Config() const { return testhelper::ReadFile(repo_ + "/config"); }
  std::shared_ptr<rpc::ClientConn> DialRouter(std::shared_ptr<Router> router) {
    return harness_.DialRouter(std::move(router));
  }
  std::string Call(const std::shared_ptr<rpc::ClientConn>& conn, const std::string& text, uint64_t id,
                   const std::string& node = "gamma") {
    return harness_.Call(conn, text, id, node);
  }

  testhelper::TempDir dir_;
  std::string repo_;
  // Declared last and so destroyed first, before the directory and path that its callback reaches
  // through this.
  transactiontest::Harness harness_{[this](const Context& ctx, const std::string& text) { return Handle(ctx, text); }};
};

TEST_F(TransactionTest, VotesGoBackToTheRouterOfTheCall) {
  auto alpha = std::make_shared<Router>("alpha");
  auto beta = std::make_shared<Router>("beta");
  auto alpha_conn = DialRouter(alpha);
  auto beta_conn = DialRouter(beta);

  // Makes a commit without parents from Git's well-known empty tree, so the references have
  // something to point at. The identity is passed with -c so that the test does not depend on the
  // user's Git configuration.
  auto oid = testhelper::Run({testhelper::GitPath(), "-C", repo_, "-c", "user.name=u", "-c", "user.email=u@example.com",
                               "commit-tree", "-m", "m", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"});
  ASSERT_TRUE(oid) << oid.error().Message();
  // Git ends its output with a newline; the first 40 characters are the id alone.
  const std::string commit = oid->substr(0, 40);
  EXPECT_EQ(Call(alpha_conn, "ref refs/heads/a " + commit, 5), "ok");
  EXPECT_EQ(Call(beta_conn, "ref refs/heads/b " + commit, 6, "delta"), "ok");

  const voting::Vote a = voting::VoteFromData(std::string(kZeroOID) + " " + commit + " refs/heads/a\n");
  const voting::Vote b = voting::VoteFromData(std::string(kZeroOID) + " " + commit + " refs/heads/b\n");
  // The two calls differ in router, id, node and reference, so a vote sent over the wrong
  // connection would show up in either list.
  EXPECT_THAT(alpha->Votes(), ElementsAre(VoteOf("alpha", 5, "gamma", a, VoteTransactionRequest::PREPARED_PHASE),
                                          VoteOf("alpha", 5, "gamma", a, VoteTransactionRequest::COMMITTED_PHASE)));
  EXPECT_THAT(beta->Votes(), ElementsAre(VoteOf("beta", 6, "delta", b, VoteTransactionRequest::PREPARED_PHASE),
                                         VoteOf("beta", 6, "delta", b, VoteTransactionRequest::COMMITTED_PHASE)));
  auto refs = testhelper::Run({testhelper::GitPath(), "-C", repo_, "for-each-ref", "--format=%(refname)"});
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, "refs/heads/a\nrefs/heads/b\n");

  // One observation per vote.
  const auto families = harness_.manager()->Collect();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "ostrel_hook_transaction_voting_delay_seconds");
  // Two references with a prepared and a committed vote each make 4; both routers share the one
  // histogram.
  EXPECT_EQ(families[0].metric.at(0).histogram.sample_count, 4u);
  EXPECT_EQ(families[0].metric.at(0).histogram.bucket.size(), 3u);  // 0.5, 1 and +Inf
}

TEST_F(TransactionTest, CommitLockedFileVotesAroundTheReplacement) {
  auto router = std::make_shared<Router>("r");
  auto conn = DialRouter(router);
  const std::string content = "[core]\n\tbare = true\n\trepositoryformatversion = 0\n";
  ASSERT_EQ(Call(conn, "config " + content, 9), "ok");
  EXPECT_EQ(Config(), content);
  // The prepared and committed votes hash the new content, while the preparing vote hashes a fixed
  // text.
  const voting::Vote staged = voting::VoteFromData(content);
  EXPECT_THAT(router->Votes(),
              ElementsAre(VoteOf("r", 9, "gamma", voting::VoteFromData("preparing commit locked file"),
                                 VoteTransactionRequest::PREPARING_PHASE),
                          VoteOf("r", 9, "gamma", staged, VoteTransactionRequest::PREPARED_PHASE),
                          VoteOf("r", 9, "gamma", staged, VoteTransactionRequest::COMMITTED_PHASE)));
  EXPECT_THAT(harness_.LogText(), IsEmpty());
}

TEST_F(TransactionTest, RouterDecisions) {
  auto router = std::make_shared<Router>("r");
  auto conn = DialRouter(router);
  const std::string before = Config();
  const auto lock = repo_ + "/config.lock";

  // The router decides at the prepared vote; the file keeps its content, no
  // committed vote follows and the lock is gone once the writer is closed.
  const std::pair<int, std::string> cases[] = {
      {1, "aborted: voting on locked file: preimage vote at prepared phase: transaction was aborted"},
      {2, "stopped: voting on locked file: preimage vote at prepared phase: transaction was stopped"},
      {3, "voting on locked file: preimage vote at prepared phase: invalid transaction state"},
      {-1, "voting on locked file: preimage vote at prepared phase: rpc error: code = Unavailable desc = no quorum"},
  };
  for (const auto& [state, want] : cases) {
    router->decide = [state](const VoteTransactionRequest& req) {
      // The chosen answer applies to the prepared vote only; 0 lets the preparing vote through. 1
      // and 2 are abort and stop, 3 is a state the manager does not know, and -1 makes the call
      // itself fail.
      return req.phase() == VoteTransactionRequest::PREPARED_PHASE ? state : 0;
    };
    EXPECT_EQ(Call(conn, "config [core]\n", 1), want);
    EXPECT_EQ(Config(), before);
    EXPECT_FALSE(std::filesystem::exists(lock));
    // Preparing and prepared: a third vote would mean that the commit went on after the refusal.
    ASSERT_EQ(router->Votes().size(), 2u);
    EXPECT_EQ(router->Votes().back().phase, VoteTransactionRequest::PREPARED_PHASE);
    // The router is shared by all rows, so its list must be emptied for the count of 2 to hold in
    // the next one.
    router->ClearVotes();
  }
  EXPECT_THAT(harness_.LogText(), HasSubstr(R"("level":"error","msg":"transaction was aborted")"));
  EXPECT_THAT(harness_.LogText(), HasSubstr(R"("level":"error","msg":"transaction was stopped")"));
  EXPECT_THAT(harness_.LogText(), HasSubstr(R"("transaction.id":1)"));
  EXPECT_THAT(harness_.LogText(), HasSubstr(R"("error":"rpc error: code = Unavailable desc = no quorum","level":"error","msg":"vote failed")"));
}

TEST_F(TransactionTest, Stop) {
  auto router = std::make_shared<Router>("r");
  auto conn = DialRouter(router);
  EXPECT_EQ(Call(conn, "stop", 4), "ok");
  EXPECT_THAT(router->stops, ElementsAre(4u));

  // A failure is logged without its text and comes back unchanged.
  router->refuse_stop = true;
  // The text has no "stopped: " in front: a refused request to stop is a plain call error, not
  // ErrTransactionStopped.
  EXPECT_EQ(Call(conn, "stop", 8), "rpc error: code = FailedPrecondition desc = cannot stop");
  EXPECT_THAT(harness_.LogText(), HasSubstr(R"("msg":"stopping transaction failed")"));
  EXPECT_THAT(harness_.LogText(), HasSubstr(R"("transaction.id":8,"transaction.voter":"gamma")"));
  EXPECT_THAT(harness_.LogText(), ::testing::Not(HasSubstr("cannot stop")));
}

TEST_F(TransactionTest, PlainConnectionsHaveNoRouterToVoteWith) {
  // Dialed without a Router, so no backchannel is registered for this peer. The first vote, at the
  // preparing phase, already fails on the lookup and the config is not replaced.
  auto conn = rpc::ClientConn::Dial(harness_.Address());
  ASSERT_TRUE(conn);
  const std::string before = Config();
  EXPECT_EQ(Call(*conn, "config [core]\n", 3),
            "voting on locked file: preimage vote at preparing phase: get backchannel: no backchannel for peer 0");
  EXPECT_EQ(Config(), before);
}

TEST_F(TransactionTest, WithoutATransaction) {
  int calls = 0;
  // Without a transaction in the context the function is not called at all, and that counts as
  // success.
  EXPECT_FALSE(RunOnContext(Context(), [&](const txinfo::Transaction&) {
    ++calls;
    return Error();
  }));
  EXPECT_EQ(calls, 0);

  // Lock and commit only: nobody to vote with, and nobody asked.
  auto writer = safe::NewLockingFileWriter(repo_ + "/config");
  ASSERT_TRUE(writer);
  ASSERT_FALSE((*writer)->Write("[core]\n"));
  EXPECT_FALSE(CommitLockedFile(Context(), manager(), **writer));
  EXPECT_EQ(Config(), "[core]\n");
  EXPECT_FALSE(VoteOnContext(Context(), manager(), voting::Vote(), voting::Phase::Committed));

  // A malformed transaction fails after the lock was taken.
  const Context garbage = metadata::NewIncomingContext(Context(), metadata::MD::Pairs({txinfo::kTransactionKey, "%"}));
  auto second = safe::NewLockingFileWriter(repo_ + "/config");
  ASSERT_TRUE(second);
  ASSERT_FALSE((*second)->Write("[other]\n"));
  const Error err = CommitLockedFile(garbage, manager(), **second);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("voting on locked file: from serialized: "));
  // The failed commit leaves its lock in place, and it is Close that removes it. The config still
  // holds "[core]\n" from the first commit, not the staged "[other]\n".
  EXPECT_TRUE(std::filesystem::exists(repo_ + "/config.lock"));
  EXPECT_FALSE((*second)->Close());
  EXPECT_FALSE(std::filesystem::exists(repo_ + "/config.lock"));
  EXPECT_EQ(Config(), "[core]\n");

  // A held lock: no vote, nothing changes.
  testhelper::TempDir other;
  const std::string target = other.Write("f", "old");
  auto third = safe::NewLockingFileWriter(target);
  ASSERT_TRUE(third);
  // The lock file appears after the writer was created, yet the commit fails on it: the lock is
  // taken at commit time, not when the writer is opened.
  other.Write("f.lock", "");
  EXPECT_EQ(CommitLockedFile(Context(), manager(), **third).Message(), "locking file: file already locked");
}

}  // namespace
}  // namespace ostrel::transaction
