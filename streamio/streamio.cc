/*
 * Turns a function that receives messages into a byte stream and cuts outgoing bytes into
 * messages; a reader keeps its current chunk, its position there and the error that came with it
 * between calls.
 */
#include "streamio/streamio.h"

#include <algorithm>
#include <cstring>

namespace ostrel::streamio {

std::pair<size_t, Error> Reader::Read(std::span<char> buf) {
  if (off_ == data_.size() && !err_) {
    auto [data, err] = recv_();
    data_ = std::move(data);
    off_ = 0;
    err_ = std::move(err);
  }
  const size_t n = std::min(buf.size(), data_.size() - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  // The stored error surfaces only once the chunk is used up, so no received bytes are lost to it.
  if (off_ == data_.size()) return {n, err_};
  return {n, Error()};
}

std::pair<size_t, Error> Writer::WriteCounted(std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const std::string_view chunk = data.substr(sent, WriteBufferSize);
    Error err;
    if (mu_ != nullptr) {
      std::lock_guard lock(*mu_);
      err = send_(chunk);
    } else {
      err = send_(chunk);
    }
    // The failed chunk is not counted in sent.
    if (err) return {sent, err};
    sent += chunk.size();
  }
  return {sent, Error()};
}

Reader NewReader(RecvFunc recv) { return Reader(std::move(recv)); }

Writer NewWriter(SendFunc send) { return Writer(std::move(send), nullptr); }

Writer NewSyncWriter(std::mutex& mu, SendFunc send) { return Writer(std::move(send), &mu); }

}  // namespace ostrel::streamio
