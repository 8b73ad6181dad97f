/*
 * Checks the decisions on repacking objects, pruning, repacking references and writing the
 * commit-graph for the heuristic, eager and selective strategies. The tests fill a RepositoryInfo
 * by hand, build a strategy from it with a constant clock and compare its answers with the
 * expected flag and configuration, so no repository on disk is involved. The decisions are linked:
 * the commit-graph answer depends on whether pruning or a repack is due, which is why its cases
 * also set pack counts and stale objects. The helpers default to a repository fully repacked at
 * the constant time, so a case adds only what should trigger work.
 */
#include "internal/git/housekeeping/optimization_strategy.h"

#include <gtest/gtest.h>

namespace ostrel::housekeeping {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;
using config::RepackObjectsConfig;
using config::WriteCommitGraphConfig;

constexpr uint64_t kMiB = 1024 * 1024;
const Time kNow = Time(1700000000s);
// Every strategy in these tests reads this clock, so ages and expiry times can be compared for
// exact equality.
const Clock kClock = [] { return kNow; };
// Ten days before kNow; pruning and cruft repacks are expected to carry exactly this cutoff.
const Time kExpiry = kNow - 240h;

// The last value is a time: only the cruft repack carries the expiry, while the other two
// configurations leave it at Time(), the epoch of the clock.
const RepackObjectsConfig kFullWithCruft{"full_with_cruft", true, true, kExpiry};
const RepackObjectsConfig kGeometric{"geometric", true, true, Time()};
const RepackObjectsConfig kIncremental{"incremental_with_unreachable", false, false, Time()};

// A repository with n packfiles, fully repacked at `repacked`.
stats::RepositoryInfo Packs(uint64_t n, Time repacked = kNow) {
  // No multi-pack index is set, and that alone makes a geometric repack due: a plain Packs(1) is
  // repacked although its full repack is recent.
  stats::RepositoryInfo info;
  info.Packfiles.Count = n;
  info.Packfiles.LastFullRepack = repacked;
  info.References.ReferenceBackendName = "files";
  return info;
}

// With a multi-pack index covering `covered` of `total` packfiles of
// `size` bytes in all, and `loose` loose objects.
stats::RepositoryInfo WithIndex(uint64_t size, uint64_t total, uint64_t covered, uint64_t loose = 0) {
  // The full repack stays at kNow, so only the packs outside the index (total less covered) and
  // the loose objects can trigger work. Covered may exceed total, which models a stale index.
  stats::RepositoryInfo info = Packs(total);
  info.Packfiles.Size = size;
  info.Packfiles.MultiPackIndex = {.Exists = true, .Version = 1, .PackfileCount = covered};
  info.LooseObjects.Count = loose;
  return info;
}

TEST(HeuristicalStrategyTest, RepackObjects) {
  // With neither packfiles nor loose objects there is nothing to repack, so the newer alternates
  // must not matter.
  stats::RepositoryInfo empty_with_alternates;
  empty_with_alternates.Alternates = {.Exists = true, .LastModified = kNow};
  // The full repack is one hour older than the change to the alternates. That order forces a full
  // repack although the five-day limit is far away and there is only one pack.
  stats::RepositoryInfo alternates = Packs(1, kNow - 1h);
  alternates.Alternates = {.Exists = true, .ObjectDirectories = {"../pool/objects"}, .LastModified = kNow};
  stats::RepositoryInfo pool = Packs(2, Time());
  pool.IsObjectPool = true;
  // Three of the four packs are cruft, which leaves one ordinary pack. A full repack needs at
  // least two of those, so this case stays geometric however old the last full repack is.
  stats::RepositoryInfo cruft = Packs(4, Time());
  cruft.Packfiles.CruftCount = 3;
  stats::RepositoryInfo loose_only;
  loose_only.LooseObjects.Count = 1;

  // The five-day limit is exclusive: at exactly 120 hours two packs still get a geometric repack,
  // and one nanosecond more makes it a full one. Time() as the last full repack stands for never
  // and counts as long ago.
  struct Case {
    std::string name;
    stats::RepositoryInfo info;
    bool want;
    // Compared even when no repack is wanted, so {} demands a default configuration along with the
    // false answer.
    RepackObjectsConfig cfg;
  } cases[] = {
      {"empty, even with new alternates", empty_with_alternates, false, {}},
      {"loose objects only", loose_only, true, kGeometric},
      {"two packs, full repack exactly 5 days ago", Packs(2, kNow - 120h), true, kGeometric},
      {"two packs, full repack 5 days and 1ns ago", Packs(2, kNow - 120h - 1ns), true, kFullWithCruft},
      {"two packs, never fully repacked", Packs(2, Time()), true, kFullWithCruft},
      {"one pack, never fully repacked", Packs(1, Time()), true, kGeometric},
      {"one pack and cruft packs, long ago", cruft, true, kGeometric},
      {"alternates changed since the full repack", alternates, true, {"full_with_cruft", false, true, kExpiry}},
      {"object pool", pool, true, {"full_with_unreachable", true, true, Time()}},
      // With a multi-pack index: geometric once more packs are outside it
      // than the bound, which grows with the total size.
      {"below 1 MiB, 2 outside", WithIndex(kMiB - 1, 3, 1), false, {}},
      {"below 1 MiB, 3 outside", WithIndex(kMiB - 1, 3, 0), true, kGeometric},
      {"2 outside, 1025 loose", WithIndex(0, 2, 0, 1025), true, kIncremental},
      {"2 outside, 1024 loose", WithIndex(0, 2, 0, 1024), false, {}},
      {"stale index lists more packs than exist", WithIndex(0, 2, 5), true, kGeometric},
  };
  for (const Case& c : cases) {
    auto [repack, cfg] = NewHeuristicalOptimizationStrategy(c.info, kClock)->ShouldRepackObjects(Context());
    EXPECT_EQ(repack, c.want) << c.name;
    EXPECT_EQ(cfg, c.cfg) << c.name;
  }

  // The bound by total pack size: that many packs outside the index are
  // fine, one more is geometric.
  const std::pair<uint64_t, uint64_t> bounds[] = {{5 * kMiB, 2},      {6 * kMiB, 3},       {10 * kMiB, 3},
                                                  {100 * kMiB, 7},    {1024 * kMiB, 11},   {10240 * kMiB, 15},
                                                  {102400 * kMiB, 19}};
  // The bound is logarithmic: each pair equals the logarithm of the size in MiB to base 1.8,
  // rounded down. For 10 MiB that is 3.9, hence 3, and from 1024 MiB on a tenfold size adds four
  // packs.
  for (const auto& [size, bound] : bounds) {
    // One of bound + 1 packs is covered, so exactly bound packs lie outside the index and nothing
    // is due.
    EXPECT_FALSE(NewHeuristicalOptimizationStrategy(WithIndex(size, bound + 1, 1), kClock)
                     ->ShouldRepackObjects(Context())
                     .first)
        << size;
    // The same number of packs with none covered puts bound + 1 outside. For 100 MiB that is 8
    // packs against a bound of 7.
    EXPECT_EQ(NewHeuristicalOptimizationStrategy(WithIndex(size, bound + 1, 0), kClock)
                  ->ShouldRepackObjects(Context()),
              std::make_pair(true, kGeometric))
        << size;
  }
}

TEST(HeuristicalStrategyTest, PruneObjects) {
  // Pruning starts above 1024 stale objects, so 1025 is the first count that triggers it. An
  // object pool is not pruned even with 5000.
  struct Case {
    uint64_t stale;
    bool pool;
    bool want;
  } cases[] = {{1024, false, false}, {1025, false, true}, {5000, true, false}};
  for (const Case& c : cases) {
    stats::RepositoryInfo info;
    info.LooseObjects.StaleCount = c.stale;
    info.IsObjectPool = c.pool;
    auto [prune, cfg] = NewHeuristicalOptimizationStrategy(info, kClock)->ShouldPruneObjects(Context());
    EXPECT_EQ(prune, c.want) << c.stale;
    // When pruning is declined the cutoff must stay at the epoch rather than carry a usable
    // expiry.
    EXPECT_EQ(cfg.ExpireBefore, c.want ? kExpiry : Time()) << c.stale;
  }
}

TEST(HeuristicalStrategyTest, RepackReferences) {
  // Files: loose references against a bound that grows with packed-refs.
  const std::pair<uint64_t, uint64_t> bounds[] = {{0, 16},       {1076, 16},        {1077, 17},       {10000, 32},
                                                  {kMiB, 66},    {100 * kMiB, 99},  {1024 * kMiB, 115}};
  // The pairs fit the logarithm of the packed size divided by 100, to base 1.15, rounded down and
  // never below 16. A size of 1076 gives 16.999 and thus 16, while 1077 gives 17.006 and thus 17.
  for (const auto& [packed, bound] : bounds) {
    stats::RepositoryInfo info;
    info.References = {.LooseReferencesCount = bound - 1, .PackedReferencesSize = packed, .ReferenceBackendName = "files"};
    EXPECT_FALSE(NewHeuristicalOptimizationStrategy(info, kClock)->ShouldRepackReferences(Context())) << packed;
    // Reaching the bound is enough here, unlike the packfile bound above, which has to be
    // exceeded.
    info.References.LooseReferencesCount = bound;
    EXPECT_TRUE(NewHeuristicalOptimizationStrategy(info, kClock)->ShouldRepackReferences(Context())) << packed;
  }

  // Reftable: a table less its header not twice the next one.
  struct Case {
    // Neighbours are compared in list order, and one bad pair is enough. Twice 400 fits into 1000,
    // so nothing is due; twice 600 does not. In {1000, 1000, 400} the first pair fails although
    // the second is fine.
    std::vector<uint64_t> sizes;
    bool want;
  } cases[] = {
      {{}, false},
      {{1000000}, false},
      {{1000, 400}, false},
      {{1000, 600}, true},
      {{10000, 1000, 400}, false},
      {{1000, 1000, 400}, true},
      // Below the header size the subtraction wraps around.
      {{1000, 20}, true},
  };
  for (const Case& c : cases) {
    stats::RepositoryInfo info;
    info.References.ReferenceBackendName = "reftable";
    for (uint64_t size : c.sizes) info.References.ReftableTables.push_back({.Size = size});
    EXPECT_EQ(NewHeuristicalOptimizationStrategy(info, kClock)->ShouldRepackReferences(Context()), c.want)
        << ::testing::PrintToString(c.sizes);
  }
}

TEST(HeuristicalStrategyTest, WriteCommitGraph) {
  // A chain that has both Bloom filters and generation data is the only state that can be extended
  // instead of rewritten; the cases below take away one property at a time.
  const stats::CommitGraphInfo complete{
      .Exists = true, .CommitGraphChainLength = 2, .HasBloomFilters = true, .HasGenerationData = true};
  // The files backend gets one loose reference because without any reference it would decline to
  // write a commit-graph. The other backends are given none and are still expected to write.
  auto with = [](stats::RepositoryInfo info, const std::string& backend, stats::CommitGraphInfo graph) {
    info.References.ReferenceBackendName = backend;
    info.References.LooseReferencesCount = backend == "files" ? 1 : 0;
    info.CommitGraph = graph;
    return info;
  };
  stats::RepositoryInfo no_refs = Packs(1);
  stats::RepositoryInfo stale = Packs(1);
  // One more than the pruning limit of 1024, so pruning is due and the existing chain must be
  // replaced.
  stale.LooseObjects.StaleCount = 1025;

  // For a complete chain the pending repack decides: a geometric one extends the chain, a cruft
  // one, which can drop objects, replaces it, and no repack means no write.
  struct Case {
    std::string name;
    stats::RepositoryInfo info;
    bool want;
    bool replace;
  } cases[] = {
      {"files without references", no_refs, false, false},
      {"pruning will run", with(stale, "files", complete), true, true},
      {"no commit-graph", with(Packs(1), "reftable", {}), true, true},
      {"a single file", with(Packs(1), "files", {.Exists = true}), true, true},
      {"a chain without Bloom filters",
       with(Packs(1), "mvcc", {.Exists = true, .CommitGraphChainLength = 1, .HasGenerationData = true}), true, true},
      {"a chain without generation data",
       with(Packs(1), "files", {.Exists = true, .CommitGraphChainLength = 1, .HasBloomFilters = true}), true, true},
      {"complete chain, geometric repack pending", with(Packs(1), "files", complete), true, false},
      {"complete chain, cruft repack pending", with(Packs(2, Time()), "files", complete), true, true},
      {"complete chain, nothing to repack", with(WithIndex(0, 1, 1), "files", complete), false, false},
  };
  for (const Case& c : cases) {
    auto answer = NewHeuristicalOptimizationStrategy(c.info, kClock)->ShouldWriteCommitGraph(Context());
    // The answer may hold an error instead of a value, so the test has to stop here before it is
    // dereferenced.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->first, c.want) << c.name;
    EXPECT_EQ(answer->second, WriteCommitGraphConfig{c.replace}) << c.name;
  }

  // A backend name outside the known ones must surface as an error, not as a plain refusal to
  // write.
  stats::RepositoryInfo unknown = Packs(1);
  unknown.References.ReferenceBackendName = "other";
  auto answer = NewHeuristicalOptimizationStrategy(unknown, kClock)->ShouldWriteCommitGraph(Context());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "unexpected reference backend: \"other\"");
}

