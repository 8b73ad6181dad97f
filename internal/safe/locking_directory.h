// LockingDirectory: an exclusive lock inside a directory, held as the file
// "<name>.lock" there. Lock fails at once with ErrFileAlreadyLocked while
// anybody else holds it; nothing waits. A lock still held when the object
// goes is released.
//
// Thread safety: one thread at a time.
#ifndef OSTREL_INTERNAL_SAFE_LOCKING_DIRECTORY_H_
#define OSTREL_INTERNAL_SAFE_LOCKING_DIRECTORY_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/safe/errors.h"

namespace ostrel::safe {

class LockingDirectory {
 public:
  ~LockingDirectory();
  LockingDirectory(const LockingDirectory&) = delete;
  LockingDirectory& operator=(const LockingDirectory&) = delete;

  // Takes the lock.
  Error Lock();
  // Releases the lock; a lock file somebody else removed counts as released.
  Error Unlock();

 private:
  enum class lockingDirectoryState : int { unlocked = 0, locked = 1 };

  friend Result<std::unique_ptr<LockingDirectory>> NewLockingDirectory(std::string_view path, std::string_view name);
  LockingDirectory(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
  std::string LockPath() const;

  const std::string path_;
  const std::string name_;
  lockingDirectoryState state_ = lockingDirectoryState::unlocked;
};

// An unlocked lock named name in the existing directory path; creates
// nothing.
Result<std::unique_ptr<LockingDirectory>> NewLockingDirectory(std::string_view path, std::string_view name);

}  // namespace ostrel::safe

#endif  // OSTREL_INTERNAL_SAFE_LOCKING_DIRECTORY_H_
