/*
 * Checks what the exporter puts on the wire and how it reports failures, using a local HTTP server
 * that records the requests it gets. Two tests go the whole way: a connection string in the
 * environment, a provider, ended spans, shutdown, then the recorded body parsed back as JSON. The
 * last one calls Export directly, because the returned error is what it looks at.
 */
#include "corvik/trace/otlp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvik/trace/trace.h"
#include "corvik/trace/trace_testutil.h"
#include "internal/testhelper/http.h"

namespace ostrel::trace {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The value of an attribute list's key, as its JSON AnyValue.
json AttributeValue(const json& attributes, const std::string& key) {
  // A missing key yields a JSON null, which differs from every expected object, so the comparison
  // in the test fails with a readable message.
  for (const json& a : attributes) {
    if (a["key"] == key) return a["value"];
  }
  return nullptr;
}

// Spans recorded through a provider built from the connection string reach
// the collector in the protocol's JSON encoding.
TEST(OTLPExporterTest, SpansReachTheCollectorAsJSON) {
  // The server must exist first, since its address becomes part of the connection string.
  testhelper::RecordingHTTPServer collector;
  // The query sets an Authorization header, whose "+" arrives as a space, and samples with
  // probability 1 so that both spans are certain to be recorded.
  setenv(kTracingEnv,
         ("otlp://" + collector.Address() + "/custom/traces?header_Authorization=Bearer+t&sampler=probabilistic&sampler_param=1")
             .c_str(),
         1);
  auto built = NewWithConfig(Context(), std::nullopt);
  // The environment belongs to the whole process, so the variable is removed as soon as the
  // provider is built and cannot leak into other tests.
  unsetenv(kTracingEnv);
  ASSERT_TRUE(built) << built.error().Message();
  auto [parent, ctx] = built->tracer->Start(Context(), "rpc", {.kind = SpanKind::kServer});
  // Starting from ctx, not from a fresh Context, is what makes the first span the parent of this
  // one.
  auto [child, child_ctx] = built->tracer->Start(ctx, "git", {.attributes = {{"args", Value::List{"cat-file"}}}});
  child->SetAttributes({{"pid", 42}, {"ok", true}});
  child->RecordError(NewError("exit status 128"));
  child->SetStatus(StatusCode::kError, "failed");
  // The child ends first, and the checks below rely on it being first in the batch.
  child->End();
  parent->End();
  // Shutdown comes before the server is read, so that the ended spans have been delivered. An
  // Error that converts to false means success.
  ASSERT_FALSE(built->shutdown(Context()));

  const auto received = collector.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/custom/traces");
  EXPECT_EQ(received[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(received[0].headers.at("authorization"), "Bearer t");

  const json body = json::parse(received[0].body);
  ASSERT_EQ(body["resourceSpans"].size(), 1u);
  const json& rs = body["resourceSpans"][0];
  EXPECT_EQ(AttributeValue(rs["resource"]["attributes"], "service.name"),
            (json{{"stringValue", "ostrel_corvik_trace_test"}}));
  ASSERT_EQ(rs["scopeSpans"].size(), 1u);
  EXPECT_EQ(rs["scopeSpans"][0]["scope"]["name"], "corvik/trace");
  const json& spans = rs["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 2u);
  const json& git = spans[0];
  const json& rpc = spans[1];
  EXPECT_EQ(git["name"], "git");
  EXPECT_EQ(git["traceId"], Hex(parent->span_context().trace_id));
  EXPECT_EQ(git["spanId"], Hex(child->span_context().span_id));
  EXPECT_EQ(git["parentSpanId"], rpc["spanId"]);
  EXPECT_FALSE(rpc.contains("parentSpanId"));
  // No kind was given for this span, so it goes out as internal.
  EXPECT_EQ(git["kind"], 1);
  EXPECT_EQ(rpc["kind"], 2);
  EXPECT_EQ(git["status"], (json{{"code", 2}, {"message", "failed"}}));
  // The parent's status was never set: code 0, and no message key at all.
  EXPECT_EQ(rpc["status"], (json{{"code", 0}}));
  EXPECT_EQ(AttributeValue(git["attributes"], "pid"), (json{{"intValue", "42"}}));
  EXPECT_EQ(AttributeValue(git["attributes"], "ok"), (json{{"boolValue", true}}));
  EXPECT_EQ(AttributeValue(git["attributes"], "args"),
            (json{{"arrayValue", {{"values", {{{"stringValue", "cat-file"}}}}}}}));
  ASSERT_EQ(git["events"].size(), 1u);
  EXPECT_EQ(git["events"][0]["name"], "exception");
  EXPECT_EQ(AttributeValue(git["events"][0]["attributes"], "exception.message"),
            (json{{"stringValue", "exit status 128"}}));
  // The times are decimal text and are compared as numbers.
  EXPECT_LE(std::stoll(git["startTimeUnixNano"].get<std::string>()), std::stoll(git["endTimeUnixNano"].get<std::string>()));
}

// Text that is not UTF-8 (an error or a Git argument from a request) leaves
// as U+FFFD; the exporter's thread, and so the process, lives on.
TEST(OTLPExporterTest, TextThatIsNotUTF8IsReplaced) {
  testhelper::RecordingHTTPServer collector;
  setenv(kTracingEnv, ("otlp://" + collector.Address() + "/v1/traces?sampler=probabilistic&sampler_param=1").c_str(), 1);
  auto built = NewWithConfig(Context(), std::nullopt);
  unsetenv(kTracingEnv);
  ASSERT_TRUE(built) << built.error().Message();
  // The byte \xc3 opens a two-byte sequence that "(" cannot complete, so one replacement character
  // is expected and the "(" survives.
  auto [span, ctx] = built->tracer->Start(Context(), "git \xff", {.attributes = {{"args", Value::List{"log", "a\xc3("}}}});
  span->RecordError(NewError("bad revision \xfe\xff"));
  span->SetStatus(StatusCode::kError, "exit \x80");
  span->End();
  ASSERT_FALSE(built->shutdown(Context()));

  const auto received = collector.received();
  ASSERT_EQ(received.size(), 1u);
  // Parsing is a check in itself, because the parser rejects a body that is not valid UTF-8.
  const json body = json::parse(received[0].body);
  const json& git = body["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(git["name"], "git \uFFFD");
  EXPECT_EQ(git["status"]["message"], "exit \uFFFD");
  EXPECT_EQ(AttributeValue(git["attributes"], "args"),
            (json{{"arrayValue", {{"values", {{{"stringValue", "log"}}, {{"stringValue", "a\uFFFD("}}}}}}}));
  // Neither \xfe nor \xff can occur in UTF-8, so each is replaced separately.
  EXPECT_EQ(AttributeValue(git["events"][0]["attributes"], "exception.message"),
            (json{{"stringValue", "bad revision \uFFFD\uFFFD"}}));
}

TEST(OTLPExporterTest, RefusedExportIsAnError) {
  testhelper::RecordingHTTPServer collector;
  collector.status = 503;
  auto exporter = NewOTLPExporter(OTLPOptions{"http://" + collector.Address() + "/v1/traces"});
  SpanData span;
  span.name = "work";
  const Error err = exporter->Export({span});
  // The whole message is compared: the prefix, the URL and the status, in that order.
  EXPECT_EQ(err.Message(), "trace: export: http://" + collector.Address() + "/v1/traces: HTTP status 503");

  // Here the request fails before there is any status. The reason after the prefix depends on the
  // system, so only the start is checked.
  auto unreachable = NewOTLPExporter(OTLPOptions{"http://127.0.0.1:1/v1/traces"});
  EXPECT_THAT(unreachable->Export({span}).Message(), HasSubstr(R"(trace: export: POST "http://127.0.0.1:1/v1/traces": )"));
}

}  // namespace
}  // namespace ostrel::trace
