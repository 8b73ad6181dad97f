/*
 * Runs real servers made by the factory on Unix sockets, and one on TCP with TLS, and checks them
 * from the client's side. A Serving registers a test service, listens, and runs Serve on a thread
 * of its own, while the test dials it with the token that Config also hands to the factory. Trace
 * supplies interceptors that note their names as a call enters them, so the chain's order can be
 * compared with a list. The two stop tests hold a call open inside Service and watch what shutdown
 * does around it. A server has to be stopped before Serve's result can be read, as that read waits
 * for Serve to return.
 */
#include "internal/ostrel/server/server_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <auth/auth.h>  // the top-level one, not the interceptors beside this file
#include "internal/base/os.h"
#include "internal/grpc/middleware/costhandler/costhandler.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/chain_trace.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/tls.h"
#include "rpctest.ostrel.h"

namespace ostrel::server {
namespace {

using rpctest::Request;
using rpctest::Response;
using ::testing::ElementsAreArray;

// Config gives this token to the factory and the clients send it, so both sides must use the same
// constant or authentication refuses the calls.
constexpr char kSecret[] = "factory-secret";

// Echoes, crashes on "crash", and holds Block calls until released.
class Service final : public rpctest::TestServiceServer {
 public:
  Result<Response> Unary(const Context&, const Request& req) override {
    // The exception's text matters: the crash test expects it back in the status message, after
    // "panic: ".
    if (req.text() == "crash") throw std::runtime_error("index out of range");
    Response resp;
    resp.set_text(req.text());
    return resp;
  }
  Error ServerStream(const Request& req, rpc::ServerWriter<Response>& stream) override {
    Response resp;
    resp.set_text(req.text());
    return stream.Send(resp);
  }
  Result<Response> Block(const Context& ctx, const Request&) override {
    // Tells the test that the handler is running. A promise can be fulfilled once, so one Service
    // instance can take a single Block call; a second would throw here.
    blocked.set_value();
    // Until released, or until the call ends.
    auto [either, done] = WithCancel(ctx);
    // Joins two events into one wait: `either` is derived from the call's context and is also
    // cancelled when `release` ends, so the wait below wakes for whichever comes first.
    ContextCallback released = release.OnDone(done);
    // The limit keeps a test that forgets to release the call from hanging for good.
    either.WaitFor(30 * kSecond);
    // The wait doesn't say why it ended, so `release` is asked. If it isn't done, the call's own
    // error is returned, or "never released" when the 30 seconds simply ran out.
    if (!release.Done()) return std::unexpected(ctx.Err() ? ctx.Err() : NewError("never released"));
    Response resp;
    resp.set_text("released");
    return resp;
  }

