// Tracing in the server: whether it is configured, the trace-context
// formats the whole system speaks, trace context for child processes, and
// small span functions for the rest of the server.
//
// Spans come from the process-wide tracer provider. Unless WENDEX_TRACING is
// set it records nothing, and trace context merely reaches outgoing calls
// and child processes; InitializeTracerProvider then installs a recording
// provider that exports the spans of traces the caller sampled, until its
// closer flushes and stops it. Either way IsSampled reports the caller's
// sampled flag.
//
// Thread safety: InitializeTracerProvider runs once at start-up; everything
// else may be called from any thread.
#ifndef OSTREL_INTERNAL_TRACING_TRACING_H_
#define OSTREL_INTERNAL_TRACING_TRACING_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvik/trace/propagation.h"
#include "corvik/trace/span.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::tracing {

// W3C Trace Context, W3C Baggage, OpenTracing and Jaeger, in this order.
const std::shared_ptr<const trace::TextMapPropagator>& DefaultPropagator();

// Ends tracing: flushes and stops the export of a built provider.
class Closer {
 public:
  Closer() = default;
  explicit Closer(std::function<Error(const Context&)> shutdown) : shutdown_(std::move(shutdown)) {}
  // Safe to call on a closer that has nothing to stop.
  Error Close() const { return shutdown_ ? shutdown_(Context()) : Error(); }

 private:
  std::function<Error(const Context&)> shutdown_;
};

// Without WENDEX_TRACING: a closer that does nothing and no error. Otherwise
// builds a provider for service_name (on failure: a closer that does
// nothing and the error) and makes it and DefaultPropagator the
// process-wide ones; the closer flushes and stops the provider and puts the
// one it replaced back.
std::pair<Closer, Error> InitializeTracerProvider(const Context& ctx, std::string_view service_name);

// env followed by the trace-context headers of ctx as "name=value" entries
// (the lower-case header names serve as variable names), then
// "CORRELATION_ID=<id>" when ctx carries a correlation ID.
std::vector<std::string> InjectIntoEnv(const Context& ctx, std::vector<std::string> env);

// Starts a span from the process-wide provider's tracer "ostrel".
std::pair<std::shared_ptr<trace::Span>, Context> StartSpan(const Context& ctx, std::string_view name,
                                                           std::vector<trace::Attribute> attributes = {},
                                                           trace::SpanStartOptions options = {});

// StartSpan when ctx carries a valid span; otherwise a span that does
// nothing and ctx unchanged, so work no traced request caused starts no
// trace of its own.
std::pair<std::shared_ptr<trace::Span>, Context> StartSpanIfHasParent(const Context& ctx, std::string_view name,
                                                                      std::vector<trace::Attribute> attributes = {},
                                                                      trace::SpanStartOptions options = {});

// ctx without its current span when it has a valid one, so that long-lived
// work started from a request keeps no reference to the request's span.
Context DiscardSpanInContext(const Context& ctx);

// Whether ctx's current span is sampled; false without a span.
bool IsSampled(const Context& ctx);

}  // namespace ostrel::tracing

#endif  // OSTREL_INTERNAL_TRACING_TRACING_H_
