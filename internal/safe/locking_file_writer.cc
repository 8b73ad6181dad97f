/*
 * Replaces a file through a separate new version, guarded by a lock file and by comparing the
 * target's metadata. Creation takes a snapshot of the target and opens the new version, seeded
 * from the target on request; data collects there until Lock. Lock and Commit each compare the
 * target with the snapshot, and Commit puts the new version in place before it removes the lock
 * file. The state goes from unlocked to locked to done, and Close can end it from either of the
 * first two.
 */
#include "internal/safe/locking_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::safe {
namespace {

// Creates the lock file exclusively; only its existence matters.
Error CreateLockFile(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
  if (fd < 0) {
    if (errno == EEXIST) return ErrFileAlreadyLocked;
    return Errorf("creating lock file: %w", SyscallError("open " + lock_path, errno));
  }
  ::close(fd);
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<LockingFileWriter>> NewLockingFileWriter(std::string_view path,
                                                                LockingFileWriterOptions opts) {
  const std::string target(path);
  const int target_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (target_fd < 0 && errno != ENOENT) {
    return std::unexpected(Errorf("opening target file: %w", SyscallError("open " + target, errno)));
  }
  // Closes the descriptor on every return path below; a missing target leaves -1 here, which is
  // skipped.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } close_target{target_fd};

  // Taking the snapshot with fstat ties it to the very file that seeding reads, even if the path
  // is replaced meanwhile. It stays empty when the target did not exist.
  std::optional<LockingFileWriter::FileInfo> fi;
  if (target_fd >= 0) {
    struct stat st;
    if (::fstat(target_fd, &st) != 0) {
      return std::unexpected(Errorf("statting target file: %w", SyscallError("stat " + target, errno)));
    }
    fi = LockingFileWriter::FileInfo{st.st_size, st.st_mtim, st.st_mode};
  }

  auto writer = NewFileWriter(target, FileWriterOptions{.Mode = opts.Mode});
  if (!writer) return std::unexpected(Errorf("creating file writer: %w", writer.error()));

  if (target_fd >= 0 && opts.SeedFromTarget) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(target_fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        // A read interrupted by a signal before it delivered data is repeated, not reported.
        if (errno == EINTR) continue;
        return std::unexpected(Errorf("seeding file writer: %w", SyscallError("read " + target, errno)));
      }
      if (Error err = (*writer)->Write(std::string_view(buf, static_cast<size_t>(n)))) {
        return std::unexpected(Errorf("seeding file writer: %w", err));
      }
    }
  }
  return std::unique_ptr<LockingFileWriter>(new LockingFileWriter(target, std::move(*writer), fi));
}

LockingFileWriter::~LockingFileWriter() {
  if (state_ != lockingFileWriterState::done) (void)Close();
}

Error LockingFileWriter::Write(std::string_view data) {
  if (state_ != lockingFileWriterState::unlocked) return NewError("file writer not accepting writes");
  return writer_->Write(data);
}

Error LockingFileWriter::CheckConcurrentModification() const {
  struct stat st;
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Errorf("statting path: %w", SyscallError("stat " + path_, errno));
  // Without a snapshot the target was missing at creation, so its mere existence is the change.
  // This return also guards the uses of fi_ below.
  if (!fi_) return exists ? NewError("file concurrently created") : nullptr;
  if (!exists) return NewError("file concurrently deleted");
  // A directory's size and modification time follow the entries created and
  // removed in it (by Git working in a repository, say), which says nothing
  // about the directory itself: only its type and permissions count.
  if (S_ISDIR(fi_->mode) && st.st_mode == fi_->mode) return nullptr;
  if (st.st_size != fi_->size || st.st_mtim.tv_sec != fi_->mtime.tv_sec ||
      st.st_mtim.tv_nsec != fi_->mtime.tv_nsec || st.st_mode != fi_->mode) {
    return NewError("file concurrently modified");
  }
  return nullptr;
}

Error LockingFileWriter::Lock() {
  if (state_ != lockingFileWriterState::unlocked) return NewError("file writer not lockable");
  // Comparing before the lock file is made means that a refused Lock leaves nothing on disk to
  // remove, and the state stays unlocked.
  if (Error err = CheckConcurrentModification()) return err;
  if (Error err = CreateLockFile(LockPath())) return err;
  state_ = lockingFileWriterState::locked;
  return nullptr;
}

Error LockingFileWriter::RemoveLock() const {
  if (::unlink(LockPath().c_str()) != 0) {
    return Errorf("unlocking file: %w", Errorf("removing lock file: %w", SyscallError("remove " + LockPath(), errno)));
  }
  return nullptr;
}

Error LockingFileWriter::Commit(const Context& ctx) {
  if (state_ != lockingFileWriterState::locked) return NewError("file writer not locked");
  // A program that ignores the lock file may have changed the target since Lock, so the comparison
  // runs again just before the replacement.
  if (Error err = CheckConcurrentModification()) return err;
  if (Error err = writer_->Commit(ctx)) return Errorf("committing file: %w", err);
  // The lock file goes only after the target is replaced, so the next holder starts from the
  // committed contents.
  if (Error err = RemoveLock()) return err;
  state_ = lockingFileWriterState::done;
  return nullptr;
}

Error LockingFileWriter::Close() {
  switch (state_) {
    case lockingFileWriterState::done:
      return nullptr;
    case lockingFileWriterState::unlocked:
    case lockingFileWriterState::locked: {
      // Both steps run and the state becomes done whatever they return, so a failed unlock does
      // not keep the inner writer open. If both fail, the unlock error is returned.
      const Error unlocked = state_ == lockingFileWriterState::locked ? RemoveLock() : Error();
      const Error closed = writer_->Close();
      state_ = lockingFileWriterState::done;
      if (unlocked) return unlocked;
      if (closed) return Errorf("closing writer: %w", closed);
      return nullptr;
    }
  }
  return Errorf("invalid state %d", static_cast<int>(state_));
}

}  // namespace ostrel::safe
