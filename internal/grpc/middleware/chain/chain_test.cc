// The request-handling interceptors in the order the server chains them:
// correlation, request information, custom fields, request logging, error
// reporting, aborted-call and context-error mapping, token authentication,
// cost and crash recovery, with the payload counters and the request log
// handler as stats handlers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/auth.h"
#include "corvik/correlation/grpc/grpc.h"
#include "internal/grpc/grpcstats/grpcstats.h"
#include "internal/grpc/middleware/costhandler/costhandler.h"
#include "internal/grpc/middleware/customfieldshandler/customfieldshandler.h"
#include "internal/grpc/middleware/featureflag/featureflag.h"
#include "internal/grpc/middleware/loghandler/loghandler.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/middleware/sentryhandler/sentryhandler.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"

namespace ostrel {
namespace {

using nlohmann::json;

// Shared by the server's configuration and the default credentials of Call, so a test causes a
// refusal by passing another secret or an empty one.
constexpr char kSecret[] = "chain-secret";
constexpr char kMethod[] = "/ostrel.RepositoryService/RepositoryExists";

// Behaves by the repository's relative path.
class Repositories final : public RepositoryServiceServer {
 public:
  Result<RepositoryExistsResponse> RepositoryExists(const Context& ctx, const RepositoryExistsRequest& req) override {
    // Recorded before any outcome is chosen, so "handler.calls" in a request's log line shows that
    // the handler was reached, and its absence that the call was refused earlier.
    log::CustomFieldsFromContext(ctx)->RecordSum("handler.calls", 1);
    const std::string& path = req.repository().relative_path();
    if (path == "crash") throw std::runtime_error("index out of range");
    if (path == "abort") return std::unexpected(structerr::NewAborted("lost the vote").WithMetadata("vote", 1));
    // Blocks until the call's context ends, then returns an error without a status code, leaving
    // the code to the context-error mapping. A call on this path needs a deadline or a
    // cancellation to finish.
    if (path == "slow") {
      ctx.Wait();
      return std::unexpected(NewError("gave up"));
    }
    RepositoryExistsResponse resp;
    // On the wire this is two bytes, a tag and a one-byte true, which is the response size
    // SuccessfulCall expects in the log.
    resp.set_exists(true);
    return resp;
  }
};

// Serves the full chain on a socket, with a log capture and an event list of its own. Request
// metrics are not held here, so tests compare them before and after a call.
class ChainServer {
 public:
  ChainServer() : capture_(testhelper::LogCapture::New()) {
    auth::Config cfg;
    cfg.token = kSecret;
    const log::Logger logger = capture_->Logger();
    // Called from server threads while a test may be reading the events, hence the lock. It
    // captures this, so the server must stop before the members it uses go away.
    auto reporter = sentryhandler::WithEventReporter([this](sentry::Event event) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    });
    // Each fields producer adds its part to the request log line: "handler.calls" from the custom
    // fields, payload sizes from grpcstats and "error_metadata" from structerr.
    const log::MessageProducer producer = loghandler::MessageProducer(
        loghandler::PropagationMessageProducer(log::DefaultMessageProducer),
        {customfieldshandler::FieldsProducer, grpcstats::FieldsProducer, featureflag::FieldsProducer,
         structerr::FieldsProducer});
    const log::ServerInterceptorOptions log_opts{.message_producer = producer,
                                                 .decider = log::MatchRequestLogMethod};

