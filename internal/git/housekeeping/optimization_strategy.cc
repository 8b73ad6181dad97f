#include "internal/git/housekeeping/optimization_strategy.h"

#include <algorithm>
#include <cmath>

namespace ostrel::housekeeping {
namespace {

using Time = std::chrono::system_clock::time_point;

// Unreachable objects younger than this survive pruning and cruft expiry.
constexpr std::chrono::hours kExpiryGracePeriod{240};

config::RepackObjectsConfig fullRepack(const stats::RepositoryInfo& info, Time expire_before) {
  const bool bitmap = info.Alternates.ObjectDirectories.empty();
  if (info.IsObjectPool) {
    // A pool keeps every object: its members may need any of them.
    return {config::RepackObjectsStrategyFullWithUnreachable, bitmap, true, Time()};
  }
  return {config::RepackObjectsStrategyFullWithCruft, bitmap, true, expire_before};
}

config::RepackObjectsConfig geometricRepack(const stats::RepositoryInfo& info) {
  return {config::RepackObjectsStrategyGeometric, info.Alternates.ObjectDirectories.empty(), true, Time()};
}

}  // namespace

Time SystemClock() { return std::chrono::system_clock::now(); }

HeuristicalOptimizationStrategy::HeuristicalOptimizationStrategy(stats::RepositoryInfo info, Clock clock)
    : info(std::move(info)), clock(std::move(clock)), expireBefore(this->clock() - kExpiryGracePeriod) {}

std::pair<bool, config::RepackObjectsConfig> HeuristicalOptimizationStrategy::ShouldRepackObjects(
    const Context&) const {
  const stats::PackfilesInfo& packs = info.Packfiles;
  if (packs.Count == 0 && info.LooseObjects.Count == 0) return {false, {}};

  // Objects borrowed from changed alternates are only dropped by a full
  // repack; so are many packs that have not been merged for a while. A
  // repository never fully repacked counts as repacked long ago.
  if (info.Alternates.LastModified > packs.LastFullRepack ||
      (packs.Count - packs.CruftCount > 1 && clock() - packs.LastFullRepack > kFullRepackCooldownPeriod)) {
    return {true, fullRepack(info, expireBefore)};
  }

  if (!packs.MultiPackIndex.Exists) return {true, geometricRepack(info)};

  // Packs outside the multi-pack index are merged geometrically once there
  // are more of them than a bound that grows slowly with the repository.
  // Below 1 MiB the logarithm is minus infinity and the bound 2. A stale
  // index listing more packs than exist wraps around and repacks.
  const double bound = std::max(2.0, std::log(static_cast<double>(packs.Size / (1024 * 1024))) / std::log(1.8));
  const auto threshold = static_cast<uint64_t>(bound);
  const uint64_t outside = packs.Count - packs.MultiPackIndex.PackfileCount;
  if (threshold < outside) return {true, geometricRepack(info)};

  if (info.LooseObjects.Count > kLooseObjectLimit) {
    return {true, {config::RepackObjectsStrategyIncrementalWithUnreachable, false, false, Time()}};
  }
  return {false, {}};
}

std::pair<bool, PruneObjectsConfig> HeuristicalOptimizationStrategy::ShouldPruneObjects(const Context&) const {
  // Pools are never pruned: their members may reference any object.
  if (info.IsObjectPool || info.LooseObjects.StaleCount <= kLooseObjectLimit) return {false, {}};
  return {true, {expireBefore}};
}

bool HeuristicalOptimizationStrategy::ShouldRepackReferences(const Context&) const {
  const stats::ReferencesInfo& refs = info.References;
  const std::vector<stats::ReftableTable>& tables = refs.ReftableTables;
  if (refs.LooseReferencesCount == 0 && tables.size() <= 1) return false;

  if (tables.size() >= 2) {
    // A stack whose tables (less their headers) do not halve from one to
    // the next wants compacting. The arithmetic is unsigned, as Git's.
    constexpr uint64_t kHeader = 28;
    for (size_t i = tables.size() - 1; i > 0; --i) {
      const uint64_t older = tables[i - 1].Size;
      const uint64_t newer = tables[i].Size;
      if (2 * (newer - kHeader) > older - kHeader) return true;
    }
    return false;
  }

  // Missing or empty packed-refs: the logarithm is minus infinity and the
  // bound 16.
  const double bound =
      std::max(16.0, std::log(static_cast<double>(refs.PackedReferencesSize) / 100.0) / std::log(1.15));
  return refs.LooseReferencesCount >= static_cast<uint64_t>(bound);
}

Result<std::pair<bool, config::WriteCommitGraphConfig>> HeuristicalOptimizationStrategy::ShouldWriteCommitGraph(
    const Context& ctx) const {
  const stats::ReferencesInfo& refs = info.References;
  if (refs.ReferenceBackendName == "files") {
    // Without references there are no commits to index.
    if (refs.LooseReferencesCount == 0 && refs.PackedReferencesSize == 0) {
      return std::pair<bool, config::WriteCommitGraphConfig>{false, {}};
    }
  } else if (refs.ReferenceBackendName != "reftable" && refs.ReferenceBackendName != "mvcc") {
    return std::unexpected(Errorf("unexpected reference backend: %q", refs.ReferenceBackendName));
  }

  // Pruning may remove commits a chain refers to.
  if (!info.IsObjectPool && info.LooseObjects.StaleCount > kLooseObjectLimit) {
    return std::pair<bool, config::WriteCommitGraphConfig>{true, {true}};
  }
  const stats::CommitGraphInfo& graph = info.CommitGraph;
  if (graph.CommitGraphChainLength == 0 || !graph.HasBloomFilters || !graph.HasGenerationData) {
    return std::pair<bool, config::WriteCommitGraphConfig>{true, {true}};
  }

  const auto [repack, cfg] = ShouldRepackObjects(ctx);
  if (!repack) return std::pair<bool, config::WriteCommitGraphConfig>{false, {}};
  // A cruft repack with expiry drops objects the chain may refer to.
  const bool replace =
      cfg.Strategy == config::RepackObjectsStrategyFullWithCruft && cfg.CruftExpireBefore != Time();
  return std::pair<bool, config::WriteCommitGraphConfig>{true, {replace}};
}

EagerOptimizationStrategy::EagerOptimizationStrategy(stats::RepositoryInfo info, Clock clock)
    : info(std::move(info)), expireBefore(clock() - kExpiryGracePeriod) {}

std::pair<bool, config::RepackObjectsConfig> EagerOptimizationStrategy::ShouldRepackObjects(const Context&) const {
  if (info.References.ReferenceBackendName == "mvcc") {
    return {true, {config::RepackObjectsStrategyGeometric, false, false, Time()}};
  }
  return {true, fullRepack(info, expireBefore)};
}

std::pair<bool, PruneObjectsConfig> EagerOptimizationStrategy::ShouldPruneObjects(const Context&) const {
  if (info.IsObjectPool || info.References.ReferenceBackendName == "mvcc") return {false, {}};
  return {true, {expireBefore}};
}

Result<std::pair<bool, config::WriteCommitGraphConfig>> EagerOptimizationStrategy::ShouldWriteCommitGraph(
    const Context&) const {
  return std::pair<bool, config::WriteCommitGraphConfig>{true, {true}};
}

std::pair<bool, config::RepackObjectsConfig> SelectiveOptimizationStrategy::ShouldRepackObjects(
    const Context& ctx) const {
  if (!enabled(OperationRepackObjects)) return {false, {}};
  return inner.ShouldRepackObjects(ctx);
}

std::pair<bool, PruneObjectsConfig> SelectiveOptimizationStrategy::ShouldPruneObjects(const Context& ctx) const {
  if (!enabled(OperationPruneObjects)) return {false, {}};
  return inner.ShouldPruneObjects(ctx);
}

bool SelectiveOptimizationStrategy::ShouldRepackReferences(const Context& ctx) const {
  return enabled(OperationRepackRefs) && inner.ShouldRepackReferences(ctx);
}

Result<std::pair<bool, config::WriteCommitGraphConfig>> SelectiveOptimizationStrategy::ShouldWriteCommitGraph(
    const Context& ctx) const {
  if (!enabled(OperationWriteCommitGraph)) return std::pair<bool, config::WriteCommitGraphConfig>{false, {}};
  return inner.ShouldWriteCommitGraph(ctx);
}

std::shared_ptr<HeuristicalOptimizationStrategy> NewHeuristicalOptimizationStrategy(const stats::RepositoryInfo& info,
                                                                                   Clock clock) {
  return std::make_shared<HeuristicalOptimizationStrategy>(info, std::move(clock));
}

std::shared_ptr<EagerOptimizationStrategy> NewEagerOptimizationStrategy(const stats::RepositoryInfo& info,
                                                                        Clock clock) {
  return std::make_shared<EagerOptimizationStrategy>(info, std::move(clock));
}

std::shared_ptr<SelectiveOptimizationStrategy> NewSelectiveOptimizationStrategy(const std::vector<OperationType>& ops,
                                                                                const stats::RepositoryInfo& info,
                                                                                Clock clock) {
  return std::make_shared<SelectiveOptimizationStrategy>(std::set<OperationType>(ops.begin(), ops.end()), info,
                                                         std::move(clock));
}

}  // namespace ostrel::housekeeping
