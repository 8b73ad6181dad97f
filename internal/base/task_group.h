// TaskGroup: runs tasks on threads of their own and collects the first error.
//
// With a parent context, the group's context() is cancelled (with the error
// as its cause) as soon as a task fails, and when Wait returns, so sibling
// tasks can stop early. SetLimit bounds how many tasks run at once; Go then
// blocks until a slot is free.
//
// Thread safety: Go, TryGo and Wait may be called from any thread; the
// destructor waits for every task.
#ifndef OSTREL_INTERNAL_BASE_TASK_GROUP_H_
#define OSTREL_INTERNAL_BASE_TASK_GROUP_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel {

class TaskGroup {
 public:
  TaskGroup() = default;
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The group's context: the parent's, cancelled by the first failure.
  const Context& context() const { return ctx_; }

  // At most n tasks run at once (n < 0: no limit). Call before starting tasks.
  void SetLimit(int n);

  // Starts task on a thread of its own, first waiting for a free slot.
  void Go(std::function<Error()> task);
  // Starts task when a slot is free; false, without starting it, otherwise.
  bool TryGo(std::function<Error()> task);

  // Waits for every task started so far; returns the first error.
  Error Wait();

 private:
  void Start(std::function<Error()> task);

  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int limit_ = -1;
  int active_ = 0;
  Error err_;
  std::vector<std::jthread> threads_;
};

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_TASK_GROUP_H_