    rpc::ServerOptions opts;
    // The log handler wraps the payload counter and is given the grpcstats producer too, since
    // byte counts come from stats handlers and not from the interceptors.
    opts.stats_handlers.push_back(std::make_shared<loghandler::PerRPCLogHandler>(
        std::make_shared<grpcstats::PayloadBytes>(), std::vector<loghandler::FieldsProducer>{grpcstats::FieldsProducer}));
    // The order matters, outermost first. Logging and error reporting surround authentication, so
    // refused calls are logged and reported. The cost handler sits inside it, so they carry no
    // cost trailer. Panic recovery is innermost, so everything outside it sees a crash as an
    // Internal error.
    opts.unary_interceptors = {
        grpccorrelation::UnaryServerCorrelationInterceptor(),
        requestinfohandler::UnaryInterceptor(),
        customfieldshandler::UnaryInterceptor(),
        log::UnaryServerInterceptor(logger.WithField("component", "ostrel.UnaryServerInterceptor"), log_opts),
        sentryhandler::UnaryLogHandler({reporter}),
        statushandler::AbortedErrorUnaryInterceptor(),
        statushandler::Unary(),
        auth::UnaryServerInterceptor(cfg),
        costhandler::UnaryInterceptor(),
        panichandler::UnaryPanicHandler(logger),
    };
    // Same order as the unary list; keep the two in step. RepositoryExists is served as a unary
    // method, so the calls made by Call pass through the unary list.
    opts.stream_interceptors = {
        grpccorrelation::StreamServerCorrelationInterceptor(),
        requestinfohandler::StreamInterceptor(),
        customfieldshandler::StreamInterceptor(),
        log::StreamServerInterceptor(logger.WithField("component", "ostrel.StreamServerInterceptor"), log_opts),
        sentryhandler::StreamLogHandler({reporter}),
        statushandler::AbortedErrorStreamInterceptor(),
        statushandler::Stream(),
        auth::StreamServerInterceptor(cfg),
        costhandler::StreamInterceptor(),
        panichandler::StreamPanicHandler(logger),
    };
    server_ = std::make_unique<rpc::Server>(std::move(opts));
    RegisterRepositoryServiceServer(*server_, std::make_shared<Repositories>());
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
  }

  struct Outcome {
    status::Status status;
    std::string cost;  // "" without the trailer
  };

  // RepositoryExists on `path`, with a token for `secret` unless it is empty.
  Outcome Call(const std::string& path, const std::string& secret = kSecret, Context ctx = Context()) {
    // Each call dials its own connection, because the credentials belong to the dial options and
    // differ between calls.
    rpc::DialOptions dial;
    if (!secret.empty()) dial.per_rpc_credentials.push_back(auth::RPCCredentialsV2(secret));
    // "client_name" is the label by which Requests finds these calls in the metrics.
    ctx = metadata::AppendToOutgoingContext(ctx, {"client_name", "chain-test", "deadline_type", "regular"});
    // A unary call made as a stream, for its trailer.
    auto stream = serving_->Dial(std::move(dial))->NewStream(ctx, rpc::StreamDesc{}, kMethod);
    EXPECT_TRUE(stream);
    RepositoryExistsRequest req;
    req.mutable_repository()->set_storage_name("default");
    req.mutable_repository()->set_relative_path(path);
    // A call refused at once may have ended before its request goes out.
    const Error sent = (*stream)->SendMsg(req);
    EXPECT_TRUE(!sent || Is(sent, ErrEOF)) << sent.Message();
    EXPECT_FALSE((*stream)->CloseSend());
    RepositoryExistsResponse resp;
    // Receives until the stream reports an error, as the trailer is complete only then. A
    // successful call gives one response and then the end of stream; a refused one gives its
    // status at once.
    Error err = (*stream)->RecvMsg(resp);
    while (!err) err = (*stream)->RecvMsg(resp);
    const auto cost = (*stream)->Trailer().Get(costhandler::kCostTrailer);
    // The end of stream means success and becomes an OK status. Any other error carries the status
    // sent by the server or set by the client at its deadline.
    return {Is(err, ErrEOF) ? status::Status() : status::Convert(err), cost.empty() ? "" : cost.front()};
  }

