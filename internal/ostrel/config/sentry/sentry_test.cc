#include "internal/ostrel/config/sentry/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/grpc/middleware/panichandler/panichandler.h"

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

TEST(ConfigureSentryTest, ReportsCrashesAndErrors) {
  LogCapture log;
  ConfigureSentry(log.logger(), "1.2.3", "https://secretkey@errors.example.com/42", "production");
  ASSERT_EQ(panichandler::AdditionalHandlerCount(), 1u);

  panichandler::RunAdditionalHandlers("/ostrel.RefService/FindTag", Thrown("plain text crash"));
  const auto id = CaptureException(NewError("reported error"), {{"k", "v"}});
  // Credentials in URLs never leave the process.
  ASSERT_TRUE(CaptureException(NewError("fetching https://user:hunter2@example.com/r.git failed")));
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(*id, MatchesRegex("[0-9a-f]{32}"));

  const auto records = log.Records();
  ASSERT_EQ(records.size(), 4u) << log.text();
  EXPECT_EQ(records[0]["level"], "debug");
  EXPECT_EQ(records[0]["msg"], "Using sentry logging");

  EXPECT_EQ(records[1]["msg"], "sentry event");
  EXPECT_EQ(records[1]["error"], "plain text crash");
  EXPECT_EQ(records[1]["tags"], json::parse(R"({"grpcMethod": "/ostrel.RefService/FindTag", "panic": "1"})"));
  EXPECT_EQ(records[1]["release"], "v1.2.3");
  EXPECT_EQ(records[1]["environment"], "production");

  EXPECT_EQ(records[2]["error"], "reported error");
  EXPECT_EQ(records[2]["sentry_id"], *id);
  EXPECT_EQ(records[2]["tags"], json::parse(R"({"k": "v"})"));
  EXPECT_EQ(records[3]["error"], "fetching https://[FILTERED]@example.com/r.git failed");
  EXPECT_THAT(log.text(), Not(HasSubstr("secretkey")));
  EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace ostrel::sentry
