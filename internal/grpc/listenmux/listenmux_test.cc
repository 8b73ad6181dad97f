/*
 * Tests protocol selection over real sockets, in plaintext and over TLS. Serving runs Serve on a
 * background thread with an echo service and two handshakers: one answers a ping itself, the other
 * passes its connections on to the RPC server with a tag. The helpers act as clients and return
 * either the reply or an error text, so a failed comparison shows what went wrong. Some tests call
 * ServerHandshake or Register directly, without Serving.
 */
#include "internal/grpc/listenmux/listenmux.h"

#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "internal/grpc/listenmux/tls.h"
#include "internal/testhelper/tls.h"
#include "rpctest.ostrel.h"

namespace ostrel::listenmux {
namespace {

using rpctest::Request;
using rpctest::Response;

const ContextKey<std::string> kTagKey{"tag"};

class EchoService final : public rpctest::TestServiceServer {
 public:
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    Response resp;
    const std::string* tag = ctx.Value(kTagKey);
    // The text "hello" comes back as "hello tagged" on a tagged connection and as plain "hello" on
    // others.
    resp.set_text(req.text() + (tag ? " " + *tag : ""));
    return resp;
  }
};

// Hands its connections to the RPC server, tagging every call on them.
class TagHandshaker final : public Handshaker {
 public:
  std::string Magic() const override { return "tagmeplease"; }
  Result<ServerConn> Handshake(ServerConn conn) override {
    // The handshake only sets the decorator; the connection itself goes back unchanged for the RPC
    // server to serve.
    conn.decorate = [](const Context& ctx) { return WithValue(ctx, kTagKey, std::string("tagged")); };
    return conn;
  }
};

// Answers "pong" to connections that start with its magic and keeps them.
class PingHandshaker final : public Handshaker {
 public:
  std::string Magic() const override { return "pinghandshk"; }
  Result<ServerConn> Handshake(ServerConn conn) override {
    char buf[4];
    size_t got = 0;
    // The mux has consumed the magic, so these are the bytes after it. A stream may deliver them
    // in pieces, hence the loop.
    while (got < sizeof buf) {
      const ssize_t n = ::recv(conn.fd.get(), buf + got, sizeof buf - got, 0);
      if (n <= 0) return std::unexpected(NewError("short read"));
      got += static_cast<size_t>(n);
    }
    {
      std::lock_guard lock(mu);
      auth_types.push_back(conn.auth.auth_type);
    }
    const std::string answer = std::string(buf, 4) == "ping" ? "pong" : "what";
    (void)::send(conn.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    // Serve takes this error as a normal outcome: it neither serves the connection nor logs a
    // warning.
    return std::unexpected(ErrConnDispatched);
  }
  std::mutex mu;  // connections are handshaken side by side
  std::vector<std::string> auth_types;
};

// A listener with a Mux and an RPC server behind it, serving on a thread.
class Serving {
 public:
  // Both handshakers are registered before the serving thread starts, because Register takes no
  // lock against running handshakes. Port 0 lets the system pick a free port, which addr() then
  // reports.
  Serving(std::shared_ptr<TransportCredentials> creds, Duration handshake_timeout = 120 * kSecond)
      : mux_(std::move(creds)) {
    rpctest::RegisterTestServiceServer(server_, std::make_shared<EchoService>());
    EXPECT_FALSE(server_.Start());
    ping_ = std::make_shared<PingHandshaker>();
    mux_.Register(ping_);
    mux_.Register(std::make_shared<TagHandshaker>());
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    serve_ = std::async(std::launch::async, [this, handshake_timeout] {
      return Serve(*listener_, mux_, server_, ServeOptions{handshake_timeout, log::Logger()});
    });
  }
  // The order matters. Closing the listener ends the accept loop, and the wait lets Serve, which
  // uses the members by reference, return before they are destroyed. As no Handshakes is passed in
  // the options, pending handshakes are cut short rather than awaited until their timeout.
  ~Serving() {
    listener_->Close();
    serve_.wait();
    server_.Stop();
  }

  std::string addr() const { return listener_->Addr(); }
  std::string port() const { return addr().substr(addr().rfind(':') + 1); }
  PingHandshaker& ping() { return *ping_; }

