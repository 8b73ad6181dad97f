/*
 * Tests the client and server runtime end to end: servers run in the test's own process and are
 * called over Unix sockets through the generated client, while the codec test encodes messages
 * directly. The service picks its behaviour from the request's text, such as "fail" or "throw", so
 * a test chooses a path by what it sends. Interceptors, stats handlers and authentication rules
 * leave a string in the context under one shared key, and the unary handler adds it to its answer,
 * which shows the client what happened on the server. Handlers that block report their end through
 * promises, which the tests wait for with a time limit.
 */
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gmock/gmock.h>
#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/base/net.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/codec.h"
#include "internal/grpc/rpc/server.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::rpc {
namespace {

using rpctest::Request;
using rpctest::Response;
using ::testing::ElementsAre;

// Whatever stores a string under this key makes Unary answer with "+" and that string after the
// request's text: "x" with "secret" stored gives "x+secret".
const ContextKey<std::string> kSeenKey{"seen"};

// The service under test. It leaves NotImplemented to the generated base class, which
// UnimplementedMethod relies on.
class TestServiceImpl : public rpctest::TestServiceServer {
 public:
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    // Counted before any branch, so that refused and throwing calls count too, and zero means the
    // handler was not reached.
    ++calls;
    if (req.text() == "fail") {
      google::protobuf::StringValue detail;
      detail.set_value("why");
      return std::unexpected(structerr::NewFailedPrecondition("refused %q", req.text()).WithDetail(detail));
    }
    // Leaves the handler as a C++ exception rather than an Error, for CrashGuardAnswersInternal to
    // catch in an interceptor.
    if (req.text() == "throw") throw std::runtime_error("boom");
    Response resp;
    if (req.text() == "invalid-utf8") {
      // The byte c3 opens a two-byte sequence and nothing follows it, so the string is cut off in
      // the middle of a character.
      resp.set_text("caf\xc3");
      return resp;
    }
    // Value gives a null pointer when nothing was stored, and the answer is then the bare text.
    const std::string* seen = ctx.Value(kSeenKey);
    resp.set_text(req.text() + (seen ? "+" + *seen : ""));
    return resp;
  }

  Error ServerStream(const Request& req, ServerWriter<Response>& stream) override {
    if (req.text() == "invalid-utf8") {
      // A valid message, one whose string is no UTF-8, and one the call
      // must never reach.
      for (const char* text : {"before", "\xff", "after"}) {
        Response resp;
        resp.set_text(text);
        // Encoding "\xff" fails inside Send, and returning that error makes it the status of the
        // call and skips "after".
        if (Error err = stream.Send(resp)) return err;
      }
      return Error();
    }
    // Text "r" with count 3 sends "r0", "r1" and "r2"; a count of zero sends nothing and ends the
    // call with OK.
    for (int i = 0; i < req.count(); ++i) {
      Response resp;
      resp.set_text(req.text() + std::to_string(i));
      if (Error err = stream.Send(resp)) return err;
    }
    return Error();
  }

  Error ClientStream(ServerReader<Request, Response>& stream) override {
    std::string all;
    for (;;) {
      auto req = stream.Recv();
      if (!req) {
        // ErrEOF means that the client closed its side in good order, which is when the answer is
        // due; other errors end the call.
        if (Is(req.error(), ErrEOF)) break;
        return req.error();
      }
      all += req->text();
    }
    Response resp;
    resp.set_text(all);
    if (Error err = stream.SendAndClose(resp)) return err;
    // What a handler does after its answer is part of the call.
    if (all == "fail after the answer") return status::Errorf(codes::DataLoss, "failed after the answer");
    if (all == "linger after the answer") {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Set after the sleep and just before returning, so a caller that finds it true got its
      // answer no sooner than the handler's end.
      lingered = true;
    }
    return Error();
  }

  // Answers each request before reading the next, which lets a client take turns with it on one
  // open call.
  Error Bidi(ServerReaderWriter<Request, Response>& stream) override {
    for (;;) {
      auto req = stream.Recv();
      if (!req) return Is(req.error(), ErrEOF) ? Error() : req.error();
      Response resp;
      resp.set_text("echo " + req->text());
      if (Error err = stream.Send(resp)) return err;
    }
  }

  Result<Response> Block(const Context& ctx, const Request& req) override {
    // Set before waiting, so that a test can tell the call has reached the handler and act on it
    // while it blocks.
    blocking = true;
    ctx.Wait();
    // Passes on the handler's view of why it ended, which can differ from the status the client
    // sees.
    block_err.set_value(ctx.Err());
    return std::unexpected(ctx.Err());
  }

  std::atomic<int> calls{0};
  std::atomic<bool> blocking{false};
  std::atomic<bool> lingered{false};
  // A promise takes one value, and a second set_value throws, so Block may run once for each
  // service object.
  std::promise<Error> block_err;
};

// The test service, with its own authentication rule.
class SelfAuthenticatingImpl final : public TestServiceImpl, public AuthFuncOverrider {
 public:
  // Stores "self:" and the method name, so the answer shows both that the rule ran and which name
  // it was given.
  Result<Context> AuthFuncOverride(const Context& ctx, std::string_view full_method) const override {
    return WithValue(ctx, kSeenKey, "self:" + std::string(full_method));
  }
};

