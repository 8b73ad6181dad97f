/*
 * Carries out a replication job through RPCs to the source and target servers, with the repository
 * store deciding whether a copy is needed and recording its outcome. Replicate looks up the
 * source's generation, has the target copy the repository, matches the pool link through
 * alignObjectPools, and writes the generation last. Destroy likewise changes the server first and
 * the store second. An early error therefore leaves the later records untouched, and a retry
 * starts from the beginning.
 */
#include "internal/kestrane/replicator.h"

#include <string>

#include "corvik/correlation/correlation.h"
#include "internal/base/format.h"
#include "internal/grpc/status/status.h"
#include "objectpool.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::kestrane {
namespace {

::ostrel::Repository Replica(const std::string& storage, const datastore::ReplicationEvent& event) {
  ::ostrel::Repository repo;
  repo.set_storage_name(storage);
  // Source and target share ReplicaPath and differ only in storage name. The job's RelativePath is
  // used only when the generation is recorded.
  repo.set_relative_path(event.Job.ReplicaPath);
  return repo;
}

// The pool a repository borrows from, as its server names it.
Result<GetObjectPoolResponse> GetObjectPool(const Context& ctx, const std::shared_ptr<rpc::ClientConn>& conn,
                                            const ::ostrel::Repository& repo) {
  GetObjectPoolRequest req;
  *req.mutable_repository() = repo;
  return ObjectPoolServiceClient(conn).GetObjectPool(ctx, req);
}

// Reduces a response to a comparable path. An empty result means the repository borrows from no
// pool, so two repositories without pools compare as equal.
std::string PoolPath(const GetObjectPoolResponse& resp) {
  if (!resp.has_object_pool() || !resp.object_pool().has_repository()) return "";
  return resp.object_pool().repository().relative_path();
}

}  // namespace

Error defaultReplicator::Replicate(const Context& ctx, const datastore::ReplicationEvent& event,
                                   const std::shared_ptr<rpc::ClientConn>& source,
                                   const std::shared_ptr<rpc::ClientConn>& target) {
  const ::ostrel::Repository target_repo = Replica(event.Job.TargetNodeStorage, event);
  const ::ostrel::Repository source_repo = Replica(event.Job.SourceNodeStorage, event);
  const log::Logger logger = log_.WithFields({{"virtual_storage", event.Job.VirtualStorage},
                                              {"replication_job_target", event.Job.TargetNodeStorage},
                                              {"replication_job_source", event.Job.SourceNodeStorage},
                                              {"correlation_id", correlation::ExtractFromContext(ctx)}});

  // Read before the copy starts: if the source moves on meanwhile, the target is recorded at the
  // older generation rather than at one it may not hold.
  auto generation = rs_->GetReplicatedGeneration(ctx, event.Job.RepositoryID, event.Job.SourceNodeStorage,
                                                 event.Job.TargetNodeStorage);
  if (!generation) {
    // The store reports a target that is not behind as an error, but here it ends the job
    // successfully. With the source at 5, a target at 5 logs the same-generation message and a
    // target at 6 logs the prevented downgrade.
    if (const auto* downgrade = As<datastore::DowngradeAttemptedError>(generation.error())) {
      logger.WithError(generation.error())
          .Info(downgrade->CurrentGeneration == downgrade->AttemptedGeneration
                    ? "target repository already on the same generation, skipping replication job"
                    : "repository downgrade prevented");
      return nullptr;
    }
    return Errorf("get replicated generation: %w", generation.error());
  }

  ReplicateRepositoryRequest req;
  *req.mutable_repository() = target_repo;
  *req.mutable_source() = source_repo;
  if (auto replicated = RepositoryServiceClient(target).ReplicateRepository(ctx, req); !replicated) {
    const status::Status st = status::Convert(replicated.error());
    // Both code and message must match, because this branch deletes the source's record. Any other
    // failure, including a NotFound with different text, leaves the records alone and fails the
    // job.
    if (st.code() == codes::NotFound && st.message() == "invalid source repository") {
      if (Error err = rs_->DeleteInvalidRepository(ctx, event.Job.RepositoryID, event.Job.SourceNodeStorage)) {
        return Errorf("delete invalid repository: %w", err);
      }
      logger.Info("invalid repository record removed");
      return nullptr;
    }
    return Errorf("failed to create repository: %w", replicated.error());
  }

  // Runs after the copy, which may have just created the target repository, and before
  // SetGeneration. If the generation were recorded first, a failed alignment would be skipped on
  // retry as already up to date.
  if (Error err = alignObjectPools(ctx, event, source, target)) return err;

  // Without a known source generation the copy still counts as done, but there is no number to
  // record for the target.
  if (*generation == datastore::GenerationUnknown) return nullptr;
  return rs_->SetGeneration(ctx, event.Job.RepositoryID, event.Job.TargetNodeStorage, event.Job.RelativePath,
                            *generation);
}

