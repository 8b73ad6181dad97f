// The hook service on real servers: an internal and an external server of
// the server factory with every service registered as start-up registers
// them, an RPC client on the internal socket in place of the hook
// executable, the router's backchannel session on the external socket, the
// real hook manager over the packed Git, and a stand-in for the platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "grpc/health/v1/health.ostrel.h"
#include "hook.ostrel.h"
#include "internal/base/net.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/health/health.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/status/status.h"
#include "internal/helper/ticker.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/hook/serving_test.h"
#include "internal/ostrel/service/setup/setup.h"

namespace ostrel::service::hook {
namespace {

using hookservicetest::Serving;
using ::ostrel::hook::hooktest::kAllowedPath;
using ::ostrel::hook::hooktest::kOne;
using ::ostrel::hook::hooktest::kPostReceivePath;
using ::ostrel::hook::hooktest::kZero;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// What a call's responses carried.
struct Outcome {
  std::vector<std::string> stdouts;  // one entry per response with stdout
  std::vector<std::string> stderrs;
  std::vector<int32_t> exitStatuses;     // one entry per response with one
  std::vector<size_t> finalStderrSizes;  // stderr sizes of the responses with an exit status
  codes::Code code = codes::OK;
  std::string message;

  std::string Stdout() const {
    std::string s;
    for (const auto& p : stdouts) s += p;
    return s;
  }
};

class HookServiceTest : public ::ostrel::hook::hooktest::HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    platform_.Set(kPostReceivePath, {200, "application/json", R"({"reference_counter_decreased":true})"});
    registry_ = ::ostrel::hook::NewPostReceiveRegistry(cfg_);
    manager_ = ::ostrel::hook::NewManager(cfg_, locator_, log::Logger(), cmdFactory_,
                                          std::make_shared<::ostrel::hook::hooktest::NoTransactions>(), wendex_,
                                          nullptr, registry_);
    ::ostrel::hook::ManagerTestPeer::SetTicker(*manager_, ticker_);
    Dependencies deps;
    deps.Cfg = cfg_;
    deps.OstrelHookManager = manager_;
    deps.StorageLocator = locator_;
    deps.PostReceiveRegistry = registry_;
    deps.WendexClient = wendex_;
    deps.GitCmdFactory = cmdFactory_;

    factory_ = server::NewOstrelServerFactory(cfg_, log::Logger(), backchannels_, nullptr, {}, {}, nullptr, nullptr);
    auto internal = factory_->CreateInternal();
    auto external = factory_->CreateExternal(false);
    ASSERT_TRUE(internal && external);
    setup::RegisterAll(**internal, deps);
    setup::RegisterAll(**external, deps);
    internalSocket_ = dir_.Join("intern");
    externalSocket_ = dir_.Join("external");
    internal_ = std::make_unique<Serving>(*internal, internalSocket_);
    external_ = std::make_unique<Serving>(*external, externalSocket_);
  }

  void TearDown() override {
    factory_->Stop();
    HookTest::TearDown();
  }

  HookServiceClient Client(const std::string& socket) const {
    auto conn = rpc::ClientConn::Dial("unix:" + socket);
    EXPECT_TRUE(conn) << conn.error().Message();
    return HookServiceClient(*conn);
  }

  static Context CallContext(const Context& ctx, bool signalFlag = false) {
    return metadata::AppendToOutgoingContext(
        ctx, {featureflag::KestranePostReceiveSignal.MetadataKey(), signalFlag ? "true" : "false"});
  }

  // What a hook's responses carried, read until its stream ends.
  template <typename Reader>
  static Outcome Drain(Reader& stream) {
    Outcome out;
    for (;;) {
      auto resp = stream.Recv();
      if (!resp) {
        if (!Is(resp.error(), ErrEOF)) {
          const status::Status st = status::Convert(resp.error());
          out.code = st.code();
          out.message = st.message();
        }
        return out;
      }
      if (!resp->stdout().empty()) out.stdouts.push_back(resp->stdout());
      if (!resp->stderr().empty()) out.stderrs.push_back(resp->stderr());
      if (resp->has_exit_status()) {
        out.exitStatuses.push_back(resp->exit_status().value());
        out.finalStderrSizes.push_back(resp->stderr().size());
      }
    }
  }

