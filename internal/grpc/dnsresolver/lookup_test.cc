/*
 * Runs real lookups against a test DNS server, against a UDP socket that stays silent, and through
 * the system's resolver for localhost. Failures are unwrapped to DNSError, so the flags that
 * callers branch on are checked apart from the message text.
 */
#include "internal/grpc/dnsresolver/lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testhelper/dns.h"

namespace ostrel::dnsresolver {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(ServerLookuperTest, AskTheServerForBothFamilies) {
  testhelper::DNSServer dns;
  dns.Set("node1.test", {"127.0.0.1", "127.0.0.2", "::1"});
  for (const bool truncate : {false, true}) {
    dns.TruncateUDP(truncate);
    // The record is set in lower case and asked for in mixed case, so the match has to ignore
    // case.
    auto addrs = ServerLookuper(dns.Addr())->LookupHost(Context(), "Node1.Test");
    ASSERT_TRUE(addrs) << addrs.error().Message();
    EXPECT_THAT(*addrs, ElementsAre("127.0.0.1", "127.0.0.2", "::1")) << "truncate " << truncate;
  }
  // The pass without truncation adds nothing here; the truncated one adds one query for A and one
  // for AAAA, which makes 2.
  EXPECT_EQ(dns.tcp_queries(), 2) << "both truncated answers asked again over TCP";
}

TEST(ServerLookuperTest, ANameThatDoesNotExistIsAPermanentError) {
  testhelper::DNSServer dns;
  auto addrs = ServerLookuper(dns.Addr())->LookupHost(Context(), "missing.test");
  ASSERT_FALSE(addrs);
  const auto* err = As<DNSError>(addrs.error());
  ASSERT_NE(err, nullptr) << addrs.error().Message();
  EXPECT_TRUE(err->IsNotFound);
  EXPECT_FALSE(err->IsTimeout || err->IsTemporary);
  EXPECT_EQ(addrs.error().Message(), "lookup missing.test on " + dns.Addr() + ": no such host");
}

// A server that never answers: a bound UDP socket nobody reads.
TEST(ServerLookuperTest, TheContextEndsALookup) {
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0, so bind picks a free one and getsockname reads it back. The socket stays
  // bound because a closed port could answer with an ICMP error and end the lookup before the
  // context does.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  auto lookuper = ServerLookuper("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  auto [expiring, cancel_expiring] = WithTimeout(Context(), 200 * kMillisecond);
  auto addrs = lookuper->LookupHost(expiring, "node1.test");
  ASSERT_FALSE(addrs);
  const auto* err = As<DNSError>(addrs.error());
  ASSERT_NE(err, nullptr) << addrs.error().Message();
  EXPECT_TRUE(err->IsTimeout);

  auto [cancelled, cancel] = WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  const auto start = Clock::now();
  addrs = lookuper->LookupHost(cancelled, "node1.test");
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(addrs);
  EXPECT_EQ(addrs.error().Message(),
            "lookup node1.test on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ": operation was canceled");
  ::close(silent);
}

TEST(SystemLookuperTest, Localhost) {
  auto addrs = SystemLookuper()->LookupHost(Context(), "localhost");
  ASSERT_TRUE(addrs) << addrs.error().Message();
  // Contains, not ElementsAre, since the system may list ::1 as well.
  EXPECT_THAT(*addrs, Contains("127.0.0.1"));
}

}  // namespace
}  // namespace ostrel::dnsresolver