// The test service on a Unix socket.
class TestServer {
 public:
  // The service is registered before serving starts. Members are destroyed in reverse order, so
  // serving_ goes before the server it was made from.
  explicit TestServer(ServerOptions opts, std::shared_ptr<TestServiceImpl> impl = std::make_shared<TestServiceImpl>())
      : server_(std::move(opts)), impl_(std::move(impl)) {
    rpctest::RegisterTestServiceServer(server_, impl_);
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
  }

  std::shared_ptr<ClientConn> Dial(DialOptions opts = {}) { return serving_->Dial(std::move(opts)); }
  TestServiceImpl& impl() { return *impl_; }

 private:
  Server server_;
  std::shared_ptr<TestServiceImpl> impl_;
  std::unique_ptr<testhelper::UnixServer> serving_;
};

Request Req(const std::string& text, int count = 0) {
  Request r;
  r.set_text(text);
  r.set_count(count);
  return r;
}

// Makes one successful call of each of the four kinds: single answer, server stream, client stream
// and both at once.
TEST(RPCTest, EveryStreamingKind) {
  TestServer server({});
  rpctest::TestServiceClient client(server.Dial());

  auto unary = client.Unary(Context(), Req("hello"));
  ASSERT_TRUE(unary) << unary.error().Message();
  EXPECT_EQ(unary->text(), "hello");

  auto reader = client.ServerStream(Context(), Req("r", 3));
  ASSERT_TRUE(reader);
  std::vector<std::string> got;
  for (;;) {
    auto resp = reader->Recv();
    if (!resp) {
      // A stream that ended with OK also reports an error from Recv, namely ErrEOF; anything else
      // here is a failed call.
      EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Message();
      break;
    }
    got.push_back(resp->text());
  }
  EXPECT_THAT(got, ElementsAre("r0", "r1", "r2"));

  auto writer = client.ClientStream(Context());
  ASSERT_TRUE(writer);
  // An Error is true when it holds a failure, so ASSERT_FALSE demands that the send succeeded.
  for (const char* part : {"a", "b", "c"}) ASSERT_FALSE(writer->Send(Req(part)));
  auto joined = writer->CloseAndRecv();
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->text(), "abc");

  auto bidi = client.Bidi(Context());
  ASSERT_TRUE(bidi);
  // Waits for each echo before sending the next part, which works only if answers flow while the
  // client's side is still open.
  for (const char* part : {"x", "y"}) {
    ASSERT_FALSE(bidi->Send(Req(part)));
    auto resp = bidi->Recv();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->text(), std::string("echo ") + part);
  }
  // Closing the client's side gives the handler ErrEOF; it returns no error, and the client's next
  // Recv reports the end in turn.
  ASSERT_FALSE(bidi->CloseSend());
  auto end = bidi->Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF));
}

// A response whose string field holds bytes that are no UTF-8 fails the call
// with Internal on the server, unary or streamed, instead of reaching the
// client for its decoder to refuse.
// A client stream's answer comes with the call's end: a handler that fails
// after answering fails the call, and one that lingers has returned when
// the caller gets the answer.
TEST(RPCTest, ClientStreamAnswerWaitsForTheStatus) {
  TestServer server({});
  rpctest::TestServiceClient client(server.Dial());

  auto failing = client.ClientStream(Context());
  ASSERT_TRUE(failing);
  ASSERT_FALSE(failing->Send(Req("fail after the answer")));
  // The handler has already sent its answer when it fails, yet the caller must get DataLoss and
  // not that answer.
  auto failed = failing->CloseAndRecv();
  ASSERT_FALSE(failed);
  EXPECT_EQ(status::Convert(failed.error()).code(), codes::DataLoss) << failed.error().Message();

  auto lingering = client.ClientStream(Context());
  ASSERT_TRUE(lingering);
  ASSERT_FALSE(lingering->Send(Req("linger after the answer")));
  auto answered = lingering->CloseAndRecv();
  ASSERT_TRUE(answered) << answered.error().Message();
  // Would be false if the answer had been handed over when it was sent, since the handler sleeps
  // 200 ms before setting it.
  EXPECT_TRUE(server.impl().lingered);
}

