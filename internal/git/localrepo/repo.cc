#include "internal/git/localrepo/repo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/git/alternates/alternates.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/git/repository_format.h"
#include "internal/log/hooks.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {

// The once-only detection of a handle's object hash and reference backend,
// for the descriptors it was built with. Each value is detected with the
// context of its first caller; later and concurrent callers get the stored
// result, error included.
struct Repo::detectors {
  detectors(std::shared_ptr<const storages::Locator> locator, ::ostrel::Repository repo)
      : locator(std::move(locator)), repo(std::move(repo)) {}

  Result<git::ObjectHash> ObjectHash(const Context& ctx) {
    std::call_once(hashOnce, [&] {
      Result<std::string> path = repoPath(ctx);
      hash = path ? git::DetectObjectHash(ctx, *path) : std::unexpected(path.error());
    });
    return *hash;
  }

  Result<git::ReferenceBackend> ReferenceBackend(const Context& ctx) {
    std::call_once(backendOnce, [&] {
      Result<std::string> path = repoPath(ctx);
      backend = path ? git::DetectReferenceBackend(ctx, *path) : std::unexpected(path.error());
    });
    return *backend;
  }

 private:
  // The verified repository directory, once the object directories the
  // descriptors name are known to stay inside the repository or its own
  // quarantines (the rule the command factory applies to every command).
  Result<std::string> repoPath(const Context& ctx) const {
    const storages::RepositoryMessage view(repo);
    Result<std::string> path = locator->GetRepoPath(ctx, &view);
    if (!path) return std::unexpected(Errorf("get repo path: %w", path.error()));
    const std::vector<std::string> alternates(repo.git_alternate_object_directories().begin(),
                                              repo.git_alternate_object_directories().end());
    if (!repo.git_object_directory().empty() || !alternates.empty()) {
      Result<std::string> tmp = locator->TempDir(repo.storage_name());
      if (Error err = alternates::ValidateObjectDirectories(*path, tmp.value_or(""),
                                                            storages::QuarantineDirectoryPrefix(&view),
                                                            repo.git_object_directory(), alternates)) {
        return std::unexpected(err);
      }
    }
    return path;
  }

  const std::shared_ptr<const storages::Locator> locator;
  const ::ostrel::Repository repo;
  std::once_flag hashOnce;
  std::optional<Result<git::ObjectHash>> hash;
  std::once_flag backendOnce;
  std::optional<Result<git::ReferenceBackend>> backend;
};

Repo::Repo(passkey, log::Logger logger, std::shared_ptr<const storages::Locator> locator,
           std::shared_ptr<const gitcmd::CommandFactory> cmdFactory, std::shared_ptr<catfile::Cache> catfileCache,
           ::ostrel::Repository repo, std::string foreignType)
    : repo_(std::move(repo)),
      foreignType_(std::move(foreignType)),
      logger_(std::move(logger)),
      locator_(std::move(locator)),
      gitCmdFactory_(std::move(cmdFactory)),
      catfileCache_(std::move(catfileCache)),
      detect_(std::make_shared<detectors>(locator_, repo_)) {}

