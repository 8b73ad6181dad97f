// Correlation IDs and client names in RPC metadata: taken from incoming
// calls, added to outgoing ones.
#ifndef OSTREL_CORVIK_CORRELATION_GRPC_GRPC_H_
#define OSTREL_CORVIK_CORRELATION_GRPC_GRPC_H_

#include <string>

#include "internal/base/context.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/service.h"

namespace ostrel::grpccorrelation {

// Metadata keys (lower case, as metadata keys travel).
inline constexpr char kMetadataCorrelationKey[] = "x-wendex-correlation-id";
inline constexpr char kMetadataClientNameKey[] = "x-wendex-client-name";

struct ServerOptions {
  bool propagate_incoming_correlation_id = true;  // take the caller's ID
  bool reverse_propagate_correlation_id = false;  // send the ID back in the response header
};

struct ClientOptions {
  std::string client_name;  // sent when not empty
};

// The first correlation ID in md, or "".
std::string CorrelationIDFromMetadata(const metadata::MD& md);

// What the server interceptors do before the handler runs: ctx with the
// caller's ID (or a new one when there is none or propagation is off) and
// the caller's client name. When reverse propagation is on, the ID is added
// to *response_header.
Context ServerContext(const Context& ctx, const ServerOptions& opts, metadata::MD* response_header);

// What the client interceptors do: ctx whose outgoing metadata has the ID
// (when ctx has one) and the client name (when configured) appended.
Context ClientContext(const Context& ctx, const ClientOptions& opts);

// The interceptors that do the above for every call.
rpc::UnaryServerInterceptor UnaryServerCorrelationInterceptor(ServerOptions opts = {});
rpc::StreamServerInterceptor StreamServerCorrelationInterceptor(ServerOptions opts = {});
rpc::UnaryClientInterceptor UnaryClientCorrelationInterceptor(ClientOptions opts = {});
rpc::StreamClientInterceptor StreamClientCorrelationInterceptor(ClientOptions opts = {});

}  // namespace ostrel::grpccorrelation

#endif  // OSTREL_CORVIK_CORRELATION_GRPC_GRPC_H_
