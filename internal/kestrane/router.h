// Routers: where the router sends a call that names a virtual storage.
//
// A Router turns a virtual storage and, for repository-scoped calls, a
// relative path into concrete nodes: one node for a read, a primary with
// secondaries and the storages to repair for a write, every suitable replica
// for maintenance, one node or a primary with secondaries for storage-scoped
// calls. Routes borrow the node set's connections; they are values, made
// afresh for every call.
//
// Thread safety: implementations are called from many calls at once.
#ifndef OSTREL_INTERNAL_KESTRANE_ROUTER_H_
#define OSTREL_INTERNAL_KESTRANE_ROUTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"
#include "internal/structerr/structerr.h"

namespace ostrel::kestrane {

inline const Error ErrNoHealthyNodes = NewError("no healthy nodes");
inline const Error ErrNoSuitableNode = NewError("no suitable node to serve the request");
inline const Error errPrimaryUnassigned = NewError("primary node is not assigned");

// A write whose repository's primary does not hold the latest generation.
inline const Error ErrRepositoryReadOnly =
    structerr::NewFailedPrecondition("repository is in read-only mode");

// A request's additional repository (a pool, a fork's source) that the
// router's database does not know.
class additionalRepositoryNotFoundError final : public ErrorNode {
 public:
  additionalRepositoryNotFoundError(std::string storage_name, std::string relative_path)
      : storageName(std::move(storage_name)), relativePath(std::move(relative_path)) {}
  std::string Message() const override { return "additional repository not found"; }
  std::string TypeName() const override { return "kestrane.additionalRepositoryNotFoundError"; }

  std::string storageName;
  std::string relativePath;
};

// One node as a route names it. Equal when both the storage and the
// connection object are.
struct RouterNode {
  std::string Storage;
  std::shared_ptr<rpc::ClientConn> Connection;

  bool operator==(const RouterNode&) const = default;
  void addLogFields(const Context& ctx) const;
};

struct RepositoryAccessorRoute {
  std::string ReplicaPath;
  RouterNode Node;

  void addLogFields(const Context& ctx) const;
};

struct RepositoryMutatorRoute {
  int64_t RepositoryID = 0;
  std::string ReplicaPath;
  // Empty when the request has no additional repository.
  std::string AdditionalReplicaPath;
  RouterNode Primary;
  // Healthy, up-to-date nodes that write and vote beside the primary.
  std::vector<RouterNode> Secondaries;
  // Assigned storages left out of the write, to be repaired afterwards.
  std::vector<std::string> ReplicationTargets;

  void addLogFields(const Context& ctx) const;
};

struct RepositoryMaintenanceRoute {
  int64_t RepositoryID = 0;
  std::string ReplicaPath;
  std::vector<RouterNode> Nodes;

  void addLogFields(const Context& ctx) const;
};

struct StorageMutatorRoute {
  RouterNode Primary;
  std::vector<RouterNode> Secondaries;

  void addLogFields(const Context& ctx) const;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual Result<RepositoryAccessorRoute> RouteRepositoryAccessor(const Context& ctx,
                                                                  const std::string& virtualStorage,
                                                                  const std::string& relativePath,
                                                                  bool forcePrimary) const = 0;
  // For the calls that create their repository. An empty additional path
  // means the request names no additional repository.
  virtual Result<RepositoryMutatorRoute> RouteRepositoryCreation(const Context& ctx,
                                                                 const std::string& virtualStorage,
                                                                 const std::string& relativePath,
                                                                 const std::string& additionalRelativePath) const = 0;
  virtual Result<RepositoryMaintenanceRoute> RouteRepositoryMaintenance(const Context& ctx,
                                                                        const std::string& virtualStorage,
                                                                        const std::string& relativePath) const = 0;
  virtual Result<RepositoryMutatorRoute> RouteRepositoryMutator(const Context& ctx,
                                                                const std::string& virtualStorage,
                                                                const std::string& relativePath,
                                                                const std::string& additionalRelativePath) const = 0;
  virtual Result<RouterNode> RouteStorageAccessor(const Context& ctx, const std::string& virtualStorage) const = 0;
  virtual Result<StorageMutatorRoute> RouteStorageMutator(const Context& ctx,
                                                          const std::string& virtualStorage) const = 0;
};

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_ROUTER_H_