  // Runs a streaming hook: the header with env and headerStdin, then one
  // request per piece of stdin; collects the responses.
  template <typename Req, typename Resp, typename Call>
  Outcome Stream(Call call, const std::vector<std::string>& env, const std::string& headerStdin,
                 const std::vector<std::string>& pieces, std::function<void(Req&)> edit = nullptr,
                 const Context* ctx = nullptr) {
    Outcome out;
    auto stream = call(ctx ? *ctx : CallContext(ctx_));
    if (!stream) {
      out.code = status::Code(stream.error());
      return out;
    }
    Req header;
    *header.mutable_repository() = repo_;
    for (const auto& e : env) header.add_environment_variables(e);
    header.set_stdin(headerStdin);
    if (edit) edit(header);
    (void)stream->Send(header);
    for (const auto& piece : pieces) {
      Req req;
      req.set_stdin(piece);
      (void)stream->Send(req);
    }
    (void)stream->CloseSend();
    return Drain(*stream);
  }

  Outcome PreReceive(const std::vector<std::string>& env, const std::string& headerStdin,
                     const std::vector<std::string>& pieces, const std::string& socket = "") {
    HookServiceClient client = Client(socket.empty() ? internalSocket_ : socket);
    return Stream<PreReceiveHookRequest, PreReceiveHookResponse>(
        [&](const Context& ctx) { return client.PreReceiveHook(ctx); }, env, headerStdin, pieces,
        [](PreReceiveHookRequest& r) { r.add_git_push_options("ci.skip"); });
  }
  Outcome PostReceive(const std::vector<std::string>& env, const std::vector<std::string>& pieces,
                      bool signalFlag = false) {
    HookServiceClient client = Client(internalSocket_);
    const Context ctx = CallContext(ctx_, signalFlag);
    return Stream<PostReceiveHookRequest, PostReceiveHookResponse>(
        [&](const Context& c) { return client.PostReceiveHook(c); }, env, "", pieces, nullptr, &ctx);
  }
  Outcome Update(const std::vector<std::string>& env, const std::string& oldValue, const std::string& socket = "") {
    HookServiceClient client = Client(socket.empty() ? internalSocket_ : socket);
    UpdateHookRequest req;
    *req.mutable_repository() = repo_;
    for (const auto& e : env) req.add_environment_variables(e);
    req.set_ref("refs/heads/main");
    req.set_old_value(oldValue);
    req.set_new_value(kOne);
    auto stream = client.UpdateHook(CallContext(ctx_), req);
    if (!stream) {
      Outcome out;
      out.code = status::Code(stream.error());
      return out;
    }
    return Drain(*stream);
  }

