#include "internal/ostrel/config/sentry/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/testhelper/http.h"

namespace ostrel::sentry {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A logger whose JSON records can be read back.
class LogCapture {
 public:
  LogCapture()
      : out_(std::make_shared<StringWriter>()),
        logger_(std::make_shared<log::Backend>(out_, log::Format::kJSON, log::Level::kDebug)) {}

  const log::Logger& logger() const { return logger_; }
  const std::string& text() const { return out_->str(); }
  std::vector<json> Records() const {
    std::vector<json> records;
    std::istringstream lines(out_->str());
    for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
    return records;
  }

 private:
  std::shared_ptr<StringWriter> out_;
  log::Logger logger_;
};

std::exception_ptr Thrown(const char* text) {
  try {
    throw text;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(ConfigureSentryTest, EmptyDSNLeavesTrackingOff) {
  LogCapture log;
  ConfigureSentry(log.logger(), "1.2.3", "", "production");
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(panichandler::AdditionalHandlerCount(), 0u);
  EXPECT_FALSE(CaptureException(NewError("boom")).has_value());
}

TEST(ConfigureSentryTest, InvalidDSNsWarnWithoutShowingTheDSN) {
  const struct {
    const char* dsn;
    const char* error;
  } cases[] = {
      {"://secretkey@host/1", "invalid DSN: invalid url"},
      {"ftp://secretkey@host/1", "invalid DSN: invalid scheme"},
      {"https://host/1", "invalid DSN: empty username"},
      {"https://secretkey@/1", "invalid DSN: empty host"},
      {"https://secretkey@host/", "invalid DSN: empty project id"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ConfigureSentry(log.logger(), "1.2.3", c.dsn, "");
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u) << c.dsn;
    EXPECT_EQ(records[0]["level"], "warning");
    EXPECT_EQ(records[0]["msg"], "unable to initialize sentry client");
    EXPECT_EQ(records[0]["error"], c.error);
    EXPECT_THAT(log.text(), Not(HasSubstr("secretkey")));
  }
  EXPECT_EQ(panichandler::AdditionalHandlerCount(), 0u);
  EXPECT_FALSE(CaptureException(NewError("boom")).has_value());
}

// What the service received: the event and how it arrived.
struct Received {
  std::string path;
  std::string auth;
  std::string content_type;
  json event;
};

std::vector<Received> Events(testhelper::RecordingHTTPServer& service, size_t n) {
  std::vector<Received> out;
  for (const auto& r : service.Wait(n)) {
    out.push_back({r.path, r.headers.count("x-sentry-auth") ? r.headers.at("x-sentry-auth") : "",
                   r.headers.count("content-type") ? r.headers.at("content-type") : "", json::parse(r.body)});
  }
  return out;
}

TEST(HTTPClientTest, PostsEventsToTheStoreEndpoint) {
  testhelper::RecordingHTTPServer service;
  LogCapture log;
  auto client = NewHTTPClient(log.logger(), ClientOptions{"http://publickey:secretkey@" + service.Address() + "/prefix/42",
                                                          "production", "v1.2.3"});
  ASSERT_TRUE(client) << client.error().Message();
  Event event;
  event.message = "rpc error: code = Internal desc = boom";
  event.tags = {{"grpc.code", "Internal"}, {"system", "grpc"}};
  event.exception = {{"*status.Error", "boom", "rpc error"}};
  event.culprit = "RefService::FindTag";
  event.fingerprint = {"grpc", "RefService::FindTag", "Internal"};
  event.transaction = "RefService::FindTag";
  const auto id = (*client)->CaptureEvent(event);
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(*id, MatchesRegex("[0-9a-f]{32}"));

  const auto received = Events(service, 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/prefix/api/42/store/");
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_THAT(received[0].auth, MatchesRegex("Sentry sentry_version=7, sentry_client=ostrel/v1.2.3, "
                                             "sentry_timestamp=[0-9]+, sentry_key=publickey, sentry_secret=secretkey"));
  const json& e = received[0].event;
  EXPECT_EQ(e["event_id"], *id);
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["message"]["formatted"], event.message);
  EXPECT_EQ(e["environment"], "production");
  EXPECT_EQ(e["release"], "v1.2.3");
  EXPECT_EQ(e["tags"], json::parse(R"({"grpc.code": "Internal", "system": "grpc"})"));
  EXPECT_EQ(e["exception"], json::parse(R"({"values": [{"type": "*status.Error", "value": "boom", "module": "rpc error"}]})"));
  EXPECT_EQ(e["culprit"], "RefService::FindTag");
  EXPECT_EQ(e["fingerprint"], json::parse(R"(["grpc", "RefService::FindTag", "Internal"])"));
  EXPECT_EQ(e["transaction"], "RefService::FindTag");
  EXPECT_THAT(e["timestamp"].get<std::string>(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z"));

  // A refused event is logged, without the key.
  service.status = 500;
  ASSERT_TRUE((*client)->CaptureEvent(event).has_value());
  service.Wait(2);
  client->reset();  // waits for the sender
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u) << log.text();
  EXPECT_EQ(records[0]["msg"], "sending sentry event failed");
  EXPECT_EQ(records[0]["error"], "http://" + service.Address() + "/prefix/api/42/store/: HTTP status 500");
  EXPECT_THAT(log.text(), Not(HasSubstr("secretkey")));
}

// Event text that is not UTF-8 (an error naming a request's bytes) is sent
// with U+FFFD in its place instead of failing the capture.
TEST(HTTPClientTest, TextThatIsNotUTF8IsReplaced) {
  testhelper::RecordingHTTPServer service;
  LogCapture log;
  auto client = NewHTTPClient(log.logger(), ClientOptions{"http://key@" + service.Address() + "/42", "", "v1"});
  ASSERT_TRUE(client) << client.error().Message();
  Event event;
  event.message = "unknown revision \xff";
  event.tags = {{"grpc.request.repoPath", "a\xfe.git"}};
  event.exception = {{"*errors.errorString", "bad \x80 byte", ""}};
  event.culprit = "RefService::\xc3";
  ASSERT_TRUE((*client)->CaptureEvent(event).has_value());

  const auto received = Events(service, 1);
  ASSERT_EQ(received.size(), 1u);
  const json& e = received[0].event;
  EXPECT_EQ(e["message"]["formatted"], "unknown revision \uFFFD");
  EXPECT_EQ(e["tags"]["grpc.request.repoPath"], "a\uFFFD.git");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "bad \uFFFD byte");
  EXPECT_EQ(e["culprit"], "RefService::\uFFFD");
  client->reset();
  EXPECT_EQ(log.text(), "");
}

TEST(ConfigureSentryTest, ReportsCrashesAndErrors) {
  testhelper::RecordingHTTPServer service;
  LogCapture log;
  ConfigureSentry(log.logger(), "1.2.3", "http://secretkey@" + service.Address() + "/42", "production");
  ASSERT_EQ(panichandler::AdditionalHandlerCount(), 1u);

  panichandler::RunAdditionalHandlers("/ostrel.RefService/FindTag", Thrown("plain text crash"));
  const auto id = CaptureException(NewError("reported error"), {{"k", "v"}});
  // Credentials in URLs never leave the process.
  ASSERT_TRUE(CaptureException(NewError("fetching https://user:hunter2@example.com/r.git failed")));
  ASSERT_TRUE(id.has_value());

  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u) << log.text();
  EXPECT_EQ(records[0]["level"], "debug");
  EXPECT_EQ(records[0]["msg"], "Using sentry logging");

  const auto received = Events(service, 3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].path, "/api/42/store/");
  EXPECT_EQ(received[0].event["message"]["formatted"], "plain text crash");
  EXPECT_EQ(received[0].event["tags"], json::parse(R"({"grpcMethod": "/ostrel.RefService/FindTag", "panic": "1"})"));
  EXPECT_EQ(received[0].event["release"], "v1.2.3");
  EXPECT_EQ(received[1].event["event_id"], *id);
  EXPECT_EQ(received[1].event["message"]["formatted"], "reported error");
  EXPECT_EQ(received[1].event["tags"], json::parse(R"({"k": "v"})"));
  EXPECT_EQ(received[2].event["message"]["formatted"], "fetching https://[FILTERED]@example.com/r.git failed");
  for (const auto& r : received) EXPECT_THAT(r.event.dump(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(log.text(), Not(HasSubstr("secretkey")));
  EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace ostrel::sentry