 private:
  rpc::Server server_;
  Mux mux_;
  std::shared_ptr<PingHandshaker> ping_;
  std::unique_ptr<net::Listener> listener_;
  std::future<Error> serve_;
};

// Sends the handshaker's magic and "ping" over a plain connection.
std::string PingPlain(const std::string& addr) {
  auto fd = net::Dial("tcp", addr);
  if (!fd) return fd.error().Message();
  // Magic and payload go out in one send, 11 + 4 = 15 bytes, so the mux must take exactly the
  // first 11 and leave "ping" for the handshaker.
  const std::string msg = "pinghandshkping";
  (void)::send(fd->get(), msg.data(), msg.size(), MSG_NOSIGNAL);
  char buf[4];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::recv(fd->get(), buf + got, sizeof buf - got, 0);
    // An early end gives a string shorter than four bytes, which then fails the comparison with
    // "pong".
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string(buf, got);
}

// The same over TLS, trusting no certificate check (the test's own).
std::string PingTLS(const std::string& addr) {
  auto fd = net::Dial("tcp", addr);
  if (!fd) return fd.error().Message();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd->get());
  if (SSL_connect(ssl.get()) != 1) return "tls connect failed";
  SSL_write(ssl.get(), "pinghandshkping", 15);
  char buf[4];
  int got = 0;
  while (got < 4) {
    const int n = SSL_read(ssl.get(), buf + got, 4 - got);
    if (n <= 0) break;
    got += n;
  }
  return std::string(buf, static_cast<size_t>(got));
}

// Makes one unary call with the text "hello", limited to ten seconds. The transport is whatever
// creds selects, so the TLS test uses this helper too.
std::string CallPlain(const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds) {
  grpc::ChannelArguments args;
  auto conn = std::make_shared<rpc::ClientConn>(grpc::CreateCustomChannel(target, creds, args), rpc::DialOptions{});
  rpctest::TestServiceClient client(conn);
  Request req;
  req.set_text("hello");
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  auto resp = client.Unary(ctx, req);
  cancel();
  return resp ? resp->text() : resp.error().Message();
}

// Four RPC calls and four pings overlap on one listener, so each connection must be sorted by its
// own first bytes.
TEST(ListenMuxTest, PlainCallsAndMagicConnectionsSideBySide) {
  Serving serving(InsecureCredentials());
  std::vector<std::future<std::string>> calls, pings;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return CallPlain(serving.addr(), grpc::InsecureChannelCredentials());
    }));
    pings.push_back(std::async(std::launch::async, [&] { return PingPlain(serving.addr()); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "hello");
  for (auto& p : pings) EXPECT_EQ(p.get(), "pong");
}

TEST(ListenMuxTest, TLS) {
  const testhelper::PemPair pair = testhelper::NewKeyPair();
  auto creds = NewTLSCredentials(TLSOptions{pair.cert, pair.key, TLS1_2_VERSION});
  ASSERT_TRUE(creds) << creds.error().Message();
  Serving serving(*creds);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pair.cert;
  auto call = std::async(std::launch::async, [&] {
    // gRPC checks the server certificate against the host name in the target, so the call names
    // localhost instead of the numeric address.
    return CallPlain("localhost:" + serving.port(), grpc::SslCredentials(ssl));
  });
  EXPECT_EQ(PingTLS(serving.addr()), "pong");
  EXPECT_EQ(call.get(), "hello");
  // Just one entry is expected, since the RPC call does not start with the magic. The handshaker
  // records it before it sends "pong", so it is there once PingTLS has returned.
  EXPECT_THAT(serving.ping().auth_types, ::testing::ElementsAre("tls"));
}

// Destroying the credentials ends the TLS connections they terminate, and
// waits until they have ended, though neither side has closed its end.
TEST(ListenMuxTest, TLSConnectionsEndWithTheirCredentials) {
  const testhelper::PemPair pair = testhelper::NewKeyPair();
  auto creds = NewTLSCredentials(TLSOptions{pair.cert, pair.key, TLS1_2_VERSION});
  ASSERT_TRUE(creds) << creds.error().Message();
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Reads until its connection ends.
  auto client = std::async(std::launch::async, [addr = (*listener)->Addr()] {
    auto fd = net::Dial("tcp", addr);
    if (!fd) return fd.error().Message();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd->get());
    if (SSL_connect(ssl.get()) != 1) return std::string("tls connect failed");
    char buf[16];
    while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
    }
    return std::string("ended");
  });
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted);
  // The client runs SSL_connect on its own thread meanwhile; the TLS handshake needs both sides to
  // make progress at once.
  auto conn = (*creds)->ServerHandshake(std::move(*accepted), Clock::now() + 10 * kSecond.ToChrono());
  ASSERT_TRUE(conn) << conn.error().Message();

  // conn still holds its descriptor here, so the end the client sees must come from dropping the
  // credentials.
  creds->reset();
  EXPECT_EQ(client.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  conn->fd.Reset();  // (what would end it otherwise)
  EXPECT_EQ(client.get(), "ended");
}

