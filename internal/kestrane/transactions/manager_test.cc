#include "internal/kestrane/transactions/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/io.h"

namespace ostrel::kestrane::transactions {
namespace {

const voting::Vote kA = voting::VoteFromData("a");

std::vector<Voter> Voters(std::vector<std::pair<std::string, uint32_t>> weights) {
  std::vector<Voter> voters;
  for (auto& [name, votes] : weights) {
    Voter voter;
    voter.Name = name;
    voter.Votes = votes;
    voters.push_back(std::move(voter));
  }
  return voters;
}

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<StringWriter> output_ = std::make_shared<StringWriter>();
  Manager manager_{log::Logger(std::make_shared<log::Backend>(output_, log::Format::kText, log::Level::kDebug)),
                   config::Config()};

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
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_total", "registered"), 6);
}

TEST_F(ManagerTest, VotesCommitAndTheCancelFuncEndsTheTransaction) {
  auto reg = manager_.RegisterTransaction(Context(), Voters({{"p", 2}, {"s", 1}}), 2);
  ASSERT_TRUE(reg.has_value());
  const uint64_t id = reg->transaction->ID();
  Error secondary;
  std::thread s([&] {
    secondary = manager_.VoteTransaction(Context(), id, "", "", "s", VoteTransactionRequest::PREPARED_PHASE, kA);
  });
  EXPECT_FALSE(manager_.VoteTransaction(Context(), id, "", "", "p", VoteTransactionRequest::PREPARED_PHASE, kA));
  s.join();
  EXPECT_FALSE(secondary);
  EXPECT_TRUE(reg->transaction->DidVote("s"));
  EXPECT_FALSE(reg->transaction->CommittedConcluded().Done());

  EXPECT_FALSE(reg->cancel());
  EXPECT_NE(output_->str().find("msg=\"transaction completed\""), std::string::npos) << output_->str();
  EXPECT_NE(output_->str().find("transaction.committed=2/2"), std::string::npos) << output_->str();
  EXPECT_EQ(Metric("ostrel_kestrane_subtransactions_per_transaction_total", ""), 1);
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_total", "committed"), 2);
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_delay_seconds", "vote"), 2);

  const Error gone = manager_.VoteTransaction(Context(), id, "", "", "p", VoteTransactionRequest::PREPARED_PHASE, kA);
  EXPECT_TRUE(Is(gone, ErrNotFound));
  EXPECT_EQ(gone.Message(), "transaction not found: " + std::to_string(id));
  EXPECT_TRUE(Is(manager_.StopTransaction(Context(), id), ErrNotFound));
  EXPECT_TRUE(Is(manager_.CancelTransactionNodeVoter(id, "p"), ErrNotFound));
  EXPECT_EQ(Metric("ostrel_kestrane_transactions_total", "invalid"), 1);
}

TEST_F(ManagerTest, StopsAndCommittedPhase) {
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
  EXPECT_EQ(manager_.StopTransaction(Context(), id), ErrTransactionStopped);
  EXPECT_EQ(manager_.CancelTransactionNodeVoter(id, "s1").Message(),
            "canceling transaction node voter: transaction has been stopped");
  EXPECT_FALSE(reg->cancel());
}

}  // namespace
}  // namespace ostrel::kestrane::transactions
