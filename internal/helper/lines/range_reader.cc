#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/io.h"
#include "internal/helper/lines/lines.h"

namespace ostrel::lines {

namespace {

constexpr size_t kBlockSize = 32 * 1024;

// Reads the source a block at a time; of each block only the bytes of the
// wanted lines become pending, so no more than one block is ever held.
class RangeReader final : public Reader {
 public:
  RangeReader(Reader& r, uint64_t start, uint64_t end) : r_(r), start_(start), end_(end), buf_(kBlockSize) {}

  Result<size_t> Read(std::span<char> out) override {
    while (pending_begin_ == pending_end_) {
      if (err_) return std::unexpected(err_);
      if (line_ > end_) return std::unexpected(ErrEOF);
      Fill();
    }
    const size_t n = std::min(out.size(), pending_end_ - pending_begin_);
    std::memcpy(out.data(), buf_.data() + pending_begin_, n);
    pending_begin_ += n;
    return n;
  }

 private:
  void Fill() {
    size_t n = 0;
    if (auto got = r_.Read(buf_)) {
      n = *got;
    } else {
      err_ = got.error();
    }
    size_t pos = 0;
    // Lines before the range, possibly going on from the last block.
    SkipLines(pos, n, [this] { return line_ < start_; });
    const size_t from = pos;
    SkipLines(pos, n, [this] { return line_ <= end_; });
    pending_begin_ = from;
    pending_end_ = pos;
  }

  // Moves pos past the ends of lines in buf_[pos, n) as long as more is
  // wanted of the line being read.
  template <typename More>
  void SkipLines(size_t& pos, size_t n, More more) {
    while (more() && pos < n) {
      const void* nl = std::memchr(buf_.data() + pos, '\n', n - pos);
      if (nl == nullptr) {
        pos = n;
        return;
      }
      pos = static_cast<const char*>(nl) - buf_.data() + 1;
      ++line_;
    }
  }

  Reader& r_;
  const uint64_t start_;
  const uint64_t end_;
  uint64_t line_ = 1;  // the line being read
  std::vector<char> buf_;
  size_t pending_begin_ = 0;
  size_t pending_end_ = 0;
  Error err_;  // what the last read of the source returned
};

}  // namespace

std::unique_ptr<Reader> NewRangeReader(Reader& r, uint64_t start, uint64_t end) {
  return std::make_unique<RangeReader>(r, start, end);
}

}  // namespace ostrel::lines
