// Voting through the router's RefTransaction service against a stand-in
// service that answers COMMIT at once, measured in the same run: 16
// transactions at once, each with a primary (weight 3) and two secondaries
// (weight 1, threshold 4) voting three phases over their own node sessions.
// Rounds alternate between the two; prints the medians and ranges of the
// time per round and the ratio stand-in/real (1 would mean voting costs
// nothing over the RPC round trips).
//
//   transaction_vote_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/summary.h"
#include "internal/grpc/rpc/server.h"
#include "internal/kestrane/service/transaction/server.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/rpc.h"

namespace {

using namespace ostrel;

constexpr int kTransactions = 16;
constexpr int kPhases = 3;
const std::vector<std::pair<std::string, uint32_t>> kVoters = {{"p", 3}, {"s1", 1}, {"s2", 1}};

struct Served {
  explicit Served(std::shared_ptr<RefTransactionServer> service) {
    RegisterRefTransactionServer(server, std::move(service));
    unix = std::make_unique<testhelper::UnixServer>(server);
    client = std::make_unique<RefTransactionClient>(unix->Dial());
  }
  rpc::Server server;
  std::unique_ptr<testhelper::UnixServer> unix;
  std::unique_ptr<RefTransactionClient> client;
};

// Every voter of every transaction votes its three phases on its own
// thread, through its node's client; the seconds the round took.
double Round(const std::vector<RefTransactionClient*>& clients, const std::vector<uint64_t>& ids) {
  const voting::Vote vote = voting::VoteFromData("refs/heads/main");
  const VoteTransactionRequest::Phase phases[kPhases] = {
      VoteTransactionRequest::PREPARING_PHASE, VoteTransactionRequest::PREPARED_PHASE,
      VoteTransactionRequest::COMMITTED_PHASE};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (uint64_t id : ids) {
    for (size_t v = 0; v < kVoters.size(); ++v) {
      threads.emplace_back([&, id, v] {
        for (auto phase : phases) {
          VoteTransactionRequest req;
          req.set_transaction_id(id);
          req.set_node(kVoters[v].first);
          req.set_reference_updates_hash(vote.Bytes());
          req.set_phase(phase);
          auto resp = clients[v]->VoteTransaction(Context(), req);
          if (!resp || resp->state() != VoteTransactionResponse::COMMIT) std::abort();
        }
      });
    }
  }
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;

  auto mgr = std::make_shared<kestrane::transactions::Manager>(
      log::Logger(), std::make_shared<kestrane::datastore::NoopWriteLockManager>(), kestrane::config::Config());
  std::vector<std::unique_ptr<Served>> sessions;
  std::vector<RefTransactionClient*> real;
  for (const auto& [node, weight] : kVoters) {
    sessions.push_back(std::make_unique<Served>(std::make_shared<kestrane::transaction::Server>(mgr, node)));
    real.push_back(sessions.back()->client.get());
  }
  auto router = std::make_shared<transactiontest::Router>("bench");
  Served stand_in(router);
  const std::vector<RefTransactionClient*> fake(kVoters.size(), stand_in.client.get());

  std::vector<double> real_secs, fake_secs, ratios;
  for (int r = 0; r < rounds + 1; ++r) {
    std::vector<uint64_t> ids;
    std::vector<kestrane::transactions::TransactionCancelFunc> cancels;
    for (int t = 0; t < kTransactions; ++t) {
      std::vector<kestrane::transactions::Voter> voters;
      for (const auto& [node, weight] : kVoters) {
        kestrane::transactions::Voter voter;
        voter.Name = node;
        voter.Votes = weight;
        voters.push_back(voter);
      }
      auto reg = mgr->RegisterTransaction(Context(), voters, 4);
      if (!reg) std::abort();
      ids.push_back(reg->transaction->ID());
      cancels.push_back(reg->cancel);
    }
    const double fake_s = Round(fake, ids);
    const double real_s = Round(real, ids);
    for (auto& cancel : cancels) {
      if (cancel()) std::abort();
    }
    router->ClearVotes();
    if (r == 0) continue;  // warm-up
    fake_secs.push_back(fake_s);
    real_secs.push_back(real_s);
    ratios.push_back(fake_s / real_s);
  }
  const auto f = bench::Summarize(fake_secs);
  const auto s = bench::Summarize(real_secs);
  const auto q = bench::Summarize(ratios);
  std::printf("%d transactions x %zu voters x %d phases, %d rounds\n", kTransactions, kVoters.size(), kPhases, rounds);
  std::printf("stand-in  %.2f ms (%.2f..%.2f)\n", f.median * 1e3, f.low * 1e3, f.high * 1e3);
  std::printf("service   %.2f ms (%.2f..%.2f)\n", s.median * 1e3, s.low * 1e3, s.high * 1e3);
  std::printf("ratio stand-in/service %.2f (%.2f..%.2f)\n", q.median, q.low, q.high);
  return 0;
}
