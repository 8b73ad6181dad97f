/*
 * Implements contexts as a chain of nodes, each pointing up to its parent, with a shared
 * CancelState for those that can end. Values are found by walking up the nodes; cancellation goes
 * down, from a state to the weakly held states of its children. Cancel functions, a cancelled
 * parent and the deadline timer's thread all end a context through CancelState::Cancel, where the
 * first call wins. That call publishes the error, wakes waiters, cancels the children and then
 * runs the callbacks, with the state's lock released for all but the first step.
 */
#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

namespace context_internal {

// The end of one cancellable context, shared with the value contexts below it. `done` is atomic so
// that Done() needs no lock; it is set under mu after err and cause, so whoever sees it and then
// locks mu reads both complete.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;    // guarded by mu
  Error cause;  // guarded by mu
  std::optional<TimePoint> deadline;  // set at construction
  // Weak, so a long-lived parent does not keep dropped children alive. Guarded by mu.
  std::vector<std::weak_ptr<CancelState>> children;
  size_t prune_at = 8;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback_id = 1;
  // True while Cancel runs the callbacks without the lock; together with callback_thread it tells
  // ContextCallback::Stop whether to wait.
  bool callbacks_running = false;
  std::thread::id callback_thread;
  // Zero means no entry, since the timer's ids start at 1. Atomic because WithDeadline stores it
  // while another thread may be in Cancel.
  std::atomic<uint64_t> timer_id{0};  // its entry in the deadline timer, if any

  void Cancel(Error e, Error c);
};

// Cancels contexts whose deadline passes, from one thread started on first
// use. Never destroyed: threads that outlive main (a reporter still sending,
// say) set and end deadlines while the process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t Schedule(TimePoint when, const std::shared_ptr<CancelState>& state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    const uint64_t id = ++next_id_;
    // Worked out before the insertion, when begin() is still the entry the thread sleeps for. A
    // later or equal deadline needs no wake-up, because the thread looks at the map again after
    // each entry.
    const bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    // The id in the key keeps entries with the same deadline apart.
    entries_.emplace(std::make_pair(when, id), state);
    if (earliest) cv_.notify_one();
    return id;
  }

  // Does nothing when the entry has already fired. The thread is not woken: at worst it wakes at
  // the old time, finds another first entry and sleeps again.
  void Remove(TimePoint when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      // The key is copied because Remove may erase the entry during the wait, which would leave
      // the iterator dangling.
      if (Clock::now() < first->first.first) {
        // Wake at the deadline, or earlier when an earlier one is scheduled.
        const auto key = first->first;
        cv_.wait_until(lock, stop, key.first, [&] { return entries_.empty() || entries_.begin()->first != key; });
        continue;
      }
      std::weak_ptr<CancelState> weak = first->second;
      entries_.erase(first);
      // Cancel runs callbacks, and one that creates a context with a deadline comes back to
      // Schedule, which takes mu_; holding it here would deadlock.
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded, Error());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<CancelState>> entries_;
  uint64_t next_id_ = 0;
  std::jthread thread_;
};

// Ends the context once; later calls return early and leave the first error and cause in place.
// Call it without holding mu.
void CancelState::Cancel(Error e, Error c) {
  std::vector<std::weak_ptr<CancelState>> to_cancel;
  std::map<uint64_t, std::function<void()>> to_run;
  {
    std::lock_guard lock(mu);
    if (done.load()) return;
    err = e;
    cause = c ? c : e;
    done.store(true);
    // Children and callbacks are moved out under the lock and handled after it, so a callback may
    // itself call Err or Stop on this context. From here on Stop no longer finds its id and knows
    // that it came too late.
    to_cancel.swap(children);
    to_run.swap(callbacks);
    callbacks_running = !to_run.empty();
    callback_thread = std::this_thread::get_id();
  }
  cv.notify_all();
  // On a deadline there is nothing to remove: the timer erased the entry before calling. A child
  // ended by its parent's deadline has an entry of its own only for an earlier time, so that one
  // is due too.
  if (timer_id != 0 && e != ErrDeadlineExceeded) DeadlineTimer::Instance().Remove(*deadline, timer_id);
  for (auto& weak : to_cancel) {
    if (auto child = weak.lock()) child->Cancel(e, cause);
  }
  if (to_run.empty()) return;
  for (auto& [id, fn] : to_run) fn();
  {
    std::lock_guard lock(mu);
    callbacks_running = false;
  }
  cv.notify_all();
}

Context MakeValueContext(const Context& parent, const void* key, std::shared_ptr<const void> value);

}  // namespace context_internal

using context_internal::CancelState;
using context_internal::Node;

struct ContextAccess {
  static const std::shared_ptr<const Node>& NodeOf(const Context& ctx) { return ctx.node_; }
  static Context Make(std::shared_ptr<const Node> node) { return Context(std::move(node)); }
};

