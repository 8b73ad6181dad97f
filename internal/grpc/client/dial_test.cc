/*
 * Dials real servers on loopback and Unix sockets and recognises the one reached by the name it
 * gives in its reply. New sends nothing itself, so a bad address is checked on New's own result,
 * while an unreachable or untrusted server is checked on the first call. The later tests look at
 * what the server side saw: the metadata of each call and the number of attempts. The TLS tests
 * share the process-wide root pool, so trust has to be set up before the first TLS dial of the
 * whole binary.
 */
#include "internal/grpc/client/dial.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "corvik/correlation/correlation.h"
#include "internal/grpc/client/serving_test.h"
#include "internal/grpc/status/status.h"
#include "ref.ostrel.h"

namespace ostrel::client {
namespace {

using testing::CallUnary;
using testing::ServerConfig;
using testing::TestServer;

TEST(NewTest, AddressErrors) {
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"tcp://node1:8075/",
       R"(failed to extract host for 'tcp' connection: remote addresses should not have a path: "/")"},
      {"tcp:node1:8075", "failed to extract host for 'tcp' connection: remote addresses should have a host"},
      {"tls://node1:9999/x",
       R"(failed to extract host for 'tls' connection: remote addresses should not have a path: "/x")"},
      {"node1:8075", R"(invalid connection string: "node1:8075")"},
      {"http://node1:8075", R"(invalid connection string: "http://node1:8075")"},
      {"tcp://node1:port", R"(invalid connection string: "tcp://node1:port")"},
      {"", R"(invalid connection string: "")"},
      {"dns:", "failed to parse target for 'dns' connection: dns resolver: missing address"},
      {"dns:///node1:",
       "failed to parse target for 'dns' connection: dns resolver: missing port after port-separator colon"},
      {"dns+tls:", "failed to parse target for 'dns+tls' connection: dns resolver: missing address"},
      {"dns+tls:///[::1",
       "failed to parse target for 'dns+tls' connection: dns resolver: address [::1:50051: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto conn = New(Context(), c.address);
    ASSERT_FALSE(conn) << c.address;
    EXPECT_EQ(conn.error().Message(), c.want) << c.address;
  }
}

TEST(NewTest, EveryAddressFormReachesItsServer) {
  // Declared before the servers, so that it is destroyed after the one whose socket lies in it.
  testing::TempDir dir;
  TestServer unix_server("unix", ServerConfig{.network = "unix", .address = dir.path() + "/sock"});
  TestServer tcp_server("tcp");
  TestServer tls_server("tls", ServerConfig{.creds = testing::TLSCredentials()});
  // The upper-case "TCP" relies on the URL parser lowering the scheme. The TLS case dials
  // "localhost" rather than the numeric address, because the certificate is checked against the
  // name dialled. There is no "dns+tls" case: without an installed resolver that form cannot be
  // resolved.
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"unix:" + unix_server.Addr(), "unix"},
      {"unix://" + unix_server.Addr(), "unix"},
      {"tcp://" + tcp_server.Addr(), "tcp"},
      {"TCP://" + tcp_server.Addr(), "tcp"},
      {"tls://localhost:" + tls_server.Port(), "tls"},
      // Left to the library's own resolver.
      {"dns:///" + tcp_server.Addr(), "tcp"},
  };
  for (const auto& c : cases) {
    auto conn = New(Context(), c.address);
    ASSERT_TRUE(conn) << c.address << ": " << conn.error().Message();
    EXPECT_EQ(CallUnary(*conn), c.want) << c.address;
  }
}

TEST(NewTest, AnUnreachableServerFailsTheFirstCallNotTheDial) {
  // A port bound but not listening refuses connections, and no other
  // process of the machine can listen on it meanwhile (as it could on the
  // port of a server that has gone).
  net::Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // sin_port stays 0, so bind picks a free port. getsockname then reports it in network byte
  // order, hence the ntohs.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto conn = New(Context(), "tcp://" + addr);
  ASSERT_TRUE(conn) << conn.error().Message();
  // If this deadline ran out, the call would end with DeadlineExceeded, so Unavailable below shows
  // that the refused connection itself ended it.
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  auto resp = rpctest::TestServiceClient(*conn).Unary(ctx, rpctest::Request());
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::Unavailable) << resp.error().Message();
}

TEST(NewTest, TLSTrustsOnlyTheSystemPool) {
  // Called for its effect alone and ahead of the dial: the root pool is read once per process, and
  // trust set up after that would not be seen.
  testing::TrustedCert();
  TestServer untrusted("untrusted", ServerConfig{.creds = testing::TLSCredentials(/*untrusted=*/true)});
  auto conn = New(Context(), "tls://localhost:" + untrusted.Port());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto resp = rpctest::TestServiceClient(*conn).Unary(Context(), rpctest::Request());
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::Unavailable) << resp.error().Message();
  // No call was counted, so the connection failed in the handshake and the request never reached
  // the service.
  EXPECT_EQ(untrusted.service().calls(), 0);
}

