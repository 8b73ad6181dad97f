/*
 * Walks a storage by recursion: FindRepositories turns the storage name into its root directory
 * and starts Visit there at ".". Visit asks the locator about a path first and lists it only when
 * refused, which keeps the walk out of repositories. An error at any depth is handed straight up
 * and ends the walk.
 */
#include "internal/ostrel/storage/walk/walk.h"

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/structerr/structerr.h"

namespace ostrel::walk {

namespace {

// Keeps references and a view into the arguments of FindRepositories, so it must not outlive that
// call.
class Walker {
 public:
  Walker(const Context& ctx, const storages::Locator& locator, std::string_view storage_name, std::string root,
         const Action& action)
      : ctx_(ctx), locator_(locator), storage_name_(storage_name), root_(std::move(root)), action_(action) {}

  // Visits path, which lies at rel below the storage, and what lies below it.
  Error Visit(const std::string& path, const std::string& rel) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      const int errnum = errno;
      return errnum == ENOENT ? Error() : SyscallError("lstat " + path, errnum);
    }
    if (Error err = ctx_.Err()) return err;
    if (rel == "+ostrel") return Error();

    ::ostrel::Repository repo;
    repo.set_storage_name(std::string(storage_name_));
    repo.set_relative_path(rel);
    const storages::RepositoryMessage named(repo);
    if (!locator_.ValidateRepository(ctx_, &named)) {
      struct stat followed;
      // info may describe a symbolic link; the action is promised the directory behind it.
      if (::stat(path.c_str(), &followed) != 0) return SyscallError("stat " + path, errno);
      return action_(rel, followed);
    }

    // info comes from lstat, so a link to a directory stops here, which also rules out cycles.
    if (!S_ISDIR(info.st_mode)) return Error();
    auto names = os::ReadDirNames(path);
    if (!names) return os::IsNotExist(names.error()) ? Error() : names.error();  // vanished meanwhile
    for (const std::string& name : *names) {
      if (Error err = Visit(filepath::Join(path, name), rel == "." ? name : rel + "/" + name)) return err;
    }
    return Error();
  }

 private:
  const Context& ctx_;
  const storages::Locator& locator_;
  std::string_view storage_name_;
  const std::string root_;
  const Action& action_;
};

}  // namespace

Error FindRepositories(const Context& ctx, const storages::Locator& locator, std::string_view storage_name,
                       const Action& action) {
  auto root = locator.GetStorageByName(ctx, storage_name);
  if (!root) return structerr::NewNotFound("looking up storage: %w", root.error());
  Walker walker(ctx, locator, storage_name, *root, action);
  return walker.Visit(*root, ".");
}

}  // namespace ostrel::walk
