/*
 * Deletes stale worktree directories below two fixed parents of a repository. CleanupWorktrees
 * computes one age threshold and passes it to cleanWorktreeDir for each parent in turn, returning
 * at the first error. The helper looks only at direct children and judges each by its own
 * modification time, then deletes it with everything inside.
 */
#include "internal/git/housekeeping/worktrees.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/structerr/structerr.h"

namespace ostrel::housekeeping {

namespace {

constexpr std::chrono::hours kWorktreeMaxAge(6);

// Removes the directories directly below dir modified before threshold.
Error cleanWorktreeDir(const std::string& dir, std::chrono::system_clock::time_point threshold) {
  Result<std::vector<std::string>> names = os::ReadDirNames(dir);
  if (!names) {
    // A repository that never had worktrees lacks this directory, which counts as success.
    if (os::IsNotExist(names.error())) return Error();
    return names.error();
  }
  for (const std::string& name : *names) {
    const std::string path = filepath::Join(dir, name);
    struct stat st {};
    // Examines the entry itself, so a link to a directory is not taken for one. An entry that
    // vanished since the listing is skipped.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Errorf("statting worktree: %w", Error(SyscallError("lstat " + path, errno)));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // Keeps the nanoseconds, so the comparison is not rounded to whole seconds.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Strict comparison: an entry exactly at the threshold stays.
    if (!(modified < threshold)) continue;
    if (Error err = os::RemoveAll(path)) return Errorf("worktree remove dir: %w", err);
  }
  return Error();
}

}  // namespace

Error CleanupWorktrees(const Context& ctx, localrepo::Repo& repo) {
  Result<std::string> path = repo.Path(ctx);
  if (!path) return path.error();
  const auto threshold = std::chrono::system_clock::now() - kWorktreeMaxAge;

  if (Error err = cleanWorktreeDir(filepath::Join(*path, "wendex-worktree"), threshold)) {
    return structerr::NewInternal("cleanStaleWorktrees: %w", err);
  }
  if (Error err = cleanWorktreeDir(filepath::Join(*path, "worktrees"), threshold)) {
    return structerr::NewInternal("cleanDisconnectedWorktrees: %w", err);
  }
  return Error();
}

}  // namespace ostrel::housekeeping
