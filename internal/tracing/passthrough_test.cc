/*
 * Follows a trace from environment entries to the metadata of outgoing calls. The first test
 * checks which entries PropagateFromEnv accepts and what the resulting context holds. The second
 * feeds such a context to both interceptors, whose invoker and streamer are lambdas that record
 * the metadata they are given, so no connection is needed.
 */
#include "internal/tracing/passthrough.h"

#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "corvik/correlation/correlation.h"
#include "corvik/trace/span.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::tracing {
namespace {

// This is a whole environment entry; kWantHeader is the part after its "=", which is what should
// arrive as the metadata value.
constexpr char kTraceParent[] = "traceparent=00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr char kWantHeader[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(PropagateFromEnvTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool wantTrace;
    std::string wantCorrelation;
    bool wantErr;
  };
  // An empty correlation ID and an all-zero trace ID are each present but unusable, so both cases
  // expect the same error as having neither. An all-zero trace ID is invalid under the W3C Trace
  // Context format.
  const Case cases[] = {
      {"trace only", {"PATH=/bin", kTraceParent}, true, "", false},
      {"correlation only", {"CORRELATION_ID=01XYZ"}, false, "01XYZ", false},
      {"both", {kTraceParent, "CORRELATION_ID=01XYZ"}, true, "01XYZ", false},
      {"neither", {"PATH=/bin", "noequals"}, false, "", true},
      {"empty correlation", {"CORRELATION_ID="}, false, "", true},
      {"value keeps later =", {"CORRELATION_ID=a=b=c"}, false, "a=b=c", false},
      {"later entry wins", {"CORRELATION_ID=first", "CORRELATION_ID=second"}, false, "second", false},
      {"zero trace ID", {"traceparent=00-00000000000000000000000000000000-00f067aa0ba902b7-01"}, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, err] = PropagateFromEnv(c.env);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr);
    if (err) EXPECT_EQ(err.Message(), "no span context found in environment variables");
    // Checked after an error too, because the returned context has to stay usable then.
    EXPECT_EQ(trace::SpanContextFromContext(ctx).IsValid(), c.wantTrace);
    EXPECT_EQ(correlation::ExtractFromContext(ctx), c.wantCorrelation);
  }
}

TEST(PassthroughInterceptorTest, InjectsTraceIntoOutgoingMetadata) {
  auto [source, err] = PropagateFromEnv({kTraceParent});
  ASSERT_FALSE(err);
  // The call starts with a different traceparent and an unrelated key, to show that the first is
  // replaced and the second survives.
  const Context call = metadata::AppendToOutgoingContext(
      Context(), {"traceparent", "00-11111111111111111111111111111111-2222222222222222-01", "user_id", "7"});
  google::protobuf::Empty req, reply;

  metadata::MD seenUnary;
  const Error callErr = UnaryPassthroughInterceptor(source)(
      call, "/m", req, reply,
      [&](const Context& ctx, std::string_view, const google::protobuf::Message&, google::protobuf::Message&) {
        // Copied here because the context belongs to the interceptor's call and may be gone once
        // the invoker returns.
        seenUnary = *metadata::FromOutgoingContext(ctx);
        return Error();
      });
  ASSERT_FALSE(callErr);
  // ElementsAre demands exactly one value, so an interceptor that appended instead of replacing
  // would fail here.
  EXPECT_THAT(seenUnary.Get("traceparent"), ::testing::ElementsAre(kWantHeader));
  EXPECT_THAT(seenUnary.Get("user_id"), ::testing::ElementsAre("7"));

  metadata::MD seenStream;
  (void)StreamPassthroughInterceptor(source)(
      Context(), rpc::StreamDesc{true, true}, "/m",
      [&](const Context& ctx, const rpc::StreamDesc&, std::string_view) -> Result<std::unique_ptr<rpc::ClientStream>> {
        seenStream = *metadata::FromOutgoingContext(ctx);
        // Returning an error spares the test a ClientStream implementation; the metadata has been
        // recorded by then, and the interceptor's result is discarded.
        return std::unexpected(Errorf("stop"));
      });
  EXPECT_EQ(seenStream.GetFirst("traceparent"), kWantHeader);

  // Without a trace nothing is added.
  metadata::MD plain;
  (void)UnaryPassthroughInterceptor(Context())(
      Context(), "/m", req, reply,
      [&](const Context& ctx, std::string_view, const google::protobuf::Message&, google::protobuf::Message&) {
        // Accepts both no outgoing metadata and empty metadata, as plain stays empty either way.
        if (const auto* md = metadata::FromOutgoingContext(ctx)) plain = *md;
        return Error();
      });
  EXPECT_TRUE(plain.empty());
}

}  // namespace
}  // namespace ostrel::tracing
