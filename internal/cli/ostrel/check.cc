/*
 * Checks from the command line that the internal API answers, using the same configuration file as
 * the server. checkAction loads the file, prepares a runtime directory for this process and
 * removes it at the end; runCheck fills that directory and prints the outcome. checkAPI makes the
 * call through a hook manager built for this one request.
 */
#include <unistd.h>

#include "internal/base/defer.h"
#include "internal/base/os.h"
#include "internal/cli/ostrel/serve.h"
#include "internal/cli/ostrel/subcommands.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/config/runtime_dir.h"
#include "internal/ostrel/hook/manager.h"
#include "ostrel/packed_binaries.h"

namespace ostrel::cli {

Result<wendex::CheckInfo> checkAPI(const log::Logger& logger, const config::Cfg& cfg) {
  auto client = wendex::NewHTTPClient(logger, cfg.wendex, cfg.tls, cfg.prometheus);
  if (!client) return std::unexpected(client.error());

  auto factory = gitcmd::NewExecCommandFactory(cfg, logger);
  if (!factory) return std::unexpected(factory.error());
  auto& [git_cmd_factory, cleanup] = *factory;
  DeferStack release;
  // Registered as soon as the factory exists, so the cleanup runs on return, after Check has
  // finished and the manager declared below is gone.
  release.Push(cleanup);

  auto manager = hook::NewManager(cfg, config::NewLocator(cfg), logger, git_cmd_factory, nullptr, *client, nullptr,
                                  hook::NewPostReceiveRegistry(cfg));
  // No deadline of its own: the client's read time-out bounds the call.
  return manager->Check(Context::Background());
}

namespace {

// The check with the runtime directory of cfg, which the caller removes.
Error runCheck(const Command& cmd, const log::Logger& logger, const config::Cfg& cfg) {
  // The filter accepts every name, so all the binaries are unpacked.
  if (Error err = UnpackAuxiliaryBinaries(cfg.runtime_dir, [](std::string_view) { return true; })) {
    return Errorf("unpack auxiliary binaries: %w", err);
  }

  (void)cmd.Out().Write("Checking Wendex API access: ");
  // The prompt is already written without a newline, so the result completes that line, as in
  // "Checking Wendex API access: FAILED".
  auto info = checkAPI(logger, cfg);
  if (!info) {
    (void)cmd.Out().Write("FAILED\n");
    return info.error();
  }
  (void)cmd.Out().Write(Sprintf("OK\nWendex version: %s\nWendex revision: %s\nWendex Api version: %s\nRedis reachable "
                                "for Wendex: %t\nOK\n",
                                info->Version, info->Revision, info->APIVersion, info->RedisReachable));
  return Error();
}

}  // namespace

Error checkAction(const Context&, Command& cmd) {
  const log::Logger logger = log::ConfigureCommand();

  if (cmd.Args().size() != 1 || cmd.Args().front().empty()) {
    cmd.ShowHelp();
    return ExitError("error: invalid argument(s)", 2);
  }
  const std::string& path = cmd.Args().front();

  auto cfg = loadConfig(path);
  if (!cfg) return Errorf("loading configuration %q: %w", path, cfg.error());

  // Must precede the setup below, which moves cfg away. An empty runtime_dir leaves nothing to
  // prune.
  if (!cfg->runtime_dir.empty()) {
    if (Error err = config::PruneOldOstrelProcessDirectories(logger, cfg->runtime_dir)) {
      return Errorf("prune runtime directories: %w", err);
    }
  }
  // From here on use runtime_cfg: its runtime_dir is the directory that gets removed at the end.
  auto runtime_cfg = config::SetupRuntimeDirectory(std::move(*cfg), ::getpid());
  if (!runtime_cfg) return Errorf("setup runtime directory: %w", runtime_cfg.error());

  Error err = runCheck(cmd, logger, *runtime_cfg);
  // Reached whether the check passed or failed, and a failed removal is joined to the check's
  // error instead of replacing it.
  if (Error removal = os::RemoveAll(runtime_cfg->runtime_dir)) return Join(err, removal);
  return err;
}

}  // namespace ostrel::cli
