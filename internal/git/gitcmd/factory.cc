/*
 * Builds the command factory and starts Git processes through it. Construction applies the
 * options, prepares hooks and execution environments, and gathers the matching clean-up actions.
 * New and NewWithoutRepo both lead to newCommand, which applies the command options, looks up the
 * Git version, renders the arguments, assembles the environment and hands the result to the
 * spawner. The environment list is filled during construction and must not be empty afterwards,
 * because choosing one falls back to its first entry. Version lookups share a cache keyed by
 * binary path, guarded by a reader-writer lock.
 */
#include "internal/git/gitcmd/factory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "corvik/correlation/correlation.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/alternates/alternates.h"
#include "internal/git/gitcmd/command_description.h"
#include "internal/git/mvcc/cache.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/config/locator.h"
#include "internal/tracing/tracing.h"

namespace ostrel::gitcmd {

namespace {

// The hooks the hooks directory links to the hook executable.
constexpr const char* kHookNames[] = {"pre-receive", "post-receive", "update", "reference-transaction"};

// Added to the variables of every execution environment: Git reads no
// global or system configuration and never prompts.
const std::vector<std::string>& sharedEnvironment() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const auto* env = new std::vector<std::string>{
      "LANG=en_US.UTF-8", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null",
      "XDG_CONFIG_HOME=/dev/null"};
  return *env;
}

// Works on its own copy and appends, so the build's own variables, such as GIT_EXEC_PATH, stay in
// front of the shared ones.
ExecutionEnvironment withSharedEnvironment(ExecutionEnvironment env) {
  const auto& shared = sharedEnvironment();
  env.EnvironmentVariables.insert(env.EnvironmentVariables.end(), shared.begin(), shared.end());
  return env;
}

// Runs the clean-up actions from the last to the first.
struct cleanups {
  // Actions are added in the order the resources are set up; running them backwards releases the
  // newest first.
  std::vector<std::function<void()>> actions;
  void operator()() const {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
  }
};

// A cancellable context for the version command of a caller whose context
// can never end, which the spawner refuses.
std::pair<Context, CancelFunc> versionContext(const Context& ctx) { return WithCancel(ctx); }

}  // namespace

// Like the other options here, this only stores a value, which NewExecCommandFactory reads after
// all options have run. The lambda copies its capture instead of moving it out, so one option can
// be applied to several factories.
ExecCommandFactoryOption WithCgroupsManager(std::shared_ptr<cgroups::Manager> manager) {
  return [manager = std::move(manager)](factoryCfg& c) { c.cgroupsManager = manager; };
}

ExecCommandFactoryOption WithLocator(std::shared_ptr<const storages::Locator> locator) {
  return [locator = std::move(locator)](factoryCfg& c) { c.locator = locator; };
}
// With a path given, the factory creates no links and registers no removal, so the directory
// remains the caller's to manage. An empty path counts as not given.
ExecCommandFactoryOption WithHooksPath(std::string path) {
  return [path = std::move(path)](factoryCfg& c) { c.hooksPath = path; };
}
// Takes precedence over WithExecutionEnvironmentConstructors: when this path is set, no
// constructor runs.
ExecCommandFactoryOption WithGitBinaryPath(std::string path) {
  return [path = std::move(path)](factoryCfg& c) { c.gitBinaryPath = path; };
}
// An empty list differs from leaving the option out: it turns trace2 collection off, while without
// the option the hooks are chosen per command.
ExecCommandFactoryOption WithTrace2Hooks(std::vector<std::shared_ptr<trace2::Hook>> hooks) {
  return [hooks = std::move(hooks)](factoryCfg& c) { c.trace2Hooks = hooks; };
}
ExecCommandFactoryOption WithTraceRateLimiter(std::shared_ptr<rate::Limiter> limiter) {
  return [limiter = std::move(limiter)](factoryCfg& c) { c.traceRateLimiter = limiter; };
}
// An empty list also counts as given. No constructor then yields an environment, and the factory
// tries the Git on PATH.
ExecCommandFactoryOption WithExecutionEnvironmentConstructors(
    std::vector<std::shared_ptr<const ExecutionEnvironmentConstructor>> constructors) {
  return [constructors = std::move(constructors)](factoryCfg& c) { c.execEnvConstructors = constructors; };
}

