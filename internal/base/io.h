// Writers: where streams of bytes go (log output, child process pipes, RPC
// response streams).
//
// Thread safety: a Writer is not safe for concurrent use unless its type says
// so.
#ifndef OSTREL_INTERNAL_BASE_IO_H_
#define OSTREL_INTERNAL_BASE_IO_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel {

// The end of a stream: no more input is coming, and none went missing.
inline const Error ErrEOF = NewError("EOF");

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
class StringWriter final : public Writer {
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
