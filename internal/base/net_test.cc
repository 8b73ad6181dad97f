/*
 * Tests the address checks on exact spellings and the dial timeout against a peer whose queue is
 * full. FullListener provides that peer, on loopback or on a socket file in a temporary directory,
 * and the dial test runs the same steps for both networks. Nothing calls Accept, since the kernel
 * completes connections while they wait in the queue.
 */
#include "internal/base/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/format.h"

namespace ostrel::net {
namespace {

TEST(IPTest, AddressesAsWritten) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool v4, v6;
  } cases[] = {
      {"192.0.2.1", true, false},
      {"::1", false, true},
      {"::ffff:192.0.2.1", false, true},
      {"192.0.2.01", false, false},  // leading zeros
      {"192.0.2", false, false},
      {"[::1]", false, false},
      {"fe80::1%eth0", false, false},
      {"", false, false},
      {"192.0.2.1\0.5"s, false, false},
      {"::\0:1"s, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPv4(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6(c.text), c.v6) << c.text;
  }
}

// A listener that never accepts, with room for one connection in its
// queue, which a first connection takes: later connects get no answer (TCP
// drops their SYN) or no room (Unix).
struct FullListener {
  explicit FullListener(const std::string& network) : network(network) {
    if (network == "unix") {
      // The process id keeps test runs going on at the same time from sharing a socket path.
      dir = std::filesystem::temp_directory_path() / Sprintf("net_test.%d", ::getpid());
      std::filesystem::create_directories(dir);
      address = (dir / "sock").string();
      fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      address.copy(sa.sun_path, sizeof sa.sun_path - 1);
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    } else {
      fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      // The port stays 0, so the kernel picks a free one, which getsockname reads back for the
      // address.
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
      address = Sprintf("127.0.0.1:%d", ntohs(sa.sin_port));
    }
    // Linux turns a connection away only when the queue is longer than the backlog, so 0 still
    // leaves room for one.
    EXPECT_EQ(::listen(fd.get(), 0), 0);
    auto first = Dial(network, address);
    EXPECT_TRUE(first) << first.error().Message();
    if (first) queued.push_back(std::move(*first));
  }
  ~FullListener() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string network;
  std::filesystem::path dir;
  std::string address;
  Fd fd;
  std::vector<Fd> queued;
};

TEST(DialTimeoutTest, GivesUpOnAPeerThatDoesNotAnswer) {
  for (const std::string network : {"tcp", "unix"}) {
    FullListener full(network);
    auto dialled = DialTimeout(network, full.address, 200 * kMillisecond);
    ASSERT_FALSE(dialled) << network;
    EXPECT_EQ(dialled.error().Message(), Sprintf("dial %s %s: i/o timeout", network, full.address));

    // A peer that answers: connected, and blocking as Dial's sockets are.
    auto listener = Listen(network, network == "unix" ? (full.dir / "open").string() : "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    auto open = DialTimeout(network, (*listener)->Addr(), 10 * kSecond);
    ASSERT_TRUE(open) << open.error().Message();
    // The TCP path sets O_NONBLOCK while it waits, so this fails if the saved flags are not put
    // back.
    EXPECT_EQ(::fcntl(open->get(), F_GETFL) & O_NONBLOCK, 0) << network;
  }
}

}  // namespace
}  // namespace ostrel::net
