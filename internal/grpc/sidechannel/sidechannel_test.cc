/*
 * Exercises sidechannels from the packet framing up to a call forwarded over two hops. The framing
 * and registry tests work on a StreamPair, two yamux sessions joined by a socket pair, and need no
 * RPC server. The later ones start a Node, connect to it with a callback server bound to a
 * Registry, and use Call to play the caller while Handler sends the data back reversed. Router
 * sits between two such connections for the forwarding test. The reversed answer and the byte
 * count in the reply show that the data arrived whole in both directions.
 */
#include "internal/grpc/sidechannel/sidechannel.h"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/grpc/listenmux/tls.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/env.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/tls.h"
#include "rpctest.ostrel.h"

namespace ostrel::sidechannel {
namespace {

using rpctest::Request;
using rpctest::Response;

// Letters in a cycle of 26, so index 26 is 'a' again; lost or swapped bytes show up in a
// comparison, which they would not in a run of one letter.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Reads until the end of the stream.
template <typename Conn>
Result<std::string> ReadAll(Conn& conn) {
  // Works for either end of a sidechannel and for a bare stream, as it needs only Read. Only
  // ErrEOF counts as the end; an ErrUnexpectedEOF goes back to the test as a failure.
  std::string out;
  std::array<char, 8192> buf;
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return std::unexpected(n.error());
    }
    out.append(buf.data(), *n);
  }
}

// Two yamux sessions over a socket pair, and one stream between them.
struct StreamPair {
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a constructor. The client end
  // opens the stream and the server end accepts it, so a and b are the two ends of one stream.
  StreamPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = std::move(*yamux::Session::Client(fds[0], yamux::Config()));
    server = std::move(*yamux::Session::Server(fds[1], yamux::Config()));
    a.emplace(std::move(*client->OpenStream()));
    b.emplace(std::move(*server->AcceptStream()));
  }
  // The streams are declared after the sessions and so are destroyed before them.
  std::unique_ptr<yamux::Session> client, server;
  std::optional<yamux::Stream> a, b;
};

TEST(FramingTest, CallerPacketsAndTheHandlersReader) {
  StreamPair p;
  const std::string data = Pattern(100000);
  // Writes on a thread of its own while the test reads, so that the result does not depend on all
  // 100012 bytes fitting into buffers.
  std::thread writer([&] {
    ClientConn conn(*p.a);
    auto [n, err] = conn.Write(data);
    EXPECT_EQ(n, data.size());
    EXPECT_FALSE(err);
    EXPECT_FALSE(conn.CloseWrite());
    EXPECT_FALSE(conn.CloseWrite());  // once
    EXPECT_EQ(conn.Write("x").second.Message(), "sidechannel: write into a half-closed connection");
    (void)p.a->CloseWrite();
  });
  // Reads the bare stream, not a ServerConn, to see the length prefixes. The flush packet is plain
  // data at this level; the read ends because the writer also half-closes the stream itself.
  auto raw = ReadAll(*p.b);
  writer.join();
  ASSERT_TRUE(raw);
  // Two packets, each with a prefix of four bytes, and the flush packet.
  ASSERT_EQ(raw->size(), 4 + 65516 + 4 + 34484 + 4);
  // The prefix counts itself: 65516 + 4 = 65520, which is fff0 in hexadecimal.
  EXPECT_EQ(raw->substr(0, 4), "fff0");
  // The second packet starts right after the 65520 bytes of the first; 34484 + 4 = 34488 is 86b8.
  EXPECT_EQ(raw->substr(65520, 4), "86b8");
  EXPECT_EQ(raw->substr(raw->size() - 4), "0000");
}

TEST(FramingTest, ReaderErrors) {
  struct Case {
    std::string sent;
    std::string want;  // "" when the read ends cleanly
  };
  // The first case puts an empty packet before the flush packet, which the reader has to skip.
  // "0009abc" announces five payload bytes and brings three, and fff1 is one more than the largest
  // packet length, 65520.
  const Case cases[] = {
      {"0008abcd0004" "0000", ""},
      {"0001", "sidechannel: invalid header 1"},
      {"0003", "sidechannel: invalid header 3"},
      {"00", "pktLineSplitter: incomplete length prefix on \"00\""},
      {"0009abc", "unexpected EOF"},        // inside a payload
      {"0008abcd", "unexpected EOF"},       // without the flush packet
      {"zzzz", R"(pktLineSplitter: decode length: strconv.ParseUint: parsing "zzzz": invalid syntax)"},
      {"fff1", "pktLineSplitter: invalid length: 65521"},
  };
  for (const Case& c : cases) {
    StreamPair p;
    ASSERT_FALSE(p.a->Write(c.sent));
    // Half-closing makes the reader see the end of the input; without it the incomplete cases
    // would wait for more bytes.
    ASSERT_FALSE(p.a->CloseWrite());
    ServerConn conn(std::move(*p.b));
    auto got = ReadAll(conn);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.sent << ": " << got.error().Message();
      EXPECT_EQ(*got, "abcd");
    } else {
      ASSERT_FALSE(got) << c.sent;
      EXPECT_EQ(got.error().Message(), c.want) << c.sent;
    }
  }
}

