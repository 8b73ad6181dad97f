/*
 * Tests environment injection, the span functions and the life of the process-wide provider.
 * WithCallerSpan plays the remote caller, with fixed IDs that the tests look for in variables,
 * contexts and exported JSON. The provider tests set WENDEX_TRACING for a limited scope,
 * initialise, and close again, since provider and propagator are shared by the whole process. The
 * last one exports to a local HTTP server and reads back what arrived.
 */
#include "internal/tracing/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "corvik/correlation/correlation.h"
#include "internal/testhelper/env.h"
#include "internal/testhelper/http.h"

namespace ostrel::tracing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr char kTraceID[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpanID[] = "00f067aa0ba902b7";

// Gives ctx a span context as if it had come from another process; sampled decides the only flag.
Context WithCallerSpan(const Context& ctx, bool sampled) {
  trace::SpanContext sc;
  EXPECT_TRUE(trace::ParseHex(kTraceID, sc.trace_id));
  EXPECT_TRUE(trace::ParseHex(kSpanID, sc.span_id));
  sc.trace_flags = sampled ? trace::kFlagsSampled : 0;
  return trace::ContextWithRemoteSpanContext(ctx, sc);
}

TEST(InjectIntoEnvTest, Cases) {
  const std::vector<std::string> given = {"PATH=/usr/bin", "HOME=/nonexistent"};
  // With neither span nor correlation ID, nothing is added.
  EXPECT_EQ(InjectIntoEnv(Context(), given), given);
  EXPECT_THAT(InjectIntoEnv(correlation::ContextWithCorrelation(Context(), "01ABC"), given),
              ElementsAre("PATH=/usr/bin", "HOME=/nonexistent", "CORRELATION_ID=01ABC"));

  Context ctx = WithCallerSpan(correlation::ContextWithCorrelation(Context(), "01ABC"), true);
  ctx = trace::ContextWithBaggage(ctx, {{"team", "git", ""}});
  const std::vector<std::string> env = InjectIntoEnv(ctx, given);
  // 2 given entries, 7 trace headers and 1 correlation ID make 10.
  ASSERT_EQ(env.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(env.begin(), env.begin() + 2), ElementsAre("PATH=/usr/bin", "HOME=/nonexistent"));
  EXPECT_EQ(env.back(), "CORRELATION_ID=01ABC");
  // The order among the headers is left open; only their place between the given entries and the
  // correlation ID is fixed. The OpenTracing trace ID has 64 bits, so it is the last 16 of
  // kTraceID's 32 digits: a3ce929d0e0e4736. Baggage shows up twice, once in W3C form and once as
  // an ot-baggage- entry.
  EXPECT_THAT(std::vector<std::string>(env.begin() + 2, env.end() - 1),
              UnorderedElementsAre(std::string("traceparent=00-") + kTraceID + "-" + kSpanID + "-01", "baggage=team=git",
                                   "ot-tracer-traceid=a3ce929d0e0e4736", std::string("ot-tracer-spanid=") + kSpanID,
                                   "ot-tracer-sampled=true", "ot-baggage-team=git",
                                   std::string("uber-trace-id=") + kTraceID + ":" + kSpanID + ":0:1"));
}

TEST(SpanFunctionsTest, WithoutParent) {
  auto [span, ctx] = StartSpanIfHasParent(Context(), "git", {{"k", "v"}});
  // The returned span is a real object, so it can be asked, but it neither records nor has a valid
  // context.
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->span_context().IsValid());
  EXPECT_EQ(trace::SpanFromContext(ctx), nullptr) << "the context stays without span";
  EXPECT_FALSE(IsSampled(ctx));
  EXPECT_EQ(trace::SpanFromContext(DiscardSpanInContext(Context())), nullptr);
}

