/*
 * Moves bytes between memory, file descriptors and pipes, and turns failed system calls into
 * errors. FdReader and FdWriter make the calls and repeat those interrupted by a signal. The pipe
 * ends borrow their descriptor from a SharedFd around each call, so a Close from another thread
 * takes effect on the descriptor after the last Release.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace ostrel {

Error FdWriter::Write(std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = SyscallError("write", errno);
      // The count would be lost in a plain SyscallError; BytesWritten gets it back from this
      // wrapper.
      if (written > 0) return ShortWriteError(written, std::move(err));
      return err;
    }
    written += static_cast<size_t>(n);
  }
  return Error();
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  char buf[32 * 1024];
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n) {
      if (n.error() == ErrEOF) return total;
      return std::unexpected(n.error());
    }
    if (Error err = dst.Write(std::string_view(buf, *n))) return std::unexpected(err);
    total += static_cast<int64_t>(*n);
  }
}

Error ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  // An empty buf succeeds without touching r, even at the end of the stream.
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return got > 0 && Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
    got += *n;
  }
  return Error();
}

Result<size_t> TeeReader::Read(std::span<char> buf) {
  auto n = r_.Read(buf);
  if (!n) return n;
  // Passes on the n bytes just read; the rest of buf holds nothing from this read.
  if (Error err = w_.Write(std::string_view(buf.data(), *n))) return std::unexpected(err);
  return n;
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  if (pos_ == data_.size()) return std::unexpected(ErrEOF);
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

size_t BytesWritten(const Error& err) {
  const auto* short_write = As<ShortWriteError>(err);
  return short_write == nullptr ? 0 : short_write->written();
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ErrEOF);
    if (errno != EINTR) return std::unexpected(SyscallError("read", errno));
  }
}

namespace io_internal {

SharedFd::~SharedFd() {
  if (!closed_ && fd_ >= 0) ::close(fd_);
}

// Counting the user under the lock keeps Close from freeing the descriptor number, which another
// open could reuse, while the caller's read or write runs outside the lock. A caller that got -1
// was not counted and must not call Release.
int SharedFd::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return -1;
  ++users_;
  return fd_;
}

void SharedFd::Release() {
  std::lock_guard lock(mu_);
  // With two users at the time of Close, the first Release leaves one and the second closes the
  // descriptor.
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error SharedFd::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  closed_ = true;
  if (users_ > 0) return Error();  // the last user closes it
  const int fd = std::exchange(fd_, -1);
  // Linux has already freed the descriptor when close reports EINTR, so this counts as success; a
  // retry could close a number reused by another thread.
  if (::close(fd) != 0 && errno != EINTR) return SyscallError("close", errno);
  return Error();
}

int SharedFd::fd() const {
  std::lock_guard lock(mu_);
  return closed_ ? -1 : fd_;
}

}  // namespace io_internal

Result<size_t> PipeReader::Read(std::span<char> buf) {
  const int fd = fd_.Acquire();
  if (fd < 0) return std::unexpected(Errorf("read |0: %w", ErrClosed));
  auto n = FdReader(fd).Read(buf);
  fd_.Release();
  return n;
}

Error PipeWriter::Write(std::string_view data) {
  const int fd = fd_.Acquire();
  if (fd < 0) return Errorf("write |1: %w", ErrClosed);
  Error err = FdWriter(fd).Write(data);
  fd_.Release();
  return err;
}

namespace io_internal {

void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A reader that went away must fail the write, not end the process.
    struct sigaction sa {};
    // Replaces just the default action, so a handler the program installed earlier stays.
    if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace io_internal

Result<std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>>> Pipe() {
  io_internal::IgnoreSIGPIPE();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SyscallError("pipe2", errno));
  return std::make_pair(std::make_unique<PipeReader>(fds[0]), std::make_unique<PipeWriter>(fds[1]));
}

std::string SyscallError::Message() const { return op_ + ": " + std::strerror(errnum_); }

}  // namespace ostrel
