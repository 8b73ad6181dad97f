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

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/structerr/structerr.h"
#include "log.pb.h"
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

// A message holding the six descriptors of repo.
::ostrel::Repository ToMessage(const Repository& repo);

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
//
// No repository a request names may resolve to a storage's root or into
// its internal directory "+ostrel". The server's own staging repositories
// (directories it builds a repository in under "+ostrel/tmp") must resolve
// all the same: AdmitStagingRepository lets one resolve while it is in use.
class Locator {
 public:
  virtual ~Locator() = default;

  // Lets the staging repository at relative_path (as tempdir names it) of
  // the storage resolve until the returned function runs; running that
  // function more than once is harmless. Safe to call from any thread.
  virtual std::function<void()> AdmitStagingRepository(std::string_view storage_name,
                                                       std::string_view relative_path) const = 0;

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
// ErrRelativePathEscapesRoot otherwise, and for a path with a NUL byte
// (the system would read only what comes before it). An absolute relative
// path lands below the root like any other.
Result<std::string> ValidateRelativePath(std::string_view root, std::string_view relative_path);

// The form of relative_path under which per-repository locks, limits and
// caches know a repository, so that every spelling the locator resolves to
// one directory below a storage meets the same lock: leading slashes
// dropped and the rest cleaned ("a//b.git", "a/./b.git", "x/../a/b.git" and
// "/a/b.git" all give "a/b.git"). A path that climbs above the storage, or
// holds a NUL byte, names no repository below it: it keeps its cleaned (or,
// with NUL, its raw) text, which no valid path's key equals. Empty stays
// empty.
std::string RelativePathKey(std::string_view relative_path);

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

// Whether a and b name the same repository: equal storage names and equal
// relative paths, byte for byte.
bool RepoPathEqual(const Repository& a, const Repository& b);

// The name prefix of the object quarantine directories of repo:
// "quarantine-" and the first 8 bytes of the SHA-1 of its relative path in
// hexadecimal, then "-". A null repo counts as an all-zero digest.
std::string QuarantineDirectoryPrefix(const Repository* repo);

// Path classes. Repositories the router places lie under "@cluster/"; its
// object pools under "@cluster/pools/<2 hex>/<2 hex>/<decimal ID>"; the web
// application's pools under "@pools/<ab>/<cd>/<abcd...: 64 hex>.git". The
// pool patterns are anchored at the end of the path only.
bool IsKestraneRepository(const Repository& repo);
bool IsKestranePoolRepository(const Repository& repo);
bool IsWendexPoolRepository(const Repository& repo);
bool IsPoolRepository(const Repository& repo);

// A log sequence number of a storage transaction.
struct LSN {
  uint64_t value = 0;

  // Base 36 in lower case, left-padded with "0" to 13 characters (the width
  // of the largest value).
  std::string String() const;
  ::ostrel::LSN ToProto() const;

  friend auto operator<=>(const LSN&, const LSN&) = default;
};

// Logs "transaction committed" at info level with the fields
// "transaction.commit_lsn" (its 13-character form) and
// "transaction.description", with ctx's fields.
void LogTransactionCommit(const Context& ctx, const log::Logger& logger, LSN lsn, std::string_view description);

// Whether writers must flush what they write to stable storage. Only a
// storage transaction in the context would make its files durable itself,
// and this server has none, so the answer is always yes.
bool NeedsSync(const Context& ctx);

}  // namespace ostrel::storages

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_STORAGE_H_
