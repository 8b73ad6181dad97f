// The backup manager: creates one step of a repository's backup in a sink,
// and restores a repository from its backup, one repository per call. It
// reaches each repository only through a Repository that its repository
// factory opens for the request: the backup tool's talks to a server over
// RPC (NewManager), the server's own works on its local storages
// (NewManagerLocal). Both write the layout of layout.h, so either restores
// what the other backed up.
//
//   std::unique_ptr<backup::Manager> m = backup::NewManagerLocal(sink, logger, locator, deps...);
//   Error err = m->Create(ctx, {.Repository = repo, .BackupID = "20260101", .Incremental = true});
//
// A step writes the reference list first, then the bundle of what changed
// since the previous step (no object when nothing did), then the custom
// hooks (no object when there are none), and the manifest last: an
// interrupted backup leaves the previous manifest the latest, and an object
// whose copy fails is dropped, never stored truncated.
//
// A restore resets the references when the repository still holds the
// objects, and otherwise fetches the bundles of the whole chain; either way
// it fails unless the references end up those of the backup.
//
// Thread safety: a manager holds only what it was built with; any number of
// Create and Restore calls may run at once.
#ifndef OSTREL_INTERNAL_BACKUP_MANAGER_H_
#define OSTREL_INTERNAL_BACKUP_MANAGER_H_

#include <functional>
#include <memory>

#include "internal/backup/backup.h"
#include "internal/backup/layout.h"
#include "internal/backup/sink.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/reference_backend.h"
#include "internal/grpc/client/pool.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "shared.pb.h"

namespace ostrel::backup {

// Opens the repository a request names, on the server given (zero: the
// one the request context names).
using RepositoryFactory = std::function<Result<std::unique_ptr<Repository>>(
    const Context& ctx, const ::ostrel::Repository& repo, const storages::ServerInfo& server)>;
// The reference backend of repositories a restore creates when the request
// names none.
using ReferenceBackendFunc = std::function<git::ReferenceBackend(const Context& ctx)>;

// The backup tool's manager: each repository over a connection of pool to
// its server (the request's, or the one "ostrel-servers" of the request
// context names for its storage).
std::unique_ptr<Manager> NewManager(std::shared_ptr<Sink> sink, log::Logger logger, std::shared_ptr<Locator> locator,
                                    std::shared_ptr<client::Pool> pool);

// The server's manager: each repository on the server's own storages,
// through NewLocalRepository; the server address and token of a request
// are not used. Repositories a restore creates get the repository layer's
// choice of reference backend unless the request names one.
std::unique_ptr<Manager> NewManagerLocal(std::shared_ptr<Sink> sink, log::Logger logger,
                                         std::shared_ptr<Locator> locator,
                                         std::shared_ptr<const storages::Locator> storageLocator,
                                         std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                         std::shared_ptr<catfile::Cache> catfileCache,
                                         std::shared_ptr<transaction::Manager> txManager,
                                         std::shared_ptr<counter::RepositoryCounter> repoCounter);

// A manager over any repository factory; newReferenceBackend may be empty.
std::unique_ptr<Manager> newManager(std::shared_ptr<Sink> sink, log::Logger logger, std::shared_ptr<Locator> locator,
                                    RepositoryFactory repositoryFactory, ReferenceBackendFunc newReferenceBackend);

// Registers the metrics of backups ("ostrel_backup_latency_seconds",
// "ostrel_backup_bundle_bytes") in the process-wide registry, once; every
// manager does so as it is built, a server at start-up so that they are
// exported before the first backup.
void RegisterMetrics();

// When server is zero, fills it from the "ostrel-servers" metadata of ctx's
// incoming request for storage: "set context server info: %w".
Error setContextServerInfo(const Context& ctx, storages::ServerInfo& server, const std::string& storage);

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_MANAGER_H_
