/*
 * Tests the manager with a recording write-lock manager over an in-memory lock table, so that the
 * effect of each vote on the lock can be compared call by call. Most tests pick weights that let
 * one voter decide alone, which keeps them free of waiting; the others start a thread and
 * synchronize on DidVote or on the table's count of waiters. Two managers over one table stand for
 * two routers that share a database.
 */
#include "internal/kestrane/transactions/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "internal/base/io.h"
#include "internal/kestrane/kestranetest/voters.h"

namespace ostrel::kestrane::transactions {
namespace {

using kestranetest::kA;
using kestranetest::kB;
using kestranetest::Voters;

// The lock rows of a database that several routers share: one holder per
// lock ID, taken when free or already held by the same holder, as the
// write-lock manager's upsert does.
class LockTable {
 public:
  // Takes the lock for holder, waiting while another holder has it.
  Error Take(const Context& ctx, const std::string& id, uint64_t holder) {
    std::unique_lock<std::mutex> guard(mu_);
    // Wakes the wait below when the context ends. Notifying under mu_ keeps the signal from
    // falling between the check of ctx.Done() and the start of the wait, where it would be lost.
    ContextCallback wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    // A taker may go round the loop several times but must count as one waiter, or AwaitWaiting
    // would see too many.
    bool counted = false;
    // A row with the same holder does not block. That lets the second voter of a transaction take
    // the lock its first voter already has.
    while (rows_.contains(id) && rows_[id] != holder) {
      if (ctx.Done()) {
        if (counted) --waiting_;
        return Errorf("wait for lock: %w", ctx.Err());
      }
      if (!counted) ++waiting_, counted = true;
      // The condition variable serves two kinds of waiters; this call tells AwaitWaiting that the
      // count has changed.
      cv_.notify_all();
      cv_.wait(guard);
    }
    if (counted) --waiting_;
    rows_[id] = holder;
    return {};
  }
  bool Holds(const std::string& id, uint64_t holder) {
    std::lock_guard<std::mutex> guard(mu_);
    return rows_.contains(id) && rows_[id] == holder;
  }
  void Release(const std::string& id, uint64_t holder) {
    std::lock_guard<std::mutex> guard(mu_);
    // Only the holder's own row is removed, so a late release cannot free a lock that has since
    // passed to someone else.
    if (rows_.contains(id) && rows_[id] == holder) rows_.erase(id);
    cv_.notify_all();
  }
  // Blocks until n takers wait for a lock.
  void AwaitWaiting(int n) {
    std::unique_lock<std::mutex> guard(mu_);
    // Waits for exactly n, not at least n, so a test has to know how many takers will be blocked.
    cv_.wait(guard, [&] { return waiting_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, uint64_t> rows_;
  int waiting_ = 0;
};

// A write-lock manager of one router over a shared LockTable. Like the
// database's manager it stores as holder a mix of a value drawn per manager
// and the transaction ID, and it records every call it gets.
class RecordingLockManager final : public datastore::WriteLockManager {
 public:
  // The shift binds before the or, so bit 32 is always set and the lower 32 bits are random. The
  // salt is therefore never zero.
  explicit RecordingLockManager(std::shared_ptr<LockTable> table)
      : table_(std::move(table)), salt_(std::random_device()() | uint64_t{1} << 32) {}

  Result<datastore::RepoLock> Lock(const Context& ctx, const std::string& virtual_storage,
                                   const std::string& relative_path, uint64_t txn_id) override {
    const std::string id = datastore::repoLockID(virtual_storage, relative_path);
    // Recorded before the error check, so a refused lock shows up in the list of calls as well.
    Record("lock " + id);
    if (lock_error) return std::unexpected(lock_error);
    // Multiplying by an odd number modulo 2^64 maps different IDs to different values, so
    // transactions of one manager never share a holder. Equal IDs in two managers differ through
    // the salt, unless both drew the same one.
    const uint64_t holder = salt_ ^ (txn_id * 0x9e3779b97f4a7c15u);
    if (Error err = table_->Take(ctx, id, holder)) return std::unexpected(err);
    // Both callbacks keep a plain pointer to this manager, so it has to outlive the handles. A set
    // unlock_error leaves the row in the table, and a renewal fails when the row is gone or
    // belongs to another holder.
    return datastore::RepoLock{
        [this, id, holder] {
          Record("unlock " + id);
          if (unlock_error) return unlock_error;
          table_->Release(id, holder);
          return Error();
        },
        [this, id, holder](const Context&) {
          Record("renew " + id);
          if (renew_error) return renew_error;
          return table_->Holds(id, holder) ? Error() : NewError("renew: (no rows)");
        }};
  }

  // The calls recorded since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(mu_);
    // Empties the list while returning it, so that each step of a test sees only the calls it
    // caused.
    return std::exchange(calls_, {});
  }

  // While one of these is set, the matching call fails with it. They are not guarded by mu_, so
  // they should be changed only when no vote is running.
  Error lock_error;
  Error renew_error;
  Error unlock_error;

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> guard(mu_);
    calls_.push_back(std::move(call));
  }

  const std::shared_ptr<LockTable> table_;
  const uint64_t salt_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The members are initialized in this order, and manager_ needs the log output and the lock
// manager, so it has to stay last.
class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<StringWriter> output_ = std::make_shared<StringWriter>();
  std::shared_ptr<LockTable> table_ = std::make_shared<LockTable>();
  std::shared_ptr<RecordingLockManager> locks_ = std::make_shared<RecordingLockManager>(table_);
  Manager manager_{log::Logger(std::make_shared<log::Backend>(output_, log::Format::kText, log::Level::kDebug)),
                   locks_, config::Config()};

  // Gives a counter's value or, for a histogram, its number of samples. An empty action takes the
  // family's first series. A result of -1 means no such series exists, which sets it apart from a
  // counter at zero.
  double Metric(const std::string& name, const std::string& action) {
    for (const auto& family : manager_.Collector()->Collect()) {
      if (family.name != name) continue;
      for (const auto& metric : family.metric) {
        if (!action.empty() && (metric.label.empty() || metric.label[0].value != action)) continue;
        if (family.type == ::prometheus::MetricType::Counter) return metric.counter.value;
        return static_cast<double>(metric.histogram.sample_count);
      }
    }
    return -1;
  }
};

TEST_F(ManagerTest, RegistrationChecksAndIDs) {
  struct Case {
    std::vector<Voter> voters;
    uint32_t threshold;
    Error want;
  };
  // Two equal weights with threshold 1 fail because the total 2 is not below 2 times 1, so two
  // values could both win. The duplicate row has an impossible threshold of 9 as well, which shows
  // that names are checked first. In the row with the largest weights the total 8589934590 is
  // exactly twice the threshold, so it is refused.
  const std::vector<Case> cases = {
      {Voters({{"p", 1}}), 1, {}},
      {Voters({{"p", 2}, {"s", 1}}), 2, {}},
      {Voters({{"p", 1}, {"s", 1}}), 1, ErrInvalidThreshold},
      {Voters({{"p", 2}, {"s", 1}}), 4, ErrInvalidThreshold},
      {Voters({{"p", 2}, {"s", 1}}), 0, ErrInvalidThreshold},
      {{}, 1, ErrMissingNodes},
      {Voters({{"p", 1}, {"p", 1}}), 9, ErrDuplicateNodes},
      {Voters({{"p", 4294967295u}, {"s", 4294967295u}}), 4294967295u, ErrInvalidThreshold},
      {Voters({{"p", 3}, {"s1", 1}, {"s2", 1}}), 4, {}},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    auto reg = manager_.RegisterTransaction(Context(), c.voters, c.threshold);
    if (c.want) {
      ASSERT_FALSE(reg.has_value()) << id;
      EXPECT_EQ(reg.error(), c.want) << id;
      continue;
    }
    ASSERT_TRUE(reg.has_value()) << id << ": " << reg.error().Message();
    // A failed registration still consumed its ID.
    EXPECT_EQ(reg->transaction->ID(), id);
  }
  // The three accepted rows have 1, 2 and 3 voters, and the counter adds up voters.
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_total", "registered"), 6);
}

TEST_F(ManagerTest, VotesCommitAndTheCancelFuncEndsTheTransaction) {
  auto reg = manager_.RegisterTransaction(Context(), Voters({{"p", 2}, {"s", 1}}), 2);
  ASSERT_TRUE(reg.has_value());
  const uint64_t id = reg->transaction->ID();
  Error secondary;
  // Either order of the two votes works. If "s" comes first it waits with weight 1 of 2; if "p"
  // comes first it commits alone and the equal vote of "s" is accepted afterwards.
  std::thread s([&] {
    secondary = manager_.VoteTransaction(Context(), id, "", "", "s", VoteTransactionRequest::PREPARED_PHASE, kA);
  });
  EXPECT_FALSE(manager_.VoteTransaction(Context(), id, "", "", "p", VoteTransactionRequest::PREPARED_PHASE, kA));
  s.join();
  EXPECT_FALSE(secondary);
  EXPECT_TRUE(reg->transaction->DidVote("s"));
  // Only a vote of the committed phase concludes it; these two were prepared votes.
  EXPECT_FALSE(reg->transaction->CommittedConcluded().Done());

  EXPECT_FALSE(reg->cancel());
  EXPECT_NE(output_->str().find("msg=\"transaction completed\""), std::string::npos) << output_->str();
  EXPECT_NE(output_->str().find("transaction.committed=2/2"), std::string::npos) << output_->str();
  // One transaction gives one histogram sample, while the two votes give two "committed" counts
  // and two delay samples.
  EXPECT_EQ(Metric("ostrel_kestrane_subtransactions_per_transaction_total", ""), 1);
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_total", "committed"), 2);
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_delay_seconds", "vote"), 2);

  const Error gone = manager_.VoteTransaction(Context(), id, "", "", "p", VoteTransactionRequest::PREPARED_PHASE, kA);
  EXPECT_TRUE(Is(gone, ErrNotFound));
  EXPECT_EQ(gone.Message(), "transaction not found: " + std::to_string(id));
  EXPECT_TRUE(Is(manager_.StopTransaction(Context(), id), ErrNotFound));
  EXPECT_TRUE(Is(manager_.CancelTransactionNodeVoter(id, "p"), ErrNotFound));
  // Three calls failed on the missing ID, but only VoteTransaction counts its failures.
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_total", "invalid"), 1);
}

TEST_F(ManagerTest, StopsAndCommittedPhase) {
  // "p" has weight 3 of the needed 4, so its vote stays open until the stop ends it.
  auto reg = manager_.RegisterTransaction(Context(), Voters({{"p", 3}, {"s1", 1}, {"s2", 1}}), 4);
  ASSERT_TRUE(reg.has_value());
  const uint64_t id = reg->transaction->ID();
  Error primary;
  std::thread p([&] {
    primary = manager_.VoteTransaction(Context(), id, "", "", "p", VoteTransactionRequest::COMMITTED_PHASE, kA);
  });
  while (!reg->transaction->DidVote("p")) std::this_thread::yield();
  EXPECT_FALSE(manager_.StopTransaction(Context(), id));
  p.join();
  EXPECT_EQ(primary, ErrTransactionStopped);
  // The committed phase concludes also when its vote did not commit.
  EXPECT_TRUE(reg->transaction->CommittedConcluded().Done());
  // The transaction is still registered after a stop, so the second stop finds it and gets
  // ErrTransactionStopped instead of ErrNotFound.
  EXPECT_EQ(manager_.StopTransaction(Context(), id), ErrTransactionStopped);
  EXPECT_EQ(manager_.CancelTransactionNodeVoter(id, "s1").Message(),
            "canceling transaction node voter: transaction has been stopped");
  EXPECT_FALSE(reg->cancel());
}

using Phase = VoteTransactionRequest::Phase;
constexpr Phase kPreparing = VoteTransactionRequest::PREPARING_PHASE;
constexpr Phase kPrepared = VoteTransactionRequest::PREPARED_PHASE;
constexpr Phase kCommitted = VoteTransactionRequest::COMMITTED_PHASE;
constexpr Phase kSynchronized = VoteTransactionRequest::SYNCHRONIZED_PHASE;

// Weights 2/1 with threshold 2: the primary decides alone, and the
// secondary's later vote is judged at once, so no step waits.
TEST_F(ManagerTest, WriteLockLifePerPhase) {
  // For "stop" and "cancel" the phase and the vote are not used; want_calls is checked after every
  // step.
  struct Step {
    std::string action;  // a voter's name, "stop" or "cancel"
    Phase phase = VoteTransactionRequest::UNKNOWN_PHASE;
    voting::Vote vote = kA;
    std::vector<std::string> want_calls;
  };
  // The path is deliberately not clean. The expected lock ID has "a/b.git" in it, so the steps
  // pass only if registration cleaned the path before it was used.
  const RoutedRepository repo{"vs", "a//./b.git"};
  const std::string lock = "vs|a/b.git";
  struct Case {
    std::string name;
    std::optional<RoutedRepository> repository;
    bool serialized_write;
    std::vector<Step> steps;
  };
  // In the first case both preparing votes lock, as the same holder, but there is one unlock: the
  // committed vote of "p" takes the shared handle, so that of "s" and the cancel find none. After
  // a failed preparing vote the lock is gone too, and the next prepared vote of "p" passes without
  // a renewal.
  const std::vector<Case> cases = {
      {"held from preparing until committed",
       repo,
       true,
       {{"p", kPreparing, kA, {"lock " + lock}},
        {"s", kPreparing, kA, {"lock " + lock}},
        {"p", kPrepared, kA, {"renew " + lock}},
        {"p", kCommitted, kA, {"renew " + lock, "unlock " + lock}},
        {"s", kCommitted, kA, {}},
        {"cancel", {}, kA, {}}}},
      {"a failed preparing vote releases",
       repo,
       true,
       {{"p", kPreparing, kA, {"lock " + lock}}, {"s", kPreparing, kB, {"lock " + lock, "unlock " + lock}},
        {"p", kPrepared, kA, {}}}},
      {"a failed prepared vote releases",
       repo,
       true,
       {{"p", kPreparing, kA, {"lock " + lock}}, {"s", kPrepared, kB, {"renew " + lock, "unlock " + lock}}}},
      {"stop releases", repo, true, {{"p", kPreparing, kA, {"lock " + lock}}, {"stop", {}, kA, {"unlock " + lock}}}},
      {"cancel releases",
       repo,
       true,
       {{"p", kPreparing, kA, {"lock " + lock}},
        {"p", kPrepared, kA, {"renew " + lock}},
        {"cancel", {}, kA, {"unlock " + lock}}}},
      {"no preparing vote, no lock", repo, true, {{"p", kPrepared, kA, {}}, {"p", kCommitted, kA, {}}}},
      {"synchronized votes take nothing", repo, true, {{"p", kSynchronized, kA, {}}}},
      {"flag off", repo, false, {{"p", kPreparing, kA, {}}, {"p", kCommitted, kA, {}}}},
      {"no repository", std::nullopt, true, {{"p", kPreparing, kA, {}}, {"p", kCommitted, kA, {}}}},
  };
  // The cases share one lock table and use the same repository. A case that left its row behind
  // would make the next locking case wait, because the new transaction is another holder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = manager_.RegisterTransaction(Context(), Voters({{"p", 2}, {"s", 1}}), 2, c.repository,
                                            c.serialized_write);
    ASSERT_TRUE(reg.has_value());
    const uint64_t id = reg->transaction->ID();
    // The cancel function is meant to be called once, so the cleanup after the steps skips it when
    // a step has already done it.
    bool cancelled = false;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.action + " " + VoteTransactionRequest::Phase_Name(step.phase));
      if (step.action == "stop") {
        EXPECT_FALSE(manager_.StopTransaction(Context(), id));
      } else if (step.action == "cancel") {
        EXPECT_FALSE(reg->cancel());
        cancelled = true;
      } else {
        const Error err = manager_.VoteTransaction(Context(), id, "", "", step.action, step.phase, step.vote);
        // The steps rely on this link: a vote for the first value is expected to succeed, and any
        // other vote to miss the quorum.
        if (step.vote == kA) {
          EXPECT_FALSE(err) << err.Message();
        } else {
          // The secondary's late dissent in 2/1 reports its own value's
          // weight.
          EXPECT_EQ(err.Message(), "transaction did not reach quorum: got 1/2 votes for " + kB.String());
        }
      }
      EXPECT_EQ(locks_->Take(), step.want_calls);
    }
    if (!cancelled) {
      EXPECT_FALSE(reg->cancel());
    }
    // The final cancel must not unlock again. In every case the lock was either never taken or
    // already released by a step.
    EXPECT_EQ(locks_->Take(), std::vector<std::string>{});
  }
  EXPECT_NE(output_->str().find("msg=\"skipping lock check: no preparing phase recorded\" "
                              "component=transactions.Manager phase=PREPARED_PHASE"),
            std::string::npos)
      << output_->str();
}

