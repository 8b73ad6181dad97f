// The router of the legacy election strategies ("sql" and "local"), where
// one primary, kept by the node manager's elector, serves every repository
// of a virtual storage and repositories lie on every node under their
// relative path.
//
// Every route starts from the node manager's shard of the virtual storage.
// Reads go to a healthy node holding the latest generation (or the
// primary); writes to the primary, which must hold the latest generation,
// with the healthy up-to-date secondaries beside it and every other
// secondary to be repaired; creations to the primary with the healthy
// secondaries; maintenance to every healthy node of the shard.
//
// Write and creation routes carry the repository's ID in the router's
// database (a creation reserves one), so that the records and replication
// jobs written after the call name this repository; a write to a
// repository the database does not track carries ID 0. Replica paths are
// the relative paths.
//
// Thread safety: no state of its own; the node manager and the repository
// store are safe for concurrent use, so routes may be computed from any
// number of threads.
#ifndef OSTREL_INTERNAL_KESTRANE_NODE_MANAGER_ROUTER_H_
#define OSTREL_INTERNAL_KESTRANE_NODE_MANAGER_ROUTER_H_

#include <memory>
#include <string>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/nodes/manager.h"
#include "internal/kestrane/router.h"

namespace ostrel::kestrane {

class nodeManagerRouter final : public Router {
 public:
  nodeManagerRouter(std::shared_ptr<const nodes::Manager> mgr, std::shared_ptr<const datastore::RepositoryStore> rs)
      : mgr_(std::move(mgr)), rs_(std::move(rs)) {}

  Result<RepositoryAccessorRoute> RouteRepositoryAccessor(const Context& ctx, const std::string& virtualStorage,
                                                          const std::string& relativePath,
                                                          bool forcePrimary) const override;
  Result<RepositoryMutatorRoute> RouteRepositoryCreation(const Context& ctx, const std::string& virtualStorage,
                                                         const std::string& relativePath,
                                                         const std::string& additionalRelativePath) const override;
  Result<RepositoryMaintenanceRoute> RouteRepositoryMaintenance(const Context& ctx,
                                                                const std::string& virtualStorage,
                                                                const std::string& relativePath) const override;
  Result<RepositoryMutatorRoute> RouteRepositoryMutator(const Context& ctx, const std::string& virtualStorage,
                                                        const std::string& relativePath,
                                                        const std::string& additionalRelativePath) const override;
  Result<RouterNode> RouteStorageAccessor(const Context& ctx, const std::string& virtualStorage) const override;
  Result<StorageMutatorRoute> RouteStorageMutator(const Context& ctx,
                                                  const std::string& virtualStorage) const override;

 private:
  const std::shared_ptr<const nodes::Manager> mgr_;
  const std::shared_ptr<const datastore::RepositoryStore> rs_;
};

std::shared_ptr<Router> NewNodeManagerRouter(std::shared_ptr<const nodes::Manager> mgr,
                                             std::shared_ptr<const datastore::RepositoryStore> rs);

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_NODE_MANAGER_ROUTER_H_
