// The router's servers: their chains, the proxy behind every unregistered
// method, authentication, TLS and the stops.
#include "internal/kestrane/server_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <auth/auth.h>  // the top-level one: the client's credentials
#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/chain_trace.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "internal.ostrel.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"
#include "rpctest.ostrel.h"
#include "transaction.ostrel.h"

namespace ostrel::kestrane {
namespace {

using rpctest::Request;
using rpctest::Response;
using ::testing::ElementsAreArray;

// Each test builds servers through the factory, serves one on a Unix socket in a temporary
// directory and calls it as a client would. The fixture's director forwards what reaches the proxy
// to an in-process echo backend and notes the method's full name, so a test can tell calls the
// router answered from calls it passed on. The factory copies the dependencies, so a test sets the
// configuration and the hook before it creates a server. It must also stop the factory before the
// serving object leaves scope, because that object waits for the serve loop to end.
constexpr char kSecret[] = "router-secret";

// The backend the test's director sends every call to.
class Echo final : public rpctest::TestServiceServer {
 public:
  // The prefix proves that the backend made the reply: "hello" comes back as "echo:hello".
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    Response resp;
    resp.set_text("echo:" + req.text());
    return resp;
  }
  Error Bidi(rpc::ServerReaderWriter<Request, Response>& stream) override {
    for (;;) {
      auto req = stream.Recv();
      // The client's half-close arrives as ErrEOF and ends the stream with success; any other
      // receive error becomes the call's status.
      if (!req) return Is(req.error(), ErrEOF) ? Error() : req.error();
      Response resp;
      resp.set_text("echo:" + req->text());
      if (Error err = stream.Send(resp)) return err;
    }
  }
};

// Records the chain members a call passed, in order.
class Trace : public testhelper::ChainTrace {
 public:
  // The factory calls the hook once per name for each chain, with only that chain's form set, so
  // one of the two branches below applies per call. The wrappers keep a pointer to this object,
  // which therefore has to outlive the servers built with the hook.
  ChainMemberHook Hook() {
    return [this](std::string_view n, server::Middleware member) {
      // The view points into a list local to the server's construction, while the wrappers run
      // later, so they need a copy of the name.
      const std::string name(n);
      if (member.unary) {
        // The init-capture copies the old interceptor before the assignment replaces it; calling
        // member.unary from inside the wrapper instead would not reach the real one.
        member.unary = [this, name, inner = member.unary](const Context& ctx, const google::protobuf::Message& req,
                                                          const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
          // The name is noted before the inner member runs, so the trace lists members outermost
          // first and includes one that then refuses the call.
          Add(name);
          return inner(ctx, req, info, next);
        };
      }
      if (member.stream) {
        member.stream = [this, name, inner = member.stream](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                                            const rpc::StreamHandler& next) {
          Add(name);
          return inner(stream, info, next);
        };
      }
      return member;
    };
  }
};

using testhelper::TempDir;

// A server of the factory on a Unix socket until it stops.
class Serving {
 public:
  Serving(std::shared_ptr<server::Server> server, std::string socket)
      : server_(std::move(server)), socket_(std::move(socket)) {
    // The socket is listening before the constructor returns, so a test can dial at once even if
    // the serving thread has not started yet.
    auto listener = net::Listen("unix", socket_);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure to
    // listen is thrown.
    if (!listener) throw std::runtime_error(listener.error().Message());
    // The lambda is mutable because it moves the listener out of its own capture. It reaches the
    // server through this object, which must stay where it is while serving.
    serve_ = std::async(std::launch::async,
                        [this, l = std::move(*listener)]() mutable { return server_->Serve(std::move(l)); });
  }
  // Without the token the connection carries no credentials, which lets a test see how the
  // authentication member treats such a call.
  std::shared_ptr<rpc::ClientConn> Dial(bool with_token = true) const {
    rpc::DialOptions opts;
    if (with_token) opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kSecret));
    return *rpc::ClientConn::Dial("unix:" + socket_, std::move(opts));
  }
  // Blocks until the serve loop ends, so stop the server first. A future gives up its result once,
  // so call this at most once per object.
  Error Served() { return serve_.get(); }

 private:
  std::shared_ptr<server::Server> server_;
  std::string socket_;
  // A future from std::async waits in its destructor for the task. As the last member it is
  // destroyed first, while the server and the socket path still exist.
  std::future<Error> serve_;
};