// Strings that must be UTF-8 are found at any depth: in map keys and
// values, in lists, through a recursive type; bytes may hold anything.
TEST(CodecTest, InvalidUTF8AtAnyDepthFailsTheEncoding) {
  using google::protobuf::Struct;
  using google::protobuf::Value;
  // Builds a Struct with "a" holding a list of one Struct, whose "b" holds the text. The string is
  // thus reached through map values, a list and the recursive Struct and Value types, beside a
  // number in "c" that needs no check.
  auto deep = [](const std::string& text) {
    Struct inner;
    (*inner.mutable_fields())["b"].set_string_value(text);
    Value listed;
    *listed.mutable_struct_value() = inner;
    Struct outer;
    *(*outer.mutable_fields())["a"].mutable_list_value()->add_values() = listed;
    (*outer.mutable_fields())["c"].set_number_value(1);
    return outer;
  };
  // The value is a bool, which leaves the key as the one string that can fail. The byte ff occurs
  // nowhere in UTF-8.
  Struct badKey;
  (*badKey.mutable_fields())["\xff"].set_bool_value(true);
  // These bytes are no UTF-8 either, but the field has type bytes, which the check leaves out.
  google::protobuf::BytesValue bytes;
  bytes.set_value("\xff\xfe");
  google::protobuf::StringValue text;
  // A whole two-byte character comes first and a lone c3 last, so a check that stopped at the
  // first good sequence would miss it.
  text.set_value("caf\xc3\xa9 \xc3");
  // The messages are held by reference; brace-initializing the array keeps the temporaries made by
  // deep alive as long as the array. In "\xc3(" the opening byte is followed by a character that
  // cannot continue it.
  const struct {
    const char* name;
    const google::protobuf::Message& msg;
    bool valid;
  } cases[] = {
      {"valid deep", deep("caf\xc3\xa9"), true},
      {"invalid deep", deep("\xc3("), false},
      {"invalid map key", badKey, false},
      {"bytes", bytes, true},
      {"cut string", text, false},
  };
  for (const auto& c : cases) {
    Result<grpc::ByteBuffer> encoded = Encode(c.msg);
    EXPECT_EQ(encoded.has_value(), c.valid) << c.name;
    if (!encoded) {
      // Message here gives the status as one text, code included; the tests that use Convert
      // compare the description alone.
      EXPECT_EQ(encoded.error().Message(),
                "rpc error: code = Internal desc = error while marshaling: string field contains invalid UTF-8")
          << c.name;
    }
  }
}

// The same encoding error must arrive as the call's status, both when there is one answer and when
// earlier messages of a stream have already been delivered.
TEST(RPCTest, ResponseWithInvalidUTF8FailsTheCall) {
  TestServer server({});
  rpctest::TestServiceClient client(server.Dial());
  const std::string want = "error while marshaling: string field contains invalid UTF-8";

  auto unary = client.Unary(Context(), Req("invalid-utf8"));
  ASSERT_FALSE(unary);
  EXPECT_EQ(status::Convert(unary.error()).code(), codes::Internal);
  EXPECT_EQ(status::Convert(unary.error()).message(), want);

  auto reader = client.ServerStream(Context(), Req("invalid-utf8"));
  ASSERT_TRUE(reader);
  // The valid message sent before the bad one still arrives; the error takes the place of the
  // second, and the third is not sent.
  auto first = reader->Recv();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->text(), "before");
  auto second = reader->Recv();
  ASSERT_FALSE(second);
  EXPECT_EQ(status::Convert(second.error()).code(), codes::Internal);
  EXPECT_EQ(status::Convert(second.error()).message(), want);
}

TEST(RPCTest, UnimplementedMethod) {
  TestServer server({});
  rpctest::TestServiceClient client(server.Dial());
  // The test service does not override this method, so the answer comes from the generated base
  // class.
  auto resp = client.NotImplemented(Context(), Req("x"));
  ASSERT_FALSE(resp);
  const status::Status st = status::Convert(resp.error());
  EXPECT_EQ(st.code(), codes::Unimplemented);
  EXPECT_EQ(st.message(), "method NotImplemented not implemented");
}

TEST(RPCTest, StatusDetailsArriveIntact) {
  TestServer server({});
  rpctest::TestServiceClient client(server.Dial());
  auto resp = client.Unary(Context(), Req("fail"));
  ASSERT_FALSE(resp);
  const status::Status st = status::Convert(resp.error());
  EXPECT_EQ(st.code(), codes::FailedPrecondition);
  // The handler's %q puts the quotes around the request's text.
  EXPECT_EQ(st.message(), "refused \"fail\"");
  const auto details = st.Details();
  // Stops the test before the access below when the detail is missing. The static_cast there
  // checks no type and relies on the handler having attached a StringValue.
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(static_cast<const google::protobuf::StringValue&>(*details[0]).value(), "why");
}

