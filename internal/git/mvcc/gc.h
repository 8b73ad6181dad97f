// Garbage collection of MVCC repositories: old manifests and the artifacts
// no remaining manifest lists.
//
// Every write leaves a new manifest and new artifacts behind and nothing is
// rewritten, so housekeeping prunes manifests (PruneManifests) and then
// deletes unreferenced artifacts (CollectArtifacts). Both delete only under
// the repository's collection lock (locks.h), taken within a bounded wait,
// and only within a time budget; they stop early when writers wait. Files
// younger than the minimum age (never less than six hours) are never
// deleted, which protects what Git wrote for a version whose manifest is not
// in place yet.
//
// Conditions that make deleting unsafe or pointless (no MVCC data, no
// manifest, the lock not obtained in time, the caller's context ended) end
// in success, with Skipped or Cancelled telling the last two apart. Only
// unexpected file-system and parse failures are errors; failures on single
// files are logged as warnings (with the caller's context's logger) and
// skipped.
//
// Thread safety: both operations may run from any thread; they exclude each
// other and writers through the lock registry.
#ifndef OSTREL_INTERNAL_GIT_MVCC_GC_H_
#define OSTREL_INTERNAL_GIT_MVCC_GC_H_

#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace ostrel::mvcc {

// Neither operation deletes a file younger than this, whatever it is told.
inline constexpr Duration kMinimumGarbageAge = 6 * kHour;

struct ArtifactCollectionConfig {
  Duration ArtifactMinAge;
  // How long the lock may be held for deleting; must be positive.
  Duration MaxLockDuration;
  // How long to wait for the lock.
  Duration MaxAcquireWait;
};

struct ManifestPruningConfig {
  // How many of the newest manifests stay whatever their age; at least 1.
  uint64_t ManifestsToKeep = 0;
  Duration ManifestMinAge;
  Duration MaxLockDuration;
  Duration MaxAcquireWait;
};

struct ArtifactCollectionResult {
  // Files deleted.
  int64_t Removed = 0;
  // The lock was not obtained in time while the caller's context was alive.
  bool Skipped = false;
  // The caller's context had ended.
  bool Cancelled = false;
  // Deleting stopped because writers were waiting.
  bool Evicted = false;
  Duration AcquireDuration;
  Duration LockDuration;

  friend bool operator==(const ArtifactCollectionResult&, const ArtifactCollectionResult&) = default;
};
using ManifestPruningResult = ArtifactCollectionResult;

// The sentinel of a `manifests` directory without any manifest.
inline const Error errNoManifests = NewError("no manifests");

// Deletes the artifacts of the repository at repository_path that no
// manifest lists and that are older than the minimum age. The result holds
// what was done also when there is an error.
std::pair<ArtifactCollectionResult, Error> CollectArtifacts(const Context& ctx, const std::string& repository_path,
                                                            const ArtifactCollectionConfig& cfg);

// Deletes the manifests beyond the newest ManifestsToKeep that are older
// than the minimum age, never the one the pointer names.
std::pair<ManifestPruningResult, Error> PruneManifests(const Context& ctx, const std::string& repository_path,
                                                       const ManifestPruningConfig& cfg);

}  // namespace ostrel::mvcc

#endif  // OSTREL_INTERNAL_GIT_MVCC_GC_H_
