// Payload statistics: the bytes each call received from and sent to its
// client, counted by a stats handler and read by the request log line and
// the cost handler.
//
// Thread safety: the receiving and the sending side of a call each update
// their own counter; readers may read at any time.
#ifndef OSTREL_INTERNAL_GRPC_GRPCSTATS_GRPCSTATS_H_
#define OSTREL_INTERNAL_GRPC_GRPCSTATS_GRPCSTATS_H_

#include <atomic>
#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/server.h"
#include "internal/log/logger.h"

namespace ostrel::grpcstats {

// Sums of the uncompressed lengths of the messages received from
// (respectively sent to) the client.
struct PayloadBytesStats {
  std::atomic<int64_t> InPayloadBytes{0};
  std::atomic<int64_t> OutPayloadBytes{0};

  // "grpc.request.payload_bytes" and "grpc.response.payload_bytes".
  log::Fields Fields() const;
};

// The counters of the call ctx belongs to, or nullptr. Valid while ctx lives.
const PayloadBytesStats* PayloadBytesStatsFromContext(const Context& ctx);

// The stats handler that gives every call its counters and counts.
class PayloadBytes final : public rpc::StatsHandler {
 public:
  Context TagRPC(const Context& ctx, const rpc::MethodInfo& info) override;
  void HandleRPC(const Context& ctx, const rpc::RPCStats& stats) override;
};

// The two payload fields of the call's counters; none without counters.
log::Fields FieldsProducer(const Context& ctx, const Error& err);

}  // namespace ostrel::grpcstats

#endif  // OSTREL_INTERNAL_GRPC_GRPCSTATS_GRPCSTATS_H_