// The end of an SSH fetch in miniature: the handler has written the whole
// answer and closed before the caller sends its closing flush packet and
// half-closes. The caller still reads the whole answer and its end.
TEST(FramingTest, CallerThatWritesAfterTheHandlerClosedReadsTheWholeAnswer) {
  StreamPair p;
  const std::string answer = Pattern(100000);
  ServerConn handler(std::move(*p.b));
  ASSERT_FALSE(handler.Write(answer));
  ASSERT_FALSE(handler.Close());

  ClientConn caller(*p.a);
  // The handler has already closed its end, and writing the flush packet must still succeed.
  ASSERT_FALSE(caller.CloseWrite());
  ASSERT_FALSE(p.a->CloseWrite());
  // Answered once the handler's side has dealt with the flush packet.
  ASSERT_TRUE(p.client->Ping());
  auto got = ReadAll(caller);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), answer.size());
  EXPECT_TRUE(*got == answer);
  ASSERT_FALSE(caller.Close());
  // The sessions may let go of a closed stream a little later, so this polls for up to 1000 * 5 ms
  // = 5 seconds before the counts are checked.
  for (int i = 0; i < 1000 && (p.client->NumStreams() > 0 || p.server->NumStreams() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(p.client->NumStreams(), 0u);
  EXPECT_EQ(p.server->NumStreams(), 0u);
}

// The waiter ends the stream as its callback did: a failed callback resets
// it, so that the handler stops; a successful one closes it.
TEST(RegistryTest, WaiterResetsTheStreamWhenItsCallbackFails) {
  struct Case {
    Error callback;
    Error handler_sees;
  };
  const Case cases[] = {{Error(), ErrEOF}, {NewError("callback failed"), yamux::ErrStreamReset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback ? c.callback.Message() : "success");
    auto registry = NewRegistry();
    // Holds the callback back until the handler's end has read "ok". Otherwise the reset of the
    // failing case could overtake the confirmation.
    std::promise<void> confirmed;
    auto waiter = registry->Register([&, done = confirmed.get_future().share()](ClientConn&) {
      done.wait();
      return c.callback;
    });
    StreamPair p;  // a: the handler's end, b: the caller's
    // The waiter's thread wakes on this delivery and writes "ok" before it enters the callback.
    ASSERT_FALSE(registry->Receive(waiter->id(), std::move(*p.b)));
    char ok[2];
    ASSERT_EQ(p.a->Read(ok).value_or(0), 2u);
    confirmed.set_value();
    // Close returns only after the waiter has closed or reset the stream, so the read below meets
    // the final state.
    EXPECT_EQ(waiter->Close(), c.callback);
    char buf[16];
    auto n = p.a->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error() == c.handler_sees) << n.error().Message();
  }
}

TEST(RegistryTest, Waiters) {
  auto registry = NewRegistry();
  auto [ctx, waiter] = RegisterSidechannel(Context(), *registry, [](ClientConn&) { return Error(); });
  EXPECT_EQ(waiter->id(), 0);
  EXPECT_EQ(metadata::FromOutgoingContext(ctx)->GetFirst(kMetadataKey), "0");
  // Nothing was delivered, so Close cancels the waiter and takes ID 0 out of the registry; that is
  // why the stream for ID 0 is refused next.
  EXPECT_EQ(waiter->Close(), ErrCallbackDidNotRun);
  StreamPair p;
  EXPECT_EQ(registry->Receive(0, std::move(*p.b)).Message(), "sidechannel registry: ID not registered");
  // IDs are not reused: the next one is 1 although 0 is free again. The null callback is never
  // called, since no stream arrives for this waiter.
  EXPECT_EQ(registry->Register(nullptr)->id(), 1);
}

