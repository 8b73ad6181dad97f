/*
 * Keeps a limit's value under a mutex and, when it really changes, stores it and runs the hooks
 * before unlocking, so dependent semaphores follow in order.
 */
#include "internal/limiter/adaptive_limit.h"

#include <memory>

namespace ostrel::limiter {

int AdaptiveLimit::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void AdaptiveLimit::Update(int value) {
  std::lock_guard lock(mu_);
  if (value == current_) return;
  current_ = value;
  for (const AfterUpdateHook& hook : update_hooks_) hook(value);
}

std::shared_ptr<AdaptiveLimit> NewAdaptiveLimit(std::string name, AdaptiveSetting setting) {
  return std::make_shared<AdaptiveLimit>(std::move(name), setting);
}

}  // namespace ostrel::limiter
