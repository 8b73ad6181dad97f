// The MVCC cache interceptors: every RPC on a repository whose reference
// backend is "mvcc" runs its Git processes against one prepared version of
// the repository (a per-request cache), and a successful writing RPC
// publishes the version Git produced.
//
// The external interceptors build the cache (read-only for accessors, a
// writer otherwise), register it under a new cache ID, start its
// preparation, put it and the "mvcc" backend mark into the call's context,
// run the handler, commit on success (a lost race for the manifest pointer
// becomes Aborted "mvcc: %w" with "mvcc_conflict_kind" = "cas_exhausted"),
// and unregister and clean the cache up on every way out, a crash of the
// handler included.
//
// Git hooks that Git runs during such an RPC call back into the internal
// server with the cache ID in their hooks payload. The internal
// interceptors hand those hook RPCs the cache registered under that ID for
// the same repository (FailedPrecondition "mvcc: cache of the spawning RPC
// not found" when there is none), and treat every other method like the
// external ones. All servers share one CacheInterceptor and so one
// registry of live caches.
//
// Thread safety: the interceptors serve any number of calls on any number
// of servers at once.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_MVCC_CACHE_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_MVCC_CACHE_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/mvcc/cache.h"
#include "internal/git/mvcc/factory.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/service.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::middleware::mvcc {

// The caches of the RPCs currently running, by cache ID.
class cacheRegistry {
 public:
  // Registers cache for the repository; its ID (the first is 1, 0 never
  // names a cache) and the function that unregisters it.
  std::pair<::ostrel::mvcc::CacheID, std::function<void()>> add(std::shared_ptr<::ostrel::mvcc::Cache> cache,
                                                                 std::string storage_name, std::string relative_path);
  // The cache registered under id for exactly this repository, or nullptr.
  std::shared_ptr<::ostrel::mvcc::Cache> get(::ostrel::mvcc::CacheID id, std::string_view storage_name,
                                             std::string_view relative_path);
  size_t size();

 private:
  struct registeredCache {
    std::shared_ptr<::ostrel::mvcc::Cache> cache;
    std::string storageName;
    std::string relativePath;
  };

  std::atomic<uint64_t> lastID{0};
  std::mutex mu;  // guards caches
  std::map<::ostrel::mvcc::CacheID, registeredCache> caches;
};

class CacheInterceptor : public std::enable_shared_from_this<CacheInterceptor> {
 public:
  rpc::UnaryServerInterceptor UnaryInterceptor();
  rpc::StreamServerInterceptor StreamInterceptor();
  rpc::UnaryServerInterceptor InternalUnaryInterceptor();
  rpc::StreamServerInterceptor InternalStreamInterceptor();

  // The live caches; for tests.
  size_t registeredCaches() { return caches.size(); }

 private:
  friend std::shared_ptr<CacheInterceptor> NewCacheInterceptor(std::shared_ptr<::ostrel::mvcc::CacheFactory> factory,
                                                               const protoregistry::Registry& registry,
                                                               std::shared_ptr<const storages::Locator> locator,
                                                               log::Logger logger);
  CacheInterceptor(std::shared_ptr<::ostrel::mvcc::CacheFactory> factory, const protoregistry::Registry& registry,
                   std::shared_ptr<const storages::Locator> locator, log::Logger logger)
      : cacheFactory(std::move(factory)),
        registry(registry),
        locator(std::move(locator)),
        logger(std::move(logger)) {}

  // A cache of the repository for the operation, or nullptr when the
  // repository is no "mvcc" repository or no cache can be built.
  std::shared_ptr<::ostrel::mvcc::LocalCache> buildCache(const Context& ctx, const ::ostrel::Repository& repo,
                                                         protoregistry::OpType op);
  bool isMvccReferenceBackend(const Context& ctx, const ::ostrel::Repository& repo);
  // The context of a hook RPC: the spawning RPC's cache, or the "mvcc"
  // backend mark, or ctx unchanged.
  Result<Context> hookContext(const Context& ctx, google::protobuf::Message& request,
                              const protoregistry::MethodInfo& info);

  Result<rpc::MessagePtr> unary(const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                                const rpc::UnaryHandler& next);
  Error stream(rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next);
  Result<rpc::MessagePtr> internalUnary(const Context& ctx, const google::protobuf::Message& req,
                                        const rpc::MethodInfo& info, const rpc::UnaryHandler& next);
  Error internalStream(rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next);

  const std::shared_ptr<::ostrel::mvcc::CacheFactory> cacheFactory;
  const protoregistry::Registry& registry;
  const std::shared_ptr<const storages::Locator> locator;
  const log::Logger logger;
  cacheRegistry caches;
};

// One interceptor for all servers: factory makes the caches, registry
// knows every method of the protocol, locator resolves repositories.
std::shared_ptr<CacheInterceptor> NewCacheInterceptor(std::shared_ptr<::ostrel::mvcc::CacheFactory> factory,
                                                      const protoregistry::Registry& registry,
                                                      std::shared_ptr<const storages::Locator> locator,
                                                      log::Logger logger);

// A commit failure as the client sees it: a lost race for the manifest
// pointer is Aborted "mvcc: %w" with "mvcc_conflict_kind" = "cas_exhausted";
// anything else unchanged.
Error mapCommitError(const Error& err);

bool isHookMethod(std::string_view full_method);
bool recognizedNonOstrelMethod(std::string_view full_method);

}  // namespace ostrel::middleware::mvcc

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_MVCC_CACHE_H_