// A service whose handler answers through the sidechannel: what the caller
// sent, reversed.
class Handler final : public rpctest::TestServiceServer {
 public:
  // Reads up to the caller's flush packet before it answers, so the caller has to finish writing
  // before it waits for the answer. Sidechannel errors become the message of an Internal status,
  // which lets the tests compare their text on the client's side.
  Result<Response> Unary(const Context& ctx, const Request&) override {
    auto conn = OpenSidechannel(ctx);
    if (!conn) return std::unexpected(status::Errorf(codes::Internal, "%s", conn.error().Message()));
    auto data = ReadAll(**conn);
    if (!data) return std::unexpected(status::Errorf(codes::Internal, "%s", data.error().Message()));
    std::string reply(data->rbegin(), data->rend());
    if (Error err = (*conn)->Write(reply)) return std::unexpected(err);
    (void)(*conn)->Close();
    Response resp;
    resp.set_text(std::to_string(data->size()));
    return resp;
  }
};

// A server on a TCP listener with the backchannel handshaker.
struct Node {
  // Port 0 lets the system pick a free port, which address() then reports. The server is started
  // and the handshaker registered before the accepting thread begins, so the first connection
  // finds both in place.
  explicit Node(std::shared_ptr<rpctest::TestServiceServer> impl,
                std::shared_ptr<listenmux::TransportCredentials> creds = listenmux::InsecureCredentials(),
                const std::string& network = "tcp", const std::string& at = "127.0.0.1:0")
      : mux(std::move(creds)) {
    rpctest::RegisterTestServiceServer(server, impl);
    EXPECT_FALSE(server.Start());
    mux.Register(std::make_shared<backchannel::ServerHandshaker>(log::Logger(), std::make_shared<backchannel::Registry>(),
                                                                  rpc::DialOptions{}));
    listener = std::move(*net::Listen(network, at));
    serve = std::async(std::launch::async, [this] { return listenmux::Serve(*listener, mux, server); });
  }
  ~Node() {
    // Closing the listener is what makes Serve return; only then can the wait end, and the server
    // is stopped after nothing feeds it connections any more.
    listener->Close();
    serve.wait();
    server.Stop();
  }
  std::string address() const { return "tcp://" + listener->Addr(); }

  rpc::Server server;
  listenmux::Mux mux;
  std::unique_ptr<net::Listener> listener;
  std::future<Error> serve;
};

// Dials node with a callback server that takes sidechannels into registry.
std::unique_ptr<backchannel::ClientConnection> DialWithSidechannels(const Node& node,
                                                                    std::shared_ptr<Registry> registry,
                                                                    rpc::DialOptions opts = {}) {
  // The callback server maps the magic bytes to the registry's handshaker, so a stream the node
  // opens with them ends up at a waiter of this registry.
  backchannel::ClientHandshaker handshaker(log::Logger(), [registry]() -> Result<backchannel::CallbackServer> {
    return backchannel::CallbackServer{nullptr, {{kMagic, NewServerHandshaker(registry)}}};
  }, backchannel::DefaultConfiguration());
  auto conn = handshaker.Dial(Context(), node.address(), std::move(opts));
  EXPECT_TRUE(conn) << conn.error().Message();
  return std::move(*conn);
}

// The caller's side of one call: sends data, returns what came back.
std::pair<std::string, Result<Response>> Call(rpc::ClientConn& conn, Registry& registry, const std::string& data) {
  // Filled by the callback on the waiter's thread and read only after waiter->Close() has
  // returned, so the two threads do not touch it at once.
  std::string back;
  auto [ctx, waiter] = RegisterSidechannel(Context(), registry, [&](ClientConn& sc) -> Error {
    if (Error err = sc.Write(data).second) return err;
    if (Error err = sc.CloseWrite()) return err;
    auto got = ReadAll(sc);
    if (!got) return got.error();
    back = *got;
    return Error();
  });
  // The connection belongs to the test; the empty deleter lets the client hold a shared_ptr
  // without destroying it.
  auto resp = rpctest::TestServiceClient(std::shared_ptr<rpc::ClientConn>(&conn, [](rpc::ClientConn*) {}))
                  .Unary(ctx, Request());
  // Also proves that the callback ran, as ErrCallbackDidNotRun would count as an error here.
  EXPECT_FALSE(waiter->Close());
  return {back, resp};
}

TEST(SidechannelTest, HandlerExchangesDataWithTheCaller) {
  Node node(std::make_shared<Handler>());
  auto registry = NewRegistry();
  auto conn = DialWithSidechannels(node, registry);
  // More than one packet's payload, so both ends have to handle a packet boundary.
  const std::string data = Pattern(100000);
  auto [back, resp] = Call(*conn->conn(), *registry, data);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "100000");
  EXPECT_EQ(back, std::string(data.rbegin(), data.rend()));
}

