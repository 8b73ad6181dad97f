/*
 * Runs the stream proxy between a real client and scripted backends, each served by its own test
 * server. The fixture's Start builds the chain from the backends up to the client, with a director
 * that normally peeks at the first message and gives backend i a copy ending in "@i". Tests then
 * compare three views of a call: what the client got, what each backend recorded, and what the
 * proxy's handler returned. Handlers run on server threads, so the recorded values sit behind
 * mutexes.
 */
#include "proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/grpc/middleware/sentryskip/sentryskip.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::proxy {
namespace {

using rpctest::Request;
using rpctest::Response;
using ::testing::ElementsAre;

// A backend whose behaviour the test scripts.
struct Script {
  std::string name;
  codes::Code fail = codes::OK;  // the code every call ends with
  // The default of -1 never equals the message count, which starts at 0, so Bidi then echoes until
  // the client closes. In Bidi, fail has an effect only through this field.
  int fail_after = -1;           // bidi: fail after echoing this many messages
  bool end_at_once = false;      // bidi: end the call without reading
};

// Echoes each request with its name in front and records the text before answering, so once an
// answer has arrived the matching record is in place.
class Backend final : public rpctest::TestServiceServer {
 public:
  explicit Backend(Script script) : script_(std::move(script)) {}

  Result<Response> Unary(const Context& ctx, const Request& req) override {
    Record(req.text());
    if (const metadata::MD* md = metadata::FromIncomingContext(ctx)) {
      // Recorded after the request's text, so a call with the option set leaves "u", "option:set"
      // in that order.
      for (const std::string& v : md->Get("x-call-option")) Record("option:" + v);
    }
    (void)rpc::SetHeader(ctx, metadata::MD::Pairs({"x-backend", script_.name}));
    (void)rpc::SetTrailer(ctx, metadata::MD::Pairs({"x-trailer", script_.name}));
    if (script_.fail != codes::OK) return std::unexpected(status::Errorf(script_.fail, "%s failed", script_.name));
    Response resp;
    resp.set_text(script_.name + ":" + req.text());
    return resp;
  }

  Error Bidi(rpc::ServerReaderWriter<Request, Response>& stream) override {
    if (script_.end_at_once) return Error();
    for (int n = 0;; ++n) {
      // Tested before the read: with fail_after 2, messages 0 and 1 are echoed and the call fails
      // at n == 2, leaving exactly two records.
      if (n == script_.fail_after) return status::Errorf(script_.fail, "%s failed mid-stream", script_.name);
      auto req = stream.Recv();
      // ErrEOF is the client's half-close and ends the call with OK; another receive error becomes
      // the call's result.
      if (!req) return Is(req.error(), ErrEOF) ? Error() : req.error();
      Record(req->text());
      Response resp;
      resp.set_text(script_.name + ":" + req->text());
      if (Error err = stream.Send(resp)) return err;
    }
  }

