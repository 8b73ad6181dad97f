#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/transaction/txinfo/txinfo.h"

namespace ostrel::hook {
namespace {

using ::testing::Each;
using transactiontest::VoteOf;
using Phase = VoteTransactionRequest;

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

// A push that does not ask for atomicity, one of whose updates Git rejects
// because the branch moved after the advertisement (here by an update hook):
// the prepared and committed votes are on the update Git applied alone, as
// with the older build, whose rejected updates never reach the hook; and a
// push whose only update Git rejects casts no vote once prepared.
TEST_F(ReferenceTransactionTest, VotesOnlyOnTheUpdatesGitApplies) {
  using State = ReferenceTransactionState;
  for (const auto& [build, format] : std::vector<std::pair<std::string, std::string>>{{"prev", "sha1"},
                                                                                    {"master", "sha256"}}) {
    SCOPED_TRACE(build);
    const std::string git = filepath::Join(testhelper::GitBuildDir(build), "bin/git");
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), git);
      auto out = testhelper::Run(args);
      EXPECT_TRUE(out) << out.error().Message();
      std::string text = out.value_or("");
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    };
    const std::string target = "target-" + build + ".git";
    const std::string targetPath = filepath::Join(storage_, target);
    const std::string work = dir_.Join("work-" + build);
    run({"init", "--quiet", "--bare", "--object-format=" + format, targetPath});
    run({"init", "--quiet", "--object-format=" + format, "-b", "main", work});
    auto commit = [&](const std::string& n) {
      std::ofstream(filepath::Join(work, "f"), std::ios::binary) << n << "\n";
      run({"-C", work, "add", "f"});
      run({"-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "--quiet", "-m", n});
      run({"-C", work, "branch", "--force", "other"});
      return run({"-C", work, "rev-parse", "HEAD"});
    };
    const std::string first = commit("1");
    run({"-C", work, "push", "--quiet", targetPath, "main", "other"});
    const std::string second = commit("2");

    // Git's hook hands its state and input to the test and exits with the
    // manager's verdict; the update hook moves main to a commit of its own.
    const std::string exchange = dir_.Mkdir("exchange-" + build);
    const std::string calls = filepath::Join(exchange, "calls");
    const std::string verdicts = filepath::Join(exchange, "verdicts");
    ASSERT_EQ(::mkfifo(calls.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(verdicts.c_str(), 0600), 0);
    const std::string hooks = dir_.Mkdir("git-hooks-" + build);
    Script(filepath::Join(hooks, "reference-transaction"),
           "in=" + exchange + "/input.$$\ncat >\"$in\"\necho \"$1 $in\" >" + calls + "\nread verdict <" + verdicts +
               "\nexit \"$verdict\"");
    Script(filepath::Join(hooks, "update"),
           "[ \"$1\" = refs/heads/main ] || exit 0\n"
           "moved=$(" + git + " -c user.name=H -c user.email=h@example.com commit-tree -p refs/heads/main -m moved "
           "'refs/heads/main^{tree}') &&\n"
           "exec " + git + " -c core.hooksPath=/dev/null update-ref refs/heads/main \"$moved\"");
    run({"-C", targetPath, "config", "core.hooksPath", hooks});

    ::ostrel::Repository repo = repo_;
    repo.set_relative_path(target);
    std::shared_ptr<WendexHookManager> manager;
    transactiontest::Harness harness([&](const Context& ctx, const std::string& text) -> std::string {
      auto tx = txinfo::TransactionFromContext(ctx);
      if (!tx) return tx.error().Message();
      const std::string state = text.substr(0, text.find(' '));
      const std::map<std::string, State> states = {{"preparing", State::ReferenceTransactionPreparing},
                                                   {"prepared", State::ReferenceTransactionPrepared},
                                                   {"committed", State::ReferenceTransactionCommitted},
                                                   {"aborted", State::ReferenceTransactionAborted}};
      if (!states.contains(state)) return "unknown state " + state;
      gitcmd::HooksPayload payload = Payload(*tx, format);
      payload.Repo = repo;
      StringReader in(testhelper::ReadFile(text.substr(text.find(' ') + 1)));
      Error err = manager->ReferenceTransactionHook(ctx, states.at(state), Env(payload), in);
      return err ? err.Message() : "ok";
    });
    manager = Manager(harness.manager());
    auto router = std::make_shared<transactiontest::Router>("r");
    auto conn = harness.DialRouter(router);
    std::vector<std::string> answers;
    std::jthread serve([&] {
      for (;;) {
        std::string call;
        std::getline(std::ifstream(calls), call);
        if (call == "done") return;
        answers.push_back(harness.Call(conn, call, 5));
        std::ofstream(verdicts) << (answers.back() == "ok" ? "0" : "1") << "\n";
      }
    });
    // The votes cast after the preparing state.
    auto laterVotes = [&] {
      std::vector<transactiontest::Cast> out;
      for (const auto& v : router->Votes()) {
        if (v.phase != Phase::PREPARING_PHASE) out.push_back(v);
      }
      return out;
    };

    std::vector<transactiontest::Cast> votes;
    auto pushAndRecord = [&](const std::vector<std::string>& refspecs) {
      std::vector<std::string> argv = {git, "-C", work, "push", targetPath};
      argv.insert(argv.end(), refspecs.begin(), refspecs.end());
      auto pushed = testhelper::Run(argv);
      EXPECT_FALSE(pushed) << "the push was to fail in part";
      if (!pushed) {
        EXPECT_THAT(pushed.error().Message(), HasSubstr("[remote rejected] main -> main"));
      }
      votes = laterVotes();
      router->ClearVotes();
    };
    pushAndRecord({"main", "other"});
    const std::string applied = first + " " + second + " refs/heads/other\n";
    EXPECT_THAT(votes, ElementsAre(VoteOf("r", 5, "gamma", voting::VoteFromData(applied), Phase::PREPARED_PHASE),
                                   VoteOf("r", 5, "gamma", voting::VoteFromData(applied), Phase::COMMITTED_PHASE)));
    EXPECT_EQ(run({"-C", targetPath, "rev-parse", "refs/heads/other"}), second);
    EXPECT_EQ(run({"-C", targetPath, "rev-parse", "refs/heads/main^"}), first);

    pushAndRecord({"+main"});
    EXPECT_THAT(votes, IsEmpty());
    EXPECT_NE(run({"-C", targetPath, "rev-parse", "refs/heads/main"}), second);

    std::ofstream(calls) << "done\n";
    serve.join();
    EXPECT_THAT(answers, Each(std::string("ok")));
  }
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

  // A prepared update whose reference cannot be read is not voted on.
  gitcmd::HooksPayload payload = Payload(txinfo::Transaction{.ID = 5, .Node = "gamma"});
  payload.Repo.set_relative_path("missing.git");
  StringReader update(kOne + " " + kZero + " refs/heads/main\n");
  err = manager->ReferenceTransactionHook(ctx_, ReferenceTransactionState::ReferenceTransactionPrepared, Env(payload),
                                          update);
  EXPECT_THAT(err.Message(), StartsWith("reading the prepared references: "));
}

}  // namespace
}  // namespace ostrel::hook
