/*
 * Chooses a limiter by whether the call's context is authenticated and passes ctx, key and f on
 * unchanged, so that limiter alone decides about queueing, errors and running f.
 */
#include "internal/limiter/dual_limiter.h"

#include "internal/ostrel/server/auth/auth.h"

namespace ostrel::limiter {

Result<std::any> DualLimiter::Limit(const Context& ctx, const std::string& key, const LimitedFunc& f) {
  if (auth::IsAuthenticated(ctx)) return authenticated_->Limit(ctx, key, f);
  return unauthenticated_->Limit(ctx, key, f);
}

std::shared_ptr<DualLimiter> NewDualLimiter(std::shared_ptr<Limiter> authenticated,
                                            std::shared_ptr<Limiter> unauthenticated) {
  return std::make_shared<DualLimiter>(std::move(authenticated), std::move(unauthenticated));
}

}  // namespace ostrel::limiter
