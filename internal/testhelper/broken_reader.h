// A reader for tests of code fed by a stream that breaks off.
#ifndef OSTREL_INTERNAL_TESTHELPER_BROKEN_READER_H_
#define OSTREL_INTERNAL_TESTHELPER_BROKEN_READER_H_

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "internal/base/io.h"

namespace ostrel::testhelper {

// Hands out its data, then fails every read with "stream broken", as a
// client stream does that ends without its close. Not thread-safe.
class BrokenReader final : public Reader {
 public:
  explicit BrokenReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return std::unexpected(NewError("stream broken"));
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_BROKEN_READER_H_
