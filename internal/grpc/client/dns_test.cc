// Dialling DNS names with the system's own resolvers, against servers on
// two loopback addresses that share a port.
#include <gtest/gtest.h>

#include <functional>

#include "client/dial.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/client/serving_test.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/dns.h"

namespace ostrel::client {
namespace {

using testing::CallUnary;
using testing::NamedService;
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

// How long a test waits for what must happen: a bound for a broken client,
// never a step of a working one.
constexpr auto kPatience = std::chrono::seconds(30);

// Calls through conn until done() holds or kPatience has passed, failing
// the test on an answer from neither server; done() says how it ended.
void CallUntil(const std::shared_ptr<rpc::ClientConn>& conn, const std::function<bool()>& done) {
  for (const auto deadline = Clock::now() + kPatience; !done() && Clock::now() < deadline;) {
    const std::string got = CallUnary(conn);
    ASSERT_TRUE(got == "a" || got == "b") << got;
  }
}

TEST(DNSTest, CallsSpreadOverTheAnswerAndFollowItsChanges) {
  testhelper::DNSServer dns;
  ServerPair servers = TwoServersOnOnePort();
  dns.Set("node1.test", {"127.0.0.1", "127.0.0.2"});
  auto conn = Dial("dns://" + dns.Addr() + "/node1.test:" + servers.port);
  ASSERT_TRUE(conn) << conn.error().Message();
  NamedService& a = servers.a->service();
  NamedService& b = servers.b->service();

  // The first calls go to whichever server the connection reaches first,
  // the other joins when its own connection is ready: no number of calls
  // is sure to reach it, only time.
  ASSERT_NO_FATAL_FAILURE(CallUntil(*conn, [&] { return a.calls() > 0 && b.calls() > 0; }));
  ASSERT_GT(a.calls(), 0) << "calls never reached the first address";
  ASSERT_GT(b.calls(), 0) << "calls never reached the second address";
  // Both connected: calls keep going to both.
  const int a_before = a.calls(), b_before = b.calls();
  ASSERT_NO_FATAL_FAILURE(CallUntil(*conn, [&] { return a.calls() - a_before >= 5 && b.calls() - b_before >= 5; }));
  EXPECT_GE(a.calls() - a_before, 5);
  EXPECT_GE(b.calls() - b_before, 5);

  dns.Set("node1.test", {"127.0.0.2"});
  int in_a_row = 0;
  for (const auto deadline = Clock::now() + kPatience; in_a_row < 20 && Clock::now() < deadline;) {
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
  for (const auto deadline = Clock::now() + kPatience; got != "b" && Clock::now() < deadline;) {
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
