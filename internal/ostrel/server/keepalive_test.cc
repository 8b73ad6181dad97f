// An idle client connection to a server of the factory: the client pings
// every 20 seconds of silence, also without calls, and the server must
// permit it rather than send it away ("too_many_pings").
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/os.h"
#include "internal/grpc/client/dial.h"
#include "internal/ostrel/server/server_factory.h"
#include "rpctest.ostrel.h"

namespace ostrel::server {
namespace {

class Echo final : public rpctest::TestServiceServer {
 public:
  Result<rpctest::Response> Unary(const Context&, const rpctest::Request& req) override {
    rpctest::Response resp;
    resp.set_text(req.text());
    return resp;
  }
};

// Counts the connections it accepts.
class CountingListener final : public net::Listener {
 public:
  CountingListener(std::unique_ptr<net::Listener> inner, std::atomic<int>& accepted)
      : inner_(std::move(inner)), accepted_(accepted) {}
  Result<net::Fd> Accept() override {
    auto fd = inner_->Accept();
    if (fd) ++accepted_;
    return fd;
  }
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  std::string Network() const override { return inner_->Network(); }
  int fd() const override { return inner_->fd(); }

 private:
  std::unique_ptr<net::Listener> inner_;
  std::atomic<int>& accepted_;
};

// A server of the factory on a Unix socket, with a client connection to it.
struct Idle {
  std::shared_ptr<Server> server;
  std::atomic<int> accepted = 0;
  std::future<Error> served;
  std::shared_ptr<rpc::ClientConn> conn;

  std::string Call() {
    rpctest::Request req;
    req.set_text("ping");
    auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
    auto resp = rpctest::NewTestServiceClient(conn).Unary(ctx, req);
    return resp ? resp->text() : resp.error().Message();
  }
};

TEST(KeepaliveTest, AnIdleClientIsNotSentAway) {
  const std::string dir = *os::MkdirTemp("", "server-keepalive-*");
  auto factory = NewOstrelServerFactory(config::Cfg(), log::Logger(), std::make_shared<backchannel::Registry>(),
                                        nullptr, {}, {}, nullptr, nullptr);
  Idle external, internal;
  for (Idle* idle : {&external, &internal}) {
    auto server = idle == &external ? factory->CreateExternal(false) : factory->CreateInternal();
    ASSERT_TRUE(server);
    idle->server = *server;
    rpctest::RegisterTestServiceServer(*idle->server, std::make_shared<Echo>());
    const std::string socket = dir + (idle == &external ? "/external.sock" : "/internal.sock");
    auto listener = net::Listen("unix", socket);
    ASSERT_TRUE(listener);
    idle->served = std::async(std::launch::async, [idle, l = std::move(*listener)]() mutable {
      return idle->server->Serve(std::make_unique<CountingListener>(std::move(l), idle->accepted));
    });
    auto conn = client::New(Context(), "unix:" + socket);
    ASSERT_TRUE(conn) << conn.error().Message();
    idle->conn = *conn;
    EXPECT_EQ(idle->Call(), "ping");
  }
  // Three ping intervals without a call: a server that allowed fewer pings
  // would have sent the clients away by now.
  std::this_thread::sleep_for(std::chrono::seconds(65));
  for (Idle* idle : {&external, &internal}) {
    SCOPED_TRACE(idle == &external ? "external" : "internal");
    EXPECT_EQ(idle->Call(), "ping");
    EXPECT_EQ(idle->accepted, 1) << "the connection was replaced (too many pings?)";
  }
  factory->Stop();
  (void)os::RemoveAll(dir);
}

}  // namespace
}  // namespace ostrel::server
