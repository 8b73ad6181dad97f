#include "internal/ostrel/config/locator.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/structerr/structerr.h"

namespace ostrel::config {
namespace {

using storages::Repository;

// Whether rel, a cleaned path relative to a storage root that stays below
// it, names the root itself or lies in the storage's internal directory.
// Neither is a repository a request may name: the root holds every
// repository of the storage, and "+ostrel" holds the server's own
// temporary, cache and state files.
bool NamesStorageInternals(std::string_view rel) {
  return rel == "." || rel == "+ostrel" || rel.starts_with("+ostrel/");
}

// rel cleaned as it lands below a root, when it never climbs above it.
// Stricter than ValidateRelativePath, which also lets through a path that
// climbs out and back in through the root's own name: without the storage's
// path there is no name to come back through.
std::optional<std::string> CleanBelowRoot(std::string_view rel) {
  // The system would read the path only up to a NUL byte.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  // Joining puts an absolute path below the root like any other.
  while (rel.starts_with('/')) rel.remove_prefix(1);
  std::string clean = filepath::Clean(rel);
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

// Staging repositories admitted to resolve, by storage name and cleaned
// relative path; shared with the release functions, which may outlive the
// locator.
class stagingRepositories {
 public:
  std::function<void()> Admit(std::shared_ptr<stagingRepositories> self, std::string storage_name,
                              std::string rel) {
    auto key = std::make_pair(std::move(storage_name), std::move(rel));
    {
      std::lock_guard lock(mu_);
      ++admitted_[key];
    }
    auto released = std::make_shared<std::once_flag>();
    return [self = std::move(self), key = std::move(key), released] {
      std::call_once(*released, [&] {
        std::lock_guard lock(self->mu_);
        if (auto it = self->admitted_.find(key); it != self->admitted_.end() && --it->second == 0) {
          self->admitted_.erase(it);
        }
      });
    };
  }

  bool Contains(const std::string& storage_name, const std::string& rel) const {
    std::lock_guard lock(mu_);
    return admitted_.contains({storage_name, rel});
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int> admitted_;
};

class configLocator final : public storages::Locator {
 public:
  explicit configLocator(std::vector<Storage> storages) : storages_(std::move(storages)) {}

  std::function<void()> AdmitStagingRepository(std::string_view storage_name,
                                               std::string_view relative_path) const override {
    return staging_->Admit(staging_, std::string(storage_name), filepath::Clean(relative_path));
  }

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

    if (cfg.SkipStorageExistenceCheck) {
      // Callers that skip the storage still go on to use the path, so the
      // checks that need no storage path stay.
      const auto clean = CleanBelowRoot(rel);
      if (!clean) return EscapesRoot(rel);
      return RefuseInternal(storage_name, rel, *clean);
    }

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

    auto clean = storages::ValidateRelativePath(*storage_path, rel);
    if (!clean) return structerr::NewInvalidArgument("%w", clean.error()).WithMetadata("relative_path", rel);
    if (Error err = RefuseInternal(storage_name, rel, *clean)) return err;

    const std::string repo_path = filepath::Join(*storage_path, rel);
    if (repo_path.empty()) return structerr::NewInvalidArgument("repository path is empty");

    if (cfg.SkipRepositoryExistenceCheck) return nullptr;

    if (Error err = storages::ValidateGitDirectory(repo_path)) {
      if (os::IsNotExist(err)) return storages::NewRepositoryNotFoundError(storage_name, rel);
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
  static Error EscapesRoot(const std::string& rel) {
    return structerr::NewInvalidArgument("%w", storages::ErrRelativePathEscapesRoot).WithMetadata("relative_path", rel);
  }

  // Refuses the storage root and its internal directory, the admitted
  // staging repositories aside; clean is rel cleaned below the root.
  Error RefuseInternal(const std::string& storage_name, const std::string& rel, const std::string& clean) const {
    if (!NamesStorageInternals(clean) || staging_->Contains(storage_name, clean)) return nullptr;
    return structerr::NewInvalidArgument("%w: relative path names the storage root or its internal directory",
                                         storages::ErrRepositoryNotValid)
        .WithMetadata("relative_path", rel);
  }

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
  const std::shared_ptr<stagingRepositories> staging_ = std::make_shared<stagingRepositories>();
};

}  // namespace

std::unique_ptr<storages::Locator> NewLocator(const Cfg& cfg) { return std::make_unique<configLocator>(cfg.storage); }

}  // namespace ostrel::config
