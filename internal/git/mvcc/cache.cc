#include "internal/git/mvcc/cache.h"

namespace ostrel::mvcc {

namespace {

struct registered {
  std::shared_ptr<Cache> cache;
  CacheID id = 0;
};

const ContextKey<registered> kCacheKey{"mvcc.cache"};

}  // namespace

Context ContextWithRegisteredCache(const Context& ctx, std::shared_ptr<Cache> cache, CacheID id) {
  return WithValue(ctx, kCacheKey, registered{std::move(cache), id});
}

Context ContextWithCache(const Context& ctx, std::shared_ptr<Cache> cache) {
  return ContextWithRegisteredCache(ctx, std::move(cache), 0);
}

std::shared_ptr<Cache> CacheFromContext(const Context& ctx) {
  const registered* r = ctx.Value(kCacheKey);
  return r != nullptr ? r->cache : nullptr;
}

CacheID CacheIDFromContext(const Context& ctx) {
  const registered* r = ctx.Value(kCacheKey);
  return r != nullptr && r->cache ? r->id : 0;
}

Context ContextWithoutCache(const Context& ctx) {
  if (CacheFromContext(ctx) == nullptr) return ctx;
  return WithValue(ctx, kCacheKey, registered{});
}

}  // namespace ostrel::mvcc