// The order matters, because these pairs are rendered first and a later pair with the same key
// overrides them. The two "auto" settings keep Git from starting housekeeping by itself. The
// threshold renders as "50m", and the two lock timeouts are in milliseconds, so 10 seconds and 1
// second.
std::vector<config::GitConfig> GlobalConfiguration(const Context&) {
  return {
      {"gc.auto", "0"},
      {"maintenance.auto", "0"},
      {"core.autocrlf", "false"},
      {"core.useReplaceRefs", "false"},
      {"core.bigFileThreshold", Sprintf("%dm", 50)},
      {"pack.allowPackReuse", "multi"},
      {"midx.version", "1"},
      {"core.fsync", "objects,derived-metadata,reference"},
      {"core.fsyncMethod", "fsync"},
      {"core.packedRefsTimeout", "10000"},
      {"core.filesRefLockTimeout", "1000"},
  };
}

// Names must match exactly: "diff" gets the pair, while "diff-tree" gets nothing.
std::optional<config::GitConfig> AttrTreeConfig(const Context&, const Command& c) {
  for (std::string_view name : {"log", "diff", "merge", "archive", "worktree", "check-attr", "merge-tree",
                                "format-patch"}) {
    if (c.Name == name) return config::GitConfig{"attr.tree", "HEAD"};
  }
  return std::nullopt;
}

// Returns the factory together with a clean-up that the caller must run when done; destroying the
// factory does not run it. Errors after this point go through fail, which runs the actions
// registered so far before returning the error.
Result<std::pair<std::shared_ptr<ExecCommandFactory>, std::function<void()>>> NewExecCommandFactory(
    const config::Cfg& cfg, const log::Logger& logger, std::vector<ExecCommandFactoryOption> opts) {
  factoryCfg fc;
  // Options run in the given order, so when two set the same field the last one wins.
  for (const auto& opt : opts) opt(fc);

  // Shared because the returned clean-up function keeps the list alive after this function ends.
  auto cleanup = std::make_shared<cleanups>();
  auto fail = [&](Error err) {
    (*cleanup)();
    return std::unexpected(std::move(err));
  };
  // The constructor is private and open to this function as a friend, which std::make_shared could
  // not use.
  std::shared_ptr<ExecCommandFactory> factory(new ExecCommandFactory(cfg, logger));

  // The hooks directory.
  if (!fc.hooksPath.empty()) {
    factory->hookDirs.tempHooksPath = fc.hooksPath;
  } else {
    auto setupHookDirectories = [&]() -> Error {
      // The links point at the hook executable in the binary directory, so without that directory
      // there is no target to link to.
      if (cfg.bin_dir.empty()) return NewError("binary directory required to set up hooks");
      Result<std::string> dir = os::MkdirTemp(cfg.runtime_dir, "hooks-*.d");
      if (!dir) return Errorf("creating temporary hooks directory: %w", dir.error());
      const std::string target = cfg.BinaryPath("ostrel-hooks");
      for (const char* hook : kHookNames) {
        const std::string link = filepath::Join(*dir, hook);
        int rc;
        // Retries a call interrupted by a signal; any other failure ends the setup with the hook's
        // name in the error.
        while ((rc = ::symlink(target.c_str(), link.c_str())) != 0 && errno == EINTR) {
        }
        if (rc != 0) return Errorf("creating symlink for %s hook: %w", hook, SyscallError("symlink " + target + " " + link, errno));
      }
      factory->hookDirs.tempHooksPath = *dir;
      // Captures the path and the logger by value, so the action does not depend on the factory
      // still existing. A failed removal is logged, as the clean-up has no way to return an error.
      cleanup->actions.push_back([dir = *dir, logger] {
        if (Error err = os::RemoveAll(dir)) logger.WithError(err).Error("cleaning up temporary hooks path");
      });
      return Error();
    };
    if (Error err = setupHookDirectories()) return fail(Errorf("setting up hooks: %w", err));
  }

  // The execution environments.
  auto setupGitExecutionEnvironments = [&]() -> Error {
    // A fixed binary becomes the single environment and so serves each request, whatever its
    // context asks for.
    if (!fc.gitBinaryPath.empty()) {
      factory->execEnvs.push_back(withSharedEnvironment(ExecutionEnvironment(fc.gitBinaryPath, {})));
      return Error();
    }
    const auto constructors = fc.execEnvConstructors ? *fc.execEnvConstructors : DefaultExecutionEnvironmentConstructors();
    // The order of the constructors becomes the order of execEnvs, and with it the precedence
    // between builds that accept the same request.
    for (const auto& constructor : constructors) {
      Result<ExecutionEnvironment> env = constructor->Construct(cfg);
      if (!env) {
        // ErrNotConfigured means that this kind of Git is not set up here, so the next one is
        // tried. Any other error is a broken setup and fails the construction, even when another
        // environment was already built.
        if (Is(env.error(), ErrNotConfigured)) continue;
        return Errorf("constructing Git environment: %w", env.error());
      }
      factory->execEnvs.push_back(withSharedEnvironment(std::move(*env)));
    }
    // Reached with an empty list when every constructor declined. The fallback's environment is
    // enabled for no request, but as the first entry it still serves them through
    // GetExecutionEnvironment.
    if (factory->execEnvs.empty()) {
      Result<ExecutionEnvironment> env = FallbackGitEnvironmentConstructor().Construct(cfg);
      if (!env) return NewError("could not set up any Git execution environments");
      logger.WithField("resolvedPath", env->BinaryPath)
          .Warn("Git has not been properly configured, falling back to Git found on PATH");
      factory->execEnvs.push_back(withSharedEnvironment(std::move(*env)));
    }
    return Error();
  };
  Error env_err = setupGitExecutionEnvironments();
  // Registered before the error is looked at, so that a setup failing at the third constructor
  // still releases the two environments built before it. The list is copied, which keeps the
  // action independent of the factory.
  cleanup->actions.push_back([envs = factory->execEnvs, logger] {
    for (const ExecutionEnvironment& env : envs) {
      if (Error err = env.Cleanup()) logger.WithError(err).Error("execution environment cleanup failed");
    }
  });
  if (env_err) return fail(Errorf("setting up Git execution environment: %w", env_err));

  factory->cgroupsManager = fc.cgroupsManager ? fc.cgroupsManager : cgroups::NewManager(logger, ::getpid(), cfg.cgroups);
  // One limiter is shared by the log exporters of all commands of this factory, so they draw on a
  // common limit.
  factory->traceRateLimiter = fc.traceRateLimiter ? fc.traceRateLimiter : std::make_shared<rate::Limiter>(40, 40);
  factory->trace2Hooks = fc.trace2Hooks;
  factory->locator = fc.locator ? fc.locator : std::shared_ptr<const storages::Locator>(config::NewLocator(cfg));
  factory->invalidCommandsMetric = std::make_unique<::prometheus::Family<::prometheus::Counter>>(
      "ostrel_invalid_commands_total", "Total number of invalid arguments tried to execute", ::prometheus::Labels{});
  // A single object serves every pack-objects command, so Collect reports totals over all of them.
  factory->packObjectsMetrics = trace2hooks::NewPackObjectsMetrics();
  return std::make_pair(factory, std::function<void()>([cleanup] { (*cleanup)(); }));
}

