/*
 * Records backup runs in the shared backup sink and reads the newest one back. Both calls take the
 * same path: refuse when the sink is null, check the names in the request, build an IDManager over
 * the sink for this one call, and turn its errors into RPC codes. The sink is tested first, so an
 * unconfigured server answers FailedPrecondition even to a request whose names are bad.
 */
#include "internal/ostrel/service/backup/server.h"

#include "internal/backup/backup.h"
#include "internal/backup/layout.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::backup {

namespace {

// Refuses a prefix that would not stay below the sink's root, by the
// checks of both the request layer and the layout (which also refuses NUL).
Error checkPrefix(const std::string& prefix) {
  // The first check that fails decides the message. Both come out as InvalidArgument, so the RPCs
  // can return the error as it is.
  if (Error err = ::ostrel::backup::ValidatePathPrefix(prefix)) return structerr::NewInvalidArgument("%w", err);
  if (Error err = ::ostrel::backup::CheckPathPrefix(prefix)) return structerr::NewInvalidArgument("%w", err);
  return Error();
}

}  // namespace

std::shared_ptr<Server> NewServer(const service::Dependencies& deps) {
  return std::make_shared<Server>(deps.BackupSink);
}

Result<WriteBackupIDResponse> Server::WriteBackupID(const Context& ctx, const WriteBackupIDRequest& request) {
  if (!sink_) {
    return std::unexpected(structerr::NewFailedPrecondition("write backup ID: server-side backups are not configured"));
  }
  // Tested apart from CheckBackupID so that an empty ID gets this fixed message, which the tests
  // compare word for word.
  if (request.backup_id().empty()) return std::unexpected(structerr::NewInvalidArgument("empty backup ID"));
  if (Error err = ::ostrel::backup::CheckBackupID(request.backup_id())) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  if (Error err = checkPrefix(request.path_prefix())) return std::unexpected(err);

  const ::ostrel::backup::IDManager ids(sink_);
  if (Error err = ids.WriteBackupID(ctx, {.StorageName = request.storage_name(),
                                          .BackupID = request.backup_id(),
                                          .PathPrefix = request.path_prefix()})) {
    return std::unexpected(structerr::NewInternal("write backup id: %w", err));
  }
  return WriteBackupIDResponse();
}

Result<ReadLatestBackupIDResponse> Server::ReadLatestBackupID(const Context& ctx,
                                                              const ReadLatestBackupIDRequest& request) {
  if (!sink_) {
    return std::unexpected(
        structerr::NewFailedPrecondition("read latest backup ID: server-side backups are not configured"));
  }
  if (Error err = checkPrefix(request.path_prefix())) return std::unexpected(err);

  const ::ostrel::backup::IDManager ids(sink_);
  Result<std::string> id = ids.ReadLatestBackupID(ctx, request.path_prefix());
  if (!id) {
    // A prefix without markers is told apart from a sink that failed: the first is NotFound, which
    // a client can take as "no backup yet", the rest is Internal.
    if (Is(id.error(), ::ostrel::backup::ErrDoesntExist)) {
      return std::unexpected(structerr::NewNotFound("no backup id markers found: %w", id.error()));
    }
    return std::unexpected(structerr::NewInternal("read latest backup id: %w", id.error()));
  }
  ReadLatestBackupIDResponse resp;
  resp.set_backup_id(*id);
  return resp;
}

}  // namespace ostrel::service::backup
