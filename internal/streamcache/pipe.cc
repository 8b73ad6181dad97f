/*
 * Lets readers follow a file while one writer is still appending to it. The bytes travel through
 * the file itself; the state under mu_ holds only how far writing and reading have come and who
 * has finished, and cv_ wakes whoever waits for a change there. A reader is counted from
 * OpenReader until its Close, so that the last one to go can stop an unfinished writer.
 */
#include "internal/streamcache/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"

namespace ostrel::streamcache {

pipe::pipe(int wfd, std::string name, bool backpressure)
    : name_(std::move(name)), backpressure_(backpressure), wfd_(wfd) {}

pipe::~pipe() {
  if (wfd_ >= 0) ::close(wfd_);
}

Result<std::pair<std::unique_ptr<pipeReader>, std::shared_ptr<pipe>>> newPipe(int wfd, std::string name,
                                                                               bool backpressure,
                                                                               const Context& ctx) {
  auto p = std::make_shared<pipe>(wfd, std::move(name), backpressure);
  auto reader = p->OpenReader(ctx);
  // p already owns wfd, so leaving here closes it.
  if (!reader) return std::unexpected(reader.error());
  return std::make_pair(std::move(*reader), std::move(p));
}

Error pipe::Write(std::string_view data) {
  {
    std::unique_lock lock(mu_);
    // Both positions start at 0, so the first write passes; after 3 bytes the next one waits for a
    // reader to reach 3.
    if (backpressure_) cv_.wait(lock, [&] { return rpos_ >= wpos_ || readersGone_; });
    if (readersGone_) return errWrongCloseOrder;
  }
  // Only the writer's task changes wfd_, so it is read without the lock.
  Error err = FdWriter(wfd_).Write(data);
  // After a failed write, the part that reached the file is still published to the readers.
  const size_t written = err ? BytesWritten(err) : data.size();
  if (written > 0) {
    std::lock_guard lock(mu_);
    wpos_ += static_cast<int64_t>(written);
    cv_.notify_all();
  }
  return err;
}

Error pipe::Close() {
  std::lock_guard lock(mu_);
  Error err;
  // The descriptor goes first, so it is released on the error returns below as well; -1 keeps the
  // destructor from closing it again.
  if (wfd_ >= 0) {
    if (::close(wfd_) != 0) err = SyscallError("close " + name_, errno);
    wfd_ = -1;
  }
  if (writerDone_) return errWriterAlreadyClosed;
  if (readersGone_) return errWrongCloseOrder;
  writerDone_ = true;
  cv_.notify_all();
  return err;
}

Result<std::unique_ptr<pipeReader>> pipe::OpenReader(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (readersGone_ && !writerDone_) return std::unexpected(errWrongCloseOrder);
    // Counted before the file is opened, so that another reader leaving meanwhile is not taken for
    // the last; a failed open takes the count back.
    ++readers_;
  }
  const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const Error err = Errorf("OpenReader: %w", SyscallError("open " + name_, errno));
    std::lock_guard lock(mu_);
    if (--readers_ == 0) {
      readersGone_ = true;
      cv_.notify_all();
    }
    return std::unexpected(err);
  }
  return std::make_unique<pipeReader>(shared_from_this(), fd, ctx);
}

Error pipe::RemoveFile() {
  if (::unlink(name_.c_str()) != 0) return SyscallError("remove " + name_, errno);
  return Error();
}

pipeReader::pipeReader(std::shared_ptr<pipe> p, int fd, Context ctx)
    : pipe_(std::move(p)), fd_(fd), ctx_(std::move(ctx)) {
  // Registered last: when ctx_ has ended already the callback runs here,
  // and it needs only the pipe.
  onDone_ = ctx_.OnDone([p = pipe_.get()] {
    // Taking the lock keeps the wake-up from falling between a reader's check of ctx_ and its
    // wait, where it would be lost.
    std::lock_guard lock(p->mu_);
    p->cv_.notify_all();
  });
}

pipeReader::~pipeReader() { (void)Close(); }

Result<size_t> pipeReader::Read(std::span<char> buf) {
  {
    std::unique_lock lock(pipe_->mu_);
    pipe_->cv_.wait(lock, [&] { return position_ < pipe_->wpos_ || pipe_->writerDone_ || ctx_.Done(); });
    // Unread bytes and a finished writer take precedence over an ended context.
    if (position_ >= pipe_->wpos_ && !pipe_->writerDone_) return std::unexpected(ctx_.Err());
  }
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(SyscallError("read " + pipe_->name_, errno));
  if (n == 0) return std::unexpected(ErrEOF);
  // The file may already hold bytes that wpos_ does not count yet, so a reader can briefly be
  // ahead of it; hence >= and not == in Write's wait.
  position_ += n;
  std::lock_guard lock(pipe_->mu_);
  if (position_ > pipe_->rpos_) {
    pipe_->rpos_ = position_;
    pipe_->cv_.notify_all();
  }
  return static_cast<size_t>(n);
}

Error pipeReader::Close() {
  if (closed_) return ErrClosed;
  closed_ = true;
  // Done before taking the lock, because the callback takes it too.
  onDone_.Stop();
  {
    std::lock_guard lock(pipe_->mu_);
    if (--pipe_->readers_ == 0) {
      pipe_->readersGone_ = true;
      pipe_->cv_.notify_all();
    }
  }
  if (::close(fd_) != 0) return SyscallError("close " + pipe_->name_, errno);
  return Error();
}

}  // namespace ostrel::streamcache
