// The disk-cache invalidation interceptors: every RPC that may change a
// repository holds a lease on that repository's disk-cache state while it
// runs (cache::Invalidator), so that no response cached before or during
// the change is served afterwards.
//
// Repository-scoped methods whose operation is neither accessor nor
// maintenance (mutators, and methods the schema does not classify) take
// the lease before the handler runs (a stream: when its first request
// arrives, which names the repository) and end it after the handler
// returns, whatever it returns. Health checks and methods of intercepted
// services pass untouched.
//
// Problems of invalidation never fail a call by themselves: they are
// logged at error level with "full_method_name" and counted in
// "ostrel_cacheinvalidator_error_total", and the call runs. One exception
// keeps the cache honest: when the lease cannot be started although the
// cache can hold responses of the repository, running the change would
// leave those responses to be served afterwards, so the call is refused
// with Unavailable "disk cache invalidation: %w" (a stream: its first
// receive, and every later one, returns that error). A repository whose
// cache state cannot even be located (cache::RepoStatePathError) has
// nothing cached, and its call runs.
//
// Thread safety: the interceptors keep no state besides the counters and
// may serve any number of calls at once.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_CACHE_CACHE_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_CACHE_CACHE_H_

#include <memory>
#include <string_view>

#include "internal/cache/cache.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/service.h"
#include "internal/log/logger.h"

namespace ostrel::cache {

// The registry must outlive the interceptors.
rpc::UnaryServerInterceptor UnaryInvalidator(std::shared_ptr<Invalidator> invalidator,
                                             const protoregistry::Registry& registry, log::Logger logger);
rpc::StreamServerInterceptor StreamInvalidator(std::shared_ptr<Invalidator> invalidator,
                                               const protoregistry::Registry& registry, log::Logger logger);

// Counts a call in "ostrel_cacheinvalidator_rpc_total" and, by the
// method's operation ("accessor", "mutator", "maintenance", else
// "unknown"; null counts as unknown), in "ostrel_cacheinvalidator_optype_total".
void countRPCType(const protoregistry::MethodInfo* method);
// Counts an invalidation problem of the method.
void countMethodErr(std::string_view full_method);
// Health checks and methods of intercepted services.
bool shouldIgnore(const protoregistry::Registry& registry, std::string_view full_method);
// Repository scope, and an operation that is neither accessor nor
// maintenance.
bool shouldInvalidate(const protoregistry::MethodInfo& method);

}  // namespace ostrel::cache

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_CACHE_CACHE_H_
