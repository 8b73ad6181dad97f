/*
 * Fits the server's localrepo handles to the interfaces that the housekeeping middleware and the
 * migration expect. Housekeeping takes a built handle as it is, while the migration gets it
 * wrapped in migrationRepository, which forwards its calls to the handle. Both functions return a
 * closure that owns the factory it was given, so it can be called after the function that asked
 * for it has returned.
 */
#include "internal/cli/ostrel/repositories.h"

namespace ostrel::cli {

namespace {

// The server's repository handle as the migration uses it.
class migrationRepository final : public migration::Repository {
 public:
  // Shares ownership, so the handle lives at least as long as the wrapper.
  explicit migrationRepository(std::shared_ptr<localrepo::Repo> repo) : repo_(std::move(repo)) {}

  Result<std::shared_ptr<command::Command>> Exec(const Context& ctx, gitcmd::Command c,
                                                 std::vector<gitcmd::CmdOpt> opts = {}) override {
    return repo_->Exec(ctx, std::move(c), std::move(opts));
  }
  Error ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts = {}) override {
    return repo_->ExecAndWait(ctx, std::move(c), std::move(opts));
  }
  Result<std::string> GitVersion(const Context& ctx) override { return repo_->GitVersion(ctx); }
  Result<git::ObjectHash> ObjectHash(const Context& ctx) override { return repo_->ObjectHash(ctx); }
  Result<git::ReferenceBackend> ReferenceBackend(const Context& ctx) override { return repo_->ReferenceBackend(ctx); }

  Result<std::string> Path(const Context& ctx) override { return repo_->Path(ctx); }
  Result<std::string> PathWithoutVerification(const Context& ctx) override {
    return repo_->PathWithoutVerification(ctx);
  }
  Result<std::string> InfoAlternatesPath(const Context& ctx) override { return repo_->InfoAlternatesPath(ctx); }
  Result<TempRepository> NewTempRepository(const Context& ctx) override {
    auto temp = repo_->NewTempRepository(ctx);
    if (!temp) return std::unexpected(temp.error());
    // The temporary repository has to come back under the migration's interface too, so its handle
    // gets a wrapper of its own. Path and cleanup pass through unchanged; nothing here calls the
    // cleanup, that is left to the receiver.
    return TempRepository{std::make_shared<migrationRepository>(temp->Handle), temp->Path, temp->Cleanup};
  }

  std::string GetStorageName() const override { return repo_->GetStorageName(); }
  std::string GetRelativePath() const override { return repo_->GetRelativePath(); }
  std::string GetGitObjectDirectory() const override { return repo_->GetGitObjectDirectory(); }
  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return repo_->GetGitAlternateObjectDirectories();
  }
  std::string GetWxRepository() const override { return repo_->GetWxRepository(); }
  std::string GetWxProjectPath() const override { return repo_->GetWxProjectPath(); }

 private:
  std::shared_ptr<localrepo::Repo> repo_;
};

}  // namespace

middleware::housekeeping::RepositoryFactory HousekeepingRepositories(localrepo::Factory factory) {
  return [factory = std::move(factory)](const ::ostrel::Repository& repo) -> std::shared_ptr<gitcmd::RepositoryExecutor> {
    // Asks the factory on each call, since the repository differs from request to request; the
    // closure caches nothing.
    return factory.Build(repo);
  };
}

migration::RepositoryFactory MigrationRepositories(localrepo::Factory factory) {
  return [factory = std::move(factory)](const ::ostrel::Repository& repo) -> std::shared_ptr<migration::Repository> {
    return std::make_shared<migrationRepository>(factory.Build(repo));
  };
}

}  // namespace ostrel::cli
