// What the router tells a server about storages through call metadata: the
// partitioning hint ("ostrel-partitioning-hint"; the storage servers a call
// names are in servers.h); and the paths the router assigns to the
// repositories it creates.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_METADATA_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_METADATA_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::storages {

inline constexpr char kPartitioningHintKey[] = "ostrel-partitioning-hint";
// The root, relative to a storage, of the repositories the router places.
inline constexpr char KestraneRootPathPrefix[] = "@cluster";

inline const Error ErrEmptyMetadata = NewError("empty metadata");

// A context whose incoming metadata holds exactly this hint.
Context ContextWithPartitioningHint(const Context& ctx, const std::string& relative_path);
// The hint of the call; "" when there is none, "multiple partitioning hints"
// when there are several.
Result<std::string> ExtractPartitioningHint(const Context& ctx);
// A context whose incoming metadata lacks the hint.
Context ContextWithoutPartitioningHint(const Context& ctx);

// "@cluster/repositories/<b0>/<b1>/<id>" and "@cluster/pools/...", where b0
// and b1 are the first two bytes of the SHA-256 of the ID's decimal text.
std::string DeriveReplicaPath(int64_t repository_id);
std::string DerivePoolPath(int64_t repository_id);

// A partition's identifier: decimal as text, 8 big-endian bytes as binary.
struct PartitionID {
  uint64_t value = 0;

  std::string String() const { return std::to_string(value); }
  std::string MarshalBinary() const;
  static Result<PartitionID> UnmarshalBinary(std::string_view data);

  friend auto operator<=>(const PartitionID&, const PartitionID&) = default;
};

}  // namespace ostrel::storages

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_METADATA_H_
