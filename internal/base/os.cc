#include "internal/base/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/base/filepath.h"
#include "internal/base/io.h"

namespace ostrel::os {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SyscallError("open " + path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(SyscallError("read " + path, err));
    }
  }
  ::close(fd);
  return out;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(SyscallError("open " + dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(SyscallError("readdirent " + dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return SyscallError("mkdir " + path, ENOTDIR);
  }
  const std::string parent = filepath::Dir(path);
  if (parent != path) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return SyscallError("mkdir " + path, errno);
  return nullptr;
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return SyscallError("remove " + path, ec.value());
  return nullptr;
}

}  // namespace ostrel::os