// The director stored in the dependencies points back to this object, and so do the copies that
// factories hold. Declare a fixture before the factories made from it, so that it outlives them.
struct Fixture {
  explicit Fixture(::ostrel::auth::Config auth = {}) {
    rpctest::RegisterTestServiceServer(backend, std::make_shared<Echo>());
    serving = std::make_unique<testhelper::UnixServer>(backend);
    backend_conn = serving->Dial();
    deps.Config.auth = std::move(auth);
    deps.Logger = capture->Logger();
    // Every call goes to the backend, with its first message as it came.
    deps.Director = [this](const Context& ctx, std::string_view method,
                           proxy::StreamPeeker& peeker) -> Result<proxy::StreamParameters> {
      {
        // Calls run on the server's threads, so the list needs the lock. It is released before
        // Peek, which may have to wait for the client's first message.
        std::lock_guard lock(mu);
        directed.emplace_back(method);
      }
      auto first = peeker.Peek();
      // A call that ends before its first message fails here, but its method has already been
      // recorded.
      if (!first) return std::unexpected(first.error());
      return proxy::StreamParameters(proxy::Destination{Context(), backend_conn, *first, nullptr}, {});
    };
  }

  rpc::Server backend;
  std::unique_ptr<testhelper::UnixServer> serving;
  std::shared_ptr<rpc::ClientConn> backend_conn;
  std::shared_ptr<testhelper::LogCapture> capture = testhelper::LogCapture::New();
  Dependencies deps;
  std::mutex mu;
  std::vector<std::string> directed;
};

TEST(ServerFactoryTest, UnregisteredMethodsGoThroughTheChainsToTheProxy) {
  TempDir dir;
  Fixture f;
  Trace trace;
  auto factory = NewServerFactory(f.deps);
  // Must come before Create, which hands the hook to the server as it is built; a server that
  // exists already would not be traced.
  factory->SetChainMemberHook(trace.Hook());
  auto srv = factory->Create(false);
  ASSERT_TRUE(srv) << srv.error().Message();
  Serving serving(*srv, dir.Join("router.sock"));
  const auto client = rpctest::NewTestServiceClient(serving.Dial());

  // Both lists hold the same ten names. In the unary chain "crash recovery" and "method types"
  // stand just before "authentication"; in the stream chain "method types" is second and "crash
  // recovery" last. The tracing interceptor is added without passing the hook, so it does not
  // appear.
  const std::vector<std::string> unaryChain = {
      "correlation",     "request information", "custom log fields", "RPC metrics",  "request logging",
      "error reporting", "context-error mapping", "crash recovery",  "method types", "authentication"};
  const std::vector<std::string> streamChain = {
      "correlation",     "method types",          "request information", "custom log fields", "RPC metrics",
      "request logging", "error reporting", "context-error mapping", "authentication",    "crash recovery"};

  // A method of the router's own: the unary chain.
  grpc::health::v1::HealthCheckRequest check;
  auto health = grpc::health::v1::NewHealthClient(serving.Dial()).Check(Context(), check);
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status(), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_THAT(trace.Take(), ElementsAreArray(unaryChain));

  // Any other method, unary or streaming, is proxied through the stream
  // chain.
  Request req;
  req.set_text("hello");
  auto resp = client.Unary(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "echo:hello");
  // The client made a unary call, yet the proxy handles it as a stream, so the stream order is
  // expected.
  EXPECT_THAT(trace.Take(), ElementsAreArray(streamChain));

  auto stream = client.Bidi(Context());
  ASSERT_TRUE(stream);
  // Two round trips on one stream: the chain runs once per call and not per message, so the trace
  // afterwards holds the ten names only once.
  for (const std::string text : {"a", "b"}) {
    req.set_text(text);
    ASSERT_FALSE(stream->Send(req));
    auto got = stream->Recv();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->text(), "echo:" + text);
  }
  ASSERT_FALSE(stream->CloseSend());
  // The half-close makes the backend's loop return success, which the client sees as the end of
  // the stream.
  EXPECT_TRUE(Is(stream->Recv().error(), ErrEOF));
  EXPECT_THAT(trace.Take(), ElementsAreArray(streamChain));
  // So is a method of the schema, which the router's server dispatches
  // itself: the backend here does not serve it.
  RefExistsRequest exists;
  exists.set_ref("refs/heads/main");
  auto ref = NewRefServiceClient(serving.Dial()).RefExists(Context(), exists);
  ASSERT_FALSE(ref);
  // The code alone would not show who refused the call; the stream trace and the recorded method
  // below prove that it went through the proxy.
  EXPECT_EQ(status::Code(ref.error()), codes::Unimplemented) << ref.error().Message();
  EXPECT_THAT(trace.Take(), ElementsAreArray(streamChain));
  {
    std::lock_guard lock(f.mu);
    // The health check is absent because the router answered it itself. The three proxied calls
    // appear in the order they were made.
    EXPECT_EQ(f.directed,
              (std::vector<std::string>{rpctest::TestService_Unary_FullMethodName,
                                        rpctest::TestService_Bidi_FullMethodName, "/ostrel.RefService/RefExists"}));
  }

  // The transaction service answers clients with a refusal.
  StopTransactionRequest stop;
  // The id does not matter, since no transaction exists and the service refuses every call that
  // comes in on a listener.
  stop.set_transaction_id(1);
  auto vote = NewRefTransactionClient(serving.Dial()).StopTransaction(Context(), stop);
  ASSERT_FALSE(vote);
  EXPECT_EQ(status::Convert(vote.error()).code(), codes::PermissionDenied);

  factory->GracefulStop();
  // GracefulStop has waited for the server, so the result is due; an empty error means the serve
  // loop ended cleanly.
  EXPECT_FALSE(serving.Served());
}

