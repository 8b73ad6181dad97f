// Repository maintenance: the kinds of optimisation work, the settings of
// MVCC garbage collection, the removal of what a migration to the "mvcc"
// backend left behind, and the optimisation strategies.
//
// Built so far: what the housekeeping middleware and the migration need.
// The repository statistics a strategy decides from, the heuristical and
// eager strategies with their four questions, and the maintenance tasks
// themselves are still to come; RepositoryInfo and OptimizationStrategy
// stand for them.
//
// Thread safety: strategies are immutable once built.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_HOUSEKEEPING_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_HOUSEKEEPING_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace ostrel::housekeeping {

// One kind of housekeeping work.
using OperationType = std::string;
inline const OperationType OperationRepackRefs = "repack_refs";
inline const OperationType OperationRepackObjects = "repack_objects";
inline const OperationType OperationPruneObjects = "prune_objects";
inline const OperationType OperationWriteCommitGraph = "write_commit_graph";
inline const OperationType OperationCollectMVCCGarbage = "collect_mvcc_garbage";

// How MVCC garbage collection runs (mvcc/gc.h).
struct MVCCConfig {
  uint64_t ManifestsToKeep = 0;
  Duration ManifestMinAge;
  Duration ArtifactMinAge;
  Duration MaxLockDuration;
  Duration MaxAcquireWait;
};

// A snapshot of a repository's statistics, from which a strategy decides.
// The statistics are not gathered yet, so the snapshot holds nothing.
struct RepositoryInfo {};

// Decides which maintenance work a repository needs. The questions (repack
// objects, prune objects, repack references, write the commit-graph) come
// with the heuristical strategy.
class OptimizationStrategy {
 public:
  virtual ~OptimizationStrategy() = default;
};

// Builds the strategy of one optimisation run from the repository's
// statistics.
using OptimizationStrategyConstructor =
    std::function<std::shared_ptr<OptimizationStrategy>(const RepositoryInfo& info)>;

// The heuristical strategy restricted to the enabled operations: each
// question is answered "no" unless its operation is enabled.
class SelectiveOptimizationStrategy final : public OptimizationStrategy {
 public:
  SelectiveOptimizationStrategy(std::set<OperationType> ops, RepositoryInfo info)
      : enabledOps(std::move(ops)), info(info) {}
  const std::set<OperationType>& EnabledOps() const { return enabledOps; }

 private:
  const std::set<OperationType> enabledOps;
  const RepositoryInfo info;
};

// Duplicate operation types collapse into one.
std::shared_ptr<SelectiveOptimizationStrategy> NewSelectiveOptimizationStrategy(const std::vector<OperationType>& ops,
                                                                                const RepositoryInfo& info);

// Removes what a migration to the "mvcc" backend left of the earlier
// reference storage in the repository at repo_path: "packed-refs",
// "reftable", "refs.mvcc-old", the staged "ref_migration.*" directories,
// and everything in "refs" except a regular file "heads". The first failure
// stops it.
Error CleanMVCCMigrationLeftovers(const std::string& repo_path);

}  // namespace ostrel::housekeeping

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_HOUSEKEEPING_H_
