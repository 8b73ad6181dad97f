// Dialling DNS names with the system's own resolvers, against servers on
// two loopback addresses that share a port.
#include <gtest/gtest.h>

#include "client/dial.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/client/serving_test.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/dns.h"

namespace ostrel::client {
namespace {

using testing::CallUnary;
using testing::ServerConfig;
using testing::TestServer;

// Servers "a" on 127.0.0.1 and "b" on 127.0.0.2, on the same port.
struct ServerPair {
  std::unique_ptr<TestServer> a, b;
  std::string port;
};

ServerPair TwoServersOnOnePort(std::shared_ptr<listenmux::TransportCredentials> creds = nullptr) {
  for (int attempt = 0;; ++attempt) {
    auto a = std::make_unique<TestServer>("a", ServerConfig{.creds = creds});
    try {
      auto b = std::make_unique<TestServer>("b", ServerConfig{.address = "127.0.0.2:" + a->Port(), .creds = creds});
      const std::string port = a->Port();
      return ServerPair{std::move(a), std::move(b), port};
    } catch (const std::exception&) {
      if (attempt == 20) throw;  // the port is taken on 127.0.0.2
    }
  }
}

DNSResolverBuilderConfig FastRefresh() {
  DNSResolverBuilderConfig cfg = DefaultDNSResolverBuilderConfig();
  cfg.RefreshRate = 50 * kMillisecond;
  return cfg;
}

Result<std::shared_ptr<rpc::ClientConn>> Dial(const std::string& address) {
  return New(Context(), address, {WithGrpcOptions({WithOstrelDNSResolver(FastRefresh())})});
}

TEST(DNSTest, CallsSpreadOverTheAnswerAndFollowItsChanges) {
  testhelper::DNSServer dns;
  ServerPair servers = TwoServersOnOnePort();
  dns.Set("node1.test", {"127.0.0.1", "127.0.0.2"});
  auto conn = Dial("dns://" + dns.Addr() + "/node1.test:" + servers.port);
  ASSERT_TRUE(conn) << conn.error().Message();

  for (int i = 0; i < 200 && (servers.a->service().calls() == 0 || servers.b->service().calls() == 0); ++i) {
    const std::string got = CallUnary(*conn);
    ASSERT_TRUE(got == "a" || got == "b") << got;
  }
  // Both connected: calls keep going to both.
  const int a_before = servers.a->service().calls(), b_before = servers.b->service().calls();
  for (int i = 0; i < 200 && (servers.a->service().calls() - a_before < 5 || servers.b->service().calls() - b_before < 5);
       ++i) {
    CallUnary(*conn);
  }
  EXPECT_GE(servers.a->service().calls() - a_before, 5);
  EXPECT_GE(servers.b->service().calls() - b_before, 5);

  dns.Set("node1.test", {"127.0.0.2"});
  int in_a_row = 0;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); in_a_row < 20 && Clock::now() < deadline;) {
    in_a_row = CallUnary(*conn) == "b" ? in_a_row + 1 : 0;
  }
  EXPECT_EQ(in_a_row, 20) << "calls still reach the address that left the answer";
}

TEST(DNSTest, ALostServerAsksForANewAnswerAtOnce) {
  testhelper::DNSServer dns;
  ServerPair servers = TwoServersOnOnePort();
  dns.Set("node1.test", {"127.0.0.1"});
  DNSResolverBuilderConfig cfg = DefaultDNSResolverBuilderConfig();  // no refresh for 5 minutes
  auto conn = New(Context(), "dns://" + dns.Addr() + "/node1.test:" + servers.port,
                  {WithGrpcOptions({WithOstrelDNSResolver(cfg)})});
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_EQ(CallUnary(*conn), "a");

  dns.Set("node1.test", {"127.0.0.2"});
  servers.a.reset();
  std::string got;
  for (const auto deadline = Clock::now() + std::chrono::seconds(20); got != "b" && Clock::now() < deadline;) {
    got = CallUnary(*conn, kSecond);
  }
  EXPECT_EQ(got, "b");
}

TEST(DNSTest, TLSNamesTheHostToTheServer) {
  testhelper::DNSServer dns;
  ServerPair servers = TwoServersOnOnePort(testing::TLSCredentials());
  dns.Set("node1.test", {"127.0.0.1", "127.0.0.2"});
  dns.Set("other.test", {"127.0.0.1", "127.0.0.2"});

  auto conn = Dial("dns+tls://" + dns.Addr() + "/node1.test:" + servers.port);
  ASSERT_TRUE(conn) << conn.error().Message();
  const std::string got = CallUnary(*conn);
  EXPECT_TRUE(got == "a" || got == "b") << got;

  // The certificate does not name other.test.
  auto other = Dial("dns+tls://" + dns.Addr() + "/other.test:" + servers.port);
  ASSERT_TRUE(other) << other.error().Message();
  auto resp = rpctest::TestServiceClient(*other).Unary(Context(), rpctest::Request());
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::Unavailable) << resp.error().Message();
}

TEST(DNSTest, UnknownNamesFailCallsAndKnownOnesReachBothFamilies) {
  testhelper::DNSServer dns;
  TestServer server("s");
  auto missing = Dial("dns://" + dns.Addr() + "/missing.test:" + server.Port());
  ASSERT_TRUE(missing) << missing.error().Message();
  auto resp = rpctest::TestServiceClient(*missing).Unary(Context(), rpctest::Request());
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::Unavailable);
  EXPECT_EQ(resp.error().Message(), "rpc error: code = Unavailable desc = name resolver error: produced zero addresses");

  // localhost through the system's resolver: IPv4 and, where configured,
  // IPv6 addresses side by side; the server listens on the IPv4 one.
  auto local = Dial("dns:///localhost:" + server.Port());
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(CallUnary(*local), "s");
}

}  // namespace
}  // namespace ostrel::client
