/*
 * Runs one weighted vote among named nodes. Casting and withdrawing both go through
 * UpdateVoterState, which adjusts the weight per value, recomputes the tally and, on a decision,
 * settles the voters that have voted before it wakes the waiters in CollectVotes. lock_ guards the
 * voters and the weights, while done_mu_ guards the sleep and wake-up on the done signal. The
 * mutexes nest as lock_, then done_mu_, so a waiter has to release done_mu_ before it takes lock_.
 */
#include "internal/kestrane/transactions/subtransaction.h"

namespace ostrel::kestrane::transactions {

Subtransaction::Subtransaction(const std::vector<Voter>& voters, uint32_t threshold) : threshold_(threshold) {
  for (const Voter& voter : voters) voters_by_node_.emplace(voter.Name, voter);
}

uint64_t Subtransaction::CountFor(const voting::Vote& vote) const {
  for (const auto& [value, weight] : vote_counts_) {
    if (value == vote) return weight;
  }
  return 0;
}

void Subtransaction::AddCount(const voting::Vote& vote, int64_t delta) {
  for (auto& [value, weight] : vote_counts_) {
    if (value == vote) {
      // A withdrawal passes a negative delta, hence the signed sum. A weight of 1 with delta -1
      // leaves an entry of 0, which stays in the list.
      weight = static_cast<uint64_t>(static_cast<int64_t>(weight) + delta);
      return;
    }
  }
  vote_counts_.emplace_back(vote, static_cast<uint64_t>(delta));
}

Subtransaction::Tally Subtransaction::ComputeTally() const {
  const voting::Vote* leader = nullptr;
  uint64_t leading = 0;
  for (const auto& [value, weight] : vote_counts_) {
    // On a tie the earlier value stays leader. With a threshold above half the total weight, tied
    // values are both below it, so the order cannot choose a winner.
    if (leader == nullptr || weight > leading) {
      leader = &value;
      leading = weight;
    }
  }
  Tally tally;
  if (leader != nullptr && leading >= threshold_) {
    tally.winner = *leader;
    tally.decided = true;
    return tally;
  }
  // The leader's best case is that every silent, undecided voter joins it. With weights 3, 1, 1
  // and threshold 4, a split of 3 to 1 gives 3 + 1 = 4 and stays open; if the last voter dissents,
  // 3 + 0 < 4 decides it without a winner.
  uint64_t outstanding = 0;
  for (const auto& [name, voter] : voters_by_node_) {
    if (!voter.vote && voter.result == VoteResult::VoteUndecided) outstanding += voter.Votes;
  }
  tally.decided = leading + outstanding < threshold_;
  return tally;
}

void Subtransaction::CloseDone() {
  if (done_.load(std::memory_order_acquire)) return;
  // Setting the flag under done_mu_ keeps a waiter from testing it, missing the notify and then
  // sleeping on.
  std::lock_guard<std::mutex> guard(done_mu_);
  done_.store(true, std::memory_order_release);
  done_cv_.notify_all();
}

Error Subtransaction::UpdateVoterState(Voter& voter, const std::optional<voting::Vote>& vote) {
  switch (voter.result) {
    case VoteResult::VoteUndecided:
      break;
    case VoteResult::VoteCommitted:
      return NewError("cannot change committed vote");
    case VoteResult::VoteCanceled:
      return ErrTransactionCanceled;
    case VoteResult::VoteStopped:
      return ErrTransactionStopped;
    default:
      return Errorf("voter is in invalid state %d", static_cast<int>(voter.result));
  }

  if (vote) {
    if (voter.vote) return NewError("changing current vote is not allowed");
    AddCount(*vote, voter.Votes);
    voter.vote = vote;
  } else {
    // A silent voter is still undecided after the decision, so the switch above lets it through
    // and this check has to refuse it.
    if (IsDone()) return NewError("subtransaction was already finished");
    voter.result = VoteResult::VoteCanceled;
    // The weight comes off before the vote is cleared, because the vote names the entry to reduce.
    // The canceled result already keeps the voter out of the outstanding weight.
    if (voter.vote) AddCount(*voter.vote, -static_cast<int64_t>(voter.Votes));
    voter.vote.reset();
  }

  // Runs for late votes too. Once no value can win, a late vote only moves its weight from
  // outstanding to at most the leader, so the sum cannot climb back to the threshold.
  const Tally tally = ComputeTally();
  if (tally.decided) {
    for (auto& [name, other] : voters_by_node_) {
      // Silent voters stay undecided, which lets a later vote still be accepted and judged.
      if (other.result != VoteResult::VoteUndecided || !other.vote) continue;
      other.result = tally.winner && *other.vote == *tally.winner ? VoteResult::VoteCommitted : VoteResult::VoteFailed;
    }
    // Only the update that decides closes the signal.
    CloseDone();
  }
  return {};
}

Error Subtransaction::Vote(const std::string& node, const voting::Vote& vote) {
  const voting::Vote copy = vote;
  std::unique_lock lock(lock_);
  auto it = voters_by_node_.find(node);
  if (it == voters_by_node_.end()) return Errorf("invalid node for transaction: %q", node);
  if (it->second.vote) return Errorf("node already cast a vote: %q", node);
  if (Error err = UpdateVoterState(it->second, copy)) return Errorf("updating state of node %q: %w", node, err);
  return {};
}

Error Subtransaction::CollectVotes(const Context& ctx, const std::string& node) {
  {
    // Registered before the lock is taken: it runs at once, on this thread,
    // when ctx has already ended.
    ContextCallback wake = ctx.OnDone([this] {
      // Holding done_mu_ here means the end of ctx cannot slip in between a waiter's test and its
      // sleep.
      std::lock_guard<std::mutex> guard(done_mu_);
      done_cv_.notify_all();
    });
    {
      std::unique_lock<std::mutex> wait(done_mu_);
      done_cv_.wait(wait, [&] { return done_.load(std::memory_order_acquire) || ctx.Done(); });
    }
    // The callback locks done_mu_ itself, so it is stopped only after the wait has released that
    // mutex.
    wake.Stop();
  }

  // Exclusive, since an ended ctx withdraws the voter below. It also holds a woken waiter back
  // until the deciding call has finished with the voters.
  std::unique_lock lock(lock_);
  auto it = voters_by_node_.find(node);
  if (it == voters_by_node_.end()) return Errorf("invalid node for transaction: %q", node);
  Voter& voter = it->second;

  if (ctx.Done()) {
    if (Error err = UpdateVoterState(voter, std::nullopt)) return Errorf("cancel vote: %w", err);
    return ctx.Err();
  }

  switch (voter.result) {
    case VoteResult::VoteUndecided:
      return Errorf("voter is in undecided state: %q", node);
    case VoteResult::VoteCommitted:
      return {};
    case VoteResult::VoteFailed:
      if (!voter.vote) return Errorf("%w: did not cast a vote", ErrTransactionFailed);
      // The count is the weight behind this voter's own value, not the leader's.
      return Errorf("%w: got %d/%d votes for %s", ErrTransactionFailed, CountFor(*voter.vote), threshold_,
                    voter.vote->String());
    case VoteResult::VoteCanceled:
      return ErrTransactionCanceled;
    case VoteResult::VoteStopped:
      return ErrTransactionStopped;
  }
  return Errorf("voter is in invalid state %d: %q", static_cast<int>(voter.result), node);
}

void Subtransaction::Cancel() {
  std::unique_lock lock(lock_);
  for (auto& [name, voter] : voters_by_node_) {
    if (voter.result == VoteResult::VoteUndecided) voter.result = VoteResult::VoteCanceled;
  }
  CloseDone();
}

Error Subtransaction::Stop() {
  std::unique_lock lock(lock_);
  for (auto& [name, voter] : voters_by_node_) {
    switch (voter.result) {
      case VoteResult::VoteUndecided:
        voter.result = VoteResult::VoteStopped;
        break;
      case VoteResult::VoteStopped:
        // An earlier stop has already ended the subtransaction.
        return ErrTransactionStopped;
      default:
        break;
    }
  }
  CloseDone();
  return {};
}

std::map<std::string, VoteResult> Subtransaction::State() {
  std::unique_lock lock(lock_);
  std::map<std::string, VoteResult> results;
  for (const auto& [name, voter] : voters_by_node_) results.emplace(name, voter.result);
  return results;
}

std::pair<VoteResult, Error> Subtransaction::GetResult(const std::string& node) const {
  std::shared_lock lock(lock_);
  auto it = voters_by_node_.find(node);
  if (it == voters_by_node_.end()) {
    return {VoteResult::VoteCanceled, Errorf("invalid node for transaction: %q", node)};
  }
  return {it->second.result, Error()};
}

Result<std::optional<voting::Vote>> Subtransaction::GetVote(const std::string& node) const {
  std::shared_lock lock(lock_);
  auto it = voters_by_node_.find(node);
  if (it == voters_by_node_.end()) return std::unexpected(Errorf("invalid node for transaction: %q", node));
  return it->second.vote;
}

Error Subtransaction::CancelNodeVoter(const std::string& node) {
  std::unique_lock lock(lock_);
  auto it = voters_by_node_.find(node);
  if (it == voters_by_node_.end()) return Errorf("invalid node for subtransaction: %q", node);
  if (Error err = UpdateVoterState(it->second, std::nullopt)) return Errorf("cancel vote: %w", err);
  return {};
}

Result<std::vector<Voter>> Subtransaction::GetPropagatedVoters(const std::vector<Voter>& voters) const {
  std::shared_lock lock(lock_);
  std::vector<Voter> propagated;
  propagated.reserve(voters.size());
  for (const Voter& voter : voters) {
    auto it = voters_by_node_.find(voter.Name);
    if (it == voters_by_node_.end()) return std::unexpected(NewError("subtransaction missing voter"));
    // Copied from the argument, so a vote cast in this subtransaction is not carried over.
    Voter next = voter;
    const VoteResult result = it->second.result;
    // A canceled voter adds no outstanding weight to the next tally, so the others do not wait for
    // it.
    if (result == VoteResult::VoteCanceled || result == VoteResult::VoteFailed) next.result = VoteResult::VoteCanceled;
    propagated.push_back(std::move(next));
  }
  return propagated;
}

}  // namespace ostrel::kestrane::transactions
