/*
 * Pairs router signals with waiting hooks by transaction ID, under one mutex. Signal puts its
 * error into a registered queue or stores it with its arrival time, and RegisterWaiter takes a
 * stored signal or registers a new queue. There is no timer: expired signals go when the next
 * registration, signal or count calls dropExpired.
 */
#include "internal/ostrel/hook/post_receive_registry.h"

namespace ostrel::hook {

Duration PostReceiveWaitTimeout(const config::Cfg& cfg) {
  return cfg.hooks.post_receive_wait_timeout > Duration() ? cfg.hooks.post_receive_wait_timeout : 60 * kSecond;
}

std::shared_ptr<PostReceiveRegistry> NewPostReceiveRegistry(const config::Cfg& cfg) {
  return std::make_shared<PostReceiveRegistry>(PostReceiveWaitTimeout(cfg));
}

void PostReceiveRegistry::dropExpired(TimePoint now) {
  // Entries are appended in arrival order, so the loop can stop at the first one still young
  // enough. With a lifetime of 60 s, an age of exactly 60 s stays and 61 s goes.
  while (!arrivals_.empty() && now - arrivals_.front().first > signalLifetime_.ToChrono()) {
    const auto [at, id] = arrivals_.front();
    arrivals_.pop_front();
    auto it = signals_.find(id);
    // A signal stored at 0 s and replaced at 30 s has two entries; the time check keeps the first
    // from erasing the newer signal.
    if (it != signals_.end() && it->second.at == at) signals_.erase(it);
  }
}

Result<std::tuple<std::shared_ptr<Chan<Error>>, std::function<void()>>> PostReceiveRegistry::RegisterWaiter(
    uint64_t transactionID) {
  std::lock_guard lock(mu_);
  dropExpired(now_());
  if (waiters_.contains(transactionID)) return std::unexpected(ErrPostReceiveAlreadyRegistered);

  auto queue = std::make_shared<Chan<Error>>(1);
  if (auto it = signals_.find(transactionID); it != signals_.end()) {
    queue->TrySend(it->second.err);
    signals_.erase(it);
    return std::make_tuple(queue, std::function<void()>([queue] { queue->Close(); }));
  }
  waiters_[transactionID] = queue;
  // The clean-up captures this, so it must run while the registry exists.
  return std::make_tuple(queue, std::function<void()>([this, transactionID] {
                           std::lock_guard lock(mu_);
                           waiters_.erase(transactionID);
                           signals_.erase(transactionID);
                         }));
}

void PostReceiveRegistry::Signal(uint64_t transactionID, Error err) {
  std::lock_guard lock(mu_);
  // Read once, because dropExpired matches the stored time with the queue entry by equality.
  const TimePoint now = now_();
  dropExpired(now);
  if (auto it = waiters_.find(transactionID); it != waiters_.end()) {
    it->second->TrySend(std::move(err));
    return;
  }
  signals_[transactionID] = stored{std::move(err), now};
  arrivals_.emplace_back(now, transactionID);
}

size_t PostReceiveRegistry::StoredSignals() {
  std::lock_guard lock(mu_);
  dropExpired(now_());
  return signals_.size();
}

}  // namespace ostrel::hook