// The first enabled environment wins. When none accepts the context, the first entry is used,
// which exists because construction fails with an empty list.
ExecutionEnvironment ExecCommandFactory::GetExecutionEnvironment(const Context& ctx) const {
  for (const ExecutionEnvironment& env : execEnvs) {
    if (env.IsEnabled(ctx)) return env;
  }
  return execEnvs.front();
}

// Returns the cached version as long as the binary looks unchanged on disk, and runs "git version"
// otherwise. The file is examined on every call, so a binary replaced while the server runs is
// noticed without a restart.
Result<std::string> ExecCommandFactory::GitVersion(const Context& ctx) const {
  // Resolves the build for ctx and reports its path through the parameter, because the path is
  // also the cache key. The modification time is folded into nanoseconds: 2 s and 5 ns become
  // 2000000005.
  auto statBinary = [&](std::string& path) -> Result<fileInfo> {
    path = GetExecutionEnvironment(ctx).BinaryPath;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(Errorf("cannot stat Git binary: %w", SyscallError("stat " + path, errno)));
    }
    return fileInfo{st.st_size, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, st.st_mode};
  };

  std::string path;
  Result<fileInfo> info = statBinary(path);
  if (!info) return std::unexpected(info.error());
  {
    // Readers share the lock, so cache hits do not block each other. A hit needs the same path and
    // equal size, modification time and mode.
    std::shared_lock lock(cachedGitVersionLock);
    if (auto it = cachedGitVersionByBinary.find(path); it != cachedGitVersionByBinary.end() && !statDiffers(it->second.stat, *info)) {
      return it->second.version;
    }
  }

  // The shared lock has to be released first, since std::shared_mutex cannot upgrade it. The
  // exclusive lock is held while the child process runs, so other version lookups wait for it.
  std::unique_lock lock(cachedGitVersionLock);
  // Examined again because the binary may have changed while waiting for the lock. The state is
  // taken before the program runs: if the file is replaced in between, the stored state no longer
  // matches and the next call asks again.
  info = statBinary(path);
  if (!info) return std::unexpected(info.error());
  const ExecutionEnvironment env = GetExecutionEnvironment(ctx);
  StringWriter out;
  auto [version_ctx, cancel] = versionContext(ctx);
  Result<std::shared_ptr<command::Command>> cmd =
      command::New(version_ctx, logger, {env.BinaryPath, "version"},
                   {command::WithEnvironment(env.EnvironmentVariables), command::WithStdout(out)});
  if (!cmd) {
    cancel();
    return std::unexpected(Errorf("spawning version command: %w", cmd.error()));
  }
  // The output is complete only after Wait, so it is read below this point. The context is
  // cancelled on the failure path above as well, to release it.
  Error wait_err = (*cmd)->Wait();
  cancel();
  if (wait_err) return std::unexpected(Errorf("waiting for version: %w", wait_err));

  std::string_view version = out.str();
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.front()))) version.remove_prefix(1);
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.remove_suffix(1);
  // For the output "git version 2.47.3" and a newline, trimming drops the newline and this drops
  // the prefix, leaving "2.47.3". Output without the prefix is kept as it is.
  if (version.starts_with("git version ")) version.remove_prefix(std::string_view("git version ").size());
  cachedGitVersionByBinary[path] = cachedGitVersion{std::string(version), *info};
  return std::string(version);
}

