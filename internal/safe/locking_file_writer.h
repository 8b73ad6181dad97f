// LockingFileWriter: a FileWriter under a lock file, named after the target
// with ".lock" appended as Git names its own, so that the server and Git
// processes changing the same file exclude each other. It also refuses to
// replace a target that anybody (locking or not) created, deleted or changed
// since the writer was created. A directory as target (whose lock file
// guards the directory as a whole) counts as changed only when its type or
// permissions change, not when entries come and go inside it.
//
// Usage: NewLockingFileWriter, Write (or let another program write to
// Path()), Lock, Commit, and Close on every way out. Writes are accepted
// only before Lock. Nothing waits for a lock: a held one fails Lock with
// ErrFileAlreadyLocked at once. A writer destroyed before it is done closes
// itself, removing its lock file and new version.
//
// Thread safety: one thread at a time.
#ifndef OSTREL_INTERNAL_SAFE_LOCKING_FILE_WRITER_H_
#define OSTREL_INTERNAL_SAFE_LOCKING_FILE_WRITER_H_

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/safe/errors.h"
#include "internal/safe/file_writer.h"

namespace ostrel::safe {

struct LockingFileWriterOptions {
  // Permission bits of the new file; 0 keeps 0600.
  mode_t Mode = 0;
  // Start the new version as a copy of the existing target.
  bool SeedFromTarget = false;
};

class LockingFileWriter final : public Writer {
 public:
  ~LockingFileWriter() override;
  LockingFileWriter(const LockingFileWriter&) = delete;
  LockingFileWriter& operator=(const LockingFileWriter&) = delete;

  // Appends to the new version; only before Lock.
  Error Write(std::string_view data) override;

  // Checks that the target is unchanged and takes the lock file.
  Error Lock();

  // Checks again, replaces the target and releases the lock. On failure
  // the lock stays until Close.
  Error Commit(const Context& ctx);

  // Releases the lock (when held) and drops the new version; nothing to do
  // once committed.
  Error Close();

  // The temporary file that will replace the target.
  const std::string& Path() const { return writer_->TempPath(); }

 private:
  // What the target looked like: size, modification time and mode.
  struct FileInfo {
    off_t size;
    timespec mtime;
    mode_t mode;
  };
  enum class lockingFileWriterState : int { unlocked = 0, locked = 1, done = 2 };

  friend Result<std::unique_ptr<LockingFileWriter>> NewLockingFileWriter(std::string_view path,
                                                                        LockingFileWriterOptions opts);
  LockingFileWriter(std::string path, std::unique_ptr<FileWriter> writer, std::optional<FileInfo> fi)
      : path_(std::move(path)), writer_(std::move(writer)), fi_(fi) {}

  Error CheckConcurrentModification() const;
  Error RemoveLock() const;
  std::string LockPath() const { return path_ + ".lock"; }

  const std::string path_;
  const std::unique_ptr<FileWriter> writer_;
  const std::optional<FileInfo> fi_;  // nothing when the target did not exist
  lockingFileWriterState state_ = lockingFileWriterState::unlocked;
};

Result<std::unique_ptr<LockingFileWriter>> NewLockingFileWriter(std::string_view path,
                                                                LockingFileWriterOptions opts = {});

}  // namespace ostrel::safe

#endif  // OSTREL_INTERNAL_SAFE_LOCKING_FILE_WRITER_H_