  std::vector<std::string> received() {
    // Returns a copy made under the lock, since a handler may still be appending.
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Record(const std::string& text) {
    std::lock_guard lock(mu_);
    received_.push_back(text);
  }

  Script script_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// One backend with its server and a connection to it. The proxy's director uses conn; the tests
// read impl.
struct Running {
  explicit Running(Script script) : impl(std::make_shared<Backend>(std::move(script))) {
    rpctest::RegisterTestServiceServer(server, impl);
    serving = std::make_unique<testhelper::UnixServer>(server);
    conn = serving->Dial();
  }
  std::shared_ptr<Backend> impl;
  // Declared before serving and conn, which depend on it, so that it is destroyed after them.
  rpc::Server server;
  std::unique_ptr<testhelper::UnixServer> serving;
  std::shared_ptr<rpc::ClientConn> conn;
};

// A proxy in front of a primary and secondaries; the director hands every
// backend the client's first message with the backend's name appended.
// How the director answers.
struct Directing {
  bool peek = true;  // without peeking, the backends get no first message of their own
  std::vector<CallOption> call_options;
};

class ProxyTest : public ::testing::Test {
 protected:
  // Replaces the whole chain, so one test can run several set-ups in turn. The first script is the
  // primary, the rest are secondaries.
  void Start(std::vector<Script> scripts, std::function<Error()> finalizer = nullptr, Directing directing = {}) {
    // Tear down a previous set-up, front to back.
    client_.reset();
    serving_.reset();
    proxy_.reset();
    backends_.clear();
    for (auto& s : scripts) backends_.push_back(std::make_unique<Running>(s));
    // Finalizer and directing are captured by value because the director runs during calls, long
    // after Start has returned.
    auto director = [this, finalizer, directing](const Context& ctx, std::string_view, StreamPeeker& peeker)
        -> Result<StreamParameters> {
      if (!directing.peek) {
        std::vector<Destination> secondaries;
        // Starts at 1: backend 0 is the primary.
        for (size_t i = 1; i < backends_.size(); ++i) secondaries.push_back(Destination{ctx, backends_[i]->conn});
        return StreamParameters(Destination{ctx, backends_[0]->conn}, std::move(secondaries), finalizer,
                                directing.call_options);
      }
      // Peeking consumes the client's first message and the proxy does not forward it, so each
      // destination below must carry its own copy.
      auto first = peeker.Peek();
      if (!first) return std::unexpected(first.error());
      Request req;
      req.ParseFromString(*first);
      auto dest = [&](size_t i) {
        // Each backend gets a separate copy with its index: "hi" becomes "hi@0" for the primary
        // and "hi@1" for the first secondary.
        Request own = req;
        own.set_text(req.text() + "@" + std::to_string(i));
        return Destination{ctx, backends_[i]->conn, own.SerializeAsString(), nullptr};
      };
      std::vector<Destination> secondaries;
      for (size_t i = 1; i < backends_.size(); ++i) secondaries.push_back(dest(i));
      return StreamParameters(dest(0), std::move(secondaries), finalizer, directing.call_options);
    };
    rpc::ServerOptions opts;
    // Stands in for the error reporter: a fresh skip flag per call.
    opts.stream_interceptors.push_back([this](rpc::ServerStream& stream, const rpc::MethodInfo&,
                                              const rpc::StreamHandler& next) {
      // The proxy marks the flag through the context of the stream it is given, so the handler
      // must see the wrapped stream, and the same context is read back afterwards.
      rpc::WrappedServerStream flagged(stream, sentryskip::WithSkipFlag(stream.context()));
      Error err = next(flagged);
      std::lock_guard lock(mu_);
      // Stored before the interceptor returns, hence before the server can send the call's status.
      // A client that received that status finds the entry here.
      results_.push_back(err);
      skipped_.push_back(sentryskip::ShouldSkip(flagged.context()));
      return err;
    });
    proxy_ = std::make_unique<rpc::Server>(std::move(opts));
    RegisterStreamHandlers(*proxy_, "ostrel.rpctest.TestService",
                           {{"Unary", TransparentHandler(director)}, {"Bidi", TransparentHandler(director)}});
    serving_ = std::make_unique<testhelper::UnixServer>(*proxy_);
    client_ = std::make_unique<rpctest::TestServiceClient>(serving_->Dial());
  }

  Request Req(const std::string& text) {
    Request r;
    r.set_text(text);
    return r;
  }

  // What the proxy's handler returned, call by call.
  Error LastResult() {
    std::lock_guard lock(mu_);
    // An empty Error means success, so a missing call yields an error instead of passing for an OK
    // result.
    return results_.empty() ? NewError("no call") : results_.back();
  }

  bool LastSkipped() {
    std::lock_guard lock(mu_);
    return !skipped_.empty() && skipped_.back();
  }

  std::mutex mu_;
  // Start does not clear these two lists; the Last helpers read the newest entry, which belongs to
  // the latest finished call.
  std::vector<Error> results_;
  std::vector<bool> skipped_;
  // Destroyed bottom-up: the client first, the backends last.
  std::vector<std::unique_ptr<Running>> backends_;
  std::unique_ptr<rpc::Server> proxy_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<rpctest::TestServiceClient> client_;
};

TEST_F(ProxyTest, UnaryWithTwoSecondaries) {
  Start({{"primary"}, {"second"}, {"third"}});
  auto call = client_->Unary(Context(), Req("hi"));
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_EQ(call->text(), "primary:hi@0");
  EXPECT_THAT(backends_[0]->impl->received(), ElementsAre("hi@0"));
  // Can be checked right after the call, because the proxy drains the secondaries before it ends a
  // successful call.
  EXPECT_THAT(backends_[1]->impl->received(), ElementsAre("hi@1"));
  EXPECT_THAT(backends_[2]->impl->received(), ElementsAre("hi@2"));

  // Header and trailer are the primary's.
  auto conn = serving_->Dial();
  // The generated Unary method returns just the response, so a raw stream is used to reach the
  // header and trailer.
  auto raw = conn->NewStream(Context(), rpc::StreamDesc{false, false}, rpctest::TestService_Unary_FullMethodName);
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*raw)->SendMsg(Req("again")));
  ASSERT_FALSE((*raw)->CloseSend());
  Response resp;
  ASSERT_FALSE((*raw)->RecvMsg(resp));
  EXPECT_EQ(resp.text(), "primary:again@0");
  EXPECT_THAT((*raw)->Header().Get("x-backend"), ElementsAre("primary"));
  // The trailer comes with the status, so the stream has to be read to its end before Trailer is
  // examined.
  EXPECT_TRUE(Is((*raw)->RecvMsg(resp), ErrEOF));
  EXPECT_THAT((*raw)->Trailer().Get("x-trailer"), ElementsAre("primary"));
}

TEST_F(ProxyTest, ErrorPrecedence) {
  struct Case {
    std::string name;
    std::vector<Script> scripts;
    codes::Code want_code;
    std::string want_message;
    bool skipped;  // the primary's own error is the backend's to report
  };
  // The first case fails both backends with different codes to show that the primary's wins,
  // unchanged and with the skip flag set. A secondary's error alone is reported as Internal, its
  // own code kept in the text, and leaves the flag unset.
  const Case cases[] = {
      {"primary fails", {{"p", codes::NotFound}, {"s", codes::Aborted}}, codes::NotFound, "p failed", true},
      {"only a secondary fails",
       {{"p"}, {"s", codes::Aborted}},
       codes::Internal,
       "failed proxying to secondary: rpc error: code = Aborted desc = s failed",
       false},
      {"all succeed", {{"p"}, {"s"}}, codes::OK, "", false},
  };
  for (const Case& c : cases) {
    Start(c.scripts);
    auto call = client_->Unary(Context(), Req("x"));
    // A successful call converts to code OK with an empty message, which is what the last case
    // expects.
    const status::Status st = status::Convert(call ? Error() : call.error());
    EXPECT_EQ(st.code(), c.want_code) << c.name;
    EXPECT_EQ(st.message(), c.want_message) << c.name;
    EXPECT_EQ(LastSkipped(), c.skipped) << c.name;
  }
}

// A bidirectional client that waits for the status before it closes its
// side: once the backends are done, the call ends with the primary's
// status all the same.
TEST_F(ProxyTest, ClientThatNeverHalfClosesGetsThePrimaryStatus) {
  const struct {
    Script primary;
    codes::Code want;
  } cases[] = {
      {{"p", codes::DataLoss, 1}, codes::DataLoss},
      {{"p", codes::OK, -1, true}, codes::OK},
  };
  for (const auto& c : cases) {
    // The secondary has to end by itself: after an OK primary the proxy does not cancel it but
    // waits for its responses to end, and with the client's side still open an echoing secondary
    // would go on reading.
    Start({c.primary, {"s", codes::OK, -1, true}});
    // Turns a proxy that waits for the half-close into a failed check after 20 seconds instead of
    // a hung test.
    auto [ctx, cancel] = WithTimeout(Context(), 20 * kSecond);
    auto stream = client_->Bidi(ctx);
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream->Send(Req("a")));
    Error err;
    // The end of the stream also arrives as an error, ErrEOF, so the loop stops for an OK status
    // too.
    while (!err) {
      auto resp = stream->Recv();
      if (!resp) err = resp.error();
    }
    cancel();
    if (c.want == codes::OK) {
      EXPECT_TRUE(Is(err, ErrEOF)) << err.Message();
    } else {
      EXPECT_EQ(status::Code(err), c.want) << err.Message();
    }
  }
}