// The conditions are independent, so a command can get several hooks: a sampled "pack-objects"
// with log_git_traces on gets the tracing exporter, the metrics and the log exporter, in that
// order. With no match the list is empty and newCommand sets up no trace2 manager.
std::vector<std::shared_ptr<trace2::Hook>> ExecCommandFactory::DefaultTrace2HooksFor(
    const Context& ctx, const std::string& subcommand, const log::Logger& hookLogger,
    const std::shared_ptr<rate::Limiter>& limiter) const {
  std::vector<std::shared_ptr<trace2::Hook>> hooks;
  if (tracing::IsSampled(ctx)) hooks.push_back(std::make_shared<trace2hooks::TracingExporter>());
  if (subcommand == "pack-objects") hooks.push_back(packObjectsMetrics);
  if (subcommand == "receive-pack" && featureflag::ReceivePackTrace2Hook.IsEnabled(ctx)) {
    hooks.push_back(std::make_shared<trace2hooks::ReceivePack>());
  }
  if (featureflag::LogGitTraces.IsEnabled(ctx)) {
    hooks.push_back(std::make_shared<trace2hooks::LogExporter>(hookLogger, limiter));
  }
  return hooks;
}

Result<std::shared_ptr<command::Command>> ExecCommandFactory::New(const Context& ctx, const storages::Repository& repo,
                                                                  Command c, std::vector<CmdOpt> opts) const {
  return newCommand(ctx, &repo, std::move(c), std::move(opts));
}

// The null repository makes newCommand leave out the object directories, "--git-dir" and the
// control-group key.
Result<std::shared_ptr<command::Command>> ExecCommandFactory::NewWithoutRepo(const Context& ctx, Command c,
                                                                             std::vector<CmdOpt> opts) const {
  return newCommand(ctx, nullptr, std::move(c), std::move(opts));
}

// Applies the command options to a fresh cmdCfg, in order and stopping at the first error. The
// subcommand is looked up first, so an unknown name fails before any option runs.
Result<cmdCfg> ExecCommandFactory::combineOpts(const Context& ctx, const Command& c,
                                               const std::vector<CmdOpt>& opts) const {
  const commandDescription* desc = LookupCommandDescription(c.Name);
  if (desc == nullptr) return std::unexpected(Errorf("invalid sub command name %q: %w", c.Name, ErrInvalidArg));
  cmdCfg settings;
  for (const CmdOpt& opt : opts) {
    if (Error err = opt(ctx, cfg, *this, settings)) return std::unexpected(err);
  }
  // Checked after the options have run, because a hook option is what sets hooksConfigured.
  // Without this rule a subcommand could move references with no hooks set up for it.
  if (!settings.hooksConfigured && desc->mayUpdateRef()) {
    return std::unexpected(Errorf("subcommand %q: %w", c.Name, ErrHookPayloadRequired));
  }
  return settings;
}