Error defaultReplicator::alignObjectPools(const Context& ctx, const datastore::ReplicationEvent& event,
                                          const std::shared_ptr<rpc::ClientConn>& source,
                                          const std::shared_ptr<rpc::ClientConn>& target) const {
  const ::ostrel::Repository target_repo = Replica(event.Job.TargetNodeStorage, event);
  // Both pools are queried before anything changes, so a failed query leaves the target's link as
  // it was.
  auto source_pool = GetObjectPool(ctx, source, Replica(event.Job.SourceNodeStorage, event));
  if (!source_pool) return source_pool.error();
  auto target_pool = GetObjectPool(ctx, target, target_repo);
  if (!target_pool) return target_pool.error();

  const std::string source_path = PoolPath(*source_pool);
  const std::string target_path = PoolPath(*target_pool);
  if (source_path == target_path) return nullptr;

  // The paths differ here, so an existing target link is the wrong one and goes first. Moving from
  // pool Q to P runs both blocks, leaving Q for no pool runs only this one, and joining P from
  // none runs only the next.
  if (!target_path.empty()) {
    DisconnectGitAlternatesRequest req;
    *req.mutable_repository() = target_repo;
    if (auto resp = ObjectPoolServiceClient(target).DisconnectGitAlternates(ctx, req); !resp) return resp.error();
  }
  if (!source_path.empty()) {
    LinkRepositoryToObjectPoolRequest req;
    *req.mutable_object_pool() = source_pool->object_pool();
    // The message came from the source and names its storage. The link is made on the target
    // server, so the same pool path must be looked up in the target's storage.
    req.mutable_object_pool()->mutable_repository()->set_storage_name(event.Job.TargetNodeStorage);
    *req.mutable_repository() = target_repo;
    auto resp = ObjectPoolServiceClient(target).LinkRepositoryToObjectPool(ctx, req);
    // A partition mismatch is tolerated: the job goes on with the target unlinked. Other link
    // errors fail it.
    if (!resp && resp.error().Message().find("repositories are in different partitions") == std::string::npos) {
      return resp.error();
    }
  }
  return nullptr;
}

Error defaultReplicator::Destroy(const Context& ctx, const datastore::ReplicationEvent& event,
                                 const std::shared_ptr<rpc::ClientConn>& target) {
  RemoveRepositoryRequest req;
  *req.mutable_repository() = Replica(event.Job.TargetNodeStorage, event);
  // Returning here keeps the store's record while the replica may still be on the server.
  if (auto resp = RepositoryServiceClient(target).RemoveRepository(ctx, req); !resp) return resp.error();

  Error err = rs_->DeleteReplica(ctx, event.Job.RepositoryID, event.Job.TargetNodeStorage);
  // The replica is already gone from the server at this point, so a missing record leaves nothing
  // to undo and is only logged.
  if (Is(err, datastore::ErrNoRowsAffected)) {
    log_.WithField("correlation_id", correlation::ExtractFromContext(ctx))
        .WithError(err)
        .Info("deleted repository did not have a store entry");
    return nullptr;
  }
  return err;
}

}  // namespace ostrel::kestrane
