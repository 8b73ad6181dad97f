/*
 * Keeps the migration figures in five Prometheus families and hands them out together on request.
 * The constructor adds one unlabelled series to each histogram family and keeps a pointer to it,
 * which observeSuccess writes to directly. Failures have no such fixed series: countFailure looks
 * one up by reason. Collect joins the snapshots of all five families.
 */
#include "internal/ostrel/mvcc/migration/metrics.h"

namespace ostrel::migration {
namespace {

// start, start * factor, ... (count values).
::prometheus::Histogram::BucketBoundaries exponentialBuckets(double start, double factor, int count) {
  ::prometheus::Histogram::BucketBoundaries out;
  // Yields count bounds, the last being start * factor^(count - 1): 0.1, 2 and 12 give 0.1 up to
  // 204.8 seconds. Larger observations fall into the histogram's implicit +Inf bucket.
  for (int i = 0; i < count; i++, start *= factor) out.push_back(start);
  return out;
}

}  // namespace

Metrics::Metrics()
    : latencyMetric("ostrel_mvcc_migration_latency_seconds",
                    "Latency of a successful repository migration to the MVCC reference backend. The observation "
                    "count represents the number of successfully migrated repositories.",
                    {}),
      writeBlockLatencyMetric(
          "ostrel_mvcc_migration_write_blocked_seconds",
          "Time a successful repository migration to the MVCC reference backend blocked writes to the repository.",
          {}),
      packedRefsSizeMetric(
          "ostrel_mvcc_migration_packed_refs_bytes",
          "Size of the packed-refs file of a repository successfully migrated to the MVCC reference backend.", {}),
      looseRefsCountMetric(
          "ostrel_mvcc_migration_loose_refs",
          "Number of loose references replayed while migrating a repository to the MVCC reference backend.", {}),
      failsMetric("ostrel_mvcc_migration_failures_total", "Total number of MVCC migration failures.", {}) {
  // Histograms without labels exist, empty, from the start.
  latency_ = &latencyMetric.Add({}, exponentialBuckets(0.1, 2, 12));
  // From 1 millisecond, doubling, up to 32.768 seconds.
  writeBlocked_ = &writeBlockLatencyMetric.Add({}, exponentialBuckets(0.001, 2, 16));
  // From 1 KiB in steps of four up to 4 GiB.
  packedRefsSize_ = &packedRefsSizeMetric.Add({}, exponentialBuckets(1024, 4, 12));
  // From 1 in steps of four up to 262144 references.
  looseRefs_ = &looseRefsCountMetric.Add({}, exponentialBuckets(1, 4, 10));
}

std::shared_ptr<Metrics> NewMetrics() { return std::shared_ptr<Metrics>(new Metrics()); }

void Metrics::observeSuccess(double latency_seconds, double write_blocked_seconds, double packed_refs_bytes,
                             double loose_refs) {
  latency_->Observe(latency_seconds);
  writeBlocked_->Observe(write_blocked_seconds);
  packedRefsSize_->Observe(packed_refs_bytes);
  looseRefs_->Observe(loose_refs);
}

// Add returns the existing counter when the labels are already known, so a reason's series appears
// with its first failure and is reused afterwards.
void Metrics::countFailure(const std::string& reason) { failsMetric.Add({{"reason", reason}}).Increment(); }

std::vector<::prometheus::MetricFamily> Metrics::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  for (const auto* family : {&latencyMetric, &writeBlockLatencyMetric, &packedRefsSizeMetric, &looseRefsCountMetric}) {
    // Collect returns a temporary vector, so its elements can be moved out instead of copied.
    for (::prometheus::MetricFamily& f : family->Collect()) out.push_back(std::move(f));
  }
  for (::prometheus::MetricFamily& f : failsMetric.Collect()) out.push_back(std::move(f));
  return out;
}

}  // namespace ostrel::migration
