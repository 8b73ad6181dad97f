/*
 * Drives the service over real sockets, with several sessions sharing one transaction manager.
 * Each test registers transactions straight on the manager, votes and stops through the sessions'
 * clients, and then checks the returned state or status code. Where a call must be refused, the
 * tests also look into the transaction itself to see that no vote was counted.
 */
#include "internal/kestrane/service/transaction/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/rpc.h"

namespace ostrel::kestrane::transaction {
namespace {

using transactions::Voter;

const voting::Vote kA = voting::VoteFromData("a");
const voting::Vote kB = voting::VoteFromData("b");

// The service of one node session, served on its own socket.
struct Session {
  Session(std::shared_ptr<transactions::Manager> mgr, std::optional<std::string> node) {
    RegisterRefTransactionServer(server, std::make_shared<Server>(std::move(mgr), std::move(node)));
    unix = std::make_unique<testhelper::UnixServer>(server);
    client = std::make_unique<RefTransactionClient>(unix->Dial());
  }

  Result<VoteTransactionResponse> Vote(uint64_t id, const std::string& node, const std::string& hash) {
    VoteTransactionRequest req;
    req.set_transaction_id(id);
    req.set_node(node);
    req.set_reference_updates_hash(hash);
    req.set_phase(VoteTransactionRequest::PREPARED_PHASE);
    return client->VoteTransaction(Context(), req);
  }
  Result<StopTransactionResponse> Stop(uint64_t id) {
    StopTransactionRequest req;
    req.set_transaction_id(id);
    return client->StopTransaction(Context(), req);
  }

  // Members are destroyed in reverse order, so the client goes first, then the socket server, and
  // last the rpc::Server it was built on.
  rpc::Server server;
  std::unique_ptr<testhelper::UnixServer> unix;
  std::unique_ptr<RefTransactionClient> client;
};

class ServerTest : public ::testing::Test {
 protected:
  // Keeps the registration so that a test can reach the transaction and its cancel function:
  // registrations_[0] belongs to the first call in a test, registrations_[1] to the second. No
  // repository is passed, so these votes take no write lock.
  uint64_t Register(std::vector<std::pair<std::string, uint32_t>> weights, uint32_t threshold) {
    std::vector<Voter> voters;
    for (auto& [name, votes] : weights) {
      Voter voter;
      voter.Name = name;
      voter.Votes = votes;
      voters.push_back(std::move(voter));
    }
    auto reg = mgr_->RegisterTransaction(Context(), std::move(voters), threshold);
    EXPECT_TRUE(reg.has_value());
    registrations_.push_back(*reg);
    return reg->transaction->ID();
  }

