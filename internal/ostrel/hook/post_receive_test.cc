#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/helper/ticker.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/txinfo/txinfo.h"

namespace ostrel::hook {
namespace {

using hooktest::kPostReceivePath;

class PostReceiveTest : public hooktest::HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    platform_.Set(kPostReceivePath, {200, "application/json", R"({"reference_counter_decreased":true})"});
  }

  // A context of a call through the router, the signal flag as given.
  Context RouterCall(bool signalFlag) const {
    return metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({featureflag::KestranePostReceiveSignal.MetadataKey(),
                                                                   signalFlag ? "true" : "false"}));
  }

  static txinfo::Transaction RouterTx(uint64_t id, bool primary = true) {
    return txinfo::Transaction{.BackchannelID = 1, .ID = id, .Node = "gamma", .Primary = primary};
  }

  Error Run(WendexHookManager& m, const Context& ctx, const gitcmd::HooksPayload& payload, std::string changes) {
    StringReader in(std::move(changes));
    return m.PostReceiveHook(ctx, repo_, {"ci.skip"}, Env(payload), in, out_, err_);
  }

  const std::string changes_ = kZero + " " + kOne + " refs/heads/new\n" + kOne + " " + kTwo + " refs/heads/main\n" +
                               kTwo + " " + kZero + " refs/heads/gone\n";
  StringWriter out_;
  StringWriter err_;
};

TEST(PostReceiveRegistryTest, SignalsMeetTheirWaiters) {
  PostReceiveRegistry registry(60 * kSecond);

  // A signal that comes first is kept for the waiter, which has it at once.
  registry.Signal(1, NewError("first"));
  registry.Signal(1, NewError("second"));
  auto early = registry.RegisterWaiter(1);
  ASSERT_TRUE(early);
  auto& [earlyQueue, earlyCleanup] = *early;
  std::optional<Error> got = earlyQueue->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message(), "second");
  earlyCleanup();
  EXPECT_EQ(registry.StoredSignals(), 0u);

  // A waiter gets the first signal; the second is dropped; a second waiter
  // for the transaction is refused while the first waits.
  auto waiting = registry.RegisterWaiter(2);
  ASSERT_TRUE(waiting);
  auto& [queue, cleanup] = *waiting;
  EXPECT_TRUE(Is(registry.RegisterWaiter(2).error(), ErrPostReceiveAlreadyRegistered));
  registry.Signal(2, Error());
  registry.Signal(2, NewError("late"));
  got = queue->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(queue->TryRecv());
  EXPECT_EQ(registry.StoredSignals(), 0u);
  cleanup();
  // Once it stopped waiting, a signal is stored again.
  registry.Signal(2, Error());
  EXPECT_EQ(registry.StoredSignals(), 1u);
}

// A signal for a transaction nobody waits for is dropped once no hook
// would wait for it any longer, rather than kept for the process's life.
TEST(PostReceiveRegistryTest, UnclaimedSignalsAreDroppedAfterTheWaitTimeout) {
  TimePoint now = Clock::now();
  PostReceiveRegistry registry(60 * kSecond, [&now] { return now; });
  for (uint64_t id = 1; id <= 100; ++id) registry.Signal(id, Error());
  now += std::chrono::seconds(30);
  registry.Signal(101, NewError("kept"));
  EXPECT_EQ(registry.StoredSignals(), 101u);

  now += std::chrono::seconds(31);  // 61 s after the first hundred
  EXPECT_EQ(registry.StoredSignals(), 1u);
  auto dropped = registry.RegisterWaiter(5);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(std::get<0>(*dropped)->TryRecv()) << "an expired signal was delivered";
  std::get<1> (*dropped)();
  auto kept = registry.RegisterWaiter(101);
  ASSERT_TRUE(kept);
  std::optional<Error> got = std::get<0>(*kept)->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message(), "kept");
}