TEST_F(ManagerTest, WriteLockFailures) {
  auto reg = manager_.RegisterTransaction(Context(), Voters({{"p", 1}}), 1, RoutedRepository{"vs", "r.git"}, true);
  ASSERT_TRUE(reg.has_value());
  const uint64_t id = reg->transaction->ID();

  // A lock that cannot be taken counts no vote.
  locks_->lock_error = NewError("database down");
  Error err = manager_.VoteTransaction(Context(), id, "", "", "p", kPreparing, kA);
  // The prefixes come from two levels: Vote adds the transaction and LockRepoForTransaction adds
  // "try lock". The failed renewal further down has only the first.
  EXPECT_EQ(err.Message(), Sprintf("lock transaction %d: try lock: database down", id));
  EXPECT_FALSE(reg->transaction->DidVote("p"));
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_total", "invalid"), 1);
  locks_->lock_error = Error();

  // A failed renewal keeps the lock until the transaction ends.
  EXPECT_FALSE(manager_.VoteTransaction(Context(), id, "", "", "p", kPreparing, kA));
  locks_->renew_error = NewError("renew repo reference write lock (no rows): vs|r.git");
  err = manager_.VoteTransaction(Context(), id, "", "", "p", kPrepared, kA);
  EXPECT_EQ(err.Message(), Sprintf("lock transaction %d: renew repo reference write lock (no rows): vs|r.git", id));
  EXPECT_TRUE(Is(err, locks_->renew_error));
  // The list covers the refused lock, the successful one and the failed renewal. No unlock
  // follows, because Vote returns before it reaches the release.
  EXPECT_EQ(locks_->Take(), (std::vector<std::string>{"lock vs|r.git", "lock vs|r.git", "renew vs|r.git"}));

  // A failed release is only logged.
  locks_->unlock_error = NewError("release repo reference write lock: vs|r.git, timeout");
  // The cancel reports success although the unlock fails.
  EXPECT_FALSE(reg->cancel());
  EXPECT_EQ(locks_->Take(), std::vector<std::string>{"unlock vs|r.git"});
  EXPECT_NE(output_->str().find("msg=\"release repo lock\""), std::string::npos) << output_->str();
}