// Renders the global options, then the subcommand with its own arguments. Git takes the last value
// of a repeated key, so the order of the groups decides which setting wins.
Result<std::vector<std::string>> ExecCommandFactory::combineArgs(const Context& ctx, const Command& c,
                                                                 const cmdCfg& settings) const {
  const commandDescription* desc = LookupCommandDescription(c.Name);
  if (desc == nullptr) return std::unexpected(Errorf("invalid sub command name %q: %w", c.Name, ErrInvalidArg));

  std::vector<GlobalOption> globals;
  for (config::GitConfig& pair : GlobalConfiguration(ctx)) globals.emplace_back(std::move(pair));
  if (desc->opts != nullptr) {
    for (GlobalOption& opt : desc->opts(ctx)) globals.push_back(std::move(opt));
  }
  globals.insert(globals.end(), settings.globals.begin(), settings.globals.end());
  // Last, so the administrator's [git] pairs override the fixed settings and those of the options.
  for (const config::GitConfig& pair : cfg.git.config) globals.emplace_back(pair);

  std::vector<std::string> args;
  auto counted = [&](Error err) {
    // Counts rejected arguments once some words have been rendered. The unknown-name error above
    // returns directly and is not counted.
    if (Is(err, ErrInvalidArg) && !args.empty()) invalidCommandsMetric->Add({{"command", c.Name}}).Increment();
    return std::unexpected(std::move(err));
  };
  for (const GlobalOption& opt : globals) {
    Result<std::vector<std::string>> words = opt.GlobalArgs();
    if (!words) return counted(words.error());
    args.insert(args.end(), words->begin(), words->end());
  }
  Result<std::vector<std::string>> words = c.CommandArgs();
  if (!words) return counted(words.error());
  args.insert(args.end(), words->begin(), words->end());
  return args;
}

