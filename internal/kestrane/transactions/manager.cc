/*
 * Keeps the running transactions by ID and leads each vote through lookup, write lock, the
 * transaction's own vote and release of the lock. Find copies an entry out under lock_, so the
 * waiting parts run without it and the shared pointer keeps the transaction alive even after it is
 * removed. Write-lock handles live in a second map under repo_locks_mu_, and whoever extracts a
 * handle has to unlock it. A registration ends through its cancel function, which removes the ID
 * before it cancels the voters.
 */
#include "internal/kestrane/transactions/manager.h"

#include <chrono>
#include <set>
#include <utility>

#include "internal/base/filepath.h"

namespace ostrel::kestrane::transactions {

namespace {

::prometheus::Family<::prometheus::Histogram>& DelayFamily(::prometheus::Registry& registry) {
  return ::prometheus::BuildHistogram()
      .Name("ostrel_kestrane_transactions_delay_seconds")
      .Help("Delay between casting a vote and reaching quorum")
      .Register(registry);
}

::prometheus::Family<::prometheus::Histogram>& SubtransactionsFamily(::prometheus::Registry& registry) {
  return ::prometheus::BuildHistogram()
      .Name("ostrel_kestrane_subtransactions_per_transaction_total")
      .Help("The number of subtransactions created for a single registered transaction")
      .Register(registry);
}

Value VotersField(const std::vector<Voter>& voters) {
  Value::List list;
  for (const Voter& voter : voters) {
    list.push_back(Value::Record{{"Name", voter.Name}, {"Votes", voter.Votes}});
  }
  return list;
}

}  // namespace

// The metric members are references into registry_, so registry_ has to be initialized before them
// and live as long as they do. Each manager has its own registry, so two managers in one process
// do not share series. Histogram bounds are inclusive upper limits: a transaction with 3
// subtransactions is first counted in the bucket for 4.
Manager::Manager(const log::Logger& logger, std::shared_ptr<datastore::WriteLockManager> repo_write_lock_mgr,
                 const config::Config& cfg)
    : logger_(logger.WithField("component", "transactions.Manager")),
      registry_(std::make_shared<::prometheus::Registry>()),
      counter_metric_(::prometheus::BuildCounter()
                          .Name("ostrel_kestrane_transactions_total")
                          .Help("Total number of transaction actions")
                          .Register(*registry_)),
      delay_metric_(DelayFamily(*registry_).Add({{"action", "vote"}}, cfg.prometheus.grpc_latency_buckets)),
      subtransactions_metric_(
          SubtransactionsFamily(*registry_).Add({}, ::prometheus::Histogram::BucketBoundaries{0, 1, 2, 4, 8, 16, 32})),
      repo_write_lock_mgr_(std::move(repo_write_lock_mgr)) {}

// Adding the same label set again returns the existing counter, so an action gets its series on
// first use and is then incremented in place.
void Manager::Count(const std::string& action, double n) { counter_metric_.Add({{"action", action}}).Increment(n); }

Result<Manager::Registration> Manager::RegisterTransaction(const Context& ctx, std::vector<Voter> voters,
                                                           uint32_t threshold,
                                                           std::optional<RoutedRepository> repository,
                                                           bool serialized_write) {
  std::lock_guard<std::mutex> guard(lock_);
  // fetch_add returns the old value, so the first ID is 1. The ID is drawn before the checks,
  // which is why a refused registration leaves a gap.
  const uint64_t id = id_sequence_.fetch_add(1) + 1;

  if (voters.empty()) return std::unexpected(ErrMissingNodes);
  std::set<std::string> names;
  // Summed in 64 bits, so that large 32-bit weights do not wrap and slip past the threshold check.
  uint64_t total = 0;
  for (const Voter& voter : voters) {
    if (!names.insert(voter.Name).second) return std::unexpected(ErrDuplicateNodes);
    total += voter.Votes;
  }
  // More than half of the weight, and at most all of it: one value at most
  // can ever reach it.
  if (!(threshold <= total && total < 2 * static_cast<uint64_t>(threshold))) {
    return std::unexpected(ErrInvalidThreshold);
  }
  if (transactions_.contains(id)) return std::unexpected(NewError("transaction exists already"));

  // Taken before the voters are moved into the transaction. The "registered" counter grows by this
  // number of voters, not by one per transaction.
  const size_t count = voters.size();
  auto tx = std::make_shared<Transaction>(id, std::move(voters), threshold);
  Registered registered{tx, std::nullopt};
  if (repository && serialized_write) {
    // Aliases of one repository ("a//b.git") must meet the same lock.
    if (!repository->relative_path.empty()) repository->relative_path = filepath::Clean(repository->relative_path);
    registered.locked = std::move(repository);
  }
  transactions_.emplace(id, std::move(registered));

  logger_.WithField("transaction.id", id).WithField("transaction.voters", VotersField(tx->voters())).DebugContext(
      ctx, "RegisterTransaction");
  Count("registered", static_cast<double>(count));

  // The function holds the transaction and the context itself, but only a plain pointer to the
  // manager, so it must not be called after the manager is gone.
  return Registration{tx, [this, ctx, tx] { return CancelTransaction(ctx, tx); }};
}

Error Manager::CancelTransaction(const Context& ctx, const std::shared_ptr<Transaction>& tx) {
  std::optional<datastore::RepoLock> repo_lock;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Erased first, so that later votes and stops get ErrNotFound. Votes that already looked the
    // transaction up hold their own pointer and are ended by the Cancel further down.
    transactions_.erase(tx->ID());
    repo_lock = TakeRepoLock(tx->ID());
  }
  // The rest needs no manager lock once the transaction can be found no
  // more, and unlocking may ask the database.
  ReleaseRepoLock(tx->ID(), std::move(repo_lock), "");

