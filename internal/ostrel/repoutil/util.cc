#include "internal/ostrel/repoutil/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "internal/base/os.h"

namespace ostrel::repoutil {
namespace {

// Gives the owner full access to the directory dirfd refers to and to every
// directory below it; never follows a symbolic link. Takes dirfd.
void grantOwnerAccessBelow(int dirfd) {
  struct stat st;
  if (::fstat(dirfd, &st) == 0 && (st.st_mode & 0700) != 0700) (void)::fchmod(dirfd, (st.st_mode & 07777) | 0700);
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    ::close(dirfd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) grantOwnerAccessBelow(child);
  }
  ::closedir(dir);
}

}  // namespace

void grantOwnerAccess(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) (void)::fchmod(fd, (st.st_mode & 07777) | 0700);
  ::close(fd);
}

Error removeOwnTree(const std::string& path) {
  // A directory the owner cannot open gets its access first.
  grantOwnerAccess(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) grantOwnerAccessBelow(fd);
  return os::RemoveAll(path);
}

}  // namespace ostrel::repoutil
