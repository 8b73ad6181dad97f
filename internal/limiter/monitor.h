// PromMonitor: the ConcurrencyMonitor that turns a limiter's reports into
// Prometheus metrics and into "limit." fields of the request's log line.
//
// Two forms exist: one per configured RPC, over metric vectors that the
// RPC concurrency-limit interceptor owns (series labelled system,
// grpc_service, grpc_method and authenticated), and one per pack-objects
// limiter, over the pack-objects metrics that every such limiter shares
// (series labelled auth), which their creator registers as a collector.
//
// Thread safety: the reports may come from any number of threads; a
// monitor keeps no mutable state of its own after construction.
#ifndef OSTREL_INTERNAL_LIMITER_MONITOR_H_
#define OSTREL_INTERNAL_LIMITER_MONITOR_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/limiter/limiter.h"

namespace ostrel::limiter {

// A histogram family with the buckets of its series.
struct HistogramVec {
  ::prometheus::Family<::prometheus::Histogram>* family = nullptr;
  ::prometheus::Histogram::BucketBoundaries buckets;
};

class PackObjectsMetrics;

class PromMonitor final : public ConcurrencyMonitor, public ::prometheus::Collectable {
 public:
  void Dequeued(const Context& ctx) override;
  void Dropped(const Context& ctx, const std::string& key, int queue_length, int in_progress, Duration time_waited,
               std::string_view reason) override;
  void Enter(const Context& ctx, int in_progress, Duration time_waited) override;
  void Exit(const Context& ctx) override;
  void Queued(const Context& ctx, const std::string& key, int queue_length) override;

  // The queued and in-progress series, then every series of the histogram
  // and of the dropped counter.
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  friend std::shared_ptr<PromMonitor> NewPerRPCPromMonitor(const std::string&, const std::string&,
                                                           ::prometheus::Family<::prometheus::Gauge>&,
                                                           ::prometheus::Family<::prometheus::Gauge>&, const HistogramVec&,
                                                           ::prometheus::Family<::prometheus::Counter>&, const std::string&);
  friend std::shared_ptr<PromMonitor> NewPackObjectsConcurrencyMonitor(std::shared_ptr<PackObjectsMetrics>,
                                                                       const std::string&);
  PromMonitor() = default;

  std::string limitingType;
  std::string authenticated;
  ::prometheus::Family<::prometheus::Gauge>* queued_family_ = nullptr;
  ::prometheus::Gauge* queuedMetric = nullptr;
  ::prometheus::Family<::prometheus::Gauge>* in_progress_family_ = nullptr;
  ::prometheus::Gauge* inProgressMetric = nullptr;
  ::prometheus::Histogram* acquiringSecondsMetric = nullptr;
  ::prometheus::Family<::prometheus::Histogram>* acquiringSecondsHistogramVec = nullptr;
  // The dropped counter with every label but "reason" bound.
  ::prometheus::Family<::prometheus::Counter>* requestsDroppedMetric = nullptr;
  std::map<std::string, std::string> dropped_labels_;

  // The metrics of the pack-objects form, kept alive by the monitor.
  std::shared_ptr<PackObjectsMetrics> pack_objects_metrics_;
};

// The monitor of one RPC's limiter: its series of the interceptor's
// vectors are those labelled system, the service and method of
// full_method, and authenticated (a "limit.authenticated" log value too).
std::shared_ptr<PromMonitor> NewPerRPCPromMonitor(const std::string& system, const std::string& full_method,
                                                  ::prometheus::Family<::prometheus::Gauge>& queued,
                                                  ::prometheus::Family<::prometheus::Gauge>& in_progress,
                                                  const HistogramVec& acquiring_seconds,
                                                  ::prometheus::Family<::prometheus::Counter>& requests_dropped,
                                                  const std::string& authenticated);

// The metrics of the pack-objects limiters: one family per name (queued,
// in progress, acquiring seconds, dropped), in which each limiter's monitor
// has the series labelled with its auth type.
class PackObjectsMetrics final : public ::prometheus::Collectable {
 public:
  explicit PackObjectsMetrics(std::vector<double> latency_buckets);
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  friend std::shared_ptr<PromMonitor> NewPackObjectsConcurrencyMonitor(std::shared_ptr<PackObjectsMetrics>,
                                                                       const std::string&);
  std::vector<double> latency_buckets_;
  ::prometheus::Family<::prometheus::Gauge> queued_;
  ::prometheus::Family<::prometheus::Gauge> in_progress_;
  ::prometheus::Family<::prometheus::Histogram> acquiring_;
  ::prometheus::Family<::prometheus::Counter> dropped_;
};

// The monitor of a pack-objects limiter: its series of `metrics` are
// labelled auth=auth_type ("authenticated", "unauthenticated" or
// "unauthenticated-global"), which no other monitor of them uses.
std::shared_ptr<PromMonitor> NewPackObjectsConcurrencyMonitor(std::shared_ptr<PackObjectsMetrics> metrics,
                                                              const std::string& auth_type);

}  // namespace ostrel::limiter

#endif  // OSTREL_INTERNAL_LIMITER_MONITOR_H_
