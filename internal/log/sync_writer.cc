/*
 * Serializes writes and syncs of one output behind a mutex, and flushes a file descriptor to disk
 * where that applies.
 */
#include "internal/log/sync_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::log {

Error SyncWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return out_->Write(data);
}

Error SyncWriter::Sync() {
  std::lock_guard lock(mu_);
  // The cast gives null for a writer without a descriptor.
  if (auto* fd = dynamic_cast<FdWriter*>(out_.get())) return SyncFd(fd->fd());
  return Error();
}

Error SyncFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SyscallError("fstat", errno);
  if (!S_ISREG(st.st_mode)) return Error();
  if (::fsync(fd) != 0) {
    // Copied at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == EINVAL || err == ENOTSUP || err == EBADF) return Error();
    return SyscallError("fsync", err);
  }
  return Error();
}

}  // namespace ostrel::log