TEST(SidechannelTest, DialTakesEveryAddressForm) {
  testhelper::TempDir dir;
  const testhelper::PemPair pair = testhelper::NewKeyPair("DNS:localhost,IP:127.0.0.1");
  auto creds = listenmux::NewTLSCredentials({.cert_chain_pem = pair.cert, .private_key_pem = pair.key});
  ASSERT_TRUE(creds) << creds.error().Message();
  Node plain(std::make_shared<Handler>());
  Node tls(std::make_shared<Handler>(), *creds);
  Node unix(std::make_shared<Handler>(), listenmux::InsecureCredentials(), "unix", dir.Join("ostrel.sock"));
  const std::string plainAt = plain.listener->Addr(), tlsAt = tls.listener->Addr();
  const std::string tlsPort = tlsAt.substr(tlsAt.rfind(':') + 1);
  // Makes the nodes' own certificate the trusted authority for the connections dialled in the
  // loop.
  testhelper::ScopedEnv trust("SSL_CERT_FILE", dir.Write("ca.pem", pair.cert));

  // The dns: forms with an IP address skip the lookup, while dns+tls with localhost goes through
  // the resolver and checks the certificate against that name.
  for (const std::string address : {
           "tcp://" + plainAt, "unix:" + dir.Join("ostrel.sock"), "unix://" + dir.Join("ostrel.sock"),
           "tls://" + tlsAt, "tls://localhost:" + tlsPort, "dns:" + plainAt, "dns:///" + plainAt,
           "dns+tls:///localhost:" + tlsPort}) {
    SCOPED_TRACE(address);
    auto registry = NewRegistry();
    auto conn = Dial(Context(), registry, log::Logger(), address);
    ASSERT_TRUE(conn) << conn.error().Message();
    // The address is part of the data, so an answer can only match the connection it was sent
    // over.
    const std::string sent = "over " + address;
    auto [back, resp] = Call(*(*conn)->conn(), *registry, sent);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(back, std::string(sent.rbegin(), sent.rend()));
    EXPECT_FALSE((*conn)->Close());
  }

  // A certificate that is not trusted, or not for the name dialled.
  {
    // Trusts an unrelated certificate for this block, so the node's name fits but its issuer is
    // unknown.
    testhelper::ScopedEnv other("SSL_CERT_FILE", dir.Write("other.pem", testhelper::NewKeyPair().cert));
    auto conn = Dial(Context(), NewRegistry(), log::Logger(), "tls://" + tlsAt);
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().Message(), ::testing::StartsWith("tls: handshake failed: "));
  }
  const testhelper::PemPair elsewhere = testhelper::NewKeyPair("DNS:elsewhere.example");
  auto wrongName = listenmux::NewTLSCredentials({.cert_chain_pem = elsewhere.cert, .private_key_pem = elsewhere.key});
  ASSERT_TRUE(wrongName);
  Node misnamed(std::make_shared<Handler>(), *wrongName);
  testhelper::ScopedEnv trustOther("SSL_CERT_FILE", dir.Write("elsewhere.pem", elsewhere.cert));
  auto conn = Dial(Context(), NewRegistry(), log::Logger(), "tls://" + misnamed.listener->Addr());
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Message(), ::testing::StartsWith("tls: handshake failed: "));

  // An unknown scheme is refused while the address is being classified, before a socket is opened.
  EXPECT_EQ(Dial(Context(), NewRegistry(), log::Logger(), "ftp://x").error().Message(),
            R"(invalid connection string: "ftp://x")");
}

TEST(SidechannelTest, OpeningFailures) {
  // A context without any metadata and one with empty metadata fail with different messages.
  EXPECT_EQ(OpenSidechannel(Context()).error().Message(), "sidechannel: failed to extract incoming metadata");
  EXPECT_EQ(OpenSidechannel(metadata::NewIncomingContext(Context(), {})).error().Message(),
            "sidechannel: sidechannel-id not found in incoming metadata");

  // A caller that answers something else than "ok".
  Node node(std::make_shared<Handler>());
  backchannel::ClientHandshaker handshaker(log::Logger(), []() -> Result<backchannel::CallbackServer> {
    return backchannel::CallbackServer{nullptr, {{kMagic, [](yamux::Stream s) -> Error {
                                                   char id[8];
                                                   // A read may return fewer bytes than asked for, so
                                                   // it repeats until all eight bytes of the ID are in.
                                                   for (size_t got = 0; got < 8;) got += *s.Read({id + got, 8 - got});
                                                   return s.Write("no");
                                                 }}}};
  }, backchannel::DefaultConfiguration());
  auto conn = handshaker.Dial(Context(), node.address());
  ASSERT_TRUE(conn);
  // The ID is added by hand and no waiter exists: this caller's handshaker ignores it and answers
  // "no" to any stream.
  auto resp = rpctest::TestServiceClient((*conn)->conn())
                  .Unary(metadata::AppendToOutgoingContext(Context(), {kMetadataKey, "0"}), Request());
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Convert(resp.error()).message(), R"(sidechannel: expected ok, got "no")");
}

