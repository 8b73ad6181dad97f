// Buffered reading: one buffer of fixed size between a caller and a
// Reader, so that line protocols and parsers that take a line at a time
// cost one system call per buffer, not per byte.
//
// A BufferedReader reads from its source only when its buffer holds nothing
// the caller asks for, and at most once per fill. Once the source fails
// (ErrEOF included) the error is kept and returned after the buffered bytes
// have been consumed.
//
// Thread safety: a BufferedReader belongs to one thread at a time.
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

  // A reader over r (not owned, must outlive the reader).
  explicit BufferedReader(Reader& r, size_t size = kDefaultSize)
      : r_(&r), buf_(std::make_unique<char[]>(size)), size_(size) {}

  // Buffered bytes first; with an empty buffer, one read of the source.
  Result<size_t> Read(std::span<char> buf) override;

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

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_BUFIO_H_
