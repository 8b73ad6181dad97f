/*
 * Tests recording, sampling and batching through the public interface, with a collecting processor
 * and exporters that keep span names. The provider tests follow spans from Start to the processor;
 * the batch tests call OnEnd directly and read the exporter only after Shutdown, which joins the
 * worker thread.
 */
#include "corvik/trace/sdk.h"

#include <gtest/gtest.h>

#include <mutex>

#include "corvik/trace/trace_testutil.h"

namespace ostrel::trace {
namespace {

using tracetest::CollectingProcessor;

// Export runs on the batch processor's worker thread, hence the lock around names. The tests read
// the fields without it, which is sound only after Shutdown has joined that thread.
class CollectingExporter final : public SpanExporter {
 public:
  Error Export(const std::vector<SpanData>& batch) override {
    std::lock_guard lock(mu);
    for (const SpanData& s : batch) names.push_back(s.name);
    return Error();
  }
  Error Shutdown() override {
    ++shutdowns;
    return Error();
  }
  std::mutex mu;
  std::vector<std::string> names;
  int shutdowns = 0;
};

TEST(SDKTracerProviderTest, RecordsSampledSpansWithTheirParents) {
  auto processor = std::make_shared<CollectingProcessor>();
  auto provider = NewTracerProvider(
      {WithSpanProcessor(processor), WithResource({{"service.name", "ostrel"}}), WithSampler(Sampler(1))});
  auto tracer = provider->GetTracer("test");

  auto [parent, parent_ctx] = tracer->Start(Context(), "parent", {.kind = SpanKind::kServer});
  auto [child, child_ctx] = tracer->Start(parent_ctx, "child", {.attributes = {{"a", 1}}});
  ASSERT_TRUE(child->IsRecording());
  EXPECT_EQ(SpanFromContext(child_ctx), child);
  // The key a was set at the start, so this replaces its value in place, while b is appended; the
  // attribute comparison below depends on that order.
  child->SetAttributes({{"a", 2}, {"b", "x"}});
  child->SetStatus(StatusCode::kError, "failed");
  child->RecordError(NewError("boom"));
  child->End();
  child->End();
  parent->End();

  ASSERT_EQ(processor->spans.size(), 2u) << "a second End records nothing";
  // Processors see spans in the order they end, so the child comes first.
  const SpanData& c = processor->spans[0];
  const SpanData& p = processor->spans[1];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.span_context.trace_id, p.span_context.trace_id);
  EXPECT_EQ(c.parent_span_id, p.span_context.span_id);
  EXPECT_TRUE(c.span_context.IsSampled());
  EXPECT_EQ(c.attributes, (std::vector<Attribute>{{"a", 2}, {"b", "x"}}));
  EXPECT_EQ(c.status, StatusCode::kError);
  EXPECT_EQ(c.status_description, "failed");
  EXPECT_EQ(c.errors, std::vector<std::string>{"boom"});
  EXPECT_EQ(c.tracer_name, "test");
  EXPECT_EQ(c.resource, (std::vector<Attribute>{{"service.name", "ostrel"}}));
  EXPECT_EQ(p.kind, SpanKind::kServer);

