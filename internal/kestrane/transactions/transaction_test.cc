/*
 * Exercises transactions through real concurrent votes, since a vote returns only once its outcome
 * is known. Most cases give a primary weight 3 and two secondaries weight 1 each with threshold 4,
 * so the primary needs one agreeing secondary and the secondaries cannot win alone. VoteAll runs
 * one phase and joins its threads, so each node's outcome is settled before the next phase looks
 * for a subtransaction.
 */
#include "internal/kestrane/transactions/transaction.h"

#include <gtest/gtest.h>

#include <map>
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

// Casts the votes at once, each on its own thread, and returns every voter's
// outcome.
std::map<std::string, Error> VoteAll(Transaction& tx, const std::map<std::string, voting::Vote>& votes) {
  std::map<std::string, Error> errs;
  // Every key is inserted before a thread starts. The threads then write to separate existing
  // elements and never change the map's structure.
  for (const auto& [node, vote] : votes) errs[node];
  std::vector<std::thread> threads;
  for (const auto& [node, vote] : votes) {
    // node and vote are copied because the loop moves on while the thread runs; errs and tx
    // outlive the threads through the joins below.
    threads.emplace_back([&, node, vote] { errs.at(node) = tx.Vote(Context(), node, vote); });
  }
  for (std::thread& t : threads) t.join();
  return errs;
}

TEST(TransactionTest, PhasesGoToSuccessiveSubtransactions) {
  Transaction tx(7, Voters({{"p", 3}, {"s1", 1}, {"s2", 1}}), 4);
  EXPECT_EQ(tx.ID(), 7u);
  EXPECT_FALSE(tx.DidVote("p"));
  for (int phase = 0; phase < 3; ++phase) {
    for (const auto& [node, err] : VoteAll(tx, {{"p", kA}, {"s1", kA}, {"s2", kA}})) {
      EXPECT_FALSE(err) << node << ": " << err.Message();
    }
  }
  EXPECT_EQ(tx.CountSubtransactions(), 3u);
  EXPECT_TRUE(tx.DidVote("p"));
  EXPECT_FALSE(tx.DidVote("x"));
  EXPECT_EQ(*tx.GetState(),
            (std::map<std::string, VoteResult>{{"p", VoteCommitted}, {"s1", VoteCommitted}, {"s2", VoteCommitted}}));
}

TEST(TransactionTest, AFailedSecondaryIsNotAwaitedInTheNextPhase) {
  Transaction tx(1, Voters({{"p", 3}, {"s1", 1}, {"s2", 1}}), 4);
  // Votes for kA weigh 3 + 1 = 4 and reach the threshold; kB has only 1.
  auto first = VoteAll(tx, {{"p", kA}, {"s1", kA}, {"s2", kB}});
  EXPECT_FALSE(first["p"]);
  EXPECT_FALSE(first["s1"]);
  EXPECT_TRUE(Is(first["s2"], ErrTransactionFailed));

  // Were s2's weight still outstanding, the primary would wait here until
  // its vote timed out.
  auto second = VoteAll(tx, {{"p", kA}, {"s1", kB}});
  // kA has weight 3 and kB has 1, so neither reaches 4 and nobody is left to vote.
  EXPECT_TRUE(Is(second["p"], ErrTransactionFailed));
  EXPECT_TRUE(Is(second["s1"], ErrTransactionFailed));
  EXPECT_EQ(*tx.GetState(),
            (std::map<std::string, VoteResult>{{"p", VoteFailed}, {"s1", VoteFailed}, {"s2", VoteCanceled}}));

  // The search starts at the oldest subtransaction, so the failure there is reported rather than
  // the cancelled result in the second.
  EXPECT_EQ(tx.Vote(Context(), "s2", kA), ErrTransactionFailed);
  EXPECT_EQ(tx.Vote(Context(), "x", kA).Message(), "invalid node for transaction: \"x\"");
}

TEST(TransactionTest, StatesWithoutVotes) {
  const auto voters = Voters({{"p", 2}, {"s", 1}});
  Transaction open(1, voters, 2);
  EXPECT_EQ(*open.GetState(), (std::map<std::string, VoteResult>{{"p", VoteUndecided}, {"s", VoteUndecided}}));
  open.Cancel();
  EXPECT_EQ(*open.GetState(), (std::map<std::string, VoteResult>{{"p", VoteCanceled}, {"s", VoteCanceled}}));
  EXPECT_EQ(open.Vote(Context(), "p", kA), ErrTransactionCanceled);

  Transaction stopped(2, voters, 2);
  EXPECT_FALSE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());  // nothing was undecided to stop
  EXPECT_EQ(*stopped.GetState(), (std::map<std::string, VoteResult>{{"p", VoteStopped}, {"s", VoteStopped}}));
  EXPECT_EQ(stopped.Vote(Context(), "p", kA), ErrTransactionStopped);
  // The refused vote must not leave a subtransaction behind.
  EXPECT_EQ(stopped.CountSubtransactions(), 0u);
}

TEST(TransactionTest, StopEndsWaitingVotesAndASecondStopIsRefused) {
  Transaction tx(1, Voters({{"p", 3}, {"s1", 1}, {"s2", 1}}), 4);
  Error primary;
  // Weight 3 is short of 4 while both secondaries are outstanding, so this vote blocks until Stop
  // ends it.
  std::thread p([&] { primary = tx.Vote(Context(), "p", kA); });
  while (!tx.DidVote("p")) std::this_thread::yield();
  EXPECT_FALSE(tx.Stop());
  p.join();
  EXPECT_EQ(primary, ErrTransactionStopped);
  // Unlike a transaction without subtransactions, this one holds a stopped voter, which makes the
  // second stop fail.
  EXPECT_EQ(tx.Stop(), ErrTransactionStopped);
}

TEST(TransactionTest, WithdrawingAVoterBeforeItVotes) {
  Transaction tx(1, Voters({{"p", 3}, {"s1", 1}, {"s2", 1}}), 4);
  ASSERT_FALSE(tx.CancelNodeVoter("s1"));
  EXPECT_EQ(tx.CountSubtransactions(), 1u);
  // Without s1 the remaining weights still give 3 + 1 = 4.
  auto errs = VoteAll(tx, {{"p", kA}, {"s2", kA}});
  EXPECT_FALSE(errs["p"]);
  EXPECT_FALSE(errs["s2"]);
  // The withdrawal was recorded in the first subtransaction, where this vote's search begins.
  EXPECT_EQ(tx.Vote(Context(), "s1", kA), ErrTransactionCanceled);
  EXPECT_EQ(tx.CancelNodeVoter("x").Message(), "invalid node for transaction: \"x\"");
}

TEST(TransactionTest, CommittedConcludedClosesOnce) {
  Transaction tx(1, Voters({{"p", 1}}), 1);
  EXPECT_FALSE(tx.CommittedConcluded().Done());
  tx.ConcludeCommitted();
  tx.ConcludeCommitted();
  EXPECT_TRUE(tx.CommittedConcluded().Done());
}

}  // namespace
}  // namespace ostrel::kestrane::transactions