  // The router's session with the external server.
  std::unique_ptr<backchannel::ClientConnection> DialAsRouter() {
    backchannel::ClientHandshaker handshaker(
        log::Logger(),
        []() -> Result<backchannel::CallbackServer> {
          // The router serves its own services here; the test needs none.
          auto callback = std::make_shared<rpc::Server>();
          grpc::health::v1::RegisterHealthServer(*callback, std::make_shared<health::Server>());
          if (Error err = callback->Start()) return std::unexpected(err);
          return backchannel::CallbackServer{callback, {}};
        },
        backchannel::DefaultConfiguration());
    auto conn = handshaker.Dial(ctx_, "unix:" + externalSocket_);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  static Result<SignalPostReceiveReadyResponse> Signal(const std::shared_ptr<rpc::ClientConn>& conn, uint64_t id,
                                                       bool failed = false) {
    SignalPostReceiveReadyRequest req;
    req.set_storage_name("default");
    req.set_transaction_id(id);
    req.set_post_transaction_failed(failed);
    return HookServiceClient(conn).SignalPostReceiveReady(Context(), req);
  }

  const std::string changes_ = kZero + " " + kOne + " refs/heads/main\n";
  std::shared_ptr<backchannel::Registry> backchannels_ = std::make_shared<backchannel::Registry>();
  std::shared_ptr<::ostrel::hook::PostReceiveRegistry> registry_;
  std::shared_ptr<::ostrel::hook::WendexHookManager> manager_;
  std::shared_ptr<helper::ManualTicker> ticker_ = std::make_shared<helper::ManualTicker>();
  std::shared_ptr<server::OstrelServerFactory> factory_;
  std::string internalSocket_;
  std::string externalSocket_;
  std::unique_ptr<Serving> internal_;
  std::unique_ptr<Serving> external_;
};

// The hook's standard input is the stdin of the requests after the first,
// whatever the first carries; the hook's output comes back while it runs.
TEST_F(HookServiceTest, StandardInputFollowsTheHeader) {
  const std::string seen = dir_.Join("seen");
  Script(filepath::Join(RepoHooks(), "pre-receive"), "cat >" + seen + "; echo to-stdout; echo to-stderr >&2");

  Outcome ok = PreReceive(Env(Payload()), "header bytes\n", {changes_.substr(0, 10), "", changes_.substr(10)});
  EXPECT_EQ(ok.code, codes::OK) << ok.message;
  EXPECT_EQ(testhelper::ReadFile(seen), changes_);
  EXPECT_THAT(ok.exitStatuses, ElementsAre(0));
  EXPECT_EQ(ok.Stdout(), "to-stdout\n");
  EXPECT_THAT(ok.stderrs, ElementsAre("to-stderr\n"));

  // Only a header: the hook has no input, and the text of that failure
  // comes with exit status 1.
  Outcome empty = PreReceive(Env(Payload()), changes_, {});
  EXPECT_THAT(empty.exitStatuses, ElementsAre(1));
  EXPECT_THAT(empty.stderrs, ElementsAre("hook got no reference updates"));
}

TEST_F(HookServiceTest, ExitStatusesAndErrorTexts) {
  // A refusal of 300,000 bytes of text: three pieces, each with status 1.
  const std::string reason(300000 - 8, 'r');
  platform_.Set(kAllowedPath, {200, "application/json", R"({"status":false,"message":")" + reason + R"("})"});
  Outcome refused = PreReceive(Env(Payload()), "", {changes_});
  EXPECT_EQ(refused.code, codes::OK) << refused.message;
  EXPECT_THAT(refused.exitStatuses, ElementsAre(1, 1, 1));
  EXPECT_THAT(refused.finalStderrSizes, ElementsAre(131072, 131072, 37856));
  EXPECT_EQ(refused.stderrs[0].substr(0, 10), "Wendex: rr");

  // A custom hook's exit status is the hook's, with no text added.
  platform_.Set(kAllowedPath, {200, "application/json", R"({"status":true})"});
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo failing >&2; exit 3");
  Outcome custom = PreReceive(Env(Payload()), "", {changes_});
  EXPECT_THAT(custom.exitStatuses, ElementsAre(3));
  EXPECT_THAT(custom.finalStderrSizes, ElementsAre(0));
  EXPECT_THAT(custom.stderrs, ElementsAre("failing\n"));

  // The platform's rate limit is the call's status.
  platform_.Set(kAllowedPath, {429, "application/json", R"({"message":"slow down"})"});
  Outcome limited = PreReceive(Env(Payload()), "", {changes_});
  EXPECT_EQ(limited.code, codes::ResourceExhausted);
  EXPECT_THAT(limited.exitStatuses, IsEmpty());

  // The post-receive hook sends any text in one response: a message of an
  // unknown type, its name making the text 300,000 bytes long.
  const std::string prefix = "error writing messages to stream: invalid message type: ";
  const std::string type(300000 - prefix.size(), 't');
  platform_.Set(kPostReceivePath,
                {200, "application/json",
                 R"({"reference_counter_decreased":true,"messages":[{"message":"m","type":")" + type + R"("}]})"});
  Outcome post = PostReceive(Env(Payload()), {changes_});
  EXPECT_EQ(post.code, codes::OK) << post.message;
  EXPECT_THAT(post.exitStatuses, ElementsAre(1));
  EXPECT_THAT(post.finalStderrSizes, ElementsAre(300000));

  // The update hook: a bad old value fails the call without an exit
  // status; a custom hook's failure is its exit status.
  Outcome bad = Update(Env(Payload()), "not-an-oid");
  EXPECT_EQ(bad.code, codes::Internal);
  EXPECT_THAT(bad.message, StartsWith("hook got invalid old value: "));
  EXPECT_THAT(bad.exitStatuses, IsEmpty());
  Script(filepath::Join(RepoHooks(), "update"), "echo \"update $1\"; exit 5");
  Outcome update = Update(Env(Payload()), kZero);
  EXPECT_EQ(update.code, codes::OK) << update.message;
  EXPECT_EQ(update.Stdout(), "update refs/heads/main\n");
  EXPECT_THAT(update.exitStatuses, ElementsAre(5));
}

TEST_F(HookServiceTest, ReceiveReportAndReferenceTransaction) {
  HookServiceClient client = Client(internalSocket_);
  Outcome report = Stream<ReceiveReportHookRequest, ReceiveReportHookResponse>(
      [&](const Context& ctx) { return client.ReceiveReportHook(ctx); }, Env(Payload()), "", {"anything"});
  EXPECT_EQ(report.code, codes::OK) << report.message;
  EXPECT_THAT(report.exitStatuses, ElementsAre(0));

  auto refTx = [&](int state) {
    return Stream<ReferenceTransactionHookRequest, ReferenceTransactionHookResponse>(
        [&](const Context& ctx) { return client.ReferenceTransactionHook(ctx); }, Env(Payload()), "", {changes_},
        [state](ReferenceTransactionHookRequest& r) {
          r.set_state(static_cast<ReferenceTransactionHookRequest::State>(state));
        });
  };
  Outcome prepared = refTx(ReferenceTransactionHookRequest::PREPARED);
  EXPECT_EQ(prepared.code, codes::OK) << prepared.message;
  EXPECT_THAT(prepared.exitStatuses, ElementsAre(0));
  Outcome invalid = refTx(4);
  EXPECT_EQ(invalid.code, codes::InvalidArgument);
  EXPECT_EQ(invalid.message, "invalid hook state");

  // A repository that is not there.
  repo_.set_relative_path("missing.git");
  Outcome missing = refTx(ReferenceTransactionHookRequest::PREPARED);
  EXPECT_EQ(missing.code, codes::NotFound) << missing.message;
}

// Hook calls are served on the internal socket only, the router's signal
// only over a backchannel session; both refusals come before anything
// else is looked at.
TEST_F(HookServiceTest, WhereCallsAreServed) {
  const std::string ran = dir_.Join("ran");
  Script(filepath::Join(RepoHooks(), "pre-receive"), "touch " + ran);
  Outcome outside = PreReceive(Env(Payload()), "", {changes_}, externalSocket_);
  EXPECT_EQ(outside.code, codes::PermissionDenied);
  EXPECT_EQ(outside.message, "PreReceiveHook can only be called on the internal socket");
  EXPECT_THAT(Requests(kAllowedPath), IsEmpty());
  EXPECT_EQ(Update(Env(Payload()), kZero, externalSocket_).code, codes::PermissionDenied);
  HookServiceClient external = Client(externalSocket_);
  Outcome post = Stream<PostReceiveHookRequest, PostReceiveHookResponse>(
      [&](const Context& ctx) { return external.PostReceiveHook(ctx); }, Env(Payload()), "", {changes_});
  EXPECT_EQ(post.code, codes::PermissionDenied);
  Outcome refTx = Stream<ReferenceTransactionHookRequest, ReferenceTransactionHookResponse>(
      [&](const Context& ctx) { return external.ReferenceTransactionHook(ctx); }, Env(Payload()), "", {changes_});
  EXPECT_EQ(refTx.code, codes::PermissionDenied);
  EXPECT_EQ(
      status::Code(external.PackObjectsHookWithSidechannel(ctx_, PackObjectsHookWithSidechannelRequest()).error()),
      codes::PermissionDenied);
  EXPECT_NE(access(ran.c_str(), F_OK), 0) << "a custom hook ran for a call off the internal socket";

  // Plain connections, even to the internal socket, cannot signal; the
  // check comes before the transaction ID's.
  for (const std::string& socket : {internalSocket_, externalSocket_}) {
    auto conn = rpc::ClientConn::Dial("unix:" + socket);
    ASSERT_TRUE(conn);
    auto refused = Signal(*conn, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(status::Code(refused.error()), codes::PermissionDenied);
    EXPECT_EQ(status::Convert(refused.error()).message(),
              "SignalPostReceiveReady can only be called via Kestrane backchannel");
  }
  auto router = DialAsRouter();
  ASSERT_TRUE(router);
  auto zero = Signal(router->conn(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(status::Code(zero.error()), codes::InvalidArgument);
  EXPECT_EQ(status::Convert(zero.error()).message(), "transaction_id must be non-zero");
  EXPECT_EQ(registry_->StoredSignals(), 0u);
  (void)router->Close();
}

// A post-receive hook of a push through the router waits for the router's
// signal, which the router sends over its backchannel session: while the
// hook waits, or before it starts waiting.
TEST_F(HookServiceTest, TheRoutersSignalReleasesAWaitingHook) {
  auto router = DialAsRouter();
  ASSERT_TRUE(router);
  auto payload = [&](uint64_t id) {
    return Env(Payload(txinfo::Transaction{.BackchannelID = 1, .ID = id, .Node = "gamma", .Primary = true}));
  };

  auto waiting = std::async(std::launch::async, [&] { return PostReceive(payload(11), {changes_}, true); });
  ASSERT_TRUE(ticker_->WaitForResets(1));
  EXPECT_THAT(Requests(kPostReceivePath), IsEmpty()) << "the platform was told before the router's signal";
  ASSERT_TRUE(Signal(router->conn(), 11));
  Outcome released = waiting.get();
  EXPECT_THAT(released.exitStatuses, ElementsAre(0));
  EXPECT_THAT(Requests(kPostReceivePath), SizeIs(1));

  // Sent first, a failure: the hook fails at once with it.
  ASSERT_TRUE(Signal(router->conn(), 12, true));
  Outcome failed = PostReceive(payload(12), {changes_}, true);
  EXPECT_THAT(failed.exitStatuses, ElementsAre(1));
  EXPECT_THAT(failed.stderrs, ElementsAre("waiting for Kestrane signal: Kestrane post-transaction work failed"));
  EXPECT_THAT(Requests(kPostReceivePath), SizeIs(1));
  (void)router->Close();
}

}  // namespace
}  // namespace ostrel::service::hook
