// The client side of the object-pool metadata RPCs of the internal service:
// scanning a storage for repositories that borrow objects from pools,
// asking for the pools' upstreams, and storing the members.
//
// Thread safety: the functions keep no state; the client may be shared.
#ifndef OSTREL_INTERNAL_CLI_COMMON_POOL_H_
#define OSTREL_INTERNAL_CLI_COMMON_POOL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::common {

// One repository that borrows objects from a pool.
struct PoolMember {
  std::string MemberDiskPath;  // the member's relative path on its storage
  std::string PoolDiskPath;    // the pool's path relative to the storage
  bool IsUpstream = false;     // whether the member is the pool's upstream

  friend bool operator==(const PoolMember&, const PoolMember&) = default;
};

// How many pool disk paths one ListPoolUpstreams request carries at most.
inline constexpr size_t kPoolUpstreamsBatchSize = 10000;

// Every member the server finds on the storage, in the order it sends
// them; no partial list on failure ("scan pool metadata: %w", "scan pool
// metadata: receive: %w").
Result<std::vector<PoolMember>> ScanPoolMetadata(const Context& ctx, const InternalOstrelClient& client,
                                                 std::string_view storage);

// The upstream member of each pool that has one, by the pool disk path as
// sent. The paths go in requests of at most kPoolUpstreamsBatchSize, only
// the first naming the storage; no request for no paths.
Result<std::map<std::string, std::string>> ListPoolUpstreams(const Context& ctx, const InternalOstrelClient& client,
                                                             std::string_view storage,
                                                             const std::vector<std::string>& poolDiskPaths);

// Sends the members, one message each in order, for the server to store
// as the storage's whole record.
Error StorePoolMetadata(const Context& ctx, const InternalOstrelClient& client, std::string_view storage,
                        const std::vector<PoolMember>& members);

}  // namespace ostrel::common

#endif  // OSTREL_INTERNAL_CLI_COMMON_POOL_H_
