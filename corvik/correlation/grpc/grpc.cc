/*
 * Moves the correlation ID and client name between contexts and call metadata. ServerContext and
 * ClientContext hold the logic, and the four interceptors apply them to unary and streaming calls.
 * The server side derives a context, sets the response header if there is one and then runs the
 * handler, while the client side extends the outgoing metadata and passes the call on. The
 * interceptors keep a copy of their options and no other state.
 */
#include "corvik/correlation/grpc/grpc.h"

#include "corvik/correlation/correlation.h"
#include "internal/grpc/rpc/server.h"

namespace ostrel::grpccorrelation {

std::string CorrelationIDFromMetadata(const metadata::MD& md) { return md.GetFirst(kMetadataCorrelationKey); }

Context ServerContext(const Context& ctx, const ServerOptions& opts, metadata::MD* response_header) {
  Context out = ctx;
  std::string id;
  if (const metadata::MD* md = metadata::FromIncomingContext(ctx)) {
    if (opts.propagate_incoming_correlation_id) id = CorrelationIDFromMetadata(*md);
    if (const auto& names = md->Get(kMetadataClientNameKey); !names.empty()) {
      out = correlation::ContextWithClientName(out, names.front());
    }
  }
  // Covers three cases at once: no metadata, no ID in it, and propagation turned off.
  if (id.empty()) id = correlation::SafeRandomID();
  if (opts.reverse_propagate_correlation_id && response_header != nullptr) {
    // The header takes its copy of id here, before the return moves it away.
    response_header->Set(kMetadataCorrelationKey, {id});
  }
  return correlation::ContextWithCorrelation(out, std::move(id));
}

Context ClientContext(const Context& ctx, const ClientOptions& opts) {
  Context out = ctx;
  // Unlike on the server side, a missing ID is not replaced by a new one.
  if (std::string id = correlation::ExtractFromContext(ctx); !id.empty()) {
    out = metadata::AppendToOutgoingContext(out, {kMetadataCorrelationKey, id});
  }
  if (!opts.client_name.empty()) {
    out = metadata::AppendToOutgoingContext(out, {kMetadataClientNameKey, opts.client_name});
  }
  return out;
}

rpc::UnaryServerInterceptor UnaryServerCorrelationInterceptor(ServerOptions opts) {
  return [opts](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo&,
                const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    metadata::MD header;
    const Context with_id = ServerContext(ctx, opts, &header);
    // header stays empty unless reverse propagation is on, so SetHeader is called only then; its
    // failure ends the call before the handler runs.
    if (!header.empty()) {
      if (Error err = rpc::SetHeader(ctx, header)) return std::unexpected(err);
    }
    return next(with_id, req);
  };
}

rpc::StreamServerInterceptor StreamServerCorrelationInterceptor(ServerOptions opts) {
  return [opts](rpc::ServerStream& stream, const rpc::MethodInfo&, const rpc::StreamHandler& next) -> Error {
    metadata::MD header;
    const Context with_id = ServerContext(stream.context(), opts, &header);
    if (!header.empty()) {
      if (Error err = stream.SetHeader(header)) return err;
    }
    // A stream carries its own context, so the new one reaches the handler through a wrapper,
    // which lives until next returns.
    rpc::WrappedServerStream wrapped(stream, with_id);
    return next(wrapped);
  };
}

rpc::UnaryClientInterceptor UnaryClientCorrelationInterceptor(ClientOptions opts) {
  return [opts](const Context& ctx, std::string_view method, const google::protobuf::Message& req,
                google::protobuf::Message& reply, const rpc::UnaryInvoker& invoker) {
    return invoker(ClientContext(ctx, opts), method, req, reply);
  };
}

rpc::StreamClientInterceptor StreamClientCorrelationInterceptor(ClientOptions opts) {
  return [opts](const Context& ctx, const rpc::StreamDesc& desc, std::string_view method,
                const rpc::Streamer& streamer) { return streamer(ClientContext(ctx, opts), desc, method); };
}

}  // namespace ostrel::grpccorrelation
