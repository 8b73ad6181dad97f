// File system operations with Go-like results: whole-file reads, sorted
// directory listings, and creation and removal of directory trees. Failures
// are SyscallErrors ("<op> <path>: <strerror>"), so callers can test the
// errno through As.
//
// Thread safety: stateless functions; concurrent calls on overlapping paths
// only race on the file system.
#ifndef OSTREL_INTERNAL_BASE_OS_H_
#define OSTREL_INTERNAL_BASE_OS_H_

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::os {

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// The names of the entries of dir, without "." and "..", in lexical order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Creates path and any missing parents with mode; an existing directory is
// no error, an existing non-directory is ENOTDIR.
Error MkdirAll(const std::string& path, mode_t mode);

// Removes path with everything below it; a missing path is no error. The
// walk goes by directory descriptors (openat with O_NOFOLLOW, unlinkat), so
// a directory swapped for a symbolic link while it runs is removed as a
// link and never followed out of the tree.
Error RemoveAll(const std::string& path);

// The directory for temporary files: $TMPDIR, or "/tmp" when it is unset or
// empty.
std::string TempDir();

// Creates a new directory with mode 0700 in dir (TempDir() when dir is
// empty), named after pattern with its last "*" replaced by a random decimal
// number (the number is appended when there is no "*"); returns its path.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);

// As MkdirTemp, but a new regular file with mode 0600, created exclusively
// and opened for reading and writing with close-on-exec: its descriptor,
// which the caller owns, and its path.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, std::string_view pattern);

// Whether err (or what it wraps) is a failed system call with ENOENT: the
// path does not exist.
bool IsNotExist(const Error& err);

// A file open for reading. Read failures are SyscallErrors naming the path.
class File final : public ReadCloser {
 public:
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  // Closes the file; ErrClosed when it was closed already.
  Error Close() override;
  const std::string& Name() const { return path_; }
  int fd() const { return fd_; }

 private:
  friend Result<std::unique_ptr<File>> Open(const std::string& path);
  friend std::unique_ptr<File> NewFile(int fd, std::string path);
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  const std::string path_;
};

// Opens path for reading (following symbolic links).
Result<std::unique_ptr<File>> Open(const std::string& path);

// A File over the open descriptor fd, which it owns from now on; path is
// the name its errors give.
std::unique_ptr<File> NewFile(int fd, std::string path);

}  // namespace ostrel::os

#endif  // OSTREL_INTERNAL_BASE_OS_H_
