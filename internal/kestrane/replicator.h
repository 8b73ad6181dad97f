// Carrying out one replication job: bringing a replica up to date from
// another replica of the same repository, or removing it.
//
// For an "update" job the target server copies the repository from the
// source server itself (ReplicateRepository: the target reaches the source
// through the address and token that the caller put into the context's
// outgoing "ostrel-servers" metadata), the target's object-pool membership
// is then made the same as the source's, and the repository store records
// that the target holds the generation it was copied at. A target whose
// record is already at the source's generation or beyond is left alone. For
// a "delete" or "delete_replica" job the target server removes its replica
// and the store forgets the replica's record.
//
// Every call works on the job and the connections it is given and on the
// repository store; RPCs and queries run on the caller's context, which
// carries the job's correlation ID, and get no deadline of their own.
//
// Thread safety: a replicator keeps no state between calls; any number of
// workers may use one at once.
#ifndef OSTREL_INTERNAL_KESTRANE_REPLICATOR_H_
#define OSTREL_INTERNAL_KESTRANE_REPLICATOR_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane {

// Both operations return no error when the job is done or has become
// unnecessary; any error leaves the job to be retried.
class Replicator {
 public:
  virtual ~Replicator() = default;
  // Removes the job's replica from the target server, then its record.
  virtual Error Destroy(const Context& ctx, const datastore::ReplicationEvent& event,
                        const std::shared_ptr<rpc::ClientConn>& target) = 0;
  // Brings the target replica up to date from the source replica.
  virtual Error Replicate(const Context& ctx, const datastore::ReplicationEvent& event,
                          const std::shared_ptr<rpc::ClientConn>& source,
                          const std::shared_ptr<rpc::ClientConn>& target) = 0;
};

// The replicator the replication manager uses. The job's ReplicaPath must
// already name the replica on the servers.
class defaultReplicator final : public Replicator {
 public:
  defaultReplicator(std::shared_ptr<const datastore::RepositoryStore> rs, log::Logger log)
      : rs_(std::move(rs)), log_(std::move(log)) {}

  Error Destroy(const Context& ctx, const datastore::ReplicationEvent& event,
                const std::shared_ptr<rpc::ClientConn>& target) override;
  Error Replicate(const Context& ctx, const datastore::ReplicationEvent& event,
                  const std::shared_ptr<rpc::ClientConn>& source,
                  const std::shared_ptr<rpc::ClientConn>& target) override;

 private:
  // Makes the target's pool link the source's, after the copy.
  Error alignObjectPools(const Context& ctx, const datastore::ReplicationEvent& event,
                         const std::shared_ptr<rpc::ClientConn>& source,
                         const std::shared_ptr<rpc::ClientConn>& target) const;

  std::shared_ptr<const datastore::RepositoryStore> rs_;
  log::Logger log_;
};

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_REPLICATOR_H_
