// OstrelProtos: the bare names of the schema files, under which the generated
// code registers them in the protocol-buffer runtime's descriptor pool. The
// method registry and the default client configuration build themselves from
// this list; its order has no meaning.
//
// Thread safety: a compile-time constant, readable from any thread, also
// during static initialisation.
#ifndef OSTREL_PROTO_OSTREL_PROTOS_H_
#define OSTREL_PROTO_OSTREL_PROTOS_H_

#include <array>
#include <string_view>

namespace ostrel {

inline constexpr auto OstrelProtos = std::to_array<std::string_view>({
    "analysis.proto",
    "backup.proto",
    "blob.proto",
    "cleanup.proto",
    "commit.proto",
    "conflicts.proto",
    "diff.proto",
    "errors.proto",
    "hook.proto",
    "internal.proto",
    "lint.proto",
    "log.proto",
    "objectpool.proto",
    "operations.proto",
    "packfile.proto",
    "partition.proto",
    "kestrane.proto",
    "ref.proto",
    "remote.proto",
    "repository.proto",
    "server.proto",
    "service_config.proto",
    "shared.proto",
    "smarthttp.proto",
    "ssh.proto",
    "transaction.proto",
});

}  // namespace ostrel

#endif  // OSTREL_PROTO_OSTREL_PROTOS_H_
