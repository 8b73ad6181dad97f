/*
 * Connects the server to the process-wide tracer provider and carries trace context to child
 * processes. InitializeTracerProvider swaps in an exporting provider when tracing is configured,
 * and its closer swaps the old one back. StartSpan looks the provider up on each call, so it
 * follows such a swap without holding any state. InjectIntoEnv works with either provider, because
 * it reads the context and uses DefaultPropagator directly.
 */
#include "internal/tracing/tracing.h"

#include <cstdlib>

#include "corvik/correlation/correlation.h"
#include "corvik/trace/trace.h"

namespace ostrel::tracing {

namespace {

constexpr std::string_view kTracerName = "ostrel";

}  // namespace

const std::shared_ptr<const trace::TextMapPropagator>& DefaultPropagator() {
  // Allocated once and never deleted, so the returned reference stays valid even while other
  // statics are destroyed at exit.
  static const auto* propagator = new std::shared_ptr<const trace::TextMapPropagator>(
      trace::NewCompositeTextMapPropagator({trace::NewTraceContextPropagator(), trace::NewBaggagePropagator(),
                                            trace::NewOTPropagator(), trace::NewJaegerPropagator()}));
  return *propagator;
}

std::pair<Closer, Error> InitializeTracerProvider(const Context& ctx, std::string_view service_name) {
  const char* env = std::getenv(trace::kTracingEnv);
  // An empty variable counts as unset.
  if (env == nullptr || *env == '\0') return {Closer(), Error()};
  trace::Config cfg;
  cfg.ServiceName = std::string(service_name);
  // Spans follow their caller's sampling decision, so the server records
  // the traces its callers sampled and keeps their sampled flag for the
  // calls and processes it starts; a span that would start a trace of its
  // own samples at cfg's rate, which is none.
  auto built = trace::NewWithConfig(ctx, cfg, {trace::WithSampler(trace::Sampler::ParentBased(cfg.SampleRate))});
  if (!built) return {Closer(), built.error()};
  // Reached only after a successful build, so a failure leaves the process-wide propagator and
  // provider as they were.
  trace::SetTextMapPropagator(DefaultPropagator());
  auto previous = trace::SetTracerProvider(built->provider);
  return {Closer([shutdown = built->shutdown, provider = built->provider,
                  previous = std::move(previous)](const Context& ctx) {
            // The error is held back until the slot is restored, so a failed shutdown still gives
            // it back. On a second call the provider no longer matches and the slot is left alone.
            Error err = shutdown(ctx);
            // Give the process-wide slot back, unless something replaced the
            // provider meanwhile.
            if (trace::GetTracerProvider() == provider) trace::SetTracerProvider(previous);
            return err;
          }),
          Error()};
}

std::vector<std::string> InjectIntoEnv(const Context& ctx, std::vector<std::string> env) {
  trace::MapCarrier carrier;
  // Not the process-wide propagator, which is set only when tracing is configured; children get
  // the headers either way.
  DefaultPropagator()->Inject(ctx, carrier);
  for (const auto& [name, value] : carrier.map) env.push_back(name + "=" + value);
  if (const std::string id = correlation::ExtractFromContext(ctx); !id.empty()) {
    env.push_back("CORRELATION_ID=" + id);
  }
  return env;
}

std::pair<std::shared_ptr<trace::Span>, Context> StartSpan(const Context& ctx, std::string_view name,
                                                           std::vector<trace::Attribute> attributes,
                                                           trace::SpanStartOptions options) {
  auto [span, out] = trace::GetTracerProvider()->GetTracer(kTracerName)->Start(ctx, name, options);
  if (!attributes.empty()) span->SetAttributes(attributes);
  return {span, out};
}

std::pair<std::shared_ptr<trace::Span>, Context> StartSpanIfHasParent(const Context& ctx, std::string_view name,
                                                                      std::vector<trace::Attribute> attributes,
                                                                      trace::SpanStartOptions options) {
  // The non-recording span lets callers use and end the result without a null check.
  if (!trace::SpanContextFromContext(ctx).IsValid()) return {trace::NewNonRecordingSpan({}), ctx};
  return StartSpan(ctx, name, std::move(attributes), std::move(options));
}

Context DiscardSpanInContext(const Context& ctx) {
  if (!trace::SpanContextFromContext(ctx).IsValid()) return ctx;
  // The null span covers the inherited one: later lookups find no span, and IsSampled gives false.
  return trace::ContextWithSpan(ctx, nullptr);
}

// Reads the flag in the span context, not whether the span records, so it also holds under a
// provider that records nothing.
bool IsSampled(const Context& ctx) { return trace::SpanContextFromContext(ctx).IsSampled(); }

}  // namespace ostrel::tracing
