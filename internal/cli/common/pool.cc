/*
 * Runs the pool metadata RPCs as streams and turns them into plain calls on whole lists. A
 * function opens its stream, sends what it has, and reads until EOF, which counts as success;
 * another error drops whatever was gathered. The two functions that stream requests pass a failed
 * send through sendFailure, so the caller sees the server's reason and not a bare EOF.
 */
#include "internal/cli/common/pool.h"

#include <google/protobuf/empty.pb.h>

#include <algorithm>

#include "internal/base/io.h"

namespace ostrel::common {
namespace {

// A send fails with EOF when the server has already ended the call; the
// call's own status, which the receiving side gives, says why.
template <typename Stream>
Error sendFailure(Error err, Stream& stream) {
  if (!Is(err, ErrEOF)) return err;
  (void)stream.stream().CloseSend();
  // RecvMsg is called for its error, and the message is thrown away. If it brings no status of its
  // own, the original EOF is returned.
  google::protobuf::Empty ignored;
  if (Error status = stream.stream().RecvMsg(ignored); status && !Is(status, ErrEOF)) return status;
  return err;
}

}  // namespace

Result<std::vector<PoolMember>> ScanPoolMetadata(const Context& ctx, const InternalOstrelClient& client,
                                                 std::string_view storage) {
  ScanPoolMetadataRequest req;
  req.set_storage_name(std::string(storage));
  auto stream = client.ScanPoolMetadata(ctx, req);
  if (!stream) return std::unexpected(Errorf("scan pool metadata: %w", stream.error()));

  std::vector<PoolMember> members;
  for (;;) {
    auto resp = stream->Recv();
    if (!resp) {
      if (Is(resp.error(), ErrEOF)) return members;
      return std::unexpected(Errorf("scan pool metadata: receive: %w", resp.error()));
    }
    members.push_back({resp->relative_path(), resp->pool_disk_path(), resp->is_upstream()});
  }
}

Result<std::map<std::string, std::string>> ListPoolUpstreams(const Context& ctx, const InternalOstrelClient& client,
                                                             std::string_view storage,
                                                             const std::vector<std::string>& poolDiskPaths) {
  auto stream = client.ListPoolUpstreams(ctx);
  if (!stream) return std::unexpected(Errorf("list pool upstreams: %w", stream.error()));

  // 25000 paths make the ranges 0 to 10000, 10000 to 20000 and 20000 to 25000, the last cut short
  // by min. With no paths the loop is skipped, and the stream is still closed and read below.
  for (size_t begin = 0; begin < poolDiskPaths.size(); begin += kPoolUpstreamsBatchSize) {
    const size_t end = std::min(poolDiskPaths.size(), begin + kPoolUpstreamsBatchSize);
    ListPoolUpstreamsRequest req;
    if (begin == 0) req.set_storage_name(std::string(storage));
    for (size_t i = begin; i < end; ++i) req.add_pool_disk_paths(poolDiskPaths[i]);
    if (Error err = stream->Send(req)) return std::unexpected(Errorf("send: %w", sendFailure(err, *stream)));
  }
  // Tells the server that no more requests follow. A server that keeps answering until then would
  // otherwise never end the call, and the loop below would wait for its EOF.
  if (Error err = stream->CloseSend()) return std::unexpected(Errorf("close send: %w", err));

  std::map<std::string, std::string> upstreams;
  for (;;) {
    auto resp = stream->Recv();
    if (!resp) {
      if (Is(resp.error(), ErrEOF)) return upstreams;
      return std::unexpected(Errorf("receive: %w", resp.error()));
    }
    // Merges the responses of all batches; if a pool comes twice, the later upstream replaces the
    // earlier.
    for (const auto& [pool, upstream] : resp->upstreams()) upstreams[pool] = upstream;
  }
}

Error StorePoolMetadata(const Context& ctx, const InternalOstrelClient& client, std::string_view storage,
                        const std::vector<PoolMember>& members) {
  auto stream = client.StorePoolMetadata(ctx);
  if (!stream) return Errorf("store pool metadata: %w", stream.error());

  for (const PoolMember& m : members) {
    StorePoolMetadataRequest req;
    // Set on each message, unlike in ListPoolUpstreams, where only the first one names the
    // storage.
    req.set_storage_name(std::string(storage));
    req.set_relative_path(m.MemberDiskPath);
    req.set_pool_disk_path(m.PoolDiskPath);
    req.set_is_upstream(m.IsUpstream);
    if (Error err = stream->Send(req)) return Errorf("store pool metadata: send: %w", sendFailure(err, *stream));
  }
  // Sends that succeed do not show that anything was stored; the server's verdict arrives only
  // here. An empty list also reaches this point, with no message sent.
  if (auto resp = stream->CloseAndRecv(); !resp) return Errorf("store pool metadata: close: %w", resp.error());
  return Error();
}

}  // namespace ostrel::common
