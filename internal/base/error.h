// Errors as values.
//
// An `Error` is a cheap, copyable handle to an immutable error node; a
// default-constructed `Error` is "no error". Nodes carry a message and may
// wrap nothing, one inner error, or several (a multi-wrap, as built by `Join`
// or by `Errorf` with more than one "%w"). Functions that can fail return
// `Error` or `Result<T>`; exceptions are reserved for programming faults.
//
// Error types of other components derive from `ErrorNode` and convert to
// `Error` implicitly, so `return NotFoundError{oid};` works wherever an
// `Error` is expected; `As<NotFoundError>(err)` finds such a node again in a
// chain.
//
// Thread safety: nodes are immutable after construction; `Error` handles may
// be copied and read from any number of threads.
#ifndef OSTREL_INTERNAL_BASE_ERROR_H_
#define OSTREL_INTERNAL_BASE_ERROR_H_

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel {

class Error;

// The base class of every error type.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;

  // The error's text.
  virtual std::string Message() const = 0;

  // The single error this one wraps; no error when it wraps nothing or is a
  // multi-wrap.
  virtual Error Unwrap() const;

  // The members of a multi-wrap; nullptr when this error is not one.
  virtual const std::vector<Error>* UnwrapMulti() const { return nullptr; }

  // A type's own notion of matching `target` in `Is`, beyond identity.
  virtual bool Is(const Error& target) const { return false; }

  // The name of the error's type, as "%T" prints it.
  virtual std::string TypeName() const;
};

// A handle to an error node; no error when default-constructed.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: `return nullptr;` reads as "no error".

  // Any error type converts to an `Error` holding a copy of it.
  template <typename T>
    requires std::derived_from<std::decay_t<T>, ErrorNode>
  Error(T&& node)  // NOLINT: implicit by design.
      : node_(std::make_shared<const std::decay_t<T>>(std::forward<T>(node))) {}

  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }

  // The error's text; "<nil>" for no error.
  std::string Message() const;

  // The node; nullptr for no error.
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  // Identity: two handles are equal when they refer to the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A value or the error that prevented it.
template <typename T>
using Result = std::expected<T, Error>;

// An error with a fixed text that wraps nothing.
Error NewError(std::string text);

// Errorf formats like `Sprintf` (see format.h); each "%w" also wraps its
// argument, which must be an `Error`.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args);

// The error `err` wraps directly; no error for a multi-wrap.
Error Unwrap(const Error& err);

// Whether any error of err's tree is `target`: identical to it, or matching
// it through its own `Is`. The tree is walked depth first through every
// member of a multi-wrap.
bool Is(const Error& err, const Error& target);

// The first node of err's tree (depth first) that is a T, or nullptr. The
// pointer stays valid while `err` (or a copy of it) lives.
template <typename T>
const T* As(const Error& err);

// An error wrapping every non-nil argument, whose text is their texts joined
// by "\n"; no error when all are nil.
Error Join(const std::vector<Error>& errs);
template <typename... E>
  requires(std::convertible_to<E, Error> && ...)
Error Join(const E&... errs) {
  return Join(std::vector<Error>{Error(errs)...});
}

// Walks err's tree depth first, calling visit(node) for each error until it
// returns true; returns whether it did.
template <typename Visit>
bool WalkErrorTree(const Error& err, Visit&& visit);

// Errors as "%w" builds them: a text with one wrapped error, or with several.
class WrapError final : public ErrorNode {
 public:
  WrapError(std::string text, Error inner) : text_(std::move(text)), inner_(std::move(inner)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return inner_; }

 private:
  std::string text_;
  Error inner_;
};

class MultiError final : public ErrorNode {
 public:
  MultiError(std::string text, std::vector<Error> errs) : text_(std::move(text)), errs_(std::move(errs)) {}
  std::string Message() const override { return text_; }
  const std::vector<Error>* UnwrapMulti() const override { return &errs_; }

 private:
  std::string text_;
  std::vector<Error> errs_;
};

// ---------------------------------------------------------------------------
// Implementation details.

template <typename Visit>
bool WalkErrorTree(const Error& err, Visit&& visit) {
  Error cur = err;
  while (cur) {
    if (visit(*cur.node())) return true;
    if (const auto* members = cur.node()->UnwrapMulti()) {
      for (const Error& member : *members) {
        if (WalkErrorTree(member, visit)) return true;
      }
      return false;
    }
    cur = cur.node()->Unwrap();
  }
  return false;
}

template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  WalkErrorTree(err, [&](const ErrorNode& node) {
    found = dynamic_cast<const T*>(&node);
    return found != nullptr;
  });
  return found;
}

}  // namespace ostrel

// Errorf's definition needs FormatArg.
#include "internal/base/format.h"

#endif  // OSTREL_INTERNAL_BASE_ERROR_H_
