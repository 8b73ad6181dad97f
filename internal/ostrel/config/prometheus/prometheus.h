// The `prometheus` section of the server configuration: the RPC latency
// histograms. Its initial defaults are this record's member defaults, so a
// value the file gives, zero or an empty list included, replaces them.
//
// `Fields` declares the section's keys once for the configuration loader.
// `Configure` switches on the RPC handling-time histograms with the
// configured buckets.
//
// Thread safety: a plain value; built by one thread, then read-only.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_PROMETHEUS_PROMETHEUS_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_PROMETHEUS_PROMETHEUS_H_

#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"

namespace ostrel::prometheus {

// RPC metrics whose handling-time histogram can be switched on: those of
// the calls a server serves and those of the calls it makes.
class HandlingTimeHistograms {
 public:
  virtual ~HandlingTimeHistograms() = default;
  // Starts observing each call's handling time in seconds with these bucket
  // upper bounds.
  virtual void EnableHandlingTimeHistogram(const std::vector<double>& buckets) = 0;
};

struct Config {
  Duration scrape_timeout = 10 * kSecond;
  // Upper bounds, in seconds, of the RPC handling-time histograms.
  std::vector<double> grpc_latency_buckets = {0.001, 0.005, 0.025, 0.1, 0.5, 1, 10, 30, 60, 300, 1500};

  template <typename V>
  static void Fields(V& v) {
    v.Field("scrape_timeout", &Config::scrape_timeout);
    v.Field("grpc_latency_buckets", &Config::grpc_latency_buckets);
  }

  // The section's problems; none at all when the bucket list is empty.
  Error Validate() const;

  // Nothing when grpc_latency_buckets is empty; otherwise logs "grpc
  // prometheus histograms enabled" with the field "latencies" and switches
  // on the histograms of served and made calls with exactly those buckets.
  void Configure(const log::Logger& logger, HandlingTimeHistograms& served, HandlingTimeHistograms& made) const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace ostrel::prometheus

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_PROMETHEUS_PROMETHEUS_H_