  // Take the future before starting the Block call, then wait on it to know the call is in
  // progress.
  std::promise<void> blocked;
  // Handler threads read this without a lock, so it has to be set before the service is handed to
  // a Serving.
  Context release = Context();  // replaced by the tests that block
};

// An invalidator with nothing to invalidate.
class NoLeases final : public cache::Invalidator {
 public:
  Result<std::unique_ptr<cache::LeaseEnder>> StartLease(const Context&, const storages::Repository&) override {
    return std::unexpected(NewError("no leases here"));
  }
};

// Records, per call, the chain members it passed in order.
class Trace : public testhelper::ChainTrace {
 public:
  // Adds the name before calling `next`, so names appear in order of entry, outermost first. Both
  // interceptors keep a pointer to this Trace, which must therefore outlive the servers that use
  // them.
  Middleware Probe(std::string name) {
    return {[this, name](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo&,
                         const rpc::UnaryHandler& next) {
              Add(name);
              return next(ctx, req);
            },
            [this, name](rpc::ServerStream& stream, const rpc::MethodInfo&, const rpc::StreamHandler& next) {
              Add(name);
              return next(stream);
            }};
  }
  // Wraps a member of the factory's own so that it records its name.
  ChainMemberHook Hook() {
    // The probe is put around the member: it notes the name, then its `next` runs the member with
    // the real `next`. The name is thus recorded even when the member refuses the call. The unary
    // and stream halves are wrapped alike.
    return [this](std::string_view name, Middleware member) {
      Middleware probe = Probe(std::string(name));
      return Middleware{[probe, inner = member.unary](const Context& ctx, const google::protobuf::Message& req,
                                                      const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
                          // Capturing by reference is enough here because the probe calls this
                          // function before it returns, while `info` and `next` are still alive.
                          return probe.unary(ctx, req, info, [&](const Context& c, const google::protobuf::Message& r) {
                            return inner(c, r, info, next);
                          });
                        },
                        [probe, inner = member.stream](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                                       const rpc::StreamHandler& next) {
                          return probe.stream(stream, info, [&](rpc::ServerStream& s) { return inner(s, info, next); });
                        }};
    };
  }
};

using testhelper::TempDir;

config::Cfg Config() {
  config::Cfg cfg;
  cfg.auth.token = kSecret;
  return cfg;
}

// A server of the factory serving a Unix socket until it stops.
class Serving {
 public:
  // `other`, when given, is registered in place of the echoing service; `service_` is still
  // filled, so service() has an object to return. The service is registered before Serve starts.
  Serving(std::shared_ptr<Server> server, std::string socket, std::shared_ptr<Service> service = nullptr,
          std::shared_ptr<rpctest::TestServiceServer> other = nullptr)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        service_(service ? service : std::make_shared<Service>()) {
    if (other) {
      rpctest::RegisterTestServiceServer(*server_, other);
    } else {
      rpctest::RegisterTestServiceServer(*server_, service_);
    }
    // Listening happens in the constructor's own thread, so a client can dial as soon as the
    // constructor returns, even if the thread below hasn't reached Serve yet. It also lets a
    // failure to listen surface here as an exception.
    auto listener = net::Listen("unix", socket_);
    if (!listener) throw std::runtime_error(listener.error().Message());
    // The task uses `this`, so a Serving has to stay where it was built while the server runs.
    serve_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return server_->Serve(std::move(l));
    });
  }

  // Makes a new connection each time, so a call made after a stop can't ride on one opened
  // earlier. Without the token no credentials are attached at all, which is how the refusal is
  // tested.
  std::shared_ptr<rpc::ClientConn> Dial(bool with_token = true) const {
    rpc::DialOptions opts;
    if (with_token) opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kSecret));
    return *rpc::ClientConn::Dial("unix:" + socket_, std::move(opts));
  }
  Result<Response> Call(const std::string& text, bool with_token = true) const {
    Request req;
    req.set_text(text);
    // Bounds the call, so that a server that doesn't answer gives an error instead of a hanging
    // test.
    auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
    return rpctest::NewTestServiceClient(Dial(with_token)).Unary(ctx, req);
  }
  // Serve's result once the server has stopped.
  Error Served() { return serve_.get(); }
  Service& service() { return *service_; }

 private:
  std::shared_ptr<Server> server_;
  std::string socket_;
  std::shared_ptr<Service> service_;
  // A future from std::async waits for its task when destroyed, so the server must be stopped
  // before the Serving goes out of scope. Being the last member it is destroyed first, while the
  // server and socket path still exist. Its result can be taken once, so Served() is good for one
  // call.
  std::future<Error> serve_;
};

