/*
 * Maps a request's protocol text to an environment entry for Git and counts the request under a
 * label. WithGitProtocol defers this until the option is applied, when gitProtocolEnv gets the
 * RPC's names from the context through methodFromContext.
 */
#include "internal/git/gitcmd/protocol.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"

namespace ostrel::gitcmd {

namespace {

::prometheus::Family<::prometheus::Counter>& GitProtocolRequests() {
  // A function-local static is initialised once, so the family is registered a single time however
  // often this is called.
  static auto& family = ::prometheus::BuildCounter()
                            .Name("ostrel_git_protocol_requests_total")
                            .Help("Counter of Git protocol requests")
                            .Register(*monitoring::DefaultRegistry());
  return family;
}

// Registered when the program starts, as the other metrics of the server.
[[maybe_unused]] const auto& registered = GitProtocolRequests();

}  // namespace

std::pair<std::string, std::string> methodFromContext(const Context& ctx) {
  const auto* info = requestinfohandler::Extract(ctx);
  if (info == nullptr) return {};
  return info->ExtractServiceAndMethodName();
}

std::vector<std::string> gitProtocolEnv(const Context& ctx, const log::Logger& logger, std::string_view git_protocol) {
  std::vector<std::string> env;
  std::string label;
  if (git_protocol.empty()) {
    label = "v0";
  } else if (git_protocol == "version=1") {
    label = "v1";
    env.push_back(Sprintf("GIT_PROTOCOL=%s", git_protocol));
  } else if (git_protocol == "version=2") {
    label = "v2";
    env.push_back(Sprintf("GIT_PROTOCOL=%s", git_protocol));
  } else {
    // The unknown text goes to the log but not into the label, so odd client input cannot create
    // new counter series.
    label = "invalid";
    logger.WithField("git_protocol", std::string(git_protocol)).WarnContext(ctx, "invalid git protocol requested");
  }
  auto [service, method] = methodFromContext(ctx);
  // Every branch leads here, so unknown texts are counted too; outside an RPC both names are
  // empty.
  GitProtocolRequests().Add({{"grpc_service", service}, {"grpc_method", method}, {"git_protocol", label}}).Increment();
  return env;
}

CmdOpt WithGitProtocol(log::Logger logger, std::string git_protocol) {
  return [logger = std::move(logger), git_protocol = std::move(git_protocol)](
             const Context& ctx, const config::Cfg&, const CommandFactory&, cmdCfg& c) -> Error {
    // Counting happens at each application, so one option applied to two commands counts twice.
    for (std::string& entry : gitProtocolEnv(ctx, logger, git_protocol)) c.env.push_back(std::move(entry));
    return Error();
  };
}

}  // namespace ostrel::gitcmd