TEST(ServerFactoryTest, TokensAreCheckedExceptForHealth) {
  struct Case {
    std::string name;
    bool transitioning;
    bool with_token;
    codes::Code want;
  };
  const std::vector<Case> cases = {
      {"no token", false, false, codes::Unauthenticated},
      {"token", false, true, codes::OK},
      {"transitioning, no token", true, false, codes::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::ostrel::auth::Config auth;
    auth.token = kSecret;
    auth.transitioning = c.transitioning;
    Fixture f(auth);
    auto factory = NewServerFactory(f.deps);
    Serving serving(*factory->Create(false), dir.Join("router.sock"));
    grpc::health::v1::HealthCheckRequest check;
    // Dialled without a token in every case, so the first case shows health answering on a server
    // that refuses the other call.
    EXPECT_TRUE(grpc::health::v1::NewHealthClient(serving.Dial(false)).Check(Context(), check));
    Request req;
    auto resp = rpctest::NewTestServiceClient(serving.Dial(c.with_token)).Unary(Context(), req);
    EXPECT_EQ(resp ? codes::OK : status::Convert(resp.error()).code(), c.want);
    std::lock_guard lock(f.mu);
    // Authentication runs before the proxy handler, so a refused call must never reach the
    // director. The health check is not proxied either, which leaves exactly one entry for an
    // admitted call.
    EXPECT_EQ(f.directed.size(), c.want == codes::OK ? 1u : 0u);
    factory->Stop();
  }
}

// Under the per-repository strategy the router answers six repository RPCs
// itself (an empty request is refused before the database is asked);
// under the others they reach the proxy like the rest of their services.
TEST(ServerFactoryTest, RepositoryHandlersOnlyPerRepository) {
  const std::string exists = "/ostrel.RepositoryService/RepositoryExists";
  const std::string size = "/ostrel.RepositoryService/RepositorySize";
  const std::string walk = "/ostrel.InternalOstrel/WalkRepos";
  struct Case {
    std::string strategy;
    std::vector<std::string> directed;
  };
  const std::vector<Case> cases = {
      {"per_repository", {size}},
      {"sql", {exists, size, walk}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    TempDir dir;
    Fixture f;
    // Set before the factory is made, because the factory takes its own copy of the dependencies.
    f.deps.Config.failover.election_strategy = c.strategy;
    auto factory = NewServerFactory(f.deps);
    Serving serving(*factory->Create(false), dir.Join("router.sock"));
    auto repos = NewRepositoryServiceClient(serving.Dial(false));
    auto answered = repos.RepositoryExists(Context(), RepositoryExistsRequest());
    ASSERT_FALSE(answered);
    // The call fails under both strategies, so the message tells them apart: the router's own
    // handler reports the missing repository, while the echo backend does not serve the method at
    // all.
    EXPECT_EQ(status::Convert(answered.error()).message() == "repository not set", c.strategy == "per_repository");
    EXPECT_FALSE(repos.RepositorySize(Context(), RepositorySizeRequest()));
    auto walked = NewInternalOstrelClient(serving.Dial(false)).WalkRepos(Context(), WalkReposRequest());
    ASSERT_TRUE(walked);
    // Opening the stream succeeds on the client's side even when the call is going to fail; the
    // error arrives with the first receive. Waiting for it also ensures that the director has run
    // before its list is read.
    EXPECT_FALSE(walked->Recv());
    std::lock_guard lock(f.mu);
    // With "per_repository" only RepositorySize is passed on; with "sql" all three are, in call
    // order.
    EXPECT_EQ(f.directed, c.directed);
    factory->Stop();
  }
}

TEST(ServerFactoryTest, SecureServersNeedTheirKeyPair) {
  Fixture f;
  f.deps.Config.tls.certificate_path = "/nonexistent/cert.pem";
  f.deps.Config.tls.key_path = "/nonexistent/key.pem";
  auto factory = NewServerFactory(f.deps);
  auto secure = factory->Create(true);
  ASSERT_FALSE(secure);
  // Only the prefix is fixed; the rest is the text of the underlying load error.
  EXPECT_THAT(secure.error().Message(), ::testing::StartsWith("load certificate key pair: "));
  // The same bad paths do no harm here, since the key pair is read only for a secure server. The
  // failed one was not kept, so the stop below covers just this server, which never served.
  EXPECT_TRUE(factory->Create(false));
  factory->GracefulStop();
}

TEST(ServerFactoryTest, GracefulStopWithoutServersReturns) {
  Fixture f;
  // With no servers there are no stopping threads to join, so the call returns at once.
  NewServerFactory(f.deps)->GracefulStop();
}

TEST(WarnDupeAddrsTest, OnlyWithinAVirtualStorage) {
  auto capture = testhelper::LogCapture::New();
  config::Config conf;
  // "unix:/x" occurs three times, but addresses are compared afresh within each virtual storage.
  // Its use in both "a" and "b" does not count; only the second node of "b" does, giving one
  // conflict and one redundancy warning.
  conf.virtual_storages = {
      config::VirtualStorage{"a", {config::Node{"1", "unix:/x"}, config::Node{"2", "unix:/y"}}, 0},
      config::VirtualStorage{"b", {config::Node{"1", "unix:/x"}, config::Node{"2", "unix:/x"}}, 0},
  };
  warnDupeAddrs(capture->Logger(), conf);
  const auto dupes = capture->WithMessage("more than one backend node is hosted at same address");
  ASSERT_EQ(dupes.size(), 1u);
  EXPECT_EQ(dupes[0]["conflicting_address"], "unix:/x");
  EXPECT_EQ(capture->WithMessage("your Kestrane configuration may not offer actual redundancy").size(), 1u);

  auto quiet = testhelper::LogCapture::New();
  // Removing "b" leaves "a" with two distinct addresses, so nothing at all may be logged.
  conf.virtual_storages.pop_back();
  warnDupeAddrs(quiet->Logger(), conf);
  EXPECT_TRUE(quiet->Records().empty());
}

}  // namespace
}  // namespace ostrel::kestrane