TEST_F(ProxyTest, DirectorWithoutFirstMessage) {
  Directing directing;
  directing.peek = false;
  directing.call_options.push_back([](const Context& ctx) {
    return metadata::AppendToOutgoingContext(ctx, {"x-call-option", "set"});
  });
  Start({{"p"}, {"s"}}, nullptr, directing);

  // Every backend sees the client's messages as they are, and nothing before.
  auto stream = client_->Bidi(Context());
  ASSERT_TRUE(stream);
  for (const char* text : {"a", "b"}) ASSERT_FALSE(stream->Send(Req(text)));
  ASSERT_FALSE(stream->CloseSend());
  // Reading to the end makes sure both backends have finished before their records are compared.
  while (stream->Recv()) {
  }
  EXPECT_THAT(backends_[0]->impl->received(), ElementsAre("a", "b"));
  EXPECT_THAT(backends_[1]->impl->received(), ElementsAre("a", "b"));

  // The call options shape every backend's call.
  auto call = client_->Unary(Context(), Req("u"));
  ASSERT_TRUE(call) << call.error().Message();
  // The backends live on from the streaming call above, so its "a" and "b" come first. Bidi does
  // not record the option, which is why it shows up once.
  EXPECT_THAT(backends_[0]->impl->received(), ElementsAre("a", "b", "u", "option:set"));
  EXPECT_THAT(backends_[1]->impl->received(), ElementsAre("a", "b", "u", "option:set"));
}