  tx->Cancel();
  const size_t subtransactions = tx->CountSubtransactions();
  subtransactions_metric_.Observe(static_cast<double>(subtransactions));

  // Read after Cancel, so the summary shows final results. If the state cannot be read, its error
  // is returned and no summary is logged, though the transaction is already removed and its
  // subtransactions are counted.
  auto state = tx->GetState();
  if (!state) return state.error();
  size_t committed = 0;
  for (const auto& [name, result] : *state) {
    if (result == VoteResult::VoteCommitted) ++committed;
  }
  logger_.WithField("transaction.id", tx->ID())
      .WithField("transaction.committed", Sprintf("%d/%d", committed, state->size()))
      .WithField("transaction.subtransactions", subtransactions)
      .InfoContext(ctx, "transaction completed");
  return {};
}

Result<Manager::Registered> Manager::Find(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = transactions_.find(id);
  if (it == transactions_.end()) return std::unexpected(Errorf("%w: %d", ErrNotFound, id));
  return it->second;
}

Error Manager::Vote(const Context& ctx, uint64_t id, const std::string& node, VoteTransactionRequest::Phase phase,
                    const voting::Vote& vote) {
  auto found = Find(id);
  if (!found) return found.error();
  const std::shared_ptr<Transaction>& tx = found->transaction;
  if (found->locked) {
    // The lock comes before the vote: if it cannot be taken or renewed, the vote is not cast and
    // the voter gets the wrapped error.
    if (Error err = LockRepoForTransaction(ctx, id, *found->locked, phase)) {
      return Errorf("lock transaction %d: %w", id, err);
    }
  }
  Error err = tx->Vote(ctx, node, vote);
  // Runs whatever the vote's outcome was, so that a stopped or failed committed vote concludes the
  // phase too.
  if (phase == VoteTransactionRequest::COMMITTED_PHASE) tx->ConcludeCommitted();
  if (found->locked) UnlockRepoForTransaction(id, err, phase);
  return err;
}

Error Manager::LockRepoForTransaction(const Context& ctx, uint64_t id, const RoutedRepository& repository,
                                      VoteTransactionRequest::Phase phase) {
  switch (phase) {
    case VoteTransactionRequest::PREPARING_PHASE: {
      // This may wait for another transaction, so repo_locks_mu_ is taken only afterwards;
      // otherwise one waiting voter would block votes and releases of unrelated repositories.
      auto lock = repo_write_lock_mgr_->Lock(ctx, repository.virtual_storage, repository.relative_path, id);
      if (!lock) return Errorf("try lock: %w", lock.error());
      // Every voter of the transaction takes the same lock; the newest handle
      // stands for all of them.
      std::lock_guard<std::mutex> guard(repo_locks_mu_);
      repo_locks_.insert_or_assign(id, std::move(*lock));
      return {};
    }
    case VoteTransactionRequest::PREPARED_PHASE:
    case VoteTransactionRequest::COMMITTED_PHASE: {
      std::optional<datastore::RepoLock> lock;
      {
        std::lock_guard<std::mutex> guard(repo_locks_mu_);
        // Copies the handle so that Renew, which may ask the database, runs without the mutex.
        if (auto it = repo_locks_.find(id); it != repo_locks_.end()) lock = it->second;
      }
      // A missing handle does not fail the vote. It also happens after a release: once one voter's
      // committed vote has unlocked, the next voter's committed vote finds nothing and goes on.
      if (!lock) {
        logger_.WithField("transaction.id", id)
            .WithField("phase", VoteTransactionRequest::Phase_Name(phase))
            .DebugContext(ctx, "skipping lock check: no preparing phase recorded");
        return {};
      }
      return lock->Renew(ctx);
    }
    default:
      return {};
  }
}

