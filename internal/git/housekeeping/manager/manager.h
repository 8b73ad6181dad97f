// The housekeeping manager: the one place through which the server
// optimises a repository, with at most one optimisation of a repository at
// a time in the process, and the garbage collection of repositories on the
// "mvcc" reference backend.
//
// An optimisation runs, in this order: the stale-data clean-up, the
// worktree clean-up, repacking, pruning, reference packing and commit-graph
// writing, as the strategy asks; it logs one "optimized repository" line
// and records into the housekeeping metrics, which the manager exposes as
// a collector. Offloading and rehydration need a transactional storage
// node, which this server has not: they fail.
//
// Thread safety: every operation may be called from any thread, for the
// same or different repositories.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_MANAGER_MANAGER_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_MANAGER_MANAGER_H_

#include <prometheus/collectable.h>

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
#include "internal/git/housekeeping/clean_stale_data.h"
#include "internal/git/housekeeping/housekeeping.h"
#include "internal/git/housekeeping/metrics.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/mvcc/factory.h"
#include "internal/log/logger.h"
#include "internal/ostrel/mvcc/migration/migration_handler.h"
#include "internal/ostrel/config/prometheus/prometheus.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"

namespace ostrel::manager {

// What offloading and rehydration answer: no storage node exists.
inline const Error ErrNoStorageNode = NewError("unable to retrieve storage node");

// Where an offloaded repository goes.
struct OffloadingConfig {
  std::string CacheRoot;
  std::string SinkBaseURL;
  std::string Prefix;
};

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
  // optimisation (or a TryLockRepository holder) has it. The maintenance
  // tasks need the server's own handle (localrepo::Repo): another one fails.
  virtual Error OptimizeRepository(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                   std::vector<OptimizeRepositoryOption> opts = {}) = 0;
  // Removes stale files and runs the clean-ups of cfg.
  virtual Error CleanStaleData(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                               const housekeeping::CleanStaleDataConfig& cfg) = 0;
  virtual Error OffloadRepository(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                  const OffloadingConfig& cfg) = 0;
  virtual Error RehydrateRepository(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                    const std::string& prefix) = 0;
  // Prunes old manifests and unreferenced artifacts of an "mvcc"
  // repository (nothing for other backends); the failures joined.
  virtual Error RunMVCCGarbageCollection(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                         const housekeeping::MVCCConfig& cfg) = 0;
};

class RepositoryManager;
using ManagerOption = std::function<void(RepositoryManager&)>;
// Optimisations of "mvcc" repositories run in writer caches of factory.
ManagerOption WithMVCCCacheSupport(std::shared_ptr<mvcc::CacheFactory> factory);

class RepositoryManager final : public Manager,
                                public migration::HousekeepingLocker,
                                public ::prometheus::Collectable {
 public:
  Error CleanStaleData(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                       const housekeeping::CleanStaleDataConfig& cfg) override;
  Error OffloadRepository(const Context&, gitcmd::RepositoryExecutor&, const OffloadingConfig&) override {
    return ErrNoStorageNode;
  }
  Error RehydrateRepository(const Context&, gitcmd::RepositoryExecutor&, const std::string&) override {
    return ErrNoStorageNode;
  }
  // The housekeeping metrics.
  std::vector<::prometheus::MetricFamily> Collect() const override { return metrics->Collect(); }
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
  friend std::shared_ptr<RepositoryManager> New(const ::ostrel::prometheus::Config& promCfg, log::Logger logger,
                                                std::shared_ptr<const storages::Locator> locator,
                                                std::shared_ptr<transaction::Manager> txManager,
                                                std::vector<ManagerOption> opts);
  friend ManagerOption WithMVCCCacheSupport(std::shared_ptr<mvcc::CacheFactory> factory);
  RepositoryManager(const ::ostrel::prometheus::Config& promCfg, log::Logger logger,
                    std::shared_ptr<const storages::Locator> locator, std::shared_ptr<transaction::Manager> txManager)
      : logger(std::move(logger)),
        locator(std::move(locator)),
        txManager(std::move(txManager)),
        metrics(housekeeping::NewMetrics(promCfg)) {}

  // The optimisation sequence, in the run state and the MVCC cache.
  Error optimizeRepository(const Context& ctx, localrepo::Repo& repo, const OptimizeRepositoryConfig& cfg);
  // Git's pack-refs when the strategy asks and the backend is not "mvcc";
  // whether it ran.
  Result<bool> packRefsIfNeeded(const Context& ctx, localrepo::Repo& repo,
                                const housekeeping::OptimizationStrategy& strategy);

  // Runs work in a writer cache of its own for an "mvcc" repository when
  // ctx carries no cache, committing it when work succeeds.
  Error withMVCCCache(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                      const std::function<Error(const Context&)>& work);

  const log::Logger logger;
  const std::shared_ptr<const storages::Locator> locator;
  const std::shared_ptr<transaction::Manager> txManager;
  const std::shared_ptr<housekeeping::Metrics> metrics;
  std::shared_ptr<mvcc::CacheFactory> cacheFactory;

  std::mutex mu;  // guards runningRepositories
  // "<storage>:<relative path>" of every repository under housekeeping.
  std::set<std::string> runningRepositories;
};

// The manager, logging with "system" = "housekeeping", resolving
// repositories with locator, voting the clean-ups' reference changes
// through txManager; its task latencies use promCfg's buckets.
std::shared_ptr<RepositoryManager> New(const ::ostrel::prometheus::Config& promCfg, log::Logger logger,
                                       std::shared_ptr<const storages::Locator> locator,
                                       std::shared_ptr<transaction::Manager> txManager,
                                       std::vector<ManagerOption> opts = {});

}  // namespace ostrel::manager

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_MANAGER_MANAGER_H_
