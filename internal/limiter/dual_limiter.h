// DualLimiter: one limiter for calls made for a named user, another for
// anonymous ones.
//
// Thread safety: as the limiters it wraps.
#ifndef OSTREL_INTERNAL_LIMITER_DUAL_LIMITER_H_
#define OSTREL_INTERNAL_LIMITER_DUAL_LIMITER_H_

#include <memory>

#include "internal/limiter/limiter.h"

namespace ostrel::limiter {

// Sends calls of authenticated users (a non-empty "username" in the call's
// metadata) to one limiter and all others to the second.
class DualLimiter final : public Limiter {
 public:
  DualLimiter(std::shared_ptr<Limiter> authenticated, std::shared_ptr<Limiter> unauthenticated)
      : authenticated_(std::move(authenticated)), unauthenticated_(std::move(unauthenticated)) {}
  Result<std::any> Limit(const Context& ctx, const std::string& key, const LimitedFunc& f) override;

 private:
  std::shared_ptr<Limiter> authenticated_;
  std::shared_ptr<Limiter> unauthenticated_;
};

std::shared_ptr<DualLimiter> NewDualLimiter(std::shared_ptr<Limiter> authenticated,
                                            std::shared_ptr<Limiter> unauthenticated);


}  // namespace ostrel::limiter

#endif  // OSTREL_INTERNAL_LIMITER_DUAL_LIMITER_H_
