#include "internal/git/housekeeping/manager/manager.h"

#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/mvcc/cache.h"
#include "internal/git/mvcc/gc.h"
#include "internal/git/reference_backend.h"
#include "internal/ostrel/mvcc/migration/migrator.h"

namespace ostrel::manager {

OptimizeRepositoryOption WithOptimizationStrategyConstructor(housekeeping::OptimizationStrategyConstructor c) {
  return [c = std::move(c)](OptimizeRepositoryConfig& cfg) { cfg.StrategyConstructor = c; };
}

ManagerOption WithMVCCCacheSupport(std::shared_ptr<mvcc::CacheFactory> factory) {
  return [factory = std::move(factory)](RepositoryManager& m) { m.cacheFactory = factory; };
}

std::shared_ptr<RepositoryManager> New(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                                       std::vector<ManagerOption> opts) {
  std::shared_ptr<RepositoryManager> m(
      new RepositoryManager(logger.WithField("system", "housekeeping"), std::move(locator)));
  for (const ManagerOption& opt : opts) opt(*m);
  return m;
}

std::pair<std::function<void()>, bool> RepositoryManager::TryLockRepository(const storages::Repository& repo) {
  const std::string key = repo.GetStorageName() + ":" + storages::RelativePathKey(repo.GetRelativePath());
  std::lock_guard lock(mu);
  if (!runningRepositories.insert(key).second) return {nullptr, false};
  auto once = std::make_shared<std::once_flag>();
  return {[this, key, once] {
            std::call_once(*once, [&] {
              std::lock_guard lock(mu);
              runningRepositories.erase(key);
            });
          },
          true};
}

size_t RepositoryManager::running() {
  std::lock_guard lock(mu);
  return runningRepositories.size();
}

Error RepositoryManager::OptimizeRepository(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                            std::vector<OptimizeRepositoryOption> opts) {
  OptimizeRepositoryConfig cfg;
  for (const OptimizeRepositoryOption& opt : opts) opt(cfg);
  auto [unlock, ok] = TryLockRepository(repo);
  if (!ok) return nullptr;
  Error err = withMVCCCache(ctx, repo, [](const Context&) { return ErrOptimizationNotBuilt; });
  unlock();
  return err;
}

Error RepositoryManager::withMVCCCache(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                       const std::function<Error(const Context&)>& work) {
  if (mvcc::CacheFromContext(ctx) || !cacheFactory) return work(ctx);
  Result<git::ReferenceBackend> backend = repo.ReferenceBackend(ctx);
  if (!backend) return Errorf("detect reference backend: %w", backend.error());
  if (*backend != git::ReferenceBackendMVCC) return work(ctx);

  Result<std::shared_ptr<mvcc::LocalCache>> cache =
      cacheFactory->NewCache(ctx, repo.GetStorageName(), repo.GetRelativePath(), false);
  if (!cache) return Errorf("new mvcc cache: %w", cache.error());
  struct cleanup {
    std::shared_ptr<mvcc::LocalCache> cache;
    ~cleanup() { cache->Cleanup(); }
  } guard{*cache};
  (*cache)->PrepareWithManifest(ctx, "");
  if (Error err = (*cache)->WaitUntilReady(ctx)) return Errorf("prepare mvcc cache: %w", err);
  const Context cache_ctx = gitcmd::ContextWithReferenceBackend(mvcc::ContextWithRegisteredCache(ctx, *cache, 0),
                                                                git::ReferenceBackendMVCC);
  if (Error err = work(cache_ctx)) return err;
  return (*cache)->Commit(cache_ctx);
}

Error RepositoryManager::RunMVCCGarbageCollection(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                  const housekeeping::MVCCConfig& cfg) {
  Result<git::ReferenceBackend> backend = repo.ReferenceBackend(ctx);
  if (!backend) return Errorf("detect reference backend: %w", backend.error());
  if (*backend != git::ReferenceBackendMVCC) return nullptr;
  Result<std::string> path = locator->GetRepoPath(ctx, &repo);
  if (!path) return Errorf("repository path: %w", path.error());

  // A swap the migration has not finished needs its staged directory and
  // old refs; the migration removes them itself once it has.
  Error leftovers_err;
  if (!migration::swapInterrupted(ctx, *path)) leftovers_err = housekeeping::CleanMVCCMigrationLeftovers(*path);
  auto [pruned, prune_err] = mvcc::PruneManifests(
      ctx, *path, {cfg.ManifestsToKeep, cfg.ManifestMinAge, cfg.MaxLockDuration, cfg.MaxAcquireWait});
  auto [collected, collect_err] =
      mvcc::CollectArtifacts(ctx, *path, {cfg.ArtifactMinAge, cfg.MaxLockDuration, cfg.MaxAcquireWait});

  logger
      .WithFields({{"storage_name", Value(repo.GetStorageName())},
                   {"relative_path", Value(repo.GetRelativePath())},
                   {"manifests_removed", Value(pruned.Removed)},
                   {"manifests_skipped", Value(pruned.Skipped)},
                   {"manifests_evicted", Value(pruned.Evicted)},
                   {"manifests_lock_duration_ms", Value(pruned.LockDuration.Milliseconds())},
                   {"artifacts_removed", Value(collected.Removed)},
                   {"artifacts_skipped", Value(collected.Skipped)},
                   {"artifacts_evicted", Value(collected.Evicted)},
                   {"artifacts_lock_duration_ms", Value(collected.LockDuration.Milliseconds())}})
      .InfoContext(ctx, "collected MVCC garbage");
  return Join(leftovers_err, prune_err, collect_err);
}

}  // namespace ostrel::manager
