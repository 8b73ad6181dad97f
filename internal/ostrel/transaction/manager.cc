/*
 * Casts votes and stops transactions by calling back into the router that owns the transaction.
 * Vote and Stop both begin by looking up the connection under the transaction's BackchannelID, and
 * fail there if none is registered. Vote then sends the hash with its phase, times the exchange
 * and turns the router's answer into success or an error.
 */
#include "internal/ostrel/transaction/manager.h"

#include <chrono>

#include "internal/base/format.h"
#include "transaction.ostrel.h"

namespace ostrel::transaction {

namespace {

// The router's RefTransaction service on the backchannel of tx.
Result<RefTransactionClient> Router(const backchannel::Registry& backchannels, const txinfo::Transaction& tx) {
  auto conn = backchannels.Backchannel(tx.BackchannelID);
  if (!conn) return std::unexpected(Errorf("get backchannel: %w", conn.error()));
  return RefTransactionClient(*conn);
}

}  // namespace

// The histogram is a reference into the family, so the family must be declared, and thereby
// initialized, before it.
PoolManager::PoolManager(const log::Logger& logger, std::shared_ptr<backchannel::Registry> backchannels,
                         const config::Cfg& cfg)
    : logger_(logger.WithField("component", "transaction.PoolManager")),
      backchannels_(std::move(backchannels)),
      voting_delay_family_("ostrel_hook_transaction_voting_delay_seconds",
                           "Delay between calling out to transaction service and receiving a response", {}),
      voting_delay_metric_(voting_delay_family_.Add(
          {}, ::prometheus::Histogram::BucketBoundaries(cfg.prometheus.grpc_latency_buckets.begin(),
                                                        cfg.prometheus.grpc_latency_buckets.end()))) {}

Error PoolManager::Vote(const Context& ctx, const txinfo::Transaction& tx, const voting::Vote& vote,
                        voting::Phase phase) {
  auto router = Router(*backchannels_, tx);
  if (!router) return router.error();

  const log::Logger logger = logger_.WithFields({
      {"transaction.id", tx.ID},
      {"transaction.voter", tx.Node},
      {"transaction.hash", vote.String()},
  });

  const auto start = std::chrono::steady_clock::now();
  // The destructor records the delay on each return path below, failed votes included. A failed
  // backchannel lookup returns earlier and leaves no observation.
  struct Observe {
    ::prometheus::Histogram& metric;
    std::chrono::steady_clock::time_point start;
    ~Observe() { metric.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()); }
  } observe{voting_delay_metric_, start};

  auto [vote_ctx, cancel] = WithTimeout(ctx, transactionTimeout);
  VoteTransactionRequest req;
  req.set_transaction_id(tx.ID);
  req.set_node(tx.Node);
  req.set_reference_updates_hash(vote.Bytes());
  req.set_phase(voting::ToProto(phase));
  auto resp = router->VoteTransaction(vote_ctx, req);
  // True when the vote's own limit has passed while the caller's context is still live. If the
  // caller's context has ended as well, the call's error is logged and returned without the
  // timeout text.
  const bool own_limit_ran_out = Is(vote_ctx.Err(), ErrDeadlineExceeded) && !ctx.Err();
  cancel();
  if (!resp) {
    if (own_limit_ran_out) return Errorf("transaction timeout %s exceeded: %w", transactionTimeout, resp.error());
    logger.WithError(resp.error()).Error("vote failed");
    return resp.error();
  }

  // Switching on the integer lets a number outside the known states reach the default, where it
  // becomes an error and is not taken for a commit.
  switch (static_cast<int>(resp->state())) {
    case VoteTransactionResponse::COMMIT:
      return Error();
    case VoteTransactionResponse::ABORT:
      logger.Error("transaction was aborted");
      return ErrTransactionAborted;
    case VoteTransactionResponse::STOP:
      logger.Error("transaction was stopped");
      return ErrTransactionStopped;
    default:
      return NewError("invalid transaction state");
  }
}

// Sets no time limit of its own, unlike Vote: only ctx bounds the wait.
Error PoolManager::Stop(const Context& ctx, const txinfo::Transaction& tx) {
  auto router = Router(*backchannels_, tx);
  if (!router) return router.error();

  StopTransactionRequest req;
  req.set_transaction_id(tx.ID);
  auto resp = router->StopTransaction(ctx, req);
  if (!resp) {
    logger_.WithFields({{"transaction.id", tx.ID}, {"transaction.voter", tx.Node}})
        .Error("stopping transaction failed");
    return resp.error();
  }
  return Error();
}

std::vector<::prometheus::MetricFamily> PoolManager::Collect() const { return voting_delay_family_.Collect(); }

std::shared_ptr<PoolManager> NewManager(const log::Logger& logger,
                                        std::shared_ptr<backchannel::Registry> backchannels,
                                        const config::Cfg& cfg) {
  return std::make_shared<PoolManager>(logger, std::move(backchannels), cfg);
}

}  // namespace ostrel::transaction
