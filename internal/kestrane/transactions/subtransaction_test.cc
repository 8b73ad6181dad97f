/*
 * Checks the voting rules by driving real Subtransaction objects, first from a table of scripted
 * steps and then through refusals, cancel and stop, waiting threads and the hand-over of voters to
 * a following subtransaction. An Error tests true when it is set, so ASSERT_FALSE around a call
 * means that the call succeeded. Weights and thresholds are picked so that a single vote or
 * withdrawal tips the outcome.
 */
#include "internal/kestrane/transactions/subtransaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/kestrane/kestranetest/voters.h"

namespace ostrel::kestrane::transactions {
namespace {

using enum VoteResult;

using kestranetest::kA;
using kestranetest::kB;
using kestranetest::Voters;

// Steps are "name=A" or "name=B" (a vote) and "-name" (a withdrawal).
void Apply(Subtransaction& sub, const std::string& step) {
  if (step[0] == '-') {
    // A failed ASSERT returns from Apply only, so the calling test carries on with its next step;
    // the streamed step shows which one failed.
    ASSERT_FALSE(sub.CancelNodeVoter(step.substr(1))) << step;
    return;
  }
  const std::string node = step.substr(0, step.find('='));
  ASSERT_FALSE(sub.Vote(node, step.back() == 'A' ? kA : kB)) << step;
}

TEST(SubtransactionTest, WeightedDecisions) {
  // Weights are those the coordinator gives: the primary n + 1, each of the
  // n secondaries 1; threshold n + 1 for n <= 1, else (n + 1) + (n + 1) / 2.
  const auto one = Voters({{"p", 1}});
  // By the formula above, one secondary gives the primary 2 and a threshold of 2, so the primary
  // decides alone. Two secondaries give 3 and 3 + 3 / 2 = 4, and four give 5 and 5 + 5 / 2 = 7, so
  // the primary then needs one or two of them.
  const auto two = Voters({{"p", 2}, {"s", 1}});
  const auto three = Voters({{"p", 3}, {"s1", 1}, {"s2", 1}});
  const auto five = Voters({{"p", 5}, {"s1", 1}, {"s2", 1}, {"s3", 1}, {"s4", 1}});
  struct Case {
    std::string name;
    std::vector<Voter> voters;
    uint32_t threshold;
    std::vector<std::string> steps;
    bool done;
    std::map<std::string, VoteResult> want;
  };
  // Two rows worth tracing: in the one that withdraws a cast vote, A goes 1, 0, 3 and B gets 1,
  // leaving 3 + 0 < 4, so the primary fails. In the one where four secondaries vote B, B has 4 and
  // the primary's 5 is outstanding; 9 is not below 7, so nothing is decided.
  const std::vector<Case> cases = {
      {"single voter commits at once", one, 1, {"p=A"}, true, {{"p", VoteCommitted}}},
      {"primary alone commits 2/1", two, 2, {"p=A"}, true, {{"p", VoteCommitted}, {"s", VoteUndecided}}},
      {"late equal vote commits", two, 2, {"p=A", "s=A"}, true, {{"p", VoteCommitted}, {"s", VoteCommitted}}},
      {"late different vote fails", two, 2, {"p=A", "s=B"}, true, {{"p", VoteCommitted}, {"s", VoteFailed}}},
      {"secondary minority is not enough", two, 2, {"s=A"}, false, {{"p", VoteUndecided}, {"s", VoteUndecided}}},
      {"3/1/1 primary and one secondary commit",
       three,
       4,
       {"p=A", "s1=A"},
       true,
       {{"p", VoteCommitted}, {"s1", VoteCommitted}, {"s2", VoteUndecided}}},
      {"3/1/1 late dissent fails alone",
       three,
       4,
       {"p=A", "s1=A", "s2=B"},
       true,
       {{"p", VoteCommitted}, {"s1", VoteCommitted}, {"s2", VoteFailed}}},
      {"3/1/1 split stays open while weight is outstanding",
       three,
       4,
       {"p=A", "s1=B"},
       false,
       {{"p", VoteUndecided}, {"s1", VoteUndecided}, {"s2", VoteUndecided}}},
      {"3/1/1 second dissent fails everybody",
       three,
       4,
       {"p=A", "s1=B", "s2=B"},
       true,
       {{"p", VoteFailed}, {"s1", VoteFailed}, {"s2", VoteFailed}}},
      {"3/1/1 one withdrawal keeps it open",
       three,
       4,
       {"p=A", "-s1"},
       false,
       {{"p", VoteUndecided}, {"s1", VoteCanceled}, {"s2", VoteUndecided}}},
      {"3/1/1 two withdrawals fail the primary",
       three,
       4,
       {"p=A", "-s1", "-s2"},
       true,
       {{"p", VoteFailed}, {"s1", VoteCanceled}, {"s2", VoteCanceled}}},
      {"3/1/1 withdrawing a cast vote removes its weight",
       three,
       4,
       {"s1=A", "-s1", "p=A", "s2=B"},
       true,
       {{"p", VoteFailed}, {"s1", VoteCanceled}, {"s2", VoteFailed}}},
      {"5/1/1/1/1 reaches seven",
       five,
       7,
       {"p=A", "s1=A", "s2=A", "s3=B"},
       true,
       {{"p", VoteCommitted},
        {"s1", VoteCommitted},
        {"s2", VoteCommitted},
        {"s3", VoteFailed},
        {"s4", VoteUndecided}}},
      {"5/1/1/1/1 fails once seven is out of reach",
       five,
       7,
       {"p=A", "s1=B", "s2=B", "s3=B"},
       true,
       {{"p", VoteFailed}, {"s1", VoteFailed}, {"s2", VoteFailed}, {"s3", VoteFailed}, {"s4", VoteUndecided}}},
      {"5/1/1/1/1 secondaries outvoting each other cannot win",
       five,
       7,
       {"s1=B", "s2=B", "s3=B", "s4=B"},
       false,
       {{"p", VoteUndecided},
        {"s1", VoteUndecided},
        {"s2", VoteUndecided},
        {"s3", VoteUndecided},
        {"s4", VoteUndecided}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subtransaction sub(c.voters, c.threshold);
    for (const std::string& step : c.steps) Apply(sub, step);
    EXPECT_EQ(sub.IsDone(), c.done);
    // Comparing the whole map also catches a voter whose result changed when it should have been
    // left alone.
    EXPECT_EQ(sub.State(), c.want);
  }
}

TEST(SubtransactionTest, Refusals) {
  Subtransaction sub(Voters({{"p", 2}, {"s", 1}, {"t", 1}}), 3);
  ASSERT_FALSE(sub.Vote("p", kA));
  // Repeating the same value is refused as well. Vote finds the earlier vote before it reaches
  // UpdateVoterState, so the message has no "updating state" prefix.
  EXPECT_EQ(sub.Vote("p", kA).Message(), "node already cast a vote: \"p\"");
  EXPECT_EQ(sub.Vote("x", kA).Message(), "invalid node for transaction: \"x\"");
  EXPECT_EQ(sub.CancelNodeVoter("x").Message(), "invalid node for subtransaction: \"x\"");
  EXPECT_EQ(sub.GetResult("x").first, VoteCanceled);
  EXPECT_EQ(sub.GetResult("x").second.Message(), "invalid node for transaction: \"x\"");
  EXPECT_EQ(sub.GetVote("x").error().Message(), "invalid node for transaction: \"x\"");
  EXPECT_EQ(*sub.GetVote("p"), kA);
  EXPECT_FALSE(sub.GetVote("s")->has_value());

  // A has 2 and s can still add 1. As 2 + 1 is not below the threshold of 3, this withdrawal
  // leaves the subtransaction open for the vote of s below.
  ASSERT_FALSE(sub.CancelNodeVoter("t"));
  // t never voted, so it passes the check for an earlier vote and is refused for its canceled
  // result instead.
  const Error canceled = sub.Vote("t", kA);
  EXPECT_TRUE(Is(canceled, ErrTransactionCanceled));
  EXPECT_EQ(canceled.Message(), "updating state of node \"t\": transaction has been canceled");

  ASSERT_FALSE(sub.Vote("s", kA));
  ASSERT_TRUE(sub.IsDone());
  // The vote of s brought A to 3 and committed p, and a committed voter can no longer withdraw.
  EXPECT_EQ(sub.CancelNodeVoter("p").Message(), "cancel vote: cannot change committed vote");
}

TEST(SubtransactionTest, WithdrawingAfterTheDecisionIsRefused) {
  Subtransaction sub(Voters({{"p", 2}, {"s", 1}}), 2);
  // Weight 2 meets the threshold of 2 at once, leaving s silent and undecided in a finished
  // subtransaction.
  ASSERT_FALSE(sub.Vote("p", kA));
  EXPECT_EQ(sub.CancelNodeVoter("s").Message(), "cancel vote: subtransaction was already finished");
  EXPECT_EQ(sub.GetResult("s").first, VoteUndecided);
}

TEST(SubtransactionTest, CollectedOutcomes) {
  Subtransaction sub(Voters({{"p", 2}, {"s", 1}, {"t", 1}}), 3);
  ASSERT_FALSE(sub.Vote("p", kA));
  ASSERT_FALSE(sub.Vote("s", kA));
  // A already holds 2 + 1 = 3, so this vote arrives after the decision and fails by itself. The
  // message below therefore counts 1, the weight behind B.
  ASSERT_FALSE(sub.Vote("t", kB));
  const Context ctx;
  EXPECT_FALSE(sub.CollectVotes(ctx, "p"));
  const Error failed = sub.CollectVotes(ctx, "t");
  EXPECT_TRUE(Is(failed, ErrTransactionFailed));
  EXPECT_EQ(failed.Message(), "transaction did not reach quorum: got 1/3 votes for " + kB.String());
  EXPECT_EQ(sub.CollectVotes(ctx, "x").Message(), "invalid node for transaction: \"x\"");

  // A decided subtransaction leaves a silent voter undecided.
  Subtransaction quiet(Voters({{"p", 2}, {"s", 1}}), 2);
  ASSERT_FALSE(quiet.Vote("p", kA));
  EXPECT_EQ(quiet.CollectVotes(ctx, "s").Message(), "voter is in undecided state: \"s\"");
}

TEST(SubtransactionTest, CancelAndStopKeepDecidedVoters) {
  Subtransaction sub(Voters({{"p", 5}, {"s1", 1}, {"s2", 1}, {"s3", 1}, {"s4", 1}}), 7);
  // A reaches 5 + 1 + 1 = 7 at the third step and s3 fails as a late dissenter, so s4 is the one
  // voter that Cancel can still change.
  for (const char* step : {"p=A", "s1=A", "s2=A", "s3=B"}) Apply(sub, step);
  sub.Cancel();
  EXPECT_EQ(sub.State(), (std::map<std::string, VoteResult>{{"p", VoteCommitted},
                                                            {"s1", VoteCommitted},
                                                            {"s2", VoteCommitted},
                                                            {"s3", VoteFailed},
                                                            {"s4", VoteCanceled}}));
  EXPECT_EQ(sub.CollectVotes(Context(), "s4"), ErrTransactionCanceled);

  Subtransaction open(Voters({{"p", 3}, {"s1", 1}, {"s2", 1}}), 4);
  // 3 is short of 4 and two secondaries are outstanding, so Stop finds every voter undecided, p
  // included, although it has voted.
  ASSERT_FALSE(open.Vote("p", kA));
  EXPECT_FALSE(open.Stop());
  EXPECT_TRUE(open.IsDone());
  EXPECT_EQ(open.Stop(), ErrTransactionStopped);
  EXPECT_EQ(open.CollectVotes(Context(), "p"), ErrTransactionStopped);
  EXPECT_EQ(open.Vote("s1", kA).Message(), "updating state of node \"s1\": transaction has been stopped");
}

TEST(SubtransactionTest, WaitersWakeTogetherAndAnEndedWaitWithdraws) {
  Subtransaction sub(Voters({{"p", 3}, {"s1", 1}, {"s2", 1}}), 4);
  ASSERT_FALSE(sub.Vote("p", kA));
  // A has 3, B has 1 and s2 can still add 1. 3 + 1 is not below 4, so both waiters depend on what
  // s2 does.
  ASSERT_FALSE(sub.Vote("s1", kB));
  // Each thread writes its own variable, which is read only after the join.
  Error primary, secondary;
  std::thread p([&] { primary = sub.CollectVotes(Context(), "p"); });
  std::thread s1([&] { secondary = sub.CollectVotes(Context(), "s1"); });

  // s2 gives up waiting before it voted: its withdrawal leaves 3 of 4 at most.
  auto [ctx, cancel] = WithTimeout(Context(), 50 * kMillisecond);
  EXPECT_EQ(sub.CollectVotes(ctx, "s2"), ErrDeadlineExceeded);
  cancel();
  p.join();
  s1.join();
  // The result is the same whether a thread was asleep at the decision or called CollectVotes
  // after it.
  EXPECT_EQ(primary.Message(), "transaction did not reach quorum: got 3/4 votes for " + kA.String());
  EXPECT_EQ(secondary.Message(), "transaction did not reach quorum: got 1/4 votes for " + kB.String());
  EXPECT_EQ(sub.GetResult("s2").first, VoteCanceled);
}

TEST(SubtransactionTest, ManyWaitersCommitTogether) {
  std::vector<std::pair<std::string, uint32_t>> weights = {{"p", 9}};
  for (int i = 1; i <= 8; ++i) weights.emplace_back("s" + std::to_string(i), 1);
  // The total is 9 + 8 = 17 and the threshold 9 + 9 / 2 = 13. The secondaries reach only 8 without
  // p, so the decision needs p and at least four of them, in whatever order the threads run.
  Subtransaction sub(Voters(weights), 13);
  // Sized up front so that each thread assigns its own element and the vector never reallocates
  // under them.
  std::vector<Error> errs(weights.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < weights.size(); ++i) {
    // i is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, i] {
      if (Error err = sub.Vote(weights[i].first, kA)) {
        errs[i] = err;
        return;
      }
      errs[i] = sub.CollectVotes(Context(), weights[i].first);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Error& err : errs) EXPECT_FALSE(err) << err.Message();
}

TEST(SubtransactionTest, FailedAndWithdrawnVotersLeaveLaterSubtransactions) {
  const auto registered = Voters({{"p", 3}, {"s1", 1}, {"s2", 1}});
  Subtransaction first(registered, 4);
  // The first two votes reach 3 + 1 = 4 and commit, so s2 comes late with another value and fails
  // alone.
  for (const char* step : {"p=A", "s1=A", "s2=B"}) Apply(first, step);
  ASSERT_EQ(first.GetResult("s2").first, VoteFailed);

  auto next = first.GetPropagatedVoters(registered);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 3u);
  EXPECT_EQ((*next)[0].result, VoteUndecided);
  EXPECT_EQ((*next)[2].result, VoteCanceled);
  // The copies are made from registered, so the vote p cast in first is absent and p can vote
  // again.
  EXPECT_FALSE((*next)[0].vote.has_value());

  // The failed secondary aborted and never votes again: a split between the
  // others is decided at once instead of waiting for its weight.
  Subtransaction second(*next, 4);
  ASSERT_FALSE(second.Vote("p", kA));
  ASSERT_FALSE(second.Vote("s1", kB));
  EXPECT_TRUE(second.IsDone());
  EXPECT_TRUE(Is(second.CollectVotes(Context(), "p"), ErrTransactionFailed));

  auto third = second.GetPropagatedVoters(registered);
  ASSERT_TRUE(third.has_value());
  // p lost in second, where 3 votes were not enough, so it is withdrawn from the third although
  // its entry in registered is still undecided.
  EXPECT_EQ((*third)[0].result, VoteCanceled);

  // p is known and x is not; a single unknown name fails the whole call, with no partial list
  // returned.
  auto missing = first.GetPropagatedVoters(Voters({{"p", 3}, {"x", 1}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "subtransaction missing voter");
}

}  // namespace
}  // namespace ostrel::kestrane::transactions
