#include "internal/ostrel/config/locator.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/structerr/structerr.h"

namespace ostrel::config {
namespace {

using storages::Repository;

bool IsNotExist(const Error& err) {
  const auto* sys = As<SyscallError>(err);
  return sys != nullptr && sys->errnum() == ENOENT;
}

// Whether rel, joined below a storage root, names the root itself or lies
// in the storage's internal directory. Neither is a repository a request
// may name: the root holds every repository of the storage, and "+ostrel"
// holds the server's own temporary, cache and state files. A path that
// leaves the root is not judged here.
bool NamesStorageInternals(std::string_view rel) {
  // A one-element stand-in for the root keeps ".." that climbs above it
  // visible (it comes out as "." or "../..."), so only paths that stay
  // below the root can match.
  const std::string joined = filepath::Join("r", rel);
  return joined == "r" || joined == "r/+ostrel" || joined.starts_with("r/+ostrel/");
}

class configLocator final : public storages::Locator {
 public:
  explicit configLocator(std::vector<Storage> storages) : storages_(std::move(storages)) {}

  Result<std::string> CacheDir(std::string_view storage_name) const override {
    return InternalDir(storage_name, "cache");
  }

  Result<std::string> GetRepoPath(const Context& ctx, const Repository* repo,
                                  const std::vector<storages::GetRepoPathOption>& opts) const override {
    storages::GetRepoPathConfig cfg;
    for (const auto& opt : opts) opt(cfg);
    std::vector<storages::ValidateRepositoryOption> validate_opts;
    if (cfg.SkipRepositoryVerification) validate_opts.push_back(storages::WithSkipRepositoryExistenceCheck());
    if (Error err = ValidateRepository(ctx, repo, validate_opts)) return std::unexpected(err);
    auto storage_path = GetStorageByName(ctx, repo->GetStorageName());
    if (!storage_path) return std::unexpected(storage_path.error());
    return filepath::Join(*storage_path, repo->GetRelativePath());
  }

  Result<std::string> GetStorageByName(const Context&, std::string_view storage_name) const override {
    if (storage_name.empty()) return std::unexpected(structerr::NewInvalidArgument("%w", storages::ErrStorageNotSet));
    if (const Storage* s = Find(storage_name)) return s->path;
    return std::unexpected(storages::NewStorageNotFoundError(storage_name));
  }

  Result<std::string> StateDir(std::string_view storage_name) const override {
    return InternalDir(storage_name, "state");
  }

  Result<std::string> TempDir(std::string_view storage_name) const override {
    return InternalDir(storage_name, "tmp");
  }

  Error ValidateRepository(const Context& ctx, const Repository* repo,
                           const std::vector<storages::ValidateRepositoryOption>& opts) const override {
    storages::ValidateRepositoryConfig cfg;
    for (const auto& opt : opts) opt(cfg);

    if (repo == nullptr) return structerr::NewInvalidArgument("%w", storages::ErrRepositoryNotSet);
    const std::string storage_name = repo->GetStorageName();
    const std::string rel = repo->GetRelativePath();
    if (storage_name.empty() && rel.empty()) {
      return structerr::NewInvalidArgument("%w", storages::ErrRepositoryNotSet);
    }
    if (rel.empty()) return structerr::NewInvalidArgument("%w", storages::ErrRepositoryPathNotSet);
    // Checked before the options can end validation: callers that skip the
    // existence checks still go on to use the path.
    if (NamesStorageInternals(rel)) {
      return structerr::NewInvalidArgument("%w: relative path names the storage root or its internal directory",
                                           storages::ErrRepositoryNotValid)
          .WithMetadata("relative_path", rel);
    }
    if (cfg.SkipStorageExistenceCheck) return nullptr;

    auto storage_path = GetStorageByName(ctx, storage_name);
    if (!storage_path) return storage_path.error();

    struct stat st;
    if (::stat(storage_path->c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        return structerr::NewNotFound("storage does not exist").WithMetadata("storage_path", *storage_path);
      }
      return structerr::New("storage path: %w", SyscallError("stat " + *storage_path, err))
          .WithMetadata("storage_path", *storage_path);
    }

    if (auto valid = storages::ValidateRelativePath(*storage_path, rel); !valid) {
      return structerr::NewInvalidArgument("%w", valid.error()).WithMetadata("relative_path", rel);
    }

    const std::string repo_path = filepath::Join(*storage_path, rel);
    if (repo_path.empty()) return structerr::NewInvalidArgument("repository path is empty");

    if (cfg.SkipRepositoryExistenceCheck) return nullptr;

    if (Error err = storages::ValidateGitDirectory(repo_path)) {
      if (IsNotExist(err)) return storages::NewRepositoryNotFoundError(storage_name, rel);
      if (const auto* invalid = As<storages::InvalidGitDirectoryError>(err)) {
        return structerr::NewFailedPrecondition("%w: %q does not exist", storages::ErrRepositoryNotValid,
                                                invalid->MissingEntry)
            .WithMetadata("repository_path", repo_path);
      }
      return structerr::New("validate git directory: %w", err).WithMetadata("repository_path", repo_path);
    }

    // Looked up only for the side effect on file systems that cache file
    // attributes; whether it exists does not matter.
    ::stat(filepath::Join(repo_path, "packed-refs").c_str(), &st);
    return nullptr;
  }

 private:
  const Storage* Find(std::string_view name) const {
    for (const Storage& s : storages_) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  Result<std::string> InternalDir(std::string_view storage_name, std::string_view short_name) const {
    const Storage* s = Find(storage_name);
    if (s == nullptr) {
      return std::unexpected(structerr::NewInvalidArgument("%s dir: no such storage: %q", short_name, storage_name));
    }
    return filepath::Join(s->path, "+ostrel", short_name);
  }

  const std::vector<Storage> storages_;
};

}  // namespace

std::unique_ptr<storages::Locator> NewLocator(const Cfg& cfg) { return std::make_unique<configLocator>(cfg.storage); }

}  // namespace ostrel::config