TEST(SpanFunctionsTest, WithParent) {
  for (const bool sampled : {true, false}) {
    const Context caller = WithCallerSpan(Context(), sampled);
    EXPECT_EQ(IsSampled(caller), sampled);
    // Default arguments are lost when calling through a function pointer, hence the explicit empty
    // attributes and options.
    for (auto start : {&StartSpan, &StartSpanIfHasParent}) {
      auto [span, ctx] = start(caller, "git", {}, {});
      // The process-wide provider records nothing and continues the caller's trace.
      EXPECT_EQ(span->span_context().trace_id, trace::SpanContextFromContext(caller).trace_id);
      EXPECT_EQ(trace::SpanFromContext(ctx), span);
      EXPECT_EQ(IsSampled(ctx), sampled);
      span->End();
    }
    const Context discarded = DiscardSpanInContext(caller);
    EXPECT_EQ(trace::SpanFromContext(discarded), nullptr);
    EXPECT_FALSE(IsSampled(discarded));
    // Without a span no header is written, so an empty environment stays empty.
    EXPECT_EQ(InjectIntoEnv(discarded, {}), std::vector<std::string>{});
  }
}

TEST(InitializeTracerProviderTest, UnsetLeavesPropagationAlone) {
  testhelper::ScopedEnv tracing("WENDEX_TRACING", std::nullopt);
  auto [closer, err] = InitializeTracerProvider(Context(), "ostrel");
  EXPECT_FALSE(err);
  EXPECT_FALSE(closer.Close());
  // The closer restores the provider but not the propagator, so this test has to run before those
  // below that configure tracing in the same process.
  EXPECT_TRUE(trace::GetTextMapPropagator()->Fields().empty());
}

TEST(InitializeTracerProviderTest, ConfiguredSetsTheProcessWidePropagator) {
  testhelper::ScopedEnv tracing("WENDEX_TRACING", "otlp://localhost:4318?service_name=ignored");
  auto [closer, err] = InitializeTracerProvider(Context(), "ostrel");
  EXPECT_FALSE(err);
  // The fields are the header names a propagator uses; equal lists show that the default one was
  // installed.
  EXPECT_EQ(trace::GetTextMapPropagator()->Fields(), DefaultPropagator()->Fields());
  EXPECT_FALSE(closer.Close());
  // The second call runs the shutdown again, which must still report no error.
  EXPECT_FALSE(closer.Close()) << "closing twice is harmless";
}

TEST(InitializeTracerProviderTest, ServerSpansReachTheCollector) {
  testhelper::RecordingHTTPServer collector;
  // The variable exists only inside the lambda. Everything after it, the export included, must
  // work from the settings read during initialisation.
  auto [closer, err] = [&] {
    testhelper::ScopedEnv tracing("WENDEX_TRACING", "otlp://" + collector.Address());
    return InitializeTracerProvider(Context(), "ostrel");
  }();
  ASSERT_FALSE(err) << err.Message();

  // Spans follow the caller's sampling decision: a sampled caller's trace is
  // recorded and stays sampled for the calls and processes it leads to.
  for (const bool sampled : {true, false}) {
    auto [span, ctx] = StartSpan(WithCallerSpan(Context(), sampled), "git", {{"sampled", sampled}});
    // The unsampled span does not record, yet it carries the caller's trace ID on, as the check
    // below shows.
    EXPECT_EQ(span->IsRecording(), sampled);
    EXPECT_EQ(IsSampled(ctx), sampled);
    EXPECT_EQ(trace::Hex(trace::SpanContextFromContext(ctx).trace_id), kTraceID);
    span->End();
  }
  // Closing flushes the export, so the collector's requests can be read only after this.
  ASSERT_FALSE(closer.Close());

  const auto received = collector.received();
  ASSERT_EQ(received.size(), 1u);
  const auto body = nlohmann::json::parse(received[0].body);
  const auto& spans = body["resourceSpans"][0]["scopeSpans"][0]["spans"];
  // Two spans were started, but only the one with the sampled caller is exported.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "git");
  EXPECT_EQ(spans[0]["traceId"], kTraceID);
  // The exported span is a direct child of the remote caller's span.
  EXPECT_EQ(spans[0]["parentSpanId"], kSpanID);

  // Closed, the process records nothing again.
  auto [after, ctx] = StartSpan(WithCallerSpan(Context(), true), "git");
  // The closer has put the earlier provider back; it records nothing but still passes the sampled
  // flag on.
  EXPECT_FALSE(after->IsRecording());
  EXPECT_TRUE(IsSampled(ctx));
}

}  // namespace
}  // namespace ostrel::tracing
