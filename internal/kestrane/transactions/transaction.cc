/*
 * Sorts the votes of a transaction's nodes into a growing list of subtransactions and reports how
 * each node fared. Vote picks the node's oldest undecided subtransaction under lock_, or appends a
 * new one, then casts and waits there without the lock. A node that failed, was cancelled or was
 * stopped in an earlier subtransaction gets that error back and goes no further. Cancel and Stop
 * reach the existing subtransactions first and then set state_, which turns away later votes.
 */
#include "internal/kestrane/transactions/transaction.h"

#include <utility>

namespace ostrel::kestrane::transactions {

Transaction::Transaction(uint64_t id, std::vector<Voter> voters, uint32_t threshold)
    : id_(id), threshold_(threshold), voters_(std::move(voters)) {
  // The signal starts from a fresh context, so the end of a request's own context does not close
  // it.
  std::tie(committed_, conclude_committed_) = WithCancel(Context());
}

size_t Transaction::CountSubtransactions() const {
  std::lock_guard<std::mutex> guard(lock_);
  return subtransactions_.size();
}

Result<std::map<std::string, VoteResult>> Transaction::GetState() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Once a subtransaction exists, the newest one answers and state_ is not consulted.
  if (!subtransactions_.empty()) return subtransactions_.back()->State();
  VoteResult result;
  switch (state_) {
    case State::Open:
      result = VoteResult::VoteUndecided;
      break;
    case State::Canceled:
      result = VoteResult::VoteCanceled;
      break;
    case State::Stopped:
      result = VoteResult::VoteStopped;
      break;
    default:
      return std::unexpected(NewError("invalid transaction state"));
  }
  std::map<std::string, VoteResult> results;
  for (const Voter& voter : voters_) results.emplace(voter.Name, result);
  return results;
}

bool Transaction::DidVote(const std::string& node) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (subtransactions_.empty()) return false;
  auto vote = subtransactions_.front()->GetVote(node);
  // Both layers must hold a value: a failed lookup, as for an unknown node, counts as not voted,
  // just like an absent vote.
  return vote.has_value() && vote->has_value();
}

Result<Transaction::Subtransactions> Transaction::GetPendingNodeSubtransactions(const std::string& node) const {
  for (size_t i = 0; i < subtransactions_.size(); ++i) {
    auto [result, err] = subtransactions_[i]->GetResult(node);
    if (err) return std::unexpected(err);
    switch (result) {
      case VoteResult::VoteCommitted:
        continue;
      case VoteResult::VoteUndecided:
        // A node committed in subtransaction 0 and undecided in 1 of 3 gets 1 and 2 back, the
        // oldest first.
        return Subtransactions(subtransactions_.begin() + static_cast<std::ptrdiff_t>(i), subtransactions_.end());
      case VoteResult::VoteFailed:
        return std::unexpected(ErrTransactionFailed);
      case VoteResult::VoteCanceled:
        return std::unexpected(ErrTransactionCanceled);
      case VoteResult::VoteStopped:
        return std::unexpected(ErrTransactionStopped);
    }
    return std::unexpected(Errorf("invalid vote result %d", static_cast<int>(result)));
  }
  // Empty means that the node committed everywhere so far, or that nothing exists yet; callers
  // then create a subtransaction.
  return Subtransactions();
}

Result<std::shared_ptr<Subtransaction>> Transaction::CreateSubtransaction() {
  std::vector<Voter> voters = voters_;
  if (!subtransactions_.empty()) {
    // The newest subtransaction decides how voters carry over, so a node that dropped out earlier
    // is not awaited again. On an error nothing is appended.
    auto propagated = subtransactions_.back()->GetPropagatedVoters(voters_);
    if (!propagated) return std::unexpected(propagated.error());
    voters = std::move(*propagated);
  }
  auto sub = std::make_shared<Subtransaction>(voters, threshold_);
  subtransactions_.push_back(sub);
  return sub;
}

Result<std::shared_ptr<Subtransaction>> Transaction::GetOrCreateSubtransaction(const std::string& node) {
  std::lock_guard<std::mutex> guard(lock_);
  switch (state_) {
    case State::Open:
      break;
    case State::Canceled:
      return std::unexpected(ErrTransactionCanceled);
    case State::Stopped:
      return std::unexpected(ErrTransactionStopped);
    default:
      return std::unexpected(NewError("invalid transaction state"));
  }
  auto pending = GetPendingNodeSubtransactions(node);
  if (!pending) return std::unexpected(pending.error());
  if (!pending->empty()) return pending->front();
  return CreateSubtransaction();
}

Error Transaction::Vote(const Context& ctx, const std::string& node, const voting::Vote& vote) {
  auto sub = GetOrCreateSubtransaction(node);
  if (!sub) return sub.error();
  if (Error err = (*sub)->Vote(node, vote)) return err;
  // lock_ was released when the lookup returned. Waiting under it would block the other nodes'
  // votes that this one needs, as well as Cancel and Stop.
  return (*sub)->CollectVotes(ctx, node);
}

Error Transaction::CancelNodeVoter(const std::string& node) {
  std::lock_guard<std::mutex> guard(lock_);
  auto pending = GetPendingNodeSubtransactions(node);
  if (!pending) return pending.error();
  if (pending->empty()) {
    // The withdrawal needs a subtransaction to be recorded in; the node's later vote finds it
    // there and is refused.
    auto sub = CreateSubtransaction();
    if (!sub) return sub.error();
    pending->push_back(*sub);
  }
  for (const auto& sub : *pending) {
    if (Error err = sub->CancelNodeVoter(node)) return err;
  }
  return {};
}

void Transaction::Cancel() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& sub : subtransactions_) sub->Cancel();
  state_ = State::Canceled;
}

Error Transaction::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& sub : subtransactions_) {
    // An error ends the loop, but subtransactions stopped before it stay stopped.
    if (Error err = sub->Stop()) return err;
  }
  state_ = State::Stopped;
  return {};
}

}  // namespace ostrel::kestrane::transactions
