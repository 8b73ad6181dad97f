// RPC instrumentation: a span for every call served or made, and trace
// context carried in the call's metadata with the system's propagator.
//
// The server side takes the caller's trace context from the incoming
// metadata into the call's context, so that handlers, child processes and
// outgoing calls continue the caller's trace; the client side writes the
// context's trace context into the outgoing metadata. Spans are named after
// the full method without its leading "/" and carry "rpc.system",
// "rpc.service", "rpc.method" and "rpc.grpc.status_code".
//
// Thread safety: the interceptors may serve any number of calls at once.
#ifndef OSTREL_INTERNAL_TRACING_STATS_H_
#define OSTREL_INTERNAL_TRACING_STATS_H_

#include <functional>
#include <memory>
#include <vector>

#include "corvik/trace/propagation.h"
#include "corvik/trace/span.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/service.h"

namespace ostrel::tracing {

struct StatsHandlerConfig {
  std::shared_ptr<const trace::TextMapPropagator> propagator;  // default: DefaultPropagator()
  std::shared_ptr<trace::TracerProvider> tracer_provider;      // default: the process-wide one
};
using StatsHandlerOption = std::function<void(StatsHandlerConfig&)>;

StatsHandlerOption WithPropagator(std::shared_ptr<const trace::TextMapPropagator> propagator);
StatsHandlerOption WithTracerProvider(std::shared_ptr<trace::TracerProvider> provider);

struct ServerStatsHandler {
  rpc::UnaryServerInterceptor unary;
  rpc::StreamServerInterceptor stream;
};

struct ClientStatsHandler {
  rpc::UnaryClientInterceptor unary;
  rpc::StreamClientInterceptor stream;
};

// The options apply after the default propagator, so they may replace it.
ServerStatsHandler NewGRPCServerStatsHandler(const std::vector<StatsHandlerOption>& options = {});
ClientStatsHandler NewGRPCClientStatsHandler(const std::vector<StatsHandlerOption>& options = {});

}  // namespace ostrel::tracing

#endif  // OSTREL_INTERNAL_TRACING_STATS_H_
