// Test support for code that runs Git through the command factory: a
// factory over the packed Git builds, and a repository that runs commands
// in itself (what the repository handle of the access layer does in the
// server).
//
// Thread safety: as the factory; a Repository may be used from any thread.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_GITCMDTEST_GITCMDTEST_H_
#define OSTREL_INTERNAL_GIT_GITCMD_GITCMDTEST_GITCMDTEST_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/git/gitcmd/factory.h"
#include "internal/ostrel/config/config.h"
#include "shared.pb.h"

namespace ostrel::gitcmdtest {

// A factory over the packed Git builds. When cfg leaves them empty, its
// runtime directory (with the builds unpacked into it) and binary directory
// are made inside dir and set in cfg. The factory's clean-up runs when the
// last reference to it goes.
Result<std::shared_ptr<gitcmd::ExecCommandFactory>> NewCommandFactory(
    config::Cfg& cfg, const std::string& dir, std::vector<gitcmd::ExecCommandFactoryOption> opts = {});

// The repository message names a repository of a configured storage; path
// is its directory, from which the object hash and reference backend are
// read on every call.
class Repository final : public gitcmd::RepositoryExecutor {
 public:
  Repository(std::shared_ptr<const gitcmd::CommandFactory> factory, ::ostrel::Repository message, std::string path)
      : factory_(std::move(factory)), message_(std::move(message)), path_(std::move(path)) {}

  Result<std::shared_ptr<command::Command>> Exec(const Context& ctx, gitcmd::Command c,
                                                 std::vector<gitcmd::CmdOpt> opts = {}) override;
  Error ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts = {}) override;
  Result<std::string> GitVersion(const Context& ctx) override { return factory_->GitVersion(ctx); }
  Result<git::ObjectHash> ObjectHash(const Context& ctx) override;
  Result<git::ReferenceBackend> ReferenceBackend(const Context& ctx) override;

  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return {message_.git_alternate_object_directories().begin(), message_.git_alternate_object_directories().end()};
  }
  std::string GetGitObjectDirectory() const override { return message_.git_object_directory(); }
  std::string GetWxProjectPath() const override { return message_.wx_project_path(); }
  std::string GetWxRepository() const override { return message_.wx_repository(); }
  std::string GetRelativePath() const override { return message_.relative_path(); }
  std::string GetStorageName() const override { return message_.storage_name(); }

  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<const gitcmd::CommandFactory> factory_;
  ::ostrel::Repository message_;
  std::string path_;
};

// An executor that notes the words of every command it starts (from the
// subcommand on, as CommandArgs renders them) and then starts it through
// inner, for tests that check what a component asks of Git.
class RecordingExecutor final : public gitcmd::RepositoryExecutor {
 public:
  explicit RecordingExecutor(gitcmd::RepositoryExecutor& inner) : inner_(inner) {}

  Result<std::shared_ptr<command::Command>> Exec(const Context& ctx, gitcmd::Command c,
                                                 std::vector<gitcmd::CmdOpt> opts = {}) override;
  Error ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts = {}) override;
  Result<std::string> GitVersion(const Context& ctx) override { return inner_.GitVersion(ctx); }
  Result<git::ObjectHash> ObjectHash(const Context& ctx) override { return inner_.ObjectHash(ctx); }
  Result<git::ReferenceBackend> ReferenceBackend(const Context& ctx) override { return inner_.ReferenceBackend(ctx); }

  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return inner_.GetGitAlternateObjectDirectories();
  }
  std::string GetGitObjectDirectory() const override { return inner_.GetGitObjectDirectory(); }
  std::string GetWxProjectPath() const override { return inner_.GetWxProjectPath(); }
  std::string GetWxRepository() const override { return inner_.GetWxRepository(); }
  std::string GetRelativePath() const override { return inner_.GetRelativePath(); }
  std::string GetStorageName() const override { return inner_.GetStorageName(); }

  // The commands started so far, in order.
  std::vector<std::vector<std::string>> Commands() const;

 private:
  gitcmd::RepositoryExecutor& inner_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace ostrel::gitcmdtest

#endif  // OSTREL_INTERNAL_GIT_GITCMD_GITCMDTEST_GITCMDTEST_H_
