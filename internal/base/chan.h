// Chan<T>: a bounded queue between threads that can be closed.
//
// Send blocks while the queue holds `capacity` values; with capacity 0 it
// blocks until a receiver has taken the value. Recv blocks until a value is
// there or the channel is closed and drained. Values sent before Close are
// still received after it.
//
// Thread safety: every operation may be called from any thread.
#ifndef OSTREL_INTERNAL_BASE_CHAN_H_
#define OSTREL_INTERNAL_BASE_CHAN_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel {

inline const Error ErrChanClosed = NewError("send on closed channel");

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Sends value; false when the channel is closed (the value is dropped).
  bool Send(T value) { return !SendImpl(nullptr, std::move(value)); }
  // Sends value; ErrChanClosed, or the context's error when it ends first.
  Error Send(const Context& ctx, T value) { return SendImpl(&ctx, std::move(value)); }
  // Sends value only when that does not block.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    const bool full = capacity_ > 0 ? queue_.size() >= capacity_ : queue_.size() >= waiting_receivers_;
    if (closed_ || full) return false;
    queue_.push_back(std::move(value));
    ++sent_;
    cv_.notify_all();
    return true;
  }

  // The next value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() { return *RecvImpl(nullptr); }
  // As Recv, or the context's error when it ends first.
  Result<std::optional<T>> Recv(const Context& ctx) { return RecvImpl(&ctx); }
  // The next value when one is there right now.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // No more values will be sent; blocked senders and receivers return.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  // Wakes the waiters of this channel when ctx ends.
  ContextCallback Watch(const Context* ctx) {
    if (ctx == nullptr) return {};
    return ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  Error SendImpl(const Context* ctx, T value) {
    ContextCallback watch = Watch(ctx);
    std::unique_lock lock(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return closed_ || queue_.size() < room || (ctx && ctx->Done()); });
    if (closed_) return ErrChanClosed;
    if (ctx && ctx->Done()) return ctx->Err();
    queue_.push_back(std::move(value));
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    if (capacity_ == 0) {
      // Unbuffered: wait for the hand-over. The queue was empty when the
      // value went in, so until it is received it is at the front; when ctx
      // ends first, take it back.
      cv_.wait(lock, [&] { return received_ >= ticket || closed_ || (ctx && ctx->Done()); });
      if (received_ < ticket && !closed_) {
        queue_.pop_front();
        --sent_;
        return ctx->Err();
      }
    }
    return Error();
  }

  Result<std::optional<T>> RecvImpl(const Context* ctx) {
    ContextCallback watch = Watch(ctx);
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || (ctx && ctx->Done()); });
    --waiting_receivers_;
    if (queue_.empty() && !closed_) return std::unexpected(ctx->Err());
    return PopLocked();
  }

  std::optional<T> PopLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    ++received_;
    cv_.notify_all();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  size_t waiting_receivers_ = 0;
};

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_CHAN_H_
