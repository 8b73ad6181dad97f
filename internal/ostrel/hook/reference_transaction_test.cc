#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/transaction/txinfo/txinfo.h"

namespace ostrel::hook {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using transactiontest::VoteOf;
using Phase = VoteTransactionRequest;

const std::string kZero(40, '0');
const std::string kOne(40, '1');

class ReferenceTransactionTest : public hooktest::HookTest {};

TEST_F(ReferenceTransactionTest, VotesOnTheExactInput) {
  using State = ReferenceTransactionState;
  std::shared_ptr<WendexHookManager> manager;
  // "<state> <input>": the state's number, a blank, the hook's input.
  transactiontest::Harness harness([&](const Context& ctx, const std::string& text) -> std::string {
    auto tx = txinfo::TransactionFromContext(ctx);
    if (!tx) return tx.error().Message();
    const auto state = static_cast<State>(std::stoi(text.substr(0, text.find(' '))));
    StringReader in(text.substr(text.find(' ') + 1));
    Error err = manager->ReferenceTransactionHook(ctx, state, Env(Payload(*tx)), in);
    return err ? err.Message() : "ok";
  });
  manager = Manager(harness.manager());
  auto router = std::make_shared<transactiontest::Router>("r");
  auto conn = harness.DialRouter(router);
  auto call = [&](State state, const std::string& input, const std::string& node) {
    return harness.Call(conn, std::to_string(static_cast<int>(state)) + " " + input, 5, node);
  };

  const std::string update = kZero + " " + kOne + " refs/heads/main\n";
  const std::string forceDeletion = kZero + " " + kZero + " refs/heads/gone\n";
  // Two nodes with byte-identical input cast equal votes in the mapped
  // phase; a single differing byte (here the last line end) does not.
  EXPECT_EQ(call(State::ReferenceTransactionPreparing, update, "gamma"), "ok");
  EXPECT_EQ(call(State::ReferenceTransactionPreparing, update, "delta"), "ok");
  EXPECT_EQ(call(State::ReferenceTransactionPrepared, update, "gamma"), "ok");
  EXPECT_EQ(call(State::ReferenceTransactionPrepared, update.substr(0, update.size() - 1), "delta"), "ok");
  EXPECT_EQ(call(State::ReferenceTransactionCommitted, forceDeletion + update, "gamma"), "ok");
  const voting::Vote vote = voting::VoteFromData(update);
  EXPECT_THAT(
      router->Votes(),
      ElementsAre(
          VoteOf("r", 5, "gamma", vote, Phase::PREPARING_PHASE), VoteOf("r", 5, "delta", vote, Phase::PREPARING_PHASE),
          VoteOf("r", 5, "gamma", vote, Phase::PREPARED_PHASE),
          VoteOf("r", 5, "delta", voting::VoteFromData(update.substr(0, update.size() - 1)), Phase::PREPARED_PHASE),
          // Mixed with other changes, force deletions are voted on with them.
          VoteOf("r", 5, "gamma", voting::VoteFromData(forceDeletion + update), Phase::COMMITTED_PHASE)));
  EXPECT_NE(router->Votes()[2].hash, router->Votes()[3].hash);

  // No vote: force deletions alone, empty input, aborted and unknown states.
  router->ClearVotes();
  EXPECT_EQ(call(State::ReferenceTransactionPrepared, forceDeletion + forceDeletion, "gamma"), "ok");
  EXPECT_EQ(call(State::ReferenceTransactionCommitted, "", "gamma"), "ok");
  EXPECT_EQ(call(State::ReferenceTransactionAborted, update, "gamma"), "ok");
  EXPECT_EQ(call(static_cast<State>(9), update, "gamma"), "ok");
  EXPECT_THAT(router->Votes(), IsEmpty());

  // A refused vote fails the hook.
  router->decide = [](const VoteTransactionRequest&) { return 1; };
  EXPECT_EQ(call(State::ReferenceTransactionPrepared, update, "gamma"),
            "error voting on transaction: transaction was aborted");
}

// Counts its reads, for hooks that must read all of their input or none.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(std::string data) : inner_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    return inner_.Read(buf);
  }
  int reads = 0;

 private:
  StringReader inner_;
};

TEST_F(ReferenceTransactionTest, ReadsItsInputUnlessThePayloadIsUnusable) {
  auto manager = Manager();
  // Without a transaction nothing is voted on (the manager would fail the
  // test), but the input is still read, in the aborted state too.
  for (auto state : {ReferenceTransactionState::ReferenceTransactionPrepared,
                     ReferenceTransactionState::ReferenceTransactionAborted}) {
    CountingReader in(kZero + " " + kOne + " refs/heads/main\n");
    EXPECT_FALSE(manager->ReferenceTransactionHook(ctx_, state, Env(Payload()), in));
    EXPECT_GT(in.reads, 0);
  }
  CountingReader in("x");
  Error err = manager->ReferenceTransactionHook(ctx_, ReferenceTransactionState::ReferenceTransactionPrepared,
                                                Env(Payload(std::nullopt, "md5")), in);
  EXPECT_THAT(err.Message(), StartsWith("looking up object hash: "));
  EXPECT_EQ(in.reads, 0);
}

}  // namespace
}  // namespace ostrel::hook