// Replaces whatever it is given by plaintext credentials.
class PlaintextHandshaker final : public Handshaker {
 public:
  std::shared_ptr<grpc::ChannelCredentials> ClientHandshake(std::shared_ptr<grpc::ChannelCredentials> creds) override {
    // Kept so that the test can see that New had built credentials before asking the handshaker.
    given = creds;
    return grpc::InsecureChannelCredentials();
  }
  std::shared_ptr<grpc::ChannelCredentials> given;
};

TEST(NewTest, AHandshakerReplacesTheTransportCredentials) {
  TestServer plain("plain");
  const std::string address = "tls://localhost:" + plain.Port();

  // The control case: without the handshaker the same address must not reach the plaintext server.
  // Only then does the success below prove that the handshaker's credentials were used.
  auto tls_only = New(Context(), address);
  ASSERT_TRUE(tls_only) << tls_only.error().Message();
  EXPECT_NE(CallUnary(*tls_only, 5 * kSecond), "plain") << "a TLS handshake with a plaintext server";

  auto handshaker = std::make_shared<PlaintextHandshaker>();
  auto conn = New(Context(), address, {WithHandshaker(handshaker)});
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_NE(handshaker->given, nullptr);
  EXPECT_EQ(CallUnary(*conn), "plain");
}

TEST(NewTest, InterceptorsSendTheCallersCorrelationID) {
  TestServer server("s");
  auto conn = New(Context(), "tcp://" + server.Addr(), {WithGrpcOptions({UnaryInterceptor(), StreamInterceptor()})});
  ASSERT_TRUE(conn) << conn.error().Message();
  rpctest::TestServiceClient client(*conn);
  const Context ctx = correlation::ContextWithCorrelation(Context(), "corr-1");
  ASSERT_TRUE(client.Unary(ctx, rpctest::Request()));
  auto stream = client.ServerStream(ctx, rpctest::Request());
  ASSERT_TRUE(stream);
  // Waiting for the first message makes sure the stream has reached the service before the next
  // call starts, which keeps the metadata entries in the order of the calls.
  ASSERT_TRUE(stream->Recv());
  // A context without a correlation ID: the third entry must lack the header, so the interceptor
  // does not make up an ID.
  ASSERT_TRUE(client.Unary(Context(), rpctest::Request()));

  const auto md = server.service().Metadata();
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[0].Get("x-wendex-correlation-id"), std::vector<std::string>{"corr-1"});
  EXPECT_EQ(md[1].Get("x-wendex-correlation-id"), std::vector<std::string>{"corr-1"});
  EXPECT_TRUE(md[2].Get("x-wendex-correlation-id").empty());
  EXPECT_TRUE(md[0].Get("x-wendex-client-name").empty());
}

TEST(NewTest, AccessorsAreRetriedAfterUnavailable) {
  testing::TempDir dir;
  auto service = std::make_shared<testing::UnavailableRefService>();
  rpc::Server server;
  RegisterRefServiceServer(server, service);
  ASSERT_FALSE(server.Start());
  auto listener = net::Listen("unix", dir.path() + "/sock");
  ASSERT_TRUE(listener);
  listenmux::Mux mux(listenmux::InsecureCredentials());
  // Serve blocks until the listener closes, so it runs on a thread of its own, using the listener,
  // mux and server by reference.
  auto serving = std::async(std::launch::async, [&] { return listenmux::Serve(**listener, mux, server); });

  auto conn = New(Context(), "unix:" + dir.path() + "/sock");
  ASSERT_TRUE(conn) << conn.error().Message();
  RefServiceClient client(*conn);
  // One deadline covers both calls and leaves room for the pauses between retries.
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kSecond);
  EXPECT_FALSE(client.FindDefaultBranchName(ctx, FindDefaultBranchNameRequest()));
  EXPECT_FALSE(client.DeleteRefs(ctx, DeleteRefsRequest()));
  cancel();
  // The read-only call was sent 4 times, the first attempt and three retries, before its failure
  // was returned. DeleteRefs changes data, so the default service configuration leaves it at one
  // attempt.
  EXPECT_EQ(service->accessor_attempts, 4);
  EXPECT_EQ(service->mutator_attempts, 1);

  (*listener)->Close();
  // The close above makes Serve return. Its thread must have ended before the server is stopped
  // and the objects it refers to are destroyed.
  serving.wait();
  server.Stop();
}

}  // namespace
}  // namespace ostrel::client