namespace {

// The descriptors of repo as a message, and the name of repo's type when it
// is not a view of a message.
std::pair<::ostrel::Repository, std::string> descriptors(const storages::Repository& repo) {
  const bool isMessage = dynamic_cast<const storages::RepositoryMessage*>(&repo) != nullptr;
  return {storages::ToMessage(repo), isMessage ? std::string() : DemangledTypeName(typeid(repo))};
}

// Whether path is dir or lies below it; both clean.
bool within(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.starts_with("/");
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

std::shared_ptr<Repo> New(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                          std::shared_ptr<const gitcmd::CommandFactory> cmdFactory,
                          std::shared_ptr<catfile::Cache> catfileCache, const storages::Repository& repo) {
  auto [msg, foreignType] = descriptors(repo);
  return std::make_shared<Repo>(Repo::passkey{}, std::move(logger), std::move(locator), std::move(cmdFactory),
                                std::move(catfileCache), std::move(msg), std::move(foreignType));
}

std::shared_ptr<Repo> NewFrom(const Repo& other, const storages::Repository& repo) {
  return New(other.logger_, other.locator_, other.gitCmdFactory_, other.catfileCache_, repo);
}

Factory NewFactory(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                   std::shared_ptr<const gitcmd::CommandFactory> cmdFactory,
                   std::shared_ptr<catfile::Cache> catfileCache) {
  Factory f;
  f.logger = std::move(logger);
  f.locator = std::move(locator);
  f.cmdFactory = std::move(cmdFactory);
  f.catfileCache = std::move(catfileCache);
  return f;
}

std::shared_ptr<Repo> Factory::Build(const ::ostrel::Repository& repo) const {
  return New(logger, locator, cmdFactory, catfileCache, storages::RepositoryMessage(repo));
}

Result<StorageScopedFactory> Factory::ScopeByStorage(const Context& ctx, std::string_view storage) const {
  Result<std::string> dir = locator->GetStorageByName(ctx, storage);
  if (!dir) return std::unexpected(Errorf("get storage by name: %w", dir.error()));
  return StorageScopedFactory(*this, std::string(storage));
}

namespace {

// A command factory that adds options of its own to every process.
class optionsFactory final : public gitcmd::CommandFactory {
 public:
  optionsFactory(std::shared_ptr<const gitcmd::CommandFactory> inner, std::vector<gitcmd::CmdOpt> opts)
      : inner_(std::move(inner)), opts_(std::move(opts)) {}

  gitcmd::ExecutionEnvironment GetExecutionEnvironment(const Context& ctx) const override {
    return inner_->GetExecutionEnvironment(ctx);
  }
  Result<std::string> GitVersion(const Context& ctx) const override { return inner_->GitVersion(ctx); }
  std::string HooksPath(const Context& ctx) const override { return inner_->HooksPath(ctx); }
  Result<std::shared_ptr<command::Command>> New(const Context& ctx, const storages::Repository& repo,
                                                gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts) const override {
    opts.insert(opts.end(), opts_.begin(), opts_.end());
    return inner_->New(ctx, repo, std::move(c), std::move(opts));
  }
  Result<std::shared_ptr<command::Command>> NewWithoutRepo(const Context& ctx, gitcmd::Command c,
                                                           std::vector<gitcmd::CmdOpt> opts) const override {
    opts.insert(opts.end(), opts_.begin(), opts_.end());
    return inner_->NewWithoutRepo(ctx, std::move(c), std::move(opts));
  }

 private:
  std::shared_ptr<const gitcmd::CommandFactory> inner_;
  std::vector<gitcmd::CmdOpt> opts_;
};

}  // namespace

Factory Factory::WithCommandOptions(std::vector<gitcmd::CmdOpt> opts) const {
  Factory f = *this;
  f.cmdFactory = std::make_shared<optionsFactory>(cmdFactory, std::move(opts));
  return f;
}

std::shared_ptr<Repo> StorageScopedFactory::Build(std::string relativePath) const {
  ::ostrel::Repository repo;
  repo.set_storage_name(storage);
  repo.set_relative_path(std::move(relativePath));
  return factory.Build(repo);
}

Result<std::shared_ptr<command::Command>> Repo::Exec(const Context& ctx, gitcmd::Command c,
                                                     std::vector<gitcmd::CmdOpt> opts) {
  Result<git::ReferenceBackend> backend = ReferenceBackend(ctx);
  if (!backend) return std::unexpected(backend.error());
  opts.push_back(gitcmd::WithReferenceBackend(*backend));
  return gitCmdFactory_->New(ctx, *this, std::move(c), std::move(opts));
}

Error Repo::ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts) {
  Result<std::shared_ptr<command::Command>> cmd = Exec(ctx, std::move(c), std::move(opts));
  if (!cmd) return cmd.error();
  return (*cmd)->Wait();
}

Result<std::string> Repo::GitVersion(const Context& ctx) { return gitCmdFactory_->GitVersion(ctx); }

Result<git::ObjectHash> Repo::ObjectHash(const Context& ctx) { return detect_->ObjectHash(ctx); }

Result<git::ReferenceBackend> Repo::ReferenceBackend(const Context& ctx) { return detect_->ReferenceBackend(ctx); }

Result<std::shared_ptr<Repo>> Repo::Quarantine(const Context& ctx, const std::string& quarantineDir) const {
  if (!foreignType_.empty()) return std::unexpected(Errorf("unexpected repository type %s", foreignType_));
  Result<std::string> path = PathWithoutVerification(ctx);
  if (!path) return std::unexpected(Errorf("repo path: %w", path.error()));
  Result<::ostrel::Repository> quarantined = quarantine::Apply(*path, repo_, quarantineDir);
  if (!quarantined) return std::unexpected(Errorf("apply quarantine: %w", quarantined.error()));
  std::shared_ptr<Repo> handle = NewFrom(*this, storages::RepositoryMessage(*quarantined));
  handle->detect_ = detect_;
  return handle;
}

Result<std::shared_ptr<Repo>> Repo::QuarantineOnly() const {
  if (!foreignType_.empty()) return std::unexpected(Errorf("unexpected repository type %s", foreignType_));
  ::ostrel::Repository copy = repo_;
  copy.clear_git_alternate_object_directories();
  if (copy.git_object_directory().empty()) return std::unexpected(NewError("repository wasn't quarantined"));
  return New(logger_, locator_, gitCmdFactory_, catfileCache_, storages::RepositoryMessage(copy));
}

Result<Repo::TempRepository> Repo::NewTempRepository(const Context& ctx) const {
  auto created = tempdir::NewRepository(ctx, GetStorageName(), logger_, *locator_);
  if (!created) return std::unexpected(created.error());
  auto& [msg, dir, cleanup] = *created;
  return TempRepository{NewFrom(*this, storages::RepositoryMessage(msg)), dir.Path(), std::move(cleanup)};
}

Result<std::string> Repo::Path(const Context& ctx) const { return locator_->GetRepoPath(ctx, this); }

Result<std::string> Repo::PathWithoutVerification(const Context& ctx) const {
  return locator_->GetRepoPath(ctx, this, {storages::WithRepositoryVerificationSkipped()});
}

Result<std::string> Repo::ObjectDirectoryPath(const Context& ctx) const {
  Result<std::string> repoPath = Path(ctx);
  if (!repoPath) return std::unexpected(repoPath.error());
  const std::string objectDir = GetGitObjectDirectory();
  if (objectDir.empty()) return std::unexpected(structerr::NewInvalidArgument("object directory path is not set"));
  Result<std::string> storage = locator_->GetStorageByName(ctx, GetStorageName());
  if (!storage) return std::unexpected(Errorf("get storage by name: %w", storage.error()));

  const std::string candidate = filepath::Join(*repoPath, objectDir);
  if (!within(candidate, filepath::Clean(*storage))) {
    return std::unexpected(
        structerr::NewInvalidArgument("validate relative path: %w", storages::ErrRelativePathEscapesRoot));
  }
  // Inside the repository, or in a quarantine of this repository in the
  // storage's temporary area; never another repository's directories.
  if (!within(candidate, filepath::Clean(*repoPath))) {
    Result<std::string> tmp = locator_->TempDir(GetStorageName());
    if (!tmp) {
      return std::unexpected(
          structerr::NewInvalidArgument("getting storage's temporary directory: %w", tmp.error()));
    }
    if (alternates::ValidateObjectDirectories(*repoPath, *tmp, storages::QuarantineDirectoryPrefix(this), objectDir,
                                              {})) {
      return std::unexpected(
          structerr::NewInvalidArgument("not a valid relative path: %w", storages::ErrRelativePathEscapesRoot));
    }
  }

  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(structerr::NewNotFound("object directory does not exist: %q", candidate));
  }
  return candidate;
}

