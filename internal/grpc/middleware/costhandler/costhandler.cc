/*
 * Attaches a cost to each call that reaches it, as a trailer the client can read. The cost is a
 * fixed part chosen by method plus one unit for each started mebibyte of payload. Both
 * interceptors run the handler first and compute the cost afterwards, because the payload counters
 * in the context grow while it runs.
 */
#include "internal/grpc/middleware/costhandler/costhandler.h"

#include <map>
#include <string>

#include "internal/grpc/grpcstats/grpcstats.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/server.h"

namespace ostrel::costhandler {

namespace {

// Entries here take precedence over the operation's cost, and 0 is a valid one. The transparent
// comparator lets a string_view be looked up without building a string. The table is never freed,
// so it stays usable during shutdown.
const std::map<std::string, int64_t, std::less<>>& staticCostOverrides() {
  static const auto* table = new std::map<std::string, int64_t, std::less<>>{
      {"/ostrel.SmartHTTPService/PostUploadPackWithSidechannel", 10},
      {"/ostrel.SmartHTTPService/PostReceivePack", 10},
      {"/ostrel.SSHService/SSHUploadPack", 10},
      {"/ostrel.SSHService/SSHUploadPackWithSidechannel", 10},
      {"/ostrel.SSHService/SSHReceivePack", 10},
      {"/ostrel.DiffService/CommitDiff", 8},
      {"/ostrel.DiffService/RawDiff", 8},
      {"/ostrel.DiffService/RawPatch", 8},
      {"/ostrel.BlobService/GetBlobs", 6},
      {"/ostrel.BlobService/ListBlobs", 6},
      {"/ostrel.CommitService/ListCommits", 6},
      {"/ostrel.RefService/FindDefaultBranchName", 1},
      {"/ostrel.RepositoryService/RepositoryExists", 1},
      {"/ostrel.ServerService/ServerInfo", 0},
  };
  return *table;
}

constexpr int64_t kMebibyte = int64_t{1} << 20;

// Call it only after the handler, when the bytes have been counted. A small RepositoryExists call
// gives 1 + 1, sent as "2".
metadata::MD CostTrailer(const Context& ctx, std::string_view full_method) {
  return metadata::MD::Pairs(
      {kCostTrailer, std::to_string(staticCostForMethod(full_method) + dynamicCostFromContext(ctx))});
}

}  // namespace

// The table is asked first, then the method's registered operation. A method unknown to both costs
// 1, like an accessor.
int64_t staticCostForMethod(std::string_view full_method) {
  const auto& table = staticCostOverrides();
  if (auto it = table.find(full_method); it != table.end()) return it->second;
  auto method = protoregistry::OstrelProtoPreregistered().LookupMethod(full_method);
  if (!method) return 1;
  switch (method->Operation) {
    case protoregistry::OpMutator: return 5;
    case protoregistry::OpMaintenance: return 3;
    default: return 1;
  }
}

int64_t dynamicCostFromContext(const Context& ctx) {
  const grpcstats::PayloadBytesStats* stats = grpcstats::PayloadBytesStatsFromContext(ctx);
  // Without the payload stats handler the context has no counters, and only the static cost
  // remains.
  if (stats == nullptr) return 0;
  const int64_t bytes = stats->InPayloadBytes.load() + stats->OutPayloadBytes.load();
  // Each started mebibyte counts.
  return bytes <= 0 ? 0 : (bytes + kMebibyte - 1) / kMebibyte;
}

rpc::UnaryServerInterceptor UnaryInterceptor() {
  return [](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
            const rpc::UnaryHandler& next) {
    // The trailer is set for failed calls too, but an exception would skip it, so panic recovery
    // belongs inside this interceptor.
    Result<rpc::MessagePtr> resp = next(ctx, req);
    (void)rpc::SetTrailer(ctx, CostTrailer(ctx, info.full_method));
    return resp;
  };
}

rpc::StreamServerInterceptor StreamInterceptor() {
  return [](rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) {
    const Error err = next(stream);
    stream.SetTrailer(CostTrailer(stream.context(), info.full_method));
    return err;
  };
}

}  // namespace ostrel::costhandler
