/*
 * Turns maintenance events and repository snapshots into Prometheus series. The constructor sets
 * up families without series; each recorder then asks its family for the series with the given
 * labels, which creates it on first use and returns the same one afterwards. Collect gathers what
 * the families hold at that time. Bucket bounds are constants here, except those for task latency,
 * which come from the configuration. A histogram's bounds are fixed when its series is created.
 */
#include "internal/git/housekeeping/metrics.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace ostrel::housekeeping {
namespace {

// count buckets from start to end inclusive, growing by a constant factor.
::prometheus::Histogram::BucketBoundaries exponentialBucketsRange(double start, double end, int count) {
  // There are count - 1 steps between count bounds, so count must be at least 2 and start above
  // zero. Three bounds from 1 to 100 give a factor of 100^(1/2) = 10 and the bounds 1, 10, 100.
  const double factor = std::pow(end / start, 1.0 / (count - 1));
  ::prometheus::Histogram::BucketBoundaries out;
  for (int i = 0; i < count; i++) out.push_back(start * std::pow(factor, i));
  // The bound is also printed as the "le" label, where a rounding error would show up as a
  // different label; the metrics test looks for le="10000000".
  out.back() = end;  // exactly, whatever the rounding
  return out;
}

const ::prometheus::Histogram::BucketBoundaries kCountBuckets = exponentialBucketsRange(1, 10'000'000, 32);
const ::prometheus::Histogram::BucketBoundaries kSizeBuckets = exponentialBucketsRange(1, 50'000'000'000, 32);
// Seconds, from one second up to 28 days (28 * 86400 = 2419200). Anything older is counted in the
// implicit +Inf bucket alone. Bounds must stay in ascending order.
const ::prometheus::Histogram::BucketBoundaries kTimeBuckets = {
    1,     60,     300,    600,    1800,   3600,   10800,   21600,   43200,
    64800, 86400, 172800, 259200, 432000, 604800, 1209600, 1814400, 2419200};
const ::prometheus::Histogram::BucketBoundaries kMVCCLockBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                    0.1,   0.25,   0.5,   1,    5,     10};
// The usual client-library default.
const ::prometheus::Histogram::BucketBoundaries kDefaultBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

// Wall-clock time, as t is a point in calendar time and not a reading of this process's steady
// clock. A time in the future gives a negative result, which lands in the lowest bucket.
double since(stats::Time t) {
  return std::chrono::duration<double>(std::chrono::system_clock::now() - t).count();
}

}  // namespace

// The empty braces mean no constant labels. The bucket list is copied, so later changes to cfg
// have no effect on series created afterwards.
Metrics::Metrics(const ::ostrel::prometheus::Config& cfg)
    : DataStructureCount("ostrel_housekeeping_data_structure_count",
                         "Total count of the data structures that exist in the repository", {}),
      DataStructureExistence("ostrel_housekeeping_data_structure_existence_total",
                             "Total number of data structures that exist in the repository", {}),
      DataStructureSize("ostrel_housekeeping_data_structure_size",
                        "Total size of the data structures that exist in the repository", {}),
      DataStructureTimeSinceLastOptimization(
          "ostrel_housekeeping_time_since_last_optimization_seconds",
          "Absolute time in seconds since a given optimization has last been performed", {}),
      PrunedFilesTotal("ostrel_housekeeping_pruned_files_total", "Total number of files pruned", {}),
      TasksLatency("ostrel_housekeeping_tasks_latency", "Latency of the housekeeping tasks performed", {}),
      TasksTotal("ostrel_housekeeping_tasks_total", "Total number of housekeeping tasks performed in the repository",
                 {}),
      MVCCLockDuration("ostrel_housekeeping_mvcc_lock_duration_seconds",
                       "Time MVCC garbage collection held the repository lock for", {}),
      latencyBuckets(cfg.grpc_latency_buckets.empty() ? kDefaultBuckets : cfg.grpc_latency_buckets) {}

std::shared_ptr<Metrics> NewMetrics(const ::ostrel::prometheus::Config& cfg) {
  // The constructor is private and make_shared could not reach it; this function can, being a
  // friend.
  return std::shared_ptr<Metrics>(new Metrics(cfg));
}

std::vector<::prometheus::MetricFamily> Metrics::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  // Takes the list by value so that its families can be moved into the result instead of copied.
  auto add = [&out](std::vector<::prometheus::MetricFamily> families) {
    for (::prometheus::MetricFamily& f : families) out.push_back(std::move(f));
  };
  // Each family is read in its own call, so the result is no single snapshot: a task recorded in
  // between can show up in a later family and not in an earlier one.
  add(TasksTotal.Collect());
  add(TasksLatency.Collect());
  add(PrunedFilesTotal.Collect());
  add(DataStructureExistence.Collect());
  add(DataStructureCount.Collect());
  add(DataStructureSize.Collect());
  add(DataStructureTimeSinceLastOptimization.Collect());
  add(MVCCLockDuration.Collect());
  return out;
}

