// Readers and writers: where streams of bytes come from and go (log output,
// child process pipes, RPC streams).
//
// Thread safety: a Reader or Writer is not safe for concurrent use unless its
// type says so.
#ifndef OSTREL_INTERNAL_BASE_IO_H_
#define OSTREL_INTERNAL_BASE_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace ostrel {

// The end of a stream: no more input is coming, and none went missing.
inline const Error ErrEOF = NewError("EOF");
// The end of a stream in the middle of something that needed more bytes.
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (not empty), or fails; `ErrEOF` at the
  // end of the source.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails. A writer that got part of the data through
  // before failing says how much with a ShortWriteError.
  virtual Error Write(std::string_view data) = 0;
};

// A write that failed after some of its bytes went through. Its text is the
// cause's, and it unwraps to the cause.
class ShortWriteError final : public ErrorNode {
 public:
  ShortWriteError(size_t written, Error cause) : written_(written), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  Error Unwrap() const override { return cause_; }
  size_t written() const { return written_; }

 private:
  size_t written_;
  Error cause_;
};

// How many bytes a failed write got through before failing: what its
// ShortWriteError says, 0 when it has none.
size_t BytesWritten(const Error& err);

// Fills buf from r: no error once every byte arrived; ErrEOF when the
// stream ended before the first byte, ErrUnexpectedEOF when it ended after
// some; any other error of r unchanged.
Error ReadFull(Reader& r, std::span<char> buf);

// A reader that passes on what it reads from r and first writes each
// chunk into w. A failed write fails the read that got the chunk (the
// chunk is not passed on).
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& r, Writer& w) : r_(r), w_(w) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& r_;
  Writer& w_;
};

// A reader over a string it owns.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A writer into memory: Write never blocks on anything outside the
// process. Child output bound for one is collected without a thread of its
// own (see PipeDrain).
class MemoryWriter : public Writer {};

// A reader that can be closed, releasing what it reads from.
class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

// Copies src to dst until src's end; the number of bytes copied, or the
// first failure of either side (after which some bytes may have gone).
Result<int64_t> Copy(Writer& dst, Reader& src);

// A writer that, handed a reader, copies from it itself, in pieces of the
// size it chooses. The spawner's copy of a child's output into a writer
// uses it, in place of its own buffer, when the writer is one.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  // Copies r into this writer until r's end: the bytes copied, or the
  // first failure of either side.
  virtual Result<int64_t> ReadFrom(Reader& r) = 0;
};

// A writer that can be closed, telling the reader at the other end that no
// more data comes.
class WriteCloser : public Writer {
 public:
  virtual Error Close() = 0;
};

// A reader over a file descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A writer over a file descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A writer that appends to a string it owns.
class StringWriter final : public MemoryWriter {
 public:
  Error Write(std::string_view data) override {
    buf_.append(data);
    return Error();
  }
  const std::string& str() const { return buf_; }
  void Clear() { buf_.clear(); }

 private:
  std::string buf_;
};

// A writer that discards everything.
class DiscardWriter final : public Writer {
 public:
  Error Write(std::string_view) override { return Error(); }
};

// The error of an operation on a pipe end that was closed.
inline const Error ErrClosed = NewError("file already closed");

namespace io_internal {

// A descriptor that Close may release while other threads read or write it:
// it is closed when the last call using it has returned, and calls made
// after Close fail with ErrClosed.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // The descriptor for one call, or -1 once closed; each successful
  // Acquire is paired with one Release.
  int Acquire();
  void Release();
  // Error when closed twice (ErrClosed) or when close(2) fails.
  Error Close();
  // The descriptor while open (for handing it to a child), else -1.
  int fd() const;

 private:
  mutable std::mutex mu_;
  int fd_;
  int users_ = 0;
  bool closed_ = false;
};

// Makes the process ignore SIGPIPE (once), unless it handles it already.
void IgnoreSIGPIPE();

}  // namespace io_internal

// The read end of a pipe. Read and Close may be called from different
// threads; a read blocked at the time of Close still ends normally.
class PipeReader final : public Reader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() { return fd_.Close(); }
  int fd() const { return fd_.fd(); }

 private:
  io_internal::SharedFd fd_;
};

// The write end of a pipe. Write and Close may be called from different
// threads. Writing to a pipe whose reader is gone fails with EPIPE (the
// process ignores SIGPIPE while pipes are in use).
class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  Error Close() override { return fd_.Close(); }
  int fd() const { return fd_.fd(); }

 private:
  io_internal::SharedFd fd_;
};

// A new pipe, both ends close-on-exec.
Result<std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>>> Pipe();

// An error for a failed system call: "<op>: <strerror(errnum)>"; it matches
// SyscallError targets through As.
class SyscallError final : public ErrorNode {
 public:
  SyscallError(std::string op, int errnum) : op_(std::move(op)), errnum_(errnum) {}
  std::string Message() const override;
  int errnum() const { return errnum_; }
  const std::string& op() const { return op_; }

 private:
  std::string op_;
  int errnum_;
};

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_IO_H_
