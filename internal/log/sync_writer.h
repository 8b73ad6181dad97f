// SyncWriter: a writer whose writes and syncs never overlap, shared by every
// logger of a process that writes to the same output.
#ifndef OSTREL_INTERNAL_LOG_SYNC_WRITER_H_
#define OSTREL_INTERNAL_LOG_SYNC_WRITER_H_

#include <memory>
#include <mutex>

#include "internal/base/io.h"

namespace ostrel::log {

class SyncWriter final : public Writer {
 public:
  explicit SyncWriter(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

  Error Write(std::string_view data) override;

  // Syncs a wrapped regular file; nothing for other writers, pipes,
  // terminals and sockets.
  Error Sync();

 private:
  std::shared_ptr<Writer> out_;
  std::mutex mu_;
};

inline std::shared_ptr<SyncWriter> NewSyncWriter(std::shared_ptr<Writer> out) {
  return std::make_shared<SyncWriter>(std::move(out));
}

// Syncs fd when it is a regular file; the errors that mean "cannot be
// synced" (EINVAL, ENOTSUP, EBADF) are not failures.
Error SyncFd(int fd);

}  // namespace ostrel::log

#endif  // OSTREL_INTERNAL_LOG_SYNC_WRITER_H_
