// A tracer provider that records spans: sampling, span processors and the
// resource that describes the process. This is the small recording layer of
// the system; without a provider of this kind, nothing is recorded.
//
// Thread safety: providers, tracers and spans may be used from any thread.
// A processor is called from the threads that end spans.
#ifndef OSTREL_CORVIK_TRACE_SDK_H_
#define OSTREL_CORVIK_TRACE_SDK_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvik/trace/span.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::trace {

// What an ended span leaves behind.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext span_context;
  SpanID parent_span_id{};
  std::chrono::system_clock::time_point start, end;
  std::vector<Attribute> attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::vector<std::string> errors;  // recorded errors, as text
  std::string tracer_name;
  std::vector<Attribute> resource;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Error Export(const std::vector<SpanData>& spans) = 0;
  virtual Error Shutdown() = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called once for every recorded span when it ends.
  virtual void OnEnd(const SpanData& span) = 0;
  // Exports what is pending and stops.
  virtual Error Shutdown(const Context& ctx) = 0;
};

// Collects ended spans and exports them in batches from a thread of its
// own: when 512 are pending or 5 seconds passed; at most 2048 wait, more
// are dropped.
std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter);

// Which traces are recorded: rate 0 or less none, 1 or more all, else the
// fraction of trace IDs below the rate (decided on the trace ID, so every
// span of a trace decides alike).
class Sampler {
 public:
  explicit Sampler(double rate);
  // A sampler that follows the sampled flag of a span's parent, and decides
  // spans without a parent by root_rate.
  static Sampler ParentBased(double root_rate);

  // Whether a span with this parent (invalid: none) and trace ID records.
  bool ShouldSample(const SpanContext& parent, const TraceID& trace_id) const;
  bool ShouldSample(const TraceID& trace_id) const;

 private:
  double rate_;
  uint64_t bound_ = 0;
  bool parent_based_ = false;
};

struct ProviderSettings {
  Sampler sampler{1.0};
  std::vector<Attribute> resource;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};
using ProviderOption = std::function<void(ProviderSettings&)>;

ProviderOption WithSampler(Sampler sampler);
ProviderOption WithResource(std::vector<Attribute> resource);
ProviderOption WithSpanProcessor(std::shared_ptr<SpanProcessor> processor);

class SDKTracerProvider final : public TracerProvider, public std::enable_shared_from_this<SDKTracerProvider> {
 public:
  explicit SDKTracerProvider(ProviderSettings settings) : settings_(std::move(settings)) {}
  std::shared_ptr<Tracer> GetTracer(std::string_view name) override;
  // Shuts every processor down; afterwards spans are no longer recorded.
  Error Shutdown(const Context& ctx);

  const ProviderSettings& settings() const { return settings_; }
  bool shut_down() const { return shut_down_.load(); }

 private:
  const ProviderSettings settings_;
  std::atomic<bool> shut_down_ = false;
};

std::shared_ptr<SDKTracerProvider> NewTracerProvider(const std::vector<ProviderOption>& options);

}  // namespace ostrel::trace

#endif  // OSTREL_CORVIK_TRACE_SDK_H_
