// The router's registry of in-flight voting transactions. The coordinator
// registers one transaction per transactional call, with its voters and
// threshold; the servers' votes and stops arrive here by transaction ID.
//
// Metrics (through Collector(), covering exactly these three):
//   ostrel_kestrane_transactions_total{action}                  counter
//   ostrel_kestrane_transactions_delay_seconds{action}          histogram
//   ostrel_kestrane_subtransactions_per_transaction_total       histogram
//
// Thread safety: every operation may be called from any thread. The
// manager's lock guards only the map of transactions and is never held while
// a vote waits; lock order is manager, transaction, subtransaction.
#ifndef OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_MANAGER_H_
#define OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_MANAGER_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/transactions/transaction.h"
#include "internal/kestrane/transactions/voter.h"
#include "internal/log/logger.h"
#include "internal/transaction/voting/voting.h"
#include "transaction.pb.h"

namespace ostrel::kestrane::transactions {

// Removes a registered transaction, cancels what is undecided and logs the
// summary. Called once, when the forwarded call is over.
using TransactionCancelFunc = std::function<Error()>;

class Manager {
 public:
  // Only the configuration's latency buckets are read.
  Manager(const log::Logger& logger, const config::Config& cfg);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Registration {
    std::shared_ptr<Transaction> transaction;
    TransactionCancelFunc cancel;
  };
  // Registers a transaction under the next ID (1, 2, ...; a failed
  // registration consumes its ID too). The threshold must be more than half
  // of the voters' total weight and at most all of it.
  Result<Registration> RegisterTransaction(const Context& ctx, std::vector<Voter> voters, uint32_t threshold);

  // Casts node's vote and waits for its outcome: no error when it committed.
  Error VoteTransaction(const Context& ctx, uint64_t id, const std::string& storage_name,
                        const std::string& relative_path, const std::string& node,
                        VoteTransactionRequest::Phase phase, const voting::Vote& vote);
  // Stops the transaction gracefully; ErrTransactionStopped when an earlier
  // stop already stopped a voter.
  Error StopTransaction(const Context& ctx, uint64_t id);
  // Withdraws node from the votes it has not finished.
  Error CancelTransactionNodeVoter(uint64_t id, const std::string& node);

  // Whether node is among the voters of transaction id; ErrNotFound
  // wrapped with the ID when it is not registered.
  Result<bool> HasVoter(uint64_t id, const std::string& node);

  // The manager's three metrics.
  std::shared_ptr<::prometheus::Collectable> Collector() const { return registry_; }

 private:
  Result<std::shared_ptr<Transaction>> Find(uint64_t id);
  Error CancelTransaction(const Context& ctx, const std::shared_ptr<Transaction>& tx);
  Error Vote(const Context& ctx, uint64_t id, const std::string& node,
                              VoteTransactionRequest::Phase phase, const voting::Vote& vote);
  void Count(const std::string& action, double n = 1);

  std::atomic<uint64_t> id_sequence_{0};
  std::mutex lock_;
  const log::Logger logger_;
  std::map<uint64_t, std::shared_ptr<Transaction>> transactions_;
  std::shared_ptr<::prometheus::Registry> registry_;
  ::prometheus::Family<::prometheus::Counter>& counter_metric_;
  ::prometheus::Histogram& delay_metric_;
  ::prometheus::Histogram& subtransactions_metric_;
};

}  // namespace ostrel::kestrane::transactions

#endif  // OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_MANAGER_H_
