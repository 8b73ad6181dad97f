/*
 * Sets up a command factory for tests and runs commands in a given repository directory.
 * NewCommandFactory fills in missing directories and ties the factory's clean-up to the returned
 * pointer. Repository adds its detected reference backend to the options and hands the command to
 * the factory. Both executors build ExecAndWait on their own Exec, so whatever Exec adds applies
 * to both ways of running a command.
 */
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/repository_format.h"
#include "internal/testhelper/git.h"

namespace ostrel::gitcmdtest {

Result<std::shared_ptr<gitcmd::ExecCommandFactory>> NewCommandFactory(
    config::Cfg& cfg, const std::string& dir, std::vector<gitcmd::ExecCommandFactoryOption> opts) {
  // A runtime directory the caller has set is used as it is, with nothing unpacked into it. As cfg
  // is updated, a second call with the same cfg reuses the directories of the first.
  if (cfg.runtime_dir.empty()) {
    cfg.runtime_dir = filepath::Join(dir, "runtime");
    if (Error err = os::MkdirAll(cfg.runtime_dir, 0700)) return std::unexpected(err);
    if (Error err = testhelper::UnpackGitBuilds(cfg.runtime_dir)) return std::unexpected(err);
  }
  if (cfg.bin_dir.empty()) {
    cfg.bin_dir = filepath::Join(dir, "bin");
    if (Error err = os::MkdirAll(cfg.bin_dir, 0700)) return std::unexpected(err);
  }
  auto made = gitcmd::NewExecCommandFactory(cfg, log::Global(), std::move(opts));
  if (!made) return std::unexpected(made.error());
  struct holder {
    std::shared_ptr<gitcmd::ExecCommandFactory> factory;
    std::function<void()> cleanup;
    // The body runs before the members are destroyed, so cleanup is called while this holder still
    // keeps the factory alive.
    ~holder() {
      if (cleanup) cleanup();
    }
  };
  auto h = std::make_shared<holder>();
  h->factory = made->first;
  h->cleanup = made->second;
  // The aliasing constructor returns a pointer to the factory that shares ownership of h, so
  // ~holder runs when the last copy goes.
  return std::shared_ptr<gitcmd::ExecCommandFactory>(h, h->factory.get());
}

Result<std::shared_ptr<command::Command>> Repository::Exec(const Context& ctx, gitcmd::Command c,
                                                           std::vector<gitcmd::CmdOpt> opts) {
  Result<git::ReferenceBackend> backend = ReferenceBackend(ctx);
  if (!backend) return std::unexpected(backend.error());
  opts.push_back(gitcmd::WithReferenceBackend(*backend));
  return factory_->New(ctx, *this, std::move(c), std::move(opts));
}

Error Repository::ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts) {
  Result<std::shared_ptr<command::Command>> cmd = Exec(ctx, std::move(c), std::move(opts));
  if (!cmd) return cmd.error();
  return (*cmd)->Wait();
}

Result<git::ObjectHash> Repository::ObjectHash(const Context& ctx) { return git::DetectObjectHash(ctx, path_); }

Result<git::ReferenceBackend> Repository::ReferenceBackend(const Context& ctx) {
  return git::DetectReferenceBackend(ctx, path_);
}

Result<std::shared_ptr<command::Command>> RecordingExecutor::Exec(const Context& ctx, gitcmd::Command c,
                                                                  std::vector<gitcmd::CmdOpt> opts) {
  {
    // The words must be taken before c is moved into inner_. A command that cannot be rendered is
    // noted under a placeholder and still passed on. The block releases mu_ before the command
    // starts.
    Result<std::vector<std::string>> words = c.CommandArgs();
    std::lock_guard lock(mu_);
    commands_.push_back(words.value_or(std::vector<std::string>{"<invalid command>"}));
  }
  return inner_.Exec(ctx, std::move(c), std::move(opts));
}

Error RecordingExecutor::ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts) {
  // Goes through this class's Exec, because inner_.ExecAndWait would start the command without
  // recording it.
  Result<std::shared_ptr<command::Command>> cmd = Exec(ctx, std::move(c), std::move(opts));
  if (!cmd) return cmd.error();
  return (*cmd)->Wait();
}

std::vector<std::vector<std::string>> RecordingExecutor::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

}  // namespace ostrel::gitcmdtest
