/*
 * Turns the calls of the RefTransaction service into calls on the shared transaction manager, and
 * the manager's errors into answers. Both calls first pass CheckVoter, so a vote or stop goes on
 * only when the session's node votes in that transaction. A commit, a stop and a missed quorum are
 * normal responses that carry a state, while an unknown or canceled transaction and other failures
 * become status errors through AnswerError.
 */
#include "internal/kestrane/service/transaction/server.h"

#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::kestrane::transaction {

namespace {

// The answer to a manager error that is not a normal outcome of the vote.
Error AnswerError(const Error& err) {
  if (Is(err, transactions::ErrNotFound)) return structerr::NewNotFound("%w", err);
  if (Is(err, transactions::ErrTransactionCanceled)) return structerr::NewCanceled("%w", err);
  return structerr::NewInternal("%w", err);
}

}  // namespace

Error Server::CheckVoter(uint64_t id) {
  // A session without a node is refused here, before the manager is asked whether the ID exists.
  if (!node_) return structerr::NewPermissionDenied("transactions are voted on only over a node's session");
  auto has = tx_mgr_->HasVoter(id, *node_);
  if (!has) return AnswerError(has.error());
  if (!*has) return structerr::NewPermissionDenied("node %q does not vote in transaction %d", *node_, id);
  return {};
}

Result<VoteTransactionResponse> Server::VoteTransaction(const Context& ctx, const VoteTransactionRequest& req) {
  auto vote = voting::VoteFromHash(req.reference_updates_hash());
  if (!vote) return std::unexpected(structerr::NewInvalidArgument("invalid reference update hash: %w", vote.error()));
  // The names are compared separately because CheckVoter looks only at the session's node, not at
  // the node the request names.
  if (node_ && req.node() != *node_) {
    return std::unexpected(structerr::NewPermissionDenied("node %q cannot vote as %q", *node_, req.node()));
  }
  if (Error err = CheckVoter(req.transaction_id())) return std::unexpected(err);

  const Error err = tx_mgr_->VoteTransaction(ctx, req.transaction_id(), req.repository().storage_name(),
                                             req.repository().relative_path(), req.node(), req.phase(), *vote);
  VoteTransactionResponse resp;
  if (!err) {
    resp.set_state(VoteTransactionResponse::COMMIT);
  } else if (Is(err, transactions::ErrNotFound) || Is(err, transactions::ErrTransactionCanceled)) {
    return std::unexpected(AnswerError(err));
  } else if (Is(err, transactions::ErrTransactionStopped)) {
    resp.set_state(VoteTransactionResponse::STOP);
  } else if (Is(err, transactions::ErrTransactionFailed)) {
    resp.set_state(VoteTransactionResponse::ABORT);
  } else {
    return std::unexpected(AnswerError(err));
  }
  return resp;
}

Result<StopTransactionResponse> Server::StopTransaction(const Context& ctx, const StopTransactionRequest& req) {
  if (Error err = CheckVoter(req.transaction_id())) return std::unexpected(err);
  const Error err = tx_mgr_->StopTransaction(ctx, req.transaction_id());
  // A repeated stop succeeds: ErrTransactionStopped says the transaction is already in the state
  // the caller asked for.
  if (err && !Is(err, transactions::ErrTransactionStopped)) return std::unexpected(AnswerError(err));
  return StopTransactionResponse();
}

}  // namespace ostrel::kestrane::transaction
