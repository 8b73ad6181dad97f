// KeyedRunnerCache: runs at most one operation per key at a time, and lets
// every caller that asks for the same key while it runs share its result.
//
// A run starts with the first Run of its key and goes on in a task of its
// own under a context that keeps the first caller's values but not its
// cancellation, bounded by three hours. Callers that give up (their context
// ends) get ErrTimeoutWaitingOnFetch and leave the run to the others. A
// failed run is forgotten at once and a successful one when its last waiter
// has left, so nothing is cached beyond one overlapping burst of callers.
//
// The operation may outlive the Run that started it: it must own (capture
// by value) everything it uses. It does not outlive the cache: the
// destructor drains it and waits until every run has ended and released
// what it holds.
//
// Thread safety: Run and Drain may be called from any thread.
#ifndef OSTREL_INTERNAL_GIT_MVCC_RUNNER_CACHE_H_
#define OSTREL_INTERNAL_GIT_MVCC_RUNNER_CACHE_H_

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace ostrel::mvcc {

inline const Error ErrTimeoutWaitingOnFetch = NewError("keyed-runner-cache: timeout waiting on fetch");

// How long one run may take.
inline constexpr Duration kRunnerCacheRunTimeout = 3 * kHour;

template <typename K>
class KeyedRunnerCache {
 public:
  using Operation = std::function<Error(const Context& ctx)>;

  KeyedRunnerCache() = default;
  ~KeyedRunnerCache() {
    Drain();
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }
  KeyedRunnerCache(const KeyedRunnerCache&) = delete;
  KeyedRunnerCache& operator=(const KeyedRunnerCache&) = delete;

  // Runs op for key, or joins the run of key that is going; the run's
  // result, or ErrTimeoutWaitingOnFetch wrapped with ctx's error when ctx
  // ends first.
  Error Run(const Context& ctx, const K& key, Operation op);

  // Cancels every run's context and forgets every entry. Callers waiting
  // on a run keep waiting for its result; a later Run starts afresh.
  void Drain();

  // The number of callers waiting on the run of key; for tests.
  int waiting(const K& key) {
    std::lock_guard lock(state_->mu);
    auto it = state_->items.find(key);
    return it == state_->items.end() ? 0 : it->second->consumers;
  }

 private:
  struct runnerCacheEntry {
    Chan<bool> done;  // closed when the run has ended
    Error err;
    int consumers = 0;
    bool completed = false;
    CancelFunc cancelFn;
  };
  struct state {
    std::mutex mu;
    std::map<K, std::shared_ptr<runnerCacheEntry>> items;
    int running = 0;                // runs whose threads have not ended
    std::condition_variable idle;  // notified when running drops to 0
  };
  using EntryPtr = std::shared_ptr<runnerCacheEntry>;
  // What a run's thread owns besides the state.
  struct runTask {
    K key;
    EntryPtr entry;
    Context ctx;
    CancelFunc cancel;
    Operation op;
  };

  // Removes entry from the map if it is still the one under key; under mu.
  static void forget(state& s, const K& key, const EntryPtr& entry) {
    auto it = s.items.find(key);
    if (it != s.items.end() && it->second == entry) s.items.erase(it);
  }

  static void run(const std::shared_ptr<state>& s, const K& key, const EntryPtr& entry, const Context& ctx,
                  const Operation& op) {
    Error err;
    try {
      err = op(ctx);
    } catch (const std::exception& ex) {
      err = Errorf("KeyedRunnerCache.run: panic recovered: %v", std::string(ex.what()));
    } catch (...) {
      err = NewError("KeyedRunnerCache.run: panic recovered: unknown exception");
    }
    {
      std::lock_guard lock(s->mu);
      entry->err = err;
      entry->completed = true;
      if (err || entry->consumers == 0) forget(*s, key, entry);
    }
    entry->done.Close();
  }

  const std::shared_ptr<state> state_ = std::make_shared<state>();
};

template <typename K>
Error KeyedRunnerCache<K>::Run(const Context& ctx, const K& key, Operation op) {
  EntryPtr entry;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->items.find(key);
    if (it == state_->items.end()) {
      auto [run_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kRunnerCacheRunTimeout);
      entry = std::make_shared<runnerCacheEntry>();
      entry->cancelFn = cancel;
      state_->items.emplace(key, entry);
      auto task = std::make_unique<runTask>(runTask{key, entry, run_ctx, cancel, std::move(op)});
      std::thread([s = state_, task = std::move(task)]() mutable {
        run(s, task->key, task->entry, task->ctx, task->op);
        task->cancel();
        // Everything the run holds goes before it counts as ended, so none
        // of it is left to a thread running on while the process exits.
        task.reset();
        std::lock_guard lock(s->mu);
        if (--s->running == 0) s->idle.notify_all();
      }).detach();
      state_->running++;  // under mu, so before the run can end
    } else {
      entry = it->second;
    }
    entry->consumers++;
  }

  Error result;
  if (Result<std::optional<bool>> r = entry->done.Recv(ctx); r) {
    result = entry->err;  // written before done was closed
  } else {
    result = Errorf("%w: %w", ErrTimeoutWaitingOnFetch, ctx.Err());
  }

  std::lock_guard lock(state_->mu);
  entry->consumers--;
  if (entry->consumers == 0 && entry->completed) forget(*state_, key, entry);
  return result;
}

template <typename K>
void KeyedRunnerCache<K>::Drain() {
  std::lock_guard lock(state_->mu);
  for (auto& [key, entry] : state_->items) entry->cancelFn();
  state_->items.clear();
}

}  // namespace ostrel::mvcc

#endif  // OSTREL_INTERNAL_GIT_MVCC_RUNNER_CACHE_H_
