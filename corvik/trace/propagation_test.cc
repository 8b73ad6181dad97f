/*
 * Tests the header formats alone and combined, with maps standing in for real headers. The tables
 * run Extract on valid, malformed and missing headers and compare the resulting context with an
 * expected one, where an empty expectation means that nothing was extracted. The composite tests
 * check the exact headers written, then which format wins when several are read.
 */
#include "corvik/trace/propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::trace {
namespace {

// The last 16 digits, a3ce929d0e0e4736, are the lower 64 bits that the OpenTracing headers carry.
constexpr char kTraceID[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpanID[] = "00f067aa0ba902b7";

// Builds an expected context. The checks inside catch a mistyped ID, which could otherwise pass
// for an empty expectation.
SpanContext Sc(const std::string& trace_id, const std::string& span_id, bool sampled, std::string state = "") {
  SpanContext sc;
  EXPECT_TRUE(ParseHex(trace_id, sc.trace_id));
  EXPECT_TRUE(ParseHex(span_id, sc.span_id));
  sc.trace_flags = sampled ? kFlagsSampled : 0;
  sc.trace_state = std::move(state);
  // Extracted contexts are stored as remote, so the expected ones are marked alike.
  sc.remote = true;
  return sc;
}

SpanContext ExtractWith(const TextMapPropagator& p, std::map<std::string, std::string> headers) {
  MapCarrier carrier;
  carrier.map = std::move(headers);
  // Extraction starts from an empty Context, so whatever span context is found came from the
  // headers.
  return SpanContextFromContext(p.Extract(Context(), carrier));
}

TEST(TraceContextTest, Extract) {
  // Version and IDs without the flags. Cases append the flags, and tp.substr(2) drops "00" to put
  // another version in front.
  const std::string tp = std::string("00-") + kTraceID + "-" + kSpanID;
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
    SpanContext want;  // invalid: nothing extracted
  } cases[] = {
      {"sampled", {{"traceparent", tp + "-01"}}, Sc(kTraceID, kSpanID, true)},
      {"not sampled", {{"traceparent", tp + "-00"}}, Sc(kTraceID, kSpanID, false)},
      {"with tracestate", {{"traceparent", tp + "-01"}, {"tracestate", "a=1, b@v=2"}},
       Sc(kTraceID, kSpanID, true, "a=1,b@v=2")},
      {"bad tracestate keeps the traceparent", {{"traceparent", tp + "-01"}, {"tracestate", "A=1"}},
       Sc(kTraceID, kSpanID, true)},
      {"later version may add fields", {{"traceparent", "01" + tp.substr(2) + "-01-extra"}},
       Sc(kTraceID, kSpanID, true)},
      {"version 00 has four fields", {{"traceparent", tp + "-01-extra"}}, {}},
      {"version ff is invalid", {{"traceparent", "ff" + tp.substr(2) + "-01"}}, {}},
      {"upper-case hex", {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}}, {}},
      {"zero trace ID", {{"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}}, {}},
      {"zero span ID", {{"traceparent", std::string("00-") + kTraceID + "-0000000000000000-01"}}, {}},
      {"short span ID", {{"traceparent", std::string("00-") + kTraceID + "-00f067aa0ba902-01"}}, {}},
      {"missing", {}, {}},
  };
  // The name is printed on failure, as the compared contexts alone do not tell which case it was.
  for (const auto& c : cases) EXPECT_EQ(ExtractWith(*NewTraceContextPropagator(), c.headers), c.want) << c.name;
}

// In "abc:de:0:3" the IDs are padded with zeros, and 3 has its lowest bit set, hence sampled. The
// overlong trace ID has 33 digits, one above the limit. The padded 64-bit case has no sampled
// header and so expects an unsampled context.
TEST(OTAndJaegerTest, Extract) {
  const struct {
    const char* name;
    std::shared_ptr<const TextMapPropagator> propagator;
    std::map<std::string, std::string> headers;
    SpanContext want;
  } cases[] = {
      {"ot 128-bit", NewOTPropagator(),
       {{"ot-tracer-traceid", kTraceID}, {"ot-tracer-spanid", kSpanID}, {"ot-tracer-sampled", "true"}},
       Sc(kTraceID, kSpanID, true)},
      {"ot 64-bit trace ID is padded", NewOTPropagator(),
       {{"ot-tracer-traceid", "a3ce929d0e0e4736"}, {"ot-tracer-spanid", kSpanID}},
       Sc("0000000000000000a3ce929d0e0e4736", kSpanID, false)},
      {"ot bad sampled value", NewOTPropagator(),
       {{"ot-tracer-traceid", kTraceID}, {"ot-tracer-spanid", kSpanID}, {"ot-tracer-sampled", "yes"}},
       {}},
      {"jaeger", NewJaegerPropagator(), {{"uber-trace-id", std::string(kTraceID) + ":" + kSpanID + ":0:1"}},
       Sc(kTraceID, kSpanID, true)},
      {"jaeger short IDs are padded, debug implies sampled", NewJaegerPropagator(),
       {{"uber-trace-id", "abc:de:0:3"}}, Sc("00000000000000000000000000000abc", "00000000000000de", true)},
      {"jaeger escaped separators", NewJaegerPropagator(),
       {{"uber-trace-id", std::string(kTraceID) + "%3A" + kSpanID + "%3A0%3A0"}}, Sc(kTraceID, kSpanID, false)},
      {"jaeger three fields", NewJaegerPropagator(), {{"uber-trace-id", std::string(kTraceID) + ":" + kSpanID + ":1"}},
       {}},
      {"jaeger trace ID too long", NewJaegerPropagator(), {{"uber-trace-id", std::string(kTraceID) + "0:1:0:1"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractWith(*c.propagator, c.headers), c.want) << c.name;
}

// The order matters to the tests below: Jaeger is last, so its context replaces the others.
std::shared_ptr<const TextMapPropagator> AllFour() {
  return NewCompositeTextMapPropagator(
      {NewTraceContextPropagator(), NewBaggagePropagator(), NewOTPropagator(), NewJaegerPropagator()});
}

TEST(CompositeTest, InjectsEveryFormat) {
  Context ctx = ContextWithRemoteSpanContext(Context(), Sc(kTraceID, kSpanID, true, "v=1"));
  // The first value needs escaping in the W3C header but not in the OpenTracing one; the second
  // has properties, which only the W3C header can carry.
  ctx = ContextWithBaggage(ctx, {{"user", "a b,c", ""}, {"tier", "gold", "ttl=60"}});
  MapCarrier carrier;
  AllFour()->Inject(ctx, carrier);
  const std::map<std::string, std::string> want = {
      {"traceparent", std::string("00-") + kTraceID + "-" + kSpanID + "-01"},
      {"tracestate", "v=1"},
      {"baggage", "user=a%20b%2Cc,tier=gold;ttl=60"},
      {"ot-tracer-traceid", "a3ce929d0e0e4736"},
      {"ot-tracer-spanid", kSpanID},
      {"ot-tracer-sampled", "true"},
      {"ot-baggage-user", "a b,c"},
      {"ot-baggage-tier", "gold"},
      {"uber-trace-id", std::string(kTraceID) + ":" + kSpanID + ":0:1"},
  };
  // Comparing the whole map also catches headers that should not have been written.
  EXPECT_EQ(carrier.map, want);

  const Context back = AllFour()->Extract(Context(), carrier);
  // The expected state is empty although "v=1" was sent: Jaeger has no field for it, and its
  // context replaces the W3C one as a whole instead of being merged.
  EXPECT_EQ(SpanContextFromContext(back), Sc(kTraceID, kSpanID, true)) << "the last format, Jaeger, wins";
  // Names follow the order of the members, and the "ot-baggage-" headers are absent because their
  // names vary.
  EXPECT_THAT(AllFour()->Fields(),
              ::testing::ElementsAre("traceparent", "tracestate", "baggage", "ot-tracer-traceid", "ot-tracer-spanid",
                                     "ot-tracer-sampled", "uber-trace-id"));

  MapCarrier nothing;
  AllFour()->Inject(Context(), nothing);
  EXPECT_TRUE(nothing.map.empty()) << "no span, no baggage: no headers";
}

TEST(CompositeTest, LaterFormatsWinOnExtraction) {
  const std::map<std::string, std::string> headers = {
      {"traceparent", std::string("00-") + kTraceID + "-" + kSpanID + "-01"},
      {"uber-trace-id", "1:2:0:0"},
  };
  // The short IDs are padded and the flags are 0, so an unsampled context replaces the sampled one
  // from the traceparent.
  EXPECT_EQ(ExtractWith(*AllFour(), headers), Sc("00000000000000000000000000000001", "0000000000000002", false));
  // "bad" has one field where four are needed, so Jaeger hands back the context it was given.
  EXPECT_EQ(ExtractWith(*AllFour(), {{"traceparent", headers.at("traceparent")}, {"uber-trace-id", "bad"}}),
            Sc(kTraceID, kSpanID, true))
      << "an invalid later header changes nothing";
}

// The first case covers trimming, decoding and properties kept as written. In the last, the valid
// k1 is lost as well, because one member with an empty key voids the header.
TEST(BaggageTest, Extract) {
  const struct {
    const char* header;
    Baggage want;
  } cases[] = {
      {"k1=v1, k2 = a%20b ;p1;p2=x", {{"k1", "v1", ""}, {"k2", "a b", "p1;p2=x"}}},
      {"novalue", {}},
      {"k=%zz", {}},
      {"k1=v1,=v2", {}},
  };
  for (const auto& c : cases) {
    MapCarrier carrier;
    carrier.map["baggage"] = c.header;
    // Without usable baggage the lookup gives an empty list, which is what the malformed cases
    // expect.
    EXPECT_EQ(BaggageFromContext(NewBaggagePropagator()->Extract(Context(), carrier)), c.want) << c.header;
  }
}

}  // namespace
}  // namespace ostrel::trace
