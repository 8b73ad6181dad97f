// Trace context handed to a child process through its environment, and
// put back on the RPCs the child makes.
//
// Thread safety: every function may be called from any thread; the
// interceptors may serve concurrent calls.
#ifndef OSTREL_INTERNAL_TRACING_PASSTHROUGH_H_
#define OSTREL_INTERNAL_TRACING_PASSTHROUGH_H_

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"

namespace ostrel::tracing {

// The trace context and correlation ID that env ("name=value" entries; the
// later of two entries of one name wins, entries without "=" are skipped)
// carries. The context is usable also with an error, which means that env
// holds neither a valid trace context nor a CORRELATION_ID: "no span
// context found in environment variables".
std::pair<Context, Error> PropagateFromEnv(const std::vector<std::string>& env);

// Client interceptors that add the trace context of ctx to the outgoing
// metadata of every call (replacing keys of the same name); nothing is
// added when ctx holds no valid trace context and no baggage.
rpc::UnaryClientInterceptor UnaryPassthroughInterceptor(const Context& ctx);
rpc::StreamClientInterceptor StreamPassthroughInterceptor(const Context& ctx);

}  // namespace ostrel::tracing

#endif  // OSTREL_INTERNAL_TRACING_PASSTHROUGH_H_
