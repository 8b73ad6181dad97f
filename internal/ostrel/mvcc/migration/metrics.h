// The metrics of migrations to the "mvcc" reference backend: latency,
// time writes were blocked, sizes of what was migrated (successful
// migrations), and failures by reason.
//
// Thread safety: every operation may be called from any thread.
#ifndef OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_METRICS_H_
#define OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_METRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <memory>
#include <string>
#include <vector>

namespace ostrel::migration {

class Metrics final : public ::prometheus::Collectable {
 public:
  // The four histograms in order, then the failures.
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  friend std::shared_ptr<Metrics> NewMetrics();
  friend class Handler;
  Metrics();

  // A successful migration: its latency and blocked time in seconds, and
  // what it migrated.
  void observeSuccess(double latency_seconds, double write_blocked_seconds, double packed_refs_bytes,
                      double loose_refs);
  // A failed attempt, by reason ("canceled", "lock_timeout",
  // "housekeeping_running", "reftable_modified", "migration_error").
  void countFailure(const std::string& reason);

  ::prometheus::Family<::prometheus::Histogram> latencyMetric;
  ::prometheus::Family<::prometheus::Histogram> writeBlockLatencyMetric;
  ::prometheus::Family<::prometheus::Histogram> packedRefsSizeMetric;
  ::prometheus::Family<::prometheus::Histogram> looseRefsCountMetric;
  ::prometheus::Family<::prometheus::Counter> failsMetric;
  // The one series of each histogram.
  ::prometheus::Histogram* latency_ = nullptr;
  ::prometheus::Histogram* writeBlocked_ = nullptr;
  ::prometheus::Histogram* packedRefsSize_ = nullptr;
  ::prometheus::Histogram* looseRefs_ = nullptr;
};

// "ostrel_mvcc_migration_latency_seconds",
// "ostrel_mvcc_migration_write_blocked_seconds",
// "ostrel_mvcc_migration_packed_refs_bytes",
// "ostrel_mvcc_migration_loose_refs" and
// "ostrel_mvcc_migration_failures_total" (label "reason").
std::shared_ptr<Metrics> NewMetrics();

}  // namespace ostrel::migration

#endif  // OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_METRICS_H_
