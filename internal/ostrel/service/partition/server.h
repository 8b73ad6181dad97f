// The partition service: the partitions of a storage node's storages, page
// by page, and backups of one partition into the backup sink.
//
// ListPartitions pages through a storage's partitions in ID order, 100 to
// a page unless the request says otherwise; a page that has a successor
// carries the token of the successor's first partition. BackupPartition
// archives the snapshot of the partition that the call's storage
// transaction reads, as "partition-backups/<storage>/<partition>/<LSN>.tar"
// (the member "kv-state" with the key-value state, then "fs/" with the
// snapshot's directories and regular files in lexical order), and puts a
// line {"timestamp":...,"path":<archive key>} on top of the manifest
// "partition-manifests/<storage>/<partition>.json".
//
// The archive is stored before its line is added, so a manifest never
// names an archive that a failed backup left unstored; one update of a
// manifest runs at a time in the process, so backups of one partition that
// finish together keep both lines. The storage name and the partition ID
// become object keys and are refused (InvalidArgument) unless they are one
// plain name and a decimal unsigned 64-bit number.
//
// This server has no storage node and no call carries a transaction: as
// built, ListPartitions answers Internal "transactions not enabled" and
// BackupPartition FailedPrecondition (no sink) or Internal (no
// transaction).
//
// Thread safety: the record is immutable after construction; any number of
// calls may run at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_PARTITION_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_PARTITION_SERVER_H_

#include <memory>
#include <string>

#include "internal/backup/sink.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/log/logger.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/node.h"
#include "internal/ostrel/transaction/manager.h"
#include "partition.ostrel.h"

namespace ostrel::service::partition {

class Server final : public PartitionServiceServer {
 public:
  // node and sink may be null.
  Server(log::Logger logger, std::shared_ptr<transaction::Manager> txManager, std::shared_ptr<storages::Node> node,
         std::shared_ptr<::ostrel::backup::Sink> sink);

  Result<ListPartitionsResponse> ListPartitions(const Context& ctx, const ListPartitionsRequest& request) override;
  Result<BackupPartitionResponse> BackupPartition(const Context& ctx, const BackupPartitionRequest& request) override;

 private:
  // Puts the line of archiveKey on top of the manifest under manifestKey.
  Error updateManifest(const Context& ctx, const std::string& manifestKey, const std::string& archiveKey);

  log::Logger logger_;
  std::shared_ptr<transaction::Manager> txManager_;
  std::shared_ptr<storages::Node> node_;
  std::shared_ptr<::ostrel::backup::Sink> sink_;
};

// Writes the archive of the snapshot at root, with kvFile (read from its
// current position) as "kv-state", into w.
Error writeTarball(const std::string& root, os::File& kvFile, Writer& w);

// The service's record for RegisterAll.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::service::partition

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_PARTITION_SERVER_H_
