#include "internal/helper/perm/perm.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel::perm {
namespace {

// Visits a path with its status (nullptr when it could not be read) and the
// failure to read the path's status or, for a directory, to list it.
using WalkFunc = std::function<Error(const std::string& path, const struct stat* info, const Error& err)>;

Error WalkFrom(const std::string& path, const struct stat& info, const WalkFunc& fn) {
  if (!S_ISDIR(info.st_mode)) return fn(path, &info, nullptr);
  // The directory is listed before it is visited, so the visitor learns
  // whether the listing failed.
  auto names = os::ReadDirNames(path);
  const Error visited = fn(path, &info, names ? Error() : names.error());
  if (!names || visited) return visited;
  for (const std::string& name : *names) {
    const std::string child = filepath::Join(path, name);
    struct stat child_info;
    // lstat: a link to a directory is a leaf, never a way out of the tree.
    if (::lstat(child.c_str(), &child_info) != 0) {
      if (Error err = fn(child, nullptr, SyscallError("lstat " + child, errno))) return err;
      continue;
    }
    if (Error err = WalkFrom(child, child_info, fn)) return err;
  }
  return nullptr;
}

// Walks the tree at root in lexical order, root first.
Error Walk(const std::string& root, const WalkFunc& fn) {
  struct stat info;
  if (::lstat(root.c_str(), &info) != 0) return fn(root, nullptr, SyscallError("lstat " + root, errno));
  return WalkFrom(root, info, fn);
}

bool IsPermissionError(const Error& err) {
  const auto* sys = As<SyscallError>(err);
  return sys != nullptr && (sys->errnum() == EACCES || sys->errnum() == EPERM);
}

}  // namespace

Error FixDirectoryPermissions(const Context&, std::string_view path) {
  std::set<std::string> retried;
  WalkFunc visit = [&](const std::string& p, const struct stat* info, const Error& listing) -> Error {
    if (info == nullptr || !S_ISDIR(info->st_mode)) return nullptr;
    if ((info->st_mode & S_IRWXU) == S_IRWXU) return nullptr;
    if (::chmod(p.c_str(), (info->st_mode & 07777) | S_IRWXU) != 0) return SyscallError("chmod " + p, errno);
    // A directory that could not be listed before can be now: walk it
    // again, once.
    if (IsPermissionError(listing) && retried.insert(p).second) return Walk(p, visit);
    return nullptr;
  };
  return Walk(std::string(path), visit);
}

}  // namespace ostrel::perm
