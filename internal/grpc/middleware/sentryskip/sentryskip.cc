#include "internal/grpc/middleware/sentryskip/sentryskip.h"

#include <atomic>
#include <memory>

namespace ostrel::sentryskip {

namespace {
const ContextKey<std::shared_ptr<std::atomic<bool>>> kSkipKey{"sentryskip.flag"};
}  // namespace

Context WithSkipFlag(const Context& ctx) { return WithValue(ctx, kSkipKey, std::make_shared<std::atomic<bool>>(false)); }

void MarkToSkip(const Context& ctx) {
  if (const auto* flag = ctx.Value(kSkipKey)) (*flag)->store(true);
}

bool ShouldSkip(const Context& ctx) {
  const auto* flag = ctx.Value(kSkipKey);
  return flag != nullptr && (*flag)->load();
}

}  // namespace ostrel::sentryskip
