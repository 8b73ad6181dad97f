// Optimisation strategies: from one statistics snapshot of a repository,
// which maintenance it needs now (repack objects, prune unreachable loose
// objects, pack references, write the commit-graph) and with which
// settings. A strategy only decides; the maintenance tasks carry the answers
// out.
//
// - heuristical: decides from the statistics; the default of every run.
// - eager: optimises everything whatever the statistics say.
// - selective: the heuristical strategy restricted to named operations, for
//   the housekeeping the RPC middleware schedules after enough writes.
//
// A strategy fixes its expiry (ten days before it was built) at
// construction; the heuristical one also reads the clock when it weighs the
// time since the last full repack. The clock can be replaced for tests.
//
// Thread safety: strategies are immutable once built; their questions may
// be asked from any thread, in any order, any number of times.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_OPTIMIZATION_STRATEGY_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_OPTIMIZATION_STRATEGY_H_

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/housekeeping/config/config.h"
#include "internal/git/stats/stats.h"

namespace ostrel::housekeeping {

using config::OperationCollectMVCCGarbage;
using config::OperationPruneObjects;
using config::OperationRepackObjects;
using config::OperationRepackRefs;
using config::OperationType;
using config::OperationWriteCommitGraph;

// How unreachable loose objects are pruned.
struct PruneObjectsConfig {
  // Objects older than this go; the zero time point sets no expiry.
  std::chrono::system_clock::time_point ExpireBefore;

  friend bool operator==(const PruneObjectsConfig&, const PruneObjectsConfig&) = default;
};

// The wall clock a strategy reads.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Loose objects, stale loose objects and packfiles outside a multi-pack
// index weigh in from this many up.
inline constexpr uint64_t kLooseObjectLimit = 1024;
// A repository with several packs is fully repacked this long after its
// last full repack.
inline constexpr std::chrono::hours kFullRepackCooldownPeriod{5 * 24};

// The four questions of an optimisation run. A "no" comes with an empty
// configuration. Only the commit-graph question can fail, and then its
// answer is no.
class OptimizationStrategy {
 public:
  virtual ~OptimizationStrategy() = default;
  virtual std::pair<bool, config::RepackObjectsConfig> ShouldRepackObjects(const Context& ctx) const = 0;
  virtual std::pair<bool, PruneObjectsConfig> ShouldPruneObjects(const Context& ctx) const = 0;
  virtual bool ShouldRepackReferences(const Context& ctx) const = 0;
  virtual Result<std::pair<bool, config::WriteCommitGraphConfig>> ShouldWriteCommitGraph(const Context& ctx) const = 0;
};

// Builds the strategy of one optimisation run from the repository's
// statistics.
using OptimizationStrategyConstructor =
    std::function<std::shared_ptr<OptimizationStrategy>(const stats::RepositoryInfo& info)>;

class HeuristicalOptimizationStrategy final : public OptimizationStrategy {
 public:
  HeuristicalOptimizationStrategy(stats::RepositoryInfo info, Clock clock);

  // Full when the alternates changed since the last full repack, or when
  // two or more non-cruft packs were last fully repacked over five days
  // ago; geometric without a multi-pack index or with too many packs
  // outside it (log base 1.8 of the total pack size in MiB, at least 2);
  // incremental with more than 1,024 loose objects; else no.
  std::pair<bool, config::RepackObjectsConfig> ShouldRepackObjects(const Context& ctx) const override;
  // More than 1,024 stale loose objects, never in an object pool.
  std::pair<bool, PruneObjectsConfig> ShouldPruneObjects(const Context& ctx) const override;
  // Reftable stacks: a table (less its 28-byte header) not twice the size
  // of the next one. Files: as many loose references as log base 1.15 of
  // the size of `packed-refs` in 100-byte units, at least 16.
  bool ShouldRepackReferences(const Context& ctx) const override;
  // Replacing the chain when pruning will run or the chain is not a split
  // chain with Bloom filters and generation data; else as the repack
  // decides (appending unless a cruft repack with expiry replaces it).
  // "unexpected reference backend: %q" for a backend it does not know.
  Result<std::pair<bool, config::WriteCommitGraphConfig>> ShouldWriteCommitGraph(const Context& ctx) const override;

 private:
  const stats::RepositoryInfo info;
  const Clock clock;
  const std::chrono::system_clock::time_point expireBefore;
};

class EagerOptimizationStrategy final : public OptimizationStrategy {
 public:
  EagerOptimizationStrategy(stats::RepositoryInfo info, Clock clock);

  // Always: geometric without bitmap or multi-pack index on the "mvcc"
  // backend, else full.
  std::pair<bool, config::RepackObjectsConfig> ShouldRepackObjects(const Context& ctx) const override;
  // Always, except for object pools and the "mvcc" backend.
  std::pair<bool, PruneObjectsConfig> ShouldPruneObjects(const Context& ctx) const override;
  bool ShouldRepackReferences(const Context& ctx) const override { return true; }
  // Always, replacing the chain.
  Result<std::pair<bool, config::WriteCommitGraphConfig>> ShouldWriteCommitGraph(const Context& ctx) const override;

 private:
  const stats::RepositoryInfo info;
  const std::chrono::system_clock::time_point expireBefore;
};

// The heuristical strategy restricted to the enabled operations: each
// question is answered "no" unless its operation is enabled. The
// commit-graph question, when enabled, consults the heuristical repack
// decision even when repacking is not enabled.
class SelectiveOptimizationStrategy final : public OptimizationStrategy {
 public:
  SelectiveOptimizationStrategy(std::set<OperationType> ops, const stats::RepositoryInfo& info, Clock clock)
      : enabledOps(std::move(ops)), inner(info, std::move(clock)) {}
  const std::set<OperationType>& EnabledOps() const { return enabledOps; }

  std::pair<bool, config::RepackObjectsConfig> ShouldRepackObjects(const Context& ctx) const override;
  std::pair<bool, PruneObjectsConfig> ShouldPruneObjects(const Context& ctx) const override;
  bool ShouldRepackReferences(const Context& ctx) const override;
  Result<std::pair<bool, config::WriteCommitGraphConfig>> ShouldWriteCommitGraph(const Context& ctx) const override;

 private:
  bool enabled(const OperationType& op) const { return enabledOps.contains(op); }

  const std::set<OperationType> enabledOps;
  const HeuristicalOptimizationStrategy inner;
};

// The system clock.
std::chrono::system_clock::time_point SystemClock();

std::shared_ptr<HeuristicalOptimizationStrategy> NewHeuristicalOptimizationStrategy(
    const stats::RepositoryInfo& info, Clock clock = SystemClock);
std::shared_ptr<EagerOptimizationStrategy> NewEagerOptimizationStrategy(const stats::RepositoryInfo& info,
                                                                        Clock clock = SystemClock);
// Duplicate operation types collapse into one.
std::shared_ptr<SelectiveOptimizationStrategy> NewSelectiveOptimizationStrategy(const std::vector<OperationType>& ops,
                                                                                const stats::RepositoryInfo& info,
                                                                                Clock clock = SystemClock);

}  // namespace ostrel::housekeeping

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_OPTIMIZATION_STRATEGY_H_
