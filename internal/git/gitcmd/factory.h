// The command factory: the one place through which the server runs Git.
//
// A caller describes an invocation as a `Command` (command.h) and shapes it
// with command options (`CmdOpt`, options.h and hooks.h). The factory checks
// the subcommand against the table, refuses a subcommand that may update
// references unless a hook option configured its hooks, picks the Git build
// for the request (execution_environment.h), and starts
//
//   <git> [--git-dir <repository> | -C <worktree>] -c <key>=<value>...
//         <subcommand> [<action>] <options>... [--end-of-options] <args>... [-- <paths>...]
//
// through the spawner, with this environment, in order: the repository's
// object directories, the options' entries, the request's MVCC variables,
// the build's variables (its own, then "LANG=en_US.UTF-8",
// "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_GLOBAL=/dev/null",
// "GIT_CONFIG_SYSTEM=/dev/null", "XDG_CONFIG_HOME=/dev/null"), and the
// trace2 variables when the command's events are collected. The "-c"
// configuration is, in order: the server's fixed settings
// (GlobalConfiguration), the subcommand's injected set, the options'
// globals and the configured [git] pairs, so that a later pair overrides an
// earlier one.
//
// Most code runs Git in one repository through a `RepositoryExecutor` (the
// repository handle), which passes the repository's reference backend on.
//
// Thread safety: one factory serves every thread; only its cache of Git
// versions changes after construction, under its own lock. Options may be
// shared between commands and threads.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_FACTORY_H_
#define OSTREL_INTERNAL_GIT_GITCMD_FACTORY_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <cstdint>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cgroups/cgroups.h"
#include "internal/command/command.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/object_id.h"
#include "internal/git/reference_backend.h"
#include "internal/git/trace2/manager.h"
#include "internal/git/trace2hooks/trace2hooks.h"
#include "internal/helper/rate/rate.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::gitcmd {

class CommandFactory;

// What the options of one command fill in.
struct cmdCfg {
  // "NAME=value" entries for the command's environment.
  std::vector<std::string> env;
  // Options rendered before the subcommand.
  std::vector<GlobalOption> globals;
  // Options of the spawner.
  std::vector<command::Option> commandOpts;
  // Set by the hook options.
  bool hooksConfigured = false;
  // When not empty, Git runs with "-C" and this directory instead of
  // "--git-dir".
  std::string worktreePath;
};

// A command option: applied by the factory, in the order given, to the
// command's cmdCfg. An error fails the command before anything starts.
using CmdOpt = std::function<Error(const Context& ctx, const config::Cfg& cfg, const CommandFactory& factory,
                                   cmdCfg& c)>;

class CommandFactory {
 public:
  virtual ~CommandFactory() = default;

  // The environment that serves the request of ctx.
  virtual ExecutionEnvironment GetExecutionEnvironment(const Context& ctx) const = 0;
  // The version of the Git build that serves ctx, e.g. "2.47.3".
  virtual Result<std::string> GitVersion(const Context& ctx) const = 0;
  // The hooks directory, whose hooks run the hook executable.
  virtual std::string HooksPath(const Context& ctx) const = 0;
  // Starts c in repo.
  virtual Result<std::shared_ptr<command::Command>> New(const Context& ctx, const storages::Repository& repo,
                                                        Command c, std::vector<CmdOpt> opts = {}) const = 0;
  // Starts c outside any repository.
  virtual Result<std::shared_ptr<command::Command>> NewWithoutRepo(const Context& ctx, Command c,
                                                                   std::vector<CmdOpt> opts = {}) const = 0;
};

// Running Git in one repository; the repository handle implements it.
class RepositoryExecutor : public storages::Repository {
 public:
  // Starts c in this repository through the factory's New, with the option
  // WithReferenceBackend of the repository's backend after the caller's.
  virtual Result<std::shared_ptr<command::Command>> Exec(const Context& ctx, Command c,
                                                         std::vector<CmdOpt> opts = {}) = 0;
  // Exec, then the process's Wait.
  virtual Error ExecAndWait(const Context& ctx, Command c, std::vector<CmdOpt> opts = {}) = 0;
  virtual Result<std::string> GitVersion(const Context& ctx) = 0;
  virtual Result<git::ObjectHash> ObjectHash(const Context& ctx) = 0;
  virtual Result<git::ReferenceBackend> ReferenceBackend(const Context& ctx) = 0;
};

// How a factory is built; every field starts empty.
struct factoryCfg {
  // A hooks directory to use instead of a temporary one.
  std::string hooksPath;
  // A Git program to run for every request, instead of the packed builds.
  std::string gitBinaryPath;
  std::shared_ptr<cgroups::Manager> cgroupsManager;
  // The server's locator, instead of one of the factory's own.
  std::shared_ptr<const storages::Locator> locator;
  // Fixed trace2 hooks for every command, instead of the choice per command.
  std::optional<std::vector<std::shared_ptr<trace2::Hook>>> trace2Hooks;
  std::shared_ptr<rate::Limiter> traceRateLimiter;
  // Constructors to use instead of DefaultExecutionEnvironmentConstructors.
  std::optional<std::vector<std::shared_ptr<const ExecutionEnvironmentConstructor>>> execEnvConstructors;
};
using ExecCommandFactoryOption = std::function<void(factoryCfg&)>;