Result<std::string> Repo::InfoAlternatesPath(const Context& ctx) const {
  Result<std::string> path = Path(ctx);
  if (!path) return std::unexpected(path.error());
  return filepath::Join(*path, "objects", "info", "alternates");
}

Result<std::string> Repo::StorageTempDir() const {
  Result<std::string> dir = locator_->TempDir(GetStorageName());
  if (!dir) return std::unexpected(dir.error());
  if (Error err = os::MkdirAll(*dir, 0700)) return std::unexpected(err);
  return dir;
}

std::string sanitizedStderr(std::string_view stderrText) { return log::SanitizeURLs(stderrText); }

Error errorWithStderr(const Error& err, std::string_view stderrText) {
  if (stderrText.empty()) return err;
  return Errorf("%w, stderr: %q", err, sanitizedStderr(stderrText));
}

const std::vector<std::unique_ptr<RE2>>& objectFiles() {
  static const auto* patterns = [] {
    auto* list = new std::vector<std::unique_ptr<RE2>>;
    for (const char* pattern : {R"(/[[:xdigit:]]{2}/[[:xdigit:]]{38}\z)",
                                R"(/pack/pack\-[[:xdigit:]]{40}\.(pack|idx)\z)",
                                R"(/[[:xdigit:]]{2}/[[:xdigit:]]{62}\z)",
                                R"(/pack/pack\-[[:xdigit:]]{64}\.(pack|idx)\z)"}) {
      auto re = std::make_unique<RE2>(pattern);
      if (!re->ok()) std::abort();
      list->push_back(std::move(re));
    }
    return list;
  }();
  return *patterns;
}

namespace {
// Compiled while the program starts, so that a bad pattern stops it there.
[[maybe_unused]] const auto& objectFilesAtStart = objectFiles();
}  // namespace

}  // namespace ostrel::localrepo
