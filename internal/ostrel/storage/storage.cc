#include "internal/ostrel/storage/storage.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/io.h"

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

structerr::Error NewStorageNotFoundError(std::string_view storage_name) {
  return structerr::NewInvalidArgument("%w", ErrStorageNotFound).WithMetadata("storage_name", storage_name);
}

structerr::Error NewRepositoryNotFoundError(std::string_view storage_name, std::string_view relative_path) {
  return structerr::NewNotFound("%w", ErrRepositoryNotFound)
      .WithMetadata("storage_name", storage_name)
      .WithMetadata("relative_path", relative_path);
}

Result<std::string> ValidateRelativePath(std::string_view root, std::string_view relative_path) {
  const std::string joined = filepath::Join(root, relative_path);
  // Textual on purpose: the root is the storage path as configured, and a
  // sibling such as "/srv/storage2" must not pass for "/srv/storage".
  const bool inside = joined == root || (joined.size() > root.size() && joined.starts_with(root) &&
                                         joined[root.size()] == '/');
  if (!inside) return std::unexpected(ErrRelativePathEscapesRoot);
  return filepath::Rel(root, joined);
}

Error ValidateGitDirectory(std::string_view dir) {
  const std::string path(dir);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat: %w", SyscallError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return NewError("not a directory");
  for (const char* entry : {"objects", "refs", "HEAD"}) {
    const std::string entry_path = filepath::Join(path, entry);
    if (::stat(entry_path.c_str(), &st) == 0) continue;
    const int err = errno;
    if (err == ENOENT) return InvalidGitDirectoryError(entry);
    return Errorf("stat %q: %w", entry, SyscallError("stat " + entry_path, err));
  }
  return nullptr;
}

bool NeedsSync(const Context&) { return true; }

}  // namespace ostrel::storages
