#include "corvik/correlation/grpc/grpc.h"

#include "corvik/correlation/correlation.h"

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
  if (id.empty()) id = correlation::SafeRandomID();
  if (opts.reverse_propagate_correlation_id && response_header != nullptr) {
    response_header->Set(kMetadataCorrelationKey, {id});
  }
  return correlation::ContextWithCorrelation(out, std::move(id));
}

Context ClientContext(const Context& ctx, const ClientOptions& opts) {
  Context out = ctx;
  if (std::string id = correlation::ExtractFromContext(ctx); !id.empty()) {
    out = metadata::AppendToOutgoingContext(out, {kMetadataCorrelationKey, id});
  }
  if (!opts.client_name.empty()) {
    out = metadata::AppendToOutgoingContext(out, {kMetadataClientNameKey, opts.client_name});
  }
  return out;
}

}  // namespace ostrel::grpccorrelation
