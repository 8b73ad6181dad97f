/*
 * Runs the hooks on trees parsed from literal Git trace events and checks what reaches the log
 * fields, histograms, log records and spans. A small parse helper puts a version event in front of
 * the events, so that event shows up as an extra node in the expectations. The metrics and tracing
 * tests handle the same tree twice, first with an empty context that must record nothing, then
 * with a request context.
 */
#include "internal/git/trace2hooks/trace2hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "corvik/trace/sdk.h"
#include "corvik/trace/trace_testutil.h"
#include "internal/git/trace2/parser.h"
#include "internal/log/custom_fields.h"
#include "internal/testhelper/log.h"

namespace ostrel::trace2hooks {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Its time is the base for the relative times in the tests: an event with "t_abs":1 falls at
// 03:04:06.
constexpr std::string_view kVersion =
    R"({"event":"version","thread":"main","time":"2024-01-02T03:04:05.000000Z","evt":"3","exe":"2.45.0"})";

// The message operand is evaluated only when the expectation fails, so error() is not called on a
// good result.
std::unique_ptr<trace2::Trace> parse(std::string_view events) {
  auto root = trace2::Parse(Context(), std::string(kVersion) + std::string(events));
  EXPECT_TRUE(root.has_value()) << root.error().Message();
  return std::move(*root);
}

// Renders the metrics in the Prometheus text format, so the tests can look for single sample
// lines.
std::string exposition(const prometheus::Collectable& c) { return prometheus::TextSerializer().Serialize(c.Collect()); }

TEST(PackObjectsMetricsTest, RecordsStagesAndStatistics) {
  auto metrics = NewPackObjectsMetrics();
  auto root = parse(R"(
    {"event":"region_enter","thread":"main","category":"pack-objects","label":"write-pack-file","t_abs":1}
    {"event":"data","thread":"main","category":"pack-objects","key":"written","value":"1234"}
    {"event":"region_leave","thread":"main","t_rel":1.5}
    {"event":"data","thread":"main","category":"pack-objects","key":"reused","value":"abc"}
    {"event":"data","thread":"main","category":"pack-objects","key":"written/delta","value":"+7"}
  )");

  // Outside a request nothing is recorded.
  ASSERT_FALSE(metrics->Handle(Context(), *root));
  // A histogram with a series prints a "_count" sample, so its absence shows that neither family
  // has one.
  EXPECT_THAT(exposition(*metrics), Not(HasSubstr("_count")));

  // The custom fields in the context are what makes the hook treat this as a request.
  const Context ctx = log::InitContextCustomFields(Context());
  ASSERT_FALSE(metrics->Handle(ctx, *root));
  // The region's 1.5 s become 1500 ms and "+7" becomes 7. The value "abc" is no integer, so no
  // field for reused objects appears.
  EXPECT_EQ(log::CustomFieldsFromContext(ctx)->Fields(),
            (log::Fields{{"pack_objects.write_pack_file_ms", 1500},
                         {"pack_objects.written_object_count", 1234},
                         {"pack_objects.written_object_delta_count", 7}}));
  const std::string text = exposition(*metrics);
  EXPECT_THAT(text, HasSubstr("ostrel_pack_objects_stages_seconds_sum{stage=\"write-pack-file\"} 1.5\n"));
  // Buckets are cumulative: 1.5 lies above the bound 1 and within 2.5, so the 2.5 bucket is the
  // first to count it.
  EXPECT_THAT(text, HasSubstr("ostrel_pack_objects_stages_seconds_bucket{stage=\"write-pack-file\",le=\"2.5\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("ostrel_pack_objects_stats_sum{type=\"written-objects-total\"} 1234\n"));
  // 1234 is over 1000, which makes 10000 the first bound that includes it.
  EXPECT_THAT(text, HasSubstr("ostrel_pack_objects_stats_bucket{type=\"written-objects-total\",le=\"10000\"} 1\n"));
  // The rejected value must not even create an empty series.
  EXPECT_THAT(text, Not(HasSubstr("reused-objects-total")));
}

// The second child runs inside the connectivity check. It must still get number 1, and its 0.5 s
// are reported beside the 0.75 s of the check that encloses it.
TEST(ReceivePackTest, RecordsChildrenInOrder) {
  auto root = parse(R"(
    {"event":"child_start","thread":"main","child_id":0,"argv":["/usr/libexec/git-core/git-index-pack","--stdin"],"t_abs":1}
    {"event":"child_exit","thread":"main","child_id":0,"code":0,"t_rel":0.25}
    {"event":"region_enter","thread":"main","category":"progress","label":"Checking connectivity"}
    {"event":"child_start","thread":"main","child_id":1,"argv":["git","rev-list","--objects"]}
    {"event":"child_exit","thread":"main","child_id":1,"code":0,"t_rel":0.5}
    {"event":"region_leave","thread":"main","t_rel":0.75}
    {"event":"child_start","thread":"main","child_id":2,"argv":["/srv/hooks/update","refs/heads/main"],"t_abs":3}
    {"event":"child_exit","thread":"main","child_id":2,"code":0,"t_rel":0.001}
  )");
  const Context ctx = log::InitContextCustomFields(Context());
  ASSERT_FALSE(ReceivePack().Handle(ctx, *root));
  EXPECT_EQ(log::CustomFieldsFromContext(ctx)->Fields(),
            (log::Fields{{"receive-pack.child-process.0.command", "git-index-pack --stdin"},
                         {"receive-pack.child-process.0.time-us", 250000},
                         {"receive-pack.child-process.1.command", "git rev-list --objects"},
                         {"receive-pack.child-process.1.time-us", 500000},
                         {"receive-pack.child-process.2.command", "main"},
                         {"receive-pack.child-process.2.time-us", 1000},
                         {"receive-pack.connectivity-check-us", 750000}}));
}

TEST(LogExporterTest, LogsTheTreeWhileTheLimiterAllows) {
  auto capture = testhelper::LogCapture::New();
  // No refill and a burst of one: the first record uses up the only token, however long the test
  // takes.
  auto limiter = std::make_shared<rate::Limiter>(0, 1);
  auto root = parse(R"(
    {"event":"region_enter","thread":"main","category":"pack-objects","label":"enumerate-objects","t_abs":1}
    {"event":"region_leave","thread":"main","t_rel":0.25}
    {"event":"atexit","thread":"main","time":"2024-01-02T03:04:07.000000Z","code":0}
  )");
  LogExporter hook(capture->Logger(), limiter);
  ASSERT_FALSE(hook.Handle(Context(), *root));

  const auto records = capture->WithMessage("Git Trace2 API");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r["level"], "info");
  EXPECT_EQ(r["name"], "root");
  EXPECT_EQ(r["thread"], "main");
  EXPECT_EQ(r["component"], "trace2hooks.log_exporter");
  EXPECT_EQ(r["start_time"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(r["finish_time"], "2024-01-02T03:04:07Z");
  // The root runs from the version event at 03:04:05 to the atexit event at 03:04:07, hence 2000
  // ms. The hook stores the figure as text, so a string is expected.
  EXPECT_EQ(r["metadata"], nlohmann::json({{"code", "0"}, {"elapsed_ms", "2000"}}));
  ASSERT_TRUE(r["children"].is_array());
  // The version node and the region; the atexit event adds no child but leaves its code on the
  // root.
  ASSERT_EQ(r["children"].size(), 2u);
  EXPECT_EQ(r["children"][0]["name"], "version");
  EXPECT_EQ(r["children"][0]["metadata"]["elapsed_ms"], "0");
  EXPECT_EQ(r["children"][1]["name"], "pack-objects:enumerate-objects");
  EXPECT_EQ(r["children"][1]["metadata"]["elapsed_ms"], "250");
  EXPECT_EQ(r["children"][1]["depth"], 1);

  // The one token is gone: through a manager, the failure names the hook.
  auto manager = trace2::NewManager("sid", {std::make_shared<LogExporter>(capture->Logger(), limiter)});
  ASSERT_TRUE(manager.has_value());
  std::vector<std::string> env = (*manager)->Inject({});
  ASSERT_EQ(env.size(), 3u);
  // Cutting the first 17 characters leaves the path of the trace file. One version event is
  // written there by hand, in place of a real Git process.
  FILE* f = std::fopen(env[0].substr(17).c_str(), "w");
  std::fputs(std::string(kVersion).c_str(), f);
  std::fclose(f);
  (*manager)->Finish(Context());
  EXPECT_EQ((*manager)->Error().Message(), "trace2: executing \"log_exporter\" handler: rate has exceeded current limit");
  // Still the record of the first call, so the refused one logged nothing.
  EXPECT_EQ(capture->WithMessage("Git Trace2 API").size(), 1u);
}

TEST(TracingExporterTest, OneSpanPerNodeNestedLikeTheTree) {
  auto processor = std::make_shared<trace::tracetest::CollectingProcessor>();
  auto provider = trace::NewTracerProvider({trace::WithSpanProcessor(processor)});
  // The provider is global to the process, so the previous one is kept and put back after the
  // spans are made.
  auto previous = trace::SetTracerProvider(provider);
  auto root = parse(R"(
    {"event":"region_enter","thread":"main","category":"pack-objects","label":"write-pack-file","t_abs":1}
    {"event":"data","thread":"main","category":"pack-objects","key":"written","value":"3"}
    {"event":"region_leave","thread":"main","t_rel":1.5}
  )");

  // Without a span in the context nothing is recorded.
  ASSERT_FALSE(TracingExporter().Handle(Context(), *root));
  EXPECT_TRUE(processor->spans.empty());

  auto [request, ctx] = provider->GetTracer("test")->Start(Context(), "request");
  ASSERT_FALSE(TracingExporter().Handle(ctx, *root));
  request->End();
  trace::SetTracerProvider(previous);

  // Three nodes and the request; the root gets no span. Each node's span ends before its children
  // are visited, so the parent comes before its child in this list, and the request, ended last,
  // is the fourth.
  ASSERT_EQ(processor->spans.size(), 4u);
  const auto& version = processor->spans[0];
  const auto& region = processor->spans[1];
  const auto& data = processor->spans[2];
  EXPECT_EQ(version.name, "git:version");
  EXPECT_EQ(region.name, "git:pack-objects:write-pack-file");
  EXPECT_EQ(data.name, "git:data:pack-objects:written");
  EXPECT_EQ(version.parent_span_id, request->span_context().span_id);
  EXPECT_EQ(region.parent_span_id, request->span_context().span_id);
  EXPECT_EQ(data.parent_span_id, region.span_context.span_id);
  // The region starts one second after the version event and lasts 1.5 s, both taken from the
  // trace and not from the clock of the test.
  EXPECT_EQ(region.end - region.start, std::chrono::milliseconds(1500));
  EXPECT_EQ(trace2::FormatTime(region.start), "2024-01-02T03:04:06Z");
  // The fixed attributes come first and the metadata after them; a node without a child ID still
  // has the attribute, with an empty value.
  EXPECT_EQ(data.attributes,
            (std::vector<trace::Attribute>{{"thread", "main"}, {"childID", ""}, {"data", "3"}}));
}

}  // namespace
}  // namespace ostrel::trace2hooks