TEST(ListenMuxTest, HandshakersCanDecorateTheCallsOfTheirConnections) {
  Serving serving(InsecureCredentials());
  auto fd = net::Dial("tcp", serving.addr());
  ASSERT_TRUE(fd);
  ASSERT_EQ(::send(fd->get(), "tagmeplease", 11, MSG_NOSIGNAL), 11);
  // The magic was sent by hand on this descriptor, so the HTTP/2 preface of the client follows
  // directly after it. Release hands the descriptor over, leaving fd with nothing to close.
  rpctest::TestServiceClient tagged(rpc::ClientConn::FromFd(fd->Release()));
  Request req;
  req.set_text("hello");
  auto resp = tagged.Unary(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "hello tagged");
  // Other connections are not tagged.
  EXPECT_EQ(CallPlain(serving.addr(), grpc::InsecureChannelCredentials()), "hello");
}

TEST(ListenMuxTest, ShortInputIsReplayed) {
  Mux mux(InsecureCredentials());
  mux.Register(std::make_shared<PingHandshaker>());
  // The inputs are 5, 0 and 14 bytes long. The first two end before 11 bytes, and closing the
  // sending side lets the peek finish early instead of running to the deadline. The third yields
  // "PRI * HTTP/", which matches no registered magic.
  for (const std::string sent : {"hello", "", "PRI * HTTP/2.0"}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    (void)::send(fds[1], sent.data(), sent.size(), 0);
    ::close(fds[1]);
    auto conn = mux.ServerHandshake(net::Fd(fds[0]), Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(conn) << conn.error().Message();
    // The RPC server reads the stream exactly as the peer sent it.
    std::string got(64, '\0');
    const ssize_t n = ::recv(conn->fd.get(), got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got, sent);
  }
}

// The client sends nothing, so the peek for the magic times out after 200 milliseconds. The 20
// seconds below only leave room for a slow machine.
TEST(ListenMuxTest, SilentClientIsDropped) {
  Serving serving(InsecureCredentials(), 200 * kMillisecond);
  auto fd = net::Dial("tcp", serving.addr());
  ASSERT_TRUE(fd);
  char c;
  // The server gives up on the connection: the client sees its end.
  ASSERT_TRUE(net::WaitReadable(fd->get(), 20 * kSecond));
  // Zero is an orderly close and a negative result a reset; either counts as the end.
  EXPECT_LE(::recv(fd->get(), &c, 1, 0), 0);
}

TEST(ListenMuxDeathTest, WrongMagicLength) {
  Mux mux(InsecureCredentials());
  class Short final : public Handshaker {
   public:
    // Ten characters, one fewer than kMagicLength.
    std::string Magic() const override { return "tooshort!!"; }
    Result<ServerConn> Handshake(ServerConn) override { return std::unexpected(ErrConnDispatched); }
  };
  // The statement runs in a child process, so the abort does not end the test run, and the message
  // is matched against that child's stderr.
  EXPECT_DEATH(mux.Register(std::make_shared<Short>()), "wrong magic bytes length");
}

}  // namespace
}  // namespace ostrel::listenmux
