// The transaction manager: casts this server's votes in the router's
// reference transactions, and stops transactions, by calling the router's
// RefTransaction service over the backchannel: the multiplexed connection the
// router opened to this server, on which the server calls back into the
// router. Votes go to the router whose session the request arrived on.
//
// Thread safety: a PoolManager holds no mutable state of its own and may be
// used by any number of threads; the registry guards its own map. Within one
// request votes are cast one after another, each waiting for the router.
#ifndef OSTREL_INTERNAL_OSTREL_TRANSACTION_MANAGER_H_
#define OSTREL_INTERNAL_OSTREL_TRANSACTION_MANAGER_H_

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::transaction {

inline const Error ErrTransactionAborted = NewError("transaction was aborted");
inline const Error ErrTransactionStopped = NewError("transaction was stopped");

// How long one vote may wait for the router.
inline constexpr Duration transactionTimeout = 5 * kMinute;

// What code that votes depends on.
class Manager {
 public:
  virtual ~Manager() = default;
  // Stops the transaction tx.
  virtual Error Stop(const Context& ctx, const txinfo::Transaction& tx) = 0;
  // Casts vote in phase; ErrTransactionAborted or ErrTransactionStopped
  // when the router decides so.
  virtual Error Vote(const Context& ctx, const txinfo::Transaction& tx, const voting::Vote& vote,
                     voting::Phase phase) = 0;
};

// The manager of the server, and a metrics collector of the histogram
// "ostrel_hook_transaction_voting_delay_seconds".
class PoolManager final : public Manager, public ::prometheus::Collectable {
 public:
  // Only the latency buckets are read from cfg.
  PoolManager(const log::Logger& logger, std::shared_ptr<backchannel::Registry> backchannels,
              const config::Cfg& cfg);

  Error Stop(const Context& ctx, const txinfo::Transaction& tx) override;
  Error Vote(const Context& ctx, const txinfo::Transaction& tx, const voting::Vote& vote,
             voting::Phase phase) override;

  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  const log::Logger logger_;
  const std::shared_ptr<backchannel::Registry> backchannels_;
  ::prometheus::Family<::prometheus::Histogram> voting_delay_family_;
  ::prometheus::Histogram& voting_delay_metric_;
};

std::shared_ptr<PoolManager> NewManager(const log::Logger& logger,
                                        std::shared_ptr<backchannel::Registry> backchannels,
                                        const config::Cfg& cfg);

}  // namespace ostrel::transaction

#endif  // OSTREL_INTERNAL_OSTREL_TRANSACTION_MANAGER_H_