// Two routers number their transactions alike; on one database transaction
// 1 of the second router still waits for transaction 1 of the first.
TEST_F(ManagerTest, EqualIDsOfTwoRoutersExcludeEachOther) {
  // Shares the table with the fixture's lock manager but draws its own salt, as a second router on
  // the same database would.
  auto other_locks = std::make_shared<RecordingLockManager>(table_);
  Manager other(log::Logger(), other_locks, config::Config());
  const RoutedRepository repo{"vs", "r.git"};
  auto first = manager_.RegisterTransaction(Context(), Voters({{"p", 1}}), 1, repo, true);
  auto second = other.RegisterTransaction(Context(), Voters({{"p", 1}}), 1, repo, true);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The test proves something only if the IDs are equal; both managers are new, so both start at
  // 1.
  ASSERT_EQ(first->transaction->ID(), second->transaction->ID());

  ASSERT_FALSE(manager_.VoteTransaction(Context(), 1, "", "", "p", kPreparing, kA));
  Error waited;
  // Blocks in LockTable::Take, which comes before the vote itself, so "p" has not yet voted in the
  // second transaction while it waits.
  std::thread t([&] { waited = other.VoteTransaction(Context(), 1, "", "", "p", kPreparing, kA); });
  // Makes sure the thread is really blocked; without it the next check could pass just because the
  // thread had not started.
  table_->AwaitWaiting(1);
  EXPECT_FALSE(second->transaction->DidVote("p"));
  // A prepared vote only renews the lock, so the other router keeps waiting. The committed vote
  // after it unlocks and lets the thread finish.
  ASSERT_FALSE(manager_.VoteTransaction(Context(), 1, "", "", "p", kPrepared, kA));
  ASSERT_FALSE(manager_.VoteTransaction(Context(), 1, "", "", "p", kCommitted, kA));
  t.join();
  EXPECT_FALSE(waited);
  EXPECT_TRUE(second->transaction->DidVote("p"));
  EXPECT_FALSE(first->cancel());
  EXPECT_FALSE(second->cancel());
}

