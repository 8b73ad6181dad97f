// Buffered reading and writing: one buffer of fixed size between a caller
// and a Reader or Writer, so that line protocols and parsers that take a
// line at a time cost one system call per buffer, not per byte.
//
// A BufferedReader reads from its source only when its buffer holds nothing
// the caller asks for, and at most once per fill. Once the source fails
// (ErrEOF included) the error is kept and returned after the buffered bytes
// have been consumed.
//
// A BufferedWriter collects writes until its buffer is full or Flush runs;
// a write larger than the free space fills the buffer, flushes it and goes
// on (with an empty buffer, it goes through whole). Once a write to the
// destination fails, every later Write and Flush returns that error.
//
// Thread safety: each belongs to one thread at a time.
#ifndef OSTREL_INTERNAL_BASE_BUFIO_H_
#define OSTREL_INTERNAL_BASE_BUFIO_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel {

// ReadSlice found no delimiter in a full buffer.
inline const Error ErrBufferFull = NewError("bufio: buffer full");

class BufferedReader final : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // A reader over r (not owned, must outlive the reader or the next Reset).
  explicit BufferedReader(Reader& r, size_t size = kDefaultSize)
      : r_(&r), buf_(std::make_unique<char[]>(size)), size_(size) {}
  // A reader without a source yet, so that one buffer serves one source
  // after another; Reset gives it one.
  explicit BufferedReader(size_t size = kDefaultSize) : r_(nullptr), buf_(std::make_unique<char[]>(size)), size_(size) {}

  // Reads from r from now on; drops buffered bytes and a kept error.
  void Reset(Reader& r);

  // Buffered bytes first; with an empty buffer, one read of the source.
  Result<size_t> Read(std::span<char> buf) override;

  Result<char> ReadByte();

  // The next n bytes without consuming them, pointing into the buffer and
  // valid until the next call. Fewer when the source ends or fails first
  // (with its error, which stays kept for the reads that follow) or when n
  // exceeds the buffer (with ErrBufferFull).
  std::pair<std::string_view, Error> Peek(size_t n);

  // Skips n bytes; how many were skipped and, when fewer, why.
  std::pair<size_t, Error> Discard(size_t n);

  // The bytes up to and including the first delim, pointing into the
  // buffer and valid until the next call. Without a delimiter: the whole
  // buffer and ErrBufferFull when it is full, or the rest and the source's
  // error (ErrEOF at the end).
  std::pair<std::string_view, Error> ReadSlice(char delim);

  // Appends to out the bytes up to and including the first delim, however
  // many; when the source ends or fails first, appends what came and
  // returns that error (ErrEOF at the end).
  Error ReadUntil(char delim, std::string& out);

  // Bytes in the buffer not consumed yet.
  size_t Buffered() const { return end_ - start_; }

 private:
  // Moves the unread bytes to the front and reads once into the free space.
  void fill();
  Error takeError() { return std::exchange(err_, Error()); }

  Reader* r_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
  Error err_;  // the source's failure, kept until the buffer is drained
};

class BufferedWriter final : public Writer {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // A writer into w (not owned, must outlive the writer).
  explicit BufferedWriter(Writer& w, size_t size = kDefaultSize)
      : w_(&w), buf_(std::make_unique<char[]>(size)), size_(size) {}

  Error Write(std::string_view data) override;
  // Writes the buffered bytes into the destination.
  Error Flush();

  size_t Buffered() const { return len_; }
  size_t Available() const { return size_ - len_; }

 private:
  Writer* w_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t len_ = 0;
  Error err_;
};

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_BUFIO_H_