// Both public entry points end here, and repo is null for a command outside a repository. The
// command and options are taken by value, so the additions below do not reach the caller's
// objects.
Result<std::shared_ptr<command::Command>> ExecCommandFactory::newCommand(const Context& ctx,
                                                                         const storages::Repository* repo, Command c,
                                                                         std::vector<CmdOpt> opts) const {
  if (std::optional<config::GitConfig> attr = AttrTreeConfig(ctx, c)) {
    // Added after the caller's options, so this attr.tree comes later than one of theirs and
    // overrides it. A configured [git] pair still comes after both.
    opts.push_back([pair = *attr](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& settings) {
      settings.globals.emplace_back(pair);
      return Error();
    });
  }

  // The format is stated explicitly unless the server's own environment already sets a default. A
  // context backend named "reftable" gives "--ref-format=reftable"; without a named backend, the
  // files backend's name is used.
  if ((c.Name == "clone" || c.Name == "init") && std::getenv("GIT_DEFAULT_REF_FORMAT") == nullptr) {
    const std::optional<git::ReferenceBackend> backend = ReferenceBackendFromContext(ctx);
    const std::string format = backend && !backend->Name.empty() ? backend->Name : git::ReferenceBackendFiles.Name;
    c.Flags.emplace_back(Flag{Sprintf("--ref-format=%s", format)});
  }

  // Options are applied before the version lookup, so a rejected command fails without starting
  // even the "git version" process.
  Result<cmdCfg> settings = combineOpts(ctx, c, opts);
  if (!settings) return std::unexpected(settings.error());

  Result<std::string> version = GitVersion(ctx);
  if (!version) return std::unexpected(Errorf("getting Git version: %w", version.error()));

  Result<std::vector<std::string>> args = combineArgs(ctx, c, *settings);
  if (!args) return std::unexpected(args.error());

  // The cache must be ready before its variables are read. They go behind the options' entries in
  // settings->env, so this has to happen before that list is copied into env below.
  if (std::shared_ptr<mvcc::Cache> cache = mvcc::CacheFromContext(ctx)) {
    if (Error err = cache->WaitUntilReady(ctx)) return std::unexpected(err);
    for (const mvcc::EnvVar& var : cache->Environment()) settings->env.push_back(Sprintf("%s=%s", var.Name, var.Value));
  }

  std::vector<std::string> env;
  std::string repo_path;
  if (repo != nullptr) {
    Result<std::string> path = locator->GetRepoPath(ctx, repo);
    if (!path) return std::unexpected(path.error());
    repo_path = *path;
    const std::string object_dir = repo->GetGitObjectDirectory();
    const std::vector<std::string> alternate_dirs = repo->GetGitAlternateObjectDirectories();
    // The object directories are checked against the repository before they enter the environment;
    // with neither kind set there is nothing to check.
    if (!object_dir.empty() || !alternate_dirs.empty()) {
      Result<std::string> tmp = locator->TempDir(repo->GetStorageName());
      if (Error err = alternates::ValidateObjectDirectories(repo_path, tmp.value_or(""),
                                                            storages::QuarantineDirectoryPrefix(repo), object_dir,
                                                            alternate_dirs)) {
        return std::unexpected(err);
      }
    }
    env = alternates::Env(repo_path, object_dir, alternate_dirs);
  }
  env.insert(env.end(), settings->env.begin(), settings->env.end());

  std::vector<std::string> selection;
  // A worktree replaces "--git-dir", since Git finds the repository from that directory. With
  // neither a worktree nor a repository, no selection is passed.
  if (!settings->worktreePath.empty()) {
    selection = {"-C", settings->worktreePath};
  } else if (!repo_path.empty()) {
    selection = {"--git-dir", repo_path};
  }

  const ExecutionEnvironment exec_env = GetExecutionEnvironment(ctx);
  env.insert(env.end(), exec_env.EnvironmentVariables.begin(), exec_env.EnvironmentVariables.end());

  std::vector<cgroups::AddCommandOption> cgroup_opts;
  // The key is derived from the repository, so repeated commands in one repository present the
  // same key.
  if (repo != nullptr) cgroup_opts.push_back(cgroups::WithCgroupKey(cgroups::RepositoryKey(*repo)));

  // A fixed list from the options wins even when it is empty; the choice per command applies only
  // when none was given.
  const std::vector<std::shared_ptr<trace2::Hook>> hooks =
      trace2Hooks ? *trace2Hooks : DefaultTrace2HooksFor(ctx, c.Name, logger, traceRateLimiter);
  if (!hooks.empty()) {
    Result<std::unique_ptr<trace2::Manager>> manager =
        trace2::NewManager(correlation::ExtractFromContextOrGenerate(ctx), hooks);
    if (!manager) return std::unexpected(Errorf("creating trace2 manager: %w", manager.error()));
    std::shared_ptr<trace2::Manager> shared(std::move(*manager));
    // The manager receives the environment built so far and returns it with its own variables, so
    // this must come after the other entries are in place.
    env = shared->Inject(std::move(env));
    // The finalizer holds a reference to the manager, which keeps it alive after this function
    // returns and until the command has ended. Finish runs first, so that the error recorded below
    // covers it. Without custom fields in the context nothing is recorded; otherwise hooks "a" and
    // "b" are written as "a,b".
    settings->commandOpts.push_back(command::WithFinalizer([shared](const Context& ctx, command::Command&) {
      shared->Finish(ctx);
      log::CustomFields* fields = log::CustomFieldsFromContext(ctx);
      if (fields == nullptr) return;
      fields->RecordMetadata("trace2.activated", "true");
      std::string names;
      for (const std::string& name : shared->HookNames()) names += (names.empty() ? "" : ",") + name;
      fields->RecordMetadata("trace2.hooks", names);
      if (Error err = shared->Error()) fields->RecordMetadata("trace2.error", err.Message());
    }));
  }

  // Taken over only now because the finalizer was still being added to commandOpts above.
  std::vector<command::Option> process_opts = std::move(settings->commandOpts);
  process_opts.push_back(command::WithEnvironment(std::move(env)));
  process_opts.push_back(command::WithCommandName("git", c.Name));
  process_opts.push_back(command::WithCgroup(cgroupsManager, std::move(cgroup_opts)));
  process_opts.push_back(command::WithCommandGitVersion(*version));
  process_opts.push_back(command::WithSubprocessLogger(cfg.logging));

  // The selection must stand before the subcommand, as Git reads "-C" and "--git-dir" as global
  // options. The args already start with the "-c" pairs and continue with the subcommand.
  std::vector<std::string> argv{exec_env.BinaryPath};
  argv.insert(argv.end(), selection.begin(), selection.end());
  argv.insert(argv.end(), args->begin(), args->end());
  return command::New(ctx, logger, std::move(argv), std::move(process_opts));
}

// Joins the counter's families with those of the pack-objects metrics, so registering the factory
// alone exposes both.
std::vector<::prometheus::MetricFamily> ExecCommandFactory::Collect() const {
  std::vector<::prometheus::MetricFamily> out = invalidCommandsMetric->Collect();
  for (::prometheus::MetricFamily& f : packObjectsMetrics->Collect()) out.push_back(std::move(f));
  return out;
}

}  // namespace ostrel::gitcmd