TEST(RPCTest, ClientCancellationCancelsTheHandler) {
  TestServer server({});
  rpctest::TestServiceClient client(server.Dial());
  auto [ctx, cancel] = WithCancel(Context());
  std::future<Error> handler = server.impl().block_err.get_future();
  // Cancels from a second thread because Block holds up this one. The thread joins itself at the
  // end of the scope, and the delay gives the call time to reach the handler.
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto resp = client.Block(ctx, Req("x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::Canceled);
  // The client can return on its own cancellation before the handler has noticed, so the handler's
  // end is awaited separately.
  ASSERT_EQ(handler.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(handler.get(), ErrCanceled);
}

TEST(RPCTest, StopCutsAGracefulStopShort) {
  // The service and server are built by hand here because the test needs the server itself, which
  // TestServer keeps private, to stop it.
  auto impl = std::make_shared<TestServiceImpl>();
  Server server;
  rpctest::RegisterTestServiceServer(server, impl);
  testhelper::UnixServer serving(server);
  rpctest::TestServiceClient client(serving.Dial());
  std::future<Error> handler = impl->block_err.get_future();
  // Runs on another thread, as the call does not return until the server is stopped.
  auto call = std::async(std::launch::async, [&] { return client.Block(Context(), Req("x")); });
  while (!impl->blocking) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The graceful stop waits for the blocked call...
  auto graceful = std::async(std::launch::async, [&] { server.GracefulStop(); });
  // Running into the 100 ms limit is the expected result: the graceful stop is still waiting for
  // the call.
  EXPECT_EQ(graceful.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // ...until a stop cancels it; both return.
  server.Stop();
  ASSERT_EQ(graceful.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(handler.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(handler.get(), ErrCanceled);
  EXPECT_FALSE(call.get());
}

// Answers "hold" once released (or after ten seconds, so that a failed
// test does not leave the server waiting for it).
class HoldingImpl final : public TestServiceImpl {
 public:
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    if (req.text() == "hold") {
      // Tells the test that the call is inside the handler. Both promises work once, so one object
      // can serve a single "hold".
      held.set_value();
      release.get_future().wait_for(std::chrono::seconds(10));
    }
    // Lets the base class answer, so the client gets its own text back.
    return TestServiceImpl::Unary(ctx, req);
  }
  std::promise<void> held;
  std::promise<void> release;
};

TEST(RPCTest, CallsThatEndWhileTheServerDrainsGetTheirAnswers) {
  // A draining server closes each connection as its last call ends, while
  // the client may still be writing to it (a ping after data): the answer
  // must reach the client whole before that. Each round ends a call in the
  // moment the connection closes.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Made anew in each round, because its promises cannot be used twice.
    auto impl = std::make_shared<HoldingImpl>();
    Server server;
    rpctest::RegisterTestServiceServer(server, impl);
    testhelper::UnixServer serving(server);
    // Kept in a variable of its own because the test also watches the state of the channel under
    // it.
    auto conn = serving.Dial();
    auto call =
        std::async(std::launch::async, [&] { return rpctest::TestServiceClient(conn).Unary(Context(), Req("hold")); });
    // The drain must begin with the call already in the handler; a call that arrived later could
    // be turned away.
    ASSERT_EQ(impl->held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // GracefulStop waits for the held call, which this thread has yet to release, so it runs on
    // another one.
    auto graceful = std::async(std::launch::async, [&] { server.GracefulStop(); });
    // The call ends once the client has heard that the server is going away.
    EXPECT_TRUE(conn->channel()->WaitForStateChange(GRPC_CHANNEL_READY,
                                                    std::chrono::system_clock::now() + std::chrono::seconds(10)));
    impl->release.set_value();
    auto resp = call.get();
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->text(), "hold");
    // The server must finish draining once its last call has been answered.
    ASSERT_EQ(graceful.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

TEST(RPCTest, EveryClientConnHasConnectionsOfItsOwn) {
  // Calls answer with the connection they arrived on.
  ServerOptions opts;
  opts.unary_interceptors.push_back([](const Context& ctx, const google::protobuf::Message& req, const MethodInfo&,
                                       const UnaryHandler& next) -> Result<MessagePtr> {
    // The peer address becomes the suffix of the answer, "x+" and the address, which lets the
    // client compare the two connections.
    return next(WithValue(ctx, kSeenKey, PeerFromContext(ctx)->address), req);
  });
  TestServer server(std::move(opts));
  auto first = server.Dial();
  auto second = server.Dial();
  auto a = rpctest::TestServiceClient(first).Unary(Context(), Req("x"));
  auto b = rpctest::TestServiceClient(second).Unary(Context(), Req("x"));
  ASSERT_TRUE(a && b);
  // Equal texts would mean that both clients were served over one shared connection.
  EXPECT_NE(a->text(), b->text());
}

TEST(RPCTest, DeadlineCancelsTheHandler) {
  TestServer server({});
  rpctest::TestServiceClient client(server.Dial());
  // The handler waits until its context ends, so these 200 ms decide when the client returns.
  auto [ctx, cancel] = WithTimeout(Context(), 200 * kMillisecond);
  std::future<Error> handler = server.impl().block_err.get_future();
  auto resp = client.Block(ctx, Req("x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::DeadlineExceeded);
  ASSERT_EQ(handler.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The server's own deadline comes a little after the client's: which of
  // them ends the handler first, the deadline or the client giving up, is a
  // race.
  const Error err = handler.get();
  EXPECT_TRUE(err == ErrDeadlineExceeded || err == ErrCanceled) << err.Message();
  cancel();
}

// Covers interceptors that refuse a call, pass a changed context on, run in a set order, and read
// a stream's messages before its handler does.
TEST(RPCTest, InterceptorsRefuseAndChangeCalls) {
  std::vector<std::string> order;
  std::mutex mu;
  ServerOptions opts;
  // Refuses calls without the right metadata; passes a metadata value on in
  // the context.
  opts.unary_interceptors.push_back([&](const Context& ctx, const google::protobuf::Message& req,
                                        const MethodInfo& info, const UnaryHandler& next) -> Result<MessagePtr> {
    {
      // Interceptors run on the server's threads, so the list they write is locked.
      std::lock_guard lock(mu);
      order.push_back("outer " + info.full_method);
    }
    const metadata::MD* md = metadata::FromIncomingContext(ctx);
    // Metadata may be missing altogether, so the pointer is tested first. Returning here without
    // calling next keeps both the inner interceptor and the handler from running.
    if (md == nullptr || md->GetFirst("x-token") != "secret") {
      return std::unexpected(status::Errorf(codes::PermissionDenied, "no token"));
    }
    // Calls next with the extended context and not with ctx, or the handler would not find the
    // token.
    return next(WithValue(ctx, kSeenKey, md->GetFirst("x-token")), req);
  });
  // Added second and so run inside the first: it sees a call only when the outer interceptor calls
  // next.
  opts.unary_interceptors.push_back([&](const Context& ctx, const google::protobuf::Message& req,
                                        const MethodInfo& info, const UnaryHandler& next) {
    {
      std::lock_guard lock(mu);
      order.push_back("inner");
    }
    return next(ctx, req);
  });
  // Looks at the first request of a stream and replays it to the handler.
  opts.stream_interceptors.push_back([](ServerStream& stream, const MethodInfo& info, const StreamHandler& next) {
    auto first = std::make_unique<Request>();
    // This takes the message off the stream. Passing the bare stream on would cost the handler its
    // first request, so the replay gives it back.
    if (Error err = stream.RecvMsg(*first)) return err;
    if (first->text() == "forbidden") return status::Errorf(codes::PermissionDenied, "first message refused");
    ReplayServerStream replay(stream, std::move(first));
    return next(replay);
  });
  TestServer server(std::move(opts));
  rpctest::TestServiceClient client(server.Dial());

  auto refused = client.Unary(Context(), Req("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(status::Code(refused.error()), codes::PermissionDenied);
  // The refused call did not reach the handler, whose counter goes up at its very start.
  EXPECT_EQ(server.impl().calls.load(), 0);

  const Context ctx = metadata::AppendToOutgoingContext(Context(), {"x-token", "secret"});
  auto allowed = client.Unary(ctx, Req("x"));
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(allowed->text(), "x+secret");
  // The refused call left one "outer" line, and the allowed one left "outer" and then "inner".
  EXPECT_THAT(order, ElementsAre("outer /ostrel.rpctest.TestService/Unary", "outer /ostrel.rpctest.TestService/Unary",
                                 "inner"));

  // No token is sent here: the interceptors that demand one are unary, and a client stream passes
  // through the stream interceptor alone.
  auto writer = client.ClientStream(Context());
  ASSERT_TRUE(writer);
  for (const char* part : {"first", "second"}) ASSERT_FALSE(writer->Send(Req(part)));
  auto joined = writer->CloseAndRecv();
  ASSERT_TRUE(joined) << joined.error().Message();
  // The handler joins all it receives, so the text shows that the first message was replayed once
  // and ahead of the second.
  EXPECT_EQ(joined->text(), "firstsecond");

  auto forbidden = client.ClientStream(Context());
  ASSERT_TRUE(forbidden);
  (void)forbidden->Send(Req("forbidden"));
  // The refusal is read from the end of the call, and the result of the send before it is ignored.
  auto resp = forbidden->CloseAndRecv();
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::PermissionDenied);
}

// An interceptor can wrap next in a try block and turn a handler's exception into a status of its
// choice.
TEST(RPCTest, CrashGuardAnswersInternal) {
  ServerOptions opts;
  opts.unary_interceptors.push_back([](const Context& ctx, const google::protobuf::Message& req,
                                       const MethodInfo& info, const UnaryHandler& next) -> Result<MessagePtr> {
    try {
      return next(ctx, req);
    } catch (const std::exception& e) {
      // The handler's runtime_error "boom" becomes Internal with the message "panic: boom".
      return std::unexpected(status::Errorf(codes::Internal, "panic: %v", e.what()));
    }
  });
  TestServer server(std::move(opts));
  rpctest::TestServiceClient client(server.Dial());
  auto resp = client.Unary(Context(), Req("throw"));
  ASSERT_FALSE(resp);
  const status::Status st = status::Convert(resp.error());
  EXPECT_EQ(st.code(), codes::Internal);
  EXPECT_EQ(st.message(), "panic: boom");
  // The server keeps serving.
  EXPECT_TRUE(client.Unary(Context(), Req("ok")));
}

TEST(RPCTest, ClientInterceptorsSeeEveryCall) {
  TestServer server({});
  DialOptions opts;
  // The interceptors hold references to these counters, which are declared before the client and
  // so outlive it.
  std::atomic<int> unary{0}, streams{0};
  opts.unary_interceptors.push_back([&](const Context& ctx, std::string_view method,
                                        const google::protobuf::Message& req, google::protobuf::Message& reply,
                                        const UnaryInvoker& invoker) {
    ++unary;
    // The call is made by the invoker; an interceptor that returned without it would keep the call
    // from the server.
    return invoker(metadata::AppendToOutgoingContext(ctx, {"x-token", "from-interceptor"}), method, req, reply);
  });
  opts.stream_interceptors.push_back([&](const Context& ctx, const StreamDesc& desc, std::string_view method,
                                         const Streamer& streamer) {
    ++streams;
    return streamer(ctx, desc, method);
  });
  rpctest::TestServiceClient client(server.Dial(std::move(opts)));
  EXPECT_TRUE(client.Unary(Context(), Req("a")));
  auto reader = client.ServerStream(Context(), Req("b", 1));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->Recv());
  // Each interceptor counted one of the two calls, so a call goes through the chain of its own
  // kind and not through both.
  EXPECT_EQ(unary.load(), 1);
  EXPECT_EQ(streams.load(), 1);
}

// Records what it hears, by method.
class RecordingStats final : public StatsHandler {
 public:
  Context TagRPC(const Context& ctx, const MethodInfo& info) override {
    // The context returned here replaces the call's own, which is how the tag reaches interceptors
    // and handler. The value is made a std::string to match the key's type.
    return WithValue(ctx, kSeenKey, std::string("tagged"));
  }
  void HandleRPC(const Context& ctx, const RPCStats& stats) override {
    // The server may report from several threads, and the test reads the maps while the server is
    // still up.
    std::lock_guard lock(mu);
    const std::string method = MethodFromContext(ctx);
    // Other kinds of event are ignored. Lengths are appended, so each list keeps the order in
    // which messages were reported.
    switch (stats.kind) {
      case RPCStats::Kind::kInPayload:
        in[method].push_back(stats.length);
        break;
      case RPCStats::Kind::kOutPayload:
        out[method].push_back(stats.length);
        break;
      case RPCStats::Kind::kEnd:
        // A call that ended well carries no error and is noted as "OK".
        ends[method].push_back(stats.error ? stats.error.Message() : "OK");
        break;
    }
  }

  std::mutex mu;
  std::map<std::string, std::vector<size_t>> in, out;
  std::map<std::string, std::vector<std::string>> ends;
};

TEST(RPCTest, StatsHandlersSeeTheWholeCall) {
  auto stats = std::make_shared<RecordingStats>();
  ServerOptions opts;
  opts.stats_handlers.push_back(stats);
  std::string seen_by_interceptor;
  opts.unary_interceptors.push_back([&](const Context& ctx, const google::protobuf::Message& req,
                                        const MethodInfo& info, const UnaryHandler& next) {
    // Read without a null check, since TagRPC above stores a value for every call.
    seen_by_interceptor = *ctx.Value(kSeenKey);
    return next(ctx, req);
  });
  TestServer server(std::move(opts));
  rpctest::TestServiceClient client(server.Dial());

  // The tag reaches the interceptors and the handler.
  auto resp = client.Unary(Context(), Req("hello"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->text(), "hello+tagged");
  EXPECT_EQ(seen_by_interceptor, "tagged");
  EXPECT_FALSE(client.Unary(Context(), Req("fail")));

  auto reader = client.ServerStream(Context(), Req("r", 3));
  ASSERT_TRUE(reader);
  // Reads to the end of the stream, so that all three answers have been sent before the sizes are
  // compared.
  while (reader->Recv()) {
  }

  // The answers "r0", "r1" and "r2" encode to the same size, so one sample stands for all three.
  // The stream handler does not add the tag to its text.
  Response r0;
  r0.set_text("r0");
  std::lock_guard lock(stats->mu);
  const std::string unary = "/ostrel.rpctest.TestService/Unary";
  const std::string stream = "/ostrel.rpctest.TestService/ServerStream";
  // Both unary requests are counted, "hello" and "fail", but just one answer below: the refused
  // call sent a status and no message.
  EXPECT_THAT(stats->in[unary], ElementsAre(Req("hello").ByteSizeLong(), Req("fail").ByteSizeLong()));
  EXPECT_THAT(stats->out[unary], ElementsAre(resp->ByteSizeLong()));
  EXPECT_THAT(stats->ends[unary], ElementsAre("OK", "refused \"fail\""));
  EXPECT_THAT(stats->in[stream], ElementsAre(Req("r", 3).ByteSizeLong()));
  EXPECT_THAT(stats->out[stream], ElementsAre(r0.ByteSizeLong(), r0.ByteSizeLong(), r0.ByteSizeLong()));
  EXPECT_THAT(stats->ends[stream], ElementsAre("OK"));
}

// Runs the same call with and without an authentication rule in the service; MethodInfo carries
// the rule to the interceptor.
TEST(RPCTest, InterceptorsFindTheServicesOwnAuthenticationRule) {
  for (bool own_rule : {false, true}) {
    SCOPED_TRACE(own_rule);
    ServerOptions opts;
    opts.unary_interceptors.push_back([](const Context& ctx, const google::protobuf::Message& req,
                                         const MethodInfo& info, const UnaryHandler& next) -> Result<MessagePtr> {
      // Null when the service brings no rule of its own, and the call then goes on with its
      // context unchanged.
      if (info.auth_override == nullptr) return next(ctx, req);
      auto overridden = info.auth_override->AuthFuncOverride(ctx, info.full_method);
      if (!overridden) return std::unexpected(overridden.error());
      // The rule's context must be the one passed on, since it holds what the rule stored.
      return next(*overridden, req);
    });
    TestServer server(std::move(opts), own_rule ? std::make_shared<SelfAuthenticatingImpl>()
                                                : std::make_shared<TestServiceImpl>());
    rpctest::TestServiceClient client(server.Dial());
    auto resp = client.Unary(Context(), Req("x"));
    ASSERT_TRUE(resp);
    // With the rule, the suffix holds "self:" and the full method name; without it nothing was
    // stored and the text comes back bare.
    EXPECT_EQ(resp->text(), own_rule ? "x+self:/ostrel.rpctest.TestService/Unary" : "x");
  }
}

// Credentials that give the same token for each call, or fail each time when made with an error.
class StaticCredentials final : public PerRPCCredentials {
 public:
  explicit StaticCredentials(Error err = Error()) : err_(std::move(err)) {}
  Result<metadata::MD> GetRequestMetadata(const Context&) const override {
    if (err_) return std::unexpected(err_);
    return metadata::MD::Pairs({"x-token", "from-credentials"});
  }
  // Says that the token may travel over a connection without transport security.
  bool RequireTransportSecurity() const override { return false; }

 private:
  Error err_;
};

TEST(RPCTest, PerRPCCredentialsAddMetadataToEveryCall) {
  std::vector<std::string> tokens;
  std::mutex mu;
  ServerOptions opts;
  opts.unary_interceptors.push_back([&](const Context& ctx, const google::protobuf::Message& req,
                                        const MethodInfo& info, const UnaryHandler& next) {
    // Held until next returns, so calls through these two interceptors run one after another; the
    // test makes them in sequence anyway.
    std::lock_guard lock(mu);
    tokens.push_back(metadata::FromIncomingContext(ctx)->GetFirst("x-token"));
    return next(ctx, req);
  });
  opts.stream_interceptors.push_back([&](ServerStream& stream, const MethodInfo& info, const StreamHandler& next) {
    std::lock_guard lock(mu);
    // A stream interceptor is given no context of its own and takes the metadata from the
    // stream's.
    tokens.push_back(metadata::FromIncomingContext(stream.context())->GetFirst("x-token"));
    return next(stream);
  });
  TestServer server(std::move(opts));

  DialOptions dial;
  dial.per_rpc_credentials.push_back(std::make_shared<StaticCredentials>());
  rpctest::TestServiceClient client(server.Dial(std::move(dial)));
  EXPECT_TRUE(client.Unary(Context(), Req("a")));
  auto reader = client.ServerStream(Context(), Req("b", 1));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->Recv());
  // One entry from the unary call and one from the stream, though the test itself set no metadata.
  EXPECT_THAT(tokens, ElementsAre("from-credentials", "from-credentials"));

  DialOptions failing;
  // When the credentials fail, the call fails with Unauthenticated, and their error follows the
  // prefix "per-RPC credentials: ".
  failing.per_rpc_credentials.push_back(std::make_shared<StaticCredentials>(NewError("no key")));
  rpctest::TestServiceClient refused(server.Dial(std::move(failing)));
  auto resp = refused.Unary(Context(), Req("a"));
  ASSERT_FALSE(resp);
  const status::Status st = status::Convert(resp.error());
  EXPECT_EQ(st.code(), codes::Unauthenticated);
  EXPECT_EQ(st.message(), "per-RPC credentials: no key");
}

// Connect waits for the server within its context: at once when it is
// there, until it appears when it comes late, and no longer than the
// context when it never does.
TEST(RPCTest, ConnectWaitsForTheServerWithinItsContext) {
  TestServer present({});
  // Connect returns an Error, so false means connected. WithTimeout gives a context and its cancel
  // function, of which the context is used here.
  EXPECT_FALSE(present.Dial()->Connect(WithTimeout(Context::Background(), kSecond * 10).first));

  testhelper::TempDir dir;
  const std::string path = dir.Join("late.sock");
  // Nothing listens at this path yet; Dial succeeds all the same, because waiting for the server
  // is left to Connect.
  auto conn = ClientConn::Dial("unix:" + path);
  ASSERT_TRUE(conn) << conn.error().Message();
  const TimePoint begin = Clock::now();
  EXPECT_EQ((*conn)->Connect(WithTimeout(Context::Background(), kMillisecond * 300).first), ErrDeadlineExceeded);
  // The limit is far above the 300 ms timeout, so a slow machine does not fail the test but a
  // Connect that ignores its context does.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));

  Server server;
  rpctest::RegisterTestServiceServer(server, std::make_shared<TestServiceImpl>());
  // Started without an address: the thread below opens the socket, accepts one connection and
  // passes it to ServeConn.
  ASSERT_FALSE(server.Start());
  std::jthread serve([&] {
    // The delay makes Connect begin its wait before the socket exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto listener = net::Listen("unix", path);
    // An ASSERT inside the lambda leaves the lambda and not the test, which would then fail at the
    // Connect below.
    ASSERT_TRUE(listener) << listener.error().Message();
    auto fd = (*listener)->Accept();
    ASSERT_TRUE(fd) << fd.error().Message();
    // Release gives up the descriptor, so that fd does not close it when the lambda ends while the
    // server is using it.
    server.ServeConn(fd->Release());
  });
  EXPECT_FALSE((*conn)->Connect(WithTimeout(Context::Background(), kSecond * 30).first));
  rpctest::TestServiceClient client(*conn);
  auto resp = client.Unary(Context(), Req("late"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "late");
  // Joined before the stop, so that the connection is not handed to a server that is already
  // shutting down.
  serve.join();
  server.Stop();
}

}  // namespace
}  // namespace ostrel::rpc

namespace ostrel::rpc {
namespace {

// Calls of methods no service registered reach the fallback handler
// through the stats handlers and the stream interceptors.
TEST(RPCTest, FallbackServesUnregisteredMethods) {
  auto stats = std::make_shared<RecordingStats>();
  ServerOptions opts;
  opts.stats_handlers.push_back(stats);
  std::mutex mu;
  std::vector<std::string> intercepted;
  opts.stream_interceptors.push_back([&](ServerStream& stream, const MethodInfo& info, const StreamHandler& next) {
    {
      std::lock_guard lock(mu);
      // The server knows no description of these methods, so it takes each of them as streaming
      // both ways, even a unary one.
      intercepted.push_back(info.full_method + (info.client_stream && info.server_stream ? " bidi" : ""));
    }
    return next(stream);
  });
  // Declared before the server, like the other variables the callbacks refer to, so that it
  // outlives the threads that use it.
  std::promise<Error> cancelled;
  opts.unknown_service_handler = [&](ServerStream& stream) -> Error {
    const std::string method = MethodFromContext(stream.context());
    if (method.ends_with("/Block")) {
      // Stands in for the service's blocking method: it waits for the client's cancellation and
      // reports the reason before returning it.
      stream.context().Wait();
      cancelled.set_value(stream.context().Err());
      return stream.context().Err();
    }
    if (Error err = stream.SetHeader(metadata::MD::Pairs({"x-fallback", "yes"}))) return err;
    for (;;) {
      Request req;
      Error err = stream.RecvMsg(req);
      // Ends the call with OK once the client has closed its side; a unary client does so after
      // its one request.
      if (Is(err, ErrEOF)) return Error();
      if (err) return err;
      if (req.text() == "fail") return structerr::NewFailedPrecondition("refused %q", req.text());
      // Ends the call while the client may still send.
      if (req.text() == "stop") return Error();
      Response resp;
      resp.set_text(method + ":" + req.text());
      if (Error err = stream.SendMsg(resp)) return err;
    }
  };
  Server server(std::move(opts));
  testhelper::UnixServer serving(server);
  rpctest::TestServiceClient client(serving.Dial());
  const std::string unary = "/ostrel.rpctest.TestService/Unary";

  // No service is registered, yet the generated client works as usual: its one request and one
  // answer fit the fallback's read and write loop.
  auto resp = client.Unary(Context(), Req("hello"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), unary + ":hello");
  auto failed = client.Unary(Context(), Req("fail"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(status::Convert(failed.error()).code(), codes::FailedPrecondition);

  auto bidi = client.Bidi(Context());
  ASSERT_TRUE(bidi);
  ASSERT_FALSE(bidi->Send(Req("a")));
  auto a = bidi->Recv();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->text(), "/ostrel.rpctest.TestService/Bidi:a");
  // The client has not closed its side, so the call must end by the handler's return alone.
  ASSERT_FALSE(bidi->Send(Req("stop")));
  // ErrEOF stands for an OK status, so the early end does not look like a failure to the client.
  EXPECT_TRUE(Is(bidi->Recv().error(), ErrEOF));

  auto [ctx, cancel] = WithCancel(Context());
  std::future<Error> handler = cancelled.get_future();
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // Checks the client's side of the cancellation; the future below gives the handler's side.
  EXPECT_EQ(status::Code(client.Block(ctx, Req("x")).error()), codes::Canceled);
  ASSERT_EQ(handler.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(handler.get(), ErrCanceled);

  {
    std::lock_guard lock(mu);
    // One entry for each of the four calls in the order made; the second is the refused one, as
    // the interceptor runs before the handler decides.
    EXPECT_THAT(intercepted, ElementsAre(unary + " bidi", unary + " bidi", "/ostrel.rpctest.TestService/Bidi bidi",
                                         "/ostrel.rpctest.TestService/Block bidi"));
  }
  std::lock_guard lock(stats->mu);
  // The sizes match those of a registered method: two requests came in, and one answer went out
  // because the second call was refused.
  EXPECT_THAT(stats->in[unary], ElementsAre(Req("hello").ByteSizeLong(), Req("fail").ByteSizeLong()));
  EXPECT_THAT(stats->out[unary], ElementsAre(resp->ByteSizeLong()));
  EXPECT_THAT(stats->ends[unary], ElementsAre("OK", "refused \"fail\""));
}

}  // namespace
}  // namespace ostrel::rpc
