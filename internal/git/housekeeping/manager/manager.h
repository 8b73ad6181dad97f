// The housekeeping manager: the one place through which the server
// optimises a repository, with at most one optimisation of a repository at
// a time in the process, and the garbage collection of repositories on the
// "mvcc" reference backend.
//
// Built so far: the per-repository run state (TryLockRepository, which the
// MVCC migration uses to stay off repositories under housekeeping), the
// MVCC cache around a run, and MVCC garbage collection. The optimisation
// itself (running the strategy's answers: repacking, pruning, reference
// packing, commit-graphs, stale-data clean-up) and the housekeeping metrics
// are still to come: OptimizeRepository takes the run state and the cache
// and then fails with ErrOptimizationNotBuilt.
//
// Thread safety: every operation may be called from any thread, for the
// same or different repositories.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_MANAGER_MANAGER_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_MANAGER_MANAGER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/housekeeping/housekeeping.h"
#include "internal/git/mvcc/factory.h"
#include "internal/log/logger.h"
#include "internal/ostrel/mvcc/migration/migration_handler.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::manager {

// What OptimizeRepository answers once it holds the repository: the
// optimisation work is not part of this build yet.
inline const Error ErrOptimizationNotBuilt =
    NewError("repository optimization is not available: maintenance tasks are not built");

struct OptimizeRepositoryConfig {
  // Unset: the heuristical strategy.
  housekeeping::OptimizationStrategyConstructor StrategyConstructor;
};
using OptimizeRepositoryOption = std::function<void(OptimizeRepositoryConfig&)>;
OptimizeRepositoryOption WithOptimizationStrategyConstructor(housekeeping::OptimizationStrategyConstructor c);

// What callers need of the manager.
class Manager {
 public:
  virtual ~Manager() = default;
  // Optimises the repository; returns at once without error while another
  // optimisation (or a TryLockRepository holder) has it.
  virtual Error OptimizeRepository(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                   std::vector<OptimizeRepositoryOption> opts = {}) = 0;
  // Prunes old manifests and unreferenced artifacts of an "mvcc"
  // repository (nothing for other backends); the failures joined.
  virtual Error RunMVCCGarbageCollection(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                         const housekeeping::MVCCConfig& cfg) = 0;
};

class RepositoryManager;
using ManagerOption = std::function<void(RepositoryManager&)>;
// Optimisations of "mvcc" repositories run in writer caches of factory.
ManagerOption WithMVCCCacheSupport(std::shared_ptr<mvcc::CacheFactory> factory);

class RepositoryManager final : public Manager, public migration::HousekeepingLocker {
 public:
  Error OptimizeRepository(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                           std::vector<OptimizeRepositoryOption> opts = {}) override;
  Error RunMVCCGarbageCollection(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                 const housekeeping::MVCCConfig& cfg) override;
  // Marks the repository as under housekeeping: the unlock function and
  // true, or nothing and false when it is marked already.
  std::pair<std::function<void()>, bool> TryLockRepository(const storages::Repository& repo) override;

  // Repositories marked; for tests.
  size_t running();

 private:
  friend std::shared_ptr<RepositoryManager> New(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                                                std::vector<ManagerOption> opts);
  friend ManagerOption WithMVCCCacheSupport(std::shared_ptr<mvcc::CacheFactory> factory);
  RepositoryManager(log::Logger logger, std::shared_ptr<const storages::Locator> locator)
      : logger(std::move(logger)), locator(std::move(locator)) {}

  // Runs work in a writer cache of its own for an "mvcc" repository when
  // ctx carries no cache, committing it when work succeeds.
  Error withMVCCCache(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                      const std::function<Error(const Context&)>& work);

  const log::Logger logger;
  const std::shared_ptr<const storages::Locator> locator;
  std::shared_ptr<mvcc::CacheFactory> cacheFactory;

  std::mutex mu;  // guards runningRepositories
  // "<storage>:<relative path>" of every repository under housekeeping.
  std::set<std::string> runningRepositories;
};

// The manager, logging with "system" = "housekeeping", resolving
// repositories with locator.
std::shared_ptr<RepositoryManager> New(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                                       std::vector<ManagerOption> opts = {});

}  // namespace ostrel::manager

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_MANAGER_MANAGER_H_
