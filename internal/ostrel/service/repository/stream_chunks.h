// Byte streams over the messages of the repository service's streaming
// RPCs that carry files and archives: a writer that gathers what it is
// given into messages of the largest size a message may carry, and a reader
// over the data of a client's messages.
//
// Thread safety: each object belongs to the one call that made it.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_STREAM_CHUNKS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_STREAM_CHUNKS_H_

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "streamio/streamio.h"

namespace ostrel::service::repository {

// Gathers written bytes and sends them in messages of exactly
// streamio::WriteBufferSize bytes, the last one (at Flush) with the rest; an
// empty stream sends nothing. The first failed send is returned by every
// later Write and Flush.
class messageWriter final : public Writer {
 public:
  using SendFunc = std::function<Error(std::string data)>;
  explicit messageWriter(SendFunc send) : send_(std::move(send)) {}

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (err_) return err_;
      const size_t n = std::min(data.size(), streamio::WriteBufferSize - buf_.size());
      buf_.append(data.data(), n);
      data.remove_prefix(n);
      if (buf_.size() == streamio::WriteBufferSize) sendBuffered();
    }
    return err_;
  }

  // Sends what is gathered.
  Error Flush() {
    if (!err_ && !buf_.empty()) sendBuffered();
    return err_;
  }

 private:
  void sendBuffered() {
    if (Error err = send_(std::exchange(buf_, std::string()))) err_ = err;
  }

  SendFunc send_;
  std::string buf_;
  Error err_;
};

// Reads the data of the messages a function yields in turn; the function's
// error (ErrEOF at the end of the client's stream) ends the input. Empty
// messages are skipped.
class messageReader final : public Reader {
 public:
  using NextFunc = std::function<Result<std::string>()>;
  explicit messageReader(NextFunc next) : next_(std::move(next)) {}

  Result<size_t> Read(std::span<char> buf) override {
    while (off_ == piece_.size()) {
      if (err_) return std::unexpected(err_);
      Result<std::string> piece = next_();
      if (!piece) {
        err_ = piece.error();
        return std::unexpected(err_);
      }
      piece_ = std::move(*piece);
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), piece_.size() - off_);
    std::copy_n(piece_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  NextFunc next_;
  std::string piece_;
  size_t off_ = 0;
  Error err_;
};

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_STREAM_CHUNKS_H_