TEST(PostReceiveTextTest, CountsReferenceUpdates) {
  struct Case {
    std::string changes;
    RefUpdateCounts want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {kZero + " " + kOne + " refs/heads/a\n", {1, 1, 0, 0}},
      {kOne + " " + kZero + " refs/heads/a\n", {1, 0, 0, 1}},
      {kOne + " " + kTwo + " refs/heads/a", {1, 0, 1, 0}},
      // Both zero, of any length, is an update.
      {"0 0 refs/heads/a\n", {1, 0, 1, 0}},
      // Two or four fields are not counted; runs of white space separate.
      {"a b\na b c d\n" + kZero + " \t " + kOne + "   refs/heads/b\n", {1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    const RefUpdateCounts got = countRefUpdates(c.changes);
    EXPECT_EQ(std::tie(got.total, got.created, got.updated, got.deleted),
              std::tie(c.want.total, c.want.created, c.want.updated, c.want.deleted))
        << c.changes;
  }
}

// The platform's messages, byte for byte.
TEST(PostReceiveTextTest, RendersMessages) {
  const std::string border(72, '=');
  const std::string longWord(68, 'x');
  struct Case {
    std::string name;
    std::vector<wendex::PostReceiveMessage> messages;
    std::string want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"basic",
       {{"To create a merge request, visit:\n  https://x/y", "basic"}},
       "\nTo create a merge request, visit:\n  https://x/y\n\n"},
      {"short alert",
       {{"hello world", "alert"}},
       "\n" + border + "\n\n" + std::string(30, ' ') + "hello world\n\n" + border + "\n\n"},
      {"alert without words",
       {{" \n ", "alert"}},
       "\n" + border + "\n\n" + std::string(36, ' ') + "\n\n" + border + "\n\n"},
      {"long first word",
       {{longWord, "alert"}},
       "\n" + border + "\n\n" + std::string(36, ' ') + "\n" + std::string(2, ' ') + longWord + "\n\n" + border +
           "\n\n"},
      {"words wrap at 68",
       {{std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(10, 'c'), "alert"}},
       "\n" + border + "\n\n" + std::string(5, ' ') + std::string(30, 'a') + " " + std::string(30, 'b') + "\n" +
           std::string(31, ' ') + std::string(10, 'c') + "\n\n" + border + "\n\n"},
      {"basic, then an unknown type",
       {{"one", "basic"}, {"two", "notice"}, {"three", "basic"}},
       "\none\n\n\n",
       "invalid message type: notice"},
  };
  for (const Case& c : cases) {
    StringWriter w;
    Error err = printMessages(c.messages, w);
    EXPECT_EQ(w.str(), c.want) << c.name;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
  }
}

TEST_F(PostReceiveTest, ReportsThePushAndRunsTheCustomHooks) {
  const std::string log = dir_.Join("log");
  Script(filepath::Join(RepoHooks(), "post-receive"), "cat >>" + log + "; echo \"opts=$GIT_PUSH_OPTION_0\" >>" + log);
  platform_.Set(kPostReceivePath,
                {200, "application/json",
                 R"({"reference_counter_decreased":true,"messages":[{"message":"hi","type":"basic"}]})"});
  auto m = Manager();
  const Context ctx = log::InitContextCustomFields(ctx_);
  ASSERT_FALSE(Run(*m, ctx, Payload(), changes_));

  EXPECT_EQ(out_.str(), "\nhi\n\n");
  EXPECT_EQ(testhelper::ReadFile(log), changes_ + "opts=ci.skip\n");
  auto asked = Requests(kPostReceivePath);
  ASSERT_THAT(asked, SizeIs(1));
  EXPECT_THAT(asked[0].body, HasSubstr(R"("wx_repository":"project-1")"));
  EXPECT_THAT(asked[0].body, HasSubstr(R"("push_options":["ci.skip"])"));

  const log::Fields fields = log::CustomFieldsFromContext(ctx)->Fields();
  EXPECT_EQ(fields.at("post_receive_pack.ref_updates.total"), Value(3));
  EXPECT_EQ(fields.at("post_receive_pack.ref_updates.created"), Value(1));
  EXPECT_EQ(fields.at("post_receive_pack.ref_updates.updated"), Value(1));
  EXPECT_EQ(fields.at("post_receive_pack.ref_updates.deleted"), Value(1));
  const std::string metrics = ::prometheus::TextSerializer().Serialize(m->Collect());
  EXPECT_THAT(metrics, HasSubstr("ostrel_hook_post_receive_pack_ref_updates_total{update_type=\"created\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("ostrel_hook_post_receive_pack_ref_updates_total{update_type=\"deleted\"} 1"));
}

TEST_F(PostReceiveTest, Failures) {
  const std::string marker = dir_.Join("hook-ran");
  Script(filepath::Join(RepoHooks(), "post-receive"), "touch " + marker + "; echo custom-out; exit 4");
  auto m = Manager();

  // The counter not lowered: the messages went out, no custom hook ran,
  // and the error has no text.
  platform_.Set(kPostReceivePath,
                {200, "application/json",
                 R"({"reference_counter_decreased":false,"messages":[{"message":"note","type":"basic"}]})"});
  Error uncounted = Run(*m, ctx_, Payload(), changes_);
  ASSERT_TRUE(uncounted);
  EXPECT_EQ(uncounted.Message(), "");
  EXPECT_EQ(out_.str(), "\nnote\n\n");
  EXPECT_EQ(access(marker.c_str(), F_OK), -1);

  // The platform failing.
  platform_.Set(kPostReceivePath, {500, "application/json", R"({"message":"down"})"});
  EXPECT_THAT(Run(*m, ctx_, Payload(), changes_).Message(), StartsWith("Wendex: "));

  // What the hook needs, checked before the platform is asked.
  gitcmd::HooksPayload noUser = Payload();
  noUser.UserDetails.reset();
  Error missing = Run(*m, ctx_, noUser, changes_);
  EXPECT_EQ(missing.Message(), "payload has no receive hooks info");
  EXPECT_EQ(structerr::GRPCCode(missing), codes::Internal);
  EXPECT_EQ(Run(*m, ctx_, Payload(), "").Message(), "hook got no reference updates");

  // A failing custom hook, its exit status reachable.
  platform_.Set(kPostReceivePath, {200, "application/json", R"({"reference_counter_decreased":true})"});
  out_ = StringWriter();
  Error failed = Run(*m, ctx_, Payload(), changes_);
  EXPECT_THAT(failed.Message(), StartsWith("executing custom hooks: error executing "));
  ASSERT_NE(As<CustomHookError>(failed), nullptr);
  EXPECT_EQ(out_.str(), "custom-out\n");
}

// A secondary counts the updates and does nothing else; the primary's
// failure stops the transaction; no vote is cast by this hook.
TEST_F(PostReceiveTest, InARouterTransaction) {
  Script(filepath::Join(RepoHooks(), "post-receive"), "exit 1");
  std::shared_ptr<WendexHookManager> manager;
  transactiontest::Harness harness([&](const Context& ctx, const std::string& role) -> std::string {
    auto tx = txinfo::TransactionFromContext(ctx);
    if (!tx) return tx.error().Message();
    tx->Primary = role == "primary";
    Error e = Run(*manager, ctx, Payload(*tx), changes_);
    return e ? e.Message() : "ok";
  });
  manager = Manager(harness.manager());
  auto router = std::make_shared<transactiontest::Router>("r");
  auto conn = harness.DialRouter(router);
  EXPECT_EQ(harness.Call(conn, "secondary", 4), "ok");
  EXPECT_THAT(Requests(kPostReceivePath), IsEmpty());
  EXPECT_THAT(harness.Call(conn, "primary", 5), StartsWith("executing custom hooks: "));
  EXPECT_THAT(router->stops, ElementsAre(5));
  EXPECT_THAT(router->Votes(), IsEmpty());
  const std::string metrics = ::prometheus::TextSerializer().Serialize(manager->Collect());
  EXPECT_THAT(metrics, HasSubstr("ostrel_hook_post_receive_pack_ref_updates_total{update_type=\"updated\"} 2"));
}

// Through the router with the flag on, the hook waits for the router's
// signal: released by it, failed by a failure signal or the time-out; the
// wait's own failures do not stop the transaction.
TEST_F(PostReceiveTest, WaitsForTheRoutersSignal) {
  auto registry = NewPostReceiveRegistry(cfg_);
  auto m = NewManager(cfg_, locator_, log::Logger(), cmdFactory_, std::make_shared<hooktest::NoTransactions>(), wendex_,
                      nullptr, registry);
  auto ticker = std::make_shared<helper::ManualTicker>();
  ManagerTestPeer::SetTicker(*m, ticker);

  // Flag off, or no backchannel: no wait.
  ASSERT_FALSE(Run(*m, RouterCall(false), Payload(RouterTx(1)), changes_));
  txinfo::Transaction direct = RouterTx(2);
  direct.BackchannelID = 0;
  ASSERT_FALSE(Run(*m, RouterCall(true), Payload(direct), changes_));
  EXPECT_EQ(ticker->Resets(), 0);

  // Released by the signal that arrives while it waits.
  auto released =
      std::async(std::launch::async, [&] { return Run(*m, RouterCall(true), Payload(RouterTx(3)), changes_); });
  ASSERT_TRUE(ticker->WaitForResets(1));
  registry->Signal(3, Error());
  EXPECT_FALSE(released.get());
  EXPECT_THAT(Requests(kPostReceivePath), SizeIs(3));

  // The router's failure, sent before the hook waits.
  registry->Signal(4, NewError("Kestrane post-transaction work failed"));
  EXPECT_EQ(Run(*m, RouterCall(true), Payload(RouterTx(4)), changes_).Message(),
            "waiting for Kestrane signal: Kestrane post-transaction work failed");

  // No signal: the time-out.
  auto timedOut =
      std::async(std::launch::async, [&] { return Run(*m, RouterCall(true), Payload(RouterTx(5)), changes_); });
  ASSERT_TRUE(ticker->WaitForResets(3));
  ticker->Tick();
  EXPECT_EQ(timedOut.get().Message(),
            "waiting for Kestrane signal: timeout after 1m0s waiting for Kestrane signal for transaction 5");
  EXPECT_THAT(Requests(kPostReceivePath), SizeIs(3));
  EXPECT_EQ(registry->StoredSignals(), 0u);
}

TEST_F(PostReceiveTest, ReceiveReportDoesNothing) {
  StringReader in("never read");
  EXPECT_FALSE(Manager()->ReceiveReportHook(ctx_, repo_, {}, {}, in, out_, err_));
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace ostrel::hook