  ASSERT_FALSE(provider->Shutdown(Context()));
  // This tracer was obtained before the shutdown, which shows that the flag is checked on every
  // Start.
  auto [late, late_ctx] = tracer->Start(parent_ctx, "late");
  EXPECT_FALSE(late->IsRecording());
  EXPECT_EQ(late->span_context(), parent->span_context()) << "after shutdown, spans carry their parent's context";
}

TEST(SDKTracerProviderTest, UnsampledSpansCarryContextButRecordNothing) {
  auto processor = std::make_shared<CollectingProcessor>();
  auto provider = NewTracerProvider({WithSpanProcessor(processor), WithSampler(Sampler(0))});
  auto [span, ctx] = provider->GetTracer("test")->Start(Context(), "unsampled");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_TRUE(span->span_context().IsValid());
  EXPECT_FALSE(span->span_context().IsSampled());
  span->End();
  EXPECT_TRUE(processor->spans.empty());
}

TEST(SamplerTest, RatioDecidesOnTheTraceID) {
  TraceID low{}, high{};
  low[8] = 0x7f;   // lower half 0x7f00..., below half of the range
  high[8] = 0x80;  // lower half 0x8000..., above it
  EXPECT_TRUE(Sampler(0.5).ShouldSample(low));
  // The bound for 0.5 is 0x4000..., and after the shift high is exactly that. The comparison is
  // strict, so high is left out; low shifts to 0x3f80... and passes.
  EXPECT_FALSE(Sampler(0.5).ShouldSample(high));
  // Rates at or beyond 0 and 1 answer without looking at the ID, so each is tried with the ID that
  // 0.5 decides the other way.
  EXPECT_FALSE(Sampler(0).ShouldSample(low));
  EXPECT_FALSE(Sampler(-1).ShouldSample(low));
  EXPECT_TRUE(Sampler(1).ShouldSample(high));
  EXPECT_TRUE(Sampler(7).ShouldSample(high));

  // Parent-based: a parent's flag decides, whatever the rate; without a
  // parent, the rate does.
  SpanContext sampled{.trace_id = low, .span_id = {1}, .trace_flags = kFlagsSampled};
  SpanContext unsampled = sampled;
  unsampled.trace_flags = 0;
  // Rate 0 alone would refuse and rate 1 alone would accept, so these two results can only come
  // from the parent's flag.
  EXPECT_TRUE(Sampler::ParentBased(0).ShouldSample(sampled, high));
  EXPECT_FALSE(Sampler::ParentBased(1).ShouldSample(unsampled, low));
  EXPECT_TRUE(Sampler::ParentBased(1).ShouldSample(SpanContext(), high));
  EXPECT_FALSE(Sampler::ParentBased(0).ShouldSample(SpanContext(), low));
  EXPECT_TRUE(Sampler(1).ShouldSample(unsampled, low)) << "a plain sampler ignores the parent";
}

TEST(BatchSpanProcessorTest, ShutdownExportsWhatIsPending) {
  auto exporter = std::make_shared<CollectingExporter>();
  auto processor = NewBatchSpanProcessor(exporter);
  // Three spans are far below the batch size of 512, so without the shutdown they would wait for
  // the 5-second interval.
  for (const char* name : {"a", "b", "c"}) processor->OnEnd(SpanData{.name = name});
  ASSERT_FALSE(processor->Shutdown(Context()));
  EXPECT_EQ(exporter->names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(exporter->shutdowns, 1);

  // After shutdown OnEnd drops the span, and the second Shutdown returns early, so neither count
  // changes.
  processor->OnEnd(SpanData{.name = "late"});
  ASSERT_FALSE(processor->Shutdown(Context()));
  EXPECT_EQ(exporter->names.size(), 3u);
  EXPECT_EQ(exporter->shutdowns, 1);
}

// An exporter that throws ends neither the worker nor the process: the
// batch's failure is the error of Shutdown, and later batches still go.
TEST(BatchSpanProcessorTest, ThrowingExporterEndsNothing) {
  class Throwing final : public SpanExporter {
   public:
    Error Export(const std::vector<SpanData>& batch) override {
      // The first span's name decides, so the same exporter can fail for one processor and work
      // for the next.
      if (batch.front().name == "throw") throw std::runtime_error("encoder gave up");
      std::lock_guard lock(mu);
      for (const SpanData& s : batch) names.push_back(s.name);
      return Error();
    }
    Error Shutdown() override { return Error(); }
    std::mutex mu;
    std::vector<std::string> names;
  };
  auto exporter = std::make_shared<Throwing>();
  auto processor = NewBatchSpanProcessor(exporter);
  processor->OnEnd(SpanData{.name = "throw"});
  const Error err = processor->Shutdown(Context());
  // The exception is caught on the worker, prefixed, kept as the last export error and returned by
  // Shutdown after the join.
  EXPECT_EQ(err.Message(), "trace: export: encoder gave up");

  auto next = NewBatchSpanProcessor(exporter);
  next->OnEnd(SpanData{.name = "after"});
  EXPECT_FALSE(next->Shutdown(Context()));
  EXPECT_EQ(exporter->names, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace ostrel::trace
