// Chan<T>: a bounded queue between threads that can be closed.
//
// Send blocks while the queue holds `capacity` values; with capacity 0 it
// blocks until a receiver has taken the value. Recv blocks until a value is
// there or the channel is closed and drained. Values sent before Close are
// still received after it.
//
// Select waits on several channels at once and receives from the first one
// that has a value.
//
// Thread safety: every operation may be called from any thread.
#ifndef OSTREL_INTERNAL_BASE_CHAN_H_
#define OSTREL_INTERNAL_BASE_CHAN_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel {

inline const Error ErrChanClosed = NewError("send on closed channel");

// A registration made by Chan::Watch; unregisters when destroyed. The
// channel must outlive it.
class [[nodiscard]] ChanWatch {
 public:
  ChanWatch() = default;
  explicit ChanWatch(std::function<void()> unregister) : unregister_(std::move(unregister)) {}
  ChanWatch(ChanWatch&& o) noexcept : unregister_(std::exchange(o.unregister_, nullptr)) {}
  ChanWatch& operator=(ChanWatch&& o) noexcept {
    if (this != &o) {
      Stop();
      unregister_ = std::exchange(o.unregister_, nullptr);
    }
    return *this;
  }
  ~ChanWatch() { Stop(); }
  void Stop() {
    if (unregister_) std::exchange(unregister_, nullptr)();
  }

 private:
  std::function<void()> unregister_;
};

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
    NotifyWatchersLocked();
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
    NotifyWatchersLocked();
  }

  // Calls fn whenever a value arrives or the channel is closed, until the
  // returned handle goes away. fn runs under the channel's lock: it must
  // not use the channel, only wake whoever does.
  ChanWatch Watch(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_watch_;
    watchers_.emplace(id, std::move(fn));
    return ChanWatch([this, id] {
      std::lock_guard lock(mu_);
      watchers_.erase(id);
    });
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
    NotifyWatchersLocked();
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

  void NotifyWatchersLocked() {
    for (const auto& [id, fn] : watchers_) fn();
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
  uint64_t next_watch_ = 0;
  std::map<uint64_t, std::function<void()>> watchers_;
};

// One way out of Select: receiving a value from a channel.
struct SelectCase {
  // Takes a value, when one is there, and hands it on; whether it did.
  std::function<bool()> try_recv;
  std::function<ChanWatch(std::function<void()>)> watch;
};

// The case that hands each value received from ch to on_value. The channel
// must outlive the Select.
template <typename T, typename F>
SelectCase RecvCase(Chan<T>& ch, F on_value) {
  return SelectCase{[&ch, on_value = std::move(on_value)]() mutable {
                      std::optional<T> v = ch.TryRecv();
                      if (!v) return false;
                      on_value(std::move(*v));
                      return true;
                    },
                    [&ch](std::function<void()> fn) { return ch.Watch(std::move(fn)); }};
}

// Blocks until one of the cases has received a value and returns its index.
// When several have one, the first in order wins. A closed, drained channel
// never gives a value, so it never ends the wait.
inline size_t Select(std::vector<SelectCase> cases) {
  struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;
  };
  auto wakeup = std::make_shared<Wakeup>();
  std::vector<ChanWatch> watches;
  watches.reserve(cases.size());
  for (SelectCase& c : cases) {
    watches.push_back(c.watch([wakeup] {
      {
        std::lock_guard lock(wakeup->mu);
        ++wakeup->generation;
      }
      wakeup->cv.notify_all();
    }));
  }
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(wakeup->mu);
      seen = wakeup->generation;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].try_recv()) return i;
    }
    std::unique_lock lock(wakeup->mu);
    wakeup->cv.wait(lock, [&] { return wakeup->generation != seen; });
  }
}

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_CHAN_H_
