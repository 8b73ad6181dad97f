// The router's shared metric vectors: four that exist for the whole process
// and are registered on the process-wide registry when the program starts,
// and three latency histogram vectors that the start-up makes from the
// configuration and registers on the registry it is given.
//
//   ostrel_kestrane_method_types{method_type}                   counter
//   ostrel_kestrane_primaries{virtual_storage,ostrel_storage}   gauge
//   ostrel_kestrane_node_last_healthcheck_up{ostrel_storage}    gauge
//   ostrel_kestrane_read_distribution{virtual_storage,storage}  counter
//   ostrel_kestrane_replication_delay{type}                     histogram
//   ostrel_kestrane_replication_latency{type}                   histogram
//   ostrel_kestrane_node_latency{ostrel_storage}                histogram
//
// Thread safety: the vectors may be updated from any thread.
#ifndef OSTREL_INTERNAL_KESTRANE_METRICS_METRICS_H_
#define OSTREL_INTERNAL_KESTRANE_METRICS_METRICS_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/ostrel/config/prometheus/prometheus.h"

namespace ostrel::kestrane::metrics {

// One per proxied call, labelled "accessor", "mutator" or "maintenance".
::prometheus::Family<::prometheus::Counter>& MethodTypeCounter();
// 1 for each virtual storage's primary, 0 for its other nodes.
::prometheus::Family<::prometheus::Gauge>& PrimaryGauge();
// 1 when the node's last health check reported serving, else 0.
::prometheus::Family<::prometheus::Gauge>& NodeLastHealthcheckGauge();
// One per read routed to a storage.
::prometheus::Family<::prometheus::Counter>& ReadDistribution();

// The replication change types, whose delay and latency series exist
// before the first job.
inline const std::vector<std::string> kChangeTypes = {"update", "create", "delete", "delete_replica"};

// A histogram vector with one label: registered on the registry it was made
// for, or, when registration failed, standing alone (its series are
// observed but exposed nowhere).
class HistogramVec {
 public:
  HistogramVec(std::shared_ptr<::prometheus::Registry> owner, ::prometheus::Family<::prometheus::Histogram>& family,
               std::string label, std::vector<double> buckets)
      : owner_(std::move(owner)), family_(family), label_(std::move(label)), buckets_(std::move(buckets)) {}

  // The series of one label value, made on first use.
  ::prometheus::Histogram& WithLabelValues(const std::string& value);
  ::prometheus::Family<::prometheus::Histogram>& Family() { return family_; }

 private:
  std::shared_ptr<::prometheus::Registry> owner_;  // set only for a vector that stands alone
  ::prometheus::Family<::prometheus::Histogram>& family_;
  const std::string label_;
  const std::vector<double> buckets_;
};

// What a Register function gives: always a vector, and the error that kept
// it from being registered, if any.
struct Registration {
  std::shared_ptr<HistogramVec> vec;
  Error err;
};

// "ostrel_kestrane_replication_delay" and "ostrel_kestrane_replication_latency"
// by change type ("type"), and "ostrel_kestrane_node_latency" by storage
// ("ostrel_storage"), with the configured latency buckets. A registry that
// already holds a metric of the name is not changed: the error is
// "duplicate metrics collector registration attempted".
Registration RegisterReplicationDelay(const prometheus::Config& cfg, ::prometheus::Registry& registry);
Registration RegisterReplicationLatency(const prometheus::Config& cfg, ::prometheus::Registry& registry);
Registration RegisterNodeLatency(const prometheus::Config& cfg, ::prometheus::Registry& registry);

}  // namespace ostrel::kestrane::metrics

#endif  // OSTREL_INTERNAL_KESTRANE_METRICS_METRICS_H_
