/*
 * Runs Git as a child process with the command's own arguments. gitAction loads the configuration,
 * makes a temporary directory, lets runGit work in it and removes it whatever runGit returned.
 * runGit unpacks the Git executables there before it builds the command factory from a
 * configuration that points at the same directory, then starts the child on this process's
 * standard streams and turns its exit status into an ExitError.
 */
#include <unistd.h>

#include "internal/base/defer.h"
#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/cli/ostrel/serve.h"
#include "internal/cli/ostrel/subcommands.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/options.h"
#include "internal/log/logger.h"
#include "ostrel/packed_binaries.h"

extern char** environ;

namespace ostrel::cli {
namespace {

// Runs Git with the command's arguments out of the runtime directory dir,
// which the caller removes.
Error runGit(const Context& ctx, const Command& cmd, const log::Logger& logger, config::Cfg cfg,
             const std::string& dir) {
  cfg.runtime_dir = dir;
  if (Error err = UnpackAuxiliaryBinaries(dir, [](std::string_view name) { return name.starts_with("ostrel-git"); })) {
    return Errorf("unpack auxiliary binaries: %w", err);
  }

  auto factory = gitcmd::NewExecCommandFactory(cfg, logger);
  if (!factory) return Errorf("creating Git command factory: %w", factory.error());
  auto& [git_cmd_factory, cleanup] = *factory;
  // The factory's cleanup runs on each return below, hence after Wait once the child has started,
  // and before gitAction removes the directory.
  DeferStack release;
  release.Push(cleanup);

  const std::string git = git_cmd_factory->GetExecutionEnvironment(ctx).BinaryPath;

  exec::Cmd git_cmd(ctx, [&] {
    std::vector<std::string> argv{git};
    argv.insert(argv.end(), cmd.Args().begin(), cmd.Args().end());
    return argv;
  }());
  for (char** e = environ; *e != nullptr; ++e) git_cmd.Env.emplace_back(*e);
  // Git looks for its helper programs in this directory: a binary /tmp/d/git gives /tmp/d.
  git_cmd.Env.push_back("GIT_EXEC_PATH=" + filepath::Dir(git));
  // Switches off Git's automatic maintenance through the environment, leaving the arguments as the
  // user gave them.
  for (std::string& e : gitcmd::ConfigPairsToGitEnvironment({{"gc.auto", "0"}, {"maintenance.auto", "0"}})) {
    git_cmd.Env.push_back(std::move(e));
  }
  FdReader in(STDIN_FILENO);
  FdWriter out(STDOUT_FILENO), err(STDERR_FILENO);
  git_cmd.Stdin = &in;
  git_cmd.Stdout = &out;
  git_cmd.Stderr = &err;

  if (Error start = git_cmd.Start()) return Errorf("executing git command: %w", start);
  // Without a process state the waiting itself failed, which is an ordinary error. Otherwise a
  // status such as 128 is passed on with an empty message.
  if (Error wait = git_cmd.Wait()) {
    const std::optional<exec::ProcessState>& state = git_cmd.State();
    if (!state) return Errorf("executing git command: %w", wait);
    // A signal ends Git without a status: -1, which the process exits
    // with as 255.
    return ExitError("", state->Exited() ? state->ExitCode() : -1, wait);
  }
  return Error();
}

}  // namespace

Error gitAction(const Context& ctx, Command& cmd) {
  const log::Logger logger = log::ConfigureCommand();
  auto cfg = loadConfig(cmd.String("config"));
  if (!cfg) return Errorf("load config: %w", cfg.error());

  auto dir = os::MkdirTemp(os::TempDir(), "ostrel-git-*");
  if (!dir) return Errorf("creating runtime dir: %w", dir.error());
  Error err = runGit(ctx, cmd, logger, std::move(*cfg), *dir);
  // A removal error is joined to Git's and also fails a run in which Git succeeded.
  if (Error removal = os::RemoveAll(*dir)) return Join(err, Errorf("removing runtime dir: %w", removal));
  return err;
}

}  // namespace ostrel::cli
