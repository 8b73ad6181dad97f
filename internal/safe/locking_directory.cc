/*
 * Builds a lock from the exclusive creation and later removal of one file, with an in-memory state
 * that records whether this object made that file. The factory checks that the directory exists
 * and hands out an unlocked object. Lock and Unlock then alternate, each refusing the wrong state,
 * and the destructor unlocks if needed.
 */
#include "internal/safe/locking_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/io.h"

namespace ostrel::safe {

Result<std::unique_ptr<LockingDirectory>> NewLockingDirectory(std::string_view path, std::string_view name) {
  const std::string dir(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(Errorf("creating new locking directory: %w", SyscallError("stat " + dir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(NewError("not a directory"));
  return std::unique_ptr<LockingDirectory>(new LockingDirectory(dir, std::string(name)));
}

LockingDirectory::~LockingDirectory() {
  if (state_ == lockingDirectoryState::locked) (void)Unlock();
}

std::string LockingDirectory::LockPath() const { return filepath::Join(path_, name_ + ".lock"); }

Error LockingDirectory::Lock() {
  if (state_ != lockingDirectoryState::unlocked) return NewError("locking directory not lockable");
  const std::string lock_path = LockPath();
  // O_EXCL with O_CREAT makes the existence check and the creation one atomic step, so two callers
  // cannot both succeed: the later one gets EEXIST.
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
  if (fd < 0) {
    if (errno == EEXIST) return ErrFileAlreadyLocked;
    return Errorf("creating lock file: %w", SyscallError("open " + lock_path, errno));
  }
  ::close(fd);
  state_ = lockingDirectoryState::locked;
  return nullptr;
}

Error LockingDirectory::Unlock() {
  if (state_ != lockingDirectoryState::locked) return NewError("locking directory not locked");
  // The state changes only after this succeeds, so a failed removal leaves the object locked and
  // Unlock can be tried again.
  if (::unlink(LockPath().c_str()) != 0 && errno != ENOENT) {
    return Errorf("unlocking directory: %w", SyscallError("remove " + LockPath(), errno));
  }
  state_ = lockingDirectoryState::unlocked;
  return nullptr;
}

}  // namespace ostrel::safe
