// The Git protocol version a client asked for, passed to Git as
// GIT_PROTOCOL, and counted per RPC in "ostrel_git_protocol_requests_total".
//
// Thread safety: the functions may be called from any thread.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_PROTOCOL_H_
#define OSTREL_INTERNAL_GIT_GITCMD_PROTOCOL_H_

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/log/logger.h"

namespace ostrel::gitcmd {

// A request that carries a Git protocol text (the field git_protocol of the
// smart-HTTP and SSH requests).
template <typename R>
concept RequestWithGitProtocol = requires(const R& r) {
  { r.git_protocol() } -> std::convertible_to<std::string_view>;
};

// The environment entries for the request's protocol: "GIT_PROTOCOL=<it>"
// for exactly "version=1" or "version=2", none for anything else (an
// unknown text is logged as "invalid git protocol requested"). Each call
// counts one request, labelled "v0" (empty), "v1", "v2" or "invalid".
std::vector<std::string> gitProtocolEnv(const Context& ctx, const log::Logger& logger, std::string_view git_protocol);

template <RequestWithGitProtocol R>
std::vector<std::string> gitProtocolEnv(const Context& ctx, const log::Logger& logger, const R& req) {
  return gitProtocolEnv(ctx, logger, std::string_view(req.git_protocol()));
}

// A command option that appends the entries of gitProtocolEnv for the
// request to the command's environment when the factory applies it.
CmdOpt WithGitProtocol(log::Logger logger, std::string git_protocol);

template <RequestWithGitProtocol R>
CmdOpt WithGitProtocol(log::Logger logger, const R& req) {
  return WithGitProtocol(std::move(logger), std::string(req.git_protocol()));
}

// The RPC's service and method names; both empty outside an RPC.
std::pair<std::string, std::string> methodFromContext(const Context& ctx);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_PROTOCOL_H_
