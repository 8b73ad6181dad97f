// DeferStack: steps arranged one after another and run in the reverse
// order when the stack goes away, whichever way the scope that holds it
// ends (a start-up that fails half way releases what it built so far).
//
// Thread safety: one owner; not for concurrent use.
#ifndef OSTREL_INTERNAL_BASE_DEFER_H_
#define OSTREL_INTERNAL_BASE_DEFER_H_

#include <functional>
#include <utility>
#include <vector>

namespace ostrel {

class DeferStack {
 public:
  DeferStack() = default;
  DeferStack(const DeferStack&) = delete;
  DeferStack& operator=(const DeferStack&) = delete;
  ~DeferStack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_DEFER_H_