  // Matches by prefix because request lines go on after "finished" with the kind of call and its
  // code. Records without a message count as having an empty one.
  std::vector<json> Lines(std::string_view msg_prefix) const {
    std::vector<json> out;
    for (json& r : capture_->Records()) {
      if (r.value("msg", "").starts_with(msg_prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // The server may still be finishing a call the client gave up on.
  std::vector<json> WaitForLines(std::string_view msg_prefix, size_t n) const {
    // Polls every 5 milliseconds for up to 10 seconds, then returns whatever was found. The result
    // can be shorter than n, so callers check its size before indexing.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto lines = Lines(msg_prefix);
    while (lines.size() < n && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lines = Lines(msg_prefix);
    }
    return lines;
  }
  // Returns a copy, so a test can go through the events without holding the lock while the server
  // may still add some.
  std::vector<sentry::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Destruction runs from the bottom up: first the serving side, then the server with its
  // interceptors, and only then the events and the mutex that the reporter uses.
  std::shared_ptr<testhelper::LogCapture> capture_;
  std::mutex mu_;
  std::vector<sentry::Event> events_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
};

// The label set has to match in full. The counted calls have no deadline, so they appear with
// deadline_type "none" although the client sends "regular", and "call_site" is "unknown" because
// it is not sent.
double Requests(const std::string& code, const std::string& auth_version) {
  return testhelper::MetricValue("ostrel_service_client_requests_total",
                                 {{"client_name", "chain-test"},
                                  {"grpc_service", "ostrel.RepositoryService"},
                                  {"grpc_method", "RepositoryExists"},
                                  {"call_site", "unknown"},
                                  {"auth_version", auth_version},
                                  {"grpc_code", code},
                                  {"deadline_type", "none"},
                                  {"method_operation", "accessor"},
                                  {"method_scope", "repository"}});
}

// Follows one good call through each output of the chain: status, cost trailer, request metric,
// error events and the single log line that gathers the fields of several interceptors.
TEST(ChainTest, SuccessfulCall) {
  ChainServer server;
  const double before = Requests("OK", "v2");
  const auto outcome = server.Call("a.git");
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_EQ(outcome.cost, "2");  // accessor 1, and a request of some bytes
  EXPECT_EQ(Requests("OK", "v2"), before + 1);
  EXPECT_TRUE(server.Events().empty());

  const auto lines = server.Lines("finished");
  // A second line here would mean that the request was logged both by the interceptor and by the
  // stats handler.
  ASSERT_EQ(lines.size(), 1u);
  const json& line = lines[0];
  EXPECT_EQ(line["msg"], "finished unary call with code OK");
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["component"], "ostrel.UnaryServerInterceptor");
  EXPECT_EQ(line["grpc.service"], "ostrel.RepositoryService");
  EXPECT_EQ(line["grpc.method"], "RepositoryExists");
  EXPECT_EQ(line["grpc.code"], "OK");
  EXPECT_EQ(line["grpc.meta.client_name"], "chain-test");
  EXPECT_EQ(line["grpc.meta.auth_version"], "v2");
  EXPECT_EQ(line["grpc.meta.method_operation"], "accessor");
  EXPECT_EQ(line["grpc.request.repoPath"], "a.git");
  EXPECT_EQ(line["grpc.request.repoStorage"], "default");
  EXPECT_TRUE(line.contains("correlation_id"));
  EXPECT_EQ(line["handler.calls"], 1);
  EXPECT_GT(line["grpc.request.payload_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(line["grpc.response.payload_bytes"], 2);  // exists: true
  EXPECT_TRUE(line.contains("grpc.start_time"));
  EXPECT_TRUE(line.contains("grpc.time_ms"));
}

// The exception must surface as an Internal status everywhere: to the client, in the metric, in
// the request log and in one error event.
TEST(ChainTest, CrashingHandler) {
  ChainServer server;
  const double before = Requests("Internal", "v2");
  const auto outcome = server.Call("crash");
  EXPECT_EQ(outcome.status.code(), codes::Internal);
  EXPECT_EQ(outcome.status.message(), "panic: index out of range");
  EXPECT_EQ(outcome.cost, "2");  // recovered inside the cost handler
  EXPECT_EQ(Requests("Internal", "v2"), before + 1);

  const auto panics = server.Lines("grpc panic");
  // A crash leaves two kinds of record: this one from the panic handler and the usual "finished"
  // line from request logging.
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["method"], kMethod);
  EXPECT_FALSE(panics[0].contains("grpc.request.repoPath"));  // the base logger's record
  const auto lines = server.Lines("finished");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["grpc.code"], "Internal");
  EXPECT_EQ(lines[0]["error"], "panic: index out of range");
  const auto events = server.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].culprit, "RepositoryService::RepositoryExists");
  // The handler was chosen by its relative path, so the path in the tag equals the name of the
  // outcome, "crash".
  EXPECT_EQ(events[0].tags.at("grpc.request.repoPath"), "crash");
}

TEST(ChainTest, RejectedByAuthentication) {
  ChainServer server;
  // Without a token there is no version to report, so the label is "unknown". A token made with
  // the wrong secret still shows its version, "v2".
  const double unauthenticated = Requests("Unauthenticated", "unknown");
  const double denied = Requests("PermissionDenied", "v2");
  const auto missing = server.Call("a.git", "");
  EXPECT_EQ(missing.status.code(), codes::Unauthenticated);
  // Authentication refuses the call before the cost handler runs, so the trailer is absent rather
  // than "0".
  EXPECT_EQ(missing.cost, "");
  const auto wrong = server.Call("a.git", "wrong secret");
  EXPECT_EQ(wrong.status.code(), codes::PermissionDenied);
  EXPECT_EQ(wrong.cost, "");
  EXPECT_EQ(Requests("Unauthenticated", "unknown"), unauthenticated + 1);
  EXPECT_EQ(Requests("PermissionDenied", "v2"), denied + 1);

  const auto lines = server.Lines("finished");
  ASSERT_EQ(lines.size(), 2u);
  // The log level follows the code: a missing token is logged as info, a wrong one as warning, and
  // the Internal error of a crash as error.
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["grpc.code"], "Unauthenticated");
  EXPECT_EQ(lines[1]["level"], "warning");
  EXPECT_EQ(lines[1]["grpc.code"], "PermissionDenied");
  EXPECT_FALSE(lines[0].contains("handler.calls"));
  // Both refusals are reported as events, although neither is logged at error level.
  EXPECT_EQ(server.Events().size(), 2u);
}

// Two errors that are rewritten on their way out: Aborted gets a fixed message for the client, and
// an error after the deadline gets a code taken from the context.
TEST(ChainTest, AbortedAndExpiredCalls) {
  ChainServer server;
  const auto aborted = server.Call("abort");
  EXPECT_EQ(aborted.status.code(), codes::Aborted);
  // The client sees only the fixed text; the handler's own "lost the vote" is kept for the log as
  // "error_details".
  EXPECT_EQ(aborted.status.message(), statushandler::kAbortedMessage);

  // The deadline is what releases the "slow" handler, which waits for its context. It must leave
  // enough time for the call to reach the handler, or "gave up" would not be logged.
  const auto [ctx, cancel] = WithTimeout(Context(), 200 * kMillisecond);
  const auto expired = server.Call("slow", kSecret, ctx);
  cancel();
  EXPECT_EQ(expired.status.code(), codes::DeadlineExceeded);

  // The client returns at its own deadline without waiting for the server, so the second line may
  // not be written yet.
  const auto lines = server.WaitForLines("finished", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["grpc.code"], "Aborted");
  EXPECT_EQ(lines[0]["error_metadata"], json({{"error_details", "lost the vote"}, {"vote", 1}}));
  // The client gives up at its deadline, which the server may learn as a
  // cancellation a moment before its own deadline passes.
  EXPECT_THAT(lines[1]["grpc.code"].get<std::string>(), ::testing::AnyOf("DeadlineExceeded", "Canceled"));
  // The mapping changes the code but keeps the handler's message.
  EXPECT_EQ(lines[1]["error"], "gave up");
  EXPECT_TRUE(lines[1].contains("grpc.request.deadline"));
  // Aborted is reported; an expired call is not.
  const auto events = server.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tags.at("grpc.code"), "Aborted");
}

}  // namespace
}  // namespace ostrel
