// The object pool service: creates and deletes pools, links a repository
// to a pool, disconnects a repository from its alternates, fetches an
// origin into its pool and names the pool a repository uses. It validates
// requests, maps failures to status codes and leaves the work to the pool
// handle (internal/git/objectpool) and to repository creation and removal
// (internal/ostrel/repoutil).
//
// A pool and the repositories that use it lie on one storage: an origin or
// member on another storage is refused before anything is written.
//
// Thread safety: the record is immutable after construction; any number of
// calls may run at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OBJECTPOOL_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OBJECTPOOL_SERVER_H_

#include <memory>

#include "internal/git/objectpool/objectpool.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "objectpool.ostrel.h"

namespace ostrel::service::objectpool {

namespace objpool = ::ostrel::objectpool;

class server final : public ObjectPoolServiceServer {
 public:
  explicit server(const service::Dependencies& deps);

  Result<CreateObjectPoolResponse> CreateObjectPool(const Context& ctx, const CreateObjectPoolRequest& req) override;
  Result<DeleteObjectPoolResponse> DeleteObjectPool(const Context& ctx, const DeleteObjectPoolRequest& req) override;
  Result<LinkRepositoryToObjectPoolResponse> LinkRepositoryToObjectPool(
      const Context& ctx, const LinkRepositoryToObjectPoolRequest& req) override;
  Result<DisconnectGitAlternatesResponse> DisconnectGitAlternates(const Context& ctx,
                                                                  const DisconnectGitAlternatesRequest& req) override;
  Result<FetchIntoObjectPoolResponse> FetchIntoObjectPool(const Context& ctx,
                                                          const FetchIntoObjectPoolRequest& req) override;
  Result<GetObjectPoolResponse> GetObjectPool(const Context& ctx, const GetObjectPoolRequest& req) override;

 private:
  // The pool a request names, its failures mapped to status codes.
  Result<std::unique_ptr<objpool::ObjectPool>> poolFromRequest(const Context& ctx, const ::ostrel::ObjectPool& pool) const;
  // The fixed MVCC error for a repository on the "mvcc" reference backend.
  Error checkReferenceBackend(const Context& ctx, const ::ostrel::Repository& repo) const;

  objpool::Dependencies poolDeps_;
  std::shared_ptr<counter::RepositoryCounter> repoCounter_;
  localrepo::Factory repoFactory_;
};

// The service of the server's shared components.
std::shared_ptr<server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::service::objectpool

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OBJECTPOOL_SERVER_H_