std::function<Duration()> Metrics::ReportTaskLatency(const std::string& task, const std::string& stage) {
  // The steady clock keeps a change of the system time from distorting the latency.
  const auto start = std::chrono::steady_clock::now();
  // The strings are copied, but the object is held as a bare pointer, so the function must not
  // outlive this Metrics. Each call observes again, with the time since the same start.
  return [this, task, stage, start] {
    const Duration elapsed(std::chrono::steady_clock::now() - start);
    // The series is added here and not when the timer starts; otherwise a step that never finishes
    // would leave an empty histogram behind.
    TasksLatency.Add({{"housekeeping_task", task}, {"stage", stage}}, latencyBuckets).Observe(elapsed.Seconds());
    return elapsed;
  };
}

void Metrics::CountTask(const std::string& task, const std::string& status) {
  TasksTotal.Add({{"housekeeping_task", task}, {"status", status}}).Increment();
}

void Metrics::CountPrunedFiles(const std::string& filetype, double n) {
  // An n of zero still creates the series, which then shows as 0.
  PrunedFilesTotal.Add({{"filetype", filetype}}).Increment(n);
}

void Metrics::ObserveMVCCLock(const std::string& task, double seconds) {
  MVCCLockDuration.Add({{"housekeeping_task", task}}, kMVCCLockBuckets).Observe(seconds);
}

void Metrics::ReportRepositoryInfo(const stats::RepositoryInfo& info) {
  const std::pair<const char*, bool> existence[] = {
      {"commit_graph", info.CommitGraph.Exists},
      {"commit_graph_bloom_filters", info.CommitGraph.HasBloomFilters},
      {"commit_graph_generation_data", info.CommitGraph.HasGenerationData},
      {"commit_graph_generation_data_overflow", info.CommitGraph.HasGenerationDataOverflow},
      {"bitmap", info.Packfiles.Bitmap.Exists},
      {"bitmap_hash_cache", info.Packfiles.Bitmap.HasHashCache},
      {"bitmap_lookup_table", info.Packfiles.Bitmap.HasLookupTable},
      {"multi_pack_index", info.Packfiles.MultiPackIndex.Exists},
      {"multi_pack_index_bitmap", info.Packfiles.MultiPackIndexBitmap.Exists},
      {"multi_pack_index_bitmap_hash_cache", info.Packfiles.MultiPackIndexBitmap.HasHashCache},
      {"multi_pack_index_bitmap_lookup_table", info.Packfiles.MultiPackIndexBitmap.HasLookupTable},
  };
  for (const auto& [name, exists] : existence) {
    // Both values of "exists" are touched on each report, so neither series is missing from the
    // output. After three reports of which one had a bitmap, "true" stands at 1 and "false" at 2;
    // their sum is the number of reports.
    DataStructureExistence.Add({{"data_structure", name}, {"exists", exists ? "true" : "false"}}).Increment();
    DataStructureExistence.Add({{"data_structure", name}, {"exists", exists ? "false" : "true"}}).Increment(0);
  }

  auto count = [this](const char* name, uint64_t v) {
    DataStructureCount.Add({{"data_structure", name}}, kCountBuckets).Observe(static_cast<double>(v));
  };
  // Count includes the stale objects, so they are taken off: 10 with 4 stale gives 6 recent.
  // StaleCount must not exceed Count, since a negative difference would turn into a huge uint64_t.
  count("loose_objects_recent", info.LooseObjects.Count - info.LooseObjects.StaleCount);
  count("loose_objects_stale", info.LooseObjects.StaleCount);
  count("commit_graph_chain", info.CommitGraph.CommitGraphChainLength);
  count("packfiles", info.Packfiles.Count);
  count("packfiles_cruft", info.Packfiles.CruftCount);
  count("packfiles_keep", info.Packfiles.KeepCount);
  count("packfiles_reverse_indices", info.Packfiles.ReverseIndexCount);
  count("multi_pack_index_packfile_count", info.Packfiles.MultiPackIndex.PackfileCount);
  count("loose_references", info.References.LooseReferencesCount);

  auto size = [this](const char* name, uint64_t v) {
    DataStructureSize.Add({{"data_structure", name}}, kSizeBuckets).Observe(static_cast<double>(v));
  };
  // The same subtraction for sizes, with the same precondition: 1000 in total with 300 stale gives
  // 700.
  size("loose_objects_recent", info.LooseObjects.Size - info.LooseObjects.StaleSize);
  size("loose_objects_stale", info.LooseObjects.StaleSize);
  size("packfiles", info.Packfiles.Size);
  size("packfiles_cruft", info.Packfiles.CruftSize);
  size("packfiles_keep", info.Packfiles.KeepSize);
  size("packed_references", info.References.PackedReferencesSize);

  // Observed on every report, even if no full repack was ever stamped; a zero time then counts as
  // an age of decades, above the last bound.
  DataStructureTimeSinceLastOptimization.Add({{"data_structure", "packfiles_full_repack"}}, kTimeBuckets)
      .Observe(since(info.Packfiles.LastFullRepack));
}

}  // namespace ostrel::housekeeping
