// The dependency record from which the server's RPC services are built.
//
// The start-up sequence fills one record per RPC server; all records point
// at the same long-lived components, so the services of every server share
// caches, managers and pools. A component the process does not have (no
// pool metadata store configured, say) is left empty, and so are the
// storage node and the migration state manager, which this server does not
// run.
//
// Thread safety: a record is filled on the start-up thread and only read
// afterwards; each component guards its own state.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_DEPENDENCIES_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_DEPENDENCIES_H_

#include <memory>

#include "internal/backup/backup.h"
#include "internal/base/context.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/cgroups/cgroups.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/client/pool.h"
#include "internal/cache/cache.h"
#include "internal/grpc/middleware/limithandler/limithandler.h"
#include "internal/limiter/limiter.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/hook/updateref/updateref.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/node.h"
#include "internal/ostrel/storage/relational/relational.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/streamcache/streamcache.h"
#include "internal/wendex/wendex.h"

namespace ostrel::service {

struct Dependencies {
  log::Logger Logger;
  config::Cfg Cfg;
  std::shared_ptr<hook::WendexHookManager> OstrelHookManager;
  std::shared_ptr<transaction::Manager> TransactionManager;
  std::shared_ptr<const storages::Locator> StorageLocator;
  std::shared_ptr<client::Pool> ClientPool;
  std::shared_ptr<gitcmd::CommandFactory> GitCmdFactory;
  // The platform's internal API, or the stub when Git hooks are bypassed.
  std::shared_ptr<const wendex::Client> WendexClient;
  std::shared_ptr<backchannel::Registry> BackchannelRegistry;
  std::shared_ptr<catfile::Cache> CatfileCache;
  std::shared_ptr<cache::DiskCache> DiskCache;
  // Bundle generation for bundle URIs; none when no bucket is configured.
  std::shared_ptr<bundleuri::GenerationManager> BundleURIManager;
  std::shared_ptr<limiter::Limiter> PackObjectsLimiter;
  // Pack data of the pack-objects hook; the disabled cache when unset.
  std::shared_ptr<streamcache::Cache> PackObjectsCache;
  std::shared_ptr<limithandler::LimiterMiddleware> LimitHandler;
  std::shared_ptr<counter::RepositoryCounter> RepositoryCounter;
  std::shared_ptr<manager::Manager> HousekeepingManager;
  // A transactional storage node; this server runs none, so it stays empty.
  std::shared_ptr<storages::Node> Node;
  std::shared_ptr<hook::PostReceiveRegistry> PostReceiveRegistry;
  // Changes one reference with every hook and vote, for the operation
  // services' writes.
  std::shared_ptr<hook::updateref::UpdaterWithHooks> UpdaterWithHooks;
  // Server-side backups: configured when both are set.
  std::shared_ptr<::ostrel::backup::Sink> BackupSink;
  std::shared_ptr<::ostrel::backup::Locator> BackupLocator;
  localrepo::Factory LocalRepositoryFactory;
  // Belongs to a storage node; empty like Node.
  std::shared_ptr<storages::MigrationStateManager> MigrationStateManager;
  std::shared_ptr<relational::PoolStore> PoolMetadataStore;
  std::shared_ptr<relational::ObjectPoolStateManager> ObjectPoolStateManager;
  std::shared_ptr<cgroups::Manager> CgroupsManager;
  // Archive streams of GetArchive; the disabled cache when unset.
  std::shared_ptr<streamcache::Cache> ArchiveCache;
  // Ends when the server shuts down; a context that never ends when unset.
  Context ShutdownContext;

  const Context& GetShutdownContext() const { return ShutdownContext; }
};

}  // namespace ostrel::service

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_DEPENDENCIES_H_
