/*
 * Carries a trace from a process's environment onto the RPCs it makes. PropagateFromEnv turns the
 * environment entries into a Context, which the caller hands to the interceptor factories. Each
 * interceptor keeps that context and, for every call, injects its trace into a copy of the call's
 * outgoing metadata before passing the call on.
 */
#include "internal/tracing/passthrough.h"

#include <cctype>
#include <map>

#include "corvik/correlation/correlation.h"
#include "corvik/trace/propagation.h"
#include "corvik/trace/span.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/tracing/tracing.h"

namespace ostrel::tracing {

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Outgoing RPC metadata as a carrier of the trace-context formats.
class grpcMetadataCarrier final : public trace::TextMapCarrier {
 public:
  // Only a reference is kept, so md must outlive the carrier, and Set writes straight into the
  // caller's metadata.
  explicit grpcMetadataCarrier(metadata::MD& md) : md_(md) {}
  std::string Get(std::string_view key) const override { return md_.GetFirst(Lower(key)); }
  void Set(std::string_view key, std::string value) override { md_.Set(Lower(key), {std::move(value)}); }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [key, values] : md_) keys.push_back(key);
    return keys;
  }

 private:
  metadata::MD& md_;
};

// Two contexts play different parts: call supplies the result's base and existing metadata, source
// only the trace. Working on a copy keeps keys such as "user_id" and leaves call's own metadata
// unchanged; injected keys replace those of the same name.
Context withTraceOf(const Context& call, const Context& source) {
  metadata::MD md;
  if (const metadata::MD* outgoing = metadata::FromOutgoingContext(call)) md = *outgoing;
  grpcMetadataCarrier carrier(md);
  DefaultPropagator()->Inject(source, carrier);
  return metadata::NewOutgoingContext(call, std::move(md));
}

}  // namespace

std::pair<Context, Error> PropagateFromEnv(const std::vector<std::string>& env) {
  trace::MapCarrier carrier;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Splitting at the first "=" keeps later ones in the value: "CORRELATION_ID=a=b=c" gives
    // "a=b=c".
    carrier.map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  const Context background = Context::Background();
  const Context extracted = DefaultPropagator()->Extract(background, carrier);
  const bool valid = trace::SpanContextFromContext(extracted).IsValid();
  // An extraction without a valid span context is dropped in favour of the plain background
  // context.
  const Context base = valid ? extracted : background;
  // A correlation ID is enough for success even without a trace; an empty one counts as absent.
  if (auto it = carrier.map.find("CORRELATION_ID"); it != carrier.map.end() && !it->second.empty()) {
    return {correlation::ContextWithCorrelation(base, it->second), Error()};
  }
  if (valid) return {base, Error()};
  return {background, Errorf("no span context found in environment variables")};
}

rpc::UnaryClientInterceptor UnaryPassthroughInterceptor(const Context& ctx) {
  // ctx is captured by value, since the interceptor can outlive the reference passed in.
  return [source = ctx](const Context& call, std::string_view method, const google::protobuf::Message& req,
                        google::protobuf::Message& reply, const rpc::UnaryInvoker& invoker) {
    return invoker(withTraceOf(call, source), method, req, reply);
  };
}

rpc::StreamClientInterceptor StreamPassthroughInterceptor(const Context& ctx) {
  return [source = ctx](const Context& call, const rpc::StreamDesc& desc, std::string_view method,
                        const rpc::Streamer& streamer) { return streamer(withTraceOf(call, source), desc, method); };
}

}  // namespace ostrel::tracing
