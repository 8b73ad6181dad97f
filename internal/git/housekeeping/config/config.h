// How maintenance work runs: the settings that the optimisation strategies
// fill and the executors carry out, shared with the manager and the RPC
// handlers.
//
// Built so far: the kinds of work, the repacking and commit-graph settings.
//
// Thread safety: plain values.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_CONFIG_CONFIG_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_CONFIG_CONFIG_H_

#include <chrono>
#include <string>

namespace ostrel::housekeeping::config {

// One kind of housekeeping work, as the middleware schedules it and the
// selective strategy enables it.
using OperationType = std::string;
inline const OperationType OperationRepackRefs = "repack_refs";
inline const OperationType OperationRepackObjects = "repack_objects";
inline const OperationType OperationPruneObjects = "prune_objects";
inline const OperationType OperationWriteCommitGraph = "write_commit_graph";
inline const OperationType OperationCollectMVCCGarbage = "collect_mvcc_garbage";

// How objects are repacked; exactly the four values below are valid.
using RepackObjectsStrategy = std::string;
// Merge packs so that their sizes form a geometric progression (factor 2).
inline const RepackObjectsStrategy RepackObjectsStrategyGeometric = "geometric";
// All reachable objects into one pack, unreachable ones into a cruft pack.
inline const RepackObjectsStrategy RepackObjectsStrategyFullWithCruft = "full_with_cruft";
// All objects into one pack, unreachable ones kept in it.
inline const RepackObjectsStrategy RepackObjectsStrategyFullWithUnreachable = "full_with_unreachable";
// Every loose object, reachable or not, into one new pack.
inline const RepackObjectsStrategy RepackObjectsStrategyIncrementalWithUnreachable = "incremental_with_unreachable";

struct RepackObjectsConfig {
  RepackObjectsStrategy Strategy;
  // Write a reachability bitmap with the new pack.
  bool WriteBitmap = false;
  // Write a multi-pack index over the packs.
  bool WriteMultiPackIndex = false;
  // Unreachable objects of cruft packs older than this are dropped; the
  // zero time point sets no expiry.
  std::chrono::system_clock::time_point CruftExpireBefore;

  friend bool operator==(const RepackObjectsConfig&, const RepackObjectsConfig&) = default;
};

// How the commit-graph is written.
struct WriteCommitGraphConfig {
  // Replace the whole chain by one new graph, instead of appending the new
  // commits to the chain.
  bool ReplaceChain = false;

  friend bool operator==(const WriteCommitGraphConfig&, const WriteCommitGraphConfig&) = default;
};

}  // namespace ostrel::housekeeping::config

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_CONFIG_CONFIG_H_
