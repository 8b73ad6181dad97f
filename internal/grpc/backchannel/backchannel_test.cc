#include "internal/grpc/backchannel/backchannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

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

  std::unique_ptr<ClientConnection> Dial(const std::string& name) {
    ClientHandshaker handshaker(log::Logger(), [name]() -> Result<CallbackServer> {
      auto server = std::make_shared<rpc::Server>();
      rpctest::RegisterTestServiceServer(*server, std::make_shared<Callback>(name));
      if (Error err = server->Start()) return std::unexpected(err);
      return CallbackServer{server, {}};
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

TEST_P(BackchannelTest, PlainConnectionsHaveNoSession) {
  auto conn = rpc::ClientConn::Dial("tcp://" + listener_->Addr());
  ASSERT_TRUE(conn);
  auto resp = rpctest::TestServiceClient(*conn).Unary(Context(), Req("x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Convert(resp.error()).message(), "non-multiplexed connection");
}

INSTANTIATE_TEST_SUITE_P(Profiles, BackchannelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Alternative" : "Standard"; });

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
