// The pool repository named in an object-pool request.
#ifndef OSTREL_INTERNAL_GIT_OBJECTPOOL_POOL_REQUEST_H_
#define OSTREL_INTERNAL_GIT_OBJECTPOOL_POOL_REQUEST_H_

#include "internal/base/error.h"
#include "internal/structerr/structerr.h"
#include "shared.pb.h"

namespace ostrel::objectpool {

// Any request that names an object pool.
template <typename R>
concept PoolRequest = requires(const R& r) {
  { r.object_pool() } -> std::convertible_to<const ::ostrel::ObjectPool&>;
  { r.has_object_pool() } -> std::convertible_to<bool>;
};

// InvalidArgument "no object pool repository": the request names no pool
// repository.
const Error& ErrMissingPool();

// The Repository of the request's pool; InvalidArgument "no object pool
// repository" when the request names no pool or the pool no repository.
template <PoolRequest R>
Result<const Repository*> ExtractPool(const R& req) {
  if (!req.has_object_pool() || !req.object_pool().has_repository()) {
    return std::unexpected(ErrMissingPool());
  }
  return &req.object_pool().repository();
}

}  // namespace ostrel::objectpool

#endif  // OSTREL_INTERNAL_GIT_OBJECTPOOL_POOL_REQUEST_H_
