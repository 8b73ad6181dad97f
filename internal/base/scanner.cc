#include "internal/base/scanner.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

Scanner::Scanner(Reader& r, SplitFunc split, size_t initial_size, size_t max_size)
    : r_(r), split_(std::move(split)), max_size_(max_size), buf_(std::min(initial_size, max_size)) {}

SplitResult ScanLines(std::string_view data, bool at_eof) {
  SplitResult res;
  if (const size_t nl = data.find('\n'); nl != std::string_view::npos) {
    res.advance = nl + 1;
    res.token = data.substr(0, nl);
  } else if (at_eof && !data.empty()) {
    res.advance = data.size();
    res.token = data;
  }
  if (res.token && res.token->ends_with('\r')) res.token->remove_suffix(1);
  return res;
}

bool Scanner::Scan() {
  if (done_) return false;
  for (;;) {
    // What is buffered may hold a token; at the end of the stream the split
    // function sees the rest once more, with at_eof set.
    if (end_ > start_ || err_) {
      SplitResult res = split_(std::string_view(buf_.data() + start_, end_ - start_), static_cast<bool>(err_));
      if (res.err) {
        // A read error is what went wrong first; it stays.
        if (!err_ || err_ == ErrEOF) err_ = res.err;
        done_ = true;
        token_ = {};
        return false;
      }
      if (res.advance > end_ - start_) {
        err_ = NewError("bufio.Scanner: SplitFunc returns advance count beyond input");
        done_ = true;
        return false;
      }
      start_ += res.advance;
      if (res.token) {
        token_ = *res.token;
        return true;
      }
    }
    if (err_) {
      done_ = true;
      token_ = {};
      return false;
    }
    // Make room: move the rest to the front, or grow the buffer.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_size_) {
        err_ = ErrTooLong;
        done_ = true;
        return false;
      }
      buf_.resize(std::min(std::max<size_t>(buf_.size() * 2, 1), max_size_));
    }
    auto n = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      err_ = n.error();
      continue;
    }
    end_ += *n;
  }
}

}  // namespace ostrel