// A vote waiting for another transaction's lock gives up with its call.
TEST_F(ManagerTest, AWaitForTheLockEndsWithTheVote) {
  const RoutedRepository repo{"vs", "r.git"};
  auto first = manager_.RegisterTransaction(Context(), Voters({{"p", 1}}), 1, repo, true);
  // Both transactions belong to one manager here, so they get the IDs 1 and 2 and with them
  // different holders.
  auto second = manager_.RegisterTransaction(Context(), Voters({{"p", 1}}), 1, repo, true);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_FALSE(manager_.VoteTransaction(Context(), 1, "", "", "p", kPreparing, kA));
  auto [ctx, cancel] = WithCancel(Context());
  Error waited;
  // The context is copied into the lambda by name, since it comes from a structured binding.
  std::thread t([&, ctx = ctx] { waited = manager_.VoteTransaction(ctx, 2, "", "", "p", kPreparing, kA); });
  table_->AwaitWaiting(1);
  // The first transaction still holds the lock, so only the context's callback can wake the
  // waiting taker.
  cancel();
  t.join();
  // Reads from the outside in: Vote, LockRepoForTransaction, the lock table and then the context's
  // own error.
  EXPECT_EQ(waited.Message(), "lock transaction 2: try lock: wait for lock: context canceled");
  EXPECT_FALSE(second->transaction->DidVote("p"));
  // Releases the lock from the preparing vote. The second transaction never got a handle, so its
  // cancel has nothing to unlock.
  EXPECT_FALSE(first->cancel());
  EXPECT_FALSE(second->cancel());
}

}  // namespace
}  // namespace ostrel::kestrane::transactions
