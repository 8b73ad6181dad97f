// One voting step of a router transaction: every voter casts at most one
// weighted vote, and the step is decided as soon as one vote value has
// gathered the threshold of weight or no value can reach it any more.
//
// Registration only accepts a threshold above half the total weight, so at
// most one value can ever win.
//
// Thread safety: every operation may be called from any thread. Waiters in
// CollectVotes hold no lock while they wait, and all wake together when the
// subtransaction is decided, cancelled or stopped. A transaction's own lock
// is always taken before a subtransaction's.
#ifndef OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_SUBTRANSACTION_H_
#define OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_SUBTRANSACTION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/transactions/voter.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::kestrane::transactions {

class Subtransaction {
 public:
  // A copy of each voter keyed by its name; nothing counted yet, not done.
  Subtransaction(const std::vector<Voter>& voters, uint32_t threshold);
  Subtransaction(const Subtransaction&) = delete;
  Subtransaction& operator=(const Subtransaction&) = delete;

  // Casts node's vote. A vote arriving after the decision is still judged
  // at once against the winner (or failed when quorum was impossible).
  Error Vote(const std::string& node, const voting::Vote& vote);

  // Waits until the subtransaction is done or ctx ends, then returns node's
  // outcome: no error when its vote committed. When ctx has ended the voter
  // is withdrawn and ctx's error returned.
  Error CollectVotes(const Context& ctx, const std::string& node);

  // Cancels every undecided voter and ends the subtransaction.
  void Cancel();
  // Stops every undecided voter and ends the subtransaction;
  // ErrTransactionStopped when it had been stopped before.
  Error Stop();

  // Every voter's result by name.
  std::map<std::string, VoteResult> State();
  // node's result; VoteCanceled with an error for a name that is not a voter.
  std::pair<VoteResult, Error> GetResult(const std::string& node) const;
  // A copy of node's vote, absent when it has not voted.
  Result<std::optional<voting::Vote>> GetVote(const std::string& node) const;

  // Withdraws node: its weight leaves the tally and the outstanding weight,
  // which may decide the subtransaction for the others.
  Error CancelNodeVoter(const std::string& node);

  // The voters for the next subtransaction: copies of the given registered
  // voters, withdrawn where this subtransaction's voter was withdrawn or
  // failed (a failed node aborts and never votes again).
  Result<std::vector<Voter>> GetPropagatedVoters(const std::vector<Voter>& voters) const;

  // Whether the subtransaction was decided, cancelled or stopped.
  bool IsDone() const { return done_.load(std::memory_order_acquire); }

 private:
  struct Tally {
    std::optional<voting::Vote> winner;
    bool decided = false;
  };

  // The following run under the write lock.
  Error UpdateVoterState(Voter& voter, const std::optional<voting::Vote>& vote);
  Tally ComputeTally() const;
  uint64_t CountFor(const voting::Vote& vote) const;
  void AddCount(const voting::Vote& vote, int64_t delta);
  void CloseDone();

  const uint32_t threshold_;
  mutable std::shared_mutex lock_;
  std::map<std::string, Voter> voters_by_node_;
  // Weight cast per vote value; few values, so a list.
  std::vector<std::pair<voting::Vote, uint64_t>> vote_counts_;

  // The closed-once signal waiters wait on.
  std::atomic<bool> done_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
};

}  // namespace ostrel::kestrane::transactions

#endif  // OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_SUBTRANSACTION_H_
