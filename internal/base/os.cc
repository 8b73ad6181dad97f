/*
 * Wraps file system calls so that failures come back as Error values naming the operation and the
 * path. Some functions work on whole paths, while File holds an open descriptor for reading piece
 * by piece. MkdirTemp and CreateTemp share createUnique, which retries with random names. Those
 * two signal failure with an empty Error and leave the cause in errno, so nothing that may change
 * errno can come between their system call and the check in createUnique.
 */
#include "internal/base/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/io.h"

namespace ostrel::os {

// Reads until read returns 0 instead of asking for the size first, so files that report no size,
// such as those in /proc, are read whole.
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
      // Kept because close may overwrite errno.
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
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call, as the loop body may have set it.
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

// Recurses upwards until it meets an existing directory, then creates on the way back: for /a/b/c
// with only /a present, /a ends the recursion and b and c follow.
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
  // EEXIST is accepted because another process may have created the directory since the stat.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return SyscallError("mkdir " + path, errno);
  return nullptr;
}

// A path that does not exist is no error: remove_all then simply removes nothing.
Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return SyscallError("remove " + path, ec.value());
  return nullptr;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

namespace {

// Calls create with fresh names made from pattern until one is not taken;
// the bound only stops a directory that refuses every name from spinning.
template <typename T, typename Create>
Result<T> createUnique(const std::string& dir, std::string_view pattern, std::string_view op, Create create) {
  const std::string parent = dir.empty() ? TempDir() : dir;
  std::string_view prefix = pattern, suffix;
  // The number replaces the last star, or goes at the end without one: "log-*.txt" may give
  // "log-123.txt", and "log-" may give "log-123".
  if (const size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  for (int attempt = 0;; ++attempt) {
    std::string path = filepath::Join(parent, std::string(prefix) + std::to_string(::arc4random()) + std::string(suffix));
    Result<T> made = create(path);
    if (made) return made;
    // Only a taken name is worth another try. attempt starts at 0, so at most 10001 names are
    // tried.
    if (errno != EEXIST || attempt >= 10000) return std::unexpected(SyscallError(std::string(op) + " " + path, errno));
  }
}

}  // namespace

Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  return createUnique<std::string>(dir, pattern, "mkdir", [](const std::string& path) -> Result<std::string> {
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(Error());
    return path;
  });
}

Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, std::string_view pattern) {
  using Made = std::pair<int, std::string>;
  return createUnique<Made>(dir, pattern, "open", [](const std::string& path) -> Result<Made> {
    // O_EXCL refuses a name that exists, even as a symbolic link, which is what drives the retry.
    // The caller owns the returned descriptor and must close it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error());
    return Made{fd, path};
  });
}

bool IsNotExist(const Error& err) {
  const auto* sys = As<SyscallError>(err);
  return sys != nullptr && sys->errnum() == ENOENT;
}

// The File takes over fd and closes it when destroyed.
std::unique_ptr<File> NewFile(int fd, std::string path) {
  return std::unique_ptr<File>(new File(fd, std::move(path)));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The end of the file comes back as ErrEOF, not as a count of 0. Pass a non-empty buf, since a
// read of zero bytes also returns 0.
Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return std::unexpected(ErrClosed);
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ErrEOF);
    if (errno != EINTR) return std::unexpected(SyscallError("read " + path_, errno));
  }
}

Error File::Close() {
  if (fd_ < 0) return ErrClosed;
  // Cleared before closing, so that neither a second Close nor the destructor closes the number
  // again, even after an error. EINTR counts as success because Linux has already released the
  // descriptor by then.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return SyscallError("close " + path_, errno);
  return nullptr;
}

Result<std::unique_ptr<File>> Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SyscallError("open " + path, errno));
  return std::unique_ptr<File>(new File(fd, path));
}

}  // namespace ostrel::os
