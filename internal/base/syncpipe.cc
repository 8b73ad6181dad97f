/*
 * Hands the bytes of a write straight to readers through one State that both ends share. Write
 * publishes a view of the caller's data and sleeps; Read copies from that view and shortens it,
 * and wakes the writer when nothing is left. Closing an end sets a flag and wakes all waiters,
 * which then check again what they were waiting for. One mutex guards all of this state.
 */
#include "internal/base/syncpipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace ostrel {
namespace syncpipe_internal {

class State {
 public:
  Result<size_t> Read(std::span<char> buf) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (read_closed_) return std::unexpected(ErrClosedPipe);
      // Checked before write_closed_, so a write under way is still delivered after the write end
      // closes.
      if (!pending_.empty()) break;
      if (write_closed_) return std::unexpected(write_err_ ? write_err_ : ErrEOF);
      cv_.wait(lock);
    }
    const size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.remove_prefix(n);
    if (pending_.empty()) cv_.notify_all();
    return n;
  }

  Error Write(std::string_view data) {
    std::unique_lock lock(mu_);
    // One write at a time: a second writer waits for the first to finish.
    cv_.wait(lock, [&] { return !writing_ || read_closed_ || write_closed_; });
    if (write_closed_) return ErrClosedPipe;
    if (read_closed_) return read_err_ ? read_err_ : ErrClosedPipe;
    if (data.empty()) return Error();
    writing_ = true;
    // No copy is made: the caller's memory stays valid because Write does not return while
    // pending_ points into it.
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || read_closed_; });
    // If 4 of 10 bytes were read before the read end closed, 6 are pending and the error reports 4
    // taken.
    const size_t taken = data.size() - pending_.size();
    pending_ = {};
    writing_ = false;
    cv_.notify_all();
    if (taken == data.size()) return Error();
    Error err = read_err_ ? read_err_ : ErrClosedPipe;
    return taken > 0 ? Error(ShortWriteError(taken, err)) : err;
  }

  void CloseRead(Error err) {
    std::lock_guard lock(mu_);
    // The first close wins, so the destructor's later close can't replace an error given earlier.
    if (read_closed_) return;
    read_closed_ = true;
    read_err_ = err;
    cv_.notify_all();
  }

  void CloseWrite(Error err) {
    std::lock_guard lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = err;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // the unread rest of the write under way
  bool writing_ = false;
  bool read_closed_ = false;
  bool write_closed_ = false;
  Error read_err_;
  Error write_err_;
};

}  // namespace syncpipe_internal

SyncPipeReader::~SyncPipeReader() { s_->CloseRead(Error()); }

Result<size_t> SyncPipeReader::Read(std::span<char> buf) { return s_->Read(buf); }

Error SyncPipeReader::CloseWithError(Error err) {
  s_->CloseRead(std::move(err));
  return Error();
}

SyncPipeWriter::~SyncPipeWriter() { s_->CloseWrite(Error()); }

Error SyncPipeWriter::Write(std::string_view data) { return s_->Write(data); }

Error SyncPipeWriter::CloseWithError(Error err) {
  s_->CloseWrite(std::move(err));
  return Error();
}

std::pair<std::shared_ptr<SyncPipeReader>, std::shared_ptr<SyncPipeWriter>> NewSyncPipe() {
  auto s = std::make_shared<syncpipe_internal::State>();
  return {std::make_shared<SyncPipeReader>(s), std::make_shared<SyncPipeWriter>(s)};
}

}  // namespace ostrel
