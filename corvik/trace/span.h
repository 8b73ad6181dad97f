// Spans and their identities: what a trace is made of, and how the current
// span travels in a Context.
//
// A span has a span context (trace ID, span ID, trace flags, trace state);
// spans that nobody records still carry one, so trace context reaches
// outgoing calls and child processes even when nothing is recorded. The
// process-wide tracer provider records nothing: its tracers start spans
// that carry the parent's span context.
//
// Thread safety: SpanContext is a value. Spans may be used from any thread.
#ifndef OSTREL_CORVIK_TRACE_SPAN_H_
#define OSTREL_CORVIK_TRACE_SPAN_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/value.h"

namespace ostrel::trace {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

inline constexpr uint8_t kFlagsSampled = 0x01;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t trace_flags = 0;
  std::string trace_state;  // the W3C "tracestate" list, as received
  bool remote = false;      // taken from a caller

  // Both IDs are not all zero.
  bool IsValid() const;
  bool IsSampled() const { return (trace_flags & kFlagsSampled) != 0; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// Lower-case hexadecimal text of an ID, and back (exactly 32 or 16 digits).
std::string Hex(std::span<const uint8_t> id);
bool ParseHex(std::string_view hex, std::span<uint8_t> id);

// Fresh random IDs, never all zero.
TraceID NewTraceID();
SpanID NewSpanID();

using Attribute = std::pair<std::string, Value>;

enum class SpanKind { kInternal, kServer, kClient };
enum class StatusCode { kUnset, kError, kOk };

class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext span_context() const = 0;
  // Whether what is set on the span is kept.
  virtual bool IsRecording() const = 0;
  virtual void SetAttributes(const std::vector<Attribute>& attributes) = 0;
  virtual void SetStatus(StatusCode code, std::string description) = 0;
  // Records err as an event of the span.
  virtual void RecordError(const Error& err) = 0;
  // Ends the span; later calls do nothing.
  virtual void End() = 0;
  // Ends the span as of end_time, which may lie in the past.
  virtual void EndAt(std::chrono::system_clock::time_point end_time) = 0;
};

// A span that keeps nothing and carries sc.
std::shared_ptr<Span> NewNonRecordingSpan(SpanContext sc);

// The current span: nullptr when ctx carries none.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
// The current span's context; an invalid one when there is no span.
SpanContext SpanContextFromContext(const Context& ctx);
// ctx with span as the current span (nullptr: none).
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// ctx with a non-recording span carrying sc, marked remote.
Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc);

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes;
  // When the span began, when not now (for work that is reported after it
  // happened).
  std::optional<std::chrono::system_clock::time_point> start_time;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of ctx's current span; returns it and a
  // context that carries it.
  virtual std::pair<std::shared_ptr<Span>, Context> Start(const Context& ctx, std::string_view name,
                                                          const SpanStartOptions& options = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name) = 0;
};

// The process-wide provider: unless replaced, one that records nothing and
// carries the parent's span context into the spans it starts.
std::shared_ptr<TracerProvider> GetTracerProvider();
// Makes provider the process-wide one (nullptr: the one that records
// nothing again) and returns the one it replaces.
std::shared_ptr<TracerProvider> SetTracerProvider(std::shared_ptr<TracerProvider> provider);

}  // namespace ostrel::trace

#endif  // OSTREL_CORVIK_TRACE_SPAN_H_