TEST(EagerStrategyTest, EverythingWhateverTheStatistics) {
  // No packs, loose objects or references are recorded, so every positive answer below comes
  // without any statistic asking for it.
  stats::RepositoryInfo info;
  info.References.ReferenceBackendName = "files";
  auto eager = NewEagerOptimizationStrategy(info, kClock);
  EXPECT_EQ(eager->ShouldRepackObjects(Context()), std::make_pair(true, kFullWithCruft));
  EXPECT_EQ(eager->ShouldPruneObjects(Context()), std::make_pair(true, PruneObjectsConfig{kExpiry}));
  EXPECT_TRUE(eager->ShouldRepackReferences(Context()));
  EXPECT_EQ(eager->ShouldWriteCommitGraph(Context()).value(), std::make_pair(true, WriteCommitGraphConfig{true}));

  // With this backend objects are repacked geometrically with both flags off and pruning is
  // declined, while references and the commit-graph are treated as before.
  info.References.ReferenceBackendName = "mvcc";
  eager = NewEagerOptimizationStrategy(info, kClock);
  EXPECT_EQ(eager->ShouldRepackObjects(Context()),
            std::make_pair(true, RepackObjectsConfig{"geometric", false, false, Time()}));
  EXPECT_FALSE(eager->ShouldPruneObjects(Context()).first);
  EXPECT_TRUE(eager->ShouldRepackReferences(Context()));
  EXPECT_EQ(eager->ShouldWriteCommitGraph(Context()).value(), std::make_pair(true, WriteCommitGraphConfig{true}));

  info.References.ReferenceBackendName = "files";
  // Being a pool turns the cruft repack into one that keeps unreachable objects and rules out
  // pruning; the alternate directory is what switches the first flag off, as the heuristic cases
  // show.
  info.IsObjectPool = true;
  info.Alternates.ObjectDirectories = {"/pool/objects"};
  eager = NewEagerOptimizationStrategy(info, kClock);
  EXPECT_EQ(eager->ShouldRepackObjects(Context()),
            std::make_pair(true, RepackObjectsConfig{"full_with_unreachable", false, true, Time()}));
  EXPECT_EQ(eager->ShouldPruneObjects(Context()), std::make_pair(false, PruneObjectsConfig{}));
}

