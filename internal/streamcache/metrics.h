// The stream caches' metric families on the process-wide registry.
#ifndef OSTREL_INTERNAL_STREAMCACHE_METRICS_H_
#define OSTREL_INTERNAL_STREAMCACHE_METRICS_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

namespace ostrel::streamcache {

// The families every enabled cache shares, created and registered once per
// process on first use; each cache uses its own label values.
struct sharedMetrics {
  // "dir": files the clean-up walk tried to remove.
  ::prometheus::Family<::prometheus::Counter>& filestoreRemoved;
  // "dir": bytes below the directory before each walk.
  ::prometheus::Family<::prometheus::Gauge>& filestoreDiskUsage;
  // "dir", "cache_name": entries in the index.
  ::prometheus::Family<::prometheus::Gauge>& indexEntries;
};
sharedMetrics& metrics();

}  // namespace ostrel::streamcache

#endif  // OSTREL_INTERNAL_STREAMCACHE_METRICS_H_
