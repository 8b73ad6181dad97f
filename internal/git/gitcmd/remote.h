// How Git reaches another machine: which remote URLs and names a request
// may hand Git, a remote's host pinned to the address the request resolved
// it to, and the SSH command with the request's key and known hosts.
//
// Thread safety: stateless functions; each SSH invocation gets a directory
// of its own.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_REMOTE_H_
#define OSTREL_INTERNAL_GIT_GITCMD_REMOTE_H_

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::gitcmd {

// Whether Git may be pointed at url, a remote URL that a request gave:
// only the transports that reach another machine over the network,
//   - "http://", "https://", "ssh://" and "git://" URLs with a host, and
//   - scp-like locations "[user@]host:path" (no "/" before the first ":"),
// while local paths, "file://" URLs, other schemes (each names a remote
// helper program) and "<transport>::<address>" forms ("ext::" runs a
// command) are refused, as are control characters and a host beginning
// with "-" (it would reach ssh as an option). Schemes are compared as Git
// compares them, case included. Fails with InvalidArgument "invalid remote
// URL: ..."; the text never repeats the URL, which may carry credentials.
Error ValidateRemoteURL(std::string_view url);

// ValidateRemoteURL of the value of every pair that sets a remote's URL:
// "remote.<name>.url" or "remote.<name>.pushurl", section and variable in
// any case, as Git reads them. A pair that rewrites URLs
// (RewritesRemoteURLs) would turn a checked URL into another one: it fails
// with InvalidArgument "config key %q is not allowed: it rewrites remote
// URLs".
Error ValidateRemoteURLConfig(const std::vector<config::GitConfig>& pairs);

// Whether key is "url.<base>.insteadOf" or "url.<base>.pushInsteadOf"
// (section and variable in any case), which make Git use another URL than
// the one it was given.
bool RewritesRemoteURLs(std::string_view key);

// The transports a run with a request's remote may use, as configuration
// pairs: "protocol.allow" = "never", "file" and "ext" never, "http",
// "https", "ssh" and "git" always.
std::vector<config::GitConfig> RemoteProtocolConfig();

// Whether name is a remote name by Git's rules ("refs/remotes/<name>/x" is
// a valid reference name), so that it may stand in a configuration key
// such as "remote.<name>.url". InvalidArgument "invalid remote name %q"
// otherwise, with any URL credentials in name filtered.
Error ValidateRemoteName(std::string_view name);

// The URL to give Git instead of remote_url, and configuration to add, so
// that Git connects to resolved_address (an IPv4 or IPv6 address) without
// resolving the host's name itself. Only text is rewritten:
//   - "http://", "https://": the URL unchanged, and one
//     "http.curloptResolve" = "<host>:<port>:<address>" (the port defaults
//     to 80 and 443);
//   - "ssh://", "git://": the address in place of the host (Git's own
//     transports read no curl option); user, port, path and query stay, so
//     a git:// server sees the address as the requested host;
//   - anything else is scp-like, "[user@]host:path": the address in place
//     of the host. A bracketed host ("[host]:path", "user@[::1]:path")
//     ends at its "]" and its address stays in brackets, with the port of
//     a "[host:port]".
// An IPv6 address is bracketed where it takes the host's place.
// Errors: "URL is empty", "resolved address is empty", "resolved address
// has invalid IPv4/IPv6 address", "couldn't parse remoteURL: %w",
// "invalid protocol/URL encountered: %s", "SSH URLs with '/' before colon
// are unsupported", "SSH URLs with a port cannot be rewritten to an IPv6
// address" (a "[host:port]" with an IPv6 address, which Git would read as
// one address).
Result<std::tuple<std::string, std::vector<config::GitConfig>>> GetURLAndResolveConfig(std::string_view remote_url,
                                                                                       std::string_view resolved_address);

// The SSH command line for Git (GIT_SSH_COMMAND) that uses the request's
// private key and known hosts, and the clean-up to run when the Git command
// has ended. With neither, the command is "ssh" and the clean-up does
// nothing. Otherwise both texts are written, unchanged and readable by the
// server's user alone, into a new directory "ostrel-ssh-invocation<n>"
// (mode 0700) of the system's temporary directory, and the command reads
//
//   ssh -oIdentitiesOnly=yes -oIdentityFile='<dir>/ssh-key'
//       -oStrictHostKeyChecking=yes -oCheckHostIP=no -oUserKnownHostsFile='<dir>/known-hosts'
//
// with each part only when its text was given. Git runs the command through
// the shell, so the paths are quoted for it. The clean-up removes the
// directory; a failure is logged ("failed to remove tmp directory with ssh
// key/config"). Errors ("create temporary directory: %w", "create ssh key
// file: %w", "create known hosts file: %w") leave nothing behind.
Result<std::pair<std::string, std::function<void()>>> BuildSSHInvocation(const Context& ctx,
                                                                         const log::Logger& logger,
                                                                         std::string_view ssh_key,
                                                                         std::string_view known_hosts);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_REMOTE_H_
