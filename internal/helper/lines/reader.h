// Reader: a source of bytes, such as the output of a child process.
#ifndef OSTREL_INTERNAL_HELPER_LINES_READER_H_
#define OSTREL_INTERNAL_HELPER_LINES_READER_H_

#include <cstddef>
#include <span>

#include "internal/base/error.h"

namespace ostrel::lines {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (not empty), or fails; `ErrEOF` at the
  // end of the source.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

}  // namespace ostrel::lines

#endif  // OSTREL_INTERNAL_HELPER_LINES_READER_H_
