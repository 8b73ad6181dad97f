// Keepalive against what the servers' listeners permit: a client ping every
// 20 seconds of silence, also without calls, where a server allows one
// every 10 seconds. A relay between the two sees the pings go by.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/grpc/client/dial.h"
#include "internal/grpc/client/serving_test.h"

namespace ostrel::client {
namespace {

using testing::CallUnary;
using testing::ServerConfig;
using testing::TestServer;

// Relays one connection at a time to target, counting the bytes the client
// sends.
class Relay {
 public:
  explicit Relay(std::string target) : target_(std::move(target)) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    listener_->Close();
    thread_.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  long client_bytes() const { return client_bytes_; }

 private:
  void Run() {
    for (;;) {
      auto client = listener_->Accept();
      if (!client) return;
      auto server = net::Dial("tcp", target_);
      if (!server) return;
      if (!Pump(client->get(), server->get())) return;
    }
  }

  // Copies both ways until either side closes; false when stopped.
  bool Pump(int client, int server) {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return false;
      for (int i : {0, 1}) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        if (i == 0) client_bytes_ += n;
        if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return true;
      }
    }
  }

  std::string target_;
  std::unique_ptr<net::Listener> listener_;
  net::Fd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::atomic<long> client_bytes_ = 0;
  std::thread thread_;
};

TEST(KeepaliveTest, AnIdleConnectionPingsAndIsNotSentAway) {
  TestServer server("s", ServerConfig{.options = rpc::ServerOptions{
                                          .min_client_ping_interval = 10 * kSecond,
                                          .permit_pings_without_calls = true,
                                      }});
  Relay relay(server.Addr());
  auto conn = New(Context(), "tcp://" + relay.Addr());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_EQ(CallUnary(*conn), "s");

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = relay.client_bytes();
  std::this_thread::sleep_for(std::chrono::seconds(65));
  // A PING frame is 17 bytes; three intervals of 20 seconds have passed.
  EXPECT_GE(relay.client_bytes() - before, 3 * 17) << "pings stopped while idle";

  EXPECT_EQ(CallUnary(*conn), "s");
  EXPECT_EQ(server.connections(), 1) << "the server closed the connection (too many pings?)";
}

}  // namespace
}  // namespace ostrel::client
