// The MVCC migration interceptors: where RPCs and the background migration
// to the "mvcc" reference backend meet.
//
// Every RPC that names a target repository (except router-assigned paths
// under "@cluster/") holds that repository's lock in shared mode while it
// runs; a migration takes the same lock exclusively for its short blocked
// section, so no RPC touches a repository while its backend is switched.
// With the feature flag "mvcc_migration" on, read-only RPCs register their
// repository for migration before they run; writing RPCs cancel a running
// migration first and register the repository again once they succeeded
// (RemoveRepository never does).
//
// The migration never queues for the lock: it tries every 10 milliseconds
// and gives up after 5 seconds (ErrBlockTimeout), so a waiting migration
// never delays RPCs, while RPCs that arrive during its blocked section wait
// until it unblocks.
//
// Thread safety: the interceptors serve any number of calls at once; the
// locks of one NewMigrationInterceptors call are shared by both
// interceptors and every migration they register.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_MVCC_MIGRATION_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_MVCC_MIGRATION_H_

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/git/mvcc/locks.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/service.h"
#include "internal/ostrel/mvcc/migration/migration_handler.h"
#include "internal/ostrel/mvcc/migration/repository.h"

namespace ostrel::middleware::mvcc {

struct repoKey {
  std::string storage;
  std::string relativePath;
  friend auto operator<=>(const repoKey&, const repoKey&) = default;
};

// The lock of one repository: RPCs take weight 1, a migration all of it.
struct repositoryLock {
  ::ostrel::mvcc::weightedSemaphore sem{INT64_MAX};
  // Holders and waiters that fetched the lock and have not released it;
  // guarded by the owning repositoryLocks' mutex.
  int references = 0;
};

// The locks of the repositories in use; an entry lives while somebody
// holds or waits for it.
class repositoryLocks : public std::enable_shared_from_this<repositoryLocks> {
 public:
  // The key's lock (made when missing) and a function, acting once, that
  // gives it back.
  std::pair<std::shared_ptr<repositoryLock>, std::function<void()>> fetch(const repoKey& key);
  // The number of entries; for tests.
  size_t size();

 private:
  std::mutex mu;
  std::map<repoKey, std::shared_ptr<repositoryLock>> locks;
};

// Takes all of sem without queueing: tries now and every 10 milliseconds
// until it succeeds, or timeout passes (ErrBlockTimeout), or ctx ends (its
// error).
Error lockForMigration(const Context& ctx, ::ostrel::mvcc::weightedSemaphore& sem, Duration timeout);

// The unary and stream interceptors, over one set of locks. `factory`
// builds the handles of the repositories that are registered, `registry`
// knows every method of the server's protocol, `handler` is the migration
// handler.
std::pair<rpc::UnaryServerInterceptor, rpc::StreamServerInterceptor> NewMigrationInterceptors(
    migration::RepositoryFactory factory, const protoregistry::Registry& registry,
    std::shared_ptr<migration::migrationRegister> handler);

// The same, also handing out the locks; for tests.
std::pair<rpc::UnaryServerInterceptor, rpc::StreamServerInterceptor> newMigrationInterceptors(
    migration::RepositoryFactory factory, const protoregistry::Registry& registry,
    std::shared_ptr<migration::migrationRegister> handler, std::shared_ptr<repositoryLocks> locks);

}  // namespace ostrel::middleware::mvcc

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_MVCC_MIGRATION_H_