// The handler never takes an ID that is no whole decimal number for the
// waiter it begins like: waiter 0 is pending, and none of these reach it.
TEST(SidechannelTest, IDThatIsNoWholeDecimalNumberIsRefused) {
  Node node(std::make_shared<Handler>());
  // "abc" has no digits, "0abc" and "0 " begin with a valid 0, and the number of twenty digits
  // does not fit into int64_t.
  for (const std::string id : {"", "abc", "0abc", "0 ", "99999999999999999999"}) {
    auto registry = NewRegistry();
    auto conn = DialWithSidechannels(node, registry);
    // The first waiter of a new registry has ID 0, the one a careless reading of "0abc" would
    // reach.
    auto waiter = registry->Register([](ClientConn&) { return Error(); });
    auto resp = rpctest::TestServiceClient(conn->conn())
                    .Unary(metadata::AppendToOutgoingContext(Context(), {kMetadataKey, id}), Request());
    ASSERT_FALSE(resp) << id;
    EXPECT_EQ(status::Convert(resp.error()).message(), Sprintf("sidechannel: invalid sidechannel-id %q", id));
    // ErrCallbackDidNotRun shows that no stream was delivered to the pending waiter.
    EXPECT_TRUE(Is(waiter->Close(), ErrCallbackDidNotRun)) << id;
  }
}

// The router's part: its handler forwards the call to the server through a
// connection with the proxy interceptor; the server's sidechannel reaches
// the router, which forwards it to its own caller.
class Router final : public rpctest::TestServiceServer {
 public:
  // Takes a function, not a connection, because the router's node is built before its connection
  // to the server exists; it is called on each request.
  explicit Router(std::function<rpc::ClientConn&()> upstream) : upstream_(std::move(upstream)) {}
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    const metadata::MD* in = metadata::FromIncomingContext(ctx);
    // Copies the incoming metadata to the outgoing side. Without it the caller's ID would be lost,
    // and the proxy interceptor would pass the call through without a sidechannel.
    const Context out = metadata::NewOutgoingContext(ctx, in ? *in : metadata::MD());
    return rpctest::TestServiceClient(std::shared_ptr<rpc::ClientConn>(&upstream_(), [](rpc::ClientConn*) {}))
        .Unary(out, req);
  }

 private:
  std::function<rpc::ClientConn&()> upstream_;
};

TEST(SidechannelTest, ForwardedBetweenTwoHops) {
  Node server(std::make_shared<Handler>());
  auto router_registry = NewRegistry();
  // Declared before the router node, whose handler refers to it, so that it outlives the node.
  std::unique_ptr<backchannel::ClientConnection> to_server;
  Node router(std::make_shared<Router>([&]() -> rpc::ClientConn& { return *to_server->conn(); }));
  rpc::DialOptions proxying;
  // The interceptor and the callback server of the connection must share router_registry: the
  // first registers the waiter that the second has to find when the server's stream arrives.
  proxying.unary_interceptors.push_back(NewUnaryProxy(router_registry, log::Logger()));
  to_server = DialWithSidechannels(server, router_registry, proxying);

  auto client_registry = NewRegistry();
  // The router's ID is not the client's: give the client a few first.
  for (int i = 0; i < 3; ++i) (void)client_registry->Register(nullptr)->Close();
  // By now the client has used up IDs 0 to 2, so its call gets 3 while the router's waiter gets 0.
  // If the server announced the client's ID to the router, the registry there would refuse it.
  auto to_router = DialWithSidechannels(router, client_registry);
  // Three full payloads of 65516 bytes make 196548, so a fourth packet carries the remaining 3452.
  const std::string data = Pattern(200000);
  auto [back, resp] = Call(*to_router->conn(), *client_registry, data);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "200000");
  EXPECT_EQ(back, std::string(data.rbegin(), data.rend()));
}

}  // namespace
}  // namespace ostrel::sidechannel
