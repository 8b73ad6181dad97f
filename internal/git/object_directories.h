// The object directories of a repository: its own and those it borrows
// through Git's alternates file, followed recursively but never outside the
// storage root; and the pack files of one object directory.
//
// Thread safety: stateless functions.
#ifndef OSTREL_INTERNAL_GIT_OBJECT_DIRECTORIES_H_
#define OSTREL_INTERNAL_GIT_OBJECT_DIRECTORIES_H_

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/log/logger.h"

namespace ostrel::git {

// The repository's object directory ("objects" inside repo_path) followed by
// the directories its "info/alternates" lists, each followed by its own
// alternates (depth first, in file order; each directory once, where it is
// first reached). Relative entries
// are taken relative to the directory whose file lists them; every entry is
// cleaned lexically and must lie inside storage_root, else the walk fails
// with `alternateOutsideStorageError`. A chain is followed five alternates
// deep; deeper ones, and object directories that do not exist, are skipped
// with a warning. Both paths must be absolute.
Result<std::vector<std::string>> ObjectDirectories(const Context& ctx, const log::Logger& logger,
                                                   const std::string& storage_root, const std::string& repo_path);

// ObjectDirectories without the repository's own object directory; empty
// when that directory is missing.
Result<std::vector<std::string>> AlternateObjectDirectories(const Context& ctx, const log::Logger& logger,
                                                            const std::string& storage_root,
                                                            const std::string& repo_path);

// AlternateObjectDirectories for code that must see every object Git would
// be asked for: an alternate that does not exist fails with its stat error
// (a SyscallError with ENOENT) instead of being left out.
Result<std::vector<std::string>> ExistingAlternateObjectDirectories(const Context& ctx, const log::Logger& logger,
                                                                    const std::string& storage_root,
                                                                    const std::string& repo_path);

// The paths of the pack files ("pack-<40 or 64 lower-case hex digits>.pack")
// in the "pack" directory of object_dir, in name order. A missing pack
// directory is an error.
Result<std::vector<std::string>> ListPackfiles(const std::string& object_dir);

// An alternate that lies outside the storage root.
class alternateOutsideStorageError final : public ErrorNode {
 public:
  explicit alternateOutsideStorageError(std::string path) : path_(std::move(path)) {}
  std::string Message() const override { return Sprintf("alternate %q is outside the storage root", path_); }
  std::string TypeName() const override { return "git.alternateOutsideStorageError"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_OBJECT_DIRECTORIES_H_