TEST(ServerFactoryTest, ChainsRunInTheirOrderOnEveryServer) {
  // The part of the chain that both servers share, outermost first. "concurrency limits" stands
  // twice because the test passes two limit handlers, and "burden monitor" comes last because the
  // test supplies it as a server option, which runs inside the factory's own head.
  const std::vector<std::string> head = {"correlation",
                                         "request information",
                                         "RPC metrics",
                                         "custom log fields",
                                         "request logging",
                                         "error reporting",
                                         "aborted-call mapping",
                                         "context-error mapping",
                                         "authentication",
                                         "concurrency limits",
                                         "concurrency limits",
                                         "cost",
                                         "cache invalidation",
                                         "crash recovery",
                                         "burden monitor"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    std::string name;
    bool full;  // with housekeeping, the MVCC caches and transaction middleware
    std::vector<std::string> external;
    std::vector<std::string> internal;
  };
  // With everything on, the external server should show 15 + 4 = 19 names and the internal one 15
  // + 1 = 16. Without the optional middleware they show 16 and 15: "MVCC migration" remains on the
  // external side because the test itself passes it in.
  const std::vector<Case> cases = {
      {"every member", true,
       with({"MVCC migration", "housekeeping", "MVCC cache", "transaction"}), with({"MVCC hook cache"})},
      {"without the optional middleware", false, with({"MVCC migration"}), with({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Trace trace;
    TransactionMiddleware tx;
    std::shared_ptr<middleware::housekeeping::Middleware> housekeeping;
    std::shared_ptr<middleware::mvcc::CacheInterceptor> mvcc;
    if (c.full) {
      // This probe is the transaction middleware itself, so it notes its own name and simply
      // passes the call on.
      const Middleware t = trace.Probe("transaction");
      tx = {{t.unary}, {t.stream}};
      // The test's methods are none of the schema's, which both let pass.
      housekeeping = middleware::housekeeping::NewHousekeepingMiddleware(
          log::Logger(), protoregistry::OstrelProtoPreregistered(), nullptr, {}, 20, nullptr);
      mvcc = middleware::mvcc::NewCacheInterceptor(nullptr, protoregistry::OstrelProtoPreregistered(), nullptr,
                                                   log::Logger());
    }
    const config::Cfg cfg = Config();
    // One setup is shared by the two handlers made below, but each call of `limits` builds a
    // separate handler.
    auto setup = limithandler::WithConcurrencyLimiters(cfg).second;
    auto limits = [&] { return limithandler::New(cfg, limithandler::LimitConcurrencyByRepo, setup); };
    auto factory = NewOstrelServerFactory(cfg, log::Logger(), std::make_shared<backchannel::Registry>(),
                                          std::make_shared<NoLeases>(), {limits(), limits()}, tx, housekeeping, mvcc);
    // Installed before either server is created, so that the members of both chains are wrapped.
    factory->SetChainMemberHook(trace.Hook());
    const Middleware burden = trace.Probe("burden monitor");
    const Middleware migration = trace.Probe("MVCC migration");
    auto external = factory->CreateExternal(
        false, {WithUnaryInterceptor(burden.unary), WithStreamInterceptor(burden.stream),
                WithUnaryInterceptor(migration.unary), WithStreamInterceptor(migration.stream)});
    auto internal = factory->CreateInternal({WithUnaryInterceptor(burden.unary), WithStreamInterceptor(burden.stream)});
    ASSERT_TRUE(external && internal);
    Serving ext(*external, dir.Join("external.sock"));
    Serving in(*internal, dir.Join("internal.sock"));

    for (auto [serving, want] : {std::pair{&ext, c.external}, std::pair{&in, c.internal}}) {
      auto resp = serving->Call("hello");
      ASSERT_TRUE(resp) << resp.error().Message();
      // The match is exact, so a name left over from an earlier call would fail it too. That is
      // why the trace is taken after each call and the calls run one at a time.
      EXPECT_THAT(trace.Take(), ElementsAreArray(want)) << "unary";

      Request req;
      req.set_text("hello");
      auto stream = rpctest::NewTestServiceClient(serving->Dial()).ServerStream(Context(), req);
      ASSERT_TRUE(stream);
      // Reads the stream to its end, so the call is over before its names are compared.
      while (stream->Recv()) {
      }
      EXPECT_THAT(trace.Take(), ElementsAreArray(want)) << "stream";
    }
    // Stop comes first because Served() waits for Serve to return. An Error that tests false means
    // Serve ended without one. Housekeeping is stopped last, once no server can call it.
    factory->Stop();
    EXPECT_FALSE(ext.Served());
    EXPECT_FALSE(in.Served());
    if (housekeeping) housekeeping->Stop();
  }
}

// A unary call made as a stream, for its trailers.
struct Outcome {
  codes::Code code;
  std::string message;
  // Empty when the server sent no cost trailer, which the tests tell apart from a trailer with a
  // value.
  std::optional<std::string> cost;
};
Outcome CallWithTrailers(const Serving& serving, const std::string& text, bool with_token) {
  auto stream = serving.Dial(with_token)->NewStream(Context(), rpc::StreamDesc{},
                                                     rpctest::TestService_Unary_FullMethodName);
  Request req;
  req.set_text(text);
  (void)(*stream)->SendMsg(req);
  (void)(*stream)->CloseSend();
  Response resp;
  Error err;
  // Trailers arrive at the end of a call, so messages are read until an error ends the loop, and
  // only then is the trailer looked up.
  while (!(err = (*stream)->RecvMsg(resp))) {
  }
  const auto cost = (*stream)->Trailer().Get(costhandler::kCostTrailer);
  // End of stream is how a successful call finishes, so it becomes a default status; any other
  // error is converted to its code and message.
  const status::Status st = Is(err, ErrEOF) ? status::Status() : status::Convert(err);
  return {st.code(), st.message(), cost.empty() ? std::nullopt : std::optional(cost.front())};
}

TEST(ServerFactoryTest, EveryServerChecksTokensAndRecoversFromCrashes) {
  TempDir dir;
  auto capture = testhelper::LogCapture::New();
  auto factory =
      NewOstrelServerFactory(Config(), capture->Logger(), std::make_shared<backchannel::Registry>(), nullptr,
                                        {}, {}, nullptr, nullptr);
  Serving ext(*factory->CreateExternal(false), dir.Join("external.sock"));
  Serving in(*factory->CreateInternal(), dir.Join("internal.sock"));

  for (const Serving* serving : {&ext, &in}) {
    // Without a token the call is refused before it costs anything.
    const Outcome refused = CallWithTrailers(*serving, "hello", false);
    EXPECT_EQ(refused.code, codes::Unauthenticated);
    EXPECT_EQ(refused.cost, std::nullopt);

    // A crash inside is caught within the cost handler: the call still
    // carries its cost.
    const Outcome crashed = CallWithTrailers(*serving, "crash", true);
    EXPECT_EQ(crashed.code, codes::Internal);
    EXPECT_EQ(crashed.message, "panic: index out of range");
    EXPECT_TRUE(crashed.cost.has_value());

    const Outcome ok = CallWithTrailers(*serving, "hello", true);
    EXPECT_EQ(ok.code, codes::OK) << ok.message;
    EXPECT_TRUE(ok.cost.has_value());
  }
  // The refused calls got their request lines too.
  const auto lines = capture->WithMessage("finished unary call with code Unauthenticated");
  // One refused call per server makes two lines. They exist because request logging sits outside
  // authentication in the chain; the crashed and successful calls end with other codes and don't
  // match.
  EXPECT_EQ(lines.size(), 2u);
  factory->Stop();
}

TEST(ServerFactoryTest, GracefulStopDrainsExternalServersBeforeTheInternalOne) {
  TempDir dir;
  auto factory =
      NewOstrelServerFactory(Config(), log::Logger(), std::make_shared<backchannel::Registry>(), nullptr, {}, {},
                             nullptr, nullptr);
  auto [release, do_release] = WithCancel(Context());
  auto service = std::make_shared<Service>();
  // Set before the Serving below starts to accept calls, as the handler reads it from another
  // thread.
  service->release = release;
  Serving ext(*factory->CreateExternal(false), dir.Join("external.sock"), service);
  Serving in(*factory->CreateInternal(), dir.Join("internal.sock"));

  auto blocked = service->blocked.get_future();
  auto running = std::async(std::launch::async, [&] {
    return rpctest::NewTestServiceClient(ext.Dial()).Block(Context(), Request());
  });
  // The call must be inside the handler before the stop begins; otherwise GracefulStop might find
  // nothing to wait for.
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Runs on another thread because it returns only after the held call has finished.
  auto stop = std::async(std::launch::async, [&] { factory->GracefulStop(); });
  // The external server takes nothing new, and its Serve has returned...
  EXPECT_FALSE(ext.Served());
  EXPECT_FALSE(ext.Call("late"));
  // ...while the internal one still serves the hook calls of the running one.
  for (int i = 0; i < 3; ++i) {
    auto resp = in.Call("hook");
    ASSERT_TRUE(resp) << resp.error().Message();
    // Spreads the three calls over some 60 milliseconds, so the internal server is seen to stay up
    // during the drain and not just at its start.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A timeout is the wanted result: GracefulStop is still waiting for the held call.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  do_release();
  auto resp = running.get();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "released");
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(in.Served());
  EXPECT_FALSE(in.Call("after"));
}

TEST(ServerFactoryTest, StopEndsAGracefulStopThatWaitsForACall) {
  TempDir dir;
  auto factory =
      NewOstrelServerFactory(Config(), log::Logger(), std::make_shared<backchannel::Registry>(), nullptr, {}, {},
                             nullptr, nullptr);
  auto service = std::make_shared<Service>();
  // The cancel function is kept but not called, so the service doesn't release the call and only
  // Stop can end it early.
  auto [never, unused] = WithCancel(Context());
  service->release = never;
  Serving ext(*factory->CreateExternal(false), dir.Join("external.sock"), service);
  Serving in(*factory->CreateInternal(), dir.Join("internal.sock"));
  auto blocked = service->blocked.get_future();
  auto running = std::async(std::launch::async, [&] {
    return rpctest::NewTestServiceClient(ext.Dial()).Block(Context(), Request());
  });
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto graceful = std::async(std::launch::async, [&] { factory->GracefulStop(); });
  // Makes sure the graceful stop is really held up before Stop is called, so the test covers the
  // two overlapping.
  EXPECT_EQ(graceful.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  factory->Stop();
  // The held call ends with an error, not with "released", and with it gone the graceful stop can
  // return as well.
  EXPECT_FALSE(running.get());
  ASSERT_EQ(graceful.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(in.Call("after"));
}

// Answers with what the caller's own service says over the backchannel.
class CallingBack final : public rpctest::TestServiceServer {
 public:
  explicit CallingBack(std::shared_ptr<backchannel::Registry> registry) : registry_(std::move(registry)) {}
  // Finds the caller's own connection by the peer ID in the call's context and sends the same
  // request back over it. A caller without a backchannel gets the lookup's error.
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    auto id = backchannel::GetPeerID(ctx);
    if (!id) return std::unexpected(id.error());
    auto conn = registry_->Backchannel(*id);
    if (!conn) return std::unexpected(conn.error());
    return rpctest::NewTestServiceClient(*conn).Unary(ctx, req);
  }

 private:
  std::shared_ptr<backchannel::Registry> registry_;
};

TEST(ServerFactoryTest, CallersThatDialWithABackchannelAreCalledBack) {
  TempDir dir;
  // The factory and CallingBack must share this registry: the peer ID from a call's context is
  // looked up in it.
  auto registry = std::make_shared<backchannel::Registry>();
  auto factory = NewOstrelServerFactory(Config(), log::Logger(), registry, nullptr, {}, {}, nullptr, nullptr);
  Serving ext(*factory->CreateExternal(false), dir.Join("external.sock"), nullptr,
              std::make_shared<CallingBack>(registry));

  backchannel::ClientHandshaker handshaker(
      log::Logger(),
      []() -> Result<backchannel::CallbackServer> {
        auto callback = std::make_shared<rpc::Server>();
        rpctest::RegisterTestServiceServer(*callback, std::make_shared<Service>());
        // The callback server is started before it is handed to the handshaker, and a failed start
        // is returned as an error.
        if (Error err = callback->Start()) return std::unexpected(err);
        return backchannel::CallbackServer{callback, {}};
      },
      backchannel::DefaultConfiguration());
  rpc::DialOptions opts;
  opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kSecret));
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  auto conn = handshaker.Dial(ctx, "unix:" + dir.Join("external.sock"), std::move(opts));
  ASSERT_TRUE(conn) << conn.error().Message();
  Request req;
  req.set_text("from the caller's side");
  auto resp = rpctest::NewTestServiceClient((*conn)->conn()).Unary(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  // CallingBack has no text of its own, so this echo must come from the Service on the callback
  // server: out to the external server, back to the caller, and out again as the reply.
  EXPECT_EQ(resp->text(), "from the caller's side");
  factory->Stop();
  (void)(*conn)->Close();
}

TEST(ServerFactoryTest, SecureServersServeTLSWithTheConfiguredKeyPair) {
  TempDir dir;
  const testhelper::PemPair pair = testhelper::NewKeyPair();
  config::Cfg cfg = Config();
  // Only the paths are set here; the files are written further down, so the first secure server
  // finds nothing to load.
  cfg.tls.certificate_path = dir.Join("cert.pem");
  cfg.tls.key_path = dir.Join("key.pem");
  auto factory = NewOstrelServerFactory(cfg, log::Logger(), std::make_shared<backchannel::Registry>(), nullptr, {},
                                        {}, nullptr, nullptr);

  // Missing files fail the secure server only.
  auto missing = factory->CreateExternal(true);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith("error reading certificate and key paths: loading x509 keypair: open " +
                                    cfg.tls.certificate_path + ": "));
  EXPECT_TRUE(factory->CreateExternal(false));

  std::ofstream(cfg.tls.certificate_path) << pair.cert;
  std::ofstream(cfg.tls.key_path) << pair.key;
  // The same factory now succeeds, which shows that the key pair is read when a secure server is
  // created and not when the factory is.
  auto secure = factory->CreateExternal(true);
  ASSERT_TRUE(secure) << secure.error().Message();
  rpctest::RegisterTestServiceServer(**secure, std::make_shared<Service>());
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string port = (*listener)->Addr().substr((*listener)->Addr().rfind(':') + 1);
  auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
    return (*secure)->Serve(std::move(l));
  });

  grpc::SslCredentialsOptions ssl;
  // The test's certificate is its own trust root here. The client also checks the dialled name
  // against it, hence "localhost" in the address below.
  ssl.pem_root_certs = pair.cert;
  rpc::DialOptions opts;
  opts.transport_credentials = grpc::SslCredentials(ssl);
  opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kSecret));
  auto conn = rpc::ClientConn::Dial("localhost:" + port, std::move(opts));
  ASSERT_TRUE(conn);
  Request req;
  req.set_text("over tls");
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  auto resp = rpctest::NewTestServiceClient(*conn).Unary(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "over tls");

  // Nothing older than TLS 1.2 is accepted.
  auto fd = net::Dial("tcp", "127.0.0.1:" + port);
  ASSERT_TRUE(fd);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> old(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(old.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old.get(), TLS1_1_VERSION);
  // At OpenSSL's higher security levels the client may refuse these old versions by itself. Level
  // 0 lets it offer them, so that the refusal tested is the server's.
  SSL_CTX_set_security_level(old.get(), 0);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_conn(SSL_new(old.get()), SSL_free);
  // SSL_set_fd doesn't take over the descriptor, so `fd` still owns it and has to outlive the
  // handshake.
  SSL_set_fd(ssl_conn.get(), fd->get());
  // SSL_connect returns 1 only for a completed handshake; 0 and negative values both mean it
  // failed.
  EXPECT_NE(SSL_connect(ssl_conn.get()), 1);

  factory->Stop();
  EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace ostrel::server
