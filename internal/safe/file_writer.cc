#include "internal/safe/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::safe {

Result<std::unique_ptr<FileWriter>> NewFileWriter(std::string_view path, FileWriterOptions opts) {
  const std::string target(path);
  // The target's name followed by random digits, even when the name holds
  // a "*" of its own.
  auto created = os::CreateTemp(filepath::Dir(target), filepath::Base(target) + "*");
  if (!created) return std::unexpected(created.error());
  auto [fd, tmp_path] = std::move(*created);
  if (opts.Mode != 0 && ::fchmod(fd, opts.Mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return std::unexpected(SyscallError("chmod " + tmp_path, err));
  }
  return std::unique_ptr<FileWriter>(new FileWriter(fd, std::move(tmp_path), target));
}

FileWriter::~FileWriter() {
  if (!commit_or_close_.load()) (void)Close();
}

Error FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("write " + tmp_path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

Error FileWriter::CloseFd() {
  if (fd_ < 0) return nullptr;
  const int rc = ::close(fd_);
  fd_ = -1;  // closed even when close reports an error
  if (rc != 0) return SyscallError("close " + tmp_path_, errno);
  return nullptr;
}

Error FileWriter::Commit(const Context& ctx) {
  if (commit_or_close_.exchange(true)) return ErrAlreadyDone;

  // Until the rename the new version is only a temporary file: a failure
  // removes it rather than leave it beside the target for good.
  auto abandon = [&](Error err) {
    (void)CloseFd();
    ::unlink(tmp_path_.c_str());
    return err;
  };
  const bool sync = storages::NeedsSync(ctx);
  if (sync) {
    // What the path holds is synced, not the file this writer opened: a
    // program handed TempPath() (Git editing a copy of a configuration)
    // may have replaced the file by renaming its own over it.
    const int sync_fd = ::open(tmp_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (sync_fd < 0) return abandon(Errorf("syncing temp file: %w", SyscallError("open " + tmp_path_, errno)));
    const int rc = ::fsync(sync_fd);
    const int err = errno;
    ::close(sync_fd);
    if (rc != 0) return abandon(Errorf("syncing temp file: %w", SyscallError("sync " + tmp_path_, err)));
  }
  if (Error err = CloseFd()) return abandon(Errorf("closing temp file: %w", err));
  if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) {
    return abandon(Errorf("renaming temp file: %w", SyscallError("rename " + tmp_path_ + " " + path_, errno)));
  }
  if (!sync) return nullptr;

  const std::string dir = filepath::Dir(path_);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Errorf("syncing dir: %w", SyscallError("open " + dir, errno));
  const int rc = ::fsync(dir_fd);
  const int err = errno;
  ::close(dir_fd);
  if (rc != 0) return Errorf("syncing dir: %w", SyscallError("sync " + dir, err));
  return nullptr;
}

Error FileWriter::Close() {
  if (commit_or_close_.exchange(true)) return ErrAlreadyDone;
  const Error closed = CloseFd();
  if (::unlink(tmp_path_.c_str()) != 0 && errno != ENOENT) {
    const Error removed = SyscallError("remove " + tmp_path_, errno);
    return closed ? closed : removed;
  }
  return closed;
}

}  // namespace ostrel::safe
