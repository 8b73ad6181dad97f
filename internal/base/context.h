// Context: cancellation, deadlines and request-scoped values that travel with
// a call through every blocking operation.
//
// A `Context` is a cheap handle; a default-constructed one is the background
// context, which is never cancelled and holds no values. Derived contexts
// (`WithCancel`, `WithTimeout`, `WithDeadline`, `WithValue`, `WithoutCancel`)
// form a tree: cancelling a context cancels every context derived from it,
// and a derived deadline is never later than its parent's.
//
// Thread safety: every operation may be called from any thread. Callbacks
// registered with `OnDone` run on the thread that cancels the context (for a
// deadline, an internal timer thread), so they must be short and must not
// block.
#ifndef OSTREL_INTERNAL_BASE_CONTEXT_H_
#define OSTREL_INTERNAL_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace ostrel {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The error of a context cancelled by its cancel function.
// Never destroyed, like the other error below: ending a context copies it,
// and threads that run on while the process exits end contexts too.
inline const Error& ErrCanceled = *new Error(NewError("context canceled"));
// The error of a context whose deadline passed.
inline const Error& ErrDeadlineExceeded = *new Error(NewError("context deadline exceeded"));

// The key of a context value of type T. Keys are compared by identity, so
// each is a single object, usually `inline const ContextKey<T> kFooKey{"foo"};`.
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

namespace context_internal {
struct CancelState;
struct Node;
}  // namespace context_internal

class ContextCallback;

class Context {
 public:
  // The background context.
  Context() = default;
  static Context Background() { return Context(); }

  // No error while the context runs; ErrCanceled or ErrDeadlineExceeded once
  // it is done.
  Error Err() const;
  bool Done() const;
  // Whether the context can ever be done: false for the background context
  // and for contexts derived from it only by values or WithoutCancel.
  bool CanBeCanceled() const;

  // The time by which the context is cancelled, if any.
  std::optional<TimePoint> Deadline() const;

  // The value stored under key by this context or an ancestor, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(LookUp(&key));
  }

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or the time passes; whether it is done.
  bool WaitUntil(TimePoint t) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d.ToChrono()); }

  // Calls fn once when the context is done (at once, on this thread, when it
  // already is). The callback is unregistered when the returned handle is
  // destroyed or stopped.
  [[nodiscard]] ContextCallback OnDone(std::function<void()> fn) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}
  const void* LookUp(const void* key) const;

  std::shared_ptr<const context_internal::Node> node_;
};

// The cause given to the cancellation of ctx (or of the ancestor that
// cancelled it): for a plain cancel or a deadline, the same as Err().
Error Cause(const Context& ctx);

// A registration made by Context::OnDone.
class [[nodiscard]] ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&& other) noexcept;
  ContextCallback& operator=(ContextCallback&& other) noexcept;
  ~ContextCallback() { Stop(); }

  // Unregisters the callback: true when that happened before the context
  // was cancelled (the callback will not run). Otherwise the callback has
  // run or is running; when it runs on another thread, waits until it has
  // finished.
  bool Stop();

 private:
  friend class Context;
  ContextCallback(std::shared_ptr<context_internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<context_internal::CancelState> state_;
  uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// A context cancelled by the returned function or with its parent. Calling
// the function again has no effect.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel; the function records a cause (nil stands for ErrCanceled).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A context that is also cancelled, with ErrDeadlineExceeded, at `deadline`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that carries value under key and is cancelled with its parent.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
// A context with the parent's values that is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);

// ---------------------------------------------------------------------------
// Implementation details.

namespace context_internal {

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nullptr: never cancelled
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

Context MakeValueContext(const Context& parent, const void* key, std::shared_ptr<const void> value);

}  // namespace context_internal

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return context_internal::MakeValueContext(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_CONTEXT_H_
