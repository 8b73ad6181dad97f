// CountingWriter: a writer that passes bytes on and counts them.
//
// Thread safety: belongs to one task; not synchronised.
#ifndef OSTREL_INTERNAL_HELPER_COUNTING_WRITER_H_
#define OSTREL_INTERNAL_HELPER_COUNTING_WRITER_H_

#include <cstdint>
#include <string_view>

#include "internal/base/io.h"

namespace ostrel::helper {

class CountingWriter final : public Writer {
 public:
  explicit CountingWriter(Writer& w) : W(&w) {}

  // Passes data to W and returns its result. What W wrote is counted, also
  // the part a failed write got through (BytesWritten).
  Error Write(std::string_view data) override;

  Writer* W;      // where the bytes go; not owned
  int64_t N = 0;  // bytes written so far
};

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_COUNTING_WRITER_H_
