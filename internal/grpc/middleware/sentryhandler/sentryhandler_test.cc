#include "internal/grpc/middleware/sentryhandler/sentryhandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/middleware/sentryskip/sentryskip.h"
#include "internal/grpc/rpc/server.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::sentryhandler {
namespace {

using rpctest::Request;
using rpctest::Response;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Fails with the code in `count` and the message in `text`; "skip" marks
// the call first.
class Service final : public rpctest::TestServiceServer {
 public:
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    if (req.text() == "skip") sentryskip::MarkToSkip(ctx);
    if (req.count() == 0) return Response();
    return std::unexpected(structerr::NewError(static_cast<codes::Code>(req.count()), "%s", req.text()));
  }
  Error ServerStream(const Request& req, rpc::ServerWriter<Response>& stream) override {
    return structerr::NewInternal("%s", req.text());
  }
};

class ReportingServer {
 public:
  ReportingServer() {
    auto reporter = WithEventReporter([this](sentry::Event event) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    });
    server_ = std::make_unique<rpc::Server>(rpc::ServerOptions{
        .unary_interceptors = {requestinfohandler::UnaryInterceptor(), UnaryLogHandler({reporter})},
        .stream_interceptors = {requestinfohandler::StreamInterceptor(), StreamLogHandler({reporter})}});
    rpctest::RegisterTestServiceServer(*server_, std::make_shared<Service>());
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
    client_ = std::make_unique<rpctest::TestServiceClient>(serving_->Dial());
  }

  // The events the call caused.
  std::vector<sentry::Event> Call(codes::Code code, const std::string& text) {
    Request req;
    req.set_text(text);
    req.set_count(static_cast<int>(code));
    const size_t before = Events().size();
    (void)client_->Unary(Context(), req);
    auto events = Events();
    return std::vector<sentry::Event>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
  }

  std::vector<sentry::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  rpctest::TestServiceClient& client() { return *client_; }

 private:
  std::mutex mu_;
  std::vector<sentry::Event> events_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<rpctest::TestServiceClient> client_;
};

TEST(SentryHandlerTest, WhichCodesAreReported) {
  ReportingServer server;
  for (codes::Code code : {codes::OK, codes::NotFound, codes::FailedPrecondition, codes::Canceled,
                           codes::DeadlineExceeded}) {
    EXPECT_TRUE(server.Call(code, "x").empty()) << codes::Name(code);
  }
  for (codes::Code code : {codes::Unauthenticated, codes::PermissionDenied, codes::ResourceExhausted,
                           codes::Internal, codes::Aborted}) {
    EXPECT_EQ(server.Call(code, "x").size(), 1u) << codes::Name(code);
  }
  EXPECT_TRUE(server.Call(codes::Internal, "skip").empty());
}

TEST(SentryHandlerTest, TheEvent) {
  ReportingServer server;
  const auto events = server.Call(codes::Internal, "fetching https://user:secret@example.com/r.git failed");
  ASSERT_EQ(events.size(), 1u);
  const sentry::Event& e = events[0];
  EXPECT_EQ(e.message, "fetching https://[FILTERED]@example.com/r.git failed");
  ASSERT_EQ(e.exception.size(), 1u);
  EXPECT_EQ(e.exception[0].type, "structerr.Error");
  EXPECT_EQ(e.exception[0].value, e.message);
  EXPECT_EQ(e.exception[0].module, "");
  EXPECT_EQ(e.culprit, "rpctest.TestService::Unary");
  EXPECT_THAT(e.fingerprint, ElementsAre("grpc", "rpctest.TestService::Unary", "Internal"));
  EXPECT_EQ(e.transaction, "rpctest.TestService::Unary");
  EXPECT_EQ(e.tags.at("system"), "grpc");
  EXPECT_EQ(e.tags.at("grpc.code"), "Internal");
  EXPECT_EQ(e.tags.at("grpc.method"), "/ostrel.rpctest.TestService/Unary");
  EXPECT_THAT(e.tags.at("grpc.time_ms"), MatchesRegex("[0-9]+"));
  // The request information's tags come along.
  EXPECT_EQ(e.tags.at("grpc.meta.method_type"), "unary");

  auto reader = server.client().ServerStream(Context(), Request());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->Recv());
  const auto all = server.Events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].culprit, "rpctest.TestService::ServerStream");
  EXPECT_EQ(all[1].tags.at("grpc.meta.method_type"), "server_stream");
}

TEST(SentryHandlerTest, ExceptionModule) {
  ReportingServer server;
  const struct {
    std::string text, module, value;
  } cases[] = {
      {"validation: no repository given", "validation", "no repository given"},
      {"not one word: more", "", "not one word: more"},
      {"no colon at all", "", "no colon at all"},
      {"word:no space", "", "word:no space"},
  };
  for (const auto& c : cases) {
    const auto events = server.Call(codes::Internal, c.text);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].exception[0].module, c.module) << c.text;
    EXPECT_EQ(events[0].exception[0].value, c.value) << c.text;
    EXPECT_EQ(events[0].message, c.text);
  }
}

TEST(SentryHandlerTest, Culprit) {
  EXPECT_EQ(MethodToCulprit("/ostrel.RefService/FindDefaultBranchName"), "RefService::FindDefaultBranchName");
  EXPECT_EQ(MethodToCulprit("/grpc.health.v1.Health/Check"), "::grpc.health.v1.Health/Check");
}

}  // namespace
}  // namespace ostrel::sentryhandler
