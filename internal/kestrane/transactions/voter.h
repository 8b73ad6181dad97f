// The voters of router transactions, their outcomes, and the errors every
// part of the transaction bookkeeping reports.
//
// Thread safety: Voter is a value; the errors are immutable.
#ifndef OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_VOTER_H_
#define OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_VOTER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::kestrane::transactions {

// Errors compared by identity. Never destroyed: transactions may still be
// answered while the process exits.
inline const Error& ErrNotFound = *new Error(NewError("transaction not found"));
inline const Error& ErrDuplicateNodes = *new Error(NewError("transactions cannot have duplicate nodes"));
inline const Error& ErrMissingNodes = *new Error(NewError("transaction requires at least one node"));
inline const Error& ErrInvalidThreshold = *new Error(NewError("transaction has invalid threshold"));
inline const Error& ErrTransactionFailed = *new Error(NewError("transaction did not reach quorum"));
inline const Error& ErrTransactionCanceled = *new Error(NewError("transaction has been canceled"));
inline const Error& ErrTransactionStopped = *new Error(NewError("transaction has been stopped"));

// The outcome of one voter in one subtransaction. Results only move forward,
// from undecided to one of the others.
enum class VoteResult : int {
  // No outcome yet; also a voter that has not voted.
  VoteUndecided = 0,
  // Voted the winning vote: may commit.
  VoteCommitted = 1,
  // Voted, but the subtransaction failed or the winner was another vote.
  VoteFailed = 2,
  // The voter was withdrawn or the transaction cancelled.
  VoteCanceled = 3,
  // The transaction was stopped before the voter's outcome.
  VoteStopped = 4,
};

// One participant of a transaction. Callers set Name (the node's storage
// name) and Votes (its weight); vote and result belong to the bookkeeping and
// start absent and undecided.
struct Voter {
  std::string Name;
  uint32_t Votes = 0;
  std::optional<voting::Vote> vote;
  VoteResult result = VoteResult::VoteUndecided;
};

}  // namespace ostrel::kestrane::transactions

#endif  // OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_VOTER_H_