  // Must be declared before the sessions, whose initializers copy this pointer; that is how both
  // sessions see the same transactions.
  std::shared_ptr<transactions::Manager> mgr_ =
      std::make_shared<transactions::Manager>(
          log::Logger(), std::make_shared<datastore::NoopWriteLockManager>(), config::Config());
  std::vector<transactions::Manager::Registration> registrations_;
  Session primary_{mgr_, "p"};
  Session secondary_{mgr_, "s"};
};

TEST_F(ServerTest, VotesAreAnsweredByTheirOutcome) {
  // With threshold 2 the weight of "p" alone commits its value at once. The different value of "s"
  // then has weight 1 of 2 and can no longer win, so it is answered with ABORT rather than with an
  // error.
  const uint64_t id = Register({{"p", 2}, {"s", 1}}, 2);
  auto committed = primary_.Vote(id, "p", kA.Bytes());
  ASSERT_TRUE(committed.has_value()) << committed.error().Message();
  EXPECT_EQ(committed->state(), VoteTransactionResponse::COMMIT);
  auto aborted = secondary_.Vote(id, "s", kB.Bytes());
  ASSERT_TRUE(aborted.has_value()) << aborted.error().Message();
  EXPECT_EQ(aborted->state(), VoteTransactionResponse::ABORT);

  auto unknown = primary_.Vote(4242, "p", kA.Bytes());
  EXPECT_EQ(status::Code(unknown.error()), codes::NotFound);
  EXPECT_EQ(status::Convert(unknown.error()).message(), "transaction not found: 4242");
  EXPECT_EQ(status::Code(primary_.Stop(4242).error()), codes::NotFound);
}

TEST_F(ServerTest, MalformedHashesCountNothing) {
  const uint64_t id = Register({{"p", 1}}, 1);
  // An empty hash, the lengths on either side of 20 bytes and a 32-byte hash are refused while the
  // request is parsed, before the manager hears of the vote.
  for (const std::string& hash : {std::string(), std::string(19, 'x'), std::string(21, 'x'), std::string(32, 'x')}) {
    auto resp = primary_.Vote(id, "p", hash);
    ASSERT_FALSE(resp.has_value()) << hash.size();
    EXPECT_EQ(status::Code(resp.error()), codes::InvalidArgument) << hash.size();
    EXPECT_EQ(status::Convert(resp.error()).message(),
              "invalid reference update hash: invalid vote length " + std::to_string(hash.size()));
  }
  EXPECT_FALSE(registrations_[0].transaction->DidVote("p"));
}

TEST_F(ServerTest, StopsAnswerWaitingVotesAndRepeat) {
  // The weight 3 of "p" is below the threshold of 4, so its vote blocks in the thread until
  // something else ends it. The loop below waits until that vote is cast, so that the stop meets a
  // waiting vote.
  const uint64_t id = Register({{"p", 3}, {"s", 1}, {"t", 1}}, 4);
  Result<VoteTransactionResponse> waiting;
  std::thread vote([&] { waiting = primary_.Vote(id, "p", kA.Bytes()); });
  while (!registrations_[0].transaction->DidVote("p")) std::this_thread::yield();
  EXPECT_TRUE(secondary_.Stop(id).has_value());
  vote.join();
  ASSERT_TRUE(waiting.has_value()) << waiting.error().Message();
  EXPECT_EQ(waiting->state(), VoteTransactionResponse::STOP);
  // The manager reports ErrTransactionStopped for this second stop, and the service answers it as
  // a success.
  EXPECT_TRUE(secondary_.Stop(id).has_value());
  auto late = secondary_.Vote(id, "s", kA.Bytes());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->state(), VoteTransactionResponse::STOP);

  // Canceling removes the ID from the manager, so the answer changes from STOP to NotFound.
  ASSERT_FALSE(registrations_[0].cancel());
  EXPECT_EQ(status::Code(secondary_.Vote(id, "s", kA.Bytes()).error()), codes::NotFound);
}

TEST_F(ServerTest, SessionsVoteAndStopOnlyForTheirOwnNode) {
  const uint64_t id = Register({{"p", 2}, {"s", 1}}, 2);
  const uint64_t others = Register({{"q", 1}}, 1);
  Session router_own(mgr_, std::nullopt);

  // The first call fails because the request names another node than the session's. The next two
  // come from a matching or unnamed node, but "p" is no voter of the second transaction. The last
  // two fail because the session has no node at all, although "p" does vote in that transaction.
  EXPECT_EQ(status::Code(secondary_.Vote(id, "p", kA.Bytes()).error()), codes::PermissionDenied);
  EXPECT_EQ(status::Code(primary_.Vote(others, "p", kA.Bytes()).error()), codes::PermissionDenied);
  EXPECT_EQ(status::Code(primary_.Stop(others).error()), codes::PermissionDenied);
  EXPECT_EQ(status::Code(router_own.Vote(id, "p", kA.Bytes()).error()), codes::PermissionDenied);
  EXPECT_EQ(status::Code(router_own.Stop(id).error()), codes::PermissionDenied);
  // Nothing of it counted.
  EXPECT_FALSE(registrations_[0].transaction->DidVote("p"));
  EXPECT_EQ(registrations_[1].transaction->CountSubtransactions(), 0u);
  EXPECT_EQ(*registrations_[1].transaction->GetState(),
            (std::map<std::string, transactions::VoteResult>{{"q", transactions::VoteResult::VoteUndecided}}));
}

}  // namespace
}  // namespace ostrel::kestrane::transaction
