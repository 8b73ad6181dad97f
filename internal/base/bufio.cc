/*
 * The reader keeps its unread bytes in the window from start_ to end_ of one buffer, and its
 * methods consume by advancing start_. fill is where the buffer gets new bytes; it also moves the
 * window, which is why returned views last only until the next call. Handing out the kept error
 * through takeError clears it, so a later read asks the source again, whereas Peek leaves it in
 * place. The writer's error is never cleared.
 */
#include "internal/base/bufio.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

void BufferedReader::fill() {
  // Moving the unread bytes to the front joins all free space behind them. Callers fill only when
  // the window is smaller than the buffer, so the read below has room.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  Result<size_t> n = r_->Read(std::span<char>(buf_.get() + end_, size_ - end_));
  if (!n) {
    err_ = n.error();
    return;
  }
  end_ += *n;
}

void BufferedReader::Reset(Reader& r) {
  r_ = &r;
  start_ = end_ = 0;
  err_ = Error();
}

Result<size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (start_ == end_) {
    if (err_) return std::unexpected(takeError());
    // A large read goes straight to the caller's buffer.
    if (buf.size() >= size_) return r_->Read(buf);
    start_ = end_ = 0;
    fill();
    if (start_ == end_) return std::unexpected(takeError());
  }
  const size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.get() + start_, n);
  start_ += n;
  return n;
}

Result<char> BufferedReader::ReadByte() {
  // Loops because a read may succeed with zero bytes.
  while (start_ == end_) {
    if (err_) return std::unexpected(takeError());
    fill();
  }
  return buf_[start_++];
}

std::pair<std::string_view, Error> BufferedReader::Peek(size_t n) {
  // More than size_ bytes can never be buffered, so without this limit the loop would not end.
  const size_t want = std::min(n, size_);
  while (end_ - start_ < want && !err_) fill();
  const size_t got = std::min(want, end_ - start_);
  std::string_view bytes(buf_.get() + start_, got);
  if (got < want) return {bytes, err_};
  if (want < n) return {bytes, ErrBufferFull};
  return {bytes, Error()};
}

std::pair<size_t, Error> BufferedReader::Discard(size_t n) {
  size_t skipped = 0;
  while (skipped < n) {
    if (start_ == end_) {
      if (err_) return {skipped, takeError()};
      fill();
      continue;
    }
    const size_t k = std::min(n - skipped, end_ - start_);
    start_ += k;
    skipped += k;
  }
  return {skipped, Error()};
}

std::pair<std::string_view, Error> BufferedReader::ReadSlice(char delim) {
  // Counts from start_, not from the buffer's front, so it stays right when fill moves the bytes;
  // begin has to be taken anew each round.
  size_t searched = 0;
  for (;;) {
    const char* begin = buf_.get() + start_;
    if (const void* found = std::memchr(begin + searched, delim, end_ - start_ - searched)) {
      const size_t len = static_cast<const char*>(found) - begin + 1;
      start_ += len;
      return {std::string_view(begin, len), Error()};
    }
    if (err_) {
      std::string_view rest(begin, end_ - start_);
      start_ = end_;
      return {rest, takeError()};
    }
    // A full window starts at the front of the buffer. All of it is consumed, and the next call
    // goes on behind it.
    if (end_ - start_ == size_) {
      start_ = end_;
      return {std::string_view(buf_.get(), size_), ErrBufferFull};
    }
    searched = end_ - start_;
    fill();
  }
}

Error BufferedReader::ReadUntil(char delim, std::string& out) {
  for (;;) {
    auto [slice, err] = ReadSlice(delim);
    out.append(slice);
    // A full buffer only means that the line goes on; the piece is already copied to out before
    // the next ReadSlice overwrites it.
    if (err != ErrBufferFull) return err;
  }
}

Error BufferedWriter::Write(std::string_view data) {
  // Data that fits exactly is only buffered. With size 4 and "ab" held, writing "0123456789" sends
  // "ab01" and then "23456789" directly.
  while (data.size() > Available() && !err_) {
    if (len_ == 0) {
      // Nothing buffered: a large write goes through whole.
      err_ = w_->Write(data);
      return err_;
    }
    const size_t n = Available();
    std::memcpy(buf_.get() + len_, data.data(), n);
    len_ += n;
    data.remove_prefix(n);
    (void)Flush();
  }
  // Also catches a Flush that failed inside the loop, whose result is dropped there.
  if (err_) return err_;
  std::memcpy(buf_.get() + len_, data.data(), data.size());
  len_ += data.size();
  return Error();
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (len_ == 0) return Error();
  if (Error err = w_->Write(std::string_view(buf_.get(), len_))) {
    // len_ stays as it is, but the kept error stops later calls from sending these bytes again.
    err_ = err;
    return err;
  }
  len_ = 0;
  return Error();
}

}  // namespace ostrel
