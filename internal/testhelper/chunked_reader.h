// A reader for tests of code that must cope with short reads.
#ifndef OSTREL_INTERNAL_TESTHELPER_CHUNKED_READER_H_
#define OSTREL_INTERNAL_TESTHELPER_CHUNKED_READER_H_

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "internal/base/io.h"

namespace ostrel::testhelper {

// Hands out its data at most `chunk` bytes per read, then ErrEOF. Not
// thread-safe.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return std::unexpected(ErrEOF);
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_CHUNKED_READER_H_
