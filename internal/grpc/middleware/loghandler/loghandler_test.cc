/*
 * Sends calls through the request-logging interceptors and PerRPCLogHandler and checks the JSON
 * records that come out. Each server logs into a capture of its own; a test completes its calls
 * first and then picks records by the start of their message, which separates the request line
 * from what the handler logged itself. The fields come from several places: the interceptor, the
 * producers that run when the handler returns, and those that run at the call's end. The last test
 * needs no server and calls the propagating producer directly.
 */
#include "internal/grpc/middleware/loghandler/loghandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "corvik/correlation/grpc/grpc.h"
#include "internal/grpc/grpcstats/grpcstats.h"
#include "internal/grpc/health/health.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/middleware/customfieldshandler/customfieldshandler.h"
#include "internal/grpc/middleware/featureflag/featureflag.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/log/custom_fields.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::loghandler {
namespace {

using nlohmann::json;
using rpctest::Request;
using rpctest::Response;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Answers by the request's text: "code:<n>" fails with that code after
// recording a custom field; anything else echoes, after logging through the
// call's context.
class Service final : public rpctest::TestServiceServer {
 public:
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    if (req.text().starts_with("code:")) {
      // Recorded before the failure is returned, to show that fields set by a failing handler
      // still reach the line.
      log::CustomFieldsFromContext(ctx)->RecordMetadata("handler.note", "failing");
      // Skips the five characters of "code:" and reads the rest as a number, so "code:5" fails
      // with status code 5.
      const auto code = static_cast<codes::Code>(std::stoi(req.text().substr(5)));
      return std::unexpected(structerr::NewError(code, "failed on purpose").WithMetadata("why", "test"));
    }
    log::FromContext(ctx).Info("inside the handler");
    Response resp;
    // The count alone sets the size of the answer, so a test can make the response much larger
    // than the request.
    resp.set_text(std::string(static_cast<size_t>(req.count()), 'r'));
    return resp;
  }

  Error Bidi(rpc::ServerReaderWriter<Request, Response>& stream) override {
    for (;;) {
      auto req = stream.Recv();
      if (!req) return Is(req.error(), ErrEOF) ? Error() : req.error();
      Response resp;
      // Doubling the text makes the response differ in size from the request, so swapped byte
      // counters would be noticed.
      resp.set_text(req->text() + req->text());
      if (Error err = stream.Send(resp)) return err;
    }
  }
};

// The request-logging part of the server's chain, with its stats handler.
class LoggingServer {
 public:
  // The capture has to exist before the server, whose options take its logger; the order of the
  // member declarations ensures that.
  LoggingServer() : capture_(testhelper::LogCapture::New()), server_(Options(capture_->Logger())) {
    rpctest::RegisterTestServiceServer(server_, std::make_shared<Service>());
    grpc::health::v1::RegisterHealthServer(server_, std::make_shared<health::Server>());
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
  }

