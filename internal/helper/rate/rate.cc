#include "internal/helper/rate/rate.h"

#include <algorithm>
#include <chrono>

namespace ostrel::rate {

Limiter::Limiter(double rate, int burst) : rate_(rate), burst_(burst), tokens_(burst), last_(Clock::now()) {}

bool Limiter::AllowAt(TimePoint now) {
  std::lock_guard lock(mu_);
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace ostrel::rate
