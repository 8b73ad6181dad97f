/*
 * Settles pending transactions by comparing replica checksums. The records are read once and taken
 * in the order the store gives them. For each, RecoverOne asks the primary and then the other
 * voters for a checksum, sorts the voters into updated and outdated, and writes the outcome in
 * three steps: raise the generations, delete the record, queue the jobs. An error up to and
 * including the delete leaves the record in place, while trouble with a job is only logged.
 */
#include "internal/kestrane/recovery.h"

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "repository.ostrel.h"

namespace ostrel::kestrane {
namespace {

Result<std::string> Checksum(const Context& ctx, const std::shared_ptr<rpc::ClientConn>& conn,
                             const std::string& storage, const std::string& replica_path) {
  CalculateChecksumRequest req;
  req.mutable_repository()->set_storage_name(storage);
  req.mutable_repository()->set_relative_path(replica_path);
  auto resp = RepositoryServiceClient(conn).CalculateChecksum(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  return resp->checksum();
}

Error RecoverOne(const Context& ctx, const datastore::PendingTransaction& pt, datastore::PendingTransactionStore& store,
                 const datastore::RepositoryStore& repository_store, datastore::ReplicationEventQueue& queue,
                 const nodes::Connections& connections, const log::Logger& logger) {
  // Both lookups come before any call or write, so a record without a usable primary is left
  // exactly as it was found.
  const auto vs = connections.find(pt.VirtualStorage);
  if (vs == connections.end()) return Errorf("no connections for virtual storage %q", pt.VirtualStorage);
  const auto primary = vs->second.find(pt.PrimaryStorage);
  if (primary == vs->second.end()) return Errorf("no connection for primary storage %q", pt.PrimaryStorage);

  // The primary's checksum is the yardstick for the voters, so failing to get it ends this record,
  // whereas a voter's failure merely makes that voter outdated.
  auto want = Checksum(ctx, primary->second, pt.PrimaryStorage, pt.ReplicaPath);
  if (!want) return Errorf("checksum from primary %q: %w", pt.PrimaryStorage, want.error());

  std::vector<std::string> updated, outdated;
  for (const std::string& voter : pt.ExpectedVoters) {
    // The primary is handed to IncrementGeneration on its own. With primary a and voters a, b and
    // c, of which b matches, updated is {b} and outdated is {c}.
    if (voter == pt.PrimaryStorage) continue;
    const auto conn = vs->second.find(voter);
    if (conn == vs->second.end()) {
      logger.WithField("storage", voter).Warn("no connection for expected voter during recovery, treating as outdated");
      outdated.push_back(voter);
      continue;
    }
    auto got = Checksum(ctx, conn->second, voter, pt.ReplicaPath);
    if (!got) {
      logger.WithError(got.error())
          .WithField("storage", voter)
          .Warn("checksum failed for voter during recovery, treating as outdated");
      outdated.push_back(voter);
      continue;
    }
    (*got == *want ? updated : outdated).push_back(voter);
  }

  // Nothing up to date means nothing changed in the record; the outdated
  // replicas still need their jobs.
  if (Error err = repository_store.IncrementGeneration(ctx, pt.RepositoryID, pt.PrimaryStorage, updated);
      err && !Is(err, datastore::ErrWriteToOutdatedNodes)) {
    // Returning here keeps the record, and no job has been queued yet.
    return Errorf("increment generation: %w", err);
  }
  // The delete follows the generation update, so a failed update can still be retried from the
  // record. Once it succeeds, nothing below makes the function fail.
  if (Error err = store.DeletePendingTransaction(ctx, pt.ID)) return Errorf("delete pending transaction: %w", err);

  for (const std::string& node : outdated) {
    datastore::ReplicationEvent event;
    event.Job.Change = datastore::UpdateRepo;
    event.Job.RepositoryID = pt.RepositoryID;
    event.Job.RelativePath = pt.RelativePath;
    event.Job.VirtualStorage = pt.VirtualStorage;
    event.Job.SourceNodeStorage = pt.PrimaryStorage;
    event.Job.TargetNodeStorage = node;
    auto queued = queue.Enqueue(ctx, event);
    // An equal job already in the queue will do the same work, so that error passes silently.
    // Other errors are logged and the next node is still tried.
    if (!queued && As<datastore::ReplicationEventExistsError>(queued.error()) == nullptr) {
      logger.WithError(queued.error())
          .WithField("secondary", node)
          .Warn("failed to enqueue replication job during recovery");
    }
  }
  return nullptr;
}

}  // namespace

Error RecoverPendingTransactions(const Context& ctx, datastore::PendingTransactionStore& store,
                                 const datastore::RepositoryStore& repository_store,
                                 datastore::ReplicationEventQueue& queue, const nodes::Connections& connections,
                                 const log::Logger& logger) {
  auto pending = store.GetPendingTransactions(ctx);
  if (!pending) return Errorf("get pending transactions: %w", pending.error());
  // Leaving here keeps a start with nothing to settle free of the warning below.
  if (pending->empty()) return nullptr;

  logger.WithField("count", static_cast<int64_t>(pending->size()))
      .Warn("recovering pending transactions from before crash");
  for (const datastore::PendingTransaction& pt : *pending) {
    if (Error err = RecoverOne(ctx, pt, store, repository_store, queue, connections, logger)) {
      logger.WithError(err)
          .WithField("repository_id", pt.RepositoryID)
          .Warn("failed to recover pending transaction, will retry on next startup");
    }
  }
  return nullptr;
}

}  // namespace ostrel::kestrane
