// The housekeeping metrics: what repository maintenance did (tasks and
// their outcome, latencies, files pruned, MVCC lock time) and the shape of
// the repositories it examined.
//
// Thread safety: every method may be called from any thread; Collect may
// run while recording goes on.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_METRICS_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_METRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/config/prometheus/prometheus.h"

namespace ostrel::housekeeping {

class Metrics final : public ::prometheus::Collectable {
 public:
  // The vectors, in the order TasksTotal, TasksLatency, PrunedFilesTotal,
  // DataStructureExistence, DataStructureCount, DataStructureSize,
  // DataStructureTimeSinceLastOptimization, MVCCLockDuration.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  // Starts a timer of (task, stage); the returned function observes the
  // time elapsed in TasksLatency and returns it. Never calling it records
  // nothing.
  std::function<Duration()> ReportTaskLatency(const std::string& task, const std::string& stage);
  // One observation of a repository's shape.
  void ReportRepositoryInfo(const stats::RepositoryInfo& info);

  ::prometheus::Family<::prometheus::Histogram> DataStructureCount;
  ::prometheus::Family<::prometheus::Counter> DataStructureExistence;
  ::prometheus::Family<::prometheus::Histogram> DataStructureSize;
  ::prometheus::Family<::prometheus::Histogram> DataStructureTimeSinceLastOptimization;
  ::prometheus::Family<::prometheus::Counter> PrunedFilesTotal;
  ::prometheus::Family<::prometheus::Histogram> TasksLatency;
  ::prometheus::Family<::prometheus::Counter> TasksTotal;
  ::prometheus::Family<::prometheus::Histogram> MVCCLockDuration;

  // Convenience recorders for the vectors above.
  void CountTask(const std::string& task, const std::string& status);
  void CountPrunedFiles(const std::string& filetype, double n);
  void ObserveMVCCLock(const std::string& task, double seconds);

 private:
  friend std::shared_ptr<Metrics> NewMetrics(const ::ostrel::prometheus::Config& cfg);
  explicit Metrics(const ::ostrel::prometheus::Config& cfg);

  const ::prometheus::Histogram::BucketBoundaries latencyBuckets;
};

// The metrics, registered nowhere; TasksLatency takes cfg's RPC latency
// buckets (the usual default buckets when that list is empty).
std::shared_ptr<Metrics> NewMetrics(const ::ostrel::prometheus::Config& cfg);

}  // namespace ostrel::housekeeping

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_METRICS_H_
