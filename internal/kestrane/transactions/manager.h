// The router's registry of in-flight voting transactions. The coordinator
// registers one transaction per transactional call, with its voters and
// threshold; the servers' votes and stops arrive here by transaction ID.
//
// A transaction registered with the repository it writes and with serialized
// writes asked for holds that repository's reference write lock from its
// first preparing vote until it commits, a preparing or prepared vote fails,
// or it is stopped or ends. Without both, no lock is taken: the lock is never
// keyed by what a voting server claims.
//
// Metrics (through Collector(), covering exactly these three):
//   ostrel_kestrane_transactions_total{action}                  counter
//   ostrel_kestrane_transactions_delay_seconds{action}          histogram
//   ostrel_kestrane_subtransactions_per_transaction_total       histogram
//
// Thread safety: every operation may be called from any thread. The
// manager's lock guards only the map of transactions and is never held while
// a vote waits, nor while the write-lock manager is called (it may ask the
// database); lock order is manager, transaction, subtransaction.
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
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/write_lock.h"
#include "internal/kestrane/transactions/transaction.h"
#include "internal/kestrane/transactions/voter.h"
#include "internal/log/logger.h"
#include "internal/transaction/voting/voting.h"
#include "transaction.pb.h"

namespace ostrel::kestrane::transactions {

// Removes a registered transaction, cancels what is undecided and logs the
// summary. Called once, when the forwarded call is over.
using TransactionCancelFunc = std::function<Error()>;

// The repository a transaction writes, as the router routes it.
struct RoutedRepository {
  std::string virtual_storage;
  std::string relative_path;
};

class Manager {
 public:
  // Only the configuration's latency buckets are read. Reference write
  // locks are taken through repo_write_lock_mgr.
  Manager(const log::Logger& logger, std::shared_ptr<datastore::WriteLockManager> repo_write_lock_mgr,
          const config::Config& cfg);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Registration {
    std::shared_ptr<Transaction> transaction;
    TransactionCancelFunc cancel;
  };
  // Registers a transaction under the next ID (1, 2, ...; a failed
  // registration consumes its ID too). The threshold must be more than half
  // of the voters' total weight and at most all of it. With repository and
  // serialized_write (the client call's kestrane_serialized_write flag) the
  // transaction's writes are serialized on the repository's write lock.
  Result<Registration> RegisterTransaction(const Context& ctx, std::vector<Voter> voters, uint32_t threshold,
                                           std::optional<RoutedRepository> repository = std::nullopt,
                                           bool serialized_write = false);

  // Casts node's vote and waits for its outcome: no error when it committed.
  // storage_name and relative_path are the voting server's own claim and
  // are not used: the write lock belongs to the registered repository.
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
  struct Registered {
    std::shared_ptr<Transaction> transaction;
    // The repository whose write lock the transaction takes; absent when
    // its writes are not serialized.
    std::optional<RoutedRepository> locked;
  };

  Result<Registered> Find(uint64_t id);
  Error CancelTransaction(const Context& ctx, const std::shared_ptr<Transaction>& tx);
  Error Vote(const Context& ctx, uint64_t id, const std::string& node, VoteTransactionRequest::Phase phase,
             const voting::Vote& vote);
  void Count(const std::string& action, double n = 1);

  // Takes or renews the write lock for a vote of phase.
  Error LockRepoForTransaction(const Context& ctx, uint64_t id, const RoutedRepository& repository,
                               VoteTransactionRequest::Phase phase);
  // Releases the write lock after a vote of phase that ended with err.
  void UnlockRepoForTransaction(uint64_t id, const Error& err, VoteTransactionRequest::Phase phase);
  // Removes the transaction's write lock from repo_locks_, if any.
  std::optional<datastore::RepoLock> TakeRepoLock(uint64_t id);
  // Unlocks a lock taken from repo_locks_; a failure is only logged.
  void ReleaseRepoLock(uint64_t id, std::optional<datastore::RepoLock> lock, const std::string& phase);

  std::atomic<uint64_t> id_sequence_{0};
  std::mutex lock_;
  const log::Logger logger_;
  std::map<uint64_t, Registered> transactions_;
  // The write locks held per transaction; used without lock_.
  std::mutex repo_locks_mu_;
  std::map<uint64_t, datastore::RepoLock> repo_locks_;
  std::shared_ptr<::prometheus::Registry> registry_;
  ::prometheus::Family<::prometheus::Counter>& counter_metric_;
  ::prometheus::Histogram& delay_metric_;
  ::prometheus::Histogram& subtransactions_metric_;
  const std::shared_ptr<datastore::WriteLockManager> repo_write_lock_mgr_;
};

}  // namespace ostrel::kestrane::transactions

#endif  // OSTREL_INTERNAL_KESTRANE_TRANSACTIONS_MANAGER_H_
