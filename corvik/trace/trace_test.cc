#include "corvik/trace/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "corvik/trace/trace_testutil.h"
#include "internal/testhelper/http.h"

namespace ostrel::trace {
namespace {

using ::testing::HasSubstr;
using tracetest::CollectingProcessor;

TEST(ParseTracingConfigTest, Valid) {
  const struct {
    const char* connection;
    TracingConfig want;
  } cases[] = {
      {"otlp://collector:4318", {.Endpoint = "http://collector:4318", .Insecure = true}},
      {"otlps://collector:4318", {.Endpoint = "https://collector:4318"}},
      {"OTLP+TLS://collector:4318/", {.Endpoint = "https://collector:4318"}},
      {"otlp://collector:4318/custom/traces?service_name=ostrel",
       {.Endpoint = "http://collector:4318", .URLPath = "/custom/traces", .Insecure = true, .ServiceName = "ostrel"}},
      {"otlp://c?sampler=probabilistic&sampler_param=0.25",
       {.Endpoint = "http://c", .Insecure = true, .SampleRate = 0.25, .SamplerSet = true}},
      {"otlp://c?sampler=probabilistic&sampler_param=1.5", {.Endpoint = "http://c", .Insecure = true}},
      {"otlp://c?sampler=const&sampler_param=0.5", {.Endpoint = "http://c", .Insecure = true}},
      {"otlp://c?sampler=probabilistic&sampler_param=half", {.Endpoint = "http://c", .Insecure = true}},
      {"otlp://c?header_Authorization=Bearer+t&header_A=1&header_a=2&header_=x&service_name=",
       {.Endpoint = "http://c", .Insecure = true, .Headers = {{"A", "1"}, {"Authorization", "Bearer t"}, {"a", "2"}}}},
      {"otlp://c?service_name=first&service_name=second",
       {.Endpoint = "http://c", .Insecure = true, .ServiceName = "first"}},
  };
  for (const auto& c : cases) {
    auto got = ParseTracingConfig(c.connection);
    ASSERT_TRUE(got.has_value()) << c.connection;
    EXPECT_EQ(*got, c.want) << c.connection;
  }
}

TEST(ParseTracingConfigTest, Invalid) {
  for (const char* connection :
       {"", "opentracing://jaeger?udp_endpoint=localhost:6831", "otlp://", "otlp:///path", "http://collector:4318",
        "otlp://collector:port", "collector:4318"}) {
    EXPECT_FALSE(ParseTracingConfig(connection).has_value()) << connection;
  }
}

TEST(MergeConfigTest, Cases) {
  const TracingConfig env{.Endpoint = "http://env:4318",
                          .URLPath = "/p",
                          .Insecure = true,
                          .ServiceName = "env-service",
                          .SampleRate = 0.5,
                          .SamplerSet = true,
                          .Headers = {{"h", "env"}}};
  const struct {
    const char* name;
    std::optional<Config> caller;
    std::optional<TracingConfig> env;
    Config want;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, {.SampleRate = 0.01}},
      {"environment only", std::nullopt, env,
       {.ServiceName = "env-service", .Endpoint = "http://env:4318/p", .Insecure = true, .Headers = {{"h", "env"}},
        .SampleRate = 0.5}},
      {"environment without sampler", std::nullopt, TracingConfig{.Endpoint = "https://e"},
       {.Endpoint = "https://e", .SampleRate = 0.01}},
      {"caller's empty fields from the environment", Config{.ServiceName = "ostrel"}, env,
       {.ServiceName = "ostrel", .Endpoint = "http://env:4318/p", .Insecure = true, .Headers = {{"h", "env"}}}},
      {"caller's fields stay", Config{.Endpoint = "https://mine", .Headers = {{"h", "mine"}}, .SampleRate = 0.1}, env,
       {.ServiceName = "env-service", .Endpoint = "https://mine", .Headers = {{"h", "mine"}}, .SampleRate = 0.1}},
      {"caller without environment", Config{.ServiceName = "ostrel"}, std::nullopt, {.ServiceName = "ostrel"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeConfig(c.caller, c.env), c.want) << c.name;
}

TEST(NewWithConfigTest, InvalidEnvironmentWarnsOnStandardError) {
  setenv(kTracingEnv, "opentracing://jaeger", 1);
  ::testing::internal::CaptureStderr();
  auto built = NewWithConfig(Context(), Config{.ServiceName = "ostrel"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built.has_value());
  EXPECT_THAT(err, HasSubstr("level=warning"));
  EXPECT_THAT(err, HasSubstr("trace: WENDEX_TRACING is set but is not a valid connection string; ignoring it and "
                             "falling back to defaults (expected otlp://host:port or otlps://host:port "
                             "\xe2\x80\x94 legacy v1 opentracing:// connection strings are not supported)"));
  EXPECT_FALSE(built->shutdown(Context()));

  unsetenv(kTracingEnv);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(NewWithConfig(Context(), std::nullopt).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(NewWithConfigTest, ResourceAndSampling) {
  testhelper::RecordingHTTPServer collector;
  setenv(kTracingEnv, ("otlp://" + collector.Address() + "?sampler=probabilistic&sampler_param=1").c_str(), 1);
  setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment=blue%20green, region = eu ,broken", 1);
  auto processor = std::make_shared<CollectingProcessor>();
  auto built = NewWithConfig(Context(), std::nullopt, {WithSpanProcessor(processor)});
  ASSERT_TRUE(built.has_value());
  auto [span, ctx] = built->tracer->Start(Context(), "work");
  span->End();
  ASSERT_FALSE(built->shutdown(Context()));

  ASSERT_EQ(processor->spans.size(), 1u) << "sampler_param 1 samples everything";
  std::map<std::string, std::string> resource;
  for (const auto& [k, v] : processor->spans[0].resource) resource[k] = v.as_string();
  EXPECT_EQ(resource["deployment"], "blue green");
  EXPECT_EQ(resource["region"], "eu");
  EXPECT_EQ(resource["service.name"], "ostrel_corvik_trace_test") << "the program's name without a service name";
  EXPECT_FALSE(resource["host.name"].empty());
  EXPECT_FALSE(resource.contains("service.version"));
  EXPECT_EQ(processor->spans[0].tracer_name, "corvik/trace");
}

TEST(NewWithConfigTest, CallerConfigKeepsItsSamplingRate) {
  testhelper::RecordingHTTPServer collector;
  setenv(kTracingEnv, ("otlp://" + collector.Address() + "?sampler=probabilistic&sampler_param=1").c_str(), 1);
  auto processor = std::make_shared<CollectingProcessor>();
  auto built =
      NewWithConfig(Context(), Config{.ServiceName = "ostrel", .ServiceVersion = "1.2.3"}, {WithSpanProcessor(processor)});
  ASSERT_TRUE(built.has_value());
  auto [span, ctx] = built->tracer->Start(Context(), "work");
  EXPECT_FALSE(span->IsRecording()) << "the caller's rate 0 never samples";
  span->End();
  EXPECT_TRUE(processor->spans.empty());
  EXPECT_FALSE(built->shutdown(Context()));
}

}  // namespace
}  // namespace ostrel::trace