// A committed vote releases the lock whatever its outcome. Preparing and prepared votes release it
// only on an error, because after a success the next phase still has to renew it. Since the voters
// share one handle, the first release counts for the whole transaction.
void Manager::UnlockRepoForTransaction(uint64_t id, const Error& err, VoteTransactionRequest::Phase phase) {
  switch (phase) {
    case VoteTransactionRequest::COMMITTED_PHASE:
      break;
    case VoteTransactionRequest::PREPARING_PHASE:
    case VoteTransactionRequest::PREPARED_PHASE:
      if (!err) return;
      break;
    default:
      return;
  }
  ReleaseRepoLock(id, TakeRepoLock(id), VoteTransactionRequest::Phase_Name(phase));
}

std::optional<datastore::RepoLock> Manager::TakeRepoLock(uint64_t id) {
  std::lock_guard<std::mutex> guard(repo_locks_mu_);
  // Finding and removing are one step under the mutex, so when a vote, a stop and a cancel compete
  // for the handle, only one of them gets it and unlocks.
  auto node = repo_locks_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void Manager::ReleaseRepoLock(uint64_t id, std::optional<datastore::RepoLock> lock, const std::string& phase) {
  if (!lock) return;
  if (Error err = lock->Unlock()) {
    log::Logger logger = logger_.WithError(err).WithField("transaction.id", id);
    if (!phase.empty()) logger = logger.WithField("phase", phase);
    logger.Error("release repo lock");
  }
}

Error Manager::VoteTransaction(const Context& ctx, uint64_t id, const std::string& storage_name,
                               const std::string& relative_path, const std::string& node,
                               VoteTransactionRequest::Phase phase, const voting::Vote& vote) {
  // A server's claim of the repository never chooses the lock: the router
  // registered the repository it routed.
  (void)storage_name;
  (void)relative_path;
  // The measured time includes the wait for the write lock as well as the wait for quorum, and it
  // is recorded for failed votes too.
  const auto start = std::chrono::steady_clock::now();
  const log::Logger logger = logger_.WithField("transaction.id", id)
                                 .WithField("transaction.voter", node)
                                 .WithField("transaction.hash", vote.String())
                                 .WithField("transaction.phase", VoteTransactionRequest::Phase_Name(phase));
  Count("started");
  logger.DebugContext(ctx, "VoteTransaction");

  const Error err = Vote(ctx, id, node, phase, vote);
  delay_metric_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  // Each call counts once as "started" and once under its outcome. "invalid" takes what is left
  // over, such as an unknown ID or a write lock that could not be taken. "stopped" is shared with
  // StopTransaction, so it counts successful stops as well as stopped votes.
  if (!err) {
    logger.InfoContext(ctx, "VoteTransaction: transaction committed");
    Count("committed");
  } else if (Is(err, ErrTransactionStopped)) {
    Count("stopped");
  } else if (Is(err, ErrTransactionFailed)) {
    logger.WithError(err).ErrorContext(ctx, "VoteTransaction: did not reach quorum");
    Count("failed");
  } else if (Is(err, ErrTransactionCanceled)) {
    logger.WithError(err).ErrorContext(ctx, "VoteTransaction: transaction was canceled");
    Count("canceled");
  } else {
    logger.WithError(err).ErrorContext(ctx, "VoteTransaction: failure");
    Count("invalid");
  }
  return err;
}

Error Manager::StopTransaction(const Context& ctx, uint64_t id) {
  std::unique_lock<std::mutex> guard(lock_);
  auto it = transactions_.find(id);
  if (it == transactions_.end()) return Errorf("%w: %d", ErrNotFound, id);
  // Copied before lock_ is released, because a concurrent cancel may erase the entry and
  // invalidate the iterator.
  const std::shared_ptr<Transaction> tx = it->second.transaction;
  std::optional<datastore::RepoLock> repo_lock = TakeRepoLock(id);
  guard.unlock();
  ReleaseRepoLock(id, std::move(repo_lock), "");

  // The write lock has already been given back at this point, so an error from Stop does not keep
  // it. Only a successful stop is logged and counted.
  if (Error err = tx->Stop()) return err;
  logger_.WithField("transaction.id", id).DebugContext(ctx, "VoteTransaction: transaction stopped");
  Count("stopped");
  return {};
}

Result<bool> Manager::HasVoter(uint64_t id, const std::string& node) {
  auto found = Find(id);
  if (!found) return std::unexpected(found.error());
  // Names are compared exactly. The scan runs without lock_, on the transaction that Find's copy
  // keeps alive.
  for (const Voter& voter : found->transaction->voters()) {
    if (voter.Name == node) return true;
  }
  return false;
}

Error Manager::CancelTransactionNodeVoter(uint64_t id, const std::string& node) {
  auto found = Find(id);
  if (!found) return found.error();
  if (Error err = found->transaction->CancelNodeVoter(node)) return Errorf("canceling transaction node voter: %w", err);
  return {};
}

}  // namespace ostrel::kestrane::transactions
