// What the pack-objects hook reads from the hook executable's request
// besides the repository: Git's argument list and the client's address.
// Kept apart from the service record, so that its fuzz target needs none of
// the server's components.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_PACK_OBJECTS_ARGS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_PACK_OBJECTS_ARGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::service::hook {

// The arguments Git ran the hook with, parsed.
struct packObjectsArgs {
  // The arguments began with "--shallow-file" and an empty value.
  bool shallowFile = false;
  // The options for pack-objects, in order, without "--stdout".
  std::vector<std::string> flags;

  bool operator==(const packObjectsArgs&) const = default;
};

// Parses Git's arguments: an optional empty shallow-file pair, then
// "pack-objects" and only options, "--stdout" among them. Errors: "missing
// pack-objects", "non-flag argument", "missing --stdout".
Result<packObjectsArgs> parsePackObjectsArgs(const std::vector<std::string>& args);

// The concurrency-limiter key of a client address ("10.1.2.3",
// "10.1.2.3:52000", "[::1]:22", ...): the address in canonical text without
// the port; nothing for a loopback or unparsable address, which are not
// limited.
std::optional<std::string> packObjectsLimiterKey(std::string_view remoteIP);

}  // namespace ostrel::service::hook

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_PACK_OBJECTS_ARGS_H_
