// The server-side strategy of the backup tool: in place of moving a
// repository's data through the tool, it asks the server that holds the
// repository to back it up, or restore it, with the server's own manager and
// its own configured backup location (BackupRepository, RestoreRepository),
// and keeps the backup ID markers there too (BackupService).
//
// A request's server is its own address and token, or, when both are
// empty, the "ostrel-servers" metadata of the context for the repository's
// storage (storages::InjectOstrelServersEnv puts OSTREL_SERVERS there).
// The latest backup ID is asked of the servers of that metadata in the
// order of their storage names.
//
// A repository the server skipped (Create: NotFound, or the SkippedError
// detail; Restore: the detail only) yields an error matching ErrSkipped.
//
// Thread safety: the adapter holds nothing but the pool, which guards
// itself; any number of calls may run at once. The pool, shared with the
// rest of the run, must outlive the adapter and is closed by its owner.
#ifndef OSTREL_INTERNAL_BACKUP_SERVER_SIDE_H_
#define OSTREL_INTERNAL_BACKUP_SERVER_SIDE_H_

#include <memory>
#include <string>

#include "internal/backup/operator.h"
#include "internal/grpc/client/pool.h"
#include "internal/ostrel/storage/servers.h"

namespace ostrel::backup {

class ServerSideAdapter final : public Operator {
 public:
  explicit ServerSideAdapter(std::shared_ptr<client::Pool> pool) : pool_(std::move(pool)) {}

  // "server-side create: %w" around the failure; a skip also wraps ErrSkipped.
  Error Create(const Context& ctx, const CreateRequest& request) override;
  // "server-side read latest backup id: ..."; ErrDoesntExist when the first
  // server (in storage order) that answers has no marker.
  Result<std::string> ReadLatestBackupID(const Context& ctx, const std::string& prefix) override;
  // "server-side restore: %w", keeping the RPC's code and details.
  Error Restore(const Context& ctx, const RestoreRequest& request) override;
  // "server-side write backup id: %w", keeping the RPC's code.
  Error WriteBackupID(const Context& ctx, const WriteBackupIDRequest& request) override;

 private:
  Result<std::string> readLatestBackupID(const Context& ctx, const storages::ServerInfo& server,
                                         const std::string& storage, const std::string& prefix);

  const std::shared_ptr<client::Pool> pool_;
};

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_SERVER_SIDE_H_
