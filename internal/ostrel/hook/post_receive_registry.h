// PostReceiveRegistry: where a post-receive hook that waits for the router
// meets the router's signal for its transaction. The two arrive on
// different RPCs and in either order: a signal for a transaction whose hook
// waits wakes it; a signal that comes first is kept for the hook that
// registers later, but only as long as such a hook would wait at all (the
// post-receive wait time-out), so that signals for transactions nobody
// waits for do not pile up.
//
// One registry per process, built empty at start-up and shared by the hook
// manager and the hook service.
//
// Thread safety: every method may be called from any thread; the lock is
// held for map operations only, never while anybody waits.
#ifndef OSTREL_INTERNAL_OSTREL_HOOK_POST_RECEIVE_REGISTRY_H_
#define OSTREL_INTERNAL_OSTREL_HOOK_POST_RECEIVE_REGISTRY_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::hook {

// "transaction already registered": a second waiter for one transaction.
inline const Error ErrPostReceiveAlreadyRegistered = NewError("transaction already registered");

// How long the post-receive hook waits for the router's signal:
// hooks.post_receive_wait_timeout, or 60 seconds when that is not positive.
Duration PostReceiveWaitTimeout(const config::Cfg& cfg);

class PostReceiveRegistry {
 public:
  // Stored signals are dropped once signalLifetime has passed since they
  // arrived; now tells the time (tests pass a clock of their own).
  explicit PostReceiveRegistry(Duration signalLifetime, std::function<TimePoint()> now = Clock::now)
      : signalLifetime_(signalLifetime), now_(std::move(now)) {}

  // A queue of one value that receives the signal for transactionID (an
  // empty error for success), and the clean-up the waiter runs when it stops
  // waiting, whichever way. A signal stored already is consumed and is in
  // the queue at once. ErrPostReceiveAlreadyRegistered while another waiter
  // is registered for the ID.
  Result<std::tuple<std::shared_ptr<Chan<Error>>, std::function<void()>>> RegisterWaiter(uint64_t transactionID);

  // Hands err to the waiter of transactionID without blocking (a second
  // signal to a waiter whose queue is full is dropped), or, without a
  // waiter, stores it in place of any stored before.
  void Signal(uint64_t transactionID, Error err);

  // How many signals are stored for transactions without a waiter.
  size_t StoredSignals();

 private:
  struct stored {
    Error err;
    TimePoint at;
  };
  // Forgets stored signals older than signalLifetime_; mu_ held.
  void dropExpired(TimePoint now);

  const Duration signalLifetime_;
  const std::function<TimePoint()> now_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Chan<Error>>> waiters_;
  std::map<uint64_t, stored> signals_;
  // The stored signals in the order they arrived, for dropping the old
  // ones without a walk over all of them; an entry whose signal was
  // replaced or consumed since is skipped.
  std::deque<std::pair<TimePoint, uint64_t>> arrivals_;
};

// An empty registry that keeps signals for the wait time-out of cfg.
std::shared_ptr<PostReceiveRegistry> NewPostReceiveRegistry(const config::Cfg& cfg);

}  // namespace ostrel::hook

#endif  // OSTREL_INTERNAL_OSTREL_HOOK_POST_RECEIVE_REGISTRY_H_
