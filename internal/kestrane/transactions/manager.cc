#include "internal/kestrane/transactions/manager.h"

#include <chrono>
#include <set>
#include <utility>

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

Manager::Manager(const log::Logger& logger, const config::Config& cfg)
    : logger_(logger.WithField("component", "transactions.Manager")),
      registry_(std::make_shared<::prometheus::Registry>()),
      counter_metric_(::prometheus::BuildCounter()
                          .Name("ostrel_kestrane_transactions_total")
                          .Help("Total number of transaction actions")
                          .Register(*registry_)),
      delay_metric_(DelayFamily(*registry_).Add({{"action", "vote"}}, cfg.prometheus.grpc_latency_buckets)),
      subtransactions_metric_(
          SubtransactionsFamily(*registry_).Add({}, ::prometheus::Histogram::BucketBoundaries{0, 1, 2, 4, 8, 16, 32})) {}

void Manager::Count(const std::string& action, double n) { counter_metric_.Add({{"action", action}}).Increment(n); }

Result<Manager::Registration> Manager::RegisterTransaction(const Context& ctx, std::vector<Voter> voters,
                                                           uint32_t threshold) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t id = id_sequence_.fetch_add(1) + 1;

  if (voters.empty()) return std::unexpected(ErrMissingNodes);
  std::set<std::string> names;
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

  const size_t count = voters.size();
  auto tx = std::make_shared<Transaction>(id, std::move(voters), threshold);
  transactions_.emplace(id, tx);

  logger_.WithField("transaction.id", id).WithField("transaction.voters", VotersField(tx->voters())).DebugContext(
      ctx, "RegisterTransaction");
  Count("registered", static_cast<double>(count));

  return Registration{tx, [this, ctx, tx] { return CancelTransaction(ctx, tx); }};
}

Error Manager::CancelTransaction(const Context& ctx, const std::shared_ptr<Transaction>& tx) {
  std::lock_guard<std::mutex> guard(lock_);
  transactions_.erase(tx->ID());
  tx->Cancel();
  const size_t subtransactions = tx->CountSubtransactions();
  subtransactions_metric_.Observe(static_cast<double>(subtransactions));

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

Result<std::shared_ptr<Transaction>> Manager::Find(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = transactions_.find(id);
  if (it == transactions_.end()) return std::unexpected(Errorf("%w: %d", ErrNotFound, id));
  return it->second;
}

Error Manager::Vote(const Context& ctx, uint64_t id, const std::string& node, VoteTransactionRequest::Phase phase,
                    const voting::Vote& vote) {
  auto tx = Find(id);
  if (!tx) return tx.error();
  Error err = (*tx)->Vote(ctx, node, vote);
  if (phase == VoteTransactionRequest::COMMITTED_PHASE) (*tx)->ConcludeCommitted();
  return err;
}

Error Manager::VoteTransaction(const Context& ctx, uint64_t id, const std::string& storage_name,
                               const std::string& relative_path, const std::string& node,
                               VoteTransactionRequest::Phase phase, const voting::Vote& vote) {
  // Serialized writes, which lock the repository per transaction, are not
  // supported yet: the repository is only carried along.
  (void)storage_name;
  (void)relative_path;
  const auto start = std::chrono::steady_clock::now();
  const log::Logger logger = logger_.WithField("transaction.id", id)
                                 .WithField("transaction.voter", node)
                                 .WithField("transaction.hash", vote.String())
                                 .WithField("transaction.phase", VoteTransactionRequest::Phase_Name(phase));
  Count("started");
  logger.DebugContext(ctx, "VoteTransaction");

  const Error err = Vote(ctx, id, node, phase, vote);
  delay_metric_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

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
  auto tx = Find(id);
  if (!tx) return tx.error();
  if (Error err = (*tx)->Stop()) return err;
  logger_.WithField("transaction.id", id).DebugContext(ctx, "VoteTransaction: transaction stopped");
  Count("stopped");
  return {};
}

Result<bool> Manager::HasVoter(uint64_t id, const std::string& node) {
  auto tx = Find(id);
  if (!tx) return std::unexpected(tx.error());
  for (const Voter& voter : (*tx)->voters()) {
    if (voter.Name == node) return true;
  }
  return false;
}

Error Manager::CancelTransactionNodeVoter(uint64_t id, const std::string& node) {
  auto tx = Find(id);
  if (!tx) return tx.error();
  if (Error err = (*tx)->CancelNodeVoter(node)) return Errorf("canceling transaction node voter: %w", err);
  return {};
}

}  // namespace ostrel::kestrane::transactions
