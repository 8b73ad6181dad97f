// The backup ID service: the markers through which the backup tool, backing
// repositories up through the servers' own backup sink, records the newest
// backup run and reads it back. WriteBackupID leaves an empty object under
// "<path_prefix>/backup_ids/<backup_id>"; ReadLatestBackupID answers the ID
// of the marker stored last under the prefix.
//
// The ID and the prefix become object keys, so both are checked as the
// backup layout checks names (one path element for the ID, a relative path
// without traversal for the prefix) and a request that fails is refused
// with InvalidArgument before the sink is touched.
//
// Without a backup sink (no `bucket_url` in the section `backup`) both RPCs
// answer FailedPrecondition.
//
// Thread safety: the record is immutable after construction; any number of
// calls may run at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_BACKUP_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_BACKUP_SERVER_H_

#include <memory>

#include "backup.ostrel.h"
#include "internal/backup/sink.h"
#include "internal/ostrel/service/dependencies.h"

namespace ostrel::service::backup {

class Server final : public BackupServiceServer {
 public:
  // sink may be null: server-side backups are not configured.
  explicit Server(std::shared_ptr<::ostrel::backup::Sink> sink) : sink_(std::move(sink)) {}

  Result<WriteBackupIDResponse> WriteBackupID(const Context& ctx, const WriteBackupIDRequest& request) override;
  Result<ReadLatestBackupIDResponse> ReadLatestBackupID(const Context& ctx,
                                                        const ReadLatestBackupIDRequest& request) override;

 private:
  std::shared_ptr<::ostrel::backup::Sink> sink_;
};

// The service's record for RegisterAll, over the bundle's BackupSink.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::service::backup

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_BACKUP_SERVER_H_
