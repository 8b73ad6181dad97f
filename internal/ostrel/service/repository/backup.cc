// Server-side backups and restores: the RPCs that hand a repository of this
// server to a backup manager, made for each call, that writes into or reads
// from the server's backup sink. A server without a sink answers both
// FailedPrecondition before looking at the request.
#include "internal/backup/backup.h"
#include "internal/backup/manager.h"
#include "internal/base/format.h"
#include "internal/git/reference_backend.h"
#include "internal/ostrel/service/repository/server.h"

namespace ostrel::service::repository {
namespace {

// A manager failure: FailedPrecondition with the RPC's own SkippedError
// detail when the manager skipped the repository, Internal otherwise.
template <typename Skipped>
Error managerFailure(const char* what, const Error& err) {
  // Is also finds the sentinel inside a wrapped error. Skipped is a parameter because the two RPCs
  // each have their own SkippedError message, and a client looks for the one that belongs to its
  // call.
  if (Is(err, backup::ErrSkipped)) {
    return structerr::NewFailedPrecondition("%s: %w", what, err).WithDetail(Skipped());
  }
  return structerr::NewInternal("%s: %w", what, err);
}

}  // namespace

backup::ManagerFactory server::localBackupManagers(const service::Dependencies& deps) {
  // Metrics are registered only when both the sink and the locator are there, two of the things
  // the RPCs insist on before they do any work.
  if (deps.BackupSink && deps.BackupLocator) backup::RegisterMetrics();
  // The dependencies are captured by value, so the factory doesn't refer to deps after this
  // function returns.
  return [locator = deps.StorageLocator, gitCmdFactory = deps.GitCmdFactory, catfileCache = deps.CatfileCache,
          txManager = deps.TransactionManager,
          repoCounter = deps.RepositoryCounter](const backup::ManagerConfig& cfg) -> std::unique_ptr<backup::Manager> {
    // Two locators meet here and are easily swapped: cfg.locator finds backups in the sink, while
    // the captured one finds repositories in this server's storages.
    return backup::NewManagerLocal(cfg.sink, cfg.logger, cfg.locator, locator, gitCmdFactory, catfileCache, txManager,
                                   repoCounter);
  };
}

// Builds the server from deps as usual and then replaces its manager factory. The sink and the
// locator still come from deps, so without them the RPCs refuse whatever factory is given; an
// empty factory makes them refuse too.
std::shared_ptr<server> server::withBackup(const service::Dependencies& deps,
                                           backup::ManagerFactory newBackupManager) {
  auto s = std::make_shared<server>(deps);
  s->newBackupManager_ = std::move(newBackupManager);
  return s;
}

// Makes a new manager on each call from the server's sink, locator and logger. The RPCs have
// checked for the factory before; the test here turns an empty one into an error, where calling it
// would throw.
Result<std::unique_ptr<backup::Manager>> server::backupManager() const {
  if (!newBackupManager_) return std::unexpected(NewError("no backup manager"));
  return newBackupManager_(backup::ManagerConfig{.sink = backupSink_, .locator = backupLocator_, .logger = logger_});
}

// Returns the first problem in a fixed order: backup ID, repository, vanity repository, path
// prefix. The repository need not exist to pass, so a missing one is left to the manager and isn't
// reported as an invalid argument.
Error server::validateBackupRepositoryRequest(const Context& ctx, const BackupRepositoryRequest& request) const {
  if (request.backup_id().empty()) return NewError("empty BackupId");
  if (Error err = validateRepository(ctx, request.has_repository() ? &request.repository() : nullptr,
                                     {storages::WithSkipRepositoryExistenceCheck()})) {
    return err;
  }
  // The vanity repository may name a storage this server doesn't have, so the check for the
  // storage is skipped.
  if (Error err =
          validateRepository(ctx, request.has_vanity_repository() ? &request.vanity_repository() : nullptr,
                             {storages::WithSkipStorageExistenceCheck()})) {
    return err;
  }
  return backup::ValidatePathPrefix(request.path_prefix());
}

// Differs from the backup check in two ways: errors say which of the two repositories they
// concern, and an empty backup ID passes, to be handed to the manager together with use_latest.
Error server::validateRestoreRepositoryRequest(const Context& ctx, const RestoreRepositoryRequest& request) const {
  // A restore may be what creates the repository, so it can't be required to exist beforehand.
  if (Error err = validateRepository(ctx, request.has_repository() ? &request.repository() : nullptr,
                                     {storages::WithSkipRepositoryExistenceCheck()})) {
    return Errorf("repository: %w", err);
  }
  if (Error err =
          validateRepository(ctx, request.has_vanity_repository() ? &request.vanity_repository() : nullptr,
                             {storages::WithSkipStorageExistenceCheck()})) {
    return Errorf("vanity repository: %w", err);
  }
  return backup::ValidatePathPrefix(request.path_prefix());
}

Result<BackupRepositoryResponse> server::BackupRepository(const Context& ctx,
                                                          const BackupRepositoryRequest& request) {
  // Comes before validation, so on a server without backups even a malformed request gets
  // FailedPrecondition.
  if (!backupSink_ || !backupLocator_ || !newBackupManager_) {
    return std::unexpected(
        structerr::NewFailedPrecondition("backup repository: server-side backups are not configured"));
  }
  if (Error err = validateBackupRepositoryRequest(ctx, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  auto manager = backupManager();
  if (!manager) return std::unexpected(structerr::NewInternal("backup repository: %w", manager.error()));
  // The manager does the work within this call, and the response has nothing to add: an empty one
  // means that Create returned no error.
  Error err = (*manager)->Create(ctx, backup::CreateRequest{.Repository = request.repository(),
                                                            .VanityRepository = request.vanity_repository(),
                                                            .Incremental = request.incremental(),
                                                            .BackupID = request.backup_id(),
                                                            .LatestBackupID = request.latest_backup_id(),
                                                            .PathPrefix = request.path_prefix()});
  if (err) return std::unexpected(managerFailure<BackupRepositoryResponse::SkippedError>("backup repository", err));
  return BackupRepositoryResponse();
}

Result<RestoreRepositoryResponse> server::RestoreRepository(const Context& ctx,
                                                            const RestoreRepositoryRequest& request) {
  if (!backupSink_ || !backupLocator_ || !newBackupManager_) {
    return std::unexpected(
        structerr::NewFailedPrecondition("restore repository: server-side backups are not configured"));
  }
  if (Error err = validateRestoreRepositoryRequest(ctx, request)) {
    return std::unexpected(structerr::NewInvalidArgument("restore repository: %w", err));
  }
  // Resolved before a manager is made, so an unknown backend is the client's InvalidArgument and
  // nothing has been restored by then.
  Result<git::ReferenceBackend> backend = git::ReferenceBackendByProto(request.reference_backend());
  if (!backend) return std::unexpected(structerr::NewInvalidArgument("restore repository: %w", backend.error()));
  auto manager = backupManager();
  if (!manager) return std::unexpected(structerr::NewInternal("restore repository: %w", manager.error()));
  backup::RestoreRequest restore{.Repository = request.repository(),
                                 .VanityRepository = request.vanity_repository(),
                                 .AlwaysCreate = request.always_create(),
                                 .BackupID = request.backup_id(),
                                 .UseLatest = request.use_latest(),
                                 .PathPrefix = request.path_prefix()};
  // The unspecified value maps to no backend: the manager chooses.
  if (!backend->Name.empty()) restore.ReferenceBackend = *backend;
  if (Error err = (*manager)->Restore(ctx, restore)) {
    // A skipped repository gives FailedPrecondition with the restore's own detail, so a client can
    // tell it from a restore that broke, which is Internal.
    return std::unexpected(managerFailure<RestoreRepositoryResponse::SkippedError>("restore repository", err));
  }
  return RestoreRepositoryResponse();
}

}  // namespace ostrel::service::repository