TEST(SelectiveStrategyTest, OnlyTheEnabledQuestions) {
  // Everything is due: stale objects, many loose references, two packs
  // never fully repacked.
  stats::RepositoryInfo info = Packs(2, Time());
  // 2000 exceeds the pruning limit of 1024, and the 100 loose references exceed the minimum bound
  // of 16 that applies without packed references.
  info.LooseObjects.StaleCount = 2000;
  info.References.LooseReferencesCount = 100;

  // The second operation corresponds to none of the four questions, so enabling it must not turn
  // any other answer positive.
  auto refs_only = NewSelectiveOptimizationStrategy({OperationRepackRefs, OperationCollectMVCCGarbage}, info, kClock);
  EXPECT_EQ(refs_only->ShouldRepackObjects(Context()), std::make_pair(false, RepackObjectsConfig{}));
  EXPECT_EQ(refs_only->ShouldPruneObjects(Context()), std::make_pair(false, PruneObjectsConfig{}));
  EXPECT_TRUE(refs_only->ShouldRepackReferences(Context()));
  EXPECT_EQ(refs_only->ShouldWriteCommitGraph(Context()).value(), std::make_pair(false, WriteCommitGraphConfig{}));

  // Repacking objects is listed twice to show that duplicates collapse in the enabled set.
  // Reference repacking is left out, so it is declined although 100 loose references are waiting.
  auto all = NewSelectiveOptimizationStrategy(
      {OperationRepackObjects, OperationPruneObjects, OperationWriteCommitGraph, OperationRepackObjects}, info, kClock);
  EXPECT_EQ(all->EnabledOps(), (std::set<OperationType>{"prune_objects", "repack_objects", "write_commit_graph"}));
  EXPECT_EQ(all->ShouldRepackObjects(Context()), std::make_pair(true, kFullWithCruft));
  EXPECT_EQ(all->ShouldPruneObjects(Context()), std::make_pair(true, PruneObjectsConfig{kExpiry}));
  EXPECT_FALSE(all->ShouldRepackReferences(Context()));
  EXPECT_EQ(all->ShouldWriteCommitGraph(Context()).value(), std::make_pair(true, WriteCommitGraphConfig{true}));

  // The commit-graph question weighs the repack even when repacking is not
  // enabled: a complete chain and a geometric repack pending append.
  stats::RepositoryInfo chain = Packs(1);
  // Needed because the files backend without references would decline the commit-graph regardless
  // of the chain.
  chain.References.LooseReferencesCount = 1;
  chain.CommitGraph = {.Exists = true, .CommitGraphChainLength = 3, .HasBloomFilters = true, .HasGenerationData = true};
  auto graph_only = NewSelectiveOptimizationStrategy({OperationWriteCommitGraph}, chain, kClock);
  EXPECT_EQ(graph_only->ShouldWriteCommitGraph(Context()).value(), std::make_pair(true, WriteCommitGraphConfig{false}));
}

}  // namespace
}  // namespace ostrel::housekeeping