  std::shared_ptr<rpc::ClientConn> Dial() { return serving_->Dial(); }
  std::vector<json> Lines(std::string_view prefix) const {
    std::vector<json> out;
    for (json& r : capture_->Records()) {
      // A record without a message reads as an empty string and is passed over instead of raising
      // an error.
      if (r.value("msg", "").starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<json> Records() const { return capture_->Records(); }

 private:
  // Static because it runs in the constructor's initialiser list, before the server it configures
  // exists.
  static rpc::ServerOptions Options(const log::Logger& logger) {
    // Calls run from the outside in: the field producers add to the line first, then the
    // propagating producer stores the result with the default producer as its eventual writer.
    const log::MessageProducer producer =
        MessageProducer(PropagationMessageProducer(log::DefaultMessageProducer),
                        {customfieldshandler::FieldsProducer, grpcstats::FieldsProducer,
                         featureflag::FieldsProducer, structerr::FieldsProducer});
    log::ServerInterceptorOptions opts{.message_producer = producer, .decider = log::MatchRequestLogMethod};
    rpc::ServerOptions o;
    // The byte counts are produced twice. The pass at the handler's return is too early for a
    // unary response, so this second pass at the call's end overwrites it with the final figures.
    o.stats_handlers.push_back(std::make_shared<PerRPCLogHandler>(std::make_shared<grpcstats::PayloadBytes>(),
                                                                  std::vector<FieldsProducer>{grpcstats::FieldsProducer}));
    // Logging comes last, so the correlation ID, the request information and the custom fields are
    // already in the context when it composes the line.
    o.unary_interceptors = {grpccorrelation::UnaryServerCorrelationInterceptor(),
                            requestinfohandler::UnaryInterceptor(), customfieldshandler::UnaryInterceptor(),
                            log::UnaryServerInterceptor(logger.WithField("component", "ostrel.UnaryServerInterceptor"),
                                                        opts)};
    o.stream_interceptors = {grpccorrelation::StreamServerCorrelationInterceptor(),
                             requestinfohandler::StreamInterceptor(), customfieldshandler::StreamInterceptor(),
                             log::StreamServerInterceptor(
                                 logger.WithField("component", "ostrel.StreamServerInterceptor"), opts)};
    return o;
  }

  std::shared_ptr<testhelper::LogCapture> capture_;
  rpc::Server server_;
  // Declared last and so destroyed first, while the server it refers to still exists.
  std::unique_ptr<testhelper::UnixServer> serving_;
};

Request Req(const std::string& text, int count = 0) {
  Request r;
  r.set_text(text);
  r.set_count(count);
  return r;
}

TEST(RequestLogTest, OneLinePerUnaryCall) {
  LoggingServer server;
  rpctest::TestServiceClient client(server.Dial());
  // The flags are sent out of order and one of them is false. The line is expected to read "a b":
  // sorted, without the prefix, and with the disabled flag left out.
  const auto [ctx, cancel] = WithTimeout(
      metadata::AppendToOutgoingContext(Context(), {"ostrel-feature-b", "true", "ostrel-feature-a", "true",
                                                    "ostrel-feature-c", "false", "x-wendex-correlation-id", "corr-1"}),
      60 * kSecond);
  const Request req = Req("hello", 1000);
  auto resp = client.Unary(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  cancel();

  const auto lines = server.Lines("finished");
  ASSERT_EQ(lines.size(), 1u) << server.Records().size();
  const json& line = lines[0];
  EXPECT_EQ(line["msg"], "finished unary call with code OK");
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["component"], "ostrel.UnaryServerInterceptor");
  EXPECT_EQ(line["system"], "grpc");
  EXPECT_EQ(line["span.kind"], "server");
  EXPECT_EQ(line["grpc.service"], "ostrel.rpctest.TestService");
  EXPECT_EQ(line["grpc.method"], "Unary");
  EXPECT_THAT(line["grpc.start_time"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
  EXPECT_THAT(line["grpc.request.deadline"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
  // Comparing the strings is enough: the fields have a fixed width and run from year to
  // millisecond, so text order is time order.
  EXPECT_GT(line["grpc.request.deadline"].get<std::string>(), line["grpc.start_time"].get<std::string>());
  EXPECT_EQ(line["grpc.code"], "OK");
  EXPECT_TRUE(line["grpc.time_ms"].is_number());
  EXPECT_EQ(line["correlation_id"], "corr-1");
  EXPECT_EQ(line["grpc.meta.method_type"], "unary");
  EXPECT_EQ(line["feature_flags"], "a b");
  // The response is sent after the interceptors return, and still counted.
  EXPECT_EQ(line["grpc.request.payload_bytes"], req.ByteSizeLong());
  EXPECT_EQ(line["grpc.response.payload_bytes"], resp->ByteSizeLong());
  EXPECT_FALSE(line.contains("error"));

  // What the handler logs through its context carries the call's fields.
  const auto inside = server.Lines("inside the handler");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0]["grpc.method"], "Unary");
  EXPECT_EQ(inside[0]["correlation_id"], "corr-1");
  // Feature flags are added by the line's own producers and not by the logger in the context, so
  // the handler's record lacks them.
  EXPECT_FALSE(inside[0].contains("feature_flags"));
}

TEST(RequestLogTest, LevelsFollowTheCodeAndFailuresKeepTheirFields) {
  LoggingServer server;
  rpctest::TestServiceClient client(server.Dial());
  const struct {
    codes::Code code;
    std::string level;
  } cases[] = {{codes::Unavailable, "error"},         {codes::Internal, "error"},
               {codes::ResourceExhausted, "warning"}, {codes::PermissionDenied, "warning"},
               {codes::Unauthenticated, "info"},      {codes::NotFound, "info"}};
  // The calls run one after another, so the records come out in the order of the table and can be
  // compared by index.
  for (const auto& c : cases) EXPECT_FALSE(client.Unary(Context(), Req("code:" + std::to_string(c.code))));

  const auto lines = server.Lines("finished");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(codes::Name(cases[i].code));
    EXPECT_EQ(lines[i]["msg"], "finished unary call with code " + codes::Name(cases[i].code));
    EXPECT_EQ(lines[i]["level"], cases[i].level);
    EXPECT_EQ(lines[i]["grpc.code"], codes::Name(cases[i].code));
    EXPECT_EQ(lines[i]["error"], "failed on purpose");
    EXPECT_EQ(lines[i]["error_metadata"], json({{"why", "test"}}));
    // Custom fields that the failing handler set.
    EXPECT_EQ(lines[i]["handler.note"], "failing");
    // A call without flags has no such key at all, rather than an empty value.
    EXPECT_FALSE(lines[i].contains("feature_flags"));
  }
}

TEST(RequestLogTest, StreamingCalls) {
  LoggingServer server;
  rpctest::TestServiceClient client(server.Dial());
  auto stream = client.Bidi(Context());
  ASSERT_TRUE(stream);
  // Totals over the whole stream, because the line reports the sum of all messages and not the
  // size of the last one.
  int64_t sent = 0, received = 0;
  for (const char* text : {"a", "bb", "ccc"}) {
    ASSERT_FALSE(stream->Send(Req(text)));
    sent += static_cast<int64_t>(Req(text).ByteSizeLong());
    auto resp = stream->Recv();
    ASSERT_TRUE(resp);
    received += static_cast<int64_t>(resp->ByteSizeLong());
  }
  ASSERT_FALSE(stream->CloseSend());
  // This receive fails once the server has ended the stream, so the log is read only after the
  // call is over.
  EXPECT_FALSE(stream->Recv());

  const auto lines = server.Lines("finished");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "finished streaming call with code OK");
  EXPECT_EQ(lines[0]["grpc.method"], "Bidi");
  EXPECT_EQ(lines[0]["grpc.meta.method_type"], "bidi_stream");
  EXPECT_EQ(lines[0]["grpc.request.payload_bytes"], sent);
  EXPECT_EQ(lines[0]["grpc.response.payload_bytes"], received);
  // The call was made without a deadline, and the field is then left out.
  EXPECT_FALSE(lines[0].contains("grpc.request.deadline"));
}

TEST(RequestLogTest, HealthChecksFollowTheMethodFilter) {
  ::unsetenv("OSTREL_LOG_REQUEST_METHOD_ALLOW_PATTERN");
  // A blank deny pattern is an empty one, which denies nothing.
  for (const char* deny : {static_cast<const char*>(nullptr), " "}) {
    SCOPED_TRACE(deny ? "blank deny pattern" : "default filter");
    if (deny) {
      ::setenv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN", deny, 1);
    } else {
      ::unsetenv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN");
    }
    // A new server for each round starts with an empty capture, so records of the first round
    // cannot count in the second.
    LoggingServer server;
    grpc::health::v1::HealthClient health(server.Dial());
    ASSERT_TRUE(health.Check(Context(), grpc::health::v1::HealthCheckRequest()));
    // The default filter hides health checks, giving 0 lines; with the blank deny pattern the same
    // call gives 1.
    EXPECT_EQ(server.Lines("finished").size(), deny ? 1u : 0u);
  }
  ::unsetenv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN");
}

TEST(RequestLogTest, NothingIsWrittenOutsideAProducerHolder) {
  // Without the stats handler's holder, the propagating producer keeps
  // nothing and writes nothing.
  int written = 0;
  const log::MessageProducer producer = PropagationMessageProducer(
      [&](const Context&, const std::string&, log::Level, codes::Code, const Error&, const log::Fields&) {
        ++written;
      });
  // This context never went through TagRPC, so it has no holder and the wrapped producer must not
  // be called.
  producer(Context(), "finished unary call with code OK", log::Level::kInfo, codes::OK, Error(), {});
  EXPECT_EQ(written, 0);
}

}  // namespace
}  // namespace ostrel::loghandler
