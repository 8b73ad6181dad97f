/*
 * Checks relative paths and Git directories, and derives from a repository's names its lock key,
 * quarantine prefix and path class. ValidateRelativePath and RelativePathKey treat a path alike,
 * dropping leading slashes before cleaning it, and have to change together: a spelling that one
 * accepts and the other keys differently would give one repository two locks. Paths are compared
 * as text; only ValidateGitDirectory asks the file system. Nothing is kept between calls but two
 * compiled patterns, built on first use.
 */
#include "internal/ostrel/storage/storage.h"

#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/ostrel/storage/metadata.h"

namespace ostrel::storages {

ValidateRepositoryOption WithSkipStorageExistenceCheck() {
  return [](ValidateRepositoryConfig& cfg) { cfg.SkipStorageExistenceCheck = true; };
}

ValidateRepositoryOption WithSkipRepositoryExistenceCheck() {
  return [](ValidateRepositoryConfig& cfg) { cfg.SkipRepositoryExistenceCheck = true; };
}

GetRepoPathOption WithRepositoryVerificationSkipped() {
  return [](GetRepoPathConfig& cfg) { cfg.SkipRepositoryVerification = true; };
}

// Wrapping with %w keeps ErrStorageNotFound recognisable to Is, while the outer error adds the
// code and the metadata.
structerr::Error NewStorageNotFoundError(std::string_view storage_name) {
  return structerr::NewInvalidArgument("%w", ErrStorageNotFound).WithMetadata("storage_name", storage_name);
}

structerr::Error NewRepositoryNotFoundError(std::string_view storage_name, std::string_view relative_path) {
  return structerr::NewNotFound("%w", ErrRepositoryNotFound)
      .WithMetadata("storage_name", storage_name)
      .WithMetadata("relative_path", relative_path);
}

// The root itself is accepted and returned as ".", for "" and "/" too, so a caller that needs a
// repository below the root must refuse that result.
Result<std::string> ValidateRelativePath(std::string_view root, std::string_view relative_path) {
  // The system reads a path only up to a NUL byte, which may leave far less
  // than what was checked here ("a/..\0/b" is the root itself).
  if (relative_path.find('\0') != std::string_view::npos) return std::unexpected(ErrRelativePathEscapesRoot);
  // A path that climbs out and comes back in through the root's own name
  // ("../storage/a.git") would resolve to a repository under a name that no
  // per-repository key (RelativePathKey) can tie to it, so one repository
  // could be reached past its locks. No request needs that form.
  std::string_view below = relative_path;
  while (below.starts_with('/')) below.remove_prefix(1);
  // Cleaning gathers any climb at the front: "a/../../b" becomes "../b" and is refused, while a
  // directory named "..a" passes.
  if (const std::string clean = filepath::Clean(below); clean == ".." || clean.starts_with("../")) {
    return std::unexpected(ErrRelativePathEscapesRoot);
  }
  // Join cleans its result, so root must be clean as well: with root "/srv/storage/" the path
  // "a.git" gives "/srv/storage/a.git", whose character at root.size() is "a" and not "/", and it
  // is refused.
  const std::string joined = filepath::Join(root, relative_path);
  // Textual on purpose: the root is the storage path as configured, and a
  // sibling such as "/srv/storage2" must not pass for "/srv/storage".
  const bool inside = joined == root || (joined.size() > root.size() && joined.starts_with(root) &&
                                         joined[root.size()] == '/');
  if (!inside) return std::unexpected(ErrRelativePathEscapesRoot);
  return filepath::Rel(root, joined);
}

std::string RelativePathKey(std::string_view relative_path) {
  // Clean turns an empty path into ".", the key of the storage root, so empty text is returned
  // before that.
  if (relative_path.empty() || relative_path.find('\0') != std::string_view::npos) return std::string(relative_path);
  std::string_view below = relative_path;
  while (below.starts_with('/')) below.remove_prefix(1);
  std::string clean = filepath::Clean(below);
  // Cleaned with its leading slashes this time: "/../x" gives "/x", which differs from "x", the
  // key of the valid path.
  if (clean == ".." || clean.starts_with("../")) return filepath::Clean(relative_path);
  return clean;
}

// The first missing entry in the order "objects", "refs", "HEAD" decides the error. Presence is
// what counts; the kind of each entry is not looked at.
Error ValidateGitDirectory(std::string_view dir) {
  const std::string path(dir);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat: %w", SyscallError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return NewError("not a directory");
  for (const char* entry : {"objects", "refs", "HEAD"}) {
    const std::string entry_path = filepath::Join(path, entry);
    if (::stat(entry_path.c_str(), &st) == 0) continue;
    // Saved at once, because building the error texts below may change errno.
    const int err = errno;
    // Only ENOENT shows that the entry is missing. Another failure, such as EACCES, leaves that
    // open and is reported as a failed lookup.
    if (err == ENOENT) return InvalidGitDirectoryError(entry);
    return Errorf("stat %q: %w", entry, SyscallError("stat " + entry_path, err));
  }
  return nullptr;
}

::ostrel::Repository ToMessage(const Repository& repo) {
  ::ostrel::Repository msg;
  msg.set_storage_name(repo.GetStorageName());
  msg.set_relative_path(repo.GetRelativePath());
  msg.set_git_object_directory(repo.GetGitObjectDirectory());
  for (const std::string& dir : repo.GetGitAlternateObjectDirectories()) msg.add_git_alternate_object_directories(dir);
  msg.set_wx_repository(repo.GetWxRepository());
  msg.set_wx_project_path(repo.GetWxProjectPath());
  return msg;
}

// Spellings are not unified here: "a//b.git" and "a/b.git" differ, though RelativePathKey gives
// both the same key.
bool RepoPathEqual(const Repository& a, const Repository& b) {
  return a.GetStorageName() == b.GetStorageName() && a.GetRelativePath() == b.GetRelativePath();
}

// The storage name is not hashed, so equal relative paths in two storages share a prefix. The
// result has 28 characters, 16 of them hexadecimal digits.
std::string QuarantineDirectoryPrefix(const Repository* repo) {
  unsigned char digest[SHA_DIGEST_LENGTH] = {};
  if (repo != nullptr) {
    const std::string rel = repo->GetRelativePath();
    SHA1(reinterpret_cast<const unsigned char*>(rel.data()), rel.size(), digest);
  }
  // The length is given explicitly because a digest may contain zero bytes, at which a plain C
  // string would end.
  return Sprintf("quarantine-%x-", std::string(reinterpret_cast<const char*>(digest), 8));
}

bool IsKestraneRepository(const Repository& repo) {
  return repo.GetRelativePath().starts_with(std::string(KestraneRootPathPrefix) + "/");
}

bool IsKestranePoolRepository(const Repository& repo) {
  // Allocated once and never deleted, so it stays usable while the program exits.
  static const RE2* re = new RE2(std::string(KestraneRootPathPrefix) + "/pools/[0-9a-f]{2}/[0-9a-f]{2}/[0-9]+$");
  return RE2::PartialMatch(repo.GetRelativePath(), *re);
}

bool IsWendexPoolRepository(const Repository& repo) {
  static const RE2* re = new RE2(R"(@pools/([0-9a-f]{2})/([0-9a-f]{2})/([0-9a-f]{64})\.git$)");
  std::string first, second, name;
  if (!RE2::PartialMatch(repo.GetRelativePath(), *re, &first, &second, &name)) return false;
  // RE2 has no back-references, so the link between directories and name is checked here: under
  // "@pools/ab/cd/" the name must begin with "abcd".
  return name.starts_with(first + second);
}

bool IsPoolRepository(const Repository& repo) { return IsWendexPoolRepository(repo) || IsKestranePoolRepository(repo); }

std::string LSN::String() const {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(13, '0');
  uint64_t v = value;
  // Digits are filled in from the right: 37 gives "1", then "1", after eleven zeros. Thirteen
  // places are enough because 36^13 exceeds 2^64, so i cannot pass the front. The fixed width
  // makes text order equal numeric order.
  for (size_t i = out.size(); v != 0; v /= 36) out[--i] = kDigits[v % 36];
  return out;
}

::ostrel::LSN LSN::ToProto() const {
  ::ostrel::LSN msg;
  msg.set_value(value);
  return msg;
}

void LogTransactionCommit(const Context& ctx, const log::Logger& logger, LSN lsn, std::string_view description) {
  logger
      .WithFields({{"transaction.commit_lsn", lsn.String()}, {"transaction.description", std::string(description)}})
      .InfoContext(ctx, "transaction committed");
}

bool NeedsSync(const Context&) { return true; }

}  // namespace ostrel::storages
