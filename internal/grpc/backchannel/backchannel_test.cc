#include "internal/grpc/backchannel/backchannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "rpctest.ostrel.h"

namespace ostrel::backchannel {
namespace {

using rpctest::Request;
using rpctest::Response;

Request Req(const std::string& text) {
  Request r;
  r.set_text(text);
  return r;
}

// The client's callback service: echoes with a mark.
class Callback final : public rpctest::TestServiceServer {
 public:
  explicit Callback(std::string name) : name_(std::move(name)) {}
  Result<Response> Unary(const Context&, const Request& req) override {
    Response resp;
    resp.set_text(name_ + ":" + req.text());
    return resp;
  }

 private:
  std::string name_;
};

// The server: answers with its caller's peer ID and what the caller's
// callback service says.
class Server final : public rpctest::TestServiceServer {
 public:
  explicit Server(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    auto id = GetPeerID(ctx);
    if (!id) return std::unexpected(status::Errorf(codes::FailedPrecondition, "%s", id.error().Message()));
    if (req.text() == "no callback") return Response();
    if (req.text() == "open a stream") {
      // Reports the log fields that opening a stream adds to the context.
      auto mux = GetMuxSession(ctx);
      if (!mux) return std::unexpected(mux.error());
      const Context logged = log::Logger().ToContext(ctx);
      auto stream = (*mux)->Open(logged);
      if (!stream) return std::unexpected(stream.error());
      (void)stream->Close();
      Response resp;
      const log::Logger logger = log::FromContext(logged);
      for (const auto& [k, v] : logger.Data()) resp.set_text(resp.text() + k + "=" + Sprintf("%v", v));
      return resp;
    }
    auto conn = registry_->Backchannel(*id);
    if (!conn) return std::unexpected(conn.error());
    auto called = rpctest::TestServiceClient(*conn).Unary(ctx, req);
    if (!called) return std::unexpected(called.error());
    Response resp;
    resp.set_text(Sprintf("peer %d, %s", *id, called->text()));
    return resp;
  }

 private:
  std::shared_ptr<Registry> registry_;
};

class BackchannelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<Registry>();
    rpctest::RegisterTestServiceServer(server_, std::make_shared<Server>(registry_));
    ASSERT_FALSE(server_.Start());
    mux_.Register(std::make_shared<ServerHandshaker>(log::Logger(), registry_, rpc::DialOptions{}, GetParam()));
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    serve_ = std::async(std::launch::async, [this] { return listenmux::Serve(*listener_, mux_, server_); });
  }
  void TearDown() override {
    listener_->Close();
    serve_.wait();
    server_.Stop();
  }

  // A callback server answering as name; `handshakers` may take streams
  // by their first bytes before the RPC server sees them.
  std::unique_ptr<ClientConnection> Dial(const std::string& name,
                                         std::map<std::string, StreamHandshaker, std::less<>> handshakers = {},
                                         std::shared_ptr<rpc::Server> server = nullptr) {
    ClientHandshaker handshaker(log::Logger(), [name, handshakers, server]() -> Result<CallbackServer> {
      auto callback = server;
      if (!callback) {
        callback = std::make_shared<rpc::Server>();
        rpctest::RegisterTestServiceServer(*callback, std::make_shared<Callback>(name));
        if (Error err = callback->Start()) return std::unexpected(err);
      }
      return CallbackServer{callback, handshakers};
    }, DefaultConfiguration());
    auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
    auto conn = handshaker.Dial(ctx, "tcp://" + listener_->Addr());
    cancel();
    EXPECT_TRUE(conn) << conn.error().Message();
    return std::move(*conn);
  }

  std::shared_ptr<Registry> registry_;
  rpc::Server server_;
  listenmux::Mux mux_{listenmux::InsecureCredentials()};
  std::unique_ptr<net::Listener> listener_;
  std::future<Error> serve_;
};

TEST_P(BackchannelTest, ServerCallsBackOverTheSameConnection) {
  // The server's handshake ends after the client's: a first call makes sure
  // the first session is registered before the second one starts.
  auto first = Dial("first");
  rpctest::TestServiceClient c1(first->conn());
  auto r1 = c1.Unary(Context(), Req("x"));
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->text(), "peer 1, first:x");
  auto second = Dial("second");
  rpctest::TestServiceClient c2(second->conn());
  auto r2 = c2.Unary(Context(), Req("y"));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->text(), "peer 2, second:y");

  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(first->Close());  // once
  // The server forgets the peer once the session has gone.
  Error gone;
  for (int i = 0; i < 500; ++i) {
    auto conn = registry_->Backchannel(1);
    if (!conn) {
      gone = conn.error();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gone.Message(), "no backchannel for peer 1");
  EXPECT_TRUE(c2.Unary(Context(), Req("z")));
}

