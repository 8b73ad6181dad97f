/*
 * Deletes what a reference migration leaves in a repository: certain entries at its top first,
 * then nearly everything inside "refs". The first failure ends the run, and a later call can carry
 * on, since entries already gone are skipped.
 */
#include "internal/git/housekeeping/housekeeping.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel::housekeeping {

Error CleanMVCCMigrationLeftovers(const std::string& repo_path) {
  std::vector<std::string> paths;
  for (const char* name : {"packed-refs", "reftable", "refs.mvcc-old"}) paths.push_back(filepath::Join(repo_path, name));
  // The staging directories are matched by name; a directory that cannot be
  // listed has no matches (its other failures show below).
  Result<std::vector<std::string>> names = os::ReadDirNames(repo_path);
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    if (name.starts_with("ref_migration.")) paths.push_back(filepath::Join(repo_path, name));
  }
  for (const std::string& path : paths) {
    struct stat st;
    // lstat looks at a link itself, so a dangling link counts as present instead of passing for a
    // missing path.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Errorf("stat %q: %w", path, SyscallError("lstat " + path, errno));
    }
    if (Error err = os::RemoveAll(path)) return Errorf("removing %q: %w", path, err);
  }

  const std::string refs = filepath::Join(repo_path, "refs");
  Result<std::vector<std::string>> entries = os::ReadDirNames(refs);
  // "refs" has to exist: unlike the listing above, a failure here is an error.
  if (!entries) return Errorf("reading refs: %w", entries.error());
  for (const std::string& name : *entries) {
    const std::string path = filepath::Join(refs, name);
    struct stat st;
    // Only a regular file named "heads" stays; a directory or link of that name is removed like
    // the rest.
    if (name == "heads" && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
    if (Error err = os::RemoveAll(path)) return Errorf("removing stale refs content: %w", err);
  }
  return nullptr;
}

}  // namespace ostrel::housekeeping
