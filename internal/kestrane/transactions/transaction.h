// A registered router transaction: its voters, its threshold, and the
// sequence of subtransactions in which they vote. Each node's n-th vote goes
// into the n-th subtransaction.
//
// Thread safety: every operation may be called from any thread. The
// transaction's lock guards its state and the list of subtransactions; it is
// never held while a vote waits for its outcome, and it is taken before a
// subtransaction's own lock.
#ifndef OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_TRANSACTION_H_
#define OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_TRANSACTION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/transactions/subtransaction.h"
#include "internal/kestrane/transactions/voter.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::kestrane::transactions {

class Transaction {
 public:
  enum class State : int { Open = 0, Canceled = 1, Stopped = 2 };

  // An open transaction without subtransactions. The voters and threshold
  // are taken as given: registration checks them.
  Transaction(uint64_t id, std::vector<Voter> voters, uint32_t threshold);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  uint64_t ID() const { return id_; }
  // The voters as registered.
  const std::vector<Voter>& voters() const { return voters_; }
  // The number of subtransactions created so far.
  size_t CountSubtransactions() const;
  // Every voter's result in the newest subtransaction; without one, every
  // registered voter undecided, cancelled or stopped after the transaction.
  Result<std::map<std::string, VoteResult>> GetState() const;
  // Whether node has cast a vote in the first subtransaction.
  bool DidVote(const std::string& node) const;
  // Done once the first vote of the committed phase has been processed,
  // whatever its outcome.
  Context CommittedConcluded() const { return committed_; }

  // Casts node's vote in the oldest subtransaction it has not finished and
  // waits for its outcome there: no error when the vote committed.
  Error Vote(const Context& ctx, const std::string& node, const voting::Vote& vote);
  // Withdraws node from every subtransaction it has not finished, creating
  // one when there is none.
  Error CancelNodeVoter(const std::string& node);
  // Cancels every subtransaction; the transaction becomes cancelled.
  void Cancel();
  // Stops every subtransaction; the first error (ErrTransactionStopped for a
  // second stop) leaves the state as it was.
  Error Stop();
  // Closes the committed-concluded signal; later calls do nothing.
  void ConcludeCommitted() { conclude_committed_(); }

 private:
  using Subtransactions = std::vector<std::shared_ptr<Subtransaction>>;

  // The following run under lock_.
  Result<std::shared_ptr<Subtransaction>> GetOrCreateSubtransaction(const std::string& node);
  Result<Subtransactions> GetPendingNodeSubtransactions(const std::string& node) const;
  Result<std::shared_ptr<Subtransaction>> CreateSubtransaction();

  const uint64_t id_;
  const uint32_t threshold_;
  const std::vector<Voter> voters_;
  mutable std::mutex lock_;
  State state_ = State::Open;
  Subtransactions subtransactions_;
  Context committed_;
  ostrel::CancelFunc conclude_committed_;
};

}  // namespace ostrel::kestrane::transactions

#endif  // OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_TRANSACTION_H_
