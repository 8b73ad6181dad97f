// A reader for targets whose parsers read a stream: it hands the input out
// in reads of sizes the input chooses, so that every split of a line or
// record across reads is tried.
#ifndef OSTREL_FUZZ_CHOPPY_READER_H_
#define OSTREL_FUZZ_CHOPPY_READER_H_

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/io.h"

namespace ostrel::fuzz {

class ChoppyReader final : public Reader {
 public:
  // Reads whose sizes cycle through sizes, a byte b meaning b+1 bytes (1 to
  // 256); all of data in one read when sizes is empty.
  ChoppyReader(std::string_view data, std::string_view sizes) : data_(data) {
    for (unsigned char b : sizes) sizes_.push_back(size_t{b} + 1);
  }
  // Reads of step bytes each.
  ChoppyReader(std::string_view data, size_t step) : data_(data), sizes_{step} {}

  Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return std::unexpected(ErrEOF);
    size_t n = sizes_.empty() ? data_.size() : sizes_[next_++ % sizes_.size()];
    n = std::min({n, buf.size(), data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

}  // namespace ostrel::fuzz

#endif  // OSTREL_FUZZ_CHOPPY_READER_H_