ExecCommandFactoryOption WithCgroupsManager(std::shared_ptr<cgroups::Manager> manager);
// Resolves repositories with the server's locator, so that the staging
// repositories it admits (scratch repositories of migrations, repositories
// being built) resolve for Git commands too. Without it the factory uses a
// locator of its own over the configuration, which admits none.
ExecCommandFactoryOption WithLocator(std::shared_ptr<const storages::Locator> locator);
ExecCommandFactoryOption WithHooksPath(std::string path);
ExecCommandFactoryOption WithGitBinaryPath(std::string path);
ExecCommandFactoryOption WithTrace2Hooks(std::vector<std::shared_ptr<trace2::Hook>> hooks);
ExecCommandFactoryOption WithTraceRateLimiter(std::shared_ptr<rate::Limiter> limiter);
ExecCommandFactoryOption WithExecutionEnvironmentConstructors(
    std::vector<std::shared_ptr<const ExecutionEnvironmentConstructor>> constructors);

// The fixed configuration of every Git command, in order (gc.auto=0,
// maintenance.auto=0, core.autocrlf=false, ..., core.filesRefLockTimeout).
std::vector<config::GitConfig> GlobalConfiguration(const Context& ctx);

// "attr.tree" = "HEAD" for the subcommands that read attributes ("log",
// "diff", "merge", "archive", "worktree", "check-attr", "merge-tree",
// "format-patch"); nothing for the others.
std::optional<config::GitConfig> AttrTreeConfig(const Context& ctx, const Command& c);

// The factory of the server; registered as a metrics collector, it yields
// "ostrel_invalid_commands_total" and the pack-objects histograms.
class ExecCommandFactory final : public CommandFactory, public ::prometheus::Collectable {
 public:
  ExecutionEnvironment GetExecutionEnvironment(const Context& ctx) const override;
  Result<std::string> GitVersion(const Context& ctx) const override;
  std::string HooksPath(const Context& ctx) const override { return hookDirs.tempHooksPath; }
  Result<std::shared_ptr<command::Command>> New(const Context& ctx, const storages::Repository& repo, Command c,
                                                std::vector<CmdOpt> opts = {}) const override;
  Result<std::shared_ptr<command::Command>> NewWithoutRepo(const Context& ctx, Command c,
                                                           std::vector<CmdOpt> opts = {}) const override;

  // The trace2 hooks of a command: the tracing exporter when ctx's span is
  // sampled, the pack-objects metrics for "pack-objects", the receive-pack
  // hook for "receive-pack" with the flag receive_pack_trace2_hook, the log
  // exporter with the flag log_git_traces.
  std::vector<std::shared_ptr<trace2::Hook>> DefaultTrace2HooksFor(const Context& ctx, const std::string& subcommand,
                                                                   const log::Logger& logger,
                                                                   const std::shared_ptr<rate::Limiter>& limiter) const;

  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  friend Result<std::pair<std::shared_ptr<ExecCommandFactory>, std::function<void()>>> NewExecCommandFactory(
      const config::Cfg& cfg, const log::Logger& logger, std::vector<ExecCommandFactoryOption> opts);

  struct hookDirectories {
    std::string tempHooksPath;
  };
  // What tells one state of a binary's file from another.
  struct fileInfo {
    int64_t size = 0;
    int64_t modTimeNanos = 0;
    uint32_t mode = 0;
    // Whether the binary changed: its size, modification time or mode.
    friend bool statDiffers(const fileInfo& a, const fileInfo& b) {
      return a.size != b.size || a.modTimeNanos != b.modTimeNanos || a.mode != b.mode;
    }
  };
  struct cachedGitVersion {
    std::string version;
    fileInfo stat;
  };

  ExecCommandFactory(const config::Cfg& cfg, const log::Logger& logger) : cfg(cfg), logger(logger) {}

  Result<std::shared_ptr<command::Command>> newCommand(const Context& ctx, const storages::Repository* repo,
                                                       Command c, std::vector<CmdOpt> opts) const;
  Result<cmdCfg> combineOpts(const Context& ctx, const Command& c, const std::vector<CmdOpt>& opts) const;
  Result<std::vector<std::string>> combineArgs(const Context& ctx, const Command& c, const cmdCfg& config) const;

  std::shared_ptr<const storages::Locator> locator;
  const config::Cfg cfg;
  std::vector<ExecutionEnvironment> execEnvs;
  const log::Logger logger;
  std::shared_ptr<cgroups::Manager> cgroupsManager;
  std::optional<std::vector<std::shared_ptr<trace2::Hook>>> trace2Hooks;
  std::shared_ptr<rate::Limiter> traceRateLimiter;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> invalidCommandsMetric;
  hookDirectories hookDirs;
  mutable std::shared_mutex cachedGitVersionLock;
  mutable std::map<std::string, cachedGitVersion> cachedGitVersionByBinary;
  std::shared_ptr<trace2hooks::PackObjectsMetrics> packObjectsMetrics;
};

// Builds the server's factory: its hooks directory in the runtime directory
// (links to "ostrel-hooks" for pre-receive, post-receive, update and
// reference-transaction), its execution environments, its control-group
// manager and metrics. The returned clean-up releases the environments and
// then the hooks directory; a failed construction has cleaned up already.
Result<std::pair<std::shared_ptr<ExecCommandFactory>, std::function<void()>>> NewExecCommandFactory(
    const config::Cfg& cfg, const log::Logger& logger, std::vector<ExecCommandFactoryOption> opts = {});

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_FACTORY_H_
