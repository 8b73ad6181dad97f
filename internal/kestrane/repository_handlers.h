// The repository RPCs the router answers itself under the per-repository
// election strategy, from its database and, where needed, one or all
// replicas, instead of proxying them:
//
//   RepositoryExists   the database's record alone
//   RemoveRepository   the record, then every replica
//   DeleteObjectPool   the same for an object pool; an unknown pool is no error
//   GetObjectPool      one up-to-date replica, its pool path turned back into
//                      the path clients know
//   BackupRepository   one up-to-date replica under its replica path, or any
//                      healthy node for a repository the database does not hold
//   WalkRepos          the recorded paths of a virtual storage
//
// Each handler gets the raw call stream, reads the one request itself and
// writes the one response (or, for WalkRepos, the stream of them).
//
// A removal deletes the record before any node is contacted, then removes
// every replica in parallel and waits for all of them. The replica calls
// have 10 seconds but do not end when the caller goes away: once the record
// is gone nothing else would ever remove them. Node failures are logged,
// never returned: a replica a node failed to remove stays on it.
//
// Thread safety: the handlers keep no state between calls; any number of
// calls may run at once.
#ifndef OSTREL_INTERNAL_KESTRANE_REPOSITORY_HANDLERS_H_
#define OSTREL_INTERNAL_KESTRANE_REPOSITORY_HANDLERS_H_

#include "internal/base/error.h"
#include "internal/grpc/rpc/service.h"
#include "internal/grpc/rpc/stream.h"
#include "internal/kestrane/server_factory.h"

namespace ostrel::kestrane {

Error RepositoryExistsHandler(const Dependencies& deps, rpc::ServerStream& stream);
Error RemoveRepositoryHandler(const Dependencies& deps, rpc::ServerStream& stream);
Error DeleteObjectPoolHandler(const Dependencies& deps, rpc::ServerStream& stream);
Error GetObjectPoolHandler(const Dependencies& deps, rpc::ServerStream& stream);
Error BackupRepositoryHandler(const Dependencies& deps, rpc::ServerStream& stream);
Error WalkReposHandler(const Dependencies& deps, rpc::ServerStream& stream);

// Registers the six handlers on server, each as a bidirectional stream of
// its service; the other methods of those services still reach the proxy.
void RegisterRepositoryHandlers(rpc::ServiceRegistrar& server, const Dependencies& deps);

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_REPOSITORY_HANDLERS_H_
