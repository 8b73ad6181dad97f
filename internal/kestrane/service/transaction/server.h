// The router's RefTransaction service: the servers taking part in a router
// transaction cast their votes and stop transactions through it, and the
// transaction manager's outcomes become the answers.
//
// A Server belongs to one node session: it is bound to the node the session
// was opened for, and refuses with PermissionDenied, before anything counts,
// a vote naming another node and a vote or stop in a transaction that node
// does not vote in. Without a node (the router's own listeners, which
// clients reach) every call is refused: servers vote only over their
// backchannel.
//
// Thread safety: a Server keeps no state of its own; calls run concurrently.
#ifndef OSTREL_INTERNAL_KESTRANE_SERVICE_TRANSACTION_SERVER_H_
#define OSTREL_INTERNAL_KESTRANE_SERVICE_TRANSACTION_SERVER_H_

#include <memory>
#include <optional>
#include <string>

#include "internal/kestrane/transactions/manager.h"
#include "transaction.ostrel.h"

namespace ostrel::kestrane::transaction {

class Server final : public RefTransactionServer {
 public:
  // The service of the session opened for node.
  Server(std::shared_ptr<transactions::Manager> tx_mgr, std::optional<std::string> node)
      : tx_mgr_(std::move(tx_mgr)), node_(std::move(node)) {}

  Result<VoteTransactionResponse> VoteTransaction(const Context& ctx, const VoteTransactionRequest& req) override;
  Result<StopTransactionResponse> StopTransaction(const Context& ctx, const StopTransactionRequest& req) override;

 private:
  // PermissionDenied unless the session's node votes in transaction id; the
  // manager's error for an unknown ID.
  Error CheckVoter(uint64_t id);

  const std::shared_ptr<transactions::Manager> tx_mgr_;
  const std::optional<std::string> node_;
};

}  // namespace ostrel::kestrane::transaction

#endif  // OSTREL_INTERNAL_KESTRANE_SERVICE_TRANSACTION_SERVER_H_