TEST_F(ProxyTest, Finalizer) {
  // The backend answers normally here, yet the call fails: a finaliser's error becomes the result
  // when proxying itself had none.
  Start({{"p"}}, [] { return status::Errorf(codes::Aborted, "finalizer"); });
  auto ok_call = client_->Unary(Context(), Req("x"));
  ASSERT_FALSE(ok_call);
  EXPECT_EQ(status::Convert(ok_call.error()).message(), "finalizer");

  Start({{"p", codes::NotFound}}, [] { return status::Errorf(codes::Aborted, "finalizer"); });
  auto failed = client_->Unary(Context(), Req("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(status::Code(failed.error()), codes::NotFound);  // the finaliser's error is dropped
}

TEST_F(ProxyTest, Bidirectional) {
  Start({{"p"}, {"s"}});
  auto stream = client_->Bidi(Context());
  ASSERT_TRUE(stream);
  for (const char* text : {"a", "b", "c"}) ASSERT_FALSE(stream->Send(Req(text)));
  ASSERT_FALSE(stream->CloseSend());
  std::vector<std::string> got;
  for (;;) {
    auto resp = stream->Recv();
    if (!resp) {
      EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Message();
      break;
    }
    got.push_back(resp->text());
  }
  // Only the peeked message was rewritten by the director; "b" and "c" were relayed untouched.
  EXPECT_THAT(got, ElementsAre("p:a@0", "p:b", "p:c"));
  EXPECT_THAT(backends_[1]->impl->received(), ElementsAre("a@1", "b", "c"));
}

TEST_F(ProxyTest, PrimaryFailsMidStream) {
  Start({{"p", codes::DataLoss, 2}, {"s"}});
  auto stream = client_->Bidi(Context());
  ASSERT_TRUE(stream);
  // Results are ignored because the primary ends the call after two messages, so later sends may
  // find it already over.
  for (int i = 0; i < 5; ++i) (void)stream->Send(Req(std::to_string(i)));
  (void)stream->CloseSend();
  Error err;
  for (;;) {
    auto resp = stream->Recv();
    if (!resp) {
      err = resp.error();
      break;
    }
  }
  // The secondary is healthy and may still be reading; the primary's failure cancels it, and the
  // client gets the primary's status as it was.
  EXPECT_EQ(status::Code(err), codes::DataLoss);
  EXPECT_EQ(status::Convert(err).message(), "p failed mid-stream");
}

TEST_F(ProxyTest, ClientCancelsMidStream) {
  Start({{"p"}, {"s"}});
  auto [ctx, cancel] = WithCancel(Context());
  auto stream = client_->Bidi(ctx);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->Send(Req("a")));
  // Waiting for an answer proves the call has reached the primary, so the cancellation hits a
  // relay in progress and not the opening of the streams.
  auto first = stream->Recv();
  ASSERT_TRUE(first);
  cancel();
  auto next = stream->Recv();
  ASSERT_FALSE(next);
  EXPECT_EQ(status::Code(next.error()), codes::Canceled);
  // The proxy's own result carries the client's code.
  for (int i = 0; i < 1000 && results_.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The backends' calls are cancelled as well and may fail first. The proxy then waits for the
  // client side's report, so the result has the c2s prefix and not a backend's error.
  const status::Status st = status::Convert(LastResult());
  EXPECT_EQ(st.code(), codes::Canceled);
  EXPECT_EQ(st.message(), "failed proxying c2s: context canceled");
}

TEST_F(ProxyTest, BackendThatStopsReadingDoesNotBlockTheClient) {
  // The secondary ends at once; the client keeps sending far more messages
  // than a queue holds.
  Start({{"p"}, {"s", codes::OK, -1, true}});
  auto stream = client_->Bidi(Context());
  ASSERT_TRUE(stream);
  // Takes the echoes while the loop below sends, so unread responses cannot hold the sends up.
  std::jthread reader([&] {
    while (stream->Recv()) {
    }
  });
  // The proxy queues 16 messages per backend. Were the stopped secondary's queue left open, it
  // would fill and block the reader that also feeds the primary.
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(stream->Send(Req(std::to_string(i)))) << i;
  ASSERT_FALSE(stream->CloseSend());
  reader.join();
  // The count includes the peeked first message, which reached the primary as "0@0".
  EXPECT_EQ(backends_[0]->impl->received().size(), 200u);
}

// Without secondaries the client's side is relayed without a queue, and the
// first message goes out with the call's header: the same answers as with
// secondaries.
TEST_F(ProxyTest, PrimaryAlone) {
  // With no secondaries the proxy takes its separate single-backend path, so the basic checks are
  // repeated for it.
  Start({{"p"}});
  auto call = client_->Unary(Context(), Req("hi"));
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_EQ(call->text(), "p:hi@0");
  auto conn = serving_->Dial();
  auto raw = conn->NewStream(Context(), rpc::StreamDesc{false, false}, rpctest::TestService_Unary_FullMethodName);
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*raw)->SendMsg(Req("again")));
  ASSERT_FALSE((*raw)->CloseSend());
  Response resp;
  ASSERT_FALSE((*raw)->RecvMsg(resp));
  EXPECT_THAT((*raw)->Header().Get("x-backend"), ElementsAre("p"));
  EXPECT_TRUE(Is((*raw)->RecvMsg(resp), ErrEOF));
  EXPECT_THAT((*raw)->Trailer().Get("x-trailer"), ElementsAre("p"));

  // A conversation: each answer comes before the next message is sent.
  auto stream = client_->Bidi(Context());
  ASSERT_TRUE(stream);
  for (const char* text : {"a", "b", "c"}) {
    ASSERT_FALSE(stream->Send(Req(text)));
    // Each answer is awaited before the next send, so a relay that held messages back until the
    // half-close would stall here.
    auto got = stream->Recv();
    ASSERT_TRUE(got) << got.error().Message();
    // The suffix is expected on "a" alone, the one message the director peeked at.
    EXPECT_EQ(got->text(), std::string("p:") + text + (text[0] == 'a' ? "@0" : ""));
  }
  ASSERT_FALSE(stream->CloseSend());
  EXPECT_TRUE(Is(stream->Recv().error(), ErrEOF));

  const struct {
    Script primary;
    codes::Code want;
    size_t received;  // of the client's 50 messages
  } cases[] = {
      {{"p", codes::DataLoss, 2}, codes::DataLoss, 2},
      {{"p", codes::OK, -1, true}, codes::OK, 0},  // ends without reading: the rest is dropped
  };
  for (const auto& c : cases) {
    Start({c.primary});
    auto stream = client_->Bidi(Context());
    ASSERT_TRUE(stream);
    // The backend may end the call long before message 50, so failed sends are expected and
    // ignored.
    for (int i = 0; i < 50; ++i) (void)stream->Send(Req(std::to_string(i)));
    (void)stream->CloseSend();
    Error err;
    while (!err) {
      auto resp = stream->Recv();
      if (!resp) err = resp.error();
    }
    if (c.want == codes::OK) {
      EXPECT_TRUE(Is(err, ErrEOF)) << err.Message();
    } else {
      EXPECT_EQ(status::Code(err), c.want) << err.Message();
    }
    // For fail_after 2 the records are "0@0" and "1"; the backend that ends at once never reads,
    // so it has none.
    EXPECT_EQ(backends_[0]->impl->received().size(), c.received);
  }

  // A client that waits for the status before it closes its side.
  Start({{"p", codes::OK, -1, true}});
  auto open = client_->Bidi(Context());
  ASSERT_TRUE(open);
  ASSERT_FALSE(open->Send(Req("a")));
  // The client never half-closes. The proxy gives up its pending receive once the primary is done,
  // which lets the OK status through.
  EXPECT_TRUE(Is(open->Recv().error(), ErrEOF));
}

}  // namespace
}  // namespace ostrel::proxy