// The dial-back connection opens its stream when the server first calls
// back, opens a new one after that stream died, and goes with the session.
TEST_P(BackchannelTest, DialBackIsLazyRedialsAndClosesWithTheSession) {
  auto callback = std::make_shared<rpc::Server>();
  rpctest::RegisterTestServiceServer(*callback, std::make_shared<Callback>("client"));
  ASSERT_FALSE(callback->Start());
  // Dial-back streams reach the callback server through this handshaker (by
  // the first bytes of the RPC preface), which keeps a way to kill each.
  std::mutex mu;
  std::vector<int> dial_backs;
  constexpr char kPreface[] = "PRI * HTTP/";
  auto take = [&](yamux::Stream stream) -> Error {
    auto fd = Bridge(std::move(stream), kPreface);
    if (!fd) return fd.error();
    std::lock_guard lock(mu);
    dial_backs.push_back(::dup(fd->get()));
    callback->ServeConn(fd->Release());
    return Error();
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return dial_backs.size();
  };
  auto conn = Dial("client", {{kPreface, take}}, callback);
  rpctest::TestServiceClient client(conn->conn());

  ASSERT_TRUE(client.Unary(Context(), Req("no callback")));
  EXPECT_EQ(count(), 0u) << "nothing dialled back before the first callback";
  auto first = client.Unary(Context(), Req("a"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->text(), "peer 1, client:a");
  ASSERT_EQ(count(), 1u);

  {
    std::lock_guard lock(mu);
    ::shutdown(dial_backs[0], SHUT_RDWR);
  }
  Result<Response> again = std::unexpected(Error());
  for (int i = 0; i < 200 && !again; ++i) {
    again = client.Unary(Context(), Req("b"));
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->text(), "peer 1, client:b");
  EXPECT_EQ(count(), 2u);

  auto dial_back = registry_->Backchannel(1);
  ASSERT_TRUE(dial_back);
  EXPECT_FALSE(conn->Close());
  Error closed;
  for (int i = 0; i < 500 && !closed; ++i) {
    auto call = rpctest::TestServiceClient(*dial_back).Unary(Context(), Req("c"));
    if (!call) closed = call.error();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status::Code(closed), codes::Unavailable) << closed.Message();
  std::lock_guard lock(mu);
  for (int fd : dial_backs) ::close(fd);
}

TEST_P(BackchannelTest, StreamsOfTheAlternativeSessionNameItInTheLog) {
  auto conn = Dial("client");
  auto resp = rpctest::TestServiceClient(conn->conn()).Unary(Context(), Req("open a stream"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), GetParam() ? "yaumux_library=alternative" : "");
}

// The context's deadline bounds the handshake only: the connection keeps
// no deadline after it. Closing twice, from two threads, gives both the
// result of the one close.
TEST_P(BackchannelTest, DeadlineForTheHandshakeOnlyAndCloseOnce) {
  auto fd = net::Dial("tcp", listener_->Addr());
  ASSERT_TRUE(fd);
  const int probe = ::dup(fd->get());
  ClientHandshaker handshaker(log::Logger(), []() -> Result<CallbackServer> { return CallbackServer{}; },
                              DefaultConfiguration());
  auto [ctx, cancel] = WithTimeout(Context(), 100 * kSecond);
  auto conn = handshaker.Handshake(ctx, std::move(*fd));
  cancel();
  ASSERT_TRUE(conn) << conn.error().Message();
  // Reads wait without limit; writes carry only the session's own write
  // timeout (10 seconds), not what was left of the handshake's 100.
  auto timeout = [&](int opt) {
    timeval tv{-1, -1};
    socklen_t len = sizeof tv;
    EXPECT_EQ(::getsockopt(probe, SOL_SOCKET, opt, &tv, &len), 0);
    return tv;
  };
  EXPECT_EQ(timeout(SO_RCVTIMEO).tv_sec, 0);
  EXPECT_EQ(timeout(SO_RCVTIMEO).tv_usec, 0);
  EXPECT_LE(timeout(SO_SNDTIMEO).tv_sec, 10);
  ::close(probe);

  std::vector<Error> results(2, NewError("not closed"));
  {
    std::jthread a([&] { results[0] = (*conn)->Close(); });
    std::jthread b([&] { results[1] = (*conn)->Close(); });
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_FALSE(results[0]) << results[0].Message();
}

TEST_P(BackchannelTest, PlainConnectionsHaveNoSession) {
  auto conn = rpc::ClientConn::Dial("tcp://" + listener_->Addr());
  ASSERT_TRUE(conn);
  auto resp = rpctest::TestServiceClient(*conn).Unary(Context(), Req("x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Convert(resp.error()).message(), "non-multiplexed connection");
}

INSTANTIATE_TEST_SUITE_P(Profiles, BackchannelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Alternative" : "Standard"; });

// The handshaker's end ends its sessions and waits for their bridges, also
// while the client and the RPC server keep their sides open: the session
// is over and its dial-back connection gone once the handshaker is.
TEST(ServerHandshakerTest, SessionsEndWithTheHandshaker) {
  auto registry = std::make_shared<Registry>();
  auto handshaker = std::make_unique<ServerHandshaker>(log::Logger(), registry, rpc::DialOptions{});
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto client = yamux::Session::Client(pair[0], yamux::Config());
  ASSERT_TRUE(client);
  auto first = (*client)->OpenStream();
  ASSERT_TRUE(first);
  listenmux::ServerConn accepted;
  accepted.fd = net::Fd(pair[1]);
  auto served = handshaker->Handshake(std::move(accepted));
  ASSERT_TRUE(served) << served.error().Message();
  ASSERT_TRUE(registry->Backchannel(1));

  handshaker.reset();
  EXPECT_FALSE(registry->Backchannel(1));
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  auto next = (*client)->AcceptStream(ctx);
  cancel();
  ASSERT_FALSE(next);
  EXPECT_TRUE((*client)->IsClosed()) << next.error().Message();
}

TEST(RegistryTest, IDs) {
  Registry registry;
  EXPECT_EQ(registry.RegisterBackchannel(nullptr), 1u);
  EXPECT_EQ(registry.RegisterBackchannel(nullptr), 2u);
  registry.RemoveBackchannel(1);
  registry.RemoveBackchannel(7);
  EXPECT_EQ(registry.Backchannel(1).error().Message(), "no backchannel for peer 1");
  EXPECT_EQ(registry.RegisterBackchannel(nullptr), 3u);
  EXPECT_EQ(GetPeerID(Context()).error().Message(), "no peer info in context");
}

}  // namespace
}  // namespace ostrel::backchannel
