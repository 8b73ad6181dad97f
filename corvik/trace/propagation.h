// Trace context and baggage in text headers: how they cross process
// boundaries in RPC metadata and in the environment of child processes.
//
// Four published formats: W3C Trace Context ("traceparent", "tracestate"),
// W3C Baggage ("baggage"), the OpenTracing headers ("ot-tracer-traceid",
// "ot-tracer-spanid", "ot-tracer-sampled", "ot-baggage-<key>") and the
// Jaeger header ("uber-trace-id"). A composite applies its members in
// order; on extraction a later member's valid context replaces an earlier
// one's. Headers that do not parse are ignored.
//
// Thread safety: propagators are immutable. The process-wide propagator is
// set once at start-up, before any call is served or made.
#ifndef OSTREL_CORVIK_TRACE_PROPAGATION_H_
#define OSTREL_CORVIK_TRACE_PROPAGATION_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvik/trace/span.h"
#include "internal/base/context.h"

namespace ostrel::trace {

// Where headers are read from and written to.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value of key, or "".
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

class MapCarrier final : public TextMapCarrier {
 public:
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override { map[std::string(key)] = std::move(value); }
  std::vector<std::string> Keys() const override;

  std::map<std::string, std::string> map;
};

// Name/value pairs that travel with a trace; properties are kept as
// written.
struct BaggageMember {
  std::string key;
  std::string value;
  std::string properties;  // ";"-separated, without the leading ";"
  friend bool operator==(const BaggageMember&, const BaggageMember&) = default;
};
using Baggage = std::vector<BaggageMember>;

Baggage BaggageFromContext(const Context& ctx);
Context ContextWithBaggage(const Context& ctx, Baggage baggage);

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The header names it writes.
  virtual std::vector<std::string> Fields() const = 0;
};

std::shared_ptr<const TextMapPropagator> NewTraceContextPropagator();
std::shared_ptr<const TextMapPropagator> NewBaggagePropagator();
std::shared_ptr<const TextMapPropagator> NewOTPropagator();
std::shared_ptr<const TextMapPropagator> NewJaegerPropagator();
std::shared_ptr<const TextMapPropagator> NewCompositeTextMapPropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> members);

// The process-wide propagator: a composite of none until set.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);

}  // namespace ostrel::trace

#endif  // OSTREL_CORVIK_TRACE_PROPAGATION_H_
