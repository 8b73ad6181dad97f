// The vocabulary in which the server talks about repositories on disk: the
// `Repository` interface of anything that names a repository, the `Locator`
// interface that turns such names into directories, the errors for missing
// storages and repositories, the rule that keeps a relative path inside its
// storage, and the check that a directory is a Git repository.
//
// File-system failures are `SyscallError` values (internal/base/io.h), so a
// missing path stays recognisable through any wrapping by its errno ENOENT.
//
// Thread safety: everything here is a pure function of its arguments (apart
// from the file-system lookups of ValidateGitDirectory) or an immutable
// value; Locator implementations are safe for concurrent use.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_STORAGE_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_STORAGE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/structerr/structerr.h"
#include "shared.pb.h"

namespace ostrel::storages {

// Anything that names a repository: the protocol message (through
// RepositoryMessage) and local repository handles. Each accessor returns the
// field's value, empty when unset.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual std::string GetStorageName() const = 0;
  virtual std::string GetRelativePath() const = 0;
  virtual std::string GetGitObjectDirectory() const = 0;
  virtual std::vector<std::string> GetGitAlternateObjectDirectories() const = 0;
  virtual std::string GetWxRepository() const = 0;
  virtual std::string GetWxProjectPath() const = 0;
};

// The protocol message `Repository` seen through the interface. It refers
// to the message, which must outlive it.
class RepositoryMessage final : public Repository {
 public:
  explicit RepositoryMessage(const ::ostrel::Repository& msg) : msg_(msg) {}
  std::string GetStorageName() const override { return msg_.storage_name(); }
  std::string GetRelativePath() const override { return msg_.relative_path(); }
  std::string GetGitObjectDirectory() const override { return msg_.git_object_directory(); }
  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return {msg_.git_alternate_object_directories().begin(), msg_.git_alternate_object_directories().end()};
  }
  std::string GetWxRepository() const override { return msg_.wx_repository(); }
  std::string GetWxProjectPath() const override { return msg_.wx_project_path(); }

 private:
  const ::ostrel::Repository& msg_;
};

// Options of Locator::ValidateRepository, applied in order to a record whose
// flags start false.
struct ValidateRepositoryConfig {
  // Stop successfully once the repository is known to be named.
  bool SkipStorageExistenceCheck = false;
  // Stop successfully once the relative path has passed, without looking at
  // the repository directory.
  bool SkipRepositoryExistenceCheck = false;
};
using ValidateRepositoryOption = std::function<void(ValidateRepositoryConfig&)>;
ValidateRepositoryOption WithSkipStorageExistenceCheck();
ValidateRepositoryOption WithSkipRepositoryExistenceCheck();

// Options of Locator::GetRepoPath.
struct GetRepoPathConfig {
  // Only require the path to lie inside an existing storage directory.
  bool SkipRepositoryVerification = false;
};
using GetRepoPathOption = std::function<void(GetRepoPathConfig&)>;
GetRepoPathOption WithRepositoryVerificationSkipped();

// Turns storage names and repositories into directories. Every error it
// makes is a structured error whose code is what RPC clients see.
class Locator {
 public:
  virtual ~Locator() = default;

  // The storage's "+ostrel/cache" directory (not created).
  virtual Result<std::string> CacheDir(std::string_view storage_name) const = 0;
  // The directory of a validated repository; a null repo is an error.
  virtual Result<std::string> GetRepoPath(const Context& ctx, const Repository* repo,
                                          const std::vector<GetRepoPathOption>& opts = {}) const = 0;
  // The storage's path exactly as configured.
  virtual Result<std::string> GetStorageByName(const Context& ctx, std::string_view storage_name) const = 0;
  // The storage's "+ostrel/state" directory (not created).
  virtual Result<std::string> StateDir(std::string_view storage_name) const = 0;
  // The storage's "+ostrel/tmp" directory (not created).
  virtual Result<std::string> TempDir(std::string_view storage_name) const = 0;
  // No error when repo may be used; a null repo is an error.
  virtual Error ValidateRepository(const Context& ctx, const Repository* repo,
                                   const std::vector<ValidateRepositoryOption>& opts = {}) const = 0;
};

inline const Error ErrRepositoryNotSet = NewError("repository not set");
inline const Error ErrRepositoryPathNotSet = NewError("repository path not set");
inline const Error ErrStorageNotSet = NewError("storage name not set");
inline const Error ErrStorageNotFound = NewError("storage name not found");
inline const Error ErrRepositoryNotFound = NewError("repository not found");
inline const Error ErrRepositoryNotValid = NewError("repository not valid");
inline const Error ErrRelativePathEscapesRoot = NewError("relative path escapes root directory");

// InvalidArgument "storage name not found" with the metadata "storage_name".
structerr::Error NewStorageNotFoundError(std::string_view storage_name);
// NotFound "repository not found" with "storage_name" and "relative_path".
structerr::Error NewRepositoryNotFoundError(std::string_view storage_name, std::string_view relative_path);

// The relative path cleaned, "." for the root itself, when root joined with
// it stays at or below root (compared textually, so pass a clean root);
// ErrRelativePathEscapesRoot otherwise. An absolute relative path lands
// below the root like any other.
Result<std::string> ValidateRelativePath(std::string_view root, std::string_view relative_path);

// Whether dir is a directory holding "objects", "refs" and "HEAD"
// (symbolic links followed); see InvalidGitDirectoryError.
Error ValidateGitDirectory(std::string_view dir);

// A directory that lacks one of the entries a Git directory needs.
class InvalidGitDirectoryError final : public ErrorNode {
 public:
  explicit InvalidGitDirectoryError(std::string missing_entry) : MissingEntry(std::move(missing_entry)) {}
  std::string Message() const override { return "invalid git directory"; }
  std::string TypeName() const override { return "storage.InvalidGitDirectoryError"; }

  // "objects", "refs" or "HEAD".
  std::string MissingEntry;
};

// Whether writers must flush what they write to stable storage. Only a
// storage transaction in the context would make its files durable itself,
// and this server has none, so the answer is always yes.
bool NeedsSync(const Context& ctx);

}  // namespace ostrel::storages

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_STORAGE_H_
