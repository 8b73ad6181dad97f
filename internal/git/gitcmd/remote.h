// How Git reaches another machine: a remote's host pinned to the address
// the request resolved it to, and the SSH command with the request's key
// and known hosts.
//
// Thread safety: stateless functions; each SSH invocation gets a directory
// of its own.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_REMOTE_H_
#define OSTREL_INTERNAL_GIT_GITCMD_REMOTE_H_

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::gitcmd {

// The URL to give Git instead of remote_url, and configuration to add, so
// that Git connects to resolved_address (an IPv4 or IPv6 address) without
// resolving the host's name itself. Only text is rewritten:
//   - "http://", "https://", "git://": the URL unchanged, and one
//     "http.curloptResolve" = "<host>:<port>:<address>" (the port defaults
//     to 80, 443 and 9418);
//   - "ssh://": the address in place of the host; user, port, path and
//     query stay;
//   - anything else is scp-like, "[user@]host:path": the address in place
//     of the host.
// An IPv6 address is bracketed where it takes the host's place.
// Errors: "URL is empty", "resolved address is empty", "resolved address
// has invalid IPv4/IPv6 address", "couldn't parse remoteURL: %w",
// "invalid protocol/URL encountered: %s", "SSH URLs with '/' before colon
// are unsupported".
Result<std::tuple<std::string, std::vector<config::GitConfig>>> GetURLAndResolveConfig(std::string_view remote_url,
                                                                                       std::string_view resolved_address);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_REMOTE_H_