namespace {

// Null for the background context and after WithoutCancel. The pointer is borrowed from the node,
// so it is good only while a context holds that node.
CancelState* StateOf(const Context& ctx) {
  const auto& node = ContextAccess::NodeOf(ctx);
  return node ? node->cancel.get() : nullptr;
}

// Builds a cancellable child of parent with the given effective deadline.
std::shared_ptr<CancelState> NewChild(const Context& parent, std::optional<TimePoint> deadline,
                                      Context& out) {
  auto state = std::make_shared<CancelState>();
  state->deadline = deadline;
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  node->cancel = state;
  out = ContextAccess::Make(std::move(node));

  if (CancelState* p = StateOf(parent)) {
    Error err, cause;
    {
      // Checking `done` and joining the list under one lock closes the gap with Cancel: either
      // Cancel finds the child in the list, or the child sees a finished parent and ends below.
      std::lock_guard lock(p->mu);
      if (p->done.load()) {
        err = p->err;
        cause = p->cause;
      } else {
        // Sweeps out expired children when the list reaches the threshold. With 8 entries all
        // alive the next sweep comes at 16; with 2 left it stays at 8, so the cost per added child
        // stays small.
        if (p->children.size() >= p->prune_at) {
          std::erase_if(p->children, [](const auto& w) { return w.expired(); });
          p->prune_at = std::max<size_t>(8, p->children.size() * 2);
        }
        p->children.push_back(state);
      }
    }
    if (err) state->Cancel(err, cause);
  }
  return state;
}

}  // namespace

Error Context::Err() const {
  CancelState* s = StateOf(*this);
  if (s == nullptr || !s->done.load()) return Error();
  std::lock_guard lock(s->mu);
  return s->err;
}

bool Context::Done() const {
  CancelState* s = StateOf(*this);
  return s != nullptr && s->done.load();
}

bool Context::CanBeCanceled() const { return StateOf(*this) != nullptr; }

std::optional<TimePoint> Context::Deadline() const {
  CancelState* s = StateOf(*this);
  return s ? s->deadline : std::nullopt;
}

// The nearest node wins. Nodes without a value have a null key, which never matches because Value
// passes the address of a real key.
const void* Context::LookUp(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void Context::Wait() const {
  CancelState* s = StateOf(*this);
  if (s == nullptr) {
    // The background context never ends.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done.load(); });
}

bool Context::WaitUntil(TimePoint t) const {
  CancelState* s = StateOf(*this);
  if (s == nullptr) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(s->mu);
  return s->cv.wait_until(lock, t, [&] { return s->done.load(); });
}

ContextCallback Context::OnDone(std::function<void()> fn) const {
  const auto& node = node_;
  if (!node || !node->cancel) return ContextCallback();
  const std::shared_ptr<CancelState>& s = node->cancel;
  {
    std::lock_guard lock(s->mu);
    if (!s->done.load()) {
      const uint64_t id = s->next_callback_id++;
      s->callbacks.emplace(id, std::move(fn));
      return ContextCallback(s, id);
    }
  }
  // Reached only when the context was already done, so fn has not been moved from. It runs without
  // the lock and may use the context.
  fn();
  return ContextCallback();
}

ContextCallback::ContextCallback(ContextCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ContextCallback& ContextCallback::operator=(ContextCallback&& other) noexcept {
  if (this != &other) {
    // Drops the registration held so far, which can block while its callback runs on another
    // thread.
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool ContextCallback::Stop() {
  if (!state_) return false;
  // Emptying state_ makes a second Stop return false, and the local copy keeps the mutex alive
  // until the lock is released.
  auto state = std::move(state_);
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id_) > 0) return true;
  // A callback that stops itself, or another one of the same context, must not wait for its own
  // thread to finish. Other threads wait until all callbacks of the context have run.
  if (state->callbacks_running && state->callback_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->callbacks_running; });
  }
  return false;
}

Error Cause(const Context& ctx) {
  CancelState* s = StateOf(ctx);
  if (s == nullptr || !s->done.load()) return Error();
  std::lock_guard lock(s->mu);
  return s->cause;
}

// The child reports its parent's deadline but gets no timer entry, since the parent's end reaches
// it through the children list.
std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context ctx;
  auto state = NewChild(parent, parent.Deadline(), ctx);
  return {ctx, [state] { state->Cancel(ErrCanceled, Error()); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  Context ctx;
  auto state = NewChild(parent, parent.Deadline(), ctx);
  return {ctx, [state](Error cause) { state->Cancel(ErrCanceled, cause); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  if (auto current = parent.Deadline(); current && *current <= deadline) {
    // The parent ends first anyway.
    return WithCancel(parent);
  }
  Context ctx;
  auto state = NewChild(parent, deadline, ctx);
  if (!state->done.load()) {
    if (Clock::now() >= deadline) {
      state->Cancel(ErrDeadlineExceeded, Error());
    } else {
      // The id is stored before `done` is read again, while Cancel sets `done` before it reads the
      // id, so at least one side sees the other and removes the entry.
      state->timer_id = context_internal::DeadlineTimer::Instance().Schedule(deadline, state);
      // A cancellation that raced with scheduling must not leave the entry behind.
      if (state->done.load()) context_internal::DeadlineTimer::Instance().Remove(deadline, state->timer_id);
    }
  }
  return {ctx, [state] { state->Cancel(ErrCanceled, Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout.ToChrono());
}

// The node keeps its parent for value look-ups but has no cancel state, so contexts derived from
// it are cut off from the parent's cancellation too.
Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  return ContextAccess::Make(std::move(node));
}

namespace context_internal {

Context MakeValueContext(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  // Sharing the parent's state means that a value context ends with it and needs no place in the
  // children list.
  node->cancel = node->parent ? node->parent->cancel : nullptr;
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

}  // namespace context_internal

}  // namespace ostrel
