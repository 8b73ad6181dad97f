// PerRepositoryRouter: the router of the per-repository election strategy.
//
// It keeps no state of its own: every route is computed afresh from this
// instance's health view, the repository's elected primary, the
// generations and assignments the database keeps and the node set's
// connections. Reads go to a healthy replica holding the latest
// generation, writes to the repository's primary (which must hold it) with
// the healthy up-to-date assigned replicas beside it, maintenance to every
// healthy assigned replica. Storage-scoped writes cannot be routed under
// this strategy.
//
// Health-view failures ("virtual storage does not exist", a healthy storage
// without a connection, no healthy node) come before any database access.
//
// Thread safety: read-only after construction; its components are safe for
// concurrent use, so routes may be computed from any number of threads.
#ifndef OSTREL_INTERNAL_KESTRANE_PER_REPOSITORY_ROUTER_H_
#define OSTREL_INTERNAL_KESTRANE_PER_REPOSITORY_ROUTER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/router.h"

namespace ostrel::kestrane {

class PerRepositoryRouter final : public Router {
 public:
  PerRepositoryRouter(nodes::Connections conns, std::shared_ptr<const nodes::PrimaryGetter> pg,
                      std::shared_ptr<nodes::HealthChecker> hc, std::shared_ptr<nodes::Random> rand,
                      std::shared_ptr<const datastore::ConsistentStoragesGetter> csg,
                      std::shared_ptr<const nodes::AssignmentGetter> ag,
                      std::shared_ptr<const datastore::RepositoryStore> rs,
                      std::map<std::string, int> defaultReplicationFactors);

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
  struct assignedNodes {
    RouterNode primary;
    std::vector<RouterNode> secondaries;
    std::vector<std::string> replicationTargets;
  };

  Result<std::vector<RouterNode>> healthyNodes(const std::string& virtualStorage) const;
  Result<RouterNode> pickRandom(const std::vector<RouterNode>& nodes) const;
  Result<std::string> resolveAdditionalReplicaPath(const Context& ctx, const std::string& virtualStorage,
                                                   const std::string& additionalRelativePath) const;
  Result<assignedNodes> assignRepositoryToNodes(const std::string& virtualStorage,
                                                const datastore::RepositoryMetadata* additionalRepoMetadata) const;

  const nodes::Connections conns_;
  const std::shared_ptr<const nodes::PrimaryGetter> pg_;
  const std::shared_ptr<nodes::HealthChecker> hc_;
  const std::shared_ptr<nodes::Random> rand_;
  const std::shared_ptr<const datastore::ConsistentStoragesGetter> csg_;
  const std::shared_ptr<const nodes::AssignmentGetter> ag_;
  const std::shared_ptr<const datastore::RepositoryStore> rs_;
  const std::map<std::string, int> defaultReplicationFactors_;
};

std::shared_ptr<PerRepositoryRouter> NewPerRepositoryRouter(
    nodes::Connections conns, std::shared_ptr<const nodes::PrimaryGetter> pg,
    std::shared_ptr<nodes::HealthChecker> hc, std::shared_ptr<nodes::Random> rand,
    std::shared_ptr<const datastore::ConsistentStoragesGetter> csg, std::shared_ptr<const nodes::AssignmentGetter> ag,
    std::shared_ptr<const datastore::RepositoryStore> rs, std::map<std::string, int> defaultReplicationFactors);

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_PER_REPOSITORY_ROUTER_H_
