// Repository maintenance: the kinds of optimisation work, the settings of
// MVCC garbage collection, the removal of what a migration to the "mvcc"
// backend left behind, and the optimisation strategies.
//
// The strategies (optimization_strategy.h), repacking, pruning and
// commit-graph writing (objects.h), the stale-data clean-up
// (clean_stale_data.h), the clean-up of old worktrees (worktrees.h) and the
// metrics (metrics.h); the manager (manager/) runs them, reference packing
// included.
//
// Thread safety: strategies are immutable once built; the functions keep
// no state.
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
#include "internal/git/housekeeping/optimization_strategy.h"

namespace ostrel::housekeeping {

// How MVCC garbage collection runs (mvcc/gc.h).
struct MVCCConfig {
  uint64_t ManifestsToKeep = 0;
  Duration ManifestMinAge;
  Duration ArtifactMinAge;
  Duration MaxLockDuration;
  Duration MaxAcquireWait;
};

// Removes what a migration to the "mvcc" backend left of the earlier
// reference storage in the repository at repo_path: "packed-refs",
// "reftable", "refs.mvcc-old", the staged "ref_migration.*" directories,
// and everything in "refs" except a regular file "heads". The first failure
// stops it.
Error CleanMVCCMigrationLeftovers(const std::string& repo_path);

}  // namespace ostrel::housekeeping

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_HOUSEKEEPING_H_
