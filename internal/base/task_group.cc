/*
 * Gives each task its own thread and keeps the slot count, the first error and the list of threads
 * under one mutex. Go and TryGo reserve a slot before Start creates the thread, and the thread
 * gives it back as its last step under the lock. Wait joins the threads and then ends the context.
 */
#include "internal/base/task_group.h"

namespace ostrel {

TaskGroup::TaskGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancelCause(parent); }

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::SetLimit(int n) {
  std::lock_guard lock(mu_);
  limit_ = n;
}

void TaskGroup::Go(std::function<Error()> task) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return limit_ < 0 || active_ < limit_; });
    // Counted under the same lock as the check, so two callers cannot take the same last slot.
    ++active_;
  }
  Start(std::move(task));
}

bool TaskGroup::TryGo(std::function<Error()> task) {
  {
    std::lock_guard lock(mu_);
    if (limit_ >= 0 && active_ >= limit_) return false;
    ++active_;
  }
  Start(std::move(task));
  return true;
}

void TaskGroup::Start(std::function<Error()> task) {
  std::jthread thread([this, task = std::move(task)] {
    Error err = task();
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (err && !err_) {
        err_ = err;
        first = true;
      }
    }
    if (first && cancel_) cancel_(err);
    {
      std::lock_guard lock(mu_);
      --active_;
    }
    cv_.notify_all();
  });
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(thread));
}

Error TaskGroup::Wait() {
  // A joined task may have added threads meanwhile, so the list is taken again until it is empty.
  for (;;) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    // Joined without the lock, which finishing tasks need themselves.
    for (auto& t : threads) t.join();
  }
  Error err;
  {
    std::lock_guard lock(mu_);
    err = err_;
  }
  // Outside the lock: callbacks on the group's context may start tasks.
  if (cancel_) cancel_(err);
  return err;
}

}  // namespace ostrel
