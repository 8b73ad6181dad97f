/*
 * Counts the payload bytes of a call in two atomic counters that travel in the call's context.
 * TagRPC puts fresh counters there, HandleRPC finds them again through the context it is given and
 * adds to them, and Fields turns the sums into log fields. A context without counters is no error:
 * nothing is counted, and FieldsProducer gives an empty set.
 */
#include "internal/grpc/grpcstats/grpcstats.h"

#include <memory>

namespace ostrel::grpcstats {

namespace {

const ContextKey<std::shared_ptr<PayloadBytesStats>> kStatsKey{"grpcstats.payload_bytes"};

PayloadBytesStats* Mutable(const Context& ctx) {
  const auto* stats = ctx.Value(kStatsKey);
  return stats ? stats->get() : nullptr;
}

}  // namespace

log::Fields PayloadBytesStats::Fields() const {
  return {{"grpc.request.payload_bytes", InPayloadBytes.load(std::memory_order_relaxed)},
          {"grpc.response.payload_bytes", OutPayloadBytes.load(std::memory_order_relaxed)}};
}

const PayloadBytesStats* PayloadBytesStatsFromContext(const Context& ctx) { return Mutable(ctx); }

Context PayloadBytes::TagRPC(const Context& ctx, const rpc::MethodInfo&) {
  return WithValue(ctx, kStatsKey, std::make_shared<PayloadBytesStats>());
}

void PayloadBytes::HandleRPC(const Context& ctx, const rpc::RPCStats& stats) {
  PayloadBytesStats* counters = Mutable(ctx);
  if (counters == nullptr) return;
  const auto length = static_cast<int64_t>(stats.length);
  switch (stats.kind) {
    case rpc::RPCStats::Kind::kInPayload:
      // Relaxed order is enough, as each counter is a separate sum and publishes no other data.
      counters->InPayloadBytes.fetch_add(length, std::memory_order_relaxed);
      break;
    case rpc::RPCStats::Kind::kOutPayload:
      counters->OutPayloadBytes.fetch_add(length, std::memory_order_relaxed);
      break;
    case rpc::RPCStats::Kind::kEnd:
      break;
  }
}

log::Fields FieldsProducer(const Context& ctx, const Error&) {
  const PayloadBytesStats* stats = PayloadBytesStatsFromContext(ctx);
  return stats ? stats->Fields() : log::Fields();
}

}  // namespace ostrel::grpcstats
